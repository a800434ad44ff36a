// The check and repair of a Boot Camp disk whose GPT and hybrid MBR
// disagree. The model marks the partitions whose entries disagree as
// erroneous; the checker decides whether the disagreement has a shape it
// can mend, plans the mend and carries it out with one table commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CDisk;
class CPartition;

namespace DiskLayoutChecker {

enum Kind { kKindNone = 0, kKindEfi = 1, kKindMac = 2, kKindWindows = 3, kKindBasicData = 4 };

// The checker's lists point into the disk model and own nothing.
using PartList = std::vector<CPartition*>;

// The repair plan CanFix fills and FixErrors carries out.
struct FixInfo {
    CPartition* resizeTarget = nullptr;    // GPT entry cut to its slot
    CPartition* mbrCounterpart = nullptr;  // the slot's own object, dropped
    uint64_t newSize = 0;
    PartList gptErrors;  // erroneous GPT entries to delete
    PartList mbrErrors;  // MBR-only extents to adopt as basic data
};

int GetKind(CPartition* p);
bool CanFix(CDisk* disk, FixInfo* plan);
uint32_t FixErrors(CDisk* disk, FixInfo& plan);
uint32_t Correct(CDisk* disk, bool fix);

// The checker's log lines since the last Correct began, and the table
// backup the last repair wrote (empty when none).
const std::string& LastLog();
const std::string& LastBackup();

// A backup holds ranges of sectors, each as u64 first sector, u64 count
// (both little-endian) and the sectors' bytes.
struct SavedRange {
    uint64_t first = 0;
    uint64_t count = 0;
    std::vector<uint8_t> bytes;
};
// The ranges of a backup file; false when it is cut or malformed.
bool ReadBackup(const std::string& path, uint32_t sectorSize, std::vector<SavedRange>* ranges);

}  // namespace DiskLayoutChecker
