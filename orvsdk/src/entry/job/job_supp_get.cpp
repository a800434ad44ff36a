#include "entry/job/job_supp_get.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/partdyn.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "winfix/vsr_files.h"

namespace Stub_JobSupp {

namespace {

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO;

// A stored directory record of a job.
constexpr size_t kDirRecordSize = 2187;
constexpr size_t kDirOffKind = 5;
constexpr size_t kDirOffLocation = 72;
constexpr size_t kDirOffShareGuid = 1915;

void Wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) {
        explicit_bzero(p, n);
    }
}

// Frees a new[] buffer that may hold credentials.
void WipeDelete(void* p, uint64_t n) {
    Wipe(p, size_t(n));
    delete[] static_cast<uint8_t*>(p);
}

CStubMan* Man(CModelRoot* manager) {
    return static_cast<CStubMan*>(manager);
}

}  // namespace

std::string DbFolderText() {
    char dir[1024] = {};
    StubJobDb::GetDbDir(dir, sizeof dir, false, false);
    return dir;
}

void WipeStored(void* p, uint64_t n) {
    if (p != nullptr && n != 0) {
        explicit_bzero(p, size_t(n));
    }
    delete[] static_cast<uint8_t*>(p);
}

namespace {

std::string DbFolder() {
    char dir[1024] = {};
    StubJobDb::GetDbDir(dir, sizeof dir, false, false);
    return dir;
}

bool IsZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// The path of a location without a trailing separator, for comparing
// folders.
std::string FolderKey(const _STUB_FILE_INFO& f) {
    std::string p(f.path, strnlen(f.path, sizeof f.path));
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) {
        p.pop_back();
    }
    return p;
}

bool SameFolder(const _STUB_FILE_INFO& a, const _STUB_FILE_INFO& b) {
    return a.isVozdPath == b.isVozdPath && a.partHandle == b.partHandle &&
           strcasecmp(FolderKey(a).c_str(), FolderKey(b).c_str()) == 0;
}

void AddShareText(PtrsList<std::string>* list, const char* text) {
    if (list == nullptr || text == nullptr || *text == 0) {
        return;
    }
    for (std::string* s : *list) {
        if (strcasecmp(s->c_str(), text) == 0) {
            return;
        }
    }
    list->AddTail(new std::string(text));
}

// The target folder of a backup operation record, with its archive-name
// folder appended; false for acts that write no archive folder.
bool TargetOf(uint32_t act, const uint8_t* rec, size_t length, _STUB_FILE_INFO* out,
              uint8_t* policy, bool* hasPolicy) {
    size_t locAt = 0;
    size_t nameAt = 0;
    size_t nameSize = 80;
    uint16_t policyBit = 0;
    switch (act) {
        case 833:
        case 836:
            locAt = 15;
            nameAt = 1858;
            policyBit = act == 833 ? 1u << 6 : 1u << 4;
            break;
        case 840:
            locAt = 14;
            nameAt = 1857;
            policyBit = 1u << 2;
            break;
        case 858:
            locAt = 40;
            break;
        case 869:
            locAt = 2145;
            nameAt = 3988;
            break;
        default:
            return false;
    }
    if (rec == nullptr || length < locAt + sizeof(_STUB_FILE_INFO) ||
        (nameAt != 0 && length < nameAt + nameSize)) {
        return false;
    }
    std::memcpy(out, rec + locAt, sizeof *out);
    out->path[sizeof out->path - 1] = 0;
    if (nameAt != 0) {
        char name[81] = {};
        std::memcpy(name, rec + nameAt, nameSize);
        VD_ArcSupp::VD_ArcSupp_FormatPath(out->path, name[0] != 0 ? name : nullptr, true, false, 0,
                                          0, 0);
    }
    if (hasPolicy != nullptr) {
        uint16_t flags = 0;
        std::memcpy(&flags, rec, sizeof flags);
        *hasPolicy = policyBit != 0 && (flags & policyBit) != 0 && length >= 14;
        if (*hasPolicy && policy != nullptr) {
            std::memcpy(policy, rec + 4, 10);
        }
    }
    return true;
}

