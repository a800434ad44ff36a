// Attribute reading against ntfs-3g: every byte CAttribute::Read returns
// equals what ntfscat prints, for plain, sparse, compressed and named
// streams; crafted damage gives a clear code.
#include "vozd/src/ntfs/tests/read_kit.h"

namespace {

using namespace VOZD;
using namespace ntfs_read_kit;

// Opens the unnamed $DATA of a record for a test body.
struct OpenData {
    // The volume may hand back a record that is already loaded, so Init runs just when there is no
    // buffer. The outcome is left in r, and attr may be used after r has been checked to be 0.
    OpenData(CFileSystemNtfs* vol, uint32_t number) : hold(vol->CreateFileMFTRecord(number)) {
        r = hold->m_Buffer == nullptr ? hold->Init(number) : 0;
        if (r == 0)
            r = hold->LoadAttributeEx(&attr, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    }
    // Keeps the record held for as long as the test uses attr, which was loaded through it.
    CAutoFileMFTRecord hold;
    CAttribute* attr = nullptr;
    Result r = 0;
};

TEST_F(NtfsReadTest, PlainSparseAndNamedStreamsEqualNtfscat) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "small", "tiny resident file");
    PutFile(img, "big", Pattern(300000, 1, false));
    PutFile(img, "big", Pattern(70000, 2, false), "alt");
    PutFile(img, "holey", Pattern(10000, 3, false));
    // The allocation starts far past the 10000 bytes of data, so the clusters between the two are
    // left as a hole.
    Tool("ntfsfallocate -f -o 4100000 -l 8192 " + Quote(img.path) + " /holey >/dev/null 2>&1");
    // Growing the size past the data leaves a tail that reads as zeros.
    Tool("ntfstruncate -f " + Quote(img.path) + " " + std::to_string(InodeOf(img.path, "holey")) +
         " 5000000 >/dev/null");
    // Load comes after the last tool that changes the image, so the volume and ntfscat see the
    // same contents.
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

TEST_F(NtfsReadTest, MftRunsLoadedThroughTheFileRecordEqualTheBootstrapOnes) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 1024");
    for (int i = 0; i < 40; ++i)
        PutFile(img, "f" + std::to_string(i), Pattern(3000, i, false));
    Load(img.path);
    // Record 0 is the $MFT itself. Its runs, loaded here the way any file's are, must match the
    // ones the volume already keeps in mftRuns from mounting.
    OpenData d(m_vol, 0);
    ASSERT_EQ(d.r, 0);
    ASSERT_EQ(d.attr->LoadAllRuns(), 0);
    EXPECT_TRUE(d.attr->Runs()->IsEquivalent(m_vol->mftRuns));
    EXPECT_EQ(d.attr->GetDataSize(), m_vol->m_MftData.dataSize);
}

TEST_F(NtfsReadTest, CompressedVolumeFilesEqualNtfscat) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    // -C turns compression on for the volume, so files copied in afterwards are stored compressed
    // where their data shrinks.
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
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(InodeOf(img.path, "big"));
    CAutoFileMFTRecord hold(rec);
    ASSERT_EQ(rec->Init(rec->m_Number), 0);
    CAttribute* a = nullptr;
    ASSERT_EQ(rec->LoadAttributeEx(&a, kAttrData, nullptr, 0, nullptr, false, 0, 0), 0);
    // The head ends in its first extent, and `more` is the room behind it for the others. It must
    // be large enough for the capacity of 8 passed to GetExtents.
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
    // GetExtents gives cluster numbers and GetMap a byte offset on the device. The cluster number
    // is widened to 64 bits before the shift so that a high one does not overflow; with 4096-byte
    // clusters, LCN 100 is offset 409600.
    EXPECT_EQ(info.deviceOffset, uint64_t{buf.head.Extents[0].Lcn} << m_vol->m_ClusterBits);
    uint32_t stats[4] = {};
    ASSERT_EQ(a->EnumerateFragments(nullptr, stats), 0);
    // The last counter is the file's clusters, rounded up: (300000 + 4095) / 4096 = 74.
    EXPECT_EQ(stats[3], (300000u + 4095) / 4096);
    EXPECT_EQ(stats[1], buf.head.Extents[0].Lcn);
}

// --- crafted damage ----------------------------------------------------------

