// A simulated Mac for one test: a fresh folder named by SIMMAC_ROOT for the
// life of the object, with its own run/ and root/, disks linked from the
// shared sample machine or made with sgdisk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/sample_machine.h"

namespace plat::testing {

struct NewPartition {
    const char* type;  // sgdisk type code ("AF00", "EF00") or a GUID
    uint32_t mib;      // size; 0 takes the rest of the disk
    const char* name;
};

class TestMachine {
public:
    // system.json with macOS 13.6.9, SIP fully on (csr 0) and root volume
    // disk0s2; `system_members` is added to its object ("\"battery\": ...").
    explicit TestMachine(const std::string& system_members = "");

    const std::string& path() const { return m_dir.path(); }
    std::string operator/(const std::string& name) const { return m_dir / name; }

    // Rewrites system.json.
    void WriteSystem(uint32_t csr_config, const std::string& root_volume,
                     const std::string& system_members = "");
    // Links disk0 and disk1 of the shared sample machine (made on first use);
    // false with `why` when it cannot be made.
    bool UseSampleDisks(std::string* why);
    // disks/diskN.img of `mib` MiB with a GPT made by sgdisk; false with
    // `why` when sgdisk is missing or fails.
    bool AddGptDisk(uint32_t n, uint32_t mib, const std::vector<NewPartition>& parts,
                    std::string* why);
    // A file below the machine folder, its folders made as needed.
    void WriteFile(const std::string& relative, const std::string& text) const;
    std::string ReadFile(const std::string& relative) const;
    bool Exists(const std::string& relative) const;

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

}  // namespace plat::testing
