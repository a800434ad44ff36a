// orv_arc backup, restore, verify, predict and delete over the machine that
// SIMMAC_ROOT names: the engine is started on it with its data folder in
// the machine's run folder, the partition is found by its BSD name and the
// disk model's archive operations do the work.
#include "entry/tools/orv_arc_backup.h"
#include "entry/tools/orv_arc_backup_burn.h"
#include "entry/tools/orv_arc_disk.h"
#include "entry/tools/orv_arc_image.h"
#include "entry/tools/orv_arc_machine.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"

namespace {

using orvarc::Absolute;
using orvarc::ArchiveFile;
using orvarc::ArchiveNameRecord;
using orvarc::ArgNumber;
using orvarc::BackupAct;
using orvarc::BackupRecord;
using orvarc::Failed;
using orvarc::kMaxPassword;
using orvarc::MachineRun;
using orvarc::RestoreRecord;
using orvarc::SetBackupBase;

// Joined to the record's flags only when --split gave a size; without one the bit stays clear.
constexpr uint32_t kBackupSplitAlone = 0x400;

// Returns 2, so a caller can end with "return Usage(...)" and a wrong command line can be told
// from the plain 1 that a missing archive or an engine that does not start gives.
int Usage(const char* text) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc backup OBJECT ARCHIVE [--raw] [--level N] [--split BYTES]\n"
                 "                      [--password TEXT] [--base ARCHIVE] [--exclude MASK]...\n"
                 "                      [--replace] [--plan]\n"
                 "       orv_arc backup OBJECT ARCHIVE --burn e|f|g|h|DRIVE [--iso-dir DIR]\n"
                 "                      [--raw] [--level N] [--password TEXT]\n"
                 "       orv_arc restore ARCHIVE OBJECT [--fs-copy] [--password TEXT] [--plan]\n"
                 "       orv_arc restore IMAGE OBJECT --part N [--plan]\n"
                 "       orv_arc restore-check ARCHIVE OBJECT [--password TEXT]\n"
                 "       orv_arc verify ARCHIVE [--password TEXT] [--plan]\n"
                 "       orv_arc predict OBJECT [--level N]\n"
                 "       orv_arc delete ARCHIVE [--password TEXT] [--plan]\n",
                 text);
    return 2;
}

// Any failure of stat counts as absence, a dangling link or an unreadable parent folder included.
// A directory counts as present.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The archive a command reads must be there before the engine starts.
bool ArchiveFound(const std::string& path) {
    if (FileExists(path)) {
        return true;
    }
    std::fprintf(stderr, "orv_arc: %s: no such archive\n", path.c_str());
    return false;
}

// One walk over a command's arguments: options are taken by name, with or
// without a value; whatever does not start with '-' is positional. An option
// whose value is missing is not taken, and so ends as an unknown option.
class ArgWalk {
public:
    ArgWalk(int argc, char** argv) : m_argc(argc), m_argv(argv) {}
    bool Next() { return ++m_at < m_argc; }
    bool Flag(const char* name) const { return std::strcmp(m_argv[m_at], name) == 0; }
    // The option's value, the walk moved past it; null for another option.
    const char* Value(const char* name) {
        // Only the presence of a next argument is tested, not its form, so a value may begin with
        // '-': "--password --plan" yields the password "--plan" and no plan.
        if (!Flag(name) || m_at + 1 >= m_argc) {
            return nullptr;
        }
        // The pointer goes into argv itself, so it stays valid after the walk has moved on.
        return m_argv[++m_at];
    }
    // An empty argument has its terminator here and so counts as positional; a lone "-" counts as
    // an option.
    bool Option() const { return m_argv[m_at][0] == '-'; }
    const char* Current() const { return m_argv[m_at]; }

private:
    int m_argc;
    char** m_argv;
    // Starts one before the first argument, so Next has to return true before Flag, Value, Option
    // or Current may index m_argv. Once Next has returned false they must not be called again.
    int m_at = -1;
};

// ARCHIVE [--password TEXT] [--plan], the arguments of the commands over
// one archive.
struct OneArchive {
    std::string path, password;
    bool plan = false;
};

// `act` with writes on, or off for a plan; writes are on again after it.
template <class F>
uint32_t WithWrites(bool writes, F act) {
    // The switch is one static flag shared by every object, so it covers whatever `act` reaches.
    // Afterwards it is set to 1, not to its earlier value, so a call nested inside a plan would
    // turn writes back on for the rest of that plan.
    CBaseObj::m_writeEnable = writes ? 1 : 0;
    const uint32_t r = act();
    CBaseObj::m_writeEnable = 1;
    return r;
}

