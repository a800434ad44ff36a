// The incremental backup acts: 375 makes an increment of a backed-up object
// over its sector backup (a differencing drive over the base archive that
// the object increment fills) and links it into the chain; 380 lets an
// archive take increments again after one of them has gone.
#include "entry/arc/arc_incr.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "archive/na_lib.h"
#include "core/api/result_codes.h"
#include "entry/arc/arc_handles.h"
#include "entry/stub1man.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/log_file.h"
#include "stub1/vhd/local_image.h"

using StubBackupInfoIndex::CBackupIndexBlock;

namespace arc_incr {

namespace {

using Req = _MAKE_INCREMENT_INFO;
using Open = _GET_ARC_HANDLE_INFO;

// Wrapped in ORV_ERROR and returned when the base index has no info block or its flag refuses
// further increments.
constexpr uint32_t kNotIncrementable = 0x12029;
constexpr uint32_t kComplexArchiveType = 8;
constexpr uint32_t kNoPartNumber = 0xFFFFFFFF;
constexpr size_t kMergePathMax = 259;

// Copies instead of casting, because record offsets need not be aligned for a 32-bit read.
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when the field holds a NUL within its own size. The scan stops at size, so an unterminated
// field is never read past its end.
bool Ended(const uint8_t* field, size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

// Where the lists end: the fixed part and both lengths, in 64 bits so that
// lengths near 2^32 cannot wrap.
uint64_t ListsEnd(const uint8_t* b) {
    // With lengths 0xFFFFFFF0 and 0x20, a 32-bit sum would wrap to 0x10. Here it stays
    // 0x100000010, which any shorter record fails against.
    return uint64_t(sizeof(Req)) + Le32(b + kOffFirstListLength) + Le32(b + kOffSecondListLength);
}

// Points into the record itself, so the record must outlive the result and have passed
// CheckIncrementRecord, which proves the path ends inside its field.
const char* PathOf(const uint8_t* b, size_t locator) {
    return reinterpret_cast<const char*>(b + locator + offsetof(_STUB_FILE_INFO, path));
}

// Log lines print paths through this. A null from the filter becomes an empty string, so %s never
// gets a null pointer.
const char* Shown(const char* path) {
    const char* s = CArchive::arcFilterCredentials(path);
    return s != nullptr ? s : "";
}

}  // namespace

// The checks build on each other: the fixed part must be present before the list lengths are read,
// and the lists must fit before any text field is looked at. Callers then use the path, label and
// password fields as C strings without checking again.
uint32_t CheckIncrementRecord(const void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(Req)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const auto* b = static_cast<const uint8_t*>(record);
    if (ListsEnd(b) > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const size_t path = offsetof(_STUB_FILE_INFO, path);
    if (!Ended(b + Req::kOffSourceIndex + path, kStubPathSize) ||
        !Ended(b + Req::kOffTargetIndex + path, kStubPathSize) ||
        !Ended(b + Req::kOffIncrementLabel, Req::kIncrementLabelSize) ||
        !Ended(b + Req::kOffPassword, Req::kPasswordSize)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint16_t flags;
    std::memcpy(&flags, b + Req::kOffIncFlags, sizeof flags);
    // A locator is demanded here only when the flag is set. MakeIncrementalBackup still needs one
    // whatever the flag says once m_writeEnable is nonzero, and tests for it separately.
    if ((flags & kIncCopyToVirtual) != 0 && IncrementImageLocator(record, length) == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return 0;
}

// Finds the image locator at the offset the record gives: a 4-byte kind, then a _STUB_FILE_INFO.
// The result points into the record and is null when the locator is absent, out of bounds, of
// another kind, or has an unterminated path.
const _STUB_FILE_INFO* IncrementImageLocator(const void* record, size_t length) {
    if (record == nullptr || length < sizeof(Req)) {
        return nullptr;
    }
    const auto* b = static_cast<const uint8_t*>(record);
    const uint64_t at = Le32(b + Req::kOffLocationOffset);
    // The locator must start at or after the end of the lists, so it cannot overlap them or the
    // fixed part. An offset of 0 therefore means no locator. The sum is 64-bit, so an offset near
    // 2^32 cannot wrap past the length test.
    if (at < ListsEnd(b) || at + 4 + sizeof(_STUB_FILE_INFO) > length) {
        return nullptr;
    }
    if (Le32(b + at) != kLocatorFile) {
        return nullptr;
    }
    const auto* file = reinterpret_cast<const _STUB_FILE_INFO*>(b + at + 4);
    if (!Ended(reinterpret_cast<const uint8_t*>(file->path), sizeof file->path)) {
        return nullptr;
    }
    return file;
}

// Lays out an open record in the caller's buffer and reports its used size through length. On
// false, neither the buffer nor length has been written.
bool BuildOpenRecord(uint8_t* out, size_t room, const char* indexPath, const char* password,
                     const _STUB_FILE_INFO* indexLocator, ARCHIV_GUID id, size_t* length) {
    const size_t n = indexPath != nullptr ? std::strlen(indexPath) : 0;
    // The path, its NUL and the empty archive file name.
    const size_t total = Open::kOffNames + n + 2;
    if (out == nullptr || room < total || total > 0xFFFFFFFFu) {
        return false;
    }
    // Clearing first supplies the NUL after the path, the empty second name and the password's
    // terminator, none of which is written later.
    std::memset(out, 0, total);
    const uint32_t size = uint32_t(total);
    std::memcpy(out + Open::kOffRecordLength, &size, 4);
    if (password != nullptr) {
        std::strncpy(reinterpret_cast<char*>(out + Open::kOffPassword), password,
                     Open::kPasswordSize - 1);
    }
    // Partition fields are filled only for a locator that marks its path as a partition one;
    // otherwise they stay zero.
    if (indexLocator != nullptr && indexLocator->isVozdPath != 0) {
        std::memcpy(out + Open::kOffPartitionHandle, &indexLocator->partHandle, 8);
        std::memcpy(out + Open::kOffPartitionId, &indexLocator->partID, sizeof(ObjID_tag));
    }
    // The identifier is stored low half first: 0x1122334455667788 gives low 0x55667788 and high
    // 0x11223344.
    const uint32_t low = uint32_t(id), high = uint32_t(id >> 32);
    std::memcpy(out + Open::kOffArchiveId, &low, 4);
    std::memcpy(out + Open::kOffArchiveId + 4, &high, 4);
    std::memcpy(out + Open::kOffNames, indexPath, n);
    *length = total;
    return true;
}

// Runs after MakeIncrement has filled the new image. It finishes the increment's index first and
// only then adds the child to the base's index, so a failure in the first half adds no child to
// the base.
uint32_t LinkIncrement(CModelRoot* manager, _MAKE_INCREMENT_INFO* record, size_t length,
                       CBackupIndexBlock* base, ARCHIV_GUID baseId, ARCHIV_GUID newId,
                       CLogFile* log) {
    if (record == nullptr || base == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Repeated here because this function takes a raw record and reads its text fields directly,
    // whoever calls it.
    if (const uint32_t r = CheckIncrementRecord(record, length); r != 0) {
        return r;
    }
    uint8_t* b = record->raw;
    const char* sourcePath = PathOf(b, Req::kOffSourceIndex);
    const char* targetPath = PathOf(b, Req::kOffTargetIndex);
    const auto* target = reinterpret_cast<const _STUB_FILE_INFO*>(b + Req::kOffTargetIndex);
    CBackupIndexBlock inc(manager, target);
    uint32_t r = inc.Open(2);
    LogPrint(log, "\nOpen Incremental BackupIndexBlock from\n %s; err = 0x%08x\n",
             Shown(targetPath), r);
    if (r != 0) {
        return r;
    }
    // Counts 0 and 1 both load the index as it stands; from 2 up a merge block is built.
    const uint32_t handled = record->u32(Req::kOffItemsCopied);
    if (handled < 2) {
        if ((r = inc.Load(nullptr, true)) != 0) {
            return r;
        }
    } else {
        // Several objects: the new image stands for them all in the
        // increment's index file.
        const _STUB_FILE_INFO* image = IncrementImageLocator(record, length);
        if (image == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        // A 259-character image path is accepted, a 260-character one is refused before anything
        // is written to the merge block.
        if (std::strlen(image->path) > kMergePathMax) {
            return ORV_ERROR(api::kEngBadParam);
        }
        if ((r = inc.CreateMergeBlock(1)) != 0) {
            return r;
        }
        // The merged archive must be added before the merge block is written; the short-circuit
        // skips the write when adding fails.
        if ((r = inc.AddMergedArchiveEx(image->path, newId, 0, kNoPartNumber)) != 0 ||
            (r = inc.WriteMergeBlock()) != 0) {
            return r;
        }
        if ((r = inc.InitArchive(uint32_t(newId), uint32_t(newId >> 32), uint32_t(newId),
                                 uint32_t(newId >> 32), targetPath, image->path,
                                 kComplexArchiveType)) != 0 ||
            (r = inc.Save()) != 0) {
            return r;
        }
    }
    inc.SetParentIndex(sourcePath);
    inc.SetArchiveBaseGuid(uint32_t(baseId), uint32_t(baseId >> 32));
    // An increment sits one generation above its base: a base of generation 0 gives 1, and a base
    // of 1 gives 2.
    inc.SetGeneration(base->GetGeneration() + 1);
    // When a generation 0 base does not let its children be incremented, the new increment is
    // closed to further increments from the start.
    if (base->GetGeneration() == 0 && !base->GetCanIncrementChildren()) {
        inc.SetCanIncremented(false);
    }
    inc.AddStrings(reinterpret_cast<const char*>(b + Req::kOffIncrementLabel), base);
    r = inc.Update();
    LogPrint(log, "\nUpdate Incremental BackupIndexBlock: err = 0x%08x\n", r);
    // Closed before the result is tested, so a failed update also closes the index.
    inc.Close();
    if (r != 0) {
        return r;
    }
    if ((r = base->AddChildIndex(targetPath)) != 0) {
        return r;
    }
    // A base of generation 2 or more takes this one increment and is then closed to others; bases
    // of generation 0 and 1 keep their flag here.
    if (base->GetGeneration() >= 2) {
        base->SetCanIncremented(false);
    }
    r = base->Update();
    LogPrint(log, "\nUpdate Base BackupIndexBlock: err = 0x%08x\n", r);
    if (r != 0) {
        return r;
    }
    // Only generation 1 goes on to the recursive flag update, and only after the base's own update
    // succeeded. Its error becomes the result of the whole link step.
    if (base->GetGeneration() == 1 && base->GetCanIncrementChildren()) {
        r = base->UpdateCanIncrement(record);
        LogPrint(log, "\nRecursively update CanIncrement flags: err = 0x%08x\n", r);
    }
    return r;
}

}  // namespace arc_incr

namespace {

using Req = _MAKE_INCREMENT_INFO;

// Removes an image this act made, when the act fails after making it: the
// chain then holds nothing of the increment.
void DropNewImage(const _STUB_FILE_INFO* image) {
    // Does its best without reporting: if the image cannot be opened, nothing is deleted and the
    // caller still returns its original error. SetDelete has to precede Destroy, after which the
    // object must not be used.
    ImageRWBlock* made = nullptr;
    if (OpenLocalRWBlock(image, kVdOpenReadOnly, 1, nullptr, 0, &made) == 0 && made != nullptr) {
        made->SetDelete();
        made->Destroy();
    }
}

// Closes and deletes the act's log on every way out. It reads the result through a pointer at that
// moment, so it sees the final code rather than the one at construction.
struct LogCloser {
    CLogFile* log;
    const uint32_t* result;
    ~LogCloser() {
        if (log != nullptr) {
            Stub_OpenCloseLog(nullptr, "Incremental Backup", result, 1, 0, nullptr, log, 0);
            delete log;
        }
    }
};

}  // namespace

// Checks the base index, creates and commits an empty differencing drive, puts a new identifier in
// the record, has MakeIncrement fill the image, links the increment into the chain, and finally
// opens the archive once. Each step relies on the one before it.
uint32_t CStubMan::MakeIncrementalBackup(void* record, size_t length, _STUBACTION* pending) {
    using namespace arc_incr;
    if (const uint32_t r = CheckIncrementRecord(record, length); r != 0) {
        return r;
    }
    auto* req = static_cast<Req*>(record);
    // With m_writeEnable at 0 the record goes straight to MakeIncrement: no log, drive, identifier
    // or linking happens here.
    if (m_writeEnable == 0) {
        return MakeIncrement(record, length, pending);
    }
    // Must be declared before closer: locals are destroyed in reverse order, and closer's
    // destructor still reads this variable.
    uint32_t result = 0;
    LogCloser closer{
        Stub_OpenCloseLog("arc.log", "Incremental Backup", &result, 1, 1, this, nullptr, 0),
        &result};
    CLogFile* log = closer.log;
    // Error returns below go through this so the closing log entry gets the same code as the
    // caller.
    auto fail = [&](uint32_t code) {
        result = code;
        return code;
    };
    uint8_t* b = req->raw;
    const auto* source = reinterpret_cast<const _STUB_FILE_INFO*>(b + Req::kOffSourceIndex);
    const char* sourcePath = source->path;
    const char* targetPath =
        reinterpret_cast<const _STUB_FILE_INFO*>(b + Req::kOffTargetIndex)->path;

    CBackupIndexBlock base(this, source);
    uint32_t r = base.Load(nullptr, false);
    LogPrint(log, "\nLoad BackupIndexBlock from %s; err = 0x%08x\n", Shown(sourcePath), r);
    if (r != 0) {
        return fail(r);
    }
    if (base.InfoBlock() == nullptr || !base.GetCanIncremented()) {
        return fail(ORV_ERROR(kNotIncrementable));
    }
    ARCHIV_GUID baseId = 0;
    // A base without a readable identifier does not stop the act; the increment is then linked
    // with base identifier 0.
    if (base.GetArchiveGuid(baseId) != 0) {
        baseId = 0;
    }
    LogPrint(log, "\nBase archive GUID is: %08x %08x\n", uint32_t(baseId >> 32), uint32_t(baseId));
    char baseFile[kStubPathSize] = {};
    const char* archivePath = base.GetArchivePath();
    CArchive::ReHostFilePath(baseFile, archivePath != nullptr ? archivePath : "", sourcePath, 0,
                             sizeof baseFile);
    LogPrint(log, "\nArchive path changed to: %s\n", Shown(targetPath));
    base.SetIncrementIndex(targetPath);

    LogPrint(log, "\nCreate virtual disk...\n");
    const _STUB_FILE_INFO* image = IncrementImageLocator(record, length);
    if (image == nullptr || baseFile[0] == '\0') {
        LogPrint(log, "Failed  (0x%08x)\n", api::kEngBadParam);
        return fail(ORV_ERROR(api::kEngBadParam));
    }
    // The base archive is described with the partition and credentials of its index file; only the
    // path differs. The zeroed struct and the copy of one byte less than the field keep that path
    // terminated.
    auto parent = std::make_unique<_STUB_FILE_INFO>();
    std::memset(parent.get(), 0, sizeof *parent);
    parent->isVozdPath = source->isVozdPath;
    parent->partHandle = source->partHandle;
    parent->partID = source->partID;
    std::memcpy(parent->path, baseFile, sizeof parent->path - 1);
    parent->netCredentials = source->netCredentials;
    char password[Req::kPasswordSize] = {};
    std::memcpy(password, b + Req::kOffPassword, sizeof password - 1);
    ImageRWBlock* drive = nullptr;
    r = CreateLocalRWBlockDiff(image, parent.get(), 1, password, sizeof password, &drive);
    // Success without a drive is turned into an error, so the Commit below never sees a null
    // pointer.
    if (r == 0 && drive == nullptr) {
        r = ORV_ERROR(api::kEngNoMemory);
    }
    // The drive is destroyed whether or not Commit succeeded, so this object is gone before
    // MakeIncrement runs.
    if (r == 0) {
        LogPrint(log, "Commit...\n");
        r = drive->Commit();
        drive->Destroy();
    }
    if (r != 0) {
        LogPrint(log, "Failed  (0x%08x)\n", r);
        // explicit_bzero is used because a plain memset on a buffer about to go out of use may be
        // dropped by the optimiser.
        explicit_bzero(password, sizeof password);
        return fail(r);
    }
    LogPrint(log, "OK\n");
    explicit_bzero(password, sizeof password);

    ARCHIV_GUID newId = 0;
    // A return of 0 means failure here. The image already exists by now, so from this point a
    // failure has to remove it as well.
    if (naGetNewGUID(&newId) == 0 || newId == 0) {
        DropNewImage(image);
        return fail(ORV_ERROR(api::kEngNoMemory));
    }
    // The record carries the new identifier, low half first, so it must be written before
    // MakeIncrement gets the record.
    req->set_u32(kOffNewArchiveId, uint32_t(newId));
    req->set_u32(kOffNewArchiveId + 4, uint32_t(newId >> 32));
    LogPrint(log, "\nNew archive GUID generated: %08x %08x\n", uint32_t(newId >> 32),
             uint32_t(newId));

    r = MakeIncrement(record, length, pending);
    if (r != 0) {
        LogPrint(log, "!!!Error: CStubMan::MakeIncrement ... Failed  (0x%08x)\n", r);
        // Nothing links the new image yet: it goes with the failed act.
        DropNewImage(image);
        return fail(r);
    }
    if ((r = LinkIncrement(this, req, length, &base, baseId, newId, log)) != 0) {
        return fail(r);
    }

    LogPrint(log, "\nOpening archive %s...\n", Shown(targetPath));
    // The target path was checked to end within kStubPathSize, so path, NUL and empty second name
    // always fit.
    std::vector<uint8_t> open(_GET_ARC_HANDLE_INFO::kOffNames + kStubPathSize + 2, 0);
    size_t openLength = 0;
    // The identifier is read back from the index just written. If that load fails both halves stay
    // 0, and the open is tried with a zero identifier. The inner block releases the index object
    // before the archive is opened.
    uint32_t low = 0, high = 0;
    {
        CBackupIndexBlock written(
            this, reinterpret_cast<const _STUB_FILE_INFO*>(b + Req::kOffTargetIndex));
        if (written.Load(nullptr, false) == 0) {
            written.GetArchiveGuid(&low, &high);
        }
    }
    if (!BuildOpenRecord(open.data(), open.size(), targetPath,
                         reinterpret_cast<const char*>(b + Req::kOffPassword),
                         reinterpret_cast<const _STUB_FILE_INFO*>(b + Req::kOffTargetIndex),
                         (uint64_t(high) << 32) | low, &openLength)) {
        return fail(ORV_ERROR(api::kEngBadParam));
    }
    r = Vbf_ArcGetHandle(open.data(), openLength, pending, 1);
    uint64_t handle = 0;
    std::memcpy(&handle, open.data() + _GET_ARC_HANDLE_INFO::kOffHandle, sizeof handle);
    std::memset(open.data() + _GET_ARC_HANDLE_INFO::kOffPassword, 0,
                _GET_ARC_HANDLE_INFO::kPasswordSize);
    if (r != 0) {
        return fail(r);
    }
    // The handle is not passed to the caller: the archive is closed at once. A handle that
    // resolves to nothing skips the close, and the act still succeeds.
    if (CArchive* opened = ArcFromHandle(handle)) {
        opened->Close(0);
    }
    return 0;
}

// Uses the record's archive identifier to find the directory row, loads the index file that row
// names, sets its flag, and removes the child named in the record. An unknown identifier counts as
// success with nothing changed.
uint32_t CStubMan::AllowIncrementalBackup(void* record, size_t length, _STUBACTION*) {
    using Rec = _GET_ARC_HANDLE_INFO;
    if (record == nullptr || length < sizeof(Rec)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* b = static_cast<const uint8_t*>(record);
    uint32_t size;
    std::memcpy(&size, b + Rec::kOffRecordLength, 4);
    // The record's own size word bounds it too; the path must end inside.
    if (size < sizeof(Rec) || size > length) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const char* child = reinterpret_cast<const char*>(b + Rec::kOffNames);
    const size_t room = size - Rec::kOffNames;
    if (std::memchr(child, 0, room) == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    ArchiveDirectory::ARC_GUID id;
    std::memcpy(&id.low, b + Rec::kOffArchiveId, 4);
    std::memcpy(&id.high, b + Rec::kOffArchiveId + 4, 4);
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    if (table == nullptr || id.isZero()) {
        return 0;
    }
    ArchiveDirectory::IsArcGUID byId(id);
    ArchiveDirectory::PredicateList predicates;
    // The list holds the address of a local, so byId must stay alive until select_ has run.
    predicates.push_back(&byId);
    table->select_(predicates);
    ArchiveDirectory::RowPtrList& rows = table->selection();
    if (rows.begin() == rows.end()) {
        return 0;
    }
    const char* index = (*rows.begin())->fieldAsString(ArchiveDirectory::IndexLocation);
    auto file = std::make_unique<_STUB_FILE_INFO>();
    std::memset(file.get(), 0, sizeof *file);
    // A path as long as the field is refused too, since strcpy below also needs room for the NUL.
    if (index == nullptr || std::strlen(index) >= sizeof file->path) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::strcpy(file->path, index);
    std::memcpy(&file->netCredentials, b + Rec::kOffCredentials, sizeof file->netCredentials);
    CBackupIndexBlock block(this, file.get());
    uint32_t r = block.Load(nullptr, false);
    if (r != 0) {
        return r;
    }
    block.SetCanIncremented(true);
    // An empty name is allowed: the flag is then set without removing any child. If removal fails,
    // the function returns before Update.
    if (child[0] != '\0') {
        if ((r = block.DeleteChildIndex(child)) != 0) {
            return r;
        }
    }
    r = block.Update();
    // The children's flags are touched only once this block's own update has succeeded.
    if (r == 0) {
        r = block.UpdateCanIncrementChildren();
    }
    return r;
}
