#include "arc_list.h"

#include <new>

#include "core/api/result_codes.h"

namespace {
CArcList* g_engineList = nullptr;
}

CArcList::CArcList(CModelRoot* manager) : CBaseObj(kObjArcList), m_pManager(manager) {
    if (g_engineList == nullptr) {
        g_engineList = this;
    }
}

CArcList::~CArcList() {
    FreeArcsList();
    if (g_engineList == this) {
        g_engineList = nullptr;
    }
}

CArcList* CArcList::Engine() {
    return g_engineList;
}

CArcList::Node* CArcList::FindNode(const CArchive* archive) const {
    for (Node* n = m_pFirst; n != nullptr; n = n->next) {
        if (archive != nullptr && n->archive == archive) {
            return n;
        }
    }
    return nullptr;
}

void CArcList::Unlink(Node* node) {
    (node->prev != nullptr ? node->prev->next : m_pFirst) = node->next;
    (node->next != nullptr ? node->next->prev : m_pLast) = node->prev;
    delete node;
    --m_count;
}

uint64_t CArcList::Add(CArchive* archive) {
    if (archive == nullptr) {
        return 0;
    }
    if (Node* n = FindNode(archive)) {
        return n->handle;
    }
    Node* n = new (std::nothrow) Node{m_pFirst, nullptr, archive, archive->GetHandle()};
    if (n == nullptr) {
        return 0;
    }
    (m_pFirst != nullptr ? m_pFirst->prev : m_pLast) = n;
    m_pFirst = n;
    ++m_count;
    return n->handle;
}

uint32_t CArcList::AddArcToList(CArchive* archive) {
    return Add(archive) != 0 || archive == nullptr ? 0 : uint32_t(api::kEngNoMemory);
}

uint32_t CArcList::AddArcHandle(CArchive* archive) {
    return AddArcToList(archive);
}

bool CArcList::Present(const CArchive* archive) const {
    return FindNode(archive) != nullptr;
}

CArchive* CArcList::Find(uint64_t handle) const {
    for (Node* n = m_pFirst; n != nullptr; n = n->next) {
        if (handle != 0 && n->handle == handle) {
            return n->archive;
        }
    }
    return nullptr;
}

CArchive* CArcList::At(size_t index) const {
    Node* n = m_pFirst;
    for (; n != nullptr && index > 0; --index) {
        n = n->next;
    }
    return n != nullptr ? n->archive : nullptr;
}

void CArcList::FreeArcsList() {
    while (m_pFirst != nullptr) {
        CArchive* a = m_pFirst->archive;
        Unlink(m_pFirst);
        delete a;
    }
}

void CArcList::CloseArcsList() {
    for (Node* n = m_pFirst; n != nullptr; n = n->next) {
        n->archive->CloseFiles();
    }
}

uint32_t CArcList::DelArcFromList(CArchive* archive) {
    if (Node* n = FindNode(archive)) {
        archive->Close(0);
        Unlink(n);
        delete archive;
    }
    return 0;
}

uint32_t CArcList::DeleteArcHandle(CArchive* archive) {
    return DelArcFromList(archive);
}

CArchive* CArcList::GetArcHandle(CPartition*, const imgref_*, const char*, const _NetCredentials*,
                                 int, int) {
    SetLastError(api::kEngBadParam);
    return nullptr;
}

CArchive* CArcList::GetArcHandleByFilename(const char*) const {
    return nullptr;
}

CArchive* CArcList::GetArcHandleByGUID(uint64_t) const {
    return nullptr;
}

uint32_t CArcList::SortPartitionsByStart() {
    return 0;
}
