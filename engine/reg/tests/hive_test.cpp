/*
 * Checks the reg calls against the hivex tools by giving both the same hive bytes and comparing
 * what they list. Hives are opened through a MemFile, whose bytes and write count show what
 * reached the file. The larger fixture is a minimal hive filled by hivexregedit, so reading is
 * tested on data the reg code did not write. Edits are made twice, once through reg calls and once
 * as a .reg merge, and the two exports must agree. The last tests cover interrupted flushes and
 * hives whose header sequence numbers differ, which must refuse changes.
 */
#include <gtest/gtest.h>

#include <random>

#include "hive_support.h"
#include "testing/sha256.h"

namespace reg_test {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Byte i is (i * 7 + seed) mod 256, so HexList(4, 3) is 03,0a,11,18. Different seeds keep the
// values of one key distinguishable.
std::string HexList(size_t n, uint32_t seed) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", uint8_t(i * 7 + seed));
        s += buf;
    }
    return s;
}

// The hive most tests start from: hivexregedit fills our minimal hive.
std::string FixtureReg() {
    std::string r;
    // The terminator belongs to the stored string: eight letters and a nul make 18 bytes.
    Bytes lanman = Utf16("LanmanNT", true);
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n";
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control]\n\n";
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\ProductOptions]\n";
    r += "\"ProductType\"=hex(1):" + HexBytes(lanman.data(), uint32_t(lanman.size())) + "\n\n";
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n";
    // Each backslash of the name is escaped twice, for C++ and for the .reg text: four here are
    // two in the file and one in the hive.
    r += "\"\\\\DosDevices\\\\C:\"=hex:" + HexList(12, 1) + "\n";
    r += "\"\\\\??\\\\Volume{1}\"=hex:" + HexList(24, 2) + "\n";
    r += "@=\"default\"\n\n";
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Ключи]\n\n";
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Ключи\\Подключ]\n\"Значение\"=dword:00000007\n\n";
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Sizes]\n";
    // The hive format keeps data of up to four bytes inside the value record, so "four" and "five"
    // fall on either side of that limit, and "zero" has no data at all.
    r += "\"zero\"=hex:\n\"four\"=hex:" + HexList(4, 3) + "\n\"five\"=hex:" + HexList(5, 4) +
         "\n\"max\"=hex:" + HexList(16344, 5) + "\n\"big\"=hex:" + HexList(40000, 6) + "\n";
    // Builds one, nul, two, nul and a final nul: 8 + 8 + 2 = 18 bytes, the layout of a
    // REG_MULTI_SZ list.
    Bytes multi = Utf16("one");
    Bytes two = Utf16("two", true);
    multi.push_back(0);
    multi.push_back(0);
    multi.insert(multi.end(), two.begin(), two.end());
    multi.push_back(0);
    multi.push_back(0);
    r += "\"multi\"=hex(7):" + HexBytes(multi.data(), uint32_t(multi.size())) + "\n";
    r += "\"qword\"=hex(b):01,02,03,04,05,06,07,08\n\n";
    r += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Many]\n\n";
    // Four digits give all names seven characters, Sub0000 to Sub1099; the edit test passes that
    // length when it opens them.
    for (int i = 0; i < 1100; ++i) {
        char buf[96];
        snprintf(buf, sizeof buf, "[HKEY_LOCAL_MACHINE\\SYSTEM\\Many\\Sub%04d]\n\n", i);
        r += buf;
    }
    return r;
}

// The services and the temporary directory are members, so they outlive the MemFile objects and
// handles made inside a test body.
class HiveTest : public ::testing::Test {
protected:
    void SetUp() override {}

    // The hivex-made fixture, built once per test that needs it.
    bool MakeFixture(uint32_t minor, const std::string& name, const std::string& regText) {
        // The path stays in m_path, so a test can read the file back and run the tools on it.
        m_path = m_dir / name;
        plat::testing::WriteFile(m_path, Str(MinimalHive(minor)));
        return Merge(m_path, regText, m_dir.path());
    }

