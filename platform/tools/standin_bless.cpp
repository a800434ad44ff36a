// bless: selects the folder a Mac starts from, into run/boot.json.
#include <cstdio>
#include <string>
#include <vector>

#include "simmac/run_state.h"
#include "tools/boot_record.h"
#include "tools/standin.h"
#include "volumes/volumes.h"

namespace plat::standin {
namespace {

using json::Value;

// Counts this run in run/bless.json and answers whether it is scripted to
// fail (its number, from 1, in "fail", or "*" there).
bool ScriptedFailure(int* run) {
    // Set inside the callback below and read after the update, when the state file has already
    // been dealt with.
    bool fail = false;
    std::string error;
    bool ok = simmac::UpdateRunState(
        "bless.json",
        [&](Value& doc) {
            // A file without "runs" counts as zero earlier runs, so the first run is number 1.
            auto runs = simmac::Member(doc, "runs", json::Type::kNumber);
            *run = int(runs ? runs->AsInteger() : 0) + 1;
            if (auto list = simmac::Member(doc, "fail", json::Type::kArray)) {
                for (size_t i = 0; i < list->size(); ++i) {
                    const Value& f = (*list)[i];
                    // With "runs" at 2 and "fail" holding 3, this run becomes number 3 and fails.
                    // Numbers and "*" may be mixed in the list; one match is enough.
                    fail = fail || (f.IsInteger() && f.AsInteger() == *run) ||
                           (f.IsString() && f.AsString() == "*");
                }
            }
            // The count is stored for a failing run too, so a list holding just 1 fails the first
            // run and lets the second through.
            doc.Set("runs", Value::Integer(*run));
            return true;
        },
        &error);
    if (!ok) {
        std::fprintf(stderr, "bless: %s\n", error.c_str());
    }
    return fail;
}

// Returns the exit status 1, so that a caller can report and leave in one statement.
int Usage(const std::string& why) {
    std::fprintf(stderr,
                 "bless: %s\n"
                 "Usage: bless --folder FOLDER [--bootefi [FILE]] [--setBoot] [--nextonly] "
                 "[--label NAME]\n"
                 "       bless --mount MOUNTPOINT --setBoot [--nextonly]\n",
                 why.c_str());
    return 1;
}

}  // namespace

// Collects the options in a boot record, checks how they combine, counts the run, finds the device
// and writes the record last. Usage errors return before the count and so use up no scripted run
// number; a folder or mount point that is refused later does.
int Bless(int argc, char** argv) {
    tools::BootRecord r;
    r.by = "bless";
    std::string mount;
    bool have_folder = false, have_mount = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // One or two dashes give the same name: "-folder" and "--folder" both become "folder". An
        // argument without a dash gives an empty name and is refused as unknown.
        std::string name = a.rfind("--", 0) == 0  ? a.substr(2)
                           : a.rfind('-', 0) == 0 ? a.substr(1)
                                                  : "";
        // Takes the next argument and moves the loop past it, even if it starts with a dash. It
        // answers false when the option is the last argument.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (name == "folder") {
            if (!value(&r.folder)) {
                return Usage("--folder needs a folder");
            }
            have_folder = true;
        } else if (name == "mount") {
            if (!value(&mount)) {
                return Usage("--mount needs a mount point");
            }
            have_mount = true;
        } else if (name == "label") {
            if (!value(&r.label)) {
                return Usage("--label needs a name");
            }
        } else if (name == "bootefi") {
            r.bootefi = true;
            // An optional file to bless as the booter.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                // The file name is stepped over and not recorded; the record keeps only that the
                // option was given.
                ++i;
            }
        } else if (name == "setBoot") {
            r.set_boot = true;
        } else if (name == "nextonly") {
            r.nextonly = true;
        } else if (name == "verbose" || name == "quiet") {
        } else {
            return Usage("unknown argument " + a);
        }
    }
    // Equal flags mean that both options or neither were given. Separate flags are used so that an
    // empty value still counts as given.
    if (have_folder == have_mount) {
        return Usage("give one of --folder and --mount");
    }
    if (r.nextonly && !r.set_boot) {
        return Usage("--nextonly goes with --setBoot");
    }
    int run = 0;
    if (ScriptedFailure(&run)) {
        std::fprintf(stderr, "bless: Could not set the boot device (run %d failed as scripted)\n",
                     run);
        // Status 3 sets a scripted failure apart from the other errors, which exit with 1.
        return 3;
    }
    std::optional<std::string> device;
    if (have_folder) {
        device = tools::VolumeOfFolder(r.folder);
        if (!device) {
            std::fprintf(stderr, "bless: Can't access folder \"%s\": it is on no mounted volume\n",
                         r.folder.c_str());
            return 1;
        }
    } else {
        auto m = volumes::MountHolding(mount);
        // The path must be the mount point itself, compared as text; a folder further down the
        // same volume is refused.
        if (!m || m->path != mount) {
            std::fprintf(stderr, "bless: %s is not a mount point\n", mount.c_str());
            return 1;
        }
        device = m->bsd_name;
    }
    // Both branches above have either set the device or returned, so it holds a value here.
    r.device = *device;
    auto v = volumes::FindVolume(r.device);
    r.volume = v ? v->name : "";
    std::string error;
    // The record is written with or without --setBoot; the choice travels in its set_boot field.
    if (!tools::WriteBootRecord(r, &error)) {
        std::fprintf(stderr, "bless: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace plat::standin
