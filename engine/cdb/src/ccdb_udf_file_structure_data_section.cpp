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
      m__PCcdb_UDFFileSystem__Owner(owner),
      m__PCcdb_UDFTreeNode__Root(root),
      m__INT__DVDMode(dvdMode) {
    if (owner == nullptr || root == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::Ccdb_UDFFileStructureDataSection(): EXITing "
            "with failure, owner %p, root %p, status %ld ( 0x%X )\n",
            static_cast<void*>(owner), static_cast<void*>(root), Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_UDFFileStructureDataSection::~Ccdb_UDFFileStructureDataSection() {
    OsWrap_FreeMemory(m__PUCHAR__Buffer);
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
    ++m__ULONG__DirectoryCount;
    const unsigned int dataBlock = m__ULONG__NextFreeBlock;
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
            ++m__ULONG__FileCount;
        }
        ++children;
        offset += child->GetFileIdentifierDescriptorSizeInBytes();
    }
    const unsigned int dataBlocks = BlocksOf(offset);
    m__ULONG__NextFreeBlock += dataBlocks;
    for (auto* child = directory->GetUDFKids(); child != nullptr;
         child = child->GetUDFNextSibling()) {
        child->SetFileEntryBlock(m__ULONG__NextFreeBlock++);
        child->SetUniqueID(m__PCcdb_UDFFileSystem__Owner->GetUniqueID());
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
    if (m__PCcdb_UDFFileSystem__Owner == nullptr || m__PCcdb_UDFTreeNode__Root == nullptr) {
        return CDB_WRONG_STATE;
    }
    // The root keeps unique ID 0; its children start at 17.
    (void)m__PCcdb_UDFFileSystem__Owner->GetUniqueID();
    m__ULONG__FileCount = 0;
    m__ULONG__DirectoryCount = 0;
    Ccdb_UDFTreeNode* root = m__PCcdb_UDFTreeNode__Root;
    root->SetFileEntryBlock(m__INT__DVDMode ? 2 : 1);
    root->SetUniqueID(0);
    m__ULONG__NextFreeBlock = root->GetFileEntryBlock() + 1;
    const int status = PrecalculateTraverseTree(root, 0);
    if (status != 0) {
        return status;
    }
    m__ULONG__SizeInLBs = m__ULONG__NextFreeBlock;
    m__PCcdb_UDFFileSystem__Owner->SetNumberOfFiles(m__ULONG__FileCount);
    m__PCcdb_UDFFileSystem__Owner->SetNumberOfDirectories(m__ULONG__DirectoryCount);
    return 0;
}

void Ccdb_UDFFileStructureDataSection::FormatFileSetDescriptor(unsigned char* out) {
    Ccdb_UDFFileSystem* owner = m__PCcdb_UDFFileSystem__Owner;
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
    UdfPut32(out + 404, m__PCcdb_UDFTreeNode__Root->GetFileEntryBlock());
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
    const uint64_t limit = uint64_t{m__ULONG__BufferBlocks} * 2048;
    const unsigned int dataBlock = directory->GetDataBlock();
    const uint64_t dataEnd =
        (uint64_t{dataBlock} + BlocksOf(directory->GetInformationLength())) * 2048;
    if (depth > kMaxDepth || dataEnd > limit) {
        return CDB_INVALID;
    }
    unsigned char* data = m__PUCHAR__Buffer + uint64_t{dataBlock} * 2048;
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
        child->FormatFileEntryDescriptor(m__PUCHAR__Buffer +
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
    if (m__PCcdb_UDFFileSystem__Owner == nullptr || m__PCcdb_UDFTreeNode__Root == nullptr) {
        return CDB_WRONG_STATE;
    }
    OsWrap_FreeMemory(m__PUCHAR__Buffer);
    m__PUCHAR__Buffer = nullptr;
    m__ULONG__BufferBlocks = 0;
    const size_t bytes = size_t{m__ULONG__SizeInLBs} * 2048;
    if (bytes == 0) {
        return CDB_WRONG_STATE;
    }
    m__PUCHAR__Buffer = static_cast<unsigned char*>(OsWrap_AllocateMemory(bytes));
    if (m__PUCHAR__Buffer == nullptr) {
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::Prepare(): EXITing with failure, %zu bytes "
            "could not be allocated, status %ld ( 0x%X )\n",
            bytes, Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return CDB_NO_MEMORY;
    }
    std::memset(m__PUCHAR__Buffer, 0, bytes);
    m__ULONG__BufferBlocks = m__ULONG__SizeInLBs;
    FormatFileSetDescriptor(m__PUCHAR__Buffer);
    if (m__INT__DVDMode) {
        Ccdb_UDFDescriptorsDataSection::FormatTerminatingDescriptor(m__PCcdb_UDFFileSystem__Owner,
                                                                    m__PUCHAR__Buffer + 2048, 1);
    }
    Ccdb_UDFTreeNode* root = m__PCcdb_UDFTreeNode__Root;
    int status = CDB_INVALID;
    if (root->GetFileEntryBlock() < m__ULONG__BufferBlocks) {
        root->FormatFileEntryDescriptor(m__PUCHAR__Buffer +
                                        uint64_t{root->GetFileEntryBlock()} * 2048);
        status = PrepareTraverseTree(root, 0);
    }
    if (status != 0) {
        OsWrap_FreeMemory(m__PUCHAR__Buffer);
        m__PUCHAR__Buffer = nullptr;
        m__ULONG__BufferBlocks = 0;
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
    if (m__PUCHAR__Buffer == nullptr) {
        return CDB_WRONG_STATE;
    }
    const unsigned int first = GetFirstLBA();
    if (lba < first || lba - first >= m__ULONG__BufferBlocks) {
        CDB_LOG(
            "Ccdb_UDFFileStructureDataSection::GetData(): EXITing with failure, block %u, "
            "status %ld ( 0x%X )\n",
            lba, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    std::memcpy(buffer, m__PUCHAR__Buffer + uint64_t{lba - first} * 2048, 2048);
    cdbi_PutDataInfo(info, "UDF File Structures");
    return 0;
}
