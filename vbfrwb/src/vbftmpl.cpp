// Disk layout templates and the sparse overlay.
#include "vbfrwb/src/vbftmpl.h"

#include <cstring>

#include "archive/arc_errors.h"
#include "vbfrwb/src/vbfarc.h"
#include "vbfrwb/src/vbfexp.h"
#include "vbfrwb/src/vbfhdr.h"

namespace VBF {

namespace {

constexpr uint32_t kTraceMask = 8;
constexpr int32_t kTraceLevel = 4;
// A new chunk never holds more than this: one write over a wide gap makes
// several chunks rather than one allocation of any size.
constexpr uint64_t kMaxChunkBytes = uint64_t{64} << 20;
constexpr uint32_t kChunkHead = 12;  // u64 offset, u32 length

api::Result Fail(api::ILog* log, api::Result rc, int line) {
    if (log != nullptr) {
        log->Error(int32_t(rc), __FILE__, uint64_t(line));
    }
    return rc;
}

#define VBF_FAIL(log, rc) Fail((log), (rc), __LINE__)

void PutU32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void PutU64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
uint32_t GetU32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t GetU64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

struct Chunk {
    Chunk* prev;
    Chunk* next;
    uint64_t offset;
    uint32_t length;
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
    uint64_t End() const { return offset + length; }
};

// The overlay's chunks: ascending, never overlapping, never merged.
class ChunkOverlay : public VirtualRW {
public:
    ChunkOverlay(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {}

    void Destroy() override {
        api::IMemoryManager* mm = m_mm;
        this->~ChunkOverlay();
        mm->Free(this);
    }

    api::Result ReadBytes(uint64_t offset, void* buffer, uint64_t length) override {
        if (buffer == nullptr || length == 0 || offset + length < offset) {
            return VBF_FAIL(m_log, kNaBadParam);
        }
        auto* out = static_cast<uint8_t*>(buffer);
        const uint64_t end = offset + length;
        uint64_t at = offset;
        Chunk* c = m_first;
        while (c != nullptr && c->End() <= at) {
            c = c->next;
        }
        while (at < end) {
            if (c == nullptr || c->offset >= end) {
                std::memset(out + (at - offset), 0, size_t(end - at));
                break;
            }
            if (at < c->offset) {
                std::memset(out + (at - offset), 0, size_t(c->offset - at));
                at = c->offset;
            }
            const uint64_t stop = c->End() < end ? c->End() : end;
            std::memcpy(out + (at - offset), c->Data() + (at - c->offset), size_t(stop - at));
            at = stop;
            c = c->next;
        }
        return kNaOk;
    }

    api::Result WriteBytes(uint64_t offset, const void* buffer, uint64_t length) override {
        if (buffer == nullptr || length == 0 || offset + length < offset) {
            return VBF_FAIL(m_log, kNaBadParam);
        }
        const auto* in = static_cast<const uint8_t*>(buffer);
        const uint64_t end = offset + length;
        uint64_t at = offset;
        Chunk* prev = nullptr;
        Chunk* c = m_first;
        while (c != nullptr && c->End() <= at) {
            prev = c;
            c = c->next;
        }
        while (at < end) {
            if (c != nullptr && c->offset <= at) {
                const uint64_t stop = c->End() < end ? c->End() : end;
                std::memcpy(c->Data() + (at - c->offset), in + (at - offset), size_t(stop - at));
                at = stop;
                prev = c;
                c = c->next;
                continue;
            }
            uint64_t stop = c != nullptr && c->offset < end ? c->offset : end;
            if (stop - at > kMaxChunkBytes) {
                stop = at + kMaxChunkBytes;
            }
            auto* n = static_cast<Chunk*>(m_mm->Malloc(sizeof(Chunk) + size_t(stop - at), 0));
            if (n == nullptr) {
                return VBF_FAIL(m_log, kNaOutOfMemory);
            }
            n->offset = at;
            n->length = uint32_t(stop - at);
            std::memcpy(n->Data(), in + (at - offset), size_t(stop - at));
            n->prev = prev;
            n->next = c;
            (prev != nullptr ? prev->next : m_first) = n;
            if (c != nullptr) {
                c->prev = n;
            }
            at = stop;
            prev = n;
        }
        return kNaOk;
    }

    const void* NextChunk(const void* previous, uint64_t* offset, uint32_t* length,
                          const uint8_t** data) const override {
        Chunk* c = previous == nullptr ? m_first : static_cast<const Chunk*>(previous)->next;
        if (c != nullptr) {
            *offset = c->offset;
            *length = c->length;
            *data = c->Data();
        }
        return c;
    }

    api::Result Export(VrdDataList* list) override {
        if (list == nullptr) {
            return VBF_FAIL(m_log, kNaBadParam);
        }
        for (Chunk* c = m_first; c != nullptr; c = c->next) {
            const uint64_t bytes = kChunkHead + uint64_t{c->length};
            auto* item = static_cast<uint8_t*>(m_mm->Malloc(size_t(bytes), 0));
            if (item == nullptr) {
                return VBF_FAIL(m_log, kNaOutOfMemory);
            }
            PutU64(item, c->offset);
            PutU32(item + 8, c->length);
            std::memcpy(item + kChunkHead, c->Data(), c->length);
            const api::Result rc = list->Add(kTagListChunk, uint32_t(bytes), item);
            m_mm->Free(item);
            if (rc != 0) {
                return VBF_FAIL(m_log, rc);
            }
        }
        return kNaOk;
    }

    api::Result Import(VrdDataList* list) override {
        if (list == nullptr) {
            return VBF_FAIL(m_log, kNaBadParam);
        }
        const uint32_t count = list->GetNumberOfItems();
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t tag = 0;
            uint32_t length = 0;
            const void* data = nullptr;
            list->Get(i, &tag, &length, &data);
            if (tag != kTagListChunk || length <= kChunkHead || data == nullptr) {
                continue;
            }
            const auto* p = static_cast<const uint8_t*>(data);
            const uint32_t stored = GetU32(p + 8);
            // The stored length may not reach beyond the bytes the item
            // carries.
            if (stored == 0 || stored > length - kChunkHead) {
                return VBF_FAIL(m_log, kNaBadParam);
            }
            const api::Result rc = WriteBytes(GetU64(p), p + kChunkHead, stored);
            if (rc != 0) {
                return rc;
            }
        }
        return kNaOk;
    }

protected:
    ~ChunkOverlay() override {
        while (m_first != nullptr) {
            Chunk* next = m_first->next;
            m_mm->Free(m_first);
            m_first = next;
        }
    }

private:
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    Chunk* m_first = nullptr;
};

ChunkOverlay* NewOverlay(api::IMemoryManager* mm, api::ILog* log) {
    void* block = mm->Malloc(sizeof(ChunkOverlay), 0);
    return block != nullptr ? new (block) ChunkOverlay(mm, log) : nullptr;
}

// The retained part records of a template being read.
struct PartRecord {
    uint64_t size;
    uint64_t start;
    char* name;
};

}  // namespace

api::Result CreateRW(api::IMemoryManager* mm, api::ILog* log, VbfRW** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (mm == nullptr || out == nullptr) {
        return VBF_FAIL(log, kNaBadParam);
    }
    ChunkOverlay* o = NewOverlay(mm, log);
    if (o == nullptr) {
        return VBF_FAIL(log, kNaOutOfMemory);
    }
    *out = o;
    return kNaOk;
}

api::Result CreateVirtualRW(api::IMemoryManager* mm, api::ILog* log, VirtualRW** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (mm == nullptr || out == nullptr) {
        return VBF_FAIL(log, kNaBadParam);
    }
    ChunkOverlay* o = NewOverlay(mm, log);
    if (o == nullptr) {
        return VBF_FAIL(log, kNaOutOfMemory);
    }
    *out = o;
    return kNaOk;
}

void FreeNames(api::IMemoryManager* mm, char** names) {
    if (mm == nullptr || names == nullptr) {
        return;
    }
    for (char** n = names; *n != nullptr; ++n) {
        mm->Free(*n);
    }
    mm->Free(names);
}

namespace {

// Checks a layout read from a file before anybody walks it: a sector size
// the block devices take, entries in ascending order that neither overlap
// nor pass the disk's end, and a byte size that fits 64 bits.
bool LayoutSound(const VbfLayout& l) {
    const uint32_t s = l.SectorSize;
    if (s == 0 || (s & (s - 1)) != 0 || s > (uint32_t{1} << 25)) {
        return false;
    }
    if (l.TotalSectors > ~uint64_t{0} / s) {
        return false;
    }
    uint64_t next = 0;
    for (uint32_t i = 0; i < l.PartCount; ++i) {
        const VbfArcLayout& e = l.Parts[i];
        if (e.size == 0 || e.start < next || e.start + e.size < e.start ||
            e.start + e.size > l.TotalSectors) {
            return false;
        }
        next = e.start + e.size;
    }
    return true;
}

}  // namespace

api::Result LoadTemplate(api::IMemoryManager* mm, api::ILog* log, api::IFile* file, VbfRW** overlay,
                         VbfLayout** layout, char*** names) {
    if (overlay != nullptr) {
        *overlay = nullptr;
    }
    if (layout != nullptr) {
        *layout = nullptr;
    }
    if (names != nullptr) {
        *names = nullptr;
    }
    if (mm == nullptr || file == nullptr) {
        return VBF_FAIL(log, kNaBadParam);
    }
    VbfDataFile* df = nullptr;
    api::Result rc = OpenDataFile(mm, log, file, &df);
    if (rc != 0) {
        return VBF_FAIL(log, rc);
    }
    VbfRW* ov = nullptr;
    if (overlay != nullptr) {
        rc = CreateRW(mm, log, &ov);
    }
    const bool wantParts = layout != nullptr || names != nullptr;
    PartRecord* parts = nullptr;
    uint32_t count = 0;
    uint32_t room = 0;
    uint8_t disk[kDiskRecordBytes];
    bool haveDisk = false;

    while (rc == 0 && !df->IsEOF()) {
        VbfTagData d{};
        df->GetData(&d);
        const auto* p = static_cast<const uint8_t*>(d.data);
        if (d.tag == kTagChunk && ov != nullptr) {
            if (d.size < kChunkHead || p == nullptr || GetU32(p + 8) != d.size - kChunkHead) {
                rc = VBF_FAIL(log, kNaBadParam);
                break;
            }
            const uint64_t at = GetU64(p);
            const uint32_t n = d.size - kChunkHead;
            if (n != 0) {
                rc = ov->WriteBytes(at, p + kChunkHead, n);
            }
        } else if (d.tag == kTagPart && wantParts) {
            if (d.size <= kPartRecordFixed || p == nullptr) {
                rc = VBF_FAIL(log, kNaBadParam);
                break;
            }
            if (count == room) {
                const uint32_t grown = room == 0 ? 8 : room * 2;
                auto* bigger = static_cast<PartRecord*>(mm->Malloc(sizeof(PartRecord) * grown, 0));
                if (bigger == nullptr) {
                    rc = VBF_FAIL(log, kNaOutOfMemory);
                    break;
                }
                if (parts != nullptr) {
                    std::memcpy(bigger, parts, sizeof(PartRecord) * count);
                    mm->Free(parts);
                }
                parts = bigger;
                room = grown;
            }
            const uint32_t nameBytes = d.size - kPartRecordFixed - 1;
            char* name = static_cast<char*>(mm->Malloc(size_t(nameBytes) + 1, 0));
            if (name == nullptr) {
                rc = VBF_FAIL(log, kNaOutOfMemory);
                break;
            }
            std::memcpy(name, p + kPartRecordFixed, nameBytes);
            name[nameBytes] = '\0';
            parts[count].size = GetU64(p);
            parts[count].start = GetU64(p + 8);
            parts[count].name = name;
            ++count;
        } else if (d.tag == kTagDisk && layout != nullptr) {
            if (d.size != kDiskRecordBytes || p == nullptr) {
                rc = VBF_FAIL(log, kNaBadParam);
                break;
            }
            std::memcpy(disk, p, kDiskRecordBytes);
            haveDisk = true;
        }
        if (rc == 0) {
            rc = df->LoadNext();
        }
    }
    df->Destroy();

    VbfLayout* l = nullptr;
    if (rc == 0 && layout != nullptr) {
        if (!haveDisk) {
            rc = VBF_FAIL(log, kNaBadParam);
        } else if ((l = static_cast<VbfLayout*>(mm->Malloc(LayoutBytes(count), 0))) == nullptr) {
            rc = VBF_FAIL(log, kNaOutOfMemory);
        } else {
            std::memset(l, 0, LayoutBytes(count));
            l->Flags = GetU32(disk);
            l->SectorSize = GetU32(disk + 4);
            l->TotalSectors = GetU64(disk + 8);
            l->Cylinders = GetU64(disk + 16);
            l->Heads = GetU32(disk + 24);
            l->Sectors = GetU32(disk + 28);
            std::memcpy(l->Model, disk + 40, sizeof l->Model);
            l->PartCount = count;
            for (uint32_t i = 0; i < count; ++i) {
                l->Parts[i].size = parts[i].size;
                l->Parts[i].start = parts[i].start;
            }
            if (!LayoutSound(*l)) {
                rc = VBF_FAIL(log, kNaBadParam);
            }
        }
    }
    char** list = nullptr;
    if (rc == 0 && names != nullptr && count != 0) {
        list = static_cast<char**>(mm->Malloc(sizeof(char*) * (size_t(count) + 1), 0));
        if (list == nullptr) {
            rc = VBF_FAIL(log, kNaOutOfMemory);
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                list[i] = parts[i].name;
                parts[i].name = nullptr;
            }
            list[count] = nullptr;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        mm->Free(parts[i].name);
    }
    mm->Free(parts);
    if (rc != 0) {
        if (ov != nullptr) {
            ov->Destroy();
        }
        mm->Free(l);
        return rc;
    }
    if (overlay != nullptr) {
        *overlay = ov;
    }
    if (layout != nullptr) {
        *layout = l;
    }
    if (names != nullptr) {
        *names = list;
    }
    return kNaOk;
}

api::Result SaveTemplate(api::IMemoryManager* mm, api::ILog* log, api::IFile* file, VbfRW* overlay,
                         const VbfLayout* layout) {
    if (mm == nullptr || file == nullptr) {
        return VBF_FAIL(log, kNaBadParam);
    }
    VbfDataFile* df = nullptr;
    api::Result rc = CreateDataFile(mm, log, file, &df);
    if (rc != 0) {
        return VBF_FAIL(log, rc);
    }
    auto add = [&](uint32_t tag, const uint8_t* data, uint64_t size) -> api::Result {
        VbfTagData d{};
        d.tag = tag;
        d.data = data;
        d.size = uint32_t(size);
        return df->AddData(&d);
    };
    if (overlay != nullptr) {
        uint64_t offset = 0;
        uint32_t length = 0;
        const uint8_t* data = nullptr;
        for (const void* c = overlay->NextChunk(nullptr, &offset, &length, &data);
             c != nullptr && rc == 0; c = overlay->NextChunk(c, &offset, &length, &data)) {
            auto* rec = static_cast<uint8_t*>(mm->Malloc(kChunkHead + size_t(length), 0));
            if (rec == nullptr) {
                rc = VBF_FAIL(log, kNaOutOfMemory);
                break;
            }
            PutU64(rec, offset);
            PutU32(rec + 8, length);
            std::memcpy(rec + kChunkHead, data, length);
            rc = add(kTagChunk, rec, kChunkHead + uint64_t{length});
            mm->Free(rec);
        }
    }
    if (rc == 0 && layout != nullptr) {
        for (uint32_t i = 0; i < layout->PartCount && rc == 0; ++i) {
            const VbfArcLayout& e = layout->Parts[i];
            const char* name = e.part != nullptr ? e.part->GetName() : nullptr;
            const size_t n = name != nullptr ? std::strlen(name) : 0;
            const size_t bytes = kPartRecordFixed + n + 1;
            auto* rec = static_cast<uint8_t*>(mm->Malloc(bytes, 0));
            if (rec == nullptr) {
                rc = VBF_FAIL(log, kNaOutOfMemory);
                break;
            }
            std::memset(rec, 0, bytes);
            PutU64(rec, e.size);
            PutU64(rec + 8, e.start);
            if (n != 0) {
                std::memcpy(rec + kPartRecordFixed, name, n);
            }
            rc = add(kTagPart, rec, bytes);
            mm->Free(rec);
        }
        if (rc == 0) {
            uint8_t disk[kDiskRecordBytes] = {};
            PutU32(disk, layout->Flags);
            PutU32(disk + 4, layout->SectorSize);
            PutU64(disk + 8, layout->TotalSectors);
            PutU64(disk + 16, layout->Cylinders);
            PutU32(disk + 24, layout->Heads);
            PutU32(disk + 28, layout->Sectors);
            std::memcpy(disk + 40, layout->Model, sizeof layout->Model);
            rc = add(kTagDisk, disk, sizeof disk);
        }
    }
    if (rc == 0) {
        rc = df->Finalize();
    }
    df->Destroy();
    return rc != 0 ? VBF_FAIL(log, rc) : kNaOk;
}

void TraceTemplate(api::ILog* log, const VbfLayout* layout, char** names) {
    if (log == nullptr || layout == nullptr) {
        return;
    }
    char hex[17];
    auto h64 = [&](uint64_t v) {
        hex[num2str(v, hex, 16, 16, 16, false)] = '\0';
        return hex;
    };
    char model[sizeof layout->Model + 1];
    std::memcpy(model, layout->Model, sizeof layout->Model);
    model[sizeof layout->Model] = '\0';
    log->Trace(kTraceMask, kTraceLevel, "VBF layout\n");
    log->Trace(kTraceMask, kTraceLevel, "Flags:        0x%08x\n", layout->Flags);
    log->Trace(kTraceMask, kTraceLevel, "SectorSize:   0x%08x\n", layout->SectorSize);
    log->Trace(kTraceMask, kTraceLevel, "TotalSectors: 0x%s\n", h64(layout->TotalSectors));
    log->Trace(kTraceMask, kTraceLevel, "Cylinders:    0x%s\n", h64(layout->Cylinders));
    log->Trace(kTraceMask, kTraceLevel, "Heads:        0x%08x\n", layout->Heads);
    log->Trace(kTraceMask, kTraceLevel, "Sectors:      0x%08x\n", layout->Sectors);
    log->Trace(kTraceMask, kTraceLevel, "Model:        %s\n", model);
    log->Trace(kTraceMask, kTraceLevel, "\n");
    log->Trace(kTraceMask, kTraceLevel, "%u parts:\n", layout->PartCount);
    bool namesLeft = names != nullptr;
    for (uint32_t i = 0; i < layout->PartCount; ++i) {
        const VbfArcLayout& e = layout->Parts[i];
        log->Trace(kTraceMask, kTraceLevel, "---------------------------------");
        const char* name = nullptr;
        if (namesLeft) {
            name = names[i];
            namesLeft = name != nullptr;
        }
        if (name == nullptr && e.part != nullptr) {
            name = e.part->GetFileName(0);
        }
        if (name != nullptr) {
            log->Trace(kTraceMask, kTraceLevel, "  Name:       %s\n", name);
        }
        log->Trace(kTraceMask, kTraceLevel, "  StartSect:  0x%s\n", h64(e.start));
        log->Trace(kTraceMask, kTraceLevel, "  Size:       0x%s\n", h64(e.size));
    }
}

uint32_t num2str(uint64_t value, char* buffer, uint32_t length, uint32_t width, uint32_t base,
                 bool upper) {
    if (buffer == nullptr || (base != 10 && base != 16)) {
        return 0;
    }
    char digits[64];
    uint32_t n = 0;
    do {
        const uint32_t d = uint32_t(value % base);
        digits[n++] = char(d < 10 ? '0' + d : (upper ? 'A' : 'a') + (d - 10));
        value /= base;
    } while (value != 0);
    const uint32_t total = n > width ? n : width;
    if (total > length) {
        return 0;
    }
    uint32_t at = 0;
    for (; at < total - n; ++at) {
        buffer[at] = '0';
    }
    while (n != 0) {
        buffer[at++] = digits[--n];
    }
    return total;
}

uint32_t str2num(const char* text, uint32_t length, uint64_t* value, uint32_t base,
                 uint32_t bytes) {
    if (value != nullptr) {
        *value = 0;
    }
    if (text == nullptr || value == nullptr || (base != 10 && base != 16) ||
        (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8)) {
        return 0;
    }
    auto digit = [base](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (base == 16 && c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (base == 16 && c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    uint32_t used = 0;
    while (used < length && digit(text[used]) >= 0) {
        ++used;
    }
    const uint64_t max = bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (bytes * 8)) - 1;
    if (base == 16) {
        if (used > 2 * bytes) {
            return 0;
        }
    } else {
        char top[24];
        const uint32_t topDigits = num2str(max, top, sizeof top, 0, 10, false);
        // Compared as digit strings: a value of as many digits as the
        // largest one cannot be accumulated first without overflowing.
        if (used > topDigits || (used == topDigits && std::memcmp(text, top, used) > 0)) {
            return 0;
        }
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < used; ++i) {
        v = v * base + uint64_t(digit(text[i]));
    }
    *value = v;
    return used;
}

}  // namespace VBF
