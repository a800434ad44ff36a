// Attribute reading against ntfs-3g: every byte CAttribute::Read returns
// equals what ntfscat prints, for plain, sparse, compressed and named
// streams; crafted damage gives a clear code.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

// A volume with just the geometry and $MFT's runs loaded from an image.
class TestVolume : public CFileSystemNtfs {
public:
    TestVolume(api::IBaseMemoryManager* mm, api::IBaseLog* log)
        : CFileSystemNtfs(mm, nullptr, nullptr, log) {}
    ~TestVolume() override {
        if (m_MftRecord != nullptr)
            m_MftRecord->Release();
        FreeCompression();
    }

    Result Open(api::IDeviceRWBlock* dev) {
        api::IDeviceRWBlock* devs[1] = {dev};
        SetDevices(devs, 1, 0);
        uint8_t boot[512];
        if (dev->ReadBytes(0, boot, 512, 0) != 0)
            return api::kErrRead;
        m_SectorSize = base::LoadLe16(boot + 0x0B);
        m_ClusterSize = m_SectorSize * boot[0x0D];
        m_ClusterBits = static_cast<uint8_t>(__builtin_ctz(m_ClusterSize));
        m_ClusterMask = m_ClusterSize - 1;
        m_ClusterNegMask = -static_cast<int32_t>(m_ClusterSize);
        m_TotalClusters = static_cast<uint32_t>(base::LoadLe64(boot + 0x28) * m_SectorSize /
                                                m_ClusterSize);
        m_MftLcn = static_cast<uint32_t>(base::LoadLe64(boot + 0x30));
        const int8_t cpr = static_cast<int8_t>(boot[0x40]);
        m_RecordSize = cpr < 0 ? 1u << -cpr : cpr * m_ClusterSize;
        m_RecordBits = static_cast<uint8_t>(__builtin_ctz(m_RecordSize));
        m_UsedRecords = 16;
        m_MftRecord = CreateFileMFTRecord(0);
        Result r = m_MftRecord->Init(0);
        if (r != 0)
            return r;
        CAttribute* data = nullptr;
        r = m_MftRecord->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
        if (r != 0)
            return r;
        r = data->LoadAllRuns();
        if (r != 0)
            return r;
        m_MftData.runs = data->Runs();
        m_MftData.allocatedSize = data->GetAllocatedSize();
        m_MftData.dataSize = data->GetDataSize();
        m_MftData.validSize = data->GetValidSize();
        m_UsedRecords = static_cast<uint32_t>(m_MftData.validSize >> m_RecordBits);
        return 0;
    }
};

std::vector<uint16_t> U16(const std::string& s) {
    return std::vector<uint16_t>(s.begin(), s.end());
}

struct Image {
    TempDir dir;
    std::string path = dir / "ntfs.img";
};

