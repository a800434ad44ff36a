// The directory object: creating files, directories, Interix-style links,
// devices, FIFOs and sockets.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_dir_internal.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr const char* kSource = kRefs1DirSource;

// These are the POSIX file-type values, which sit above the permission bits in a mode. A character
// device with permissions 0644 arrives in Create as 0x21A4, of which 0x2000 is the type and 0x1A4
// (octal 0644) the permissions.
constexpr uint16_t kModeFifo = 0x1000;
constexpr uint16_t kModeCharDevice = 0x2000;
constexpr uint16_t kModeBlockDevice = 0x6000;
constexpr uint16_t kModeSocket = 0xC000;
constexpr uint16_t kModePermissions = 0777;

// What a mode makes: the attributes and the bytes a new file starts with.
struct NewObject {
    bool IsDirectory = false;
    uint32_t Attributes = 0;
    // Borrowed, never freed through this pointer: it aims at Device or SocketByte of this same
    // struct, or at Link. A copy of the struct would still point into the first one, so the struct
    // has to stay in place until the last CreateOnce attempt has written the bytes.
    const uint8_t* Content = nullptr;
    uint32_t ContentLength = 0;
    uint8_t Device[24] = {};
    uint8_t SocketByte = 0;
    void* Link = nullptr;  // from CreateIntxLink, freed by the caller
};

// Writes the low byte first whatever the byte order of the machine, so 0x0102 becomes 02 01
// followed by six zero bytes.
void StoreU64(uint8_t* p, uint64_t value) {
    for (uint32_t i = 0; i < 8; ++i) {
        p[i] = uint8_t(value >> (8 * i));
    }
}

}  // namespace

// ---- edits and records ---------------------------------------------------------------------

