// orvimg: virtual disk images from the command line, through the image
// manager's entry points.
//
//   orvimg [--cut-after N] [--logged] info IMAGE
//   orvimg [--cut-after N] [--logged] create [-o KEY=VALUE,...] [-b PARENT] FORMAT IMAGE [SIZE]
//   orvimg [--cut-after N] [--logged] convert [-o KEY=VALUE,...] FORMAT SOURCE TARGET
//   orvimg [--cut-after N] [--logged] read IMAGE OFFSET LENGTH
//   orvimg [--cut-after N] [--logged] write IMAGE OFFSET FILE
//   orvimg [--cut-after N] [--logged] map IMAGE
//   orvimg [--cut-after N] replay IMAGE
//
// FORMAT: raw, zove (keys zove:blocksize, zove:sectorsize, zove:compress,
// zove:level, zove:cipher), vvhd (keys vvhd:maxpart, vvhd:blocksize,
// vvhd:flags, vvhd:compress, vvhd:clevel, vvhd:crypt in hexadecimal as the
// connection strings write them, vvhd:label; enciphered images take the
// default key, as the vvhd keys carry none).
// IMAGE is any image the manager opens; a file no format takes is opened as
// a raw disk unless its name says a format (disk.vhd), and "raw:PATH" opens
// PATH as one directly. A refusal names its reason when the format gave one. A convert SOURCE may
// also be "raw:PATH" of any size. Offsets, lengths and sizes are bytes
// (K, M, G suffixes allowed). info, read and map open read-only. convert
// writes neither unallocated ranges nor all-zero blocks, so the target stays
// sparse. --cut-after N ends the program with exit code 99 right after the
// N-th write to an image file, as a power cut would. FORMAT raw or hdd;
// -o takes the keys of the virtual-disk connection strings: hdd:type=dynamic
// (the default) or hdd:type=plain; vhd:type=dynamic (the default) or
// vhd:type=fixed, vhd:app, vhd:ver (hexadecimal numbers; the creator "vrd "
// is 76726420) and vhd:os=win|mac; vmdk:type, vmdk:adapter, vmdk:hw and
// vmdk:tools for vmdk; for vhdx allocation_policy=all (a fixed image; any
// other policy makes a dynamic one), vhdx:page83=GUID (the disk identifier)
// and sector_size=512|4096 (logical and physical; the size must be a
// multiple). create -b PARENT makes a differencing child of PARENT.
// --logged opens and creates images in logged mode (VHDX sends its metadata
// writes through the image's log). replay opens IMAGE for writing without
// its parents, which replays a pending log, closes it and says in one line
// whether there was anything to replay.
// Exit code 0, or 1 with the result code and its text on standard error.
#include <fcntl.h>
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
#include "base/guid_text.h"
#include "core/api/file_io.h"
#include "core/host_file_io.h"
#include "core/log_channel.h"
#include "core/log_stream.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "crypto/crypt_factory.h"
#include "hash/hash_factory.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vhd/vhddisk.h"
#include "imagemgm/vhdx/vhdx_disk.h"
#include "imagemgm/vmdk/vmdk_disk.h"
#include "imagemgm/vvhd/vvhd_disk.h"
#include "imagemgm/zove/zove_disk.h"
#include "runtime/error_text.h"

namespace {

constexpr size_t kChunk = 1 << 20;       // bytes copied at a time
constexpr size_t kZeroBlock = 64 << 10;  // zero blocks skipped at this grain
constexpr uint32_t kDepth = 64;          // ask every parent about allocation

uint64_t g_cutAfter = 0;
uint64_t g_writes = 0;

// --logged: the open and creation flag of logged mode, for every image.
uint32_t g_modeFlags = 0;

api::Result ErrnoResult() {
    return core::HostErrorResult(errno);
}

// ---- the file service ---------------------------------------------------------

// Host paths; only regular files open, so an image never reads a device or
// a pipe it was pointed at. Every write counts towards --cut-after.
core::HostFileIoOptions ImageFiles() {
    core::HostFileIoOptions o;
    o.createParents = false;
    o.regularOnly = true;
    o.writebackStep = 8 << 20;
    o.afterWrite = [](uint64_t, size_t) {
        if (g_cutAfter != 0 && ++g_writes == g_cutAfter) {
            _exit(99);
        }
    };
    return o;
}

// ---- helpers -----------------------------------------------------------------

// The first reason in words that the image manager gave for a failure
// (its reports carry the innermost one first).
std::string g_reason;

class Reasons : public core::TLogStream {
public:
    void Out(core::TLog::t_msg_descr* record, const char*) override { Out(record); }
    void Out(core::TLog::t_msg_descr* record) override {
        if (g_reason.empty() && record->errorKind != core::TLog::kKindNone &&
            record->message != nullptr && record->message[0] != '\0') {
            g_reason = record->message;
        }
    }
};

int Fail(const std::string& what, api::Result code) {
    const char* text = getErrorDescription(static_cast<int32_t>(code));
    if (!g_reason.empty()) {
        std::fprintf(stderr, "orvimg: %s: %s\n", what.c_str(), g_reason.c_str());
    }
    std::fprintf(stderr, "orvimg: %s: 0x%08" PRIX32 " %s\n", what.c_str(), code,
                 text != nullptr ? text : "");
    return 1;
}

bool ParseBytes(const std::string& text, uint64_t* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || text[0] == '-') {
        return false;
    }
    uint64_t scale = 1;
    if (*end != '\0') {
        switch (*end) {
            case 'k':
            case 'K':
                scale = uint64_t{1} << 10;
                break;
            case 'm':
            case 'M':
                scale = uint64_t{1} << 20;
                break;
            case 'g':
            case 'G':
                scale = uint64_t{1} << 30;
                break;
            case 't':
            case 'T':
                scale = uint64_t{1} << 40;
                break;
            default:
                return false;
        }
        if (end[1] != '\0') {
            return false;
        }
    }
    if (v > ~uint64_t{0} / scale) {
        return false;
    }
    *out = v * scale;
    return true;
}

