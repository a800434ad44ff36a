// The volume's mount over mkntfs volumes: the geometry, serial, label and
// system-file positions it reads equal what ntfsinfo and fsntfsinfo print;
// damaged volumes are refused with a clear code and nothing is written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using ntfs_test::ImageSpec;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Formats images with mkntfs at several sector and cluster sizes, mounts them through the NTFS
// driver and compares the volume's fields with what the tools print. A second suite damages
// copies, by raw bytes or by rewriting a file record, and checks the mount's answer and its log.
// Both suites share MountImages, which needs Start before an image is asked for and forgets its
// images at Stop. A FileDevice counts the writes the driver sends, and hashes taken before and
// after a mount show whether the image changed. Volume owns the driver object for the length of a
// test.
struct Geometry {
    uint32_t sector, cluster;
    uint64_t bytes;
};

// The size is cut to whole MiB, so {512, 4096, 64 MiB} gives "512-4096-64". The key names both the
// cache entry and the image file, so two geometries that differ by less than a MiB would share one
// image.
std::string Key(const Geometry& g) {
    return std::to_string(g.sector) + "-" + std::to_string(g.cluster) + "-" +
           std::to_string(g.bytes >> 20);
}

// "Key: value" lines of a tool's output.
std::map<std::string, std::string> Fields(const std::string& text) {
    // The first line with a given key wins, because emplace leaves an existing entry alone. The
    // tests read the map with operator[], so a key the tool did not print gives "" and the
    // comparison fails instead of crashing.
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // When the last line has no newline, end is the text's size and pos becomes one more than
        // that, which ends the loop.
        pos = end + 1;
        // The split is at the first colon, so a value may hold colons of its own.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Strips blanks and tabs at both ends: "\tSector Size: 512" is stored as "Sector Size" and
        // "512". A part that holds nothing else becomes an empty string, since find_first_not_of
        // then has no position to cut from.
        auto trim = [](std::string s) {
            const size_t a = s.find_first_not_of(" \t");
            const size_t b = s.find_last_not_of(" \t");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        out.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return out;
}

// A volume object made by the driver's factory, destroyed at scope end.
struct Volume {
    // The initialiser of vol reads fs, so fs has to stay declared before vol: members are
    // initialised in the order of their declarations. A null from the factory stays null through
    // the cast.
    explicit Volume(testing_services::EngineServices& env)
        : fs(CreateFsNtfs(env.mm, env.strings, nullptr, env.log)),
          vol(static_cast<CFileSystemNtfs*>(fs)) {}
    ~Volume() {
        if (fs != nullptr)
            fs->Destroy();
    }
    // The device goes into a member array and not a local one, so the array handed to Init lives
    // as long as the Volume. A test that passes no status still gets the mount's result.
    Result Mount(api::IDeviceRWBlock* dev, uint64_t options, uint64_t* status = nullptr) {
        devices[0] = dev;
        return vol->Init(devices, 1, options, status);
    }
    CFileSystem* fs;
    CFileSystemNtfs* vol;
    api::IDeviceRWBlock* devices[1] = {nullptr};
};

// Images are made once per geometry and shared by the suite's tests.
class MountImages {
public:
    static void Start() { dir_ = new plat::testing::TempDir(); }
    static void Stop() {
        delete dir_;
        dir_ = nullptr;
        // Both suites use this class one after the other. An entry left here would send the second
        // suite to a path under the directory just given up, so the cache is emptied together with
        // it.
        made_.clear();
    }
    // The pristine image of a geometry ("" with a failure added when mkntfs
    // fails).
    static std::string Pristine(const Geometry& g) {
        const std::string key = Key(g);
        auto it = made_.find(key);
        if (it != made_.end())
            return it->second;
        const std::string path = *dir_ / (key + ".img");
        ImageSpec spec;
        spec.bytes = g.bytes;
        spec.sector = g.sector;
        spec.cluster = g.cluster;
        // The label follows the cluster size, for example "Vol4096", so the label check in the
        // matrix test compares a different string for each cluster size used.
        spec.extra = "-L Vol" + std::to_string(g.cluster);
        std::string log;
        if (!ntfs_test::MakeNtfsImage(path, spec, &log)) {
            ADD_FAILURE() << log;
            return "";
        }
        // Stored after success alone: a format that failed is tried again by the next test that
        // asks for the geometry.
        made_[key] = path;
        return path;
    }
    // A copy a test may damage.
    static std::string Copy(const Geometry& g, const std::string& name) {
        // An empty result means that a failure has been recorded already, here or in Pristine. The
        // callers only have to stop, which they do with ASSERT_FALSE on the path.
        const std::string src = Pristine(g);
        if (src.empty())
            return "";
        const std::string path = *dir_ / name;
        // Holes stay holes, so a copy of a mostly empty image costs little disk. cp overwrites an
        // existing file, so tests that need their own image must pass different names.
        if (RunShell("cp --sparse=always " + Quote(src) + " " + Quote(path)) != 0) {
            ADD_FAILURE() << "cp failed";
            return "";
        }
        return path;
    }

private:
    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::map<std::string, std::string> made_;
};

class MountMatrixTest : public ::testing::TestWithParam<Geometry> {
protected:
    static void SetUpTestSuite() { MountImages::Start(); }
    static void TearDownTestSuite() { MountImages::Stop(); }
    // A new fixture object is made for each test, so the Logged checks see the lines of one test
    // and not those of an earlier geometry.
    testing_services::EngineServices m_env;
};

// Mounts with the recognise option, compares the fields one by one with two independent tools, and
// then loads the cluster bitmap by hand to compare the free count. The image is hashed before the
// device is opened and again at the end.
TEST_P(MountMatrixTest, RecogniseOnlyReadsWhatTheToolsPrint) {
    ORV_REQUIRE_TOOL("mkntfs");
    ORV_REQUIRE_TOOL("ntfsinfo");
    ORV_REQUIRE_TOOL("fsntfsinfo");
    const Geometry g = GetParam();
    const std::string image = MountImages::Pristine(g);
    ASSERT_FALSE(image.empty());
    const std::string before = plat::testing::SparseSha256Of(image);
    std::string info, fsinfo;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -m " + Quote(image) + " 2>/dev/null", &info));
    ASSERT_EQ(0, RunShellStdout("fsntfsinfo " + Quote(image) + " 2>/dev/null", &fsinfo));
    auto m = Fields(info);
    auto f = Fields(fsinfo);

    FileDevice dev(image, g.sector);
    ASSERT_TRUE(dev.ok());
    Volume v(m_env);
    ASSERT_NE(nullptr, v.vol);
    // Starts with all bits set, so the check for 0 after the mount also proves that Init stored a
    // status.
    uint64_t status = ~uint64_t{0};
    ASSERT_EQ(0u, v.Mount(&dev, kNtfsOptRecognise, &status)) << m_env.Lines();
    EXPECT_EQ(0u, status);
    CFileSystemNtfs* vol = v.vol;
    EXPECT_EQ(std::to_string(vol->m_SectorSize), m["Sector Size"]);
    EXPECT_EQ(std::to_string(vol->m_ClusterSize), m["Cluster Size"]);
    EXPECT_EQ(std::to_string(vol->m_IndexSize), m["Index Block Size"]);
    EXPECT_EQ(std::to_string(vol->m_RecordSize), m["MFT Record Size"]);
    EXPECT_EQ(std::to_string(vol->m_TotalClusters), m["Volume Size in Clusters"]);
    EXPECT_EQ(std::to_string(vol->m_MftLcn), m["LCN of Data Attribute for FILE_MFT"]);
    EXPECT_EQ(std::to_string(vol->m_MftMirrLcn), m["LCN of Data Attribute for File_MFTMirr"]);
    EXPECT_EQ(std::to_string(vol->m_MirrorRecords), m["FILE_MFTMirr Size"]);
    char serial[32];
    // The serial is compared as text, in lower-case hex with no prefix and no padding, so the
    // format has to stay in step with the tool's output.
    std::snprintf(serial, sizeof(serial), "%llx", static_cast<unsigned long long>(vol->m_Serial));
    EXPECT_EQ(serial, f["Serial number"]);
    EXPECT_EQ(std::to_string(vol->m_SectorSize), f["Bytes per sector"]);
    EXPECT_EQ(std::to_string(vol->m_ClusterSize), f["Cluster block size"]);
    EXPECT_EQ(std::to_string(vol->m_RecordSize), f["MFT entry size"]);
    EXPECT_EQ(std::to_string(vol->m_IndexSize), f["Index entry size"]);
    // The major version is in the high byte: 0x0301 becomes "3.1".
    const std::string version =
        std::to_string(vol->m_NtfsVersion >> 8) + "." + std::to_string(vol->m_NtfsVersion & 0xFF);
    EXPECT_EQ(version, f["Version"]);
    EXPECT_EQ(version, m["Volume Version"]);
    // The loop below reads through this pointer, so a volume without a label has to stop the test
    // here. Narrowing a 16-bit unit to char loses nothing, because the labels given to mkntfs are
    // plain ASCII.
    ASSERT_NE(nullptr, vol->m_Label);
    std::string label;
    for (uint32_t i = 0; i < vol->m_LabelLength; ++i)
        label += char(vol->m_Label[i]);
    EXPECT_EQ(label, f["Name"]);
    EXPECT_EQ((vol->m_State & kNtfsReadOnly), 0u);
    // Recognising reports no free clusters: the bitmap reads nothing.
    EXPECT_FALSE(m_env.Logged("Clusters: free"));
    EXPECT_EQ(0u, vol->m_ClusterBitmap->GetZeros());
    EXPECT_EQ(0u, dev.writeCalls);

    // The cluster bitmap loaded for use counts what ntfsinfo counts.
    ASSERT_EQ(0u, vol->LoadBitmap(false));
    // A missing field would be read by strtoull as 0 and give a misleading comparison, so its
    // absence is reported first.
    ASSERT_FALSE(m["Free Clusters"].empty());
    EXPECT_EQ(std::strtoull(m["Free Clusters"].c_str(), nullptr, 10),
              vol->m_ClusterBitmap->GetZeros());
    EXPECT_EQ(0u, dev.writeCalls);
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
}

// Past the recognise-only point the tables, the stores and the root load,
// and the mount writes nothing.
TEST_P(MountMatrixTest, TablesLoadAndNothingIsWritten) {
    ORV_REQUIRE_TOOL("mkntfs");
    const Geometry g = GetParam();
    const std::string image = MountImages::Pristine(g);
    ASSERT_FALSE(image.empty());
    const std::string before = plat::testing::SparseSha256Of(image);
    FileDevice dev(image, g.sector);
    Volume v(m_env);
    EXPECT_EQ(0u, v.Mount(&dev, 0)) << m_env.Lines();
    CFileSystemNtfs* vol = v.vol;
    EXPECT_NE(nullptr, vol->GetRoot());
    EXPECT_NE(0u, vol->m_State & kNtfsMounted);
    EXPECT_NE(nullptr, vol->m_Security);
    EXPECT_NE(0u, vol->m_ReparseRecord);
    EXPECT_NE(0u, vol->m_ObjIdRecord);
    EXPECT_NE(0u, vol->m_QuotaRecord);
    EXPECT_TRUE(m_env.Logged("Root is noncompressed"));
    // mkntfs writes 15 types (0x10 to 0x100) in a table of 16 slots.
    EXPECT_EQ(15u, vol->m_AttrDefCount);
    EXPECT_NE(nullptr, vol->QueryAttrDefEntry(0x10));
    EXPECT_NE(nullptr, vol->QueryAttrDefEntry(0x100));
    const uint8_t* data = vol->QueryAttrDefEntry(kAttrData);
    ASSERT_NE(nullptr, data);
    // An entry of the type table starts with the name in 0x80 bytes of 16-bit units, and the type
    // code follows at offset 0x80. The first byte is therefore the low half of the "$" in "$DATA".
    EXPECT_EQ(kAttrData, NtfsLoad32(data, 0x80));
    EXPECT_EQ('$', data[0]);
    // 0x88 lies between the types 0x80 and 0x90, so a lookup that returned the nearest entry would
    // fail here. 0x1000 is beyond the last type in the table.
    EXPECT_EQ(nullptr, vol->QueryAttrDefEntry(0x88));
    EXPECT_EQ(nullptr, vol->QueryAttrDefEntry(0x1000));
    EXPECT_NE(nullptr, vol->m_Upcase);
    EXPECT_NE(0u, vol->m_UpcaseKind);
    EXPECT_TRUE(m_env.Logged("$UpCase file is formatted for use in"));
    EXPECT_NE(0u, vol->m_State & kNtfsBitmapWritable);
    EXPECT_TRUE(m_env.Logged("Loading $Extend..."));
    EXPECT_EQ(0u, dev.writeCalls);
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
}

// The sizes give 131072 clusters of 512 bytes, 16384 of 4 KiB, 32768 of 4 KiB on 4 KiB sectors,
// and 16384 of 64 KiB. The test name holds sector and cluster but not the size, as in "s512c4096",
// so a new entry must differ in one of those two.
INSTANTIATE_TEST_SUITE_P(
    Mkntfs, MountMatrixTest,
    ::testing::Values(Geometry{512, 512, 64ull << 20}, Geometry{512, 4096, 64ull << 20},
                      Geometry{4096, 4096, 128ull << 20}, Geometry{512, 65536, 1ull << 30}),
    [](const auto& info) {
        return "s" + std::to_string(info.param.sector) + "c" + std::to_string(info.param.cluster);
    });

// ---------------------------------------------------------------------------
// Damage

class MountDamageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MountImages::Start(); }
    static void TearDownTestSuite() { MountImages::Stop(); }
    // The damage tests compute byte offsets from these figures: a cluster is 4096 bytes, a file
    // record 1024, and the volume has 16384 clusters. Another geometry here would make those
    // offsets point elsewhere.
    static constexpr Geometry kGeometry{512, 4096, 64ull << 20};

    testing_services::EngineServices m_env;

    std::string Copy(const std::string& name) { return MountImages::Copy(kGeometry, name); }

    // Mounts recognise-only; the image must be unchanged and unwritten.
    Result MountUnchanged(const std::string& image, uint64_t size = 0,
                          CFileSystemNtfs** out = nullptr, Volume* keep = nullptr) {
        const std::string before = plat::testing::SparseSha256Of(image);
        FileDevice dev(image, 512);
        EXPECT_TRUE(dev.ok());
        // A given size replaces the one the device reports, while the file keeps its length. The
        // hash below therefore still covers the whole image.
        if (size != 0)
            dev.size = size;
        Volume local(m_env);
        // With keep the caller's Volume is mounted and can be looked at afterwards. Without it the
        // local one is destroyed on return, so a pointer taken through out is of use only together
        // with keep. The device ends with this call in both cases, so callers go on to read fields
        // and not to load more.
        Volume& v = keep != nullptr ? *keep : local;
        const Result r = v.Mount(&dev, kNtfsOptRecognise);
        if (out != nullptr)
            *out = v.vol;
        EXPECT_EQ(0u, dev.writeCalls);
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
        return r;
    }

    // Rewrites record `number` of the image after `edit` changed it.
    template <class Edit>
    void EditRecord(const std::string& image, uint32_t number, Edit edit) {
        FileDevice dev(image, 512);
        ntfs_test::ImageVolume iv(m_env.mm, m_env.log);
        ASSERT_EQ(0u, iv.Attach(&dev));
        CMFTRecord rec(m_env.mm, &iv);
        ASSERT_EQ(0u, rec.Init(number));
        // An ASSERT that fails inside edit leaves just that callable. The record is still written
        // back, and the test counts as failed.
        edit(rec);
        ASSERT_EQ(0u, iv.ReadWriteRecord(number, rec.Image(), RW_WRITE, nullptr));
    }

    // Writes raw bytes, with no regard for record structure, through a device of its own. The
    // damage is thus not counted in the writeCalls of the device that the test mounts.
    static void PatchFile(const std::string& image, uint64_t offset, const void* bytes, size_t n) {
        FileDevice dev(image, 512);
        ASSERT_EQ(0u, dev.WriteBytes(offset, bytes, n, 0));
    }
};

