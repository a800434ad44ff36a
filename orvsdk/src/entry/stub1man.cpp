/*
 * Keeps a doubly linked chain of managers, each with a computer model of the disks. The first
 * manager opens the disk blocks, builds its model from them through the partitioning library and
 * owns the shared archive list and action log. A later step starts from a copy of the previous
 * step's model and shares its library by reference. RebuildComputer makes a model again from the
 * same blocks and then rejoins the listed virtual drives. Before a drive leaves the list, the
 * clean-up code walks the chain from m_pMan to see whether a step still reads it.
 */
#include "stub1man.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <cstdio>

#include "act_features.h"
#include "fdisk/fdisk_tree.h"
#include "macxio/bio_lookups.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc_list.h"
#include "stub1/bad_block_map.h"
#include "stub1/cdb_burn.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/extended.h"
#include "stub1/log_file.h"
#include "stub1/log_host.h"
#include "stub1/part.h"
#include "stub1/stub_file_info.h"
#include "stub1/teletype.h"
#include "stub1/vd_arc.h"
#include "support_services.h"
#include "zodure/zodure.h"

CStubMan* CStubMan::m_pMan = nullptr;

CArcList* CStubMan::m_pArcList = nullptr;
// Made on demand by InitBadBlockMaps, not by the constructor. FreeBadBlockMaps sets it back to
// null, so the maps can be made again later.
BadBlockMap::CBadBlockMaps* CStubMan::m_pBadBlockMaps = nullptr;
int32_t CStubMan::m_NoCHS = 0;
int32_t CStubMan::m_NoRestartWork = 0;
int32_t CStubMan::m_reinitStub = 0;
std::atomic<int32_t> CStubMan::m_bBreakEnable{1};
int32_t CStubMan::m_DoActionLog = 1;
CLogFile* CStubMan::m_pActionLog = nullptr;

