#include "restart/restart_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log_api.h"
#include "stub1/log_host.h"
#include "stub1/model_root.h"
#include "testing/sample_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

void LoadLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
}

// One record as the file holds it.
Bytes Record(uint32_t act, const Bytes& params, uint32_t version = GetStubVersionValue(),
             const char* signature = "INF1") {
    Bytes b(signature, signature + 4);
    LoadLe32(b, version);
    LoadLe32(b, uint32_t(params.size()) + 23);
    LoadLe32(b, act);
    LoadLe32(b, uint32_t(params.size()));
    b.insert(b.end(), params.begin(), params.end());
    b.insert(b.end(), 3, 0);
    return b;
}

class RestartLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::free(g_currentDirectory);
        g_currentDirectory = strdup((m_dir.path() + "/").c_str());
        m_path = m_dir / "restart.log";
    }
    void TearDown() override {
        std::free(g_currentDirectory);
        g_currentDirectory = nullptr;
    }

    Bytes FileBytes() const {
        FILE* f = std::fopen(m_path.c_str(), "rb");
        Bytes b;
        if (f) {
            int c;
            while ((c = std::fgetc(f)) != EOF) {
                b.push_back(uint8_t(c));
            }
            std::fclose(f);
        }
        return b;
    }
    void WriteBytes(const Bytes& b, mode_t mode = 0600) const {
        ::unlink(m_path.c_str());
        FILE* f = std::fopen(m_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        ::chmod(m_path.c_str(), mode);
    }

    plat::testing::TempDir m_dir;
    std::string m_path;
};

TEST_F(RestartLogTest, RecordsAreWrittenAndReadBackByteForByte) {
    CRestartLog log(0, &CModelRoot::IsActCodePhysical);
    EXPECT_EQ(std::string(log.GetPath()), m_path);
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(log.Put(5, ten.data(), ten.size()), 0u);  // creates the file
    Bytes file = FileBytes();
    EXPECT_EQ(file.size(), 33u);
    EXPECT_EQ(file, Record(5, ten));
    struct stat st;
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(log.Put(9, "xyz", 3), 0u);
    ASSERT_EQ(log.LoadLog(), 0u);
    _RESTART_INFO* r = nullptr;
    ASSERT_EQ(log.Get(&r, 1), 0u);  // act 9 changes disks, act 5 does not
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Act(), 9u);
    EXPECT_EQ(r->Length(), 3u);
    EXPECT_EQ(std::memcmp(r->params, "xyz", 3), 0);
    EXPECT_EQ(log.Get(&r, 1), 0u);
    EXPECT_EQ(r, nullptr);

    ASSERT_EQ(log.LoadLog(), 0u);
    ASSERT_EQ(log.Get(&r, 0), 0u);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Act(), 5u);
    EXPECT_EQ(std::memcmp(r->params, ten.data(), 10), 0);

    log.RemoveLog();
    EXPECT_NE(::access(m_path.c_str(), F_OK), 0);
    EXPECT_EQ(log.LoadLog(), 0x10023u);
}

TEST_F(RestartLogTest, ActCodesOfChangingActs) {
    Bytes file;
    for (uint32_t act : {7u, 9u, 284u, 20u, 833u}) {
        Bytes r = Record(act, {uint8_t(act)});
        file.insert(file.end(), r.begin(), r.end());
    }
    WriteBytes(file);
    CRestartLog log(1, &CModelRoot::IsActCodePhysical);
    EXPECT_EQ(log.GetActCodes(nullptr), 0u);  // nothing loaded
    ASSERT_EQ(log.LoadLog(), 0u);
    EXPECT_EQ(log.GetActCodes(nullptr), 3u);
    uint32_t codes[8] = {};
    EXPECT_EQ(log.GetActCodes(codes), 3u);
    EXPECT_EQ(codes[0], 9u);
    EXPECT_EQ(codes[1], 20u);
    EXPECT_EQ(codes[2], 833u);
}

TEST_F(RestartLogTest, AnotherVersionIsNeverRun) {
    Bytes file = Record(9, {1, 2}, 0x14000001);
    WriteBytes(file);
    CRestartLog log(0, &CModelRoot::IsActCodePhysical);
    ASSERT_EQ(log.LoadLog(), 0u);
    _RESTART_INFO* r = nullptr;
    EXPECT_EQ(log.Get(&r, 1), 0x10042u);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(log.GetActCodes(nullptr), 0u);
}

