// The control codes of a mounted volume of our formatter: the length rules
// of every code, the geometry codes, the volume information record, the
// volume bitmap against the allocator's own rows, a file's extents read
// back from the raw image, the sieve (and that it leaves no file behind),
// and trims through a device that records its discards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_alloc_internal.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_ioctl_internal.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kClusters1G = kGiB / kRefs1ClusterSize;  // 16384
constexpr uint64_t kBlocks1G = kGiB / kRefs1BlockSize;      // 65536

using Mount = testing_vol::DriverMount<CFileSystemRefs1, testing_dev::FileDevice>;

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > at) {
            lines.push_back(text.substr(at, stop - at));
        }
        at = stop + 1;
    }
    return lines;
}

std::string ReadImage(const std::string& path, uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return {};
    }
    const ssize_t n = ::pread(fd, bytes.data(), length, off_t(offset));
    ::close(fd);
    return n == ssize_t(length) ? bytes : std::string();
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

bool Bit(const std::vector<uint8_t>& bitmap, uint64_t bit) {
    return ((bitmap[size_t(bit / 8)] >> (bit % 8)) & 1) != 0;
}

struct Answer {
    Result status = api::kOk;
    size_t returned = 0;
    std::vector<uint8_t> out;
};

// One file's extents as code 51 answers them.
struct Extent {
    uint64_t from;  // first file cluster
    uint64_t to;    // the cluster after the extent
    uint64_t lcn;   // first volume cluster
};

// The runs of a file's data stream as the stream maps them (blocks), and
// the file's block count.
struct StreamRun {
    uint64_t vcn;
    uint64_t lcn;
    uint64_t count;
};
std::vector<StreamRun> StreamRuns(CFileSystemRefs1* volume, CFile* file, uint64_t* blocks) {
    CmsStream1* stream = static_cast<CFileRefs1*>(file)->Record()->FirstStream();
    std::vector<StreamRun> runs;
    *blocks = (stream->FileSize() + kRefs1BlockSize - 1) / kRefs1BlockSize;
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    for (uint64_t v = 0; v < *blocks;) {
        RANGE r{};
        EXPECT_EQ(stream->LookupAllocation(ctx, v, &r, nullptr), api::kOk);
        if (r.Length == 0) {
            break;
        }
        runs.push_back({v, r.Start, r.Length});
        v += r.Length;
    }
    ctx->Commit(false);
    ctx->Release();
    return runs;
}

class Codes : public ::testing::Test {
public:
    void SetUp() override {
        image = dir / "v.img";
        ASSERT_EQ(refs1_fs_test::FormatImage(image, kGiB, 512, u"Daten \u00C4\u00D6"), api::kOk);
        Remount();
    }
    void TearDown() override { mount.reset(); }

