#include "cdb/src/ccdb_iso9660_file_system.h"

#include <cstdio>

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_descriptors_data_section.h"
#include "cdb/src/ccdb_directories_data_section.h"
#include "cdb/src/ccdb_files_data_section.h"
#include "cdb/src/ccdb_iso9660_tree_node.h"
#include "cdb/src/ccdb_path_table_data_section.h"
#include "cdb/src/ccdb_zero_data_section.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned int kSystemAreaLBs = 16;
constexpr const char kDefaultDate[] = "2003020104050000";
constexpr int8_t kDefaultGmtOffset = 12;

unsigned int Length(const char* text) {
    return static_cast<unsigned int>(OsWrap_StringLength(text));
}

const char* FirstDot(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            return p;
        }
    }
    return nullptr;
}

// Appends at most count characters of source to destination at *n; a "."
// among them becomes "_", since an identifier holds one separator only.
void AppendPart(char* destination, unsigned int* n, const char* source, unsigned int count) {
    for (unsigned int i = 0; i < count && source[i] != '\0'; ++i) {
        destination[(*n)++] = source[i] == '.' ? '_' : source[i];
    }
    destination[*n] = '\0';
}

}  // namespace

Ccdb_ISO9660FileSystem::Ccdb_ISO9660FileSystem(int level2, const _CDB_ISO9660_DATE_TIME* rootDate,
                                               int makeRoot, CDB_CRITICAL_CALLBACK callback)
    : Ccdb_BaseFileSystem(callback), m_ucharLevel2(level2 != 0 ? 1 : 0) {
    OsWrap_StringCopy(m_charVolumeIdentifier, "NEW");
    OsWrap_StringCopy(m_charApplicationIdentifier, "VID UVU");
    OsWrap_MoveMemory(m_cdbIsO9660DigitDateTimeVolumeCreation.digits, kDefaultDate, 16);
    m_cdbIsO9660DigitDateTimeVolumeCreation.gmtOffset = kDefaultGmtOffset;
    m_cdbIsO9660DigitDateTimeVolumeModification = m_cdbIsO9660DigitDateTimeVolumeCreation;
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::Ccdb_ISO9660FileSystem(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), Hx(static_cast<int>(m_ulongInitStatus)));
        return;
    }
    if (makeRoot != 1) {
        return;
    }
    auto* root = new Ccdb_ISO9660TreeNode(this, 1, 0, nullptr, rootDate, "\x01", 0, 0);
    if (root == nullptr) {
        m_ulongInitStatus = CDB_NO_MEMORY;
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::Ccdb_ISO9660FileSystem(): EXITing with failure, root "
            "allocation failed, status %ld ( 0x%X )\n",
            Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return;
    }
    if (root->GetInitStatus() != 0) {
        m_ulongInitStatus = root->GetInitStatus();
        delete root;
        return;
    }
    m_pCcdbBaseTreeNodeRoot = root;
    int status = InitDataSections();
    if (status == 0) {
        status = CheckSections();
    }
    m_ulongInitStatus = static_cast<unsigned int>(status);
}

Ccdb_ISO9660FileSystem::~Ccdb_ISO9660FileSystem() = default;

int Ccdb_ISO9660FileSystem::InitDataSections() {
    auto* root = static_cast<Ccdb_CommonTreeNode*>(m_pCcdbBaseTreeNodeRoot);
    m_pCcdbDescriptorsDataSectionDescriptors = new Ccdb_DescriptorsDataSection(this);
    m_pCcdbDirectoriesDataSectionDirectories =
        new Ccdb_DirectoriesDataSection(this, root, Ccdb_DirectoriesDataSection::kModeISO);
    m_pCcdbPathTableDataSectionPathTable = new Ccdb_PathTableDataSection(this, root);
    RegisterDataSection(new Ccdb_ZeroDataSection(this, kSystemAreaLBs));
    RegisterDataSection(m_pCcdbDescriptorsDataSectionDescriptors);
    RegisterDataSection(m_pCcdbDirectoriesDataSectionDirectories);
    RegisterDataSection(m_pCcdbPathTableDataSectionPathTable);
    RegisterDataSection(new Ccdb_FilesDataSection(this, root));
    return 0;
}

