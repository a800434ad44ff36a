// Acts 869, 870 and 872 inside the engine on a simulated Mac: their record
// lengths, and the burn of a backup's selection of the computer's own
// disks onto the emulated burner 101 (whole disks or single partitions),
// the discs listed by isoinfo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/stub_entry_fixture.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_export.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/cdb_burn.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;
using VD_ArcCore::_VDPartSelect;

class VdarcExportActs : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "isoinfo");
        ASSERT_TRUE(AddFormattedMac()) << m_why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    }
    void TearDown() override {
        g_enableCDBEmulator = 0;
        StubEntry::TearDown();
    }
    std::set<std::string> IsoFiles(const std::string& iso) {
        std::string out;
        RunShellStdout("isoinfo -R -l -i " + Quote(iso), &out);
        std::set<std::string> files;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t close = line.find(']');
            if (line.empty() || line[0] != '-' || close == std::string::npos) {
                continue;
            }
            std::string name = line.substr(close + 1);
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            files.insert(name);
        }
        return files;
    }
    std::vector<std::string> Listing(const std::string& folder) {
        std::string out;
        RunShellStdout("ls -A " + Quote(folder), &out);
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            names.push_back(line);
        }
        return names;
    }
};

TEST_F(VdarcExportActs, RecordLengths) {
    using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
    using C = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
    const std::pair<uint32_t, size_t> minimums[] = {{869, 5549}, {870, 3168}, {872, 4533}};
    for (const auto& [code, size] : minimums) {
        std::vector<uint8_t> r(size, 0);
        EXPECT_EQ(stubAct(0, code, nullptr, size), api::kEngBadParam) << code;
        EXPECT_EQ(stubAct(0, code, r.data(), size - 1), api::kEngParamTooSmall) << code;
    }
    // Counts that reach past the record.
    std::vector<uint8_t> exp(sizeof(E), 0);
    reinterpret_cast<E*>(exp.data())->set_u32(E::kOffItemsNumber, 2);
    EXPECT_EQ(stubAct(0, 869, exp.data(), exp.size()), api::kEngParamTooSmall);
    reinterpret_cast<E*>(exp.data())->set_u32(E::kOffItemsNumber, 0xFFFFFFFF);
    EXPECT_EQ(stubAct(0, 869, exp.data(), exp.size()), api::kEngParamTooSmall);
    std::vector<uint8_t> conv(sizeof(C) + 64, 0);
    auto* c = reinterpret_cast<C*>(conv.data());
    c->set_u32(C::kOffItemsNumber, 1);
    // The description's own length: too small, then past the record.
    EXPECT_EQ(stubAct(0, 872, conv.data(), conv.size()), api::kEngBadParam);
    const uint32_t tooLong = 100;
    std::memcpy(conv.data() + C::MachineAt(1), &tooLong, 4);
    EXPECT_EQ(stubAct(0, 872, conv.data(), conv.size()), api::kEngBadParam);
    EXPECT_EQ(stubAct(0, 872, conv.data(), sizeof(C) + 3), api::kEngParamTooSmall);
    c->set_u32(C::kOffItemsNumber, 3);
    EXPECT_EQ(stubAct(0, 872, conv.data(), conv.size()), api::kEngParamTooSmall);
}

// The backup's burn over the computer's disks: one partition of three is a
// partition archive IMG0.VBF; two of three make the disk one archive when
// the disk allows it, else each its own.
TEST_F(VdarcExportActs, BackupSelectionBurnsWholeDisksFirst) {
    CStubMan* man = CStubMan::m_pMan;
    CComputer* comp = man->GetComputer();
    ASSERT_NE(comp, nullptr);
    CDisk* disk = static_cast<CDisk*>(comp->GetHead());
    ASSERT_TRUE(CDisk::Valid(disk));
    std::vector<CPartition*> parts;
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        parts.push_back(p);
    }
    ASSERT_EQ(parts.size(), 3u);
    const bool wholeAllowed = disk->IsActionEnable(CDisk::dafW15) != 0;

    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    g_enableCDBEmulator = 1;
    struct Case {
        std::vector<size_t> picked;
        bool whole;
    };
    const Case cases[] = {{{0}, false}, {{0, 2}, wholeAllowed}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string folder = m_work / ("iso" + std::to_string(n++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        auto backup = std::make_unique<_BACKUP_TO_VIRTUAL_DRIVES_INFO>();
        using K = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
        backup->set_u16(K::kOffBackupOptions, kBackupOptionBurn);
        backup->SetText(K::kOffTarget + offsetof(_STUB_FILE_INFO, path), kStubPathSize,
                        folder.c_str());
        backup->set_u32(K::kOffDriveInfo + kBurnOffWriter, 'e');
        PtrsList<_VDPartSelect> selection;
        for (size_t i : c.picked) {
            auto* e = new _VDPartSelect{};
            e->partition = parts[i];
            selection.AddTail(e);
        }
        EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_Burn(man, nullptr, backup.get(), nullptr, &selection,
                                                  0, nullptr),
                  0u);
        CDB_CloseSessions(1);
        const std::vector<std::string> isos = Listing(folder);
        ASSERT_FALSE(isos.empty());
        std::set<std::string> files;
        for (const std::string& iso : isos) {
            for (const std::string& f : IsoFiles(folder + "/" + iso)) {
                files.insert(f);
            }
            ::unlink((folder + "/" + iso).c_str());
        }
        if (c.whole) {
            EXPECT_EQ(files.count("DISK.VBF"), 1u);
            EXPECT_EQ(files.count("IMG1.VBF"), 0u);
        } else {
            EXPECT_EQ(files.count("DISK.VBF"), 0u);
            EXPECT_EQ(files.count("IMG0.VBF"), 1u);
            EXPECT_EQ(files.count("IMG1.VBF"), c.picked.size() > 1 ? 1u : 0u);
        }
        // The whole disk's entries left the selection; single partitions stay.
        EXPECT_EQ(selection.GetCount(), c.whole ? 0u : c.picked.size());
    }
    g_enableCDBEmulator = 0;
    --CBaseObj::m_lockEnable;
    CBaseObj::m_writeEnable = 0;
}

}  // namespace
