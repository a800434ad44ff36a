/*
 * Reads, appends and rewrites tagged blocks on a block device, passing the bytes through a
 * one-page write-back cache. AppendBlock packs and enciphers a block, then adds checksums and
 * writes it; ReadBlockInt undoes this in reverse, so checksums cover the stored form. The current
 * block lives in m_header, m_pack, m_blockPos and m_readState between calls: state -1 means no
 * header is loaded, 0 that the payload is still pending, 1 that the block is done. When reading,
 * FindBlock must pass the parameter block before packed blocks can be decoded, because that step
 * creates the hash, codec and cipher providers.
 */
#include "ite/index_file.h"

#include <cstring>

#include "arc/api/compress.h"
#include "base/crc32.h"
#include "crypto/api/crypt.h"
#include "crypto/os_random.h"
#include "hash/api/hash.h"
#include "ite/ite_frame.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/indexf";
constexpr uint64_t kPage = kIndexPageSize;
// Room behind a block buffer for a short block's packed form.
constexpr uint64_t kPackSlack = 128;

// Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32. Block lengths and packed payloads
// both go through here, so the writer's size sums hold only if this unit stays the same in each
// place.
uint64_t Round16(uint64_t n) {
    return (n + 15) & ~uint64_t{15};
}

// Builds the word byte by byte, so neither host byte order nor pointer alignment matters. Each
// byte is widened before its shift, as a plain int shifted by 24 could run into the sign bit.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The header is eight little-endian words at offsets 0 to 28, read field by field so that struct
// layout plays no part. The two checksum words come last, which leaves bytes 0 to 23 as the range
// the header checksum covers. StoreHeader must mirror this order.
api::BlockHeader LoadHeader(const void* block) {
    const auto* p = static_cast<const uint8_t*>(block);
    api::BlockHeader h;
    h.Tag = Le32(p);
    h.BlockSize = Le32(p + 4);
    h.Number = Le32(p + 8);
    h.RecordSize = Le32(p + 12);
    h.DataSize = Le32(p + 16);
    h.Reserved = Le32(p + 20);
    h.HeaderCrc = Le32(p + 24);
    h.DataCrc = Le32(p + 28);
    return h;
}

void StoreHeader(void* block, const api::BlockHeader& h) {
    auto* p = static_cast<uint8_t*>(block);
    PutLe32(p, h.Tag);
    PutLe32(p + 4, h.BlockSize);
    PutLe32(p + 8, h.Number);
    PutLe32(p + 12, h.RecordSize);
    PutLe32(p + 16, h.DataSize);
    PutLe32(p + 20, h.Reserved);
    PutLe32(p + 24, h.HeaderCrc);
    PutLe32(p + 28, h.DataCrc);
}

// This 16-byte header sits at offset 32 of a packed block, ahead of the payload, and is counted in
// the block's DataSize. PackedSize 0 marks a payload that was not compressed, only moved behind
// this header.
PackHeader LoadPack(const uint8_t* p) {
    PackHeader k;
    k.Magic = uint16_t(p[0] | p[1] << 8);
    k.HeaderSize = uint16_t(p[2] | p[3] << 8);
    k.PlainSize = Le32(p + 4);
    k.PackedSize = Le32(p + 8);
    k.Reserved = Le32(p + 12);
    return k;
}

void StorePack(uint8_t* p, const PackHeader& k) {
    p[0] = uint8_t(k.Magic);
    p[1] = uint8_t(k.Magic >> 8);
    p[2] = uint8_t(k.HeaderSize);
    p[3] = uint8_t(k.HeaderSize >> 8);
    PutLe32(p + 4, k.PlainSize);
    PutLe32(p + 8, k.PackedSize);
    PutLe32(p + 12, k.Reserved);
}

}  // namespace

// An empty range hands back the running value without touching data, so a null pointer with length
// 0 is fine and pieces can be chained by passing the last result as previous.
uint32_t CRC32get(const void* data, size_t length, uint32_t previous) {
    return length != 0 ? base::Crc32(previous, data, length) : previous;
}

// ---------------------------------------------------------------------------
// The page cache.

CFileRW::CFileRW(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ILog* log, int mode)
    : m_mm(mm), m_device(device), m_log(log), m_mode(mode) {}

// Frees the page without writing it. A dirty page is lost unless the owner has called Flush first,
// as the destructor of UIndexFile does.
CFileRW::~CFileRW() {
    if (m_page != nullptr) {
        m_mm->Free(m_page);
    }
}

Result CFileRW::Init() {
    m_page = static_cast<uint8_t*>(m_mm->Malloc(m_pageSize, 0));
    if (m_page == nullptr) {
        return ReportError(m_log, api::kErrNoMemory, kUnit, __LINE__);
    }
    // The logical end of the file. It starts at the device size, then Write moves it ahead while
    // the newest bytes may still be in the cached page only, so it can exceed what the device
    // reports.
    m_end = m_device->GetNumberOfBytes();
    return api::kOk;
}

// Tells how many bytes of the page at offset can be read from the device: the least of the page
// size, the bytes on the device and the bytes before m_end. The early return also keeps both
// subtractions below from wrapping.
uint64_t CFileRW::PageBytes(uint64_t offset) const {
    const uint64_t onDevice = m_device->GetNumberOfBytes();
    if (offset >= onDevice || offset >= m_end) {
        return 0;
    }
    uint64_t n = onDevice - offset;
    if (n > m_end - offset) {
        n = m_end - offset;
    }
    return n < m_pageSize ? n : m_pageSize;
}

Result CFileRW::WriteBack() {
    if (!m_dirty || m_pageOffset == kNoPage) {
        return api::kOk;
    }
    // Only up to the end of the file: zeros past the last block would read
    // as a damaged header, and a later append would land behind them.
    uint64_t n = m_end - m_pageOffset;
    if (n > m_pageSize) {
        n = m_pageSize;
    }
    Result r = m_device->WriteBytes(m_pageOffset, m_page, size_t(n), 0);
    if (r != api::kOk) {
        return ReportError(m_log, r, kUnit, __LINE__);
    }
    // The page stays loaded after writing; only its dirty mark goes, so later reads of the same
    // page need no device access.
    m_dirty = false;
    return api::kOk;
}

