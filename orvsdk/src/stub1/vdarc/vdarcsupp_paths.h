// Names and places of a virtual-drive archive's files: the image and index
// file names, an archive identifier turned back into a file location (also
// after the archive was moved), the container types an archive may use and
// the checks that a container can hold a disk and be written to a target.
// The functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/act_records.h"

class CLogFile;
class CModelRoot;
namespace VD_Arc {
struct _VDArcID;
}

namespace VD_ArcSupp {

// Container types of the backup records and the descriptor.
inline constexpr uint32_t kContainerDefault = 0;
inline constexpr uint32_t kContainerFlat = 2;
inline constexpr uint32_t kContainerVmdk = 3;
inline constexpr uint32_t kContainerVhd = 4;
inline constexpr uint32_t kContainerHdd = 5;
inline constexpr uint32_t kContainerVdi = 6;
inline constexpr uint32_t kContainerVvhd = 7;
inline constexpr uint32_t kContainerVhdx = 8;

// A vvhd archive on FAT32 is split into files of at most this size.
inline constexpr uint64_t kFat32MaxFileSize = 0xFFF00000ull;

// Clears the selector, then copies each given argument into its field; the
// name (or password) text keeps at most 256 characters and its NUL.
void VD_ArcSupp_CreateArcSelector(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                  const _STUB_FILE_INFO* indexFile, const char* name,
                                  const uint64_t* archiveGuid, const uint8_t* jobHistoryGuid,
                                  const uint8_t* jobGuid);

// Builds in place, from the folder `path` holds (kStubPathSize bytes), the
// archive folder, its index file "F/N/N.vfi" (container type 0) or the
// image "hdd-D[-IIIIII]" with the container's extension. False, with the
// buffer emptied, when the result would not fit (a cut name could name
// another archive's file) or the name is not one file name: ".", "..", a
// separator, ':' or a control character would put the archive elsewhere.
bool VD_ArcSupp_FormatPath(char* path, const char* name, bool folderOnly, bool differencing,
                           uint32_t containerType, uint32_t disk, uint32_t increment);

// The location of an archive's index file from its identifier, moved next
// to `reference` by `relocationMode` (0 to 3) when one is given; 0x10060
// for a null identifier, 0x1101B when its host partition is free space
// without a used neighbour (the output is still filled).
uint32_t VD_ArcSupp_GetPathInfoFromArcID(CModelRoot* manager, const VD_Arc::_VDArcID* id,
                                         _STUB_FILE_INFO* out, const _STUB_FILE_INFO* reference,
                                         bool allowHostObject, uint32_t relocationMode);

// The same over the identifier's parts: its location path, whether it is
// located by object and the host partition's identifier.
uint32_t VD_ArcSupp_GetPathInfoFromLocation(CModelRoot* manager, const char* idPath, bool byObject,
                                            const ObjID_tag* hostId, _STUB_FILE_INFO* out,
                                            const _STUB_FILE_INFO* reference, bool allowHostObject,
                                            uint32_t relocationMode);

// True for an archive outside the computer's fixed disks: on removable
// media (located by object) or on a network path.
bool VD_ArcSupp_IsExternalArcID(const VD_Arc::_VDArcID* id);
bool VD_ArcSupp_IsExternalLocation(const char* idPath, bool byObject, const ObjID_tag* hostId);

// 3, 4, 7 and 8 pass; 0 becomes 7 with `allowDefault`; anything else is
// 0x11135.
uint32_t VD_ArcSupp_CheckVendor(uint32_t* containerType, bool allowDefault);

// Whether a disk of `diskSize` bytes fits the container type: 0, or
// 0x1113D with the error line in `log` when the disk reaches the limit.
uint32_t VD_ArcSupp_CheckContainerLimits(uint32_t containerType, uint32_t disk,
                                         const char* diskName, uint64_t diskSize,
                                         uint32_t bytesPerUnit, CLogFile* log);

// Whether the folder `target` may receive an archive of the container
// type: 0x11127 for a FAT target (except vvhd on FAT32, whose files are
// then split: *maxFileSize is lowered to kFat32MaxFileSize), 0x10091 when
// the caller refuses the split.
uint32_t VD_ArcSupp_CheckContainerTarget(CModelRoot* manager, const _STUB_FILE_INFO* target,
                                         uint32_t containerType, uint64_t* maxFileSize);

// Writes the index file again from the descriptor the job history keeps;
// true when it was written. Nothing changes when the archive folder is
// gone or the history has no descriptor.
bool VD_ArcSupp_ReCreateArcIndex(CModelRoot* manager, const _STUB_FILE_INFO* indexFile,
                                 const uint8_t* jobHistoryGuid, const char* password);

}  // namespace VD_ArcSupp
