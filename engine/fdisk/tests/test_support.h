// Test devices over image files and memory, the memory manager and log the
// library is handed, and helpers to run the partitioning tools.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "core/log_channel.h"
#include "core/log_stream.h"
#include "core/mem_mgr.h"
#include "enginetest/cut_device.h"
#include "enginetest/file_device.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/guid_text.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace fdisk_test {

// Answers the device controls the library sends: 512 a random identifier,
// 513 a made-up geometry, 519 counted, everything else not supported.
class DiskControls {
public:
    explicit DiskControls(uint32_t sectorSize) : m_sectorSize(sectorSize) {}

    api::Result Answer(size_t code, void* out, size_t outLength, size_t* returned, uint64_t bytes) {
        if (returned != nullptr) {
            *returned = 0;
        }
        switch (code) {
            case api::RWIOCTL_NEW_GUID: {
                if (!answerGuid) {
                    return api::kErrNotSupported;
                }
                if (outLength < 16) {
                    return api::kErrBufferTooSmall;
                }
                for (size_t i = 0; i < 16; ++i) {
                    static_cast<uint8_t*>(out)[i] = uint8_t(m_random());
                }
                *returned = 16;
                return api::kOk;
            }
            case api::RWIOCTL_GET_DISK_INFO: {
                if (outLength < sizeof(api::DISK_INFORMATION)) {
                    return api::kErrBufferTooSmall;
                }
                api::DISK_INFORMATION info{};
                info.bytesPerSector = m_sectorSize;
                info.totalSectors = bytes / m_sectorSize;
                info.mediaType = mediaType;
                info.tracksPerCylinder = 255;
                info.sectorsPerTrack = 63;
                info.cylinders = info.totalSectors / (255 * 63);
                info.diskNumber = 3;
                std::memcpy(out, &info, sizeof info);
                *returned = sizeof info;
                return api::kOk;
            }
            case api::RWIOCTL_UPDATE_DISK:
                ++updates;
                return api::kOk;
            default:
                return api::kErrNotSupported;
        }
    }

    bool answerGuid = true;
    uint32_t mediaType = 12;
    int updates = 0;

protected:
    uint32_t m_sectorSize;
    std::mt19937 m_random{12345};
};

class DeviceBase : public api::IDeviceRWBlock, public DiskControls {
public:
    explicit DeviceBase(uint32_t sectorSize = 512) : DiskControls(sectorSize) {}
    virtual ~DeviceBase() = default;

    bool IsReadOnly() const override { return readOnly; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    api::Result IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                          size_t* returned) override {
        return Answer(code, out, outLength, returned, GetNumberOfBytes());
    }

    bool readOnly = false;
    int writes = 0;
};

// A device over an existing image file (sparse files for big disks); every
// write asked for counts in writeCalls.
class FileDevice : public testing_dev::FileDevice, public DiskControls {
public:
    explicit FileDevice(const std::string& path, uint32_t sectorSize = 512)
        : testing_dev::FileDevice(path, Options{sectorSize, false, false, false}),
          DiskControls(sectorSize) {}
    api::Result IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                          size_t* returned) override {
        return Answer(code, out, outLength, returned, GetNumberOfBytes());
    }
};

// A device over bytes in memory.
class MemDevice : public DeviceBase {
public:
    explicit MemDevice(std::vector<uint8_t> data, uint32_t sectorSize = 512)
        : DeviceBase(sectorSize), bytes(std::move(data)) {}
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ++writes;
        if (readOnly) {
            return api::kErrReadOnly;
        }
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrWrite;
        }
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }

    std::vector<uint8_t> bytes;
};

class CaptureStream : public core::TLogStream {
public:
    using core::TLogStream::Out;
    void Out(core::TLog::t_msg_descr* record, const char* line) override {
        text += line;
        if (record->errorKind != core::TLog::kKindNone) {
            ++errors;
        }
    }
    std::string text;
    int errors = 0;
};

// A memory manager (every block returned is checked at the end) and a log
// whose lines are kept.
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_mm = new core::TMemMgr(nullptr, 0);
        m_log = new core::TLog("fdisk", 0xFFFFFFFF);
        m_log->AddStream(&m_capture);
    }
    void TearDown() override {
        api::IMemoryManager::MemStat stat{};
        m_mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory not returned to the manager";
        m_log->DelStream(&m_capture);
        m_log->Release();
        m_mm->Release();
    }

    core::TMemMgr* m_mm = nullptr;
    core::TLog* m_log = nullptr;
    CaptureStream m_capture;
};

// A layout buffer freed through the manager it came from.
template <class T>
struct Layout {
    explicit Layout(api::IBaseMemoryManager* m) : mm(m) {}
    ~Layout() { mm->Free(p); }
    Layout(const Layout&) = delete;
    T* operator->() const { return p; }
    api::IBaseMemoryManager* mm;
    T* p = nullptr;
    uint64_t size = 0;
};

struct ToolResult {
    int status = -1;
    std::string out;
};

// Runs a shell command, stdout and stderr together.
inline ToolResult Shell(const std::string& command) {
    ToolResult r;
    r.status = plat::testing::RunShell(command, &r.out);
    return r;
}

inline bool HaveTool(const char* name) {
    return plat::testing::HaveTool(name);
}

// Tools of util-linux and gdisk live in sbin, which a test's PATH may lack.
inline std::string Tool(const char* name) {
    return std::string("PATH=\"$PATH:/usr/sbin:/sbin\" ") + name;
}

#define REQUIRE_TOOL(name) ORV_REQUIRE_TOOL(name)

// A temporary folder removed with what it holds.
class TempDir {
private:
    plat::testing::TempDir m_folder;

public:
    std::string File(const std::string& name) const { return path + "/" + name; }
    const std::string path = m_folder.path();
};

// A sparse image of the given size.
inline bool MakeImage(const std::string& path, uint64_t bytes) {
    return Shell("truncate -s " + std::to_string(bytes) + " '" + path + "'").status == 0;
}

// SHA-256 of an image's contents, for "nothing was written" checks; sparse
// images of gigabytes cost only the data written to them.
inline std::string ImageSha256(const std::string& path) {
    std::string digest = plat::testing::SparseSha256Of(path);
    EXPECT_EQ(digest.size(), 64u) << "no SHA-256 of " << path;
    return digest;
}

inline std::string GuidUpper(const core::GUID& g) {
    char text[37];
    Guid2String(&g, text, sizeof text, 1);
    return text;
}

inline std::string NameOf(const api::PARTITION_INFORMATION_GPT& gpt) {
    std::string s;
    for (uint16_t u : gpt.Name) {
        if (u == 0) {
            break;
        }
        s += char(u);
    }
    return s;
}

}  // namespace fdisk_test
