/*
 * Builds and searches the tree of computer, disks and partitions below a root object, and keeps
 * the engine's settings record. BuildComputer walks the partitioning library's items recursively
 * and hands each to the object that will hold it. Later lookups go by handle, identity, letter or
 * path, and GetObjByID leaves its reason for a failure in the last error. The settings are read
 * from "layout.ini" at the first GetLayout and then served from one shared record. The type lists
 * and the version record read that shared record directly, so it has to be loaded before them.
 */
#include "model_root.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "comp.h"
#include "disk.h"
#include "engine_services.h"
#include "extended.h"
#include "fdisk/fdisk_tree.h"
#include "log_host.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub_file_info.h"
#include "zodure/zodure.h"

char* g_currentDirectory = nullptr;
int32_t TstType = 0;
const char* g_RestartLogName = "restart.log";

CModelRoot* CModelRoot::m_pFirstRoot = nullptr;
int CModelRoot::m_buildDepth = 0;
uint64_t CModelRoot::m_buildEpoch = 0;
uint64_t CModelRoot::m_buildsStarted = 0;

CModelRoot::BuildScope::BuildScope() {
    // Only the outermost scope takes a new epoch; a build started inside another shares it. The
    // first build ever gets epoch 1, a nested scope raises the depth to 2 and leaves the epoch at
    // 1, and the next separate build gets 2.
    if (m_buildDepth++ == 0) {
        m_buildEpoch = ++m_buildsStarted;
    }
}

CModelRoot::BuildScope::~BuildScope() {
    if (--m_buildDepth == 0) {
        // Epoch 0 means that no build is running, which is why m_buildsStarted is raised before it
        // is used.
        m_buildEpoch = 0;
    }
}

void CModelRoot::RenewBuildEpoch() {
    // Outside a build nothing changes, so that the epoch stays 0 there.
    if (m_buildDepth > 0) {
        m_buildEpoch = ++m_buildsStarted;
    }
}
t_Layout__ CModelRoot::m_Layout{};
int32_t CModelRoot::m_DoRestartLog = 0;
int32_t CModelRoot::m_ReadOnlyWork = 0;
uint8_t CModelRoot::m_OEMIDs[256] = {};
uint8_t CModelRoot::m_GenericIDs[256] = {};

