// The NTFS formatter against the ntfs-3g and libfsntfs tools and our own
// driver; its parameter and minimum-size rules; refusals that write
// nothing; a device cut after the k-th write of a format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/ntfs/fmtntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using ntfs_test::ScriptedMessage;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
const std::string kVozdfs = VOZDFS_PATH;

// A clock that stands still, so that formats of the same image with the same options do not differ
// by their time.
class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000LL; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// Returns what the command printed whatever its exit status; the status is dropped unless the
// caller passes rc.
std::string Shell(const std::string& command, int* rc = nullptr) {
    std::string out;
    const int r = RunShell(command, &out);
    if (rc != nullptr)
        *rc = r;
    return out;
}

// Removes the old file first, so nothing of an earlier volume survives. The new one is a single
// hole that reads as zeros and takes hardly any disk space, which makes the images of 100 GiB and
// more possible.
bool MakeSparse(const std::string& path, uint64_t bytes) {
    return RunShell("rm -f " + Quote(path) + " && truncate -s " + std::to_string(bytes) + " " +
                    Quote(path)) == 0;
}

// One format to run. Format() does not read bytes: the volume's size is that of the image file, so
// the image must be made with the same number beforehand.
struct FormatCase {
    uint64_t bytes;
    uint32_t sector;
    uint32_t cluster;
    uint32_t version;  // 0: no options
    uint32_t record;   // MFT record size option, 0 default
    std::string label;
};

class NtfsFormatTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = new plat::testing::TempDir(); }
    void TearDown() override { delete m_dir; }

    // Formats through the dispatcher, as the engine does.
    api::Result Format(const std::string& image, const FormatCase& c, ScriptedMessage* sink,
                       OptFormat* extra = nullptr) {
        // The device lives only for this call, so the image is closed again when the tools open
        // it.
        FileDevice dev(image, c.sector);
        if (!dev.ok())
            return api::kErrFailed;
        // Three ways to pass options: the caller's own, which replace version and record of the
        // case altogether; a set built from version and record; or a null pointer when both are 0,
        // which tests the formatter's defaults.
        OptFormat options{};
        OptFormat* used = nullptr;
        if (extra != nullptr) {
            // Works on a copy, so the caller's options can be used for a second format unchanged.
            options = *extra;
            used = &options;
        } else if (c.version != 0 || c.record != 0) {
            options.optionA = c.version;
            options.optionB = c.record;
            used = &options;
        }
        // The label goes in with its length in bytes, not as a terminated string, so a label of
        // broken UTF-8 reaches the formatter as it is.
        return FormatFs(0x2, m_env.mm, m_env.strings, &dev, &m_time, sink, nullptr, true,
                        uint16_t(c.sector), c.cluster, kNameUtf8, c.label.data(),
                        uint32_t(c.label.size()), used, "test");
    }
    std::string Path(const std::string& name) { return *m_dir / name; }

    plat::testing::TempDir* m_dir = nullptr;
    testing_services::EngineServices m_env;
    FixedTime m_time;
};

// --- format parameters and minimum size --------------------------------------------

TEST(NtfsFormatParameters, Table) {
    // A row is a volume size in sectors, a sector size and the cluster sizes or the refusal
    // expected for them. The smallest cluster is the one that keeps the count of clusters below
    // 2^32 and is no smaller than a sector.
    struct Row {
        uint64_t sectors;
        uint16_t sector;
        bool ok;
        uint32_t min, def;
        const char* message;  // expected message, or null
    };
    // 19 MiB are 38912 sectors; this size is still refused and one sector more is accepted.
    const uint64_t mib19 = 19 * kMiB / 512;
    // 2^33 sectors of 512 bytes are 2^42 bytes: clusters of 1024 would make exactly 2^32 of them,
    // one too many, so the minimum is 2048. 2^39 sectors reach 2^32 clusters even at 64 KiB and
    // are refused, while one sector less still fits.
    const Row rows[] = {
        {mib19, 512, false, 0, 0, "Volume too small to be formatted as NTFS."},
        {mib19 + 1, 512, true, 512, 4096, nullptr},
        {(1ull << 40) / 4096, 4096, true, 4096, 4096, nullptr},
        {1ull << 33, 512, true, 2048, 4096, nullptr},
        {(1ull << 39) - 1, 512, true, 65536, 65536, nullptr},
        {1ull << 39, 512, false, 0, 0, nullptr},
        {(1ull << 45) / 512, 512, true, 16384, 16384, nullptr},
        {1ull << 20, 256, false, 0, 0, "Unsupported sector size 256."},
        {1ull << 20, 40000, false, 0, 0, "Unsupported sector size 40000."},
        // Not a power of two: no log2, no cluster rule.
        {1ull << 20, 520, false, 0, 0, "Unsupported sector size 520."},
        // The byte size overflows 64 bits: refused, not wrapped to small.
        {~0ull, 32768, false, 0, 0, nullptr},
        {~0ull / 512, 2048, false, 0, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.sectors) + " x " + std::to_string(r.sector));
        ScriptedMessage sink;
        t_FormatParams p{};
        EXPECT_EQ(r.ok, GetNtfsFormatParameters(r.sectors, r.sector, &sink, &p));
        if (r.ok) {
            EXPECT_EQ(r.min, p.minClusterSize);
            EXPECT_EQ(65536u, p.maxClusterSize);
            EXPECT_EQ(r.def, p.defaultClusterSize);
        }
        if (r.message != nullptr) {
            // Refusals come in two kinds: those with a message must give it, and those without
            // must leave the sink empty, so that a new message does not slip in unnoticed.
            EXPECT_TRUE(sink.Said(r.message));
        } else if (!r.ok) {
            EXPECT_TRUE(sink.messages.empty());
        }
    }
    // A null sink is allowed.
    t_FormatParams p{};
    EXPECT_FALSE(GetNtfsFormatParameters(mib19, 512, nullptr, &p));
}