    void Remount(bool readOnly = false, uint64_t flags = 0) {
        mount.reset();
        testing_dev::FileDevice::Options o;
        o.readOnly = readOnly;
        o.create = false;
        mount =
            std::make_unique<Mount>(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
        mount->dev.supportsDiscard = true;
        ASSERT_EQ(mount->Mount(flags), api::kOk) << svc.Lines();
    }
    CFileSystemRefs1* Vol() { return mount->vol; }
    CDir* Root() { return Vol()->GetRoot(); }

    Answer Io(uint64_t code, const void* in, size_t inLength, size_t outLength,
              bool nullOut = false) {
        Answer a;
        a.out.assign(outLength + 1, 0xEE);
        a.returned = 12345;
        a.status = Vol()->IoControl(code, in, inLength, nullOut ? nullptr : a.out.data(), outLength,
                                    &a.returned);
        return a;
    }

    // A file in the root with `data`, closed.
    void MakeFile(const std::string& name, const std::string& data, uint64_t at = 0) {
        CFile* file = nullptr;
        Result r = Root()->OpenFile(kNameUtf8, name.data(), uint32_t(name.size()), &file);
        if (r == api::kErrNotFound) {
            r = Root()->CreateFile(kNameUtf8, name.data(), uint32_t(name.size()), &file);
        }
        ASSERT_EQ(r, api::kOk) << name << "\n" << svc.Lines();
        size_t done = 0;
        EXPECT_EQ(file->Write(at, &done, data.data(), data.size()), api::kOk) << svc.Lines();
        EXPECT_EQ(done, data.size());
        EXPECT_EQ(Root()->CloseFile(file), api::kOk);
    }

    // Code 51 over an open object from `startCluster` on.
    Answer Extents(CFSObject* object, uint32_t startCluster, size_t outLength,
                   uint32_t namedStream = 0, uint16_t trailing = 0, size_t inLength = 32) {
        std::vector<uint8_t> in(std::max<size_t>(inLength, 32), 0);
        std::memcpy(in.data(), &object, sizeof(object));
        std::memcpy(in.data() + 16, &trailing, 2);
        std::memcpy(in.data() + 20, &namedStream, 4);
        std::memcpy(in.data() + 28, &startCluster, 4);
        return Io(kIoGetRetrievalPointers, in.data(), inLength, outLength);
    }

    // Every extent of a file, asking with room for one extent at a time.
    std::vector<Extent> AllExtents(CFSObject* object) {
        std::vector<Extent> all;
        uint32_t start = 0;
        for (int guard = 0; guard < 100000; ++guard) {
            const Answer a = Extents(object, start, 16);
            EXPECT_TRUE(a.status == api::kOk || a.status == api::kErrMoreData) << a.status;
            const uint32_t count = U32(a.out, 0);
            if (count == 0) {
                break;
            }
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(a.returned, 16u);
            all.push_back({U32(a.out, 4), U32(a.out, 8), U32(a.out, 12)});
            if (a.status == api::kOk) {
                break;
            }
            start = U32(a.out, 8);
        }
        return all;
    }

    std::vector<uint8_t> VolumeBitmap() {
        const uint32_t start = 0;
        const Answer a = Io(kIoGetVolumeBitmap, &start, 4, 8 + kClusters1G / 8);
        EXPECT_EQ(a.status, api::kOk) << svc.Lines();
        EXPECT_EQ(a.returned, 8 + kClusters1G / 8);
        return std::vector<uint8_t>(a.out.begin() + 8, a.out.begin() + 8 + kClusters1G / 8);
    }

    TempDir dir;
    std::string image;
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    std::unique_ptr<Mount> mount;
};

// Each code's length rules: a missing or short input and a missing output
// are bad arguments, a short output too small, other codes unsupported;
// nothing is returned then.
TEST_F(Codes, LengthRulesOfEveryCode) {
    struct Case {
        const char* what;
        uint64_t code;
        bool nullIn;
        size_t inLength;
        bool nullOut;
        size_t outLength;
        Result expected;
    };
    const Case cases[] = {
        {"type without output", kIoGetFsType, true, 0, true, 0, api::kErrInvalid},
        {"type, 7-byte output", kIoGetFsType, true, 0, false, 7, api::kErrBufferTooSmall},
        {"bitmap without input", kIoGetVolumeBitmap, true, 0, false, 64, api::kErrInvalid},
        {"bitmap, 3-byte input", kIoGetVolumeBitmap, false, 3, false, 64, api::kErrInvalid},
        {"bitmap without output", kIoGetVolumeBitmap, false, 4, true, 0, api::kErrInvalid},
        {"bitmap, header only", kIoGetVolumeBitmap, false, 4, false, 8, api::kErrBufferTooSmall},
        {"size, 4-byte output", kIoGetBytesPerVolume, true, 0, false, 4, api::kErrBufferTooSmall},
        {"block to byte without output", kIoGetVolumeLcn2Lbo, true, 0, true, 0, api::kErrInvalid},
        {"byte to block, 7-byte input", kIoGetVolumeLbo2Lcn, false, 7, false, 8, api::kErrInvalid},
        {"byte to block, 3-byte output", kIoGetVolumeLbo2Lcn, false, 8, false, 3,
         api::kErrBufferTooSmall},
        {"information, 199 bytes", kIoGetVolumeInfo, true, 0, false, 199, api::kErrBufferTooSmall},
        {"trim, 39-byte input", kIoTrimRange, false, 39, false, 24, api::kErrInvalid},
        {"trim, 23-byte output", kIoTrimRange, false, 40, false, 23, api::kErrBufferTooSmall},
        {"extents, 15-byte input", kIoGetRetrievalPointers, false, 15, false, 16, api::kErrInvalid},
        {"extents, null object", kIoGetRetrievalPointers, false, 32, false, 16, api::kErrInvalid},
        {"extents, 15-byte output", kIoGetRetrievalPointers, false, 32, false, 15,
         api::kErrBufferTooSmall},
        {"sieve, 4-byte input", kIoFsSieve, false, 4, true, 0, api::kErrInvalid},
        {"sieve, input length without input", kIoFsSieve, true, 8, true, 0, api::kErrInvalid},
        {"sieve, output length without output", kIoFsSieve, true, 0, true, 8, api::kErrInvalid},
        {"sieve, 4-byte output", kIoFsSieve, true, 0, false, 4, api::kErrBufferTooSmall},
        {"shrink query", kIoQueryFsShrink, true, 0, false, 8, api::kErrNotSupported},
        {"shrink", kIoFsShrink, false, 32, true, 0, api::kErrNotSupported},
        {"extend query", kIoQueryFsExtend, true, 0, false, 8, api::kErrNotSupported},
        {"extend", kIoFsExtend, false, 32, true, 0, api::kErrNotSupported},
        {"version", kIoGetFsVersion, true, 0, false, 8, api::kErrNotSupported},
        {"code 0", 0, true, 0, false, 8, api::kErrNotSupported},
    };
    const std::vector<uint8_t> zeros(64, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a =
            Io(c.code, c.nullIn ? nullptr : zeros.data(), c.inLength, c.outLength, c.nullOut);
        EXPECT_EQ(a.status, c.expected);
        EXPECT_EQ(a.returned, 0u);
    }
    // Bad arguments are logged as code 2 of this source.
    EXPECT_NE(svc.Lines().find("Error=0x2(2), ctlrefs:"), std::string::npos) << svc.Lines();
    // Without a returned-length pointer the answer is the same.
    uint64_t type = 0;
    EXPECT_EQ(Vol()->IoControl(kIoGetFsType, nullptr, 0, &type, 8, nullptr), api::kOk);
    EXPECT_EQ(type, 0x4000u);
}

// Type, size, and the block and byte conversions with their limits.
TEST_F(Codes, GeometryCodes) {
    Answer a = Io(kIoGetFsType, nullptr, 0, 8);
    ASSERT_EQ(a.status, api::kOk);
    EXPECT_EQ(U64(a.out, 0), 0x4000u);
    EXPECT_EQ(a.returned, 8u);

    a = Io(kIoGetBytesPerVolume, nullptr, 0, 8);
    ASSERT_EQ(a.status, api::kOk);
    EXPECT_EQ(U64(a.out, 0), kGiB);
    EXPECT_EQ(a.returned, 8u);

    struct ToByte {
        std::vector<uint8_t> in;
        Result status;
        uint64_t offset;
    };
    auto le = [](uint64_t v, size_t n) {
        std::vector<uint8_t> b(n, 0);
        std::memcpy(b.data(), &v, std::min<size_t>(n, 8));
        return b;
    };
    std::vector<uint8_t> sixBytes = le(5, 6);
    sixBytes[4] = 1;  // past the u32 a 4- to 7-byte input holds
    const ToByte toByte[] = {
        {{}, api::kOk, 0},
        {{7, 0, 0}, api::kOk, 0},  // shorter than a u32: no number
        {le(5, 4), api::kOk, 5 * kRefs1BlockSize},
        {sixBytes, api::kOk, 5 * kRefs1BlockSize},
        {le(kBlocks1G, 8), api::kOk, kGiB},
        {le(kBlocks1G + 1, 8), api::kErrInvalid, 0},
        {le(uint64_t{1} << 60, 8), api::kErrInvalid, 0},
    };
    for (const ToByte& c : toByte) {
        SCOPED_TRACE(c.in.size());
        a = Io(kIoGetVolumeLcn2Lbo, c.in.empty() ? nullptr : c.in.data(), c.in.size(), 8);
        EXPECT_EQ(a.status, c.status);
        if (c.status == api::kOk) {
            EXPECT_EQ(U64(a.out, 0), c.offset);
            EXPECT_EQ(a.returned, 8u);
        }
    }

    struct ToBlock {
        uint64_t offset;
        size_t outLength;
        Result status;
        uint64_t block;  // read as u64 (8) or u32 (4); other lengths untouched
        size_t returned;
    };
    const ToBlock toBlock[] = {
        {7 * kRefs1BlockSize + 5, 8, api::kOk, 7, 8},
        {7 * kRefs1BlockSize + 5, 16, api::kOk, 7, 8},
        {7 * kRefs1BlockSize + 5, 4, api::kOk, 7, 0},
        {7 * kRefs1BlockSize + 5, 6, api::kOk, 0, 0},
        {kGiB, 8, api::kOk, kBlocks1G, 8},
        {kGiB + 1, 8, api::kErrInvalid, 0, 0},
        {UINT64_MAX, 4, api::kErrInvalid, 0, 0},
    };
    for (const ToBlock& c : toBlock) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.outLength);
        a = Io(kIoGetVolumeLbo2Lcn, &c.offset, 8, c.outLength);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.returned, c.returned);
        if (c.status != api::kOk) {
            continue;
        }
        if (c.outLength >= 8) {
            EXPECT_EQ(U64(a.out, 0), c.block);
        } else if (c.outLength == 4) {
            EXPECT_EQ(U32(a.out, 0), c.block);
            EXPECT_EQ(a.out[4], 0xEE);
        } else {
            EXPECT_EQ(a.out[0], 0xEE) << "an odd output length receives nothing";
        }
    }
}