// The record image of `number` with the unnamed $DATA header located.
class CraftTest : public NtfsReadTest {
protected:
    void SetUp() override {
        // The tools are checked here for the whole class, which is why its tests do not use
        // REQUIRE_NTFS_TOOLS themselves.
        const std::string missing = plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfsls"});
        if (!missing.empty())
            ORV_TOOL_MISSING(missing);
        MakeImage(m_img.path, "64M", "-c 4096");
        PutFile(m_img, "big", Pattern(300000, 1, false));
        PutFile(m_img, "small", "resident");
        m_big = InodeOf(m_img.path, "big");
        m_small = InodeOf(m_img.path, "small");
        Load(m_img.path);
    }
    // Patches the in-memory record image and reads the $DATA again.
    template <class Patch>
    Result ReadPatched(uint32_t number, Patch patch) {
        // The patch gets a pointer to the attribute header inside the record's buffer, so its
        // offsets count from the header. Failures before the patch return other codes than
        // kErrInconsistent and cannot pass for a refusal of the damage.
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(number);
        CAutoFileMFTRecord hold(rec);
        if (rec->m_Buffer == nullptr && rec->Init(number) != 0)
            return api::kErrRead;
        Attribute* a = rec->FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
        if (a == nullptr)
            return api::kErrNotFound;
        patch(reinterpret_cast<uint8_t*>(a));
        CAttribute* attr = nullptr;
        // Damage may be refused at this step or later in Read, when the runs are needed; the
        // caller gets the first code that is not 0.
        Result r = rec->LoadAttributeByAttr(a, &attr);
        if (r != 0)
            return r;
        // A patched header can claim a huge size, so the buffer is capped at 1 MiB.
        std::string out(attr->GetDataSize() < (1u << 20) ? attr->GetDataSize() : (1u << 20), 0);
        uint64_t got = 0;
        return attr->Read(0, out.data(), out.size(), &got);
    }
    Image m_img;
    uint32_t m_big = 0, m_small = 0;
};

TEST_F(CraftTest, BytesPastTheValidSizeReadAsZerosWithoutTheDisk) {
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_big);
    CAutoFileMFTRecord hold(rec);
    ASSERT_EQ(rec->Init(m_big), 0);
    Attribute* a = rec->FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    ASSERT_NE(a, nullptr);
    // Changes the header in memory alone: the data size stays 300000, and the bytes from 5000 on
    // no longer count as written.
    a->SetValidSize(5000);
    CAttribute* attr = nullptr;
    ASSERT_EQ(rec->LoadAttributeByAttr(a, &attr), 0);
    // Loading the runs now keeps any device reads this takes out of the count compared below.
    ASSERT_EQ(attr->LoadAllRuns(), 0);
    const std::string want = Pattern(300000, 1, false);
    // Filled with a non-zero byte, so zeros found after the read were put there by Read and are
    // not left over.
    std::string out(20000, '\x55');
    uint64_t got = 0;
    ASSERT_EQ(attr->Read(0, out.data(), out.size(), &got), 0);
    EXPECT_EQ(got, out.size());
    EXPECT_EQ(out.substr(0, 5000), want.substr(0, 5000));
    EXPECT_EQ(out.substr(5000), std::string(15000, '\0'));
    // The range from 100000 lies wholly past the valid size, so the read has to succeed without
    // touching the device.
    const uint64_t reads = m_dev->reads;
    ASSERT_EQ(attr->Read(100000, out.data(), out.size(), &got), 0);
    EXPECT_EQ(got, out.size());
    EXPECT_EQ(out, std::string(20000, '\0'));
    EXPECT_EQ(m_dev->reads, reads);
}