TEST_F(MountDamageTest, WipedBootSectorMountsOnlyThroughTheBackup) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("wiped.img");
    ASSERT_FALSE(image.empty());
    const uint8_t zeros[512] = {};
    PatchFile(image, 0, zeros, sizeof(zeros));
    // Taken after the sector was wiped, so the comparison at the end is about what the mount did
    // and not about the damage.
    const std::string before = plat::testing::SparseSha256Of(image);
    FileDevice dev(image, 512);
    Volume v(m_env);
    EXPECT_EQ(api::kErrNotRecognised, v.Mount(&dev, kNtfsOptRecognise));
    EXPECT_TRUE(m_env.Logged("NTFS: Invalid boot signature"));
    bool backup = false;
    uint8_t copy[512] = {};
    // The mount above refuses the volume on its primary sector. Calling InitFromBoot directly
    // takes the fallback, sets the flag and hands back the sector it used. Offset 3 of that copy
    // holds the eight-byte NTFS name of a boot sector.
    ASSERT_EQ(0u, v.vol->InitFromBoot(&backup, copy));
    EXPECT_TRUE(backup);
    EXPECT_EQ(0, std::memcmp(copy + 3, "NTFS    ", 8));
    EXPECT_EQ(4096u, v.vol->m_ClusterSize);
    EXPECT_EQ(0u, dev.writeCalls);
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
}