// A volume object with only a geometry, for sizes no test image reaches:
// codes 14 and 10 need nothing else.
class GeometryOnly final : public CFileSystemRefs1 {
public:
    GeometryOnly(api::IBaseMemoryManager* mm, api::IBaseLog* log, uint64_t pages)
        : CFileSystemRefs1(mm, nullptr, nullptr, log) {
        m_pageCount = pages;
        m_volumeBytes = pages * kRefs1BlockSize;
    }
};

// Past 2^46 bytes a 4-byte block number no longer holds the block: the low
// 32 bits come back with "more data"; a volume of more clusters than the
// bitmap header's 32-bit fields hold gets no bitmap at all.
TEST(CodesOfLargeVolumes, Lbo2LcnShortFormAndBitmapLimit) {
    testing_services::EngineServices svc;
    auto* volume = new (svc.mm) GeometryOnly(svc.mm, svc.log, (uint64_t{1} << 34) + 64);
    ASSERT_NE(volume, nullptr);

    const uint64_t offset = uint64_t{1} << 46;
    uint32_t low = 0;
    size_t returned = 9;
    EXPECT_EQ(volume->IoControl(kIoGetVolumeLbo2Lcn, &offset, 8, &low, 4, &returned),
              api::kErrMoreData);
    EXPECT_EQ(low, uint32_t((uint64_t{1} << 32) & 0xFFFFFFFF));
    const uint64_t below = (uint64_t{1} << 46) - kRefs1BlockSize;
    EXPECT_EQ(volume->IoControl(kIoGetVolumeLbo2Lcn, &below, 8, &low, 4, &returned), api::kOk);
    EXPECT_EQ(low, uint32_t((below >> kRefs1BlockShift) & 0xFFFFFFFF));
    uint64_t block = 0;
    EXPECT_EQ(volume->IoControl(kIoGetVolumeLbo2Lcn, &offset, 8, &block, 8, &returned), api::kOk);
    EXPECT_EQ(block, uint64_t{1} << 32);

    const uint32_t start = 0;
    std::vector<uint8_t> out(64, 0xEE);
    EXPECT_EQ(volume->IoControl(kIoGetVolumeBitmap, &start, 4, out.data(), out.size(), &returned),
              api::kErrNotSupported);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out[0], 0xEE);
    volume->Destroy();
}

