// The kit of the tests of orvjobs' engine commands: a simulated Mac with
// one small GPT disk, a working folder of the test's own (where the engine
// reads "layout.ini" and may write its logs) holding the data folder, and
// orvjobs run as a separate process there. Every output of the tool is
// kept, so that a test can look for a secret in all of it and in every
// file the runs left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "entry/job/tests/tool_kit.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace jobtool {

class ToolActsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk");
        ORV_REQUIRE_TOOL("sqlite3");
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        m_changedDir = true;
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(
            0, 64, {{"EF00", 8, "EFI"}, {"AF00", 24, "Mac"}, {"0700", 0, "B"}}, &why))
            << why;
        ASSERT_EQ(::mkdir(Data().c_str(), 0700), 0);
        // Notifications leave by mail.
        WriteLayout("");
    }
    void TearDown() override {
        if (m_changedDir) {
            ASSERT_EQ(::chdir(m_old), 0);
        }
    }

    // "layout.ini" of the working folder: mail as the notification way, and
    // the given further lines.
    void WriteLayout(const std::string& more) const {
        plat::testing::WriteFile(m_work / "layout.ini",
                                 "Notification mail sending way (bo/smtp) = smtp\n" + more);
    }

    // orvjobs DATA_DIR args..., run in the working folder.
    Outcome Tool(const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {ToolPath(), Data()};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r = Exec(argv, input, env);
        m_outputs += r.out + r.err;
        return r;
    }
    // Tool() expected to succeed: its standard output.
    std::string ToolOk(const std::vector<std::string>& args, const std::string& input = "") {
        const Outcome r = Tool(args, input);
        std::string line;
        for (const std::string& a : args) {
            line += " " + a;
        }
        EXPECT_EQ(r.status, 0) << "orvjobs" << line << ":\n" << r.All();
        return r.out;
    }
    // Tool() expected to fail with `code`.
    void ToolFails(const std::vector<std::string>& args, uint32_t code,
                   const std::string& input = "") {
        const Outcome r = Tool(args, input);
        std::string line;
        for (const std::string& a : args) {
            line += " " + a;
        }
        EXPECT_EQ(r.status, 1) << "orvjobs" << line << ":\n" << r.All();
        EXPECT_NE(r.err.find(CodeText(code)), std::string::npos) << "orvjobs" << line << ":\n"
                                                                 << r.All();
    }

    // Tab-separated lines of a tool output.
    static std::vector<std::vector<std::string>> Rows(const std::string& out) {
        return TabRows(out);
    }

    // `job list`: GUID, act code, type, last result, name.
    std::vector<std::vector<std::string>> Jobs() { return Rows(ToolOk({"job", "list"})); }
    // `history list`: GUID, job GUID, state, result, act, start.
    std::vector<std::vector<std::string>> History() { return Rows(ToolOk({"history", "list"})); }

    // A job of act 840 made by the tool: its GUID ("" when it failed).
    std::string CreateJdbJob(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"job", "create", "jdb-backup"};
        args.insert(args.end(), options.begin(), options.end());
        std::string out = ToolOk(args);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        EXPECT_EQ(out.size(), 36u) << out;
        return out.size() == 36 ? out : std::string();
    }

    // No trace of `secret` in any file under the working folder (data
    // folder, databases with their journals, logs, settings) or the
    // simulated Mac, nor in any output of the tool.
    void ExpectNowhere(const std::string& secret) const {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(FilesHolding(m_work.path(), secret), "");
        EXPECT_EQ(FilesHolding(m_mac.path(), secret), "");
        EXPECT_EQ(m_outputs.find(secret), std::string::npos) << m_outputs;
    }

    std::string Data() const { return m_work / "data"; }
    std::string JobsDb() const { return Data() + "/storage/jdb/jdb.db"; }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    std::string m_outputs;

private:
    char m_old[4096] = {};
    bool m_changedDir = false;
};

}  // namespace jobtool