TEST(NtfsFormatParameters, ThroughTheTool) {
    // The same edge cases: stdout holds min, max and default cluster size;
    // a refusal exits 1 with the sink's message (or none) on stderr.
    struct Row {
        const char* args;
        const char* out;      // stdout when accepted, null when refused
        const char* message;  // message of a refusal, or null for none
    };
    // Sizes are in sectors here as well. 17179869184 sectors of 4096 bytes are 2^46 bytes, and
    // clusters of 16 KiB would make 2^32 of them, so the minimum is 32 KiB; the default then rises
    // with it.
    const Row rows[] = {
        {"38912", nullptr, "Volume too small to be formatted as NTFS."},
        {"0", nullptr, "Volume too small to be formatted as NTFS."},
        {"38913", "512\t65536\t4096\n", nullptr},
        {"8589934592", "2048\t65536\t4096\n", nullptr},
        {"268435456 --sector 4096", "4096\t65536\t4096\n", nullptr},
        {"17179869184 --sector 4096", "32768\t65536\t32768\n", nullptr},
        {"549755813887", "65536\t65536\t65536\n", nullptr},
        {"549755813888", nullptr, nullptr},
        {"1048576 --sector 256", nullptr, "Unsupported sector size 256."},
        {"1048576 --sector 40000", nullptr, "Unsupported sector size 40000."},
        {"1048576 --sector 520", nullptr, "Unsupported sector size 520."},
        {"18446744073709551615 --sector 32768", nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        std::string out, all;
        // Runs the tool twice: the first run keeps stdout alone, to show that a refusal prints no
        // numbers there, and the second one also collects the messages.
        const int rc = RunShellStdout(kVozdfs + " format-params " + r.args, &out);
        RunShell(kVozdfs + " format-params " + r.args, &all);
        if (r.out != nullptr) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(r.out, out);
            continue;
        }
        EXPECT_EQ(1, rc);
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_NE(std::string::npos, all.find("format-params: refused")) << all;
        if (r.message != nullptr) {
            EXPECT_NE(std::string::npos, all.find(r.message)) << all;
        } else {
            // A refusal without a reason must not borrow the text of another one.
            EXPECT_EQ(std::string::npos, all.find("Unsupported")) << all;
            EXPECT_EQ(std::string::npos, all.find("too small")) << all;
        }
    }
}

TEST(NtfsMinSize, Rules) {
    uint64_t s = 0;
    // Nothing at all: the format minimum and the system files, about 23 MiB.
    ASSERT_EQ(api::kOk, GetNtfsMinSize(512, 4096, 0, 0, 0, &s));
    // One sector above 19 MiB is the least size the formatter takes, so an answer below it would
    // be of no use even for an empty volume.
    EXPECT_GE(s * 512, 19 * kMiB + 512);
    EXPECT_GE(s * 512, 20 * kMiB);
    EXPECT_LE(s * 512, 28 * kMiB);

    // Never below the plain rule, and room for the $LogFile the formatter
    // gives that size: 10 GiB of data needs its 40 MiB log on top.
    const uint32_t tenGiB = uint32_t(10 * kGiB / 4096);
    ASSERT_EQ(api::kOk, GetNtfsMinSize(512, 4096, tenGiB, 100, 10, &s));
    // Each of the 110 files and directories counts 256 bytes and a record of 1024, together 140800
    // bytes, beside the 10 GiB of data.
    const uint64_t x = 110 * 256 + 110 * 1024 + 10 * kGiB;
    const uint64_t plain = (x + 8 * kMiB + 10 * kMiB) / 512;
    EXPECT_GE(s, plain);
    // The log grows with the volume, so its size has to be taken at the answer itself and not at
    // the size of the content.
    EXPECT_GE(s * 512, x + NtfsDefaultLogSize(s * 512) + 8 * kMiB);
    // The upper bound keeps the estimate useful: at most 1/64 of the content and 128 MiB on top.
    EXPECT_LE(s * 512, x + x / 64 + 128 * kMiB);

    // Grows with the count of files; huge counts do not wrap.
    uint64_t more = 0;
    ASSERT_EQ(api::kOk, GetNtfsMinSize(512, 4096, tenGiB, 1000000, 10, &more));
    EXPECT_GT(more, s);
    uint64_t huge = 0;
    // The two counts add up to 2^64 - 2, and any size per file takes that past 64 bits. The
    // function may refuse or return a huge number, but a small one would mean that the product
    // wrapped.
    const api::Result r = GetNtfsMinSize(512, 4096, 0, ~0ull / 2, ~0ull / 2, &huge);
    EXPECT_TRUE(r == api::kErrInvalid || huge > (1ull << 60)) << huge;

    // Bad arguments.
    EXPECT_EQ(api::kErrInvalid, GetNtfsMinSize(512, 4096, 0, 0, 0, nullptr));
    EXPECT_EQ(api::kErrInvalid, GetNtfsMinSize(520, 4096, 0, 0, 0, &s));
    EXPECT_EQ(api::kErrInvalid, GetNtfsMinSize(512, 3000, 0, 0, 0, &s));
    EXPECT_EQ(api::kErrInvalid, GetNtfsMinSize(512, 0x20000, 0, 0, 0, &s));
    // Through the dispatcher: data clusters beyond 32 bits are no NTFS.
    EXPECT_EQ(api::kErrInvalid, GetFsMinSize(0x2, 512, 4096, 1ull << 32, 0, 0, &s));
    EXPECT_EQ(api::kOk, GetFsMinSize(0x2, 512, 4096, 1000, 0, 0, &s));
}

