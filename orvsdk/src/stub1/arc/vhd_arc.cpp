// A partition of a virtual disk image as a partition archive: the image is
// opened read-only through the local image block, its partitioning tree
// read, one partition chosen by its number and its volume mounted.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/arc_errors.h"
#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vhd/local_image.h"
#include "stub1/vhd_archive.h"
#include "stub1/wipe_bitmap.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr char kArcLogName[] = "arc.log";

// Copies the value bytewise, so the offset needs no alignment. The template argument decides how
// many bytes are written, which is why callers name it, and offset plus that size must stay inside
// the header's allocation.
template <typename T>
void Put(IMGHDR* header, size_t offset, T value) {
    std::memcpy(reinterpret_cast<uint8_t*>(header) + offset, &value, sizeof value);
}

// The image as the partitioning library and the drivers read it; it never
// writes.
class CImageDevice final : public api::IDeviceRWBlock {
public:
    // The image pointer is borrowed and used by most calls, so the image has to outlive this
    // object.
    explicit CImageDevice(ImageRWBlock* image) : m_image(image) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return m_image->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return m_image->GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        // Verify and prefetch requests succeed without reading: neither the range nor the buffer
        // is looked at.
        if ((flags & (api::kRwVerify | api::kRwPrefetch)) != 0) {
            return api::kOk;
        }
        // Subtracting instead of adding keeps the test free of overflow. With an image of 1000
        // bytes, offset 900 and length 200 fail because 200 > 100; offset 1000 with length 0
        // passes.
        if (offset > GetNumberOfBytes() || length > GetNumberOfBytes() - offset) {
            return api::Result(0xA0001001);
        }
        return api::Result(m_image->ReadBytes(offset, buffer, length));
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::Result(0xA0001020);
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        if (code != api::RWIOCTL_GET_DISK_INFO) {
            return api::kErrNotSupported;
        }
        const uint32_t r =
            m_image->IoControl(uint32_t(code), in, inLength, out, outLength, returned);
        // The write-protect bit is added after the image has answered, and only when the caller's
        // buffer holds the whole structure; a shorter buffer is left as the image filled it.
        if (r == 0 && out != nullptr && outLength >= sizeof(api::DISK_INFORMATION)) {
            static_cast<uint8_t*>(out)[offsetof(api::DISK_INFORMATION, flags)] |=
                api::kDiskInfoWriteProtected;
        }
        return api::Result(r);
    }
    api::Result Close() override { return api::kOk; }
    // The image belongs to the archive.
    void Destroy() override { delete this; }

private:
    // The private destructor leaves Destroy() as the way to end the object, so it has to be
    // created with new.
    ~CImageDevice() = default;
    ImageRWBlock* m_image;
};

// A null item and a failed GetInfo both give 0, so the result of GetChild() or GetRootItem() can
// be passed in unchecked.
uint32_t ItemType(fdisk::IFDiskItem* item) {
    if (item == nullptr) {
        return 0;
    }
    fdisk::FDISK_ITEM info{};
    return item->GetInfo(&info) == api::kOk ? info.ItemType : 0;
}

// The partitioning tree shows the gaps between partitions as items of
// their own, with a zero type: they are no partitions and get no number.
bool IsFreeBlock(fdisk::IFDiskItem* item) {
    // An item that cannot be read counts as free too, so it is skipped and takes no partition
    // number.
    fdisk::FDISK_ITEM info{};
    if (item == nullptr || item->GetInfo(&info) != api::kOk) {
        return true;
    }
    // GPT items have to be sorted out first: their type is a GUID, free when all its bytes are
    // zero, while the code below reads the raw data as the short record with a one-byte type.
    if (info.ItemType == fdisk::FDISK_ITEM_GPT_PARTITION) {
        static const uint8_t zero[sizeof(core::GUID)] = {};
        return std::memcmp(&info.Partition.Gpt.PartitionType, zero, sizeof zero) == 0;
    }
    api::PARTITION_INFORMATION p{};
    std::memcpy(&p, info.Raw, sizeof p);
    return p.PartitionType == 0;
}

}  // namespace

// -- shared --

CImageArchive::CImageArchive(CModelRoot* manager, CBackupIndexBlock* index, uint32_t kind)
    : CArchive(manager, index, kind) {}

// Runs after the derived destructor, which has already closed the volume and partition block that
// lie on the image. The log goes last because that closing still writes to it.
CImageArchive::~CImageArchive() {
    ReleaseImage();
    std::free(m_pBaseArcRef);
    delete m_pLog;
}

