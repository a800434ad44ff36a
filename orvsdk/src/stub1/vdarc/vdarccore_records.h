// The records of a virtual-drive archive's index file: the descriptor
// ("VDa:") with its disk and partition records, and the chain reference
// ("VDr:"), with their writers, readers and the walk over the descriptor.
// A descriptor is one heap buffer exactly as stored; every record read from
// a file is checked against its block before anyone walks it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ite/index_file.h"
#include "stub1/act_records.h"
#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarccore_handles.h"

class CLogFile;
class CModelRoot;

namespace VD_Arc {

// 0 means none.
using _VDGuid = uint64_t;

// Block tags, four characters read as a little-endian word.
inline constexpr uint32_t kTagVDArc = 0x3A614456;     // "VDa:"
inline constexpr uint32_t kTagVDArcRef = 0x3A724456;  // "VDr:"
inline constexpr uint32_t kTagVDArcHv = 0x3A684456;   // "VDh:"
inline constexpr uint32_t kTagBackup = 0x3A504B42;    // "BKP:", a sector archive's

inline constexpr uint32_t kVDArcVersion = 0x71;
inline constexpr uint32_t kVDArcRefVersion = 103;
// A descriptor whose version has any of these bits is not ours.
inline constexpr uint32_t kVDArcVersionUnsupported = 0x00FFFF80;
// A reference whose version, masked so, is above kVDArcRefVersionMax.
inline constexpr uint32_t kVDArcRefVersionMask = 0xFFFFF0;
inline constexpr uint32_t kVDArcRefVersionMax = 0x6F;

#pragma pack(push, 1)

// The identity of one archive, 1192 bytes.
struct _VDArcID {
    _VDGuid guid;
    char indexPath[1024];  // NUL-terminated
    uint8_t hasObjId;      // 1: objId names the partition holding the index file
    uint8_t reserved1033[3];
    ObjID_tag objId;
};
static_assert(sizeof(_VDArcID) == 1192);

// Descriptor, 6046 bytes followed by the mask lists, the hint and the disk
// records.
struct VDArc {
    api::BlockHeader header;  // tag, 1 at Number, total length - 32 at DataSize
    uint32_t length;          // total length of the descriptor
    uint32_t version;
    uint32_t engineVersion;
    uint8_t reserved44[128];
    uint16_t vdKind;  // 3 VMDK, 4 VHD, 7 vvhd, 8 VHDX
    uint32_t vdKindWord;
    uint16_t vdOptions;  // vvhd: kVDOpt* below; VMDK: the basic record's word at 32
    uint16_t vmdkSubtype;
    uint32_t vvhdWord;
    uint64_t maxImageSize;  // vvhd, all ones: no limit
    uint8_t passwordVerifier[100];
    uint8_t reserved294[908];
    uint16_t flags;  // kVDArc* below
    uint8_t reserved1204[66];
    _VDArcID self;
    _VDArcID parent;  // increments only
    _VDArcID base;    // a base holds its own identity here
    char name[80];
    char label[512];
    uint64_t created;  // seconds since 1970 UTC
    uint32_t chainNumber;
    uint32_t parentChainNumber;  // all ones in a base
    uint64_t duration;
    uint8_t reserved5462[60];
    uint32_t excludeMasksLength;
    uint32_t excludeWritersLength;
    uint32_t diskCount;
    uint16_t hintLength;  // 512 or 0
    uint8_t reserved5536[510];
};
static_assert(sizeof(VDArc) == 6046);
static_assert(offsetof(VDArc, vdKind) == 172);
static_assert(offsetof(VDArc, maxImageSize) == 186);
static_assert(offsetof(VDArc, flags) == 1202);
static_assert(offsetof(VDArc, self) == 1270);
static_assert(offsetof(VDArc, base) == 3654);
static_assert(offsetof(VDArc, name) == 4846);
static_assert(offsetof(VDArc, created) == 5438);
static_assert(offsetof(VDArc, duration) == 5454);
static_assert(offsetof(VDArc, excludeMasksLength) == 5522);
static_assert(offsetof(VDArc, hintLength) == 5534);

// Disk record, 6340 bytes followed by its partition records.
struct _VDArcDisk {
    uint32_t length;  // partition records included
    uint8_t flags;    // kVDArcDisk* below
    uint8_t reserved5[67];
    _VDDiskHandle source;  // the disk as it was at backup
    _VDDiskHandle stored;  // the disk as stored in the archive
    char imageName[1024];  // no folder
    uint32_t partCount;
    _VDGuid guid;
    uint16_t vdKind;  // 0 when not given
    uint32_t vdKindWord;
    uint64_t vhdxParam1;
    uint64_t vhdxParam2;
    uint32_t vhdxParam3;
    uint8_t reserved5854[486];
};
static_assert(sizeof(_VDArcDisk) == 6340);
static_assert(offsetof(_VDArcDisk, stored) == 2432);
static_assert(offsetof(_VDArcDisk, imageName) == 4792);
static_assert(offsetof(_VDArcDisk, guid) == 5820);
static_assert(offsetof(_VDArcDisk, vhdxParam3) == 5850);

// Partition record, 6420 bytes followed by its four mask lists.
struct _VDArcPart {
    uint32_t length;  // mask lists included
    uint16_t flags;   // kVDArcPart* below
    uint8_t reserved6[66];
    _VDPartHandle source;
    _VDPartHandle stored;
    uint32_t masks1Length;
    uint32_t masks2Length;
    _VDGuid guid;
    uint32_t masks3Length;
    uint32_t masks4Length;
    uint8_t reserved5916[504];
};
static_assert(sizeof(_VDArcPart) == 6420);
static_assert(offsetof(_VDArcPart, stored) == 2982);
static_assert(offsetof(_VDArcPart, masks1Length) == 5892);
static_assert(offsetof(_VDArcPart, guid) == 5900);
static_assert(offsetof(_VDArcPart, masks4Length) == 5912);

// Chain reference, 3168 bytes.
struct VDArcRef {
    api::BlockHeader header;
    uint32_t version;
    uint32_t reserved36;
    uint8_t flags;  // kVDRef* below
    uint8_t reserved41[3];
    _VDArcID self;
    _VDArcID parent;  // increments only
    uint32_t chainNumber;
    uint32_t parentChainNumber;  // increments only, else 0
    uint32_t reserved2436;
    char name[80];
    char label[512];
    uint64_t created;
    uint64_t duration;
    uint8_t reserved3048[120];
};
static_assert(sizeof(VDArcRef) == 3168);
static_assert(offsetof(VDArcRef, self) == 44);
static_assert(offsetof(VDArcRef, chainNumber) == 2428);
static_assert(offsetof(VDArcRef, name) == 2440);
static_assert(offsetof(VDArcRef, created) == 3032);

#pragma pack(pop)

inline constexpr size_t kVDArcFixedSize = sizeof(VDArc);
inline constexpr size_t kVDArcDiskFixedSize = sizeof(_VDArcDisk);
inline constexpr size_t kVDArcPartFixedSize = sizeof(_VDArcPart);
inline constexpr uint16_t kVDArcHintSize = 512;

// Archive flags (VDArc::flags).
inline constexpr uint16_t kVDArcIncrement = 0x1;
inline constexpr uint16_t kVDArcIncKindMask = 0xE;  // the increment request's flags & 7, << 1
inline constexpr uint16_t kVDArcDiskBit1 = 0x10;    // some disk has kVDArcDiskPartBit3
inline constexpr uint16_t kVDArcDiskBit2 = 0x20;    // some disk has kVDArcDiskPartBit4
inline constexpr uint16_t kVDArcRequestBit4 = 0x40;
inline constexpr uint16_t kVDArcDiskBit3 = 0x80;  // some disk has kVDArcDiskPartBit8
inline constexpr uint16_t kVDArcRequestBits01 = 0x300;
inline constexpr uint16_t kVDArcFromDrives = 0x400;  // made from existing virtual drives
inline constexpr uint16_t kVDArcHyperV = 0x800;      // the index file holds "VDh:"
inline constexpr uint16_t kVDArcOptionBits = 0x7000;

// vvhd options (VDArc::vdOptions).
inline constexpr uint16_t kVDOptCompressionMask = 0x7;
inline constexpr uint16_t kVDOptPassword = 0x100;
inline constexpr uint16_t kVDOptCipherShift = 9;  // bits 9-11
inline constexpr uint16_t kVDOptCipherMask = 0xE00;

// Disk record flags.
inline constexpr uint8_t kVDArcDiskHidden = 0x1;
inline constexpr uint8_t kVDArcDiskPartBit3 = 0x2;
inline constexpr uint8_t kVDArcDiskPartBit4 = 0x4;
inline constexpr uint8_t kVDArcDiskPartBit8 = 0x8;

// Partition record flags.
inline constexpr uint16_t kVDArcPartHidden = 0x1;
inline constexpr uint16_t kVDArcPartUnlisted = 0x3;
inline constexpr uint16_t kVDArcPartSelectShift = 6;  // bits 6-7 go to the selection
inline constexpr uint16_t kVDArcPartSelectMask = 0xC0;
inline constexpr uint16_t kVDArcPartRestoreFiles = 0x8;  // bit 3

// Reference flags.
inline constexpr uint8_t kVDRefDeleted = 0x1;
inline constexpr uint8_t kVDRefIncrement = 0x2;
inline constexpr uint8_t kVDRefArcBit4 = 0x4;
inline constexpr uint8_t kVDRefPinned = 0x8;
inline constexpr uint8_t kVDRefArcBit5 = 0x10;
inline constexpr uint8_t kVDRefArcBit6 = 0x20;

// --- log lines ---

// "[pid]: TEXT ... Ok"; nothing without a log.
void VDArcLogOk(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An empty line, then "[pid]: !!!Error: TEXT ... Failed (Result = 0xC, "
// with the place of the check in quotes and its line.
void VDArcLogFailed(CLogFile* log, uint32_t code, const char* where, int line, const char* format,
                    ...) __attribute__((format(printf, 5, 6)));
// The same without a result code: "[pid]: !!!Error: TEXT, "WHERE", line N".
void VDArcLogError(CLogFile* log, const char* where, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// --- buffers ---

// A zeroed descriptor buffer of `length` bytes (at least the fixed part)
// with its length word set; null without memory. Free with VD_Arc_FreeVDArc.
VDArc* VD_Arc_AllocVDArc(size_t length);
void VD_Arc_FreeVDArc(VDArc* arc);
// A copy of a descriptor (its length word bytes); null without memory.
VDArc* VD_Arc_CopyVDArc(const VDArc* arc);
// 0 when every length in the descriptor fits the `size` bytes its buffer
// holds and its areas, disk and partition records and their mask lists
// add up; else 0x10025 (reported through OrvError).
uint32_t VD_Arc_CheckVDArc(const VDArc* arc, size_t size);

// --- index file ---

// Appends the descriptor as a "VDa:" block; sets its header words.
uint32_t VD_Arc_WriteVDArc(CModelRoot* manager, VDArc* arc, const _STUB_FILE_INFO* indexFile,
                           CLogFile* log);
// Read (update false): the first supported descriptor, a new buffer for
// the caller in *arc. Update: the stored block is overwritten with *arc,
// which must be a checked descriptor of the stored block's length
// (0x1101A for a shorter one, 0x10025 for a longer one).
uint32_t VD_Arc_ReadUpdateVDArc(CModelRoot* manager, VDArc** arc, const _STUB_FILE_INFO* indexFile,
                                bool update, CLogFile* log);

// The reference of a descriptor.
void VD_Arc_MakeVDArcRef(const VDArc* arc, bool pinned, VDArcRef* ref);
uint32_t VD_Arc_CreateWriteVDArcRef(CModelRoot* manager, const VDArc* arc,
                                    const _STUB_FILE_INFO* indexFile, bool pinned, CLogFile* log);
// Appends the reference as a "VDr:" block; sets its header words.
uint32_t VD_Arc_WriteVDArcRef(CModelRoot* manager, VDArcRef* ref, const _STUB_FILE_INFO* indexFile,
                              CLogFile* log);
// The first live reference with that chain number, read into *ref or
// overwritten in place with *ref.
uint32_t VD_Arc_ReadUpdateVDArcRef(CModelRoot* manager, VDArcRef* ref, uint32_t chainNumber,
                                   const _STUB_FILE_INFO* indexFile, bool update, CLogFile* log);
// Every live reference, appended in file order to `list` (which owns them).
uint32_t VD_Arc_ReadVDArcRefs(CModelRoot* manager, const _STUB_FILE_INFO* indexFile,
                              PtrsList<VDArcRef>* list, CLogFile* log);

// The same over an index file the caller has open (the caller keeps it).
uint32_t VD_Arc_WriteVDArcTo(api::IIndexFile* index, VDArc* arc);
uint32_t VD_Arc_ReadUpdateVDArcIn(api::IIndexFile* index, VDArc** arc, bool update);
uint32_t VD_Arc_WriteVDArcRefTo(api::IIndexFile* index, VDArcRef* ref);
uint32_t VD_Arc_ReadUpdateVDArcRefIn(api::IIndexFile* index, VDArcRef* ref, uint32_t chainNumber,
                                     bool update);
uint32_t VD_Arc_ReadVDArcRefsIn(api::IIndexFile* index, PtrsList<VDArcRef>* list);

// --- walk (over a checked descriptor; these check nothing) ---

_VDArcDisk* VD_Arc_GetFirstVDArcDisk(const VDArc* arc);
_VDArcDisk* VD_Arc_GetNextVDArcDisk(const _VDArcDisk* disk);
_VDArcPart* VD_Arc_GetFirstVDArcPart(const _VDArcDisk* disk);
_VDArcPart* VD_Arc_GetNextVDArcPart(const _VDArcPart* part);

// The areas after the fixed parts: mask lists and the hint (null when of
// length 0), and a partition's n-th mask list (1 to 4) with its length.
const char* VD_Arc_GetVDArcExcludeMasks(const VDArc* arc);
const char* VD_Arc_GetVDArcExcludeWriters(const VDArc* arc);
const char* VD_Arc_GetVDArcHint(const VDArc* arc);
const char* VD_Arc_GetVDArcPartMasks(const _VDArcPart* part, int list, uint32_t* length);

// An update replaces a stored record of its own length only: 0 when the
// lengths agree, else the refusal (a shorter stored record is a damaged one).
uint32_t VD_Arc_UpdateLengthRefusal(uint32_t mine, uint32_t stored);

inline bool VD_Arc_IsVDArcDiskListed(const _VDArcDisk* disk) {
    return (disk->flags & kVDArcDiskHidden) == 0;
}
inline bool VD_Arc_IsVDArcPartListed(const _VDArcPart* part) {
    return (part->flags & kVDArcPartUnlisted) == 0;
}

// The index-th listed disk (or of all, with includeHidden). Null with
// 0x10011 out of range, 0x10025 (through OrvError) for no descriptor.
_VDArcDisk* VD_Arc_GetVDArcDisk(const VDArc* arc, uint32_t index, uint32_t* result,
                                bool includeHidden);
// The same over a disk's partitions; null with 0x1101B.
_VDArcPart* VD_Arc_GetVDArcPart(const _VDArcDisk* disk, uint32_t index, uint32_t* result,
                                bool includeHidden);
uint32_t VD_Arc_GetVDArcDisksNumber(const VDArc* arc);
uint32_t VD_Arc_GetVDArcDiskPartsNumber(const _VDArcDisk* disk);
// Bytes of the listed partitions of the listed disks, by their source
// handles.
uint64_t VD_Arc_GetArcItemsSize(const VDArc* arc);

// Replaces the file-name part of `path` (1024 bytes) with the disk's image
// name: 0x10060, 0x1112F for a path without one.
uint32_t VD_Arc_FormatVDArcDiskPath(const _VDArcDisk* disk, char* path);

void VD_Arc_GetNewGUID(_VDGuid* guid);
// The identity of the archive whose index file is `indexFile`: `guid` when
// given and nonzero, else a new one.
uint32_t VD_Arc_CreateArcID(CModelRoot* manager, const _STUB_FILE_INFO* indexFile, _VDArcID* id,
                            const _VDGuid* guid);

}  // namespace VD_Arc
