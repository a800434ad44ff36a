#include "oper_statistic.h"

#include <cstring>

#include "macxio/model_layers.h"
#include "runtime/log_api.h"

namespace {

// The caller gets whole percents; a percent outside 0..100 (or not a
// number) must not reach the integer conversion.
uint32_t PercentWord(float percent) {
    if (!(percent > 0)) {
        return 0;
    }
    return percent >= 100 ? 100 : uint32_t(percent);
}

constexpr uint32_t kActMovePartition = 513;

}  // namespace

bool MakeRWStatistic(const _RWStat& stat, uint64_t now, _PROGRESS_RW_STATISTIC* out) {
    std::memset(out, 0, sizeof(*out));
    if ((stat.flags & 1) == 0) {
        return false;
    }
    out->readTime = stat.readTime;
    out->writeTime = stat.writeTime;
    out->readRate = stat.readTime != 0 ? stat.readBytes * 100 / stat.readTime : 0;
    out->writeRate = stat.writeTime != 0 ? stat.writeBytes * 100 / stat.writeTime : 0;
    out->bytesRead = stat.readBytes;
    out->bytesWritten = stat.writeBytes;
    if (stat.operation != kActMovePartition) {
        const uint64_t seconds = now > stat.startTime ? now - stat.startTime : 0;
        out->totalRate = seconds != 0 ? stat.totalBytes / seconds : 0;
        out->totalBytes = stat.totalBytes;
        std::memcpy(&out->secondCounter, stat.reserved28, sizeof(out->secondCounter));
    }
    return true;
}

uint32_t EmptyProgressOpen(_PROGRESS_OPERATION_LIST*, void**) {
    return 0;
}
uint32_t EmptyProgressClose(void*) {
    return 0;
}
uint32_t EmptyProgressSetOperation(void*, uint32_t) {
    return 0;
}
uint32_t EmptyProgressSetPersent(void*, uint32_t, uint32_t) {
    return 0;
}
uint32_t EmptyProgressSetComment(void*, uint32_t, uint32_t, const char*) {
    return 0;
}
uint32_t EmptyProgressTeletype(void*, uint32_t, uint32_t, const char*, int) {
    return 0;
}
uint32_t EmptyProgressRWStatistic(void*, uint32_t, _PROGRESS_RW_STATISTIC*) {
    return 0;
}
uint32_t EmptyProgressSetBreakCallback(uint32_t (*)(int)) {
    return 0;
}
// The default asks the caller's own critical-answer function (none: no
// break).
uint32_t EmptyProgressAskBreakConfirmation(uint32_t, int confirm, int breakDisabled) {
    int32_t word = confirm == 0 ? 2 : (breakDisabled != 0 ? 1 : 0);
    return ExternCritAns != nullptr ? uint32_t(ExternCritAns(kCritQuestionBreak, &word)) : 0;
}
uint32_t EmptyProgressEnableCancel(void*, int) {
    return 0;
}
uint32_t EmptyProgressSetOperationError(void*, uint32_t, uint32_t) {
    return 0;
}
uint32_t EmptyProgressSetState(void*, uint32_t) {
    return 0;
}
uint32_t EmptyProgressSetOperationObject(void*, uint32_t, uint32_t, uint16_t) {
    return 0;
}

PROGRESS_FUNCTIONS g_progressFuncs = {
    &EmptyProgressOpen,
    &EmptyProgressClose,
    &EmptyProgressSetOperation,
    &EmptyProgressSetPersent,
    &EmptyProgressSetComment,
    &EmptyProgressTeletype,
    &EmptyProgressRWStatistic,
    &EmptyProgressSetBreakCallback,
    &EmptyProgressAskBreakConfirmation,
    &EmptyProgressEnableCancel,
    &EmptyProgressSetOperationError,
    &EmptyProgressSetState,
    &EmptyProgressSetOperationObject,
};

COperStatistic* g_pOperStat = nullptr;

// Kind 0: the statistic is no object of the disk model.
COperStatistic::COperStatistic(PROGRESS_FUNCTIONS* functions, void* handle, IModelLayers* layers)
    : CContainer(0), m_handle(handle), m_pFunctions(functions), m_layers(layers) {
    m_runStart = m_operationStart = m_subOperationStart = GetTime();
    g_pOperStat = this;
    ResetShares();
}

