#include "entry/job/job_supp_items.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/api/result_codes.h"
#include "crypto/os_random.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "fdisk/guid_text.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/part.h"
#include "stub1/disk.h"
#include "stub1/log_host.h"
#include "zodure/zodure.h"

namespace {

constexpr uint32_t kPathNotValid = 0x1104A;  // "Path is not valid"

// _STUB_JOB_UNC_ITEM.
constexpr size_t kUncItemSize = 1774;
constexpr size_t kUncOffName = 16;
constexpr size_t kNameSize = 80;
constexpr size_t kUncOffPath = 96;
constexpr size_t kUncPathSize = 1024;
constexpr size_t kUncOffCredentials = 1120;
// _STUB_JOB_ZUV_ITEM.
constexpr size_t kZuvItemSize = 670;
constexpr size_t kZuvOffKind = 16;
// The control records: u32 version (its major in the u16 at 1), engine
// version; the share's name at 8.
constexpr size_t kUncCtrlSize = 1112;
constexpr size_t kZuvCtrlSize = 1032;
constexpr size_t kCtrlOffName = 8;
constexpr uint32_t kCtrlVersion = 0x0101;
// _STUB_JOB_QUERY_INFO and _STUB_JOB_INFO.
constexpr size_t kJobQuerySize = 2123;
constexpr size_t kJobQueryOffCount = 2111;
constexpr size_t kJobQueryOffItems = 2115;
constexpr size_t kJobInfoSize = 1069;
constexpr size_t kJobOffShareGuid = 16;
constexpr size_t kJobOffName = 48;
constexpr size_t kJobOffFlags = 640;
constexpr size_t kJobOffType = 1021;
// _STUB_JOB_QUERY_UNC_INFO.
constexpr size_t kUncQuerySize = 40;
constexpr size_t kUncQueryOffCount = 28;
constexpr size_t kUncQueryOffItems = 32;
// _STUB_JOB_QUERY_HISTORY_INFO and _STUB_JOB_HISTORY_ITEM.
constexpr size_t kHistQuerySize = 198;
constexpr size_t kHistQueryOffShareGuid = 32;
constexpr size_t kHistQueryOffFilter = 92;
constexpr size_t kHistQueryOffCount = 186;
constexpr size_t kHistQueryOffItems = 190;
constexpr size_t kHistItemSize = 2319;
constexpr size_t kHistOffStart = 52;
constexpr size_t kHistOffJobState = 68;
constexpr size_t kHistOffJobType = 72;
constexpr size_t kHistOffState = 76;
constexpr size_t kHistOffResult = 80;
// _BACKUP_TO_VIRTUAL_DRIVES_INFO items (act 833).
constexpr size_t kVdBackupOffCount = 5419;
constexpr size_t kVdBackupOffItems = 5423;
constexpr size_t kVdItemSize = 202;
constexpr size_t kVdItemOffId = 8;
constexpr size_t kVdItemOffFlags = 164;

constexpr int32_t kQuestionShareCredentials = 290;
constexpr uint32_t kJobTypeTemporary = 2;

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

bool IsZero(const void* p, size_t n) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) {
        any |= Bytes(p)[i];
    }
    return any == 0;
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
        std::optional<JobLegacyKeyScope> legacy;
        if (!job_keys::IsLocalKeyed(job_keys::JobCtrl::kUnc, ctrl, kUncCtrlSize)) {
            legacy.emplace();
        }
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
        std::optional<JobLegacyKeyScope> legacy;
        if (!job_keys::IsLocalKeyed(job_keys::JobCtrl::kZuv, ctrl, kZuvCtrlSize)) {
            legacy.emplace();
        }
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
        if (CritAns == nullptr ||
            CritAns(kQuestionShareCredentials, reinterpret_cast<int32_t*>(location.get())) != 1) {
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

void GuidText(const void* guid, char* out) {
    if (IsZero(guid, 16)) {
        out[0] = 0;
        return;
    }
    Guid2String(static_cast<const core::GUID*>(guid), out, 64, 0);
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
    // Shares: the GUIDs of a list, each row then read with its control
    // record, which the list does not hand out.
    uint8_t query[kUncQuerySize] = {};
    uint32_t r =
        JDB_GetJobUncList(manager, reinterpret_cast<_STUB_JOB_QUERY_UNC_INFO*>(query), false);
    if (r == 0) {
        const uint32_t items = Load<uint32_t>(query, kUncQueryOffCount);
        const uint8_t* array = Load<const uint8_t*>(query, kUncQueryOffItems);
        for (uint32_t i = 0; array != nullptr && i < items; ++i) {
            char text[64];
            GuidText(array + static_cast<size_t>(i) * kUncItemSize, text);
            bool done = false;
            uint32_t e =
                text[0] != '\0' ? RekeyOne(manager, job_keys::JobCtrl::kUnc, text, log, &done) : 0;
            n += done ? 1 : 0;
            first = first != 0 ? first : e;
        }
        CStubMan::FreeStubActMemory(912, query);
    } else {
        first = r;
    }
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
    (void)manager;
    (void)kind;
    (void)item;
    (void)log;
    (void)list;
    return ORV_ERROR(api::kEngNotImplemented);
}

uint32_t Stub_JobSupp_GetJobUncItemDependences(CStubMan*, const char*, uint32_t*, _STUB_JOB_INFO**,
                                               uint32_t*, _STUB_JOB_HISTORY_ITEM**, bool,
                                               CLogFile*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint32_t Stub_JobSupp_ValidateJobPath(CStubMan*, const char*, const _STUB_FILE_INFO*, uint32_t,
                                      bool, CLogFile*) {
    return ORV_ERROR(api::kEngNotImplemented);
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
                                     uint32_t act, const void* record) {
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
    if (act == 833 && record != nullptr) {
        const uint8_t* r = Bytes(record);
        const uint32_t count = Load<uint32_t>(r, kVdBackupOffCount);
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
        details = FieldText(record, act == 836 ? 1858 : 1857, kNameSize);
    }
    if (!details.empty()) {
        base += " (" + details + ")";
    }
    *text = NewText(base);
    return 0;
}

uint32_t Stub_JobSupp_GetReportOperDesc(CStubMan*, char** text, uint32_t act, const void* record) {
    if (text == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *text = nullptr;
    if (act != 269) {
        return ORV_ERROR(api::kEngNotImplemented);
    }
    std::string s;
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
