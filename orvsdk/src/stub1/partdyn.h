// A volume, or one extent of a volume, that a volume manager owns: a Windows
// dynamic disk (LDM), an LVM2 physical volume or a VMFS device. Each extent
// is its own object on the disk that holds it; the extents of one volume
// (its pieces) are found again by the volume's identity.
#pragma once

#include <cstdint>
#include <vector>

#include "part.h"
#include "ptrs_list.h"

namespace fdisk {
struct LDM_GROUP_INFO;
struct LDM_VOLUME_INFO;
struct LDM_PLEX_INFO;
struct LDM_PART_INFO;
struct LVM_GROUP_INFORMATION;
struct LVM_VOLUME_INFORMATION;
struct LVM_LV_SEGMENT_INFORMATION;
struct LVM_PE_SEGMENT_INFORMATION;
struct VMFS_VOLUME_INFORMATION;
struct VMFS_DISK_INFORMATION;
}  // namespace fdisk

class CDynamicVolume : public CPartition {
public:
    enum Manager : uint32_t { kNone = 0, kLdm = 1, kLvm = 2, kVmfs = 3 };
    // Layouts (the dynamic type).
    enum DynType : uint32_t {
        kDynSimple = 1,
        kDynMultiSimple = 2,
        kDynSpanned = 4,
        kDynStriped = 8,
        kDynMirrored = 16,
        kDynRaid5 = 32,
    };
    enum LvmType : uint32_t { kLvmLinear = 1, kLvmMirror = 2 };

    explicit CDynamicVolume(int kind = kObjDynamicVolume);
    ~CDynamicVolume() override = default;

    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && obj->GetKind() == kObjDynamicVolume;
    }

    uint32_t GetID(ObjID_tag* id) override;
    uint32_t Create(CDisk* disk, const tag_Partition* entry) override;
    uint32_t CreateCopy(CDisk* disk, CPartition* source) override;
    uint32_t PrepareResizeFDisk(uint64_t& size, int correctEnd) override;
    // The first piece formats the whole volume; in a virtual step every
    // piece's record takes the new file system.
    uint32_t Format(_PARTITION_INFO* info, uint8_t mode, int p1, int p2, int p3) override;
    uint32_t ChangeLabel(uint8_t* label) override;
    uint32_t GetActionFlags(ACT_FLAGS* flags, int check, int* reason = nullptr) override;
    uint32_t ReinitInfo(bool quiet) override;
    uint32_t GetInfo(_PARTITION_INFO* info, int detectWindows, int flags, int bitlocker) override;
    void CorrectInfo(const _PARTITION_INFO* info) override;
    bool IsOEM() override { return false; }
    bool IsDynamic() override { return true; }
    bool IsLdm() override { return m_manager == kLdm; }
    bool IsLvm() override { return m_manager == kLvm; }
    bool IsVmfs() override { return m_manager == kVmfs; }
    bool IsSupported() override { return true; }
    bool IsLockRequired(int write, int strict) override;
    uint32_t Lock(int write, int force, int) override;
    uint64_t GetFSSize() override { return m_volumeFsSize; }
    uint64_t GetVolumeSize() override { return IsFreeSpace() ? GetSize() : m_volumeSize; }
    uint64_t GetVolumeFSSize() override { return m_volumeFsSize; }
    uint32_t ChangeSerialNumber(uint8_t* serial) override;
    uint32_t CreateVolumeRWBlock(uint32_t mode) override;
    const uint8_t* GetVolumeDynGUID() override { return m_volumeGuid; }

    // One extent's description from the volume manager.
    virtual uint32_t InitFDiskAndFSData(const fdisk::LDM_GROUP_INFO& group,
                                        const fdisk::LDM_VOLUME_INFO& volume,
                                        const fdisk::LDM_PLEX_INFO& plex,
                                        const fdisk::LDM_PART_INFO& part);
    virtual uint32_t InitFDiskAndFSData(const fdisk::LVM_GROUP_INFORMATION& group,
                                        const fdisk::LVM_VOLUME_INFORMATION& volume,
                                        const fdisk::LVM_LV_SEGMENT_INFORMATION& segment,
                                        const fdisk::LVM_PE_SEGMENT_INFORMATION& extent);
    virtual uint32_t InitFDiskAndFSData(const fdisk::VMFS_VOLUME_INFORMATION& volume,
                                        const fdisk::VMFS_DISK_INFORMATION& device);
    // True until a volume block has shown the VMFS bitmap.
    virtual bool IsVmfsRaw() { return m_vmfsRaw != 1; }
    virtual void SetVolumeDynType(uint32_t type) { m_dynType = type; }
    virtual uint32_t GetVolumeDynType() { return m_dynType; }
    virtual const char* GetVolumeUUID() { return m_lvUuid; }
    virtual const char* GetVolumeGroupName() { return m_groupName; }
    virtual const char* GetVolumeVolumeName() { return m_volumeName; }
    // Spreads the volume's used size over the pieces' file-system records.
    virtual void RearrangeVolumeUsedSize();
    // A new null-terminated array of the volume's pieces on the disks (null:
    // every disk of the computer); the caller frees it with delete[]. Null
    // with the last error set when there is nothing to search.
    virtual CPartition** GetVolumePartitions(PtrsList<CDisk>* disks);
    virtual bool IsDynamicNative() { return m_dynamicNative != 0; }
    virtual bool IsVolumeFirst() { return m_volumeFirst != 0; }
    virtual bool IsLdmGroupStateOk() { return m_groupState == 1; }
    // Whether p is this volume or one of its pieces.
    int IsPieceOf(CPartition* p) override;

    // Whether no other volume of the computer has this group and volume name.
    int IsVolumeUniqueByGroup();

    // Changes carried to every piece.
    void SetLabel(const uint8_t* label);
    void SetLetter(uint16_t letter);
    void SetNtfsVersion(uint16_t version);
    uint32_t SetSerialNumber(const uint8_t* serial);
    uint32_t SetPhysicalFileSystem(CFileSystem* fs);
    void SetPhysicalPartitionOfPieces(CPartition* p);
    void MarkUnformatted();
    // The worker over the volume; wiped whole, it is marked unformatted.
    uint32_t Wipe(_WIPE_PARAMETERS* request) override;

    void SetVolumeDynGUID(const uint8_t* guid);
    void SetVolumeSize(const uint64_t& v) { m_volumeSize = v; }
    void SetVolumeFSSize(const uint64_t& v) { m_volumeFsSize = v; }
    void SetVolumeUsedSize(const uint64_t& v) { m_volumeUsedSize = v; }
    uint64_t GetVolumeUsedSize() { return m_volumeUsedSize; }
    uint16_t GetNtfsVersion() { return IsNTFS() ? m_ntfsVersion : 0; }
    const uint8_t* GetSerialNumber() { return m_info.raw + _PARTITION_INFO::kOffSerialBytes; }
    uint32_t GetManager() const { return m_manager; }
    uint32_t GetGroupState() const { return m_groupState; }
    const uint8_t* GetGroupGUID() const { return m_groupGuid; }
    const char* GetVmfsName() const { return m_vmfsName; }