// Does nothing without a log, so callers need not test for one.
void CImageArchive::Log(const char* format, ...) {
    if (m_pLog == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_pLog->Print(format, args);
    va_end(args);
}

// Never returns null, so the result can go straight into a %s. The name passes through
// arcFilterCredentials before it reaches the log.
const char* CImageArchive::LogName() {
    const imgref_* ref = GetArchiveRef();
    const char* name = ref != nullptr ? imgRef_GetFileName(ref) : nullptr;
    name = arcFilterCredentials(name != nullptr ? name : "");
    return name != nullptr ? name : "";
}

// Takes things down in the reverse order of OpenImage: the tree was built on the device, and the
// device reads from the image. Each pointer is cleared, so repeated calls and calls after a
// half-finished open do no harm.
void CImageArchive::ReleaseImage() {
    if (m_pFDisk != nullptr) {
        m_pFDisk->Release();
        m_pFDisk = nullptr;
    }
    if (m_pImageDevice != nullptr) {
        m_pImageDevice->Destroy();
        m_pImageDevice = nullptr;
    }
    if (m_pImage != nullptr) {
        m_pImage->Destroy();
        m_pImage = nullptr;
    }
    std::free(m_pHeader);
    m_pHeader = nullptr;
}

// On success the image, its device and the partitioning tree are set and the header is still null;
// MakeHeader has to follow. The text in what is used for the log line alone.
uint32_t CImageArchive::OpenImage(uint32_t refresh, const char* what) {
    ReleaseImage();
    // With an index block the archive reference is refreshed first, so the file name must not be
    // fetched before this step.
    if (m_pIndexBlock != nullptr) {
        if (const uint32_t r = UpdateArcRefFromIndexFile(refresh); r != 0) {
            return r;
        }
    }
    // The log belongs to the engine's logs folder: an archive made without
    // an engine (a reading tool) leaves no files behind.
    if (m_pLog == nullptr && m_pStubMan != nullptr) {
        m_pLog = new (std::nothrow) CLogFile(kArcLogName, 0, 0, 0);
    }
    const imgref_* ref = GetArchiveRef();
    const char* name = ref != nullptr ? imgRef_GetFileName(ref) : nullptr;
    if (name == nullptr || name[0] == '\0') {
        return ORV_ERROR(api::kEngBadArchive);
    }
    auto file = std::make_unique<_STUB_FILE_INFO>();
    std::memset(file.get(), 0, sizeof *file);
    // An archive file that lies on a host partition is opened by that partition's handle together
    // with the path.
    if (m_pHostPart != nullptr) {
        file->isVozdPath = 1;
        file->partHandle = m_pHostPart->GetHandle();
    }
    // The >= keeps a byte for the terminating zero, which the strcpy below relies on.
    if (std::strlen(name) >= sizeof file->path) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::strcpy(file->path, name);
    std::memcpy(&file->netCredentials, &m_credentials, sizeof m_credentials);
    char password[kArcPasswordRoom] = {};
    std::memcpy(password, m_password, sizeof password);
    uint32_t r = OpenLocalRWBlock(file.get(), kVdOpenReadOnly | 0x10, 0, password, sizeof password,
                                  &m_pImage);
    // The stack copy of the password is wiped before the result is examined, so no return path
    // below leaves it behind.
    explicit_bzero(password, sizeof password);
    Log("\n>>>New VHDRWBlock %s (%s) opened: err = 0x%08x\n", what, LogName(), r);
    // Success without an object is turned into an error, because the code below uses the image
    // without testing it.
    if (r == 0 && m_pImage == nullptr) {
        r = ORV_ERROR(kBioErrInternal);
    }
    if (r != 0) {
        return r;
    }
    m_pImageDevice = new (std::nothrow) CImageDevice(m_pImage);
    if (m_pImageDevice == nullptr) {
        ReleaseImage();
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t sectorSize = m_pImageDevice->GetSectorSize();
    // The lower bound makes sure that bytes 440 to 443 of the first sector exist, the upper one
    // limits the buffer, and the size test means one full sector can be read.
    if (sectorSize < 512 || sectorSize > 65536 || m_pImageDevice->GetNumberOfBytes() < sectorSize) {
        ReleaseImage();
        return ORV_ERROR(api::kEngBadArchive);
    }
    std::unique_ptr<uint8_t[]> first(new (std::nothrow) uint8_t[sectorSize]);
    if (!first) {
        ReleaseImage();
        return ORV_ERROR(api::kEngNoMemory);
    }
    r = MapVozError(int32_t(m_pImageDevice->ReadBytes(0, first.get(), sectorSize, 0)));
    if (r != 0) {
        ReleaseImage();
        return ORV_ERROR(r);
    }
    // In an MBR the four bytes at 440 are the disk signature. FillDescriptor later writes them
    // into the header.
    std::memcpy(&m_diskSignature, first.get() + 440, 4);
    api::IDeviceRWBlock* devices[] = {m_pImageDevice};
    auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(0xFB01));
    auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(0xFB05));
    r = MapVozError(int32_t(CreateFDisk(devices, 1, mm, log, &m_pFDisk)));
    // The bare code is enough here, since the return below wraps it in ORV_ERROR.
    if (r == 0 && m_pFDisk == nullptr) {
        r = kBioErrInternal;
    }
    if (r != 0) {
        ReleaseImage();
        return ORV_ERROR(r);
    }
    return 0;
}