struct FormatName {
    const char* name;
    uint32_t code;
};
constexpr FormatName kFormats[] = {
    {"raw", imagemgm::kFormatFlat},  {"vmdk", imagemgm::kFormatVmdk},
    {"vhd", imagemgm::kFormatVhd},   {"hdd", imagemgm::kFormatHdd},
    {"vdi", imagemgm::kFormatVdi},   {"vvhd", imagemgm::kFormatVvhd},
    {"zove", imagemgm::kFormatZove}, {"vhdx", imagemgm::kFormatVhdx},
};

const char* FormatText(uint32_t code) {
    for (const FormatName& f : kFormats) {
        if (f.code == code) {
            return f.name;
        }
    }
    return "unknown";
}

class Session {
public:
    Session() : m_pMemMgr(new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0)) {
        // The providers formats with compressed or enciphered blocks need
        // (zove wants a hash factory to open at all); the factories report
        // to a log of their own that traces nothing.
        m_pFactoryLog = new core::TLog("orvimg", 0);
        // The images' own log keeps only the reasons of refusals.
        m_pImageLog = new core::TLog("orvimg", api::kLogError);
        m_pImageLog->AddStream(&m_reasons);
        m_pRegistry = api::UInterface::Create(m_pMemMgr);
        arc::CreateCompressFactory(m_pFactoryLog, m_pMemMgr, &m_pCompress);
        crypto::CreateCryptFactory(m_pFactoryLog, m_pMemMgr, &m_pCrypt);
        hash::CreateHashFactory(m_pFactoryLog, m_pMemMgr, &m_pHashes);
        if (m_pRegistry != nullptr && m_pHashes != nullptr) {
            m_pRegistry->SaveInterface(api::kSvcHashFactory, m_pHashes);
        }
    }
    ~Session() {
        if (m_pHashes != nullptr) {
            m_pHashes->Destroy();
        }
        if (m_pCrypt != nullptr) {
            m_pCrypt->Destroy();
        }
        if (m_pCompress != nullptr) {
            m_pCompress->Destroy();
        }
        if (m_pRegistry != nullptr) {
            m_pRegistry->Destroy();
        }
        m_pImageLog->DelStream(&m_reasons);
        m_pImageLog->Release();
        m_pFactoryLog->Release();
        m_pMemMgr->Release();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    imagemgm::ImageParam Param() {
        return {m_pMemMgr, m_pImageLog, &m_files, m_pCompress, m_pCrypt, m_pRegistry};
    }

    // Any image we open, else the file as a raw disk; "raw:PATH" as raw.
    api::Result Open(const std::string& name, bool readOnly, imagemgm::ImageDisk** out) {
        return OpenWith(name, (readOnly ? imagemgm::kOpenReadOnly : 0) | g_modeFlags, out);
    }
    api::Result OpenWith(const std::string& name, uint32_t flags, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        if (name.rfind("raw:", 0) == 0) {
            return imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, name.c_str() + 4,
                                           flags | imagemgm::kOpenFlat, nullptr, 0, out);
        }
        api::Result r = imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, name.c_str(), flags,
                                                nullptr, 0, out);
        // A file named as an image of a format is never taken for a raw
        // disk: its writes would land on what that format keeps.
        const uint32_t named = imagemgm::GetPreferredFormatByFilename(name.c_str());
        if (r == api::kErrNotImplemented && named != 0) {
            g_reason = std::string("the file is named as a ") + imagemgm::GetShortName(named) +
                       " but is none (raw:" + name + " reads it as a raw disk).";
        } else if (r == api::kErrNotImplemented) {
            r = imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, name.c_str(),
                                        flags | imagemgm::kOpenFlat, nullptr, 0, out);
        }
        return r;
    }

    api::IMemoryManager* m_pMemMgr;
    core::HostFileIo m_files{ImageFiles()};
    api::ILog* m_pFactoryLog = nullptr;
    Reasons m_reasons;
    core::TLog* m_pImageLog = nullptr;
    api::IInterface* m_pRegistry = nullptr;
    api::ICompressFactory* m_pCompress = nullptr;
    api::ICryptFactory* m_pCrypt = nullptr;
    api::IHashFactory* m_pHashes = nullptr;
};

