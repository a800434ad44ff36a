// The computer: the container of a manager's disks, kept in ascending order
// of disk number.
#pragma once

#include <cstddef>
#include <vector>

#include "base_obj.h"
#include "macxio/model_layers.h"
#include "ptrs_list.h"

namespace api {
class IDeviceRWBlock;
}
namespace fdisk {
class IFDiskItem;
class IFDiskManager;
struct LDM_GROUP_INFO;
struct LDM_VOLUME_INFO;
struct LDM_PLEX_INFO;
struct LDM_PART_INFO;
struct DYN_DISK_INFORMATION;
struct LVM_GROUP_INFORMATION;
struct LVM_VOLUME_INFORMATION;
struct LVM_LV_SEGMENT_INFORMATION;
struct LVM_PE_SEGMENT_INFORMATION;
struct VMFS_VOLUME_INFORMATION;
struct VMFS_DISK_INFORMATION;
struct DISK_PARTITIONING_FACET;
}  // namespace fdisk
struct DISK_PARTITIONING_CALCULATE_OPTIONS;
struct _MAKE_INCREMENT_INFO;
class CLogFile;
struct ACT_COPY_DISK_IOSTRUCT;
struct _COPY_INFO;

class CComputer;
class CDisk;
class CPartition;

// A log the state of a computer is written into (the engine's log files).
class IComputerStateLog {
public:
    virtual uint32_t PutCompState(CComputer* computer, int32_t temporary) = 0;

protected:
    ~IComputerStateLog() = default;
};

