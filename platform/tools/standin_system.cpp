// kextstat and mount: the system's extensions and mounted volumes.
#include <cstdio>
#include <string>
#include <vector>

#include "simmac/run_state.h"
#include "simmac/system_info.h"
#include "tools/standin.h"
#include "volumes/volumes.h"

namespace plat::standin {

// Refuses any argument: argc counts the tool's own name, so a value above 1 ends with status 1
// before the machine is read.
int Kextstat(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        std::fprintf(stderr, "kextstat: the simulated Mac lists all extensions, no options\n");
        return 1;
    }
    std::string error;
    auto loaded = simmac::LoadedKexts(&error);
    if (!loaded) {
        std::fprintf(stderr, "kextstat: %s\n", error.c_str());
        return 1;
    }
    std::printf(
        "Index Refs Address            Size       Wired      Name (Version) <Linked Against>\n");
    unsigned index = 0;
    for (const auto& k : *loaded) {
        // Raised before use, so rows count from 1 and the first address is 0xffffff7f80000000 +
        // 0x100000 = 0xffffff7f80100000.
        ++index;
        // Addresses and sizes are the simulated kernel's own, one slot each.
        unsigned long long address = 0xffffff7f80000000ULL + 0x100000ULL * index;
        std::printf("%5u %4d 0x%-16llx 0x%-8x 0x%-8x %s (unknown) <>\n", index, 0, address,
                    0x10000u, 0x10000u, k.c_str());
    }
    return 0;
}

int Mount(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        std::fprintf(stderr, "mount: the simulated Mac only lists its mounts\n");
        return 1;
    }
    std::vector<volumes::Volume> all = volumes::AllVolumes();
    std::string error;
    auto mounts = volumes::MountsOf(all, &error);
    if (!mounts) {
        std::fprintf(stderr, "mount: %s\n", error.c_str());
        return 1;
    }
    // A run state that cannot be loaded is no error: script and arguments stay null, and the
    // mounts are printed without the script's options.
    auto script = simmac::LoadRunState("diskarb.json", nullptr);
    auto arguments = script ? simmac::Member(*script, "arguments", json::Type::kObject) : nullptr;
    auto line = [&](const volumes::Mount& m) {
        // Stays "?" when no volume has the mount's bsd_name; the row is still printed, as (?,
        // local).
        std::string fs = "?";
        for (const auto& v : all) {
            if (v.bsd_name == m.bsd_name) {
                fs = v.fs_type;
            }
        }
        std::string options = fs + ", local";
        if (fs == "hfs" || fs == "apfs") {
            options += ", journaled";
        } else if (fs == "msdos" || fs == "exfat") {
            options += ", nodev, nosuid, noowners";
        } else if (fs == "ntfs") {
            options += ", read-only, noowners";
        }
        auto args = arguments ? simmac::Member(*arguments, m.bsd_name.c_str(), json::Type::kArray)
                              : nullptr;
        // The null test in the loop condition covers a volume with no entry in the script. An ntfs
        // row already carries read-only, so a scripted "ro" adds nothing there.
        for (size_t i = 0; args && i < args->size(); ++i) {
            if ((*args)[i].AsString() == "ro" && fs != "ntfs") {
                options += ", read-only";
            }
        }
        std::printf("/dev/%s on %s (%s)\n", m.bsd_name.c_str(), m.path.c_str(), options.c_str());
    };
    // Two passes put the root volume first with the devfs row right after it, whatever the order
    // of the mounts; the others follow in their own order.
    for (const auto& m : *mounts) {
        if (m.path == "/") {
            line(m);
            std::printf("devfs on /dev (devfs, local, nobrowse)\n");
        }
    }
    for (const auto& m : *mounts) {
        if (m.path != "/") {
            line(m);
        }
    }
    return 0;
}

}  // namespace plat::standin
