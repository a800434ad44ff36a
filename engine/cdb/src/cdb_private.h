// Internals shared by the sources of the CD/DVD layer: the one burner core,
// the debug-line prefixes and big-endian field helpers.
#pragma once

#include <cstdint>

#include "cdb/src/cdb.h"

class Ccdb_Core;

// The one burner core of the process, null when none was created.
extern Ccdb_Core* g__PCcdb_Core;
// When not 0, the debug print pauses this long after every text.
extern int g__INT__SleepTimeInMs;

// The calling thread's identifier, cut to the 32 bits every line shows.
inline unsigned int cdbi_ThreadId32() {
    return static_cast<unsigned int>(OsWrap_CurrentThreadId());
}

// Every line is two prints: a prefix, then the message.
#define CDB_LOG(...)                                        \
    do {                                                    \
        cdbi_DebugPrintf("ERROR(%u): ", cdbi_ThreadId32()); \
        cdbi_DebugPrintf(__VA_ARGS__);                      \
    } while (0)
// The long prefix names the source file, the line and the function.
#define CDB_LOG_AT(file, function, ...)                                                          \
    do {                                                                                         \
        cdbi_DebugPrintf("ERROR(%u): %s:%d %s() ", cdbi_ThreadId32(), file, __LINE__, function); \
        cdbi_DebugPrintf(__VA_ARGS__);                                                           \
    } while (0)

// Status values into %ld and %X.
inline long Ld(int value) {
    return static_cast<long>(value);
}
inline unsigned int Hx(int value) {
    return static_cast<unsigned int>(value);
}

inline uint16_t GetBE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t GetBE32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t GetLE32(const unsigned char* p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
inline void PutBE16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void PutBE24(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 16);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v);
}
inline void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
