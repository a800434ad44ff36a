// The archive as an object of the disk model: the common base of every
// archive kind (CArchive), the engine's own sector archive over the
// container library (CNewArchive), the references and paths that locate
// its volumes, the volume callbacks the library asks, block I/O with its
// statistics, and the engine's list of open archives (CArcList).
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/file_masks.h"
#include "stub1/ptrs_list.h"

namespace StubBackupInfoIndex {
class CBackupIndexBlock;
}
using StubBackupInfoIndex::CBackupIndexBlock;
class CArcRWBlock;
class CTimeStat;
class CHDArchive;
class CModelRoot;
class CNAFile;
class CPartition;

// Object kinds of archives and of the list.
inline constexpr uint32_t kObjArchive = 10;
inline constexpr uint32_t kObjArcList = 11;
inline constexpr uint32_t kObjVhdArchive = 12;
inline constexpr uint32_t kObjNewArchive = 13;
inline constexpr uint32_t kObjVhdxArchive = 14;

// Archive types (what the archive holds).
inline constexpr int32_t kArcTypeUnknown = -1;
inline constexpr int32_t kArcTypeComplex = 0;
inline constexpr int32_t kArcTypePartition = 1;
inline constexpr int32_t kArcTypeExtended = 2;
inline constexpr int32_t kArcTypeDisk = 3;
inline constexpr int32_t kArcTypeMbr = 4;
inline constexpr int32_t kArcTypeFirstTrack = 5;

// Reference location kinds (byte 3 of imgref_).
inline constexpr uint8_t kRefLocFile = 0;
inline constexpr uint8_t kRefLocCd = 1;
inline constexpr uint8_t kRefLocDvd = 2;
inline constexpr uint8_t kRefLocPartition = 3;
inline constexpr uint8_t kRefLocNull = 4;
inline constexpr uint8_t kRefLocNoReopen = 5;
inline constexpr uint8_t kRefLocDisk = 6;
// Bit 7 of the reference's flags byte: find the archive by its name.
inline constexpr uint8_t kRefFindByName = 0x80;

// Password room of the archive object (256 characters and a NUL) and the
// longest password the container's key takes: a longer one is refused,
// never cut, so that two passwords sharing their first characters never
// open each other's archives.
inline constexpr size_t kArcPasswordRoom = 257;
inline constexpr size_t kArcKeyPasswordMax = 13;
// The index partition record: object identifier, start and size.
inline constexpr size_t kArcIndexPartRecordSize = 176;

#pragma pack(push, 1)
// The location record through which the caller is asked for a place.
struct _PATH_PARAMS : orv::ByteRecord<2048> {
    static constexpr size_t kOffSize = 0;
    static constexpr size_t kOffType = 4;
    static constexpr size_t kOffDiskNumber = 9;
    static constexpr size_t kOffPartNumber = 13;
    static constexpr size_t kOffPrimary = 17;
    static constexpr size_t kOffVolumeNumber = 18;
    static constexpr size_t kOffLinuxNumber = 22;
    static constexpr size_t kOffLabel = 42;
    static constexpr size_t kLabelSize = 32;
    static constexpr size_t kOffAlloc = 74;
    static constexpr size_t kOffCredentials = 82;
    static constexpr size_t kOffFileName = 736;
    static constexpr size_t kFileNameSize = 1312;
};
#pragma pack(pop)
static_assert(_PATH_PARAMS::kOffCredentials + sizeof(_NetCredentials) ==
              _PATH_PARAMS::kOffFileName);
static_assert(_PATH_PARAMS::kOffFileName + _PATH_PARAMS::kFileNameSize == _PATH_PARAMS::kSize);

class CArchive : public CBaseObj {
public:
    explicit CArchive(CModelRoot* manager = nullptr, CBackupIndexBlock* index = nullptr,
                      uint32_t kind = kObjArchive);
    ~CArchive() override;

    // A valid object of one of the archive kinds.
    static bool Valid(const CArchive* archive) { return archive != nullptr && archive->Valid(); }
    virtual bool Valid() const;
    // Writes the object kind and number into the identifier; 0.
    uint32_t GetID(ObjID_tag* id) override;

