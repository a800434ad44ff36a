// Act 296: the pending operations of every step written as a script.
#include <cstring>
#include <memory>
#include <vector>

#include "gen_script.h"

#include "core/api/result_codes.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/ptrs_list.h"
#include "stub1man.h"
#include "stub_action.h"

namespace StubGenerateScript {

// One virtual-drive disk of the computer and whether a written operation
// touches it.
struct VDDiskSelect {
    uint32_t diskNumber;
    uint32_t selected;
};

bool IsVirtualDriveDisk(CBaseObj* obj) {
    return CDisk::Valid(obj) && (static_cast<CDisk*>(obj)->GetFlags() & kDiskFlagVirtual) != 0;
}

void Mark(std::vector<VDDiskSelect>& list, uint32_t number) {
    for (VDDiskSelect& e : list) {
        if (e.diskNumber == number) {
            e.selected = 1;
            return;
        }
    }
}

// Marks the drive an object lies on. The model keeps no member list of a
// dynamic volume, so a volume marks the disk it sits on like a partition.
void GenerateScript_AddObjToConnectVD(std::vector<VDDiskSelect>& list, CBaseObj* obj) {
    if (obj == nullptr || !CBaseObj::Valid(obj)) {
        return;
    }
    if (IsVirtualDriveDisk(obj)) {
        Mark(list, static_cast<CDisk*>(obj)->GetDiskNumber());
    } else if (CPartition::Valid(obj)) {
        CDisk* disk = static_cast<CPartition*>(obj)->GetDisk();
        if (IsVirtualDriveDisk(disk)) {
            Mark(list, disk->GetDiskNumber());
        }
    }
}

}  // namespace StubGenerateScript

namespace {

using StubGenerateScript::VDDiskSelect;

constexpr int32_t kActConnectDrive = 350;

bool Written(const _STUBACTION* a) {
    return a->result == 0 && CModelRoot::IsActCodePhysical(a->actCode);
}

// The connect commands of the virtual drives the written operations touch,
// the last followed by "apply all"; a drive that cannot be described is
// left out.
void PutConnectVirtualDrives(CGenScript& script, CStubMan* start) {
    CComputer* comp = start->GetComputer();
    std::vector<VDDiskSelect> list;
    for (CBaseObj* o = comp->GetHead(); o != nullptr; o = comp->GetNextObj(o)) {
        if (StubGenerateScript::IsVirtualDriveDisk(o)) {
            list.push_back({static_cast<CDisk*>(o)->GetDiskNumber(), 0});
        }
    }
    if (list.empty()) {
        return;
    }
    for (CStubMan* m = start; m != nullptr; m = m->GetNextMan()) {
        for (_STUBACTION* a = m->GetActionList(); a != nullptr; a = a->next) {
            if (!Written(a)) {
                continue;
            }
            CBaseObj* first = nullptr;
            CBaseObj* second = nullptr;
            int isList = 0;
            PtrsList<CBaseObj> objects;
            m->GetStubActObjects(a->actCode, a->params, &first, &second, &isList, &objects, 0);
            StubGenerateScript::GenerateScript_AddObjToConnectVD(list, first);
            StubGenerateScript::GenerateScript_AddObjToConnectVD(list, second);
            for (CBaseObj* o : objects) {
                StubGenerateScript::GenerateScript_AddObjToConnectVD(list, o);
            }
        }
    }
    std::vector<CDisk*> disks;
    for (const VDDiskSelect& e : list) {
        CDisk* disk = e.selected != 0 ? comp->GetDiskByNumber(e.diskNumber) : nullptr;
        if (StubGenerateScript::IsVirtualDriveDisk(disk)) {
            disks.push_back(disk);
        }
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        auto info = std::make_unique<_DISK_INFO>();
        if (disks[i]->GetInfo(info.get()) != 0) {
            continue;
        }
        auto connect = std::make_unique<_VIRTUAL_DRIVE_INFO>();
        connect->set_u32(0, 1);
        std::memcpy(connect->raw + 2537, info->raw + _DISK_INFO::kOffVirtualLocation, 1855);
        // The drive list keeps the image but neither its open flags nor its
        // password: the connect record carries none.
        script.PutInScript(kActConnectDrive, connect->raw, sizeof connect->raw, 0, 0,
                           i + 1 == disks.size() ? 1 : 0);
    }
}

}  // namespace

uint32_t CStubMan::GenerateScript(void* record, size_t length) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    CGenScript script(this, static_cast<const uint8_t*>(record), length);
    CStubMan* start = script.IsGenerateFromLastStub() ? this : GetFirstMan();
    uint32_t r = script.Open();
    if (r == 0) {
        r = script.PutHeader();
    }
    if (r == 0 && (script.Flags() & 0x180) == 0x80 && start != nullptr &&
        start->GetComputer() != nullptr) {
        PutConnectVirtualDrives(script, start);
    }
    for (CStubMan* m = start; r == 0 && m != nullptr; m = m->GetNextMan()) {
        for (_STUBACTION* a = m->GetActionList(); r == 0 && a != nullptr; a = a->next) {
            if (Written(a)) {
                r = script.PutInScript(a->actCode, a->params, size_t(a->paramsLength),
                                       a->next != nullptr ? a->next->actCode : 0, 0, 0);
            }
        }
    }
    if (r == 0) {
        script.PutConclusion(0);
    }
    const uint32_t closed = script.Close();
    return r != 0 ? r : closed;
}
