// The resize control codes of the library volume object (33, 34, 29, 30).
#include <algorithm>
#include <cstring>

#include "vozd/src/ext2fs/extfs.h"
#include "vozd/src/ext2fs/extfs_resize.h"
#include "vozd/src/fs_ioctl.h"

namespace VOZD::ExtFS {

namespace {

constexpr const char kSource[] = "voz/vozd/src/ext2fs/extfs_resize";

Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

void Put(api::IMessage* sink, const char* text) {
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "%s", text);
    }
}

}  // namespace

// The handlers of the library volume object. The resizer is a child that
// opens the volume itself: the library volume is written and closed first,
// and the object then holds none (it is only destroyed afterwards).

Result CExtFileSystem::GetLastUsedBlock(uint32_t* count) {
    // Reads the block bitmap of the open library volume, so m_fs must be set; both callers in
    // these handlers check that before they call.
    return ExtFS::GetLastUsedBlock(m_fs, count, m_pLog);
}

// Answers how small the volume could become, in bytes. Bit 0 of the mode picks the source: set, it
// is the end of the last block in use (a cut without moving data); clear, it is the resizer's own
// minimum. With no input at all the mode stays 1.
Result CExtFileSystem::OnQueryFsShrink() {
    if (m_fs == nullptr) {
        return LogErr(m_pLog, api::kErrInvalid, __LINE__);
    }
    uint64_t mode = 1;
    if (m_in != nullptr && m_inLength >= 8) {
        std::memcpy(&mode, m_in, 8);
    } else if (m_in != nullptr) {
        // An input too short to hold a mode counts as mode 0, so it gets the resizer's minimum and
        // not the default for no input.
        mode = 0;
    }
    uint64_t blocks = 0;
    Result r;
    if ((mode & 1) != 0) {
        uint32_t last = 0;
        r = GetLastUsedBlock(&last);
        blocks = last;
    } else {
        // The resizer reads the device: what the library holds goes first.
        const errcode_t e =
            (m_fs->flags & EXT2_FLAG_RW) != 0 && (m_fs->flags & EXT2_FLAG_DIRTY) != 0
                ? ext2fs_flush(m_fs)
                : 0;
        // A failed flush ends the query, since the resizer would otherwise compute from stale
        // metadata on the device.
        r = e != 0 ? ConvertExtfsError(e) : GetMinimumBlocks(m_pDevice, &blocks, m_pLog);
    }
    if (r != api::kOk) {
        return r;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(1, 0, "OnQueryExtfsShrink 0x%x", unsigned(blocks));
    }
    // Blocks become bytes here: 1000 blocks of 4096 bytes are answered as 4096000.
    const uint64_t bytes = blocks * m_fs->blocksize;
    std::memcpy(m_out, &bytes, 8);
    *m_returned = 8;
    return api::kOk;
}

Result CExtFileSystem::OnQueryFsExtend() {
    ExtGeometry g;
    const Result r = ReadExtGeometry(m_pDevice, &g);
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }
    const uint64_t limit = GetExtendLimit(g);
    if (m_pLog != nullptr) {
        m_pLog->Trace(1, 0, "OnQueryExtfsExtend %llx", (unsigned long long)limit);
    }
    // The product is made in 64 bits: the limit 0xFFFFFFFF with 4096-byte blocks gives
    // 0xFFFFFFFF000 bytes.
    const uint64_t bytes = limit * g.blockSize;
    std::memcpy(m_out, &bytes, 8);
    *m_returned = 8;
    return api::kOk;
}

