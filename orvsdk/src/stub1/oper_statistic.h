// The operation statistic of a run: the main, operation and sub-operation
// percents, the running text and the stage comments, passed to the progress
// functions the caller registered. One statistic is current at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base_obj.h"
#include "engine_services.h"
#include "orv/acts.h"

// Fills `out` from the engine's read/write statistics as of `now` (seconds
// of the wall clock); the time fields stay 0. False, with `out` zeroed,
// while the statistics switch is off. A partition move carries no byte
// total, so its total, total rate and second counter are 0.
bool MakeRWStatistic(const _RWStat& stat, uint64_t now, _PROGRESS_RW_STATISTIC* out);

// The defaults: each does nothing and answers 0.
uint32_t EmptyProgressOpen(_PROGRESS_OPERATION_LIST* operations, void** handle);
uint32_t EmptyProgressClose(void* handle);
uint32_t EmptyProgressSetOperation(void* handle, uint32_t index);
uint32_t EmptyProgressSetPersent(void* handle, uint32_t level, uint32_t percent);
uint32_t EmptyProgressSetComment(void* handle, uint32_t category, uint32_t index, const char* text);
uint32_t EmptyProgressTeletype(void* handle, uint32_t first, uint32_t second, const char* text,
                               int carriageReturn);
uint32_t EmptyProgressRWStatistic(void* handle, uint32_t level, _PROGRESS_RW_STATISTIC* statistics);
uint32_t EmptyProgressSetBreakCallback(uint32_t (*breakFunction)(int));
uint32_t EmptyProgressAskBreakConfirmation(uint32_t actCode, int confirm, int breakDisabled);
uint32_t EmptyProgressEnableCancel(void* handle, int enable);
uint32_t EmptyProgressSetOperationError(void* handle, uint32_t index, uint32_t code);
uint32_t EmptyProgressSetState(void* handle, uint32_t state);
uint32_t EmptyProgressSetOperationObject(void* handle, uint32_t disk, uint32_t partition,
                                         uint16_t letter);

// The engine's copy of the caller's table; starts with the defaults.
extern PROGRESS_FUNCTIONS g_progressFuncs;

inline constexpr uint32_t kPercentMain = 0;
inline constexpr uint32_t kPercentOperation = 1;
inline constexpr uint32_t kPercentSubOperation = 2;

class IModelLayers;

class COperStatistic : public CContainer {
public:
    // Becomes the current statistic. The table is read at every call, so
    // entries the caller replaces later take effect at once. The break
    // function handed to the caller and the break flags come from the
    // layers' break poll; without one (or without layers) a run offers no
    // break function and reads no flags.
    explicit COperStatistic(PROGRESS_FUNCTIONS* functions = &g_progressFuncs,
                            void* handle = nullptr, IModelLayers* layers = nullptr);
    ~COperStatistic() override;

    // The table the run reports to.
    virtual uint32_t Create(PROGRESS_FUNCTIONS* functions);
    // Starts the run: the caller's Open with the operation list, the break
    // function, then the current operation.
    virtual uint32_t Open();
    virtual uint32_t Close();
    // A private copy of the list; 0x1001A without one, 0x10060 for a list
    // of fewer than 12 bytes.
    virtual uint32_t SetOperations(const _PROGRESS_OPERATION_LIST* list);
    virtual uint32_t SetOperation(uint32_t index);
    virtual uint32_t SetSubOperation();
    virtual uint32_t GetCurrentOperationNumber();
    virtual uint32_t GetOperationsNumber();
    virtual uint32_t NextOperation();
    virtual uint32_t SetMainPercent(float percent);
    virtual float GetMainPercent();
    // Also moves the main percent to the operation's share of the run.
    virtual uint32_t SetOperPercent(float percent, const _PROGRESS_RW_STATISTIC* statistics);
    virtual float GetOperPercent();
    // A negative percent repeats the operation percent.
    virtual uint32_t SetSubOperPercent(float percent);
    virtual uint32_t Teletype(uint32_t first, uint32_t second, const char* text,
                              int carriageReturn);
    virtual uint32_t Teletype(const char* text);
    // The act code of the current operation; 0 without a list.
    virtual uint32_t GetCurrentOperationCode();
    // Code 0 stands for the current operation's act.
    virtual uint32_t AskBreakConfirmation(uint32_t code, int confirm, int breakDisabled);
    virtual uint8_t GetBreakFlags();
    virtual uint32_t SetOperationComment(uint32_t kind, uint32_t second, const void* data);
    virtual uint32_t EnableCancel();
    virtual uint32_t DisableCancel();
    virtual uint32_t SetOperError(uint32_t code);
    virtual uint32_t SetOperObject(uint32_t disk, uint32_t partition, uint16_t letter);
    virtual uint32_t NotifyMainSubOperationHasBegun();
    virtual bool IsLastOperation();
    // True once per second of the wall clock.
    virtual bool IsTimeToUpdate();

