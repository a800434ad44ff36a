// The root of every disk-model object, and the ordered list of child
// objects that managers, computers, disks and extended partitions keep.
// The model is single-threaded: it is built and used on the thread that
// runs the current act.
#pragma once

#include <cstdint>

#include "act_records.h"
#include "core/api/result_codes.h"

class CContainer;
class CPartition;
class CModelRoot;

#pragma pack(push, 1)
// A comment record as callers hand it over; 24 bytes.
struct _OBJECT_COMMENT {
    uint8_t tag[8];  // the caller's, copied along
    uint8_t* data;
    uint32_t kind;
    uint32_t length;  // bytes
};
#pragma pack(pop)
static_assert(sizeof(_OBJECT_COMMENT) == 24);

// An owned copy of one comment record and its bytes.
class CComment {
public:
    CComment() = default;
    CComment(const CComment&) = delete;
    CComment& operator=(const CComment&) = delete;
    ~CComment() { Clear(); }

    // A record of length 0 empties the comment.
    uint32_t Set(const _OBJECT_COMMENT* record);
    // A buffer too short gets 0x1001A with the needed length and kind; a
    // null buffer gets 0x10060 with them. The caller's tag is not written.
    uint32_t Get(_OBJECT_COMMENT* record) const;
    // The stored record (its data owned by the comment), or null.
    const _OBJECT_COMMENT* Peek() const { return m_record; }

private:
    void Clear();
    _OBJECT_COMMENT* m_record = nullptr;
};

// Object kinds.
inline constexpr uint32_t kObjManager = 3;
inline constexpr uint32_t kObjComputer = 4;
inline constexpr uint32_t kObjDisk = 5;
inline constexpr uint32_t kObjBasicVolume = 6;
inline constexpr uint32_t kObjDynamicVolume = 7;
inline constexpr uint32_t kObjExtended = 8;
inline constexpr uint32_t kObjFileSystem = 9;

// The four bytes "VOBJ" read as a little-endian word.
inline constexpr uint32_t kObjSignature = 0x4A424F56;

class CBaseObj {
public:
    static constexpr uint32_t kNotValid = api::kEngObjNotValid;
    explicit CBaseObj(int kind);
    CBaseObj(const CBaseObj&) = delete;
    CBaseObj& operator=(const CBaseObj&) = delete;
    virtual ~CBaseObj();

    virtual uint32_t GetNotValidError();
    virtual uint32_t GetLastError();
    virtual bool IsLockEnable();
    virtual uint32_t SetComment(const _OBJECT_COMMENT* c) { return m_comment.Set(c); }
    virtual uint32_t SetComment2(const _OBJECT_COMMENT* c) { return m_comment2.Set(c); }
    virtual uint32_t GetComment(_OBJECT_COMMENT* c) { return m_comment.Get(c); }
    virtual uint32_t GetComment2(_OBJECT_COMMENT* c) { return m_comment2.Get(c); }
    // Both comments of `source`; the result of the second copy.
    virtual uint32_t CopyComments(CBaseObj* source);
    // Objects without an identifier answer 0x10093.
    virtual uint32_t GetID(ObjID_tag* id);
    virtual CModelRoot* GetStubMan();
    virtual void SetStubMan(CModelRoot* manager);
    virtual void SetContainer(CContainer* container);
    virtual uint32_t CheckLock(unsigned int how);
    // Sector-archive hooks; the archive acts provide them.
    virtual uint32_t Vbf_ArcBackupObj(void* archive, void* params);
    virtual uint64_t Vbf_ArcGetBackupObjSizeBytes(void* params);
    virtual uint64_t Vbf_ArcPredictBackupObjSizeBytes(void* params);
    // True when the object belongs to the first manager of the chain.
    virtual bool IsPhysical();

    // For the model's own pointers: not null and carrying the signature.
    // Values from callers are resolved through FromHandle, never through
    // this test.
    static bool Valid(const CBaseObj* obj) { return obj && obj->m_signature == kObjSignature; }
    static bool IsCompObj(uint32_t kind) { return kind == kObjComputer; }
    static bool IsDiskObj(uint32_t kind) { return kind == kObjDisk; }
    static bool IsPartObj(uint32_t kind) { return kind >= kObjBasicVolume && kind <= kObjExtended; }
    static bool IsVolumeObj(uint32_t kind) { return kind == kObjDynamicVolume; }
    bool IsCompObj() const { return IsCompObj(m_kind); }
    bool IsDiskObj() const { return IsDiskObj(m_kind); }
    bool IsPartObj() const { return IsPartObj(m_kind); }
    bool IsVolumeObj() const { return IsVolumeObj(m_kind); }

    // The handle callers hold: a slot of the registry of live objects and
    // its generation. Never 0; no two objects of a process share one.
    uint64_t GetHandle() const { return m_handle; }
    // The live object a handle names, or null for a handle of a destroyed
    // object or a value that was never a handle.
    static CBaseObj* FromHandle(uint64_t handle);

