// vozdfs: lists, reads and changes the file system of an image file through
// the library, for scripts, tests and benchmarks.
//
//   vozdfs ls [-R] [--offset BYTES] [--length BYTES] IMAGE [PATH]
//   vozdfs cat [--offset BYTES] [--length BYTES] IMAGE PATH[:STREAM]
//   vozdfs info [--offset BYTES] [--length BYTES] IMAGE
//   vozdfs sums [--offset BYTES] [--length BYTES] IMAGE [PATH]
//   vozdfs format [--offset BYTES] IMAGE SIZE [--block N] [--journal[=BYTES]] [--hfsx]
//                 [--label TEXT] [--serial HEX]
//   vozdfs put [--offset BYTES] [--length BYTES] IMAGE HOSTDIR [DEST]
//   vozdfs rm [--offset BYTES] [--length BYTES] IMAGE PATH
//   vozdfs mv [--offset BYTES] [--length BYTES] IMAGE FROM TO
//   vozdfs write [--offset BYTES] [--length BYTES] IMAGE PATH POSITION
//   vozdfs truncate [--offset BYTES] [--length BYTES] IMAGE PATH SIZE
//   vozdfs label [--offset BYTES] [--length BYTES] IMAGE [LABEL]
//   vozdfs put [--offset BYTES] [--length BYTES] IMAGE SOURCE PATH
//   vozdfs mkdir|rmdir [--offset BYTES] [--length BYTES] IMAGE PATH
//   vozdfs ln [--offset BYTES] [--length BYTES] IMAGE TARGET NEW
//   vozdfs setea [--offset BYTES] [--length BYTES] IMAGE PATH NAME [VALUE]
//   vozdfs replay [--offset BYTES] [--length BYTES] IMAGE
//   vozdfs minsize [--offset BYTES] [--length BYTES] IMAGE [--mode N]
//   vozdfs query-shrink|query-extend [--offset BYTES] [--length BYTES] IMAGE [MODE]
//   vozdfs shrink [--offset BYTES] [--length BYTES] IMAGE BYTES
//   vozdfs extend [--offset BYTES] [--length BYTES] IMAGE BYTES [--verify]
//   vozdfs metabitmap [--offset BYTES] [--length BYTES] IMAGE [--forks]
//   vozdfs eas [--offset BYTES] [--length BYTES] IMAGE PATH
//   vozdfs bitmap [--offset BYTES] [--length BYTES] IMAGE
//   vozdfs format [--offset BYTES] IMAGE [SIZE] --ntfs [--sector N] [--cluster N]
//                 [--label TEXT] [--serial HEX] [--version CODE] [--record N]
//   vozdfs format [--offset BYTES] IMAGE [SIZE] --exfat [--sector N] [--cluster N]
//   vozdfs format [--offset BYTES] IMAGE [SIZE] --ext2|--ext3|--ext4 [--block N]
//                 [--label TEXT]
//   vozdfs format [--offset BYTES] IMAGE [SIZE] --refs1 [--sector N] [--label TEXT]
//                 [--serial HEX] [--cut-after N]
//   vozdfs format [--offset BYTES] IMAGE [SIZE] --refs3 [--sector N] [--cluster 4096|65536]
//                 [--label TEXT] [--serial HEX] [--integrity] [--cut-after N]
//   vozdfs format-params SECTORS [--sector N]
//   vozdfs min-size [--offset BYTES] [--length BYTES] IMAGE
//   vozdfs metamap ...  (the same as metabitmap)
// Every command but format also takes --journal (an NTFS volume is changed
// through the driver's block journal), --cut-after N (the program ends
// with exit code 99 right after the N-th device write, as a power cut) and
// --cache (the image is read and written through the engine's block cache,
// as the option layer makes it: 64 KiB blocks, 4096 of them; --cut-after
// then counts the writes that reach the image).
// `replay` mounts writable, replays a pending driver journal and closes the
// volume clean.
//
// `minsize` and `query-shrink` print the smallest size in bytes the volume
// shrinks to (mode 0/default, 1/last or 2/meta), `query-extend` the largest;
// `shrink` and `extend` resize the file system to BYTES: a whole image file
// is cut after a shrink and grown before an extend, with --offset only the
// file system changes; --verify reads the added room first. `metabitmap`
// prints the blocks a metadata-only copy needs.
// `eas` prints NAME<TAB>LENGTH<TAB>SHA256 for each extended attribute of
// PATH (a file or a folder); `bitmap` prints the volume's used clusters
// (control code 10) as START<TAB>COUNT runs, in the cluster size `info`
// prints.
// `write` writes standard input into the existing file PATH from byte
// POSITION on; `truncate` sets its size; `label` prints the volume label,
// or sets it when LABEL is given. `put` with a host file SOURCE copies it
// into PATH (created, or emptied first); `rmdir` removes an empty directory
// only; `ln` gives the file TARGET the further name NEW; `setea` sets the
// extended attribute NAME of PATH, or removes it when no VALUE is given.
// `ls` prints KIND<TAB>ID<TAB>SIZE<TAB>/PATH per entry (KIND d, f or l).
// `info` prints NAME<TAB>VALUE lines about the volume; `sums` prints
// SHA256<TAB>/PATH for every file below PATH (its unnamed data only).
// `format` makes an HFS+ volume (HFSX with --hfsx) of SIZE bytes (K, M and
// G suffixes) at the offset, growing the image file when it is shorter;
// --serial fixes the 64-bit volume identifier (16 hex digits).
// `put` copies the contents of HOSTDIR below DEST: files, folders, symbolic
// links, host hard links as hard links, user.* extended attributes, modes,
// owners and times. `rm` removes a file or a folder tree; `mv` moves or
// renames, into TO when TO is a folder.
// `format --ntfs` makes an NTFS volume over the whole image (or SIZE bytes);
// --version is the Windows version code (60, 610, ...). `format --exfat`
// makes an exFAT volume the same way (the heap aligned to 4 MiB; a label of
// at most 11 characters). `format-params`
// prints the smallest, largest and default NTFS cluster size for a volume
// of SECTORS sectors, or exits 1 with the refusal. `min-size` prints the
// smallest NTFS volume in bytes that holds the volume's files and
// directories (system files not counted).
//   vozdfs check [--offset BYTES] [--length BYTES] IMAGE [--fix] [--memory BYTES]
//                [--options BITS]
//   vozdfs repair ...  (the same as check --fix)
// `format --refs1` makes a ReFS 1.x volume over the whole image (or SIZE
// bytes, at least 512 MiB; 64 KiB clusters, sectors of 512 to 4096 bytes);
// --cut-after N ends the program right after the N-th write.
// `format --refs3` makes a ReFS 3.x volume likewise (at least 512 MiB,
// at most 1 TiB; 4 KiB clusters unless --cluster 65536); --integrity gives
// new files checksummed data.
// `put` onto a volume without hard links or extended attributes names those
// it could not keep and exits 1.
// `format --ext2|--ext3|--ext4` makes an ext volume over the whole image (or
// SIZE bytes): ext3 with a journal, ext4 also with extents and flexible
// groups of 16. The ext commands check, query-shrink, query-extend, shrink
// and extend run Debian's e2fsck and resize2fs over the image (resize2fs
// over the volume alone, see VolumeAlone in ext_tools.h).
// `check` checks an NTFS, HFS+, FAT, ext or ReFS 1.x volume and, with --fix, repairs it;
// --memory bounds the check's cluster bitmap in bytes (0 none, 1 to 8191
// count as 8192), walking the volume in windows; --options passes the
// check's option bits. It prints the check's messages and "status: N" (the
// summary's status word) and exits as fsck does: 0 clean, 1 errors found
// and all repaired, 4 errors left, 8 the check could not run (no volume it
// knows, an unreadable one, a range past the image's end).
//   vozdfs defrag [--offset BYTES] [--length BYTES] IMAGE [--first] [--order BITS]
// `defrag` defragments the volume (NTFS: the second defragmenter, the first
// with --first; --order takes the ordering bits), prints its messages, the
// report's counts and "result: 0x...", and exits 0 when it succeeded.
// On failure the error text goes to standard error ("error 0xA0001006
// (volume not recognised by this driver)", and what a driver that knew the
// volume refused) and the exit code is 1 (2 for a usage error).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "cachemgm/thread_service.h"
#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "core/string_manager.h"
#include "rwmgm/rwblock_manager.h"
#include "rwmgm/rwcontrol.h"
#include "vozd/src/defrag_report.h"
#include "vozd/src/ext2fs/ext_io.h"
#include "vozd/src/ext2fs/ext_tools.h"
#include "vozd/src/ext2fs/extfs_resize.h"
#include "vozd/src/ext2fs/mkextfs.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_dump.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/manager/vozd_manager.h"

namespace {

// Starts the writeback of copied ranges on a thread of its own while the
// copy goes on. The kernel's flusher starts only at its dirty threshold, so
// a copy below it left the disk idle and the flush that made it durable
// wrote it all; started on the copying thread, the writeback waits for the
// device queue and the next reads wait behind it. Durability stays with the
// flush: a range still queued here is written by its fsync.
class WriteBehind {
public:
    explicit WriteBehind(int fd) : m_fd(fd) {}
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind() { Stop(); }
    void Push(off_t at, off_t length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return;
        if (!m_thread.joinable()) {
            // Without a thread the writeback is left to the kernel.
            try {
                m_thread = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                m_stop = true;
                return;
            }
        }
        m_ranges.emplace_back(at, length);
        m_wake.notify_one();
    }
    // What is still queued is left to the next fsync.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_ranges.clear();
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_ranges.empty(); });
            if (m_stop)
                return;
            const auto [at, length] = m_ranges.front();
            m_ranges.pop_front();
            lock.unlock();
            (void)sync_file_range(m_fd, at, length, SYNC_FILE_RANGE_WRITE);
            lock.lock();
        }
    }
    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<off_t, off_t>> m_ranges;
    bool m_stop = false;
    std::thread m_thread;
};

// A part of an image file as a block device.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    ImageDevice(int fd, uint64_t offset, uint64_t length, bool writable)
        : m_fd(fd), m_offset(offset), m_length(length), m_writable(writable), m_writeBehind(fd) {}
    // Before the file is closed: no writeback is started on it after.
    void StopWriteBehind() { m_writeBehind.Stop(); }
    bool IsReadOnly() const override { return !m_writable; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_length; }
    // Discarded ranges become holes, so that images stay sparse.
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        if (!m_writable || offset > m_length || length > m_length - offset)
            return api::kErrNotSupported;
        if (fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(m_offset + offset),
                      off_t(length)) != 0)
            return api::kErrNotSupported;
        m_dirty = true;
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr)
            return api::kOk;
        if (offset > m_length || length > m_length - offset)
            return api::kErrRead;
        auto* p = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = pread(m_fd, p + done, length - done, off_t(m_offset + offset + done));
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
        if (!m_writable || offset > m_length || length > m_length - offset)
            return api::kErrWrite;
        m_dirty = true;
        const api::Result r = Write(offset, buffer, length);
        // --cut-after: the program ends right after the N-th write, as a
        // power cut would.
        if (r == api::kOk && cutAfter != 0 && ++writes == cutAfter)
            _exit(99);
        return r;
    }
    uint64_t cutAfter = 0;
    uint64_t writes = 0;
    // The image's absolute path, for the programs that open it themselves.
    std::string hostPath;

