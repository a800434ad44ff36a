// The archive flags text of a row.

#include <cstdio>
#include <cstring>

#include "arcdir_table.h"

namespace ArchiveDirectory {

int DescribeFlags(char* buffer, size_t size, uint32_t files, uint32_t level, uint32_t flags) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    return std::snprintf(buffer, size, "arc{%04u,%02u,%08x}", files & 0xFFFF, level & 0xFF, flags);
}

int CTableRow::GetArchiveInfo(ARC_INFO* info) const {
    if (info == nullptr) {
        return 0;
    }
    std::memset(info, 0, sizeof *info);
    info->flags[6] = 1;
    const int version = fieldAsInt(DBVersion);
    if (version > kDBVersion) {
        return 0;
    }
    const char* text = std::strstr(fieldAsString(ArchiveFlags), "arc{");
    if (text == nullptr) {
        return 0;
    }
    unsigned files = 0, level = 0;
    if (version == 8 || version <= 0) {
        unsigned word = 0;
        const int n = std::sscanf(text, "arc{%4u,%2u,%8x", &files, &level, &word);
        if (n >= 3) {
            for (int k = 0; k < 9; ++k) {
                info->flags[k] = (word >> k) & 1;
            }
        }
        info->files = uint16_t(files);
        info->level = uint8_t(level);
        return n < 0 ? 0 : n;
    }
    // Older rows: the flags one by one, as many as the version wrote.
    const int count = version <= 2 ? 4 : version <= 4 ? 5 : 7;
    unsigned f[7] = {};
    const int n = std::sscanf(text, "arc{%8x,%8x,%2u,%2u,%2u,%2u,%2u,%2u,%2u", &files, &level,
                              &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    info->files = uint16_t(files);
    info->level = uint8_t(level);
    for (int k = 0; k < count && k + 2 < n; ++k) {
        info->flags[k] = f[k] != 0 ? 1 : 0;
    }
    if (n < 0) {
        return 0;
    }
    return n > count + 2 ? count + 2 : n;
}

}  // namespace ArchiveDirectory
