// The VHDX payload layer: BAT geometry and entry places, reads by block
// state, allocating writes and their order (cut after every file write),
// sector bitmaps across their 1 MiB blocks, the bitmap window; and against
// qemu: images qemu-io wrote read as qemu-img converts them, and blocks we
// write into qemu's images read back through qemu-img and pass its check;
// a differencing child we fill reads through libvhdi as its parent plus our
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/imdisk.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/vhdx/vhdx_blocks.h"
#include "testing/tools.h"

namespace {

using imagemgm::IMultiPartFile;
using imagemgm::VHDX::BatTableEntry;
using imagemgm::VHDX::BitmapProxy;
using imagemgm::VHDX::ConcatenatedDataBlock;
using imagemgm::VHDX::ConcatenatedSectorBitmap;
using imagemgm::VHDX::DataBlock;
using imagemgm::VHDX::FileAllocator;
using imagemgm::VHDX::VhdxBat;
using plat::testing::Quote;
using plat::testing::RunShell;
using testing_services::EngineServices;

// Both constants are 64-bit, so products such as 100 * kGiB do not overflow. Values like 32 * kMiB
// still go into the 32-bit block fields of the case tables, because a constant that fits may be
// narrowed in a braced list.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Copies with memcpy, so `at` needs no alignment. The value comes out in the host's byte order,
// which makes these tests depend on a little-endian host. There is no bounds check: `at` + 8 must
// lie within the string.
uint64_t Get64(const std::string& b, uint64_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
// Grows the string with zeros when the field reaches past its end, so an entry can be planted
// before the image has been given its full size.
void Put64(std::string& b, uint64_t at, uint64_t v) {
    if (b.size() < at + 8) {
        b.resize(at + 8, '\0');
    }
    std::memcpy(b.data() + at, &v, 8);
}

// An image file in memory that records what reaches it and, when cut,
// fails every change after the first `changesLeft`.
class MemFile final : public IMultiPartFile {
public:
    // Leaves the bytes in place. A test can therefore build a second set of layers over the same
    // object and see what the first set stored.
    api::Result Close() override { return api::kOk; }
    api::Result GetSize(uint64_t* size) override {
        *size = bytes.size();
        return api::kOk;
    }
    // Counts as one change, like a write. When it is refused, neither the bytes nor the event list
    // is touched, so the caller sees the file as it was before the call.
    api::Result SetSize(const uint64_t& size) override {
        if (!Change()) {
            return api::kErrWrite;
        }
        events.push_back("size " + std::to_string(size));
        bytes.resize(size, '\0');
        return api::kOk;
    }
    using api::IFile::ReadBytes;
    // Reads like a real file at its end: in a file of 100 bytes, 20 bytes asked for at offset 90
    // give 10 in `done` and kOk. `done` must not be null here, unlike in WriteBytes.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t flags) override {
        *done = 0;
        if (failReads) {
            return api::kErrRead;
        }
        // Must come before the subtraction below, which would wrap for an offset past the end.
        // Such a read succeeds with 0 bytes.
        if (offset >= bytes.size()) {
            return api::kOk;
        }
        const size_t n = std::min<uint64_t>(length, bytes.size() - offset);
        // Under the prefetch flag the count is reported but the buffer is left alone, so a caller
        // cannot rely on its contents afterwards.
        if ((flags & api::kRwPrefetch) == 0) {
            std::memcpy(buffer, bytes.data() + offset, n);
        }
        *done = n;
        return api::kOk;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override {
        // Tested before anything is stored, so a write happens whole or not at all. A cut
        // therefore falls between two file writes and not inside one.
        if (!Change()) {
            return api::kErrWrite;
        }
        events.push_back("write " + std::to_string(offset) + " " + std::to_string(length));
        // A write past the end extends the file, and a gap between the old end and `offset`
        // becomes zeros.
        if (offset + length > bytes.size()) {
            bytes.resize(offset + length, '\0');
        }
        // A null buffer together with the top flag bit is a request for zeros. It is logged above
        // as an ordinary write, so order checks can look for zero fills as well.
        if (data == nullptr && (flags & 0x80000000) != 0) {
            std::memset(bytes.data() + offset, 0, length);
        } else {
            std::memcpy(bytes.data() + offset, data, length);
        }
        if (done != nullptr) {
            *done = length;
        }
        return api::kOk;
    }
    // Recorded but not counted as a change: a cut at n means n size changes or writes, however
    // many flushes lie between them. It also succeeds after the cut.
    api::Result Flush(uint32_t) override {
        events.push_back("flush");
        return api::kOk;
    }
    api::Result GetTimes(uint64_t*, uint64_t*, uint64_t*) override { return api::kOk; }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }
    api::Result OpenParts(imagemgm::PartNameFn, uint32_t* count) override {
        if (count != nullptr) {
            *count = 1;
        }
        return api::kOk;
    }
    api::Result DestroyParts(uint32_t) override { return api::kOk; }
    uint32_t GetNumberOfParts() override { return 1; }
    const char* GetPartPath(uint32_t) override { return "mem"; }
    api::Result GetPartInfo(uint32_t, imagemgm::ImageFileInfo*) override { return api::kOk; }
    uint64_t GetMaxPartSize() override { return imagemgm::kUnboundedPartSize; }
    void SetMaxPartSize(uint64_t) override {}
    void SetHelper(imagemgm::PartNameFn) override {}
    uint32_t GetMode() override { return api::kFileRead | api::kFileWrite; }
    void SetDeleteOnExit(bool) override {}
    void TraceInfo() override {}

    std::string bytes;
    // One line per change in the order it arrived: "write <offset> <length>", "size <bytes>" or
    // "flush". The tests search for these exact strings, so a change of the format breaks every
    // order check.
    std::vector<std::string> events;
    int changesLeft = -1;  // -1: never cut
    bool failReads = false;

private:
    // Uses up one of the permitted changes. With `changesLeft` at 2 the calls give true, true,
    // false, false and so on: it stays at 0 until a test sets it again. A negative value is never
    // counted down.
    bool Change() {
        if (changesLeft == 0) {
            return false;
        }
        if (changesLeft > 0) {
            --changesLeft;
        }
        return true;
    }
};

// Byte `offset` of the parent: every sector different.
uint8_t ParentByte(uint64_t offset) {
    // Offset 0 gives 1, offset 512 gives 38 and offset 1024 gives 75. As 37 is odd, 256 sectors in
    // a row have 256 different first bytes; after that, at 128 KiB, the 8-bit result repeats.
    return static_cast<uint8_t>((offset >> 9) * 37 + (offset & 511) + 1);
}

// A parent disk whose bytes are ParentByte, of any size, stored nowhere;
// or the bytes of a string.
class PatternExtent final : public imagemgm::ImExtent {
public:
    // `bytes` is borrowed, not copied, so the string must live until the last read of the extent.
    // Left null, the reads compute ParentByte.
    PatternExtent(api::IMemoryManager* mm, uint64_t sectors, const std::string* bytes = nullptr)
        : imagemgm::ImExtent(mm, nullptr), m_sectors(sectors), m_pBytes(bytes) {}
    api::Result Close(bool) override {
        // The extent frees itself here, so it has to be created on the heap and must not be used
        // after Close.
        delete this;
        return api::kOk;
    }
    api::Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                          uint32_t) override {
        auto* out = static_cast<uint8_t*>(buffer);
        if (m_pBytes != nullptr) {
            // Two comparisons in place of `offset + length`, which could wrap for a large offset.
            // The second is reached only when `offset` is within the string, so its subtraction
            // cannot wrap either.
            if (offset > m_pBytes->size() || length > m_pBytes->size() - offset) {
                return api::kErrInvalid;
            }
            std::memcpy(out, m_pBytes->data() + offset, length);
        } else {
            // No bound is checked in this mode: bytes exist at every offset, also beyond
            // `m_sectors`.
            for (size_t i = 0; i < length; ++i) {
                out[i] = ParentByte(offset + i);
            }
        }
        done = length;
        return api::kOk;
    }
    api::Result WriteBytes(uint64_t, const void*, size_t, uint32_t, size_t&, uint32_t) override {
        // Data meant for the child that reached the parent by mistake comes back as an error, and
        // the expected parent bytes stay valid for the whole test.
        return api::kErrReadOnly;
    }
    api::Result GetBlockAllocRange(uint64_t, uint32_t, uint32_t*, bool*) override {
        return api::kErrInvalid;
    }
    uint64_t GetCapacity() override { return m_sectors; }
    uint32_t GetBlockSize() override { return 0; }
    IMultiPartFile* GetFile() override { return nullptr; }
    void TraceInfo() override {}

private:
    // In units of 512 bytes, even when the image over it has 4096-byte sectors; the fixture passes
    // the disk size divided by 512.
    uint64_t m_sectors;
    const std::string* m_pBytes;
};

// An image disk of the test's own extents; as an owning disk it only lends
// its parent.
class TestDisk final : public imagemgm::ImDisk {
public:
    explicit TestDisk(const imagemgm::ImageParam& param) : imagemgm::ImDisk(param) {}
    // Relies on ReallocateExtents having raised `m_extentCount`: the new extent goes into the last
    // slot. If that call fails, the extent is not stored and the disk knows nothing of it.
    api::Result Add(imagemgm::ImExtent* extent) {
        api::Result r = ReallocateExtents(m_extentCount + 1);
        if (r == api::kOk) {
            m_ppExtents[m_extentCount - 1] = extent;
        }
        return r;
    }
    // An index without an extent counts as size 0, so the null check has to stay ahead of the call
    // to GetCapacity.
    uint64_t GetExtentSize(uint32_t index) override {
        return GetExtent(index) != nullptr ? GetExtent(index)->GetCapacity() : 0;
    }
    uint32_t GetVendor() override { return 0x200; }
    void GetFormatInfo(imagemgm::FormatInfo*, bool) override {}
    void GetGeometry(uint64_t& c, uint32_t& h, uint32_t& s) override { c = h = s = 0; }
    uint32_t GetSectorSize() override { return 512; }

protected:
    api::Result CloseInternal(bool) override { return api::kOk; }
    api::Result OpenInternal(IMultiPartFile*, uint32_t, const void*, uint32_t) override {
        return api::kOk;
    }
    api::Result CreateInternal(const char*, uint32_t, const void*, uint32_t, ImDisk*, const char*,
                               imagemgm::ImageCreationInfo*) override {
        return api::kOk;
    }
    void TraceFormatInfo() override {}
    void TraceFormatExtentInfo(uint32_t) override {}

private:
    // Private, so a test can neither put such a disk on the stack nor delete it. The fixtures end
    // its life through Close().
    ~TestDisk() override = default;
};

// The layout of a synthetic image: headers in the first MiB, the BAT from
// 1 MiB, a reserved (metadata) MiB after it, payload from there on.
struct Shape {
    // In bytes. It need not be a multiple of the block size: shapes of 3.5 MiB or 6 MiB + 3584
    // give a last block that lies only partly inside the disk.
    uint64_t diskSize;
    uint32_t blockSize;
    uint32_t sectorSize;
    bool hasParent;

    // The bool result of the calculation is dropped, so a shape must be one that
    // CalculateBatMetric accepts. The bitmap entries between the data entries are included in the
    // count.
    uint64_t Entries() const {
        uint64_t total = 0;
        VhdxBat::CalculateBatMetric(diskSize, blockSize, sectorSize, hasParent, &total, nullptr,
                                    nullptr, nullptr);
        return total;
    }
    // Rounded up to whole MiB. 8 MiB in 1 MiB blocks with a parent has 4097 entries, or 32776
    // bytes, which becomes 1 MiB. That puts the metadata at 2 MiB and the payload at 3 MiB.
    uint64_t BatLength() const { return (Entries() * 8 + kMiB - 1) / kMiB * kMiB; }
    uint64_t Metadata() const { return kMiB + BatLength(); }
    uint64_t PayloadStart() const { return Metadata() + kMiB; }
};

// The layers of one open image, as the image disk builds them.
struct Layers {
    // The file is borrowed and must outlive the layers, whose destruction can still write to it.
    // Members are destroyed in reverse order of their declaration, so `blocks` goes before the
    // `bitmap` and `bat` it was given.
    Layers(EngineServices& env, IMultiPartFile* file, imagemgm::ImDisk* owner)
        : bat(env.mm, env.log),
          bitmap(env.mm, env.log),
          blocks(env.mm, env.log, owner),
          alloc(env.mm, env.log),
          file(file) {}