namespace {

// The engine's own copy, made by KeepStubInitParams and deleted by FreeStubInitParams.
_STUB_INIT_PARAMS* g_stubInitParams = nullptr;

// The mark lives in the settings record itself, so overwriting the whole record also overwrites
// the knowledge that it was loaded.
constexpr uint64_t kLoadedMarker = uint64_t{1} << layout::kLoadedMarkerBit;

bool Loaded() {
    return CModelRoot::m_Layout.u64(layout::kOffOptions64) & kLoadedMarker;
}

// Calls fn for every disk and partition of a computer, logical ones too.
template <class Fn>
CBaseObj* FindInModel(CComputer* comp, Fn fn) {
    // Goes depth first and stops at the first object for which fn returns true, which is the
    // result; null means no object matched. Logical partitions follow directly after their
    // extended one. fn must not remove objects, since the walk goes on from the object just passed
    // to it.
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

CModelRoot::CModelRoot(IModelLayers* layers) : CContainer(kObjManager), m_layers(layers) {}

CModelRoot::~CModelRoot() = default;

CModelRoot* CModelRoot::FromRootHandle(uint64_t handle) {
    if (handle == 0) {
        return m_pFirstRoot;
    }
    // Handles name objects through the registry of live objects; a stale
    // or forged value names nothing.
    CBaseObj* obj = CBaseObj::FromHandle(handle);
    return Valid(obj) ? static_cast<CModelRoot*>(obj) : nullptr;
}

bool CheckFDiskItemType(fdisk::IFDiskItem* item, uint32_t kind) {
    if (item == nullptr) {
        return false;
    }
    fdisk::FDISK_ITEM info{};
    // An item whose information cannot be read matches no kind.
    return item->GetInfo(&info) == 0 && info.ItemType == kind;
}

// The computer a group's volumes join: the parent itself, or the
// manager's when the disks hang under the manager.
static CComputer* ComputerOf(CBaseObj* parent) {
    if (CComputer::Valid(parent)) {
        return static_cast<CComputer*>(parent);
    }
    return CModelRoot::Valid(parent) ? static_cast<CModelRoot*>(parent)->GetComputer() : nullptr;
}

// Adds one row of sibling items below parent and calls itself for the children of computers, disks
// and extended partitions. The first error ends the whole build and leaves what was added so far
// in the model, except that the group steps report nothing. An item whose parent is of the wrong
// kind is skipped for partitions, while a disk in that case gives 0x10060.
uint32_t BuildComputer(fdisk::IFDiskItem* item, CBaseObj* parent, fdisk::IFDiskManager* manager,
                       bool initEmptyDisks) {
    // Tested before the parent, as the recursive calls pass GetChild() unchecked: a disk without
    // partitions is an empty row, not an error.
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
                // A computer can only be added to a root, so with any other parent the first root
                // takes it.
                CModelRoot* man = CModelRoot::Valid(parent) ? static_cast<CModelRoot*>(parent)
                                                            : CModelRoot::FirstRoot();
                CComputer* comp = nullptr;
                // AddComputer replaces the computer the root had; of two computer items in a row
                // the later one remains.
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
                } else if (CModelRoot::Valid(parent)) {
                    auto* man = static_cast<CModelRoot*>(parent);
                    // Disks directly below the root share one computer, made when the first of
                    // them arrives. Calling AddComputer for each disk would throw away the
                    // computer that holds the disks before it.
                    if (man->GetComputer() == nullptr && man->AddComputer(nullptr) != 0) {
                        return 0x1001A;
                    }
                    comp = man->GetComputer();
                } else {
                    return 0x10060;
                }
                CDisk* disk = nullptr;
                r = comp->AddDisk(item, &disk, manager);
                // An APT disk joins the model, but its children are not built and the steps below
                // are not run for it.
                if (r != 0 || info.ItemType == fdisk::FDISK_ITEM_APT_DISK) {
                    break;
                }
                // A disk with an unsupported sector size stays in the model without partitions. r
                // is 0 here, so the items after it are still built.
                if (!CDisk::Valid(disk) || !disk->IsSectorSizeSupported()) {
                    break;
                }
                // The children of an MBR disk are visited only when its table has used slots; a
                // GPT disk's are visited in any case.
                if (info.ItemType == fdisk::FDISK_ITEM_GPT_DISK || disk->AreMbrSlotsUsed()) {
                    r = BuildComputer(item->GetChild(), disk, manager, initEmptyDisks);
                }
                // From here the order matters: partitions are in place before the geometry is set
                // up, and file systems are created before the partition list is corrected. Each
                // step runs only if the one before it succeeded.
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
                    // AddPartition is given no place for the new object, so the extended partition
                    // is fetched back from the disk. If there is none, its logical partitions are
                    // skipped.
                    CExtendedPartition* ext = r == 0 ? disk->GetExtended() : nullptr;
                    if (ext != nullptr) {
                        r = BuildComputer(item->GetChild(), ext, manager, initEmptyDisks);
                        if (r == 0) {
                            // Runs after the recursion, when the logical partitions it works on
                            // have been added.
                            r = ext->CreateFileSystems();
                        }
                    }
                }
                break;
            case fdisk::FDISK_ITEM_MBR_LOGICAL:
                // Valid comes first, so that GetKind is not called on null.
                if (CBaseObj::Valid(parent) && parent->GetKind() == kObjExtended) {
                    r = static_cast<CExtendedPartition*>(parent)->AddPartition(item, nullptr);
                }
                break;
            case fdisk::FDISK_ITEM_DYN_GROUP:
            case fdisk::FDISK_ITEM_LVM_GROUP:
            case fdisk::FDISK_ITEM_VMFS_VOLUME:
                // No result is taken from the group builders, so a group that fails does not stop
                // the build of the other items.
                if (CComputer* comp = ComputerOf(parent)) {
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
    // A second pass, once per row and only after all its items are done: a dynamic disk may have
    // had its geometry and partition list set up before a group later in the row was built.
    // Results are not looked at here.
    if (CComputer* comp = groupBuilt ? ComputerOf(parent) : nullptr) {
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

uint32_t CModelRoot::AddComputer(CComputer** out) {
    // The new computer is allocated before the old one is touched, so on a lack of memory the root
    // keeps its model.
    auto* comp = new (std::nothrow) CComputer();
    if (comp == nullptr) {
        return 0x1001A;
    }
    comp->SetStubMan(this);
    if (m_pComputer) {
        // The old computer leaves the list before it is deleted, or the list would hold a dead
        // pointer. Pointers to it that callers kept are dead after this call.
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

CBaseObj* CModelRoot::GetObjByID(const ObjID_tag* id, int strict, int acceptDuplicates,
                                 void* excludedDisks) {
    if (id == nullptr) {
        m_lastError = 0x10060;
        return nullptr;
    }
    // The root holds a single computer, so its kind is enough and the other fields of the identity
    // are not compared.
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
    // While a restart log is in progress, m_DoRestartLog makes the search strict even if the
    // caller did not ask for it.
    CDisk* disk = m_pComputer->GetDiskByID(id, static_cast<const CDisk* const*>(excludedDisks),
                                           (strict || m_DoRestartLog) ? 1 : 0, 1, &keyTried,
                                           &unique, acceptDuplicates, 0, nullptr);
    if (disk == nullptr) {
        // The two flags separate the reasons for a null disk: no key of the identity could be
        // tried, several disks matched, or none did. keyTried is tested first because unique says
        // nothing without a search.
        if (!keyTried) {
            logprintf("\nGetDisk: Disk is not inited (MbrID = 0x%08X, Number = %u).\n",
                      id->mbrSignature, id->diskNumber);
            m_lastError = api::kEngDiskNotInited;
        } else if (!unique) {
            logprintf("\nGetDisk: Disk is not unique (MbrID = 0x%08X, Number = %u).\n",
                      id->mbrSignature, id->diskNumber);
            m_lastError = api::kEngDiskCollision;
        } else {
            m_lastError = api::kEngDiskNotFound;
        }
        return nullptr;
    }
    CBaseObj* found = disk;
    if (IsPartObj(id->kind)) {
        CPartition* part = nullptr;
        // The 64-bit start is used when its flag is set or the 32-bit field is 0. A start32 of
        // 2048 without the flag looks for sector 2048; with both starts 0 there is no search by
        // start at all.
        if ((id->flags & kObjIdStart64) || id->start32 == 0) {
            if (id->start64 != 0) {
                part = disk->GetPartByStart(id->start64);
            }
        } else {
            part = disk->GetPartByStart(id->start32);
        }
        // With nothing found by start the number decides, so the partition returned may begin at
        // another sector than the identity says. A number without the primary flag counts within
        // the extended partition.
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

CBaseObj* CModelRoot::FindStubObj(uint64_t handle, const ObjID_tag* id) {
    if (handle != 0) {
        // Handles are resolved through the registry of live objects and
        // never dereferenced: a destroyed object's handle names nothing,
        // also when another object now lives at its address. The object
        // must also be one of this root's model.
        CBaseObj* live = CBaseObj::FromHandle(handle);
        if (live != nullptr &&
            FindInModel(m_pComputer, [live](CBaseObj* obj) { return obj == live; })) {
            return live;
        }
    }
    // A handle that names nothing falls back to the identity. Without an identity the result is
    // null and the last error is not set here.
    return id ? GetObjByID(id, 0, 0, nullptr) : nullptr;
}

namespace {

// "layout.ini" in the working directory, formed as the 260-byte path the
// settings have always had.
std::string LayoutPath() {
    // The stored directory ends with a slash, so the name can be appended directly. If the
    // directory could not be found out, the path is the bare file name, relative to the process's
    // directory.
    CModelRoot::StoreCurrentDirectory();
    std::string path = g_currentDirectory ? g_currentDirectory : "";
    path += "layout.ini";
    // 259 characters and the end mark make up the 260 bytes.
    if (path.size() > 259) {
        path.resize(259);
    }
    return path;
}

// Key 24 "Surface test": level 2 is the extreme one.
void SetSurfaceTestMode(const t_Layout__& layout) {
    TstType = layout.u8(0) == 2 ? 1 : 0;
}

// The last load found a settings file it could not read.
bool g_layoutUnreadable = false;

}  // namespace

t_Layout__* CModelRoot::GetLayout(uint32_t* result, bool force) {
    uint32_t b = 0;
    // After the first load later calls return the record without touching the file, and the result
    // is then 0; force reads the file again.
    if (!Loaded() || force) {
        std::string path = LayoutPath();
        b = LoadLayoutIni(path.c_str(), &m_Layout);
        bool written = false;
        // Only a missing or empty file gets the defaults written: one that
        // cannot be read is left for its owner to look at.
        struct stat st {};
        bool missingOrEmpty = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
        // Two cases write the file: a failed load of a missing or empty file, which then gets the
        // defaults, and a forced load that worked, which writes back what was just read. A failed
        // load of a file with content writes nothing.
        if ((b != 0 && missingOrEmpty) || (force && b == 0)) {
            written = SaveLayoutIni(path.c_str(), &m_Layout, false) == 0;
        }
        g_layoutUnreadable = b != 0 && !missingOrEmpty;
        SetSurfaceTestMode(m_Layout);
        // Set even after a failed load, so that a bad file is not read again at every call.
        m_Layout.set_u64(layout::kOffOptions64,
                         m_Layout.u64(layout::kOffOptions64) | kLoadedMarker);
        // The product's names in the message texts, from every settings
        // file read, not only one just written.
        if (written || b == 0) {
            LoadCustomStrings(path.c_str());
        }
    }
    if (result) {
        *result = b;
    }
    return &m_Layout;
}

bool CModelRoot::IsLayoutLoaded() {
    return Loaded();
}

uint32_t CModelRoot::SaveLayout(const t_Layout__* record) {
    // A copy of a record the caller gives: the caller's own bytes stay as
    // they were.
    std::unique_ptr<t_Layout__> given;
    if (record != nullptr) {
        given = std::make_unique<t_Layout__>();
        std::memcpy(given->raw, record->raw, sizeof given->raw);
    }
    t_Layout__* target = given ? given.get() : &m_Layout;
    // The engine's own record does not replace a file it could not read;
    // a record the caller gives does.
    if (given || !g_layoutUnreadable) {
        // The outcome of the save is not reported: this method returns 0 in every case.
        SaveLayoutIni(LayoutPath().c_str(), target, false);
        g_layoutUnreadable = false;
    }
    if (given) {
        // The shared record takes the caller's bytes after the save, loaded mark included. If the
        // mark is missing from them, the next GetLayout reads the file again.
        std::memcpy(m_Layout.raw, given->raw, sizeof m_Layout.raw);
        SetSurfaceTestMode(m_Layout);
    }
    return 0;
}

uint32_t CModelRoot::RestoreLayout() {
    uint32_t result = 0;
    // Beyond reading, a forced load that succeeds also writes the file back, as GetLayout
    // describes.
    GetLayout(&result, true);
    return result;
}

const char* CModelRoot::GetLayoutLogsDir() {
    return GetLayout()->text(layout::kOffLogsDirMac);
}

const _STUB_INIT_PARAMS* CModelRoot::GetStubInitParams() {
    return g_stubInitParams;
}

void CModelRoot::KeepStubInitParams(const _STUB_INIT_PARAMS* params) {
    // The first parameters stay in force: later calls are ignored until FreeStubInitParams has
    // run.
    if (params == nullptr || g_stubInitParams != nullptr) {
        return;
    }
    g_stubInitParams = new (std::nothrow) _STUB_INIT_PARAMS(*params);
    if (g_stubInitParams) {
        // The folder text must end inside the record.
        g_stubInitParams->dataDirectory[sizeof g_stubInitParams->dataDirectory - 1] = '\0';
    }
}

// Prefers the folder given at initialisation, then the stored directory, then ".". The stored
// directory ends with a slash and "." does not, so a caller must not count on one.
// StoreCurrentDirectory is not called here.
std::string CModelRoot::DataFolder() {
    const _STUB_INIT_PARAMS* params = GetStubInitParams();
    if (params != nullptr && params->dataDirectory[0] != '\0') {
        return params->dataDirectory;
    }
    if (g_currentDirectory != nullptr && g_currentDirectory[0] != '\0') {
        return g_currentDirectory;
    }
    return ".";
}

void CModelRoot::FreeStubInitParams() {
    delete g_stubInitParams;
    // Reset so that KeepStubInitParams can take new parameters. Pointers from GetStubInitParams
    // are dead from here on.
    g_stubInitParams = nullptr;
}

void CModelRoot::StoreCurrentDirectory() {
    // Taken once: a later change of the process's directory does not move the settings file. A
    // failed attempt leaves the pointer null, and the next call tries again.
    if (g_currentDirectory != nullptr) {
        return;
    }
    char cwd[1024];
    if (utf8_getcwd(cwd, sizeof cwd) == nullptr || cwd[0] == '\0') {
        return;
    }
    size_t n = std::strlen(cwd);
    // A trailing separator is removed and one slash added below, so "/" stays "/" and "/data"
    // becomes "/data/".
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
        // At most two digits are read, and a space before "0x" makes the piece fail.
        if (std::sscanf(p, "0x%02X", &v) == 1) {
            out[i] = uint8_t(v);
        }
        // The position advances even for a piece that failed: "0x27,,0x12" sets bytes 0 and 2 and
        // leaves byte 1.
        ++i;
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
}

}  // namespace

void CModelRoot::LoadTypeLists() {
    constexpr size_t kOffOemTypes = 12167;
    constexpr size_t kOffGenericTypes = 12423;
    // The lists are not cleared first, so a shorter list than the one before leaves the old bytes
    // behind its end. The offsets must match the layout of the settings record.
    ParseTypeList(m_Layout.text(kOffOemTypes), m_OEMIDs);
    ParseTypeList(m_Layout.text(kOffGenericTypes), m_GenericIDs);
}

uint32_t CModelRoot::GetVersion(void* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    auto* bytes = static_cast<uint8_t*>(record);
    // The caller's record must hold kVersionRecordSize bytes; clearing them all means that a
    // feature not set below reads as 0.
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

uint32_t CModelRoot::GetObjID(uint64_t handle, ObjID_tag* id) {
    if (id == nullptr) {
        return api::kEngBadParam;
    }
    // Looked up by handle alone, since with no identity there is nothing to fall back to.
    CBaseObj* obj = FindStubObj(handle, nullptr);
    if (obj == nullptr) {
        return api::kEngObjNotValid;
    }
    return obj->GetID(id);
}

uint32_t CModelRoot::GetObjID(CBaseObj* obj, ObjID_tag* id) {
    if (id == nullptr || !CBaseObj::Valid(obj)) {
        return api::kEngBadParam;
    }
    return obj->GetID(id);
}

CDisk* CModelRoot::GetObjDisk(CBaseObj* obj) {
    if (CDisk::Valid(obj)) {
        return static_cast<CDisk*>(obj);
    }
    if (CPartition::Valid(obj)) {
        return static_cast<CPartition*>(obj)->GetDisk();
    }
    return nullptr;
}

namespace {

// The root's computer for a lookup; 0x10022 in the last error without a
// valid one.
template <class Fn>
auto WithComputer(CModelRoot* man, CComputer* comp, Fn fn) -> decltype(fn(comp)) {
    // fn is not called without a valid computer. With one, the last error is left alone here, so a
    // null result may stand beside an older code.
    if (!CComputer::Valid(comp)) {
        man->SetLastError(0x10022);
        return nullptr;
    }
    return fn(comp);
}

}  // namespace

CDisk* CModelRoot::GetDiskByNumber(uint32_t number) {
    return WithComputer(this, m_pComputer,
                        [number](CComputer* c) { return c->GetDiskByNumber(number); });
}

CPartition* CModelRoot::GetSysPart() {
    // Drive 3 gives 0x43, the letter "C". Without a disk layer the drive counts as 0.
    IDiskLayer* disks = Layers().Disks();
    return WithComputer(this, m_pComputer, [disks](CComputer* c) -> CPartition* {
        // The drive number in one byte: 1 stands for "A".
        const uint8_t letter = uint8_t(0x40 + (disks != nullptr ? disks->OsDrive() : 0));
        return letter != 0 ? c->GetPartByLetter(letter) : nullptr;
    });
}

CDisk* CModelRoot::GetSysDisk() {
    CPartition* part = GetSysPart();
    // The letter alone is not enough: the partition must also report itself as a system one.
    return (CPartition::Valid(part) && part->IsSystem()) ? part->GetDisk() : nullptr;
}

CPartition* CModelRoot::GetBhPart() {
    return WithComputer(this, m_pComputer, [](CComputer* c) { return c->GetBhPart(); });
}

CPartition* CModelRoot::GetPartByLabel(char* label) {
    return WithComputer(this, m_pComputer,
                        [label](CComputer* c) { return c->GetPartByLabel(label); });
}

CPartition* CModelRoot::GetPartByLetter(uint16_t letter) {
    return WithComputer(this, m_pComputer,
                        [letter](CComputer* c) { return c->GetPartByLetter(letter); });
}

CPartition* CModelRoot::GetPartByPath(char* path, int mode) {
    return WithComputer(this, m_pComputer,
                        [path, mode](CComputer* c) { return c->GetPartByPath(path, mode); });
}

CPartition* CModelRoot::GetPartBySymLink(const char* link, const char** rest) {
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
    // The comparison ends at the path's end mark, so a path shorter than the word does not match
    // and is not read beyond its end.
    return strncasecmp(p, word, n) == 0 ? p + n : nullptr;
}

// Decimal digits up to a separator; null for none or anything else.
const char* SkipNumber(const char* p, int* value) {
    const char* start = p;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    // "128/" is accepted and "128" at the end of the path is not, so a caller can step over the
    // separator without a test of its own.
    if (p == start || !IsSeparator(*p)) {
        return nullptr;
    }
    *value = std::atoi(start);
    return p;
}

}  // namespace

CPartition* CModelRoot::GetPartByLayoutPath(const char* path, char* rest, size_t restSize) {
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
            // Steps over the separator at which SkipNumber stopped. Parsing goes on even without a
            // disk; part then stays null.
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
    // tail is set wherever part is, so it is not null here. A partition counts as found only if
    // the rest fits into the caller's buffer with its end mark; without a buffer the result is
    // null.
    if (part != nullptr && rest != nullptr && std::strlen(tail) < restSize) {
        std::memcpy(rest, tail, std::strlen(tail) + 1);
        return part;
    }
    if (rest != nullptr && restSize > 0) {
        // When nothing was found the caller gets the whole path back, cut to the buffer, and can
        // go on with it as an ordinary path.
        const size_t n = path ? std::min(std::strlen(path), restSize - 1) : 0;
        if (n) {
            std::memcpy(rest, path, n);
        }
        rest[n] = '\0';
    }
    return nullptr;
}

CPartition* SFI_GetVozdPart(const _STUB_FILE_INFO* file, uint32_t* error, void* excludedDisks) {
    // error is not written in this case, so a caller should set it beforehand.
    if (file == nullptr || file->isVozdPath == 0) {
        return nullptr;
    }
    ObjID_tag id = file->partID;
    return GetStubObj<CPartition>(CModelRoot::FirstRoot(), file->partHandle, &id, error, 1,
                                  excludedDisks);
}

CPartition* SFI_GetPart(const _STUB_FILE_INFO* file, void* excludedDisks) {
    if (file == nullptr) {
        return nullptr;
    }
    if (file->isVozdPath != 0) {
        return SFI_GetVozdPart(file, static_cast<uint32_t*>(nullptr), excludedDisks);
    }
    CModelRoot* man = CModelRoot::FirstRoot();
    // The path field may be full to its last byte; without an end mark inside it the path is
    // refused.
    if (man == nullptr || std::memchr(file->path, '\0', sizeof file->path) == nullptr) {
        return nullptr;
    }
    // GetPartByPath takes a writable text, so it gets a copy and the caller's record stays as it
    // was.
    char path[sizeof file->path];
    std::memcpy(path, file->path, sizeof path);
    return man->GetPartByPath(path, 0);
}

void CModelRoot::SetLockedPartition(CPartition* part) {
    if (part == nullptr || !CPartition::Valid(part)) {
        return;
    }
    // The identity is kept, not the pointer, so the lock outlives a rebuild of the model. If GetID
    // fails, the partition locked earlier remains locked; a null argument does not release it
    // either.
    auto id = std::make_unique<ObjID_tag>();
    if (part->GetID(id.get()) == 0) {
        m_pLockedPartId = std::move(id);
    }
}

CPartition* CModelRoot::GetLockedPartition() {
    if (m_pLockedPartId == nullptr) {
        return nullptr;
    }
    // Searched afresh at each call, which also sets the last error. Null therefore means either
    // that nothing is locked or that the locked partition is not in the present model.
    CBaseObj* obj = GetObjByID(m_pLockedPartId.get(), 0, 0, nullptr);
    return CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
}

bool CModelRoot::IsActCodePhysical(int32_t code) {
    // The codes 833 to 840 all count, so they are tested as a range and are not in the table: 837
    // gives true here, while 2 is in neither and gives false.
    if (code >= 833 && code <= 840) {
        return true;
    }
    static constexpr int32_t kPhysical[] = {
        1,   9,   11,  19,  20,  25,  26,  27,  29,  30,  32,  33,  35,  36,  130, 131, 145, 146,
        147, 152, 167, 175, 176, 177, 178, 181, 182, 183, 187, 189, 192, 269, 272, 274, 281, 291,
        299, 303, 304, 327, 332, 334, 340, 341, 342, 343, 345, 346, 350, 351, 352, 354, 355, 356,
        358, 362, 363, 368, 370, 371, 375, 383, 513, 515, 516, 519, 521, 523, 525, 537, 539, 540,
        544, 546, 548, 561, 562, 769, 770, 771, 773, 776, 777, 778, 779, 780, 781, 935, 936};
    return std::find(std::begin(kPhysical), std::end(kPhysical), code) != std::end(kPhysical);
}
