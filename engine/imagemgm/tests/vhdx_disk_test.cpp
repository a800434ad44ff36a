// VHDX image disks: the layouts we create, judged by qemu-img; qemu's
// images read byte for byte; outside values refused at open with the file
// untouched; differencing children over VHDX and VHD parents, the parent
// linkage and when it is refused; detaching; pending logs; and cuts at
// every write of a link change and of a block-allocating write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/host_file_io.h"
#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/im.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vhd/vhddisk.h"
#include "imagemgm/vhdx/vhdx_disk.h"
#include "imagemgm/vhdx/vhdx_format.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using testing_services::EngineServices;

using imtest::kMiB;
using imtest::Le32;
using imtest::Pattern;
using imtest::Read;
using imtest::Sha;
using imtest::Write;

namespace V = imagemgm::VHDX;

constexpr uint64_t kGiB = 1024 * kMiB;

// Joins two little-endian 32-bit reads, the low half first. The halves are widened to 64 bits
// before the shift, since shifting a 32-bit value by 32 would be undefined.
uint64_t Le64(const std::string& s, size_t at) {
    return uint64_t{Le32(s, at)} | uint64_t{Le32(s, at + 4)} << 32;
}

// Overwrites eight bytes in place and never grows the string, so `at + 8` must not exceed its
// size. The cast to char keeps the low byte of each shifted value, which gives little-endian
// order.
void SetLe64(std::string& s, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// Copies the GUID's memory as it lies, so comparing the result with file bytes works because the
// struct's in-memory order is the order on disk.
std::string GuidBytes(const imagemgm::GUID& g) {
    return std::string(reinterpret_cast<const char*>(&g), 16);
}

// A GUID as the usual text, from its bytes on disk.
std::string GuidText(const std::string& b) {
    // The step through uint8_t stops sign extension: a char holding 0xF0 would otherwise become
    // 0xFFFFFFF0 and print as eight digits instead of two.
    auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
    char text[40];
    // The first three groups are little-endian numbers on disk and are printed with their bytes
    // reversed, while the last eight bytes keep their order. Bytes 00 01 02 03 at the start thus
    // print as 03020100. The text takes 36 characters plus the terminator, which fits in 40.
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u(3),
                  u(2), u(1), u(0), u(5), u(4), u(7), u(6), u(8), u(9), u(10), u(11), u(12), u(13),
                  u(14), u(15));
    return text;
}

// Where the structures of a file are, read the way the format lays them
// out, independently of the code under test.
struct Layout {
    uint64_t batOffset = 0;
    uint64_t batLength = 0;
    uint64_t metaOffset = 0;
    uint64_t metaLength = 0;
};

// Walks the first copy of the region table, at 192 KiB: a 16-byte header with the entry count at
// byte 8, then 32-byte entries holding a GUID, a 64-bit file offset at byte 16 and a 32-bit length
// at byte 24. The checksum is not looked at, and a region that is not listed keeps offset and
// length 0.
Layout RegionsOf(const std::string& file) {
    Layout l;
    const size_t table = 0x30000;
    const uint32_t count = Le32(file, table + 8);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = table + 16 + 32 * i;
        const std::string id = file.substr(e, 16);
        if (id == GuidBytes(V::REGION_TBL_ENTRY_GUID_BAT)) {
            l.batOffset = Le64(file, e + 16);
            l.batLength = Le32(file, e + 24);
        } else if (id == GuidBytes(V::REGION_TBL_ENTRY_GUID_METADATA)) {
            l.metaOffset = Le64(file, e + 16);
            l.metaLength = Le32(file, e + 24);
        }
    }
    return l;
}

// The file offset of a metadata item, 0 when it is not there.
uint64_t ItemOffset(const std::string& file, const imagemgm::GUID& item, uint32_t* length) {
    const Layout l = RegionsOf(file);
    // The count is a 16-bit field at byte 10 of the metadata table. Each byte passes through
    // uint8_t so that a value of 0x80 or more does not spill ones into the upper bits.
    const uint32_t count = static_cast<uint8_t>(file[l.metaOffset + 10]) |
                           static_cast<uint32_t>(static_cast<uint8_t>(file[l.metaOffset + 11]))
                               << 8;
    for (uint32_t i = 0; i < count; ++i) {
        // The table starts with a 32-byte header, so entry i lies at 32 + 32 * i from the start of
        // the region.
        const size_t e = l.metaOffset + 32 + 32 * i;
        if (file.substr(e, 16) == GuidBytes(item)) {
            // Callers that want just the place pass null for the length.
            if (length != nullptr) {
                *length = Le32(file, e + 20);
            }
            // An entry stores its item's offset relative to the metadata region, so the region's
            // own offset has to be added to get a position in the file.
            return l.metaOffset + Le32(file, e + 16);
        }
    }
    return 0;
}

// Both region table copies get `edit`, then their checksums again.
void EditRegionTables(std::string& file, const std::function<void(std::string&, size_t)>& edit) {
    // The two copies lie at 192 KiB and 256 KiB. `edit` receives the start of the copy it is to
    // change and must address its fields relative to that, so that both copies end up alike.
    for (size_t table : {size_t{0x30000}, size_t{0x40000}}) {
        edit(file, table);
        // The checksum covers the whole 64 KiB table with its own field counted as zero, so the
        // field is cleared before the sum is taken. With a fitting sum, what an open objects to is
        // the edited value and not a broken table.
        imtest::SetLe32(file, table + 4, 0);
        imtest::SetLe32(file, table + 4,
                        V::CalulateCrc32cCheckSumm(file.data() + table, 0x10000, nullptr, 0, 0));
    }
}

// The region table entry of a region.
size_t RegionEntry(const std::string& file, size_t table, const imagemgm::GUID& id) {
    // Returns a position in the file, not an index. A region table never starts at offset 0, so 0
    // can stand for "not found" without being mistaken for an entry.
    const uint32_t count = Le32(file, table + 8);
    for (uint32_t i = 0; i < count; ++i) {
        if (file.substr(table + 16 + 32 * i, 16) == GuidBytes(id)) {
            return table + 16 + 32 * i;
        }
    }
    return 0;
}

// Both headers get `edit`, then their checksums again.
void EditHeaders(std::string& file, const std::function<void(std::string&, size_t)>& edit) {
    // The headers lie at 64 KiB and 128 KiB. Both are changed because the reader picks one by its
    // sequence number, and an edit to the other one alone would go unseen.
    for (size_t h : {size_t{0x10000}, size_t{0x20000}}) {
        edit(file, h);
        // As with the region tables, the sum is taken with its own field at zero, here over the
        // 4096 bytes of the header.
        imtest::SetLe32(file, h + 4, 0);
        imtest::SetLe32(file, h + 4,
                        V::CalulateCrc32cCheckSumm(file.data() + h, 4096, nullptr, 0, 0));
    }
}

// The active header (the valid one with the larger sequence number).
size_t ActiveHeader(const std::string& file) {
    // Compares just the 64-bit sequence numbers at byte 8 and verifies no checksum, so it suits
    // files whose two headers are both intact. On a tie it gives the second header.
    return Le64(file, 0x20000 + 8) >= Le64(file, 0x10000 + 8) ? 0x20000 : 0x10000;
}

