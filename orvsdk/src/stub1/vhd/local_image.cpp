#include "stub1/vhd/local_image.h"

#include <sys/random.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/api/file_io.h"
#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vhd/vhddisk.h"
#include "imagemgm/vhdx/vhdx_disk.h"
#include "imagemgm/vmdk/vmdk_disk.h"
#include "imagemgm/vvhd/vvhd_disk.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/base_obj.h"
#include "stub1/vd_arc.h"
#include "stub1/vhd/bitmap_rw.h"
#include "stub1/vhd/drive_address.h"
#include "vbfrwb/src/vbflnk.h"
#include "vbfrwb/src/vbfrwb.h"

const VdVendor g_Vendors[kVdVendorCount] = {
    {0, 0, "Unknown Virtual image"},
    {kVdFlat, imagemgm::kFormatFlat, "Flat Virtual image"},
    {kVdVmdk, imagemgm::kFormatVmdk, "VMware Virtual image"},
    {kVdVhd, imagemgm::kFormatVhd, "Microsoft Virtual image (VHD)"},
    {kVdVhdx, imagemgm::kFormatVhdx, "Microsoft Virtual image (VHDX)"},
    {kVdHdd, imagemgm::kFormatHdd, "Parallels Virtual image"},
    {kVdVdi, imagemgm::kFormatVdi, "VirtualBox Virtual image"},
    {kVdVvhd, imagemgm::kFormatVvhd, "Veridan Virtual image"},
};

