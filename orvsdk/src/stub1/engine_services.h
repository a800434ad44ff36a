// What the engine entry keeps for the running operation and offers the disk
// layer and the block devices: the read/write statistics, the critical-answer
// callback, the ignore-SIP switch and new disk identifiers. The surface test
// and the break request, which act through the disk layer, are in
// enginedev/disk_services.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The read/write statistics of the running operation, owned and reset by
// the engine entry; the disk layer only adds to the four time and byte
// counters. Packed: the record is exchanged by offset.
#pragma pack(push, 1)
struct _RWStat {
    uint8_t sourceDisk;  // disk number XOR 0x80
    uint8_t targetDisk;
    uint16_t flags;     // bit 0 a copy runs, bit 1 the source is dynamic
    uint32_t readTime;  // hundredths of a second
    uint64_t readBytes;
    uint32_t writeTime;  // hundredths of a second
    uint64_t writeBytes;
    uint8_t reserved28[8];
    uint64_t totalBytes;  // to process
    uint8_t reserved44[4];
    uint32_t startTime;
    uint32_t operation;  // act code
};
#pragma pack(pop)
static_assert(sizeof(_RWStat) == 56);
static_assert(offsetof(_RWStat, readTime) == 4);
static_assert(offsetof(_RWStat, readBytes) == 8);
static_assert(offsetof(_RWStat, writeTime) == 16);
static_assert(offsetof(_RWStat, writeBytes) == 20);
static_assert(offsetof(_RWStat, totalBytes) == 36);
static_assert(offsetof(_RWStat, startTime) == 48);
static_assert(offsetof(_RWStat, operation) == 52);

extern _RWStat RWStat;

// The critical-answer callback in force: the caller's own or the engine's
// default. Question 3 asks whether to break the running operation; the
// parameter holds the break type on entry and may be changed.
using CritAnsProc = int32_t (*)(int32_t question, int32_t* parameter);
extern CritAnsProc CritAns;
inline constexpr int32_t kCritQuestionBreak = 3;
// The parameter of questions that show a text: the text and its flags.
struct _CRIT_MESSAGE {
    const char* text;
    uint32_t flags;
};
// Takes a requested break (question 3), answers 0 to every other question:
// what the disk layer asks before any engine start.
int32_t StubDefaultCritAns(int32_t question, int32_t* parameter);
// The engine's own entry point, installed by every start: the caller's
// answers (act 257), the engine's own in default-answer mode, and the
// break protocol of question 3.
int32_t EmptyCritAns(int32_t question, int32_t* parameter);
// The caller's critical-answer and status callbacks (acts 257 and 275);
// they outlive the engine's shutdown.
extern CritAnsProc ExternCritAns;
extern void* ExternPutStat;

// Set when the engine is started with flag 0x400: SIP-protected disks are
// then not described read-only.
extern int32_t IgnoreSIP;

// 16 random bytes of the engine's random source, marked as a version 4 GUID.
void StubGetNewGUID(uint8_t guid[16]);

namespace api {
class IDeviceRWBlock;
}
// The snapshot service partitions ask before live processing: never
// available in this engine, so they fall back to their other hot-processing
// modes.
bool SnapkeeperAvailable();
api::IDeviceRWBlock* SnapkeeperGetVolumeRWBlock(const char* path, uint32_t flags, uint64_t a,
                                                uint64_t b, uint64_t c);
