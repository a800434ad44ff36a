// The database's own log: "p2vdb.log" in the engine's logs folder, every
// line there as soon as it is written, no log object left behind between
// lines; and an attached log taking the lines from then on.
#include <gtest/gtest.h>

#include <string>

#include "stub1/p2v/p2v_xml.h"
#include "stub1/p2v/testing/p2v_fixture.h"
#include "stub1/testing/log_harness.h"

namespace {

class P2vLog : public LogHarness {};

TEST_F(P2vLog, OwnLogThenAttachedLog) {
    SetAggregate(true);
    BringUp();
    P2vParameters_xml_t p;
    ASSERT_EQ(ReadXmlConfig(nullptr, &p), 0x10060u);
    const std::string first = ReadFile(LogPath("p2vdb.log"));
    EXPECT_NE(first.find("]Error in p2v DB. Configuration file is not specified!\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find(" [file: p2v_xml.cpp line:"), first.find(" [file: ")) << first;
    ASSERT_EQ(ReadXmlConfig((m_dir / "none.xml").c_str(), &p), 0x10063u);
    const std::string second = ReadFile(LogPath("p2vdb.log"));
    EXPECT_NE(second.find("Load configuration file " + (m_dir / "none.xml") + " ...\n"),
              std::string::npos)
        << second;
    // The engine's shared log shows the database's lines too.
    EXPECT_NE(ReadFile(LogPath("super.log")).find("Configuration file is not specified!"),
              std::string::npos);

    // No database log object holds the shared log once the engine's own
    // logs are gone.
    TearDownLogs();
    EXPECT_EQ(CLogFile::m_superLog, nullptr);
    SetAggregate(false);
    p2vtest::Log().m_text.clear();  // attaches the test's log for good
    ASSERT_EQ(ReadXmlConfig(nullptr, &p), 0x10060u);
    EXPECT_NE(p2vtest::Log().m_text.find("Configuration file is not specified!"),
              std::string::npos);
    EXPECT_EQ(ReadFile(LogPath("p2vdb.log")), second);
}

}  // namespace
