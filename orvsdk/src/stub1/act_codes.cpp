// The act dispatcher: the acts it serves itself, and the routing of every
// other code to the range it belongs to. Operations this engine does not
// have yet answer 0x100A4.
#include <cstring>
#include <initializer_list>

#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "log_api.h"
#include "part.h"
#include "stub1man.h"
#include "stub_entry.h"

namespace {

constexpr uint32_t kNotImplemented = api::kEngNotImplemented;
constexpr uint32_t kUnknownAct = api::kEngBadOpCode;
constexpr uint32_t kTooSmall = 0x1101A;

bool In(int32_t code, std::initializer_list<int32_t> list) {
    for (int32_t c : list) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

uint64_t Load64(const void* record, size_t off) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + off, sizeof v);
    return v;
}

void Store64(void* record, size_t off, uint64_t v) {
    std::memcpy(static_cast<uint8_t*>(record) + off, &v, sizeof v);
}

// The identifier inside a caller's record, copied out: records are packed
// and may sit at any address.
ObjID_tag IdAt(const void* record, size_t off) {
    ObjID_tag id;
    std::memcpy(&id, static_cast<const uint8_t*>(record) + off, sizeof id);
    return id;
}

// The step acts read and write one manager handle; 0 stands for the first
// manager.
uint32_t StepAct(CStubMan* man, int32_t code, void* record, uint64_t length) {
    if (record == nullptr || length < 8) {
        return ORV_ERROR(kTooSmall);
    }
    void* out = nullptr;
    uint32_t r = 0;
    switch (code) {
        case 258:
            r = man->OpenStep(&out);
            break;
        case 259:
            r = man->CloseStep(&out);
            break;
        case 260:
            r = man->GetPrevMan(&out);
            break;
        default:
            r = man->GetNextMan(&out);
            break;
    }
    if (r == 0) {
        auto* step = static_cast<CStubMan*>(out);
        Store64(record, 0, (step == nullptr || step == CStubMan::m_pMan) ? 0 : step->GetHandle());
    }
    return r;
}

// Act 17: the disk information record.
uint32_t ReadDiskInfo(CStubMan* man, void* record, uint64_t length) {
    if (record == nullptr || length < sizeof(_DISK_INFO)) {
        return kUnknownAct;
    }
    ObjID_tag id = IdAt(record, 12);
    uint32_t e = 0;
    auto* disk = GetStubObj<CDisk>(man, Load64(record, 4), &id, &e, 0, nullptr);
    if (disk == nullptr) {
        return e != 0 ? e : 0x11009;
    }
    return disk->GetInfo(static_cast<_DISK_INFO*>(record));
}

// Act 174: the partition information record.
uint32_t ReadPartitionInfo(CStubMan* man, void* record, uint64_t length) {
    if (record == nullptr || length < sizeof(_PARTITION_INFO)) {
        return kUnknownAct;
    }
    if (Load64(record, 168) == 0) {
        ObjID_tag other = IdAt(record, 176);
        CBaseObj* obj = man->GetObjByID(&other, 0, 0, nullptr);
        Store64(record, 168, obj ? obj->GetHandle() : 0);
    }
    ObjID_tag id = IdAt(record, 12);
    uint32_t e = 0;
    auto* part = GetStubObj<CPartition>(man, Load64(record, 4), &id, &e, 0, nullptr);
    if (part == nullptr) {
        return e != 0 ? e : 0x10005;
    }
    return part->GetInfo(static_cast<_PARTITION_INFO*>(record), 0, 1, 1);
}

