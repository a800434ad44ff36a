// A ReFS 3.x volume made with Start and started again, for end-to-end tests:
// a device (memory image or file, behind a device that can lose power)
// holding a boot sector, a volume object created on it with a GUID, shut
// down, and started again (mounted) read-only or read-write, as often as a
// test likes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace refs3_test {

// The boot sector a volume of `clusterSize` clusters gets on a device of
// `deviceBytes`: its sector count covers the device rounded down to whole
// 64 MiB, major version 3, the given minor version and flags.
std::vector<uint8_t> MakeBootSector(uint64_t deviceBytes, uint32_t clusterSize,
                                    uint32_t bytesPerSector = 512, uint8_t minor = 4,
                                    uint32_t flags = 0xA, uint64_t serial = 0x1234ABCD5678EF01);

// The global reservation a new volume is started with: 16 MiB whatever
// the cluster size (4096 clusters of 64 KiB would hold back a whole small
// volume).
inline uint64_t CreateReservationClusters(uint32_t clusterSize) {
    return (uint64_t{16} << 20) / clusterSize;
}

struct StartedOptions {
    uint32_t clusterSize = 4096;
    // Whole 64 MiB units; 0: the smallest volume the volume's own
    // allocators lay out for the cluster size (192 MiB with 4 KiB clusters,
    // the log taking a whole 64 MiB region; 384 MiB with 64 KiB clusters,
    // where a new volume's global reserve of 4096 clusters is 256 MiB). The
    // lent allocator takes 64 MiB.
    uint64_t deviceBytes = 0;
    Backing backing = Backing::Memory;
    uint8_t guid[16] = {0x3C, 0x11, 0x8A, 0x42, 0x90, 0x07, 0x4E, 0x5B,
                        0xA1, 0x66, 0x2D, 0xF0, 0x19, 0x73, 0xC4, 0x0E};
    // The volume makes its own allocators and container. Set, the kit lends each volume object a
    // test allocator and the identity container instead; they outlive it,
    // so a remount in the same process sees what was allocated.
    bool lendAllocator = false;
};

class StartedVolume {
public:
    explicit StartedVolume(const StartedOptions& options = StartedOptions());
    ~StartedVolume();
    StartedVolume(const StartedVolume&) = delete;
    StartedVolume& operator=(const StartedVolume&) = delete;

    // The device was made and holds the boot sector.
    bool ok() const { return device != nullptr; }

    // A new volume object on the device, started with the GUID (a new
    // volume). The object stays until Shutdown.
    api::Result Create();
    // A new volume object on the device, started without a GUID (a mount);
    // readOnly: nothing may be written.
    api::Result Mount(bool readOnly = false);
    // Shutdown of the running object, then its Destroy; the status of
    // Shutdown (0 when none runs).
    api::Result Shutdown();
    // Drops the running object without Shutdown's checkpoints, as a power
    // cut would (the device keeps what reached it).
    void Drop();

    // The device's bytes.
    std::vector<uint8_t> ReadBytes(uint64_t offset, uint64_t length);
    void WriteBytes(uint64_t offset, const void* data, uint64_t length);
    std::vector<uint8_t> ReadClusters(uint64_t first, uint64_t count) {
        return ReadBytes(first * options.clusterSize, count * options.clusterSize);
    }
    const std::string& Path() const { return m_path; }

    StartedOptions options;
    EngineServices services;
    GateMemory memory{services.mm};
    std::vector<uint8_t> image;  // memory backing
    std::unique_ptr<testing_dev::FileDevice> file;
    std::unique_ptr<testing_dev::CutDevice> device;  // what the volume sees
    VOZD::CFileSystemRefs* fs = nullptr;             // the running object, or null
    VOZD::CmsTrCtx* ctx = nullptr;                   // its own context
    BitmapAllocator* allocator = nullptr;            // lent while lendAllocator
    VOZD::CmsVolumeContainer* container = nullptr;   // lent while lendAllocator

private:
    api::Result Open(const uint8_t* guid, bool readOnly);
    void Release();

    std::unique_ptr<plat::testing::TempDir> m_dir;
    std::string m_path;
};

}  // namespace refs3_test
