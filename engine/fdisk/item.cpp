/*
 * Gives the items of the tree their memory, reference count, sibling order and observers. The
 * children of an item form a circular doubly linked list: the parent's m_children is the head,
 * each child joins with its m_link, and the navigation methods turn arrival at the head into null.
 * An item is born with one reference, which ReleaseAll gives up when it takes the item out of the
 * tree.
 */
#include "fdisk/item.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {

void TreeTrace(api::IBaseLog* log, const char* format, ...) {
    if (log == nullptr || !log->CanTrace(kTreeTraceMask)) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes out through "%s", so a percent sign in it is not read as a format
    // again. Text beyond 1023 characters was cut above.
    log->Trace(kTreeTraceMask, kTreeTraceIndent, "%s", text);
}

namespace {
constexpr size_t kObjectHeader = 16;  // keeps the object 16-byte aligned
}

// Being noexcept, a null result makes the new expression skip the constructor, so NewObject
// answers null when memory runs out.
void* CMemObject::operator new(size_t size, api::IBaseMemoryManager* mm) noexcept {
    if (mm == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(mm->Malloc(size + kObjectHeader, api::kMallocZero));
    if (block == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<api::IBaseMemoryManager**>(block) = mm;
    return block + kObjectHeader;
}

void CMemObject::operator delete(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    // Steps back to the address Malloc gave. The manager is read from there because the object,
    // with its m_mm, is already destroyed.
    auto* block = static_cast<unsigned char*>(p) - kObjectHeader;
    (*reinterpret_cast<api::IBaseMemoryManager**>(block))->Free(block);
}

CItem::CItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager)
    : m_mm(mm), m_log(log), m_manager(manager) {
    // An empty ring points at itself, so Unlink also works on an item that was never inserted.
    m_children = {&m_children, &m_children, nullptr};
    m_link = {&m_link, &m_link, this};
}

CItem::~CItem() {
    while (m_notify != nullptr) {
        NotifyNode* node = m_notify;
        m_notify = node->next;
        m_mm->Free(node);
    }
    // Children someone still holds must not point at a parent that is gone.
    while (CItem* child = FirstChild()) {
        // Unlink moves FirstChild on to the next child, which is what ends this loop.
        child->Unlink();
    }
    Unlink();
}

uint32_t CItem::AddRef() {
    return m_ref++;
}

uint32_t CItem::Release() {
    // The count is copied because m_ref is gone once the object deletes itself.
    const uint32_t left = --m_ref;
    if (left == 0) {
        delete this;
    }
    return left;
}

uint32_t CItem::GetRef() {
    return m_ref;
}

CItem* CItem::FirstChild() const {
    return m_children.next == &m_children ? nullptr : m_children.next->owner;
}

CItem* CItem::LastChild() const {
    return m_children.prev == &m_children ? nullptr : m_children.prev->owner;
}

CItem* CItem::Next() const {
    // The ring closes at the parent's head, so meeting it means this is the last child; without a
    // parent there is no head to compare with.
    if (m_parent == nullptr || m_link.next == &m_parent->m_children) {
        return nullptr;
    }
    return m_link.next->owner;
}

CItem* CItem::Prev() const {
    if (m_parent == nullptr || m_link.prev == &m_parent->m_children) {
        return nullptr;
    }
    return m_link.prev->owner;
}

uint32_t CItem::ChildCount() const {
    uint32_t n = 0;
    for (const Link* l = m_children.next; l != &m_children; l = l->next) {
        ++n;
    }
    return n;
}

IFDiskItem* CItem::GetChild() {
    return FirstChild();
}
IFDiskItem* CItem::GetParent() {
    return m_parent;
}
IFDiskItem* CItem::GetNext() {
    return Next();
}
IFDiskItem* CItem::GetPrev() {
    return Prev();
}
IFDiskManager* CItem::GetFDiskManager() {
    return m_manager;
}

// The place before the head is the end of the list: with children A and B, the new item goes
// between B and the head. The old last child is reached through head->prev, so that pointer is
// changed last.
void CItem::AppendTo(CItem* parent) {
    m_parent = parent;
    Link* head = &parent->m_children;
    m_link.prev = head->prev;
    m_link.next = head;
    head->prev->next = &m_link;
    head->prev = &m_link;
}

void CItem::InsertBefore(CItem* sibling) {
    m_parent = sibling->m_parent;
    m_link.next = &sibling->m_link;
    m_link.prev = sibling->m_link.prev;
    sibling->m_link.prev->next = &m_link;
    sibling->m_link.prev = &m_link;
}

void CItem::InsertAfter(CItem* sibling) {
    m_parent = sibling->m_parent;
    m_link.prev = &sibling->m_link;
    m_link.next = sibling->m_link.next;
    sibling->m_link.next->prev = &m_link;
    sibling->m_link.next = &m_link;
}

void CItem::Unlink() {
    m_link.prev->next = m_link.next;
    m_link.next->prev = m_link.prev;
    // Pointing at itself again makes a second Unlink harmless; ReleaseAll unlinks an item and its
    // destructor does so once more.
    m_link.next = m_link.prev = &m_link;
    m_parent = nullptr;
}

api::Result CItem::AddNotify(IFDiskNotify* notify) {
    if (notify == nullptr) {
        return LogError(m_log, api::kErrInvalid, kSrcItem);
    }
    auto* node = static_cast<NotifyNode*>(m_mm->Malloc(sizeof(NotifyNode), api::kMallocZero));
    if (node == nullptr) {
        return LogError(m_log, api::kErrNoMemory, kSrcItem);
    }
    // Only the pointer is kept, so the observer must live until it is removed. One added twice is
    // called twice, and RemoveNotify takes out one registration per call.
    node->object = notify;
    node->next = m_notify;
    m_notify = node;
    return api::kOk;
}

api::Result CItem::RemoveNotify(IFDiskNotify* notify) {
    for (NotifyNode** at = &m_notify; *at != nullptr; at = &(*at)->next) {
        if ((*at)->object == notify) {
            NotifyNode* node = *at;
            *at = node->next;
            m_mm->Free(node);
            return api::kOk;
        }
    }
    return api::kErrInvalid;
}

uint32_t CItem::NotifyAll(FDISK_NOTIFICATION code, void* data) {
    uint32_t n = 0;
    // The latest registration is called first. The next pointer is read after the call, so an
    // observer must not remove its own node from within Notify.
    for (NotifyNode* node = m_notify; node != nullptr; node = node->next) {
        node->object->Notify(code, data);
        ++n;
    }
    return n;
}

// Works depth first, so children go before their parent. An item with two childless children
// answers 3, or 2 with keepSelf.
uint32_t CItem::ReleaseAll(bool notify, bool keepSelf) {
    uint32_t released = 0;
    while (CItem* child = FirstChild()) {
        released += child->ReleaseAll(notify, false);
    }
    if (!keepSelf) {
        if (notify) {
            // Observers are told before Unlink, while the item's parent and neighbours can still
            // be reached.
            NotifyAll(FDISK_NOTIFY_RELEASED, this);
        }
        Unlink();
        ++released;
        // This may delete the item, so only the local count is used afterwards.
        Release();
    }
    return released;
}

api::Result CItem::CreateRWBlock(api::IDeviceRWBlock** out, bool) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrInvalid;
}

api::Result CItem::IoCtl(uint32_t, const void*, size_t, void*, size_t, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    return api::kErrInvalid;
}

api::Result CItem::GetInfo(FDISK_ITEM*) {
    return api::kErrInvalid;
}

api::IDeviceRWBlock* CItem::GetDiskRWBlock() {
    return nullptr;
}

api::Result CItem::AnswerInfo(void* out, size_t outSize, size_t* returned, size_t size) {
    if (!OutputFits(out, outSize, size)) {
        return api::kErrBufferTooSmall;
    }
    // Zeroed first, so fields that GetInfo leaves alone reach the caller as zero. `size` may cut
    // the structure short but must not exceed sizeof(FDISK_ITEM).
    FDISK_ITEM info{};
    GetInfo(&info);
    std::memcpy(out, &info, size);
    if (returned != nullptr) {
        *returned = size;
    }
    return api::kOk;
}

}  // namespace fdisk
