// What the disk model asks of the Windows fix-ups, which sit above it: the
// Windows installations a volume holds and the corrections after one of its
// partitions moved or resized. The fix-ups lend the model their calls when
// they are linked in; without them the model finds no Windows and corrects
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CComputer;
class CDisk;
class CPartition;
struct _ADJUST_OS_INFO;
namespace api {
class IBaseMemoryManager;
class IDeviceRWBlock;
}  // namespace api

// The Windows presence word of CheckContainWindows.
using WINVER_FLAGS = uint32_t;
inline constexpr WINVER_FLAGS kWinVersionMask = 0xFF;  // the family code (ntsearch_bootfiles.h)
inline constexpr WINVER_FLAGS kWinHasBcd = 1u << 8;
inline constexpr WINVER_FLAGS kWinChecked = 1u << 16;
inline constexpr WINVER_FLAGS kWinServer = 1u << 17;
inline constexpr WINVER_FLAGS kWin64 = 1u << 18;
inline constexpr uint32_t kWinProcessorShift = 24;  // 1 x86, 2 x64, 3 Itanium

// A system root found on a volume: its folder and presence word.
struct WindowsRoot {
    std::string dir;
    uint32_t flags = 0;
};

// A used partition's place and GUID before a conversion between MBR and
// GPT, in on-disk order.
struct ConversionRef {
    uint32_t mbrId = 0;
    uint64_t offset = 0;  // bytes
    uint8_t guid[16] = {};
};

// What the archive said of a restored partition's old identity, for the
// correction of the Windows it carries.
struct ArchivedPartitionPlace {
    uint32_t mbrId = 0;
    uint64_t start = 0;   // bytes
    uint64_t length = 0;  // bytes
    // The archive kept the GPT disk and partition identifiers, or only the
    // partition's.
    bool diskAndPartGuids = false;
    bool partGuidOnly = false;
    uint8_t diskGuid[16] = {};
    uint8_t partGuid[16] = {};
    // A VHD archive: a volume GUID opening its file name names the old
    // volume when the signature is 0.
    bool vhdArchive = false;
    std::string archiveName;
    // The restored Windows is kept out of the other stores' menus.
    bool noBootLinks = false;
};

// One partition a whole-disk restore made again: where the archive had it
// and where it is now (bytes), with the GPT identifiers of both sides when
// the side is GPT.
struct RestoredPartitionPlace {
    bool archivedGpt = false;
    uint64_t archivedStart = 0;
    uint64_t archivedLength = 0;
    uint8_t archivedDiskGuid[16] = {};
    uint8_t archivedPartGuid[16] = {};
    bool newGpt = false;
    uint64_t newStart = 0;
    uint64_t newLength = 0;
    uint8_t newDiskGuid[16] = {};
    uint8_t newPartGuid[16] = {};
};

class IWindowsFixups {
public:
    // The presence word of the Windows in `dir` of the volume (any root
    // for null).
    virtual WINVER_FLAGS CheckContainWindows(CPartition* partition, const char* dir) = 0;
    // The partition's system roots, in the order found; the count of all
    // the boot objects found, roots or not.
    virtual uint32_t FindWindowsRoots(CPartition* partition, std::vector<WindowsRoot>& roots) = 0;
    // The registries that name the partition by its old place and length
    // (bytes) name its new one.
    virtual void CorrectRegistry(CPartition* partition, uint64_t oldStart, uint64_t oldLength) = 0;
    // The disk's "boot.ini" files name its partitions as they are now,
    // written even in planning mode.
    virtual uint32_t CorrectBootIni(CDisk* disk) = 0;
    // The NTFS boot code of a volume block brought up to date.
    virtual uint32_t UpdateNtfsBoot(api::IDeviceRWBlock* block, api::IBaseMemoryManager* mm) = 0;
    // After a disk copy that asks for it: the copy's EFI system partition
    // added to the firmware menu of the stores on source and target. 0 or
    // why not (missing disks, ESPs or not UEFI disks); later failures are
    // only logged.
    virtual uint32_t AddCopyToEfiMenu(CDisk* source, CDisk* target) = 0;
    // Whether the partition is an ESXi boot bank (check mode), or the host's
    // module added to the bank (fix mode: true when tried, its result in
    // *error). The partition copy runs the fix for its flag 0x400 and the
    // virtual-drive description the check; a copy whose fix failed is
    // kept, its bank as it was.
    virtual bool FixVMWareEsxi(CPartition* partition, int fix, uint32_t* error) = 0;
    // After the disk became pure GPT (`toGpt`) or MBR/hybrid: the Windows
    // installations name its volumes in the new form and the EFI boot
    // follows.
    virtual void CorrectAfterConversion(CDisk* disk, const std::vector<ConversionRef>& before,
                                        bool toGpt) = 0;
    // The partition's Windows installations adjusted to new physical
    // (mode != 0) or virtual hardware, with writes enabled; `data` (may be
    // null) a list collecting a result per installation, *changed (may be
    // null) set when one was adjusted. The first failure ends the walk.
    virtual uint32_t AdjustWindows(CPartition* partition, int mode, _ADJUST_OS_INFO* info,
                                   void* data, int* changed, const char* name) = 0;