// A volume formatted at exactly the minimum keeps the content it was asked
// for and the reserve free, beside what the formatter put there at that
// size (its $LogFile grows with the volume from 3 GiB on).
TEST_F(NtfsFormatTest, MinSizeHoldsItsContent) {
    // One content to make room for: clusters of data and a number of files, on a given geometry.
    // Directories are passed as 0, since files stands for both.
    struct Row {
        uint16_t sector;
        uint32_t cluster;
        uint32_t data;   // clusters
        uint64_t files;  // and directories
    };
    const Row rows[] = {
        {512, 4096, 0, 0},
        {512, 4096, 1000, 100000},
        {512, 4096, uint32_t(10 * kGiB / 4096), 0},  // $LogFile at 1/256
        {512, 512, uint32_t(kGiB / 512), 0},
        {4096, 4096, uint32_t(3 * kGiB / 4096), 10},
        {512, 65536, uint32_t(20 * kGiB / 65536), 1000},
        {4096, 65536, uint32_t(700 * kGiB / 65536), 0},  // reserve past 128 GiB
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.sector) + "/" + std::to_string(r.cluster) + " data " +
                     std::to_string(r.data) + " files " + std::to_string(r.files));
        uint64_t sectors = 0;
        // The answer is in sectors, hence the multiplication by the sector size when the image is
        // made.
        ASSERT_EQ(api::kOk, GetNtfsMinSize(r.sector, r.cluster, r.data, r.files, 0, &sectors));
        const std::string image = Path("min.img");
        ASSERT_TRUE(MakeSparse(image, sectors * r.sector));
        ASSERT_EQ(0, RunShell(kVozdfs + " format " + Quote(image) + " --ntfs --sector " +
                              std::to_string(r.sector) + " --cluster " + std::to_string(r.cluster) +
                              " >/dev/null"));
        std::string info;
        ASSERT_EQ(0, RunShellStdout(kVozdfs + " info " + Quote(image), &info));
        // The number starts 14 characters on, behind the label and its tab, and is read up to the
        // first character that is no digit.
        const size_t at = info.find("free clusters\t");
        ASSERT_NE(std::string::npos, at) << info;
        const uint64_t freeBytes = std::stoull(info.substr(at + 14)) * r.cluster;
        // A record is no smaller than a sector: 1024 bytes on sectors of 512, but 4096 on sectors
        // of 4096, which makes each file dearer there.
        const uint64_t record = std::max<uint64_t>(1024, r.sector);
        // The same sum as in the rules test: the data clusters, and a record with 256 bytes more
        // for each file.
        const uint64_t content = uint64_t(r.data) * r.cluster + r.files * (record + 256);
        // And the reserve: 8 MiB for every 128 GiB begun, at most 512 MiB.
        const uint64_t reserve =
            std::min<uint64_t>(512 * kMiB, 8 * kMiB * (1 + (content + 10 * kMiB) / (1ull << 37)));
        // Measured on a volume that was really formatted, so what the system files take at that
        // size is already gone from the free clusters.
        EXPECT_GE(freeBytes, content + reserve) << (freeBytes >> 20) << " MiB free";
    }
}

// The log is 1/256 of the volume, taken in steps of 4 MiB, with 8 MiB as the least and 512 MiB as
// the most. At 100 GiB the size is counted 512 bytes short, which puts it just below 400 MiB, and
// the next step down is 396 MiB.
TEST(NtfsLogSize, ByVolumeSize) {
    EXPECT_EQ(8 * kMiB, NtfsDefaultLogSize(2 * kGiB));
    EXPECT_EQ(8 * kMiB, NtfsDefaultLogSize(3 * kGiB));  // 3 GiB - 512 is below 3 GiB
    EXPECT_EQ(12 * kMiB, NtfsDefaultLogSize(3 * kGiB + 512));
    EXPECT_EQ(396 * kMiB, NtfsDefaultLogSize(100 * kGiB));
    EXPECT_EQ(512 * kMiB, NtfsDefaultLogSize(1024 * kGiB));
}

// --- formats checked by the tools --------------------------------------------------------

// Names of the system records as ntfsinfo prints them.
const char* const kSystemNames[35] = {"$MFT",
                                      "$MFTMirr",
                                      "$LogFile",
                                      "$Volume",
                                      "$AttrDef",
                                      ".",
                                      "$Bitmap",
                                      "$Boot",
                                      "$BadClus",
                                      "$Secure",
                                      "$UpCase",
                                      "$Extend",
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      "$Quota",
                                      "$ObjId",
                                      "$Reparse",
                                      "$RmMetadata",
                                      "$Repair",
                                      "$TxfLog",
                                      "$Txf",
                                      "$Tops",
                                      "$TxfLog.blf",
                                      "$TxfLogContainer00000000000000000001",
                                      "$TxfLogContainer00000000000000000002"};

