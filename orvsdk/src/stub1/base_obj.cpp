#include "base_obj.h"

#include <new>

#include "core/api/result_codes.h"
#include "stub1man.h"

uint32_t CBaseObj::m_writeEnable = 0;
int32_t CBaseObj::m_lockEnable = 0;
int32_t g_IDsCounter = 1;

CBaseObj::CBaseObj(int kind)
    : m_signature(kObjSignature),
      m_kind(uint32_t(kind)),
      m_objectNumber(g_IDsCounter++),
      m_pIdentity(this) {}

// A stale pointer must fail Valid() even while its memory is readable.
CBaseObj::~CBaseObj() {
    m_signature = 0;
}

uint32_t CBaseObj::GetNotValidError() {
    return 0x11006;
}
uint32_t CBaseObj::GetLastError() {
    return m_lastError;
}
bool CBaseObj::IsLockEnable() {
    return m_lockEnable > 0;
}
uint32_t CBaseObj::GetID(ObjID_tag*) {
    return 0x10093;
}
CStubMan* CBaseObj::GetStubMan() {
    return m_pStubMan;
}
void CBaseObj::SetStubMan(CStubMan* manager) {
    m_pStubMan = manager;
}
void CBaseObj::SetContainer(CContainer* container) {
    m_pContainer = container;
}
uint32_t CBaseObj::CheckLock(unsigned int) {
    return 0;
}

bool CBaseObj::IsPhysical() {
    return CStubMan::Valid(m_pStubMan) && m_pStubMan->GetPrevMan() == nullptr;
}

CContainer::~CContainer() {
    while (m_head) {
        _LIST_ITEM* item = m_head;
        Unlink(item);
        delete item;
    }
}

_LIST_ITEM* CContainer::GetItem(CBaseObj* obj) const {
    if (obj == nullptr) {
        return nullptr;
    }
    for (_LIST_ITEM* i = m_head; i; i = i->next) {
        if (i->obj == obj) {
            return i;
        }
    }
    return nullptr;
}

CBaseObj* CContainer::GetNextObj(CBaseObj* obj) {
    if (obj == nullptr) {
        return GetHead();
    }
    _LIST_ITEM* item = GetItem(obj);
    if (item == nullptr) {
        m_lastError = api::kEngBadParam;
        return nullptr;
    }
    return item->next ? item->next->obj : nullptr;
}

CBaseObj* CContainer::GetPrevObj(CBaseObj* obj) {
    if (obj == nullptr) {
        return GetTail();
    }
    _LIST_ITEM* item = GetItem(obj);
    if (item == nullptr) {
        m_lastError = api::kEngBadParam;
        return nullptr;
    }
    return item->prev ? item->prev->obj : nullptr;
}

void CContainer::Link(_LIST_ITEM* item, _LIST_ITEM* after) {
    item->prev = after;
    item->next = after ? after->next : m_head;
    if (item->next) {
        item->next->prev = item;
    } else {
        m_tail = item;
    }
    if (after) {
        after->next = item;
    } else {
        m_head = item;
    }
    ++m_count;
    item->obj->SetContainer(this);
}

void CContainer::Unlink(_LIST_ITEM* item) {
    if (item->prev) {
        item->prev->next = item->next;
    } else {
        m_head = item->next;
    }
    if (item->next) {
        item->next->prev = item->prev;
    } else {
        m_tail = item->prev;
    }
    --m_count;
    item->obj->SetContainer(nullptr);
}

uint32_t CContainer::AddAfter(CBaseObj* obj, CBaseObj* after) {
    if (obj == nullptr) {
        return api::kEngBadParam;
    }
    _LIST_ITEM* at = nullptr;
    if (after != nullptr) {
        at = GetItem(after);
        if (at == nullptr) {
            return api::kEngBadParam;
        }
    }
    auto* item = new (std::nothrow) _LIST_ITEM{nullptr, nullptr, obj};
    if (item == nullptr) {
        return api::kEngNoMemory;
    }
    Link(item, at);
    return 0;
}

uint32_t CContainer::AddHead(CBaseObj* obj) {
    return AddAfter(obj, nullptr);
}

uint32_t CContainer::AddTail(CBaseObj* obj) {
    if (obj == nullptr) {
        return api::kEngBadParam;
    }
    return m_tail ? AddAfter(obj, m_tail->obj) : AddAfter(obj, nullptr);
}

uint32_t CContainer::RemoveEntry(CBaseObj* obj) {
    _LIST_ITEM* item = GetItem(obj);
    if (item == nullptr) {
        return api::kEngBadParam;
    }
    Unlink(item);
    delete item;
    return 0;
}

uint32_t CContainer::DeleteEntry(CBaseObj* obj) {
    uint32_t r = RemoveEntry(obj);
    if (r == 0) {
        delete obj;
    }
    return r;
}

uint32_t CContainer::RemoveAllEntries() {
    while (m_head) {
        RemoveEntry(m_head->obj);
    }
    return m_count;
}

uint32_t CContainer::DeleteAllEntries() {
    while (m_head) {
        DeleteEntry(m_head->obj);
    }
    return m_count;
}

uint32_t CContainer::GetObjNumber(CBaseObj* obj) {
    uint32_t n = 0;
    for (_LIST_ITEM* i = m_head; i; i = i->next, ++n) {
        if (obj != nullptr && i->obj == obj) {
            return n;
        }
    }
    return 0xFFFFFFFF;
}

CBaseObj* CContainer::GetObjectByNumber(unsigned int number) {
    _LIST_ITEM* i = m_head;
    for (unsigned int n = 0; i && n < number; ++n) {
        i = i->next;
    }
    return i ? i->obj : nullptr;
}
