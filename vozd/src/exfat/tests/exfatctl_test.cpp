// Control codes of a mounted exFAT volume, checked against dump.exfat,
// sleuthkit (blkls, istat, icat) and fsck.exfat.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "core/api/message.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"
#include "vozd/src/fs_ioctl.h"

namespace exfat_test {
namespace {

using VOZD::CDir;
using VOZD::CFile;
using VOZD::CFileExFat;
using VOZD::CFileSystemExFat;
using VOZD::CFSObject;
using VOZD::kNameUtf16;

constexpr uint64_t kMiB = 1 << 20;

// Copies the bytes because a field may lie at an unaligned place in the buffer. The value comes
// out in host order, so this relies on a little-endian host.
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t Le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// With base 0, stoull reads decimal as well as 0x-prefixed values, so one helper serves sector
// counts and the serial alike.
uint64_t DumpNumber(const std::string& image, const std::string& key) {
    return std::stoull(DumpField(image, key), nullptr, 0);
}

// SetUp makes the image but does not mount it, so a test can first read it with the outside tools.
// `fs` is for use between Mount and Unmount.
class ExFatCtlTest : public ImageFixture {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "dump.exfat", "fls", "icat", "istat", "blkls");
        ASSERT_TRUE(MakeTestImage(32 * kMiB, "-c 4K -L CTL"));
    }
    // An ASSERT in a helper returns only from the helper; the calling test runs on with the
    // failure recorded.
    void Put(CFileExFat* file, uint64_t at, const std::string& data) {
        size_t done = 0;
        ASSERT_EQ(file->Write(at, &done, data.data(), data.size()), api::kOk);
    }
    // Empty vectors are passed as a null pointer with size 0, which is how the tests express a
    // missing buffer. The size of `out` is the capacity offered; it is not shrunk to the bytes
    // returned, so callers look at `returned`.
    api::Result Io(uint64_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                   size_t* returned = nullptr) {
        size_t local = 0;
        return fs->IoControl(code, in.empty() ? nullptr : in.data(), in.size(),
                             out != nullptr && !out->empty() ? out->data() : nullptr,
                             out != nullptr ? out->size() : 0,
                             returned != nullptr ? returned : &local);
    }
    // A per-object input: the handle, 8 unread bytes, then `tail`.
    static std::vector<uint8_t> ObjectInput(const void* object, std::vector<uint8_t> tail = {}) {
        std::vector<uint8_t> in(16, 0);
        std::memcpy(in.data(), &object, sizeof(object));
        in.insert(in.end(), tail.begin(), tail.end());
        return in;
    }
    static std::vector<uint8_t> Bytes64(uint64_t v) {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    }
    // The full allocation bitmap through code 10.
    std::vector<uint8_t> BitmapNow() {
        // An 8-byte header, then one bit per cluster rounded up to whole bytes: 13 clusters would
        // need 2 bytes.
        std::vector<uint8_t> out(8 + (fs->ClusterCount() + 7) / 8);
        size_t returned = 0;
        EXPECT_EQ(Io(VOZD::kIoGetVolumeBitmap, std::vector<uint8_t>(4, 0), &out, &returned),
                  api::kOk);
        EXPECT_EQ(returned, out.size());
        // Without the header, bit i stands for cluster index i, which is exFAT cluster i + 2.
        return std::vector<uint8_t>(out.begin() + 8, out.end());
    }
    // The lowest bit of a byte comes first: index 13 is bit 5 of byte 1. The index is not checked
    // against the size.
    static bool Bit(const std::vector<uint8_t>& bits, uint64_t i) {
        return ((bits[i / 8] >> (i % 8)) & 1) != 0;
    }
    // Call it after Unmount, as the tests do, so that fsck.exfat sees the final state of the
    // image.
    void ExpectClean() {
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
    }
};

