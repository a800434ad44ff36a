// The 32-bit value a caller keeps across runs of the engine (acts 366 and
// 367). It lives in a file of the engine's data folder, never on a disk:
// a sector of a disk belongs to its boot code or its partitions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/model_root.h"
#include "stub1man.h"

namespace {

constexpr char kSignature[4] = {'S', 'R', 'E', 'P'};
constexpr char kFileName[] = "persistent-value.bin";

std::string FilePath() {
    std::string folder = CModelRoot::DataFolder();
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder + kFileName;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The stored value: 1 with it, 0 when none is stored, -1 for a file that
// is not one of ours (left as it is).
int ReadValue(const std::string& path, uint32_t* value) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    struct stat st {};
    uint8_t bytes[9] = {};
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 8) {
        n = ::read(fd, bytes, sizeof bytes);
    }
    ::close(fd);
    if (n != 8 || std::memcmp(bytes, kSignature, 4) != 0) {
        return -1;
    }
    std::memcpy(value, bytes + 4, 4);
    return 1;
}

// The new file goes in whole, or the old one stays.
bool WriteValue(const std::string& path, uint32_t value) {
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    uint8_t bytes[8];
    std::memcpy(bytes, kSignature, 4);
    std::memcpy(bytes + 4, &value, 4);
    bool ok = WriteAll(fd, bytes, sizeof bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

}  // namespace

// Save (366) stores the caller's value; load (367) hands the stored one to
// the caller and forgets it. Nothing is written while writes are off: a
// save then reports that it stored nothing, a load leaves the value stored.
uint32_t CStubMan::SaveLoadPersistentData(bool save, void* record) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const std::string path = FilePath();
    const bool writes = CBaseObj::m_writeEnable != 0;
    if (save) {
        if (!writes) {
            return api::kEngNotSupported;
        }
        uint32_t value = 0;
        std::memcpy(&value, record, sizeof value);
        ::mkdir(CModelRoot::DataFolder().c_str(), 0700);
        return WriteValue(path, value) ? 0 : ORV_ERROR(api::kEngFileIo);
    }
    uint32_t stored = 0;
    const int found = ReadValue(path, &stored);
    if (found < 0) {
        return ORV_ERROR(api::kEngFileIo);
    }
    if (found == 0) {
        return 0;
    }
    if (writes && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return ORV_ERROR(api::kEngFileIo);
    }
    std::memcpy(record, &stored, sizeof stored);
    return 0;
}
