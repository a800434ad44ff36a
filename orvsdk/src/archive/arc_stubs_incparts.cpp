// Placeholders of the increment and part members until their own sources
// land; each answers 0x20022. Delete this file with them.
#include "archive/hd_archive.h"

uint32_t CHDArchive::SetChild(CHDArchive*) {
    return kNaInternal;
}
uint32_t CHDArchive::IncrementWriteBlock(imgblk_*, const uint8_t*, const void*, uint32_t*) {
    return kNaInternal;
}
// Neither the buffer pointer nor the value behind the last argument is changed.
uint32_t CHDArchive::IncrementReadBlock(imgblk_*, uint8_t**, void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::ov_IncrementReadBlock(imgblk_*, uint8_t**, void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::MoveToNextPart(MOVE_ACTION, ArchPart*, imgref_*) {
    return kNaInternal;
}
uint32_t CHDArchive::MoveToNextPartToWrite(ArchPart*, imgref_*, MOVE_ACTION) {
    return kNaInternal;
}
uint32_t CHDArchive::CloseCurrentPart(const imgref_*) {
    return kNaInternal;
}
uint32_t CHDArchive::AddReference(IMGHDR*, void*, const imgref_*, const imgref_*) {
    return kNaInternal;
}
uint32_t CHDArchive::GetAltRef(imgref_*) {
    return kNaInternal;
}
uint32_t CHDArchive::UpDirRef(imgref_*) {
    return kNaInternal;
}
// The return value is a size and not a result code: all ones, 18446744073709551615, is the largest
// it can hold, so a comparison of needed space against it never finds too little.
uint64_t CHDArchive::naGetMediaFreeSpace(CNAFile*, const imgref_*) {
    return ~uint64_t{0};
}
uint32_t CHDArchive::DeleteArchive() {
    return kNaInternal;
}
// A plain 0, which a caller cannot tell from a real total of nothing.
uint64_t CHDArchive::GetOverallArchiveSize() {
    return 0;
}
uint64_t CHDArchive::GetFileSize() {
    return 0;
}
// Answers a count of 0 and not an error code, although the return type is the one the result codes
// use.
uint32_t CHDArchive::GetOverallArchiveFiles() {
    return 0;
}