// Each test gets its own temporary folder and engine services. The helpers build a fresh parameter
// record per call from those services, so the log lines the tests look for with `m_env.Logged`
// come from the disks opened here.
class VhdxTest : public ::testing::Test {
protected:
    std::string Path(const char* name) { return m_dir / name; }
    imagemgm::ImageParam Param() { return imtest::ParamOf(m_env); }
    // All formats are offered, so the same helper opens the VHD parent too. A file that no format
    // recognises gives kErrNotImplemented rather than kErrDamaged, which the "no signature" case
    // relies on.
    api::Result Open(const std::string& path, uint32_t flags, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        return imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, path.c_str(), flags, nullptr,
                                       0, out);
    }
    // `sectors` counts sectors of `sectorSize`, so 64 MiB is 131072 at 512 bytes but 16384 at
    // 4096. A block or sector size of 0 leaves the choice to the library. Kind 1 stores every
    // block from the start, and a child reports kind 3.
    api::Result Create(const std::string& path, uint64_t sectors, uint32_t kind,
                       imagemgm::ImageDisk** out, uint32_t blockSize = 0, uint32_t sectorSize = 0,
                       uint32_t flags = 0) {
        imagemgm::ImageParam param = Param();
        imagemgm::ImageCreationInfo info = {};
        info.size = sectors;
        imagemgm::VhdxFormatInfo v = {};
        v.kind = kind;
        v.blockSize = blockSize;
        v.logicalSectorSize = sectorSize;
        v.physicalSectorSize = sectorSize;
        // The format's own record travels inside the general creation record as raw bytes, and
        // FormatOf takes it out again the same way.
        std::memcpy(&info.format, &v, sizeof v);
        return imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVhdx,
                                         flags, &info, nullptr, out);
    }
    // Passes no creation record, so the geometry comes from the parent. The child then holds the
    // parent, and closing the child closes both. A test that wants to keep its parent open calls
    // SetParent(nullptr) on the child first.
    api::Result CreateChild(const std::string& path, imagemgm::ImageDisk* parent,
                            imagemgm::ImageDisk** out, uint32_t flags = 0) {
        imagemgm::ImageParam param = Param();
        return imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVhdx,
                                         flags, nullptr, parent, out);
    }
    static imagemgm::VhdxFormatInfo FormatOf(imagemgm::ImageDisk* disk) {
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        imagemgm::VhdxFormatInfo v;
        std::memcpy(&v, &info.format, sizeof v);
        return v;
    }
    // A 64 MiB parent with data in its first blocks and its child (1 MiB
    // blocks) with writes of its own, both closed; `expected` is the
    // child's disk.
    void MakeFamily(const std::string& parentPath, const std::string& childPath,
                    std::string* expected, uint32_t sectorSize = 512) {
        const uint64_t size = 64 * kMiB;
        imagemgm::ImageDisk* parent = nullptr;
        // A failed ASSERT in here returns from this helper alone, not from the test that called
        // it. That is why the callers check HasFatalFailure before they use the files. Dividing by
        // the sector size keeps the disk at 64 MiB for both sector sizes.
        ASSERT_EQ(Create(parentPath, size / sectorSize, 2, &parent, 0, sectorSize), api::kOk);
        expected->assign(size, '\0');
        const std::string a = Pattern(3 * kMiB, 1);
        Write(parent, 0, a);
        expected->replace(0, a.size(), a);
        // The child never writes at 40 MiB, so this block can be read through the parent alone.
        // Later tests use it to tell whether the parent is really consulted.
        const std::string b = Pattern(kMiB, 2);
        Write(parent, 40 * kMiB, b);
        expected->replace(40 * kMiB, b.size(), b);
        imagemgm::ImageDisk* child = nullptr;
        ASSERT_EQ(CreateChild(childPath, parent, &child), api::kOk);
        // Whole blocks, parts of blocks, and a write across a block edge.
        const struct {
            uint64_t at;
            size_t length;
        } writes[] = {{0, kMiB}, {kMiB + 8192, 4096}, {3 * kMiB - 4096, 8192}, {50 * kMiB, 8192}};
        // The child's patterns start at seed 10 while the parent used 1 and 2, so bytes taken from
        // the wrong file do not match `expected`.
        uint32_t seed = 10;
        // In 1 MiB blocks these writes fill block 0, store 4 KiB in the middle of block 1, put the
        // last 4 KiB into block 2 and the first 4 KiB into block 3, and start block 50. The parent
        // has data under blocks 0 to 2 and nothing under blocks 3 and 50, so partial blocks occur
        // with and without parent data.
        for (const auto& w : writes) {
            const std::string d = Pattern(w.length, seed++);
            Write(child, w.at, d);
            expected->replace(w.at, d.size(), d);
        }
        // Closes the parent as well, since the child holds it. Both files are now complete on disk
        // and can be read or copied.
        ASSERT_EQ(child->Close(), api::kOk);
    }

    // Runs `work` in a forked process whose image files end it, as a power
    // cut would, right after their k-th write: 99 then, else work's own
    // exit code.
    int RunCut(int k, const std::function<int(imagemgm::ImageParam*)>& work) {
        // Anything still buffered in stdio would be duplicated into the forked process and could
        // be printed twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The counter lives in the forked process and starts at zero for each run. Writes made
            // while opening the image count too, so small values of k cut inside the open itself.
            int writes = 0;
            core::HostFileIoOptions o;
            // The hook runs once the write has reached the file, so the k-th write is in it and
            // nothing later is. _exit runs no destructors, so no Close can tidy up the image on
            // the way out.
            o.afterWrite = [k, &writes](uint64_t, size_t) {
                if (++writes == k) {
                    ::_exit(99);
                }
            };
            // Files opened through `param` share this one hook. `work` therefore has to open its
            // images with the record it is given, because writes through the fixture's services
            // would not be counted.
            core::HostFileIo files(o);
            imagemgm::ImageParam param = {m_env.mm, nullptr, &files, nullptr, nullptr, nullptr};
            ::_exit(work(&param));
        }
        int status = 0;
        // Gives -1 when the fork or the wait failed or a signal ended the process. Callers accept
        // 99 and 0 alone, so a crash in `work` fails the test instead of passing for a cut.
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }
    // After a cut: a pending log is refused by a read-only open and by one
    // that must not replay, with the file untouched; true when there was one.
    bool RefusesPendingLog(const std::string& path) {
        // The hash is taken before the first open, so it covers both refused opens below.
        const std::string sha = Sha(path);
        imagemgm::ImageDisk* disk = nullptr;
        // Leaving the parents out matters here: a parent that does not match also gives
        // kErrUnusable, and would look like a pending log.
        const api::Result r = Open(path, imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents, &disk);
        if (r == api::kOk) {
            disk->Close();
            return false;
        }
        EXPECT_EQ(r, imagemgm::kErrUnusable);
        // This open may write, so it is the flag against replaying that has to make it fail.
        EXPECT_EQ(Open(path, imagemgm::kOpenNoReplay | imagemgm::kOpenNoParents, &disk),
                  imagemgm::kErrUnusable);
        EXPECT_EQ(Sha(path), sha) << "a refused log leaves the file as it was";
        return true;
    }

    TempDir m_dir;
    EngineServices m_env;
};

// Its result becomes the exit code of the forked process: 0 when all went well, 1 when the image
// did not open, 2 when the step or the close failed. None of these is 99, so they cannot be taken
// for a cut.
int OpenAndDo(imagemgm::ImageParam* param, const std::string& path, uint32_t flags,
              const std::function<api::Result(imagemgm::ImageDisk*)>& step) {
    imagemgm::ImageDisk* disk = nullptr;
    const api::Result opened = imagemgm::OpenImageDisk(param, imagemgm::kAllFormats, path.c_str(),
                                                       flags, nullptr, 0, &disk);
    if (opened != api::kOk) {
        std::fprintf(stderr, "open: 0x%08X\n", opened);
        return 1;
    }
    const api::Result r = step(disk);
    // Close stands first in the condition so that it runs even when the step failed.
    return disk->Close() == api::kOk && r == api::kOk ? 0 : 2;
}

TEST(VhdxGeometry, LbaGeometryAndLimits) {
    const struct {
        uint64_t sectors;
        uint64_t cylinders;
        uint32_t heads;
        uint32_t sectorsPerTrack;
    } cases[] = {{40960, 40, 16, 63}, {20971520, 1305, 255, 63}};
    // The cylinders are rounded down. 40960 sectors at 16 * 63 = 1008 per cylinder give 40, with
    // 640 sectors left over; 20971520 at 255 * 63 = 16065 give 1305.
    for (const auto& c : cases) {
        imagemgm::ImageCreationInfo info = {};
        info.size = c.sectors;
        uint64_t cyl = 0;
        uint32_t heads = 0;
        uint32_t spt = 0;
        imagemgm::GetImageGeometry(imagemgm::kFormatVhdx, &info, nullptr, &cyl, &heads, &spt);
        EXPECT_EQ(cyl, c.cylinders) << c.sectors;
        EXPECT_EQ(heads, c.heads) << c.sectors;
        EXPECT_EQ(spt, c.sectorsPerTrack) << c.sectors;
    }
    uint64_t lo = 0;
    uint64_t hi = 0;
    imagemgm::GetImageLimits(imagemgm::kFormatVhdx, &lo, &hi);
    // In sectors of 512 bytes, 0x1800 is 3 MiB and 0x2000000000 is 64 TiB, the largest disk the
    // format allows.
    EXPECT_EQ(lo, 0x1800u);
    EXPECT_EQ(hi, 0x2000000000u);
}

// ---- layouts ---------------------------------------------------------------------

