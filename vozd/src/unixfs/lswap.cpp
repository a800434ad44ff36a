// The Linux swap area driver: recognition, the mounted header, its control
// codes, and the formatter and checker the per-type dispatchers call.
#include "vozd/src/unixfs/lswap.h"

#include <cstring>

#include "core/api/result.h"
#include "vozd/src/fs_helpers.h"

namespace VOZD {

namespace {

// Passed to the log as the place of an error, together with the line number the caller supplies.
constexpr const char kSource[] = "voz/vozd/src/unixfs/lswap";
// Both signatures are ten characters long and sit in the last ten bytes of the header page. The
// literal's terminator is not part of the stored signature, so comparisons and copies use
// kLSwapMagicSize rather than sizeof.
constexpr const char kMagicV0[] = "SWAP-SPACE";
constexpr const char kMagicV1[] = "SWAPSPACE2";

// Builds the value byte by byte, lowest byte first, so the result depends neither on the host's
// byte order nor on the alignment of p. The bytes 01 02 00 00 give 0x201, which is 513.
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The counterpart of Get32: four bytes, lowest first, at any alignment. It writes both header
// fields and the records returned by the control codes.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Bits count from the low end of each byte: bit 13 is bit 5 of byte 1. Nothing here checks the
// range, so the caller must keep the bit inside the map. In a version-0 header a set bit means a
// usable page and a clear one a bad page.
bool TestBit(const uint8_t* map, uint32_t bit) {
    return (map[bit / 8] >> (bit % 8) & 1) != 0;
}

void SetBit(uint8_t* map, uint32_t bit) {
    map[bit / 8] = uint8_t(map[bit / 8] | 1u << (bit % 8));
}

void ClearBit(uint8_t* map, uint32_t bit) {
    map[bit / 8] = uint8_t(map[bit / 8] & ~(1u << (bit % 8)));
}

// Marks pages [0, count) usable in a fresh version-0 bitmap; page 0 (the
// header) stays clear.
void FillBitmap(uint8_t* map, uint32_t count) {
    // Whole bytes first, then the remaining bits singly. A count of 20 sets two bytes to FF and
    // bits 16 to 19, and with page 0 cleared the map reads FE FF 0F. Bits from count up are not
    // touched, so the map must be zeroed beforehand. The signature shares the page, so count must
    // also stay below the signature's first bit.
    std::memset(map, 0xFF, count / 8);
    for (uint32_t bit = count / 8 * 8; bit < count; ++bit) {
        SetBit(map, bit);
    }
    ClearBit(map, 0);
}

// Returns the code it was given, so a caller can log and return in one statement. A null log just
// skips the report.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// The stored bad-page count, as far as the list can hold it.
uint32_t ListedBadPages(const uint8_t* header) {
    // Loops over the list in a mounted header use this bound instead of the raw field, because the
    // count comes from the disk and a larger one would lead them past the list into the signature.
    uint32_t count = Get32(header + kLSwapBadCountOffset);
    return count < kLSwapMaxBadPages ? count : kLSwapMaxBadPages;
}

}  // namespace

// ---------------------------------------------------------------------------
// Recognition

Result ParseLSwap(api::IBaseMemoryManager*, api::IBaseLog* log, const void* header,
                  uint32_t pageSize, int32_t* version, uint32_t* pageCount, uint32_t* badCount) {
    // The results start as "nothing found" and are copied out at the end on failure too, so a
    // caller that passes pointers gets -1, 0 and 0 for an unrecognised page.
    int32_t ver = -1;
    uint32_t pages = 0;
    uint32_t bad = 0;
    Result result = api::kErrNotRecognised;
    // The version-1 fields and the magic must both lie inside the page.
    if (header == nullptr || pageSize < kLSwapPageSize) {
        result = api::kErrInvalid;
    } else {
        const auto* page = static_cast<const uint8_t*>(header);
        // The signature is found from the end of the page, so its place depends on the page size
        // the caller passes.
        const uint8_t* magic = page + pageSize - kLSwapMagicSize;
        if (std::memcmp(magic, kMagicV0, kLSwapMagicSize) == 0) {
            ver = 0;
            // Version 0 stores no page count, so it is derived from the bitmap. The scan starts at
            // the last bit before the ten signature bytes, 32687 for a 4096-byte page, and goes
            // down. The highest set bit fixes the count, and clear bits below it are bad pages.
            // With bit 999 the highest set and only bit 500 clear below it, pages is 1000 and bad
            // is 1. The scan stops at bit 1 because page 0 is the header and its clear bit is not
            // a bad page.
            for (uint32_t bit = 8 * pageSize - 81; bit >= 1; --bit) {
                if (TestBit(page, bit)) {
                    if (pages == 0) {
                        pages = bit + 1;
                    }
                } else if (pages != 0) {
                    ++bad;
                }
            }
            result = api::kOk;
        } else if (std::memcmp(magic, kMagicV1, kLSwapMagicSize) == 0) {
            // The version is passed on as stored, whatever it is: the signature alone makes the
            // page recognised, and Init and CheckLSwap each decide what to do with an unknown
            // version.
            ver = int32_t(Get32(page + kLSwapVersionOffset));
            // The header stores the number of the last page, so the count is one more. A stored
            // 0xFFFFFFFF wraps to 0, which Init refuses as an area of no pages.
            pages = Get32(page + kLSwapLastPageOffset) + 1;
            // The raw count, not limited to the room of the list. Init and CheckLSwap compare it
            // with kLSwapMaxBadPages themselves.
            bad = Get32(page + kLSwapBadCountOffset);
            result = api::kOk;
        }
    }
    if (version != nullptr) {
        *version = ver;
    }
    if (pageCount != nullptr) {
        *pageCount = pages;
    }
    if (badCount != nullptr) {
        *badCount = bad;
    }
    if (log != nullptr) {
        log->Trace(api::kLogInfo, 4, "LSwap v%d pages=0x%x bad=0x%x", ver, pages, bad);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The volume

CLSwapFileSystem::CLSwapFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log)
    : CDummyFileSystem(mm, sm, time, log) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "CLSwapFileSystem::CLSwapFileSystem");
    }
}

