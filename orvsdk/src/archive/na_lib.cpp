#include "na_lib.h"

#include <iterator>

#include "zodure/message_index.h"

namespace {

constexpr MessageRow naErrors[] = {
    {0x210A3, "End of archive"},
    {0x210A6, "Bad parameter passed to archive"},
    {0x210A7, "Bad signature of the archive"},
    {0x210A8, "Incompatible version of the archive"},
    {0x210A9, "Increment is not possible"},
    {0x210B4, "Failed to open base image"},
    {0x210B5, "Base image is not an image of partition"},
    {0x210B6, "Base image was made from different partition"},
    {0x210B7,
     "Access subsystem of child can not be inited before init of the parent archive is done"},
    {0x210B8, "Requested function unsupported in this archive"},
    {0x210B9, "It is not possible to perform incremental backup from incremental base archive"},
    {0x210BA, "Creation of archive was aborted during backup"},
    {-1, ""},
};

}  // namespace

uint8_t HDarcAccessFlags = 0;

void naSetNoBufferingMode(uint32_t value) {
    HDarcAccessFlags = value != 0 ? 1 : 0;
}

uint32_t naGetNoBufferingMode() {
    return HDarcAccessFlags;
}

const char* naGetErrorDescriptionNonLocalized(uint32_t code) {
    if ((code >> 16) != 0x0002) {
        return "";
    }
    const char* text = GetMessageByIndexNonLocalized(naErrors, std::size(naErrors), code, 1);
    return text != nullptr ? text : "";
}
