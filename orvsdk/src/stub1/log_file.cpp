#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "archive/arc_file.h"
#include "base_obj.h"
#include "core/api/result_codes.h"
#include "log_host.h"
#include "model_root.h"
#include "part.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/vhd/drive_address.h"
#include "sysvol/sysvol.h"
#include "zodure/zodure.h"

ObjID_tag CLogFileBasic::m_logsPartitionId{};
int32_t CLogFileBasic::m_FlushVOZD_Lock = 0;
CLogFileShared* CLogFile::m_superLog = nullptr;
char CLogFileShared::m_pid[64] = {};

namespace {

constexpr mode_t kLogFileMode = 0644;

std::atomic<uint64_t> g_logSyncNanos{0};

uint8_t LogMode() {
    return CModelRoot::GetLayout()->u8(layout::kOffLogsWriteMode);
}

// Copies at most size - 1 bytes and terminates.
void CopyText(char* dst, size_t size, const char* src) {
    size_t n = src ? strnlen(src, size - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

// The tag goes into a file name: separators would move the file out of
// the logs folder.
std::string SafeTag(const char* tag) {
    std::string out = tag;
    for (char& c : out) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    return out;
}

// A log file the engine may append to: a regular file of its own user.
bool OwnedRegularFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    if (st.st_mode & 022) {
        // Older logs may have been left writable by anyone.
        ::fchmod(fd, st.st_mode & 0755);
    }
    return true;
}

// Each log's file stays open from one flush to the next, while its path
// still names that file (a log removed, renamed or replaced meanwhile is
// opened again at its path).
struct KeptFile {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
std::mutex g_kept_mutex;
// Logs are printed and flushed from more than one thread (the disc
// writer's cache thread prints into the shared log), and a print may flush.
std::recursive_mutex g_print_mutex;
std::map<const void*, KeptFile>& KeptFiles() {
    static auto* files = new std::map<const void*, KeptFile>;
    return *files;
}

void ForgetKeptFile(const void* log) {
    std::lock_guard lock(g_kept_mutex);
    auto kept = KeptFiles().find(log);
    if (kept != KeptFiles().end()) {
        utf8_close(kept->second.fd);
        KeptFiles().erase(kept);
    }
}

// The kept file of a log when its path still names it, else -1.
int KeptFileAt(const void* log, const char* path) {
    std::lock_guard lock(g_kept_mutex);
    auto kept = KeptFiles().find(log);
    if (kept == KeptFiles().end()) {
        return -1;
    }
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_dev == kept->second.device && st.st_ino == kept->second.inode) {
        return kept->second.fd;
    }
    utf8_close(kept->second.fd);
    KeptFiles().erase(kept);
    return -1;
}

void KeepFile(const void* log, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        utf8_close(fd);
        return;
    }
    std::lock_guard lock(g_kept_mutex);
    KeptFiles()[log] = KeptFile{fd, st.st_dev, st.st_ino};
}

std::string Realpath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return {};
    }
    std::string out = real;
    std::free(real);
    return out;
}