TEST_F(CraftTest, BadHeadersAndRunsGiveInconsistent) {
    const uint64_t writesBefore = m_dev->writes;
    // `resident` picks the file to patch: the small one keeps its value in the record, the big one
    // has run pairs.
    struct Case {
        const char* what;
        bool resident;
        void (*patch)(uint8_t*);
    };
    const Case cases[] = {
        {"value past the attribute", true, [](uint8_t* a) { base::StoreLe32(a + 16, 0x10000); }},
        {"value offset past the attribute", true,
         [](uint8_t* a) { base::StoreLe16(a + 20, 0x3F0); }},
        {"name past the attribute", true,
         [](uint8_t* a) {
             // 200 two-byte characters from offset 0x40 would end at 64 + 400 = 464, far beyond an
             // attribute holding an eight-byte value.
             a[9] = 200;
             base::StoreLe16(a + 10, 0x40);
         }},
        {"pairs offset past the attribute", false,
         [](uint8_t* a) { base::StoreLe16(a + 32, 0x3F8); }},
        {"run past the volume", false,
         [](uint8_t* a) {
             // One run of the same length far beyond the last cluster.
             uint8_t* p = a + base::LoadLe16(a + 32);
             // The first byte of a pair has the size of the length field in its low half and that
             // of the cluster offset in its high half. Keeping the low half and setting the high
             // one to 4 turns 0x21 into 0x41: same length, four offset bytes.
             const uint8_t lengthBytes = p[0] & 0xF;
             p[0] = static_cast<uint8_t>(0x40 | lengthBytes);
             // The offset follows the length bytes and is signed; with its top bit clear it points
             // forward. The zero after it ends the list, so leftovers of the old pairs are not
             // decoded.
             base::StoreLe32(p + 1 + lengthBytes, 0x7FFFFF00);
             p[1 + lengthBytes + 4] = 0;
         }},
        {"cut pairs", false,
         [](uint8_t* a) {
             uint8_t* p = a + base::LoadLe16(a + 32);
             p[0] = 0x0F;  // a length field longer than any
         }},
    };
    for (const Case& c : cases) {
        // Resident cases go to the small file and the others to the big one, since the same header
        // offsets mean different fields in the two forms.
        const Result r = ReadPatched(c.resident ? m_small : m_big, c.patch);
        EXPECT_EQ(r, api::kErrInconsistent) << c.what;
        // Forget the patched image.
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(c.resident ? m_small : m_big);
        // Clearing and loading again brings back the undamaged record. Without it, the next case
        // on the same file could start from a header that is already broken and pass for the wrong
        // reason.
        rec->ClearThis();
        rec->Init(rec->m_Number);
        rec->Release();
    }
    EXPECT_EQ(m_dev->writes, writesBefore);
}

TEST_F(NtfsReadTest, RunsOnClustersTheBitmapCallsFreeAreClaimedAndTheVolumeMarkedDirty) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "big", Pattern(300000, 1, false));
    const uint32_t big = InodeOf(img.path, "big");
    Load(img.path);
    ASSERT_EQ(LoadClusterBitmap(), 0);
    uint32_t first = 0;
    {
        // The record is opened in a scope of its own and let go before the bitmap is altered;
        // later steps open it anew and load its runs against the bitmap as it then stands.
        OpenData d(m_vol, big);
        ASSERT_EQ(d.r, 0);
        ASSERT_TRUE(d.attr->GetFirstLcn(&first));
    }
    const uint32_t clusters = (300000 + 4095) / 4096;
    ASSERT_TRUE(m_vol->m_ClusterBitmap->IsUsed(first, clusters));
    // A read-only mount leaves the bitmap alone.
    ASSERT_EQ(m_vol->m_ClusterBitmap->MarkAsFree(first + 2, 3), 0);
    {
        OpenData d(m_vol, big);
        ASSERT_EQ(d.r, 0);
        ASSERT_EQ(d.attr->LoadAllRuns(), 0);
    }
    // Without kNtfsBitmapWritable, loading the runs neither claims the clusters nor sets the dirty
    // flag.
    EXPECT_TRUE(m_vol->m_ClusterBitmap->IsFree(first + 2, 3));
    EXPECT_EQ(m_vol->m_State & kNtfsDirty, 0u);
    // Loaded for writing, the clusters are kept from allocation.
    m_vol->m_State |= kNtfsBitmapWritable;
    const uint64_t writes = m_dev->writes;
    {
        OpenData d(m_vol, big);
        ASSERT_EQ(d.r, 0);
        ASSERT_EQ(d.attr->LoadAllRuns(), 0);
    }
    EXPECT_TRUE(m_vol->m_ClusterBitmap->IsUsed(first, clusters));
    EXPECT_NE(m_vol->m_State & kNtfsDirty, 0u);
    // The claim and the dirty mark are made in memory; loading the runs has written nothing to the
    // device.
    EXPECT_EQ(m_dev->writes, writes);
}

