// The check and repair of a partition's file system, its surface test and
// the compressed dump of its metadata clusters for support analysis.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "arc/vozd_file.h"
#include "archive/na_file.h"
#include "base/byte_order.h"
#include "break_guard.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "disk.h"
#include "engine_services.h"
#include "engine_sink.h"
#include "model_root.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "sysvol/sysvol.h"
#include "teletype.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_dump.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/manager/vozd_api.h"
#include "windows_fixups.h"
#include "zodure/layout_ini.h"

namespace {

// The values numbered from 133 to 164 are layout keys, read through Setting each time they are
// needed, so nothing in this file caches a setting.
constexpr int32_t kKeyAutoDump = 133;
constexpr int32_t kKeyCheckPolicy = 134;
constexpr int32_t kKeyShowMinorErrors = 137;
constexpr int32_t kKeySystemChecker = 164;
// Once means one check for each time the partition is marked: CheckFS runs only while
// IsFsChkNeeded holds, and FixFS clears that mark when its result is zero. Any value other than
// these two turns CheckFS off.
constexpr uint64_t kPolicyOnce = 1;
constexpr uint64_t kPolicyAlways = 2;
constexpr int32_t kQuestionCheckSummary = 277;
// FixFS itself writes this status when the system's checker reports errors, because that checker
// fills in no summary of its own.
constexpr uint32_t kSummaryErrorsLeft = 2;
constexpr uint32_t kSummaryBadBlocks = 5;
// The limit counts the terminating zero. DumpFS refuses a path of 1024 characters or more, and
// DumpFSAuto formats into a buffer of the same size, so a name that fits there also passes here.
constexpr size_t kMaxPath = 1024;

uint64_t Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key);
}

