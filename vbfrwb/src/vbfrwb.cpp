// The Vbf archive as a read-only block device.
#include "vbfrwb/src/vbfrwb.h"

#include <cstring>
#include <new>

#include "archive/arc_errors.h"
#include "archive/direct_io_rwblock.h"
#include "vbfrwb/src/vbfarc.h"
#include "vbfrwb/src/vbffdisk.h"

namespace VBF {

namespace {

// Sectors one call of a part moves at most (its count is 32 bits).
constexpr uint64_t kMaxPartCall = 0x10000;
// Mixed into the disk identifier; any fixed values serve.
constexpr uint32_t kIdWords[4] = {0x56424644, 0x9E3779B9, 0x7F4A7C15, 0x2545F491};

// Logs the code and hands it back, so that a failing path can report and return in one statement.
// The log may be null: OpenVbf and CreateVbfRWBlock do not insist on one.
api::Result Fail(api::ILog* log, api::Result rc, int line) {
    if (log != nullptr) {
        log->Error(int32_t(rc), __FILE__, uint64_t(line));
    }
    return rc;
}

// A macro rather than a function, since __LINE__ has to be that of the failing statement.
#define VBF_FAIL(log, rc) Fail((log), (rc), __LINE__)

// The header keeps the size as a power of two: shift 12 gives 4096, and shift 0 stands for 512.
// Answers 0 for a null part, a missing header or a shift of 32 to 63, which a 32-bit value cannot
// be shifted by.
uint32_t PartSectorSize(VbfPart* part) {
    const IMGHDR* h = part != nullptr ? part->GetHdr() : nullptr;
    if (h == nullptr) {
        return 0;
    }
    const uint32_t shift = h->sectorShift & 0x3F;
    return shift == 0 ? 512 : shift < 32 ? uint32_t{1} << shift : 0;
}

// Destroys the parts but leaves the layout's own memory to the caller, who has to free it
// afterwards. The slots are cleared, so a second call finds nothing to destroy.
void DestroyLayoutParts(VbfLayout* layout) {
    if (layout == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < layout->PartCount; ++i) {
        if (layout->Parts[i].part != nullptr) {
            layout->Parts[i].part->Destroy();
            layout->Parts[i].part = nullptr;
        }
    }
}

// Sector reads and writes both end in Transfer, which splits them between the parts and the
// overlay. From Take on, the block owns the layout, the parts in it and the overlay.
class VbfRWBlockImpl final : public DirectIORWBlock, public VbfRWBlock {
public:
    VbfRWBlockImpl(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {}

    // Takes layout and overlay; 0 or the base's refusal.
    api::Result Take(VbfLayout* layout, VbfRW* overlay) {
        // Both are stored before the base is set up: when the base refuses, the destructor still
        // frees them, and the caller must only destroy the block.
        m_layout = layout;
        m_overlay = overlay;
        return InitDirectIORWBlock(layout->SectorSize, true);
    }

    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override {
        return m_layout != nullptr ? m_layout->SectorSize : 512;
    }
    // Widened before the multiplication, so that the product is formed in 64 bits.
    uint64_t GetNumberOfBytes() const override {
        return m_layout != nullptr ? uint64_t{m_layout->SectorSize} * m_layout->TotalSectors : 0;
    }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return DirectIORWBlock::ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        return DirectIORWBlock::WriteBytes(offset, buffer, length, flags);
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result Close() override { return api::kErrNotSupported; }
    void Destroy() override {
        // The manager is copied out first because the member is gone once the destructor has run.
        // The object was built by placement new in memory from Malloc, so it is torn down by hand;
        // `this` is the start of that memory even when the call came through the VbfRWBlock base.
        api::IMemoryManager* mm = m_mm;
        this->~VbfRWBlockImpl();
        mm->Free(this);
    }

    uint32_t GetNumberOfParts() override { return m_layout != nullptr ? m_layout->PartCount : 0; }
    // An index past the end is no error: the entry comes back zeroed with kOk. The part pointer in
    // a filled entry still belongs to the block and must not be used after Destroy.
    api::Result GetPartLayout(uint32_t index, VbfArcLayout* out) override {
        if (out == nullptr) {
            return api::kOk;
        }
        std::memset(out, 0, sizeof *out);
        if (m_layout != nullptr && index < m_layout->PartCount) {
            *out = m_layout->Parts[index];
        }
        return api::kOk;
    }
    api::Result Export(api::IFile* file) override {
        if (file == nullptr || m_layout == nullptr || m_overlay == nullptr) {
            return VBF_FAIL(m_log, kNaBadParam);
        }
        return SaveTemplate(m_mm, m_log, file, m_overlay, m_layout);
    }

protected:
    // Also runs after a failed Take. The parts go before the layout's memory, since the pointers
    // to them lie in it.
    ~VbfRWBlockImpl() override {
        if (m_overlay != nullptr) {
            m_overlay->Destroy();
        }
        DestroyLayoutParts(m_layout);
        if (m_layout != nullptr) {
            m_mm->Free(m_layout);
        }
    }

    api::Result ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                           uint32_t flags) override {
        return Transfer(false, sector, memory, count, flags);
    }
    api::Result WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                            uint32_t flags) override {
        // The const is dropped only to share one routine; with `write` set, Transfer passes the
        // memory to write calls alone.
        return Transfer(true, sector, const_cast<void*>(memory), count, flags);
    }
    api::Result VerifyBlocks(uint64_t, uint64_t) override { return api::kOk; }
    uint32_t MinReadWriteSize() override { return GetSectorSize(); }

private:
    api::Result Transfer(bool write, uint64_t first, void* memory, uint64_t count, uint32_t);
    void DiskId(uint8_t out[16]);

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    // Owned. Serves the sectors that no part covers, addressed by byte offset on the disk.
    VbfRW* m_overlay = nullptr;
    VbfLayout* m_layout = nullptr;
};

// Walks the range upwards, taking gaps from the overlay and the rest from the parts. It relies on
// the parts being sorted by start and not overlapping. With one part at sector 2048 of 1000
// sectors, reading 100 sectors from 2000 takes 48 from the overlay, then the part's sectors 0 to
// 51. Nothing is undone on failure: sectors moved before it stay moved.
api::Result VbfRWBlockImpl::Transfer(bool write, uint64_t first, void* memory, uint64_t count,
                                     uint32_t) {
    if (memory == nullptr || m_overlay == nullptr || m_layout == nullptr) {
        return VBF_FAIL(m_log, kNaBadParam);
    }
    const uint64_t ss = m_layout->SectorSize;
    // Compared by subtraction because first + count could wrap around. Past this check `end`
    // cannot overflow, and an empty range at the very end of the disk is accepted and does
    // nothing.
    if (first > m_layout->TotalSectors || count > m_layout->TotalSectors - first) {
        return VBF_FAIL(m_log, kNaBadParam);
    }
    auto* bytes = static_cast<uint8_t*>(memory);
    const uint64_t end = first + count;
    uint64_t at = first;
    uint32_t i = 0;
    // Skips the parts that end at or before the first sector: one covering 2048 to 3047 is skipped
    // for sector 3048 but kept for 3047.
    while (i < m_layout->PartCount && m_layout->Parts[i].start + m_layout->Parts[i].size <= at) {
        ++i;
    }
    // Moves the sectors from `at` up to `stop` through the overlay. `at` advances even on failure,
    // which is why callers return at once on an error.
    auto overlay = [&](uint64_t stop) -> api::Result {
        uint8_t* p = bytes + (at - first) * ss;
        const api::Result rc = write ? m_overlay->WriteBytes(at * ss, p, (stop - at) * ss)
                                     : m_overlay->ReadBytes(at * ss, p, (stop - at) * ss);
        at = stop;
        return rc;
    };
    while (at < end && i < m_layout->PartCount) {
        const VbfArcLayout& e = m_layout->Parts[i];
        if (at < e.start) {
            if (write) {
                // The gaps before a part hold the tables: not written here.
                return VBF_FAIL(m_log, kNaBadParam);
            }
            if (api::Result rc = overlay(e.start < end ? e.start : end); rc != 0) {
                return rc;
            }
            // `at` is now the part's start or the end of the range, so the same part is looked at
            // again or the loop ends.
            continue;
        }
        const uint64_t stop = e.start + e.size < end ? e.start + e.size : end;
        if (e.part == nullptr) {
            return VBF_FAIL(m_log, kNaBadParam);
        }
        while (at < stop) {
            // The cap keeps the cast to 32 bits lossless: 150000 sectors go as 65536, 65536 and
            // 18928.
            const uint64_t n = stop - at < kMaxPartCall ? stop - at : kMaxPartCall;
            uint8_t* p = bytes + (at - first) * ss;
            // A part counts sectors from its own start, while the buffer advances by the disk's
            // sector size; CreateVbfRWBlock makes sure the two sizes agree.
            const api::Result rc = write ? e.part->WriteSectors(at - e.start, p, uint32_t(n))
                                         : e.part->ReadSectors(at - e.start, p, uint32_t(n));
            if (rc != 0) {
                return VBF_FAIL(m_log, rc);
            }
            at += n;
        }
        ++i;
    }
    // What lies past the last part, or the whole range when there are no parts.
    if (at < end) {
        return overlay(end);
    }
    return api::kOk;
}

// Derived from the first part's file time, so repeated calls give the same identifier. The
// layout's flags serve instead when that part is missing, gives no information or has a zero time.
// The layout must not be null, which IoControl checks.
void VbfRWBlockImpl::DiskId(uint8_t out[16]) {
    uint64_t seed = 0;
    if (m_layout->PartCount != 0 && m_layout->Parts[0].part != nullptr) {
        VbfFileInfo info{};
        if (m_layout->Parts[0].part->GetFileInfo(0, &info) == 0) {
            seed = info.times[0];
        }
    }
    if (seed == 0) {
        seed = uint64_t{80} * (m_layout->Flags & 0xFF);
    }
    // Folds both halves into 32 bits, dropping any carry: 0x0000000100000002 becomes 3.
    const uint32_t v = uint32_t(seed) + uint32_t(seed >> 32);
    uint8_t raw[16];
    for (int w = 0; w < 4; ++w) {
        const uint32_t word = v ^ kIdWords[w];
        for (int b = 0; b < 4; ++b) {
            // Lowest byte first by shifting, so the result does not depend on the machine's byte
            // order.
            raw[w * 4 + b] = uint8_t(word >> (8 * b));
        }
    }
    // Each output byte is the sum, modulo 256, of the raw bytes up to it: F0, 20 becomes F0, 10.
    uint8_t sum = 0;
    for (int j = 0; j < 16; ++j) {
        sum = uint8_t(sum + raw[j]);
        out[j] = sum;
    }
}

api::Result VbfRWBlockImpl::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                                      size_t* returned) {
    // Comes first because DiskId and FillDiskInformation are given the layout without a further
    // check.
    if (m_layout == nullptr) {
        return api::kErrInvalid;
    }
    if (returned != nullptr) {
        *returned = 0;
    }
    if (code == api::RWIOCTL_NEW_GUID) {
        if (out == nullptr || outLength < 16) {
            return VBF_FAIL(m_log, api::kErrInvalid);
        }
        DiskId(static_cast<uint8_t*>(out));
        return api::kOk;
    }
    if (code == api::RWIOCTL_GET_DISK_INFO) {
        if (out == nullptr || outLength < sizeof(api::DISK_INFORMATION)) {
            return VBF_FAIL(m_log, api::kErrInvalid);
        }
        FillDiskInformation(*m_layout, static_cast<api::DISK_INFORMATION*>(out));
        if (returned != nullptr) {
            *returned = sizeof(api::DISK_INFORMATION);
        }
        return api::kOk;
    }
    return api::kErrNotSupported;
}

