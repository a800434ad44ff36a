// Label and serial-number changes of a partition's file system.
#include <cstdint>
#include <cstring>

#include "core/api/result_codes.h"
#include "part.h"
#include "zodure/zodure.h"

namespace {

constexpr size_t kLabelBuffer = 259;

}  // namespace

void CPartition::CorrectLabelSize(uint8_t fsCode, void* buffer) {
    if (buffer == nullptr) {
        return;
    }
    char* label = static_cast<char*>(buffer);
    label[kLabelBuffer - 1] = '\0';
    if (fsCode <= kFsFat32) {
        char dos[12] = {};
        const bool ok = utf8stodoss(dos, label, 11) >= 0;
        std::memset(label, 0, kLabelBuffer);
        if (ok) {
            dosstoutf8s(label, dos, kLabelBuffer - 1);
        }
        return;
    }
    size_t unitLimit = 0;
    size_t byteLimit = 0;
    switch (fsCode) {
        case 3: byteLimit = 32; break;  // APFS
        case 4: case 23: case 26: case 28: unitLimit = 32; break;  // NTFS, HFS+, ReFS
        case 5: case 8: case 24: byteLimit = 15; break;  // ext2/3/4
        case 25: unitLimit = 15; break;  // exFAT
        case 27: byteLimit = 12; break;  // XFS
        case 29: byteLimit = 255; break;  // Btrfs
        default: unitLimit = 16; break;
    }
    // The converters stop before a character that does not fit whole.
    uint16_t wide[kLabelBuffer] = {};
    const int64_t units =
        utf8stoutf16s(wide, label, unitLimit != 0 ? unitLimit : kLabelBuffer - 1);
    std::memset(label, 0, kLabelBuffer);
    if (units > 0) {
        utf16stoutf8s(label, wide, unitLimit != 0 ? kLabelBuffer - 1 : byteLimit);
    }
}

bool CPartition::IsFsTypeSupportLabel(uint8_t fsCode, const uint8_t* label, uint32_t* error) {
    if (error != nullptr) {
        *error = 0;
    }
    if (fsCode <= kFsFat32 && label != nullptr && error != nullptr) {
        for (size_t i = 0; i < kLabelBuffer && label[i] != 0; ++i) {
            if (std::strchr("*?/\\|.,;:+=[]<>", label[i]) != nullptr) {
                *error = 0x1002C;
                break;
            }
        }
    }
    return fsCode <= 5 || fsCode == 8 || (fsCode >= 23 && fsCode <= 29);
}

// Writing labels and serial numbers needs the per-type writers, which the
// file-system library does not have yet: the request is refused rather than
// answered as done.
uint32_t CPartition::ChangeLabel(uint8_t*) {
    return api::kEngNotImplemented;
}

uint32_t CPartition::ChangeSerialNumber(uint8_t*) {
    return api::kEngNotImplemented;
}