CStubMan::CStubMan(uint32_t flags, uint32_t* result, IModelLayers* layers) : CModelRoot(layers) {
    uint32_t r = 0;
    // A flag bit only switches something on; a clear bit leaves the switch as it was. For example,
    // 0x18 sets m_NoCHS and g_enableCDBEmulator and touches nothing else.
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
    // A second first manager is refused before it registers or builds anything. Because m_pMan
    // still names the other object, this one's destructor leaves the shared archive list and
    // action log alone.
    if (m_pMan != nullptr) {
        if (result) {
            *result = 0x11000;
        }
        return;
    }
    // Registered before the build because the code below depends on it: DestroyComputer treats any
    // manager other than m_pMan as a step, and ReconnectVirtualDrives walks the chain from m_pMan.
    SetFirstMan(this);
    if (m_pActionLog == nullptr) {
        m_pActionLog = new (std::nothrow) CLogFile("stubact.log", 0, 0, 0);
        if (m_pActionLog) {
            m_pActionLog->PutStubInit(flags);
        }
    }
    if (m_pArcList == nullptr) {
        m_pArcList = new (std::nothrow) CArcList(this);
    }
    GetLayout();
    LoadChainSettings();
    LoadTypeLists();
    // The builder's own questions get the engine's answers while the model
    // is made.
    const int savedDefaultCritAns = IsDefaultCritAns();
    SetDefaultCritAns(1);
    // The write switch and the lock count go down together. The test keeps the count from being
    // lowered when writes were already off.
    if (m_writeEnable) {
        m_writeEnable = 0;
        --m_lockEnable;
    }
    // The system's answers about the disks, and sector 0 of each, hold for
    // this build.
    const BioLookupScope lookups;
    const BuildScope build;
    // Without the engine's devices the manager opens no disks.
    IModelDevices* devices = Layers().Devices();
    if (!(flags & 0x40) && devices != nullptr) {
        // Every number from 0 to 126 is tried, since a gap does not mean the end of the disks.
        // Positions in m_diskRwBlocks are therefore not disk numbers: if only disks 0 and 2 open,
        // they sit at 0 and 1.
        for (uint32_t i = 0; i < 127; ++i) {
            api::IDeviceRWBlock* block = nullptr;
            uint32_t e = devices->OpenDiskBlock(i, &block);
            if (e != 0) {
                // These two codes are passed over silently. Any other failure is logged, but it
                // does not stop the start either.
                if (e != 0x47 && e != 0x10011) {
                    logprintf(
                        "CStubMan::CStubMan: Cannot create RWBlock for disk #0x%02X. Error: "
                        "0x%08X\n",
                        i, e);
                }
                continue;
            }
            m_diskRwBlocks.push_back(block);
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
    SetDefaultCritAns(savedDefaultCritAns);
    // Without flag 0x2 a failed build takes back the registration and the shared objects, so
    // another first manager can be made. With it the manager stays registered and only reports the
    // error. The opened disk blocks wait for the destructor in both cases.
    if (r != 0 && !(flags & 0x2)) {
        SetFirstMan(nullptr);
        delete m_pArcList;
        m_pArcList = nullptr;
        DestroyComputer();
        if (m_pActionLog) {
            delete m_pActionLog;
            m_pActionLog = nullptr;
        }
    }
    // When the build worked but the model was not valid, 0x10022 is kept in m_lastError while
    // *result still says 0.
    m_lastError = r ? r : m_lastError;
    if (result) {
        *result = r;
    }
}

CStubMan::CStubMan(CStubMan& previous, uint32_t* result) : CModelRoot(previous.m_layers) {
    // Only one step can be the next of a manager. If A already has step B, a further step C made
    // from A points back to A, but A keeps pointing to B, so a forward walk never meets C.
    if (previous.m_pNextMan != nullptr) {
        m_bNotLinked = 1;
    } else {
        previous.m_pNextMan = this;
    }
    m_pPrevMan = &previous;
    m_pFDiskManager = previous.m_pFDiskManager;
    if (m_pFDiskManager) {
        // The library is shared, not copied. DestroyComputer gives this reference back, so each
        // step must take its own.
        m_pFDiskManager->AddRef();
    }
    uint32_t r = 0;
    auto* comp = new (std::nothrow) CComputer();
    if (comp == nullptr) {
        r = 0x1001A;
    } else {
        comp->SetStubMan(this);
        CComputer* source = previous.m_pComputer;
        // Create is still called for an invalid source, with null in its place. The 0x10022 goes
        // to the previous manager; this step's own result is whatever Create returns.
        if (!CComputer::Valid(source)) {
            previous.m_lastError = 0x10022;
            source = nullptr;
        }
        // The copy is a build of its own: the system's answers and sector
        // 0 of each disk hold while it is made.
        const BioLookupScope lookups;
        const BuildScope build;
        r = comp->Create(this, source);
        if (r != 0) {
            delete comp;
        } else {
            m_pComputer = comp;
            AddTail(comp);
        }
    }
    if (r != 0) {
        // The links are undone here so that the chain never shows a step without a model. The
        // destructor then finds no previous manager to relink, but still releases the library
        // reference.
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
    // The model goes before the blocks, because its disks read through them.
    DestroyComputer();
    for (api::IDeviceRWBlock* block : m_diskRwBlocks) {
        block->Destroy();
    }
    m_diskRwBlocks.clear();
    // A step is out of the chain by now and its model is gone, so only other managers can keep one
    // of its drives in the list.
    ClearExtRWBlocksListToDestroy();
    FreeActionList();
    m_pLockedPartId.reset();
    // Steps, and first managers that were refused or failed to build, take this branch; the shared
    // state is released only by the registered first manager.
    if (m_pMan != this) {
        VD_Arc::VD_Arc_VDArcList_Clear(true, this);
    } else {
        if (m_pArcList) {
            m_pArcList->FreeArcsList();
        }
        VD_Arc::VD_Arc_VDArcList_Clear(false, nullptr);
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_CloseVDArcLocks();
        ZUV_ClearNotification();
        ZUV_ClearReporting();
        delete m_pArcList;
        m_pArcList = nullptr;
        if (m_pActionLog) {
            // The closing entry must be written before the flush, and the flush must come before
            // the delete, or the entry would not be in what is flushed.
            m_pActionLog->PutStubDone();
            m_pActionLog->Flush(this, 1);
            delete m_pActionLog;
            m_pActionLog = nullptr;
        }
        SetFirstMan(nullptr);
    }
}

void CStubMan::DestroyComputer() {
    // The first manager skips this: its drives stay in g_VDList so that ReconnectVirtualDrives can
    // join them to the rebuilt model.
    if (m_pComputer && this != m_pMan && g_VDList != nullptr) {
        // A step lets go of its virtual disks first: a drive it alone
        // connected goes with it.
        std::vector<api::IDeviceRWBlock*> drives;
        // The drives are gathered first because disconnecting can shorten g_VDList, which would
        // upset an index running over it.
        for (uint32_t i = 0; i < g_VDList->GetNumberOfDrives(); ++i) {
            if (m_pComputer->GetDiskByRWBlock(g_VDList->GetDrive(i)) != nullptr) {
                drives.push_back(g_VDList->GetDrive(i));
            }
        }
        for (api::IDeviceRWBlock* block : drives) {
            stubDisconnectVHD(block, false, true, m_pComputer);
        }
    }
    if (m_pComputer) {
        RemoveEntry(m_pComputer);
        delete m_pComputer;
        m_pComputer = nullptr;
    }
    if (m_pFDiskManager) {
        // Other steps may still hold the library, so it is released and not deleted. The null
        // pointers make a second call do nothing, which matters because RebuildComputer and the
        // destructor both come through here.
        m_pFDiskManager->Release();
        m_pFDiskManager = nullptr;
    }
}

uint32_t CStubMan::RebuildComputer(bool quiet) {
    if (quiet) {
        CStub1Teletype(0, 761);
    }
    // Only a build that is not quiet may initialise empty disks, and only on its first pass.
    bool initEmptyDisks = !quiet;
    const BioLookupScope lookups;
    const BuildScope build;
    for (;;) {
        DestroyComputer();
        // With no opened disk there is no tree to read, so a computer is made without the library.
        if (m_diskRwBlocks.empty()) {
            uint32_t r = AddComputer(nullptr);
            if (r == 0) {
                ReconnectVirtualDrives(quiet);
            }
            return r;
        }
        auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(0xFB01));
        auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(0xFB05));
        uint32_t e = MapVozError(int32_t(CreateFDisk(
            m_diskRwBlocks.data(), uint32_t(m_diskRwBlocks.size()), mm, log, &m_pFDiskManager)));
        if (e != 0) {
            // Cleared so that the next DestroyComputer does not release a library that was never
            // made.
            m_pFDiskManager = nullptr;
            return e;
        }
        logprintf("Build computer.\n");
        fdisk::IFDiskItem* root = m_pFDiskManager->GetRootItem();
        uint32_t r =
            BuildComputer(root ? root->GetChild() : nullptr, this, m_pFDiskManager, initEmptyDisks);
        // The retry passes through DestroyComputer, which drops the partly built model and the
        // library read from the old disk contents. Since initEmptyDisks is now false, a second
        // 0x11001 is returned to the caller and the loop runs at most twice.
        if (r == 0x11001 && initEmptyDisks) {
            // The disk was written: the next build asks again.
            BioForgetLookups();
            RenewBuildEpoch();
            initEmptyDisks = false;
            continue;
        }
        if (r == 0 && m_pComputer == nullptr) {
            // A tree without a computer item: the disks are the root's
            // children, built into a computer of our own.
            r = AddComputer(nullptr);
        }
        if (r == 0) {
            ReconnectVirtualDrives(quiet);
        }
        return r;
    }
}

void CStubMan::ReconnectVirtualDrives(bool) {
    if (g_VDList == nullptr || g_VDList->GetNumberOfDrives() == 0) {
        return;
    }
    VD_Arc::VD_Arc_VDArcList_Clear(true, nullptr);
    // A copy is taken because RemoveDrive below changes the list while the drives are still being
    // walked.
    std::vector<api::IDeviceRWBlock*> drives;
    for (uint32_t i = 0; i < g_VDList->GetNumberOfDrives(); ++i) {
        drives.push_back(g_VDList->GetDrive(i));
    }
    const uint32_t r = stubConnectVHD(drives.size(), drives.data(), nullptr);
    if (r == 0) {
        return;
    }
    logprintf("Virtual drives not connected again: 0x%08x\n", r);
    // A drive no step reads any more leaves the list.
    for (api::IDeviceRWBlock* block : drives) {
        bool used = false;
        for (CStubMan* m = m_pMan; m != nullptr && !used; m = m->m_pNextMan) {
            CComputer* c = m->GetComputer();
            used = CComputer::Valid(c) && c->GetDiskByRWBlock(block) != nullptr;
        }
        // One RemoveDrive call may not be enough, so it is repeated until it reports success or
        // the list no longer has the drive.
        while (!used && g_VDList->HasDrive(block) && !g_VDList->RemoveDrive(block)) {
        }
    }
}

void CStubMan::ClearExtRWBlocksListToDestroy() {
    std::vector<api::IDeviceRWBlock*> blocks;
    // Emptied before the walk: the inner loop erases from the list of every manager in the chain,
    // this one included, and would otherwise change the vector being iterated.
    blocks.swap(m_extRwBlocksToDestroy);
    for (api::IDeviceRWBlock* block : blocks) {
        if (g_VDList == nullptr) {
            break;
        }
        // A drive a step's disk still reads stays until the engine ends.
        bool used = false;
        for (CStubMan* m = m_pMan; m != nullptr && !used; m = m->m_pNextMan) {
            CComputer* c = m->GetComputer();
            used = CComputer::Valid(c) && c->GetDiskByRWBlock(block) != nullptr;
        }
        if (!used && g_VDList->RemoveDrive(block)) {
            // Gone: no other step's list may release its address again.
            for (CStubMan* m = m_pMan; m != nullptr; m = m->m_pNextMan) {
                auto& list = m->m_extRwBlocksToDestroy;
                list.erase(std::remove(list.begin(), list.end(), block), list.end());
            }
        }
    }
}

uint32_t CStubMan::stubAddVHD(CComputer* computer, size_t count, api::IDeviceRWBlock** blocks) {
    // Restores the earlier value on every return, not simply 0, so a nested call does not clear
    // the flag for the outer one. CloseStep reads the flag on the previous manager.
    struct Adding {
        int32_t& flag;
        int32_t saved;
        explicit Adding(int32_t& f) : flag(f), saved(f) { flag = 1; }
        ~Adding() { flag = saved; }
    } adding(m_bAddingVHD);
    if (blocks == nullptr || count == 0 || !CComputer::Valid(computer)) {
        return api::kEngBadParam;
    }
    // Each block's description names its drive number at offset 32; the
    // partitioning library takes them in a table indexed by that number.
    std::vector<api::IDeviceRWBlock*> table;
    uint32_t r = 0;
    for (size_t i = 0; i < count && r == 0; ++i) {
        uint8_t description[160] = {};
        size_t returned = 0;
        if (blocks[i] == nullptr) {
            r = api::kEngBadParam;
            break;
        }
        r = MapVozError(int32_t(
            blocks[i]->IoControl(513, nullptr, 0, description, sizeof description, &returned)));
        if (r != 0) {
            break;
        }
        uint32_t number = 0;
        std::memcpy(&number, description + 32, 4);
        // Drive numbers index the table: one beyond any disk the engine
        // can hold is a broken description.
        if (number >= 256) {
            r = api::kEngBadParam;
            break;
        }
        // Unused numbers stay null: blocks describing drives 1 and 3 give a table of four entries,
        // with null at 0 and 2. If two blocks give the same number, the later one takes the entry.
        if (table.size() <= number) {
            table.resize(size_t(number) + 1, nullptr);
        }
        table[number] = blocks[i];
    }
    fdisk::IFDiskManager* library = nullptr;
    if (r == 0) {
        auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(0xFB01));
        auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(0xFB05));
        r = MapVozError(
            int32_t(CreateFDisk(table.data(), uint32_t(table.size()), mm, log, &library)));
        if (r != 0) {
            library = nullptr;
        }
    }
    if (r == 0) {
        fdisk::IFDiskItem* root = library->GetRootItem();
        fdisk::IFDiskItem* first = root ? root->GetChild() : nullptr;
        // A tree without any item counts as a bad parameter. The last argument is false, so empty
        // virtual disks are not initialised here as they are on the first pass of RebuildComputer.
        r = first == nullptr ? api::kEngBadParam : BuildComputer(first, computer, library, false);
    }
    if (r != 0) {
        for (size_t i = 0; i < count; ++i) {
            // The lookup is repeated until it finds nothing, so several disks over one block all
            // go. Null blocks are skipped, as one of them may be the very reason for the failure.
            while (CDisk* disk = blocks[i] ? computer->GetDiskByRWBlock(blocks[i]) : nullptr) {
                computer->DeleteEntry(disk);
            }
        }
    }
    // This library belongs to the call and is separate from m_pFDiskManager; its reference is
    // given back on success and on failure.
    if (library != nullptr) {
        library->Release();
    }
    return r;
}

