// Handles and block values from act records, resolved through the engine's
// tables.
#include "entry/arc/arc_handles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "archive/imgref.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/part.h"
#include "stub1/ptrs_list.h"

namespace {
// The archived disk's index in the information record.
constexpr size_t kArcInfoOffDiskIndex =
    _GET_ARCHIVE_INFO::kOffObjectInfo + _PARTITION_INFO::kOffDiskIndex;
static_assert(kArcInfoOffDiskIndex == 413);
}  // namespace

CArchive* ArcFromHandle(uint64_t handle) {
    CArcList* list = CStubMan::m_pArcList;
    if (handle == 0 || list == nullptr) {
        return nullptr;
    }
    CBaseObj* obj = CBaseObj::FromHandle(handle);
    if (obj == nullptr) {
        return nullptr;
    }
    switch (obj->GetKind()) {
        case kObjArchive:
        case kObjVhdArchive:
        case kObjNewArchive:
        case kObjVhdxArchive:
            break;
        default:
            return nullptr;
    }
    auto* archive = static_cast<CArchive*>(obj);
    if (!archive->Valid() || !list->Present(archive)) {
        return nullptr;
    }
    return archive;
}

namespace {
// Keyed by the value callers hold: the block as the device interface the
// plain export hands on.
std::mutex g_blocksLock;
std::map<uint64_t, CArcRWBlock*>& Blocks() {
    static std::map<uint64_t, CArcRWBlock*> blocks;
    return blocks;
}
uint64_t ValueOf(CArcRWBlock* block) {
    return reinterpret_cast<uintptr_t>(static_cast<api::IDeviceRWBlock*>(block));
}
thread_local int g_internalDepth = 0;
}  // namespace

uint64_t ArcBlockTableAdd(CArcRWBlock* block) {
    if (block == nullptr) {
        return 0;
    }
    const uint64_t value = ValueOf(block);
    std::lock_guard<std::mutex> hold(g_blocksLock);
    try {
        Blocks()[value] = block;
    } catch (...) {
        return 0;
    }
    return value;
}

bool ArcBlockTableHas(uint64_t value) {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    return value != 0 && Blocks().count(value) != 0;
}

CArcRWBlock* ArcBlockTableTake(uint64_t value) {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    auto it = Blocks().find(value);
    if (value == 0 || it == Blocks().end()) {
        return nullptr;
    }
    CArcRWBlock* block = it->second;
    Blocks().erase(it);
    return block;
}

size_t ArcBlockTableCount() {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    return Blocks().size();
}

ArcInternalActScope::ArcInternalActScope() {
    ++g_internalDepth;
}
ArcInternalActScope::~ArcInternalActScope() {
    --g_internalDepth;
}
bool ArcInternalActScope::Active() {
    return g_internalDepth > 0;
}

uint32_t ArcPutDirectoryRow(const ArchiveDirectory::FieldList& row) {
    using namespace ArchiveDirectory;
    ARC_GUID guid;
    if (!(row >> guid)) {
        return 0;
    }
    IArchiveTable* table = getArchiveTable();
    if (table == nullptr) {
        return kBioErrInternal;
    }
    ITransaction* t = table->transaction_();
    if (t == nullptr) {
        return api::kEngNoMemory;
    }
    IsArcGUID byId(guid, ArchiveID);
    PredicateList predicates;
    predicates.push_back(&byId);
    if (const int rc = table->ins_or_upd_(predicates, row, row); rc != 0) {
        t->rollback();
        return uint32_t(rc);
    }
    t->commit();
    return 0;
}

std::string ArcRecordText(const void* record, size_t length, size_t offset, size_t room) {
    if (record == nullptr || offset >= length) {
        return {};
    }
    const char* p = static_cast<const char*>(record) + offset;
    const size_t limit = std::min(room, length - offset);
    return std::string(p, strnlen(p, limit));
}

void ArcRecordNames(const void* record, size_t length, std::string* indexName,
                    std::string* archiveName) {
    const size_t base = _GET_ARC_HANDLE_INFO::kOffNames;
    std::string index = ArcRecordText(record, length, base, length);
    // The archive name starts after the index name's NUL, when that NUL
    // lies inside the record.
    std::string name;
    if (base + index.size() < length) {
        name = ArcRecordText(record, length, base + index.size() + 1, length);
    }
    if (indexName != nullptr) {
        *indexName = std::move(index);
    }
    if (archiveName != nullptr) {
        *archiveName = std::move(name);
    }
}

