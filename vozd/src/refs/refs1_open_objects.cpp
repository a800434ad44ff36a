// The objects the mount opens (the root, the metadata directory, the
// volume's direct-access file), open by id, the orphan directory, the
// metadata survey and the teardown of open objects and records.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

constexpr uint16_t kDirectoryMode = 0x4000;
const char16_t kRootName[] = u".";
const char16_t kMetadataName[] = u"File System Metadata";
constexpr uint32_t kMetadataNameUnits = 20;
const char16_t kDasdName[] = u"Volume Direct IO File";
constexpr uint32_t kDasdNameUnits = 21;

const uint16_t* Units(const char16_t* text) {
    return reinterpret_cast<const uint16_t*>(text);
}

// Where a file-id lookup found the file: its name in its directory, or the
// directory it moved to.
struct FileIdAnswer {
    Refs1FileIdView view{};
    uint16_t name[kRefs1MaxNameUnits];
    uint32_t units = 0;
};

}  // namespace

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
            status =
                RefsModifySecurity(ctx, record, s_LeSecurityDef, kLeSecurityDefLength, nullptr);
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

CDirRefs1* CFileSystemRefs1::GetRootDirectory() const {
    return static_cast<CDirRefs1*>(m_pRoot);
}

// The directory object of a directory record: its open object, else a new
// one bound from disk and kept among the root's open children (so that the
// volume closes it) with *made set.
static Result OpenDirectoryOfRecord(CFileSystemRefs1* volume, CmsTrCtx1* ctx,
                                    CFileReFsRecord1* record, CDirRefs1** out, bool* made) {
    *out = nullptr;
    *made = false;
    CFSObject* open = record->OpenObject();
    if (open != nullptr) {
        if (!open->IsDir()) {
            return REFS_ERROR(volume->GetLog(), api::kErrInconsistent, "fsrefs");
        }
        *out = static_cast<CDirRefs1*>(open);
        return api::kOk;
    }
    CDirRefs1* dir = CDirRefs1::New(volume);
    if (dir == nullptr) {
        return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, "fsrefs");
    }
    const Result status = dir->Init(ctx, record, nullptr, nullptr, 0, true);
    if (status != api::kOk) {
        dir->Destroy();
        return REFS_ERROR(volume->GetLog(), status, "fsrefs");
    }
    if (volume->GetRoot() != nullptr) {
        volume->GetRoot()->LinkChild(dir);
    }
    *out = dir;
    *made = true;
    return api::kOk;
}

