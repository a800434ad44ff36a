// libFuzzer harness: an input is a volume image. It is mounted as any FAT
// width, its tree walked (each directory once), every file read with its
// extents and sizes asked for, and the read-only control codes and the
// volume information run; then it is checked, without and with the fix
// flag (the checker repairs nothing). None of this may write to the device,
// and both checks must give the same verdict: clean or errors found when
// they ran to their end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fat/fat.h"

namespace {

class FuzzDevice final : public api::IDeviceRWBlock {
public:
    FuzzDevice(const uint8_t* data, size_t size) : bytes(data, data + size) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static core::TLog* log = new core::TLog("fuzz", 0);
    static core::StringManager* strings = api::MemNew<core::StringManager>(mm, mm, log);
    static FixedTime clock;
    FuzzDevice device(data, size);
    api::IDeviceRWBlock* devices[1] = {&device};
    {
        VOZD::CVOZD facade(mm, VOZD::UInterface{mm, strings, log, nullptr, &clock});
        uint64_t type = 0;
        const uint64_t mask = VOZD::kFsFat12 | VOZD::kFsFat16 | VOZD::kFsFat32;
        if (facade.Init(devices, 1, mask, &type, 0, nullptr) == api::kOk) {
            std::vector<std::string> pending{"/"};
            std::set<uint64_t> seen;
            std::vector<char> buffer(65536);
            uint64_t budget = 64u << 20;
            while (!pending.empty() && seen.size() < 4096) {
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
                    // The per-object codes that only look.
                    uint8_t in[32] = {};
                    void* object = handle->file;
                    std::memcpy(in, &object, sizeof(object));
                    uint32_t extents[2 + 2 * 64];
                    uint8_t small[32];
                    size_t returned = 0;
                    facade.FsIoControl(51, in, sizeof(in), extents, sizeof(extents), &returned);
                    facade.FsIoControl(89, in, 16, small, sizeof(small), &returned);
                    facade.FsIoControl(95, in, 16, small, 4, &returned);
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
            // The volume codes that only look.
            std::vector<uint8_t> out(4096);
            size_t returned = 0;
            uint32_t index = 0;
            uint64_t offset = 0;
            for (const uint64_t code : {1, 12, 16, 19, 21, 29, 40}) {
                facade.FsIoControl(code, nullptr, 0, out.data(), out.size(), &returned);
            }
            for (const uint32_t at : {0u, 7u, 1000u, 0xFFFFFFFFu}) {
                index = at;
                facade.FsIoControl(10, &index, 4, out.data(), out.size(), &returned);
                facade.FsIoControl(13, &index, 4, out.data(), 8, &returned);
            }
            for (const uint64_t at : {uint64_t(0), uint64_t(1) << 20, ~uint64_t(0)}) {
                offset = at;
                facade.FsIoControl(14, &offset, 8, out.data(), 4, &returned);
            }
            uint64_t freeClusters = 0;
            char label[64];
            uint8_t serial[4];
            facade.GetVolumeInfo(&freeClusters, nullptr, nullptr, serial, 4, nullptr,
                                 VOZD::kNameUtf8, label, sizeof(label), nullptr, nullptr);
        }
        facade.Dtor();
    }
    api::Result verdict[2] = {};
    uint32_t status[2] = {};
    for (const uint8_t fix : {0, 1}) {
        VOZD::OptCheck options{};
        options.fix = fix;
        VOZD::CHKDSK_INFO info{};
        verdict[fix] = VOZD::CheckFat(mm, &device, strings, &clock, nullptr, log, &options, &info);
        status[fix] = info.Status;
        if (verdict[fix] == api::kOk && info.Status != VOZD::kCheckClean &&
            info.Status != VOZD::kCheckErrorsLeft) {
            std::abort();  // a check that ran to its end without a verdict
        }
    }
    if (verdict[0] != verdict[1] || status[0] != status[1]) {
        std::abort();  // the fix flag, which repairs nothing, changed what was found
    }
    if (device.writes != 0) {
        std::abort();  // reading wrote
    }
    return 0;
}