// -- the engine's handle and browsing operations --

namespace {

using arc_record::Load64;
using arc_record::Store32;
using arc_record::Store64;

struct RefFree {
    void operator()(imgref_* ref) const { std::free(ref); }
};
using RefPtr = std::unique_ptr<imgref_, RefFree>;

CPartition* LivePartition(uint64_t handle) {
    if (handle == 0) {
        return nullptr;
    }
    CBaseObj* obj = CBaseObj::FromHandle(handle);
    return CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
}

void PlaceOnPartition(ObjID_tag* id, CPartition* part) {
    id->start64 = part->GetStart();
    id->flags |= kObjIdStart64;
}

bool HasNetCredentials(const imgref_* ref) {
    return imgRef_IsFileNameSmb(ref) != 0 || imgRef_IsFileNameFtp(ref) != 0 ||
           imgRef_IsFileNameSFtp(ref) != 0;
}

// The start of an archived partition, for the order inside a disk group.
uint64_t PartStart(CArchive* archive) {
    _GET_ARCHIVE_INFO info;
    return archive->GetInfo2(&info) == 0 ? info.u64(_GET_ARCHIVE_INFO::kOffPartStart) : 0;
}

// The header's reference that names the archive an increment was made
// over.
constexpr uint8_t kRefKindParent = 10;

// The first reference of `kind` among the header's records, walked by
// their count and never past the header's length.
const imgref_* HeaderRefOfKind(IMGHDR* header, uint8_t kind) {
    const auto* end = reinterpret_cast<const uint8_t*>(header) + header->headerLength;
    imgref_* ref = naGetFirstRef(header);
    for (uint32_t i = 0; ref != nullptr && i < naGetRefCnt(header); ++i) {
        const auto* at = reinterpret_cast<const uint8_t*>(ref);
        if (at + sizeof(imgref_) > end || ref->length < sizeof(imgref_) ||
            ref->length > size_t(end - at)) {
            return nullptr;
        }
        if ((ref->kind & imgref_::kKindMask) == kind) {
            return ref;
        }
        ref = naGetNextRef(ref);
    }
    return nullptr;
}

}  // namespace

