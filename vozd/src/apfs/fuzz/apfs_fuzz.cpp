// libFuzzer harness: an input is a sparse APFS container: records of a u32
// block number and the 4096 bytes of that block; every other block of the
// 128 MiB device reads as zeros. Unless the first byte is odd, every block
// that carries an object header gets its checksum renewed, so that
// mutations reach the structures behind the checksums. A read-only device is mounted first and
// walked (each directory once, every file and its attributes read): nothing
// may be written to it. Then a writable copy is mounted, walked, and
// changed: a file made and written, another removed, the whole flushed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "vozd/src/apfs/apfs_object.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_type_bits.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDeviceBytes = 128u << 20;
constexpr uint64_t kBlocks = kDeviceBytes / kBlock;

class FuzzDevice final : public api::IDeviceRWBlock {
public:
    FuzzDevice(const uint8_t* data, size_t size, bool readOnly) : readOnly(readOnly) {
        for (size_t at = 0; at + 4 + kBlock <= size && blocks.size() < 4096; at += 4 + kBlock) {
            uint32_t number;
            std::memcpy(&number, data + at, 4);
            if (number < kBlocks) {
                blocks[number].assign(data + at + 4, data + at + 4 + kBlock);
            }
        }
        if (size != 0 && (data[0] & 1) == 0) {
            for (auto& [number, block] : blocks) {
                uint64_t sum;
                std::memcpy(&sum, block.data(), 8);
                if (sum != 0) {
                    VOZD::apfs::CreateFSum(block.data(), kBlock);
                }
            }
        }
    }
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
        for (size_t done = 0; done < length;) {
            const uint64_t at = offset + done;
            const uint64_t block = at / kBlock;
            const size_t in = size_t(at % kBlock);
            const size_t n = std::min<size_t>(length - done, kBlock - in);
            auto it = blocks.find(uint32_t(block));
            if (it == blocks.end()) {
                std::memset(out + done, 0, n);
            } else {
                std::memcpy(out + done, it->second.data() + in, n);
            }
            done += n;
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        ++writes;
        if (readOnly || offset > kDeviceBytes || length > kDeviceBytes - offset) {
            return api::kErrWrite;
        }
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (size_t done = 0; done < length;) {
            const uint64_t at = offset + done;
            const uint64_t block = at / kBlock;
            const size_t into = size_t(at % kBlock);
            const size_t n = std::min<size_t>(length - done, kBlock - into);
            std::vector<uint8_t>& b = blocks[uint32_t(block)];
            b.resize(kBlock);
            if (in == nullptr || (flags & api::kRwZero) != 0) {
                std::memset(b.data() + into, 0, n);
            } else {
                std::memcpy(b.data() + into, in + done, n);
            }
            done += n;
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

    std::map<uint32_t, std::vector<uint8_t>> blocks;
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
                  api::ITime* clock, FuzzDevice* device, bool change) {
    api::IDeviceRWBlock* devices[1] = {device};
    VOZD::CVOZD facade(mm, VOZD::UInterface{mm, strings, log, nullptr, clock});
    uint64_t type = 0;
    if (facade.Init(devices, 1, VOZD::kFsApfs, &type, 0, nullptr) == api::kOk) {
        std::vector<std::string> pending{"/"};
        std::set<uint64_t> seen;
        std::vector<char> buffer(65536);
        uint64_t budget = 16u << 20;
        std::string someFile;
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
                someFile = path;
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
        char label[300];
        uint8_t serial[16];
        facade.GetVolumeInfo(&freeClusters, nullptr, nullptr, serial, sizeof(serial), nullptr,
                             VOZD::kNameUtf8, label, sizeof(label), nullptr, nullptr);
        if (change) {
            VOZD::VOZDFileHandle* handle = nullptr;
            if (facade.Open(&handle, VOZD::kNameUtf8, "/fuzz-made.bin",
                            VOZD::kOpenCreate | VOZD::kOpenTruncate) == api::kOk) {
                std::memset(buffer.data(), 'f', 20000);
                size_t done = 0;
                facade.Write(&done, buffer.data(), 20000, handle);
                facade.Close(handle);
            }
            if (!someFile.empty()) {
                facade.Unlink(VOZD::kNameUtf8, someFile.c_str());
            }
            facade.FlushAll();
        }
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
    MountAndWalk(mm, strings, log, &clock, &readOnly, false);
    if (readOnly.writes != 0) {
        std::abort();  // a read-only device was written
    }
    FuzzDevice writable(data, size, false);
    MountAndWalk(mm, strings, log, &clock, &writable, true);
    return 0;
}
