// libFuzzer harness: an input is the head of an exFAT volume image; the
// device reads zeros past it up to a fixed size, so small inputs describe
// whole volumes. It is mounted, its tree walked (each directory once),
// every file read, the volume information and the metadata map asked for,
// and then checked without the fix flag. None of this may write.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"

namespace {

constexpr uint64_t kDeviceBytes = 8u << 20;

class FuzzDevice final : public api::IDeviceRWBlock {
public:
    FuzzDevice(const uint8_t* data, size_t size)
        : bytes(data, data + std::min<size_t>(size, kDeviceBytes)) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return kDeviceBytes; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr || offset > kDeviceBytes || length > kDeviceBytes - offset) {
            return api::kErrRead;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, length);
        if (offset < bytes.size()) {
            std::memcpy(out, bytes.data() + offset,
                        std::min<size_t>(length, bytes.size() - size_t(offset)));
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        ++writes;
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    std::vector<uint8_t> bytes;
    uint64_t writes = 0;
};

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

std::string Utf8(api::IBaseStringManager* sm, const VOZD::FileInfo& info) {
    char buffer[1200];
    uint64_t n = 0;
    sm->Convert(info.nameKind, info.name, info.nameLength, VOZD::kNameUtf8, buffer,
                sizeof(buffer) - 1, &n);
    return std::string(buffer, size_t(n));
}

// Mounts read-only (a device that refuses writes must not be written) and
// walks what mounted.
void MountAndWalk(core::TMemMgr* mm, core::StringManager* strings, core::TLog* log,
                  api::ITime* clock, FuzzDevice* device) {
    api::IDeviceRWBlock* devices[1] = {device};
    VOZD::CVOZD facade(mm, VOZD::UInterface{mm, strings, log, nullptr, clock});
    uint64_t type = 0;
    if (facade.Init(devices, 1, VOZD::kFsExFat, &type, 0, nullptr) == api::kOk) {
        std::vector<std::string> pending{"/"};
        std::set<uint64_t> seen;
        std::vector<char> buffer(65536);
        uint64_t budget = 16u << 20;
        while (!pending.empty() && seen.size() < 1024) {
            const std::string dir = pending.back();
            pending.pop_back();
            VOZD::FileInfo info{};
            VOZD::VOZDSearchHandle* search = nullptr;
            if (facade.FindFirst(VOZD::kNameUtf8, (dir + "*").c_str(), &info, &search, 0) !=
                api::kOk) {
                continue;
            }
            do {
                const std::string path = dir + Utf8(strings, info);
                if ((info.attributes & 0x10) != 0) {
                    if (seen.insert(info.objectId).second) {
                        pending.push_back(path + "/");
                    }
                    continue;
                }
                VOZD::VOZDFileHandle* handle = nullptr;
                if (facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), 0) != api::kOk) {
                    continue;
                }
                for (size_t done = 1; done != 0 && budget > 0;) {
                    done = 0;
                    if (facade.Read(&done, buffer.data(), buffer.size(), handle) != api::kOk) {
                        break;
                    }
                    budget -= std::min<uint64_t>(budget, done);
                }
                facade.Close(handle);
            } while (facade.FindNext(search, &info) == api::kOk);
            facade.FindClose(search);
        }
        uint64_t freeClusters = 0;
        char label[64];
        uint8_t serial[4];
        facade.GetVolumeInfo(&freeClusters, nullptr, nullptr, serial, 4, nullptr, VOZD::kNameUtf8,
                             label, sizeof(label), nullptr, nullptr);
    }
    facade.Dtor();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static core::TLog* log = new core::TLog("fuzz", 0);
    static core::StringManager* strings = api::MemNew<core::StringManager>(mm, mm, log);
    static FixedTime clock;
    FuzzDevice device(data, size);
    MountAndWalk(mm, strings, log, &clock, &device);
    // A mount that found nothing to change writes nothing; a damaged one may
    // mark itself dirty, which this device refuses: count only what follows.
    device.writes = 0;

    uint8_t* bitmap = nullptr;
    uint64_t bits = 0, errors = 0;
    uint32_t shift = 0;
    if (VOZD::ExFatGetVolumeMetaBitmap(mm, &device, nullptr, &bitmap, &bits, &shift, &errors) ==
        api::kOk) {
        mm->Free(bitmap);
    } else if (bitmap != nullptr) {
        std::abort();  // a failed map hands back no bitmap
    }
    if (device.writes != 0) {
        std::abort();  // the metadata map only reads
    }

    VOZD::OptCheck options{};
    VOZD::CHKDSK_INFO info{};
    VOZD::CheckExFat(mm, &device, strings, &clock, nullptr, log, &options, &info);
    if (device.writes != 0) {
        std::abort();  // a check without the fix flag wrote
    }
    return 0;
}
