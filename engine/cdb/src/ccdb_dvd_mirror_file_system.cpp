#include "cdb/src/ccdb_dvd_mirror_file_system.h"

#include "cdb/src/ccdb_path_table_data_section.h"
#include "cdb/src/cdb_private.h"

Ccdb_DVDMirrorFileSystem::Ccdb_DVDMirrorFileSystem(const _CDB_ISO9660_DATE_TIME* rootDate,
                                                   CDB_CRITICAL_CALLBACK callback)
    : Ccdb_ISO9660FileSystem(1, rootDate, 0, callback) {}

Ccdb_DVDMirrorFileSystem::~Ccdb_DVDMirrorFileSystem() {
    DetachRoot();
}

void Ccdb_DVDMirrorFileSystem::PutSections(Ccdb_DescriptorsDataSection* descriptors,
                                           Ccdb_PathTableDataSection* pathTable,
                                           Ccdb_DirectoriesDataSection* directories) {
    m_pCcdbDescriptorsDataSectionDescriptors = descriptors;
    m_pCcdbPathTableDataSectionPathTable = pathTable;
    m_pCcdbDirectoriesDataSectionDirectories = directories;
}

void Ccdb_DVDMirrorFileSystem::PutLayout(unsigned int volumeSpaceSize) {
    if (m_pCcdbPathTableDataSectionPathTable != nullptr) {
        m_ulongPathTableSize = m_pCcdbPathTableDataSectionPathTable->GetPathTableSizeInUCHARs();
        m_ulongLPathTableLba = m_pCcdbPathTableDataSectionPathTable->GetFirstLBA();
        m_ulongMPathTableLba =
            m_ulongLPathTableLba + m_pCcdbPathTableDataSectionPathTable->GetPathTableSizeInLBs();
    }
    m_ulongVolumeSpaceSize = volumeSpaceSize;
}

int Ccdb_DVDMirrorFileSystem::AddBootImageFile(int bootable, int noEmulation,
                                               unsigned char mediaType, unsigned short loadSegment,
                                               unsigned short sectorCount,
                                               Ccdb_BaseTreeNode* bootImage) {
    (void)bootable;
    (void)noEmulation;
    (void)mediaType;
    (void)loadSegment;
    (void)sectorCount;
    (void)bootImage;
    CDB_LOG(
        "Ccdb_DVDMirrorFileSystem::AddBootImageFile(): EXITing with failure, a DVD-Video image "
        "has no boot catalogue, status %ld ( 0x%X )\n",
        Ld(CDB_NOT_PROVIDED), Hx(CDB_NOT_PROVIDED));
    return CDB_NOT_PROVIDED;
}

int Ccdb_DVDMirrorFileSystem::AddBootSectionHeader(bool lastHeader, unsigned char platformId,
                                                   unsigned short entries) {
    (void)lastHeader;
    (void)platformId;
    (void)entries;
    CDB_LOG(
        "Ccdb_DVDMirrorFileSystem::AddBootSectionHeader(): EXITing with failure, a DVD-Video "
        "image has no boot catalogue, status %ld ( 0x%X )\n",
        Ld(CDB_NOT_PROVIDED), Hx(CDB_NOT_PROVIDED));
    return CDB_NOT_PROVIDED;
}
