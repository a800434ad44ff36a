/*
 * Converts a part's fragment map, or a single map entry, to packed little-endian bytes and back.
 * Saving walks the buckets into one byte vector that goes to the file in a single write; loading
 * reads through a MapReader, which bounds each request by what the file still holds, and puts the
 * entries back into their buckets. The stored bytes do not say whether they are wide or narrow, so
 * the caller must load with the same width it saved with. A map that fails to load is left empty.
 */
#include "archive/arc_fragments.h"

#include <algorithm>
#include <cstddef>

#include "archive/arc_errors.h"
#include "archive/na_file.h"

namespace {

// Writes the low byte first whatever the host's byte order: 0x210A3 in four bytes becomes A3 10 02
// 00. Only the low n bytes are kept, so a narrow field can hold values below 2^32.
void Put(uint8_t* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = uint8_t(v >> (8 * i));
    }
}

uint64_t Get(const uint8_t* in, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        // The widening comes before the shift because a byte would otherwise be promoted to int,
        // which cannot be shifted by 32 or more.
        v |= uint64_t{in[i]} << (8 * i);
    }
    return v;
}

void Append(std::vector<uint8_t>* out, uint64_t v, size_t n) {
    const size_t at = out->size();
    out->resize(at + n);
    Put(out->data() + at, v, n);
}

// Shifting a 64-bit value by 64 or more is undefined, so such a shift puts every sector in bucket
// 0. With a shift of 11, sector 5000 gives 2 before the modulo.
unsigned BucketOf(uint32_t shift, uint64_t sector) {
    return shift >= 64 ? 0 : unsigned((sector >> shift) % ArchPart::kBuckets);
}

}  // namespace

// The block offset takes eight bytes in both forms. Narrow entries have their fields at 0, 4, 8
// and 16 (17 bytes), wide ones at 0, 8, 16 and 24 (25 bytes).
void StoreFragment(const ImgBlock& block, uint8_t* out, bool wide) {
    const size_t w = wide ? 8 : 4;
    Put(out, block.start, w);
    Put(out + w, block.end, w);
    Put(out + 2 * w, block.offset, 8);
    out[2 * w + 8] = block.flags;
}

void LoadFragment(ImgBlock* block, const uint8_t* in, bool wide) {
    const size_t w = wide ? 8 : 4;
    block->start = Get(in, w);
    block->end = Get(in + w, w);
    block->offset = Get(in + 2 * w, 8);
    block->flags = in[2 * w + 8];
}

uint32_t ImgBlock::Save(CNAFile* file, bool wide) const {
    uint8_t b[FragmentEntrySize(true)];
    StoreFragment(*this, b, wide);
    return file != nullptr ? file->WriteFile(b, uint32_t(FragmentEntrySize(wide))) : kNaBadParam;
}

// A null file gives the reader nothing remaining, so it fails with kNaBadArchive before any file
// call. The block changes only after a complete read.
uint32_t ImgBlock::Load(CNAFile* file, bool wide) {
    uint8_t b[FragmentEntrySize(true)];
    MapReader in(file);
    if (uint32_t rc = in.Read(b, FragmentEntrySize(wide)); rc != 0) {
        return rc;
    }
    LoadFragment(this, b, wide);
    return 0;
}

// An unknown size or position, or a position past the end, leaves zero bytes remaining, so any
// non-empty read is then refused.
MapReader::MapReader(CNAFile* file) : m_file(file), m_remaining(0) {
    if (file != nullptr) {
        const uint64_t size = file->GetFileSize();
        const uint64_t at = file->GetFilePointer();
        if (size != kNaBadSize && at != kNaBadSize && at <= size) {
            m_remaining = size - at;
        }
    }
}

// The whole request is checked before the first byte is read, so one that is too long does not
// move the file. Long reads go in 16 MiB pieces because ReadFile takes a 32-bit length: 40 MiB is
// read as 16, 16 and 8.
uint32_t MapReader::Read(void* out, size_t n) {
    if (n > m_remaining) {
        return kNaBadArchive;
    }
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const uint32_t piece = uint32_t(std::min<size_t>(n, size_t{1} << 24));
        if (m_file->ReadFile(p, piece) != 0) {
            return kNaIoFailed;
        }
        p += piece;
        n -= piece;
        m_remaining -= piece;
    }
    return 0;
}

