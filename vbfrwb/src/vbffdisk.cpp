// Template building from archive parts.
#include "vbfrwb/src/vbffdisk.h"

#include <cstring>

#include "archive/arc_errors.h"
#include "vbfrwb/src/vbfarc.h"

namespace VBF {

const uint8_t s_DefaultModel[40] = {'V', 'B', 'F', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};

namespace {

constexpr uint32_t kTraceMask = 8;
constexpr int32_t kTraceLevel = 4;

// Archive kinds (header byte 28).
constexpr uint8_t kKindPartition = 0;
constexpr uint8_t kKindDisk = 3;
constexpr uint8_t kKindMerged = 5;
constexpr uint8_t kKindDiskMbr = 6;
constexpr uint8_t kKindDiskTrack = 7;
constexpr uint8_t kKindFree = 9;

constexpr uint32_t kNewHeader = 0x20011;  // headers from this version on
constexpr uint64_t kGptReserve = 264192;  // sectors style 3 adds for its tables
// Sizes beyond this are no disk: the products below must not overflow.
constexpr uint64_t kMaxDiskBytes = uint64_t{1} << 62;

constexpr uint32_t kIoctlInfo = fdisk::FDISK_IOCTL_GET_INFO;               // 256
constexpr uint32_t kIoctlPosition = fdisk::FDISK_IOCTL_GET_POSITION;       // 261
constexpr uint32_t kIoctlSetType = fdisk::FDISK_IOCTL_SET_TYPE;            // 267
constexpr uint32_t kIoctlCreate = fdisk::FDISK_IOCTL_CREATE_VOLUME_BASIC;  // 271
constexpr uint32_t kIoctlToGpt = fdisk::FDISK_IOCTL_CONVERT_TO_GPT;        // 280

api::Result Fail(api::ILog* log, api::Result rc, int line) {
    if (log != nullptr) {
        log->Error(int32_t(rc), __FILE__, uint64_t(line));
    }
    return rc;
}

#define VBF_FAIL(rc) Fail(log, (rc), __LINE__)

// A volume header's bytes, every read bounded by its stored length.
class Header {
public:
    explicit Header(const void* h) : m_p(static_cast<const uint8_t*>(h)) {
        if (m_p != nullptr) {
            std::memcpy(&m_length, m_p + 12, 4);
        }
    }
    bool Has(uint32_t offset, uint32_t size) const {
        return m_p != nullptr && uint64_t{offset} + size <= m_length;
    }
    uint8_t U8(uint32_t at) const { return Has(at, 1) ? m_p[at] : 0; }
    uint16_t U16(uint32_t at) const { return uint16_t(Get(at, 2)); }
    uint32_t U32(uint32_t at) const { return uint32_t(Get(at, 4)); }
    uint64_t U64(uint32_t at) const { return Get(at, 8); }
    void Bytes(uint32_t at, uint32_t n, uint8_t* out) const {
        if (Has(at, n)) {
            std::memcpy(out, m_p + at, n);
        } else {
            std::memset(out, 0, n);
        }
    }
    bool Old() const { return U32(4) < kNewHeader; }

private:
    uint64_t Get(uint32_t at, uint32_t n) const {
        uint64_t v = 0;
        if (Has(at, n)) {
            std::memcpy(&v, m_p + at, n);
        }
        return v;
    }
    const uint8_t* m_p;
    uint32_t m_length = 0;
};

// What the builder reads of one part.
struct Work {
    uint8_t kind;
    uint32_t entry;  // layout entry of a partition part
    uint32_t style;
    uint32_t sectorSize;
    // disk
    uint64_t totalSectors;
    uint64_t cylinders;
    uint32_t heads;
    uint32_t sectors;
    uint8_t model[40];
    uint8_t diskId[16];
    // partition
    uint64_t start;
    uint64_t size;
    uint8_t fsType;
    bool primary;
};

bool IsDisk(uint8_t kind) {
    return kind == kKindDisk || kind == kKindDiskMbr || kind == kKindDiskTrack;
}

bool SoundSectorSize(uint32_t s) {
    return s >= 512 && (s & (s - 1)) == 0 && s <= (uint32_t{1} << 25);
}

// Reads part `h`'s fields by kind; false for a header too short for them.
bool ReadWork(const Header& h, Work* w) {
    const bool old = h.Old();
    if (w->kind == kKindPartition) {
        if (!h.Has(old ? 1294 : 2336, 0)) {
            return false;
        }
        w->sectorSize = old ? 512 : h.U32(1325);
        w->start = old ? h.U32(1256) : h.U64(1277);
        w->size = old ? h.U32(1260) : h.U64(1245);
        w->fsType = old ? h.U8(1293) : h.U8(1244);
        w->primary = old ? (h.U32(1242) & 0x4) != 0 : (h.U64(2328) & 1) != 0;
        return true;
    }
    if (!h.Has(old ? 1268 : 1508, 0)) {
        return false;
    }
    if (old) {
        w->totalSectors = h.U32(1248);
        w->cylinders = h.U32(1256);
        w->heads = h.U32(1260);
        w->sectors = h.U32(1264);
        w->sectorSize = 512;
        std::memset(w->model, 0, sizeof w->model);
        std::memcpy(w->model, "VBF archive", 11);
        w->style = 0;
        return true;
    }
    w->cylinders = h.U64(1244);
    w->heads = h.U32(1252);
    w->sectors = h.U32(1256);
    w->sectorSize = h.U32(1264);
    w->totalSectors = h.U64(1268);
    h.Bytes(1310, 40, w->model);
    const uint16_t bits = h.U16(1506);
    w->style = (bits & 1) != 0 ? 2 : (bits & 2) != 0 ? 1 : (bits & 4) != 0 ? 3 : 0;
    if (w->style == 3) {
        h.Bytes(5610, 16, w->diskId);
    } else if (w->style == 1) {
        h.Bytes(6122, 16, w->diskId);
    }
    return true;
}

void SetGeometry(VbfLayout* l, uint64_t size) {
    l->TotalSectors = size;
    if (size == 0) {
        l->Sectors = 0;
        l->Heads = 0;
        l->Cylinders = 0;
        return;
    }
    l->Sectors = 63;
    l->Heads = HeadsFor(size);
    l->Cylinders = size / (uint64_t{l->Heads} * 63);
}

uint8_t MbrType(uint8_t code) {
    switch (code) {
        case 0:
            return 0x04;
        case 1:
            return 0x01;
        case 2:
            return 0x0B;
        case 3:
        case 4:
            return 0x07;
        default:
            return 0x00;
    }
}

// The start sector an item of the tree reports; false on failure.
bool StartOf(fdisk::IFDiskItem* item, uint64_t* start) {
    uint8_t out[16] = {};
    size_t returned = 0;
    if (item == nullptr ||
        item->IoCtl(kIoctlPosition, nullptr, 0, out, sizeof out, &returned) != 0) {
        return false;
    }
    std::memcpy(start, out, 8);
    return true;
}

uint32_t IndexAmongSiblings(fdisk::IFDiskItem* item) {
    uint32_t n = 0;
    for (fdisk::IFDiskItem* p = item->GetPrev(); p != nullptr; p = p->GetPrev()) {
        ++n;
    }
    return n;
}

fdisk::IFDiskItem* NthChild(fdisk::IFDiskItem* parent, uint32_t n) {
    fdisk::IFDiskItem* c = parent != nullptr ? parent->GetChild() : nullptr;
    while (c != nullptr && n-- != 0) {
        c = c->GetNext();
    }
    return c;
}

// Puts the placed parts back into their slots and frees the layout.
void Undo(api::IMemoryManager* mm, VbfPart** parts, uint32_t count, const Work* work,
          VbfLayout* layout) {
    if (layout != nullptr && work != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            if (work[i].entry != ~uint32_t{0} && work[i].entry < layout->PartCount &&
                parts[i] == nullptr) {
                parts[i] = layout->Parts[work[i].entry].part;
            }
        }
    }
    mm->Free(layout);
}

}  // namespace

