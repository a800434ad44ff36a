// Keeping the job databases of a Windows partition that a restore
// overwrites: before the copy, each "<folder>/<name>/storage/jdb" of the
// target that is newer than the one coming from the source is copied to a
// temporary place; after the copy, the saved databases replace what the
// restore wrote. The archives reach this through the hook
// Stub_JobSupp_FixJdb_RewriteProtect (stub1/vdarc/vdarcsupp_jobs.h).
#pragma once

#include <cstdint>

class CDisk;
class CModelRoot;
class CPartition;

namespace JobSuppDirect {

// `save` true: `folder` (null or empty: "/ProgramData/Veridan Software")
// is looked for on `targetPart` and `sourcePart`; the temporary place is
// another partition of the model (not `sourcePart`, nor a used partition
// of `targetDisk`, or nor `targetPart` when no disk is given) or the
// folder of the source's image file. 0 with *slot set when anything was
// saved, else 0x11168 with *slot null.
// `save` false: the databases saved in *slot are put back on `targetPart`
// (the folder remembered in the slot), the temporary copy deleted and
// *slot freed and set to null in every case. 0 when they were put back.
uint32_t FixJdb_RewriteProtect(CModelRoot* manager, bool save, void** slot, const char* folder,
                               CPartition* targetPart, CPartition* sourcePart, CDisk* targetDisk);

}  // namespace JobSuppDirect
