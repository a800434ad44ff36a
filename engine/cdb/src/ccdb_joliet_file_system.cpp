#include "cdb/src/ccdb_joliet_file_system.h"

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_directories_data_section.h"
#include "cdb/src/ccdb_files_data_section.h"
#include "cdb/src/ccdb_joliet_descriptors_data_section.h"
#include "cdb/src/ccdb_joliet_tree_node.h"
#include "cdb/src/ccdb_path_table_data_section.h"
#include "cdb/src/ccdb_zero_data_section.h"
#include "cdb/src/cdb_private.h"

Ccdb_JolietFileSystem::Ccdb_JolietFileSystem(int level, const _CDB_ISO9660_DATE_TIME* date,
                                             CDB_CRITICAL_CALLBACK callback)
    : Ccdb_ISO9660FileSystem(level, date, 0, callback) {
    if (m_ulongInitStatus != 0) {
        return;
    }
    static const unsigned short kRootName[] = {1, 0};
    auto* root = new Ccdb_JolietTreeNode(this, 1, 0, nullptr, date, "\x01", kRootName, 0, 0);
    int status = CDB_NO_MEMORY;
    if (root != nullptr) {
        root->PutFileIdentifier(reinterpret_cast<const unsigned char*>("\x01"), 1);
        status = TakeRootAndSetUp(root);
    }
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "Ccdb_JolietFileSystem::Ccdb_JolietFileSystem(): EXITing with failure, status %ld "
            "( 0x%X )\n",
            Ld(status), Hx(status));
    }
}

Ccdb_JolietFileSystem::~Ccdb_JolietFileSystem() = default;

int Ccdb_JolietFileSystem::InitDataSections() {
    auto* root = static_cast<Ccdb_JolietTreeNode*>(m_pCcdbBaseTreeNodeRoot);
    if (root == nullptr) {
        return CDB_WRONG_STATE;
    }
    Ccdb_CommonTreeNode* mirror = root->GetMirror();
    RegisterDataSection(new Ccdb_ZeroDataSection(this, 16));
    auto* descriptors = new Ccdb_JolietDescriptorsDataSection(this);
    m_pCcdbDescriptorsDataSectionDescriptors = descriptors;
    RegisterDataSection(descriptors);
    auto* directories =
        new Ccdb_DirectoriesDataSection(this, mirror, Ccdb_DirectoriesDataSection::kModeISO);
    m_pCcdbDirectoriesDataSectionDirectories = directories;
    RegisterDataSection(directories);
    auto* pathTable = new Ccdb_PathTableDataSection(this, mirror);
    m_pCcdbPathTableDataSectionPathTable = pathTable;
    RegisterDataSection(pathTable);
    RegisterDataSection(
        new Ccdb_DirectoriesDataSection(this, root, Ccdb_DirectoriesDataSection::kModeISO));
    m_jolietPathTable = new Ccdb_PathTableDataSection(this, root);
    RegisterDataSection(m_jolietPathTable);
    RegisterDataSection(new Ccdb_FilesDataSection(this, mirror));
    return 0;
}

