#include "sip-utility/sip_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "simmac/json.h"
#include "testing/test_machine.h"
#include "tools/tools.h"

namespace {

using Args = std::vector<std::string>;
using plat::testing::TestMachine;

// The recovery system, where csrutil may change the configuration.
const char* const kRecovery = "\"recovery\": true";

const SIPStatus kUnreadable{ENOENT, 0};

// Current states, or choices, as the lifted bits of the five protections.
uint32_t Lifted(const SipConfiguration& c, bool choice) {
    uint32_t bits = 0;
    for (const auto& [flag, option] : c.options) {
        bool on = choice ? option.enabled : option.initialValue.value_or(true);
        if (!on) {
            bits |= static_cast<uint32_t>(flag);
        }
    }
    return bits;
}

// The csrutil runs of run/tools.log, without argv[0].
std::vector<Args> CsrutilRuns() {
    std::vector<Args> out;
    for (const auto& run : plat::tools::Runs()) {
        if (!run.empty() && run[0] == "/usr/bin/csrutil") {
            out.emplace_back(run.begin() + 1, run.end());
        }
    }
    return out;
}

std::optional<int64_t> NextConfig(const TestMachine& mac) {
    if (!mac.Exists("run/csrutil.json")) {
        return std::nullopt;
    }
    std::string error;
    auto doc = plat::json::Parse(mac.ReadFile("run/csrutil.json"), &error);
    if (!doc || !doc->IsObject()) {
        return std::nullopt;
    }
    const plat::json::Value* v = doc->Find("next_config");
    if (!v || !v->IsInteger()) {
        return std::nullopt;
    }
    return v->AsInteger();
}

constexpr uint32_t kAllFive = 0x1 | 0x2 | 0x4 | 0x20 | 0x40;

TEST(SipConfigurationTest, RawValuesMapOnlyTheirOwnCases) {
    for (uint32_t raw : {1u, 2u, 4u, 32u, 64u}) {
        ASSERT_TRUE(csrFlagFromRawValue(raw)) << raw;
        EXPECT_EQ(static_cast<uint32_t>(*csrFlagFromRawValue(raw)), raw);
    }
    for (uint32_t raw : {0u, 3u, 8u, 16u, 128u, 0x77u}) {
        EXPECT_FALSE(csrFlagFromRawValue(raw)) << raw;
    }
    for (int raw = 0; raw < 4; ++raw) {
        EXPECT_EQ(sipModeFromRawValue(raw), allSipModes()[raw]);
    }
    EXPECT_FALSE(sipModeFromRawValue(-1));
    EXPECT_FALSE(sipModeFromRawValue(4));
}

TEST(SipConfigurationTest, TextsAreLookedUpOnceAndManualHasNoDescription) {
    int lookups = 0;
    SipConfiguration c([&](const std::string& key) {
        ++lookups;
        return "T:" + key;
    });
    int made = lookups;
    ASSERT_EQ(c.modes.size(), 4u);
    EXPECT_EQ(c.modes[1].first,
              "T:Disable SIP only for File System Protections (allow LarkSpan operations)");
    EXPECT_EQ(c.modeForTitle("T:Disable SIP entirely"), SipMode::entirely);
    EXPECT_FALSE(c.modeForTitle("Disable SIP entirely")) << "titles are the looked-up texts";
    EXPECT_EQ(c.description(SipMode::manual), "");
    EXPECT_EQ(c.tips.size(), 5u);
    EXPECT_NE(c.tips.at(300).find("Apple\u2019s code signing identity"), std::string::npos);
    EXPECT_FALSE(c.tips.count(305));
    EXPECT_EQ(lookups, made) << "the tables are made once, at creation";
    EXPECT_EQ(made, 4 + 5);
}

// The issue's table: every configuration word with every mode, written on
// the recovery system.
TEST(SipConfigurationTest, EveryWordWithEveryMode) {
    struct Row {
        const char* name;
        SIPStatus status;
        uint32_t currentLifted;  // lifted bits read (unreadable: the starting states)
        bool pendingAtLaunch;
        bool pending[4];  // after selecting enable, fileSystemOnly, entirely, manual
    };
    const Row rows[] = {
        {"0", {0, 0}, 0, false, {false, true, true, false}},
        {"2", {0, 2}, 0x2, true, {true, false, true, false}},
        {"0x77", {0, 0x77}, kAllFive, true, {true, true, false, false}},
        {"0x98", {0, 0x98}, 0, false, {false, true, true, false}},
        {"unreadable", kUnreadable, 0x2, true, {true, false, true, false}},
    };
    // The lifted bits of each mode's choice (manual: the current state).
    auto chosen = [](SipMode mode, uint32_t current) -> uint32_t {
        switch (mode) {
            case SipMode::enable:
                return 0;
            case SipMode::fileSystemOnly:
                return 0x2;
            case SipMode::entirely:
                return kAllFive;
            case SipMode::manual:
                return current;
        }
        return 0;
    };
    // The "--without" names in the order they must follow "enable".
    const std::pair<uint32_t, const char*> order[] = {
        {0x1, "kext"}, {0x2, "fs"}, {0x4, "debug"}, {0x20, "dtrace"}, {0x40, "nvram"}};

    for (const Row& row : rows) {
        for (SipMode mode : allSipModes()) {
            SCOPED_TRACE(std::string("word ") + row.name + ", mode " +
                         std::to_string(static_cast<int>(mode)));
            TestMachine mac(kRecovery);
            SipConfiguration c;
            c.readCurrentState(row.status);
            EXPECT_EQ(Lifted(c, false), row.currentLifted);
            EXPECT_EQ(Lifted(c, true), 0u) << "every protection starts chosen on";
            EXPECT_EQ(c.canApplyChanges(), row.pendingAtLaunch);

            c.selectMode(mode);
            EXPECT_EQ(Lifted(c, true), chosen(mode, row.currentLifted));
            EXPECT_EQ(c.canApplyChanges(), row.pending[static_cast<int>(mode)]);
            EXPECT_EQ(c.hasPendingChanges(), c.canApplyChanges());

            WriteOutcome out = c.writeConfiguration();
            ASSERT_TRUE(out.written) << out.output;
            Args enable{"enable"};
            for (const auto& [bit, name] : order) {
                if (chosen(mode, row.currentLifted) & bit) {
                    enable.insert(enable.end(), {"--without", name});
                }
            }
            EXPECT_EQ(CsrutilRuns(), (std::vector<Args>{{"clear"}, enable}));
            EXPECT_EQ(NextConfig(mac), chosen(mode, row.currentLifted));
            EXPECT_FALSE(c.canApplyChanges());
            EXPECT_EQ(Lifted(c, false), chosen(mode, row.currentLifted))
                << "the choice is now the current state";
        }
    }
}

TEST(SipConfigurationTest, CommandLinesOfTheModes) {
    TestMachine mac(kRecovery);
    SipConfiguration c;
    c.readCurrentState(SIPStatus{0, 0});
    c.selectMode(SipMode::entirely);
    EXPECT_EQ(c.csrutilRuns()[1],
              (Args{"enable", "--without", "kext", "--without", "fs", "--without", "debug",
                    "--without", "dtrace", "--without", "nvram"}));
    c.selectMode(SipMode::manual);
    EXPECT_FALSE(c.canApplyChanges()) << "manual starts from the current state";
    c.checkBoxChanged(23, false);  // dtrace
    EXPECT_TRUE(c.canApplyChanges());
    c.checkBoxChanged(20, false);  // fs
    ASSERT_TRUE(c.writeConfiguration().written);
    EXPECT_EQ(CsrutilRuns(),
              (std::vector<Args>{{"clear"}, {"enable", "--without", "fs", "--without", "dtrace"}}));
    EXPECT_EQ(NextConfig(mac), 0x22);
}

TEST(SipConfigurationTest, ManualStartsAgainFromTheCurrentState) {
    SipConfiguration c;
    c.readCurrentState(SIPStatus{0, 0x2});
    std::vector<std::pair<CsrFlag, bool>> shown;
    c.protectionChanged = [&](CsrFlag f, bool on) { shown.emplace_back(f, on); };
    c.selectMode(SipMode::manual);
    EXPECT_EQ(shown, (std::vector<std::pair<CsrFlag, bool>>{{CsrFlag::kextSigning, true},
                                                            {CsrFlag::fsProtections, false},
                                                            {CsrFlag::debugRestrictions, true},
                                                            {CsrFlag::dTraceRestrictions, true},
                                                            {CsrFlag::nvramProtections, true}}));
    c.checkBoxChanged(21, false);
    c.checkBoxChanged(24, false);
    EXPECT_TRUE(c.canApplyChanges());
    c.selectMode(SipMode::enable);
    c.selectMode(SipMode::manual);
    EXPECT_EQ(Lifted(c, true), 0x2u) << "earlier ticks are discarded";
    EXPECT_FALSE(c.canApplyChanges());

    // A tag no check box has changes no choice but still updates the flag.
    std::vector<bool> published;
    c.canApplyChangesChanged = [&](bool v) { published.push_back(v); };
    c.checkBoxChanged(99, false);
    EXPECT_EQ(Lifted(c, true), 0x2u);
    EXPECT_EQ(published, std::vector<bool>{false});
    // fileSystemOnly sets all five on, then fs off once more.
    shown.clear();
    c.selectMode(SipMode::fileSystemOnly);
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown.back(), std::make_pair(CsrFlag::fsProtections, false));
}