    // The handle is null when RegInit fails, and EXPECT does not stop the test, so callers that go
    // on to use it check it first. f must outlive the handle, since closing can still write to it.
    reg::HREG Open(MemFile& f, bool readOnly = false) {
        reg::HREG h = nullptr;
        EXPECT_EQ(reg::RegInit(&f, &h, readOnly), api::kOk);
        return h;
    }

    testing_services::EngineServices m_s;
    plat::testing::TempDir m_dir;
    std::string m_path;
};

TEST_F(HiveTest, MinimalHiveIsAcceptedByHivex) {
    ORV_REQUIRE_TOOL("hivexsh");
    std::string p = m_dir / "min.hiv";
    plat::testing::WriteFile(p, Str(MinimalHive()));
    std::string out;
    EXPECT_EQ(RunShell("printf 'ls\\nlsval\\n' | hivexsh " + Quote(p), &out), 0) << out;
    MemFile f(m_s, MinimalHive());
    reg::HREG h = Open(f);
    reg::RegStatus st{};
    EXPECT_EQ(reg::CheckReg(h, &st), api::kOk);
    EXPECT_EQ(st.bins, 1u);
    EXPECT_EQ(st.keys, 1u);
    EXPECT_EQ(st.usedBytes, 84u + 44u);
    EXPECT_EQ(reg::RegClose(h), api::kOk);
    // Opening, checking and closing an unedited hive must not touch the file.
    EXPECT_EQ(f.writes, 0u);
}

TEST_F(HiveTest, ReadsEqualHivexExport) {
    ORV_REQUIRE_TOOL("hivexregedit", "hivexget");
    ASSERT_TRUE(MakeFixture(3, "fix.hiv", FixtureReg()));
    // Kept for the end of the test, where the file must still hold exactly these bytes.
    const std::string before = plat::testing::ReadFile(m_path);
    MemFile f(m_s, Vec(before));
    reg::HREG h = Open(f);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(OurExport(h), HivexExport(m_path));

    reg::RegStatus st{};
    EXPECT_EQ(reg::CheckReg(h, &st), api::kOk);
    // The nine others are the root, ControlSet001, Control, ProductOptions, MountedDevices, the
    // two Cyrillic keys, Sizes and Many.
    EXPECT_EQ(st.keys, 1100u + 9u);
    EXPECT_TRUE(reg::IsRegNTServer(h));

    // Path forms and single values against hivexget.
    reg::HKEY a, b, c;
    // One leading or one trailing backslash and the letter case make no difference: both paths
    // give the same key.
    EXPECT_EQ(reg::OpenRegKey(h, 0, "\\MountedDevices", false, 15, &a), api::kOk);
    EXPECT_EQ(reg::OpenRegKey(h, 0, "mounteddevices\\", false, 15, &b), api::kOk);
    EXPECT_EQ(a, b);
    // A lone backslash names the key the search starts from, here MountedDevices and not the root.
    EXPECT_EQ(reg::OpenRegKey(h, a, "\\", false, 1, &c), api::kOk);
    EXPECT_EQ(c, a);
    EXPECT_EQ(reg::OpenRegKey(h, 0, "Many\\\\Sub0001", false, 14, &c), reg::kErrKeyNotFound);
    EXPECT_EQ(reg::OpenRegKey(h, 0, "Many\\sub1099", false, 12, &c), api::kOk);
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    // Here "@" selects the default value, whose stored name is empty. The data comes back with its
    // terminating nul.
    EXPECT_EQ(reg::QueryRegValue(h, a, "@", false, 1, &data, &size, &type), api::kOk);
    EXPECT_EQ(Bytes(data, data + size), Utf16("default", true));
    reg::HKEY sizes;
    ASSERT_EQ(reg::OpenRegKey(h, 0, "Sizes", false, 5, &sizes), api::kOk);
    ASSERT_EQ(reg::QueryRegValue(h, sizes, "big", false, 3, &data, &size, &type), api::kOk);
    std::string got;
    // od prints without offsets (-An) and without folding repeated lines (-v); with blanks and
    // newlines removed, two digits per byte remain to compare.
    ASSERT_EQ(RunShellStdout("hivexget " + Quote(m_path) +
                                 " '\\Sizes' big | od -An -tx1 -v | "
                                 "tr -d ' \\n'",
                             &got),
              0);
    std::string ours;
    char hx[3];
    for (uint32_t i = 0; i < size; ++i) {
        snprintf(hx, sizeof hx, "%02x", data[i]);
        ours += hx;
    }
    EXPECT_EQ(ours, got);
    uint32_t dw;
    reg::HKEY cyr;
    Bytes cyrPath = Utf16("Ключи\\Подключ");
    // The length of a wide path counts 16-bit units, hence the division: 5 + 1 + 7 = 13 units in
    // 26 bytes.
    ASSERT_EQ(reg::OpenRegKey(h, 0, cyrPath.data(), true, uint32_t(cyrPath.size() / 2), &cyr),
              api::kOk);
    // The stored name is in mixed case, so this lookup succeeds only if case is ignored for
    // Cyrillic letters too.
    Bytes cyrVal = Utf16("ЗНАЧЕНИЕ");
    EXPECT_EQ(reg::GetRegDWORD(h, cyr, cyrVal.data(), true, 8, &dw), api::kOk);
    EXPECT_EQ(dw, 7u);
    // The value exists and has four bytes, but its type is binary, and GetRegDWORD refuses it.
    EXPECT_EQ(reg::GetRegDWORD(h, sizes, "four", false, 4, &dw), reg::kErrKeyNotFound);

    // Open and close without edits writes nothing.
    EXPECT_EQ(reg::RegClose(h), api::kOk);
    EXPECT_EQ(f.writes, 0u);
    EXPECT_EQ(Str(f.bytes), before);
}

