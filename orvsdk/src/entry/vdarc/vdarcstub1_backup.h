// What the full backup and the increment share: record fields, the drive
// requests, the descriptors of a source disk and the connected drives
// that are given back whatever happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orv/acts.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarcsupp_select.h"

class CDisk;
class CLogFile;
class CModelRoot;

namespace vdbackup {

inline uint32_t Get32(const uint8_t* p, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, p + at, 4);
    return v;
}
inline uint64_t Get64(const uint8_t* p, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, p + at, 8);
    return v;
}
inline void Put32(uint8_t* p, size_t at, uint32_t v) {
    std::memcpy(p + at, &v, 4);
}
inline void Put64(uint8_t* p, size_t at, uint64_t v) {
    std::memcpy(p + at, &v, 8);
}
// A NUL-ended text of a fixed field; an unended one is cut at the field.
inline std::string Text(const uint8_t* p, size_t at, size_t size) {
    const char* c = reinterpret_cast<const char*>(p + at);
    return std::string(c, strnlen(c, size));
}

// The size in bytes of the drive a disk is copied into: its sectors,
// rounded up past the next whole cylinder for a basic partitioned disk
// with a geometry, times its sector size.
uint64_t DriveBytes(CDisk* disk);

// A VHD drive's size grown to whole cylinders of its footer's geometry:
// readers that size a VHD by that geometry see the whole disk.
uint64_t VhdDriveBytes(uint64_t bytes);

// The request that creates one new drive (kind 2) at `path`, of `bytes`.
void FillDriveRequest(_VIRTUAL_DRIVE_INFO* info, const _STUB_FILE_INFO* folderLocation,
                      const std::string& path, uint64_t bytes);

// The request that connects `paths` as disks (open flags 8), with the
// password when one is given.
std::vector<uint8_t> ConnectRequest(const _STUB_FILE_INFO* folderLocation,
                                    const std::vector<std::string>& paths,
                                    const std::string& password);

// The descriptor of a source disk and those of its used partitions,
// logical ones and the extended one included.
uint32_t DescribeDisk(CDisk* disk, const VD_ArcSupp::SelectList* selection,
                      VD_ArcCore::DiskBList* diskDescs, VD_ArcCore::PartBList* partDescs,
                      bool dedupNewPartitions, VD_Arc::_VDArcDisk* parentDisk);

// Connected drives, disconnected when the holder goes.
class ConnectedDrives {
public:
    ConnectedDrives(CModelRoot* manager, size_t count) : m_manager(manager), m_disks(count) {}
    ConnectedDrives(const ConnectedDrives&) = delete;
    ConnectedDrives& operator=(const ConnectedDrives&) = delete;
    ~ConnectedDrives() { Disconnect(); }
    CDisk** Data() { return m_disks.data(); }
    size_t Count() const { return m_disks.size(); }
    // 0, or the first failure of a disconnection.
    uint32_t Disconnect();

private:
    CModelRoot* m_manager;
    std::vector<CDisk*> m_disks;
    bool m_done = false;
};

// The archive password of a request's container settings, wiped when the
// holder goes.
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();
    void Set(const uint8_t* field, size_t size);
    const std::string& Get() const { return m_text; }
    bool Empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

}  // namespace vdbackup