// A template's part name as a plain file name beside the archive: only its
// last component counts, and a name that leaves nothing is refused.
const char* PlainName(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const char* base = nullptr;
    const char* ext = nullptr;
    parse_path(name, &base, &ext);
    // Appended to a folder, these would name that folder or its parent, not a file in it.
    if (base == nullptr || *base == '\0' || std::strcmp(base, ".") == 0 ||
        std::strcmp(base, "..") == 0) {
        return nullptr;
    }
    return base;
}

}  // namespace

// With a template, layout and overlay come from it and its parts are opened by name in the folder
// of `path`; without one, the parts are opened from `path` and the layout is built around them.
// Both ways end in CreateVbfRWBlock.
api::Result OpenVbf(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, const char* path,
                    api::IFile* templateFile, uint32_t flags, const uint8_t* password,
                    PasswordCallback passwordCallback, void* callbackContext, VbfRWBlock** out,
                    uint8_t* outPassword) {
    if (mm == nullptr || fileIo == nullptr || path == nullptr || out == nullptr) {
        return kNaBadParam;
    }
    *out = nullptr;
    VbfRW* overlay = nullptr;
    VbfLayout* layout = nullptr;
    api::Result rc = kNaOk;
    // Releases what has been gathered so far and passes the code through. Only for use before
    // layout and overlay are given to CreateVbfRWBlock.
    auto failed = [&](api::Result code) {
        DestroyLayoutParts(layout);
        mm->Free(layout);
        if (overlay != nullptr) {
            overlay->Destroy();
        }
        return code;
    };

    if (templateFile != nullptr) {
        char** names = nullptr;
        rc = LoadTemplate(mm, log, templateFile, &overlay, &layout, &names);
        if (rc != 0) {
            return failed(rc);
        }
        if (layout->PartCount == 0 || names == nullptr) {
            FreeNames(mm, names);
            return failed(VBF_FAIL(log, kNaBadParam));
        }
        const char* cut = nullptr;
        for (const char* p = path; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') {
                cut = p + 1;
            }
        }
        // The folder's length with its separator: 4 for "a/b/x". A bare name gives 0, and the part
        // names are then used without a folder.
        const size_t dirLength = cut != nullptr ? size_t(cut - path) : 0;
        for (uint32_t i = 0; i < layout->PartCount && rc == 0; ++i) {
            const char* name = PlainName(names[i]);
            if (name == nullptr) {
                rc = VBF_FAIL(log, kNaBadParam);
                break;
            }
            const size_t n = std::strlen(name);
            auto* full = static_cast<char*>(mm->Malloc(dirLength + n + 1, 0));
            if (full == nullptr) {
                rc = VBF_FAIL(log, kNaOutOfMemory);
                break;
            }
            std::memcpy(full, path, dirLength);
            std::memcpy(full + dirLength, name, n + 1);
            // Opened straight into the layout's slot, so that `failed` also destroys the parts
            // opened before a later one fails.
            rc = OpenVbfArc(mm, log, fileIo, full, flags, password, passwordCallback,
                            callbackContext, &layout->Parts[i].part, outPassword);
            mm->Free(full);
            if (rc != 0) {
                VBF_FAIL(log, rc);
            }
        }
        // Freed before the result is looked at, so that success and failure share this one call.
        FreeNames(mm, names);
        if (rc != 0) {
            return failed(rc);
        }
    } else {
        uint32_t count = 0;
        VbfPart** parts = nullptr;
        rc = OpenVbfArcArray(mm, log, fileIo, path, flags, password, passwordCallback,
                             callbackContext, &count, &parts);
        if (rc != 0) {
            return failed(rc);
        }
        rc = BuildTemplate(mm, log, count, parts, &overlay, &layout);
        // Runs after success as well, so a part that went into the layout must have been nulled in
        // the array, or the layout would hold a destroyed one.
        for (uint32_t i = 0; i < count; ++i) {
            if (parts[i] != nullptr) {
                parts[i]->Destroy();
            }
        }
        mm->Free(parts);
        if (rc != 0) {
            return failed(rc);
        }
    }

    // Ownership passes here whatever the outcome; going through `failed` afterwards would free
    // everything twice.
    return CreateVbfRWBlock(mm, log, layout, overlay, out);
}

