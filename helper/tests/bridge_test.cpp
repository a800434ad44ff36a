// The engine bridge: sessions, the initialisation, the progress table, the
// single-act operations and the result texts, over the recording fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "helper/tests/engine_test_support.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"

namespace helper_test {
namespace {

using fake_engine::Bytes;
using fake_engine::get;

class BridgeTest : public EngineTest {};

TEST_F(BridgeTest, InitializationOpensASessionInTheDataFolderAndListsTheDisks) {
    ASSERT_EQ(Initialize(), 0u);
    const std::string data = plat::simmac::HostPath(kHelperDataFolder);
    EXPECT_EQ(fake_engine::log().events, (std::vector<std::string>{"act 289", "init", "act 7",
                                                                   "act 8", "act 382", "act 258"}));
    EXPECT_EQ(fake_engine::log().initFlags, 0x400u);
    EXPECT_EQ(fake_engine::text(fake_engine::log().initRecord, 8, 1032), data)
        << "the data folder through the machine's path mapping";
    EXPECT_EQ(fake_engine::log().initDirectory, data)
        << "the engine starts in its data folder, not the caller's";
    auto saved = fake_engine::calls(8);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].length, 14100u);
    EXPECT_EQ(saved[0].bytes[55], 1) << "logs aggregated in the global log";
    for (const auto& c : fake_engine::log().calls) {
        if (c.code != 258) {
            EXPECT_EQ(c.handle, 0u) << "act " << c.code << " before the step";
        }
    }
    EXPECT_NE(m_engine.stepHandle(), 0u);
    EXPECT_EQ(fake_engine::calls(382)[0].length, 1041u);
    EXPECT_EQ(get(fake_engine::calls(258)[0].bytes, 0, 8), 0u);

    // Again: the open session is closed first, and settings already
    // aggregated are not saved again.
    fake_engine::log() = {};
    ASSERT_EQ(Initialize(), 0u);
    EXPECT_EQ(fake_engine::log().events,
              (std::vector<std::string>{"done", "act 289", "init", "act 7", "act 382", "act 258"}));
}

TEST_F(BridgeTest, WithoutItsDataFolderTheEngineIsNotStarted) {
    // A file where the data folder's parent should be.
    m_machine.WriteFile("root/Library/Application Support/Veridan Software", "");
    EXPECT_EQ(Initialize(), 0x10023u);
    EXPECT_TRUE(fake_engine::log().events.empty());
    auto critical = plat::system_log::Messages("Critical");
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Cannot enter the data folder ", 0), 0u) << critical[0];
}

TEST_F(BridgeTest, TheProgressTableReachesTheLatestCallback) {
    std::vector<int> first, second;
    ASSERT_EQ(Initialize([&](int p) { first.push_back(p); }), 0u);
    ASSERT_EQ(Initialize([&](int p) { second.push_back(p); }), 0u);
    const Bytes& table = fake_engine::log().progressTable;
    ASSERT_EQ(table.size(), 104u);
    for (size_t slot = 0; slot < 13; ++slot) {
        const bool filled = slot >= 3 && slot <= 5;  // SetPersent, SetComment, Teletype
        EXPECT_EQ(get(table, slot * 8, 8) != 0, filled) << "entry " << slot;
    }
    uint32_t (*setPercent)(void*, uint32_t, uint32_t);
    uint32_t (*teletype)(void*, uint32_t, uint32_t, const char*, int);
    std::memcpy(&setPercent, table.data() + 24, sizeof setPercent);
    std::memcpy(&teletype, table.data() + 40, sizeof teletype);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    OnQueue([&] {
        EXPECT_EQ(setPercent(nullptr, 0, 42), 0u);
        EXPECT_EQ(setPercent(nullptr, 2, 7), 0u) << "other bars are not shown";
        EXPECT_EQ(setPercent(nullptr, 0, 42), 0u) << "a repeat is not shown again";
        EXPECT_EQ(setPercent(nullptr, 0, 41), 0u) << "nor a percent below it";
        EXPECT_EQ(setPercent(nullptr, 0, 250), 0u);
        EXPECT_EQ(teletype(nullptr, 0, 1, "Checking volume", 0), 0u);
        EXPECT_EQ(teletype(nullptr, 0, 1, "(Restart enabled)\r\n", 0), 0u);
        EXPECT_EQ(teletype(nullptr, 0, 1, "\n", 0), 0u);
        EXPECT_EQ(teletype(nullptr, 0, 1, nullptr, 0), 0u);
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Checking volume\n(Restart enabled)\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "standard output is progress only";
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<int>{42, 100}));
}

