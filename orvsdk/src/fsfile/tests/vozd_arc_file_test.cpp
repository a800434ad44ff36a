// The file on a volume and its write-back window over FAT images that
// mkfs.fat made: what the engine's own FAT driver writes through it mtools
// reads back, what mcopy put there it reads, fsck.fat finds the volume
// clean, and a device cut during the writes leaves a repairable volume.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/na_file.h"
#include "archive/rwbuf.h"
#include "core/api/result_codes.h"
#include "engine_model.h"
#include "enginetest/file_device.h"
#include "stub1/arc/vozd_file.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using enginefile_test::EngineModel;
using enginefile_test::TestPart;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;

// The bytes depend on n and seed alone, so a test can build the same data again instead of keeping
// a copy. A shorter pattern is a prefix of a longer one with the same seed.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The multiplier is odd, so with 32-bit wrap-around no two seeds start from the same state,
    // and the + 1 keeps seed 0 from starting at zero.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of a generator that wraps at a power of two repeat quickly (bit 0 just
        // alternates), so each byte comes from bits 16 to 23.
        s[i] = char(x >> 16);
    }
    return s;
}

// Builds the front part of a shell command and leaves it open, so the caller appends a space and
// the "::" names. With "mcopy -o" the result is MTOOLS_SKIP_CHECK=1 mcopy -o -i and the quoted
// image. The assignment stands before the command, so it holds for that one command only.
std::string Mtools(const std::string& image, const std::string& args) {
    return "MTOOLS_SKIP_CHECK=1 " + args + " -i " + Quote(image);
}

// What mtype prints of a file; false when it cannot.
bool Mtype(const std::string& image, const std::string& name, std::string* data) {
    return RunShellStdout(Mtools(image, "mtype") + " " + Quote("::" + name), data) == 0;
}

// The size mdir lists for one file, -1 when it lists none: the total of
// its summary line ("1 file 1 004 bytes").
int64_t MdirSize(const std::string& image, const std::string& name) {
    // With "1 file 1 004 bytes" the scan starts at " file ", behind the count of files, so the
    // digits collected are 1, 0, 0, 4 and the result is 1004. The blanks that group the thousands
    // are skipped like any other character that is no digit.
    std::string out;
    if (RunShellStdout(Mtools(image, "mdir") + " " + Quote("::" + name), &out) != 0) {
        return -1;
    }
    // The first " bytes" belongs to the total of the files; a later one may count the free space.
    // The search for " file " then runs backwards from there, which keeps a file name earlier in
    // the listing from matching. A summary of several files says "files", does not match, and
    // gives -1.
    const size_t at = out.find(" bytes");
    const size_t files = out.rfind(" file ", at);
    if (at == std::string::npos || files == std::string::npos) {
        return -1;
    }
    std::string digits;
    for (size_t i = files; i < at; ++i) {
        if (out[i] >= '0' && out[i] <= '9') {
            digits += out[i];
        }
    }
    return digits.empty() ? -1 : std::stoll(digits);
}

bool FsckClean(const std::string& image, std::string* out) {
    // The exit status alone does not decide: a report that something "will be" changed, or a
    // remark on the free cluster summary, also counts as not clean. With -n the image stays as it
    // is, so the check can run before other reads. The command must come first in the condition,
    // because it fills the text that the two searches look through, and callers print that text on
    // failure.
    return RunShell("fsck.fat -n " + Quote(image) + " 2>&1", out) == 0 &&
           out->find("will be") == std::string::npos &&
           out->find("Free cluster summary") == std::string::npos;
}

// Both sides of a comparison go through the same scratch file, one after the other, and each call
// overwrites it. Comparing digests keeps a failure message short where the data is hundreds of
// kilobytes.
std::string Sha256Text(const std::string& dir, const std::string& data) {
    const std::string path = dir + "/sha.in";
    plat::testing::WriteFile(path, data);
    return Sha256Of(path);
}

// A FAT image made by mkfs.fat, mounted by the library through a device
// over the image file.
class FatVolume : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype", "mdir", "mcopy", "mmd");
        // Shutting the library down before starting it gives each test a fresh start, whatever ran
        // earlier in the same process.
        VOZDDone(true);
        ASSERT_EQ(VOZDInit(nullptr), 0u);
        m_image = m_dir / "fat.img";
        // Two 512-byte sectors make a cluster of 1 KiB, so the 8 MiB volume has about 8000
        // clusters, which is within the range of FAT16.
        ASSERT_TRUE(MakeImage(m_image, "-F 16 -s 2", 512));
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, false);
        ASSERT_TRUE(m_device->ok());
    }
    void TearDown() override {
        // The device is null when SetUp stopped early or when a test gave it up and worked on
        // devices of its own. Otherwise the library has to drop the volume first, since it works
        // through this pointer until then. After a test that called Unmount this is a second call
        // for the same device.
        if (m_device != nullptr) {
            VOZDInformRWBlockDestroy(m_device.get());
        }
        m_device.reset();
        VOZDDone(true);
    }

    // The old image has to go first, because mkfs.fat -C creates the file itself and refuses one
    // that exists. The size argument counts blocks of 1 KiB, so the image is 8 MiB for every
    // sector size: 16384 sectors of 512 bytes or 2048 of 4096.
    bool MakeImage(const std::string& path, const std::string& options, uint32_t sector) {
        return RunShell("rm -f " + Quote(path) + " && mkfs.fat -C " + options + " -S " +
                        std::to_string(sector) + " -n VOZD " + Quote(path) + " 8192 >/dev/null") ==
               0;
    }
    // The library lets go of the volume, so that the tools see everything.
    void Unmount() { VOZDInformRWBlockDestroy(m_device.get()); }
    // Returns the data on success and an empty string on failure, so a caller can compare the
    // result or test it for being empty; empty data would look like a failure. It changes the
    // image without the library knowing, so the tests call it before they open a file or make a
    // folder through the library. The -o lets mcopy replace an existing file without asking.
    std::string Put(const std::string& name, const std::string& data) {
        const std::string source = m_dir / "put.bin";
        plat::testing::WriteFile(source, data);
        return RunShell(Mtools(m_image, "mcopy -o") + " " + Quote(source) + " " +
                        Quote("::" + name)) == 0
                   ? data
                   : std::string();
    }

    plat::testing::TempDir m_dir;
    std::string m_image;
    std::unique_ptr<testing_dev::FileDevice> m_device;
};

