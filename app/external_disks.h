// The application's own look at the disks, without the helper: the whole
// disks that may receive recovery media, whether the running system has a
// recovery system to build media from, and whether the main window offers
// the choice between resizing and making media.
#pragma once

#include <cstdint>
#include <functional>

#include "cf/cf.h"
#include "mcom/cf_ref.h"

namespace app {

// Options of copyExternalDisks.
// Keep the disks that carry the running system.
inline constexpr uint32_t kExternalDisksWithSystemDisks = 1u << 0;
// Keep the disks attached through a virtual interface (disk images).
inline constexpr uint32_t kExternalDisksWithVirtualDisks = 1u << 1;

// The smallest disk the recovery builder can use, as handed to the filter.
inline constexpr uint64_t kRecoveryMinimumSizeT2 = 2'400'000'000;
inline constexpr uint64_t kRecoveryMinimumSize = 700'000'000;

// The key added to a description the filter accepted (a boolean, true).
inline constexpr char kRecoveryBuilderResizableKey[] = "RecoveryBuilderResizable";

// (BSD name of a whole disk, the builder's minimum size) → accept.
using ExternalDiskFilter = std::function<bool(const char* bsdName, uint64_t minimumSize)>;

// The DiskArbitration descriptions of the whole disks, in IOKit's order,
// without the disks of the running system (unless asked), those on a
// virtual interface (unless asked) and the disks CoreStorage and APFS
// synthesize (always). With a filter, the descriptions it accepts are
// copies with "RecoveryBuilderResizable" = true. Never absent; a disk whose
// facts cannot be read is left out.
mcom::CFRef<plat::CFArrayRef> copyExternalDisks(uint32_t options,
                                                const ExternalDiskFilter& filter = {});

// Whether the running system's disk has a recovery system: the shared
// search, on the calling thread, which it blocks while a partition is
// mounted for the check and unmounted again. Every failure answers false.
bool hasRecoveryPartition();

// macOS earlier than 11 and not inside the installer environment.
bool showsModeToolbarItem();

}  // namespace app