// The bytes of a convert source, with its allocated ranges.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t Size() = 0;
    virtual api::Result Read(uint64_t offset, void* buffer, size_t length) = 0;
    // From `offset`: the length of the run of one state and that state.
    virtual api::Result Range(uint64_t offset, uint64_t* length, bool* allocated) = 0;
};

class ImageSource final : public Source {
public:
    explicit ImageSource(imagemgm::ImageDisk* disk) : m_pDisk(disk) {
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        m_sectorSize = info.sectorSize != 0 ? info.sectorSize : 512;
        m_size = info.size * m_sectorSize;
    }
    ~ImageSource() override { m_pDisk->Close(); }
    uint64_t Size() override { return m_size; }
    api::Result Read(uint64_t offset, void* buffer, size_t length) override {
        size_t done = 0;
        return m_pDisk->ReadBytes(offset, buffer, length, done, 0);
    }
    api::Result Range(uint64_t offset, uint64_t* length, bool* allocated) override {
        const uint64_t sector = offset / m_sectorSize;
        uint64_t run = 0;
        api::Result r =
            m_pDisk->GetAllocRange(sector, m_size / m_sectorSize - sector, kDepth, &run, allocated);
        *length = run * m_sectorSize;
        return r == api::kOk && run == 0 ? api::kErrInvalid : r;
    }

private:
    imagemgm::ImageDisk* m_pDisk;
    uint32_t m_sectorSize;
    uint64_t m_size;
};

// A plain file of any size; its holes are its unallocated ranges.
class RawSource final : public Source {
public:
    // The file owns `fd`; the holes are asked of the same descriptor.
    RawSource(int fd, uint64_t size) : m_pFile(new core::HostFile(fd)), m_fd(fd), m_size(size) {}
    ~RawSource() override { m_pFile->Close(); }
    uint64_t Size() override { return m_size; }
    api::Result Read(uint64_t offset, void* buffer, size_t length) override {
        size_t done = 0;
        const api::Result r = m_pFile->ReadBytes(offset, buffer, length, &done, 0);
        // Reads stay inside the size seen at open: a short one means the
        // file shrank under the copy.
        return r == api::kOk && done != length ? api::kErrRead : r;
    }
    api::Result Range(uint64_t offset, uint64_t* length, bool* allocated) override {
        off_t data = ::lseek(m_fd, static_cast<off_t>(offset), SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            data = static_cast<off_t>(m_size);  // a hole to the end
        } else if (data < 0) {
            *length = m_size - offset;  // no hole information: all data
            *allocated = true;
            return api::kOk;
        }
        if (static_cast<uint64_t>(data) > offset) {
            *length = static_cast<uint64_t>(data) - offset;
            *allocated = false;
            return api::kOk;
        }
        off_t hole = ::lseek(m_fd, static_cast<off_t>(offset), SEEK_HOLE);
        uint64_t end = hole < 0 ? m_size : static_cast<uint64_t>(hole);
        *length = (end > m_size ? m_size : end) - offset;
        *allocated = true;
        return api::kOk;
    }

private:
    core::HostFile* m_pFile;
    int m_fd;
    uint64_t m_size;
};

// zove's keys: zove:blocksize and zove:sectorsize (bytes), zove:compress
// (provider id), zove:level, zove:cipher (cipher word; the image is then
// enciphered under the default key, as orvimg takes no key).
bool ZoveOption(const std::string& key, uint64_t value, imagemgm::FormatInfo* format) {
    imagemgm::ZoveFormatInfo z;
    std::memcpy(&z, format, sizeof z);
    if (value > 0xFFFFFFFF) {
        return false;
    }
    const auto v = static_cast<uint32_t>(value);
    if (key == "zove:blocksize") {
        z.blockSize = v;
    } else if (key == "zove:sectorsize") {
        z.sectorSize = v;
    } else if (key == "zove:compress") {
        z.compressId = v;
    } else if (key == "zove:level") {
        z.compressLevel = v;
    } else if (key == "zove:cipher") {
        z.cipherWord = v;
    } else {
        return false;
    }
    std::memcpy(format, &z, sizeof z);
    return true;
}

