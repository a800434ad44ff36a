#include "stub1/vdarc/vdarccore_list.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "crypto/api/crypt.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_paths.h"

namespace VD_Arc {

namespace {

void Wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) {
        explicit_bzero(p, n);
    }
}

bool IsEmptyGuid(const uint8_t* g) {
    for (size_t i = 0; i < 16; ++i) {
        if (g[i] != 0) {
            return false;
        }
    }
    return true;
}

// The engine's own job history: the job-history calls, which keep no jobs.
class EngineJobHistory final : public IVDArcJobHistory {
public:
    uint32_t ReadVDArc(const uint8_t* historyGuid, VDArc** descriptor, uint64_t* size) override {
        void* arc = nullptr;
        void* ref = nullptr;
        void* machine = nullptr;
        const uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ReadVDArc(
            historyGuid, 0, &arc, &ref, &machine, nullptr, nullptr, nullptr, size);
        std::free(ref);
        std::free(machine);
        if (r != 0) {
            std::free(arc);
            return r;
        }
        *descriptor = static_cast<VDArc*>(arc);
        return 0;
    }
    uint32_t ReadVDArcInfo(const uint8_t* historyGuid, JobArchiveInfo* info) override {
        _STUB_FILE_INFO location{};
        uint64_t size = 0;
        uint32_t count = 0;
        void* operation = nullptr;
        uint32_t operationSize = 0;
        const uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ReadVDArcInfo(
            nullptr, historyGuid, &location, &size, &count, &operation, &operationSize, false,
            info->password);
        if (r == 0) {
            info->credentials = location.netCredentials;
            if (operation != nullptr) {
                const auto* bytes = static_cast<const uint8_t*>(operation);
                info->request.assign(bytes, bytes + operationSize);
            }
        }
        std::free(operation);
        Wipe(&location, sizeof location);
        return r;
    }
    uint32_t ReadVDArcRefs(const uint8_t* historyGuid, std::vector<VDArcRef>* refs,
                           std::vector<_STUB_JOB_HISTORY_ITEM>* items) override {
        PtrsList<std::vector<uint8_t>> refList;
        PtrsList<_STUB_JOB_HISTORY_ITEM> itemList;
        const uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ReadVDArcRefs(
            nullptr, historyGuid, &refList, &itemList, false);
        if (r != 0) {
            Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(nullptr, &itemList);
            return r;
        }
        for (std::vector<uint8_t>* ref : refList) {
            VDArcRef copy{};
            std::memcpy(&copy, ref->data(), std::min(sizeof copy, ref->size()));
            refs->push_back(copy);
        }
        for (_STUB_JOB_HISTORY_ITEM* item : itemList) {
            items->push_back(*item);
        }
        Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(nullptr, &itemList);
        return 0;
    }
    uint32_t ValidateVDArc(const uint8_t* historyGuid, const _STUB_FILE_INFO* file) override {
        return Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ValidateVDArc(nullptr, historyGuid,
                                                                           file);
    }
    // A job's share needs the job's record: the entry's history answers it.
    uint32_t GetJobUnc(const uint8_t*, char*, size_t, _NetCredentials*) override {
        return kJdbErrNotFound;
    }
};

EngineJobHistory g_engineHistory;
IVDArcJobHistory* g_history = &g_engineHistory;

// The entries own themselves through the list; an entry's address stays
// while it is listed.
std::list<std::unique_ptr<VDArcListItem>>& Items() {
    static std::list<std::unique_ptr<VDArcListItem>> items;
    return items;
}

bool g_refsCache = false;

// Two index-file locations name the same file: the same path ignoring case,
// on the same partition (same disk, same start) or both on none.
bool SameIndexFile(const _STUB_FILE_INFO& a, const _STUB_FILE_INFO& b) {
    if (a.path[0] == '\0' || b.path[0] == '\0' || strncasecmp(a.path, b.path, sizeof a.path) != 0) {
        return false;
    }
    CPartition* pa = SFI_GetPart(&a, nullptr);
    CPartition* pb = SFI_GetPart(&b, nullptr);
    if (pa == nullptr || pb == nullptr) {
        return pa == pb;
    }
    return pa == pb || (pa->GetDisk() == pb->GetDisk() && pa->GetStart() == pb->GetStart());
}

