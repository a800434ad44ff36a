// A Joliet image: an ISO 9660 image with a second hierarchy of 16-bit names
// announced by a supplementary volume descriptor. One tree of
// Ccdb_JolietTreeNode carries both hierarchies; the ISO 9660 descriptors,
// directories and path tables describe the mirror tree.
#pragma once

#include "cdb/src/ccdb_iso9660_file_system.h"

class Ccdb_JolietTreeNode;

class Ccdb_JolietFileSystem : public Ccdb_ISO9660FileSystem {
public:
    // Label capacities in bytes, terminator included.
    static constexpr unsigned int kShortLabel = 32;
    static constexpr unsigned int kLongLabel = 128;
    static constexpr unsigned int kFileLabel = 37;

    Ccdb_JolietFileSystem(int level, const _CDB_ISO9660_DATE_TIME* date,
                          CDB_CRITICAL_CALLBACK callback);
    ~Ccdb_JolietFileSystem() override;

    // System area, descriptors, ISO 9660 directories and path tables,
    // Joliet directories and path tables, files.
    int InitDataSections() override;
    int ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* record, int fromJoliet,
                             Ccdb_ContentReader* reader, Ccdb_BaseTreeNode** result) override;
    int Precalculate() override;
    // Cuts to 107 units and replaces C-characters.
    int CheckIdentifier(unsigned short* name, int isDirectory) override;
    Ccdb_CommonTreeNode* GetISO9660RootNode() override;

    // The reader is the node's, also on failure.
    int CreateJolietTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                             const _CDB_ISO9660_DATE_TIME* date, const char* isoName,
                             const unsigned short* jolietName, Ccdb_JolietTreeNode** result,
                             unsigned int location, unsigned int size);
    // Null leaves a label as it is.
    int PutJolietLabels(const unsigned short* volume, const unsigned short* application,
                        const unsigned short* system, const unsigned short* volumeSet,
                        const unsigned short* publisher, const unsigned short* dataPreparer,
                        const unsigned short* copyrightFile, const unsigned short* abstractFile,
                        const unsigned short* bibliographicFile);
    int GetJolietLabels(unsigned short* volume, unsigned short* application, unsigned short* system,
                        unsigned short* volumeSet, unsigned short* publisher,
                        unsigned short* dataPreparer, unsigned short* copyrightFile,
                        unsigned short* abstractFile, unsigned short* bibliographicFile) const;
    // capacity in bytes; a longer source raises code 63 and is cut.
    void CopyJolietIdentifier(unsigned short* destination, const unsigned short* source,
                              unsigned int capacity);

    const unsigned short* GetJolietVolumeIdentifier() const { return m_volumeLabel; }
    const unsigned short* GetJolietApplicationIdentifier() const { return m_applicationLabel; }
    const unsigned short* GetJolietSystemIdentifier() const { return m_systemLabel; }
    const unsigned short* GetJolietVolumeSetIdentifier() const { return m_volumeSetLabel; }
    const unsigned short* GetJolietPublisherIdentifier() const { return m_publisherLabel; }
    const unsigned short* GetJolietDataPreparerIdentifier() const { return m_dataPreparerLabel; }
    const unsigned short* GetJolietCopyrightFileIdentifier() const { return m_copyrightFileLabel; }
    const unsigned short* GetJolietAbstractFileIdentifier() const { return m_abstractFileLabel; }
    const unsigned short* GetJolietBibliographicFileIdentifier() const {
        return m_bibliographicFileLabel;
    }
    unsigned int GetJolietPathTableSize() const { return m_jolietPathTableSize; }
    unsigned int GetJolietLPathTableLBA() const { return m_jolietLPathTableLba; }
    unsigned int GetJolietMPathTableLBA() const { return m_jolietMPathTableLba; }

private:
    unsigned int m_optionalLPathTableLba = 0;
    unsigned int m_optionalMPathTableLba = 0;
    unsigned short m_volumeLabel[16] = {};
    unsigned short m_applicationLabel[64] = {};
    unsigned short m_systemLabel[16] = {};
    unsigned short m_volumeSetLabel[64] = {};
    unsigned short m_publisherLabel[64] = {};
    unsigned short m_dataPreparerLabel[64] = {};
    unsigned short m_copyrightFileLabel[18] = {};
    unsigned short m_abstractFileLabel[18] = {};
    unsigned short m_bibliographicFileLabel[18] = {};
    unsigned int m_jolietPathTableSize = 0;
    unsigned int m_jolietLPathTableLba = 0;
    unsigned int m_jolietMPathTableLba = 0;
    Ccdb_PathTableDataSection* m_jolietPathTable = nullptr;
};
