/*
 * Both overloads gather their variable arguments and hand them to Send, which formats them into a
 * stack buffer and passes the line to g_pOperStat. Without that object Send returns 0 before
 * formatting. A null format, the caller's or the one from getMessage, is sent as an empty line.
 */
#include "teletype.h"

#include <cstdarg>

#include "oper_statistic.h"
#include "zodure/zodure.h"

namespace {

uint32_t Send(int carriageReturn, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

uint32_t Send(int carriageReturn, const char* format, va_list args) {
    if (g_pOperStat == nullptr) {
        return 0;
    }
    char line[256];
    utf8vsnprintf(line, sizeof line, format != nullptr ? format : "", args);
    return g_pOperStat->Teletype(1, 0xFFFFFFFF, line, carriageReturn);
}

}  // namespace

uint32_t CStub1Teletype(int carriageReturn, uint32_t messageId, ...) {
    va_list args;
    va_start(args, messageId);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    uint32_t r = Send(carriageReturn, getMessage(int32_t(messageId)), args);
#pragma GCC diagnostic pop
    va_end(args);
    return r;
}

uint32_t CStub1Teletype(int carriageReturn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint32_t r = Send(carriageReturn, format, args);
    va_end(args);
    return r;
}
