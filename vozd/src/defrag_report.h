// The defragmenters' list of the most fragmented files and the report buffer
// it is packed into at the end of an analysis.
//
// Report buffer (little-endian): 160 zero bytes for the header the
// defragmenter fills in, one entry per listed file in list order, and a u32 0.
// Entry: u32 entry length (19 + name length rounded up to 8), u32 fragments,
// u64 bytes, u16 name length, the name and a zero byte, zero padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"

namespace VOZD {

// A list node, allocated with name length + 25 bytes.
struct VOZD_FILE_FRAGMENTS2 {
    uint64_t size;  // bytes the file occupies
    VOZD_FILE_FRAGMENTS2* next;
    uint32_t fragments;
    uint32_t nameLength;  // without the zero byte
    char name[1];         // the full path and a zero byte
};
static_assert(offsetof(VOZD_FILE_FRAGMENTS2, name) == 24);

inline constexpr uint32_t kDefragRequestReport = 0x54525052;
inline constexpr uint32_t kDefragRequestMove = 0x45564F4D;
inline constexpr uint32_t kDefragRequestBadBlock = 0x42444142;

// Kind flags of a move: the source run, the destination run; a finished move
// (3) has both.
inline constexpr uint32_t kDefragMoveSource = 1;
inline constexpr uint32_t kDefragMoveDestination = 2;
inline constexpr uint32_t kDefragMoveDone = 3;

struct VOZD_DEFRAG_MOVE {
    uint32_t source;       // first cluster of the source run
    uint32_t destination;  // first cluster of the destination run
    uint32_t count;        // clusters
    uint32_t kind;
    // The cluster bitmap the picture is made from (set = used); the
    // defragmenters pass null, the safe sink puts its own here.
    uint8_t* bitmap;
};
static_assert(sizeof(VOZD_DEFRAG_MOVE) == 24);

inline constexpr uint32_t kDefragReportHeader = 160;

#pragma pack(push, 1)
// The header of the report buffer the defragmenter fills (kDefragReportHeader
// bytes); the entries of the file list follow it.
struct VOZD_DEFRAG_REPORT {
    uint64_t volumeBytes;
    uint64_t usedBytes;
    uint64_t largestFreeBytes;  // the longest run of free clusters
    uint64_t defragBytes;       // the defragmenter's own, passed on
    uint32_t freeRuns;
    uint16_t label[33];  // UTF-16, zero-terminated
    uint8_t reserved102[2];
    uint32_t clusterSize;
    uint32_t defragCount;      // the defragmenter's own, passed on
    uint32_t defragCounts[4];  // likewise
    uint64_t defragValue;
    uint32_t defragWord1;
    uint32_t defragWord2;
    // 0 before defragmentation; after it the run's seconds, at least 1.
    uint32_t elapsedSeconds;
    uint8_t reserved[12];
};
static_assert(sizeof(VOZD_DEFRAG_REPORT) == 160);
static_assert(offsetof(VOZD_DEFRAG_REPORT, freeRuns) == 32);
static_assert(offsetof(VOZD_DEFRAG_REPORT, label) == 36);
static_assert(offsetof(VOZD_DEFRAG_REPORT, clusterSize) == 104);
static_assert(offsetof(VOZD_DEFRAG_REPORT, defragCounts) == 112);
static_assert(offsetof(VOZD_DEFRAG_REPORT, defragValue) == 128);
static_assert(offsetof(VOZD_DEFRAG_REPORT, elapsedSeconds) == 144);
#pragma pack(pop)
// The longest name an entry's 16-bit length holds; longer names are cut.
inline constexpr uint32_t kDefragReportMaxName = 0xFFFF;

void FreeDefragReportList(VOZD_FILE_FRAGMENTS2* list, api::IBaseMemoryManager* mm);

// The node after which a file with these values belongs, or null for the
// head. The list runs from the most fragmented file down, files with as many
// fragments by bytes; a new file goes after the files it ties with.
VOZD_FILE_FRAGMENTS2* GetInsertDefragListPos(VOZD_FILE_FRAGMENTS2* list, uint64_t size,
                                             uint32_t fragments);

// Links a new node holding the name after `pos` (at the head when null) and
// returns it; the caller stores its size and fragments. With `dropLast` the
// list's last node is released so that the list keeps its length. Null, with
// the list unchanged, when memory runs out, when `pos` is not in the list or
// when `dropLast` would release the new node itself (it would be last).
VOZD_FILE_FRAGMENTS2* UpdateDefragList(VOZD_FILE_FRAGMENTS2** head, VOZD_FILE_FRAGMENTS2* pos,
                                       const char* name, uint32_t nameLength,
                                       api::IBaseMemoryManager* mm, bool dropLast);

// The report buffer, to be freed with `mm`; `outBytes` (when given) gets its
// length up to and including the terminator, 0 on failure. Null when memory
// runs out.
uint8_t* GetDefragReport(const VOZD_FILE_FRAGMENTS2* list, api::IBaseMemoryManager* mm,
                         uint32_t* outBytes);

}  // namespace VOZD
