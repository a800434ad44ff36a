// The file structure at the start of a UDF partition: the file set
// descriptor, in DVD mode a terminating descriptor, one file entry block per
// node and the directory data of file identifier descriptors. Block numbers
// here are partition-relative.
#pragma once

#include <cstdint>

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_UDFFileSystem;
class Ccdb_UDFTreeNode;

class Ccdb_UDFFileStructureDataSection : public Ccdb_BaseDataSection {
public:
    // Deeper trees are refused with 22 rather than walked on the stack.
    static constexpr unsigned int kMaxDepth = 1024;

    Ccdb_UDFFileStructureDataSection(Ccdb_UDFFileSystem* owner, Ccdb_UDFTreeNode* root,
                                     int dvdMode);
    ~Ccdb_UDFFileStructureDataSection() override;

    int Precalculate() override;
    int Prepare() override;
    int GetData(unsigned int lba, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    void FormatFileSetDescriptor(unsigned char* out);
    int PrepareTraverseTree(Ccdb_UDFTreeNode* directory, unsigned int depth);
    int PrecalculateTraverseTree(Ccdb_UDFTreeNode* directory, unsigned int depth);

    unsigned int GetFileCount() const { return m__ULONG__FileCount; }
    unsigned int GetDirectoryCount() const { return m__ULONG__DirectoryCount; }

private:
    Ccdb_UDFFileSystem* m__PCcdb_UDFFileSystem__Owner;
    unsigned int m__ULONG__FileCount = 0;
    unsigned int m__ULONG__DirectoryCount = 0;
    unsigned int m__ULONG__NextFreeBlock = 0;
    unsigned char* m__PUCHAR__Buffer = nullptr;
    unsigned int m__ULONG__BufferBlocks = 0;
    Ccdb_UDFTreeNode* m__PCcdb_UDFTreeNode__Root;
    int m__INT__DVDMode;
};
