// The computer: the container of a manager's disks, in the model's order.
#pragma once

#include "base_obj.h"

class CComputer : public CContainer {
public:
    CComputer() : CContainer(kObjComputer) {}
    // The computer owns its disks.
    ~CComputer() override { DeleteAllEntries(); }

    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && obj->GetKind() == kObjComputer;
    }
};