TEST_F(VhdxTest, TenGiBDynamicLayout) {
    const std::string path = Path("d.vhdx");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(path, 10 * kGiB / 512, 0, &disk), api::kOk);
    const imagemgm::VhdxFormatInfo v = FormatOf(disk);
    EXPECT_EQ(v.blockSize, 32 * kMiB);
    EXPECT_EQ(v.logicalSectorSize, 512u);
    EXPECT_EQ(v.physicalSectorSize, 512u);
    // Extent sizes are in sectors, so a 32 MiB block shows as 65536.
    imagemgm::ImageExtentInfo extent;
    disk->GetExtentInfo(0, &extent);
    EXPECT_EQ(extent.size, 10 * kGiB / 512);
    EXPECT_EQ(extent.blockSize, 32 * kMiB / 512);
    // The last sector lands in block 319, whose entry is the 322nd: after
    // every 128 data entries (the chunk ratio) comes a bitmap entry.
    const std::string tail = Pattern(512, 3);
    Write(disk, 10 * kGiB - 512, tail);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string file = ReadFile(path);
    const Layout l = RegionsOf(file);
    // The first MiB holds the headers and the region tables. The BAT, the metadata and the log
    // follow with 1 MiB each, so the first data block starts at 4 MiB.
    EXPECT_EQ(l.batOffset, kMiB);
    EXPECT_EQ(l.batLength, kMiB);
    EXPECT_EQ(l.metaOffset, 2 * kMiB);
    EXPECT_EQ(Le64(file, ActiveHeader(file) + 72), 3 * kMiB);  // the log
    // One block was allocated, and in full: writing 512 bytes adds 32 MiB to the file, 36 MiB in
    // all.
    EXPECT_EQ(file.size(), 4 * kMiB + 32 * kMiB);
    // Block 319 is preceded by 319 / 128 = 2 bitmap entries, hence index 321. The low three bits
    // of an entry are its state, where 6 means fully present, and the bits from 20 up are the file
    // offset, which is thus a multiple of 1 MiB.
    const uint64_t entry = Le64(file, l.batOffset + 321 * 8);
    EXPECT_EQ(entry & 7, 6u);
    EXPECT_EQ(entry & ~uint64_t{0xFFFFF}, 4 * kMiB);
    // No other entry may have been filled in. The range includes the bitmap entries at 128 and
    // 257, which a disk without a parent leaves at zero.
    for (uint32_t i = 0; i < 321; ++i) {
        ASSERT_EQ(Le64(file, l.batOffset + i * 8), 0u) << i;
    }
    ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_EQ(Read(disk, 10 * kGiB - 512, 512), tail);
    // Block 0 was never written and has no place in the file, so its zeros have to come from the
    // reader.
    EXPECT_EQ(Read(disk, 0, 4096), std::string(4096, '\0'));
    ASSERT_EQ(disk->Close(), api::kOk);
}

TEST_F(VhdxTest, FixedImageHasEveryBlock) {
    const std::string path = Path("f.vhdx");
    imagemgm::ImageDisk* disk = nullptr;
    // 100 MiB in 32 MiB blocks: four blocks, the last one short.
    ASSERT_EQ(Create(path, 100 * kMiB / 512, 1, &disk), api::kOk);
    // Two MiB from 31 MiB on cross the edge between blocks 0 and 1 at 32 MiB.
    const std::string data = Pattern(2 * kMiB, 4);
    Write(disk, 31 * kMiB, data);
    uint64_t run = 0;
    bool allocated = false;
    // The answer is in sectors and joins neighbouring blocks: one query reports all 204800 sectors
    // of the disk as a single allocated run.
    ASSERT_EQ(disk->GetAllocRange(0, 100 * kMiB / 512, 0, &run, &allocated), api::kOk);
    EXPECT_EQ(run, 100 * kMiB / 512);
    EXPECT_TRUE(allocated);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string file = ReadFile(path);
    const Layout l = RegionsOf(file);
    // Just 4 MiB of the last block belong to the disk, yet it takes its full 32 MiB, so the file
    // is 4 + 128 = 132 MiB long.
    EXPECT_EQ(file.size(), 4 * kMiB + 4 * 32 * kMiB);
    for (uint64_t i = 0; i < 4; ++i) {
        // The blocks lie in the file in disk order. Entry i is block i here because the first
        // bitmap entry would come after 128 blocks.
        EXPECT_EQ(Le64(file, l.batOffset + i * 8), (4 * kMiB + i * 32 * kMiB) | 6) << i;
    }
    ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_EQ(Read(disk, 31 * kMiB, data.size()), data);
    ASSERT_EQ(disk->Close(), api::kOk);
}

// Block sizes and sector sizes the format allows, and the records refused.
TEST_F(VhdxTest, CreationValues) {
    // A block must be a power of two from 1 MiB to 256 MiB, and a sector 512 or 4096 bytes. The
    // refused rows break one rule each: 3 MiB is no power of two, 512 MiB is too large, half a MiB
    // is too small, and 1024 is no allowed sector size.
    const struct {
        uint32_t blockSize;
        uint32_t sectorSize;
        uint64_t bytes;
        api::Result expected;
    } cases[] = {
        {kMiB, 512, 64 * kMiB, api::kOk},
        {256 * kMiB, 4096, 64 * kMiB, api::kOk},
        {kMiB, 4096, 64 * kMiB, api::kOk},  // chunk ratio 32768
        {3 * kMiB, 512, 64 * kMiB, api::kErrInvalid},
        {512 * kMiB, 512, 64 * kMiB, api::kErrInvalid},
        {kMiB / 2, 512, 64 * kMiB, api::kErrInvalid},
        {kMiB, 1024, 64 * kMiB, api::kErrInvalid},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = Path(("c" + std::to_string(n++) + ".vhdx").c_str());
        imagemgm::ImageDisk* disk = nullptr;
        // Dividing by the row's own sector size keeps the disk at 64 MiB in each row.
        ASSERT_EQ(Create(path, c.bytes / c.sectorSize, 2, &disk, c.blockSize, c.sectorSize),
                  c.expected)
            << c.blockSize << " " << c.sectorSize;
        if (c.expected != api::kOk) {
            EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a failed creation leaves no file";
            continue;
        }
        const std::string data = Pattern(3 * c.sectorSize, n);
        // Three sectors starting one sector before 5 MiB: with 1 MiB blocks this crosses a block
        // edge, while with 256 MiB blocks it stays in the single block.
        Write(disk, 5 * kMiB - c.sectorSize, data);
        ASSERT_EQ(disk->Close(), api::kOk);
        ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk);
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.sectorSize, c.sectorSize);
        // The size comes back in logical sectors, so the 4096-byte rows must report 16384 rather
        // than 131072.
        EXPECT_EQ(info.size, c.bytes / c.sectorSize);
        EXPECT_EQ(Read(disk, 5 * kMiB - c.sectorSize, data.size()), data);
        ASSERT_EQ(disk->Close(), api::kOk);
    }
}

// ---- qemu-img both ways ------------------------------------------------------------

// Our fixed and dynamic images pass qemu's check and read as qemu reads
// them.
TEST_F(VhdxTest, OurImagesPassQemu) {
    ORV_REQUIRE_TOOL("qemu-img");
    // Both kinds run with the default and with 1 MiB blocks, and logged mode is tried on each
    // kind, since its log must leave an image that qemu accepts as well.
    const struct {
        uint32_t kind;
        uint32_t blockSize;
        uint32_t flags;
    } cases[] = {{2, 0, 0},
                 {1, 0, 0},
                 {2, kMiB, 0},
                 {2, 0, imagemgm::kOpenVhdxLogged},
                 {1, kMiB, imagemgm::kOpenVhdxLogged}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = Path(("q" + std::to_string(n) + ".vhdx").c_str());
        const std::string raw = Path(("q" + std::to_string(n) + ".raw").c_str());
        ++n;
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Create(path, 96 * kMiB / 512, c.kind, &disk, c.blockSize, 0, c.flags), api::kOk);
        // The writes run one sector past the first MiB, straddle the 33 MiB mark with 1024 bytes
        // on each side, and end on the last byte of the disk. With 1 MiB blocks the first two
        // cross block edges.
        Write(disk, 0, Pattern(kMiB + 512, 5));
        Write(disk, 33 * kMiB - 1024, Pattern(2048, 6));
        Write(disk, 96 * kMiB - 4096, Pattern(4096, 7));
        // Read before the close, so the comparison with qemu's output also shows that closing
        // changed nothing the disk holds.
        const std::string ours = Read(disk, 0, 96 * kMiB);
        ASSERT_EQ(disk->Close(), api::kOk);
        std::string out;
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(path), &out), 0) << out;
        ASSERT_EQ(
            RunShell("qemu-img convert -f vhdx -O raw " + Quote(path) + " " + Quote(raw), &out), 0)
            << out;
        // Compared inside EXPECT_TRUE so that a mismatch prints the case and not two strings of 96
        // MiB.
        EXPECT_TRUE(ReadFile(raw) == ours) << c.kind << " " << c.blockSize << " " << c.flags;
    }
}

