/*
 * Brings the engine up for one command and turns command-line words into checked numbers, path
 * locators, container types and model objects. A command that needs the engine holds an Engine on
 * its stack, calls Start and goes on only if that returns true; Manager then gives the model root
 * that the lookups by name search. The write flag and the manager pointer are global to the
 * process, so the Engine's lifetime brackets the work, and its destructor closes the locks before
 * it ends the engine.
 */
#include "entry/tools/orv_vdarc_engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_sync.h"

namespace orvvdarc {

int Fail(uint32_t code, const char* what) {
    std::fprintf(stderr, "orv_vdarc: %s: 0x%X %s\n", what, code,
                 getErrorDescription(int32_t(code)));
    return 1;
}

bool ArgNumber(const std::string& text, uint64_t most, uint64_t* out) {
    // strtoull itself skips leading spaces and takes a sign, turning "-1" into a huge number, so
    // the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise read as a bad number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > most) {
        return false;
    }
    *out = v;
    return true;
}

bool FileInfo(const std::string& path, _STUB_FILE_INFO* file) {
    std::memset(file, 0, sizeof *file);
    if (path.empty() || path.size() >= sizeof file->path) {
        return false;
    }
    // The terminator is not copied; it comes from the memset, and the size check leaves room for
    // it.
    std::memcpy(file->path, path.c_str(), path.size());
    return true;
}

uint32_t ContainerOf(const std::string& name) {
    // A word without a dot is taken whole, so "vhd" and "disk.vhd" both give 4.
    const size_t dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    return ext == "vhdx" ? 8 : ext == "vhd" ? 4 : ext == "vmdk" ? 3 : ext == "vvhd" ? 7 : 0;
}

CDisk* DiskByName(CModelRoot* manager, const std::string& name) {
    unsigned n = 0;
    char tail = 0;
    // The extra %c catches trailing text: "disk0" converts one field and passes, "disk0s3"
    // converts two and is refused.
    if (std::sscanf(name.c_str(), "disk%u%c", &n, &tail) != 1) {
        return nullptr;
    }
    CComputer* computer = manager->GetComputer();
    return computer != nullptr ? computer->GetDiskByNumber(n) : nullptr;
}

CPartition* PartitionByName(CModelRoot* manager, const std::string& name) {
    unsigned disk = 0, slice = 0;
    char tail = 0;
    // Two fields must convert: "disk0s3" gives disk 0, slice 3, while "disk0" gives one and
    // "disk0s3x" three.
    if (std::sscanf(name.c_str(), "disk%us%u%c", &disk, &slice, &tail) != 2 || slice == 0) {
        return nullptr;
    }
    CComputer* computer = manager->GetComputer();
    CDisk* d = computer != nullptr ? computer->GetDiskByNumber(disk) : nullptr;
    for (CPartition* p = d != nullptr ? d->GetFirstNotFreePartitionEx() : nullptr; p != nullptr;
         p = d->GetNextNotFreePartitionEx(p)) {
        if (!p->IsExtended() && p->GetLinuxNumber() == slice) {
            return p;
        }
    }
    return nullptr;
}

CBaseObj* ObjectByName(CModelRoot* manager, const std::string& name) {
    if (CDisk* disk = DiskByName(manager, name); disk != nullptr) {
        return disk;
    }
    return PartitionByName(manager, name);
}

bool Engine::Start() {
    const char* root = std::getenv("SIMMAC_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "orv_vdarc: SIMMAC_ROOT names no simulated Mac\n");
        return false;
    }
    const std::string data = std::string(root) + "/run/orv_vdarc";
    // Only the last folder is made, so "run" under the root must already exist; one left by an
    // earlier run is fine.
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "orv_vdarc: cannot make %s\n", data.c_str());
        return false;
    }
    _STUB_INIT_PARAMS params{};
    if (data.size() >= sizeof params.dataDirectory) {
        return false;
    }
    std::memcpy(params.dataDirectory, data.c_str(), data.size());
    if (const uint32_t r = stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params); r != 0) {
        Fail(r, "engine start");
        return false;
    }
    m_started = true;
    if (CStubMan::m_pMan == nullptr) {
        return false;
    }
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    // Every run of the program on this machine shares its lock folder.
    VD_ArcSuppSync::VD_ArcSuppSync_Lock_SetDefaultFolder((data + "/locks").c_str());
    return true;
}

Engine::~Engine() {
    VD_ArcSuppSync::VD_ArcSuppSync_Lock_CloseVDArcLocks();
    VD_ArcSupp::VD_ArcSupp_ArchiveDB_SetDirectory(nullptr);
    if (m_started) {
        --CBaseObj::m_lockEnable;
        CBaseObj::m_writeEnable = 0;
        stubDone();
    }
}

CModelRoot* Engine::Manager() const {
    return CStubMan::m_pMan;
}

}  // namespace orvvdarc
