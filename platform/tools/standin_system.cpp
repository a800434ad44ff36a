// csrutil, kextstat and mount: the system's protection, extensions and
// mounted volumes.
#include <cstdio>
#include <string>
#include <vector>

#include "simmac/run_state.h"
#include "simmac/system_info.h"
#include "tools/standin.h"
#include "volumes/volumes.h"

namespace plat::standin {
namespace {

// The protections csrutil reports and the configuration bit that lifts
// each one.
struct Protection {
    const char* name;
    uint32_t bit;
};
constexpr Protection kProtections[] = {
    {"Kext Signing", 0x1},           {"Filesystem Protections", 0x2},
    {"Debugging Restrictions", 0x4}, {"DTrace Restrictions", 0x20},
    {"NVRAM Protections", 0x40},     {"BaseSystem Verification", 0x100},
};
constexpr uint32_t kAppleInternal = 0x10;
// Every protection of a plain "csrutil disable" lifted.
constexpr uint32_t kDisabled = 0x1 | 0x2 | 0x4 | 0x20 | 0x40;

}  // namespace

int Csrutil(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb != "status" || argc > 2) {
        if (verb == "enable" || verb == "disable" || verb == "clear") {
            std::fprintf(stderr,
                         "csrutil: the configuration can only be changed from the Recovery OS\n");
        } else {
            std::fprintf(stderr, "usage: csrutil status\n");
        }
        return 1;
    }
    std::string error;
    auto info = simmac::LoadSystemInfo(&error);
    if (!info) {
        std::fprintf(stderr, "csrutil: could not read the configuration: %s\n", error.c_str());
        return 1;
    }
    const uint32_t word = info->csr_active_config;
    if (word == 0) {
        std::printf("System Integrity Protection status: enabled.\n");
        return 0;
    }
    if ((word & kDisabled) == kDisabled) {
        std::printf("System Integrity Protection status: disabled.\n");
        return 0;
    }
    std::printf("System Integrity Protection status: enabled (Custom Configuration).\n\n");
    std::printf("Configuration:\n");
    std::printf("\tApple Internal: %s\n", word & kAppleInternal ? "enabled" : "disabled");
    for (const Protection& p : kProtections) {
        std::printf("\t%s: %s\n", p.name, word & p.bit ? "disabled" : "enabled");
    }
    std::printf(
        "\nThis configuration (0x%x) is not one Apple supports: some protections are off.\n", word);
    return 0;
}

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
    auto script = simmac::LoadRunState("diskarb.json", nullptr);
    auto arguments = script ? simmac::Member(*script, "arguments", json::Type::kObject) : nullptr;
    auto line = [&](const volumes::Mount& m) {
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
        for (size_t i = 0; args && i < args->size(); ++i) {
            if ((*args)[i].AsString() == "ro" && fs != "ntfs") {
                options += ", read-only";
            }
        }
        std::printf("/dev/%s on %s (%s)\n", m.bsd_name.c_str(), m.path.c_str(), options.c_str());
    };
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
