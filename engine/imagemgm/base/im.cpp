// Entry points of the image manager and the format table.
#include "imagemgm/base/im.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/connection_string.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/flat/flat_disk.h"
#include "imagemgm/hdd/hdd_disk.h"
#include "imagemgm/vdi/vdidisk.h"
#include "imagemgm/vhd/vhddisk.h"
#include "imagemgm/vhdx/vhdx_disk.h"
#include "imagemgm/vmdk/vmdk_disk.h"
#include "imagemgm/vmdk/vmdk_geometry.h"
#include "imagemgm/vvhd/vvhd_disk.h"
#include "imagemgm/zove/zove_disk.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/base/im";

// Logs the code with its source line and hands the same code back, so a caller can report and
// return in one statement. Without a log it only passes the code through.
Result Report(api::ILog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

// Each instance has the same signature whatever the disk class, which is what lets the format
// table hold them as plain function pointers. The object is constructed but not yet opened or
// created.
template <class T>
ImDisk* Make(const ImageParam& param) {
    return api::MemNew<T>(param.memoryManager, param);
}

// A copy of the caller's services with the "imagemgm" child log in it; the
// copy holds one reference on that log (or none when there is no log).
ImageParam ChildParam(const ImageParam& param) {
    ImageParam copy = param;
    // Cleared before the child is requested. If CreateLog fails, the copy goes without a log; were
    // the caller's pointer left in, ReleaseLog would drop a reference that ChildParam did not
    // take.
    copy.log = nullptr;
    if (param.log != nullptr) {
        api::ILog* child = nullptr;
        if (param.log->CreateLog("imagemgm", &child) == 0) {
            copy.log = child;
        }
    }
    return copy;
}

// The counterpart of ChildParam, due on each path out of a function that called it. Clearing the
// pointer makes a second call do nothing.
void ReleaseLog(ImageParam& param) {
    if (param.log != nullptr) {
        param.log->Release();
        param.log = nullptr;
    }
}

// A path for a trace line. A caller may hand over a whole connection string
// as the path, so whatever names a secret in it is masked.
class Printable {
public:
    // When GetPurePath finds no path inside the string, the whole string is used, and the
    // redaction covers that case too.
    Printable(const ImageParam& param, const char* path) : m_pMemMgr(param.memoryManager) {
        const char* pure = param.fileIo->GetPurePath(path);
        m_pCopy = core::CreateRedactedConnectionString(m_pMemMgr, pure != nullptr ? pure : path);
    }
    ~Printable() { m_pMemMgr->Free(m_pCopy); }
    // The object owns the redacted string and frees it when it goes, so a copy would free the same
    // string twice.
    Printable(const Printable&) = delete;
    Printable& operator=(const Printable&) = delete;

    // Without a redacted copy a placeholder is shown rather than the raw path, which could carry a
    // secret into the log. The pointer is valid only as long as the object; a temporary inside a
    // Trace call lasts until that call returns.
    const char* c_str() const { return m_pCopy != nullptr ? m_pCopy : "<path>"; }

private:
    api::IMemoryManager* m_pMemMgr;
    char* m_pCopy;
};

void VmdkRowGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack) {
    GetVMDKGeometry(size, info, cylinders, heads, sectorsPerTrack);
}

}  // namespace

// Rows whose disk class is not built yet have no factory: they probe as "not
// this format" and create nothing.
const FormatTableEntry s_FormatTable[9] = {
    {0, nullptr, 0, 0, "", nullptr},
    {kFormatFlat, GetFlatGeometry, 0xA000, 0x10000000, "raw image", Make<ImDiskFlat>},
    {kFormatVmdk, VmdkRowGeometry, 0x1000, 0x400000000, "VMDK image", Make<ImDiskVmdk>},
    {kFormatVhd, GetVHDGeometry, 0x1800, 0xFA000000, "VHD image", Make<ImDiskVhd>},
    {kFormatHdd, GetHDDGeometry, 0xA000, 0x10000000, "HDD image", Make<ImDiskHdd>},
    {kFormatVdi, GetVDIGeometry, 0x2000, 0xFFFFFFFF, "VDI image", Make<ImDiskVdi>},
    {kFormatVvhd, GetVVHDGeometry, 0x4000, 0x100000000000, "Veridan VVHD", Make<ImDiskVvhd>},
    {kFormatZove, GetZOVEGeometry, 0x4000, 0x100000000, "Veridan ZOVE", Make<ImDiskZove>},
    {kFormatVhdx, GetVHDXGeometry, 0x1800, 0x2000000000, "Microsoft VHDX", Make<ImDiskVhdx>},
};