// Boot fields the check refuses, each with its trace; the refusal is "not
// NTFS" so the probe goes on.
TEST_F(MountDamageTest, BootFieldsAreChecked) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("boot.img");
    ASSERT_FALSE(image.empty());
    uint8_t boot[512];
    {
        // The intact sector is read once, and each case below starts from it. A case therefore
        // carries one changed field and nothing left over from the case before.
        FileDevice dev(image, 512);
        ASSERT_EQ(0u, dev.ReadBytes(0, boot, sizeof(boot), 0));
    }
    struct Case {
        size_t offset;
        std::vector<uint8_t> bytes;
        const char* trace;
    };
    // Fields are little-endian, so {0x10, 0x02} at 0x0B is 0x0210, or 528. The sizes at 0x40 and
    // 0x44 are signed bytes, where a negative value n stands for 2^-n bytes: 0xF9 is -7 and gives
    // 128, 0xE0 is -32 and gives 2^32. The two cluster numbers of five 0xFF bytes lie far beyond
    // the 16384 clusters of the volume.
    const Case cases[] = {
        {0x0B, {0x00, 0x01}, "NTFS: Invalid sector size"},  // 256
        {0x0B, {0x10, 0x02}, "NTFS: Invalid sector size"},  // low byte set
        {0x1FE, {0x55, 0xAB}, "NTFS: Invalid magic"},
        {0x0D, {0x81}, "NTFS: Invalid cluster size"},
        {0x0D, {0x03}, "NTFS: Invalid cluster size"},
        {0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, "NTFS: Invalid MFT zone"},
        {0x38, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, "NTFS: Invalid MFTCopy"},
        {0x40, {0xF9}, "NTFS: Invalid MFT record size"},  // 128 bytes
        {0x40, {0x03}, "NTFS: Invalid MFT record size"},  // not a power of two
        {0x40, {0xE0}, "NTFS: Invalid MFT record size"},  // 2^32 bytes
        {0x44, {0xF9}, "NTFS: Invalid Index size"},       // 128 bytes
    };
    for (const Case& c : cases) {
        uint8_t patched[512];
        std::memcpy(patched, boot, sizeof(patched));
        std::memcpy(patched + c.offset, c.bytes.data(), c.bytes.size());
        PatchFile(image, 0, patched, sizeof(patched));
        // A separate environment for each case: several cases expect the same trace, and a shared
        // log would let an earlier one satisfy a later check.
        testing_services::EngineServices local;
        FileDevice dev(image, 512);
        Volume v(local);
        EXPECT_EQ(api::kErrNotRecognised, v.Mount(&dev, kNtfsOptRecognise)) << c.trace;
        EXPECT_TRUE(local.Logged(c.trace)) << c.trace;
        EXPECT_EQ(0u, dev.writeCalls);
    }
    // A 256-byte record and 0x80 sectors per cluster are accepted.
    uint8_t patched[512];
    std::memcpy(patched, boot, sizeof(patched));
    // 0xF8 is -8, so records of 2^8 = 256 bytes. The image really has records of 1024 bytes, so
    // the result of the mount says nothing here and is dropped; the log and the record size show
    // that the boot check passed.
    patched[0x40] = 0xF8;
    PatchFile(image, 0, patched, sizeof(patched));
    {
        testing_services::EngineServices local;
        FileDevice dev(image, 512);
        Volume v(local);
        (void)v.Mount(&dev, kNtfsOptRecognise);
        EXPECT_TRUE(local.Logged("Boot is accepted as NTFS"));
        EXPECT_EQ(256u, v.vol->m_RecordSize);
    }
    std::memcpy(patched, boot, sizeof(patched));
    // 128 sectors of 512 bytes make clusters of 64 KiB on an image laid out in 4 KiB ones. Cluster
    // 4 would then be looked for at byte 262144 instead of 16384, which is why the mount must fail
    // later than the boot check.
    patched[0x0D] = 0x80;
    PatchFile(image, 0, patched, sizeof(patched));
    {
        testing_services::EngineServices local;
        FileDevice dev(image, 512);
        Volume v(local);
        // Accepted as a cluster size; the volume's files then do not
        // match the geometry.
        EXPECT_NE(0u, v.Mount(&dev, kNtfsOptRecognise));
        EXPECT_FALSE(local.Logged("NTFS: Invalid cluster size"));
        EXPECT_EQ(0u, dev.writeCalls);
    }
}