// Null, or why the command's usage is shown.
const char* ParseOneArchive(int argc, char** argv, const char* takesOne, const char* takes,
                            OneArchive* o) {
    // Option has to be tested after the known names, or it would claim them too. A final
    // "--password" with nothing behind it falls through to it.
    for (ArgWalk w(argc, argv); w.Next();) {
        if (const char* v = w.Value("--password")) {
            o->password = v;
        } else if (w.Flag("--plan")) {
            o->plan = true;
        } else if (w.Option()) {
            return "unknown option";
        } else if (o->path.empty()) {
            // The path being empty is what marks it as not yet given. With "a.arc b.arc" the first
            // name lands here and the second returns takesOne.
            o->path = w.Current();
        } else {
            return takesOne;
        }
    }
    return o->path.empty() ? takes : nullptr;
}

// verify and delete: `work` on the archive on the machine's engine; `done`
// is printed after its name on success.
int OverOneArchive(int argc, char** argv, const char* command, const char* done,
                   uint32_t (*work)(const OneArchive&)) {
    // The messages are kept in named strings because ParseOneArchive returns a pointer into one of
    // them, which Usage reads after that call has ended.
    const std::string verb(command);
    const std::string takesOne = verb + " takes one ARCHIVE";
    const std::string takes = verb + " takes ARCHIVE";
    OneArchive o;
    if (const char* why = ParseOneArchive(argc, argv, takesOne.c_str(), takes.c_str(), &o)) {
        return Usage(why);
    }
    if (!ArchiveFound(o.path)) {
        return 1;
    }
    // The engine is started only once the arguments and the file have passed, so a mistyped
    // command ends without touching the machine.
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    // `work` is not handed `run`; it reaches the engine through CStubMan::m_pMan or stubAct, so it
    // must be called only after Start has succeeded. Zero is success, and any other value goes to
    // Failed as the error.
    if (const uint32_t r = work(o); r != 0) {
        return Failed(command, r);
    }
    std::printf("%s: %s%s\n", Absolute(o.path).c_str(), done, o.plan ? " (planned)" : "");
    return 0;
}

}  // namespace

