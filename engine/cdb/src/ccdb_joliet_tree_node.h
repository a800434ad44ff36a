// A file or directory of a Joliet image. The node carries the 16-bit
// identifier (big-endian UCS-2) of the Joliet hierarchy and embeds its ISO
// 9660 twin, the mirror, which holds the 8-bit identifier, the content
// reader and the file's data location: one add makes both entries, and the
// data is laid out once, from the mirror tree.
#pragma once

#include "cdb/src/ccdb_iso9660_tree_node.h"

class Ccdb_JolietTreeNode : public Ccdb_CommonTreeNode {
public:
    // Units of a name without the version suffix.
    static constexpr unsigned int kMaxName = 107;

    // isoIdentifier: already reduced by the ISO 9660 rules. The reader
    // belongs to the mirror, also when construction fails. A null name
    // leaves init status 22.
    Ccdb_JolietTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                        Ccdb_ContentReader* reader, const _CDB_ISO9660_DATE_TIME* date,
                        const char* isoIdentifier, const unsigned short* jolietName,
                        unsigned int location, unsigned int size);
    ~Ccdb_JolietTreeNode() override;

    unsigned int GetInitStatus() override;
    // Links the child and its mirror; an identifier equal to a sibling's
    // gets a numbered suffix (code 63).
    int AddChildNode(Ccdb_BaseTreeNode* child) override;
    int RemoveChildNode(Ccdb_BaseTreeNode* child) override;
    unsigned int GetFileLocation() override;
    unsigned int GetFileSizeInLBs() override;
    // The mirror's: it holds the data.
    uint64_t GetFileBytes() override;
    void PutFileBytes(uint64_t bytes) override;
    Ccdb_ContentReader* GetContentReader() override;
    // Identifiers without the version suffix, unit by unit, the shorter
    // padded with spaces.
    int IsLessThen(Ccdb_BaseTreeNode* other) override;
    int GetNodeName(unsigned short* name) override;
    int SetNodeName(const unsigned short* name) override;
    int GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record) override;
    unsigned int GetDirectoryRecordSize() override;
    int GetNodeDirEntryOffset(unsigned int* sectionBlock, unsigned int* byteOffset) override;

    Ccdb_ISO9660TreeNode* GetMirror() { return &m_mirror; }
    int CheckUniqueName() { return 1; }
    // Gives child an identifier no other child of this node has. 0, or 22
    // when none can be made.
    int MakeJolietNameUnique(Ccdb_JolietTreeNode* child);
    // Sets the identifier from a 16-bit name (C-characters replaced, cut to
    // 107 units with code 63, ";1" for a file); the root's is 0x01.
    void PutJolietName(const unsigned short* name);
    // 33 bytes, the identifier and a pad to even length.
    static unsigned int RecordSizeOf(unsigned int identifierLength);
    // Siblings differ in their units without ";1".
    std::string NameKey() const override;
    static std::string KeyOf(const unsigned short* units, unsigned int length);

private:
    // Units of the identifier without ";1"; the units in host order.
    unsigned int NameUnits(unsigned short* units) const;
    Ccdb_ISO9660TreeNode m_mirror;
};
