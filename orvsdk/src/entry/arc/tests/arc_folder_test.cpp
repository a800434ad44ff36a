// Act 345 on an NTFS partition of an image made by sfdisk and mkntfs: the
// folder gone as ntfsls sees it and ntfsfix clean, refusals that leave the
// image as it was, and the directory rows of the archives inside the
// folder, compared name by name.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/arc/vozd_ops.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/testing/vol_images.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

class ArcFolder : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        GrantVolumeLocks();
    }
    CStubMan* Man() { return static_cast<CStubMan*>(m_man.get()); }
    // NTFS with /arcs/{a.vbf, sub/b.vbf} and /arcs2/c.vbf made through the
    // volume file calls.
    CPartition* MakeNtfs() {
        m_image = volimg::Ntfs(m_dir.path());
        CPartition* part = Part();
        if (part == nullptr) {
            return nullptr;
        }
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(CreateDirVozd(part, "/arcs"), 0u);
        EXPECT_EQ(CreateDirVozd(part, "/arcs/sub"), 0u);
        EXPECT_EQ(CreateDirVozd(part, "/arcs2"), 0u);
        EXPECT_EQ(CopyFileVozd(part, "/a.bin", "/arcs/a.vbf"), 0u);
        EXPECT_EQ(CopyFileVozd(part, "/big.bin", "/arcs/sub/b.vbf"), 0u);
        EXPECT_EQ(CopyFileVozd(part, "/a.bin", "/arcs2/c.vbf"), 0u);
        CBaseObj::m_writeEnable = 0;
        return part;
    }
    CPartition* Part() {
        Forget();
        CDisk* disk = BuildWithVolumes(m_image.path);
        return disk != nullptr && !Used(disk).empty() ? Used(disk).front() : nullptr;
    }
    std::string Volume() {
        const std::string out = m_dir / "vol.fs";
        EXPECT_EQ(
            RunShell("dd if=" + Quote(m_image.path) + " of=" + Quote(out) +
                     " bs=512 skip=2048 count=" + std::to_string(m_image.sectors) + " status=none"),
            0);
        return out;
    }
    std::string Ntfsls(const std::string& folder) {
        std::string out;
        RunShellStdout("ntfsls " + Quote(Volume()) + " -p " + Quote(folder) + " 2>&1", &out);
        return out;
    }
    std::string ImageSha() {
        std::string out;
        RunShellStdout("sha256sum " + Quote(m_image.path), &out);
        return out.substr(0, 64);
    }
    static std::unique_ptr<_DELETE_FOLDER> Request(CPartition* part, const char* path) {
        auto r = std::make_unique<_DELETE_FOLDER>();
        std::memset(static_cast<void*>(r.get()), 0, sizeof *r);
        r->folder.isVozdPath = 1;
        r->folder.partHandle = part != nullptr ? part->GetHandle() : 0;
        std::snprintf(r->folder.path, sizeof r->folder.path, "%s", path);
        return r;
    }
    uint32_t Act(_DELETE_FOLDER* r, size_t length = sizeof(_DELETE_FOLDER)) {
        return Man()->Vbf_ArcDeleteFolder(r, length, nullptr);
    }
    volimg::Image m_image;
};

TEST_F(ArcFolder, RemovesTheFolderOnNtfsAndRefusesTheRoot) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsls", "ntfsfix", "sfdisk");
    CPartition* part = MakeNtfs();
    ASSERT_NE(part, nullptr);
    ASSERT_NE(Ntfsls("/arcs").find("a.vbf"), std::string::npos);

    // Refusals and the plan write nothing.
    const std::string before = ImageSha();
    EXPECT_EQ(Man()->Vbf_ArcDeleteFolder(nullptr, sizeof(_DELETE_FOLDER), nullptr),
              api::kEngBadParam);
    EXPECT_EQ(Act(Request(part, "/arcs").get(), sizeof(_DELETE_FOLDER) - 1),
              api::kEngParamTooSmall);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Act(Request(part, "/arcs").get()), 0u) << "planned only";
    CBaseObj::m_writeEnable = 1;
    for (const char* root : {"/", "\\", ""}) {
        EXPECT_EQ(Act(Request(part, root).get()), api::kEngOperationDenied) << root;
    }
    EXPECT_EQ(Act(Request(part, "/arcs/../arcs2").get()), api::kEngBadParam);
    // Neither a handle nor an identifier of a partition.
    auto unknown = Request(nullptr, "/arcs");
    unknown->folder.partHandle = 0x5A5A5A5A;
    EXPECT_NE(Act(unknown.get()), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(ImageSha(), before);

    // By the partition's identifier, as a stored act names it.
    part = Part();
    ASSERT_NE(part, nullptr);
    auto byId = Request(nullptr, "/arcs");
    ASSERT_EQ(part->GetID(&byId->folder.partID), 0u);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(byId.get()), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    const std::string root = Ntfsls("/");
    EXPECT_EQ(root.find("arcs\n"), std::string::npos) << root;
    EXPECT_NE(root.find("arcs2"), std::string::npos) << root;
    EXPECT_NE(Ntfsls("/arcs2").find("c.vbf"), std::string::npos);
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(Volume()) + " 2>&1", &out), 0) << out;
}

TEST_F(ArcFolder, RowsGoNameByNameAndOnlyWithTheirFolder) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "sfdisk");
    using namespace ArchiveDirectory;
    IArchiveTable* table = getArchiveTable();
    ASSERT_NE(table, nullptr);
    const struct {
        ARC_GUID id;
        const char* location;
        bool stays;
    } rows[] = {
        {{0x345001, 1}, "/arcs/a.vbf", false},
        {{0x345002, 1}, "\\arcs\\sub\\b.vbf", false},
        {{0x345003, 1}, "/arcs2/c.vbf", true},
        {{0x345004, 1}, "/arcs", true},
    };
    auto present = [&](const ARC_GUID& id) {
        IsArcGUID byId(id);
        PredicateList predicates;
        predicates.push_back(&byId);
        return table->exists_(predicates);
    };
    for (const auto& r : rows) {
        FieldList f;
        f.push_back(CTableField(ArchiveID, r.id));
        f.push_back(CTableField(Location, r.location));
        ASSERT_EQ(table->insert_(f), 0);
    }
    CPartition* part = MakeNtfs();
    ASSERT_NE(part, nullptr);
    auto request = Request(part, "/arcs");
    request->updateArchiveDb = 1;
    CBaseObj::m_writeEnable = 1;
    // A failed deletion keeps every row.
    auto missing = Request(part, "/none");
    missing->updateArchiveDb = 1;
    EXPECT_NE(Act(missing.get()), 0u);
    for (const auto& r : rows) {
        EXPECT_TRUE(present(r.id)) << r.location;
    }
    EXPECT_EQ(Act(request.get()), 0u);
    CBaseObj::m_writeEnable = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(present(r.id), r.stays) << r.location;
    }
    EXPECT_FALSE(table->isTransaction_());
    for (const auto& r : rows) {
        IsArcGUID byId(r.id);
        PredicateList predicates;
        predicates.push_back(&byId);
        table->delete_(predicates);
    }
}

}  // namespace
