// The ext2/3/4 formatter over libext2fs, writing through the block I/O
// channel: the format parameters of a volume size and the format itself.
//
// The ext reading of the format options (OptFormat, zero = default):
//   serial/serialLength  8: the first 8 bytes of the volume UUID (the rest drawn)
//   optionA bytes        0 journal, 1 lazy inode tables, 2 keep permissions
//                        (root umask 0, else 022), 3 ext4 features
//   optionB              bytes per on-disk inode (default 128, 256 with ext4)
//   optionC              volume bytes per inode (default 8192)
//   optionD              percent reserved for the super-user (default 5)
//   logSize              groups per flexible group (ext4 only; 0 none)
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"

namespace VOZD::ExtFS {

using api::Result;

// optionA's bytes.
inline constexpr uint32_t kExtFormatJournal = 0x1;
inline constexpr uint32_t kExtFormatLazy = 0x100;
inline constexpr uint32_t kExtFormatKeepPermissions = 0x10000;
inline constexpr uint32_t kExtFormatExt4 = 0x1000000;

// The block sizes for a volume of `sectors` sectors; false when no ext
// volume of that size can be made (below 1 MiB, 16 TiB + 1 MiB and more).
bool GetExtfsFormatParameters(uint64_t type, uint64_t sectors, uint16_t sectorSize,
                              api::IMessage* sink, t_FormatParams* params);

// What FormatExtfs refuses before it writes (geometry and options), for the
// dispatcher to ask before it verifies or trims the device.
Result CheckExtfsFormatRequest(uint64_t bytes, uint32_t blockSize, const OptFormat* options);

// Formats the device. Refusals (kErrInvalid) come before anything is
// written; a failure after that closes the half-made volume and returns the
// converted code.
Result FormatExtfs(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t blockSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options);

// The steps of the format.
Result zap_sector(ext2_filsys fs, uint32_t first, uint32_t count, api::IBaseLog* log);
// Bad-block ranges {byte offset, byte length} ended by a length of 0, as the
// library's list of blocks; no ranges give no list.
Result CreateBBlist(const t_BadBlock* ranges, ext2_badblocks_list* list, uint32_t sectorSize,
                    uint32_t blockSize);
Result handle_bad_blocks(ext2_filsys fs, ext2_badblocks_list list, api::IBaseLog* log);
Result write_inode_tables(ext2_filsys fs, bool lazy, bool zeroed, api::IMessage* sink,
                          api::IBaseLog* log);
Result create_root_dir(ext2_filsys fs, api::IBaseLog* log);
Result create_lost_and_found(ext2_filsys fs, api::IBaseLog* log);
ext2_ino_t reserve_inodes(ext2_filsys fs);
Result create_bad_block_inode(ext2_filsys fs, ext2_badblocks_list list, api::IBaseLog* log);

}  // namespace VOZD::ExtFS