api::IBaseMemoryManager* MemoryManager() {
    return static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

// The act's answer to the library's check: errors left are never success,
// so a repair that left any has failed; a check that could not run answers
// why. Only the minor errors a read-only check finds let the act go on.
uint32_t CheckResult(api::Result rc, const VOZD::CHKDSK_INFO& summary, bool fix) {
    switch (VOZD::CheckExitStatus(rc, summary)) {
        case VOZD::kCheckExitClean:
        case VOZD::kCheckExitRepaired:
            return 0;
        case VOZD::kCheckExitErrorsLeft:
            // A bad block gets its own code, so it must be told apart before the general answer
            // below. FixFS dumps metadata only for kBioErrCheckFoundErrors, so a bad block found
            // this way starts no automatic dump.
            if (rc == api::kOk && summary.Status == kSummaryBadBlocks) {
                return ORV_ERROR(api::kEngBadBlock);
            }
            // With fix set, the same status falls through to the error below, since a repair that
            // leaves minor errors has not done its work.
            if (rc == api::kOk && summary.Status == VOZD::kCheckMinorErrors && !fix) {
                return 0;
            }
            return kBioErrCheckFoundErrors;
        default:
            // When the library reports kOk but its exit status fits none of the cases above, rc
            // holds no reason to map, so a general failure is returned.
            return rc != api::kOk ? MapVozError(int32_t(rc)) : ORV_ERROR(kBioErrFailed);
    }
}

// A cached reader over a block when the engine offers one.
struct Cached {
    // Stays null when there is no block, no device service or no cache on offer. The users of this
    // struct then read through the plain block.
    api::IDeviceRWBlock* cache = nullptr;
    Cached(IModelDevices* devices, api::IDeviceRWBlock* block) {
        if (block != nullptr && devices != nullptr) {
            cache = devices->CreateCachedBlock(block);
        }
    }
    ~Cached() {
        if (cache != nullptr) {
            cache->Destroy();
        }
    }
    // The destructor destroys the cached block, so a copy would destroy it a second time.
    Cached(const Cached&) = delete;
    Cached& operator=(const Cached&) = delete;
};

// The dump file on the host: created new, owner-only, never through a link,
// since a dump holds file names and small file contents.
class HostDumpFile final : public CNAFile {
public:
    uint32_t OpenCreateFile(const char* path, uint32_t, uint32_t, uint32_t) override {
        // One object holds one file at a time; opening again before CloseFile is refused, which
        // keeps the first descriptor from being lost.
        if (m_fd >= 0 || path == nullptr) {
            return kNaFail;
        }
        // O_EXCL makes the call fail when the name is already taken, so a successful open proves
        // that this object made the file. DumpFS relies on that when it deletes a failed dump. The
        // access mode arguments are ignored because the file is always opened for writing only.
        m_fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return m_fd >= 0 ? 0 : kNaFail;
    }
    uint32_t CloseFile() override {
        // Closing twice counts as success, so the destructor can call this after DumpFS has
        // already closed the file.
        if (m_fd < 0) {
            return 0;
        }
        const int r = ::close(m_fd);
        // The descriptor is forgotten even when close reports an error; the number may soon belong
        // to another file, and a second close would hit that one.
        m_fd = -1;
        return r == 0 ? 0 : kNaFail;
    }
    uint32_t ReadFile(void*, uint32_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t, uint32_t*) override { return kNaFail; }
    // Writes the whole buffer or fails, going on after short writes. After a failure m_position
    // still counts the bytes that did reach the file.
    uint32_t WriteFile(const void* buffer, uint32_t n) override {
        const auto* at = static_cast<const uint8_t*>(buffer);
        while (n > 0) {
            const ssize_t done = ::write(m_fd, at, n);
            // A signal that arrives before anything was written is no error, so the same piece is
            // tried again.
            if (done < 0 && errno == EINTR) {
                continue;
            }
            // A result of zero is a failure too, since n would not shrink and the loop would not
            // end.
            if (done <= 0) {
                return kNaFail;
            }
            at += done;
            n -= uint32_t(done);
            m_position += uint64_t(done);
        }
        return 0;
    }
    // Moves the file position and leaves it behind the written data, so a following plain
    // WriteFile continues from there.
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override {
        return SetFilePointer(offset) == 0 ? WriteFile(buffer, n) : kNaFail;
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                         uint32_t* count) override {
        // The count is all or nothing: it becomes zero on failure even when part of the buffer was
        // written.
        const uint32_t r = WriteFileEx(buffer, n, offset);
        if (count != nullptr) {
            *count = r == 0 ? n : 0;
        }
        return r;
    }
    uint64_t GetFilePointer() override { return m_position; }
    uint32_t SetFilePointer(uint64_t offset) override {
        if (::lseek(m_fd, off_t(offset), SEEK_SET) < 0) {
            return kNaFail;
        }
        // The position is taken over only after lseek succeeds, so m_position keeps matching the
        // descriptor.
        m_position = offset;
        return 0;
    }
    uint64_t GetFileSize() override {
        struct stat st {};
        return ::fstat(m_fd, &st) == 0 ? uint64_t(st.st_size) : kNaBadSize;
    }
    uint32_t SetFileSize(uint64_t size) override {
        return ::ftruncate(m_fd, off_t(size)) == 0 ? 0 : kNaFail;
    }
    // Works on the name and not on the descriptor, so it can be used after CloseFile.
    uint32_t DeleteFile(const char* path) override { return ::unlink(path) == 0 ? 0 : kNaFail; }
    ~HostDumpFile() override { CloseFile(); }

private:
    int m_fd = -1;
    uint64_t m_position = 0;
};

// Whether a host path lies in the logs folder: its folder, resolved, is
// that folder or one below it.
bool InLogsFolder(const char* path) {
    const char* logs = CModelRoot::GetLayoutLogsDir();
    if (logs == nullptr || *logs == '\0') {
        return false;
    }
    char base[PATH_MAX];
    // Both sides are resolved with realpath, so links and ".." parts are gone before the names are
    // compared. A folder that does not exist cannot be resolved and counts as outside.
    if (::realpath(logs, base) == nullptr) {
        return false;
    }
    std::string dir(path);
    // Only the folder part is resolved, as the file itself need not exist yet. "x.dmp" gives ".",
    // "/x.dmp" gives "/", and "/a/b/x.dmp" gives "/a/b".
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    char folder[PATH_MAX];
    if (::realpath(dir.c_str(), folder) == nullptr) {
        return false;
    }
    const size_t n = std::strlen(base);
    // The character after the common part must end the name or start a subfolder. With the logs in
    // "/var/logs", the folder "/var/logs/old" is accepted, while "/var/logs2" shares the first
    // nine characters but goes on with "2" and is refused.
    return std::strncmp(folder, base, n) == 0 && (folder[n] == '\0' || folder[n] == '/');
}

}  // namespace

