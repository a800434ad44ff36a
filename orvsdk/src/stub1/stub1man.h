// The engine manager: the object acts are addressed to, the settings record
// and the start parameters the engine keeps, and the process-wide engine
// state the rest of the engine reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "act_records.h"
#include "base_obj.h"
#include "core/api/result_codes.h"
#include "zodure/layout_ini.h"

class CComputer;
class CLogFile;
class CPartition;
namespace api {
class IDeviceRWBlock;
}
namespace fdisk {
class IFDiskItem;
class IFDiskManager;
}  // namespace fdisk

// The start-up record a caller hands to stubInit; 1040 bytes.
struct _STUB_INIT_PARAMS {
    // Inserted into every log file name; null or empty: names unchanged.
    const char* logNameTag;
    // The engine's logs and databases; empty: the settings' logs folder.
    char dataDirectory[1032];
};
static_assert(sizeof(_STUB_INIT_PARAMS) == 1040);
static_assert(offsetof(_STUB_INIT_PARAMS, dataDirectory) == 8);

// The working directory of the first start, ending with "/", or null.
extern char* g_currentDirectory;
// "restart.log".
extern const char* g_RestartLogName;

class CStubMan : public CContainer {
public:
    // The first manager: 0x11000 in *result when one exists already, and
    // the object is then to be discarded.
    CStubMan(uint32_t flags, uint32_t* result);
    // A step after `previous`, its model a copy of the previous step's.
    CStubMan(CStubMan& previous, uint32_t* result);
    ~CStubMan() override;

    // Opens the block device of physical disk `index` (0 to 126): 0 and
    // the device, or 0x47 / 0x10011 when no such disk exists. The disk
    // layer sits above this library, so the engine start installs it;
    // without it the manager opens no disks.
    using OpenDiskBlockProc = uint32_t (*)(uint32_t index, api::IDeviceRWBlock** out);
    static OpenDiskBlockProc m_pfnOpenDiskBlock;

    // The steps: acts 258 to 261 and 529.
    uint32_t OpenStep(void** out);
    uint32_t CloseStep(void** out);
    uint32_t GetPrevMan(void** out);
    uint32_t GetNextMan(void** out);
    uint32_t ValidateSteps() { return 0; }
    CStubMan* GetFirstMan();
    CStubMan* GetLastMan();

