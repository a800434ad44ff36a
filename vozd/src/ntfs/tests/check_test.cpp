#include <gtest/gtest.h>

#include "vozd/src/ntfs/tests/check_kit_chk.h"

namespace {
using namespace chk_kit;

TEST(Explore, Facts) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = dir / "a.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = 2ull << 30;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    testing_services::EngineServices env;
    Prepared p(env, img, false);
    ASSERT_EQ(p.result, 0u);
    printf("upcase kind %u ver %x log? records %u total %u mirr %u\n", p.check->m_UpcaseKind,
           p.check->m_NtfsVersion, p.check->m_UsedRecords, p.check->m_TotalRecords,
           p.check->m_MirrorRecords);
    const Geometry g = ReadGeometry(img);
    printf("cksum %llx\n", (unsigned long long)Le(ReadAt(img, 0, 512), 0x50, 4));
    for (auto& m : p.sink.messages) printf("msg: %s\n", m.second.c_str());
    printf("objid %u\n", FindRecordByName(img, g, "$ObjId"));
    bool ch = false;
    std::vector<Pass> ps = SystemPasses();
    for (size_t i = 0; i < ps.size(); ++i) {
        Result r = ps[i](p.check, &ch);
        printf("pass %zu -> %x changed %d\n", i, r, ch);
    }
    for (auto& m : p.sink.messages) printf("msg: %s\n", m.second.c_str());
}
}  // namespace
