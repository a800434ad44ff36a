// The pending operations of a step: storing and freeing them, rewriting a
// stored record's object handles into identifiers, merging a repeated move
// or redistribution across steps, the scoped write switch and the record
// of the partition that refused a lock.
#include <cstring>
#include <initializer_list>
#include <new>

#include "act_record.h"
#include "base_obj.h"
#include "core/api/result_codes.h"
#include "part.h"
#include "stub1man.h"
#include "stub_action.h"

int32_t CStubMan::m_FileLockRestart = 0;

namespace {

using actrec::In;

uint32_t LoadU32(const uint8_t* p, size_t off) {
    return actrec::Load<uint32_t>(p, off);
}

// An object reference of a stored record: the handle's offset and the
// identifier's.
struct Ref {
    size_t handle;
    size_t id;
};

// The references of the acts whose records name their objects at fixed
// places.
struct FixedRefs {
    std::initializer_list<int32_t> acts;
    std::initializer_list<Ref> refs;
};

// Each pair is {handle offset, identifier offset} in bytes from the record's start. The first row
// that lists a code decides, so a code belongs in one row only. Act 513 has its handle at 20 and
// its identifier at 28, the place ShrinkMoveOperations also reads.
const FixedRefs kFixedRefs[] = {
    {{1, 32, 152}, {{0, 8}, {164, 172}}},
    {{9,   11,  19,  27,  29,  130, 131, 145, 146, 175, 176,
      177, 181, 182, 183, 332, 340, 342, 523, 539, 540},
     {{4, 12}}},
    {{20, 24, 25, 36, 147, 187, 192, 269, 304, 327, 341, 346, 516, 521, 525, 544, 548}, {{0, 8}}},
    {{26, 33, 355, 356}, {{0, 8}, {164, 172}}},
    {{30, 299}, {{4, 12}, {168, 176}}},
    {{167}, {{14, 22}}},
    {{178}, {{172, 16}}},
    {{189, 351, 370, 371, 375, 515}, {{0, 8}}},
    {{281}, {{8, 16}}},
    {{291}, {{8, 196}, {16, 352}, {24, 508}, {32, 664}, {0, 40}}},
    {{303}, {{0, 16}}},
    {{513}, {{20, 28}}},
    {{519, 537}, {{156, 0}}},
    {{546}, {{160, 4}}},
    {{770}, {{1, 9}}},
    {{776, 777, 778, 779, 780}, {{13, 21}, {1856, 1864}, {3703, 3711}, {5545, 5553}}},
};

// The identifier of an act record's object reference.
bool IdAt(const _STUBACTION* a, size_t off, ObjID_tag* id) {
    // The length alone does not prove there are bytes: StoreStubAct keeps the caller's length even
    // when it had no record to copy.
    if (a->params == nullptr || a->paramsLength < off + sizeof(ObjID_tag)) {
        return false;
    }
    std::memcpy(id, a->params + off, sizeof *id);
    return true;
}

}  // namespace

// Appends the act at the tail, so the list keeps the order in which acts were stored. A null
// result has two meanings, told apart by the last error: 0 for an act that is not to be kept,
// kEngNoMemory for a failed allocation, which leaves the list as it was.
_STUBACTION* CStubMan::StoreStubAct(int32_t code, void* record, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    // A BitLocker unlock of the running system and a recovery-media act in
    // its immediate form run at once and are never replayed.
    if ((code == 192 && bytes != nullptr && length >= 168 && LoadU32(bytes, 164) != 0) ||
        (code == 780 && bytes != nullptr && length >= 4 &&
         (LoadU32(bytes, 0) == 1 || (length > 3698 && (bytes[3698] & 1) != 0)))) {
        SetLastError(0);
        return nullptr;
    }
    auto* a = new (std::nothrow) _STUBACTION;
    if (a == nullptr) {
        SetLastError(api::kEngNoMemory);
        return nullptr;
    }
    a->actCode = code;
    a->paramsLength = length;
    if (record != nullptr && length != 0) {
        a->params = new (std::nothrow) uint8_t[length];
        if (a->params == nullptr) {
            delete a;
            SetLastError(api::kEngNoMemory);
            return nullptr;
        }
        std::memcpy(a->params, record, length);
    }
    if (m_pActionList == nullptr) {
        m_pActionList = a;
    } else {
        _STUBACTION* tail = m_pActionList;
        while (tail->next != nullptr) {
            tail = tail->next;
        }
        tail->next = a;
        a->prev = tail;
    }
    SetLastError(0);
    return a;
}

void CStubMan::DeleteStubAct(int32_t, void* params) {
    // The copy may hold a password: it leaves no trace in freed memory.
    delete[] static_cast<uint8_t*>(params);
}

void CStubMan::FreeActionList() {
    while (_STUBACTION* a = m_pActionList) {
        m_pActionList = a->next;
        if (a->params != nullptr) {
            // The volatile pointer makes each zero a write the compiler must perform; plain stores
            // just before a delete could be dropped. It must happen before DeleteStubAct, which
            // frees the bytes.
            volatile uint8_t* p = a->params;
            for (uint64_t i = 0; i < a->paramsLength; ++i) {
                p[i] = 0;
            }
        }
        DeleteStubAct(a->actCode, a->params);
        delete a;
    }
}

