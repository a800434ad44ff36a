/*
 * Prepares a device with a boot sector at both ends, then runs one volume object after another on
 * it. The constructor sets `device` only when all of that has worked, so a null `device` is what
 * tells the other methods that setup failed. Create and Mount both lead to Open, which drops the
 * running object, makes a fresh one, reads the boot sector and calls Start; the GUID pointer alone
 * decides between a new volume and a mount. A lent allocator and container belong to this class,
 * so Release takes them off the volume object before destroying it.
 */
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_boot.h"

namespace refs3_test {

using namespace VOZD;

std::vector<uint8_t> MakeBootSector(uint64_t deviceBytes, uint32_t clusterSize,
                                    uint32_t bytesPerSector, uint8_t minor, uint32_t flags,
                                    uint64_t serial) {
    std::vector<uint8_t> sector(512, 0);
    auto* boot = reinterpret_cast<RefsBoot*>(sector.data());
    std::memcpy(boot->Signature, "ReFS", 4);
    std::memcpy(boot->RecordTag, "FSRS", 4);
    boot->BootSize = 0x200;
    const uint64_t unit = uint64_t{64} << 20;
    // Rounded down to whole 64 MiB units: a 200 MiB device gives 3 units, 192 MiB, which is 393216
    // sectors of 512 bytes.
    boot->SectorsPerVolume = (deviceBytes / unit * unit) / bytesPerSector;
    boot->BytesPerSector = bytesPerSector;
    boot->SectorsPerCluster = clusterSize / bytesPerSector;
    boot->MajorVersion = 3;
    boot->MinorVersion = minor;
    boot->VolumeFlags = flags;
    boot->SerialNumber = serial;
    // Computed last, since a field changed after it would no longer agree with the stored sum.
    boot->BootCheckSum = boot->CheckSum(boot->BootSize);
    return sector;
}

// Each early return leaves `device` null, so ok() answers false and Open refuses with kErrInvalid.
StartedVolume::StartedVolume(const StartedOptions& opts) : options(opts) {
    // An abort rolls back what it undoes, as on a volume the factory makes.
    Refs3InstallUndoHandlers();
    if (options.deviceBytes == 0) {
        options.deviceBytes = (options.clusterSize == 65536 ? uint64_t{384} : uint64_t{192}) << 20;
    }
    const uint64_t bytes = options.deviceBytes;
    std::unique_ptr<testing_dev::CutDevice> made;
    if (options.backing == Backing::Memory) {
        image.assign(size_t(bytes), 0);
        made = std::make_unique<testing_dev::CutDevice>(&image);
    } else {
        m_dir = std::make_unique<plat::testing::TempDir>();
        if (m_dir->path().empty()) {
            return;
        }
        m_path = *m_dir / "refs3_started.img";
        testing_dev::FileDevice::Options fo;
        fo.size = bytes;
        file = std::make_unique<testing_dev::FileDevice>(m_path, fo);
        if (file->fd < 0) {
            return;
        }
        made = std::make_unique<testing_dev::CutDevice>(file.get());
    }
    const std::vector<uint8_t> boot = MakeBootSector(bytes, options.clusterSize);
    // The second copy takes the device's last 512 bytes, even where the rounded sector count ends
    // before them.
    if (made->WriteBytes(0, boot.data(), boot.size(), 0) != api::kOk ||
        made->WriteBytes(bytes - 512, boot.data(), boot.size(), 0) != api::kOk) {
        return;
    }
    // The two boot sector writes are taken out of the record, so a test counts from the volume's
    // own first write.
    made->writes = 0;
    made->accepted = 0;
    made->spans.clear();
    device = std::move(made);
}

StartedVolume::~StartedVolume() {
    // A test may have left the gate refusing allocations; it is opened again before anything is
    // torn down. The volume object goes first, then the container and allocator it was lent.
    memory.allow = -1;
    Drop();
    if (container != nullptr) {
        container->Destroy();
        container = nullptr;
    }
    if (allocator != nullptr) {
        allocator->Release();
        allocator = nullptr;
    }
}

api::Result StartedVolume::Create() {
    return Open(options.guid, false);
}

api::Result StartedVolume::Mount(bool readOnly) {
    return Open(nullptr, readOnly);
}

// A null `guid` means a mount. When a step fails after the object was made, `fs` stays set; the
// next Open, Shutdown or Drop releases it.
api::Result StartedVolume::Open(const uint8_t* guid, bool readOnly) {
    if (device == nullptr) {
        return api::kErrInvalid;
    }
    Drop();
    fs = CFileSystemRefs::Create(&memory, services.strings, nullptr, services.log);
    if (fs == nullptr) {
        return api::kErrNoMemory;
    }
    ctx = fs->GetVolumeContext();
    fs->AttachDevice(device.get());
    // Set before the boot sector is read and before Start, so both already run under the read-only
    // rule.
    if (readOnly) {
        fs->SetReadOnlyMount(true);
    }
    api::Result status = fs->InitFromBoot(false, nullptr);
    if (status != api::kOk) {
        return status;
    }
    if (options.lendAllocator) {
        // A new volume starts from an empty allocator.
        if (guid != nullptr && allocator != nullptr) {
            allocator->Release();
            allocator = nullptr;
            container->Destroy();
            container = nullptr;
        }
        if (allocator == nullptr) {
            allocator = new (static_cast<api::IBaseMemoryManager*>(&memory))
                BitmapAllocator(&memory, fs->GetClusterCount(), fs->GetClustersPerMetadataPage());
            container = new (static_cast<api::IBaseMemoryManager*>(&memory))
                CmsVolumeContainer(&memory, fs, fs->GetRegionGranularity(), 0, false);
            if (allocator == nullptr || container == nullptr) {
                return api::kErrNoMemory;
            }
            // The boot sector, the first superblock, the three pages the
            // new volume's record names from cluster 36 and the last four
            // clusters stay unused.
            allocator->MarkAllocated(0, 36 + 3 * uint64_t{fs->GetClustersPerMetadataPage()});
            allocator->MarkAllocated(fs->GetClusterCount() - 4, 4);
            // The two checkpoint locations a new volume gets.
            const uint64_t n = fs->GetClusterCount();
            const uint64_t perPage = fs->GetClustersPerMetadataPage();
            // With 49152 clusters and 4 to a page, the places come to 527 and 5929, rounded down
            // to page starts 524 and 5928; a whole page is marked at each.
            for (const uint64_t at : {(n - 36) / 100 + 36, 12 * (n - 36) / 100 + 36}) {
                allocator->MarkAllocated(at - at % perPage, perPage);
            }
        }
        fs->SetAllocators(allocator, allocator, allocator);
        fs->SetVolumeContainer(container);
    }
    // 4096 clusters at 4 KiB, 256 at 64 KiB. A mount passes 0 instead.
    const uint64_t reservation = CreateReservationClusters(options.clusterSize);
    return fs->Start(ctx, guid, guid != nullptr ? reservation : 0, 80, nullptr);
}

api::Result StartedVolume::Shutdown() {
    if (fs == nullptr) {
        return api::kOk;
    }
    api::Result status = api::kOk;
    if (fs->IsStarted()) {
        // The status is kept in a local because Release destroys the object next. An object whose
        // Start failed skips this call and is still released.
        status = fs->Shutdown(ctx, fs->WritesForbidden() ? 2 : 3, nullptr, 0);
    }
    Release();
    return status;
}

void StartedVolume::Drop() {
    if (fs == nullptr) {
        return;
    }
    // No final checkpoint: the object goes as it stands.
    fs->SetReadOnlyMount(true);
    Release();
}

// The lent parts are detached first, so that they outlive the object and the next Open can lend
// them again. `ctx` came from `fs` and is cleared with it.
void StartedVolume::Release() {
    if (fs == nullptr) {
        return;
    }
    if (options.lendAllocator) {
        fs->SetAllocators(nullptr, nullptr, nullptr);
        fs->SetVolumeContainer(nullptr);
    }
    fs->Destroy();
    fs = nullptr;
    ctx = nullptr;
}

// A failed read gives an empty vector, not zeros of the requested length, so callers can tell the
// two apart by size.
std::vector<uint8_t> StartedVolume::ReadBytes(uint64_t offset, uint64_t length) {
    std::vector<uint8_t> out(static_cast<size_t>(length));
    if (device == nullptr || device->ReadBytes(offset, out.data(), out.size(), 0) != api::kOk) {
        out.clear();
    }
    return out;
}

void StartedVolume::WriteBytes(uint64_t offset, const void* data, uint64_t length) {
    if (device != nullptr) {
        device->WriteBytes(offset, data, size_t(length), 0);
    }
}

}  // namespace refs3_test