namespace {

using Basic = _VIRTUAL_DRIVE_BASIC_INFO;

bool g_planning = false;

constexpr uint32_t kNotSupported = api::kEngNotImplemented;
constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kExists = api::kEngCannotOpen;
constexpr uint32_t kNoMemory = api::kEngNoMemory;
constexpr uint32_t kDenied = api::kEngAccessDenied;
constexpr uint32_t kNoList = kBioErrInternal;
constexpr uint32_t kNoParent = 0x12020;
constexpr uint32_t kImageSectorSize = 512;
constexpr size_t kPasswordBytes = 257;
// Chains deeper than this are taken for loops.
constexpr uint32_t kMaxChain = 256;

// Fields of the basic information this block fills.
constexpr size_t kOffTarget = 24;
constexpr size_t kOffTargetVersion = 28;
constexpr size_t kOffVhdxId = 40;
constexpr size_t kOffVhdxBlockMiB = 56;
constexpr size_t kOffVhdxLogical = 60;
constexpr size_t kOffVhdxPhysical = 64;
constexpr size_t kOffVvhdLabel = 40;
constexpr size_t kOffVvhdPartSize = 104;
constexpr size_t kOffVvhdSectorSize = 112;
constexpr size_t kOffVvhdBlockSize = 116;
constexpr size_t kOffVvhdFlags = 120;
constexpr size_t kOffVvhdCompression = 124;
constexpr size_t kOffVvhdCompressWord = 128;
constexpr size_t kOffVvhdEncryption = 132;

constexpr uint32_t kAttrFixed = 0x1;
constexpr uint32_t kAttrSplit = 0x2;
constexpr uint32_t kAttrReadOnly = 0x4;
constexpr uint32_t kAttrEsx = 0x8;
constexpr uint32_t kAttrStream = 0x10;
constexpr uint32_t kAttrRecord = 0x200;
constexpr uint32_t kAttrDimensionless = 0x400;

constexpr uint32_t Fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
           uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

struct Creator {
    uint32_t attribute;
    uint32_t code;
    uint32_t version;
    const char* name;
};
constexpr Creator kCreators[] = {
    {0x40, Fourcc("vpc "), 0x50003, "Microsoft Virtual PC image"},
    {0x80, Fourcc("vs  "), 0x10000, "Microsoft Virtual Server image"},
    {0x100, Fourcc("win "), 0x10000, "Microsoft Hyper-V image"},
    {0x100, Fourcc("wsv "), 0x10000, "Microsoft Hyper-V image"},
    {0x20, Fourcc("vsi}"), 0x10001, "Microsoft Windows Vista archive"},
    {0, Fourcc("vrd "), 0, "Veridan increment archive"},
};

struct VmdkAdapter {
    uint32_t code;
    uint32_t adapter;
    uint32_t subtype;
};
constexpr VmdkAdapter kVmdkAdapters[] = {{1, 4, 0}, {2, 8, 1}, {3, 8, 2}, {3, 8, 4}, {3, 8, 8}};

uint32_t Mapped(uint32_t r) {
    return r == 0 ? 0 : MapVozError(int32_t(r));
}

uint32_t FormatOf(uint32_t type) {
    for (const VdVendor& v : g_Vendors) {
        if (v.type == type) {
            return v.format;
        }
    }
    return 0;
}

uint32_t TypeOf(uint32_t format) {
    for (const VdVendor& v : g_Vendors) {
        if (v.format == format) {
            return v.type;
        }
    }
    return 0;
}

bool Param(imagemgm::ImageParam* p) {
    auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    if (registry == nullptr) {
        return false;
    }
    *p = {};
    p->memoryManager = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    p->log = registry->Query<api::ILog>(api::kSvcLog);
    p->fileIo = registry->Query<api::IFileIo>(api::kSvcFileIo);
    if (p->fileIo == nullptr) {
        p->fileIo = GetEngineFileService();
    }
    p->compress = registry->Query<api::ICompressFactory>(api::kSvcCompressFactory);
    p->crypt = registry->Query<api::ICryptFactory>(api::kSvcCryptFactory);
    p->registry = registry;
    return p->memoryManager != nullptr && p->fileIo != nullptr;
}

// The image services for a new image at `path`; kExists when a file is
// already there, so that a create never writes over one.
uint32_t ParamForNew(const char* path, imagemgm::ImageParam* param) {
    if (!Param(param)) {
        return ORV_ERROR(0x11001);
    }
    int exists = 0;
    if (const uint32_t r = Mapped(param->fileIo->Exists(path, &exists)); r != 0) {
        return ORV_ERROR(r);
    }
    if (exists != 0) {
        return ORV_ERROR(kExists);
    }
    return 0;
}

// Only files of the host: the model's partitions carry no file access for
// images here.
const char* HostPath(const _STUB_FILE_INFO* file) {
    if (file == nullptr || file->isVozdPath != 0 || file->path[0] == '\0' ||
        strnlen(file->path, sizeof file->path) == sizeof file->path) {
        return nullptr;
    }
    return file->path;
}

std::string Canonical(const char* path) {
    char buffer[PATH_MAX];
    if (::realpath(path, buffer) != nullptr) {
        return buffer;
    }
    return path;
}

// Backslashes to slashes, a leading pair of separators kept.
void Slashes(char* text) {
    size_t i = 0;
    const size_t n = std::strlen(text);
    if (n >= 3 && ((text[0] == '\\' && text[1] == '\\' && text[2] != '\\') ||
                   (text[0] == '/' && text[1] == '/' && text[2] != '/'))) {
        i = 2;
    }
    for (; i < n; ++i) {
        if (text[i] == '\\') {
            text[i] = '/';
        }
    }
}

bool Has(const uint8_t* data, size_t size, size_t at, const char* sig) {
    const size_t n = std::strlen(sig);
    return at + n <= size && std::memcmp(data + at, sig, n) == 0;
}

// Whether the head or the tail of a file carries the mark of an image
// format other than a raw disk. Such a file must not be taken as a flat
// image: writes would corrupt the container.
bool ForeignFormat(imagemgm::ImageDisk* disk, uint64_t bytes) {
    uint8_t head[1024] = {};
    size_t done = 0;
    if (disk->ReadBytes(0, head, sizeof head, done, 0) != api::kOk) {
        return false;
    }
    if (Has(head, sizeof head, 0, "conectix") || Has(head, sizeof head, 0, "vhdxfile") ||
        Has(head, sizeof head, 0, "KDMV") || Has(head, sizeof head, 0, "# Disk DescriptorFile") ||
        Has(head, sizeof head, 0, "QFI\xfb") || Has(head, sizeof head, 0, "WithoutFreeSpace") ||
        Has(head, sizeof head, 0, "WithouFreSpacExt") ||
        Has(head, sizeof head, 0x40, "\x7f\x10\xda\xbe")) {
        return true;
    }
    uint8_t tail[512] = {};
    return bytes >= sizeof tail &&
           disk->ReadBytes(bytes - sizeof tail, tail, sizeof tail, done, 0) == api::kOk &&
           Has(tail, sizeof tail, 0, "conectix");
}

// Geometry of a disk of n sectors.
void Geometry(uint64_t n, uint64_t* cylinders, uint32_t* heads, uint32_t* sectors) {
    if (n == 0) {
        *cylinders = 0;
        *heads = 0;
        *sectors = 0;
        return;
    }
    *sectors = 63;
    const uint64_t m = n - 1;
    *heads = m < 0x10B800 ? 16 : m < 0x207800 ? 32 : m < 0x3FF800 ? 64 : m < 0x7EF800 ? 128 : 255;
    *cylinders = n / (uint64_t{*heads} * *sectors);
}

// The basic information of an image's format record.
void ToBasic(uint32_t format, const uint8_t* uuid, const imagemgm::FormatInfo* record,
             Basic* info) {
    *info = {};
    if (uuid != nullptr) {
        std::memcpy(info->raw + Basic::kOffGuid, uuid, 16);
    }
    const uint32_t type = TypeOf(format);
    info->set_u32(Basic::kOffVendor, type);
    if (record == nullptr) {
        return;
    }
    uint32_t attributes = 0;
    switch (type) {
        case kVdFlat:
            attributes = kAttrFixed;
            break;
        case kVdVmdk: {
            const auto* v = reinterpret_cast<const imagemgm::VmdkFormatInfo*>(record);
            const uint32_t k = v->createType;
            if (k == 3 || k == 4 || k == 6 || k == 19) {
                attributes |= kAttrFixed;
            }
            if (k == 5 || k == 6) {
                attributes |= kAttrSplit;
            }
            if (k == 4) {
                attributes |= kAttrEsx;
            }
            if (k == 12) {
                attributes |= kAttrStream | kAttrReadOnly;
            }
            if ((v->presence & 0x10) != 0 && v->adapterType >= 1 && v->adapterType <= 3) {
                for (const VmdkAdapter& a : kVmdkAdapters) {
                    if (a.code == v->adapterType) {
                        info->set_u32(Basic::kOffAdapter, a.adapter);
                        info->set_u32(Basic::kOffSubtype, a.subtype);
                        break;
                    }
                }
            }
            if ((v->presence & 0x100) != 0) {
                info->set_u32(kOffTargetVersion, v->hwVersion);
            }
            attributes |= kAttrRecord;
            break;
        }
        case kVdVhd: {
            const auto* v = reinterpret_cast<const imagemgm::VhdFormatInfo*>(record);
            if (v->kind == 0) {
                attributes |= kAttrFixed;
            }
            for (const Creator& c : kCreators) {
                if (c.code == v->creatorApp) {
                    attributes |= c.attribute;
                    break;
                }
            }
            attributes |= kAttrRecord;
            break;
        }
        case kVdHdd:
            if (record->kind == 1) {
                attributes |= kAttrFixed;
            }
            break;
        case kVdVvhd: {
            const auto* v = reinterpret_cast<const imagemgm::VvhdFormatInfo*>(record);
            info->set_u64(kOffVvhdPartSize, v->maxPartSize);
            info->set_u32(kOffVvhdSectorSize, v->sectorSize);
            info->set_u32(kOffVvhdBlockSize, v->blockSize);
            std::memcpy(info->raw + kOffVvhdLabel, v->label, sizeof v->label);
            info->set_u32(kOffVvhdCompression, v->compressId);
            info->set_u32(kOffVvhdCompressWord, v->compressLevel);
            const uint32_t cipher = v->cipherWord & ~0x10000u;
            info->set_u32(kOffVvhdEncryption, cipher >= 1 && cipher <= 4 ? cipher : 0);
            info->set_u32(kOffVvhdFlags, v->diskFlags & 0x3);
            attributes |= kAttrRecord;
            break;
        }
        case kVdVhdx: {
            const auto* v = reinterpret_cast<const imagemgm::VhdxFormatInfo*>(record);
            if (v->kind == 1) {
                attributes |= kAttrFixed;
            }
            info->set_u32(kOffVhdxBlockMiB, v->blockSize >> 20);
            info->set_u32(kOffVhdxLogical, v->logicalSectorSize);
            info->set_u32(kOffVhdxPhysical, v->physicalSectorSize);
            std::memcpy(info->raw + kOffVhdxId, v->page83, 16);
            attributes |= kAttrRecord;
            break;
        }
        default:
            break;
    }
    info->set_u32(Basic::kOffAttributes, attributes);
}

// The format record a new image of `info` is made with.
void ToRecord(const Basic& info, uint64_t sectors, imagemgm::ImageCreationInfo* creation) {
    *creation = {};
    creation->size = sectors;
    const uint32_t attributes = info.u32(Basic::kOffAttributes);
    const bool fixed = (attributes & kAttrFixed) != 0;
    switch (FormatOf(info.u32(Basic::kOffVendor))) {
        case imagemgm::kFormatVmdk: {
            auto* v = reinterpret_cast<imagemgm::VmdkFormatInfo*>(&creation->format);
            uint32_t kind = 0;
            if (sectors < 0xFF000001) {
                kind = (attributes & kAttrSplit) != 0 ? (fixed ? 6 : 5) : (fixed ? 3 : 1);
            } else {
                kind = (attributes & (kAttrDimensionless | kAttrSplit)) == kAttrDimensionless
                           ? (fixed ? 19 : 20)
                           : (fixed ? 6 : 5);
            }
            if ((attributes & kAttrEsx) != 0) {
                kind = 4;
            }
            if ((attributes & kAttrStream) != 0) {
                kind = 12;
            }
            v->createType = kind;
            v->adapterType = 1;
            const uint32_t adapter = info.u32(Basic::kOffAdapter);
            const uint32_t subtype = info.u32(Basic::kOffSubtype);
            for (const VmdkAdapter& a : kVmdkAdapters) {
                if (a.adapter == adapter && a.subtype == subtype) {
                    v->adapterType = a.code;
                    break;
                }
            }
            const uint32_t hw = info.u32(kOffTargetVersion);
            v->hwVersion = hw;
            v->presence = hw != 0 ? 0x118 : 0x18;
            break;
        }
        case imagemgm::kFormatVhd: {
            auto* v = reinterpret_cast<imagemgm::VhdFormatInfo*>(&creation->format);
            v->kind = fixed ? 0 : 1;
            v->creatorHostOs = 0x5769326B;  // "Wi2k"
            for (uint32_t bit : {0x40u, 0x80u, 0x100u, 0x20u}) {
                if ((attributes & bit) == 0) {
                    continue;
                }
                for (const Creator& c : kCreators) {
                    // Hyper-V takes its "wsv " row.
                    if (c.attribute == bit && (bit != 0x100 || c.code == Fourcc("wsv "))) {
                        v->creatorApp = c.code;
                        v->creatorVersion = c.version;
                    }
                }
            }
            break;
        }
        case imagemgm::kFormatHdd:
            creation->format.kind = fixed ? 1 : 0;
            break;
        case imagemgm::kFormatVdi:
            creation->format.kind = 1;
            break;
        case imagemgm::kFormatVvhd: {
            auto* v = reinterpret_cast<imagemgm::VvhdFormatInfo*>(&creation->format);
            v->maxPartSize = info.u64(kOffVvhdPartSize);
            if (v->maxPartSize == ~uint64_t{0}) {
                v->maxPartSize = 0;
            }
            v->sectorSize = info.u32(kOffVvhdSectorSize);
            v->blockSize = info.u32(kOffVvhdBlockSize);
            std::memcpy(v->label, info.raw + kOffVvhdLabel, sizeof v->label);
            v->label[sizeof v->label - 1] = '\0';
            v->compressId = info.u32(kOffVvhdCompression);
            v->compressLevel = info.u32(kOffVvhdCompressWord);
            const uint32_t cipher = info.u32(kOffVvhdEncryption);
            v->cipherWord = cipher == 0 ? 0 : 0x10000 + (cipher <= 4 ? cipher : 0);
            v->diskFlags = info.u32(kOffVvhdFlags) & 0x3;
            break;
        }
        case imagemgm::kFormatVhdx: {
            auto* v = reinterpret_cast<imagemgm::VhdxFormatInfo*>(&creation->format);
            v->kind = fixed ? 1 : 2;
            const uint32_t mib = info.u32(kOffVhdxBlockMiB);
            v->blockSize = mib >= 1 && mib <= 256 ? mib << 20 : 0;
            v->logicalSectorSize = info.u32(kOffVhdxLogical);
            const uint32_t physical = info.u32(kOffVhdxPhysical);
            v->physicalSectorSize = physical != 0 ? physical : v->logicalSectorSize;
            std::memcpy(v->page83, info.raw + kOffVhdxId, 16);
            break;
        }
        default:
            break;
    }
}

// The differencing kind of a format's record.
uint32_t DiffKind(uint32_t format) {
    switch (format) {
        case imagemgm::kFormatVmdk:
            return 1;
        case imagemgm::kFormatVhdx:
            return 3;
        default:
            return 2;
    }
}

// A signature the first sector of a connected drive carries.
bool SignatureInUse(uint32_t signature) {
    if (g_VDList == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < g_VDList->GetNumberOfDrives(); ++i) {
        ImageRWBlock* image = nullptr;
        g_VDList->GetDrive(i, &image);
        uint8_t sector[512];
        if (image != nullptr && image->GetNumberOfBytes() >= sizeof sector &&
            image->ReadBytes(0, sector, sizeof sector) == 0) {
            uint32_t other = 0;
            std::memcpy(&other, sector + 440, 4);
            if (other == signature) {
                return true;
            }
        }
    }
    return false;
}

// A random, non-zero disk signature that no connected drive carries.
uint32_t NewSignature() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t value = 0;
        if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
            continue;
        }
        if (value != 0 && !SignatureInUse(value)) {
            return value;
        }
    }
    return 0;
}

