// An ISO 9660 image: system area, volume descriptors (with El Torito boot
// entries), directory records, path tables and file data. It chooses the
// identifiers of naming level 1 or 2 and keeps the volume labels and dates.
#pragma once

#include "cdb/src/ccdb_base_file_system.h"

class Ccdb_CommonTreeNode;
class Ccdb_DescriptorsDataSection;
class Ccdb_DirectoriesDataSection;
class Ccdb_ISO9660TreeNode;
class Ccdb_PathTableDataSection;

extern "C" {
#pragma pack(push, 1)
// The 17-byte volume descriptor date: 16 digits YYYYMMDDHHMMSSFF and the
// offset from GMT in 15-minute units.
struct _CDB_ISO9660_DIGIT_DATE_TIME {
    char digits[16];
    int8_t gmtOffset;
};
#pragma pack(pop)
static_assert(sizeof(_CDB_ISO9660_DIGIT_DATE_TIME) == 17);
}

class Ccdb_ISO9660FileSystem : public Ccdb_BaseFileSystem {
public:
    // Directory numbers of the path tables are 16-bit.
    static constexpr unsigned int kMaxDirectories = 65535;
    // TruncateName writes at most this many bytes and the NUL.
    static constexpr unsigned int kMaxIdentifier = 33;

    // makeRoot 1 creates the root and the five sections; classes with a
    // root of their own pass 0 and call InitDataSections themselves.
    Ccdb_ISO9660FileSystem(int level2, const _CDB_ISO9660_DATE_TIME* rootDate, int makeRoot,
                           CDB_CRITICAL_CALLBACK callback);
    ~Ccdb_ISO9660FileSystem() override;

    // System area, descriptors, directories, path tables, files.
    int InitDataSections() override;
    int ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* record, int fromJoliet,
                             Ccdb_ContentReader* reader, Ccdb_BaseTreeNode** result) override;
    // 22 before any placement for a tree of more than 65535 directories.
    int Precalculate() override;
    const char* GetVolumeIdentifier() override;
    Ccdb_ISO9660FileSystem* GetISO9660FileSystem() override;
    void PutVolumeIdentifier(const char* identifier) override;
    int CheckIdentifier(unsigned short* name, int isDirectory) override;
    int GetNodeDirEntryOffset(const char* identifier, unsigned char identifierLength,
                              unsigned int* sectionBlock, unsigned int* byteOffset) override;
    virtual Ccdb_CommonTreeNode* GetISO9660RootNode();
    virtual int AddBootImageFile(int bootable, int noEmulation, unsigned char mediaType,
                                 unsigned short loadSegment, unsigned short sectorCount,
                                 Ccdb_BaseTreeNode* bootImage);
    virtual int AddBootSectionHeader(bool lastHeader, unsigned char platformId,
                                     unsigned short entries);

    const char* GetApplicationIdentifier() const { return m_charApplicationIdentifier; }
    void PutApplicationIdentifier(const char* identifier);
    // Copies at most maximum bytes and the NUL; a longer text raises code 63.
    void CopyIdentifier(char* destination, const char* text, unsigned int maximum);
    void GetVolumeCreationDataTime(_CDB_ISO9660_DIGIT_DATE_TIME* date) const;
    void PutVolumeCreationDataTime(const _CDB_ISO9660_DIGIT_DATE_TIME* date);
    void GetVolumeModificationDataTime(_CDB_ISO9660_DIGIT_DATE_TIME* date) const;
    void PutVolumeModificationDataTime(const _CDB_ISO9660_DIGIT_DATE_TIME* date);

    // destination: at least kMaxIdentifier + 1 bytes.
    void TruncateName(char* destination, int isDirectory, const char* source);
    static void TruncateDirectoryNameForLevel1(char* destination, const char* source);
    static void TruncateFileNameForLevel1(char* destination, const char* source);
    static void TruncateDirectoryNameForLevel2(char* destination, const char* source);
    static void TruncateFileNameForLevel2(char* destination, const char* source);

    // The node is unlinked; the reader is the node's, also on failure.
    int CreateISO9660TreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                              const _CDB_ISO9660_DATE_TIME* date, const char* name,
                              Ccdb_ISO9660TreeNode** result, unsigned int location,
                              unsigned int dataLength);
    unsigned short GetVolumeSequenceNumber() const { return m_ushortVolumeSequenceNumber; }
    int PutISO9660Labels(const char* system, const char* volumeSet, const char* publisher,
                         const char* dataPreparer, const char* copyrightFile,
                         const char* abstractFile, const char* bibliographicFile);
    int GetISO9660Labels(char* system, char* volumeSet, char* publisher, char* dataPreparer,
                         char* copyrightFile, char* abstractFile, char* bibliographicFile) const;

    int IsLevel2() const { return m_ucharLevel2 != 0 ? 1 : 0; }
    // ISO 9660 level 3: a file of 4 GiB or more is laid out as several
    // extents; without it such a file is refused (27).
    int AllowsExtents() const { return m_extents; }
    void PutAllowsExtents(int allow) { m_extents = allow != 0 ? 1 : 0; }
    const char* GetSystemIdentifier() const { return m_charSystemIdentifier; }
    const char* GetVolumeSetIdentifier() const { return m_charVolumeSetIdentifier; }
    const char* GetPublisherIdentifier() const { return m_charPublisherIdentifier; }
    const char* GetDataPreparerIdentifier() const { return m_charDataPreparerIdentifier; }
    const char* GetCopyrightFileIdentifier() const { return m_charCopyrightFileIdentifier; }
    const char* GetAbstractFileIdentifier() const { return m_charAbstractFileIdentifier; }
    const char* GetBibliographicFileIdentifier() const { return m_charBibliographicFileIdentifier; }
    unsigned short GetVolumeSetSize() const { return m_ushortVolumeSetSize; }
    unsigned short GetLogicalBlockSize() const { return m_ushortLogicalBlockSize; }
    unsigned int GetVolumeSpaceSize() const { return m_ulongVolumeSpaceSize; }
    unsigned int GetPathTableSize() const { return m_ulongPathTableSize; }
    unsigned int GetLPathTableLBA() const { return m_ulongLPathTableLba; }
    unsigned int GetMPathTableLBA() const { return m_ulongMPathTableLba; }
    Ccdb_PathTableDataSection* GetPathTableSection() const {
        return m_pCcdbPathTableDataSectionPathTable;
    }
    Ccdb_DescriptorsDataSection* GetDescriptorsSection() const {
        return m_pCcdbDescriptorsDataSectionDescriptors;
    }
    Ccdb_DirectoriesDataSection* GetDirectoriesSection() const {
        return m_pCcdbDirectoriesDataSectionDirectories;
    }