TEST_F(MountDamageTest, DeviceShorterThanTheVolumeMountsReadOnly) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("short.img");
    ASSERT_FALSE(image.empty());
    // Owned by the test and not by MountUnchanged, because the state flags are read after that
    // call has returned.
    Volume v(m_env);
    CFileSystemNtfs* vol = nullptr;
    // The backup sector is cut off.
    ASSERT_EQ(0u, MountUnchanged(image, (64ull << 20) - 512, &vol, &v));
    EXPECT_NE(0u, vol->m_State & kNtfsReadOnly);
    EXPECT_TRUE(m_env.Logged("Mount in read-only"));
}

TEST_F(MountDamageTest, ImageCutInsideTheMft) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("cut.img");
    ASSERT_FALSE(image.empty());
    uint32_t mftLcn = 0;
    {
        FileDevice dev(image, 512);
        uint8_t boot[512];
        ASSERT_EQ(0u, dev.ReadBytes(0, boot, sizeof(boot), 0));
        mftLcn = uint32_t(LoadNtfsBoot(boot).mftLcn);
    }
    // Records 0 to 4 are there, $Bitmap (6) is not.
    const uint64_t cut = uint64_t{mftLcn} * 4096 + 5 * 1024;
    const Result r = MountUnchanged(image, cut);
    EXPECT_NE(0u, r);
    // The mount may report the records beyond the end as a failed read or as an inconsistent
    // volume, and the test accepts both.
    EXPECT_TRUE(r == api::kErrRead || r == api::kErrInconsistent) << std::hex << r;
}