int OrvArcBackup(int argc, char** argv) {
    // Tested before the disk case, because the burn path takes both disks and partitions and sorts
    // them out itself.
    if (OrvArcHasBurnOption(argc, argv)) {
        return OrvArcBurnBackup(argc, argv);
    }
    // Only the first argument is looked at, so a disk has to be named before the options to be
    // taken here.
    if (argc > 0 && OrvArcIsDiskObject(argv[0])) {
        return OrvArcDiskBackup(argc, argv);
    }
    std::vector<std::string> positional, excludes;
    bool raw = false, replace = false, plan = false;
    uint64_t level = 6, split = 0;
    std::string password, base;
    for (ArgWalk w(argc, argv); w.Next();) {
        const char* v = nullptr;
        if (w.Flag("--raw")) {
            raw = true;
        } else if (w.Flag("--replace")) {
            replace = true;
        } else if (w.Flag("--plan")) {
            plan = true;
        } else if ((v = w.Value("--level")) != nullptr) {
            // ArgNumber's result is tested first, so the range test sees only a number that was
            // really read. 10 is accepted and 11 refused.
            if (!ArgNumber(v, 0, &level) || level > 10) {
                return Usage("--level takes 0 to 10");
            }
        } else if ((v = w.Value("--split")) != nullptr) {
            // The limit is 3 * 1048576 = 3145728 bytes; 3145727 is refused. Zero is refused as
            // well, which leaves split == 0 free to mean that no split was asked for.
            if (!ArgNumber(v, 0, &split) || split < (3u << 20)) {
                return Usage("--split takes a size in bytes of 3 MiB or more");
            }
        } else if ((v = w.Value("--password")) != nullptr) {
            password = v;
            // An empty text is turned away, so an empty `password` further down can only mean that
            // the option was not given.
            if (password.empty() || password.size() > kMaxPassword) {
                return Usage("--password takes 1 to 13 characters");
            }
        } else if ((v = w.Value("--base")) != nullptr) {
            base = v;
        } else if ((v = w.Value("--exclude")) != nullptr) {
            // The option may be repeated; the masks are kept in the order given.
            excludes.emplace_back(v);
        } else if (w.Option()) {
            return Usage("unknown option");
        } else {
            positional.emplace_back(w.Current());
        }
    }
    if (positional.size() != 2) {
        return Usage("backup takes OBJECT ARCHIVE");
    }
    // Both the target and the base go through Absolute before they are compared, so that two
    // spellings of one path, one relative and one full, do not slip past as different files.
    const std::string target = Absolute(positional[1]);
    if (!base.empty() && Absolute(base) == target) {
        return Usage("the increment and its base are one file");
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    // The partition can be looked up only on the started engine, which is why a wrong OBJECT shows
    // up later than a wrong option.
    CPartition* part = run.Partition(positional[0]);
    if (part == nullptr) {
        return 1;
    }
    // Split volumes are named by the archive, beside the first, without
    // asking.
    const uint32_t flags = (raw ? kBackupSectorBySector : 0) |
                           (split != 0 ? kBackupSplitAlone : 0) | (replace ? kBackupReplace : 0);
    std::vector<uint8_t> record =
        BackupRecord(target, flags, uint32_t(level), split, password, excludes);
    // SetBackupBase works on the finished record and is given the vector itself, so it has to come
    // after BackupRecord and before the act. Without --base the record stays as it was built.
    if (!base.empty()) {
        SetBackupBase(&record, Absolute(base));
    }
    // The act writes beside the target and moves the archive there only
    // when whole, so that an interrupted backup leaves the one there before.
    if (const uint32_t r = BackupAct(&record, part, plan); r != 0) {
        return Failed("backup", r);
    }
    if (plan) {
        std::printf("%s: backup into %s planned\n", positional[0].c_str(), target.c_str());
        return 0;
    }
    std::printf("%s: backed up into %s\n", positional[0].c_str(), target.c_str());
    return 0;
}

int OrvArcRestore(int argc, char** argv) {
    // The second argument is where OBJECT stands in the usage, so options have to follow both
    // names for a disk to be recognised.
    if (argc > 1 && OrvArcIsDiskObject(argv[1])) {
        return OrvArcDiskRestore(argc, argv);
    }
    std::vector<std::string> positional;
    bool fsCopy = false, plan = false;
    // Signed and wider than a partition number, so that -1 can mean "no --part" while 0 to 65535
    // all remain real values.
    int64_t imagePart = -1;
    std::string password;
    for (ArgWalk w(argc, argv); w.Next();) {
        if (w.Flag("--fs-copy")) {
            fsCopy = true;
        } else if (const char* v = w.Value("--part")) {
            uint64_t n = 0;
            if (!ArgNumber(v, 10, &n) || n > 0xFFFF) {
                return Usage("--part takes a partition number");
            }
            imagePart = int64_t(n);
        } else if (w.Flag("--plan")) {
            plan = true;
        } else if (const char* v = w.Value("--password")) {
            password = v;
        } else if (w.Option()) {
            return Usage("unknown option");
        } else {
            positional.emplace_back(w.Current());
        }
    }
    if (positional.size() != 2) {
        return Usage("restore takes ARCHIVE OBJECT");
    }
    // Comes before IsDiskImage, so that question is put only about a file that is there.
    if (!ArchiveFound(positional[0])) {
        return 1;
    }
    // The two conditions have to agree. "--part 2" on an ordinary archive is true against false
    // and gets the first message; an image without --part is false against true and gets the
    // second. From here on imagePart >= 0 also means that the file is an image.
    if ((imagePart >= 0) != orvarc::IsDiskImage(positional[0])) {
        return Usage(imagePart >= 0 ? "--part is for a VHD or VHDX image"
                                    : "a VHD or VHDX image takes --part N");
    }
    if (imagePart >= 0 && fsCopy) {
        return Usage("--fs-copy is not for an image");
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CPartition* part = run.Partition(positional[1]);
    if (part == nullptr) {
        return 1;
    }
    // Without --fs-copy the manager does the restore from a record. With it, the code below opens
    // the archive and calls the partition's own restore directly.
    if (!fsCopy) {
        // Act 272, the archive named by its file, or a partition of an image
        // by the handle of the archive made over it.
        std::vector<uint8_t> record;
        if (imagePart >= 0) {
            CArchive* image = nullptr;
            uint64_t handle = 0;
            // This runs before WithWrites and so with a plan too, since the record cannot be
            // filled without the handle it returns.
            if (const uint32_t r = orvarc::ImagePartitionArchive(
                    run.Manager(), Absolute(positional[0]), uint32_t(imagePart), &image, &handle);
                r != 0) {
                return Failed("image partition", r);
            }
            // Zeroed first, so every field not set below reads as 0. The record is a plain byte
            // vector, hence the copies by offset, which need no alignment.
            record.assign(sizeof(_RESTORE_INFO), 0);
            const uint32_t length = uint32_t(record.size());
            const uint64_t target = part->GetHandle();
            std::memcpy(record.data() + _RESTORE_INFO::kOffRecordLength, &length, 4);
            std::memcpy(record.data() + _RESTORE_INFO::kOffTargetHandle, &target, 8);
            std::memcpy(record.data() + _RESTORE_INFO::kOffArchive, &handle, 8);
        } else {
            record = RestoreRecord(positional[0], password, part->GetHandle());
        }
        // An empty record is how RestoreRecord reports failure. The image branch cannot end here,
        // as its record has the size of _RESTORE_INFO.
        if (record.empty()) {
            return Failed("restore record", api::kEngNoMemory);
        }
        // The lambda may capture by reference because WithWrites calls it before returning.
        if (const uint32_t r = WithWrites(!plan,
                                          [&] {
                                              return CStubMan::m_pMan->Vbf_ArcRestore(
                                                  record.data(), record.size(), nullptr);
                                          });
            r != 0) {
            return Failed("restore", r);
        }
        // Both formats take the object first and the archive second, so one argument list serves
        // either.
        std::printf(plan ? "%s: restore from %s planned\n" : "%s: restored from %s\n",
                    positional[1].c_str(), Absolute(positional[0]).c_str());
        return 0;
    }
    // The direct restore below does not go through WithWrites, so nothing there would hold writes
    // back for a plan; the combination is refused instead.
    if (plan) {
        return Usage("--fs-copy has no plan");
    }
    // Declared after `run`, so it is destroyed first, while the engine's run still exists. Result
    // has to be 0 before Get is used.
    ArchiveFile archive(run.Manager(), positional[0], password);
    if (archive.Result() != 0) {
        return Failed("archive", archive.Result());
    }
    uint32_t r = archive.Get()->Open(0, 0);
    if (r != 0) {
        return Failed("open", r);
    }
    // The kind is asked for once the archive is open and before the partition is touched, so a
    // wrong archive leaves the target as it was.
    if (!archive.Get()->IsArcPart()) {
        std::fprintf(stderr, "orv_arc: %s: not a partition archive\n", positional[0].c_str());
        return 1;
    }
    // fsCopy is always true here, as the other case has returned above. The result is held in r
    // across Close, so the archive is closed after a failed restore as well and the restore's own
    // error is the one reported.
    r = part->Vbf_ArcRestore(archive.Get(), fsCopy ? 1 : 0, 0, 0, 100);
    archive.Get()->Close(1);
    if (r != 0) {
        return Failed("restore", r);
    }
    std::printf("%s: restored from %s\n", positional[1].c_str(), archive.Path().c_str());
    return 0;
}

int OrvArcVerify(int argc, char** argv) {
    // Act 294 over the archive named by its file.
    return OverOneArchive(argc, argv, "verify", "verified", [](const OneArchive& o) {
        // A verify has no object to restore onto, so 0 stands in the place of the target handle.
        std::vector<uint8_t> record = RestoreRecord(o.path, o.password, 0);
        if (record.empty()) {
            // The cast gives this return the same type as WithWrites below, which a lambda without
            // a declared return type requires.
            return uint32_t(api::kEngNoMemory);
        }
        const uint32_t options = kArcCheckNow;
        // Replaces all four bytes of the options, so whatever RestoreRecord put there does not
        // survive.
        std::memcpy(record.data() + _RESTORE_INFO::kOffRestoreOptions, &options, 4);
        return WithWrites(!o.plan, [&] {
            return CStubMan::m_pMan->Vbf_ArcCheckIntegrity(record.data(), record.size(), nullptr);
        });
    });
}

int OrvArcRestoreCheck(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string password;
    for (ArgWalk w(argc, argv); w.Next();) {
        if (const char* v = w.Value("--password")) {
            password = v;
        } else if (w.Option()) {
            return Usage("unknown option");
        } else {
            positional.emplace_back(w.Current());
        }
    }
    if (positional.size() != 2) {
        return Usage("restore-check takes ARCHIVE OBJECT");
    }
    if (!ArchiveFound(positional[0])) {
        return 1;
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CBaseObj* target = nullptr;
    // A disk and a partition are both accepted, held through their common base, since the check
    // needs only the target's handle.
    if (OrvArcIsDiskObject(positional[1].c_str())) {
        target = run.Disk(positional[1].c_str());
    } else {
        target = run.Partition(positional[1]);
    }
    if (target == nullptr) {
        return 1;
    }
    // The archive opened into the engine's list (act 278), then act 273 over
    // its handle: it asks nothing and changes nothing.
    std::vector<uint8_t> open = ArchiveNameRecord(positional[0], password);
    // The act writes the archive's handle into the same record. `open` therefore has to be
    // writable and is read again below, after the act has succeeded.
    if (const uint32_t r = stubAct(0, 278, open.data(), open.size()); r != 0) {
        return Failed("open", r);
    }
    std::vector<uint8_t> record(sizeof(_RESTORE_INFO), 0);
    const uint32_t length = uint32_t(record.size());
    const uint64_t handle = target->GetHandle();
    std::memcpy(record.data() + _RESTORE_INFO::kOffRecordLength, &length, 4);
    std::memcpy(record.data() + _RESTORE_INFO::kOffTargetHandle, &handle, 8);
    std::memcpy(record.data() + _RESTORE_INFO::kOffArchive,
                open.data() + _GET_ARC_HANDLE_INFO::kOffHandle, 8);
    // The length is not checked on this command line, so the copy is bounded here. A password of 5
    // characters fills 5 bytes and leaves the zeros behind it.
    std::memcpy(record.data() + _RESTORE_INFO::kOffPassword, password.c_str(),
                std::min(password.size(), size_t(kMaxPassword)));
    if (const uint32_t r = CStubMan::m_pMan->Vbf_ArcCheckRestore(record.data(), record.size());
        r != 0) {
        return Failed("restore check", r);
    }
    std::printf("%s: can be restored onto %s\n", Absolute(positional[0]).c_str(),
                positional[1].c_str());
    return 0;
}

int OrvArcPredict(int argc, char** argv) {
    std::string object;
    uint64_t level = 6;
    for (ArgWalk w(argc, argv); w.Next();) {
        if (const char* v = w.Value("--level")) {
            if (!ArgNumber(v, 0, &level) || level > 10) {
                return Usage("--level takes 0 to 10");
            }
        } else if (w.Option()) {
            return Usage("unknown option");
        } else if (object.empty()) {
            object = w.Current();
        } else {
            return Usage("predict takes one OBJECT");
        }
    }
    if (object.empty()) {
        return Usage("predict takes OBJECT");
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CPartition* part = run.Partition(object);
    if (part == nullptr) {
        return 1;
    }
    // Act 297 writes its prediction into the record.
    std::vector<uint8_t> record = BackupRecord("", 0, uint32_t(level), 0, "");
    // The prediction is called with the record alone, so the source partition has to be named
    // inside it by its handle.
    const uint64_t handle = part->GetHandle();
    std::memcpy(record.data() + _BACKUP_INFO::kOffSourceHandle, &handle, 8);
    record[kBackupOffPredictKind] = uint8_t(part->Vbf_GetPredictType());
    if (const uint32_t r =
            CStubMan::m_pMan->Vbf_ArcPredictArchiveSize(record.data(), record.size());
        r != 0) {
        return Failed("predict", r);
    }
    uint64_t bytes = 0;
    // The size is read back from the record that was sent, and only after the act returned 0;
    // before that the field holds no prediction.
    std::memcpy(&bytes, record.data() + kBackupOffObjectSize, 8);
    std::printf("%" PRIu64 "\n", bytes);
    return 0;
}

int OrvArcDelete(int argc, char** argv) {
    // Act 312 over the archive named by its file.
    return OverOneArchive(argc, argv, "delete", "deleted", [](const OneArchive& o) {
        // One record serves both ways: the plan opens the archive with it, the real run hands it
        // to the delete act.
        std::vector<uint8_t> record = ArchiveNameRecord(o.path, o.password);
        if (o.plan) {
            // The act is not kept for a later step: it would delete at once
            // even in virtual mode, so a plan only opens the archive (act
            // 278) to show it is one that can be deleted.
            CBaseObj::m_writeEnable = 0;
            // The result is held until the shared write flag is on again, so a failed open does
            // not leave writes off.
            const uint32_t r = stubAct(0, 278, record.data(), record.size());
            CBaseObj::m_writeEnable = 1;
            return r;
        }
        return CStubMan::m_pMan->Vbf_ArcDeleteArchive(record.data(), record.size(), nullptr);
    });
}