// Checks made before any handler: unknown codes, missing or short buffers,
// handles that are not open objects of this volume.
TEST_F(ExFatCtlTest, DispatchRefusesBadCalls) {
    Mount();
    CFileExFat* file = Create("f");
    ASSERT_NE(file, nullptr);
    // Its address is a readable, non-null pointer that belongs to no open object, which a mere
    // null check would let through.
    int notAnObject = 0;
    struct Case {
        const char* what;
        uint64_t code;
        std::vector<uint8_t> in;
        size_t outSize;
        api::Result expected;
    };
    // The short buffers sit just under the limit where it matters: 199 of 200 bytes for the volume
    // info, and 39 of 40 for the trim input, which is 16 bytes of header and three 8-byte values.
    const Case cases[] = {
        {"shrink query", 33, {}, 8, api::kErrNotSupported},
        {"shrink", 34, {}, 8, api::kErrNotSupported},
        {"extend query", 29, {}, 8, api::kErrNotSupported},
        {"extend", 30, {}, 8, api::kErrNotSupported},
        {"boot statistics", 19, {}, 512, api::kErrNotSupported},
        {"unknown", 100000, {}, 8, api::kErrNotSupported},
        {"no output", VOZD::kIoGetFsType, {}, 0, api::kErrInvalid},
        {"short output", VOZD::kIoGetFsType, {}, 4, api::kErrBufferTooSmall},
        {"short info output", VOZD::kIoGetVolumeInfo, {}, 199, api::kErrBufferTooSmall},
        {"no input", VOZD::kIoGetVolumeLbo2Lcn, {}, 4, api::kErrInvalid},
        {"short input", VOZD::kIoGetVolumeLbo2Lcn, {1, 2, 3, 4}, 4, api::kErrInvalid},
        {"short trim", VOZD::kIoTrimRange, std::vector<uint8_t>(39, 0), 24, api::kErrInvalid},
        {"zero handle", VOZD::kIoGetSizes, ObjectInput(nullptr), 32, api::kErrInvalid},
        {"foreign handle", VOZD::kIoGetSizes, ObjectInput(&notAnObject), 32, api::kErrInvalid},
        {"handle cut short", VOZD::kIoGetAttributes, std::vector<uint8_t>(8, 0xFF), 4,
         api::kErrInvalid},
        {"foreign handle, valid data", VOZD::kIoSetValidData, ObjectInput(&notAnObject, Bytes64(0)),
         0, api::kErrInvalid},
        {"named stream", VOZD::kIoGetRetrievalPointers,
         [&] {
             // The same request with an all-zero tail is a valid one, as the retrieval pointer
             // test shows; the single byte set here is what gets it refused.
             auto in = ObjectInput(file, std::vector<uint8_t>(16, 0));
             in[16] = 1;
             return in;
         }(),
         16, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 0xEE fill and the 77 below are marks: a refused call must leave the output untouched
        // but still set the returned count to 0.
        std::vector<uint8_t> out(c.outSize, 0xEE);
        size_t returned = 77;
        EXPECT_EQ(Io(c.code, c.in, &out, &returned), c.expected);
        EXPECT_EQ(returned, 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
    // The file has to stay open through the loop, because the named stream case must fail for its
    // tail and not for a dead handle.
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    // A closed file's handle is no longer taken.
    std::vector<uint8_t> out(32);
    // Only the value of the old pointer is passed on; the test itself does not look at the closed
    // object.
    EXPECT_EQ(Io(VOZD::kIoGetSizes, ObjectInput(file), &out), api::kErrInvalid);
}

TEST_F(ExFatCtlTest, VolumeValuesMatchDumpExfat) {
    // The expected numbers come from dump.exfat before the mount, so they do not depend on the
    // code under test.
    const uint64_t sectors = DumpNumber(image, "Volume Length(sectors)");
    const uint64_t heap = DumpNumber(image, "Cluster Heap Offset");
    const uint64_t fatOffset = DumpNumber(image, "FAT Offset");
    const uint64_t clusters = DumpNumber(image, "Cluster Count");
    const uint64_t serial = DumpNumber(image, "Volume Serial");
    const std::string boot = ReadFile(image).substr(0, 512);
    Mount();
    std::vector<uint8_t> out(8);
    size_t returned = 0;
    ASSERT_EQ(Io(VOZD::kIoGetFsType, {}, &out, &returned), api::kOk);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(Le64(out.data()), VOZD::kFsExFat);

    out.assign(4, 0xEE);
    ASSERT_EQ(Io(VOZD::kIoGetFsVersion, {}, &out, &returned), api::kOk);
    EXPECT_EQ(returned, 4u);
    // The boot sector keeps the minor revision at byte 104 and the major at 105; the answer has
    // them the other way round, major first.
    EXPECT_EQ(out[0], uint8_t(boot[105]));
    EXPECT_EQ(out[1], uint8_t(boot[104]));
    EXPECT_EQ(out[2] | out[3], 0);

    out.assign(8, 0);
    ASSERT_EQ(Io(VOZD::kIoGetBytesPerVolume, {}, &out, &returned), api::kOk);
    EXPECT_EQ(Le64(out.data()), sectors * 512);

    // Cluster index and byte offset, both ways.
    ASSERT_EQ(Io(VOZD::kIoGetVolumeLcn2Lbo, {}, &out, &returned), api::kOk);
    EXPECT_EQ(Le64(out.data()), heap * 512);
    ASSERT_EQ(Io(VOZD::kIoGetVolumeLcn2Lbo, {5, 0, 0, 0}, &out, &returned), api::kOk);
    // Index 5 lies 5 * 4096 = 20480 bytes into the heap. Indexes start at 0, two below exFAT's
    // cluster numbers.
    EXPECT_EQ(Le64(out.data()), heap * 512 + 5 * 4096);
    std::vector<uint8_t> last(4);
    const auto count32 = uint32_t(clusters);
    std::memcpy(last.data(), &count32, 4);
    // Valid indexes run from 0 to count - 1, so the count itself is the first one refused.
    EXPECT_EQ(Io(VOZD::kIoGetVolumeLcn2Lbo, last, &out, &returned), api::kErrInvalid);
    std::vector<uint8_t> index(4);
    ASSERT_EQ(Io(VOZD::kIoGetVolumeLbo2Lcn, Bytes64(heap * 512), &index, &returned), api::kOk);
    EXPECT_EQ(Le32(index.data()), 0u);
    // An offset inside a cluster rounds down to it: 7 * 4096 + 100 still gives 7.
    ASSERT_EQ(Io(VOZD::kIoGetVolumeLbo2Lcn, Bytes64(heap * 512 + 7 * 4096 + 100), &index),
              api::kOk);
    EXPECT_EQ(Le32(index.data()), 7u);
    // This offset lies in the FAT, before the heap, where no cluster index exists.
    EXPECT_EQ(Io(VOZD::kIoGetVolumeLbo2Lcn, Bytes64(fatOffset * 512 + 512), &index),
              api::kErrInvalid);
    // The largest offset checks the upper bound, which must hold for extreme values too.
    EXPECT_EQ(Io(VOZD::kIoGetVolumeLbo2Lcn, Bytes64(~uint64_t{0}), &index), api::kErrInvalid);

    std::vector<uint8_t> info(200, 0xEE);
    ASSERT_EQ(Io(VOZD::kIoGetVolumeInfo, {}, &info, &returned), api::kOk);
    EXPECT_EQ(returned, 200u);
    // Building a string from the bare pointer also relies on a terminating zero in the field; the
    // 0xEE fill would otherwise run on into the result.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), "exFAT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 16)),
              DumpField(image, "Volume label"));
    EXPECT_EQ(Le64(info.data() + 144), serial);
    // This size covers the cluster heap only, unlike the bytes per volume above, which count every
    // sector.
    EXPECT_EQ(Le64(info.data() + 152), clusters * 4096);
    EXPECT_EQ(Le64(info.data() + 160), 0u);
    EXPECT_EQ(Le64(info.data() + 168), 0x7FFFFFF8u);
    EXPECT_EQ(Le32(info.data() + 176), 255u);
    EXPECT_EQ(Le32(info.data() + 180), 7u);
    // The buffer was filled with 0xEE, so zeros here prove that the handler writes the tail and
    // does not merely skip it.
    EXPECT_TRUE(std::all_of(info.begin() + 184, info.end(), [](uint8_t b) { return b == 0; }));
}

// Codes 16 to 18: the flag reaches the boot sector at once; setting a set
// flag or clearing a clear one fails and writes nothing.
TEST_F(ExFatCtlTest, DirtyFlagRoundTrip) {
    Mount();
    std::vector<uint8_t> out(4);
    ASSERT_EQ(Io(VOZD::kIoGetDirty, {}, &out), api::kOk);
    EXPECT_EQ(Le32(out.data()), 0u);
    // The volume is clean after the mount, so there is nothing to clear and the call must be
    // refused.
    EXPECT_EQ(Io(VOZD::kIoClearDirty, {}, nullptr), api::kErrInvalid);
    ASSERT_EQ(Io(VOZD::kIoSetDirty, {}, nullptr), api::kOk);
    // Byte 106 is the low byte of the boot sector's volume flags. It is read from the image while
    // the volume is still mounted, which shows that the flag was not held back until unmount.
    EXPECT_EQ(uint8_t(ReadFile(image)[106]) & VOZD::kExFatVolumeDirty, VOZD::kExFatVolumeDirty);
    ASSERT_EQ(Io(VOZD::kIoGetDirty, {}, &out), api::kOk);
    EXPECT_EQ(Le32(out.data()), 1u);
    // Counting device writes around the refused call shows that it fails before touching the disk,
    // not after writing the same value again.
    const uint64_t writes = vol->device.writeCalls;
    EXPECT_EQ(Io(VOZD::kIoSetDirty, {}, nullptr), api::kErrInvalid);
    EXPECT_EQ(vol->device.writeCalls, writes);
    std::vector<uint8_t> info(200);
    ASSERT_EQ(Io(VOZD::kIoGetVolumeInfo, {}, &info), api::kOk);
    // The dirty state is the top bit of this flags word: the 7 of a clean volume becomes
    // 0x80000007.
    EXPECT_EQ(Le32(info.data() + 180), 0x80000007u);
    ASSERT_EQ(Io(VOZD::kIoClearDirty, {}, nullptr), api::kOk);
    EXPECT_EQ(uint8_t(ReadFile(image)[106]) & VOZD::kExFatVolumeDirty, 0);
    EXPECT_EQ(Io(VOZD::kIoClearDirty, {}, nullptr), api::kErrInvalid);
    Unmount();
    ExpectClean();
}

// Code 10 against blkls: a cluster is used in our bitmap exactly when
// sleuthkit calls its sectors allocated.
TEST_F(ExFatCtlTest, VolumeBitmapEqualsBlkls) {
    Mount();
    // Interleaved writes leave the files in several runs.
    CFileExFat* a = Create("a");
    CFileExFat* b = Create("b");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // Each round gives `a` two clusters and `b` one, so the files grow in turn and end with 8 and
    // 4 clusters.
    for (int i = 0; i < 4; ++i) {
        Put(a, uint64_t(i) * 8192, Pattern(8192, i));
        Put(b, uint64_t(i) * 4096, Pattern(4096, 10 + i));
    }
    ASSERT_EQ(fs->Root()->CloseFile(b), api::kOk);
    ASSERT_EQ(fs->Root()->CloseFile(a), api::kOk);
    ASSERT_EQ(fs->Flush(false), api::kOk);
    // Our view is taken while mounted and compared below with what blkls reads from the image
    // after Unmount.
    const std::vector<uint8_t> bits = BitmapNow();
    const uint32_t clusters = fs->ClusterCount();

    // From 13: the answer starts at 8; the output cut short answers what fit.
    std::vector<uint8_t> out(8 + 3);
    size_t returned = 0;
    EXPECT_EQ(Io(VOZD::kIoGetVolumeBitmap, {13, 0, 0, 0}, &out, &returned), api::kErrMoreData);
    EXPECT_EQ(returned, out.size());
    EXPECT_EQ(Le32(out.data()), 8u);
    // The second header field counts the clusters from the rounded start to the end of the volume,
    // not just those that fit in the output.
    EXPECT_EQ(Le32(out.data() + 4), clusters - 8);
    // Since the answer starts at cluster 8, its first bitmap byte is byte 1 of the full bitmap.
    EXPECT_EQ(out[8], bits[1]);
    out.assign(8, 0);
    // A buffer that holds the header but not one bitmap byte counts as too small, not as a partial
    // answer.
    EXPECT_EQ(Io(VOZD::kIoGetVolumeBitmap, {0, 0, 0, 0}, &out), api::kErrBufferTooSmall);
    std::vector<uint8_t> past(4);
    const uint32_t beyond = clusters + 1;
    std::memcpy(past.data(), &beyond, 4);
    out.assign(16, 0);
    EXPECT_EQ(Io(VOZD::kIoGetVolumeBitmap, past, &out), api::kErrInvalid);
    // A start equal to the count leaves nothing to report, and the answer is the bare header. This
    // holds only when the count is a multiple of 8; otherwise the start would round down to the
    // last bitmap byte.
    if (clusters % 8 == 0) {
        std::memcpy(past.data(), &clusters, 4);
        EXPECT_EQ(Io(VOZD::kIoGetVolumeBitmap, past, &out, &returned), api::kOk);
        EXPECT_EQ(returned, 8u);
    }
    // These values are taken from `fs` before Unmount, because the comparison below runs without a
    // mounted volume.
    const uint64_t heapSector = fs->m_clusterHeapOffset;
    const uint32_t perCluster = fs->ClusterSize() / fs->SectorSize();
    Unmount();

    std::set<uint64_t> allocated;
    for (const uint64_t s : BlklsAllocated(image)) {
        // Sectors outside the heap have no bit in the bitmap, and below the heap the subtraction
        // would wrap.
        if (s >= heapSector && s < heapSector + uint64_t(clusters) * perCluster) {
            allocated.insert((s - heapSector) / perCluster);
        }
    }
    ASSERT_FALSE(allocated.empty());
    size_t used = 0;
    for (uint32_t i = 0; i < clusters; ++i) {
        EXPECT_EQ(Bit(bits, i), allocated.count(i) != 0) << "cluster index " << i;
        used += Bit(bits, i) ? 1 : 0;
    }
    // The loop compares each index; equal totals confirm that the two sides also agree on the
    // number of used clusters.
    EXPECT_EQ(used, allocated.size());
    ExpectClean();
}

// Code 51 against istat: the extents cover the sectors sleuthkit lists, in
// order; a short output and a start past the end behave as partial answers.
TEST_F(ExFatCtlTest, RetrievalPointersEqualIstat) {
    Mount();
    CFileExFat* a = Create("three");
    CFileExFat* b = Create("other");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // `a` gets two clusters and `b` one in turn, so `a` ends with three runs of two clusters, kept
    // apart by the clusters of `b`.
    for (int i = 0; i < 3; ++i) {
        Put(a, uint64_t(i) * 8192, Pattern(8192, i));
        Put(b, uint64_t(i) * 4096, Pattern(4096, 20 + i));
    }
    // Space for 16 extents of 8 bytes after the 8-byte header, well above the three expected.
    std::vector<uint8_t> out(8 + 8 * 16);
    size_t returned = 0;
    ASSERT_EQ(Io(VOZD::kIoGetRetrievalPointers, ObjectInput(a, std::vector<uint8_t>(16, 0)), &out,
                 &returned),
              api::kOk);
    const uint32_t extents = Le32(out.data());
    ASSERT_EQ(extents, 3u);
    EXPECT_EQ(returned, 8u + 8 * extents);
    EXPECT_EQ(Le32(out.data() + 4), 0u);
    const uint32_t perCluster = fs->ClusterSize() / fs->SectorSize();
    const uint64_t heapSector = fs->m_clusterHeapOffset;
    std::vector<uint64_t> ours;
    uint32_t vcn = 0;
    for (uint32_t e = 0; e < extents; ++e) {
        // Each extent holds the VCN just past its end and then its first cluster index. The length
        // is therefore the end minus the previous end: ends of 2, 4 and 6 give three runs of 2.
        const uint32_t next = Le32(out.data() + 8 + e * 8);
        const uint32_t lcn = Le32(out.data() + 12 + e * 8);
        for (uint32_t c = 0; c < next - vcn; ++c) {
            for (uint32_t s = 0; s < perCluster; ++s) {
                // The LCN counts from 0 at the heap start, so it is scaled to sectors without
                // taking off exFAT's 2.
                ours.push_back(heapSector + uint64_t(lcn + c) * perCluster + s);
            }
        }
        vcn = next;
    }
    // The last end must equal the file's cluster count: 3 * 8192 / 4096 = 6.
    EXPECT_EQ(vcn, 6u);

    // From VCN 3, in the middle of the second run.
    std::vector<uint8_t> tail = std::vector<uint8_t>(16, 0);
    tail[12] = 3;
    ASSERT_EQ(Io(VOZD::kIoGetRetrievalPointers, ObjectInput(a, tail), &out, &returned), api::kOk);
    // The second run covers VCNs 2 and 3, so a start at 3 still needs it: two extents remain, the
    // header repeats the 3, and the first end is 4.
    EXPECT_EQ(Le32(out.data()), 2u);
    EXPECT_EQ(Le32(out.data() + 4), 3u);
    EXPECT_EQ(Le32(out.data() + 8), 4u);
    // A 16-byte output holds one extent.
    std::vector<uint8_t> small(16);
    EXPECT_EQ(Io(VOZD::kIoGetRetrievalPointers, ObjectInput(a, std::vector<uint8_t>(16, 0)), &small,
                 &returned),
              api::kErrMoreData);
    EXPECT_EQ(Le32(small.data()), 1u);
    EXPECT_EQ(returned, 16u);
    // VCN 6 is just past the last cluster. That is no error but an answer with zero extents, and
    // 16 bytes are still reported.
    tail[12] = 6;
    ASSERT_EQ(Io(VOZD::kIoGetRetrievalPointers, ObjectInput(a, tail), &out, &returned), api::kOk);
    EXPECT_EQ(Le32(out.data()), 0u);
    EXPECT_EQ(returned, 16u);
    // The root directory answers its own clusters.
    ASSERT_EQ(Io(VOZD::kIoGetRetrievalPointers,
                 ObjectInput(fs->Root(), std::vector<uint8_t>(16, 0)), &out, &returned),
              api::kOk);
    EXPECT_GE(Le32(out.data()), 1u);

    ASSERT_EQ(fs->Root()->CloseFile(a), api::kOk);
    ASSERT_EQ(fs->Root()->CloseFile(b), api::kOk);
    Unmount();
    const auto paths = FlsPaths(image);
    ASSERT_EQ(paths.count("three"), 1u);
    // The lists are compared in order, all 6 * 8 = 48 sectors, so a correct set of clusters in the
    // wrong sequence fails as well.
    EXPECT_EQ(IstatSectors(image, paths.at("three")), ours);
    ExpectClean();
}

// Codes 73, 75, 89, 91, 95 and 99 on one file and one directory.
TEST_F(ExFatCtlTest, ObjectSizesTimesAttributes) {
    Mount();
    CFileExFat* file = Create("obj");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> sizes(32);
    size_t returned = 0;
    ASSERT_EQ(Io(VOZD::kIoGetSizes, ObjectInput(file), &sizes, &returned), api::kOk);
    EXPECT_EQ(returned, 32u);
    // A new file has no cluster yet, so the allocated size is 0 along with the others.
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](uint8_t b) { return b == 0; }));
    Put(file, 0, "1");
    ASSERT_EQ(Io(VOZD::kIoGetSizes, ObjectInput(file), &sizes), api::kOk);
    // One byte of data takes a whole cluster: 4096 allocated, with a size of 1 and a valid length
    // of 1.
    EXPECT_EQ(Le64(sizes.data()), 4096u);
    EXPECT_EQ(Le64(sizes.data() + 8), 1u);
    EXPECT_EQ(Le64(sizes.data() + 16), 1u);

    // The root has no entry: its run list gives all three sizes.
    ASSERT_EQ(Io(VOZD::kIoGetSizes, ObjectInput(fs->Root()), &sizes), api::kOk);
    EXPECT_GT(Le64(sizes.data()), 0u);
    EXPECT_EQ(Le64(sizes.data()) % 4096, 0u);
    EXPECT_EQ(Le64(sizes.data() + 8), Le64(sizes.data()));
    EXPECT_EQ(Le64(sizes.data() + 16), Le64(sizes.data()));

    // Valid data length: above the size fails, below it is stored.
    ASSERT_EQ(file->SetSize(10000, nullptr, nullptr), api::kOk);
    // 10001 is one byte past the size, the smallest value that has to be refused.
    EXPECT_EQ(Io(VOZD::kIoSetValidData, ObjectInput(file, Bytes64(10001)), nullptr),
              api::kErrInvalid);
    ASSERT_EQ(Io(VOZD::kIoSetValidData, ObjectInput(file, Bytes64(0)), nullptr), api::kOk);
    ASSERT_EQ(Io(VOZD::kIoGetSizes, ObjectInput(file), &sizes), api::kOk);
    EXPECT_EQ(Le64(sizes.data() + 16), 0u);
    // The root has no directory entry in which a valid length could be stored.
    EXPECT_EQ(Io(VOZD::kIoSetValidData, ObjectInput(fs->Root(), Bytes64(0)), nullptr),
              api::kErrInvalid);

    // Attributes: a file keeps its kind; a directory keeps Directory.
    std::vector<uint8_t> attr(4);
    ASSERT_EQ(Io(VOZD::kIoSetAttributes, ObjectInput(file, {0x31, 0, 0, 0}), nullptr), api::kOk);
    ASSERT_EQ(Io(VOZD::kIoGetAttributes, ObjectInput(file), &attr), api::kOk);
    // 0x31 asks for the Directory bit 0x10 on a file. That bit is dropped and the rest is kept:
    // 0x31 becomes 0x21.
    EXPECT_EQ(Le32(attr.data()), 0x21u);
    CDir* sub = nullptr;
    const auto name = U16("sub");
    ASSERT_EQ(fs->Root()->CreateDir(kNameUtf16, name.data(), 3, &sub), api::kOk);
    ASSERT_EQ(Io(VOZD::kIoSetAttributes, ObjectInput(sub, {0, 0, 0, 0}), nullptr), api::kOk);
    ASSERT_EQ(Io(VOZD::kIoGetAttributes, ObjectInput(sub), &attr), api::kOk);
    // The opposite case: clearing everything on a directory still leaves 0x10.
    EXPECT_EQ(Le32(attr.data()), 0x10u);
    ASSERT_EQ(Io(VOZD::kIoGetAttributes, ObjectInput(fs->Root()), &attr), api::kOk);
    EXPECT_EQ(Le32(attr.data()), 0x10u);
    EXPECT_EQ(Io(VOZD::kIoSetAttributes, ObjectInput(fs->Root(), {0x10, 0, 0, 0}), nullptr),
              api::kErrInvalid);

    // Times: creation and last write keep their 10-ms part, last access is
    // rounded down to 2 seconds; the root has no entry to hold them.
    const uint64_t base = 133000000000000000ull;                 // 2022
    const uint64_t created = base + 12340000;                    // 1.234 s
    const uint64_t written = base + 36000000000ull + 50000000;   // + 1 h 5 s
    const uint64_t accessed = base + 73000000000ull + 30000000;  // + 2 h 3 s
    std::vector<uint8_t> times;
    // The order is creation, last write, an unused slot and last access. The unused slot is sent
    // as 0 and has to come back as 0.
    for (const uint64_t t : {created, written, uint64_t(0), accessed}) {
        const auto b = Bytes64(t);
        times.insert(times.end(), b.begin(), b.end());
    }
    ASSERT_EQ(Io(VOZD::kIoSetTimes, ObjectInput(file, times), nullptr), api::kOk);
    std::vector<uint8_t> got(32);
    ASSERT_EQ(Io(VOZD::kIoGetTimes, ObjectInput(file), &got, &returned), api::kOk);
    EXPECT_EQ(returned, 32u);
    // The 1.234 s are cut to 10 ms steps: 12340000 becomes 12300000, or 1.23 s. The write time is
    // already a multiple of 10 ms and returns unchanged.
    EXPECT_EQ(Le64(got.data()), base + 12300000);
    EXPECT_EQ(Le64(got.data() + 8), written);
    EXPECT_EQ(Le64(got.data() + 16), 0u);
    const uint64_t access = Le64(got.data() + 24);
    // The access time must lie on a 2-second step and at most 1 second from the value set. That
    // value is 7303 s past the base, so the neighbouring steps are 7302 and 7304.
    EXPECT_EQ((access - base) % 20000000, 0u) << access;
    EXPECT_LE(access > accessed ? access - accessed : accessed - access, 10000000u);
    EXPECT_EQ(Io(VOZD::kIoGetTimes, ObjectInput(fs->Root()), &got), api::kErrInvalid);

    ASSERT_EQ(fs->Root()->CloseDir(sub), api::kOk);
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    Unmount();
    ExpectClean();
}

