// A file or directory of an ISO 9660 image: it writes its own ECMA-119
// directory record. Rock Ridge nodes derive from it and append their system
// use entries; those that do not fit in the record go to a continuation area
// that the directories section places and writes for them.
#pragma once

#include "cdb/src/ccdb_common_tree_node.h"

class Ccdb_ISO9660FileSystem;

class Ccdb_ISO9660TreeNode : public Ccdb_CommonTreeNode {
public:
    // Record bytes before the identifier.
    static constexpr unsigned int kRecordFixedSize = 33;

    // identifier: as written in the record (";1" included for a file). With
    // a reader the sizes come from it: 4 GiB or more leaves init status 27,
    // 2 GiB or more raises code 27 through the owner's callback.
    Ccdb_ISO9660TreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                         Ccdb_ContentReader* reader, const _CDB_ISO9660_DATE_TIME* date,
                         const char* identifier, unsigned int location, unsigned int dataLength);
    ~Ccdb_ISO9660TreeNode() override;

    // An empty identifier becomes "_"; an identifier equal to a sibling's is
    // given a numbered suffix (code 63), or refused with 22 when the node
    // keeps its caller's identifier.
    int AddChildNode(Ccdb_BaseTreeNode* child) override;
    // ECMA-119 order of identifiers without the version suffix.
    int IsLessThen(Ccdb_BaseTreeNode* other) override;
    int GetNodeName(unsigned short* name) override;
    int SetNodeName(const unsigned short* name) override;
    int GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record) override;
    unsigned int GetDirectoryRecordSize() override;

    // The record this directory gets as "." (dotDot 0) or as the ".." of
    // its children (dotDot 1): identifier 0x00 or 0x01 and no identifier
    // bytes. Here "." carries the node's system use, ".." none. Returns the
    // length, 0 when the record does not fit in 255 bytes.
    virtual unsigned int GetDotRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record, int dotDot);
    virtual unsigned int GetDotRecordSize(int dotDot);
    // Bytes of system use this node keeps in a continuation area; 0 here.
    virtual unsigned int GetContinuationAreaSize();
    // Where the directories section put that area (absolute block, byte
    // offset in it); called by every placement before any record is built.
    virtual void PutContinuationAreaLocation(unsigned int block, unsigned int offset);
    // Writes GetContinuationAreaSize() bytes.
    virtual void GetContinuationArea(unsigned char* buffer);

    // The identifier, for a file without its version suffix, terminated;
    // returns its length (0 for a null destination).
    unsigned int CopyIdentifier(char* destination);
    int CheckUniqueName() { return 1; }
    // Gives child an identifier that no other child of this node has. 0, or
    // 22 when none can be made or the child keeps its caller's identifier.
    int MakeISO9660NameUnique(Ccdb_ISO9660TreeNode* child);

    const _CDB_ISO9660_DATE_TIME& GetRecordingDate() const {
        return m_cdbIsO9660DateTimeRecordingDate;
    }
    unsigned char GetFileFlags() const { return m_ucharFileFlags; }
    bool KeepsCallerIdentifier() const { return m_intCallerIdentifier != 0; }

    // Reads the record length bytes of an identifier of that length: 33,
    // the identifier, and the pad that keeps the length even.
    static unsigned int RecordSizeFor(unsigned int identifierLength) {
        return kRecordFixedSize + identifierLength + ((identifierLength & 1) == 0 ? 1 : 0);
    }

protected:
    // True when child's identifier equals one of this node's other children.
    bool HasSiblingIdentifier(const Ccdb_ISO9660TreeNode* child) const;

    _CDB_ISO9660_DATE_TIME m_cdbIsO9660DateTimeRecordingDate = {};
    unsigned char m_ucharFileFlags = 0;
    unsigned char m_ucharFileUnitSize = 0;
    unsigned char m_ucharInterleaveGapSize = 0;
    unsigned short m_ushortVolumeSequenceNumber = 1;
    // Set by nodes whose identifier the caller chose (Rock Ridge): it is
    // never renamed, a clash is refused.
    int m_intCallerIdentifier = 0;
};