// With record 0 unreadable at the boot sector's cluster the mount reads
// $MFT through $MFTMirr's.
TEST_F(MountDamageTest, MftIsReadThroughTheMirror) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("mirror.img");
    ASSERT_FALSE(image.empty());
    uint32_t mftLcn = 0, mirrLcn = 0;
    {
        FileDevice dev(image, 512);
        uint8_t boot[512];
        ASSERT_EQ(0u, dev.ReadBytes(0, boot, sizeof(boot), 0));
        mftLcn = uint32_t(LoadNtfsBoot(boot).mftLcn);
        mirrLcn = uint32_t(LoadNtfsBoot(boot).mftMirrLcn);
    }
    // One record's length, so the wipe takes record 0 of $MFT and leaves record 1 and those after
    // it in place.
    const std::vector<uint8_t> zeros(1024, 0);
    PatchFile(image, uint64_t{mftLcn} * 4096, zeros.data(), zeros.size());
    Volume v(m_env);
    CFileSystemNtfs* vol = nullptr;
    ASSERT_EQ(0u, MountUnchanged(image, 0, &vol, &v)) << m_env.Lines();
    EXPECT_EQ(mirrLcn, vol->m_MftLcn);
    EXPECT_TRUE(m_env.Logged("trying $MFTMirr"));
    EXPECT_NE(nullptr, vol->m_MftBitmap);
}

