// What the engine knows of each act code: which acts are stored in virtual
// mode, hidden, rebuild the model, carry a report or may be cancelled; the
// names the action log writes; the release of what acts hand out; and the
// snapshot service, which this engine does not have.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>

#include "act_catalogue.h"
#include "act_record.h"
#include "entry/job/job_supp_records.h"
#include "name_tables.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/engine_services.h"
#include "stub1/p2v/p2v_db.h"
#include "stub1/part.h"
#include "stub1man.h"

// The settings record callers read and write through acts 7 and 8 is the
// one the settings reader fills.
static_assert(sizeof(t_Layout__) == sizeof(_LAYOUT_RECORD));
static_assert(layout::kOffOptions64 == _LAYOUT_RECORD::kOffOptions64);
static_assert(layout::kOffAggregateLogs == _LAYOUT_RECORD::kOffAggregateLogs);

namespace {

using actrec::In;

// Acts with a text that the logs name by the translated text.
bool HasNoLogName(int32_t code) {
    return In(code,
              {180, 294, 318, 336, 547, 549, 857, 858, 863, 869, 870, 872, 923, 935, 936, 937});
}

// The buffers the engine handed out inside act records, with their sizes:
// act 348 frees only these, never an address a caller made up.
std::map<void*, size_t>& HandedOut() {
    static auto* buffers = new std::map<void*, size_t>;
    return *buffers;
}

uint64_t Load64(const void* record, size_t off) {
    return actrec::Load<uint64_t>(record, off);
}

void Store64(void* record, size_t off, uint64_t v) {
    actrec::Store(record, off, v);
}

void Store32(void* record, size_t off, uint32_t v) {
    actrec::Store(record, off, v);
}

// Frees the buffer whose address the record holds at `off` when the engine
// handed it out, and clears the field; its size, 0 when none was freed.
size_t FreeField(void* record, size_t off) {
    void* buffer = reinterpret_cast<void*>(uintptr_t(Load64(record, off)));
    auto& out = HandedOut();
    auto it = out.find(buffer);
    if (buffer == nullptr || it == out.end()) {
        return 0;
    }
    const size_t size = it->second;
    out.erase(it);
    std::free(buffer);
    Store64(record, off, 0);
    return size;
}

// The job lists' release asks this of every buffer their records name.
bool TakeHandedOut(void* buffer, size_t* size) {
    auto& out = HandedOut();
    auto it = out.find(buffer);
    if (buffer == nullptr || it == out.end()) {
        return false;
    }
    *size = it->second;
    out.erase(it);
    return true;
}

constexpr size_t kNtItemSize = kNtSearchItemSize;
constexpr size_t kNtItemPointer = kNtSearchItemFolders;

}  // namespace

bool CStubMan::IsActCodeHidden(int32_t code) {
    return code == 935 || code == 936;
}

bool CStubMan::IsActCodeNeedReInitStub(int32_t code) {
    return (code >= 833 && code <= 839) ||
           In(code, {1, 26, 30, 32, 35, 36, 178, 183, 192, 272, 274, 281, 291, 303, 383, 513});
}

bool CStubMan::IsActCodeReadOnly(int32_t code) {
    return In(code, {9,   35,  36,  167, 181, 182, 189, 192, 274, 351, 352,
                     370, 371, 375, 561, 833, 834, 836, 837, 839, 840});
}

bool CStubMan::IsActCodeSuppReport(int32_t code, const void* record, void* reportId) {
    if (code != 269) {
        return false;
    }
    constexpr size_t kOffReportId = 488;
    if (record != nullptr && reportId != nullptr) {
        std::memcpy(reportId, static_cast<const uint8_t*>(record) + kOffReportId, 16);
    }
    return true;
}

