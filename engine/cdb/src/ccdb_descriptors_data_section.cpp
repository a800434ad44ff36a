#include "cdb/src/ccdb_descriptors_data_section.h"

#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/ccdb_iso9660_tree_node.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned int kBlock = 2048;

void PutLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void PutLE16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutBoth32(unsigned char* p, uint32_t v) {
    PutLE32(p, v);
    PutBE32(p + 4, v);
}

void PutBoth16(unsigned char* p, uint32_t v) {
    PutLE16(p, v);
    PutBE16(p + 2, v);
}

void PutHeader(unsigned char* block, unsigned char type) {
    block[0] = type;
    OsWrap_MoveMemory(block + 1, "CD001", 5);
    block[6] = 1;
}

// True when node is root or lies below it: a registered boot image may have
// been removed from the tree (and freed) since.
bool InTree(Ccdb_BaseTreeNode* root, const Ccdb_BaseTreeNode* node) {
    Ccdb_BaseTreeNode* at = root;
    while (at != nullptr) {
        if (at == node) {
            return true;
        }
        if (at->GetKids() != nullptr) {
            at = at->GetKids();
            continue;
        }
        while (at != nullptr && at != root && at->GetNextSibling() == nullptr) {
            at = at->GetParent();
        }
        if (at == nullptr || at == root) {
            break;
        }
        at = at->GetNextSibling();
    }
    return false;
}

}  // namespace

Ccdb_DescriptorsDataSection::Ccdb_DescriptorsDataSection(Ccdb_BaseFileSystem* owner)
    : Ccdb_BaseDataSection(owner) {}

Ccdb_DescriptorsDataSection::~Ccdb_DescriptorsDataSection() = default;

int Ccdb_DescriptorsDataSection::Precalculate() {
    m_intBootPlaced = m_ulongEntryCount != 0 ? 1 : 0;
    m_ulongSizeInLBs = m_intBootPlaced != 0 ? 4 : 2;
    return 0;
}

void Ccdb_DescriptorsDataSection::PutText(unsigned char* field, unsigned int size,
                                          const char* text) {
    OsWrap_FillMemory(field, size, ' ');
    if (text == nullptr) {
        return;
    }
    unsigned int n = static_cast<unsigned int>(OsWrap_StringLength(text));
    if (n > size) {
        n = size;
    }
    OsWrap_MoveMemory(field, text, n);
}

