// Where Windows lives on the computer's disks, and the fix-ups that keep it
// bootable when the engine moves or resizes a partition: the volume
// references in the registry of each installation and in each boot
// configuration (BCD) store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "stub1/act_records.h"
#include "stub1/ptrs_list.h"

class CBaseObj;
class CComputer;
class CDisk;
class CPartition;
class CModelRoot;
struct BcdPartDevice;
struct _ADJUST_OS_INFO;
namespace api {
class IBaseMemoryManager;
class IDeviceRWBlock;
}  // namespace api

// One finding of a search: a Windows system root, or a volume's BCD store,
// "/BOOT.INI" or Windows PE folder without one.
struct _NT_SEARCH_ITEM {
    _NT_SEARCH_ITEM() = default;
    _NT_SEARCH_ITEM(const _NT_SEARCH_ITEM&) = delete;
    _NT_SEARCH_ITEM& operator=(const _NT_SEARCH_ITEM&) = delete;
    ~_NT_SEARCH_ITEM();

    uint32_t diskNumber = 0;
    uint32_t partNumber = 0;      // the relative number in its table
    uint32_t partVozdNumber = 0;  // the engine's number; items match partitions by it
    int32_t bPrimary = 0;
    CPartition* partition = nullptr;  // not owned
    ObjID_tag objId{};
    int32_t has_bcb = 0;  // "/MININT"
    int32_t has_bcd = 0;
    int32_t has_boot_ini = 0;
    int32_t has_nt_root = 0;
    char nt_root_name[260] = {};  // a folder of the volume root
    char nt_bcd_path[260] = {};
    int32_t bNTServer = 0;
    uint32_t WinFlags = 0;  // the presence word of the root, when asked for
    // Standard folders the installation keeps on another drive: a
    // multi-string released with the item (std::free), null for none.
    char* non_defaults = nullptr;
};

// A partition's identity before and after a change; packed, compared byte
// for byte where callers keep lists of them.
#pragma pack(push, 1)
struct __ChangeRefItem {
    int32_t srcIsGpt;
    uint32_t srcMbrId;
    uint64_t srcOffset;  // bytes
    uint8_t srcDiskGuid[16];
    uint8_t srcPartGuid[16];
    uint64_t srcLength;  // bytes
    int32_t srcHasVolumeName;
    char srcVolumeName[37];  // between the braces of "\??\Volume{...}"
    int32_t dstIsGpt;
    uint32_t dstMbrId;
    uint64_t dstOffset;
    uint8_t dstDiskGuid[16];
    uint8_t dstPartGuid[16];
    uint64_t dstLength;
    uint16_t dstLetter;  // 1 A to 26 Z, 0 none
    int32_t dstLetterCheck;
};

// One volume of a GPT/MBR conversion.
struct __PartGuidOrMbrRef {
    int32_t isGpt;  // the registry names the volume by GUID now
    uint32_t mbrId;
    uint64_t offset;  // bytes
    uint8_t reserved[16];
    uint8_t partGuid[16];
    uint64_t length;  // bytes
};
#pragma pack(pop)
static_assert(sizeof(__ChangeRefItem) == 159);
static_assert(sizeof(__PartGuidOrMbrRef) == 56);

// Boot objects of DoesPartHasObj.
inline constexpr uint8_t kBootObjBootIni = 1;
inline constexpr uint8_t kBootObjMinint = 2;
inline constexpr uint8_t kBootObjBcd = 3;
inline constexpr uint8_t kBootObjEfiBcd = 4;
inline constexpr uint8_t kBootObjWinRe = 5;

class NTSearcher {
public:
    explicit NTSearcher(int32_t showProgress);

    // --- searches: each drops the items of the last one and returns the
    // new count ---
    // Every accepted disk of the computer in container order, skipping the
    // other disks when only the target counts and "Do not correct bcd
    // files" is on, and physical or virtual drives when asked.
    uint32_t SearchForNTs(CComputer* computer, int targetOnly, CDisk* target, int skipPhysical,
                          int skipVirtual, int checkWindows, int checkServer, int collectFolders,
                          int last);
    uint32_t SearchForNTs(CDisk* disk, int checkWindows, int checkServer, int collectFolders,
                          int last);
    uint32_t SearchForNTs(CPartition* partition, int checkWindows, int checkServer,
                          int collectFolders, int last);

    // The first item of the partition with that finding; *item (may be
    // null) gets it.
    bool HasBootIni(CPartition* partition, _NT_SEARCH_ITEM** item = nullptr) const;
    bool HasBcd(CPartition* partition, _NT_SEARCH_ITEM** item = nullptr) const;
    bool HasBcb(CPartition* partition, _NT_SEARCH_ITEM** item = nullptr) const;
    bool HasNTRoot(CPartition* partition, _NT_SEARCH_ITEM** item = nullptr) const;