bool IsFolder(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// --- CLogFileBasic ---------------------------------------------------------

CLogFileBasic::CLogFileBasic(const char* name, int32_t flushMode, int32_t reportErrors,
                             int32_t truncateFirst)
    : flush(flushMode), m_reportErrors(reportErrors), m_truncateFirst(truncateFirst) {
    m_pLock = VOZD_GetMutex();
    const char* given = name ? name : "";
    const _STUB_INIT_PARAMS* params = CModelRoot::GetStubInitParams();
    if (params && params->logNameTag && params->logNameTag[0] != '\0') {
        std::string base = given;
        std::string tag = SafeTag(params->logNameTag);
        if (tag[0] != '_') {
            tag.insert(0, "_");
        }
        size_t dot = base.rfind('.');
        if (dot == std::string::npos) {
            base += tag;
        } else {
            base.insert(dot, tag);
        }
        CopyText(m_fileName, sizeof m_fileName, base.c_str());
    } else {
        CopyText(m_fileName, sizeof m_fileName, given);
    }
}

CLogFileBasic::~CLogFileBasic() {
    CLogFileBasic::PurgeBuffers();
    ForgetKeptFile(this);
    if (m_pLock) {
        m_pLock->Release();
    }
}

void CLogFileBasic::PurgeBuffers() {
    for (uint8_t* block : m_blocks) {
        std::free(block);
    }
    m_blocks.clear();
    m_blockIndex = 0;
    m_blockUsed = 0;
    m_nothingBuffered = 1;
}

uint32_t CLogFileBasic::Print(const char* text) {
    if (m_FlushVOZD_Lock || text == nullptr || text[0] == '\0') {
        return 0;
    }
    const std::lock_guard guard(g_print_mutex);
    if (m_pLock) {
        m_pLock->Lock();
    }
    uint32_t result = 0;
    const size_t length = std::strlen(text);
    // Valid UTF-8 is written in the locale's encoding; anything else, or
    // what the locale cannot hold, goes in byte for byte.
    char* scratch = nullptr;
    size_t n = length;
    {
        int64_t need = utf8stombs(nullptr, text, 0);  // -1: not valid UTF-8
        if (need >= 0) {
            scratch = static_cast<char*>(std::malloc(size_t(need) + 1));
            if (scratch && utf8stombs(scratch, text, size_t(need) + 1) == need) {
                n = size_t(need);
            } else {
                std::free(scratch);
                scratch = nullptr;
            }
        }
    }
    if (scratch == nullptr) {
        scratch = static_cast<char*>(std::malloc(length + 1));
        if (scratch == nullptr) {
            if (m_pLock) {
                m_pLock->Unlock();
            }
            return 0;
        }
        std::memcpy(scratch, text, length + 1);
        n = length;
    }

    const char* p = scratch;
    while (n > 0 && m_blockIndex < int32_t(kLogBlockCount)) {
        if (m_blockUsed == int32_t(kLogBlockSize)) {
            // The current block is full: go on in the next one.
            if (++m_blockIndex == int32_t(kLogBlockCount)) {
                break;
            }
            m_blockUsed = 0;
        }
        if (m_blocks.size() <= size_t(m_blockIndex)) {
            auto* fresh = static_cast<uint8_t*>(std::calloc(1, kLogBlockSize));
            if (fresh == nullptr) {
                result = api::kEngNoMemory;
                break;
            }
            m_blocks.push_back(fresh);
        }
        uint8_t* block = m_blocks[size_t(m_blockIndex)];
        size_t room = kLogBlockSize - size_t(m_blockUsed);
        size_t piece = n < room ? n : room;
        std::memcpy(block + m_blockUsed, p, piece);
        m_blockUsed += int32_t(piece);
        p += piece;
        n -= piece;
        m_nothingBuffered = 0;
    }
    // Whatever did not fit is dropped until the next purge.

    if (flush == 1 || LogMode() == kLogModeAlways) {
        Flush(nullptr, 0);
    }
    std::free(scratch);
    if (m_pLock) {
        m_pLock->Unlock();
    }
    return Result(result);
}

uint32_t CLogFileBasic::Flush(CModelRoot* manager, int32_t force) {
    const std::lock_guard guard(g_print_mutex);
    manager = CModelRoot::FromRootHandle(reinterpret_cast<uintptr_t>(manager));
    if (m_FlushVOZD_Lock || m_nothingBuffered) {
        return 0;
    }
    if (LogMode() == kLogModeOff) {
        PurgeBuffers();
        return 0;
    }
    if (!m_locationResolved) {
        std::memset(&m_logsPartitionId, 0, sizeof m_logsPartitionId);
        char folder[kLogPathSize];
        uint32_t r = GetLogsLocation(manager, &m_logsPartitionId, folder);
        if (r != 0) {
            // Nothing written; the next flush tries again.
            return Result(r);
        }
        std::string full = std::string(folder) + m_fileName;
        CopyText(m_fullPath, sizeof m_fullPath, full.c_str());
        if (m_logsPartitionId.kind != 0) {
            m_onSystemVolume = 0;
            if (flush == 1) {
                flush = 0;
            }
        } else {
            int32_t on = 1;
            if (BIO_IsPathOnSystemVolume(m_fullPath, &on) == 0) {
                m_onSystemVolume = on ? 1 : 0;
            }
        }
        m_locationResolved = 1;
    }
    uint32_t r = m_logsPartitionId.kind != 0 ? FlushVOZD(manager, force) : FlushCRT(force);
    return Result(r);
}

uint32_t CLogFileBasic::FlushCRT(int32_t force) {
    if ((!force && g_FlushDisabled > 0) || (BIO_IsSystemFreezed() && m_onSystemVolume)) {
        return 0;
    }
    // Never through a link, and never someone else's file; truncation waits
    // until the file is known to be ours.
    int64_t fd = m_truncateFirst ? -1 : KeptFileAt(this, m_fullPath);
    const bool reused = fd >= 0;
    bool keep = false;
    if (!reused) {
        ForgetKeptFile(this);
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (m_truncateFirst ? 0 : O_APPEND);
        fd = utf8_open(m_fullPath, flags, kLogFileMode);
        if (fd < 0) {
            return api::kEngCannotOpen;
        }
        if (!OwnedRegularFile(int(fd)) || (m_truncateFirst && ::ftruncate(int(fd), 0) != 0)) {
            utf8_close(fd);
            return api::kEngCannotOpen;
        }
        // One opened to be written from its start is not kept: the next
        // flush appends.
        keep = !m_truncateFirst;
    }
    m_truncateFirst = 0;
    uint32_t result = 0;
    for (int32_t i = 0; i < int32_t(m_blocks.size()); ++i) {
        size_t n = i == m_blockIndex ? size_t(m_blockUsed) : kLogBlockSize;
        if (utf8_write(fd, m_blocks[i], n) != int64_t(n)) {
            result = api::kEngWrite;
            break;
        }
    }
    PurgeBuffers();
    // Flushed means on the disk: each flush ends with the file synced.
    const auto syncStart = std::chrono::steady_clock::now();
    ::fsync(int(fd));
    g_logSyncNanos += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - syncStart)
                                   .count());
    if (keep) {
        KeepFile(this, int(fd));
    } else if (!reused) {
        utf8_close(fd);
    }
    return result;
}

