// Volume information on a small mkntfs volume: label, serial and dirty
// state read and written, checked with ntfslabel, ntfsinfo, fsntfsinfo,
// ntfsfix and ntfsresize; both boot sectors equal with a right checksum;
// a device cut after every write count; refusals write nothing; a
// hibernated Windows keeps the volume read-only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Strips newlines and spaces from the end only, so a value printed with leading blanks keeps them.
// Shell output ends in a newline that would spoil an exact comparison.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The field of a "Key: value" line.
std::string Field(const std::string& text, const std::string& key) {
    // The first occurrence of the key that has a colon after it wins, so the same words inside
    // running text are passed over. From "Volume Flags: 0x0001 DIRTY" the key "Volume Flags" gives
    // "0x0001 DIRTY".
    size_t at = text.find(key);
    while (at != std::string::npos) {
        // Blanks between key and colon are allowed, since some tools pad their columns there.
        size_t c = text.find_first_not_of(" \t", at + key.size());
        if (c != std::string::npos && text[c] == ':') {
            const size_t end = text.find('\n', c);
            const size_t v = text.find_first_not_of(" \t", c + 1);
            // A value that would start at or past the line end belongs to a later line, so the
            // field counts as empty. On a last line without a newline end is npos, and substr
            // simply runs to the end of the text.
            return v == std::string::npos || v >= end ? "" : Trim(text.substr(v, end - v));
        }
        at = text.find(key, at + 1);
    }
    return "";
}

// Reads in host byte order, which matches the little-endian disk fields on a little-endian
// machine. memcpy avoids an unaligned load; the caller must make sure that at + 4 bytes exist.
uint32_t Load32(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The three images are built once for the suite and shared. A test that writes must work on a
// Copy; only the read-only information test mounts a shared image directly.
class StateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        // Builds an 8 MiB volume labelled "Old" with one file "f". A non-empty hiber also adds
        // hiberfil.sys, whose first bytes are that text.
        auto make = [](const std::string& path, const std::string& hiber) {
            ntfs_test::ImageSpec spec;
            spec.bytes = 8ull << 20;
            spec.extra = "-L Old";
            if (!ntfs_test::MakeNtfsImage(path, spec))
                return false;
            if (!ntfs_test::NtfsCopyIn(path, "f", 20000, 7))
                return false;
            if (hiber.empty())
                return true;
            const std::string src = path + ".hiber";
            // Four bytes of text plus 8192 of filler make 8196 bytes, too many to be stored inside
            // the file record, so the contents lie in clusters of their own.
            std::string data = hiber + std::string(8192, 'x');
            return plat::testing::WriteFile(src, data) &&
                   RunShell("ntfscp -f " + Quote(path) + " " + Quote(src) + " hiberfil.sys") == 0;
        };
        plain_ = *dir_ / "plain.img";
        hibr_ = *dir_ / "hibr.img";
        wake_ = *dir_ / "wake.img";
        // A failed build is signalled by an empty plain_, which SetUp asserts on. The first
        // failure stops the remaining builds.
        if (!make(plain_, "") || !make(hibr_, "HIBR") || !make(wake_, "wake"))
            plain_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // The tool check has to come before the assertion: without mkntfs the build has failed
        // too, and the test should be skipped then, not reported as broken.
        if (RunShell("command -v mkntfs >/dev/null && command -v ntfslabel >/dev/null") != 0)
            GTEST_SKIP() << "ntfs-3g tools missing";
        ASSERT_FALSE(plain_.empty());
    }

    // cp overwrites an existing target, so the loops over k can reuse one name and still start
    // from an untouched image each round.
    std::string Copy(const std::string& from, const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(from) + " " + Quote(path)));
        return path;
    }

    using Mounted = ntfs_test::MountedVolume;

    std::string Label(Mounted& m) {
        // Zeroed, so a failed call yields an empty label. 128 UTF-16 units need at most 384 bytes
        // of UTF-8 plus the terminator, which fits in 600.
        char text[600] = {};
        EXPECT_EQ(0u, m.vol->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                           kNameUtf8, text, sizeof(text), nullptr, nullptr));
        return text;
    }

    // Both boot sectors equal, with the checksum of their first 80 bytes.
    void ExpectBootsSound(const std::string& image) {
        const std::string bytes = plat::testing::ReadFile(image);
        // Two whole sectors are the least for which the first and the last 512 bytes do not
        // overlap.
        ASSERT_GE(bytes.size(), 1024u);
        const std::string first = bytes.substr(0, 512);
        // NTFS keeps the backup boot sector in the last sector of the volume, which here is the
        // end of the image.
        const std::string last = bytes.substr(bytes.size() - 512);
        EXPECT_EQ(first, last);
        uint32_t sum = 0;
        // Adds 0x50 / 4 = 20 words modulo 2^32. The serial number at 0x48 is inside that range, so
        // a new serial without a new checksum fails here.
        for (size_t i = 0; i < 0x50; i += 4)
            sum += Load32(first, i);
        EXPECT_EQ(sum, Load32(first, 0x50));
    }

    void ExpectToolsClean(const std::string& image) {
        std::string out;
        // Both tools only inspect: -n keeps ntfsfix from writing and --info keeps ntfsresize from
        // resizing.
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("inconsistent")) << out;
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string plain_, hibr_, wake_;
    testing_services::EngineServices m_env;
};

