// A file or directory of a DVD-Video image: a UDF node with an ISO 9660
// mirror node over the same data, so that both trees find the same blocks.
// Siblings stand in the order DVD players expect (IsLessThen): folders
// first, VIDEO_TS before the others; in a folder VIDEO_TS.IFO, .VOB, .BUP,
// then per title set VTS_nn_0.IFO, its VOBs and VTS_nn_0.BUP last.
#pragma once

#include "cdb/src/ccdb_iso9660_tree_node.h"
#include "cdb/src/ccdb_udf_tree_node.h"

class Ccdb_DVDFileSystem;
class Ccdb_ISO9660FileSystem;

class Ccdb_DVDTreeNode : public Ccdb_UDFTreeNode {
public:
    // Takes the reader, also when construction fails; the mirror reads it
    // through a virtual reader of its own.
    Ccdb_DVDTreeNode(Ccdb_DVDFileSystem* owner, int isDirectory, int hidden,
                     Ccdb_ContentReader* reader, _UDF_TIMESTAMP* timestamp, const char* udfName,
                     const char* isoName);
    ~Ccdb_DVDTreeNode() override;

    unsigned int GetInitStatus() override;
    // Puts every child in the DVD order by swaps with the previous sibling;
    // after an add only the new first child moves.
    int KeepChildrenSorted() override;
    int AddChildNode(Ccdb_BaseTreeNode* child) override;
    int RemoveChildNode(Ccdb_BaseTreeNode* child) override;
    void SetFileLocation(unsigned int lba) override;
    int IsLessThen(Ccdb_BaseTreeNode* other) override;
    int SetNodeName(const unsigned short* name) override;

    Ccdb_ISO9660TreeNode* GetMirror() { return &m_mirror; }
    // 1 IFO, 2 INF, 3 VOB, 4 AOB, 5 BUP, else the first character plus 6.
    static int GetExtensionIndex(const char* extension);
    // The DVD order of two siblings by kind and name: 1 when a sorts before b.
    static int IsLessThenByName(int aIsDirectory, const char* a, int bIsDirectory, const char* b);

private:
    // The mirror's identifier from the UDF name, which the parent may have
    // made unique: both trees then show one name where it fits.
    void FollowUDFName();
    // The mirror's reader, made before the mirror; null for a directory.
    static Ccdb_ContentReader* MakeMirrorReader(Ccdb_ContentReader* reader, unsigned int* status);
    static const _CDB_ISO9660_DATE_TIME* MirrorDate(const _UDF_TIMESTAMP* timestamp);

    unsigned int m_mirrorReaderStatus = 0;
    Ccdb_ISO9660TreeNode m_mirror;
};
