// The directory's row keeping, lent to the backup index blocks below it.

#include "arcdir_backup_index.h"
#include "stub1/arc/backup_index_block.h"

namespace {

class Directory final : public StubBackupInfoIndex::IBackupIndexDirectory {
public:
    void SyncCanIncrement(ARCHIV_GUID archive, bool canIncrement) override {
        const ArchiveDirectory::ARC_GUID id{uint32_t(archive), uint32_t(archive >> 32)};
        ArchiveDirectory::SyncCanIncrement(ArchiveDirectory::getArchiveTable(), id, canIncrement,
                                           nullptr);
    }
};

Directory g_directory;
const bool g_lent = (StubBackupInfoIndex::SetBackupIndexDirectory(&g_directory), true);

}  // namespace