class CComputer : public CContainer {
public:
    CComputer() : CContainer(kObjComputer) {}
    // The computer owns its disks.
    ~CComputer() override { DeleteAllEntries(); }

    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && obj->GetKind() == kObjComputer;
    }
    uint32_t GetID(ObjID_tag* id) override;
    // The layers its manager was built on.
    IModelLayers& Layers();

    // With a source, this computer's disks become copies of the source's;
    // a disk whose copy fails is left out.
    virtual uint32_t Create(CModelRoot* manager, CComputer* source);
    // The state of the computer and its disks into the log (for null, the
    // action log its manager names); nothing without a manager or a log.
    virtual void SaveStateToLog(IComputerStateLog* log, int level);
    virtual uint32_t DeleteDisksList() { return DeleteAllEntries(); }
    virtual CDisk* GetDiskBySlot(unsigned int position);
    virtual CDisk* GetDiskByNumber(unsigned int number);
    virtual CDisk* GetDiskByRWBlock(api::IDeviceRWBlock* block);
    // The disk an identifier names: by LDM group, GPT disk GUID, LVM UUID,
    // MBR signature, then by number.
    virtual CDisk* GetDiskByID(const ObjID_tag* id, const CDisk* const* excluded, int numberCheck,
                               int acceptEmpty, int* searchedById, int* unique,
                               int acceptDuplicates, int idOnly, CDisk** duplicate);
    // The first answer of the disks, in list order.
    virtual CPartition* GetPartByLabel(const char* label);
    virtual CPartition* GetPartByLetter(uint16_t letter);
    virtual CPartition* GetPartBySymLink(const char* link, const char** rest);
    virtual CPartition* GetBhPart();
    virtual CPartition* GetBhBootPart(bool strict);
    // The partition with the most free room for a temporary file, passing
    // removable and virtual disks, special, locked and excluded partitions;
    // with a wanted size, the first that has more.
    virtual CPartition* GetTmpPart(const std::vector<CPartition*>* excluded, int,
                                   unsigned long long wanted);
    // 26 flags, 'A' first: the letters a mounted partition of any disk uses.
    virtual const uint8_t* GetMountedLetters();
    // Asks the disks for the mount point of the file system holding path.
    virtual CPartition* GetPartByPath(char* path, int rewrite);
    // A temporary block device on a partition other than the two given;
    // `*out` stays untouched when none can be made.
    virtual void GetTmpRWBlock(CPartition* first, CPartition* second, void** out,
                               unsigned long long size, int flag);
    // Whether a copy from source to target (disks or partitions) would copy
    // a virtual disk onto itself: 0x1112C when the target is a virtual disk
    // whose image lies on the source (unless the source is read through hot
    // processing), 0x1112B for the reverse (unless the request, a
    // _COPY_INFO, copies files into the mounted target), else 0.
    virtual uint32_t CheckCopyVHDToItself(CBaseObj* source, CBaseObj* target, int hotProcessing,
                                          void* request, int);

    // Layout documents of a disk copy (copy/copy_facet.cpp). A document is a
    // file of the partition's volume when the partition is given and its
    // files need the file-system library, else a host file at `path`.
    // Saves the source facet, the options and the planned facet; a failed
    // save leaves no file. With writes disabled nothing is written.
    uint32_t CopyDisk_SaveFacet(const char* path, CPartition* partition,
                                const fdisk::DISK_PARTITIONING_FACET* source,
                                const fdisk::DISK_PARTITIONING_FACET* calculated,
                                const DISK_PARTITIONING_CALCULATE_OPTIONS* options);
    // Loads the three records (CopyDisk_FreeFacetRecord frees each); 0 only
    // with all three, else 0x10063 (0x10060, 0x10023 as the save), and
    // what was filled belongs to the caller.
    uint32_t CopyDisk_LoadFacet(const char* path, CPartition* partition,
                                fdisk::DISK_PARTITIONING_FACET** source,
                                fdisk::DISK_PARTITIONING_FACET** target,
                                DISK_PARTITIONING_CALCULATE_OPTIONS** options);
    // Plans the loaded source again, saves the new plan when an output is
    // named, and compares it with the document's: 0x11124 on a difference;
    // the run is logged in "frm_cdt.log".
    uint32_t CopyDisk_TestCopy(const char* inPath, CPartition* inPartition, const char* outPath,
                               CPartition* outPartition);
    // Layout copy (copy/copy_extents.cpp): the target's partitioning
    // metadata blanked, then the source's copied to the same sectors; no
    // partition data moves. With writes disabled only the checks run.
    static uint32_t CopyDiskExtents(CDisk* source, CDisk* target);
    // Partition increment (copy/copy_increment.cpp): what changed on the
    // source since the image the target holds, by the request's method,
    // with the new image's index blocks; log lines go to `log` when given.
    uint32_t CopyPartitionIncrement(_MAKE_INCREMENT_INFO* request, CPartition* source,
                                    CPartition* target, CLogFile* log, float startPercent,
                                    float endPercent);
    // Partition copy (copy/copy_partition.cpp): the request's source onto
    // its target, a free block (a new partition) or an existing partition
    // (reused, or deleted and made again at its place); the caller's record
    // is never written. The new target into *newTarget on success.
    uint32_t CopyPartition(const _COPY_INFO* request, size_t requestLength, CPartition** newTarget,
                           int fixups, int bFixFsAndCopy, int warn, int exactPlace,
                           float startPercent, float endPercent);
    // Not built here: 0x100A4.
    uint32_t DuplicateBitlockerEncryption(CPartition* source, CPartition* target);
    // The disk copy with layout options (copy/copy_disk_ex.cpp): the
    // request's partitions onto the target in a layout planned anew. It
    // writes back NewStart, NewSize and each entry's new partition.
    uint32_t CopyDiskEx(ACT_COPY_DISK_IOSTRUCT* request, int skipFailed, float startPercent,
                        float endPercent);
    // Whole-disk copies (copy/copy_disk.cpp). The request's lists lie in
    // its first requestLength bytes; a copy that made some partitions but
    // not all answers api::kEngCopyPartial.
    uint32_t CopyDisk(_COPY_INFO* request, int skipFailed,
                      size_t requestLength = sizeof(_COPY_INFO));
    uint32_t CopyDiskRaw(CDisk* source, CDisk* target, int copyIds, int noBootFixups,
                         int addToEfiMenu);
    // A disk from a disk item, inserted by number.
    virtual uint32_t AddDisk(fdisk::IFDiskItem* item, CDisk** out, fdisk::IFDiskManager* manager);
    // The volumes of a volume manager's group: each extent becomes a
    // dynamic volume on the disk that holds it.
    virtual uint32_t BuildLdm(fdisk::IFDiskItem* item, fdisk::IFDiskManager* manager);
    virtual uint32_t BuildLvm(fdisk::IFDiskItem* item, fdisk::IFDiskManager* manager);
    virtual uint32_t BuildVmfs(fdisk::IFDiskItem* item, fdisk::IFDiskManager* manager);
    // One extent: its disk made dynamic (replacing a plain disk of that
    // number), its entry added and the volume's data read.
    virtual uint32_t AddLdmItem(fdisk::IFDiskManager* manager, fdisk::IFDiskItem* volumeItem,
                                fdisk::IFDiskItem* diskItem, const fdisk::LDM_GROUP_INFO& group,
                                const fdisk::LDM_VOLUME_INFO& volume,
                                const fdisk::LDM_PLEX_INFO& plex, const fdisk::LDM_PART_INFO& part,
                                const fdisk::DYN_DISK_INFORMATION& disk);
    // Without a logical-volume item the extent is the group's free space.
    virtual uint32_t AddLvmItem(fdisk::IFDiskManager* manager, fdisk::IFDiskItem* volumeItem,
                                fdisk::IFDiskItem* extentItem,
                                const fdisk::LVM_GROUP_INFORMATION& group,
                                const fdisk::LVM_VOLUME_INFORMATION& volume,
                                const fdisk::LVM_LV_SEGMENT_INFORMATION& segment,
                                const fdisk::LVM_PE_SEGMENT_INFORMATION& extent);
    virtual uint32_t AddVmfsItem(fdisk::IFDiskManager* manager, fdisk::IFDiskItem* volumeItem,
                                 fdisk::IFDiskItem* deviceItem,
                                 const fdisk::VMFS_VOLUME_INFORMATION& volume,
                                 const fdisk::VMFS_DISK_INFORMATION& device);

    // 0 for a valid disk (else 0x10011) or partition (else 0x10005).
    static uint32_t Validate(CDisk* disk);
    static uint32_t Validate(CPartition* partition);
    // The LDM groups of the disks brought into the model: the model already
    // reads every group it finds, so there is nothing to change.
    int ImportLdmGroups(PtrsList<CDisk>*) { return 1; }
    // Appends (not owning them) the CoreStorage logical volumes of every
    // disk whose group UUID is `groupUuid`: 1, or 0 for no UUID or list.
    int CoreStorageGetLogicalVolumesForGroup(const char* groupUuid,
                                             std::vector<CPartition*>* volumes);
    // Whether `pv` is a CoreStorage physical volume whose group has exactly
    // one logical volume on this computer; that volume into *lv when given.
    bool CheckCoreStoragePhysicalVolumeHostsSimpleGroup(CPartition* pv, CPartition** lv);

protected:
    uint8_t m_mountedLetters[26] = {};

private:
    // The dynamic disk of that number, made from the item when there is
    // none; a plain disk of the number is replaced.
    uint32_t DynamicDisk(uint32_t number, fdisk::IFDiskItem* item, fdisk::IFDiskManager* manager,
                         CDisk** out);
};