private:
    api::Result Write(uint64_t offset, const void* buffer, size_t length) {
        // Without a buffer the range is zeroed.
        static const uint8_t kZeros[65536] = {};
        const auto* p = static_cast<const uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            const size_t piece =
                p != nullptr ? length - done : std::min(length - done, sizeof kZeros);
            const ssize_t n = pwrite(m_fd, p != nullptr ? p + done : kZeros, piece,
                                     off_t(m_offset + offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return api::kErrWrite;
            done += size_t(n);
        }
        return api::kOk;
    }

public:
    // A flush with nothing written since the last one has nothing to make
    // durable: the file system's own journal commit is not asked again.
    api::Result Flush(uint32_t) override {
        ++flushes;
        if (!m_writable || !m_dirty)
            return api::kOk;
        if (fsync(m_fd) != 0)
            return api::kErrWrite;
        m_dirty = false;
        return api::kOk;
    }
    uint64_t flushes = 0;
    // A copy inside the image goes through the kernel, not our memory; it
    // counts as one write for --cut-after.
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t*) override {
        // --cache asks whether the image is already cached.
        if (code == api::RWIOCTL_IS_CACHED && out != nullptr && outLength >= 1) {
            *static_cast<uint8_t*>(out) = 0;
            return api::kOk;
        }
        // e2fsprogs' programs open the image themselves.
        if (code == VOZD::ExtFS::kRwIoctlHostPath && out != nullptr &&
            outLength >= sizeof(VOZD::ExtFS::EXT_HOST_PATH) && !hostPath.empty() &&
            hostPath.size() < sizeof(VOZD::ExtFS::EXT_HOST_PATH::path)) {
            auto* info = static_cast<VOZD::ExtFS::EXT_HOST_PATH*>(out);
            std::memset(info, 0, sizeof *info);
            info->offset = m_offset;
            info->length = m_length;
            std::memcpy(info->path, hostPath.c_str(), hostPath.size());
            return api::kOk;
        }
        if (code != api::RWIOCTL_COPY_RANGE || in == nullptr ||
            inLength < sizeof(api::RW_COPY_RANGE))
            return api::kErrNotSupported;
        api::RW_COPY_RANGE range;
        std::memcpy(&range, in, sizeof range);
        if (!m_writable || range.from > m_length || range.length > m_length - range.from ||
            range.to > m_length || range.length > m_length - range.to)
            return api::kErrNotSupported;
        m_dirty = true;
        loff_t from = loff_t(m_offset + range.from), to = loff_t(m_offset + range.to);
        const loff_t target = to;
        // The whole source is asked for at once: the kernel reads it in
        // large requests while the copy runs, not a readahead window at a
        // time behind it. Nothing past it is read ahead: the writeback of
        // the pieces before keeps the disk busy while the last reads come
        // in, and what lies past a run's end is rarely the next source.
        (void)posix_fadvise(m_fd, from, off_t(range.length), POSIX_FADV_WILLNEED);
        for (uint64_t left = range.length; left != 0;) {
            const ssize_t n = copy_file_range(m_fd, &from, m_fd, &to, size_t(left), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && left == range.length &&
                (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL))
                return api::kErrNotSupported;  // the caller reads and writes
            if (n <= 0)
                return api::kErrWrite;
            left -= uint64_t(n);
        }
        // The copy is made durable by a later flush.
        m_writeBehind.Push(target, off_t(range.length));
        if (cutAfter != 0 && ++writes == cutAfter)
            _exit(99);
        return api::kOk;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    int m_fd;
    uint64_t m_offset, m_length;
    bool m_writable;
    // Something was written (or punched) since the last fsync; a failed
    // write counts, since part of it may have reached the file.
    bool m_dirty = true;
    WriteBehind m_writeBehind;
};

std::string CodeInWords(api::Result r);

// --cache: the image behind a cached device of the option layer, in a
// registry of its own that holds the thread service the engine lacks.
class CacheLayer {
public:
    ~CacheLayer() { Close(); }

    // The device to work on: the image itself, or the cached device over it.
    api::IDeviceRWBlock* Open(bool wanted, api::IDeviceRWBlock* image) {
        if (!wanted)
            return image;
        m_mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        m_registry = api::UInterface::Create(m_mm);
        if (m_registry == nullptr)
            return nullptr;
        m_strings = api::MemNew<core::StringManager>(m_mm, m_mm, nullptr);
        if (m_strings == nullptr)
            return nullptr;
        m_registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(m_mm));
        m_registry->SaveInterface(api::kSvcStringManager,
                                  static_cast<api::IStringManager*>(m_strings));
        m_registry->SaveInterface(api::kSvcThreadFactory, cachemgm::GetStdThreadFactory());
        api::Result r = rwcontrol::CreateRWControl(m_registry, &m_control, 0x10000, 4096, 0);
        if (r == api::kOk)
            r = m_control->CreateRWBlock(rwmgm::kOptCached, nullptr, m_registry, image, &m_cached);
        if (r != api::kOk) {
            std::fprintf(stderr, "vozdfs: cache: error %s\n", CodeInWords(r).c_str());
            return nullptr;
        }
        return m_cached;
    }
    // Writes back what is cached and lets the cache go; the write-back's
    // failure, if any.
    api::Result Close() {
        api::Result r = api::kOk;
        if (m_cached != nullptr) {
            r = m_cached->Flush(0);
            // The control block answers 0 whatever the cache says: the
            // write-back is asked for above.
            m_cached->Close();
            m_cached->Destroy();
            m_cached = nullptr;
        }
        if (m_control != nullptr) {
            m_control->Destroy();
            m_control = nullptr;
        }
        if (m_registry != nullptr) {
            m_registry->Destroy();
            m_registry = nullptr;
        }
        if (m_strings != nullptr) {
            m_strings->Destroy();
            m_strings = nullptr;
        }
        if (m_mm != nullptr) {
            m_mm->Release();
            m_mm = nullptr;
        }
        return r;
    }

private:
    core::TMemMgr* m_mm = nullptr;
    core::StringManager* m_strings = nullptr;
    api::UInterface* m_registry = nullptr;
    rwmgm::IRWBlockManager* m_control = nullptr;
    api::IDeviceRWBlock* m_cached = nullptr;
};

bool g_cache = false;  // --cache

class SystemTime final : public api::ITime {
public:
    int64_t Time() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return int64_t(now.tv_sec) * 10000000 + 116444736000000000;
    }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// 100-ns units since 1601 of a host time.
uint64_t FileTime(const timespec& t) {
    return uint64_t(t.tv_sec) * 10000000 + uint64_t(t.tv_nsec) / 100 + 116444736000000000ull;
}

uint64_t AllTypes(api::IDeviceRWBlock*) {
    return ~uint64_t{0};
}

// A result code as the messages give it: "0xA0001006 (volume not recognised
// by this driver)", the meaning from the table of codes.
std::string CodeInWords(api::Result r) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, uint32_t(r));
    const char* meaning = api::ResultMeaning(r);
    return *meaning != 0 ? std::string(hex) + " (" + meaning + ")" : std::string(hex);
}

// The failure line: the code in words, then what a driver that knew the
// volume refused, when one did.
int Fail(const char* what, api::Result r) {
    const char* refused = VOZD::LastRefusal();
    std::fprintf(stderr, "vozdfs: %s: error %s%s%s\n", what, CodeInWords(r).c_str(),
                 *refused != 0 ? ": " : "", refused);
    return 1;
}

int Result(api::Result r, const std::string& what) {
    return r == api::kOk ? 0 : Fail(what.c_str(), r);
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: vozdfs ls [-R] [--offset BYTES] [--length BYTES] IMAGE [PATH]\n"
        "       vozdfs cat [--offset BYTES] [--length BYTES] IMAGE PATH[:STREAM]\n"
        "       vozdfs info [--offset BYTES] [--length BYTES] IMAGE\n"
        "       vozdfs sums [--offset BYTES] [--length BYTES] IMAGE [PATH]\n"
        "       vozdfs format [--offset BYTES] IMAGE SIZE [--block N] [--journal[=BYTES]]\n"
        "                     [--hfsx] [--label TEXT] [--serial HEX]\n"
        "       vozdfs format [--offset BYTES] IMAGE [SIZE] --ext2|--ext3|--ext4 [--block N]\n"
        "                     [--label TEXT]\n"
        "       vozdfs put [--offset BYTES] [--length BYTES] IMAGE HOSTDIR [DEST]\n"
        "       vozdfs rm [--offset BYTES] [--length BYTES] IMAGE PATH\n"
        "       vozdfs mv [--offset BYTES] [--length BYTES] IMAGE FROM TO\n"
        "       vozdfs write [--offset BYTES] [--length BYTES] IMAGE PATH POSITION\n"
        "       vozdfs truncate [--offset BYTES] [--length BYTES] IMAGE PATH SIZE\n"
        "       vozdfs label [--offset BYTES] [--length BYTES] IMAGE [LABEL]\n"
        "       vozdfs put [--offset BYTES] [--length BYTES] IMAGE SOURCE PATH\n"
        "       vozdfs mkdir|rmdir [--offset BYTES] [--length BYTES] IMAGE PATH\n"
        "       vozdfs ln [--offset BYTES] [--length BYTES] IMAGE TARGET NEW\n"
        "       vozdfs setea [--offset BYTES] [--length BYTES] IMAGE PATH NAME "
        "[VALUE]\n"
        "       vozdfs check [--offset BYTES] [--length BYTES] IMAGE [--fix]\n"
        "                    [--memory BYTES] [--options BITS]\n"
        "       vozdfs repair ... (the same as check --fix)\n"
        "       vozdfs defrag [--offset BYTES] [--length BYTES] IMAGE [--first] [--order BITS]\n"
        "       vozdfs minsize [--offset BYTES] [--length BYTES] IMAGE [--mode N]\n"
        "       vozdfs query-shrink [--offset BYTES] [--length BYTES] IMAGE "
        "[default|last|meta]\n"
        "       vozdfs query-extend [--offset BYTES] [--length BYTES] IMAGE\n"
        "       vozdfs shrink|extend [--offset BYTES] [--length BYTES] IMAGE SIZE "
        "[--verify]\n"
        "       vozdfs metabitmap [--offset BYTES] [--length BYTES] IMAGE [--forks]\n"
        "       vozdfs metamap ... (the same as metabitmap)\n"
        "       vozdfs eas [--offset BYTES] [--length BYTES] IMAGE PATH\n"
        "       vozdfs bitmap [--offset BYTES] [--length BYTES] IMAGE\n"
        "       vozdfs replay [--offset BYTES] [--length BYTES] IMAGE\n"
        "       vozdfs format [--offset BYTES] IMAGE [SIZE] --ntfs [--sector N] [--cluster N]\n"
        "                     [--label TEXT] [--serial HEX] [--version CODE] [--record N]\n"
        "       vozdfs format [--offset BYTES] IMAGE [SIZE] --exfat [--sector N] [--cluster N]\n"
        "                     [--label TEXT]\n"
        "       vozdfs format [--offset BYTES] IMAGE [SIZE] --refs1 [--sector N] [--label TEXT]\n"
        "                     [--serial HEX] [--cut-after N]\n"
        "       vozdfs format [--offset BYTES] IMAGE [SIZE] --refs3 [--sector N]\n"
        "                     [--cluster 4096|65536] [--label TEXT] [--serial HEX] [--integrity]\n"
        "                     [--cut-after N]\n"
        "       vozdfs format-params SECTORS [--sector N]\n"
        "       vozdfs min-size [--offset BYTES] [--length BYTES] IMAGE\n"
        "       any command but format: [--journal] [--cut-after N] [--cache]\n"
        "exit status: 2 a usage error (this text); check and repair: 0 clean,\n"
        "1 errors found and all repaired, 4 errors left, 8 the check could not run;\n"
        "the other commands: 0 done, 1 failed; 99 after --cut-after's write\n");
    return 2;
}

