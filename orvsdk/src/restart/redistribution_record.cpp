#include "redistribution_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "restart_log.h"
#include "stub1/model_root.h"
#include "zodure/zodure.h"

namespace restart_record {

namespace {

constexpr char kName[] = "redistribution.rec";
constexpr char kMagic[8] = {'O', 'R', 'V', 'R', 'D', 'R', '0', '1'};
constexpr size_t kHead = 28;
constexpr size_t kMaxSize = kHead + RedistributionRecord::kMaxElements * 16 +
                            (RedistributionRecord::kMaxElements - 1) * 8 + 8 + 4;

uint32_t Fnv(const uint8_t* bytes, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ bytes[i]) * 16777619u;
    }
    return h;
}

size_t SizeOf(uint32_t count) {
    return kHead + size_t(count) * 16 + size_t(count - 1) * 8 + 8 + 4;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

bool WriteAll(int64_t fd, const uint8_t* bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        const int64_t w = utf8_write(fd, bytes + done, n - done);
        if (w <= 0) {
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// The folder's entry for a rename or removal on the medium too.
void SyncFolder(const std::string& path) {
    const int64_t dir = utf8_open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(int(dir));
        utf8_close(dir);
    }
}

}  // namespace

std::string PathIn(const std::string& folder) {
    if (!folder.empty()) {
        return folder + kName;
    }
    return std::string(g_currentDirectory != nullptr ? g_currentDirectory : "") + kName;
}

bool Load(const std::string& path, RedistributionRecord* record) {
    if (record == nullptr) {
        return false;
    }
    const int64_t fd = utf8_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::vector<uint8_t> bytes(kMaxSize + 1);
    size_t n = 0;
    bool ok = CheckTrustedFile(int(fd)) == 0;
    while (ok && n < bytes.size()) {
        const int64_t r = utf8_read(fd, bytes.data() + n, bytes.size() - n);
        if (r < 0) {
            ok = false;
        } else if (r == 0) {
            break;
        } else {
            n += size_t(r);
        }
    }
    utf8_close(fd);
    if (!ok || n < kHead || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        return false;
    }
    const uint32_t count = base::LoadLe32(bytes.data() + 8);
    if (count < 2 || count > RedistributionRecord::kMaxElements || n != SizeOf(count) ||
        base::LoadLe32(bytes.data() + n - 4) != Fnv(bytes.data(), n - 4)) {
        return false;
    }
    RedistributionRecord out;
    out.count = count;
    std::memcpy(out.disk, bytes.data() + 12, 16);
    const uint8_t* at = bytes.data() + kHead;
    for (uint32_t i = 0; i < count; ++i, at += 16) {
        std::memcpy(out.elements[i], at, 16);
    }
    for (uint32_t i = 0; i + 1 < count; ++i, at += 8) {
        out.gaps[i] = base::LoadLe64(at);
    }
    out.partnerEnd = base::LoadLe64(at);
    *record = out;
    return true;
}

uint32_t Store(const std::string& path, const RedistributionRecord& record) {
    if (record.count < 2 || record.count > RedistributionRecord::kMaxElements) {
        return api::kEngBadParam;
    }
    std::vector<uint8_t> bytes(SizeOf(record.count));
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    base::StoreLe32(bytes.data() + 8, record.count);
    std::memcpy(bytes.data() + 12, record.disk, 16);
    uint8_t* at = bytes.data() + kHead;
    for (uint32_t i = 0; i < record.count; ++i, at += 16) {
        std::memcpy(at, record.elements[i], 16);
    }
    for (uint32_t i = 0; i + 1 < record.count; ++i, at += 8) {
        base::StoreLe64(at, record.gaps[i]);
    }
    base::StoreLe64(at, record.partnerEnd);
    base::StoreLe32(at + 8, Fnv(bytes.data(), bytes.size() - 4));

    const std::string fresh = path + ".new";
    utf8_unlink(fresh.c_str());
    const int64_t fd =
        utf8_open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return api::kEngCannotOpen;
    }
    const bool written = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(int(fd)) == 0;
    utf8_close(fd);
    if (!written || utf8_rename(fresh.c_str(), path.c_str()) != 0) {
        utf8_unlink(fresh.c_str());
        return api::kEngWrite;
    }
    SyncFolder(path);
    return 0;
}

uint32_t Clear(const std::string& path) {
    if (utf8_unlink(path.c_str()) != 0 && errno != ENOENT) {
        return api::kEngWrite;
    }
    SyncFolder(path);
    return 0;
}

}  // namespace restart_record