// One edit script applied by us and, as a .reg merge, by hivexregedit.
TEST_F(HiveTest, EditsMatchHivexAndPassItsChecks) {
    ORV_REQUIRE_TOOL("hivexregedit", "hivexsh");
    ASSERT_TRUE(MakeFixture(3, "fix.hiv", FixtureReg()));
    const std::string base = plat::testing::ReadFile(m_path);
    std::string theirs = m_dir / "theirs.hiv";
    // Both sides start from the same bytes, so any difference in the final exports comes from the
    // edits.
    plat::testing::WriteFile(theirs, base);

    MemFile f(m_s, Vec(base));
    reg::HREG h = Open(f);
    ASSERT_NE(h, nullptr);
    reg::HKEY md, sizes, many, k;
    ASSERT_EQ(reg::OpenRegKey(h, 0, "MountedDevices", false, 14, &md), api::kOk);
    ASSERT_EQ(reg::OpenRegKey(h, 0, "Sizes", false, 5, &sizes), api::kOk);
    ASSERT_EQ(reg::OpenRegKey(h, 0, "Many", false, 4, &many), api::kOk);
    std::string edit;

    // Bytes changed in place through the returned pointer.
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    ASSERT_EQ(reg::QueryRegValue(h, md, "\\??\\Volume{1}", false, 13, &data, &size, &type),
              api::kOk);
    ASSERT_EQ(size, 24u);
    // The first byte, 02, becomes fd.
    const_cast<uint8_t*>(data)[0] ^= 0xFF;
    Bytes vol(data, data + size);
    // The byte was changed through the pointer, past the reg calls, so the hive has to be told
    // that it holds unsaved changes.
    reg::SetRegDirty(h, true);
    edit += "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n\"\\\\??\\\\Volume{1}\"=hex:" +
            HexBytes(vol.data(), size) + "\n";
    // Four bytes over a 12-byte value.
    EXPECT_EQ(reg::SetValue(h, md, "\\DosDevices\\C:", false, 14, reg::REG_BINARY, "abcd", 4),
              api::kOk);
    // 61 to 64 are the letters abcd. The line needs no heading of its own, as it follows the value
    // above under MountedDevices.
    edit += "\"\\\\DosDevices\\\\C:\"=hex:61,62,63,64\n";
    // The "@" value replaced; a new value named with non-Latin letters.
    Bytes def = Utf16("new", true);
    EXPECT_EQ(reg::SetValue(h, md, "@", false, 1, reg::REG_SZ, def.data(), uint32_t(def.size())),
              api::kOk);
    edit += "@=hex(1):" + HexBytes(def.data(), uint32_t(def.size())) + "\n\n";
    // Deletions.
    EXPECT_EQ(reg::DelRegValue(h, sizes, "big", false, 3), api::kOk);
    EXPECT_EQ(reg::DelRegValue(h, sizes, "five", false, 4), api::kOk);
    // A second deletion must report the missing value, not succeed quietly.
    EXPECT_EQ(reg::DelRegValue(h, sizes, "five", false, 4), reg::kErrValueNotFound);
    // In .reg text a minus sign after the equals sign deletes a value, and one before the key name
    // deletes the key.
    edit += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Sizes]\n\"big\"=-\n\"five\"=-\n";
    EXPECT_EQ(reg::SetValue(h, sizes, "max", false, 3, reg::REG_BINARY, "12345678", 8), api::kOk);
    edit += "\"max\"=hex:31,32,33,34,35,36,37,38\n\n";
    // Every third key from 0 to 1098 goes, 367 in all, which leaves gaps throughout the subkey
    // list.
    for (int i = 0; i < 1100; i += 3) {
        char name[16];
        snprintf(name, sizeof name, "Sub%04d", i);
        ASSERT_EQ(reg::OpenRegKey(h, many, name, false, 7, &k), api::kOk);
        ASSERT_EQ(reg::DelRegKey(h, k), api::kOk) << name;
        edit += "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Many\\" + std::string(name) + "]\n\n";
    }
    // 600 subkeys under one key of a minor-3 hive: lf becomes li.
    reg::HKEY grow;
    ASSERT_EQ(reg::AddRegKey(h, 0, "Grow", false, 4, &grow), api::kOk);
    // The name differs only in case, so it counts as a duplicate.
    EXPECT_EQ(reg::AddRegKey(h, 0, "grow", false, 4, &k), api::kErrExists);
    edit += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Grow]\n\n";
    for (int i = 599; i >= 0; --i) {
        char name[16];
        // 7 and 600 share no factor, so each number from 0 to 599 comes up once. The order starts
        // K593, K586, K579, and later names have to be inserted between existing ones.
        snprintf(name, sizeof name, "K%03d", (i * 7) % 600);
        ASSERT_EQ(reg::AddRegKey(h, grow, name, false, 4, &k), api::kOk) << name;
        edit += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Grow\\" + std::string(name) + "]\n\n";
    }
    reg::RegStatus st{};
    EXPECT_EQ(reg::CheckReg(h, &st), api::kOk);
    // The file bytes are read only after the close, which writes out the pending edits.
    EXPECT_EQ(reg::RegClose(h), api::kOk);

    ASSERT_TRUE(Merge(theirs, edit, m_dir.path()));
    std::string mine = m_dir / "mine.hiv";
    plat::testing::WriteFile(mine, Str(f.bytes));
    // The exports are compared, not the files: two writers may place the same keys and values
    // differently.
    EXPECT_EQ(HivexExport(mine), HivexExport(theirs));
    std::string out;
    // The exit code is that of wc, the last command in the pipe, so the line count is what proves
    // that hivexsh listed the keys.
    EXPECT_EQ(RunShell("printf 'cd Grow\\nls\\n' | hivexsh " + Quote(mine) + " | wc -l", &out), 0);
    EXPECT_EQ(out, "600\n");
    // This step is skipped where Python or its hivex module is not installed.
    if (plat::testing::HaveTool("/usr/bin/python3") &&
        RunShell("/usr/bin/python3 -c 'import hivex'") == 0) {
        std::string walk =
            "import hivex,sys\n"
            "h=hivex.Hivex(sys.argv[1])\n"
            "n=0\n"
            "def w(x):\n"
            "  global n\n"
            "  n+=1\n"
            "  for v in h.node_values(x): h.value_value(v)\n"
            "  for c in h.node_children(x): w(c)\n"
            "w(h.root())\n"
            "print(n)\n";
        plat::testing::WriteFile(m_dir / "walk.py", walk);
        EXPECT_EQ(RunShellStdout("/usr/bin/python3 " + Quote(m_dir / "walk.py") + " " + Quote(mine),
                                 &out),
                  0);
        // 1109 keys at the start, less 367 deleted, plus Grow and its 600 subkeys: 1343.
        EXPECT_EQ(out, std::to_string(9 + 1100 - 367 + 1 + 600) + "\n");
    }
    // Our reload agrees and checks clean.
    MemFile again(m_s, f.bytes);
    reg::HREG h2 = Open(again);
    EXPECT_EQ(reg::CheckReg(h2, nullptr), api::kOk);
    EXPECT_EQ(OurExport(h2), HivexExport(mine));
    EXPECT_EQ(reg::RegClose(h2), api::kOk);
    // Closing the reloaded hive must leave its bytes as they were.
    EXPECT_EQ(again.bytes, f.bytes);
}

