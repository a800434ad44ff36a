// The file-system type names and archive kind names, each sorted by code,
// looked up by the row search and translated.
#include "type_names.h"

#include <cstddef>
#include <iterator>

#include "zodure/message_index.h"
#include "zodure/zodure.h"

namespace {

// Indexes 9 to 20 have no name.
constexpr MessageRow kFTypeNames[] = {
    {0x0, "FAT16"},
    {0x1, "FAT12"},
    {0x2, "FAT32"},
    {0x3, "APFS"},
    {0x4, "NTFS"},
    {0x5, "Linux Ext2"},
    {0x6, "Linux Swap"},
    {0x7, "Linux Swap2"},
    {0x8, "Linux Ext3"},
    {0x9, ""},
    {0xA, ""},
    {0xB, ""},
    {0xC, ""},
    {0xD, ""},
    {0xE, ""},
    {0xF, ""},
    {0x10, ""},
    {0x11, ""},
    {0x12, ""},
    {0x13, ""},
    {0x14, ""},
    {0x15, "VOZD"},
    {0x16, "Backup Haven"},
    {0x17, "HFS"},
    {0x18, "Linux Ext4"},
    {0x19, "ExFAT"},
    {0x1A, "ReFS"},
    {0x1B, "XFS"},
    {0x1C, "ReFS3"},
    {0x1D, "BtrFS"},
    {-1, ""},
};
static_assert(std::size(kFTypeNames) == 31);

constexpr MessageRow kArchiveTypeNames[] = {
    {0x0, "compound archive"},
    {0x1, "partition archive"},
    {0x2, "exended partition archive"},
    {0x3, "disk archive"},
    {0x4, "master boot record archive"},
    {0x5, "1st track archive"},
    {-1, ""},
};

}  // namespace

const char* TranslatedRow(const MessageRow* table, size_t count, uint32_t code) {
    const char* text = GetMessageByIndexNonLocalized(table, count, code, 1);
    if (text == nullptr || *text == '\0') {
        return "";
    }
    return getTranslationForStaticString(text);
}

extern "C" const char* getFTypeName(uint32_t index) {
    return TranslatedRow(kFTypeNames, std::size(kFTypeNames), index);
}

extern "C" const char* getArchiveTypeName(uint32_t index) {
    return TranslatedRow(kArchiveTypeNames, std::size(kArchiveTypeNames), index);
}
