// The integrity check of a known archive over a real index file: what its
// information refuses, and a holder of the archive in another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "stub1/testing/dedup_kit.h"
#include "stub1/testing/log_harness.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "testing/tools.h"

using namespace VD_Arc;

namespace {

// Writes an index file for an archive without disks, loads it into the archive list and runs the
// integrity check on the listed item. The check gives 0 for kind 7 and separate codes for kind 8,
// for a null item and for an archive whose lock another process holds. Lock files go to a folder
// of the test, which the parent and its forked child share.
_STUB_FILE_INFO FileAt(const std::string& path) {
    _STUB_FILE_INFO f{};
    // The zeroed struct and the limit of size - 1 keep the path terminated; a longer path is cut.
    std::strncpy(f.path, path.c_str(), sizeof f.path - 1);
    return f;
}

class ArcIntegrityCheck : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_SetDefaultFolder((m_dir / "locks").c_str());
        m_index = m_env.dir / "arc.vfi";
    }
    void TearDown() override {
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_CloseVDArcLocks();
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_SetDefaultFolder(nullptr);
        VD_Arc_VDArcList_Clear(false, nullptr);
        LogHarness::TearDown();
    }
    // A base archive of `kind` without disks, written and listed.
    VDArcListItem* Listed(uint16_t kind) {
        VDArc* a = VD_Arc_AllocVDArc(sizeof(VDArc));
        a->version = kVDArcVersion;
        a->vdKind = kind;
        a->self.guid = 0x5151;
        std::strncpy(a->self.indexPath, m_index.c_str(), sizeof a->self.indexPath - 1);
        // The copy has to wait until the guid and path of self are filled in.
        a->base = a->self;
        a->parentChainNumber = 0xFFFFFFFF;
        const _STUB_FILE_INFO f = FileAt(m_index);
        EXPECT_EQ(VD_Arc_WriteNewIndexFile(nullptr, a, &f, false, false, nullptr), 0u);
        // The item returned below is loaded through the written file's location, so this structure
        // is no longer needed.
        VD_Arc_FreeVDArc(a);
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s{};
        s.location = f;
        uint32_t r = 0;
        VDArcListItem* item = VD_Arc_VDArcList_GetItem(nullptr, nullptr, &s, &r, nullptr, false,
                                                       true, false, false, false);
        // ASSERT needs a function that returns void, so this one only records the failure and the
        // callers test the pointer themselves.
        EXPECT_NE(item, nullptr) << std::hex << r;
        return item;
    }
    // The engine's services an index file is written with.
    dedup_test::Env m_env;
    std::string m_index;
};

TEST_F(ArcIntegrityCheck, AVvhdArchiveIsCheckedAndOthersAreRefused) {
    VDArcListItem* item = Listed(7);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_CheckVDArcIntegrity(nullptr, item, nullptr), 0u);
    // Both archives use the same path and guid, so the list is emptied before the file is written
    // again with kind 8. The old item must not be used after this.
    VD_Arc_VDArcList_Clear(false, nullptr);
    item = Listed(8);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_CheckVDArcIntegrity(nullptr, item, nullptr), 0x11149u);
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_CheckVDArcIntegrity(nullptr, nullptr, nullptr), 0x10060u);
}

TEST_F(ArcIntegrityCheck, AnArchiveInUseElsewhereIsRefused) {
    VDArcListItem* item = Listed(7);
    ASSERT_NE(item, nullptr);
    // The child's answer travels through up. Nothing is sent on down: the child keeps the lock
    // while its read blocks, and the parent's close ends that read. The child must close its own
    // copy of down[1], or the read would never end.
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        // This is the guid that Listed gave the archive, so both processes mean the same lock.
        const _VDGuid key = 0x5151;
        unsigned error = 0;
        const bool took = VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(
            &key, m_index.c_str(), nullptr, true, false, &error);
        const char c = took ? 'y' : 'n';
        (void)!::write(up[1], &c, 1);
        char d;
        (void)!::read(down[0], &d, 1);
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_CheckVDArcIntegrity(nullptr, item, nullptr), 0x1202Fu);
    ::close(down[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The lock goes with the child, so this check has to come after waitpid.
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_CheckVDArcIntegrity(nullptr, item, nullptr), 0u);
    ::close(up[0]);
}

}  // namespace
