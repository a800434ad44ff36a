#include "cdb/src/ccdb_udf_file_system.h"

#include <cstring>

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_files_data_section.h"
#include "cdb/src/ccdb_udf_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_file_structure_data_section.h"
#include "cdb/src/ccdb_udf_tail_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_tree_node.h"
#include "cdb/src/ccdb_udf_volume_recognition_data_section.h"
#include "cdb/src/ccdb_zero_data_section.h"
#include "cdb/src/cdb_private.h"

const char g__PCHAR__UDF_STANDARD_IDENTIFIER_NSR_DESCRIPTOR_1_02[] = "NSR02";
const char g__PCHAR__UDF_STANDARD_IDENTIFIER_NSR_DESCRIPTOR_2_01[] = "NSR03";
const char g__PCHAR__UDF_ENTITY_IDENTIFIER_NSR_1_02[] = "+NSR02";
const char g__PCHAR__UDF_ENTITY_IDENTIFIER_NSR_2_01[] = "+NSR03";

namespace {

// Columns of the revision table: 1.02, 1.50, 2.01 (and above).
const unsigned char kSuffixOsta[3][3] = {
    {0x02, 0x01, 0x03}, {0x50, 0x01, 0x03}, {0x01, 0x02, 0x03}};
const unsigned char kSuffixLvInfo[3][3] = {
    {0x02, 0x01, 0x00}, {0x50, 0x01, 0x00}, {0x01, 0x02, 0x05}};
const unsigned char kSuffixEa[3][3] = {{0x02, 0x01, 0x00}, {0x50, 0x01, 0x00}, {0x01, 0x02, 0x00}};
const unsigned short kRevision[3] = {0x0102, 0x0150, 0x0201};

unsigned int Column(_CDB_UDF_VERSION version) {
    return version > 2 ? 2 : static_cast<unsigned int>(version);
}

}  // namespace

Ccdb_UDFFileSystem::Ccdb_UDFFileSystem(_CDB_UDF_VERSION version, const char* imageId,
                                       _UDF_TIMESTAMP* timestamp, CDB_CRITICAL_CALLBACK callback,
                                       int createRoot)
    : Ccdb_BaseFileSystem(callback), m_cdbUdfVersionVersion(version) {
    if (createRoot == 1) {
        auto* root = new Ccdb_UDFTreeNode(this, 1, 0, nullptr, timestamp, "");
        if (root == nullptr) {
            m_ulongInitStatus = CDB_NO_MEMORY;
            CDB_LOG(
                "Ccdb_UDFFileSystem::Ccdb_UDFFileSystem(): EXITing with failure, the root "
                "could not be allocated, status %ld ( 0x%X )\n",
                Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
            return;
        }
        const int status = TakeRootAndSetUp(root);
        if (status != 0) {
            m_ulongInitStatus = static_cast<unsigned int>(status);
            CDB_LOG(
                "Ccdb_UDFFileSystem::Ccdb_UDFFileSystem(): EXITing with failure, root or "
                "sections failed, status %ld ( 0x%X )\n",
                Ld(status), Hx(status));
            return;
        }
    }
    if (timestamp == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "nCcdb_UDFFileSystem::nCcdb_UDFFileSystem: Invalid time stamp. EXITing with "
            "failure.\n");
        return;
    }
    m_udfTimestampTimeStamp = *timestamp;
    std::memset(m_charImageId, 0, sizeof m_charImageId);
    if (imageId != nullptr) {
        size_t length = std::strlen(imageId);
        if (length > kMaxImageIdLength) {
            RaiseNameTooLong(imageId);
            length = kMaxImageIdLength;
        }
        std::memcpy(m_charImageId, imageId, length);
    }
}

Ccdb_UDFFileSystem::~Ccdb_UDFFileSystem() = default;

