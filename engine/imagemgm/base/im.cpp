// Entry points of the image manager and the format table.
#include <cstring>

#include "core/connection_string.h"
#include "imagemgm/flat/flat_disk.h"
#include "imagemgm/image_disk.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/base/im";

struct FormatRow {
    uint32_t code;
    const char* shortName;
};

constexpr FormatRow kFormats[] = {
    {kFormatFlat, "raw image"},    {kFormatVmdk, "VMDK image"},     {kFormatVhd, "VHD image"},
    {kFormatHdd, "HDD image"},     {kFormatVdi, "VDI image"},       {kFormatVvhd, "Veridan VVHD"},
    {kFormatZove, "Veridan ZOVE"}, {kFormatVhdx, "Microsoft VHDX"},
};

Result Report(api::ILog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

// A copy of the caller's services with the "imagemgm" child log in it; the
// copy holds one reference on that log (or none when there is no log).
ImageParam ChildParam(const ImageParam& param) {
    ImageParam copy = param;
    copy.log = nullptr;
    if (param.log != nullptr) {
        api::ILog* child = nullptr;
        if (param.log->CreateLog("imagemgm", &child) == 0) {
            copy.log = child;
        }
    }
    return copy;
}

// A path for a trace line. A caller may hand over a whole connection string
// as the path, so whatever names a secret in it is masked.
class Printable {
public:
    Printable(const ImageParam& param, const char* path) : m_pMemMgr(param.memoryManager) {
        const char* pure = param.fileIo->GetPurePath(path);
        m_pCopy = core::CreateRedactedConnectionString(m_pMemMgr, pure != nullptr ? pure : path);
    }
    ~Printable() { m_pMemMgr->Free(m_pCopy); }
    Printable(const Printable&) = delete;
    Printable& operator=(const Printable&) = delete;

    const char* c_str() const { return m_pCopy != nullptr ? m_pCopy : "<path>"; }

private:
    api::IMemoryManager* m_pMemMgr;
    char* m_pCopy;
};

}  // namespace

const char* GetShortName(uint32_t code) {
    for (const FormatRow& row : kFormats) {
        if (row.code == code) {
            return row.shortName;
        }
    }
    return nullptr;
}

void CalculateLBAGeometry(uint64_t sectors, uint64_t& cylinders, uint32_t& heads,
                          uint32_t& sectorsPerTrack) {
    if (sectors == 0) {
        cylinders = 0;
        heads = 0;
        sectorsPerTrack = 0;
        return;
    }
    sectorsPerTrack = 63;
    uint64_t k = ((sectors - 1) >> 10) + 1;
    if (k >= 8127) {
        heads = 255;
    } else if (k >= 4095) {
        heads = 128;
    } else if (k >= 2079) {
        heads = 64;
    } else if (k >= 1071) {
        heads = 32;
    } else {
        heads = 16;
    }
    cylinders = sectors / (uint64_t{heads} * 63);
}

Result OpenImageDisk(ImageParam* param, uint32_t mask, const char* path, uint32_t flags,
                     const void*, uint32_t, ImageDisk** out) {
    if (param == nullptr) {
        return api::kErrInvalid;
    }
    if (path == nullptr || out == nullptr || param->memoryManager == nullptr ||
        param->fileIo == nullptr) {
        return Report(param->log, api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    ImageParam copy = ChildParam(*param);
    if (copy.log != nullptr) {
        copy.log->Trace(api::kLogMessage, 2, "Open virtual disk: %s, mask: 0x%08x, flags: 0x%08x",
                        Printable(copy, path).c_str(), mask, flags);
    }
    if ((flags & kOpenReadOnly) != 0) {
        flags &= ~kOpenFallbackReadOnly;
    }
    if ((flags & kOpenForceWrite) != 0) {
        flags &= ~kOpenReadOnly;
    }

    ImDiskFlat* disk = api::MemNew<ImDiskFlat>(copy.memoryManager, copy);
    if (disk == nullptr) {
        if (copy.log != nullptr) {
            copy.log->Release();
        }
        return Report(param->log, api::kErrNoMemory, __LINE__);
    }
    // From here the disk holds the child log.
    api::ILog* log = copy.log;
    if (log != nullptr) {
        log->AddRef();
    }
    Result r = disk->OpenFile(path, flags);
    if ((r == api::kOk || r == api::kErrNotImplemented) && (flags & kOpenFlat) == 0) {
        // Probing the other formats is not available: nothing but a flat
        // image, asked for as such, is opened.
        if (log != nullptr) {
            log->Trace(api::kLogInfo, 4, "Image format not supported: %s",
                       Printable(copy, path).c_str());
        }
        r = api::kErrNotSupported;
    } else if (r == api::kErrNotImplemented && log != nullptr) {
        log->Trace(api::kLogInfo, 4, "Unknown virtual disk!");
    }
    if (r != api::kOk) {
        disk->Abandon();
    } else {
        *out = disk;
    }
    if (log != nullptr) {
        log->Release();
    }
    return r;
}

Result CreateImageDisk(ImageParam* param, const char* path, void*, uint32_t, uint32_t code,
                       uint32_t flags, ImageCreationInfo* info, ImageDisk* parent,
                       ImageDisk** out) {
    if (param == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    if (path == nullptr || param->memoryManager == nullptr || param->fileIo == nullptr) {
        return Report(param->log, api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    ImageParam copy = ChildParam(*param);
    api::ILog* log = copy.log;
    if (log != nullptr) {
        log->Trace(api::kLogInfo, 4, "\n");
        log->Trace(api::kLogMessage, 2, "Create virtual disk...");
        log->Trace(api::kLogInfo, 4, "Vendor:       0x%08x", code);
        log->Trace(api::kLogInfo, 4, "Flags:        0x%08x", flags);
        log->Trace(api::kLogInfo, 4, "Path:         %s", Printable(copy, path).c_str());
        if (parent != nullptr) {
            const char* ppath = parent->GetFilePath(0);
            log->Trace(api::kLogInfo, 4, "Parent path:  %s",
                       ppath != nullptr ? Printable(copy, ppath).c_str() : "");
        } else {
            log->Trace(api::kLogInfo, 4, "Parameters:");
        }
    }
    Result r = api::kOk;
    if (GetShortName(code) == nullptr) {
        if (log != nullptr) {
            log->Trace(api::kLogInfo, 4, "Unsupported or unknown disk format!");
        }
        r = api::kErrNotImplemented;
    } else if (code != kFormatFlat) {
        if (log != nullptr) {
            log->Trace(api::kLogInfo, 4, "Image format not supported: 0x%08x", code);
        }
        r = api::kErrNotSupported;
    } else if (parent == nullptr && info == nullptr) {
        r = Report(log, api::kErrInvalid, __LINE__);
    }
    if (r != api::kOk) {
        if (log != nullptr) {
            log->Release();
        }
        return r;
    }
    ImDiskFlat* disk = api::MemNew<ImDiskFlat>(copy.memoryManager, copy);
    if (disk == nullptr) {
        if (log != nullptr) {
            log->Release();
        }
        return Report(param->log, api::kErrNoMemory, __LINE__);
    }
    if (log != nullptr) {
        log->AddRef();
    }
    r = disk->CreateFile(path, flags, info, parent);
    if (r != api::kOk) {
        disk->Abandon();
    } else {
        *out = disk;
    }
    if (log != nullptr) {
        log->Release();
    }
    return r;
}

}  // namespace imagemgm
