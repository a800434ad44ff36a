// A blank disk gets a partition table of its own before anything is put on
// it: the table, the boot code and a signature that no other disk carries.
#include <algorithm>
#include <vector>

#include "break_guard.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "part.h"
#include "runtime/log_api.h"

namespace {

constexpr uint64_t kBlankArea = 1048576;

}  // namespace

uint32_t CDisk::InitDiskIfEmpty(int allowGpt, int toGpt) {
    if ((m_diskFlags & kDiskFlagRemovable) == 0 && GetFirstNotFreePartition() != nullptr) {
        return 0;
    }
    if ((m_diskFlags & (kDiskFlagOffline | kDiskFlagReadOnly)) != 0 || IsMBRAbsent() ||
        IsDynamic()) {
        return 0;
    }
    const bool mbr = DiskType == kDiskMbr;
    if (!mbr && !(DiskType == kDiskGpt && (allowGpt != 0 || DiskRetained != 0))) {
        return 0;
    }
    // Virtual mode only decides: a planning pass leaves the disk as it is.
    if (m_writeEnable == 0 || GetMbrID() != 0) {
        return 0;
    }
    const uint32_t bps = GetSectorSize();
    if (bps < 512 || bps % 512 != 0) {
        return 0;
    }
    // Anything but zeros may be data the model does not know: left alone.
    const uint64_t sectors = std::min<uint64_t>(kBlankArea / bps, GetSize());
    std::vector<uint8_t> area(bps * 64);
    for (uint64_t at = 0; at < sectors;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(64, sectors - at));
        if (DirectReadWrite(true, at, n, area.data(), false) != 0) {
            return 0;
        }
        if (std::any_of(area.begin(), area.begin() + size_t(n) * bps,
                        [](uint8_t b) { return b != 0; })) {
            return 0;
        }
        at += n;
    }
    BreakGuard guard(Layers().Disks());
    const bool convert = toGpt != 0 && mbr;
    // The signature goes first: a cut before the table leaves a disk that
    // is no longer blank and gets its table from the next commit, never a
    // table without a signature.
    uint32_t r = 0;
    if (!convert) {
        logprintf("Fix empty MBR ID for disk %u\n", GetDiskNumber());
        r = SetMbrID(GetUniqueMbrID(), 0);
    }
    if (r == 0) {
        r = Commit(1, 1);
    }
    if (r != 0 || !convert) {
        return r;
    }
    logprintf("Convert empty MBR disk %u to Basic GPT\n", GetDiskNumber());
    r = ConvertToBasicGpt(0, 1, 0);
    return r == 0 ? 1 : r;
}
