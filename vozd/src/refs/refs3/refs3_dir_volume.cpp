// The volume's side of files and directories: open by id, the orphan
// directory and its names.
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_rows.h"

namespace VOZD {

namespace {

// Finds files and directories by id and looks after the directory that receives unlinked files
// which are still open. An id leads to a record; if that has no open object, its directory is
// opened or built and the file's name is read from the file-id rows, following at most one move.
// OpenByIdFlags wraps this search in a step of the volume's context, while the OpenByID that takes
// a context runs in the caller's. AddToOrpah uses the ordinary Rename to move a file to the orphan
// directory, which is prepared on first use and kept until ReleaseOrphanDirectory.
constexpr const char* kSource = kRefs3VolumeSource;
// Error numbers of the volume-level steps.
constexpr int32_t kBadObjectCode = 1;
constexpr int32_t kNoMemoryCode = 3;

// The line comes from the caller's __LINE__, so the log points to the place that failed and not to
// this helper.
void LogCode(api::IBaseLog* log, int32_t code, int line) {
    if (log != nullptr) {
        log->Error(code, kSource, uint64_t(line));
    }
}

// The directory object of a directory record: its open one, or one made
// here (made set), hung under the root so that the volume's close reaches
// it.
Result DirectoryOfRecord(CFileSystemRefs* volume, CmsTrCtx* ctx, CFileReFsRecord* record,
                         CDirRefs** out, bool* made) {
    *out = nullptr;
    *made = false;
    CFSObject* open = record->OpenObject();
    if (open != nullptr) {
        auto* dir = dynamic_cast<CDirRefs*>(open);
        if (dir == nullptr) {
            return REFS_ERROR(volume->GetLog(), api::kErrInconsistent, kSource);
        }
        *out = dir;
        return api::kOk;
    }
    CDirRefs* dir = CDirRefs::New(volume);
    if (dir == nullptr) {
        LogCode(volume->GetLog(), kNoMemoryCode, __LINE__);
        return api::kErrNoMemory;
    }
    const Result status = dir->Init(ctx, record, nullptr, nullptr, 0, true, false);
    if (status != api::kOk) {
        dir->Destroy();
        // Not logged: an id with no directory behind it is an ordinary answer, which OpenByID
        // turns into kErrNotFound.
        if (status == api::kNtNotFound) {
            return status;
        }
        return REFS_ERROR(volume->GetLog(), status, kSource);
    }
    // The root must not become its own child, and there may be no root to hang the directory
    // under.
    if (volume->GetRoot() != nullptr && volume->GetRoot() != dir) {
        volume->GetRoot()->LinkChild(dir);
    }
    *out = dir;
    *made = true;
    return api::kOk;
}

// A pinned file-id row, unpinned at the end of the scope.
class FileIdPin {
public:
    // A constructor cannot return a Result, so the failure is kept, and Status() has to be checked
    // before Stack() is used. The member defaults apply before this body runs, so m_stack starts
    // as null.
    explicit FileIdPin(CmsTrCtx* ctx) : m_ctx(ctx) { m_status = ctx->PopLookupStack(&m_stack); }
    ~FileIdPin() {
        if (m_stack != nullptr) {
            // The stack is cleaned before it goes back to the context, so that the next user does
            // not inherit what this search held.
            m_ctx->CleanupLookupStack(m_stack);
            m_ctx->PushLookupStack(m_stack);
        }
    }
    // A copy would give the same stack back twice.
    FileIdPin(const FileIdPin&) = delete;
    FileIdPin& operator=(const FileIdPin&) = delete;
    Result Status() const { return m_status; }
    SmsLookupStack* Stack() const { return m_stack; }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack = nullptr;
    Result m_status = api::kOk;
};

}  // namespace

// Writes the packed id as upper-case hex without leading zeros or a terminator and returns the
// number of units. 0x0A0B becomes "A0B", three units: the zero in front is skipped, the inner one
// kept. A 64-bit value has at most 16 digits, so the array is large enough. Zero gives no units at
// all, which AddToOrpah refuses.
uint32_t CFileSystemRefs::OrphanName(uint64_t packed, uint16_t name[16]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    uint32_t units = 0;
    bool leading = true;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const uint32_t digit = uint32_t(packed >> shift) & 0xF;
        if (leading && digit == 0) {
            continue;
        }
        leading = false;
        name[units++] = uint16_t(kDigits[digit]);
    }
    return units;
}

// The unnamed last argument has no effect; flags of 0 mean that an object which is not open is
// searched for in the tables.
Result CFileSystemRefs::OpenByID(uint64_t id, CFSObject** out, bool) {
    return OpenByIdFlags(id, out, 0);
}