// A count of bytes, with an optional K, M or G (powers of 1024).
bool ParseNumber(const char* text, uint64_t* out) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == nullptr)
        return false;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k')
        shift = 10;
    else if (*end == 'M' || *end == 'm')
        shift = 20;
    else if (*end == 'G' || *end == 'g')
        shift = 30;
    if (shift != 0)
        ++end;
    if (*end != 0 || (shift != 0 && v > (~0ull >> shift)))
        return false;
    *out = uint64_t(v) << shift;
    return true;
}

char Kind(const VOZD::FileInfo& info) {
    if ((info.attributes & VOZD::kAttrSymLink) != 0)
        return 'l';
    return (info.attributes & VOZD::kAttrDirectory) != 0 ? 'd' : 'f';
}

int Sum(api::IDeviceRWBlock* dev, const std::string& path);

// Walks a directory; `sums` hashes each file instead of printing the entry.
int List(api::IDeviceRWBlock* dev, const std::string& dir, bool recursive, bool sums) {
    VOZD::FileInfo info{};
    VOZDFindHandle* h = nullptr;
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    const std::string mask = prefix + "*";
    api::Result r = VOZDFindFirst(dev, mask.c_str(), &info, &h);
    if (r == api::kErrNotFound)
        return 0;
    if (r != api::kOk)
        return Fail(dir.c_str(), r);
    std::vector<std::string> subdirs;
    do {
        const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
        // Unix volumes list their "." and ".." entries: a walk takes neither.
        if (name == "." || name == "..")
            continue;
        const std::string path = prefix + name;
        const char kind = Kind(info);
        if (!sums)
            std::printf("%c\t%" PRIu64 "\t%" PRIu64 "\t%s\n", kind, info.objectId, info.dataSize,
                        path.c_str());
        if (kind == 'd')
            subdirs.push_back(path);
        else if (sums && kind == 'f' && Sum(dev, path) != 0) {
            VOZDFindClose(h);
            return 1;
        }
    } while ((r = VOZDFindNext(mask.c_str(), h, &info)) == api::kOk);
    VOZDFindClose(h);
    if (r != api::kErrNotFound)
        return Fail(dir.c_str(), r);
    if (recursive)
        for (const std::string& s : subdirs)
            if (List(dev, s, true, sums) != 0)
                return 1;
    return 0;
}

int Sum(api::IDeviceRWBlock* dev, const std::string& path) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "rb");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        VOZDCloseFile(f);
        return Fail(path.c_str(), api::kErrNoMemory);
    }
    std::vector<char> buf(1 << 20);
    size_t done = 0;
    api::Result r;
    while ((r = VOZDReadFile(f, buf.data(), buf.size(), &done)) == api::kOk && done != 0)
        EVP_DigestUpdate(ctx, buf.data(), done);
    VOZDCloseFile(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    if (r != api::kOk)
        return Fail(path.c_str(), r);
    for (unsigned int i = 0; i < length; ++i)
        std::printf("%02x", digest[i]);
    std::printf("\t%s\n", path.c_str());
    return 0;
}

int Info(VOZD::CVOZD* volume) {
    uint64_t freeClusters = 0, totalClusters = 0;
    uint32_t bytesPerCluster = 0, bytesPerSector = 0, serialLength = 0;
    uint8_t serial[64] = {};
    char label[1024] = {};
    VOZD::VolumeState state = VOZD::kVolumeUnchanged;
    const api::Result r = volume->GetVolumeInfo(
        &freeClusters, &totalClusters, &bytesPerCluster, serial, sizeof serial, &serialLength,
        VOZD::kNameUtf8, label, sizeof label - 1, &state, &bytesPerSector);
    if (r != api::kOk)
        return Fail("volume information", r);
    const VOZD::CFileSystem* fs = volume->GetFileSystem();
    std::printf("type\t%s\n", fs != nullptr ? fs->GetFsName() : "");
    std::printf("label\t%s\n", label);
    std::printf("serial\t");
    for (uint32_t i = 0; i < serialLength && i < sizeof serial; ++i)
        std::printf("%02x", serial[i]);
    std::printf("\nsector size\t%" PRIu32 "\ncluster size\t%" PRIu32 "\n", bytesPerSector,
                bytesPerCluster);
    std::printf("clusters\t%" PRIu64 "\nfree clusters\t%" PRIu64 "\n", totalClusters, freeClusters);
    std::printf("state\t%s\n", state == VOZD::kVolumeDirty ? "dirty" : "clean");
    return 0;
}

int Cat(api::IDeviceRWBlock* dev, const std::string& spec) {
    std::string path = spec, stream;
    const size_t colon = spec.find(':', spec.rfind('/') == std::string::npos ? 0 : spec.rfind('/'));
    if (colon != std::string::npos) {
        path = spec.substr(0, colon);
        stream = spec.substr(colon + 1);
    }
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "rb");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    std::vector<char> buf(1 << 20);
    api::Result r = api::kOk;
    if (stream.empty()) {
        size_t done = 0;
        while ((r = VOZDReadFile(f, buf.data(), buf.size(), &done)) == api::kOk && done != 0)
            std::fwrite(buf.data(), 1, done, stdout);
    } else {
        VOZD::CFSObject* object = VOZDGetInternalHandleEx(f);
        uint64_t offset = 0;
        uint32_t done = 0;
        while (object != nullptr &&
               (r = object->ReadStream(VOZD::kNameUtf8, stream.data(), uint32_t(stream.size()),
                                       offset, buf.data(), uint32_t(buf.size()), &done)) ==
                   api::kOk &&
               done != 0) {
            std::fwrite(buf.data(), 1, done, stdout);
            offset += done;
        }
        if (object == nullptr)
            r = api::kErrCannotOpen;
    }
    VOZDCloseFile(f);
    return r == api::kOk ? 0 : Fail(spec.c_str(), r);
}

// Format messages as lines on standard error.
class PrintSink : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
        return 0;
    }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return false; }
    void Destroy() override {}
};

struct FormatRequest {
    uint64_t size = 0;
    uint32_t block = 0;
    bool journal = false;
    uint64_t journalBytes = 0;
    bool hfsx = false;
    bool serialGiven = false;
    uint64_t serial = 0;
    std::string label = "untitled";
    bool ntfs = false;
    bool exfat = false;
    bool refs1 = false;
    bool refs3 = false;
    bool integrity = false;  // --integrity, ReFS 3.x only
    uint64_t cutAfter = 0;   // --cut-after, ReFS only
    bool labelGiven = false;
    uint32_t sector = 0;
    uint32_t version = 0;
    uint32_t record = 0;
    int ext = 0;  // 2, 3 or 4: --ext2, --ext3, --ext4
};

// The image's absolute path (the programs of e2fsprogs open it by name).
std::string HostPath(const std::string& image) {
    char* real = realpath(image.c_str(), nullptr);
    if (real == nullptr)
        return {};
    std::string path = real;
    std::free(real);
    return path;
}

// The NTFS, exFAT or ext format over the image (or SIZE bytes of it): ext3
// adds a journal, ext4 extents, the ext4 feature set and flexible groups of 16.
int FormatWholeImage(const std::string& image, uint64_t offset, const FormatRequest& q) {
    const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "vozdfs: %s: %s\n", image.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st {};
    uint64_t size = q.size;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < offset ||
        (size == 0 && (size = uint64_t(st.st_size) - offset) == 0) || offset + size < offset ||
        (uint64_t(st.st_size) < offset + size && ftruncate(fd, off_t(offset + size)) != 0)) {
        std::fprintf(stderr, "vozdfs: %s: cannot size the image\n", image.c_str());
        close(fd);
        return 1;
    }
    ImageDevice dev(fd, offset, size, true);
    dev.cutAfter = q.cutAfter;
    SystemTime time;
    PrintSink sink;
    VOZD::OptFormat options{};
    if (q.refs1) {
        // The ReFS 1.x formatter reads only the serial.
    } else if (q.refs3) {
        // Its own byte of the options: new files with integrity streams.
        reinterpret_cast<uint8_t*>(&options)[24] = q.integrity ? 1 : 0;
    } else if (q.ext != 0) {
        if (q.ext >= 3)
            options.optionA |= VOZD::ExtFS::kExtFormatJournal;
        if (q.ext == 4) {
            options.optionA |= VOZD::ExtFS::kExtFormatExt4;
            options.logSize = 16;
        }
    } else {
        options.optionA = q.version;
        options.optionB = q.record;
        options.logSize = uint32_t(q.journalBytes);
    }
    if (q.serialGiven) {
        options.serial = q.serial;
        options.serialLength = 8;
    }
    const std::string label = q.labelGiven ? q.label : std::string();
    int rc = 1;
    const api::Result r = VOZDInit(AllTypes);
    if (r != api::kOk) {
        rc = Fail("init", r);
    } else {
        CVOZDManager* manager = VOZDManager();
        const uint64_t type = q.refs1      ? VOZD::kFsRefs1
                              : q.refs3    ? VOZD::kFsRefs3
                              : q.ext != 0 ? VOZD::kFsExt2
                              : q.exfat    ? VOZD::kFsExFat
                                           : 0x2;
        // The ext formatter takes no label kind for no label.
        const uint8_t kind = q.ext != 0 && label.empty() ? 0 : VOZD::kNameUtf8;
        const api::Result f = VOZD::FormatFs(
            type, manager->GetMemMgr(), manager->GetStringManager(), &dev, &time, &sink, nullptr,
            true, uint16_t(q.sector != 0 ? q.sector : 512), q.block, kind, label.data(),
            uint32_t(label.size()), q.exfat ? nullptr : &options, image.c_str());
        rc = f == api::kOk ? 0 : Fail(image.c_str(), f);
        VOZDDone(true);
    }
    dev.StopWriteBehind();
    if (rc == 0 && fsync(fd) != 0)
        rc = Fail(image.c_str(), api::kErrWrite);
    close(fd);
    return rc;
}

// The NTFS cluster sizes for a volume of `sectors` sectors.
int FormatParams(uint64_t sectors, uint32_t sector) {
    PrintSink sink;
    VOZD::t_FormatParams params{};
    if (sector == 0 || sector > 0xFFFF ||
        !VOZD::GetFsFormatParameters(0x2, sectors, uint16_t(sector), nullptr, &sink, &params)) {
        std::fprintf(stderr, "vozdfs: format-params: refused\n");
        return 1;
    }
    std::printf("%" PRIu32 "\t%" PRIu32 "\t%" PRIu32 "\n", params.minClusterSize,
                params.maxClusterSize, params.defaultClusterSize);
    return 0;
}

// Counts the files, directories and their clusters below `dir`; the
// root's system files ($ names) are left out.
int CountTree(api::IDeviceRWBlock* dev, const std::string& dir, uint64_t cluster, uint64_t* files,
              uint64_t* dirs, uint64_t* clusters) {
    VOZD::FileInfo info{};
    VOZDFindHandle* h = nullptr;
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    const std::string mask = prefix + "*";
    api::Result r = VOZDFindFirst(dev, mask.c_str(), &info, &h);
    if (r == api::kErrNotFound)
        return 0;
    if (r != api::kOk)
        return Fail(dir.c_str(), r);
    std::vector<std::string> subdirs;
    do {
        const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
        if (name == "." || name == ".." || (dir == "/" && !name.empty() && name[0] == '$'))
            continue;
        if (Kind(info) == 'd') {
            ++*dirs;
            subdirs.push_back(prefix + name);
        } else {
            ++*files;
        }
        *clusters += (info.allocatedSize + cluster - 1) / cluster;
    } while ((r = VOZDFindNext(mask.c_str(), h, &info)) == api::kOk);
    VOZDFindClose(h);
    if (r != api::kErrNotFound)
        return Fail(dir.c_str(), r);
    for (const std::string& s : subdirs)
        if (CountTree(dev, s, cluster, files, dirs, clusters) != 0)
            return 1;
    return 0;
}