CLSwapFileSystem::~CLSwapFileSystem() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "CLSwapFileSystem::~CLSwapFileSystem");
    }
    // The header page belongs to this object, and it is returned to the memory manager it was
    // allocated from.
    m_pMM->Free(m_pHeader);
    m_pHeader = nullptr;
}

// Objects are made here and ended with Destroy, which deletes them. Without a memory manager there
// is nothing to allocate from, and the result is null.
CLSwapFileSystem* CLSwapFileSystem::Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                           api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    return new (mm) CLSwapFileSystem(mm, sm, time, log);
}

CFileSystem* CreateLSwapFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CLSwapFileSystem::Create(mm, sm, time, log);
}

// The object must not be used after this call, and it must have come from Create, not from the
// stack or from inside another object.
void CLSwapFileSystem::Destroy() {
    delete this;
}

Result CLSwapFileSystem::Err(Result code, int line) const {
    return LogErr(m_pLog, code, line);
}

// Mounts the area on the first device, and can be called again to remount. The version and counts
// are gathered in locals and stored in the members only when every step has succeeded. Each later
// step runs only while result is still kErrOk's equivalent, kOk, so the first error is the one
// returned.
Result CLSwapFileSystem::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                              uint64_t*) {
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return Err(api::kErrInvalid, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogMessage, 2, "CLSwapFileSystem::Init rw=%p sect=%d",
                      static_cast<void*>(devices), int(devices[0]->GetSectorSize()));
    }
    SetDevices(devices, count, flags);
    m_pDevice = devices[0];
    // The old state is dropped before anything can fail, so a failed remount does not leave the
    // former version and counts in place. With -1 GetFsName answers "----".
    m_version = -1;
    m_pageCount = 0;
    m_badCount = 0;
    // The header is read afresh: nothing is left to write.
    m_dirty = 0;

    // A remount replaces the header page of the earlier mount, so that one is freed first.
    m_pMM->Free(m_pHeader);
    m_pHeader = static_cast<uint8_t*>(m_pMM->Malloc(m_pageSize, uint32_t{0}));
    Result result = api::kOk;
    if (m_pHeader == nullptr) {
        result = Err(api::kErrNoMemory, __LINE__);
    } else {
        const uint64_t offset = 0;
        result = ReadProbeBytes(m_pDevice, offset, m_pHeader, m_pageSize);
        // A page that could not be read is not kept: m_pHeader goes back to null, the value Flush
        // and VolumeInfo test for.
        if (result != api::kOk) {
            m_pMM->Free(m_pHeader);
            m_pHeader = nullptr;
        }
    }
    int32_t version = -1;
    uint32_t pages = 0;
    uint32_t bad = 0;
    if (result == api::kOk) {
        result = ParseLSwap(m_pMM, m_pLog, m_pHeader, m_pageSize, &version, &pages, &bad);
    }
    if (result == api::kOk && version != 0 && version != 1) {
        // A "SWAPSPACE2" header of a version this driver does not know: it
        // is left as it is rather than rewritten in the known layout.
        result = Err(api::kErrNotSupported, __LINE__);
    }
    if (result == api::kOk && (pages == 0 || (version == 1 && bad > kLSwapMaxBadPages))) {
        // An area of no pages, or a bad-page list longer than the header.
        result = Err(api::kErrInconsistent, __LINE__);
    }
    // A remount keeps the root directory it already has, and only a first mount creates one.
    if (result == api::kOk && m_pRoot == nullptr) {
        CDummyDir* root = CDummyDir::Create(m_pMM);
        if (root == nullptr) {
            result = Err(api::kErrNoMemory, __LINE__);
        } else {
            SetRoot(root);
        }
    }
    // The current directory may be the root itself. Its pointer is cleared before CloseAll so that
    // it cannot outlast the root.
    if (result != api::kOk) {
        // A failed mount leaves no root behind (a remount may have had one).
        if (m_pCurDir == m_pRoot) {
            m_pCurDir = nullptr;
        }
        CloseAll();
        return result;
    }
    // From here on the members describe the mounted area, and the control codes and resizing work
    // from them and from m_pHeader.
    m_version = version;
    m_pageCount = pages;
    m_badCount = bad;
    return api::kOk;
}

// The name follows the mounted version. The default case covers a volume that is not mounted,
// whose version is -1.
const char* CLSwapFileSystem::GetFsName() const {
    switch (m_version) {
        case 0:
            return "lswap";
        case 1:
            return "lswap2";
        default:
            return "----";
    }
}

Result CLSwapFileSystem::Flush(bool) {
    // A clean volume succeeds at once, even when nothing is mounted. The mount is checked only
    // when there is a header to write.
    if (m_dirty == 0) {
        return api::kOk;
    }
    if (m_pHeader == nullptr || m_pDevice == nullptr) {
        return Err(api::kErrNotMounted, __LINE__);
    }
    const uint64_t offset = 0;
    return m_pDevice->WriteBytes(offset, m_pHeader, m_pageSize, 0);
}

