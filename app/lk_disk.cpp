#include "app/lk_disk.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "app/ui/system_info.h"
#include "base/utf16.h"
#include "mcom/lk_protocol.h"
#include "sipstatus/sip_status.h"

namespace app {

namespace {

// A fixed field's text up to its NUL (or the whole field when it has none:
// the record comes from another process); absent when it is not UTF-8.
template <size_t N>
LkText Text(const char (&field)[N]) {
    const std::string_view text(field, strnlen(field, N));
    std::u16string checked;
    if (!base::Utf8ToUtf16(text, &checked)) {
        return std::nullopt;
    }
    return std::string(text);
}

// SIP as the helper reads it, off inside the installer environment, where
// the running system is no installed one.
bool SipFlag() {
    static std::once_flag once;
    static bool on = false;
    std::call_once(
        once, [] { on = !SystemInfo::isOSInstallEnvironment() && isFileSystemProtectedBySIP(); });
    return on;
}

const LkText& RootDevice() {
    static std::once_flag once;
    static LkText device;
    std::call_once(once, [] { device = SystemInfo::rootDevice(); });
    return device;
}

}  // namespace

LkDisk::LkDisk(const uint8_t* record) {
    lkDiskRecord r;
    std::memcpy(&r, record, sizeof r);
    m_diskName = Text(r.diskName);
    m_leftName = Text(r.leftName);
    m_rightName = Text(r.rightName);
    m_leftBSDName = Text(r.leftBSDName);
    m_rightBSDName = Text(r.rightBSDName);
    m_diskBSDName = Text(r.diskBSDName);
    m_csBsdName = Text(r.CSBSDName);
    // The helper's sizes are signed 64-bit counts that it never makes
    // negative; taken as unsigned, their sums wrap as the helper's would.
    const uint64_t d = r.CSDeadweightSize;
    m_leftSize = r.leftSize + d;
    m_leftSizeMin = r.leftMinSize + d;
    m_leftSizeMax = r.leftMaxSize + d;
    m_leftUsed = r.leftUsed + d;
    m_csDeadweightSize = d;
    m_rightSize = r.rightSize;
    m_rightUsed = r.rightUsed;
    m_diskSize = r.rightSize + r.leftSize;
    m_hasBadLayout = (r.flags & kDiskRecordBadLayout) != 0;
    m_isAPFSContainer = (r.flags & kDiskRecordApfsOrCoreStorage) != 0;
    m_sipEnabled = sipEnabledFor(SipFlag(), RootDevice(), m_leftBSDName, m_csBsdName);
}

std::vector<std::shared_ptr<LkDisk>> LkDisk::disksWithData(const uint8_t* data, size_t length) {
    std::vector<std::shared_ptr<LkDisk>> disks;
    const size_t count = data ? length / sizeof(lkDiskRecord) : 0;
    disks.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        disks.push_back(std::make_shared<LkDisk>(data + i * sizeof(lkDiskRecord)));
    }
    return disks;
}

LkText LkDisk::diskName() const {
    std::lock_guard lock(m_nameLock);
    return m_diskName;
}

void LkDisk::setDiskName(LkText name) {
    std::lock_guard lock(m_nameLock);
    m_diskName = std::move(name);
}

bool LkDisk::sipEnabledFor(bool sipOn, const LkText& rootDevice, const LkText& leftBSDName,
                           const LkText& CSBSDName) {
    if (!sipOn || !rootDevice) {
        return false;
    }
    // statfs names the device by path, the record by BSD name.
    const size_t slash = rootDevice->rfind('/');
    const std::string device =
        slash == std::string::npos ? *rootDevice : rootDevice->substr(slash + 1);
    if (device.empty()) {
        return false;
    }
    return (leftBSDName && *leftBSDName == device) || (CSBSDName && *CSBSDName == device);
}

LkText windowsTypeForIndex(uint8_t index) {
    static const char* const kTypes[] = {"9x", "ME",   "NT4",   "2000",
                                         "XP", "2003", "Vista", "7",
                                         "8",  "8.1",  "10",    "Unknown Future Version"};
    const uint8_t slot = uint8_t(index - 1);
    if (slot > 11) {
        return std::nullopt;
    }
    return std::string(kTypes[slot]);
}

LkHelperSnapshot decodeStateEvent(const LkHelperSnapshot& previous, uint32_t state,
                                  std::vector<uint8_t> blob) {
    LkHelperSnapshot next = previous;
    next.state = state;
    auto data = std::make_shared<const std::vector<uint8_t>>(std::move(blob));
    next.stateData = data;
    if (state != kStateIdle) {
        return next;
    }
    if (data->size() < sizeof(lkStateHeader)) {
        // The helper always sends a header when idle: a shorter blob is
        // read as no disks, and not read at all.
        next.disks = std::make_shared<const LkDiskList>();
        return next;
    }
    lkStateHeader h;
    std::memcpy(&h, data->data(), sizeof h);
    next.bootCampStatus = h.listingStatus;
    next.windowsType = windowsTypeForIndex(h.windowsFlags);
    next.bitLockerFound = h.bitLocker != 0;
    next.APFSFound = h.apfsOrCoreStorage != 0;
    next.fullDiskAccessRequired = h.protectedAccess != 0;
    next.canSetBootable = h.noT2Controller != 0;
    next.disks = std::make_shared<const LkDiskList>(LkDisk::disksWithData(
        data->data() + sizeof(lkStateHeader), data->size() - sizeof(lkStateHeader)));
    return next;
}

}  // namespace app
