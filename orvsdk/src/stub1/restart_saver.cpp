/*
 * Answers each request as a saver that has no restart area: those that need one fail with
 * kErrFailed, while stopping, freeing and asking the data size succeed with nothing to do. Start
 * leaves m_running false, so IsRunning stays false too.
 */
#include "restart_saver.h"

#include "core/api/result_codes.h"

// Without an area there is nothing to start, store or read.
uint32_t COrvRestartSaver::Start() {
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::Stop() {
    m_running = false;
    return 0;
}

// The size is set to 0 although the call fails, so the caller's variable never stays unset.
uint32_t COrvRestartSaver::QueryDataSpace(uint64_t* out) {
    if (out != nullptr) {
        *out = 0;
    }
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::AllocData(const uint64_t&) {
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::FreeData() {
    return 0;
}

uint32_t COrvRestartSaver::GetDataSize(uint64_t* out) {
    if (out != nullptr) {
        *out = 0;
    }
    return 0;
}

uint32_t COrvRestartSaver::ReadData(const uint64_t&, size_t, void*) {
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::WriteData(const uint64_t&, size_t, const void*) {
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::ReadCounter(uint8_t* out) {
    if (out != nullptr) {
        *out = 0;
    }
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::WriteCounter(uint8_t) {
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::InitToPossibilityCheck(CDisk*, CPartition*) {
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::InitToLogOperation(CDisk*, CPartition*) {
    return api::kErrFailed;
}
