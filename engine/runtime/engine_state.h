// What the engine entry sets for the running operation and the layers below
// it read: the read/write statistics, the critical-answer callback with its
// break question, the ignore-SIP switch, the trace levels of the settings
// and the report of each disk transfer to the bad-sector maps.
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

// Set when the engine is started with flag 0x400: SIP-protected disks are
// then not described read-only.
extern int32_t IgnoreSIP;

// The trace level bytes of the settings (1 to 4 select the masks 31, 63,
// 127, 255) for the file-system library, the copy engine and the cache;
// read when the library's log is made. All 0 until the entry sets them.
struct EngineTraceLevels {
    uint8_t vozd;
    uint8_t ite;
    uint8_t cachemgm;
};
void SetEngineTraceLevels(const EngineTraceLevels& levels);
EngineTraceLevels GetEngineTraceLevels();

// Where a block layer reports the outcome of each disk transfer: the
// engine's bad-sector maps, registered while they exist.
class IDiskIOReport {
public:
    // Drive numbers from 128 or plain; the retry switch of the maps goes to
    // *retry. Failed transfers in a row, 0 when no map takes the disk.
    virtual uint32_t Report(uint32_t drive, uint64_t first, uint64_t count, uint32_t result,
                            uint32_t* retry) = 0;
    // Whether a failed transfer is to be retried sector by sector, so that
    // only the sectors that fail are reported. Asked before the failure is
    // reported.
    virtual bool MustRetry() = 0;

protected:
    ~IDiskIOReport() = default;
};
// Null while no maps exist.
void SetDiskIOReport(IDiskIOReport* report);
IDiskIOReport* GetDiskIOReport();
