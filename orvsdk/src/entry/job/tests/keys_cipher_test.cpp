// The credential cipher of stored job records: its construction checked
// against the engine's Blowfish block by block with keys made by md5sum and
// openssl, the local key file, the control-record marks, the secret compare
// and the scrubbing of paths for logs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "crypto/engine_blowfish.h"
#include "entry/job/job_keys.h"
#include "entry/stub1man.h"
#include "testing/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using Stub_JobSupp::Stub_JobSupp_EncyptDecryptBuf;

constexpr const char* kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr uint8_t kIv[8] = {0x9e, 0x03, 0xd7, 0xb5, 0xa1, 0xc8, 0x42, 0x6f};

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Bytes FromHex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return b;
}

Bytes Sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>('a' + i * 7 % 26);
    }
    return b;
}

// The construction written out from single blocks: the whole blocks taken
// in reverse order, chained from the IV, the tail left alone.
Bytes Expected(const Bytes& key, const Bytes& plain) {
    CBlowfish cipher(static_cast<uint8_t>(key.size()));
    cipher.SetKey(key.data());
    const size_t whole = plain.size() & ~size_t{7};
    Bytes work(plain.rend() - static_cast<long>(whole), plain.rend());
    uint8_t chain[8];
    std::memcpy(chain, kIv, 8);
    for (size_t at = 0; at < whole; at += 8) {
        uint8_t block[8];
        for (int i = 0; i < 8; ++i) {
            block[i] = static_cast<uint8_t>(work[at + i] ^ chain[i]);
        }
        cipher.EncryptBlock(block, chain);
        std::memcpy(&work[at], chain, 8);
    }
    Bytes out = plain;
    std::memcpy(out.data(), work.data(), whole);
    return out;
}

class JobCipher : public testing::Test {
protected:
    void SetUp() override { UseDataFolder(m_dir.path()); }
    void TearDown() override {
        job_keys::ForgetLocalKey();
        CStubMan::FreeStubInitParams();
    }
    static void UseDataFolder(const std::string& folder) {
        _STUB_INIT_PARAMS params{};
        std::snprintf(params.dataDirectory, sizeof(params.dataDirectory), "%s", folder.c_str());
        CStubMan::FreeStubInitParams();
        CStubMan::KeepStubInitParams(&params);
        job_keys::ForgetLocalKey();
    }
    static Bytes Encrypt(Bytes data, const char* key = kGuid) {
        EXPECT_EQ(Stub_JobSupp_EncyptDecryptBuf(true, data.data(), data.size(), key), 0u);
        return data;
    }
    static Bytes Decrypt(Bytes data, const char* key = kGuid) {
        EXPECT_EQ(Stub_JobSupp_EncyptDecryptBuf(false, data.data(), data.size(), key), 0u);
        return data;
    }
    // The digest a tool prints first on its output line, as bytes.
    static Bytes ToolDigest(const std::string& command) {
        std::string out;
        EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
        const size_t eq = out.find("= ");
        std::string hex =
            eq == std::string::npos ? out.substr(0, out.find(' ')) : out.substr(eq + 2);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) {
            hex.pop_back();
        }
        return FromHex(hex);
    }

    TempDir m_dir;
};

TEST_F(JobCipher, OldKeyIsMd5OfTheTextAsMd5sumMakesIt) {
    ORV_REQUIRE_TOOL("md5sum");
    const Bytes key = ToolDigest("printf %s " + Quote(kGuid) + " | md5sum");
    ASSERT_EQ(key.size(), 16u);
    JobLegacyKeyScope legacy;
    for (size_t n : {8, 13, 32, 33, 276, 277}) {
        const Bytes plain = Sample(n);
        const Bytes sealed = Encrypt(plain);
        EXPECT_EQ(Hex(sealed.data(), n), Hex(Expected(key, plain).data(), n)) << n;
        EXPECT_EQ(Decrypt(sealed), plain) << n;
    }
    // No local key is needed, nor made, for the old one.
    EXPECT_NE(::access(job_keys::LocalKeyPath().c_str(), F_OK), 0);
}

