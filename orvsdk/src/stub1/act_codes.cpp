#include <cstring>

#include "log_api.h"
#include "stub1man.h"
#include "stub_entry.h"

namespace {

// The step acts read and write one manager handle; 0 stands for the first
// manager.
uint32_t StepAct(CStubMan* man, int32_t code, void* record, uint64_t length) {
    if (record == nullptr || length < 8) {
        return ORV_ERROR(0x1101A);
    }
    void* out = nullptr;
    uint32_t r = 0;
    switch (code) {
        case 258:
            r = man->OpenStep(&out);
            break;
        case 259:
            r = man->CloseStep(&out);
            break;
        case 260:
            r = man->GetPrevMan(&out);
            break;
        default:
            r = man->GetNextMan(&out);
            break;
    }
    if (r == 0) {
        auto* step = static_cast<CStubMan*>(out);
        uint64_t handle = (step == nullptr || step == CStubMan::m_pMan) ? 0 : step->GetHandle();
        std::memcpy(record, &handle, sizeof handle);
    }
    return r;
}

}  // namespace

uint32_t StubActCodes(CStubMan* man, int32_t code, void* record, uint64_t length) {
    if (code < 0 || code > 943) {
        return 0x10093;
    }
    switch (code) {
        case 258:
        case 259:
        case 260:
        case 261:
            return StepAct(man, code, record, length);
        case 529:
            return man->ValidateSteps();
        default:
            // Served by operations this engine does not have yet.
            return 0x100A4;
    }
}
