#include "progress_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "macxio/bio.h"
#include "stub1/disk.h"
#include "runtime/log_api.h"
#include "zodure/zodure.h"

namespace {

// Running-text lines go out as (1, all ones, text, carriage return).
constexpr uint32_t kTeletypeLine = 1;
constexpr uint32_t kTeletypeAnyIndex = 0xFFFFFFFF;

constexpr size_t kFormatStep = 1024;
constexpr size_t kFormatLimit = 7168;

// The question word of each message-box type and its two answers.
struct BoxAnswer {
    uint32_t flags;
    int32_t agreed;
    int32_t refused;
};
constexpr BoxAnswer kBoxAnswers[] = {
    {0x80000000, 1, 0}, {0x08000000, 1, 2}, {0x48000000, 5, 3},
    {0xC4000000, 6, 2}, {0xC4000000, 6, 2}, {0x48000000, 4, 2},
};
constexpr BoxAnswer kOtherBox = {0, 0, 0};
constexpr uint32_t kBoxBreak = 4;

unsigned long long Address(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

VOZDBasicMessagesHandler::VOZDBasicMessagesHandler(int16_t count, bool traceTeletype, float start,
                                                   float end)
    : start_(start),
      end_(end),
      index_(count == 0 ? 1 : 0),
      count_(count),
      traceTeletype_(traceTeletype) {
    logprintf("VOZD PROGRESS: 0x%08llx creating. Suboperations number: %d.\n", Address(this),
              int(count));
}

VOZDBasicMessagesHandler::~VOZDBasicMessagesHandler() {
    logprintf("VOZD PROGRESS: 0x%08llx destroying.\n", Address(this));
    if (rwstat_ != nullptr && clearStatistics_) {
        std::memset(rwstat_, 0, sizeof(*rwstat_));
    }
    std::free(buffer_);
}

void VOZDBasicMessagesHandler::Destroy() {
    delete this;
}

int32_t VOZDBasicMessagesHandler::Init(_RWStat* statistics, bool clearStatistics,
                                       COperStatistic* operStatistic, CritAnsProc question) {
    rwstat_ = statistics;
    clearStatistics_ = clearStatistics;
    operStatistic_ = operStatistic;
    question_ = question;
    return 0;
}

// The engine's statistic is looked up at each use: it may be replaced or
// destroyed while the handler lives.
COperStatistic* VOZDBasicMessagesHandler::Statistic() const {
    return operStatistic_ != nullptr ? operStatistic_ : g_pOperStat;
}

int32_t VOZDBasicMessagesHandler::Ask(int32_t question, int32_t* parameter) {
    CritAnsProc ask = question_ != nullptr ? question_ : CritAns;
    return ask != nullptr ? ask(question, parameter) : 0;
}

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
    maximum_ = maximum;
    mainSubOperation_ = (flags & api::kProgressMain) != 0;
    if (count_ != 0) {
        ++index_;
    }
    COperStatistic* stat = Statistic();
    if (mainSubOperation_ && stat != nullptr) {
        stat->NotifyMainSubOperationHasBegun();
    }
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
              mainSubOperation_ ? "main" : "regular");
    return 0;
}

uint64_t VOZDBasicMessagesHandler::GetMax() {
    return maximum_;
}

uint64_t VOZDBasicMessagesHandler::GetPos() {
    return position_;
}

int32_t VOZDBasicMessagesHandler::SetPos(const uint64_t& position) {
    position_ = position;
    const uint32_t percent = GetPercent();
    lastPercent_ = percent;
    COperStatistic* stat = Statistic();
    if (stat == nullptr) {
        return 0;
    }
    stat->SetSubOperPercent(float(percent));

    _PROGRESS_RW_STATISTIC record;
    const _PROGRESS_RW_STATISTIC* statistics = nullptr;
    if (rwstat_ != nullptr && (rwstat_->sourceDisk != 0 || rwstat_->targetDisk != 0) &&
        MakeRWStatistic(*rwstat_, GetTime(), &record)) {
        statistics = &record;
    }

    const float share = (end_ - start_) / 100;
    if (count_ < 0) {
        // The caller reports the operation percent itself.
        return 0;
    }
    if (count_ > 0) {
        // The sub-operations so far, each a whole share; before the first
        // one and past the last the result stays within the range.
        const uint64_t done = index_ * 100 + percent;
        uint64_t overall = done >= 100 ? (done - 100) / uint64_t(count_) : 0;
        if (overall > 100) {
            overall = 100;
        }
        stat->SetOperPercent(start_ + share * float(overall), statistics);
        return 0;
    }
    if (start_ == 0 && end_ == 100) {
        // Over the whole operation only the main sub-operation moves it.
        if (mainSubOperation_) {
            stat->SetOperPercent(float(percent), statistics);
        }
        return 0;
    }
    stat->SetOperPercent(start_ + share * float(percent), statistics);
    return 0;
}

