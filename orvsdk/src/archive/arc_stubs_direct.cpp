// Placeholders of the direct-access members until their own sources land;
// each answers 0x20022. Delete this file with them.
#include "archive/hd_archive.h"

uint32_t CHDArchive::DirectAccessInit() {
    return kNaInternal;
}
uint32_t CHDArchive::DirectAccessSavePFM(CNAFile*) {
    return kNaInternal;
}
uint32_t CHDArchive::DirectAccessLoadPFM(CNAFile*) {
    return kNaInternal;
}
uint32_t CHDArchive::IterateFragment(imgref_**) {
    return kNaInternal;
}
// Nothing is transferred and the value behind the last pointer keeps what it had, so a caller has
// to look at the result before using either.
uint32_t CHDArchive::ReadWriteSectorsFull(uint32_t, uint64_t, uint32_t, void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadArchSect(uint64_t, uint32_t, void*, Fragments*) {
    return kNaInternal;
}
uint32_t CHDArchive::WriteArchSect(uint64_t, uint32_t, const void*, Fragments*) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadWriteArchSectOne2One(uint32_t, uint64_t, uint32_t, void*) {
    return kNaInternal;
}
// Nothing is stored through the three pointers; values the caller put there survive the call.
uint32_t CHDArchive::ReadBlockEx(uint64_t, uint32_t, uint64_t*, uint32_t*, uint64_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::TranslateDataBlock(uint64_t, uint32_t, void*, uint32_t, Fragments*) {
    return kNaInternal;
}
// Fails without storing an offset or a length, so whatever the caller set beforehand is still
// there afterwards.
uint32_t CHDArchive::GetBlockOffset(uint64_t, uint32_t, uint64_t*, uint64_t*, uint64_t*,
                                    uint32_t*) {
    return kNaInternal;
}