COperStatistic::~COperStatistic() {
    if (g_pOperStat == this) {
        g_pOperStat = nullptr;
    }
}

uint32_t COperStatistic::Create(PROGRESS_FUNCTIONS* functions) {
    m_pFunctions = functions;
    return 0;
}

uint32_t COperStatistic::Open() {
    m_runStart = GetTime();
    if (m_pFunctions != nullptr) {
        if (m_pFunctions->Open != nullptr) {
            auto* list = m_operations.empty()
                             ? nullptr
                             : reinterpret_cast<_PROGRESS_OPERATION_LIST*>(m_operations.data());
            m_pFunctions->Open(list, &m_handle);
        }
        IBreakPoll* breaks = m_layers != nullptr ? m_layers->Breaks() : nullptr;
        IBreakPoll::BreakFunction function =
            breaks != nullptr ? breaks->CallerBreakFunction() : nullptr;
        if (m_pFunctions->SetBreakCallback != nullptr && function != nullptr) {
            m_pFunctions->SetBreakCallback(function);
        }
    }
    return SetOperation(m_currentOperation);
}

uint32_t COperStatistic::Close() {
    if (m_pFunctions != nullptr && m_pFunctions->Close != nullptr) {
        m_pFunctions->Close(m_handle);
    }
    return 0;
}

