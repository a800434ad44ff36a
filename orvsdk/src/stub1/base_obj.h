// The root of every disk-model object, and the ordered list of child
// objects that managers, computers, disks and extended partitions keep.
// The model is single-threaded: it is built and used on the thread that
// runs the current act.
#pragma once

#include <cstdint>

#include "act_records.h"

class CContainer;
class CStubMan;

// Object kinds.
inline constexpr uint32_t kObjManager = 3;
inline constexpr uint32_t kObjComputer = 4;
inline constexpr uint32_t kObjDisk = 5;
inline constexpr uint32_t kObjBasicVolume = 6;
inline constexpr uint32_t kObjDynamicVolume = 7;
inline constexpr uint32_t kObjExtended = 8;

// The four bytes "VOBJ" read as a little-endian word.
inline constexpr uint32_t kObjSignature = 0x4A424F56;

class CBaseObj {
public:
    explicit CBaseObj(int kind);
    CBaseObj(const CBaseObj&) = delete;
    CBaseObj& operator=(const CBaseObj&) = delete;
    virtual ~CBaseObj();

    virtual uint32_t GetNotValidError();
    virtual uint32_t GetLastError();
    virtual bool IsLockEnable();
    // Objects without an identifier answer 0x10093.
    virtual uint32_t GetID(ObjID_tag* id);
    virtual CStubMan* GetStubMan();
    virtual void SetStubMan(CStubMan* manager);
    virtual void SetContainer(CContainer* container);
    virtual uint32_t CheckLock(unsigned int how);
    // True when the object belongs to the first manager of the chain.
    virtual bool IsPhysical();

    // A live engine object: not null and carrying the signature.
    static bool Valid(const CBaseObj* obj) { return obj && obj->m_signature == kObjSignature; }
    static bool IsPartObj(uint32_t kind) { return kind >= kObjBasicVolume && kind <= kObjExtended; }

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
    CStubMan* m_pStubMan = nullptr;
    CContainer* m_pContainer = nullptr;
    uint32_t m_lastError = 0;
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