// The volume information record, field by field; the read-only flag with
// the mount flag that asks for it.
TEST_F(Codes, VolumeInformationRecord) {
    uint8_t serial[8] = {};
    uint32_t serialLength = 0;
    ASSERT_EQ(Vol()->GetVolumeInfo(nullptr, nullptr, nullptr, serial, sizeof serial, &serialLength,
                                   kNameUtf8, nullptr, 0, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(serialLength, 8u);
    uint64_t expectedSerial = 0;
    std::memcpy(&expectedSerial, serial, 8);

    Answer a = Io(kIoGetVolumeInfo, nullptr, 0, 200);
    ASSERT_EQ(a.status, api::kOk);
    EXPECT_EQ(a.returned, 200u);
    VOZD_VOLUME_INFO info;
    std::memcpy(&info, a.out.data(), sizeof(info));
    EXPECT_EQ(std::string(info.fsName, 4), "REFS");
    for (size_t i = 4; i < 16; ++i) {
        EXPECT_EQ(info.fsName[i], 0) << i;
    }
    EXPECT_STREQ(info.label, "Daten \xC3\x84\xC3\x96");
    EXPECT_EQ(info.serial, expectedSerial);
    EXPECT_EQ(info.lastByteOffset, kGiB - 1);
    EXPECT_EQ(info.maxSize32, 0u);
    EXPECT_EQ(info.limit2, 0x7FFFFFF8u);
    EXPECT_EQ(info.maxNameLength, 255u);
    EXPECT_EQ(info.flags, 0x700FFu);
    EXPECT_EQ(info.objectCount, 0u);
    EXPECT_EQ(info.further, 0u);
    EXPECT_EQ(a.out[200], 0xEE) << "written past the record";

    Remount(false, 0x2000000);
    a = Io(kIoGetVolumeInfo, nullptr, 0, 256);
    ASSERT_EQ(a.status, api::kOk);
    std::memcpy(&info, a.out.data(), sizeof(info));
    EXPECT_EQ(info.flags, 0x700FFu | kVolReadOnly);
}

// Labels longer than the record's 127 bytes are cut at a character, never
// inside one; the record always ends in a 0.
TEST(CodesLabel, LongLabelsCutAtCharacters) {
    testing_services::EngineServices svc;
    struct Case {
        std::u16string label;
        std::string expected;
    };
    const Case cases[] = {
        {u"", ""},
        {u"x", "x"},
        {std::u16string(127, u'a'), std::string(127, 'a')},
        {std::u16string(200, u'a'), std::string(127, 'a')},
        // Two bytes each: 63 fit.
        {std::u16string(100, u'\u00E9'),
         [] {
             std::string s;
             for (int i = 0; i < 63; ++i) {
                 s += "\xC3\xA9";
             }
             return s;
         }()},
        // Three bytes each: 42 fit (126 bytes).
        {std::u16string(60, u'\u65E5'),
         [] {
             std::string s;
             for (int i = 0; i < 42; ++i) {
                 s += "\xE6\x97\xA5";
             }
             return s;
         }()},
    };
    for (const Case& c : cases) {
        char out[128];
        std::memset(out, 0x55, sizeof out);
        refs1_ioctl::LabelToUtf8(svc.mm, svc.strings,
                                 reinterpret_cast<const uint16_t*>(c.label.data()),
                                 uint32_t(c.label.size()), out, sizeof out);
        EXPECT_EQ(out[127], 0);
        EXPECT_EQ(std::string(out), c.expected) << c.label.size();
    }
}

// The volume bitmap: the header, the window from a multiple of 8, partial
// answers, and bits that agree with the allocator's rows and cover every
// cluster a file's extents name.
TEST_F(Codes, VolumeBitmapAgreesWithTheAllocator) {
    MakeFile("data", Pattern(3 * kRefs1ClusterSize + 100, 1));
    const std::vector<uint8_t> bitmap = VolumeBitmap();

    // Against the allocator's own rows: a cluster is used when any of its
    // blocks is allocated there.
    CmsAllocator* medium = Vol()->GetMediumAllocator();
    ASSERT_NE(medium, nullptr);
    CmsTrCtx1* ctx = Vol()->GetVolumeContext();
    std::vector<int> fromRows(kClusters1G, -1);
    {
        refs1_alloc::ViewWalk walk(ctx, medium->AllocatorTable());
        Result status = walk.Start(0);
        while (status == api::kOk) {
            const SmsAllocatorRegion1* region = nullptr;
            status = walk.Next(&region);
            if (status != api::kOk) {
                break;
            }
            for (uint64_t b = region->Start; b < region->End(); ++b) {
                const uint64_t bit = (b - region->Start) >> region->Shift;
                const bool used = ((region->Bitmap()[bit / 8] >> (bit % 8)) & 1) != 0;
                const uint64_t c = b / kRefs1BlocksPerCluster;
                if (c < kClusters1G) {
                    fromRows[c] = std::max(fromRows[c], used ? 1 : 0);
                }
            }
        }
        EXPECT_EQ(status, api::kNtNoMoreMatches);
        ctx->Commit(false);
        ctx->Release();
    }
    uint64_t used = 0;
    uint64_t covered = 0;
    for (uint64_t c = 0; c < kClusters1G; ++c) {
        used += Bit(bitmap, c) ? 1 : 0;
        if (fromRows[c] >= 0) {
            ++covered;
            ASSERT_EQ(Bit(bitmap, c), fromRows[c] == 1) << "cluster " << c;
        }
    }
    EXPECT_GT(covered, 0u);
    EXPECT_GT(used, 4u);

    // The file's clusters are marked.
    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "data", 4, &file), api::kOk);
    uint64_t blocks = 0;
    const std::vector<StreamRun> runs = StreamRuns(Vol(), file, &blocks);
    Root()->CloseFile(file);
    ASSERT_FALSE(runs.empty());
    for (const StreamRun& r : runs) {
        for (uint64_t b = r.lcn; b < r.lcn + r.count; ++b) {
            EXPECT_TRUE(Bit(bitmap, b / kRefs1BlocksPerCluster)) << "block " << b;
        }
    }

    // Every page the independent walker reaches is in a used cluster.
    ASSERT_EQ(Vol()->Flush(false), api::kOk);
    const std::string missing = volume_test::WalkerMissing();
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
    std::string pages;
    ASSERT_EQ(plat::testing::RunShellStdout("/usr/bin/python3 " + Quote(refs1_test::WalkerPath()) +
                                                " --pages " + Quote(image),
                                            &pages),
              0)
        << pages;
    uint64_t reached = 0;
    for (const std::string& line : Lines(pages)) {
        const uint64_t page = std::stoull(line);
        ++reached;
        EXPECT_TRUE(Bit(bitmap, page / kRefs1BlocksPerCluster)) << "page " << page;
    }
    EXPECT_GT(reached, 10u);

    // A start of 13 describes the volume from cluster 8 on.
    uint32_t start = 13;
    Answer a = Io(kIoGetVolumeBitmap, &start, 4, 8 + 4);
    EXPECT_EQ(a.status, api::kErrMoreData);
    EXPECT_EQ(a.returned, 12u);
    EXPECT_EQ(U32(a.out, 0), 8u);
    EXPECT_EQ(U32(a.out, 4), kClusters1G - 8);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.out[8 + i], bitmap[1 + i]) << i;
    }
    EXPECT_EQ(a.out[12], 0xEE);
    // Much more room than needed: exactly the bitmap.
    start = 0;
    a = Io(kIoGetVolumeBitmap, &start, 4, 8 + kClusters1G / 8 + 100);
    EXPECT_EQ(a.status, api::kOk);
    EXPECT_EQ(a.returned, 8 + kClusters1G / 8);
    // The last cluster, and the end of the volume; past it is refused.
    start = uint32_t(kClusters1G - 1);
    a = Io(kIoGetVolumeBitmap, &start, 4, 64);
    EXPECT_EQ(a.status, api::kOk);
    EXPECT_EQ(U32(a.out, 0), kClusters1G - 8);
    EXPECT_EQ(U32(a.out, 4), 8u);
    EXPECT_EQ(a.returned, 9u);
    start = uint32_t(kClusters1G + 1);
    EXPECT_EQ(Io(kIoGetVolumeBitmap, &start, 4, 64).status, api::kErrInvalid);
}

