// Test kit of the library-side ext operations: a window of an image file as
// a block device that names its host file (so that e2fsprogs' programs can
// be run over it), a sink that keeps what reaches it, and image helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "testing/tools.h"
#include "vozd/src/ext2fs/ext_tools.h"

namespace ext_kit {

// Offsets handed to the methods count from the start of the window; m_offset is added only where
// the file is read or written. The object owns its descriptor from construction to destruction.
// The public fields may be changed by a test at any point in between.
class WindowDevice : public api::IDeviceRWBlock {
public:
    // A failed open does not throw: m_fd is then -1 and ok() returns false, so ask ok() when the
    // file may be missing or its rights too narrow. The mode of the descriptor follows readOnly,
    // so both the flag and the kernel refuse writes.
    WindowDevice(const std::string& path, uint64_t offset, uint64_t length, bool readOnly = false)
        : m_path(path),
          m_fd(::open(path.c_str(), readOnly ? O_RDONLY : O_RDWR)),
          m_offset(offset),
          m_length(length),
          m_readOnly(readOnly) {}
    ~WindowDevice() {
        // A failed open left -1 here, and there is nothing to close then.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool ok() const { return m_fd >= 0; }
    bool IsReadOnly() const override { return m_readOnly; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_length; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // The length is compared with what is left after offset, since offset + length could wrap
        // around. With a window of 1000 bytes, offset 900 and length 200, 200 > 100 is refused.
        // The first test keeps m_length - offset from going below zero. Offset 1000 with length 0
        // passes.
        if (buffer == nullptr || offset > m_length || length > m_length - offset) {
            return api::kErrRead;
        }
        // Counts requests that passed the range check, including those whose pread fails
        // afterwards.
        ++reads;
        // pread may return fewer bytes than asked, so the loop goes on from what has arrived.
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::pread(m_fd, static_cast<uint8_t*>(buffer) + done, length - done,
                                      off_t(m_offset + offset + done));
            // Zero means the file ends inside the window. It is an error like any other, as the
            // rest of the buffer would otherwise be reported as read without having been filled.
            if (n <= 0) {
                return api::kErrRead;
            }
            done += size_t(n);
        }
        return api::kOk;
    }
    // After `writeLimit` writes every further one fails: a cut device.
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        // Comes before the range check, so a read-only device gives this code even for an offset
        // outside the window.
        if (m_readOnly) {
            return api::kErrReadOnly;
        }
        // `writes` counts completed writes only. With writeLimit 3 the first three go through and
        // the fourth fails, as does each one after it until the limit is raised; with 0 not even
        // the first succeeds.
        if (offset > m_length || length > m_length - offset || writes >= writeLimit) {
            return api::kErrWrite;
        }
        std::vector<uint8_t> zeros;
        const auto* from = static_cast<const uint8_t*>(buffer);
        // A null buffer or the kRwZero flag asks for zeros. They are written out as ordinary
        // bytes, so a zero fill counts against the limit like any other write.
        if (from == nullptr || (flags & api::kRwZero) != 0) {
            zeros.assign(length, 0);
            from = zeros.data();
        }
        for (size_t done = 0; done < length;) {
            const ssize_t n =
                ::pwrite(m_fd, from + done, length - done, off_t(m_offset + offset + done));
            if (n <= 0) {
                return api::kErrWrite;
            }
            done += size_t(n);
        }
        // Raised after the last byte is in the file, so a refused or failed write leaves the count
        // alone. Tests compare this number with the limit they set.
        ++writes;
        return api::kOk;
    }
    // WriteBytes hands its data straight to the file and nothing is held back here, so a flush is
    // only counted.
    api::Result Flush(uint32_t) override {
        ++flushes;
        return api::kOk;
    }
    api::Result IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                          size_t* returned) override {
        if (code == api::RWIOCTL_IS_CACHED && out != nullptr && outLength >= 1) {
            *static_cast<uint8_t*>(out) = cached ? 1 : 0;
            return api::kOk;
        }
        // With namesHost off the device acts as one that has no host file. An output too small for
        // the whole structure gets the same answer.
        if (code != VOZD::ExtFS::kRwIoctlHostPath || !namesHost || out == nullptr ||
            outLength < sizeof(VOZD::ExtFS::EXT_HOST_PATH)) {
            return api::kErrNotSupported;
        }
        auto* info = static_cast<VOZD::ExtFS::EXT_HOST_PATH*>(out);
        // Clears the bytes behind the path's end too, so the caller gets no leftovers of its own
        // buffer.
        std::memset(info, 0, sizeof *info);
        info->offset = m_offset;
        info->length = m_length;
        // A path longer than the field is cut and still ends in a zero byte.
        std::snprintf(info->path, sizeof info->path, "%s", m_path.c_str());
        if (returned != nullptr) {
            *returned = sizeof *info;
        }
        return api::kOk;
    }
    // Leaves the descriptor open: the device can still be read after a volume closed it, and the
    // destructor ends it.
    api::Result Close() override { return api::kOk; }
    // The test owns the object, often as a local variable, so a release by its user must not
    // delete it.
    void Destroy() override {}

    bool namesHost = true;
    // Says it is cached (a cache forwards the host path of what it holds).
    bool cached = false;
    // The default lets every write through. Setting it to the current value of `writes` in the
    // middle of a test cuts the device from the next write on.
    uint64_t writeLimit = UINT64_MAX;
    uint64_t writes = 0, reads = 0, flushes = 0;