// qemu's images, of every kind it makes, read byte-equal through the disk.
TEST_F(VhdxTest, QemuImagesRead) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    const char* options[] = {
        "subformat=fixed",
        "subformat=dynamic,block_state_zero=on",
        "subformat=dynamic,block_state_zero=off",
        "block_size=1M",
        "log_size=4M",
    };
    int n = 0;
    for (const char* o : options) {
        const std::string path = Path(("qemu" + std::to_string(n) + ".vhdx").c_str());
        const std::string raw = Path(("qemu" + std::to_string(n) + ".raw").c_str());
        ++n;
        std::string out;
        ASSERT_EQ(
            RunShell("qemu-img create -q -f vhdx -o " + std::string(o) + " " + Quote(path) + " 80M",
                     &out),
            0)
            << out;
        // The writes cover a run over several blocks, a small piece, a range written as zeros, and
        // the last MiB of the 80 MiB disk. Whether the zeros are stored or just marked in the BAT
        // depends on the options, and the reader must handle both.
        ASSERT_EQ(RunShell("qemu-io -f vhdx -c 'write -P 0x5a 1M 3M' -c 'write -P 0x11 40M 64k' "
                           "-c 'write -z 41M 1M' -c 'write -P 0x77 79M 1M' " +
                               Quote(path),
                           &out),
                  0)
            << out;
        // The raw copy is made by qemu before our code has opened the image, so it is a reference
        // that our code had no part in.
        ASSERT_EQ(
            RunShell("qemu-img convert -f vhdx -O raw " + Quote(path) + " " + Quote(raw), &out), 0)
            << out;
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk) << o;
        EXPECT_TRUE(Read(disk, 0, 80 * kMiB) == ReadFile(raw)) << o;
        ASSERT_EQ(disk->Close(), api::kOk);
        // A writable open and a write leave an image qemu still takes.
        ASSERT_EQ(Open(path, 0, &disk), api::kOk) << o;
        // Three sectors in the middle of what qemu wrote, so the write lands in a block qemu has
        // allocated.
        Write(disk, 2 * kMiB + 512, Pattern(1536, 8));
        const std::string ours = Read(disk, 0, 80 * kMiB);
        ASSERT_EQ(disk->Close(), api::kOk);
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(path), &out), 0) << o << out;
        ASSERT_EQ(
            RunShell("qemu-img convert -f vhdx -O raw " + Quote(path) + " " + Quote(raw), &out), 0)
            << out;
        EXPECT_TRUE(ReadFile(raw) == ours) << o;
    }
}

// ---- outside values refused ------------------------------------------------------

TEST_F(VhdxTest, DamagedValuesRefusedUntouched) {
    const std::string good = Path("good.vhdx");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(good, 64 * kMiB / 512, 2, &disk), api::kOk);
    // Gives BAT entry 0 a present block. The cases that duplicate that entry or change its state
    // need it to name one.
    Write(disk, 0, Pattern(4096, 9));
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string base = ReadFile(good);
    // Offsets are looked up once in the undamaged image. They hold for each edited copy because
    // the edits overwrite values in place and move nothing.
    auto item = [&](const imagemgm::GUID& id) { return ItemOffset(base, id, nullptr); };
    // Moves a region in both table copies and renews their sums. The metadata items and BAT
    // entries carry no checksum, so the cases that change those write the bytes directly.
    auto region = [](std::string& f, const imagemgm::GUID& id, uint64_t offset, uint64_t length) {
        EditRegionTables(f, [&](std::string& s, size_t table) {
            const size_t e = RegionEntry(s, table, id);
            // Leaves just the lambda when it fails, so the loop below asks HasFatalFailure before
            // it uses the edited file.
            ASSERT_NE(e, 0u);
            SetLe64(s, e + 16, offset);
            imtest::SetLe32(s, e + 24, static_cast<uint32_t>(length));
        });
    };
    const struct {
        const char* what;
        std::function<void(std::string&)> edit;
        api::Result expected;
    } cases[] = {
        {"block size 3 MiB",
         [&](std::string& f) {
             // The block size is the first 32-bit field of the file parameters item.
             imtest::SetLe32(f, item(V::METADATA_TBL_ENTRY_GUID_FILE_PARAMS), 3 * kMiB);
         },
         imagemgm::kErrDamaged},
        {"block size 512 MiB",
         [&](std::string& f) {
             imtest::SetLe32(f, item(V::METADATA_TBL_ENTRY_GUID_FILE_PARAMS), 512 * kMiB);
         },
         imagemgm::kErrDamaged},
        {"disk size 64 TiB + 512",
         [&](std::string& f) {
             // One sector of 512 bytes above the 64 TiB limit, so the check must hold exactly at
             // the edge.
             SetLe64(f, item(V::METADATA_TBL_ENTRY_GUID_VDISK_SIZE), (uint64_t{64} << 40) + 512);
         },
         imagemgm::kErrDamaged},
        {"logical sector size 1024",
         [&](std::string& f) {
             imtest::SetLe32(f, item(V::METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE), 1024);
         },
         imagemgm::kErrDamaged},
        {"disk size larger than the BAT holds",
         [&](std::string& f) {
             // This size is within the format's limit, so it has to be compared with the table. A
             // BAT of 1 MiB holds 131072 entries, which with blocks of 32 MiB would cover less
             // than 4 TiB, not 8.
             SetLe64(f, item(V::METADATA_TBL_ENTRY_GUID_VDISK_SIZE), uint64_t{8} << 40);
         },
         imagemgm::kErrDamaged},
        {"BAT region inside the first MiB",
         [&](std::string& f) { region(f, V::REGION_TBL_ENTRY_GUID_BAT, 0, kMiB); },
         imagemgm::kErrDamaged},
        {"BAT region over the metadata",
         [&](std::string& f) { region(f, V::REGION_TBL_ENTRY_GUID_BAT, 2 * kMiB, kMiB); },
         imagemgm::kErrDamaged},
        {"metadata region past the file's end",
         [&](std::string& f) { region(f, V::REGION_TBL_ENTRY_GUID_METADATA, 64 * kMiB, kMiB); },
         imagemgm::kErrDamaged},
        {"log not MiB aligned",
         [&](std::string& f) {
             // Byte 72 of a header is the log's file offset. The log still begins in its own MiB,
             // so it is the alignment that is wrong.
             EditHeaders(f, [](std::string& s, size_t h) { SetLe64(s, h + 72, 3 * kMiB + 4096); });
         },
         imagemgm::kErrDamaged},
        {"log past the file's end",
         [&](std::string& f) {
             EditHeaders(f, [](std::string& s, size_t h) { SetLe64(s, h + 72, 16 * kMiB); });
         },
         imagemgm::kErrDamaged},
        {"log over the BAT",
         [&](std::string& f) {
             // The BAT starts at 1 MiB, so the log is aligned and inside the file here, and just
             // the overlap gives it away.
             EditHeaders(f, [](std::string& s, size_t h) { SetLe64(s, h + 72, kMiB); });
         },
         imagemgm::kErrDamaged},
        {"log version 1",
         [&](std::string& f) { EditHeaders(f, [](std::string& s, size_t h) { s[h + 64] = 1; }); },
         imagemgm::kErrDamaged},
        {"BAT entry past the file's end",
         [&](std::string& f) { SetLe64(f, RegionsOf(f).batOffset, (64 * kMiB) | 6); },
         imagemgm::kErrDamaged},
        {"BAT entry on the metadata region",
         [&](std::string& f) { SetLe64(f, RegionsOf(f).batOffset + 8, (2 * kMiB) | 6); },
         imagemgm::kErrDamaged},
        {"two BAT entries naming one block",
         [&](std::string& f) {
             // Entry 1 becomes a copy of entry 0, so a write to one block of the disk would change
             // the other as well.
             SetLe64(f, RegionsOf(f).batOffset + 8, Le64(f, RegionsOf(f).batOffset));
         },
         imagemgm::kErrDamaged},
        {"partially present block without parent",
         [&](std::string& f) {
             // 6 | 7 is 7, the state of a block stored in part. The sectors it lacks would have to
             // come from a parent, and this disk has none.
             SetLe64(f, RegionsOf(f).batOffset, Le64(f, RegionsOf(f).batOffset) | 7);
         },
         imagemgm::kErrDamaged},
        {"has-parent bit without a locator",
         [&](std::string& f) { f[item(V::METADATA_TBL_ENTRY_GUID_FILE_PARAMS) + 4] = 2; },
         imagemgm::kErrDamaged},
        {"no signature", [](std::string& f) { f[0] = 'X'; }, api::kErrNotImplemented},
    };
    for (const auto& c : cases) {
        // Each case starts again from the good image, so damage does not add up.
        std::string f = base;
        c.edit(f);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        const std::string path = Path("bad.vhdx");
        ASSERT_TRUE(WriteFile(path, f));
        const std::string before = Sha(path);
        // The writable open matters most: it renews the headers of a valid image, and so has to
        // finish its checks before its first write. The hash taken above shows whether it did.
        for (uint32_t flags : {imagemgm::kOpenReadOnly, 0u}) {
            imagemgm::ImageDisk* bad = nullptr;
            EXPECT_EQ(Open(path, flags, &bad), c.expected) << c.what << " flags " << flags;
            EXPECT_EQ(bad, nullptr);
        }
        EXPECT_EQ(Sha(path), before) << c.what;
    }
}

