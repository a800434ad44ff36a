#include "entry/tools/orv_vdarc_engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_sync.h"

namespace orvvdarc {

int Fail(uint32_t code, const char* what) {
    std::fprintf(stderr, "orv_vdarc: %s: 0x%X %s\n", what, code,
                 getErrorDescription(int32_t(code)));
    return 1;
}

bool Engine::Start() {
    const char* root = std::getenv("SIMMAC_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "orv_vdarc: SIMMAC_ROOT names no simulated Mac\n");
        return false;
    }
    const std::string data = std::string(root) + "/run/orv_vdarc";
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
