// libFuzzer harness over opening whole VHDX files: the file identifier,
// both headers, the region tables, the log and its replay, the metadata
// items, the parent locator and the BAT. Each input is laid out as a file
// in memory (a tmpfs scratch file when /dev/shm is there) and opened
// read-only, read at 64 places and asked for its allocation; then opened
// for writing (which replays a pending log), read, written and asked again.
//
// A VHDX file is 4 MiB at the least and mostly zeros, so an input holds only
// its stored runs: records of a little-endian 32-bit sector number (512
// bytes), a 16-bit length less one, and that many bytes; the file ends with
// the last record, everything between them reads as zeros.
//
// Run with -seed_images=DIR first to write seed images into DIR: a small
// dynamic, a fixed and a differencing image made through the entry points,
// and one whose log holds a write the cut left pending.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_file_io.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"

namespace {

constexpr uint64_t kMaxFile = 512ull << 20;  // sparse, but bounded
constexpr uint32_t kLogged = 0x200;

std::string ScratchName() {
    // Memory, when the host has it: the writable open rewrites the copy.
    if (::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm/orv_vhdx_fuzz_" + std::to_string(::getpid()) + ".vhdx";
    }
    return imagemgm_fuzz::ScratchPath("vhdx_fuzz", ".vhdx");
}

imagemgm_fuzz::ScratchFile& HarnessServices() {
    static imagemgm_fuzz::ScratchFile s{new testing_fileio::PosixFileIo, ScratchName()};
    return s;
}

imagemgm::ImageParam Param(api::IFileIo* files) {
    // A log that prints nothing still runs the traces, which read what was
    // opened.
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    return {p.mm, p.log, files, nullptr, nullptr, nullptr};
}

// ---- the input's records ----------------------------------------------------

// Lays the records out as the file at `path`; false for an input that names
// no file or one past kMaxFile.
bool LayOut(const uint8_t* data, size_t size, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    uint64_t end = 0;
    bool ok = true;
    size_t at = 0;
    while (ok && size - at >= 6) {
        const uint64_t offset = uint64_t{base::LoadLe32(data + at)} * 512;
        size_t length = size_t{base::LoadLe16(data + at + 4)} + 1;
        at += 6;
        length = length < size - at ? length : size - at;
        if (offset + length > kMaxFile) {
            ok = false;
            break;
        }
        ok = ::pwrite(fd, data + at, length, static_cast<off_t>(offset)) ==
             static_cast<ssize_t>(length);
        end = offset + length > end ? offset + length : end;
        at += length;
    }
    ok = ok && end != 0 && ::ftruncate(fd, static_cast<off_t>(end)) == 0;
    ::close(fd);
    return ok;
}

// The records of a file: its runs of non-zero sectors, and its last sector
// so that the size comes back.
std::vector<uint8_t> Records(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> out;
    auto put = [&](size_t from, size_t length) {
        uint8_t head[6];
        base::StoreLe32(head, static_cast<uint32_t>(from / 512));
        base::StoreLe16(head + 4, static_cast<uint16_t>(length - 1));
        out.insert(out.end(), head, head + 6);
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
                   file.begin() + static_cast<std::ptrdiff_t>(from + length));
    };
    // memcmp, not a loop: the harness is built with coverage, and seeds are
    // tens of MiB.
    static const uint8_t kZeros[512] = {};
    auto zero = [&](size_t s) {
        const size_t n = file.size() - s < 512 ? file.size() - s : 512;
        return std::memcmp(file.data() + s, kZeros, n) == 0;
    };
    size_t s = 0;
    while (s < file.size()) {
        if (zero(s)) {
            s += 512;
            continue;
        }
        size_t e = s;
        while (e < file.size() && !zero(e) && e - s < 65536) {
            e += 512;
        }
        e = e < file.size() ? e : file.size();
        put(s, e - s);
        s = e;
    }
    if (file.size() >= 512) {
        put(file.size() - 512, 512);
    }
    return out;
}

// ---- the steps over one image -----------------------------------------------

void Exercise(imagemgm::ImageDisk* disk, bool write) {
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    const uint32_t sector = info.sectorSize != 0 ? info.sectorSize : 512;
    const uint64_t bytes = info.size * sector;
    imagemgm_fuzz::ReadSpread(disk, bytes, 64);
    uint64_t run = 0;
    bool allocated = false;
    for (uint64_t at = 0, n = 0; at < info.size && n < 16; at += run, ++n) {
        if (disk->GetAllocRange(at, info.size - at, 1, &run, &allocated) != api::kOk || run == 0) {
            break;
        }
    }
    if (write) {
        imagemgm_fuzz::WriteMiddleAndEnd(disk, bytes, sector == 512 ? 100 : 0);
        imagemgm_fuzz::ReadSpread(disk, bytes, 8);
    }
}

// ---- seeds ------------------------------------------------------------------

// A new image of `sectors` with a few sectors written unless `empty`; a
// child of `parent` when one is given. Left open for the caller.
imagemgm::ImageDisk* Make(api::IFileIo* files, const std::string& path, uint64_t sectors,
                          uint32_t kind, imagemgm::ImageDisk* parent, bool empty = false) {
    imagemgm::ImageParam param = Param(files);
    param.log = nullptr;  // the seeds are made untraced
    imagemgm::ImageCreationInfo info = {};
    info.size = sectors;
    info.format.kind = kind;
    imagemgm::ImageDisk* disk = nullptr;
    if (imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVhdx, 0,
                                  parent != nullptr ? nullptr : &info, parent, &disk) != api::kOk) {
        return nullptr;
    }
    if (empty) {
        return disk;
    }
    std::vector<uint8_t> data(3000, 0x5A);
    size_t done = 0;
    disk->WriteBytes(700, data.data(), data.size(), done, 0);
    disk->WriteBytes(sectors * 512 - 1024, data.data(), 1024, done, 0);
    return disk;
}

