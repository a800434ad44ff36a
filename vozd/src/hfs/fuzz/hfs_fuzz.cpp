// libFuzzer harness: every input patches a small volume made by xorriso at
// start-up; the patched volume is mounted through the facade, its tree
// walked, every file read and the reading control codes asked, and with
// option bit 2 checked without the fix flag. Nothing may write, and the
// teardown must give every byte back.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/byte_device.h"
#include "enginetest/message_sink.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/fuzz/fuzz_walk.h"
#include "vozd/src/hfs/hfs.h"

namespace {

// Read-only, so that a patch clearing the lock bit mounts no writer.
class PatchedDevice final : public testing_dev::ByteDevice {
public:
    explicit PatchedDevice(std::vector<uint8_t>* bytes) : ByteDevice(bytes, true, false) {}
};

// A few folders and files with names in several scripts; the HFS+
// partition of the image.
std::vector<uint8_t> MakeVolume() {
    const char* tmp = std::getenv("TMPDIR");
    std::string d =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vozd_hfs_fuzz.XXXXXX";
    if (mkdtemp(d.data()) == nullptr) {
        std::abort();
    }
    const std::string cmd =
        "cd '" + d +
        "' && mkdir -p src/a/b src/Ελληνικά src/中文 && printf hello > src/a/b/x.txt &&"
        " printf abc > 'src/Ελληνικά/ά:b' && head -c 70000 /dev/zero | tr '\\0' q > src/a/big &&"
        " for i in $(seq 1 60); do printf \"$i\" > src/中文/file_name_$i; done &&"
        " printf long > src/a/$(printf 'n%.0s' $(seq 1 255)) &&"
        " xorriso -as mkisofs -hfsplus -o v.iso src >/dev/null 2>&1 &&"
        " mmls v.iso | awk '/Apple_HFS/ {print $3, $5}' > part";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "xorriso or mmls failed: the harness needs xorriso and sleuthkit\n");
        std::abort();
    }
    unsigned long long start = 0;
    unsigned long long count = 0;
    FILE* p = std::fopen((d + "/part").c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%llu %llu", &start, &count) != 2 || count == 0) {
        std::abort();
    }
    std::fclose(p);
    std::vector<uint8_t> bytes(count * 512);
    FILE* f = std::fopen((d + "/v.iso").c_str(), "rb");
    if (f == nullptr || std::fseek(f, long(start * 512), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::abort();
    }
    std::fclose(f);
    std::system(("rm -rf '" + d + "'").c_str());
    return bytes;
}

}  // namespace

// The input: one option byte, then patches of (3-byte offset into the
// volume, 1-byte length, that many bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> pristine = MakeVolume();
    const vozd_fuzz::Services& s = vozd_fuzz::Shared();
    core::TMemMgr* mm = s.mm;
    if (size < 1) {
        return 0;
    }
    api::IMemoryManager::MemStat before = {};
    mm->GetStat(&before);
    std::vector<uint8_t> bytes = pristine;
    const uint8_t options = data[0];
    size_t pos = 1;
    while (pos + 4 <= size) {
        const uint32_t offset =
            (uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 | uint32_t(data[pos + 2]) << 16) %
            uint32_t(bytes.size());
        size_t length = data[pos + 3];
        pos += 4;
        length = std::min(length, std::min(size - pos, bytes.size() - size_t(offset)));
        std::memcpy(bytes.data() + offset, data + pos, length);
        pos += length;
    }
    // Option bit 1: a device cut by up to 120 KiB.
    if ((options & 1) != 0) {
        bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), 8192u * (options >> 4)));
    }
    PatchedDevice device(&bytes);
    api::IDeviceRWBlock* devices[1] = {&device};
    {
        VOZD::CVOZD facade(mm, VOZD::UInterface{mm, s.strings, s.log, nullptr, s.clock});
        uint64_t type = 0;
        if (facade.Init(devices, 1, VOZD::kFsHfsPlus, &type, 0, nullptr) == api::kOk) {
            vozd_fuzz::WalkLimits limits;
            limits.folders = 2048;
            limits.entriesPerFolder = 4096;
            limits.readBytes = 8u << 20;
            vozd_fuzz::WalkTree(facade, s.strings, limits, [&](VOZD::VOZDFileHandle* handle) {
                struct {
                    void* handle;
                    uint64_t unused;
                    uint16_t check;
                    uint16_t unused2;
                    uint32_t selector;
                    uint32_t unused3;
                    uint32_t start;
                } request = {handle->file, 0, 0, 0, 0, 0, 0};
                uint8_t out[512];
                size_t got = 0;
                facade.FsIoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request), out,
                                   sizeof(out), &got);
                facade.FsIoControl(VOZD::kIoGetTimes, &request, 16, out, 32, &got);
                facade.FsIoControl(VOZD::kIoGetAttributes, &request, 16, out, 4, &got);
            });
            uint8_t out[4096];
            size_t got = 0;
            const uint32_t start = 0;
            facade.FsIoControl(VOZD::kIoGetVolumeBitmap, &start, 4, out, sizeof(out), &got);
            facade.FsIoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, out, 200, &got);
            facade.FsIoControl(VOZD::kIoGetBadBlocks, nullptr, 0, out, sizeof(out), &got);
            uint64_t freeClusters = 0;
            char label[64];
            uint8_t serial[8];
            facade.GetVolumeInfo(&freeClusters, nullptr, nullptr, serial, 8, nullptr,
                                 VOZD::kNameUtf8, label, sizeof(label), nullptr, nullptr);
        }
        facade.Dtor();
    }
    // Option bit 2: the check, which opens the trees itself.
    if ((options & 2) != 0) {
        // Keeps every message formatted: their arguments are used.
        testing_dev::MessageSink sink;
        VOZD::OptCheck check{};
        VOZD::CHKDSK_INFO info{};
        VOZD::CheckHfs(mm, &device, s.strings, s.clock, &sink, s.log, &check, &info);
    }
    if (device.writes != 0) {
        std::abort();  // reading wrote
    }
    api::IMemoryManager::MemStat after = {};
    mm->GetStat(&after);
    if (after.bytesInUse != before.bytesInUse) {
        std::abort();  // the teardown kept memory
    }
    return 0;
}
