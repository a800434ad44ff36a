// The pending operations of a step: storing and freeing them, rewriting a
// stored record's object handles into identifiers, merging a repeated move
// or redistribution across steps, the scoped write switch and the record
// of the partition that refused a lock.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

#include "act_record.h"
#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/ptrs_list.h"
#include "stub1man.h"
#include "stub_action.h"

// Keeps pending acts in a linked list headed by m_pActionList, each node owning a heap copy of the
// caller's record. Storing appends a node, and the commit preparation then swaps live object
// handles inside the copy for lasting identifiers and clears the handles. Object lookups work on a
// record in either state, since they try the handle first and fall back to the identifier. Records
// are raw byte layouts addressed by offset, so values are read and written by offset, and the
// helpers that know a record's length check against it. The offsets here, in the rewriting, the
// secret scan and the object lookup, must stay in step with one another when a layout changes.
int32_t CStubMan::m_FileLockRestart = 0;

namespace {

using actrec::In;

// Takes no length: the caller must already know that off + 4 lies inside the record.
uint32_t LoadU32(const uint8_t* p, size_t off) {
    return actrec::Load<uint32_t>(p, off);
}

// An object reference of a stored record: the handle's offset and the
// identifier's.
struct Ref {
    size_t handle;
    // The order of the two varies: {164, 172} puts the identifier straight after the 8-byte
    // handle, while {156, 0} puts it at the start of the record with the handle behind it.
    size_t id;
};

// The references of the acts whose records name their objects at fixed
// places.
struct FixedRefs {
    std::initializer_list<int32_t> acts;
    std::initializer_list<Ref> refs;
};

// The search stops at the first row that holds the act, so an act must stand in one row only, with
// all its fixed references there. References that depend on an option, a count or a locator are
// handled in PrepareStubActForCommit, and an act such as 30 uses both.
const FixedRefs kFixedRefs[] = {
    {{1, 32, 152}, {{0, 8}, {164, 172}}},
    {{9,   11,  19,  27,  29,  130, 131, 145, 146, 175, 176,
      177, 181, 182, 183, 332, 340, 342, 523, 539, 540},
     {{4, 12}}},
    {{20, 24, 25, 36, 147, 187, 192, 269, 304, 327, 341, 346, 516, 521, 525, 544, 548}, {{0, 8}}},
    {{26, 33}, {{0, 8}, {164, 172}}},
    {{355, 356}, {{0, 8}, {169, 177}}},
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
    // The recovery record names three objects; its boot-manager folder text
    // runs from 3867 to 5716, so nothing of it is taken for a reference.
    {{776, 777, 778, 779, 780}, {{13, 21}, {1856, 1864}, {3703, 3711}}},
};

// The identifier of an act record's object reference.
bool IdAt(const _STUBACTION* a, size_t off, ObjID_tag* id) {
    // Covers a node stored without data as well as a record too short to hold the whole
    // identifier, so callers may pass an offset without checking the length themselves.
    if (a->params == nullptr || a->paramsLength < off + sizeof(ObjID_tag)) {
        return false;
    }
    std::memcpy(id, a->params + off, sizeof *id);
    return true;
}

}  // namespace

