// orv_refs boot and sums.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/log_stream.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/tools/orv_refs.h"

namespace orv_refs {

namespace {

// Keeps the text of every record the checks write.
class KeepLines : public core::TLogStream {
public:
    using core::TLogStream::Out;
    void Out(core::TLog::t_msg_descr* record, const char*) override {
        text += record->currentLine;
        text += '\n';
    }
    std::string text;
};

bool ReadFile(const char* path, std::vector<uint8_t>* bytes, size_t limit) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    uint8_t chunk[65536];
    bool ok = true;
    while (bytes->size() < limit) {
        size_t want = limit - bytes->size();
        if (want > sizeof(chunk)) {
            want = sizeof(chunk);
        }
        const size_t got = std::fread(chunk, 1, want, file);
        bytes->insert(bytes->end(), chunk, chunk + got);
        if (got < want) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    return ok;
}

bool FileSize(const char* path, uint64_t* size) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long end = ok ? std::ftell(file) : -1;
    std::fclose(file);
    if (end < 0) {
        return false;
    }
    *size = uint64_t(end);
    return true;
}

}  // namespace

// Both boot checks over sector 0 of an image read as a device of 512-byte
// sectors; the image is opened for reading only.
int Boot(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: orv_refs boot IMAGE\n");
        return 2;
    }
    constexpr uint32_t kSector = 512;
    uint64_t deviceBytes = 0;
    std::vector<uint8_t> sector;
    if (!FileSize(argv[0], &deviceBytes) || !ReadFile(argv[0], &sector, kSector)) {
        std::fprintf(stderr, "orv_refs: cannot read %s\n", argv[0]);
        return 2;
    }
    if (sector.size() < kSector) {
        std::printf("image shorter than one sector\n");
        return 1;
    }
    alignas(8) uint8_t buffer[kSector];
    std::memcpy(buffer, sector.data(), kSector);
    const auto* boot = reinterpret_cast<const VOZD::RefsBoot*>(buffer);

    auto* log = new core::TLog("vozd.refs", 0xFFFFFFFF);
    KeepLines lines;
    log->AddStream(&lines);
    int accepted = 0;
    if (boot->Check(deviceBytes, kSector, 1, "Primary Refs1", log)) {
        accepted = 1;
    } else if (boot->Check(deviceBytes, kSector, 3, "Primary Refs3", log)) {
        accepted = 3;
    }
    log->DelStream(&lines);
    log->Release();
    if (accepted != 0) {
        std::printf("accepted %d\n", accepted);
        return 0;
    }
    std::fputs(lines.text.c_str(), stdout);
    return 1;
}

// The entries GenerateChecksum makes for a file, one a line.
int Sums(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[0], "1") != 0 ||
        (std::strcmp(argv[1], "crc32") != 0 && std::strcmp(argv[1], "crc64") != 0)) {
        std::fprintf(stderr, "usage: orv_refs sums 1 crc32|crc64 FILE\n");
        return 2;
    }
    const bool crc64 = std::strcmp(argv[1], "crc64") == 0;
    std::vector<uint8_t> data;
    if (!ReadFile(argv[2], &data, SIZE_MAX)) {
        std::fprintf(stderr, "orv_refs: cannot read %s\n", argv[2]);
        return 2;
    }
    const uint32_t width = crc64 ? 8 : 4;
    const uint64_t chunks =
        (data.size() + VOZD::kRefs1ChecksumChunk - 1) / VOZD::kRefs1ChecksumChunk;
    // A blob with one entry for every chunk, the short tail included.
    std::vector<uint64_t> storage(1 + (chunks * width + 7) / 8, 0);
    auto* blob = reinterpret_cast<VOZD::SmsChecksumBlob*>(storage.data());
    const VOZD::SmsChecksumOps* ops =
        VOZD::ChecksumOpsOf(crc64 ? VOZD::kRefs1ChecksumCrc64 : VOZD::kRefs1ChecksumCrc32);
    ops->InitChecksumBlob(chunks * VOZD::kRefs1ChecksumChunk, blob);
    const api::Result status = ops->GenerateChecksum(data.data(), data.size(), 0, blob);
    if (status != api::kOk) {
        std::printf("%08x\n", unsigned(status));
        return 1;
    }
    for (uint64_t i = 0; i < chunks; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, blob->Entries() + i * width, width);
        if (crc64) {
            std::printf("%016llx\n", static_cast<unsigned long long>(value));
        } else {
            std::printf("%08x\n", unsigned(value));
        }
    }
    return 0;
}

}  // namespace orv_refs