// Raising the valid length through code 91 zeros the clusters first: the
// stale bytes they held never become the file's data.
TEST_F(ExFatCtlTest, SetValidDataZerosTheGap) {
    Mount();
    // Cluster numbers start at 2, so this skips the first 16 clusters of the heap, which hold the
    // fresh volume's own structures. The end below is just past the last cluster.
    const uint64_t from = fs->ClusterOffset(2 + 16);
    const uint64_t to = fs->ClusterOffset(2 + fs->ClusterCount());
    // The bytes are written to the image behind the file system's back, so it has to be unmounted
    // meanwhile.
    Unmount();
    ASSERT_TRUE(Poke(image, from, to - from, 0x5A));
    Mount();
    CFileExFat* file = Create("stale");
    ASSERT_NE(file, nullptr);
    Put(file, 0, "head");
    // The size grows to 64 clusters; the call that follows then raises the valid length over all
    // of them.
    ASSERT_EQ(file->SetSize(256 * 1024, nullptr, nullptr), api::kOk);
    ASSERT_EQ(Io(VOZD::kIoSetValidData, ObjectInput(file, Bytes64(256 * 1024)), nullptr), api::kOk);
    // The buffer starts as 'q' so that bytes the read fails to fill cannot pass for zeros.
    std::string data(256 * 1024, 'q');
    size_t done = 0;
    ASSERT_EQ(file->Read(0, &done, data.data(), data.size()), api::kOk);
    const std::string expected = "head" + std::string(256 * 1024 - 4, '\0');
    EXPECT_TRUE(data == expected);
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    Unmount();
    ExpectClean();
    const auto paths = FlsPaths(image);
    ASSERT_EQ(paths.count("stale"), 1u);
    // Reading the file with icat shows that the zeros are on the disk and not just supplied by our
    // own read.
    EXPECT_TRUE(Icat(image, paths.at("stale")) == expected);
}