// A file's extents: read from the raw image they give the file's bytes
// whenever the file's runs can be told in clusters; runs that begin or end
// inside a cluster are refused rather than rounded onto other blocks. A
// short output stops with "more data" and what fit; a start past the end
// gives none; named streams, directories and objects this volume does not
// hold open are refused.
TEST_F(Codes, ExtentsGiveTheFileBytes) {
    // Files of several sizes, two of them grown in turns.
    std::map<std::string, std::string> contents = {
        {"one", Pattern(4 * kRefs1ClusterSize, 1)},
        {"short", Pattern(3 * kRefs1BlockSize + 5, 9)},
        {"a", Pattern(5 * kRefs1ClusterSize + 7, 2)},
        {"b", Pattern(2 * kRefs1ClusterSize, 3)},
    };
    for (const auto& [name, data] : contents) {
        MakeFile(name, data);
    }
    const std::string more = Pattern(4 * kRefs1ClusterSize + 1, 4);
    MakeFile("a", more, contents["a"].size());
    contents["a"] += more;
    ASSERT_EQ(Vol()->Flush(false), api::kOk);

    uint32_t told = 0;
    uint32_t refused = 0;
    for (const auto& [name, data] : contents) {
        SCOPED_TRACE(name);
        CFile* file = nullptr;
        ASSERT_EQ(Root()->OpenFile(kNameUtf8, name.data(), uint32_t(name.size()), &file), api::kOk);
        uint64_t blocks = 0;
        bool aligned = true;
        for (const StreamRun& r : StreamRuns(Vol(), file, &blocks)) {
            const uint64_t end = r.vcn + r.count;
            aligned =
                aligned && r.vcn % 4 == 0 && r.lcn % 4 == 0 && (end >= blocks || end % 4 == 0);
        }
        const Answer all = Extents(file, 0, 16 + 8 * 63);
        if (!aligned) {
            ++refused;
            EXPECT_EQ(all.status, api::kErrNotSupported);
            EXPECT_EQ(all.returned, 0u);
            EXPECT_EQ(U32(all.out, 0), 0u);
            Root()->CloseFile(file);
            continue;
        }
        ++told;
        ASSERT_EQ(all.status, api::kOk) << svc.Lines();
        const uint32_t count = U32(all.out, 0);
        ASSERT_GE(count, 1u);
        EXPECT_EQ(all.returned, 16 + 8 * (count - 1));
        EXPECT_EQ(U32(all.out, 4), 0u);
        std::string fromImage;
        uint64_t previous = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t next = U32(all.out, 8 + 8 * i);
            const uint64_t lcn = U32(all.out, 12 + 8 * i);
            ASSERT_GT(next, previous);
            fromImage +=
                ReadImage(image, lcn * kRefs1ClusterSize, (next - previous) * kRefs1ClusterSize);
            previous = next;
        }
        ASSERT_GE(fromImage.size(), data.size());
        EXPECT_TRUE(fromImage.substr(0, data.size()) == data) << "extents do not hold the bytes";
        if (count > 1) {
            const Answer one = Extents(file, 0, 16);
            EXPECT_EQ(one.status, api::kErrMoreData);
            EXPECT_EQ(U32(one.out, 0), 1u);
            EXPECT_EQ(one.returned, 16u);
            EXPECT_EQ(one.out[16], 0xEE);
        }
        Root()->CloseFile(file);
    }
    EXPECT_EQ(told + refused, contents.size());
    EXPECT_GE(told, 1u) << "no file's extents could be read back";

    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "one", 3, &file), api::kOk);
    // Past the end: no extents.
    const Answer past = Extents(file, 10, 64);
    EXPECT_EQ(past.status, api::kOk);
    EXPECT_EQ(U32(past.out, 0), 0u);
    EXPECT_EQ(past.returned, 16u);
    struct Refusal {
        const char* what;
        uint32_t named;
        uint16_t trailing;
        size_t inLength;
        Result status;
    };
    const Refusal refusals[] = {
        {"named stream", 1, 0, 32, api::kErrNotSupported},
        {"trailing part longer than the input", 0, 8, 39, api::kErrInvalid},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Extents(file, 10, 64, r.named, r.trailing, r.inLength).status, r.status);
    }
    EXPECT_EQ(Extents(file, 10, 64, 0, 8, 40).status, api::kOk) << "a trailing part that fits";
    Root()->CloseFile(file);

    // An empty file: no extents.
    MakeFile("empty", "");
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "empty", 5, &file), api::kOk);
    const Answer none = Extents(file, 0, 16);
    EXPECT_EQ(none.status, api::kOk);
    EXPECT_EQ(U32(none.out, 0), 0u);
    EXPECT_EQ(none.returned, 16u);
    Root()->CloseFile(file);

    // Directories, the root among them.
    CDir* sub = nullptr;
    ASSERT_EQ(Root()->CreateDir(kNameUtf8, "sub", 3, &sub), api::kOk);
    EXPECT_EQ(Extents(sub, 0, 16).status, api::kErrNotSupported);
    EXPECT_EQ(Extents(Root(), 0, 16).status, api::kErrNotSupported);
    Root()->CloseDir(sub);

    // An address that is no open object of this volume is never followed.
    uint8_t notAnObject[256] = {};
    EXPECT_EQ(Extents(reinterpret_cast<CFSObject*>(notAnObject), 0, 16).status, api::kErrInvalid);
}