private:
    std::string m_path;
    int m_fd;
    uint64_t m_offset, m_length;
    bool m_readOnly;
};

// Keeps texts, progress titles and questions; answers `answer` to
// questions and a break once `breakAfter` polls have passed.
class Sink final : public api::IMessage {
public:
    int32_t OpenBar(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        bars.push_back(VFormat(format, args));
        va_end(args);
        return 0;
    }
    int32_t CloseBar() override {
        ++closed;
        return 0;
    }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        titles.push_back(VFormat(format, args));
        va_end(args);
        max = maximum;
        return 0;
    }
    uint64_t GetMax() override { return max; }
    // Only SetPos raises `positions`; StepIt moves the position without counting.
    int32_t SetPos(const uint64_t& position) override {
        pos = position;
        ++positions;
        return 0;
    }
    uint64_t GetPos() override { return pos; }
    int32_t StepIt(const uint64_t& step) override {
        pos += step;
        return 0;
    }
    // Multiplies before dividing, as whole numbers would otherwise give 0 until the end: 512 of
    // 2048 is 51200 / 2048 = 25. A maximum of 0, as before the first NewProgress, gives 0 instead
    // of a division by zero.
    uint32_t GetPercent() override { return max == 0 ? 0 : uint32_t(pos * 100 / max); }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    // All messages share one string, each closed by a newline, so a test can search for a text
    // without knowing which message carried it.
    int32_t PutMessage(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        text += VFormat(format, args) + "\n";
        va_end(args);
        return 1;
    }
    int32_t MessageBox(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        boxes.push_back(VFormat(format, args));
        va_end(args);
        return answer;
    }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    // The poll is counted first. With breakAfter 2 the first two polls return false and the third
    // true; with 0 the very first one breaks.
    bool IsBreak(bool) override { return ++polls > breakAfter; }
    void Destroy() override {}

    std::vector<std::string> bars, titles, boxes;
    std::string text;
    int32_t answer = 0;
    uint64_t breakAfter = UINT64_MAX, polls = 0;
    uint64_t max = 0, pos = 0, positions = 0;
    int closed = 0;

private:
    // Uses up the caller's argument list, so each caller formats once and then ends the list. Text
    // beyond 4095 bytes is cut.
    static std::string VFormat(const char* format, va_list args) {
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        return buffer;
    }
};

// sha256sum prints the digest as 64 hex digits followed by the file name, and only the digits are
// kept. When the command prints nothing the result is empty.
inline std::string Sha(const std::string& path) {
    std::string out;
    plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(path), &out);
    return out.substr(0, 64);
}

// SHA-256 of `length` bytes of the file from `offset` on ("" for none).
inline std::string RangeSha(const std::string& path, uint64_t offset, uint64_t length) {
    // Without this the pipe would return the digest of empty input, which is not an empty string.
    if (length == 0) {
        return "";
    }
    std::string out;
    // tail counts bytes from 1, hence offset + 1: offset 0 becomes "+1", the whole file.
    plat::testing::RunShellStdout("tail -c +" + std::to_string(offset + 1) + " " +
                                      plat::testing::Quote(path) + " | head -c " +
                                      std::to_string(length) + " | sha256sum",
                                  &out);
    return out.substr(0, 64);
}

// A missing file and an empty one both give 0.
inline uint64_t FileBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The loop devices over the file, as losetup -j lists them ("" for none).
inline std::string LoopDevicesOver(const std::string& path) {
    std::string out;
    plat::testing::RunShellStdout("losetup -j " + plat::testing::Quote(path) + " 2>/dev/null",
                                  &out);
    return out;
}

// A partition's name for e2fsprogs: "IMAGE?offset=N".
inline std::string Part(const std::string& image, uint64_t offset) {
    // For offset 1048576 this gives "IMAGE?offset=1048576"; at offset 0 the plain path is enough.
    return offset == 0 ? image : image + "?offset=" + std::to_string(offset);
}

