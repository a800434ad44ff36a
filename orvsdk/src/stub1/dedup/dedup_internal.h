// What the service's two halves (blocks, base file) share.
#pragma once

#include <cstdint>
#include <string>

#include "core/api/result_codes.h"
#include "stub1/act_records.h"
#include "zodure/layout_ini.h"

class CNAFile;

namespace dedup {

inline constexpr uint32_t kDedupNotFound = 0x11154;
inline constexpr uint32_t kDedupSaveFailed = 0x11155;
inline constexpr uint32_t kDedupLoadFailed = 0x11156;
inline constexpr uint32_t kDedupNoStorage = 0x11160;
inline constexpr uint32_t kBaseDamaged = kBioErrInternal;
inline constexpr uint32_t kBadVersion = api::kEngIncompatibleVersion;
inline constexpr uint32_t kBaseBadParam = api::kEngBadParam;
inline constexpr uint32_t kBaseIo = api::kEngWrite;

// Reports through the engine's error log under the service's source name;
// answers the code.
uint32_t Report(uint32_t code, int line);
t_Layout__* Settings();
const char* SettingText(int32_t key);
uint64_t SettingValue(int32_t key);
const std::string& DataFilePassword();
bool FileExists(const _STUB_FILE_INFO* locator);
// The last "/" or backslash, or null.
const char* LastSlash(const char* path);

}  // namespace dedup