uint32_t CStubMan::OpenStep(void** out) {
    uint32_t r = 0;
    auto* step = new (std::nothrow) CStubMan(*this, &r);
    if (step == nullptr) {
        return 0x1001A;
    }
    // The constructor reports failure only through r, so a failed step is deleted here and the
    // caller gets null together with the code.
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
    // Steps close from the end of the chain: 0x11004 while a linked step follows, 0x11003 for a
    // manager with none before it, such as the first.
    if (m_pNextMan != nullptr && !(m_pNextMan->m_bNotLinked)) {
        return 0x11004;
    }
    if (m_pPrevMan == nullptr) {
        return 0x11003;
    }
    CStubMan* prev = m_pPrevMan;
    // Null stands for the first manager, just as handle 0 does in stubGetMan. It is also given
    // while the previous manager is inside stubAddVHD.
    if (out) {
        *out = (prev == m_pMan || prev->m_bAddingVHD) ? nullptr : prev;
    }
    // Nothing of the object may be used after this, which is why the previous manager was read and
    // handed out first.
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

// From a step that is not linked this gives that step or one made after it, not the end of the
// main chain, whereas GetFirstMan reaches the chain's start from there too.
CStubMan* CStubMan::GetLastMan() {
    CStubMan* m = this;
    while (m->m_pNextMan) {
        m = m->m_pNextMan;
    }
    return m;
}

// Answers 0 in every case. A failed allocation shows only as a null m_pBadBlockMaps, and an
// invalid model as 0x10022 in m_lastError with the maps made but left without disks.
uint32_t CStubMan::InitBadBlockMaps() {
    if (m_pBadBlockMaps != nullptr) {
        return 0;
    }
    m_pBadBlockMaps = BadBlockMap::CreateBadBlockMaps(256);
    if (m_pBadBlockMaps == nullptr) {
        return 0;
    }
    SetDiskIOReport(EngineDiskIOReport());
    if (!CComputer::Valid(m_pComputer)) {
        m_lastError = 0x10022;
        return 0;
    }
    for (CBaseObj* o = m_pComputer->GetHead(); o; o = m_pComputer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        // The model's list may hold entries that are not disks, so the cast pointer is checked
        // before use. Dynamic disks get no map.
        if (CDisk::Valid(disk) && !disk->IsDynamic()) {
            m_pBadBlockMaps->createBadBlockMap(disk->GetDiskNumber(), disk->GetSize());
        }
    }
    return 0;
}

void CStubMan::FreeBadBlockMaps() {
    // The report hook is taken off first, so no disk report arrives while the maps are being
    // freed.
    SetDiskIOReport(nullptr);
    delete m_pBadBlockMaps;
    m_pBadBlockMaps = nullptr;
}

uint32_t CStubMan::UnThrottleDisks() {
    // Disks are never throttled here.
    if (!CComputer::Valid(m_pComputer)) {
        m_lastError = 0x10022;
    }
    return 0;
}

IComputerStateLog* CStubMan::ActionLog() {
    return m_pActionLog;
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
    // The results of these last two flushes are dropped; the caller learns only of a failure of
    // the action log or of g_globalLog.
    if (g_mwLog) {
        g_mwLog->Flush(m_pMan, 1);
    }
    if (g_bioLog) {
        g_bioLog->Flush(m_pMan, 1);
    }
    return r;
}

CStubMan* stubGetMan(uint64_t handle) {
    if (handle == 0) {
        return CStubMan::m_pMan;
    }
    // Handles name objects through the registry of live objects; a stale
    // or forged value names nothing.
    CBaseObj* obj = CBaseObj::FromHandle(handle);
    // A live handle may belong to an object of another kind, so the type is checked before the
    // cast and a mismatch gives null.
    return CStubMan::Valid(obj) ? static_cast<CStubMan*>(obj) : nullptr;
}
