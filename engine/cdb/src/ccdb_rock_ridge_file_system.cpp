#include "cdb/src/ccdb_rock_ridge_file_system.h"

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_rock_ridge_tree_node.h"
#include "cdb/src/cdb_private.h"

Ccdb_RockRidgeFileSystem::Ccdb_RockRidgeFileSystem(int level2, const _CDB_ISO9660_DATE_TIME* date,
                                                   int makeRoot, CDB_CRITICAL_CALLBACK callback)
    : Ccdb_ISO9660FileSystem(level2, date, 0, callback) {
    if (m_ulongInitStatus != 0 || makeRoot != 1) {
        return;
    }
    auto* root =
        new Ccdb_RockRidgeTreeNode(this, 1, 0, nullptr, date, "\x01", "", nullptr, nullptr);
    if (root == nullptr) {
        m_ulongInitStatus = CDB_NO_MEMORY;
        CDB_LOG(
            "\nCcdb_RockRidgeFileSystem::Ccdb_RockRidgeFileSystem(): EXITing with failure, "
            "root allocation failed, status %ld ( 0x%X )\n",
            Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return;
    }
    root->PutAnnouncesProtocols();
    const int status = TakeRootAndSetUp(root);
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "\nCcdb_RockRidgeFileSystem::Ccdb_RockRidgeFileSystem(): EXITing with failure, "
            "status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
}

Ccdb_RockRidgeFileSystem::~Ccdb_RockRidgeFileSystem() = default;

int Ccdb_RockRidgeFileSystem::CreateRockRidgeTreeNode(
    int isDirectory, int hidden, Ccdb_ContentReader* reader, const _CDB_ISO9660_DATE_TIME* date,
    const char* isoIdentifier, const char* rockRidgeName, const unsigned char* px,
    const unsigned char* further, Ccdb_RockRidgeTreeNode** result) {
    int status = 0;
    if (result == nullptr) {
        status = CDB_BAD_BUFFER;
        CDB_LOG(
            "\nCcdb_RockRidgeFileSystem::CreateRockRidgeTreeNode(): EXITing with failure, "
            "invalid p__PPCcdb_RockRidgeTreeNode__Result, status %ld ( 0x%X ), pointer %p\n",
            Ld(status), Hx(status), static_cast<void*>(result));
        delete reader;
        return status;
    }
    *result = nullptr;
    status = static_cast<int>(m_ulongInitStatus);
    if (status != 0) {
        delete reader;
        return status;
    }
    auto* node = new Ccdb_RockRidgeTreeNode(this, isDirectory, hidden, reader, date, isoIdentifier,
                                            rockRidgeName, px, further);
    return HandOutNode(node, reader, result, "\nCcdb_RockRidgeFileSystem::CreateRockRidgeTreeNode");
}
