// A file or directory of a UDF image. The name is either 8-bit (upper-case
// d-characters, written with compression 8) or 16-bit (written with
// compression 16), chosen per node. Block numbers are partition-relative.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "cdb/src/ccdb_base_tree_node.h"

class Ccdb_UDFFileSystem;

class Ccdb_UDFTreeNode : public Ccdb_BaseTreeNode {
public:
    static constexpr unsigned int kMaxName8 = 254;
    static constexpr unsigned int kMaxName16 = 127;
    static constexpr unsigned int kFileEntryHeaderSize = 308;

    Ccdb_UDFTreeNode(Ccdb_UDFFileSystem* owner, int isDirectory, int hidden,
                     Ccdb_ContentReader* reader, _UDF_TIMESTAMP* timestamp, const char* name);
    Ccdb_UDFTreeNode(Ccdb_UDFFileSystem* owner, int isDirectory, int hidden,
                     Ccdb_ContentReader* reader, _UDF_TIMESTAMP* timestamp,
                     const unsigned short* name);
    ~Ccdb_UDFTreeNode() override;

    int KeepChildrenSorted() override;
    int AddChildNode(Ccdb_BaseTreeNode* child) override;
    unsigned int GetFileLocation() override;
    void SetFileLocation(unsigned int lba) override;
    unsigned int GetFileSizeInLBs() override;
    int IsLessThen(Ccdb_BaseTreeNode* other) override;
    // Into room for 255 units: an 8-bit name widened, or the 16-bit name.
    int GetNodeName(unsigned short* name) override;
    int SetNodeName(const unsigned short* name) override;
    virtual void SetUniqueID(uint64_t uniqueId);

    // Gives the child a name that no other child of this directory has: a
    // numbered suffix before the extension, within the name limit, with the
    // identifier-too-long warning. 22 for a null child, or when no free
    // number is left.
    int MakeNodeNameUnique(Ccdb_UDFTreeNode* child);
    // Whether no child other than `except` has the name.
    int CheckUniqueName(const unsigned short* name, const Ccdb_UDFTreeNode* except);

    // Bytes of the file identifier descriptor that names this node.
    unsigned int GetFileIdentifierDescriptorSizeInBytes();
    // Writes the descriptor of this node into `out` (tag location: the block
    // in which it starts) and returns its size; with parentEntry 1 the
    // descriptor is the parent entry, naming this node without a name.
    unsigned int FormatFileIdentifierDescriptor(unsigned char* out, unsigned int tagLocation,
                                                int parentEntry);
    // Writes the file entry into a zeroed 2048-byte block.
    void FormatFileEntryDescriptor(unsigned char* out);
    // The compressed-Unicode identifier of the name; its length.
    unsigned int FormatDstringOther(unsigned char* out);
    void FormatIcbTag(unsigned char* out);
    static unsigned short CheckSum(const unsigned char* data, unsigned int length);

    // Allocation descriptors the file entry needs for `bytes`.
    static unsigned int GetExtentCount(uint64_t bytes);

    Ccdb_UDFFileSystem* GetUDFOwner() const;
    Ccdb_UDFTreeNode* GetUDFParent() const;
    Ccdb_UDFTreeNode* GetUDFKids() const;
    Ccdb_UDFTreeNode* GetUDFNextSibling() const;

    unsigned int GetFileEntryBlock() const { return m_ulongFileEntryBlock; }
    void SetFileEntryBlock(unsigned int block) { m_ulongFileEntryBlock = block; }
    unsigned int GetIdentifierBlock() const { return m_ulongIdentifierBlock; }
    void SetIdentifierBlock(unsigned int block) { m_ulongIdentifierBlock = block; }
    unsigned int GetDataBlock() const { return m_ulongDataBlock; }
    void SetDataBlock(unsigned int block) { m_ulongDataBlock = block; }
    uint64_t GetUniqueIDValue() const { return m_ulonglongUniqueId; }
    uint64_t GetInformationLength() const { return m_ulonglongInformationLength; }
    // For a directory: its data's byte length, blocks, children and
    // subdirectories, counted by the layout.
    void SetDirectoryCounts(uint64_t bytes, unsigned int blocks, unsigned short children,
                            unsigned short subdirectories);
    unsigned short GetChildCount() const { return m_ushortChildCount; }
    unsigned short GetSubdirectoryCount() const { return m_ushortSubdirectoryCount; }
    int IsUnicodeName() const { return m_intUnicode; }
    // The name as stored: 8-bit characters or 16-bit units.
    const char* GetName8() const { return m_unameName.name8; }
    const unsigned short* GetName16() const { return m_unameName.name16; }

protected:
    // The checks and dates of both constructors; a node without a name is
    // refused.
    void InitCommon(Ccdb_UDFFileSystem* owner, _UDF_TIMESTAMP* timestamp, const char* kind,
                    bool named);
    // The name widened to 16-bit units, 8-bit names through the d-string
    // widening.
    void GetWideName(unsigned short* out) const;
    // Stores a 16-bit name as this node's kind of name (8-bit names keep
    // their d-characters).
    void StoreWideName(const unsigned short* name);
    // Refreshes the key of the widened name after it changed, and the
    // parent's index of its children's names.
    void UpdateNameHash();
    static std::u16string KeyOf(const unsigned short* name);
    void ChildLinked(Ccdb_BaseTreeNode* child) override;
    void ChildUnlinked(Ccdb_BaseTreeNode* child) override;

    unsigned int m_ulongFileEntryBlock = 0;
    unsigned int m_ulongIdentifierBlock = 0;
    unsigned int m_ulongDataBlock = 0;
    uint64_t m_ulonglongUniqueId = 0;
    union {
        char name8[256];
        unsigned short name16[128];
    } m_unameName = {};
    unsigned short m_ushortSubdirectoryCount = 0;
    unsigned short m_ushortChildCount = 0;
    uint64_t m_ulonglongInformationLength = 0;
    unsigned int m_ulongSizeInLBs = 0;
    _UDF_TIMESTAMP m_udfTimestampAccessTime = {};
    _UDF_TIMESTAMP m_udfTimestampModificationTime = {};
    _UDF_TIMESTAMP m_udfTimestampAttributeTime = {};
    int m_intUnicode = 0;
    // The widened name, as the parent's index knows it.
    std::u16string m_nameKey;

private:
    struct Names {
        std::unordered_map<std::u16string, unsigned int> count;   // children by name
        std::unordered_map<std::u16string, unsigned int> suffix;  // last number used
    };
    std::unique_ptr<Names> m_pNames;  // made with the first child
};