void CStubMan::PrepareStubActForCommit(_STUBACTION* pending) {
    if (pending == nullptr || pending->params == nullptr) {
        return;
    }
    uint8_t* p = pending->params;
    const uint64_t n = pending->paramsLength;
    auto rewrite = [&](Ref r) {
        // A reference that does not fit wholly in the record is skipped, while the others of the
        // same act are still rewritten.
        if (r.handle + 8 > n || r.id + sizeof(ObjID_tag) > n) {
            return;
        }
        uint64_t handle;
        std::memcpy(&handle, p + r.handle, sizeof handle);
        ObjID_tag id{};
        if (handle != 0 && GetObjID(handle, &id) == 0) {
            std::memcpy(p + r.id, &id, sizeof id);
        }
        // The handle is cleared even when no identifier was found for it; the bytes at the
        // identifier's place then stay. A second pass reads 0 here and keeps the identifier
        // already written.
        std::memset(p + r.handle, 0, 8);
    };
    const int32_t code = pending->actCode;
    for (const FixedRefs& row : kFixedRefs) {
        if (In(code, row.acts)) {
            for (Ref r : row.refs) {
                rewrite(r);
            }
            break;
        }
    }
    if (code == 35 && n >= 4) {
        const uint32_t count = LoadU32(p, 0);
        // Entry k has its handle at 4 + 164k and its identifier at 12 + 164k, so entry 1 uses 168
        // and 176. The record's length bounds the loop as well as its count, and the 64-bit k
        // keeps the product from wrapping.
        for (uint64_t k = 0; k < count && 12 + 164 * k + sizeof(ObjID_tag) <= n; ++k) {
            rewrite({size_t(4 + 164 * k), size_t(12 + 164 * k)});
        }
    }
}

// Returns 1 when two acts of the same kind on the same partition can count as one, else 0 with
// both records untouched. For act 544 a match changes nothing; for act 513 firstOfNext is
// rewritten in place to cover both moves.
int CStubMan::ShrinkMoveOperations(_STUBACTION* last, _STUBACTION* firstOfNext,
                                   CStubMan* lastOwner) {
    if (last == nullptr || firstOfNext == nullptr || lastOwner == nullptr ||
        last->actCode != firstOfNext->actCode) {
        return 0;
    }
    const int32_t code = last->actCode;
    if (code != 544 && code != 513) {
        return 0;
    }
    const size_t idAt = code == 544 ? 8 : 28;
    // Marks the end of the last field used below: the 32-bit value at 200 for act 544, the one at
    // 184 for act 513.
    const size_t tailAt = code == 544 ? 204 : 188;
    if (last->paramsLength < tailAt || firstOfNext->paramsLength < tailAt) {
        return 0;
    }
    ObjID_tag before{};
    ObjID_tag after{};
    if (!IdAt(last, idAt, &before) || !IdAt(firstOfNext, idAt, &after)) {
        return 0;
    }
    CBaseObj* a = GetObjByID(&before, 0, 0, nullptr);
    CBaseObj* b = lastOwner->GetObjByID(&after, 0, 0, nullptr);
    if (!CPartition::Valid(a) || !CPartition::Valid(b) || a->GetIdentity() != b->GetIdentity()) {
        return 0;
    }
    if (code == 544) {
        return LoadU32(last->params, 200) == LoadU32(firstOfNext->params, 200) ? 1 : 0;
    }
    uint16_t flagsA;
    uint16_t flagsB;
    std::memcpy(&flagsA, last->params, 2);
    std::memcpy(&flagsB, firstOfNext->params, 2);
    if (flagsA != flagsB) {
        return 0;
    }
    // The later move starts from where the earlier one found the partition.
    std::memcpy(firstOfNext->params + idAt + 8, last->params + idAt + 8, 8);
    const uint32_t exact = 1;
    std::memcpy(firstOfNext->params + 184, &exact, sizeof exact);
    return 1;
}

// turnedOn remembers whether this caller made the change. A nested caller finds writing already
// on, its flag stays false, and its disable call does nothing. The flag must start as false, since
// an enable that changes nothing does not clear it.
void CStubMan::EnableDisableWrite(bool enable, bool* turnedOn) {
    if (turnedOn == nullptr) {
        return;
    }
    if (enable) {
        if (CBaseObj::m_writeEnable == 0) {
            CBaseObj::m_writeEnable = 1;
            ++CBaseObj::m_lockEnable;
            *turnedOn = true;
        }
    } else if (*turnedOn) {
        CBaseObj::m_writeEnable = 0;
        --CBaseObj::m_lockEnable;
        *turnedOn = false;
    }
}

bool CStubMan::IsActRecordSecret(int32_t code, const void* params, size_t length) {
    const auto* p = static_cast<const uint8_t*>(params);
    if (p == nullptr) {
        return false;
    }
    if (code == 192) {
        // The BitLocker passphrase and recovery password.
        for (size_t i = 176; i <= 2018 && i < length; ++i) {
            if (p[i] != 0) {
                return true;
            }
        }
    }
    return false;
}

void CStubMan::SetLockedPartition(CPartition* part) {
    if (part == nullptr || !CPartition::Valid(part)) {
        return;
    }
    // Keeps an identifier rather than the pointer, so GetLockedPartition looks the partition up
    // afresh and gives null when it is no longer found. If GetID fails, the identifier recorded
    // before stays.
    auto id = std::make_unique<ObjID_tag>();
    if (part->GetID(id.get()) == 0) {
        m_pLockedPartId = std::move(id);
    }
}

CPartition* CStubMan::GetLockedPartition() {
    if (m_pLockedPartId == nullptr) {
        return nullptr;
    }
    CBaseObj* obj = GetObjByID(m_pLockedPartId.get(), 0, 0, nullptr);
    return CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
}
