// A file or directory of a Rock Ridge image: the ISO 9660 record followed by
// the node's POSIX name (NM), attributes (PX) and one further entry of the
// caller's choice. The root's record also announces the protocols: SUSP SP
// first and an ER entry naming the RRIP. What does not fit within a 254-byte
// record continues in a continuation area (SUSP CE), which the directories
// section places and writes.
#pragma once

#include "cdb/src/ccdb_iso9660_tree_node.h"

class Ccdb_RockRidgeTreeNode : public Ccdb_ISO9660TreeNode {
public:
    // POSIX names longer than this are cut (code 63).
    static constexpr unsigned int kMaxName = 255;
    // A record's length is one byte and even.
    static constexpr unsigned int kMaxRecord = 254;
    static constexpr unsigned int kContinuationEntrySize = 28;
    // Leaves room for the identifier's record, a CE entry and system use.
    static constexpr unsigned int kMaxIdentifier = 190;
    static constexpr unsigned int kDefaultPXSize = 36;

    // isoIdentifier is used as it stands (";1" included for a file); an
    // empty rockRidgeName writes no NM. px and further are complete SUSP
    // entries (length in byte 2, at least 4); null px takes the default of
    // the node's kind, null further writes none. A null name or identifier,
    // an identifier over 190 bytes or an entry shorter than 4 bytes leaves
    // init status 22.
    Ccdb_RockRidgeTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                           Ccdb_ContentReader* reader, const _CDB_ISO9660_DATE_TIME* date,
                           const char* isoIdentifier, const char* rockRidgeName,
                           const unsigned char* px, const unsigned char* further);
    ~Ccdb_RockRidgeTreeNode() override;

    int GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record) override;
    unsigned int GetDirectoryRecordSize() override;
    // "." of the root is its own record (SP first); "." of another
    // directory carries only its PX, never the NM that names it in its
    // parent.
    unsigned int GetDotRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record, int dotDot) override;
    unsigned int GetContinuationAreaSize() override;
    void PutContinuationAreaLocation(unsigned int block, unsigned int offset) override;
    void GetContinuationArea(unsigned char* buffer) override;

    // Makes this node write SP and ER: the root's.
    void PutAnnouncesProtocols() { m_announcesProtocols = 1; }
    const char* GetRockRidgeName() const { return m_rockRidgeName; }
    const unsigned char* GetPXEntry() const { return m_pxEntry; }
    const unsigned char* GetFurtherEntry() const {
        return m_hasFurtherEntry != 0 ? m_furtherEntry : nullptr;
    }

    // The 36-byte PX entries given to nodes without one.
    static const unsigned char default_px_file[kDefaultPXSize];
    static const unsigned char default_px_dir[kDefaultPXSize];

private:
    // Room for SP, NM of 255 bytes in two entries, PX, the further entry
    // and ER.
    static constexpr unsigned int kMaxSystemUse = 1100;
    struct SystemUse {
        unsigned char bytes[kMaxSystemUse];
        unsigned int length;
        unsigned int entryEnds[8];
        unsigned int entries;
        unsigned int inlineBytes;  // from the start; the rest is continued
    };
    void BuildSystemUse(SystemUse* use);

    char m_rockRidgeName[kMaxName + 1] = {};
    unsigned char m_pxEntry[256] = {};
    unsigned char m_furtherEntry[256] = {};
    int m_hasFurtherEntry = 0;
    int m_announcesProtocols = 0;
    unsigned int m_continuationLba = 0;
    unsigned int m_continuationOffset = 0;
};