// Expects a computer item at the root and takes its first child as the disk. Gives null when there
// is no tree or the child is neither an MBR nor a GPT disk, which ChoosePartition reports as a bad
// archive.
fdisk::IFDiskItem* CImageArchive::DiskItem() {
    fdisk::IFDiskItem* root = m_pFDisk != nullptr ? m_pFDisk->GetRootItem() : nullptr;
    if (ItemType(root) != fdisk::FDISK_ITEM_COMPUTER) {
        return nullptr;
    }
    fdisk::IFDiskItem* disk = root->GetChild();
    const uint32_t type = ItemType(disk);
    // A GPT disk's partitions are numbered as primaries.
    return type == fdisk::FDISK_ITEM_MBR_DISK || type == fdisk::FDISK_ITEM_GPT_DISK ? disk
                                                                                    : nullptr;
}

// Replaces any earlier header. It needs an open image for the time mark, and size has to cover the
// fixed part and the descriptor that FillDescriptor writes behind it. Fields not set here stay
// zero through calloc.
uint32_t CImageArchive::MakeHeader(uint32_t size, uint8_t kind, uint32_t varLength) {
    std::free(m_pHeader);
    m_pHeader = static_cast<IMGHDR*>(std::calloc(1, size));
    if (m_pHeader == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::memcpy(m_pHeader->magic, "VImg", 4);
    m_pHeader->version = IMGHDR::kVersion;
    m_pHeader->headerLength = size;
    // The image's time mark is in 100-ns units from 1601.
    const uint64_t mark = m_pImage->GetTimeMark();
    const uint64_t seconds = mark / 10000000u;
    // Converts to seconds from 1970. A mark of 116444736010000000 gives 11644473601 seconds and so
    // 1; marks at or before the start of 1970 give 0 instead of wrapping around.
    m_pHeader->creationTime = seconds > 11644473600u ? seconds - 11644473600u : 0;
    m_pHeader->sectorsPerBlock = kVhdArcBlockSectors;
    m_pHeader->kind = kind;
    m_pHeader->refCount = 0;
    m_pHeader->archFlags = 0x80;
    m_pHeader->partFlags = 0;
    m_pHeader->varLength = varLength;
    // Without an index block the time mark fills the eight bytes at 216. With one, the two halves
    // of the archive GUID overwrite it at 216 and 220, and the base GUID follows at 224, so this
    // line has to come first.
    Put<uint64_t>(m_pHeader, 216, mark);
    if (m_pIndexBlock != nullptr) {
        uint32_t low = 0, high = 0;
        m_pIndexBlock->GetArchiveGuid(&low, &high);
        Put<uint32_t>(m_pHeader, 216, low);
        Put<uint32_t>(m_pHeader, 220, high);
        const ARCHIV_GUID base = m_pIndexBlock->GetArchiveBaseGuid();
        std::memcpy(reinterpret_cast<uint8_t*>(m_pHeader) + 224, &base, 8);
    }
    m_pHeader->optionFlags = 0;
    // A shift of 9 means units of 512 bytes, the unit FillDescriptor uses for its counts whatever
    // the image's own sector size is.
    m_pHeader->sectorShift = 9;
    return 0;
}

uint32_t CImageArchive::SequenceWriteBlock(imgblk_*, void*, uint8_t*, _PROGRESS_RW_STATISTIC*,
                                           uint32_t*) {
    return api::kEngBadOpCode;
}

// The size is known only while the image is open; otherwise the answer is 0.
uint64_t CImageArchive::GetOverallSize(int) {
    return m_pImage != nullptr ? m_pImage->GetTotalFileSize() : 0;
}

uint32_t CImageArchive::GetOverallFiles() {
    return m_pImage != nullptr ? m_pImage->GetNumberOfFiles() : 0;
}

const imgref_* CImageArchive::GetBaseArchiveRef() {
    if (m_baseRefTried) {
        return m_pBaseArcRef;
    }
    // Set before the attempt, so a failure is remembered as well: later calls return null without
    // trying again. A reference that was made stays owned by the archive and is freed in its
    // destructor.
    m_baseRefTried = true;
    const char* parent = m_pIndexBlock != nullptr ? m_pIndexBlock->GetParentIndex() : nullptr;
    const imgref_* own = GetArchiveRef();
    if (parent == nullptr || parent[0] == '\0' || own == nullptr) {
        return nullptr;
    }
    const char* index = imgRef_GetIdxFName(own);
    char hosted[1024];
    ReHostFilePath(hosted, parent, index != nullptr ? index : "", 0, sizeof hosted);
    if (hosted[0] == '\0') {
        return nullptr;
    }
    const ARCHIV_GUID base = m_pIndexBlock->GetArchiveBaseGuid();
    m_pBaseArcRef = CreateEmptyRef3(hosted, "", base, 0, nullptr);
    if (m_pBaseArcRef != nullptr) {
        // The base lives where this archive lives.
        m_pBaseArcRef->media = own->media;
    }
    return m_pBaseArcRef;
}

uint32_t CImageArchive::DeleteArchive(int) {
    if (m_pImage != nullptr) {
        // SetDelete has to come before Close(1), which destroys the image object. If it fails, the
        // archive stays open and the index file is not touched.
        if (const uint32_t r = m_pImage->SetDelete(); r != 0) {
            return r;
        }
        Close(1);
    }
    const imgref_* ref = GetArchiveRef();
    const char* index = ref != nullptr ? imgRef_GetIdxFName(ref) : nullptr;
    // An archive without an index file is finished at this point.
    if (ref == nullptr || index == nullptr || index[0] == '\0') {
        return 0;
    }
    uint32_t error = 0;
    CNAFile* file = CreateArcFileInternal(ref, this, 0, &error);
    if (file == nullptr) {
        return 0;
    }
    const uint32_t r = file->DeleteFile(index);
    delete file;
    switch (r) {
        case 0:
            return 0;
        case 2:
            return ORV_ERROR(kBioErrInternal);
        case 12:
            return ORV_ERROR(api::kEngNoMemory);
        case 13:
            return ORV_ERROR(api::kEngAccessDenied);
        default:
            // An index file that stays is not a deleted archive.
            return ORV_ERROR(api::kEngAccessDenied);
    }
}

// -- the partition archive --

CVhdArchive::CVhdArchive(CModelRoot* manager, CBackupIndexBlock* index)
    : CImageArchive(manager, index, kObjVhdArchive) {}

// Close(1) drops all opens at once, whatever the count. It has to happen here because the base
// destructor knows nothing of the volume and partition block.
CVhdArchive::~CVhdArchive() {
    Close(1);
}

bool CVhdArchive::Valid() const {
    return CBaseObj::Valid(this) && (m_kind == kObjVhdArchive || m_kind == kObjVhdxArchive);
}

// Releases from the top down: the bitmap, the volume, the partition block under it, and then the
// image with its tree. Open relies on it for a clean start and calls it on its failure paths, so
// it must cope with any subset being set.
void CVhdArchive::ReleaseAll() {
    if (m_pBitmap != nullptr) {
        m_pBitmap->Destroy();
        m_pBitmap = nullptr;
    }
    if (m_pVolume != nullptr) {
        VOZDCloseVolume(m_pVolume);
        m_pVolume = nullptr;
    }
    if (m_pPartBlock != nullptr) {
        // VOZD is told about the block while the block still exists; after Destroy the pointer
        // would be stale.
        VOZDInformRWBlockDestroy(m_pPartBlock);
        m_pPartBlock->Destroy();
        m_pPartBlock = nullptr;
    }
    // The item belongs to the partitioning tree, which ReleaseImage releases, so the pointer is
    // just dropped.
    m_pPartItem = nullptr;
    ReleaseImage();
    m_clusterShift = 0;
    m_position = m_runStart = m_runLength = 0;
    m_partFirst = m_partLength = 0;
    m_dataStart = m_volumeSectors = 0;
    m_tailDone = false;
}

// Numbers run from 0 in tree order, with logical partitions counted right after their extended
// one. For a primary, an extended with two logicals and another primary they are 0, 1, 2, 3 and 4.
// Asking for 2 gives the first logical; asking for 1 fails, because an extended partition takes a
// number but is never chosen. m_pPartItem must be null on entry, as ReleaseAll leaves it, or an
// old choice would pass as success.
uint32_t CVhdArchive::ChoosePartition(int32_t number) {
    fdisk::IFDiskItem* disk = DiskItem();
    if (disk == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    int32_t i = 0;
    for (fdisk::IFDiskItem* c = disk->GetChild(); c != nullptr; c = c->GetNext()) {
        if (IsFreeBlock(c)) {
            continue;
        }
        const uint32_t type = ItemType(c);
        if (type == fdisk::FDISK_ITEM_MBR_PARTITION || type == fdisk::FDISK_ITEM_GPT_PARTITION) {
            Log("\nVHD contains Primary partition %d", i);
            // The walk goes on after a match, so the log lists the whole disk.
            if (i == number) {
                m_pPartItem = c;
            }
            ++i;
        } else if (type == fdisk::FDISK_ITEM_MBR_EXTENDED) {
            Log("\nVHD contains Extended partition %d", i);
            ++i;
            for (fdisk::IFDiskItem* l = c->GetChild(); l != nullptr; l = l->GetNext()) {
                if (IsFreeBlock(l)) {
                    continue;
                }
                if (ItemType(l) == fdisk::FDISK_ITEM_MBR_LOGICAL) {
                    Log("\nVHD contains Logical partition %d", i);
                    if (i == number) {
                        m_pPartItem = l;
                    }
                }
                // Counted outside the type test: a child that is not free but no logical partition
                // still takes a number.
                ++i;
            }
        }
    }
    return m_pPartItem != nullptr ? 0 : ORV_ERROR(api::kEngBadArchive);
}

// Writes the partition's geometry twice: into the header's descriptor, which GetVolumeSection
// reads back, and into the members SequenceReadBlock works with. It needs the chosen item and the
// header from MakeHeader. Without a volume the cluster values are zero.
uint32_t CVhdArchive::FillDescriptor(bool mounted, uint32_t bytesPerCluster, uint64_t totalClusters,
                                     uint64_t freeClusters, uint64_t dataStart, uint64_t fsType) {
    fdisk::FDISK_ITEM info{};
    if (m_pPartItem->GetInfo(&info) != api::kOk) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // MBR items answer the short partition record, GPT items the long one.
    const bool mbr = info.ItemType != fdisk::FDISK_ITEM_GPT_PARTITION;
    int64_t offset = 0, bytes = 0;
    uint8_t typeByte = 0;
    bool active = false;
    if (mbr) {
        api::PARTITION_INFORMATION p{};
        std::memcpy(&p, info.Raw, sizeof p);
        offset = p.StartingOffset;
        bytes = p.PartitionLength;
        typeByte = p.PartitionType;
        active = p.BootIndicator != 0;
    } else {
        offset = info.Partition.StartingOffset;
        bytes = info.Partition.PartitionLength;
    }
    // Negative values are refused before the casts below, which would turn them into huge sector
    // numbers.
    if (offset < 0 || bytes < 0) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // Everything is counted in 512-byte sectors. An offset of 1048576 gives first = 2048 and
    // 104857600 bytes give length = 204800, so the last sector stored is 206847.
    const uint64_t first = uint64_t(offset) / 512;
    const uint64_t length = uint64_t(bytes) / 512;
    // Clusters of 4096 bytes give 8 sectors each, and 25600 of them make a volume of 204800
    // sectors.
    const uint32_t spc = mounted ? bytesPerCluster / 512 : 0;
    const uint64_t volumeSectors = mounted ? totalClusters * spc : 0;
    const size_t d = IMGHDR::kFixedSize;
    Put<uint32_t>(m_pHeader, d + 0, 0);
    Put<uint8_t>(m_pHeader, d + VhdArcDescriptor::kOffFsType,
                 uint8_t(CModelRoot::ConvertVozdFsType(mounted ? fsType : 0, 1)));
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffFirst, first);
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffFirst2, first);
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffVolumeSectors, volumeSectors);
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffLength, length);
    // An empty partition gets 0 as its last sector, since first - 1 would point in front of it.
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffLast, length != 0 ? first + length - 1 : 0);
    Put<uint32_t>(m_pHeader, d + VhdArcDescriptor::kOffSectorSize, 512);
    Put<uint16_t>(m_pHeader, d + VhdArcDescriptor::kOff89, 256);
    Put<uint32_t>(m_pHeader, d + VhdArcDescriptor::kOffDataStart, uint32_t(dataStart / 512));
    Put<uint32_t>(m_pHeader, d + VhdArcDescriptor::kOffSectorsPerCluster, spc);
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffUsedSectors,
                  mounted ? (totalClusters - freeClusters) * spc : 0);
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffVolumeSectors2, volumeSectors);
    Put<uint32_t>(m_pHeader, d + VhdArcDescriptor::kOffDiskSignature, m_diskSignature);
    uint64_t flags = kVhdArcFlagAlways;
    if (active) {
        flags |= kVhdArcFlagActive;
    }
    if (mounted) {
        flags |= kVhdArcFlagMounted;
    }
    // The supported types are the engine's settings: without an engine
    // (a reading tool) none are read, and none written by reading them.
    if (mbr && m_pStubMan != nullptr && CPartition::IsSupported(typeByte)) {
        flags |= kVhdArcFlagSupported;
    }
    // The type byte stays 0 for a GPT partition, so this flag is set there; MBR items with type 0
    // were already skipped as free blocks.
    if (typeByte == 0) {
        flags |= kVhdArcFlagTypeZero;
    }
    Put<uint64_t>(m_pHeader, d + VhdArcDescriptor::kOffFlags, flags);
    Put<uint8_t>(m_pHeader, d + VhdArcDescriptor::kOffTypeByte, typeByte);
    m_partFirst = first;
    m_partLength = length;
    m_dataStart = dataStart / 512;
    m_volumeSectors = volumeSectors;
    m_clusterShift = 0;
    // Counts the halvings down to 1: 8 sectors per cluster give a shift of 3, while 1 or 0 give 0.
    // SequenceReadBlock rebuilds the cluster size as 1 << shift, which matches only for powers of
    // two.
    for (uint32_t s = spc; s > 1; s >>= 1) {
        ++m_clusterShift;
    }
    return 0;
}

