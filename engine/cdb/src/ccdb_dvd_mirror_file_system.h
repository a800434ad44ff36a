// The ISO 9660 side of a DVD-Video image. It has no root and no sections of
// its own: the DVD image gives it the mirror of its root, registers the
// ISO 9660 sections in its own list, and sets the path table and volume
// figures after each placement.
#pragma once

#include "cdb/src/ccdb_iso9660_file_system.h"

class Ccdb_DVDMirrorFileSystem : public Ccdb_ISO9660FileSystem {
public:
    Ccdb_DVDMirrorFileSystem(const _CDB_ISO9660_DATE_TIME* rootDate,
                             CDB_CRITICAL_CALLBACK callback);
    // Never destroys the root it was given.
    ~Ccdb_DVDMirrorFileSystem() override;

    void AttachRoot(Ccdb_BaseTreeNode* root) { m_pCcdbBaseTreeNodeRoot = root; }
    void DetachRoot() { m_pCcdbBaseTreeNodeRoot = nullptr; }
    // The sections the DVD image made over this file system; not owned.
    void PutSections(Ccdb_DescriptorsDataSection* descriptors, Ccdb_PathTableDataSection* pathTable,
                     Ccdb_DirectoriesDataSection* directories);
    // The path table figures and the volume space after a placement.
    void PutLayout(unsigned int volumeSpaceSize);
    // 17: the boot record and catalogue would stand between the ISO 9660
    // descriptors and the UDF recognition sequence, and UDF readers stop at
    // the catalogue.
    int AddBootImageFile(int bootable, int noEmulation, unsigned char mediaType,
                         unsigned short loadSegment, unsigned short sectorCount,
                         Ccdb_BaseTreeNode* bootImage) override;
    int AddBootSectionHeader(bool lastHeader, unsigned char platformId,
                             unsigned short entries) override;
};
