// What the commands of orv_copy share: image files as devices, the engine's
// services, mounting and argument helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/log_channel.h"
#include "core/log_stream.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "core/string_manager.h"
#include "core/time_manager.h"
#include "crypto/crypt_factory.h"
#include "hash/hash_factory.h"
#include "ite/file_copy.h"
#include "ite/index_file.h"
#include "ite/ite_status.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"

namespace orvcopy {

inline constexpr uint64_t kJournalMount = 0x20000000;  // the NTFS driver's block journal
inline constexpr uint64_t kAllTypes = 0x1F2FE;

inline uint64_t g_cutAfter = 0;
inline uint64_t g_writes = 0;
inline uint64_t g_writtenBytes = 0;

inline void CountWrite(size_t bytes) {
    g_writtenBytes += bytes;
    if (++g_writes == g_cutAfter)
        _exit(99);
}

// A whole image file as a device of 512-byte sectors.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    ImageDevice(int fd, uint64_t length, bool writable, bool grows = false)
        : m_fd(fd), m_length(length), m_writable(writable), m_grows(grows) {}
    bool IsReadOnly() const override { return !m_writable; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_length; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr)
            return api::kOk;
        if (offset > m_length || length > m_length - offset)
            return api::kErrRead;
        auto* p = static_cast<uint8_t*>(buffer);
        for (size_t done = 0; done < length;) {
            const ssize_t n = pread(m_fd, p + done, length - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return api::kErrRead;
            done += size_t(n);
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (m_grows && m_writable && offset <= m_length && length > m_length - offset)
            m_length = offset + length;
        if (!m_writable || offset > m_length || length > m_length - offset)
            return api::kErrWrite;
        static const uint8_t kZeros[65536] = {};
        const auto* p = static_cast<const uint8_t*>(buffer);
        for (size_t done = 0; done < length;) {
            const size_t piece =
                p != nullptr ? length - done : std::min(length - done, sizeof kZeros);
            const ssize_t n =
                pwrite(m_fd, p != nullptr ? p + done : kZeros, piece, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return api::kErrWrite;
            done += size_t(n);
        }
        CountWrite(length);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        if (m_writable && fsync(m_fd) != 0)
            return api::kErrWrite;
        return api::kOk;
    }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    int m_fd;
    uint64_t m_length;
    bool m_writable;
    bool m_grows;  // an index file: writes past the end extend it
};

struct Image {
    int fd = -1;
    ImageDevice* device = nullptr;
    ~Image() {
        delete device;
        if (fd >= 0)
            close(fd);
    }
    bool Open(const std::string& path, bool writable, bool create = false) {
        fd = create ? open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)
                    : open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            std::fprintf(stderr, "orv_copy: %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        device = new ImageDevice(fd, uint64_t(st.st_size), writable || create, create);
        return true;
    }
};

// ORV_COPY_LOG=1: the engine's log on stderr.
class StderrStream final : public core::TLogStream {
public:
    void Out(core::TLog::t_msg_descr*, const char* line) override {
        std::fprintf(stderr, "%s\n", line);
    }
};

// The services of the engine the copy takes from its registry.
class Services {
public:
    Services() {
        const char* wanted = std::getenv("ORV_COPY_LOG");
        const bool logging = wanted != nullptr && *wanted != 0 && *wanted != '0';
        log = new core::TLog("orv_copy", logging ? 0xFFFFFFFF : 0);
        if (logging)
            log->AddStream(&stream);
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        strings = api::MemNew<core::StringManager>(mm, mm, log);
        core::TimeManager::Create(&time);
        registry = api::UInterface::Create(mm);
        registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(mm));
        registry->SaveInterface(api::kSvcLog, static_cast<api::ILog*>(log));
        registry->SaveInterface(api::kSvcStringManager, static_cast<api::IStringManager*>(strings));
        registry->SaveInterface(api::kSvcTime, time);
        registry->SaveInterface(api::kSvcMaskMiss, &status);
        // Index files check, pack and encipher their blocks with these.
        auto* m = static_cast<api::IMemoryManager*>(mm);
        if (arc::CreateCompressFactory(log, m, &compress) == 0)
            registry->SaveInterface(api::kSvcCompressFactory, compress);
        if (crypto::CreateCryptFactory(log, m, &crypt) == api::kOk)
            registry->SaveInterface(api::kSvcCryptFactory, crypt);
        if (hash::CreateHashFactory(log, m, &hashes) == api::kOk)
            registry->SaveInterface(api::kSvcHashFactory, hashes);
    }
    ~Services() {
        registry->Destroy();
        if (compress != nullptr)
            compress->Destroy();
        if (crypt != nullptr)
            crypt->Destroy();
        if (hashes != nullptr)
            hashes->Destroy();
        if (time != nullptr)
            time->Destroy();
        strings->Destroy();
        mm->Release();
        log->DelStream(&stream);
        log->Release();
    }
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    StderrStream stream;
    core::TLog* log = nullptr;
    core::TMemMgr* mm = nullptr;
    core::StringManager* strings = nullptr;
    api::ITime* time = nullptr;
    api::UInterface* registry = nullptr;
    api::ICompressFactory* compress = nullptr;
    api::ICryptFactory* crypt = nullptr;
    api::IHashFactory* hashes = nullptr;
    ite::IteStatus status{};
};

// An include mask that selected nothing: named on stderr, the copy goes on.
inline api::Result MaskMissed(uint64_t, const uint16_t* mask, uint32_t* answer, ite::IteStatus*) {
    std::string text;
    for (const uint16_t* p = mask; p != nullptr && *p != 0; ++p)
        text += *p < 0x80 ? char(*p) : '?';
    std::fprintf(stderr, "orv_copy: mask matched nothing: %s\n", text.c_str());
    if (answer != nullptr)
        *answer = 0;
    return api::kOk;
}

// A mounted volume of an image, handed to the copy as a file system.
class Mounted {
public:
    explicit Mounted(Services& s) : m_volume(s.mm, s.registry) {}
    ~Mounted() {
        if (m_mounted)
            m_volume.FlushAll();
        m_volume.Dtor();
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    api::Result Mount(api::IDeviceRWBlock* device, uint64_t flags) {
        api::IDeviceRWBlock* devices[1] = {device};
        uint64_t type = 0, status = 0;
        const api::Result r = m_volume.Init(devices, 1, kAllTypes, &type, flags, &status);
        m_mounted = r == api::kOk;
        return r;
    }
    api::Result Unmount() {
        api::Result r = m_mounted ? m_volume.FlushAll() : api::kOk;
        m_volume.Dtor();
        m_mounted = false;
        return r;
    }
    VOZD::CFileSystem* Fs() const { return m_volume.GetFileSystem(); }

private:
    VOZD::CVOZD m_volume;
    bool m_mounted = false;
};

// A multistring of UTF-8 strings, null when empty.
struct MultiString {
    std::string bytes;
    void Add(const std::string& s) {
        bytes += s;
        bytes.push_back('\0');
    }
    const void* Get() {
        if (bytes.empty())
            return nullptr;
        if (bytes.size() < 2 || bytes[bytes.size() - 2] != '\0')
            bytes.push_back('\0');
        return bytes.data();
    }
};

inline int Fail(const char* what, api::Result r) {
    std::fprintf(stderr, "orv_copy: %s: 0x%08X\n", what, unsigned(r));
    return 1;
}

inline bool ParseNumber(const char* text, uint64_t* out) {
    if (text == nullptr || *text == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != 0)
        return false;
    *out = v;
    return true;
}

inline std::string Utf8(const uint16_t* units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The commands kept in files of their own; each takes the words after its
// name and answers the exit status.
int CmdVolume(const std::vector<std::string>& args);
int CmdConvert(const std::vector<std::string>& args);
int CmdResume(const std::vector<std::string>& args);
int CmdEstimateMin(const std::vector<std::string>& args);
int CmdMerge(const std::vector<std::string>& args);
int CmdSplit(const std::vector<std::string>& args);
int CmdEstimateSplit(const std::vector<std::string>& args);
int CmdSectorDiff(const std::vector<std::string>& args);
int CmdFileSync(const std::vector<std::string>& args);
int CmdSyncState(const std::vector<std::string>& args);
// File-block dedup (orv_copy_dedup.cpp).
int CmdDedup(const std::vector<std::string>& args);
int CmdDedupFiles(const std::vector<std::string>& args);
int CmdFacetTest(const std::vector<std::string>& args);
// The layout copy and the partition increment between two images.
int CmdDiskExtents(const std::vector<std::string>& args);
int CmdIncrement(const std::vector<std::string>& args);
// Two-disk copies through the engine's acts.
int CmdDisk(const std::vector<std::string>& args);
int CmdPartition(const std::vector<std::string>& args);
int CmdDiskEx(const std::vector<std::string>& args);
int CmdDiskLimits(const std::vector<std::string>& args);
int CmdDiskExcludes(const std::vector<std::string>& args);

}  // namespace orvcopy
