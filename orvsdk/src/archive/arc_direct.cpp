// Direct sector access to an archive: the parts' fragment maps, built by a
// walk over the blocks or loaded from a fragment map file, and the sector
// reads and writes over them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/arc_fragments.h"
#include "archive/arc_parts.h"
#include "archive/hd_archive.h"

namespace {

constexpr uint8_t kMapMagic[4] = {'V', 'f', 'm', '0'};
constexpr uint32_t kMapVersion = 1;
// Maps of archives above this version store 64-bit sectors.
constexpr uint32_t kWideMapVersion = 0x20010;

void Put(std::vector<uint8_t>* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out->push_back(uint8_t(v >> (8 * i)));
    }
}

uint64_t Get(const uint8_t* in, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v |= uint64_t{in[i]} << (8 * i);
    }
    return v;
}

uint8_t FragmentFlags(const imgblk_& h) {
    return uint8_t((h.flags & imgblk_::kFlagBitmap) |
                   (h.flags2 & (imgblk_::kFlag2StandAlone | imgblk_::kFlag2Delta)));
}

bool BitSet(const uint8_t* bitmap, uint64_t i) {
    return (bitmap[i / 8] >> (i % 8) & 1) != 0;
}

// The sectors a data block covers, or false when they overflow.
bool BlockEnd(const imgblk_& h, uint64_t* end) {
    const uint64_t n = uint64_t{h.SectorsPerUnit()} * h.units;
    const uint64_t start = h.Start();
    if (n > ~uint64_t{0} - start) {
        return false;
    }
    *end = start + n;
    return true;
}

// The checks every map operation makes first, in their order.
uint32_t MapPreconditions(const IMGHDR* header, uint32_t shift, bool open) {
    if (header == nullptr) {
        return kNaBadParam;
    }
    if (shift >= 32 || (uint32_t{1} << shift) != header->sectorsPerBlock) {
        return kNaNotAllowed;
    }
    return open ? 0 : kNaIoFailed;
}

}  // namespace

uint32_t CHDArchive::IterateFragment(imgref_** next) {
    if (next != nullptr) {
        *next = nullptr;
    }
    ArchPart* part = m_curPart;
    if (part == nullptr || part->m_file == nullptr || m_header == nullptr) {
        return kNaIoFailed;
    }
    part->clearFragmentsList();
    part->m_hashShift = m_blockShift;
    const uint64_t fileSize = part->m_file->GetFileSize();
    if (fileSize == kNaBadSize) {
        return kNaIoFailed;
    }
    uint64_t offset = HeaderLength();
    for (;;) {
        imgblk_ h;
        uint64_t total = 0;
        if (uint32_t rc = ReadBlockHeaderRaw(offset, &h, &total); rc != 0) {
            return rc;
        }
        // A block that runs past the part's end is a part cut short.
        if (total < imgblk_::kSize || total > fileSize || offset > fileSize - total) {
            return kNaBadArchive;
        }
        switch (h.Type()) {
            case imgblk_::kTypeEnd:
                return 0;
            case imgblk_::kTypeAborted:
                // Its blocks stop where the backup failed: not a whole disk.
                return kNaAborted;
            case imgblk_::kTypeLink: {
                m_block = h;
                m_blockOffset = offset;
                m_blockSize = total;
                m_blockPart = part;
                m_blockLoaded = 0;
                if (uint32_t rc = ReadCurrentBlockData(); rc != 0) {
                    return rc;
                }
                m_blockLoaded = 1;
                auto* ref = reinterpret_cast<imgref_*>(m_data.data);
                if (m_data.data == nullptr || m_dataLength < sizeof(imgref_) ||
                    ref->length < sizeof(imgref_) || ref->length > m_dataLength) {
                    return kNaBadArchive;
                }
                if (next != nullptr) {
                    *next = ref;
                }
                return 0;
            }
            default: {
                ImgBlock f;
                f.start = h.Start();
                f.end = f.start;
                if (h.Type() == imgblk_::kTypeData && !BlockEnd(h, &f.end)) {
                    return kNaBadArchive;
                }
                f.offset = offset;
                f.flags = FragmentFlags(h);
                part->addFragment(f);
                break;
            }
        }
        offset += total;
    }
}

