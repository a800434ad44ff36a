#include "entry/job/job_supp_items.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "crypto/os_random.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "fdisk/guid_text.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/log_host.h"
#include "stub1/part.h"
#include "zodure/zodure.h"

namespace {

constexpr uint32_t kPathNotValid = api::kEngPathNotValid;

// _STUB_JOB_UNC_ITEM.
constexpr size_t kUncItemSize = 1774;
constexpr size_t kUncOffName = 16;
constexpr size_t kNameSize = 80;
constexpr size_t kUncOffPath = 96;
constexpr size_t kUncPathSize = 1024;
constexpr size_t kUncOffCredentials = 1120;
// _STUB_JOB_ZUV_ITEM.
constexpr size_t kZuvItemSize = 670;
// The control records: u32 version (its major in the u16 at 1), engine
// version; the share's name at 8.
constexpr size_t kUncCtrlSize = 1112;
constexpr size_t kZuvCtrlSize = 1032;
constexpr size_t kCtrlOffName = 8;
constexpr uint32_t kCtrlVersion = 0x0101;
// _BACKUP_TO_VIRTUAL_DRIVES_INFO items (act 833).
constexpr size_t kVdBackupOffCount = 5419;
constexpr size_t kVdBackupOffItems = 5423;
constexpr size_t kVdItemSize = 202;
constexpr size_t kVdItemOffId = 8;
constexpr size_t kVdItemOffFlags = 164;

static_assert(kUncItemSize == sizeof(_STUB_JOB_UNC_ITEM));
static_assert(kUncOffName == offsetof(_STUB_JOB_UNC_ITEM, name));
static_assert(kUncOffPath == offsetof(_STUB_JOB_UNC_ITEM, path));
static_assert(kUncOffCredentials == offsetof(_STUB_JOB_UNC_ITEM, credentials));
static_assert(kZuvItemSize == sizeof(_STUB_JOB_ZUV_ITEM));
static_assert(kUncCtrlSize == sizeof(Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO));
static_assert(kZuvCtrlSize == sizeof(Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO));
static_assert(kCtrlOffName == offsetof(Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO, name));
static_assert(kCtrlVersion == Stub_JobSupp_Jdb::kJobUncControlVersion &&
              kCtrlVersion == Stub_JobSupp_Jdb::kJobZuvControlVersion);

constexpr int32_t kQuestionShareCredentials = 290;
constexpr int kMaxCredentialRounds = 5;

template <class T>
T Load(const void* base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof(T));
    return v;
}

template <class T>
void Store(void* base, size_t offset, T v) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof(T));
}

uint8_t* Bytes(void* p) {
    return static_cast<uint8_t*>(p);
}
const uint8_t* Bytes(const void* p) {
    return static_cast<const uint8_t*>(p);
}

// The control record's format major (the u16 at 1 of its version word).
uint16_t CtrlMajor(const void* ctrl) {
    return Load<uint16_t>(ctrl, 1);
}

// A text of a fixed field, never read past the field.
std::string FieldText(const void* base, size_t offset, size_t size) {
    const char* p = reinterpret_cast<const char*>(Bytes(base) + offset);
    return std::string(p, strnlen(p, size));
}

// Zeroes and frees buffers the service handed out (new[]).
struct WipedArray {
    void* p = nullptr;
    size_t size = 0;
    ~WipedArray() {
        if (p != nullptr) {
            crypto::Wipe(p, size);
            delete[] static_cast<uint8_t*>(p);
        }
    }
};

void Log(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LogPrintPid(log, "%s", text);
}

// The job logs' error ending: the code and the source place.
std::string Suffix(uint32_t result, int line) {
    char text[64];
    std::snprintf(text, sizeof(text), " (Result = 0x%x, \"", result);
    return text + JobSrcLine(__FILE__, line) + "\")\n";
}
#define JOB_SUFFIX(r) Suffix((r), __LINE__).c_str()

std::string DbDir() {
    char dir[1024] = {};
    JDB_GetDbDir(dir, sizeof(dir), false);
    return job_keys::ScrubPathForLog(dir);
}

void SetGuidFromText(void* guid, const char* text) {
    core::GUID g{};
    if (text == nullptr || !String2Guid(&g, text)) {
        g = core::GUID{};
    }
    std::memcpy(guid, &g, 16);
}