// Opens are counted: while the archive is open a further call just raises the count, and each
// needs its Close. A failed open releases everything and leaves the count at 0. The steps build on
// each other: image and tree, partition, header, partition block, volume, descriptor.
uint32_t CVhdArchive::Open(int, uint32_t) {
    if (m_openCount != 0) {
        ++m_openCount;
        return 0;
    }
    ReleaseAll();
    uint32_t r = OpenImage(2, "archive");
    if (r != 0) {
        ReleaseAll();
        return r;
    }
    int32_t number = m_partNumber;
    // A negative number means none was set: the index block's number is used, or partition 0
    // without an index block.
    if (number < 0) {
        number = m_pIndexBlock != nullptr ? m_pIndexBlock->GetOndiskPartNumber() : 0;
    }
    if ((r = ChoosePartition(number)) != 0 ||
        (r = MakeHeader(kVhdArcHeaderSize, kHdrKindVhdPartition, kVhdArcDescriptorArea)) != 0) {
        ReleaseAll();
        return r;
    }
    r = MapVozError(int32_t(m_pPartItem->CreateRWBlock(&m_pPartBlock, true)));
    if (r == 0 && m_pPartBlock == nullptr) {
        r = kBioErrInternal;
    }
    Log("\nCreate RW block for partition %d: err = 0x%08x\n", number, r);
    if (r != 0) {
        ReleaseAll();
        return ORV_ERROR(r);
    }
    // Both forms of the result are kept, because the test below compares the unmapped code with
    // kErrNotRecognised as well as the mapped one with a number.
    const api::Result found = VOZDOpenVolume(m_pPartBlock, &m_pVolume);
    const uint32_t mount = MapVozError(int32_t(found));
    Log("\nIninitialize VOZD: err = 0x%08x\n", mount);
    if (found != api::kOk) {
        // Cleared on failure so that the null test on m_pVolume tells whether the partition is
        // mounted, and ReleaseAll does not close a volume that never opened.
        m_pVolume = nullptr;
    }
    // A partition no driver knows opens without a volume; any other mount
    // failure is the open's.
    if (found != api::kOk && found != api::kErrNotRecognised && mount != 0x10018) {
        ReleaseAll();
        return ORV_ERROR(mount);
    }
    uint64_t freeClusters = 0, totalClusters = 0, dataStart = 0, fsType = 0;
    uint32_t bytesPerCluster = 0;
    if (m_pVolume != nullptr) {
        uint32_t serialLength = 0, bytesPerSector = 0;
        r = MapVozError(int32_t(
            m_pVolume->GetVolumeInfo(&freeClusters, &totalClusters, &bytesPerCluster, nullptr, 0,
                                     &serialLength, 0, nullptr, 0, nullptr, &bytesPerSector)));
        // A cluster below 512 bytes would give 0 sectors per cluster, and more free than total
        // clusters would make the used count in FillDescriptor wrap around.
        if (r == 0 && (bytesPerCluster < 512 || totalClusters < freeClusters)) {
            r = api::kEngBadArchive;
        }
        if (r == 0) {
            const uint32_t zero = 0;
            uint64_t offset = 0;
            size_t returned = 0;
            // A failure here is no error: the data start stays 0. The same holds for the file
            // system type below.
            if (m_pVolume->FsIoControl(13, &zero, sizeof zero, &offset, sizeof offset, &returned) ==
                api::kOk) {
                dataStart = offset;
            }
            uint64_t bit = 0;
            if (m_pVolume->FsIoControl(VOZD::kIoGetFsType, nullptr, 0, &bit, sizeof bit,
                                       &returned) == api::kOk) {
                fsType = bit;
            }
        }
        if (r != 0) {
            ReleaseAll();
            return ORV_ERROR(r);
        }
    }
    if ((r = FillDescriptor(m_pVolume != nullptr, bytesPerCluster, totalClusters, freeClusters,
                            dataStart, fsType)) != 0) {
        ReleaseAll();
        return r;
    }
    // Set last, so the other methods see the archive as open only when the descriptor is complete.
    m_openCount = 1;
    return 0;
}

