/*
 * Scales a driver's position into the percent of the engine's operation, and relays its texts,
 * questions and break polls to the operation statistic and the host's callback. NewProgress stores
 * the maximum and the sub-operation index and then calls SetPos, which does the scaling; the step
 * handler overrides SetPos to divide what is left of the operation among the sub-operations. Texts
 * go through FormatMessage into one buffer per handler, so a returned text lasts only until the
 * next one is formatted. Statistic and callback are looked up at each use, with the engine's own
 * as fallback.
 */
#include "progress_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "macxio/bio.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "zodure/zodure.h"

namespace {

// Running-text lines go out as (1, all ones, text, carriage return).
constexpr uint32_t kTeletypeLine = 1;
constexpr uint32_t kTeletypeAnyIndex = 0xFFFFFFFF;

constexpr size_t kFormatStep = 1024;
// Buffers of 1024, 2048 and so on up to this size are tried. The zero byte has to fit too, so the
// longest text is 7167 bytes.
constexpr size_t kFormatLimit = 7168;

// The question word of each message-box type and its two answers.
struct BoxAnswer {
    uint32_t flags;
    int32_t agreed;
    // Also returned when no question could be put, because the format was null or could not be
    // formatted.
    int32_t refused;
};
// Indexed by the message box type, so the order of the rows is the mapping. Type 2 sends
// 0x48000000 and gives the driver 5 for a nonzero answer, 3 for zero.
constexpr BoxAnswer kBoxAnswers[] = {
    {0x80000000, 1, 0}, {0x08000000, 1, 2}, {0x48000000, 5, 3},
    {0xC4000000, 6, 2}, {0xC4000000, 6, 2}, {0x48000000, 4, 2},
};
// For types past the table: the host is still asked, with flags 0, but the driver gets 0 whatever
// the answer.
constexpr BoxAnswer kOtherBox = {0, 0, 0};
constexpr uint32_t kBoxBreak = 4;

unsigned long long Address(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// With no sub-operations the index starts at 1 and NewProgress leaves it there; otherwise it
// starts at 0 and the first NewProgress makes it 1.
VOZDBasicMessagesHandler::VOZDBasicMessagesHandler(int16_t count, bool traceTeletype, float start,
                                                   float end)
    : m_start(start),
      m_end(end),
      m_index(count == 0 ? 1 : 0),
      m_count(count),
      m_traceTeletype(traceTeletype) {
    logprintf("VOZD PROGRESS: 0x%08llx creating. Suboperations number: %d.\n", Address(this),
              int(count));
}

VOZDBasicMessagesHandler::~VOZDBasicMessagesHandler() {
    logprintf("VOZD PROGRESS: 0x%08llx destroying.\n", Address(this));
    // The handler holds only a pointer, so the statistics must outlive it.
    if (m_rwstat != nullptr && m_clearStatistics) {
        std::memset(m_rwstat, 0, sizeof(*m_rwstat));
    }
    std::free(m_buffer);
}

// The handler must come from new and must not be touched after this call.
void VOZDBasicMessagesHandler::Destroy() {
    delete this;
}

int32_t VOZDBasicMessagesHandler::Init(_RWStat* statistics, bool clearStatistics,
                                       COperStatistic* operStatistic, CritAnsProc question) {
    m_rwstat = statistics;
    m_clearStatistics = clearStatistics;
    m_operStatistic = operStatistic;
    m_question = question;
    return 0;
}

// The engine's statistic is looked up at each use: it may be replaced or
// destroyed while the handler lives.
COperStatistic* VOZDBasicMessagesHandler::Statistic() const {
    return m_operStatistic != nullptr ? m_operStatistic : g_pOperStat;
}

// With neither callback the answer is 0, which IsBreak takes as "go on" and MessageBox as a
// refusal.
int32_t VOZDBasicMessagesHandler::Ask(int32_t question, int32_t* parameter) {
    CritAnsProc ask = m_question != nullptr ? m_question : CritAns;
    return ask != nullptr ? ask(question, parameter) : 0;
}

// The arguments are read by the translated format, so a translation must keep the conversions of
// the original and their order.
const char* VOZDBasicMessagesHandler::Translated(const char* format, va_list args) {
    return FormatMessage(getTranslationForStaticString(format), args);
}

int32_t VOZDBasicMessagesHandler::OpenBar(const char* format, ...) {
    if (format == nullptr) {
        return 1;
    }
    va_list args;
    va_start(args, format);
    const char* text = Translated(format, args);
    va_end(args);
    COperStatistic* stat = Statistic();
    if (text != nullptr && stat != nullptr) {
        stat->Teletype(kTeletypeLine, kTeletypeAnyIndex, text, 0);
    }
    return 1;
}

int32_t VOZDBasicMessagesHandler::CloseBar() {
    return 1;
}

int32_t VOZDBasicMessagesHandler::NewProgress(uint32_t flags, const uint64_t& maximum,
                                              const char* format, ...) {
    m_maximum = maximum;
    m_mainSubOperation = (flags & api::kProgressMain) != 0;
    // A count of -1 is raised as well; the step handler recognises a new sub-operation by this
    // index.
    if (m_count != 0) {
        ++m_index;
    }
    COperStatistic* stat = Statistic();
    if (m_mainSubOperation && stat != nullptr) {
        stat->NotifyMainSubOperationHasBegun();
    }
    // Comes after the maximum, the main flag and the index, since SetPos computes from all three.
    // The call is virtual, so a step handler starts its new span here.
    SetPos(0);
    const char* text = nullptr;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        text = Translated(format, args);
        va_end(args);
        if (text != nullptr && stat != nullptr) {
            stat->Teletype(kTeletypeLine, kTeletypeAnyIndex, text, 0);
        }
    }
    const char* name = text != nullptr ? text : format != nullptr ? format : "unspecified";
    logprintf("VOZD PROGRESS: %s (0x%08llx, %s) suboperation has begun.\n", name, Address(this),
              m_mainSubOperation ? "main" : "regular");
    return 0;
}

uint64_t VOZDBasicMessagesHandler::GetMax() {
    return m_maximum;
}

uint64_t VOZDBasicMessagesHandler::GetPos() {
    return m_position;
}

int32_t VOZDBasicMessagesHandler::SetPos(const uint64_t& position) {
    m_position = position;
    const uint32_t percent = GetPercent();
    m_lastPercent = percent;
    COperStatistic* stat = Statistic();
    if (stat == nullptr) {
        return 0;
    }
    stat->SetSubOperPercent(float(percent));

    _PROGRESS_RW_STATISTIC record;
    const _PROGRESS_RW_STATISTIC* statistics = nullptr;
    // With both disk fields zero, or when no record can be made, the statistic gets a null pointer
    // instead of a record.
    if (m_rwstat != nullptr && (m_rwstat->sourceDisk != 0 || m_rwstat->targetDisk != 0) &&
        MakeRWStatistic(*m_rwstat, GetTime(), &record)) {
        statistics = &record;
    }

    // The operation percent that one percent of the range is worth: for 20..60 it is 0.4, so 50
    // percent lands on 20 + 0.4 × 50 = 40.
    const float share = (m_end - m_start) / 100;
    if (m_count < 0) {
        // The caller reports the operation percent itself.
        return 0;
    }
    if (m_count > 0) {
        // The sub-operations so far, each a whole share; before the first
        // one and past the last the result stays within the range.
        const uint64_t done = m_index * 100 + percent;
        // Four sub-operations, the second at 50 percent: done is 250 and (250 - 100) / 4 gives 37.
        // Below 100 the unsigned subtraction would wrap, hence the test.
        uint64_t overall = done >= 100 ? (done - 100) / uint64_t(m_count) : 0;
        if (overall > 100) {
            overall = 100;
        }
        stat->SetOperPercent(m_start + share * float(overall), statistics);
        return 0;
    }
    if (m_start == 0 && m_end == 100) {
        // Over the whole operation only the main sub-operation moves it.
        if (m_mainSubOperation) {
            stat->SetOperPercent(float(percent), statistics);
        }
        return 0;
    }
    stat->SetOperPercent(m_start + share * float(percent), statistics);
    return 0;
}

// Goes through the virtual SetPos, so a derived handler's scaling applies to steps too.
int32_t VOZDBasicMessagesHandler::StepIt(const uint64_t& step) {
    return SetPos(m_position + step);
}

uint32_t VOZDBasicMessagesHandler::GetPercent() {
    if (m_maximum == 0) {
        return 0;
    }
    // 128 bits: a position near the top of 64 bits must not wrap; a
    // position past the maximum is the end.
    const unsigned __int128 percent = (unsigned __int128)m_position * 100 / m_maximum;
    // The division truncates: 199 of 200 is 99, and 100 appears only once the maximum is reached.
    return percent > 100 ? 100 : uint32_t(percent);
}

int32_t VOZDBasicMessagesHandler::GetRelativePercent() {
    return int32_t(m_start + (m_end - m_start) / 100 * float(GetPercent()));
}

int32_t VOZDBasicMessagesHandler::SetDataRate(const uint64_t&, uint32_t, uint32_t) {
    return 0;
}

int32_t VOZDBasicMessagesHandler::PutMessage(uint32_t type, const char* format, ...) {
    if (format == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    // Unlike OpenBar and NewProgress, the format is used as it stands, without a translation.
    const char* text = FormatMessage(format, args);
    va_end(args);
    if (text == nullptr) {
        return 0;
    }
    if (COperStatistic* stat = Statistic()) {
        stat->Teletype(kTeletypeLine, kTeletypeAnyIndex, text, type == api::kMsgWarning ? 1 : 0);
    }
    if (m_traceTeletype) {
        _FDiskTrace("TELETYPE>> %s\n", text);
    }
    return int32_t(std::strlen(text));
}

int32_t VOZDBasicMessagesHandler::MessageBox(uint32_t type, const char* format, ...) {
    const BoxAnswer& box = type < std::size(kBoxAnswers) ? kBoxAnswers[type] : kOtherBox;
    // A break already intended or confirmed answers the type 4 box with 6 and is used up, so the
    // next such box asks the host again.
    if (type == kBoxBreak && m_breakPending) {
        m_breakPending = false;
        return box.agreed;
    }
    // Nobody was asked, so nobody agreed.
    if (format == nullptr) {
        return box.refused;
    }
    va_list args;
    va_start(args, format);
    const char* text = FormatMessage(format, args);
    va_end(args);
    if (text == nullptr) {
        return box.refused;
    }
    VOZDMessageBoxQuestion question{text, box.flags};
    const int32_t answer =
        Ask(kCritQuestionMessageBox, reinterpret_cast<int32_t*>(static_cast<void*>(&question)));
    return answer != 0 ? box.agreed : box.refused;
}

// Lowers the handled flag, so that the caller can tell this 0 from the 0 of a request that was
// handled.
int32_t VOZDBasicMessagesHandler::SyncRequest(uint32_t, void*) {
    m_requestHandled = false;
    return 0;
}

bool VOZDBasicMessagesHandler::IsBreak(bool clear) {
    // Read before the clearing, so a poll that clears still reports the break once. A stop
    // confirmed below is stored again even then.
    const bool pending = m_breakPending;
    if (clear) {
        m_breakPending = false;
    }
    const uint8_t flags = GetBreakFlags();
    // A stop already confirmed is not asked again; reading the flags
    // cleared it, so it is kept here.
    if ((flags & 2) != 0) {
        m_breakPending = true;
        return true;
    }
    if ((flags & 1) == 0) {
        return pending;
    }
    int32_t parameter = 0;
    if (Ask(kCritQuestionBreak, &parameter) != 0) {
        m_breakPending = true;
        return true;
    }
    return pending;
}

void VOZDBasicMessagesHandler::IntendBreak() {
    m_breakPending = true;
}

int16_t VOZDBasicMessagesHandler::SubOperationsNumber() {
    return m_count;
}

void VOZDBasicMessagesHandler::SetHandledFlag(bool handled) {
    m_requestHandled = handled;
}

bool VOZDBasicMessagesHandler::IsRequestHandled() {
    return m_requestHandled;
}

const char* VOZDBasicMessagesHandler::FormatMessage(const char* format, va_list args) {
    if (format == nullptr) {
        return nullptr;
    }
    // The buffer's own text is already formatted; a second pass would read percent signs in it as
    // conversions.
    if (m_buffer != nullptr && format == m_buffer) {
        return m_buffer;
    }
    // The old text is freed only after the new one is made: the format or
    // an argument may point into it.
    char* text = nullptr;
    for (size_t size = kFormatStep; size <= kFormatLimit; size += kFormatStep) {
        char* next = static_cast<char*>(std::calloc(size, 1));
        if (next == nullptr) {
            break;
        }
        va_list copy;
        // A formatting attempt uses up its argument list, so each size needs a fresh copy.
        va_copy(copy, args);
        const int32_t length = utf8vsnprintf(next, size, format, copy);
        va_end(copy);
        // A length equal to the size leaves no room for the zero byte: 1024 in the first buffer
        // moves on to 2048.
        if (length >= 0 && size_t(length) < size) {
            text = next;
            break;
        }
        std::free(next);
        if (length < 0) {
            break;
        }
    }
    // After a failure the old text is gone as well and the buffer is null.
    std::free(m_buffer);
    m_buffer = text;
    return text;
}

// The count of -1 keeps the base class from sending an operation percent, which leaves that to
// SetPos below.
VOZDStepMessagesHandler::VOZDStepMessagesHandler() : VOZDBasicMessagesHandler(-1, false, 0, 100) {}

int32_t VOZDStepMessagesHandler::SetPos(const uint64_t& position) {
    VOZDBasicMessagesHandler::SetPos(position);
    COperStatistic* stat = Statistic();
    if (stat == nullptr || GetMax() == 0) {
        return 0;
    }
    // Two regular sub-operations and a main one: the first runs from 0 to 50, the second from 50
    // to 75, the main one from 75 to 100.
    if (SubOperationIndex() != m_seenIndex) {
        m_seenIndex = SubOperationIndex();
        m_from = m_reported;
        m_span = IsMainSubOperation() ? 100 - m_from : (100 - m_from) / 2;
    }
    const float at = m_from + m_span * float(GetPercent()) / 100;
    // Only a rise is sent, so a repeated or smaller position leaves the operation percent where it
    // is.
    if (at > m_reported) {
        m_reported = at;
        stat->SetOperPercent(at, nullptr);
    }
    return 0;
}

api::IMessage* EngineProgressSinks::CreateSink(int16_t count, bool subBar, _RWStat* statistics) {
    VOZDBasicMessagesHandler* handler =
        count < 0 ? new (std::nothrow) VOZDStepMessagesHandler
                  : new (std::nothrow) VOZDBasicMessagesHandler(count, subBar, 0, 100);
    // The result is null when memory runs out. The sink gets the engine's statistic and callback
    // by default, and zeroes the statistics when it is destroyed.
    if (handler != nullptr) {
        handler->Init(statistics, true, nullptr, nullptr);
    }
    return handler;
}

void EngineProgressSinks::Percent(api::IMessage* sink, uint32_t percent) {
    ProgressSetPercent(sink, percent);
}

void EngineProgressSinks::Message(api::IMessage* sink, const char* text) {
    ProgressPutMessage(sink, text);
}

EngineProgressSinks& EngineProgressSinks::Get() {
    static EngineProgressSinks sinks;
    return sinks;
}

extern "C" void ProgressSetPercent(void* handler, uint32_t percent) {
    if (handler == nullptr) {
        return;
    }
    // Nothing checks the pointer's type, so it has to be a sink of this family.
    auto* sink = static_cast<VOZDBasicMessagesHandler*>(handler);
    // Without a maximum every position would read as 0 percent.
    if (sink->GetMax() == 0) {
        sink->NewProgress(api::kProgressMain, 100, nullptr);
    }
    sink->SetPos(uint64_t(percent));
}

extern "C" void ProgressPutMessage(void* handler, const char* text) {
    if (handler != nullptr && text != nullptr) {
        // The text goes in as an argument, so percent signs in it are printed and not interpreted.
        static_cast<VOZDBasicMessagesHandler*>(handler)->PutMessage(api::kMsgInfo, "%s", text);
    }
}