// The ".ref" and ".meta" files beside a differencing image over a sector
// archive; removed with the object once marked.
class LinkFile {
public:
    LinkFile(api::IFileIo* files, std::string link, std::string exported)
        : m_pFiles(files), m_link(std::move(link)), m_export(std::move(exported)) {}
    ~LinkFile() {
        if (m_delete) {
            m_pFiles->Delete(m_link.c_str());
            m_pFiles->Delete(m_export.c_str());
        }
    }
    const char* GetLinkPath() const { return m_link.c_str(); }
    const char* GetExportPath() const { return m_export.c_str(); }
    void SetDelete() { m_delete = true; }

private:
    api::IFileIo* m_pFiles;
    std::string m_link;
    std::string m_export;
    bool m_delete = false;
};

class CLocalImageRWBlock final : public ImageRWBlock {
public:
    CLocalImageRWBlock(const imagemgm::ImageParam& param, const _STUB_FILE_INFO& file,
                       uint32_t flags)
        : m_param(param), m_file(file), m_flags(flags), m_readOnly((flags & kVdOpenReadOnly) != 0) {
        m_file.path[sizeof m_file.path - 1] = '\0';
        Slashes(m_file.path);
    }

    uint32_t SetPassword(const char* password, size_t length) {
        std::memset(m_password, 0, sizeof m_password);
        m_passwordLength = 0;
        if (password != nullptr && length != 0) {
            if (length > kPasswordBytes) {
                return kBadParam;
            }
            const size_t n = strnlen(password, length);
            std::memcpy(m_password, password, n);
            m_passwordLength = uint32_t(n);
        }
        return 0;
    }

    // The image chain (or sector archive) at `path`.
    uint32_t OpenChain(const char* path, uint32_t depth) {
        imagemgm::ImageDisk* top = nullptr;
        VBF::VbfRWBlock* archive = nullptr;
        LinkFile* link = nullptr;
        uint32_t archiveError = 0;
        if ((m_flags & kVdOpenNoArchive) == 0) {
            archiveError = TryArchive(path, m_readOnly, &archive, &link);
            if (archive != nullptr) {
                m_pArchive = archive;
                m_pLink = link;
                return 0;
            }
        }
        uint32_t mode = imagemgm::kOpenNoParents | (m_readOnly ? imagemgm::kOpenReadOnly : 0);
        if ((m_flags & kVdOpenAsFlat) != 0) {
            mode |= imagemgm::kOpenFlat;
        }
        uint32_t r = imagemgm::OpenImageDisk(&m_param, imagemgm::kAllFormats, path, mode, Pw(),
                                             m_passwordLength, &top);
        if (r != 0 && (mode & imagemgm::kOpenFlat) == 0) {
            // No format took it: a raw disk, unless another format's mark
            // says the file is a damaged container.
            const uint32_t probe = r;
            r = imagemgm::OpenImageDisk(&m_param, imagemgm::kAllFormats, path,
                                        mode | imagemgm::kOpenFlat, Pw(), m_passwordLength, &top);
            if (r == 0) {
                imagemgm::ImageInfo info{};
                top->GetInfo(&info);
                if (ForeignFormat(top, info.size * info.sectorSize)) {
                    top->Close();
                    top = nullptr;
                    r = probe != api::kErrNotImplemented ? Mapped(probe) : kNotSupported;
                    return ORV_ERROR(archiveError != 0 ? archiveError : r);
                }
            }
        }
        if (r != 0) {
            return ORV_ERROR(archiveError != 0 ? archiveError : Mapped(r));
        }
        m_pImage = top;
        imagemgm::ImageDisk* tail = top;
        for (uint32_t level = 1; depth == 0 || level < depth; ++level) {
            const uint32_t paths = tail->GetNumberOfParentPaths();
            if (paths == 0) {
                break;
            }
            if (level >= kMaxChain) {
                return ORV_ERROR(kNoParent);
            }
            const char* found = nullptr;
            for (uint32_t i = 0; i < paths && found == nullptr; ++i) {
                const char* p = tail->GetParentPath(i);
                int exists = 0;
                if (p == nullptr || *p == '\0') {
                    continue;
                }
                if ((r = Mapped(m_param.fileIo->Exists(p, &exists))) != 0) {
                    return ORV_ERROR(r);
                }
                if (exists != 0) {
                    found = p;
                }
            }
            if (found == nullptr) {
                return ORV_ERROR(kNoParent);
            }
            if (InChain(found)) {
                return ORV_ERROR(kNoParent);
            }
            if ((m_flags & kVdOpenNoArchive) == 0) {
                r = TryArchive(found, true, &archive, &link);
                if (archive != nullptr) {
                    m_pArchive = archive;
                    m_pLink = link;
                    break;
                }
                if (r != 0) {
                    return ORV_ERROR(r);
                }
            }
            imagemgm::ImageDisk* parent = nullptr;
            r = Mapped(tail->OpenParent(imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents, &parent,
                                        Pw(), m_passwordLength));
            if (r != 0 || parent == nullptr) {
                return ORV_ERROR(r != 0 ? r : kNoParent);
            }
            tail->SetParent(parent);
            tail = parent;
        }
        return 0;
    }

