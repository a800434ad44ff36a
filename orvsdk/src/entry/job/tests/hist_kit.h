// Test kit of the history and report databases: a data folder of its own,
// the sqlite3 program as the oracle over the files, and GUIDs by number.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/job/job_db.h"
#include "entry/job/job_supp.h"
#include "entry/stub1man.h"
#include "testing/tools.h"

namespace hist_kit {

// The GUID text of a small number: "00000001-0000-0000-0000-0000000000nn".
inline std::string GuidText(unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-0000-0000-%012x", n, n);
    return text;
}

inline _GUID GuidOf(const std::string& text) {
    _GUID guid{};
    EXPECT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(text.c_str(), &guid)) << text;
    return guid;
}

// SQL hex literal of bytes.
inline std::string HexLiteral(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "X'";
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s + "'";
}

// What sqlite3 prints for `sql` on `path` (rows on lines, columns by "|"),
// the last newline dropped; "<failed>" when it fails.
inline std::string Sqlite3(const std::string& path, const std::string& sql) {
    std::string out;
    const int rc = plat::testing::RunShellStdout(
        "sqlite3 -batch " + plat::testing::Quote(path) + " " + plat::testing::Quote(sql), &out);
    if (rc != 0) {
        return "<failed>";
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Runs a script through sqlite3's standard input; true on success.
inline bool Sqlite3Script(const std::string& path, const std::string& script) {
    const std::string file = path + ".script.sql";
    if (!plat::testing::WriteFile(file, script)) {
        return false;
    }
    const int rc = plat::testing::RunShell("sqlite3 -batch -bail " + plat::testing::Quote(path) +
                                           " < " + plat::testing::Quote(file));
    std::remove(file.c_str());
    return rc == 0;
}

inline std::string Sha256(const std::string& path) {
    std::string out;
    plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(path), &out);
    return out.substr(0, 64);
}

// The 165-byte control record of a version, as a literal.
inline std::string BaseControl(uint32_t version) {
    std::vector<uint8_t> record(165, 0);
    std::memcpy(record.data() + 4, &version, 4);
    return HexLiteral(record);
}

// The engine's data folder in a fresh temporary folder, the jobs folder
// below it worked out again.
class DataFolder {
public:
    DataFolder() {
        _STUB_INIT_PARAMS params{};
        std::snprintf(params.dataDirectory, sizeof params.dataDirectory, "%s",
                      m_dir.path().c_str());
        CStubMan::FreeStubInitParams();
        CStubMan::KeepStubInitParams(&params);
        StubJobDb::ResetDbDir();
    }
    ~DataFolder() {
        StubJobDb::ResetDbDir();
        CStubMan::FreeStubInitParams();
    }
    std::string JobsDir() const { return m_dir.path() + "/storage/jdb"; }
    std::string operator/(const std::string& name) const { return m_dir / name; }

private:
    plat::testing::TempDir m_dir;
};

// The checks every test ends with on a database file that exists:
// integrity "ok", and one 165-byte control record of `version` with no
// holder.
inline void ExpectSound(const std::string& path, uint32_t version) {
    if (::access(path.c_str(), F_OK) != 0) {
        return;
    }
    EXPECT_EQ(Sqlite3(path, "PRAGMA integrity_check"), "ok") << path;
    std::vector<uint8_t> record(165, 0);
    std::memcpy(record.data() + 4, &version, 4);
    std::string hex = HexLiteral(record);
    hex = hex.substr(2, hex.size() - 3);
    EXPECT_EQ(Sqlite3(path, "SELECT length(base_ctrl_buf), hex(base_ctrl_buf) FROM jobs_base"),
              "165|" + hex)
        << path;
}

}  // namespace hist_kit
