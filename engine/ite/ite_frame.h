// What every entry of the copy engine shares: the registry it can hand out,
// the child log and memory manager of one call, the frame of an entry
// (argument checks, trace, progress bar, release on every way out), error
// reporting with the source banner, the user's break question and the
// profiling printer.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace api {

// Identifier of a profiled counter.
struct PCounterId {
    uint64_t key;
};

// One sample of a counter; the low byte of its key is its kind.
struct PCounterSample {
    uint64_t key;
    int64_t time;
    int64_t count;
};

// The performance counter service. Only the enumeration is used here.
class CPerfCounter {
public:
    // The sample at `index` of the counter `id`: 0 for the last one,
    // kErrMoreData while more follow; `found` tells whether `out` was filled.
    virtual int32_t QueryCounter(const PCounterId& id, PCounterSample* out, uint32_t flags,
                                 uint32_t index, bool* found) = 0;

protected:
    ~CPerfCounter() = default;
};

}  // namespace api

namespace ite {

using api::Result;

// Trace masks and indents of the engine's logs.
inline constexpr uint32_t kTraceWarn = 2;
inline constexpr uint32_t kTraceStep = 4;
inline constexpr uint32_t kTraceSummary = 8;
inline constexpr uint32_t kTracePhase = 16;
inline constexpr uint32_t kTraceObject = 32;
inline constexpr uint32_t kTraceObjectDetail = 64;
inline constexpr uint32_t kTraceRun = 128;

// The registry the engine hands to callers that have none of their own.
// It owns its entries, never the services.
class VInterface : public api::IInterface, public api::CMemBased<VInterface> {
public:
    explicit VInterface(api::IMemoryManager* mm);
    VInterface(const VInterface&) = delete;
    VInterface& operator=(const VInterface&) = delete;

    void Destroy() override;
    void* QueryInterface(uint32_t id) override;
    // Saving null keeps the entry, so the id then answers null.
    int32_t SaveInterface(uint32_t id, void* service) override;
    virtual ~VInterface();

private:
    struct Node {
        Node* next;
        Node* prev;
        uint32_t id;
        void* service;
    };
    Node* Find(uint32_t id);
    void FreeNodes();

    Node m_head;
};

// A new empty registry from `mm`, released by the caller with Destroy.
Result ITE_CreateIInterface(api::IMemoryManager* mm, api::IInterface** out);

// The child log "ite" of the registry's log, or null; released with Release.
api::ILog* CreateIteLog(api::IInterface* registry);
// A child of the registry's memory manager, or null; released with Destroy.
api::IMemoryManager* CreateIteMm(api::IInterface* registry);

// Logs `code` once where it is first seen, with the source name
// ("core/utree", "commands/ucopy", ...) and the build banner. Returns `code`.
Result ReportError(api::ILog* log, Result code, const char* unit, int line);
// Also records the failure as the log's root error, with module "ite".
Result ReportRootError(api::ILog* log, Result code, const char* unit, int line,
                       const char* function, const char* item);

// Cluster and sector numbers of a file tree are 32-bit, all ones meaning
// none (sparse): a volume with more units than that is refused with
// kErrNotSupported (logged with `what`), never cut to the low 32 bits.
inline constexpr uint64_t kMaxTreeUnits = 0xFFFFFFFFull;
Result CheckUnitCount(api::ILog* log, uint64_t units, const char* what);

// The question asked before a half-changed file system is left: 0 to go
// on, kErrCancelled when the user asked to break and confirmed it.
Result CheckBreak(api::IMessage* sink);
inline constexpr const char* kBreakQuestion =
    "If you break the operation file system will be inconsistancy\n"
    "Do you really want to break the operation?";

// Prints the samples of one counter, a line each. The variable names, up to
// a null, replace the names of kinds 1, 2, ... (kind 0 is "Block").
void ProfPrintBlock(api::ILog* log, api::CPerfCounter* counter, const char* name,
                    const api::PCounterId& id, ...);

// The frame of one entry call: its child log and memory manager, the
// services it uses, released on every way out by the destructor.
//
//   EntryFrame frame(registry);
//   if (Result r = frame.Open(); r != api::kOk) return r;
//   frame.Trace("ITE_Something x=%d", x);
//   return frame.RunWithBar("Doing...", [&] { return work(frame); });
class EntryFrame {
public:
    explicit EntryFrame(api::IInterface* registry);
    ~EntryFrame();
    EntryFrame(const EntryFrame&) = delete;
    EntryFrame& operator=(const EntryFrame&) = delete;

    // kErrInvalid for a null registry (nothing made) or when no child
    // memory manager could be made.
    Result Open();

    api::IInterface* Registry() const { return m_pRegistry; }
    api::ILog* Log() const { return m_pLog; }
    api::IMemoryManager* Mm() const { return m_pMm; }
    api::IMessage* Sink() const { return m_pSink; }
    template <class T>
    T* Service(uint32_t id) const {
        return m_pRegistry ? m_pRegistry->Query<T>(id) : nullptr;
    }

    // The entry's line: mask 4, indent 2; nothing without a log.
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Opens the bar (when there is a sink), runs the work and closes the
    // bar whatever the work answered; returns the work's result.
    template <class Work>
    Result RunWithBar(const char* barText, Work&& work) {
        if (m_pSink != nullptr) {
            m_pSink->OpenBar("%s", barText);
        }
        Result r = work();
        if (m_pSink != nullptr) {
            m_pSink->CloseBar();
        }
        return r;
    }

private:
    api::IInterface* m_pRegistry;
    api::ILog* m_pLog = nullptr;
    api::IMemoryManager* m_pMm = nullptr;
    api::IMessage* m_pSink = nullptr;
};

// Lets a volume whose file system needs journal recovery be opened again.
// The driver replays and clears its journal first on a copy-on-write
// overlay; only when that leaves a volume that mounts for writing does it
// replay on `device`. A driver that cannot replay leaves the device
// untouched and the entry answers kErrJournalNotEmpty.
Result ITE_ClearJournal(api::IInterface* registry, api::IDeviceRWBlock* device);

}  // namespace ite
