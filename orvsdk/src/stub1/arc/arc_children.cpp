// An archive of several objects as a tree: the children a disk or complex
// archive refers to, found and opened once and kept in the parent; the
// archives a Windows partition needs beside it to boot.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"

namespace {

using G = _GET_ARCHIVE_INFO;

// Lowest header version whose partition descriptors GetChildren walks; an older header of the same
// kind is read through its references instead.
constexpr uint32_t kDescriptorWalkVersion = 0x20010;
// From this version on, descriptors have the large form, which changes their sizes as well as the
// place and bits of the flags that KindOf reads.
constexpr uint32_t kLargeDescVersion = 0x30000;
constexpr uint32_t kMsgOpeningArchive = 769;
constexpr int32_t kQuestionSkipArchive = 265;
// Archive trees are a few levels deep (complex, disk, extended container,
// partition); an archive that names itself, directly or through others,
// would open its own children without end.
constexpr int kMaxChildNesting = 8;
// One count shared by all archives, changed only by the Nested guard in CArchive::GetChildren, so
// it measures how many such calls are active inside one another.
int g_childNesting = 0;

// Whether `child` is `parent` or one of its parents: a tree that loops
// back is not followed.
bool IsSelfOrAbove(const CArchive* parent, const CArchive* child) {
    int steps = 0;
    for (const CArchive* a = parent; a != nullptr && steps <= kMaxChildNesting;
         a = a->GetParent(), ++steps) {
        if (a == child) {
            return true;
        }
    }
    return steps > kMaxChildNesting;
}

// References made by CreateEmptyRef3 and CopyArcRef are released with free, not delete, so the
// smart pointer needs its own deleter.
struct FreeRef {
    void operator()(imgref_* ref) const { std::free(ref); }
};
using RefPtr = std::unique_ptr<imgref_, FreeRef>;

// Partition descriptor flags: large form 64-bit at 1088, compact 32-bit at 2.
struct DescKind {
    bool primary;
    bool extended;
};
// The two forms differ in bit values as well as in offset: extended is 2 in the large form but
// 0x100 in the compact one. A compact flag word of 0x100 gives primary false and extended true.
DescKind KindOf(const uint8_t* d, bool large) {
    if (large) {
        const uint64_t f = rec::LoadLe64(d + 1088);
        return {(f & 1) != 0, (f & 2) != 0};
    }
    const uint32_t f = rec::LoadLe32(d + 2);
    return {(f & 4) != 0, (f & 0x100) != 0};
}

// The references of a header that name parts and bases of the archive
// itself, not archives it holds.
bool IsPartReference(const imgref_* r) {
    // The kind byte carries other bits besides the kind, so it is masked before comparing.
    const uint8_t kind = r->kind & imgref_::kKindMask;
    return kind == kRefKindFirstPart || kind == kRefKindNextPart || kind == kRefKindBase;
}

// A reference for a merged archive of the index file.
RefPtr MergedRef(const char* indexName, ARCHIV_GUID guid, const imgref_* like) {
    // No file name: the index file names the archive of that GUID.
    RefPtr ref(CreateEmptyRef3(indexName, nullptr, guid, 0, nullptr));
    // The new reference takes its place from `like`, usually the parent archive's own reference,
    // so that OpenReferenced looks on the same medium and holder. The kind bits are added, not
    // replaced. The result can be null: WalkDescriptors then ends its walk, WalkReferences skips
    // the entry.
    if (ref != nullptr && like != nullptr) {
        ref->kind = uint8_t(ref->kind | like->kind);
        ref->media = like->media;
        ref->holder = like->holder;
    }
    return ref;
}

}  // namespace

// Carries the children from whichever walk ran to RecordChildRows and the cached list. It holds
// plain pointers, so dropping it frees no archive.
struct CArchive::ChildWalk {
    std::vector<CArchive*> found;
};

