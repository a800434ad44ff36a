#include "winfix/store_backup.h"

#include <utility>

#include "core/api/result_codes.h"
#include "reg_file.h"
#include "runtime/log_api.h"
#include "winfix/vsr_files.h"

BackedUpStore::BackedUpStore(RegFile& file, api::IDeviceRWBlock* volume, std::string path)
    : m_file(file), m_volume(volume), m_path(std::move(path)) {
    log = file.log;
    mm = file.mm;
}

reg::Result BackedUpStore::Read(uint32_t offset, void* buffer, uint32_t size) {
    return m_file.Read(offset, buffer, size);
}

reg::Result BackedUpStore::MakeBackup() {
    if (m_backedUp) {
        return api::kOk;
    }
    // A store Windows must replay first takes no write: no copy either.
    if (m_file.IsReadOnly()) {
        return api::kEngWrite;
    }
    uint32_t error = 0;
    const std::string copy = m_path + kStoreBackupSuffix;
    if (!VSR_CopyFile(m_volume, m_path.c_str(), nullptr, m_volume, copy.c_str(), nullptr, true,
                      &error, false)) {
        logprintf("BCD store \"%s\": no copy could be kept (0x%x), left as it is.\n",
                  m_path.c_str(), error);
        m_failed = true;
        return error != 0 ? error : api::kEngWrite;
    }
    m_backedUp = true;
    return api::kOk;
}

reg::Result BackedUpStore::Write(uint32_t offset, const void* buffer, uint32_t size) {
    reg::Result r = MakeBackup();
    if (r == api::kOk) {
        r = m_file.Write(offset, buffer, size);
    }
    m_failed = m_failed || r != api::kOk;
    return r;
}

reg::Result BackedUpStore::SetSize(uint32_t size) {
    reg::Result r = MakeBackup();
    if (r == api::kOk) {
        r = m_file.SetSize(size);
    }
    m_failed = m_failed || r != api::kOk;
    return r;
}

reg::Result BackedUpStore::Sync() {
    const reg::Result r = m_file.Sync();
    m_failed = m_failed || r != api::kOk;
    return r;
}

uint32_t BackedUpStore::Finish(uint32_t closed) {
    if (m_backedUp && !m_failed && closed == 0) {
        uint32_t error = 0;
        const std::string copy = m_path + kStoreBackupSuffix;
        if (!VSR_DeleteFile(m_volume, copy.c_str(), nullptr, false, &error)) {
            logprintf("BCD store \"%s\": its copy stays (0x%x).\n", copy.c_str(), error);
        }
    }
    return closed;
}

void DropStoreBackup(api::IDeviceRWBlock* volume, const std::string& path) {
    const std::string copy = path + kStoreBackupSuffix;
    if (VSR_IsFileExists(volume, copy.c_str(), nullptr, false)) {
        uint32_t error = 0;
        VSR_DeleteFile(volume, copy.c_str(), nullptr, false, &error);
    }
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

uint32_t RestoreStoreFromBackup(api::IDeviceRWBlock* volume, const std::string& path) {
    const std::string copy = path + kStoreBackupSuffix;
    if (!VSR_IsFileExists(volume, copy.c_str(), nullptr, false)) {
        return api::kErrNotFound;
    }
    if (const uint32_t damage = HiveFileDamage(volume, copy); damage != 0) {
        return damage;
    }
    // The copy stays until the store has been written from it whole.
    uint32_t error = 0;
    if (!VSR_CopyFile(volume, copy.c_str(), nullptr, volume, path.c_str(), nullptr, true, &error,
                      false)) {
        return error != 0 ? error : api::kEngWrite;
    }
    if (const uint32_t damage = HiveFileDamage(volume, path); damage != 0) {
        return damage;
    }
    logprintf("BCD store \"%s\" was brought back from \"%s\".\n", path.c_str(), copy.c_str());
    VSR_DeleteFile(volume, copy.c_str(), nullptr, false, &error);
    return 0;
}
