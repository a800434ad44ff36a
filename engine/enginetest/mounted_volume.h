// A volume mounted through the facade over a device, for the driver tests:
// the engine services, a clock that stands still, and the walk, read and
// write the tests compare with the Debian tools; and a driver's volume
// object mounted straight over a device, for the calls below the facade.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/api/rwblock.h"
#include "core/api/time.h"
#include "enginetest/engine_services.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"

namespace testing_vol {

class FixedTime final : public api::ITime {
public:
    explicit FixedTime(int64_t now = 133000000000000000) : m_now(now) {}
    int64_t Time() override { return m_now; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}

private:
    int64_t m_now;
};

class MountedVolume {
public:
    // Mounts nothing yet: Mount() tries the drivers of `mask` on `device`.
    MountedVolume(api::IDeviceRWBlock* device, uint64_t mask, bool withFiles = true,
                  int64_t now = 133000000000000000)
        : svc(withFiles),
          clock(now),
          devices{device},
          facade(svc.mm, VOZD::UInterface{svc.mm, svc.strings, svc.log, nullptr, &clock}),
          mask(mask) {}
    virtual ~MountedVolume() { facade.Dtor(); }
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;

    api::Result Mount(uint32_t flags = 0) {
        return facade.Init(devices, 1, mask, &type, flags, nullptr);
    }
    void Unmount() { facade.Dtor(); }

    std::string ToUtf8(const VOZD::FileInfo& info) {
        char buffer[1200];
        uint64_t n = 0;
        svc.strings->Convert(info.nameKind, info.name, info.nameLength, VOZD::kNameUtf8, buffer,
                             sizeof(buffer) - 1, &n);
        return std::string(buffer, size_t(n));
    }

    // Every path below the root, directories with a trailing '/', walked
    // without recursion; more than `limit` entries is a loop in the tree.
    api::Result List(std::map<std::string, VOZD::FileInfo>* out, uint32_t limit = 100000) {
        std::vector<std::string> pending{""};
        while (!pending.empty()) {
            const std::string dir = pending.back();
            pending.pop_back();
            const std::string pattern = "/" + dir + "*";
            VOZD::FileInfo info{};
            VOZD::VOZDSearchHandle* search = nullptr;
            api::Result r = facade.FindFirst(VOZD::kNameUtf8, pattern.c_str(), &info, &search, 0);
            if (r == api::kErrNotFound) {
                continue;
            }
            if (r != api::kOk) {
                return r;
            }
            do {
                const std::string name = ToUtf8(info);
                const bool isDir = (info.attributes & 0x10) != 0;
                const std::string path = dir + name + (isDir ? "/" : "");
                (*out)[path] = info;
                if (out->size() > limit) {
                    facade.FindClose(search);
                    return api::kErrInconsistent;
                }
                if (isDir) {
                    pending.push_back(path);
                }
                r = facade.FindNext(search, &info);
            } while (r == api::kOk);
            facade.FindClose(search);
            if (r != api::kErrNotFound) {
                return r;
            }
        }
        return api::kOk;
    }

    // The whole file, read `readChunk` bytes at a time.
    api::Result Read(const std::string& path, std::string* data) {
        data->clear();
        return ReadChunks(path, [data](const char* bytes, size_t n) { data->append(bytes, n); });
    }
    // Hands the file to `take(bytes, n)` a read at a time.
    template <class Take>
    api::Result ReadChunks(const std::string& path, Take take) {
        VOZD::VOZDFileHandle* handle = nullptr;
        api::Result r = facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), 0);
        if (r != api::kOk) {
            return r;
        }
        m_buffer.resize(readChunk);
        for (;;) {
            size_t done = 0;
            r = facade.Read(&done, m_buffer.data(), m_buffer.size(), handle);
            if (r != api::kOk || done == 0) {
                break;
            }
            take(m_buffer.data(), done);
        }
        const api::Result closed = facade.Close(handle);
        return r != api::kOk ? r : closed;
    }

    // Writes `data` at `at`, creating the file when missing.
    api::Result Write(const std::string& path, const std::string& data, uint64_t at = 0) {
        VOZD::VOZDFileHandle* handle = nullptr;
        api::Result r = facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), VOZD::kOpenCreate);
        if (r != api::kOk) {
            return r;
        }
        r = facade.Seek(handle, int64_t(at), VOZD::kSeekAbsolute);
        size_t done = 0;
        if (r == api::kOk) {
            r = facade.Write(&done, data.data(), data.size(), handle);
        }
        const api::Result closed = facade.Close(handle);
        return r != api::kOk ? r : closed;
    }

    testing_services::EngineServices svc;
    FixedTime clock;
    api::IDeviceRWBlock* devices[1];
    VOZD::CVOZD facade;
    uint64_t mask;
    uint64_t type = 0;
    size_t readChunk = 1 << 20;

private:
    std::vector<char> m_buffer;
};

// The volume object `made` by a driver's factory over a device built from
// `deviceArgs`; Mount() mounts it, the end of scope destroys it.
template <class Fs, class Device>
struct DriverMount {
    template <class... Args>
    explicit DriverMount(VOZD::CFileSystem* made, Args&&... deviceArgs)
        : dev(std::forward<Args>(deviceArgs)...), fs(made), vol(static_cast<Fs*>(made)) {
        devices[0] = &dev;
    }
    // A test that destroyed the volume itself clears `fs` or `vol`.
    virtual ~DriverMount() {
        if (fs != nullptr && vol != nullptr) {
            fs->Destroy();
        }
    }
    DriverMount(const DriverMount&) = delete;
    DriverMount& operator=(const DriverMount&) = delete;

    api::Result Mount(uint64_t flags = 0) {
        result = dev.ok() && fs != nullptr ? fs->Init(devices, 1, flags, &status) : api::kErrFailed;
        return result;
    }

    Device dev;
    VOZD::CFileSystem* fs;
    Fs* vol;
    api::IDeviceRWBlock* devices[1] = {nullptr};
    uint64_t status = 0;
    api::Result result = api::kErrFailed;
};

}  // namespace testing_vol
