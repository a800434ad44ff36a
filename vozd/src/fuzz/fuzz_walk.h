// Shared by the libFuzzer harnesses of the drivers: an image held as pages,
// the services a facade needs, and a walk of everything a mounted volume
// shows.
//
// The sparse input form: one flags byte, then records of a little-endian
// u64 offset, a u32 length and that many bytes; every byte no record covers
// reads as zero, and a later record overwrites an earlier one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"

namespace vozd_fuzz {

// How an image answers writes.
enum class Writes {
    kReadOnly,  // says it is read-only and refuses them
    kRefused,   // says it is writable but refuses them: a reader must not try
    kKept,      // keeps them
};

class PagedImage final : public api::IDeviceRWBlock {
public:
    static constexpr uint64_t kPage = 4096;
    // Bounds what one input may make the harness hold.
    static constexpr size_t kMaxPages = 4096;

    PagedImage(uint64_t deviceBytes, Writes writes) : bytes(deviceBytes), mode(writes) {}

    // Fills the image from the sparse input form.
    void LoadSparse(const uint8_t* data, size_t size) {
        if (size == 0) {
            return;
        }
        flags = data[0];
        for (size_t at = 1; at + 12 <= size;) {
            uint64_t offset;
            uint32_t length;
            std::memcpy(&offset, data + at, 8);
            std::memcpy(&length, data + at + 8, 4);
            at += 12;
            const size_t n = std::min<size_t>(length, size - at);
            if (offset < bytes && n <= bytes - offset) {
                Poke(offset, data + at, n);
            }
            at += n;
        }
    }
    // The flags byte of a sparse input: harnesses use bit 0 to leave
    // checksums as they are, so that their checks are reached too.
    uint8_t Flags() const { return flags; }

    // Bytes of the image (zeros where nothing lies).
    void Peek(uint64_t offset, void* out, size_t length) const {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t done = 0; done < length;) {
            const uint64_t at = offset + done;
            const size_t in = size_t(at % kPage);
            const size_t n = std::min<size_t>(length - done, kPage - in);
            auto it = pages.find(at / kPage);
            if (it == pages.end()) {
                std::memset(o + done, 0, n);
            } else {
                std::memcpy(o + done, it->second.data() + in, n);
            }
            done += n;
        }
    }
    // Changes the image; with `in` null, zeros. Pages past the cap are
    // dropped, but for those the mounted volume writes.
    void Poke(uint64_t offset, const void* in, size_t length, bool capped = true) {
        const auto* b = static_cast<const uint8_t*>(in);
        for (size_t done = 0; done < length;) {
            const uint64_t at = offset + done;
            const size_t into = size_t(at % kPage);
            const size_t n = std::min<size_t>(length - done, kPage - into);
            auto it = pages.find(at / kPage);
            if (it == pages.end() && (!capped || pages.size() < kMaxPages)) {
                it = pages.emplace(at / kPage, std::vector<uint8_t>(kPage)).first;
            }
            if (it != pages.end()) {
                if (b == nullptr) {
                    std::memset(it->second.data() + into, 0, n);
                } else {
                    std::memcpy(it->second.data() + into, b + done, n);
                }
            }
            done += n;
        }
    }
    // Offsets of the pages that hold bytes, in order.
    std::vector<uint64_t> PageOffsets() const {
        std::vector<uint64_t> out;
        out.reserve(pages.size());
        for (const auto& [page, data] : pages) {
            out.push_back(page * kPage);
        }
        return out;
    }

    // Writes tried so far, kept or not.
    uint64_t WritesTried() const { return tried; }
    void ForgetWrites() { tried = 0; }

