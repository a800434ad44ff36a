// The process-wide break flags, the clock, the trace helpers and the mapping
// of macOS codes.
#include <sys/time.h>

#include <cstdarg>
#include <ctime>

#include "bio.h"
#include "runtime/log_api.h"
#include "sysvol/sysvol.h"

// Carries a request to stop between threads and gives the layer its clock, trace and code-mapping
// helpers. SetBreak raises BreakFlag whatever BrkEnbl says; IsBreakSignaled and GetBreakFlags take
// it by atomic exchange, so one request reaches one reader and is gone for the next. BrkEnbl
// stands apart from both: once it is 2 or more, BrkEnable and BrkDisable leave it alone until
// SetBrkEnableValue replaces it.
std::atomic<uint8_t> BrkEnbl{0};
std::atomic<uint8_t> BreakFlag{0};
std::atomic<uint8_t> BrokenOp{0};
std::atomic<uint8_t> BrkType{0};

namespace {

// Stores `to` unless the flag is locked (2 or more).
void SetUnlocked(uint8_t to) {
    // A failed exchange reloads v, so a lock set meanwhile by another thread ends the loop instead
    // of being overwritten.
    uint8_t v = BrkEnbl.load();
    while (v < 2 && !BrkEnbl.compare_exchange_weak(v, to)) {
    }
}

}  // namespace

void BrkEnable() {
    SetUnlocked(1);
}

void BrkDisable() {
    SetUnlocked(0);
}

// Returns the old value, so a caller can lock with 255 and later put back what it found.
uint8_t SetBrkEnableValue(uint8_t value) {
    return BrkEnbl.exchange(value);
}

bool IsBrkEnabled() {
    return BrkEnbl.load() == 1;
}

void SetBreak() {
    BreakFlag.store(1);
}

uint8_t IsBreakSignaled() {
    return BreakFlag.exchange(0);
}

void BrkClear() {
    BreakFlag.store(0);
    BrokenOp.store(0);
}

void BrkClearIO() {
    BrkClear();
}

void BrkIgnoreErrorIO() {}

uint8_t GetBreakFlags() {
    uint8_t broken = BrokenOp.exchange(0);
    uint8_t requested = BreakFlag.exchange(0);
    // With both flags at 1 the result is 3; a request alone gives 1.
    return uint8_t(broken * 2 + requested);
}

uint32_t GetSTime() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    return uint32_t(tv.tv_sec);
}

uint32_t GtHsTime() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    // 10 s and 250000 us give 1025. The 32-bit count wraps after about 497 days.
    return uint32_t(uint64_t(tv.tv_sec) * 100 + uint64_t(tv.tv_usec) / 10000);
}

void _BIOTrace(const char* format, ...) {
    if (BIO_IsSystemFreezed()) {
        return;
    }
    va_list args;
    va_start(args, format);
    BIOTrace(kTraceInfo, g_traceScope, nullptr, 0, format, args);
    va_end(args);
}

void _BIOTraceEx(const char* level, const char* function, int line, const char* format, ...) {
    if (BIO_IsSystemFreezed()) {
        return;
    }
    va_list args;
    va_start(args, format);
    BIOTrace(level, g_traceScope, function, line, format, args);
    va_end(args);
}

void _BIOError(const char* function, int line, int code, const char* format, ...) {
    if (BIO_IsSystemFreezed()) {
        return;
    }
    va_list args;
    va_start(args, format);
    BIOError(function, line, code, format, args);
    va_end(args);
}

BioTraceScope::BioTraceScope() {
    ++g_traceScope;
}

BioTraceScope::~BioTraceScope() {
    --g_traceScope;
}

uint32_t MapMacOsToStubError(int64_t code) {
    // A code already in the engine's range passes unchanged, so mapping twice does no harm:
    // 0x10060 stays 0x10060, while an unlisted 5 becomes 0x10095.
    if (code >= 0x10000 && code <= 0x1FFFF) {
        return uint32_t(code);
    }
    switch (code) {
        case 0:
            return 0;
        case 28:  // ENOSPC
        case -69605:
        case -69521:
        case -69721:
            return 0x10003;
        case -69845:
            return 0x10018;
        case -69742:
            return 0x12036;
        default:
            return 0x10095;
    }
}
