// The file of a BCD store being corrected: the registry library writes a
// hive back in place, so before its first write changes the store a whole
// copy is kept beside it ("<store>.bak"). The copy goes once the store was
// written and closed; a write cut short leaves it for the next correction,
// which brings the store back from it before working.
#pragma once

#include <cstdint>
#include <string>

#include "reg/reg.h"

namespace api {
class IDeviceRWBlock;
}
class RegFile;

// Suffix of the copy.
inline constexpr const char* kStoreBackupSuffix = ".bak";

class BackedUpStore final : public reg::RegApi {
public:
    // `file` is open read-write on `path` (on the volume of `volume`, or a
    // host path without one) and outlives this object.
    BackedUpStore(RegFile& file, api::IDeviceRWBlock* volume, std::string path);

    reg::Result Read(uint32_t offset, void* buffer, uint32_t size) override;
    // The first change makes the copy; without it nothing is written.
    reg::Result Write(uint32_t offset, const void* buffer, uint32_t size) override;
    reg::Result SetSize(uint32_t size) override;
    reg::Result Sync() override;

    // After the store file closed with `closed`: the copy is removed when
    // every write and the close succeeded. Returns `closed`.
    uint32_t Finish(uint32_t closed);

private:
    reg::Result MakeBackup();

    RegFile& m_file;
    api::IDeviceRWBlock* m_volume;
    std::string m_path;
    bool m_backedUp = false;
    bool m_failed = false;
};

// A store that fails its check while a sound copy lies beside it (a
// correction was cut short): the store is written back from the copy. 0
// when it was, else why not (0xA000100E without a copy).
uint32_t RestoreStoreFromBackup(api::IDeviceRWBlock* volume, const std::string& path);

// Removes a copy left beside a store that is whole again.
void DropStoreBackup(api::IDeviceRWBlock* volume, const std::string& path);

// The registry library's full check of a hive file: 0 when it opens and is
// sound, else why not.
uint32_t HiveFileDamage(api::IDeviceRWBlock* volume, const std::string& path);