uint32_t CHDArchive::DirectAccessInit() {
    if (m_directReady != 0) {
        return 0;
    }
    if (uint32_t rc = MapPreconditions(m_header, m_blockShift, IsOpen()); rc != 0) {
        return rc;
    }
    if (m_base != nullptr) {
        if (m_header->version < kWideMapVersion) {
            return 0;
        }
        if (!m_base->IsDirectAccessReady()) {
            return kNaChildBeforeBase;
        }
    }
    if (m_firstPart == nullptr || m_parts == nullptr) {
        return kNaIoFailed;
    }
    if (m_curPart != m_firstPart) {
        if (uint32_t rc = MoveToNextPart(kMoveToListed, m_firstPart, nullptr); rc != 0) {
            return rc;
        }
    }
    for (;;) {
        imgref_* next = nullptr;
        if (uint32_t rc = IterateFragment(&next); rc != 0) {
            return rc;
        }
        // A part already in the list (read before) is switched to, not
        // listed twice.
        uint32_t rc = 0;
        if (m_curPart->m_next != nullptr) {
            rc = MoveToNextPart(kMoveToListed, m_curPart->m_next, nullptr);
        } else {
            rc = MoveToNextPart(kMoveNextToRead, nullptr, next);
        }
        if (rc == kNaEndOfArchive) {
            break;
        }
        if (rc != 0) {
            return rc;
        }
    }
    m_directReady = 1;
    return RewindAfterMapping();
}

uint32_t CHDArchive::RewindAfterMapping() {
    if (m_curPart != m_firstPart && m_firstPart != nullptr) {
        if (uint32_t rc = MoveToNextPart(kMoveToListed, m_firstPart, nullptr); rc != 0) {
            return rc;
        }
    }
    ResetSequenceReadWrite();
    m_blockPart = nullptr;
    m_blockLoaded = 0;
    return 0;
}

uint32_t CHDArchive::DirectAccessSavePFM(CNAFile* file) {
    if (uint32_t rc = MapPreconditions(m_header, m_blockShift, IsOpen()); rc != 0) {
        return rc;
    }
    if (file == nullptr || m_parts == nullptr) {
        return kNaBadParam;
    }
    const bool wide = m_header->version > kWideMapVersion;
    std::vector<uint8_t> out(kMapMagic, kMapMagic + 4);
    Put(&out, kMapVersion, 4);
    Put(&out, m_header->guid, 8);
    Put(&out, m_parts->m_count, 4);
    for (ArchPart* p = m_parts->m_head; p != nullptr; p = p->m_next) {
        StorePartMap(*p, &out, wide);
        const imgref_* ref = p->m_next != nullptr ? p->m_next->m_ref : nullptr;
        if (ref != nullptr) {
            const auto* b = reinterpret_cast<const uint8_t*>(ref);
            out.insert(out.end(), b, b + ref->length);
        } else {
            Put(&out, 0, 4);
        }
        if (out.size() > (size_t{1} << 30)) {
            // Written in pieces: a map of many parts stays within one call.
            if (uint32_t rc = file->WriteFile(out.data(), uint32_t(out.size())); rc != 0) {
                return rc;
            }
            out.clear();
        }
    }
    return out.empty() ? 0 : file->WriteFile(out.data(), uint32_t(out.size()));
}

