#include "stub1man.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <cstdio>

#include "cdb_burn.h"
#include "comp.h"
#include "disk.h"
#include "engine_services.h"
#include "error_text.h"
#include "extended.h"
#include "fdisk/fdisk_tree.h"
#include "log_api.h"
#include "log_file.h"
#include "part.h"
#include "teletype.h"
#include "vozd/src/vozd_services.h"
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

CStubMan::OpenDiskBlockProc CStubMan::m_pfnOpenDiskBlock = nullptr;
int32_t CStubMan::m_NoCHS = 0;
int32_t CStubMan::m_DoRestartLog = 0;
int32_t CStubMan::m_NoRestartWork = 0;
int32_t CStubMan::m_ReadOnlyWork = 0;
int32_t CStubMan::m_reinitStub = 0;
int32_t CStubMan::m_bBreakEnable = 1;
int32_t CStubMan::m_DoActionLog = 1;
uint8_t CStubMan::m_OEMIDs[256] = {};
uint8_t CStubMan::m_GenericIDs[256] = {};

namespace {

// Key 143 "OEM partitions possible types" and key 144 "Partitions generic
// types": "0x27,0x12,..." into consecutive bytes; a piece that does not
// parse leaves its byte alone.
void ParseTypeList(const char* text, uint8_t* out) {
    if (text == nullptr) {
        return;
    }
    size_t i = 0;
    const char* p = text;
    while (*p != '\0' && i < 256) {
        unsigned v = 0;
        if (std::sscanf(p, "0x%02X", &v) == 1) {
            out[i] = uint8_t(v);
        }
        ++i;
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
}

}  // namespace

void CStubMan::LoadTypeLists() {
    constexpr size_t kOffOemTypes = 12167;
    constexpr size_t kOffGenericTypes = 12423;
    ParseTypeList(m_Layout.text(kOffOemTypes), m_OEMIDs);
    ParseTypeList(m_Layout.text(kOffGenericTypes), m_GenericIDs);
}

CStubMan::CStubMan(uint32_t flags, uint32_t* result) : CContainer(kObjManager) {
    uint32_t r = 0;
    if (flags & 0x8) {
        m_NoCHS = 1;
    }
    if (flags & 0x10) {
        g_enableCDBEmulator = 1;
    }
    if (flags & 0x1) {
        m_DoRestartLog = 1;
    }
    if (flags & 0x200) {
        m_NoRestartWork = 1;
    }
    if (flags & 0x80) {
        m_ReadOnlyWork = 1;
    }
    if (flags & 0x400) {
        IgnoreSIP = 1;
    }
    if (m_pMan != nullptr) {
        if (result) {
            *result = 0x11000;
        }
        return;
    }
    m_pMan = this;
    if (m_pActionLog == nullptr) {
        m_pActionLog = new (std::nothrow) CLogFile("stubact.log", 0, 0, 0);
        if (m_pActionLog) {
            m_pActionLog->PutStubInit(flags);
        }
    }
    GetLayout();
    LoadChainSettings();
    LoadTypeLists();
    // The builder's own questions get "yes" while the model is made.
    CritAnsProc savedCritAns = CritAns;
    CritAns = [](int32_t, int32_t*) -> int32_t { return 1; };
    if (m_writeEnable) {
        m_writeEnable = 0;
        --m_lockEnable;
    }
    if (!(flags & 0x40) && m_pfnOpenDiskBlock != nullptr) {
        for (uint32_t i = 0; i < 127; ++i) {
            api::IDeviceRWBlock* block = nullptr;
            uint32_t e = m_pfnOpenDiskBlock(i, &block);
            if (e != 0) {
                if (e != 0x47 && e != 0x10011) {
                    logprintf(
                        "CStubMan::CStubMan: Cannot create RWBlock for disk #0x%02X. Error: "
                        "0x%08X\n",
                        i, e);
                }
                continue;
            }
            m_DiskRWBlocks.push_back(block);
        }
    }
    r = RebuildComputer(false);
    if (r == 0 && !m_reinitStub) {
        if (CComputer::Valid(m_pComputer)) {
            m_pComputer->SaveStateToLog(nullptr, 0);
        } else {
            m_lastError = 0x10022;
        }
    }
    CritAns = savedCritAns;
    if (r != 0 && !(flags & 0x2)) {
        m_pMan = nullptr;
        DestroyComputer();
        if (m_pActionLog) {
            delete m_pActionLog;
            m_pActionLog = nullptr;
        }
    }
    m_lastError = r ? r : m_lastError;
    if (result) {
        *result = r;
    }
}

CStubMan::CStubMan(CStubMan& previous, uint32_t* result) : CContainer(kObjManager) {
    if (previous.m_pNextMan != nullptr) {
        m_bNotLinked = 1;
    } else {
        previous.m_pNextMan = this;
    }
    m_pPrevMan = &previous;
    m_pFDiskManager = previous.m_pFDiskManager;
    if (m_pFDiskManager) {
        m_pFDiskManager->AddRef();
    }
    uint32_t r = 0;
    auto* comp = new (std::nothrow) CComputer();
    if (comp == nullptr) {
        r = 0x1001A;
    } else {
        comp->SetStubMan(this);
        CComputer* source = previous.m_pComputer;
        if (!CComputer::Valid(source)) {
            previous.m_lastError = 0x10022;
            source = nullptr;
        }
        r = comp->Create(this, source);
        if (r != 0) {
            delete comp;
        } else {
            m_pComputer = comp;
            AddTail(comp);
        }
    }
    if (r != 0) {
        if (!m_bNotLinked) {
            previous.m_pNextMan = nullptr;
        }
        m_pPrevMan = nullptr;
    }
    m_lastError = r;
    if (result) {
        *result = r;
    }
}

CStubMan::~CStubMan() {
    if (m_pPrevMan != nullptr && !m_bNotLinked && m_pPrevMan->m_pNextMan == this) {
        m_pPrevMan->m_pNextMan = m_pNextMan;
    }
    if (m_pNextMan != nullptr) {
        m_pNextMan->m_pPrevMan = m_pPrevMan;
    }
    DestroyComputer();
    for (api::IDeviceRWBlock* block : m_DiskRWBlocks) {
        block->Destroy();
    }
    m_DiskRWBlocks.clear();
    m_lockedPartition = 0;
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

void CStubMan::DestroyComputer() {
    if (m_pComputer) {
        RemoveEntry(m_pComputer);
        delete m_pComputer;
        m_pComputer = nullptr;
    }
    if (m_pFDiskManager) {
        m_pFDiskManager->Release();
        m_pFDiskManager = nullptr;
    }
}

uint32_t CStubMan::RebuildComputer(bool quiet) {
    if (quiet) {
        CStub1Teletype(0, 761);
    }
    bool initEmptyDisks = !quiet;
    for (;;) {
        DestroyComputer();
        if (m_DiskRWBlocks.empty()) {
            return AddComputer(nullptr);
        }
        auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(0xFB01));
        auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(0xFB05));
        uint32_t e = MapVozError(int32_t(CreateFDisk(
            m_DiskRWBlocks.data(), uint32_t(m_DiskRWBlocks.size()), mm, log, &m_pFDiskManager)));
        if (e != 0) {
            m_pFDiskManager = nullptr;
            return e;
        }
        logprintf("Build computer.\n");
        fdisk::IFDiskItem* root = m_pFDiskManager->GetRootItem();
        uint32_t r =
            BuildComputer(root ? root->GetChild() : nullptr, this, m_pFDiskManager, initEmptyDisks);
        if (r == 0x11001 && initEmptyDisks) {
            initEmptyDisks = false;
            continue;
        }
        if (r == 0 && m_pComputer == nullptr) {
            // A tree without a computer item: the disks are the root's
            // children, built into a computer of our own.
            r = AddComputer(nullptr);
        }
        return r;
    }
}

