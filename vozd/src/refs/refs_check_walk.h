// What the checks of both ReFS versions share: the read-only device a
// check mounts through, and the walk over every directory and file below
// a root through the framework's objects (iterative, depth-bounded, every
// directory once, every file's data read), counting into a summary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"

namespace VOZD {

// The device the check mounts: reads go through, writes and discards are
// refused, so a mount that failed to hold back a write cannot reach the
// caller's device. The caller's device is neither closed nor destroyed.
class CRefsReadOnlyDevice final : public api::CRWBlockA {
public:
    explicit CRefsReadOnlyDevice(api::IDeviceRWBlock* inner) : api::CRWBlockA(inner) {}
    ~CRefsReadOnlyDevice() = default;

    bool IsReadOnly() const override { return true; }
    Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++m_refused;
        return api::kErrReadOnly;
    }
    Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        ++m_refused;
        return api::kErrReadOnly;
    }
    Result Flush(uint32_t) override { return api::kOk; }
    Result Close() override { return api::kOk; }
    void Destroy() override {}

    uint64_t Refused() const { return m_refused; }

private:
    uint64_t m_refused = 0;
};

// The check entry of both versions: the services a check needs
// (kErrInvalid without one), all-zero options when none are given, the
// note that bad blocks are not looked for; then the check object `make()`
// answers (kErrNoMemory when none) checks the device, its summary reaches
// the caller whatever the check answered, and `finish(check)` ends it.
template <class Make, class Finish>
Result RefsCheckEntry(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                      const OptCheck* options, CHKDSK_INFO* info, Make make, Finish finish) {
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr || sink == nullptr) {
        return api::kErrInvalid;
    }
    const OptCheck none = {};
    if (options == nullptr) {
        options = &none;
    }
    if (options->scanBad != 0) {
        sink->PutMessage(api::kMsgInfo, "Bad blocks recovery is not implemented.");
    }
    auto* check = make();
    if (check == nullptr) {
        return api::kErrNoMemory;
    }
    const Result status = check->DoCheck(sink, device, options);
    if (info != nullptr) {
        *info = check->Summary();
    }
    finish(check);
    return status;
}

// Whether a name from a directory entry may be handed to a caller: not
// empty, no '/' or NUL, not "." or "..". `units` 16-bit units of UTF-16.
bool RefsCheckNameUsable(const uint16_t* name, uint32_t units);

// Whether a walk's status is damage it met (the check's finding) rather
// than a failure that kept it from running.
bool RefsCheckIsDamage(Result status);

// What a check adds for each file the walk opens (the file is still open;
// a failure ends the walk with it).
class RefsCheckFileVisitor {
public:
    virtual Result OnFile(CFSObject* file) = 0;

protected:
    ~RefsCheckFileVisitor() = default;
};

class RefsCheckWalk {
public:
    // The walk counts into `summary` (files in RecordsChecked and Files,
    // directories below the root, allocated bytes in FileBytes).
    RefsCheckWalk(api::IBaseMemoryManager* mm, api::IBaseLog* log, CHKDSK_INFO* summary,
                  uint32_t depthLimit, uint64_t directoryLimit)
        : m_pMM(mm),
          m_pLog(log),
          m_summary(summary),
          m_depthLimit(depthLimit),
          m_directoryLimit(directoryLimit) {}

    // Walks the tree below `dir` (not destroyed). Damage met ends the walk
    // with kErrInconsistent; other failures end it with their status.
    Result Walk(api::IMessage* sink, CDir* dir);
    // Called for each file after its data was read (none by default).
    void SetFileVisitor(RefsCheckFileVisitor* visitor) { m_visitor = visitor; }
    // Directory entries the walk refused (names no caller may be handed)
    // and cycles it found.
    uint64_t BadEntries() const { return m_badEntries; }

private:
    void CountEntry(const FileInfo& info);

    api::IBaseMemoryManager* m_pMM;
    api::IBaseLog* m_pLog;
    CHKDSK_INFO* m_summary;
    uint32_t m_depthLimit;
    uint64_t m_directoryLimit;
    uint64_t m_badEntries = 0;
    RefsCheckFileVisitor* m_visitor = nullptr;
};

}  // namespace VOZD