uint32_t CStubMan::Vbf_ArcGetHandle(void* record, size_t length, _STUBACTION*, int openMode) {
    using H = _GET_ARC_HANDLE_INFO;
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < H::kSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* r = static_cast<uint8_t*>(record);
    r[H::kOffPassword + H::kPasswordSize - 1] = 0;
    ObjID_tag id;
    std::memcpy(&id, r + H::kOffPartitionId, sizeof id);
    CPartition* host = LivePartition(Load64(r, H::kOffPartitionHandle));
    if (host != nullptr) {
        const uint32_t rc = GetObjID(host, &id);
        PlaceOnPartition(&id, host);
        std::memcpy(r + H::kOffPartitionId, &id, sizeof id);
        if (rc != 0) {
            return rc;
        }
    } else {
        CBaseObj* obj = GetObjByID(&id, 1, 0, nullptr);
        if (CPartition::Valid(obj)) {
            host = static_cast<CPartition*>(obj);
            PlaceOnPartition(&id, host);
            std::memcpy(r + H::kOffPartitionId, &id, sizeof id);
        }
    }
    if (m_pArcList == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    std::string index;
    std::string name;
    ArcRecordNames(record, length, &index, &name);
    RefPtr ref(
        CreateEmptyRef3(index.c_str(), name.c_str(), Load64(r, H::kOffArchiveId), 0, nullptr));
    if (ref == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    if (host != nullptr) {
        ref->media = kRefLocPartition;
        ref->holder = id;
    }
    _NetCredentials credentials;
    std::memcpy(&credentials, r + H::kOffCredentials, sizeof credentials);
    if (name.empty() && !index.empty()) {
        CBackupIndexBlock* block =
            CreateIndexBlock(this, host, ref.get(), openMode, &credentials, nullptr, 1);
        if (block == nullptr) {
            ref->kind |= kRefFindByName;
        }
        delete block;
    }
    const char* password = reinterpret_cast<const char*>(r + H::kOffPassword);
    CArchive* archive = m_pArcList->GetArcHandle(
        host, ref.get(), password[0] != '\0' ? password : nullptr, &credentials, openMode, 1);
    if (archive == nullptr) {
        const uint32_t error = m_pArcList->GetLastError();
        return error != 0 ? error : uint32_t(api::kEngCannotOpen);
    }
    Store64(r, H::kOffHandle, archive->GetHandle());
    if (archive->Valid()) {
        if (const char* own = archive->GetArcPassword()) {
            std::memset(r + H::kOffPassword, 0, H::kPasswordSize);
            std::memcpy(r + H::kOffPassword, own, strnlen(own, H::kPasswordSize - 1));
        }
        if (HasNetCredentials(archive->GetArchiveRef())) {
            std::memcpy(r + H::kOffCredentials, archive->GetNetCredentials(),
                        sizeof(_NetCredentials));
        }
    }
    return 0;
}

CArchive* CStubMan::Vbf_ArcGetHandle(CPartition* host, const imgref_* ref, const char* password,
                                     const _NetCredentials* credentials, int openMode) {
    SetLastError(0);
    if (ref == nullptr) {
        SetLastError(api::kEngBadParam);
        return nullptr;
    }
    if (host != nullptr && !CPartition::Valid(host)) {
        SetLastError(api::kEngPartNotValid);
        return nullptr;
    }
    if (m_pArcList == nullptr) {
        SetLastError(kBioErrInternal);
        return nullptr;
    }
    CArchive* archive = m_pArcList->GetArcHandle(host, ref, password, credentials, openMode, 0);
    if (archive == nullptr) {
        SetLastError(m_pArcList->GetLastError());
    }
    return archive;
}

CArchive* CStubMan::Vbf_ArcGetHandle(const ObjID_tag* holder, const imgref_* ref,
                                     const char* password, const _NetCredentials* credentials,
                                     int openMode) {
    CPartition* host = nullptr;
    if (holder != nullptr && ref != nullptr && ref->media == kRefLocPartition) {
        CBaseObj* obj = GetObjByID(holder, 1, 0, nullptr);
        host = CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
    }
    return Vbf_ArcGetHandle(host, ref, password, credentials, openMode);
}

uint32_t CStubMan::Vbf_ArcCloseFile(void* record, size_t length) {
    using H = _GET_ARC_HANDLE_INFO;
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < H::kSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    std::string index;
    ArcRecordNames(record, length, &index, nullptr);
    CArchive* archive = ArcFromHandle(Load64(record, H::kOffHandle));
    if (archive != nullptr) {
        archive->Close(0);
    } else if (index.empty()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (index.empty()) {
        return 0;
    }
    if (m_pArcList == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    CArchive* found = nullptr;
    if (const uint64_t guid = Load64(record, H::kOffArchiveId); guid != 0) {
        found = m_pArcList->GetArcHandleByGUID(guid);
    }
    if (found == nullptr) {
        found = m_pArcList->GetArcHandleByFilename(index.c_str());
    }
    if (found != nullptr && found != archive && CArchive::Valid(found)) {
        found->Close(0);
    }
    return 0;
}

CArchive* CStubMan::Vbf_ArcGetParent(CArchive* archive) {
    if (!CArchive::Valid(archive)) {
        SetLastError(api::kEngBadParam);
        return nullptr;
    }
    if (const uint32_t rc = archive->Open(1, 1); rc != 0) {
        SetLastError(rc);
        return nullptr;
    }
    uint32_t error = 0;
    CArchive* parent = nullptr;
    const imgref_* parentRef = nullptr;
    if (archive->IsArcHdrTypeVHD()) {
        parentRef = archive->GetBaseArchiveRef();
    } else {
        IMGHDR* header = archive->GetHeader();
        if (header == nullptr && archive->GetParent() != nullptr) {
            header = archive->GetParent()->GetHeader();
        }
        if (header == nullptr) {
            error = archive->GetLastError();
        } else {
            parentRef = HeaderRefOfKind(header, kRefKindParent);
        }
    }
    if (parentRef != nullptr) {
        CBaseObj* obj = parentRef->media == kRefLocPartition
                            ? GetObjByID(&parentRef->holder, 1, 0, nullptr)
                            : nullptr;
        CPartition* host = CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
        if (parentRef->media == kRefLocPartition && host == nullptr) {
            error = api::kEngPartNotValid;
        } else if (m_pArcList == nullptr) {
            error = kBioErrInternal;
        } else {
            parent = m_pArcList->GetArcHandle(host, parentRef, archive->GetArcPassword(),
                                              archive->GetNetCredentials(), 1, 0);
            if (parent == nullptr) {
                error = m_pArcList->GetLastError();
            }
        }
    }
    archive->Close(0);
    SetLastError(error);
    return parent;
}

CArchive* CStubMan::Vbf_ArcGetParent(const char* fileName) {
    if (fileName == nullptr || fileName[0] == '\0' || m_pArcList == nullptr) {
        SetLastError(fileName == nullptr || fileName[0] == '\0' ? api::kEngBadParam
                                                                : kBioErrInternal);
        return nullptr;
    }
    RefPtr ref(CreateEmptyRef3("", fileName, ARCHIV_GUID{}, 1, nullptr));
    if (ref == nullptr) {
        SetLastError(api::kEngNoMemory);
        return nullptr;
    }
    CArchive* archive = m_pArcList->GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0);
    if (archive == nullptr) {
        SetLastError(m_pArcList->GetLastError());
        return nullptr;
    }
    return Vbf_ArcGetParent(archive);
}

uint32_t CStubMan::Vbf_ArcGetChildrenNumber(CArchive* archive, uint32_t* count) {
    if (archive == nullptr || count == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return archive->GetChildrenNum(count);
}

uint32_t CStubMan::Vbf_ArcGetChildren(CArchive* archive, CArchive*** children, uint32_t* count,
                                      int mode) {
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return archive->GetChildren(children, count, mode);
}

uint32_t CStubMan::Vbf_ArcCollectPartitions(CArchive* archive, PtrsList<CArchive>** lists,
                                            PtrsList<CArchive>* seen) {
    if (!CArchive::Valid(archive) || m_pArcList == nullptr || !m_pArcList->Present(archive)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    if (lists == nullptr || seen == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    seen->AddTail(archive);
    CArchive** children = nullptr;
    uint32_t count = 0;
    if (const uint32_t rc = archive->GetChildren(&children, &count, 1); rc != 0) {
        return rc;
    }
    std::unique_ptr<CArchive*[]> owned(children);
    _GET_ARCHIVE_INFO info;
    for (uint32_t i = 0; i < count; ++i) {
        CArchive* child = children[i];
        if (child == nullptr) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        if (seen->Contains(child)) {
            continue;
        }
        if (const uint32_t rc = child->GetInfo2(&info); rc != 0) {
            return rc;
        }
        const uint32_t kind = info.u32(_GET_ARCHIVE_INFO::kOffArchiveType);
        if (kind == uint32_t(kArcTypePartition) || kind == uint32_t(kArcTypeExtended)) {
            const uint32_t disk = info.u32(kArcInfoOffDiskIndex);
            if (disk >= kArcChainDisks) {
                return ORV_ERROR(api::kEngBadArchive);
            }
            if (lists[disk] == nullptr) {
                lists[disk] = new (std::nothrow) PtrsList<CArchive>();
                if (lists[disk] == nullptr) {
                    return ORV_ERROR(api::kEngNoMemory);
                }
                lists[disk]->SetOwnsItems(false);
            }
            lists[disk]->AddTail(child);
            if (kind == uint32_t(kArcTypePartition)) {
                seen->AddTail(child);
                continue;
            }
        }
        if (const uint32_t rc = Vbf_ArcCollectPartitions(child, lists, seen); rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint32_t CStubMan::Vbf_ArcGetChildrenEx(CArchive* archive, CArchive*** children, uint32_t* count) {
    if (archive == nullptr || children == nullptr || count == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *children = nullptr;
    *count = 0;
    PtrsList<CArchive>* lists[kArcChainDisks] = {};
    PtrsList<CArchive> seen;
    seen.SetOwnsItems(false);
    struct Drop {
        PtrsList<CArchive>** lists;
        ~Drop() {
            for (size_t i = 0; i < kArcChainDisks; ++i) {
                delete lists[i];
            }
        }
    } drop{lists};
    if (const uint32_t rc = Vbf_ArcCollectPartitions(archive, lists, &seen); rc != 0) {
        return rc;
    }
    std::vector<CArchive*> all;
    for (size_t d = 0; d < kArcChainDisks; ++d) {
        if (lists[d] == nullptr) {
            continue;
        }
        std::vector<std::pair<uint64_t, CArchive*>> group;
        for (CArchive* a : *lists[d]) {
            group.emplace_back(PartStart(a), a);
        }
        std::stable_sort(group.begin(), group.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& g : group) {
            all.push_back(g.second);
        }
    }
    if (all.empty()) {
        return 0;
    }
    auto* out = new (std::nothrow) CArchive*[all.size()];
    if (out == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::copy(all.begin(), all.end(), out);
    *children = out;
    *count = uint32_t(all.size());
    return 0;
}

uint32_t CStubMan::Vbf_ArcQueryPartDependences(void* record, size_t length) {
    using D = _ARC_PART_DEPENDENCES_INFO;
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < D::kSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const uint64_t handle = Load64(record, D::kOffArchive);
    if (handle == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CArchive* archive = ArcFromHandle(handle);
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    uint8_t* entries = archive->GetArcPartDependences();
    if (entries == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (entries[count * D::kEntrySize] != 0) {
        ++count;
    }
    if (count == 0) {
        std::free(entries);
        return 0;
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(count * D::kEntrySize));
    if (copy == nullptr) {
        std::free(entries);
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::memcpy(copy, entries, count * D::kEntrySize);
    std::free(entries);
    CStubMan::KeepStubActMemory(copy, count * D::kEntrySize);
    Store32(record, D::kOffCount, uint32_t(count));
    Store64(record, D::kOffEntries, reinterpret_cast<uintptr_t>(copy));
    return 0;
}

namespace {

// The reference a record carries at `offset`, when its own length keeps it
// inside the record.
const imgref_* RecordRef(const void* record, size_t length, size_t offset) {
    if (length < offset + sizeof(imgref_)) {
        return nullptr;
    }
    const auto* ref =
        reinterpret_cast<const imgref_*>(static_cast<const uint8_t*>(record) + offset);
    uint16_t own = 0;
    std::memcpy(&own, ref, sizeof own);
    return own >= sizeof(imgref_) && own <= length - offset ? ref : nullptr;
}

bool OnDisc(const imgref_* ref) {
    return ref != nullptr && ref->media == kRefLocNoReopen;
}

}  // namespace

uint32_t CStubMan::ArcOpenRecordArchive(const void* record, size_t length, size_t refOffset,
                                        size_t passwordOffset, size_t credentialsOffset,
                                        CArchive** out) {
    *out = nullptr;
    const imgref_* held = RecordRef(record, length, refOffset);
    if (held == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (OnDisc(held)) {
        return ORV_ERROR(kArcErrLastDisc);
    }
    if (m_pArcList == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    RefPtr ref(CopyArcRef(held));
    if (ref == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    CPartition* host = nullptr;
    if (ref->media == kRefLocPartition) {
        CBaseObj* obj = GetObjByID(&ref->holder, 1, 0, nullptr);
        host = CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
    }
    const std::string password = ArcRecordText(record, length, passwordOffset, 257);
    _NetCredentials credentials{};
    if (credentialsOffset + sizeof credentials <= length) {
        std::memcpy(&credentials, static_cast<const uint8_t*>(record) + credentialsOffset,
                    sizeof credentials);
    }
    const char* pw = password.empty() ? nullptr : password.c_str();
    CArchive* archive = m_pArcList->GetArcHandle(host, ref.get(), pw, &credentials, 1, 1);
    if (archive == nullptr) {
        const uint32_t error = m_pArcList->GetLastError();
        if (error != kArcErrPathNotAvailable && error != kArcErrResourceMissing &&
            error != api::kEngCannotOpen) {
            return error != 0 ? error : uint32_t(api::kEngCannotOpen);
        }
        const uint8_t location = ref->media;
        if (const uint32_t rc =
                GetArcFileToRead(this, ref.get(), location, &archive, nullptr, pw, &credentials);
            rc != 0) {
            return rc;
        }
    }
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = archive;
    return 0;
}

namespace {

// The queued copy of a check by handle names the archive by its reference,
// with its own password and credentials: handles do not outlive the step.
// The old copy is wiped, as it may hold a password.
uint32_t RequeueByReference(const uint8_t* record, CArchive* archive, _STUBACTION* pending) {
    using R = _RESTORE_INFO;
    const imgref_* ref = archive->GetArchiveRef();
    auto* copy = new (std::nothrow) uint8_t[R::kOffArchiveRef + ref->length];
    if (copy == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const size_t size = R::kOffArchiveRef + ref->length;
    std::memcpy(copy, record, R::kOffArchiveRef);
    std::memcpy(copy + R::kOffArchiveRef, ref, ref->length);
    Store32(copy, R::kOffRecordLength, uint32_t(size));
    Store64(copy, R::kOffTargetHandle, 0);
    Store64(copy, R::kOffArchive, 0);
    Store32(copy, R::kOffRestoreOptions, 0);
    std::memset(copy + R::kOffPassword, 0, R::kPasswordSize);
    if (const char* own = archive->GetArcPassword()) {
        std::memcpy(copy + R::kOffPassword, own, strnlen(own, R::kPasswordSize - 1));
    }
    std::memcpy(copy + R::kOffCredentials, archive->GetNetCredentials(), sizeof(_NetCredentials));
    if (pending->params != nullptr) {
        volatile uint8_t* old = pending->params;
        for (uint64_t i = 0; i < pending->paramsLength; ++i) {
            old[i] = 0;
        }
        delete[] pending->params;
    }
    pending->params = copy;
    pending->paramsLength = size;
    return 0;
}

}  // namespace

uint32_t CStubMan::Vbf_ArcCheckIntegrity(void* record, size_t length, _STUBACTION* pending) {
    using R = _RESTORE_INFO;
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < R::kSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* r = static_cast<uint8_t*>(record);
    CArchive* archive = nullptr;
    if (const uint64_t handle = Load64(r, R::kOffArchive); handle != 0) {
        archive = ArcFromHandle(handle);
        if (archive == nullptr) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        Store32(r, R::kOffRestoreOptions, kArcCheckNow);
        if (archive->GetArchiveRef() == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        // Only engine callers queue this act; the dispatcher runs it at once.
        if (pending != nullptr) {
            if (const uint32_t rc = RequeueByReference(r, archive, pending); rc != 0) {
                return rc;
            }
        }
    } else if (const uint32_t rc =
                   ArcOpenRecordArchive(record, length, R::kOffArchiveRef, R::kOffPassword,
                                        R::kOffCredentials, &archive);
               rc != 0) {
        return rc;
    }
    uint32_t options = 0;
    std::memcpy(&options, r + R::kOffRestoreOptions, 4);
    if ((options & kArcCheckNow) == 0 || archive->IsArcHdrTypeVHD()) {
        return 0;
    }
    bool created = false;
    bool enabled = false;
    bool marked = false;
    _PROGRESS_OPERATION_LIST* progress = nullptr;
    OpenCloseProgress(true, &created, &enabled, &marked, &progress, 0, 294, false);
    uint32_t rc = 0;
    if (archive->IsArcPart()) {
        rc = archive->CheckIntegrity();
    } else {
        CArchive** parts = nullptr;
        uint32_t count = 0;
        rc = Vbf_ArcGetChildrenEx(archive, &parts, &count);
        std::unique_ptr<CArchive*[]> owned(parts);
        for (uint32_t i = 0; rc == 0 && i < count; ++i) {
            if (OnDisc(parts[i]->GetArchiveRef())) {
                rc = ORV_ERROR(kArcErrLastDisc);
            }
        }
        for (uint32_t i = 0; rc == 0 && i < count; ++i) {
            CArchive* loaded = nullptr;
            rc = archive->LoadArchive(parts[i], &loaded, 1);
            if (rc == kBioErrAborted) {
                rc = 0;
                continue;
            }
            if (rc != 0) {
                break;
            }
            if (CArchive::Valid(loaded) && loaded->IsArcPart()) {
                rc = loaded->CheckIntegrity();
            }
            if (loaded != nullptr) {
                loaded->Close(0);
            }
        }
    }
    OpenCloseProgress(false, &created, &enabled, &marked, &progress, rc, 294, false);
    if (rc == kArcErrLastDisc) {
        if (const char* name = imgRef_GetFileName(archive->GetArchiveRef())) {
            ArcStub1EjectCD(name);
        }
    }
    return rc;
}
