// orv_arc backup and restore of whole disks over the machine SIMMAC_ROOT
// names: the engine is started on it with its data folder in the machine's
// run folder, the disk is found by its BSD name and the disk model's archive
// operations do the work.
#include "entry/tools/orv_arc_disk.h"
#include "entry/tools/orv_arc_machine.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "stub1/arc/arcdisk.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"

namespace {

using orvarc::Absolute;
using orvarc::BackupAct;
using orvarc::BackupRecord;
using orvarc::DiskNumber;
using orvarc::Failed;
using orvarc::kMaxPassword;
using orvarc::MachineRun;
using orvarc::RestoreRecord;

// Returns 2 for a wrong command line, which sets it apart from the 1 that the commands return when
// the work itself fails.
int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc backup diskN ARCHIVE [--raw] [--level N] [--password TEXT]\n"
                 "                      [--mbr|--first-track|--layout] [--replace] [--plan]\n"
                 "       orv_arc restore ARCHIVE diskN [--fit] [--password TEXT]\n"
                 "                      [--mbr|--first-track|--layout]\n",
                 why);
    return 2;
}

// The options both commands take.
struct Options {
    std::vector<std::string> positional;
    bool raw = false;
    bool fit = false;
    bool replace = false;
    bool plan = false;
    // Stays 0 when none of --mbr, --first-track and --layout is given.
    uint32_t kind = 0;
    unsigned long level = 6;
    // Empty means no password was given, since Parse refuses an empty one.
    std::string password;
};

// Returns null when the arguments are good, else the text for Usage. The backup flag decides which
// options exist, so --fit on a backup or --raw on a restore ends as an unknown option.
const char* Parse(int argc, char** argv, bool backup, Options* o) {
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches no branch of its own and is also
        // reported as unknown.
        const bool value = i + 1 < argc;
        if (a == "--mbr" || a == "--first-track" || a == "--layout") {
            // A second choice is refused even when it repeats the first.
            if (o->kind != 0) {
                return "one of --mbr, --first-track and --layout";
            }
            o->kind = a == "--mbr"      ? kArcBackupMbr
                      : a == "--layout" ? kArcBackupLayout
                                        : kArcBackupFirstTrack;
        } else if (a == "--password" && value) {
            // The next argument is taken whatever it looks like, so a password may begin with a
            // dash.
            o->password = argv[++i];
            if (o->password.empty() || o->password.size() > kMaxPassword) {
                return "--password takes 1 to 13 characters";
            }
        } else if (backup && a == "--raw") {
            o->raw = true;
        } else if (backup && a == "--replace") {
            o->replace = true;
        } else if (backup && a == "--plan") {
            o->plan = true;
        } else if (backup && a == "--level" && value) {
            char* end = nullptr;
            o->level = std::strtoul(argv[++i], &end, 10);
            // end == argv[i] catches text without digits and *end catches a tail, as in "6x". "-1"
            // wraps to a huge unsigned value and fails the upper limit.
            if (end == argv[i] || *end != '\0' || o->level > 10) {
                return "--level takes 0 to 10";
            }
        } else if (!backup && a == "--fit") {
            o->fit = true;
        } else if (!a.empty() && a[0] == '-') {
            return "unknown option";
        } else {
            o->positional.push_back(a);
        }
    }
    // The count is checked only here, so names and options may come in any order.
    return o->positional.size() == 2 ? nullptr : "takes two names";
}

}  // namespace

bool OrvArcIsDiskObject(const char* name) {
    unsigned number = 0;
    return DiskNumber(name, &number);
}

int OrvArcDiskBackup(int argc, char** argv, const OrvArcRecordHook& hook) {
    Options o;
    if (const char* why = Parse(argc, argv, true, &o)) {
        return Usage(why);
    }
    // Made absolute before the machine starts, as the record carries this path to the engine.
    const std::string target = Absolute(o.positional[1]);
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    // The disk comes from run, which therefore has to stay alive until the act is done.
    CDisk* disk = run.Disk(o.positional[0].c_str());
    if (disk == nullptr) {
        return 1;
    }
    // Kind, raw and replace share one flags word. With --mbr and --replace, for example, it is
    // kArcBackupMbr | kBackupReplace.
    std::vector<uint8_t> record = BackupRecord(
        target, o.kind | (o.raw ? kArcBackupOneToOne : 0) | (o.replace ? kBackupReplace : 0),
        uint32_t(o.level), 0, o.password);
    // The hook gets the finished record and may still change it before the act runs; a nonzero
    // result stops the backup with nothing written by the act.
    if (hook) {
        if (const uint32_t r = hook(&record); r != 0) {
            return Failed("backup record", r);
        }
    }
    // The act writes the disk archive, its partition archives and its
    // free-space archive beside the target; they take their names only
    // when all are whole, and the directory's rows name those places.
    if (const uint32_t r = BackupAct(&record, disk, o.plan); r != 0) {
        return Failed("backup", r);
    }
    // Both formats take the same two arguments in the same order, so a change to one has to be
    // made to the other.
    std::printf(o.plan ? "%s: backup into %s planned\n" : "%s: backed up into %s\n",
                o.positional[0].c_str(), target.c_str());
    return 0;
}

int OrvArcDiskRestore(int argc, char** argv) {
    Options o;
    if (const char* why = Parse(argc, argv, false, &o)) {
        return Usage(why);
    }
    // The names stand the other way round than for a backup: the archive first, then the disk.
    const std::string path = Absolute(o.positional[0]);
    struct stat st {};
    // Checked before the engine is started, so a mistyped path fails early with a plain message.
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "orv_arc: %s: no such archive\n", path.c_str());
        return 1;
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CDisk* disk = run.Disk(o.positional[1].c_str());
    if (disk == nullptr) {
        return 1;
    }
    // Act 272, the archive named by its file; what to put back and
    // whether partitions may be fitted go in the record.
    std::vector<uint8_t> record = RestoreRecord(path, o.password, disk->GetHandle());
    // An empty record is how RestoreRecord reports failure; the copies below need a full one to
    // write into.
    if (record.empty()) {
        return Failed("restore record", api::kEngNoMemory);
    }
    // The flags field is two bytes wide, so the value is a uint16_t and exactly two bytes are
    // copied; the options before it take four.
    const uint16_t fit = o.fit ? 1 : 0;
    std::memcpy(record.data() + _RESTORE_INFO::kOffRestoreOptions, &o.kind, 4);
    std::memcpy(record.data() + _RESTORE_INFO::kOffRestoreFlags, &fit, 2);
    // The act works from the record alone: the target disk went into it as a handle, not as a
    // name.
    if (const uint32_t r = CStubMan::m_pMan->Vbf_ArcRestore(record.data(), record.size(), nullptr);
        r != 0) {
        return Failed("restore", r);
    }
    std::printf("%s: restored from %s\n", o.positional[1].c_str(), path.c_str());
    return 0;
}
