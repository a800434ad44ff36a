#include "cdb/src/ccdb_udf_file_structure_data_section.h"

#include <cstring>

#include "cdb/src/ccdb_udf_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/ccdb_udf_tree_node.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned int kParentEntrySize = 40;

unsigned int BlocksOf(uint64_t bytes) {
    return static_cast<unsigned int>((bytes + 2047) / 2048);
}

}  // namespace

Ccdb_UDFFileStructureDataSection::Ccdb_UDFFileStructureDataSection(Ccdb_UDFFileSystem* owner,
                                                                   Ccdb_UDFTreeNode* root,
                                                                   int dvdMode)
    : Ccdb_BaseDataSection(owner),
      m_pCcdbUdfFileSystemOwner(owner),
      m_pCcdbUdfTreeNodeRoot(root),
      m_intDvdMode(dvdMode) {
    if (owner == nullptr || root == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::Ccdb_UDFFileStructureDataSection(): EXITing "
            "with failure, owner %p, root %p, status %ld ( 0x%X )\n",
            static_cast<void*>(owner), static_cast<void*>(root), Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_UDFFileStructureDataSection::~Ccdb_UDFFileStructureDataSection() {
    OsWrap_FreeMemory(m_pucharBuffer);
}

int Ccdb_UDFFileStructureDataSection::PrecalculateTraverseTree(Ccdb_UDFTreeNode* directory,
                                                               unsigned int depth) {
    if (depth > kMaxDepth) {
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::PrecalculateTraverseTree(): EXITing with "
            "failure, deeper than %u, status %ld ( 0x%X )\n",
            kMaxDepth, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    ++m_ulongDirectoryCount;
    const unsigned int dataBlock = m_ulongNextFreeBlock;
    directory->SetDataBlock(dataBlock);
    uint64_t offset = kParentEntrySize;
    unsigned int children = 0;
    unsigned int subdirectories = 0;
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        child->SetIdentifierBlock(dataBlock + static_cast<unsigned int>(offset / 2048));
        if (child->IsDirectory()) {
            ++subdirectories;
        } else {
            ++m_ulongFileCount;
        }
        ++children;
        offset += child->GetFileIdentifierDescriptorSizeInBytes();
    }
    const unsigned int dataBlocks = BlocksOf(offset);
    m_ulongNextFreeBlock += dataBlocks;
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        child->SetFileEntryBlock(m_ulongNextFreeBlock++);
        child->SetUniqueID(m_pCcdbUdfFileSystemOwner->GetUniqueID());
    }
    directory->SetDirectoryCounts(offset, dataBlocks, static_cast<unsigned short>(children),
                                  static_cast<unsigned short>(subdirectories));
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        if (child->IsDirectory()) {
            const int status = PrecalculateTraverseTree(child, depth + 1);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

int Ccdb_UDFFileStructureDataSection::Precalculate() {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (m_pCcdbUdfFileSystemOwner == nullptr || m_pCcdbUdfTreeNodeRoot == nullptr) {
        return CDB_WRONG_STATE;
    }
    // The root keeps unique ID 0; its children start at 17.
    (void)m_pCcdbUdfFileSystemOwner->GetUniqueID();
    m_ulongFileCount = 0;
    m_ulongDirectoryCount = 0;
    Ccdb_UDFTreeNode* root = m_pCcdbUdfTreeNodeRoot;
    root->SetFileEntryBlock(m_intDvdMode ? 2 : 1);
    root->SetUniqueID(0);
    m_ulongNextFreeBlock = root->GetFileEntryBlock() + 1;
    const int status = PrecalculateTraverseTree(root, 0);
    if (status != 0) {
        return status;
    }
    m_ulongSizeInLBs = m_ulongNextFreeBlock;
    m_pCcdbUdfFileSystemOwner->SetNumberOfFiles(m_ulongFileCount);
    m_pCcdbUdfFileSystemOwner->SetNumberOfDirectories(m_ulongDirectoryCount);
    return 0;
}

void Ccdb_UDFFileStructureDataSection::FormatFileSetDescriptor(unsigned char* out) {
    Ccdb_UDFFileSystem* owner = m_pCcdbUdfFileSystemOwner;
    std::memset(out, 0, 512);
    std::memcpy(out + 16, owner->GetTimeStamp(), 12);
    UdfPut16(out + 28, 3);
    UdfPut16(out + 30, 3);
    UdfPut32(out + 32, 1);
    UdfPut32(out + 36, 1);
    UdfPut32(out + 40, 0);
    UdfPut32(out + 44, 0);
    Ccdb_UDFDescriptorsDataSection::FormatCharacterSetSpecification(out + 48);
    Ccdb_UDFDescriptorsDataSection::FormatDstring(out + 112, 128, owner->GetImageId());
    Ccdb_UDFDescriptorsDataSection::FormatCharacterSetSpecification(out + 240);
    Ccdb_UDFDescriptorsDataSection::FormatDstring(out + 304, 32, owner->GetImageId());
    UdfPut32(out + 400, 2048);
    UdfPut32(out + 404, m_pCcdbUdfTreeNodeRoot->GetFileEntryBlock());
    UdfPut16(out + 408, 0);
    Ccdb_UDFDescriptorsDataSection::FormatEntityIdentifier(
        out + 416, 0, "*OSTA UDF Compliant",
        owner->GetEntityIdentifierIdentifierSuffixOSTA_UDFCompliant());
    Ccdb_UDFDescriptorsDataSection::FormatTagDescriptor(owner, out, 512, UDF_TAG_FILE_SET, 0);
}

int Ccdb_UDFFileStructureDataSection::PrepareTraverseTree(Ccdb_UDFTreeNode* directory,
                                                          unsigned int depth) {
    // The tree must be the one the layout measured: a node added since
    // would be written past its blocks.
    const uint64_t limit = uint64_t{m_ulongBufferBlocks} * 2048;
    const unsigned int dataBlock = directory->GetDataBlock();
    const uint64_t dataEnd =
        (uint64_t{dataBlock} + BlocksOf(directory->GetInformationLength())) * 2048;
    if (depth > kMaxDepth || dataEnd > limit) {
        return CDB_INVALID;
    }
    unsigned char* data = m_pucharBuffer + uint64_t{dataBlock} * 2048;
    Ccdb_UDFTreeNode* parent = directory->GetUDFParent();
    if (parent == nullptr) {
        parent = directory;
    }
    uint64_t offset = parent->FormatFileIdentifierDescriptor(data, dataBlock, 1);
    unsigned int children = 0;
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        const uint64_t size = child->GetFileIdentifierDescriptorSizeInBytes();
        if (offset + size > directory->GetInformationLength()) {
            return CDB_INVALID;
        }
        offset += child->FormatFileIdentifierDescriptor(
            data + offset, dataBlock + static_cast<unsigned int>(offset / 2048), 0);
        ++children;
    }
    if (offset != directory->GetInformationLength() || children != directory->GetChildCount()) {
        return CDB_INVALID;
    }
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        if ((uint64_t{child->GetFileEntryBlock()} + 1) * 2048 > limit) {
            return CDB_INVALID;
        }
        child->FormatFileEntryDescriptor(m_pucharBuffer +
                                         uint64_t{child->GetFileEntryBlock()} * 2048);
    }
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        if (child->IsDirectory()) {
            const int status = PrepareTraverseTree(child, depth + 1);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

int Ccdb_UDFFileStructureDataSection::Prepare() {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (m_pCcdbUdfFileSystemOwner == nullptr || m_pCcdbUdfTreeNodeRoot == nullptr) {
        return CDB_WRONG_STATE;
    }
    OsWrap_FreeMemory(m_pucharBuffer);
    m_pucharBuffer = nullptr;
    m_ulongBufferBlocks = 0;
    const size_t bytes = size_t{m_ulongSizeInLBs} * 2048;
    if (bytes == 0) {
        return CDB_WRONG_STATE;
    }
    m_pucharBuffer = static_cast<unsigned char*>(OsWrap_AllocateMemory(bytes));
    if (m_pucharBuffer == nullptr) {
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::Prepare(): EXITing with failure, %zu bytes "
            "could not be allocated, status %ld ( 0x%X )\n",
            bytes, Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return CDB_NO_MEMORY;
    }
    std::memset(m_pucharBuffer, 0, bytes);
    m_ulongBufferBlocks = m_ulongSizeInLBs;
    FormatFileSetDescriptor(m_pucharBuffer);
    if (m_intDvdMode) {
        Ccdb_UDFDescriptorsDataSection::FormatTerminatingDescriptor(m_pCcdbUdfFileSystemOwner,
                                                                    m_pucharBuffer + 2048, 1);
    }
    Ccdb_UDFTreeNode* root = m_pCcdbUdfTreeNodeRoot;
    int status = CDB_INVALID;
    if (root->GetFileEntryBlock() < m_ulongBufferBlocks) {
        root->FormatFileEntryDescriptor(m_pucharBuffer +
                                        uint64_t{root->GetFileEntryBlock()} * 2048);
        status = PrepareTraverseTree(root, 0);
    }
    if (status != 0) {
        OsWrap_FreeMemory(m_pucharBuffer);
        m_pucharBuffer = nullptr;
        m_ulongBufferBlocks = 0;
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::Prepare(): EXITing with failure, the tree "
            "changed since its layout, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_UDFFileStructureDataSection::GetData(unsigned int lba, void* buffer,
                                              _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    if (m_pucharBuffer == nullptr) {
        return CDB_WRONG_STATE;
    }
    const unsigned int first = GetFirstLBA();
    if (lba < first || lba - first >= m_ulongBufferBlocks) {
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::GetData(): EXITing with failure, block %u, "
            "status %ld ( 0x%X )\n",
            lba, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    std::memcpy(buffer, m_pucharBuffer + uint64_t{lba - first} * 2048, 2048);
    cdbi_PutDataInfo(info, "UDF File Structures");
    return 0;
}
