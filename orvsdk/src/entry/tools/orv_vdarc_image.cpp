// image create FORMAT PATH SIZE: a new image (vhd, vhd-fixed, vhdx, vmdk,
//   vvhd) big enough for partitions of SIZE bytes; prints its capacity in
//   sectors.
// image diff PARENT CHILD: a differencing image over an image or a sector
//   archive.
// image write IMAGE OFFSET FILE: the file's bytes at OFFSET.
// image read IMAGE OFFSET LENGTH: the bytes to standard output.
// image map IMAGE: the allocation of the image's chain, one line
//   "START SECTORS data|zero" per run.
#include "entry/tools/orv_vdarc_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "core/api/file_io.h"
#include "core/api/interface.h"
#include "core/host_file_io.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "crypto/crypt_factory.h"
#include "entry/tools/orv_vdarc_engine.h"
#include "hash/hash_factory.h"
#include "runtime/error_text.h"
#include "runtime/services.h"
#include "stub1/act_records.h"
#include "stub1/dedup/write_hooks.h"
#include "stub1/vhd/local_image.h"

namespace orvvdarc {

namespace {

// The buffer size of image read and write, 1 MiB: longer transfers go through in pieces of this
// size.
constexpr size_t kChunk = 1u << 20;

// Zero means no cut. The count below goes up for each change whether or not a cut is set.
uint64_t g_cutAfter = 0;
uint64_t g_changes = 0;

// A cut comes before the change after the last one allowed.
uint32_t CountChange(void*) {
    // With --cut-after 3 the calls for changes 1 to 3 see counts 0 to 2 and pass; the fourth sees
    // 3 and ends the program before its change is made. _exit runs no destructors and flushes no
    // streams, so the files stay as the cut left them, and only the text already printed is
    // flushed by hand.
    if (g_cutAfter != 0 && g_changes >= g_cutAfter) {
        std::fflush(stdout);
        ::_exit(99);
    }
    ++g_changes;
    return 0;
}

// Shared by the file service in Services, so the changes of all files opened through it add up in
// one count.
dedup::WriteHook g_hook{CountChange, nullptr};

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_vdarc: %s\n"
                 "usage: orv_vdarc [--cut-after N] image create vhd|vhd-fixed|vhdx|vmdk|vvhd PATH "
                 "SIZE\n"
                 "       orv_vdarc [--cut-after N] image diff PARENT CHILD\n"
                 "       orv_vdarc [--cut-after N] image write IMAGE OFFSET FILE\n"
                 "       orv_vdarc image read IMAGE OFFSET LENGTH\n",
                 why);
    return 2;
}

// Unlike the engine's ArgNumber, this takes base prefixes and a size suffix: "0x10" is 16, "010"
// is 8, "64M" is 67108864. One suffix letter is the limit, so "64MB" is refused.
bool Number(const std::string& text, uint64_t* out) {
    // strtoull would accept a space or a minus sign and wrap the negative number, hence the digit
    // check.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0) {
        return false;
    }
    uint64_t scale = 1;
    if (*end == 'K' || *end == 'k') {
        scale = 1024;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        scale = 1024 * 1024;
        ++end;
    } else if (*end == 'G' || *end == 'g') {
        scale = 1024ull * 1024 * 1024;
        ++end;
    }
    // The division tests for overflow before the multiplication can wrap: with G the largest
    // number accepted is 17179869183.
    if (*end != '\0' || (scale != 1 && v > ~uint64_t{0} / scale)) {
        return false;
    }
    *out = uint64_t(v) * scale;
    return true;
}

// Opens IMAGE as a block device; on failure the exit code, the reason
// already printed.
int OpenImage(const std::string& path, uint32_t openMode, ImageRWBlock** image) {
    _STUB_FILE_INFO file;
    if (!FileInfo(path, &file)) {
        return Usage("bad IMAGE");
    }
    if (const uint32_t r = OpenLocalRWBlock(&file, openMode, 0, nullptr, 0, image); r != 0) {
        return Fail(r, "open");
    }
    return 0;
}