int Ccdb_ISO9660FileSystem::ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* record,
                                                 int fromJoliet, Ccdb_ContentReader* reader,
                                                 Ccdb_BaseTreeNode** result) {
    if (result != nullptr) {
        *result = nullptr;
    }
    if (record == nullptr || result == nullptr) {
        delete reader;
        return CDB_INVALID;
    }
    const unsigned int length = record->identifierLength;
    const unsigned int room = record->length > Ccdb_ISO9660TreeNode::kRecordFixedSize
                                  ? record->length - Ccdb_ISO9660TreeNode::kRecordFixedSize
                                  : 0;
    const unsigned int usable = length < room ? length : room;
    char name[256] = {};
    if (fromJoliet != 0) {
        unsigned short units[128] = {};
        unsigned int n = 0;
        for (; n < usable / 2 && n < 127; ++n) {
            const unsigned short unit = GetBE16(record->identifier + 2 * n);
            if (unit == ';') {
                break;
            }
            units[n] = unit;
        }
        units[n] = 0;
        Ccdb_BaseTreeNode::CopyDCharacters(name, units);
    } else {
        unsigned int n = 0;
        for (; n < usable && record->identifier[n] != ';'; ++n) {
            name[n] = static_cast<char>(record->identifier[n]);
        }
        name[n] = '\0';
        // Bytes from outside: only the d-characters survive the reduction.
        for (unsigned int i = 0; i < n; ++i) {
            if (name[i] == '\0') {
                name[i] = '_';
            }
        }
    }
    const int isDirectory = (record->flags & 0x02) != 0 ? 1 : 0;
    const int hidden = (record->flags & 0x01) != 0 ? 1 : 0;
    const _CDB_ISO9660_DATE_TIME date = record->date;
    const unsigned int location = reader == nullptr ? GetLE32(record->extentLE) : 0;
    const unsigned int dataLength = reader == nullptr ? GetLE32(record->dataLengthLE) : 0;
    Ccdb_ISO9660TreeNode* node = nullptr;
    const int status =
        CreateISO9660TreeNode(isDirectory, hidden, reader, &date, name, &node,
                              isDirectory != 0 ? 0 : location, isDirectory != 0 ? 0 : dataLength);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::ImportDirectoryEntry(): EXITing with failure, "
            "CreateISO9660TreeNode() failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    *result = node;
    return 0;
}

int Ccdb_ISO9660FileSystem::Precalculate() {
    const unsigned int directories =
        Ccdb_PathTableDataSection::CountDirectories(m_pCcdbBaseTreeNodeRoot, kMaxDirectories);
    if (directories > kMaxDirectories) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::Precalculate(): EXITing with failure, more than %u "
            "directories, status %ld ( 0x%X )\n",
            kMaxDirectories, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const int status = Ccdb_BaseFileSystem::Precalculate();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::Precalculate(): EXITing with failure, "
            "Ccdb::BaseFileSystem::Precalculate() failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    if (m_pCcdbPathTableDataSectionPathTable != nullptr) {
        m_ulongPathTableSize = m_pCcdbPathTableDataSectionPathTable->GetPathTableSizeInUCHARs();
        m_ulongLPathTableLba = m_pCcdbPathTableDataSectionPathTable->GetFirstLBA();
        m_ulongMPathTableLba =
            m_ulongLPathTableLba + m_pCcdbPathTableDataSectionPathTable->GetPathTableSizeInLBs();
    }
    m_ulongVolumeSpaceSize = m_ulongFirstLba + GetSizeInLBs();
    return 0;
}

const char* Ccdb_ISO9660FileSystem::GetVolumeIdentifier() {
    return m_charVolumeIdentifier;
}

Ccdb_ISO9660FileSystem* Ccdb_ISO9660FileSystem::GetISO9660FileSystem() {
    return this;
}