int MinSizeEstimate(VOZD::CVOZD* volume, api::IDeviceRWBlock* dev) {
    uint64_t freeClusters = 0, totalClusters = 0;
    uint32_t cluster = 0, sector = 0, serialLength = 0;
    uint8_t serial[64] = {};
    char label[1024] = {};
    VOZD::VolumeState state = VOZD::kVolumeUnchanged;
    api::Result r = volume->GetVolumeInfo(&freeClusters, &totalClusters, &cluster, serial,
                                          sizeof serial, &serialLength, VOZD::kNameUtf8, label,
                                          sizeof label - 1, &state, &sector);
    if (r != api::kOk || cluster == 0 || sector == 0)
        return Fail("volume information", r != api::kOk ? r : api::kErrInvalid);
    uint64_t files = 0, dirs = 0, clusters = 0;
    if (CountTree(dev, "/", cluster, &files, &dirs, &clusters) != 0)
        return 1;
    uint64_t sectors = 0;
    r = VOZD::GetFsMinSize(0x2, uint16_t(sector), cluster, clusters, files, dirs, &sectors);
    if (r != api::kOk)
        return Fail("min-size", r);
    std::printf("%" PRIu64 "\n", sectors * sector);
    return 0;
}

int Format(const std::string& image, uint64_t offset, const FormatRequest& q) {
    const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "vozdfs: %s: %s\n", image.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || offset + q.size < offset ||
        (uint64_t(st.st_size) < offset + q.size && ftruncate(fd, off_t(offset + q.size)) != 0)) {
        std::fprintf(stderr, "vozdfs: %s: cannot size the image\n", image.c_str());
        close(fd);
        return 1;
    }
    ImageDevice dev(fd, offset, q.size, true);
    SystemTime time;
    PrintSink sink;
    VOZD::OptFormat options{};
    options.optionB = (q.journal ? 1u : 0u) | (q.hfsx ? 0x100u : 0u);
    options.logSize = uint32_t(q.journalBytes);
    if (q.serialGiven) {
        options.serial = q.serial;
        options.serialLength = 8;
    }
    int rc = 1;
    const api::Result r = VOZDInit(AllTypes);
    if (r != api::kOk) {
        rc = Fail("init", r);
    } else {
        CVOZDManager* manager = VOZDManager();
        const api::Result f =
            VOZD::FormatFs(0x20, manager->GetMemMgr(), manager->GetStringManager(), &dev, &time,
                           &sink, nullptr, true, 512, q.block, VOZD::kNameUtf8, q.label.data(),
                           uint32_t(q.label.size()), &options, image.c_str());
        rc = f == api::kOk ? 0 : Fail(image.c_str(), f);
        VOZDDone(true);
    }
    dev.StopWriteBehind();
    if (rc == 0 && fsync(fd) != 0)
        rc = Fail(image.c_str(), api::kErrWrite);
    close(fd);
    return rc;
}

// Whether the range holds an NTFS boot sector (or its copy at the end).
bool LooksNtfs(int fd, uint64_t offset, uint64_t length) {
    char oem[8];
    if (pread(fd, oem, 8, off_t(offset + 3)) == 8 && std::memcmp(oem, "NTFS    ", 8) == 0)
        return true;
    return length >= 1024 && pread(fd, oem, 8, off_t(offset + length - 512 + 3)) == 8 &&
           std::memcmp(oem, "NTFS    ", 8) == 0;
}

// Whether the range holds an HFS+ or HFSX volume header (or its alternate
// 1024 bytes before the end).
bool LooksHfs(int fd, uint64_t offset, uint64_t length) {
    const auto at = [&](uint64_t where) {
        char sig[2];
        return pread(fd, sig, 2, off_t(offset + where)) == 2 && sig[0] == 'H' &&
               (sig[1] == '+' || sig[1] == 'X');
    };
    return (length >= 1026 && at(1024)) || (length >= 2048 && at(length - 1024));
}

// An exFAT boot sector's name in the main or the backup region (a main
// region whose checksum is broken still goes to the exFAT checker).
bool LooksExFat(int fd, uint64_t offset, uint64_t length) {
    const auto at = [&](uint64_t where) {
        char name[8];
        return pread(fd, name, 8, off_t(offset + where + 3)) == 8 &&
               std::memcmp(name, "EXFAT   ", 8) == 0;
    };
    if (length >= 512 && at(0))
        return true;
    // The backup region starts at sector 12 of the volume's own sector size.
    for (uint64_t sector = 512; sector <= 4096; sector *= 2)
        if (length >= sector * 13 && at(sector * 12))
            return true;
    return false;
}

// Whether the range holds an ext2/3/4 superblock.
bool LooksExt(int fd, uint64_t offset, uint64_t length) {
    uint8_t magic[2];
    return length >= 2048 && pread(fd, magic, 2, off_t(offset + 1024 + 56)) == 2 &&
           magic[0] == 0x53 && magic[1] == 0xEF;
}

// Whether the range holds a ReFS 1.x boot sector at its start or, the
// formatter's copy, in its last 512 bytes.
bool LooksRefs1(int fd, uint64_t offset, uint64_t length) {
    const auto at = [&](uint64_t where) {
        uint8_t head[0x29];
        return pread(fd, head, sizeof head, off_t(offset + where)) == off_t(sizeof head) &&
               (std::memcmp(head + 3, "ReFS", 4) == 0 || std::memcmp(head + 3, "ZUDI", 4) == 0) &&
               head[0x28] == 1;
    };
    return (length >= 512 && at(0)) || (length >= 1024 && at(length - 512));
}

// Whether the range holds a ReFS 3.x boot sector (major version 3) at its
// start.
bool LooksRefs3(int fd, uint64_t offset, uint64_t length) {
    uint8_t head[0x29];
    return length >= 512 && pread(fd, head, sizeof head, off_t(offset)) == off_t(sizeof head) &&
           (std::memcmp(head + 3, "ReFS", 4) == 0 || std::memcmp(head + 3, "ZUDI", 4) == 0) &&
           head[0x28] == 3;
}

// The FAT width the boot sector's parameters give; FAT32 when they give
// none, so that the FAT checker looks at what is there.
uint64_t FatWidth(int fd, uint64_t offset, uint64_t length) {
    uint8_t boot[512];
    const uint64_t width =
        length >= sizeof boot && pread(fd, boot, sizeof boot, off_t(offset)) == off_t(sizeof boot)
            ? VOZD::FatTypeOfBoot(boot, sizeof boot)
            : 0;
    return width != 0 ? width : VOZD::kFsFat32;
}

// Opens the image's range for a whole-volume tool and tells which file
// system is there (neither NTFS, HFS+ nor exFAT goes to FAT). -1 with the reason
// printed when the file or the range is not there.
int OpenVolumeRange(const std::string& image, uint64_t offset, uint64_t* length, bool lengthGiven,
                    bool write, uint64_t* type) {
    const int fd = open(image.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "vozdfs: %s: %s\n", image.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < offset ||
        (lengthGiven && *length > uint64_t(st.st_size) - offset)) {
        std::fprintf(stderr, "vozdfs: %s: range past the end\n", image.c_str());
        close(fd);
        return -1;
    }
    if (!lengthGiven)
        *length = uint64_t(st.st_size) - offset;
    *type = LooksNtfs(fd, offset, *length)    ? VOZD::kFsNtfs
            : LooksHfs(fd, offset, *length)   ? VOZD::kFsHfsPlus
            : LooksExFat(fd, offset, *length) ? VOZD::kFsExFat
            : LooksExt(fd, offset, *length)   ? VOZD::kFsExt2
            : LooksRefs1(fd, offset, *length) ? VOZD::kFsRefs1
            : LooksRefs3(fd, offset, *length) ? VOZD::kFsRefs3
                                              : FatWidth(fd, offset, *length);
    return fd;
}

// --cut-after for the check: its device ends the program after that write.
uint64_t checkCutAfter = 0;

// Checks the volume and, with --fix, repairs it: the check's messages, then
// "status: N" with the summary's status, and the exit status of fsck (0
// clean, 1 all repaired, 4 errors left, 8 the check could not run). A
// volume that is neither NTFS, HFS+ nor exFAT goes to the FAT checker, which finds
// a damaged boot sector's copy or guesses the layout.
int Check(const std::string& image, uint64_t offset, uint64_t length, bool lengthGiven, bool fix,
          uint64_t memory, uint64_t bits) {
    uint64_t type = 0;
    const int fd = OpenVolumeRange(image, offset, &length, lengthGiven, fix, &type);
    if (fd < 0)
        return VOZD::kCheckExitNotRun;
    ImageDevice imageDev(fd, offset, length, fix);
    imageDev.cutAfter = checkCutAfter;
    imageDev.hostPath = HostPath(image);
    CacheLayer cache;
    api::IDeviceRWBlock* dev = cache.Open(g_cache, &imageDev);
    if (dev == nullptr) {
        close(fd);
        return VOZD::kCheckExitNotRun;
    }
    SystemTime time;
    PrintSink sink;
    VOZD::OptCheck options{};
    options.fix = fix ? 1 : 0;
    options.memoryLimit = memory;
    options.options = bits;
    VOZD::CHKDSK_INFO info{};
    int rc = VOZD::kCheckExitNotRun;
    const api::Result r = VOZDInit(AllTypes);
    if (r != api::kOk) {
        Fail("init", r);
    } else {
        CVOZDManager* manager = VOZDManager();
        const api::Result c =
            VOZD::CheckFs(type, manager->GetMemMgr(), manager->GetStringManager(), dev, &time,
                          &sink, nullptr, &options, image.c_str(), &info);
        std::fflush(stderr);
        if (c == api::kOk || (c == api::kErrInconsistent && info.Status == VOZD::kCheckErrorsLeft))
            std::printf("status: %u\n", info.Status);
        else
            Fail(image.c_str(), c);
        rc = VOZD::CheckExitStatus(c, info);
        VOZDDone(true);
    }
    if (cache.Close() != api::kOk && fix) {
        Fail(image.c_str(), api::kErrWrite);
        rc = VOZD::kCheckExitNotRun;
    }
    imageDev.StopWriteBehind();
    // A repair is only done once it is on the image.
    if (fix && fsync(fd) != 0) {
        Fail(image.c_str(), api::kErrWrite);
        rc = VOZD::kCheckExitNotRun;
    }
    close(fd);
    return rc;
}

// Copies a host tree into a mounted volume.
class Putter {
public:
    explicit Putter(VOZD::CVOZD* volume) : m_volume(volume) {}

    // One host file into `path` (created, or emptied first): its bytes only.
    int PutOne(const std::string& host, const std::string& path) {
        return PutFile(host, path, false);
    }

    int Put(const std::string& host, const std::string& dest) {
        struct stat st {};
        if (lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "vozdfs: %s: not a folder\n", host.c_str());
            return 1;
        }
        if (PutDir(host, dest) != 0 || Links() != 0)
            return 1;
        // What the volume cannot hold is named; the copy is not whole.
        for (const std::string& u : m_unkept)
            std::fprintf(stderr, "vozdfs: %s: not kept, the volume cannot hold it\n", u.c_str());
        return m_unkept.empty() ? 0 : 1;
    }