uint32_t CLogFileBasic::FlushVOZD(CModelRoot* manager, int32_t force) {
    m_FlushVOZD_Lock = 1;
    struct Unlock {
        ~Unlock() { CLogFileBasic::m_FlushVOZD_Lock = 0; }
    } unlock;
    if (manager == nullptr) {
        return api::kEngNotInitialised;
    }
    if (!force && g_FlushDisabled > 0) {
        return 0;
    }
    CBaseObj* obj = manager->GetObjByID(&m_logsPartitionId, 0, 0, nullptr);
    if (!CPartition::Valid(obj)) {
        return api::kEngBadParam;
    }
    auto* part = static_cast<CPartition*>(obj);
    part->EnableLock();
    uint32_t result = 0;
    api::IDeviceRWBlock* block = part->GetVolumeRWBlock(0, 1);
    if (block == nullptr) {
        result = part->GetLastError() ? part->GetLastError() : api::kEngCannotOpen;
    } else {
        std::unique_ptr<CNAFile> file(CreateVozdFile(block));
        if (!file) {
            result = api::kEngCannotOpen;
        } else {
            const uint32_t access = kNaReadWrite | 0x1000;
            uint32_t r = m_truncateFirst
                             ? file->OpenCreateFile(m_fullPath, kNaCreate, access, 0)
                             : file->OpenCreateFile(m_fullPath, kNaOpenExisting, access, 0);
            if (r != 0 && !m_truncateFirst) {
                r = file->OpenCreateFile(m_fullPath, kNaCreate, access, 0);
            }
            if (r != 0) {
                result = api::kEngCannotOpen;
            } else if ((r = file->SetFilePointer(file->GetFileSize())) != 0) {
                result = r;
            } else {
                m_truncateFirst = 0;
                for (int32_t i = 0; i < int32_t(m_blocks.size()); ++i) {
                    uint32_t n = i == m_blockIndex ? uint32_t(m_blockUsed) : kLogBlockSize;
                    if ((result = file->WriteFile(m_blocks[i], n)) != 0) {
                        break;
                    }
                }
                PurgeBuffers();
            }
            file->CloseFile();
        }
        part->ReleaseVolumeRWBlock();
    }
    part->DisableLock();
    return result;
}