uint32_t HeadsFor(uint64_t sectors) {
    if (sectors == 0) {
        return 0;
    }
    return sectors > 8321024   ? 255
           : sectors > 4192256 ? 128
           : sectors > 2127872 ? 64
           : sectors > 1095680 ? 32
                               : 16;
}

void FillDiskInformation(const VbfLayout& layout, api::DISK_INFORMATION* info) {
    std::memset(info, 0, sizeof *info);
    info->cylinders = layout.Cylinders;
    info->mediaType = 12;
    info->tracksPerCylinder = layout.Heads;
    info->sectorsPerTrack = layout.Sectors;
    info->bytesPerSector = layout.SectorSize;
    info->totalSectors = layout.TotalSectors;
    std::memcpy(info->description, layout.Model, sizeof info->description);
}

VirtualRWBlock::VirtualRWBlock(api::ILog* log, VbfRW* overlay, const VbfLayout* layout,
                               const uint8_t id[16])
    : m_log(log), m_overlay(overlay), m_layout(layout) {
    std::memcpy(m_id, id, sizeof m_id);
}

uint32_t VirtualRWBlock::GetSectorSize() const {
    return m_layout->SectorSize;
}

uint64_t VirtualRWBlock::GetNumberOfBytes() const {
    return uint64_t{m_layout->SectorSize} * m_layout->TotalSectors;
}

