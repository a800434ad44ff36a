// A small simulated Mac in a temporary folder, for tests that need a few
// disks of their own rather than the shared sample machine: system.json and
// disks/diskN.img filled with a known pattern, with optional diskN.json.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sample_machine.h"

namespace tinymac {

// The pattern byte at a disk offset; differs from one sector to the next.
inline uint8_t PatternByte(uint32_t disk, uint64_t offset) {
    uint64_t sector = offset / 512;
    return uint8_t((offset % 512) * 7 + sector * 13 + disk * 101 + 1);
}

class TinyMac {
public:
    explicit TinyMac(bool kextLoaded = true) {
        ::mkdir((m_dir / "disks").c_str(), 0755);
        ::mkdir((m_dir / "run").c_str(), 0755);
        ::mkdir((m_dir / "root").c_str(), 0755);
        WriteSystem(kextLoaded);
    }

    const std::string& Root() const { return m_dir.path(); }
    std::string Image(uint32_t n) const {
        return m_dir / ("disks/disk" + std::to_string(n) + ".img");
    }

    void WriteSystem(bool kextLoaded) {
        std::ofstream(m_dir / "system.json")
            << R"({"os": {"version": "13.6.9"}, "sip": {"csr_active_config": 0},
                  "root_volume": "disk9s1", "kexts": {"loaded": [)"
            << (kextLoaded ? R"("com.veridan-software.tarvex.kext")" : "") << "]}}";
    }

    // A disk of `bytes` bytes (a multiple of 512) holding the pattern, and
    // its description when `json` is not empty.
    void AddDisk(uint32_t n, uint64_t bytes, const std::string& json = {}) {
        std::vector<uint8_t> block(1 << 20);
        std::ofstream f(Image(n), std::ios::binary | std::ios::trunc);
        for (uint64_t at = 0; at < bytes; at += block.size()) {
            size_t len = size_t(std::min<uint64_t>(block.size(), bytes - at));
            for (size_t i = 0; i < len; ++i) {
                block[i] = PatternByte(n, at + i);
            }
            f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(len));
        }
        SetJson(n, json);
    }

    // A sparse disk of any size; reads give zeros.
    void AddSparseDisk(uint32_t n, uint64_t bytes, const std::string& json = {}) {
        std::ofstream(Image(n), std::ios::binary | std::ios::trunc);
        ::truncate(Image(n).c_str(), off_t(bytes));
        SetJson(n, json);
    }

    void SetJson(uint32_t n, const std::string& json) {
        std::string path = m_dir / ("disks/disk" + std::to_string(n) + ".json");
        if (json.empty()) {
            std::remove(path.c_str());
        } else {
            std::ofstream(path) << json;
        }
    }

    std::vector<uint8_t> ImageBytes(uint32_t n, uint64_t offset, size_t length) const {
        std::vector<uint8_t> out(length);
        std::ifstream f(Image(n), std::ios::binary);
        f.seekg(std::streamoff(offset));
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
        return out;
    }

private:
    plat::testing::TempDir m_dir;
    plat::testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

}  // namespace tinymac