// Maps a format code to its row in s_FormatTable. The numbers must follow the order of the rows:
// kFormatVhd gives 3, the row named "VHD image". Unknown codes give 0, the empty row, whose code
// of 0 is what callers test for. A new format needs a row, a case here and a higher bound in the
// probe loop of OpenImageDisk.
uint32_t FormatIndex(uint32_t code) {
    switch (code) {
        case kFormatFlat:
            return 1;
        case kFormatVmdk:
            return 2;
        case kFormatVhd:
            return 3;
        case kFormatHdd:
            return 4;
        case kFormatVdi:
            return 5;
        case kFormatVvhd:
            return 6;
        case kFormatZove:
            return 7;
        case kFormatVhdx:
            return 8;
        default:
            return 0;
    }
}

// An unknown code yields null, not the empty name of row 0.
const char* GetShortName(uint32_t code) {
    uint32_t i = FormatIndex(code);
    return i != 0 ? s_FormatTable[i].shortName : nullptr;
}

// Derives a cylinder, head and sector geometry from the disk size, with 63 sectors per track and
// more heads for larger disks. For 2097152 sectors k is 2048, which selects 32 heads, and 2097152
// / (32 * 63) gives 1040 cylinders.
void CalculateLBAGeometry(uint64_t sectors, uint64_t& cylinders, uint32_t& heads,
                          uint32_t& sectorsPerTrack) {
    // An empty disk has an all-zero geometry. It must be caught here, since sectors - 1 below
    // would wrap around to the largest 64-bit value.
    if (sectors == 0) {
        cylinders = 0;
        heads = 0;
        sectorsPerTrack = 0;
        return;
    }
    sectorsPerTrack = 63;
    // The size in units of 1024 sectors, rounded up: 1024 sectors give 1 and 1025 give 2.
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
    // The division rounds down, so sectors beyond the last full cylinder are not covered by the
    // geometry. Below 16 * 63 = 1008 sectors the result is 0 cylinders, although heads and sectors
    // are set.
    cylinders = sectors / (uint64_t{heads} * 63);
}

// Looks up the geometry function of the format and feeds it size and format from info or, failing
// that, from the open disk. If both are given, info wins; if neither is, the function sees a size
// of 0. An unknown code reports zeros, and each output pointer may be null.
void GetImageGeometry(uint32_t code, ImageCreationInfo* info, ImageDisk* disk, uint64_t* cylinders,
                      uint32_t* heads, uint32_t* sectorsPerTrack) {
    uint64_t c = 0;
    uint32_t h = 0;
    uint32_t s = 0;
    // A local copy, because the geometry function gets a writable pointer to the format and the
    // caller's info should not change through it.
    ImageCreationInfo record = {};
    if (info != nullptr) {
        record = *info;
    } else if (disk != nullptr) {
        ImageInfo whole;
        disk->GetInfo(&whole);
        record.size = whole.size;
        record.format = whole.format;
    }
    const FormatTableEntry& row = s_FormatTable[FormatIndex(code)];
    if (row.code != 0 && row.geometry != nullptr) {
        row.geometry(record.size, &record.format, c, h, s);
    }
    if (cylinders != nullptr) {
        *cylinders = c;
    }
    if (heads != nullptr) {
        *heads = h;
    }
    if (sectorsPerTrack != nullptr) {
        *sectorsPerTrack = s;
    }
}

// The limits are those of the table row. For an unknown code that is row 0, so both come back as 0
// and no error is signalled.
void GetImageLimits(uint32_t code, uint64_t* minimum, uint64_t* maximum) {
    const FormatTableEntry& row = s_FormatTable[FormatIndex(code)];
    if (minimum != nullptr) {
        *minimum = row.minimum;
    }
    if (maximum != nullptr) {
        *maximum = row.maximum;
    }
}