TEST_F(StateTest, InformationReadsWhatTheToolsPrint) {
    std::string info;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -m " + Quote(plain_) + " 2>/dev/null", &info));
    Mounted m(m_env, plain_, true);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    uint64_t freeClusters = 0, total = 0;
    uint32_t cluster = 0, sector = 0, serialLength = 0;
    uint8_t serial[8] = {};
    // Starts at a value other than the expected one, so the check for kVolumeClean shows that the
    // call really filled it in.
    VolumeState state = kVolumeUnchanged;
    char label[64] = {};
    ASSERT_EQ(0u, m.vol->GetVolumeInfo(&freeClusters, &total, &cluster, serial, 8, &serialLength,
                                       kNameUtf8, label, sizeof(label), &state, &sector));
    EXPECT_EQ(Field(info, "Volume Size in Clusters"), std::to_string(total));
    EXPECT_EQ(Field(info, "Cluster Size"), std::to_string(cluster));
    EXPECT_EQ(Field(info, "Sector Size"), std::to_string(sector));
    EXPECT_STREQ("Old", label);
    EXPECT_EQ(kVolumeClean, state);
    EXPECT_EQ(8u, serialLength);
    uint64_t s = 0;
    std::memcpy(&s, serial, 8);
    EXPECT_EQ(m.vol->m_Serial, s);
    EXPECT_GT(freeClusters, 0u);
    EXPECT_LT(freeClusters, total);
    // UTF-16 and a short buffer.
    uint16_t wide[3] = {};
    // "Old" with its terminator needs four units and only three fit. The call still succeeds and
    // cuts the text to "Ol" and a zero.
    ASSERT_EQ(0u, m.vol->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf16,
                                       wide, sizeof(wide), nullptr, nullptr));
    EXPECT_EQ(uint16_t('O'), wide[0]);
    EXPECT_EQ(0, wide[2]);
    // Unlike a label, a serial is not cut: four bytes of room for eight are refused.
    EXPECT_EQ(api::kErrBufferTooSmall,
              m.vol->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 4, nullptr, 0, nullptr, 0,
                                   nullptr, nullptr));
}