void Ccdb_ISO9660FileSystem::PutVolumeIdentifier(const char* identifier) {
    if (identifier == nullptr) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::PutVolumeIdentifier(): EXITing with failure, "
            "p__PCHAR__VolId ( %p ) failed\n",
            static_cast<const void*>(identifier));
        return;
    }
    CopyIdentifier(m_charVolumeIdentifier, identifier, 32);
}

void Ccdb_ISO9660FileSystem::PutApplicationIdentifier(const char* identifier) {
    if (identifier == nullptr) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::PutApplicationIdentifier(): EXITing with failure, "
            "invalid identifier ( %p )\n",
            static_cast<const void*>(identifier));
        return;
    }
    CopyIdentifier(m_charApplicationIdentifier, identifier, 128);
}

void Ccdb_ISO9660FileSystem::CopyIdentifier(char* destination, const char* text,
                                            unsigned int maximum) {
    if (destination == nullptr || text == nullptr) {
        return;
    }
    unsigned int n = Length(text);
    if (n > maximum) {
        GenerateCriticalException(CDB_NAME_TOO_LONG, text);
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::CopyIdentifier(): Identifier %p ( <%s> ) too long (%ld "
            "should be %ld).\n",
            static_cast<const void*>(text), text, static_cast<long>(n), static_cast<long>(maximum));
        n = maximum;
    }
    OsWrap_MoveMemory(destination, text, n);
    destination[n] = '\0';
}

void Ccdb_ISO9660FileSystem::GetVolumeCreationDataTime(_CDB_ISO9660_DIGIT_DATE_TIME* date) const {
    if (date != nullptr) {
        *date = m_cdbIsO9660DigitDateTimeVolumeCreation;
    }
}

void Ccdb_ISO9660FileSystem::PutVolumeCreationDataTime(const _CDB_ISO9660_DIGIT_DATE_TIME* date) {
    if (date != nullptr) {
        m_cdbIsO9660DigitDateTimeVolumeCreation = *date;
    }
}

void Ccdb_ISO9660FileSystem::GetVolumeModificationDataTime(
    _CDB_ISO9660_DIGIT_DATE_TIME* date) const {
    if (date != nullptr) {
        *date = m_cdbIsO9660DigitDateTimeVolumeModification;
    }
}

void Ccdb_ISO9660FileSystem::PutVolumeModificationDataTime(
    const _CDB_ISO9660_DIGIT_DATE_TIME* date) {
    if (date != nullptr) {
        m_cdbIsO9660DigitDateTimeVolumeModification = *date;
    }
}

void Ccdb_ISO9660FileSystem::TruncateDirectoryNameForLevel1(char* destination, const char* source) {
    unsigned int n = 0;
    const char* dot = FirstDot(source);
    const unsigned int before =
        dot != nullptr ? static_cast<unsigned int>(dot - source) : Length(source);
    AppendPart(destination, &n, source, before < 8 ? before : 8);
    if (dot != nullptr && n < 8) {
        AppendPart(destination, &n, dot + 1, 8 - n);
    }
}

void Ccdb_ISO9660FileSystem::TruncateFileNameForLevel1(char* destination, const char* source) {
    unsigned int n = 0;
    const char* dot = FirstDot(source);
    const unsigned int before =
        dot != nullptr ? static_cast<unsigned int>(dot - source) : Length(source);
    AppendPart(destination, &n, source, before < 8 ? before : 8);
    if (dot != nullptr) {
        destination[n++] = '.';
        destination[n] = '\0';
        AppendPart(destination, &n, dot + 1, 3);
    }
}

void Ccdb_ISO9660FileSystem::TruncateDirectoryNameForLevel2(char* destination, const char* source) {
    // Dots are left out; 31 characters is the most a level 2 directory
    // identifier may hold.
    unsigned int n = 0;
    unsigned int limit = 30;
    for (const char* p = source; *p != '\0' && n < limit; ++p) {
        if (*p == '.') {
            limit = 31;
            continue;
        }
        destination[n++] = *p;
    }
    destination[n] = '\0';
}