// Only VMDK has limits that depend on the kind of image; other codes take theirs from the table
// and ignore info.
void GetImageLimitsEx(uint32_t code, ImageCreationInfo* info, uint64_t* minimum,
                      uint64_t* maximum) {
    if (code != kFormatVmdk) {
        GetImageLimits(code, minimum, maximum);
        return;
    }
    // Without info, or with a kind not listed below, both limits stay 0; the VMDK row of the table
    // is not used as a fallback.
    uint64_t lo = 0;
    uint64_t hi = 0;
    if (info != nullptr) {
        switch (info->format.kind) {
            case 1:
            case 3:
            case 4:
                lo = 4096;
                // Kinds 1, 3 and 4 end at 0xFF000000, well short of the 0x400000000 that the table
                // gives for VMDK as a whole and that kinds 5 and 6 may reach.
                hi = 0xFF000000;
                break;
            case 5:
            case 6:
                lo = 4096;
                hi = 0x400000000;
                break;
            default:
                break;
        }
    }
    if (minimum != nullptr) {
        *minimum = lo;
    }
    if (maximum != nullptr) {
        *maximum = hi;
    }
}

// Guesses a format code from the file name alone, without touching the file; 0 means no guess. Raw
// images have no entry, so kFormatFlat is not among the results.
uint32_t GetPreferredFormatByFilename(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    // The search for the dot starts after the last separator of either style. Otherwise
    // "/a.vhd/disk" would take its extension from the directory.
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    // Only the last dot counts: "disk.vmdk.bak" has the extension "bak" and gives 0.
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) {
        return 0;
    }
    static constexpr struct {
        const char* extension;
        uint32_t code;
    } kExtensions[] = {
        {"vmdk", kFormatVmdk}, {"vhd", kFormatVhd},   {"hdd", kFormatHdd},   {"vdi", kFormatVdi},
        {"vvhd", kFormatVvhd}, {"zove", kFormatZove}, {"vhdx", kFormatVhdx},
    };
    const char* ext = dot + 1;
    for (const auto& row : kExtensions) {
        size_t i = 0;
        for (; row.extension[i] != '\0'; ++i) {
            char c = ext[i];
            // Only ASCII letters are folded, so the result does not depend on the locale.
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            // This also stops at the end of a shorter extension, whose terminating zero differs
            // from any letter, so ext is not read past its end.
            if (c != row.extension[i]) {
                break;
            }
        }
        // Both strings must end together. With "vhdx" the row "vhd" matches three letters but
        // ext[3] is 'x', so the search goes on to the row "vhdx".
        if (row.extension[i] == '\0' && ext[i] == '\0') {
            return row.code;
        }
    }
    return 0;
}

// Builds an unopened disk object for the code. Null can mean missing services, an unknown format
// or no memory; the callers here rule out the format first so that they can report null as out of
// memory.
ImDisk* CreateObject(uint32_t code, ImageParam* param) {
    if (param == nullptr || param->memoryManager == nullptr) {
        return nullptr;
    }
    const FormatTableEntry& row = s_FormatTable[FormatIndex(code)];
    return row.code != 0 && row.create != nullptr ? row.create(*param) : nullptr;
}

void TraceCreationInfo(api::IMemoryManager* memory, api::ILog* log, uint32_t,
                       ImageCreationInfo* info) {
    if (memory == nullptr || log == nullptr || info == nullptr) {
        return;
    }
    // Room for the 20 digits of the largest 64-bit number and the terminator. The log is then
    // handed a string instead of a 64-bit argument.
    char size[24];
    std::snprintf(size, sizeof(size), "%" PRIu64, info->size);
    log->Trace(api::kLogInfo, 4, "Creation info\n");
    log->Trace(api::kLogInfo, 4, "  Size:        %s\n", size);
}