// Runs the check that the layout's policy asks for. It is read-only, skips the bad block test,
// shows no summary and allows a metadata dump when errors are found.
uint32_t CPartition::CheckFS() {
    const uint64_t policy = Setting(kKeyCheckPolicy);
    if (policy == kPolicyAlways || (policy == kPolicyOnce && IsFsChkNeeded())) {
        return FixFS(0, 0, true, true);
    }
    return 0;
}

// Checks or repairs the volume through either the system's checker or the engine's library, then
// brings both results to one ending: the optional summary, the dump when errors were found, and
// the cleared mark on success. Returning zero does not prove that a check ran, since several early
// exits also give zero.
uint32_t CPartition::FixFS(int fix, int checkBad, bool quiet, bool dumpOnError) {
    if (!IsFormatted() || IsError()) {
        return 0;
    }
    const bool systemChecker = Setting(kKeySystemChecker) != 0;
    // This comes before the test of m_writeEnable, so the wrong setting is reported even when no
    // act would be carried out.
    if (IsAPFS() && !systemChecker) {
        errprintf(__FILE__, __LINE__, api::kEngBadParam,
                  "To verify APFS set \"Check OS volume's file system with system utility on "
                  "Mac(On/Off) = on\" in layout.ini");
        return api::kEngBadParam;
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    // These two are not checked at all. The mark is cleared all the same, or the "once" policy
    // would come back to them each time.
    if (IsXFS() || IsBtrFS()) {
        SetFsChkNeeded(0);
        return 0;
    }
    const uint8_t code = GetFSType();
    const bool checkable = IsNTFS() || IsFAT() || IsHFS() || IsExtFS() || code == kFsSwap ||
                           code == kFsSwap2 || IsExFAT() || IsReFS() || IsReFS3() || IsAPFS();
    if (!checkable) {
        return ORV_ERROR(api::kEngNotImplemented);
    }
    const uint16_t device = m_info.u16(_PARTITION_INFO::kOffDeviceCode);
    // The volume mounted at "/": the engine's drive table holds no running
    // system on this platform, so its index never names it.
    const bool runningRoot = IsHFS() && IsSystem();
    EngineSink sink(Layers().Sinks(), 0, true, nullptr);
    VOZD::CHKDSK_INFO summary{};
    bool report = false;
    uint32_t result = 0;
    bool dumpAllowed = dumpOnError;
    ISystemVolumes* system = Layers().SystemVolumes();
    // The system's checker takes an HFS system volume only for a plain check, and only while it is
    // neither locked nor frozen; a repair of it goes to the library below. APFS needs just the
    // setting and the service.
    const bool useSystem = systemChecker && ((runningRoot && fix == 0 && !IsLocked() &&
                                              BIO_IsSystemFreezed() == 0 && system != nullptr) ||
                                             (IsAPFS() && system != nullptr));
    if (useSystem) {
        BreakGuard guard(Layers().Disks());
        if (IsAPFS()) {
            // An APFS volume with errors is reported without an automatic dump.
            dumpAllowed = false;
            result =
                system->CheckApfs(device, EngineSinkPercent, EngineSinkMessage, sink.Context());
        } else {
            result = system->CheckHfs(device, EngineSinkPercent, EngineSinkMessage, sink.Context());
        }
        // Errors found are a finding and go on to the summary. Any other failure means there is no
        // verdict, so it leaves here with the mark still set.
        if (result != 0 && result != kBioErrCheckFoundErrors) {
            return result;
        }
        if (!quiet) {
            // All bytes are set to 0xFF first so that the figures this branch cannot supply stand
            // out as unknown; only the fields that follow get real values. Unlike the library
            // branch, this one also reports a clean result.
            std::memset(&summary, 0xFF, sizeof summary);
            summary.Status = result == kBioErrCheckFoundErrors ? kSummaryErrorsLeft : 0;
            summary.reserved4 = 0;
            // Cluster counts are not known from outside the system's checker.
            report = true;
        }
    } else {
        api::IDeviceRWBlock* block = GetVolumeRWBlock(fix == 0 ? 1 : 0, 1);
        // A failure without a recorded reason becomes an internal error; returning m_lastError as
        // zero would look like success.
        if (block == nullptr) {
            return m_lastError != 0 ? m_lastError : ORV_ERROR(kBioErrInternal);
        }
        {
            // Only a plain check reads through the cache; a repair gets null here and works on the
            // block directly. The enclosing scope makes sure that the cached reader is destroyed
            // before ReleaseVolumeRWBlock gives up the block under it.
            Cached cached(Layers().Devices(), fix == 0 ? block : nullptr);
            api::IDeviceRWBlock* reader = cached.cache != nullptr ? cached.cache : block;
            BreakGuard guard(Layers().Disks());
            VOZD::OptCheck options{Setting(kKeyShowMinorErrors) != 0 ? 1u : 0u, 0,
                                   uint8_t(fix != 0 ? 1 : 0), uint8_t(checkBad != 0 ? 1 : 0)};
            auto* sm =
                static_cast<api::IBaseStringManager*>(VOZD_GetInterface(api::kSvcStringManager));
            auto* time = static_cast<api::ITime*>(VOZD_GetInterface(api::kSvcTime));
            auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
            const api::Result rc =
                VOZD::CheckFs(FsTypeBitOfCode(code), MemoryManager(), sm, reader, time, sink.sink,
                              log, &options, GetLabel(), &summary);
            result = CheckResult(rc, summary, fix != 0);
            // The dirty mark goes only after a repair with result zero, which CheckResult gives
            // only when no errors are left. A read-only check leaves it alone, however clean the
            // volume is.
            if (result == 0 && fix != 0 && IsFsDirty()) {
                SetFsDirty(0);
            }
            // A summary with status zero has nothing to tell the caller and is not shown.
            report = !quiet && summary.Status != 0;
        }
        ReleaseVolumeRWBlock();
    }
    if (report && CritAns != nullptr) {
        // The file system code travels inside the summary, because CritAns receives nothing but
        // the question number and this one pointer. Its answer is not used.
        summary.value8 = code;
        CritAns(kQuestionCheckSummary, reinterpret_cast<int32_t*>(&summary));
    }
    // By now the volume's block has been released, so DumpFS can take it again for itself. The
    // check mark stays set on this path, and the next CheckFS under the "once" policy checks
    // again.
    if (result == kBioErrCheckFoundErrors) {
        if (dumpAllowed && Setting(kKeyAutoDump) != 0) {
            // Its own failure does not change what the check found.
            DumpFSAuto(nullptr);
        }
        return result;
    }
    if (result != 0) {
        return result;
    }
    // Reached only with result zero, which includes a read-only check that found nothing but minor
    // errors.
    SetFsChkNeeded(0);
    return 0;
}

// Reads the whole partition through the library and prints each bad range in sectors. badFound is
// only ever set to 1 here, so the caller must clear it beforehand. The returned code is the
// verification's own, whether or not a list came back.
uint32_t CPartition::TestSurface(int* badFound) {
    if (m_writeEnable == 0) {
        return 0;
    }
    EngineSink sink(Layers().Sinks(), 1, false, nullptr);
    api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 1);
    if (block == nullptr) {
        return m_lastError != 0 ? m_lastError : ORV_ERROR(kBioErrInternal);
    }
    api::IBaseMemoryManager* mm = MemoryManager();
    VOZD::t_BadBlock* list = nullptr;
    uint32_t result = 0;
    {
        BreakGuard guard(Layers().Disks());
        // The library counts in bytes, so the partition's size in sectors is multiplied by the
        // sector size.
        const uint64_t length = GetSize() * GetSectorSize();
        result = MapVozError(
            int32_t(VOZD::VerifyBytes(0, length, block, mm, sink.sink, nullptr, &list)));
    }
    // No list means either a clean surface or a test that failed before finding anything; the
    // message for the clean case is therefore printed only when the result is zero.
    if (list == nullptr) {
        if (result == 0) {
            CStub1Teletype(1, 937);
        }
        ReleaseVolumeRWBlock();
        return result;
    }
    if (badFound != nullptr) {
        *badFound = 1;
    }
    const uint64_t sector = GetSectorSize();
    CStub1Teletype(1, 935);
    // The list carries no count; an entry with length zero ends it.
    for (const VOZD::t_BadBlock* bad = list; bad->length != 0; ++bad) {
        // Byte ranges are widened to whole sectors. With 512-byte sectors, offset 1000 and length
        // 100 give first 1000 / 512 = 1 and last 1099 / 512 = 2, so two sectors are printed.
        // Without the minus one, a range ending exactly on a sector border would count one sector
        // too many.
        const uint64_t first = bad->offset / sector;
        const uint64_t last = (bad->offset + bad->length - 1) / sector;
        CStub1Teletype(1, 936, static_cast<unsigned long long>(last - first + 1),
                       static_cast<unsigned long long>(first),
                       static_cast<unsigned long long>(last));
    }
    // The list came from this same memory manager through VerifyBytes, so it has to go back to it.
    if (mm != nullptr) {
        mm->Free(list);
    }
    ReleaseVolumeRWBlock();
    return result;
}