void Ccdb_ISO9660FileSystem::TruncateFileNameForLevel2(char* destination, const char* source) {
    unsigned int n = 0;
    const char* dot = FirstDot(source);
    const unsigned int total = Length(source);
    const unsigned int before = dot != nullptr ? static_cast<unsigned int>(dot - source) : total;
    const unsigned int e = total - before;
    const unsigned int limit = 28 - (e < 4 ? e : 4);
    AppendPart(destination, &n, source, before < limit ? before : limit);
    if (dot != nullptr) {
        destination[n++] = '.';
        destination[n] = '\0';
        AppendPart(destination, &n, dot + 1, 3);
    }
}

void Ccdb_ISO9660FileSystem::AppendVersion(char* identifier) const {
    char version[8];
    std::snprintf(version, sizeof version, ";%u",
                  static_cast<unsigned int>(m_ushortVolumeSequenceNumber));
    const unsigned int n = Length(identifier);
    const unsigned int v = Length(version);
    if (n + v <= kMaxIdentifier) {
        OsWrap_MoveMemory(identifier + n, version, v + 1);
    }
}

void Ccdb_ISO9660FileSystem::TruncateName(char* destination, int isDirectory, const char* source) {
    if (destination == nullptr || source == nullptr) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::TruncateName(): EXITing with failure, invalid "
            "parameter(s) ( %p, %p )\n",
            static_cast<void*>(destination), static_cast<const void*>(source));
        return;
    }
    const char* name = source[0] == '\0' ? "______" : source;
    destination[0] = '\0';
    if (m_ucharLevel2 == 0) {
        if (isDirectory != 0) {
            TruncateDirectoryNameForLevel1(destination, name);
        } else {
            TruncateFileNameForLevel1(destination, name);
        }
    } else if (isDirectory != 0) {
        TruncateDirectoryNameForLevel2(destination, name);
    } else {
        TruncateFileNameForLevel2(destination, name);
    }
    OsWrap_StringUpRegister(destination);
    CheckDCharacters(destination);
    if (isDirectory == 0) {
        AppendVersion(destination);
    }
}

int Ccdb_ISO9660FileSystem::CreateISO9660TreeNode(int isDirectory, int hidden,
                                                  Ccdb_ContentReader* reader,
                                                  const _CDB_ISO9660_DATE_TIME* date,
                                                  const char* name, Ccdb_ISO9660TreeNode** result,
                                                  unsigned int location, unsigned int dataLength) {
    if (result == nullptr) {
        delete reader;
        return CDB_BAD_BUFFER;
    }
    *result = nullptr;
    if (m_ulongInitStatus != 0) {
        delete reader;
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::CreateISO9660TreeNode(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), Hx(static_cast<int>(m_ulongInitStatus)));
        return static_cast<int>(m_ulongInitStatus);
    }
    if (name == nullptr) {
        delete reader;
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::CreateISO9660TreeNode(): EXITing with failure, invalid "
            "name, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    char identifier[kMaxIdentifier + 8] = {};
    TruncateName(identifier, isDirectory, name);
    auto* node = new Ccdb_ISO9660TreeNode(this, isDirectory, hidden, reader, date, identifier,
                                          location, dataLength);
    return HandOutNode(node, reader, result, "Ccdb_ISO9660FileSystem::CreateISO9660TreeNode");
}

int Ccdb_ISO9660FileSystem::CheckIdentifier(unsigned short* name, int isDirectory) {
    if (name == nullptr) {
        return CDB_INVALID;
    }
    unsigned short units[108] = {};
    unsigned int n = OsWrap_WideStringLength(name);
    if (n > 107) {
        n = 107;
    }
    OsWrap_MoveMemory(units, name, n * sizeof(unsigned short));
    char narrow[108] = {};
    OsWrap_WideStringToDString(narrow, units);
    char identifier[kMaxIdentifier + 8] = {};
    TruncateName(identifier, isDirectory, narrow);
    if (isDirectory == 0) {
        char* semicolon = nullptr;
        for (char* p = identifier; *p != '\0'; ++p) {
            if (*p == ';') {
                semicolon = p;
            }
        }
        if (semicolon != nullptr) {
            *semicolon = '\0';
        }
    }
    OsWrap_DStringToWideString(name, identifier);
    return 0;
}

