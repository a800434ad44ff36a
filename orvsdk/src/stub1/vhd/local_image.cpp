#include "stub1/vhd/local_image.h"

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
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"

namespace {

constexpr uint32_t kNotSupported = api::kEngNotImplemented;
constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kExists = api::kEngCannotOpen;
constexpr uint32_t kNoMemory = api::kEngNoMemory;
constexpr uint32_t kImageSectorSize = 512;

uint32_t Mapped(api::Result r) {
    return MapVozError(int32_t(r));
}

uint32_t ToManager(uint32_t kind) {
    switch (kind) {
        case kVdFlat:
            return imagemgm::kFormatFlat;
        case kVdVmdk:
            return imagemgm::kFormatVmdk;
        case kVdVhd:
            return imagemgm::kFormatVhd;
        case kVdHdd:
            return imagemgm::kFormatHdd;
        case kVdVdi:
            return imagemgm::kFormatVdi;
        case kVdVvhd:
            return imagemgm::kFormatVvhd;
        case kVdVhdx:
            return imagemgm::kFormatVhdx;
        default:
            return 0;
    }
}

uint32_t FromManager(uint32_t code) {
    for (uint32_t kind = kVdFlat; kind <= kVdVhdx; ++kind) {
        if (ToManager(kind) == code) {
            return kind;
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
    p->registry = registry;
    return p->memoryManager != nullptr && p->fileIo != nullptr;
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

class CLocalImageRWBlock final : public ImageRWBlock {
public:
    CLocalImageRWBlock(imagemgm::ImageDisk* disk, const _STUB_FILE_INFO& file, bool readOnly)
        : m_pDisk(disk), m_file(file), m_readOnly(readOnly) {
        m_pDisk->GetInfo(&m_info);
    }

    uint64_t GetNumberOfBytes() override { return m_info.size * m_info.sectorSize; }
    uint32_t GetSectorSize() override { return m_info.sectorSize; }
    bool IsReadOnly() override { return m_readOnly || m_pDisk->IsReadOnly(); }
    uint32_t ReadBytes(uint64_t offset, void* buffer, size_t length) override {
        if (length == 0) {
            return 0;
        }
        if (buffer == nullptr || offset > GetNumberOfBytes() ||
            length > GetNumberOfBytes() - offset) {
            return kBadParam;
        }
        size_t done = 0;
        uint32_t r = Mapped(m_pDisk->ReadBytes(offset, buffer, length, done, 0));
        return r == 0 && done != length ? 0x1001B : r;
    }
    uint32_t WriteBytes(uint64_t offset, const void* buffer, size_t length) override {
        if (length == 0) {
            return 0;
        }
        if (IsReadOnly()) {
            return 0x1005A;
        }
        if (buffer == nullptr || offset > GetNumberOfBytes() ||
            length > GetNumberOfBytes() - offset) {
            return kBadParam;
        }
        size_t done = 0;
        uint32_t r = Mapped(m_pDisk->WriteBytes(offset, buffer, length, done, 0));
        return r == 0 && done != length ? 0x1001B : r;
    }
    uint32_t IoControl(uint32_t code, const void*, size_t, void* out, size_t outLength,
                       size_t* returned) override {
        if (code != api::RWIOCTL_GET_DISK_INFO) {
            return kNotSupported;
        }
        if (out == nullptr || outLength < sizeof(api::DISK_INFORMATION)) {
            return kBadParam;
        }
        api::DISK_INFORMATION d{};
        d.cylinders = m_info.cylinders;
        d.mediaType = 12;
        d.tracksPerCylinder = m_info.heads;
        d.sectorsPerTrack = m_info.sectorsPerTrack;
        d.bytesPerSector = m_info.sectorSize;
        d.totalSectors = m_info.size;
        const char* name = imagemgm::GetShortName(m_info.vendor);
        std::strncpy(d.description, name ? name : "image", sizeof d.description - 1);
        if (IsReadOnly()) {
            d.flags |= api::kDiskInfoWriteProtected;
        }
        std::memcpy(out, &d, sizeof d);
        if (returned) {
            *returned = sizeof d;
        }
        return 0;
    }
    void Destroy() override {
        m_pDisk->Close();
        delete this;
    }
    uint32_t GetType() override { return 1; }
    uint32_t Commit() override {
        // Flat images write through: there is nothing held back.
        return 0;
    }
    void GetInfo(_VIRTUAL_DRIVE_BASIC_INFO* info) override {
        if (info == nullptr) {
            return;
        }
        *info = {};
        info->set_u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, FromManager(m_info.vendor));
        uint32_t attributes = 0;
        if (m_info.vendor == imagemgm::kFormatFlat) {
            attributes |= 0x1;  // a raw file holds every sector
        }
        if (IsReadOnly()) {
            attributes |= 0x4;
        }
        info->set_u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffAttributes, attributes);
        std::memcpy(info->raw + _VIRTUAL_DRIVE_BASIC_INFO::kOffGuid, m_info.uuid, 16);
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
        const char* a = HostPath(&m_file);
        const char* b = HostPath(&other);
        return a != nullptr && b != nullptr && Canonical(a) == Canonical(b);
    }
    uint32_t GetAllocationBlockSize() override {
        imagemgm::ImageExtentInfo extent{};
        m_pDisk->GetExtentInfo(0, &extent);
        return extent.blockSize * m_info.sectorSize;
    }
    uint32_t QueryAllocatedBlocks(uint64_t first, uint64_t count, uint64_t* run,
                                  bool* allocated) override {
        const uint64_t block = GetAllocationBlockSize() / m_info.sectorSize;
        if (block == 0 || run == nullptr || allocated == nullptr) {
            return kBadParam;
        }
        uint64_t length = 0;
        bool used = false;
        uint32_t r =
            Mapped(m_pDisk->GetAllocRange(first * block, count * block, 0, &length, &used));
        if (r == 0) {
            *run = length / block;
            *allocated = used;
        }
        return r;
    }
    uint32_t Check(void*) override {
        // A raw image has no structure of its own: it is sound when every
        // part of it reads.
        uint8_t sector[512];
        return ReadBytes(0, sector, GetNumberOfBytes() < sizeof sector ? 0 : sizeof sector);
    }
    uint64_t GetTotalFileSize() override {
        uint64_t total = 0;
        for (uint32_t i = 0; i < m_pDisk->GetNumberOfFiles(); ++i) {
            imagemgm::ImageFileInfo f{};
            if (m_pDisk->GetFileInfo(i, &f) == api::kOk) {
                total += f.size;
            }
        }
        return total;
    }
    uint32_t SetDelete() override {
        m_pDisk->DeleteOnClose(true);
        return 0;
    }
    uint32_t GetNumberOfParentPaths() override { return m_pDisk->GetNumberOfParentPaths(); }
    const char* GetParentPath(uint32_t index) override { return m_pDisk->GetParentPath(index); }
    uint32_t SetParentPath(const char* path) override {
        return Mapped(m_pDisk->SetParentLink(path, nullptr));
    }

private:
    ~CLocalImageRWBlock() = default;

    imagemgm::ImageDisk* m_pDisk;
    _STUB_FILE_INFO m_file;
    imagemgm::ImageInfo m_info{};
    bool m_readOnly;
};

}  // namespace

uint32_t OpenLocalRWBlock(const _STUB_FILE_INFO* file, uint32_t openMode, uint32_t,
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
    const bool readOnly = (openMode & kVdOpenReadOnly) != 0;
    // The image manager probes no format: a file opens as a raw disk
    // unless it carries another format's mark.
    uint32_t flags = imagemgm::kOpenFlat | (readOnly ? imagemgm::kOpenReadOnly : 0);
    imagemgm::ImageDisk* disk = nullptr;
    uint32_t r =
        Mapped(imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, path, flags, password,
                                       uint32_t(password ? passwordLength : 0), &disk));
    if (r != 0) {
        return ORV_ERROR(r);
    }
    imagemgm::ImageInfo info{};
    disk->GetInfo(&info);
    if (ForeignFormat(disk, info.size * info.sectorSize)) {
        disk->Close();
        return ORV_ERROR(kNotSupported);
    }
    auto* block = new (std::nothrow) CLocalImageRWBlock(disk, *file, readOnly);
    if (block == nullptr) {
        disk->Close();
        return ORV_ERROR(kNoMemory);
    }
    *out = block;
    return 0;
}

