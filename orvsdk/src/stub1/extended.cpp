#include "extended.h"

#include <new>

#include "core/api/result_codes.h"
#include "disk.h"
#include "partbas.h"

uint32_t CExtendedPartition::CreateCopyExtended(CDisk* disk, CExtendedPartition* source) {
    uint32_t r = CreateCopy(disk, source);
    if (r != 0) {
        return r;
    }
    uint32_t first = 0;
    for (CBaseObj* o = source->GetHead(); o; o = source->GetNextObj(o)) {
        auto* copy = new (std::nothrow) CBasicVolume();
        uint32_t c = copy ? copy->CreateCopy(disk, static_cast<CPartition*>(o)) : api::kEngNoMemory;
        if (c != 0) {
            delete copy;
            first = first ? first : c;
            continue;
        }
        AddTail(copy);
    }
    AllignLogicalList();
    return first;
}

void CExtendedPartition::AllignLogicalList() {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        p->SetDisk(m_pDisk);
        p->SetExtendedPartition(this);
    }
}

uint32_t CExtendedPartition::GetNotFreePartitionsNumber() {
    uint32_t n = 0;
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        n += static_cast<CPartition*>(o)->IsFreeSpace() ? 0 : 1;
    }
    return n;
}

CPartition* CExtendedPartition::GetPartByNumber(unsigned int number) {
    return static_cast<CPartition*>(GetObjectByNumber(number));
}