// Translates open flags into a file mode and opens the image file, with a second, read-only
// attempt if the flags ask for one. The out pointer is null after each failure, including one that
// follows a partial result.
Result OpenDiskFile(ImageParam* param, const char* path, uint32_t flags, IMultiPartFile** out) {
    if (param == nullptr || path == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    // Read-only access shares reading from the start. Write access shares nothing unless flag 0x40
    // or 0x80 adds it.
    uint32_t mode = (flags & kOpenReadOnly) != 0 ? api::kFileRead | api::kFileShareRead
                                                 : api::kFileRead | api::kFileWrite;
    if ((flags & 0x40) != 0) {
        mode |= api::kFileShareRead;
    }
    if ((flags & 0x80) != 0) {
        mode |= api::kFileShareOther;
    }
    if ((flags & 0x2000) != 0) {
        mode |= 0x200000;
    }
    Result r = OpenImageFileEx(param->memoryManager, param->log, param->fileIo, path, mode, out);
    if (r == api::kOk) {
        return r;
    }
    *out = nullptr;
    // The first failure is logged even if the read-only attempt then succeeds.
    Report(param->log, r, __LINE__);
    // The retry depends on the flag alone, not on the kind of error, so a missing file is tried
    // twice as well.
    if ((flags & kOpenFallbackReadOnly) == 0) {
        return r;
    }
    if (param->log != nullptr) {
        param->log->Trace(api::kLogInfo, 4, "reopen as read-only ...");
    }
    // Write access goes and shared reading is set whether or not it was before; the other bits
    // stay. Read, write and share-other thus become read, share-read and share-other.
    mode = (mode & ~(api::kFileWrite | api::kFileShareRead)) | api::kFileShareRead;
    r = OpenImageFileEx(param->memoryManager, param->log, param->fileIo, path, mode, out);
    if (r != api::kOk) {
        *out = nullptr;
        return Report(param->log, r, __LINE__);
    }
    return api::kOk;
}

// Tries one format on an already open file. kErrNotImplemented is the answer for "not this format"
// and keeps the probing in OpenImageDisk going; other errors end it. The file stays with the
// caller on failure, ready for the next attempt, and is left to the disk on success.
Result TryCreateImageDiskByType(ImageParam* param, ImDisk** out, uint32_t code,
                                IMultiPartFile* file, uint32_t flags, const void* password,
                                uint32_t passwordLength) {
    if (out == nullptr) {
        return Report(param != nullptr ? param->log : nullptr, api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    const FormatTableEntry& row = s_FormatTable[FormatIndex(code)];
    if (row.code == 0 || row.create == nullptr) {
        return api::kErrNotImplemented;  // no class for it in this build
    }
    ImDisk* disk = CreateObject(code, param);
    // The row was found to have a factory, so null is taken as a lack of memory.
    if (disk == nullptr) {
        return Report(param->log, api::kErrNoMemory, __LINE__);
    }
    Result r = disk->Open(file, flags, password, passwordLength);
    if (r == api::kOk) {
        *out = disk;
        return r;
    }
    // A format that does not match is the normal outcome of probing and would only clutter the
    // log.
    if (r != api::kErrNotImplemented) {
        Report(param->log, r, __LINE__);
    }
    disk->Close();
    return r;
}

Result OpenImageDisk(ImageParam* param, uint32_t mask, const char* path, uint32_t flags,
                     const void* password, uint32_t passwordLength, ImageDisk** out) {
    if (param == nullptr) {
        return api::kErrInvalid;
    }
    if (path == nullptr || out == nullptr || param->memoryManager == nullptr ||
        param->fileIo == nullptr) {
        return Report(param->log, api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    // From here on each way out has to pass ReleaseLog. The variable log merely borrows the
    // reference held by copy and must not be used after that.
    ImageParam copy = ChildParam(*param);
    api::ILog* log = copy.log;
    if (log != nullptr) {
        log->Trace(api::kLogMessage, 2, "Open virtual disk: %s, mask: 0x%08x, flags: 0x%08x",
                   Printable(copy, path).c_str(), mask, flags);
    }
    // A file opened read-only already has the mode that the fallback would retry with. This must
    // come before the next step: with read-only and force-write both set, the fallback is dropped
    // first, and the file is then opened for writing or not at all.
    if ((flags & kOpenReadOnly) != 0) {
        flags &= ~kOpenFallbackReadOnly;
    }
    if ((flags & kOpenForceWrite) != 0) {
        flags &= ~kOpenReadOnly;
    }
    IMultiPartFile* file = nullptr;
    Result r = OpenDiskFile(&copy, path, flags, &file);
    if (r != api::kOk) {
        Report(log, r, __LINE__);
        ReleaseLog(copy);
        return r;
    }
    ImDisk* disk = nullptr;
    // The caller declares the file to be raw, so neither the mask nor the file name is consulted.
    if ((flags & kOpenFlat) != 0) {
        r = TryCreateImageDiskByType(&copy, &disk, kFormatFlat, file, flags, password,
                                     passwordLength);
    } else {
        // This start value lets the loop below run when no attempt was made on the preferred
        // format.
        r = api::kErrNotImplemented;
        const uint32_t pref = GetPreferredFormatByFilename(path);
        // The name ".hdd" alone makes any headerless file a plain HDD image,
        // so that format goes last: a file another format signs is that
        // format whatever it is called.
        const bool prefLast = pref == kFormatHdd;
        // A name without a known extension gives pref 0, which fails the mask test, so the search
        // goes straight to the loop.
        if ((pref & mask) != 0 && pref != kFormatFlat && !prefLast) {
            r = TryCreateImageDiskByType(&copy, &disk, pref, file, flags, password, passwordLength);
        }
        // Runs through the table in row order until a format accepts the file or fails for a
        // reason of its own. For "disk.vhd" with all formats in the mask the order is VHD, then
        // VMDK, HDD, VDI, VVHD, ZOVE and VHDX.
        for (uint32_t i = 1; i < 9 && r == api::kErrNotImplemented; ++i) {
            const uint32_t code = s_FormatTable[i].code;
            // The preferred format is skipped because it was tried above or, in the case of HDD,
            // is due after the loop.
            if ((code & mask) == 0 || code == pref || code == kFormatFlat) {
                continue;  // flat is never probed
            }
            r = TryCreateImageDiskByType(&copy, &disk, code, file, flags, password, passwordLength);
        }
        if (r == api::kErrNotImplemented && prefLast && (pref & mask) != 0) {
            r = TryCreateImageDiskByType(&copy, &disk, pref, file, flags, password, passwordLength);
        }
    }
    if (r == api::kErrNotImplemented && log != nullptr) {
        log->Trace(api::kLogInfo, 4, "Unknown virtual disk!");
    }
    // On success the file now belongs to the opened disk and must stay open. On failure no disk
    // has it, so it is closed here.
    if (r != api::kOk) {
        file->Close();
    } else {
        *out = disk;
    }
    ReleaseLog(copy);
    return r;
}

// Creates a new image and returns its open disk. After the argument checks the result is carried
// in r, and later steps run only while it is kOk, so there is a single exit that releases the log.
Result CreateImageDisk(ImageParam* param, const char* path, void* password, uint32_t passwordLength,
                       uint32_t code, uint32_t flags, ImageCreationInfo* info, ImageDisk* parent,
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
            // The parent's path is masked like the image's own; a parent without one is traced as
            // an empty string.
            const char* ppath = parent->GetFilePath(0);
            log->Trace(api::kLogInfo, 4, "Parent path:  %s",
                       ppath != nullptr ? Printable(copy, ppath).c_str() : "");
        } else {
            log->Trace(api::kLogInfo, 4, "Parameters:");
            TraceCreationInfo(copy.memoryManager, log, code, info);
        }
    }
    Result r = api::kOk;
    ImDisk* parentDisk = nullptr;
    const FormatTableEntry& row = s_FormatTable[FormatIndex(code)];
    // An unknown code and a known format without a factory are told apart: the first gives
    // kErrNotImplemented, the second kErrNotSupported.
    if (row.code == 0) {
        if (log != nullptr) {
            log->Trace(api::kLogInfo, 4, "Unsupported or unknown disk format!");
        }
        r = api::kErrNotImplemented;
    } else if (row.create == nullptr) {
        if (log != nullptr) {
            log->Trace(api::kLogInfo, 4, "Image format not supported: 0x%08x", code);
        }
        r = api::kErrNotSupported;
    } else if (parent != nullptr && (parentDisk = dynamic_cast<ImDisk*>(parent)) == nullptr) {
        // Create needs the internal disk class, so a foreign implementation of the interface is
        // refused. This happens before the new object is made, which leaves nothing to undo.
        r = Report(log, api::kErrInvalid, __LINE__);  // a parent we did not open
    }
    ImDisk* disk = nullptr;
    if (r == api::kOk) {
        disk = CreateObject(code, &copy);
        if (disk == nullptr) {
            r = Report(log, api::kErrNoMemory, __LINE__);
        }
    }
    if (r == api::kOk) {
        r = disk->Create(path, flags, password, passwordLength, parentDisk, info);
        if (r != api::kOk) {
            Report(log, r, __LINE__);
            // The parent stays the caller's.
            disk->SetParent(nullptr);
            // The parent is detached before this call, so that closing the failed disk leaves it
            // open for the caller.
            disk->Close();
        } else {
            *out = disk;
        }
    }
    ReleaseLog(copy);
    return r;
}

}  // namespace imagemgm