// Appends to whatever `out` already holds, so several maps can follow one another in one buffer.
void StorePartMap(const ArchPart& part, std::vector<uint8_t>* out, bool wide) {
    const size_t w = wide ? 8 : 4;
    const size_t entry = FragmentEntrySize(wide);
    out->reserve(out->size() + 2 * w + 8 + ArchPart::kBuckets * 4 + part.FragmentCount() * entry);
    Append(out, part.m_firstSector, w);
    Append(out, part.m_endSector, w);
    Append(out, part.m_unitsWritten, 4);
    Append(out, part.m_hashShift, 4);
    for (unsigned b = 0; b < ArchPart::kBuckets; ++b) {
        const auto& line = part.Bucket(b);
        Append(out, line.size(), 4);
        const size_t at = out->size();
        out->resize(at + line.size() * entry);
        for (size_t i = 0; i < line.size(); ++i) {
            StoreFragment(line[i], out->data() + at + i * entry, wide);
        }
    }
}

uint32_t LoadPartMap(ArchPart* part, MapReader* in, bool wide) {
    part->clearFragmentsList();
    const size_t w = wide ? 8 : 4;
    uint8_t head[24];
    if (uint32_t rc = in->Read(head, 2 * w + 8); rc != 0) {
        return rc;
    }
    const uint32_t shift = uint32_t(Get(head + 2 * w + 4, 4));
    // Bucket numbers depend on the shift, so entries stored under another shift would sit in
    // buckets where lookups do not expect them.
    if (shift != part->m_hashShift) {
        return kNaBadArchive;
    }
    const size_t entry = FragmentEntrySize(wide);
    std::vector<uint8_t> raw;
    for (unsigned b = 0; b < ArchPart::kBuckets; ++b) {
        uint8_t countBytes[4];
        uint32_t rc = in->Read(countBytes, 4);
        const uint64_t count = Get(countBytes, 4);
        // The count is checked against what the file still holds before
        // anything is sized by it.
        if (rc == 0 && count > in->Remaining() / entry) {
            rc = kNaBadArchive;
        }
        if (rc == 0) {
            raw.resize(size_t(count) * entry);
            rc = in->Read(raw.data(), raw.size());
        }
        // Order is checked within one bucket only; equal starts are accepted.
        uint64_t lastStart = 0;
        for (size_t i = 0; rc == 0 && i < count; ++i) {
            ImgBlock e;
            LoadFragment(&e, raw.data() + i * entry, wide);
            // Appended as stored, so the stored order must be the map's.
            if (e.end < e.start || BucketOf(shift, e.start) != b || e.start < lastStart) {
                rc = kNaBadArchive;
                break;
            }
            lastStart = e.start;
            part->addFragment(e);
        }
        // Buckets loaded before the failure are dropped too, and the range fields below keep their
        // old values.
        if (rc != 0) {
            part->clearFragmentsList();
            return rc;
        }
    }
    part->m_firstSector = Get(head, w);
    part->m_endSector = Get(head + w, w);
    part->m_unitsWritten = uint32_t(Get(head + 2 * w, 4));
    return 0;
}

// Searches from the back and removes at most one entry, the last that matches. Flags are not
// compared, and the order of the others is kept.
bool ArchPart::dropFragmentTwin(const ImgBlock& fragment) {
    auto& line = m_buckets[BucketOf(fragment.start)];
    for (size_t i = line.size(); i-- > 0;) {
        const ImgBlock& e = line[i];
        if (e.start == fragment.start && e.end == fragment.end && e.offset == fragment.offset) {
            line.erase(line.begin() + std::ptrdiff_t(i));
            return true;
        }
    }
    return false;
}

uint32_t ArchPart::Save(CNAFile* file, bool wide) {
    if (file == nullptr) {
        return kNaBadParam;
    }
    std::vector<uint8_t> bytes;
    StorePartMap(*this, &bytes, wide);
    return file->WriteFile(bytes.data(), uint32_t(bytes.size()));
}

uint32_t ArchPart::Load(CNAFile* file, bool wide) {
    if (file == nullptr) {
        return kNaBadParam;
    }
    MapReader in(file);
    return LoadPartMap(this, &in, wide);
}