// The volume file without its window, as the window sees it.
class BareFile : public FatVolume {
protected:
    void SetUp() override {
        FatVolume::SetUp();
        // A failed ASSERT or a skip in the base SetUp returns from that function only, so it has
        // to be checked here before the device is used.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_EQ(m_file.Create(m_device.get()), 0u);
    }
    void TearDown() override {
        // The file closes while its device still exists; the base class then unmounts the volume
        // and destroys the device.
        m_file.CloseFile();
        FatVolume::TearDown();
    }
    CArcVozdFile m_file;
};

TEST_F(BareFile, OpensByModeAndExactAccessWord) {
    ASSERT_EQ(Put("/OLD.TXT", "old data"), "old data");
    // Each row goes through the same steps. A refused mode or access word must give kNaFail
    // exactly, unlike a missing file, for which the library's own code comes back.
    struct Case {
        uint32_t mode, access;
        bool opens;
    } cases[] = {
        {kNaCreate, kNaReadWrite, true},
        {kNaOpenExisting, kNaRead, true},
        {kNaOpenExisting, kNaWrite, true},
        {kNaOpenExisting, kNaReadWrite, true},
        // The window takes the padding bit off; the file compares exactly.
        {kNaOpenExisting, kNaRead | kNaPadToUnit, false},
        {kNaOpenExisting, kNaReadWrite | kNaPadToUnit, false},
        {kNaOpenExisting, 0, false},
        {0, kNaRead, false},
        {3, kNaReadWrite, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " access " << std::hex << c.access);
        // The creating row gets a name of its own, so that OLD.TXT still holds "old data" when
        // mtype reads it at the end.
        const std::string path = c.mode == kNaCreate ? "/new.txt" : "/OLD.TXT";
        EXPECT_EQ(m_file.OpenCreateFile(path.c_str(), c.mode, c.access, 0), c.opens ? 0 : kNaFail);
        EXPECT_EQ(m_file.IsOpen(), c.opens);
        uint64_t t = 0;
        EXPECT_EQ(m_file.GetFileTimes(&t, nullptr, nullptr) == 0, c.opens)
            << "the times need the stored path of an open file";
        // This runs after the refused opens too: closing when nothing is open has to succeed and
        // leave the object ready for the next row.
        EXPECT_EQ(m_file.CloseFile(), 0u);
    }
    EXPECT_EQ(m_file.OpenCreateFile(nullptr, kNaCreate, kNaReadWrite, 0), kNaFail);
    const uint32_t missing = m_file.OpenCreateFile("/none.txt", kNaOpenExisting, kNaRead, 0);
    EXPECT_NE(missing, 0u);
    EXPECT_NE(missing, kNaFail) << "the library's own code";
    EXPECT_FALSE(m_file.IsOpen());

    // A file opened for reading only refuses every change.
    ASSERT_EQ(m_file.OpenCreateFile("/OLD.TXT", kNaOpenExisting, kNaRead, 0), 0u);
    // Each of these would leave a trace if it got through: another first byte, a longer file or a
    // length of 2. The comparison after the unmount would show any of them.
    EXPECT_EQ(m_file.WriteFile("x", 1), api::kErrReadOnly);
    EXPECT_EQ(m_file.WriteFileEx("x", 1, 3), api::kErrReadOnly);
    EXPECT_EQ(m_file.SetFileSize(2), api::kErrReadOnly);
    EXPECT_EQ(m_file.CloseFile(), 0u);
    Unmount();
    std::string data;
    ASSERT_TRUE(Mtype(m_image, "/OLD.TXT", &data));
    EXPECT_EQ(data, "old data");
}