int32_t VOZDBasicMessagesHandler::StepIt(const uint64_t& step) {
    return SetPos(position_ + step);
}

uint32_t VOZDBasicMessagesHandler::GetPercent() {
    if (maximum_ == 0) {
        return 0;
    }
    // 128 bits: a position near the top of 64 bits must not wrap; a
    // position past the maximum is the end.
    const unsigned __int128 percent = (unsigned __int128)position_ * 100 / maximum_;
    return percent > 100 ? 100 : uint32_t(percent);
}

int32_t VOZDBasicMessagesHandler::GetRelativePercent() {
    return int32_t(start_ + (end_ - start_) / 100 * float(GetPercent()));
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
    const char* text = FormatMessage(format, args);
    va_end(args);
    if (text == nullptr) {
        return 0;
    }
    if (COperStatistic* stat = Statistic()) {
        stat->Teletype(kTeletypeLine, kTeletypeAnyIndex, text, type == api::kMsgWarning ? 1 : 0);
    }
    if (traceTeletype_) {
        _FDiskTrace("TELETYPE>> %s\n", text);
    }
    return int32_t(std::strlen(text));
}

int32_t VOZDBasicMessagesHandler::MessageBox(uint32_t type, const char* format, ...) {
    const BoxAnswer& box = type < std::size(kBoxAnswers) ? kBoxAnswers[type] : kOtherBox;
    if (type == kBoxBreak && breakPending_) {
        breakPending_ = false;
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

int32_t VOZDBasicMessagesHandler::SyncRequest(uint32_t, void*) {
    requestHandled_ = false;
    return 0;
}

bool VOZDBasicMessagesHandler::IsBreak(bool clear) {
    const bool pending = breakPending_;
    if (clear) {
        breakPending_ = false;
    }
    const uint8_t flags = GetBreakFlags();
    // A stop already confirmed is not asked again; reading the flags
    // cleared it, so it is kept here.
    if ((flags & 2) != 0) {
        breakPending_ = true;
        return true;
    }
    if ((flags & 1) == 0) {
        return pending;
    }
    int32_t parameter = 0;
    if (Ask(kCritQuestionBreak, &parameter) != 0) {
        breakPending_ = true;
        return true;
    }
    return pending;
}

void VOZDBasicMessagesHandler::IntendBreak() {
    breakPending_ = true;
}

int16_t VOZDBasicMessagesHandler::SubOperationsNumber() {
    return count_;
}

void VOZDBasicMessagesHandler::SetHandledFlag(bool handled) {
    requestHandled_ = handled;
}

bool VOZDBasicMessagesHandler::IsRequestHandled() {
    return requestHandled_;
}

const char* VOZDBasicMessagesHandler::FormatMessage(const char* format, va_list args) {
    if (format == nullptr) {
        return nullptr;
    }
    if (buffer_ != nullptr && format == buffer_) {
        return buffer_;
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
        va_copy(copy, args);
        const int32_t length = utf8vsnprintf(next, size, format, copy);
        va_end(copy);
        if (length >= 0 && size_t(length) < size) {
            text = next;
            break;
        }
        std::free(next);
        if (length < 0) {
            break;
        }
    }
    std::free(buffer_);
    buffer_ = text;
    return text;
}

VOZDStepMessagesHandler::VOZDStepMessagesHandler() : VOZDBasicMessagesHandler(-1, false, 0, 100) {}

int32_t VOZDStepMessagesHandler::SetPos(const uint64_t& position) {
    VOZDBasicMessagesHandler::SetPos(position);
    COperStatistic* stat = Statistic();
    if (stat == nullptr || GetMax() == 0) {
        return 0;
    }
    if (SubOperationIndex() != seenIndex_) {
        seenIndex_ = SubOperationIndex();
        from_ = reported_;
        span_ = IsMainSubOperation() ? 100 - from_ : (100 - from_) / 2;
    }
    const float at = from_ + span_ * float(GetPercent()) / 100;
    if (at > reported_) {
        reported_ = at;
        stat->SetOperPercent(at, nullptr);
    }
    return 0;
}

api::IMessage* EngineProgressSinks::CreateSink(int16_t count, bool subBar, _RWStat* statistics) {
    VOZDBasicMessagesHandler* handler =
        count < 0 ? new (std::nothrow) VOZDStepMessagesHandler
                  : new (std::nothrow) VOZDBasicMessagesHandler(count, subBar, 0, 100);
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
    auto* sink = static_cast<VOZDBasicMessagesHandler*>(handler);
    // Without a maximum every position would read as 0 percent.
    if (sink->GetMax() == 0) {
        sink->NewProgress(api::kProgressMain, 100, nullptr);
    }
    sink->SetPos(uint64_t(percent));
}

extern "C" void ProgressPutMessage(void* handler, const char* text) {
    if (handler != nullptr && text != nullptr) {
        static_cast<VOZDBasicMessagesHandler*>(handler)->PutMessage(api::kMsgInfo, "%s", text);
    }
}