// Frees an entry's contents; the selector with its credentials is wiped.
void DestroyContents(VDArcListItem* item, CModelRoot* manager) {
    VD_Arc_VDArcList_ClearItemRWBlockComp(item, manager);
    Wipe(&item->selector, sizeof item->selector);
    VD_Arc_FreeVDArc(item->descriptor);
    item->descriptor = nullptr;
    VD_Arc_VDArcList_ClearItemRefsCache(item);
}

template <class Match>
bool DeleteFirst(Match match) {
    auto& items = Items();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (match(**it)) {
            DestroyContents(it->get(), nullptr);
            items.erase(it);
            return true;
        }
    }
    return false;
}

uint64_t GuidOf(const VDArc* arc) {
    return arc != nullptr ? arc->self.guid : 0;
}

// An index file that is not there; one on a partition the engine reads
// itself counts as there (its volume is not opened for the question).
bool IndexFileMissing(const _STUB_FILE_INFO& file) {
    return file.isVozdPath == 0 && file.path[0] != '\0' && access(file.path, F_OK) != 0;
}

VDArcListItem* FindByGuid(uint64_t vdGuid, const _STUB_FILE_INFO* file) {
    if (vdGuid == 0) {
        return nullptr;
    }
    for (auto& item : Items()) {
        if (GuidOf(item->descriptor) != vdGuid) {
            continue;
        }
        if (file != nullptr && !SameIndexFile(item->selector.location, *file)) {
            continue;
        }
        return item.get();
    }
    return nullptr;
}

bool IsNetworkLocation(const _STUB_FILE_INFO& file) {
    return CModelRoot::IsNetworkPath(file.path, '/') || CModelRoot::IsNetworkPath(file.path, '\\');
}

// The file the job's share holds: the path's share ("//server/share"), or
// for a local path its drive or root, replaced by `share`.
bool MoveToShare(_STUB_FILE_INFO* file, const char* share, const _NetCredentials& credentials) {
    std::string path(file->path, strnlen(file->path, sizeof file->path));
    size_t rest = 0;
    if (IsNetworkLocation(*file)) {
        size_t slashes = 0;
        for (rest = 2; rest < path.size(); ++rest) {
            if ((path[rest] == '/' || path[rest] == '\\') && ++slashes == 2) {
                break;
            }
        }
    } else if (path.size() >= 2 && path[1] == ':') {
        rest = 2;
    }
    std::string moved = share;
    if (rest < path.size() && path[rest] != '/' && path[rest] != '\\') {
        moved += '/';
    }
    moved += path.substr(rest < path.size() ? rest : path.size());
    if (moved.size() >= sizeof file->path) {
        return false;
    }
    std::memset(file->path, 0, sizeof file->path);
    std::memcpy(file->path, moved.data(), moved.size());
    file->isVozdPath = 0;
    file->partHandle = 0;
    file->netCredentials = credentials;
    return true;
}

// The request record of question 285: where is the index file.
struct LocateIndexRequest {
    uint8_t raw[1762];
};
constexpr size_t kLocateLength = 0;
constexpr size_t kLocateAllocator = 74;
constexpr size_t kLocatePath = 736;
// The answer: its kind (3: on a partition given by disk and partition
// numbers), the two numbers and the path.
constexpr size_t kLocateAnswerKind = 8;
constexpr size_t kLocateAnswerDisk = 12;
constexpr size_t kLocateAnswerPart = 16;
constexpr int32_t kQuestionLocateIndex = 285;

// The descriptor of an index file; a file that exists but holds none is
// "not an archive".
uint32_t ReadIndex(CModelRoot* manager, const _STUB_FILE_INFO& file, VDArc** out) {
    VDArc* arc = nullptr;
    const uint32_t r = VD_Arc_ReadUpdateVDArc(manager, &arc, &file, false, nullptr);
    if (r != 0) {
        VD_Arc_FreeVDArc(arc);
        return r;
    }
    VD_Arc_FreeVDArc(*out);
    *out = arc;
    return 0;
}

// The path with its extension made ".vfi".
std::string WithVfi(const char* path) {
    std::string p(path);
    const size_t slash = p.find_last_of("/\\");
    const size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        p.erase(dot);
    }
    return p + ".vfi";
}

}  // namespace

void VD_Arc_SetJobHistory(IVDArcJobHistory* history) {
    g_history = history != nullptr ? history : &g_engineHistory;
}

IVDArcJobHistory* VD_Arc_GetJobHistory() {
    return g_history;
}