// e2fsck -fn's exit status over the image window.
inline int FsckExit(const std::string& image, uint64_t offset, std::string* output = nullptr) {
    // -f checks even a volume marked clean, and -n answers no to every repair, so the image is
    // left unchanged. Exit status 0 means nothing was found.
    return plat::testing::RunShell(
        "e2fsck -fn " + plat::testing::Quote(Part(image, offset)) + " 2>&1", output);
}

// A field of dumpe2fs -h ("Block count", "Filesystem features", ...).
inline std::string SuperField(const std::string& image, uint64_t offset, const std::string& key) {
    std::string out;
    plat::testing::RunShellStdout(
        "dumpe2fs -h " + plat::testing::Quote(Part(image, offset)) + " 2>/dev/null", &out);
    // The added newline lets the search below demand a line start for the first line as well, so a
    // key is not found in the middle of a longer field name.
    out.insert(0, "\n");
    size_t at = out.find("\n" + key + ":");
    if (at == std::string::npos) {
        return {};
    }
    // Goes past the colon and the padding: "Block count:      16384" yields "16384".
    at = out.find(':', at) + 1;
    while (at < out.size() && (out[at] == ' ' || out[at] == '\t')) {
        ++at;
    }
    // On a last line without a newline the length becomes huge, and substr then stops at the end
    // of the text.
    return out.substr(at, out.find('\n', at) - at);
}

// Sorted "sha256  path" lines of every regular file, read with debugfs.
inline std::string FileSums(const std::string& image, uint64_t offset) {
    // The dump is placed next to the image, so that directory must be writable and two calls on
    // one image must not overlap.
    const std::string dir = image + ".dump";
    // rdump needs an existing target, and files left by an earlier run would be hashed along with
    // the new ones.
    plat::testing::RunShell("rm -rf " + plat::testing::Quote(dir) + " && mkdir -p " +
                            plat::testing::Quote(dir));
    plat::testing::RunShell("debugfs -R " + plat::testing::Quote("rdump / " + dir) + " " +
                            plat::testing::Quote(Part(image, offset)) + " >/dev/null 2>&1");
    std::string out;
    // Names travel zero-terminated, so blanks and newlines in them do no harm. The sorting makes
    // the results of two images comparable as plain strings, and -r keeps an empty tree from
    // hashing standard input.
    plat::testing::RunShellStdout("cd " + plat::testing::Quote(dir) +
                                      " && find . -type f ! -path './lost+found/*' -print0 | "
                                      "sort -z | xargs -0 -r sha256sum",
                                  &out);
    plat::testing::RunShell("rm -rf " + plat::testing::Quote(dir));
    return out;
}

// A preload library that ends the program $CUT_PROGRAM (exit 99) right after
// its k-th write ($CUT_AFTER), as a power cut would; other programs run
// untouched. With $CUT_PARENT set the program that started it is killed
// first: the engine goes with the power too.
inline const char kCutShim[] = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static long left = -2;
static void tick(int fd) {
    if (fd < 3) return;
    if (left == -2) {
        const char* s = getenv("CUT_AFTER");
        left = s != NULL && getenv("CUT_PROGRAM") != NULL &&
                             strcmp(program_invocation_short_name, getenv("CUT_PROGRAM")) == 0 ? atol(s) : -1;
    }
    if (left > 0 && --left == 0) {
        if (getenv("CUT_PARENT") != NULL) kill(getppid(), SIGKILL);
        _exit(99);
    }
}
#define WRAP(name, args, call)                                   \
    ssize_t name args {                                          \
        static ssize_t (*real) args;                             \
        if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, #name); \
        ssize_t r = real call;                                   \
        tick(fd);                                                \
        return r;                                                \
    }
WRAP(pwrite64, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
WRAP(pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
WRAP(write, (int fd, const void* b, size_t n), (fd, b, n))
)";

// Builds the preload library in `dir`; its path, empty when cc failed.
inline std::string BuildCutShim(const std::string& dir) {
    // Both files stay in `dir` for the caller to remove; a second call there overwrites them.
    const std::string source = dir + "/cut.c", library = dir + "/cut.so";
    // The source must be on disk before cc starts, so a failed write skips the compiler.
    if (!plat::testing::WriteFile(source, kCutShim) ||
        plat::testing::RunShell("cc -shared -fPIC -O1 -o " + plat::testing::Quote(library) + " " +
                                plat::testing::Quote(source) + " -ldl 2>&1") != 0) {
        return {};
    }
    return library;
}

#ifdef VOZDFS_PATH
// Runs vozdfs with `args` (already quoted); stdout in `out`.
inline int Vozdfs(const std::string& args, std::string* out = nullptr) {
    // The arguments go to the shell as they stand, and messages on stderr are dropped.
    return plat::testing::RunShellStdout(std::string(VOZDFS_PATH) + " " + args + " 2>/dev/null",
                                         out);
}
#endif

}  // namespace ext_kit