    // -- lifecycle --
    // Takes over a copy of `ref` and, with a host partition, places it on
    // that partition. 0x10060 for a null reference or a password the key
    // cannot take.
    virtual uint32_t Create(CPartition* host, const imgref_* ref, const char* password,
                            const _NetCredentials* credentials);
    virtual IMGHDR* ReadHeader() { return m_pHeader; }
    // Counted: only the first Open opens, only the last Close closes (a
    // forced Close at once). Close answers the remaining count.
    virtual uint32_t Open(int mode, uint32_t flags);
    virtual uint32_t Close(int force = 0);
    // Force-closes the children (and an extended child's children) and the
    // archive itself; the listing error or 0.
    virtual uint32_t CloseFiles();
    virtual uint32_t CreateRWBlock(CArcRWBlock** out);
    virtual uint32_t ResetSequenceReadWrite() { return api::kEngBadOpCode; }
    virtual uint32_t SequenceWriteBlock(imgblk_* block, void* data, uint8_t* extra,
                                        _PROGRESS_RW_STATISTIC* statistic, uint32_t* units);
    virtual uint32_t SequenceReadBlock(imgblk_* block, uint8_t** data, void* buffer,
                                       _PROGRESS_RW_STATISTIC* statistic, uint32_t* units);
    virtual const imgref_* GetBaseArchiveRef() { return nullptr; }

    // -- information, children, validation, maps --
    // Builds (once) and copies out the archive's information record; a null
    // record builds only the cache.
    virtual uint32_t GetInfo(_GET_ARCHIVE_INFO* info, int mode);
    // The information of a child archive from its parent's; 0 or a code.
    virtual uint32_t GetInfo2(_GET_ARCHIVE_INFO* info);
    uint32_t GetInfoFromIndexFile(_GET_ARCHIVE_INFO* info);
    uint32_t GetPartFromIndexFile(CPartition** part);
    virtual uint64_t GetOverallSize(int mode);
    virtual uint32_t GetOverallFiles();
    // The sizes of the volumes after the one `header` describes; *count
    // grows by one for each. Frees `header`.
    uint64_t CountArchiveSplits(IMGHDR* header, uint32_t* count, CNAFile* file, const char* skip);
    // A new array copy of the children (null: none wanted) and its count.
    virtual uint32_t GetChildren(CArchive*** children, uint32_t* count, int mode);
    uint32_t GetChildrenNum(uint32_t* count);
    uint32_t GetChildArchHandle(const imgref_* ref, CArchive** out, int mode);
    uint32_t LoadArchive(CArchive* archive, CArchive** out, int mode);
    uint32_t ReloadArchive(CArchive* archive, CArchive** out, int mode);
    uint32_t ArcOpenPartitionArchive(CArchive** archive, int mode, int flags);
    // 9-byte entries (archive, kind) ended by a zero entry; std::free.
    virtual uint8_t* GetArcPartDependences() { return nullptr; }
    virtual uint32_t CheckIntegrity() { return api::kEngBadOpCode; }
    virtual uint32_t DeleteArchive(int /*mode*/) { return api::kEngBadOpCode; }
    uint32_t ValidateArchive();
    // A NUL-separated list (delete[]) without `masks`, else null with the
    // masks appended.
    virtual char* OldExcludesCompatibility_LoadExcludesFile(PtrsList<MaskItem>* masks);
    // Frees the cached information record with its three buffers.
    void FreeInfo();

protected:
    // The information record of an open archive from its header.
    uint32_t BuildInfo(int mode);
    // The base archive of an increment among the listed archives.
    CArchive* FindIncrementParent() const;
    // The listed archive a reference names, opened through the list.
    uint32_t OpenReferenced(const imgref_* ref, CArchive** out, int mode);
    // The children of a disk archive by its descriptors, and of the others
    // by their references; the directory rows of the children found.
    struct ChildWalk;
    uint32_t WalkDescriptors(ChildWalk* walk, int mode);
    uint32_t WalkReferences(ChildWalk* walk, int mode);
    void RecordChildRows(const ChildWalk& walk);
    // Set while GetInfo opens the archive: a volume callback of that open
    // asking for the information gets none instead of opening it again.
    bool m_infoBuilding = false;

public:
    // -- end information --

