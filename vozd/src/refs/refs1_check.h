// The read-only check of a ReFS 1.x volume: a mount that writes nothing,
// then a walk over every directory and file below the root, counting them
// and adding up their sizes. Nothing is repaired.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_fs.h"

namespace VOZD {

class CRefsReadOnlyDevice;

// Limits of the walk: a deeper tree or more directories than this is
// reported as damage rather than walked on (a crafted tree must not take
// the check's memory or time without bound). The depth is the one every
// walk of the driver keeps to.
inline constexpr uint32_t kRefs1CheckDepthLimit = kRefs1MaxTreeDepth;
inline constexpr uint64_t kRefs1CheckDirectoryLimit = uint64_t{1} << 24;

class CCheckRefs : public CFileSystemRefs1 {
public:
    // A new check object (an unmounted volume without a log), null when
    // memory runs out.
    static CCheckRefs* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              api::ITime* time);
    // The volume goes first, then the read-only device it was mounted on.
    void Destroy() override;

    // Mounts the device with writes suppressed and read-only, then walks
    // the tree from the root. Returns 0 when the walk ran, whatever it met
    // (damage shows as kCheckErrorsLeft in the summary), or the failure
    // that kept it from running.
    Result DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device, const OptCheck* options);
    // Walks the tree below `dir` (not destroyed): iterative, depth-limited,
    // every directory visited once. Damage met ends the walk with
    // kErrInconsistent; other failures end it with their status.
    Result DoEnumerate(api::IMessage* sink, CDir* dir);

    const CHKDSK_INFO& Summary() const { return m_summary; }
    const OptCheck& Options() const { return m_options; }
    // Directory entries the walk refused (names from disk that no caller
    // may be handed) and cycles it found.
    uint64_t BadEntries() const { return m_badEntries; }

protected:
    CCheckRefs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CCheckRefs() override = default;

    // Damage the volume's own readers noted while the walk ran.
    uint64_t VolumeDamage() const;
    // The copies the mount could do without: the three superblocks and the
    // two checkpoint records, read again and verified. Each that fails is
    // named to the sink and counted; the mount took a sound one, but the
    // damage is there and this check repairs nothing.
    Result SurveyCopies(api::IMessage* sink, uint32_t* damaged);

    CHKDSK_INFO m_summary = {};
    OptCheck m_options = {};
    uint64_t m_badEntries = 0;
    // What the mount reads through; outlives the volume's teardown.
    CRefsReadOnlyDevice* m_readOnlyDevice = nullptr;
};

}  // namespace VOZD
