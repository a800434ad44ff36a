// The volume descriptors after the system area: the primary descriptor, the
// set terminator and, once boot entries are registered, the El Torito boot
// record and boot catalogue.
//
// Blocks from the section's first: PVD, terminator; with entries PVD, boot
// record, terminator, catalogue. The catalogue is always the last block.
#pragma once

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_BaseTreeNode;
class Ccdb_ISO9660FileSystem;

// One registered catalogue entry: a boot entry or a section header.
struct CDB_BOOT_CATALOG_SLOT {
    unsigned char kind;  // 0 boot entry, 1 section header
    // Section header.
    unsigned char lastHeader;
    unsigned char platformId;
    unsigned short sectionEntries;
    // Boot entry.
    int bootable;
    int noEmulation;
    unsigned short sectorCount;
    unsigned char mediaType;
    unsigned short loadSegment;
    Ccdb_BaseTreeNode* bootImage;  // not owned
};

class Ccdb_DescriptorsDataSection : public Ccdb_BaseDataSection {
public:
    static constexpr unsigned int kMaxEntries = 16;
    static constexpr unsigned char kKindBootEntry = 0;
    static constexpr unsigned char kKindSectionHeader = 1;

    // The owner's GetISO9660FileSystem gives the labels and layout figures.
    explicit Ccdb_DescriptorsDataSection(Ccdb_BaseFileSystem* owner);
    ~Ccdb_DescriptorsDataSection() override;

    // 2 blocks, 4 with boot entries.
    int Precalculate() override;
    int Prepare() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    // 22 once 16 slots are used; a boot image of sector count 0 is sized
    // from its node, which must then be a file.
    virtual int AddBootImageFile(int bootable, int noEmulation, unsigned char mediaType,
                                 unsigned short loadSegment, unsigned short sectorCount,
                                 Ccdb_BaseTreeNode* bootImage);
    virtual int AddBootSectionHeader(bool lastHeader, unsigned char platformId,
                                     unsigned short entries);
    // Writes the boot record and the catalogue.
    virtual int PrepareBootRecord();

    unsigned int GetEntryCount() const { return m_ulongEntryCount; }
    const unsigned char* GetPrimaryVolumeDescriptor() const {
        return m_ucharPrimaryVolumeDescriptor;
    }
    const unsigned char* GetBootCatalog() const { return m_ucharBootCatalog; }

    // Text fields: spaces, then the text over their start without its NUL.
    static void PutText(unsigned char* field, unsigned int size, const char* text);

protected:
    // The boot entry values written for a slot (sector count 0 means: size
    // it from the boot image).
    void DecideBootEntry(const CDB_BOOT_CATALOG_SLOT& slot, unsigned char* mediaType,
                         unsigned short* loadSegment, unsigned short* sectorCount) const;
    int PreparePrimaryVolumeDescriptor(Ccdb_ISO9660FileSystem* iso);

    unsigned int m_ulongEntryCount = 0;
    // Set by Precalculate: the last placement gave the boot record and the
    // catalogue their blocks.
    int m_intBootPlaced = 0;
    CDB_BOOT_CATALOG_SLOT m_entries[kMaxEntries] = {};
    unsigned char m_ucharPrimaryVolumeDescriptor[2048] = {};
    unsigned char m_ucharBootRecord[2048] = {};
    unsigned char m_ucharTerminator[2048] = {};
    unsigned char m_ucharBootCatalog[2048] = {};
};
