// The ReFS 3.x directory object: renames and moves, and the name a moved
// object gets in its new directory.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// Moves or renames an object by taking its old rows away, writing new ones and then updating the
// open object in memory. CDirRefs::Rename converts and checks the names, opens the object itself
// if the caller gave none, and runs RenameOnce as one step in the volume's context, so that its
// row changes are committed or aborted together. RenameOnce clears the new name, removes the old
// rows and calls AddLink on the target directory. The open object's parent link and name follow
// after the commit, so a failed rename leaves both as they were.
constexpr const char* kSource = kRefs3DirSource;
// The error number of a rename without an object.
constexpr int32_t kNoObjectCode = 140;
constexpr uint32_t kParentChanged = 0;

// Meta tables and index tables take rows through different calls, with the same insert flags.
// AddLink counts on kNtRowExists coming back for a key that is already present.
Result InsertRow(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row) {
    return table->IsMetaTable()
               ? table->InsertMetaRow(ctx, &row, kRefs3RowInsertFlags, 0, nullptr, nullptr)
               : table->AddToIndex(ctx, &row, kRefs3RowInsertFlags, 0, nullptr, nullptr, nullptr,
                                   0);
}

// The whole key is compared: names of directory tables otherwise match
// without regard to case.
Result DeleteRow(CmsTrCtx* ctx, CmsTable* table, const CmsKey& key) {
    return table->IsMetaTable() ? table->DeleteMetaRow(ctx, &key, kRefs3FullKeyLookupFlags)
                                : table->DeleteFromIndex(ctx, &key, kRefs3FullKeyLookupFlags);
}

}  // namespace

