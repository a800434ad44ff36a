// Copy descriptors: finding them by disk and partition, and what recording
// the copy's outcome does to their flags.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>
#include <regex>

#include "core/api/result_codes.h"
#include "stub1/log_file.h"
#include "stub1/vdarc/tests/rec_arc_kit.h"
#include "stub1/vdarc/tests/sel_kit.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarcsupp_select.h"

namespace {

using namespace VD_ArcCore;

// Fixture that selects three of disk 0's four non-extended partitions, then builds one backup and
// one restore descriptor for each of the four. The tests look descriptors up by partition, record
// copy outcomes on them and read the flags back. The partition at 18432 is the one left out of the
// selection, and disk 1's partition has no descriptor at all, which gives the tests their skipped
// and missing cases.
class DescTest : public SelModel {
protected:
    void SetUp() override {
        SelModel::SetUp();
        // SelModel::SetUp returns without a word when sfdisk is absent and leaves no disks built,
        // so the absence has to be reported here, before a disk is asked for.
        if (!plat::testing::HaveTool("sfdisk")) {
            ORV_TOOL_MISSING("sfdisk is not installed");
        }
        // A failed ASSERT inside BuildAll leaves only that function, so setup would carry on with
        // half a model. Disk 1 is the last one built, which makes it the one to check.
        ASSERT_NE(Disk(1), nullptr);
        // Every used partition of disk 0 selected but the second primary.
        for (CPartition* p : {At(0, 2048), At(0, 36864), At(0, 47104)}) {
            ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelectInternal(&m_sel, p, true, true,
                                                                         nullptr, nullptr, {}),
                      0u);
        }
        // The selection has to be complete by now, because AddPartDesc takes it to decide whether
        // a partition's descriptor starts out skipped.
        for (CPartition* p : {At(0, 2048), At(0, 18432), At(0, 36864), At(0, 47104)}) {
            ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddPartDesc(&m_sel, &m_backup, p, false, false), 0u);
            ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddPartDesc(&m_sel, &m_restore, p, false), 0u);
        }
    }
    VD_ArcSupp::SelectList m_sel;
    PartBList m_backup;
    PartRList m_restore;
};

