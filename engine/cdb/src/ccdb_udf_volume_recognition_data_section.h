// The volume recognition sequence of a UDF image: BEA01, NSR02 or NSR03 and
// TEA01 in its first three blocks, zero blocks after them, ending at block
// 32 of the file system.
#pragma once

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_UDFFileSystem;

class Ccdb_UDFVolumeRecognitionDataSection : public Ccdb_BaseDataSection {
public:
    explicit Ccdb_UDFVolumeRecognitionDataSection(Ccdb_UDFFileSystem* owner);
    ~Ccdb_UDFVolumeRecognitionDataSection() override;

    int Precalculate() override;
    int Prepare() override;
    int GetData(unsigned int lba, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    void FormatBeginningExtendedAreaDescriptor(unsigned char* out);
    void FormatNsrDescriptor(unsigned char* out);
    void FormatTerminatingExtendedAreaDescriptor(unsigned char* out);

private:
    Ccdb_UDFFileSystem* m_pCcdbUdfFileSystemOwner;
    unsigned char m_ucharBea[2048] = {};
    unsigned char m_ucharNsr[2048] = {};
    unsigned char m_ucharTea[2048] = {};
};
