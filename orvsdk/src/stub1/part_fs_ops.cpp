// Label and serial-number changes of a partition's file system.
#include <cstdint>
#include <cstring>

#include "core/api/result_codes.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_records.h"
#include "zodure/zodure.h"

namespace {

constexpr size_t kLabelBuffer = 259;
constexpr uint32_t kBadLabel = 0x1002C;

}  // namespace

// Writes through the writable volume under a write lock; the lock is
// always undone once taken.
uint32_t CPartition::WriteVolumeInfo(const void* serial, uint32_t serialLength, const char* label) {
    const uint32_t lock = LockToWriteEx(0, 1);
    if (lock != 0) {
        ORV_ERROR(lock);
        UnLockEx();
        return lock;
    }
    uint32_t r = 0;
    if (VOZD::CVOZD* volume = GetVolumeVOZD(0)) {
        const api::Result rc =
            volume->SetVolumeInfo(serial, serialLength, 1, label, VOZD::kVolumeUnchanged);
        r = rc == api::kOk ? 0 : MapVozError(int32_t(rc));
        ReleaseVolumeVOZD();
    } else {
        r = m_lastError != 0 ? m_lastError : api::kEngCannotInitVolume;
    }
    const uint32_t unlocked = UnLockEx();
    return r != 0 ? r : unlocked;
}

uint32_t CPartition::ChangeLabel(uint8_t* label) {
    if (label == nullptr) {
        return api::kEngBadParam;
    }
    char text[kLabelBuffer] = {};
    std::memcpy(text, label, strnlen(reinterpret_cast<const char*>(label), kLabelBuffer - 1));
    const uint8_t code = GetFSType();
    if (IsFAT()) {
        uint32_t error = 0;
        IsFsTypeSupportLabel(code, reinterpret_cast<const uint8_t*>(text), &error);
        if (error != 0) {
            return error;
        }
    }
    CorrectLabelSize(code, text);
    if (m_writeEnable == 0) {
        std::memcpy(m_label, text, kLabelBuffer);
        std::memcpy(m_info.raw + _PARTITION_INFO::kOffVolumeLabel, text, kLabelBuffer);
        CFileSystem* fs = GetFileSystem();
        return fs != nullptr ? fs->Create(&m_info, fs) : 0;
    }
    if (!(IsNTFS() || IsFAT() || IsHFS() || IsExFAT() || IsReFS() || IsReFS3() || code == 5 ||
          code == 8 || code == 24)) {
        return api::kEngBadOpCode;
    }
    uint32_t r = WriteVolumeInfo(nullptr, 0, text);
    bool bySystem = false;
    IVolumeLocks* volumes = Layers().Volumes();
    if (r != 0 && (IsHFS() || IsFAT()) && volumes != nullptr) {
        // The system renames the volumes it mounts itself.
        if (volumes->SetLabel(m_info.u16(_PARTITION_INFO::kOffDeviceCode), text) == 0) {
            r = 0;
            bySystem = true;
        }
    }
    if (r != 0) {
        return r;
    }
    std::memcpy(m_label, text, kLabelBuffer);
    std::memcpy(m_info.raw + _PARTITION_INFO::kOffVolumeLabel, text, kLabelBuffer);
    r = ReinitInfo(true);
    if (bySystem) {
        // The system's rename of a mounted volume reaches its device when the
        // system writes it back, maybe after the volume was read again here:
        // the partition keeps the name it was given.
        std::memcpy(m_label, text, kLabelBuffer);
        std::memcpy(m_info.raw + _PARTITION_INFO::kOffVolumeLabel, text, kLabelBuffer);
        if (CFileSystem* fs = GetFileSystem()) {
            std::memcpy(fs->GetInfoPtr()->raw + _PARTITION_INFO::kOffVolumeLabel, text,
                        kLabelBuffer);
        }
    }
    return r;
}

uint32_t CPartition::ChangeSerialNumber(uint8_t* serial) {
    if (serial == nullptr) {
        return api::kEngBadParam;
    }
    if (m_writeEnable != 0) {
        if (!(IsNTFS() || IsFAT() || IsHFS() || IsExFAT() || IsReFS() || IsReFS3() ||
              GetFSType() == 5 || GetFSType() == 8 || GetFSType() == 24)) {
            return api::kEngUnknownPartType;
        }
        if (uint32_t r = WriteVolumeInfo(serial, 16, nullptr); r != 0) {
            return r;
        }
    }
    std::memcpy(m_info.raw + _PARTITION_INFO::kOffSerialBytes, serial, 16);
    return 0;
}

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
        case 3:
            byteLimit = 32;
            break;  // APFS
        case 4:
        case 23:
        case 26:
        case 28:
            unitLimit = 32;
            break;  // NTFS, HFS+, ReFS
        case 5:
        case 8:
        case 24:
            byteLimit = 15;
            break;  // ext2/3/4
        case 25:
            unitLimit = 15;
            break;  // exFAT
        case 27:
            byteLimit = 12;
            break;  // XFS
        case 29:
            byteLimit = 255;
            break;  // Btrfs
        default:
            unitLimit = 16;
            break;
    }
    // The converters stop before a character that does not fit whole.
    uint16_t wide[kLabelBuffer] = {};
    const int64_t units = utf8stoutf16s(wide, label, unitLimit != 0 ? unitLimit : kLabelBuffer - 1);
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