// ---- headers and the data write GUID -----------------------------------------------

TEST_F(VhdxTest, WritableOpenRenewsFileGuidOnlyAndRepairsAHeader) {
    const std::string path = Path("h.vhdx");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(path, 64 * kMiB / 512, 2, &disk), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string f = ReadFile(path);
    // In a header the file write GUID is at byte 16 and the data write GUID at byte 32. Both are
    // noted here to see later which of them a writable open renews.
    const size_t h0 = ActiveHeader(f);
    const std::string fileGuid = f.substr(h0 + 16, 16);
    const std::string dataGuid = f.substr(h0 + 32, 16);
    // Damage the older copy.
    const size_t older = h0 == 0x20000 ? 0x10000 : 0x20000;
    // One flipped bit makes the stored checksum wrong, and it is left so. The newer copy stays
    // intact, so the image must still open from that one.
    f[older + 100] ^= 1;
    ASSERT_TRUE(WriteFile(path, f));
    const std::string damaged = Sha(path);
    ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    // The read-only open got by with the one good header and must not repair the other.
    EXPECT_EQ(Sha(path), damaged);

    ASSERT_EQ(Open(path, 0, &disk), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    f = ReadFile(path);
    // Both copies are checked, so the damaged one must have been rewritten, not just passed over.
    for (size_t h : {size_t{0x10000}, size_t{0x20000}}) {
        std::string copy = f.substr(h, 4096);
        const uint32_t sum = Le32(copy, 4);
        imtest::SetLe32(copy, 4, 0);
        EXPECT_EQ(V::CalulateCrc32cCheckSumm(copy.data(), 4096, nullptr, 0, 0), sum)
            << "header at " << h << " repaired";
    }
    // The active header is looked up again, because updating the headers may have moved that role
    // to the other copy.
    size_t h1 = ActiveHeader(f);
    EXPECT_NE(f.substr(h1 + 16, 16), fileGuid);
    // Children identify their parent by this GUID. If merely opening a parent for writing renewed
    // it, they would all refuse the parent although its bytes are unchanged.
    EXPECT_EQ(f.substr(h1 + 32, 16), dataGuid) << "no data was written";

    ASSERT_EQ(Open(path, 0, &disk), api::kOk);
    Write(disk, 0, Pattern(512, 1));
    Write(disk, 4096, Pattern(512, 2));
    ASSERT_EQ(disk->Close(), api::kOk);
    f = ReadFile(path);
    h1 = ActiveHeader(f);
    const std::string renewed = f.substr(h1 + 32, 16);
    // With the first real write it must change, so that children made earlier can tell that the
    // data is no longer what they were built on.
    EXPECT_NE(renewed, dataGuid);

    // A read-only open changes nothing.
    const std::string sha = Sha(path);
    ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    EXPECT_EQ(Sha(path), sha);
}

// ---- children -------------------------------------------------------------------------

TEST_F(VhdxTest, ChildWithoutCreationRecordTakesTheParentsValues) {
    const std::string parentPath = Path("p.vhdx");
    imagemgm::ImageDisk* parent = nullptr;
    // 48 MiB is 12288 sectors of 4096 bytes. A sector size other than 512 shows whether the child
    // copies the parent's value.
    ASSERT_EQ(Create(parentPath, 48 * kMiB / 4096, 2, &parent, 0, 4096), api::kOk);
    imagemgm::ImageInfo p;
    parent->GetInfo(&p);
    imagemgm::ImageDisk* child = nullptr;
    ASSERT_EQ(CreateChild(Path("c.vhdx"), parent, &child), api::kOk);
    imagemgm::ImageInfo c;
    child->GetInfo(&c);
    const imagemgm::VhdxFormatInfo cv = FormatOf(child);
    const imagemgm::VhdxFormatInfo pv = FormatOf(parent);
    EXPECT_EQ(cv.kind, 3u);
    // The block size is checked against 1 MiB itself and not against the parent's value, unlike
    // the sector sizes, the identifier and the disk size.
    EXPECT_EQ(cv.blockSize, kMiB);
    EXPECT_EQ(cv.logicalSectorSize, 4096u);
    EXPECT_EQ(cv.physicalSectorSize, pv.physicalSectorSize);
    EXPECT_EQ(std::memcmp(cv.page83, pv.page83, 16), 0);
    EXPECT_EQ(c.size, p.size);
    EXPECT_EQ(c.sectorSize, 4096u);
    ASSERT_EQ(child->Close(), api::kOk);
}

TEST_F(VhdxTest, ChildReadsParentAndItsWrites) {
    // A partial block is tracked per logical sector, so both sector sizes are run. The second
    // round creates its files over those of the first.
    for (uint32_t sectorSize : {512u, 4096u}) {
        const std::string parentPath = Path("p.vhdx");
        const std::string childPath = Path("c.vhdx");
        std::string expected;
        MakeFamily(parentPath, childPath, &expected, sectorSize);
        if (HasFatalFailure()) {
            return;
        }
        if (plat::testing::HaveTool("vhdiinfo")) {
            // libvhdi takes the child as a differencing image whose parent
            // linkage is the parent's data write GUID.
            std::string out;
            EXPECT_EQ(RunShell("vhdiinfo " + Quote(childPath), &out), 0) << out;
            EXPECT_NE(out.find("Differential"), std::string::npos) << out;
            const std::string p = ReadFile(parentPath);
            // The child keeps the parent's data write GUID as its linkage, so the text vhdiinfo
            // prints for the child has to equal the bytes in the parent's active header.
            const std::string linkage = GuidText(p.substr(ActiveHeader(p) + 32, 16));
            EXPECT_NE(out.find("Parent identifier\t: " + linkage), std::string::npos)
                << linkage << "\n"
                << out;
        } else if (plat::testing::ToolsRequired()) {
            ADD_FAILURE() << "vhdiinfo is not installed";
        }
        imagemgm::ImageDisk* child = nullptr;
        ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &child), api::kOk);
        ASSERT_NE(child->GetParent(), nullptr);
        EXPECT_TRUE(Read(child, 0, expected.size()) == expected) << sectorSize;
        // Reads that start and end inside sectors, across the edge between
        // what the child stores and what the parent does.
        for (uint64_t at : {kMiB + 8192 - 100, kMiB + 8192 + 4096 - 100, 3 * kMiB - 4096 - 7}) {
            // The first read takes 100 bytes from the parent and 500 from the child. The second
            // takes the child's last 100 and then 500 from the parent. The third starts 7 bytes
            // ahead of what the child stores.
            EXPECT_EQ(Read(child, at, 600), expected.substr(at, 600)) << sectorSize << " " << at;
        }
        // A write that starts and ends inside sectors of a partially
        // present block keeps the parent's bytes around it.
        ASSERT_EQ(child->Close(), api::kOk);
        ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
        const std::string odd = Pattern(700, 33);
        // Bytes 100 to 799 of block 2, whose last 4 KiB alone the child has stored so far. With
        // 512-byte sectors that is part of sector 0 and part of sector 1. The remainder of each
        // sector has to be filled from the parent before it is marked as stored.
        Write(child, 2 * kMiB + 100, odd);
        expected.replace(2 * kMiB + 100, odd.size(), odd);
        EXPECT_TRUE(Read(child, 0, expected.size()) == expected) << sectorSize;
        ASSERT_EQ(child->Close(), api::kOk);
        // Without its parent the child shows zeros where it stores nothing.
        ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents, &child),
                  api::kOk);
        // The parent's pattern lies at 40 MiB, so zeros here show that the parent was really left
        // out. Block 0, read next, is stored whole in the child and needs no parent.
        EXPECT_EQ(Read(child, 40 * kMiB, 4096), std::string(4096, '\0'));
        EXPECT_EQ(Read(child, 0, kMiB), expected.substr(0, kMiB));
        ASSERT_EQ(child->Close(), api::kOk);
    }
}

