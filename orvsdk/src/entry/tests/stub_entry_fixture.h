// The engine run in a working folder of its own on a simulated Mac, for
// the tests of the entry points and the acts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/stub_entry.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

struct Sgpart {
    uint64_t start;
    uint64_t end;
};

// Runs the engine in a working folder of its own, on a machine with one
// 32 MiB GPT disk (EFI, Mac, Windows data).
class StubEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        std::string data = m_work / "data";
        std::snprintf(m_params + 8, 1032, "%s", data.c_str());
    }
    void TearDown() override {
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    bool AddDisk() {
        std::string why;
        if (!m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"AF00", 12, "Mac"}, {"0700", 0, "BC"}},
                              &why)) {
            m_why = why;
            return false;
        }
        return true;
    }
    // A 1 GiB Mac disk: EFI (FAT32 by mkfs.fat), macOS (AF00) and Boot
    // Camp (NTFS by mkntfs, made aside and copied into place).
    bool AddFormattedMac() {
        std::string why;
        if (!m_mac.AddGptDisk(0, 1024,
                              {{"EF00", 100, "EFI"}, {"AF00", 800, "Mac"}, {"0700", 0, "BOOTCAMP"}},
                              &why)) {
            m_why = why;
            return false;
        }
        std::vector<Sgpart> parts = SgdiskParts();
        if (parts.size() != 3) {
            m_why = "sgdisk made no three partitions";
            return false;
        }
        const std::string img = plat::testing::Quote(m_mac / "disks/disk0.img");
        const std::string ntfs = plat::testing::Quote(m_mac / "ntfs.img");
        const uint64_t efiSectors = parts[0].end - parts[0].start + 1;
        const uint64_t bcSectors = parts[2].end - parts[2].start + 1;
        std::string cmd = "mkfs.fat -F 32 --offset " + std::to_string(parts[0].start) + " " + img +
                          " " + std::to_string(efiSectors / 2) + " >/dev/null && " +
                          "truncate -s " + std::to_string(bcSectors * 512) + " " + ntfs +
                          " && mkntfs -q -F -Q -s 512 -p " + std::to_string(parts[2].start) +
                          " -H 255 -S 63 -L BOOTCAMP " + ntfs + " >/dev/null && " +
                          "dd if=" + ntfs + " of=" + img +
                          " bs=512 seek=" + std::to_string(parts[2].start) +
                          " conv=notrunc,sparse status=none && rm " + ntfs;
        std::string out;
        if (plat::testing::RunShell(cmd, &out) != 0) {
            m_why = "formatting failed: " + out;
            return false;
        }
        return true;
    }
    std::vector<Sgpart> SgdiskParts() {
        std::string out;
        EXPECT_EQ(plat::testing::RunShellStdout(
                      "sgdisk -p " + plat::testing::Quote(m_mac / "disks/disk0.img"), &out),
                  0);
        // The table rows: number, first sector, last sector, size...
        std::vector<Sgpart> parts;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream row(line);
            unsigned number = 0;
            Sgpart p{};
            if (line.size() > 1 && line[0] == ' ' && (row >> number >> p.start >> p.end)) {
                parts.push_back(p);
            }
        }
        return parts;
    }
    std::string Slurp(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    plat::testing::TestMachine m_mac;
    TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    std::string m_why;
};

}  // namespace
