// Brings the engine's logs up against a temporary logs folder and takes them
// down again, with the settings record and the process-wide state the logs
// read set for the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/sample_machine.h"

class LogHarness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The three process-wide logs, as the engine start makes them.
    void BringUp();
    // Flushes with force and destroys them, as the engine end does.
    void TearDownLogs();

    void SetLogMode(uint8_t mode);
    void SetAggregate(bool on);
    void SetLogsDir(const std::string& dir);

    std::string Logs() const { return m_logs; }
    std::string LogPath(const std::string& name) const { return m_logs + "/" + name; }

    plat::testing::TempDir m_dir;
    std::string m_logs;
};

// The whole file, or "<missing>".
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// Times, process ids and build dates replaced by fixed marks.
std::string Normalise(const std::string& text);
// The expected text of tests/expected/<name>.
std::string Expected(const std::string& name);
// Compares a text with tests/expected/<name>; when they differ and
// ORV_ACTUAL_DIR is set, the text is left there under that name.
void ExpectFile(const std::string& actual, const std::string& name);
// The simulated Mac all tests of this binary run on; its "/" is
// MachineRoot() + "/root".
std::string MachineRoot();
