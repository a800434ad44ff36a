// The message sink the engine gives a driver operation (shrink, extend,
// check, format, wipe): it scales the driver's position into the
// operation's share of the engine's run, sends the driver's texts as
// running-text lines, turns the driver's questions into the host's
// critical-answer questions and answers the driver's break polls.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/api/message.h"
#include "macxio/model_layers.h"
#include "stub1/engine_services.h"
#include "stub1/oper_statistic.h"

// Question the host is asked for a driver's message box.
inline constexpr int32_t kCritQuestionMessageBox = 273;

// The record of question 273; the host's callback gets its address in
// place of the usual 32-bit parameter.
struct VOZDMessageBoxQuestion {
    const char* text;
    uint32_t flags;
};

class VOZDBasicMessagesHandler : public api::IMessage {
public:
    // `count` sub-operations share the range start..end percent of the
    // engine's operation: 0 none, -1 the operation percent is left alone.
    VOZDBasicMessagesHandler(int16_t count, bool traceTeletype, float start, float end);
    VOZDBasicMessagesHandler(const VOZDBasicMessagesHandler&) = delete;
    VOZDBasicMessagesHandler& operator=(const VOZDBasicMessagesHandler&) = delete;

    __attribute__((format(printf, 2, 3))) int32_t OpenBar(const char* format, ...) override;
    int32_t CloseBar() override;
    __attribute__((format(printf, 4, 5))) int32_t NewProgress(uint32_t flags,
                                                              const uint64_t& maximum,
                                                              const char* format, ...) override;
    uint64_t GetMax() override;
    int32_t SetPos(const uint64_t& position) override;
    uint64_t GetPos() override;
    int32_t StepIt(const uint64_t& step) override;
    uint32_t GetPercent() override;
    int32_t SetDataRate(const uint64_t& bytes, uint32_t milliseconds, uint32_t kind) override;
    __attribute__((format(printf, 3, 4))) int32_t PutMessage(uint32_t type, const char* format,
                                                             ...) override;
    __attribute__((format(printf, 3, 4))) int32_t MessageBox(uint32_t type, const char* format,
                                                             ...) override;
    int32_t SyncRequest(uint32_t code, void* record) override;
    bool IsBreak(bool clear) override;
    void Destroy() override;

    // Zeroes the engine's read/write statistics when asked to by Init.
    virtual ~VOZDBasicMessagesHandler();

    // A null statistic means the engine's current one, looked up at each
    // report; a null callback the engine's critical-answer function.
    virtual int32_t Init(_RWStat* statistics, bool clearStatistics, COperStatistic* operStatistic,
                         CritAnsProc question);
    // The position's percent within start..end.
    virtual int32_t GetRelativePercent();
    // The next type 4 message box answers "break" without asking.
    virtual void IntendBreak();
    virtual int16_t SubOperationsNumber();
    virtual void SetHandledFlag(bool handled);
    virtual bool IsRequestHandled();
    // The text in the handler's buffer, or null when it cannot be formatted
    // within 7168 bytes.
    virtual const char* FormatMessage(const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));

protected:
    COperStatistic* Statistic() const;
    // Raised by every NewProgress of a handler with sub-operations.
    uint64_t SubOperationIndex() const { return m_index; }
    bool IsMainSubOperation() const { return m_mainSubOperation; }

private:
    int32_t Ask(int32_t question, int32_t* parameter);
    // The translated format, formatted; null when there is no text.
    const char* Translated(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    char* m_buffer = nullptr;
    uint64_t m_maximum = 0;
    uint64_t m_position = 0;
    uint64_t m_lastPercent = 0;
    float m_start;
    float m_end;
    uint64_t m_index;
    int16_t m_count;
    bool m_breakPending = false;
    bool m_requestHandled = false;
    bool m_traceTeletype;
    bool m_mainSubOperation = false;
    _RWStat* m_rwstat = nullptr;
    bool m_clearStatistics = true;
    COperStatistic* m_operStatistic = nullptr;
    CritAnsProc m_question = nullptr;
};

// The sink of a driver run that is one step inside a larger engine
// operation (a file-system resize within a move or a redistribution): it
// reports into the part of the operation its caller set with
// stub1PutStatPercentLimits or a CProgressShare. The driver's
// sub-operations follow one another there: a main one takes what is left,
// any other half of it, so the percent moves during each of them and never
// goes back.
class VOZDStepMessagesHandler : public VOZDBasicMessagesHandler {
public:
    VOZDStepMessagesHandler();
    int32_t SetPos(const uint64_t& position) override;

private:
    uint64_t m_seenIndex = 0;
    float m_from = 0;
    float m_span = 0;
    float m_reported = 0;
};

// The engine's driver and copy runs report through these handlers: a
// sub-operation count of -1 (a run inside the caller's bar) gets a step
// handler, any other count a basic handler over the whole operation. The
// engine entry hands it to the disk model.
class EngineProgressSinks final : public IProgressSinks {
public:
    api::IMessage* CreateSink(int16_t count, bool subBar, _RWStat* statistics) override;
    void Percent(api::IMessage* sink, uint32_t percent) override;
    void Message(api::IMessage* sink, const char* text) override;

    // The one object of the process.
    static EngineProgressSinks& Get();
};

// For code that reports through plain functions; `handler` is the sink. A
// percent sent before any sub-operation was opened opens a main one of 100
// units.
extern "C" void ProgressSetPercent(void* handler, uint32_t percent);
extern "C" void ProgressPutMessage(void* handler, const char* text);