TEST_F(NtfsReadTest, UndecodableCompressedFrameIsRefusedNotReturnedRaw) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096 -C");
    PutFile(img, "text", Pattern(200000, 4, true));
    const uint32_t n = InodeOf(img.path, "text");
    Load(img.path);
    uint32_t lcn = 0;
    {
        OpenData d(m_vol, n);
        ASSERT_EQ(d.r, 0);
        ASSERT_NE(d.attr->Flags() & kAttrCompressed, 0);
        uint32_t alloc = 0;
        bool compressed = false;
        // A frame is 16 clusters, here 65536 bytes. One with 1 to 15 clusters allocated is
        // compressed; 16 would mean stored as it is and 0 a hole.
        ASSERT_EQ(d.attr->IsFrameCompressed(0, 16, &alloc, &compressed), 0);
        ASSERT_TRUE(compressed);
        ASSERT_GT(alloc, 0u);
        ASSERT_LT(alloc, 16u);
        ASSERT_TRUE(d.attr->GetFirstLcn(&lcn));
    }
    // A chunk header claiming more compressed bytes than the frame holds,
    // followed by tokens pointing before the chunk.
    uint8_t* p = m_dev->bytes.data() + (uint64_t{lcn} << m_vol->m_ClusterBits);
    base::StoreLe16(p, 0xBFFF);
    // The flag byte 0xFF makes the next eight tokens back references. The first comes before the
    // chunk has produced any byte, so there is nothing it could refer to.
    std::memset(p + 2, 0xFF, 64);
    OpenData d(m_vol, n);
    ASSERT_EQ(d.r, 0);
    std::string out(65536, '\0');
    // Starts at 1 so that the check for 0 shows Read resets the count when it fails.
    uint64_t got = 1;
    EXPECT_EQ(d.attr->Read(0, out.data(), out.size(), &got), api::kErrInconsistent);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(m_svc.Logged("Failed to decompress frame"));
    // A later frame still reads.
    const std::string want = Pattern(200000, 4, true);
    // Offset 65536 is the start of frame 1. Frames are decoded on their own, so damage to frame 0
    // does not spoil this one.
    ASSERT_EQ(d.attr->Read(65536, out.data(), out.size(), &got), 0);
    EXPECT_EQ(out, want.substr(65536, 65536));
}

