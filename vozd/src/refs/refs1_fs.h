// The ReFS 1.x volume: mount, page access, volume information, checkpoints,
// flush and shutdown.
#pragma once

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

class CFileSystemRefs1 : public CFileSystem {
public:
    // ==== mount, volume information, checkpoint and shutdown ====

    // ==== end of mount, volume information, checkpoint and shutdown ====

    // ==== page access ====

    // ==== end of page access ====

protected:
    // ==== fields: mount, volume information, checkpoint and shutdown ====

    // ==== end of fields: mount, volume information, checkpoint and shutdown ====

    // ==== fields: page access ====

    // ==== end of fields: page access ====
};

}  // namespace VOZD
