// The base of the Unix-like drivers' allocation bitmaps over their on-disk
// bitmap blocks (windows). Its Read and Write move bitmap bytes window by
// window through the driver; WrapRead and WrapWrite are the storage
// callbacks of the shared bitmap_operations record, so that a window bitmap
// reads and writes through this bitmap (and so through the block cache).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/containers.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CUnixSuperBlock;

class CUnixBitmap : public UMemBased {
public:
    explicit CUnixBitmap(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    virtual ~CUnixBitmap() = default;

    virtual Result Flush() = 0;
    virtual Result FindFree(uint64_t count, uint64_t start, const uint64_t* hint, uint64_t flags,
                            uint64_t* result) = 0;
    virtual uint64_t GetFirstFree() const = 0;
    virtual uint64_t GetZeros() const = 0;
    virtual uint64_t GetOnes() const = 0;
    virtual Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) const = 0;
    // The first run of used units in [first, first + count): its start and
    // length; start = first + count and length 0 when there is none.
    virtual Result GetAllocRange(uint64_t first, uint64_t count, uint64_t* start,
                                 uint64_t* length) const;
    virtual CUnixSuperBlock* GetSuper() = 0;
    virtual const CUnixSuperBlock* GetSuper() const = 0;
    // Bits one bitmap block (window) holds; a multiple of 8.
    virtual uint32_t GetBitsPerWnd() const = 0;
    virtual Result ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                                     uint64_t window) = 0;
    virtual Result WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                                      uint64_t window) = 0;
    virtual Result MarkAsFreeInternal(uint64_t first, uint64_t count) = 0;
    virtual Result MarkAsUsedInternal(uint64_t first, uint64_t count) = 0;
    virtual bool IsUsedInternal(uint64_t first, uint64_t count) const = 0;
    virtual bool IsFreeInternal(uint64_t first, uint64_t count) const = 0;

    bool IsUsed(uint64_t first, uint64_t count) const { return IsUsedInternal(first, count); }
    bool IsFree(uint64_t first, uint64_t count) const { return IsFreeInternal(first, count); }
    Result MarkAsFree(uint64_t first, uint64_t count) { return MarkAsFreeInternal(first, count); }
    Result MarkAsUsed(uint64_t first, uint64_t count) { return MarkAsUsedInternal(first, count); }

    // Bitmap bytes [offset, offset + count), window by window.
    Result Read(void* buffer, uint64_t offset, uint64_t count);
    Result Write(const void* buffer, uint64_t offset, uint64_t count);
    // Reads into dst, or (write) writes from src.
    Result IterateReadWrite(const void* src, void* dst, uint64_t offset, uint64_t count,
                            bool write);

    // The storage callbacks; the context is the CUnixBitmap.
    static int32_t WrapRead(void* context, uint64_t& offset, size_t count, void* dst);
    static int32_t WrapWrite(void* context, uint64_t& offset, size_t count, const void* src);
    // The record holding the two callbacks.
    static const bitmap_operations* Operations();

    api::IBaseLog* GetLog() const;

private:
    Result LogError(Result code, int line) const;
};

}  // namespace VOZD
