#include "winfix/store_backup.h"

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "reg/reg.h"
#include "reg_file.h"
#include "runtime/log_api.h"
#include "winfix/vsr_files.h"

namespace {

// The file written back from its sound copy, which stays until the file is
// whole again. 0 when it was.
uint32_t RestoreFromCopy(api::IDeviceRWBlock* volume, const std::string& path) {
    const std::string copy = path + kHiveCopySuffix;
    if (!VSR_IsFileExists(volume, copy.c_str(), nullptr, false)) {
        return api::kErrNotFound;
    }
    if (const uint32_t damage = HiveFileDamage(volume, copy); damage != 0) {
        return damage;
    }
    uint32_t error = 0;
    if (!VSR_CopyFile(volume, copy.c_str(), nullptr, volume, path.c_str(), nullptr, true, &error,
                      false)) {
        return error != 0 ? error : api::kEngWrite;
    }
    if (const uint32_t damage = HiveFileDamage(volume, path); damage != 0) {
        return damage;
    }
    logprintf("Registry file \"%s\" was brought back from \"%s\".\n", path.c_str(), copy.c_str());
    VSR_DeleteFile(volume, copy.c_str(), nullptr, false, &error);
    return 0;
}

}  // namespace

bool HiveFileTorn(RegFile& file) {
    uint8_t header[12] = {};
    return file.Read(0, header, sizeof header) == 0 &&
           base::LoadLe32(header + 4) != base::LoadLe32(header + 8);
}

uint32_t MendHiveFromCopy(RegFile& file, api::IDeviceRWBlock* volume, const std::string& path) {
    if (file.IsReadOnly()) {
        return 0;
    }
    const std::string copy = path + kHiveCopySuffix;
    if (!HiveFileTorn(file)) {
        if (VSR_IsFileExists(volume, copy.c_str(), nullptr, false)) {
            uint32_t error = 0;
            VSR_DeleteFile(volume, copy.c_str(), nullptr, false, &error);
        }
        return 0;
    }
    file.Close();
    if (const uint32_t r = RestoreFromCopy(volume, path); r != 0) {
        logprintf("Registry file \"%s\" is torn and has no sound copy (0x%x).\n", path.c_str(), r);
    }
    return file.Init(path.c_str(), volume, false);
}

uint32_t HiveFileDamage(api::IDeviceRWBlock* volume, const std::string& path) {
    RegFile file;
    uint32_t r = file.Init(path.c_str(), volume, true);
    if (r != 0) {
        return api::kEngCannotOpen;
    }
    reg::HREG hive = nullptr;
    r = reg::RegInit(&file, &hive, true);
    if (r == api::kOk) {
        reg::RegStatus status{};
        r = reg::CheckReg(hive, &status);
    }
    if (hive != nullptr) {
        reg::RegClose(hive);
    }
    file.Close();
    return r;
}
