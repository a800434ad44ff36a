// The mount sequence: the boot sector and the engine, the volume
// information, then the objects every mount opens (the root, the metadata
// directory, the security table and the system files) and the mount mark.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

constexpr uint16_t kMountMark = 0x101;
// Ids below this are the system's; new directories take ids from it on.
constexpr uint64_t kRefs1FirstUserObject = 0x700;
constexpr uint16_t kDirectoryMode = 0x4000;
const char16_t kRootName[] = u".";
const char16_t kMetadataName[] = u"File System Metadata";
constexpr uint32_t kMetadataNameUnits = 20;
const char16_t kDasdName[] = u"Volume Direct IO File";
constexpr uint32_t kDasdNameUnits = 21;

const uint16_t* Units(const char16_t* text) {
    return reinterpret_cast<const uint16_t*>(text);
}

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
        m_volumeFlags &= ~(kRefs1Mounted | kRefs1MountedReadOnly | kRefs1WritesSuppressed);
    }
    if (!m_pDevice->IsReadOnly() && !m_suppressedByCaller) {
        m_volumeFlags &= ~(kRefs1MountedReadOnly | kRefs1WritesSuppressed);
    }

    CmsTrCtx1* ctx = m_trctx;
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

Result CFileSystemRefs1::OpenSystemDirectory(CmsTrCtx1* ctx, uint64_t high, const uint16_t* name,
                                             uint32_t nameLength, CDirRefs1* parent, bool create,
                                             CDirRefs1** out) {
    *out = nullptr;
    CFileReFsRecord1* record = CreateFileReFsRecord(SmsBigIdentifier1{high, 0});
    if (record == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    Result status = api::kOk;
    if (create && record->DirectoryTable() == nullptr) {
        status = record->Create(kDirectoryMode, name, nameLength);
    }
    CDirRefs1* dir = nullptr;
    if (status == api::kOk) {
        dir = CDirRefs1::New(this);
        if (dir == nullptr) {
            status = api::kErrNoMemory;
        }
    }
    if (status == api::kOk) {
        status = dir->Init(ctx, record, parent, name, nameLength, !create);
    }
    // The directory object holds its own reference.
    record->Release();
    if (status != api::kOk) {
        if (dir != nullptr) {
            dir->Destroy();
        }
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    // A system directory is the volume's, not one of its parent's open
    // children.
    dir->Detach();
    *out = dir;
    return api::kOk;
}

Result CFileSystemRefs1::MountObjects(CmsTrCtx1* ctx, uint32_t infoFlags) {
    // A new volume's built-in objects are made now; on a mount that may not
    // write they are made in memory only (every write is suppressed), so
    // that a new volume can be probed and checked.
    const bool create = (infoFlags & kRefs1InfoNew) != 0;
    Result status = api::kOk;
    if (m_pRoot == nullptr) {
        CDirRefs1* root = nullptr;
        status = OpenSystemDirectory(ctx, kRefs1RootDirectory, Units(kRootName), 1, nullptr, create,
                                     &root);
        if (status != api::kOk) {
            return status;
        }
        SetRoot(root);
    }
    if (m_metadataDirectory == nullptr) {
        status = OpenSystemDirectory(ctx, kRefs1MetadataDirectory, Units(kMetadataName),
                                     kMetadataNameUnits, GetRootDirectory(), create,
                                     &m_metadataDirectory);
        if (status != api::kOk) {
            return status;
        }
    }
    if (m_securityTable == nullptr) {
        status = SecurityInitialize(ctx);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
    }
    status = ctx->Commit(false);
    if (status == api::kOk) {
        status = OpenSecurityFile(ctx, create);
    }
    if (status == api::kOk) {
        status = InitDasdFile(ctx, create);
    }
    if (status == api::kOk) {
        status = InitVerifyBlock(ctx);
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    return status;
}

Result CFileSystemRefs1::InitDasdFile(CmsTrCtx1* ctx, bool create) {
    CDirRefs1* metadata = m_metadataDirectory;
    if (ctx == nullptr || metadata == nullptr || metadata->Record() == nullptr ||
        metadata->Table() == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    const SmsBigIdentifier1 id{kRefs1MetadataDirectory, kRefs1DasdFileLow};
    RefsFileEdit1* edit = nullptr;
    Result status =
        metadata->EditFileBegin(ctx, &id, false, create, Units(kDasdName), kDasdNameUnits, &edit);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    CFileReFsRecord1* record = nullptr;
    status = metadata->CreateFcb(id, 0, Units(kDasdName), kDasdNameUnits, &record);
    if (status == api::kOk && create) {
        record->SetParent(metadata->Record());
        if (edit->FileTable != nullptr) {
            record->SetFileTable(edit->FileTable);
            edit->FileTable = nullptr;
        }
        status = record->InitFromDisk(ctx, false, true, metadata->Table());
        CmsStream1* stream = nullptr;
        if (status == api::kOk) {
            status = record->FileTable()->MsCreateStream(
                &stream, ctx, &CFileReFsRecord1::s_DataStream, record->Id().Low,
                kRefs1StreamCreateNew | kRefs1StreamCreateRowExists, 0);
        }
        if (status == api::kOk) {
            record->LinkStream(stream);
            status = record->RefsInitializeFcbAndStdInfo(ctx, false, false, 0);
        }
        if (status == api::kOk) {
            status = record->RefsInsertStreamAttribute(ctx, 0);
        }
        if (status == api::kOk) {
            status = stream->InitializeEmptyStream(ctx);
        }
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status == api::kOk) {
            status = RefsModifySecurity(ctx, record, s_LeSecurityDef, kLeSecurityDefLength, nullptr);
        }
    } else if (status == api::kOk) {
        status = record->Init(ctx, Units(kDasdName), kDasdNameUnits, metadata->Table(), true, true,
                              metadata->Record());
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    if (record != nullptr) {
        record->Release();
    }
    metadata->FreeEdit(edit);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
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