// Unlike WriteBack, this also asks the device to flush its own buffers once the page has gone out.
Result CFileRW::Flush() {
    if (!m_dirty) {
        return api::kOk;
    }
    Result r = WriteBack();
    if (r != api::kOk) {
        return r;
    }
    r = m_device->Flush(0);
    return r == api::kOk ? r : ReportError(m_log, r, kUnit, __LINE__);
}

// Makes the page at offset the cached one; offset must be a page start. Bytes past the readable
// part are zero, so Write can extend the file within a fresh page without picking up content from
// the page held before.
Result CFileRW::LoadBlockOffset(uint64_t offset) {
    if (offset == m_pageOffset) {
        return api::kOk;
    }
    // The only copy of changed bytes is in this buffer, so they must go out before it is cleared.
    // If that fails, the old page stays in place and still dirty.
    if (m_dirty) {
        Result r = Flush();
        if (r != api::kOk) {
            return r;
        }
    }
    std::memset(m_page, 0, m_pageSize);
    // Marked as holding no page until the read succeeds. Otherwise a failed read would leave a
    // zeroed buffer that later calls take for real data.
    m_pageOffset = kNoPage;
    const uint64_t n = PageBytes(offset);
    if (n > 0) {
        Result r = m_device->ReadBytes(offset, m_page, size_t(n), 0);
        if (r != api::kOk) {
            return ReportError(m_log, r, kUnit, __LINE__);
        }
    }
    m_pageOffset = offset;
    return api::kOk;
}

// Reads up to length bytes at m_pos and moves it on. Reaching the end is not an error: the result
// is kOk with a short count, or 0 at the end itself. With 10 bytes left, a request for 32 gives
// 10, which ReadBlockInt then reports as a damaged header.
Result CFileRW::Read(void* buffer, uint64_t length, uint64_t* got) {
    *got = 0;
    if (m_pos >= m_end) {
        return api::kOk;
    }
    if (length > m_end - m_pos) {
        length = m_end - m_pos;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const uint64_t inPage = m_pos % m_pageSize;
        const uint64_t pageStart = m_pos - inPage;
        if (inPage == 0 && length >= m_pageSize) {
            // Whole pages straight from the device; the cached page speaks
            // for its offset.
            const uint64_t whole = length - length % m_pageSize;
            // The direct read bypasses the cache, so a dirty page inside the range has to reach
            // the device first, or the caller would get the older bytes.
            if (m_pageOffset != kNoPage && m_pageOffset >= m_pos && m_pageOffset < m_pos + whole) {
                Result r = WriteBack();
                if (r != api::kOk) {
                    return r;
                }
            }
            const uint64_t onDevice = m_device->GetNumberOfBytes();
            uint64_t n = onDevice > m_pos ? onDevice - m_pos : 0;
            if (n > whole) {
                n = whole;
            }
            if (n > 0) {
                Result r = m_device->ReadBytes(m_pos, out, size_t(n), 0);
                if (r != api::kOk) {
                    return ReportError(m_log, r, kUnit, __LINE__);
                }
            }
            // Bytes that lie before m_end but that the device does not hold read as zero, the same
            // as in a cached page.
            std::memset(out + n, 0, size_t(whole - n));
            out += whole;
            m_pos += whole;
            *got += whole;
            length -= whole;
            continue;
        }
        Result r = LoadBlockOffset(pageStart);
        if (r != api::kOk) {
            return r;
        }
        uint64_t n = m_pageSize - inPage;
        if (n > length) {
            n = length;
        }
        std::memcpy(out, m_page + inPage, size_t(n));
        out += n;
        m_pos += n;
        *got += n;
        length -= n;
    }
    return api::kOk;
}

