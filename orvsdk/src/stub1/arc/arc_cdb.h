// Partition and disk archives written onto CD/DVD media through the burn
// layer's disc sessions: the session callbacks that label each disc and add
// "INFO.TXT" (and, for a disk archive, "DISK.VBF") to it, and the disk
// backup's walk over its partitions when its archive goes onto the discs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "archive/imgref.h"

class CArchive;
class CDisk;
class CNewArchive;
class CPartition;

// "INFO.TXT" of a disc holding a partition archive: 2048 bytes, the text
// then zeros. `disc` counts from 1; an empty `archiveName` leaves its line
// out; `time` is the current time as text.
inline constexpr size_t kArcPartInfoTextSize = 2048;
std::vector<uint8_t> ArcPartInfoText(uint64_t sessionId, uint32_t disc, uint32_t diskNumber,
                                     uint32_t partNumber, const char* archiveName,
                                     const char* computer, const char* time);

// The labels a disc gets (the session's 325-byte record: volume identifier
// at 0, volume set identifier at 32, product at 160, abstract file at 288).
// A partition archive's volume identifier ends with the partition number;
// `partNumber` < 0 makes a disk archive's.
inline constexpr size_t kArcDiscLabelsSize = 325;
void ArcDiscLabels(uint8_t* labels, uint32_t disc, const char* computer, uint32_t diskNumber,
                   int64_t partNumber, uint64_t sessionId, const char* product);

// The engine's current time and computer name as the disc texts show them.
std::string ArcCdbTimeText();
std::string ArcCdbComputerName();

// Session callbacks (the burn layer's event numbers; the second argument is
// what the burn layer was given with the callback).
int32_t PartArchiveCdbCB(uint32_t code, void* archive, void* first, void* second);
int32_t DiskArchiveCdbCB(uint32_t code, void* archive, void* first, void* second);

// A partition archive about to be created: when it goes onto CD/DVD, its own
// reference points at the disc and, unless a disk backup has installed its
// own, the partition callback is installed for the session. 0, or 0x10060
// for an archive that names no burner.
uint32_t ArcCdbAttachPartition(CNewArchive* archive, imgref_* own);

// A disk archive about to be created for CD/DVD: its volume is kept in
// memory (to go onto each disc as "DISK.VBF") and the disk callback is
// installed for the session.
uint32_t ArcCdbAttachDisk(CNewArchive* archive, CDisk* disk, archprms_* params);
// After the disk archive was created: the session is known by its
// identifier.
void ArcCdbDiskCreated(CNewArchive* archive);

// The end of a partition backup onto CD/DVD that is not part of a disk
// backup: the archive's last volume is finished, the discs are closed (or,
// after a failure, cancelled) and the session callback is removed. The
// backup's result, or the close's failure when the backup succeeded.
uint32_t ArcCdbFinishPartition(CArchive* archive, uint32_t result);

// The whole-disk backup onto CD/DVD after its header was made: the boot
// area, one child archive per partition in the discs' pool files (each
// named in the disk archive by its place on the disc), then the disk
// archive finished and the last disc closed with it. A failure cancels the
// open disc.
uint32_t ArcCdbBackupDisk(CDisk* disk, CArchive* archive, CPartition** list);

// The backup record with its archive file name replaced, its later texts
// moved along.
std::vector<uint8_t> ArcRecordWithName(const uint8_t* record, size_t length, const char* name);
