/*
 * Appends records of pending acts to a log file, and later loads that file whole and walks it. The
 * writing and reading sides share only the path: Put opens, checks, appends and closes within one
 * call, while Get and GetActCodes work on the buffer that LoadLog filled. Both readers step with
 * RecordAt, which checks bounds, and test signature and version themselves. Get moves one read
 * position past records of either kind, so a second pass for the other kind needs a new LoadLog;
 * GetActCodes keeps its own position and does not disturb Get.
 */
#include "restart_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/log_host.h"
#include "stub1/model_root.h"
#include "zodure/zodure.h"

namespace {

// Far above any queue of act records; a larger file is not a restart log.
constexpr uint64_t kMaxFileSize = 64ull << 20;

const char kSignature[4] = {'I', 'N', 'F', '1'};

}  // namespace

// Judges the open descriptor rather than the path, so the file that passes is the very one read or
// written afterwards. For the right owner, mode 0644 passes and 0620 fails on its group write bit.
uint32_t CheckTrustedFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return api::kEngCannotOpen;
    }
    if (!S_ISREG(st.st_mode)) {
        return api::kEngAccessDenied;
    }
    const uid_t me = ::geteuid();
    if ((st.st_uid != 0 && st.st_uid != me) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return api::kEngAccessDenied;
    }
    return 0;
}

CRestartLog::CRestartLog(int32_t mode, PhysicalActTest isPhysical)
    : m_mode(mode), m_isPhysical(isPhysical) {
    std::string path = g_currentDirectory ? g_currentDirectory : "";
    // Nothing is put between directory and name, so the directory must bring its own trailing
    // slash.
    path += g_RestartLogName ? g_RestartLogName : "restart.log";
    size_t n = path.size() < sizeof m_path ? path.size() : sizeof m_path - 1;
    std::memcpy(m_path, path.c_str(), n);
    m_path[n] = '\0';
}

CRestartLog::~CRestartLog() {
    std::free(m_contents);
}

uint32_t CRestartLog::Open(bool create, int64_t* fd) const {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Mode 0600
    // matters only when the file is created, and it satisfies CheckTrustedFile.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    *fd = utf8_open(m_path, flags, 0600);
    return *fd < 0 ? api::kEngCannotOpen : 0;
}

uint32_t CRestartLog::Put(int32_t act, const void* params, size_t length) {
    // Keeps the sum below from wrapping: the longest length accepted is 4294967295 - 23 =
    // 4294967272.
    if (length > UINT32_MAX - kRestartHeadSize - kRestartTailSize ||
        (params == nullptr && length != 0)) {
        return 0x10060;
    }
    const uint32_t size = uint32_t(length) + kRestartHeadSize + kRestartTailSize;
    std::vector<uint8_t> record;
    try {
        // The zero fill also supplies the three tail bytes, which nothing below writes. Ten bytes
        // of parameters give a record of 33.
        record.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return api::kEngNoMemory;
    }

    int64_t fd = -1;
    int tries = m_mode ? 2 : 1;
    uint32_t r = api::kEngCannotOpen;
    for (int i = 0; i < tries && r != 0; ++i) {
        // An existing file is preferred and creation is the fallback, so one round makes up to two
        // open calls and a set mode allows four.
        r = Open(false, &fd);
        if (r != 0) {
            r = Open(true, &fd);
        }
    }
    if (r != 0) {
        return api::kEngCannotOpen;
    }
    if ((r = CheckTrustedFile(int(fd))) != 0) {
        utf8_close(fd);
        return r;
    }
    if (utf8_lseek64(fd, 0, SEEK_END) < 0) {
        r = errno != 0 ? uint32_t(errno) : api::kEngWrite;
        utf8_close(fd);
        return r;
    }
    std::memcpy(record.data(), kSignature, 4);
    base::StoreLe32(record.data() + 4, GetStubVersionValue());
    base::StoreLe32(record.data() + 8, size);
    base::StoreLe32(record.data() + 12, uint32_t(act));
    base::StoreLe32(record.data() + 16, uint32_t(length));
    if (length != 0) {
        std::memcpy(record.data() + kRestartHeadSize, params, length);
    }
    // The record goes out in a single write, and a short count is reported as a failure like an
    // error is.
    if (utf8_write(fd, record.data(), size) != int64_t(size)) {
        r = api::kEngWrite;
    }
    ::fsync(int(fd));
    utf8_close(fd);
    return r;
}

