// The Boot Camp disks as the application sees them, and the helper-wide
// facts, both decoded from the helper's state blob (mcom/lk_protocol.h
// gives its layout; nothing else here restates it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

// A text of the blob: absent when its field is not valid UTF-8.
using LkText = std::optional<std::string>;

// One disk record of the blob. Everything but the disk name is fixed at
// construction; an object may be read from any thread.
class LkDisk {
public:
    // Reads one whole record (lkDiskRecord's size) at `record`; nothing
    // keeps the pointer.
    explicit LkDisk(const uint8_t* record);
    LkDisk(const LkDisk&) = delete;
    LkDisk& operator=(const LkDisk&) = delete;

    // One disk per whole record of `data` (the records without the state
    // header), in order; trailing bytes that fill no record are ignored.
    static std::vector<std::shared_ptr<LkDisk>> disksWithData(const uint8_t* data, size_t length);
    static std::vector<std::shared_ptr<LkDisk>> disksWithData(const std::vector<uint8_t>& data) {
        return disksWithData(data.data(), data.size());
    }

    bool hasBadLayout() const { return m_hasBadLayout; }
    // SIP guards the file system and this disk's left side (itself or its
    // CoreStorage volume) is the running system's root volume.
    bool SIPEnabled() const { return m_sipEnabled; }
    bool isAPFSContainer() const { return m_isAPFSContainer; }

    LkText diskName() const;
    void setDiskName(LkText name);
    const LkText& leftName() const { return m_leftName; }
    const LkText& rightName() const { return m_rightName; }

    // The left values include the CoreStorage overhead; diskSize does not
    // (diskSize = leftSize - CSDeadweightSize + rightSize).
    uint64_t diskSize() const { return m_diskSize; }
    uint64_t leftSize() const { return m_leftSize; }
    uint64_t leftSizeMin() const { return m_leftSizeMin; }
    uint64_t leftSizeMax() const { return m_leftSizeMax; }
    uint64_t leftUsed() const { return m_leftUsed; }
    uint64_t CSDeadweightSize() const { return m_csDeadweightSize; }
    uint64_t rightSize() const { return m_rightSize; }
    uint64_t rightUsed() const { return m_rightUsed; }

    const LkText& leftBSDName() const { return m_leftBSDName; }
    const LkText& rightBSDName() const { return m_rightBSDName; }
    const LkText& diskBSDName() const { return m_diskBSDName; }
    // Empty when the left side is no CoreStorage volume.
    const LkText& CSBSDName() const { return m_csBsdName; }

    // The rule behind SIPEnabled: with SIP on, the last path component of
    // the root device ("/dev/disk1s1" gives "disk1s1") equals the left BSD
    // name or, failing that, the CoreStorage volume's.
    static bool sipEnabledFor(bool sipOn, const LkText& rootDevice, const LkText& leftBSDName,
                              const LkText& CSBSDName);

private:
    bool m_hasBadLayout = false;
    bool m_sipEnabled = false;
    bool m_isAPFSContainer = false;
    mutable std::mutex m_nameLock;
    LkText m_diskName;
    LkText m_leftName;
    LkText m_rightName;
    uint64_t m_diskSize = 0;
    uint64_t m_leftSize = 0;
    uint64_t m_leftSizeMin = 0;
    uint64_t m_leftSizeMax = 0;
    uint64_t m_leftUsed = 0;
    uint64_t m_csDeadweightSize = 0;
    uint64_t m_rightSize = 0;
    uint64_t m_rightUsed = 0;
    LkText m_leftBSDName;
    LkText m_rightBSDName;
    LkText m_diskBSDName;
    LkText m_csBsdName;
};

using LkDiskList = std::vector<std::shared_ptr<LkDisk>>;

// The state the helper client holds: the last state event, and what the
// last idle one said. A value: the client swaps whole snapshots and hands
// them to the main thread as they stand.
struct LkHelperSnapshot {
    uint32_t state = 0;  // 0 initialising, 1 idle, 2 busy
    // The last blob received, whatever the state.
    std::shared_ptr<const std::vector<uint8_t>> stateData;
    uint32_t bootCampStatus = 0;
    // "9x" ... "10", "Unknown Future Version"; absent for index 0 or 13 on.
    LkText windowsType;
    bool bitLockerFound = false;
    bool APFSFound = false;
    bool fullDiskAccessRequired = false;
    bool canSetBootable = false;
    std::shared_ptr<const LkDiskList> disks = std::make_shared<const LkDiskList>();
};

// The text of a Windows version index of the state header.
LkText windowsTypeForIndex(uint8_t index);

// What setState:stateData: makes of a state event: `state` and the blob
// replace the previous ones; only in the idle state (1) are the header's
// values and the disks decoded anew (the disks replaced, never merged). An
// idle blob shorter than the header is not read: it gives no disks and
// leaves the header's values as they were.
LkHelperSnapshot decodeStateEvent(const LkHelperSnapshot& previous, uint32_t state,
                                  std::vector<uint8_t> blob);

}  // namespace app
