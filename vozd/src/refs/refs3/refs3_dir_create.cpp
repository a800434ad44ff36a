// The ReFS 3.x directory object: creating files, directories, Interix-style
// links, devices, FIFOs and sockets.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr const char* kSource = kRefs3DirSource;
// The error number of a Create on an object without record.
constexpr int32_t kNoRecordCode = 2;

constexpr uint16_t kModeFifo = 0x1000;
constexpr uint16_t kModeCharDevice = 0x2000;
constexpr uint16_t kModeBlockDevice = 0x6000;
constexpr uint16_t kModeSocket = 0xC000;
constexpr uint16_t kModePermissions = 0777;
// Directory ids up to this one are the volume's own; new directories get
// ids above it.
constexpr uint64_t kLastSystemDirectoryId = 0x700;
constexpr uint32_t kParentForced = 1;
constexpr uint32_t kStreamCreate = kRefs3StreamCreate | kRefs3StreamRowExists;

// What a mode makes: the attributes and the bytes a new file starts with.
struct NewObject {
    bool IsDirectory = false;
    uint32_t Attributes = 0;
    const uint8_t* Content = nullptr;
    uint32_t ContentLength = 0;
    uint8_t Device[kRefs3DeviceDataLength] = {};
    uint8_t SocketByte = 0;
    void* Link = nullptr;  // from CreateIntxLink, freed by the caller
};

}  // namespace

// ---- the steps of a new object ----

