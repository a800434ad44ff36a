#include "cdb/src/ccdb_files_data_section.h"

#include "cdb/src/ccdb_base_tree_node.h"
#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/cdb_private.h"

Ccdb_FilesDataSection::Ccdb_FilesDataSection(Ccdb_BaseFileSystem* owner, Ccdb_BaseTreeNode* root)
    : Ccdb_BaseDataSection(owner), m_pCcdbBaseTreeNodeRoot(root) {
    if (m_ulongInitStatus != 0) {
        return;
    }
    if (root == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_FilesDataSection::Ccdb_FilesDataSection(): Invalid Root Node ( 0x%p ). "
            "EXITing with failure, status %ld ( 0x%X )\n",
            static_cast<void*>(root), Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_FilesDataSection::~Ccdb_FilesDataSection() {
    FreeFileList();
}

void Ccdb_FilesDataSection::FreeFileList() {
    CDB_FILE_NODE* entry = m_pcdbFileNodeBase;
    while (entry != nullptr) {
        CDB_FILE_NODE* next = entry->next;
        OsWrap_FreeMemory(entry);
        entry = next;
    }
    m_pcdbFileNodeBase = nullptr;
    m_pcdbFileNodeTail = nullptr;
    m_pcdbFileNodeCurrent = nullptr;
}

int Ccdb_FilesDataSection::PushBackFile(Ccdb_BaseTreeNode* node) {
    auto* entry = static_cast<CDB_FILE_NODE*>(OsWrap_AllocateMemory(sizeof(CDB_FILE_NODE)));
    if (entry == nullptr) {
        CDB_LOG(
            "Ccdb_FilesDataSection::PushBackFile(): EXITing with failure, "
            "l__PCDB_FILE_NODE__Current ( %p ) failed, sizeof( CDB_FILE_NODE ) = %d, status "
            "%ld ( 0x%X )\n",
            static_cast<void*>(entry), static_cast<int>(sizeof(CDB_FILE_NODE)), Ld(CDB_NO_MEMORY),
            Hx(CDB_NO_MEMORY));
        return CDB_NO_MEMORY;
    }
    entry->node = node;
    entry->next = nullptr;
    if (m_pcdbFileNodeTail != nullptr) {
        m_pcdbFileNodeTail->next = entry;
    } else {
        m_pcdbFileNodeBase = entry;
    }
    m_pcdbFileNodeTail = entry;
    return 0;
}

int Ccdb_FilesDataSection::PrecalculateTraverseTree(Ccdb_BaseTreeNode* directory) {
    if (directory->IsDirectory() == 0) {
        CDB_LOG(
            "Ccdb_FilesDataSection::PrecalculateTraverseTree(): EXITing with failure, "
            "p__PCcdb_BaseTreeNode__Parent->m__INT__IsDirectory ( %ld ) failed, status %ld ( "
            "0x%X )\n",
            static_cast<long>(directory->IsDirectory()), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    for (Ccdb_BaseTreeNode* kid = directory->GetKids(); kid != nullptr;
         kid = kid->GetNextSibling()) {
        int status = 0;
        if (kid->IsDirectory() != 0) {
            status = PrecalculateTraverseTree(kid);
        } else if (kid->GetContentReader() != nullptr) {
            const uint64_t end = uint64_t{m_ulongNextLba} + kid->GetFileSizeInLBs();
            if (end > 0xFFFFFFFFu) {
                CDB_LOG(
                    "Ccdb_FilesDataSection::PrecalculateTraverseTree(): EXITing with "
                    "failure, the files pass the last block, status %ld ( 0x%X )\n",
                    Ld(CDB_INVALID), Hx(CDB_INVALID));
                return CDB_INVALID;
            }
            kid->SetFileLocation(m_ulongNextLba);
            status = PushBackFile(kid);
            m_ulongNextLba = static_cast<unsigned int>(end);
        }
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

int Ccdb_FilesDataSection::Precalculate() {
    FreeFileList();
    m_ulongNextLba = m_ulongFirstLba;
    m_ulongSizeInLBs = 0;
    if (m_pCcdbBaseTreeNodeRoot == nullptr) {
        return CDB_WRONG_STATE;
    }
    const int status = PrecalculateTraverseTree(m_pCcdbBaseTreeNodeRoot);
    if (status != 0) {
        FreeFileList();
        return status;
    }
    m_ulongSizeInLBs = m_ulongNextLba - m_ulongFirstLba;
    return 0;
}

bool Ccdb_FilesDataSection::Covers(Ccdb_BaseTreeNode* node, unsigned int block) {
    const unsigned int location = node->GetFileLocation();
    return block >= location && block - location < node->GetFileSizeInLBs();
}

int Ccdb_FilesDataSection::ReadFromCache(unsigned int block, void* buffer,
                                         _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    CDB_FILE_NODE* current = m_pcdbFileNodeCurrent;
    if (current == nullptr || !Covers(current->node, block)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_ContentReader* reader = current->node->GetContentReader();
    if (reader == nullptr) {
        return CDB_WRONG_STATE;
    }
    return reader->GetData(block - current->node->GetFileLocation(), buffer, info) == 0
               ? 0
               : CDB_WRONG_STATE;
}

int Ccdb_FilesDataSection::GetData(unsigned int block, void* buffer,
                                   _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (block < m_ulongFirstLba || block - m_ulongFirstLba >= m_ulongSizeInLBs) {
        CDB_LOG(
            "Ccdb_FilesDataSection::GetData(): EXITing with failure, p__ULONG__LBA ( %ld ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<long>(block), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    if (m_pcdbFileNodeBase == nullptr) {
        return CDB_WRONG_STATE;
    }
    CDB_FILE_NODE* current = m_pcdbFileNodeCurrent;
    CDB_FILE_NODE* entry = m_pcdbFileNodeBase;
    if (current != nullptr && Covers(current->node, block)) {
        entry = current;
    } else if (current != nullptr && current->next != nullptr &&
               current->node->GetFileLocation() < block) {
        entry = current->next;
    }
    for (; entry != nullptr; entry = entry->next) {
        if (!Covers(entry->node, block)) {
            continue;
        }
        Ccdb_ContentReader* reader = entry->node->GetContentReader();
        const int status =
            reader != nullptr
                ? reader->GetData(block - entry->node->GetFileLocation(), buffer, info)
                : CDB_WRONG_STATE;
        if (status != 0) {
            CDB_LOG(
                "Ccdb_FilesDataSection::GetData(): EXITing with failure, Can't read from file "
                "( 0x%p, %ld,  0x%p ) failed, status %ld ( 0x%X )\n",
                static_cast<void*>(entry->node), static_cast<long>(block), buffer, Ld(status),
                Hx(status));
            return status;
        }
        m_pcdbFileNodeCurrent = entry;
        return 0;
    }
    return CDB_WRONG_STATE;
}