// Writes at m_pos and moves it on, raising m_end when the write passes it. Whole aligned pages go
// straight to the device; the pieces before and after them go through the cached page, which is
// loaded first so that its other bytes survive.
Result CFileRW::Write(const void* data, uint64_t length) {
    if (m_mode != kIndexAppend && m_mode != kIndexReadWrite) {
        return ReportError(m_log, api::kErrReadOnly, kUnit, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const uint64_t inPage = m_pos % m_pageSize;
        const uint64_t pageStart = m_pos - inPage;
        if (inPage == 0 && length >= m_pageSize) {
            const uint64_t whole = length - length % m_pageSize;
            Result r = m_device->WriteBytes(m_pos, in, size_t(whole), 0);
            if (r != api::kOk) {
                return ReportError(m_log, r, kUnit, __LINE__);
            }
            // The device now holds newer bytes than a cached copy.
            if (m_pageOffset != kNoPage && m_pageOffset >= m_pos && m_pageOffset < m_pos + whole) {
                // The range consists of whole pages, so each byte of the cached page has been
                // replaced. Its dirty mark goes too, or a later WriteBack would put the old bytes
                // over the new ones.
                m_pageOffset = kNoPage;
                m_dirty = false;
            }
            in += whole;
            m_pos += whole;
            length -= whole;
            if (m_pos > m_end) {
                m_end = m_pos;
            }
            continue;
        }
        Result r = LoadBlockOffset(pageStart);
        if (r != api::kOk) {
            return r;
        }
        uint64_t n = m_pageSize - inPage;
        if (n > length) {
            n = length;
        }
        std::memcpy(m_page + inPage, in, size_t(n));
        m_dirty = true;
        in += n;
        m_pos += n;
        length -= n;
        if (m_pos > m_end) {
            m_end = m_pos;
        }
        // A page filled to its end is written at once. A partly filled one stays dirty, so a run
        // of small appends to it costs one device write instead of many.
        if (inPage + n == m_pageSize) {
            r = WriteBack();
            if (r != api::kOk) {
                return r;
            }
        }
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// The index file.

UIndexFile::UIndexFile(api::IMemoryManager* mm, api::ILog* log, api::IInterface* services,
                       api::IDeviceRWBlock* device, int mode)
    : api::CMemBased<UIndexFile>(mm),
      m_pLog(log),
      m_pServices(services),
      m_file(mm, device, log, mode == kIndexAppend || mode == kIndexReadWrite ? mode : kIndexRead) {
}

UIndexFile::~UIndexFile() {
    // The result is dropped here. A caller that has to know whether the last bytes were written
    // should call Flush before Destroy.
    m_file.Flush();
    if (m_pKey != nullptr) {
        // The key is wiped before its memory is returned. Its length is stored in m_pParams, so
        // the key must be handled before the parameters are freed.
        crypto::Wipe(m_pKey, m_pParams != nullptr ? m_pParams->KeySize : 0);
        m_pMemMgr->Free(m_pKey);
    }
    if (m_pParams != nullptr) {
        m_pMemMgr->Free(m_pParams);
    }
    DestroyProviders();
}

Result UIndexFile::Fail(Result code, int line) {
    return ReportError(m_pLog, code, kUnit, line);
}

// Clears each pointer after destroying its object, so it can run repeatedly: ReadIndexParams calls
// it before each set-up, and the destructor calls it once more.
void UIndexFile::DestroyProviders() {
    if (m_pHash != nullptr) {
        m_pHash->Destroy();
        m_pHash = nullptr;
    }
    if (m_pCompress != nullptr) {
        m_pCompress->Destroy();
        m_pCompress = nullptr;
    }
    if (m_pCrypt != nullptr) {
        m_pCrypt->Destroy();
        m_pCrypt = nullptr;
    }
}

// Opens the cache and takes private copies of the parameters and key. On failure it leaves
// whatever was already allocated to the destructor, so the caller must destroy the object, as
// ITE_GetIndexFileEx does.
Result UIndexFile::Init(const IndexFileParams* params) {
    Result r = m_file.Init();
    if (r != api::kOk) {
        return r;
    }
    if (m_file.Mode() == kIndexAppend) {
        m_file.SetPos(m_file.End());
    }
    // The place RewindStart returns to.
    m_openPos = m_file.Pos();
    // Without parameters the file works, but WriteIndexParams writes no parameter block, and a
    // file whose parameter block names a cipher is refused by ReadIndexParams.
    if (params == nullptr) {
        return api::kOk;
    }
    if ((params->KeySize != 0 && params->Key == nullptr) || params->KeySize > kMaxIndexKeySize) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_pParams = static_cast<IndexFileParams*>(m_pMemMgr->Malloc(sizeof(IndexFileParams), 0));
    if (m_pParams == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    *m_pParams = *params;
    // The struct copy brought along the caller's key pointer. It is cleared at once and later set
    // to our own copy, so the caller may release its key after Init.
    m_pParams->Key = nullptr;
    if (params->KeySize != 0) {
        m_pKey = static_cast<uint8_t*>(m_pMemMgr->Malloc(params->KeySize, 0));
        if (m_pKey == nullptr) {
            m_pParams->KeySize = 0;
            return Fail(api::kErrNoMemory, __LINE__);
        }
        std::memcpy(m_pKey, params->Key, params->KeySize);
        m_pParams->Key = m_pKey;
    }
    return api::kOk;
}

void UIndexFile::Destroy() {
    delete this;
}

Result UIndexFile::Flush() {
    return m_file.Flush();
}

uint64_t UIndexFile::GetCurPos() {
    return m_file.Pos();
}

uint64_t UIndexFile::GetCurBlkPos() {
    return m_blockPos;
}

Result UIndexFile::Rewind() {
    return SetCurPos(0);
}

// Sets the position as given, without checking that a block starts there: the next read takes the
// 32 bytes at that place as a header. Dropping the loaded header forces that read. Append mode
// refuses any move, and with it Rewind and RewindStart.
Result UIndexFile::SetCurPos(uint64_t position) {
    if (m_file.Mode() == kIndexAppend) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_file.SetPos(position);
    m_readState = -1;
    return api::kOk;
}

Result UIndexFile::RewindStart() {
    return SetCurPos(m_openPos);
}

// ---------------------------------------------------------------------------
// Checksums.

uint32_t UIndexFile::Crc(uint32_t tag, const void* a, uint64_t aLength, const void* b,
                         uint64_t bLength) {
    // The checksum of two pieces taken as one run of bytes. The reader needs this because it holds
    // the packing header apart from the payload, while the writer summed them side by side. An
    // empty range gives 0xFFFFFFFF.
    if (aLength + bLength == 0) {
        return 0xFFFFFFFF;
    }
    // The parameter block uses the built-in CRC even when a provider exists, since a reader has to
    // check that block before it can create the provider from it.
    if (m_pHash == nullptr || tag == kTagParams) {
        uint32_t c = CRC32get(a, size_t(aLength), 0xFFFFFFFF);
        return bLength != 0 ? CRC32get(b, size_t(bLength), c) : c;
    }
    uint8_t digest[4] = {};
    Result r = m_pHash->ReInit();
    if (r == api::kOk && aLength != 0) {
        r = m_pHash->AddData(a, aLength);
    }
    if (r == api::kOk && bLength != 0) {
        r = m_pHash->AddData(b, bLength);
    }
    if (r == api::kOk) {
        r = m_pHash->GetHash(digest);
    }
    if (r != api::kOk) {
        // Never matches a stored word, so the block fails its check.
        Fail(r, __LINE__);
        return 0;
    }
    return Le32(digest);
}

uint32_t UIndexFile::CalcCRC(const void* data, uint64_t length, uint32_t tag) {
    return Crc(tag, data, length, nullptr, 0);
}

// Fills in both checksum words. It has to run last, after PackBlock, because the header sum covers
// BlockSize and DataSize, which packing changes, and the data sum covers the bytes as stored.
void UIndexFile::CalcBlockCRC(void* block) {
    auto* p = static_cast<uint8_t*>(block);
    api::BlockHeader h = LoadHeader(p);
    h.HeaderCrc = CalcCRC(p, 24, h.Tag);
    h.DataCrc = h.DataSize == 0 ? 0xFFFFFFFF : CalcCRC(p + 32, h.DataSize, h.Tag);
    StoreHeader(p, h);
}

// Recomputes the sums that CalcBlockCRC stores, for the parts asked for. A stored word of 0 means
// that part carries no checksum and is passed over.
Result UIndexFile::CheckBlockCRC(const void* block, bool header, bool data) {
    const auto* p = static_cast<const uint8_t*>(block);
    const api::BlockHeader h = LoadHeader(p);
    if (header && h.HeaderCrc != 0 && h.HeaderCrc != CalcCRC(p, 24, h.Tag)) {
        return Fail(api::kErrBadData, __LINE__);
    }
    if (data && h.DataCrc != 0 &&
        h.DataCrc != (h.DataSize == 0 ? 0xFFFFFFFF : CalcCRC(p + 32, h.DataSize, h.Tag))) {
        return Fail(api::kErrBadData, __LINE__);
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Packing.

Result UIndexFile::PackBlock(void* block, uint64_t* length, bool fixed) {
    // Turns a plain block into its stored form in place and updates its header; checksums are left
    // to the caller. The buffer needs 16 + kPackSlack bytes behind the block, because the payload
    // may move up by 16 and grow. With fixed set, the block keeps *length; otherwise *length
    // becomes the stored size.
    auto* p = static_cast<uint8_t*>(block);
    api::BlockHeader h = LoadHeader(p);
    if (!Packs() || h.DataSize == 0 || h.Tag == kTagParams) {
        return api::kOk;
    }
    const uint32_t plain = h.DataSize;
    bool packed = false;
    // Above the bound a reader would refuse the packed form: such a block
    // stays as it is.
    if (m_pCompress != nullptr && plain <= kMaxPlainSize) {
        // Short blocks get room for the codec's overhead, so that they are
        // packed (and enciphered whole) rather than refused.
        uint64_t capacity = uint64_t(plain) + plain / 20;
        if (capacity < kPackSlack) {
            capacity = kPackSlack;
        }
        auto* work = static_cast<uint8_t*>(m_pMemMgr->Malloc(size_t(capacity), 0));
        if (work == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        size_t produced = 0;
        // Compression goes to a separate buffer, so the plain data is still intact if the result
        // turns out not to be worth keeping.
        const uint32_t r = m_pCompress->Compress(p + 32, plain, work, size_t(capacity), &produced);
        // Output that does not fit the work buffer saves nothing: the block
        // is stored as it is.
        if (r != 0 && r != api::kCompressFailed) {
            m_pMemMgr->Free(work);
            return Fail(Result(r), __LINE__);
        }
        // The space the stored block may take: its given length when fixed, else the rounded plain
        // block plus the slack.
        const uint64_t room = fixed ? *length : 32 + Round16(plain) + kPackSlack;
        // Packed output is kept if it saves more than the 16 bytes of the packing header and fits
        // the room. With 1000 plain bytes packed to 490, 490 is below 984, the payload is padded
        // to 496, DataSize becomes 512 and an unfixed block ends up 544 bytes long.
        if (r == 0 && uint64_t(produced) < uint64_t(plain) - 16 && 48 + Round16(produced) <= room) {
            const uint64_t rounded = Round16(produced);
            StorePack(p + 32, PackHeader{kPackMagic, 16, plain, uint32_t(produced), 0});
            std::memcpy(p + 48, work, produced);
            std::memset(p + 48 + produced, 0, size_t(rounded - produced));
            h.DataSize = uint32_t(16 + rounded);
            // A fixed block keeps its length, so the plain bytes left behind the shorter packed
            // data are cleared.
            if (fixed && 32 + uint64_t(h.DataSize) < *length) {
                std::memset(p + 32 + h.DataSize, 0, size_t(*length - 32 - h.DataSize));
            }
            packed = true;
        }
        m_pMemMgr->Free(work);
    } else if (m_pCompress == nullptr) {
        // Without a codec the data only moves up by 16 to make room for a header with PackedSize
        // 0. The ranges overlap, hence memmove. An unfixed block with 100 plain bytes gets
        // DataSize 116 and a length of 32 + 128 = 160.
        std::memmove(p + 48, p + 32, plain);
        StorePack(p + 32, PackHeader{kPackMagic, 16, plain, 0, 0});
        h.DataSize = plain + 16;
        packed = true;
    }
    if (m_pCrypt != nullptr && h.DataSize > 16) {
        uint32_t done = 0;
        // The packing header stays readable, since the reader has to learn the sizes from it
        // before it has fetched or deciphered the payload.
        Result r = m_pCrypt->Encrypt(p + (packed ? 48 : 32), h.DataSize - 16, &done);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    if (!fixed) {
        *length = 32 + Round16(h.DataSize);
    }
    h.BlockSize = uint32_t(*length);
    StoreHeader(p, h);
    return api::kOk;
}

// Expects the layout ReadBlockInt leaves: the payload directly at offset 32 with the packing
// header already taken out, which is why the enciphered length is DataSize less 16. Deciphering
// comes first, as the writer compressed before it enciphered. The buffer must hold 32 + PlainSize
// bytes.
Result UIndexFile::UnpackBlock(void* block) {
    auto* p = static_cast<uint8_t*>(block);
    const uint32_t stored = m_header.DataSize;
    if (m_pCrypt != nullptr && stored > 16) {
        uint32_t done = 0;
        Result r = m_pCrypt->Decrypt(p + 32, stored - 16, &done);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    if (!HasPack() || m_pack.PackedSize == 0) {
        return api::kOk;
    }
    // Both sizes were bounded when the packing header was read.
    auto* work = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_pack.PlainSize, 0));
    if (work == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    size_t produced = 0;
    // m_pCompress cannot be null here: a header with a nonzero PackedSize is accepted only when a
    // codec is set. A result of any other length than PlainSize counts as damage.
    const uint32_t r =
        m_pCompress->Decompress(p + 32, m_pack.PackedSize, work, m_pack.PlainSize, &produced);
    if (r != 0 || produced != m_pack.PlainSize) {
        m_pMemMgr->Free(work);
        return Fail(api::kErrBadData, __LINE__);
    }
    std::memcpy(p + 32, work, m_pack.PlainSize);
    m_pMemMgr->Free(work);
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Reading.

api::BlockHeader UIndexFile::ShownHeader(bool dataRead) const {
    // Gives the header as callers see it, with the packing header hidden. Before the data is read,
    // BlockSize is the buffer size needed: stored 544 with 1000 plain bytes gives 1032, while
    // stored 160 with 100 plain bytes gives 144, as the padding is read too. Once the data is
    // read, that second block shows 132.
    api::BlockHeader h = m_header;
    if (HasPack()) {
        const uint64_t need = uint64_t(m_pack.PlainSize) + 32;
        h.DataSize = m_pack.PlainSize;
        if (dataRead) {
            h.BlockSize = uint32_t(need);
        } else {
            h.BlockSize = m_header.BlockSize < need ? uint32_t(need) : m_header.BlockSize - 16;
        }
    }
    return h;
}

// Reads one block in one or two calls. If the buffer is too small, the caller gets the header, a
// count of 32 and kErrBufferTooSmall; the state stays 0, so a second call with BlockSize bytes
// goes on with the payload. At the end of the file the result is kOk with a count of 0.
Result UIndexFile::ReadBlockInt(void* buffer, uint64_t size, uint64_t* got, bool check) {
    uint64_t dummy = 0;
    if (got == nullptr) {
        got = &dummy;
    }
    *got = 0;
    if (buffer == nullptr || size < 32) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    bool headerRead = false;
    if (m_readState != 0) {
        const uint64_t at = m_file.Pos();
        uint8_t raw[32];
        uint64_t n = 0;
        Result r = m_file.Read(raw, 32, &n);
        if (r != api::kOk) {
            return r;
        }
        if (n == 0) {
            return api::kOk;
        }
        if (n != 32) {
            return Fail(api::kErrBadData, __LINE__);
        }
        m_blockPos = at;
        m_header = LoadHeader(raw);
        m_pack = PackHeader{};
        m_readState = 0;
        headerRead = true;
        // Compared in 64 bits, so a huge DataSize cannot wrap. The payload length computed further
        // down relies on this check to stay at or above zero.
        if (uint64_t(m_header.BlockSize) < uint64_t(m_header.DataSize) + 32) {
            m_readState = -1;
            return Fail(api::kErrBadData, __LINE__);
        }
        if (Packs() && m_header.DataSize != 0 && m_header.Tag != kTagParams) {
            uint8_t packRaw[16];
            r = m_file.Read(packRaw, 16, &n);
            if (r != api::kOk) {
                m_readState = -1;
                return r;
            }
            // The header promised data: a file cut after it is damaged.
            if (n != 16) {
                m_readState = -1;
                return Fail(api::kErrBadData, __LINE__);
            }
            const PackHeader k = LoadPack(packRaw);
            if (k.Magic == kPackMagic && k.HeaderSize == 16) {
                const uint32_t payload = m_header.DataSize >= 16 ? m_header.DataSize - 16 : 0;
                // Sizes from the file bound what is read and allocated.
                const bool sound =
                    m_header.DataSize >= 16 &&
                    (k.PackedSize == 0
                         ? k.PlainSize == payload
                         : m_pCompress != nullptr && k.PackedSize <= payload &&
                               k.PlainSize <= kMaxPlainSize && k.PackedSize <= kMaxPlainSize);
                if (!sound) {
                    m_readState = -1;
                    return Fail(api::kErrBadData, __LINE__);
                }
                m_pack = k;
            } else if (m_file.Mode() == kIndexAppend) {
                m_readState = -1;
                return Fail(api::kErrInvalid, __LINE__);
            } else {
                // No packing header: the writer stored this block as it was, so the 16 bytes just
                // read are data and the position goes back to them. Append mode cannot step back
                // and fails instead.
                m_file.SetPos(m_blockPos + 32);
            }
        }
    }
    const api::BlockHeader shownHead = ShownHeader(false);
    // The bytes still to be read, including the padding up to BlockSize, so that the file ends up
    // exactly at the next block.
    const uint64_t payload = uint64_t(m_header.BlockSize) - (HasPack() ? 48 : 32);
    auto* p = static_cast<uint8_t*>(buffer);
    bool fits = size >= 32 + payload;
    // Unpacking writes its result back into the caller's buffer, so that has to hold the plain
    // data as well as the stored payload.
    if (HasPack() && size < 32 + uint64_t(m_pack.PlainSize)) {
        fits = false;
    }
    if (!fits) {
        api::BlockHeader h = shownHead;
        StoreHeader(p, h);
        if (check && headerRead) {
            uint8_t raw[32];
            StoreHeader(raw, m_header);
            Result r = CheckBlockCRC(raw, true, false);
            if (r != api::kOk) {
                m_readState = -1;
                return r;
            }
        }
        *got = 32;
        return api::kErrBufferTooSmall;
    }
    // The stored header goes in first, unaltered, because the header checksum below is computed
    // over these bytes. The header meant for the caller replaces it at the end.
    StoreHeader(p, m_header);
    if (payload > 0) {
        uint64_t n = 0;
        Result r = m_file.Read(p + 32, payload, &n);
        if (r != api::kOk) {
            m_readState = -1;
            return r;
        }
        if (n != payload) {
            m_readState = -1;
            return Fail(api::kErrBadData, __LINE__);
        }
    }
    // The payload is consumed from here on, whatever the checks say. A caller that gets an error
    // from them can still go on with the next block.
    m_readState = 1;
    if (check) {
        if (headerRead && m_header.HeaderCrc != 0 &&
            m_header.HeaderCrc != CalcCRC(p, 24, m_header.Tag)) {
            return Fail(api::kErrBadData, __LINE__);
        }
        if (m_header.DataCrc != 0) {
            uint8_t packRaw[16];
            // The packing header was stripped while reading, so it is rebuilt here to sum the same
            // bytes as the writer did.
            StorePack(packRaw, m_pack);
            const uint32_t c = HasPack()
                                   ? Crc(m_header.Tag, packRaw, 16, p + 32, m_header.DataSize - 16)
                                   : Crc(m_header.Tag, p + 32, m_header.DataSize, nullptr, 0);
            if (c != m_header.DataCrc) {
                return Fail(api::kErrBadData, __LINE__);
            }
        }
    }
    Result r = UnpackBlock(p);
    if (r != api::kOk) {
        return r;
    }
    api::BlockHeader h = ShownHeader(true);
    // The stored sums describe the packed bytes and mean nothing for the plain block handed out; 0
    // marks them as absent.
    h.HeaderCrc = 0;
    h.DataCrc = 0;
    StoreHeader(p, h);
    *got = h.BlockSize;
    return api::kOk;
}

Result UIndexFile::ReadBlock(void* buffer, uint64_t size, uint64_t* got) {
    return ReadBlockInt(buffer, size, got, true);
}

// Describes the current block, loading the next header only when none is known. A block just read
// or written is therefore still described. For packed blocks BlockSize is the larger of the stored
// size and 32 + PlainSize, which ChangeBlock uses to tell whether the plain block fits its place.
Result UIndexFile::GetBlockHeader(api::BlockHeader* out) {
    if (out == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (m_readState == -1) {
        uint8_t raw[32];
        uint64_t got = 0;
        Result r = ReadBlockInt(raw, 32, &got, true);
        if (r != api::kOk && r != api::kErrBufferTooSmall) {
            return r;
        }
        if (got == 0) {
            return Fail(api::kErrRead, __LINE__);
        }
    }
    api::BlockHeader h = m_header;
    if (HasPack()) {
        const uint64_t need = uint64_t(m_pack.PlainSize) + 32;
        h.DataSize = m_pack.PlainSize;
        h.BlockSize = m_header.BlockSize < need ? uint32_t(need) : m_header.BlockSize;
    }
    *out = h;
    return api::kOk;
}

// Scans forward for a block with this tag after passing over skip matches, and leaves it current
// with its payload unread, so ReadBlock fetches it next. Only headers are looked at, without
// checksum tests. Running out of blocks gives kErrRead.
Result UIndexFile::FindBlock(uint32_t tag, uint32_t skip, uint64_t* size) {
    for (;;) {
        if (m_readState == 0) {
            if (m_file.Mode() == kIndexAppend) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            // A block whose header is loaded but whose payload is unread counts as already
            // visited, so the search starts behind it. This is also how the loop steps from one
            // block to the next.
            m_file.SetPos(m_blockPos + m_header.BlockSize);
            m_readState = 1;
        }
        // Room for a header alone, so kErrBufferTooSmall is the normal answer here for a block
        // with a payload.
        uint8_t raw[32];
        uint64_t got = 0;
        Result r = ReadBlockInt(raw, 32, &got, false);
        if (r != api::kOk && r != api::kErrBufferTooSmall) {
            return r;
        }
        if (got == 0) {
            return Fail(api::kErrRead, __LINE__);
        }
        if (m_readState == 1) {
            // A block without payload was read whole: stand on it as on any
            // other found block.
            m_file.SetPos(m_blockPos + 32 + (HasPack() ? 16 : 0));
            m_readState = 0;
        }
        if (m_header.Tag == kTagParams) {
            const api::BlockHeader head = m_header;
            const uint64_t at = m_blockPos;
            // Reading the parameters sets up the providers for the blocks that follow, even when
            // the search is for another tag. It consumes the block, which is why the current block
            // is saved and put back afterwards.
            r = ReadIndexParams();
            if (r != api::kOk) {
                m_readState = -1;
                return r;
            }
            // Back on the parameter block with its header read.
            m_header = head;
            m_pack = PackHeader{};
            m_blockPos = at;
            m_file.SetPos(at + 32);
            m_readState = 0;
        }
        if (tag == kTagAnyBlock || m_header.Tag == tag) {
            if (skip == 0) {
                if (size != nullptr) {
                    *size = m_header.BlockSize;
                }
                return api::kOk;
            }
            --skip;
        }
    }
}

// ---------------------------------------------------------------------------
// The parameter block.

Result UIndexFile::ReadIndexParams() {
    // Replaces the providers with those the current parameter block asks for. The old ones go
    // first, so settings from an earlier parameter block do not carry over. Called from FindBlock
    // with the header loaded and the payload pending.
    DestroyProviders();
    uint8_t block[kParamsBlockSize];
    std::memset(block, 0, sizeof block);
    uint64_t got = 0;
    Result r = ReadBlockInt(block, sizeof block, &got, true);
    if (r != api::kOk) {
        return r;
    }
    const uint32_t dataSize = Le32(block + 16);
    const uint32_t version = Le32(block + 32);
    const uint32_t compress = Le32(block + 36);
    const uint32_t level = Le32(block + 40);
    const uint32_t cipher = Le32(block + 44);
    const uint32_t blobLength = Le32(block + 48);
    // Five words, 20 bytes, come before the key blob, which starts at 32 + 20 = 52. The blob
    // length is then checked against both the fixed limit and the data the block really has.
    if (dataSize < 20) {
        return Fail(api::kErrBadData, __LINE__);
    }
    if (version > kParamsVersion) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (blobLength > kParamsMaxBlob || 20 + uint64_t(blobLength) > dataSize) {
        return Fail(api::kErrBadData, __LINE__);
    }
    auto* hashes = m_pServices->Query<api::IHashFactory>(api::kSvcHashFactory);
    if (hashes == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    r = hashes->CreateProvider(api::kHashCrc32c, &m_pHash);
    if (r != api::kOk) {
        m_pHash = nullptr;
        return Fail(r, __LINE__);
    }
    if (compress != 0) {
        auto* factory = m_pServices->Query<api::ICompressFactory>(api::kSvcCompressFactory);
        if (factory == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        r = Result(factory->CreateProvider(compress, &m_pCompress));
        if (r != api::kOk) {
            m_pCompress = nullptr;
            return Fail(r, __LINE__);
        }
        m_pCompress->SetCompressLevel(level);
    }
    if (cipher != 0) {
        // The cipher needs the key given at Init; the file holds only the blob that goes with it.
        if (m_pParams == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        auto* factory = m_pServices->Query<api::ICryptFactory>(api::kSvcCryptFactory);
        if (factory == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        r = factory->CreateProvider(cipher, &m_pCrypt);
        if (r != api::kOk) {
            m_pCrypt = nullptr;
            return Fail(r, __LINE__);
        }
        r = m_pCrypt->SetBlobKey(m_pKey, m_pParams->KeySize, block + 52, blobLength);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    return api::kOk;
}

Result UIndexFile::WriteIndexParams() {
    if (m_pParams == nullptr || m_paramsWritten) {
        return api::kOk;
    }
    // Set before any work because AppendBlock, called at the end, calls this method again; without
    // the mark the two would recurse.
    m_paramsWritten = true;
    Result r = api::kOk;
    // Providers that already exist, for example from a parameter block read earlier, are kept and
    // used for writing.
    if (m_pHash == nullptr) {
        auto* hashes = m_pServices->Query<api::IHashFactory>(api::kSvcHashFactory);
        if (hashes == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        r = hashes->CreateProvider(api::kHashCrc32c, &m_pHash);
        if (r != api::kOk) {
            m_pHash = nullptr;
            return Fail(r, __LINE__);
        }
    }
    if (m_pParams->CompressMethod != 0 && m_pCompress == nullptr) {
        auto* factory = m_pServices->Query<api::ICompressFactory>(api::kSvcCompressFactory);
        if (factory == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        r = Result(factory->CreateProvider(m_pParams->CompressMethod, &m_pCompress));
        if (r != api::kOk) {
            m_pCompress = nullptr;
            return Fail(r, __LINE__);
        }
        m_pCompress->SetCompressLevel(m_pParams->CompressLevel);
    }
    if (m_pParams->CipherMethod != 0 && m_pCrypt == nullptr) {
        auto* factory = m_pServices->Query<api::ICryptFactory>(api::kSvcCryptFactory);
        if (factory == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        r = factory->CreateProvider(m_pParams->CipherMethod, &m_pCrypt);
        if (r != api::kOk) {
            m_pCrypt = nullptr;
            return Fail(r, __LINE__);
        }
        // The seed comes from the system, never from the clock.
        uint32_t seed = 0;
        crypto::FillFromOs(&seed, sizeof seed);
        r = m_pCrypt->GenKey(m_pKey, m_pParams->KeySize, 0, seed);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    uint8_t block[kParamsBlockSize];
    std::memset(block, 0, sizeof block);
    api::BlockHeader h{kTagParams, kParamsBlockSize, 1, 0, kParamsBlockSize - 32, 0, 0, 0};
    StoreHeader(block, h);
    PutLe32(block + 32, kParamsVersion);
    PutLe32(block + 36, m_pParams->CompressMethod);
    PutLe32(block + 40, m_pParams->CompressLevel);
    PutLe32(block + 44, m_pParams->CipherMethod);
    if (m_pCrypt != nullptr) {
        uint32_t length = 0;
        // The blob made from the new key goes into the block, where ReadIndexParams hands it to
        // SetBlobKey together with the caller's key.
        r = m_pCrypt->GetBlobKey(block + 52, kParamsMaxBlob, &length);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        if (length > kParamsMaxBlob) {
            return Fail(api::kErrBufferTooSmall, __LINE__);
        }
        PutLe32(block + 48, length);
    }
    // The parameter block is never packed and always carries the built-in
    // checksum: both follow from its tag.
    return AppendBlock(block, sizeof block, false, nullptr);
}

// ---------------------------------------------------------------------------
// Writing.

Result UIndexFile::AppendBlock(const void* block, uint64_t length, bool align, uint64_t* written) {
    // Adds a block at the end of the file, wherever the position stood before. The caller's block
    // is left alone; size, packing and checksums are worked out in a copy. With align set, the
    // block is padded to end on a page boundary.
    if (written != nullptr) {
        *written = 0;
    }
    // The upper limit is a multiple of 16, so rounding the length up still fits the 32-bit
    // BlockSize.
    if (block == nullptr || length < 32 || length > 0xFFFFFFF0u) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // The constructor turns any unknown mode into kIndexRead, so this one test covers those as
    // well.
    if (m_file.Mode() == kIndexRead) {
        return Fail(api::kErrReadOnly, __LINE__);
    }
    api::BlockHeader h = LoadHeader(block);
    // The data the header names must lie in the caller's bytes.
    if (uint64_t(h.DataSize) + 32 > length) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Must come before the end is taken, since the first call may append the parameter block, and
    // before PackBlock, which needs the providers it creates.
    Result r = WriteIndexParams();
    if (r != api::kOk) {
        return r;
    }
    const uint64_t end = m_file.End();
    uint64_t writeLength = Round16(length);
    auto alignUp = [&](uint64_t n) {
        // The distance to the next page boundary, or a full page when the end is already on one.
        // With 100 bytes left, a length of 60 becomes 100, while 160 passes the boundary by 60 and
        // is filled up to the one after, giving a page plus 100.
        const uint64_t rest = kPage - end % kPage;
        if (n <= rest) {
            return rest;
        }
        return n + (kPage - (end + n) % kPage) % kPage;
    };
    if (align) {
        writeLength = alignUp(writeLength);
        // Enciphering alone adds 16 bytes: a block that would then spill
        // over its aligned length takes the next page too.
        if (m_pCrypt != nullptr && m_pCompress == nullptr && h.DataSize != 0 &&
            h.Tag != kTagParams && 48 + uint64_t(h.DataSize) > writeLength) {
            writeLength = alignUp(writeLength + 16);
        }
    }
    if (writeLength > 0xFFFFFFF0u) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint64_t capacity = writeLength + 16 + kPackSlack;
    auto* buffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(size_t(capacity), 0));
    if (buffer == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(buffer, block, size_t(length));
    // Clears everything behind the caller's bytes, so the padding that reaches the file is zero.
    std::memset(buffer + length, 0, size_t(capacity - length));
    h.BlockSize = uint32_t(writeLength);
    StoreHeader(buffer, h);
    // An aligned block must keep its length to end on the page boundary; any other may shrink to
    // its packed size, which comes back in writeLength.
    r = PackBlock(buffer, &writeLength, align);
    if (r != api::kOk) {
        m_pMemMgr->Free(buffer);
        return r;
    }
    CalcBlockCRC(buffer);
    if (written != nullptr) {
        *written = writeLength;
    }
    m_file.SetPos(end);
    r = m_file.Write(buffer, writeLength);
    if (r == api::kOk) {
        // The new block becomes the current one, with the state a full read would leave, so
        // GetBlockHeader and ChangeBlock can work on it directly.
        m_blockPos = end;
        m_header = LoadHeader(buffer);
        m_pack = LoadPack(buffer + 32);
        if (!Packs() || m_header.DataSize == 0 || m_header.Tag == kTagParams ||
            m_pack.Magic != kPackMagic) {
            m_pack = PackHeader{};
        }
        m_readState = 1;
    } else {
        m_readState = -1;
    }
    m_pMemMgr->Free(buffer);
    return r;
}

// Rewrites the current block in place, so one must have been found, read or appended before. The
// blocks behind it cannot move, hence the new block must have exactly the old length.
Result UIndexFile::ChangeBlock(void* block, uint64_t length, uint64_t* written) {
    if (written != nullptr) {
        *written = 0;
    }
    if (m_file.Mode() == kIndexAppend) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (m_file.Mode() == kIndexRead) {
        return Fail(api::kErrReadOnly, __LINE__);
    }
    if (block == nullptr || length < 32 || length > 0xFFFFFFF0u || m_readState == -1) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    api::BlockHeader current{};
    Result r = GetBlockHeader(&current);
    if (r != api::kOk) {
        return r;
    }
    api::BlockHeader h = LoadHeader(block);
    // The second length test refuses blocks that are larger unpacked than on the device: stored
    // 544 with 1000 plain bytes reports 1032, which does not fit the 544 bytes available.
    if (uint64_t(h.DataSize) + 32 > length || length != current.BlockSize ||
        length > m_header.BlockSize) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    auto* buffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(size_t(length + 16 + kPackSlack), 0));
    if (buffer == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(buffer, block, size_t(length));
    std::memset(buffer + length, 0, size_t(16 + kPackSlack));
    h.BlockSize = uint32_t(length);
    StoreHeader(buffer, h);
    uint64_t packedLength = length;
    r = PackBlock(buffer, &packedLength, true);
    if (r == api::kOk) {
        const api::BlockHeader packed = LoadHeader(buffer);
        // The packing header can push a full block past its length. The buffer has room for that,
        // but the place in the file does not, so the change is refused before anything is written.
        if (32 + uint64_t(packed.DataSize) > length) {
            r = Fail(api::kErrInvalid, __LINE__);
        }
    }
    if (r == api::kOk) {
        CalcBlockCRC(buffer);
        m_file.SetPos(m_blockPos);
        r = m_file.Write(buffer, length);
    }
    if (r == api::kOk) {
        if (written != nullptr) {
            *written = length;
        }
        m_header = LoadHeader(buffer);
        m_pack = LoadPack(buffer + 32);
        if (!Packs() || m_header.DataSize == 0 || m_header.Tag == kTagParams ||
            m_pack.Magic != kPackMagic) {
            m_pack = PackHeader{};
        }
        // Stands behind the rewritten block, as after reading it, so the next read continues with
        // the following one.
        m_file.SetPos(m_blockPos + length);
        m_readState = 1;
    }
    m_pMemMgr->Free(buffer);
    return r;
}

// ---------------------------------------------------------------------------
// Factories.

api::Result ITE_GetIndexFileEx(api::IInterface* services, api::IDeviceRWBlock* device, int mode,
                               const IndexFileParams* params, api::IIndexFile** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    // Looked up ahead of the argument checks so that a missing device or out pointer can be
    // reported to the log.
    api::ILog* log = services != nullptr ? services->Query<api::ILog>(api::kSvcLog) : nullptr;
    if (services == nullptr || device == nullptr || out == nullptr) {
        return ReportError(log, api::kErrInvalid, kUnit, __LINE__);
    }
    auto* mm = services->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (mm == nullptr) {
        return ReportError(log, api::kErrInvalid, kUnit, __LINE__);
    }
    // The memory manager goes in twice: once to allocate the object and once for the object's own
    // use.
    UIndexFile* file = api::MemNew<UIndexFile>(mm, mm, log, services, device, mode);
    if (file == nullptr) {
        return ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
    }
    // Setting up apart from construction lets a failure come back as a result. Destroy then
    // releases whatever Init had got hold of, and *out stays null.
    Result r = file->Init(params);
    if (r != api::kOk) {
        file->Destroy();
        return r;
    }
    *out = file;
    return api::kOk;
}

api::Result ITE_GetIndexFile(api::IInterface* services, api::IDeviceRWBlock* device, int mode,
                             api::IIndexFile** out) {
    return ITE_GetIndexFileEx(services, device, mode, nullptr, out);
}

}  // namespace ite