// Takes over layout and overlay on every path: a refusal frees them, so the caller must not touch
// them again.
api::Result CreateVbfRWBlock(api::IMemoryManager* mm, api::ILog* log, VbfLayout* layout,
                             VbfRW* overlay, VbfRWBlock** out) {
    auto drop = [&](api::Result code) {
        DestroyLayoutParts(layout);
        if (mm != nullptr) {
            mm->Free(layout);
        }
        if (overlay != nullptr) {
            overlay->Destroy();
        }
        return code;
    };
    if (out != nullptr) {
        *out = nullptr;
    }
    if (mm == nullptr || out == nullptr || layout == nullptr || overlay == nullptr) {
        return drop(VBF_FAIL(log, kNaBadParam));
    }
    // Must precede the comparison below: PartSectorSize answers 0 for an unusable header, which
    // would match a zero sector size.
    if (layout->SectorSize == 0) {
        return drop(VBF_FAIL(log, kNaBadParam));
    }
    // Each part moves sectors of its own size: one that differs from the
    // disk's would overrun the caller's buffers.
    for (uint32_t i = 0; i < layout->PartCount; ++i) {
        VbfPart* p = layout->Parts[i].part;
        // An empty slot is let through here; Transfer refuses the sectors it covers.
        if (p != nullptr && PartSectorSize(p) != layout->SectorSize) {
            return drop(VBF_FAIL(log, kNaUnsupported));
        }
    }
    void* block = mm->Malloc(sizeof(VbfRWBlockImpl), 0);
    if (block == nullptr) {
        return drop(VBF_FAIL(log, kNaOutOfMemory));
    }
    auto* impl = new (block) VbfRWBlockImpl(mm, log);
    if (impl->Take(layout, overlay) != 0) {
        // The block owns them now; its destruction frees them.
        impl->Destroy();
        return VBF_FAIL(log, kNaBadParam);
    }
    *out = impl;
    return kNaOk;
}

}  // namespace VBF
