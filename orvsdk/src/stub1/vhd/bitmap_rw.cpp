/*
 * Builds a sector-addressed block device from stacked stores. A store wraps an image, an archive
 * or one captured sector, and a diff store puts one over another: reads ask the upper store which
 * sectors it holds and take the rest from the lower, while writes go to the upper alone. The block
 * on top checks ranges and read-only state before forwarding, since the stores below do not
 * compare a run with the device size. Stores own the stores beneath them and are released through
 * Destroy, but the image, the archive and the sector buffer are borrowed and must outlive the
 * block.
 */
#include "stub1/vhd/bitmap_rw.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/api/result_codes.h"
#include "imagemgm/image_disk.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "vbfrwb/src/vbfrwb.h"

namespace {

constexpr uint32_t kInvalid = api::kErrInvalid;
constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kNoMemory = api::kEngNoMemory;

// Image library codes as the block-device callers know them.
uint32_t Translate(uint32_t code) {
    // A code without a case, 0 included, passes through unchanged, so callers can still test the
    // result for 0. Two codes share 0xA000100D, so the mapping cannot be reversed.
    switch (code) {
        case 0xA0000E01:
            return 0xA0001003;
        case 0xA0000E07:
            return 0xA0001028;
        case 0xA0000E09:
            return 0xA000101C;
        case 0xA0000E0D:
        case 0xA0000E10:
            return 0xA000100D;
        case 0xA0000E0E:
            return 0xA000100A;
        case 0xA0000E15:
            return 0xA000012A;
        default:
            return code;
    }
}

// Sector count times size without wrapping; false when it would.
bool Bytes(uint64_t count, uint32_t size, uint64_t* out) {
    // Dividing the limit avoids doing the multiplication that might wrap. With size 512 the
    // largest count let through is 2^55 - 1. A size of 0 skips the division and gives 0 bytes; on
    // failure out is left unwritten.
    if (size != 0 && count > ~uint64_t{0} / size) {
        return false;
    }
    *out = count * size;
    return true;
}

// Byte offset and length of a sector run; false when either wraps or the
// length does not fit a buffer size.
bool ByteRange(uint64_t first, uint64_t count, uint32_t size, uint64_t* offset, uint64_t* length) {
    return Bytes(first, size, offset) && Bytes(count, size, length) && *length <= SIZE_MAX;
}

// Common base of the stores. Destroy deletes the object, so a store must come from new, and the
// virtual destructor lets CDiffRW release its two stores on the way.
class CBitmapRW : public IBitmapRW {
public:
    void Destroy() override { delete this; }
};

// Store over an image that it does not own. Size, sector size and depth are read once in the
// constructor, so later changes to the image's geometry or parent chain are not seen.
class CImagemgmBitmapRW final : public CBitmapRW {
public:
    explicit CImagemgmBitmapRW(imagemgm::ImageDisk* image) : m_pImage(image) {
        imagemgm::ImageInfo info{};
        image->GetInfo(&info);
        m_sectors = info.size;
        m_sectorSize = info.sectorSize != 0 ? info.sectorSize : 512;
        // Counts the ancestors: an image with a parent and a grandparent gives 2.
        // QueryAllocSectors hands this number to the image with each query.
        for (imagemgm::ImageDisk* p = image->GetParent(); p != nullptr; p = p->GetParent()) {
            ++m_depth;
        }
    }
    uint32_t ReadSectors(uint64_t first, void* buffer, uint64_t count, uint32_t flags) override {
        uint64_t offset = 0;
        uint64_t length = 0;
        if (buffer == nullptr || !ByteRange(first, count, m_sectorSize, &offset, &length)) {
            return kInvalid;
        }
        size_t done = 0;
        const uint32_t r =
            Translate(m_pImage->ReadBytes(offset, buffer, size_t(length), done, flags));
        // A transfer that reports success but moved fewer bytes than asked is turned into an
        // error, so a caller never takes a partly filled buffer for a complete one. A real error
        // code takes precedence.
        return r == 0 && done != length ? kInvalid : r;
    }
    uint32_t WriteSectors(uint64_t first, const void* buffer, uint64_t count,
                          uint32_t flags) override {
        uint64_t offset = 0;
        uint64_t length = 0;
        if (buffer == nullptr || !ByteRange(first, count, m_sectorSize, &offset, &length)) {
            return kInvalid;
        }
        size_t done = 0;
        const uint32_t r =
            Translate(m_pImage->WriteBytes(offset, buffer, size_t(length), done, flags));
        return r == 0 && done != length ? kInvalid : r;
    }
    uint32_t Flush(uint32_t) override { return 0; }
    // The local image block asks the image itself.
    bool IsReadOnly() override { return false; }
    uint64_t GetNumberOfSectors() override { return m_sectors; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint32_t QueryAllocSectors(uint64_t first, uint64_t count, uint64_t* run,
                               bool* allocated) override {
        if (run == nullptr || allocated == nullptr) {
            return kInvalid;
        }
        // The image takes the run in sectors here, so there is no byte conversion as in the read
        // and write paths.
        return Translate(m_pImage->GetAllocRange(first, count, m_depth, run, allocated));
    }

private:
    imagemgm::ImageDisk* m_pImage;
    uint64_t m_sectors = 0;
    uint32_t m_sectorSize = 512;
    uint32_t m_depth = 0;
};

// Store over a borrowed archive. Its result codes go back untranslated, and unlike the image store
// it gets no transferred byte count to compare.
class CVbfBitmapRW final : public CBitmapRW {
public:
    explicit CVbfBitmapRW(VBF::VbfRWBlock* archive) : m_pArchive(archive) {
        m_sectorSize = archive->GetSectorSize();
        if (m_sectorSize == 0) {
            m_sectorSize = 512;
        }
        // Rounds down, so a tail shorter than a sector is not addressable: 1000000 bytes at 512
        // give 1953 sectors and leave out the last 64 bytes.
        m_sectors = archive->GetNumberOfBytes() / m_sectorSize;
    }
    uint32_t ReadSectors(uint64_t first, void* buffer, uint64_t count, uint32_t flags) override {
        uint64_t offset = 0;
        uint64_t length = 0;
        if (buffer == nullptr || m_pArchive == nullptr ||
            !ByteRange(first, count, m_sectorSize, &offset, &length)) {
            return kInvalid;
        }
        return m_pArchive->ReadBytes(offset, buffer, size_t(length), flags);
    }
    uint32_t WriteSectors(uint64_t first, const void* buffer, uint64_t count,
                          uint32_t flags) override {
        uint64_t offset = 0;
        uint64_t length = 0;
        if (buffer == nullptr || m_pArchive == nullptr ||
            !ByteRange(first, count, m_sectorSize, &offset, &length)) {
            return kInvalid;
        }
        return m_pArchive->WriteBytes(offset, buffer, size_t(length), flags);
    }
    uint32_t Flush(uint32_t flags) override { return m_pArchive->Flush(flags); }
    bool IsReadOnly() override { return m_pArchive->IsReadOnly(); }
    uint64_t GetNumberOfSectors() override { return m_sectors; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    // Reports the whole run as held, whatever the position. Used as the lower store of a diff, the
    // archive therefore supplies each sector that the upper store lacks.
    uint32_t QueryAllocSectors(uint64_t, uint64_t count, uint64_t* run, bool* allocated) override {
        if (run == nullptr || allocated == nullptr) {
            return kInvalid;
        }
        *run = count;
        *allocated = true;
        return 0;
    }

private:
    VBF::VbfRWBlock* m_pArchive;
    uint64_t m_sectors = 0;
    uint32_t m_sectorSize = 512;
};

// Store that holds just sector 0, taken from a borrowed buffer, and reads as zeros elsewhere. The
// buffer is not copied, so it must outlive the store, and a change made to it shows in later
// reads. Writes are accepted but not kept.
class CDummyRW final : public CBitmapRW {
public:
    CDummyRW(const uint8_t* sector, uint64_t sectors, uint32_t sectorSize)
        : m_pSector(sector), m_sectors(sectors), m_sectorSize(sectorSize) {}
    uint32_t ReadSectors(uint64_t first, void* buffer, uint64_t count, uint32_t) override {
        if (buffer == nullptr) {
            return kInvalid;
        }
        // Must come before the copy below: a read of 0 sectors at position 0 would otherwise put a
        // whole sector into a buffer that may have no room.
        if (count == 0) {
            return 0;
        }
        uint64_t length = 0;
        if (!Bytes(count, m_sectorSize, &length) || length > SIZE_MAX) {
            return kInvalid;
        }
        // Clears first and then lays the sector over the start. Three sectors of 512 bytes read
        // from 0 give the 512 captured bytes and 1024 zeros; with no captured sector all are
        // zeros.
        std::memset(buffer, 0, size_t(length));
        if (first == 0 && m_pSector != nullptr) {
            std::memcpy(buffer, m_pSector, m_sectorSize);
        }
        return 0;
    }
    uint32_t WriteSectors(uint64_t, const void* buffer, uint64_t, uint32_t) override {
        return buffer == nullptr ? kInvalid : 0;
    }
    uint32_t Flush(uint32_t) override { return 0; }
    bool IsReadOnly() override { return false; }
    uint64_t GetNumberOfSectors() override { return m_sectors; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint32_t QueryAllocSectors(uint64_t first, uint64_t count, uint64_t* run,
                               bool* allocated) override {
        if (run == nullptr || allocated == nullptr) {
            return kInvalid;
        }
        // A query at 0 for 8 sectors answers a held run of 1, and the next one at 1 answers 7 free
        // sectors. That split makes a diff store take only sector 0 from here.
        if (first == 0 && count != 0) {
            *run = 1;
            *allocated = true;
        } else {
            *run = count;
            *allocated = false;
        }
        return 0;
    }

private:
    const uint8_t* m_pSector;
    uint64_t m_sectors;
    uint32_t m_sectorSize;
};

// Puts one store over another and owns both. Size, sector size and read-only state come from the
// upper store, so the lower one must use the same sector size for the buffer steps to fit.
class CDiffRW final : public CBitmapRW {
public:
    CDiffRW(IBitmapRW* upper, IBitmapRW* lower) : m_pUpper(upper), m_pLower(lower) {}
    ~CDiffRW() override {
        m_pUpper->Destroy();
        m_pLower->Destroy();
    }
    // Splits the request into runs that lie wholly in one store. With a captured first sector on
    // top, 8 sectors from 0 become 1 from the upper store and 7 from the lower. If a later run
    // fails, the start of the buffer has already been filled.
    uint32_t ReadSectors(uint64_t first, void* buffer, uint64_t count, uint32_t flags) override {
        if (buffer == nullptr) {
            return kInvalid;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        const uint32_t size = GetSectorSize();
        while (count != 0) {
            uint64_t run = 0;
            bool allocated = false;
            if (uint32_t r = m_pUpper->QueryAllocSectors(first, count, &run, &allocated); r != 0) {
                return r;
            }
            // A store that answers no progress would stall the walk.
            if (run == 0 || run > count) {
                // A run longer than asked is cut as well, since reading it would pass the end of
                // the caller's buffer.
                run = count;
            }
            IBitmapRW* from = allocated ? m_pUpper : m_pLower;
            if (uint32_t r = from->ReadSectors(first, out, run, flags); r != 0) {
                return r;
            }
            out += run * size;
            first += run;
            count -= run;
        }
        return 0;
    }
    uint32_t WriteSectors(uint64_t first, const void* buffer, uint64_t count,
                          uint32_t flags) override {
        // The lower store is never written, so it can be shared background data for the upper one.
        return m_pUpper->WriteSectors(first, buffer, count, flags);
    }
    uint32_t Flush(uint32_t flags) override { return m_pUpper->Flush(flags); }
    bool IsReadOnly() override { return m_pUpper->IsReadOnly(); }
    uint64_t GetNumberOfSectors() override { return m_pUpper->GetNumberOfSectors(); }
    uint32_t GetSectorSize() override { return m_pUpper->GetSectorSize(); }
    // The union of the two stores' allocation.
    uint32_t QueryAllocSectors(uint64_t first, uint64_t count, uint64_t* run,
                               bool* allocated) override {
        if (run == nullptr || allocated == nullptr) {
            return kInvalid;
        }
        *run = 0;
        *allocated = false;
        // The walk joins neighbouring pieces while they have the same state; answer keeps the
        // state of the first piece. For count 0 the loop is not entered and the result is an
        // empty, free run.
        uint64_t total = 0;
        bool decided = false;
        bool answer = false;
        uint32_t r = 0;
        while (total < count) {
            const uint64_t at = first + total;
            const uint64_t rest = count - total;
            uint64_t upperRun = 0;
            bool upperHas = false;
            if ((r = m_pUpper->QueryAllocSectors(at, rest, &upperRun, &upperHas)) != 0) {
                break;
            }
            if (upperRun == 0 || upperRun > rest) {
                upperRun = rest;
            }
            // Sectors held by the upper store need no look at the lower one; only a free upper run
            // does.
            uint64_t piece = upperRun;
            bool has = upperHas;
            bool last = false;
            if (!upperHas) {
                uint64_t lowerRun = 0;
                bool lowerHas = false;
                if ((r = m_pLower->QueryAllocSectors(at, rest, &lowerRun, &lowerHas)) != 0) {
                    break;
                }
                if (lowerRun == 0 || lowerRun > rest) {
                    lowerRun = rest;
                }
                if (lowerHas) {
                    has = true;
                    // Only the overlap of both runs is known to be free above and held below. Say
                    // the upper store holds sectors 0 to 3 and the lower 4 and 5: a query for 10
                    // from 0 adds 4, then 2, and stops with a held run of 6.
                    piece = lowerRun < upperRun ? lowerRun : upperRun;
                    // Past the lower store's run the upper one is still
                    // free: whether the next sectors are held is unknown.
                    last = upperRun > lowerRun;
                } else {
                    // Free in both stores. The walk stops after this piece, so a free run may be
                    // reported shorter than it is, and the caller has to ask again from its end.
                    piece = lowerRun < upperRun ? lowerRun : upperRun;
                    last = true;
                }
            }
            if (!decided) {
                decided = true;
                answer = has;
            } else if (has != answer) {
                // The differing piece is not added, so the run ends exactly where the state
                // changes.
                break;
            }
            total += piece;
            if (last) {
                break;
            }
        }
        *run = total;
        *allocated = answer;
        // After a failed query the outputs still describe the pieces gathered so far, but the code
        // returned is the error.
        return r;
    }

private:
    IBitmapRW* m_pUpper;
    IBitmapRW* m_pLower;
};

// The block device given to callers. It owns its store and copies the geometry once; the protected
// destructor leaves Destroy as the way to release it.
class CBitmapRWBlock final : public BitmapRWBlock {
public:
    explicit CBitmapRWBlock(IBitmapRW* store) : m_pStore(store) {
        m_sectors = store->GetNumberOfSectors();
        m_size = store->GetSectorSize();
    }
    // Kept out of the constructor because it can fail; CreateBitmapRwblock runs it before handing
    // the block out.
    api::Result Init() { return InitDirectIORWBlock(m_size, m_pStore->IsReadOnly()); }