std::string Tool(const std::string& cmd) {
    std::string out;
    const int rc = RunShell(cmd, &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

// The inode number ntfs-3g gives a path.
uint32_t InodeOf(const std::string& image, const std::string& name) {
    std::string out;
    RunShellStdout("ntfsls -i -f " + Quote(image) + " 2>/dev/null", &out);
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        line.erase(0, line.find_first_not_of(" \t") == std::string::npos
                          ? line.size()
                          : line.find_first_not_of(" \t"));
        const size_t space = line.find_first_of(" \t");
        if (space != std::string::npos) {
            size_t n = line.find_first_not_of(" \t", space);
            if (n != std::string::npos && line.substr(n) == name)
                return static_cast<uint32_t>(std::stoul(line.substr(0, space)));
        }
        pos = end + 1;
    }
    return 0;
}

class NtfsReadTest : public ::testing::Test {
protected:
    void Load(const std::string& image) {
        const std::string bytes = plat::testing::ReadFile(image);
        ASSERT_FALSE(bytes.empty());
        dev = std::make_unique<testing_dev::MemDevice>(bytes.size(), 512);
        std::memcpy(dev->bytes.data(), bytes.data(), bytes.size());
        vol = new (svc.mm) TestVolume(svc.mm, svc.log);
        ASSERT_NE(vol, nullptr);
        ASSERT_EQ(vol->Open(dev.get()), 0);
    }
    void TearDown() override {
        delete vol;
    }

    // Reads the attribute whole through CAttribute::Read.
    Result ReadAll(uint32_t number, uint32_t type, const std::string& name, std::string* out) {
        CFileMFTRecord* rec = vol->CreateFileMFTRecord(number);
        CAutoFileMFTRecord hold(rec);
        Result r = rec->m_Buffer == nullptr ? rec->Init(number) : 0;
        if (r != 0)
            return r;
        const std::vector<uint16_t> n = U16(name);
        CAttribute* a = nullptr;
        r = rec->LoadAttributeEx(&a, type, n.data(), static_cast<uint32_t>(n.size()), nullptr,
                                 false, 0, 0);
        if (r != 0)
            return r;
        out->assign(a->GetDataSize(), '\x55');
        uint64_t got = 0;
        r = a->Read(0, out->data(), out->size(), &got);
        if (r == 0 && got != out->size())
            return api::kErrRead;
        return r;
    }

    void ExpectSameAsNtfscat(const std::string& image, uint32_t number, const std::string& name) {
        std::string ours;
        ASSERT_EQ(ReadAll(number, kAttrData, name, &ours), 0) << "record " << number;
        std::string theirs;
        std::string cmd = "ntfscat -f -i " + std::to_string(number);
        if (!name.empty())
            cmd += " -a 0x80 -n " + Quote(name);
        RunShellStdout(cmd + " " + Quote(image) + " 2>/dev/null", &theirs);
        EXPECT_EQ(ours.size(), theirs.size()) << "record " << number << " " << name;
        EXPECT_TRUE(ours == theirs) << "record " << number << " " << name;
    }

    testing_services::EngineServices svc;
    std::unique_ptr<testing_dev::MemDevice> dev;
    TestVolume* vol = nullptr;
};

#define REQUIRE_NTFS_TOOLS()                                                         \
    do {                                                                             \
        const std::string missing = plat::testing::MissingTool(                      \
            {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfstruncate"});              \
        if (!missing.empty())                                                        \
            ORV_TOOL_MISSING(missing);                                               \
    } while (0)

void MakeImage(const std::string& path, const std::string& size, const std::string& options) {
    Tool("truncate -s " + size + " " + Quote(path) + " && mkntfs -q -F -f " + options + " " +
         Quote(path) + " >/dev/null");
}

void PutFile(const Image& img, const std::string& name, const std::string& data,
             const std::string& stream = "") {
    const std::string src = img.dir / ("src_" + name);
    ASSERT_TRUE(plat::testing::WriteFile(src, data));
    Tool("ntfscp -f " + (stream.empty() ? std::string() : "-N " + Quote(stream) + " ") +
         Quote(img.path) + " " + Quote(src) + " " + Quote("/" + name) + " >/dev/null");
}

std::string Pattern(size_t n, uint32_t seed, bool compressible) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = compressible ? static_cast<char>("abcdefgh"[(x >> 16) & 7]) : static_cast<char>(x >> 16);
    }
    return s;
}

TEST_F(NtfsReadTest, PlainSparseAndNamedStreamsEqualNtfscat) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "small", "tiny resident file");
    PutFile(img, "big", Pattern(300000, 1, false));
    PutFile(img, "big", Pattern(70000, 2, false), "alt");
    PutFile(img, "holey", Pattern(10000, 3, false));
    // Growing the size past the data leaves a tail that reads as zeros.
    Tool("ntfstruncate -f " + Quote(img.path) + " " +
         std::to_string(InodeOf(img.path, "holey")) + " 5000000 >/dev/null");
    Load(img.path);
    for (const char* name : {"small", "big", "holey"}) {
        const uint32_t n = InodeOf(img.path, name);
        ASSERT_NE(n, 0u) << name;
        ExpectSameAsNtfscat(img.path, n, "");
    }
    ExpectSameAsNtfscat(img.path, InodeOf(img.path, "big"), "alt");
    // System files too: $AttrDef, $Bitmap, $UpCase. (ntfscat shows $MFT
    // with its update sequences removed, so $MFT is not compared here.)
    for (uint32_t n : {4u, 6u, 10u})
        ExpectSameAsNtfscat(img.path, n, "");
}

TEST_F(NtfsReadTest, CompressedVolumeFilesEqualNtfscat) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096 -C");
    PutFile(img, "text", Pattern(200000, 4, true));
    PutFile(img, "noise", Pattern(100000, 5, false));
    Load(img.path);
    for (const char* name : {"text", "noise"}) {
        const uint32_t n = InodeOf(img.path, name);
        ASSERT_NE(n, 0u) << name;
        ExpectSameAsNtfscat(img.path, n, "");
    }
}