TEST_F(VhdxTest, ParentLinkage) {
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string expected;
    MakeFamily(parentPath, childPath, &expected);
    if (HasFatalFailure()) {
        return;
    }
    // Opened for writing but not written: the child keeps it.
    imagemgm::ImageDisk* disk = nullptr;
    // Such an open renews the file write GUID but not the data write GUID, and the child compares
    // the latter.
    ASSERT_EQ(Open(parentPath, 0, &disk), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_TRUE(Read(disk, 0, expected.size()) == expected);
    ASSERT_EQ(disk->Close(), api::kOk);

    // Written: the child refuses it, and opens without it.
    ASSERT_EQ(Open(parentPath, 0, &disk), api::kOk);
    // The child stores nothing at 60 MiB, yet one sector written there is enough: the linkage
    // stands for the parent as a whole and does not tell which range changed.
    Write(disk, 60 * kMiB, Pattern(512, 40));
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string sha = Sha(childPath);
    EXPECT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &disk), imagemgm::kErrUnusable);
    EXPECT_EQ(disk, nullptr);
    EXPECT_EQ(Open(childPath, 0, &disk), imagemgm::kErrUnusable);
    EXPECT_EQ(Sha(childPath), sha);
    // This disk stays open for the steps below, where the parent is connected to it by hand.
    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents, &disk), api::kOk);

    // Connected by hand, the changed parent is still refused unless forced.
    imagemgm::ImageDisk* parent = nullptr;
    ASSERT_EQ(Open(parentPath, imagemgm::kOpenReadOnly, &parent), api::kOk);
    disk->SetParent(parent);
    api::Result r = api::kOk;
    // SetParent itself reports nothing here, so the refusal shows at the first read that needs the
    // parent.
    Read(disk, 40 * kMiB, 512, &r);
    EXPECT_EQ(r, imagemgm::kErrUnusable);
    auto* vhdx = dynamic_cast<imagemgm::ImDiskVhdx*>(disk);
    ASSERT_NE(vhdx, nullptr);
    // The second argument forces the connection in spite of the changed GUID.
    EXPECT_EQ(vhdx->AttachParent(parent, true), api::kOk);
    // The bytes still match because the parent was changed at 60 MiB and not at 40.
    EXPECT_EQ(Read(disk, 40 * kMiB, kMiB), expected.substr(40 * kMiB, kMiB));
    ASSERT_EQ(disk->Close(), api::kOk);
}

// A parent written after a child took its data write GUID is refused, even
// when both happened while the parent stayed open.
TEST_F(VhdxTest, ParentWrittenAfterTheChildWasMadeInOneSession) {
    const std::string parentPath = Path("p.vhdx");
    imagemgm::ImageDisk* parent = nullptr;
    ASSERT_EQ(Create(parentPath, 16 * kMiB / 512, 2, &parent), api::kOk);
    ASSERT_EQ(parent->Close(), api::kOk);
    // Closing and opening again starts a new writing session, whose first write below renews the
    // data write GUID that the first child then takes over.
    ASSERT_EQ(Open(parentPath, 0, &parent), api::kOk);
    Write(parent, 0, Pattern(4096, 80));
    const std::string first = Path("c1.vhdx");
    const std::string second = Path("c2.vhdx");
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* child = nullptr;
    // The parent stays the caller's: the child is created, its path noted,
    // and the parent taken back before the child is closed.
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, first.c_str(), nullptr, 0, imagemgm::kFormatVhdx, 0,
                                        nullptr, parent, &child),
              api::kOk);
    // Without this, closing the child would close the parent too, and the test needs it open for
    // the next write.
    child->SetParent(nullptr);
    ASSERT_EQ(child->Close(), api::kOk);
    // The GUID was already renewed once in this session, but a child has taken it since, so this
    // write must renew it again. If it were renewed just once per open, the first child would go
    // on accepting changed data.
    Write(parent, 8192, Pattern(4096, 81));  // after the first child was made
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, second.c_str(), nullptr, 0, imagemgm::kFormatVhdx,
                                        0, nullptr, parent, &child),
              api::kOk);
    child->SetParent(nullptr);
    ASSERT_EQ(child->Close(), api::kOk);
    ASSERT_EQ(parent->Close(), api::kOk);
    EXPECT_EQ(Open(first, imagemgm::kOpenReadOnly, &child), imagemgm::kErrUnusable);
    // The second child was made after the last write, so its linkage fits the parent as it was
    // closed.
    ASSERT_EQ(Open(second, imagemgm::kOpenReadOnly, &child), api::kOk);
    EXPECT_EQ(Read(child, 8192, 4096), Pattern(4096, 81));
    ASSERT_EQ(child->Close(), api::kOk);
}

TEST_F(VhdxTest, IncompatibleParentRefused) {
    // Same size, another logical sector size.
    const std::string a = Path("a.vhdx");
    const std::string b = Path("b.vhdx");
    imagemgm::ImageDisk* pa = nullptr;
    imagemgm::ImageDisk* pb = nullptr;
    // Both disks hold 64 MiB, so the byte size cannot be what sets them apart.
    ASSERT_EQ(Create(a, 64 * kMiB / 512, 2, &pa), api::kOk);
    ASSERT_EQ(Create(b, 64 * kMiB / 4096, 2, &pb, 0, 4096), api::kOk);
    imagemgm::ImageDisk* child = nullptr;
    ASSERT_EQ(CreateChild(Path("c.vhdx"), pa, &child), api::kOk);
    auto* vhdx = dynamic_cast<imagemgm::ImDiskVhdx*>(child);
    ASSERT_NE(vhdx, nullptr);
    // Starts as true so that the false expected below has to come from the call.
    bool compatible = true;
    ASSERT_EQ(vhdx->ValidateCompatibilityOfMetadataOfParentToConnect(pb, &compatible), api::kOk);
    EXPECT_FALSE(compatible);
    // Even with the parent disk at hand the link is refused, so an unfitting parent never gets
    // into the file.
    EXPECT_EQ(child->SetParentLink(b.c_str(), pb), api::kErrInvalid);
    // The caller's own parent of another geometry is connected but not read.
    imagemgm::ImageDisk* old = child->GetParent();
    child->SetParent(pb);
    EXPECT_TRUE(m_env.Logged("incompatible metadata"));
    api::Result r = api::kOk;
    Read(child, 0, 512, &r);
    EXPECT_EQ(r, imagemgm::kErrUnusable);
    child->SetParent(old);
    ASSERT_EQ(child->Close(), api::kOk);
    ASSERT_EQ(pb->Close(), api::kOk);
}

TEST_F(VhdxTest, VhdParentOpensWithWarning) {
    const std::string parentPath = Path("p.vhd");
    const std::string childPath = Path("c.vhdx");
    imagemgm::ImageParam param = Param();
    imagemgm::ImageCreationInfo info = {};
    info.size = 32 * kMiB / 512;
    imagemgm::VhdFormatInfo v = {};
    v.kind = 1;
    std::memcpy(&info.format, &v, sizeof v);
    imagemgm::ImageDisk* parent = nullptr;
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, parentPath.c_str(), nullptr, 0,
                                        imagemgm::kFormatVhd, 0, &info, nullptr, &parent),
              api::kOk);
    // The parent is filled from end to end, so a sector wrongly read as zeros would show anywhere
    // on the disk.
    std::string expected = Pattern(32 * kMiB, 50);
    Write(parent, 0, expected);
    imagemgm::ImageDisk* child = nullptr;
    ASSERT_EQ(CreateChild(childPath, parent, &child), api::kOk);
    const std::string mine = Pattern(3000, 51);
    // 3000 bytes from offset 17 start and end inside sectors: they stop at byte 3017, within the
    // sixth. The rest of those sectors has to come from the VHD parent.
    Write(child, 5 * kMiB + 17, mine);
    expected.replace(5 * kMiB + 17, mine.size(), mine);
    ASSERT_EQ(child->Close(), api::kOk);
    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &child), api::kOk);
    EXPECT_TRUE(m_env.Logged("Warning: Opened VHDX disk with non-VHDX parent."));
    EXPECT_TRUE(Read(child, 0, expected.size()) == expected);
    ASSERT_EQ(child->Close(), api::kOk);
    // Connected by hand it is taken too, with its warning.
    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents, &child),
              api::kOk);
    ASSERT_EQ(Open(parentPath, imagemgm::kOpenReadOnly, &parent), api::kOk);
    // A VHD has no VHDX data write GUID to compare, so the connection is accepted with the warning
    // and the reads below go through.
    child->SetParent(parent);
    EXPECT_TRUE(m_env.Logged("Warning: User explicitly connected as parent non-VHDX disk."));
    EXPECT_TRUE(Read(child, 0, expected.size()) == expected);
    ASSERT_EQ(child->Close(), api::kOk);
}

// Parent paths are outside input: only a regular file that is not already
// in the chain is opened.
TEST_F(VhdxTest, LocatorPathsThatAreNotOpened) {
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string expected;
    MakeFamily(parentPath, childPath, &expected);
    if (HasFatalFailure()) {
        return;
    }
    const std::string cut = Path("x.vhdx");
    // A device, the image itself, a folder.
    for (const std::string& target : {std::string("/dev/zero"), cut, m_dir.path()}) {
        // A fresh copy of the child per round, so each target replaces the same original link.
        ASSERT_EQ(RunShell("cp " + Quote(childPath) + " " + Quote(cut)), 0);
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Open(cut, imagemgm::kOpenNoParents, &disk), api::kOk);
        // With no parent disk given, the path is stored as it stands and the call succeeds for
        // targets like these. It is the open below that has to turn them down.
        ASSERT_EQ(disk->SetParentLink(target.c_str(), nullptr), api::kOk);
        ASSERT_EQ(disk->Close(), api::kOk);
        // Each target would do harm if followed: the device has no end, the image would become its
        // own parent, and a folder is no image.
        EXPECT_EQ(Open(cut, imagemgm::kOpenReadOnly, &disk), imagemgm::kErrNoParent) << target;
        EXPECT_EQ(disk, nullptr);
    }
}

