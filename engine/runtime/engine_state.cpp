/*
 * Holds the settings that the engine entry shares with lower layers. Until they are set, the
 * statistics and trace levels are zero, no disk report is registered and StubDefaultCritAns
 * accepts a requested break.
 */
#include "runtime/engine_state.h"

_RWStat RWStat{};
CritAnsProc CritAns = &StubDefaultCritAns;
int32_t IgnoreSIP = 0;

namespace {

EngineTraceLevels g_levels = {};
IDiskIOReport* g_diskIOReport = nullptr;

}  // namespace

int32_t StubDefaultCritAns(int32_t question, int32_t* parameter) {
    (void)parameter;
    return question == kCritQuestionBreak ? 1 : 0;
}

void SetEngineTraceLevels(const EngineTraceLevels& levels) {
    g_levels = levels;
}

EngineTraceLevels GetEngineTraceLevels() {
    return g_levels;
}

void SetDiskIOReport(IDiskIOReport* report) {
    g_diskIOReport = report;
}

IDiskIOReport* GetDiskIOReport() {
    return g_diskIOReport;
}