uint32_t OpenEsxRWBlock(const void*, uint32_t, ImageRWBlock** out) {
    if (out) {
        *out = nullptr;
    }
    return ORV_ERROR(kNotSupported);
}

uint32_t CreateLocalRWBlock(const _STUB_FILE_INFO* file, uint64_t sectors, uint32_t sectorSize,
                            const _VIRTUAL_DRIVE_BASIC_INFO* info, const char* password,
                            size_t passwordLength, ImageRWBlock** out) {
    if (file == nullptr || info == nullptr || out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    const uint32_t code = ToManager(info->u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor));
    if (code == 0) {
        return ORV_ERROR(kBadParam);
    }
    if (code != imagemgm::kFormatFlat) {
        return ORV_ERROR(kNotSupported);
    }
    uint64_t low = 0;
    uint64_t high = 0;
    GetLocalRWBlockLimits(kVdFlat, &low, &high);
    if (sectorSize != kImageSectorSize || sectors < low || sectors > high) {
        return ORV_ERROR(kBadParam);
    }
    const char* path = HostPath(file);
    if (path == nullptr) {
        return ORV_ERROR(file->isVozdPath != 0 ? kNotSupported : kBadParam);
    }
    imagemgm::ImageParam param;
    if (!Param(&param)) {
        return ORV_ERROR(0x11001);
    }
    int exists = 0;
    uint32_t r = Mapped(param.fileIo->Exists(path, &exists));
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (exists != 0) {
        return ORV_ERROR(kExists);
    }
    imagemgm::ImageCreationInfo creation{};
    creation.size = sectors;
    imagemgm::ImageDisk* disk = nullptr;
    r = Mapped(imagemgm::CreateImageDisk(&param, path, const_cast<char*>(password),
                                         uint32_t(password ? passwordLength : 0), code, 0,
                                         &creation, nullptr, &disk));
    if (r != 0) {
        return ORV_ERROR(r);
    }
    auto* block = new (std::nothrow) CLocalImageRWBlock(disk, *file, false);
    if (block == nullptr) {
        disk->DeleteOnClose(true);
        disk->Close();
        return ORV_ERROR(kNoMemory);
    }
    *out = block;
    return 0;
}

