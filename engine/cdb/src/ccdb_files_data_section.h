// The file data of an image: every file node with a content reader, back to
// back in depth-first child-list order, each block served through the
// file's reader. Serves any tree of base nodes (ISO 9660 family, UDF,
// DVD-Video).
#pragma once

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_BaseTreeNode;

struct CDB_FILE_NODE {
    Ccdb_BaseTreeNode* node;  // not owned
    CDB_FILE_NODE* next;
};

class Ccdb_FilesDataSection : public Ccdb_BaseDataSection {
public:
    // A null root leaves init status 22.
    Ccdb_FilesDataSection(Ccdb_BaseFileSystem* owner, Ccdb_BaseTreeNode* root);
    ~Ccdb_FilesDataSection() override;

    // Gives every file with a reader its location; files without one keep
    // theirs and take no blocks.
    int Precalculate() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    // 0 when the file that served the last block also holds this one.
    int ReadFromCache(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info);

private:
    int PrecalculateTraverseTree(Ccdb_BaseTreeNode* directory);
    int PushBackFile(Ccdb_BaseTreeNode* node);
    void FreeFileList();
    static bool Covers(Ccdb_BaseTreeNode* node, unsigned int block);

    CDB_FILE_NODE* m_pcdbFileNodeCurrent = nullptr;
    unsigned int m_ulongNextLba = 0;
    CDB_FILE_NODE* m_pcdbFileNodeTail = nullptr;
    CDB_FILE_NODE* m_pcdbFileNodeBase = nullptr;
    Ccdb_BaseTreeNode* m_pCcdbBaseTreeNodeRoot = nullptr;
};
