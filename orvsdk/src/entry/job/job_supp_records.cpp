#include "entry/job/job_supp_records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "entry/stub1man.h"

namespace Stub_JobSupp {

namespace {

// Zeroes and frees a buffer the engine made, `size` bytes long; with a
// check, only a buffer the engine handed out, over the size it noted. True
// when the buffer was freed.
bool Dispose(void* buffer, size_t size, JobHandedOutCheck check) {
    if (buffer == nullptr) {
        return false;
    }
    if (check != nullptr) {
        size_t known = 0;
        if (!check(buffer, &known)) {
            return false;
        }
        size = known;
    }
    if (size != 0) {
        explicit_bzero(buffer, size);
    }
    std::free(buffer);
    return true;
}

// How many elements of `size` bytes a handed-out array of `bytes` holds.
uint32_t Bounded(uint32_t count, size_t bytes, size_t size) {
    return uint32_t(std::min<size_t>(count, bytes / size));
}

// The array of a query: its element count, bounded by what the engine
// noted for it when a check is given. False when the array is not the
// engine's (it is then left alone) or there is none.
template <class Check>
bool ArrayCount(void* array, uint32_t count, size_t elementSize, Check check, uint32_t* n,
                size_t* bytes) {
    if (array == nullptr) {
        return false;
    }
    *bytes = size_t(count) * elementSize;
    if (check != nullptr) {
        size_t known = 0;
        if (!check(array, &known)) {
            return false;
        }
        *bytes = known;
        count = Bounded(count, known, elementSize);
    }
    *n = count;
    return true;
}

// The check has already let the array go: the rest frees it unchecked.
void FreeArray(void* array, size_t bytes) {
    explicit_bzero(array, bytes);
    std::free(array);
}

void KeepText(const char* text) {
    if (text != nullptr) {
        CStubMan::KeepStubActMemory(const_cast<char*>(text), std::strlen(text) + 1);
    }
}

void HandOutNotification(const _STUB_NOTIFICATION_INFO* info) {
    if (info == nullptr) {
        return;
    }
    CStubMan::KeepStubActMemory(const_cast<_STUB_NOTIFICATION_INFO*>(info), sizeof *info);
    for (const _STUB_NOTIFICATION_ITEM& status : info->status) {
        if (status.recipients != nullptr) {
            CStubMan::KeepStubActMemory(
                status.recipients, size_t(status.count) * sizeof(_STUB_NOTIFICATION_RECIPIENT));
        }
    }
}

void HandOutReporting(const _STUB_REPORTING_INFO* info) {
    if (info == nullptr) {
        return;
    }
    CStubMan::KeepStubActMemory(const_cast<_STUB_REPORTING_INFO*>(info),
                                ReportingInfoSize(info->paramCount, info->recipientCount));
    const auto* pairs = reinterpret_cast<const _STUB_REPORTING_PARAM*>(info + 1);
    for (uint32_t i = 0; i < info->paramCount; ++i) {
        KeepText(pairs[i].name);
        KeepText(pairs[i].value);
    }
}

}  // namespace

bool Stub_JobSupp_FreeNotificationInfo(_STUB_NOTIFICATION_INFO* info, JobHandedOutCheck check) {
    if (info == nullptr) {
        return true;
    }
    size_t size = sizeof *info;
    if (check != nullptr && !check(info, &size)) {
        return false;
    }
    if (size >= sizeof *info) {
        for (_STUB_NOTIFICATION_ITEM& status : info->status) {
            Dispose(status.recipients, size_t(status.count) * sizeof(_STUB_NOTIFICATION_RECIPIENT),
                    check);
            status.recipients = nullptr;
            status.count = 0;
        }
    }
    FreeArray(info, size);
    return true;
}

bool Stub_JobSupp_FreeReportingInfo(_STUB_REPORTING_INFO* info, JobHandedOutCheck check) {
    if (info == nullptr) {
        return true;
    }
    size_t size = ReportingInfoSize(info->paramCount, info->recipientCount);
    if (check != nullptr && !check(info, &size)) {
        return false;
    }
    if (size >= sizeof *info) {
        // The pairs follow the head; with a check only those the noted size
        // holds.
        const uint32_t pairs =
            Bounded(info->paramCount, size - sizeof *info, sizeof(_STUB_REPORTING_PARAM));
        auto* pair = reinterpret_cast<_STUB_REPORTING_PARAM*>(info + 1);
        for (uint32_t i = 0; i < pairs; ++i) {
            char* name = pair[i].name;
            char* value = pair[i].value;
            Dispose(name, name != nullptr ? std::strlen(name) + 1 : 0, check);
            Dispose(value, value != nullptr ? std::strlen(value) + 1 : 0, check);
        }
    }
    FreeArray(info, size);
    return true;
}

void Stub_JobSupp_ReleaseJobItem(_STUB_JOB_INFO* item, JobHandedOutCheck check) {
    if (item == nullptr) {
        return;
    }
    // A buffer a check refuses is not the engine's: its pointer stays.
    if (check == nullptr) {
        Dispose(item->operRecord, item->operRecordLength, nullptr);
        item->operRecord = nullptr;
    } else if (Dispose(item->operRecord, 0, check)) {
        item->operRecord = nullptr;
    }
    if (Stub_JobSupp_FreeNotificationInfo(item->notification, check)) {
        item->notification = nullptr;
    }
    if (Stub_JobSupp_FreeReportingInfo(item->reporting, check)) {
        item->reporting = nullptr;
    }
}

void Stub_JobSupp_ReleaseJobItems(_STUB_JOB_QUERY_INFO* query, PtrsList<_STUB_JOB_INFO>* list,
                                  JobHandedOutCheck check) {
    if (query != nullptr) {
        uint32_t n = 0;
        size_t bytes = 0;
        if (ArrayCount(query->items, query->count, sizeof(_STUB_JOB_INFO), check, &n, &bytes)) {
            for (uint32_t i = 0; i < n; ++i) {
                Stub_JobSupp_ReleaseJobItem(&query->items[i], check);
            }
            FreeArray(query->items, bytes);
            query->items = nullptr;
            query->count = 0;
        } else if (query->items == nullptr) {
            query->count = 0;
        }
    }
    if (list != nullptr) {
        if (list->OwnsItems()) {
            for (_STUB_JOB_INFO* item : *list) {
                Stub_JobSupp_ReleaseJobItem(item);
                explicit_bzero(item, sizeof *item);
            }
        }
        list->Clear();
    }
}

void Stub_JobSupp_ReleaseJobHistoryItem(_STUB_JOB_HISTORY_ITEM* item, JobHandedOutCheck check) {
    if (item == nullptr) {
        return;
    }
    if (check == nullptr) {
        Dispose(item->operRecord, item->operRecordLength, nullptr);
        item->operRecord = nullptr;
    } else if (Dispose(item->operRecord, 0, check)) {
        item->operRecord = nullptr;
    }
}

void Stub_JobSupp_ReleaseJobHistoryItems(_STUB_JOB_QUERY_HISTORY_INFO* query,
                                         PtrsList<_STUB_JOB_HISTORY_ITEM>* list,
                                         JobHandedOutCheck check) {
    if (query != nullptr) {
        const bool byDate = (query->flags & kJobHistoryQueryByDate) != 0;
        const size_t size = byDate ? sizeof(_STUB_JOB_DATE_COUNT) : sizeof(_STUB_JOB_HISTORY_ITEM);
        uint32_t n = 0;
        size_t bytes = 0;
        if (ArrayCount(query->items, query->count, size, check, &n, &bytes)) {
            for (uint32_t i = 0; !byDate && i < n; ++i) {
                Stub_JobSupp_ReleaseJobHistoryItem(&query->items[i], check);
            }
            FreeArray(query->items, bytes);
            query->items = nullptr;
            query->count = 0;
        } else if (query->items == nullptr) {
            query->count = 0;
        }
    }
    if (list != nullptr) {
        if (list->OwnsItems()) {
            for (_STUB_JOB_HISTORY_ITEM* item : *list) {
                Stub_JobSupp_ReleaseJobHistoryItem(item);
                explicit_bzero(item, sizeof *item);
            }
        }
        list->Clear();
    }
}

void Stub_JobSupp_ReleaseJobReportItem(_STUB_JOB_REPORT_ITEM* item, JobHandedOutCheck check) {
    if (item == nullptr) {
        return;
    }
    if (check == nullptr) {
        Dispose(item->data, item->dataLength, nullptr);
        item->data = nullptr;
    } else if (Dispose(item->data, 0, check)) {
        item->data = nullptr;
    }
}

void Stub_JobSupp_ReleaseJobReportItems(_STUB_JOB_QUERY_REPORT_INFO* query,
                                        PtrsList<_STUB_JOB_REPORT_ITEM>* list,
                                        JobHandedOutCheck check) {
    if (query != nullptr) {
        const bool byDate = (query->flags & kJobReportQueryByDate) != 0;
        const size_t size = byDate ? sizeof(_STUB_JOB_DATE_COUNT) : sizeof(_STUB_JOB_REPORT_ITEM);
        uint32_t n = 0;
        size_t bytes = 0;
        if (ArrayCount(query->items, query->count, size, check, &n, &bytes)) {
            for (uint32_t i = 0; !byDate && i < n; ++i) {
                Stub_JobSupp_ReleaseJobReportItem(&query->items[i], check);
            }
            FreeArray(query->items, bytes);
            query->items = nullptr;
            query->count = 0;
        } else if (query->items == nullptr) {
            query->count = 0;
        }
    }
    if (list != nullptr) {
        if (list->OwnsItems()) {
            for (_STUB_JOB_REPORT_ITEM* item : *list) {
                Stub_JobSupp_ReleaseJobReportItem(item);
                explicit_bzero(item, sizeof *item);
            }
        }
        list->Clear();
    }
}

void Stub_JobSupp_ReleaseJobUncItems(_STUB_JOB_QUERY_UNC_INFO* query, JobHandedOutCheck check) {
    if (query == nullptr) {
        return;
    }
    uint32_t n = 0;
    size_t bytes = 0;
    if (ArrayCount(query->items, query->count, sizeof(_STUB_JOB_UNC_ITEM), check, &n, &bytes)) {
        FreeArray(query->items, bytes);
        query->items = nullptr;
        query->count = 0;
    } else if (query->items == nullptr) {
        query->count = 0;
    }
}

void Stub_JobSupp_ReleaseJobZuvItems(Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO* query) {
    if (query == nullptr) {
        return;
    }
    if (query->items != nullptr) {
        FreeArray(query->items, size_t(query->count) * sizeof(_STUB_JOB_ZUV_ITEM));
    }
    query->items = nullptr;
    query->count = 0;
}

void Stub_JobSupp_HandOutJobItems(const _STUB_JOB_QUERY_INFO* query) {
    if (query == nullptr || query->items == nullptr) {
        return;
    }
    CStubMan::KeepStubActMemory(query->items, size_t(query->count) * sizeof(_STUB_JOB_INFO));
    for (uint32_t i = 0; i < query->count; ++i) {
        const _STUB_JOB_INFO& item = query->items[i];
        if (item.operRecord != nullptr) {
            CStubMan::KeepStubActMemory(item.operRecord, item.operRecordLength);
        }
        HandOutNotification(item.notification);
        HandOutReporting(item.reporting);
    }
}

void Stub_JobSupp_HandOutJobHistoryItems(const _STUB_JOB_QUERY_HISTORY_INFO* query) {
    if (query == nullptr || query->items == nullptr) {
        return;
    }
    if ((query->flags & kJobHistoryQueryByDate) != 0) {
        CStubMan::KeepStubActMemory(query->items,
                                    size_t(query->count) * sizeof(_STUB_JOB_DATE_COUNT));
        return;
    }
    CStubMan::KeepStubActMemory(query->items,
                                size_t(query->count) * sizeof(_STUB_JOB_HISTORY_ITEM));
    for (uint32_t i = 0; i < query->count; ++i) {
        const _STUB_JOB_HISTORY_ITEM& item = query->items[i];
        if (item.operRecord != nullptr) {
            CStubMan::KeepStubActMemory(item.operRecord, item.operRecordLength);
        }
    }
}

void Stub_JobSupp_HandOutJobReportItems(const _STUB_JOB_QUERY_REPORT_INFO* query) {
    if (query == nullptr || query->items == nullptr) {
        return;
    }
    if ((query->flags & kJobReportQueryByDate) != 0) {
        CStubMan::KeepStubActMemory(query->items,
                                    size_t(query->count) * sizeof(_STUB_JOB_DATE_COUNT));
        return;
    }
    CStubMan::KeepStubActMemory(query->items, size_t(query->count) * sizeof(_STUB_JOB_REPORT_ITEM));
    for (uint32_t i = 0; i < query->count; ++i) {
        const _STUB_JOB_REPORT_ITEM& item = query->items[i];
        if (item.data != nullptr) {
            CStubMan::KeepStubActMemory(item.data, item.dataLength);
        }
    }
}

}  // namespace Stub_JobSupp
