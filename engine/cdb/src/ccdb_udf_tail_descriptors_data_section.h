// The last 256 blocks of a UDF image: an anchor volume descriptor pointer in
// every block, so that a reader finds one at the last block and at 256
// blocks before it.
#pragma once

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_UDFFileSystem;

class Ccdb_UDFTailDescriptorsDataSection : public Ccdb_BaseDataSection {
public:
    static constexpr unsigned int kSizeInLBs = 256;

    explicit Ccdb_UDFTailDescriptorsDataSection(Ccdb_UDFFileSystem* owner);
    ~Ccdb_UDFTailDescriptorsDataSection() override;

    int Prepare() override;
    int GetData(unsigned int lba, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

private:
    Ccdb_UDFFileSystem* m_pCcdbUdfFileSystemOwner;
    unsigned char m_ucharBlocks[kSizeInLBs][2048] = {};
};