// Each write to the file while a logged write allocates a block: what it
// wrote where, and the file's size after it.
struct Written {
    uint64_t offset;
    std::vector<uint8_t> bytes;
    uint64_t fileSize;
};
std::vector<Written> g_journal;
std::string g_journalPath;

void Journal(uint64_t offset, size_t size) {
    Written w{offset, std::vector<uint8_t>(size), 0};
    const int fd = ::open(g_journalPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 ||
        ::pread(fd, w.bytes.data(), size, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(size) ||
        ::fstat(fd, &st) != 0) {
        std::abort();
    }
    ::close(fd);
    w.fileSize = static_cast<uint64_t>(st.st_size);
    g_journal.push_back(std::move(w));
}

void WriteSeeds(const std::string& dir) {
    testing_fileio::PosixFileIo files;
    const std::string p = dir + "/p.tmp";
    const std::string c = dir + "/c.tmp";
    const std::string f = dir + "/f.tmp";
    const std::string l = dir + "/l.tmp";
    imagemgm::ImageDisk* parent = Make(&files, p, 16384, 2, nullptr);
    imagemgm::ImageDisk* child = parent != nullptr ? Make(&files, c, 0, 0, parent) : nullptr;
    imagemgm::ImageDisk* fixed = Make(&files, f, 6144, 1, nullptr);
    imagemgm::ImageDisk* logged = Make(&files, l, 16384, 2, nullptr, true);
    if (child == nullptr || fixed == nullptr || logged == nullptr) {
        std::exit(1);
    }
    child->Close();  // and the parent
    fixed->Close();
    logged->Close();

    // A logged write into a new block, each of its file writes journaled;
    // the first state a read-only open refuses for its pending log.
    const std::vector<uint8_t> before = imagemgm_fuzz::ReadWholeFile(l);
    core::HostFileIoOptions o;
    o.afterWrite = Journal;
    core::HostFileIo cutting(o);
    g_journalPath = l;
    imagemgm::ImageParam param = Param(&cutting);
    param.log = nullptr;
    imagemgm::ImageDisk* disk = nullptr;
    if (imagemgm::OpenImageDisk(&param, imagemgm::kFormatVhdx, l.c_str(), kLogged, nullptr, 0,
                                &disk) != api::kOk) {
        std::exit(1);
    }
    std::vector<uint8_t> data(8192, 0xA5);
    size_t done = 0;
    disk->WriteBytes(3 << 20, data.data(), data.size(), done, 0);
    disk->Close();
    std::vector<uint8_t> pending;
    const std::string probe = dir + "/probe.tmp";
    if (!imagemgm_fuzz::WriteSeedFile(probe, before.data(), before.size())) {
        std::exit(1);
    }
    for (const Written& w : g_journal) {
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
        const bool put =
            fd >= 0 &&
            ::pwrite(fd, w.bytes.data(), w.bytes.size(), static_cast<off_t>(w.offset)) ==
                static_cast<ssize_t>(w.bytes.size()) &&
            ::ftruncate(fd, static_cast<off_t>(w.fileSize)) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!put) {
            std::exit(1);
        }
        imagemgm::ImageParam plain = Param(&files);
        plain.log = nullptr;
        imagemgm::ImageDisk* d = nullptr;
        const api::Result r = imagemgm::OpenImageDisk(&plain, imagemgm::kFormatVhdx, probe.c_str(),
                                                      imagemgm::kOpenReadOnly, nullptr, 0, &d);
        if (d != nullptr) {
            d->Close();
        }
        if (r == imagemgm::kErrUnusable) {
            pending = Records(imagemgm_fuzz::ReadWholeFile(probe));
            break;
        }
    }
    std::remove(probe.c_str());
    g_journal.clear();
    if (pending.empty()) {
        std::fprintf(stderr, "vhdx_fuzz: no cut left the log pending\n");
        std::exit(1);
    }
    imagemgm_fuzz::WriteSeedFiles(
        dir, {Records(imagemgm_fuzz::ReadWholeFile(p)), Records(imagemgm_fuzz::ReadWholeFile(c)),
              Records(imagemgm_fuzz::ReadWholeFile(f)), pending});
    for (const std::string& path : {p, c, f, l}) {
        std::remove(path.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_images=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imagemgm_fuzz::ScratchFile& s = HarnessServices();
    if (LayOut(data, size, s.path)) {
        imagemgm::ImageParam param = Param(s.files);
        for (uint32_t flags : {imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents,
                               imagemgm::kOpenNoParents | kLogged}) {
            imagemgm::ImageDisk* disk =
                imagemgm_fuzz::OpenOrTrap(&param, imagemgm::kFormatVhdx, s.path, flags);
            if (disk != nullptr) {
                Exercise(disk, (flags & imagemgm::kOpenReadOnly) == 0);
                disk->Close();
            }
        }
    }
    ::unlink(s.path.c_str());
    return 0;
}
