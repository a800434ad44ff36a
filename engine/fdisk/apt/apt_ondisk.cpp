/*
 * Moves Apple partition map blocks between their big-endian disk bytes and structures in host
 * order. The load functions read a block field by field through the big-endian helpers and the
 * store functions write the same fields back, so a value loaded and stored again gives the same
 * bytes. Since no pointer to the block is cast to a structure, the buffer needs no alignment.
 * ConvertApt is the separate in-place way for an entry that already lies in a t_Apt, and must not
 * be applied to one that LoadAptEntry filled.
 */
#include "fdisk/apt/apt_ondisk.h"

#include <cstddef>
#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {
namespace {

using base::ByteSwap16;
using base::ByteSwap32;

}  // namespace

// Swapping is its own inverse, so one function serves both directions: 0x504D becomes 0x4D50 and a
// second call restores it. It swaps whatever the host's own order is.
void ConvertApt(t_Apt* e) {
    e->pmSig = ByteSwap16(e->pmSig);
    e->pmSigPad = ByteSwap16(e->pmSigPad);
    e->pmMapBlkCnt = ByteSwap32(e->pmMapBlkCnt);
    e->pmPyPartStart = ByteSwap32(e->pmPyPartStart);
    e->pmPartBlkCnt = ByteSwap32(e->pmPartBlkCnt);
    // These ten are the 32-bit numbers from offset 80 to 116. The name, type and processor texts
    // and the padding are bytes without an order and stay as they are.
    uint32_t* tail[] = {&e->pmLgDataStart, &e->pmDataCnt,  &e->pmPartStatus, &e->pmLgBootStart,
                        &e->pmBootSize,    &e->pmBootAddr, &e->pmBootAddr2,  &e->pmBootEntry,
                        &e->pmBootEntry2,  &e->pmBootCksum};
    for (uint32_t* v : tail) {
        *v = ByteSwap32(*v);
    }
}

// Byte positions are the structures' own, whose offsets apt_ondisk.h
// asserts; the values go through the big-endian helpers.
void LoadAptEntry(const uint8_t* b, t_Apt* e) {
    // The loads below cover the 512 bytes of the structure; clearing first gives a field added
    // later a defined value.
    std::memset(e, 0, sizeof *e);
    e->pmSig = LoadBe16(b + offsetof(t_Apt, pmSig));
    e->pmSigPad = LoadBe16(b + offsetof(t_Apt, pmSigPad));
    e->pmMapBlkCnt = LoadBe32(b + offsetof(t_Apt, pmMapBlkCnt));
    e->pmPyPartStart = LoadBe32(b + offsetof(t_Apt, pmPyPartStart));
    e->pmPartBlkCnt = LoadBe32(b + offsetof(t_Apt, pmPartBlkCnt));
    // The texts are copied at their full width and may fill it without a closing NUL, so a reader
    // has to bound them by the field size.
    std::memcpy(e->pmPartName, b + offsetof(t_Apt, pmPartName), sizeof e->pmPartName);
    std::memcpy(e->pmParType, b + offsetof(t_Apt, pmParType), sizeof e->pmParType);
    e->pmLgDataStart = LoadBe32(b + offsetof(t_Apt, pmLgDataStart));
    e->pmDataCnt = LoadBe32(b + offsetof(t_Apt, pmDataCnt));
    e->pmPartStatus = LoadBe32(b + offsetof(t_Apt, pmPartStatus));
    e->pmLgBootStart = LoadBe32(b + offsetof(t_Apt, pmLgBootStart));
    e->pmBootSize = LoadBe32(b + offsetof(t_Apt, pmBootSize));
    e->pmBootAddr = LoadBe32(b + offsetof(t_Apt, pmBootAddr));
    e->pmBootAddr2 = LoadBe32(b + offsetof(t_Apt, pmBootAddr2));
    e->pmBootEntry = LoadBe32(b + offsetof(t_Apt, pmBootEntry));
    e->pmBootEntry2 = LoadBe32(b + offsetof(t_Apt, pmBootEntry2));
    e->pmBootCksum = LoadBe32(b + offsetof(t_Apt, pmBootCksum));
    std::memcpy(e->pmProcessor, b + offsetof(t_Apt, pmProcessor), sizeof e->pmProcessor);
    std::memcpy(e->pmPad, b + offsetof(t_Apt, pmPad), sizeof e->pmPad);
}

