// Sector views of virtual drives: a sector store over an image chain, a
// sector archive or the kept first sector of an image not yet made; two
// stores stacked so that the upper one's allocated sectors hide the lower
// one's; and a block device over a store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/direct_io_rwblock.h"

namespace imagemgm {
class ImageDisk;
}
namespace VBF {
class VbfRWBlock;
}

// A range of sectors. Results are block-device codes (0 success).
class IBitmapRW {
public:
    virtual void Destroy() = 0;
    virtual uint32_t ReadSectors(uint64_t first, void* buffer, uint64_t count, uint32_t flags) = 0;
    virtual uint32_t WriteSectors(uint64_t first, const void* buffer, uint64_t count,
                                  uint32_t flags) = 0;
    virtual uint32_t Flush(uint32_t flags) = 0;
    virtual bool IsReadOnly() = 0;
    virtual uint64_t GetNumberOfSectors() = 0;
    virtual uint32_t GetSectorSize() = 0;
    // The run that begins at `first`: its length (at most `count`) and
    // whether all of it is allocated.
    virtual uint32_t QueryAllocSectors(uint64_t first, uint64_t count, uint64_t* run,
                                       bool* allocated) = 0;

protected:
    virtual ~IBitmapRW() = default;
};

// The stores. None owns what it is made over; 0x10060 for a null argument,
// 0x1001A without memory.
// Over an image chain: a sector is allocated when any image of it holds it.
uint32_t CreateImagemgmBitmapRW(imagemgm::ImageDisk* image, IBitmapRW** out);
// Over a sector archive: every sector is allocated.
uint32_t CreateVbfBitmapRW(VBF::VbfRWBlock* archive, IBitmapRW** out);
// Zeros except sector 0, which shows `firstSector`; writes are accepted
// and kept nowhere (the view of an image whose file does not exist yet).
uint32_t CreateDummyRW(const uint8_t* firstSector, uint64_t sectors, uint32_t sectorSize,
                       IBitmapRW** out);
// `upper` over `lower`; the new store owns both (also on failure).
uint32_t CreateDiffBitmapRW(IBitmapRW* upper, IBitmapRW* lower, IBitmapRW** out);

// The block device over a store.
class BitmapRWBlock : public DirectIORWBlock {
public:
    virtual uint32_t QueryAllocSectors(uint64_t first, uint64_t count, uint64_t* run,
                                       bool* allocated) = 0;

protected:
    ~BitmapRWBlock() override = default;
};

// The block takes the store (also on failure).
uint32_t CreateBitmapRwblock(IBitmapRW* store, BitmapRWBlock** out);

// The view of a local image: the image's store (stacked over the
// archive's when both are given) or the archive's, and with a first-sector
// buffer sector 0 of that store read into it and shown over it. 0x10060
// without an image and an archive.
uint32_t CreateBitmapRWBlock(imagemgm::ImageDisk* image, VBF::VbfRWBlock* archive,
                             uint8_t* firstSector, BitmapRWBlock** out);
