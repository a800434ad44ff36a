// What the sector backup shares beyond its CStubMan members: the largest
// file size through the current manager and the texts of its progress
// lines.
#pragma once

#include <cstddef>
#include <cstdint>

class CPartition;

// The current manager's GetMaxFileSizeBytes; all bits set without one.
uint64_t stub1GetMaxFileSizeBytes(CPartition* part, const char* unused);

// The archive size as the backup shows it: the number text ("1023", "1.4")
// and the message of its unit (861 MB, 862 GB, 863 TB).
void ArcBackupSizeText(uint64_t bytes, char* number, size_t room, uint32_t* unitMessage);

// Discs of 700 MB, 4.7 GB and 23.3 GB a burn of `bytes` needs.
struct ArcBackupDiscs {
    uint32_t cd, dvd, bd;
};
ArcBackupDiscs ArcBackupDiscsNeeded(uint64_t bytes);
