// Shrinking and extending ext volumes: the minimum size, the last block in
// use, the extension limit, and the resize itself, which is Debian's
// resize2fs run as a child process over the volume's host object (after an
// e2fsck preen pass, which the resizer asks for). The volume must not be
// open for writing in the engine while the child runs.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <string>

#include "core/api/log.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD::ExtFS {

using api::Result;

// The facts of the superblock the resize rules read, straight from the
// device (1024 bytes at byte 1024).
struct ExtGeometry {
    uint32_t blockSize = 0;
    uint64_t blocks = 0;
    uint32_t firstDataBlock = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t compat = 0, incompat = 0, roCompat = 0;
    uint16_t reservedGdtBlocks = 0;
    uint16_t descSize = 0;  // as the superblock says (0 before 64bit)
    uint8_t logGroupsPerFlex = 0;
    uint32_t firstMetaBg = 0;
    uint32_t state = 0;
    uint32_t mountTime = 0, lastCheck = 0;
};
// kErrNotRecognised when the device holds no ext superblock.
Result ReadExtGeometry(api::IDeviceRWBlock* device, ExtGeometry* geometry);

// The number of the highest block in use + 1 (1 when no block from 1 up is
// in use), from the volume's block bitmap.
Result GetLastUsedBlock(ext2_filsys fs, uint32_t* count, api::IBaseLog* log = nullptr);

// The resizer's smallest block count (resize2fs -P, read-only).
Result GetMinimumBlocks(api::IDeviceRWBlock* device, uint64_t* blocks,
                        api::IBaseLog* log = nullptr);

// The largest block count an extension may reach (0xFFFFFFFF unless the
// volume uses flexible groups, whose descriptors must fit their reserved
// room).
uint64_t GetExtendLimit(const ExtGeometry& g);

// Why a layout is not handed to the resizer: null when it is.
const char* ResizeRefusal(const ExtGeometry& g);

// The restart record of a resize or a repair: resize2fs and e2fsck keep the
// old contents of every block they overwrite in an undo file (-z) in this
// folder ($ORV_EXT_RESIZE_DIR, else /var/tmp/orv-ext-resize; it must be ours
// and closed to other users), named after the volume: its host object and
// window, not a device name, which may change between runs (a loop device
// the resizer was given, the engine's own devices). After a cut the next
// resize or repair of the volume, or FinishInterruptedResize (the mounts
// run it), puts them back with e2undo: the old volume returns. The file goes
// once the change is done.
std::string ResizeRecordPath(const std::string& hostPath, uint64_t offset, uint64_t length);
// Applies the record (when there is one) to the device e2fsprogs calls
// `name` (the volume `offset` bytes into the host object `path`); as
// FinishInterruptedResize.
Result UndoFromRecord(const std::string& name, const std::string& path, uint64_t offset,
                      const std::string& record, api::IMessage* sink, api::IBaseLog* log);
// Undoes an interrupted resize of the device when its record is there: 0 when
// there was none, it was undone, or the volume was never touched (e2fsck -fn
// clean without it); kErrInconsistent, the record kept, otherwise.
Result FinishInterruptedResize(api::IDeviceRWBlock* device, api::IMessage* sink,
                               api::IBaseLog* log = nullptr);

// Checks (e2fsck -fp: the resizer wants a checked volume), then resizes the
// file system to `blocks` with resize2fs -p over the volume alone
// (VolumeAlone: the host object when the volume is all of it, the
// partition's device node, a loop device or a copy); progress and texts go
// to `sink`. kErrInconsistent for a refused layout, a volume with errors or a
// failed resize, kErrFormatLimit when the files do not fit, kErrInvalid for
// a size past the device, kErrNotSupported when the programs or the host
// object cannot be had. A break is asked about, but once the resizer runs it
// is not stopped (a killed resizer leaves a broken volume).
Result _resize_fs(api::IDeviceRWBlock* device, uint64_t blocks, uint32_t flags, api::IMessage* sink,
                  api::IBaseLog* log = nullptr);

// The progress of resize2fs -p: "Begin pass N (max = M)" opens a range and
// puts the pass's text; the bar's end sets its end. True when the caller
// asked to break and said yes to the question.
bool resize_progress_func(api::IMessage* sink, int pass, uint64_t current, uint64_t maximum);

}  // namespace VOZD::ExtFS