private:
    static std::string Join(const std::string& dir, const std::string& name) {
        return dir == "/" ? "/" + name : dir + "/" + name;
    }

    // Runs `what` on the folder `dir` of the volume.
    template <typename F>
    api::Result InDir(const std::string& dir, F what) {
        VOZD::CDir* d = nullptr;
        api::Result r = m_volume->OpenDir(VOZD::kNameUtf8, dir.c_str(), &d);
        if (r != api::kOk)
            return r;
        r = what(d);
        m_volume->CloseDir(d);
        return r;
    }

    int PutDir(const std::string& host, const std::string& dest) {
        DIR* d = opendir(host.c_str());
        if (d == nullptr) {
            std::fprintf(stderr, "vozdfs: %s: %s\n", host.c_str(), std::strerror(errno));
            return 1;
        }
        std::vector<std::string> names;
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names)
            if (PutEntry(host + "/" + n, dest, n) != 0)
                return 1;
        return 0;
    }

    int PutEntry(const std::string& host, const std::string& dir, const std::string& name) {
        struct stat st {};
        if (lstat(host.c_str(), &st) != 0) {
            std::fprintf(stderr, "vozdfs: %s: %s\n", host.c_str(), std::strerror(errno));
            return 1;
        }
        const std::string path = Join(dir, name);
        api::Result r = api::kOk;
        if (S_ISDIR(st.st_mode)) {
            r = m_volume->MkDir(VOZD::kNameUtf8, path.c_str(), nullptr);
            if (r != api::kOk && r != api::kErrExists)
                return Fail(path.c_str(), r);
            if (PutDir(host, path) != 0)
                return 1;
            r = InDir(path, [&](VOZD::CDir* d) { return PutEas(host, path, d); });
        } else if (S_ISREG(st.st_mode)) {
            if (st.st_nlink > 1) {
                const auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
                const auto it = m_firstNames.find(key);
                if (it != m_firstNames.end()) {
                    m_links.push_back({it->second, dir, name});
                    return 0;
                }
                m_firstNames[key] = path;
            }
            r = PutFile(host, path);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(size_t(st.st_size) + 1);
            const ssize_t n = readlink(host.c_str(), target.data(), target.size());
            if (n < 0 || size_t(n) >= target.size()) {
                std::fprintf(stderr, "vozdfs: %s: cannot read the link\n", host.c_str());
                return 1;
            }
            r = InDir(dir, [&](VOZD::CDir* d) {
                // Some drivers hand the new link back open.
                VOZD::CFSObject* made = nullptr;
                api::Result c = d->Create(VOZD::kNameUtf8, name.data(), uint32_t(name.size()),
                                          uint16_t(st.st_mode), st.st_uid, st.st_gid, target.data(),
                                          uint32_t(n), &made);
                if (made != nullptr) {
                    const api::Result f = made->Flush(true);
                    if (c == api::kOk)
                        c = f;
                }
                return c;
            });
        } else {
            std::fprintf(stderr, "vozdfs: %s: skipped (not a file, folder or link)\n",
                         host.c_str());
            return 0;
        }
        if (r != api::kOk)
            return Fail(path.c_str(), r);
        r = SetInfo(dir, name, st);
        return r == api::kOk ? 0 : Fail(path.c_str(), r);
    }

    // The bytes of the open host file into `file`: its holes, and blocks of
    // zeros, are not written but left to the file's size, so that they stay
    // holes where the volume has sparse files (NTFS is asked to make the file
    // sparse first); elsewhere they read as the zeros they are.
    api::Result CopyKeepingHoles(int fd, VOZD::CFile* file) {
        struct stat st {};
        if (fstat(fd, &st) != 0)
            return api::kErrRead;
        const uint64_t size = uint64_t(st.st_size);
        // Volumes without sparse files refuse the request: they store zeros.
        const auto makeSparse = [&] {
            std::vector<uint8_t> in(32, 0);
            std::memcpy(in.data(), &file, sizeof file);
            uint8_t out[4] = {};
            size_t got = 0;
            (void)m_volume->FsIoControl(VOZD::kIoSetSparse, in.data(), in.size(), out, sizeof out,
                                        &got);
        };
        // Before the data when the source has holes, so that none is filled.
        const bool holes = uint64_t(st.st_blocks) * 512 < size;
        if (holes)
            makeSparse();
        bool skipped = false;
        constexpr size_t kBlock = 4096;
        m_buffer.resize(1 << 20);
        uint64_t at = 0;
        while (at < size) {
            // The next run of data; a host without SEEK_DATA has only data.
            off_t data = lseek(fd, off_t(at), SEEK_DATA);
            if (data < 0 && errno == ENXIO)
                break;
            off_t hole = data < 0 ? off_t(size) : lseek(fd, data, SEEK_HOLE);
            if (data < 0) {
                data = off_t(at);
            }
            if (hole < 0)
                hole = off_t(size);
            for (uint64_t pos = uint64_t(data); pos < uint64_t(hole);) {
                const size_t want =
                    size_t(std::min<uint64_t>(m_buffer.size(), uint64_t(hole) - pos));
                const ssize_t n = pread(fd, m_buffer.data(), want, off_t(pos));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return api::kErrRead;
                // Runs of blocks that hold something, each written at its place.
                for (size_t i = 0; i < size_t(n);) {
                    const size_t b = std::min(kBlock, size_t(n) - i);
                    if (std::all_of(m_buffer.begin() + std::ptrdiff_t(i),
                                    m_buffer.begin() + std::ptrdiff_t(i + b),
                                    [](char c) { return c == 0; })) {
                        i += b;
                        skipped = true;
                        continue;
                    }
                    size_t j = i + b;
                    while (j < size_t(n) &&
                           !std::all_of(m_buffer.begin() + std::ptrdiff_t(j),
                                        m_buffer.begin() +
                                            std::ptrdiff_t(j + std::min(kBlock, size_t(n) - j)),
                                        [](char c) { return c == 0; }))
                        j += std::min(kBlock, size_t(n) - j);
                    size_t done = 0;
                    const api::Result w = file->Write(pos + i, &done, m_buffer.data() + i, j - i);
                    if (w != api::kOk)
                        return w;
                    if (done != j - i)
                        return api::kErrWrite;
                    i = j;
                }
                pos += uint64_t(n);
            }
            at = uint64_t(hole);
        }
        uint64_t now = 0;
        api::Result r = file->GetSize(&now, nullptr, nullptr);
        if (r == api::kOk && now != size)
            r = file->SetSize(size, nullptr, nullptr);
        // Written zeros the volume filled in itself become holes now.
        if (r == api::kOk && skipped && !holes)
            makeSparse();
        return r;
    }

    // Through the facade's own handles: the exported close would flush the
    // whole volume after every file.
    int PutFile(const std::string& host, const std::string& path, bool withEas = true) {
        const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "vozdfs: %s: %s\n", host.c_str(), std::strerror(errno));
            return 1;
        }
        VOZD::VOZDFileHandle* h = nullptr;
        api::Result r = m_volume->Open(&h, VOZD::kNameUtf8, path.c_str(),
                                       VOZD::kOpenCreate | VOZD::kOpenTruncate);
        if (r != api::kOk) {
            close(fd);
            return Fail(path.c_str(), r);
        }
        r = CopyKeepingHoles(fd, h->file);
        if (r == api::kOk && withEas)
            r = PutEas(host, path, h->file);
        const api::Result c = m_volume->Close(h);
        close(fd);
        if (r == api::kOk)
            r = c;
        return r == api::kOk ? 0 : Fail(path.c_str(), r);
    }

    // The user.* attributes, under their names without the prefix; those a
    // volume without extended attributes refuses are noted, not fatal.
    api::Result PutEas(const std::string& host, const std::string& path, VOZD::CFSObject* object) {
        if (object == nullptr)
            return api::kErrCannotOpen;
        const ssize_t size = llistxattr(host.c_str(), nullptr, 0);
        if (size <= 0)
            return api::kOk;
        std::vector<char> list(static_cast<size_t>(size));
        const ssize_t got = llistxattr(host.c_str(), list.data(), list.size());
        if (got < 0)
            return api::kErrRead;
        for (size_t i = 0; i < size_t(got);) {
            const std::string name = list.data() + i;
            i += name.size() + 1;
            if (name.rfind("user.", 0) != 0)
                continue;
            const ssize_t vs = lgetxattr(host.c_str(), name.c_str(), nullptr, 0);
            if (vs < 0)
                return api::kErrRead;
            std::vector<char> value(size_t(vs) + 1);
            const ssize_t vn = lgetxattr(host.c_str(), name.c_str(), value.data(), value.size());
            if (vn < 0)
                return api::kErrRead;
            if (vn == 0)
                continue;  // an empty value would ask for a removal
            const std::string bare = name.substr(5);
            const api::Result r =
                object->SetEa(bare.data(), uint32_t(bare.size()), value.data(), uint32_t(vn), 0);
            if (r == api::kErrNotSupported) {
                m_unkept.push_back(path + ": extended attribute " + name);
                continue;
            }
            if (r != api::kOk)
                return r;
        }
        return api::kOk;
    }

    api::Result SetInfo(const std::string& dir, const std::string& name, const struct stat& st) {
        VOZD::FileInfo info{};
        info.uid = st.st_uid;
        info.gid = st.st_gid;
        info.mode = st.st_mode;
        info.writeTime = FileTime(st.st_mtim);
        info.accessTime = FileTime(st.st_atim);
        info.changeTime = FileTime(st.st_ctim);
        info.creationTime = info.writeTime;
        const uint32_t mask = 0x200 | 0x4 | 0x8 | 0x10 | 0x20;
        return InDir(dir, [&](VOZD::CDir* d) {
            api::Result r =
                d->SetFileInfo(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), &info, mask);
            if (r != api::kErrNotSupported)
                return r;
            // A driver without changes by name takes them on the object.
            VOZD::CFSObject* object = nullptr;
            r = d->Open(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), &object, nullptr);
            if (r != api::kOk)
                return r;
            r = object->SetObjectInfo(&info, mask);
            const api::Result c = d->Close(object);
            return r != api::kOk ? r : c;
        });
    }

    // Host hard links become links to the first name's file.
    int Links() {
        for (const Link& l : m_links) {
            const std::string path = Join(l.dir, l.name);
            VOZD::VOZDFileHandle* h = nullptr;
            api::Result r = m_volume->Open(&h, VOZD::kNameUtf8, l.target.c_str(), 0);
            if (r != api::kOk)
                return Fail(l.target.c_str(), r);
            VOZD::CFSObject* object = h->file;
            r = InDir(l.dir, [&](VOZD::CDir* d) {
                return d->Create(VOZD::kNameUtf8, l.name.data(), uint32_t(l.name.size()), 0120000,
                                 0, 0, nullptr, 0, &object);
            });
            const api::Result c = m_volume->Close(h);
            if (r == api::kErrNotSupported) {
                m_unkept.push_back(path + ": hard link to " + l.target);
                r = api::kOk;
            }
            if (r == api::kOk)
                r = c;
            if (r != api::kOk)
                return Fail(path.c_str(), r);
        }
        return 0;
    }

    struct Link {
        std::string target, dir, name;
    };
    VOZD::CVOZD* m_volume;
    std::map<std::pair<uint64_t, uint64_t>, std::string> m_firstNames;
    std::vector<Link> m_links;
    std::vector<char> m_buffer;
    std::vector<std::string> m_unkept;  // links and attributes not held
};