Result CLSwapFileSystem::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                       uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                       uint32_t* serialLength, uint8_t labelKind, void* label,
                                       uint32_t labelSize, VolumeState*, uint32_t* bytesPerSector) {
    if (!Mounted()) {
        return Err(api::kErrNotMounted, __LINE__);
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = m_pageSize;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_pDevice->GetSectorSize();
    }
    uint64_t pages = m_pageCount;
    // Version 1 has a UUID and a label in its header. Version 0 has neither, and its branch hands
    // back zeros instead.
    if (m_version == 1) {
        pages = uint64_t{Get32(m_pHeader + kLSwapLastPageOffset)} + 1;
        if (serial != nullptr) {
            // The UUID reversed; a larger buffer gets zeros after it.
            const uint32_t n = serialSize < kLSwapUuidSize ? serialSize : kLSwapUuidSize;
            auto* out = static_cast<uint8_t*>(serial);
            std::memset(out, 0, serialSize);
            // Reverses the first n bytes of the UUID rather than taking its tail: a 4-byte buffer
            // receives UUID bytes 3, 2, 1, 0 in that order.
            for (uint32_t i = 0; i < n; ++i) {
                out[i] = m_pHeader[kLSwapUuidOffset + n - 1 - i];
            }
            if (serialLength != nullptr) {
                *serialLength = n;
            }
        }
        if (label != nullptr && labelSize >= 1) {
            // labelSize counts units of the requested kind, and one is kept for the terminator. A
            // size of 1 therefore gives an empty label, and a size of 0 is skipped above because
            // the subtraction would wrap.
            uint32_t n = labelSize - 1;
            if (n > kLSwapLabelSize) {
                n = kLSwapLabelSize;
            }
            const uint8_t* src = m_pHeader + kLSwapLabelOffset;
            switch (labelKind & kNameKindMask) {
                case kNameUtf8:
                case kNameLocale:
                case kNameLocale2: {
                    auto* dst = static_cast<uint8_t*>(label);
                    std::memcpy(dst, src, n);
                    dst[n] = 0;
                    break;
                }
                case kNameUtf16:
                case kName16Alt: {
                    auto* dst = static_cast<uint16_t*>(label);
                    // Each stored byte becomes one 16-bit unit with the same value. No character
                    // conversion takes place, so a multi-byte UTF-8 character comes out as several
                    // units.
                    for (uint32_t i = 0; i < n; ++i) {
                        dst[i] = src[i];
                    }
                    dst[n] = 0;
                    break;
                }
                default:
                    break;
            }
        }
    } else {
        if (serial != nullptr) {
            std::memset(serial, 0, serialSize < 8 ? serialSize : 8);
        }
        if (label != nullptr && labelSize >= 1) {
            // An unknown label kind counts as one byte per unit. At most two bytes are cleared,
            // enough for a 16-bit terminator, and only one when the buffer is a single byte long.
            const uint32_t unit = NameUnitSize(labelKind) != 0 ? NameUnitSize(labelKind) : 1;
            const uint64_t bytes = uint64_t{labelSize} * unit;
            std::memset(label, 0, bytes < 2 ? bytes : 2);
        }
    }
    if (totalClusters != nullptr) {
        *totalClusters = pages;
    }
    if (freeClusters != nullptr) {
        *freeClusters = pages != 0 ? pages - 1 : 0;
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Resizing

uint32_t CLSwapFileSystem::DevicePages(uint32_t limit) const {
    // The division drops a partial page at the end: 10,000,000 bytes give 2441 pages of 4096. The
    // comparison is made in 64 bits, so a very large device ends at the limit instead of being cut
    // to its low 32 bits.
    const uint64_t pages = m_pDevice->GetNumberOfBytes() / m_pageSize;
    return pages < limit ? uint32_t(pages) : limit;
}

// Derives the two counts from the header in memory, so they cannot drift from it. The version is
// not asked for, since a resize or a new bad-page list keeps it, and the null log keeps the parse
// silent.
void CLSwapFileSystem::ReadCounts() {
    ParseLSwap(m_pMM, nullptr, m_pHeader, m_pageSize, nullptr, &m_pageCount, &m_badCount);
}

// The device is written first and the copy in memory replaced only afterwards, so after a failed
// write the volume still works from its old header and counts. The caller keeps ownership of the
// buffer and frees it in both cases.
Result CLSwapFileSystem::CommitHeader(uint8_t* header) {
    const uint64_t offset = 0;
    const Result result = m_pDevice->WriteBytes(offset, header, m_pageSize, 0);
    if (result != api::kOk) {
        return result;
    }
    std::memcpy(m_pHeader, header, m_pageSize);
    m_dirty = 1;
    ReadCounts();
    return api::kOk;
}

// Builds a complete new header in a separate buffer and hands it to CommitHeader. The mounted
// header stays unchanged meanwhile, because the bad pages, UUID and label are read from it. Page
// contents are neither moved nor cleared.
Result CLSwapFileSystem::ResizeVolume(api::IMessage*, uint32_t newCount) {
    if (!Mounted()) {
        return Err(api::kErrNotMounted, __LINE__);
    }
    // A sound area of the format that the device can hold.
    if (newCount < kLSwapMinPages || newCount > DevicePages(MaxPages())) {
        return Err(api::kErrInvalid, __LINE__);
    }
    auto* header = static_cast<uint8_t*>(m_pMM->Malloc(m_pageSize, uint32_t{0}));
    if (header == nullptr) {
        return Err(api::kErrNoMemory, __LINE__);
    }
    // Fields and list slots that are not filled in below must read as zero, and FillBitmap relies
    // on a clear map.
    std::memset(header, 0, m_pageSize);
    std::memcpy(header + m_pageSize - kLSwapMagicSize, m_version == 0 ? kMagicV0 : kMagicV1,
                kLSwapMagicSize);
    if (m_version == 0) {
        FillBitmap(header, newCount);
        // Known bad pages stay bad.
        const uint32_t keep = newCount < m_pageCount ? newCount : m_pageCount;
        for (uint32_t page = 1; page < keep; ++page) {
            if (!TestBit(m_pHeader, page)) {
                ClearBit(header, page);
            }
        }
    } else {
        Put32(header + kLSwapVersionOffset, uint32_t(m_version));
        // The field holds the last page number, not the count: 1000 pages are stored as 999.
        Put32(header + kLSwapLastPageOffset, newCount - 1);
        std::memcpy(header + kLSwapUuidOffset, m_pHeader + kLSwapUuidOffset, kLSwapUuidSize);
        std::memcpy(header + kLSwapLabelOffset, m_pHeader + kLSwapLabelOffset, kLSwapLabelSize);
        const uint32_t listed = ListedBadPages(m_pHeader);
        uint32_t kept = 0;
        // Entries past the new end are dropped and the rest move together. With the list 5, 900,
        // 40 and a new count of 100, the result is 5, 40 and a count of 2.
        for (uint32_t i = 0; i < listed; ++i) {
            const uint32_t page = Get32(m_pHeader + kLSwapBadListOffset + 4 * i);
            if (page < newCount) {
                Put32(header + kLSwapBadListOffset + 4 * kept++, page);
            }
        }
        Put32(header + kLSwapBadCountOffset, kept);
        // Version 1 leaves the start of the page to boot code, which must survive a resize.
        // Version 0 has its bitmap there, so nothing is copied in that branch.
        std::memcpy(header, m_pHeader, kLSwapBootArea);
    }
    const Result result = CommitHeader(header);
    m_pMM->Free(header);
    return result;
}

// Works without a mount too: the name is then "----", and the label and serial stay zero.
Result CLSwapFileSystem::VolumeInfo(VOZD_VOLUME_INFO* info) {
    if (info == nullptr) {
        return Err(api::kErrInvalid, __LINE__);
    }
    std::memset(info, 0, sizeof(*info));
    const char* name = GetFsName();
    const size_t length = std::strlen(name);
    // The structure was zeroed, so a name cut to 15 characters still ends in a zero byte.
    std::memcpy(info->fsName, name, length < sizeof(info->fsName) ? length : 15);
    if (m_version == 1 && m_pHeader != nullptr) {
        std::memcpy(info->label, m_pHeader + kLSwapLabelOffset, kLSwapLabelSize);
        uint64_t serial = 0;
        // Reads the first eight UUID bytes as a little-endian number. Going from byte 7 down to
        // byte 0 leaves byte 0 in the lowest position.
        for (int i = 7; i >= 0; --i) {
            serial = serial << 8 | m_pHeader[kLSwapUuidOffset + i];
        }
        info->serial = serial;
    }
    info->flags = kVolReadOnly;
    return api::kOk;
}

Result CLSwapFileSystem::QueryExtendVolume(VOZD_EXTEND_INFO* info) {
    if (info == nullptr) {
        return Err(api::kErrInvalid, __LINE__);
    }
    // Widened before the multiplication, because a page count times the page size can pass 32
    // bits. This figure comes from MaxPages; ExtendVolume additionally limits the request to the
    // device.
    info->maxSize = uint64_t{MaxPages()} * m_pageSize;
    return api::kOk;
}

Result CLSwapFileSystem::ExtendVolume(const VOZD_FS_EXTEND* request) {
    if (request == nullptr) {
        return Err(api::kErrInvalid, __LINE__);
    }
    if (!Mounted()) {
        return Err(api::kErrNotMounted, __LINE__);
    }
    // The size is in bytes and is rounded down to whole pages. It is compared in 64 bits before
    // being narrowed, so a huge request becomes MaxPages instead of wrapping to a small number.
    const uint64_t wanted = request->newSize / m_pageSize;
    uint32_t pages = wanted < MaxPages() ? uint32_t(wanted) : MaxPages();
    // Never past the end of the device.
    pages = DevicePages(pages);
    // Tested after the device limit, since a small device can bring an acceptable request below
    // the minimum.
    if (pages < kLSwapMinPages) {
        return Err(api::kErrInvalid, __LINE__);
    }
    if (request->sink != nullptr) {
        request->sink->PutMessage(api::kMsgInfo, "Extend LSwap from 0x%x to 0x%x pages.",
                                  m_pageCount, pages);
    }
    return ResizeVolume(request->sink, pages);
}

Result CLSwapFileSystem::QueryShrinkVolume(uint64_t, VOZD_SHRINK_INFO* info) {
    if (info == nullptr) {
        return Err(api::kErrInvalid, __LINE__);
    }
    info->minSize = uint64_t{kLSwapMinPages} * m_pageSize;
    return api::kOk;
}

Result CLSwapFileSystem::ShrinkVolume(const VOZD_FS_SHRINK* request) {
    if (!Mounted()) {
        return Err(api::kErrNotMounted, __LINE__);
    }
    // A null request is allowed here and means shrink as far as possible. A size below the minimum
    // is likewise raised to kLSwapMinPages rather than refused.
    api::IMessage* sink = request != nullptr ? request->sink : nullptr;
    const uint64_t wanted = request != nullptr ? request->newSize / m_pageSize : 0;
    uint32_t pages = kLSwapMinPages;
    if (wanted > pages) {
        pages = wanted < MaxPages() ? uint32_t(wanted) : MaxPages();
    }
    // Never past the end of the device.
    pages = DevicePages(pages);
    if (pages < kLSwapMinPages) {
        return Err(api::kErrInvalid, __LINE__);
    }
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "Shrink LSwap from 0x%x to 0x%x pages.", m_pageCount,
                         pages);
    }
    return ResizeVolume(sink, pages);
}

