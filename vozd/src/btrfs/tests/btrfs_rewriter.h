// Test only: makes compressed extents in an image that mkfs.btrfs --rootdir
// wrote (its mkfs cannot compress). For a file of the root directory whose
// data is one regular extent, the extent's bytes are compressed in place,
// in pieces of at most 128 KiB each with its own EXTENT_DATA and
// EXTENT_ITEM; every piece keeps the disk space it had, so the block-group
// and free-space accounting stay as they were. The data checksums of the
// rewritten sectors and the checksums of the changed tree blocks are
// renewed. Needs single-profile metadata and one-leaf file, extent and
// checksum trees (a small image made with -m single).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace btrfs_test {

enum class Codec : uint8_t { kZlib = 1, kLzo = 2, kZstd = 3 };

// Compresses the data of root-directory file `name`; "" on success, else
// what stopped it.
std::string CompressFile(const std::string& image, const std::string& name, Codec codec);

// Compresses the inline data of root-directory file `name` in its item,
// which shrinks by what the codec saves.
std::string CompressInline(const std::string& image, const std::string& name, Codec codec);

// Where a file's EXTENT_DATA items and their data lie in the image.
struct ExtentPlace {
    uint64_t leaf;       // device offset of the fs-tree leaf
    uint64_t item;       // device offset of the item's data
    uint64_t data;       // device offset of the extent's disk bytes
    uint64_t diskBytes;  // disk_num_bytes
};
std::string FindExtents(const std::string& image, const std::string& name,
                        std::vector<ExtentPlace>* places);

// Recomputes the checksum of the tree block at a device offset.
std::string RenewTreeBlockChecksum(const std::string& image, uint64_t block);

// The LZO framing of this file system over `data`, one segment per 4 KiB.
std::vector<uint8_t> LzoFrame(const uint8_t* data, size_t length);

}  // namespace btrfs_test