    uint64_t GetNumberOfBytes() const override {
        uint64_t bytes = 0;
        // A size that does not fit 64 bits is reported as 0 bytes.
        return Bytes(m_sectors, m_size, &bytes) ? bytes : 0;
    }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result Flush(uint32_t flags) override { return m_pStore->Flush(flags); }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override { delete this; }
    uint32_t QueryAllocSectors(uint64_t first, uint64_t count, uint64_t* run,
                               bool* allocated) override {
        return m_pStore->QueryAllocSectors(first, count, run, allocated);
    }

protected:
    ~CBitmapRWBlock() override { m_pStore->Destroy(); }

    api::Result ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                           uint32_t flags) override {
        if (memory == nullptr) {
            return api::kErrInvalid;
        }
        if (count == 0) {
            return api::kOk;
        }
        // Written as a subtraction because sector + count could wrap. With 100 sectors, a read of
        // 20 from 90 fails, as only 10 are left. Empty requests have already returned, so their
        // position is not checked.
        if (sector > m_sectors || count > m_sectors - sector) {
            return api::kErrInvalid;
        }
        return m_pStore->ReadSectors(sector, memory, count, flags);
    }
    api::Result WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                            uint32_t flags) override {
        if (memory == nullptr) {
            return api::kErrInvalid;
        }
        // Comes before the empty check, so even a write of 0 sectors is refused on a read-only
        // block.
        if (IsReadOnly()) {
            return api::kErrReadOnly;
        }
        if (count == 0) {
            return api::kOk;
        }
        if (sector > m_sectors || count > m_sectors - sector) {
            return api::kErrInvalid;
        }
        return m_pStore->WriteSectors(sector, memory, count, flags);
    }
    api::Result VerifyBlocks(uint64_t, uint64_t) override { return api::kOk; }
    uint32_t MinReadWriteSize() override { return m_size; }

private:
    IBitmapRW* m_pStore;
    uint64_t m_sectors = 0;
    uint32_t m_size = 512;
};

}  // namespace

// The image stays with the caller, whether this succeeds or fails. Exhausted memory gives an error
// code and a null out instead of an exception, as with the other factories here.
uint32_t CreateImagemgmBitmapRW(imagemgm::ImageDisk* image, IBitmapRW** out) {
    if (image == nullptr || out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = new (std::nothrow) CImagemgmBitmapRW(image);
    return *out != nullptr ? 0 : ORV_ERROR(kNoMemory);
}

uint32_t CreateVbfBitmapRW(VBF::VbfRWBlock* archive, IBitmapRW** out) {
    if (archive == nullptr || out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = new (std::nothrow) CVbfBitmapRW(archive);
    return *out != nullptr ? 0 : ORV_ERROR(kNoMemory);
}

uint32_t CreateDummyRW(const uint8_t* firstSector, uint64_t sectors, uint32_t sectorSize,
                       IBitmapRW** out) {
    // firstSector may be null, and sector 0 then reads as zeros. A sector size of 0 is refused
    // because lengths are computed from it.
    if (out == nullptr || sectorSize == 0) {
        return ORV_ERROR(kBadParam);
    }
    *out = new (std::nothrow) CDummyRW(firstSector, sectors, sectorSize);
    return *out != nullptr ? 0 : ORV_ERROR(kNoMemory);
}

// Takes over both stores in each case, failure included, so a caller must not destroy them after
// any result.
uint32_t CreateDiffBitmapRW(IBitmapRW* upper, IBitmapRW* lower, IBitmapRW** out) {
    if (upper == nullptr || lower == nullptr || out == nullptr) {
        if (upper != nullptr) {
            upper->Destroy();
        }
        if (lower != nullptr) {
            lower->Destroy();
        }
        return ORV_ERROR(kBadParam);
    }
    *out = new (std::nothrow) CDiffRW(upper, lower);
    if (*out == nullptr) {
        upper->Destroy();
        lower->Destroy();
        return ORV_ERROR(kNoMemory);
    }
    return 0;
}

// Wraps a finished store and takes it over in each case, like CreateDiffBitmapRW.
uint32_t CreateBitmapRwblock(IBitmapRW* store, BitmapRWBlock** out) {
    if (store == nullptr || out == nullptr) {
        if (store != nullptr) {
            store->Destroy();
        }
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    auto* block = new (std::nothrow) CBitmapRWBlock(store);
    if (block == nullptr) {
        store->Destroy();
        return ORV_ERROR(kNoMemory);
    }
    if (uint32_t r = block->Init(); r != 0) {
        // Destroying the block also destroys the store, so a separate call for the store here
        // would free it twice.
        block->Destroy();
        return ORV_ERROR(r);
    }
    *out = block;
    return 0;
}

// Stacks the layers from the bottom up: the archive, the image over it, and on request the
// captured first sector on top. Either of image and archive may be null, but not both.
uint32_t CreateBitmapRWBlock(imagemgm::ImageDisk* image, VBF::VbfRWBlock* archive,
                             uint8_t* firstSector, BitmapRWBlock** out) {
    if (out == nullptr || (image == nullptr && archive == nullptr)) {
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    IBitmapRW* store = nullptr;
    uint32_t r = 0;
    if (archive != nullptr && (r = CreateVbfBitmapRW(archive, &store)) != 0) {
        return r;
    }
    if (image != nullptr) {
        IBitmapRW* upper = nullptr;
        if ((r = CreateImagemgmBitmapRW(image, &upper)) != 0) {
            // The archive store has not been handed over yet, so it has to be released here.
            if (store != nullptr) {
                store->Destroy();
            }
            return r;
        }
        if (store != nullptr) {
            IBitmapRW* both = nullptr;
            // No cleanup on failure, since CreateDiffBitmapRW has already destroyed both stores.
            if ((r = CreateDiffBitmapRW(upper, store, &both)) != 0) {
                return r;
            }
            store = both;
        } else {
            store = upper;
        }
    }
    // firstSector is filled here and then serves as sector 0 of the block, so it needs room for
    // one sector and must live as long as the block.
    if (firstSector != nullptr) {
        if (store->GetNumberOfSectors() == 0) {
            store->Destroy();
            return ORV_ERROR(kBadParam);
        }
        // Has to run before the captured sector is stacked on top, as that layer would answer
        // sector 0 from the very buffer being filled.
        if ((r = store->ReadSectors(0, firstSector, 1, 0)) != 0) {
            store->Destroy();
            return ORV_ERROR(MapVozError(int32_t(r)));
        }
        IBitmapRW* dummy = nullptr;
        // Takes the geometry of the store beneath, because the diff store reports that of its
        // upper part.
        if ((r = CreateDummyRW(firstSector, store->GetNumberOfSectors(), store->GetSectorSize(),
                               &dummy)) != 0) {
            store->Destroy();
            return r;
        }
        IBitmapRW* both = nullptr;
        if ((r = CreateDiffBitmapRW(dummy, store, &both)) != 0) {
            return r;
        }
        store = both;
    }
    return CreateBitmapRwblock(store, out);
}
