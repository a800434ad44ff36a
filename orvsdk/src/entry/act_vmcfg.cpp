// Acts 358 and 361: a virtual-machine configuration for the record's machine
// description, written into the record's target folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "winfix/vm_request.h"

uint32_t CStubMan::CreateVMConfig(void* record, size_t length, int testOnly, int flags) {
    using Rec = _VIRTUAL_MACHINE_CREATE_CONFIG;
    if (record == nullptr || length < sizeof(Rec)) {
        return api::kEngBadParam;
    }
    // The request is worked on in a copy whose folder names its partition by
    // identifier: a handle counts only when it is one of this model's.
    auto* bytes = static_cast<uint8_t*>(record);
    std::vector<uint8_t> work(bytes, bytes + length);
    _STUB_FILE_INFO folder;
    std::memcpy(&folder, work.data() + Rec::kOffVozdPartition, sizeof folder);
    if (folder.isVozdPath != 0 && folder.partHandle != 0) {
        CPartition* part = nullptr;
        uint32_t r =
            GetStubObj<CPartition>(this, folder.partHandle, &folder.partID, &part, 0, nullptr);
        if (r != 0) {
            return r;
        }
        if ((r = GetObjID(part, &folder.partID)) != 0) {
            return r;
        }
        folder.partHandle = 0;
        std::memcpy(work.data() + Rec::kOffVozdPartition, &folder, sizeof folder);
    }
    // In virtual mode the request is checked and built; the apply saves it.
    const bool save = testOnly == 0 && CBaseObj::m_writeEnable != 0;
    const uint32_t r = VrdVm_CreateVMCfg(work.data(), work.size(), !save, flags != 0);
    // The result flags and the saved file's path go back to the caller.
    std::memcpy(bytes, work.data(), Rec::kOffApplicationCode);
    return r;
}
