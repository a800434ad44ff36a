/*
 * Maps a single file-system bit to its name, log channel and driver factory through one static
 * table. The public lookups share one linear search over its rows. Replacing a factory changes the
 * table in place, so later probes anywhere in the process use the new one until the old one is put
 * back.
 */
#include "vozd/src/facade/fs_types.h"

#include "vozd/src/apfs/apfs.h"
#include "vozd/src/btrfs/btrfs.h"
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/extfs2/extfs2.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/unixfs/lswap.h"
#include "vozd/src/xfs/xfs.h"

namespace VOZD {

namespace {

// In ascending bit order: the probe walks the bits upwards.
FsTypeEntry g_types[] = {
    {kFsNtfs, "NTFS", "vozd.ntfs", CreateFsNtfs},
    {kFsFat16, "FAT16", "vozd.fat", CreateFsFat16},
    {kFsFat32, "FAT32", "vozd.fat", CreateFsFat32},
    {kFsExFat, "EXFAT", "vozd.exfat", CreateFsExFat},
    {kFsHfsPlus, "HFS+", "vozd.hfs", CreateFsHfsPlus},
    {kFsExt2, "EXT2", "vozd.ext2", CreateFsExt2},
    {kFsLSwap, "LSWAP", "vozd.lswap", CreateLSwapFs},
    {kFsFat12, "FAT12", "vozd.fat", CreateFsFat12},
    {kFsRefs3, "REFS3", "vozd.refs3", CreateFsRefs3},
    {kFsXfs, nullptr, "vozd.xfs", CreateXfs},
    {kFsRefs1, "REFS1", "vozd.refs", CreateFsRefs1},
    {kFsBtrfs, nullptr, "vozd.btrfs", CreateFsBtrfs},
    {kFsApfs, nullptr, "vozd.apfs", CreateFsApfs},
    {kFsIso9660, nullptr, "vozd.isofs", nullptr},
};

// The whole value must equal a row's bit, so a mask of two bits such as 0x4 | 0x8 finds no row.
FsTypeEntry* FindEntry(uint64_t bit) {
    for (FsTypeEntry& entry : g_types) {
        if (entry.bit == bit) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

const FsTypeEntry* FindFsType(uint64_t bit) {
    return FindEntry(bit);
}

FsFactory GetFsFactory(uint64_t bit) {
    const FsTypeEntry* entry = FindEntry(bit);
    return entry != nullptr ? entry->factory : nullptr;
}

// A null result means either that the bit has no row or that its row held no factory before, as
// the kFsIso9660 row does.
FsFactory SetFsFactory(uint64_t bit, FsFactory factory) {
    FsTypeEntry* entry = FindEntry(bit);
    if (entry == nullptr) {
        return nullptr;
    }
    FsFactory previous = entry->factory;
    entry->factory = factory;
    return previous;
}

const char* GetFsChannel(uint64_t bit) {
    const FsTypeEntry* entry = FindEntry(bit);
    return entry != nullptr ? entry->channel : "vozd";
}

}  // namespace VOZD
