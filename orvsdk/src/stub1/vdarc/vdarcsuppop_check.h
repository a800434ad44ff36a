// Connection of archive drives to the disk model, the integrity check of
// an archive item's images and the mount of an archive partition, which
// this platform does not offer.
#pragma once

#include <cstddef>
#include <cstdint>

class CDisk;
class CLogFile;
class CModelRoot;
struct _PARTITION_INFO;
struct _STUB_FILE_INFO;
struct _VIRTUAL_DRIVE_LOCATOR;
struct _VIRTUAL_DRIVES_INFO;
namespace VD_Arc {
struct VDArc;
struct _VDArcDisk;
}  // namespace VD_Arc

namespace VD_ArcSuppOp {

// What the engine entry does with drive images: its manager connects and
// disconnects them and checks one. The entry sets it when it starts; the
// calls below answer 0x10022 without it.
class IVDArcDriveServices {
public:
    // The dispatcher's connection of a request (no computer, no pending
    // act): every locator's disk handle is filled on success.
    virtual uint32_t ConnectVHDs(CModelRoot* manager, void* request, size_t length) = 0;
    virtual uint32_t DisconnectVHDs(CModelRoot* manager, CDisk** disks, size_t count) = 0;
    // The image check of a 4392-byte drive request.
    virtual uint32_t CheckVHD(CModelRoot* manager, void* request, CLogFile* log) = 0;

protected:
    ~IVDArcDriveServices() = default;
};
void VD_ArcSuppOp_SetDriveServices(IVDArcDriveServices* services);
IVDArcDriveServices* VD_ArcSuppOp_GetDriveServices();

// Connects the `count` drives of `request` (its locators follow each
// other from offset 265) and puts their disks, in request order, into
// `disks`. A drive without a valid disk: 0x10022, and no disk is stored
// for the drives after it. No drives: 0 and nothing stored.
uint32_t VD_ArcSuppOp_ConnectVHDs(CModelRoot* manager, _VIRTUAL_DRIVES_INFO* request, CDisk** disks,
                                  unsigned count, CLogFile* log, bool finalEmptyLine,
                                  bool logEachDrive);
uint32_t VD_ArcSuppOp_DisconnectVHDs(CModelRoot* manager, CDisk** disks, unsigned count);

// The path a log shows for a drive: the file of kind 1, the server's disk
// of kind 2, "???" for any other.
const char* VD_ArcSuppOp_DrivePath(const _VIRTUAL_DRIVE_LOCATOR* locator);

// The refusal of an integrity check by the archive information: 0 when
// allowed (allowed-operation bit 7), else 0x11047 (index not reachable,
// bit 0 clear), 0x1202F (archive flag bit 21), 0x11147 (bits 22, 23) or
// 0x11149.
uint32_t VD_ArcSuppOp_IntegrityRefusal(uint32_t allowedOperations, uint32_t archiveFlags);

// Checks each image in order and stops at the first that fails: a
// "Checking file" line per image, and the failure's error line.
uint32_t VD_ArcSuppOp_CheckVDArcImages(CModelRoot* manager, const _VIRTUAL_DRIVE_LOCATOR* locators,
                                       size_t count, const char* password, CLogFile* log);

// 0x1004C for a drive letter (A to Z in either case), 0x1004D for any
// other value: no archive partition is mounted under a letter here.
uint32_t VD_ArcSuppOp_MountVDArcPart(CModelRoot* manager, VD_Arc::VDArc* arc,
                                     VD_Arc::_VDArcDisk* disk, unsigned char letter,
                                     _PARTITION_INFO* partition, _STUB_FILE_INFO* location,
                                     const char* password, CLogFile* log, bool readOnly,
                                     bool force);

}  // namespace VD_ArcSuppOp

namespace VD_Arc {
struct VDArcListItem;
}

namespace VD_ArcSuppOp {

// Act 863 on one archive item: refused by its information (see
// VD_ArcSuppOp_IntegrityRefusal), else every image checked in order while
// the archive's lock is held; the outcome goes to the item's job history.
uint32_t VD_ArcSuppOp_CheckVDArcIntegrity(CModelRoot* manager, VD_Arc::VDArcListItem* archive,
                                          CLogFile* log);

}  // namespace VD_ArcSuppOp
