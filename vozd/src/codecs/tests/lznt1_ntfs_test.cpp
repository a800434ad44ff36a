// LZNT1 against a real NTFS volume: ntfs-3g stores a file in compression
// units, our decoder reads them back from the runs sleuthkit's istat lists;
// then our compressed units replace ntfs-3g's and ntfscat reads the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "testing/tools.h"
#include "vozd/src/codecs/tests/codec_data.h"
#include "vozd/src/lznt1.h"

namespace {

using codec_test::Bytes;
using codec_test::Kind;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Must agree with the -c 4096 given to mkntfs below, since file offsets in the image are computed
// from it. A unit is 16 clusters, or 65536 bytes.
constexpr size_t kCluster = 4096;
constexpr size_t kUnitClusters = 16;
constexpr size_t kUnit = kCluster * kUnitClusters;

// Holds an ntfs-3g mount for a scope. The destructor unmounts, so a failed assertion that leaves
// the test early does not leave the volume mounted.
class Mount {
public:
    Mount(const std::string& image, const std::string& dir) : m_dir(dir) {
        std::string out;
        // The output is kept whatever the exit status, for the skip message when mounting fails.
        m_ok = RunShell("ntfs-3g -o compression " + Quote(image) + " " + Quote(dir), &out) == 0;
        m_error = out;
    }
    ~Mount() { Unmount(); }
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    bool Unmount() {
        if (!m_ok)
            return true;
        // Cleared before the command runs, so the destructor does not try a second time after an
        // explicit Unmount, even one that failed.
        m_ok = false;
        return RunShell("umount " + Quote(m_dir)) == 0;
    }

private:
    std::string m_dir;
    bool m_ok = false;
    std::string m_error;
};

// The cluster list of the unnamed $DATA attribute of `inode` (0: sparse).
std::vector<uint64_t> DataClusters(const std::string& image, uint64_t inode) {
    std::string out;
    EXPECT_EQ(RunShellStdout("istat -f ntfs " + Quote(image) + " " + std::to_string(inode), &out),
              0);
    std::istringstream lines(out);
    std::string line;
    std::vector<uint64_t> clusters;
    bool inData = false;
    while (std::getline(lines, line)) {
        // Each "Type:" line opens a new attribute and decides whether the lines after it are
        // collected. Named $DATA streams are left out, as their clusters would mix with those of
        // the file's content.
        if (line.rfind("Type:", 0) == 0) {
            inData = line.find("$DATA (128-") != std::string::npos &&
                     line.find("Name: N/A") != std::string::npos;
            continue;
        }
        if (!inData)
            continue;
        std::istringstream words(line);
        uint64_t c;
        // Extraction stops at the first word that is not a number, so other text adds nothing.
        while (words >> c)
            clusters.push_back(c);
    }
    return clusters;
}

TEST(LzNt1Ntfs, DecodesUnitsNtfs3gStoredAndNtfs3gReadsOurs) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfs-3g", "istat", "ntfscat");
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "FUSE mounting needs root and /dev/fuse";
    plat::testing::TempDir tmp;
    const std::string image = tmp / "ntfs.img", dir = tmp / "mnt";
    // The image is an ordinary file, which mkntfs formats only with -F; -f skips clearing the
    // whole volume.
    ASSERT_EQ(RunShell("truncate -s 24M " + Quote(image) + " && mkntfs -q -F -f -c 4096 " +
                       Quote(image) + " >/dev/null 2>&1 && mkdir " + Quote(dir)),
              0);
    // Units of text, random bytes (stored plain), zeros (sparse), runs and a
    // short text tail.
    Bytes data = codec_test::MakeData(Kind::kText, kUnit, 1);
    for (Kind k : {Kind::kRandom, Kind::kRuns, Kind::kCode}) {
        const Bytes part = codec_test::MakeData(k, kUnit, 2);
        data.insert(data.end(), part.begin(), part.end());
    }
    data.insert(data.end(), kUnit, 0);
    // 37856 bytes are 9 full clusters and 992 bytes, so the last unit has 10 clusters instead of
    // 16 and the file 5 * 16 + 10 = 90.
    const Bytes tail = codec_test::MakeData(Kind::kText, 37856, 3);
    data.insert(data.end(), tail.begin(), tail.end());
    uint64_t inode = 0;
    {
        Mount m(image, dir);
        if (!m.ok())
            GTEST_SKIP() << "FUSE mount of ntfs-3g failed: " << m.error();
        const std::string sub = dir + "/c";
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        const uint8_t attr[4] = {0x00, 0x00, 0x08, 0x10};  // directory | compressed
        // Set on the directory before the file exists, because a new file takes the compressed
        // attribute from its directory. The check on got[2] below confirms that it did.
        ASSERT_EQ(setxattr(sub.c_str(), "system.ntfs_attrib_be", attr, 4, 0), 0) << strerror(errno);
        const std::string file = sub + "/f.bin";
        ASSERT_TRUE(plat::testing::WriteFile(file, std::string(data.begin(), data.end())));
        uint8_t got[4] = {};
        ASSERT_EQ(getxattr(file.c_str(), "system.ntfs_attrib_be", got, 4), 4);
        ASSERT_TRUE(got[2] & 0x08) << "the file did not inherit the compressed attribute";
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        inode = st.st_ino;
        // From here on the image is accessed directly, so ntfs-3g must have let go of it first.
        ASSERT_TRUE(m.Unmount());
    }
    const std::vector<uint64_t> clusters = DataClusters(image, inode);
    // One entry per cluster, sparse ones included; the unit arithmetic below indexes the list on
    // that basis.
    ASSERT_EQ(clusters.size(), (data.size() + kCluster - 1) / kCluster);
    std::fstream img(image, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(img.good());
    int compressedUnits = 0, replacedUnits = 0;
    for (size_t u = 0; u * kUnit < data.size(); ++u) {
        SCOPED_TRACE(testing::Message() << "unit " << u);
        const size_t first = u * kUnitClusters;
        const size_t n = std::min(kUnitClusters, clusters.size() - first);
        const size_t unitBytes = std::min(kUnit, data.size() - u * kUnit);
        // Counts the clusters before the first sparse one. A compressed unit occupies its leading
        // clusters and leaves the rest sparse: 5 real ones out of 16 mean a stream of at most
        // 20480 bytes.
        size_t real = 0;
        while (real < n && clusters[first + real] != 0)
            ++real;
        if (real == 0 || real == n)
            continue;  // sparse, or stored without compression
        ++compressedUnits;
        Bytes stored(real * kCluster);
        // The single read below, and the write later, cover the unit only if its clusters follow
        // one another.
        for (size_t k = 0; k < real; ++k) {
            ASSERT_EQ(clusters[first + k], clusters[first] + k) << "unit not contiguous";
        }
        img.seekg(std::streamoff(clusters[first] * kCluster));
        img.read(reinterpret_cast<char*>(stored.data()), std::streamsize(stored.size()));
        ASSERT_TRUE(img.good());
        auto out = std::make_unique<uint8_t[]>(unitBytes);
        uint32_t produced = 0;
        // `stored` is whole clusters, so it can hold leftover bytes after the stream; the target
        // size is exactly what the unit holds.
        ASSERT_EQ(VOZD::DeCompressBufferLzNt(nullptr, out.get(), uint32_t(unitBytes), stored.data(),
                                             uint32_t(stored.size()), &produced),
                  0);
        ASSERT_EQ(produced, unitBytes);
        ASSERT_EQ(0, std::memcmp(out.get(), &data[u * kUnit], unitBytes));
        // Ours in its place, when it fits the clusters ntfs-3g gave the unit.
        const uint32_t engine = u % 2 ? 2 : 1;
        uint32_t wsSize = 0;
        ASSERT_EQ(VOZD::GetCompressionWorkSpaceSizeLzNt(engine, &wsSize), 0);
        auto ws = std::make_unique<uint8_t[]>(wsSize);
        // Room for the worst case: 65536 bytes, a 2-byte header for each of 16 chunks and 2 bytes
        // more, 65570 in all.
        Bytes ours(kUnit + kUnit / 4096 * 2 + 2, 0);
        // Not compared with 0, because 1 is also a success: the answer for input that is all
        // zeros.
        ASSERT_GE(VOZD::CompressBufferLzNt(nullptr, engine, &data[u * kUnit], uint32_t(unitBytes),
                                           ours.data(), uint32_t(ours.size()), &produced, ws.get()),
                  0);
        // The two extra bytes keep room for a zero header, which ends the stream. With 5 clusters,
        // 20478 produced bytes still fit and 20479 do not.
        if (produced + 2 > stored.size())
            continue;
        ++replacedUnits;
        ours.resize(stored.size());
        // The zeros end our stream and overwrite what is left of the old one. The cluster count
        // stays the same, so no volume metadata has to change.
        std::fill(ours.begin() + produced, ours.end(), 0);
        img.seekp(std::streamoff(clusters[first] * kCluster));
        img.write(reinterpret_cast<const char*>(ours.data()), std::streamsize(ours.size()));
        ASSERT_TRUE(img.good());
    }
    // Closing flushes the new units to the image before ntfscat opens it.
    img.close();
    // The loop skips units that are sparse, stored plain or too large to replace; these two counts
    // keep the test from passing without having tried anything.
    EXPECT_GE(compressedUnits, 3);
    EXPECT_GE(replacedUnits, 1);
    std::string cat;
    ASSERT_EQ(RunShellStdout("ntfscat -f " + Quote(image) + " /c/f.bin", &cat), 0);
    // Compared as a bool, so that a mismatch does not print both contents.
    EXPECT_TRUE(cat == std::string(data.begin(), data.end()));
}

}  // namespace