    // A pending image: the first sector in memory over no file.
    uint32_t MakePending(uint64_t sectors, uint32_t sectorSize, const Basic& info, bool signature) {
        m_pFirst = static_cast<uint8_t*>(std::calloc(1, sectorSize));
        if (m_pFirst == nullptr) {
            return ORV_ERROR(kNoMemory);
        }
        if (signature) {
            const uint32_t value = NewSignature();
            if (value == 0) {
                return ORV_ERROR(api::kEngAccessDenied);
            }
            std::memcpy(m_pFirst + 440, &value, 4);
        }
        IBitmapRW* store = nullptr;
        uint32_t r = CreateDummyRW(m_pFirst, sectors, sectorSize, &store);
        if (r == 0) {
            r = CreateBitmapRwblock(store, &m_pView);
        }
        if (r != 0) {
            return r;
        }
        m_info = info;
        m_pending = true;
        return 0;
    }

    // A pending differencing image over the chain already open.
    uint32_t MakePendingDiff(const char* parentAddress) {
        const uint32_t size =
            m_pImage != nullptr ? ImageSectorSize(m_pImage) : m_pArchive->GetSectorSize();
        m_pFirst = static_cast<uint8_t*>(std::calloc(1, size != 0 ? size : kImageSectorSize));
        if (m_pFirst == nullptr) {
            return ORV_ERROR(kNoMemory);
        }
        uint32_t r = CreateBitmapRWBlock(m_pImage, m_pArchive, m_pFirst, &m_pView);
        if (r != 0) {
            return r;
        }
        m_parentAddress = parentAddress;
        m_pending = true;
        if (m_pImage != nullptr) {
            imagemgm::ImageInfo parent{};
            m_pImage->GetInfo(&parent);
            imagemgm::FormatInfo record = parent.format;
            record.kind = DiffKind(parent.vendor);
            ToBasic(parent.vendor, parent.uuid, &record, &m_info);
            if (m_pImage->IsReadOnly()) {
                // The parent opens read-only for the view; the new image
                // is writable.
            }
        } else {
            imagemgm::VhdFormatInfo record{};
            record.kind = 2;
            record.creatorApp = Fourcc("vrd ");
            ToBasic(imagemgm::kFormatVhd, nullptr,
                    reinterpret_cast<const imagemgm::FormatInfo*>(&record), &m_info);
        }
        return 0;
    }

    uint32_t BuildView() { return CreateBitmapRWBlock(m_pImage, m_pArchive, nullptr, &m_pView); }

    void FillInfo() {
        if (m_pImage != nullptr) {
            imagemgm::ImageInfo info{};
            m_pImage->GetInfo(&info);
            ToBasic(info.vendor, info.uuid, &info.format, &m_info);
            if (m_pImage->IsReadOnly()) {
                m_info.set_u32(Basic::kOffAttributes,
                               m_info.u32(Basic::kOffAttributes) | kAttrReadOnly);
            }
        } else {
            m_info = {};
            m_info.set_u32(Basic::kOffVendor, kVdSectorArchive);
            m_info.set_u32(Basic::kOffAttributes, kAttrRecord | kAttrReadOnly);
        }
    }

    void SetAddress(const char* address) { m_address = address; }

