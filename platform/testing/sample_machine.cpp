#include "testing/sample_machine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#ifndef PLAT_MAKE_SAMPLE_MAC
#error "PLAT_MAKE_SAMPLE_MAC must name scripts/make-sample-mac"
#endif

namespace plat::testing {

TempDir::TempDir(const char* base) {
    const char* tmp = base ? base : std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/plat-test.XXXXXX";
    if (char* p = ::mkdtemp(templ.data())) {
        path_ = p;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

int RunShell(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) {
        return -1;
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = ::pclose(p);
    if (output) {
        *output = std::move(out);
    }
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string MissingTool(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
        std::string cmd =
            std::string("PATH=\"$PATH:/sbin:/usr/sbin\" command -v ") + t + " >/dev/null 2>&1";
        if (RunShell(cmd) != 0) {
            return t;
        }
    }
    return {};
}

std::initializer_list<const char*> SampleMacTools() {
    static const std::initializer_list<const char*> tools = {
        "sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd", "sha256sum"};
    return tools;
}

bool MakeSampleMac(const std::string& dir, std::string* output) {
    std::string cmd =
        "PATH=\"$PATH:/sbin:/usr/sbin\" " + Quote(PLAT_MAKE_SAMPLE_MAC) + " " + Quote(dir);
    return RunShell(cmd, output) == 0;
}

const std::string& SharedSampleMac(std::string* why) {
    struct Machine {
        std::unique_ptr<TempDir> dir;
        std::string root;
        std::string why;
    };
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
    std::string cmd = "dd if=" + Quote(file) + " of=" + Quote(out) +
                      " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                      " count=" + std::to_string(length) + " conv=sparse status=none";
    return RunShell(cmd) == 0;
}

}  // namespace plat::testing