TEST_F(NtfsReadTest, ReadsPastTheSizeAndAtItReturnNothing) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "big", Pattern(300000, 1, false));
    const uint32_t n = InodeOf(img.path, "big");
    Load(img.path);
    OpenData d(m_vol, n);
    ASSERT_EQ(d.r, 0);
    char buf[16];
    // Starts at 7, so a 0 afterwards was written by Read: reading exactly at the end is a success
    // with no bytes, not an error.
    uint64_t got = 7;
    EXPECT_EQ(d.attr->Read(300000, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
    // 16 bytes asked for at 299990 would run to 300006; the count is cut at the size, leaving 10.
    EXPECT_EQ(d.attr->Read(299990, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::string(buf, 10), Pattern(300000, 1, false).substr(299990));
    // Capacity 1 on a file of more than one run fills one extent.
    struct {
        RETRIEVAL_POINTERS_BUFFER head;
        uint32_t more[2];
    } ext{};
    uint32_t filled = 0;
    EXPECT_EQ(d.attr->GetExtents(0, &ext.head, 1, true, &filled), 0);
    EXPECT_EQ(ext.head.ExtentCount, 1u);
}

TEST_F(NtfsReadTest, MapCodesForHolesResidentAndCompressedData) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096 -C");
    PutFile(img, "small", "resident bytes");
    PutFile(img, "text", Pattern(200000, 4, true));
    Load(img.path);
    MapInfo info{};
    {
        OpenData d(m_vol, InodeOf(img.path, "small"));
        ASSERT_EQ(d.r, 0);
        // Data kept inside the record has no place on the device, so the offset is a code, and the
        // length is the 14 bytes of the value.
        ASSERT_EQ(d.attr->GetMap(0, 1, 0, &info), 0);
        EXPECT_EQ(info.deviceOffset, kMapInline);
        EXPECT_EQ(info.length, 14u);
        // Allocating belongs to the write path: refused, nothing written.
        EXPECT_EQ(d.attr->GetMap(0, 1, 1, &info), api::kErrNotSupported);
    }
    {
        OpenData d(m_vol, InodeOf(img.path, "text"));
        ASSERT_EQ(d.r, 0);
        // The map for compressed data reaches to the end of its frame: from byte 100 that is 65536
        // - 100 = 65436 bytes.
        ASSERT_EQ(d.attr->GetMap(100, 1, 0, &info), 0);
        EXPECT_EQ(info.deviceOffset, kMapCompressed);
        EXPECT_EQ(info.length, 65536u - 100);
        // 200000 is the file's size, the first offset with nothing to map.
        EXPECT_EQ(d.attr->GetMap(200000, 1, 0, &info), api::kErrNotConnected);
    }
}

TEST_F(NtfsReadTest, MapOfAHole) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "holey", Pattern(10000, 3, false));
    Tool("ntfsfallocate -f -o 4100000 -l 8192 " + Quote(img.path) + " /holey >/dev/null 2>&1");
    Load(img.path);
    MapInfo info{};
    {
        OpenData d(m_vol, InodeOf(img.path, "holey"));
        ASSERT_EQ(d.r, 0);
        // The tool's output was thrown away, so this check separates an image without a hole from
        // a wrong answer by GetMap.
        ASSERT_NE(d.attr->Flags() & kAttrSparse, 0) << "ntfs-3g left no hole";
        ASSERT_EQ(d.attr->GetMap(4000000, 1, 0, &info), 0);
        EXPECT_EQ(info.deviceOffset, kMapHole);
        EXPECT_GT(info.length, 0u);
        uint32_t lcn = 0;
        // 4000000 / 4096 is cluster 976, and ten clusters from there end before cluster 1000,
        // where the byte at 4100000 lies: the whole range is in the hole.
        EXPECT_FALSE(d.attr->IsBlockAllocated(4000000 / 4096, 10, &lcn));
        // The 10000 bytes of data need three clusters, yet asking about ten from 0 gives true. Do
        // not take true to mean that the whole range is allocated.
        EXPECT_TRUE(d.attr->IsBlockAllocated(0, 10, &lcn));
    }
}

TEST_F(NtfsReadTest, FrameCacheServesTheLastFrameOfTheSameFileOnly) {
    REQUIRE_NTFS_TOOLS();
    Image img;
    MakeImage(img.path, "64M", "-c 4096 -C");
    const std::string text = Pattern(200000, 4, true);
    PutFile(img, "text", text);
    PutFile(img, "other", Pattern(200000, 6, true));
    Load(img.path);
    OpenData d(m_vol, InodeOf(img.path, "text"));
    ASSERT_EQ(d.r, 0);
    std::string out(100, '\0');
    uint64_t got = 0;
    ASSERT_EQ(d.attr->Read(70000, out.data(), 100, &got), 0);
    // 70000 / 65536 = 1: the read leaves frame 1 in the volume's cache, and the bytes from 70100
    // are in the same frame.
    EXPECT_EQ(m_vol->m_FrameCache.frame, 1);
    // The second read of the frame needs no device read.
    const uint64_t reads = m_dev->reads;
    ASSERT_EQ(d.attr->Read(70100, out.data(), 100, &got), 0);
    EXPECT_EQ(m_dev->reads, reads);
    EXPECT_EQ(out, text.substr(70100, 100));
    // Another file takes the cache over.
    OpenData o(m_vol, InodeOf(img.path, "other"));
    ASSERT_EQ(o.r, 0);
    uint8_t compressed = 0;
    uint32_t allocated = 0;
    COMPESSED_FRAME* cache = nullptr;
    // The frame number is the one just cached but the record differs, so this is a miss. The cache
    // still comes back, now under the new record and with frame -1, so the first file's bytes
    // cannot be served for the second.
    EXPECT_FALSE(m_vol->GetCompressedCache(o.hold.Get(), 1, &compressed, &allocated, &cache));
    EXPECT_EQ(cache->record, o.hold->m_Number);
    EXPECT_EQ(cache->frame, -1);
}