// ---- allocation queries -------------------------------------------------------------

TEST_F(VhdxTest, ZeroBlocksAreNotStored) {
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string expected;
    MakeFamily(parentPath, childPath, &expected);
    if (HasFatalFailure()) {
        return;
    }
    // Block 0 of the child (fully written) and block 40 (absent; the
    // parent has data there) become zero blocks.
    std::string f = ReadFile(childPath);
    const Layout l = RegionsOf(f);
    // State 2 marks a zero block. The entry no longer names a place in the file, so the block's
    // old bytes stay there unreferenced. The BAT carries no checksum that would have to follow.
    SetLe64(f, l.batOffset, 2);
    // Block 40 is entry 40: with 1 MiB blocks and 512-byte sectors a bitmap entry comes after 4096
    // data entries at the earliest.
    SetLe64(f, l.batOffset + 40 * 8, 2);
    ASSERT_TRUE(WriteFile(childPath, f));
    imagemgm::ImageDisk* child = nullptr;
    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &child), api::kOk);
    uint64_t run = 0;
    bool allocated = true;
    // A zero block counts as not allocated although it hides the parent, and the run must still
    // span the whole block.
    ASSERT_EQ(child->GetAllocRange(0, kMiB / 512, 0, &run, &allocated), api::kOk);
    EXPECT_FALSE(allocated);
    EXPECT_EQ(run, kMiB / 512);
    // Sector 2048 + 16 is at 1 MiB + 8192, where the family's child wrote 4096 bytes, which is
    // these eight sectors.
    ASSERT_EQ(child->GetAllocRange(kMiB / 512 + 16, 8, 0, &run, &allocated), api::kOk);
    EXPECT_TRUE(allocated) << "a sector the child stores";
    ASSERT_EQ(child->GetAllocRange(kMiB / 512, 16, 0, &run, &allocated), api::kOk);
    EXPECT_FALSE(allocated) << "a sector of a partial block it does not store";
    EXPECT_EQ(run, 16u);
    // Zero blocks read zeros, not the parent.
    EXPECT_EQ(Read(child, 40 * kMiB, kMiB), std::string(kMiB, '\0'));
    EXPECT_EQ(Read(child, 0, 4096), std::string(4096, '\0'));
    ASSERT_EQ(child->Close(), api::kOk);
}

// ---- detaching --------------------------------------------------------------------------

TEST_F(VhdxTest, DetachKeepsTheBytes) {
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string expected;
    MakeFamily(parentPath, childPath, &expected);
    if (HasFatalFailure()) {
        return;
    }
    // Without its parent it is refused, with nothing written.
    imagemgm::ImageDisk* child = nullptr;
    ASSERT_EQ(Open(childPath, imagemgm::kOpenNoParents, &child), api::kOk);
    const std::string sha = Sha(childPath);
    // Detaching has to bring the parent's bytes into the child. With the parent not connected they
    // cannot be had, so the call must fail before its first write.
    EXPECT_EQ(child->SetParentLink(nullptr, nullptr), api::kErrInvalid);
    ASSERT_EQ(child->Close(), api::kOk);
    EXPECT_EQ(Sha(childPath), sha);

    ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
    ASSERT_EQ(child->SetParentLink(nullptr, nullptr), api::kOk);
    // Read through the same open disk, so what it keeps in memory has to follow the change as
    // well.
    EXPECT_TRUE(Read(child, 0, expected.size()) == expected);
    // Still writable, now as a dynamic image.
    const std::string more = Pattern(1000, 60);
    // Neither file of the family stores anything at 20 MiB, so the write allocates a new block,
    // which here must work without a parent.
    Write(child, 20 * kMiB + 10, more);
    expected.replace(20 * kMiB + 10, more.size(), more);
    ASSERT_EQ(child->Close(), api::kOk);
    // The parent file is replaced by text that is no image. Had the detached disk kept any tie to
    // it, the open or the reads below would fail.
    ASSERT_TRUE(plat::testing::WriteFile(Path("p.vhdx"), "gone"));  // no parent to lean on

    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &child), api::kOk);
    EXPECT_EQ(child->GetNumberOfParentPaths(), 0u);
    EXPECT_EQ(FormatOf(child).kind, 0u);
    EXPECT_TRUE(Read(child, 0, expected.size()) == expected);
    ASSERT_EQ(child->Close(), api::kOk);

    if (plat::testing::HaveTool("qemu-img")) {
        const std::string raw = Path("e.raw");
        ASSERT_TRUE(WriteFile(raw, expected));
        std::string out;
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(childPath), &out), 0) << out;
        // The exit code is 0 when the two disks hold the same bytes, so qemu's own reading is held
        // against `expected`, without going through our reader.
        EXPECT_EQ(RunShell("qemu-img compare -f raw -F vhdx " + Quote(raw) + " " + Quote(childPath),
                           &out),
                  0)
            << out;
    } else {
        ORV_TOOL_MISSING("qemu-img is not installed");
    }
}

TEST_F(VhdxTest, RelinkToAnotherPath) {
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string expected;
    MakeFamily(parentPath, childPath, &expected);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(RunShell("mv " + Quote(parentPath) + " " + Quote(Path("moved.vhdx"))), 0);
    imagemgm::ImageDisk* child = nullptr;
    // The stored path now leads nowhere, which gives kErrNoParent. A parent that is found but has
    // changed gives kErrUnusable instead.
    EXPECT_EQ(Open(childPath, 0, &child), imagemgm::kErrNoParent);
    ASSERT_EQ(Open(childPath, imagemgm::kOpenNoParents, &child), api::kOk);
    imagemgm::ImageDisk* parent = nullptr;
    ASSERT_EQ(Open(Path("moved.vhdx"), imagemgm::kOpenReadOnly, &parent), api::kOk);
    // With the parent passed in, its data write GUID is recorded together with the path, which is
    // what lets the next open accept it.
    ASSERT_EQ(child->SetParentLink(Path("moved.vhdx").c_str(), parent), api::kOk);
    // Linking does not hand the parent over, so the test still closes it. This differs from
    // SetParent, after which the child closes it.
    ASSERT_EQ(parent->Close(), api::kOk);
    ASSERT_EQ(child->Close(), api::kOk);
    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &child), api::kOk);
    EXPECT_TRUE(Read(child, 0, expected.size()) == expected);
    ASSERT_EQ(child->Close(), api::kOk);
    // A grandchild made before the link changed no longer takes the child.
    ASSERT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &child), api::kOk);
    imagemgm::ImageDisk* grandchild = nullptr;
    // The grandchild records the child's data write GUID as it is at this moment. Its Close closes
    // the whole chain.
    ASSERT_EQ(CreateChild(Path("g.vhdx"), child, &grandchild), api::kOk);
    ASSERT_EQ(grandchild->Close(), api::kOk);
    ASSERT_EQ(Open(Path("g.vhdx"), imagemgm::kOpenReadOnly, &grandchild), api::kOk);
    // Nothing was written to the grandchild, so this read passes through three files to reach the
    // parent's data.
    EXPECT_TRUE(Read(grandchild, 0, expected.size()) == expected);
    ASSERT_EQ(grandchild->Close(), api::kOk);
    ASSERT_EQ(Open(childPath, imagemgm::kOpenNoParents, &child), api::kOk);
    ASSERT_EQ(Open(Path("moved.vhdx"), imagemgm::kOpenReadOnly, &parent), api::kOk);
    // The path and the parent are the same as before, but setting a link still counts as a change
    // of the child's data and renews its data write GUID. The grandchild's linkage no longer fits.
    ASSERT_EQ(child->SetParentLink(Path("moved.vhdx").c_str(), parent), api::kOk);
    ASSERT_EQ(parent->Close(), api::kOk);
    ASSERT_EQ(child->Close(), api::kOk);
    EXPECT_EQ(Open(Path("g.vhdx"), imagemgm::kOpenReadOnly, &grandchild), imagemgm::kErrUnusable);
    // A link without a parent disk records no linkage: the parent is then
    // refused.
    ASSERT_EQ(Open(childPath, imagemgm::kOpenNoParents, &child), api::kOk);
    ASSERT_EQ(child->SetParentLink(Path("moved.vhdx").c_str(), nullptr), api::kOk);
    ASSERT_EQ(child->Close(), api::kOk);
    EXPECT_EQ(Open(childPath, imagemgm::kOpenReadOnly, &child), imagemgm::kErrUnusable);
}

