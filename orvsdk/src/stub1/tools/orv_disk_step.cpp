// The acts of a command in a step of its own: the act is planned with
// writes off, then the step is applied with writes on (with --plan only
// planned). The pending operations and stubact.log name each act.
#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/tools/orv_disk.h"

namespace {

constexpr int32_t kQuestionReport = 53;

// The command line asked for the operation: an analysis report before the
// moves is answered "go on"; any other question "no".
int32_t Answer(int32_t question, int32_t*) {
    return question == kQuestionReport ? 1 : 0;
}

}  // namespace

DiskStep::DiskStep(DiskTool& tool) : m_tool(tool) {}

bool DiskStep::Open(int32_t (*answer)(int32_t question, int32_t* record)) {
    CBaseObj::m_writeEnable = 0;
    stubAct(0, 257, reinterpret_cast<void*>(answer != nullptr ? answer : &Answer), 0);
    uint64_t step = 0;
    const uint32_t r = stubAct(0, orv::kActOpenStep, &step, sizeof step);
    if (r != 0 || step == 0) {
        std::fprintf(stderr, "cannot open a step: 0x%08X\n", r);
        return false;
    }
    m_step = step;
    return true;
}

CDisk* DiskStep::Disk(unsigned number) {
    _DISK_HANDLE_INFO h{number, 0};
    if (m_step == 0 || stubAct(m_step, orv::kActDiskHandle, &h, sizeof h) != 0 ||
        h.diskHandle == 0) {
        return nullptr;
    }
    CBaseObj* o = CBaseObj::FromHandle(h.diskHandle);
    return CDisk::Valid(o) ? static_cast<CDisk*>(o) : nullptr;
}

CPartition* DiskStep::Part(unsigned disk, unsigned index) {
    CDisk* d = Disk(disk);
    return d != nullptr ? DiskPartAt(d, index) : nullptr;
}

bool DiskStep::Ref(CBaseObj* object, _OBJ_REF* ref) {
    if (object == nullptr) {
        return false;
    }
    _OBJ_ID_QUERY q{};
    q.handle = object->GetHandle();
    if (stubAct(m_step, orv::kActObjectId, &q, sizeof q) != 0) {
        return false;
    }
    *ref = q;
    return true;
}

void DiskStep::Put(void* record, size_t handleAt, size_t idAt, CBaseObj* object) {
    _OBJ_REF ref{};
    if (Ref(object, &ref)) {
        std::memcpy(static_cast<uint8_t*>(record) + handleAt, &ref.handle, sizeof ref.handle);
        std::memcpy(static_cast<uint8_t*>(record) + idAt, &ref.id, sizeof ref.id);
    }
}

uint32_t DiskStep::Run(uint32_t code, void* record, size_t length) {
    CBaseObj::m_writeEnable = 0;
    const uint32_t r = stubAct(m_step, code, record, length);
    if (r != 0 || m_tool.plan) {
        return r;
    }
    uint64_t none = 0;
    const uint32_t applied = stubAct(m_step, orv::kActApplySteps, &none, sizeof none);
    CBaseObj::m_writeEnable = 0;
    // The apply rebuilds the model: the step is gone with its handles.
    m_step = 0;
    return applied;
}

uint32_t DiskStep::Query(uint32_t code, void* record, size_t length) {
    CBaseObj::m_writeEnable = 0;
    return stubAct(m_step, code, record, length);
}

int DiskReport(uint32_t code) {
    if (code == 0) {
        return 0;
    }
    std::fprintf(stderr, "0x%08X (%s)\n", code, getErrorDescription(int32_t(code)));
    return 1;
}