int Ccdb_JolietFileSystem::Precalculate() {
    int status = Ccdb_ISO9660FileSystem::Precalculate();
    if (status != 0) {
        return status;
    }
    Ccdb_PathTableDataSection* table = m_jolietPathTable;
    if (table == nullptr) {
        status = CDB_WRONG_STATE;
        CDB_LOG(
            "Ccdb_JolietFileSystem::Precalculate(): EXITing with failure, no Joliet path "
            "table, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    m_jolietPathTableSize = table->GetPathTableSizeInUCHARs();
    m_jolietLPathTableLba = table->GetFirstLBA();
    m_jolietMPathTableLba = table->GetFirstLBA() + table->GetPathTableSizeInLBs();
    return 0;
}

Ccdb_CommonTreeNode* Ccdb_JolietFileSystem::GetISO9660RootNode() {
    auto* root = static_cast<Ccdb_JolietTreeNode*>(m_pCcdbBaseTreeNodeRoot);
    if (root == nullptr) {
        CDB_LOG("Ccdb_JolietFileSystem::GetISO9660RootNode(): there is no root.\n");
        return nullptr;
    }
    return root->GetMirror();
}

int Ccdb_JolietFileSystem::CheckIdentifier(unsigned short* name, int /*isDirectory*/) {
    if (name == nullptr) {
        return CDB_INVALID;
    }
    unsigned int length = OsWrap_WideStringLength(name);
    if (length > Ccdb_JolietTreeNode::kMaxName) {
        unsigned int cut = Ccdb_JolietTreeNode::kMaxName;
        // Never half of a character beyond 16 bits.
        if (name[cut - 1] >= 0xD800 && name[cut - 1] < 0xDC00) {
            --cut;
        }
        name[cut] = 0;
    }
    CheckCCharacters(name);
    return 0;
}

int Ccdb_JolietFileSystem::CreateJolietTreeNode(
    int isDirectory, int hidden, Ccdb_ContentReader* reader, const _CDB_ISO9660_DATE_TIME* date,
    const char* isoName, const unsigned short* jolietName, Ccdb_JolietTreeNode** result,
    unsigned int location, unsigned int size) {
    int status = 0;
    if (result == nullptr) {
        delete reader;
        status = CDB_BAD_BUFFER;
        CDB_LOG(
            "Ccdb_JolietFileSystem::CreateJolietTreeNode(): EXITing with failure, invalid "
            "result pointer, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    *result = nullptr;
    status = static_cast<int>(m_ulongInitStatus);
    if (status == 0 && (isoName == nullptr || jolietName == nullptr || date == nullptr)) {
        status = CDB_INVALID;
    }
    if (status != 0) {
        delete reader;
        CDB_LOG(
            "Ccdb_JolietFileSystem::CreateJolietTreeNode(): EXITing with failure, status %ld "
            "( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    char identifier[kMaxIdentifier + 1] = {};
    TruncateName(identifier, isDirectory, isoName);
    auto* node = new Ccdb_JolietTreeNode(this, isDirectory, hidden, reader, date, identifier,
                                         jolietName, location, size);
    return HandOutNode(node, reader, result, "Ccdb_JolietFileSystem::CreateJolietTreeNode");
}

int Ccdb_JolietFileSystem::ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* record,
                                                int fromJoliet, Ccdb_ContentReader* reader,
                                                Ccdb_BaseTreeNode** result) {
    if (record == nullptr || result == nullptr) {
        delete reader;
        return CDB_INVALID;
    }
    *result = nullptr;
    unsigned int length = record->identifierLength;
    if (length > sizeof record->identifier) {
        length = sizeof record->identifier;
    }
    const unsigned char* id = record->identifier;
    unsigned short wide[128] = {};
    char narrow[128] = {};
    if (fromJoliet != 0) {
        unsigned int units = length / 2;
        if (units > Ccdb_JolietTreeNode::kMaxName + 2) {
            units = Ccdb_JolietTreeNode::kMaxName + 2;
        }
        for (unsigned int i = 0; i < units; ++i) {
            wide[i] = GetBE16(id + 2 * i);
        }
        // Without the version suffix.
        for (unsigned int i = 0; i < units; ++i) {
            if (wide[i] == ';') {
                wide[i] = 0;
                break;
            }
        }
        Ccdb_BaseTreeNode::CopyDCharacters(narrow, wide);
    } else {
        if (length > 100) {
            length = 100;
        }
        unsigned int i = 0;
        for (; i < length && id[i] != ';'; ++i) {
            narrow[i] = static_cast<char>(id[i]);
        }
        // "NAME." is how ISO 9660 writes a file name without extension.
        if (i > 1 && narrow[i - 1] == '.' && (record->flags & 2) == 0) {
            narrow[i - 1] = '\0';
        }
        CheckDCharacters(narrow);
        OsWrap_DStringToWideString(wide, narrow);
    }
    const int isDirectory = (record->flags & 2) != 0 ? 1 : 0;
    const int hidden = (record->flags & 1) != 0 ? 1 : 0;
    unsigned int location = 0;
    unsigned int size = 0;
    if (reader == nullptr) {
        location = GetLE32(record->extentLE);
        size = GetLE32(record->dataLengthLE);
    }
    Ccdb_JolietTreeNode* node = nullptr;
    const int status = CreateJolietTreeNode(isDirectory, hidden, reader, &record->date, narrow,
                                            wide, &node, location, size);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_JolietFileSystem::ImportDirectoryEntry(): EXITing with failure, "
            "CreateJolietTreeNode() failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    *result = node;
    return 0;
}

void Ccdb_JolietFileSystem::CopyJolietIdentifier(unsigned short* destination,
                                                 const unsigned short* source,
                                                 unsigned int capacity) {
    if (destination == nullptr || source == nullptr || capacity < 2) {
        return;
    }
    unsigned int length = OsWrap_WideStringLength(source);
    const unsigned int maximum = capacity / 2 - 1;
    if (2 * length > capacity - 2) {
        GenerateCriticalException(CDB_NAME_TOO_LONG, source);
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::CopyJolietIdentifier(): Identifier %p too long (%ld "
            "should be %ld).\n",
            static_cast<const void*>(source), static_cast<long>(length),
            static_cast<long>(maximum));
        length = maximum;
    }
    for (unsigned int i = 0; i < length; ++i) {
        destination[i] = source[i];
    }
    destination[length] = 0;
}

int Ccdb_JolietFileSystem::PutJolietLabels(
    const unsigned short* volume, const unsigned short* application, const unsigned short* system,
    const unsigned short* volumeSet, const unsigned short* publisher,
    const unsigned short* dataPreparer, const unsigned short* copyrightFile,
    const unsigned short* abstractFile, const unsigned short* bibliographicFile) {
    if (volume != nullptr) {
        CopyJolietIdentifier(m_volumeLabel, volume, kShortLabel);
    }
    if (application != nullptr) {
        CopyJolietIdentifier(m_applicationLabel, application, kLongLabel);
    }
    if (system != nullptr) {
        CopyJolietIdentifier(m_systemLabel, system, kShortLabel);
    }
    if (volumeSet != nullptr) {
        CopyJolietIdentifier(m_volumeSetLabel, volumeSet, kLongLabel);
    }
    if (publisher != nullptr) {
        CopyJolietIdentifier(m_publisherLabel, publisher, kLongLabel);
    }
    if (dataPreparer != nullptr) {
        CopyJolietIdentifier(m_dataPreparerLabel, dataPreparer, kLongLabel);
    }
    if (copyrightFile != nullptr) {
        CopyJolietIdentifier(m_copyrightFileLabel, copyrightFile, kFileLabel);
    }
    if (abstractFile != nullptr) {
        CopyJolietIdentifier(m_abstractFileLabel, abstractFile, kFileLabel);
    }
    if (bibliographicFile != nullptr) {
        CopyJolietIdentifier(m_bibliographicFileLabel, bibliographicFile, kFileLabel);
    }
    return 0;
}

int Ccdb_JolietFileSystem::GetJolietLabels(unsigned short* volume, unsigned short* application,
                                           unsigned short* system, unsigned short* volumeSet,
                                           unsigned short* publisher, unsigned short* dataPreparer,
                                           unsigned short* copyrightFile,
                                           unsigned short* abstractFile,
                                           unsigned short* bibliographicFile) const {
    unsigned short* const out[] = {volume,        application,  system,
                                   volumeSet,     publisher,    dataPreparer,
                                   copyrightFile, abstractFile, bibliographicFile};
    const unsigned short* const in[] = {
        m_volumeLabel,        m_applicationLabel,  m_systemLabel,
        m_volumeSetLabel,     m_publisherLabel,    m_dataPreparerLabel,
        m_copyrightFileLabel, m_abstractFileLabel, m_bibliographicFileLabel};
    for (unsigned int i = 0; i < 9; ++i) {
        if (out[i] != nullptr) {
            OsWrap_WideStringCopy(out[i], in[i]);
        }
    }
    return 0;
}
