// The drive services the virtual-drive archive code asks of the engine:
// its manager connects, disconnects and checks images.
#include "entry/vdarc/vdarc_services.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/vdarc/vdarccore_copy.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vhd/local_image.h"

namespace {

// Holds no state: each call goes to the engine's one manager, and the model root passed in is
// ignored. That lets a single global object serve as long as it is registered.
class ManagerDrives final : public VD_ArcSuppOp::IVDArcDriveServices {
public:
    uint32_t ConnectVHDs(CModelRoot*, void* request, size_t length) override {
        return CStubMan::m_pMan->ConnectVHDs(request, length, nullptr, nullptr, false);
    }
    uint32_t DisconnectVHDs(CModelRoot*, CDisk** disks, size_t count) override {
        return CStubMan::m_pMan->DisconnectVHDs(disks, count);
    }
    uint32_t CheckVHD(CModelRoot*, void* request, CLogFile* log) override {
        const uint32_t r = CStubMan::m_pMan->CheckVHD(request, log);
        // Only "not implemented" leads to the full read. Any other result, success or failure, is
        // the format's own verdict and is returned as it is.
        return r == api::kEngNotImplemented ? ReadThrough(request) : r;
    }

private:
    // A format without a check of its own is read from end to end through
    // its block: what cannot be read is damaged.
    static uint32_t ReadThrough(void* request) {
        _VIRTUAL_DRIVE_LOCATOR locator;
        std::memcpy(locator.raw,
                    static_cast<uint8_t*>(request) + _VIRTUAL_DRIVE_INFO::kOffDriveLocation,
                    sizeof locator.raw);
        const char* password = reinterpret_cast<const char*>(static_cast<uint8_t*>(request) +
                                                             _VIRTUAL_DRIVE_INFO::kOffPassword);
        ImageRWBlock* image = nullptr;
        // The password is measured up to 256 bytes, so a field filled to its end without a
        // terminator is not read past.
        uint32_t r = CStubMan::OpenImageRWBlockByLocator(&locator, 0x1 | 0x8, 0, password,
                                                         strnlen(password, 256), &image);
        if (r != 0) {
            return r;
        }
        if (image == nullptr) {
            return api::kEngBadParam;
        }
        std::vector<uint8_t> buffer(1u << 20);
        const uint64_t size = image->GetNumberOfBytes();
        // Reads go in steps of 1 MiB, the last one cut to what is left: 2.5 MiB takes reads of 1,
        // 1 and 0.5 MiB. The first failing read ends the loop and its code becomes the result; an
        // empty image passes without a read.
        for (uint64_t at = 0; at < size && r == 0; at += buffer.size()) {
            const size_t n = size_t(std::min<uint64_t>(buffer.size(), size - at));
            r = image->ReadBytes(at, buffer.data(), n);
        }
        // Reached after a failed read too, so the block is released on both outcomes.
        image->Destroy();
        return r;
    }
};

ManagerDrives g_drives;

// The lists a disk copy of the virtual-drive archives names by identifier.
uint64_t MakeCustomList(CModelRoot*, const void* data, uint32_t length, uint32_t* result) {
    // Without a manager the list identifier is 0 and the reason goes to result, which the caller
    // may leave null.
    if (CStubMan::m_pMan == nullptr) {
        if (result != nullptr) {
            *result = api::kEngNoStubManager;
        }
        return 0;
    }
    return CStubMan::m_pMan->CreateCustomList(data, length, result);
}

}  // namespace

void VDArcServices_Register() {
    VD_ArcSuppOp::VD_ArcSuppOp_SetDriveServices(&g_drives);
    VD_ArcCore::VD_ArcCore_SetCustomListMaker(&MakeCustomList);
}

void VDArcServices_Unregister() {
    VD_ArcSuppOp::VD_ArcSuppOp_SetDriveServices(nullptr);
    VD_ArcCore::VD_ArcCore_SetCustomListMaker(nullptr);
}