int Remove(VOZD::CVOZD* volume, const std::string& path) {
    VOZD::FileInfo info{};
    api::Result r = volume->GetFSObjInfo(VOZD::kNameUtf8, path.c_str(), &info);
    if (r == api::kOk)
        r = (info.attributes & VOZD::kAttrDirectory) != 0
                ? volume->RmDir(VOZD::kNameUtf8, path.c_str())
                : volume->Unlink(VOZD::kNameUtf8, path.c_str());
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

int Move(VOZD::CVOZD* volume, const std::string& from, std::string to) {
    VOZD::FileInfo info{};
    if (volume->GetFSObjInfo(VOZD::kNameUtf8, to.c_str(), &info) == api::kOk &&
        (info.attributes & VOZD::kAttrDirectory) != 0 &&
        (info.attributes & VOZD::kAttrSymLink) == 0) {
        const size_t slash = from.rfind('/');
        to = (to == "/" ? "" : to) + "/" + from.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    const api::Result r = volume->Rename(VOZD::kNameUtf8, from.c_str(), to.c_str());
    return r == api::kOk ? 0 : Fail(from.c_str(), r);
}

// Standard input into the file from `position` on.
int Write(api::IDeviceRWBlock* dev, const std::string& path, uint64_t position) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "r+b");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    api::Result r = VOZDSetFilePointer(f, int64_t(position), kVozdSeekAbsolute);
    std::vector<char> buf(1 << 20);
    while (r == api::kOk) {
        const size_t got = std::fread(buf.data(), 1, buf.size(), stdin);
        if (got == 0)
            break;
        size_t done = 0;
        r = VOZDWriteFile(f, buf.data(), got, &done);
        if (r == api::kOk && done != got)
            r = api::kErrWrite;
    }
    if (r == api::kOk && std::ferror(stdin))
        r = api::kErrRead;
    const api::Result c = VOZDCloseFile(f);
    if (r == api::kOk)
        r = c;
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

int Truncate(api::IDeviceRWBlock* dev, const std::string& path, uint64_t size) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "r+b");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    api::Result r = VOZDSetFilePointer(f, int64_t(size), kVozdSeekAbsolute);
    if (r == api::kOk)
        r = VOZDSetEOF(f);
    const api::Result c = VOZDCloseFile(f);
    if (r == api::kOk)
        r = c;
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

int Label(VOZD::CVOZD* volume, const std::vector<std::string>& rest) {
    if (rest.size() == 1) {
        char label[1024] = {};
        const api::Result r =
            volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, VOZD::kNameUtf8,
                                  label, sizeof label - 1, nullptr, nullptr);
        if (r != api::kOk)
            return Fail("label", r);
        std::printf("%s\n", label);
        return 0;
    }
    const api::Result r =
        volume->SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, rest[1].c_str(), VOZD::kVolumeUnchanged);
    return r == api::kOk ? 0 : Fail("label", r);
}

// Removes a directory that holds nothing.
int RemoveDir(VOZD::CVOZD* volume, api::IDeviceRWBlock* dev, const std::string& path) {
    VOZD::CDir* dir = nullptr;
    api::Result r = volume->OpenDir(VOZD::kNameUtf8, path.c_str(), &dir);
    if (r != api::kOk)
        return Fail(path.c_str(), r);
    bool empty = false;
    r = dir->GetSubDirAndFilesCount(&empty, nullptr, nullptr);
    volume->CloseDir(dir);
    if (r == api::kOk && !empty)
        r = api::kErrDirNotEmpty;
    if (r == api::kOk)
        r = VOZDDeleteDir(dev, path.c_str());
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

// The file `target` gets the further name `name`.
int HardLink(VOZD::CVOZD* volume, api::IDeviceRWBlock* dev, const std::string& target,
             const std::string& name) {
    CVOZDFile* f = VOZDOpenFile(dev, target.c_str(), "rb");
    if (f == nullptr)
        return Fail(target.c_str(), VOZDGetLastError());
    VOZD::CDir* dir = nullptr;
    char leaf[512] = {};
    uint32_t length = 0;
    api::Result r = volume->ParsePath(VOZD::kNameUtf8, name.c_str(), &dir, true, leaf,
                                      sizeof leaf - 1, &length);
    if (r == api::kOk) {
        VOZD::CFSObject* object = VOZDGetInternalHandleEx(f);
        r = object == nullptr || length == 0 ? api::kErrInvalid
                                             : dir->Link(object, VOZD::kNameUtf8, leaf, length);
        volume->CloseDir(dir);
    }
    const api::Result c = VOZDCloseFile(f);
    if (r == api::kOk)
        r = c;
    return r == api::kOk ? 0 : Fail(name.c_str(), r);
}

// Sets (or without a value removes) one extended attribute of a file or a
// directory.
int SetEa(VOZD::CVOZD* volume, api::IDeviceRWBlock* dev, const std::vector<std::string>& rest) {
    const std::string& path = rest[1];
    const std::string& name = rest[2];
    const bool remove = rest.size() < 4;
    const std::string value = remove ? std::string() : rest[3];
    const uint32_t flags = remove ? 2 : 0;
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "r+b");
    api::Result r;
    if (f != nullptr) {
        VOZD::CFSObject* object = VOZDGetInternalHandleEx(f);
        r = object == nullptr ? api::kErrInvalid
                              : object->SetEa(name.data(), uint32_t(name.size()), value.data(),
                                              uint32_t(value.size()), flags);
        const api::Result c = VOZDCloseFile(f);
        if (r == api::kOk)
            r = c;
    } else {
        VOZD::CDir* dir = nullptr;
        r = volume->OpenDir(VOZD::kNameUtf8, path.c_str(), &dir);
        if (r == api::kOk) {
            r = dir->SetEa(name.data(), uint32_t(name.size()), value.data(), uint32_t(value.size()),
                           flags);
            const api::Result c = dir->Flush(false);
            if (r == api::kOk)
                r = c;
            volume->CloseDir(dir);
        }
    }
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

// The smallest size the file system can take (control code 33).
int MinSize(VOZD::CVOZD* volume, uint64_t mode, bool modeGiven) {
    uint64_t bytes = 0;
    size_t returned = 0;
    const api::Result r =
        volume->FsIoControl(VOZD::kIoQueryFsShrink, modeGiven ? &mode : nullptr,
                            modeGiven ? sizeof(mode) : 0, &bytes, sizeof(bytes), &returned);
    if (r != api::kOk)
        return Fail("minsize", r);
    std::printf("%llu\n", (unsigned long long)bytes);
    return 0;
}

// Shrinks (code 34) or extends (code 30) the file system to `bytes`. The
// shrink keeps the journal on while it moves data, as the partition resize
// asks it to.
int ResizeFs(VOZD::CVOZD* volume, const ImageDevice& dev, bool shrink, uint64_t bytes,
             bool verify) {
    size_t returned = 0;
    api::Result r;
    if (shrink) {
        VOZD::VOZD_FS_SHRINK request{nullptr, 0x8, bytes, nullptr};
        r = volume->FsIoControl(VOZD::kIoFsShrink, &request, sizeof(request), nullptr, 0,
                                &returned);
    } else {
        VOZD::VOZD_FS_EXTEND request{bytes, nullptr, verify ? 1u : 0u, nullptr};
        r = volume->FsIoControl(VOZD::kIoFsExtend, &request, sizeof(request), nullptr, 0,
                                &returned);
    }
    if (r != api::kOk)
        return Fail(shrink ? "shrink" : "extend", r);
    std::printf("device flushes\t%llu\n", (unsigned long long)dev.flushes);
    return 0;
}

// The blocks a metadata-only copy needs, as inclusive ranges, one a line
// (with --forks the blocks of every file as well).
int MetaBitmap(api::IDeviceRWBlock* dev, bool forks) {
    CVOZDManager* manager = VOZDManager();
    api::IBaseMemoryManager* mm = manager->GetMemMgr();
    uint8_t* map = nullptr;
    uint64_t bits = 0, count = 0, type = 0;
    uint32_t power = 0;
    const api::Result r = VOZD::GetVolumeMetaBitmap(~uint64_t{0}, mm, dev, nullptr, &map, &bits,
                                                    &power, &count, &type, forks ? 3 : 0);
    if (r != api::kOk)
        return Fail("metabitmap", r);
    std::printf("blocks\t%llu\nblock size\t%llu\ndamaged\t%llu\n", (unsigned long long)bits,
                (unsigned long long)(uint64_t{1} << power), (unsigned long long)count);
    for (uint64_t b = 0; b < bits;) {
        if ((map[b >> 3] & (1u << (b & 7))) == 0) {
            ++b;
            continue;
        }
        uint64_t e = b;
        while (e + 1 < bits && (map[(e + 1) >> 3] & (1u << ((e + 1) & 7))) != 0)
            ++e;
        std::printf("%llu-%llu\n", (unsigned long long)b, (unsigned long long)e);
        b = e + 1;
    }
    mm->Free(map);
    return 0;
}

// The bytes an object's ListEa (no name) or GetEa answers, the buffer
// grown while the driver asks for more; kErrNotFound when a named
// attribute is missing.
api::Result ReadEa(VOZD::CFSObject* object, const std::string* name, std::vector<char>* out) {
    constexpr uint32_t kMost = 64u << 20;
    uint32_t size = 4096;
    for (;;) {
        out->assign(size, '\0');
        uint32_t length = 0;
        const api::Result r = name == nullptr ? object->ListEa(out->data(), size, &length)
                                              : object->GetEa(name->data(), uint32_t(name->size()),
                                                              out->data(), size, &length);
        if (r == api::kErrMoreData && size < kMost) {
            size = std::min(kMost, std::max(size * 2, length));
            continue;
        }
        if (r == api::kErrNotFound && name == nullptr) {
            out->clear();  // no attributes
            return api::kOk;
        }
        if (r == api::kOk)
            out->resize(std::min(length, size));
        return r;
    }
}

int Eas(VOZD::CVOZD* volume, api::IDeviceRWBlock* dev, const std::string& path) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "rb");
    VOZD::CDir* dir = nullptr;
    VOZD::CFSObject* object = nullptr;
    api::Result r = api::kOk;
    if (f != nullptr) {
        object = VOZDGetInternalHandleEx(f);
        r = object == nullptr ? api::kErrInvalid : api::kOk;
    } else {
        r = volume->OpenDir(VOZD::kNameUtf8, path.c_str(), &dir);
        object = dir;
    }
    std::vector<char> names;
    if (r == api::kOk)
        r = ReadEa(object, nullptr, &names);
    std::vector<char> value;
    for (size_t at = 0; r == api::kOk && at < names.size();) {
        size_t end = at;
        while (end < names.size() && names[end] != '\0')
            ++end;
        const std::string name(names.data() + at, end - at);
        at = end + 1;
        if (name.empty())
            continue;
        r = ReadEa(object, &name, &value);
        if (r != api::kOk)
            break;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(value.data(), value.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
            r = api::kErrNoMemory;
            break;
        }
        std::printf("%s\t%zu\t", name.c_str(), value.size());
        for (unsigned int i = 0; i < length; ++i)
            std::printf("%02x", digest[i]);
        std::printf("\n");
    }
    if (f != nullptr)
        VOZDCloseFile(f);
    if (dir != nullptr)
        volume->CloseDir(dir);
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

