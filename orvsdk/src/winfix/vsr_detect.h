// The other side of the recovery environment: how much room it needs,
// whether a partition holds one, its removal, and the saved copy of a
// disk's first sectors ("oldmbrs.bin") that lets the removal put the
// disk's boot code back.
#pragma once

#include <cstddef>
#include <cstdint>

class CNAFile;
class CModelRoot;
class CComputer;
class CDisk;
class CPartition;

namespace vsr {

// The saved-sector file, under the target root.
inline constexpr const char* kSavedMbrFolder = "vsr/";
inline constexpr const char* kSavedMbrName = "oldmbrs.bin";
inline constexpr const char* kSavedMbrFirstCopy = "oldmbrs.vsr";
// Sectors kept per disk kind: the boot manager lives in sectors 0 to 62 of
// an MBR disk; a GPT disk only has its (hybrid) MBR changed.
inline constexpr uint32_t kSavedSectorsMbr = 63;
inline constexpr uint32_t kSavedSectorsGpt = 1;

// The bytes an environment of the OS kind needs (0 for an unknown kind).
uint64_t EnvSizeForOs(uint32_t osKind);

}  // namespace vsr

// Store (disk): writes the disk's signature and its first sectors (63 on
// MBR, 1 on GPT) into the open file. Restore (computer): writes the saved
// sectors back onto the disk of the computer whose signature and size
// match the file, keeping that disk's current partition entries, refusing
// when a partition starts inside the restored sectors, and turning GPT
// headers an older install disguised as "VRD PART" back to "EFI PART". The
// file is closed on return in every case. 0, 0x10060 (no file or object),
// 0x11009 (disk not fit), 0x10022 (file not matching), 0x10063 (read),
// 0x10062 (write).
uint32_t VSR_StoreRestoreMBRs(CNAFile* file, bool store, CDisk* disk, CComputer* computer);

// Clears the environment from a qualifying partition: the "VrdJBoot"
// marker (removeMarker), and unless leaveFiles the installed files, the
// configurations carrying the engine's marker and their emptied folders.
// Parked mode keeps a parked boot-manager plug-in folder. This and the
// parking functions below do nothing in virtual mode.
void VSR_KillVSROnSelectedPart(CPartition* part, bool parked, bool removeMarker, bool leaveFiles);
// The same on every used partition of the computer's disks (the hidden
// backup partition is spared in parked mode).
void VSR_KillVSROnAllParts(CComputer* computer, bool parked, bool removeMarker, bool leaveFiles);
// Park (true) or give back the hidden backup partition's loader files.
void VSR_SaveBackupHavenOptions(CComputer* computer, bool park);
// Park (true) or give back the boot-manager plug-in files of every
// partition but the hidden backup partition.
void VSR_SaveBootManagerOptions(CComputer* computer, bool park);

// Act 782: writes the needed size into the record. 0, or the record's
// length error.
uint32_t VSR_GetEnvSize(CModelRoot* manager, void* record, size_t length);
// Act 783: writes the installed flag, the OS kind, possibly scenario 4
// and the boot manager's alternative parameters. 0x10023 means that no
// environment is installed.
uint32_t VSR_IsEnvInstalled(CModelRoot* manager, void* record, size_t length);
// Act 778: puts back what the installation replaced, restores the saved
// first sectors and removes the environment. Virtual mode only checks.
uint32_t VSR_RestoreFiles(CModelRoot* manager, void* record, size_t length);