TEST_F(NtfsReadTest, ExtentsAndMapOfAFile) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "big", Pattern(300000, 1, false));
    Load(img.path);
    CFileMFTRecord* rec = vol->CreateFileMFTRecord(InodeOf(img.path, "big"));
    CAutoFileMFTRecord hold(rec);
    ASSERT_EQ(rec->Init(rec->m_Number), 0);
    CAttribute* a = nullptr;
    ASSERT_EQ(rec->LoadAttributeEx(&a, kAttrData, nullptr, 0, nullptr, false, 0, 0), 0);
    struct {
        RETRIEVAL_POINTERS_BUFFER head;
        uint32_t more[16];
    } buf{};
    uint32_t filled = 0;
    ASSERT_EQ(a->GetExtents(0, &buf.head, 8, true, &filled), 0);
    ASSERT_GE(buf.head.ExtentCount, 1u);
    EXPECT_EQ(buf.head.StartingVcn, 0u);
    MapInfo info{};
    ASSERT_EQ(a->GetMap(0, 4096, 0, &info), 0);
    EXPECT_EQ(info.deviceOffset, uint64_t{buf.head.Extents[0].Lcn} << vol->m_ClusterBits);
    uint32_t stats[4] = {};
    ASSERT_EQ(a->EnumerateFragments(nullptr, stats), 0);
    EXPECT_EQ(stats[3], (300000u + 4095) / 4096);
    EXPECT_EQ(stats[1], buf.head.Extents[0].Lcn);
}

// --- crafted damage ----------------------------------------------------------

// The record image of `number` with the unnamed $DATA header located.
class CraftTest : public NtfsReadTest {
protected:
    void SetUp() override {
        const std::string missing = plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfsls"});
        if (!missing.empty())
            ORV_TOOL_MISSING(missing);
        MakeImage(img.path, "64M", "-c 4096");
        PutFile(img, "big", Pattern(300000, 1, false));
        PutFile(img, "small", "resident");
        big = InodeOf(img.path, "big");
        small = InodeOf(img.path, "small");
        Load(img.path);
    }
    // Patches the in-memory record image and reads the $DATA again.
    template <class Patch>
    Result ReadPatched(uint32_t number, Patch patch) {
        CFileMFTRecord* rec = vol->CreateFileMFTRecord(number);
        CAutoFileMFTRecord hold(rec);
        if (rec->m_Buffer == nullptr && rec->Init(number) != 0)
            return api::kErrRead;
        Attribute* a = rec->FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
        if (a == nullptr)
            return api::kErrNotFound;
        patch(reinterpret_cast<uint8_t*>(a));
        CAttribute* attr = nullptr;
        Result r = rec->LoadAttributeByAttr(a, &attr);
        if (r != 0)
            return r;
        std::string out(attr->GetDataSize() < (1u << 20) ? attr->GetDataSize() : (1u << 20), 0);
        uint64_t got = 0;
        return attr->Read(0, out.data(), out.size(), &got);
    }
    Image img;
    uint32_t big = 0, small = 0;
};

TEST_F(CraftTest, BadHeadersAndRunsGiveInconsistent) {
    const uint64_t writesBefore = dev->writes;
    struct Case {
        const char* what;
        bool resident;
        void (*patch)(uint8_t*);
    };
    const Case cases[] = {
        {"value past the attribute", true,
         [](uint8_t* a) { base::StoreLe32(a + 16, 0x10000); }},
        {"value offset past the attribute", true,
         [](uint8_t* a) { base::StoreLe16(a + 20, 0x3F0); }},
        {"name past the attribute", true, [](uint8_t* a) {
             a[9] = 200;
             base::StoreLe16(a + 10, 0x40);
         }},
        {"pairs offset past the attribute", false,
         [](uint8_t* a) { base::StoreLe16(a + 32, 0x3F8); }},
        {"run past the volume", false,
         [](uint8_t* a) {
             // One run of the same length far beyond the last cluster.
             uint8_t* p = a + base::LoadLe16(a + 32);
             const uint8_t lengthBytes = p[0] & 0xF;
             p[0] = static_cast<uint8_t>(0x40 | lengthBytes);
             base::StoreLe32(p + 1 + lengthBytes, 0x7FFFFF00);
             p[1 + lengthBytes + 4] = 0;
         }},
        {"cut pairs", false, [](uint8_t* a) {
             uint8_t* p = a + base::LoadLe16(a + 32);
             p[0] = 0x0F;  // a length field longer than any
         }},
    };
    for (const Case& c : cases) {
        const Result r = ReadPatched(c.resident ? small : big, c.patch);
        EXPECT_EQ(r, api::kErrInconsistent) << c.what;
        // Forget the patched image.
        CFileMFTRecord* rec = vol->CreateFileMFTRecord(c.resident ? small : big);
        rec->ClearThis();
        rec->Init(rec->m_Number);
        rec->Release();
    }
    EXPECT_EQ(dev->writes, writesBefore);
}

}  // namespace
