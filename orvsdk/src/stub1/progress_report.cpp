// The functions engine code reports progress through, and the engine's
// status entry point, which splits the operation percent into bars.
#include <cstring>

#include "engine_services.h"
#include "oper_statistic.h"
#include "runtime/log_api.h"
#include "teletype.h"

namespace {

// The status entry point's bars: `count` bars share start..end percent.
struct Bars {
    // count 1 means a single bar, where a percent is reported over 0 to 100 and start and end are
    // not used. With more bars, current counts from 1, so the first bar needs a code 3 after the
    // code 53 that set the count.
    int32_t count = 1;
    int32_t current = 0;
    float start = 0.0f;
    float end = 100.0f;
};

Bars& StatBars() {
    static Bars bars;
    return bars;
}

constexpr int32_t kMsgPlainLine = 724;  // "%.*s"

// The value is copied by bytes, so data needs no alignment. On null the target keeps what it held,
// which leaves a bar's field as it was.
template <class T>
bool ReadValue(const void* data, T* out) {
    if (data == nullptr) {
        return false;
    }
    std::memcpy(out, data, sizeof *out);
    return true;
}

void SetOperPercentWith(const _PROGRESS_RW_STATISTIC* statistics, float percent, float low,
                        float high) {
    if (g_pOperStat == nullptr) {
        return;
    }
    // A range that covers 0 to 100 passes the percent on unscaled and leaves the sub-operation's
    // percent alone. Any other range scales it: 40 within 25 to 50 gives 35 for the operation,
    // while the sub-operation gets the plain 40.
    if (int(low) <= 0 && int(high) >= 100) {
        g_pOperStat->SetOperPercent(percent, statistics);
        return;
    }
    g_pOperStat->SetOperPercent((high - low) / 100 * percent + low, statistics);
    g_pOperStat->SetSubOperPercent(percent);
}

}  // namespace

PutStatProc PutStat = &EmptyPutStat;

namespace {

// Operation percents: the share of the step running now, and the part of
// it the last limits named.
struct Span {
    float low = 0.0f;
    float high = 100.0f;
    float At(float percent) const {
        // Written as a negated comparison so that a NaN, which compares false with everything,
        // also becomes 0.
        if (!(percent > 0)) {
            percent = 0;
        } else if (percent > 100) {
            percent = 100;
        }
        return low + (high - low) * percent / 100;
    }
};

Span g_share;
Span g_limits;

}  // namespace

float MapToShare(float percent) {
    // The full range returns the percent as it came, without the clamping to 0 to 100 that At
    // does.
    if (g_limits.low == 0 && g_limits.high == 100) {
        return percent;
    }
    return g_limits.At(percent);
}

void ResetShares() {
    g_share = Span{};
    g_limits = Span{};
}

void ResetShareLimits() {
    g_limits = g_share;
}

// The new share is taken inside the current limits, so shares nest: 0 to 50 opened under limits of
// 50 to 100 gives 50 to 75. The old values are saved before the body changes them, so nested
// objects have to be destroyed in reverse order of creation. A high below low gives an empty share
// at low.
CProgressShare::CProgressShare(float low, float high)
    : m_savedLow(g_share.low),
      m_savedHigh(g_share.high),
      m_savedLimitLow(g_limits.low),
      m_savedLimitHigh(g_limits.high) {
    const Span inside{g_limits.At(low), g_limits.At(high < low ? low : high)};
    g_share = inside;
    g_limits = inside;
}

// Step index of count equal steps, counted from 0: step 1 of 4 takes 25 to 50. A count of 0 takes
// the whole range instead of dividing by it.
CProgressShare::CProgressShare(uint32_t index, uint32_t count)
    : CProgressShare(count != 0 ? 100.0f * float(index) / float(count) : 0.0f,
                     count != 0 ? 100.0f * float(index + 1) / float(count) : 100.0f) {}