    // -- header, parameters, flags --
    virtual uint32_t UpdateHeader(IMGHDR* header);
    // Puts `ref` at the front of the header's references and rewrites the
    // header; a reference that does not fit changes nothing (0).
    virtual uint32_t AddReference(imgref_* ref);
    // A private copy of the record; its password becomes the archive's
    // (0x10060, nothing changed, for one the key cannot take).
    uint32_t SetBackupInfo(const _BACKUP_INFO* info);
    uint32_t SetRestoreInfo(const _RESTORE_INFO* info);
    _BACKUP_INFO* GetBackupInfo() const { return m_pBackupInfo; }
    _RESTORE_INFO* GetRestoreInfo() const { return m_pRestoreInfo; }
    void SetArchiveRef(const imgref_* ref);
    // The own reference, else the parent's; null when none.
    virtual const imgref_* GetArchiveRef();
    virtual const char* GetArchiveName();
    virtual const char* GetIndexName();
    const imgref_* GetParentRef() const;
    // The archive's own reference only; null for a view of its parent.
    const imgref_* GetOwnRef() const { return m_pRef; }
    CArchive* GetParent() const { return m_pParent; }
    void SetParent(CArchive* parent) { m_pParent = parent; }
    IMGHDR* GetHeader() const { return m_pHeader; }
    CPartition* GetHostPartition() const { return m_pHostPart; }
    CBackupIndexBlock* GetIndexBlock() const { return m_pIndexBlock; }
    uint32_t GetOpenCount() const { return m_openCount; }
    bool IsVirtual() const { return m_virtual != 0; }
    void SetVirtual(bool on) { m_virtual = on ? 1 : 0; }
    int32_t GetArchiveType() const { return m_archiveType; }
    void SetArchiveType(int32_t type) { m_archiveType = type; }
    uint64_t GetBytesToWrite() const { return m_bytesToWrite; }
    void SetBytesToWrite(uint64_t bytes) { m_bytesToWrite = bytes; }
    uint32_t GetPendingError() const { return m_pendingError; }
    // The information record built before, or null; never builds it.
    const _GET_ARCHIVE_INFO* GetCachedInfo() const { return m_pInfo; }
    void SetPendingError(uint32_t code) { m_pendingError = code; }
    const uint8_t* GetObjDescriptor(uint64_t* length) const;
    // The descriptor, building the information first when it is missing.
    const uint8_t* GetObjHandle(int mode, uint64_t* length = nullptr);
    void SetObjHandle(const void* data, uint64_t size);
    void SetImageGUID(ARCHIV_GUID guid);
    // The header GUID; 0 without a header.
    uint64_t GetImageGUID() const;

    bool IsArcPart() { return TypeIs(kArcTypePartition); }
    bool IsArcExtended() { return TypeIs(kArcTypeExtended); }
    bool IsArcDisk() { return TypeIs(kArcTypeDisk); }
    bool IsArcMbr() { return TypeIs(kArcTypeMbr); }
    bool IsArcFirstTrack() { return TypeIs(kArcTypeFirstTrack); }
    bool IsArcComplex() { return TypeIs(kArcTypeComplex); }
    // 0 when an object of that kind may be restored from this archive,
    // else 0x11006.
    uint32_t CheckType(uint32_t objectKind);

    bool IsOneToOne() const;
    void SetOneToOne(int on);
    bool IsCompressed() const;
    uint32_t GetCompressLevel() const;
    bool IsBurnToCD() const;
    bool IsNULL() const;
    bool IsSignature() const;
    bool IsBackupArchiveLibraryFiles() const;
    uint32_t GetProcessPriority() const;
    const char* GetExcludeFileList() const;
    const char* GetExcludeWritersList() const;
    bool IsArcHdrTypeVHD() const;
    bool IsArcHdrTypeHDD() const;
    bool IsOldFormat() const;
    bool IsArcMedia();
    bool IsEncrypted() const;
    // 2 without header, 0 not split, 1 a volume other than the first of a
    // new archive, else the older archives' split bits.
    uint32_t IsSplit() const;
    // True for a volume of a split archive other than the first.
    bool IsNotFirstVolume() const;