bool CStubMan::IsActCodeBreakEnable(int32_t code, const void* record, size_t length) {
    if (In(code,
           {9, 11, 25, 35, 146, 175, 176, 183, 299, 303, 304, 332, 341, 342, 513, 515, 521, 544})) {
        return false;
    }
    if (code == 334) {
        uint32_t first = 0;
        if (record != nullptr && length == 4) {
            std::memcpy(&first, record, 4);
        }
        return !(length == 4 && first != 0);
    }
    if (code == 519) {
        // Defragmentation of an NTFS volume, unless only analysed or only
        // the master file table: handle at 156, identifier at 0.
        if (record == nullptr || length != 172) {
            return false;
        }
        const auto* bytes = static_cast<const uint8_t*>(record);
        if (bytes[165] & 0x0C) {
            return false;
        }
        ObjID_tag id;
        std::memcpy(&id, bytes, sizeof id);
        CPartition* part = GetStubObj<CPartition>(m_pMan, Load64(record, 156), &id,
                                                  static_cast<uint32_t*>(nullptr), 0, nullptr);
        return part != nullptr && part->IsNTFS();
    }
    return true;
}

const char* CStubMan::getActCodeLogName(int32_t code) {
    if (const ActRow* row = FindActRow(code); row != nullptr && row->logName != nullptr) {
        return row->logName;
    }
    const char* text = GetActCodeTextNonLocalized(uint32_t(code));
    return (*text != '\0' && !HasNoLogName(code)) ? text : getActCodeComment(uint32_t(code));
}

void CStubMan::KeepStubActMemory(void* buffer, size_t size) {
    if (buffer != nullptr) {
        HandedOut()[buffer] = size;
    }
}

uint32_t CStubMan::FreeStubActMemory(int32_t code, void* record) {
    const bool known = In(code, {337, 347, 364, 856, 378, 534, 808, 912, 913}) ||
                       (code >= 901 && code <= 908) || (code >= 919 && code <= 923);
    if (!known) {
        return api::kEngBadOpCode;
    }
    if (record == nullptr) {
        return 0;
    }
    switch (code) {
        case 337:
            if (FreeField(record, 12) != 0) {
                Store32(record, 8, 0);
            }
            break;
        case 347:
            FreeField(record, 2107);
            break;
        case 364:
        case 856:
            if (FreeField(record, 20) != 0) {
                Store32(record, 16, 0);
            }
            break;
        case 378:
            FreeField(record, 1855);
            break;
        case 534: {
            using Q = _NT_SEARCH_QUERY;
            void* array = reinterpret_cast<void*>(uintptr_t(Load64(record, offsetof(Q, items))));
            auto it = HandedOut().find(array);
            if (array == nullptr || it == HandedOut().end()) {
                break;
            }
            // The array's own size bounds the elements, whatever the count.
            uint32_t count = 0;
            std::memcpy(&count, static_cast<uint8_t*>(record) + offsetof(Q, count), 4);
            const size_t items = std::min<size_t>(count, it->second / kNtItemSize);
            for (size_t i = 0; i < items; ++i) {
                FreeField(static_cast<uint8_t*>(array) + i * kNtItemSize, kNtItemPointer);
            }
            FreeField(record, offsetof(Q, items));
            Store32(record, offsetof(Q, count), 0);
            break;
        }
        case 808:
            if (g_P2VDB != nullptr) {
                g_P2VDB->FreeDriveLocation(record);
            }
            break;
        case 912:
        case 913:
            // Share items carry passwords: zeroed before they are freed.
            Stub_JobSupp::Stub_JobSupp_ReleaseJobUncItems(
                static_cast<_STUB_JOB_QUERY_UNC_INFO*>(record), &TakeHandedOut);
            break;
        case 901:
        case 902:
        case 903:
        case 904:
        case 905:
            Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(static_cast<_STUB_JOB_QUERY_INFO*>(record),
                                                       nullptr, &TakeHandedOut);
            break;
        case 906:
        case 907:
        case 908:
            Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
                static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(record), nullptr, &TakeHandedOut);
            break;
        default:
            // 919 to 923.
            Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(
                static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(record), nullptr, &TakeHandedOut);
            break;
    }
    return 0;
}

bool SnapkeeperAvailable() {
    logprintfp("SnapkeeperAvailable:: feature disabled.\n");
    return false;
}

api::IDeviceRWBlock* SnapkeeperGetVolumeRWBlock(const char*, uint32_t, uint64_t, uint64_t,
                                                uint64_t) {
    return nullptr;
}