TEST_F(JobCipher, LocalKeyIsHmacSha256OfTheTextAsOpensslMakesIt) {
    ORV_REQUIRE_TOOL("openssl");
    const Bytes plain = Sample(276);
    const Bytes sealed = Encrypt(plain);
    const std::string key = plat::testing::ReadFile(job_keys::LocalKeyPath());
    ASSERT_EQ(key.size(), 32u);
    const Bytes hmac = ToolDigest("printf %s " + Quote(kGuid) +
                                  " | openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                                  Hex(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    ASSERT_EQ(hmac.size(), 32u);
    EXPECT_EQ(Hex(sealed.data(), sealed.size()), Hex(Expected(hmac, plain).data(), plain.size()));
    EXPECT_EQ(Decrypt(sealed), plain);
}

// Our own vector under the old key: the engine's tables and key schedule
// are fixed, and records written by older files must stay readable.
TEST_F(JobCipher, OldKeyVectorStaysFixed) {
    JobLegacyKeyScope legacy;
    Bytes data(16);
    std::memcpy(data.data(), "s3cret-password!", 16);
    const Bytes sealed = Encrypt(data);
    EXPECT_EQ(Hex(sealed.data(), 16), "7bd94ebbc06e93b83c533261b03cb186");
}

TEST_F(JobCipher, LengthsTailsAndKeys) {
    struct Case {
        size_t length;
        size_t changed;  // leading bytes the cipher takes
    };
    for (const Case c :
         {Case{0, 0}, Case{7, 0}, Case{8, 8}, Case{13, 8}, Case{33, 32}, Case{257, 256}}) {
        const Bytes plain = Sample(c.length);
        const Bytes sealed = Encrypt(plain);
        EXPECT_EQ(Bytes(sealed.begin() + c.changed, sealed.end()),
                  Bytes(plain.begin() + c.changed, plain.end()))
            << c.length;
        if (c.changed > 0) {
            EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 8),
                      Bytes(plain.begin(), plain.begin() + 8))
                << c.length;
        }
        EXPECT_EQ(Decrypt(sealed), plain) << c.length;
    }
    // Another record's text, the old key and another data folder's key all
    // give other bytes.
    const Bytes plain = Sample(32);
    const Bytes mine = Encrypt(plain);
    EXPECT_NE(Encrypt(plain, "3f2504e0-4f89-11d3-9a0c-0305e82c3302"), mine);
    {
        JobLegacyKeyScope legacy;
        EXPECT_NE(Encrypt(plain), mine);
    }
    TempDir other;
    UseDataFolder(other.path());
    EXPECT_NE(Encrypt(plain), mine);
    UseDataFolder(m_dir.path());
    EXPECT_EQ(Encrypt(plain), mine);
    // An empty secret stays zeros both ways and needs no key: an export's
    // cleared fields must not read back as noise.
    TempDir fresh;
    UseDataFolder(fresh.path());
    Bytes zeros(33, 0);
    EXPECT_EQ(Encrypt(zeros), zeros);
    EXPECT_EQ(Decrypt(zeros), zeros);
    EXPECT_NE(::access(job_keys::LocalKeyPath().c_str(), F_OK), 0);
    UseDataFolder(m_dir.path());
    // Null data or key text changes nothing.
    Bytes same = plain;
    EXPECT_EQ(Stub_JobSupp_EncyptDecryptBuf(true, same.data(), same.size(), nullptr), 0u);
    EXPECT_EQ(same, plain);
    EXPECT_EQ(Stub_JobSupp_EncyptDecryptBuf(true, nullptr, 32, kGuid), 0u);
}

