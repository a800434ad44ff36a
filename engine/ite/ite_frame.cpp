/*
 * Gives engine entries a linked-list service registry, per-call child services and uniform error
 * logging, and builds the journal clearing on top of them. An EntryFrame borrows the registry and
 * owns the child log and memory manager made from it, so Open has to succeed before its Mm is
 * used. ITE_ClearJournal probes the device through an overlay, and the probe's result and status
 * choose the path: nothing to do, a replay by mounting, or a replay by driver control that is
 * tried on an overlay first. The helpers share the frame's memory manager and hand result codes
 * back unchanged, apart from an unsupported replay control, which becomes kErrJournalNotEmpty.
 */
#include "ite/ite_frame.h"

#include <cstdarg>
#include <cstdio>

#include "ite/rw_views.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"

namespace ite {

namespace {

constexpr const char* kBanner = "stratakit:6.52.0 Rev:126.";
constexpr const char* kUnit = "commands/ucopy";

// Every file-system type with a driver.
constexpr uint64_t kAllFsTypes = 0x1F2FE;

// The source name of a log line: the unit's path and the build banner.
void SourceName(const char* unit, char (&out)[160]) {
    // Text that does not fit in the 160 bytes is cut, still with its terminating zero.
    snprintf(out, sizeof(out), "stratakit/ite/src/%s %s", unit, kBanner);
}

}  // namespace

// ---------------------------------------------------------------- registry

VInterface::VInterface(api::IMemoryManager* mm) : api::CMemBased<VInterface>(mm) {
    // The head is the sentinel of a circular list. An empty list points at itself, so linking and
    // walking need no null checks.
    m_head.next = &m_head;
    m_head.prev = &m_head;
    m_head.id = 0;
    m_head.service = nullptr;
}

VInterface::~VInterface() {
    FreeNodes();
}

// Frees the nodes but leaves the services alone. The next pointer is read before its node is
// freed, and the head is closed on itself again so that no link to freed memory remains.
void VInterface::FreeNodes() {
    Node* node = m_head.next;
    while (node != &m_head) {
        Node* next = node->next;
        m_pMemMgr->Free(node);
        node = next;
    }
    m_head.next = &m_head;
    m_head.prev = &m_head;
}

VInterface::Node* VInterface::Find(uint32_t id) {
    for (Node* node = m_head.next; node != &m_head; node = node->next) {
        if (node->id == id) {
            return node;
        }
    }
    return nullptr;
}

void VInterface::Destroy() {
    // The object must have been made on its own, as ITE_CreateIInterface does, and must not be
    // touched after this call.
    delete this;
}

void* VInterface::QueryInterface(uint32_t id) {
    Node* node = Find(id);
    return node != nullptr ? node->service : nullptr;
}

int32_t VInterface::SaveInterface(uint32_t id, void* service) {
    // An id that is already present has its service replaced in place, so each id has at most one
    // node and Find's first match is the only one.
    if (Node* node = Find(id); node != nullptr) {
        node->service = service;
        return api::kOk;
    }
    auto* node = static_cast<Node*>(m_pMemMgr->Malloc(sizeof(Node), api::kMallocZero));
    if (node == nullptr) {
        return api::kErrNoMemory;
    }
    node->id = id;
    node->service = service;
    node->prev = &m_head;
    node->next = m_head.next;
    // The old first node is still reached through m_head.next, so this has to come before the next
    // line. In an empty list that node is the head itself, and its prev then points at the new
    // node.
    m_head.next->prev = node;
    m_head.next = node;
    return api::kOk;
}

Result ITE_CreateIInterface(api::IMemoryManager* mm, api::IInterface** out) {
    if (mm == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    // The manager is passed twice: once to allocate the object and once for its constructor, which
    // keeps it for the nodes. On failure `out` is left as it was.
    VInterface* registry = api::MemNew<VInterface>(mm, mm);
    if (registry == nullptr) {
        return api::kErrNoMemory;
    }
    *out = registry;
    return api::kOk;
}

// ------------------------------------------------------- child services

api::ILog* CreateIteLog(api::IInterface* registry) {
    if (registry == nullptr) {
        return nullptr;
    }
    auto* parent = registry->Query<api::ILog>(api::kSvcLog);
    if (parent == nullptr) {
        return nullptr;
    }
    api::ILog* log = nullptr;
    if (parent->CreateLog("ite", &log) != api::kOk) {
        return nullptr;
    }
    return log;
}

api::IMemoryManager* CreateIteMm(api::IInterface* registry) {
    if (registry == nullptr) {
        return nullptr;
    }
    auto* parent = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (parent == nullptr) {
        return nullptr;
    }
    api::IMemoryManager* mm = nullptr;
    if (parent->CreateMemoryManager(0, &mm) != api::kOk) {
        return nullptr;
    }
    return mm;
}

// The code comes back unchanged even without a log, so a caller can report and return in one
// statement.
Result ReportError(api::ILog* log, Result code, const char* unit, int line) {
    if (log != nullptr) {
        char source[160];
        SourceName(unit, source);
        log->Error(code, source, static_cast<uint64_t>(line));
    }
    return code;
}

Result ReportRootError(api::ILog* log, Result code, const char* unit, int line,
                       const char* function, const char* item) {
    ReportError(log, code, unit, line);
    if (log != nullptr) {
        char source[160];
        SourceName(unit, source);
        log->RootError(code, api::kErrSrcEngine, nullptr, source, static_cast<uint64_t>(line));
        log->AddRootErrorParam("ite", function != nullptr ? function : "",
                               item != nullptr ? item : "");
    }
    return code;
}

Result CheckUnitCount(api::ILog* log, uint64_t units, const char* what) {
    // The limit itself passes: 0xFFFFFFFF units numbered from 0 end at 0xFFFFFFFE, which leaves
    // all ones free to mean none. 0x100000000 units are refused.
    if (units <= kMaxTreeUnits) {
        return api::kOk;
    }
    if (log != nullptr) {
        char source[160];
        SourceName("core/utree", source);
        log->Error(api::kErrNotSupported, source, __LINE__, "%s: 0x%llx exceed 32-bit numbers",
                   what ? what : "units", static_cast<unsigned long long>(units));
    }
    return api::kErrNotSupported;
}

Result CheckBreak(api::IMessage* sink) {
    // Without a sink there is nobody to ask, so the work goes on.
    if (sink == nullptr || !sink->IsBreak(true)) {
        return api::kOk;
    }
    constexpr int32_t kYes = 6;
    // Any answer but yes continues the operation. The question is passed as an argument, not as
    // the format.
    return sink->MessageBox(4, "%s", kBreakQuestion) == kYes ? api::kErrCancelled : api::kOk;
}

void ProfPrintBlock(api::ILog* log, api::CPerfCounter* counter, const char* name,
                    const api::PCounterId& id, ...) {
    if (counter == nullptr) {
        return;
    }
    constexpr int kMaxNames = 64;  // kind 0 and up to 63 given names
    const char* names[kMaxNames];
    static const char* const kDefaults[] = {"Block", "p1", "p2", "p3", "p4", "p5",
                                            "p6",    "p7", "p8", "p9", "p10"};
    for (int i = 0; i < kMaxNames; ++i) {
        names[i] = i < 11 ? kDefaults[i] : nullptr;
    }
    va_list args;
    va_start(args, id);
    // A list of fewer than 63 names must end with a null, since reading past the last argument is
    // undefined. Given "Read" and then null, kind 1 prints as "Read" while kind 2 stays "p2".
    for (int i = 1; i < kMaxNames; ++i) {
        const char* given = va_arg(args, const char*);
        if (given == nullptr) {
            break;
        }
        names[i] = given;
    }
    va_end(args);

    // Continues only on kErrMoreData. kOk marks the last sample, which is still printed, and any
    // other result ends the loop with nothing printed for that index.
    for (uint32_t index = 0;; ++index) {
        api::PCounterSample sample = {};
        bool found = false;
        Result r = counter->QueryCounter(id, &sample, 1, index, &found);
        if (r != api::kOk && r != api::kErrMoreData) {
            break;
        }
        if (found && log != nullptr) {
            // The cast keeps the low byte: key 0x1203 gives kind 3, named "p3" by default. Kinds
            // from 64 up have no slot in the table and print an empty name.
            const uint8_t kind = static_cast<uint8_t>(sample.key);
            const char* kindName = kind < kMaxNames ? names[kind] : nullptr;
            log->Trace(kTraceSummary, 4, "PROF:%s 0x%llx t=%lld c=%lld %s", name ? name : "",
                       static_cast<unsigned long long>(sample.key),
                       static_cast<long long>(sample.time), static_cast<long long>(sample.count),
                       kindName ? kindName : "");
        }
        if (r != api::kErrMoreData) {
            break;
        }
    }
}

// ----------------------------------------------------------- entry frame

EntryFrame::EntryFrame(api::IInterface* registry) : m_pRegistry(registry) {}

// Only the two children are owned. The registry and the sink are borrowed and must outlive the
// frame.
EntryFrame::~EntryFrame() {
    if (m_pMm != nullptr) {
        m_pMm->Destroy();
    }
    if (m_pLog != nullptr) {
        m_pLog->Release();
    }
}

// Children that already exist are kept, so a second call does not leak them. A missing log is
// tolerated, as the reporting helpers accept null, but a missing memory manager fails the call. A
// log made before that failure is released by the destructor.
Result EntryFrame::Open() {
    if (m_pRegistry == nullptr) {
        return api::kErrInvalid;
    }
    if (m_pLog == nullptr) {
        m_pLog = CreateIteLog(m_pRegistry);
    }
    if (m_pMm == nullptr) {
        m_pMm = CreateIteMm(m_pRegistry);
    }
    m_pSink = m_pRegistry->Query<api::IMessage>(api::kSvcMessage);
    return m_pMm != nullptr ? api::kOk : api::kErrInvalid;
}

void EntryFrame::Trace(const char* format, ...) {
    if (m_pLog == nullptr || m_pMm == nullptr) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    // Longer text is cut at 511 characters. The finished line then goes out through "%s", so a
    // percent sign in it is not read as a format again.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    m_pLog->Trace(kTraceStep, 2, "%s", line);
}

// ------------------------------------------------------- journal clearing

namespace {

// A mounted volume, unmounted on every way out.
class Mount {
public:
    Mount(api::IMemoryManager* mm, api::IInterface* registry) : m_vozd(mm, registry) {}
    // After an explicit Unmount this calls Dtor a second time, so Dtor has to accept being
    // repeated.
    ~Mount() { m_vozd.Dtor(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    Result Init(api::IDeviceRWBlock* device, uint64_t mask, uint64_t* type,
                uint64_t* status = nullptr) {
        api::IDeviceRWBlock* devices[1] = {device};
        // Takes the status when the caller did not ask for it, so the driver gets a valid pointer
        // in either case.
        uint64_t ignored = 0;
        return m_vozd.Init(devices, 1, mask, type, 0, status != nullptr ? status : &ignored);
    }
    void Unmount() { m_vozd.Dtor(); }
    VOZD::CVOZD& Vozd() { return m_vozd; }

private:
    VOZD::CVOZD m_vozd;
};

// Mounts `device` the way a volume is probed: through a copy-on-write
// overlay, so that a clean mount (mount counts, times) writes nothing.
// `mask`: the types to try; `type`: the one that answered; `status`: the
// driver's mount status.
Result ProbeMount(EntryFrame& frame, api::IDeviceRWBlock* device, uint64_t mask, uint64_t* type,
                  uint64_t* status = nullptr) {
    // Declared before the mount, and therefore destroyed after it: the unmount still finds its
    // device. Keep this order.
    CProtectedRWBlock overlay(frame.Mm(), frame.Log(), device, nullptr, false);
    if (!overlay.IsValid()) {
        return ReportError(frame.Log(), api::kErrNoMemory, kUnit, __LINE__);
    }
    Mount probe(frame.Mm(), frame.Registry());
    // A failed mount is returned without logging, because kErrJournalNotEmpty is an expected
    // answer for ITE_ClearJournal. Callers that count it as a failure report it themselves.
    return probe.Init(&overlay, mask, type, status);
}

// For a driver that replays while it mounts: the probe replayed into its
// overlay only, so mounting the device itself brings the journal home, in
// the driver's own write order. A second probe must find nothing to replay.
Result ReplayByMount(EntryFrame& frame, api::IDeviceRWBlock* device, uint64_t type) {
    {
        // The inner scope unmounts before the flush below, so the flush also covers whatever the
        // unmount writes. Only the type found by the probe is tried.
        Mount mount(frame.Mm(), frame.Registry());
        uint64_t mounted = 0;
        if (Result r = mount.Init(device, type, &mounted); r != api::kOk) {
            return ReportError(frame.Log(), r, kUnit, __LINE__);
        }
    }
    if (Result r = device->Flush(0); r != api::kOk) {
        return ReportError(frame.Log(), r, kUnit, __LINE__);
    }
    uint64_t mounted = 0;
    uint64_t status = 0;
    if (Result r = ProbeMount(frame, device, type, &mounted, &status); r != api::kOk) {
        return ReportError(frame.Log(), r, kUnit, __LINE__);
    }
    // The replay flag on this second probe means the journal was still there after the real mount,
    // so the volume is not reported as cleared.
    if ((status & VOZD::kMountJournalReplayed) != 0) {
        return ReportError(frame.Log(), api::kErrJournalNotEmpty, kUnit, __LINE__);
    }
    return api::kOk;
}

// Asks the driver of `type` to replay and clear its journal on `target`.
// Seen read-only, the driver mounts without replaying on its own; the
// control then writes through, in the driver's own order.
Result Replay(EntryFrame& frame, api::IDeviceRWBlock* target, uint64_t type) {
    CRoRWBlock readOnly(target, /*passWrites=*/true);
    Mount mount(frame.Mm(), frame.Registry());
    uint64_t mounted = 0;
    Result r = mount.Init(&readOnly, type, &mounted);
    if (r != api::kOk) {
        return ReportError(frame.Log(), r, kUnit, __LINE__);
    }
    // Has to be sent while the volume is mounted. The mount above went through the read-only view
    // and left the journal for this call.
    r = mount.Vozd().FsIoControl(VOZD::kIoFsResetLog, nullptr, 0, nullptr, 0, nullptr);
    if (r == api::kErrNotSupported) {
        // No control to replay with: the journal must stay as it is.
        r = api::kErrJournalNotEmpty;
    }
    if (r != api::kOk) {
        return ReportError(frame.Log(), r, kUnit, __LINE__);
    }
    // Unmounting comes before the flush, so that the flush takes in anything the driver writes
    // while closing.
    mount.Unmount();
    return target->Flush(0);
}

// A trial on a copy-on-write overlay first: a driver that cannot replay, or
// whose replay leaves a volume that still does not mount for writing, has
// then written nothing to the device. Only after a good trial does the
// driver replay on the device itself, where its own write order keeps the
// journal until the transactions are home.
Result ReplayJournal(EntryFrame& frame, api::IDeviceRWBlock* device, uint64_t type) {
    api::ILog* log = frame.Log();
    {
        // Lives only in this block, so the trial's writes are gone before the real replay starts
        // on the device.
        CProtectedRWBlock trial(frame.Mm(), log, device, nullptr, false);
        if (!trial.IsValid()) {
            return ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
        }
        if (Result r = Replay(frame, &trial, type); r != api::kOk) {
            return r;
        }
        uint64_t mounted = 0;
        // Puts a second overlay over the trial one, so the check sees the replayed state without
        // changing it.
        if (Result r = ProbeMount(frame, &trial, type, &mounted); r != api::kOk) {
            return ReportError(log, r, kUnit, __LINE__);
        }
    }
    // Runs the same steps as the trial, now on the device itself. A failure from here on may leave
    // part of the replay written.
    if (Result r = Replay(frame, device, type); r != api::kOk) {
        return r;
    }
    uint64_t mounted = 0;
    if (Result r = ProbeMount(frame, device, type, &mounted); r != api::kOk) {
        return ReportError(log, r, kUnit, __LINE__);
    }
    return api::kOk;
}

}  // namespace

Result ITE_ClearJournal(api::IInterface* registry, api::IDeviceRWBlock* device) {
    if (registry == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    if (device->IsReadOnly()) {
        return api::kErrReadOnly;
    }
    // The frame outlives every overlay and mount made in the helpers, which allocate from its
    // memory manager.
    EntryFrame frame(registry);
    if (Result r = frame.Open(); r != api::kOk) {
        return r;
    }
    frame.Trace("UClearJournal");
    uint64_t type = 0;
    uint64_t status = 0;
    const Result r = ProbeMount(frame, device, kAllFsTypes, &type, &status);
    // The probe mounted, but only by replaying into its overlay; the device still holds the
    // journal and needs a real mount.
    if (r == api::kOk && (status & VOZD::kMountJournalReplayed) != 0) {
        return ReplayByMount(frame, device, type);
    }
    // Covers both a volume with nothing to replay, which returns kOk with the device unwritten,
    // and any other mount failure, which is passed on as it is.
    if (r != api::kErrJournalNotEmpty) {
        return r;
    }
    // Here the probe failed, yet `type` is used: the mount must fill it in even when it answers
    // kErrJournalNotEmpty.
    return ReplayJournal(frame, device, type);
}

}  // namespace ite