// A flush cut after any write leaves the old hive, the new one, or one whose
// sequence numbers differ, which then opens read-only and refuses changes.
TEST_F(HiveTest, FlushCutAfterEveryWrite) {
    Bytes start = MinimalHive(5);
    Bytes after;
    {
        MemFile f(m_s, start);
        reg::HREG h = Open(f);
        for (int i = 0; i < 40; ++i) {
            std::string n = "Key" + std::to_string(i);
            reg::HKEY k;
            ASSERT_EQ(reg::AddRegKey(h, 0, n.data(), false, uint32_t(n.size()), &k), api::kOk);
            ASSERT_EQ(
                reg::SetValue(h, k, "v", false, 1, reg::REG_BINARY, HexList(4000, 1).data(), 4000),
                api::kOk);
        }
        EXPECT_EQ(reg::RegClose(h), api::kOk);
        after = f.bytes;
    }
    // The edit under test: deletions that empty the last bins, and one change.
    auto edit = [&](MemFile& f) {
        reg::HREG h = nullptr;
        if (reg::RegInit(&f, &h, false) != api::kOk) {
            return reg::Result(api::kErrFailed);
        }
        for (int i = 10; i < 40; ++i) {
            std::string n = "Key" + std::to_string(i);
            reg::HKEY k;
            EXPECT_EQ(reg::OpenRegKey(h, 0, n.data(), false, uint32_t(n.size()), &k), api::kOk);
            EXPECT_EQ(reg::DelRegValue(h, k, "v", false, 1), api::kOk);
            EXPECT_EQ(reg::DelRegKey(h, k), api::kOk);
        }
        reg::HKEY k;
        EXPECT_EQ(reg::OpenRegKey(h, 0, "Key3", false, 4, &k), api::kOk);
        EXPECT_EQ(reg::SetValue(h, k, "v", false, 1, reg::REG_DWORD, "wxyz", 4), api::kOk);
        return reg::RegClose(h);
    };
    MemFile full(m_s, after);
    ASSERT_EQ(edit(full), api::kOk);
    ASSERT_LT(full.bytes.size(), after.size()) << "the last bins are cut";
    // An uncut run gives both the number of writes to try and the bytes of the finished hive.
    const uint32_t total = full.writes;
    ASSERT_GE(total, 4u);
    // The loop includes total itself: that run is not cut and is the one that must succeed.
    for (uint32_t k = 0; k <= total; ++k) {
        MemFile f(m_s, after);
        f.cutAfter = k;
        reg::Result r = edit(f);
        EXPECT_EQ(r == api::kOk, k == total) << k;
        // The two sequence numbers lie at offsets 4 and 8 of the hive header.
        uint32_t seq1 = base::LoadLe32(f.bytes.data() + 4);
        uint32_t seq2 = base::LoadLe32(f.bytes.data() + 8);
        bool old = f.bytes == after;
        // Only the length of the finished hive is compared, since a cut before the file is
        // shortened leaves old bytes behind it. min keeps the range inside a shorter file.
        bool fresh =
            Bytes(f.bytes.begin(), f.bytes.begin() + std::min(f.bytes.size(), full.bytes.size())) ==
                full.bytes &&
            seq1 == seq2;
        EXPECT_TRUE(old || fresh || seq1 != seq2) << k;
        // A torn state is told by its sequence numbers alone (hivex reads them
        // as it finds them); the whole states must read in hivex too.
        if (seq1 == seq2 && plat::testing::HaveTool("hivexsh")) {
            std::string cut = m_dir / "cut.hiv";
            plat::testing::WriteFile(cut, Str(f.bytes));
            std::string out;
            // Key3 is in both the old and the new hive, so the same commands work on either.
            EXPECT_EQ(RunShell("printf 'cd Key3\\nlsval\\n' | hivexsh " + Quote(cut), &out), 0)
                << k << " " << out;
        }
        MemFile re(m_s, f.bytes);
        reg::HREG h = nullptr;
        // Even a torn hive must open, so that it can still be read.
        ASSERT_EQ(reg::RegInit(&re, &h, false), api::kOk) << k;
        if (seq1 != seq2) {
            EXPECT_TRUE(reg::IsRegReadOnly(h));
            // Clearing the read-only flag must not lift the refusal.
            reg::SetRegReadOnly(h, false);
            reg::HKEY nk;
            EXPECT_EQ(reg::AddRegKey(h, 0, "x", false, 1, &nk), reg::kErrHiveReadOnly);
        } else {
            EXPECT_EQ(reg::CheckReg(h, nullptr), api::kOk) << k;
        }
        EXPECT_EQ(reg::RegClose(h), api::kOk);
        EXPECT_EQ(re.writes, 0u);
    }
}