int Ccdb_UDFFileSystem::InitDataSections() {
    auto* root = GetUDFRootNode();
    auto* fileStructure = new Ccdb_UDFFileStructureDataSection(this, root, 0);
    m_pCcdbUdfFileStructureDataSectionFileStructure = fileStructure;
    int status = RegisterDataSection(new Ccdb_ZeroDataSection(this, 16));
    if (status == 0) {
        status = RegisterDataSection(new Ccdb_UDFVolumeRecognitionDataSection(this));
    }
    if (status == 0) {
        status = RegisterDataSection(new Ccdb_UDFDescriptorsDataSection(this, 0));
    }
    if (status == 0) {
        status = RegisterDataSection(fileStructure);
    } else {
        delete fileStructure;
    }
    if (status != 0) {
        // Not registered: already destroyed.
        m_pCcdbUdfFileStructureDataSectionFileStructure = nullptr;
    }
    if (status == 0) {
        status = RegisterDataSection(new Ccdb_FilesDataSection(this, root));
    }
    if (status == 0) {
        status = RegisterDataSection(new Ccdb_UDFTailDescriptorsDataSection(this));
    }
    return status;
}

int Ccdb_UDFFileSystem::ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* entry, int fromJoliet,
                                             Ccdb_ContentReader* reader,
                                             Ccdb_BaseTreeNode** result) {
    if (entry == nullptr || result == nullptr) {
        delete reader;
        return CDB_INVALID;
    }
    const int isDirectory = (entry->flags & 0x02) != 0;
    const int hidden = (entry->flags & 0x01) != 0;
    if (!isDirectory && reader == nullptr) {
        CDB_LOG(
            "Ccdb_UDFFileSystem::ImportDirectoryEntry(): EXITing with failure, a file "
            "record without a reader, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    _UDF_TIMESTAMP timestamp = {};
    timestamp.typeAndTimezone = 0x1000;
    timestamp.year = static_cast<int16_t>(entry->date.yearsSince1900 + 1900);
    timestamp.month = entry->date.month;
    timestamp.day = entry->date.day;
    timestamp.hour = entry->date.hour;
    timestamp.minute = entry->date.minute;
    timestamp.second = entry->date.second;

    // The identifier never runs past the record it stands in.
    unsigned int length = entry->identifierLength;
    if (length > sizeof entry->identifier) {
        length = sizeof entry->identifier;
    }
    Ccdb_UDFTreeNode* node = nullptr;
    int status;
    if (fromJoliet) {
        unsigned short name[128] = {};
        unsigned int units = length / 2;
        if (units > 127) {
            units = 127;
        }
        for (unsigned int i = 0; i < units; ++i) {
            name[i] = static_cast<unsigned short>(entry->identifier[2 * i] << 8 |
                                                  entry->identifier[2 * i + 1]);
            if (name[i] == ';') {
                name[i] = 0;
                break;
            }
        }
        status = CreateUDFTreeNode(isDirectory, hidden, reader, &timestamp, name, &node);
    } else {
        char name[256] = {};
        for (unsigned int i = 0; i < length && i < 255; ++i) {
            if (entry->identifier[i] == ';') {
                break;
            }
            name[i] = static_cast<char>(entry->identifier[i]);
        }
        // "NAME.;1" is a file without an extension: the dot only separates.
        const size_t cut = std::strlen(name);
        if (!isDirectory && cut > 1 && name[cut - 1] == '.') {
            name[cut - 1] = '\0';
        }
        status = CreateUDFTreeNode(isDirectory, hidden, reader, &timestamp, name, &node);
    }
    if (status != 0) {
        CDB_LOG(
            "Ccdb_UDFFileSystem::ImportDirectoryEntry(): EXITing with failure, Joliet %d, "
            "status %ld ( 0x%X )\n",
            fromJoliet, Ld(status), Hx(status));
        return status;
    }
    *result = node;
    return 0;
}

int Ccdb_UDFFileSystem::CheckLayoutLimits(Ccdb_UDFTreeNode* directory, unsigned int depth) {
    if (depth > Ccdb_UDFFileStructureDataSection::kMaxDepth) {
        CDB_LOG(
            "Ccdb_UDFFileSystem::Precalculate(): EXITing with failure, the tree is deeper "
            "than %u, status %ld ( 0x%X )\n",
            Ccdb_UDFFileStructureDataSection::kMaxDepth, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    unsigned int subdirectories = 0;
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        if (child->IsDirectory()) {
            ++subdirectories;
            int status = CheckLayoutLimits(child, depth + 1);
            if (status != 0) {
                return status;
            }
        } else if (Ccdb_UDFTreeNode::GetExtentCount(child->GetInformationLength()) > kMaxExtents) {
            CDB_LOG(
                "Ccdb_UDFFileSystem::Precalculate(): EXITing with failure, a file of %llu "
                "bytes needs more than %u extents, status %ld ( 0x%X )\n",
                static_cast<unsigned long long>(child->GetInformationLength()), kMaxExtents,
                Ld(CDB_INVALID), Hx(CDB_INVALID));
            return CDB_INVALID;
        }
    }
    // The link count, subdirectories + 1, is 16-bit.
    if (subdirectories > 0xFFFE) {
        CDB_LOG(
            "Ccdb_UDFFileSystem::Precalculate(): EXITing with failure, %u subdirectories in "
            "one directory, status %ld ( 0x%X )\n",
            subdirectories, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    return 0;
}

int Ccdb_UDFFileSystem::Precalculate() {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    Ccdb_UDFTreeNode* root = GetUDFRootNode();
    if (root == nullptr) {
        return CDB_WRONG_STATE;
    }
    int status = CheckLayoutLimits(root, 0);
    if (status != 0) {
        return status;
    }
    m_ulonglongUniqueId = 16;
    return Ccdb_BaseFileSystem::Precalculate();
}

const char* Ccdb_UDFFileSystem::GetVolumeIdentifier() {
    return m_charImageId;
}

void Ccdb_UDFFileSystem::PutVolumeIdentifier(const char* volumeId) {
    if (volumeId == nullptr) {
        CDB_LOG(
            "Ccdb_ISO9660FileSystem::PutVolumeIdentifier(): EXITing with failure, "
            "p__PCHAR__VolId ( %p ) failed\n",
            static_cast<const void*>(volumeId));
        return;
    }
    size_t length = std::strlen(volumeId);
    if (length > kMaxImageIdLength) {
        RaiseNameTooLong(volumeId);
        length = kMaxImageIdLength;
    }
    std::memset(m_charImageId, 0, sizeof m_charImageId);
    std::memcpy(m_charImageId, volumeId, length);
}

int Ccdb_UDFFileSystem::CheckIdentifier(unsigned short* name, int isDirectory) {
    (void)isDirectory;
    if (name == nullptr) {
        return CDB_INVALID;
    }
    unsigned int i = 0;
    for (; name[i] != 0 && i < 107; ++i) {
        if (IsIllegal(name[i])) {
            name[i] = '_';
        }
    }
    name[i] = 0;
    return 0;
}

int Ccdb_UDFFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                          _UDF_TIMESTAMP* timestamp, const char* name,
                                          Ccdb_UDFTreeNode** result) {
    if (result == nullptr) {
        delete reader;
        return CDB_BAD_BUFFER;
    }
    if (m_ulongInitStatus != 0) {
        delete reader;
        return static_cast<int>(m_ulongInitStatus);
    }
    auto* node = new Ccdb_UDFTreeNode(this, isDirectory, hidden, reader, timestamp, name);
    return HandOutNode(node, reader, result, nullptr);
}

int Ccdb_UDFFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                          _UDF_TIMESTAMP* timestamp, const unsigned short* name,
                                          Ccdb_UDFTreeNode** result) {
    if (result == nullptr) {
        delete reader;
        return CDB_BAD_BUFFER;
    }
    if (m_ulongInitStatus != 0) {
        delete reader;
        return static_cast<int>(m_ulongInitStatus);
    }
    auto* node = new Ccdb_UDFTreeNode(this, isDirectory, hidden, reader, timestamp, name);
    return HandOutNode(node, reader, result, nullptr);
}

Ccdb_UDFTreeNode* Ccdb_UDFFileSystem::GetUDFRootNode() {
    return static_cast<Ccdb_UDFTreeNode*>(m_pCcdbBaseTreeNodeRoot);
}

int Ccdb_UDFFileSystem::IsDVD() {
    return 0;
}

unsigned int Ccdb_UDFFileSystem::GetPartitionStartingLocation() {
    return m_pCcdbUdfFileStructureDataSectionFileStructure != nullptr
               ? m_pCcdbUdfFileStructureDataSectionFileStructure->GetFirstLBA()
               : 0;
}

unsigned int Ccdb_UDFFileSystem::GetEndLBA() {
    return GetFirstLBA() + GetSizeInLBs();
}

const char* Ccdb_UDFFileSystem::GetNSRDescriptorStdID() const {
    return Column(m_cdbUdfVersionVersion) == 2
               ? g__PCHAR__UDF_STANDARD_IDENTIFIER_NSR_DESCRIPTOR_2_01
               : g__PCHAR__UDF_STANDARD_IDENTIFIER_NSR_DESCRIPTOR_1_02;
}

const char* Ccdb_UDFFileSystem::GetEntityIdentifierIdentifierNSR() const {
    return Column(m_cdbUdfVersionVersion) == 2 ? g__PCHAR__UDF_ENTITY_IDENTIFIER_NSR_2_01
                                               : g__PCHAR__UDF_ENTITY_IDENTIFIER_NSR_1_02;
}

unsigned short Ccdb_UDFFileSystem::GetTagDescriptorVersion() const {
    return Column(m_cdbUdfVersionVersion) == 2 ? 3 : 2;
}

const unsigned char* Ccdb_UDFFileSystem::GetEntityIdentifierIdentifierSuffixOSTA_UDFCompliant()
    const {
    return kSuffixOsta[Column(m_cdbUdfVersionVersion)];
}

const unsigned char* Ccdb_UDFFileSystem::GetEntityIdentifierIdentifierSuffixUDFLogicalVolumeInfo()
    const {
    return kSuffixLvInfo[Column(m_cdbUdfVersionVersion)];
}

const unsigned char* Ccdb_UDFFileSystem::GetEntityIdentifierIdentifierSuffixUDFFreeEASpace() const {
    return kSuffixEa[Column(m_cdbUdfVersionVersion)];
}

const unsigned char* Ccdb_UDFFileSystem::GetEntityIdentifierIdentifierSuffixDVD_CGMSInfo() const {
    return kSuffixEa[Column(m_cdbUdfVersionVersion)];
}

unsigned short Ccdb_UDFFileSystem::GetMinimumReadRevision() const {
    return kRevision[Column(m_cdbUdfVersionVersion)];
}

unsigned short Ccdb_UDFFileSystem::GetMinimumWriteRevision() const {
    return kRevision[Column(m_cdbUdfVersionVersion)];
}

unsigned short Ccdb_UDFFileSystem::GetMaximumWriteRevision() const {
    return kRevision[Column(m_cdbUdfVersionVersion)];
}

int Ccdb_UDFFileSystem::GetLogicalVolumeIntegrityContentsUseUniqueID1() const {
    return m_cdbUdfVersionVersion == CDB_UDF_VERSION_2_01 ? 1 : 0;
}

unsigned int Ccdb_UDFFileSystem::GetApplicationAttributesLocation() const {
    return m_cdbUdfVersionVersion == CDB_UDF_VERSION_2_01 ? 0xFFFFFFFF : 132;
}

void Ccdb_UDFFileSystem::RaiseNameTooLong(const void* text) {
    GenerateCriticalException(CDB_NAME_TOO_LONG, text);
}
