#include "vozd/src/apfs/apfs_tree.h"

namespace VOZD::apfs {

CApfsTreeNode::CApfsTreeNode(IApfsNodeStore* store, CApfsTreeNode* parent, int32_t index)
    : UMemBased(store->Memory()), m_table(store), m_parent(parent), m_index(index) {}
CApfsTreeNode::~CApfsTreeNode() {
    DropChild();
}
void CApfsTreeNode::DropChild() {
    delete m_child;
    m_child = nullptr;
}

CApfsTreeInternal::CApfsTreeInternal(IApfsNodeStore* store)
    : UMemBased(store->Memory()), m_store(store) {}
CApfsTreeInternal::~CApfsTreeInternal() {
    DropPath();
}
void CApfsTreeInternal::DropPath() {
    delete m_root;
    m_root = nullptr;
    m_current = nullptr;
    m_position = kPosNone;
}
Result CApfsTreeInternal::FindPosition(const CApfsKey&, uint32_t) {
    return api::kErrNotSupported;
}
Result CApfsTreeInternal::GetData(const CApfsKey&, uint32_t, ApfsRecord*) {
    return api::kErrNotSupported;
}
Result CApfsTreeInternal::FindFirstLeaf() {
    return api::kErrNotSupported;
}
Result CApfsTreeInternal::FindNextLeaf(CApfsTreeNode**) {
    return api::kErrNotSupported;
}
Result CApfsTreeInternal::GetCurrent(ApfsRecord*) const {
    return api::kErrNotSupported;
}

CApfsTreeEnum::CApfsTreeEnum(IApfsNodeStore* store, CApfsTree* tree)
    : CApfsTreeInternal(store), m_tree(tree) {}
CApfsTreeEnum::~CApfsTreeEnum() = default;
Result CApfsTreeEnum::StartEnum() {
    return api::kErrNotSupported;
}
Result CApfsTreeEnum::InitEnumerator() {
    return api::kErrNotSupported;
}
Result CApfsTreeEnum::StartEnumByKey(uint64_t, uint32_t) {
    return api::kErrNotSupported;
}
Result CApfsTreeEnum::EnumNextPtr(ApfsRecord*) {
    return api::kErrNotSupported;
}
Result CApfsTreeEnum::EnumNextPtrByKey(ApfsRecord*) {
    return api::kErrNotSupported;
}
Result CApfsTreeEnum::SetInvalid() {
    return api::kErrNotSupported;
}

CApfsTree::CApfsTree(IApfsNodeStore* store) : CApfsTreeInternal(store) {}
CApfsTree::~CApfsTree() = default;
Result CApfsTree::Init(uint64_t, uint8_t, bool, CApfsTree*, bool) {
    return api::kErrNotSupported;
}
Result CApfsTree::InitVirtual(uint64_t, uint8_t, CApfsTree*, bool) {
    return api::kErrNotSupported;
}
uint64_t CApfsTree::Count() const {
    return 0;
}
uint64_t CApfsTree::NodeCount() const {
    return 0;
}
uint16_t CApfsTree::RootLevel() const {
    return 0;
}
Result CApfsTree::IsKeyExists(uint64_t, uint8_t, bool*) {
    return api::kErrNotSupported;
}
Result CApfsTree::GetActualLocation(uint64_t, OmapKey*, OmapValue*) {
    return api::kErrNotSupported;
}
Result CApfsTree::SetObjectLocation(uint64_t, uint64_t, uint32_t) {
    return api::kErrNotSupported;
}
Result CApfsTree::RemoveObjectLocation(uint64_t) {
    return api::kErrNotSupported;
}
Result CApfsTree::AddLeafItem(const CApfsKey&, const void*, uint16_t) {
    return api::kErrNotSupported;
}
Result CApfsTree::RemoveLeafItem(const CApfsKey&) {
    return api::kErrNotSupported;
}
Result CApfsTree::UpdateLeafItemData(const CApfsKey&, const void*, uint16_t) {
    return api::kErrNotSupported;
}
Result CApfsTree::UpdateLeafItemKey(const CApfsKey&, const CApfsKey&) {
    return api::kErrNotSupported;
}
Result CApfsTree::InvalidateEnumerators() {
    return api::kErrNotSupported;
}
Result CApfsTree::CreateEnumerator(CApfsTreeEnum**) {
    return api::kErrNotSupported;
}

}  // namespace VOZD::apfs