// The used-cluster bitmap of control code 10, read in windows: each answer
// starts with its first cluster and cluster count (32 bits each), then one
// bit a cluster.
int UsedBitmap(VOZD::CVOZD* volume) {
    uint64_t freeClusters = 0, totalClusters = 0;
    uint32_t bytesPerCluster = 0, bytesPerSector = 0, serialLength = 0;
    uint8_t serial[64] = {};
    char label[1024] = {};
    VOZD::VolumeState state = VOZD::kVolumeUnchanged;
    api::Result r = volume->GetVolumeInfo(&freeClusters, &totalClusters, &bytesPerCluster, serial,
                                          sizeof serial, &serialLength, VOZD::kNameUtf8, label,
                                          sizeof label - 1, &state, &bytesPerSector);
    if (r != api::kOk)
        return Fail("volume information", r);
    std::vector<uint8_t> out(8 + (1u << 20));
    uint64_t first = 0;
    uint64_t runStart = 0, runLength = 0;
    while (first < totalClusters) {
        if (first > 0xFFFFFFFFull)
            return Fail("bitmap", api::kErrNotSupported);
        const uint32_t in = uint32_t(first);
        size_t got = 0;
        r = volume->FsIoControl(VOZD::kIoGetVolumeBitmap, &in, sizeof in, out.data(), out.size(),
                                &got);
        if (r != api::kOk && r != api::kErrMoreData)
            return Fail("bitmap", r);
        if (got < 8)
            break;
        uint32_t start = 0, count = 0;
        std::memcpy(&start, out.data(), 4);
        std::memcpy(&count, out.data() + 4, 4);
        const uint64_t bits = std::min<uint64_t>(count, uint64_t(got - 8) * 8);
        if (start > first || start + bits <= first)
            break;  // nothing new: the end of the bitmap
        for (uint64_t c = first; c < start + bits && c < totalClusters; ++c) {
            const uint64_t k = c - start;
            if (((out[8 + k / 8] >> (k % 8)) & 1) == 0)
                continue;
            if (runLength != 0 && runStart + runLength == c) {
                ++runLength;
                continue;
            }
            if (runLength != 0)
                std::printf("%" PRIu64 "\t%" PRIu64 "\n", runStart, runLength);
            runStart = c;
            runLength = 1;
        }
        first = start + bits;
    }
    if (runLength != 0)
        std::printf("%" PRIu64 "\t%" PRIu64 "\n", runStart, runLength);
    return 0;
}

// How many arguments after the options a command takes, the image
// included, and whether it changes the volume.
struct CommandShape {
    const char* name;
    size_t least;
    size_t most;
    bool changes;
};

constexpr CommandShape kCommands[] = {
    {"ls", 1, 2, false},       {"cat", 2, 2, false},          {"info", 1, 1, false},
    {"sums", 1, 2, false},     {"write", 3, 3, true},         {"truncate", 3, 3, true},
    {"label", 1, 2, true},     {"put", 2, 3, true},           {"mkdir", 2, 2, true},
    {"rm", 2, 2, true},        {"rmdir", 2, 2, true},         {"mv", 3, 3, true},
    {"ln", 3, 3, true},        {"setea", 3, 4, true},         {"minsize", 1, 1, false},
    {"shrink", 2, 2, true},    {"extend", 2, 2, true},        {"metabitmap", 1, 1, false},
    {"replay", 1, 1, true},    {"query-shrink", 1, 2, false}, {"query-extend", 1, 1, false},
    {"min-size", 1, 1, false}, {"eas", 2, 2, false},          {"bitmap", 1, 1, false},
};

// The resize limits by the NTFS tool's names: the smallest size in bytes
// (MODE default, last or meta) and the largest.
int QueryResize(VOZD::CVOZD* volume, const std::string& command,
                const std::vector<std::string>& rest) {
    if (command == "query-shrink") {
        const std::string m = rest.size() > 1 ? rest[1] : "default";
        if (m != "default" && m != "last" && m != "meta")
            return Usage();
        return MinSize(volume, m == "last" ? 1 : m == "meta" ? 2 : 0, true);
    }
    uint64_t bytes = 0;
    size_t got = 0;
    const api::Result r =
        volume->FsIoControl(VOZD::kIoQueryFsExtend, nullptr, 0, &bytes, sizeof(bytes), &got);
    if (r != api::kOk)
        return Fail(command.c_str(), r);
    std::printf("%" PRIu64 "\n", bytes);
    return 0;
}

// query-shrink and shrink of an ext volume: the resizer's minimum (or the
// last block in use, MODE last) and resize2fs over the image. A whole image
// is cut after a shrink.
int ExtResize(const std::string& image, uint64_t offset, uint64_t length, bool lengthGiven,
              const std::string& command, const std::vector<std::string>& rest, uint64_t number) {
    const bool writes = command == "shrink";
    const bool whole = offset == 0 && !lengthGiven;
    const std::string mode = command == "query-shrink" && rest.size() > 1 ? rest[1] : "default";
    if (mode != "default" && mode != "last" && mode != "meta")
        return Usage();
    const int fd = open(image.c_str(), (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || uint64_t(st.st_size) < offset) {
        std::fprintf(stderr, "vozdfs: %s: cannot open the range\n", image.c_str());
        if (fd >= 0)
            close(fd);
        return 1;
    }
    if (!lengthGiven)
        length = uint64_t(st.st_size) - offset;
    if (length > uint64_t(st.st_size) - offset) {
        std::fprintf(stderr, "vozdfs: %s: length past the end\n", image.c_str());
        close(fd);
        return 1;
    }
    ImageDevice dev(fd, offset, length, writes);
    dev.hostPath = HostPath(image);
    PrintSink sink;
    VOZD::ExtFS::ExtGeometry g;
    api::Result r = VOZD::ExtFS::ReadExtGeometry(&dev, &g);
    int rc = 1;
    if (r != api::kOk) {
        rc = Fail(image.c_str(), r);
    } else if (command == "query-shrink") {
        uint64_t blocks = 0;
        if (mode == "last") {
            ext2_filsys fs = nullptr;
            const errcode_t e = VOZD::ExtFS::OpenExtVolume(&dev, 0, 0, 0, &fs);
            uint32_t last = 0;
            r = e != 0 ? VOZD::ExtFS::ConvertExtfsError(e)
                       : VOZD::ExtFS::GetLastUsedBlock(fs, &last);
            blocks = last;
            if (fs != nullptr)
                VOZD::ExtFS::CloseExtVolume(fs);
        } else {
            r = VOZD::ExtFS::GetMinimumBlocks(&dev, &blocks);
        }
        if (r == api::kOk) {
            std::printf("%" PRIu64 "\n", blocks * g.blockSize);
            rc = 0;
        } else {
            rc = Fail(command.c_str(), r);
        }
    } else {
        const uint64_t target = number / g.blockSize;
        r = target != g.blocks ? VOZD::ExtFS::_resize_fs(&dev, target, 0, &sink, nullptr)
                               : api::kOk;
        rc = r == api::kOk ? 0 : Fail(command.c_str(), r);
        dev.StopWriteBehind();
        if (rc == 0 && (fsync(fd) != 0 || (whole && number < uint64_t(st.st_size) &&
                                           ftruncate(fd, off_t(target * g.blockSize)) != 0)))
            rc = Fail(image.c_str(), api::kErrWrite);
    }
    dev.StopWriteBehind();
    close(fd);
    return rc;
}

}  // namespace

// The defragmenter's messages and boxes as lines on standard error; a
// question is answered No (a volume with bad clusters is left alone, a
// safeboot warning does not stop the run).
class DefragSink final : public PrintSink {
public:
    int32_t MessageBox(uint32_t type, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
        return type == 4 ? 7 : 0;
    }
};

// Defragments the volume (NTFS: the second engine unless --first) and
// prints the report header's counts.
int Defrag(const std::string& image, uint64_t offset, uint64_t length, bool lengthGiven, bool first,
           uint64_t order, uint64_t cutAfter) {
    uint64_t type = 0;
    const int fd = OpenVolumeRange(image, offset, &length, lengthGiven, true, &type);
    if (fd < 0)
        return 1;
    ImageDevice imageDev(fd, offset, length, true);
    imageDev.cutAfter = cutAfter;
    CacheLayer cache;
    api::IDeviceRWBlock* dev = cache.Open(g_cache, &imageDev);
    if (dev == nullptr) {
        close(fd);
        return 1;
    }
    SystemTime time;
    DefragSink sink;
    VOZD::VOZD_FS_DEFRAG request{};
    request.size = sizeof(request);
    request.flags = VOZD::kDefragSystemFiles | (first ? VOZD::kDefragUseFirst : 0);
    request.ordering = order;
    request.listLimit = 50;
    std::vector<uint8_t> report(64 * 1024);
    uint32_t returned = 0;
    int rc = 1;
    const api::Result r = VOZDInit(AllTypes);
    if (r != api::kOk) {
        rc = Fail("init", r);
    } else {
        CVOZDManager* manager = VOZDManager();
        const api::Result d = VOZD::DefragFs(
            type, manager->GetMemMgr(), dev, manager->GetStringManager(), &time, &sink, &request,
            reinterpret_cast<VOZD::VOZD_DEFRAG_REPORT*>(report.data()), uint32_t(report.size()),
            &returned, nullptr);
        std::fflush(stderr);
        if (d == api::kOk && returned >= VOZD::kDefragReportHeader) {
            VOZD::VOZD_DEFRAG_REPORT h;
            std::memcpy(&h, report.data(), sizeof h);
            std::printf(
                "files: %u\nfragmented files: %u\ndirectories: %u\n"
                "fragmented directories: %u\nmft fragments: %u\n",
                h.defragCounts[0], h.defragCounts[1], h.defragCounts[2], h.defragCounts[3],
                h.defragWord2);
        }
        std::printf("result: 0x%08" PRIX32 "\n", uint32_t(d));
        rc = d == api::kOk ? 0 : Fail(image.c_str(), d);
        VOZDDone(true);
    }
    if (const api::Result f = cache.Close(); f != api::kOk && rc == 0)
        rc = Fail(image.c_str(), f);
    imageDev.StopWriteBehind();
    if (rc == 0 && fsync(fd) != 0)
        rc = Fail(image.c_str(), api::kErrWrite);
    close(fd);
    return rc;
}

