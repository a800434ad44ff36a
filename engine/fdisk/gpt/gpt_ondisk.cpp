#include "fdisk/gpt/gpt_ondisk.h"

#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"

namespace fdisk {

void LoadGptHeader(const uint8_t* p, EfiPartitionTableHeader* h) {
    std::memcpy(h->Signature, p, 8);
    h->Revision = LoadLe32(p + 8);
    h->HeaderSize = LoadLe32(p + 12);
    h->HeaderCRC32 = LoadLe32(p + 16);
    h->Reserved = LoadLe32(p + 20);
    h->MyLBA = LoadLe64(p + 24);
    h->AlternateLBA = LoadLe64(p + 32);
    h->FirstUsableLBA = LoadLe64(p + 40);
    h->LastUsableLBA = LoadLe64(p + 48);
    LoadGuid(p + 56, &h->DiskGUID);
    h->PartitionEntryLBA = LoadLe64(p + 72);
    h->NumberOfPartitionEntries = LoadLe32(p + 80);
    h->SizeOfPartitionEntry = LoadLe32(p + 84);
    h->PartitionEntryArrayCRC32 = LoadLe32(p + 88);
}

void StoreGptHeader(uint8_t* p, const EfiPartitionTableHeader& h) {
    std::memcpy(p, h.Signature, 8);
    StoreLe32(p + 8, h.Revision);
    StoreLe32(p + 12, h.HeaderSize);
    StoreLe32(p + 16, h.HeaderCRC32);
    StoreLe32(p + 20, h.Reserved);
    StoreLe64(p + 24, h.MyLBA);
    StoreLe64(p + 32, h.AlternateLBA);
    StoreLe64(p + 40, h.FirstUsableLBA);
    StoreLe64(p + 48, h.LastUsableLBA);
    StoreGuid(p + 56, h.DiskGUID);
    StoreLe64(p + 72, h.PartitionEntryLBA);
    StoreLe32(p + 80, h.NumberOfPartitionEntries);
    StoreLe32(p + 84, h.SizeOfPartitionEntry);
    StoreLe32(p + 88, h.PartitionEntryArrayCRC32);
}

uint32_t GptHeaderCrc(uint8_t* p, uint32_t size) {
    uint8_t saved[4];
    std::memcpy(saved, p + kGptHeaderCrcOffset, 4);
    std::memset(p + kGptHeaderCrcOffset, 0, 4);
    uint32_t crc = CalculateCrc32(p, size);
    std::memcpy(p + kGptHeaderCrcOffset, saved, 4);
    return crc;
}

void LoadGptEntry(const uint8_t* p, EfiPartitionEntry* e) {
    LoadGuid(p, &e->PartitionTypeGUID);
    LoadGuid(p + 16, &e->UniquePartitionGUID);
    e->StartingLBA = LoadLe64(p + 32);
    e->EndingLBA = LoadLe64(p + 40);
    e->Attributes = LoadLe64(p + 48);
    for (int i = 0; i < 36; ++i) {
        e->PartitionName[i] = LoadLe16(p + 56 + 2 * i);
    }
}

void StoreGptEntry(uint8_t* p, const EfiPartitionEntry& e) {
    StoreGuid(p, e.PartitionTypeGUID);
    StoreGuid(p + 16, e.UniquePartitionGUID);
    StoreLe64(p + 32, e.StartingLBA);
    StoreLe64(p + 40, e.EndingLBA);
    StoreLe64(p + 48, e.Attributes);
    for (int i = 0; i < 36; ++i) {
        StoreLe16(p + 56 + 2 * i, e.PartitionName[i]);
    }
}

}  // namespace fdisk