// Returns the opens that remain. A forced close goes to 0 at once, and closing an archive that is
// not open does nothing.
uint32_t CVhdArchive::Close(int force) {
    if (m_openCount == 0) {
        return 0;
    }
    m_openCount = force != 0 ? 0 : m_openCount - 1;
    if (m_openCount == 0) {
        // Remembered beforehand because ReleaseAll clears m_pImage. LogName still works
        // afterwards, since it takes the name from the archive reference.
        const bool hadImage = m_pImage != nullptr;
        ReleaseAll();
        if (m_pIndexBlock != nullptr) {
            m_pIndexBlock->Close();
        }
        if (hadImage) {
            Log("\n<<<The VHDRWBlock archive (%s) closed...\n", LogName());
        }
        if (m_pLog != nullptr) {
            // The log is flushed but kept, so a later Open goes on using it.
            m_pLog->Flush(nullptr, 1);
        }
    }
    return m_openCount;
}

uint32_t CVhdArchive::CreateRWBlock(CArcRWBlock** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CVhdArchive::CreateVolumeRWBlock(api::IDeviceRWBlock** out) {
    if (out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    // Opens the archive on demand. That open is counted and not undone here, so the archive stays
    // open until it is closed.
    if (m_openCount == 0 && Open(0, 0) != 0) {
        return ORV_ERROR(kBioErrInternal);
    }
    if (m_pPartItem == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    const uint32_t r = MapVozError(int32_t(m_pPartItem->CreateRWBlock(out, true)));
    return r != 0 ? ORV_ERROR(r) : 0;
}

// Null while the archive is closed and also when the partition opened without a driver. The volume
// stays owned by the archive and ends with its last Close.
VOZD::CVOZD* CVhdArchive::GetVolumeVozd() {
    return m_openCount != 0 && m_pHeader != nullptr && m_pHeader->kind == kHdrKindVhdPartition
               ? m_pVolume
               : nullptr;
}

uint32_t CVhdArchive::GetVolumeSection(ArchiveVolumeSection* section) {
    if (section == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *section = ArchiveVolumeSection();
    if (m_openCount == 0 || m_pHeader == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    // The values come from the descriptor FillDescriptor wrote, in 512-byte sectors; only the
    // partition length is taken from a member. Without a mounted volume the cluster size is 0 and
    // the cluster map flag stays off.
    const uint8_t* d = reinterpret_cast<const uint8_t*>(m_pHeader) + IMGHDR::kFixedSize;
    uint64_t flags = 0, volume = 0, used = 0;
    uint32_t spc = 0, dataStart = 0;
    std::memcpy(&flags, d + VhdArcDescriptor::kOffFlags, 8);
    std::memcpy(&spc, d + VhdArcDescriptor::kOffSectorsPerCluster, 4);
    std::memcpy(&dataStart, d + VhdArcDescriptor::kOffDataStart, 4);
    std::memcpy(&volume, d + VhdArcDescriptor::kOffVolumeSectors, 8);
    std::memcpy(&used, d + VhdArcDescriptor::kOffUsedSectors, 8);
    if ((flags & kVhdArcFlagMounted) != 0 && spc != 0) {
        section->flags = kArchiveVolumeHasClusterMap;
    }
    section->clusterSize = spc;
    section->firstClusterSector = dataStart;
    section->length = m_partLength;
    section->usedSize = used;
    section->volumeSize = volume;
    // The cluster area may not reach past the partition. A data start of 2080 and a volume of
    // 204000 sectors end at 206080, but in a partition of 206000 sectors the end is 206000.
    section->clusterAreaEnd = std::min<uint64_t>(dataStart + volume, m_partLength);
    return 0;
}

uint32_t CVhdArchive::CreateWipeBitmap(int flags, IWipeBitmap** out) {
    // The :: picks the free function, which the method of the same name hides here.
    return ::CreateWipeBitmap(this, flags, out);
}

uint32_t CVhdArchive::ResetSequenceReadWrite() {
    // Dropping the bitmap is what restarts the sequence: the next SequenceReadBlock builds a new
    // one and clears m_tailDone with it.
    if (m_pBitmap != nullptr) {
        m_pBitmap->Destroy();
        m_pBitmap = nullptr;
    }
    m_position = m_runStart = m_runLength = 0;
    return 0;
}

// Each call delivers the next piece of the used clusters: a filled block header and the data,
// always as whole clusters. The buffer must hold the cluster count times the cluster size, and
// kNaEndOfArchive marks the end. It needs a mounted volume. The position between calls is kept in
// m_position, m_runStart and m_runLength.
uint32_t CVhdArchive::SequenceReadBlock(imgblk_* block, uint8_t** data, void* buffer,
                                        _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) {
    if (buffer == nullptr || block == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (m_openCount == 0 || m_pHeader == nullptr || m_pVolume == nullptr ||
        m_pPartBlock == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    const uint32_t spc = 1u << m_clusterShift;
    // The first call after an open or a reset builds the bitmap of used clusters and the part of
    // the block header that stays the same; start sector and cluster count are filled in per block
    // below.
    if (m_pBitmap == nullptr) {
        if (const uint32_t r = CreateWipeBitmap(kWipeBitmapFreeOnly, &m_pBitmap); r != 0) {
            m_pBitmap = nullptr;
            return r;
        }
        m_position = m_runStart = m_runLength = 0;
        m_tailDone = false;
        std::memset(m_blockTemplate, 0, sizeof m_blockTemplate);
        m_blockTemplate[0] = 0x56;
        m_blockTemplate[1] = 0x42;
        std::memcpy(m_blockTemplate + 42, &spc, 4);
    }
    // A new run is looked up only when the last one is used up; a long run is handed out over
    // several calls.
    if (m_runLength == 0) {
        uint64_t first = 0, count = 0;
        uint32_t r =
            m_pBitmap->GetContinuesBlock(m_position, &first, &count, IWipeBitmap::kStateUsed);
        if (r == 1 || count == 0) {
            // The sectors behind the last cluster (NTFS keeps its second
            // boot sector there) belong to the volume too: one last block
            // of whole clusters that ends at the partition's end.
            const uint64_t end = m_dataStart + m_volumeSectors;
            if (m_tailDone || end >= m_partLength || m_volumeSectors == 0) {
                m_tailDone = true;
                return kNaEndOfArchive;
            }
            m_tailDone = true;
            // Rounds the gap up to whole clusters and counts back from the end. With 8 sectors per
            // cluster, end = 204792 and a partition of 204799, the gap of 7 becomes 8, so the
            // block starts at 204791 and repeats one sector of the last cluster.
            const uint64_t tail = ((m_partLength - end + spc - 1) / spc) * spc;
            first = m_partLength > tail ? m_partLength - tail : 0;
            count = m_partLength - first;
            r = 0;
            // The tail may start before the old position; without this step the clipping below
            // would cut the repeated sectors off.
            m_position = first;
        }
        if (r != 0) {
            return r;
        }
        // A run is taken from the position on, whole clusters only.
        if (first < m_position) {
            count -= m_position - first;
            first = m_position;
        }
        m_runStart = first;
        m_runLength = count;
    }
    const uint64_t take = std::min<uint64_t>(m_runLength, kVhdArcBlockSectors);
    // Rounds up, so a piece of 20 sectors at 8 per cluster counts as 3 clusters.
    const uint32_t clusters = uint32_t((take + spc - 1) >> m_clusterShift);
    const uint64_t start = m_runStart;
    std::memcpy(m_blockTemplate + 34, &start, 8);
    m_blockTemplate[2] |= 0x10;
    std::memcpy(m_blockTemplate + 7, &clusters, 4);
    // The position moves on before the data is read, so after a failed read the next call
    // continues with the following block.
    if (m_runLength <= kVhdArcBlockSectors) {
        m_position = m_runStart + m_runLength;
        m_runLength = 0;
    } else {
        m_runStart += kVhdArcBlockSectors;
        m_runLength -= kVhdArcBlockSectors;
    }
    std::memcpy(block, m_blockTemplate, sizeof m_blockTemplate);
    uint64_t bytes = uint64_t(clusters) * spc * 512;
    // The last cluster of a partition may be cut by its end.
    const uint64_t room = m_pPartBlock->GetNumberOfBytes();
    const uint64_t offset = start * 512;
    // Has to be tested first, because room - offset below would wrap around.
    if (offset >= room) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const uint64_t readable = std::min(bytes, room - offset);
    const auto began = std::chrono::steady_clock::now();
    uint32_t r = MapVozError(int32_t(m_pPartBlock->ReadBytes(offset, buffer, size_t(readable), 0)));
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // What lies past the partition's end is filled with zeros, so the caller still gets the full
    // cluster count named in the block header.
    if (readable < bytes) {
        std::memset(static_cast<uint8_t*>(buffer) + readable, 0, size_t(bytes - readable));
    }
    if (data != nullptr) {
        *data = static_cast<uint8_t*>(buffer);
    }
    if (statistic != nullptr) {
        // Hundredths of a second, at least one per block.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        // 37 ms count as 3 and 4 ms as 1. The minimum also keeps readTime from being 0 in the
        // division below, where 1048576 bytes in 4 hundredths give 26214400 bytes per second.
        const uint64_t elapsed = std::max<uint64_t>(uint64_t(spent.count()) / 10, 1);
        statistic->readTime += elapsed;
        statistic->bytesRead += bytes;
        statistic->readRate = statistic->bytesRead * 100 / statistic->readTime;
    }
    if (units != nullptr) {
        *units = clusters;
    }
    return 0;
}