// The archive password of a backup or export record (its drive's container
// type 7), at most 256 characters into `out` (257 bytes).
void ArchivePassword(uint32_t act, const uint8_t* rec, size_t length, char* out) {
    size_t at = 0;
    switch (act) {
        case 833:
        case 836:
            at = 2962;
            break;
        case 840:
            at = 2449;
            break;
        case 869:
            at = 5100;
            break;
        default:
            return;
    }
    if (rec == nullptr || length < at + sizeof(_VIRTUAL_DRIVE_BASIC_INFO)) {
        return;
    }
    uint32_t container = 0;
    std::memcpy(&container, rec + at + _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, sizeof container);
    if (container != 7) {
        return;
    }
    const char* text =
        reinterpret_cast<const char*>(rec + at + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword);
    const size_t n = strnlen(text, _VIRTUAL_DRIVE_BASIC_INFO::kPasswordSize - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

// While a stored operation is decoded, questions get their default answer.
class DefaultAnswers {
public:
    DefaultAnswers() : m_was(CStubMan::IsDefaultCritAns()) { CStubMan::SetDefaultCritAns(1); }
    ~DefaultAnswers() { CStubMan::SetDefaultCritAns(m_was); }
    DefaultAnswers(const DefaultAnswers&) = delete;
    DefaultAnswers& operator=(const DefaultAnswers&) = delete;

private:
    int m_was;
};

}  // namespace

uint32_t Stub_JobSupp_GetJobOperInfo(CModelRoot* manager, const char* jobGuid,
                                     const char* shareGuid, uint32_t act, const void* stored,
                                     void** decoded, uint32_t* decodedLength, CLogFile* log,
                                     bool withPasswords, bool lookupError, char* archivePassword,
                                     bool validateShare, _STUB_FILE_INFO** target, void** policy) {
    if (act == 0 || stored == nullptr) {
        return 0;
    }
    const auto* rec = static_cast<const uint8_t*>(stored);
    const uint32_t storedLength = Stub_JobSupp_JdbOp_JobSize(rec, kJobRecHeaderSize);
    if (storedLength < kJobRecHeaderSize) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    _STUB_JOB_UNC_ITEM share{};
    bool haveShare = false;
    if (shareGuid != nullptr && *shareGuid != 0) {
        const uint32_t r =
            JobSuppDirect::GetJobUnc(manager, shareGuid, nullptr, &share, validateShare, log);
        if (r != 0) {
            Wipe(&share, sizeof share);
            return r;
        }
        haveShare = true;
    }
    DefaultAnswers answers;
    void* info = nullptr;
    size_t infoSize = 0;
    uint32_t r = Stub_JobSupp_JdbOp_FillInfoFromJob(Man(manager), act, rec, storedLength, &info,
                                                    &infoSize, haveShare ? &share : nullptr,
                                                    jobGuid, withPasswords, lookupError);
    Wipe(&share, sizeof share);
    if (r == kJdbErrOperMismatch) {
        r = ORV_ERROR(api::kEngNotImplemented);
    }
    if (r != 0) {
        Stub_JobSupp_JdbOp_FreeInfo(info, infoSize);
        return r;
    }
    const auto* bytes = static_cast<const uint8_t*>(info);
    _STUB_FILE_INFO where{};
    uint8_t policyBytes[10] = {};
    bool hasPolicy = false;
    const bool hasTarget = TargetOf(act, bytes, infoSize, &where, policyBytes, &hasPolicy);
    if (hasTarget && manager != nullptr) {
        (void)Man(manager)->SFI_CheckPath(&where, true);
    }
    if (target != nullptr) {
        *target = nullptr;
        if (hasTarget) {
            *target = new _STUB_FILE_INFO(where);
        }
    }
    Wipe(&where, sizeof where);
    if (policy != nullptr) {
        *policy = nullptr;
        if (hasPolicy) {
            auto* copy = static_cast<uint8_t*>(std::malloc(sizeof policyBytes));
            if (copy != nullptr) {
                std::memcpy(copy, policyBytes, sizeof policyBytes);
            }
            *policy = copy;
        }
    }
    if (archivePassword != nullptr && *archivePassword == 0 && withPasswords) {
        ArchivePassword(act, bytes, infoSize, archivePassword);
    }
    if (decoded != nullptr) {
        // The reader's record is calloc'ed: the caller frees it with free().
        *decoded = info;
        info = nullptr;
    }
    if (decodedLength != nullptr) {
        *decodedLength = uint32_t(infoSize);
    }
    Stub_JobSupp_JdbOp_FreeInfo(info, infoSize);
    return 0;
}

uint32_t Stub_JobSupp_GetJobDirsList(CModelRoot* manager, const char* jobGuid,
                                     const char* shareGuid, uint32_t act, const void* decoded,
                                     PtrsList<_STUB_FILE_INFO>* dirs, const void* stored,
                                     uint64_t storedLength, PtrsList<std::string>* shareTexts,
                                     void** storedOut, uint64_t* storedOutLength,
                                     const _STUB_FILE_INFO* leaveOut) {
    if (dirs == nullptr && shareTexts == nullptr && storedOut == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::vector<_STUB_FILE_INFO> listed;
    std::vector<uint8_t> retained;
    const auto* in = static_cast<const uint8_t*>(stored);
    for (uint64_t at = 0; in != nullptr && at + kDirRecordSize <= storedLength;
         at += kDirRecordSize) {
        const uint8_t* rec = in + at;
        uint16_t kind = 0;
        std::memcpy(&kind, rec + kDirOffKind, sizeof kind);
        if (kind != 1) {
            continue;
        }
        char recShare[kJobGuidTextSize] = {};
        _STUB_JOB_UNC_ITEM share{};
        bool haveShare = false;
        if (!IsZero(rec + kDirOffShareGuid, 16)) {
            Stub_JobSupp_JobGuid2Str(rec + kDirOffShareGuid, recShare, false);
            if (JobSuppDirect::GetJobUnc(manager, recShare, nullptr, &share, false, nullptr) != 0) {
                continue;
            }
            haveShare = true;
        }
        _STUB_FILE_INFO job{};
        std::memcpy(&job, rec + kDirOffLocation, sizeof job);
        _STUB_FILE_INFO loc{};
        const uint32_t r = Stub_JobSupp_JdbOp_StubFileInfo_CopyInfoFromJob(
            Man(manager), &job, &loc, haveShare ? &share : nullptr, jobGuid, true);
        Wipe(&share, sizeof share);
        Wipe(&job, sizeof job);
        if (r != 0 || !VSR_IsFileExists(manager, &loc, true) ||
            VSR_IsDirEmpty(manager, &loc, false)) {
            Wipe(&loc, sizeof loc);
            continue;
        }
        listed.push_back(loc);
        Wipe(&loc, sizeof loc);
        AddShareText(shareTexts, recShare);
        if (storedOut != nullptr) {
            retained.insert(retained.end(), rec, rec + kDirRecordSize);
        }
    }
    bool newRecord = false;
    uint8_t record[kDirRecordSize] = {};
    _STUB_FILE_INFO own{};
    if ((act == 833 || act == 836 || act == 840) &&
        TargetOf(act, static_cast<const uint8_t*>(decoded), SIZE_MAX, &own, nullptr, nullptr)) {
        bool already = false;
        for (const _STUB_FILE_INFO& f : listed) {
            already = already || SameFolder(f, own);
        }
        bool keep = !already;
        if (keep && storedOut != nullptr &&
            (!VSR_IsFileExists(manager, &own, true) ||
             (leaveOut != nullptr && SameFolder(own, *leaveOut)))) {
            keep = false;
        }
        if (keep) {
            listed.push_back(own);
            AddShareText(shareTexts, shareGuid);
            if (storedOut != nullptr) {
                const uint32_t size = kDirRecordSize;
                std::memcpy(record, &size, sizeof size);
                const uint16_t kind = 1;
                std::memcpy(record + kDirOffKind, &kind, sizeof kind);
                _STUB_FILE_INFO job{};
                if (Stub_JobSupp_JdbOp_StubFileInfo_CopyJobFromInfo(Man(manager), &own, &job,
                                                                    jobGuid) == 0) {
                    std::memcpy(record + kDirOffLocation, &job, sizeof job);
                    _GUID g{};
                    if (shareGuid != nullptr && Stub_JobSupp_Str2JobGuid(shareGuid, &g)) {
                        std::memcpy(record + kDirOffShareGuid, &g, sizeof g);
                    }
                    newRecord = true;
                }
                Wipe(&job, sizeof job);
            }
        }
    }
    Wipe(&own, sizeof own);
    if (dirs != nullptr) {
        for (const _STUB_FILE_INFO& f : listed) {
            dirs->AddTail(new _STUB_FILE_INFO(f));
        }
    }
    for (_STUB_FILE_INFO& f : listed) {
        Wipe(&f, sizeof f);
    }
    if (storedOut != nullptr) {
        *storedOut = nullptr;
        if (storedOutLength != nullptr) {
            *storedOutLength = 0;
        }
        if (newRecord) {
            retained.insert(retained.end(), record, record + kDirRecordSize);
        }
        if (!retained.empty()) {
            auto* out = new uint8_t[retained.size()];
            std::memcpy(out, retained.data(), retained.size());
            *storedOut = out;
            if (storedOutLength != nullptr) {
                *storedOutLength = retained.size();
            }
        }
    }
    Wipe(record, sizeof record);
    Wipe(retained.data(), retained.size());
    return 0;
}

uint32_t Stub_JobSupp_GetJob(CModelRoot* manager, const char* jobGuid, CLogFile* log,
                             _JOB_DATA_CONTROL_INFO** control, uint32_t* jobType, char* shareGuid,
                             uint32_t* act, void** operation, uint64_t* operationLength,
                             void** decoded, uint32_t* decodedLength,
                             PtrsList<_STUB_FILE_INFO>* dirs, PtrsList<std::string>* shareTexts,
                             PtrsList<_VIRTUAL_DRIVE_INFO>* drives, void** notification,
                             void** reporting) {
    const bool wantDecoded = decoded != nullptr || dirs != nullptr || shareTexts != nullptr;
    const bool wantDirs = dirs != nullptr || shareTexts != nullptr;
    _JOB_DATA_CONTROL_INFO* ctrl = nullptr;
    uint32_t type = 0;
    uint32_t code = 0;
    char share[kJobGuidTextSize] = {};
    void* oper = nullptr;
    uint64_t operLength = 0;
    void* add1 = nullptr;
    uint64_t add1Length = 0;
    void* add2 = nullptr;
    uint64_t add2Length = 0;
    void* add3 = nullptr;
    uint64_t add3Length = 0;
    void* add4 = nullptr;
    uint64_t add4Length = 0;
    const bool wantShare = shareGuid != nullptr || wantDecoded;
    const bool wantOper = operation != nullptr || wantDecoded;
    uint32_t r = JDB_GetJob(
        jobGuid, control != nullptr ? &ctrl : nullptr, jobType != nullptr ? &type : nullptr,
        wantShare ? share : nullptr, (act != nullptr || wantDecoded) ? &code : nullptr,
        wantOper ? &oper : nullptr, wantOper ? &operLength : nullptr, wantDirs ? &add1 : nullptr,
        wantDirs ? &add1Length : nullptr, drives != nullptr ? &add2 : nullptr,
        drives != nullptr ? &add2Length : nullptr, notification != nullptr ? &add3 : nullptr,
        notification != nullptr ? &add3Length : nullptr, reporting != nullptr ? &add4 : nullptr,
        reporting != nullptr ? &add4Length : nullptr);
    if (r != 0 && log != nullptr) {
        LogPrintPid(log,
                    "!!!Error: Get job '%s' from database '%s' ... Failed (Result = 0x%x, "
                    "\"%s\")\n",
                    jobGuid != nullptr ? jobGuid : "", DbFolder().c_str(), r,
                    JobSrcLine(__FILE__, __LINE__).c_str());
    }
    if (r == 0 && ctrl != nullptr && JobDbMajor(ctrl->version) != 6) {
        r = ORV_ERROR(kJdbErrDataVersion);
    }
    void* record = nullptr;
    uint32_t recordLength = 0;
    PtrsList<_STUB_FILE_INFO> dirList;
    PtrsList<std::string> texts;
    // The stored operation's own size must be the BLOB's: its readers go by
    // the former.
    if (r == 0 && wantDecoded && oper != nullptr &&
        (operLength < kJobRecHeaderSize ||
         Stub_JobSupp_JdbOp_JobSize(static_cast<const uint8_t*>(oper), kJobRecHeaderSize) !=
             operLength)) {
        r = ORV_ERROR(kJdbErrDataVersion);
    }
    if (r == 0 && wantDecoded && oper != nullptr && operLength != 0) {
        r = Stub_JobSupp_GetJobOperInfo(manager, jobGuid, share, code, oper, &record, &recordLength,
                                        log, true, false, nullptr, false, nullptr, nullptr);
        if (r == 0 && wantDirs) {
            r = Stub_JobSupp_GetJobDirsList(
                manager, jobGuid, share, code, record, dirs != nullptr ? &dirList : nullptr, add1,
                add1Length, shareTexts != nullptr ? &texts : nullptr, nullptr, nullptr, nullptr);
        }
    }
    PtrsList<_VIRTUAL_DRIVE_INFO> driveList;
    if (r == 0 && drives != nullptr && add2 != nullptr && add2Length != 0) {
        r = Stub_JobSupp_GetVdInfosListFromJob(manager, jobGuid, &driveList, add2, add2Length,
                                               nullptr, nullptr);
    }
    _STUB_NOTIFICATION_INFO* notif = nullptr;
    _STUB_REPORTING_INFO* rep = nullptr;
    if (r == 0 && add3 != nullptr && add3Length != 0) {
        r = Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(
            Man(manager), static_cast<const uint8_t*>(add3), size_t(add3Length), &notif);
    }
    if (r == 0 && add4 != nullptr && add4Length != 0) {
        r = Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(
            Man(manager), static_cast<const uint8_t*>(add4), size_t(add4Length), &rep);
    }
    if (r == 0) {
        if (control != nullptr) {
            *control = ctrl;
            ctrl = nullptr;
        }
        if (jobType != nullptr) {
            *jobType = type;
        }
        if (act != nullptr) {
            *act = code;
        }
        if (shareGuid != nullptr) {
            std::memcpy(shareGuid, share, 37);
        }
        if (operation != nullptr) {
            *operation = oper;
            oper = nullptr;
        }
        if (operationLength != nullptr) {
            *operationLength = operation != nullptr ? operLength : 0;
        }
        if (decoded != nullptr) {
            *decoded = record;
            record = nullptr;
        }
        if (decodedLength != nullptr) {
            *decodedLength = decoded != nullptr ? recordLength : 0;
        }
        if (dirs != nullptr) {
            while (!dirList.IsEmpty()) {
                _STUB_FILE_INFO* f = dirList.Get(0);
                dirList.Detach(f);
                dirs->AddTail(f);
            }
        }
        if (shareTexts != nullptr) {
            while (!texts.IsEmpty()) {
                std::string* t = texts.Get(0);
                texts.Detach(t);
                shareTexts->AddTail(t);
            }
        }
        if (drives != nullptr) {
            while (!driveList.IsEmpty()) {
                _VIRTUAL_DRIVE_INFO* d = driveList.Get(0);
                driveList.Detach(d);
                drives->AddTail(d);
            }
        }
        if (notification != nullptr) {
            *notification = notif;
            notif = nullptr;
        }
        if (reporting != nullptr) {
            *reporting = rep;
            rep = nullptr;
        }
    }
    for (_STUB_FILE_INFO* f : dirList) {
        Wipe(f, sizeof *f);
    }
    for (_VIRTUAL_DRIVE_INFO* d : driveList) {
        Wipe(d, sizeof *d);
    }
    Stub_JobSupp_JdbOp_ZuvNotification_Free(notif);
    Stub_JobSupp_JdbOp_ZuvReporting_Free(rep);
    if (record != nullptr) {
        Wipe(record, recordLength);
        std::free(record);
    }
    delete[] ctrl;
    WipeDelete(oper, operLength);
    WipeDelete(add1, add1Length);
    WipeDelete(add2, add2Length);
    WipeDelete(add3, add3Length);
    WipeDelete(add4, add4Length);
    return r;
}

}  // namespace Stub_JobSupp

namespace JobSuppDirect {

using Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO;

uint32_t GetJobUnc(CModelRoot* manager, const char* shareGuid, _JOB_UNC_CONTROL_INFO* control,
                   _STUB_JOB_UNC_ITEM* item, bool validate, CLogFile* log) {
    if (shareGuid == nullptr || *shareGuid == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _JOB_UNC_CONTROL_INFO* ctrl = nullptr;
    void* stored = nullptr;
    uint64_t storedLength = 0;
    uint32_t r = JDB_GetJobUnc(shareGuid, &ctrl, &stored, &storedLength);
    if (r != 0) {
        if (log != nullptr) {
            LogPrintPid(log,
                        "!!!Error: Get job unc '%s' from database '%s' ... Failed (Result = 0x%x, "
                        "\"%s\")\n",
                        shareGuid, Stub_JobSupp::DbFolderText().c_str(), r,
                        JobSrcLine(__FILE__, __LINE__).c_str());
        }
        return r;
    }
    _STUB_JOB_UNC_ITEM* decoded = nullptr;
    if (ctrl == nullptr || JobDbMajor(ctrl->version) != 1) {
        r = ORV_ERROR(kJdbErrDataVersion);
    } else {
        r = Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(
            static_cast<CStubMan*>(manager), static_cast<const uint8_t*>(stored),
            size_t(storedLength), &decoded, shareGuid, true);
    }
    if (r == 0 && decoded != nullptr) {
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(shareGuid, &decoded->guid);
        std::memcpy(decoded->name, ctrl->name, sizeof decoded->name);
        decoded->name[sizeof decoded->name - 1] = 0;
        if (validate) {
            (void)Stub_JobSupp::Stub_JobSupp_ValidateJobUncItem(static_cast<CStubMan*>(manager),
                                                                shareGuid, decoded, log, false);
        }
        if (item != nullptr) {
            std::memcpy(item, decoded, sizeof *item);
        }
        if (control != nullptr) {
            std::memcpy(control, ctrl, sizeof *control);
        }
    }
    Stub_JobSupp_JdbOp_FreeInfo(decoded, sizeof(_STUB_JOB_UNC_ITEM));
    Stub_JobSupp::WipeStored(stored, storedLength);
    delete[] ctrl;
    return r;
}

}  // namespace JobSuppDirect

namespace Stub_JobSupp {

namespace {

constexpr size_t kVdRecordSize = 2432;
constexpr size_t kVdOffKind = 5;
constexpr size_t kVdFileAt =
    _VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFile;

// The image file of a drive record, when it names one.
bool DriveImage(const _VIRTUAL_DRIVE_INFO& drive, _STUB_FILE_INFO* image) {
    if (drive.u32(_VIRTUAL_DRIVE_INFO::kOffDriveLocation) != 1) {
        return false;
    }
    std::memcpy(image, drive.raw + kVdFileAt, sizeof *image);
    image->path[sizeof image->path - 1] = 0;
    return image->path[0] != 0;
}

}  // namespace

uint32_t Stub_JobSupp_GetVdInfosListFromJob(CModelRoot* manager, const char* jobGuid,
                                            PtrsList<_VIRTUAL_DRIVE_INFO>* list, const void* stored,
                                            uint64_t storedLength, void** storedOut,
                                            uint64_t* storedOutLength) {
    if (storedOut != nullptr) {
        *storedOut = nullptr;
    }
    if (storedOutLength != nullptr) {
        *storedOutLength = 0;
    }
    if (list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* in = static_cast<const uint8_t*>(stored);
    for (uint64_t at = 0; in != nullptr && at + kVdRecordSize <= storedLength;
         at += kVdRecordSize) {
        uint16_t kind = 0;
        std::memcpy(&kind, in + at + kVdOffKind, sizeof kind);
        if (kind != 1) {
            continue;
        }
        _VIRTUAL_DRIVE_INFO* decoded = nullptr;
        if (Stub_JobSupp_JdbOp_VirtualDriveInfo_FillInfoFromJob(
                Man(manager), in + at, kVdRecordSize, &decoded, jobGuid, true) != 0 ||
            decoded == nullptr) {
            Stub_JobSupp_JdbOp_FreeInfo(decoded, sizeof(_VIRTUAL_DRIVE_INFO));
            continue;
        }
        _STUB_FILE_INFO image{};
        bool keep = DriveImage(*decoded, &image);
        if (keep && manager != nullptr) {
            keep = Man(manager)->SFI_CheckPath(&image, true);
            std::memcpy(decoded->raw + kVdFileAt, &image, sizeof image);
        }
        if (keep && VSR_IsFileExists(manager, &image, false)) {
            auto* drive = new _VIRTUAL_DRIVE_INFO(*decoded);
            list->AddTail(drive);
        }
        Wipe(&image, sizeof image);
        Stub_JobSupp_JdbOp_FreeInfo(decoded, sizeof(_VIRTUAL_DRIVE_INFO));
    }
    if (storedOut == nullptr || list->IsEmpty()) {
        return 0;
    }
    std::vector<uint8_t> out;
    for (_VIRTUAL_DRIVE_INFO* drive : *list) {
        uint8_t* rec = nullptr;
        const uint32_t r =
            Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(Man(manager), drive, &rec, jobGuid);
        if (r != 0) {
            Stub_JobSupp_JdbOp_FreeJob(rec);
            Wipe(out.data(), out.size());
            return r;
        }
        out.insert(out.end(), rec, rec + kVdRecordSize);
        Wipe(rec, kVdRecordSize);
        Stub_JobSupp_JdbOp_FreeJob(rec);
    }
    auto* copy = new uint8_t[out.size()];
    std::memcpy(copy, out.data(), out.size());
    *storedOut = copy;
    if (storedOutLength != nullptr) {
        *storedOutLength = out.size();
    }
    Wipe(out.data(), out.size());
    return 0;
}

void Stub_JobSupp_AddObjToConnectVD(PtrsList<CDisk>* disks, CModelRoot*, CBaseObj* obj) {
    if (disks == nullptr || obj == nullptr || !CBaseObj::Valid(obj)) {
        return;
    }
    if (CDisk::Valid(obj)) {
        Stub_JobSupp_AddDiskToConnectVD(disks, static_cast<CDisk*>(obj));
    } else if (CDynamicVolume::Valid(obj)) {
        // The model keeps no member list of a dynamic volume: the disk it
        // is seen on stands for its members.
        auto* volume = static_cast<CDynamicVolume*>(obj);
        if (!volume->IsError()) {
            Stub_JobSupp_AddDiskToConnectVD(disks, volume->GetDisk());
        }
    } else if (CPartition::Valid(obj)) {
        Stub_JobSupp_AddDiskToConnectVD(disks, static_cast<CPartition*>(obj)->GetDisk());
    }
}

uint32_t Stub_JobSupp_GetVdInfosListFromOperInfo(CModelRoot* manager, uint32_t act, void* record,
                                                 PtrsList<_VIRTUAL_DRIVE_INFO>* list) {
    if (list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (!CModelRoot::IsActCodePhysical(int32_t(act))) {
        return 0;
    }
    if (manager == nullptr || manager->GetComputer() == nullptr) {
        return ORV_ERROR(api::kEngBadComputer);
    }
    CBaseObj* first = nullptr;
    CBaseObj* second = nullptr;
    int isList = 0;
    PtrsList<CBaseObj> objects;
    Man(manager)->GetStubActObjects(int32_t(act), record, &first, &second, &isList, &objects, 0);
    PtrsList<CDisk> disks;
    disks.SetOwnsItems(false);
    Stub_JobSupp_AddObjToConnectVD(&disks, manager, first);
    Stub_JobSupp_AddObjToConnectVD(&disks, manager, second);
    for (CBaseObj* o : objects) {
        Stub_JobSupp_AddObjToConnectVD(&disks, manager, o);
    }
    for (CDisk* disk : disks) {
        _DISK_INFO info{};
        if (!CDisk::Valid(disk) || disk->GetInfo(&info) != 0) {
            continue;
        }
        auto* drive = new _VIRTUAL_DRIVE_INFO();
        drive->set_u32(_VIRTUAL_DRIVE_INFO::kOffActionType, 1);
        std::memcpy(drive->raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation,
                    info.raw + _DISK_INFO::kOffVirtualLocation, sizeof(_VIRTUAL_DRIVE_LOCATOR));
        list->AddTail(drive);
    }
    return 0;
}

}  // namespace Stub_JobSupp