TEST_F(RestartLogTest, DamagedFilesAreRefused) {
    const Bytes good = Record(9, {1, 2, 3, 4});
    Bytes cut(good.begin(), good.end() - 5);
    Bytes oversized = good;
    oversized[8] = 200;  // size beyond the file
    Bytes undersized = good;
    undersized[8] = 12;  // size shorter than a head
    Bytes mismatched = good;
    mismatched[16] = 9;  // length that does not match the size
    Bytes headOnly(good.begin(), good.begin() + 10);
    Bytes badSignature = Record(9, {1}, GetStubVersionValue(), "INF2");
    Bytes trailing = good;
    trailing.insert(trailing.end(), {'I', 'N', 'F', '1', 0, 0, 0});

    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t get;
    } const cases[] = {
        {"cut", cut, 0x12010},
        {"oversized", oversized, 0x12010},
        {"undersized", undersized, 0x12010},
        {"mismatched", mismatched, 0x12010},
        {"head only", headOnly, 0x12010},
        {"signature", badSignature, 0x12010},
    };
    for (const Case& c : cases) {
        WriteBytes(c.bytes);
        CRestartLog log(0, &CModelRoot::IsActCodePhysical);
        ASSERT_EQ(log.LoadLog(), 0u) << c.what;
        _RESTART_INFO* r = nullptr;
        EXPECT_EQ(log.Get(&r, 1), c.get) << c.what;
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_EQ(log.GetActCodes(nullptr), 0u) << c.what;
        // Once refused, the walk stays ended.
        EXPECT_EQ(log.Get(&r, 1), 0u) << c.what;
    }

    // A good record before a cut one is still handed out.
    WriteBytes(trailing);
    CRestartLog log(0, &CModelRoot::IsActCodePhysical);
    ASSERT_EQ(log.LoadLog(), 0u);
    _RESTART_INFO* r = nullptr;
    EXPECT_EQ(log.Get(&r, 1), 0u);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(log.Get(&r, 1), 0x12010u);
    EXPECT_EQ(log.GetActCodes(nullptr), 0u);

    // A size of 0 ends the records.
    Bytes ended = good;
    ended.insert(ended.end(), 12, 0);
    WriteBytes(ended);
    ASSERT_EQ(log.LoadLog(), 0u);
    EXPECT_EQ(log.GetActCodes(nullptr), 1u);
}

TEST_F(RestartLogTest, UntrustedFilesAreRefused) {
    const Bytes good = Record(9, {1});
    for (mode_t mode : {0620, 0602, 0666}) {
        WriteBytes(good, mode);
        CRestartLog log(0, &CModelRoot::IsActCodePhysical);
        EXPECT_EQ(log.LoadLog(), 0x1005Au) << std::oct << mode;
        EXPECT_EQ(log.Put(9, "x", 1), 0x1005Au) << std::oct << mode;
    }
    WriteBytes(good, 0600);
    ::rename(m_path.c_str(), (m_dir / "real.log").c_str());
    ASSERT_EQ(::symlink((m_dir / "real.log").c_str(), m_path.c_str()), 0);
    CRestartLog log(0, &CModelRoot::IsActCodePhysical);
    EXPECT_EQ(log.LoadLog(), 0x10023u);
    EXPECT_EQ(log.Put(9, "x", 1), 0x10023u);
}

TEST_F(RestartLogTest, AnotherUsersFileIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    WriteBytes(Record(9, {1}), 0600);
    ASSERT_EQ(::chown(m_path.c_str(), 65534, 65534), 0);
    CRestartLog log(0, &CModelRoot::IsActCodePhysical);
    EXPECT_EQ(log.LoadLog(), 0x1005Au);
}

TEST_F(RestartLogTest, PathWithoutWorkingDirectory) {
    std::free(g_currentDirectory);
    g_currentDirectory = nullptr;
    CRestartLog log(0, &CModelRoot::IsActCodePhysical);
    EXPECT_STREQ(log.GetPath(), "restart.log");
}

}  // namespace
