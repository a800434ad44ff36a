// The mount sequence: the boot sector and the engine, the volume
// information, then the objects every mount opens (the root, the metadata
// directory, the security table and the system files) and the mount mark.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

constexpr uint16_t kMountMark = 0x101;
// Ids below this are the system's; new directories take ids from it on.
constexpr uint64_t kRefs1FirstUserObject = 0x700;
}  // namespace

Result CFileSystemRefs1::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                              uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return api::kErrInvalid;
    }
    SetDevices(devices, count, flags);
    const Result result = ReInit(flags, nullptr);
    if (result != api::kOk) {
        return BoundaryStatus(result);
    }
    return m_pRoot != nullptr && (m_volumeFlags & kRefs1Mounted) != 0 ? api::kOk
                                                                      : api::kErrNotRecognised;
}

Result CFileSystemRefs1::ReInit(uint64_t, uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (m_pDevice == nullptr || m_trctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    // Writes asked suppressed before the first mount stay suppressed; those
    // a read-only device set go when the device becomes writable.
    if (m_started == 0 && WritesSuppressed() && (m_volumeFlags & kRefs1MountedReadOnly) == 0) {
        m_suppressedByCaller = true;
    }
    if ((m_volumeFlags & kRefs1Mounted) != 0) {
        const bool remount = (m_volumeFlags & kRefs1MountedReadOnly) != 0 &&
                             !m_pDevice->IsReadOnly() && !m_suppressedByCaller;
        if (!remount) {
            return api::kOk;
        }
        // What the read-only mount holds in memory was never written (its
        // writes were suppressed): it goes, and the volume starts afresh.
        ReleaseObjects();
        for (CmsBPlusTable1** slot : {&m_volumeInfoTable, &m_securityTable}) {
            if (*slot != nullptr) {
                (*slot)->UninitializeCaching();
                (*slot)->Release();
                *slot = nullptr;
            }
        }
        FreeSecurityCache();
        // Still suppressed: the final checkpoints reach nothing.
        Shutdown(nullptr, 3, nullptr, 0);
        m_volumeFlags &= ~(kRefs1Mounted | kRefs1MountedReadOnly | kRefs1WritesSuppressed);
    }
    if (!m_pDevice->IsReadOnly() && !m_suppressedByCaller) {
        m_volumeFlags &= ~(kRefs1MountedReadOnly | kRefs1WritesSuppressed);
    }

    CmsTrCtx1* ctx = m_trctx;
    const Result result = MountSteps(ctx);
    if (result != api::kOk && (m_volumeFlags & kRefs1Mounted) == 0) {
        // A refused volume is left as it was found: nothing this object
        // does from now on (its teardown included) reaches the device.
        m_volumeFlags |= kRefs1WritesSuppressed;
        m_suppressedByCaller = true;
    }
    return BoundaryStatus(result);
}

Result CFileSystemRefs1::MountSteps(CmsTrCtx1* ctx) {
    Result result = InitFromBoot(false);
    if (result != api::kOk) {
        return result;
    }
    // InitFromBoot took the device state; a caller's suppression stays.
    if (m_suppressedByCaller) {
        m_volumeFlags |= kRefs1WritesSuppressed;
    }
    result = Start(ctx, nullptr, 0, 0);
    if (result != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(m_pLog, result, "fsrefs");
    }
    uint32_t infoFlags = 0;
    result = InitializeVolumeInfoTable(ctx, &infoFlags);
    if (result != api::kOk) {
        ctx->Abort();
        ctx->Release();
        return REFS_ERROR(m_pLog, result, "fsrefs");
    }
    result = MountObjects(ctx, infoFlags);
    if (result == api::kOk) {
        result = MarkMounted(ctx, infoFlags);
    }
    if (result != api::kOk) {
        ctx->Abort();
        ctx->Release();
        return REFS_ERROR(m_pLog, result == api::kNtDiskFull ? api::kErrFormatLimit : result,
                          "fsrefs");
    }
    return api::kOk;
}

Result CFileSystemRefs1::MarkMounted(CmsTrCtx1* ctx, uint32_t infoFlags) {
    Result status = api::kOk;
    // Ids below 0x700 belong to the system.
    if (m_objectTable != nullptr && m_objectTable->LastObjectId().High == 0 &&
        m_objectTable->LastObjectId().Low < kRefs1FirstUserObject - 1) {
        m_objectTable->LastObjectId() = {0, kRefs1FirstUserObject - 1};
    }
    // Only a mount that may write marks the volume: probing, checking and a
    // read-only device leave every byte as it was.
    if (MayWrite()) {
        RefsVolumeInfo1 info{};
        status = GetRefsInfo(ctx, &info);
        if (status != api::kOk) {
            return status;
        }
        if (info.MountMark != kMountMark || (info.Flags & kRefs1InfoNew) != 0) {
            info.MountMark = kMountMark;
            info.Flags &= ~kRefs1InfoNew;
            status = SetRefsInfo(ctx, &info, true);
            if (status != api::kOk) {
                return status;
            }
        }
        if ((info.Flags & kRefs1InfoClearOnMount) != 0) {
            status = RefsSetClearVolumeFlag(ctx, kRefs1InfoClearOnMount, false, false);
            if (status != api::kOk) {
                return status;
            }
        }
        if ((infoFlags & kRefs1InfoNew) != 0) {
            status = ctx->Commit(false);
            if (status == api::kOk) {
                status = RefsFlushVolume(ctx, 3);
            }
            if (status != api::kOk) {
                return status;
            }
        }
    }
    m_volumeFlags |= kRefs1Mounted;
    if (DeviceReadOnly() || WritesSuppressed()) {
        m_volumeFlags |= kRefs1MountedReadOnly;
    }
    status = ctx->Commit(false);
    ctx->Release();
    return status;
}

}  // namespace VOZD