int Ccdb_ISO9660FileSystem::GetNodeDirEntryOffset(const char* identifier,
                                                  unsigned char identifierLength,
                                                  unsigned int* sectionBlock,
                                                  unsigned int* byteOffset) {
    if (m_pCcdbDirectoriesDataSectionDirectories == nullptr) {
        return CDB_WRONG_STATE;
    }
    return m_pCcdbDirectoriesDataSectionDirectories->GetNodeDirEntryOffset(
        identifier, identifierLength, sectionBlock, byteOffset);
}

Ccdb_CommonTreeNode* Ccdb_ISO9660FileSystem::GetISO9660RootNode() {
    return static_cast<Ccdb_CommonTreeNode*>(m_pCcdbBaseTreeNodeRoot);
}

int Ccdb_ISO9660FileSystem::AddBootImageFile(int bootable, int noEmulation, unsigned char mediaType,
                                             unsigned short loadSegment, unsigned short sectorCount,
                                             Ccdb_BaseTreeNode* bootImage) {
    if (m_pCcdbDescriptorsDataSectionDescriptors == nullptr) {
        return CDB_WRONG_STATE;
    }
    const int status = m_pCcdbDescriptorsDataSectionDescriptors->AddBootImageFile(
        bootable, noEmulation, mediaType, loadSegment, sectorCount, bootImage);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_DescriptorsDataSection::AddBootImageFile(): EXITing with failure, status = "
            "%ld ( 0x%X ).\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_ISO9660FileSystem::AddBootSectionHeader(bool lastHeader, unsigned char platformId,
                                                 unsigned short entries) {
    if (m_pCcdbDescriptorsDataSectionDescriptors == nullptr) {
        return CDB_WRONG_STATE;
    }
    const int status = m_pCcdbDescriptorsDataSectionDescriptors->AddBootSectionHeader(
        lastHeader, platformId, entries);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_DescriptorsDataSection::AddBootSectionHeader(): EXITing with failure, "
            "status = %ld ( 0x%X ).\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_ISO9660FileSystem::PutISO9660Labels(const char* system, const char* volumeSet,
                                             const char* publisher, const char* dataPreparer,
                                             const char* copyrightFile, const char* abstractFile,
                                             const char* bibliographicFile) {
    CopyIdentifier(m_charSystemIdentifier, system, 32);
    CopyIdentifier(m_charVolumeSetIdentifier, volumeSet, 128);
    CopyIdentifier(m_charPublisherIdentifier, publisher, 128);
    CopyIdentifier(m_charDataPreparerIdentifier, dataPreparer, 128);
    CopyIdentifier(m_charCopyrightFileIdentifier, copyrightFile, 37);
    CopyIdentifier(m_charAbstractFileIdentifier, abstractFile, 37);
    CopyIdentifier(m_charBibliographicFileIdentifier, bibliographicFile, 37);
    return 0;
}

int Ccdb_ISO9660FileSystem::GetISO9660Labels(char* system, char* volumeSet, char* publisher,
                                             char* dataPreparer, char* copyrightFile,
                                             char* abstractFile, char* bibliographicFile) const {
    const struct {
        char* to;
        const char* from;
    } labels[] = {{system, m_charSystemIdentifier},
                  {volumeSet, m_charVolumeSetIdentifier},
                  {publisher, m_charPublisherIdentifier},
                  {dataPreparer, m_charDataPreparerIdentifier},
                  {copyrightFile, m_charCopyrightFileIdentifier},
                  {abstractFile, m_charAbstractFileIdentifier},
                  {bibliographicFile, m_charBibliographicFileIdentifier}};
    for (const auto& label : labels) {
        if (label.to != nullptr) {
            OsWrap_StringCopy(label.to, label.from);
        }
    }
    return 0;
}
