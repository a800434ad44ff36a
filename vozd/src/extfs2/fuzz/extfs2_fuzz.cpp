// libFuzzer harness: an input is the head of an ext2/3/4 volume image; the
// device reads zeros past it up to a fixed size, so small inputs describe
// whole volumes. A read-only device is mounted first: nothing may be written
// to it. Then a writable copy is mounted, which replays a pending journal,
// and its tree is walked (each directory once) and every file read.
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
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_type_bits.h"

namespace {

constexpr uint64_t kDeviceBytes = 8u << 20;

class FuzzDevice final : public api::IDeviceRWBlock {
public:
    FuzzDevice(const uint8_t* data, size_t size, bool readOnly)
        : bytes(data, data + std::min<size_t>(size, kDeviceBytes)), readOnly(readOnly) {}
    bool IsReadOnly() const override { return readOnly; }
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
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        ++writes;
        if (readOnly || offset > kDeviceBytes || length > kDeviceBytes - offset) {
            return api::kErrWrite;
        }
        if (bytes.size() < offset + length) {
            bytes.resize(size_t(offset + length));
        }
        if (buffer == nullptr || (flags & api::kRwZero) != 0) {
            std::memset(bytes.data() + offset, 0, length);
        } else {
            std::memcpy(bytes.data() + offset, buffer, length);
        }
        return api::kOk;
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
    bool readOnly;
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

void MountAndWalk(core::TMemMgr* mm, core::StringManager* strings, core::TLog* log,
                  api::ITime* clock, FuzzDevice* device) {
    api::IDeviceRWBlock* devices[1] = {device};
    VOZD::CVOZD facade(mm, VOZD::UInterface{mm, strings, log, nullptr, clock});
    uint64_t type = 0;
    if (facade.Init(devices, 1, VOZD::kFsExt2, &type, 0, nullptr) == api::kOk) {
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
                const std::string name = Utf8(strings, info);
                if (name == "." || name == "..") {
                    continue;
                }
                const std::string path = dir + name;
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
        uint8_t serial[16];
        facade.GetVolumeInfo(&freeClusters, nullptr, nullptr, serial, sizeof(serial), nullptr,
                             VOZD::kNameUtf8, label, sizeof(label), nullptr, nullptr);
    }
    facade.Dtor();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static core::TLog* log = new core::TLog("fuzz", 0);
    static core::StringManager* strings = api::MemNew<core::StringManager>(mm, mm, log);
    static FixedTime clock;
    FuzzDevice readOnly(data, size, true);
    MountAndWalk(mm, strings, log, &clock, &readOnly);
    if (readOnly.writes != 0) {
        std::abort();  // a read-only device was written
    }
    FuzzDevice writable(data, size, false);
    MountAndWalk(mm, strings, log, &clock, &writable);
    return 0;
}
