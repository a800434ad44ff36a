#include "base_obj.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "model_root.h"
#include "part.h"

uint32_t CBaseObj::m_writeEnable = 0;
int32_t CBaseObj::m_lockEnable = 0;
int32_t g_IDsCounter = 1;
uint32_t CHotPat::m_HotPatFlags = 3;

namespace {

// The registry of live objects. A handle is the slot index + 1 in its low
// word and the slot's generation in its high word; a slot's generation
// moves on when its object dies, so the handle of a destroyed object never
// names the object later built in the same slot or at the same address.
struct Slot {
    CBaseObj* obj;
    uint32_t generation;
};

struct Registry {
    std::vector<Slot> slots;
    std::vector<uint32_t> free;
};

// Never destroyed: objects may outlive the static destructors.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

uint64_t Register(CBaseObj* obj) {
    Registry& r = TheRegistry();
    uint32_t index;
    if (!r.free.empty()) {
        index = r.free.back();
        r.free.pop_back();
        r.slots[index].obj = obj;
    } else {
        index = uint32_t(r.slots.size());
        r.slots.push_back({obj, 1});
    }
    return uint64_t{r.slots[index].generation} << 32 | (uint64_t{index} + 1);
}

void Unregister(uint64_t handle) {
    Registry& r = TheRegistry();
    uint32_t index = uint32_t(handle) - 1;
    Slot& slot = r.slots[index];
    slot.obj = nullptr;
    // Generation 0 is never handed out, so 0 stays no handle.
    slot.generation = slot.generation == 0xFFFFFFFF ? 1 : slot.generation + 1;
    r.free.push_back(index);
}

}  // namespace

CBaseObj::CBaseObj(int kind)
    : m_signature(kObjSignature),
      m_kind(uint32_t(kind)),
      m_objectNumber(g_IDsCounter++),
      m_pIdentity(this),
      m_handle(Register(this)) {}

// A stale pointer must fail Valid() even while its memory is readable.
CBaseObj::~CBaseObj() {
    m_signature = 0;
    Unregister(m_handle);
}

CBaseObj* CBaseObj::FromHandle(uint64_t handle) {
    const Registry& r = TheRegistry();
    uint32_t low = uint32_t(handle);
    if (low == 0 || low > r.slots.size()) {
        return nullptr;
    }
    const Slot& slot = r.slots[low - 1];
    return slot.obj != nullptr && slot.generation == uint32_t(handle >> 32) ? slot.obj : nullptr;
}

void CComment::Clear() {
    if (m_record) {
        std::free(m_record->data);
        delete m_record;
        m_record = nullptr;
    }
}

uint32_t CComment::Set(const _OBJECT_COMMENT* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    Clear();
    if (record->length == 0) {
        return 0;
    }
    if (record->data == nullptr) {
        return api::kEngBadParam;
    }
    auto* copy = new (std::nothrow) _OBJECT_COMMENT(*record);
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(record->length));
    if (copy == nullptr || bytes == nullptr) {
        delete copy;
        std::free(bytes);
        return api::kEngNoMemory;
    }
    std::memcpy(bytes, record->data, record->length);
    copy->data = bytes;
    m_record = copy;
    return 0;
}

uint32_t CComment::Get(_OBJECT_COMMENT* record) const {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    if (m_record == nullptr || m_record->length == 0) {
        record->length = 0;
        return 0;
    }
    if (m_record->length > record->length) {
        record->length = m_record->length;
        record->kind = m_record->kind;
        return api::kEngNoMemory;
    }
    record->length = m_record->length;
    record->kind = m_record->kind;
    if (record->data == nullptr) {
        return api::kEngBadParam;
    }
    std::memcpy(record->data, m_record->data, m_record->length);
    return 0;
}

uint32_t CBaseObj::CopyComments(CBaseObj* source) {
    if (source == nullptr) {
        return api::kEngBadParam;
    }
    uint32_t r = 0;
    for (int which = 0; which < 2; ++which) {
        _OBJECT_COMMENT c{};
        r = which == 0 ? source->GetComment(&c) : source->GetComment2(&c);
        uint8_t* buffer = nullptr;
        if (r == api::kEngNoMemory) {
            buffer = static_cast<uint8_t*>(std::malloc(c.length));
            if (buffer == nullptr) {
                r = api::kEngNoMemory;
            } else {
                c.data = buffer;
                r = which == 0 ? source->GetComment(&c) : source->GetComment2(&c);
            }
        }
        if (r == 0) {
            r = which == 0 ? SetComment(&c) : SetComment2(&c);
        }
        std::free(buffer);
    }
    return r;
}