// The basic information of a format word; false for an unknown one.
bool FormatInfo(const std::string& name, _VIRTUAL_DRIVE_BASIC_INFO* info) {
    *info = {};
    uint32_t type = 0;
    uint32_t attributes = 0;
    if (name == "vhd") {
        type = kVdVhd;
    } else if (name == "vhd-fixed") {
        type = kVdVhd;
        // Both VHD words share one type; this attribute bit alone sets the fixed kind apart.
        attributes = 0x1;
    } else if (name == "vhdx") {
        type = kVdVhdx;
    } else if (name == "vmdk") {
        type = kVdVmdk;
    } else if (name == "vvhd") {
        type = kVdVvhd;
        // No part limit.
        info->set_u64(_VIRTUAL_DRIVE_BASIC_INFO::kOffSplitSize, ~uint64_t{0});
    } else {
        return false;
    }
    info->set_u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, type);
    info->set_u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffAttributes, attributes);
    return true;
}

// The engine's services for the image block, its file service counting
// its changes for --cut-after.
class Services final : public IServiceOwner {
public:
    bool Start() {
        // The log and the memory manager come first because the factories below are created with
        // them.
        m_log = new core::TLog("orv_vdarc", 0);
        m_mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        m_registry = api::UInterface::Create(m_mm);
        if (m_registry == nullptr) {
            return false;
        }
        auto* mm = static_cast<api::IMemoryManager*>(m_mm);
        m_registry->SaveInterface(api::kSvcMemoryManager, mm);
        m_registry->SaveInterface(api::kSvcLog, static_cast<api::ILog*>(m_log));
        // A factory that cannot be made is just left out of the registry, and Start still
        // succeeds.
        if (arc::CreateCompressFactory(m_log, mm, &m_compress) == 0) {
            m_registry->SaveInterface(api::kSvcCompressFactory, m_compress);
        }
        if (crypto::CreateCryptFactory(m_log, mm, &m_crypt) == api::kOk) {
            m_registry->SaveInterface(api::kSvcCryptFactory, m_crypt);
        }
        if (hash::CreateHashFactory(m_log, mm, &m_hashes) == api::kOk) {
            m_registry->SaveInterface(api::kSvcHashFactory, m_hashes);
        }
        m_registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&m_files));
        // The owner is set last, when the registry is complete.
        SetServiceOwner(this);
        return true;
    }
    api::IInterface* Registry() override { return m_registry; }
    ~Services() {
        // Teardown runs backwards: the owner is withdrawn before its registry goes, and the memory
        // manager and log are released last because the factories were made with them. The null
        // checks cover a Start that stopped early.
        SetServiceOwner(nullptr);
        if (m_registry != nullptr) {
            m_registry->Destroy();
        }
        if (m_compress != nullptr) {
            m_compress->Destroy();
        }
        if (m_crypt != nullptr) {
            m_crypt->Destroy();
        }
        if (m_hashes != nullptr) {
            m_hashes->Destroy();
        }
        if (m_mm != nullptr) {
            m_mm->Release();
        }
        if (m_log != nullptr) {
            m_log->Release();
        }
    }

private:
    core::TLog* m_log = nullptr;
    core::TMemMgr* m_mm = nullptr;
    api::UInterface* m_registry = nullptr;
    api::ICompressFactory* m_compress = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
    api::IHashFactory* m_hashes = nullptr;
    // Must stay declared before m_files, which holds its address: members are destroyed in reverse
    // order, so the wrapper goes first.
    core::HostFileIo m_host;
    dedup::HookedFileIo m_files{&m_host, &g_hook};
};

// Closes an image, its close's code the result.
uint32_t Release(ImageRWBlock* image) {
    // The code has to be taken before Destroy, after which the caller's pointer is dead.
    const uint32_t r = image->Close();
    image->Destroy();
    return r;
}