    // -- references and paths --
    imgref_* CreateCommonRef(CModelRoot* manager, const char* label, const char* name,
                             uint8_t flags);
    imgref_* CreateCommonRef2(CModelRoot* manager, const char* label, const char* indexName,
                              const char* name, uint8_t flags);
    // Renames `ref` in place to the next split volume; *ask set when the
    // caller is to be asked where it goes. 0 or 0x1001A (no room).
    uint32_t GetNextSplitName(imgref_* ref, int* ask, int advance);
    const char* GetSplitCounter() const { return m_splitCounter; }
    uint32_t UpdateArcRefFromIndexFile(uint32_t typeMask);
    // True when the archive lies behind a pipe, FTP, SFTP or SMB.
    virtual bool UseNetStoredFile();
    void SetNetCredentials(const _NetCredentials* credentials);
    const _NetCredentials* GetNetCredentials() const { return &m_credentials; }
    // 0, or 0x10058 (kind 1) / 0x1004E (kind 2) unless `credentials` are
    // exactly the stored ones.
    uint32_t ValidateNetCredentials(const _NetCredentials* credentials) const;
    // The password, null when empty.
    const char* GetArcPassword() const;
    // False (nothing changed) for a password the key cannot take.
    bool SetArcPassword(const char* password);
    // True only for exactly the archive's password (an archive without a
    // password accepts none); for an enciphered archive with a header the
    // key must also prove itself against the header's key blob.
    bool IsValidArcPassword(const char* password) const;
    // Whether `password` opens this archive as far as can be told without
    // opening it: it fits the key and, with a header of an enciphered
    // archive, proves itself against the key blob.
    bool ProveArcPassword(const char* password) const;

    // -- sizes and maps over the archive's block device --
    bool GetPartMinSize(uint64_t* minimum, uint64_t* second);
    double GetPredictLevel();
    int32_t GetSampleLimit() const { return m_sampleLimit; }
    void SetSampleLimit(int32_t limit) { m_sampleLimit = limit; }
    uint64_t GetBytesSampled() const { return m_bytesSampled; }
    void AddSample() { m_bytesSampled += 0x200000; }
    virtual CNAFile* GetFile() { return nullptr; }

    // An archive path for display and logs, with the user information of
    // any URL scheme ("scheme://user:password@host") removed. The text
    // lives in one buffer of the calling thread that the next call
    // overwrites; null gives null.
    static const char* arcFilterCredentials(const char* path);
    // `path` with its file-name part (after the last "/", else the last
    // "\\") replaced by that of `other`; a path without separator gives
    // that name alone. `hostKind` has no effect. A result that would not
    // fit `size` bytes is left empty rather than cut.
    static char* ReHostFilePath(char* out, const char* other, const char* path,
                                uint8_t hostKind = 0, size_t size = 1024);

protected:
    bool TypeIs(int32_t type);
    // Replaces the password; false (nothing changed) for one the key cannot
    // take.
    bool StorePassword(const char* password);
    void FreeChildren();

    char m_password[kArcPasswordRoom] = {};
    _NetCredentials m_credentials = {};
    _BACKUP_INFO* m_pBackupInfo = nullptr;
    size_t m_backupInfoLength = 0;
    _RESTORE_INFO* m_pRestoreInfo = nullptr;
    imgref_* m_pRef = nullptr;
    IMGHDR* m_pHeader = nullptr;
    CPartition* m_pHostPart = nullptr;
    uint32_t m_openCount = 0;
    uint64_t m_bytesToWrite = 0;
    uint8_t* m_pObjDesc = nullptr;
    uint64_t m_objDescLength = 0;
    int32_t m_archiveType = kArcTypeUnknown;
    uint64_t m_minSize = 0;
    uint64_t m_minSize2 = 0;
    char m_splitCounter[4] = {'0', '0', '0', '\0'};
    int32_t m_sampleLimit = -1;
    uint64_t m_bytesSampled = 0x200000;
    CArchive* m_pParent = nullptr;
    _GET_ARCHIVE_INFO* m_pInfo = nullptr;
    uint32_t m_pendingError = 0;
    uint32_t m_childrenCount = 0;
    CArchive** m_pChildren = nullptr;
    CArchive* m_pExtended = nullptr;
    uint32_t m_virtual = 0;
    CBackupIndexBlock* m_pIndexBlock = nullptr;
    bool m_indexBlockArray = false;
    CPartition* m_pIndexPart = nullptr;
    uint8_t* m_pIndexPartRecord = nullptr;
};