protected:
    // Reads the file-system data of the extent and marks it in the layout
    // entry: its start and length in sectors; first says whether it is the
    // volume's first extent.
    uint32_t ReadExtent(uint64_t start, uint64_t length, bool first);
    bool IsMirrored() const;
    // Whether the object is a dynamic volume of the same identity.
    bool Matches(CDisk* onDisk, CDynamicVolume* other);
    void FillDynamicArea(_PARTITION_INFO* info);

    uint32_t m_dynamicNative = 0;
    uint32_t m_volumeFirst = 1;
    uint64_t m_volumeSize = 0;
    uint64_t m_volumeFsSize = 0;
    uint64_t m_volumeUsedSize = 0;
    uint32_t m_dynType = 0;
    uint32_t m_groupState = 0;
    uint32_t m_manager = kNone;
    uint8_t m_groupGuid[16] = {};
    char m_groupName[32] = {};
    char m_volumeName[32] = {};
    char m_vmfsName[128] = {};
    char m_vgUuid[40] = {};
    char m_lvUuid[40] = {};
    char m_pvName[32] = {};
    char m_pvUuid[40] = {};
    uint8_t m_vmfsAttribute = 0;
    int32_t m_vmfsRaw = -1;
    uint8_t m_volumeGuid[16] = {};
};

// The partition object an entry of the disk becomes: a dynamic volume for
// a type-0x42 or free entry of a dynamic disk, else a basic volume.
CPartition* NewPartitionObject(CDisk* disk, const tag_Partition* entry);
