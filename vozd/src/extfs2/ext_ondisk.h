// The ext2/3/4 on-disk records the driver reads and writes: the superblock,
// the group descriptor and the inode. The structs fix the layout (their
// offsets are checked below); the driver reads and writes the fields of its
// byte buffers through the little-endian helpers, never through the structs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"

namespace VOZD::ExtFS2 {

inline uint16_t Le16(const uint8_t* p, size_t offset) {
    return base::LoadLe16(p + offset);
}
inline uint32_t Le32(const uint8_t* p, size_t offset) {
    return base::LoadLe32(p + offset);
}
inline uint64_t Le64(const uint8_t* p, size_t offset) {
    return base::LoadLe64(p + offset);
}
inline void PutLe16(uint8_t* p, size_t offset, uint16_t v) {
    base::StoreLe16(p + offset, v);
}
inline void PutLe32(uint8_t* p, size_t offset, uint32_t v) {
    base::StoreLe32(p + offset, v);
}
inline void PutLe64(uint8_t* p, size_t offset, uint64_t v) {
    base::StoreLe64(p + offset, v);
}

inline constexpr uint16_t kExtMagic = 0xEF53;
inline constexpr uint32_t kSuperOffset = 1024;
inline constexpr uint32_t kSuperSize = 1024;

// s_state.
inline constexpr uint16_t kStateValid = 0x1;
inline constexpr uint16_t kStateErrors = 0x2;

// Compatible features.
inline constexpr uint32_t kCompatDirPrealloc = 0x1;
inline constexpr uint32_t kCompatHasJournal = 0x4;
inline constexpr uint32_t kCompatExtAttr = 0x8;
inline constexpr uint32_t kCompatResizeInode = 0x10;
inline constexpr uint32_t kCompatDirIndex = 0x20;
inline constexpr uint32_t kCompatSparseSuper2 = 0x200;

// Incompatible features.
inline constexpr uint32_t kIncompatCompression = 0x1;
inline constexpr uint32_t kIncompatFiletype = 0x2;
inline constexpr uint32_t kIncompatRecover = 0x4;
inline constexpr uint32_t kIncompatJournalDev = 0x8;
inline constexpr uint32_t kIncompatMetaBg = 0x10;
inline constexpr uint32_t kIncompatExtents = 0x40;
inline constexpr uint32_t kIncompat64Bit = 0x80;
inline constexpr uint32_t kIncompatMmp = 0x100;
inline constexpr uint32_t kIncompatFlexBg = 0x200;
inline constexpr uint32_t kIncompatEaInode = 0x400;
inline constexpr uint32_t kIncompatDirData = 0x1000;
inline constexpr uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr uint32_t kIncompatLargeDir = 0x4000;
inline constexpr uint32_t kIncompatInlineData = 0x8000;
inline constexpr uint32_t kIncompatEncrypt = 0x10000;
inline constexpr uint32_t kIncompatCasefold = 0x20000;
// What the driver can mount (inline_data is refused later, at load).
inline constexpr uint32_t kIncompatSupported = 0x183CE;

// Read-only compatible features.
inline constexpr uint32_t kRoCompatSparseSuper = 0x1;
inline constexpr uint32_t kRoCompatLargeFile = 0x2;
inline constexpr uint32_t kRoCompatHugeFile = 0x8;
inline constexpr uint32_t kRoCompatGdtCsum = 0x10;
inline constexpr uint32_t kRoCompatDirNlink = 0x20;
inline constexpr uint32_t kRoCompatExtraIsize = 0x40;
inline constexpr uint32_t kRoCompatQuota = 0x100;
inline constexpr uint32_t kRoCompatBigalloc = 0x200;
inline constexpr uint32_t kRoCompatMetadataCsum = 0x400;
inline constexpr uint32_t kRoCompatProject = 0x2000;
// What the driver can write (bigalloc is refused at load).
inline constexpr uint32_t kRoCompatSupported = 0x67B;
// A volume counts as ext4 with any of these.
inline constexpr uint32_t kRoCompatExt4 = 0xF78;
inline constexpr uint32_t kIncompatExt4 = 0xC2C0;

// Group descriptor flags.
inline constexpr uint16_t kBgInodeUninit = 0x1;
inline constexpr uint16_t kBgBlockUninit = 0x2;
inline constexpr uint16_t kBgInodeZeroed = 0x4;

// Reserved inodes.
inline constexpr uint32_t kBadBlocksInode = 1;
inline constexpr uint32_t kRootInode = 2;
inline constexpr uint32_t kJournalInode = 8;
inline constexpr uint32_t kFirstNonReservedInode = 11;

// i_flags.
inline constexpr uint32_t kInodeFlagIndex = 0x1000;
inline constexpr uint32_t kInodeFlagEncrypt = 0x800;
inline constexpr uint32_t kInodeFlagHugeFile = 0x40000;
inline constexpr uint32_t kInodeFlagExtents = 0x80000;
inline constexpr uint32_t kInodeFlagEaInode = 0x200000;
inline constexpr uint32_t kInodeFlagInlineData = 0x10000000;

// Mode types.
inline constexpr uint16_t kExtModeFifo = 0x1000;
inline constexpr uint16_t kExtModeChar = 0x2000;
inline constexpr uint16_t kExtModeDir = 0x4000;
inline constexpr uint16_t kExtModeBlock = 0x6000;
inline constexpr uint16_t kExtModeRegular = 0x8000;
inline constexpr uint16_t kExtModeSymLink = 0xA000;
inline constexpr uint16_t kExtModeSocket = 0xC000;

// i_block: 12 direct pointers, then single, double and triple indirect.
inline constexpr uint32_t kDirectBlocks = 12;
inline constexpr uint32_t kIndBlock = 12;
inline constexpr uint32_t kDIndBlock = 13;
inline constexpr uint32_t kTIndBlock = 14;
inline constexpr uint32_t kInodeBlockBytes = 60;

#pragma pack(push, 1)

struct ExtSuperRecord {
    uint32_t s_inodes_count;            // 0x00
    uint32_t s_blocks_count_lo;         // 0x04
    uint32_t s_r_blocks_count_lo;       // 0x08
    uint32_t s_free_blocks_count_lo;    // 0x0C
    uint32_t s_free_inodes_count;       // 0x10
    uint32_t s_first_data_block;        // 0x14
    uint32_t s_log_block_size;          // 0x18
    uint32_t s_log_cluster_size;        // 0x1C
    uint32_t s_blocks_per_group;        // 0x20
    uint32_t s_clusters_per_group;      // 0x24
    uint32_t s_inodes_per_group;        // 0x28
    uint32_t s_mtime;                   // 0x2C
    uint32_t s_wtime;                   // 0x30
    uint16_t s_mnt_count;               // 0x34
    uint16_t s_max_mnt_count;           // 0x36
    uint16_t s_magic;                   // 0x38
    uint16_t s_state;                   // 0x3A
    uint16_t s_errors;                  // 0x3C
    uint16_t s_minor_rev_level;         // 0x3E
    uint32_t s_lastcheck;               // 0x40
    uint32_t s_checkinterval;           // 0x44
    uint32_t s_creator_os;              // 0x48
    uint32_t s_rev_level;               // 0x4C
    uint16_t s_def_resuid;              // 0x50
    uint16_t s_def_resgid;              // 0x52
    uint32_t s_first_ino;               // 0x54
    uint16_t s_inode_size;              // 0x58
    uint16_t s_block_group_nr;          // 0x5A
    uint32_t s_feature_compat;          // 0x5C
    uint32_t s_feature_incompat;        // 0x60
    uint32_t s_feature_ro_compat;       // 0x64
    uint8_t s_uuid[16];                 // 0x68
    char s_volume_name[16];             // 0x78
    char s_last_mounted[64];            // 0x88
    uint32_t s_algorithm_usage_bitmap;  // 0xC8
    uint8_t s_prealloc_blocks;          // 0xCC
    uint8_t s_prealloc_dir_blocks;      // 0xCD
    uint16_t s_reserved_gdt_blocks;     // 0xCE
    uint8_t s_journal_uuid[16];         // 0xD0
    uint32_t s_journal_inum;            // 0xE0
    uint32_t s_journal_dev;             // 0xE4
    uint32_t s_last_orphan;             // 0xE8
    uint32_t s_hash_seed[4];            // 0xEC
    uint8_t s_def_hash_version;         // 0xFC
    uint8_t s_jnl_backup_type;          // 0xFD
    uint16_t s_desc_size;               // 0xFE
    uint32_t s_default_mount_opts;      // 0x100
    uint32_t s_first_meta_bg;           // 0x104
    uint32_t s_mkfs_time;               // 0x108
    uint32_t s_jnl_blocks[17];          // 0x10C
    uint32_t s_blocks_count_hi;         // 0x150
    uint32_t s_r_blocks_count_hi;       // 0x154
    uint32_t s_free_blocks_count_hi;    // 0x158
    uint16_t s_min_extra_isize;         // 0x15C
    uint16_t s_want_extra_isize;        // 0x15E
    uint32_t s_flags;                   // 0x160
    uint16_t s_raid_stride;             // 0x164
    uint16_t s_mmp_interval;            // 0x166
    uint64_t s_mmp_block;               // 0x168
    uint32_t s_raid_stripe_width;       // 0x170
    uint8_t s_log_groups_per_flex;      // 0x174
    uint8_t s_checksum_type;            // 0x175
    uint16_t s_reserved_pad;            // 0x176
    uint64_t s_kbytes_written;          // 0x178
    uint8_t s_misc[0x24C - 0x180];      // snapshot and error fields, carried
    uint32_t s_backup_bgs[2];           // 0x24C
    uint8_t s_encrypt_algos[4];         // 0x254
    uint8_t s_encrypt_pw_salt[16];      // 0x258
    uint32_t s_lpf_ino;                 // 0x268
    uint32_t s_prj_quota_inum;          // 0x26C
    uint32_t s_checksum_seed;           // 0x270
    uint8_t s_tail[0x3FC - 0x274];      // carried
    uint32_t s_checksum;                // 0x3FC
};

struct ExtGroupDescRecord {
    uint32_t bg_block_bitmap_lo;       // 0x00
    uint32_t bg_inode_bitmap_lo;       // 0x04
    uint32_t bg_inode_table_lo;        // 0x08
    uint16_t bg_free_blocks_count_lo;  // 0x0C
    uint16_t bg_free_inodes_count_lo;  // 0x0E
    uint16_t bg_used_dirs_count_lo;    // 0x10
    uint16_t bg_flags;                 // 0x12
    uint32_t bg_exclude_bitmap_lo;     // 0x14
    uint16_t bg_block_bitmap_csum_lo;  // 0x18
    uint16_t bg_inode_bitmap_csum_lo;  // 0x1A
    uint16_t bg_itable_unused_lo;      // 0x1C
    uint16_t bg_checksum;              // 0x1E
    uint32_t bg_block_bitmap_hi;       // 0x20
    uint32_t bg_inode_bitmap_hi;       // 0x24
    uint32_t bg_inode_table_hi;        // 0x28
    uint16_t bg_free_blocks_count_hi;  // 0x2C
    uint16_t bg_free_inodes_count_hi;  // 0x2E
    uint16_t bg_used_dirs_count_hi;    // 0x30
    uint16_t bg_itable_unused_hi;      // 0x32
    uint32_t bg_exclude_bitmap_hi;     // 0x34
    uint16_t bg_block_bitmap_csum_hi;  // 0x38
    uint16_t bg_inode_bitmap_csum_hi;  // 0x3A
    uint32_t bg_reserved;              // 0x3C
};

struct ExtInodeRecord {
    uint16_t i_mode;           // 0x00
    uint16_t i_uid;            // 0x02
    uint32_t i_size_lo;        // 0x04
    uint32_t i_atime;          // 0x08
    uint32_t i_ctime;          // 0x0C
    uint32_t i_mtime;          // 0x10
    uint32_t i_dtime;          // 0x14
    uint16_t i_gid;            // 0x18
    uint16_t i_links_count;    // 0x1A
    uint32_t i_blocks_lo;      // 0x1C
    uint32_t i_flags;          // 0x20
    uint32_t i_version;        // 0x24
    uint32_t i_block[15];      // 0x28
    uint32_t i_generation;     // 0x64
    uint32_t i_file_acl_lo;    // 0x68
    uint32_t i_size_high;      // 0x6C
    uint32_t i_obso_faddr;     // 0x70
    uint16_t i_blocks_high;    // 0x74
    uint16_t i_file_acl_high;  // 0x76
    uint16_t i_uid_high;       // 0x78
    uint16_t i_gid_high;       // 0x7A
    uint16_t i_checksum_lo;    // 0x7C
    uint16_t i_reserved;       // 0x7E
    // The large-inode part (present when the record is longer than 128).
    uint16_t i_extra_isize;   // 0x80
    uint16_t i_checksum_hi;   // 0x82
    uint32_t i_ctime_extra;   // 0x84
    uint32_t i_mtime_extra;   // 0x88
    uint32_t i_atime_extra;   // 0x8C
    uint32_t i_crtime;        // 0x90
    uint32_t i_crtime_extra;  // 0x94
    uint32_t i_version_hi;    // 0x98
    uint32_t i_projid;        // 0x9C
};

#pragma pack(pop)

static_assert(sizeof(ExtSuperRecord) == 1024);
static_assert(offsetof(ExtSuperRecord, s_magic) == 0x38);
static_assert(offsetof(ExtSuperRecord, s_inode_size) == 0x58);
static_assert(offsetof(ExtSuperRecord, s_uuid) == 0x68);
static_assert(offsetof(ExtSuperRecord, s_volume_name) == 0x78);
static_assert(offsetof(ExtSuperRecord, s_journal_inum) == 0xE0);
static_assert(offsetof(ExtSuperRecord, s_hash_seed) == 0xEC);
static_assert(offsetof(ExtSuperRecord, s_desc_size) == 0xFE);
static_assert(offsetof(ExtSuperRecord, s_blocks_count_hi) == 0x150);
static_assert(offsetof(ExtSuperRecord, s_free_blocks_count_hi) == 0x158);
static_assert(offsetof(ExtSuperRecord, s_log_groups_per_flex) == 0x174);
static_assert(offsetof(ExtSuperRecord, s_backup_bgs) == 0x24C);
static_assert(offsetof(ExtSuperRecord, s_checksum_seed) == 0x270);
static_assert(offsetof(ExtSuperRecord, s_checksum) == 0x3FC);
static_assert(sizeof(ExtGroupDescRecord) == 64);
static_assert(offsetof(ExtGroupDescRecord, bg_flags) == 0x12);
static_assert(offsetof(ExtGroupDescRecord, bg_checksum) == 0x1E);
static_assert(offsetof(ExtGroupDescRecord, bg_block_bitmap_hi) == 0x20);
static_assert(offsetof(ExtGroupDescRecord, bg_itable_unused_hi) == 0x32);
static_assert(offsetof(ExtGroupDescRecord, bg_block_bitmap_csum_hi) == 0x38);
static_assert(sizeof(ExtInodeRecord) == 160);
static_assert(offsetof(ExtInodeRecord, i_block) == 0x28);
static_assert(offsetof(ExtInodeRecord, i_generation) == 0x64);
static_assert(offsetof(ExtInodeRecord, i_blocks_high) == 0x74);
static_assert(offsetof(ExtInodeRecord, i_checksum_lo) == 0x7C);
static_assert(offsetof(ExtInodeRecord, i_extra_isize) == 0x80);
static_assert(offsetof(ExtInodeRecord, i_checksum_hi) == 0x82);

// Field offsets, for the byte-buffer accessors.
#define EXT_SB(field) offsetof(::VOZD::ExtFS2::ExtSuperRecord, field)
#define EXT_GD(field) offsetof(::VOZD::ExtFS2::ExtGroupDescRecord, field)
#define EXT_IN(field) offsetof(::VOZD::ExtFS2::ExtInodeRecord, field)

// The record length that holds i_checksum_hi and i_extra_isize.
inline constexpr uint32_t kGoodOldInodeSize = 128;

}  // namespace VOZD::ExtFS2