    uint64_t GetNumberOfBytes() override {
        return m_pView != nullptr ? m_pView->GetNumberOfBytes() : 1;
    }
    uint32_t GetSectorSize() override {
        return m_pView != nullptr ? m_pView->GetSectorSize() : kImageSectorSize;
    }
    bool IsReadOnly() override {
        if (m_readOnly) {
            return true;
        }
        if (m_pView != nullptr && m_pView->IsReadOnly()) {
            return true;
        }
        return m_pImage != nullptr && m_pImage->IsReadOnly() && !m_pending;
    }
    uint32_t ReadBytes(uint64_t offset, void* buffer, size_t length) override {
        if (length == 0) {
            return 0;
        }
        if (m_pView == nullptr) {
            return ORV_ERROR(kNoList);
        }
        if (buffer == nullptr || offset > GetNumberOfBytes() ||
            length > GetNumberOfBytes() - offset) {
            return kBadParam;
        }
        return Mapped(m_pView->ReadBytes(offset, buffer, length, 0));
    }
    uint32_t WriteBytes(uint64_t offset, const void* buffer, size_t length) override {
        if (length == 0) {
            return 0;
        }
        if (m_pView == nullptr) {
            return ORV_ERROR(kNoList);
        }
        if (IsReadOnly()) {
            return kDenied;
        }
        if (buffer == nullptr || offset > GetNumberOfBytes() ||
            length > GetNumberOfBytes() - offset) {
            return kBadParam;
        }
        if (m_pending) {
            // Planning in virtual mode writes into the model only; with
            // writes enabled the data would be lost, so it is refused.
            return CBaseObj::m_writeEnable != 0 ? ORV_ERROR(kDenied) : 0;
        }
        if (!m_written && m_pImage != nullptr) {
            if (uint32_t r = Mapped(m_pImage->OpenForCommit()); r != 0) {
                return ORV_ERROR(r);
            }
        }
        m_written = true;
        return Mapped(m_pView->WriteBytes(offset, buffer, length, 0));
    }
    uint32_t IoControl(uint32_t code, const void*, size_t, void* out, size_t outLength,
                       size_t* returned) override {
        if (m_pView == nullptr) {
            return ORV_ERROR(kNoList);
        }
        switch (code) {
            case 9:
                if (out == nullptr || outLength == 0) {
                    return kBadParam;
                }
                *static_cast<uint8_t*>(out) = 0;
                if (returned) {
                    *returned = 1;
                }
                return 0;
            case 512:
                // A fresh identifier for the drive.
                if (out == nullptr || outLength < 16 || ::getrandom(out, 16, 0) != ssize_t(16)) {
                    return kBadParam;
                }
                if (returned) {
                    *returned = 16;
                }
                return 0;
            case api::RWIOCTL_GET_DISK_INFO:
                return DiskInfo(out, outLength, returned);
            case 514:
                if (out == nullptr) {
                    return kBadParam;
                }
                if (!m_pending) {
                    return kNotSupported;
                }
                std::memset(out, 0, outLength);
                if (returned) {
                    *returned = outLength;
                }
                return 0;
            case 4096:
                if (out != nullptr && outLength > 43) {
                    uint8_t record[44] = {};
                    if (m_info.u32(Basic::kOffVendor) == kVdVhdx) {
                        const uint32_t physical = m_info.u32(kOffVhdxPhysical);
                        std::memcpy(record + 36, &physical, 4);
                    }
                    std::memcpy(out, record, sizeof record);
                    if (returned) {
                        *returned = sizeof record;
                    }
                }
                return 0;
            default:
                return kNotSupported;
        }
    }
    void Destroy() override {
        Close();
        delete this;
    }
    uint32_t GetType() override { return 1; }
    uint32_t GetFlags() override { return m_flags; }
    uint32_t Commit() override;
    void GetInfo(_VIRTUAL_DRIVE_BASIC_INFO* info) override {
        if (info != nullptr) {
            *info = m_info;
        }
    }
    void GetLocator(_VIRTUAL_DRIVE_LOCATOR* locator, bool keepSecrets) override {
        if (locator == nullptr) {
            return;
        }
        *locator = {};
        locator->set_u32(_VIRTUAL_DRIVE_LOCATOR::kOffType, kLocatorPath);
        _STUB_FILE_INFO shown = m_file;
        if (!keepSecrets) {
            // A share's credentials never leave with a disk's description.
            std::memset(&shown.netCredentials, 0, sizeof shown.netCredentials);
        }
        std::memcpy(locator->raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile, &shown, sizeof shown);
    }
    bool CompareLocator(CModelRoot*, const _VIRTUAL_DRIVE_LOCATOR* locator) override {
        if (locator == nullptr || locator->u32(_VIRTUAL_DRIVE_LOCATOR::kOffType) != kLocatorPath) {
            return false;
        }
        _STUB_FILE_INFO other;
        std::memcpy(&other, locator->raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile, sizeof other);
        other.path[sizeof other.path - 1] = '\0';
        Slashes(other.path);
        const char* a = HostPath(&m_file);
        const char* b = HostPath(&other);
        return a != nullptr && b != nullptr && Canonical(a) == Canonical(b);
    }
    uint32_t GetAllocationBlockSize() override {
        return m_pView != nullptr ? m_pView->GetSectorSize() : 0;
    }
    uint32_t QueryAllocatedBlocks(uint64_t first, uint64_t count, uint64_t* run,
                                  bool* allocated) override {
        if (run == nullptr || allocated == nullptr) {
            return kBadParam;
        }
        if (m_pView == nullptr) {
            *run = 0;
            *allocated = false;
            return 0;
        }
        return Mapped(m_pView->QueryAllocSectors(first, count, run, allocated));
    }
    uint32_t Check(void* log) override;
    uint32_t GetNumberOfFiles() override {
        if (m_pending || m_pImage == nullptr) {
            return 0;
        }
        return m_pImage->GetNumberOfFiles() +
               (m_pImage->GetParent() == nullptr && m_pLink != nullptr ? 2 : 0);
    }
    uint64_t GetTotalFileSize() override {
        if (m_pending && m_pImage == nullptr && m_pArchive == nullptr && m_pView != nullptr &&
            (m_info.u32(Basic::kOffVendor) == kVdFlat ||
             (m_info.u32(Basic::kOffAttributes) & kAttrFixed) != 0)) {
            // A preallocated image will take its whole size.
            return m_pView->GetNumberOfBytes();
        }
        if (m_pending || m_pImage == nullptr) {
            return 0;
        }
        uint64_t total = 0;
        for (uint32_t i = 0; i < m_pImage->GetNumberOfFiles(); ++i) {
            imagemgm::ImageFileInfo f{};
            if (m_pImage->GetFileInfo(i, &f) == api::kOk) {
                total += f.size;
            }
        }
        return total;
    }
    uint64_t GetTimeMark() override {
        if (m_pending || m_pImage == nullptr || m_pImage->GetNumberOfFiles() == 0) {
            return 0;
        }
        imagemgm::ImageFileInfo f{};
        return m_pImage->GetFileInfo(0, &f) == api::kOk ? f.times[0] : 0;
    }
    uint32_t SetDelete() override {
        if (m_pending || m_pImage == nullptr) {
            return 0;
        }
        m_pImage->DeleteOnClose(true);
        if (m_pImage->GetParent() == nullptr && m_pLink != nullptr) {
            m_pLink->SetDelete();
        }
        return 0;
    }
    uint32_t GetNumberOfParentPaths() override {
        imagemgm::ImageDisk* bottom = Bottom();
        return bottom != nullptr ? bottom->GetNumberOfParentPaths() : 0;
    }
    const char* GetParentPath(uint32_t index) override {
        imagemgm::ImageDisk* bottom = Bottom();
        return bottom != nullptr ? bottom->GetParentPath(index) : nullptr;
    }
    uint32_t SetParentPath(const char* path) override {
        imagemgm::ImageDisk* bottom = Bottom();
        if (bottom == nullptr) {
            return 0;
        }
        imagemgm::ImageDisk* parent = nullptr;
        uint32_t r = 0;
        if (path != nullptr) {
            r = Mapped(imagemgm::OpenImageDisk(&m_param, imagemgm::kAllFormats, path,
                                               imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents,
                                               Pw(), m_passwordLength, &parent));
            if (r != 0) {
                return ORV_ERROR(r);
            }
        }
        r = Mapped(bottom->SetParentLink(path, parent));
        if (r != 0) {
            if (parent != nullptr) {
                parent->Close();
            }
            return ORV_ERROR(r);
        }
        if (parent != nullptr) {
            bottom->SetParent(parent);
        }
        return 0;
    }
    uint32_t GetPassword(char* buffer, size_t size) override {
        if (buffer == nullptr || size <= 256) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        std::memset(buffer, 0, size);
        std::memcpy(buffer, m_password, sizeof m_password);
        return 0;
    }
    void SetReadWriteMode(bool readOnly) override { m_readOnly = readOnly; }

    uint32_t Close() override {
        uint32_t result = 0;
        if (m_pView != nullptr) {
            m_pView->Destroy();
            m_pView = nullptr;
        }
        if (m_pImage != nullptr) {
            if (m_written) {
                result = Mapped(m_pImage->Commit());
            }
            const uint32_t closed = Mapped(m_pImage->Close());
            if (result == 0) {
                result = closed;
            }
            m_pImage = nullptr;
        }
        if (m_pArchive != nullptr) {
            m_pArchive->Destroy();
            m_pArchive = nullptr;
        }
        delete m_pLink;
        m_pLink = nullptr;
        std::free(m_pFirst);
        m_pFirst = nullptr;
        m_parentAddress.clear();
        explicit_bzero(m_password, sizeof m_password);
        return result;
    }

private:
    ~CLocalImageRWBlock() = default;

    const void* Pw() const { return m_passwordLength != 0 ? m_password : nullptr; }

    static uint32_t ImageSectorSize(imagemgm::ImageDisk* image) {
        imagemgm::ImageInfo info{};
        image->GetInfo(&info);
        return info.sectorSize;
    }

    imagemgm::ImageDisk* Bottom() {
        if (m_pending || m_pImage == nullptr) {
            return nullptr;
        }
        imagemgm::ImageDisk* bottom = m_pImage;
        while (bottom->GetParent() != nullptr) {
            bottom = bottom->GetParent();
        }
        return bottom;
    }

    bool InChain(const char* path) {
        const std::string wanted = Canonical(path);
        for (imagemgm::ImageDisk* d = m_pImage; d != nullptr; d = d->GetParent()) {
            for (uint32_t i = 0; i < d->GetNumberOfFiles(); ++i) {
                const char* f = d->GetFilePath(i);
                if (f != nullptr && Canonical(f) == wanted) {
                    return true;
                }
            }
        }
        return false;
    }