uint32_t CLogFileBasic::GetLogsLocation(CModelRoot* manager, ObjID_tag* id, char* folder) {
    if (folder == nullptr) {
        return api::kEngBadParam;
    }
    char text[kLogPathSize];
    const _STUB_INIT_PARAMS* params = CModelRoot::GetStubInitParams();
    if (params && params->dataDirectory[0] != '\0') {
        CopyText(text, sizeof text, params->dataDirectory);
    } else {
        CopyText(text, sizeof text, CModelRoot::GetLayoutLogsDir());
    }
    std::string where;
    if (std::strncmp(text, "vozd:", 5) == 0) {
        if (manager == nullptr) {
            return api::kEngNotInitialised;
        }
        const char* rest = nullptr;
        ObjID_tag found{};
        if (uint32_t r = CreateObjIDFromAddress(text, &found, &rest, nullptr)) {
            return r;
        }
        if (id) {
            *id = found;
        }
        where = rest ? rest : "";
    } else {
        if (!IsFolder(text)) {
            std::unique_ptr<CNAFile> maker(CreateArcFile());
            if (maker) {
                maker->InternalMakeDir(text, 0);
            }
            if (!IsFolder(text)) {
                return api::kEngCannotOpen;
            }
        }
        where = Realpath(text);
        if (where.empty()) {
            return api::kEngCannotOpen;
        }
    }
    for (char& c : where) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (where.empty() || where.back() != '/') {
        where += '/';
    }
    if (where.size() >= kLogPathSize) {
        return api::kEngCannotOpen;
    }
    std::memcpy(folder, where.c_str(), where.size() + 1);
    return 0;
}

// --- CLogFile --------------------------------------------------------------

namespace {

// The engine-wide log calls write into these files through this sink.
class EngineLogFiles final : public ILogFileSink {
public:
    uint32_t Print(CLogFile* log, const char* text) override { return log->Print(text); }
    uint32_t Print(CLogFile* log, const char* format, va_list args) override {
        return log->Print(format, args);
    }
    // The runtime passes the value through untouched; the flush reads it
    // as a root handle.
    uint32_t Flush(CLogFile* log, CStubMan* manager, int32_t force) override {
        return log->Flush(reinterpret_cast<CModelRoot*>(manager), force);
    }
    CLogFile* Create(const char* fileName, int32_t flushMode) override {
        return new (std::nothrow) CLogFile(fileName, flushMode, 0, 0);
    }
    bool Physical() override {
        return CModelRoot::FromRootHandle(0) != nullptr && CBaseObj::m_writeEnable != 0;
    }
    const char* HostDescription() override { return LogGetOsDescription(); }
};

}  // namespace

CLogFile::CLogFile(const char* name, int32_t flushMode, int32_t reportErrors, int32_t truncateFirst)
    : CLogFileBasic(name, flushMode, reportErrors, truncateFirst) {
    // No handle exists before its sink does.
    static EngineLogFiles sink;
    SetLogFileSink(&sink);
    CopyText(m_shortName, sizeof m_shortName, name);
    if (m_superLog == nullptr && CModelRoot::GetLayout()->u8(layout::kOffAggregateLogs) != 0) {
        m_superLog = new (std::nothrow) CLogFileShared("super.log", 1, 0, 0);
    }
    if (m_superLog) {
        ++m_superLog->m_refCount;
    }
}

CLogFile::~CLogFile() {
    CLogFile::Flush(nullptr, 1);
    PurgeBuffers();
    if (m_superLog && --m_superLog->m_refCount <= 0) {
        delete m_superLog;
        m_superLog = nullptr;
    }
}

uint32_t CLogFile::Flush(CModelRoot* manager, int32_t force) {
    uint32_t r = CLogFileBasic::Flush(manager, force);
    if (m_superLog) {
        m_superLog->Flush(manager, force);
    }
    return r;
}

uint32_t CLogFile::Print(const char* text) {
    uint32_t r = CLogFileBasic::Print(text);
    if (m_superLog) {
        m_superLog->Print(m_shortName, text);
    }
    return r;
}

uint32_t CLogFile::Print(const char* format, va_list args) {
    char buffer[kLogBlockSize] = {};
    if (format == nullptr) {
        return 0;
    }
    utf8vsnprintf(buffer, sizeof buffer, format, args);
    return Print(static_cast<const char*>(buffer));
}

uint32_t CLogFile::PrintLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint32_t r = Print(format, args);
    va_end(args);
    return r;
}

// --- CLogFileShared --------------------------------------------------------

CLogFileShared::CLogFileShared(const char* name, int32_t flushMode, int32_t reportErrors,
                               int32_t truncateFirst)
    : CLogFileBasic(name, flushMode, reportErrors, truncateFirst) {
    if (m_pid[0] == '\0') {
        std::snprintf(m_pid, sizeof m_pid, "[%u]", unsigned(::getpid()));
    }
}

