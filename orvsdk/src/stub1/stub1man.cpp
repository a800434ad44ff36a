#include "stub1man.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "comp.h"
#include "disk.h"
#include "extended.h"
#include "log_api.h"
#include "log_file.h"
#include "part.h"
#include "zodure/zodure.h"

char* g_currentDirectory = nullptr;
const char* g_RestartLogName = "restart.log";

CStubMan* CStubMan::m_pMan = nullptr;
CLogFile* CStubMan::m_pActionLog = nullptr;
t_Layout__ CStubMan::m_Layout{};

namespace {

_STUB_INIT_PARAMS* g_stubInitParams = nullptr;

constexpr uint64_t kLoadedMarker = uint64_t{1} << layout::kLoadedMarkerBit;

bool Loaded() {
    return CStubMan::m_Layout.u64(layout::kOffOptions64) & kLoadedMarker;
}

// Calls fn for every disk and partition of a computer, logical ones too.
template <class Fn>
CBaseObj* FindInModel(CComputer* comp, Fn fn) {
    if (!CComputer::Valid(comp)) {
        return nullptr;
    }
    for (CBaseObj* d = comp->GetNextObj(nullptr); d; d = comp->GetNextObj(d)) {
        if (fn(d)) {
            return d;
        }
        auto* disk = static_cast<CDisk*>(d);
        if (!CDisk::Valid(disk)) {
            continue;
        }
        for (CBaseObj* o = disk->GetHead(); o; o = disk->GetNextObj(o)) {
            auto* p = static_cast<CPartition*>(o);
            if (fn(p)) {
                return p;
            }
            if (p->GetKind() == kObjExtended) {
                auto* ext = static_cast<CExtendedPartition*>(p);
                for (CBaseObj* l = ext->GetNextObj(nullptr); l; l = ext->GetNextObj(l)) {
                    if (fn(l)) {
                        return l;
                    }
                }
            }
        }
    }
    return nullptr;
}

}  // namespace

CStubMan::CStubMan(uint32_t flags, uint32_t* result) : CContainer(kObjManager) {
    uint32_t r = 0;
    if (m_pMan != nullptr) {
        r = 0x11000;
    } else {
        m_pMan = this;
        if (m_pActionLog == nullptr) {
            m_pActionLog = new (std::nothrow) CLogFile("stubact.log", 0, 0, 0);
            if (m_pActionLog) {
                m_pActionLog->PutStubInit(flags);
            }
        }
        GetLayout();
        LoadChainSettings();
        // The model of the disks is built by the disk model; until it has
        // disks the manager holds one empty computer.
        r = AddComputer(nullptr);
    }
    if (result) {
        *result = r;
    }
}

CStubMan::~CStubMan() {
    if (m_pComputer) {
        RemoveEntry(m_pComputer);
        delete m_pComputer;
        m_pComputer = nullptr;
    }
    if (m_pMan == this) {
        if (m_pActionLog) {
            m_pActionLog->PutStubDone();
            m_pActionLog->Flush(this, 1);
            delete m_pActionLog;
            m_pActionLog = nullptr;
        }
        m_pMan = nullptr;
    }
}

uint32_t CStubMan::AddComputer(CComputer** out) {
    auto* comp = new (std::nothrow) CComputer();
    if (comp == nullptr) {
        return 0x1001A;
    }
    comp->SetStubMan(this);
    if (m_pComputer) {
        RemoveEntry(m_pComputer);
        delete m_pComputer;
    }
    m_pComputer = comp;
    AddTail(comp);
    if (out) {
        *out = comp;
    }
    return 0;
}

CBaseObj* CStubMan::GetObjByID(const ObjID_tag* id, int, int, void*) {
    if (id == nullptr) {
        m_lastError = 0x10060;
        return nullptr;
    }
    CBaseObj* found = FindInModel(m_pComputer, [id](CBaseObj* obj) {
        if (obj->GetKind() == kObjDisk) {
            return id->kind == kObjDisk &&
                   id->diskNumber == static_cast<CDisk*>(obj)->GetDiskNumber() + 128;
        }
        if (!CBaseObj::IsPartObj(id->kind) || id->kind != obj->GetKind()) {
            return false;
        }
        auto* p = static_cast<CPartition*>(obj);
        if (p->GetDiskNumber() + 128 != id->diskNumber) {
            return false;
        }
        uint64_t start = (id->flags & kObjIdStart64) ? id->start64 : id->start32;
        return p->GetStart() == start && p->GetPartRelativeNumber() == id->partNumber;
    });
    m_lastError = found ? 0 : api::kEngObjNotValid;
    return found;
}

CBaseObj* CStubMan::FindStubObj(uint64_t handle, const ObjID_tag* id) {
    if (handle != 0) {
        // Handles are resolved through the registry of live objects and
        // never dereferenced: a destroyed object's handle names nothing,
        // also when another object now lives at its address. The object
        // must also be one of this manager's model.
        CBaseObj* live = CBaseObj::FromHandle(handle);
        if (live != nullptr &&
            FindInModel(m_pComputer, [live](CBaseObj* obj) { return obj == live; })) {
            return live;
        }
    }
    return id ? GetObjByID(id, 0, 0, nullptr) : nullptr;
}

