// A DVD-Video image: a UDF file system whose files an ISO 9660 file system,
// the mirror, describes over the same blocks (a UDF bridge image). Names are
// 8-bit only. The mirror has no sections of its own: its descriptors, path
// tables and directories are sections of this image, and its root is the
// mirror node of this image's root.
//
//   0-15 zero, 16 primary descriptor, 17 terminator, 18-31 recognition,
//   32-256 UDF descriptors, path tables, ISO 9660 directories, UDF file
//   structure (the partition starts here), file data, 256 tail blocks.
#pragma once

#include "cdb/src/ccdb_dvd_mirror_file_system.h"
#include "cdb/src/ccdb_udf_file_system.h"

class Ccdb_DVDTreeNode;

class Ccdb_DVDFileSystem : public Ccdb_UDFFileSystem {
public:
    Ccdb_DVDFileSystem(_CDB_UDF_VERSION version, const char* imageId, _UDF_TIMESTAMP* timestamp,
                       CDB_CRITICAL_CALLBACK callback);
    ~Ccdb_DVDFileSystem() override;

    int InitDataSections() override;
    int Precalculate() override;
    Ccdb_ISO9660FileSystem* GetISO9660FileSystem() override;
    void PutVolumeIdentifier(const char* volumeId) override;
    int CheckIdentifier(unsigned short* name, int isDirectory) override;
    // The ISO name is the mirror's reduction of the name for the kind.
    int CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                          _UDF_TIMESTAMP* timestamp, const char* name,
                          Ccdb_UDFTreeNode** result) override;
    // 17: a DVD image has no 16-bit names. Takes the reader.
    int CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                          _UDF_TIMESTAMP* timestamp, const unsigned short* name,
                          Ccdb_UDFTreeNode** result) override;
    int IsDVD() override;
    // 17 as well, for the 16-bit form without the hidden flag.
    virtual int CreateUDFTreeNode(int isDirectory, Ccdb_ContentReader* reader,
                                  _UDF_TIMESTAMP* timestamp, const unsigned short* name,
                                  Ccdb_UDFTreeNode** result);

    Ccdb_ISO9660FileSystem* GetMirrorFileSystem() { return &m_mirror; }

private:
    Ccdb_DVDMirrorFileSystem m_mirror;
};