uint32_t CStubMan::OpenStep(void** out) {
    uint32_t r = 0;
    auto* step = new (std::nothrow) CStubMan(*this, &r);
    if (step == nullptr) {
        return 0x1001A;
    }
    if (r != 0) {
        delete step;
        step = nullptr;
    }
    if (out) {
        *out = step;
    }
    return r;
}

uint32_t CStubMan::CloseStep(void** out) {
    if (m_pNextMan != nullptr && !(m_pNextMan->m_bNotLinked)) {
        return 0x11004;
    }
    if (m_pPrevMan == nullptr) {
        return 0x11003;
    }
    CStubMan* prev = m_pPrevMan;
    if (out) {
        *out = (prev == m_pMan || prev->m_bAddingVHD) ? nullptr : prev;
    }
    delete this;
    return 0;
}

uint32_t CStubMan::GetPrevMan(void** out) {
    if (m_pPrevMan == nullptr) {
        return 0x11003;
    }
    if (out) {
        *out = m_pPrevMan;
    }
    return 0;
}

uint32_t CStubMan::GetNextMan(void** out) {
    if (m_pNextMan == nullptr) {
        return 0x11005;
    }
    if (out) {
        *out = m_pNextMan;
    }
    return 0;
}

CStubMan* CStubMan::GetFirstMan() {
    CStubMan* m = this;
    while (m->m_pPrevMan) {
        m = m->m_pPrevMan;
    }
    return m;
}

CStubMan* CStubMan::GetLastMan() {
    CStubMan* m = this;
    while (m->m_pNextMan) {
        m = m->m_pNextMan;
    }
    return m;
}