TEST_F(BareFile, OffsetTransfersAndTheHandlePosition) {
    const std::string data = Pattern(200, 1);
    ASSERT_EQ(m_file.OpenCreateFile("/pos.bin", kNaCreate, kNaReadWrite, 0), 0u);
    ASSERT_EQ(m_file.WriteFile(data.data(), 200), 0u);
    EXPECT_EQ(m_file.GetFilePointer(), 200u);
    EXPECT_EQ(m_file.GetFileSize(), 200u);
    EXPECT_EQ(m_file.LastStatus(), 0u);
    // Nothing to move: no call and no change.
    EXPECT_EQ(m_file.WriteFile(nullptr, 5), 0u);
    EXPECT_EQ(m_file.WriteFile(data.data(), 0), 0u);
    EXPECT_EQ(m_file.ReadFile(nullptr, 5), 0u);
    EXPECT_EQ(m_file.GetFilePointer(), 200u);

    char back[64] = {};
    ASSERT_EQ(m_file.SetFilePointer(7), 0u);
    // The position is first moved to 7, so the 110 checked below can only come from the read
    // itself: offset 100 plus 10 bytes.
    ASSERT_EQ(m_file.ReadFileEx(back, 10, 100), 0u);
    EXPECT_EQ(std::string(back, 10), data.substr(100, 10));
    EXPECT_EQ(m_file.GetFilePointer(), 110u) << "a read leaves the position after its data";

    ASSERT_EQ(m_file.SetFilePointer(7), 0u);
    ASSERT_EQ(m_file.WriteFileEx("ABCDEFGHIJ", 10, 100), 0u);
    EXPECT_EQ(m_file.GetFilePointer(), 7u) << "an offset write puts the position back";
    uint32_t count = 0;
    // Bytes 200 to 203 lie just past the end, so this write grows the file from 200 to 204, and
    // still the position goes back to 7.
    ASSERT_EQ(m_file.WriteFileEx("tail", 4, 200, &count), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(m_file.GetFilePointer(), 7u);
    EXPECT_EQ(m_file.GetFileSize(), 204u);

    // Short reads: the counted form tells, the uncounted one fails.
    count = 0;
    // The file ends at 204, so a read of 50 at 180 finds 24 bytes. With a count pointer that is a
    // success; without one the caller could not learn of the missing 26, so it is an error.
    EXPECT_EQ(m_file.ReadFileEx(back, 50, 180, &count), 0u);
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(m_file.ReadFileEx(back, 50, 180), api::kErrRead);
    ASSERT_EQ(m_file.SetFilePointer(190), 0u);
    EXPECT_EQ(m_file.ReadFile(back, 50), api::kErrRead);

    // A smaller size keeps a position before the new end.
    ASSERT_EQ(m_file.SetFilePointer(20), 0u);
    EXPECT_EQ(m_file.SetFileSize(150), 0u);
    EXPECT_EQ(m_file.GetFileSize(), 150u);
    EXPECT_EQ(m_file.GetFilePointer(), 20u);
    const uint64_t limit = m_file.GetMaxFileSize();
    EXPECT_GT(limit, 0u);
    EXPECT_LT(limit, uint64_t{1} << 32) << "FAT holds files below 4 GiB";
    // Zero is what this query returns when it fails, as the check after the close shows, so an
    // open file with data must give something else.
    EXPECT_NE(m_file.GetFileVolumeOffset(), 0u);
    EXPECT_EQ(m_file.LastStatus(), 0u);
    VOZD::FileInfo info{};
    EXPECT_EQ(m_file.GetFileObjInfo(&info), 0u);
    EXPECT_EQ(info.dataSize, 150u);
    EXPECT_EQ(m_file.CloseFile(), 0u);

    // Without a file the queries fail and say why.
    EXPECT_EQ(m_file.GetFileSize(), kNaBadSize);
    EXPECT_NE(m_file.LastStatus(), 0u);
    EXPECT_EQ(m_file.GetFilePointer(), kNaBadSize);
    EXPECT_EQ(m_file.GetFileVolumeOffset(), 0u);
    EXPECT_NE(m_file.LastStatus(), 0u);
    EXPECT_NE(m_file.ReadFile(back, 1), 0u);

    Unmount();
    // The expected content repeats the steps in order. The ten letters at 100 survive, while
    // "tail" at 200 needs no entry because the cut to 150 removed it.
    std::string want = data;
    want.replace(100, 10, "ABCDEFGHIJ");
    want.resize(150);
    std::string got;
    ASSERT_TRUE(Mtype(m_image, "/pos.bin", &got));
    EXPECT_EQ(got, want);
}

TEST_F(BareFile, FoldersNamesAttributesAndTimes) {
    ASSERT_EQ(Put("/FILE.TXT", "file"), "file");
    ASSERT_EQ(Put("/OTHER.TXT", "other"), "other");
    ASSERT_EQ(RunShell(Mtools(m_image, "mmd") + " ::/D"), 0);

    EXPECT_EQ(m_file.MakeDir("/D"), 0u) << "an existing folder counts as made";
    EXPECT_NE(m_file.MakeDir("/FILE.TXT"), 0u) << "a file of that name is no folder";
    // The last argument says whether the path ends in a file name. With 1 the part after the last
    // separator is left out, so this makes "long name" and "c" under the existing D, and a bare
    // "x.bin" makes nothing. With 0 every part is a folder. Both kinds of slash separate parts.
    EXPECT_EQ(m_file.InternalMakeDir("/D\\long name/c/x.bin", 1), 0u);
    EXPECT_EQ(m_file.InternalMakeDir("/e/f", 0), 0u);
    EXPECT_EQ(m_file.InternalMakeDir("/FILE.TXT/g/x.bin", 1), kNaFail)
        << "a file stands where a folder should be";
    EXPECT_EQ(m_file.InternalMakeDir("x.bin", 1), 0u) << "no folder to make";
    EXPECT_NE(m_file.GetFileAttributes("/D/long name/c") & kNaAttrDirectory, 0u);
    EXPECT_NE(m_file.GetFileAttributes("/e/f") & kNaAttrDirectory, 0u);
    EXPECT_EQ(m_file.GetFileAttributes("/none"), kNaFail);

    // Attributes pass the mask only.
    EXPECT_EQ(m_file.SetFileAttributes("/OTHER.TXT", kNaAttrHidden | 0x100), 0u);
    const uint32_t attributes = m_file.GetFileAttributes("/OTHER.TXT");
    EXPECT_NE(attributes & kNaAttrHidden, 0u);
    EXPECT_EQ(attributes & ~kVozdAttrMask, 0u);
    EXPECT_EQ(m_file.SetFileAttributes("/none", 0), kNaFail);

    // The times of the open file's path; a null pointer keeps that time.
    uint64_t creation = 0, access = 0, write = 0;
    // The times are set through the stored path of the open file, so without one there is nothing
    // to apply them to, even though all pointers are valid.
    EXPECT_EQ(m_file.SetFileTimes(&write, &write, &write), kNaFail) << "no open file";
    ASSERT_EQ(m_file.OpenCreateFile("/FILE.TXT", kNaOpenExisting, kNaReadWrite, 0), 0u);
    ASSERT_EQ(m_file.GetFileTimes(&creation, &access, &write), 0u);
    // 2020-02-02 12:00:00 UTC in 100 ns since 1601, a time FAT keeps exactly.
    const uint64_t when = (1580644800ull + 11644473600ull) * 10000000ull;
    ASSERT_EQ(m_file.SetFileTimes(nullptr, nullptr, &when), 0u);
    uint64_t creation2 = 0, write2 = 0;
    ASSERT_EQ(m_file.GetFileTimes(&creation2, nullptr, &write2), 0u);
    EXPECT_EQ(creation2, creation);
    // The difference is taken as signed because a zone shift can go either way. One hour is 3600 s
    // times 10000000, or 36000000000 units, and a whole number of hours leaves remainder 0 in both
    // directions.
    const int64_t off = int64_t(write2) - int64_t(when);
    // FAT keeps local time; the driver's zone may shift it by whole hours.
    EXPECT_EQ(off % (36000000000ll), 0) << write2;

    // A folder opens and closes; nothing is listed through this file.
    void* dir = nullptr;
    ASSERT_EQ(m_file.OpenDir("/D", &dir), 0u);
    EXPECT_NE(dir, nullptr);
    EXPECT_EQ(m_file.ReadDir(dir), nullptr);
    EXPECT_EQ(m_file.CloseDir(dir), 0u);
    EXPECT_EQ(m_file.GetMediaFreeSpace("/"), kNaBadSize);

    // A rename onto an existing name renames nothing and says so; renames
    // and deletes close the object's own file first.
    EXPECT_NE(m_file.Rename("/OTHER.TXT", "/FILE.TXT"), 0u);
    EXPECT_FALSE(m_file.IsOpen());
    ASSERT_EQ(m_file.OpenCreateFile("/FILE.TXT", kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(m_file.Rename("/OTHER.TXT", "/third.txt"), 0u);
    EXPECT_FALSE(m_file.IsOpen());
    ASSERT_EQ(m_file.OpenCreateFile("/FILE.TXT", kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(m_file.DeleteFile("/FILE.TXT"), 0u);
    EXPECT_FALSE(m_file.IsOpen());
    EXPECT_EQ(m_file.DeleteDir("/e/f"), 0u);

    Unmount();
    std::string data;
    EXPECT_FALSE(Mtype(m_image, "/FILE.TXT", &data));
    ASSERT_TRUE(Mtype(m_image, "/third.txt", &data));
    EXPECT_EQ(data, "other");
    std::string out;
    // The bare listing prints paths, so the folder made through the library must show up as an
    // entry ending in "/c".
    EXPECT_EQ(RunShellStdout(Mtools(m_image, "mdir -b") + " " + Quote("::/D/long name"), &out), 0)
        << out;
    EXPECT_NE(out.find("/c"), std::string::npos) << out;
    EXPECT_TRUE(FsckClean(m_image, &out)) << out;
}

// A read-only device: every change is refused and the image keeps its
// bytes, reads included.
TEST_F(FatVolume, ReadOnlyDeviceRefusesEveryChange) {
    ASSERT_EQ(Put("/KEEP.TXT", "kept"), "kept");
    m_device.reset();
    testing_dev::FileDevice::Options options;
    // The options open the existing image and do not create one, so KEEP.TXT, put there by mcopy,
    // stays in place. The earlier device was not used for any file, so it could be dropped without
    // telling the library.
    options.readOnly = true;
    options.create = false;
    m_device = std::make_unique<testing_dev::FileDevice>(m_image, options);
    ASSERT_TRUE(m_device->ok());
    const std::string before = Sha256Of(m_image);
    std::unique_ptr<CNAFile> file(CreateVozdFile(m_device.get()));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->OpenCreateFile("/new.txt", kNaCreate, kNaReadWrite, 0), api::kErrReadOnly);
    EXPECT_EQ(file->OpenCreateFile("/KEEP.TXT", kNaOpenExisting, kNaReadWrite, 0),
              api::kErrReadOnly);
    EXPECT_EQ(file->MakeDir("/d"), api::kErrReadOnly);
    EXPECT_EQ(file->InternalMakeDir("/d/e", 0), api::kErrReadOnly);
    EXPECT_EQ(file->Rename("/KEEP.TXT", "/k2"), api::kErrReadOnly);
    EXPECT_EQ(file->DeleteFile("/KEEP.TXT"), api::kErrReadOnly);
    EXPECT_EQ(file->SetFileAttributes("/KEEP.TXT", kNaAttrHidden), api::kErrReadOnly);
    // Reading still has to work on such a device. The open file is also needed for the next
    // checks: without one, setting the times would fail with kNaFail and not with the read-only
    // code.
    ASSERT_EQ(file->OpenCreateFile("/KEEP.TXT", kNaOpenExisting, kNaRead, 0), 0u);
    char back[4];
    EXPECT_EQ(file->ReadFile(back, 4), 0u);
    EXPECT_EQ(std::string(back, 4), "kept");
    const uint64_t when = 0x01D5D9A0E8000000ull;
    EXPECT_EQ(file->SetFileTimes(&when, &when, &when), api::kErrReadOnly);
    EXPECT_EQ(file->WriteFileEx("x", 1, 0), api::kErrReadOnly);
    EXPECT_EQ(file->CloseFile(), 0u);
    file.reset();
    Unmount();
    EXPECT_EQ(Sha256Of(m_image), before);
}

// Unaligned small writes through the window land where they were made, in
// order, as mtools reads them; the volume stays clean.
TEST_F(FatVolume, WindowWritesReadBackByMtools) {
    struct Piece {
        // The pieces overlap on purpose. Bytes 1 to 511 replace the byte written at 3, the two
        // bytes at 511 replace the last of those, and the byte at 9000 falls inside the piece that
        // covers 5001 to 9097. A window that wrote them out in another order would leave different
        // bytes.
        uint64_t offset;
        uint32_t size;
    } pieces[] = {{3, 1}, {1, 511}, {777, 513}, {5001, 4097}, {511, 2}, {9000, 1}};
    std::string want;
    std::unique_ptr<CNAFile> file(CreateVozdFile(m_device.get()));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->InternalMakeDir("/logs/day one/pieces.bin", 1), 0u);
    ASSERT_EQ(file->OpenCreateFile("/logs/day one/pieces.bin", kNaCreate, kNaReadWrite, 0), 0u);
    uint32_t seed = 10;
    for (const Piece& p : pieces) {
        const std::string data = Pattern(p.size, ++seed);
        ASSERT_EQ(file->WriteFileEx(data.data(), p.size, p.offset), 0u) << p.offset;
        // A write past the end leaves a gap that must read as zeros. After all pieces the length
        // is 5001 + 4097 = 9098, with gaps at 0, 513 to 776 and 1290 to 5000.
        if (want.size() < p.offset + p.size) {
            want.resize(p.offset + p.size, '\0');
        }
        want.replace(p.offset, p.size, data);
    }
    // Appends through the position, then a read that sees pending data.
    const std::string tail = Pattern(300000, 99);
    // The position is set explicitly because the pieces were written by offset. The tail then
    // starts at 9098 and brings the file to 309098 bytes.
    ASSERT_EQ(file->SetFilePointer(want.size()), 0u);
    ASSERT_EQ(file->WriteFile(tail.data(), uint32_t(tail.size())), 0u);
    want += tail;
    std::string back(want.size(), '\0');
    ASSERT_EQ(file->ReadFileEx(back.data(), uint32_t(back.size()), 0), 0u);
    EXPECT_TRUE(back == want);
    EXPECT_EQ(file->GetFileSize(), want.size());
    ASSERT_EQ(file->CloseFile(), 0u);
    file.reset();
    Unmount();

    std::string got;
    ASSERT_TRUE(Mtype(m_image, "/logs/day one/pieces.bin", &got));
    EXPECT_EQ(Sha256Text(m_dir.path(), got), Sha256Text(m_dir.path(), want));
    EXPECT_EQ(MdirSize(m_image, "/logs/day one/pieces.bin"), int64_t(want.size()));
    std::string out;
    EXPECT_TRUE(FsckClean(m_image, &out)) << out;
}

// What mcopy put on the volume reads back through the window in pieces of
// every size, and reading writes nothing.
TEST_F(FatVolume, FilesOfMcopyReadThroughTheWindow) {
    const std::string data = Put("/BIG.BIN", Pattern(150001, 5));
    ASSERT_FALSE(data.empty());
    const std::string before = Sha256Of(m_image);
    std::unique_ptr<CNAFile> file(CreateVozdFile(m_device.get()));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->OpenCreateFile("/BIG.BIN", kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(file->GetFileSize(), data.size());
    std::string back;
    // The reads follow one another through the position. The first two end at 512, on a sector
    // boundary, the third at 1025, just past one, and the six together take 70659 bytes, which
    // leaves 79342 for the last read.
    for (uint32_t n : {1u, 511u, 513u, 4097u, 65536u, 1u}) {
        std::string piece(n, '\0');
        ASSERT_EQ(file->ReadFile(piece.data(), n), 0u) << n;
        back += piece;
    }
    std::string rest(data.size() - back.size(), '\0');
    ASSERT_EQ(file->ReadFile(rest.data(), uint32_t(rest.size())), 0u);
    back += rest;
    EXPECT_TRUE(back == data);
    char one = 0;
    EXPECT_NE(file->ReadFile(&one, 1), 0u) << "nothing past the end";
    // The count starts at 7 so that a 0 afterwards proves the call stored it. At the end of the
    // file the counted read succeeds with nothing, while the uncounted one before it fails.
    uint32_t count = 7;
    EXPECT_EQ(file->ReadFileEx(&one, 1, data.size(), &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->CloseFile(), 0u);
    file.reset();
    Unmount();
    EXPECT_EQ(Sha256Of(m_image), before);
}

// The engine's logs open with the padding bit and keep their exact length,
// on any sector size; the window's unit is the volume's sector size.
TEST_F(FatVolume, PaddedOpensKeepTheExactLength) {
    for (uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        // The old device goes before the image is deleted and made again under the same path;
        // otherwise it would still refer to the earlier image.
        m_device.reset();
        ASSERT_TRUE(MakeImage(m_image, "", sector));
        testing_dev::FileDevice::Options options;
        options.sector = sector;
        options.create = false;
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, options);
        ASSERT_TRUE(m_device->ok());
        // The cast relies on CreateVozdFile returning a CVozdWindowFile. Both pointers name one
        // object, which the unique_ptr owns, so window must not be used after the reset below. A
        // null result passes through the cast unchanged and is caught by the check before first
        // use.
        auto* window = static_cast<CVozdWindowFile*>(CreateVozdFile(m_device.get()));
        std::unique_ptr<CNAFile> file(window);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(window->get_ssize("/"), sector);
        // 1000 is no multiple of 512 or 4096, so padding left in the file would show as a length
        // of 1024 or 4096. The second open appends 4 bytes at 1000, and the tools must then see
        // exactly 1004.
        const std::string line = Pattern(1000, sector);
        ASSERT_EQ(file->OpenCreateFile("/engine.log", kNaCreate, kNaReadWrite | kNaPadToUnit, 0),
                  0u);
        EXPECT_NE(window->WindowCapacity(), 0u) << "a full window, as for any writer";
        ASSERT_EQ(file->WriteFile(line.data(), 1000), 0u);
        ASSERT_EQ(file->CloseFile(), 0u);
        // Opened again to add a line, as a log is.
        ASSERT_EQ(
            file->OpenCreateFile("/engine.log", kNaOpenExisting, kNaReadWrite | kNaPadToUnit, 0),
            0u);
        EXPECT_EQ(file->GetFileSize(), 1000u);
        ASSERT_EQ(file->WriteFileEx("end\n", 4, 1000), 0u);
        ASSERT_EQ(file->CloseFile(), 0u);
        file.reset();
        Unmount();
        EXPECT_EQ(MdirSize(m_image, "/engine.log"), 1004);
        std::string got;
        ASSERT_TRUE(Mtype(m_image, "/engine.log", &got));
        EXPECT_TRUE(got == line + "end\n");
        std::string out;
        EXPECT_TRUE(FsckClean(m_image, &out)) << out;
    }
}

// The volume file as the window drives it, telling which transfers it
// was handed.
class SpyVozdFile : public CArcVozdFile {
public:
    // The base call comes first, so the recorded size is the file's end after the transfer. The
    // transfer is recorded whatever its result. An override hides any other overloads of its name
    // in the base class, and the using line below keeps those callable.
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                         uint32_t* count) override {
        const uint32_t r = CArcVozdFile::WriteFileEx(buffer, n, offset, count);
        writes.push_back({offset, n, CArcVozdFile::GetFileSize()});
        return r;
    }
    using CArcVozdFile::WriteFileEx;
    struct Transfer {
        uint64_t offset;
        uint32_t n;
        uint64_t fileEnd;  // the file's end once it landed
    };
    std::vector<Transfer> writes;
};

// On a volume of 4096-byte sectors the window hands the file whole sectors,
// or sectors up to the file's end, and the file keeps its exact bytes.
TEST_F(FatVolume, WindowTransfersAreWholeSectors) {
    constexpr uint32_t kSector = 4096;
    m_device.reset();
    ASSERT_TRUE(MakeImage(m_image, "", kSector));
    testing_dev::FileDevice::Options options;
    options.sector = kSector;
    options.create = false;
    m_device = std::make_unique<testing_dev::FileDevice>(m_image, options);
    ASSERT_TRUE(m_device->ok());
    // The window is built on top of the spy as one object, so the transfers it hands down can be
    // read from file.writes afterwards.
    rwbuf<SpyVozdFile> file;
    ASSERT_EQ(file.Create(m_device.get()), 0u);
    ASSERT_EQ(file.OpenCreateFile("/sectors.bin", kNaCreate, kNaReadWrite, 0), 0u);
    std::string want;
    uint32_t seed = 40;
    for (uint32_t n : {1u, 511u, 513u, 4097u, 3u, 9000u}) {
        const std::string data = Pattern(n, ++seed);
        // With the gap of 7 the pieces end at 8, 526, 1046, 5150, 5160 and 14167, never on a
        // sector boundary.
        const uint64_t at = want.size() + 7;  // odd gaps, read back as zeros
        ASSERT_EQ(file.WriteFileEx(data.data(), n, at), 0u);
        want.resize(at, '\0');
        want += data;
        // Flushing after each piece forces the window to write out a partly filled last sector,
        // which the next piece then has to extend. Without it the pieces could gather in the
        // window and only a few transfers would be seen.
        ASSERT_EQ(file.Flush(), 0u);
    }
    ASSERT_EQ(file.CloseFile(), 0u);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(file.writes.empty());
    for (const auto& [offset, n, fileEnd] : file.writes) {
        EXPECT_EQ(offset % kSector, 0u) << offset;
        // A transfer may be shorter than a sector only where the file ends. With the end at 5150,
        // for example, one of 1054 bytes at 4096 is accepted because it reaches 5150 exactly.
        EXPECT_TRUE(n % kSector == 0 || offset + n == fileEnd) << offset << " " << n;
    }
    Unmount();
    std::string got;
    ASSERT_TRUE(Mtype(m_image, "/sectors.bin", &got));
    EXPECT_TRUE(got == want);
}

// The device cut after its k-th write while files are written and closed
// through the window, for every k: fsck.fat repairs what the cut left (the
// FAT driver promises no more), the grown file holds its old or its new
// bytes and the new file is missing or whole.
TEST_F(FatVolume, CutAfterEachWriteLeavesOldOrNewData) {
    const std::string old = Put("/KEEP.BIN", Pattern(9000, 77));
    ASSERT_FALSE(old.empty());
    m_device.reset();
    const std::string base = m_dir / "base.img";
    ASSERT_EQ(RunShell("cp " + Quote(m_image) + " " + Quote(base)), 0);
    const std::string grown = Pattern(5003, 6);
    const std::string fresh = Pattern(20001, 7);
    // The same steps run uncut and cut. Results of writes and closes are ignored, since after the
    // cut any of them may fail and the image is judged afterwards. The early returns skip the
    // unmount at the end, so a caller whose device may fail has to unmount itself before the
    // device goes.
    auto work = [&](testing_dev::FileDevice* device) {
        std::unique_ptr<CNAFile> file(CreateVozdFile(device));
        if (file == nullptr) {
            return;
        }
        if (file->OpenCreateFile("/KEEP.BIN", kNaOpenExisting, kNaReadWrite | kNaPadToUnit, 0) ==
            0) {
            file->WriteFileEx(grown.data(), uint32_t(grown.size()), old.size());
            file->CloseFile();
        }
        if (file->InternalMakeDir("/sub/new file.bin", 1) != 0 ||
            file->OpenCreateFile("/sub/new file.bin", kNaCreate, kNaReadWrite, 0) != 0) {
            return;
        }
        // Seven writes, six of 3001 bytes and a last one of 1995, spread the new file over several
        // calls.
        for (size_t at = 0; at < fresh.size(); at += 3001) {
            const size_t n = std::min<size_t>(3001, fresh.size() - at);
            file->WriteFile(fresh.data() + at, uint32_t(n));
        }
        file->CloseFile();
        file.reset();
        VOZDInformRWBlockDestroy(device);
    };
    // The uncut run gives the number of device writes, those of the unmount included, and proves
    // that the steps succeed when nothing fails. Every run starts from a fresh copy of the same
    // base image, so write k falls at the same point of the work each time.
    uint64_t total = 0;
    {
        ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(m_image)), 0);
        testing_dev::FileDevice device(m_image, false);
        work(&device);
        total = device.writeCalls;
        std::string out;
        EXPECT_TRUE(FsckClean(m_image, &out)) << out;
        std::string got;
        ASSERT_TRUE(Mtype(m_image, "/KEEP.BIN", &got));
        EXPECT_TRUE(got == old + grown);
        ASSERT_TRUE(Mtype(m_image, "/sub/new file.bin", &got));
        EXPECT_TRUE(got == fresh);
    }
    ASSERT_GT(total, 3u);
    // At k = 0 no write gets through, and at k = total all of them do, so both ends of the range
    // are covered.
    for (uint64_t k = 0; k <= total; ++k) {
        SCOPED_TRACE(testing::Message() << "cut after write " << k << " of " << total);
        ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(m_image)), 0);
        {
            testing_dev::FileDevice device(m_image, false);
            device.writeLimit = k;
            work(&device);
            // The steps may have returned before their own unmount, and the device is destroyed at
            // the end of this block, so the library has to let go of it here.
            VOZDInformRWBlockDestroy(&device);
        }
        std::string out;
        // fsck.fat exits with 0 when it found nothing and with 1 when it found errors it could
        // correct; anything higher is a failure. The check without changes that follows must then
        // find the volume clean.
        EXPECT_LE(RunShell("fsck.fat -a " + Quote(m_image) + " >/dev/null 2>&1"), 1);
        EXPECT_TRUE(FsckClean(m_image, &out)) << out;
        std::string got;
        ASSERT_TRUE(Mtype(m_image, "/KEEP.BIN", &got));
        // The length must be 9000 or 14003; anything between, or a full length with wrong bytes,
        // means the append was left half done.
        EXPECT_TRUE(got == old || got == old + grown) << got.size();
        if (Mtype(m_image, "/sub/new file.bin", &got)) {
            EXPECT_TRUE(got == fresh) << got.size();
        }
    }
}