// VHD's keys, as the virtual-disk connection strings take them.
bool VhdOption(const std::string& option, imagemgm::FormatInfo* format) {
    imagemgm::VhdFormatInfo v;
    std::memcpy(&v, format, sizeof v);
    const size_t eq = option.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const std::string key = option.substr(0, eq);
    const std::string value = option.substr(eq + 1);
    auto hex = [&](uint32_t* out) {
        if (value.empty() || value.size() > 8 ||
            value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        *out = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
        return true;
    };
    bool taken = false;
    if (key == "vhd:type") {
        taken = value == "fixed" || value == "dynamic";
        v.kind = value == "fixed" ? 0 : 1;
    } else if (key == "vhd:app") {
        taken = hex(&v.creatorApp);
    } else if (key == "vhd:ver") {
        taken = hex(&v.creatorVersion);
    } else if (key == "vhd:os") {
        taken = value == "win" || value == "mac";
        v.creatorHostOs = value == "mac" ? 0x4D616320 : 0x5769326B;
    }
    if (taken) {
        std::memcpy(format, &v, sizeof v);
    }
    return taken;
}

// vvhd's keys, as the connection strings take them: hexadecimal numbers
// (vvhd:crypt also turns on per-block IVs), and the label as text.
bool VvhdOption(const std::string& key, const std::string& text, imagemgm::FormatInfo* format) {
    imagemgm::VvhdFormatInfo v;
    std::memcpy(&v, format, sizeof v);
    if (key == "vvhd:label") {
        std::memset(v.label, 0, sizeof v.label);
        std::memcpy(v.label, text.data(), text.size() < sizeof v.label ? text.size() : 64);
        std::memcpy(format, &v, sizeof v);
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0) {
        return false;
    }
    if (key == "vvhd:maxpart") {
        v.maxPartSize = value;
        std::memcpy(format, &v, sizeof v);
        return true;
    }
    if (value > 0xFFFF) {
        if (key != "vvhd:blocksize" || value > 0xFFFFFFFF) {
            return false;
        }
    }
    const auto n = static_cast<uint32_t>(value);
    if (key == "vvhd:blocksize") {
        v.blockSize = n;
    } else if (key == "vvhd:flags") {
        v.diskFlags = n;
    } else if (key == "vvhd:compress") {
        v.compressId = n;
    } else if (key == "vvhd:clevel") {
        v.compressLevel = n;
    } else if (key == "vvhd:crypt") {
        v.cipherWord = n + 0x10000;
    } else {
        return false;
    }
    std::memcpy(format, &v, sizeof v);
    return true;
}

// VMDK's keys as the virtual-disk connection strings name them:
// vmdk:type (monolithicSparse by default), vmdk:adapter (ide by default),
// vmdk:hw and vmdk:tools (decimal). A streamOptimized image is the closed
// stream (written once, front to back).
struct VmdkName {
    const char* text;
    uint32_t value;
};
constexpr VmdkName kVmdkTypes[] = {{"monolithicSparse", 1},     {"monolithicFlat", 3},
                                   {"twoGbMaxExtentSparse", 5}, {"twoGbMaxExtentFlat", 6},
                                   {"streamOptimized", 12},     {"dimensionlessFlat", 19},
                                   {"dimensionlessSparse", 20}};
constexpr VmdkName kVmdkAdapters[] = {
    {"ide", 1}, {"buslogic", 2}, {"lsilogic", 3}, {"legacyESX", 4}};

bool VmdkOption(const std::string& option, imagemgm::ImageCreationInfo* info) {
    imagemgm::VmdkFormatInfo f;
    std::memcpy(&f, &info->format, sizeof f);
    const size_t eq = option.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const std::string key = option.substr(0, eq);
    const std::string value = option.substr(eq + 1);
    bool taken = false;
    if (key == "vmdk:type") {
        for (const VmdkName& n : kVmdkTypes) {
            if (value == n.text) {
                f.createType = n.value;
                taken = true;
            }
        }
    } else if (key == "vmdk:adapter") {
        for (const VmdkName& n : kVmdkAdapters) {
            if (value == n.text) {
                f.adapterType = n.value;
                taken = true;
            }
        }
    } else if (key == "vmdk:hw" || key == "vmdk:tools") {
        uint64_t v = 0;
        if (ParseBytes(value, &v) && v <= 0xFFFFFFFF) {
            (key == "vmdk:hw" ? f.hwVersion : f.toolsVersion) = static_cast<uint32_t>(v);
            f.presence |= key == "vmdk:hw" ? 0x100 : 0x200;
            taken = true;
        }
    }
    std::memcpy(&info->format, &f, sizeof f);
    return taken;
}

// VHDX's keys as the connection strings take them: allocation_policy=all
// for a fixed image (any other policy: dynamic), vhdx:page83=GUID,
// sector_size for both sector sizes.
bool VhdxOption(const std::string& option, imagemgm::FormatInfo* format) {
    imagemgm::VhdxFormatInfo v;
    std::memcpy(&v, format, sizeof v);
    const size_t eq = option.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const std::string key = option.substr(0, eq);
    const std::string value = option.substr(eq + 1);
    bool taken = false;
    if (key == "allocation_policy") {
        v.kind = value == "all" ? 1 : 2;
        taken = true;
    }
    if (key == "vhdx:page83") {
        base::Guid id = {};
        taken = base::ParseGuid(value, &id);
        std::memcpy(v.page83, &id, sizeof v.page83);
    }
    if (key == "sector_size") {
        uint64_t n = 0;
        taken = ParseBytes(value, &n) && (n == 512 || n == 4096);
        v.logicalSectorSize = static_cast<uint32_t>(n);
        v.physicalSectorSize = static_cast<uint32_t>(n);
    }
    if (taken) {
        std::memcpy(format, &v, sizeof v);
    }
    return taken;
}

// The size of the sectors a creation record counts: VHDX's logical sector
// size when -o set one, else 512.
uint32_t RecordSectorSize(uint32_t code, const imagemgm::ImageCreationInfo& info) {
    imagemgm::VhdxFormatInfo v = {};
    if (code == imagemgm::kFormatVhdx) {
        std::memcpy(&v, &info.format, sizeof v);
    }
    return v.logicalSectorSize != 0 ? v.logicalSectorSize : 512;
}

// KEY=VALUE,... of -o, the keys of the virtual-disk connection strings;
// a key the format does not take is refused rather than silently ignored.
api::Result CheckOptions(const std::string& options, uint32_t code,
                         imagemgm::ImageCreationInfo* info, std::string* bad) {
    // VDI: the 1.x header layout, and the type minus one.
    if (code == imagemgm::kFormatVdi) {
        info->format.kind = 1;
    }
    // VHD: dynamic, made by "wsv " on Windows, as the connection strings
    // default.
    if (code == imagemgm::kFormatVhd) {
        imagemgm::VhdFormatInfo v = {};
        v.kind = 1;
        v.creatorApp = 0x77737620;
        v.creatorHostOs = 0x5769326B;
        std::memcpy(&info->format, &v, sizeof v);
    }
    // VHDX: dynamic unless the allocation policy is "all".
    if (code == imagemgm::kFormatVhdx) {
        info->format.kind = 2;
    }
    if (code == imagemgm::kFormatVmdk) {
        imagemgm::VmdkFormatInfo f = {};
        f.createType = 1;
        f.adapterType = 1;
        f.presence = 0x18;
        std::memcpy(&info->format, &f, sizeof f);
    }
    size_t at = 0;
    while (at < options.size()) {
        size_t comma = options.find(',', at);
        if (comma == std::string::npos) {
            comma = options.size();
        }
        *bad = options.substr(at, comma - at);
        bool taken = false;
        if (code == imagemgm::kFormatVdi && bad->rfind("vdi:type=", 0) == 0) {
            static const char* const kTypes[] = {"dynamic", "fixed", "undo", "diff"};
            const std::string value = bad->substr(9);
            for (uint32_t n = 0; n < 4; ++n) {
                if (value == kTypes[n]) {
                    std::memcpy(info->format.rest, &n, 4);
                    taken = true;
                }
            }
        } else if (code == imagemgm::kFormatHdd &&
                   (*bad == "hdd:type=dynamic" || *bad == "hdd:type=plain")) {
            info->format.kind = *bad == "hdd:type=plain" ? 1 : 0;
            taken = true;
        } else if (code == imagemgm::kFormatVhd) {
            taken = VhdOption(*bad, &info->format);
        } else if (code == imagemgm::kFormatVmdk) {
            taken = VmdkOption(*bad, info);
        } else if (code == imagemgm::kFormatZove) {
            const size_t eq = bad->find('=');
            uint64_t value = 0;
            taken = eq != std::string::npos && ParseBytes(bad->substr(eq + 1), &value) &&
                    ZoveOption(bad->substr(0, eq), value, &info->format);
        } else if (code == imagemgm::kFormatVvhd) {
            const size_t eq = bad->find('=');
            taken = eq != std::string::npos &&
                    VvhdOption(bad->substr(0, eq), bad->substr(eq + 1), &info->format);
        } else if (code == imagemgm::kFormatVhdx) {
            taken = VhdxOption(*bad, &info->format);
        }
        if (!taken) {
            return api::kErrInvalid;
        }
        at = comma + 1;
    }
    return api::kOk;
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

uint32_t ParseFormat(const std::string& name) {
    for (const FormatName& f : kFormats) {
        if (name == f.name) {
            return f.code;
        }
    }
    return 0;
}

// ---- commands ------------------------------------------------------------------

int Info(Session& s, const std::string& name) {
    imagemgm::ImageDisk* disk = nullptr;
    api::Result r = s.Open(name, true, &disk);
    if (r != api::kOk) {
        return Fail("cannot open " + name, r);
    }
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    imagemgm::ImageExtentInfo extent = {};
    disk->GetExtentInfo(0, &extent);
    const char* shortName = imagemgm::GetShortName(info.vendor);
    std::printf("format: %s (%s)\n", FormatText(info.vendor),
                shortName != nullptr ? shortName : "");
    std::printf("size: %" PRIu64 "\n", info.size * info.sectorSize);
    std::printf("sector size: %" PRIu32 "\n", info.sectorSize);
    std::printf("block size: %" PRIu64 "\n", uint64_t{extent.blockSize} * info.sectorSize);
    const uint32_t files = disk->GetNumberOfFiles();
    for (uint32_t i = 0; i < files; ++i) {
        const char* path = disk->GetFilePath(i);
        std::printf("file: %s\n", path != nullptr ? path : "");
    }
    const uint32_t parents = disk->GetNumberOfParentPaths();
    for (uint32_t i = 0; i < parents; ++i) {
        const char* path = disk->GetParentPath(i);
        std::printf("parent: %s\n", path != nullptr ? path : "");
    }
    r = disk->Close();
    return r == api::kOk ? 0 : Fail("close", r);
}

int Create(Session& s, const std::string& options, const std::string& parentName,
           const std::string& formatName, const std::string& path, const std::string& sizeText) {
    const uint32_t code = ParseFormat(formatName);
    if (code == 0) {
        return Fail("unknown format " + formatName, api::kErrInvalid);
    }
    std::string bad;
    imagemgm::ImageCreationInfo info = {};
    api::Result r = CheckOptions(options, code, &info, &bad);
    if (r != api::kOk) {
        return Fail("unknown key " + bad, r);
    }
    imagemgm::ImageDisk* parent = nullptr;
    if (!parentName.empty()) {
        if (!sizeText.empty()) {
            return Fail("a child takes its parent's size", api::kErrInvalid);
        }
        r = s.Open(parentName, true, &parent);
        if (r != api::kOk) {
            return Fail("cannot open " + parentName, r);
        }
    } else {
        uint64_t bytes = 0;
        const uint32_t sector = RecordSectorSize(code, info);
        if (!ParseBytes(sizeText, &bytes) || bytes == 0 || bytes % sector != 0) {
            return Fail(
                "size must be a positive multiple of " + std::to_string(sector) + ": " + sizeText,
                api::kErrInvalid);
        }
        info.size = bytes / sector;
    }
    imagemgm::ImageParam param = s.Param();
    imagemgm::ImageDisk* disk = nullptr;
    r = imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, code, g_modeFlags,
                                  parent != nullptr && options.empty() ? nullptr : &info, parent,
                                  &disk);
    if (r != api::kOk) {
        if (parent != nullptr) {
            parent->Close();
        }
        return Fail("cannot create " + path, r);
    }
    r = disk->Close();  // the parent goes with it
    return r == api::kOk ? 0 : Fail("close", r);
}

int Convert(Session& s, const std::string& options, const std::string& formatName,
            const std::string& sourceName, const std::string& target) {
    const uint32_t code = ParseFormat(formatName);
    if (code == 0) {
        return Fail("unknown format " + formatName, api::kErrInvalid);
    }
    std::string bad;
    imagemgm::ImageCreationInfo info = {};
    api::Result r = CheckOptions(options, code, &info, &bad);
    if (r != api::kOk) {
        return Fail("unknown key " + bad, r);
    }
    Source* source = nullptr;
    if (sourceName.rfind("raw:", 0) == 0) {
        const std::string path = sourceName.substr(4);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd < 0) {
            return Fail("cannot open " + path, ErrnoResult());
        }
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return Fail("not a regular file: " + path, api::kErrCannotOpen);
        }
        source = new RawSource(fd, static_cast<uint64_t>(st.st_size));
    } else {
        imagemgm::ImageDisk* disk = nullptr;
        r = s.Open(sourceName, true, &disk);
        if (r != api::kOk) {
            return Fail("cannot open " + sourceName, r);
        }
        source = new ImageSource(disk);
    }
    const uint64_t size = source->Size();
    const uint32_t sector = RecordSectorSize(code, info);
    info.size = (size + sector - 1) / sector;  // a raw source's tail reads as zeros
    imagemgm::ImageParam param = s.Param();
    imagemgm::ImageDisk* disk = nullptr;
    r = imagemgm::CreateImageDisk(&param, target.c_str(), nullptr, 0, code, g_modeFlags, &info,
                                  nullptr, &disk);
    if (r != api::kOk) {
        delete source;
        return Fail("cannot create " + target, r);
    }
    std::vector<uint8_t> buffer(kChunk);
    uint64_t offset = 0;
    std::string what;
    while (r == api::kOk && offset < size) {
        uint64_t run = 0;
        bool allocated = false;
        r = source->Range(offset, &run, &allocated);
        if (r != api::kOk) {
            what = "allocation of the source";
            break;
        }
        const uint64_t end = offset + run;
        while (allocated && r == api::kOk && offset < end) {
            const uint64_t room = kChunk - offset % kChunk;
            const size_t n = static_cast<size_t>(end - offset < room ? end - offset : room);
            r = source->Read(offset, buffer.data(), n);
            if (r != api::kOk) {
                what = "read of the source";
                break;
            }
            // Pieces on the disk's 64 KiB grid, so that each block of the
            // target is written once, whole where the source has it whole.
            for (size_t at = 0, piece = 0; at < n && r == api::kOk; at += piece) {
                piece = kZeroBlock - static_cast<size_t>((offset + at) % kZeroBlock);
                piece = n - at < piece ? n - at : piece;
                if (AllZero(buffer.data() + at, piece)) {
                    continue;
                }
                size_t done = 0;
                r = disk->WriteBytes(offset + at, buffer.data() + at, piece, done, 0);
                if (r != api::kOk) {
                    what = "write of the target";
                }
            }
            offset += n;
        }
        offset = end;
    }
    delete source;
    api::Result closed = disk->Close();
    if (r != api::kOk) {
        return Fail(what, r);
    }
    return closed == api::kOk ? 0 : Fail("close", closed);
}