TEST_F(MountDamageTest, TornSystemRecordIsRefused) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("torn.img");
    ASSERT_FALSE(image.empty());
    uint32_t mftLcn = 0;
    {
        FileDevice dev(image, 512);
        uint8_t boot[512];
        ASSERT_EQ(0u, dev.ReadBytes(0, boot, sizeof(boot), 0));
        mftLcn = uint32_t(LoadNtfsBoot(boot).mftLcn);
    }
    // The end of the first stride of $Bitmap's record no longer carries
    // the update sequence number.
    const uint64_t at = uint64_t{mftLcn} * 4096 + 6 * 1024 + 510;
    const uint8_t torn[2] = {0x5A, 0xA5};
    PatchFile(image, at, torn, 2);
    EXPECT_EQ(api::kErrInconsistent, MountUnchanged(image));
    EXPECT_TRUE(m_env.Logged("is torn"));
}

TEST_F(MountDamageTest, RunPastTheVolumeIsRefused) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("run.img");
    ASSERT_FALSE(image.empty());
    EditRecord(image, 6, [](CMFTRecord& rec) {
        Attribute* a = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
        ASSERT_NE(nullptr, a);
        ASSERT_EQ(1, a->NonResident());
        uint8_t* pairs = a->Bytes() + a->PairsOffset();
        // The first byte of a run holds two counts: in 0x21 the low digit says one length byte and
        // the high digit two offset bytes. The last offset byte is then pairs[3], and 0x70 there
        // makes the start at least cluster 0x7000 = 28672, beyond the volume's 16384. With a
        // single offset byte it would be cluster 112, inside the volume, hence the check for two.
        // 0x70 also keeps the sign bit clear, so the offset stays positive.
        const uint32_t lengthBytes = pairs[0] & 0xF;
        const uint32_t offsetBytes = pairs[0] >> 4;
        ASSERT_GE(offsetBytes, 2u);
        // The highest offset byte: the run starts far past the volume.
        pairs[lengthBytes + offsetBytes] = 0x70;
    });
    EXPECT_EQ(api::kErrInconsistent, MountUnchanged(image));
}