// Gives the zeros needed so that 64 bytes, the bitmap and the padding together fill whole
// 4096-byte blocks. These are unpacked sizes, not bytes in the file. For 100 bytes, 4259 is
// rounded down to 4096 and the padding is 3932; for 4032 bytes the block is already full and the
// answer is 0.
uint64_t CPartition::DumpFsPadding(uint64_t bytes) {
    // The mask is 64 bits wide so that a bitmap past 1 GiB keeps its high bits.
    const uint64_t end = (bytes + 4159) & ~uint64_t{0xFFF};
    return end - bytes - 64;
}

// Splits the data into chunks and writes each as a nine-byte header followed by its payload. Empty
// data writes nothing, not even a header. The scratch buffer belongs to the caller so that many
// calls can share one allocation.
uint32_t CPartition::DumpFsCompressWriteFile(CNAFile* file, const void* data, uint64_t length,
                                             std::vector<uint8_t>& scratch) {
    if (length == 0) {
        return 0;
    }
    if (data == nullptr || file == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    const auto* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const uint64_t chunk = std::min<uint64_t>(length, VOZD::kFsDumpChunk);
        // Leaves room for data that grows when packed: a chunk of 1,000,000 bytes gets 1,001,013.
        // Should the room ever be too small, compress2 reports an error and the chunk is stored as
        // it is.
        const uint64_t bound = chunk + chunk / 1000 + 13;
        // The buffer only grows, so later and smaller chunks reuse it without another allocation.
        if (scratch.size() < bound) {
            scratch.assign(bound, 0);
        }
        // compress2 reads the room available from this variable and stores the packed size back
        // into it, so it must be set afresh for each chunk.
        uLongf packed = uLongf(bound);
        // A chunk is stored packed only when that really saves space; equal size counts as no
        // gain.
        const bool shrank =
            ::compress2(scratch.data(), &packed, at, uLong(chunk), 2) == Z_OK && packed < chunk;
        const uint8_t* payload = shrank ? scratch.data() : at;
        const uint32_t size = shrank ? uint32_t(packed) : uint32_t(chunk);
        uint8_t header[9] = {};
        // The first word is the payload's size. The second is the size with the header for a
        // packed chunk and zero for a plain one, which is how a reader tells them apart: a chunk
        // packed to 20000 bytes has 20000 and 20009. The ninth byte stays zero.
        base::StoreLe32(header, size);
        base::StoreLe32(header + 4, shrank ? size + 9 : 0);
        if (file->WriteFile(header, sizeof header) != 0 || file->WriteFile(payload, size) != 0) {
            return ORV_ERROR(api::kEngCannotOpen);
        }
        at += chunk;
        length -= chunk;
    }
    return 0;
}