uint32_t CStubMan::InitBadBlockMaps() {
    // No bad-block maps are kept on this system: nothing records bad
    // sectors for them.
    if (!CComputer::Valid(m_pComputer)) {
        m_lastError = 0x10022;
    }
    return 0;
}

void CStubMan::FreeBadBlockMaps() {}

uint32_t CStubMan::UnThrottleDisks() {
    // Disks are never throttled here.
    if (!CComputer::Valid(m_pComputer)) {
        m_lastError = 0x10022;
    }
    return 0;
}

uint32_t CStubMan::FlushLogs() {
    uint32_t r = 0;
    if (m_pActionLog) {
        r = m_pActionLog->Flush(m_pMan, 1);
        if (r != 0) {
            return r;
        }
    }
    r = 0;
    if (g_globalLog) {
        r = g_globalLog->Flush(m_pMan, 1);
    }
    if (g_mwLog) {
        g_mwLog->Flush(m_pMan, 1);
    }
    if (g_bioLog) {
        g_bioLog->Flush(m_pMan, 1);
    }
    return r;
}

bool CheckFDiskItemType(fdisk::IFDiskItem* item, uint32_t kind) {
    if (item == nullptr) {
        return false;
    }
    fdisk::FDISK_ITEM info{};
    return item->GetInfo(&info) == 0 && info.ItemType == kind;
}