// The partition variant borrows the partition's volume block and gives it
// back when it goes.
class PartitionFile : public EngineModel {
protected:
    class FatPart : public TestPart {
    public:
        // Counting both ends, the partition has 16384 sectors, which at 512 bytes each is the 8
        // MiB of the image made in SetUp. The device is only borrowed: the fixture owns it, and
        // null makes the part refuse every request.
        FatPart(CDisk* disk, api::IDeviceRWBlock* device)
            : TestPart(disk, 2048, 2048 + 16383), m_device(device) {}
        api::IDeviceRWBlock* GetVolumeRWBlock(int readOnly, int lock) override {
            // Each request is recorded, refused ones too, but only a block really handed out
            // counts as lent. Comparing lent with released therefore shows whether every borrowed
            // block came back.
            asked.push_back({readOnly, lock});
            if (m_device == nullptr) {
                SetLastError(error);
                return nullptr;
            }
            ++lent;
            return m_device;
        }
        void ReleaseVolumeRWBlock() override { ++released; }
        std::vector<std::pair<int, int>> asked;
        uint32_t error = 0;
        int lent = 0;
        int released = 0;

    private:
        api::IDeviceRWBlock* m_device;
    };

    void SetUp() override {
        EngineModel::SetUp();
        ORV_REQUIRE_TOOL("mkfs.fat", "mdir", "mtype");
        m_image = Path("part.img");
        ASSERT_EQ(RunShell("mkfs.fat -C -F 16 -s 2 " + Quote(m_image) + " 8192 >/dev/null"), 0);
        ASSERT_EQ(VOZDInit(nullptr), 0u);
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, false);
    }
    void TearDown() override {
        // The library drops the volume first, then the model goes, and the device last, because
        // both the library and the parts in the model hold plain pointers to it.
        VOZDInformRWBlockDestroy(m_device.get());
        EngineModel::TearDown();
        m_device.reset();
    }
    // Each call adds a new disk with one partition, so its counters and last error start fresh.
    // The returned pointer is for looking only: disk and part are linked into the model, and tests
    // do not delete them.
    FatPart* AddPart(api::IDeviceRWBlock* device) {
        auto* disk = new enginefile_test::TestDisk(0);
        auto* part = new FatPart(disk, device);
        disk->AddTail(part);
        m_man->GetComputer()->AddTail(disk);
        return part;
    }

    std::string m_image;
    std::unique_ptr<testing_dev::FileDevice> m_device;
};