Result CDirRefs1::EditFileBegin(CmsTrCtx1* ctx, const SmsBigIdentifier1* id, bool isDirectory,
                                bool create, const uint16_t* name, uint32_t units,
                                RefsFileEdit1** out) {
    // Chooses the identifier of a new object and, for a file with create set, also writes the rows
    // that must exist before its record can be filled: the file's own table under its name, its
    // file-id row and the directory's next file number. A directory gets only its identifier here;
    // CreateOnce inserts its name row later. On success the caller owns the edit and gives it back
    // through FreeEdit; on failure *out stays null.
    api::IBaseLog* log = m_volume->GetLog();
    *out = nullptr;
    if (ctx == nullptr || m_record == nullptr || Table() == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    void* memory = GetMemMgr()->Malloc(sizeof(RefsFileEdit1), api::kMallocZero);
    if (memory == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    auto* edit = new (memory) RefsFileEdit1();
    edit->IsDirectory = isDirectory;
    if (isDirectory) {
        if (id != nullptr) {
            edit->Id = *id;
        } else {
            CmsObjectTable1* objects = m_volume->GetObjectTable();
            if (objects == nullptr) {
                FreeEdit(edit);
                return REFS_ERROR(log, api::kErrInvalid, kSource);
            }
            // A reference, so the increment below moves the volume's own counter. A directory
            // takes the number as the High half and keeps Low at zero: if the last id was 0x702,
            // the new directory becomes {0x703, 0}. The check for the highest value keeps the
            // counter from wrapping round to ids already given out.
            SmsBigIdentifier1& last = objects->LastObjectId();
            if (last.Low == ~uint64_t{0}) {
                FreeEdit(edit);
                return REFS_ERROR(log, api::kNtDiskFull, kSource);
            }
            ++last.Low;
            edit->Id = SmsBigIdentifier1{last.Low, 0};
        }
        *out = edit;
        return api::kOk;
    }
    if (id != nullptr) {
        edit->Id = *id;
    } else {
        if (m_record->NextFileNumber == 0 || m_record->NextFileNumber == ~uint64_t{0}) {
            // A counter that was never set (or has run out) gives no id:
            // ids are never reused within a directory.
            FreeEdit(edit);
            return REFS_ERROR(log, api::kErrInconsistent, kSource);
        }
        // A file shares the High half of its directory and takes the file number as Low. Since
        // zero is refused above, a file's Low half is never zero here, which keeps its identifier
        // apart from a directory's.
        edit->Id = SmsBigIdentifier1{m_record->Id().High, m_record->NextFileNumber};
        ++m_record->NextFileNumber;
    }
    if (create) {
        RefsNameKey1* key = Refs1MakeNameKey(GetMemMgr(), kRefs1NameFile, name, units);
        if (key == nullptr) {
            FreeEdit(edit);
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        // The name key is needed twice, for the child table and for the file-id row, so it is
        // freed only after the second use or on the failure path between them.
        const CmsKey tableKey = key->Key();
        Result status = m_volume->CreateDurableChildTable(&edit->FileTable, ctx, Table(), &tableKey,
                                                          false, false);
        if (status != api::kOk) {
            Refs1FreeNameKey(GetMemMgr(), key);
            FreeEdit(edit);
            return REFS_ERROR(log, status, kSource);
        }
        status = m_record->RefsCreateFileId(ctx, key, nullptr, edit->Id);
        Refs1FreeNameKey(GetMemMgr(), key);
        if (status != api::kOk) {
            FreeEdit(edit);
            return REFS_ERROR(log, status, kSource);
        }
        // Stores the number after the one just used: a file that took 5 leaves 6 in the
        // directory's row. It goes through the same ctx as the table and the file-id row, so the
        // three are committed or aborted together.
        const uint64_t next = m_record->NextFileNumber;
        CmsBPlusTable1* own = m_record->FileTable();
        status = own != nullptr ? own->UpdateDataWithRoot(ctx, &next, sizeof(next),
                                                          kRefs1StdInfoNextFileNumber)
                                : api::kErrInvalid;
        if (status != api::kOk) {
            FreeEdit(edit);
            return REFS_ERROR(log, status, kSource);
        }
    }
    *out = edit;
    return api::kOk;
}

void CDirRefs1::FreeEdit(RefsFileEdit1* edit) {
    if (edit == nullptr) {
        return;
    }
    // A table still held here was never passed to a record. CreateOnce sets the pointer to null
    // when it hands the table over, which keeps it from being released twice.
    if (edit->FileTable != nullptr) {
        edit->FileTable->Release();
        edit->FileTable = nullptr;
    }
    // The edit was built with placement new in memory from Malloc, so its destructor is run by
    // hand before the memory goes back.
    edit->~RefsFileEdit1();
    GetMemMgr()->Free(edit);
}

Result CDirRefs1::CreateFcb(const SmsBigIdentifier1& id, uint32_t mode, const uint16_t* name,
                            uint32_t units, CFileReFsRecord1** out) {
    *out = nullptr;
    // Whatever record comes back carries a reference that passes to the caller, who must release
    // it; when Create fails below, it is released here instead and *out stays null.
    CFileReFsRecord1* record = m_volume->CreateFileReFsRecord(id);
    if (record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    // A record the volume has just made (nobody else holds it and it is
    // bound to nothing) is prepared for the new object.
    if (record->RefCount() == 1 && record->FileTable() == nullptr &&
        record->DirectoryTable() == nullptr) {
        const Result status = record->Create(mode, name, units);
        if (status != api::kOk) {
            record->Release();
            return REFS_ERROR(m_volume->GetLog(), status, kSource);
        }
    }
    *out = record;
    return api::kOk;
}

// ---- clearing the way ----------------------------------------------------------------------

Result CDirRefs1::ClearDeletedEntry(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units,
                                    CFileReFsRecord1* self) {
    // Answers kOk when the name is free or has been made free, and kErrExists when a live object
    // holds it. Create passes no self; a move passes the object being moved.
    Refs1DirEntry entry;
    Result status = ReadDirEntryW(ctx, name, units, nullptr, &entry);
    if (status == api::kErrNotFound) {
        return api::kOk;
    }
    if (status != api::kOk) {
        return status;
    }
    if (self != nullptr && entry.Id == self->Id()) {
        // The name is the moving object's own (a change of letter case).
        return api::kOk;
    }
    // Only a record that is open in memory can carry the deleted mark, so a row without an open
    // record counts as a live entry.
    CFileReFsRecord1* existing = m_volume->FindFileReFsRecord(entry.Id);
    if (existing == nullptr || !existing->IsDeleted()) {
        return api::kErrExists;
    }
    if (!existing->IsDirectory()) {
        // Still open: it lives on in the orphan directory until its close.
        existing->AddRef();
        // The extra reference keeps the record alive while the volume moves it, whatever the move
        // does to the other references.
        status = m_volume->AddToOrpah(this, entry.Name, entry.Units, existing);
        existing->Release();
        if (status != api::kOk) {
            return REFS_ERROR(m_volume->GetLog(), status, kSource);
        }
        return api::kOk;
    }
    status = existing->Delete(ctx);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // The marks are cleared only once Delete has succeeded; after a failure the record still
    // counts as deleted.
    existing->ClearState(kRefs1RecDeleted | kRefs1RecDirty);
    return api::kOk;
}

// ---- create --------------------------------------------------------------------------------

Result CDirRefs1::CreateOnce(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, bool isDirectory,
                             uint32_t attributes, const uint8_t* content, uint32_t contentLength,
                             CFSObject** out) {
    *out = nullptr;
    // One attempt at the whole creation. A file gets its rows from EditFileBegin, then a data
    // stream, its standard information and any starting content; a directory gets its information,
    // index and back reference first and its name row last. Each step runs only while status is
    // kOk, so the first failure falls through to the shared clean-up at the end. Create does the
    // final commit and decides about another attempt.
    RefsFileEdit1* edit = nullptr;
    Result status = EditFileBegin(ctx, nullptr, isDirectory, true, name, units, &edit);
    if (status != api::kOk) {
        // Nothing has been committed yet, and the caller aborts whatever EditFileBegin had begun.
        return status;
    }
    CFileReFsRecord1* record = nullptr;
    status = CreateFcb(edit->Id, 0, name, units, &record);
    // The file's table and its file-id row are kept from here on.
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    // For a directory EditFileBegin writes no rows, so this commit leaves nothing of the new
    // directory that would have to be removed by hand.
    bool committedRows = status == api::kOk && !isDirectory;
    if (status == api::kOk) {
        record->SetParent(m_record);
        if (edit->FileTable != nullptr) {
            // The edit's reference to the table passes to the record, hence the null that follows;
            // FreeEdit then has nothing to release.
            record->SetFileTable(edit->FileTable);
            edit->FileTable = nullptr;
        }
        // The new object starts with the security of its parent directory.
        record->SecurityHash = m_record->SecurityHash;
        record->SecurityIndex = m_record->SecurityIndex;
        status = record->InitFromDisk(ctx, false, !isDirectory, Table());
    }
    if (status == api::kOk && isDirectory) {
        status = record->RefsInitializeFcbAndStdInfo(ctx, true, false, attributes);
        if (status == api::kOk) {
            status = record->CreateIndex(ctx);
        }
        if (status == api::kOk) {
            status = record->RefsUpdateFcbInfoFromDisk(ctx);
        }
        if (status == api::kOk) {
            // The back reference records in the child where it hangs: the parent's id and the
            // name. Its length depends on the name, so the buffer is sized from units and freed as
            // soon as the attribute call returns.
            RefsBackReference1 head = record->MakeBackReference(m_record->Id().High, units, false);
            head.Kind = kRefs1NameDirectory;
            const uint32_t length = Refs1BackReferenceRecordLength(units);
            auto* bytes = static_cast<uint8_t*>(GetMemMgr()->Malloc(length, api::kMallocZero));
            if (bytes == nullptr) {
                status = api::kErrNoMemory;
            } else {
                Refs1BuildBackReference(bytes, head, reinterpret_cast<const uint8_t*>(name), units);
                status = record->RefsCreateAttribute38(ctx, bytes, length);
                GetMemMgr()->Free(bytes);
            }
        }
        if (status == api::kOk) {
            RefsNameKey1* key = Refs1MakeNameKey(GetMemMgr(), kRefs1NameDirectory, name, units);
            if (key == nullptr) {
                status = api::kErrNoMemory;
            } else {
                // The link row is a snapshot of the record, so it is made after the standard
                // information has been written and read back. Coming last, it also means that the
                // name is not entered in the parent if an earlier step fails.
                const RefsDirLink1 link = record->MakeDirLink();
                const CmsRow row(key->KeyData(), key->KeyLength(), &link, sizeof(link));
                status = Table()->InsertRow(ctx, &row, kRefs1DirectorySplitPercent, 0);
                // Create passes kErrExists to its caller as an ordinary answer, which the raw row
                // status would not be.
                if (status == kNtRowExists) {
                    status = api::kErrExists;
                }
                Refs1FreeNameKey(GetMemMgr(), key);
            }
        }
    } else if (status == api::kOk) {
        CmsStream1* stream = nullptr;
        status = record->FileTable()->MsCreateStream(
            &stream, ctx, &CFileReFsRecord1::s_DataStream, record->Id().Low,
            kRefs1StreamCreateNew | kRefs1StreamCreateRowExists, 0);
        if (status == api::kOk) {
            // The stream has to be linked before the later steps, since FirstStream() below relies
            // on it.
            record->LinkStream(stream);
            status = record->RefsInitializeFcbAndStdInfo(ctx, false, false, attributes);
        }
        if (status == api::kOk) {
            status = record->RefsInsertStreamAttribute(ctx, 0);
        }
        if (status == api::kOk) {
            // A new stream's index; what it answers does not decide the
            // creation (the first write makes what is missing).
            record->FirstStream()->InitializeEmptyStream(ctx);
        }
        // Plain files and FIFOs have no starting content and skip this. For the others a short
        // write counts as a failure, because a device or link with only part of its bytes could
        // not be recognised again.
        if (status == api::kOk && content != nullptr && contentLength != 0) {
            uint64_t written = 0;
            status = record->Write(ctx, 0, content, contentLength, &written);
            if (status == api::kOk && written != contentLength) {
                status = api::kErrInconsistent;
            }
        }
    }
    if (status == api::kOk) {
        if (isDirectory) {
            CDirRefs1* dir = nullptr;
            status = OpenDirEx(ctx, record, name, units, true, &dir);
            *out = dir;
        } else {
            CFileRefs1* file = nullptr;
            status = OpenFileEx(ctx, record, name, units, true, &file);
            *out = file;
        }
    }
    if (status == api::kOk) {
        // From here the object is open. A record with a directory table is committed at once,
        // because its index is flushed only after the commit; for other objects the remaining work
        // waits for the commit in Create.
        TouchDirectory();
        if (record->DirectoryTable() != nullptr) {
            status = ctx->Commit(false);
            if (status == api::kOk) {
                status = record->FlushIndex(ctx, 1);
            }
            if (status == api::kOk) {
                status = record->FlushIndex(ctx, 3);
            }
        }
    }
    // If the record never took the file table, because CreateFcb or the first commit failed, the
    // table is released here.
    FreeEdit(edit);
    // The opened object goes before the table underneath it is deleted, and a caller never
    // receives an object together with an error.
    if (status != api::kOk && *out != nullptr) {
        (*out)->Destroy();
        *out = nullptr;
    }
    if (status != api::kOk && committedRows) {
        // What was committed for the file (its table under the name row and
        // its file-id row) goes again: a failed creation leaves no entry.
        ctx->Abort();
        // The abort drops the uncommitted steps, then a second small transaction removes the
        // committed ones: streams are let go, the table is deleted, then the name row and the
        // file-id row. Its own results do not touch status, so the caller still sees the error
        // that stopped the creation.
        if (record != nullptr && record->FileTable() != nullptr) {
            record->ReleaseStreams();
            if (record->FileTable()->DeleteTable(ctx) == api::kOk) {
                RefsNameKey1* key = Refs1MakeNameKey(GetMemMgr(), kRefs1NameFile, name, units);
                if (key != nullptr) {
                    const CmsRow nameRow(key->KeyData(), key->KeyLength(), nullptr, 0);
                    Table()->DeleteRow(ctx, &nameRow, 0);
                    Refs1FreeNameKey(GetMemMgr(), key);
                }
                m_record->RefsDeleteFileId(ctx, record->Id());
                if (ctx->Commit(false) != api::kOk) {
                    ctx->Abort();
                }
            } else {
                ctx->Abort();
            }
        }
    }
    if (record != nullptr) {
        // Gives back the reference from CreateFcb, on success as well as on failure.
        record->Release();
    }
    return status;
}

// The one entry point for each kind of object; the type bits of mode choose which. The last
// parameter works both ways: for a hard link it brings in the existing object, so it may be set to
// null only after that case has been handled. Otherwise it returns the new object, or null on
// failure. The two unnamed numbers are ignored.
Result CDirRefs1::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t,
                         uint32_t, const void* data, uint32_t dataLength, CFSObject** inout) {
    api::IBaseLog* log = m_volume->GetLog();
    if (inout == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const uint16_t type = mode & kModeTypeMask;
    if (type == kModeSymLink && (data == nullptr || dataLength == 0)) {
        // A hard link: the volume holds one name per object.
        return Link(*inout, kind, name, length);
    }
    *inout = nullptr;
    if (m_record == nullptr || Table() == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (!m_volume->MayWrite()) {
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    if (name == nullptr || length == 0) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    CUnicodeString text(GetMemMgr());
    Result status = ConvertName(kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    const uint32_t units = text.Length();
    if (units == 0) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The limit applies to the converted name in 16-bit units, not to the length the caller
    // passed, which is measured in the caller's own encoding.
    if (units > kRefs1MaxNameUnits) {
        return REFS_ERROR(log, api::kErrNameTooLong, kSource);
    }
    if (!Refs1NameIsSafe(reinterpret_cast<const uint8_t*>(text.Buffer()), units)) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }

    // Read-only when the mode gives permissions but no write permission; a
    // mode without any permission bits (CreateFile, CreateDir) is writable.
    NewObject made;
    // With 0444 the object becomes read-only; with 0644, or with no permission bits at all, it
    // does not.
    const uint32_t readOnly = (mode & kModePermissions) != 0 && (mode & kRefs1ModeWriteBits) == 0
                                  ? kRefs1AttrReadOnly
                                  : 0;
    switch (type) {
        case kModeDir:
            made.IsDirectory = true;
            made.Attributes = readOnly | kRefs1AttrDirectoryIndex;
            break;
        case kModeFifo:
            made.Attributes = readOnly | kRefs1AttrSystem;
            break;
        case kModeCharDevice:
        case kModeBlockDevice: {
            if (data == nullptr || dataLength < 4) {
                return REFS_ERROR(log, api::kErrInvalid, kSource);
            }
            uint32_t number = 0;
            std::memcpy(&number, data, sizeof(number));
            // This is the Linux 32-bit device number: bits 8 to 19 hold the major number, while
            // the minor number is split between bits 0 to 7 and bits 20 to 31. For 0x00100801 the
            // major is 8, and the minor is 0x01 joined with 0x100, which makes 257.
            const uint64_t minor = (number & 0xFF) | ((number >> 12) & 0xFFF00);
            const uint64_t major = (number >> 8) & 0xFFF;
            std::memcpy(made.Device,
                        type == kModeCharDevice ? kRefs1CharSignature : kRefs1BlockSignature, 8);
            StoreU64(made.Device + 8, minor);
            StoreU64(made.Device + 16, major);
            made.Content = made.Device;
            made.ContentLength = sizeof(made.Device);
            made.Attributes = readOnly | kRefs1AttrDevice;
            break;
        }
        case kModeSymLink: {
            const auto* target = static_cast<const char*>(data);
            const uint32_t n = uint32_t(strnlen(target, dataLength));
            uint32_t linkLength = 0;
            status = m_volume->CreateIntxLink(target, n + 1, &made.Link, &linkLength);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
            // The content is only borrowed from Link. Every attempt writes it again, so Link is
            // freed after the loop and not inside it.
            made.Content = static_cast<const uint8_t*>(made.Link);
            made.ContentLength = linkLength;
            made.Attributes = readOnly | kRefs1AttrSystem;
            break;
        }
        case kModeSocket:
            // A FIFO gets the same attributes but no content, so this single byte is what sets a
            // socket apart from it.
            made.Content = &made.SocketByte;
            made.ContentLength = 1;
            made.Attributes = readOnly | kRefs1AttrSystem;
            break;
        default:
            made.Attributes = readOnly;
            break;
    }

    // From this point an exit must also free made.Link, which the symbolic link case may have
    // filled.
    CmsTrCtx1* ctx = Context();
    if (ctx == nullptr) {
        if (made.Link != nullptr) {
            GetMemMgr()->Free(made.Link);
        }
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    CFSObject* object = nullptr;
    status = ClearDeletedEntry(ctx, text.Buffer(), units, nullptr);
    // Only a full log leads to another attempt. With a limit of 3, attempts 0, 1 and 2 may run and
    // the third failure is final. Each attempt begins again at EditFileBegin and draws an
    // identifier anew.
    for (uint32_t attempt = 0; status == api::kOk; ++attempt) {
        status = CreateOnce(ctx, text.Buffer(), units, made.IsDirectory, made.Attributes,
                            made.Content, made.ContentLength, &object);
        if (status == api::kOk) {
            status = ctx->Commit(false);
            if (status == api::kOk) {
                break;
            }
            if (object != nullptr) {
                object->Destroy();
                object = nullptr;
            }
        }
        ctx->Abort();
        if (status == api::kNtLogFull && attempt + 1 < kRefs1DirLogFullAttempts) {
            // The transaction is aborted before the flush, and status is set back to kOk
            // afterwards because the loop condition tests it. If the flush itself fails, its error
            // replaces the full-log status.
            const Result flushed = m_volume->FlushFlags(ctx, 3, nullptr, 0);
            if (flushed != api::kOk) {
                status = flushed;
                break;
            }
            status = api::kOk;
            continue;
        }
        break;
    }
    // Needed for a failure in ClearDeletedEntry, when the loop body never ran and so nothing was
    // aborted, and for a flush that failed after the abort in the loop.
    if (status != api::kOk) {
        ctx->Abort();
    }
    ctx->Release();
    if (made.Link != nullptr) {
        GetMemMgr()->Free(made.Link);
    }
    if (status != api::kOk) {
        // A taken name or one that is too long is an ordinary answer and goes back unchanged;
        // other errors pass through Refs1DirBoundary.
        if (status == api::kErrExists || status == api::kErrNameTooLong) {
            return status;
        }
        return Refs1DirBoundary(log, status);
    }
    *inout = object;
    return api::kOk;
}

Result CDirRefs1::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    CFSObject* object = nullptr;
    // The bare directory type has no permission bits, so the directory is writable. The cast below
    // relies on Create opening a CDirRefs1 for this type.
    const Result status = Create(kind, name, length, kModeDir, 0, 0, nullptr, 0, &object);
    *out = status == api::kOk ? static_cast<CDir*>(object) : nullptr;
    return status;
}

Result CDirRefs1::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    CFSObject* object = nullptr;
    // Mode 0 matches none of the special types and lands in the default case: a plain, writable
    // file without content.
    const Result status = Create(kind, name, length, 0, 0, 0, nullptr, 0, &object);
    *out = status == api::kOk ? static_cast<CFile*>(object) : nullptr;
    return status;
}

}  // namespace VOZD
