#include "teletype.h"

#include <cstdarg>
#include <cstdio>

#include "oper_statistic.h"
#include "zodure/zodure.h"

uint32_t CStub1Teletype(uint32_t first, int32_t messageId, ...) {
    const char* format = getMessage(messageId);
    char line[1024];
    va_list args;
    va_start(args, messageId);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(line, sizeof line, format != nullptr ? format : "", args);
#pragma GCC diagnostic pop
    va_end(args);
    if (g_pOperStat == nullptr) {
        return 0;
    }
    return g_pOperStat->Teletype(first, 0, line, 0);
}