size_t VD_Arc_VDArcList_GetCount() {
    return Items().size();
}

VDArcListItem* VD_Arc_VDArcList_GetAt(size_t index) {
    for (auto& item : Items()) {
        if (index-- == 0) {
            return item.get();
        }
    }
    return nullptr;
}

VDArcListItem* VD_Arc_VDArcList_GetItemBy_VDGuid(uint64_t vdGuid, CModelRoot* manager,
                                                 const _STUB_FILE_INFO* file) {
    return FindByGuid(vdGuid, manager != nullptr ? file : nullptr);
}

VDArcListItem* VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(const uint8_t* historyGuid) {
    if (historyGuid == nullptr || IsEmptyGuid(historyGuid)) {
        return nullptr;
    }
    for (auto& item : Items()) {
        if (!IsEmptyGuid(item->selector.jobGuid1) &&
            std::memcmp(item->selector.jobGuid1, historyGuid, 16) == 0) {
            return item.get();
        }
    }
    return nullptr;
}

bool VD_Arc_VDArcList_DeleteItemBy_VDGuid(uint64_t vdGuid) {
    if (vdGuid == 0) {
        return false;
    }
    return DeleteFirst(
        [vdGuid](const VDArcListItem& item) { return GuidOf(item.descriptor) == vdGuid; });
}

bool VD_Arc_VDArcList_DeleteItemBy_JobHistoryGuid(const uint8_t* historyGuid) {
    if (historyGuid == nullptr || IsEmptyGuid(historyGuid)) {
        return false;
    }
    return DeleteFirst([historyGuid](const VDArcListItem& item) {
        return !IsEmptyGuid(item.selector.jobGuid1) &&
               std::memcmp(item.selector.jobGuid1, historyGuid, 16) == 0;
    });
}

void VD_Arc_VDArcList_ClearItemRWBlockComp(VDArcListItem* item, CModelRoot* manager) {
    if (item == nullptr) {
        return;
    }
    if (item->computer != nullptr) {
        if (manager != nullptr && item->computer->Owner() != manager) {
            return;
        }
        IVDArcComputer* computer = item->computer;
        item->computer = nullptr;
        computer->Release();
    }
    item->useCount = 0;
}

void VD_Arc_VDArcList_ClearItemRefsCache(VDArcListItem* item) {
    if (item == nullptr || !item->refsCached) {
        return;
    }
    item->refs.clear();
    item->jobItems.clear();
    item->refsCached = false;
}

void VD_Arc_VDArcList_SetItemRefsCache(bool on) {
    g_refsCache = on;
    if (!on) {
        for (auto& item : Items()) {
            VD_Arc_VDArcList_ClearItemRefsCache(item.get());
        }
    }
}

bool VD_Arc_VDArcList_IsItemRefsCacheEnable() {
    return g_refsCache;
}

void VD_Arc_VDArcList_Clear(bool keepItems, CModelRoot* manager) {
    auto& items = Items();
    for (auto& item : items) {
        VD_Arc_VDArcList_ClearItemRWBlockComp(item.get(), manager);
        if (!keepItems) {
            DestroyContents(item.get(), manager);
        }
    }
    if (!keepItems) {
        items.clear();
    }
}