uint32_t CBaseObj::GetNotValidError() {
    return api::kEngObjNotValid;
}
uint32_t CBaseObj::GetLastError() {
    return m_lastError;
}
bool CBaseObj::IsLockEnable() {
    return m_lockEnable > 0;
}
uint32_t CBaseObj::GetID(ObjID_tag*) {
    return api::kEngBadOpCode;
}
CModelRoot* CBaseObj::GetStubMan() {
    return m_pStubMan;
}
void CBaseObj::SetStubMan(CModelRoot* manager) {
    m_pStubMan = manager;
}
void CBaseObj::SetContainer(CContainer* container) {
    m_pContainer = container;
}
uint32_t CBaseObj::CheckLock(unsigned int) {
    return 0;
}

uint32_t CBaseObj::Vbf_ArcBackupObj(void*, void*) {
    return api::kEngBadOpCode;
}
uint64_t CBaseObj::Vbf_ArcGetBackupObjSizeBytes(void*) {
    return 0;
}
uint64_t CBaseObj::Vbf_ArcPredictBackupObjSizeBytes(void*) {
    return 0;
}

bool CBaseObj::IsPhysical() {
    return CModelRoot::Valid(m_pStubMan) && m_pStubMan->GetPrevRoot() == nullptr;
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

uint32_t CContainer::AddBefore(CBaseObj* obj, CBaseObj* before) {
    if (obj == nullptr) {
        return api::kEngBadParam;
    }
    if (before == nullptr) {
        return AddTail(obj);
    }
    _LIST_ITEM* at = GetItem(before);
    if (at == nullptr) {
        return api::kEngBadParam;
    }
    auto* item = new (std::nothrow) _LIST_ITEM{nullptr, nullptr, obj};
    if (item == nullptr) {
        return api::kEngNoMemory;
    }
    Link(item, at->prev);
    return 0;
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

CFileSystem::CFileSystem(CPartition* partition)
    : CBaseObj(kObjFileSystem), m_pPartition(partition) {}

uint32_t CFileSystem::Create(const _PARTITION_INFO* info, CFileSystem* source) {
    if (info != nullptr) {
        m_info = *info;
    }
    if (source != nullptr) {
        m_pPhysical = source->GetPhysicalFS();
        return 0;
    }
    CPartition* p = m_pPartition;
    if (p == nullptr || p->IsFreeSpace() || p->IsExtended()) {
        return 0;
    }
    if (p->GetKind() != kObjDynamicVolume) {
        m_info.set_u64(_PARTITION_INFO::kOffUsedSize, ~uint64_t{0});
    }
    if (m_info.u8(_PARTITION_INFO::kOffPartMbrType) != 0) {
        uint32_t r = p->InitFileSystemData();
        if (r != 0) {
            return r;
        }
    }
    return p->GetInfo(&m_info, 0, 0, 0);
}

void CFileSystem::Destroy() {
    m_pPhysical = nullptr;
    m_info = {};
}

uint32_t CFileSystem::GetInfo(_PARTITION_INFO* info) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    *info = m_info;
    info->set_u32(_PARTITION_INFO::kOffLength, sizeof(_PARTITION_INFO));
    return 0;
}

uint32_t CFileSystem::SetInfo(const _PARTITION_INFO* info) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    m_info = *info;
    return 0;
}

void CFileSystem::SetPhysicalFS(CFileSystem* physical) {
    m_pPhysical = physical;
    if (physical == nullptr) {
        return;
    }
    using I = _PARTITION_INFO;
    const I& from = *physical->GetInfoPtr();
    uint64_t used = from.u64(I::kOffUsedSize);
    uint64_t minimum = from.u64(I::kOffMinSize);
    m_info.set_u64(I::kOffFsSize, from.u64(I::kOffFsSize));
    if (m_pPartition != nullptr) {
        uint64_t cylinder = m_pPartition->GetCylinderSize();
        if (cylinder != 0) {
            minimum = (minimum + cylinder - 1) / cylinder * cylinder;
        }
        uint32_t fromSector = from.u32(I::kOffSectorSize);
        uint32_t ownSector = m_pPartition->GetSectorSize();
        if (ownSector != 0 && fromSector != ownSector) {
            auto convert = [&](uint64_t v) { return (v * fromSector + ownSector - 1) / ownSector; };
            used = convert(used);
            minimum = convert(minimum);
        }
    }
    m_info.set_u64(I::kOffUsedSize, used);
    m_info.set_u64(I::kOffMinSize, minimum);
}

uint32_t CHotPat::Create(CHotPat**) {
    return api::kEngNotImplemented;
}
