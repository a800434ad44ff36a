#include "cdb/src/ccdb_dvd_file_system.h"

#include "cdb/src/ccdb_base_data_section.h"
#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_descriptors_data_section.h"
#include "cdb/src/ccdb_directories_data_section.h"
#include "cdb/src/ccdb_dvd_tree_node.h"
#include "cdb/src/ccdb_files_data_section.h"
#include "cdb/src/ccdb_path_table_data_section.h"
#include "cdb/src/ccdb_udf_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_file_structure_data_section.h"
#include "cdb/src/ccdb_udf_tail_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_volume_recognition_data_section.h"
#include "cdb/src/ccdb_zero_data_section.h"
#include "cdb/src/cdb_private.h"

namespace {

const _CDB_ISO9660_DATE_TIME* RootDate(const _UDF_TIMESTAMP* timestamp) {
    static const _CDB_ISO9660_DATE_TIME kNone = {};
    const _CDB_ISO9660_DATE_TIME* date = CDB_ConvertTime(timestamp);
    return date != nullptr ? date : &kNone;
}

}  // namespace

Ccdb_DVDFileSystem::Ccdb_DVDFileSystem(_CDB_UDF_VERSION version, const char* imageId,
                                       _UDF_TIMESTAMP* timestamp, CDB_CRITICAL_CALLBACK callback)
    : Ccdb_UDFFileSystem(version, imageId, timestamp, callback, 0),
      m_mirror(RootDate(timestamp), callback) {
    if (m_ulongInitStatus == 0) {
        m_ulongInitStatus = m_mirror.GetInitStatus();
    }
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_DVDFileSystem::Ccdb_DVDFileSystem(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), Hx(static_cast<int>(m_ulongInitStatus)));
        return;
    }
    // The volume identifier of both trees.
    m_mirror.PutVolumeIdentifier(m_charImageId);
    auto* root = new Ccdb_DVDTreeNode(this, 1, 0, nullptr, timestamp, "", "\x01");
    if (root == nullptr) {
        m_ulongInitStatus = CDB_NO_MEMORY;
        CDB_LOG(
            "Ccdb_DVDFileSystem::Ccdb_DVDFileSystem(): EXITing with failure, root allocation "
            "failed, status %ld ( 0x%X )\n",
            Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return;
    }
    m_mirror.AttachRoot(root->GetMirror());
    const int status = TakeRootAndSetUp(root);
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "Ccdb_DVDFileSystem::Ccdb_DVDFileSystem(): EXITing with failure, root or sections "
            "failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
}

Ccdb_DVDFileSystem::~Ccdb_DVDFileSystem() {
    // The tree and the sections go while the mirror they refer to lives.
    m_mirror.DetachRoot();
    m_mirror.PutSections(nullptr, nullptr, nullptr);
    for (unsigned int i = 0; i < m_ulongSectionCount; ++i) {
        delete m_pCcdbBaseDataSectionSections[i];
        m_pCcdbBaseDataSectionSections[i] = nullptr;
    }
    m_ulongSectionCount = 0;
    m_pCcdbUdfFileStructureDataSectionFileStructure = nullptr;
    delete m_pCcdbBaseTreeNodeRoot;
    m_pCcdbBaseTreeNodeRoot = nullptr;
}

int Ccdb_DVDFileSystem::InitDataSections() {
    Ccdb_UDFTreeNode* root = GetUDFRootNode();
    auto* mirrorRoot = static_cast<Ccdb_DVDTreeNode*>(root)->GetMirror();
    Ccdb_DVDMirrorFileSystem& mirror = m_mirror;
    auto* descriptors = new Ccdb_DescriptorsDataSection(&mirror);
    auto* pathTable = new Ccdb_PathTableDataSection(&mirror, mirrorRoot);
    auto* directories =
        new Ccdb_DirectoriesDataSection(&mirror, mirrorRoot, Ccdb_DirectoriesDataSection::kModeDVD);
    auto* fileStructure = new Ccdb_UDFFileStructureDataSection(this, root, 1);
    mirror.PutSections(descriptors, pathTable, directories);
    m_pCcdbUdfFileStructureDataSectionFileStructure = fileStructure;
    // Registered entries are the file system's from here on, null ones too
    // (CheckSections reports them).
    Ccdb_BaseDataSection* const order[] = {
        new Ccdb_ZeroDataSection(this, 16),
        descriptors,
        new Ccdb_UDFVolumeRecognitionDataSection(this),
        new Ccdb_UDFDescriptorsDataSection(this, 1),
        pathTable,
        directories,
        fileStructure,
        new Ccdb_FilesDataSection(this, root),
        new Ccdb_UDFTailDescriptorsDataSection(this),
    };
    int status = 0;
    for (Ccdb_BaseDataSection* section : order) {
        const int registered = RegisterDataSection(section);
        if (registered != 0) {
            delete section;
            if (status == 0) {
                status = registered;
            }
        }
    }
    return status;
}