VDArcListItem* VD_Arc_VDArcList_AddUpdateItem(CModelRoot* manager, bool updateOnly,
                                              VDArc* descriptor,
                                              _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                              uint64_t size) {
    VDArcListItem* item = nullptr;
    const uint64_t guid = GuidOf(descriptor);
    if (guid != 0) {
        // Archives of one VD GUID in different index files are different
        // entries: a selector that names its file finds only that one.
        const bool named = selector != nullptr && selector->location.path[0] != '\0';
        item = FindByGuid(guid, named ? &selector->location : nullptr);
    } else if (descriptor == nullptr && selector != nullptr) {
        item = VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(selector->jobGuid1);
    }
    if (item != nullptr && selector != nullptr) {
        // The caller's selector is completed from the entry, except for a
        // password: the entry keeps none to hand out.
        _STUB_FILE_INFO& own = selector->location;
        const _STUB_FILE_INFO& kept = item->selector.location;
        if (own.netCredentials.kind == 0 && kept.netCredentials.kind != 0) {
            own.netCredentials = kept.netCredentials;
        }
        if (selector->imageId == 0) {
            selector->imageId = item->selector.imageId;
        }
        if (IsEmptyGuid(selector->jobGuid1) && !IsEmptyGuid(item->selector.jobGuid1)) {
            std::memcpy(selector->jobGuid1, item->selector.jobGuid1, 16);
            if (IndexFileMissing(kept)) {
                g_history->ValidateVDArc(selector->jobGuid1, &selector->location);
            }
        }
    }
    bool isNew = false;
    if (item == nullptr) {
        if (updateOnly) {
            return nullptr;
        }
        auto fresh = std::make_unique<VDArcListItem>();
        item = fresh.get();
        Items().push_back(std::move(fresh));
        isNew = true;
    }
    if (selector != nullptr) {
        item->selector = *selector;
        // An entry keeps no password.
        Wipe(item->selector.password, sizeof item->selector.password);
        _STUB_FILE_INFO& file = item->selector.location;
        if (manager != nullptr && file.isVozdPath != 0 && file.partHandle != 0) {
            ObjID_tag id{};
            if (manager->GetObjID(file.partHandle, &id) == 0) {
                file.partID = id;
            }
            file.partHandle = 0;
        }
    }
    if (size != 0) {
        item->size = size;
    }
    if (descriptor != nullptr) {
        if (item->descriptor != nullptr) {
            // The stored buffer is never replaced: pointers into it stay.
            if (descriptor != item->descriptor && descriptor->length == item->descriptor->length &&
                std::memcmp(descriptor, item->descriptor, descriptor->length) != 0) {
                std::memcpy(item->descriptor, descriptor, descriptor->length);
            }
            if (!updateOnly && descriptor != item->descriptor) {
                VD_Arc_FreeVDArc(descriptor);
            }
        } else if (!updateOnly) {
            item->descriptor = descriptor;
        }
    }
    (void)isNew;
    return item;
}

uint32_t VD_Arc_VDArcList_ProvePassword(VDArc* descriptor, const char* password) {
    if (descriptor == nullptr || descriptor->vdKind != VD_ArcSupp::kContainerVvhd ||
        (descriptor->vdOptions & kVDOptPassword) == 0) {
        return 0;
    }
    if (password == nullptr || password[0] == '\0') {
        return ORV_ERROR(kArcErrWrongPassword);
    }
    const uint8_t* verifier = descriptor->passwordVerifier;
    auto* factory = static_cast<api::ICryptFactory*>(VOZD_GetInterface(api::kSvcCryptFactory));
    if (factory == nullptr) {
        return ORV_ERROR(api::kEngNotInitialised);
    }
    const uint32_t n = uint32_t(strnlen(password, 256));
    for (uint32_t variant = 1; variant <= 4; ++variant) {
        api::ICrypt* crypt = nullptr;
        if (factory->CreateProvider(0x10000 + variant, &crypt) != 0 || crypt == nullptr) {
            continue;
        }
        const bool ok =
            crypt->SetBlobKey(password, n, verifier, sizeof descriptor->passwordVerifier) == 0;
        crypt->Destroy();
        if (ok) {
            descriptor->vdOptions = uint16_t((descriptor->vdOptions & ~kVDOptCipherMask) |
                                             (variant << kVDOptCipherShift));
            return 0;
        }
    }
    return ORV_ERROR(kArcErrWrongPassword);
}