// ---------------------------------------------------------------------------
// Control codes

Result CLSwapFileSystem::OnGetVolumeBitmap(const void* in, void* out, size_t outLength,
                                           size_t* returned) {
    // IoControl has already checked that the input holds 4 bytes and the output more than 8, so
    // the header fits and outLength - 8 cannot wrap.
    const uint32_t first = Get32(static_cast<const uint8_t*>(in));
    if (first > m_pageCount) {
        return Err(api::kErrInvalid, __LINE__);
    }
    // The answer starts on a byte boundary at or below the requested page, and the caller must use
    // the returned start. For page 13 of 100, start is 8, count is 92 and 12 bitmap bytes are due.
    const uint32_t start = first & ~7u;
    const uint32_t count = m_pageCount - start;
    auto* o = static_cast<uint8_t*>(out);
    Put32(o, start);
    Put32(o + 4, count);
    const uint64_t due = (uint64_t{count} + 7) / 8;
    const uint64_t room = outLength - 8;
    const uint64_t written = due < room ? due : room;
    // In this bitmap a set bit means a page in use, the opposite sense to the version-0 header.
    // Only the header page is reported so, and only when the answer begins at page 0.
    std::memset(o + 8, 0, written);
    if (start == 0 && written != 0) {
        o[8] = 1;  // the header page is in use
    }
    *returned = 8 + written;
    // The count in the answer covers the whole remainder even when the buffer holds less, so the
    // caller can tell how much to ask for next.
    return written < due ? api::kErrMoreData : api::kOk;
}