// An object of another volume is not taken for one of this volume's.
TEST_F(Codes, ExtentsRefuseAnotherVolumesObject) {
    const std::string other = dir / "other.img";
    ASSERT_EQ(refs1_fs_test::FormatImage(other, kGiB), api::kOk);
    testing_dev::FileDevice::Options o;
    o.create = false;
    Mount second(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), other, o);
    ASSERT_EQ(second.Mount(), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(second.vol->GetRoot()->CreateFile(kNameUtf8, "f", 1, &file), api::kOk);
    size_t done = 0;
    ASSERT_EQ(file->Write(0, &done, "abc", 3), api::kOk);
    EXPECT_EQ(Extents(file, 0, 16).status, api::kErrInvalid);
    second.vol->GetRoot()->CloseFile(file);
}

// The sieve: the minimum length (below 2 counts as 2) from either input
// form, and the sieve file
// asked for is gone afterwards; a name already taken is not replaced.
TEST_F(Codes, SieveCountsAndLeavesNoFile) {
    auto sieve = [&](const std::vector<uint8_t>& in) {
        uint64_t count = 0;
        size_t returned = 7;
        const Result r = Vol()->IoControl(kIoFsSieve, in.empty() ? nullptr : in.data(), in.size(),
                                          &count, 8, &returned);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(r, api::kOk) << svc.Lines();
        return count;
    };
    auto input = [](size_t length, uint32_t minimum, uint8_t flags) {
        std::vector<uint8_t> in(length, 0);
        std::memcpy(in.data() + (length >= 16 ? 8 : 0), &minimum, 4);
        if (length >= 16) {
            in[12] = flags;
        }
        return in;
    };
    MakeFile("some", Pattern(2 * kRefs1ClusterSize, 5));
    const uint64_t base = sieve({});
    EXPECT_GT(base, 0u);
    EXPECT_EQ(sieve(input(8, 0, 0)), base);
    EXPECT_EQ(sieve(input(8, 1, 0)), base);
    EXPECT_EQ(sieve(input(12, 2, 0)), base);
    EXPECT_EQ(sieve(input(16, 2, 0)), base);

    // A longer minimum counts fewer positions.
    const uint64_t three = sieve(input(8, 3, 0));
    const uint64_t many = sieve(input(8, 64, 0));
    EXPECT_LE(three, base);
    EXPECT_LE(many, three);
    EXPECT_GT(many, 0u);

    // The sieve file: made for the sieve, gone afterwards.
    EXPECT_EQ(sieve(input(16, 2, 1)), base);
    FileInfo info{};
    EXPECT_EQ(Root()->GetFileInfo(kNameUtf8, "$Sieve", 6, &info), api::kErrNotFound);
    // A user's file of that name is left as it is.
    MakeFile("$Sieve", "mine");
    uint64_t count = 0;
    const std::vector<uint8_t> withFile = input(16, 2, 1);
    EXPECT_NE(Vol()->IoControl(kIoFsSieve, withFile.data(), 16, &count, 8, nullptr), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "$Sieve", 6, &file), api::kOk);
    char back[8] = {};
    size_t done = 0;
    EXPECT_EQ(file->Read(0, &done, back, sizeof back), api::kOk);
    EXPECT_EQ(std::string(back, done), "mine");
    Root()->CloseFile(file);
}