// Formats each geometry and has several independent readers judge it: the checks first, then the
// system files one by one, and last a file written by one driver and read by the other. A failure
// names its case through the trace.
TEST_F(NtfsFormatTest, ToolsReadEveryGeometry) {
    ORV_REQUIRE_TOOL("ntfsinfo", "ntfsfix", "ntfsresize", "ntfssecaudit", "fsntfsinfo", "ntfscp",
                     "ntfscat");
    const std::string label128(128, 'L');
    // The cases mix sector sizes, clusters from 512 bytes to 64 KiB, boot versions, a 4 KiB
    // record, a label of full length and sizes on both sides of 3 GiB, where the log begins to
    // grow.
    const FormatCase cases[] = {
        {64 * kMiB, 512, 4096, 0, 0, "Plain"},      {64 * kMiB, 512, 512, 60, 0, "Vista"},
        {64 * kMiB, 4096, 65536, 610, 0, label128}, {64 * kMiB, 512, 65536, 0, 0, "Big"},
        {64 * kMiB, 512, 1024, 600, 4096, "Rec4K"}, {2 * kGiB, 512, 4096, 0, 0, "Two"},
        {2 * kGiB, 4096, 8192, 61, 0, "Sev"},       {100 * kGiB, 512, 4096, 0, 0, "Hundred"},
    };
    for (const FormatCase& c : cases) {
        const std::string tag = std::to_string(c.bytes >> 20) + "M/" + std::to_string(c.sector) +
                                "/" + std::to_string(c.cluster) + "/v" + std::to_string(c.version);
        SCOPED_TRACE(tag);
        const std::string image = Path("f.img");
        ASSERT_TRUE(MakeSparse(image, c.bytes));
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk, Format(image, c, &sink));
        EXPECT_TRUE(sink.Said("NTFS format complete."));
        const std::string q = Quote(image);
        int rc = 0;
        std::string out = Shell("ntfsfix -n " + q, &rc);
        EXPECT_EQ(0, rc) << out;
        out = Shell("ntfsresize -f --info " + q, &rc);
        EXPECT_EQ(0, rc) << out;
        // ntfsresize prints this line only after it has gone through the volume, so it stands for
        // a finished analysis and not just a readable header.
        EXPECT_NE(std::string::npos, out.find("You might resize at")) << out;
        out = Shell("ntfssecaudit -a " + q, &rc);
        // This tool is judged by its text; its exit status is not looked at.
        EXPECT_NE(std::string::npos, out.find("No errors were found")) << out;
        out = Shell("ntfsinfo -m " + q, &rc);
        EXPECT_NE(std::string::npos, out.find("Volume Name: " + c.label + "\n")) << out;
        EXPECT_NE(std::string::npos, out.find("Cluster Size: " + std::to_string(c.cluster))) << out;
        EXPECT_NE(std::string::npos, out.find("Sector Size: " + std::to_string(c.sector))) << out;
        out = Shell("fsntfsinfo " + q, &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find(c.label)) << out;
        // The volume version stays 3.1 in all cases: the version option changes the boot level,
        // not this number.
        EXPECT_NE(std::string::npos, out.find("Version\t\t\t\t: 3.1")) << out;

        // The records of the system files, TxF ones only at boot level 6.
        const bool level6 = c.version == 0 || c.version == 600 || c.version == 610;
        // Goes through the record numbers from 0 to 34; the null names mark the records 12 to 23,
        // about which nothing is expected here.
        for (uint32_t n = 0; n < 35; ++n) {
            if (kSystemNames[n] == nullptr)
                continue;
            out = Shell("ntfsinfo -i " + std::to_string(n) + " " + q, &rc);
            // On the lower boot levels the records from 27 on must not carry these names. The exit
            // status does not matter, because the record may not be there to read.
            if (n >= 27 && !level6) {
                EXPECT_EQ(std::string::npos, out.find(kSystemNames[n])) << n;
                continue;
            }
            EXPECT_EQ(0, rc) << n << out;
            EXPECT_NE(std::string::npos,
                      out.find("Filename:\t\t '" + std::string(kSystemNames[n]) + "'"))
                << n;
            // The first twelve belong to the root, record 5, which is its own parent. 24 to 27 lie
            // in $Extend (11), 28 to 30 in $RmMetadata (27) and 31 to 34 in $TxfLog (29).
            const uint32_t parent = n < 12 ? 5 : n < 28 ? 11 : n < 31 ? 27 : 29;
            EXPECT_NE(std::string::npos,
                      out.find("Parent directory:\t " + std::to_string(parent) + " "))
                << n;
            EXPECT_NE(std::string::npos,
                      out.find(n < 27 ? "Namespace:\t\t Win32 & DOS" : "Namespace:\t\t POSIX"))
                << n;
            // The descriptor each system file refers to; 48-byte records
            // carry their own.
            const uint32_t id = n == 9 || n == 11 || (n >= 24 && n <= 26) ? 257
                                : n == 27 || (n >= 29 && n <= 31)         ? 258
                                : n == 32                                 ? 259
                                : n >= 33                                 ? 260
                                : n == 3 || n == 4 || n == 5 || n == 7    ? 0
                                                                          : 256;
            if (id != 0) {
                EXPECT_NE(std::string::npos,
                          out.find("Security ID:\t\t " + std::to_string(id) + " "))
                    << n;
            } else {
                EXPECT_NE(std::string::npos, out.find("$SECURITY_DESCRIPTOR")) << n;
            }
        }
        out = Shell("ntfsinfo -i 2 " + q);
        // Record 2 is $LogFile. Its size must agree with the function that the minimum size is
        // computed with, or that computation would be off.
        const uint64_t log = NtfsDefaultLogSize(c.bytes);
        EXPECT_NE(std::string::npos, out.find("Data Size:\t\t " + std::to_string(log) + " "))
            << out;

        // ntfs-3g writes, our driver reads, and the other way round.
        const std::string host = Path("host.bin");
        // 300000 random bytes need more than one cluster at each of the cluster sizes above, so
        // the file's data cannot sit inside its record.
        ASSERT_EQ(0, RunShell("head -c 300000 /dev/urandom > " + Quote(host)));
        EXPECT_EQ(0, RunShell("ntfscp " + q + " " + Quote(host) + " by3g.bin"));
        std::string sums;
        EXPECT_EQ(0, RunShellStdout(kVozdfs + " sums " + q, &sums));
        std::string want;
        RunShellStdout("sha256sum " + Quote(host) + " | cut -c1-64", &want);
        // Drops the line end that cut leaves, since the tab and the path follow on the same line.
        want.pop_back();
        // Compares the whole output, so the copied file must also be the only one that is listed.
        EXPECT_EQ(want + "\t/by3g.bin\n", sums);
        EXPECT_EQ(0, RunShell(kVozdfs + " mkdir " + q + " /ours"));
        EXPECT_EQ(0, RunShell(kVozdfs + " put " + q + " " + Quote(host) + " /ours/f.bin"));
        EXPECT_EQ(0, RunShell("ntfscat " + q + " ours/f.bin | cmp - " + Quote(host)));
        // A second check, now that both drivers have allocated clusters and added names on the
        // fresh volume.
        out = Shell("ntfsfix -n " + q, &rc);
        EXPECT_EQ(0, rc) << out;
    }
}

// Fills the root directory with a thousand names, enough to outgrow its first index. The sizes run
// from 37 to 37000 bytes, so the smallest files fit into their record and the larger ones need
// clusters.
TEST_F(NtfsFormatTest, ThousandFilesRoundTrip) {
    ORV_REQUIRE_TOOL("ntfscp", "ntfscat", "ntfsls", "ntfsfix");
    const std::string image = Path("k.img");
    ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
    ScriptedMessage sink;
    ASSERT_EQ(api::kOk, Format(image, {64 * kMiB, 512, 4096, 0, 0, "K"}, &sink));
    const std::string src = Path("src");
    const std::string q = Quote(image);
    ASSERT_EQ(0, RunShell("mkdir " + Quote(src) + " && cd " + Quote(src) +
                          " && for i in $(seq 1 1000); do head -c $((i * 37)) /dev/urandom > "
                          "f$i; done"));
    // The exit inside the loop matters: without it the shell would report only the last file's
    // status and a failure in the middle would be lost.
    ASSERT_EQ(0, RunShell("cd " + Quote(src) + " && for i in $(seq 1 1000); do ntfscp " + q +
                          " f$i f$i >/dev/null || exit 1; done"));
    EXPECT_EQ(0, RunShell("cd " + Quote(src) + " && for i in $(seq 1 1000); do ntfscat " + q +
                          " f$i | cmp -s - f$i || exit 1; done"));
    std::string count;
    // The pattern leaves only the names f1 to f1000, so other names in the root do not count.
    RunShellStdout("ntfsls " + q + " | grep -c '^f'", &count);
    EXPECT_EQ("1000\n", count);
    // Our driver reads the same bytes.
    std::string ours, host;
    // Names are cut away and the sums sorted on both sides, because the driver and the shell list
    // the files in different orders.
    RunShellStdout(kVozdfs + " sums " + q + " | cut -c1-64 | sort", &ours);
    RunShellStdout("cd " + Quote(src) + " && sha256sum f* | cut -c1-64 | sort", &host);
    EXPECT_EQ(host, ours);
    EXPECT_EQ(0, RunShell("ntfsfix -n " + q + " >/dev/null"));
}