TEST_F(MountDamageTest, AttributeListNamingItselfIsRefused) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("list.img");
    ASSERT_FALSE(image.empty());
    EditRecord(image, 6, [&](CMFTRecord& rec) {
        // A resident $ATTRIBUTE_LIST whose one entry is the list itself.
        uint8_t attr[24 + 32] = {};
        NtfsStore32(attr, 0, kAttrAttributeList);
        NtfsStore32(attr, 4, sizeof(attr));
        NtfsStore32(attr, 16, 32);
        NtfsStore16(attr, 20, 24);
        // The entry has its own length at 4, an empty name at 6 and 7, the file reference from 16
        // to 23 and the attribute id at 24. The reference joins the record number with its
        // sequence number; the id is asked for before the insertion, so the entry can point at the
        // attribute about to be added.
        uint8_t* e = attr + 24;
        NtfsStore32(e, 0, kAttrAttributeList);
        NtfsStore16(e, 4, 32);
        e[6] = 0;
        e[7] = 26;
        NtfsStore32(e, 16, 6);  // this record
        NtfsStore16(e, 22, rec.Sequence());
        NtfsStore16(e, 24, rec.GetFreeAttributeId());
        ASSERT_NE(nullptr,
                  rec.InsertAttributeNew(nullptr, reinterpret_cast<Attribute*>(attr), nullptr));
    });
    EXPECT_EQ(api::kErrInconsistent, MountUnchanged(image));
    EXPECT_TRUE(m_env.Logged("lists itself"));
}

// A log whose restart page the reader rejects is kept as it is: either
// device mounts read-only, writes nothing and reports the log.
TEST_F(MountDamageTest, LogWithRestartPagesKeepsTheVolumeUnwritten) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::string image = Copy("log.img");
    ASSERT_FALSE(image.empty());
    uint64_t logOffset = 0;
    {
        FileDevice dev(image, 512);
        ntfs_test::ImageVolume iv(m_env.mm, m_env.log);
        ASSERT_EQ(0u, iv.Attach(&dev));
        CMFTRecord rec(m_env.mm, &iv);
        ASSERT_EQ(0u, rec.Init(2));
        Attribute* a = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
        ASSERT_NE(nullptr, a);
        CRunMapperT<uint32_t> runs(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
        ASSERT_EQ(0u, UnPackRuns(&runs, 0, a->LowestVcn(), a->HighestVcn(), a->Pairs(),
                                 a->PairsBytes(), nullptr, &iv.m_TotalClusters, nullptr, nullptr));
        // Entry 0 is the first run of $LogFile, record 2, so its cluster is where the log's first
        // page starts on the device.
        uint32_t v = 0, lcn = 0, n = 0;
        ASSERT_TRUE(runs.GetEntry(0, &v, &lcn, &n));
        logOffset = uint64_t{lcn} * 4096;
    }
    // Puts the signature of a restart page over the first four bytes and leaves the rest of the
    // page as mkntfs wrote it.
    PatchFile(image, logOffset, "RSTR", 4);
    {
        const std::string before = plat::testing::SparseSha256Of(image);
        FileDevice dev(image, 512);
        Volume v(m_env);
        uint64_t status = 0;
        // A log the reader rejects is kept for Windows: the mount goes on
        // read-only.
        EXPECT_EQ(0u, v.Mount(&dev, kNtfsOptRecognise, &status));
        EXPECT_EQ(kNtfsResLogNotEmpty, status);
        EXPECT_NE(0u, v.vol->m_State & kNtfsReadOnly);
        EXPECT_EQ(0u, dev.writeCalls);
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    }
    // The first mount is shown to have left the image unchanged, so the same file serves for the
    // second device.
    FileDevice dev(image, 512, true);
    Volume v(m_env);
    uint64_t status = 0;
    ASSERT_EQ(0u, v.Mount(&dev, kNtfsOptRecognise, &status)) << m_env.Lines();
    EXPECT_EQ(kNtfsResLogNotEmpty, status);
    EXPECT_NE(0u, v.vol->m_State & kNtfsLogNotReplayed);
    EXPECT_TRUE(m_env.Logged("Native journal is not empty!"));
}