uint32_t CRestartLog::LoadLog() {
    // The old buffer goes first, so pointers handed out by Get die here even when the load then
    // fails, and a failed load leaves no contents.
    std::free(m_contents);
    m_contents = nullptr;
    m_loadedSize = 0;
    m_readPos = 0;
    int64_t fd = utf8_open(m_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return api::kEngCannotOpen;
    }
    uint32_t r = CheckTrustedFile(int(fd));
    struct stat st;
    if (r == 0 && ::fstat(int(fd), &st) != 0) {
        r = api::kEngCannotOpen;
    }
    if (r == 0 && uint64_t(st.st_size) > kMaxFileSize) {
        r = api::kEngRestartLogFormat;
    }
    uint8_t* buffer = nullptr;
    uint64_t size = r == 0 ? uint64_t(st.st_size) : 0;
    if (r == 0) {
        // An empty file still gets one byte, so that a null result can only mean lack of memory
        // and m_contents is set after every successful load.
        buffer = static_cast<uint8_t*>(std::malloc(size ? size : 1));
        if (buffer == nullptr) {
            r = api::kEngNoMemory;
        }
    }
    for (uint64_t done = 0; r == 0 && done < size;) {
        int64_t got = utf8_read(fd, buffer + done, size - done);
        // Zero before all bytes have arrived means the file became shorter since fstat, which
        // counts as a read error.
        if (got <= 0) {
            r = api::kEngRead;
        } else {
            done += uint64_t(got);
        }
    }
    utf8_close(fd);
    if (r != 0) {
        std::free(buffer);
        return r;
    }
    m_contents = buffer;
    m_loadedSize = size;
    return 0;
}

CRestartLog::Check CRestartLog::RecordAt(uint64_t pos, uint32_t* size) const {
    if (pos >= m_loadedSize) {
        return Check::kEnd;
    }
    const uint64_t left = m_loadedSize - pos;
    // Twelve bytes are what it takes to read the size field at offset 8.
    if (left < 12) {
        return Check::kBad;
    }
    const uint8_t* p = m_contents + pos;
    uint32_t s = base::LoadLe32(p + 8);
    // A zero size ends the log like the end of the file does, whatever follows it.
    if (s == 0) {
        return Check::kEnd;
    }
    // The whole record, its head and its parameters lie inside the file.
    if (s < kRestartHeadSize || s > left) {
        return Check::kBad;
    }
    uint32_t length = base::LoadLe32(p + 16);
    // The sum is made in 64 bits, so a stored length near 2^32 cannot wrap around to match a small
    // size.
    if (uint64_t(length) + kRestartHeadSize + kRestartTailSize != s) {
        return Check::kBad;
    }
    *size = s;
    return Check::kRecord;
}

uint32_t CRestartLog::Get(_RESTART_INFO** out, int32_t physical) {
    if (out) {
        *out = nullptr;
    }
    if (m_contents == nullptr) {
        return 0;
    }
    for (;;) {
        uint32_t size = 0;
        Check c = RecordAt(m_readPos, &size);
        if (c == Check::kEnd) {
            return 0;
        }
        if (c == Check::kBad) {
            // Nothing after a damaged record can be trusted.
            m_readPos = uint32_t(m_loadedSize);
            return api::kEngRestartLogFormat;
        }
        const uint8_t* p = m_contents + m_readPos;
        // The position moves before the record is judged, so a record with a wrong signature or
        // version is reported once and the next call goes on behind it.
        m_readPos += size;
        bool isPhysical = IsPhysical(int32_t(base::LoadLe32(p + 12)));
        // The kind is compared before signature and version, so a foreign record of the other kind
        // is passed over without an error.
        if (int32_t(isPhysical ? 1 : 0) != (physical ? 1 : 0)) {
            continue;
        }
        if (std::memcmp(p, kSignature, 4) != 0) {
            return api::kEngRestartLogFormat;
        }
        if (base::LoadLe32(p + 4) != GetStubVersionValue()) {
            return api::kEngIncompatibleVersion;
        }
        if (out) {
            *out = reinterpret_cast<_RESTART_INFO*>(const_cast<uint8_t*>(p));
        }
        return 0;
    }
}

// Call it with null first to learn how many codes to make room for. A bad record late in the file
// turns the result into 0 even though codes may already be partly filled.
uint32_t CRestartLog::GetActCodes(uint32_t* codes) {
    if (m_contents == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    uint64_t pos = 0;
    for (;;) {
        uint32_t size = 0;
        Check c = RecordAt(pos, &size);
        if (c == Check::kEnd) {
            return count;
        }
        const uint8_t* p = m_contents + pos;
        if (c == Check::kBad || std::memcmp(p, kSignature, 4) != 0 ||
            base::LoadLe32(p + 4) != GetStubVersionValue()) {
            return 0;
        }
        uint32_t act = base::LoadLe32(p + 12);
        if (IsPhysical(int32_t(act))) {
            if (codes) {
                codes[count] = act;
            }
            ++count;
        }
        pos += size;
    }
}

void CRestartLog::RemoveLog() {
    utf8_remove(m_path);
}