Result CLSwapFileSystem::OnGetBadBlocks(void* out, size_t outLength, size_t* returned) {
    auto* o = static_cast<uint8_t*>(out);
    // The answer is a 4-byte run count followed by 8-byte pairs of first page and length.
    // IoControl guarantees at least 12 bytes, so there is room for one pair.
    const uint64_t room = (outLength - 4) / 8;
    uint32_t runs = 0;
    uint64_t written = 0;
    // Runs that no longer fit are still counted. With three runs and 20 bytes of output, two pairs
    // are written, the count says 3, and the result is kErrMoreData.
    auto add = [&](uint32_t first, uint32_t length) {
        if (runs < room) {
            Put32(o + 4 + 8 * written, first);
            Put32(o + 8 + 8 * written, length);
            ++written;
        }
        ++runs;
    };
    if (m_version == 1) {
        const uint32_t listed = ListedBadPages(m_pHeader);
        // Listed pages are reported singly, in the order of the list. Neighbouring pages are not
        // joined here, unlike in the bitmap branch.
        for (uint32_t i = 0; i < listed; ++i) {
            add(Get32(m_pHeader + kLSwapBadListOffset + 4 * i), 1);
        }
    } else {
        uint32_t page = 1;
        while (page < m_pageCount) {
            if (TestBit(m_pHeader, page)) {
                ++page;
                continue;
            }
            // Joins neighbouring clear bits into one run: with pages 7, 8 and 9 bad the pair is 7
            // and 3. The page number advances in both loops, so the scan ends at m_pageCount.
            const uint32_t first = page;
            while (page < m_pageCount && !TestBit(m_pHeader, page)) {
                ++page;
            }
            add(first, page - first);
        }
    }
    Put32(o, runs);
    *returned = 4 + 8 * written;
    return written < runs ? api::kErrMoreData : api::kOk;
}