TEST_F(HiveTest, UnequalSequenceNumbersRefuseEveryChange) {
    Bytes b = MinimalHive();
    base::StoreLe32(b.data() + 4, 5);
    base::StoreLe32(b.data() + 8, 7);
    // The header bytes were changed by hand, so its checksum has to be renewed; otherwise the hive
    // would differ in more than its sequence numbers.
    FixChecksum(b);
    MemFile f(m_s, b);
    reg::HREG h = Open(f);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(reg::IsRegReadOnly(h));
    reg::SetRegReadOnly(h, false);
    EXPECT_TRUE(reg::IsRegReadOnly(h));
    reg::HKEY k;
    EXPECT_EQ(reg::AddRegKey(h, 0, "a", false, 1, &k), reg::kErrHiveReadOnly);
    EXPECT_EQ(reg::SetValue(h, 0, "v", false, 1, reg::REG_DWORD, "abcd", 4), reg::kErrHiveReadOnly);
    EXPECT_EQ(reg::DelRegValue(h, 0, "v", false, 1), reg::kErrHiveReadOnly);
    EXPECT_EQ(reg::DelRegKey(h, 0), reg::kErrHiveReadOnly);
    // Even when marked as changed, the hive is not written: the flush reports success and the
    // write count stays 0.
    reg::SetRegDirty(h, true);
    EXPECT_EQ(reg::FlushReg(h), api::kOk);
    EXPECT_EQ(reg::RegClose(h), api::kOk);
    EXPECT_EQ(f.writes, 0u);
    EXPECT_EQ(f.bytes, b);
}

}  // namespace
}  // namespace reg_test