int Read(Session& s, const std::string& name, const std::string& offsetText,
         const std::string& lengthText) {
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!ParseBytes(offsetText, &offset) || !ParseBytes(lengthText, &length)) {
        return Fail("bad offset or length", api::kErrInvalid);
    }
    imagemgm::ImageDisk* disk = nullptr;
    api::Result r = s.Open(name, true, &disk);
    if (r != api::kOk) {
        return Fail("cannot open " + name, r);
    }
    std::vector<uint8_t> buffer(kChunk);
    while (r == api::kOk && length > 0) {
        const size_t n = static_cast<size_t>(length < kChunk ? length : kChunk);
        size_t done = 0;
        r = disk->ReadBytes(offset, buffer.data(), n, done, 0);
        if (r == api::kOk && std::fwrite(buffer.data(), 1, n, stdout) != n) {
            r = api::kErrWrite;
        }
        offset += n;
        length -= n;
    }
    api::Result closed = disk->Close();
    if (r != api::kOk) {
        return Fail("read", r);
    }
    return closed == api::kOk ? 0 : Fail("close", closed);
}

int Write(Session& s, const std::string& name, const std::string& offsetText,
          const std::string& file) {
    uint64_t offset = 0;
    if (!ParseBytes(offsetText, &offset)) {
        return Fail("bad offset", api::kErrInvalid);
    }
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return Fail("cannot open " + file, ErrnoResult());
    }
    imagemgm::ImageDisk* disk = nullptr;
    api::Result r = s.Open(name, false, &disk);
    if (r != api::kOk) {
        std::fclose(in);
        return Fail("cannot open " + name, r);
    }
    std::vector<uint8_t> buffer(kChunk);
    size_t n = 0;
    while (r == api::kOk && (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        size_t done = 0;
        r = disk->WriteBytes(offset, buffer.data(), n, done, 0);
        offset += n;
    }
    std::fclose(in);
    api::Result closed = disk->Close();
    if (r != api::kOk) {
        return Fail("write", r);
    }
    return closed == api::kOk ? 0 : Fail("close", closed);
}