VDArcListItem* VD_Arc_VDArcList_GetItem(CModelRoot* manager, const uint64_t* key,
                                        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                        uint32_t* result, bool* created, bool reuse, bool refresh,
                                        bool provePassword, bool lockJobDatabase,
                                        bool repairIndex) {
    // The job database's own lock while its records are read.
    struct JobDatabaseLock {
        bool held;
        explicit JobDatabaseLock(bool take) : held(take) {
            if (held) {
                Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_LockUnlock(true, true);
            }
        }
        ~JobDatabaseLock() {
            if (held) {
                Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_LockUnlock(false, false);
            }
        }
    } jobDatabase(lockJobDatabase);
    uint32_t dummy = 0;
    uint32_t& res = result != nullptr ? *result : dummy;
    if (created != nullptr) {
        *created = false;
    }
    if (key == nullptr && selector == nullptr) {
        res = ORV_ERROR(api::kEngBadParam);
        return nullptr;
    }
    _STUB_FILE_INFO file{};
    bool haveFile = false;
    uint8_t history[16] = {};
    uint8_t job[16] = {};
    char password[257] = {};
    uint64_t guid = 0;
    if (selector != nullptr) {
        if (selector->location.path[0] != '\0') {
            file = selector->location;
            haveFile = true;
        }
        std::memcpy(history, selector->jobGuid1, 16);
        std::memcpy(job, selector->jobGuid2, 16);
        std::memcpy(password, selector->password, 256);
        guid = selector->imageId;
    }
    if (guid == 0 && key != nullptr) {
        guid = *key;
    }
    // Whatever way out, the password copy goes.
    struct WipeOnExit {
        char* p;
        ~WipeOnExit() { explicit_bzero(p, 257); }
    } wipePassword{password};

    VDArcListItem* found =
        guid != 0 ? VD_Arc_VDArcList_GetItemBy_VDGuid(guid, nullptr, nullptr) : nullptr;
    if (found != nullptr && !refresh) {
        return found;
    }
    if (found == nullptr && refresh) {
        found = VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(history);
    }
    if (found != nullptr && refresh) {
        if (IsEmptyGuid(history)) {
            std::memcpy(history, found->selector.jobGuid1, 16);
        }
        if (IsEmptyGuid(job)) {
            std::memcpy(job, found->selector.jobGuid2, 16);
        }
        if (!haveFile && found->selector.location.path[0] != '\0') {
            file = found->selector.location;
            haveFile = true;
        }
    }
    if (!haveFile && IsEmptyGuid(history)) {
        res = ORV_ERROR(guid != 0 ? api::kEngArchiveNotFound : api::kEngBadParam);
        return nullptr;
    }

    VDArc* desc = nullptr;
    uint64_t size = 0;
    bool fromIndex = false;
    bool skipProof = false;
    struct FreeOnExit {
        VDArc** p;
        ~FreeOnExit() { VD_Arc_FreeVDArc(*p); }
    } freeDescriptor{&desc};

    if (!IsEmptyGuid(history)) {
        const uint32_t r = g_history->ReadVDArc(history, &desc, &size);
        if (r == kJdbErrNotFound) {
            VD_Arc_VDArcList_DeleteItemBy_JobHistoryGuid(history);
            std::memset(history, 0, sizeof history);
            desc = nullptr;
        } else if (r != 0) {
            res = r;
            return nullptr;
        } else if (desc != nullptr) {
            if (!haveFile || !g_refsCache) {
                const _STUB_FILE_INFO given = file;
                VD_ArcSupp::VD_ArcSupp_GetPathInfoFromArcID(manager, &desc->self, &file, nullptr,
                                                            true, 0);
                if (given.netCredentials.kind != 0 && file.netCredentials.kind == 0) {
                    file.netCredentials = given.netCredentials;
                }
                haveFile = file.path[0] != '\0';
            }
            if (IsNetworkLocation(file)) {
                JobArchiveInfo info;
                if (g_history->ReadVDArcInfo(history, &info) == 0 && info.credentials.kind != 0) {
                    file.netCredentials = info.credentials;
                }
                Wipe(info.password, sizeof info.password);
                Wipe(&info.credentials, sizeof info.credentials);
            }
            if (password[0] == '\0') {
                skipProof = true;
            }
        }
    }
    if (desc == nullptr) {
        if (!haveFile) {
            res = ORV_ERROR(guid != 0 ? api::kEngArchiveNotFound : api::kEngBadParam);
            return nullptr;
        }
        std::memset(history, 0, sizeof history);
        if (!IsEmptyGuid(job)) {
            char share[kStubPathSize] = {};
            _NetCredentials credentials{};
            const uint32_t r = g_history->GetJobUnc(job, share, sizeof share, &credentials);
            if (r == kJdbErrNotFound) {
                std::memset(job, 0, sizeof job);
            } else if (r == 0 && share[0] != '\0') {
                MoveToShare(&file, share, credentials);
            }
            Wipe(&credentials, sizeof credentials);
        }
        uint32_t r = ReadIndex(manager, file, &desc);
        if (r == kArcErrNotArchive) {
            // Repair: the same name as an index file, then the caller's
            // answer to where the index file is.
            const std::string vfi = WithVfi(file.path);
            _STUB_FILE_INFO candidate = file;
            if (vfi.size() < sizeof candidate.path && vfi != file.path) {
                std::memset(candidate.path, 0, sizeof candidate.path);
                std::memcpy(candidate.path, vfi.data(), vfi.size());
                const uint32_t r2 = ReadIndex(manager, candidate, &desc);
                if (r2 == 0) {
                    file = candidate;
                    r = 0;
                } else if (r2 == api::kEngBackupFormat) {
                    res = r2;
                    return nullptr;
                }
            }
            if (r != 0 && !repairIndex) {
                res = ORV_ERROR(kArcErrNotArchive);
                return nullptr;
            }
            while (r != 0) {
                LocateIndexRequest ask{};
                const uint64_t n = sizeof ask.raw;
                std::memcpy(ask.raw + kLocateLength, &n, sizeof n);
                (void)kLocateAllocator;
                std::memcpy(ask.raw + kLocatePath, vfi.data(),
                            vfi.size() < 1000 ? vfi.size() : 1000);
                if (CritAns == nullptr ||
                    CritAns(kQuestionLocateIndex, reinterpret_cast<int32_t*>(ask.raw)) == 0) {
                    res = ORV_ERROR(kArcErrNotArchive);
                    return nullptr;
                }
                candidate = file;
                std::memset(candidate.path, 0, sizeof candidate.path);
                const char* answered = reinterpret_cast<const char*>(ask.raw + kLocatePath);
                std::memcpy(candidate.path, answered, strnlen(answered, 1000));
                CModelRoot::ConvertSlashes(candidate.path, true);
                uint32_t kind = 0;
                std::memcpy(&kind, ask.raw + kLocateAnswerKind, 4);
                if (kind == 3 && manager != nullptr) {
                    uint32_t diskNumber = 0;
                    uint32_t partNumber = 0;
                    std::memcpy(&diskNumber, ask.raw + kLocateAnswerDisk, 4);
                    std::memcpy(&partNumber, ask.raw + kLocateAnswerPart, 4);
                    CDisk* disk = manager->GetDiskByNumber(diskNumber);
                    CPartition* part = nullptr;
                    if (disk != nullptr) {
                        uint32_t i = 0;
                        for (CPartition* p = disk->GetFirstNotFreePartition(); p != nullptr;
                             p = disk->GetNextNotFreePartition(p), ++i) {
                            if (i == partNumber) {
                                part = p;
                                break;
                            }
                        }
                    }
                    if (part != nullptr && part->GetID(&candidate.partID) == 0) {
                        candidate.isVozdPath = 1;
                        candidate.partHandle = 0;
                    }
                }
                const uint32_t r3 = ReadIndex(manager, candidate, &desc);
                if (r3 == 0) {
                    file = candidate;
                    r = 0;
                } else if (r3 == api::kEngBackupFormat) {
                    res = r3;
                    return nullptr;
                }
            }
            if (selector != nullptr) {
                std::memcpy(selector->location.path, file.path, sizeof file.path);
            }
        }
        if (r != 0) {
            res = r;
            return nullptr;
        }
        fromIndex = true;
    }
    if (desc == nullptr) {
        res = ORV_ERROR(api::kEngArchiveNotFound);
        return nullptr;
    }
    const uint64_t descGuid = desc->self.guid;
    if (selector != nullptr && selector->imageId == 0) {
        selector->imageId = descGuid;
    }
    // The proof takes the request's own password only.
    if (provePassword && !skipProof) {
        const uint32_t r = VD_Arc_VDArcList_ProvePassword(desc, password);
        if (r != 0) {
            res = r;
            return nullptr;
        }
        if (selector != nullptr) {
            std::memcpy(selector->password, password, sizeof selector->password);
        }
    }
    VDArcListItem* same = VD_Arc_VDArcList_GetItemBy_VDGuid(descGuid, manager, &file);
    if (same != nullptr && (reuse || same->refsCached)) {
        return same;
    }
    if (same == nullptr && created != nullptr) {
        *created = true;
    }
    if (fromIndex) {
        size = VD_ArcSupp::VD_ArcSupp_GetArcSize(manager, desc, &file, nullptr);
    }
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR fresh;
    VD_ArcSupp::VD_ArcSupp_CreateArcSelector(&fresh, &file, nullptr, &descGuid,
                                             IsEmptyGuid(history) ? nullptr : history,
                                             IsEmptyGuid(job) ? nullptr : job);
    VDArc* handed = desc;
    desc = nullptr;  // the list takes it
    VDArcListItem* item = VD_Arc_VDArcList_AddUpdateItem(manager, false, handed, &fresh, size);
    Wipe(&fresh, sizeof fresh);
    return item;
}

}  // namespace VD_Arc
