// The first NTFS defragmenter's order of files.
#include <utility>

#include "vozd/src/fs_options.h"
#include "vozd/src/ntfs/ntdefrag.h"

namespace VOZD {

namespace {

constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kMftRecord = 0;

}  // namespace

// Both arguments are indexes into the parallel arrays items and records. A negative result puts a
// before b, and 0 leaves the two unordered. The record tests come ahead of the options, so no
// ordering can displace $Boot and $MFT.
int NtfsDefragOrder::CmpItemsEx(size_t a, size_t b, void* order) {
    const auto* o = static_cast<const NtfsDefragOrder*>(order);
    const uint32_t ra = o->records[a];
    const uint32_t rb = o->records[b];
    // $Boot cannot move and $MFT comes right after it.
    if (ra == kBootRecord)
        return -1;
    if (rb == kBootRecord)
        return 1;
    if (ra == kMftRecord)
        return -1;
    if (rb == kMftRecord)
        return 1;
    const NtfsDefragItem& x = o->items[a];
    const NtfsDefragItem& y = o->items[b];
    const uint64_t options = o->options;
    const bool xd = (x.key & kDefragKeyDirectory) != 0;
    const bool yd = (y.key & kDefragKeyDirectory) != 0;
    if ((options & (kDefragOrderDirsFirst | kDefragOrderDirsLast)) != 0 && xd != yd) {
        const bool first = (options & kDefragOrderDirsFirst) != 0;
        // Equality covers both options at once. With directories last, first is false, so a
        // directory x (xd true) gives 1 and goes behind the file y, while a file x gives -1.
        return xd == first ? -1 : 1;
    }
    if ((options & kDefragOrderSmallFirst) != 0) {
        if (x.clusters != y.clusters)
            return x.clusters < y.clusters ? -1 : 1;
    } else if ((options & kDefragOrderLargeFirst) != 0) {
        if (x.clusters != y.clusters)
            return x.clusters > y.clusters ? -1 : 1;
    }
    const uint32_t xk = x.key & ~kDefragKeyDirectory;
    const uint32_t yk = y.key & ~kDefragKeyDirectory;
    if ((options & kDefragOrderOldFirst) != 0) {
        if (xk != yk)
            return xk < yk ? -1 : 1;
    } else if ((options & kDefragOrderNewFirst) != 0) {
        if (xk != yk)
            return xk > yk ? -1 : 1;
    }
    return 0;
}

// Items and their record numbers must be swapped together, as CmpItemsEx reads both arrays with
// the same index.
void NtfsDefragOrder::SwpItemsEx(size_t a, size_t b, void* order) {
    auto* o = static_cast<NtfsDefragOrder*>(order);
    std::swap(o->items[a], o->items[b]);
    std::swap(o->records[a], o->records[b]);
}

}  // namespace VOZD