int Map(Session& s, const std::string& name) {
    imagemgm::ImageDisk* disk = nullptr;
    api::Result r = s.Open(name, true, &disk);
    if (r != api::kOk) {
        return Fail("cannot open " + name, r);
    }
    ImageSource source(disk);  // closes the disk
    const uint64_t size = source.Size();
    uint64_t offset = 0;
    while (offset < size) {
        uint64_t run = 0;
        bool allocated = false;
        r = source.Range(offset, &run, &allocated);
        if (r != api::kOk) {
            return Fail("map", r);
        }
        if (allocated) {
            std::printf("%" PRIu64 " %" PRIu64 "\n", offset, run);
        }
        offset += run;
    }
    return 0;
}

// A writable open without parents replays what an image's log holds; the
// read-only open before it tells whether there was anything.
int Replay(Session& s, const std::string& name) {
    imagemgm::ImageDisk* disk = nullptr;
    api::Result r = s.OpenWith(name, imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents, &disk);
    if (r == api::kOk) {
        r = disk->Close();
        if (r != api::kOk) {
            return Fail("close", r);
        }
        std::printf("%s: nothing to replay\n", name.c_str());
        return 0;
    }
    // Without parents, only a pending log makes the image unusable.
    if (r != imagemgm::kErrUnusable) {
        return Fail("cannot open " + name, r);
    }
    r = s.OpenWith(name, imagemgm::kOpenNoParents | g_modeFlags, &disk);
    if (r != api::kOk) {
        return Fail("cannot replay " + name, r);
    }
    r = disk->Close();
    if (r != api::kOk) {
        return Fail("close", r);
    }
    std::printf("%s: replayed the pending log\n", name.c_str());
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: orvimg [--cut-after N] [--logged] COMMAND ...\n"
                 "  info IMAGE\n"
                 "  create [-o KEY=VALUE,...] [-b PARENT] FORMAT IMAGE [SIZE]\n"
                 "  convert [-o KEY=VALUE,...] FORMAT SOURCE TARGET\n"
                 "  read IMAGE OFFSET LENGTH\n"
                 "  write IMAGE OFFSET FILE\n"
                 "  map IMAGE\n"
                 "  replay IMAGE\n"
                 "FORMAT: raw, hdd (-o hdd:type=dynamic|plain), vdi (-o\n"
                 "vdi:type=dynamic|fixed|undo|diff), vhd (-o vhd:type=dynamic|fixed, vhd:app=HEX,\n"
                 "vhd:ver=HEX, vhd:os=win|mac), zove (-o zove:blocksize=, zove:sectorsize=,\n"
                 "zove:compress=, zove:level=, zove:cipher=), vvhd (-o vvhd:maxpart=,\n"
                 "vvhd:blocksize=, vvhd:flags=, vvhd:compress=, vvhd:clevel=, vvhd:crypt=\n"
                 "in hex, vvhd:label=), vmdk (-o vmdk:type=, vmdk:adapter=, vmdk:hw=,\n"
                 "vmdk:tools=), vhdx (-o allocation_policy=all, vhdx:page83=GUID,\n"
                 "sector_size=512|4096); IMAGE or SOURCE may be raw:PATH\n");
    return Fail("usage", api::kErrInvalid);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    while (i < args.size() && (args[i] == "--cut-after" || args[i] == "--logged")) {
        if (args[i] == "--logged") {
            g_modeFlags |= imagemgm::kOpenVhdxLogged;
            ++i;
            continue;
        }
        if (i + 1 >= args.size() || !ParseBytes(args[i + 1], &g_cutAfter) || g_cutAfter == 0) {
            return Usage();
        }
        i += 2;
    }
    if (i >= args.size()) {
        return Usage();
    }
    const std::string command = args[i++];
    std::string options;
    std::string parent;
    while (i + 1 < args.size() && (args[i] == "-o" || args[i] == "-b") &&
           (command == "create" || (command == "convert" && args[i] == "-o"))) {
        (args[i] == "-o" ? options : parent) = args[i + 1];
        i += 2;
    }
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    Session session;
    if (command == "info" && rest.size() == 1) {
        return Info(session, rest[0]);
    }
    if (command == "create" && (rest.size() == 2 || rest.size() == 3)) {
        return Create(session, options, parent, rest[0], rest[1], rest.size() == 3 ? rest[2] : "");
    }
    if (command == "convert" && rest.size() == 3) {
        return Convert(session, options, rest[0], rest[1], rest[2]);
    }
    if (command == "read" && rest.size() == 3) {
        return Read(session, rest[0], rest[1], rest[2]);
    }
    if (command == "write" && rest.size() == 3) {
        return Write(session, rest[0], rest[1], rest[2]);
    }
    if (command == "map" && rest.size() == 1) {
        return Map(session, rest[0]);
    }
    if (command == "replay" && rest.size() == 1) {
        return Replay(session, rest[0]);
    }
    return Usage();
}