TEST(NtfsCompressGlue, CompressesAndDecompressesThroughTheVolume) {
    testing_services::EngineServices svc;
    auto* vol = new (svc.mm) TestVolume(svc.mm, svc.log);
    vol->m_RecordSize = 1024;
    // 16 chunks of 4096 bytes, as much as one frame on a volume with 4096-byte clusters.
    const std::string text = Pattern(4096 * 16, 11, true);
    std::vector<uint8_t> packed(text.size());
    uint32_t n = 0;
    ASSERT_EQ(vol->NTFSCompress(reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint32_t>(text.size()), packed.data(),
                                static_cast<uint32_t>(packed.size()), &n),
              0);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, text.size());
    std::string back(text.size(), '\0');
    uint32_t m = 0;
    ASSERT_EQ(vol->NTFSDecompress(reinterpret_cast<uint8_t*>(back.data()),
                                  static_cast<uint32_t>(back.size()), packed.data(), n, &m),
              0);
    EXPECT_EQ(m, text.size());
    EXPECT_TRUE(back == text);
    // Noise does not shrink: the out length says so.
    const std::string noise = Pattern(4096, 12, false);
    ASSERT_EQ(vol->NTFSCompress(reinterpret_cast<const uint8_t*>(noise.data()), 4096, packed.data(),
                                4096, &n),
              0);
    // The call succeeds even when nothing was saved; a length equal to the input is the sign, so a
    // caller has to compare the two before using the packed bytes.
    EXPECT_EQ(n, 4096u);
    // Garbage is corrupt data.
    std::vector<uint8_t> junk(64, 0xFF);
    EXPECT_EQ(
        vol->NTFSDecompress(reinterpret_cast<uint8_t*>(back.data()), 4096, junk.data(), 64, &m),
        api::kErrInconsistent);
    vol->FreeCompression();
    delete vol;
}

// Random damage to a record's attributes: every read ends with a code or
// with bytes, never outside the buffers (ASan watches), and nothing is
// written.
TEST_F(CraftTest, MutatedRecordsNeverCrashTheReaders) {
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_big);
    CAutoFileMFTRecord hold(rec);
    ASSERT_EQ(rec->Init(m_big), 0);
    // A copy of the record as loaded; each round starts from it, so damage does not pile up from
    // one round to the next.
    const std::vector<uint8_t> original(rec->m_Buffer, rec->m_Buffer + m_vol->m_RecordSize);
    // The damage falls between the first attribute and the end of the bytes in use, which leaves
    // the record's own header intact.
    const uint32_t first = rec->FirstAttributeOffset();
    const uint32_t used = rec->BytesInUse();
    const uint64_t writes = m_dev->writes;
    // The fixed seed gives the same damage on each run, so a failing round can be repeated.
    uint32_t x = 12345;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a short cycle, so they are dropped before
        // the modulo picks offsets and counts.
        return x >> 8;
    };
    std::vector<uint8_t> out(1 << 16);
    for (int i = 0; i < 3000; ++i) {
        // What was loaded from the last damaged image is cleared before the good bytes are copied
        // back into the buffer.
        rec->ClearThis();
        std::memcpy(rec->m_Buffer, original.data(), original.size());
        const int flips = 1 + static_cast<int>(next() % 4);
        for (int f = 0; f < flips; ++f)
            rec->m_Buffer[first + next() % (used - first)] = static_cast<uint8_t>(next());
        // The walk itself runs over damaged lengths and must still come to an end.
        for (const Attribute* a = rec->EnumAttributes(nullptr); a != nullptr;
             a = rec->EnumAttributes(a)) {
            CAttribute* attr = nullptr;
            if (rec->LoadAttributeByAttr(a, &attr) != 0)
                continue;
            uint64_t got = 0;
            const uint64_t size = attr->GetDataSize();
            // Reads the last 64 KiB and then the first: with the true size of 300000 the first of
            // these starts at 234464. The return codes are ignored, as an error is as good an
            // outcome as bytes.
            attr->Read(size > out.size() ? size - out.size() : 0, out.data(), out.size(), &got);
            attr->Read(0, out.data(), out.size(), &got);
            EXPECT_LE(got, out.size());
            MapInfo info{};
            attr->GetMap(0, 1, 0, &info);
            uint32_t stats[4];
            attr->EnumerateFragments(nullptr, stats);
        }
    }
    // The good image goes back before the record is let go, so no damage stays behind in it.
    rec->ClearThis();
    std::memcpy(rec->m_Buffer, original.data(), original.size());
    EXPECT_EQ(m_dev->writes, writes);
}

}  // namespace
