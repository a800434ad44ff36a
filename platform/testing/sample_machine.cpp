/*
 * Runs the sample-machine script and dd through the shell, for whole machines and for byte ranges
 * of files. Both ways of getting a kept machine end in MakeSampleMac: SharedSampleMac hands out
 * the root of a single build, while CopyOfSampleMac keeps a build for each pair of arguments and
 * copies it out. Function statics hold these builds for the rest of the process.
 */
#include "testing/sample_machine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#ifndef PLAT_MAKE_SAMPLE_MAC
#error "PLAT_MAKE_SAMPLE_MAC must name scripts/make-sample-mac"
#endif
#ifndef PLAT_VOZDFS
#error "PLAT_VOZDFS must name the vozdfs program"
#endif

namespace plat::testing {

std::initializer_list<const char*> SampleMacTools() {
    static const std::initializer_list<const char*> tools = {
        "sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd", "sha256sum"};
    return tools;
}

const char* Vozdfs() {
    return PLAT_VOZDFS;
}

bool MakeSampleMac(const std::string& dir, std::string* output, const std::string& runningFrom,
                   const std::string& options) {
    std::string cmd = "PATH=\"$PATH:/sbin:/usr/sbin\" VOZDFS=" + Quote(PLAT_VOZDFS) + " " +
                      Quote(PLAT_MAKE_SAMPLE_MAC) + " ";
    if (!runningFrom.empty()) {
        cmd += "--running-from " + Quote(runningFrom) + " ";
    }
    // Left unquoted so that the shell splits several options into several arguments; a caller must
    // quote an option that holds blanks.
    if (!options.empty()) {
        cmd += options + " ";
    }
    cmd += Quote(dir);
    return RunShell(cmd, output) == 0;
}

bool CopyOfSampleMac(const std::string& dir, std::string* output, const std::string& runningFrom,
                     const std::string& options) {
    struct Made {
        std::unique_ptr<TempDir> dir;
        std::map<std::string, std::string> machines;  // root by its arguments
    };
    static Made* made = [] {
        auto* m = new Made;
        // Removed at exit with its folder.
        std::atexit([] { made->dir.reset(); });
        return m;
    }();
    // The line break keeps the two arguments apart: "a" with "b" and "ab" with nothing get
    // different keys.
    const std::string key = runningFrom + "\n" + options;
    auto it = made->machines.find(key);
    if (it == made->machines.end()) {
        if (!made->dir) {
            made->dir = std::make_unique<TempDir>();
        }
        const std::string root = *made->dir / std::to_string(made->machines.size());
        if (!MakeSampleMac(root, output, runningFrom, options)) {
            return false;
        }
        // Only a build that succeeded is recorded, so after a failure the next call with the same
        // arguments tries again.
        it = made->machines.emplace(key, root).first;
    }
    return RunShell("mkdir -p " + Quote(dir) + " && cp -a --sparse=always " +
                        Quote(it->second + "/.") + " " + Quote(dir),
                    output) == 0;
}

const std::string& SharedSampleMac(std::string* why) {
    struct Machine {
        std::unique_ptr<TempDir> dir;
        std::string root;
        std::string why;
    };
    // The initializer runs once, so a failure is remembered too: later calls get the same empty
    // root and reason without a new attempt. The object is never deleted, which keeps the returned
    // reference valid.
    static Machine* machine = [] {
        auto* m = new Machine;
        std::string missing = MissingTool(SampleMacTools());
        if (!missing.empty()) {
            m->why = missing + " is not installed";
            return m;
        }
        m->dir = std::make_unique<TempDir>();
        std::string root = *m->dir / "mac";
        std::string out;
        if (!MakeSampleMac(root, &out)) {
            m->why = "make-sample-mac failed: " + out;
            return m;
        }
        m->root = root;
        // Removed at exit with its folder.
        std::atexit([] { machine->dir.reset(); });
        return m;
    }();
    if (why) {
        *why = machine->why;
    }
    return machine->root;
}

std::string Sha256Of(const std::string& file, uint64_t offset, uint64_t length) {
    // skip_bytes and count_bytes make dd count in bytes while it still reads 1 MiB at a time:
    // offset 512 skips 512 bytes, not 512 MiB.
    std::string cmd = "dd if=" + Quote(file) +
                      " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                      " count=" + std::to_string(length) + " status=none | sha256sum";
    std::string out;
    if (RunShell(cmd, &out) != 0 || out.size() < 64) {
        return {};
    }
    return out.substr(0, 64);
}

bool Extract(const std::string& file, uint64_t offset, uint64_t length, const std::string& out) {
    // conv=sparse seeks over blocks of zeros, so holes in the source do not take up space in
    // `out`.
    std::string cmd = "dd if=" + Quote(file) + " of=" + Quote(out) +
                      " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                      " count=" + std::to_string(length) + " conv=sparse status=none";
    return RunShell(cmd) == 0;
}

}  // namespace plat::testing