namespace {

// Closes the library volume and runs the resizer over the device.
Result RunResize(CExtFileSystem* volume, api::IDeviceRWBlock* device, uint64_t target,
                 api::IMessage* sink, api::IBaseLog* log, const char* title) {
    if (sink != nullptr) {
        sink->OpenBar("%s", title);
    }
    Result r = api::kOk;
    ExtGeometry g;
    // The layout is read and judged while the library volume is still open, so a refused resize
    // leaves the object usable.
    r = ReadExtGeometry(device, &g);
    if (r == api::kOk) {
        if (const char* why = ResizeRefusal(g)) {
            Put(sink, why);
            r = LogErr(log, api::kErrInconsistent, __LINE__);
        }
    }
    if (r == api::kOk) {
        // Written and closed (clean again) before the child opens it.
        r = volume->Close();
        // A failed close means the device may not hold a consistent volume, so the child is not
        // started on it.
        if (r == api::kOk) {
            r = _resize_fs(device, target, 0, sink, log);
        }
    }
    // Reached on success and failure alike, so the bar opened above is closed in both cases.
    if (sink != nullptr) {
        sink->CloseBar();
    }
    if (log != nullptr) {
        log->Trace(1, 0, "Resize to 0x%llx rc=%d", (unsigned long long)target, int(r));
    }
    return r;
}

}  // namespace

Result CExtFileSystem::OnFsShrink() {
    if (ReadOnly()) {
        return LogErr(m_pLog, api::kErrReadOnly, __LINE__);
    }
    if (m_fs == nullptr) {
        return LogErr(m_pLog, api::kErrInvalid, __LINE__);
    }
    api::IMessage* sink = nullptr;
    uint64_t target = 0;
    // A missing or short request is no error: the volume is then cut right after its last block in
    // use, and there is no sink for progress.
    if (m_in != nullptr && m_inLength >= VOZD_FS_SHRINK::kLeastBytes) {
        VOZD_FS_SHRINK request;
        std::memset(&request, 0, sizeof request);
        // Copies no more than the structure holds. Fields that a shorter request lacks stay zero,
        // so a sink that was not passed is null.
        std::memcpy(&request, m_in, std::min(m_inLength, sizeof request));
        sink = request.sink;
        // Rounds down to whole blocks: 10000000 bytes with 4096-byte blocks make 2441 blocks.
        target = request.newSize / m_fs->blocksize;
    } else {
        uint32_t last = 0;
        const Result r = GetLastUsedBlock(&last);
        if (r != api::kOk) {
            return r;
        }
        target = last;
    }
    const uint64_t current = ext2fs_blocks_count(m_fs->super);
    if (m_pLog != nullptr) {
        m_pLog->Trace(1, 0, "OnExtfsShrink 0x%llx->0x%llx", (unsigned long long)current,
                      (unsigned long long)target);
    }
    // Nothing to do, so the library volume stays open and no child runs.
    if (target == current) {
        return api::kOk;
    }
    return RunResize(this, m_pDevice, target, sink, m_pLog, "Shrinking extfs volume...");
}

Result CExtFileSystem::OnFsExtend() {
    if (ReadOnly()) {
        return LogErr(m_pLog, api::kErrReadOnly, __LINE__);
    }
    // Unlike the shrink there is no default size, so a request too short to be read is refused.
    if (m_fs == nullptr || m_in == nullptr || m_inLength < VOZD_FS_EXTEND::kLeastBytes) {
        return LogErr(m_pLog, api::kErrInvalid, __LINE__);
    }
    VOZD_FS_EXTEND request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request, m_in, std::min(m_inLength, sizeof request));
    // Rounded down, so the new volume does not reach past the size asked for.
    uint64_t target = request.newSize / m_fs->blocksize;
    ExtGeometry g;
    const Result r = ReadExtGeometry(m_pDevice, &g);
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }
    const uint64_t limit = GetExtendLimit(g);
    // A size over the limit is cut to it and not refused; the caller still gets kOk when the
    // resize to the limit succeeds.
    if (target > limit) {
        target = limit;
        if (m_pLog != nullptr) {
            m_pLog->Trace(1, 0, "Limit to 0x%llx", (unsigned long long)limit);
        }
    }
    const uint64_t current = ext2fs_blocks_count(m_fs->super);
    if (m_pLog != nullptr) {
        m_pLog->Trace(1, 0, "OnExtfsExtend 0x%llx->0x%llx", (unsigned long long)current,
                      (unsigned long long)target);
    }
    // An extension never makes the volume smaller.
    if (target <= current) {
        return api::kOk;
    }
    // m_fs must not be used after this call, because RunResize closes the library volume before
    // the child starts.
    return RunResize(this, m_pDevice, target, request.sink, m_pLog, "Extending extfs volume...");
}

}  // namespace VOZD::ExtFS
