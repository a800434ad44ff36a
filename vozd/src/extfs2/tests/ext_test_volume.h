// Test volumes for the parts of the ext driver that sit on the block cache:
// one in memory with a plain allocator, and one over an image file whose
// allocation goes through libext2fs, so that the tools see a consistent
// volume afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "vozd/src/unixfs/unix_superblock.h"

extern "C" {
#include <ext2fs/ext2fs.h>
}

namespace ext_test {

using VOZD::CUnixSuperBlock;
using VOZD::Result;

// A volume of 1 KiB blocks in memory with a simple allocator: first free
// block from 64 on; double frees are noted.
class MemSuper final : public CUnixSuperBlock {
public:
    MemSuper(api::IBaseMemoryManager* mm, api::IBaseLog* log, api::IDeviceRWBlock* dev,
             uint32_t blockSize)
        : CUnixSuperBlock(mm, log), used(dev->GetNumberOfBytes() / blockSize) {
        m_pDevice = dev;
        SetBlockSize(blockSize);
        for (uint64_t i = 0; i < 64; ++i)
            used[i] = true;
    }
    ~MemSuper() override { DestroyCachedInodes(); }

    const void* SuperBlock() const override { return nullptr; }
    uint64_t GetFreeBlocksCount() const override {
        return uint64_t(std::count(used.begin(), used.end(), false));
    }
    uint64_t GetBlocksCount() const override { return used.size(); }
    uint64_t GetInodesCount() const override { return 0; }
    uint64_t GetFreeInodesCount() const override { return 0; }
    uint64_t GetUsedInodesCount() const override { return 0; }
    Result GetInode(uint64_t, VOZD::CUnixInode**, bool) override { return api::kErrNotSupported; }
    Result UnlinkInode(VOZD::CUnixInode*) override { return api::kErrNotSupported; }
    Result GetBitmap(void*, uint64_t, uint64_t) override { return api::kErrNotSupported; }
    Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count, uint64_t) override {
        if (failAlloc)
            return api::kErrFormatLimit;
        for (uint64_t b = 64; b + wanted <= used.size(); ++b) {
            bool free = true;
            for (uint64_t k = 0; k < wanted && free; ++k)
                free = !used[b + k];
            if (free) {
                for (uint64_t k = 0; k < wanted; ++k)
                    used[b + k] = true;
                *first = b;
                *count = wanted;
                return api::kOk;
            }
        }
        return api::kErrFormatLimit;
    }
    Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool) override {
        released.push_back({first, count});
        for (uint64_t k = 0; k < count; ++k) {
            if (first + k >= used.size() || !used[first + k]) {
                doubleFree = true;
                continue;
            }
            used[first + k] = false;
        }
        return api::kOk;
    }
    // Marks data blocks used as the inode's allocator would.
    uint64_t TakeData(uint64_t count) {
        uint64_t first = 0, got = 0;
        EXPECT_EQ(AllocDiskSpace(count, &first, &got, 0), api::kOk);
        return first;
    }

    std::vector<bool> used;
    std::vector<std::pair<uint64_t, uint64_t>> released;
    bool doubleFree = false;
    bool failAlloc = false;
};

// A device over the image file, for our block cache; allocation and the
// inode go through libext2fs on the same file.
class E2fsSuper final : public CUnixSuperBlock {
public:
    E2fsSuper(api::IBaseMemoryManager* mm, api::IBaseLog* log, api::IDeviceRWBlock* dev,
              ext2_filsys fs)
        : CUnixSuperBlock(mm, log), m_fs(fs) {
        m_pDevice = dev;
        SetBlockSize(fs->blocksize);
    }
    const void* SuperBlock() const override { return nullptr; }
    uint64_t GetFreeBlocksCount() const override { return ext2fs_free_blocks_count(m_fs->super); }
    uint64_t GetBlocksCount() const override { return ext2fs_blocks_count(m_fs->super); }
    uint64_t GetInodesCount() const override { return 0; }
    uint64_t GetFreeInodesCount() const override { return 0; }
    uint64_t GetUsedInodesCount() const override { return 0; }
    Result GetInode(uint64_t, VOZD::CUnixInode**, bool) override { return api::kErrNotSupported; }
    Result UnlinkInode(VOZD::CUnixInode*) override { return api::kErrNotSupported; }
    Result GetBitmap(void*, uint64_t, uint64_t) override { return api::kErrNotSupported; }
    Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                          uint64_t goal) override {
        blk64_t b = 0;
        if (wanted != 1 || ext2fs_new_block2(m_fs, goal, nullptr, &b) != 0)
            return api::kErrFormatLimit;
        ext2fs_block_alloc_stats2(m_fs, b, +1);
        *first = b;
        *count = 1;
        return api::kOk;
    }
    Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool) override {
        for (uint64_t k = 0; k < count; ++k)
            ext2fs_block_alloc_stats2(m_fs, first + k, -1);
        return api::kOk;
    }

private:
    ext2_filsys m_fs;
};

}  // namespace ext_test