uint32_t COperStatistic::SetOperations(const _PROGRESS_OPERATION_LIST* list) {
    if (list == nullptr) {
        return api::kEngNoMemory;
    }
    if (list->size < 12) {
        return api::kEngBadParam;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(list);
    m_operations.assign(bytes, bytes + list->size);
    m_operationsCount = list->count;
    m_currentOperation = 0;
    return 0;
}

uint32_t COperStatistic::SetOperation(uint32_t index) {
    ResetShareLimits();
    m_operationStart = GetTime();
    m_currentOperation = index;
    if (m_pFunctions != nullptr && m_pFunctions->SetOperation != nullptr) {
        m_pFunctions->SetOperation(m_handle, index);
    }
    return SetSubOperation();
}

uint32_t COperStatistic::SetSubOperation() {
    m_subOperationStart = GetTime();
    m_subOperPercent = 0;
    return 0;
}

uint32_t COperStatistic::NextOperation() {
    if (m_operationsCount == 0) {
        m_operationsCount = 1;
    }
    if (m_currentOperation + 1 < m_operationsCount) {
        SetOperation(m_currentOperation + 1);
        SetMainPercent(float(m_currentOperation * 100 / m_operationsCount));
    }
    return 0;
}

uint32_t COperStatistic::GetCurrentOperationNumber() {
    return m_currentOperation;
}

uint32_t COperStatistic::GetOperationsNumber() {
    return m_operationsCount;
}

void COperStatistic::Report(uint32_t level, float percent, uint64_t start,
                            const _PROGRESS_RW_STATISTIC* statistics) {
    if (m_pFunctions == nullptr) {
        return;
    }
    if (m_pFunctions->SetPersent != nullptr) {
        m_pFunctions->SetPersent(m_handle, level, PercentWord(percent));
    }
    _PROGRESS_RW_STATISTIC record;
    if (statistics != nullptr) {
        record = *statistics;
    } else {
        std::memset(&record, 0, sizeof(record));
    }
    GetEstimatedTime(start, GetTime(), percent, record.elapsedHours, record.elapsedMinutes,
                     record.elapsedSeconds, record.remainingHours, record.remainingMinutes,
                     record.remainingSeconds);
    if (m_pFunctions->RWStatistic != nullptr) {
        m_pFunctions->RWStatistic(m_handle, level, &record);
    }
}

uint32_t COperStatistic::SetMainPercent(float percent) {
    if (percent == m_mainPercent && !IsTimeToUpdate()) {
        return 0;
    }
    m_mainPercent = percent;
    Report(kPercentMain, percent, m_runStart, nullptr);
    return 0;
}

float COperStatistic::GetMainPercent() {
    return m_mainPercent;
}

uint32_t COperStatistic::SetOperPercent(float percent, const _PROGRESS_RW_STATISTIC* statistics) {
    percent = MapToShare(percent);
    if (percent != m_operPercent || IsTimeToUpdate()) {
        m_operPercent = percent;
        Report(kPercentOperation, percent, m_operationStart, statistics);
    }
    // Before the operations are known the run is one operation.
    const float count = float(m_operationsCount != 0 ? m_operationsCount : 1);
    SetMainPercent(float(m_currentOperation) * 100 / count + percent / count);
    return 0;
}

float COperStatistic::GetOperPercent() {
    return m_operPercent;
}

uint32_t COperStatistic::SetSubOperPercent(float percent) {
    if (percent < 0) {
        percent = m_operPercent;
    }
    if (percent != m_subOperPercent || IsTimeToUpdate()) {
        m_subOperPercent = percent;
        Report(kPercentSubOperation, percent, m_subOperationStart, nullptr);
    }
    return 0;
}

uint32_t COperStatistic::Teletype(uint32_t first, uint32_t second, const char* text,
                                  int carriageReturn) {
    // The running text is the caller's to show or not; the log keeps it
    // with the rest of the run.
    if (text != nullptr && text[0] != '\0') {
        const size_t n = std::strlen(text);
        logprintf("Teletype: %.*s\n", int(text[n - 1] == '\n' ? n - 1 : n), text);
    }
    if (m_pFunctions != nullptr && m_pFunctions->Teletype != nullptr) {
        m_pFunctions->Teletype(m_handle, first, second, text, carriageReturn);
    }
    return 0;
}

uint32_t COperStatistic::Teletype(const char* text) {
    return Teletype(1, 0xFFFFFFFF, text, 0);
}

uint32_t COperStatistic::GetCurrentOperationCode() {
    // The list's own size bounds what is read, whatever its count says.
    const size_t codes = m_operations.size() >= 8 ? (m_operations.size() - 8) / 4 : 0;
    if (m_currentOperation >= codes) {
        return 0;
    }
    uint32_t code;
    std::memcpy(&code, m_operations.data() + 8 + 4 * size_t(m_currentOperation), 4);
    return code;
}

uint32_t COperStatistic::AskBreakConfirmation(uint32_t code, int confirm, int breakDisabled) {
    if (code == 0) {
        code = GetCurrentOperationCode();
    }
    if (m_pFunctions == nullptr || m_pFunctions->AskBreakConfirmation == nullptr) {
        return 0;
    }
    return m_pFunctions->AskBreakConfirmation(code, confirm != 0, breakDisabled != 0);
}

uint8_t COperStatistic::GetBreakFlags() {
    IBreakPoll* breaks = m_layers != nullptr ? m_layers->Breaks() : nullptr;
    return breaks != nullptr ? breaks->TakeBreakFlags() : 0;
}

uint32_t COperStatistic::EnableCancel() {
    if (m_pFunctions != nullptr && m_pFunctions->EnableCancel != nullptr) {
        m_pFunctions->EnableCancel(m_handle, 1);
    }
    return 0;
}

uint32_t COperStatistic::DisableCancel() {
    if (m_pFunctions != nullptr && m_pFunctions->EnableCancel != nullptr) {
        m_pFunctions->EnableCancel(m_handle, 0);
    }
    return 0;
}

uint32_t COperStatistic::SetOperError(uint32_t code) {
    if (m_pFunctions != nullptr && m_pFunctions->SetOperationError != nullptr) {
        m_pFunctions->SetOperationError(m_handle, m_currentOperation, code);
    }
    return 0;
}

uint32_t COperStatistic::SetOperObject(uint32_t disk, uint32_t partition, uint16_t letter) {
    if (m_pFunctions != nullptr && m_pFunctions->SetOperationObject != nullptr) {
        m_pFunctions->SetOperationObject(m_handle, disk, partition, letter);
    }
    return 0;
}

bool COperStatistic::IsLastOperation() {
    return m_currentOperation + 1 == m_operationsCount;
}

uint32_t COperStatistic::SetOperationComment(uint32_t kind, uint32_t second, const void* data) {
    if (m_pFunctions != nullptr && m_pFunctions->SetComment != nullptr) {
        m_pFunctions->SetComment(m_handle, kind, second, static_cast<const char*>(data));
    }
    return 0;
}

uint32_t COperStatistic::NotifyMainSubOperationHasBegun() {
    m_operationStart = m_subOperationStart = GetTime();
    return 0;
}

bool COperStatistic::IsTimeToUpdate() {
    const uint64_t now = GetTime();
    if (now == m_lastUpdate) {
        return false;
    }
    m_lastUpdate = now;
    return true;
}