int Ccdb_DescriptorsDataSection::PreparePrimaryVolumeDescriptor(Ccdb_ISO9660FileSystem* iso) {
    Ccdb_CommonTreeNode* root = iso->GetISO9660RootNode();
    if (root == nullptr) {
        CDB_LOG(
            "Ccdb_DescriptorsDataSection::Prepare(): EXITing with failure, invalid root "
            "node, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    unsigned char* d = m_ucharPrimaryVolumeDescriptor;
    OsWrap_ZeroMemory(d, kBlock);
    PutHeader(d, 1);
    PutText(d + 8, 32, iso->GetSystemIdentifier());
    PutText(d + 40, 32, iso->GetVolumeIdentifier());
    PutBoth32(d + 80, iso->GetVolumeSpaceSize());
    PutBoth16(d + 120, iso->GetVolumeSetSize());
    PutBoth16(d + 124, iso->GetVolumeSequenceNumber());
    PutBoth16(d + 128, iso->GetLogicalBlockSize());
    PutBoth32(d + 132, iso->GetPathTableSize());
    PutLE32(d + 140, iso->GetLPathTableLBA());
    PutBE32(d + 148, iso->GetMPathTableLBA());
    _CDB_ISO9660_DIRECTORY_ENTRY record;
    OsWrap_ZeroMemory(&record, sizeof record);
    const int status = root->GetDirectoryRecord(&record);
    if (status != 0) {
        return status;
    }
    record.length = 34;
    record.identifierLength = 1;
    record.identifier[0] = 0x00;
    OsWrap_MoveMemory(d + 156, &record, 34);
    PutText(d + 190, 128, iso->GetVolumeSetIdentifier());
    PutText(d + 318, 128, iso->GetPublisherIdentifier());
    PutText(d + 446, 128, iso->GetDataPreparerIdentifier());
    PutText(d + 574, 128, iso->GetApplicationIdentifier());
    PutText(d + 702, 37, iso->GetCopyrightFileIdentifier());
    PutText(d + 739, 37, iso->GetAbstractFileIdentifier());
    PutText(d + 776, 37, iso->GetBibliographicFileIdentifier());
    _CDB_ISO9660_DIGIT_DATE_TIME date;
    iso->GetVolumeCreationDataTime(&date);
    OsWrap_MoveMemory(d + 813, &date, 17);
    iso->GetVolumeModificationDataTime(&date);
    OsWrap_MoveMemory(d + 830, &date, 17);
    OsWrap_FillMemory(d + 847, 16, '0');
    OsWrap_FillMemory(d + 864, 16, '0');
    d[881] = 1;
    return 0;
}

int Ccdb_DescriptorsDataSection::Prepare() {
    OsWrap_ZeroMemory(m_ucharTerminator, kBlock);
    PutHeader(m_ucharTerminator, 255);
    Ccdb_ISO9660FileSystem* iso = m_pCcdbBaseFileSystemOwner != nullptr
                                      ? m_pCcdbBaseFileSystemOwner->GetISO9660FileSystem()
                                      : nullptr;
    if (iso == nullptr) {
        CDB_LOG(
            "Ccdb_DescriptorsDataSection::Prepare(): EXITing with failure, invalid owner, "
            "status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    int status = PreparePrimaryVolumeDescriptor(iso);
    if (status != 0) {
        return status;
    }
    if ((m_ulongEntryCount != 0) != (m_intBootPlaced != 0)) {
        // Entries registered since the last placement have no blocks yet.
        CDB_LOG(
            "Ccdb_DescriptorsDataSection::Prepare(): EXITing with failure, boot entries "
            "changed since placement, status %ld ( 0x%X )\n",
            Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        return CDB_WRONG_STATE;
    }
    if (m_ulongEntryCount != 0) {
        status = PrepareBootRecord();
    }
    return status;
}

int Ccdb_DescriptorsDataSection::AddBootImageFile(int bootable, int noEmulation,
                                                  unsigned char mediaType,
                                                  unsigned short loadSegment,
                                                  unsigned short sectorCount,
                                                  Ccdb_BaseTreeNode* bootImage) {
    if (m_ulongEntryCount >= kMaxEntries) {
        CDB_LOG("Must be no more then 16 entries; exiting\n");
        return CDB_INVALID;
    }
    // Sizing needs the image, and only a file has data to load.
    if ((sectorCount == 0 && bootImage == nullptr) ||
        (bootImage != nullptr && bootImage->IsDirectory() != 0)) {
        CDB_LOG(
            "Ccdb_DescriptorsDataSection::AddBootImageFile(): EXITing with failure, invalid "
            "boot image ( %p ), status %ld ( 0x%X )\n",
            static_cast<void*>(bootImage), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    CDB_BOOT_CATALOG_SLOT& slot = m_entries[m_ulongEntryCount++];
    slot = {};
    slot.kind = kKindBootEntry;
    slot.bootable = bootable;
    slot.noEmulation = noEmulation;
    slot.mediaType = mediaType;
    slot.loadSegment = loadSegment;
    slot.sectorCount = sectorCount;
    slot.bootImage = bootImage;
    return 0;
}

int Ccdb_DescriptorsDataSection::AddBootSectionHeader(bool lastHeader, unsigned char platformId,
                                                      unsigned short entries) {
    if (m_ulongEntryCount >= kMaxEntries) {
        CDB_LOG("Must be no more then 16 entries; exiting\n");
        return CDB_INVALID;
    }
    CDB_BOOT_CATALOG_SLOT& slot = m_entries[m_ulongEntryCount++];
    slot = {};
    slot.kind = kKindSectionHeader;
    slot.lastHeader = lastHeader ? 1 : 0;
    slot.platformId = platformId;
    slot.sectionEntries = entries;
    return 0;
}

void Ccdb_DescriptorsDataSection::DecideBootEntry(const CDB_BOOT_CATALOG_SLOT& slot,
                                                  unsigned char* mediaType,
                                                  unsigned short* loadSegment,
                                                  unsigned short* sectorCount) const {
    if (slot.sectorCount != 0) {
        *loadSegment = slot.loadSegment;
        *sectorCount = slot.sectorCount;
        *mediaType = slot.noEmulation == 1 ? 0 : slot.mediaType;
        return;
    }
    const uint64_t sectors =
        slot.bootImage != nullptr ? uint64_t{slot.bootImage->GetFileSizeInLBs()} * 4 : 0;
    *loadSegment = 0;
    if (slot.noEmulation == 1) {
        *mediaType = 0;
        // The field is 16-bit: a larger image loads its first 65535 sectors
        // rather than a wrapped count.
        *sectorCount = static_cast<unsigned short>(sectors > 0xFFFF ? 0xFFFF : sectors);
        return;
    }
    *sectorCount = 1;
    switch (static_cast<unsigned short>(sectors)) {
        case 2400:
            *mediaType = 1;
            break;
        case 2880:
            *mediaType = 2;
            break;
        case 5760:
            *mediaType = 3;
            break;
        default:
            *mediaType = 0;
            break;
    }
}

int Ccdb_DescriptorsDataSection::PrepareBootRecord() {
    Ccdb_BaseTreeNode* root =
        m_pCcdbBaseFileSystemOwner != nullptr ? m_pCcdbBaseFileSystemOwner->GetRootNode() : nullptr;
    for (unsigned int i = 0; i < m_ulongEntryCount; ++i) {
        const CDB_BOOT_CATALOG_SLOT& slot = m_entries[i];
        if (slot.kind == kKindBootEntry && slot.bootImage != nullptr &&
            !InTree(root, slot.bootImage)) {
            CDB_LOG(
                "Ccdb_DescriptorsDataSection::PrepareBootRecord(): EXITing with failure, boot "
                "image of entry %u is no longer in the image, status %ld ( 0x%X )\n",
                i, Ld(CDB_INVALID), Hx(CDB_INVALID));
            return CDB_INVALID;
        }
    }

    const unsigned int catalogLBA = m_ulongFirstLba + m_ulongSizeInLBs - 1;
    unsigned char* r = m_ucharBootRecord;
    OsWrap_ZeroMemory(r, kBlock);
    PutHeader(r, 0);
    // The boot system identifier El Torito fixes.
    OsWrap_MoveMemory(r + 7,
                      "EL TORITO SPECIFI"
                      "CATION",
                      23);
    PutLE32(r + 71, catalogLBA);

    unsigned char* c = m_ucharBootCatalog;
    OsWrap_ZeroMemory(c, kBlock);
    c[0] = 1;
    c[1] = 0;
    OsWrap_MoveMemory(c + 4, "VID_UVU", 7);
    c[30] = 0x55;
    c[31] = 0xAA;
    unsigned int sum = 0;
    for (unsigned int w = 0; w < 16; ++w) {
        sum += static_cast<unsigned int>(c[2 * w] | c[2 * w + 1] << 8);
    }
    PutLE16(c + 28, (0x10000u - (sum & 0xFFFF)) & 0xFFFF);

    for (unsigned int i = 0; i < m_ulongEntryCount; ++i) {
        const CDB_BOOT_CATALOG_SLOT& slot = m_entries[i];
        unsigned char* e = c + 32 * (i + 1);
        if (slot.kind == kKindSectionHeader) {
            e[0] = slot.lastHeader != 0 ? 0x91 : 0x90;
            e[1] = slot.platformId;
            PutLE16(e + 2, slot.sectionEntries);
            continue;
        }
        unsigned char mediaType = 0;
        unsigned short loadSegment = 0;
        unsigned short sectorCount = 0;
        DecideBootEntry(slot, &mediaType, &loadSegment, &sectorCount);
        e[0] = slot.bootable == 1 ? 0x88 : 0x00;
        e[1] = mediaType;
        PutLE16(e + 2, loadSegment);
        e[4] = 0;
        PutLE16(e + 6, sectorCount);
        PutLE32(e + 8, slot.bootImage != nullptr ? slot.bootImage->GetFileLocation() : 0);
    }
    return 0;
}

int Ccdb_DescriptorsDataSection::GetData(unsigned int block, void* buffer,
                                         _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    OsWrap_ZeroMemory(buffer, kBlock);
    const unsigned char* source = nullptr;
    if (block >= m_ulongFirstLba && block - m_ulongFirstLba < m_ulongSizeInLBs) {
        const unsigned int r = block - m_ulongFirstLba;
        // The layout of the last placement, whatever was registered since.
        if (m_intBootPlaced != 0) {
            const unsigned char* blocks[] = {m_ucharPrimaryVolumeDescriptor, m_ucharBootRecord,
                                             m_ucharTerminator, m_ucharBootCatalog};
            source = r < 4 ? blocks[r] : nullptr;
        } else {
            const unsigned char* blocks[] = {m_ucharPrimaryVolumeDescriptor, m_ucharTerminator};
            source = r < 2 ? blocks[r] : nullptr;
        }
    }
    if (source == nullptr) {
        CDB_LOG(
            "Ccdb_DescriptorsDataSection::GetData(): EXITing with failure, invalid input "
            "parameter, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    OsWrap_MoveMemory(buffer, source, kBlock);
    cdbi_PutDataInfo(info, "ISO9660 Descriptors");
    return 0;
}