    // Partition copy: after the copy (`copy` holds the new partition) the
    // copied Windows learns its new identity and the target disk's stores
    // start it; `noBootLinks` keeps the copy out of the source's store.
    virtual void CorrectPartitionCopy(CPartition* source, CPartition* copy, int noBootLinks) = 0;
    // After a partition that Windows refers to was deleted (its disk's MBR
    // signature and byte offset, or with `byGuid` the GUIDs): every store
    // of the computer forgets it.
    virtual uint32_t CorrectPartitionDeleted(CComputer* computer, uint32_t mbrId,
                                             uint64_t byteOffset, int byGuid,
                                             const uint8_t* diskGuid, const uint8_t* partGuid) = 0;
    // Whether the partition's file system holds the boot object of that
    // index: 1 "/BOOT.INI", 2 "/MININT", 3 "/Boot/BCD",
    // 4 "/EFI/Microsoft/Boot/BCD", 5 "/Recovery/WindowsRE/Winre.wim".
    virtual bool HoldsBootObject(CPartition* partition, uint8_t index) = 0;
    // The boot objects of the Windows on the partition: kWinBootFound when
    // an installation was found, with kWinBootHas* for what it holds.
    virtual uint32_t FindBootObjects(CPartition* partition) = 0;
    // After a whole-disk copy: the registries of the target's Windows name
    // the target's volumes where they named the source's.
    virtual void CorrectAfterDiskCopy(CDisk* source, CDisk* target) = 0;
    // After a copy of chosen partitions onto a disk, paired in order with
    // the target's used partitions: the registries there name the copies
    // where they named the sources.
    virtual void CorrectAfterPartitionsCopy(CDisk* target,
                                            const std::vector<CPartition*>& sources) = 0;
    // The partition of the disk's first Windows boot store (a BCD store or
    // boot.ini, no Windows PE folder); null when none is found.
    virtual CPartition* FindWindowsBootPartition(CDisk* disk) = 0;
    // After a partition was restored from an archive: the registries and
    // boot stores that named the archived partition name the restored one.
    virtual void CorrectPartitionRestore(CPartition* restored,
                                         const ArchivedPartitionPlace& archived) = 0;
    // After a whole-disk restore: the same for every partition made again,
    // the disk's old MBR signature `archivedMbrId`.
    virtual void CorrectDiskRestore(CDisk* disk, const std::vector<RestoredPartitionPlace>& places,
                                    uint32_t archivedMbrId) = 0;

protected:
    ~IWindowsFixups() = default;
};

// The answer bits of FindBootObjects.
inline constexpr uint32_t kWinBootFound = 1u << 0;
inline constexpr uint32_t kWinBootHasBcb = 1u << 1;
inline constexpr uint32_t kWinBootHasBcd = 1u << 2;
inline constexpr uint32_t kWinBootHasBootIni = 1u << 3;

// Null until the fix-ups are linked in.
IWindowsFixups* WindowsFixups();
void SetWindowsFixups(IWindowsFixups* fixups);

// What a conversion of the disk needs to know of its partitions before it.
std::vector<ConversionRef> CollectConversionRefs(CDisk* disk);
