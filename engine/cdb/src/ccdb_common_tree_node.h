// The node base of the ISO 9660 family (ISO 9660, Rock Ridge, Joliet): the
// identifier as directory records and path tables write it, the location and
// the sizes.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "cdb/src/ccdb_base_tree_node.h"

class Ccdb_CommonTreeNode : public Ccdb_BaseTreeNode {
public:
    static constexpr unsigned int kMaxIdentifier = 255;

    // identifier: identifierLength bytes as written (8-bit, or big-endian
    // UCS-2 for Joliet). A null identifier, one over 255 bytes, or a file
    // with neither a reader nor a location nor an empty length leaves init
    // status 22. The size in blocks follows the data length.
    Ccdb_CommonTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                        Ccdb_ContentReader* reader, const unsigned char* identifier,
                        unsigned int identifierLength, unsigned int location,
                        unsigned int dataLength);
    ~Ccdb_CommonTreeNode() override;

    unsigned int GetFileLocation() override;
    void SetFileLocation(unsigned int block) override;
    unsigned int GetFileSizeInLBs() override;
    int IsLessThen(Ccdb_BaseTreeNode* other) override;
    // Base: nothing written, 0.
    virtual int GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record);
    virtual unsigned int GetDirectoryRecordSize();
    // The owner's search for this node's identifier.
    virtual int GetNodeDirEntryOffset(unsigned int* sectionBlock, unsigned int* byteOffset);

    Ccdb_CommonTreeNode* GetParent() const {
        return static_cast<Ccdb_CommonTreeNode*>(m_pCcdbBaseTreeNodeParent);
    }
    Ccdb_CommonTreeNode* GetKids() const {
        return static_cast<Ccdb_CommonTreeNode*>(m_pCcdbBaseTreeNodeFirstChild);
    }
    Ccdb_CommonTreeNode* GetNextSibling() const {
        return static_cast<Ccdb_CommonTreeNode*>(m_pCcdbBaseTreeNodeNextSibling);
    }
    Ccdb_CommonTreeNode* GetPrevSibling() const {
        return static_cast<Ccdb_CommonTreeNode*>(m_pCcdbBaseTreeNodePrevSibling);
    }
    const unsigned char* GetFileIdentifier() const { return m_ucharIdentifier; }
    unsigned char GetFileIdentifierLength() const { return m_ucharIdentifierLength; }
    // Replaces the identifier; false (nothing changed) for null or over 255.
    bool PutFileIdentifier(const unsigned char* identifier, unsigned int length);

    // A file of 4 GiB or more takes several extents (ISO 9660 level 3): one
    // record each, all but the last flagged as continued, each extent of at
    // most this many bytes and the next one right behind it.
    static constexpr uint64_t kExtentBytes = 0xFFFFF800;
    // The file's bytes, beyond the 32 of the data length.
    virtual uint64_t GetFileBytes();
    virtual void PutFileBytes(uint64_t bytes);
    // One record, or one per extent.
    unsigned int GetDirectoryRecordCount();
    // Record `part` of them: GetDirectoryRecord with that extent's place and
    // length.
    int GetDirectoryRecordPart(_CDB_ISO9660_DIRECTORY_ENTRY* record, unsigned int part);

    // The name two siblings must not share, as the identifier's kind
    // compares them: here the identifier without its version and the dot
    // an empty extension leaves.
    virtual std::string NameKey() const;
    // Whether a child other than `except` has that name: one look-up,
    // whatever the number of children.
    bool HasChildNamed(const std::string& key, const Ccdb_CommonTreeNode* except) const;
    // The number a numbered name made from `key` starts its search at, and
    // the one it found, so that many names alike cost one step each.
    unsigned int FirstSuffix(const std::string& key) const;
    void PutSuffix(const std::string& key, unsigned int used);

    unsigned int GetDataLength() const { return m_ulongDataLengthInUchaRs; }
    void PutDataLength(unsigned int length) { m_ulongDataLengthInUchaRs = length; }
    unsigned int GetSizeInLBs() const { return m_ulongSizeInLBs; }
    void PutSizeInLBs(unsigned int blocks) { m_ulongSizeInLBs = blocks; }
    unsigned short GetDirectoryNumber() const { return m_ushortDirectoryNumber; }
    void PutDirectoryNumber(unsigned short number) { m_ushortDirectoryNumber = number; }

protected:
    void ChildLinked(Ccdb_BaseTreeNode* child) override;
    void ChildUnlinked(Ccdb_BaseTreeNode* child) override;

    unsigned int m_ulongDataLengthInUchaRs = 0;
    unsigned int m_ulongSizeInLBs = 0;
    unsigned char m_ucharIdentifierLength = 0;
    unsigned char m_ucharIdentifier[256] = {};
    unsigned short m_ushortDirectoryNumber = 0;
    unsigned int m_ulongLocation = 0;
    uint64_t m_fileBytes = 0;  // 0: the data length says it

private:
    struct Names {
        std::unordered_map<std::string, unsigned int> count;   // children by name
        std::unordered_map<std::string, unsigned int> suffix;  // last number used
    };
    std::unique_ptr<Names> m_pNames;  // made with the first child
};
