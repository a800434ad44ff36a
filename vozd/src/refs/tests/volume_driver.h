// What the tests that run orv_refs over engine images share: the driver and
// the walker run with a script, sparse images made, kept and put back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/tools.h"
#include "vozd/src/refs/tests/refs1_kit.h"

#ifndef ORV_REFS_PATH
#define ORV_REFS_PATH ""
#endif

namespace volume_test {

using plat::testing::Quote;

// Exit status of `orv_refs ARGS < script`, its standard output in *out.
inline int RunDriver(const std::string& args, const std::string& script, std::string* out,
                     const plat::testing::TempDir& dir) {
    const std::string input = dir / "script.txt";
    plat::testing::WriteFile(input, script);
    return plat::testing::RunShellStdout(Quote(ORV_REFS_PATH) + " " + args + " < " + Quote(input),
                                         out);
}

// A sparse image of the size, all zeros.
inline bool MakeImage(const std::string& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::ftruncate(fd, off_t(bytes)) == 0;
    ::close(fd);
    return ok;
}

// One 16 KiB page of an image, empty when it cannot be read.
inline std::vector<uint8_t> ReadPage(const std::string& path, uint64_t lcn) {
    std::vector<uint8_t> page(16384);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return {};
    }
    const ssize_t n = ::pread(fd, page.data(), page.size(), off_t(lcn * 16384));
    ::close(fd);
    if (n != ssize_t(page.size())) {
        return {};
    }
    return page;
}

// Why the walker cannot run here, empty when it can.
inline std::string WalkerMissing() {
    if (refs1_test::WalkerPath().empty()) {
        return "the page walker is not part of this build";
    }
    if (!plat::testing::HaveTool("/usr/bin/python3")) {
        return "python3 is not installed";
    }
    if (plat::testing::RunShell("/usr/bin/python3 -c 'import crcmod'") != 0) {
        return "python3-crcmod is not installed";
    }
    return {};
}

// Exit status of the walker over an image (with --dump OBJECT when given).
inline int RunWalker(const std::string& image, std::string* out, const std::string& dump = {}) {
    std::string args = Quote(refs1_test::WalkerPath());
    if (!dump.empty()) {
        args += " --dump " + dump;
    }
    return plat::testing::RunShellStdout("/usr/bin/python3 " + args + " " + Quote(image), out);
}

// The non-zero 16 KiB blocks of an image, to put a sparse image back
// cheaply.
struct Snapshot {
    uint64_t size = 0;
    std::map<uint64_t, std::vector<uint8_t>> blocks;

    bool Take(const std::string& path) {
        blocks.clear();
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            return false;
        }
        const off_t end = ::lseek(fd, 0, SEEK_END);
        size = uint64_t(end);
        std::vector<uint8_t> block(16384);
        for (off_t at = 0; at < end;) {
            off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) {
                break;
            }
            data = data / 16384 * 16384;
            if (::pread(fd, block.data(), block.size(), data) != ssize_t(block.size())) {
                ::close(fd);
                return false;
            }
            bool zero = true;
            for (uint8_t b : block) {
                if (b != 0) {
                    zero = false;
                    break;
                }
            }
            if (!zero) {
                blocks[uint64_t(data)] = block;
            }
            at = data + 16384;
        }
        ::close(fd);
        return true;
    }
    bool Put(const std::string& path) const {
        if (!MakeImage(path, size)) {
            return false;
        }
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) {
            return false;
        }
        bool ok = true;
        for (const auto& [offset, block] : blocks) {
            ok = ok &&
                 ::pwrite(fd, block.data(), block.size(), off_t(offset)) == ssize_t(block.size());
        }
        ::close(fd);
        return ok;
    }
};

// The driver's dump of a model: KEY<TAB>HEX lines in key order.
inline std::string DumpOf(const std::map<uint64_t, std::string>& model) {
    std::string out;
    for (const auto& [key, hex] : model) {
        out += std::to_string(key) + "\t" + hex + "\n";
    }
    return out;
}

}  // namespace volume_test