TEST_F(BridgeTest, AFailedInitialisationFlushesTheLogsAndReportsItsCode) {
    fake_engine::addBootCampDisk();
    fake_engine::table().results[174] = 0x10005;
    EXPECT_EQ(Initialize(), 0x10005u);
    auto codes = fake_engine::codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 526u);
    const auto flush = fake_engine::log().calls.back();
    EXPECT_EQ(flush.handle, 0u);
    EXPECT_TRUE(flush.bytes.empty());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 258), 0) << "no step after a failure";
    EXPECT_EQ(m_engine.stepHandle(), 0u);
}

TEST_F(BridgeTest, ACountBeyondTheRecordReadsNoFurtherThanItsEnd) {
    fake_engine::addBootCampDisk();
    fake_engine::table().computerCount = 255;
    // 128 handles fit; the first is the disk, the rest are 0.
    EXPECT_EQ(Initialize(), 0x11009u);
    EXPECT_EQ(fake_engine::calls(17).size(), 2u);
}

TEST_F(BridgeTest, SingleActOperationsSetTheirInputsAndRunOnTheStep) {
    auto bc = fake_engine::addBootCampDisk();
    ASSERT_EQ(Initialize(), 0u);
    const uint64_t step = m_engine.stepHandle();
    const uint64_t disk = fake_engine::liveHandle(bc.disk);
    const uint64_t left = fake_engine::liveHandle(bc.left);
    struct Expect {
        uint32_t code;
        uint64_t length;
        std::vector<std::pair<size_t, uint64_t>> fields;  // offset, value (bytes 40 and 164
                                                          // one byte wide, others eight)
    };
    std::vector<Expect> expected;
    OnQueue([&] {
        fake_engine::log() = {};
        m_engine.diskInfo(disk);
        expected.push_back({17, 3106, {{4, disk}}});
        m_engine.partitionInfo(left, true);
        expected.push_back({174, 2625, {{4, left}}});
        expected.push_back({162, 2625, {{4, left}}});
        auto found = m_engine.findPartition(disk, 2);
        EXPECT_EQ(orv::Le(found.partHandle), fake_engine::liveHandle(bc.right));
        expected.push_back({129, 44, {{0, 1 | 2ull << 32}, {24, disk}, {40, 4}}});
        m_engine.redistributionInfo(left);
        expected.push_back({543, 208, {{0, left}}});
        auto id = m_engine.objectId(left);
        expected.push_back({313, 164, {{0, left}}});
        EXPECT_EQ(m_engine.objectById(id), left);
        expected.push_back({302, 164, {{0, 0}, {12, bc.left}}});
        m_engine.redistribute(left, 12345);
        expected.push_back({544, 204, {{0, left}, {188, 12345}}});
        m_engine.fixFileSystem(left);
        expected.push_back({327, 168, {{0, left}, {164, 1}}});
        m_engine.diskHandle(7);
        expected.push_back({21, 12, {{0, 7}}});
        m_engine.deleteAllPartitions(disk);
        expected.push_back({340, 3106, {{4, disk}}});
        m_engine.convertToGpt(disk);
        expected.push_back({332, 3106, {{4, disk}}});
    });
    const auto& calls = fake_engine::log().calls;
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("act " + std::to_string(expected[i].code));
        EXPECT_EQ(calls[i].code, expected[i].code);
        EXPECT_EQ(calls[i].handle, step);
        ASSERT_EQ(calls[i].length, expected[i].length);
        Bytes want(expected[i].length, 0);
        for (auto [off, v] : expected[i].fields) {
            fake_engine::put(want, off, off == 40 || off == 164 ? 1 : 8, v);
        }
        if (expected[i].code == 302) {
            Bytes id = fake_engine::objectId(bc.left);
            std::copy(id.begin(), id.end(), want.begin() + 8);
        }
        if (expected[i].code == 162) {
            continue;  // the record as act 174 filled it
        }
        EXPECT_EQ(calls[i].bytes, want) << "every other byte zero";
    }
}

