// The root of a disk-model tree as the model sees it: the computer it holds,
// the layers the model is handed, the settings record, the start record and
// the process-wide switches the model reads, and the lookups over the tree.
// The engine's manager derives from it and adds the act dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "act_records.h"
#include "base_obj.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "zodure/layout_ini.h"

class CComputer;
class CDisk;
class IComputerStateLog;
struct _STUB_FILE_INFO;
namespace fdisk {
class IFDiskItem;
class IFDiskManager;
}  // namespace fdisk

// The surface-test mode the settings select: 1 for the extreme level.
extern int32_t TstType;

// The working directory of the first start, ending with "/", or null.
extern char* g_currentDirectory;
// "restart.log".
extern const char* g_RestartLogName;

class CModelRoot : public CContainer {
public:
    // The model reaches the layers around it through `layers` (none when
    // null).
    explicit CModelRoot(IModelLayers* layers = nullptr);
    ~CModelRoot() override;

    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && obj->GetKind() == kObjManager;
    }
    // The root of the first model of the process (the physical one), or null.
    static CModelRoot* FirstRoot() { return m_pFirstRoot; }
    // The root a handle names (0: the first one), or null. A handle counts
    // only when it names a live root.
    static CModelRoot* FromRootHandle(uint64_t handle);

    CComputer* GetComputer() const { return m_pComputer; }
    IModelLayers& Layers() const { return m_layers != nullptr ? *m_layers : NoModelLayers(); }
    // The roots made after this one take the layers it has then.
    void SetLayers(IModelLayers* layers) { m_layers = layers; }
    // The root of the step before this one; null for the first model.
    virtual CModelRoot* GetPrevRoot() const { return nullptr; }
    // Creates the root's computer and makes it its only child.
    virtual uint32_t AddComputer(CComputer** out);
    // The log a computer's state goes to when none is named; none here.
    virtual IComputerStateLog* ActionLog() { return nullptr; }

    // The model object an identifier names, or null.
    CBaseObj* GetObjByID(const ObjID_tag* id, int strict, int acceptDuplicates,
                         void* excludedDisks);
    // The object a handle names when the handle is a live object of this
    // root's model, else the one the identifier names; null for none.
    CBaseObj* FindStubObj(uint64_t handle, const ObjID_tag* id);
    // The bytes of a list the caller registered for the running operation
    // under that identifier, and their count; null for none. The engine's
    // manager keeps the lists; a bare model has none.
    virtual const void* GetCustomListData(uint64_t id, uint32_t* length) {
        (void)id;
        (void)length;
        return nullptr;
    }
    // The partition whose system lock failed last, kept by identifier: it
    // names the partition in this root's model even after a rebuild.
    virtual void SetLockedPartition(CPartition* part);
    virtual CPartition* GetLockedPartition();

    // The identifier of the model object a handle (or pointer) names; 0 on
    // success, 0x10060 for no object or one that is not valid.
    uint32_t GetObjID(uint64_t handle, ObjID_tag* id);
    uint32_t GetObjID(CBaseObj* obj, ObjID_tag* id);
    // The object itself when it is a disk, a valid partition's disk, else
    // null.
    static CDisk* GetObjDisk(CBaseObj* obj);

    // Lookups in the root's model. Each needs a valid computer (else the
    // last error 0x10022 and null); finding nothing leaves the last error.
    virtual CDisk* GetDiskByNumber(uint32_t number);
    virtual CDisk* GetSysDisk();
    // The partition of the running system's drive, as the disk layer names
    // it; none without a disk layer.
    virtual CPartition* GetSysPart();
    virtual CPartition* GetBhPart();
    virtual CPartition* GetPartByLabel(char* label);
    virtual CPartition* GetPartByLetter(uint16_t letter);
    // The partition whose mounted volume holds a host path.
    virtual CPartition* GetPartByPath(char* path, int mode);
    virtual CPartition* GetPartBySymLink(const char* link, const char** rest);
    // A settings path "vozd://hardD/partitionP/rest", ".../partstartS/rest"
    // or "vozd://(backup_haven)/rest": the partition, with the rest from its
    // separator on in `rest`; null, with the whole path in `rest` (cut to
    // fit), for anything else.
    virtual CPartition* GetPartByLayoutPath(const char* path, char* rest, size_t restSize);

    // The settings record, loaded from "layout.ini" in the working
    // directory on first use or when forced; *result gets the load's code
    // (0 when nothing was loaded).
    static t_Layout__* GetLayout(uint32_t* result = nullptr, bool force = false);
    // Writes `record` (null: the engine's own settings) to "layout.ini" in
    // the working directory; a given record becomes the engine's. 0.
    static uint32_t SaveLayout(const t_Layout__* record);
    // A forced reload of "layout.ini": the load's result.
    static uint32_t RestoreLayout();
    // True once a load (or a caller) has marked the record loaded.
    static bool IsLayoutLoaded();
    // Where the settings keep the archive directory: folder and file name.
    static constexpr size_t kOffLayoutArcDirLocation = 6231;
    static constexpr size_t kOffLayoutArcDirName = 6487;
    // The logs folder text of the settings.
    static const char* GetLayoutLogsDir();
    // The start record stubInit copied, or null before the first start.
    static const _STUB_INIT_PARAMS* GetStubInitParams();
    // Where the engine keeps its own files: the start record's data folder,
    // else the working directory of the first start, else ".".
    static std::string DataFolder();
    // stubInit keeps a copy of the first record it is given; stubDone
    // drops it.
    static void KeepStubInitParams(const _STUB_INIT_PARAMS* params);
    static void FreeStubInitParams();
    // Remembers the working directory once, as g_currentDirectory.
    static void StoreCurrentDirectory();

    // Act 284: fills the 948-byte version record; 0x10060 without one.
    // The word at byte 84 carries kVersionArchiveDirectory unless the
    // setting "Archive directory disabled" is on.
    static uint32_t GetVersion(void* record);
    static constexpr size_t kVersionRecordSize = 948;
    static constexpr size_t kOffVersionFeatures = 84;
    static constexpr uint32_t kVersionArchiveDirectory = 0x4000000;

    // Acts that change disks, partitions, archives or settings: stored as
    // pending operations in virtual mode.
    static bool IsActCodePhysical(int32_t code);
    // The file-system library's type bit and the engine's file-system code:
    // direction non-zero from bit to code (255 for none; a bit several codes
    // share gives the last), 0 from code to bit (0xFFFFFFFF for none).
    static uint64_t ConvertVozdFsType(uint64_t code, int direction);

    // Text and identity helpers (model_root_text.cpp). A null GUID is
    // neither empty nor equal to anything.
    static bool IsEmptyGUID(const uint8_t* guid);
    static bool AreGUIDsEqual(const uint8_t* a, const uint8_t* b);
    // A to Z in either case.
    static bool IsWin32Letter(uint32_t c);
    // Path forms: "X:" first (a Windows local path); two separators of one
    // kind and then another character (a network path); a Win32 symbolic
    // link, never on this platform; the model's paths (network paths with
    // "/") count as the UNC paths.
    static bool IsNetworkPath(const char* path, char separator);
    static bool IsWin32LocalPath(const char* path);
    static bool IsUncPath(const char* path);
    static bool IsWin32SymLinkPath(const char* path);
    // Backslashes into slashes (toSlash) or back, past a network path's
    // leading pair; true when something changed.
    static bool ConvertSlashes(char* path, bool toSlash);
    // The last component of a path (after the last '/'); the path itself
    // without one, "" for null.
    static const char* GetFileNameFromPath(const char* path);
    // The last "/" or backslash of the path, or null.
    static const char* GetSlashBeforeFileName(const char* path);
    // A new multi-string (entries ended by NUL, the list by an empty entry;
    // released with std::free): the entries of `list`, then those of
    // `entries` (only its first with firstEntryOnly) that the result does
    // not hold yet, compared without regard to case. *size gets its bytes.
    // Null without memory.
    static char* ConcatMaskLists(uint32_t* size, const char* list, const char* entries,
                                 int firstEntryOnly);

    static t_Layout__ m_Layout;
    // Switches of the engine start the model reads.
    static int32_t m_DoRestartLog;
    static int32_t m_ReadOnlyWork;
    // The partition type lists of the settings.
    static uint8_t m_OEMIDs[256];
    static uint8_t m_GenericIDs[256];

    // While the model is built, what it reads of a disk's first sector
    // holds for that build: the model writes nothing then, and a change by
    // another process is seen by the next build.
    class BuildScope {
    public:
        BuildScope();
        ~BuildScope();
        BuildScope(const BuildScope&) = delete;
        BuildScope& operator=(const BuildScope&) = delete;
    };
    // The running build's number; 0 outside a build.
    static uint64_t BuildEpoch() { return m_buildEpoch; }
    // The number of the last build begun (or renewed), also after it ended.
    static uint64_t BuildsStarted() { return m_buildsStarted; }
    // The disks were written during the build: what was kept is read again.
    static void RenewBuildEpoch();