uint32_t BuildComputer(fdisk::IFDiskItem* item, CBaseObj* parent, fdisk::IFDiskManager* manager,
                       bool initEmptyDisks) {
    if (item == nullptr) {
        return 0;
    }
    if (parent == nullptr) {
        return 0x10060;
    }
    bool groupBuilt = false;
    for (; item; item = item->GetNext()) {
        fdisk::FDISK_ITEM info{};
        uint32_t e = MapVozError(int32_t(item->GetInfo(&info)));
        if (e != 0) {
            return e;
        }
        uint32_t r = 0;
        switch (info.ItemType) {
            case fdisk::FDISK_ITEM_COMPUTER: {
                CStubMan* man =
                    CStubMan::Valid(parent) ? static_cast<CStubMan*>(parent) : CStubMan::m_pMan;
                CComputer* comp = nullptr;
                r = man ? man->AddComputer(&comp) : 0x11001;
                if (r == 0) {
                    r = BuildComputer(item->GetChild(), comp, manager, initEmptyDisks);
                }
                break;
            }
            case fdisk::FDISK_ITEM_MBR_DISK:
            case fdisk::FDISK_ITEM_GPT_DISK:
            case fdisk::FDISK_ITEM_APT_DISK: {
                CComputer* comp = nullptr;
                if (CComputer::Valid(parent)) {
                    comp = static_cast<CComputer*>(parent);
                } else if (CStubMan::Valid(parent)) {
                    auto* man = static_cast<CStubMan*>(parent);
                    if (man->GetComputer() == nullptr && man->AddComputer(nullptr) != 0) {
                        return 0x1001A;
                    }
                    comp = man->GetComputer();
                } else {
                    return 0x10060;
                }
                CDisk* disk = nullptr;
                r = comp->AddDisk(item, &disk, manager);
                if (r != 0 || info.ItemType == fdisk::FDISK_ITEM_APT_DISK) {
                    break;
                }
                if (!CDisk::Valid(disk) || !disk->IsSectorSizeSupported()) {
                    break;
                }
                if (info.ItemType == fdisk::FDISK_ITEM_GPT_DISK || disk->AreMbrSlotsUsed()) {
                    r = BuildComputer(item->GetChild(), disk, manager, initEmptyDisks);
                }
                if (r == 0 && info.ItemType == fdisk::FDISK_ITEM_MBR_DISK) {
                    r = disk->TestDiskAsSuperFloppy();
                }
                if (r == 0) {
                    r = disk->SetupLogicalGeometry();
                }
                if (r == 0) {
                    r = disk->CreateFileSystems();
                }
                if (r == 0) {
                    // With the table entries the disk's view does not show.
                    r = disk->CorrectPartitionsListEx();
                }
                if (r == 0) {
                    r = disk->GetInfo(nullptr);
                }
                break;
            }
            case fdisk::FDISK_ITEM_MBR_PARTITION:
            case fdisk::FDISK_ITEM_GPT_PARTITION:
                if (CDisk::Valid(parent)) {
                    r = static_cast<CDisk*>(parent)->AddPartition(item, nullptr);
                }
                break;
            case fdisk::FDISK_ITEM_MBR_EXTENDED:
                if (CDisk::Valid(parent)) {
                    auto* disk = static_cast<CDisk*>(parent);
                    r = disk->AddPartition(item, nullptr);
                    CExtendedPartition* ext = r == 0 ? disk->GetExtended() : nullptr;
                    if (ext != nullptr) {
                        r = BuildComputer(item->GetChild(), ext, manager, initEmptyDisks);
                    }
                }
                break;
            case fdisk::FDISK_ITEM_MBR_LOGICAL:
                if (CBaseObj::Valid(parent) && parent->GetKind() == kObjExtended) {
                    r = static_cast<CExtendedPartition*>(parent)->AddPartition(item, nullptr);
                }
                break;
            case fdisk::FDISK_ITEM_DYN_GROUP:
            case fdisk::FDISK_ITEM_LVM_GROUP:
            case fdisk::FDISK_ITEM_VMFS_VOLUME:
                if (CComputer::Valid(parent)) {
                    auto* comp = static_cast<CComputer*>(parent);
                    if (info.ItemType == fdisk::FDISK_ITEM_DYN_GROUP) {
                        comp->BuildLdm(item, manager);
                    } else if (info.ItemType == fdisk::FDISK_ITEM_LVM_GROUP) {
                        comp->BuildLvm(item, manager);
                    } else {
                        comp->BuildVmfs(item, manager);
                    }
                    groupBuilt = true;
                }
                break;
            default:
                break;
        }
        if (r != 0) {
            return r;
        }
    }
    if (groupBuilt && CComputer::Valid(parent)) {
        auto* comp = static_cast<CComputer*>(parent);
        for (CBaseObj* d = comp->GetNextObj(nullptr); d; d = comp->GetNextObj(d)) {
            auto* disk = static_cast<CDisk*>(d);
            if (CDisk::Valid(disk) && disk->IsDynamic()) {
                disk->SetupLogicalGeometry();
                disk->CorrectPartitionsListEx();
                disk->GetInfo(nullptr);
            }
        }
    }
    return 0;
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

CBaseObj* CStubMan::GetObjByID(const ObjID_tag* id, int strict, int acceptDuplicates,
                               void* excludedDisks) {
    if (id == nullptr) {
        m_lastError = 0x10060;
        return nullptr;
    }
    if (id->kind == kObjComputer) {
        m_lastError = CComputer::Valid(m_pComputer) ? 0 : 0x10022;
        return m_lastError ? nullptr : m_pComputer;
    }
    if (!IsDiskObj(id->kind) && !IsPartObj(id->kind)) {
        m_lastError = 0x10014;
        return nullptr;
    }
    if (!CComputer::Valid(m_pComputer)) {
        m_lastError = 0x10022;
        return nullptr;
    }
    int keyTried = 0;
    int unique = 1;
    CDisk* disk = m_pComputer->GetDiskByID(id, static_cast<const CDisk* const*>(excludedDisks),
                                           (strict || m_DoRestartLog) ? 1 : 0, 1, &keyTried,
                                           &unique, acceptDuplicates, 0, nullptr);
    if (disk == nullptr) {
        if (!keyTried) {
            logprintf("\nGetDisk: Disk is not inited (MbrID = 0x%08X, Number = %u).\n",
                      id->mbrSignature, id->diskNumber);
            m_lastError = api::kEngDiskNotInited;
        } else if (!unique) {
            logprintf("\nGetDisk: Disk is not unique (MbrID = 0x%08X, Number = %u).\n",
                      id->mbrSignature, id->diskNumber);
            m_lastError = api::kEngDiskCollision;
        } else {
            m_lastError = 0x11008;
        }
        return nullptr;
    }
    CBaseObj* found = disk;
    if (IsPartObj(id->kind)) {
        CPartition* part = nullptr;
        if ((id->flags & kObjIdStart64) || id->start32 == 0) {
            if (id->start64 != 0) {
                part = disk->GetPartByStart(id->start64);
            }
        } else {
            part = disk->GetPartByStart(id->start32);
        }
        if (part == nullptr) {
            if (id->flags & kObjIdPrimary) {
                part = disk->GetPrimaryPartByNumber(id->partNumber);
            } else if (CExtendedPartition* ext = disk->GetExtended()) {
                part = ext->GetPartByNumber(id->partNumber);
            }
        }
        if (part == nullptr) {
            m_lastError = 0x1101B;
            return nullptr;
        }
        found = part;
    }
    m_lastError = CBaseObj::Valid(found) ? 0 : 0x11006;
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
        // Only a missing or empty file gets the defaults written: one that
        // cannot be read is left for its owner to look at.
        struct stat st {};
        bool missingOrEmpty = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
        if ((b != 0 && missingOrEmpty) || (force && b == 0)) {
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
    // Handles name objects through the registry of live objects; a stale
    // or forged value names nothing.
    CBaseObj* obj = CBaseObj::FromHandle(handle);
    return CStubMan::Valid(obj) ? static_cast<CStubMan*>(obj) : nullptr;
}
