// The copy a hive file (a registry hive or a BCD store) keeps beside it
// while the registry library writes it back in place (RegFile::
// KeepCopyWhileWriting): what a write cut short leaves is mended from it
// before the file is written again.
#pragma once

#include <cstdint>
#include <string>

namespace api {
class IDeviceRWBlock;
}
class RegFile;

// Before a hive file open for writing is changed: a file a cut left torn
// (its base block's two sequence numbers differ) comes back from a sound
// copy beside it and is opened again; a whole file loses a copy a cut
// left after its write. A file Windows must still replay from its logs is
// left alone. 0, or the result of opening the file again.
uint32_t MendHiveFromCopy(RegFile& file, api::IDeviceRWBlock* volume, const std::string& path);

// Whether the open file's base block carries two different sequence
// numbers, as a write cut short leaves it.
bool HiveFileTorn(RegFile& file);

// The registry library's full check of a hive file: 0 when it opens and is
// sound, else why not.
uint32_t HiveFileDamage(api::IDeviceRWBlock* volume, const std::string& path);
