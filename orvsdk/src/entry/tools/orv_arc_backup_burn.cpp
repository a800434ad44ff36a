// orv_arc backup --burn: a partition or a whole disk of the machine
// SIMMAC_ROOT names backed up onto CD/DVD media through the engine's burn
// sessions: a burner of the machine (a drive number) or one of the
// emulator's pseudo burners 'e' to 'h', which write ISO files.
#include "entry/tools/orv_arc_backup_burn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "entry/tools/orv_arc_burn.h"
#include "entry/tools/orv_arc_disk.h"
#include "entry/tools/orv_arc_machine.h"
#include "orv/acts.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_cdb.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/cdb_burn.h"
#include "stub1/disk.h"
#include "stub1/part.h"

namespace {

using orvarc::Absolute;
using orvarc::ArgNumber;
using orvarc::Failed;
using orvarc::kMaxPassword;
using orvarc::MachineRun;

constexpr size_t kOffIsoDirectory = 1356;
// Longest directory, in bytes, that may reach BurnRecord. A full one occupies bytes 1356 to 1610
// of the record.
constexpr size_t kIsoDirectoryRoom = 255;

int Usage(const char* text) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc backup OBJECT ARCHIVE --burn e|f|g|h|DRIVE [--iso-dir DIR]\n"
                 "                      [--raw] [--level N] [--password TEXT]\n",
                 text);
    return 2;
}

// The machine's backup record with the burn's fields: the burner, where
// its ISO files go, and the partition the discs' texts name.
std::vector<uint8_t> BurnRecord(const std::string& archive, bool raw, uint32_t level,
                                const std::string& password, uint8_t burner,
                                const std::string& isoDir, CPartition* source) {
    // The split size is passed as 0, as the burn command takes no --split.
    std::vector<uint8_t> record = orvarc::BackupRecord(
        archive, (raw ? kBackupSectorBySector : 0) | kArcBackupBurn, level, 0, password);
    auto put32 = [&record](size_t at, uint32_t v) { std::memcpy(&record[at], &v, 4); };
    // The burner is one byte in the program but four in the record; put32 widens it so that the
    // upper bytes are written as zeros.
    put32(_BACKUP_INFO::kOffCdBurner, burner);
    std::memcpy(&record[kOffIsoDirectory], isoDir.c_str(), isoDir.size());
    // Null for a whole disk, whose record keeps the source fields as BackupRecord left them.
    if (source != nullptr) {
        ObjID_tag id{};
        // The ID is copied only if it could be read; the handle is written either way.
        if (source->GetID(&id) == 0) {
            std::memcpy(&record[_BACKUP_INFO::kOffSourceId], &id, sizeof id);
        }
        const uint64_t handle = source->GetHandle();
        std::memcpy(&record[_BACKUP_INFO::kOffSourceHandle], &handle, sizeof handle);
    }
    return record;
}

}  // namespace

// Looks through all the arguments, since the option may stand anywhere. It also answers true for a
// final "--burn" without a value, which OrvArcBurnBackup then reports.
bool OrvArcHasBurnOption(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--burn") == 0) {
            return true;
        }
    }
    return false;
}

int OrvArcBurnBackup(int argc, char** argv) {
    std::vector<std::string> positional;
    OrvArcBurnOptions burn;
    bool raw = false;
    uint64_t level = 6;
    std::string password;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Taken before any ++i, so it tells whether this option has an argument after it. An
        // option that needs one and stands last falls through to the '-' branch, where the same
        // flag picks the message.
        const bool value = i + 1 < argc;
        if (a == "--burn" && value) {
            burn.burner = argv[++i];
        } else if (a == "--iso-dir" && value) {
            burn.isoDir = argv[++i];
        } else if (a == "--raw") {
            raw = true;
        } else if (a == "--level" && value) {
            if (!ArgNumber(argv[++i], 10, &level) || level > 10) {
                return Usage("--level takes 0 to 10");
            }
        } else if (a == "--password" && value) {
            password = argv[++i];
            if (password.empty() || password.size() > kMaxPassword) {
                return Usage("--password takes 1 to 13 characters");
            }
        } else if (!a.empty() && a[0] == '-') {
            return Usage(value ? "unknown option with --burn" : "option without its value");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        return Usage("backup takes OBJECT ARCHIVE");
    }
    const std::string target = Absolute(positional[1]);
    // The options are checked before the burner number is derived from them below.
    if (const char* why = OrvArcCheckBurnOptions(burn, target)) {
        return Usage(why);
    }
    // The ISO files go beside the archive's name unless told otherwise.
    std::string isoDir =
        burn.isoDir.empty() ? target.substr(0, target.rfind('/') + 1) : Absolute(burn.isoDir);
    // Measured on the final form that goes into the record. With no --iso-dir, the target
    // "/a/b/x.arc" gives "/a/b/", slash included, which counts as 5.
    if (isoDir.size() > kIsoDirectoryRoom) {
        return Usage("--iso-dir is too long");
    }
    const uint8_t burner = OrvArcBurn(burn, nullptr).Burner();

    // The pseudo burners are there only with the emulator on.
    g_enableCDBEmulator = 1;
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    // count goes in as the room in ids and comes back as the number filled in. 255 is the most a
    // uint8_t can say, and only the first count bytes are searched.
    uint8_t ids[255] = {};
    uint8_t count = sizeof ids;
    if (const uint32_t r = CDB_GetDrives(ids, &count); r != 0) {
        return Failed("burners", r);
    }
    if (std::memchr(ids, burner, count) == nullptr) {
        std::fprintf(stderr, "orv_arc: no burner %s\n", burn.burner.c_str());
        return 1;
    }
    // At most one of disk and part is set from here on; both are null only when the lookup failed.
    const bool whole = OrvArcIsDiskObject(positional[0].c_str());
    CDisk* disk = whole ? run.Disk(positional[0].c_str()) : nullptr;
    CPartition* part = whole ? nullptr : run.Partition(positional[0]);
    if (disk == nullptr && part == nullptr) {
        return 1;
    }
    // Declared before `file`, so it outlives the archive that is given a pointer to its bytes.
    const std::vector<uint8_t> record =
        BurnRecord(target, raw, uint32_t(level), password, burner, isoDir, part);
    orvarc::ArchiveFile file(run.Manager(), target, password);
    CNewArchive* archive = file.Get();
    uint32_t r = file.Result();
    if (r == 0) {
        r = archive->SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(record.data()));
    }
    if (r != 0) {
        return Failed("archive", r);
    }
    if (part != nullptr) {
        // The result of the backup is passed on to ArcCdbFinishPartition even when it is an error,
        // and what that returns takes its place. The disk branch has no such step.
        r = part->Vbf_ArcBackupObj(archive, nullptr, nullptr, 0, 100);
        r = ArcCdbFinishPartition(archive, r);
    } else {
        r = disk->Vbf_ArcBackupObj(archive, nullptr, nullptr, 0, 100);
    }
    // The closing calls run after success and failure alike. None of them changes r, so the error
    // shown is that of the backup.
    archive->Close(1);
    // Whatever a failure left open is cancelled, never closed as a disc.
    CDB_CancelSession();
    CDB_CloseSessions(1);
    if (r != 0) {
        return Failed("burn", r);
    }
    std::printf("%s: burnt onto %s\n", positional[0].c_str(), burn.burner.c_str());
    return 0;
}