TEST_F(DescTest, DescriptorsFromTheSelection) {
    ASSERT_EQ(m_backup.GetCount(), 4u);
    _VDPartBDesc* d = VD_ArcCore_GetPartDesc(&m_backup, At(0, 18432), nullptr, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    // Not selected: skipped from the start, no identity of its own.
    EXPECT_EQ(Val(d->flags), kPartBSkipped);
    EXPECT_EQ(Val(d->guid), 0u);
    _VDPartBDesc* e = VD_ArcCore_GetPartDesc(&m_backup, At(0, 2048), nullptr, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Val(e->flags), 0u);
    EXPECT_NE(Val(e->guid), 0u);
    EXPECT_EQ(e->source.u64(VD_Arc::_VDPartHandle::kOffStart), 2048u);
    // Two selected partitions must not share an identity; a constant non-zero guid would pass the
    // check above but fail here.
    EXPECT_NE(
        Val(e->guid),
        Val(VD_ArcCore_GetPartDesc(&m_backup, At(0, 36864), nullptr, nullptr, nullptr)->guid));
}

TEST_F(DescTest, OutcomesMarkTheirBits) {
    // The two booleans are passed to VD_ArcCore_SetVolumeDesc; the two masks are the flags
    // expected afterwards in the backup and the restore descriptor.
    struct Case {
        const char* name;
        bool skipped;
        bool raw;
        uint16_t backup;
        uint16_t restore;
    };
    // The order matters, since all cases record on the same two descriptors. The second sets the
    // skipped bit and the third expects handled and raw alone, so a new outcome must replace the
    // old one instead of adding to it.
    const Case cases[] = {
        {"copied", false, false, kPartBHandled, kPartRHandled},
        {"skipped though it needed raw", true, false, kPartBHandled | kPartBSkipped,
         kPartRHandled | kPartRSkipped},
        {"copied raw", false, true, kPartBHandled | kPartBRaw, kPartRHandled | kPartRRaw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPartition* p = At(0, 2048);
        ASSERT_EQ(VD_ArcCore_SetVolumeDesc(&m_backup, p, At(1, 2048), c.skipped, c.raw, nullptr,
                                           nullptr, nullptr),
                  0u);
        ASSERT_EQ(VD_ArcCore_SetVolumeDesc(&m_restore, p, nullptr, c.skipped, c.raw, nullptr,
                                           nullptr, nullptr),
                  0u);
        const _VDPartBDesc* b = VD_ArcCore_GetPartDesc(&m_backup, p, nullptr, nullptr, nullptr);
        const _VDPartRDesc* r = VD_ArcCore_GetPartDesc(&m_restore, p, nullptr, nullptr, nullptr);
        // Only bits 0 to 2 are compared for a backup, and bits 0, 1 and 7 for a restore; a change
        // in another bit goes unnoticed here.
        EXPECT_EQ(b->flags & 0x7u, c.backup);
        EXPECT_EQ(r->flags & 0x83u, c.restore);
        // A backup keeps where the copy put it.
        EXPECT_EQ(b->target.u32(VD_Arc::_VDPartHandle::kOffDiskIndex), 1u);
        // Source and target both start at 2048, so the start alone cannot tell them apart; the
        // disk index checked above does.
        EXPECT_EQ(b->target.u64(VD_Arc::_VDPartHandle::kOffStart), 2048u);
    }
    // A null partition is refused, unlike a real one that merely has no descriptor, for which the
    // next test expects 0.
    EXPECT_EQ(VD_ArcCore_SetVolumeDesc(&m_backup, nullptr, nullptr, false, false, nullptr, nullptr,
                                       nullptr),
              api::kEngBadParam);
}

TEST_F(DescTest, MissingDescriptorsAreReportedOnlyWithAnObject) {
    uint32_t result = 0;
    // This partition starts at 2048, just like one that has a descriptor on disk 0, so a lookup
    // that compared starts and ignored the disk would wrongly find it.
    CPartition* other = At(1, 2048);
    EXPECT_EQ(VD_ArcCore_GetPartDesc(&m_backup, other, nullptr, &result, nullptr), nullptr);
    EXPECT_EQ(result, api::kEngInternalNotFound);
    // Cleared so that the 0 expected below shows the second lookup reported nothing.
    result = 0;
    // Any non-null address that no descriptor holds will do. There are only four bytes behind it
    // and no archive record, so this works only while the lookup compares the pointer without
    // reading through it.
    VD_Arc::_VDArcPart* unknown = reinterpret_cast<VD_Arc::_VDArcPart*>(&result);
    EXPECT_EQ(VD_ArcCore_GetPartDesc(&m_backup, nullptr, unknown, &result, nullptr), nullptr);
    EXPECT_EQ(result, 0u);
    // Recording a partition without descriptor logs it and is no error.
    EXPECT_EQ(VD_ArcCore_SetVolumeDesc(&m_backup, other, nullptr, false, false, nullptr, nullptr,
                                       nullptr),
              0u);

    DiskBList disks;
    auto* d = new _VDDiskBDesc{};
    // The disk number is the only field set, so it alone must be enough to match Disk(1) and to
    // reject Disk(0).
    d->source.set_u32(VD_Arc::_VDDiskHandle::kOffDiskNumber, 1);
    disks.AddTail(d);
    EXPECT_EQ(VD_ArcCoreBackup_GetDiskDesc(&disks, Disk(1), nullptr, &result, nullptr), d);
    EXPECT_EQ(VD_ArcCoreBackup_GetDiskDesc(&disks, Disk(0), nullptr, &result, nullptr), nullptr);
    EXPECT_EQ(result, api::kEngInternalNotFound);
}

TEST_F(DescTest, MissingDescriptorLineNamesThePlaceOfTheCheck) {
    arckit::CaptureLog log;
    uint32_t result = 0;
    EXPECT_EQ(VD_ArcCore_GetPartDesc(&m_backup, At(1, 2048), nullptr, &result, &log), nullptr);
    // The start is printed in decimal after its "0x", as the line always was.
    const std::string expected =
        "\n[" + std::to_string(getpid()) +
        "]: !!!Error: Try to internal find descriptor of partition (disk 1, start 0x2048) ... "
        "Failed, \"orvsdk/src/stub1/vdarc/vdarccore_desc\", line ";
    // This has to be an ASSERT: on a shorter log text the substr below would start past the end
    // and throw.
    ASSERT_EQ(log.text().substr(0, expected.size()), expected);
    // The line number is left open so that edits to the source file do not break the test.
    // regex_match must consume the whole rest, so nothing may follow the newline.
    EXPECT_TRUE(std::regex_match(log.text().substr(expected.size()), std::regex("[0-9]+\n")));
}

}  // namespace
