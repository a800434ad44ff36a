// The base of every item of the tree: reference count, place among its
// parent's children, registered observers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "fdisk/fdisk_tree.h"

namespace fdisk {

inline constexpr const char* kSrcItem = "fdisk/src/item";
inline constexpr const char* kSrcFDiskApi = "fdisk/src/fdiskapi";

// Tree-building traces: mask 16, indent 6.
inline constexpr uint32_t kTreeTraceMask = 16;
inline constexpr int32_t kTreeTraceIndent = 6;
void TreeTrace(api::IBaseLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Objects of the library live in the memory of the manager they were made
// with; the manager is kept in front of the object so that deleting through
// any base returns the block to it. (The library is handed the base memory
// interface only, which api::CMemBased does not take.)
class CMemObject {
public:
    static void* operator new(size_t size, api::IBaseMemoryManager* mm) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, api::IBaseMemoryManager*) noexcept { operator delete(p); }

protected:
    ~CMemObject() = default;
};

template <class T, class... Args>
T* NewObject(api::IBaseMemoryManager* mm, Args&&... args) {
    return new (mm) T(std::forward<Args>(args)...);
}

class CItem : public IFDiskItem, public CMemObject {
public:
    // Not in a list until AppendTo or an insertion places it.
    CItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager);
    ~CItem() override;
    CItem(const CItem&) = delete;
    CItem& operator=(const CItem&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetRef() override;
    IFDiskItem* GetChild() override;
    IFDiskItem* GetParent() override;
    IFDiskItem* GetNext() override;
    IFDiskItem* GetPrev() override;
    IFDiskManager* GetFDiskManager() override;
    api::Result AddNotify(IFDiskNotify* notify) override;
    api::Result RemoveNotify(IFDiskNotify* notify) override;
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;
    api::IDeviceRWBlock* GetDiskRWBlock() override;

    virtual uint32_t ItemType() const { return 0; }

    // Releases the children (and, unless keepSelf, this item) from the
    // tree; each item released leaves its parent's list even when someone
    // else still holds a reference. Answers the number of items released.
    uint32_t ReleaseAll(bool notify, bool keepSelf);
    uint32_t NotifyAll(FDISK_NOTIFICATION code, void* data);

    CItem* Parent() const { return m_parent; }
    CItem* FirstChild() const;
    CItem* LastChild() const;
    CItem* Next() const;
    CItem* Prev() const;
    uint32_t ChildCount() const;

    // List edits; the item must not be in a list already. The parent
    // follows the list the item is in.
    void AppendTo(CItem* parent);
    void InsertBefore(CItem* sibling);
    void InsertAfter(CItem* sibling);
    // Takes the item out of its parent's list (the tree's reference stays).
    void Unlink();

    bool Modified() const { return m_modified != 0; }
    void SetModified(bool on) { m_modified = on ? 1 : 0; }

    api::IBaseMemoryManager* MemMgr() const { return m_mm; }
    api::IBaseLog* Log() const { return m_log; }

    // Answers GET_INFO with the first `size` bytes of what GetInfo fills.
    api::Result AnswerInfo(void* out, size_t outSize, size_t* returned, size_t size);

protected:
    struct Link {
        Link* next;
        Link* prev;
        CItem* owner;  // null for a list head
    };
    struct NotifyNode {
        NotifyNode* next;
        IFDiskNotify* object;
    };
    static_assert(sizeof(NotifyNode) == 16);

    api::IBaseMemoryManager* m_mm;
    uint32_t m_ref = 1;
    api::IBaseLog* m_log;
    IFDiskManager* m_manager;
    CItem* m_parent = nullptr;
    Link m_children;
    Link m_link;
    NotifyNode* m_notify = nullptr;
    uint8_t m_modified = 0;
};

// Checks a control code's output buffer; the returned size is cleared first.
inline bool OutputFits(void* out, size_t outSize, size_t need) {
    return out != nullptr && outSize >= need;
}

inline api::Result AnsweredSize(size_t* returned, size_t n) {
    if (returned != nullptr) {
        *returned = n;
    }
    return api::kOk;
}

inline api::Result AnswerU32(void* out, size_t outSize, size_t* returned, uint32_t value) {
    if (!OutputFits(out, outSize, 4)) {
        return api::kErrBufferTooSmall;
    }
    std::memcpy(out, &value, 4);
    return AnsweredSize(returned, 4);
}

}  // namespace fdisk