protected:
    // The version suffix of file identifiers: ";" and the sequence digit.
    void AppendVersion(char* identifier) const;

    unsigned char m_ucharLevel2 = 0;
    int m_extents = 0;
    char m_charVolumeIdentifier[33] = {};
    char m_charApplicationIdentifier[129] = {};
    char m_charSystemIdentifier[33] = {};
    char m_charVolumeSetIdentifier[129] = {};
    char m_charPublisherIdentifier[129] = {};
    char m_charDataPreparerIdentifier[129] = {};
    char m_charCopyrightFileIdentifier[38] = {};
    char m_charAbstractFileIdentifier[38] = {};
    char m_charBibliographicFileIdentifier[38] = {};
    _CDB_ISO9660_DIGIT_DATE_TIME m_cdbIsO9660DigitDateTimeVolumeCreation = {};
    _CDB_ISO9660_DIGIT_DATE_TIME m_cdbIsO9660DigitDateTimeVolumeModification = {};
    unsigned short m_ushortVolumeSetSize = 1;
    unsigned short m_ushortVolumeSequenceNumber = 1;
    unsigned short m_ushortLogicalBlockSize = 2048;
    unsigned int m_ulongVolumeSpaceSize = 0;
    unsigned int m_ulongPathTableSize = 0;
    unsigned int m_ulongLPathTableLba = 0;
    unsigned int m_ulongMPathTableLba = 0;
    Ccdb_PathTableDataSection* m_pCcdbPathTableDataSectionPathTable = nullptr;
    Ccdb_DescriptorsDataSection* m_pCcdbDescriptorsDataSectionDescriptors = nullptr;
    Ccdb_DirectoriesDataSection* m_pCcdbDirectoriesDataSectionDirectories = nullptr;
};