class CNewArchive : public CArchive {
public:
    explicit CNewArchive(CModelRoot* manager = nullptr, CBackupIndexBlock* index = nullptr);
    ~CNewArchive() override;

    bool Valid() const override;

    // Creates the first volume and counts one open; *handle gets the
    // library handle.
    uint32_t CreateArchive(const archprms_* params, IMGHDR* header, CHDArchive* previous,
                           CHDArchive* parent, CHDArchive** handle);
    IMGHDR* ReadHeader() override;
    uint32_t UpdateHeader(IMGHDR* header) override;
    uint32_t AddReference(imgref_* ref) override;
    uint32_t Open(int mode, uint32_t flags) override;
    uint32_t Close(int force = 0) override;
    uint32_t CreateRWBlock(CArcRWBlock** out) override;
    uint32_t SequenceWriteBlock(imgblk_* block, void* data, uint8_t* extra,
                                _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) override;
    uint32_t SequenceReadBlock(imgblk_* block, uint8_t** data, void* buffer,
                               _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) override;
    uint32_t ResetSequenceReadWrite() override;
    const imgref_* GetBaseArchiveRef() override { return nullptr; }
    CNAFile* GetFile() override;
    void SetArchiveErrorFlag();

    // What finishing the last volume of a written archive answered when the
    // last Close closed it: 0, or the write error that left it unfinished
    // (a backup must not report success then).
    uint32_t GetCloseError() const { return m_closeError; }

    CHDArchive* GetLibArchive() const { return m_pLib; }
    CHDArchive* GetBaseLibArchive() const { return m_pBaseLib; }
    const imgref_* GetStoredBaseRef() const { return m_pBaseRef; }

    // -- information, children, validation, maps --
    uint64_t GetOverallSize(int mode) override;
    uint32_t GetOverallFiles() override;
    uint32_t GetChildren(CArchive*** children, uint32_t* count, int mode) override;
    uint8_t* GetArcPartDependences() override;
    uint32_t CheckIntegrity() override;
    uint32_t DeleteArchive(int mode) override;
    char* OldExcludesCompatibility_LoadExcludesFile(PtrsList<MaskItem>* masks) override;
    uint32_t DirectAccessInit(CHDArchive* library, const imgref_* ref);
    uint32_t SavePFM(CHDArchive* library, const imgref_* ref, int toLibrary, int nextToArchive);
    // -- end information --

protected:
    // The archive parameters of an open: reference, callbacks, key.
    void FillOpenParams(archprms_* params);

    CHDArchive* m_pLib = nullptr;
    CHDArchive* m_pBaseLib = nullptr;
    imgref_* m_pBaseRef = nullptr;
    uint32_t m_closeError = 0;
};

// -- references (free functions) --
// Reference records are std::malloc'ed; the caller frees them.
imgref_* CreateEmptyRef(const char* name);
imgref_* CreateEmptyRef3(const char* indexName, const char* name, ARCHIV_GUID guid, int byName,
                         const char* label);
imgref_* ReCreateEmptyRef3(const imgref_* ref, const char* indexName, const char* name, int byName);
// The label text at the record's text area.
const char* imgRefLabel(const imgref_* ref);
// A copy of a reference record (its length bytes), null for null.
imgref_* CopyArcRef(const imgref_* ref);
// The location record for a reference (std::free); null for null.
_PATH_PARAMS* getPathParams(const imgref_* ref, CModelRoot* manager);
uint32_t changeRef(imgref_* ref, const _PATH_PARAMS* params, CModelRoot* manager);
// Asks the caller (question 257) for a volume's place until it gives one
// of the same extension; 0 or 0x10091.
uint32_t ArcStub1GetFileToRead(imgref_* ref, CModelRoot* manager, CArchive* archive,
                               _NetCredentials* credentials);
uint32_t GetArcFileToRead(CModelRoot* manager, imgref_* ref, uint8_t location, CArchive** out,
                          CArchive* archive, const char* password,
                          const _NetCredentials* credentials);
CBackupIndexBlock* CreateIndexBlock(CModelRoot* manager, CPartition* host, const imgref_* ref,
                                    int mode, const _NetCredentials* credentials, uint32_t* error,
                                    int noMerge);