// The sieve takes the 2nd, 4th, ... cluster of every free run. Without its
// file the marks stay in memory: after the close the on-disk bitmap is the
// one from before and fsck.exfat finds no ownerless bit.
TEST_F(ExFatCtlTest, SieveMarksStayInMemory) {
    // 512 MiB of 4 KiB clusters: a bitmap of several windows, so that marks
    // also pass through window writes and reads.
    for (const uint64_t size : {32 * kMiB, 512 * kMiB}) {
        SCOPED_TRACE(size);
        // The fixture's own image is replaced by one of this size, and the later mounts and tools
        // use the new one.
        image = MakeImage(tmp, "sieve" + std::to_string(size >> 20) + ".img", size, "-c 4K");
        ASSERT_FALSE(image.empty());
        Mount();
        // Taken before the sieve, this is the reference both for the marks and for the state after
        // the remount.
        const std::vector<uint8_t> before = BitmapNow();
        std::vector<uint8_t> in(8, 0);
        in[0] = 2;
        std::vector<uint8_t> out(8);
        size_t returned = 0;
        ASSERT_EQ(Io(VOZD::kIoFsSieve, in, &out, &returned), api::kOk);
        const std::vector<uint8_t> after = BitmapNow();
        uint64_t expected = 0, run = 0, wrong = 0;
        // Works out the expected marks independently: `run` counts the free clusters since the
        // last used one, and every even one is to be taken. A free run of 5 loses its 2nd and 4th
        // cluster.
        for (uint32_t i = 0; i < fs->ClusterCount(); ++i) {
            if (Bit(before, i)) {
                run = 0;
                // A cluster that was in use must still be in use afterwards; the sieve may only
                // add marks.
                wrong += Bit(after, i) ? 0 : 1;
                continue;
            }
            const bool take = ++run % 2 == 0;
            expected += take ? 1 : 0;
            wrong += Bit(after, i) == take ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(Le64(out.data()), expected);
        EXPECT_EQ(returned, 8u);
        // New data goes around the marks.
        CFileExFat* file = Create("after");
        ASSERT_NE(file, nullptr);
        // With every other free cluster marked, the 5 clusters have to be found in the gaps
        // between marks.
        const std::string data = Pattern(5 * 4096, 30);
        Put(file, 0, data);
        ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
        Unmount();
        ExpectClean();
        const auto paths = FlsPaths(image);
        ASSERT_EQ(paths.count("after"), 1u);
        EXPECT_TRUE(Icat(image, paths.at("after")) == data);
        Mount();
        const std::vector<uint8_t> reopened = BitmapNow();
        size_t differing = 0;
        for (uint32_t i = 0; i < fs->ClusterCount(); ++i) {
            differing += Bit(reopened, i) != Bit(before, i) ? 1 : 0;
        }
        // The marks must be gone after the remount, or they would count as differences here. The
        // new file adds its 5 data clusters, while its entry fits in the existing root directory.
        EXPECT_EQ(differing, 5u) << "only the new file's clusters are new";
        Unmount();
    }
}

TEST_F(ExFatCtlTest, SieveIntoItsFile) {
    Mount();
    std::vector<uint8_t> in(16, 0);
    // With these two fields set the taken clusters go to a file, so unlike in the test above they
    // stay allocated after the unmount and have an owner that fsck.exfat can find.
    in[8] = 3;
    in[12] = 1;
    std::vector<uint8_t> out(8);
    ASSERT_EQ(Io(VOZD::kIoFsSieve, in, &out), api::kOk);
    const uint64_t taken = Le64(out.data());
    EXPECT_GT(taken, 0u);
    Unmount();
    ExpectClean();
    const auto paths = FlsPaths(image);
    ASSERT_EQ(paths.count("$Sieve"), 1u);
    // Each taken cluster is 4096 / 512 = 8 sectors, and $Sieve must own exactly the number the
    // call reported.
    EXPECT_EQ(IstatSectors(image, paths.at("$Sieve")).size(), taken * 8);
}

// Code 44 over the whole heap discards every free run; a range below the
// heap trims nothing; a device without discards stops the walk.
TEST_F(ExFatCtlTest, TrimRangeDiscardsFreeRuns) {
    Mount();
    vol->device.supportsDiscard = true;
    // Builds the 40-byte input: 16 header bytes left at zero, as no object is involved, then
    // start, length and minimum. The trimmed byte count is read from offset 8 of the output.
    auto trim = [&](uint64_t start, uint64_t length, uint64_t minimum, uint64_t* bytes) {
        std::vector<uint8_t> in(16, 0);
        for (const uint64_t v : {start, length, minimum}) {
            const auto b = Bytes64(v);
            in.insert(in.end(), b.begin(), b.end());
        }
        std::vector<uint8_t> out(24, 0);
        size_t returned = 9;
        const api::Result r = Io(VOZD::kIoTrimRange, in, &out, &returned);
        // The handler sets the returned count to 0 even when it succeeds, although it fills in the
        // output. The 9 above shows that the value is really written.
        EXPECT_EQ(returned, 0u);
        *bytes = Le64(out.data() + 8);
        return r;
    };
    uint64_t bytes = 1;
    ASSERT_EQ(trim(0, ~uint64_t{0}, 0, &bytes), api::kOk);
    // A minimum of 0 lets even a single free cluster qualify, so the total must equal all the free
    // space.
    EXPECT_EQ(bytes, fs->Bitmap()->GetZeros() * fs->ClusterSize());
    ASSERT_FALSE(vol->device.discards.empty());
    for (const auto& d : vol->device.discards) {
        // Turns the device offset into an index from the heap start, since cluster 2 is the first
        // one. A discard over a used cluster would destroy live data.
        const uint64_t first = (d.offset - fs->ClusterOffset(2)) / fs->ClusterSize();
        EXPECT_TRUE(fs->Bitmap()->IsFree(first, d.length / fs->ClusterSize())) << first;
    }
    // Set to 1 again so that the 0 expected below has to come from the call.
    bytes = 1;
    ASSERT_EQ(trim(0, 4096, 0, &bytes), api::kOk);
    EXPECT_EQ(bytes, 0u);
    // Start plus length passes the 64-bit limit and would wrap to 89, a harmless-looking range
    // near the start, so it must be refused.
    EXPECT_EQ(trim(~uint64_t{0} - 10, 100, 0, &bytes), api::kErrInvalid);
    vol->device.supportsDiscard = false;
    // The same range that worked above now fails, so the error comes from the device and not from
    // the arguments.
    EXPECT_EQ(trim(0, ~uint64_t{0}, 0, &bytes), api::kErrNotSupported);
}

}  // namespace
}  // namespace exfat_test
