#include "archive/arc_fragments.h"

#include <algorithm>
#include <cstring>

#include "archive/na_file.h"

namespace {

constexpr uint32_t kIoError = 0x2001B;
constexpr uint32_t kDamaged = 0x20025;

void Put(uint8_t* out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = uint8_t(v >> (8 * i));
    }
}

uint64_t Get(const uint8_t* in, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v |= uint64_t{in[i]} << (8 * i);
    }
    return v;
}

void Append(std::vector<uint8_t>* out, uint64_t v, size_t n) {
    const size_t at = out->size();
    out->resize(at + n);
    Put(out->data() + at, v, n);
}

}  // namespace

void ImgBlock::Save(uint8_t* out, bool wide) const {
    const size_t w = wide ? 8 : 4;
    Put(out, start, w);
    Put(out + w, end, w);
    Put(out + 2 * w, offset, 8);
    out[2 * w + 8] = flags;
}

void ImgBlock::Load(const uint8_t* in, bool wide) {
    const size_t w = wide ? 8 : 4;
    start = Get(in, w);
    end = Get(in + w, w);
    offset = Get(in + 2 * w, 8);
    flags = in[2 * w + 8];
}

MapReader::MapReader(CNAFile* file) : m_file(file), m_remaining(0) {
    if (file != nullptr) {
        const uint64_t size = file->GetFileSize();
        const uint64_t at = file->GetFilePointer();
        if (size != kNaBadSize && at != kNaBadSize && at <= size) {
            m_remaining = size - at;
        }
    }
}

uint32_t MapReader::Read(void* out, size_t n) {
    if (n > m_remaining) {
        return kDamaged;
    }
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const uint32_t piece = uint32_t(std::min<size_t>(n, 1u << 24));
        if (m_file->ReadFile(p, piece) != 0) {
            return kIoError;
        }
        p += piece;
        n -= piece;
        m_remaining -= piece;
    }
    return 0;
}

uint32_t PartFragments::BucketOf(uint64_t sector) const {
    return m_shift < 64 ? uint32_t((sector >> m_shift) % kBuckets) : 0;
}

void PartFragments::Add(const ImgBlock& block) {
    auto& line = m_buckets[BucketOf(block.start)];
    const auto at =
        std::upper_bound(line.begin(), line.end(), block.start,
                         [](uint64_t start, const ImgBlock& entry) { return start < entry.start; });
    line.insert(at, block);
}

void PartFragments::Clear() {
    for (auto& line : m_buckets) {
        line.clear();
        line.shrink_to_fit();
    }
}

size_t PartFragments::Count() const {
    size_t n = 0;
    for (const auto& line : m_buckets) {
        n += line.size();
    }
    return n;
}

int PartFragments::SeekLine(const ImgBlock** out, uint32_t bucket, uint64_t s, uint64_t n) const {
    const auto& line = m_buckets[bucket % kBuckets];
    for (size_t i = 0; i < line.size(); ++i) {
        const ImgBlock& e = line[i];
        if (e.end <= s) {
            continue;
        }
        if (e.start <= s) {
            // A stand-alone block at sector 0 gives way to a block of the
            // same start that follows it (the writers' own layout).
            if (e.start == 0 && (e.flags & ImgBlock::kStandAlone) != 0 && i + 1 < line.size()) {
                const ImgBlock& next = line[i + 1];
                if (next.start == 0 && (next.flags & ImgBlock::kStandAlone) == 0 && next.end > s) {
                    *out = &next;
                    return 2;
                }
            }
            *out = &e;
            return 2;
        }
        // Starts after s: the range must reach it (a count near the end of
        // the sector space must not wrap).
        if (e.start - s < n) {
            *out = &e;
            return 1;
        }
        return 0;
    }
    return 0;
}

const ImgBlock* PartFragments::Find(uint64_t s, uint64_t n) const {
    const uint32_t b = BucketOf(s);
    const uint32_t order[3] = {b, (b + kBuckets - 1) % kBuckets, (b + 1) % kBuckets};
    const ImgBlock* best = nullptr;
    for (uint32_t line : order) {
        const ImgBlock* found = nullptr;
        const int kind = SeekLine(&found, line, s, n);
        if (kind == 2) {
            return found;
        }
        if (kind == 1 && (best == nullptr || found->start < best->start)) {
            best = found;
        }
    }
    return best;
}

void PartFragments::Save(std::vector<uint8_t>* out, uint64_t first, uint64_t end, uint32_t units,
                         bool wide) const {
    const size_t w = wide ? 8 : 4;
    const size_t entry = ImgBlock::StoredSize(wide);
    out->reserve(out->size() + 2 * w + 8 + kBuckets * 4 + Count() * entry);
    Append(out, first, w);
    Append(out, end, w);
    Append(out, units, 4);
    Append(out, m_shift, 4);
    for (const auto& line : m_buckets) {
        Append(out, line.size(), 4);
        const size_t at = out->size();
        out->resize(at + line.size() * entry);
        for (size_t i = 0; i < line.size(); ++i) {
            line[i].Save(out->data() + at + i * entry, wide);
        }
    }
}

uint32_t PartFragments::Load(MapReader* in, bool wide, uint64_t* first, uint64_t* end,
                             uint32_t* units) {
    Clear();
    const size_t w = wide ? 8 : 4;
    uint8_t head[24];
    if (uint32_t rc = in->Read(head, 2 * w + 8); rc != 0) {
        return rc;
    }
    if (uint32_t(Get(head + 2 * w + 4, 4)) != m_shift) {
        return kDamaged;
    }
    const size_t entry = ImgBlock::StoredSize(wide);
    std::vector<uint8_t> raw;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        uint8_t countBytes[4];
        if (uint32_t rc = in->Read(countBytes, 4); rc != 0) {
            Clear();
            return rc;
        }
        const uint64_t count = Get(countBytes, 4);
        // The count is checked against what the file still holds before
        // anything is sized by it.
        if (count > in->Remaining() / entry) {
            Clear();
            return kDamaged;
        }
        raw.resize(size_t(count) * entry);
        if (uint32_t rc = in->Read(raw.data(), raw.size()); rc != 0) {
            Clear();
            return rc;
        }
        auto& line = m_buckets[b];
        line.resize(size_t(count));
        for (size_t i = 0; i < line.size(); ++i) {
            line[i].Load(raw.data() + i * entry, wide);
            const ImgBlock& e = line[i];
            if (e.end < e.start || BucketOf(e.start) != b ||
                (i > 0 && e.start < line[i - 1].start)) {
                Clear();
                return kDamaged;
            }
        }
    }
    *first = Get(head, w);
    *end = Get(head + w, w);
    *units = uint32_t(Get(head + 2 * w, 4));
    return 0;
}
