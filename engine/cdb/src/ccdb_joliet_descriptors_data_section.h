// The volume descriptors of a Joliet image: those of ISO 9660 with the
// supplementary volume descriptor before the terminator. Blocks from the
// section's first: PVD, SVD, terminator; with boot entries PVD, boot record,
// SVD, terminator, catalogue.
#pragma once

#include "cdb/src/ccdb_descriptors_data_section.h"

class Ccdb_JolietDescriptorsDataSection : public Ccdb_DescriptorsDataSection {
public:
    explicit Ccdb_JolietDescriptorsDataSection(Ccdb_BaseFileSystem* owner);
    ~Ccdb_JolietDescriptorsDataSection() override;

    int Precalculate() override;
    int Prepare() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    const unsigned char* GetSupplementaryVolumeDescriptor() const {
        return m_supplementaryVolumeDescriptor;
    }

private:
    // The block of the SVD from the section's first.
    unsigned int SupplementaryIndex() const { return GetEntryCount() != 0 ? 2 : 1; }

    unsigned char m_supplementaryVolumeDescriptor[2048] = {};
};