// Edges in one image that is made anew for each: the longest label, the contents of $Boot for two
// cluster sizes, and compression with a cluster size that does not allow it.
TEST_F(NtfsFormatTest, LabelBootAndVersionEdges) {
    ORV_REQUIRE_TOOL("ntfsinfo", "ntfsfix");
    const std::string image = Path("e.img");
    // A 129-character label is cut at 128.
    {
        ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk,
                  Format(image, {64 * kMiB, 512, 4096, 0, 0, std::string(129, 'x')}, &sink));
        EXPECT_TRUE(sink.Said("Truncate label at length 128."));
        const std::string out = Shell("ntfsinfo -m " + Quote(image));
        // The line end in the search text matters: it makes sure that the label stops after 128
        // characters.
        EXPECT_NE(std::string::npos, out.find("Volume Name: " + std::string(128, 'x') + "\n"));
    }
    // $Boot: 8 KiB with 4 KiB clusters, one cluster with 64 KiB ones; our
    // note ends it and the boot code says the volume does not boot.
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk, Format(image, {64 * kMiB, 512, cluster, 0, 0, "B"}, &sink));
        // The area is whole clusters and at least 8 KiB, so it takes two clusters of 4 KiB but a
        // single one of 64 KiB.
        const uint32_t size = std::max(8192u, cluster);
        const std::string bytes = plat::testing::ReadFile(image).substr(0, size);
        ASSERT_EQ(size, bytes.size());
        // A jump comes first, then the name NTFS at byte 3, and the signature closes the sector at
        // bytes 510 and 511.
        EXPECT_EQ('\xEB', bytes[0]);
        EXPECT_EQ("NTFS    ", bytes.substr(3, 8));
        EXPECT_EQ("\x55\xAA", bytes.substr(510, 2));
        // Bytes 84 to 509 lie between the fields at the start of the sector and its signature; the
        // text has to be found within them.
        EXPECT_NE(std::string::npos, bytes.substr(84, 426).find("This volume is not bootable."));
        // The note is looked for in the last 59 bytes of the area only, and the byte that ends the
        // area is the zero after it.
        EXPECT_NE(std::string::npos, bytes.substr(size - 59).find("vozd"));
        EXPECT_EQ('\0', bytes[size - 1]);
        const std::string out = Shell("ntfsinfo -i 7 " + Quote(image));
        EXPECT_NE(std::string::npos, out.find("Data Size:\t\t " + std::to_string(size) + " "))
            << out;
    }
    // Compression with clusters above 4 KiB is refused with its message.
    {
        ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
        // The sum is taken before the refused format, to show that the options are judged before
        // the first write.
        const std::string before = Sha256Of(image);
        ScriptedMessage sink;
        OptFormat o{};
        o.compression = 1;
        // 8 KiB is the first cluster size above the limit, so it is the nearest case that must
        // fail.
        EXPECT_EQ(api::kErrInvalid, Format(image, {64 * kMiB, 512, 8192, 0, 0, "C"}, &sink, &o));
        EXPECT_EQ(before, Sha256Of(image));
        // With 4 KiB clusters the root is compressed.
        ASSERT_EQ(api::kOk, Format(image, {64 * kMiB, 512, 4096, 0, 0, "C"}, &sink, &o));
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image) + " >/dev/null"));
        // Record 5 is the root directory, and its flags must show the compression.
        EXPECT_NE(std::string::npos, Shell("ntfsinfo -i 5 " + Quote(image)).find("COMPRESSED"));
    }
}

// Options no reader could mount are mended: records above 4 KiB get the
// default size, a tiny log is raised to 2 MiB.
TEST_F(NtfsFormatTest, OptionsGiveMountableVolumes) {
    // 65536 is above 4 KiB and 3000 is no power of two, so both become 1024, while 2048 is kept. A
    // log of 64 KiB is raised to 2 MiB, and 5 MiB + 100 is rounded up to the next whole cluster of
    // 4096 bytes.
    ORV_REQUIRE_TOOL("ntfsinfo", "ntfsfix");
    struct Row {
        uint32_t cluster, record, logSize;
        uint32_t wantRecord;
        uint64_t wantLog;
    };
    const Row rows[] = {
        {512, 65536, 0, 1024, 8 * kMiB},
        {4096, 2048, 0, 2048, 8 * kMiB},
        {512, 3000, 0, 1024, 8 * kMiB},
        {4096, 0, 65536, 1024, 2 * kMiB},
        {4096, 0, 5 * kMiB + 100, 1024, 5 * kMiB + 4096},
    };
    const std::string image = Path("o.img");
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.record) + "/" + std::to_string(r.logSize));
        ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
        OptFormat o{};
        o.optionB = r.record;
        o.logSize = r.logSize;
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk, Format(image, {64 * kMiB, 512, r.cluster, 0, 0, "o"}, &sink, &o));
        // The message must give the size really used and not the one asked for.
        EXPECT_TRUE(
            sink.Said("Bytes per MFT segment " + std::to_string(r.wantRecord / 1024) + "K."));
        EXPECT_NE(std::string::npos,
                  Shell("ntfsinfo -i 2 " + Quote(image))
                      .find("Data Size:\t\t " + std::to_string(r.wantLog) + " "));
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image) + " >/dev/null"));
        // Creating a directory needs a volume that mounts for writing, so this tests the mended
        // options with our own driver.
        EXPECT_EQ(0, RunShell(kVozdfs + " mkdir " + Quote(image) + " /d"));
    }
}