// Act 129: a partition of a disk by start, address or number.
uint32_t FindPartition(CStubMan* man, void* record, uint64_t length) {
    if (record == nullptr || length <= 43) {
        return ORV_ERROR(kTooSmall);
    }
    auto* rec = static_cast<uint8_t*>(record);
    Store64(record, 32, 0);
    auto* disk = GetStubObj<CDisk>(man, Load64(record, 24), nullptr, nullptr, 0, nullptr);
    if (disk == nullptr) {
        return 0x10011;
    }
    uint32_t primary = 0, number = 0;
    std::memcpy(&primary, rec, 4);
    std::memcpy(&number, rec + 4, 4);
    uint64_t start = Load64(record, 8);
    uint64_t address = Load64(record, 16);
    uint8_t flags = rec[40];
    CPartition* found = nullptr;
    bool byPlace = false;
    if (start != 0 || (flags & 1)) {
        found = disk->GetPartByStart(start);
        byPlace = true;
    } else if (address != 0 || (flags & 2)) {
        found = disk->GetPartByAddress(address);
        if (found == nullptr) {
            found = disk->GetPartByAddress(disk->GetNextCylinderStart(address));
        }
        byPlace = true;
    } else if (primary != 0) {
        found = disk->GetPrimaryPartByNumber(number);
    } else {
        CExtendedPartition* ext = disk->GetExtended();
        if (ext == nullptr) {
            return 0x10060;
        }
        found = ext->GetPartByNumber(number);
    }
    if (found == nullptr) {
        return 0x1101B;
    }
    if (byPlace) {
        uint32_t n = found->GetPartRelativeNumber();
        std::memcpy(rec + 4, &n, 4);
    }
    Store64(record, 32, found->GetHandle());
    return 0;
}

// Acts 302 and 313: handle from identifier, identifier from handle.
uint32_t ObjectIdAct(CStubMan* man, int32_t code, void* record, uint64_t length) {
    if (record == nullptr || length < sizeof(_OBJ_REF)) {
        return ORV_ERROR(kTooSmall);
    }
    if (code == 302) {
        ObjID_tag id = IdAt(record, 8);
        CBaseObj* obj = man->GetObjByID(&id, 0, 0, nullptr);
        Store64(record, 0, obj ? obj->GetHandle() : 0);
        return 0;
    }
    CBaseObj* obj = CBaseObj::FromHandle(Load64(record, 0));
    if (obj == nullptr) {
        return 0;
    }
    ObjID_tag id{};
    uint32_t r = obj->GetID(&id);
    if (r == 0) {
        std::memcpy(static_cast<uint8_t*>(record) + 8, &id, sizeof id);
    }
    return r;
}

// Acts 314 to 317: the object's two comments. The record is the comment
// record, the object named by its first eight bytes.
uint32_t CommentAct(int32_t code, void* record, uint64_t length) {
    if (record == nullptr || length < sizeof(_OBJECT_COMMENT)) {
        return kUnknownAct;
    }
    CBaseObj* obj = CBaseObj::FromHandle(Load64(record, 0));
    if (obj == nullptr) {
        return 0x10060;
    }
    _OBJECT_COMMENT c;
    std::memcpy(&c, record, sizeof c);
    uint32_t r = 0;
    switch (code) {
        case 314:
            return obj->SetComment(&c);
        case 315:
            return obj->SetComment2(&c);
        case 316:
            r = obj->GetComment(&c);
            break;
        default:
            r = obj->GetComment2(&c);
            break;
    }
    std::memcpy(static_cast<uint8_t*>(record) + 8, reinterpret_cast<uint8_t*>(&c) + 8,
                sizeof c - 8);
    return r;
}

uint32_t ActDiskCodes(int32_t code) {
    if (In(code, {1, 9, 10, 11}) || (code >= 18 && code <= 37)) {
        return kNotImplemented;
    }
    return 0;
}

uint32_t ActPartCodes(int32_t code) {
    if (In(code, {130, 131, 145, 146, 147, 152, 153, 162, 167, 175, 176, 177, 178,
                  180, 181, 182, 183, 184, 187, 188, 189, 190, 191, 192, 193, 194})) {
        return kNotImplemented;
    }
    return 0;
}

