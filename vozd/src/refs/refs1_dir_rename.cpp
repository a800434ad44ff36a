// The directory object: rename and move, and the rows that give an object
// its name in a directory.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_dir_internal.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// Moves or renames an entry by changing its rows on the volume first and the in-memory objects
// afterwards. Rename converts and checks the names, then has Refs1RunDirStep run RenameOnce, which
// takes the old rows away, writes the new ones and ends in AddLink. Files and directories take
// different paths: a file's own table is moved under a new key and its id rows are rewritten,
// while a directory loses its link row and back reference and gets new ones. A failed step is
// aborted as a whole, so RenameOnce and AddLink return errors without undoing rows themselves.
constexpr const char* kSource = kRefs1DirSource;

}  // namespace

// Gives the record its name in this directory. Rows are written for directories only: a back
// reference in the record and a link row in this directory's table. For a file just the name key
// changes here, because RenameOnce has already put its table under the new key.
Result CDirRefs1::AddLink(CmsTrCtx1* ctx, CFileReFsRecord1* record, const uint16_t* name,
                          uint32_t units) {
    api::IBaseLog* log = m_volume->GetLog();
    if (ctx == nullptr || record == nullptr || m_record == nullptr || Table() == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const bool isDirectory = record->IsDirectory();
    const uint16_t kind = isDirectory ? kRefs1NameDirectory : kRefs1NameFile;
    RefsNameKey1* key = Refs1MakeNameKey(GetMemMgr(), kind, name, units);
    if (key == nullptr) {
        // A null key has two causes, told apart by the length: a name over the limit is too long,
        // anything else counts as lack of memory.
        return REFS_ERROR(
            log, units > kRefs1MaxNameUnits ? api::kErrNameTooLong : api::kErrNoMemory, kSource);
    }
    Result status = api::kOk;
    if (isDirectory) {
        if (record->FileTable() == nullptr) {
            Refs1FreeNameKey(GetMemMgr(), key);
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        // The back reference names the parent by the high half of this directory's id, so it has
        // to be rebuilt whenever a directory changes its parent or its name.
        RefsBackReference1 head = record->MakeBackReference(m_record->Id().High, units, true);
        head.Kind = kind;
        const uint32_t length = Refs1BackReferenceRecordLength(units);
        auto* bytes = static_cast<uint8_t*>(GetMemMgr()->Malloc(length, api::kMallocZero));
        if (bytes == nullptr) {
            Refs1FreeNameKey(GetMemMgr(), key);
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        Refs1BuildBackReference(bytes, head, reinterpret_cast<const uint8_t*>(name), units);
        // Written before the link row. If the insert below then fails, the caller's abort takes
        // this attribute back too.
        status = record->RefsCreateAttribute38(ctx, bytes, length);
        GetMemMgr()->Free(bytes);
        if (status == api::kOk) {
            const RefsDirLink1 link = record->MakeDirLink();
            const CmsRow row(key->KeyData(), key->KeyLength(), &link, sizeof(link));
            status = Table()->InsertRow(ctx, &row, kRefs1DirectorySplitPercent, 0);
            // The key is the name, so an existing row means the name is taken; callers get that as
            // kErrExists rather than as an engine status.
            if (status == kNtRowExists) {
                status = api::kErrExists;
            }
        }
        if (status != api::kOk) {
            Refs1FreeNameKey(GetMemMgr(), key);
            return REFS_ERROR(log, status, kSource);
        }
    }
    record->Touch(false);
    // The record takes the key over here. The error exits above free it themselves, so it must not
    // be freed after this call.
    record->SetNameKey(key);
    return api::kOk;
}

// Makes the directory named by the high half of a file's id say where the file lives now. For id
// {0x700, 5} the record {0x700, 0} is opened, its row for the id is removed and a new one pointing
// to `there` is written.
Result CDirRefs1::PointOriginAt(CmsTrCtx1* ctx, const SmsBigIdentifier1& id,
                                const SmsBigIdentifier1& there) {
    CFileReFsRecord1* origin = m_volume->CreateFileReFsRecord(SmsBigIdentifier1{id.High, 0});
    if (origin == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    Result status = api::kOk;
    // A record without a directory table has not been loaded yet; its id rows can be changed only
    // after it is read from disk.
    if (origin->DirectoryTable() == nullptr) {
        status = origin->InitFromDisk(ctx, true, false, nullptr);
    }
    if (status == api::kOk) {
        status = origin->RefsDeleteFileId(ctx, id);
        // No earlier row is fine, as the delete is there just to make room for the new one.
        if (status == api::kNtNotFound) {
            status = api::kOk;
        }
    }
    if (status == api::kOk) {
        status = origin->RefsCreateFileId(ctx, nullptr, &there, id);
    }
    origin->Release();
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

// One attempt of the move, which may run again after an abort when the log is full. The old row is
// found through the record's own table or name key, so the old name passed in is not used.
Result CDirRefs1::RenameOnce(CmsTrCtx1* ctx, CFSObject* object, CFileReFsRecord1* record,
                             CDirRefs1* target, const uint16_t* oldName, uint32_t oldUnits,
                             const uint16_t* newName, uint32_t newUnits) {
    (void)object;
    (void)oldName;
    (void)oldUnits;
    api::IBaseLog* log = m_volume->GetLog();
    Result status = target->ClearDeletedEntry(ctx, newName, newUnits, record);
    if (status != api::kOk) {
        return status;
    }
    const SmsBigIdentifier1 id = record->Id();
    if (!record->IsDirectory()) {
        RefsNameKey1* key = Refs1MakeNameKey(GetMemMgr(), kRefs1NameFile, newName, newUnits);
        if (key == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        CmsBPlusTable1* fileTable = record->FileTable();
        // Only a table embedded in a container can be moved to another parent table; without one
        // the file cannot be renamed this way.
        auto* container = fileTable != nullptr
                              ? dynamic_cast<CmsEmbeddedContainer*>(fileTable->Container())
                              : nullptr;
        if (container == nullptr) {
            Refs1FreeNameKey(GetMemMgr(), key);
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        const CmsKey newKey = key->Key();
        // Moves the file's table as a whole to the target's table under the new name, so its
        // contents need not be rebuilt. It also serves a rename within one directory, where the
        // target table is the same.
        status = fileTable->MsReparentChildTable(ctx, container, target->Table(), &newKey);
        if (status == api::kOk) {
            // The id row is built from the name key, so the old one goes even when the directory
            // stays the same; the row created below carries the new name.
            status = m_record->RefsDeleteFileId(ctx, id);
            if (status == api::kNtNotFound) {
                // A file without its id row still moves; the row it gets
                // below is the one it should have had.
                status = api::kOk;
            }
        }
        if (status == api::kOk && target != this) {
            target->m_record->RefsDeleteFileId(ctx, id);
        }
        if (status == api::kOk) {
            status = target->m_record->RefsCreateFileId(ctx, key, nullptr, id);
        }
        if (status == api::kOk && target != this) {
            // A file is looked for by id in the directory its id names (its
            // first one): that directory's row says where it lives now, so a
            // file moved on again never needs more than one step.
            const SmsBigIdentifier1 there = target->m_record->Id();
            // Take a file with id {A, 5}. Moving it from A to B leaves a row in A that points to
            // B. Moving it on from B to C takes the second branch and repoints A's row to C.
            // Moving it back to A takes neither, because the row just created there with the name
            // is the one a lookup needs.
            if (id.High == m_record->Id().High) {
                status = m_record->RefsCreateFileId(ctx, nullptr, &there, id);
            } else if (id.High != there.High) {
                status = PointOriginAt(ctx, id, there);
            }
            if (status == api::kOk) {
                ++target->m_record->NextFileNumber;
                target->m_record->MarkDirty();
            }
        }
        Refs1FreeNameKey(GetMemMgr(), key);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    } else {
        const RefsNameKey1* current = record->NameKey();
        if (current == nullptr || current->NameBytes == 0 || record->FileTable() == nullptr) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        // Rows by their logical keys: the tables choose their key form.
        const CmsRow linkRow(current->KeyData(), current->KeyLength(), nullptr, 0);
        status = Table()->DeleteRow(ctx, &linkRow, 0);
        if (status == api::kOk) {
            const CmsRow backRow(CFileReFsRecord1::s_DirStream.Data,
                                 CFileReFsRecord1::s_DirStream.Length, nullptr, 0);
            // The old back reference still names the old parent; it is removed so that AddLink can
            // write the new one.
            status = record->FileTable()->DeleteRow(ctx, &backRow, 0);
        }
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    status = target->AddLink(ctx, record, newName, newUnits);
    if (status != api::kOk) {
        return status;
    }
    // Done last, after all rows are in place. Rename checks Parent() against its own directory, so
    // a later move must start from the new one.
    if (target != this) {
        record->SetParent(target->m_record);
    }
    return api::kOk;
}

// Renames an entry, moves it to another directory of the same volume, or both. Without an open
// object it opens the entry and calls itself once with it; that second call does the work.
Result CDirRefs1::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                         CDir* newDir, const void* newName, uint32_t newLength) {
    api::IBaseLog* log = m_volume->GetLog();
    CUnicodeString oldText(GetMemMgr());
    CUnicodeString newText(GetMemMgr());
    if (oldName != nullptr && oldLength != 0) {
        const Result status = ConvertName(kind, oldName, oldLength, &oldText);
        if (status != api::kOk) {
            return status;
        }
    }
    if (newName != nullptr && newLength != 0) {
        const Result status = ConvertName(kind, newName, newLength, &newText);
        if (status != api::kOk) {
            return status;
        }
    }
    auto* target = dynamic_cast<CDirRefs1*>(newDir);
    // A missing name stays empty after the conversion step and is refused here. The cast gives
    // null for a null directory or one of another type.
    if (oldText.Length() == 0 || newText.Length() == 0 || target == nullptr ||
        target->m_volume != m_volume) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (newText.Length() > kRefs1MaxNameUnits) {
        return REFS_ERROR(log, api::kErrNameTooLong, kSource);
    }
    const bool sameName =
        SameName(oldText.Buffer(), oldText.Length(), newText.Buffer(), newText.Length());
    // The same name in the same directory needs no change, and this is answered before the entry
    // is looked up. The same name in another directory is still a move.
    if (sameName && target == this) {
        return api::kOk;
    }
    if (open == nullptr) {
        // The framework hands over only objects it holds open: any other is
        // opened here for the move and closed again after it.
        CFSObject* object = nullptr;
        bool fresh = false;
        Result status = OpenEntry(oldText.Buffer(), oldText.Length(), &object, &fresh);
        if (status != api::kOk) {
            return status;
        }
        status = Rename(kNameUtf16, oldText.Buffer(), oldText.Length(), object, target,
                        newText.Buffer(), newText.Length());
        // Closes just what was opened here and is held by nobody else. A failed close is reported
        // only if the move itself succeeded, so the first error is kept.
        if (fresh && object->GetOpenCount() <= 0) {
            const Result closed = object->Flush(true);
            if (status == api::kOk) {
                status = closed;
            }
        }
        return status;
    }
    CFileReFsRecord1* record = Refs1RecordOf(open);
    // The object must be a live child of this very directory, since RenameOnce removes its rows
    // from this directory's tables.
    if (record == nullptr || m_record == nullptr || target->m_record == nullptr ||
        record->Parent() != m_record || record->IsDeleted()) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (!Refs1NameIsSafe(reinterpret_cast<const uint8_t*>(newText.Buffer()), newText.Length())) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // A directory never moves into its own subtree.
    if (record->IsDirectory() && target->IsWithin(record)) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (!m_volume->MayWrite()) {
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    const Result status = Refs1RunDirStep(m_volume, true, [&](CmsTrCtx1* ctx) {
        return RenameOnce(ctx, open, record, target, oldText.Buffer(), oldText.Length(),
                          newText.Buffer(), newText.Length());
    });
    if (status != api::kOk) {
        return status;
    }
    // The object tree follows once the commit has succeeded, so a failed move leaves it as it was.
    target->Relink(open);
    if (!sameName) {
        // The volume already holds the new name at this point, so a failure here is logged and the
        // rename still counts as done.
        const Result named = open->SetName(kNameUtf16, newText.Buffer(), newText.Length());
        if (named != api::kOk) {
            REFS_ERROR(log, named, kSource);
        }
    }
    return api::kOk;
}

}  // namespace VOZD
