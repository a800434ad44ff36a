// Acts 869, 870 and 872: export of an archive, its boot test and its
// conversion into a virtual machine. Each checks its record, finds the
// archive and frames the work as one block of "brv.log"; the operations
// hold the archive's lock while they read it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_export.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

namespace {

using ArchiveWork = uint32_t (*)(CStubMan*, VD_Arc::VDArcListItem*, void*, CLogFile*, void*);
// 0 when the whole record (with what its counts add) lies within `length`.
using RecordCheck = uint32_t (*)(const void* record, size_t length);

// The common frame of the three acts; `minimum` is the record's fixed
// part, `length` what the caller gave.
uint32_t RunArchiveAct(CStubMan* manager, uint32_t act, void* record, size_t length, size_t minimum,
                       RecordCheck check, ArchiveWork work, void* context) {
    // The checks run from cheapest to deepest: the record exists, its fixed part is complete, and
    // only then does `check` read the counts inside that part. A record refused here, or an
    // archive that is not found, returns before the log is opened and leaves no block in it.
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < minimum) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    if (check != nullptr) {
        if (const uint32_t r = check(record, length); r != 0) {
            return r;
        }
    }
    // Each record passed here is read as beginning with the archive selector, so a new act using
    // this frame needs the same layout.
    auto* selector = static_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(record);
    uint32_t result = 0;
    bool created = false;
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        manager, nullptr, selector, &result, &created, false, true, true, true, false);
    if (item == nullptr) {
        // The lookup's own code wins; the general not-found code is used only when it gave none.
        return result != 0 ? result : ORV_ERROR(api::kEngArchiveNotFound);
    }
    const char* task = VD_ArcSuppOp::VD_ArcSuppOp_TaskName(act, false);
    CLogFile* log = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog(task, 0);
    const _STUB_FILE_INFO& index = item->selector.location;
    // The length is bounded by the field, so a path without a closing NUL is still read within it.
    const std::string path(index.path, strnlen(index.path, sizeof index.path));
    VD_ArcSuppOp::VD_ArcSuppOp_LogArchivePathHeader(
        log, VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(path.c_str()).c_str());
    // An item can come back together with an error. The work is then skipped, but the block is
    // still closed with that code, so the log shows the failed act.
    if (result == 0) {
        result = work(manager, item, record, log, context);
    }
    VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(log, task, result);
    return result;
}

// Carries the two arguments only the export has through the frame's untyped `context` pointer.
struct ExportContext {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut;
    const char* name;
};

// The items must lie inside the record.
uint32_t CheckExport(const void* record, size_t length) {
    using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
    // Reading the item count is allowed because the frame has already compared `length` with the
    // fixed part.
    const auto* request = static_cast<const E*>(record);
    return length < E::SizeFor(request->u32(E::kOffItemsNumber)) ? ORV_ERROR(api::kEngParamTooSmall)
                                                                 : 0;
}

// The items and the machine description must lie inside the record.
uint32_t CheckConvert(const void* record, size_t length) {
    using C = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
    const auto* request = static_cast<const C*>(record);
    const size_t machine = C::MachineAt(request->u32(C::kOffItemsNumber));
    // The description begins right after the items and opens with its own 4-byte size, which must
    // be inside the record before it can be read.
    if (length < machine + 4) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    uint32_t described = 0;
    // Copied rather than read through a cast pointer, so the offset needs no particular alignment.
    std::memcpy(&described, request->raw + machine, 4);
    // The stated size must reach at least the description's fixed base and must not pass the
    // record's end. With `length` 1000 and the description at 600, up to 400 bytes are accepted.
    // The subtraction cannot wrap, since the test above has shown that `length` exceeds `machine`.
    if (described < _VIRTUAL_MACHINE_CREATE_CONFIG::kMachineBase || described > length - machine) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return 0;
}

// `context` must be the ExportContext set up by VD_ExportArc; the cast back is unchecked.
uint32_t ExportWork(CStubMan* manager, VD_Arc::VDArcListItem* item, void* record, CLogFile* log,
                    void* context) {
    auto* c = static_cast<ExportContext*>(context);
    auto* request = static_cast<_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO*>(record);
    return VD_ArcSuppOp::VD_ArcSuppOp_ExportVDArc(manager, item, request, c->selectorOut, c->name,
                                                  nullptr, log, true, true);
}

uint32_t BootTestWork(CStubMan* manager, VD_Arc::VDArcListItem* item, void* record, CLogFile* log,
                      void*) {
    auto* request = static_cast<_VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO*>(record);
    using T = _VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO;
    char utility[T::kUtilityFileSize];
    request->Text(T::kOffUtilityFile, T::kUtilityFileSize, utility);
    // An empty utility field is passed on as a null pointer, so the operation can tell that no
    // file was named.
    return VD_ArcSuppOp::VD_ArcSuppOp_CreateVDArcBootTest(
        manager, item, request->u32(T::kOffHypervisor), utility[0] != '\0' ? utility : nullptr,
        log);
}

uint32_t ConvertWork(CStubMan* manager, VD_Arc::VDArcListItem* item, void* record, CLogFile* log,
                     void*) {
    return VD_ArcSuppOp::VD_ArcSuppOp_ConvertVDArcToVM(
        manager, item, static_cast<_CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO*>(record), log);
}

}  // namespace

uint32_t CStubMan::VD_ExportArc(void* record, size_t length,
                                _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut, const char* name) {
    // Living on the stack is enough, because the frame calls the work before it returns and does
    // not keep the pointer.
    ExportContext c{selectorOut, name};
    return RunArchiveAct(this, 869, record, length, sizeof(_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO),
                         CheckExport, ExportWork, &c);
}

uint32_t CStubMan::VD_CreateArcBootTest(void* record, size_t length) {
    // No record check is given: this record has no counted items, so comparing `length` with its
    // fixed size covers all that is read.
    return RunArchiveAct(this, 870, record, length, sizeof(_VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO),
                         nullptr, BootTestWork, nullptr);
}

uint32_t CStubMan::VD_ConvertArcToVM(void* record, size_t length) {
    // The fixed size only guarantees that the item count can be read; CheckConvert then covers the
    // items and the machine description behind them.
    return RunArchiveAct(this, 872, record, length,
                         sizeof(_CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO), CheckConvert,
                         ConvertWork, nullptr);
}