uint32_t ActNewCodes(CStubMan* man, int32_t code, void* record, uint64_t length) {
    switch (code) {
        case 258:
        case 259:
        case 260:
        case 261:
            return StepAct(man, code, record, length);
        case 302:
        case 313:
            return ObjectIdAct(man, code, record, length);
        case 314:
        case 315:
        case 316:
        case 317:
            return CommentAct(code, record, length);
        case 285:
        case 323:
            return 0;
        case 267:
        case 268:
        case 372:
        case 374:
            if (record == nullptr || length < (code >= 372 ? 4100u : 185u)) {
                return kUnknownAct;
            }
            return kNotImplemented;
        case 322:
            if (record == nullptr || length < 16) {
                return ORV_ERROR(kTooSmall);
            }
            if (CPartition::Valid(CBaseObj::FromHandle(Load64(record, 0)))) {
                Store64(record, 8, 0);  // no open files are tracked here
            }
            return 0;
        case 330:
        case 331:
            if (record == nullptr || length != (code == 330 ? 20u : 8u)) {
                return ORV_ERROR(kTooSmall);
            }
            if (!CPartition::Valid(CBaseObj::FromHandle(Load64(record, 0)))) {
                return 0x10060;
            }
            return kNotImplemented;
        case 348:
            if (record == nullptr) {
                return 0;
            }
            if (length < 12) {
                return ORV_ERROR(kTooSmall);
            }
            // Only buffers the engine handed out are ever freed; no act of
            // this engine hands one out yet, so nothing is.
            return 0;
        case 344:
            if (record == nullptr || length == 0 ||
                static_cast<const char*>(record)[length - 1] != '\0') {
                return kUnknownAct;
            }
            return kNotImplemented;
        default:
            break;
    }
    if (In(code, {339, 350, 351, 352, 354, 358, 360, 361, 362, 363, 368, 378, 379, 383})) {
        if (record == nullptr) {
            return 0x10060;
        }
        return kNotImplemented;
    }
    if (In(code, {262, 298, 266, 300, 290, 291, 303, 332, 340, 341, 349, 342, 269, 299, 304,
                  327, 346, 355, 356, 359, 364, 373, 333, 334, 335, 336, 338, 343, 370, 371,
                  375, 380, 382, 272, 273, 274, 278, 279, 280, 281, 282, 283, 292, 294, 297,
                  306, 307, 312, 318, 319, 320, 321, 324, 326, 328, 337, 345, 347})) {
        if (code == 382 && (record == nullptr || length <= 1040)) {
            return kUnknownAct;
        }
        return kNotImplemented;
    }
    return kUnknownAct;
}

uint32_t ActUpdatedCodes(CStubMan* man, int32_t code, void* record, uint64_t length) {
    switch (code) {
        case 526:
            return CStubMan::FlushLogs();
        case 529:
            return man->ValidateSteps();
        case 534:
        case 541:
            if (record == nullptr || (code == 541 && length < 268)) {
                return 0x10060;
            }
            return kNotImplemented;
        default:
            break;
    }
    if ((code >= 513 && code <= 551 && !In(code, {528, 542, 547})) ||
        (code >= 560 && code <= 566)) {
        return kNotImplemented;
    }
    return kUnknownAct;
}

uint32_t ActBootmanCodes(int32_t code) {
    return In(code, {769, 770, 771, 772, 773, 776, 777, 778, 779, 780, 782, 783, 784})
               ? kNotImplemented
               : kUnknownAct;
}

uint32_t ActVDCodes(int32_t code) {
    return ((code >= 833 && code <= 840) || (code >= 848 && code <= 872)) ? kNotImplemented
                                                                          : kUnknownAct;
}

uint32_t ActJobsCodes(int32_t code) {
    return (code >= 897 && code <= 923 && code != 900) ? kNotImplemented : kUnknownAct;
}

uint32_t ActZuvCodes(int32_t code) {
    return (code >= 929 && code <= 940) ? kNotImplemented : kUnknownAct;
}

}  // namespace

uint32_t StubActCodes(CStubMan* man, int32_t code, void* record, uint64_t length) {
    if (code == 17) {
        return ReadDiskInfo(man, record, length);
    }
    if (code == 174) {
        return ReadPartitionInfo(man, record, length);
    }
    if (code == 129) {
        return FindPartition(man, record, length);
    }
    if (code >= 0 && code <= 127) {
        return ActDiskCodes(code);
    }
    if (code >= 128 && code <= 255) {
        return ActPartCodes(code);
    }
    if (code >= 256 && code <= 511) {
        return ActNewCodes(man, code, record, length);
    }
    if (code >= 512 && code <= 767) {
        return ActUpdatedCodes(man, code, record, length);
    }
    if (code >= 768 && code <= 799) {
        return ActBootmanCodes(code);
    }
    if (code >= 800 && code <= 831) {
        // No physical-to-virtual database object exists in this engine.
        return kNotImplemented;
    }
    if (code >= 832 && code <= 895) {
        return ActVDCodes(code);
    }
    if (code >= 896 && code <= 927) {
        return ActJobsCodes(code);
    }
    if (code >= 928 && code <= 943) {
        return ActZuvCodes(code);
    }
    return kUnknownAct;
}