// Clusters of a file that $Bitmap calls free are kept from allocation when
// its runs load, and the volume is marked dirty; nothing is written.
TEST_F(MountDamageTest, RunsOverFreeClustersAreKeptFromAllocation) {
    ORV_REQUIRE_TOOL("mkntfs");
    ORV_REQUIRE_TOOL("ntfscp");
    ORV_REQUIRE_TOOL("ntfsls");
    const std::string image = Copy("free.img");
    ASSERT_FALSE(image.empty());
    // 40000 bytes take 10 clusters of 4096, too much for a 1024-byte record, so the file's data
    // has runs to test.
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(image, "f", 40000, 9));
    uint32_t inode = 0;
    {
        std::string out;
        RunShellStdout("ntfsls -i -f " + Quote(image) + " 2>/dev/null | awk '$2==\"f\"{print $1}'",
                       &out);
        // Output without the file gives 0, which the next check refuses: numbers below 16 belong
        // to the volume's own files.
        inode = uint32_t(std::strtoul(out.c_str(), nullptr, 10));
    }
    ASSERT_GE(inode, 16u);
    uint32_t lcn = 0, n = 0;
    {
        FileDevice dev(image, 512);
        ntfs_test::ImageVolume iv(m_env.mm, m_env.log);
        ASSERT_EQ(0u, iv.Attach(&dev));
        // A failed ASSERT returns from the lambda and leaves the outputs as they were. The counts
        // start at 0, so the later check of n stops the test before it mounts an image that was
        // not prepared.
        auto firstRun = [&](uint32_t number, uint32_t* l, uint32_t* c) {
            CMFTRecord rec(m_env.mm, &iv);
            ASSERT_EQ(0u, rec.Init(number));
            Attribute* a = rec.FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
            ASSERT_NE(nullptr, a);
            ASSERT_EQ(1, a->NonResident());
            CRunMapperT<uint32_t> runs(m_env.mm, CRunMapperT<uint32_t>::kNoLimit);
            ASSERT_EQ(0u,
                      UnPackRuns(&runs, 0, a->LowestVcn(), a->HighestVcn(), a->Pairs(),
                                 a->PairsBytes(), nullptr, &iv.m_TotalClusters, nullptr, nullptr));
            uint32_t v = 0;
            ASSERT_TRUE(runs.GetEntry(0, &v, l, c));
        };
        firstRun(inode, &lcn, &n);
        uint32_t bitmapLcn = 0, bitmapClusters = 0;
        firstRun(6, &bitmapLcn, &bitmapClusters);
        // Clear the file's bits in $Bitmap.
        for (uint32_t c = lcn; c < lcn + n; ++c) {
            const uint64_t at = uint64_t{bitmapLcn} * 4096 + c / 8;
            uint8_t b = 0;
            ASSERT_EQ(0u, dev.ReadBytes(at, &b, 1, 0));
            b = uint8_t(b & ~(1u << (c % 8)));
            ASSERT_EQ(0u, dev.WriteBytes(at, &b, 1, 0));
        }
    }
    ASSERT_NE(0u, n);
    const std::string before = plat::testing::SparseSha256Of(image);
    FileDevice dev(image, 512);
    Volume v(m_env);
    ASSERT_EQ(0u, v.Mount(&dev, 0)) << m_env.Lines();
    CFileSystemNtfs* vol = v.vol;
    // Confirms the setup: the loaded bitmap calls the clusters free and the volume is not yet
    // dirty. Without this the checks after the load could pass for a reason other than the load.
    ASSERT_TRUE(vol->m_ClusterBitmap->IsFree(lcn, n));
    EXPECT_EQ(0u, vol->m_State & kNtfsDirty);
    {
        CAutoFileMFTRecord rec(vol->CreateFileMFTRecord(inode));
        ASSERT_NE(nullptr, rec.Get());
        ASSERT_EQ(0u, rec->Init(inode));
        CAttribute* data = nullptr;
        ASSERT_EQ(0u, rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0));
        // Mounting does not look at this file's runs; loading them here is what makes the bitmap
        // and the dirty flag change. Both changes stay in memory, as the write count and the hash
        // show.
        ASSERT_EQ(0u, data->LoadAllRuns());
    }
    EXPECT_TRUE(vol->m_ClusterBitmap->IsUsed(lcn, n));
    EXPECT_NE(0u, vol->m_State & kNtfsDirty);
    EXPECT_EQ(0u, dev.writeCalls);
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
}

// The type table's factory is the driver's own: it mounts the image.
TEST_F(MountDamageTest, TypeTableFactoryMountsTheVolume) {
    ORV_REQUIRE_TOOL("mkntfs");
    // The pristine image is used without a copy, so this test must not write. Other tests of the
    // suite are copied from the same file.
    const std::string image = MountImages::Pristine(kGeometry);
    ASSERT_FALSE(image.empty());
    FileDevice dev(image, 512);
    api::IDeviceRWBlock* devices[1] = {&dev};
    const FsFactory factory = GetFsFactory(kFsNtfs);
    ASSERT_NE(nullptr, factory);
    CFileSystem* fs = factory(m_env.mm, m_env.strings, nullptr, m_env.log);
    ASSERT_NE(nullptr, fs);
    EXPECT_EQ(0u, fs->Init(devices, 1, 0, nullptr));
    EXPECT_STREQ("NTFS", fs->GetFsName());
    EXPECT_NE(nullptr, fs->GetRoot());
    // Destroyed before the write count is read, so a write made while the volume shuts down would
    // be caught too.
    fs->Destroy();
    EXPECT_EQ(0u, dev.writeCalls);
}

}  // namespace
}  // namespace VOZD