uint32_t CreateLocalRWBlockDiff(const _STUB_FILE_INFO* file, const _STUB_FILE_INFO* parent,
                                uint32_t, const char*, size_t, ImageRWBlock** out) {
    if (out) {
        *out = nullptr;
    }
    if (file == nullptr || parent == nullptr || out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    return ORV_ERROR(kNotSupported);
}

uint32_t GetLocalRWBlockLimits(uint32_t format, uint64_t* minimum, uint64_t* maximum) {
    if (format != kVdFlat) {
        return kNotSupported;
    }
    // A raw image holds one track at least; its byte size fits 64 bits.
    if (minimum) {
        *minimum = 63;
    }
    if (maximum) {
        *maximum = ~uint64_t{0} / kImageSectorSize;
    }
    return 0;
}

uint32_t GetLocalRWBlockSectorSize(const _VIRTUAL_DRIVE_BASIC_INFO*) {
    return kImageSectorSize;
}

uint32_t GetLocalRWBlockCapacity(const _VIRTUAL_DRIVE_BASIC_INFO* info, uint64_t total,
                                 uint64_t logicalTotal, uint32_t, uint32_t logicals,
                                 uint64_t* capacity, uint64_t* extended) {
    if (info == nullptr || capacity == nullptr || extended == nullptr || logicalTotal > total) {
        return kBadParam;
    }
    // 1 MiB before the first partition and before each logical one (its
    // boot record), and room for a GPT's backup at the end, in 1 MiB steps.
    constexpr uint64_t kAlign = 2048;
    const uint64_t ext = logicals != 0 ? logicalTotal + uint64_t(logicals) * kAlign : 0;
    const uint64_t need = kAlign + (total - logicalTotal) + ext + 34;
    if (need < total) {
        return kBadParam;
    }
    *capacity = (need + kAlign - 1) / kAlign * kAlign;
    *extended = ext;
    return 0;
}