CProgressShare::~CProgressShare() {
    // A step that reported less than its whole share (a file system grown
    // in one call, a copy whose last piece was small) ends at its end.
    g_limits = g_share;
    if (g_pOperStat != nullptr && g_pOperStat->GetOperPercent() < g_share.high) {
        g_pOperStat->SetOperPercent(100, nullptr);
    }
    // Restored only after the closing report above, which still needs this step's share.
    g_share = Span{m_savedLow, m_savedHigh};
    g_limits = Span{m_savedLimitLow, m_savedLimitHigh};
}

void stub1SetOperPercent(float percent, float low, float high) {
    if (g_pOperStat == nullptr) {
        return;
    }
    _PROGRESS_RW_STATISTIC record;
    const bool withStatistics = MakeRWStatistic(RWStat, GetTime(), &record);
    SetOperPercentWith(withStatistics ? &record : nullptr, percent, low, high);
}

void stub1SetOperStatistic(const _PROGRESS_RW_STATISTIC* statistics, float percent, float low,
                           float high) {
    SetOperPercentWith(statistics, percent, low, high);
}

void stub1SetSubOperPercent(float percent) {
    if (g_pOperStat != nullptr) {
        g_pOperStat->SetSubOperPercent(percent);
    }
}

void stub1NewSubOperation() {
    if (g_pOperStat != nullptr) {
        g_pOperStat->SetSubOperation();
    }
}

void stub1SetOperObject(uint32_t disk, uint32_t partition, uint16_t letter) {
    if (g_pOperStat != nullptr) {
        g_pOperStat->SetOperObject(disk, partition, letter);
    }
}

void stub1PutStatPercentLimits(float low, float high) {
    PutStat(21, &low);
    PutStat(37, &high);
    // Taken from the share and not from the former limits, so a second call replaces the first
    // instead of narrowing it further.
    g_limits = Span{g_share.At(low), g_share.At(high < low ? low : high)};
}

void ResetPutStat() {
    StatBars() = Bars{};
    ResetShares();
}

void EmptyPutStat(uint32_t code, void* data) {
    Bars& bars = StatBars();
    switch (code) {
        case 2: {
            const char* text = static_cast<const char*>(data);
            if (text == nullptr) {
                return;
            }
            size_t n = std::strlen(text);
            // One line feed and then one carriage return are cut off, in that order: "50%\r\n" is
            // put out as its first 3 characters, with 1 as the teletype's first argument. The
            // length goes along because the text itself is not changed.
            if (n > 0 && text[n - 1] == '\n') {
                --n;
            }
            const bool carriageReturn = n > 0 && text[n - 1] == '\r';
            if (carriageReturn) {
                --n;
            }
            CStub1Teletype(carriageReturn ? 1 : 0, kMsgPlainLine, int(n), text);
            return;
        }
        case 3:
            stub1SetSubOperPercent(0);
            if (bars.count > 1 && bars.current < bars.count) {
                ++bars.current;
            }
            return;
        case 5: {
            int32_t percent = 0;
            if (!ReadValue(data, &percent)) {
                return;
            }
            if (bars.count > 1) {
                // With 4 bars over 0 to 100 and the second one current, step is 25 and the bar
                // runs from 25 to 50. high is counted back from end, so the last bar ends exactly
                // at end whatever the rounding of step.
                const float step = (bars.end - bars.start) / float(bars.count);
                const float low = float(bars.current - 1) * step + bars.start;
                const float high = bars.end - float(bars.count - bars.current) * step;
                stub1SetOperPercent(float(percent), low, high);
                stub1SetSubOperPercent(float(percent));
            } else {
                stub1SetSubOperPercent(float(percent));
                stub1SetOperPercent(float(percent), 0, 100);
            }
            return;
        }
        case 6: {
            int32_t percent = 0;
            if (ReadValue(data, &percent)) {
                stub1SetSubOperPercent(float(percent));
            }
            return;
        }
        case 21:
            ReadValue(data, &bars.start);
            return;
        case 37:
            ReadValue(data, &bars.end);
            return;
        case 53:
            if (ReadValue(data, &bars.count)) {
                bars.current = 0;
            }
            return;
        default:
            return;
    }
}