// A null result has two meanings, told apart by the last error: 0 says the act is not to be
// queued, anything else is a failure and nothing was queued. A returned node still belongs to the
// list, and FreeActionList deletes it.
_STUBACTION* CStubMan::StoreStubAct(int32_t code, void* record, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    // A BitLocker unlock of the running system and a recovery-media act in
    // its immediate form run at once and are never replayed.
    if ((code == 192 && bytes != nullptr && length >= 168 && LoadU32(bytes, 164) != 0) ||
        (code == 780 && bytes != nullptr && length >= 4 &&
         (LoadU32(bytes, 0) == 1 || (length > 3698 && (bytes[3698] & 1) != 0)))) {
        // Clearing the error matters here: the null returned next would otherwise look like a
        // failure left over from an earlier call.
        SetLastError(0);
        return nullptr;
    }
    auto* a = new (std::nothrow) _STUBACTION;
    if (a == nullptr) {
        SetLastError(api::kEngNoMemory);
        return nullptr;
    }
    a->actCode = code;
    // The length is kept even when record is null, so code that reads a node has to test params
    // before it relies on paramsLength.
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
    // A file-level backup act given a bag keeps it as the bag's stream: the
    // bag itself may be gone when the apply runs the act. A record of
    // another length is kept as it is (a stream already, or one the act
    // refuses when it runs).
    if ((code == 561 || code == 562) && length == 8) {
        // The node is not linked yet, so a failure can drop it without touching the list. The
        // bytes are freed through a->params as it stands after the call, not through a pointer
        // saved before it.
        if (const uint32_t r = SerializeFBInfo(a); r != 0) {
            DeleteStubAct(a->actCode, a->params);
            delete a;
            SetLastError(r);
            return nullptr;
        }
    }
    // Nodes go in at the tail, so the list keeps the order in which acts were stored. There is no
    // tail pointer: each append walks the whole list.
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

// Frees the bytes and not the node, which both callers delete right after. The array has to come
// from new uint8_t[], and null is accepted because delete[] ignores it.
void CStubMan::DeleteStubAct(int32_t, void* params) {
    // The copy may hold a password: it leaves no trace in freed memory.
    delete[] static_cast<uint8_t*>(params);
}

void CStubMan::FreeActionList() {
    while (_STUBACTION* a = m_pActionList) {
        // The head moves on before the node is deleted, as a->next cannot be read afterwards. The
        // loop ends with a null head, so an empty list or a second call does nothing.
        m_pActionList = a->next;
        if (a->params != nullptr) {
            // Volatile keeps the compiler from dropping these stores as dead writes to memory that
            // is about to be freed.
            volatile uint8_t* p = a->params;
            for (uint64_t i = 0; i < a->paramsLength; ++i) {
                p[i] = 0;
            }
        }
        DeleteStubAct(a->actCode, a->params);
        delete a;
    }
}

// Rewrites the stored copy in place. Running it twice does no harm to the references: a handle
// already cleared leaves its identifier as it is.
void CStubMan::PrepareStubActForCommit(_STUBACTION* pending) {
    if (pending == nullptr || pending->params == nullptr) {
        return;
    }
    uint8_t* p = pending->params;
    const uint64_t n = pending->paramsLength;
    auto rewrite = [&](Ref r) {
        // Both fields must fit or neither is touched. For {164, 172} the record needs at least 172
        // bytes plus the size of an identifier, so a shorter record keeps its handle bytes
        // unchanged.
        if (r.handle + 8 > n || r.id + sizeof(ObjID_tag) > n) {
            return;
        }
        uint64_t handle;
        std::memcpy(&handle, p + r.handle, sizeof handle);
        ObjID_tag id{};
        // With a zero handle, or one whose identifier can't be fetched, the identifier the record
        // already carries stays in place.
        if (handle != 0 && GetObjID(handle, &id) == 0) {
            std::memcpy(p + r.id, &id, sizeof id);
        }
        // The handle is cleared even when the lookup failed. GetStubActObjects then skips the
        // handle search and resolves the object by its identifier.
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
    // Act 35 holds a count and then 164-byte entries, each a handle followed by its identifier:
    // entry 0 has them at 4 and 12, entry 1 at 168 and 176. The length test ends the loop when the
    // count claims more entries than the record has, and the 64-bit k keeps the product from
    // wrapping.
    if (code == 35 && n >= 4) {
        const uint32_t count = LoadU32(p, 0);
        for (uint64_t k = 0; k < count && 12 + 164 * k + sizeof(ObjID_tag) <= n; ++k) {
            rewrite({size_t(4 + 164 * k), size_t(12 + 164 * k)});
        }
    }
    // A file locator at x in volume form names its partition at x + 1.
    auto fileInfo = [&](uint64_t x) {
        // A zero first byte means the locator is not in volume form, so the bytes behind it are
        // not taken for a handle.
        if (x < n && p[x] != 0) {
            rewrite({size_t(x + 1), size_t(x + 9)});
        }
    };
    // Reading past the end gives 0, so in a short record a count yields no loop turns and an
    // option bit counts as clear.
    auto u32 = [&](uint64_t off) -> uint32_t { return off + 4 <= n ? LoadU32(p, off) : 0; };
    switch (code) {
        case 1:
        case 32:
        case 152: {
            // Each locator is looked at only when its option bit is set; otherwise the bytes at
            // that place are left alone.
            const uint32_t options = u32(344);
            if (options & (1u << 29)) {
                fileInfo(2208);
            }
            if (options & (1u << 23)) {
                fileInfo(4067);
            }
            break;
        }
        case 30: {
            const uint32_t selective = u32(348) & 0xFFFF;
            if (selective & (1u << 9)) {
                fileInfo(2209);
            }
            if (selective & (1u << 10)) {
                fileInfo(4052);
            }
            // The partition entries are 241 bytes each from 5923, so entry 2 has its handle at
            // 5923 + 482 = 6405 and its identifier at 6413.
            const uint32_t count = u32(5919);
            for (uint64_t k = 0; k < count && 5923 + 241 * k + 8 + sizeof(ObjID_tag) <= n; ++k) {
                const uint64_t e = 5923 + 241 * k;
                rewrite({size_t(e), size_t(e + 8)});
            }
            break;
        }
        case 189:
            fileInfo(164);
            break;
        case 269:
            // 504 is the end of the 16-byte GUID at 488. One supplied by the caller is kept; an
            // empty one is filled now, so the stored record carries a fixed value from here on.
            if (n >= 504 && IsEmptyGUID(p + 488)) {
                base::Guid fresh;
                GetNewGUID(&fresh);
                std::memcpy(p + 488, &fresh, 16);
            }
            break;
        case 345:
            fileInfo(0);
            break;
        case 351:
            // The locator is preceded by a type word, and only type 1 is followed by a file
            // locator with a partition reference. Acts 352, 370, 371 and 375 test the same value.
            if (u32(164) == 1) {
                fileInfo(168);
            }
            break;
        case 352: {
            const uint32_t count = u32(261);
            // An entry is read only if all its 1855 bytes fit. Entry 1 starts at 2120, with its
            // type there and its file locator at 2124.
            for (uint64_t k = 0; k < count && 265 + 1855 * (k + 1) <= n; ++k) {
                const uint64_t e = 265 + 1855 * k;
                if (u32(e) == 1) {
                    fileInfo(e + 4);
                }
            }
            break;
        }
        case 370:
        case 375: {
            // Bit 0 chooses between two forms of target: set, a locator whose place the record
            // itself gives at 332; clear, an object reference at 164.
            const uint32_t options = u32(328) & 0xFFFF;
            if (options & 1) {
                const uint64_t at = u32(332);
                // The stored offset must lie beyond the fixed part and the two variable lengths
                // before it: with lengths 100 and 50, at least 6794. A smaller one would make the
                // rewrite overwrite other fields. The sum is 64-bit so that large lengths can't
                // wrap, and an offset past the end reads as type 0.
                if (at >= uint64_t(u32(6639)) + u32(6631) + 6644 && u32(at) == 1) {
                    fileInfo(at + 4);
                }
            } else {
                rewrite({164, 172});
            }
            if (options & (1u << 2)) {
                fileInfo(344);
            }
            if (options & (1u << 3)) {
                fileInfo(2187);
            }
            break;
        }
        case 371:
            if (u32(817) == 1) {
                fileInfo(821);
            }
            break;
        case 515:
            // Both bits, 3 and 4, have to be set; with one alone, the reference at 6016 is left as
            // it is.
            if (n > 188 && (p[188] & 0x18) == 0x18) {
                rewrite({6016, 6024});
            }
            break;
        case 833: {
            fileInfo(15);
            const uint32_t count = u32(5419);
            for (uint64_t k = 0; k < count && 5423 + 202 * (k + 1) <= n; ++k) {
                const uint64_t e = 5423 + 202 * k;
                // Bit 0 of byte 165 in the 202-byte entry marks one whose start is not rewritten
                // as a reference. Entry 1 begins at 5625, so its mark is at 5790.
                if ((p[e + 165] & 1) == 0) {
                    rewrite({size_t(e), size_t(e + 8)});
                }
            }
            break;
        }
        case 834:
        case 835:
        case 837:
        case 838: {
            // The archive selector's refresh needs the virtual-drive
            // archive list, which keeps no entries in this engine.
            if (code == 835) {
                const uint32_t targets = u32(2146);
                // The targets follow the items, and the item area takes one 52-byte slot even when
                // the count is 0. Targets therefore start at 2214 for 0 or 1 items and at 2318 for
                // 3. IsActRecordSecret counts the same way.
                const uint64_t items = std::max<uint32_t>(u32(2158), 1);
                const uint64_t from = 2162 + 52 * items;
                for (uint64_t k = 0; k < targets && from + 1862 * (k + 1) <= n; ++k) {
                    const uint64_t e = from + 1862 * k;
                    rewrite({size_t(e), size_t(e + 8)});
                }
            }
            // Two conditions guard this locator: byte 205 here, and the form byte at 40 that
            // fileInfo tests.
            if (n > 205 && p[205] != 0) {
                fileInfo(40);
            }
            break;
        }
        default:
            break;
    }
}

// Returns 1 when the two neighbouring acts can be treated as one and 0 otherwise. The identifier
// of the first act is looked up in this object and that of the second in lastOwner, so the two
// pointers must not be swapped.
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
    // The shortest record that holds the last field used below: the word at 200 for act 544, and
    // the word at 184 for act 513.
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
    // The two objects come from different owners, so they are matched by identity and not by
    // address. An identifier that no longer resolves to a partition also prevents the merge.
    if (!CPartition::Valid(a) || !CPartition::Valid(b) || a->GetIdentity() != b->GetIdentity()) {
        return 0;
    }
    // Act 544 needs no change to either record: equal words at 200 are enough.
    if (code == 544) {
        return LoadU32(last->params, 200) == LoadU32(firstOfNext->params, 200) ? 1 : 0;
    }
    uint16_t flagsA;
    uint16_t flagsB;
    std::memcpy(&flagsA, last->params, 2);
    std::memcpy(&flagsB, firstOfNext->params, 2);
    // Two moves with different flag words are kept apart, and both records are still untouched at
    // this point.
    if (flagsA != flagsB) {
        return 0;
    }
    // The later move starts from where the earlier one found the partition.
    std::memcpy(firstOfNext->params + idAt + 8, last->params + idAt + 8, 8);
    // Set only after every test has passed, together with the 8 bytes copied at 36, so a refused
    // merge leaves no half-changed record.
    const uint32_t exact = 1;
    std::memcpy(firstOfNext->params + 184, &exact, sizeof exact);
    return 1;
}

// The caller starts with *turnedOn false and passes the same variable to both calls. If writes are
// already on, an inner enable leaves its variable false, and the inner disable then does nothing,
// so writes stay on until the outer scope ends.
void CStubMan::EnableDisableWrite(bool enable, bool* turnedOn) {
    if (turnedOn == nullptr) {
        return;
    }
    if (enable) {
        // The lock count rises only on the change from off to on, which pairs it with the single
        // decrement made by the scope whose variable is true.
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

namespace {

// The secret fields of act records: passwords, network credentials (also
// those inside file locators and virtual-drive locators) and BitLocker
// protectors. Offsets are from the record's start.
struct SecretScan {
    // Checks add up in found: once a nonzero byte is seen it stays true and later scans stop at
    // once. The scan stops at n, so a field that is partly or wholly beyond the record is checked
    // as far as it exists.
    const uint8_t* p;
    size_t n;
    bool found = false;

    // Any byte of the field that the record holds.
    void Field(size_t off, size_t size) {
        // A field of zeros counts as no secret, so an act that merely has room for a password is
        // not reported.
        for (size_t i = off; i < off + size && i < n && !found; ++i) {
            found = p[i] != 0;
        }
    }
    void Credentials(size_t off) { Field(off, sizeof(_NetCredentials)); }
    void FileInfo(size_t off) { Credentials(off + offsetof(_STUB_FILE_INFO, netCredentials)); }
    void Password(size_t off, size_t size = 257) { Field(off, size); }
    void DriveInfo(size_t off) {
        Password(off + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword,
                 _VIRTUAL_DRIVE_BASIC_INFO::kPasswordSize);
    }
    // A file locator's credentials, or a host connection's user data.
    void Locator(size_t off) {
        using L = _VIRTUAL_DRIVE_LOCATOR;
        // The type word must be whole before it is read. A locator of any type other than the two
        // below adds nothing to the result.
        if (off + 4 > n) {
            return;
        }
        const uint32_t type = LoadU32(p, off);
        if (type == kLocatorPath) {
            FileInfo(off + L::kOffFile);
        } else if (type == kLocatorHost) {
            Field(off + L::kOffUserData, L::kUserDataSize);
        }
    }
    void Selector(size_t off) {
        FileInfo(off + offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, location));
        Password(off + offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, password), 257);
    }
    void RecoveryOptions(size_t off) {
        FileInfo(off + VSR_OPTIONS::kOffSource);
        FileInfo(off + VSR_OPTIONS::kOffTarget);
    }
    uint32_t U32(size_t off) const { return off + 4 <= n ? LoadU32(p, off) : 0; }
};

}  // namespace

// Reports whether the record actually carries a secret, not whether its act could. An act without
// a case here gives false, so a new act with a password or credentials needs its own case, as does
// a new secret field in an existing one.
bool CStubMan::IsActRecordSecret(int32_t code, const void* params, size_t length) {
    const auto* p = static_cast<const uint8_t*>(params);
    if (p == nullptr) {
        return false;
    }
    SecretScan s{p, length};
    switch (code) {
        case 1:
        case 32:
        case 152:
            s.FileInfo(_COPY_INFO::kOffTargetIndex);
            s.FileInfo(_COPY_INFO::kOffCopyTestFile);
            s.Credentials(_COPY_INFO::kOffCredentials);
            break;
        case 30:
            s.FileInfo(ACT_COPY_DISK_IOSTRUCT::kOffTargetIndex);
            s.FileInfo(ACT_COPY_DISK_IOSTRUCT::kOffCopyTestFile);
            break;
        case 147:
            s.FileInfo(_COPY_PARTITION_TO_ZIP_INFO::kOffTarget);
            s.Password(_COPY_PARTITION_TO_ZIP_INFO::kOffPassword,
                       _COPY_PARTITION_TO_ZIP_INFO::kPasswordSize);
            break;
        case 189:
            s.FileInfo(offsetof(_DUMP_FS_INFO, target));
            break;
        case 192:
            s.Field(_BITLOCKER_PART_UNLOCK_INFO::kOffSecret,
                    _BITLOCKER_PART_UNLOCK_INFO::kSecretSize);
            break;
        case 272:
            s.Password(_RESTORE_INFO::kOffPassword);
            s.Credentials(_RESTORE_INFO::kOffCredentials);
            break;
        case 274:
            s.Password(_BACKUP_INFO::kOffPassword);
            s.Credentials(_BACKUP_INFO::kOffCredentials);
            s.FileInfo(_BACKUP_INFO::kOffTargetIndex);
            break;
        case 281:
            s.Password(_MERGE_ARCHIVES_INFO::kOffPassword);
            s.Credentials(_MERGE_ARCHIVES_INFO::kOffCredentials);
            break;
        case 339:
        case 350:
            s.Password(_VIRTUAL_DRIVE_INFO::kOffPassword);
            s.DriveInfo(_VIRTUAL_DRIVE_INFO::kOffDriveInfo);
            s.Locator(_VIRTUAL_DRIVE_INFO::kOffParentLocation);
            s.Locator(_VIRTUAL_DRIVE_INFO::kOffDriveLocation);
            break;
        case 345:
            s.FileInfo(0);
            break;
        case 351:
            s.Locator(_VIRTUAL_DRIVE_REMOVE_INFO::kOffLocation);
            break;
        case 352: {
            s.Password(_VIRTUAL_DRIVES_INFO::kOffPassword);
            const uint32_t count = s.U32(_VIRTUAL_DRIVES_INFO::kOffDisksNumber);
            // The count comes from the record, so the loop also ends at the first entry that
            // starts past the length, or as soon as a secret is found.
            for (uint64_t k = 0; k < count && !s.found; ++k) {
                const uint64_t at = _VIRTUAL_DRIVES_INFO::kOffLocations + 1855 * k;
                if (at >= length) {
                    break;
                }
                s.Locator(size_t(at));
            }
            break;
        }
        case 354:
            s.Password(_VIRTUAL_DRIVE_DELETE_INFO::kOffPassword);
            s.Locator(_VIRTUAL_DRIVE_DELETE_INFO::kOffLocation);
            break;
        case 362:
            s.Password(_VIRTUAL_DRIVE_COPY_INFO::kOffSourcePassword);
            s.Password(_VIRTUAL_DRIVE_COPY_INFO::kOffTargetPassword);
            s.Locator(_VIRTUAL_DRIVE_COPY_INFO::kOffSourceLocation);
            s.Locator(_VIRTUAL_DRIVE_COPY_INFO::kOffTargetLocation);
            break;
        case 363:
            s.Locator(_VIRTUAL_DRIVE_CONVERT_INFO::kOffSourceLocation);
            s.Password(_VIRTUAL_DRIVE_CONVERT_INFO::kOffSourcePassword);
            s.Password(_VIRTUAL_DRIVE_CONVERT_INFO::kOffTargetPassword);
            s.DriveInfo(_VIRTUAL_DRIVE_CONVERT_INFO::kOffTargetDriveInfo);
            s.Locator(_VIRTUAL_DRIVE_CONVERT_INFO::kOffTargetLocation);
            break;
        case 368:
            s.Password(_VIRTUAL_DRIVE_MERGE_INFO::kOffPassword);
            s.Locator(_VIRTUAL_DRIVE_MERGE_INFO::kOffLocation);
            s.Locator(_VIRTUAL_DRIVE_MERGE_INFO::kOffReparentLocation);
            break;
        case 370:
        case 375: {
            using M = _MAKE_INCREMENT_INFO;
            s.FileInfo(M::kOffSourceIndex);
            s.FileInfo(M::kOffTargetIndex);
            s.Password(M::kOffPassword, M::kPasswordSize);
            // The locator has no fixed place: its offset is read from the record, and only if the
            // flag says there is one.
            if (length >= M::kOffIncFlags + 2 && (p[M::kOffIncFlags] & kIncCopyToVirtual) != 0) {
                s.Locator(s.U32(M::kOffLocationOffset));
            }
            break;
        }
        case 371:
            s.DriveInfo(_MAKE_CDP_INCREMENT_INFO::kOffDriveInfo);
            s.Locator(_MAKE_CDP_INCREMENT_INFO::kOffStorageLocation);
            break;
        case 515:
            s.RecoveryOptions(_CREATE_PARTITION_INFO::kOffRecoveryOptions);
            break;
        case 516:
            s.RecoveryOptions(_FORMAT_PARTITION_INFO::kOffRecoveryOptions);
            break;
        case 548:
        case 549:
            s.FileInfo(offsetof(_DEDUP_BASE_INFO, baseFileInfo));
            s.FileInfo(offsetof(_DEDUP_BASE_INFO, dataDirInfo));
            break;
        case 770:
            s.FileInfo(_INSTALL_BOOTMAN_INFO::kOffSource);
            break;
        case 776:
        case 777:
        case 778:
        case 779:
        case 780:
            s.RecoveryOptions(0);
            break;
        case 833:
            s.FileInfo(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffTarget);
            // The option decides what the record holds: a disc password when burning, drive
            // information otherwise. The password's size is the distance to the next field, so
            // moving that field changes how much is scanned.
            if (length >= 2 && (p[0] & kBackupOptionBurn) != 0) {
                s.Password(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffDiscPassword,
                           _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks -
                               _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffDiscPassword);
            } else {
                s.DriveInfo(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo);
            }
            break;
        case 834:
        case 837:
        case 838:
            s.Selector(0);
            break;
        case 835: {
            using R = _RESTORE_FROM_VIRTUAL_DRIVES_INFO;
            s.Selector(0);
            const uint32_t items = s.U32(R::kOffItemsNumber);
            const uint32_t targets = s.U32(R::kOffTargetsNumber);
            // Computed in 64 bits, because 52 times a 32-bit count can exceed 32 bits; a wrapped
            // value would point back into the record.
            const uint64_t first = uint64_t(R::kOffItems) + 52ull * (items > 1 ? items : 1);
            for (uint64_t k = 0; k < targets && !s.found; ++k) {
                const uint64_t at = first + sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET) * k;
                if (at >= length) {
                    break;
                }
                s.Credentials(
                    size_t(at + offsetof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET, credentials)));
            }
            break;
        }
        case 836:
            s.FileInfo(_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffTarget);
            s.DriveInfo(_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo);
            break;
        case 839:
            s.FileInfo(_BACKUP_VSS_TO_VIRTUAL_DRIVES_INFO::kOffTarget);
            s.DriveInfo(_BACKUP_VSS_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo);
            break;
        case 840:
            s.FileInfo(_BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffTarget);
            s.DriveInfo(_BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo);
            break;
        default:
            break;
    }
    return s.found;
}