int Ccdb_DVDFileSystem::Precalculate() {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    const unsigned int directories = Ccdb_PathTableDataSection::CountDirectories(
        m_pCcdbBaseTreeNodeRoot, Ccdb_ISO9660FileSystem::kMaxDirectories);
    if (directories > Ccdb_ISO9660FileSystem::kMaxDirectories) {
        CDB_LOG(
            "Ccdb_DVDFileSystem::Precalculate(): EXITing with failure, more than %u "
            "directories, status %ld ( 0x%X )\n",
            Ccdb_ISO9660FileSystem::kMaxDirectories, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const int status = Ccdb_UDFFileSystem::Precalculate();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_DVDFileSystem::Precalculate(): EXITing with failure, the UDF placement "
            "failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    // The mirror's volume is the whole image, tail included.
    m_mirror.PutLayout(GetEndLBA());
    return 0;
}

Ccdb_ISO9660FileSystem* Ccdb_DVDFileSystem::GetISO9660FileSystem() {
    return &m_mirror;
}

void Ccdb_DVDFileSystem::PutVolumeIdentifier(const char* volumeId) {
    Ccdb_UDFFileSystem::PutVolumeIdentifier(volumeId);
    if (volumeId != nullptr) {
        m_mirror.PutVolumeIdentifier(volumeId);
    }
}

int Ccdb_DVDFileSystem::CheckIdentifier(unsigned short* name, int isDirectory) {
    const int status = m_mirror.CheckIdentifier(name, isDirectory);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_DVDFileSystem::CheckIdentifier(): EXITing with failure, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_DVDFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                          _UDF_TIMESTAMP* timestamp, const char* name,
                                          Ccdb_UDFTreeNode** result) {
    if (result == nullptr) {
        delete reader;
        return CDB_BAD_BUFFER;
    }
    *result = nullptr;
    if (m_ulongInitStatus != 0) {
        delete reader;
        return static_cast<int>(m_ulongInitStatus);
    }
    if (name == nullptr) {
        delete reader;
        CDB_LOG(
            "Ccdb_DVDFileSystem::CreateUDFTreeNode(): EXITing with failure, no name, status "
            "%ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    char isoName[Ccdb_ISO9660FileSystem::kMaxIdentifier + 1] = {};
    m_mirror.TruncateName(isoName, isDirectory, name);
    auto* node = new Ccdb_DVDTreeNode(this, isDirectory, hidden, reader, timestamp, name, isoName);
    return HandOutNode(node, reader, result, "Ccdb_DVDFileSystem::CreateUDFTreeNode");
}

int Ccdb_DVDFileSystem::CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                          _UDF_TIMESTAMP* timestamp, const unsigned short* name,
                                          Ccdb_UDFTreeNode** result) {
    (void)hidden;
    return CreateUDFTreeNode(isDirectory, reader, timestamp, name, result);
}

int Ccdb_DVDFileSystem::CreateUDFTreeNode(int isDirectory, Ccdb_ContentReader* reader,
                                          _UDF_TIMESTAMP* timestamp, const unsigned short* name,
                                          Ccdb_UDFTreeNode** result) {
    (void)isDirectory;
    (void)timestamp;
    (void)name;
    delete reader;
    if (result != nullptr) {
        *result = nullptr;
    }
    CDB_LOG(
        "Ccdb_DVDFileSystem::CreateUDFTreeNode(): EXITing with failure, DVD does not support "
        "unicode! Status = %ld ( 0x%X ).\n",
        Ld(CDB_NOT_PROVIDED), Hx(CDB_NOT_PROVIDED));
    return CDB_NOT_PROVIDED;
}

int Ccdb_DVDFileSystem::IsDVD() {
    return 1;
}