TEST_F(StateTest, LabelSerialAndDirtyReachTheDisk) {
    const std::string image = Copy(plain_, "set.img");
    // Hash of the file's contents before any change, compared again after the label and serial are
    // set to show that file data was left alone.
    const std::string fileSum = Trim([&] {
        std::string o;
        RunShellStdout("ntfscat " + Quote(image) + " f | sha256sum", &o);
        return o;
    }());
    // Every byte differs, so a swapped byte order would show in what fsntfsinfo prints.
    const uint64_t serial = 0x1122334455667788ull;
    {
        // The inner scope ends the mount before outside tools open the image. The checks inside it
        // see the volume's memory, those after it the disk.
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        ASSERT_EQ(0u, m.vol->SetVolumeInfo(&serial, 8, kNameUtf8, "NewLabel", kVolumeUnchanged))
            << m_env.Lines();
        EXPECT_EQ("NewLabel", Label(m));
        EXPECT_EQ(serial, m.vol->m_Serial);
    }
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfslabel " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("NewLabel", Trim(out));
    ASSERT_EQ(0, RunShellStdout("fsntfsinfo " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("1122334455667788", Field(out, "Serial number"));
    ExpectBootsSound(image);
    ExpectToolsClean(image);
    std::string sum;
    RunShellStdout("ntfscat " + Quote(image) + " f | sha256sum", &sum);
    EXPECT_EQ(fileSum, Trim(sum));

    // Dirty and clean again; the label may also be emptied.
    {
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        EXPECT_EQ("NewLabel", Label(m));
        // A null serial and a null label ask for the state alone to change. An empty string is
        // different: further down it erases the label.
        ASSERT_EQ(0u, m.vol->SetVolumeInfo(nullptr, 0, 0, nullptr, kVolumeDirty));
    }
    // ntfsinfo needs -f here because it declines to open a volume marked dirty.
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -f -m " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("0x0001 DIRTY", Field(out, "Volume Flags"));
    {
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        VolumeState state = kVolumeUnchanged;
        ASSERT_EQ(0u, m.vol->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                           nullptr, 0, &state, nullptr));
        EXPECT_EQ(kVolumeDirty, state);
        ASSERT_EQ(0u, m.vol->SetVolumeInfo(nullptr, 0, kNameUtf8, "", kVolumeClean));
    }
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -f -m " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("0x0000", Field(out, "Volume Flags"));
    ASSERT_EQ(0, RunShellStdout("ntfslabel " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("", Trim(out));
    ExpectToolsClean(image);
}

TEST_F(StateTest, LongLabelIsStoredAsCutAndKeptSo) {
    const std::string image = Copy(plain_, "long.img");
    const std::string label(200, 'L');
    {
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        // 200 characters are accepted without an error and 128 are kept. The label read back from
        // memory and the one ntfslabel prints must both be the cut one.
        ASSERT_EQ(0u, m.vol->SetVolumeInfo(nullptr, 0, kNameUtf8, label.c_str(), kVolumeUnchanged))
            << m_env.Lines();
        // Memory holds what the disk holds.
        EXPECT_EQ(std::string(128, 'L'), Label(m));
    }
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfslabel " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ(std::string(128, 'L'), Trim(out));
    ExpectToolsClean(image);
}

TEST_F(StateTest, RefusalsWriteNothing) {
    const uint64_t serial = 1;
    {
        const std::string image = Copy(plain_, "ro.img");
        const std::string before = plat::testing::SparseSha256Of(image);
        Mounted m(m_env, image, true);
        ASSERT_EQ(0u, m.result);
        // Serial and label are valid here, so the read-only mount is the one reason for the
        // refusal.
        EXPECT_EQ(api::kErrReadOnly,
                  m.vol->SetVolumeInfo(&serial, 8, kNameUtf8, "X", kVolumeUnchanged));
        EXPECT_EQ(0u, m.dev.writeCalls);
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    }
    {
        const std::string image = Copy(plain_, "short.img");
        const std::string before = plat::testing::SparseSha256Of(image);
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result);
        // This mount is writable; the length of 4 instead of 8 is what gets refused.
        EXPECT_EQ(api::kErrInvalid, m.vol->SetVolumeInfo(&serial, 4, 0, nullptr, kVolumeUnchanged));
        EXPECT_EQ(0u, m.dev.writeCalls);
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    }
}

TEST_F(StateTest, HibernatedWindowsKeepsTheVolumeReadOnly) {
    const uint64_t serial = 5;
    {
        const std::string image = Copy(hibr_, "hibr-copy.img");
        const std::string before = plat::testing::SparseSha256Of(image);
        Mounted m(m_env, image, false);
        // The mount itself succeeds although writing was asked for; the hibernation shows only
        // when something tries to write.
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        EXPECT_EQ(api::kErrReadOnly,
                  m.vol->SetVolumeInfo(&serial, 8, kNameUtf8, "X", kVolumeUnchanged));
        EXPECT_EQ(api::kErrReadOnly, m.vol->SetVolumeInfo(nullptr, 0, 0, nullptr, kVolumeDirty));
        // An allocation stays in memory: its flush is refused.
        uint32_t start = 0, length = 0;
        ASSERT_EQ(0u, m.vol->LookForFreeSpace(0, 1, &start, &length, 0));
        EXPECT_EQ(api::kErrReadOnly, m.vol->Flush(false));
        EXPECT_TRUE(m_env.Logged("without fast startup"));
        EXPECT_EQ(0u, m.dev.writeCalls);
        // Torn down before the hash is taken, so the comparison also covers an unmount with the
        // refused allocation still in memory.
        m.vol->Destroy();
        m.fs = nullptr;
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    }
    {
        // The counterpart: hiberfil.sys exists here as well but begins with "wake", and the same
        // change is accepted. The file's first bytes decide, not its presence.
        const std::string image = Copy(wake_, "wake-copy.img");
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        EXPECT_EQ(0u, m.vol->SetVolumeInfo(&serial, 8, kNameUtf8, "Awake", kVolumeUnchanged));
    }
}

// Damage found by a read marks the volume dirty in memory only; the flag
// reaches $Volume with the first flush that writes.
TEST_F(StateTest, DirtyMarkWaitsForAWrite) {
    const std::string image = Copy(plain_, "mark.img");
    const std::string before = plat::testing::SparseSha256Of(image);
    {
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result);
        m.vol->MarkVolumeDirty();
        // With nothing else to write, the flush succeeds without touching the device, and the mark
        // is lost with the mount.
        ASSERT_EQ(0u, m.vol->Flush(false));
        EXPECT_EQ(0u, m.dev.writeCalls);
    }
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    {
        Mounted m(m_env, image, false);
        ASSERT_EQ(0u, m.result);
        m.vol->MarkVolumeDirty();
        uint32_t start = 0, length = 0;
        ASSERT_EQ(0u, m.vol->LookForFreeSpace(0, 1, &start, &length, 0));
        // Taking a cluster and giving it back leaves the free space as it was, yet gives the flush
        // something to write, and the dirty flag goes out with it.
        ASSERT_EQ(0, m.vol->m_ClusterBitmap->MarkAsFree(start, 1));
        ASSERT_EQ(0u, m.vol->Flush(false)) << m_env.Lines();
        EXPECT_TRUE(m_env.Logged("Mark volume as dirty due to NTFS errors"));
    }
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -f -m " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("0x0001 DIRTY", Field(out, "Volume Flags"));
}

// A log of anything else is rewritten as 0xFF bytes; a cut is reported.
TEST_F(StateTest, ResetLogFillsTheLogWithOnes) {
    // k runs 0, 1, 2, 3, 4, 8, 16 and so on up to 2048: single steps for the first writes, then
    // doubling, so a log of many writes needs at most 14 rounds.
    for (uint64_t k = 0;; k = k < 4 ? k + 1 : k * 2) {
        SCOPED_TRACE("k=" + std::to_string(k));
        ASSERT_LT(k, 4096u);
        const std::string image = Copy(plain_, "log.img");
        Result r;
        {
            Mounted m(m_env, image, false);
            ASSERT_EQ(0u, m.result);
            // Junk in the log's first cluster, behind the volume's back.
            CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(2));
            // Record 2 is $LogFile. mkntfs already fills it with 0xFF, so without the junk the
            // final check would hold even if nothing had been written.
            ASSERT_EQ(0u, rec->Init(2));
            CAttribute* data = nullptr;
            ASSERT_EQ(0u, rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0));
            uint32_t lcn = 0;
            ASSERT_TRUE(data->GetFirstLcn(&lcn));
            const std::string junk(4096, 'j');
            // The cast comes before the multiplication, as a 32-bit product would wrap from
            // cluster 1048576 on.
            ASSERT_EQ(0u, m.dev.WriteBytes(uint64_t{lcn} * 4096, junk.data(), junk.size(), 0));
            // Set after the junk and counted from the writes made so far, so that k covers the
            // writes of ResetLog alone.
            m.dev.writeLimit = m.dev.writes + k;
            r = m.vol->ResetLog(rec.Get());
        }
        std::string out;
        // tr drops the 0xFF bytes and wc counts what is left, so "0" means the log holds nothing
        // else.
        RunShellStdout("ntfscat -f -i 2 " + Quote(image) + " | tr -d '\\377' | wc -c", &out);
        if (r != 0) {
            // A cut is reported; before the first write the junk is whole.
            if (k == 0) {
                EXPECT_NE("0", Trim(out));
            }
            continue;
        }
        EXPECT_EQ("0", Trim(out));
        ExpectToolsClean(image);
        break;
    }
}