// Replaces the whole set of bad pages with the given runs, in the layout OnGetBadBlocks returns: a
// count, then pairs of first page and length. Pages left out of the record become usable again.
// The work is done on a copy, which CommitHeader writes and adopts.
Result CLSwapFileSystem::OnSetBadBlocks(const void* in, size_t inLength) {
    const auto* record = static_cast<const uint8_t*>(in);
    // The count is bounded by the runs the record really holds.
    uint64_t runs = Get32(record);
    const uint64_t held = (inLength - 4) / 8;
    if (runs > held) {
        runs = held;
    }
    auto* header = static_cast<uint8_t*>(m_pMM->Malloc(m_pageSize, uint32_t{0}));
    if (header == nullptr) {
        return Err(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(header, m_pHeader, m_pageSize);
    if (m_version == 1) {
        uint32_t listed = 0;
        for (uint64_t r = 0; r < runs && listed < kLSwapMaxBadPages; ++r) {
            // The end is computed in 64 bits, so a run such as first 0xFFFFFFF0 with length 0x20
            // does not wrap round to low page numbers.
            const uint64_t first = Get32(record + 4 + 8 * r);
            const uint64_t end = first + Get32(record + 8 + 8 * r);
            for (uint64_t page = first; page < end && listed < kLSwapMaxBadPages; ++page) {
                // Page numbers rise within a run, so the first one outside the area ends it. This
                // also keeps a huge length from causing a long loop.
                if (page >= m_pageCount) {
                    break;
                }
                if (page == 0) {
                    continue;  // the header page itself; Linux refuses it in the list
                }
                Put32(header + kLSwapBadListOffset + 4 * listed++, uint32_t(page));
            }
        }
        // Clears the slots behind the new list, so entries of a longer former list do not remain
        // on the disk.
        std::memset(header + kLSwapBadListOffset + 4 * listed, 0, 4 * (kLSwapMaxBadPages - listed));
        Put32(header + kLSwapBadCountOffset, listed);
    } else {
        // Every page after the header starts as usable, which removes the old marks. The runs then
        // clear their own bits.
        for (uint32_t page = 1; page < m_pageCount; ++page) {
            SetBit(header, page);
        }
        for (uint64_t r = 0; r < runs; ++r) {
            const uint64_t first = Get32(record + 4 + 8 * r);
            const uint64_t end = first + Get32(record + 8 + 8 * r);
            for (uint64_t page = first; page < end; ++page) {
                if (page >= m_pageCount) {
                    break;
                }
                ClearBit(header, uint32_t(page));
            }
        }
    }
    const Result result = CommitHeader(header);
    m_pMM->Free(header);
    return result;
}

// Two switches share the work. The first sets the buffer sizes a code needs and whether it needs a
// mount, the checks between them apply these, and the second carries the code out. The handlers
// rely on those checks, so a new code must be added to both switches.
Result CLSwapFileSystem::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                   size_t outLength, size_t* returned) {
    size_t local = 0;
    // Lets the handlers store the output size without testing the pointer.
    if (returned == nullptr) {
        returned = &local;
    }
    *returned = 0;

    size_t minIn = 0;
    size_t minOut = 0;
    bool needsMount = true;
    switch (code) {
        case kIoGetFsType:
            minOut = 8;
            needsMount = false;
            break;
        case kIoGetVolumeBitmap:
            minIn = 4;
            minOut = 8;
            break;
        case kIoGetBytesPerVolume:
        case kIoGetVolumeLcn2Lbo:
            minOut = 8;
            break;
        case kIoGetVolumeInfo:
            minOut = sizeof(VOZD_VOLUME_INFO);
            needsMount = false;
            break;
        case kIoQueryFsExtend:
        case kIoQueryFsShrink:
            minOut = 8;
            needsMount = false;
            break;
        case kIoFsExtend:
        case kIoFsShrink:
            // The least a request may hold. ReadRequest gets the real length as well and can still
            // refuse it.
            minIn = 24;
            break;
        case kIoGetBadBlocks:
            // Four bytes for the count and eight for one run, in the reply and in the set request
            // alike.
            minOut = 12;
            break;
        case kIoSetBadBlocks:
            minIn = 12;
            break;
        default:
            // An unknown code is answered before its buffers are looked at, and without a log
            // entry.
            return api::kErrNotSupported;
    }
    if (minIn != 0 && (in == nullptr || inLength < minIn)) {
        return Err(api::kErrInvalid, __LINE__);
    }
    if (minOut != 0 && (out == nullptr || outLength < minOut)) {
        return Err(api::kErrInvalid, __LINE__);
    }
    if (needsMount && !Mounted()) {
        return Err(api::kErrNotMounted, __LINE__);
    }

    // Used by the codes whose answer is a single number. Their minOut of 8 makes the copy fit, and
    // memcpy is used because the caller's buffer need not be aligned.
    auto put64 = [&](uint64_t value) {
        std::memcpy(out, &value, 8);
        *returned = 8;
        return api::kOk;
    };
    switch (code) {
        case kIoGetFsType:
            return put64(kLSwapTypeBit);
        case kIoGetVolumeBitmap:
            // Exactly 8 bytes would hold the start and count but no bitmap byte, so this gets an
            // error of its own.
            if (outLength == 8) {
                return Err(api::kErrBufferTooSmall, __LINE__);
            }
            return OnGetVolumeBitmap(in, out, outLength, returned);
        case kIoGetBytesPerVolume:
            return put64(uint64_t{m_pageCount} * m_pageSize);
        // The input is optional for this code, and without one the answer is for page 0. Page 3 of
        // 4096 bytes lies at byte 12288.
        case kIoGetVolumeLcn2Lbo: {
            const uint32_t page =
                in != nullptr && inLength >= 4 ? Get32(static_cast<const uint8_t*>(in)) : 0;
            if (page >= m_pageCount) {
                return Err(api::kErrInvalid, __LINE__);
            }
            return put64(uint64_t{page} * m_pageSize);
        }
        case kIoGetVolumeInfo: {
            // Filled in a local structure and then copied, since the output buffer may not be
            // aligned for it.
            VOZD_VOLUME_INFO info;
            VolumeInfo(&info);
            std::memcpy(out, &info, sizeof(info));
            *returned = sizeof(info);
            return api::kOk;
        }
        case kIoQueryFsExtend: {
            VOZD_EXTEND_INFO info;
            QueryExtendVolume(&info);
            return put64(info.maxSize);
        }
        case kIoQueryFsShrink: {
            VOZD_SHRINK_INFO info;
            QueryShrinkVolume(0, &info);
            return put64(info.minSize);
        }
        case kIoFsExtend: {
            VOZD_FS_EXTEND request;
            if (!ReadRequest(in, inLength, &request)) {
                return api::kErrInvalid;
            }
            return ExtendVolume(&request);
        }
        case kIoFsShrink: {
            VOZD_FS_SHRINK request;
            if (!ReadRequest(in, inLength, &request)) {
                return api::kErrInvalid;
            }
            return ShrinkVolume(&request);
        }
        case kIoGetBadBlocks:
            return OnGetBadBlocks(out, outLength, returned);
        case kIoSetBadBlocks:
            return OnSetBadBlocks(in, inLength);
        default:
            return api::kErrNotSupported;
    }
}

// ---------------------------------------------------------------------------
// Formatting

bool GetLSwapFormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                              api::IMessage*, t_FormatParams* params) {
    // The division tests for overflow before the sectors are multiplied out below. It comes after
    // the zero test, which also protects the division.
    if (sectorSize == 0 || sectors > ~uint64_t{0} / sectorSize) {
        return false;
    }
    const uint64_t bytes = sectors * sectorSize;
    const bool v0 = options != nullptr && options->hiddenSectors == kSwapVersion0;
    // The limits in bytes are 128 MiB for version 0 and 2 GiB for version 1. A larger volume is
    // refused here, while FormatLSwapfs cuts the area to its page limit and goes on.
    const uint64_t limit = v0 ? 0x8000000ull : 0x80000000ull;
    if (bytes > limit || bytes < uint64_t{kLSwapMinPages} * kLSwapPageSize) {
        return false;
    }
    if (params != nullptr) {
        params->minClusterSize = kLSwapPageSize;
        params->maxClusterSize = kLSwapPageSize;
        params->defaultClusterSize = kLSwapPageSize;
    }
    return true;
}