// Enters record in this directory under name. A directory gets a pair of rows: link data in its
// own table, then a name row in this directory's table. For a file no row is written here;
// RenameOnce has called RefsMoveFile before, and this renews the record's name key. A failure
// between the two inserts leaves the first in the context, so the caller must abort.
Result CDirRefs::AddLink(CmsTrCtx* ctx, CFileReFsRecord* record, const uint16_t* name,
                         uint32_t units) {
    api::IBaseLog* log = m_volume->GetLog();
    api::IBaseMemoryManager* mm = GetMemMgr();
    if (ctx == nullptr || record == nullptr || m_record == nullptr || Table() == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const bool isDirectory = record->IsDirectory();
    const uint16_t kind = isDirectory ? kRefs3NameDirectory : kRefs3NameFile;
    if (isDirectory) {
        RefsLinkData head{};
        // The two rows point at each other: the link data in the child's table carries the
        // parent's id, and the copy made below for the name row carries the child's id in the same
        // field.
        head.Link.DirectoryHigh = m_record->Id().High;
        head.Link.CreationTime = record->CreationTime;
        head.Link.ModificationTime = record->ModificationTime;
        head.Link.ChangeTime = record->ChangeTime;
        head.Link.AccessTime = record->AccessTime;
        head.Link.AllocatedSize = record->AllocatedSize;
        head.Link.Size = record->Size;
        // The directory-index flag goes into the rows alone; record->Attributes is not changed.
        head.Link.Attributes = record->Attributes | kRefs3AttrDirectoryIndex;
        head.Link.ReparseTag = record->ReparseTag;
        // The length must fit 16 bits. Rename holds it to kRefs3MaxNameUnits before it gets here.
        head.NameUnits = uint16_t(units);
        head.Mark = kRefs3LinkMarkAddLink;
        head.KeyType = kRefs3KeyName;
        head.KeyFlags = kind;
        const uint32_t length = Refs3LinkDataLength(units);
        auto* link = static_cast<uint8_t*>(mm->Malloc(length, api::kMallocZero));
        if (link == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        Refs3BuildLinkData(link, head, reinterpret_cast<const uint8_t*>(name), units);
        Result status = record->RefsCreateAttribute38(ctx, link, length);
        mm->Free(link);
        if (status == api::kOk) {
            RefsDirLink value = head.Link;
            value.DirectoryHigh = record->Id().High;
            RefsNameKey* key = Refs1MakeNameKey(mm, kind, name, units);
            if (key == nullptr) {
                return REFS_ERROR(log, api::kErrNoMemory, kSource);
            }
            // The row is built from the Data pointer of this key, so the key is freed after
            // InsertRow has returned and not before.
            const CmsKey entryKey = key->Key();
            status =
                InsertRow(ctx, Table(),
                          CmsRow(entryKey.Data, entryKey.Length, &value, uint32_t(sizeof(value))));
            Refs1FreeNameKey(mm, key);
            // The engine's duplicate-row code becomes kErrExists, which Rename hands on as an
            // ordinary answer.
            if (status == kNtRowExists) {
                status = api::kErrExists;
            }
        }
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    // Files and directories alike get a new key on the record. The next rename of a directory
    // reads it back to find the name row it has to delete.
    RefsNameKey* nameKey = Refs1MakeNameKey(mm, kind, name, units);
    record->SetNameKey(nameKey);
    if (nameKey == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    return api::kOk;
}

namespace {

// Names compare exactly on a volume that keeps a case-only rename's new
// spelling, else through its up-case table.
bool SameName(CFileSystemRefs* volume, const uint16_t* a, uint32_t aUnits, const uint16_t* b,
              uint32_t bUnits) {
    if (aUnits != bUnits) {
        return false;
    }
    // With the option set, "abc" to "ABC" is a real change and is carried out. Without it both
    // fold to the same units, and Rename returns at once if the directory is also the same.
    if ((volume->GetVolumeOptions() & kRefs3OptionKeepCase) != 0) {
        return std::memcmp(a, b, size_t(aUnits) * 2) == 0;
    }
    const uint16_t* upcase = volume->GetUpcase();
    for (uint32_t i = 0; i < aUnits; ++i) {
        if (Refs3Fold(upcase, a[i]) != Refs3Fold(upcase, b[i])) {
            return false;
        }
    }
    return true;
}

// The open directory object of a directory id: the one that is open, or one
// built here for the rename (built set; the caller destroys it).
Result OwnerDirectory(CFileSystemRefs* volume, CmsTrCtx* ctx, uint64_t high, CDirRefs** out,
                      bool* built) {
    *out = nullptr;
    *built = false;
    // A directory is identified by the high part alone, so the low part is zero.
    CFileReFsRecord* record = volume->CreateFileReFsRecord(SmsBigIdentifier{0, high});
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    Result status = api::kOk;
    // An object that is already open is used as it stands and built stays false, so the caller
    // must not destroy it. If it is no directory object, the id and the object contradict each
    // other.
    if (record->OpenObject() != nullptr) {
        *out = dynamic_cast<CDirRefs*>(record->OpenObject());
        status = *out != nullptr ? api::kOk : api::kErrInconsistent;
    } else {
        CDirRefs* dir = CDirRefs::New(volume);
        status = dir != nullptr ? dir->Init(ctx, record, nullptr, nullptr, 0, true, false)
                                : api::kErrNoMemory;
        if (status == api::kOk) {
            *out = dir;
            *built = true;
        } else if (dir != nullptr) {
            dir->Destroy();
        }
    }
    record->Release();
    return status;
}

}  // namespace

namespace {

// The rows of one rename in the caller's context.
Result RenameOnce(CDirRefs* source, CmsTrCtx* ctx, CFileReFsRecord* record, CDirRefs* target,
                  const uint16_t* newName, uint32_t newUnits) {
    CFileSystemRefs* volume = source->Volume();
    api::IBaseLog* log = volume->GetLog();
    CFileReFsRecord* from = source->Record();
    CFileReFsRecord* to = target->Record();
    // This comes first, so that a name in use ends the step before any row of the moved object is
    // touched.
    Result status = Refs3ClearNameForNew(target, ctx, newName, newUnits, record);
    if (status != api::kOk) {
        return status;
    }
    const SmsBigIdentifier id = record->Id();
    if (!record->IsDirectory()) {
        CDirRefs* owner = source;
        bool built = false;
        // The high part of a file's id names the directory the id belongs to, which need not be
        // the one the file is in now. After an earlier move the owner has to be found, and perhaps
        // built, separately.
        if (id.High != from->Id().High) {
            status = OwnerDirectory(volume, ctx, id.High, &owner, &built);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
        }
        // Chooses the file-id row to delete. Take a file with id low 5, high 7 that now lives in
        // directory 8 under CurrentFileNumber 12. Renamed inside 8, it loses row 12 of directory
        // 8; moved on from 8 to 9, it loses row 5 of directory 7. A file still in its own
        // directory has the source as owner and takes the first branch, where a zero
        // CurrentFileNumber means that id.Low is the number.
        if (target == source || owner == source) {
            status = from->RefsDeleteFileId2(
                ctx, record->CurrentFileNumber != 0 ? record->CurrentFileNumber : id.Low);
        } else {
            status = owner->Record()->RefsDeleteFileId2(ctx, id.Low);
        }
        // A row that is already absent is the state wanted here, so the move goes on.
        if (status == api::kNtNotFound || status == api::kNtNotFoundList) {
            status = api::kOk;
        }
        if (status == api::kOk) {
            status = record->RefsMoveFile(ctx, to, owner->Record(), newName, newUnits);
        }
        // Destroyed before the status is looked at, so that a failed move also gets rid of it. An
        // owner that was already open stays.
        if (built) {
            owner->Destroy();
        }
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    } else {
        // The old name comes from the record's own key and not from the caller's text: DeleteRow
        // compares the whole key, so a spelling that differs in letter case would miss the row.
        const RefsNameKey* current = record->NameKey();
        if (current == nullptr || current->NameBytes == 0 || record->RecordTable() == nullptr) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        // Removes the pair that AddLink writes, first the name row in the source, then the link
        // row in the directory's own table. Both must be gone before AddLink inserts the new pair.
        status = DeleteRow(ctx, source->Table(), current->Key());
        if (status == api::kOk) {
            status = DeleteRow(ctx, record->RecordTable(), CFileReFsRecord::s_LinkKey.Key());
        }
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    status = target->AddLink(ctx, record, newName, newUnits);
    if (status != api::kOk) {
        return status;
    }
    // A rename inside one directory ends here. A move also has to tell the new parent's record
    // and, for a directory, store the new parent's id in the directory's own table.
    if (target != source) {
        to->RefsUpdateFcb(from, kRefs3ChangeRename);
        if (record->IsDirectory()) {
            const SmsBigIdentifier parentId{0, to->Id().High};
            status = record->DirectoryTable()->SetParentObjectId(ctx, &parentId, kParentChanged);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
        }
        if (record->Parent() != to) {
            record->SetParent(to);
        }
    }
    return api::kOk;
}

}  // namespace

// With no open object the call opens one by the old name and calls itself with it; the second pass
// does the work. The checks run before the first step, so a refused rename changes no rows.
Result CDirRefs::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                        CDir* newDir, const void* newName, uint32_t newLength) {
    api::IBaseLog* log = m_volume->GetLog();
    CUnicodeString oldText(GetMemMgr());
    CUnicodeString newText(GetMemMgr());
    api::IBaseStringManager* sm = m_volume->GetStringManager();
    // A null or empty name is not refused here; it leaves the text empty, and the checks below
    // turn that into an error.
    if (oldName != nullptr && oldLength != 0) {
        const Result status = oldText.Init(kind, oldName, oldLength, sm, false);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    if (newName != nullptr && newLength != 0) {
        const Result status = newText.Init(kind, newName, newLength, sm, false);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    auto* target = dynamic_cast<CDirRefs*>(newDir);
    if (open == nullptr && oldText.Length() != 0 && target != nullptr) {
        // The framework hands over only objects it holds open: any other is
        // opened here for the move and closed again after it.
        CFSObject* object = nullptr;
        bool fresh = false;
        Result status = Refs3OpenEntry(this, oldText.Buffer(), oldText.Length(), &object, &fresh);
        if (status != api::kOk) {
            if (fresh && object != nullptr) {
                object->Destroy();
            }
            return status;
        }
        // The names are passed on in their converted form, and object is set now, so the inner
        // call goes past this block.
        status = Rename(kNameUtf16, oldText.Buffer(), oldText.Length(), object, target,
                        newText.Buffer(), newText.Length());
        // An object that was open before is left to its holders. For one opened here, an error of
        // the rename takes precedence over an error of the close.
        if (fresh && object->GetOpenCount() <= 0) {
            const Result closed = object->Flush(true);
            if (status == api::kOk) {
                status = closed;
            }
        }
        return status;
    }
    if (open == nullptr) {
        if (log != nullptr) {
            log->Error(kNoObjectCode, kSource, uint64_t(__LINE__));
        }
        return api::kErrNotSupported;
    }
    // Both directories must belong to the same volume, since the whole change runs in that
    // volume's one context.
    if (oldText.Length() == 0 || newText.Length() == 0 || target == nullptr ||
        target->m_volume != m_volume) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The limit is counted in UTF-16 units after conversion, not in the caller's newLength.
    if (newText.Length() > kRefs3MaxNameUnits) {
        return REFS_ERROR(log, api::kErrNameTooLong, kSource);
    }
    const bool sameName =
        SameName(m_volume, oldText.Buffer(), oldText.Length(), newText.Buffer(), newText.Length());
    // The same name in another directory is still a move, so both conditions are needed.
    if (sameName && target == this) {
        return api::kOk;
    }
    CFileReFsRecord* record = Refs3RecordOf(open);
    if (record == nullptr || m_record == nullptr || target->m_record == nullptr ||
        Table() == nullptr || target->Table() == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // A directory never moves into its own subtree (nor onto itself).
    if (record->IsDirectory() && target->IsWithin(record)) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // Tested after the same-name return, so a rename that changes nothing succeeds even while
    // writes are forbidden.
    if (m_volume->WritesForbidden()) {
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    // Keeps the record alive across both steps, whatever happens to the objects that use it; the
    // matching release stands before the status check, so every outcome reaches it.
    record->AddRef();
    Result status = Refs3RunStep(m_volume, kSource, false, [&](CmsTrCtx* ctx) {
        return RenameOnce(this, ctx, record, target, newText.Buffer(), newText.Length());
    });
    if (status == api::kOk && target != this && !record->IsDirectory()) {
        // The move is committed: the file's tables are written with the
        // target's tree from now on, not with the directory it left.
        status = Refs3RunStep(m_volume, kSource, false, [&](CmsTrCtx* ctx) {
            record->RefsMoveTablesToParentTree(ctx);
            return api::kOk;
        });
    }
    record->Release();
    if (status != api::kOk) {
        if (status != api::kErrExists) {
            REFS_ERROR(log, status, kSource);
        }
        return status;
    }
    // The open object is hung under the target only now, when the rows are committed.
    target->Relink(open);
    if (!sameName) {
        // A failure here is logged but not returned, because the rename itself already stands in
        // the tables.
        const Result named = open->SetName(kNameUtf16, newText.Buffer(), newText.Length());
        if (named != api::kOk) {
            REFS_ERROR(log, named, kSource);
        }
    }
    return api::kOk;
}

}  // namespace VOZD