Result CFileSystemRefs1::OpenByIdFlags(uint64_t packed, CFSObject** out, uint32_t flags) {
    if (out == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    *out = nullptr;
    if ((m_volumeFlags & kRefs1Mounted) == 0 || m_trctx == nullptr) {
        return api::kErrNotMounted;
    }
    SmsBigIdentifier1 id{0, 0};
    if (id.UnPack(packed) != api::kOk) {
        REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
        return api::kErrInvalid;
    }
    CFileReFsRecord1* record = CreateFileReFsRecord(id);
    if (record == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    if (record->OpenObject() != nullptr) {
        *out = record->OpenObject();
        record->Release();
        return api::kOk;
    }
    if ((flags & kRefs1OpenOnlyOpen) != 0) {
        record->Release();
        return api::kErrNotFound;
    }

    CmsTrCtx1* ctx = m_trctx;
    Result status = api::kOk;
    CFSObject* answer = nullptr;
    // Directory objects made here for the lookup; closed again unless they
    // are the answer or hold it.
    CDirRefs1* made[2] = {};
    uint32_t madeCount = 0;

    const SmsBigIdentifier1 home{id.High, 0};
    CFileReFsRecord1* dirRecord = CreateFileReFsRecord(home);
    if (dirRecord == nullptr) {
        status = REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    CDirRefs1* dir = nullptr;
    if (status == api::kOk) {
        bool fresh = false;
        status = OpenDirectoryOfRecord(this, ctx, dirRecord, &dir, &fresh);
        if (fresh) {
            made[madeCount++] = dir;
        }
    }
    if (status == api::kOk && id.Low == 0) {
        answer = dir;
    }
    // A file: its row in its directory names it, or names the directory it
    // moved to. One move is followed; a second one is damage.
    for (uint32_t moves = 0; status == api::kOk && answer == nullptr; ++moves) {
        CFileReFsRecord1* holder = dir->Record();
        SmsLookupStack1* stack = nullptr;
        status = ctx->PopLookupStack(&stack);
        if (status != api::kOk) {
            break;
        }
        CmsBPlusTable1* table = holder->DirectoryTable();
        if (table == nullptr) {
            ctx->PushLookupStack(stack);
            status = REFS_ERROR(m_pLog, api::kErrInconsistent, "fsrefs");
            break;
        }
        table->InitializeLookupStack(stack);
        CmsRow row;
        FileIdAnswer found;
        status = holder->RefsFindFileId(ctx, id, stack, &row);
        if (status == api::kOk) {
            SmsBigIdentifier1 keyId{0, 0};
            if (!Refs1ParseFileIdKey(row.Key, &keyId) || !(keyId == id) ||
                !Refs1ParseFileIdRow(row.Value, row.ValueLength, &found.view)) {
                status = api::kErrNotFound;
            } else if (found.view.Kind == kRefs1FileIdHere) {
                if (!Refs1NameIsSafe(found.view.Name, found.view.Units)) {
                    NoteDamage("file-id row names a file unsafely", packed);
                    status = api::kErrInconsistent;
                } else {
                    found.units = found.view.Units;
                    std::memcpy(found.name, found.view.Name, size_t{found.units} * 2);
                }
            }
        }
        table->UnpinInIndex(ctx, stack, 0);
        ctx->PushLookupStack(stack);
        if (status != api::kOk) {
            break;
        }
        if (found.view.Kind == kRefs1FileIdHere) {
            CFileRefs1* file = nullptr;
            status = dir->OpenFileEx(ctx, record, found.name, found.units, true, &file);
            if (status == api::kOk) {
                answer = file;
            }
            break;
        }
        // Moved: a second move, or a "move" into the file's own directory,
        // would go round.
        const SmsBigIdentifier1 target = found.view.Directory;
        if (moves != 0 || target.High == id.High || target.Low != 0) {
            NoteDamage("file-id row moves the file round", packed);
            status = REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
            break;
        }
        CFileReFsRecord1* next = CreateFileReFsRecord(target);
        if (next == nullptr) {
            status = REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
            break;
        }
        bool fresh = false;
        CDirRefs1* nextDir = nullptr;
        status = OpenDirectoryOfRecord(this, ctx, next, &nextDir, &fresh);
        next->Release();
        if (fresh) {
            made[madeCount++] = nextDir;
        }
        dir = nextDir;
    }

    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    // Directories made on the way that are neither the answer nor hold it.
    for (uint32_t i = 0; i < madeCount; ++i) {
        CDirRefs1* candidate = made[i];
        if (candidate == answer || candidate->GetOpenCount() != 0 || candidate->HasOpenChildren()) {
            continue;
        }
        candidate->Destroy();
    }
    if (dirRecord != nullptr) {
        dirRecord->Release();
    }
    record->Release();
    // No table for the directory, no row for the file: nothing of that id.
    if (status == api::kNtNotFound || status == api::kNtNoMatch ||
        status == api::kNtNoMoreMatches || status == api::kNtNotFoundList) {
        return api::kErrNotFound;
    }
    if (status != api::kOk) {
        return BoundaryStatus(status);
    }
    *out = answer;
    return api::kOk;
}

Result CFileSystemRefs1::PrepareOrphanDirectory() {
    if (m_orphanDirectory != nullptr) {
        return api::kOk;
    }
    CDirRefs1* root = GetRootDirectory();
    if (root == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    CFSObject* object = nullptr;
    Result status = root->Create(kNameUtf16, kRefs1OrphanName, kRefs1OrphanNameUnits, 0x41FF, 0, 0,
                                 nullptr, 0, &object);
    if (status == api::kErrExists) {
        // A volume that had orphans before keeps its directory.
        status = root->Open(kNameUtf16, kRefs1OrphanName, kRefs1OrphanNameUnits, &object, nullptr);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    if (object == nullptr || !object->IsDir()) {
        if (object != nullptr && object->GetOpenCount() == 0) {
            object->Destroy();
        }
        return REFS_ERROR(m_pLog, api::kErrInconsistent, "fsrefs");
    }
    // The volume keeps it; the root's list of open children does not.
    object->Detach();
    m_orphanDirectory = static_cast<CDirRefs1*>(object);
    return api::kOk;
}

Result CFileSystemRefs1::AddToOrpah(CDirRefs1* dir, const uint16_t* name, uint32_t nameLength,
                                    CFileReFsRecord1* record) {
    if (dir == nullptr || name == nullptr || nameLength == 0 || record == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    Result status = PrepareOrphanDirectory();
    if (status != api::kOk) {
        return status;
    }
    uint16_t newName[16];
    const uint32_t units = OrphanName(record->PackedId(), newName);
    if (units == 0) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    // A rename refuses deleted records; this one moves exactly such a
    // record, whose deletion is only waiting for its last close.
    const bool deleted = record->IsDeleted();
    record->ClearState(kRefs1RecDeleted);
    status = dir->Rename(kNameUtf16, name, nameLength, record->OpenObject(), m_orphanDirectory,
                         newName, units);
    if (deleted) {
        record->MarkDeleted();
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    return api::kOk;
}

Result CFileSystemRefs1::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink,
                                             uint8_t** bitmap, uint64_t* bits, uint32_t* shift,
                                             uint64_t* outside) {
    if (bitmap == nullptr || device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    *bitmap = nullptr;
    m_surveyDevices[0] = device;
    api::IDeviceRWBlock** devices = m_surveyDevices;
    // The survey changes nothing: every write is suppressed from the start.
    m_volumeFlags |= kRefs1WritesSuppressed;
    m_suppressedByCaller = true;
    SetDevices(devices, 1, 0);
    Result status = InitFromBoot(true);
    if (status != api::kOk) {
        SetDevices(nullptr, 0, 0);
        return status;
    }
    m_volumeFlags |= kRefs1WritesSuppressed;
    if (m_pageCount > 0xFFFFFFFFu) {
        if (sink != nullptr) {
            sink->PutMessage(1, "Volume is too big to dump it");
        }
        SetDevices(nullptr, 0, 0);
        return api::kErrCancelled;
    }
    const uint64_t bytes = (m_pageCount + 7) / 8;
    auto* map = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bytes), api::kMallocZero));
    if (map == nullptr) {
        SetDevices(nullptr, 0, 0);
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    std::memset(map, 0, size_t(bytes));
    m_readsOutsideVolume = 0;
    SetVolumeMetaBitmap(map);
    status = Init(devices, 1, 0, nullptr);
    if (status == api::kOk) {
        Refs1EnumerateContext walk;
        walk.Sink = sink;
        status = GetRootDirectory()->DoEnumerate(&walk);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, "fsrefs");
            status = BoundaryStatus(status);
        }
    }
    // Reads after this (the volume going down) are not part of the survey.
    SetVolumeMetaBitmap(nullptr);
    if (status != api::kOk) {
        m_pMM->Free(map);
        return status;
    }
    *bitmap = map;
    if (bits != nullptr) {
        *bits = m_pageCount;
    }
    if (shift != nullptr) {
        *shift = kRefs1BlockShift;
    }
    if (outside != nullptr) {
        *outside = m_readsOutsideVolume;
    }
    return api::kOk;
}

void CFileSystemRefs1::ReleaseObjects() {
    if (m_pRoot != nullptr) {
        Flush(false);
        for (CDirRefs1* dir : {m_orphanDirectory, m_metadataDirectory}) {
            if (dir != nullptr) {
                dir->Flush(false);
            }
        }
        m_pRoot->Flush(false);
        CloseAll();
    }
    // Deleted files still open in "$Orphan" go now, while the engine runs.
    for (CDirRefs1** slot : {&m_orphanDirectory, &m_metadataDirectory}) {
        if (*slot != nullptr) {
            CloseAll_hlp(*slot, m_pLog);
            (*slot)->Destroy();
            *slot = nullptr;
        }
    }
    if (m_verifyBlock != nullptr) {
        m_verifyBlock->Release();
        m_verifyBlock = nullptr;
    }
    ReleaseRecords();
}

}  // namespace VOZD