t_Layout__* CStubMan::GetLayout(uint32_t* result, bool force) {
    uint32_t b = 0;
    if (!Loaded() || force) {
        StoreCurrentDirectory();
        std::string path = g_currentDirectory ? g_currentDirectory : "";
        path += "layout.ini";
        if (path.size() > 259) {
            path.resize(259);
        }
        b = LoadLayoutIni(path.c_str(), &m_Layout);
        bool written = false;
        if (b != 0 || force) {
            written = SaveLayoutIni(path.c_str(), &m_Layout, false) == 0;
        }
        m_Layout.set_u64(layout::kOffOptions64,
                         m_Layout.u64(layout::kOffOptions64) | kLoadedMarker);
        if (written) {
            LoadCustomStrings(path.c_str());
        }
    }
    if (result) {
        *result = b;
    }
    return &m_Layout;
}

const char* CStubMan::GetLayoutLogsDir() {
    return GetLayout()->text(layout::kOffLogsDirMac);
}

const _STUB_INIT_PARAMS* CStubMan::GetStubInitParams() {
    return g_stubInitParams;
}

void CStubMan::KeepStubInitParams(const _STUB_INIT_PARAMS* params) {
    if (params == nullptr || g_stubInitParams != nullptr) {
        return;
    }
    g_stubInitParams = new (std::nothrow) _STUB_INIT_PARAMS(*params);
    if (g_stubInitParams) {
        // The folder text must end inside the record.
        g_stubInitParams->dataDirectory[sizeof g_stubInitParams->dataDirectory - 1] = '\0';
    }
}

void CStubMan::FreeStubInitParams() {
    delete g_stubInitParams;
    g_stubInitParams = nullptr;
}

void CStubMan::StoreCurrentDirectory() {
    if (g_currentDirectory != nullptr) {
        return;
    }
    char cwd[1024];
    if (utf8_getcwd(cwd, sizeof cwd) == nullptr || cwd[0] == '\0') {
        return;
    }
    size_t n = std::strlen(cwd);
    if (n > 0 && (cwd[n - 1] == '/' || cwd[n - 1] == '\\')) {
        cwd[--n] = '\0';
    }
    char* dir = static_cast<char*>(std::malloc(n + 2));
    if (dir == nullptr) {
        return;
    }
    std::memcpy(dir, cwd, n);
    dir[n] = '/';
    dir[n + 1] = '\0';
    g_currentDirectory = dir;
}

bool CStubMan::IsActCodePhysical(int32_t code) {
    static constexpr int32_t kPhysical[] = {
        1,   9,   11,  19,  20,  25,  26,  27,  29,  30,  32,  33,  35,  36,  130, 131, 145, 146,
        147, 152, 167, 175, 176, 177, 178, 181, 182, 183, 187, 189, 192, 269, 272, 274, 281, 291,
        299, 303, 304, 327, 332, 334, 340, 341, 342, 343, 345, 346, 350, 351, 352, 354, 355, 356,
        358, 362, 363, 368, 370, 371, 375, 383, 513, 515, 516, 519, 521, 523, 525, 537, 539, 540,
        544, 546, 548, 561, 562, 769, 770, 771, 773, 776, 777, 778, 779, 780, 781, 935, 936};
    if (code >= 833 && code <= 840) {
        return true;
    }
    for (int32_t c : kPhysical) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

uint32_t CStubMan::GetVersion(void* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    auto* bytes = static_cast<uint8_t*>(record);
    std::memset(bytes, 0, kVersionRecordSize);
    _StubVersion version{};
    GetStubVersion(&version, 0);
    std::memcpy(bytes, &version, sizeof version);
    // Key 80 "Archive directory disabled": the directory is then kept in
    // memory only.
    constexpr size_t kOffArchiveDirectoryDisabled = 6230;
    if (m_Layout.u8(kOffArchiveDirectoryDisabled) == 0) {
        rec::StoreLe32(bytes + kOffVersionFeatures, kVersionArchiveDirectory);
    }
    return 0;
}

uint32_t CStubMan::GetObjID(uint64_t handle, ObjID_tag* id) {
    if (id == nullptr) {
        return api::kEngBadParam;
    }
    CBaseObj* obj = FindStubObj(handle, nullptr);
    if (obj == nullptr) {
        return api::kEngObjNotValid;
    }
    return obj->GetID(id);
}

CPartition* CStubMan::GetBhPart() {
    return CComputer::Valid(m_pComputer) ? m_pComputer->GetBhPart() : nullptr;
}

CPartition* CStubMan::GetPartByPath(CStubMan* manager, const char* path, int rewrite) {
    if (manager == nullptr || path == nullptr || !CComputer::Valid(manager->m_pComputer)) {
        return nullptr;
    }
    std::string copy = path;
    CPartition* found = manager->m_pComputer->GetPartByPath(copy.data(), rewrite);
    return CPartition::Valid(found) ? found : nullptr;
}

CPartition* CStubMan::GetPartByLetter(CStubMan* manager, uint16_t letter) {
    if (manager == nullptr || !CComputer::Valid(manager->m_pComputer)) {
        return nullptr;
    }
    CPartition* found = manager->m_pComputer->GetPartByLetter(letter);
    return CPartition::Valid(found) ? found : nullptr;
}

CStubMan* stubGetMan(uint64_t handle) {
    if (handle == 0) {
        return CStubMan::m_pMan;
    }
    for (CStubMan* m = CStubMan::m_pMan; m; m = m->GetNextMan()) {
        if (reinterpret_cast<uintptr_t>(m) == handle) {
            return m;
        }
    }
    return nullptr;
}
