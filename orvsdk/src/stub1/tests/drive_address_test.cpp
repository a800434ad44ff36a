#include "stub1/vhd/drive_address.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "stub1/base_obj.h"
#include "stub1/testing/test_root.h"

namespace {

TEST(DriveAddress, NeedsAnEngine) {
    ObjID_tag id{};
    EXPECT_EQ(CreateObjIDFromAddress("vozd://hard0/primary1/x", &id, nullptr, nullptr), 0x11001u);
}

class DriveAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLayoutDefaults(&CModelRoot::m_Layout);
        CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                     uint64_t{1} << layout::kLoadedMarkerBit);
        CModelRoot::m_Layout.set_u8(layout::kOffLogsWriteMode, 1);  // no log files
        uint32_t r = 1;
        m_man = std::make_unique<TestModelRoot>();
        r = m_man->GetLastError();
        ASSERT_EQ(r, 0u);
    }
    std::unique_ptr<TestModelRoot> m_man;
};

TEST_F(DriveAddressTest, PartitionAddresses) {
    struct Case {
        const char* text;
        uint32_t result;
        uint32_t kind, disk, part, flags;
        uint64_t start;
        const char* rest;
    } const cases[] = {
        {"vozd://hard1/primary2/logs/", 0, 6, 1, 2, 0x1, 0, "/logs/"},
        {"vozd:\\\\hard0\\logical5\\x", 0, 6, 0, 5, 0, 0, "\\x"},
        {"vozd://diskmbrid305419896/partstart409640/", 0, 6, 0, 0, 0x8, 409640, "/"},
        {"vozd://floppy0/primary1/", 0x11009, 0, 0, 0, 0, 0, nullptr},
        {"vozd://hard0/other1/", 0x10005, 0, 0, 0, 0, 0, nullptr},
        {"vozd://hard0primary1/", 0x10060, 0, 0, 0, 0, 0, nullptr},
        {"vozd://hard0/primary1", 0x10060, 0, 0, 0, 0, 0, nullptr},
        {"/var/log/plain", 0, 0, 0, 0, 0, 0, "/var/log/plain"},
    };
    for (const Case& c : cases) {
        ObjID_tag id{};
        const char* rest = nullptr;
        EXPECT_EQ(CreateObjIDFromAddress(c.text, &id, &rest, nullptr), c.result) << c.text;
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(id.kind, c.kind) << c.text;
        EXPECT_EQ(id.diskNumber, c.disk) << c.text;
        EXPECT_EQ(id.partNumber, c.part) << c.text;
        EXPECT_EQ(id.flags, c.flags) << c.text;
        EXPECT_EQ(id.start64, c.start) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
    ObjID_tag id{};
    EXPECT_EQ(CreateObjIDFromAddress("vozd://diskmbrid7/primary0/", &id, nullptr, nullptr), 0u);
    EXPECT_EQ(id.mbrSignature, 7u);
    EXPECT_EQ(CreateObjIDFromAddress(nullptr, &id, nullptr, nullptr), 0x10060u);
}

}  // namespace
