// The two path tables of an ISO 9660 image over one tree of common nodes:
// the L table (little-endian numbers), then the M table (big-endian), each
// in whole blocks. Preparing them also numbers the directories.
#pragma once

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_BaseTreeNode;
class Ccdb_CommonTreeNode;

struct CDB_ISO9660_PATH_TABLE_LIST_ENTRY {
    Ccdb_CommonTreeNode* node;  // not owned
    CDB_ISO9660_PATH_TABLE_LIST_ENTRY* next;
};

// The directories of one depth; levels are kept from one placement to the
// next.
struct CDB_ISO9660_PATH_TABLE_LEVEL_NODE {
    CDB_ISO9660_PATH_TABLE_LIST_ENTRY* head;
    CDB_ISO9660_PATH_TABLE_LEVEL_NODE* next;      // one deeper
    CDB_ISO9660_PATH_TABLE_LEVEL_NODE* previous;  // one up
};

class Ccdb_PathTableDataSection : public Ccdb_BaseDataSection {
public:
    // A null root leaves init status 22.
    Ccdb_PathTableDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root);
    ~Ccdb_PathTableDataSection() override;

    // Table size and 2 x table blocks; 22 for more than 65535 directories.
    int Precalculate() override;
    // Numbers the directories (root 1) and writes both tables.
    int Prepare() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    unsigned int GetPathTableSizeInUCHARs() const { return m_ulongTableSizeInUchaRs; }
    unsigned int GetPathTableSizeInLBs() const { return m_ulongTableSizeInLBs; }

    // Directories of the tree, root included; counting stops past limit.
    static unsigned int CountDirectories(Ccdb_BaseTreeNode* root, unsigned int limit);
    // Bytes of one record: 8, the identifier and a pad to even length.
    static unsigned int RecordSizeFor(unsigned int identifierLength) {
        return (identifierLength + 9) & ~1u;
    }

private:
    void FreeLevels();
    void FreeCurrentLevel();
    int GoDownPathTableLevel();
    void GoUpPathTableLevel();
    int InsertPathTableNode(Ccdb_CommonTreeNode* node);
    int PrecalculateTraverseTree(Ccdb_CommonTreeNode* directory);
    // ECMA-119 order inside one level: parent number, then identifier.
    void SortPathTableLevelList(CDB_ISO9660_PATH_TABLE_LEVEL_NODE* level);
    static int ComparePathTableNodes(Ccdb_CommonTreeNode* earlier, Ccdb_CommonTreeNode* later);
    void StoreToPathTable(Ccdb_CommonTreeNode* node);

    unsigned int m_ulongTableSizeInUchaRs = 0;
    unsigned int m_ulongDirectoryCounter = 0;
    unsigned char* m_pcharMData = nullptr;
    unsigned char* m_pcharLData = nullptr;
    Ccdb_CommonTreeNode* m_pCcdbCommonTreeNodeRoot = nullptr;
    CDB_ISO9660_PATH_TABLE_LEVEL_NODE m_firstLevel = {};
    unsigned int m_ulongTableSizeInLBs = 0;
    CDB_ISO9660_PATH_TABLE_LEVEL_NODE* m_pcdbIsO9660PathTableLevelNodeCurrent = nullptr;
};
