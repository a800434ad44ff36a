#include "arc_list.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>

#include "core/api/result_codes.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/vhd_archive.h"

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

void CArcList::ForgetParent(const CArchive* parent) {
    for (Node* n = m_pFirst; n != nullptr; n = n->next) {
        if (n->archive->GetParent() == parent) {
            n->archive->SetParent(nullptr);
        }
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

namespace {

// Where an archived partition starts, in its information record.
constexpr size_t kOffInfoStart = _GET_ARCHIVE_INFO::kOffObjectInfo + 449;

bool NonEmpty(const char* t) {
    return t != nullptr && t[0] != '\0';
}

bool SameName(const char* a, const char* b) {
    return ::strcasecmp(a, b) == 0;
}

bool IsNetRef(const imgref_* ref) {
    return imgRef_IsFileNameSmb(ref) != 0 || imgRef_IsFileNameFtp(ref) != 0 ||
           imgRef_IsFileNameSFtp(ref) != 0;
}

bool IsStreamRef(const imgref_* ref) {
    return imgRef_IsFileNameFtp(ref) != 0 || imgRef_IsFileNameSFtp(ref) != 0 ||
           imgRef_IsFileNamePipe(ref) != 0;
}

// The GUID an entry is known by: its reference's, else its header's.
uint64_t EntryGuid(CArchive* a, const imgref_* ref) {
    const uint64_t g = imgRef_GetGUID(ref);
    return g != 0 ? g : a->GetImageGUID();
}

// Whether an entry's names match the request (every comparison ignores
// letter case).
bool NamesMatch(const imgref_* want, const imgref_* have) {
    const char* wn = imgRef_GetFileName(want);
    const char* hn = imgRef_GetFileName(have);
    const char* wi = imgRef_GetIdxFName(want);
    const char* hi = imgRef_GetIdxFName(have);
    if (NonEmpty(wn) && NonEmpty(hn)) {
        return SameName(wn, hn);
    }
    if (NonEmpty(wi) && NonEmpty(hi)) {
        if (SameName(wi, hi)) {
            return true;
        }
        return !NonEmpty(wn) && NonEmpty(hn) && SameName(wi, hn);
    }
    return false;
}

bool IsChildOfReferenced(CArchive* a) {
    return a->GetParent() != nullptr && a->GetParentRef() != nullptr;
}

}  // namespace

CArchive* CArcList::GetArcHandle(CPartition* host, const imgref_* ref, const char* password,
                                 const _NetCredentials* credentials, int validate, int media) {
    if (ref == nullptr) {
        SetLastError(api::kEngBadParam);
        return nullptr;
    }
    SetLastError(0);
    if (ref->media != kRefLocNoReopen) {
        const bool byNameFlag = (ref->kind & kRefFindByName) != 0;
        const bool byName = byNameFlag || imgRef_GetGUID(ref) == 0;
        for (Node* n = m_pFirst; n != nullptr; n = n->next) {
            CArchive* a = n->archive;
            const imgref_* have = a->GetArchiveRef();
            if (have == nullptr) {
                continue;
            }
            if (byName) {
                if (IsChildOfReferenced(a) && !byNameFlag) {
                    continue;
                }
                if (!NamesMatch(ref, have)) {
                    continue;
                }
            } else {
                const uint64_t g = EntryGuid(a, have);
                if (g == 0 || g != imgRef_GetGUID(ref)) {
                    continue;
                }
            }
            if (have->media != ref->media || (host != nullptr && a->GetHostPartition() != nullptr &&
                                              host != a->GetHostPartition())) {
                continue;
            }
            // Every request proves its password: an open deciphered archive
            // is never handed to a request without the exact password.
            if (!a->IsArcHdrTypeVHD() && !a->IsValidArcPassword(password)) {
                // A closed archive takes a password its key blob accepts (an
                // earlier request may have named a wrong one); an open one
                // only its own.
                const bool takes = a->GetOpenCount() == 0 && password != nullptr &&
                                   password[0] != '\0' && a->ProveArcPassword(password) &&
                                   a->SetArcPassword(password);
                if (!takes) {
                    SetLastError(kArcErrWrongPassword);
                    return nullptr;
                }
            } else if (a->GetArcPassword() == nullptr && a->GetOpenCount() == 0 &&
                       password != nullptr && password[0] != '\0' && !a->SetArcPassword(password)) {
                SetLastError(kArcErrWrongPassword);
                return nullptr;
            }
            if (IsNetRef(have)) {
                if (const uint32_t rc = a->ValidateNetCredentials(credentials); rc != 0) {
                    SetLastError(rc);
                    return nullptr;
                }
            }
            if (validate != 0) {
                if (CBaseObj::m_writeEnable != 0) {
                    a->CloseFiles();
                }
                if (const uint32_t rc = a->ValidateArchive(); rc != 0) {
                    if (rc != kBioErrAborted) {
                        a->CloseFiles();
                    }
                    SetLastError(rc);
                    return nullptr;
                }
            }
            if (media != 0 && a->GetArchiveType() == kArcTypeDisk && a->IsArcMedia()) {
                a->CloseFiles();
                break;
            }
            return a;
        }
    }
    uint32_t error = 0;
    CBackupIndexBlock* block =
        CreateIndexBlock(m_pManager, host, ref, validate, credentials, &error, 0);
    std::unique_ptr<CArchive> made;
    if (validate != 0 && !IsStreamRef(ref) && block != nullptr) {
        switch (block->GetArchiveType()) {
            case 0:
            case 1:
            case 4:
                made.reset(new (std::nothrow) CNewArchive(m_pManager, block));
                break;
            case 2:
                made.reset(new (std::nothrow) CVhdArchive(m_pManager, block));
                break;
            case 8:
                made.reset(new (std::nothrow) CVhdXArchive(m_pManager, block));
                break;
            default:
                // Virtual-drive archives are not made here.
                delete block;
                SetLastError(api::kEngNoMemory);
                return nullptr;
        }
    } else {
        made.reset(new (std::nothrow) CNewArchive(m_pManager, block));
    }
    if (!made) {
        delete block;
        SetLastError(api::kEngNoMemory);
        return nullptr;
    }
    uint32_t rc = made->Create(host, ref, password, credentials);
    if (rc == 0 && validate != 0) {
        rc = made->ValidateArchive();
        if (rc == kArcErrNoIndexFile && block == nullptr) {
            rc = kArcErrNotArchive;
        }
    }
    if (rc == 0) {
        rc = AddArcToList(made.get());
    }
    if (rc != 0) {
        SetLastError(rc);
        return nullptr;
    }
    return made.release();
}

CArchive* CArcList::GetArcHandleByFilename(const char* name) const {
    if (!NonEmpty(name)) {
        return nullptr;
    }
    for (Node* n = m_pFirst; n != nullptr; n = n->next) {
        CArchive* a = n->archive;
        if (IsChildOfReferenced(a)) {
            continue;
        }
        const char* index = imgRef_GetIdxFName(a->GetOwnRef());
        if (index != nullptr && std::strcmp(index, name) == 0) {
            return a;
        }
    }
    return nullptr;
}

CArchive* CArcList::GetArcHandleByGUID(uint64_t guid) const {
    for (Node* n = m_pFirst; n != nullptr; n = n->next) {
        if (n->archive->GetHeader() != nullptr && n->archive->GetImageGUID() == guid) {
            return n->archive;
        }
    }
    return nullptr;
}

uint32_t CArcList::DeleteArcHandle(CArchive* archive) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    CArchive** children = nullptr;
    uint32_t count = 0;
    if (const uint32_t rc = archive->GetChildren(&children, &count, 0); rc != 0) {
        return rc;
    }
    std::unique_ptr<CArchive*[]> owned(children);
    CArchive** grand = nullptr;
    uint32_t grandCount = 0;
    for (uint32_t i = 0; children != nullptr && i < count; ++i) {
        if (children[i] != nullptr && children[i]->GetArchiveType() == kArcTypeExtended) {
            children[i]->GetChildren(&grand, &grandCount, 0);
            break;
        }
    }
    std::unique_ptr<CArchive*[]> ownedGrand(grand);
    archive->CloseFiles();
    auto drop = [this](CArchive* a) {
        if (Node* n = FindNode(a)) {
            Unlink(n);
            delete a;
        }
    };
    // Parents first: an archive going lets go of its children, which must
    // still be there for that.
    drop(archive);
    for (uint32_t i = 0; children != nullptr && i < count; ++i) {
        drop(children[i]);
    }
    for (uint32_t i = 0; grand != nullptr && i < grandCount; ++i) {
        drop(grand[i]);
    }
    return 0;
}

uint32_t CArcList::SortPartitionsByStart() {
    if (m_count < 2) {
        return 0;
    }
    auto info = std::make_unique<_GET_ARCHIVE_INFO>();
    auto startOf = [&info](CArchive* a, uint64_t* start) {
        const uint32_t rc = a->GetInfo(info.get(), 1);
        *start = info->u64(kOffInfoStart);
        return rc;
    };
    for (uint32_t pass = 0; pass + 1 < m_count; ++pass) {
        bool swapped = false;
        for (Node* n = m_pFirst; n != nullptr && n->next != nullptr; n = n->next) {
            uint64_t a = 0;
            uint64_t b = 0;
            if (const uint32_t rc = startOf(n->archive, &a); rc != 0) {
                return rc;
            }
            if (const uint32_t rc = startOf(n->next->archive, &b); rc != 0) {
                return rc;
            }
            if (b < a) {
                std::swap(n->archive, n->next->archive);
                std::swap(n->handle, n->next->handle);
                swapped = true;
            }
        }
        if (!swapped) {
            break;
        }
    }
    return 0;
}
