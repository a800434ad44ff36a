// Act 769: a file or a folder tree out of an ISO 9660 image, from and to a
// partition's volume or a host path.
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/iso_extract.h"

namespace {

// The act's record, byte-packed.
constexpr size_t kOffImagePart = 0;  // u64 handle, then the 156-byte identifier
constexpr size_t kOffImagePath = 164;
constexpr size_t kOffTargetPart = 1188;
constexpr size_t kOffTargetPath = 1352;
constexpr size_t kOffWanted = 2376;
constexpr size_t kPathSize = 1024;
constexpr size_t kOffHide = 3400;
constexpr size_t kRecordSize = 3404;

// A text field, up to its NUL or its end.
std::string Text(const uint8_t* record, size_t at) {
    const char* p = reinterpret_cast<const char*>(record + at);
    return std::string(p, strnlen(p, kPathSize));
}

// One side of the extraction: a partition's volume, mounted for the act,
// or the host.
class Side {
public:
    ~Side() {
        if (m_volume != nullptr) {
            VOZDCloseVolume(m_volume);
        }
        if (m_block != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
        }
    }
    // 0, or why the partition the reference names cannot be used. A
    // reference of zeros names the host.
    uint32_t Open(CStubMan* man, const uint8_t* record, size_t at, bool write) {
        uint64_t handle = 0;
        ObjID_tag id;
        std::memcpy(&handle, record + at, sizeof handle);
        std::memcpy(&id, record + at + 8, sizeof id);
        static const ObjID_tag kNone{};
        if (handle == 0 && std::memcmp(&id, &kNone, sizeof id) == 0) {
            return 0;
        }
        uint32_t e = 0;
        m_partition = GetStubObj<CPartition>(man, handle, &id, &e, 0, nullptr);
        if (m_partition == nullptr) {
            return e != 0 ? e : CPartition::kNotValid;
        }
        m_block = write ? m_partition->GetVolumeRWBlock(0, 1) : m_partition->GetVolumeRWBlock(1, 0);
        if (m_block == nullptr) {
            const uint32_t r = m_partition->GetLastError();
            return r != 0 ? r : api::kEngCannotOpen;
        }
        if (VOZDOpenVolume(m_block, &m_volume) != api::kOk) {
            m_volume = nullptr;
        }
        return 0;
    }
    api::IDeviceRWBlock* block() const { return m_block; }

private:
    CPartition* m_partition = nullptr;
    api::IDeviceRWBlock* m_block = nullptr;
    VOZD::CVOZD* m_volume = nullptr;
};

}  // namespace

uint32_t CStubMan::ISO_ExtractIso(void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kRecordSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const auto* r = static_cast<const uint8_t*>(record);
    Side image;
    Side target;
    uint32_t result = image.Open(this, r, kOffImagePart, false);
    if (result == 0) {
        result = target.Open(this, r, kOffTargetPart, true);
    }
    if (result != 0 || CBaseObj::m_writeEnable == 0) {
        return result;
    }
    uint32_t hide = 0;
    std::memcpy(&hide, r + kOffHide, sizeof hide);
    const std::string imagePath = Text(r, kOffImagePath);
    const std::string targetPath = Text(r, kOffTargetPath);
    const std::string wanted = Text(r, kOffWanted);
    return ExtractFileFromIso(image.block(), imagePath.c_str(), target.block(), wanted.c_str(),
                              targetPath.c_str(), nullptr, int(hide != 0));
}