Result CDirRefs::EditFileBegin(CmsTrCtx* ctx, const SmsBigIdentifier& id, const uint16_t* name,
                               uint32_t units, CmsBPlusTable** table) {
    api::IBaseLog* log = m_volume->GetLog();
    *table = nullptr;
    if (ctx == nullptr || m_record == nullptr || Table() == nullptr || id.Low == 0) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    RefsNameKey* key = Refs1MakeNameKey(GetMemMgr(), kRefs3NameFile, name, units);
    if (key == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    const uint8_t savedCore = ctx->CoreFlags;
    ctx->CoreFlags |= kRefs3CoreCreatingFileTable;
    const CmsKey entryKey = key->Key();
    CmsBPlusTable* made = nullptr;
    Result status = m_volume->CreateDurableChildTable(&made, ctx, Table(), entryKey.Data,
                                                      entryKey.Length, nullptr, false, false);
    if (status == api::kOk) {
        // The directory's row holds the file's root: moves start from it.
        made->SetBoundParent(Table());
        status = m_record->RefsCreateFileId2(ctx, key, nullptr, id.Low);
    }
    if (status == api::kOk) {
        // The next number goes to disk with the number it handed out.
        const uint64_t next = m_record->NextFileNumber;
        CmsBPlusTable* own = m_record->RecordTable();
        status = own != nullptr
                     ? own->UpdateDataWithRoot(ctx, &next, sizeof(next),
                                               uint32_t(offsetof(RefsStdInfo, FileNumber)))
                     : api::kErrInvalid;
        if (status == api::kOk) {
            status = Table()->MsUpdateObjectRecordPayload(ctx, &next);
        }
    }
    ctx->CoreFlags = uint8_t((ctx->CoreFlags & ~kRefs3CoreCreatingFileTable) |
                             (savedCore & kRefs3CoreCreatingFileTable));
    Refs1FreeNameKey(GetMemMgr(), key);
    if (status != api::kOk) {
        if (made != nullptr) {
            made->Release();
        }
        return REFS_ERROR(log, status, kSource);
    }
    *table = made;
    return api::kOk;
}

Result CDirRefs::CreateFcb(const SmsBigIdentifier& id, uint32_t kind, const uint16_t* name,
                           uint32_t units, CFileReFsRecord** out) {
    *out = nullptr;
    CFileReFsRecord* record = m_volume->CreateFileReFsRecord(id);
    if (record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    // A record the volume has just made (nobody else holds it and it is
    // bound to nothing) is prepared for the new object.
    if (record->RefCount() == 1 && record->RecordTable() == nullptr &&
        record->DirectoryTable() == nullptr) {
        const Result status = record->Create(kind, name, units);
        if (status != api::kOk) {
            record->Release();
            return REFS_ERROR(m_volume->GetLog(), status, kSource);
        }
    }
    *out = record;
    return api::kOk;
}

namespace {

// Clears the way for a new name: a live object is kErrExists (unless it is
// `self`, a change of letter case); an unlinked open file moves to the
// orphan directory; an unlinked directory is deleted now.
Result ClearName(CDirRefs* dir, CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                 const CFileReFsRecord* self) {
    CFileSystemRefs* volume = dir->Volume();
    SmsBigIdentifier id{};
    Result status = dir->ReadDirEntryW(ctx, name, units, nullptr, &id);
    if (status != api::kOk) {
        // Whatever the lookup answered, the name is free to take.
        return api::kOk;
    }
    if (self != nullptr && id == self->Id()) {
        return api::kOk;
    }
    CFileReFsRecord* existing = volume->FindFileReFsRecord(id);
    if (existing == nullptr || !existing->IsUnlinked()) {
        return api::kErrExists;
    }
    existing->AddRef();
    if (!existing->IsDirectory()) {
        // Still open: it lives on in the orphan directory until its close.
        // The rename runs its own steps in the volume's context.
        status = volume->AddToOrpah(dir, name, units, existing);
    } else {
        status = existing->Delete(ctx);
        if (status == api::kOk) {
            existing->ClearState(kRefs3RecUnlinked);
            existing->ClearFlags(kRefs3FcbDirty);
            // Its tables are gone: the object still open on it writes
            // nothing more at its close.
            existing->SetRecordTable(nullptr);
            existing->SetDirectoryTable(nullptr);
        }
    }
    existing->Release();
    if (status != api::kOk) {
        return REFS_ERROR(volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

}  // namespace

Result Refs3ClearNameForNew(CDirRefs* dir, CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                            const CFileReFsRecord* self) {
    return ClearName(dir, ctx, name, units, self);
}

namespace {

// The steps of one creation in the caller's context; what was made is in
// *out on success.
Result CreateOnce(CDirRefs* dir, CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                  const NewObject& made, CFSObject** out) {
    CFileSystemRefs* volume = dir->Volume();
    api::IBaseLog* log = volume->GetLog();
    api::IBaseMemoryManager* mm = dir->GetMemMgr();
    CFileReFsRecord* self = dir->Record();
    *out = nullptr;
    Result status = ClearName(dir, ctx, name, units, nullptr);
    if (status != api::kOk) {
        return status;
    }

    // The new object takes its parent's descriptor, never a built-in one.
    // A volume without a security store (an engine image) gives none.
    RefsSecurityShared* security = nullptr;
    if (volume->GetSecurityTable() != nullptr) {
        status = volume->RefsInheritSecurity(ctx, self, &security);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    struct SecurityGuard {
        CFileSystemRefs* Volume;
        RefsSecurityShared** Entry;
        ~SecurityGuard() {
            if (*Entry != nullptr) {
                Volume->RemoveReferenceSharedSecurityUnsafe(Entry);
            }
        }
    } securityGuard{volume, &security};

    SmsBigIdentifier id{};
    CmsBPlusTable* fileTable = nullptr;
    if (made.IsDirectory) {
        CmsObjectTable* objects = volume->GetObjectTable();
        if (objects == nullptr) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        uint64_t last = objects->LastObjectId().High;
        if (last < kLastSystemDirectoryId) {
            last = kLastSystemDirectoryId;
        }
        if (last == ~uint64_t{0}) {
            return REFS_ERROR(log, api::kNtDiskFull, kSource);
        }
        id = SmsBigIdentifier{0, last + 1};
        objects->SetLastObjectId(id);
    } else {
        if (self->NextFileNumber == 0 || self->NextFileNumber == ~uint64_t{0}) {
            // A counter never loaded (or run out) gives no number: numbers
            // are never reused within a directory.
            return REFS_ERROR(log, api::kErrInconsistent, kSource);
        }
        id = SmsBigIdentifier{self->NextFileNumber, self->Id().High};
        ++self->NextFileNumber;
        status = dir->EditFileBegin(ctx, id, name, units, &fileTable);
        if (status != api::kOk) {
            return status;
        }
    }
    CFileReFsRecord* record = nullptr;
    status = dir->CreateFcb(id, 0, name, units, &record);
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        if (fileTable != nullptr) {
            fileTable->Release();
        }
        if (record != nullptr) {
            record->Release();
        }
        return status;
    }
    // From here on the file's table and its file-id row are on record: a
    // failure removes the object again.
    record->SetParent(self);
    if (security != nullptr && record->SharedSecurity() == nullptr) {
        // The record takes the reference; its pair goes into its first
        // standard information (hash low, id high).
        record->SharedSecurity() = security;
        record->SecurityId = uint64_t{security->Security.SecurityHash} |
                             uint64_t{security->Security.SecurityIndex} << 32;
        security = nullptr;
    }
    if (fileTable != nullptr) {
        record->SetRecordTable(fileTable);
        fileTable = nullptr;
    }
    status = record->RefsInitializeFileFromDisk(ctx, dir->Table(), false);
    // An integrity directory's new objects are integrity objects: a file's
    // data gets the volume's stream checksums.
    const bool integrity = self != nullptr && (self->Attributes & kRefs3AttrIntegrity) != 0;
    const uint32_t attributes = made.Attributes | (integrity ? kRefs3AttrIntegrity : 0);
    if (status == api::kOk && !made.IsDirectory) {
        CmsStream* stream = nullptr;
        const CmsKey key = CFileReFsRecord::s_DataStreamKey.Key();
        status = record->RecordTable()->MsCreateStream(
            &stream, ctx, &key, id.Low, kStreamCreate,
            integrity ? volume->GetStreamChecksumKind() : kRefs3ChecksumNone);
        if (status == api::kOk) {
            record->LinkStream(stream, true);
            status = record->RefsInitializeFcbAndStdInfo(ctx, false, false, attributes);
        }
        if (status == api::kOk) {
            status = record->RefsInsertStreamAttribute(ctx, 0);
        }
        if (status == api::kOk) {
            status = record->DataStream()->InitializeEmptyStream(ctx);
        }
    } else if (status == api::kOk) {
        status = record->RefsInitializeFcbAndStdInfo(ctx, false, false, attributes);
        if (status == api::kOk) {
            status = record->CreateIndex(ctx);
        }
        RefsNameKey* key = nullptr;
        uint8_t* link = nullptr;
        const uint32_t linkLength = Refs3LinkDataLength(units);
        if (status == api::kOk) {
            key = Refs1MakeNameKey(mm, kRefs3NameDirectory, name, units);
            link = static_cast<uint8_t*>(mm->Malloc(linkLength, api::kMallocZero));
            if (key == nullptr || link == nullptr) {
                status = api::kErrNoMemory;
            }
        }
        if (status == api::kOk) {
            RefsLinkData head{};
            head.Link.DirectoryHigh = self->Id().High;
            head.Link.CreationTime = record->CreationTime;
            head.Link.ModificationTime = record->ModificationTime;
            head.Link.ChangeTime = record->ChangeTime;
            head.Link.AccessTime = record->AccessTime;
            head.Link.AllocatedSize = record->AllocatedSize;
            head.Link.Size = record->Size;
            head.Link.Attributes = record->Attributes | kRefs3AttrDirectoryIndex;
            head.Link.ReparseTag = record->ReparseTag;
            head.NameUnits = uint16_t(units);
            head.KeyType = kRefs3KeyName;
            head.KeyFlags = kRefs3NameDirectory;
            Refs3BuildLinkData(link, head, reinterpret_cast<const uint8_t*>(name), units);
            status = record->RefsCreateAttribute38(ctx, link, linkLength);
            if (status == api::kOk) {
                RefsDirLink value = head.Link;
                value.DirectoryHigh = id.High;
                const CmsKey entryKey = key->Key();
                const CmsRow row(entryKey.Data, entryKey.Length, &value, sizeof(value));
                status = dir->Table()->AddToIndex(ctx, &row, kRefs3RowInsertFlags, 0, nullptr,
                                                  nullptr, nullptr, 0);
                if (status == kNtRowExists) {
                    status = api::kErrExists;
                }
            }
            if (status == api::kOk) {
                const SmsBigIdentifier parentId{0, self->Id().High};
                status = record->DirectoryTable()->SetParentObjectId(ctx, &parentId, kParentForced);
            }
            if (status == api::kOk) {
                // The object record carries the next file number from the start.
                const uint64_t next = record->NextFileNumber != 0 ? record->NextFileNumber : 1;
                status = record->DirectoryTable()->MsUpdateObjectRecordPayload(ctx, &next);
            }
        }
        Refs1FreeNameKey(mm, key);
        mm->Free(link);
    }
    if (status == api::kOk && made.Content != nullptr && made.ContentLength != 0) {
        uint64_t written = 0;
        status = record->Write(ctx, 0, made.Content, made.ContentLength, &written);
        if (status == api::kOk && written != made.ContentLength) {
            status = api::kErrInconsistent;
        }
    }
    if (status == api::kOk) {
        if (made.IsDirectory) {
            CDirRefs* sub = nullptr;
            status = dir->OpenDirEx(ctx, record, name, units, &sub);
            *out = sub;
        } else {
            CFileRefs* file = nullptr;
            status = dir->OpenFileEx(ctx, record, name, units, &file);
            *out = file;
        }
    }
    if (status != api::kOk) {
        REFS_ERROR(log, status, kSource);
        if (*out != nullptr) {
            (*out)->Destroy();
            *out = nullptr;
        }
        // What was committed for the object goes again: a failed creation
        // leaves no entry behind.
        ctx->Abort();
        if (record->Delete(ctx) == api::kOk) {
            if (ctx->Commit() != api::kOk) {
                ctx->Abort();
            }
        } else {
            ctx->Abort();
        }
    }
    record->Release();
    return status;
}

}  // namespace

Result CDirRefs::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t,
                        uint32_t, const void* data, uint32_t dataLength, CFSObject** inout) {
    api::IBaseLog* log = m_volume->GetLog();
    if (inout == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    *inout = nullptr;
    if (m_record == nullptr || Table() == nullptr) {
        if (log != nullptr) {
            log->Error(kNoRecordCode, kSource, uint64_t(__LINE__));
        }
        return api::kErrInvalid;
    }
    if (m_volume->WritesForbidden()) {
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    if (name == nullptr || length == 0) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    CUnicodeString text(GetMemMgr());
    Result status = text.Init(kind, name, length, m_volume->GetStringManager(), false);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    const uint32_t units = text.Length();
    if (units == 0) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (units > kRefs3MaxNameUnits) {
        return REFS_ERROR(log, api::kErrNameTooLong, kSource);
    }

    // Read-only when the mode gives permissions but none to write; a mode
    // without permission bits (CreateFile, CreateDir) is writable.
    NewObject made;
    const uint32_t readOnly = (mode & kModePermissions) != 0 && (mode & kRefs3ModeWriteBits) == 0
                                  ? kRefs3AttrReadOnly
                                  : 0;
    const uint16_t type = mode & kModeTypeMask;
    switch (type) {
        case kModeDir:
            made.IsDirectory = true;
            made.Attributes = readOnly | kRefs3AttrDirectoryIndex;
            break;
        case kModeFifo:
            made.Attributes = readOnly | kRefs3AttrSystem;
            break;
        case kModeCharDevice:
        case kModeBlockDevice: {
            if (data == nullptr || dataLength < sizeof(uint32_t)) {
                return REFS_ERROR(log, api::kErrInvalid, kSource);
            }
            uint32_t number = 0;
            std::memcpy(&number, data, sizeof(number));
            Refs3BuildDeviceData(made.Device, type == kModeBlockDevice, number);
            made.Content = made.Device;
            made.ContentLength = sizeof(made.Device);
            made.Attributes = readOnly | kRefs3AttrDevice;
            break;
        }
        case kModeSymLink: {
            if (data == nullptr || dataLength == 0) {
                // A hard link: one name per object on this volume.
                return Link(nullptr, kind, name, length);
            }
            const auto* target = static_cast<const char*>(data);
            const uint32_t n = uint32_t(strnlen(target, dataLength));
            uint32_t linkLength = 0;
            status = m_volume->CreateIntxLink(target, n + 1, &made.Link, &linkLength);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
            made.Content = static_cast<const uint8_t*>(made.Link);
            made.ContentLength = linkLength;
            made.Attributes = readOnly | kRefs3AttrSystem;
            break;
        }
        case kModeSocket:
            made.Content = &made.SocketByte;
            made.ContentLength = 1;
            made.Attributes = readOnly | kRefs3AttrSystem;
            break;
        default:
            made.Attributes = readOnly;
            break;
    }

    CFSObject* object = nullptr;
    status = Refs3RunStep(m_volume, kSource, false, [&](CmsTrCtx* ctx) {
        if (object != nullptr) {
            object->Destroy();
            object = nullptr;
        }
        return CreateOnce(this, ctx, text.Buffer(), units, made, &object);
    });
    if (made.Link != nullptr) {
        GetMemMgr()->Free(made.Link);
    }
    if (status != api::kOk) {
        if (object != nullptr) {
            object->Destroy();
        }
        if (status != api::kErrExists) {
            REFS_ERROR(log, status, kSource);
        }
        return status;
    }
    *inout = object;
    return api::kOk;
}

Result CDirRefs::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    CFSObject* object = nullptr;
    const Result status = Create(kind, name, length, kModeDir, 0, 0, nullptr, 0, &object);
    *out = status == api::kOk ? static_cast<CDir*>(object) : nullptr;
    return status;
}

Result CDirRefs::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    CFSObject* object = nullptr;
    const Result status = Create(kind, name, length, 0, 0, 0, nullptr, 0, &object);
    *out = status == api::kOk ? static_cast<CFile*>(object) : nullptr;
    return status;
}

}  // namespace VOZD
