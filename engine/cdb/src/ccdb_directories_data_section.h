// The directory records of one tree of common nodes (ISO 9660, Rock Ridge,
// Joliet, the ISO 9660 side of DVD-Video). Directories lie depth first in
// child-list order, each in whole blocks; inside a directory the records
// follow the identifier order of the nodes' IsLessThen. Continuation areas
// of Rock Ridge nodes follow the last directory.
#pragma once

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_CommonTreeNode;

class Ccdb_DirectoriesDataSection : public Ccdb_BaseDataSection {
public:
    static constexpr int kModeISO = 0;
    // Every record, "." and ".." too, carries 6 more zero bytes.
    static constexpr int kModeDVD = 1;
    static constexpr unsigned int kDVDExtra = 6;

    // A null owner or root leaves init status 22.
    Ccdb_DirectoriesDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root, int mode);
    ~Ccdb_DirectoriesDataSection() override;

    // Places every directory (and continuation area); 22 for a record over
    // 255 bytes.
    int Precalculate() override;
    int Prepare() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    // The record of a root child with this identifier (as stored, ";1"
    // included): the section's first block and the byte offset from it.
    // 22 when the root holds no such record.
    int GetNodeDirEntryOffset(const char* identifier, unsigned char identifierLength,
                              unsigned int* sectionBlock, unsigned int* byteOffset);

    int GetMode() const { return m_intMode; }

    // The children of directory in the order their records are written;
    // null when there are none. The caller frees the list with
    // OsWrap_FreeMemory. 12 when it cannot be allocated.
    static int SortedChildren(Ccdb_CommonTreeNode* directory, Ccdb_CommonTreeNode*** list,
                              unsigned int* count);

private:
    // Record sizes as written: "." and ".." carry no identifier bytes.
    unsigned int ChildRecordSize(Ccdb_CommonTreeNode* node) const;
    unsigned int DotRecordSize(Ccdb_CommonTreeNode* node) const;
    unsigned int DotDotRecordSize() const;
    int PrecalculateTraverseTree(Ccdb_CommonTreeNode* directory);
    // Places (write false) or writes the continuation areas of the tree in
    // one fixed order, so that both passes meet the same offsets.
    int WalkContinuationAreas(Ccdb_CommonTreeNode* directory, unsigned int* offset, bool write);
    int PrepareDirectoryTree(Ccdb_CommonTreeNode* directory);
    // Writes a child's record built in buffer, the directory's records
    // ending at byte `end` of the section.
    int PutChildRecord(unsigned char* buffer, uint64_t end);
    // Writes a record at the write offset, moving to the next block first
    // when it would reach the block's end.
    void PutRecord(const unsigned char* record, unsigned int length, bool mayMove);

    int m_intMode = kModeISO;
    unsigned int m_ulongNextLba = 0;
    unsigned char* m_pucharRecords = nullptr;
    unsigned int m_ulongWriteOffset = 0;
    Ccdb_CommonTreeNode* m_pCcdbCommonTreeNodeRoot = nullptr;
    // Blocks of the directories alone; continuation areas follow them.
    unsigned int m_ulongDirectoryLBs = 0;
    unsigned int m_ulongRecordsLBs = 0;
};