    // A step that went wrong without failing the operation (a fix-up that
    // could not be made): the operation ends as a success with warnings.
    void AddWarning(uint32_t code) {
        if (m_warnings++ == 0) {
            m_firstWarning = code;
        }
    }
    uint32_t GetWarnings() const { return m_warnings; }
    uint32_t GetFirstWarning() const { return m_firstWarning; }

protected:
    // Reports one level: percent, then the statistics with the estimated
    // times since `start`.
    void Report(uint32_t level, float percent, uint64_t start,
                const _PROGRESS_RW_STATISTIC* statistics);

    void* m_handle;
    PROGRESS_FUNCTIONS* m_pFunctions;
    IModelLayers* m_layers;
    std::vector<uint8_t> m_operations;
    uint32_t m_operationsCount = 0;
    uint32_t m_currentOperation = 0;
    float m_mainPercent = 0;
    float m_operPercent = 0;
    float m_subOperPercent = 0;
    uint64_t m_runStart;
    uint64_t m_operationStart;
    uint64_t m_subOperationStart;
    uint64_t m_lastUpdate = 0;
    uint32_t m_warnings = 0;
    uint32_t m_firstWarning = 0;
};

// The current statistic, or null.
extern COperStatistic* g_pOperStat;

// What engine code reports through; each acts on the current statistic and
// does nothing without one. An operation percent inside low..high of the
// current operation (0 and 100: the whole operation) also goes out as the
// sub-operation percent.
void stub1SetOperPercent(float percent, float low, float high);
void stub1SetOperStatistic(const _PROGRESS_RW_STATISTIC* statistics, float percent, float low,
                           float high);
void stub1SetSubOperPercent(float percent);
void stub1NewSubOperation();
void stub1SetOperObject(uint32_t disk, uint32_t partition, uint16_t letter);
// Codes 21 and 37 of the status entry point; also the part of the current
// share (below) that the next step fills: every operation percent reported
// from then on lands in low..high of it.
void stub1PutStatPercentLimits(float low, float high);

// An operation percent of the running step as a percent of the whole
// operation (itself when no share or limits are set).
float MapToShare(float percent);
// Back to the whole operation: no share, no limits.
void ResetShares();
// The limits of a finished operation do not carry into the next one.
void ResetShareLimits();

// The share of the current operation that one step of it fills, for the
// time the object lives: the step's operation percents (0 to 100) land in
// low..high of the part its caller gave it, so the steps of one operation
// follow each other on the bar instead of each starting it again. Shares
// nest; the limits of stub1PutStatPercentLimits divide the innermost. When
// the step ends its share is reported full.
class CProgressShare {
public:
    CProgressShare(float low, float high);
    // Step `index` of `count` equal steps.
    CProgressShare(uint32_t index, uint32_t count);
    ~CProgressShare();
    CProgressShare(const CProgressShare&) = delete;
    CProgressShare& operator=(const CProgressShare&) = delete;

private:
    float m_savedLow, m_savedHigh, m_savedLimitLow, m_savedLimitHigh;
};

// The engine's status entry point: progress bars split into sub-ranges.
void EmptyPutStat(uint32_t code, void* data);
using PutStatProc = void (*)(uint32_t code, void* data);
extern PutStatProc PutStat;
// Back to one bar over the whole range.
void ResetPutStat();