int main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    // `metamap` is the same command as `metabitmap`, `repair` as `check --fix`.
    const std::string given = argv[1];
    const std::string command = given == "metamap"  ? std::string("metabitmap")
                                : given == "repair" ? std::string("check")
                                                    : given;
    bool recursive = false;
    uint64_t offset = 0, length = 0;
    bool lengthGiven = false;
    FormatRequest format;
    bool checkFix = given == "repair";
    uint64_t checkMemory = 0;
    uint64_t checkBits = 0;
    uint64_t resizeMode = 0;
    bool resizeModeGiven = false;
    bool metaForks = false;
    bool journal = command == "replay";
    uint64_t cutAfter = 0;
    bool resizeVerify = false;
    bool defragFirst = false;
    uint64_t defragOrder = 0;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        uint64_t v = 0;
        if (a == "-R" && command == "ls") {
            recursive = true;
        } else if (a == "--offset" || a == "--length") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v))
                return Usage();
            (a == "--offset" ? offset : length) = v;
            lengthGiven = lengthGiven || a == "--length";
            ++i;
        } else if (command == "format" && a == "--block") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v) || v > 0x80000000u)
                return Usage();
            format.block = uint32_t(v);
            ++i;
        } else if (command == "format" && a == "--journal") {
            format.journal = true;
        } else if (command == "format" && a.rfind("--journal=", 0) == 0) {
            if (!ParseNumber(a.c_str() + 10, &v) || v > 0xFFFFFFFFu)
                return Usage();
            format.journal = true;
            format.journalBytes = v;
        } else if (command != "format" && a == "--journal") {
            journal = true;
        } else if (command != "format" && a == "--cache") {
            g_cache = true;
        } else if (a == "--cut-after") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &cutAfter) || cutAfter == 0)
                return Usage();
            ++i;
        } else if (command == "check" && a == "--fix") {
            checkFix = true;
        } else if (command == "check" && a == "--options") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &checkBits))
                return Usage();
            ++i;
        } else if (command == "check" && a == "--memory") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &checkMemory))
                return Usage();
            ++i;
        } else if (command == "defrag" && a == "--first") {
            defragFirst = true;
        } else if (command == "defrag" && a == "--order") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &defragOrder))
                return Usage();
            ++i;
        } else if (command == "metabitmap" && a == "--forks") {
            metaForks = true;
        } else if (command == "minsize" && a == "--mode") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &resizeMode))
                return Usage();
            resizeModeGiven = true;
            ++i;
        } else if (command == "extend" && a == "--verify") {
            resizeVerify = true;
        } else if (command == "format" && a == "--ntfs") {
            format.ntfs = true;
        } else if (command == "format" && a == "--exfat") {
            format.exfat = true;
        } else if (command == "format" && a == "--refs1") {
            format.refs1 = true;
        } else if (command == "format" && a == "--refs3") {
            format.refs3 = true;
        } else if (command == "format" && a == "--integrity") {
            format.integrity = true;
        } else if ((command == "format" || command == "format-params") && a == "--sector") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v) || v > 0xFFFF)
                return Usage();
            format.sector = uint32_t(v);
            ++i;
        } else if (command == "format" &&
                   (a == "--cluster" || a == "--version" || a == "--record")) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v) || v > 0xFFFFFFFFu)
                return Usage();
            (a == "--cluster"   ? format.block
             : a == "--version" ? format.version
                                : format.record) = uint32_t(v);
            ++i;
        } else if (command == "format" && (a == "--ext2" || a == "--ext3" || a == "--ext4")) {
            format.ext = a[5] - '0';
        } else if (command == "format" && a == "--hfsx") {
            format.hfsx = true;
        } else if (command == "format" && a == "--label") {
            if (i + 1 >= argc)
                return Usage();
            format.label = argv[++i];
            format.labelGiven = true;
        } else if (command == "format" && a == "--serial") {
            char* end = nullptr;
            if (i + 1 >= argc || std::strlen(argv[i + 1]) != 16)
                return Usage();
            errno = 0;
            format.serial = std::strtoull(argv[i + 1], &end, 16);
            if (errno != 0 || end == nullptr || *end != 0)
                return Usage();
            format.serialGiven = true;
            ++i;
        } else {
            rest.push_back(a);
        }
    }
    if (command == "format" && cutAfter != 0 && !format.refs1 && !format.refs3)
        return Usage();
    if (command == "format" && format.integrity && !format.refs3)
        return Usage();
    if (command == "format" && format.refs3) {
        if (format.refs1 || format.ntfs || format.exfat || format.ext != 0 || format.hfsx ||
            format.journal || format.version != 0 || format.record != 0 || rest.empty() ||
            rest.size() > 2 || lengthGiven ||
            (rest.size() == 2 && !ParseNumber(rest[1].c_str(), &format.size)))
            return Usage();
        format.cutAfter = cutAfter;
        return FormatWholeImage(rest[0], offset, format);
    }
    if (command == "format" && format.refs1) {
        if (format.ntfs || format.exfat || format.ext != 0 || format.hfsx || format.journal ||
            format.block != 0 || format.version != 0 || format.record != 0 || rest.empty() ||
            rest.size() > 2 || lengthGiven ||
            (rest.size() == 2 && !ParseNumber(rest[1].c_str(), &format.size)))
            return Usage();
        format.cutAfter = cutAfter;
        return FormatWholeImage(rest[0], offset, format);
    }
    if (command == "format" && (format.ntfs || format.exfat)) {
        if (format.ntfs == format.exfat || format.ext != 0 ||
            (format.exfat && format.serialGiven) || rest.empty() || rest.size() > 2 ||
            lengthGiven || (rest.size() == 2 && !ParseNumber(rest[1].c_str(), &format.size)))
            return Usage();
        return FormatWholeImage(rest[0], offset, format);
    }
    if (command == "format" && format.ext != 0) {
        if (rest.empty() || rest.size() > 2 || lengthGiven || format.ntfs ||
            (rest.size() == 2 && !ParseNumber(rest[1].c_str(), &format.size)))
            return Usage();
        return FormatWholeImage(rest[0], offset, format);
    }
    if (command == "format-params") {
        uint64_t sectors = 0;
        if (rest.size() != 1 || !ParseNumber(rest[0].c_str(), &sectors))
            return Usage();
        return FormatParams(sectors, format.sector != 0 ? format.sector : 512);
    }
    if (command == "format") {
        if (rest.size() != 2 || lengthGiven || !ParseNumber(rest[1].c_str(), &format.size))
            return Usage();
        return Format(rest[0], offset, format);
    }
    if (command == "check") {
        if (rest.size() != 1)
            return Usage();
        checkCutAfter = cutAfter;
        return Check(rest[0], offset, length, lengthGiven, checkFix, checkMemory, checkBits);
    }
    if (command == "defrag") {
        if (rest.size() != 1)
            return Usage();
        return Defrag(rest[0], offset, length, lengthGiven, defragFirst, defragOrder, cutAfter);
    }
    const CommandShape* shape = nullptr;
    for (const CommandShape& c : kCommands)
        if (command == c.name)
            shape = &c;
    uint64_t number = 0;
    if (shape == nullptr || rest.size() < shape->least || rest.size() > shape->most ||
        ((command == "write" || command == "truncate") && !ParseNumber(rest[2].c_str(), &number)) ||
        ((command == "shrink" || command == "extend") && !ParseNumber(rest[1].c_str(), &number)))
        return Usage();
    // An ext shrink goes to e2fsprogs' resizer over the image; the growth
    // stays with the mounted driver.
    if (command == "query-shrink" || command == "shrink") {
        const int probe = open(rest[0].c_str(), O_RDONLY | O_CLOEXEC);
        struct stat pst {};
        const bool ext = probe >= 0 && fstat(probe, &pst) == 0 && uint64_t(pst.st_size) >= offset &&
                         LooksExt(probe, offset, uint64_t(pst.st_size) - offset);
        if (probe >= 0)
            close(probe);
        if (ext)
            return ExtResize(rest[0], offset, length, lengthGiven, command, rest, number);
    }
    // A whole image grows before an extend and is cut after a shrink.
    const bool wholeImage = offset == 0 && !lengthGiven;
    const bool writable = shape->changes && !(command == "label" && rest.size() == 1);
    const int fd = open(rest[0].c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "vozdfs: %s: %s\n", rest[0].c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < offset) {
        std::fprintf(stderr, "vozdfs: %s: offset past the end\n", rest[0].c_str());
        close(fd);
        return 1;
    }
    if (command == "extend" && wholeImage && number > uint64_t(st.st_size)) {
        if (ftruncate(fd, off_t(number)) != 0 || fstat(fd, &st) != 0) {
            std::fprintf(stderr, "vozdfs: %s: %s\n", rest[0].c_str(), std::strerror(errno));
            close(fd);
            return 1;
        }
    }
    const uint64_t available = uint64_t(st.st_size) - offset;
    if (!lengthGiven)
        length = available;
    if (length > available) {
        std::fprintf(stderr, "vozdfs: %s: length past the end\n", rest[0].c_str());
        close(fd);
        return 1;
    }
    ImageDevice image(fd, offset, length, writable);
    image.cutAfter = cutAfter;
    // An ext driver hands the volume to e2fsprogs' programs by name.
    image.hostPath = HostPath(rest[0]);
    CacheLayer cache;
    api::IDeviceRWBlock* dev = cache.Open(g_cache, &image);
    if (dev == nullptr) {
        close(fd);
        return 1;
    }
    // The NTFS driver keeps its block journal (a mount that finds one
    // pending replays it). The ReFS 3.x driver reads the same bit as a
    // read-only mount, which would replay nothing and still answer 0.
    if (journal && !LooksRefs3(fd, offset, length))
        VOZDSetMountOptions(0x20000000);
    int rc = 1;
    const api::Result r = VOZDInit(AllTypes);
    if (r != api::kOk) {
        rc = Fail("init", r);
    } else {
        VOZD::CVOZD* volume = nullptr;
        const api::Result m = VOZDOpenVolume(dev, &volume);
        if (m != api::kOk) {
            rc = Fail(rest[0].c_str(), m);
        } else {
            const std::string top = rest.size() > 1 ? rest[1] : "/";
            if (command == "replay") {
                // The mount replayed what was pending; the close below
                // leaves the volume clean.
                rc = 0;
            } else if (command == "ls") {
                rc = List(dev, top, recursive, false);
            } else if (command == "sums") {
                rc = List(dev, top, true, true);
            } else if (command == "info") {
                rc = Info(volume);
            } else if (command == "cat") {
                rc = Cat(dev, rest[1]);
            } else if (command == "put") {
                struct stat source {};
                if (stat(rest[1].c_str(), &source) == 0 && S_ISREG(source.st_mode))
                    rc = rest.size() == 3 ? Putter(volume).PutOne(rest[1], rest[2]) : Usage();
                else
                    rc = Putter(volume).Put(rest[1], rest.size() > 2 ? rest[2] : "/");
            } else if (command == "mkdir") {
                rc = Result(VOZDCreateDir(dev, rest[1].c_str()), rest[1]);
            } else if (command == "rmdir") {
                rc = RemoveDir(volume, dev, rest[1]);
            } else if (command == "ln") {
                rc = HardLink(volume, dev, rest[1], rest[2]);
            } else if (command == "setea") {
                rc = SetEa(volume, dev, rest);
            } else if (command == "rm") {
                rc = Remove(volume, rest[1]);
            } else if (command == "mv") {
                rc = Move(volume, rest[1], rest[2]);
            } else if (command == "write") {
                rc = Write(dev, rest[1], number);
            } else if (command == "truncate") {
                rc = Truncate(dev, rest[1], number);
            } else if (command == "metabitmap") {
                rc = MetaBitmap(dev, metaForks);
            } else if (command == "eas") {
                rc = Eas(volume, dev, rest[1]);
            } else if (command == "bitmap") {
                rc = UsedBitmap(volume);
            } else if (command == "min-size") {
                rc = MinSizeEstimate(volume, dev);
            } else if (command == "minsize") {
                rc = MinSize(volume, resizeMode, resizeModeGiven);
            } else if (command == "shrink" || command == "extend") {
                rc = ResizeFs(volume, image, command == "shrink", number, resizeVerify);
            } else if (command == "query-shrink" || command == "query-extend") {
                rc = QueryResize(volume, command, rest);
            } else {
                rc = Label(volume, rest);
            }
            if (writable) {
                // Whatever the command did is settled on the image before
                // the exit code says so.
                const api::Result f = volume->FlushAll();
                if (f != api::kOk && rc == 0)
                    rc = Fail("flush", f);
            }
            VOZDCloseVolume(volume);
        }
        VOZDDone(true);
    }
    // Whatever is still cached reaches the image before the exit code says so.
    if (const api::Result f = cache.Close(); f != api::kOk && rc == 0)
        rc = Fail("cache", f);
    image.StopWriteBehind();
    if (writable && rc == 0 && fsync(fd) != 0)
        rc = Fail(rest[0].c_str(), api::kErrWrite);
    if (command == "shrink" && rc == 0 && wholeImage && number < uint64_t(st.st_size) &&
        (ftruncate(fd, off_t(number)) != 0 || fsync(fd) != 0))
        rc = Fail(rest[0].c_str(), api::kErrWrite);
    close(fd);
    return rc;
}