Result CFileSystemRefs::OpenByIdFlags(uint64_t packed, CFSObject** out, uint32_t flags) {
    if (out == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    *out = nullptr;
    SmsBigIdentifier id{};
    // The log gets the engine's code, the caller the library's.
    if (id.UnPack(packed) != api::kOk) {
        REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        return api::kErrInvalid;
    }
    CFSObject* answer = nullptr;
    const Result status = Refs3RunStep(this, kSource, false, [&](CmsTrCtx* ctx) {
        // Refs3RunStep may call this again after a full log, so each attempt starts without an
        // answer. The caller's pointer is set after the step has been committed.
        answer = nullptr;
        return OpenByID(ctx, id, &answer, flags);
    });
    if (status != api::kOk) {
        if (status != api::kErrNotFound) {
            REFS_ERROR(m_pLog, status, kSource);
        }
        return status;
    }
    *out = answer;
    return api::kOk;
}

// Runs in the caller's context and leaves the commit to it. Once the arguments are accepted, *out
// is null on every error. Success gives the directory object for a directory id, or a file object
// built from the name in its file-id row.
Result CFileSystemRefs::OpenByID(CmsTrCtx* ctx, const SmsBigIdentifier& id, CFSObject** out,
                                 uint32_t flags) {
    if (out == nullptr || ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    *out = nullptr;
    CFileReFsRecord* record = CreateFileReFsRecord(id);
    if (record == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    if (record->OpenObject() != nullptr) {
        *out = record->OpenObject();
        record->Release();
        return api::kOk;
    }
    // The caller wants the object only if it is already open, so the search in the tables is
    // skipped.
    if ((flags & kRefs3OpenOnlyOpen) != 0) {
        record->Release();
        return api::kErrNotFound;
    }
    // Directory objects made here for the search; destroyed again unless
    // they are the answer or hold it.
    CDirRefs* made[2] = {};
    // Two slots are enough: the directory searched first and the one a forward row leads to. A
    // second forward row ends the loop before another directory is made.
    uint32_t madeCount = 0;
    CFSObject* answer = nullptr;
    Result status = api::kOk;
    CFileReFsRecord* home = record;
    // home is the directory to search first: for a file, the one named by the high part of its id;
    // for a directory, the record itself with one more reference, so that the release at the end
    // fits both cases.
    if (!record->IsDirectory()) {
        home = CreateFileReFsRecord(SmsBigIdentifier{0, id.High});
        if (home == nullptr) {
            status = REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    } else {
        home->AddRef();
    }
    CDirRefs* dir = nullptr;
    if (status == api::kOk) {
        bool fresh = false;
        status = DirectoryOfRecord(this, ctx, home, &dir, &fresh);
        if (fresh) {
            made[madeCount++] = dir;
        }
    }
    if (status == api::kOk && record->IsDirectory()) {
        answer = dir;
    }
    // A file: its file-id row in the directory names it, or names the
    // directory it moved to; one move is followed, a second is damage.
    uint64_t number = id.Low;
    for (uint32_t moves = 0; status == api::kOk && answer == nullptr; ++moves) {
        CFileReFsRecord* holder = dir->Record();
        // One pin for each round. The row is read while the stack is held, and the destructor
        // gives the stack back on every way out of the round, the breaks included.
        FileIdPin pin(ctx);
        if (pin.Status() != api::kOk) {
            status = pin.Status();
            break;
        }
        CmsRow row;
        status = holder->RefsFindFileId(ctx, SmsBigIdentifier{number, holder->Id().High},
                                        pin.Stack(), &row);
        if (status != api::kOk) {
            break;
        }
        Refs3FileIdView view{};
        uint64_t keyNumber = 0;
        // The length test has to come first, because the key type is read from the first two
        // bytes.
        if (row.Key.Length < 2 || Refs3LoadU16(row.Key.Data) != kRefs3KeyFileId ||
            !Refs3ParseFileIdKey(row.Key, &keyNumber) ||
            !Refs3ParseFileIdRow(row.Value, row.ValueLength, &view)) {
            status = api::kErrNotFound;
            break;
        }
        if (view.Kind == kRefs3FileIdName) {
            // The length comes from the row, so it is checked before it sets the size of the copy
            // into the fixed array. It counts 16-bit units, hence the factor of two below.
            if (view.Units == 0 || view.Units > kRefs3MaxNameUnits) {
                status = api::kErrInconsistent;
                break;
            }
            uint16_t name[kRefs3MaxNameUnits];
            std::memcpy(name, view.Name, size_t(view.Units) * 2);
            CFileRefs* file = CFileRefs::New(this);
            if (file == nullptr) {
                LogCode(m_pLog, kNoMemoryCode, __LINE__);
                status = api::kErrNoMemory;
                break;
            }
            // The file is built with the record of the id that was asked for, even when the search
            // has moved on to another directory.
            status = file->Init(ctx, record, dir, name, view.Units, true);
            if (status != api::kOk) {
                file->Destroy();
                break;
            }
            answer = file;
            break;
        }
        if (view.Kind != kRefs3FileIdForward) {
            status = api::kErrNotFound;
            break;
        }
        // Moved: a second move, or one back into the directory just
        // searched, would go round.
        if (moves != 0 || view.Target.High == holder->Id().High) {
            LogCode(m_pLog, kBadObjectCode, __LINE__);
            status = api::kErrInvalid;
            break;
        }
        // The search goes on in the directory named by the forward row. For id low 5, high 7 and a
        // row that forwards to low 12, high 8, the next round looks for number 12 in directory 8.
        CFileReFsRecord* next = CreateFileReFsRecord(SmsBigIdentifier{0, view.Target.High});
        if (next == nullptr) {
            LogCode(m_pLog, kNoMemoryCode, __LINE__);
            status = api::kErrNoMemory;
            break;
        }
        bool fresh = false;
        CDirRefs* nextDir = nullptr;
        status = DirectoryOfRecord(this, ctx, next, &nextDir, &fresh);
        // The record's reference is dropped here while dir->Record() is used in the next round,
        // which relies on the directory object keeping its own hold on it.
        next->Release();
        if (fresh) {
            made[madeCount++] = nextDir;
        }
        dir = nextDir;
        // The forward reference carries the file's number there: the key
        // of its name reference.
        number = view.Target.Low;
    }
    if (status != api::kOk && answer != nullptr && answer != dir) {
        answer->Destroy();
        answer = nullptr;
    }
    for (uint32_t i = 0; i < madeCount; ++i) {
        CDirRefs* candidate = made[i];
        // A file answer is not in made itself; its directory is spared because it then has an open
        // child. After a failure, the directories made here that nobody uses are destroyed.
        if ((status == api::kOk && candidate == answer) || candidate->GetOpenCount() != 0 ||
            candidate->HasOpenChildren()) {
            continue;
        }
        candidate->Destroy();
    }
    if (home != nullptr) {
        home->Release();
    }
    record->Release();
    // The engine has several codes for an absent row; callers get one, and OpenByIdFlags does not
    // log it.
    if (status == api::kNtNotFound || status == api::kNtNoMatch ||
        status == api::kNtNoMoreMatches || status == api::kNtNotFoundList) {
        return api::kErrNotFound;
    }
    if (status != api::kOk) {
        return status;
    }
    *out = answer;
    return api::kOk;
}

Result CFileSystemRefs::PrepareOrphanDirectory() {
    if (m_orphanDirectory != nullptr) {
        return api::kOk;
    }
    auto* root = dynamic_cast<CDirRefs*>(GetRoot());
    if (root == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    CFSObject* object = nullptr;
    // Create is tried first and its kErrExists leads to Open, so no separate lookup is needed to
    // learn whether the directory is there.
    Result status = root->Create(kNameUtf16, kRefs3OrphanName, kRefs3OrphanNameUnits,
                                 kRefs3OrphanMode, 0, 0, nullptr, 0, &object);
    if (status == api::kErrExists) {
        // A volume that had orphans before keeps its directory.
        status = root->Open(kNameUtf16, kRefs3OrphanName, kRefs3OrphanNameUnits, &object, nullptr);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // Something other than a directory under the reserved name is damage. The object is destroyed
    // only if nobody holds it open.
    if (object == nullptr || !object->IsDir()) {
        if (object != nullptr && object->GetOpenCount() <= 0) {
            object->Destroy();
        }
        return REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
    }
    // The volume keeps it, outside the root's list of open children.
    object->Detach();
    m_orphanDirectory = static_cast<CDirRefs*>(object);
    return api::kOk;
}

// Takes files that have an open object; anything else is refused before the orphan directory is
// prepared.
Result CFileSystemRefs::AddToOrpah(CDirRefs* dir, const uint16_t* name, uint32_t units,
                                   CFileReFsRecord* record) {
    if (dir == nullptr || name == nullptr || units == 0 || record == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    CFSObject* object = record->OpenObject();
    if (object == nullptr || !object->IsFile()) {
        LogCode(m_pLog, kBadObjectCode, __LINE__);
        return api::kErrInvalid;
    }
    Result status = PrepareOrphanDirectory();
    if (status != api::kOk) {
        return status;
    }
    uint16_t newName[16];
    // Different ids give different names, so two unlinked files that had the same name do not
    // collide in the orphan directory.
    const uint32_t newUnits = OrphanName(record->PackedId(), newName);
    if (newUnits == 0) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // The open object is passed along, so Rename does not open it by name, and those who hold it
    // keep the same object under its new name.
    status = dir->Rename(kNameUtf16, name, units, object, m_orphanDirectory, newName, newUnits);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// The children are closed before the directory that holds them, and the pointer is cleared last.
// With the pointer null, a second call does nothing, and PrepareOrphanDirectory would open the
// directory anew.
void CFileSystemRefs::ReleaseOrphanDirectory() {
    if (m_orphanDirectory == nullptr) {
        return;
    }
    // Deleted files still open there go now, while the engine runs.
    CloseAll_hlp(m_orphanDirectory, m_pLog);
    m_orphanDirectory->Flush(true);
    m_orphanDirectory = nullptr;
}

}  // namespace VOZD