uint32_t CHDArchive::DirectAccessLoadPFM(CNAFile* file) {
    if (m_directReady != 0) {
        return 0;
    }
    if (uint32_t rc = MapPreconditions(m_header, m_blockShift, IsOpen()); rc != 0) {
        return rc;
    }
    if (m_base != nullptr && !m_base->IsDirectAccessReady()) {
        return kNaChildBeforeBase;
    }
    if (file == nullptr || m_firstPart == nullptr) {
        return kNaBadParam;
    }
    MapReader in(file);
    uint8_t head[20];
    if (uint32_t rc = in.Read(head, sizeof head); rc != 0) {
        return rc == kNaBadArchive ? kNaMapNotMap : rc;
    }
    if (std::memcmp(head + 1, kMapMagic + 1, 3) != 0) {
        return kNaMapNotMap;
    }
    // What the saver writes; 'P' is the first byte older readers looked for.
    if (head[0] != kMapMagic[0] && head[0] != 'P') {
        return kNaMapBadFirstByte;
    }
    if (Get(head + 4, 4) > kMapVersion) {
        return kNaMapBadVersion;
    }
    if (Get(head + 8, 8) != m_header->guid) {
        return kNaMapOtherArchive;
    }
    const uint32_t count = uint32_t(Get(head + 16, 4));
    const bool wide = m_header->version > kWideMapVersion;
    if (m_curPart != m_firstPart) {
        if (uint32_t rc = MoveToNextPart(kMoveToListed, m_firstPart, nullptr); rc != 0) {
            return rc;
        }
    }
    std::vector<uint8_t> ref;
    for (uint32_t i = 0; i < count; ++i) {
        m_curPart->m_hashShift = m_blockShift;
        if (uint32_t rc = LoadPartMap(m_curPart, &in, wide); rc != 0) {
            return rc;
        }
        uint8_t len[2];
        if (uint32_t rc = in.Read(len, 2); rc != 0) {
            return rc;
        }
        const uint16_t length = uint16_t(Get(len, 2));
        if (length == 0) {
            uint8_t rest[2];
            if (uint32_t rc = in.Read(rest, 2); rc != 0) {
                return rc;
            }
            m_directReady = 1;
            return RewindAfterMapping();
        }
        if (length < sizeof(imgref_)) {
            return kNaBadArchive;
        }
        // Room for a callback that renames the part while it is looked for.
        ref.assign(std::max<size_t>(length, kNextRefBuffer), 0);
        std::memcpy(ref.data(), len, 2);
        if (uint32_t rc = in.Read(ref.data() + 2, length - 2u); rc != 0) {
            return rc;
        }
        uint32_t rc = 0;
        if (m_curPart->m_next != nullptr) {
            rc = MoveToNextPart(kMoveToListed, m_curPart->m_next, nullptr);
        } else {
            rc = MoveToNextPart(kMoveNextToRead, nullptr, reinterpret_cast<imgref_*>(ref.data()));
        }
        if (rc == kNaEndOfArchive) {
            m_directReady = 1;
            return RewindAfterMapping();
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

bool CHDArchive::FindSectors(uint64_t s, uint64_t n, ArchPart** part, ImgBlock* f) const {
    if (m_parts == nullptr || n == 0) {
        return false;
    }
    if (m_parts->findFragment(s, n, part, f)) {
        return true;
    }
    // The lookup sees three buckets around s; a wider gap is crossed by
    // looking for the first block that starts after s, so that a read that
    // begins in a gap still gets the sectors stored after it. A range that
    // ends within s's bucket or the next has been looked at whole.
    const uint64_t last = n - 1 > ~uint64_t{0} - s ? ~uint64_t{0} : s + (n - 1);
    if (m_blockShift < 64 && (last >> m_blockShift) - (s >> m_blockShift) < 2) {
        return false;
    }
    bool found = false;
    for (ArchPart* p = m_parts->m_head; p != nullptr; p = p->m_next) {
        for (unsigned b = 0; b < ArchPart::kBuckets; ++b) {
            for (const ImgBlock& e : p->Bucket(b)) {
                if (e.start > s && e.end > e.start && e.start - s < n &&
                    (!found || e.start < f->start)) {
                    *f = e;
                    *part = p;
                    found = true;
                }
            }
        }
    }
    return found;
}

uint32_t CHDArchive::ReadBlockEx(uint64_t s, uint32_t n, uint64_t* firstOut, uint32_t* countOut,
                                 uint64_t* offsetOut) {
    if (!IsOpen() || !IsDirectAccessReady()) {
        return kNaIoFailed;
    }
    ArchPart* part = nullptr;
    ImgBlock f;
    if (!FindSectors(s, n, &part, &f)) {
        return kNaSectorNotStored;
    }
    uint64_t first = s;
    uint64_t count = 0;
    if (f.start > s) {
        // The range's end may lie past the top of the sector space.
        first = f.start;
        count = std::min<uint64_t>(n - (f.start - s), f.end - f.start);
    } else {
        count = std::min<uint64_t>(n, f.end - s);
    }
    if (part != m_curPart) {
        if (uint32_t rc = MoveToNextPart(kMoveToListed, part, nullptr); rc != 0) {
            part->DropFile();
            return rc;
        }
    }
    if (!(m_blockLoaded != 0 && m_blockPart == part && m_blockOffset == f.offset)) {
        m_blockLoaded = 0;
        imgblk_ h;
        uint64_t total = 0;
        if (uint32_t rc = ReadBlockHeaderRaw(f.offset, &h, &total); rc != 0) {
            return rc;
        }
        // A map entry is only a hint: the block it names must be the block
        // of those sectors.
        uint64_t end = 0;
        if (h.Type() != imgblk_::kTypeData || h.Start() != f.start || !BlockEnd(h, &end) ||
            end != f.end) {
            return kNaBadArchive;
        }
        m_block = h;
        m_blockOffset = f.offset;
        m_blockSize = total;
        m_blockPart = part;
        if (uint32_t rc = ReadCurrentBlockData(); rc != 0) {
            return rc;
        }
        m_blockLoaded = 1;
    }
    *firstOut = first;
    *countOut = uint32_t(count);
    if (offsetOut != nullptr) {
        *offsetOut = f.offset;
    }
    return 0;
}

uint32_t CHDArchive::TranslateDataBlock(uint64_t f, uint32_t c, void* buffer, uint32_t direction,
                                        Fragments* extents) {
    uint64_t end = 0;
    if (c == 0 || buffer == nullptr || m_blockLoaded == 0 || direction > 1 ||
        !BlockEnd(m_block, &end) || f < m_block.Start() || f > end || c > end - f) {
        return kNaBadParam;
    }
    const uint64_t ss = SectorSize();
    const uint64_t spu = m_block.SectorsPerUnit();
    const uint64_t unitBytes = spu * ss;
    auto* user = static_cast<uint8_t*>(buffer);
    const uint64_t rel = f - m_block.Start();
    if (extents != nullptr) {
        extents->Add({f, c, m_blockOffset, m_blockPart});
    }
    auto copy = [&](uint8_t* user, uint64_t at, uint64_t bytes) -> uint32_t {
        if (at > m_dataLength || bytes > m_dataLength - at) {
            return kNaBadArchive;
        }
        if (direction == 0) {
            std::memcpy(user, m_data.data + at, bytes);
        } else {
            std::memcpy(m_data.data + at, user, bytes);
        }
        return 0;
    };
    if ((m_block.flags & imgblk_::kFlagBitmap) == 0) {
        return copy(user, rel * ss, uint64_t{c} * ss);
    }
    const uint64_t lastUnit = (rel + c - 1) / spu;
    if (m_bitmap.data == nullptr || (lastUnit + 8) / 8 > m_bitmap.capacity ||
        lastUnit >= m_block.units) {
        return kNaBadParam;
    }
    uint64_t unit = rel / spu;
    uint64_t present = 0;
    for (uint64_t u = 0; u < unit; ++u) {
        present += BitSet(m_bitmap.data, u) ? 1 : 0;
    }
    uint64_t sector = rel;
    uint64_t left = c;
    while (left > 0) {
        const uint64_t inUnit = sector - unit * spu;
        const uint64_t run = std::min(left, spu - inUnit);
        if (BitSet(m_bitmap.data, unit)) {
            if (uint32_t rc = copy(user, present * unitBytes + inUnit * ss, run * ss); rc != 0) {
                return rc;
            }
            ++present;
        }
        user += run * ss;
        sector += run;
        left -= run;
        ++unit;
    }
    return 0;
}

bool CHDArchive::IsOne2One() const {
    return m_header != nullptr &&
           (m_header->archFlags & (IMGHDR::kArcFlagOne2One | IMGHDR::kArcFlagCompressed)) ==
               IMGHDR::kArcFlagOne2One;
}

uint32_t CHDArchive::ReadArchSect(uint64_t s, uint32_t n, void* buffer, Fragments* extents) {
    if (IsOne2One()) {
        return ReadWriteArchSectOne2One(0, s, n, buffer);
    }
    m_lock.Lock();
    const uint64_t ss = SectorSize();
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t rc = 0;
    while (n > 0) {
        uint64_t first = 0;
        uint32_t count = 0;
        rc = ReadBlockEx(s, n, &first, &count, nullptr);
        if (rc == kNaSectorNotStored) {
            rc = 0;
            break;
        }
        if (rc != 0) {
            break;
        }
        // Sectors of a gap before the block are left as they are.
        out += (first - s) * ss;
        n -= uint32_t(first - s);
        s = first;
        if (count > n) {
            rc = kNaBadParam;
            break;
        }
        const bool increment = (m_block.flags2 & imgblk_::kFlag2Delta) != 0 &&
                               (m_block.flags2 & imgblk_::kFlag2StandAlone) == 0;
        if (increment) {
            if (m_base == nullptr) {
                rc = kNaBadParam;
                break;
            }
            // The base's sectors first, then the units this block holds
            // laid over them.
            rc = m_base->ReadArchSect(s, count, out, nullptr);
            if (rc == kNaSectorNotStored) {
                rc = 0;
            }
            if (rc == 0 && (m_block.flags & imgblk_::kFlagBitmap) != 0) {
                rc = TranslateDataBlock(s, count, out, 0, extents);
            }
        } else {
            rc = TranslateDataBlock(s, count, out, 0, extents);
        }
        if (rc != 0) {
            break;
        }
        out += uint64_t{count} * ss;
        s += count;
        n -= count;
    }
    m_lock.Unlock();
    return rc;
}

uint32_t CHDArchive::WriteArchSect(uint64_t s, uint32_t n, const void* buffer, Fragments* extents) {
    const bool increment = m_header != nullptr && m_header->version >= 0x20000 &&
                           (m_header->archFlags & IMGHDR::kArcFlagIncrement) != 0;
    const uint8_t media =
        m_curPart != nullptr && m_curPart->m_ref != nullptr ? m_curPart->m_ref->media : 0;
    if (increment || m_base != nullptr || m_child != nullptr || media == kRefMediaCd ||
        media == kRefMediaDvd || m_params.readOnly != 0) {
        return kNaNotAllowed;
    }
    if (IsOne2One()) {
        return ReadWriteArchSectOne2One(1, s, n, const_cast<void*>(buffer));
    }
    m_lock.Lock();
    const uint64_t ss = SectorSize();
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t rc = 0;
    bool firstRun = true;
    while (n > 0) {
        uint64_t first = 0;
        uint32_t count = 0;
        rc = ReadBlockEx(s, n, &first, &count, nullptr);
        if (rc == kNaSectorNotStored || (rc == 0 && firstRun && first != s)) {
            // Only the first sector must be stored; the archive never grows.
            rc = firstRun ? kNaSectorNotStored : 0;
            break;
        }
        if (rc != 0) {
            break;
        }
        firstRun = false;
        in += (first - s) * ss;
        n -= uint32_t(first - s);
        s = first;
        if (count > n) {
            rc = kNaBadParam;
            break;
        }
        if ((m_block.flags & imgblk_::kFlagCompressed) != 0) {
            rc = kNaNotAllowed;
            break;
        }
        rc = TranslateDataBlock(s, count, const_cast<uint8_t*>(in), 1, extents);
        if (rc == 0) {
            rc = RewriteCurrentBlock();
        }
        if (rc != 0) {
            break;
        }
        in += uint64_t{count} * ss;
        s += count;
        n -= count;
    }
    m_lock.Unlock();
    return rc;
}

uint32_t CHDArchive::RewriteCurrentBlock() {
    ArchPart* part = m_blockPart;
    if (part == nullptr || part != m_curPart) {
        return kNaBadParam;
    }
    // The block keeps its place and size; its map entry is already there.
    const size_t entries = part->FragmentCount();
    uint64_t position = m_blockOffset;
    imgblk_ h = m_block;
    const uint8_t* bitmap = (h.flags & imgblk_::kFlagBitmap) != 0 ? m_bitmap.data : nullptr;
    const uint32_t rc = WriteArchBlock(&position, &h, bitmap, nullptr, m_data.data, 0);
    if (part->FragmentCount() > entries) {
        ImgBlock f;
        f.start = h.Start();
        f.end = f.start + uint64_t{h.SectorsPerUnit()} * h.units;
        f.offset = m_blockOffset;
        part->dropFragmentTwin(f);
    }
    if (rc == 0) {
        m_block = h;
    }
    return rc;
}

uint32_t CHDArchive::ReadWriteArchSectOne2One(uint32_t direction, uint64_t s, uint32_t n,
                                              void* buffer) {
    if (!IsOpen() || !IsDirectAccessReady()) {
        return kNaIoFailed;
    }
    if (buffer == nullptr || direction > 1) {
        return kNaBadParam;
    }
    m_lock.Lock();
    const uint64_t ss = SectorSize();
    auto* user = static_cast<uint8_t*>(buffer);
    uint32_t rc = 0;
    while (n > 0) {
        ArchPart* part = nullptr;
        ImgBlock f;
        if (m_parts == nullptr || !m_parts->findFragment(s, n, &part, &f)) {
            rc = kNaSectorNotStored;
            break;
        }
        if (s < f.start) {
            rc = kNaNotAllowed;
            break;
        }
        if (part != m_curPart) {
            rc = MoveToNextPart(kMoveToListed, part, nullptr);
            if (rc != 0) {
                break;
            }
        }
        // In this layout a block's sectors lie plain after its header; a
        // block stored otherwise would be read as garbage or written over.
        imgblk_ h;
        uint64_t total = 0;
        uint64_t end = 0;
        rc = ReadBlockHeaderRaw(f.offset, &h, &total);
        if (rc == 0 && (h.Type() != imgblk_::kTypeData || h.Start() != f.start ||
                        !BlockEnd(h, &end) || end != f.end)) {
            rc = kNaBadArchive;
        }
        if (rc == 0 && (h.flags & (imgblk_::kFlagCompressed | imgblk_::kFlagBitmap)) != 0) {
            rc = direction == 1 ? kNaNotAllowed : kNaBadArchive;
        }
        if (rc != 0) {
            break;
        }
        const uint64_t count = std::min<uint64_t>(n, f.end - s);
        const uint64_t skip = (s - f.start) * ss;
        const uint64_t at = f.offset + imgblk_::kSize + skip;
        const uint64_t bytes = count * ss;
        CNAFile* file = part->m_file;
        const uint64_t size = file != nullptr ? file->GetFileSize() : kNaBadSize;
        if (file == nullptr || size == kNaBadSize || at > size || bytes > size - at ||
            file->SetFilePointer(at) != 0) {
            rc = kNaIoFailed;
            break;
        }
        if (direction == 0) {
            if (file->ReadFile(user, uint32_t(bytes)) != 0) {
                rc = kNaIoFailed;
                break;
            }
            CipherPiece(user, uint32_t(bytes), skip);
        } else {
            const uint8_t* src = user;
            if (IsEncrypted()) {
                if (!m_scratch.Reserve(bytes)) {
                    rc = kNaOutOfMemory;
                    break;
                }
                std::memcpy(m_scratch.data, user, bytes);
                CipherPiece(m_scratch.data, uint32_t(bytes), skip);
                src = m_scratch.data;
            }
            if (file->WriteFile(src, uint32_t(bytes)) != 0) {
                rc = kNaIoFailed;
                break;
            }
        }
        user += bytes;
        s += count;
        n -= uint32_t(count);
    }
    m_lock.Unlock();
    return rc;
}

uint32_t CHDArchive::ReadWriteSectorsFull(uint32_t direction, uint64_t s, uint32_t n, void* buffer,
                                          uint32_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    if (m_base != nullptr && m_header != nullptr && m_header->version < kWideMapVersion) {
        return kNaUnsupported;
    }
    uint32_t rc = 0;
    if (IsOne2One() && m_base == nullptr) {
        rc = direction == 1 ? WriteArchSect(s, n, buffer, nullptr)
                            : ReadWriteArchSectOne2One(direction, s, n, buffer);
    } else if (n == 0) {
        return 0;
    } else if (buffer == nullptr) {
        return kNaBadParam;
    } else if (direction == 0) {
        Fragments extents;
        rc = ReadArchSect(s, n, buffer, &extents);
        if (rc == kNaSectorNotStored) {
            rc = 0;
        }
    } else if (direction == 1) {
        Fragments extents;
        rc = m_base == nullptr ? WriteArchSect(s, n, buffer, &extents) : kNaNotAllowed;
    } else {
        return kNaBadParam;
    }
    // The count is reported only for a transfer that took place.
    if (rc == 0 && done != nullptr) {
        *done = n;
    }
    return rc;
}

uint32_t CHDArchive::GetBlockOffset(uint64_t s, uint32_t n, uint64_t* firstOut, uint64_t* countOut,
                                    uint64_t* offsetOut, uint32_t* switched) {
    if (!IsOpen() || !IsDirectAccessReady()) {
        return kNaIoFailed;
    }
    ArchPart* part = nullptr;
    ImgBlock f;
    if (m_parts == nullptr || !m_parts->findFragment(s, n, &part, &f)) {
        return kNaSectorNotStored;
    }
    if (switched != nullptr) {
        *switched = 0;
    }
    if (part != m_curPart) {
        if (uint32_t rc = MoveToNextPart(kMoveToListed, part, nullptr); rc != 0) {
            return rc;
        }
        if (switched != nullptr) {
            *switched = 1;
        }
    }
    if (firstOut != nullptr) {
        *firstOut = f.start;
    }
    if (countOut != nullptr) {
        *countOut = f.end - f.start;
    }
    if (offsetOut != nullptr) {
        *offsetOut = f.offset;
    }
    return 0;
}