protected:
    // Key 143 "OEM partitions possible types" and key 144 "Partitions
    // generic types" of the settings into m_OEMIDs and m_GenericIDs.
    static void LoadTypeLists();
    // The first model's root, kept by whoever makes it.
    static void SetFirstRoot(CModelRoot* root) { m_pFirstRoot = root; }

    CComputer* m_pComputer = nullptr;
    IModelLayers* m_layers = nullptr;
    std::unique_ptr<ObjID_tag> m_pLockedPartId;

private:
    static CModelRoot* m_pFirstRoot;
    static int m_buildDepth;
    static uint64_t m_buildEpoch;
    static uint64_t m_buildsStarted;
};

// Builds model objects for a list of sibling items and their children.
uint32_t BuildComputer(fdisk::IFDiskItem* item, CBaseObj* parent, fdisk::IFDiskManager* manager,
                       bool initEmptyDisks);
// True when the item reports that kind.
bool CheckFDiskItemType(fdisk::IFDiskItem* item, uint32_t kind);

// The object a reference names, as T, or null (*error gets the reason when
// asked).
template <class T>
T* GetStubObj(CModelRoot* manager, uint64_t handle, const ObjID_tag* id, uint32_t* error,
              int strict, void* excludedDisks) {
    uint32_t e = 0;
    T* found = nullptr;
    if (manager == nullptr) {
        e = api::kEngNoStubManager;
    } else {
        // A handle counts only when it names a live object of this
        // root's model; otherwise the identifier decides.
        CBaseObj* obj = handle ? manager->FindStubObj(handle, nullptr) : nullptr;
        if (!T::Valid(obj)) {
            obj = id ? manager->GetObjByID(id, strict, 0, excludedDisks) : nullptr;
            if (obj == nullptr) {
                e = id ? manager->GetLastError() : CBaseObj::kNotValid;
            } else if (!T::Valid(obj)) {
                // The kind asked for names the error: a partition found
                // where a disk was asked for is "Disk is not valid".
                e = T::kNotValid;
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

// The second shape: the error as the result, the object (null on error)
// through `out`.
template <class T>
uint32_t GetStubObj(CModelRoot* manager, uint64_t handle, const ObjID_tag* id, T** out, int strict,
                    void* excludedDisks) {
    uint32_t e = 0;
    T* found = GetStubObj<T>(manager, handle, id, &e, strict, excludedDisks);
    if (out) {
        *out = found;
    }
    return e;
}

// The partition a file locator names: by reference when it lies on a
// partition of the first model (strict number matching), else by host path.
CPartition* SFI_GetVozdPart(const _STUB_FILE_INFO* file, uint32_t* error, void* excludedDisks);
CPartition* SFI_GetPart(const _STUB_FILE_INFO* file, void* excludedDisks);
