// The functions engine code reports progress through, and the engine's
// status entry point, which splits the operation percent into bars.
#include <cstring>

#include "engine_services.h"
#include "log_api.h"
#include "oper_statistic.h"
#include "teletype.h"

namespace {

// The status entry point's bars: `count` bars share start..end percent.
struct Bars {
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
    if (int(low) <= 0 && int(high) >= 100) {
        g_pOperStat->SetOperPercent(percent, statistics);
        return;
    }
    g_pOperStat->SetOperPercent((high - low) / 100 * percent + low, statistics);
    g_pOperStat->SetSubOperPercent(percent);
}

}  // namespace

PutStatProc PutStat = &EmptyPutStat;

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
}

void ResetPutStat() {
    StatBars() = Bars{};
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