    // Scans one partition, appending to `list`.
    void FindSystemRoots(CPartition* partition, PtrsList<_NT_SEARCH_ITEM>& list, int checkServer,
                         int checkWindows, int collectFolders, int last);

    // --- the registry of the installations on one partition ---
    // Single reference (list 0, letter 0) and letter mode (letter 1) take a
    // __ChangeRefItem, list mode a PtrsList<__PartGuidOrMbrRef>. 1 when a
    // hive was changed.
    int32_t Reg_CorrectForPart(CPartition* partition, void* reference, int listMode,
                               int letterMode);

    // --- the BCD store found on one partition ---
    // `reference` is a __ChangeRefItem, or for bDeleteInvalid the computer
    // or disk the entries are validated against. Nonzero on success.
    int32_t Bcd_CorrectForPart(CPartition* partition, void* reference, int bRemoveEntry,
                               int bAddEntry, int bChangeBeforeAdd, uint32_t AddBootType,
                               int bDeleteInvalid, int bCheckExists, int bAddEntryForEfiNvram,
                               int32_t efiFlag, uint32_t efiNumber, uint8_t* efiGuid);
    // Whether the store on `storePart` has an entry for `target`.
    bool IsPartInBcd(CPartition* storePart, CPartition* target);

    // --- stateless predicates ---
    static bool DoesDiskAcceptForRegSearch(CDisk* disk);
    static bool DoesDiskAcceptForRegFix(CDisk* disk, int ignored, int checkSetting);
    static bool IsDiskGuid(CDisk* disk, int gptOnly);
    // The GUID Windows knows the partition by; the empty GUID when none.
    static const uint8_t* GetPartGuid(CPartition* partition, int gptOnly);
    static bool DoesPartHasObj(CPartition* partition, uint8_t kind);
    static bool DoesPartAccessDenied(CPartition*) { return false; }
    static bool SystemHiveExists(api::IDeviceRWBlock* volume, const char* rootName);
    static bool IsNTRootServer(CPartition* partition, const char* rootName);
    static char* GetNonDefaultList(CPartition* partition, const char* rootName);
    static _NT_SEARCH_ITEM* GetNTSearchItem(CPartition* partition, int hasBcb, int hasBcd,
                                            int hasBootIni, int hasNtRoot, const char* rootName,
                                            const char* bcdPath, int32_t server, uint32_t winFlags,
                                            char* nonDefaults);
    // "Do not correct bcd files" of the settings.
    static bool NoBcdCorrection();

    PtrsList<_NT_SEARCH_ITEM> items;
    uint32_t lastError = 0;
    int32_t showProgress;

private:
    void ScanDisk(CDisk* disk, int checkWindows, int checkServer, int collectFolders, int last);
    _NT_SEARCH_ITEM* ItemOf(CPartition* partition, int32_t _NT_SEARCH_ITEM::*flag) const;
};

// The BCD entries found invalid by one validation pass.
struct BcdInvalidMbrEntry {
    uint32_t signature;
    uint64_t offset;
};
struct BcdInvalidGptEntry {
    uint8_t disk[16];
    uint8_t partition[16];
};
extern PtrsList<BcdInvalidMbrEntry> g_Bcd_InvalidMbrEntriesList;
extern PtrsList<BcdInvalidGptEntry> g_Bcd_InvalidGptEntriesList;

// The validation callback of the BCD walk: `object` is the computer or the
// disk; 1 when the device was recorded as invalid.
int32_t Bcd_EnumInvalidEntries(BcdPartDevice* device, uint32_t length, void* object);

// After a partition moved or was resized (it holds its new start and size):
// teach every Windows installation and BCD store of the computer its new
// place. Never fails the operation; a hive or store left uncorrected is a
// warning of the running operation.
void Reg_Correct_PartMovRsz(CPartition* partition, uint64_t oldStart, uint64_t oldLength,
                            const uint8_t* oldGuid, uint16_t letter);

// After a partition (its disk's MBR signature and byte offset, or with
// `byGuid` the disk's and the partition's GUIDs) was deleted, formatted or
// wiped: every BCD store of the computer forgets its entries. Always 0.
uint32_t Reg_Correct_PartDel(CComputer* computer, uint32_t mbrId, uint64_t byteOffset, int byGuid,
                             const uint8_t* diskGuid, const uint8_t* partGuid);

