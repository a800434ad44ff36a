#include "cdb/src/ccdb_path_table_data_section.h"

#include "cdb/src/ccdb_common_tree_node.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned int kBlock = 2048;
constexpr unsigned int kMaxDirectories = 65535;

unsigned short ParentNumber(Ccdb_CommonTreeNode* node) {
    Ccdb_CommonTreeNode* parent = node->GetParent();
    return parent != nullptr ? parent->GetDirectoryNumber() : 1;
}

}  // namespace

Ccdb_PathTableDataSection::Ccdb_PathTableDataSection(Ccdb_BaseFileSystem* owner,
                                                     Ccdb_CommonTreeNode* root)
    : Ccdb_BaseDataSection(owner), m_pCcdbCommonTreeNodeRoot(root) {
    m_pcdbIsO9660PathTableLevelNodeCurrent = &m_firstLevel;
    if (m_ulongInitStatus != 0) {
        return;
    }
    if (root == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_PathTableDataSection::Ccdb_PathTableDataSection(): EXITing with failure, "
            "p__PCcdb_CommonTreeNode__Root == NULL ( %p ), status %ld ( 0x%X )\n",
            static_cast<void*>(root), Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_PathTableDataSection::~Ccdb_PathTableDataSection() {
    FreeLevels();
    CDB_ISO9660_PATH_TABLE_LEVEL_NODE* level = m_firstLevel.next;
    while (level != nullptr) {
        CDB_ISO9660_PATH_TABLE_LEVEL_NODE* next = level->next;
        OsWrap_FreeMemory(level);
        level = next;
    }
    m_firstLevel.next = nullptr;
    OsWrap_FreeMemory(m_pcharLData);
    OsWrap_FreeMemory(m_pcharMData);
}

unsigned int Ccdb_PathTableDataSection::CountDirectories(Ccdb_BaseTreeNode* root,
                                                         unsigned int limit) {
    if (root == nullptr || root->IsDirectory() == 0) {
        return 0;
    }
    unsigned int count = 0;
    Ccdb_BaseTreeNode* at = root;
    while (at != nullptr) {
        ++count;
        if (count > limit) {
            return count;
        }
        // Next directory in pre-order: first child directory, else the next
        // directory sibling of this node or of an ancestor.
        Ccdb_BaseTreeNode* next = nullptr;
        for (Ccdb_BaseTreeNode* kid = at->GetKids(); kid != nullptr; kid = kid->GetNextSibling()) {
            if (kid->IsDirectory() != 0) {
                next = kid;
                break;
            }
        }
        for (Ccdb_BaseTreeNode* up = at; next == nullptr && up != nullptr && up != root;
             up = up->GetParent()) {
            for (Ccdb_BaseTreeNode* sibling = up->GetNextSibling(); sibling != nullptr;
                 sibling = sibling->GetNextSibling()) {
                if (sibling->IsDirectory() != 0) {
                    next = sibling;
                    break;
                }
            }
        }
        at = next;
    }
    return count;
}

void Ccdb_PathTableDataSection::FreeCurrentLevel() {
    CDB_ISO9660_PATH_TABLE_LEVEL_NODE* level = m_pcdbIsO9660PathTableLevelNodeCurrent;
    if (level == nullptr) {
        return;
    }
    CDB_ISO9660_PATH_TABLE_LIST_ENTRY* entry = level->head;
    while (entry != nullptr) {
        CDB_ISO9660_PATH_TABLE_LIST_ENTRY* next = entry->next;
        OsWrap_FreeMemory(entry);
        entry = next;
    }
    level->head = nullptr;
}

void Ccdb_PathTableDataSection::FreeLevels() {
    for (CDB_ISO9660_PATH_TABLE_LEVEL_NODE* level = &m_firstLevel; level != nullptr;
         level = level->next) {
        m_pcdbIsO9660PathTableLevelNodeCurrent = level;
        FreeCurrentLevel();
    }
    m_pcdbIsO9660PathTableLevelNodeCurrent = &m_firstLevel;
}

int Ccdb_PathTableDataSection::GoDownPathTableLevel() {
    CDB_ISO9660_PATH_TABLE_LEVEL_NODE* current = m_pcdbIsO9660PathTableLevelNodeCurrent;
    if (current->next == nullptr) {
        auto* level = static_cast<CDB_ISO9660_PATH_TABLE_LEVEL_NODE*>(
            OsWrap_AllocateMemory(sizeof(CDB_ISO9660_PATH_TABLE_LEVEL_NODE)));
        if (level == nullptr) {
            return CDB_NO_MEMORY;
        }
        level->head = nullptr;
        level->next = nullptr;
        level->previous = current;
        current->next = level;
    }
    m_pcdbIsO9660PathTableLevelNodeCurrent = current->next;
    return 0;
}

void Ccdb_PathTableDataSection::GoUpPathTableLevel() {
    if (m_pcdbIsO9660PathTableLevelNodeCurrent->previous != nullptr) {
        m_pcdbIsO9660PathTableLevelNodeCurrent = m_pcdbIsO9660PathTableLevelNodeCurrent->previous;
    }
}

int Ccdb_PathTableDataSection::InsertPathTableNode(Ccdb_CommonTreeNode* node) {
    auto* entry = static_cast<CDB_ISO9660_PATH_TABLE_LIST_ENTRY*>(
        OsWrap_AllocateMemory(sizeof(CDB_ISO9660_PATH_TABLE_LIST_ENTRY)));
    if (entry == nullptr) {
        return CDB_NO_MEMORY;
    }
    entry->node = node;
    entry->next = m_pcdbIsO9660PathTableLevelNodeCurrent->head;
    m_pcdbIsO9660PathTableLevelNodeCurrent->head = entry;
    return 0;
}

int Ccdb_PathTableDataSection::PrecalculateTraverseTree(Ccdb_CommonTreeNode* directory) {
    if (directory->IsDirectory() == 0) {
        CDB_LOG(
            "Ccdb_PathTableDataSection::PrecalculateTraverseTree(): EXITing with failure, "
            "p__PCcdb_CommonTreeNode__Parent->m__INT__IsDirectory == CDB_NO ( %ld ), status "
            "%ld ( 0x%X )\n",
            static_cast<long>(directory->IsDirectory()), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    int status = GoDownPathTableLevel();
    if (status != 0) {
        return status;
    }
    m_ulongTableSizeInUchaRs += RecordSizeFor(directory->GetFileIdentifierLength());
    for (Ccdb_CommonTreeNode* kid = directory->GetKids(); kid != nullptr;
         kid = kid->GetNextSibling()) {
        if (kid->IsDirectory() == 0) {
            continue;
        }
        status = InsertPathTableNode(kid);
        if (status == 0) {
            status = PrecalculateTraverseTree(kid);
        }
        if (status != 0) {
            return status;
        }
    }
    GoUpPathTableLevel();
    return 0;
}

int Ccdb_PathTableDataSection::Precalculate() {
    if (m_pCcdbBaseFileSystemOwner == nullptr || m_pCcdbCommonTreeNodeRoot == nullptr) {
        CDB_LOG(
            "Ccdb_PathTableDataSection::Precalculate(): EXITing with failure, "
            "l__PCcdb_ISO9660FileSystem__Owner == NULL ( %p ) || "
            "m__PCcdb_CommonTreeNode__Root == NULL ( %p ), status %ld ( 0x%X )\n",
            static_cast<void*>(m_pCcdbBaseFileSystemOwner),
            static_cast<void*>(m_pCcdbCommonTreeNodeRoot), Ld(CDB_WRONG_STATE),
            Hx(CDB_WRONG_STATE));
        return CDB_WRONG_STATE;
    }
    // Directory numbers are 16-bit: refuse before anything is counted.
    if (CountDirectories(m_pCcdbCommonTreeNodeRoot, kMaxDirectories) > kMaxDirectories) {
        CDB_LOG(
            "Ccdb_PathTableDataSection::Precalculate(): EXITing with failure, more than %u "
            "directories, status %ld ( 0x%X )\n",
            kMaxDirectories, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // Tables of an earlier placement no longer match: none until Prepare.
    OsWrap_FreeMemory(m_pcharLData);
    OsWrap_FreeMemory(m_pcharMData);
    m_pcharLData = m_pcharMData = nullptr;
    m_ulongTableSizeInUchaRs = 0;
    FreeLevels();
    int status = InsertPathTableNode(m_pCcdbCommonTreeNodeRoot);
    if (status == 0) {
        status = PrecalculateTraverseTree(m_pCcdbCommonTreeNodeRoot);
    }
    m_pcdbIsO9660PathTableLevelNodeCurrent = &m_firstLevel;
    if (status != 0) {
        FreeLevels();
        return status;
    }
    m_ulongTableSizeInLBs = (m_ulongTableSizeInUchaRs + kBlock - 1) / kBlock;
    m_ulongSizeInLBs = 2 * m_ulongTableSizeInLBs;
    return 0;
}

int Ccdb_PathTableDataSection::ComparePathTableNodes(Ccdb_CommonTreeNode* earlier,
                                                     Ccdb_CommonTreeNode* later) {
    const unsigned short a = ParentNumber(earlier);
    const unsigned short b = ParentNumber(later);
    if (b != a) {
        return b < a ? 1 : 0;
    }
    return later->IsLessThen(earlier) == 1 ? 1 : 0;
}

void Ccdb_PathTableDataSection::SortPathTableLevelList(CDB_ISO9660_PATH_TABLE_LEVEL_NODE* level) {
    // A stable merge sort: the order of neighbour exchanges, without their
    // square cost on wide levels.
    unsigned int count = 0;
    for (auto* e = level->head; e != nullptr; e = e->next) {
        ++count;
    }
    for (unsigned int width = 1; width < count; width *= 2) {
        CDB_ISO9660_PATH_TABLE_LIST_ENTRY* rest = level->head;
        CDB_ISO9660_PATH_TABLE_LIST_ENTRY* head = nullptr;
        CDB_ISO9660_PATH_TABLE_LIST_ENTRY** tail = &head;
        while (rest != nullptr) {
            CDB_ISO9660_PATH_TABLE_LIST_ENTRY* left = rest;
            CDB_ISO9660_PATH_TABLE_LIST_ENTRY* cut = left;
            for (unsigned int i = 1; i < width && cut->next != nullptr; ++i) {
                cut = cut->next;
            }
            CDB_ISO9660_PATH_TABLE_LIST_ENTRY* right = cut->next;
            cut->next = nullptr;
            rest = nullptr;
            if (right != nullptr) {
                cut = right;
                for (unsigned int i = 1; i < width && cut->next != nullptr; ++i) {
                    cut = cut->next;
                }
                rest = cut->next;
                cut->next = nullptr;
            }
            while (left != nullptr || right != nullptr) {
                CDB_ISO9660_PATH_TABLE_LIST_ENTRY** take = &left;
                if (left == nullptr ||
                    (right != nullptr && ComparePathTableNodes(left->node, right->node) == 1)) {
                    take = &right;
                }
                CDB_ISO9660_PATH_TABLE_LIST_ENTRY* entry = *take;
                *take = entry->next;
                entry->next = nullptr;
                *tail = entry;
                tail = &entry->next;
            }
        }
        level->head = head;
    }
}

void Ccdb_PathTableDataSection::StoreToPathTable(Ccdb_CommonTreeNode* node) {
    const unsigned int length = node->GetFileIdentifierLength();
    unsigned char* l = m_pcharLData + m_ulongTableSizeInUchaRs;
    unsigned char* m = m_pcharMData + m_ulongTableSizeInUchaRs;
    const unsigned int location = node->GetFileLocation();
    const unsigned short parent = ParentNumber(node);
    l[0] = m[0] = static_cast<unsigned char>(length);
    l[1] = m[1] = 0;
    l[2] = static_cast<unsigned char>(location);
    l[3] = static_cast<unsigned char>(location >> 8);
    l[4] = static_cast<unsigned char>(location >> 16);
    l[5] = static_cast<unsigned char>(location >> 24);
    PutBE32(m + 2, location);
    l[6] = static_cast<unsigned char>(parent);
    l[7] = static_cast<unsigned char>(parent >> 8);
    PutBE16(m + 6, parent);
    OsWrap_MoveMemory(l + 8, node->GetFileIdentifier(), length);
    OsWrap_MoveMemory(m + 8, node->GetFileIdentifier(), length);
    m_ulongTableSizeInUchaRs += RecordSizeFor(length);
}

int Ccdb_PathTableDataSection::Prepare() {
    if (m_pCcdbCommonTreeNodeRoot == nullptr) {
        return CDB_WRONG_STATE;
    }
    // The lists are rebuilt from the tree as it stands, so that no node
    // removed since the placement is touched; a tree that no longer fits
    // the placed tables is refused.
    const unsigned int placedSize = m_ulongTableSizeInUchaRs;
    const unsigned int placedLBs = m_ulongTableSizeInLBs;
    if (placedLBs == 0) {
        return CDB_WRONG_STATE;  // never placed
    }
    m_ulongTableSizeInUchaRs = 0;
    FreeLevels();
    int status = InsertPathTableNode(m_pCcdbCommonTreeNodeRoot);
    if (status == 0) {
        status = PrecalculateTraverseTree(m_pCcdbCommonTreeNodeRoot);
    }
    m_pcdbIsO9660PathTableLevelNodeCurrent = &m_firstLevel;
    if (status == 0 && m_ulongTableSizeInUchaRs != placedSize) {
        CDB_LOG(
            "Ccdb_PathTableDataSection::Prepare(): EXITing with failure, the tree changed "
            "since placement ( %u bytes, placed %u ), status %ld ( 0x%X )\n",
            m_ulongTableSizeInUchaRs, placedSize, Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        status = CDB_WRONG_STATE;
    }
    m_ulongTableSizeInUchaRs = placedSize;
    if (status != 0) {
        return status;
    }

    OsWrap_FreeMemory(m_pcharLData);
    OsWrap_FreeMemory(m_pcharMData);
    const size_t bytes = size_t{placedLBs} * kBlock;
    m_pcharLData = static_cast<unsigned char*>(OsWrap_AllocateMemory(bytes));
    m_pcharMData = static_cast<unsigned char*>(OsWrap_AllocateMemory(bytes));
    if (m_pcharLData == nullptr || m_pcharMData == nullptr) {
        OsWrap_FreeMemory(m_pcharLData);
        OsWrap_FreeMemory(m_pcharMData);
        m_pcharLData = m_pcharMData = nullptr;
        CDB_LOG(
            "Ccdb_PathTableDataSection::Prepare(): EXITing with failure, memory allocation "
            "failed, status %ld ( 0x%X )\n",
            Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return CDB_NO_MEMORY;
    }
    OsWrap_ZeroMemory(m_pcharLData, bytes);
    OsWrap_ZeroMemory(m_pcharMData, bytes);
    m_ulongTableSizeInUchaRs = 0;
    m_ulongDirectoryCounter = 0;
    for (CDB_ISO9660_PATH_TABLE_LEVEL_NODE* level = &m_firstLevel; level != nullptr;
         level = level->next) {
        SortPathTableLevelList(level);
        for (auto* e = level->head; e != nullptr; e = e->next) {
            e->node->PutDirectoryNumber(static_cast<unsigned short>(++m_ulongDirectoryCounter));
        }
        for (auto* e = level->head; e != nullptr; e = e->next) {
            StoreToPathTable(e->node);
        }
    }
    // The root is stored as 0x01 in the tree and written as 0x00.
    m_pcharLData[8] = 0;
    m_pcharMData[8] = 0;
    return 0;
}

int Ccdb_PathTableDataSection::GetData(unsigned int block, void* buffer,
                                       _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    if (m_pcharMData == nullptr || m_pcharLData == nullptr) {
        CDB_LOG(
            "Ccdb_PathTableDataSection::GetData(): EXITing with failure, m__PCHAR__MData == "
            "NULL ( %p ) || m__PCHAR__LData == NULL ( %p ), status %ld ( 0x%X )\n",
            static_cast<void*>(m_pcharMData), static_cast<void*>(m_pcharLData), Ld(CDB_WRONG_STATE),
            Hx(CDB_WRONG_STATE));
        return CDB_WRONG_STATE;
    }
    if (block < m_ulongFirstLba || block - m_ulongFirstLba >= m_ulongSizeInLBs) {
        return CDB_INVALID;
    }
    const unsigned int r = block - m_ulongFirstLba;
    const unsigned char* table = r < m_ulongTableSizeInLBs ? m_pcharLData : m_pcharMData;
    const unsigned int index = r < m_ulongTableSizeInLBs ? r : r - m_ulongTableSizeInLBs;
    OsWrap_MoveMemory(buffer, table + size_t{index} * kBlock, kBlock);
    cdbi_PutDataInfo(info, "ISO9660 Path Table");
    return 0;
}
