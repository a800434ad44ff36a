#include "fdisk/apt/apt_ondisk.h"

#include <bit>
#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {
namespace {

using base::ByteSwap16;
using base::ByteSwap32;

void StoreBe32At(uint8_t* p, uint32_t v) {
    StoreBe32(p, v);
}

}  // namespace

void ConvertApt(t_Apt* e) {
    e->pmSig = ByteSwap16(e->pmSig);
    e->pmSigPad = ByteSwap16(e->pmSigPad);
    e->pmMapBlkCnt = ByteSwap32(e->pmMapBlkCnt);
    e->pmPyPartStart = ByteSwap32(e->pmPyPartStart);
    e->pmPartBlkCnt = ByteSwap32(e->pmPartBlkCnt);
    uint32_t* tail[] = {&e->pmLgDataStart, &e->pmDataCnt,  &e->pmPartStatus, &e->pmLgBootStart,
                        &e->pmBootSize,    &e->pmBootAddr, &e->pmBootAddr2,  &e->pmBootEntry,
                        &e->pmBootEntry2,  &e->pmBootCksum};
    for (uint32_t* v : tail) {
        *v = ByteSwap32(*v);
    }
}

void LoadAptEntry(const uint8_t* b, t_Apt* e) {
    std::memset(e, 0, sizeof *e);
    e->pmSig = LoadBe16(b);
    e->pmSigPad = LoadBe16(b + 2);
    e->pmMapBlkCnt = LoadBe32(b + 4);
    e->pmPyPartStart = LoadBe32(b + 8);
    e->pmPartBlkCnt = LoadBe32(b + 12);
    std::memcpy(e->pmPartName, b + 16, 32);
    std::memcpy(e->pmParType, b + 48, 32);
    uint32_t* tail[] = {&e->pmLgDataStart, &e->pmDataCnt,  &e->pmPartStatus, &e->pmLgBootStart,
                        &e->pmBootSize,    &e->pmBootAddr, &e->pmBootAddr2,  &e->pmBootEntry,
                        &e->pmBootEntry2,  &e->pmBootCksum};
    for (int i = 0; i < 10; ++i) {
        *tail[i] = LoadBe32(b + 80 + 4 * i);
    }
    std::memcpy(e->pmProcessor, b + 120, 16);
    std::memcpy(e->pmPad, b + 136, sizeof e->pmPad);
}

void StoreAptEntry(uint8_t* b, const t_Apt& e) {
    StoreBe16(b, e.pmSig);
    StoreBe16(b + 2, e.pmSigPad);
    StoreBe32At(b + 4, e.pmMapBlkCnt);
    StoreBe32At(b + 8, e.pmPyPartStart);
    StoreBe32At(b + 12, e.pmPartBlkCnt);
    std::memcpy(b + 16, e.pmPartName, 32);
    std::memcpy(b + 48, e.pmParType, 32);
    const uint32_t tail[] = {e.pmLgDataStart, e.pmDataCnt,  e.pmPartStatus, e.pmLgBootStart,
                             e.pmBootSize,    e.pmBootAddr, e.pmBootAddr2,  e.pmBootEntry,
                             e.pmBootEntry2,  e.pmBootCksum};
    for (int i = 0; i < 10; ++i) {
        StoreBe32At(b + 80 + 4 * i, tail[i]);
    }
    std::memcpy(b + 120, e.pmProcessor, 16);
    std::memcpy(b + 136, e.pmPad, sizeof e.pmPad);
}

void LoadAptDescriptor(const uint8_t* b, t_AptDescriptor* d) {
    d->sbSig = LoadBe16(b);
    d->sbBlkSize = LoadBe16(b + 2);
    d->sbBlkCount = LoadBe32(b + 4);
    d->sbDevType = LoadBe16(b + 8);
    d->sbDevId = LoadBe16(b + 10);
    d->sbData = LoadBe32(b + 12);
    d->sbDrvrCount = LoadBe16(b + 16);
}

void StoreAptDescriptor(uint8_t* b, const t_AptDescriptor& d) {
    StoreBe16(b, d.sbSig);
    StoreBe16(b + 2, d.sbBlkSize);
    StoreBe32At(b + 4, d.sbBlkCount);
    StoreBe16(b + 8, d.sbDevType);
    StoreBe16(b + 10, d.sbDevId);
    StoreBe32At(b + 12, d.sbData);
    StoreBe16(b + 16, d.sbDrvrCount);
}

}  // namespace fdisk