api::Result VirtualRWBlock::DiscardRange(const uint64_t&, const uint64_t&) {
    return api::kErrNotSupported;
}

api::Result VirtualRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                      uint32_t) {
    api::ILog* log = m_log;
    const api::Result rc = m_overlay->ReadBytes(offset, buffer, length);
    return rc != 0 ? (VBF_FAIL(rc), ~api::Result{0}) : api::kOk;
}

api::Result VirtualRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                       uint32_t) {
    api::ILog* log = m_log;
    const api::Result rc = m_overlay->WriteBytes(offset, buffer, length);
    return rc != 0 ? (VBF_FAIL(rc), ~api::Result{0}) : api::kOk;
}

api::Result VirtualRWBlock::Flush(uint32_t) {
    return api::kOk;
}

api::Result VirtualRWBlock::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                                      size_t* returned) {
    api::ILog* log = m_log;
    if (returned != nullptr) {
        *returned = 0;
    }
    if (code == api::RWIOCTL_NEW_GUID) {
        if (out == nullptr || outLength < sizeof m_id) {
            return VBF_FAIL(api::kErrInvalid);
        }
        std::memcpy(out, m_id, sizeof m_id);
        return api::kOk;
    }
    if (code == api::RWIOCTL_GET_DISK_INFO) {
        if (out == nullptr || outLength < sizeof(api::DISK_INFORMATION)) {
            return VBF_FAIL(api::kErrInvalid);
        }
        FillDiskInformation(*m_layout, static_cast<api::DISK_INFORMATION*>(out));
        if (returned != nullptr) {
            *returned = sizeof(api::DISK_INFORMATION);
        }
        return api::kOk;
    }
    return api::kErrNotSupported;
}

api::Result VirtualRWBlock::Close() {
    return api::kErrNotSupported;
}

