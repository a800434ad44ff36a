// libFuzzer harness over the VHDX log: the input is a log region (up to
// 1 MiB) of an in-memory image whose header names the log GUID found in the
// input's first entry. Every sector is read as an entry, the active sequence
// is looked up and replayed into the in-memory file. Nothing may crash, and
// no write may reach the log region, the first MiB outside the two headers,
// or beyond the file's bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/vhdx/vhdx_log.h"

namespace {

using namespace imagemgm::VHDX;

constexpr uint64_t kLogOffset = kMiB;
constexpr uint64_t kLogLength = kMiB;
constexpr uint64_t kFileSize = 4 * kMiB;
// Replay may grow the file, but not without bound in memory.
constexpr uint64_t kMaxSize = 64 * kMiB;

// An image file in memory that traps on a write where no log may write.
class MemFile final : public imagemgm::IMultiPartFile {
public:
    // Without guard (when seeds are made) the log region may be written.
    MemFile(std::vector<uint8_t>& bytes, bool guard) : m_bytes(bytes), m_guard(guard) {}
    ~MemFile() override = default;

    api::Result Close() override { return api::kOk; }
    api::Result GetSize(uint64_t* size) override {
        *size = m_bytes.size();
        return api::kOk;
    }
    api::Result SetSize(const uint64_t& size) override {
        if (size > kMaxSize) {
            return api::kErrInvalid;
        }
        m_bytes.resize(static_cast<size_t>(size));
        return api::kOk;
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        *done = 0;
        if (offset >= m_bytes.size()) {
            return api::kOk;
        }
        const size_t n = std::min<uint64_t>(length, m_bytes.size() - offset);
        std::memcpy(buffer, m_bytes.data() + offset, n);
        *done = n;
        return api::kOk;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override {
        if (done != nullptr) {
            *done = 0;
        }
        const bool header = offset >= 0x10000 && offset + length <= 0x30000;
        if (m_guard && ((offset < kMiB && !header) ||
                        (offset < kLogOffset + kLogLength && offset + length > kLogOffset))) {
            __builtin_trap();
        }
        if (offset > kMaxSize || length > kMaxSize - offset) {
            return api::kErrInvalid;
        }
        if (offset + length > m_bytes.size()) {
            m_bytes.resize(static_cast<size_t>(offset + length));
        }
        if (data == nullptr && (flags & 0x80000000) != 0) {
            std::memset(m_bytes.data() + offset, 0, length);
        } else {
            std::memcpy(m_bytes.data() + offset, data, length);
        }
        if (done != nullptr) {
            *done = length;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override {
        *creation = *modification = *access = 1;
        return api::kOk;
    }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }

    api::Result OpenParts(imagemgm::PartNameFn, uint32_t* count) override {
        if (count != nullptr) {
            *count = 1;
        }
        return api::kOk;
    }
    api::Result DestroyParts(uint32_t) override { return api::kOk; }
    uint32_t GetNumberOfParts() override { return 1; }
    const char* GetPartPath(uint32_t) override { return nullptr; }
    api::Result GetPartInfo(uint32_t, imagemgm::ImageFileInfo*) override {
        return api::kErrNotSupported;
    }
    uint64_t GetMaxPartSize() override { return imagemgm::kUnboundedPartSize; }
    void SetMaxPartSize(uint64_t) override {}
    void SetHelper(imagemgm::PartNameFn) override {}
    uint32_t GetMode() override { return 0x300; }
    void SetDeleteOnExit(bool) override {}
    void TraceInfo() override {}

    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t>& m_bytes;
    bool m_guard;
};

// Seeds are written by the log's own entry writer at chosen positions.
struct SeedEntry {
    uint32_t position;
    uint64_t sequence;
    uint32_t tail;
    int data;                  // data descriptors; a negative count: that many zero ones
    size_t keep = ~size_t{0};  // bytes left of a torn entry
};

std::vector<uint8_t> MakeSeed(const std::vector<SeedEntry>& entries, size_t size) {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    std::vector<uint8_t> bytes(kFileSize, 0);
    MemFile file(bytes, false);
    LogEntryIterator it(p.mm, nullptr);
    std::vector<uint8_t> sector(kLogSectorSize, 0x78);
    if (it.Init(&file, kLogOffset, kLogLength) != api::kOk) {
        return {};
    }
    std::vector<std::pair<uint64_t, size_t>> torn;
    for (const SeedEntry& s : entries) {
        LogEntryInternal e(p.mm, nullptr);
        e.sequenceNumber = s.sequence;
        e.tail = s.tail;
        std::memset(&e.logGuid, 0x5C, sizeof e.logGuid);
        e.flushedFileOffset = kFileSize;
        e.lastFileOffset = kFileSize;
        for (int i = 0; i < (s.data < 0 ? -s.data : s.data); ++i) {
            DescriptorInfoInternal d;
            d.kind = s.data < 0 ? kLogDescZero : kLogDescData;
            d.fileOffset = 2 * kMiB + uint64_t(i) * kLogSectorSize;
            d.zeroLength = s.data < 0 ? 2 * kLogSectorSize : 0;
            d.sector = s.data < 0 ? nullptr : sector.data();
            e.descriptors.AppendDescriptor(d, true);
        }
        bool valid = false;
        if (it.SetPos(s.position, valid) != api::kOk || it.WriteLogEntry(e) != api::kOk) {
            return {};
        }
        if (s.keep != ~size_t{0}) {
            torn.push_back({s.position, s.keep});
        }
    }
    std::vector<uint8_t> region(file.bytes().begin() + kLogOffset,
                                file.bytes().begin() + kLogOffset + size);
    for (const auto& [position, keep] : torn) {
        std::memset(region.data() + position + keep, 0, kLogSectorSize - keep % kLogSectorSize);
    }
    return region;
}

void WriteSeeds(const std::string& dir) {
    const uint32_t last = kLogLength - 2 * kLogSectorSize;
    imagemgm_fuzz::WriteSeedFiles(
        dir, {
                 // Data and zero descriptors in a sequence.
                 MakeSeed({{0, 1, 0, 1}, {2 * 4096, 2, 0, -1}, {3 * 4096, 3, 0, 2}}, kLogLength),
                 // Across the region's end (the first entry's GUID is the
                 // header's), a torn entry after the head.
                 MakeSeed({{0, 8, last, 1}, {last, 7, last, 1}, {2 * 4096, 9, last, 1, 5000}},
                          kLogLength),
                 // Two candidates, a tail past older entries, a short region.
                 MakeSeed({{0, 30, 0, 1}, {2 * 4096, 31, 2 * 4096, -1}, {3 * 4096, 3, 3 * 4096, 0}},
                          256 * 1024),
             });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_logs=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64 || size > kLogLength) {
        return 0;
    }
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    // One buffer for every run: a fresh 4 MiB each time costs more than
    // the run itself.
    static std::vector<uint8_t> s_bytes;
    s_bytes.assign(kFileSize, 0);
    std::memcpy(s_bytes.data() + kLogOffset, data, size);
    MemFile file(s_bytes, true);
    HeaderManager headers(p.mm, nullptr);
    headers.Init(&file);
    auto* header = static_cast<Header*>(p.mm->Malloc(sizeof(Header), uint32_t{1}));
    if (header == nullptr) {
        return 0;
    }
    std::memcpy(&header->logGuid, data + 32, sizeof header->logGuid);
    LED(header->logGuid);
    header->logOffset = kLogOffset;
    header->logLength = kLogLength;
    const api::Result written = headers.WriteHeader(header, true);
    p.mm->Free(header);
    if (written != api::kOk) {
        __builtin_trap();
    }
    {
        LogEntryIterator it(p.mm, nullptr);
        LogEntryInternal entry(p.mm, nullptr);
        if (it.Init(&file, kLogOffset, kLogLength) == api::kOk) {
            for (uint64_t at = 0; at < kLogLength; at += kLogSectorSize) {
                bool valid = false;
                if (it.SetPos(at, valid) == api::kOk && valid &&
                    it.GetCachedLogEntry(entry) != api::kOk) {
                    __builtin_trap();  // a valid entry always reads
                }
            }
        }
    }
    VhdxTransactionLog log(p.mm, nullptr);
    if (log.Init(&file, kLogOffset, kLogLength, &headers, false) == api::kOk) {
        bool empty = true;
        if (log.IsLogEmpty(empty) != api::kOk) {
            __builtin_trap();
        }
        if (log.FlushToFinalDst() == api::kOk) {
            if (log.IsLogEmpty(empty) != api::kOk || !empty) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