TEST_F(JobCipher, KeyFileIsPrivateAndKeptAcrossProcesses) {
    const Bytes sealed = Encrypt(Sample(40));
    struct stat st {};
    ASSERT_EQ(::lstat(job_keys::LocalKeyPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // Read back from the file, as a new process does.
    job_keys::ForgetLocalKey();
    EXPECT_EQ(Decrypt(sealed), Sample(40));

    // A key file that went away while records are under its key is written
    // again from the key in use, not made anew.
    const std::string key = plat::testing::ReadFile(job_keys::LocalKeyPath());
    ASSERT_EQ(::unlink(job_keys::LocalKeyPath().c_str()), 0);
    EXPECT_EQ(Encrypt(Sample(40)), sealed);
    EXPECT_EQ(plat::testing::ReadFile(job_keys::LocalKeyPath()), key);
    ASSERT_EQ(::lstat(job_keys::LocalKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    job_keys::ForgetLocalKey();
    EXPECT_EQ(Decrypt(sealed), Sample(40));

    // A key file put in its place is the one used from then on.
    const std::string other = m_dir / "other.key";
    plat::testing::WriteFile(other, std::string(32, 'o'));
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    ASSERT_EQ(::rename(other.c_str(), job_keys::LocalKeyPath().c_str()), 0);
    EXPECT_NE(Encrypt(Sample(40)), sealed);
}

// Processes starting together agree on one key: the file is linked into
// place whole, and the first one wins.
TEST_F(JobCipher, ConcurrentFirstUsesAgreeOnOneKey) {
    constexpr int kChildren = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            job_keys::ForgetLocalKey();
            Bytes b = Sample(16);
            uint32_t r = Stub_JobSupp_EncyptDecryptBuf(true, b.data(), b.size(), kGuid);
            const std::string out = Hex(b.data(), b.size());
            plat::testing::WriteFile(m_dir / ("out" + std::to_string(i)), r == 0 ? out : "fail");
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    job_keys::ForgetLocalKey();
    const Bytes mine = Encrypt(Sample(16));
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_EQ(plat::testing::ReadFile(m_dir / ("out" + std::to_string(i))),
                  Hex(mine.data(), 16))
            << i;
    }
    // No temporary file is left behind.
    std::string listing;
    RunShellStdout("ls -A " + Quote(m_dir.path()) + " | grep -c secrets", &listing);
    EXPECT_EQ(listing, "1\n");
}

TEST_F(JobCipher, UnsafeKeyFilesAreRefusedAndLeftAlone) {
    const std::string path = job_keys::LocalKeyPath();
    const std::string target = m_dir / "elsewhere";
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& target);
    };
    const Case cases[] = {
        {"a link to a missing file",
         [](const std::string& p, const std::string& t) {
             ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0);
         }},
        {"a link to a good key",
         [](const std::string& p, const std::string& t) {
             plat::testing::WriteFile(t, std::string(32, 'k'));
             ::chmod(t.c_str(), 0600);
             ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0);
         }},
        {"a key others may read",
         [](const std::string& p, const std::string&) {
             plat::testing::WriteFile(p, std::string(32, 'k'));
             ::chmod(p.c_str(), 0644);
         }},
        {"a short key",
         [](const std::string& p, const std::string&) {
             plat::testing::WriteFile(p, std::string(31, 'k'));
             ::chmod(p.c_str(), 0600);
         }},
        {"a folder", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        c.make(path, target);
        const std::string before = plat::testing::ReadFile(path);
        const std::string targetBefore = plat::testing::ReadFile(target);
        job_keys::ForgetLocalKey();
        Bytes data = Sample(33);
        EXPECT_EQ(Stub_JobSupp_EncyptDecryptBuf(true, data.data(), data.size(), kGuid),
                  kJdbErrCannotOpen)
            << c.what;
        // Nothing of the secret is left in the clear.
        EXPECT_EQ(data, Bytes(33, 0)) << c.what;
        EXPECT_EQ(job_keys::EnsureLocalKey(), kJdbErrCannotOpen) << c.what;
        EXPECT_EQ(plat::testing::ReadFile(path), before) << c.what;
        EXPECT_EQ(plat::testing::ReadFile(target), targetBefore) << c.what;
        RunShellStdout("rm -rf " + Quote(path) + " " + Quote(target));
    }
    // A missing data folder: no key, no clear text.
    UseDataFolder(m_dir / "missing");
    Bytes data = Sample(16);
    EXPECT_EQ(Stub_JobSupp_EncyptDecryptBuf(false, data.data(), data.size(), kGuid),
              kJdbErrCannotOpen);
    EXPECT_EQ(data, Bytes(16, 0));
}