namespace {

// The label as at most 16 bytes of the header field; 16-bit and other kinds
// go to UTF-8 and are cut at a character boundary.
Result FormatLabel(api::IBaseStringManager* sm, uint8_t kind, const void* label, uint32_t length,
                   uint8_t field[kLSwapLabelSize]) {
    // The field is zeroed first, so a short label is padded with zeros and a missing one leaves
    // the field empty, which counts as success.
    std::memset(field, 0, kLSwapLabelSize);
    kind &= kNameKindMask;
    if (kind == 0 || label == nullptr || length == 0) {
        return api::kOk;
    }
    // At most 16 units of the label are read. A label of 8-bit units is copied as it is, and its
    // cut at 16 bytes does not look at character boundaries.
    const uint32_t units = length < kLSwapLabelSize ? length : kLSwapLabelSize;
    if (NameUnitSize(kind) == 1) {
        std::memcpy(field, label, units);
        return api::kOk;
    }
    // Room for 16 characters of up to four UTF-8 bytes each, plus one byte. The array starts
    // zeroed, so text[n] can be read for an n of 16.
    char text[4 * kLSwapLabelSize + 1] = {};
    uint64_t outLength = 0;
    const int32_t rc = sm->Convert(kind, label, units, kNameUtf8, text, sizeof(text), &outLength);
    if (rc != 0) {
        return Result(rc);
    }
    uint64_t n = outLength < sizeof(text) - 1 ? outLength : sizeof(text) - 1;
    // Fifteen ASCII letters and an "é" make 17 bytes. The cut at 16 falls before the continuation
    // byte of the "é", so n steps back to 15 and the whole character is dropped.
    if (n > kLSwapLabelSize) {
        n = kLSwapLabelSize;
        // Step back over the continuation bytes of a character cut in two.
        while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(field, text, n);
    return api::kOk;
}

}  // namespace

Result FormatLSwapfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                     api::IBaseStringManager* sm, api::ITime*, api::IMessage* sink,
                     api::IBaseLog* log, uint16_t, uint32_t pageSize, uint8_t labelKind,
                     const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                     const OptFormat* options) {
    // The log may be null, and so may the sink, which is tested before each message.
    if (mm == nullptr || sm == nullptr || device == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    if (log != nullptr) {
        log->Trace(api::kLogMessage, 2, "FormatLSwapfs");
    }
    if (pageSize == 0) {
        pageSize = kLSwapPageSize;
    }
    const uint32_t sectorSize = device->GetSectorSize();
    // Only 4 KiB pages mount here, and a sector must divide the page.
    if (pageSize != kLSwapPageSize || sectorSize == 0 || sectorSize > pageSize ||
        pageSize % sectorSize != 0) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    const uint64_t deviceBytes = device->GetNumberOfBytes();
    const uint32_t sectorsPerPage = pageSize / sectorSize;
    auto* header = static_cast<uint8_t*>(mm->Malloc(pageSize, uint32_t{0}));
    if (header == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    // Unused fields and list slots must be zero on the disk, and FillBitmap needs a clear map.
    std::memset(header, 0, pageSize);

    // The version is chosen through the hiddenSectors option, and without options the area becomes
    // version 1.
    const bool v0 = options != nullptr && options->hiddenSectors == kSwapVersion0;
    uint32_t maxPages = kLSwapMaxPagesV1;
    if (v0) {
        maxPages = kLSwapMaxPagesV0;
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "Formating Linux swapspace version 0.");
        }
    } else if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "Formating Linux swapspace version 1.");
    }
    // The count stays in 64 bits until it has been limited, which makes the narrowing to 32 bits
    // below lossless.
    uint64_t devicePages = deviceBytes / pageSize;
    if (devicePages > maxPages) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "Truncating swapspace.");
        }
        devicePages = maxPages;
    }
    const auto pages = uint32_t(devicePages);

    Result result = api::kOk;
    // From here errors are kept in result instead of being returned at once, so that every path
    // reaches the single Free of the header.
    if (pages < kLSwapMinPages) {
        result = LogErr(log, api::kErrFormatLimit, __LINE__);
    }
    uint8_t labelField[kLSwapLabelSize];
    if (result == api::kOk) {
        // The label is converted for version 0 as well, although only version 1 stores it. A
        // conversion error ends the format before anything is written to the device.
        result = FormatLabel(sm, labelKind, label, labelLength, labelField);
    }

    uint32_t bad = 0;
    if (result == api::kOk) {
        std::memcpy(header + pageSize - kLSwapMagicSize, v0 ? kMagicV0 : kMagicV1, kLSwapMagicSize);
        if (v0) {
            FillBitmap(header, pages);
        } else {
            Put32(header + kLSwapVersionOffset, 1);
            Put32(header + kLSwapLastPageOffset, pages - 1);
            std::memcpy(header + kLSwapLabelOffset, labelField, kLSwapLabelSize);
        }
        // The list of bad ranges ends with an entry of length 0, and a null pointer means there
        // are none. Offsets and lengths are in bytes.
        for (const t_BadBlock* entry = badBlocks;
             entry != nullptr && entry->length != 0 && result == api::kOk; ++entry) {
            // A page touched in part is bad as a whole. Offset 6000 with length 5000 ends at byte
            // 10999, so pages 1 and 2 are marked. If offset plus length wraps, the end becomes the
            // highest 64-bit value and is then cut to the area.
            const uint64_t firstPage = entry->offset / pageSize;
            const uint64_t end = entry->offset + entry->length - 1 < entry->offset
                                     ? ~uint64_t{0}
                                     : entry->offset + entry->length - 1;
            uint64_t lastPage = end / pageSize;
            if (lastPage >= pages) {
                lastPage = uint64_t{pages} - 1;  // pages beyond the area are skipped
            }
            // A range that begins beyond the area has a firstPage above the limited lastPage, so
            // the loop does not run.
            for (uint64_t page = firstPage; page <= lastPage; ++page) {
                // Page 0 holds the header: it is never listed as bad.
                if (page == 0) {
                    continue;
                }
                const auto p = uint32_t(page);
                // Ranges may overlap or share a page, and a page must count only once. In version
                // 0 the bitmap shows whether it was marked before; in version 1 the list written
                // so far is searched.
                if (v0) {
                    if (!TestBit(header, p)) {
                        continue;  // already marked
                    }
                    ClearBit(header, p);
                } else {
                    bool listed = false;
                    for (uint32_t i = 0; i < bad && !listed; ++i) {
                        listed = Get32(header + kLSwapBadListOffset + 4 * i) == p;
                    }
                    if (listed) {
                        continue;
                    }
                    Put32(header + kLSwapBadListOffset + 4 * bad, p);
                }
                ++bad;
                // The check follows each new page, so it stops the format as soon as the limit is
                // reached. For a 4096-byte page the second limit is 637, and it applies to both
                // versions. The first one keeps bad below pages, so the count of available pages
                // printed at the end cannot wrap.
                if (bad >= pages || bad >= (pageSize - 1546) / 4) {
                    if (sink != nullptr) {
                        sink->PutMessage(api::kMsgInfo, "Too many bad pages.");
                    }
                    result = LogErr(log, api::kErrFormatLimit, __LINE__);
                    break;
                }
            }
        }
        if (!v0) {
            Put32(header + kLSwapBadCountOffset, bad);
        }
    }

    // Nothing has been written to the device up to this point, so the errors above leave its
    // contents as they were.
    if (result == api::kOk) {
        const uint64_t offset = 0;
        result = device->WriteBytes(offset, header, pageSize, 0);
        if (result == api::kOk) {
            // Clear the device's last page (a stale signature there would
            // make the area look like something else).
            std::memset(header, 0, pageSize);
            // Counted in whole sectors from the end of the device, so it need not fall on a page
            // boundary. With 2049 sectors of 512 bytes and 8 per page, the write starts at sector
            // 2041, byte 1044992.
            const uint64_t last = (deviceBytes / sectorSize - sectorsPerPage) * sectorSize;
            result = device->WriteBytes(last, header, size_t{sectorsPerPage} * sectorSize, 0);
        }
        if (result != api::kOk) {
            // Only the log entry is wanted here, as result already holds the code.
            LogErr(log, result, __LINE__);
        }
    }
    mm->Free(header);

    if (result == api::kOk) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "Format complete.");
            sink->PutMessage(api::kMsgInfo, "Bytes per cluster  %u.", pageSize);
            sink->PutMessage(api::kMsgInfo, "Total clusters     %u.", pages);
            sink->PutMessage(api::kMsgInfo, "Available clusters %u.", pages - 1 - bad);
        }
        if (log != nullptr) {
            log->Trace(api::kLogMessage, 2, "FormatLSwapfs OK");
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Checking

Result CheckLSwap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager*, api::ITime*, api::IMessage* sink, api::IBaseLog* log,
                  const OptCheck* options, CHKDSK_INFO* info) {
    if (mm == nullptr || device == nullptr || options == nullptr || info == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    // The status starts as not supported and is replaced only after the header has been
    // recognised. A failed allocation, a failed read or a foreign page therefore leaves that
    // status.
    std::memset(info, 0, sizeof(*info));
    info->Status = kCheckNotSupported;
    if (sink != nullptr) {
        // Repair and bad-block scanning are answered with a message only, and the check goes on.
        // It reads one page and writes nothing to the device.
        if (options->fix != 0) {
            sink->PutMessage(api::kMsgInfo, "Check LSwap fix error is not implemented.");
        }
        if (options->scanBad != 0) {
            sink->PutMessage(api::kMsgInfo, "Bad blocks recovery is not implemented.");
        }
    }
    auto* header = static_cast<uint8_t*>(mm->Malloc(kLSwapPageSize, uint32_t{0}));
    if (header == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    const uint64_t offset = 0;
    Result result = device->ReadBytes(offset, header, kLSwapPageSize, 0);
    if (result != api::kOk) {
        mm->Free(header);
        return result;
    }
    int32_t version = -1;
    uint32_t pages = 0;
    uint32_t bad = 0;
    result = ParseLSwap(mm, log, header, kLSwapPageSize, &version, &pages, &bad);
    bool failed = false;
    bool unsupported = false;
    if (result == api::kOk) {
        // Only an area larger than the device is an error. A smaller one is accepted, as a format
        // cut to the page limit or a shrink produces it.
        const uint64_t devicePages = device->GetNumberOfBytes() / kLSwapPageSize;
        if (devicePages < pages) {
            failed = true;
            if (sink != nullptr) {
                char hex[17];
                sink->PutMessage(api::kMsgInfo, "Linux swap space 0x%x exceed volume size 0x%s.",
                                 pages, U64toAh(devicePages, hex));
            }
        }
        if (pages < kLSwapMinPages) {
            failed = true;
            if (sink != nullptr) {
                sink->PutMessage(api::kMsgInfo, "Linux swap space 0x%x too small.", pages);
            }
        }
        if (version == 1) {
            if (bad > kLSwapMaxBadPages) {
                // Only the list's room is read; the count itself is damage.
                failed = true;
                if (sink != nullptr) {
                    sink->PutMessage(api::kMsgInfo,
                                     "Linux swap space bad page count 0x%x exceed list size 0x%x.",
                                     bad, kLSwapMaxBadPages);
                }
            }
            // An oversized count has been reported above, and the loop still checks the entries
            // that fit in the list. Each wrong entry gets its own message.
            const uint32_t listed = bad < kLSwapMaxBadPages ? bad : kLSwapMaxBadPages;
            for (uint32_t i = 0; i < listed; ++i) {
                const uint32_t page = Get32(header + kLSwapBadListOffset + 4 * i);
                // A page equal to the count already lies past the last page.
                if (page >= pages) {
                    failed = true;
                    if (sink != nullptr) {
                        sink->PutMessage(api::kMsgInfo,
                                         "Bad page 0x%x exceed swap space size 0x%x.", page, pages);
                    }
                }
            }
        } else if (version != 0) {
            unsupported = true;
            if (sink != nullptr) {
                sink->PutMessage(api::kMsgInfo, "Linux swap space version %d is not supported.",
                                 version);
            }
        }
    }
    mm->Free(header);
    // The figures are filled in for an unrecognised page too, where pages and bad are both 0.
    info->TotalClusters = pages;
    // One page is taken off for the header. The comparison is made in 64 bits and prevents a wrap:
    // 10 pages with 12 counted as bad give 0 free, not a huge number.
    info->FreeClusters = uint64_t{pages} > uint64_t{bad} + 1 ? uint64_t{pages} - bad - 1 : 0;
    info->BytesPerCluster = kLSwapPageSize;
    info->BadClusters = bad;
    info->BadFragments = bad;
    if (result == api::kOk) {
        // Errors take precedence over an unknown version. The return value says whether the check
        // could run, and what it found is in Status, so a damaged area still returns kOk.
        info->Status = failed        ? kCheckErrorsLeft
                       : unsupported ? kCheckUnsupportedFeatures
                                     : kCheckClean;
    }
    return result;
}

}  // namespace VOZD