    // The order follows the dependencies: the bitmap is given the table and the allocator, and the
    // blocks are given all three. After the first failure the remaining steps are skipped and that
    // error is returned, which is what tests of damaged images compare.
    api::Result Open(const Shape& s) {
        api::Result r = alloc.Init(file);
        if (r == api::kOk) {
            r = bat.Init(file, kMiB, s.BatLength(), s.diskSize, s.blockSize, s.sectorSize,
                         s.hasParent);
        }
        if (r == api::kOk) {
            // Without this range the table would have no way to know that the MiB after it is
            // taken, and an entry pointing at the metadata would not be told from one pointing at
            // payload.
            r = bat.AddReservedRange(s.Metadata(), kMiB);
        }
        const uint64_t sectors = s.diskSize / s.sectorSize;
        if (r == api::kOk && s.hasParent) {
            // Built only for a differencing image. Without a parent the bitmap object stays
            // uninitialised and the blocks get a null pointer in its place.
            r = bitmap.Init(&bat, file, &alloc, sectors);
        }
        if (r == api::kOk) {
            r = blocks.Init(file, &alloc, &bat, s.hasParent ? &bitmap : nullptr,
                            s.blockSize / s.sectorSize, s.sectorSize, sectors, s.hasParent, 0);
        }
        return r;
    }

    VhdxBat bat;
    ConcatenatedSectorBitmap bitmap;
    ConcatenatedDataBlock blocks;
    FileAllocator alloc;
    // Not closed here; whoever created the file still owns it.
    IMultiPartFile* file;
};

// Gives each test one owning disk, made on first use and closed at the end. The layers are locals
// of the test body, so they are gone by the time TearDown closes the disk they point to.
class VhdxBlocksTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_child != nullptr) {
            m_child->Close();
        }
    }

    // A fresh synthetic image in `file`: every entry 0.
    static void Lay(MemFile& file, const Shape& s) { file.bytes.assign(s.PayloadStart(), '\0'); }
    // The next Owner is a new disk.
    void ResetOwner() {
        // Only to be called while no Layers object refers to the disk. The case loops do it at the
        // top of an iteration, when the layers of the previous one have been destroyed.
        if (m_child != nullptr) {
            m_child->Close();
            m_child = nullptr;
        }
    }
    // The disk that owns the layers, with a ParentByte parent when the
    // shape has one.
    imagemgm::ImDisk* Owner(const Shape& s) {
        // An existing disk is returned as it is, whatever `s` says. A test that moves to a shape
        // of another size or parent must call ResetOwner first, or it would keep reading the old
        // parent.
        if (m_child == nullptr) {
            m_child = api::MemNew<TestDisk>(m_env.mm, imtest::ParamOf(m_env));
            if (s.hasParent) {
                auto* parent = api::MemNew<TestDisk>(m_env.mm, imtest::ParamOf(m_env));
                // EXPECT and not ASSERT in this function: a fatal assertion returns without a
                // value, which a function returning a pointer does not allow.
                EXPECT_EQ(
                    parent->Add(api::MemNew<PatternExtent>(m_env.mm, m_env.mm, s.diskSize / 512)),
                    api::kOk);
                EXPECT_EQ(m_child->AttachParent(parent, true), api::kOk);
            }
        }
        return m_child;
    }
    // What the disk reads from `offset`: the stored sectors, the parent's
    // where a read stops short, as the extent puts the two together.
    static std::string View(Layers& l, const Shape& s, uint64_t offset, size_t length) {
        std::string out(length, '\0');
        // Goes sector by sector, because a longer read ends at the first sector that is not
        // stored. `offset` and `length` must be multiples of the sector size, or the last step
        // would write past the end of `out`.
        for (size_t at = 0; at < length; at += s.sectorSize) {
            size_t read = 0;
            EXPECT_EQ(l.blocks.ReadBytes(offset + at, s.sectorSize, out.data() + at, read, 0),
                      api::kOk)
                << offset + at;
            // 0 bytes means that the sector is not stored in the child. That is right only with a
            // parent; without one it falls to the check below and fails, as does a part of a
            // sector.
            if (read == 0 && s.hasParent) {
                for (size_t i = 0; i < s.sectorSize; ++i) {
                    out[at + i] = static_cast<char>(ParentByte(offset + at + i));
                }
            } else {
                EXPECT_EQ(read, s.sectorSize) << offset + at;
            }
        }
        return out;
    }
    static std::string ParentBytes(uint64_t offset, size_t length) {
        std::string s(length, '\0');
        for (size_t i = 0; i < length; ++i) {
            s[i] = static_cast<char>(ParentByte(offset + i));
        }
        return s;
    }
    // The raw entry of data block i / sector-bitmap block k.
    static uint64_t DataEntry(const MemFile& f, const Shape& s, uint64_t i) {
        uint64_t c = 0;
        VhdxBat::CalculateBatMetric(s.diskSize, s.blockSize, s.sectorSize, s.hasParent, nullptr,
                                    nullptr, nullptr, &c);
        // `c` is the chunk ratio: one bitmap entry follows every `c` data entries, so block i is
        // pushed back by i / c. With a ratio of 16, block 15 is in slot 15, block 16 in slot 17
        // and block 399 in slot 423.
        return Get64(f.bytes, kMiB + 8 * (i + i / c));
    }
    static uint64_t BitmapEntry(const MemFile& f, const Shape& s, uint64_t k) {
        uint64_t c = 0;
        VhdxBat::CalculateBatMetric(s.diskSize, s.blockSize, s.sectorSize, s.hasParent, nullptr,
                                    nullptr, nullptr, &c);
        // Bitmap entry k has k + 1 full groups of data entries and k earlier bitmap entries before
        // it. A ratio of 16 puts entry 0 in slot 16 and entry 1 in slot 33; a ratio of 4096 puts
        // entry 0 in slot 4096.
        return Get64(f.bytes, kMiB + 8 * (k + (k + 1) * c));
    }
    // Edits the bytes directly, past the events and the cut counter. A table that is already open
    // has to be told with Replace, or it may go on answering from what it read before.
    static void SetDataEntry(MemFile& f, const Shape& s, uint64_t i, uint64_t v) {
        uint64_t c = 0;
        VhdxBat::CalculateBatMetric(s.diskSize, s.blockSize, s.sectorSize, s.hasParent, nullptr,
                                    nullptr, nullptr, &c);
        Put64(f.bytes, kMiB + 8 * (i + i / c), v);
    }
    static void SetBitmapEntry(MemFile& f, const Shape& s, uint64_t k, uint64_t v) {
        uint64_t c = 0;
        VhdxBat::CalculateBatMetric(s.diskSize, s.blockSize, s.sectorSize, s.hasParent, nullptr,
                                    nullptr, nullptr, &c);
        Put64(f.bytes, kMiB + 8 * (k + (k + 1) * c), v);
    }

    EngineServices m_env;
    TestDisk* m_child = nullptr;
};

// ---- geometry ---------------------------------------------------------------