    // The path as a sector archive, through a link file when it is one.
    // No archive and result 0 when the file is neither.
    uint32_t TryArchive(const char* path, bool readOnly, VBF::VbfRWBlock** archive,
                        LinkFile** link) {
        *archive = nullptr;
        *link = nullptr;
        std::string arcPath = path;
        VBF::VbfLink* vl = nullptr;
        uint32_t r =
            VBF::OpenVbfLink(m_param.memoryManager, m_param.log, m_param.fileIo, path, &vl);
        LinkFile* pair = nullptr;
        api::IFile* meta = nullptr;
        if (r == 0x210B8) {
            r = 0;
        } else if (r != 0) {
            return r;
        } else {
            const char* target = vl->GetArcPath();
            const char* exported = vl->GetExportPath();
            if (target == nullptr) {
                vl->Destroy();
                return ORV_ERROR(kBadParam);
            }
            arcPath = target;
            pair = new (std::nothrow)
                LinkFile(m_param.fileIo, path, exported != nullptr ? exported : "");
            if (pair == nullptr) {
                vl->Destroy();
                return ORV_ERROR(kNoMemory);
            }
            if (exported != nullptr && *exported != '\0') {
                r = Mapped(m_param.fileIo->OpenCreate(exported, nullptr, 0x504, &meta));
            }
            vl->Destroy();
            if (r != 0) {
                delete pair;
                return ORV_ERROR(r);
            }
        }
        uint8_t returned[14] = {};
        const uint32_t mode = (readOnly ? 0x1 : 0) | ((m_flags >> 3) & 0x2);
        VBF::VbfRWBlock* block = nullptr;
        r = VBF::OpenVbf(m_param.memoryManager, m_param.log, m_param.fileIo, arcPath.c_str(), meta,
                         mode,
                         m_passwordLength != 0 ? reinterpret_cast<uint8_t*>(m_password) : nullptr,
                         nullptr, nullptr, &block, returned);
        if (meta != nullptr) {
            meta->Close();
        }
        if (r != 0) {
            delete pair;
            // A file of another kind is no archive.
            return pair == nullptr ? 0 : ORV_ERROR(r);
        }
        if (pair != nullptr && !AllZero(returned, sizeof returned)) {
            std::memset(m_password, 0, sizeof m_password);
            std::memcpy(m_password, returned, sizeof returned);
            m_passwordLength = sizeof returned;
        }
        *archive = block;
        *link = pair;
        return 0;
    }

    static bool AllZero(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] != 0) {
                return false;
            }
        }
        return true;
    }

    uint32_t DiskInfo(void* out, size_t outLength, size_t* returned) {
        if (out == nullptr || outLength < sizeof(api::DISK_INFORMATION)) {
            return kBadParam;
        }
        api::DISK_INFORMATION d{};
        d.mediaType = 12;
        d.bytesPerSector = GetSectorSize();
        d.totalSectors = GetNumberOfBytes() / d.bytesPerSector;
        uint64_t cylinders = 0;
        uint32_t heads = 0;
        uint32_t sectors = 0;
        Geometry(d.totalSectors, &cylinders, &heads, &sectors);
        d.cylinders = cylinders;
        d.tracksPerCylinder = heads;
        d.sectorsPerTrack = sectors;
        const uint32_t type = m_info.u32(Basic::kOffVendor);
        const char* name = type == kVdSectorArchive ? "Sector archive" : "image";
        for (const VdVendor& v : g_Vendors) {
            if (v.type == type && type >= kVdFlat) {
                name = v.name;
            }
        }
        if (type == kVdVhd && m_pImage != nullptr) {
            imagemgm::ImageInfo info{};
            m_pImage->GetInfo(&info);
            const auto* v = reinterpret_cast<const imagemgm::VhdFormatInfo*>(&info.format);
            for (const Creator& c : kCreators) {
                if (c.code == v->creatorApp) {
                    name = c.name;
                    break;
                }
            }
        }
        std::strncpy(d.description, name, sizeof d.description - 1);
        if (IsReadOnly()) {
            d.flags |= api::kDiskInfoWriteProtected;
        }
        std::memcpy(out, &d, sizeof d);
        if (returned) {
            *returned = sizeof d;
        }
        return 0;
    }

    uint32_t CommitDiffOverArchive(imagemgm::ImageDisk** made, LinkFile** pair);

    imagemgm::ImageParam m_param;
    BitmapRWBlock* m_pView = nullptr;
    imagemgm::ImageDisk* m_pImage = nullptr;
    VBF::VbfRWBlock* m_pArchive = nullptr;
    LinkFile* m_pLink = nullptr;
    uint8_t* m_pFirst = nullptr;
    std::string m_address;
    std::string m_parentAddress;
    _STUB_FILE_INFO m_file;
    Basic m_info{};
    uint32_t m_flags;
    char m_password[kPasswordBytes] = {};
    uint32_t m_passwordLength = 0;
    bool m_readOnly;
    bool m_written = false;
    bool m_pending = false;
};

uint32_t CLocalImageRWBlock::CommitDiffOverArchive(imagemgm::ImageDisk** made, LinkFile** pair) {
    const std::string file = m_address;
    const std::string meta = file + ".meta";
    const std::string ref = file + ".ref";
    api::IFile* out = nullptr;
    uint32_t r = Mapped(m_param.fileIo->OpenCreate(meta.c_str(), nullptr, 0x301, &out));
    if (r != 0) {
        return ORV_ERROR(r);
    }
    r = Mapped(m_pArchive->Export(out));
    const uint32_t closed = Mapped(out->Close());
    if (r == 0) {
        r = closed;
    }
    if (r == 0) {
        r = VBF::CreateVbfLink(m_param.memoryManager, m_param.log, m_param.fileIo, ref.c_str(),
                               meta.c_str(), m_parentAddress.c_str());
    }
    if (r != 0) {
        m_param.fileIo->Delete(ref.c_str());
        m_param.fileIo->Delete(meta.c_str());
        return ORV_ERROR(r);
    }
    auto* link = new (std::nothrow) LinkFile(m_param.fileIo, ref, meta);
    if (link == nullptr) {
        m_param.fileIo->Delete(ref.c_str());
        m_param.fileIo->Delete(meta.c_str());
        return ORV_ERROR(kNoMemory);
    }
    const uint32_t sectorSize =
        m_pArchive->GetSectorSize() != 0 ? m_pArchive->GetSectorSize() : kImageSectorSize;
    imagemgm::ImageCreationInfo creation{};
    creation.size = m_pArchive->GetNumberOfBytes() / sectorSize;
    auto* record = reinterpret_cast<imagemgm::VhdFormatInfo*>(&creation.format);
    record->kind = 1;
    record->creatorApp = Fourcc("vrd ");
    record->creatorHostOs = 0x5769326B;
    imagemgm::ImageDisk* image = nullptr;
    // The archive's own size: the image reads through it.
    r = Mapped(imagemgm::CreateImageDisk(
        &m_param, file.c_str(), Pw() ? m_password : nullptr, m_passwordLength, imagemgm::kFormatVhd,
        imagemgm::kVhdCreateExactSize, &creation, nullptr, &image));
    if (r != 0) {
        link->SetDelete();
        delete link;
        return ORV_ERROR(r);
    }
    // The archive is the parent: the link file names it.
    r = Mapped(image->SetParentLink(ref.c_str(), nullptr));
    if (r != 0) {
        image->DeleteOnClose(true);
        image->Close();
        link->SetDelete();
        delete link;
        return ORV_ERROR(r);
    }
    *made = image;
    *pair = link;
    return 0;
}

