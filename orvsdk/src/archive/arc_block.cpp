#include "archive/hd_archive.h"

uint32_t CHDArchive::SequenceWriteBlock(imgblk_*, const uint8_t*, const void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::WriteBlock(imgblk_*, const uint8_t*, const uint8_t*, const void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::WriteArchBlock(uint64_t*, imgblk_*, const uint8_t*, const uint8_t*,
                                    const void*, uint32_t) {
    return kNaInternal;
}
uint32_t CHDArchive::WriteEmptyArchBlock(uint64_t*, uint64_t) {
    return kNaInternal;
}
uint32_t CHDArchive::WriteCompressedData(const void*, uint32_t) {
    return kNaInternal;
}
uint32_t CHDArchive::WriteData(const void*, uint32_t) {
    return kNaInternal;
}
uint32_t CHDArchive::SequenceReadBlock(imgblk_*, uint8_t**, void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadNextBlockHeader() {
    return kNaInternal;
}
uint32_t CHDArchive::ReadCurrentBlockData() {
    return kNaInternal;
}
uint32_t CHDArchive::TranslateCurrentBlockData(imgblk_*, uint8_t**, void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadNextBlock(imgblk_*, void*, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadBlockHeaderRaw(uint64_t, imgblk_*, uint64_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::GetBlockDataSize(const imgblk_*, uint64_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadCompressedData(void*, uint32_t, uint32_t*) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadData(void*, uint32_t) {
    return kNaInternal;
}