// Writes a text header, the bitmap of metadata clusters, padding, and then the marked clusters in
// ascending order. The output goes either to a file on the target partition or to the host's logs
// folder. All failures after the volume is opened run through the common ending, which removes an
// incomplete file and releases what was taken.
uint32_t CPartition::DumpFS(const char* path, CPartition* target) {
    if (target != nullptr) {
        ObjID_tag mine{};
        ObjID_tag theirs{};
        // Two objects may stand for the same partition, so the identifiers are compared as well as
        // the pointers. If either identifier cannot be had, only the pointers decide.
        if (target == this || (GetID(&mine) == 0 && target->GetID(&theirs) == 0 &&
                               std::memcmp(&mine, &theirs, sizeof mine) == 0)) {
            return ORV_ERROR(api::kEngDumpToItself);
        }
    }
    if (path == nullptr || std::strlen(path) >= kMaxPath) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    const uint8_t code = GetFSType();
    // Of the FAT kinds only FAT32 can be dumped here, so this list is narrower than the one in
    // FixFS.
    const bool dumpable = IsNTFS() || code == kFsFat32 || IsHFS() || IsExtFS() || IsExFAT() ||
                          IsReFS() || IsReFS3() || IsAPFS();
    if (!IsFormatted() || !dumpable) {
        return ORV_ERROR(api::kEngNotImplemented);
    }
    // On the host the dump goes only into the logs folder.
    const bool onTarget = target != nullptr && target->IsVozdRequired(0, 1);
    if (!onTarget && !InLogsFolder(path)) {
        logprintf("DumpFS: %s is outside the logs folder.\n", path);
        return ORV_ERROR(api::kEngCannotOpen);
    }
    api::IBaseMemoryManager* mm = MemoryManager();
    if (mm == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    EngineSink sink(Layers().Sinks(), 1, false, nullptr);
    api::IDeviceRWBlock* block = GetVolumeRWBlock(1, 1);
    if (block == nullptr) {
        return m_lastError != 0 ? m_lastError : ORV_ERROR(kBioErrInternal);
    }
    Cached cached(Layers().Devices(), block);
    api::IDeviceRWBlock* reader = cached.cache != nullptr ? cached.cache : block;
    CStub1Teletype(1, 930);
    BreakGuard guard(Layers().Disks());
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    uint32_t power = 0;
    uint64_t count = 0;
    // On success the bitmap has one bit for each cluster and power is the base-two logarithm of
    // the cluster size. The bitmap is allocated from mm and is freed at the end of this method.
    uint32_t result = MapVozError(int32_t(VOZD::GetVolumeMetaBitmap(
        FsTypeBitOfCode(code), mm, reader, nullptr, &bitmap, &bits, &power, &count, nullptr, 0)));
    // Each marked cluster is read whole into memory, so this bounds the smallest buffer the loop
    // can work with, as well as the shift that computes the cluster size.
    if (result == 0 && power > VOZD::kFsDumpMaxClusterPower) {
        result = ORV_ERROR(api::kEngNotImplemented);
    }
    std::unique_ptr<CNAFile> file;
    api::IDeviceRWBlock* targetBlock = nullptr;
    // Tells a file made by this call from one that could not be opened. Without it, a host name
    // that was already taken would lead to deleting somebody else's file below.
    bool created = false;
    if (result == 0) {
        if (onTarget) {
            targetBlock = target->GetVolumeRWBlock(0, 1);
            if (targetBlock == nullptr) {
                // The reason lies in the target object, not in this one. A target in use is turned
                // into a request for a restart, and a missing reason into a plain open error.
                result = target->m_lastError;
                if (result == kBioErrIoInUse) {
                    result = ORV_ERROR(kBioErrRestartNeeded);
                } else if (result == 0) {
                    result = ORV_ERROR(api::kEngCannotOpen);
                }
            } else {
                file.reset(CreateVozdFile(targetBlock));
            }
        } else {
            file = std::make_unique<HostDumpFile>();
        }
        if (result == 0 && file == nullptr) {
            result = ORV_ERROR(api::kEngCannotOpen);
        }
        if (result == 0) {
            if (file->OpenCreateFile(path, kNaCreate, kNaReadWrite, 0) != 0) {
                result = ORV_ERROR(api::kEngCannotOpen);
            } else {
                created = true;
            }
        }
    }
    if (result == 0) {
        CStub1Teletype(1, 931, path);
        if (sink.sink != nullptr) {
            const uint64_t total = bits;
            sink.sink->NewProgress(0, total, "%s", "");
        }
        char header[VOZD::kFsDumpHeaderText] = {};
        uint32_t hundredths = 0;
        const uint64_t bytes = GetSize() * GetSectorSize();
        const uint64_t gb = VOZD::FormatSizeGb(bytes, &hundredths);
        // The sizes are in hexadecimal apart from the gigabytes: 0x40000 clusters of 4096 bytes
        // print as "C: 40000 x c", since 4096 is two to the power 12. The whole array is written,
        // so the text is followed by zeros up to its fixed length.
        std::snprintf(header, sizeof header, "V: %llx, %u.%02u Gb, C: %x x %x",
                      static_cast<unsigned long long>(GetSize()), unsigned(gb), hundredths,
                      unsigned(bits), power);
        std::vector<uint8_t> scratch;
        // Rounded up to whole bytes: 10 clusters need 2 bytes.
        const uint64_t mapBytes = (bits + 7) / 8;
        if (file->WriteFile(header, sizeof header) != 0) {
            result = ORV_ERROR(api::kEngCannotOpen);
        }
        if (result == 0) {
            result = DumpFsCompressWriteFile(file.get(), bitmap, mapBytes, scratch);
        }
        // The padding becomes a record of its own behind the bitmap, and none is written when the
        // sizes already fit.
        const uint64_t padding = DumpFsPadding(mapBytes);
        if (result == 0 && padding != 0) {
            const std::vector<uint8_t> zeros(padding);
            result = DumpFsCompressWriteFile(file.get(), zeros.data(), padding, scratch);
        }
        std::vector<uint8_t> work;
        const uint64_t cluster = uint64_t{1} << power;
        // Neighbouring clusters are read together up to one chunk. A cluster larger than a chunk
        // would give zero here, and the maximum keeps such a run at one cluster.
        const uint64_t maxRun = std::max<uint64_t>(1, VOZD::kFsDumpChunk / cluster);
        // Bits count from the lowest one in each byte, so cluster 10 is bit 2 of byte 1.
        auto isSet = [&](uint64_t i) { return (bitmap[i / 8] >> (i % 8)) & 1; };
        // Records carry no cluster numbers. A reader can place them only by walking the bitmap in
        // the same order, so clusters must not be skipped or reordered here.
        for (uint64_t i = 0; result == 0 && i < bits;) {
            if (!isSet(i)) {
                ++i;
                continue;
            }
            // If clusters 3 to 5 are marked and 6 is not, the run is 3; with 4096-byte clusters,
            // 12288 bytes are read from offset 12288 and the scan goes on at cluster 6.
            uint64_t run = 1;
            while (i + run < bits && run < maxRun && isSet(i + run)) {
                ++run;
            }
            // A user's break is noticed between runs, and the partly written file is then removed
            // by the ending below.
            if (sink.Broken()) {
                result = ORV_ERROR(kBioErrAborted);
                break;
            }
            work.resize(run * cluster);
            const api::Result rc = reader->ReadBytes(i * cluster, work.data(), work.size(), 0);
            result = rc == api::kOk
                         ? DumpFsCompressWriteFile(file.get(), work.data(), work.size(), scratch)
                         : MapVozError(int32_t(rc));
            if (sink.sink != nullptr) {
                sink.sink->StepIt(run);
            }
            i += run;
        }
    }
    if (file != nullptr && created) {
        // Closing can bring up a write error that was not seen earlier, so a dump counts as good
        // only after it. The close also has to come before the deletion.
        const uint32_t closed = file->CloseFile();
        if (result == 0 && closed != 0) {
            result = ORV_ERROR(api::kEngCannotOpen);
        }
        if (result != 0) {
            file->DeleteFile(path);
        }
    }
    // The file object on a target works through targetBlock, so it must be gone before that block
    // is released.
    file.reset();
    if (targetBlock != nullptr) {
        target->ReleaseVolumeRWBlock();
    }
    if (bitmap != nullptr) {
        mm->Free(bitmap);
    }
    ReleaseVolumeRWBlock();
    return result;
}

// Builds a name from the prefix, local time, disk number and start sector, then lets DumpFS write
// it in the logs folder. For disk 0 and start sector 2048 the name ends in "_0_800.dmp", as the
// start is hexadecimal. Two dumps of one partition within the same second get the same name, and
// the second is refused.
uint32_t CPartition::DumpFSAuto(const char* prefix) {
    const char* logs = CModelRoot::GetLayoutLogsDir();
    if (logs == nullptr || *logs == '\0') {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char name[kMaxPath];
    const int n =
        std::snprintf(name, sizeof name, "%s/%s_%04d%02d%02d_%02d%02d%02d_%u_%llx.dmp", logs,
                      prefix != nullptr ? prefix : "fsdump", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, GetDiskNumber(),
                      static_cast<unsigned long long>(GetStart()));
    // snprintf returns the length it wanted, so a value as large as the buffer means that the name
    // was cut; a cut name is not used.
    if (n < 0 || size_t(n) >= sizeof name) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t result = DumpFS(name, nullptr);
    if (result == 0) {
        logprintf(
            "\nDumpFS for partition: Hard Disk %u, Partition %u, Offset 0x%llx, fsdump was "
            "saved to %s\n",
            GetDiskNumber(), GetPartNumber(), static_cast<unsigned long long>(GetStart()), name);
    }
    return result;
}

uint32_t CPartition::MakeP2Changes(int mode, _ADJUST_OS_INFO* info, void* data, int* changed,
                                   const char* name) {
    // With nothing to be written, the only thing still reported is an absent stub manager.
    if (m_writeEnable == 0) {
        return GetStubMan() == nullptr ? uint32_t(api::kEngNoStubManager) : 0;
    }
    IWindowsFixups* fixups = WindowsFixups();
    if (fixups == nullptr) {
        // Without the fix-ups no Windows is found.
        if (changed == nullptr) {
            CStub1Teletype(0, 796);
        }
        return 0;
    }
    return fixups->AdjustWindows(this, mode, info, data, changed, name);
}

uint32_t CPartition::DedupBaseUpdate(_DEDUP_BASE_INFO*) {
    return api::kEngUnknownPartType;
}
