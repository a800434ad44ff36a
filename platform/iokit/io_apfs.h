// The APFS media of the IORegistry, as macOS shows them, from the containers
// that disks/apfs.json describes (volumes/apfs.h):
//
//   IOMedia diskNsM (a physical store; "TierType" from the store's tier)
//     AppleAPFSContainerScheme
//       AppleAPFSMedia diskX          the container's synthesized whole disk
//         AppleAPFSContainer
//           AppleAPFSVolume diskXsY   each volume
//
// The container media hangs below its first store only. AppleAPFSMedia and
// AppleAPFSVolume conform to IOMedia, so BSD-name matching finds them.
#pragma once

#include "iokit/io_registry.h"

namespace plat::iokit {

// Attaches the containers of the machine to the stores in `snapshot`.
void AddApfsMedia(Snapshot* snapshot);

}  // namespace plat::iokit