// A refused write leaves the current states and the pending flag as they
// were and hands back csrutil's words.
TEST(SipConfigurationTest, RefusalsKeepTheCurrentState) {
    struct Case {
        const char* name;
        const char* system;       // system.json members
        const char* csrutilJson;  // run/csrutil.json before, or nullptr
        const char* program;      // csrutil's path, or nullptr
        std::vector<Args> recorded;
        const char* said;
        std::optional<int64_t> next;
    };
    const Case cases[] = {
        {"outside recovery",
         "",
         nullptr,
         nullptr,
         {{"clear"}},
         "This tool needs to be executed from the Recovery OS.",
         std::nullopt},
        {"second run scripted to fail",
         kRecovery,
         R"({"fail": [2], "message": "csrutil: the NVRAM is locked"})",
         nullptr,
         {{"clear"}, {"enable", "--without", "fs"}},
         "csrutil: the NVRAM is locked",
         0},
        {"cannot be started",
         kRecovery,
         nullptr,
         "/usr/bin/no-such-csrutil",
         {},
         "could not be started",
         std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestMachine mac(k.system);
        if (k.csrutilJson) {
            mac.WriteFile("run/csrutil.json", k.csrutilJson);
        }
        SipConfiguration c;
        if (k.program) {
            c.csrutilPath = k.program;
        }
        c.readCurrentState(SIPStatus{0, 0});
        c.selectMode(SipMode::fileSystemOnly);
        ASSERT_TRUE(c.canApplyChanges());
        WriteOutcome out = c.writeConfiguration();
        EXPECT_FALSE(out.written);
        EXPECT_NE(out.output.find(k.said), std::string::npos) << out.output;
        EXPECT_NE(out.status, 0);
        EXPECT_EQ(CsrutilRuns(), k.recorded);
        EXPECT_EQ(NextConfig(mac), k.next);
        EXPECT_EQ(Lifted(c, false), 0u) << "current states unchanged";
        EXPECT_EQ(Lifted(c, true), 0x2u) << "the choice stays";
        EXPECT_TRUE(c.canApplyChanges());
    }
}

// A child that prints more than the limit is read to its end (it never
// blocks on a full pipe) and its output is kept up to the limit.
TEST(SipConfigurationTest, OutputIsKeptUpTo64KiB) {
    TestMachine mac(kRecovery);
    mac.WriteFile("root/usr/local/bin/noisy",
                  "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\nexit 3\n");
    ASSERT_EQ(::chmod((mac / "root/usr/local/bin/noisy").c_str(), 0755), 0);
    SipConfiguration c;
    c.csrutilPath = "/usr/local/bin/noisy";
    WriteOutcome out = c.writeConfiguration();
    EXPECT_FALSE(out.written);
    EXPECT_EQ(out.status, 3);
    EXPECT_EQ(out.arguments, Args{"clear"});
    EXPECT_EQ(out.output.size(), SipConfiguration::kMaxOutput);
    EXPECT_EQ(out.output.find_first_not_of('x'), std::string::npos);
}

// readSIPStatus reads once per process, so each reading runs in a child of
// its own.
TEST(SipConfigurationTest, ReadsTheActiveConfigurationOnce) {
    TestMachine mac;
    mac.WriteSystem(0x98, "disk0s2");
    EXPECT_EXIT(
        {
            SipConfiguration c;
            c.readCurrentState();
            SIPStatus first = readSIPStatus();
            mac.WriteSystem(0x2, "disk0s2");
            SIPStatus again = readSIPStatus();
            bool ok = first.result == 0 && first.config == 0x98 && again.config == 0x98 &&
                      Lifted(c, false) == 0 && !c.canApplyChanges();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    mac.WriteFile("run/dl.json", R"({"missing_symbols": ["csr_get_active_config"]})");
    EXPECT_EXIT(
        {
            SipConfiguration c;
            c.readCurrentState();
            SIPStatus s = readSIPStatus();
            bool ok =
                s.result != 0 && s.config == 0 && Lifted(c, false) == 0x2 && c.canApplyChanges();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