// Bad blocks are given as byte offset and length, and an entry of zeros ends the table. One range
// lies in the boot area, one runs past the end, and one is acceptable.
TEST_F(NtfsFormatTest, BadBlocks) {
    ORV_REQUIRE_TOOL("ntfsinfo", "ntfsfix");
    const std::string image = Path("b.img");
    ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
    FileDevice dev(image);
    ScriptedMessage sink;
    // In the boot area: refused before anything is written.
    const std::string before = Sha256Of(image);
    // Byte 4096 is inside the 8 KiB that $Boot takes with clusters of 4 KiB; those clusters cannot
    // be moved elsewhere.
    const t_BadBlock boot[] = {{4096, 512}, {0, 0}};
    EXPECT_EQ(api::kErrInvalid, FormatNtfs(m_env.mm, &dev, m_env.strings, &m_time, &sink, m_env.log,
                                           512, 4096, kNameUtf8, "b", 1, boot, nullptr));
    // This reason goes to the log and not to the message sink, which is why the log is passed
    // here.
    EXPECT_NE(std::string::npos, m_env.capture.lines.find("Boot sector is in bad cluster list."));
    EXPECT_EQ(before, Sha256Of(image));
    // Beyond the volume: refused too.
    const t_BadBlock past[] = {{64 * kMiB - 4096, 8192}, {0, 0}};
    EXPECT_EQ(api::kErrInvalid, FormatNtfs(m_env.mm, &dev, m_env.strings, &m_time, &sink, m_env.log,
                                           512, 4096, kNameUtf8, "b", 1, past, nullptr));
    EXPECT_EQ(before, Sha256Of(image));
    // In the middle: in $Bad, and used.
    const t_BadBlock mid[] = {{40 * kMiB, 8192}, {0, 0}};
    ASSERT_EQ(api::kOk, FormatNtfs(m_env.mm, &dev, m_env.strings, &m_time, &sink, m_env.log, 512,
                                   4096, kNameUtf8, "b", 1, mid, nullptr));
    std::vector<ntfs_test::ToolAttr> attrs;
    // Record 8 is $BadClus, whose data maps the clusters not to be used.
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, 8, &attrs));
    bool found = false;
    // 40 MiB at 4 KiB a cluster is cluster 10240, and 8192 bytes are 2 clusters, so one run of
    // that start and length must be in a data attribute (type 0x80).
    for (const auto& a : attrs)
        for (const auto& r : a.runs)
            if (a.type == 0x80 && a.nonResident && r.lcn == int64_t(40 * kMiB / 4096) &&
                r.length == 2)
                found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image) + " >/dev/null"));
}

// Refusals of the geometry and the options write nothing.
TEST_F(NtfsFormatTest, RefusalsWriteNothing) {
    const std::string image = Path("r.img");
    ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
    {
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk, Format(image, {64 * kMiB, 512, 4096, 0, 0, "old"}, &sink));
    }
    const std::string before = Sha256Of(image);
    struct Row {
        const char* what;
        FormatCase c;
        OptFormat o;
        bool useOptions;
    };
    OptFormat badSerial{};
    // 8 is the length the other tests use for a serial number; 4 must be refused and not padded.
    badSerial.serialLength = 4;
    // Each row spoils one thing and keeps the rest valid, so the refusal can only come from that
    // one. The last label is the first byte of a two-byte UTF-8 character without its second.
    const Row rows[] = {
        {"cluster not a power of two", {64 * kMiB, 512, 3072, 0, 0, "x"}, {}, false},
        {"cluster above 64 KiB", {64 * kMiB, 512, 131072, 0, 0, "x"}, {}, false},
        {"sector 520", {64 * kMiB, 520, 4096, 0, 0, "x"}, {}, false},
        {"serial length 4", {64 * kMiB, 512, 4096, 0, 0, "x"}, badSerial, true},
        {"label not UTF-8", {64 * kMiB, 512, 4096, 0, 0, "\xC3"}, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ScriptedMessage sink;
        // The rows are constant and Format takes a pointer it may write through, hence the copy.
        OptFormat o = r.o;
        EXPECT_NE(api::kOk, Format(image, r.c, &sink, r.useOptions ? &o : nullptr));
        EXPECT_EQ(before, Sha256Of(image));
    }
    // Too small a device.
    const std::string small = Path("s.img");
    // 19 MiB are 38912 sectors of 512 bytes, the largest size that is still too small; the last
    // case below adds a single sector.
    ASSERT_TRUE(MakeSparse(small, 19 * kMiB));
    const std::string smallBefore = Sha256Of(small);
    ScriptedMessage sink;
    EXPECT_NE(api::kOk, Format(small, {19 * kMiB, 512, 0, 0, 0, "x"}, &sink));
    EXPECT_TRUE(sink.Said("Volume too small to be formatted as NTFS."));
    EXPECT_EQ(smallBefore, Sha256Of(small));
    // The smallest accepted size formats.
    ASSERT_TRUE(MakeSparse(small, 19 * kMiB + 512));
    EXPECT_EQ(api::kOk, Format(small, {19 * kMiB + 512, 512, 0, 0, 0, "x"}, &sink));
}

// A break request ends the format with the cancel code; the volume it
// leaves does not mount, and the bitmap's progress bar counts KiB.
TEST_F(NtfsFormatTest, BreakStopsTheFormat) {
    // The image first gets a complete volume. Without it the failure to mount afterwards would
    // prove nothing, as an empty image does not mount either.
    const std::string image = Path("x.img");
    ASSERT_TRUE(MakeSparse(image, 64 * kMiB));
    {
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk, Format(image, {64 * kMiB, 512, 4096, 0, 0, "x"}, &sink));
        // A finished format must leave the bar full, or a user would see it stop short.
        EXPECT_EQ(sink.GetMax(), sink.GetPos());
        EXPECT_EQ(2u, sink.GetMax());  // 16383 clusters: 2 KiB of bitmap
    }
    // One break comes at the first chance and one a few steps later; both must end with the cancel
    // code and not with success or a plain error.
    for (const int64_t after : {0, 5}) {
        FileDevice dev(image);
        ScriptedMessage sink;
        sink.breakAfter = after;
        EXPECT_EQ(api::kErrCancelled,
                  FormatNtfs(m_env.mm, &dev, m_env.strings, &m_time, &sink, nullptr, 512, 4096,
                             kNameUtf8, "x", 1, nullptr, nullptr));
        ntfs_test::MountedVolume m(m_env, image, true);
        EXPECT_NE(api::kOk, m.result);
    }
}