uint32_t CLocalImageRWBlock::Commit() {
    if (!m_pending) {
        return 0;
    }
    if (m_address.empty()) {
        return ORV_ERROR(kBadParam);
    }
    int exists = 0;
    uint32_t r = Mapped(m_param.fileIo->Exists(m_address.c_str(), &exists));
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (exists != 0) {
        // Never over a file that is there.
        return ORV_ERROR(kExists);
    }
    imagemgm::ImageDisk* image = nullptr;
    LinkFile* pair = nullptr;
    bool detached = false;
    if (m_pImage != nullptr) {
        imagemgm::ImageInfo parent{};
        m_pImage->GetInfo(&parent);
        imagemgm::ImageCreationInfo creation{};
        creation.size = parent.size;
        creation.format = parent.format;
        creation.format.kind = DiffKind(parent.vendor);
        r = Mapped(imagemgm::CreateImageDisk(&m_param, m_address.c_str(),
                                             Pw() ? m_password : nullptr, m_passwordLength,
                                             parent.vendor, 0, &creation, m_pImage, &image));
        if (r != 0) {
            return ORV_ERROR(r);
        }
        detached = true;
    } else if (m_pArchive != nullptr) {
        if (m_parentAddress.empty()) {
            return ORV_ERROR(kBadParam);
        }
        if ((r = CommitDiffOverArchive(&image, &pair)) != 0) {
            return r;
        }
    } else {
        if (m_pView == nullptr) {
            return ORV_ERROR(kNoList);
        }
        const uint32_t sectorSize = m_pView->GetSectorSize();
        const uint64_t sectors = m_pView->GetNumberOfBytes() / sectorSize;
        if (sectors == 0) {
            return ORV_ERROR(kBadParam);
        }
        const uint32_t format = FormatOf(m_info.u32(Basic::kOffVendor));
        imagemgm::ImageCreationInfo creation{};
        ToRecord(m_info, sectors, &creation);
        r = Mapped(imagemgm::CreateImageDisk(&m_param, m_address.c_str(),
                                             Pw() ? m_password : nullptr, m_passwordLength, format,
                                             0, &creation, nullptr, &image));
        if (r != 0) {
            return ORV_ERROR(r);
        }
        if ((m_info.u32(Basic::kOffAttributes) & kAttrReadOnly) == 0) {
            size_t done = 0;
            r = Mapped(image->WriteBytes(0, m_pFirst, sectorSize, done, 0));
            if (r == 0) {
                r = Mapped(image->Commit());
            }
            if (r != 0) {
                image->DeleteOnClose(true);
                image->Close();
                return ORV_ERROR(r);
            }
        }
    }
    BitmapRWBlock* view = nullptr;
    if (detached) {
        // The new image holds the old one as its parent once the view is
        // made over both.
        image->SetParent(m_pImage);
    }
    r = CreateBitmapRWBlock(image, pair != nullptr ? m_pArchive : nullptr, nullptr, &view);
    if (r != 0) {
        if (detached) {
            image->SetParent(nullptr);
        }
        image->DeleteOnClose(true);
        image->Close();
        if (pair != nullptr) {
            pair->SetDelete();
            delete pair;
        }
        return r;
    }
    m_pView->Destroy();
    m_pView = view;
    m_pImage = image;
    if (pair != nullptr) {
        m_pLink = pair;
    }
    std::free(m_pFirst);
    m_pFirst = nullptr;
    m_parentAddress.clear();
    m_pending = false;
    imagemgm::ImageInfo info{};
    m_pImage->GetInfo(&info);
    ToBasic(info.vendor, info.uuid, &info.format, &m_info);
    return 0;
}

uint32_t CLocalImageRWBlock::Check(void* log) {
    if (m_pending || m_pImage == nullptr) {
        return 0;
    }
    imagemgm::ImageInfo info{};
    m_pImage->GetInfo(&info);
    if (info.vendor != imagemgm::kFormatVvhd) {
        return ORV_ERROR(kNotSupported);
    }
    const auto* record = reinterpret_cast<const imagemgm::VvhdFormatInfo*>(&info.format);
    const uint32_t blockSize = record->blockSize;
    if (blockSize == 0) {
        return ORV_ERROR(0x10025);
    }
    const uint64_t blocks = info.size * info.sectorSize / blockSize;
    CLogFile* target = log != nullptr ? static_cast<CLogFile*>(log) : g_globalLog;
    if (target != nullptr) {
        LogPrintPid(target, "Total archive blocks: 0x%llx\n", (unsigned long long)blocks);
    }
    for (uint64_t b = 0; b < blocks; ++b) {
        uint64_t in[2] = {0, b};
        uint32_t state = 0;
        size_t returned = 0;
        uint32_t r = m_pImage->IoControl(imagemgm::kVvhdCheckBlock, in, sizeof in, &state,
                                         sizeof state, &returned);
        if (r != 0) {
            return ORV_ERROR(Mapped(r));
        }
        if (state > 1) {
            if (g_globalLog != nullptr) {
                LogPrint(g_globalLog, "Bad archive block: 0x%llx\n", (unsigned long long)b);
            }
            return ORV_ERROR(0x11009);
        }
    }
    return 0;
}

// The address text of a file locator, credentials left out when asked.
uint32_t AddressOf(const _STUB_FILE_INFO* file, bool withSecrets, std::string* out) {
    _STUB_FILE_INFO copy = *file;
    if (!withSecrets) {
        std::memset(&copy.netCredentials, 0, sizeof copy.netCredentials);
    }
    char* text = nullptr;
    uint32_t r = CreateAddressFromSFI(&copy, &text);
    explicit_bzero(&copy.netCredentials, sizeof copy.netCredentials);
    if (r != 0) {
        return r;
    }
    *out = text;
    std::free(text);
    return 0;
}

}  // namespace

size_t ImageRWBlock::GetParentPath(uint32_t index, char* buffer, size_t size) {
    const char* text = GetParentPath(index);
    if (text == nullptr) {
        return 0;
    }
    const size_t length = std::strlen(text);
    if (buffer != nullptr && size != 0) {
        const size_t n = length < size ? length + 1 : size;
        std::memcpy(buffer, text, n);
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] == '\\') {
                buffer[i] = '/';
            }
        }
    }
    return length;
}

