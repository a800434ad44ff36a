// The simulated Mac a developer tool runs the engine on: a folder whose
// disk0, disk1 ... link the given images and whose running system lies on
// another disk. SIMMAC_ROOT names it; it is removed when the object goes,
// and one a killed or power-cut run left goes with the next run's.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "simmac/owned_temp_dir.h"

class SimMachine {
public:
    // prefix: the start of the folder's name, under $TMPDIR or /tmp.
    bool Make(const std::vector<std::string>& images, const char* prefix) {
        m_root = plat::MakeOwnedTempDir(plat::TempBase(), prefix);
        if (m_root.empty()) {
            return false;
        }
        for (const char* d : {"/disks", "/run", "/root", "/root/Library",
                              "/root/Library/Application Support", "/root/Volumes"}) {
            if (::mkdir((m_root + d).c_str(), 0700) != 0) {
                return false;
            }
        }
        for (size_t i = 0; i < images.size(); ++i) {
            const std::string link = m_root + "/disks/disk" + std::to_string(i) + ".img";
            if (::symlink(images[i].c_str(), link.c_str()) != 0) {
                return false;
            }
        }
        return WriteText(m_root + "/system.json",
                         "{\"os\": {\"name\": \"macOS\", \"version\": \"13.6.9\", \"build\": "
                         "\"22G830\"}, \"sip\": {\"csr_active_config\": 0}, "
                         "\"root_volume\": \"disk9s1\"}\n") &&
               ::setenv("SIMMAC_ROOT", m_root.c_str(), 1) == 0;
    }
    ~SimMachine() { plat::RemoveOwnedTempDir(m_root); }

    // The machine's folder; empty before Make.
    const std::string& Root() const { return m_root; }

private:
    static bool WriteText(const std::string& path, const char* text) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            return false;
        }
        const bool ok = std::fputs(text, f) >= 0;
        return std::fclose(f) == 0 && ok;
    }

    std::string m_root;
};
