// Wires the owners of each kind of undo record into the transaction's
// handler table: the B+ table rolls back its row and table changes, the
// roots their reparenting, the volume its pages and reservations; the
// delete-queue record is the context's own.
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

void Refs3InstallUndoHandlers() {
    CmsUndoDispatch::Reset();
    // An aborted transaction's queued frees leave the queue; committed ones
    // stay queued for the checkpoint.
    CmsUndoDispatch::SetHandler(kRefs3UndoDeleteQueue,
                                SmsUndoHandler{nullptr, Refs3AbortDeleteQueueUndo, nullptr});
    Refs3InstallBPlusUndoHandlers();
    Refs3InstallRootUndoHandlers();
    Refs3InstallVolumeUndoHandlers();
    Refs3InstallAllocatorUndoHandlers();
    Refs3InstallRefcountUndoHandlers();
    Refs3InstallTrashUndoHandlers();
    Refs3InstallContainerUndoHandlers();
    CmsStream::InstallIntegrityUndoHandlers();
    CmsStream::InstallAllocationUndoHandlers();
}

}  // namespace VOZD