// Works out the capacity that holds SIZE bytes, creates the image, commits it and closes it. The
// capacity is printed only once the close has succeeded.
int Create(const std::vector<std::string>& a) {
    if (a.size() != 3) {
        return Usage("image create takes FORMAT PATH SIZE");
    }
    _VIRTUAL_DRIVE_BASIC_INFO info;
    if (!FormatInfo(a[0], &info)) {
        return Usage("unknown image format");
    }
    uint64_t bytes = 0;
    // Fewer than 512 bytes would round down to zero sectors in the division below; 1000 bytes
    // count as one sector.
    if (!Number(a[2], &bytes) || bytes < 512) {
        return Usage("SIZE takes a number of bytes");
    }
    _STUB_FILE_INFO file;
    if (!FileInfo(a[1], &file)) {
        return Usage("bad PATH");
    }
    uint64_t capacity = 0;
    uint64_t extended = 0;
    uint32_t r = GetLocalRWBlockCapacity(&info, bytes / 512, 0, 1, 0, &capacity, &extended);
    if (r != 0) {
        return Fail(r, "capacity");
    }
    ImageRWBlock* image = nullptr;
    r = CreateLocalRWBlock(&file, capacity, GetLocalRWBlockSectorSize(&info), &info, nullptr, 0,
                           &image);
    if (r != 0) {
        return Fail(r, "create");
    }
    r = image->Commit();
    // The image is released even if the commit failed, and the commit's code, being the earlier
    // one, is the one reported.
    const uint32_t closed = Release(image);
    if (r != 0 || closed != 0) {
        return Fail(r != 0 ? r : closed, "commit");
    }
    std::printf("capacity %" PRIu64 "\n", capacity);
    return 0;
}

int Diff(const std::vector<std::string>& a) {
    if (a.size() != 2) {
        return Usage("image diff takes PARENT CHILD");
    }
    _STUB_FILE_INFO parent;
    _STUB_FILE_INFO child;
    if (!FileInfo(a[0], &parent) || !FileInfo(a[1], &child)) {
        return Usage("bad path");
    }
    ImageRWBlock* image = nullptr;
    // The child comes first in this call, the reverse of the command line's order.
    uint32_t r = CreateLocalRWBlockDiff(&child, &parent, 0, nullptr, 0, &image);
    if (r != 0) {
        return Fail(r, "diff");
    }
    r = image->Commit();
    const uint32_t closed = Release(image);
    if (r != 0 || closed != 0) {
        return Fail(r != 0 ? r : closed, "commit");
    }
    return 0;
}

// Opens the image twice, first read-only to learn its size and then for writing. The input file is
// opened before either, so a missing one leaves the image untouched; each early return from then
// on must close it.
int Write(const std::vector<std::string>& a) {
    if (a.size() != 3) {
        return Usage("image write takes IMAGE OFFSET FILE");
    }
    uint64_t offset = 0;
    if (!Number(a[1], &offset)) {
        return Usage("OFFSET takes a number of bytes");
    }
    FILE* in = std::fopen(a[2].c_str(), "rb");
    if (in == nullptr) {
        return Fail(api::kEngCannotOpen, a[2].c_str());
    }
    // A write that cannot fit is refused before the image opens for
    // writing (which may already change its headers).
    ImageRWBlock* image = nullptr;
    if (const int code = OpenImage(a[0], kVdOpenReadOnly, &image); code != 0) {
        std::fclose(in);
        return code;
    }
    const uint64_t capacity = image->GetNumberOfBytes();
    Release(image);
    struct stat st {};
    // Testing the offset first keeps the subtraction from wrapping. With a capacity of 1000 and
    // offset 900, a file of 100 bytes fits exactly and one of 101 is refused.
    if (::fstat(::fileno(in), &st) != 0 || offset > capacity ||
        uint64_t(st.st_size) > capacity - offset) {
        std::fclose(in);
        return Fail(api::kEngBadParam, "write past the end of the image");
    }
    if (const int code = OpenImage(a[0], 0, &image); code != 0) {
        std::fclose(in);
        return code;
    }
    uint32_t r = 0;
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        // A count of 0 means the end of the file or a read error; ferror tells them apart after
        // the loop, and has to be asked before fclose.
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n == 0) {
            break;
        }
        if ((r = image->WriteBytes(offset, buffer.data(), n)) != 0) {
            break;
        }
        offset += n;
    }
    const bool readError = std::ferror(in) != 0;
    std::fclose(in);
    const uint32_t closed = Release(image);
    // A failed write or close is reported ahead of a read error. Pieces written before a failure
    // are not taken back.
    if (r != 0 || closed != 0) {
        return Fail(r != 0 ? r : closed, "write");
    }
    if (readError) {
        return Fail(api::kEngCannotOpen, a[2].c_str());
    }
    return 0;
}