// ---- cuts ------------------------------------------------------------------------------

// A link rewritten in logged mode, cut after each of its writes: the
// writable open that follows replays what is pending, and the image names
// the old parent or the new one, whole, and reads the same.
TEST_F(VhdxTest, CutRelinkInLoggedMode) {
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string expected;
    MakeFamily(parentPath, childPath, &expected);
    if (HasFatalFailure()) {
        return;
    }
    // A copy of the parent is the same parent under a longer name.
    const std::string other = Path("another-parent-name.vhdx");
    // The copy carries the same data write GUID, so the child accepts it in place of the original,
    // whichever of the two names is in the file after the cut.
    ASSERT_EQ(RunShell("cp " + Quote(parentPath) + " " + Quote(other)), 0);
    const std::string cut = Path("cut.vhdx");
    int pending = 0;
    int finished = 0;
    // Cuts after write 1, then 2, and so on, until a run ends before its k-th write. That run did
    // all the work and ends the loop. The upper limit stops the loop if this never happens.
    for (int k = 1; k < 400 && finished == 0; ++k) {
        ASSERT_EQ(RunShell("cp " + Quote(childPath) + " " + Quote(cut)), 0);
        const int rc = RunCut(k, [&](imagemgm::ImageParam* param) {
            // The old parent is not opened, as just the link is rewritten. The new one is opened
            // through the same record and for reading, so it adds no writes to the count.
            return OpenAndDo(param, cut, imagemgm::kOpenVhdxLogged | imagemgm::kOpenNoParents,
                             [&](imagemgm::ImageDisk* disk) {
                                 imagemgm::ImageDisk* parent = nullptr;
                                 api::Result r = imagemgm::OpenImageDisk(
                                     param, imagemgm::kAllFormats, other.c_str(),
                                     imagemgm::kOpenReadOnly, nullptr, 0, &parent);
                                 if (r == api::kOk) {
                                     r = disk->SetParentLink(other.c_str(), parent);
                                     parent->Close();
                                 }
                                 return r;
                             });
        });
        ASSERT_TRUE(rc == 99 || rc == 0) << "k " << k << " rc " << rc;
        finished = rc == 0 ? k : 0;
        // Has to come before the writable open below, which replays the log and leaves nothing to
        // refuse.
        pending += RefusesPendingLog(cut) ? 1 : 0;
        imagemgm::ImageDisk* disk = nullptr;
        // The parents are opened here as well, so this also shows that the stored path and the
        // stored linkage belong together.
        ASSERT_EQ(Open(cut, 0, &disk), api::kOk) << "cut after " << k;
        ASSERT_EQ(disk->GetNumberOfParentPaths(), 1u) << k;
        const std::string named = disk->GetParentPath(0);
        EXPECT_TRUE(named == parentPath || named == other) << k << " " << named;
        if (finished != 0) {
            // After a full run the old name is no longer an acceptable outcome.
            EXPECT_EQ(named, other);
        }
        EXPECT_TRUE(Read(disk, 0, expected.size()) == expected) << "cut after " << k;
        ASSERT_EQ(disk->Close(), api::kOk);
        EXPECT_FALSE(RefusesPendingLog(cut)) << "the writable open replayed the log, k " << k;
    }
    // Without these two checks the test could pass having proved little: the loop might never
    // reach a full run, or no cut might have hit the moment when a log was waiting.
    EXPECT_NE(finished, 0);
    EXPECT_GT(pending, 0) << "some cut left a log to replay";
}

// Detaching in logged mode, cut after each write: the image is the child
// still or the detached one, and reads the same either way.
TEST_F(VhdxTest, CutDetachInLoggedMode) {
    const std::string parentPath = Path("p.vhdx");
    const std::string childPath = Path("c.vhdx");
    std::string expected;
    MakeFamily(parentPath, childPath, &expected);
    if (HasFatalFailure()) {
        return;
    }
    const std::string cut = Path("cut.vhdx");
    int finished = 0;
    int pending = 0;
    for (int k = 1; k < 400 && finished == 0; ++k) {
        ASSERT_EQ(RunShell("cp " + Quote(childPath) + " " + Quote(cut)), 0);
        const int rc = RunCut(k, [&](imagemgm::ImageParam* param) {
            // Unlike the relink test, the parent is opened here, because detaching copies its
            // bytes into the child.
            return OpenAndDo(param, cut, imagemgm::kOpenVhdxLogged, [](imagemgm::ImageDisk* disk) {
                return disk->SetParentLink(nullptr, nullptr);
            });
        });
        ASSERT_TRUE(rc == 99 || rc == 0) << "k " << k << " rc " << rc;
        finished = rc == 0 ? k : 0;
        pending += RefusesPendingLog(cut) ? 1 : 0;
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Open(cut, 0, &disk), api::kOk) << "cut after " << k;
        const uint32_t paths = disk->GetNumberOfParentPaths();
        // No parent path at all, or the one original path: a half-removed link counts as a
        // failure.
        EXPECT_TRUE(paths == 0 || (paths == 1 && disk->GetParentPath(0) == parentPath)) << k;
        // What the file names and what was opened have to agree, so a detached image must not have
        // a parent connected, nor a child lack one.
        EXPECT_EQ(paths == 0, disk->GetParent() == nullptr) << k;
        if (finished != 0) {
            EXPECT_EQ(paths, 0u);
        }
        // A detached image must already hold the parent's bytes. If the link were dropped before
        // the copied blocks were recorded, some cut would show zeros here.
        EXPECT_TRUE(Read(disk, 0, expected.size()) == expected) << "cut after " << k;
        ASSERT_EQ(disk->Close(), api::kOk);
        EXPECT_FALSE(RefusesPendingLog(cut)) << "the writable open replayed the log, k " << k;
    }
    EXPECT_NE(finished, 0);
    EXPECT_GT(pending, 0);
}

// Without logged mode, a write that allocates blocks never leaves a BAT
// entry that points past the file, and every sector reads old or new.
TEST_F(VhdxTest, CutBlockAllocatingWrite) {
    const std::string base = Path("base.vhdx");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(base, 8 * kMiB / 512, 2, &disk, kMiB), api::kOk);
    const std::string first = Pattern(kMiB, 70);
    Write(disk, 0, first);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string before(8 * kMiB, '\0');
    before.replace(0, first.size(), first);
    std::string after = before;
    const std::string blob = Pattern(kMiB + kMiB / 2, 71);
    // The write covers 2 MiB + 4 KiB to 3.5 MiB + 4 KiB, so it takes new blocks 2 and 3 and fills
    // neither of them.
    const uint64_t at = 2 * kMiB + 4096;
    after.replace(at, blob.size(), blob);
    const std::string cut = Path("cut.vhdx");
    int finished = 0;
    for (int k = 1; k < 100 && finished == 0; ++k) {
        ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(cut)), 0);
        const int rc = RunCut(k, [&](imagemgm::ImageParam* param) {
            return OpenAndDo(param, cut, 0, [&](imagemgm::ImageDisk* d) {
                size_t done = 0;
                return d->WriteBytes(at, blob.data(), blob.size(), done, 0);
            });
        });
        ASSERT_TRUE(rc == 99 || rc == 0) << "k " << k << " rc " << rc;
        finished = rc == 0 ? k : 0;
        const std::string f = ReadFile(cut);
        // The file is inspected before our code opens it, so the entries are seen as the cut left
        // them.
        const Layout l = RegionsOf(f);
        // Eight blocks of 1 MiB are entries 0 to 7, as no bitmap entry comes that early.
        for (uint64_t b = 0; b < 8; ++b) {
            const uint64_t e = Le64(f, l.batOffset + b * 8);
            if ((e & 7) == 6) {
                // An entry of 5 MiB | 6, for example, requires a file of at least 6 MiB. The file
                // must thus have grown before the entry is written, or a cut between the two would
                // leave an image that is refused at open.
                EXPECT_LE((e & ~uint64_t{0xFFFFF}) + kMiB, f.size()) << "cut after " << k;
            }
        }
        // Opened for reading, so the check looks at the state the cut left behind and not at one
        // that a writable open has changed.
        ASSERT_EQ(Open(cut, imagemgm::kOpenReadOnly, &disk), api::kOk) << "cut after " << k;
        // `before` and `after` differ just in the written range, so outside it a sector has one
        // permitted value and inside it two. This mode promises no more than that: a cut may leave
        // the write done in part.
        imtest::ExpectSectorsOldOrNew(Read(disk, 0, 8 * kMiB), before, after,
                                      "cut after " + std::to_string(k));
        ASSERT_EQ(disk->Close(), api::kOk);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_NE(finished, 0);
}

}  // namespace