// A trim discards only free clusters, never a cluster in use and never one
// freed since the last checkpoints (marked so here on clusters the first
// trim discarded); the bytes it reports are what reached the device.
TEST_F(Codes, TrimSparesRecentlyFreedClusters) {
    MakeFile("keep", Pattern(3 * kRefs1ClusterSize, 6));
    MakeFile("gone", Pattern(6 * kRefs1ClusterSize, 7));
    ASSERT_EQ(Vol()->Flush(false), api::kOk);
    ASSERT_EQ(Root()->Unlink(kNameUtf8, "gone", 4, nullptr), api::kOk) << svc.Lines();

    std::vector<uint8_t> in(40, 0);
    const VOZD_TRIM_RANGE range{0, UINT64_MAX, 0};
    std::memcpy(in.data() + 16, &range, sizeof(range));
    auto trim = [&]() {
        mount->dev.discards.clear();
        const Answer a = Io(kIoTrimRange, in.data(), in.size(), 24);
        EXPECT_EQ(a.status, api::kOk) << svc.Lines();
        EXPECT_EQ(a.returned, 0u);
        std::set<uint64_t> blocks;
        uint64_t sum = 0;
        for (const auto& d : mount->dev.discards) {
            EXPECT_EQ(d.offset % kRefs1BlockSize, 0u);
            EXPECT_EQ(d.length % kRefs1BlockSize, 0u);
            sum += d.length;
            for (uint64_t b = d.offset; b < d.offset + d.length; b += kRefs1BlockSize) {
                EXPECT_TRUE(blocks.insert(b / kRefs1BlockSize).second) << "discarded twice";
            }
        }
        EXPECT_EQ(U64(a.out, 8), sum);
        return blocks;
    };

    const std::set<uint64_t> first = trim();
    ASSERT_GE(first.size(), 64u);
    const std::vector<uint8_t> bitmap = VolumeBitmap();
    for (uint64_t b : first) {
        ASSERT_LT(b, kBlocks1G);
        ASSERT_FALSE(Bit(bitmap, b / kRefs1BlocksPerCluster)) << "block " << b << " is in use";
    }

    // 32 blocks the first trim discarded, now freed "since the last
    // checkpoint".
    const uint64_t start = *std::next(first.begin(), first.size() / 2) & ~uint64_t{3};
    const RANGE recent{start, 32};
    SmsCheckpointContext1* context = Vol()->GetCheckpointContext(Vol()->GetCurrentCheckpoint());
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->RecentlyDeallocated, nullptr);
    ASSERT_EQ(context->RecentlyDeallocated->AddEntry(Vol()->GetVolumeContext(),
                                                     {recent.Start, recent.Length, 0}, nullptr),
              api::kOk);
    const std::set<uint64_t> second = trim();
    uint64_t spared = 0;
    for (uint64_t b : first) {
        const bool held = b >= recent.Start && b < recent.Start + recent.Length;
        if (held) {
            EXPECT_EQ(second.count(b), 0u) << "recently freed block " << b << " trimmed";
            ++spared;
        } else {
            EXPECT_EQ(second.count(b), 1u) << "free block " << b << " no longer trimmed";
        }
    }
    EXPECT_GT(spared, 0u);

    // A device that cannot discard: its answer, and the volume asks again
    // next time.
    mount->dev.supportsDiscard = false;
    EXPECT_EQ(Io(kIoTrimRange, in.data(), in.size(), 24).status, api::kErrNotSupported);
    mount->dev.supportsDiscard = true;
    EXPECT_FALSE(trim().empty());
}

// On a read-only mount nothing changes: no discard reaches the device, no
// sieve file is made, and the image keeps its bytes.
TEST_F(Codes, ReadOnlyMountChangesNothing) {
    MakeFile("f", Pattern(kRefs1ClusterSize, 8));
    mount.reset();
    const std::string before = SparseSha256Of(image);
    ASSERT_FALSE(before.empty());
    Remount(true);
    std::vector<uint8_t> in(40, 0);
    const VOZD_TRIM_RANGE range{0, UINT64_MAX, 0};
    std::memcpy(in.data() + 16, &range, sizeof(range));
    const Answer a = Io(kIoTrimRange, in.data(), in.size(), 24);
    EXPECT_EQ(a.status, api::kOk);
    EXPECT_TRUE(mount->dev.discards.empty());
    std::vector<uint8_t> sieveIn(16, 0);
    sieveIn[12] = 1;
    uint64_t count = 0;
    EXPECT_NE(Vol()->IoControl(kIoFsSieve, sieveIn.data(), 16, &count, 8, nullptr), api::kOk);
    EXPECT_EQ(Vol()->IoControl(kIoFsSieve, nullptr, 0, &count, 8, nullptr), api::kOk);
    EXPECT_GT(count, 0u);
    const uint32_t start = 0;
    EXPECT_EQ(Io(kIoGetVolumeBitmap, &start, 4, 64).status, api::kErrMoreData);
    mount.reset();
    EXPECT_EQ(SparseSha256Of(image), before);
}

}  // namespace

