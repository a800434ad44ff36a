// The block I/O channel through which libext2fs reaches our devices, and the
// small pieces every user of the library needs: the option that binds a
// channel to a device, the translation of library codes into ours, and a
// silent com_err.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <cstdint>

#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD::ExtFS {

using api::Result;

// The option key that names the device of a channel.
inline constexpr const char* kRwBlockOption = "rw_block";
// Room MakeOption needs beyond the name.
inline constexpr size_t kOptionExtra = 20;

// The channel: the library's record and a one-block write-back cache.
struct BlockChannel {
    struct_io_channel io;
    int64_t cachedBlock;  // -1: none
    uint32_t dirty;
    uint8_t* cache;
    uint32_t cacheSize;
};

// The "RWblock I/O Manager".
io_manager RwBlockIoManager();

// The manager's operations; the library calls them through the record.
errcode_t block_open(const char* name, int flags, io_channel* channel);
errcode_t block_close(io_channel channel);
errcode_t block_set_blksize(io_channel channel, int blksize);
errcode_t block_read_blk(io_channel channel, unsigned long block, int count, void* data);
errcode_t block_write_blk(io_channel channel, unsigned long block, int count, const void* data);
errcode_t block_read_blk64(io_channel channel, unsigned long long block, int count, void* data);
errcode_t block_write_blk64(io_channel channel, unsigned long long block, int count,
                            const void* data);
errcode_t block_flush(io_channel channel);
errcode_t block_set_option(io_channel channel, const char* option, const char* arg);

// Writes "name=0x<hex>" (lower case, no leading zeros) and returns its
// length; the buffer holds strlen(name) + kOptionExtra characters.
size_t MakeOption(char* buffer, const char* name, uint64_t value);

// A library result as one of our codes.
Result ConvertExtfsError(int64_t code);

// Routes com_err to nowhere (once per process).
void SilenceComErr();

// Opens a library volume on `device` through our channel. flags are the
// library's open flags (EXT2_FLAG_64BITS is always added); superblock and
// blockSize 0 let the library choose.
errcode_t OpenExtVolume(api::IDeviceRWBlock* device, int flags, blk64_t superblock,
                        unsigned int blockSize, ext2_filsys* out);
// Binds the channel of a volume made by ext2fs_initialize to `device`.
errcode_t BindChannel(io_channel channel, api::IDeviceRWBlock* device);
// Writes what the volume holds (when it is writable and dirty, or flush is
// forced), writes back the channel's cached block and closes the volume. The
// first failure is returned; the volume is freed in every case.
errcode_t CloseExtVolume(ext2_filsys fs, bool forceFlush = false);

}  // namespace VOZD::ExtFS