// What Reg_Correct_PartDel needs of a partition, taken before a deletion,
// format or wipe destroys it; `computer` stays null when nothing is to be
// corrected (virtual mode, no Windows volume).
struct PartGoneRef {
    CComputer* computer = nullptr;
    uint32_t mbrId = 0;
    uint64_t offset = 0;
    int byGuid = 0;
    uint8_t diskGuid[16] = {};
    uint8_t partGuid[16] = {};
};
PartGoneRef Reg_TakePartGoneRef(CPartition* partition);
void Reg_Correct_PartGone(const PartGoneRef& ref);

// BCD references of copies and restores that no store on their disk took
// yet; a store that arrives on that disk later receives them. No two are
// equal byte for byte.
extern PtrsList<__ChangeRefItem> g_postChRefItemList;
// Appends a copy of the reference unless an equal one waits already.
bool Reg_AddPostChRefItem(const __ChangeRefItem& ref);
void Reg_ClearPostChRefItems();

// After a partition was copied (`copy` holds the new one): the copied
// Windows learns its new identity and the target disk's stores start it.
void Reg_Correct_PartCop(CPartition* source, CPartition* copy, int noBootLinks);
// After a partition was restored from an archive over its old identity
// (MBR signature, start and length in bytes, GUIDs when the flags say so;
// a volume GUID text opening the archive's file name names the old volume
// when the signature is 0).
void Reg_Correct_PartRst(CPartition* restored, uint32_t oldMbrId, uint64_t oldStart,
                         uint64_t oldLength, int regGuid, int bcdGuid, const uint8_t* oldDiskGuid,
                         const uint8_t* oldPartGuid, int volumeName, const char* archivePath,
                         int noBootLinks);
// After a partition was undeleted: the stores of its disk start its Windows.
void Reg_Correct_PartUnd(CPartition* partition);
// The Windows on `windows` gives `letter` (1 A to 26 Z; others change
// nothing) to the volume `mounted`.
void Reg_Correct_PartMnt(uint16_t letter, CPartition* mounted, CPartition* windows);
// After a disk copy: `mapping` (source, copy) when the copy knows it, else
// the used partitions of `source` (or `sources`) paired by position with
// the target's.
void Reg_Correct_DiskCop(CDisk* source, CDisk* target, const PtrsList<CPartition>* sources,
                         const std::vector<std::pair<CPartition*, CPartition*>>* mapping = nullptr);
// After a disk restore; `refs` are the caller's, their destination lengths
// filled from the disk.
void Reg_Correct_DiskRst(CDisk* disk, PtrsList<__ChangeRefItem>* refs, uint32_t oldMbrId);
// After a GPT disk became MBR or hybrid, and after an MBR or hybrid disk
// became pure GPT; `collected` holds each used partition's start and GUID
// from before.
void Reg_Correct_DiskCvtGuidToMbr(CDisk* disk, const PtrsList<__PartGuidOrMbrRef>* collected,
                                  int bcdFirst);
void Reg_Correct_DiskCvtMbrToGuid(CDisk* disk, const PtrsList<__PartGuidOrMbrRef>* collected);

// The NTFS boot code of a volume block: the first 8 KiB are read and, for an
// "NTFS    " or "BHFS    " boot sector whose code differs from the built-in
// one, that code is written with its backup sector. This system carries no
// NTFS boot program of its own, so a volume keeps its code: 0 for a block
// that could be read, 0xA0001007 without memory, else the read's code.
uint32_t UpdateNtfsBoot(api::IDeviceRWBlock* block, api::IBaseMemoryManager* mm);

// The adjustment of one Windows installation to new physical hardware
// (log "p2p.log") or to the virtual hardware of the request's vendor (log
// "p2v.log"; `configPath` null: the configuration file of the settings,
// and the previous processor driver is removed). The virtual one keeps
// the first failed action's code in *status when that is still 0.
// Without writes enabled both answer 0 and write nothing.
uint32_t Reg_MakeP2PChanges_ForWinItem(CModelRoot* manager, CPartition* partition,
                                       _NT_SEARCH_ITEM* item, _ADJUST_OS_INFO* info);
uint32_t Reg_MakeP2VChanges_ForWinItem(CModelRoot* manager, CPartition* partition,
                                       _NT_SEARCH_ITEM* item, _ADJUST_OS_INFO* info,
                                       uint32_t* status, const char* configPath);

// Whether any Windows installation of the manager's computer is a server.
bool Reg_CheckNTServer(CModelRoot* manager);

// Whether the partition's GPT type is the EFI system partition's.
bool IsEfiSystemPartition(CPartition* partition);

// A hive or store that stays uncorrected: a "!!!Warning: " line in the
// global log, the progress line of message 780 and a warning of the running
// operation's result.
void NtFixupWarning(CPartition* partition, const char* what, const char* path, uint32_t code);