// A format cut after its k-th write leaves either the old volume (nothing
// of it overwritten yet) or nothing that mounts, until the new one is
// complete.
TEST_F(NtfsFormatTest, CutFormatNeverMountsHalfMade) {
    // Formats over an old volume and cuts the device off after k writes. The serial number then
    // tells which of the two volumes a successful mount has found.
    ORV_REQUIRE_TOOL("ntfsfix");
    const std::string image = Path("c.img");
    const uint64_t size = 32 * kMiB;
    OptFormat oldSerial{};
    oldSerial.serial = 0x1111111111111111ull;
    oldSerial.serialLength = 8;
    OptFormat newSerial = oldSerial;
    newSerial.serial = 0x2222222222222222ull;
    const FormatCase c{size, 512, 4096, 0, 0, "cut"};
    // The lambda returns nothing because the ASSERT macros leave their function with a plain
    // return.
    auto fresh = [&] {
        ASSERT_TRUE(MakeSparse(image, size));
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk, Format(image, c, &sink, &oldSerial));
    };
    fresh();
    // The old volume is kept aside, since each cut needs the same starting state and the format
    // overwrites it.
    const std::string old = Path("old.img");
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image) + " " + Quote(old)));
    uint64_t total = 0;
    {
        FileDevice dev(image);
        ScriptedMessage sink;
        ASSERT_EQ(api::kOk, FormatNtfs(m_env.mm, &dev, m_env.strings, &m_time, &sink, nullptr, 512,
                                       4096, kNameUtf8, "cut", 3, nullptr, &newSerial));
        // A complete run counts its writes. The clock, the serial number and the image are the
        // same in the later runs, so the k-th write is the same write there.
        total = dev.writes;
    }
    // With more than 8 writes the cuts near the start and those near the end do not overlap, and
    // each falls into the branch meant for it.
    ASSERT_GT(total, 8u);
    // The first and the last few writes are tried one by one, since the change from old to nothing
    // and from nothing to new happens there; two cuts stand for the long middle.
    std::vector<uint64_t> ks = {0,         1,         2,         3,         total / 4,
                                total / 2, total - 3, total - 2, total - 1, total};
    for (const uint64_t k : ks) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(old) + " " + Quote(image)));
        {
            FileDevice dev(image);
            dev.writeLimit = k;
            ScriptedMessage sink;
            const api::Result r = FormatNtfs(m_env.mm, &dev, m_env.strings, &m_time, &sink, nullptr,
                                             512, 4096, kNameUtf8, "cut", 3, nullptr, &newSerial);
            // A device that stops taking writes must make the format fail, even if just the last
            // write is lost.
            EXPECT_EQ(k >= total, r == api::kOk);
        }
        uint64_t serial = 0;
        api::Result mounted;
        {
            // The mount has a scope of its own, so the volume is closed before ntfsfix looks at
            // the same image.
            ntfs_test::MountedVolume m(m_env, image, true);
            mounted = m.result;
            if (m.result == api::kOk)
                serial = m.vol->m_Serial;
        }
        const bool fixOk = RunShell("ntfsfix -n " + Quote(image) + " >/dev/null 2>&1") == 0;
        if (k <= 1) {
            // Only the boot sectors were cleared, not yet both.
            EXPECT_TRUE(mounted != api::kOk || serial == oldSerial.serial);
        } else if (k + 1 < total) {
            // From k = 2 to total - 2 neither volume may be found, by our driver or by ntfsfix:
            // the old one is partly overwritten and the new one not complete.
            EXPECT_NE(api::kOk, mounted);
            EXPECT_FALSE(fixOk);
        } else {
            // All but the primary boot sector: complete, found through the copy.
            if (mounted == api::kOk) {
                // With only the last write missing a mount may succeed or fail, but if it succeeds
                // it must show the new serial number.
                EXPECT_EQ(newSerial.serial, serial);
            }
            if (k == total) {
                EXPECT_EQ(api::kOk, mounted);
                EXPECT_TRUE(fixOk);
            }
        }
    }
}

// --- the minimum size against ntfsresize and a volume of that size ------------------------

uint64_t ToolMinimum(const std::string& image) {
    // Takes the byte count that follows the 20 characters of the phrase. 0 means that the tool
    // gave no answer, and the caller checks for it.
    std::string out;
    RunShell("ntfsresize -f --info " + Quote(image), &out);
    const size_t at = out.find("You might resize at ");
    if (at == std::string::npos)
        return 0;
    return std::stoull(out.substr(at + 20));
}

// Allocated bytes of the image's $LogFile, as ntfsinfo reads them.
uint64_t ToolLogSize(const std::string& image) {
    std::string out;
    RunShellStdout("ntfsinfo -f -i 2 " + Quote(image), &out);
    // The first such line is used; the number behind it is read past the spaces that align it.
    const size_t at = out.find("Allocated Size:");
    if (at == std::string::npos)
        return 0;
    return std::stoull(out.substr(at + 15));
}

uint64_t OurMinimum(const std::string& image) {
    std::string out;
    // The command prints bytes, not sectors, so the answer can be used directly as an image size.
    // A failed or silent run gives 0, and the conversion is not tried on empty text.
    if (RunShellStdout(kVozdfs + " min-size " + Quote(image), &out) != 0 || out.empty())
        return 0;
    return std::stoull(out);
}

// `vozdfs ls` lines without the record numbers, sorted.
std::string Listing(const std::string& image) {
    std::string out;
    RunShellStdout(kVozdfs + " ls " + Quote(image) + " / | cut -f1,3,4 | sort", &out);
    return out;
}