// The fields span the block without a gap, 136 bytes of them and 376 of padding, so nothing of the
// buffer's earlier content is left in the block.
void StoreAptEntry(uint8_t* b, const t_Apt& e) {
    StoreBe16(b + offsetof(t_Apt, pmSig), e.pmSig);
    StoreBe16(b + offsetof(t_Apt, pmSigPad), e.pmSigPad);
    StoreBe32(b + offsetof(t_Apt, pmMapBlkCnt), e.pmMapBlkCnt);
    StoreBe32(b + offsetof(t_Apt, pmPyPartStart), e.pmPyPartStart);
    StoreBe32(b + offsetof(t_Apt, pmPartBlkCnt), e.pmPartBlkCnt);
    std::memcpy(b + offsetof(t_Apt, pmPartName), e.pmPartName, sizeof e.pmPartName);
    std::memcpy(b + offsetof(t_Apt, pmParType), e.pmParType, sizeof e.pmParType);
    StoreBe32(b + offsetof(t_Apt, pmLgDataStart), e.pmLgDataStart);
    StoreBe32(b + offsetof(t_Apt, pmDataCnt), e.pmDataCnt);
    StoreBe32(b + offsetof(t_Apt, pmPartStatus), e.pmPartStatus);
    StoreBe32(b + offsetof(t_Apt, pmLgBootStart), e.pmLgBootStart);
    StoreBe32(b + offsetof(t_Apt, pmBootSize), e.pmBootSize);
    StoreBe32(b + offsetof(t_Apt, pmBootAddr), e.pmBootAddr);
    StoreBe32(b + offsetof(t_Apt, pmBootAddr2), e.pmBootAddr2);
    StoreBe32(b + offsetof(t_Apt, pmBootEntry), e.pmBootEntry);
    StoreBe32(b + offsetof(t_Apt, pmBootEntry2), e.pmBootEntry2);
    StoreBe32(b + offsetof(t_Apt, pmBootCksum), e.pmBootCksum);
    std::memcpy(b + offsetof(t_Apt, pmProcessor), e.pmProcessor, sizeof e.pmProcessor);
    std::memcpy(b + offsetof(t_Apt, pmPad), e.pmPad, sizeof e.pmPad);
}

// Reads the first 18 bytes of block 0. The structure's size is rounded up to 20 for alignment,
// which is why it is loaded by field and not copied by its sizeof.
void LoadAptDescriptor(const uint8_t* b, t_AptDescriptor* d) {
    d->sbSig = LoadBe16(b + offsetof(t_AptDescriptor, sbSig));
    d->sbBlkSize = LoadBe16(b + offsetof(t_AptDescriptor, sbBlkSize));
    d->sbBlkCount = LoadBe32(b + offsetof(t_AptDescriptor, sbBlkCount));
    d->sbDevType = LoadBe16(b + offsetof(t_AptDescriptor, sbDevType));
    d->sbDevId = LoadBe16(b + offsetof(t_AptDescriptor, sbDevId));
    d->sbData = LoadBe32(b + offsetof(t_AptDescriptor, sbData));
    d->sbDrvrCount = LoadBe16(b + offsetof(t_AptDescriptor, sbDrvrCount));
}

// Writes the same 18 bytes that LoadAptDescriptor reads. The rest of the block keeps what the
// caller's buffer held.
void StoreAptDescriptor(uint8_t* b, const t_AptDescriptor& d) {
    StoreBe16(b + offsetof(t_AptDescriptor, sbSig), d.sbSig);
    StoreBe16(b + offsetof(t_AptDescriptor, sbBlkSize), d.sbBlkSize);
    StoreBe32(b + offsetof(t_AptDescriptor, sbBlkCount), d.sbBlkCount);
    StoreBe16(b + offsetof(t_AptDescriptor, sbDevType), d.sbDevType);
    StoreBe16(b + offsetof(t_AptDescriptor, sbDevId), d.sbDevId);
    StoreBe32(b + offsetof(t_AptDescriptor, sbData), d.sbData);
    StoreBe16(b + offsetof(t_AptDescriptor, sbDrvrCount), d.sbDrvrCount);
}

}  // namespace fdisk
