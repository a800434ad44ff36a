/*
 * Builds the model of the computer's disks and partitions and answers lookups in it. The first
 * manager, kept in m_pMan, loads the settings, opens the disk blocks and gives them to the
 * partitioning library, whose item tree BuildComputer walks into computer, disk and partition
 * objects. OpenStep chains a new manager with a copy of the model behind an existing one, and
 * CloseStep drops it again, starting from the end of the chain. Settings, action log, archive list
 * and bad-block maps are static and shared by the whole chain.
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
#include "arc_list.h"
#include "bad_block_map.h"
#include "cdb_burn.h"
#include "comp.h"
#include "disk.h"
#include "engine_services.h"
#include "extended.h"
#include "fdisk/fdisk_tree.h"
#include "log_file.h"
#include "log_host.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub_file_info.h"
#include "support_services.h"
#include "teletype.h"
#include "vd_arc.h"
#include "zodure/zodure.h"

// Null until StoreCurrentDirectory succeeds; then a malloc'ed text that ends with a slash, so a
// file name can be appended directly.
char* g_currentDirectory = nullptr;
int32_t TstType = 0;
const char* g_RestartLogName = "restart.log";

CStubMan* CStubMan::m_pMan = nullptr;
CLogFile* CStubMan::m_pActionLog = nullptr;
t_Layout__ CStubMan::m_Layout{};

namespace {

_STUB_INIT_PARAMS* g_stubInitParams = nullptr;

// The mark that the settings are loaded lives inside the record's own options, so whatever
// overwrites the record also decides whether GetLayout reads the file again.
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
        // fn sees the entry before the CDisk check, so an entry that is no valid disk can still
        // match; it is only not descended into.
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
            // The extended partition itself has been offered above; its logical partitions are
            // reached through its own list.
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

CArcList* CStubMan::m_pArcList = nullptr;
BadBlockMap::CBadBlockMaps* CStubMan::m_pBadBlockMaps = nullptr;
// These options belong to the process and not to one manager. The constructor's flag bits only
// ever set them, so a later manager made without a bit does not switch its option off.
int32_t CStubMan::m_NoCHS = 0;
int32_t CStubMan::m_DoRestartLog = 0;
int32_t CStubMan::m_NoRestartWork = 0;
int32_t CStubMan::m_ReadOnlyWork = 0;
int32_t CStubMan::m_reinitStub = 0;
std::atomic<int32_t> CStubMan::m_bBreakEnable{1};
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
    // The position in the list is the index of the byte, counted also for a piece that fails:
    // "0x27,,0x12" sets bytes 0 and 2 and leaves byte 1. A blank after a comma makes the piece
    // fail, as the format must match from its first character. The limit of 256 is the size of
    // both tables.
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

// Reads the settings record as it stands, so GetLayout has to have run before.
void CStubMan::LoadTypeLists() {
    constexpr size_t kOffOemTypes = 12167;
    constexpr size_t kOffGenericTypes = 12423;
    ParseTypeList(m_Layout.text(kOffOemTypes), m_OEMIDs);
    ParseTypeList(m_Layout.text(kOffGenericTypes), m_GenericIDs);
}

// Makes the root manager. The model's build code goes to result and, when it is not 0, to
// m_lastError. Unless bit 0x2 is set, a failed build also takes back the static state, so that
// another root manager can be made afterwards.
CStubMan::CStubMan(uint32_t flags, uint32_t* result, IModelLayers* layers)
    : CContainer(kObjManager), m_layers(layers) {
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
    // There is one root manager at a time. A second one gets 0x11000 and stays without a computer,
    // but its flag bits above have already taken effect. As it is not m_pMan, its destructor
    // leaves the shared log and archive list alone.
    if (m_pMan != nullptr) {
        if (result) {
            *result = 0x11000;
        }
        return;
    }
    m_pMan = this;
    // The log is optional: when it cannot be allocated the pointer stays null and its users test
    // for that.
    if (m_pActionLog == nullptr) {
        m_pActionLog = new (std::nothrow) CLogFile("stubact.log", 0, 0, 0);
        if (m_pActionLog) {
            m_pActionLog->PutStubInit(flags);
        }
    }
    if (m_pArcList == nullptr) {
        m_pArcList = new (std::nothrow) CArcList(this);
    }
    // The settings come first, because the type lists are parsed out of the record that this call
    // fills.
    GetLayout();
    LoadChainSettings();
    LoadTypeLists();
    // The builder's own questions get the engine's answers while the model
    // is made.
    const int savedDefaultCritAns = IsDefaultCritAns();
    SetDefaultCritAns(1);
    if (m_writeEnable) {
        m_writeEnable = 0;
        --m_lockEnable;
    }
    // Without the engine's devices the manager opens no disks.
    IModelDevices* devices = Layers().Devices();
    if (!(flags & 0x40) && devices != nullptr) {
        for (uint32_t i = 0; i < 127; ++i) {
            api::IDeviceRWBlock* block = nullptr;
            uint32_t e = devices->OpenDiskBlock(i, &block);
            if (e != 0) {
                // These two codes pass without a log line. After any error the loop goes on with
                // the next number, so one disk that cannot be opened does not hide those after it,
                // and gaps in the numbering do no harm.
                if (e != 0x47 && e != 0x10011) {
                    logprintf(
                        "CStubMan::CStubMan: Cannot create RWBlock for disk #0x%02X. Error: "
                        "0x%08X\n",
                        i, e);
                }
                continue;
            }
            // The manager owns the block from here on and destroys it in its destructor. Steps
            // opened later keep no blocks in their own list.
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
    // Bit 0x2 keeps the manager although its model failed. Otherwise m_pMan is cleared, and the
    // destructor, which still has to run for the disk blocks, then takes its branch for a manager
    // that is not the root.
    if (r != 0 && !(flags & 0x2)) {
        m_pMan = nullptr;
        delete m_pArcList;
        m_pArcList = nullptr;
        DestroyComputer();
        if (m_pActionLog) {
            delete m_pActionLog;
            m_pActionLog = nullptr;
        }
    }
    // A build error wins. With r at 0 an error noted on the way, such as 0x10022 for an invalid
    // computer, stays in m_lastError while result still receives 0.
    m_lastError = r ? r : m_lastError;
    if (result) {
        *result = r;
    }
}

// Makes a step: a manager with its own copy of the previous manager's model. If previous already
// has a successor, the new step only points back to it and is marked m_bNotLinked, so the existing
// chain stays as it is.
CStubMan::CStubMan(CStubMan& previous, uint32_t* result)
    : CContainer(kObjManager), m_layers(previous.m_layers) {
    if (previous.m_pNextMan != nullptr) {
        m_bNotLinked = 1;
    } else {
        previous.m_pNextMan = this;
    }
    m_pPrevMan = &previous;
    m_pFDiskManager = previous.m_pFDiskManager;
    if (m_pFDiskManager) {
        // The library object is shared by the steps. Each manager holds one reference, which its
        // DestroyComputer gives back.
        m_pFDiskManager->AddRef();
    }
    uint32_t r = 0;
    auto* comp = new (std::nothrow) CComputer();
    if (comp == nullptr) {
        r = 0x1001A;
    } else {
        comp->SetStubMan(this);
        CComputer* source = previous.m_pComputer;
        // An invalid model in the previous manager is noted there as 0x10022, and Create is then
        // called with a null source; its result decides whether the step fails.
        if (!CComputer::Valid(source)) {
            previous.m_lastError = 0x10022;
            source = nullptr;
        }
        r = comp->Create(this, source);
        if (r != 0) {
            // Deleted directly, since the computer enters this container only after Create has
            // succeeded.
            delete comp;
        } else {
            m_pComputer = comp;
            AddTail(comp);
        }
    }
    // A failed step is unhooked on both sides here, so deleting it later does not touch the chain
    // of previous. For an unlinked step the successor pointer belongs to another manager and must
    // stay.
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
    // Joins the neighbours, so that removing B from A, B, C leaves A and C pointing at each other.
    // The predecessor's pointer is changed only if it names this manager, which is not so for an
    // unlinked step.
    if (m_pPrevMan != nullptr && !m_bNotLinked && m_pPrevMan->m_pNextMan == this) {
        m_pPrevMan->m_pNextMan = m_pNextMan;
    }
    if (m_pNextMan != nullptr) {
        m_pNextMan->m_pPrevMan = m_pPrevMan;
    }
    DestroyComputer();
    // The blocks go after DestroyComputer, because the partitioning library was created over these
    // same pointers and its reference has to be given back first.
    for (api::IDeviceRWBlock* block : m_diskRwBlocks) {
        block->Destroy();
    }
    m_diskRwBlocks.clear();
    ClearExtRWBlocksListToDestroy();
    FreeActionList();
    m_pLockedPartId.reset();
    // A step clears only what the archive module holds for it. The root ends the state shared by
    // all managers, so it has to be the last one destroyed.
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
            // The closing line is written before the flush, so that it still reaches the log, and
            // m_pMan is cleared only after the flush has used this manager.
            m_pActionLog->PutStubDone();
            m_pActionLog->Flush(this, 1);
            delete m_pActionLog;
            m_pActionLog = nullptr;
        }
        m_pMan = nullptr;
    }
}

// Drops the model first and then the reference to the library whose items it was built from. The
// computer leaves the container before it is deleted, so the list keeps no dead pointer. Both
// members end as null, which makes a second call do nothing.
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

// Builds the model anew from the open disk blocks. With quiet set it puts out message 761 and asks
// for no initialising of empty disks; without it the first attempt asks for that.
uint32_t CStubMan::RebuildComputer(bool quiet) {
    if (quiet) {
        CStub1Teletype(0, 761);
    }
    bool initEmptyDisks = !quiet;
    for (;;) {
        DestroyComputer();
        // Without disk blocks the library is not created at all, and the model is a computer
        // without disks.
        if (m_diskRwBlocks.empty()) {
            return AddComputer(nullptr);
        }
        auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(0xFB01));
        auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(0xFB05));
        uint32_t e = MapVozError(int32_t(CreateFDisk(
            m_diskRwBlocks.data(), uint32_t(m_diskRwBlocks.size()), mm, log, &m_pFDiskManager)));
        if (e != 0) {
            // Set to null after the failure, so that DestroyComputer does not release a library
            // that was not made.
            m_pFDiskManager = nullptr;
            return e;
        }
        logprintf("Build computer.\n");
        fdisk::IFDiskItem* root = m_pFDiskManager->GetRootItem();
        uint32_t r =
            BuildComputer(root ? root->GetChild() : nullptr, this, m_pFDiskManager, initEmptyDisks);
        // The answer 0x11001 to a build that may initialise empty disks leads to one more build
        // without it. The flag is false by then, so the loop runs at most twice, and
        // DestroyComputer at its top removes what the first pass left.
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

void CStubMan::ClearExtRWBlocksListToDestroy() {
    std::vector<api::IDeviceRWBlock*> blocks;
    // The member is emptied before the loop starts, so a change to it during RemoveDrive cannot
    // disturb the iteration, and a repeated call finds nothing left to remove.
    blocks.swap(m_extRwBlocksToDestroy);
    for (api::IDeviceRWBlock* block : blocks) {
        if (g_VDList != nullptr) {
            g_VDList->RemoveDrive(block);
        }
    }
}

uint32_t CStubMan::stubAddVHD(CComputer* computer, size_t count, api::IDeviceRWBlock** blocks) {
    // Raises the flag for the length of the call and restores it on every return. It puts back the
    // former value instead of 0, so the end of an inner call does not lower the flag of an outer
    // one. CloseStep reads the flag of the preceding manager.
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
        // The table grows to the highest number seen and its gaps stay null: drives 1 and 3 make a
        // table of 4 entries with 0 and 2 empty. If two blocks name the same number, the later one
        // takes the entry.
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
        // The computer is the parent here, so disk items are added to the existing model. A tree
        // without items counts as a bad parameter, although BuildComputer itself would accept it.
        r = first == nullptr ? api::kEngBadParam : BuildComputer(first, computer, library, false);
    }
    // The build may have stopped after some disks were added. All disks of the given blocks are
    // taken out again, so a failure leaves none of them in the computer. The inner loop repeats
    // until the block has no disk left.
    if (r != 0) {
        for (size_t i = 0; i < count; ++i) {
            while (CDisk* disk = blocks[i] ? computer->GetDiskByRWBlock(blocks[i]) : nullptr) {
                computer->DeleteEntry(disk);
            }
        }
    }
    // Gives up this call's own reference on success and on failure alike; m_pFDiskManager is not
    // involved.
    if (library != nullptr) {
        library->Release();
    }
    return r;
}

// The new step is handed out as an untyped pointer. When the copy of the model fails, the step is
// deleted and out receives null; when there is no memory for the step itself, out is not written.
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
    // Steps close from the end: a linked successor refuses the call with 0x11004. The root has no
    // predecessor and is refused below with 0x11003.
    if (m_pNextMan != nullptr && !(m_pNextMan->m_bNotLinked)) {
        return 0x11004;
    }
    if (m_pPrevMan == nullptr) {
        return 0x11003;
    }
    // Read before the object deletes itself; nothing after that may touch a member. The caller
    // receives the preceding step, or null when that is the root manager or one in the middle of
    // adding a virtual disk.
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

// Returns 0 in every case. Without memory the maps stay null, and with an invalid computer the
// maps exist but are empty, with 0x10022 in the last error. A second call changes nothing.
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
        // Only disks that are not dynamic get a map, each under its disk number and with the size
        // of the disk.
        if (CDisk::Valid(disk) && !disk->IsDynamic()) {
            m_pBadBlockMaps->createBadBlockMap(disk->GetDiskNumber(), disk->GetSize());
        }
    }
    return 0;
}

void CStubMan::FreeBadBlockMaps() {
    // The report is taken off before the maps are deleted, so disk input and output does not call
    // it while they go away.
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

uint32_t CStubMan::FlushLogs() {
    uint32_t r = 0;
    if (m_pActionLog) {
        // A failure here ends the call before the other logs are flushed. Of those others only the
        // global log's result is returned.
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

// Turns a chain of sibling items into objects under parent and calls itself for their children. A
// partition or group under the wrong kind of parent is skipped, while a disk there ends the build
// with 0x10060. The first error stops the walk and what was added stays, so cleaning up is the
// caller's work.
uint32_t BuildComputer(fdisk::IFDiskItem* item, CBaseObj* parent, fdisk::IFDiskManager* manager,
                       bool initEmptyDisks) {
    // An empty chain is a success even without a parent, which lets callers pass GetChild() on
    // without testing it.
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
                // When the parent is not a manager, the root manager gets the computer.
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
                    // The first disk directly under a manager creates the computer and the
                    // following ones find it. Calling AddComputer for each would delete the disks
                    // added so far.
                    if (man->GetComputer() == nullptr && man->AddComputer(nullptr) != 0) {
                        return 0x1001A;
                    }
                    comp = man->GetComputer();
                } else {
                    return 0x10060;
                }
                CDisk* disk = nullptr;
                r = comp->AddDisk(item, &disk, manager);
                // An APT disk enters the model as a disk only: neither its child items nor its
                // file systems are looked at.
                if (r != 0 || info.ItemType == fdisk::FDISK_ITEM_APT_DISK) {
                    break;
                }
                // Such a disk stays in the model without partitions. r is 0 at this point, so the
                // build goes on with the next disk.
                if (!CDisk::Valid(disk) || !disk->IsSectorSizeSupported()) {
                    break;
                }
                // The children of an MBR disk are read only if its table slots are in use, those
                // of a GPT disk in any case. The steps that follow work on the partitions added
                // here, and each runs only if the ones before it succeeded.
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
                    // The logical partitions need the extended partition as their parent, so it is
                    // fetched from the disk once it has been added. If the disk has none, the
                    // child items are skipped.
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
                    // A volume can lie on several disks, so the disks are finished after the loop
                    // and not at each group. The group builders' results do not end the build.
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
    // Runs after the whole chain, when all groups have placed their volumes. For dynamic disks the
    // geometry, partition list and totals that were worked out at their own items are then
    // renewed.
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

// Replaces the manager's computer by a new empty one. The new one is allocated first, so running
// out of memory leaves the old model in place. The manager owns the result; out only lends it.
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

// Finds the object an id describes in this manager's model. The disk is looked up first and then,
// for a partition id, the partition on it. The outcome goes to m_lastError, which is 0 on success.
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
    // GetDiskByID reports through these two why it found nothing, and that picks the error below:
    // no key was tried, the key fitted more than one disk, or there is no such disk.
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
        // A start of 0 means that none is given. With start32 at 2048 and the flag unset, 2048 is
        // looked up; with start32 at 0 or the flag set, start64 counts, unless it is 0 too.
        if ((id->flags & kObjIdStart64) || id->start32 == 0) {
            if (id->start64 != 0) {
                part = disk->GetPartByStart(id->start64);
            }
        } else {
            part = disk->GetPartByStart(id->start32);
        }
        // The number is the second choice, used when no start is given or no partition begins
        // there. It counts among the primary partitions if the flag says so, else among the
        // logical ones of the extended partition.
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
    // Also reached with a live handle that belongs to another manager's model. Each step has its
    // own copies of the objects, so the id then finds the matching one in this model.
    return id ? GetObjByID(id, 0, 0, nullptr) : nullptr;
}

namespace {

// "layout.ini" in the working directory, formed as the 260-byte path the
// settings have always had.
std::string LayoutPath() {
    CStubMan::StoreCurrentDirectory();
    std::string path = g_currentDirectory ? g_currentDirectory : "";
    path += "layout.ini";
    if (path.size() > 259) {
        path.resize(259);
    }
    return path;
}

// Key 24 "Surface test": level 2 is the extreme one.
void SetSurfaceTestMode(const t_Layout__& layout) {
    TstType = layout.u8(0) == 2 ? 1 : 0;
}

}  // namespace

namespace {
// The last load found a settings file it could not read.
bool g_layoutUnreadable = false;

// Key 84 "Action codes flags".
constexpr size_t kActionCodesSize = 2048;

// The act feature overrides of the settings into the catalogue, when it
// exists.
void ApplyActFeatures(const t_Layout__& layout) {
    ActsFeaturesImpl* catalogue = getActsFeatures(true);
    const char* text = layout.text(layout::kOffActionCodes);
    // An empty text is not loaded, so overrides already in the catalogue stay as they are.
    if (catalogue != nullptr && text[0] != '\0') {
        catalogue->loadFromString(text);
    }
}

// The catalogue's overrides into the settings' field, cut to fit it.
void StoreActFeatures(t_Layout__* layout) {
    ActsFeaturesImpl* catalogue = getActsFeatures(true);
    if (catalogue == nullptr) {
        return;
    }
    char* text = catalogue->saveToString();
    if (text == nullptr) {
        return;
    }
    char* field = reinterpret_cast<char*>(layout->raw + layout::kOffActionCodes);
    std::snprintf(field, kActionCodesSize, "%s", text);
    std::free(text);
}
}  // namespace

// Returns the shared record and reads the file on the first call or when forced. result is the
// code of the read, not of any writing, and it is 0 when the record was already loaded.
t_Layout__* CStubMan::GetLayout(uint32_t* result, bool force) {
    uint32_t b = 0;
    if (!Loaded() || force) {
        std::string path = LayoutPath();
        b = LoadLayoutIni(path.c_str(), &m_Layout);
        ApplyActFeatures(m_Layout);
        bool written = false;
        // Only a missing or empty file gets the defaults written: one that
        // cannot be read is left for its owner to look at.
        struct stat st {};
        bool missingOrEmpty = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
        // The file is written in two cases: with defaults when it is missing or empty, and again
        // after a forced read that succeeded. A file of 500 bytes that fails to load is left
        // alone, and the flag below then keeps SaveLayout from replacing it with the engine's own
        // record.
        if ((b != 0 && missingOrEmpty) || (force && b == 0)) {
            written = SaveLayoutIni(path.c_str(), &m_Layout, false) == 0;
        }
        g_layoutUnreadable = b != 0 && !missingOrEmpty;
        SetSurfaceTestMode(m_Layout);
        // Set after a failed read too, so that later calls use the record in memory instead of
        // trying the file each time.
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

uint32_t CStubMan::SaveLayout(const t_Layout__* record) {
    // The catalogue's overrides are what is saved under "Action codes
    // flags", also over a record the caller gives (a copy of it: the
    // caller's own bytes stay as they were).
    std::unique_ptr<t_Layout__> given;
    if (record != nullptr) {
        given = std::make_unique<t_Layout__>();
        std::memcpy(given->raw, record->raw, sizeof given->raw);
    }
    t_Layout__* target = given ? given.get() : &m_Layout;
    StoreActFeatures(target);
    // The engine's own record does not replace a file it could not read;
    // a record the caller gives does.
    if (given || !g_layoutUnreadable) {
        SaveLayoutIni(LayoutPath().c_str(), target, false);
        g_layoutUnreadable = false;
    }
    if (given) {
        // The record given becomes the engine's own only after it is stored, including the action
        // codes put into it above. Its options replace the loaded mark as well, so a record
        // without that bit makes the next GetLayout read the file again.
        std::memcpy(m_Layout.raw, given->raw, sizeof m_Layout.raw);
        SetSurfaceTestMode(m_Layout);
    }
    return 0;
}

// Forces a new read, which also replaces changes in memory that were not saved.
uint32_t CStubMan::RestoreLayout() {
    uint32_t result = 0;
    GetLayout(&result, true);
    return result;
}

const char* CStubMan::GetLayoutLogsDir() {
    return GetLayout()->text(layout::kOffLogsDirMac);
}

const _STUB_INIT_PARAMS* CStubMan::GetStubInitParams() {
    return g_stubInitParams;
}

void CStubMan::KeepStubInitParams(const _STUB_INIT_PARAMS* params) {
    // The first record is kept and later ones are ignored until FreeStubInitParams has run.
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
    // One trailing separator is removed before the slash is added, so "/a" and "/a/" both become
    // "/a/". For "/" the length drops to 0 and the result is "/" again. After any failure the
    // pointer stays null and the next call tries anew.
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

uint32_t CStubMan::GetVersion(void* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    auto* bytes = static_cast<uint8_t*>(record);
    // The whole record is cleared, so the caller must provide kVersionRecordSize bytes. The
    // version fills only its beginning, and the feature word stays 0 unless it is set below.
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

CStubMan* stubGetMan(uint64_t handle) {
    // A handle of 0 stands for the root manager, which is null when there is none.
    if (handle == 0) {
        return CStubMan::m_pMan;
    }
    // Handles name objects through the registry of live objects; a stale
    // or forged value names nothing.
    CBaseObj* obj = CBaseObj::FromHandle(handle);
    return CStubMan::Valid(obj) ? static_cast<CStubMan*>(obj) : nullptr;
}

uint32_t CStubMan::GetObjID(CBaseObj* obj, ObjID_tag* id) {
    if (id == nullptr || !CBaseObj::Valid(obj)) {
        return api::kEngBadParam;
    }
    return obj->GetID(id);
}

CDisk* CStubMan::GetObjDisk(CBaseObj* obj) {
    if (CDisk::Valid(obj)) {
        return static_cast<CDisk*>(obj);
    }
    if (CPartition::Valid(obj)) {
        return static_cast<CPartition*>(obj)->GetDisk();
    }
    return nullptr;
}

namespace {

// The manager's computer for a lookup; 0x10022 in the last error without a
// valid one.
template <class Fn>
auto WithComputer(CStubMan* man, CComputer* comp, Fn fn) -> decltype(fn(comp)) {
    // fn runs only with a valid computer and has to return a pointer, since null is the answer
    // otherwise. The last error is not reset when the lookup goes ahead, even if fn then finds
    // nothing.
    if (!CComputer::Valid(comp)) {
        man->SetLastError(0x10022);
        return nullptr;
    }
    return fn(comp);
}

}  // namespace

CDisk* CStubMan::GetDiskByNumber(uint32_t number) {
    return WithComputer(this, m_pComputer,
                        [number](CComputer* c) { return c->GetDiskByNumber(number); });
}

CPartition* CStubMan::GetSysPart() {
    IDiskLayer* disks = Layers().Disks();
    return WithComputer(this, m_pComputer, [disks](CComputer* c) -> CPartition* {
        // The drive number in one byte: 1 stands for "A".
        const uint8_t letter = uint8_t(0x40 + (disks != nullptr ? disks->OsDrive() : 0));
        // Drive 3 gives 0x43, the letter C. The sum is cut to one byte, so a value that wraps to 0
        // finds no partition.
        return letter != 0 ? c->GetPartByLetter(letter) : nullptr;
    });
}

CDisk* CStubMan::GetSysDisk() {
    CPartition* part = GetSysPart();
    // The drive letter alone is not enough: the partition found must also report itself as a
    // system one.
    return (CPartition::Valid(part) && part->IsSystem()) ? part->GetDisk() : nullptr;
}

CPartition* CStubMan::GetBhPart() {
    return WithComputer(this, m_pComputer, [](CComputer* c) { return c->GetBhPart(); });
}

CPartition* CStubMan::GetPartByLabel(char* label) {
    return WithComputer(this, m_pComputer,
                        [label](CComputer* c) { return c->GetPartByLabel(label); });
}

CPartition* CStubMan::GetPartByLetter(uint16_t letter) {
    return WithComputer(this, m_pComputer,
                        [letter](CComputer* c) { return c->GetPartByLetter(letter); });
}

CPartition* CStubMan::GetPartByPath(char* path, int mode) {
    return WithComputer(this, m_pComputer,
                        [path, mode](CComputer* c) { return c->GetPartByPath(path, mode); });
}

CPartition* CStubMan::GetPartBySymLink(const char* link, const char** rest) {
    return WithComputer(this, m_pComputer,
                        [link, rest](CComputer* c) { return c->GetPartBySymLink(link, rest); });
}

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A word of the path, compared without regard to case; the position after
// it, or null.
const char* SkipWord(const char* p, const char* word) {
    const size_t n = std::strlen(word);
    return strncasecmp(p, word, n) == 0 ? p + n : nullptr;
}

// Decimal digits up to a separator; null for none or anything else.
const char* SkipNumber(const char* p, int* value) {
    const char* start = p;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    // The digits must be followed by a separator: "12/" is accepted and p stays on the slash,
    // while "12" and "12x/" give null.
    if (p == start || !IsSeparator(*p)) {
        return nullptr;
    }
    *value = std::atoi(start);
    return p;
}

}  // namespace

CPartition* CStubMan::GetPartByLayoutPath(const char* path, char* rest, size_t restSize) {
    CPartition* part = nullptr;
    const char* tail = nullptr;
    const char* p = path ? SkipWord(path, "vozd:") : nullptr;
    if (p && IsSeparator(p[0]) && IsSeparator(p[1])) {
        p += 2;
        int number = 0;
        if (const char* q = SkipWord(p, "(backup_haven)"); q && IsSeparator(*q)) {
            part = GetBhPart();
            tail = q;
        } else if ((q = SkipWord(p, "hard")) && (q = SkipNumber(q, &number))) {
            // Settings name disks by their firmware number, from 128.
            CDisk* disk = number >= 128 ? GetDiskByNumber(uint32_t(number - 128)) : nullptr;
            // SkipNumber has stopped on a separator, so stepping over it cannot run past the end
            // of the path.
            ++q;
            int value = 0;
            if (const char* r = SkipWord(q, "partstart"); r && (r = SkipNumber(r, &value))) {
                part = disk ? disk->GetPartByStart(uint64_t(int64_t(int32_t(value)))) : nullptr;
                tail = r;
            } else if ((r = SkipWord(q, "partition")) && (r = SkipNumber(r, &value))) {
                part = disk ? disk->GetPartByNumber(uint32_t(value)) : nullptr;
                tail = r;
            }
        }
    }
    // tail is set wherever part is, so it can be measured here. The remainder keeps its leading
    // separator and must fit together with its end mark: "/a.b" needs 5 bytes. If it does not fit,
    // or rest is null, the partition is not returned either.
    if (part != nullptr && rest != nullptr && std::strlen(tail) < restSize) {
        std::memcpy(rest, tail, std::strlen(tail) + 1);
        return part;
    }
    if (rest != nullptr && restSize > 0) {
        // A null result thus leaves the whole path in rest, cut to the buffer and always
        // terminated; for a null path it leaves an empty text.
        const size_t n = path ? std::min(std::strlen(path), restSize - 1) : 0;
        if (n) {
            std::memcpy(rest, path, n);
        }
        rest[n] = '\0';
    }
    return nullptr;
}

CPartition* SFI_GetVozdPart(const _STUB_FILE_INFO* file, uint32_t* error, void* excludedDisks) {
    if (file == nullptr || file->hasHost == 0) {
        return nullptr;
    }
    // The lookup gets a local copy of the id, so the caller's constant record is not handed out
    // for writing.
    ObjID_tag id = file->host.id;
    return GetStubObj<CPartition>(CStubMan::m_pMan, file->host.handle, &id, error, 1,
                                  excludedDisks);
}

CPartition* SFI_GetPart(const _STUB_FILE_INFO* file, void* excludedDisks) {
    if (file == nullptr) {
        return nullptr;
    }
    // A host object has precedence over the path, and excludedDisks applies to it alone; the path
    // lookup below does not use it.
    if (file->hasHost != 0) {
        return SFI_GetVozdPart(file, static_cast<uint32_t*>(nullptr), excludedDisks);
    }
    CStubMan* man = CStubMan::m_pMan;
    // The path has to end inside its field, or it is refused before any text function reads it.
    if (man == nullptr || std::memchr(file->path, '\0', sizeof file->path) == nullptr) {
        return nullptr;
    }
    // GetPartByPath takes a writable text, so it receives a copy and the record stays unchanged.
    char path[sizeof file->path];
    std::memcpy(path, file->path, sizeof path);
    return man->GetPartByPath(path, 0);
}