// Whether our check and ntfs-3g's both find the volume sound.
void ExpectSound(const std::string& image) {
    std::string out;
    RunShellStdout(kVozdfs + " check " + Quote(image), &out);
    // Our check is judged by the status it prints, the other two by their exit code.
    EXPECT_NE(std::string::npos, out.find("status: 0")) << out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image) + " >/dev/null 2>&1"));
    EXPECT_EQ(0, RunShell("ntfsresize -f --check " + Quote(image) + " >/dev/null 2>&1"));
}

// Compares the two minimum sizes for an empty volume, one with 40 files and one with a single
// large allocation, and then puts the answer to use: a volume of just that size must hold the same
// content.
TEST_F(NtfsFormatTest, MinSizeAgainstNtfsresize) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsresize", "ntfsfallocate", "ntfsinfo", "ntfsfix");
    const std::string empty = Path("empty.img"), filled = Path("filled.img"), big = Path("big.img");
    ntfs_test::ImageSpec spec;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(empty, spec));
    spec.bytes = 256 * kMiB;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(filled, spec));
    const std::string src = Path("content");
    // The sizes go from 50000 to 2000000 bytes, 41000000 in all.
    ASSERT_EQ(0, RunShell("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                          " && for i in $(seq 1 40); do head -c $((i * 50000)) /dev/urandom > "
                          "f$i; done"));
    ASSERT_EQ(0, RunShell("cd " + Quote(src) + " && for i in $(seq 1 40); do ntfscp " +
                          Quote(filled) + " f$i f$i >/dev/null || exit 1; done"));
    spec.bytes = 12 * kGiB;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(big, spec));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(big, "big.bin", 10, 1));
    // Only the allocation grows to 10 GiB; the data written stays tiny, so the image remains
    // sparse.
    ASSERT_EQ(0, RunShell("ntfsfallocate -l 10G " + Quote(big) + " big.bin >/dev/null 2>&1"));

    for (const std::string& image : {empty, filled, big}) {
        SCOPED_TRACE(image);
        const uint64_t ours = OurMinimum(image);
        const uint64_t tool = ToolMinimum(image);
        const uint64_t log = ToolLogSize(image);
        ASSERT_NE(0u, ours);
        ASSERT_NE(0u, tool);
        ASSERT_NE(0u, log);
        // Guards the subtraction below, which is unsigned and would turn a log larger than the
        // answer into a huge number.
        ASSERT_GE(tool, log);
        // The tool counts the source's $LogFile (mkntfs makes 64 MiB from
        // 12 GiB on); a volume of our size gets ours instead.
        const uint64_t fair = tool - log + NtfsDefaultLogSize(ours);
        // Ours may not be smaller than the tool's, or the content might not fit, and not larger by
        // more than 1% and 64 MiB.
        EXPECT_GE(ours, fair);
        EXPECT_LE(ours, fair + fair / 100 + 64 * kMiB);
    }

    // A volume of exactly our answer takes the same content through our
    // driver: nothing, the files with their sums, the 10 GiB allocation
    // (a truncate allocates it, as ntfsfallocate did).
    const std::string host = Path("again"), one = Path("one");
    // Two source folders, because put copies the contents of a folder into the root: one holds the
    // 40 files, the other the 10 bytes that big.bin starts from.
    ASSERT_EQ(0,
              RunShell("mkdir " + Quote(host) + " " + Quote(one) + " && cp " + Quote(src) + "/f* " +
                       Quote(host) + " && head -c 10 /dev/urandom > " + Quote(one + "/big.bin")));
    const std::string tenGiB = std::to_string(10 * kGiB);
    for (const std::string& image : {empty, filled, big}) {
        SCOPED_TRACE(image);
        const std::string exact = image + ".exact";
        ASSERT_TRUE(MakeSparse(exact, OurMinimum(image)));
        ASSERT_EQ(0, RunShell(kVozdfs + " format " + Quote(exact) + " --ntfs --label exact"));
        if (image == filled) {
            ASSERT_EQ(0, RunShell(kVozdfs + " put " + Quote(exact) + " " + Quote(host) + " /"));
            std::string a, b;
            // Sorted, since the two volumes were filled in different ways and may list their files
            // in different orders.
            RunShellStdout(kVozdfs + " sums " + Quote(exact) + " | sort", &a);
            RunShellStdout(kVozdfs + " sums " + Quote(filled) + " | sort", &b);
            EXPECT_EQ(b, a);
        } else if (image == big) {
            ASSERT_EQ(0, RunShell(kVozdfs + " put " + Quote(exact) + " " + Quote(one) + " /"));
            // Extending the file must find the whole 10 GiB in free clusters, so this is the step
            // that fails if the answer is too small.
            EXPECT_EQ(0, RunShell(kVozdfs + " truncate " + Quote(exact) + " /big.bin " + tenGiB));
        }
        EXPECT_EQ(Listing(image), Listing(exact));
        ExpectSound(exact);
    }

    // The plain rule (content + 8 MiB + 10 MiB) is short by the formatter's
    // 40 MiB $LogFile at that size: the allocation finds no room.
    const uint64_t x = 256 + 1024 + 10 * kGiB;
    const std::string plain = Path("plain.img");
    // Division and multiplication cut the size down to whole sectors: of the 1280 bytes beyond the
    // full MiB 1024 remain.
    ASSERT_TRUE(MakeSparse(plain, (x + 18 * kMiB) / 512 * 512));
    ASSERT_EQ(0, RunShell(kVozdfs + " format " + Quote(plain) + " --ntfs >/dev/null"));
    ASSERT_EQ(0, RunShell(kVozdfs + " put " + Quote(plain) + " " + Quote(one) + " /"));
    std::string out;
    EXPECT_NE(0, RunShell(kVozdfs + " truncate " + Quote(plain) + " /big.bin " + tenGiB, &out));
    // Looks for the code as well, so that a failure for another reason, such as a wrong path, does
    // not pass for a full volume.
    EXPECT_NE(std::string::npos, out.find("0xA0000123")) << out;
    // The refused allocation must leave no half-made state behind: the volume still has to pass
    // all the checks.
    ExpectSound(plain);
}

}  // namespace
}  // namespace VOZD