// Rebuilds a path under another root by its deepest shared component.
class CPathRelocator {
public:
    static constexpr size_t kRoom = 1024;
    bool ParsePair(const char* sourceRoot, const char* targetRoot);
    const char* MakePath(const char* path, const char* base);

private:
    char m_source[kRoom] = {};
    char m_target[kRoom] = {};
    uint32_t m_sourceStarts[kRoom] = {};
    uint32_t m_targetStarts[kRoom] = {};
    uint32_t m_sourceCount = 0;
    uint32_t m_targetCount = 0;
    char m_out[kRoom] = {};
};

// -- volume callbacks and removable media --
// The container's owner callback; `context` is the CNewArchive.
uint32_t insertDiskCallback(uint32_t code, void* arg, void* context, void* result, void* extra);
// Gives no key: the password travels in the archive parameters.
uint32_t getPasswordCallback(uint8_t* key, uint32_t one, void* context);
// Burn-session events to progress lines and questions.
int32_t generalCdbCB(uint32_t code, void* context, void* first, void* second, const char* text);
// The file object of a volume by the reference's location kind.
CNAFile* CreateArcFileInternal(const imgref_* ref, CArchive* archive, uint32_t flags,
                               uint32_t* error);
inline uint32_t CheckArcFileInternal() {
    return 0;
}
// Ejects the CD/DVD mounted at the path's folder, if any.
void ArcStub1EjectCD(const char* path);
inline uint32_t ArcStub1IsCDMounted(const char*) {
    return 1;
}

// -- block I/O and statistics --
uint32_t ArcStatWriteBlock(CArchive* archive, uint32_t multiplier, imgblk_* block, void* data,
                           uint8_t* extra, _PROGRESS_RW_STATISTIC* statistic, float from, float to,
                           const CTimeStat* stopwatch, int count);
// The used-cluster bitmap of a partition archive, widened to whole archive
// blocks: *bitmap (past an 8-byte head) and its bit count.
uint32_t CreateArchiveBitmap(CArchive* archive, uint64_t* bits, uint8_t** bitmap);
void DestroyArchiveBitmap(uint8_t* bitmap);

class CArcList : public CBaseObj {
public:
    explicit CArcList(CModelRoot* manager);
    CArcList(const CArcList&) = delete;
    CArcList& operator=(const CArcList&) = delete;
    ~CArcList() override;

    // The engine's list (the first one made), or null.
    static CArcList* Engine();

    // The listed archive the reference names, else a new one made for it;
    // null with the list's last error set.
    CArchive* GetArcHandle(CPartition* host, const imgref_* ref, const char* password,
                           const _NetCredentials* credentials, int validate, int media);
    uint32_t AddArcToList(CArchive* archive);
    uint32_t AddArcHandle(CArchive* archive);
    bool Present(const CArchive* archive) const;
    CArchive* GetArcHandleByFilename(const char* name) const;
    CArchive* GetArcHandleByGUID(uint64_t guid) const;
    // Closes it once, destroys it and drops it: 0.
    uint32_t DelArcFromList(CArchive* archive);
    uint32_t DeleteArcHandle(CArchive* archive);
    // Destroys every archive and leaves the list empty.
    void FreeArcsList();
    // Closes the open files of every archive.
    void CloseArcsList();
    // Listed archives whose parent goes away lose it rather than keep a
    // pointer to freed memory.
    void ForgetParent(const CArchive* parent);
    uint32_t SortPartitionsByStart();
    size_t GetCount() const { return m_count; }
    // The archive at a position from the front, or null.
    CArchive* At(size_t index) const;

    // Takes an archive into the list, which owns it from then on: the
    // handle that names it in act records, 0 for null.
    uint64_t Add(CArchive* archive);
    // The listed archive of that handle, or null.
    CArchive* Find(uint64_t handle) const;
    CModelRoot* GetManager() const { return m_pManager; }

private:
    struct Node {
        Node* next;
        Node* prev;
        CArchive* archive;
        uint64_t handle;
    };
    Node* FindNode(const CArchive* archive) const;
    void Unlink(Node* node);

    Node* m_pFirst = nullptr;
    Node* m_pLast = nullptr;
    uint32_t m_count = 0;
    CModelRoot* m_pManager;
};
