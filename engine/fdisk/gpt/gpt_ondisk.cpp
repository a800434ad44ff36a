// Loads and stores of the GPT header and entries, and the CRC-32 they carry.
#include "fdisk/gpt/gpt_ondisk.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "hash/crc32.h"

// Converts GPT headers and entries between raw bytes and structs, field by field, and computes the
// CRC-32 values that go with them. Nothing is validated here: signature, sizes and checksums are
// for the caller to check. StoreGptHeader writes the CRC field as given, so a changed header has
// to be stored first, run through GptHeaderCrc, and then have the result put in its CRC field. The
// CRC of the entry array must be set before that, because the header CRC covers it.
uint32_t CalculateCrc32(const void* data, size_t length) {
    return hash::Crc32(0, data, length);
}

namespace fdisk {

// Byte positions are the structures' own, whose offsets gpt_ondisk.h
// asserts; the values go through the little-endian helpers.

void LoadGptHeader(const uint8_t* p, EfiPartitionTableHeader* h) {
    using H = EfiPartitionTableHeader;
    // The signature is plain bytes and needs no byte-order conversion. The caller must provide at
    // least 92 readable bytes at p.
    std::memcpy(h->Signature, p + offsetof(H, Signature), sizeof h->Signature);
    h->Revision = LoadLe32(p + offsetof(H, Revision));
    h->HeaderSize = LoadLe32(p + offsetof(H, HeaderSize));
    h->HeaderCRC32 = LoadLe32(p + offsetof(H, HeaderCRC32));
    h->Reserved = LoadLe32(p + offsetof(H, Reserved));
    h->MyLBA = LoadLe64(p + offsetof(H, MyLBA));
    h->AlternateLBA = LoadLe64(p + offsetof(H, AlternateLBA));
    h->FirstUsableLBA = LoadLe64(p + offsetof(H, FirstUsableLBA));
    h->LastUsableLBA = LoadLe64(p + offsetof(H, LastUsableLBA));
    LoadGuid(p + offsetof(H, DiskGUID), &h->DiskGUID);
    h->PartitionEntryLBA = LoadLe64(p + offsetof(H, PartitionEntryLBA));
    h->NumberOfPartitionEntries = LoadLe32(p + offsetof(H, NumberOfPartitionEntries));
    h->SizeOfPartitionEntry = LoadLe32(p + offsetof(H, SizeOfPartitionEntry));
    h->PartitionEntryArrayCRC32 = LoadLe32(p + offsetof(H, PartitionEntryArrayCRC32));
}

// Storing by field rather than copying the struct keeps its tail padding from overwriting bytes
// behind the header.
void StoreGptHeader(uint8_t* p, const EfiPartitionTableHeader& h) {
    using H = EfiPartitionTableHeader;
    std::memcpy(p + offsetof(H, Signature), h.Signature, sizeof h.Signature);
    StoreLe32(p + offsetof(H, Revision), h.Revision);
    StoreLe32(p + offsetof(H, HeaderSize), h.HeaderSize);
    StoreLe32(p + offsetof(H, HeaderCRC32), h.HeaderCRC32);
    StoreLe32(p + offsetof(H, Reserved), h.Reserved);
    StoreLe64(p + offsetof(H, MyLBA), h.MyLBA);
    StoreLe64(p + offsetof(H, AlternateLBA), h.AlternateLBA);
    StoreLe64(p + offsetof(H, FirstUsableLBA), h.FirstUsableLBA);
    StoreLe64(p + offsetof(H, LastUsableLBA), h.LastUsableLBA);
    StoreGuid(p + offsetof(H, DiskGUID), h.DiskGUID);
    StoreLe64(p + offsetof(H, PartitionEntryLBA), h.PartitionEntryLBA);
    StoreLe32(p + offsetof(H, NumberOfPartitionEntries), h.NumberOfPartitionEntries);
    StoreLe32(p + offsetof(H, SizeOfPartitionEntry), h.SizeOfPartitionEntry);
    StoreLe32(p + offsetof(H, PartitionEntryArrayCRC32), h.PartitionEntryArrayCRC32);
}

// The buffer is changed for the duration of the call, so it must be writable and not read
// elsewhere meanwhile. size must reach past the CRC field, at least 20 bytes, and must not exceed
// the buffer.
uint32_t GptHeaderCrc(uint8_t* p, uint32_t size) {
    uint8_t saved[4];
    // Putting the old value back lets a reader compare the stored CRC with the result afterwards.
    std::memcpy(saved, p + kGptHeaderCrcOffset, 4);
    std::memset(p + kGptHeaderCrcOffset, 0, 4);
    uint32_t crc = CalculateCrc32(p, size);
    std::memcpy(p + kGptHeaderCrcOffset, saved, 4);
    return crc;
}

void LoadGptEntry(const uint8_t* p, EfiPartitionEntry* e) {
    using E = EfiPartitionEntry;
    LoadGuid(p + offsetof(E, PartitionTypeGUID), &e->PartitionTypeGUID);
    LoadGuid(p + offsetof(E, UniquePartitionGUID), &e->UniquePartitionGUID);
    e->StartingLBA = LoadLe64(p + offsetof(E, StartingLBA));
    // The last sector belongs to the partition: 2048 to 4095 is 2048 sectors, so a length is end -
    // start + 1.
    e->EndingLBA = LoadLe64(p + offsetof(E, EndingLBA));
    e->Attributes = LoadLe64(p + offsetof(E, Attributes));
    // The name fills the entry to its end: unit 35 lies at 56 + 70 = 126, the last two of 128
    // bytes. A name of 36 units has no terminating zero.
    for (size_t i = 0; i < std::size(e->PartitionName); ++i) {
        e->PartitionName[i] = LoadLe16(p + offsetof(E, PartitionName) + 2 * i);
    }
}

void StoreGptEntry(uint8_t* p, const EfiPartitionEntry& e) {
    using E = EfiPartitionEntry;
    StoreGuid(p + offsetof(E, PartitionTypeGUID), e.PartitionTypeGUID);
    StoreGuid(p + offsetof(E, UniquePartitionGUID), e.UniquePartitionGUID);
    StoreLe64(p + offsetof(E, StartingLBA), e.StartingLBA);
    StoreLe64(p + offsetof(E, EndingLBA), e.EndingLBA);
    StoreLe64(p + offsetof(E, Attributes), e.Attributes);
    // All 36 units are written, including those after a terminator, so the caller should have
    // zeroed the unused tail.
    for (size_t i = 0; i < std::size(e.PartitionName); ++i) {
        StoreLe16(p + offsetof(E, PartitionName) + 2 * i, e.PartitionName[i]);
    }
}

}  // namespace fdisk