bool EqualNoCase(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// The control record to write with a share or account record: the
// caller's, else (update) the stored one, else a new one; marked as under
// the local key when the stored form is written now, else keeping the
// mark of the stored record.
uint32_t ControlToWrite(bool create, const char* guidText, const void* given, size_t size,
                        job_keys::JobCtrl which, bool writesItem, uint8_t* out) {
    std::memset(out, 0, size);
    std::optional<bool> storedMark;
    if (!create && (given == nullptr || !writesItem)) {
        WipedArray ctrl;
        uint32_t r = which == job_keys::JobCtrl::kUnc
                         ? JDB_GetJobUnc(
                               guidText,
                               reinterpret_cast<Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO**>(&ctrl.p),
                               nullptr, nullptr)
                         : JDB_GetJobZuv(
                               guidText,
                               reinterpret_cast<Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO**>(&ctrl.p),
                               nullptr, nullptr);
        ctrl.size = size;
        if (r != 0) {
            return r;
        }
        if (ctrl.p == nullptr) {
            return ORV_ERROR(kJdbErrDatabase);
        }
        if (given == nullptr) {
            std::memcpy(out, ctrl.p, size);
        }
        storedMark = job_keys::IsLocalKeyed(which, ctrl.p, size);
    }
    if (given != nullptr) {
        std::memcpy(out, given, size);
    } else if (create) {
        Store<uint32_t>(out, 0, kCtrlVersion);
        Store<uint32_t>(out, 4, GetStubVersionValue());
    }
    job_keys::MarkLocalKeyed(which, out, size, writesItem || storedMark.value_or(true));
    return 0;
}

uint32_t StoredSize(const uint8_t* stored) {
    return stored == nullptr ? 0 : Load<uint32_t>(stored, 0);
}

}  // namespace

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobUnc_FillInfo(CStubMan* manager, const _JOB_UNC_CONTROL_INFO* ctrl,
                                          _STUB_JOB_UNC_ITEM* item, const char* guidText,
                                          const uint8_t* stored, uint32_t storedLength,
                                          bool passwords) {
    if (ctrl == nullptr || item == nullptr || stored == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (CtrlMajor(ctrl) != 1) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    _STUB_JOB_UNC_ITEM* read = nullptr;
    uint32_t r = 0;
    {
        JobRecordKeyScope key(job_keys::JobCtrl::kUnc, ctrl, kUncCtrlSize);
        r = Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(manager, stored, storedLength, &read,
                                                       guidText, passwords);
    }
    if (r != 0) {
        return r;
    }
    if (read == nullptr) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    std::memcpy(item, read, kUncItemSize);
    Stub_JobSupp_JdbOp_FreeInfo(read, kUncItemSize);
    SetGuidFromText(item, guidText);
    std::memcpy(Bytes(item) + kUncOffName, Bytes(ctrl) + kCtrlOffName, kNameSize);
    Bytes(item)[kUncOffName + kNameSize - 1] = 0;
    return 0;
}

uint32_t Stub_JobSupp_Jdb_JobZuv_FillInfo(CStubMan* manager, const _JOB_ZUV_CONTROL_INFO* ctrl,
                                          _STUB_JOB_ZUV_ITEM* item, const char* guidText,
                                          const uint8_t* stored, uint32_t storedLength,
                                          bool passwords) {
    if (ctrl == nullptr || item == nullptr || stored == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (CtrlMajor(ctrl) != 1) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    _STUB_JOB_ZUV_ITEM* read = nullptr;
    uint32_t r = 0;
    {
        JobRecordKeyScope key(job_keys::JobCtrl::kZuv, ctrl, kZuvCtrlSize);
        r = Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(manager, stored, storedLength, &read,
                                                       guidText, passwords);
    }
    if (r != 0) {
        return r;
    }
    if (read == nullptr) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    std::memcpy(item, read, kZuvItemSize);
    Stub_JobSupp_JdbOp_FreeInfo(read, kZuvItemSize);
    SetGuidFromText(item, guidText);
    return 0;
}

}  // namespace Stub_JobSupp_Jdb

namespace Stub_JobSupp {

namespace {

// The path check of a share item: kind 0 becomes 1, then a network path
// within its field passes.
uint32_t CheckUnc(_STUB_JOB_UNC_ITEM* item) {
    if (Bytes(item)[kUncOffCredentials] == 0) {
        Bytes(item)[kUncOffCredentials] = 1;
    }
    const char* path = reinterpret_cast<const char*>(Bytes(item) + kUncOffPath);
    if (std::memchr(path, 0, kUncPathSize) == nullptr || !CModelRoot::IsUncPath(path)) {
        return ORV_ERROR(kPathNotValid);
    }
    return 0;
}

}  // namespace

uint32_t Stub_JobSupp_CheckJobUncItem(CStubMan*, const char*, _STUB_JOB_UNC_ITEM* item, CLogFile*) {
    if (item == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return CheckUnc(item);
}

uint32_t Stub_JobSupp_ValidateJobUncItem(CStubMan* manager, const char* guidText,
                                         _STUB_JOB_UNC_ITEM* item, CLogFile* log, bool store) {
    if (item == nullptr || manager == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckUnc(item);
    if (r != 0) {
        if (guidText != nullptr && guidText[0] != '\0') {
            Log(log, "!!!Error: job unc '%s' has invalid net share ... Failed%s", guidText,
                JOB_SUFFIX(r));
        } else {
            Log(log, "!!!Error: job unc has invalid net share ... Failed%s", JOB_SUFFIX(r));
        }
        return r;
    }
    auto location = std::make_unique<_STUB_FILE_INFO>();
    const char* path = reinterpret_cast<const char*>(Bytes(item) + kUncOffPath);
    bool newCredentials = false;
    int rounds = 0;
    for (;;) {
        std::memset(location.get(), 0, sizeof(_STUB_FILE_INFO));
        CStubMan::SFI_Create(
            nullptr, path,
            reinterpret_cast<const _NetCredentials*>(Bytes(item) + kUncOffCredentials),
            location.get());
        r = manager->SFI_ValidateDir(location.get(), false, false, false);
        if (r == 0) {
            break;
        }
        Log(log, "!!!Error: Validate dir '%s' ... Failed%s",
            job_keys::ScrubPathForLog(path).c_str(), JOB_SUFFIX(r));
        if (r != kArcErrLogonFailure && r != api::kEngAccessDenied) {
            break;
        }
        // The caller may answer for ever: stop when it gives nothing new or
        // after a few rounds.
        if (CritAns == nullptr || ++rounds > kMaxCredentialRounds ||
            CritAns(kQuestionShareCredentials, reinterpret_cast<int32_t*>(location.get())) != 1) {
            break;
        }
        if (std::memcmp(Bytes(item) + kUncOffCredentials, &location->netCredentials,
                        sizeof(_NetCredentials)) == 0) {
            break;
        }
        std::memcpy(Bytes(item) + kUncOffCredentials, &location->netCredentials,
                    sizeof(_NetCredentials));
        if (Bytes(item)[kUncOffCredentials] == 0) {
            Bytes(item)[kUncOffCredentials] = 1;
        }
        newCredentials = true;
    }
    crypto::Wipe(location.get(), sizeof(_STUB_FILE_INFO));
    if (r == 0 && store && newCredentials && guidText != nullptr && guidText[0] != '\0') {
        r = Stub_JobSupp_CreateUpdateJobUncItem(manager, false, guidText, nullptr, item, log);
    }
    return r;
}

uint32_t Stub_JobSupp_CreateUpdateJobUncItem(CStubMan* manager, bool create, const char* guidText,
                                             const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* ctrl,
                                             const _STUB_JOB_UNC_ITEM* item, CLogFile* log) {
    if ((ctrl == nullptr && item == nullptr) || guidText == nullptr || guidText[0] == '\0') {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A secret is never written in the clear, nor lost to a missing key.
    uint32_t r = item != nullptr ? job_keys::EnsureLocalKey() : 0;
    uint8_t control[kUncCtrlSize];
    if (r == 0) {
        r = ControlToWrite(create, guidText, ctrl, kUncCtrlSize, job_keys::JobCtrl::kUnc,
                           item != nullptr, control);
    }
    if (r == 0 && ctrl == nullptr && item != nullptr && create) {
        std::memcpy(control + kCtrlOffName, Bytes(item) + kUncOffName, kNameSize);
        control[kCtrlOffName + kNameSize - 1] = 0;
    }
    uint8_t* stored = nullptr;
    if (r == 0 && item != nullptr) {
        r = Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(manager, item, &stored, guidText);
    }
    if (r == 0) {
        const uint64_t storedLength = StoredSize(stored);
        r = JDB_CreateUpdateJobUnc(
            create, guidText,
            reinterpret_cast<const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO*>(control), kUncCtrlSize,
            stored, stored != nullptr ? &storedLength : nullptr);
    }
    Stub_JobSupp_JdbOp_FreeJob(stored);
    crypto::Wipe(control, sizeof(control));
    const char* verb = create ? "Create" : "Update";
    if (r == 0) {
        Log(log, "%s job unc '%s' in database '%s' ... Ok\n", verb, guidText, DbDir().c_str());
    } else {
        Log(log, "!!!Error: %s job unc '%s' in database '%s' ... Failed%s", verb, guidText,
            DbDir().c_str(), JOB_SUFFIX(r));
    }
    return r;
}

uint32_t Stub_JobSupp_CreateUpdateJobZuvItem(CStubMan* manager, bool create, const char* guidText,
                                             const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO* ctrl,
                                             const _STUB_JOB_ZUV_ITEM* item, CLogFile* log) {
    if ((ctrl == nullptr && item == nullptr) || guidText == nullptr || guidText[0] == '\0') {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = item != nullptr ? job_keys::EnsureLocalKey() : 0;
    uint8_t control[kZuvCtrlSize];
    if (r == 0) {
        r = ControlToWrite(create, guidText, ctrl, kZuvCtrlSize, job_keys::JobCtrl::kZuv,
                           item != nullptr, control);
    }
    uint8_t* stored = nullptr;
    if (r == 0 && item != nullptr) {
        r = Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(manager, item, &stored, guidText);
    }
    if (r == 0) {
        const uint64_t storedLength = StoredSize(stored);
        r = JDB_CreateUpdateJobZuv(
            create, guidText,
            reinterpret_cast<const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO*>(control), kZuvCtrlSize,
            stored, stored != nullptr ? &storedLength : nullptr);
    }
    Stub_JobSupp_JdbOp_FreeJob(stored);
    crypto::Wipe(control, sizeof(control));
    const char* verb = create ? "Create" : "Update";
    if (r == 0) {
        Log(log, "%s job zuv '%s' in database '%s' ... Ok\n", verb, guidText, DbDir().c_str());
    } else {
        Log(log, "!!!Error: %s job zuv '%s' in database '%s' ... Failed%s", verb, guidText,
            DbDir().c_str(), JOB_SUFFIX(r));
    }
    return r;
}

namespace {

// Stores one share or account again under the local key when its control
// record says it is still under the old one; *done tells whether it was.
uint32_t RekeyOne(CStubMan* manager, job_keys::JobCtrl which, const char* guidText, CLogFile* log,
                  bool* done) {
    *done = false;
    const bool unc = which == job_keys::JobCtrl::kUnc;
    const size_t ctrlSize = unc ? kUncCtrlSize : kZuvCtrlSize;
    const size_t itemSize = unc ? kUncItemSize : kZuvItemSize;
    WipedArray ctrl;
    WipedArray stored;
    uint64_t storedLength = 0;
    uint32_t r =
        unc ? JDB_GetJobUnc(guidText,
                            reinterpret_cast<Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO**>(&ctrl.p),
                            &stored.p, &storedLength)
            : JDB_GetJobZuv(guidText,
                            reinterpret_cast<Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO**>(&ctrl.p),
                            &stored.p, &storedLength);
    ctrl.size = ctrlSize;
    stored.size = static_cast<size_t>(storedLength);
    if (r != 0) {
        return r;
    }
    if (ctrl.p == nullptr || stored.p == nullptr || storedLength > UINT32_MAX) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    if (job_keys::IsLocalKeyed(which, ctrl.p, ctrlSize)) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> item(new uint8_t[itemSize]());
    if (unc) {
        r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobUnc_FillInfo(
            manager, static_cast<const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO*>(ctrl.p),
            reinterpret_cast<_STUB_JOB_UNC_ITEM*>(item.get()), guidText,
            static_cast<const uint8_t*>(stored.p), static_cast<uint32_t>(storedLength), true);
        if (r == 0) {
            r = Stub_JobSupp_CreateUpdateJobUncItem(
                manager, false, guidText,
                static_cast<const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO*>(ctrl.p),
                reinterpret_cast<const _STUB_JOB_UNC_ITEM*>(item.get()), nullptr);
        }
    } else {
        r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobZuv_FillInfo(
            manager, static_cast<const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO*>(ctrl.p),
            reinterpret_cast<_STUB_JOB_ZUV_ITEM*>(item.get()), guidText,
            static_cast<const uint8_t*>(stored.p), static_cast<uint32_t>(storedLength), true);
        if (r == 0) {
            r = Stub_JobSupp_CreateUpdateJobZuvItem(
                manager, false, guidText,
                static_cast<const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO*>(ctrl.p),
                reinterpret_cast<const _STUB_JOB_ZUV_ITEM*>(item.get()), nullptr);
        }
    }
    crypto::Wipe(item.get(), itemSize);
    if (r == 0) {
        *done = true;
        Log(log, "Job %s '%s' stored again under the local key ... Ok\n", unc ? "unc" : "zuv",
            guidText);
    } else {
        Log(log, "!!!Warning: Job %s '%s' could not be stored again under the local key%s",
            unc ? "unc" : "zuv", guidText, JOB_SUFFIX(r));
    }
    return r;
}

std::string GuidText(const _GUID& guid) {
    char text[64];
    Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

}  // namespace

uint32_t Stub_JobSupp_RekeyJobItem(CStubMan* manager, bool share, const char* guidText,
                                   CLogFile* log, bool* rekeyed) {
    bool done = false;
    if (guidText == nullptr || guidText[0] == '\0') {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = RekeyOne(manager, share ? job_keys::JobCtrl::kUnc : job_keys::JobCtrl::kZuv,
                          guidText, log, &done);
    if (rekeyed != nullptr) {
        *rekeyed = done;
    }
    return r;
}

uint32_t Stub_JobSupp_RekeyLegacyItems(CStubMan* manager, CLogFile* log, uint32_t* count) {
    uint32_t n = 0;
    uint32_t first = 0;
    auto one = [&](job_keys::JobCtrl which, const _GUID& guid) {
        const std::string text = GuidText(guid);
        bool done = false;
        const uint32_t e = text.empty() ? 0 : RekeyOne(manager, which, text.c_str(), log, &done);
        n += done ? 1 : 0;
        first = first != 0 ? first : e;
    };
    // The lists give the GUIDs; each row is then read with its control
    // record, which a list does not hand out.
    _STUB_JOB_QUERY_UNC_INFO shares{};
    uint32_t r = JDB_GetJobUncList(manager, &shares, false);
    if (r == 0) {
        for (uint32_t i = 0; shares.items != nullptr && i < shares.count; ++i) {
            one(job_keys::JobCtrl::kUnc, shares.items[i].guid);
        }
    }
    Stub_JobSupp_ReleaseJobUncItems(&shares, nullptr);
    first = first != 0 ? first : r;
    Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO accounts{};
    r = JDB_GetJobZuvList(manager, &accounts, false);
    if (r == 0) {
        for (uint32_t i = 0; accounts.items != nullptr && i < accounts.count; ++i) {
            one(job_keys::JobCtrl::kZuv, accounts.items[i].guid);
        }
    }
    Stub_JobSupp_ReleaseJobZuvItems(&accounts);
    first = first != 0 ? first : r;
    if (count != nullptr) {
        *count = n;
    }
    return first;
}

uint32_t Stub_JobSupp_GetJobZuvItem(CStubMan* manager, const char* guidText,
                                    Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO* ctrl,
                                    _STUB_JOB_ZUV_ITEM* item, CLogFile* log) {
    if (guidText == nullptr || guidText[0] == '\0' || item == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    WipedArray control;
    WipedArray stored;
    uint64_t storedLength = 0;
    uint32_t r = JDB_GetJobZuv(
        guidText, reinterpret_cast<Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO**>(&control.p),
        &stored.p, &storedLength);
    control.size = kZuvCtrlSize;
    stored.size = static_cast<size_t>(storedLength);
    if (r != 0) {
        Log(log, "!!!Error: Get job zuv '%s' from database '%s' ... Failed%s", guidText,
            DbDir().c_str(), JOB_SUFFIX(r));
        return r;
    }
    if (control.p == nullptr || stored.p == nullptr || storedLength > UINT32_MAX) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    if (CtrlMajor(control.p) != 1) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    auto read = std::make_unique<uint8_t[]>(kZuvItemSize);
    r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobZuv_FillInfo(
        manager, static_cast<const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO*>(control.p),
        reinterpret_cast<_STUB_JOB_ZUV_ITEM*>(read.get()), guidText,
        static_cast<const uint8_t*>(stored.p), static_cast<uint32_t>(storedLength), true);
    if (r == 0) {
        // Read on its own, outside any list: the place to store an old
        // record again under the local key.
        if (!job_keys::IsLocalKeyed(job_keys::JobCtrl::kZuv, control.p, kZuvCtrlSize)) {
            bool done = false;
            if (RekeyOne(manager, job_keys::JobCtrl::kZuv, guidText, log, &done) == 0 && done) {
                job_keys::MarkLocalKeyed(job_keys::JobCtrl::kZuv, control.p, kZuvCtrlSize, true);
            }
        }
        std::memcpy(item, read.get(), kZuvItemSize);
        if (ctrl != nullptr) {
            std::memcpy(ctrl, control.p, kZuvCtrlSize);
        }
    }
    crypto::Wipe(read.get(), kZuvItemSize);
    return r;
}

uint32_t Stub_JobSupp_GetJobZuvItem(CStubMan* manager, uint8_t kind, _STUB_JOB_ZUV_ITEM* item,
                                    CLogFile* log, bool list) {
    if (item == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO query{};
    uint32_t r = JDB_GetJobZuvList(manager, &query, list);
    if (r != 0) {
        return r;
    }
    r = kJdbErrNotFound;
    for (uint32_t i = 0; query.items != nullptr && i < query.count; ++i) {
        if (query.items[i].credentials.kind == kind) {
            std::memcpy(item, &query.items[i], sizeof(_STUB_JOB_ZUV_ITEM));
            r = 0;
            break;
        }
    }
    Stub_JobSupp_ReleaseJobZuvItems(&query);
    if (r != 0) {
        const char* name = kind == kZuvAccountBo     ? "BO"
                           : kind == kZuvAccountSmtp ? "SMTP"
                           : kind == kZuvAccountVta  ? "VTA"
                                                     : "Unknown";
        Log(log,
            "!!!Error: Credentials type for %s server but this credentials are not saved in "
            "database ... Failed%s",
            name, JOB_SUFFIX(r));
        return ORV_ERROR(r);
    }
    return 0;
}

namespace {

// Whether a listed job names the share among its additional paths.
bool UsesShareInPaths(CStubMan* manager, const _STUB_JOB_INFO& job, const char* shareGuidText,
                      CLogFile* log) {
    if ((job.flags & (1u << 2)) == 0) {
        return false;
    }
    PtrsList<std::string> texts;
    const std::string jobText = GuidText(job.jobGuid);
    if (Stub_JobSupp_GetJob(manager, jobText.c_str(), log, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, &texts, nullptr, nullptr,
                            nullptr) != 0) {
        return false;
    }
    for (const std::string* t : texts) {
        if (t != nullptr && EqualNoCase(t->c_str(), shareGuidText)) {
            return true;
        }
    }
    return false;
}

// A history entry that keeps a share in use.
bool HistoryInUse(const _STUB_JOB_HISTORY_ITEM& h) {
    if (h.jobState == kJobStatePreparing || h.jobState == kJobStateRunning ||
        h.jobType != kJobTypeTemporary) {
        return true;
    }
    const bool history = h.historyState == kJobHistoryStateHistory;
    const bool noStart = h.startTime == ~uint64_t{0};
    if (history != noStart) {
        return true;
    }
    return !history && !noStart && h.result == 0;
}

}  // namespace

uint32_t Stub_JobSupp_GetJobUncItemDependences(CStubMan* manager, const char* shareGuidText,
                                               uint32_t* jobCount, _STUB_JOB_INFO** jobs,
                                               uint32_t* historyCount,
                                               _STUB_JOB_HISTORY_ITEM** history, bool refuse,
                                               CLogFile* log) {
    if (shareGuidText == nullptr || shareGuidText[0] == '\0') {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (jobCount != nullptr) {
        *jobCount = 0;
    }
    if (jobs != nullptr) {
        *jobs = nullptr;
    }
    if (historyCount != nullptr) {
        *historyCount = 0;
    }
    if (history != nullptr) {
        *history = nullptr;
    }
    // The share must be there; its secrets are not needed here.
    uint32_t r = 0;
    {
        WipedArray ctrl;
        r = JDB_GetJobUnc(shareGuidText,
                          reinterpret_cast<Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO**>(&ctrl.p),
                          nullptr, nullptr);
        ctrl.size = kUncCtrlSize;
        if (r == 0 && (ctrl.p == nullptr || CtrlMajor(ctrl.p) != 1)) {
            r = ORV_ERROR(kJdbErrDataVersion);
        }
        if (r != 0) {
            Log(log, "!!!Error: Get job unc '%s' from database '%s' ... Failed%s", shareGuidText,
                DbDir().c_str(), JOB_SUFFIX(r));
            return r;
        }
    }
    const bool wantJobs = jobs != nullptr || jobCount != nullptr;
    if (wantJobs || refuse) {
        _STUB_JOB_QUERY_INFO query{};
        r = JDB_GetJobList(manager, &query, false);
        std::vector<_STUB_JOB_INFO> users;
        for (uint32_t i = 0; r == 0 && query.items != nullptr && i < query.count; ++i) {
            const _STUB_JOB_INFO& job = query.items[i];
            if (Stub_JobSupp_IsJobBroken(&job)) {
                continue;
            }
            const bool direct = EqualNoCase(GuidText(job.uncGuid).c_str(), shareGuidText);
            const bool inPaths = !direct && UsesShareInPaths(manager, job, shareGuidText, log);
            if (!direct && !inPaths) {
                continue;
            }
            if (refuse) {
                Log(log,
                    inPaths ? "Job unc '%s' has active job '%s' (additional paths)\n"
                            : "Job unc '%s' has active job '%s'\n",
                    shareGuidText, GuidText(job.jobGuid).c_str());
                r = ORV_ERROR(kJdbErrInUse);
                break;
            }
            users.push_back(job);
            // The copy hands out no buffer of the list.
            users.back().operRecord = nullptr;
            users.back().operRecordLength = 0;
            users.back().notification = nullptr;
            users.back().reporting = nullptr;
            users.back().generateScript = nullptr;
        }
        Stub_JobSupp_ReleaseJobItems(&query, nullptr);
        if (r != 0) {
            return r;
        }
        if (jobCount != nullptr) {
            *jobCount = static_cast<uint32_t>(users.size());
        }
        if (jobs != nullptr && !users.empty()) {
            *jobs = static_cast<_STUB_JOB_INFO*>(std::calloc(users.size(), sizeof(_STUB_JOB_INFO)));
            if (*jobs == nullptr) {
                return ORV_ERROR(api::kEngNoMemory);
            }
            std::memcpy(*jobs, users.data(), users.size() * sizeof(_STUB_JOB_INFO));
        }
    }
    const bool wantHistory = history != nullptr || historyCount != nullptr;
    if (wantHistory || refuse) {
        _STUB_JOB_QUERY_HISTORY_INFO query{};
        Stub_JobSupp_Str2JobGuid(shareGuidText, &query.uncGuid);
        query.historyFilter = 2;
        r = JDB_GetJobHistoryList(manager, &query, false, nullptr, nullptr);
        std::vector<uint32_t> inUse;
        for (uint32_t i = 0; r == 0 && query.items != nullptr && i < query.count; ++i) {
            if (HistoryInUse(query.items[i])) {
                inUse.push_back(i);
            }
        }
        if (r == 0 && refuse && !inUse.empty()) {
            Log(log, "Job unc '%s' has %u active job(s) history\n", shareGuidText,
                static_cast<unsigned>(inUse.size()));
            r = ORV_ERROR(kJdbErrInUse);
        }
        if (r == 0 && historyCount != nullptr) {
            *historyCount = static_cast<uint32_t>(inUse.size());
        }
        if (r == 0 && history != nullptr && !inUse.empty()) {
            auto* out = static_cast<_STUB_JOB_HISTORY_ITEM*>(
                std::calloc(inUse.size(), sizeof(_STUB_JOB_HISTORY_ITEM)));
            if (out == nullptr) {
                r = ORV_ERROR(api::kEngNoMemory);
            } else {
                for (size_t k = 0; k < inUse.size(); ++k) {
                    out[k] = query.items[inUse[k]];
                    out[k].operRecord = nullptr;
                    out[k].operRecordLength = 0;
                }
                *history = out;
            }
        }
        Stub_JobSupp_ReleaseJobHistoryItems(&query, nullptr);
        if (r != 0) {
            if (jobs != nullptr && *jobs != nullptr) {
                std::free(*jobs);
                *jobs = nullptr;
            }
            return r;
        }
    }
    return 0;
}

namespace {

size_t PathLength(const _STUB_FILE_INFO& f) {
    std::string p(f.path, strnlen(f.path, sizeof(f.path)));
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) {
        p.pop_back();
    }
    return p.size();
}

// Whether two locations are one place or the first lies below the second.
// Host paths share the host's one tree, so their texts decide when the
// disk model knows neither of them.
bool SamePlaceOrBelow(CStubMan* manager, const _STUB_FILE_INFO& a, const _STUB_FILE_INFO& b,
                      bool exact) {
    if (manager->SFI_IsEqualPathOrSubDir(&a, &b, exact, true, !exact)) {
        return true;
    }
    return a.isVozdPath == 0 && b.isVozdPath == 0 && CStubMan::IsUnixLocalPath(a.path) &&
           CStubMan::IsUnixLocalPath(b.path) &&
           CStubMan::IsEqualPathOrSubDir(a.path, b.path, exact, true, !exact);
}

std::string LoggedPath(const _STUB_FILE_INFO& f) {
    return job_keys::ScrubPathForLog(std::string(f.path, strnlen(f.path, sizeof(f.path))).c_str());
}

}  // namespace

uint32_t Stub_JobSupp_ValidateJobPath(CStubMan* manager, const char* jobGuidText,
                                      const _STUB_FILE_INFO* location, uint32_t jobType,
                                      bool keepGoing, CLogFile* log) {
    if (manager == nullptr || location == nullptr ||
        (jobType != kJobPathStorage && jobType != kJobPathArchive)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _STUB_JOB_QUERY_INFO query{};
    uint32_t r = JDB_GetJobList(manager, &query, false);
    if (r != 0) {
        return r;
    }
    bool matchedOwn = false;
    for (uint32_t i = 0; r == 0 && query.items != nullptr && i < query.count; ++i) {
        const _STUB_JOB_INFO& job = query.items[i];
        const std::string text = GuidText(job.jobGuid);
        const bool same = jobGuidText != nullptr && EqualNoCase(text.c_str(), jobGuidText);
        PtrsList<_STUB_FILE_INFO> dirs;
        if (Stub_JobSupp_GetJob(manager, text.c_str(), log, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, &dirs, nullptr, nullptr,
                                nullptr, nullptr) != 0) {
            continue;
        }
        for (_STUB_FILE_INFO* dir : dirs) {
            if (job.jobType == kJobTypeTemporary) {
                if (jobType == kJobPathArchive && !same &&
                    SamePlaceOrBelow(manager, *location, *dir, true)) {
                    r = ORV_ERROR(kJdbErrPathInArchive);
                    Log(log, "!!!Error: Path '%s' is equal to path '%s' of job '%s' ... Failed%s",
                        LoggedPath(*location).c_str(), LoggedPath(*dir).c_str(), text.c_str(),
                        JOB_SUFFIX(r));
                    break;
                }
                continue;
            }
            const bool equal = SamePlaceOrBelow(manager, *location, *dir, true);
            const bool below = !equal && SamePlaceOrBelow(manager, *location, *dir, false) &&
                               PathLength(*location) > PathLength(*dir);
            if (below || (equal && !same)) {
                r = ORV_ERROR(kJdbErrPathNested);
                Log(log, "!!!Error: Path '%s' is subpath of path '%s' of job '%s' ... Failed%s",
                    LoggedPath(*location).c_str(), LoggedPath(*dir).c_str(), text.c_str(),
                    JOB_SUFFIX(r));
                break;
            }
            if (equal && !matchedOwn) {
                matchedOwn = true;
                Log(log, "!!!Warning: Path '%s' is match to existing path of same job ...\n",
                    LoggedPath(*location).c_str());
            }
        }
    }
    Stub_JobSupp_ReleaseJobItems(&query, nullptr);
    if (r != 0) {
        return r;
    }
    r = manager->SFI_ValidateDir(location, false, jobType == kJobPathStorage && !matchedOwn, false);
    if (r == kArcErrPathNotAvailable) {
        return 0;
    }
    if (r != 0) {
        if (CModelRoot::IsUncPath(location->path) && !keepGoing) {
            Log(log, "!!!Warning: Validate dir '%s' ... Failed%s", LoggedPath(*location).c_str(),
                JOB_SUFFIX(r));
            return 0;
        }
        return r;
    }
    if (jobType == kJobPathArchive) {
        r = ORV_ERROR(kJdbErrPathInArchive);
        Log(log, "!!!Error: Archive path '%s' is already exists ... Failed%s",
            LoggedPath(*location).c_str(), JOB_SUFFIX(r));
        return r;
    }
    return 0;
}

namespace {

// A new[] copy of the text for the caller.
char* NewText(const std::string& s) {
    char* out = new char[s.size() + 1];
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

std::string Message(int32_t id) {
    const char* m = getMessage(id);
    return m != nullptr ? m : "";
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// An object of an act 833 item: from the disk model, else from its
// identifier; empty when neither names it.
std::string DescribeObject(CStubMan* manager, const uint8_t* entry) {
    ObjID_tag id{};
    std::memcpy(&id, entry + kVdItemOffId, sizeof(id));
    const uint64_t handle = Load<uint64_t>(entry, 0);
    const std::string hdd = Message(172);
    CBaseObj* obj = nullptr;
    if (manager != nullptr && (handle != 0 || id.kind != 0)) {
        obj = manager->FindStubObj(handle, &id);
    }
    if (obj != nullptr && obj->IsDiskObj()) {
        return Format("%s %u", hdd.c_str(), static_cast<CDisk*>(obj)->GetDiskNumber());
    }
    if (obj != nullptr && obj->IsPartObj()) {
        auto* part = static_cast<CPartition*>(obj);
        CDisk* disk = part->GetDisk();
        if (disk != nullptr) {
            return Format("%s %u, %s. %u", hdd.c_str(), disk->GetDiskNumber(),
                          Message(1843).c_str(), disk->GetPartNumber(part));
        }
    }
    if (CBaseObj::IsDiskObj(id.kind)) {
        return Format("%s %u", hdd.c_str(), id.diskNumber);
    }
    if (CBaseObj::IsPartObj(id.kind)) {
        return Format("%s %u, %s. %s %u", hdd.c_str(), id.diskNumber, Message(1843).c_str(),
                      Message((id.flags & kObjIdPrimary) != 0 ? 88 : 89).c_str(), id.partNumber);
    }
    return std::string();
}

}  // namespace

uint32_t Stub_JobSupp_GetZuvOperDesc(CStubMan* manager, char** text, const char* callerText,
                                     uint32_t act, const void* record, size_t recordLength) {
    if (text == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *text = nullptr;
    int32_t message = 0;
    switch (act) {
        case 833:
            message = 1002;
            break;
        case 834:
            message = 1009;
            break;
        case 836:
            message = 1004;
            break;
        case 837:
            message = 1010;
            break;
        case 840:
            message = 1005;
            break;
        case 858:
            message = 1006;
            break;
        case 869:
            message = 1007;
            break;
        case 872:
            message = 1008;
            break;
        default:
            return ORV_ERROR(api::kEngNotImplemented);
    }
    std::string base =
        callerText != nullptr && callerText[0] != '\0' ? callerText : Message(message);
    std::string details;
    if (act == 833 && record != nullptr && recordLength >= kVdBackupOffItems) {
        const uint8_t* r = Bytes(record);
        // Only items that lie inside the record are read.
        const uint64_t room = (recordLength - kVdBackupOffItems) / kVdItemSize;
        const uint32_t count =
            static_cast<uint32_t>(std::min<uint64_t>(Load<uint32_t>(r, kVdBackupOffCount), room));
        bool described = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* entry = r + kVdBackupOffItems + static_cast<size_t>(i) * kVdItemSize;
            const uint32_t flags = Load<uint32_t>(entry, kVdItemOffFlags);
            if ((flags & 1u) != 0) {
                continue;
            }
            if (described) {
                details += Message(479);
                break;
            }
            described = true;
            if ((flags & 0x100u) != 0) {
                details = Message(480);
                continue;
            }
            details = DescribeObject(manager, entry);
            if (details.empty()) {
                details = Message(283);
            }
        }
    } else if ((act == 836 || act == 840) && record != nullptr) {
        const size_t at = act == 836 ? 1858 : 1857;
        if (recordLength >= at + kNameSize) {
            details = FieldText(record, at, kNameSize);
        }
    }
    if (!details.empty()) {
        base += " (" + details + ")";
    }
    *text = NewText(base);
    return 0;
}

uint32_t Stub_JobSupp_GetReportOperDesc(CStubMan*, char** text, uint32_t act, const void* record,
                                        size_t recordLength) {
    if (text == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *text = nullptr;
    if (act != 269) {
        return ORV_ERROR(api::kEngNotImplemented);
    }
    std::string s;
    if (record != nullptr && recordLength < sizeof(_WIPE_REPORT_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    if (record != nullptr) {
        const auto* w = static_cast<const _WIPE_REPORT_INFO*>(record);
        s = Message(1011) + " " + Message(w->wholeObject != 0 ? 1012 : 1013) + " " + Message(1014) +
            " ";
        if (w->isPartition != 0) {
            s += Message(1016) + " \"" +
                 std::string(w->label, strnlen(w->label, sizeof(w->label))) + "\"";
        } else {
            s += Message(1015) + " " + std::to_string(w->diskNumber) + " \"" +
                 std::string(w->model, strnlen(w->model, sizeof(w->model))) + "\"";
        }
    }
    *text = NewText(s);
    return 0;
}

uint32_t Stub_JobSupp_VssPrepareDone(CStubMan*, void*) {
    return 0;
}

}  // namespace Stub_JobSupp