api::Result CreateBasicVolume(api::ILog* log, const fdisk::FDISK_CREATE_VOLUME_BASIC* volume,
                              fdisk::IFDiskItem* item, fdisk::IFDiskItem** out,
                              fdisk::FDISK_ITEM* info) {
    if (volume == nullptr || item == nullptr || out == nullptr) {
        return VBF_FAIL(kNaBadParam);
    }
    *out = nullptr;
    fdisk::IFDiskManager* manager = item->GetFDiskManager();
    if (manager == nullptr) {
        return VBF_FAIL(kNaBadParam);
    }
    // Where the item lies, by position: the tree is rebuilt on refresh.
    const uint32_t index = IndexAmongSiblings(item);
    fdisk::IFDiskItem* parent = item->GetParent();
    fdisk::IFDiskItem* disk = parent;
    bool inside = false;
    uint32_t container = 0;
    if (parent != nullptr && parent->GetParent() != nullptr &&
        parent->GetParent()->GetParent() != nullptr) {
        inside = true;
        container = IndexAmongSiblings(parent);
        disk = parent->GetParent();
    }
    const uint32_t diskIndex = disk != nullptr ? IndexAmongSiblings(disk) : 0;

    uint8_t made[sizeof(api::PARTITION_INFORMATION_EX)] = {};
    size_t returned = 0;
    api::Result rc =
        item->IoCtl(kIoctlCreate, volume, sizeof *volume, made, sizeof made, &returned);
    if (rc != 0) {
        if (log != nullptr) {
            log->Trace(kTraceMask, kTraceLevel, "Cannot create volume: 0x%x", rc);
        }
        return VBF_FAIL(kNaInternal);
    }
    if (manager->Refresh() != 0) {
        return VBF_FAIL(kNaInternal);
    }
    fdisk::IFDiskItem* root = manager->GetRootItem();
    fdisk::IFDiskItem* parentNow = NthChild(root, diskIndex);
    if (inside) {
        parentNow = NthChild(parentNow, container);
    }
    fdisk::IFDiskItem* at = nullptr;
    api::PARTITION_INFORMATION_EX created{};
    std::memcpy(&created, made, sizeof created);
    const uint32_t sectorSize =
        manager->GetDiskRW(0) != nullptr ? manager->GetDiskRW(0)->GetSectorSize() : 0;
    if (returned >= sizeof created && sectorSize != 0 && created.StartingOffset >= 0) {
        // Found again by the start the library reports for it: whether a
        // free region is left before it is the library's choice.
        const uint64_t want = uint64_t(created.StartingOffset) / sectorSize;
        for (fdisk::IFDiskItem* c = parentNow != nullptr ? parentNow->GetChild() : nullptr;
             c != nullptr && at == nullptr; c = c->GetNext()) {
            uint64_t start = 0;
            if (StartOf(c, &start) && start == want && c->GetChild() == nullptr) {
                at = c;
            }
        }
    }
    if (at == nullptr) {
        at = NthChild(parentNow, index + (volume->Offset != 0 ? 1 : 0));
    }
    if (at == nullptr) {
        return VBF_FAIL(kNaBadParam);
    }
    if (info != nullptr) {
        std::memset(info, 0, sizeof *info);
        if (at->IoCtl(kIoctlInfo, nullptr, 0, info, sizeof *info, &returned) != 0) {
            return VBF_FAIL(kNaInternal);
        }
    }
    *out = at;
    return kNaOk;
}