// Gets the archive object for a reference from the engine's archive list, using this archive's
// password and credentials. On failure `out` is null and the result is nonzero.
uint32_t CArchive::OpenReferenced(const imgref_* ref, CArchive** out, int) {
    *out = nullptr;
    CArcList* list = CArcList::Engine();
    if (list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Only a reference located on a partition needs a host. If its holder is not found or is not a
    // partition object, the list is asked with a null host.
    CPartition* host = nullptr;
    if (ref->media == kRefLocPartition && m_pStubMan != nullptr) {
        CBaseObj* obj = m_pStubMan->GetObjByID(&ref->holder, 0, 0, nullptr);
        host = obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
    }
    // An empty password is passed as null, meaning that none was given.
    const char* password = m_password[0] != '\0' ? m_password : nullptr;
    // Validated: a listed archive whose file is gone is not a child.
    *out = list->GetArcHandle(host, ref, password, &m_credentials, 1, 0);
    if (*out == nullptr) {
        // The list may return no archive and yet report error 0; that must not reach callers as
        // success, so it becomes kEngCannotOpen.
        const uint32_t error = list->GetLastError();
        return error != 0 ? error : api::kEngCannotOpen;
    }
    return 0;
}

// Opens a child in up to three attempts: through the index or a path rebuilt from this archive's
// name, then through a path rebuilt from this archive's own reference, and last, only with a
// nonzero `mode`, through GetArcFileToRead. The first success ends the search, and `out` stays
// null until then.
uint32_t CArchive::GetChildArchHandle(const imgref_* ref, CArchive** out, int mode) {
    if (out == nullptr || ref == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    const char* file = imgRef_GetFileName(ref);
    const char* index = imgRef_GetIdxFName(ref);
    const bool hasFile = file != nullptr && file[0] != '\0';
    const bool hasIndex = index != nullptr && index[0] != '\0';
    if (!hasFile && !hasIndex) {
        return ORV_ERROR(kArcErrBadPath);
    }
    char path[1024];
    RefPtr first;
    const imgref_* candidate = ref;
    // With an index block loaded and an index name in the reference, the index locates the archive
    // and the reference is used as it stands. Otherwise the stored file name is re-hosted by this
    // archive's name, since the set may have been moved since it was written.
    if (!(hasIndex && m_pIndexBlock != nullptr)) {
        ReHostFilePath(path, file, GetArchiveName());
        first.reset(CreateEmptyRef3(nullptr, path, imgRef_GetGUID(ref), 1, imgRefLabel(ref)));
        if (first == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        first->media = ref->media;
        candidate = first.get();
    }
    uint32_t rc = OpenReferenced(candidate, out, mode);
    if (rc == 0) {
        return 0;
    }
    // For this location an interactive call gives up after the first attempt and reports an abort,
    // which LoadArchive passes on without asking its skip question.
    if (mode != 0 && ref->media == kRefLocNoReopen) {
        return kBioErrAborted;
    }
    if (IsArcHdrTypeVHD()) {
        return rc;
    }
    const imgref_* own = GetArchiveRef();
    // The second attempt takes path, medium and holder from this archive's own reference, so a
    // child is also looked for where its parent was really found. If the reference cannot be
    // allocated, the first attempt's error stands.
    if (own != nullptr && hasFile) {
        ReHostFilePath(path, file, imgRef_GetFileName(own));
        RefPtr second(CreateEmptyRef3(nullptr, path, imgRef_GetGUID(ref), 1, imgRefLabel(ref)));
        if (second != nullptr) {
            second->media = own->media;
            second->holder = own->holder;
            rc = OpenReferenced(second.get(), out, mode);
            if (rc == 0) {
                return 0;
            }
        }
    }
    // Only errors that mean the file was not found or not reachable lead to the request for it;
    // any other error is returned as it is, because choosing a file would not answer it.
    if (mode != 0 && (rc == kArcErrPathNotAvailable || rc == kArcErrResourceMissing ||
                      rc == api::kEngCannotOpen)) {
        // GetArcFileToRead gets a copy, so the caller's const reference, which may lie inside the
        // archive header, stays untouched.
        RefPtr asked(CopyArcRef(ref));
        if (asked == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        return GetArcFileToRead(m_pStubMan, asked.get(), ref->media, out, this,
                                m_password[0] != '\0' ? m_password : nullptr, &m_credentials);
    }
    return rc;
}

// Returns the cached children, or walks the header to find them. The array handed out is a fresh
// copy that the caller releases with delete[]; the archives in it are not the caller's to free.
// Either output may be null when only the other is wanted.
uint32_t CArchive::GetChildren(CArchive*** children, uint32_t* count, int mode) {
    auto copyOut = [&](CArchive* const* list, uint32_t n) -> uint32_t {
        if (count != nullptr) {
            *count = n;
        }
        if (children != nullptr) {
            *children = nullptr;
            // An archive without children gives a null array, count 0 and result 0, so callers
            // must test the array or the count as well as the result.
            if (n > 0) {
                *children = new (std::nothrow) CArchive*[n];
                if (*children == nullptr) {
                    return ORV_ERROR(api::kEngNoMemory);
                }
                std::copy(list, list + n, *children);
            }
        }
        return 0;
    };
    if (children != nullptr) {
        *children = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    // A non-null array means the walk was done before, even if it found nothing. It is answered
    // before the nesting check and without opening the archive.
    if (m_pChildren != nullptr) {
        return copyOut(m_pChildren, m_childrenCount);
    }
    if (g_childNesting >= kMaxChildNesting) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // A guard object, so that each of the many returns below lowers the count again; one missed
    // decrement would shrink the allowed depth for the rest of the run.
    struct Nested {
        Nested() { ++g_childNesting; }
        ~Nested() { --g_childNesting; }
    } nested;
    if (uint32_t rc = Open(mode, 1); rc != 0) {
        return rc;
    }
    // Declared only after Open succeeded, so Close matches an open that took place. It runs after
    // the children are copied out, which keeps m_pHeader in use only while the archive is open.
    struct Closer {
        CArchive* a;
        ~Closer() { a->Close(0); }
    } closer{this};
    if (uint32_t rc = GetInfo(nullptr, mode); rc != 0) {
        return rc;
    }
    IMGHDR* h = m_pHeader;
    if (h == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    ChildWalk walk;
    std::vector<CArchive*>& found = walk.found;
    uint32_t rc = 0;
    // Kinds 3 and 11 to 13 describe their partitions in the header. For example, kind 12 at
    // version 0x20010 is walked by descriptors, while at 0x2000F, or with kind 5, the references
    // decide.
    const bool walkDescriptors =
        (h->kind == 3 || (h->kind >= 11 && h->kind <= 13)) && h->version >= kDescriptorWalkVersion;
    if (walkDescriptors) {
        rc = WalkDescriptors(&walk, mode);
    } else {
        rc = WalkReferences(&walk, mode);
    }
    // Rows are written only for a walk that succeeded, in the same nonzero mode that fills the
    // cache.
    if (rc == 0 && mode != 0 && !found.empty()) {
        RecordChildRows(walk);
    }
    if (rc != 0) {
        return rc;
    }
    // With mode 0 nothing is cached, so a later call walks the header again.
    if (mode != 0) {
        FreeChildren();
        // The extra element keeps the array from having length zero; the non-null pointer with a
        // count of 0 then records that the archive has no children.
        m_pChildren = new (std::nothrow) CArchive*[found.size() + 1];
        if (m_pChildren == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::copy(found.begin(), found.end(), m_pChildren);
        m_childrenCount = uint32_t(found.size());
    }
    return copyOut(found.data(), uint32_t(found.size()));
}

// Pairs each partition descriptor with the next usable reference and opens its archive. Primary
// partitions go into `walk`; logical ones are collected under a virtual container made for the
// extended descriptor. A child that cannot be opened fails the whole walk.
uint32_t CArchive::WalkDescriptors(ChildWalk* walk, int mode) {
    std::vector<CArchive*>* found = &walk->found;
    IMGHDR* h = m_pHeader;
    const bool large = h->version >= kLargeDescVersion;
    const size_t partSize = large ? kLargePartDescSize : kCompactPartDescSize;
    // The area starts with a descriptor of the archived object itself, which is skipped:
    // partition-sized for kind 12, disk-sized for the other kinds.
    const size_t selfSize =
        h->kind == 12 ? partSize : (large ? kLargeDiskDescSize : kCompactDiskDescSize);
    // The subtraction is unsigned, so a header length below the fixed size would wrap to a huge
    // room; it is taken as 0 instead.
    const uint64_t room =
        h->headerLength > IMGHDR::kFixedSize ? h->headerLength - IMGHDR::kFixedSize : 0;
    // The smaller of the stated length and the real room is used, which keeps the descriptors read
    // below inside the header.
    const uint64_t area = std::min<uint64_t>(h->varLength, room);
    if (area <= selfSize) {
        return 0;
    }
    const uint8_t* var = reinterpret_cast<const uint8_t*>(h) + IMGHDR::kFixedSize;
    // Whole descriptors only: an area of selfSize plus two and a half partSize gives n = 2, and
    // the remainder is ignored.
    const size_t n = size_t((area - selfSize) / partSize);
    // The container of an earlier walk is dropped first, since a walk in mode 0 is not cached and
    // can be repeated.
    delete m_pExtended;
    m_pExtended = nullptr;

    imgref_* firstRef = naGetRefCnt(h) > 0 ? naGetFirstRef(h) : nullptr;
    // Children of a set whose first reference is on CD are opened with mode 0, so
    // GetChildArchHandle returns its error without going on to ask for a file.
    const int childMode = firstRef != nullptr && firstRef->media == kRefLocCd ? 0 : mode;
    // An index file that lists no archive based on this one names none of
    // its children (its own archive would be taken for one): the header's
    // references are used instead.
    auto* index =
        m_pIndexBlock != nullptr && m_pIndexBlock->GetMergedNumber() > 0 ? m_pIndexBlock : nullptr;
    // Looks for one entry whose GUID is neither 0 nor this archive's own. A list of only {self, 0}
    // leaves `any` false and the header references are used; {self, X} stops at X and keeps the
    // index.
    if (index != nullptr) {
        const ARCHIV_GUID self = GetImageGUID();
        ARCHIV_GUID based = 0;
        bool any = index->GetFirstMergedGuid(self, based) == 0;
        while (any && (based == 0 || based == self)) {
            any = index->GetNextMergedGuid(self, based) == 0;
        }
        if (!any) {
            index = nullptr;
        }
    }
    const char* indexName = GetIndexName();
    ARCHIV_GUID merged = 0;
    bool mergedLeft = true;
    bool firstMerged = true;
    imgref_* headerRef = firstRef;
    std::vector<CArchive*> logical;
    CNewArchive* container = nullptr;

    for (size_t i = 0; i < n; ++i) {
        const uint8_t* d = var + selfSize + i * partSize;
        // Two 0xFF bytes at the start of a descriptor end the table early.
        if (d[0] == 0xFF && d[1] == 0xFF) {
            break;
        }
        const DescKind kind = KindOf(d, large);
        // An extended partition has no archive of its own, so a virtual one stands for it. The
        // `continue` at its end leaves the references alone: with descriptors primary, extended,
        // logical and references A, B, the primary gets A and the logical one B.
        if (kind.extended) {
            if (m_pInfo == nullptr) {
                return ORV_ERROR(kBioErrInternal);
            }
            container = new (std::nothrow) CNewArchive(m_pStubMan);
            if (container == nullptr) {
                return ORV_ERROR(api::kEngNoMemory);
            }
            // Stored at once, so that the container still belongs to this archive if a later step
            // returns an error.
            m_pExtended = container;
            container->SetVirtual(true);
            container->SetArchiveType(kArcTypeExtended);
            container->SetParent(this);
            container->SetObjHandle(d, partSize);
            // The container has no header to read its information from, so version, creation time
            // and engine version are copied from this archive and the partition part is built from
            // the descriptor.
            auto* info = new (std::nothrow) G();
            if (info == nullptr) {
                return ORV_ERROR(api::kEngNoMemory);
            }
            info->set_u32(G::kOffArchiveType, uint32_t(kArcTypeExtended));
            info->set_u32(G::kOffVersion, m_pInfo->u32(G::kOffVersion));
            info->set_u64(G::kOffCreationTime, m_pInfo->u64(G::kOffCreationTime));
            info->set_u32(G::kOffEngineVersion, m_pInfo->u32(G::kOffEngineVersion));
            info->set_u64(G::kOffObject, reinterpret_cast<uintptr_t>(container));
            _PARTITION_INFO p;
            if (FillPartInfoFromHandle(d, partSize, &p, large, nullptr) == 0) {
                std::memcpy(info->raw + G::kOffObjectInfo, p.raw, sizeof p.raw);
            }
            container->m_pInfo = info;
            found->push_back(container);
            continue;
        }
        // The reference of this descriptor's archive.
        RefPtr made;
        const imgref_* ref = nullptr;
        if (index == nullptr) {
            // References to parts and bases are passed over here, otherwise a descriptor would be
            // paired with a piece of this archive and all later pairs would shift.
            while (headerRef != nullptr && IsPartReference(headerRef)) {
                headerRef = naGetNextRef(headerRef);
            }
            ref = headerRef;
            if (headerRef != nullptr) {
                headerRef = naGetNextRef(headerRef);
            }
        } else {
            // An entry naming this archive itself is no child of it.
            const ARCHIV_GUID self = GetImageGUID();
            // Takes the next GUID that is not this archive's own. Once the list ends or yields 0,
            // mergedLeft turns false and stays false, so the index is not asked again. With
            // entries self, X the first round is repeated and X is used.
            do {
                mergedLeft = mergedLeft &&
                             (firstMerged ? index->GetFirstMergedGuid(self, merged)
                                          : index->GetNextMergedGuid(self, merged)) == 0 &&
                             merged != 0;
                firstMerged = false;
            } while (mergedLeft && merged == self);
            if (!mergedLeft) {
                break;
            }
            made = MergedRef(indexName, merged, GetArchiveRef());
            ref = made.get();
        }
        // Fewer references than descriptors is not an error: the walk ends with the children found
        // so far.
        if (ref == nullptr) {
            break;
        }
        CArchive* child = nullptr;
        if (uint32_t rc = GetChildArchHandle(ref, &child, childMode); rc != 0) {
            return rc;
        }
        // A child that is this archive or one of its parents is left out, but its reference is
        // used up, so the following descriptors keep their own.
        if (child == nullptr || IsSelfOrAbove(this, child)) {
            continue;
        }
        child->SetArchiveType(kArcTypePartition);
        child->SetObjHandle(d, partSize);
        // A logical partition belongs to the container only if the extended descriptor came before
        // it; with no container yet, it is placed directly under this archive.
        if (!kind.primary && container != nullptr) {
            child->SetParent(container);
            logical.push_back(child);
        } else {
            child->SetParent(this);
            found->push_back(child);
        }
    }
    // The container's list is filled in advance, so GetChildren on it answers from the cache and
    // does not try to open an archive without a file. There are at most n logical partitions, so n
    // + 1 elements suffice, and an empty container still gets a non-null array.
    if (container != nullptr) {
        container->m_pChildren = new (std::nothrow) CArchive*[n + 1];
        if (container->m_pChildren == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::copy(logical.begin(), logical.end(), container->m_pChildren);
        container->m_childrenCount = uint32_t(logical.size());
    }
    return 0;
}

// Opens the children of an archive that has no descriptors to walk, taking references from the
// index if there is one and from the header if not.
uint32_t CArchive::WalkReferences(ChildWalk* walk, int mode) {
    std::vector<CArchive*>* found = &walk->found;
    IMGHDR* h = m_pHeader;
    // `made` owns the references built for index entries and `refs` only points at them. Growth of
    // `made` moves the owners, not the references, so the pointers stay valid; it must outlive the
    // opening loop below.
    std::vector<RefPtr> made;
    std::vector<const imgref_*> refs;
    auto* index = m_pIndexBlock != nullptr ? m_pIndexBlock : nullptr;
    if (index == nullptr) {
        const uint32_t n = naGetRefCnt(h);
        imgref_* r = n > 0 ? naGetFirstRef(h) : nullptr;
        for (uint32_t i = 0; r != nullptr && i < n; ++i, r = naGetNextRef(r)) {
            if (!IsPartReference(r)) {
                refs.push_back(r);
            }
        }
    } else {
        const ARCHIV_GUID self = GetImageGUID();
        // Kind 3 lists its merged archives from first to last, the other kinds from last to first.
        const bool forwards = h->kind == 3;
        ARCHIV_GUID guid = 0;
        uint32_t rc =
            forwards ? index->GetFirstMergedGuid(self, guid) : index->GetLastMergedGuid(self, guid);
        // The limit ends the loop if the index keeps returning entries without reaching an end.
        while (rc == 0 && guid != 0 && made.size() < 4096) {
            // An entry naming this archive itself is no child of it.
            if (guid != self) {
                made.push_back(MergedRef(GetIndexName(), guid, GetArchiveRef()));
                if (made.back() != nullptr) {
                    refs.push_back(made.back().get());
                }
            }
            rc = forwards ? index->GetNextMergedGuid(self, guid)
                          : index->GetPrevMergedGuid(self, guid);
        }
    }
    uint32_t result = 0;
    for (const imgref_* ref : refs) {
        CArchive* child = nullptr;
        const uint32_t rc = GetChildArchHandle(ref, &child, mode);
        // Only references from the header can make the walk fail; a merged archive that cannot be
        // opened is merely left out.
        if (index == nullptr) {
            result = rc;
        }
        if (rc != 0 || child == nullptr || IsSelfOrAbove(this, child)) {
            continue;
        }
        child->SetParent(this);
        // Children of a complex archive are put in front, which reverses the order: references A,
        // B, C give the children C, B, A.
        if (m_archiveType == kArcTypeComplex) {
            found->insert(found->begin(), child);
        } else {
            found->push_back(child);
        }
    }
    return result;
}

// Writes this archive's GUID as parent into the rows of the children found. Nothing is written
// without a row store, a GUID or a header.
void CArchive::RecordChildRows(const ChildWalk& walk) {
    const std::vector<CArchive*>& found = walk.found;
    IArchiveRows* rows = ArchiveRows();
    const ARCHIV_GUID self = GetImageGUID();
    const IMGHDR* h = m_pHeader;
    if (rows == nullptr || self == 0 || h == nullptr) {
        return;
    }
    // The header kind is tested before the archive type, so kind 13 gives a complex parent even
    // when m_archiveType says disk. If no test matches, the type stays 0.
    uint32_t type = 0;
    if (h->kind == 13) {
        type = kRowParentComplex;
    } else if (h->kind == 3 || h->kind == 11 || h->kind == 12 || m_archiveType == kArcTypeDisk) {
        type = kRowParentDisk;
    } else if (m_archiveType == kArcTypeComplex || h->kind == IMGHDR::kKindComplex) {
        type = kRowParentComplex;
    }
    void* t = rows->BeginRows();
    for (CArchive* child : found) {
        if (child == nullptr) {
            continue;
        }
        // A virtual container is not opened, so it takes the branch below that links its own
        // children directly to this archive: logical partitions get the disk as parent, not the
        // container.
        const bool reread = !child->IsVirtual() && child->Open(0, 1) == 0;
        if (child->IsNULL() || !reread) {
            if (child->m_pChildren != nullptr) {
                for (uint32_t i = 0; i < child->m_childrenCount; ++i) {
                    rows->SetRowParent(child->m_pChildren[i]->GetImageGUID(), self, type);
                }
            }
        } else {
            rows->SetRowParent(child->GetImageGUID(), self, type);
        }
        // Closes only what this loop opened.
        if (reread) {
            child->Close(0);
        }
    }
    rows->EndRows(t, true);
}

// Uses mode 1, so a successful count normally leaves the list cached for the next GetChildren.
uint32_t CArchive::GetChildrenNum(uint32_t* count) {
    return GetChildren(nullptr, count, 1);
}

// Opens an archive of a tree for reading, or finds it again through its reference. If that fails,
// the user may choose to skip it: the result is then 0 with `out` null, so callers must test both.
uint32_t CArchive::LoadArchive(CArchive* archive, CArchive** out, int mode) {
    if (out == nullptr || archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    const imgref_* ref = archive->GetArchiveRef();
    if (ref != nullptr && ref->media == kRefLocNoReopen) {
        return ORV_ERROR(kArcErrLastDisc);
    }
    if (mode != 0 && ref != nullptr) {
        // Shows only the part after the last slash: "/data/set/one.bin" is announced as "one.bin",
        // and a name without a slash is shown whole.
        const char* name = imgRef_GetFileName(ref);
        const char* slash = name != nullptr ? std::strrchr(name, '/') : nullptr;
        CStub1Teletype(0, kMsgOpeningArchive,
                       slash != nullptr ? slash + 1 : (name != nullptr ? name : ""));
    }
    // The object at hand is tried first; the search through references starts only when it does
    // not open.
    if (archive->Open(1, 1) == 0) {
        *out = archive;
        return 0;
    }
    if (ref == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    const uint32_t rc = GetChildArchHandle(ref, out, mode);
    if (rc == 0 || rc == kBioErrAborted) {
        return rc;
    }
    const char* name = imgRef_GetFileName(ref);
    // The file name travels through the callback's integer pointer argument. With no callback
    // installed the answer is 0, which aborts rather than skips.
    const int32_t answer =
        CritAns != nullptr
            ? CritAns(kQuestionSkipArchive, reinterpret_cast<int32_t*>(const_cast<char*>(name)))
            : 0;
    *out = nullptr;
    return answer != 0 ? 0 : kBioErrAborted;
}

// Does what LoadArchive does without the message or the skip question: errors of the search go
// straight back to the caller.
uint32_t CArchive::ReloadArchive(CArchive* archive, CArchive** out, int mode) {
    if (out == nullptr || archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    if (archive->Open(1, 1) == 0) {
        *out = archive;
        return 0;
    }
    const imgref_* ref = archive->GetArchiveRef();
    if (ref == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    return GetChildArchHandle(ref, out, mode);
}

// Opens a partition archive, replacing `*archive` by another object if the given one does not open
// but its parent can find it again. Callers must go on with the returned pointer; it is also set
// when opening fails.
uint32_t CArchive::ArcOpenPartitionArchive(CArchive** archive, int mode, int flags) {
    if (archive == nullptr || *archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CArchive* a = *archive;
    CArchive* parent = a->GetParent();
    if (parent != nullptr && mode != 0) {
        if (a->Open(1, 1) != 0) {
            const imgref_* ref = a->GetArchiveRef();
            CArchive* again = nullptr;
            if (ref != nullptr && parent->GetChildArchHandle(ref, &again, mode) == 0 &&
                again != nullptr) {
                a = again;
            }
        }
    }
    // A child requested with mode 0 is not opened here unless it is a VHD; the call then succeeds
    // and leaves it as it was.
    if (parent == nullptr || mode != 0) {
        if (uint32_t rc = a->Open(mode, uint32_t(flags)); rc != 0) {
            *archive = a;
            return rc;
        }
        // The cast is made only for objects that report kind kObjNewArchive; for others the base
        // archive step is skipped.
        auto* sector = a->GetKind() == kObjNewArchive ? static_cast<CNewArchive*>(a) : nullptr;
        if (mode != 0 && !a->IsArcHdrTypeVHD() && sector != nullptr &&
            sector->GetBaseLibArchive() != nullptr) {
            const uint32_t rc =
                sector->DirectAccessInit(sector->GetBaseLibArchive(), sector->GetStoredBaseRef());
            // If access to the base cannot be set up, the archive just opened is closed again, so
            // a failed call leaves the caller nothing to close.
            if (rc != 0) {
                a->Close(0);
                *archive = a;
                return rc;
            }
        }
    } else if (a->IsArcHdrTypeVHD()) {
        if (uint32_t rc = a->Open(0, uint32_t(flags)); rc != 0) {
            *archive = a;
            return rc;
        }
    }
    *archive = a;
    return 0;
}

// Adds the cases that have no children to the general walk. Partition, MBR and first track
// archives and old formats give result 0, a null array and count 0.
uint32_t CNewArchive::GetChildren(CArchive*** children, uint32_t* count, int mode) {
    if (children != nullptr) {
        *children = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    // Comes before Open because a virtual extended container has its list but no file to open.
    if (m_pChildren != nullptr) {
        return CArchive::GetChildren(children, count, mode);
    }
    if (uint32_t rc = Open(mode, 1); rc != 0) {
        Close(0);
        return rc;
    }
    uint32_t rc = 0;
    if (!IsOldFormat() && m_archiveType != kArcTypePartition && m_archiveType != kArcTypeMbr &&
        m_archiveType != kArcTypeFirstTrack) {
        rc = CArchive::GetChildren(children, count, mode);
    }
    Close(0);
    return rc;
}

namespace {

using PI = _PARTITION_INFO;
using DI = _DISK_INFO;

// GPT partition type identifiers in their stored byte order.
constexpr uint8_t kGptRecovery[16] = {0xa4, 0xbb, 0x94, 0xde, 0xd1, 0x06, 0x40, 0x4d,
                                      0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac};
constexpr uint8_t kGptEfiSystem[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                       0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr uint8_t kGptMsReserved[16] = {0x16, 0xe3, 0xc9, 0xe3, 0x5c, 0x0b, 0xb8, 0x4d,
                                        0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae};
constexpr uint8_t kMbrRecoveryType = 0x27;

// The kind stored in the ninth byte of each dependence entry. None is 0, which leaves an all-zero
// entry free to end the list.
enum DependenceKind : uint8_t {
    kDepMbrSystem = 1,
    kDepMbrRecovery = 2,
    kDepGptRecovery = 3,
    kDepEfiOrReserved = 4,
};

// Another partition archive of the same disk with its own copy of the information block, from
// which the accessors decode their fields on each call.
struct Sibling {
    CArchive* archive = nullptr;
    G info;
    const uint8_t* Part() const { return info.raw + G::kOffObjectInfo; }
    uint64_t Flags() const { return rec::LoadLe64(Part() + PI::kOffPartFlags); }
    uint32_t Windows() const { return rec::LoadLe32(Part() + PI::kOffWinVersionFlags); }
    uint64_t Start() const { return rec::LoadLe64(Part() + PI::kOffNewStart); }
    bool TypeIs(const uint8_t (&guid)[16]) const {
        return std::memcmp(Part() + PI::kOffPartTypeGuid, guid, 16) == 0;
    }
};

}  // namespace

// Returns the archives this partition needs beside it as a calloc'ed array of 9-byte entries: a
// 64-bit archive pointer, then a DependenceKind byte, ended by a zero entry. The caller frees the
// array but not the archives. Null means no dependences, or that they could not be determined.
uint8_t* CNewArchive::GetArcPartDependences() {
    if (m_archiveType != kArcTypePartition || m_pParent == nullptr) {
        return nullptr;
    }
    CArchive* disk = m_pParent;
    // A logical partition has the extended container as parent, so the disk archive is one level
    // further up.
    if (disk->GetArchiveType() == kArcTypeExtended && disk->GetParent() != nullptr) {
        disk = disk->GetParent();
    }
    if (disk->GetArchiveType() != kArcTypeDisk) {
        return nullptr;
    }
    G diskInfo;
    G own;
    if (disk->GetInfo2(&diskInfo) != 0 || GetInfo2(&own) != 0) {
        return nullptr;
    }
    const uint8_t* d = diskInfo.raw + G::kOffObjectInfo;
    const uint32_t diskFlags = rec::LoadLe32(d + DI::kOffDiskFlags);
    if ((diskFlags & 2) != 0) {
        return nullptr;
    }
    std::vector<Sibling> siblings;
    // Gathers the other partition archives of the disk, going into an extended container for the
    // logical ones; the container itself is no candidate. Only the copied arrays are deleted, the
    // archives stay with their parents.
    auto collect = [&](CArchive* parent) {
        CArchive** list = nullptr;
        uint32_t n = 0;
        if (parent->GetChildren(&list, &n, 1) != 0 || list == nullptr) {
            return;
        }
        for (uint32_t i = 0; i < n; ++i) {
            CArchive* c = list[i];
            if (c == nullptr || c == this) {
                continue;
            }
            if (c->GetArchiveType() == kArcTypeExtended) {
                CArchive** inner = nullptr;
                uint32_t m = 0;
                if (c->GetChildren(&inner, &m, 1) == 0 && inner != nullptr) {
                    for (uint32_t j = 0; j < m; ++j) {
                        Sibling s;
                        if (inner[j] != nullptr && inner[j] != this &&
                            inner[j]->GetArchiveType() == kArcTypePartition &&
                            inner[j]->GetInfo2(&s.info) == 0) {
                            s.archive = inner[j];
                            siblings.push_back(s);
                        }
                    }
                }
                delete[] inner;
                continue;
            }
            Sibling s;
            if (c->GetArchiveType() == kArcTypePartition && c->GetInfo2(&s.info) == 0) {
                s.archive = c;
                siblings.push_back(s);
            }
        }
        delete[] list;
    };
    collect(disk);

    Sibling self;
    self.archive = this;
    std::memcpy(self.info.raw, own.raw, sizeof own.raw);
    const uint32_t windows = self.Windows() & 0xFF;
    // These point into `siblings`, so nothing may be added to that vector from here on: a
    // reallocation would leave them dangling.
    const Sibling* mbrSystem = nullptr;
    const Sibling* mbrRecovery = nullptr;
    const Sibling* recovery1 = nullptr;
    const Sibling* recovery2 = nullptr;
    const Sibling* efi = nullptr;
    const Sibling* reserved = nullptr;
    const bool gpt = (diskFlags & 4) != 0 && rec::LoadLe32(d + DI::kOffRetained) == 0;
    if (gpt) {
        // The first match counts for the EFI and reserved partitions, and the first two for
        // recovery.
        for (const Sibling& s : siblings) {
            if (s.TypeIs(kGptRecovery)) {
                if (recovery1 == nullptr) {
                    recovery1 = &s;
                } else if (recovery2 == nullptr) {
                    recovery2 = &s;
                }
            } else if (s.TypeIs(kGptEfiSystem) && efi == nullptr) {
                efi = &s;
            } else if (s.TypeIs(kGptMsReserved) && reserved == nullptr) {
                reserved = &s;
            }
        }
    } else {
        for (const Sibling& s : siblings) {
            // Here the last match wins, because an earlier one is overwritten. Partitions with
            // flag 0x2 do not count, even with 0x8 set.
            if ((s.Flags() & 0x8) != 0 && (s.Flags() & 0x2) == 0) {
                mbrSystem = &s;
            }
        }
        // Bit 18 is consulted only when no partition passed the first test.
        if (mbrSystem == nullptr) {
            for (const Sibling& s : siblings) {
                if ((s.Flags() & (uint64_t{1} << 18)) != 0) {
                    mbrSystem = &s;
                }
            }
        }
        if (windows > 10) {
            for (const Sibling& s : siblings) {
                if (s.Part()[PI::kOffPartMbrType] == kMbrRecoveryType && mbrRecovery == nullptr) {
                    mbrRecovery = &s;
                }
            }
        }
    }
    // The low byte of the version flags must be at least 7: 0x10A gives 10 and passes, 0x106 gives
    // 6 and ends here. recovery2 needs no test, since it is set only after recovery1.
    if (windows < 7 || (mbrSystem == nullptr && mbrRecovery == nullptr && recovery1 == nullptr &&
                        efi == nullptr && reserved == nullptr)) {
        return nullptr;
    }
    const uint32_t kInstalled = 0x100;
    // A system or EFI partition counts only if its own version flags have the 0x100 bit.
    if (mbrSystem != nullptr && (mbrSystem->Windows() & kInstalled) == 0) {
        mbrSystem = nullptr;
    }
    if (efi != nullptr && (efi->Windows() & kInstalled) == 0) {
        efi = nullptr;
    }
    // When this partition has the 0x100 bit itself, the system partition is kept only with flag
    // bit 18. One found by the fallback search above has that bit anyway.
    if (mbrSystem != nullptr && (self.Windows() & kInstalled) != 0) {
        if ((mbrSystem->Flags() & (uint64_t{1} << 18)) == 0) {
            mbrSystem = nullptr;
        }
        efi = nullptr;
    }
    // Below 11 no more than the first GPT recovery partition is listed.
    if (windows < 11) {
        mbrRecovery = nullptr;
        recovery2 = nullptr;
    }
    std::vector<std::pair<const Sibling*, uint8_t>> order;
    auto put = [&order](const Sibling* s, uint8_t kind) {
        if (s != nullptr) {
            order.emplace_back(s, kind);
        }
    };
    put(mbrSystem, kDepMbrSystem);
    put(mbrRecovery, kDepMbrRecovery);
    // The EFI partition and the first recovery partition are listed in disk order: starts of 2048
    // and 206848 put EFI first. With no recovery partition this is false, and EFI is added by the
    // second call below.
    const bool efiFirst =
        efi != nullptr && recovery1 != nullptr && efi->Start() < recovery1->Start();
    if (efiFirst) {
        put(efi, kDepEfiOrReserved);
    }
    put(recovery1, kDepGptRecovery);
    if (!efiFirst) {
        put(efi, kDepEfiOrReserved);
    }
    put(reserved, kDepEfiOrReserved);
    put(recovery2, kDepGptRecovery);
    if (order.empty()) {
        return nullptr;
    }
    // One entry more than needed, zeroed by calloc, ends the list: two dependences take 27 bytes,
    // the last 9 of them zero.
    auto* list = static_cast<uint8_t*>(std::calloc(order.size() + 1, 9));
    if (list == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < order.size(); ++i) {
        // Entries are 9 bytes apart, so the pointer is mostly unaligned and is stored bytewise
        // rather than through a pointer type.
        rec::StoreLe64(list + i * 9, reinterpret_cast<uintptr_t>(order[i].first->archive));
        list[i * 9 + 8] = order[i].second;
    }
    return list;
}
