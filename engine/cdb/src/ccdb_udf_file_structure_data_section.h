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

    unsigned int GetFileCount() const { return m_ulongFileCount; }
    unsigned int GetDirectoryCount() const { return m_ulongDirectoryCount; }

private:
    Ccdb_UDFFileSystem* m_pCcdbUdfFileSystemOwner;
    unsigned int m_ulongFileCount = 0;
    unsigned int m_ulongDirectoryCount = 0;
    unsigned int m_ulongNextFreeBlock = 0;
    unsigned char* m_pucharBuffer = nullptr;
    unsigned int m_ulongBufferBlocks = 0;
    Ccdb_UDFTreeNode* m_pCcdbUdfTreeNodeRoot;
    int m_intDvdMode;
};
