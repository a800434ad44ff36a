// A Rock Ridge image: ISO 9660 whose records carry the POSIX names and
// attributes of the nodes (Ccdb_RockRidgeTreeNode). The archive lays out the
// discs it burns this way.
#pragma once

#include "cdb/src/ccdb_iso9660_file_system.h"

class Ccdb_RockRidgeTreeNode;

class Ccdb_RockRidgeFileSystem : public Ccdb_ISO9660FileSystem {
public:
    // makeRoot 1: a Rock Ridge root (empty name, the default directory PX)
    // that announces the protocols, and the five sections of ISO 9660.
    Ccdb_RockRidgeFileSystem(int level2, const _CDB_ISO9660_DATE_TIME* date, int makeRoot,
                             CDB_CRITICAL_CALLBACK callback);
    ~Ccdb_RockRidgeFileSystem() override;

    // The node is unlinked; the reader is the node's, also on failure. The
    // ISO identifier is used unchanged: the caller keeps it valid and
    // distinct (a clash is refused when the node is linked).
    int CreateRockRidgeTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                const _CDB_ISO9660_DATE_TIME* date, const char* isoIdentifier,
                                const char* rockRidgeName, const unsigned char* px,
                                const unsigned char* further, Ccdb_RockRidgeTreeNode** result);
};