TEST(VhdxBatMetric, GeometryOfTheTable) {
    // The expected numbers can be worked out by hand. The ratio is 2^23 * sector / block, so 128
    // for 512 and 32 MiB. With a parent each started chunk has its full 129 entries, so 129 blocks
    // make 258. Without one the table ends at the last data entry: 129 blocks plus 128 / 128 = 1
    // bitmap entry make 130.
    struct Case {
        const char* what;
        uint64_t size;
        uint32_t block;
        uint32_t sector;
        bool parent;
        uint64_t total, data, bitmaps, ratio;
    } cases[] = {
        {"1 GiB of 32 MiB blocks", kGiB, 32 * kMiB, 512, false, 32, 32, 0, 128},
        {"the same with a parent", kGiB, 32 * kMiB, 512, true, 129, 32, 1, 128},
        {"10 GiB, the defaults", 10 * kGiB, 32 * kMiB, 512, false, 322, 320, 2, 128},
        {"1 MiB blocks of 4096-byte sectors", 64 * kMiB, kMiB, 4096, false, 64, 64, 0, 32768},
        {"a last partial block counts whole", 100 * kMiB + 512, 32 * kMiB, 512, false, 4, 4, 0,
         128},
        {"exactly one chunk without parent", 128 * 32 * kMiB, 32 * kMiB, 512, false, 128, 128, 0,
         128},
        {"one block past a chunk", 129 * 32 * kMiB, 32 * kMiB, 512, false, 130, 129, 1, 128},
        {"one block past a chunk, with parent", 129 * 32 * kMiB, 32 * kMiB, 512, true, 258, 129, 2,
         128},
        {"256 MiB blocks", 64 * kGiB, 256 * kMiB, 512, false, 271, 256, 15, 16},
    };
    for (const Case& c : cases) {
        uint64_t total = 0, data = 0, bitmaps = 0, ratio = 0;
        // Fatal, because the four comparisons below mean nothing if the calculation refused the
        // case.
        ASSERT_TRUE(VhdxBat::CalculateBatMetric(c.size, c.block, c.sector, c.parent, &total, &data,
                                                &bitmaps, &ratio))
            << c.what;
        EXPECT_EQ(total, c.total) << c.what;
        EXPECT_EQ(data, c.data) << c.what;
        EXPECT_EQ(bitmaps, c.bitmaps) << c.what;
        EXPECT_EQ(ratio, c.ratio) << c.what;
    }
    // Each output may be left out; Shape and the entry helpers depend on that when they ask for a
    // single number.
    EXPECT_TRUE(VhdxBat::CalculateBatMetric(kGiB, 32 * kMiB, 512, false, nullptr, nullptr, nullptr,
                                            nullptr));
    // A size, block or sector of 0 must be answered with false before it gets into a division.
    EXPECT_FALSE(
        VhdxBat::CalculateBatMetric(0, 32 * kMiB, 512, false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(
        VhdxBat::CalculateBatMetric(kGiB, 0, 512, false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(
        VhdxBat::CalculateBatMetric(kGiB, 32 * kMiB, 0, false, nullptr, nullptr, nullptr, nullptr));
    // A block bigger than a bitmap block covers: no chunk at all.
    EXPECT_FALSE(
        VhdxBat::CalculateBatMetric(kGiB, 16 * kMiB, 1, false, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(VhdxBlocksTest, EntriesLieWhereTheChunkRatioPutsThem) {
    // 256 MiB blocks of 512 bytes: 16 data-block entries, then one bitmap entry.
    const Shape s{100 * kGiB, 256 * 1024 * 1024, 512, true};
    MemFile f;
    Lay(f, s);
    VhdxBat bat(m_env.mm, m_env.log);
    ASSERT_EQ(bat.Init(&f, kMiB, s.BatLength(), s.diskSize, s.blockSize, s.sectorSize, true),
              api::kOk);
    // 100 GiB / 256 MiB gives 400 data blocks. In groups of 16 they need 25 bitmap entries, and
    // with a parent every group is complete: 25 * 17 = 425 slots.
    EXPECT_EQ(bat.GetDataBlockCount(), 400u);
    EXPECT_EQ(bat.GetSBBlockCount(), 25u);
    EXPECT_EQ(bat.GetTotalBlocks(), 25u * 17);
    // The slots are written out as numbers, not computed, so an error in the helpers' formula
    // cannot hide the same error in the table. Slots 15, 16 and 17 lie around the first group
    // boundary, and 423 and 424 are the last two.
    struct Place {
        bool bitmap;
        uint64_t index;
        uint64_t slot;
    } places[] = {{false, 0, 0},     {false, 15, 15}, {false, 16, 17}, {false, 17, 18},
                  {false, 399, 423}, {true, 0, 16},   {true, 1, 33},   {true, 24, 424}};
    // Raised before use, so the five data places get the states 2, 3, 0, 1 and 2. Neighbouring
    // places thus hold different values, and a write that lands one slot off is noticed.
    uint64_t value = 1;
    for (const Place& p : places) {
        ++value;  // states 0..7 below 8: a bare state, no offset to check
        const BatTableEntry e{value % 4};
        ASSERT_EQ(p.bitmap ? bat.SetEntryForSBBlock(p.index, BatTableEntry{0})
                           : bat.SetEntryForDataBlock(p.index, e),
                  api::kOk);
        if (!p.bitmap) {
            EXPECT_EQ(Get64(f.bytes, kMiB + 8 * p.slot), value % 4) << p.index;
        }
        BatTableEntry raw{};
        // Reads by plain slot number, without the translation from block index. Setting and
        // getting through the same wrong translation would cancel out and pass.
        ASSERT_EQ(bat.GetEntryHelper(p.slot, raw), api::kOk);
        EXPECT_EQ(raw.value, p.bitmap ? 0 : value % 4) << p.slot;
    }
    // A bitmap entry lands in its slot too.
    ASSERT_EQ(bat.SetEntryForSBBlock(1, BatTableEntry{0x55}), api::kOk);
    EXPECT_EQ(Get64(f.bytes, kMiB + 8 * 33), 0x55u);

    BatTableEntry e{};
    // 400 and 25 are the first indexes past the end. They must be refused, since in a flat table
    // they would reach a slot of the other kind or leave the table.
    EXPECT_EQ(bat.GetEntryForDataBlock(400, e), api::kErrInvalid);
    EXPECT_EQ(bat.SetEntryForDataBlock(400, e), api::kErrInvalid);
    EXPECT_EQ(bat.GetEntryForSBBlock(25, e), api::kErrInvalid);
    EXPECT_EQ(bat.SetEntryForSBBlock(25, e), api::kErrInvalid);
}

TEST_F(VhdxBlocksTest, InitRefusesWhatTheTableCannotHold) {
    MemFile f;
    // Large enough for each table position used here, so that a refusal comes from the argument
    // under test and not from a short file.
    f.bytes.assign(3 * kMiB, '\0');
    VhdxBat bat(m_env.mm, m_env.log);
    // Each row spoils one argument of a call that would otherwise work. 1 GiB in 32 MiB blocks has
    // 32 entries, so 31 * 8 = 248 bytes are one entry short of the 256 needed.
    struct Case {
        const char* what;
        IMultiPartFile* file;
        uint64_t batLength, size;
        uint32_t block, sector;
    } cases[] = {
        {"no file", nullptr, kMiB, kGiB, 32 * kMiB, 512},
        {"BAT of 0 bytes", &f, 0, kGiB, 32 * kMiB, 512},
        {"BAT shorter than its entries", &f, 31 * 8, kGiB, 32 * kMiB, 512},
        {"disk of 0 bytes", &f, kMiB, 0, 32 * kMiB, 512},
        {"block of 0 bytes", &f, kMiB, kGiB, 0, 512},
        {"block of 3 MiB", &f, kMiB, kGiB, 3 * kMiB, 512},
        {"block of 512 MiB", &f, kMiB, kGiB, 512 * kMiB, 512},
        {"block of 512 KiB", &f, kMiB, kGiB, kMiB / 2, 512},
        {"sector of 1024 bytes", &f, kMiB, kGiB, 32 * kMiB, 1024},
    };
    for (const Case& c : cases) {
        // The same object is used for every row. A refused Init must leave its counts at 0 and
        // must not stop a later Init from succeeding.
        EXPECT_EQ(bat.Init(c.file, kMiB, c.batLength, c.size, c.block, c.sector, false),
                  api::kErrInvalid)
            << c.what;
        EXPECT_EQ(bat.GetDataBlockCount(), 0u) << c.what;
        EXPECT_EQ(bat.GetChunkRatio(), 0u) << c.what;
    }
    // Exactly 32 * 8 bytes is enough: the length of the table is a lower bound that may be met
    // without spare room.
    ASSERT_EQ(bat.Init(&f, kMiB, 32 * 8, kGiB, 32 * kMiB, 512, false), api::kOk);
    EXPECT_EQ(bat.GetDataBlockCount(), 32u);
    BatTableEntry e{};
    EXPECT_EQ(bat.SetEntryForSBBlock(0, e), api::kErrInvalid) << "no bitmap entries here";

    // A block length that does not fit in 32 bits.
    DataBlock block(m_env.mm, m_env.log);
    // 2^23 sectors of 512 bytes are 2^32 bytes, one more than 32 bits can hold. One sector less
    // gives 0xFFFFFE00, the largest length that is accepted with this sector size.
    EXPECT_EQ(block.Init(&f, kMiB, 1u << 23, 512), api::kErrInvalid);
    EXPECT_EQ(block.Init(&f, kMiB, (1u << 23) - 1, 512), api::kOk);
    EXPECT_EQ(block.GetBlockLength(), 0xFFFFFE00u);
    size_t read = 0;
    char b[16];
    // Starts 8 bytes before the end and asks for 16, so the start is inside the block and only the
    // end is not.
    EXPECT_EQ(block.ReadBytes(0xFFFFFE00u - 8, 16, b, read, 0), api::kErrInvalid);
    // The offset is 2^64 - 5, and adding 8 wraps to 3. A check on the sum alone would take this
    // for a read near the start of the block.
    EXPECT_EQ(block.ReadBytes(~uint64_t{0} - 4, 8, b, read, 0), api::kErrInvalid);
    EXPECT_EQ(block.WriteBytes(~uint64_t{0} - 4, 8, b), api::kErrInvalid);
}

// ---- reads ------------------------------------------------------------------

TEST_F(VhdxBlocksTest, ReadsFollowTheBlockState) {
    // The table separates two kinds of absence. State 0 with a parent returns 0 bytes, so the
    // caller turns to the parent. States 1, 2 and 3 return zeros in full even with a parent, so
    // its old data must not show through.
    struct Case {
        const char* what;
        bool parent;
        uint64_t entry;    // the state; 6 and 7 get the block's offset
        uint64_t bits;     // for 7: how many leading sectors are stored
        api::Result init;  // switching to the block
        api::Result result;
        size_t read;  // of a 4096-byte read at the block's start
        bool fileBytes;
    } cases[] = {
        {"not present, no parent", false, 0, 0, api::kOk, api::kOk, 4096, false},
        {"not present, differencing", true, 0, 0, api::kOk, api::kOk, 0, false},
        {"undefined", false, 1, 0, api::kOk, api::kOk, 4096, false},
        {"undefined, differencing", true, 1, 0, api::kOk, api::kOk, 4096, false},
        {"zero", false, 2, 0, api::kOk, api::kOk, 4096, false},
        {"zero, differencing", true, 2, 0, api::kOk, api::kOk, 4096, false},
        {"unmapped", false, 3, 0, api::kOk, api::kOk, 4096, false},
        {"unmapped, differencing", true, 3, 0, api::kOk, api::kOk, 4096, false},
        {"reserved 4", false, 4, 0, api::kOk, api::kErrInvalid, 0, false},
        {"reserved 5", true, 5, 0, api::kOk, api::kErrInvalid, 0, false},
        {"fully present", false, 6, 0, api::kOk, api::kOk, 4096, true},
        {"fully present, differencing", true, 6, 0, api::kOk, api::kOk, 4096, true},
        {"partially present, 3 sectors stored", true, 7, 3, api::kOk, api::kOk, 1536, true},
        {"partially present, none stored", true, 7, 0, api::kOk, api::kOk, 0, true},
        {"partially present, all stored", true, 7, 8, api::kOk, api::kOk, 4096, true},
        {"partially present without parent", false, 7, 0, imagemgm::kErrDamaged, api::kErrInvalid,
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetOwner();
        const Shape s{8 * kMiB, kMiB, 512, c.parent};
        MemFile f;
        Lay(f, s);
        const uint64_t block = s.PayloadStart();
        f.bytes.resize(block + kMiB);
        // Non-zero, so stored bytes differ from the zeros of an absent block. The period of 7 does
        // not divide 512, so a read from the wrong sector shows as well.
        for (size_t i = 0; i < kMiB; ++i) {
            f.bytes[block + i] = static_cast<char>(0xA0 + i % 7);
        }
        // Block offsets are multiples of 1 MiB, which leaves the low bits free for the state; an
        // OR is enough to join the two.
        const uint64_t entry = c.entry >= 6 ? block | c.entry : c.entry;
        // Block 1 and not 0: the layers switch to block 0 as they open, while the read below has
        // to do the switching itself.
        SetDataEntry(f, s, 1, entry);
        if (c.parent) {
            // A bitmap block whose first bits say which sectors of block 1 are stored.
            const uint64_t sb = f.bytes.size();
            f.bytes.resize(sb + kMiB, '\0');
            SetBitmapEntry(f, s, 0, sb | 6);
            const uint64_t first = kMiB / 512;  // block 1's first sector
            // Block 1 starts at sector 2048, so its bits begin in byte 256 of the bitmap, lowest
            // bit first. Three stored sectors make that byte 0x07, and a read then yields 3 * 512
            // = 1536 bytes.
            for (uint64_t b = 0; b < c.bits; ++b) {
                f.bytes[sb + (first + b) / 8] |= static_cast<char>(1 << ((first + b) % 8));
            }
        }
        if (c.init != api::kOk) {
            SetDataEntry(f, s, 0, entry);  // the first block is switched to at Init
        }
        Layers l(m_env, &f, Owner(s));
        ASSERT_EQ(l.Open(s), c.init);
        if (c.init != api::kOk) {
            continue;
        }
        std::string got(4096, '\xCC');
        // Neither a valid count nor 0, so a call that forgets to set `read` is caught, also in the
        // cases where 0 is expected.
        size_t read = 99;
        EXPECT_EQ(l.blocks.ReadBytes(kMiB, got.size(), got.data(), read, 0), c.result);
        EXPECT_EQ(read, c.read);
        if (c.result != api::kOk) {
            continue;
        }
        // Looks only at the bytes reported as read; what lies after a short read is for the parent
        // to fill.
        for (size_t i = 0; i < c.read; ++i) {
            const char want = c.fileBytes ? static_cast<char>(0xA0 + i % 7) : '\0';
            ASSERT_EQ(got[i], want) << i;
        }
        // Zeros are reported without touching the buffer under the flag.
        std::string kept(4096, '\xCC');
        read = 0;
        EXPECT_EQ(l.blocks.ReadBytes(kMiB, kept.size(), kept.data(), read, api::kRwPrefetch),
                  api::kOk);
        EXPECT_EQ(read, c.read);
        // With stored data the contents of the buffer are left open under the flag; only the count
        // is checked for those cases.
        if (!c.fileBytes) {
            EXPECT_EQ(kept, std::string(4096, '\xCC'));
        }
    }
}

TEST_F(VhdxBlocksTest, ReadsStopWhereTheStoredDataEnds) {
    // Across blocks 0 (present) and 1 (partially present, sectors 0-9 stored
    // from sector 2 on), from an unaligned offset.
    const Shape s{8 * kMiB, kMiB, 512, true};
    MemFile f;
    Lay(f, s);
    const uint64_t b0 = f.bytes.size();
    // Two blocks of data side by side, with the bitmap block behind them. Both blocks have bytes
    // in the file, so it is the bitmap and not a missing block that ends the read.
    f.bytes.append(imtest::Pattern(2 * kMiB, 3));
    const uint64_t sb = f.bytes.size();
    f.bytes.resize(sb + kMiB, '\0');
    SetDataEntry(f, s, 0, b0 | 6);
    SetDataEntry(f, s, 1, (b0 + kMiB) | 7);
    SetBitmapEntry(f, s, 0, sb | 6);
    // Sets the bits for sectors 2 to 9 of block 1, which are bits 2 to 7 of bitmap byte 256 and
    // bits 0 and 1 of byte 257. The stored run thus crosses a byte of the bitmap.
    for (uint64_t sector = 2048 + 2; sector < 2048 + 10; ++sector) {
        f.bytes[sb + sector / 8] |= static_cast<char>(1 << (sector % 8));
    }
    Layers l(m_env, &f, Owner(s));
    ASSERT_EQ(l.Open(s), api::kOk);
    std::string got(kMiB, '\0');
    size_t read = 0;
    // Sectors 0 and 1 of block 1 are not stored: the read ends at the block.
    ASSERT_EQ(l.blocks.ReadBytes(kMiB - 100, 2000, got.data(), read, 0), api::kOk);
    // Only the last 100 bytes of block 0 are delivered. The count must cover the front part alone
    // and must not skip over the gap to the stored sectors behind it.
    EXPECT_EQ(read, 100u);
    // From sector 2, 100 bytes in: up to the end of sector 9.
    ASSERT_EQ(l.blocks.ReadBytes(kMiB + 1024 + 100, 8000, got.data(), read, 0), api::kOk);
    // Sectors 2 to 9 are 8 * 512 = 4096 bytes; starting 100 bytes into the first leaves 3996 of
    // the 8000 asked for.
    EXPECT_EQ(read, 8 * 512 - 100u);
    EXPECT_EQ(got.substr(0, read), f.bytes.substr(b0 + kMiB + 1024 + 100, read));
    // Reads and writes outside the disk.
    EXPECT_EQ(l.blocks.ReadBytes(8 * kMiB - 1, 2, got.data(), read, 0), api::kErrInvalid);
    // 2^64 - 2 plus 2 wraps to 0, so the range check has to hold without trusting the sum.
    EXPECT_EQ(l.blocks.ReadBytes(~uint64_t{0} - 1, 2, got.data(), read, 0), api::kErrInvalid);
    EXPECT_EQ(l.blocks.ReadBytes(0, 0, got.data(), read, 0), api::kErrInvalid);
    EXPECT_EQ(l.blocks.WriteBytes(8 * kMiB - 1, 2, got.data()), api::kErrInvalid);
    EXPECT_EQ(l.blocks.GetNumberOfBlocks(), 8u);
    // Both capacities are in sectors, not bytes: 1 MiB / 512 = 2048 for a block and 8 times that
    // for the disk.
    EXPECT_EQ(l.blocks.GetCapacityOfNativeBlock(), 2048u);
    EXPECT_EQ(l.blocks.GetCapacity(), 16384u);
}

// Entries from the file that would send a read or write outside the file or
// into the image's own structures are refused, not followed.
TEST_F(VhdxBlocksTest, EntriesPointingWhereNoBlockMayBeAreRefused) {
    const Shape diff{8 * kMiB, kMiB, 512, true};
    const Shape plain{8 * kMiB, kMiB, 512, false};
    struct Case {
        const char* what;
        const Shape* shape;
        bool bitmapEntry;
        uint64_t entry;  // with the payload start added when `relative`
        bool relative;
    } cases[] = {
        {"reaching past the file's end", &plain, false, 6 | kMiB, true},
        {"starting past the file's end", &plain, false, 6 | 8 * kMiB, true},
        {"offset 0, the header area", &plain, false, 6, false},
        {"inside the BAT", &plain, false, kMiB | 6, false},
        {"inside the metadata", &plain, false, 2 * kMiB | 6, false},
        {"end near 2^64", &plain, false, ~uint64_t{0} << 20 | 6, false},
        {"partially present past the end", &diff, false, 7 | kMiB, true},
        {"bitmap block past the end", &diff, true, 6 | kMiB, true},
        {"bitmap block in the header area", &diff, true, 6, false},
        {"bitmap block of a state not 0 or 6", &diff, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetOwner();
        const Shape& s = *c.shape;
        MemFile f;
        Lay(f, s);
        // The file ends 1.5 MiB after the payload start, at 4.5 MiB. An entry at the start would
        // fit, but one 1 MiB further on needs bytes up to 5 MiB and runs half a block past the
        // end.
        f.bytes.resize(f.bytes.size() + kMiB + kMiB / 2, '\x11');  // one block fits
        const uint64_t entry = c.relative ? s.PayloadStart() + c.entry : c.entry;
        if (c.bitmapEntry) {
            SetBitmapEntry(f, s, 0, entry);
        } else {
            // Entry 3, so that opening succeeds and the refusal comes on first use. An entry for
            // block 0 would already be looked at during Open.
            SetDataEntry(f, s, 3, entry);
        }
        Layers l(m_env, &f, Owner(s));
        const api::Result opened = l.Open(s);
        // The first bitmap block is needed as soon as the layers are opened, so a bad bitmap entry
        // stops the image there and no data call is made.
        if (c.bitmapEntry) {
            EXPECT_EQ(opened, imagemgm::kErrDamaged);
        } else {
            ASSERT_EQ(opened, api::kOk);
            std::string b(512, '\0');
            size_t read = 0;
            EXPECT_EQ(l.blocks.ReadBytes(3 * kMiB, 512, b.data(), read, 0), imagemgm::kErrDamaged);
            EXPECT_EQ(read, 0u);
            // The whole file is compared, because a refused write must not have grown it, changed
            // the table or put data into another structure.
            const std::string before = f.bytes;
            EXPECT_EQ(l.blocks.WriteBytes(3 * kMiB, 512, b.data()), imagemgm::kErrDamaged);
            EXPECT_EQ(f.bytes, before) << "nothing written through a refused entry";
        }
    }
    // The bitmap entry of an image without parent must be 0.
    const Shape big{5 * kGiB, kMiB, 512, false};
    // 5 GiB in 1 MiB blocks is 5120 blocks. At a ratio of 4096 the table reaches into a second
    // group, so even without a parent there is one bitmap entry, in slot 4096.
    MemFile f;
    Lay(f, big);
    SetBitmapEntry(f, big, 0, 6 | big.PayloadStart());
    f.bytes.resize(big.PayloadStart() + kMiB);
    VhdxBat bat(m_env.mm, m_env.log);
    ASSERT_EQ(bat.Init(&f, kMiB, big.BatLength(), big.diskSize, big.blockSize, 512, false),
              api::kOk);
    BatTableEntry e{};
    EXPECT_EQ(bat.GetEntryForSBBlock(0, e), imagemgm::kErrDamaged);
    SetBitmapEntry(f, big, 0, 0);
    // The entry was changed in the file behind the table's back, so the table has to load that
    // part again before it can see the new value.
    bat.Replace(kMiB);
    EXPECT_EQ(bat.GetEntryForSBBlock(0, e), api::kOk);

    // Written through another file, the BAT is bounded by the payload's.
    SetDataEntry(f, big, 1, (big.PayloadStart() + kMiB) | 6);
    // The entry now points at the exact end of this file. The same entry is valid later, when the
    // payload lives in a file that is 1 MiB longer.
    bat.Replace(kMiB);
    EXPECT_EQ(bat.GetEntryForDataBlock(1, e), imagemgm::kErrDamaged);
    MemFile payload;
    payload.bytes.assign(big.PayloadStart() + 2 * kMiB, '\0');
    bat.SetPayloadFile(&payload);
    EXPECT_EQ(bat.GetEntryForDataBlock(1, e), api::kOk);
}

// ---- writes -----------------------------------------------------------------

TEST_F(VhdxBlocksTest, WritesAllocateAtTheEndInASafeOrder) {
    // `state` is the state expected after the write. It is 6 when the block can be read on its
    // own, and 7 when sectors that were not written must still come from the parent.
    struct Case {
        const char* what;
        bool parent;
        uint64_t offset;
        size_t length;
        uint64_t state;
        bool bitmapTouched;
        uint64_t initial = 0;  // the block's state before
    } cases[] = {
        {"part of a block, no parent", false, 3 * kMiB + 4096, 8192, 6, false},
        {"a whole block, no parent", false, 3 * kMiB, kMiB, 6, false},
        {"a whole block, differencing", true, 3 * kMiB, kMiB, 6, false},
        {"part of a block, differencing", true, 3 * kMiB + 4096, 8192, 7, true},
        // The sectors not written must go on reading as zeros, not as the
        // parent's.
        {"part of a zero block, differencing", true, 3 * kMiB + 4096, 8192, 6, false, 2},
        {"part of an unmapped block, no parent", false, 3 * kMiB + 4096, 8192, 6, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetOwner();
        const Shape s{8 * kMiB, kMiB, 512, c.parent};
        MemFile f;
        Lay(f, s);
        SetDataEntry(f, s, 3, c.initial);
        Layers l(m_env, &f, Owner(s));
        ASSERT_EQ(l.Open(s), api::kOk);
        // Taken after opening and before the write, so it is the place where the allocator has to
        // put the new block.
        const uint64_t end = f.bytes.size();
        const std::string data = imtest::Pattern(c.length, 5);
        f.events.clear();
        ASSERT_EQ(l.blocks.WriteBytes(c.offset, data.size(), data.data()), api::kOk);
        // Changed bits may still sit in the bitmap's window. The size and entry checks below are
        // made on the file, so they need the bits to be there.
        ASSERT_EQ(l.bitmap.FlushCache(), api::kOk);
        const uint64_t entry = DataEntry(f, s, 3);
        EXPECT_EQ(entry & 7, c.state);
        const uint64_t at = entry & ~(kMiB - 1);
        // The data block is where the file ended; a bitmap block, if any,
        // follows it.
        EXPECT_EQ(at, end);
        EXPECT_EQ(f.bytes.size(), end + (c.bitmapTouched ? 2 : 1) * kMiB);
        EXPECT_EQ(f.bytes.compare(at + c.offset % kMiB, c.length, data), 0);
        EXPECT_EQ(BitmapEntry(f, s, 0) != 0, c.bitmapTouched);
        // The BAT entry is written after the file grew, and for a fully
        // present block after its data.
        const std::string batWrite = "write " + std::to_string(kMiB + 8 * 3) + " 8";
        // Matches a single file write with the exact place and length of the caller's data. The
        // cases use whole sectors, so nothing has to be added at either end.
        const std::string dataWrite =
            "write " + std::to_string(at + c.offset % kMiB) + " " + std::to_string(c.length);
        const std::string grow = "size " + std::to_string(at + kMiB);
        // Returns the number of events when the string is not found. The three assertions below
        // therefore prove that the events exist before their order is compared; a missing one
        // would otherwise count as last.
        auto pos = [&](const std::string& e) {
            return std::find(f.events.begin(), f.events.end(), e) - f.events.begin();
        };
        ASSERT_LT(pos(grow), static_cast<long>(f.events.size()));
        ASSERT_LT(pos(batWrite), static_cast<long>(f.events.size()));
        ASSERT_LT(pos(dataWrite), static_cast<long>(f.events.size()));
        EXPECT_LT(pos(grow), pos(batWrite));
        // The growth is flushed before anything else happens. An entry that reached the disk ahead
        // of the new size would point past the end of the file and be refused on the next open.
        EXPECT_EQ(f.events[pos(grow) + 1], "flush");
        // A fully present block is believed as soon as its entry is there, so its data has to come
        // first. In state 7 the bits decide what is stored, and the entry may go in before the
        // data.
        if (c.state == 6) {
            EXPECT_LT(pos(dataWrite), pos(batWrite));
        }
        // Reads give the data, zeros or the parent around it.
        const uint64_t from = c.offset / kMiB * kMiB;
        // Only a block that began in state 0 over a parent shows the parent's bytes around the new
        // data. One that was zero or unmapped keeps reading as zeros there.
        std::string want =
            c.parent && c.initial == 0 ? ParentBytes(from, kMiB) : std::string(kMiB, '\0');
        if (c.state == 6 && c.parent && c.initial == 0) {
            want.assign(kMiB, '\0');  // written whole
        }
        want.replace(c.offset - from, c.length, data);
        EXPECT_EQ(View(l, s, from, kMiB), want);
    }
}

TEST_F(VhdxBlocksTest, APartiallyPresentBlockClearsStaleBitsThenSetsTheWrittenOnes) {
    const Shape s{8 * kMiB, kMiB, 512, true};
    MemFile f;
    Lay(f, s);
    // A bitmap block with every bit set, left by a block given back earlier.
    const uint64_t sb = f.bytes.size();
    // All ones is the worst case: each sector of a newly added block would claim to be stored, and
    // the parent's data would be replaced by whatever the new space holds.
    f.bytes.resize(sb + kMiB, '\xFF');
    SetBitmapEntry(f, s, 0, sb | 6);
    Layers l(m_env, &f, Owner(s));
    ASSERT_EQ(l.Open(s), api::kOk);
    f.events.clear();
    const std::string data = imtest::Pattern(1024, 8);
    // Byte 1536 with length 1024 covers sectors 3 and 4 of block 2. Seen from the start of the
    // disk, these are sectors 4099 and 4100.
    ASSERT_EQ(l.blocks.WriteBytes(2 * kMiB + 1536, data.size(), data.data()), api::kOk);
    const uint64_t entry = DataEntry(f, s, 2);
    ASSERT_EQ(entry & 7, 7u);
    // The cleared bits reached the file before the entry pointed at the block.
    const std::string batWrite = "write " + std::to_string(kMiB + 16) + " 8";
    // The bits of block 2 begin at byte 2 * 2048 / 8 = 512. The block owns 256 bytes from there,
    // but the write is a window of 4096 bytes, and the rest of it goes back unchanged.
    const std::string clear = "write " + std::to_string(sb + 2 * 2048 / 8) + " 4096";
    auto it = std::find(f.events.begin(), f.events.end(), clear);
    ASSERT_NE(it, f.events.end());
    // The other order would leave a moment in which the entry is valid and the old bits are still
    // set. An interruption there would expose sectors that were not written.
    EXPECT_LT(it, std::find(f.events.begin(), f.events.end(), batWrite));
    ASSERT_EQ(l.bitmap.FlushCache(), api::kOk);
    for (uint64_t sector = 4096; sector < 4096 + 2048; ++sector) {
        const bool set = (f.bytes[sb + sector / 8] >> (sector % 8) & 1) != 0;
        EXPECT_EQ(set, sector == 4096 + 3 || sector == 4096 + 4) << sector;
    }
    // Bit 4095 belongs to the last sector of block 1, in byte 511, directly before the cleared
    // range. It shows that clearing did not start too early.
    EXPECT_EQ(f.bytes[sb + 4095 / 8], '\xFF') << "the neighbour block's bits stay";
    std::string want = ParentBytes(2 * kMiB, kMiB);
    want.replace(1536, data.size(), data);
    EXPECT_EQ(View(l, s, 2 * kMiB, kMiB), want);
}

TEST_F(VhdxBlocksTest, PartialSectorsAreCompletedFromTheParent) {
    // Bits cover whole sectors, so a write of part of one has to store the rest too. In the first
    // case sector 5 gets 1024 bytes of the parent, the 512 new ones and 2560 more of the parent,
    // and then its bit is set.
    struct Case {
        const char* what;
        uint32_t sector;
        uint64_t offset;  // in block 1
        size_t length;
    } cases[] = {
        {"512 bytes in the middle of a 4096-byte sector", 4096, 4096 * 5 + 1024, 512},
        {"unaligned at both ends", 512, 512 * 3 + 100, 1000},
        {"inside one sector", 512, 512 * 7 + 10, 20},
        {"unaligned start only", 512, 512 * 2 + 1, 511},
        {"unaligned end only", 4096, 4096, 4097},
        {"one byte at a block's end", 4096, kMiB - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetOwner();
        const Shape s{4 * kMiB, kMiB, c.sector, true};
        MemFile f;
        Lay(f, s);
        Layers l(m_env, &f, Owner(s));
        ASSERT_EQ(l.Open(s), api::kOk);
        const std::string data = imtest::Pattern(c.length, 21);
        ASSERT_EQ(l.blocks.WriteBytes(kMiB + c.offset, data.size(), data.data()), api::kOk);
        std::string want = ParentBytes(kMiB, kMiB);
        want.replace(c.offset, c.length, data);
        EXPECT_EQ(View(l, s, kMiB, kMiB), want);
        // A second write into the same, now stored, sectors keeps the first.
        ASSERT_EQ(l.blocks.WriteBytes(kMiB + c.offset, 1, "Z"), api::kOk);
        // One byte is enough to need the rest of its sector again. That rest must now come from
        // the file; taken from the parent, it would undo the first write, and the comparison shows
        // it.
        want[c.offset] = 'Z';
        EXPECT_EQ(View(l, s, kMiB, kMiB), want);
    }
}

TEST_F(VhdxBlocksTest, APartialSectorWithoutItsParentIsRefused) {
    const Shape s{4 * kMiB, kMiB, 512, true};
    MemFile f;
    Lay(f, s);
    // Set directly and not through Owner, which would attach a parent for this shape.
    m_child = api::MemNew<TestDisk>(m_env.mm, imtest::ParamOf(m_env));  // no parent attached
    Layers l(m_env, &f, m_child);
    ASSERT_EQ(l.Open(s), api::kOk);
    // Bytes 100 to 109 are a part of sector 0, and the other 502 bytes are known only to the
    // parent. Storing the sector without them would hide the parent's data behind invented bytes.
    EXPECT_EQ(l.blocks.WriteBytes(100, 10, "0123456789"), imagemgm::kErrNoParent);
    // Whole sectors need nothing from it.
    const std::string data(1024, 'w');
    EXPECT_EQ(l.blocks.WriteBytes(kMiB + 512, data.size(), data.data()), api::kOk);
}

TEST_F(VhdxBlocksTest, BitsAcrossABitmapBlockBoundaryLandInBoth) {
    // 5 GiB of 512-byte sectors: sector 2^23 starts the second bitmap block.
    const Shape s{5 * kGiB, kMiB, 512, true};
    MemFile f;
    Lay(f, s);
    Layers l(m_env, &f, Owner(s));
    ASSERT_EQ(l.Open(s), api::kOk);
    EXPECT_EQ(l.bat.GetSBBlockCount(), 2u);
    // One bitmap block of 1 MiB has 2^23 bits, which at 512 bytes a sector cover 4 GiB. The write
    // starts two sectors before that point and ends one sector after it.
    const uint64_t boundary = (uint64_t{1} << 23) * 512;
    const std::string data = imtest::Pattern(3 * 512, 4);
    ASSERT_EQ(l.blocks.WriteBytes(boundary - 1024, data.size(), data.data()), api::kOk);
    ASSERT_EQ(l.bitmap.FlushCache(), api::kOk);
    const uint64_t sb0 = BitmapEntry(f, s, 0);
    const uint64_t sb1 = BitmapEntry(f, s, 1);
    ASSERT_EQ(sb0 & 7, 6u);
    ASSERT_EQ(sb1 & 7, 6u);
    const uint64_t at0 = sb0 & ~(kMiB - 1);
    const uint64_t at1 = sb1 & ~(kMiB - 1);
    // The last two sectors are bits 6 and 7 of the last byte, which make 0xC0. The third sector is
    // bit 0 of the other block's first byte, which makes 0x01.
    EXPECT_EQ(static_cast<uint8_t>(f.bytes[at0 + kMiB - 1]), 0xC0u) << "the last two sectors";
    EXPECT_EQ(static_cast<uint8_t>(f.bytes[at1]), 0x01u) << "the first sector of the next";
    EXPECT_EQ(f.bytes.substr(at1 + 1, kMiB - 1), std::string(kMiB - 1, '\0'));

    // Lookups run across the boundary too.
    uint64_t distance = 0;
    // LookupBit gives the distance to the first bit of the wanted value. Four sectors before the
    // boundary, two are clear and then a set one follows, hence 2.
    ASSERT_EQ(l.bitmap.LookupBit((uint64_t{1} << 23) - 4, 8, true, distance), api::kOk);
    EXPECT_EQ(distance, 2u);
    // Here the search is for a clear bit from the first stored sector on. The three stored sectors
    // are one run, although their bits lie in two bitmap blocks.
    ASSERT_EQ(l.bitmap.LookupBit((uint64_t{1} << 23) - 2, 8, false, distance), api::kOk);
    EXPECT_EQ(distance, 3u);
    EXPECT_EQ(View(l, s, boundary - 1024, data.size()), data);
    // The sectors just before and just after the three still come from the parent, so no bit was
    // set outside the range.
    EXPECT_EQ(View(l, s, boundary - 1536, 512), ParentBytes(boundary - 1536, 512));
    EXPECT_EQ(View(l, s, boundary + 512, 512), ParentBytes(boundary + 512, 512));
}

TEST_F(VhdxBlocksTest, AMissingBitmapBlockIsAllocatedZeroedBeforeItsBitsAreSet) {
    const Shape s{8 * kMiB, kMiB, 512, true};
    MemFile f;
    Lay(f, s);
    Layers l(m_env, &f, Owner(s));
    ASSERT_EQ(l.Open(s), api::kOk);
    const uint64_t end = f.bytes.size();
    // Bits 100 to 102 lie in byte 12 of the bitmap, as its bits 4, 5 and 6. After the flush
    // further down that byte must therefore be 0x70.
    ASSERT_EQ(l.bitmap.SetBitSequence(100, 3, true), api::kOk);
    EXPECT_EQ(BitmapEntry(f, s, 0), end | 6);
    EXPECT_EQ(f.bytes.size(), end + kMiB);
    // Zero-filled through the allocator before the entry was written.
    const auto zeros = std::find(f.events.begin(), f.events.end(),
                                 "write " + std::to_string(end + kMiB - 8192) + " 8192");
    const auto entry = std::find(f.events.begin(), f.events.end(),
                                 "write " + std::to_string(kMiB + 8 * 4096) + " 8");
    // Only the entry needs a check of its own. If the zero fill were missing, `zeros` would be the
    // end of the list, which cannot come before `entry`, and the next line would fail.
    EXPECT_NE(entry, f.events.end());
    EXPECT_LT(zeros, entry);
    bool state = false;
    ASSERT_EQ(l.bitmap.GetBitState(101, state), api::kOk);
    EXPECT_TRUE(state);
    ASSERT_EQ(l.bitmap.GetBitState(103, state), api::kOk);
    EXPECT_FALSE(state);
    ASSERT_EQ(l.bitmap.FlushCache(), api::kOk);
    EXPECT_EQ(static_cast<uint8_t>(f.bytes[end + 12]), 0x70u);
    // Bounds of the whole bitmap.
    EXPECT_EQ(l.bitmap.SetBitSequence(16383, 2, true), api::kErrInvalid);
    EXPECT_EQ(l.bitmap.SetBitSequence(0, 0, true), api::kErrInvalid);
    EXPECT_EQ(l.bitmap.GetBitState(16384, state), api::kErrInvalid);
    uint64_t distance = 0;
    EXPECT_EQ(l.bitmap.LookupBit(16000, 385, true, distance), api::kErrInvalid);
}

TEST_F(VhdxBlocksTest, AllocateAndUnallocateKeepToTheirStates) {
    const Shape s{8 * kMiB, kMiB, 512, true};
    MemFile f;
    Lay(f, s);
    Layers l(m_env, &f, Owner(s));
    ASSERT_EQ(l.Open(s), api::kOk);
    // A second object for one block, over the same file, table and bitmap. It remembers the state
    // of its entry itself, which is what the edits behind its back are aimed at.
    imagemgm::VHDX::VhdxDataBlock block(m_env.mm, m_env.log, m_child);
    ASSERT_EQ(block.Init(&f, &l.alloc, &l.bat, &l.bitmap, 2048, 512, true, 2), api::kOk);
    EXPECT_EQ(block.Unallocate(), api::kErrInvalid) << "nothing to give back";
    const uint64_t end = f.bytes.size();
    // The argument chooses the state: false gives a partially present block, whose content depends
    // on the bitmap, and true gives a fully present one.
    ASSERT_EQ(block.Allocate(false), api::kOk);
    EXPECT_EQ(DataEntry(f, s, 2), end | 7);
    EXPECT_EQ(block.GetCurrentState(), 7u);
    EXPECT_EQ(block.Allocate(true), api::kErrInvalid) << "already allocated";
    // Changed behind its back: the entry no longer has the state it knows.
    SetDataEntry(f, s, 2, end | 6);
    l.bat.Replace(kMiB);
    // Refused because the block remembers state 7 and the table now says 6. Going on would give up
    // a block whose entry someone else has changed.
    EXPECT_EQ(block.Unallocate(), api::kErrInvalid);
    SetDataEntry(f, s, 2, end | 7);
    l.bat.Replace(kMiB);
    // After this the entry has no offset and state 1. In a differencing image that is not the same
    // as state 0: the block reads as zeros, and the parent does not come back.
    ASSERT_EQ(block.Unallocate(), api::kOk);
    EXPECT_EQ(DataEntry(f, s, 2), 1u) << "undefined: reads as zeros";
    size_t read = 0;
    std::string b(512, 'x');
    ASSERT_EQ(block.ReadBytes(0, 512, b.data(), read, 0), api::kOk);
    EXPECT_EQ(b, std::string(512, '\0'));
    ASSERT_EQ(block.Allocate(true), api::kOk);
    EXPECT_EQ(DataEntry(f, s, 2) & 7, 6u);
    // Null data, a range that ends one byte past the block and an empty range are refused even
    // though the block is allocated and could be written.
    EXPECT_EQ(block.WriteBytes(0, 512, nullptr), api::kErrInvalid);
    EXPECT_EQ(block.WriteBytes(kMiB - 1, 2, "ab"), api::kErrInvalid);
    EXPECT_EQ(block.WriteBytes(0, 0, "ab"), api::kErrInvalid);

    // The bitmap block the allocation above brought in.
    imagemgm::VHDX::SectorBitmap sb(m_env.mm, m_env.log);
    // Opens bitmap block 0 on its own, separately from the concatenated bitmap. The block exists
    // because a partially present data block was allocated above.
    ASSERT_EQ(sb.Init(&f, &l.bat, &l.alloc, 0), api::kOk);
    ASSERT_EQ(sb.GetCurrentState(), 6u);
    EXPECT_EQ(sb.Allocate(), api::kErrInvalid);
    ASSERT_EQ(sb.SetBitSequence(7, 1, true), api::kOk);
    ASSERT_EQ(sb.Unallocate(), api::kOk);
    EXPECT_EQ(BitmapEntry(f, s, 0), 0u);
    // Once the block is given up, its place in the file may be used for something else. Writing
    // the remembered bit there later would damage whatever that is.
    EXPECT_FALSE(sb.IsWindowDirty()) << "bits of space given back are not written";
    bool state = true;
    // Without a bitmap block every sector counts as not stored, so asking for a bit succeeds with
    // false and is not an error.
    ASSERT_EQ(sb.GetBitState(7, state), api::kOk);
    EXPECT_FALSE(state);
    EXPECT_EQ(sb.Unallocate(), api::kErrInvalid);
    EXPECT_EQ(sb.GetBitState(uint64_t{1} << 23, state), api::kErrInvalid);
}

TEST_F(VhdxBlocksTest, TheLastBlockNeedsOnlyItsPartInsideTheDisk) {
    // 3.5 MiB: block 3 holds half a MiB of the disk.
    const Shape s{3 * kMiB + kMiB / 2, kMiB, 512, false};
    MemFile f;
    Lay(f, s);
    const uint64_t at = f.bytes.size();
    f.bytes.append(imtest::Pattern(kMiB / 2, 6));
    // The entry is good although only half a block follows it in the file: the last block counts
    // up to the end of the disk, not to its full size.
    SetDataEntry(f, s, 3, at | 6);
    Layers l(m_env, &f, Owner(s));
    ASSERT_EQ(l.Open(s), api::kOk);
    std::string got(kMiB / 2, '\0');
    size_t read = 0;
    ASSERT_EQ(l.blocks.ReadBytes(3 * kMiB, got.size(), got.data(), read, 0), api::kOk);
    EXPECT_EQ(read, got.size());
    EXPECT_EQ(got, f.bytes.substr(at));
    // One byte short of it is not enough.
    f.bytes.pop_back();
    Layers again(m_env, &f, Owner(s));
    ASSERT_EQ(again.Open(s), api::kOk);
    EXPECT_EQ(again.blocks.ReadBytes(3 * kMiB, 512, got.data(), read, 0), imagemgm::kErrDamaged);
}

// A write cut after each of its file writes: reopened, every sector reads
// as before or after, and no entry points where no block may be.
TEST_F(VhdxBlocksTest, ACutAfterAnyFileWriteLeavesOldOrNew) {
    struct Case {
        const char* what;
        bool parent;
        uint32_t sector;
        uint64_t offset;
        size_t length;
        bool stored;  // block 1 already partially present
    } cases[] = {
        {"into empty blocks, no parent", false, 512, kMiB - 4096, 2 * kMiB, false},
        {"whole block, differencing", true, 512, kMiB, kMiB, false},
        {"unaligned across blocks, differencing", true, 512, kMiB - 700, kMiB + 1400, false},
        {"into a partially present block", true, 4096, kMiB + 12388, 9000, true},
        {"across a bitmap block boundary", true, 512, (uint64_t{1} << 32) - 4000, 8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetOwner();
        // The case at the 4 GiB boundary needs a disk that reaches beyond it; the others get 8
        // MiB, which keeps the many repeated copies small.
        const Shape s{c.offset > 16 * kMiB ? 5 * kGiB : 8 * kMiB, kMiB, c.sector, c.parent};
        MemFile base;
        Lay(base, s);
        if (c.stored) {
            // Puts a data block and then a bitmap block at the end of the base image. In 4096-byte
            // sectors, block 1 begins at sector 256, or bitmap byte 32. The write starts 100 bytes
            // into its sector 3, the last stored one, and runs on into sectors 4 and 5.
            base.bytes.append(imtest::Pattern(kMiB, 9));
            const uint64_t sb = base.bytes.size();
            base.bytes.resize(sb + kMiB, '\0');
            SetDataEntry(base, s, 1, (sb - kMiB) | 7);
            SetBitmapEntry(base, s, 0, sb | 6);
            base.bytes[sb + 256 / 8] = '\x0F';  // 4 sectors of block 1 from the first one
        }
        const uint64_t from = c.offset / kMiB * kMiB;
        // Widened to whole blocks, so that damage next to the written range is seen too. A write
        // of 2 MiB from 1 MiB - 4096 is compared from 0 to 3 MiB.
        const size_t span =
            static_cast<size_t>((c.offset + c.length + kMiB - 1) / kMiB * kMiB - from);
        std::string before;
        {
            // Works on a copy, since the base image has to be the same at the start of every cut.
            MemFile copy = base;
            Layers l(m_env, &copy, Owner(s));
            ASSERT_EQ(l.Open(s), api::kOk);
            before = View(l, s, from, span);
        }
        std::string after = before;
        const std::string data = imtest::Pattern(c.length, 17);
        after.replace(c.offset - from, c.length, data);
        bool finished = false;
        // `k` is the number of changes that still get through. It rises until a run completes
        // without reaching the cut, so each earlier stopping point has been tried; 600 only keeps
        // a write that does not finish from looping for ever.
        for (int k = 1; k < 600 && !finished; ++k) {
            MemFile f = base;
            f.changesLeft = k;
            {
                Layers l(m_env, &f, Owner(s));
                ASSERT_EQ(l.Open(s), api::kOk);
                // The flush belongs to the run: without it the bits of the last sectors might not
                // be in the file, and `finished` would be claimed too early. It is skipped when
                // the write itself was cut.
                finished = l.blocks.WriteBytes(c.offset, data.size(), data.data()) == api::kOk &&
                           l.bitmap.FlushCache() == api::kOk;
            }
            // Lifted only after the layers above are destroyed. Whatever they still try to write
            // on the way out falls under the cut as well, as it would if the program had stopped.
            f.changesLeft = -1;
            Layers again(m_env, &f, Owner(s));
            ASSERT_EQ(again.Open(s), api::kOk) << "cut after " << k;
            // Getting an entry also checks where it points. A table that was written ahead of the
            // file's growth would fail here, even for a block that the comparison below does not
            // read.
            for (uint64_t i = 0; i < again.bat.GetDataBlockCount(); ++i) {
                BatTableEntry e{};
                ASSERT_EQ(again.bat.GetEntryForDataBlock(i, e), api::kOk) << k << " block " << i;
            }
            for (uint64_t i = 0; i < again.bat.GetSBBlockCount(); ++i) {
                BatTableEntry e{};
                ASSERT_EQ(again.bat.GetEntryForSBBlock(i, e), api::kOk) << k << " bitmap " << i;
            }
            const std::string got = View(again, s, from, span);
            for (size_t at = 0; at < span; at += s.sectorSize) {
                // Sectors are judged one by one, because a long write may be half done. What must
                // not appear is a sector that mixes old and new bytes or shows something that is
                // neither.
                ASSERT_TRUE(got.compare(at, s.sectorSize, before, at, s.sectorSize) == 0 ||
                            got.compare(at, s.sectorSize, after, at, s.sectorSize) == 0)
                    << "cut after " << k << ", sector at " << from + at;
            }
            // With no cut a sector that still has its old content is an error too, so here only
            // the new state counts.
            if (finished) {
                EXPECT_EQ(got, after) << k;
            }
        }
        EXPECT_TRUE(finished);
    }
}

// Many writes of every alignment, checked against a plain copy of the disk,
// also after the layers are rebuilt from the file.
TEST_F(VhdxBlocksTest, RandomWritesReadAsAPlainCopy) {
    // The odd sizes leave a last block with few sectors: 7 of 512 bytes, one of 4096 and one of
    // 512. Writes near the end of the disk then meet a block that is not whole.
    for (const Shape& s :
         {Shape{6 * kMiB + 3584, kMiB, 512, true}, Shape{6 * kMiB + 4096, kMiB, 4096, true},
          Shape{6 * kMiB + 512, kMiB, 512, false}}) {
        SCOPED_TRACE(std::to_string(s.sectorSize) + (s.hasParent ? " differencing" : " plain"));
        ResetOwner();
        MemFile f;
        Lay(f, s);
        std::string model =
            s.hasParent ? ParentBytes(0, s.diskSize) : std::string(s.diskSize, '\0');
        uint32_t seed = 1234;
        // A fixed generator, so a failure repeats with the same writes. `seed` wraps at 32 bits;
        // the two shifted copies are joined to a wider number before the remainder is taken. `n`
        // must not be 0.
        auto next = [&seed](uint64_t n) {
            seed = seed * 1103515245 + 12345;
            return (uint64_t{seed} << 16 ^ seed >> 8) % n;
        };
        // The second round starts with new layers over the same file. Its first comparison can
        // succeed only if everything written in the first round, bits included, had reached the
        // file.
        for (int round = 0; round < 2; ++round) {
            Layers l(m_env, &f, Owner(s));
            ASSERT_EQ(l.Open(s), api::kOk);
            // Compared inside EXPECT_TRUE, so a failure reports the round without printing two
            // strings of over 6 MiB.
            EXPECT_TRUE(View(l, s, 0, s.diskSize) == model) << "round " << round;
            for (int i = 0; i < 60; ++i) {
                // Every third write may be up to 1.5 MiB long and so can cover a whole block and
                // parts of others. The rest stay within 3000 bytes, which mostly means partial
                // sectors.
                const uint64_t length = 1 + next(i % 3 == 0 ? 3 * kMiB / 2 : 3000);
                // The range ends at `diskSize - length`, so the write can touch the last byte of
                // the disk but cannot go past it.
                const uint64_t at = next(s.diskSize - length + 1);
                const std::string data = imtest::Pattern(length, seed);
                ASSERT_EQ(l.blocks.WriteBytes(at, data.size(), data.data()), api::kOk)
                    << at << " " << length;
                model.replace(at, length, data);
            }
            ASSERT_TRUE(View(l, s, 0, s.diskSize) == model) << "round " << round;
            ASSERT_EQ(l.bitmap.FlushCache(), api::kOk);
        }
    }
}

// ---- the bitmap window ----------------------------------------------------------

TEST_F(VhdxBlocksTest, TheBitmapWindowMovesFlushesAndStaysDirtyOnFailure) {
    MemFile f;
    // All zeros except for two planted bits, bit 2 of byte 5000 and bit 7 of byte 16383. They lie
    // in different windows, and the second is the very last bit of the bitmap.
    f.bytes.assign(64 * 1024, '\0');
    const uint64_t at = 8192;  // a 16 KiB bitmap with a 4 KiB window
    f.bytes[at + 5000] = '\x04';
    f.bytes[at + 16383] = '\x80';
    {
        BitmapProxy p(m_env.mm, m_env.log);
        EXPECT_EQ(p.Init(nullptr, at, 16384, 4096), api::kErrInvalid);
        EXPECT_EQ(p.Init(&f, at, 2048, 4096), api::kErrInvalid) << "shorter than the window";
        EXPECT_EQ(p.Init(&f, at, 16384, 0), api::kErrInvalid);
        ASSERT_EQ(p.Init(&f, at, 16384, 4096), api::kOk);
        EXPECT_EQ(p.GetCapacity(), 16384u * 8);
        // Setting up reads nothing: the first window is loaded when a bit is first asked for.
        EXPECT_FALSE(p.IsWindowValid());
        bool state = false;
        ASSERT_EQ(p.GetBitState(5000 * 8 + 2, state), api::kOk);
        EXPECT_TRUE(state);
        // Near the end the window starts at length − window, not at the byte.
        ASSERT_EQ(p.GetBitState(16383 * 8 + 7, state), api::kOk);
        EXPECT_TRUE(state);
        // An offset equal to the length is already outside, as no byte of the bitmap is left to
        // start a window at.
        EXPECT_EQ(p.ReplaceWindow(16384), api::kErrInvalid);

        f.events.clear();
        // The previous lookup left the window at 16384 - 4096 = 12288, and bytes 16000 and 16001
        // are inside it. The change can therefore stay in memory.
        ASSERT_EQ(p.SetBitSequence(16000 * 8, 16, true), api::kOk);
        EXPECT_TRUE(p.IsWindowDirty());
        EXPECT_TRUE(f.events.empty()) << "bits stay in the window";
        // Reading inside the window does not flush; moving it does.
        ASSERT_EQ(p.GetBitState(12288 * 8, state), api::kOk);
        EXPECT_TRUE(f.events.empty());
        ASSERT_EQ(p.GetBitState(0, state), api::kOk);
        // The move to the front writes the whole 4096-byte window once, at its place in the file,
        // before its buffer is used for other bytes.
        ASSERT_EQ(f.events.size(), 1u);
        EXPECT_EQ(f.events[0], "write " + std::to_string(at + 12288) + " 4096");
        EXPECT_EQ(f.bytes.substr(at + 16000, 2), "\xFF\xFF");
        // A clean window writes nothing.
        ASSERT_EQ(p.FlushCache(), api::kOk);
        EXPECT_EQ(f.events.size(), 1u);

        // A failed write keeps the bits dirty for a later flush.
        ASSERT_EQ(p.SetBitSequence(3, 2, true), api::kOk);
        // From here on the file refuses every change. The flush has to report that and keep its
        // dirty mark; clearing it first would lose bits 3 and 4 without a trace.
        f.changesLeft = 0;
        EXPECT_EQ(p.FlushCache(), api::kErrWrite);
        EXPECT_TRUE(p.IsWindowDirty());
        f.changesLeft = -1;
        ASSERT_EQ(p.FlushCache(), api::kOk);
        EXPECT_EQ(f.bytes[at], '\x18');
        // A failed read leaves no window.
        f.failReads = true;
        // Byte 9000 is outside the current window, so a read is needed. After it fails, the buffer
        // must not pass for either the old or the new position.
        EXPECT_EQ(p.GetBitState(9000 * 8, state), api::kErrRead);
        EXPECT_FALSE(p.IsWindowValid());
        f.failReads = false;

        // Ranges across windows, set and looked up.
        ASSERT_EQ(p.SetBitSequence(4090 * 8, 20 * 8, true), api::kOk);
        uint64_t distance = 0;
        ASSERT_EQ(p.LookupBit(4000 * 8, 200 * 8, true, distance), api::kOk);
        // From byte 4000 the first set bit is in byte 4090, 90 bytes or 720 bits further on. The
        // run itself is 20 bytes long, which gives the 160 of the next lookup.
        EXPECT_EQ(distance, 90u * 8);
        ASSERT_EQ(p.LookupBit(4090 * 8, 200 * 8, false, distance), api::kOk);
        EXPECT_EQ(distance, 20u * 8);
        ASSERT_EQ(p.LookupBit(6000 * 8, 100, true, distance), api::kOk);
        EXPECT_EQ(distance, 100u) << "none set: the whole count";
        // The last bit alone would be a valid range; with a count of 2 it goes one bit past the
        // end.
        EXPECT_EQ(p.LookupBit(16384 * 8 - 1, 2, true, distance), api::kErrInvalid);
        EXPECT_EQ(p.SetBitSequence(16384 * 8 - 1, 2, true), api::kErrInvalid);
        EXPECT_EQ(p.SetBitSequence(0, 0, true), api::kErrInvalid);
        // Left dirty: the destructor writes it back.
        ASSERT_EQ(p.SetBitSequence(9000 * 8, 8, true), api::kOk);
    }
    // Checked outside the scope above, because only the destructor of the proxy writes these last
    // bits.
    EXPECT_EQ(f.bytes[at + 9000], '\xFF');
    EXPECT_EQ(f.bytes.substr(at + 4090, 20), std::string(20, '\xFF'));
}

// ---- against qemu -------------------------------------------------------------

// The mixed-endian bytes of a GUID written as text.
std::string GuidBytes(const char* text) {
    // Collects the 32 hex digits without the dashes. The text must have all of them, or the
    // conversion below throws.
    std::string hex;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '-') {
            hex += *p;
        }
    }
    std::string b(16, '\0');
    for (size_t i = 0; i < 16; ++i) {
        b[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    // The first three fields of a GUID are stored as little-endian numbers, the last eight bytes
    // as they are written. A text starting 2DC27766-F623-4200 becomes the bytes 66 77 C2 2D 23 F6
    // 00 42.
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
    return b;
}

uint32_t Get32(const std::string& b, uint64_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// What the test reads of a qemu image by hand: where the BAT, the metadata
// and the log lie, and the disk's geometry.
struct QemuLayout {
    // Zero stands for not found; ReadLayout tests some of these fields against it once the tables
    // have been walked.
    uint64_t bat = 0, batLength = 0, metadata = 0, metadataLength = 0, log = 0, logLength = 0;
    uint64_t diskSize = 0;
    uint32_t blockSize = 0, sectorSize = 0;
    bool hasParent = false;
};

// Reads the structures by their offsets and without the code under test, so an error in that code
// cannot make the test agree with itself. Returns false if a signature is wrong or the table, the
// metadata or one of the three sizes is missing.
bool ReadLayout(const std::string& image, QemuLayout* q) {
    const std::string head = image.substr(0, 4 * kMiB);
    const std::string regions = head.substr(0x30000, 64 * 1024);
    if (regions.compare(0, 4, "regi") != 0) {
        return false;
    }
    const std::string batGuid = GuidBytes("2DC27766-F623-4200-9D64-115E9BFD4A08");
    const std::string metaGuid = GuidBytes("8B7CA206-4790-4B9A-B8FE-575F050F886E");
    // The table begins with 16 bytes, followed by entries of 32: a GUID, the 64-bit file offset at
    // 16 and the 32-bit length at 24. Regions with other GUIDs are passed over.
    for (uint32_t i = 0; i < Get32(regions, 8); ++i) {
        const std::string e = regions.substr(16 + 32 * i, 32);
        if (e.compare(0, 16, batGuid) == 0) {
            q->bat = Get64(e, 16);
            q->batLength = Get32(e, 24);
        } else if (e.compare(0, 16, metaGuid) == 0) {
            q->metadata = Get64(e, 16);
            q->metadataLength = Get32(e, 24);
        }
    }
    q->logLength = Get32(head, 0x10000 + 68);
    q->log = Get64(head, 0x10000 + 72);
    // Also protects the next step: 64 KiB of metadata table must be in the image before they are
    // cut out of it.
    if (q->bat == 0 || q->metadata == 0 || q->metadata + 64 * 1024 > image.size()) {
        return false;
    }
    const std::string table = image.substr(q->metadata, 64 * 1024);
    if (table.compare(0, 8, "metadata") != 0) {
        return false;
    }
    const uint16_t count = static_cast<uint16_t>(Get32(table, 10) & 0xFFFF);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string e = table.substr(32 + 32 * i, 32);
        // The offset in a metadata entry counts from the start of the metadata region, not from
        // the start of the file.
        const uint64_t item = q->metadata + Get32(e, 16);
        if (e.compare(0, 16, GuidBytes("CAA16737-FA36-4D43-B3B6-33F0AA44E76B")) == 0) {
            q->blockSize = Get32(image, item);
            // The block size is followed by a flag word in which the value 2 marks a differencing
            // disk.
            q->hasParent = (Get32(image, item + 4) & 2) != 0;
        } else if (e.compare(0, 16, GuidBytes("2FA54224-CD1B-4876-B211-5DBED83BF4B8")) == 0) {
            q->diskSize = Get64(image, item);
        } else if (e.compare(0, 16, GuidBytes("8141BF1D-A96F-4709-BA47-F233A8FAAB5F")) == 0) {
            q->sectorSize = Get32(image, item);
        }
    }
    return q->blockSize != 0 && q->diskSize != 0 && q->sectorSize != 0;
}

// Works on real files. The layers are held by pointer, so that a test can take them apart and
// close the file before qemu or libvhdi opens it.
class VhdxBlocksQemuTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return m_dir / name; }

    // Opens the image file and builds the layers over it as the disk would.
    void Open(const std::string& path, bool writable) {
        // A fatal assertion in here ends only this method. Callers have to test HasFatalFailure()
        // before they touch the layers, which may not have been built.
        ASSERT_EQ(imagemgm::OpenImageFileEx(
                      m_env.mm, m_env.log, &m_env.files, path.c_str(),
                      writable ? api::kFileRead | api::kFileWrite : api::kFileRead, &m_file),
                  api::kOk);
        ASSERT_TRUE(ReadLayout(plat::testing::ReadFile(path), &m_layout)) << path;
        m_bat = api::MemNew<VhdxBat>(m_env.mm, m_env.mm, m_env.log);
        m_alloc = api::MemNew<FileAllocator>(m_env.mm, m_env.mm, m_env.log);
        ASSERT_EQ(m_alloc->Init(m_file), api::kOk);
        m_blocks = api::MemNew<ConcatenatedDataBlock>(m_env.mm, m_env.mm, m_env.log, nullptr);
        const QemuLayout& q = m_layout;
        // The blocks were given no owning disk and get no bitmap below, which works only for an
        // image without a parent.
        ASSERT_FALSE(q.hasParent);
        ASSERT_EQ(
            m_bat->Init(m_file, q.bat, q.batLength, q.diskSize, q.blockSize, q.sectorSize, false),
            api::kOk);
        // The metadata and the log are where qemu put them, so their places come from the image.
        // Entries that point into either have to be refused.
        ASSERT_EQ(m_bat->AddReservedRange(q.metadata, q.metadataLength), api::kOk);
        ASSERT_EQ(m_bat->AddReservedRange(q.log, q.logLength), api::kOk);
        ASSERT_EQ(m_blocks->Init(m_file, m_alloc, m_bat, nullptr, q.blockSize / q.sectorSize,
                                 q.sectorSize, q.diskSize / q.sectorSize, false, 0),
                  api::kOk);
    }
    // The layers go first and the file last, since taking them down may still write to it. The
    // pointers are set to null, so the second call from TearDown does nothing.
    void Close() {
        delete m_bitmap;
        m_bitmap = nullptr;
        delete m_blocks;
        delete m_alloc;
        delete m_bat;
        m_blocks = nullptr;
        m_alloc = nullptr;
        m_bat = nullptr;
        if (m_file != nullptr) {
            EXPECT_EQ(m_file->Close(), api::kOk);
            m_file = nullptr;
        }
    }
    void TearDown() override {
        // Before the disk is closed, because the blocks of a differencing child still refer to it.
        Close();
        if (m_child != nullptr) {
            m_child->Close();
        }
    }

    // One read over the whole disk, across all block boundaries. It suits images without a parent;
    // in a differencing one the read could stop early and the length check would fail.
    std::string ReadAll() {
        std::string out(m_layout.diskSize, '\0');
        size_t read = 0;
        EXPECT_EQ(m_blocks->ReadBytes(0, out.size(), out.data(), read, 0), api::kOk);
        EXPECT_EQ(read, out.size());
        return out;
    }

    EngineServices m_env;
    plat::testing::TempDir m_dir;
    IMultiPartFile* m_file = nullptr;
    VhdxBat* m_bat = nullptr;
    FileAllocator* m_alloc = nullptr;
    ConcatenatedSectorBitmap* m_bitmap = nullptr;
    ConcatenatedDataBlock* m_blocks = nullptr;
    TestDisk* m_child = nullptr;  // the owner of a differencing child's layers
    QemuLayout m_layout;
};

TEST_F(VhdxBlocksQemuTest, ImagesQemuWroteReadAsQemuConvertsThem) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    // The rows mix stored data, zeroed ranges and blocks that were not touched. A disk of 7700K in
    // 1 MiB blocks has 8 blocks, the last of which lies only partly inside the disk.
    struct Case {
        const char* what;
        const char* options;
        const char* size;
        const char* writes;
    } cases[] = {
        {"1 MiB blocks", "block_size=1M", "16M",
         "-c 'write -P 0xAB 0 3M' -c 'write -z 4M 1M' -c 'write -P 0x5C 5M 700K' "
         "-c 'write -P 0x11 9000K 1536' -c 'write -z 1M 512K'"},
        {"default blocks, no zero state", "block_state_zero=off", "80M",
         "-c 'write -P 0x21 33M 4096' -c 'write -P 0x22 0 512' -c 'write -z 2M 30M'"},
        {"odd size, 4 MiB log", "block_size=1M,log_size=4M", "7700K",
         "-c 'write -P 0x31 7M 500K' -c 'write -P 0x32 100K 8K'"},
        {"fixed", "subformat=fixed,block_size=2M", "6M", "-c 'write -P 0x41 1M 3M'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = Path("q.vhdx");
        const std::string raw = Path("q.raw");
        std::string out;
        // The name is the same for every row, so the image of the previous one is removed first.
        ASSERT_EQ(RunShell("rm -f " + Quote(img) + " && qemu-img create -q -f vhdx -o " +
                               c.options + " " + Quote(img) + " " + c.size,
                           &out),
                  0)
            << out;
        ASSERT_EQ(RunShell(std::string("qemu-io -f vhdx ") + c.writes + " " + Quote(img), &out), 0)
            << out;
        // qemu's own conversion to a flat file is the expected content; the test does not work out
        // what the write commands should have left.
        ASSERT_EQ(
            RunShell("qemu-img convert -f vhdx -O raw " + Quote(img) + " " + Quote(raw), &out), 0)
            << out;
        Open(img, false);
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_TRUE(ReadAll() == plat::testing::ReadFile(raw)) << "differs from qemu-img convert";
        // Has to happen in every round, as the next one deletes this image and builds new layers
        // into the same members.
        Close();
    }
}

TEST_F(VhdxBlocksQemuTest, BlocksWeWriteIntoQemusImageReadBackThroughQemu) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    const std::string img = Path("w.vhdx");
    std::string out;
    ASSERT_EQ(RunShell("qemu-img create -q -f vhdx -o block_size=1M " + Quote(img) +
                           " 12M && qemu-io -f vhdx -c 'write -P 0x77 2M 1M' -c 'write -z 5M 1M' " +
                           Quote(img),
                       &out),
              0)
        << out;
    ASSERT_EQ(
        RunShell("qemu-img convert -f vhdx -O raw " + Quote(img) + " " + Quote(Path("a.raw"))), 0);
    // The starting point is what qemu itself reads before we change anything, so its own data and
    // zero ranges are part of the comparison.
    std::string want = plat::testing::ReadFile(Path("a.raw"));
    ASSERT_EQ(want.size(), 12 * kMiB);
    Open(img, true);
    if (HasFatalFailure()) {
        return;
    }
    struct Piece {
        uint64_t at;
        size_t length;
    } pieces[] = {
        {0, 4096},                    // a new block
        {2 * kMiB + 512, 1000},       // into qemu's block
        {kMiB * 4 - 100, 200},        // across two new blocks
        {5 * kMiB + 8192, kMiB / 2},  // into a zero block
        {11 * kMiB, kMiB},            // a whole last block
    };
    uint32_t seed = 40;
    for (const Piece& p : pieces) {
        const std::string data = imtest::Pattern(p.length, ++seed);
        ASSERT_EQ(m_blocks->WriteBytes(p.at, data.size(), data.data()), api::kOk) << p.at;
        // The flat copy gets the same change, so the end result also shows whether bytes around a
        // piece were disturbed.
        want.replace(p.at, p.length, data);
    }
    EXPECT_TRUE(ReadAll() == want);
    // The image must be closed before the external tools open it, so that everything still held by
    // the layers or the file object is on disk.
    Close();
    // Looks at the structure of the image and not only at its content: bad table entries can go
    // unnoticed in a plain read of the disk.
    EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(img), &out), 0) << out;
    ASSERT_EQ(
        RunShell("qemu-img convert -f vhdx -O raw " + Quote(img) + " " + Quote(Path("b.raw"))), 0);
    EXPECT_TRUE(plat::testing::ReadFile(Path("b.raw")) == want) << "qemu reads what we wrote";
}

// A child of a qemu-made parent, made from a second qemu image by giving it
// a parent in its metadata: what our layers store in it, with the sector
// bitmaps, reads through libvhdi as the parent plus our writes.
TEST_F(VhdxBlocksQemuTest, ADifferencingChildReadsThroughLibvhdiAsParentPlusOurWrites) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "vhdimount", "vhdiinfo", "fusermount");
    using namespace imagemgm::VHDX;
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string out;
    ASSERT_EQ(
        RunShell("qemu-img create -q -f vhdx -o block_size=1M " + Quote(parentPath) +
                     " 8M && qemu-io -f vhdx -c 'write -P 0x61 0 3M' -c 'write -P 0x62 "
                     "5M 3M' " +
                     Quote(parentPath) + " && qemu-img convert -f vhdx -O raw " +
                     Quote(parentPath) + " " + Quote(Path("p.raw")) +
                     " && qemu-img create -q -f vhdx -o block_size=1M " + Quote(childPath) + " 8M",
                 &out),
        0)
        << out;
    const std::string parentRaw = plat::testing::ReadFile(Path("p.raw"));
    ASSERT_EQ(parentRaw.size(), 8 * kMiB);
    // The parent's data write GUID, from its current header.
    const std::string ph = plat::testing::ReadFile(parentPath).substr(0, kMiB);
    // A VHDX file has two headers, at 64 KiB and 128 KiB, and the one with the larger sequence
    // number is current. The GUID in the older one may be out of date, and the child would then
    // not match its parent.
    const uint64_t h = Get64(ph, 0x10000 + 8) > Get64(ph, 0x20000 + 8) ? 0x10000 : 0x20000;
    imagemgm::GUID linkage{};
    std::memcpy(&linkage, ph.data() + h + 32, sizeof(linkage));

    // Opened by hand, because the fixture's Open builds layers without a bitmap and without an
    // owning disk.
    ASSERT_EQ(imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, childPath.c_str(),
                                        api::kFileRead | api::kFileWrite, &m_file),
              api::kOk);
    ASSERT_TRUE(ReadLayout(plat::testing::ReadFile(childPath), &m_layout));
    // Read before the metadata is changed, so `hasParent` is still false here. The calls below
    // pass true themselves and take only places and sizes from it.
    const QemuLayout& q = m_layout;
    {
        // The scope ends the metadata objects before the payload layers are built on the same
        // file.
        MetadataManager meta(m_env.mm, m_env.log);
        ASSERT_EQ(meta.Init(m_file, q.metadata, false), api::kOk);
        // Keeps the block size that qemu chose and adds the parent flag. Both are in one item, so
        // the size has to be written again with it.
        const MetadataItemFileParametres params{q.blockSize, kFileParamsHasParent};
        ASSERT_EQ(meta.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, &params, sizeof(params)),
                  api::kOk);
        ParentLocatorCache cache(m_env.mm, m_env.log);
        cache.SetLocatorType(PARENT_LOCATOR_TYPE_VHDX_GUID);
        ParentLocatorAdapter adapter(m_env.mm, m_env.log);
        ASSERT_EQ(adapter.Init(&cache, childPath.c_str()), api::kOk);
        ASSERT_EQ(adapter.SetWriteGuid(linkage), api::kOk);
        ASSERT_EQ(adapter.SetParentPath(parentPath.c_str()), api::kOk);
        // libvhdi names the parent by its Windows path, and looks for it
        // beside the child.
        std::u16string key = u"absolute_win32_path";
        std::u16string value = u"C:\\images\\p.vhdx";
        // Lengths are in bytes, and a UTF-16 unit has two, hence the factor.
        ASSERT_EQ(cache.SetLocatorEntryValue({key.data(), key.size() * 2},
                                             {value.data(), value.size() * 2}),
                  api::kOk);
        // More room than the locator needs. `written` holds the real length, and only that much
        // goes into the metadata.
        std::string item(4096, '\0');
        size_t written = 0;
        ASSERT_EQ(cache.Export(item.data(), item.size(), written), api::kOk);
        ASSERT_EQ(meta.WriteMetadata(METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, item.data(), written),
                  api::kOk);
    }
    // No entry of qemu's table may stand for a block now.
    const std::string zeros(q.batLength, '\0');
    // With a parent, state 0 means reading from the parent, so a zeroed table is a child that
    // stores nothing yet.
    ASSERT_EQ(m_file->WriteBytes(q.bat, zeros.data(), zeros.size()), api::kOk);

    m_child = api::MemNew<TestDisk>(m_env.mm, imtest::ParamOf(m_env));
    auto* parent = api::MemNew<TestDisk>(m_env.mm, imtest::ParamOf(m_env));
    // Serves the bytes of qemu's converted parent in place of the pattern. Partial sectors are
    // completed from it, and libvhdi will read the same content from the parent image.
    ASSERT_EQ(
        parent->Add(api::MemNew<PatternExtent>(m_env.mm, m_env.mm, 8 * kMiB / 512, &parentRaw)),
        api::kOk);
    ASSERT_EQ(m_child->AttachParent(parent, true), api::kOk);
    m_alloc = api::MemNew<FileAllocator>(m_env.mm, m_env.mm, m_env.log);
    ASSERT_EQ(m_alloc->Init(m_file), api::kOk);
    m_bat = api::MemNew<VhdxBat>(m_env.mm, m_env.mm, m_env.log);
    // Takes the table as that of a differencing image, in which every group has its bitmap entry.
    ASSERT_EQ(m_bat->Init(m_file, q.bat, q.batLength, q.diskSize, q.blockSize, q.sectorSize, true),
              api::kOk);
    ASSERT_EQ(m_bat->AddReservedRange(q.metadata, q.metadataLength), api::kOk);
    ASSERT_EQ(m_bat->AddReservedRange(q.log, q.logLength), api::kOk);
    const uint64_t sectors = q.diskSize / q.sectorSize;
    m_bitmap = api::MemNew<ConcatenatedSectorBitmap>(m_env.mm, m_env.mm, m_env.log);
    ASSERT_EQ(m_bitmap->Init(m_bat, m_file, m_alloc, sectors), api::kOk);
    m_blocks = api::MemNew<ConcatenatedDataBlock>(m_env.mm, m_env.mm, m_env.log, m_child);
    ASSERT_EQ(m_blocks->Init(m_file, m_alloc, m_bat, m_bitmap, q.blockSize / q.sectorSize,
                             q.sectorSize, sectors, true, 0),
              api::kOk);
    std::string want = parentRaw;
    struct Piece {
        uint64_t at;
        size_t length;
    } pieces[] = {
        {0, 4096},                       // partially present, from the start
        {kMiB + 100, 1000},              // unaligned at both ends
        {2 * kMiB, kMiB},                // a whole block: fully present
        {4 * kMiB - 300, 600},           // across two blocks
        {6 * kMiB + 512 * 9, 512 * 40},  // over the parent's data
        {7 * kMiB + 7, 1},               // one byte
    };
    uint32_t seed = 70;
    for (const Piece& p : pieces) {
        const std::string data = imtest::Pattern(p.length, ++seed);
        ASSERT_EQ(m_blocks->WriteBytes(p.at, data.size(), data.data()), api::kOk) << p.at;
        want.replace(p.at, p.length, data);
    }
    // The bits must be in the file before libvhdi reads it; it would show the parent in place of a
    // stored sector whose bit is missing.
    ASSERT_EQ(m_bitmap->FlushCache(), api::kOk);
    delete m_bitmap;
    m_bitmap = nullptr;
    Close();

    EXPECT_EQ(RunShell("vhdiinfo " + Quote(childPath), &out), 0) << out;
    EXPECT_NE(out.find("Differential"), std::string::npos) << out;
    EXPECT_NE(out.find("C:\\images\\p.vhdx"), std::string::npos) << out;
    const std::string mnt = Path("mnt");
    ASSERT_EQ(RunShell("mkdir " + Quote(mnt)), 0);
    // The exit code is kept and not asserted at once, so that a host where FUSE does not work can
    // be told from an image that libvhdi rejects.
    const int mounted = RunShell("vhdimount " + Quote(childPath) + " " + Quote(mnt), &out);
    if (mounted != 0 &&
        (out.find("fuse") != std::string::npos || out.find("FUSE") != std::string::npos)) {
        ORV_TOOL_MISSING("FUSE, which vhdimount needs, does not work here: " + out);
    }
    ASSERT_EQ(mounted, 0) << out;
    // vhdi1 is the parent, vhdi2 the child over it.
    const std::string got = plat::testing::ReadFile(mnt + "/vhdi2");
    // Unmounted before the comparisons, since a failed one leaves the test at once and the mount
    // would stay behind in the temporary directory.
    RunShell("fusermount -u " + Quote(mnt));
    ASSERT_EQ(got.size(), want.size());
    // Compared in steps of 512 bytes, so a failure names the first wrong sector, which can be
    // matched with the list of pieces.
    for (uint64_t at = 0; at < want.size(); at += 512) {
        ASSERT_EQ(got.compare(at, 512, want, at, 512), 0) << "sector at " << at;
    }
}

}  // namespace