// Serial and label take four writes (two boot sectors, $Volume, the
// mirror); a cut after any of them is reported and leaves a volume that
// still mounts.
TEST_F(StateTest, CutAfterEveryWrite) {
    const uint64_t serial = 0xABCDEF0123456789ull;
    for (uint64_t k = 0;; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        const std::string image = Copy(plain_, "cut.img");
        Result r;
        uint64_t calls = 0;
        {
            Mounted m(m_env, image, false);
            ASSERT_EQ(0u, m.result);
            m.dev.writeLimit = k;
            r = m.vol->SetVolumeInfo(&serial, 8, kNameUtf8, "Cut", kVolumeUnchanged);
            // Read while the device still exists, and before the unmount could add to the count.
            calls = m.dev.writeCalls;
        }
        // Mounted read-only, so looking at the result of a cut does not alter it.
        Mounted again(m_env, image, true);
        ASSERT_EQ(0u, again.result) << m_env.Lines();
        const std::string label = Label(again);
        if (r == 0) {
            // The first k that succeeds is exactly the number of writes needed: if four are
            // needed, 0 to 3 fail and 4 passes with four calls.
            EXPECT_EQ(k, calls);
            EXPECT_EQ("Cut", label);
            EXPECT_EQ(serial, again.vol->m_Serial);
            ExpectBootsSound(image);
            ExpectToolsClean(image);
            // Fewer than four would mean that one of the boot sectors, $Volume or the mirror was
            // left out.
            EXPECT_GE(k, 4u);
            break;
        }
        EXPECT_NE(0u, r);
        // After a cut the label is the old or the new one, not a mixture. The serial is not
        // checked, since the cut may fall between the writes that carry it.
        EXPECT_TRUE(label == "Old" || label == "Cut") << label;
        // Ends the loop with a failure if the call still reports an error at k = 10, instead of
        // running forever.
        ASSERT_LT(k, 10u);
    }
}

}  // namespace
}  // namespace VOZD