uint32_t OpenLocalRWBlock(const _STUB_FILE_INFO* file, uint32_t openMode, uint32_t chainLevels,
                          const char* password, size_t passwordLength, ImageRWBlock** out) {
    if (file == nullptr || out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    const char* path = HostPath(file);
    if (path == nullptr) {
        return ORV_ERROR(file->isVozdPath != 0 ? kNotSupported : kBadParam);
    }
    imagemgm::ImageParam param;
    if (!Param(&param)) {
        return ORV_ERROR(0x11001);
    }
    auto* block = new (std::nothrow) CLocalImageRWBlock(param, *file, openMode);
    if (block == nullptr) {
        return ORV_ERROR(kNoMemory);
    }
    uint32_t r = block->SetPassword(password, passwordLength);
    if (r == 0) {
        r = block->OpenChain(path, chainLevels);
    }
    if (r == 0) {
        r = block->BuildView();
    }
    if (r != 0) {
        block->Destroy();
        return ORV_ERROR(r);
    }
    block->FillInfo();
    block->SetAddress(path);
    *out = block;
    return 0;
}

uint32_t OpenEsxRWBlock(const void*, uint32_t, ImageRWBlock** out) {
    if (out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    // Callers know a missing host-disk opener by this code.
    return ORV_ERROR(kNotSupported);
}

uint32_t CreateLocalRWBlock(const _STUB_FILE_INFO* file, uint64_t sectors, uint32_t sectorSize,
                            const _VIRTUAL_DRIVE_BASIC_INFO* info, const char* password,
                            size_t passwordLength, ImageRWBlock** out) {
    if (file == nullptr || info == nullptr || out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    const uint32_t type = info->u32(Basic::kOffVendor);
    const uint32_t format = FormatOf(type);
    if (format == 0) {
        return ORV_ERROR(kBadParam);
    }
    uint64_t low = 0;
    uint64_t high = 0;
    if (GetLocalRWBlockLimits(type, &low, &high) != 0 || sectorSize == 0 ||
        sectorSize != GetLocalRWBlockSectorSize(info) || sectors == 0 || sectors < low ||
        (high != 0 && sectors > high)) {
        return ORV_ERROR(kBadParam);
    }
    const char* path = HostPath(file);
    if (path == nullptr) {
        return ORV_ERROR(file->isVozdPath != 0 ? kNotSupported : kBadParam);
    }
    imagemgm::ImageParam param;
    uint32_t r = ParamForNew(path, &param);
    if (r != 0) {
        return r;
    }
    auto* block = new (std::nothrow) CLocalImageRWBlock(param, *file, 0);
    if (block == nullptr) {
        return ORV_ERROR(kNoMemory);
    }
    Basic kept = *info;
    const uint32_t attributes = kept.u32(Basic::kOffAttributes);
    // These kinds are written whole once: they take no first sector.
    const bool writeOnce = type == kVdVvhd || (type == kVdVmdk && (attributes & kAttrStream) != 0);
    if (writeOnce) {
        kept.set_u32(Basic::kOffAttributes, attributes | kAttrReadOnly);
    }
    // The password lives in the block's own field, not in its information.
    explicit_bzero(kept.raw + Basic::kOffPassword, Basic::kPasswordSize);
    r = block->SetPassword(password, passwordLength);
    if (r == 0) {
        r = block->MakePending(sectors, sectorSize, kept, !writeOnce);
    }
    if (r != 0) {
        block->Destroy();
        return ORV_ERROR(r);
    }
    block->SetAddress(path);
    if (!g_planning && (r = block->Commit()) != 0) {
        block->Destroy();
        return r;
    }
    *out = block;
    return 0;
}

uint32_t CreateLocalRWBlockDiff(const _STUB_FILE_INFO* file, const _STUB_FILE_INFO* parent,
                                uint32_t flags, const char* password, size_t passwordLength,
                                ImageRWBlock** out) {
    if (out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    if (file == nullptr || parent == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    const char* path = HostPath(file);
    const char* parentPath = HostPath(parent);
    if (path == nullptr || parentPath == nullptr) {
        return ORV_ERROR(file->isVozdPath != 0 || parent->isVozdPath != 0 ? kNotSupported
                                                                          : kBadParam);
    }
    imagemgm::ImageParam param;
    uint32_t r = ParamForNew(path, &param);
    if (r != 0) {
        return r;
    }
    // A link file keeps the parent's address: never a user or password.
    std::string parentAddress;
    if ((r = AddressOf(parent, false, &parentAddress)) != 0) {
        return ORV_ERROR(r);
    }
    auto* block = new (std::nothrow) CLocalImageRWBlock(param, *file, kVdOpenReadOnly);
    if (block == nullptr) {
        return ORV_ERROR(kNoMemory);
    }
    r = block->SetPassword(password, passwordLength);
    if (r == 0) {
        r = block->OpenChain(parentPath, flags);
    }
    if (r == 0) {
        r = block->MakePendingDiff(parentAddress.c_str());
    }
    if (r != 0) {
        block->Destroy();
        return ORV_ERROR(r);
    }
    // The parent opens read-only; the new image is writable once made.
    block->SetReadWriteMode(false);
    block->SetAddress(path);
    if (!g_planning && (r = block->Commit()) != 0) {
        block->Destroy();
        return r;
    }
    *out = block;
    return 0;
}

void SetLocalImagePlanning(bool on) {
    g_planning = on;
}

bool GetLocalImagePlanning() {
    return g_planning;
}

uint32_t GetLocalRWBlockLimits(uint32_t format, uint64_t* minimum, uint64_t* maximum) {
    if (format == kVdPartial || format > kVdVhdx) {
        return ORV_ERROR(kBadParam);
    }
    uint64_t low = 0;
    uint64_t high = 0;
    const uint32_t code = FormatOf(format);
    if (code != 0) {
        imagemgm::GetImageLimits(code, &low, &high);
    }
    if (minimum) {
        *minimum = low;
    }
    if (maximum) {
        *maximum = high;
    }
    return 0;
}

uint32_t GetLocalRWBlockSectorSize(const _VIRTUAL_DRIVE_BASIC_INFO* info) {
    if (info != nullptr) {
        const uint32_t type = info->u32(Basic::kOffVendor);
        if (type == kVdVhdx && info->u32(kOffVhdxLogical) != 0) {
            return info->u32(kOffVhdxLogical);
        }
        if (type == kVdVvhd && info->u32(kOffVvhdSectorSize) != 0) {
            return info->u32(kOffVvhdSectorSize);
        }
    }
    return kImageSectorSize;
}

uint32_t GetLocalRWBlockCapacity(const _VIRTUAL_DRIVE_BASIC_INFO* info, uint64_t total,
                                 uint64_t logicalTotal, uint32_t, uint32_t logicals,
                                 uint64_t* capacity, uint64_t* extended) {
    if (info == nullptr || capacity == nullptr || extended == nullptr || logicalTotal > total) {
        return ORV_ERROR(kBadParam);
    }
    // Partitions start on 1 MiB: room before the first partition and
    // before each logical one (its boot record), and for a GPT's backup at
    // the end, in 1 MiB steps. One cylinder per partition would not hold
    // that alignment.
    constexpr uint64_t kAlign = 2048;
    const uint64_t ext = logicals != 0 ? logicalTotal + uint64_t(logicals) * kAlign : 0;
    const uint64_t need = kAlign + (total - logicalTotal) + ext + 34;
    if (need < total) {
        return ORV_ERROR(kBadParam);
    }
    uint64_t size = (need + kAlign - 1) / kAlign * kAlign;
    if (info->u32(Basic::kOffVendor) == kVdVhd) {
        // Readers size a VHD by its geometry: a whole number of cylinders.
        imagemgm::ImageCreationInfo creation{};
        auto* record = reinterpret_cast<imagemgm::VhdFormatInfo*>(&creation.format);
        record->kind = (info->u32(Basic::kOffAttributes) & kAttrFixed) != 0 ? 0 : 1;
        record->creatorHostOs = 0x5769326B;
        creation.size = size;
        uint64_t cylinders = 0;
        uint32_t heads = 0;
        uint32_t sectors = 0;
        imagemgm::GetImageGeometry(imagemgm::kFormatVhd, &creation, nullptr, &cylinders, &heads,
                                   &sectors);
        uint64_t product = cylinders * heads * sectors;
        for (int guard = 0; product != 0 && product < size && guard < 100000; ++guard) {
            creation.size = (cylinders + 1) * heads * sectors;
            imagemgm::GetImageGeometry(imagemgm::kFormatVhd, &creation, nullptr, &cylinders, &heads,
                                       &sectors);
            product = cylinders * heads * sectors;
        }
        if (product >= size) {
            size = product;
        }
    }
    *capacity = size;
    *extended = ext;
    return 0;
}