TEST_F(BridgeTest, AFailedActThrowsItsCodeAndTheEngineResult) {
    ASSERT_EQ(Initialize(), 0u);
    fake_engine::table().results[327] = 0xA0001028;
    OnQueue([&] {
        try {
            m_engine.fixFileSystem(0x1234);
            ADD_FAILURE() << "no exception";
        } catch (const OrvErrorException& e) {
            EXPECT_EQ(e.act, 327);
            EXPECT_EQ(uint32_t(e.code), 0xA0001028u);
        }
    });
}

TEST_F(BridgeTest, FindDiskComparesTheWholeBsdName) {
    fake_engine::addDisk("USB", "disk10", fake_engine::kGpt, 1000);
    fake_engine::addBootCampDisk();
    ASSERT_EQ(Initialize(), 0u);
    OnQueue([&] {
        EXPECT_EQ(
            m_engine.findDisk("disk0").TextView(_DISK_INFO::kOffModel, _DISK_INFO::kModelSize),
            "APPLE SSD SM0256G");
        EXPECT_EQ(
            m_engine.findDisk("disk10").TextView(_DISK_INFO::kOffModel, _DISK_INFO::kModelSize),
            "USB");
        for (const char* name : {"disk1", "disk", ""}) {
            try {
                m_engine.findDisk(name);
                ADD_FAILURE() << name << " found";
            } catch (const OrvErrorException& e) {
                EXPECT_EQ(e.act, 0);
                EXPECT_EQ(uint32_t(e.code), 0x10014u);
            }
        }
    });
}

TEST_F(BridgeTest, ResultTexts) {
    fake_engine::table().texts[0x10060] = "Bad parameter of function";
    fake_engine::table().texts[0x10014] = "";
    OnQueue([&] {
        EXPECT_EQ(m_engine.resultText(0x10060), "Bad parameter of function");
        EXPECT_EQ(m_engine.resultText(0x10014), "(null)") << "the act fails on an empty text";
        EXPECT_EQ(m_engine.resultText(0x99999), "(null)");
    });
    const auto texts = fake_engine::calls(286);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].handle, 0u);
    EXPECT_EQ(texts[0].length, 0x10060u) << "the code travels as the length";
}

// Access to protected places, by the system's version; the middle band is
// computed once per process, so each case runs in a process of its own.
void ProtectedAccessCase(const char* version, const char* denied, int expected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Built and removed inside the child, which ends by exit().
            auto mac = std::make_unique<plat::testing::TestMachine>(
                std::string(R"("privacy": {"denied": [")") + denied + "\"]}");
            mac->WriteFile("root/System/Library/CoreServices/SystemVersion.plist",
                           std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                       "<key>ProductVersion</key><string>") +
                               version + "</string></dict></plist>");
            const int flag = probeProtectedAccess();
            mac.reset();
            std::exit(flag);
        },
        ::testing::ExitedWithCode(expected), "")
        << version << " denying " << denied;
}

TEST(ProtectedAccess, ProbedByTheSystemsVersion) {
    const char* tcc = "/Library/Application Support/com.apple.TCC";
    const char* cryptex = "/System/Volumes/Preboot/com.apple.security.cryptexd";
    ProtectedAccessCase("10.14.6", tcc, 0);
    ProtectedAccessCase("10.15", tcc, 1);
    ProtectedAccessCase("13.6.9", tcc, 1);
    ProtectedAccessCase("13.6.9", cryptex, 0);
    ProtectedAccessCase("14.4", cryptex, 1);
    ProtectedAccessCase("15.1", tcc, 0);
}

}  // namespace
}  // namespace helper_test