namespace {

// The sieve with its file changes the volume (the file comes and goes): a
// power cut after any of its writes leaves a volume that mounts, holds its
// other files as they were, checks clean and walks clean.
TEST(CodesCut, SieveFileCutAfterEveryWrite) {
    const std::string missing = volume_test::WalkerMissing();
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
    TempDir dir;
    const std::string image = dir / "cut.img";
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    ASSERT_EQ(refs1_fs_test::FormatImage(image, kGiB), api::kOk);
    const std::string kept = Pattern(3 * kRefs1ClusterSize + 11, 12);
    testing_dev::FileDevice::Options o;
    o.create = false;
    {
        Mount mount(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
        ASSERT_EQ(mount.Mount(), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(mount.vol->GetRoot()->CreateFile(kNameUtf8, "kept", 4, &file), api::kOk);
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, kept.data(), kept.size()), api::kOk);
        ASSERT_EQ(mount.vol->GetRoot()->CloseFile(file), api::kOk);
    }
    volume_test::Snapshot base;
    ASSERT_TRUE(base.Take(image));

    std::vector<uint8_t> in(16, 0);
    in[12] = 1;
    bool finished = false;
    uint64_t k = 0;
    for (; k < 400 && !finished; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(base.Put(image));
        // The cut run ends as its process does: nothing after the cut is
        // written, nothing of the volume is let go (a volume whose writes
        // failed does not give back all its pages; the lead knows).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Mount mount(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
            if (mount.Mount() != api::kOk) {
                ::_exit(3);
            }
            const uint64_t before = mount.dev.writes;
            mount.dev.writeLimit = before + k;
            uint64_t count = 0;
            const Result r =
                mount.vol->IoControl(kIoFsSieve, in.data(), in.size(), &count, 8, nullptr);
            mount.vol->Destroy();
            const bool done = mount.dev.writes < before + k;
            ::_exit(done ? (r == api::kOk ? 0 : 2) : 1);
        }
        int wait = 0;
        ASSERT_EQ(::waitpid(child, &wait, 0), child);
        ASSERT_TRUE(WIFEXITED(wait));
        ASSERT_NE(WEXITSTATUS(wait), 3) << "the volume did not mount";
        finished = WEXITSTATUS(wait) != 1;
        if (finished) {
            EXPECT_EQ(WEXITSTATUS(wait), 0) << "the uncut sieve failed";
        }
        Mount again(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
        ASSERT_EQ(again.Mount(), api::kOk) << svc.Lines();
        CFile* file = nullptr;
        ASSERT_EQ(again.vol->GetRoot()->OpenFile(kNameUtf8, "kept", 4, &file), api::kOk);
        std::string back(kept.size() + 10, '\0');
        size_t done = 0;
        EXPECT_EQ(file->Read(0, &done, back.data(), back.size()), api::kOk);
        back.resize(done);
        EXPECT_TRUE(back == kept) << "the kept file changed";
        again.vol->GetRoot()->CloseFile(file);
        if (finished) {
            FileInfo info{};
            EXPECT_EQ(again.vol->GetRoot()->GetFileInfo(kNameUtf8, "$Sieve", 6, &info),
                      api::kErrNotFound);
        }
        again.vol->Destroy();
        again.vol = nullptr;

        testing_dev::FileDevice::Options ro = o;
        ro.readOnly = true;
        testing_dev::FileDevice device(image, ro);
        testing_dev::MessageSink sink;
        CHKDSK_INFO info{};
        EXPECT_EQ(CheckRefs(svc.mm, &device, svc.strings, &clock, &sink, svc.log, nullptr, &info),
                  api::kOk);
        EXPECT_EQ(info.Status, kCheckClean);
        std::string faults;
        EXPECT_EQ(volume_test::RunWalker(image, &faults), 0) << faults;
    }
    EXPECT_TRUE(finished) << "the sieve never ran to its end";
    EXPECT_GT(k, 1u) << "no write of the sieve was cut";
}

}  // namespace

namespace {

// The geometry codes count blocks and clusters, whatever the sector size:
// a 2 GiB volume of 4096-byte sectors.
TEST(CodesOtherGeometry, LargeSectorsTwoGigabytes) {
    TempDir dir;
    const std::string image = dir / "g.img";
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    const uint64_t bytes = 2 * kGiB;
    ASSERT_EQ(refs1_fs_test::FormatImage(image, bytes, 4096), api::kOk);
    testing_dev::FileDevice::Options o;
    o.create = false;
    o.sector = 4096;
    Mount mount(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
    ASSERT_EQ(mount.Mount(), api::kOk) << svc.Lines();
    CFileSystemRefs1* volume = mount.vol;
    size_t returned = 0;

    uint64_t size = 0;
    ASSERT_EQ(volume->IoControl(kIoGetBytesPerVolume, nullptr, 0, &size, 8, &returned), api::kOk);
    EXPECT_EQ(size, bytes);

    VOZD_VOLUME_INFO info{};
    ASSERT_EQ(volume->IoControl(kIoGetVolumeInfo, nullptr, 0, &info, sizeof info, &returned),
              api::kOk);
    EXPECT_EQ(info.lastByteOffset, bytes - 1);
    EXPECT_EQ(info.label[0], 0) << "no label";

    const uint32_t start = 0;
    std::vector<uint8_t> out(8 + bytes / kRefs1ClusterSize / 8);
    ASSERT_EQ(volume->IoControl(kIoGetVolumeBitmap, &start, 4, out.data(), out.size(), &returned),
              api::kOk);
    EXPECT_EQ(returned, out.size());
    EXPECT_EQ(U32(out, 4), bytes / kRefs1ClusterSize);

    const uint64_t last = bytes - 1;
    uint64_t block = 0;
    ASSERT_EQ(volume->IoControl(kIoGetVolumeLbo2Lcn, &last, 8, &block, 8, &returned), api::kOk);
    EXPECT_EQ(block, bytes / kRefs1BlockSize - 1);
    uint64_t offset = 0;
    ASSERT_EQ(volume->IoControl(kIoGetVolumeLcn2Lbo, &block, 8, &offset, 8, &returned), api::kOk);
    EXPECT_EQ(offset, bytes - kRefs1BlockSize);
}

}  // namespace