api::Result BuildTemplate(api::IMemoryManager* mm, api::ILog* log, uint32_t count, VbfPart** parts,
                          VbfRW** overlay, VbfLayout** layout) {
    if (overlay != nullptr) {
        *overlay = nullptr;
    }
    if (layout != nullptr) {
        *layout = nullptr;
    }
    if (count == 0 || mm == nullptr || parts == nullptr || overlay == nullptr ||
        layout == nullptr) {
        return VBF_FAIL(kNaBadParam);
    }
    VbfRW* ov = nullptr;
    api::Result rc = CreateRW(mm, log, &ov);
    if (rc != 0) {
        return VBF_FAIL(rc);
    }
    uint8_t arcIds[16] = {};
    auto* work = static_cast<Work*>(mm->Malloc(sizeof(Work) * size_t(count), 0));
    if (work == nullptr) {
        ov->Destroy();
        return VBF_FAIL(kNaOutOfMemory);
    }
    std::memset(work, 0, sizeof(Work) * size_t(count));
    VbfLayout* l = nullptr;
    fdisk::IFDiskManager* manager = nullptr;

    // Any failure from here undoes what was done.
    auto failed = [&](api::Result code, int line) {
        if (manager != nullptr) {
            manager->Release();
        }
        Undo(mm, parts, count, work, l);
        mm->Free(work);
        ov->Destroy();
        return Fail(log, code, line);
    };

    uint32_t common = 0;
    int32_t firstDisk = -1;
    uint32_t partitions = 0;
    for (uint32_t i = 0; i < count; ++i) {
        work[i].entry = ~uint32_t{0};
        if (parts[i] == nullptr || parts[i]->GetHdr() == nullptr) {
            return failed(kNaBadParam, __LINE__);
        }
        const Header h(parts[i]->GetHdr());
        h.Bytes(216, 8, arcIds + (i % 2 == 0 ? 8 : 0));
        Work& w = work[i];
        w.kind = h.U8(28);
        if (w.kind == kKindMerged || w.kind == kKindFree) {
            if (i == 0) {
                common = 512;
            }
            continue;
        }
        if (w.kind != kKindPartition && !IsDisk(w.kind)) {
            return failed(kNaUnsupported, __LINE__);
        }
        // The sectors the part moves are those of its archive: a header
        // field that says otherwise would size every buffer wrongly.
        const uint32_t shift = h.U8(240) & 0x3F;
        const uint64_t moved = shift == 0 ? 512 : shift < 32 ? uint64_t{1} << shift : 0;
        if (!ReadWork(h, &w) || !SoundSectorSize(w.sectorSize) || moved != w.sectorSize) {
            return failed(kNaUnsupported, __LINE__);
        }
        if (i == 0) {
            common = w.sectorSize;
        }
        if (w.sectorSize != common) {
            return failed(kNaUnsupported, __LINE__);
        }
        if (w.kind == kKindPartition) {
            // Every later product (sectors x sector size, sums) stays in 64
            // bits when each size and start does.
            if (w.size == 0 || w.size > kMaxDiskBytes / w.sectorSize / 4 ||
                w.start > kMaxDiskBytes / w.sectorSize / 4) {
                return failed(kNaUnsupported, __LINE__);
            }
            ++partitions;
        } else {
            if (w.totalSectors > kMaxDiskBytes / w.sectorSize) {
                return failed(kNaUnsupported, __LINE__);
            }
            if (firstDisk < 0) {
                firstDisk = int32_t(i);
            }
        }
    }

    const size_t bytes = LayoutBytes(partitions == 0 ? 1 : partitions);
    l = static_cast<VbfLayout*>(mm->Malloc(bytes, 0));
    if (l == nullptr) {
        return failed(kNaOutOfMemory, __LINE__);
    }
    std::memset(l, 0, bytes);
    const Work* disk = firstDisk >= 0 ? &work[firstDisk] : nullptr;
    uint32_t style = 0;
    l->SectorSize = common;
    if (disk != nullptr) {
        style = disk->style;
        l->TotalSectors = disk->totalSectors;
        l->Cylinders = disk->cylinders;
        l->Heads = disk->heads;
        l->Sectors = disk->sectors;
        std::memcpy(l->Model, disk->model, sizeof l->Model);
        // A geometry no disk can have (the partitioning library computes
        // with it) is replaced by the one of the disk's size.
        if (l->Heads == 0 || l->Heads > 255 || l->Sectors == 0 || l->Sectors > 63) {
            SetGeometry(l, l->TotalSectors);
        }
    }
    // Entry order is array order (the partitions come sorted by start).
    uint32_t* partOf = nullptr;  // entry -> array index
    if (partitions != 0) {
        partOf = static_cast<uint32_t*>(mm->Malloc(sizeof(uint32_t) * partitions, 0));
        if (partOf == nullptr) {
            return failed(kNaOutOfMemory, __LINE__);
        }
    }
    auto failedWith = [&](api::Result code, int line) {
        mm->Free(partOf);
        return failed(code, line);
    };
    for (uint32_t i = 0; i < count; ++i) {
        if (work[i].kind != kKindPartition) {
            continue;
        }
        const uint32_t e = l->PartCount++;
        l->Parts[e].part = parts[i];
        l->Parts[e].size = work[i].size;
        l->Parts[e].start = 0;
        parts[i] = nullptr;
        work[i].entry = e;
        partOf[e] = i;
    }

    if (partitions == 0) {
        l->PartCount = 1;
        l->Parts[0].part = parts[0];
        l->Parts[0].size = l->TotalSectors;
        l->Parts[0].start = 0;
        parts[0] = nullptr;
        work[0].entry = 0;
        mm->Free(work);
        *overlay = ov;
        *layout = l;
        return kNaOk;
    }
    if (style == 1 || style == 2) {
        return failedWith(kNaUnsupported, __LINE__);
    }

    uint64_t required = 0;
    for (uint32_t e = 0; e < l->PartCount; ++e) {
        required += l->Parts[e].size;
    }
    if (style == 3) {
        required += kGptReserve;
    }

    // Placement: where each partition goes when no disk archive tells, and
    // the room the disk needs; the logical partitions' run becomes the
    // extended partition.
    uint64_t runLength = 0;
    if (style == 0) {
        // A disk that gave no geometry (of size 0) is placed as a disk
        // without a disk archive is.
        const bool own = disk != nullptr && l->Heads != 0;
        const uint32_t heads = own ? l->Heads : HeadsFor(required);
        const uint32_t spt = own ? l->Sectors : (required == 0 ? 0 : 63);
        const uint64_t cylinder = uint64_t{heads} * spt;
        uint64_t position = 0;
        uint64_t runStart = 0;
        bool inRun = false;
        bool ended = false;
        for (uint32_t e = 0; e < l->PartCount; ++e) {
            Work& w = work[partOf[e]];
            if (!w.primary && !inRun) {
                inRun = true;
                runStart = position;
                if (e % 4 == 0) {
                    position += cylinder;
                }
            } else if (w.primary && inRun) {
                inRun = false;
                if (!ended) {
                    runLength = position - runStart;
                    ended = true;
                }
            }
            position += spt;
            // Up to the next cylinder: rounding down would place this
            // partition over the end of the one before it.
            if (e > 0 && cylinder != 0) {
                position = (position + cylinder - 1) / cylinder * cylinder;
            }
            if (disk == nullptr) {
                w.start = position;
            } else if (w.start > position) {
                position = w.start;
            }
            position += w.size;
        }
        if (!ended && inRun) {
            runLength = position - runStart;
        }
        required = position;
    }

    if (disk == nullptr) {
        std::memcpy(l->Model, s_DefaultModel, sizeof l->Model);
        SetGeometry(l, required);
    } else if (l->TotalSectors < required) {
        SetGeometry(l, required);
    }

    const uint8_t zeroId[16] = {};
    VirtualRWBlock device(log, ov, l, disk != nullptr ? disk->diskId : zeroId);
    api::IDeviceRWBlock* devices[1] = {&device};
    if (CreateFDisk(devices, 1, mm, log, &manager) != 0 || manager == nullptr) {
        manager = nullptr;
        return failedWith(kNaBadParam, __LINE__);
    }
    fdisk::IFDiskItem* root = manager->GetRootItem();
    if (style == 3) {
        fdisk::IFDiskItem* d = root != nullptr ? root->GetChild() : nullptr;
        size_t returned = 0;
        if (d == nullptr ||
            d->IoCtl(kIoctlToGpt, arcIds, sizeof arcIds, nullptr, 0, &returned) != 0) {
            return failedWith(kNaInternal, __LINE__);
        }
        // The conversion replaces the disk's item.
        root = manager->GetRootItem();
    }
    fdisk::IFDiskItem* diskItem = root != nullptr ? root->GetChild() : nullptr;
    fdisk::IFDiskItem* current = diskItem != nullptr ? diskItem->GetChild() : nullptr;
    if (style == 3 && current != nullptr) {
        // The first item of a GPT disk is the area its tables hold.
        current = current->GetNext();
    }
    if (current == nullptr) {
        return failedWith(style == 3 ? kNaInternal : kNaBadParam, __LINE__);
    }
    const uint64_t ss = l->SectorSize;
    const uint64_t cylinderBytes = ss * l->Sectors * l->Heads;
    fdisk::IFDiskItem* extended = nullptr;
    for (uint32_t e = 0; e < l->PartCount; ++e) {
        Work& w = work[partOf[e]];
        if (style == 0 && !w.primary && extended == nullptr) {
            fdisk::FDISK_CREATE_VOLUME_BASIC ext{0, runLength * ss, 0,
                                                 fdisk::BASIC_VOLUME_EXTENDED};
            fdisk::IFDiskItem* made = nullptr;
            rc = CreateBasicVolume(log, &ext, current, &made, nullptr);
            if (rc != 0) {
                return failedWith(rc, __LINE__);
            }
            extended = made;
            current = made->GetChild();
            if (current == nullptr) {
                return failedWith(kNaBadParam, __LINE__);
            }
        } else if (style == 0 && w.primary && extended != nullptr) {
            current = extended->GetNext();
            extended = nullptr;
            if (current == nullptr) {
                return failedWith(kNaBadParam, __LINE__);
            }
        }
        // Offsets count from the free region's own start, so that a part
        // keeps the start its header gives where the region allows it.
        uint64_t freeStart = 0;
        if (!StartOf(current, &freeStart)) {
            return failedWith(kNaInternal, __LINE__);
        }
        fdisk::FDISK_CREATE_VOLUME_BASIC v{};
        v.Offset = w.start > freeStart ? (w.start - freeStart) * ss : 0;
        if (style == 0 && cylinderBytes != 0) {
            v.Offset = v.Offset / cylinderBytes * cylinderBytes;
        }
        v.Size = w.size * ss;
        v.VolumeType =
            style == 3 || w.primary ? fdisk::BASIC_VOLUME_PRIMARY : fdisk::BASIC_VOLUME_LOGICAL;
        fdisk::IFDiskItem* made = nullptr;
        fdisk::FDISK_ITEM info{};
        rc = CreateBasicVolume(log, &v, current, &made, &info);
        if (rc != 0) {
            return failedWith(rc, __LINE__);
        }
        // A volume the library made smaller than the archive would cut the
        // partition's last sectors off the disk.
        if (info.Partition.PartitionLength < 0 ||
            uint64_t(info.Partition.PartitionLength) < v.Size) {
            return failedWith(kNaInternal, __LINE__);
        }
        if (style == 0) {
            const uint8_t type = MbrType(w.fsType);
            size_t returned = 0;
            if (made->IoCtl(kIoctlSetType, &type, 1, nullptr, 0, &returned) != 0 &&
                log != nullptr) {
                log->Trace(kTraceMask, kTraceLevel, "Cannot set partition type!");
            }
        }
        if (extended != nullptr) {
            // The refresh rebuilt the tree: the container is the new one.
            extended = made->GetParent();
        }
        uint64_t start = 0;
        if (!StartOf(made, &start)) {
            return failedWith(kNaInternal, __LINE__);
        }
        l->Parts[e].start = start;
        current = made->GetNext();
        if (current == nullptr && extended != nullptr) {
            current = extended->GetNext();
            extended = nullptr;
        }
        if (current == nullptr && e + 1 < l->PartCount) {
            return failedWith(kNaBadParam, __LINE__);
        }
    }
    manager->Release();
    manager = nullptr;
    // The block reads every part where its entry says: entries that overlap
    // or pass the disk's end would show wrong sectors, whatever placed them.
    for (uint32_t e = 0; e < l->PartCount; ++e) {
        const VbfArcLayout& entry = l->Parts[e];
        if ((e != 0 && entry.start < l->Parts[e - 1].start + l->Parts[e - 1].size) ||
            entry.start + entry.size > l->TotalSectors) {
            if (log != nullptr) {
                log->Trace(kTraceMask, kTraceLevel, "Volume %u placed out of order", e);
            }
            return failedWith(kNaInternal, __LINE__);
        }
    }

    // The boot area of a disk archive that keeps one, under the new table.
    for (uint32_t i = 0; i < count; ++i) {
        if (work[i].kind != kKindDiskMbr && work[i].kind != kKindDiskTrack) {
            continue;
        }
        // Behind a GPT's protective MBR the track holds the new tables (and
        // their zero entries): only the first sector is the boot area there.
        const uint64_t sectors =
            work[i].kind == kKindDiskMbr || style == 3 ? 1 : (l->Sectors != 0 ? l->Sectors : 1);
        const size_t n = size_t(sectors * ss);
        auto* boot = static_cast<uint8_t*>(mm->Malloc(n, 0));
        auto* have = static_cast<uint8_t*>(mm->Malloc(n, 0));
        if (boot == nullptr || have == nullptr) {
            mm->Free(boot);
            mm->Free(have);
            return failedWith(kNaOutOfMemory, __LINE__);
        }
        VbfPart* source = parts[i];
        rc = source->ReadSectors(0, boot, uint32_t(sectors));
        if (rc == 0) {
            rc = ov->ReadBytes(0, have, n);
        }
        if (rc == 0) {
            std::memcpy(boot + 446, have + 446, 64);
            // Sectors the library wrote (the GPT header behind the MBR)
            // stay as it wrote them.
            for (uint64_t s = 1; s < sectors; ++s) {
                const uint8_t* mine = have + s * ss;
                bool empty = true;
                for (uint64_t b = 0; b < ss && empty; ++b) {
                    empty = mine[b] == 0;
                }
                if (!empty) {
                    std::memcpy(boot + s * ss, mine, size_t(ss));
                }
            }
            rc = ov->WriteBytes(0, boot, n);
        }
        mm->Free(boot);
        mm->Free(have);
        if (rc != 0) {
            return failedWith(rc, __LINE__);
        }
    }

    mm->Free(partOf);
    mm->Free(work);
    *overlay = ov;
    *layout = l;
    return kNaOk;
}

}  // namespace VBF