namespace {

// A copy is file-level on a live volume when option bit 10 is set, bit 32
// clear, and the live setting (two bits from `liveBit`) is not "never".
bool FileLevelLive(const uint8_t* p, uint64_t n, int liveBit, CBaseObj* obj) {
    // 352 is the end of the second word read below. The partition test must come before the cast
    // to CPartition further down.
    if (n < 352 || !CPartition::Valid(obj)) {
        return false;
    }
    // Joins the word at 344 with the low half of the word at 348 into 48 option bits, so bit 32 is
    // bit 0 of the second word. With liveBit 33 the setting is bits 1 and 2 of that word, with 35
    // bits 3 and 4, and the value 2 stands for "never".
    const uint64_t options = uint64_t(LoadU32(p, 344)) | (uint64_t(LoadU32(p, 348) & 0xFFFF) << 32);
    return (options & (1ull << 10)) != 0 && (options & (1ull << 32)) == 0 &&
           ((options >> liveBit) & 3) != 2 &&
           static_cast<CPartition*>(obj)->IsLiveFsAvailable(nullptr);
}

}  // namespace

// The result tells whether the act is a known one, not whether an object was found. Outputs that
// don't apply to the act are left unwritten, so the caller sets them to null or 0 beforehand.
// Items are added to whatever the list already holds, and excludeLive affects act 30 alone.
int CStubMan::GetStubActObjects(int32_t code, void* params, CBaseObj** first, CBaseObj** second,
                                int* isList, PtrsList<CBaseObj>* list, int excludeLive) {
    if (first == nullptr || second == nullptr) {
        return 0;
    }
    if (list != nullptr) {
        list->SetOwnsItems(false);
    }
    static const std::initializer_list<int32_t> kActs = {
        1,   9,   11,  19,  20,  25,  26,  27,  29,  30,  32,  33,  35,  36,  130, 131, 145, 146,
        147, 152, 167, 175, 176, 177, 178, 181, 182, 183, 187, 189, 192, 269, 272, 274, 281, 291,
        299, 303, 304, 327, 332, 340, 341, 342, 346, 355, 356, 370, 371, 375, 513, 515, 516, 519,
        521, 523, 525, 537, 539, 540, 544, 548, 833, 834, 835, 836, 837, 838, 839, 840};
    if (!In(code, kActs)) {
        return 0;
    }
    // These acts may concern several objects, which go to the list; only act 30 also sets second.
    if (In(code, {30, 35, 36}) && isList != nullptr) {
        *isList = 1;
    }
    const auto* p = static_cast<const uint8_t*>(params);
    // A known act without a record still gives 1, with no objects.
    if (p == nullptr) {
        return 1;
    }
    // The caller's length is not passed here: records are as long as
    // their act's, which the act checked when it was stored.
    auto obj = [&](size_t h, size_t i) -> CBaseObj* {
        // A record not yet prepared for commit is resolved by its handle. After preparation the
        // handle is 0 and the identifier is used, which also serves when a handle no longer finds
        // its object.
        uint64_t handle;
        std::memcpy(&handle, p + h, sizeof handle);
        ObjID_tag id;
        std::memcpy(&id, p + i, sizeof id);
        CBaseObj* o = handle ? FindStubObj(handle, nullptr) : nullptr;
        if (o == nullptr) {
            o = GetObjByID(&id, 0, 0, nullptr);
        }
        return o;
    };
    auto part = [&](size_t x) -> CBaseObj* {
        return SFI_GetVozdPart(reinterpret_cast<const _STUB_FILE_INFO*>(p + x), nullptr, nullptr);
    };
    auto add = [&](CBaseObj* o) {
        if (list != nullptr && o != nullptr) {
            list->AddTail(o);
        }
    };
    CBaseObj*& a = *first;
    CBaseObj*& b = *second;
    if (In(code, {1, 32, 152})) {
        a = obj(0, 8);
        b = obj(164, 172);
        // An object copied at file level is dropped from the result. The first is tested for acts
        // 1 and 152 and the second for 152 only, while act 32 keeps both. 8630 stands in for the
        // record length, which this method isn't given.
        if (code != 32 && FileLevelLive(p, 8630, 33, a)) {
            a = nullptr;
        }
        if (code == 152 && FileLevelLive(p, 8630, 35, b)) {
            b = nullptr;
        }
    } else if (In(code, {9,   11,  19,  27,  29,  130, 131, 145, 146, 175, 176,
                         177, 181, 182, 183, 332, 340, 342, 523, 539, 540})) {
        a = obj(4, 12);
    } else if (In(code, {20, 25, 187, 192, 269, 304, 327, 341, 346, 355, 356, 371, 515, 516, 521,
                         525, 544, 548})) {
        a = obj(0, 8);
    } else if (In(code, {26, 33})) {
        a = obj(0, 8);
        b = obj(164, 172);
    } else if (code == 30) {
        b = obj(168, 176);
        uint32_t count;
        std::memcpy(&count, p + 5919, 4);
        for (uint32_t k = 0; k < count && list != nullptr; ++k) {
            const uint8_t* e = p + 5923 + 241 * size_t(k);
            CBaseObj* o = obj(5923 + 241 * size_t(k), 5923 + 241 * size_t(k) + 8);
            if (!CPartition::Valid(o)) {
                continue;
            }
            uint16_t partOptions;
            std::memcpy(&partOptions, e + 188, 2);
            // Leaves out a partition that would be copied live. Options 0x0020 drop it if live
            // access is available; 0x1020 keep it, because bits 11 and 12 then read 2, the same
            // "never" as in FileLevelLive.
            if (excludeLive != 0 && (partOptions & (1u << 5)) != 0 &&
                (partOptions & (1u << 10)) == 0 && ((partOptions >> 11) & 3) != 2 &&
                static_cast<CPartition*>(o)->IsLiveFsAvailable(nullptr)) {
                continue;
            }
            add(o);
        }
    } else if (code == 35) {
        uint32_t count;
        std::memcpy(&count, p, 4);
        for (uint32_t k = 0; k < count; ++k) {
            CBaseObj* o = obj(4 + 164 * size_t(k), 12 + 164 * size_t(k));
            // Entries that don't resolve to a disk are passed over without failing the call.
            if (CDisk::Valid(o)) {
                add(o);
            }
        }
    } else if (code == 36) {
        CBaseObj* d = obj(0, 8);
        if (CDisk::Valid(d) && list != nullptr) {
            auto* disk = static_cast<CDisk*>(d);
            for (CPartition* q = disk->GetFirstNotFreePartition(); q != nullptr;
                 q = disk->GetNextNotFreePartition(q)) {
                // Act 36 names a disk, but what gets listed is each of its partitions in an error
                // state.
                if (q->IsError()) {
                    add(q);
                }
            }
        }
    } else if (In(code, {147, 189})) {
        a = obj(0, 8);
        b = part(164);
    } else if (code == 167) {
        // Without this mark the act has no object to report. The lookup goes by the identifier
        // alone, although the record also has a handle at 14.
        if (p[347] != 0) {
            ObjID_tag id;
            std::memcpy(&id, p + 22, sizeof id);
            a = GetObjByID(&id, 0, 0, nullptr);
        }
    } else if (code == 178) {
        a = obj(172, 16);
    } else if (code == 272) {
        a = obj(4, 52);
    } else if (code == 274) {
        a = obj(4, 1638);
        b = obj(12, 1794);
    } else if (code == 281) {
        a = obj(8, 16);
    } else if (code == 291) {
        a = obj(0, 40);
    } else if (code == 299) {
        a = obj(4, 12);
        b = obj(168, 176);
    } else if (code == 303) {
        a = obj(0, 16);
    } else if (In(code, {370, 375})) {
        a = obj(0, 8);
        uint16_t options;
        std::memcpy(&options, p + 328, 2);
        // The same bit 0 as in PrepareStubActForCommit: when set, the target is a locator and the
        // bytes at 164 are not an object reference.
        if ((options & 1) == 0) {
            b = obj(164, 172);
        }
    } else if (code == 513) {
        a = obj(20, 28);
    } else if (In(code, {519, 537})) {
        a = obj(156, 0);
    } else if (In(code, {833, 836})) {
        a = part(15);
    } else if (In(code, {834, 835, 837, 838})) {
        a = part(40);
    } else if (code == 839) {
        a = part(5);
    } else if (code == 840) {
        a = part(14);
    }
    // The backup selections of 833 to 839 are the archive layer's lists,
    // which hold nothing here: no partitions are listed for them.
    return 1;
}

// Gathers the objects of an act into one list without repeats: first the one or two named
// directly, then the listed ones. Earlier contents of the list stay and count as present, so one
// list can collect over several acts.
bool CStubMan::GetStubActObjects(int32_t code, void* params, PtrsList<CBaseObj>* list) {
    if (list == nullptr) {
        return false;
    }
    list->SetOwnsItems(false);
    CBaseObj* a = nullptr;
    CBaseObj* b = nullptr;
    int isList = 0;
    PtrsList<CBaseObj> listed;
    // The call marks the local list as not owning its items, so the objects outlive it. Passing 0
    // for excludeLive keeps the live partitions of act 30 in the result.
    const int r = GetStubActObjects(code, params, &a, &b, &isList, &listed, 0);
    for (CBaseObj* o : {a, b}) {
        if (o != nullptr && !list->Contains(o)) {
            list->AddTail(o);
        }
    }
    for (CBaseObj* o : listed) {
        if (!list->Contains(o)) {
            list->AddTail(o);
        }
    }
    // True for a known act even if nothing was added to the list.
    return r != 0;
}