CLogFileShared::~CLogFileShared() {
    Flush(nullptr, 1);
}

uint32_t CLogFileShared::Print(const char* shortName, const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    char time[64] = "";
    GetStrTime(time);
    bool physical = CModelRoot::FromRootHandle(0) != nullptr && CBaseObj::m_writeEnable != 0;
    char head[160];
    int h = std::snprintf(head, sizeof head, "%s,%s,%s,%s,\"", time,
                          physical ? "physical" : "virtual", shortName ? shortName : "", m_pid);
    if (h < 0 || h >= int(sizeof head)) {
        return 0;
    }
    const size_t room = 4093 - size_t(h);
    uint32_t result = 0;
    const char* p = text;
    while (*p) {
        // A piece ends at the first CR or LF: one entry per line, whatever
        // the line ends are.
        size_t len = std::strcspn(p, "\r\n");
        // Long pieces go on over several lines rather than being lost.
        for (size_t off = 0; off < len;) {
            size_t n = len - off < room ? len - off : room;
            char line[kLogBlockSize];
            std::memcpy(line, head, size_t(h));
            std::memcpy(line + h, p + off, n);
            line[h + n] = '"';
            line[h + n + 1] = '\n';
            line[h + n + 2] = '\0';
            uint32_t r = CLogFileBasic::Print(line);
            if (result == 0) {
                result = r;
            }
            off += n;
        }
        p += len;
        if (*p) {
            ++p;
        }
    }
    return Result(result);
}

// --- Flush control ---------------------------------------------------------

uint64_t LogSyncNanos() {
    return g_logSyncNanos.load();
}

int32_t Stub_IsLogsEnabled() {
    return LogMode() != kLogModeOff ? 1 : 0;
}

// --- Truncation ------------------------------------------------------------

int32_t TruncateLogFile(const TruncateLogInfo* request) {
    if (request == nullptr) {
        return int32_t(api::kEngBadParam);
    }
    size_t length = strnlen(request->path, sizeof request->path);
    if (length == 0 || length > 259) {
        return int32_t(api::kEngBadParam);
    }
    std::string path(request->path, length);

    // Only a file directly in the logs folder may be named: a request must
    // not truncate some other file as root.
    ObjID_tag id{};
    char folder[kLogPathSize];
    if (CLogFileBasic::GetLogsLocation(CModelRoot::FromRootHandle(0), &id, folder) != 0 ||
        id.kind != 0) {
        return int32_t(api::kEngBadParam);
    }
    std::string logs = Realpath(folder);
    if (path[0] != '/') {
        path = std::string(folder) + path;
    }
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    std::string parent = Realpath(path.substr(0, slash + 1));
    if (logs.empty() || parent != logs || name.empty() || name == "." || name == "..") {
        return int32_t(api::kEngBadParam);
    }
    std::string target = logs + "/" + name;

    if (request->truncate) {
        int64_t fd =
            utf8_open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
        if (fd < 0) {
            return errno == ENOENT ? 1 : 0;
        }
        bool ok = OwnedRegularFile(int(fd)) && ::ftruncate(int(fd), 0) == 0;
        utf8_close(fd);
        if (!ok) {
            return 0;
        }
        if (std::strstr(request->path, "stubact.log") != nullptr) {
            PrintLogHead();
        }
        return 1;
    }
    // Without the flag the file is only probed.
    int64_t fd = utf8_open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        utf8_close(fd);
        return 0;
    }
    return errno == ENOENT ? 1 : 0;
}

// --- C entries -------------------------------------------------------------

extern "C" int32_t stubOpenLog(const char* fileName, void** handle) {
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;
    auto* log = new (std::nothrow) CLogFile(fileName, 0, 0, 0);
    if (log == nullptr) {
        return -1;
    }
    *handle = log;
    return 0;
}

extern "C" int32_t stubPrintLog(void* handle, const char* text) {
    if (handle) {
        static_cast<CLogFile*>(handle)->Print(text);
    }
    return 0;
}

extern "C" int32_t stubCloseLog(void* handle) {
    if (handle) {
        auto* log = static_cast<CLogFile*>(handle);
        log->Flush(nullptr, 1);
        delete log;
    }
    return 0;
}
