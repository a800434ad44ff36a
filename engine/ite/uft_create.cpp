// Objects of a source tree created in a target file system.
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::SyncSubdirs(UFileTree*, uint64_t, uint8_t, const void*, const void*,
                              const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateFileTree(api::IDeviceRWBlock*, uint64_t, uint8_t, const void*, const void*,
                                 const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateFileTree(VOZD::CFileSystem*, uint64_t, uint8_t, const void*, const void*,
                                 const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::CanBeConverted(uint64_t, bool) {
    return api::kErrNotSupported;
}

Result UFileTree::CreateFileTreeInvert(api::IDeviceRWBlock*, uint64_t) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateFileTreeInt(uint8_t, const void*, const void*, const void*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateTree(NameNode*, VOZD::CDir*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateDstPath(NameNode*, VOZD::CDir*, const uint16_t*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateSubdirLevel(NameNode*, VOZD::CDir*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateObject(NameNode*, VOZD::CDir*, VOZD::CFile*) {
    return api::kErrNotSupported;
}
Result UFileTree::CreateFileInfo(NameNode*, VOZD::CFSObject*, bool, VOZD::CFile*) {
    return api::kErrNotSupported;
}
NameNode* UFileTree::GetLinkedEntry(NameNode*, UFileTree*) {
    return nullptr;
}

}  // namespace ite