TEST_F(PartitionFile, BorrowsTheVolumeBlockAndGivesItBack) {
    EXPECT_EQ(CreateOrvVozdFile(nullptr, 0), nullptr);
    FatPart* part = AddPart(m_device.get());
    std::unique_ptr<CNAFile> file(CreateOrvVozdFile(part, 0));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(part->asked.size(), 1u);
    EXPECT_EQ(part->asked[0], std::make_pair(0, 0)) << "a writable block, not locked";
    EXPECT_EQ(part->lent, 1);
    const std::string line = Pattern(1000, 3);
    ASSERT_EQ(file->OpenCreateFile("/orv.log", kNaCreate, kNaReadWrite | kNaPadToUnit, 0), 0u);
    ASSERT_EQ(file->WriteFile(line.data(), 1000), 0u);
    EXPECT_EQ(file->CloseFile(), 0u);
    EXPECT_EQ(part->released, 0) << "a closed file keeps its block";
    file.reset();
    EXPECT_EQ(part->released, 1);

    std::unique_ptr<CNAFile> reader(CreateOrvVozdFile(part, 1));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(part->asked.back(), std::make_pair(1, 0)) << "a read-only block";
    // The device lent here is the same one the first file wrote through, so the refusal comes from
    // asking for a read-only block and not from the device.
    EXPECT_EQ(reader->OpenCreateFile("/orv.log", kNaOpenExisting, kNaReadWrite, 0),
              api::kErrReadOnly);
    EXPECT_EQ(reader->MakeDir("/d"), api::kErrReadOnly);
    ASSERT_EQ(reader->OpenCreateFile("/orv.log", kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(reader->GetFileSize(), 1000u);
    // The reader goes while its file is still open, and the block must come back in that case as
    // well.
    reader.reset();
    EXPECT_EQ(part->lent, part->released);
    VOZDInformRWBlockDestroy(m_device.get());
    EXPECT_EQ(MdirSize(m_image, "/orv.log"), 1000);
    std::string got;
    ASSERT_TRUE(Mtype(m_image, "/orv.log", &got));
    EXPECT_TRUE(got == line);
}

TEST_F(PartitionFile, NoVolumeBlockGivesNoFile) {
    struct Case {
        // A partition that refuses without giving a reason is reported as not supported, while a
        // reason it did set must come through unchanged.
        uint32_t error, reported;
    } cases[] = {{0, api::kEngNotSupported}, {api::kErrNotMounted, api::kErrNotMounted}};
    for (const Case& c : cases) {
        FatPart* part = AddPart(nullptr);
        part->error = c.error;
        EXPECT_EQ(CreateOrvVozdFile(part, 0), nullptr);
        EXPECT_EQ(part->GetLastError(), c.reported);
        EXPECT_EQ(part->released, 0) << "nothing borrowed, nothing given back";
    }
}

// A partition that only a later step of the model holds has no volume a
// file could be written to.
TEST_F(PartitionFile, PartitionOfALaterStepGivesNoFile) {
    class StepRoot : public CModelRoot {
    public:
        // Having a previous root is what marks this root as a later step of the model; the rest is
        // inherited as it is.
        explicit StepRoot(CModelRoot* prev) : m_prev(prev) {}
        CModelRoot* GetPrevRoot() const override { return m_prev; }

    private:
        CModelRoot* m_prev;
    };
    StepRoot step(m_man.get());
    FatPart* part = AddPart(m_device.get());
    CModelRoot* own = part->GetStubMan();
    part->SetStubMan(&step);
    EXPECT_EQ(CreateOrvVozdFile(part, 0), nullptr);
    EXPECT_EQ(part->GetLastError(), 0x11032u);
    EXPECT_TRUE(part->asked.empty()) << "no volume block asked for";
    // The part outlives this test body, as it stays linked in the model until TearDown, while the
    // step is a local object. Its own root must be back before the step goes out of scope.
    part->SetStubMan(own);
    std::unique_ptr<CNAFile> file(CreateOrvVozdFile(part, 1));
    EXPECT_NE(file, nullptr);
}

}  // namespace