TEST(JobKeyMarks, EachControlRecordHasItsOwnBit) {
    struct Case {
        job_keys::JobCtrl which;
        size_t size;
        size_t byte;
        uint8_t bit;
    };
    const Case cases[] = {
        {job_keys::JobCtrl::kData, 2327, 601, 0x10},  // bit 12 of the u16 at 600
        {job_keys::JobCtrl::kUnc, 1112, 88, 0x01},
        {job_keys::JobCtrl::kZuv, 1032, 8, 0x01},
        {job_keys::JobCtrl::kHistory, 176, 68, 0x01},
    };
    for (const Case& c : cases) {
        Bytes ctrl(c.size, 0xEE);
        ctrl[c.byte] = 0;
        EXPECT_FALSE(job_keys::IsLocalKeyed(c.which, ctrl.data(), ctrl.size())) << c.size;
        job_keys::MarkLocalKeyed(c.which, ctrl.data(), ctrl.size(), true);
        EXPECT_TRUE(job_keys::IsLocalKeyed(c.which, ctrl.data(), ctrl.size())) << c.size;
        Bytes expected(c.size, 0xEE);
        expected[c.byte] = c.bit;
        EXPECT_EQ(ctrl, expected) << c.size;
        job_keys::MarkLocalKeyed(c.which, ctrl.data(), ctrl.size(), false);
        EXPECT_FALSE(job_keys::IsLocalKeyed(c.which, ctrl.data(), ctrl.size())) << c.size;
        // A record too short to hold the mark is never marked.
        Bytes shortCtrl(c.byte, 0xFF);
        job_keys::MarkLocalKeyed(c.which, shortCtrl.data(), shortCtrl.size(), true);
        EXPECT_EQ(shortCtrl, Bytes(c.byte, 0xFF));
        EXPECT_FALSE(job_keys::IsLocalKeyed(c.which, shortCtrl.data(), shortCtrl.size()));
    }
    // A reader's key follows the mark, for as long as its scope lives.
    Bytes history(176, 0);
    {
        JobRecordKeyScope key(job_keys::JobCtrl::kHistory, history.data(), history.size());
        EXPECT_TRUE(key.Legacy());
        EXPECT_TRUE(JobLegacyKeyScope::Active());
    }
    EXPECT_FALSE(JobLegacyKeyScope::Active());
    job_keys::MarkLocalKeyed(job_keys::JobCtrl::kHistory, history.data(), history.size(), true);
    {
        JobRecordKeyScope key(job_keys::JobCtrl::kHistory, history.data(), history.size());
        EXPECT_FALSE(JobLegacyKeyScope::Active());
    }
    uint16_t flags = 0;
    Bytes data(2327, 0);
    job_keys::MarkLocalKeyed(job_keys::JobCtrl::kData, data.data(), data.size(), true);
    std::memcpy(&flags, &data[600], 2);
    EXPECT_EQ(flags, job_keys::kDataCtrlLocalKey);
}

TEST(JobSecretCompare, FieldTexts) {
    struct Case {
        const char* stored;  // padded with zeros to 33 bytes
        const char* given;
        bool equal;
    };
    const std::string longest(32, 'p');
    const std::string tooLong(33, 'p');
    const Case cases[] = {
        {"hunter2", "hunter2", true},
        {"hunter2", "hunter3", false},
        {"hunter2", "hunter", false},
        {"hunter", "hunter2", false},
        {"", "", true},
        {"", "x", false},
        {"x", "", false},
        {longest.c_str(), longest.c_str(), true},
    };
    for (const Case& c : cases) {
        char field[33] = {};
        std::memcpy(field, c.stored, std::strlen(c.stored));
        EXPECT_EQ(job_keys::SecretTextEquals(field, sizeof(field), c.given), c.equal)
            << c.stored << " / " << c.given;
    }
    // Bytes past the stored text's end do not count; a text that cannot fit
    // the field never matches.
    char field[33] = {};
    std::memcpy(field, "abc\0garbage", 11);
    EXPECT_TRUE(job_keys::SecretTextEquals(field, sizeof(field), "abc"));
    std::memset(field, 'p', sizeof(field));
    EXPECT_FALSE(job_keys::SecretTextEquals(field, sizeof(field), tooLong.c_str()));
    EXPECT_TRUE(job_keys::SecretEquals("abcd", "abcd", 4));
    EXPECT_FALSE(job_keys::SecretEquals("abcd", "abce", 4));
}

TEST(JobLogPaths, CredentialsLeaveLoggedPaths) {
    struct Case {
        const char* path;
        const char* logged;
    };
    const Case cases[] = {
        {"//server/share/dir", "//server/share/dir"},
        {"//bob:pa55@server/share", "//***@server/share"},
        {"\\\\bob:pa55@server\\share", "\\\\***@server\\share"},
        {"ftp://bob:pa55@host/dir/a@b", "ftp://***@host/dir/a@b"},
        {"sftp://u:p@w@host:22/x", "sftp://***@host:22/x"},
        {"ftp://host/dir", "ftp://host/dir"},
        {"/Users/bob/mail@home/x", "/Users/bob/mail@home/x"},
        {"//server/share??apw=secret", "//server/share??apw=***"},
        {"sftp://host/x?prv=/k/id_rsa;pas=phrase", "sftp://host/x?prv=***;pas=***"},
        {"/data/compass=1", "/data/compass=1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(job_keys::ScrubPathForLog(c.path), c.logged) << c.path;
    }
    EXPECT_EQ(job_keys::ScrubPathForLog(nullptr), "");
}

}  // namespace