    // The object this one stands for across steps (itself unless a step
    // copy took over its source's).
    CBaseObj* GetIdentity() const { return m_pIdentity; }
    // A step copy stands for its source: same object number and identity.
    void TakeIdentity(const CBaseObj* source) {
        m_objectNumber = source->m_objectNumber;
        m_pIdentity = source->m_pIdentity;
    }

    uint32_t GetKind() const { return m_kind; }
    int32_t GetObjectNumber() const { return m_objectNumber; }
    CContainer* GetContainer() const { return m_pContainer; }
    void SetLastError(uint32_t code) { m_lastError = code; }

    // Writes to disks are allowed (physical mode); 0 in virtual mode.
    static uint32_t m_writeEnable;
    // Partition locking is in force while above 0.
    static int32_t m_lockEnable;

protected:
    uint32_t m_signature;
    uint32_t m_kind;
    int32_t m_objectNumber;
    CBaseObj* m_pIdentity;
    CComment m_comment;
    CComment m_comment2;
    CModelRoot* m_pStubMan = nullptr;
    CContainer* m_pContainer = nullptr;
    uint32_t m_lastError = 0;

private:
    uint64_t m_handle;
};

// Process-wide object numbers; starts at 1 and is never reused.
extern int32_t g_IDsCounter;

struct _LIST_ITEM {
    _LIST_ITEM* prev;
    _LIST_ITEM* next;
    CBaseObj* obj;
};

class CContainer : public CBaseObj {
public:
    explicit CContainer(int kind) : CBaseObj(kind) {}
    // Unlinks the children left; owners delete theirs first.
    ~CContainer() override;

    uint32_t GetEntries() const { return m_count; }
    CBaseObj* GetHead() const { return m_head ? m_head->obj : nullptr; }
    CBaseObj* GetTail() const { return m_tail ? m_tail->obj : nullptr; }
    // The object after `obj` (the first for null); null at the end, and for
    // an object not in the list, which also sets the last error 0x10060.
    CBaseObj* GetNextObj(CBaseObj* obj);
    CBaseObj* GetPrevObj(CBaseObj* obj);
    _LIST_ITEM* GetItem(CBaseObj* obj) const;

    uint32_t AddHead(CBaseObj* obj);
    uint32_t AddTail(CBaseObj* obj);
    // Inserts obj after `after`; a null `after` puts it first.
    uint32_t AddAfter(CBaseObj* obj, CBaseObj* after);
    // Inserts obj before `before`; a null `before` puts it last.
    uint32_t AddBefore(CBaseObj* obj, CBaseObj* before);
    _LIST_ITEM* GetNextItem(_LIST_ITEM* item) const { return item ? item->next : m_head; }
    _LIST_ITEM* GetPrevItem(_LIST_ITEM* item) const { return item ? item->prev : m_tail; }
    static CBaseObj* GetObjectByItem(const _LIST_ITEM* item) { return item ? item->obj : nullptr; }
    uint32_t RemoveEntry(CBaseObj* obj);
    uint32_t DeleteEntry(CBaseObj* obj);
    uint32_t RemoveAllEntries();
    uint32_t DeleteAllEntries();

    // 0-based position, 0xFFFFFFFF when absent.
    virtual uint32_t GetObjNumber(CBaseObj* obj);
    virtual CBaseObj* GetObjectByNumber(unsigned int number);

private:
    void Link(_LIST_ITEM* item, _LIST_ITEM* after);
    void Unlink(_LIST_ITEM* item);

    _LIST_ITEM* m_head = nullptr;
    _LIST_ITEM* m_tail = nullptr;
    uint32_t m_count = 0;
};

// The file system's view of a partition: a copy of the partition's
// information record and the object that stands for it on disk.
class CFileSystem : public CBaseObj {
public:
    explicit CFileSystem(CPartition* partition);
    ~CFileSystem() override = default;

    // Takes the record; with a source (the object a step copy copies) its
    // physical object, otherwise probes the partition.
    virtual uint32_t Create(const _PARTITION_INFO* info, CFileSystem* source);
    // Drops the physical link and the record; the object stays.
    virtual void Destroy();
    virtual uint32_t GetInfo(_PARTITION_INFO* info);
    virtual uint32_t SetInfo(const _PARTITION_INFO* info);
    virtual CFileSystem* GetPhysicalFS() { return m_pPhysical; }
    virtual void SetPhysicalFS(CFileSystem* physical);
    virtual bool IsPhysicalFS() { return m_pPhysical == this; }
    virtual CPartition* GetPartition() { return m_pPartition; }
    virtual _PARTITION_INFO* GetInfoPtr() { return &m_info; }

private:
    _PARTITION_INFO m_info{};
    CPartition* m_pPartition;
    CFileSystem* m_pPhysical = nullptr;
};

// Online patching; this system has none, so every caller takes its path
// without it.
class CHotPat {
public:
    static bool IsAvailable(bool) { return false; }
    static uint32_t Create(CHotPat**);
    static void Destroy(CHotPat* hotPat) { delete hotPat; }
    static uint32_t m_HotPatFlags;
};