    // The first manager's model, built again from its disks.
    uint32_t RebuildComputer(bool quiet);
    void DestroyComputer();
    uint32_t InitBadBlockMaps();
    void FreeBadBlockMaps();
    uint32_t UnThrottleDisks();
    // Flushes the action log, then (when that worked) the other logs.
    static uint32_t FlushLogs();

    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && obj->GetKind() == kObjManager;
    }

    CStubMan* GetPrevMan() const { return m_pPrevMan; }
    CStubMan* GetNextMan() const { return m_pNextMan; }
    CComputer* GetComputer() const { return m_pComputer; }
    // Creates the manager's computer and makes it its only child.
    virtual uint32_t AddComputer(CComputer** out);

    // The model object an identifier names, or null.
    CBaseObj* GetObjByID(const ObjID_tag* id, int strict, int acceptDuplicates,
                         void* excludedDisks);
    // The object a handle names when the handle is a live object of this
    // manager's model, else the one the identifier names; null for none.
    CBaseObj* FindStubObj(uint64_t handle, const ObjID_tag* id);
    // The partition whose system lock failed last (by handle: null once it
    // is gone).
    void SetLockedPartition(CBaseObj* part) { m_lockedPartition = part ? part->GetHandle() : 0; }
    CBaseObj* GetLockedPartition() {
        return m_lockedPartition ? FindStubObj(m_lockedPartition, nullptr) : nullptr;
    }

    // The settings record, loaded from "layout.ini" in the working
    // directory on first use or when forced; *result gets the load's code
    // (0 when nothing was loaded).
    static t_Layout__* GetLayout(uint32_t* result = nullptr, bool force = false);
    // The logs folder text of the settings.
    static const char* GetLayoutLogsDir();
    // The start record stubInit copied, or null before the first start.
    static const _STUB_INIT_PARAMS* GetStubInitParams();
    // stubInit keeps a copy of the first record it is given; stubDone
    // drops it.
    static void KeepStubInitParams(const _STUB_INIT_PARAMS* params);
    static void FreeStubInitParams();
    // Remembers the working directory once, as g_currentDirectory.
    static void StoreCurrentDirectory();
    // Acts that change disks, partitions, archives or settings.
    static bool IsActCodePhysical(int32_t code);

    // Act 284: fills the 948-byte version record; 0x10060 without one.
    // The word at byte 84 carries kVersionArchiveDirectory unless the
    // setting "Archive directory disabled" is on.
    static uint32_t GetVersion(void* record);
    static constexpr size_t kVersionRecordSize = 948;
    static constexpr size_t kOffVersionFeatures = 84;
    static constexpr uint32_t kVersionArchiveDirectory = 0x4000000;

    // The identifier of the model object a handle names; 0 on success.
    uint32_t GetObjID(uint64_t handle, ObjID_tag* id);
    // The hidden backup partition of the model, or null.
    CPartition* GetBhPart();
    // The partition whose mounted volume holds a host path, or null.
    static CPartition* GetPartByPath(CStubMan* manager, const char* path, int rewrite);
    // The partition with a drive letter, or null.
    static CPartition* GetPartByLetter(CStubMan* manager, uint16_t letter);

    // Text and identity helpers (stub1man_text.cpp). A null GUID is
    // neither empty nor equal to anything.
    static bool IsEmptyGUID(const uint8_t* guid);
    static bool AreGUIDsEqual(const uint8_t* a, const uint8_t* b);
    // A to Z in either case.
    static bool IsWin32Letter(uint32_t c);
    // The last "/" or backslash of the path, or null.
    static const char* GetSlashBeforeFileName(const char* path);
    // A new multi-string (entries ended by NUL, the list by an empty entry;
    // released with std::free): the entries of `list`, then those of
    // `entries` (only its first with firstEntryOnly) that the result does
    // not hold yet, compared without regard to case. *size gets its bytes.
    // Null without memory.
    static char* ConcatMaskLists(uint32_t* size, const char* list, const char* entries,
                                 int firstEntryOnly);

    static CStubMan* m_pMan;
    static CLogFile* m_pActionLog;
    static t_Layout__ m_Layout;

    // Switches of the engine start.
    static int32_t m_NoCHS;
    static int32_t m_DoRestartLog;
    static int32_t m_NoRestartWork;
    static int32_t m_ReadOnlyWork;
    static int32_t m_reinitStub;
    static int32_t m_bBreakEnable;
    static int32_t m_DoActionLog;
    static uint8_t m_OEMIDs[256];
    static uint8_t m_GenericIDs[256];

    int32_t m_bAddingVHD = 0;

private:
    void LoadTypeLists();

    CStubMan* m_pNextMan = nullptr;
    CStubMan* m_pPrevMan = nullptr;
    int32_t m_bNotLinked = 0;
    CComputer* m_pComputer = nullptr;
    uint64_t m_lockedPartition = 0;
    std::vector<api::IDeviceRWBlock*> m_DiskRWBlocks;
    fdisk::IFDiskManager* m_pFDiskManager = nullptr;
};

// Builds model objects for a list of sibling items and their children.
uint32_t BuildComputer(fdisk::IFDiskItem* item, CBaseObj* parent, fdisk::IFDiskManager* manager,
                       bool initEmptyDisks);
// True when the item reports that kind.
bool CheckFDiskItemType(fdisk::IFDiskItem* item, uint32_t kind);

// The manager a handle names (0: the current one), or null. A handle counts
// only when it is one of the live managers.
CStubMan* stubGetMan(uint64_t handle);

// The object a reference names, as T, or null (*error gets the reason when
// asked).
template <class T>
T* GetStubObj(CStubMan* manager, uint64_t handle, const ObjID_tag* id, uint32_t* error, int strict,
              void* excludedDisks) {
    uint32_t e = 0;
    T* found = nullptr;
    if (manager == nullptr) {
        e = 0x11007;
    } else {
        // A handle counts only when it names a live object of this
        // manager's model; otherwise the identifier decides.
        CBaseObj* obj = handle ? manager->FindStubObj(handle, nullptr) : nullptr;
        if (!T::Valid(obj)) {
            obj = id ? manager->GetObjByID(id, strict, 0, excludedDisks) : nullptr;
            if (obj == nullptr) {
                e = id ? manager->GetLastError() : CBaseObj::kNotValid;
            } else if (!T::Valid(obj)) {
                e = obj->GetNotValidError();
                obj = nullptr;
            }
        }
        found = static_cast<T*>(obj);
    }
    if (error) {
        *error = e;
    }
    return found;
}
