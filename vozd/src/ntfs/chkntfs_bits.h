// The check's own cluster and record bitmaps: windowed bitmaps whose bytes
// live in memory, filled from what the files use. The volume never writes
// them (they never report changes); the check compares them with the disk
// and writes them itself.
#pragma once

#include <cstdint>

#include "vozd/api/wnd_bitmap.h"
#include "vozd/src/containers.h"

namespace VOZD {

class CChkBitmap final : public CWndBitmap {
public:
    explicit CChkBitmap(api::IMemoryManager* mm) : CWndBitmap(mm, nullptr), m_mm(mm) {}

    void Destroy() override {
        this->~CChkBitmap();
        operator delete(this);
    }
    bool IsDirty() const override { return false; }
    int32_t Write(const bitmap_operations*, void*) override { return 0; }
    using IBitmap::FindFree;
    // Nothing is handed out while frozen: a bit that reads free may belong
    // to a record not read yet.
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                      const uint64_t* alignment, uint64_t flags, uint64_t* first) override {
        if (m_Frozen)
            return 0;
        return CWndBitmap::FindFree(wanted, hint, limit, alignment, flags, first);
    }

    // `bits` bits, all free; only bytes [firstByte, firstByte + bytes) are
    // kept, the others read as zero. `grow`: the kept bytes follow a Resize.
    int32_t Setup(uint64_t bits, uint64_t firstByte, uint64_t bytes, bool grow);
    // The bytes as stored (padding included), the current window synced.
    int32_t Bytes(void* dst, uint64_t offset, uint64_t count);
    uint64_t KeptBytes() const { return m_size; }

    bool m_Frozen = false;

protected:
    ~CChkBitmap();

private:
    static int32_t ReadOp(void* context, uint64_t& offset, size_t count, void* dst);
    static int32_t WriteOp(void* context, uint64_t& offset, size_t count, const void* src);
    static const bitmap_operations kOps;

    api::IMemoryManager* m_mm;
    uint8_t* m_store = nullptr;
    uint64_t m_first = 0;
    uint64_t m_size = 0;
    bool m_grow = false;
};

}  // namespace VOZD