// Copies the range to standard output piece by piece, with no other text there. A failure partway
// leaves the pieces already written in the output, so the exit status tells whether it is
// complete.
int Read(const std::vector<std::string>& a) {
    if (a.size() != 3) {
        return Usage("image read takes IMAGE OFFSET LENGTH");
    }
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!Number(a[1], &offset) || !Number(a[2], &length)) {
        return Usage("OFFSET and LENGTH take numbers of bytes");
    }
    ImageRWBlock* image = nullptr;
    if (const int code = OpenImage(a[0], kVdOpenReadOnly, &image); code != 0) {
        return code;
    }
    uint32_t r = 0;
    std::vector<uint8_t> buffer(kChunk);
    while (length != 0) {
        // A length of 2.5 MiB goes out as 1, 1 and 0.5 MiB. The narrowing to size_t happens only
        // for values below the buffer's size.
        const size_t n = length < buffer.size() ? size_t(length) : buffer.size();
        if ((r = image->ReadBytes(offset, buffer.data(), n)) != 0) {
            break;
        }
        if (std::fwrite(buffer.data(), 1, n, stdout) != n) {
            r = api::kEngCannotOpen;
            break;
        }
        offset += n;
        length -= n;
    }
    Release(image);
    // stdout is buffered, so a full disk may show only at this flush; an earlier error keeps its
    // code.
    if (std::fflush(stdout) != 0 && r == 0) {
        r = api::kEngCannotOpen;
    }
    return r != 0 ? Fail(r, "read") : 0;
}

// Walks the image from sector 0 and joins neighbouring answers of the same kind, so the lines
// printed alternate between data and zero.
int Map(const std::vector<std::string>& a) {
    if (a.size() != 1) {
        return Usage("image map takes IMAGE");
    }
    ImageRWBlock* image = nullptr;
    if (const int code = OpenImage(a[0], kVdOpenReadOnly, &image); code != 0) {
        return code;
    }
    uint32_t r = 0;
    const uint64_t sectors = image->GetNumberOfBytes() / image->GetSectorSize();
    uint64_t at = 0;
    uint64_t start = 0;
    bool current = false;
    while (at < sectors) {
        uint64_t run = 0;
        bool allocated = false;
        if ((r = image->QueryAllocatedBlocks(at, sectors - at, &run, &allocated)) != 0) {
            break;
        }
        // A run of no sectors would leave `at` in place and the loop would never end.
        if (run == 0) {
            r = api::kEngBadParam;
            break;
        }
        // A line is printed when the kind changes. Answers of 100 data, 100 data and 100 zero
        // sectors give "0 200 data" and "200 100 zero". At sector 0 `current` has no meaning yet,
        // so the test on `at` prevents an empty first line.
        if (at != 0 && allocated != current) {
            std::printf("%" PRIu64 " %" PRIu64 " %s\n", start, at - start,
                        current ? "data" : "zero");
            start = at;
        }
        current = allocated;
        at += run;
    }
    // The last run has no change after it to print it. After an error it is left out, as its end
    // is not known.
    if (r == 0 && sectors != 0) {
        std::printf("%" PRIu64 " %" PRIu64 " %s\n", start, at - start, current ? "data" : "zero");
    }
    Release(image);
    return r != 0 ? Fail(r, "map") : 0;
}

}  // namespace

int RunImage(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (args.size() >= 2 && args[0] == "--cut-after") {
        // Zero is refused because it is the value for no cut. Number's suffixes work here too, so
        // "1K" allows 1024 changes.
        if (!Number(args[1], &g_cutAfter) || g_cutAfter == 0) {
            return Usage("--cut-after takes a number of changes above 0");
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return Usage("no image command");
    }
    const std::string command = args[0];
    // The commands get only their operands, so a[0] is the first word after the command.
    args.erase(args.begin());
    // Lives until the command has returned, and so until its images are closed.
    Services services;
    if (!services.Start()) {
        return Fail(0x11001, "no engine services");
    }
    if (command == "create") {
        return Create(args);
    }
    if (command == "diff") {
        return Diff(args);
    }
    if (command == "write") {
        return Write(args);
    }
    if (command == "read") {
        return Read(args);
    }
    if (command == "map") {
        return Map(args);
    }
    return Usage("unknown image command");
}

}  // namespace orvvdarc