    bool IsReadOnly() const override { return mode == Writes::kReadOnly; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++tried;
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr || offset > bytes || length > bytes - offset) {
            return api::kErrRead;
        }
        Peek(offset, buffer, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        ++tried;
        if (mode != Writes::kKept || offset > bytes || length > bytes - offset) {
            return api::kErrWrite;
        }
        Poke(offset, (flags & api::kRwZero) != 0 ? nullptr : buffer, length, false);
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

private:
    std::map<uint64_t, std::vector<uint8_t>> pages;
    uint64_t bytes;
    Writes mode;
    uint64_t tried = 0;
    uint8_t flags = 0;
};

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// What a facade and the drivers' checkers take, made once per process.
struct Services {
    core::TMemMgr* mm;
    core::TLog* log;
    core::StringManager* strings;
    api::ITime* clock;
};

inline const Services& Shared() {
    static const Services services = [] {
        auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        auto* log = new core::TLog("fuzz", 0);
        return Services{mm, log, api::MemNew<core::StringManager>(mm, mm, log), new FixedTime()};
    }();
    return services;
}

inline std::string Utf8(api::IBaseStringManager* sm, const VOZD::FileInfo& info) {
    char buffer[1200];
    uint64_t n = 0;
    sm->Convert(info.nameKind, info.name, info.nameLength, VOZD::kNameUtf8, buffer,
                sizeof(buffer) - 1, &n);
    return std::string(buffer, size_t(std::min<uint64_t>(n, sizeof(buffer) - 1)));
}

// Reads every attribute an object lists (names NUL-separated).
inline void ReadAttributes(VOZD::CFSObject* object, std::vector<char>& buffer) {
    uint32_t length = 0;
    if (object == nullptr ||
        object->ListEa(buffer.data(), uint32_t(buffer.size()), &length) != api::kOk) {
        return;
    }
    const std::string names(buffer.data(), std::min<size_t>(length, buffer.size()));
    for (size_t at = 0; at < names.size();) {
        const size_t end = std::min(names.find('\0', at), names.size());
        if (end > at) {
            uint32_t got = 0;
            object->GetEa(names.data() + at, uint32_t(end - at), buffer.data(),
                          uint32_t(buffer.size()), &got);
        }
        at = end + 1;
    }
}

struct WalkLimits {
    size_t folders = 1024;
    uint32_t entriesPerFolder = ~0u;
    uint64_t readBytes = 16u << 20;  // in all
    bool attributes = false;         // of every folder and file
};

// Walks the tree of a mounted facade: each folder once, every file opened,
// handed to `onFile` (when given) and read. Answers the path of the last
// file seen, empty when none.
inline std::string WalkTree(VOZD::CVOZD& facade, api::IBaseStringManager* strings,
                            const WalkLimits& limits = {},
                            const std::function<void(VOZD::VOZDFileHandle*)>& onFile = {}) {
    std::vector<std::string> pending{"/"};
    std::set<uint64_t> seen;
    std::vector<char> buffer(65536);
    uint64_t budget = limits.readBytes;
    std::string someFile;
    while (!pending.empty() && seen.size() < limits.folders) {
        const std::string dir = pending.back();
        pending.pop_back();
        if (limits.attributes) {
            VOZD::CDir* opened = nullptr;
            if (facade.OpenDir(VOZD::kNameUtf8, dir.c_str(), &opened) == api::kOk) {
                ReadAttributes(opened, buffer);
                facade.CloseDir(opened);
            }
        }
        VOZD::FileInfo info{};
        VOZD::VOZDSearchHandle* search = nullptr;
        if (facade.FindFirst(VOZD::kNameUtf8, (dir + "*").c_str(), &info, &search, 0) != api::kOk) {
            continue;
        }
        uint32_t entries = 0;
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
            if (limits.attributes) {
                ReadAttributes(handle->file, buffer);
            }
            if (onFile) {
                onFile(handle);
            }
            for (size_t done = 1; done != 0 && budget > 0;) {
                done = 0;
                if (facade.Read(&done, buffer.data(), buffer.size(), handle) != api::kOk) {
                    break;
                }
                budget -= std::min<uint64_t>(budget, done);
            }
            facade.Close(handle);
        } while (++entries < limits.entriesPerFolder && facade.FindNext(search, &info) == api::kOk);
        facade.FindClose(search);
    }
    return someFile;
}

// The volume's facts and, a window at a time, its used-block bitmap.
inline void AskVolume(VOZD::CVOZD& facade) {
    uint64_t freeClusters = 0;
    uint64_t totalClusters = 0;
    char label[300];
    uint8_t serial[16];
    facade.GetVolumeInfo(&freeClusters, &totalClusters, nullptr, serial, sizeof(serial), nullptr,
                         VOZD::kNameUtf8, label, sizeof(label), nullptr, nullptr);
    std::vector<uint8_t> bits(8 + 65536);
    for (uint64_t first = 0; first < std::min<uint64_t>(totalClusters, 1u << 30);
         first += 65536 * 8) {
        const uint32_t from = uint32_t(first);
        size_t got = 0;
        const api::Result r = facade.FsIoControl(VOZD::kIoGetVolumeBitmap, &from, sizeof(from),
                                                 bits.data(), bits.size(), &got);
        if (r != api::kOk && r != api::kErrMoreData) {
            break;
        }
    }
}

// Mounts a read-only image as the driver of `fsType` and walks it whole,
// attributes too. Aborts if the image was written: a reader never writes.
inline void MountAndWalk(PagedImage* image, uint64_t fsType) {
    const Services& s = Shared();
    api::IDeviceRWBlock* devices[1] = {image};
    {
        VOZD::CVOZD facade(s.mm, VOZD::UInterface{s.mm, s.strings, s.log, nullptr, s.clock});
        uint64_t type = 0;
        if (facade.Init(devices, 1, fsType, &type, 0, nullptr) == api::kOk) {
            WalkLimits limits;
            limits.attributes = true;
            WalkTree(facade, s.strings, limits);
            AskVolume(facade);
        }
        facade.Dtor();
    }
    if (image->WritesTried() != 0) {
        std::abort();  // a read-only image was written
    }
}

}  // namespace vozd_fuzz
