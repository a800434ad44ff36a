// HDD (Parallels) images: the layout we create, qemu-img -f parallels as the
// judge of our images and as the maker of images we read, plain images,
// refused maps, block placement, and power cuts during an allocating write.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/im.h"
#include "imagemgm/image_disk.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;

// The refusal tests expect this one code whether the header or a map entry is wrong.
constexpr api::Result kDamaged = imagemgm::kErrDamaged;
// Block size of the sparse images made here: 63 sectors, 32256 bytes. Neighbouring blocks in a
// file therefore have map entries that differ by 63, as in 6, 69, 132.
constexpr uint64_t kBlockBytes = 63 * 512;

using imtest::Orvimg;
using imtest::Sha;

// Returns the raw bytes, zeros included. A file that cannot be opened gives an empty string, so
// callers check a size or known content before they index into the result.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, which
// closes it, so the bytes are handed to the file before the caller opens the image.
void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Copies through memcpy because `at` need not suit the alignment of a uint32_t. The value is taken
// in host byte order and nothing checks the range: at + 4 must not exceed the size.
uint32_t Word(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Overwrites four bytes in place and does not grow the string, so every other field keeps its
// offset. The same range rule as for Word applies.
void PutWord(std::string& bytes, size_t at, uint32_t v) {
    std::memcpy(&bytes[at], &v, 4);
}

// The host file service with every write and flush of the files it opens
// recorded in order, to see which writes a flush separates.
struct FileEvent {
    // True for a flush, and then offset and length are both 0. False for a write, whose offset
    // tells the map from the data.
    bool flush;
    uint64_t offset;
    size_t length;
};

// Forwards each call to the wrapped file and notes writes and flushes just before they are
// forwarded, so a call that fails is in the list too. Made on the heap by
// RecordedFileIo::OpenCreate, it frees itself in Close.
class RecordedFile final : public api::IFile {
public:
    // The list belongs to the RecordedFileIo that made this object, so that service has to outlive
    // each file it opened.
    RecordedFile(api::IFile* file, std::vector<FileEvent>* events)
        : m_pFile(file), m_pEvents(events) {}
    // The result is kept in a local because `delete this` ends the object. No member may be
    // touched after it, and the caller must drop its pointer once Close returns.
    api::Result Close() override {
        api::Result r = m_pFile->Close();
        delete this;
        return r;
    }
    api::Result GetSize(uint64_t* size) override { return m_pFile->GetSize(size); }
    // A size change is passed on without an event, so the recorded order speaks of writes and
    // flushes alone.
    api::Result SetSize(const uint64_t& size) override { return m_pFile->SetSize(size); }
    using api::IFile::ReadBytes;
    // An override hides the base overloads of the same name; the using declaration above brings
    // them back for callers that hold this type.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t flags) override {
        return m_pFile->ReadBytes(offset, buffer, length, done, flags);
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override {
        m_pEvents->push_back({false, offset, length});
        return m_pFile->WriteBytes(offset, data, length, done, flags);
    }
    api::Result Flush(uint32_t flags) override {
        // Offset and length mean nothing for a flush, so they are stored as 0. Code that walks the
        // list must test `flush` before it looks at the offset.
        m_pEvents->push_back({true, 0, 0});
        return m_pFile->Flush(flags);
    }
    api::Result GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
        return m_pFile->GetTimes(c, m, a);
    }
    api::Result GetFileInfo(api::FileInfo* info) override { return m_pFile->GetFileInfo(info); }

private:
    // Private, so that code outside the class can neither delete the object nor put it on the
    // stack. Close is the one way to end it.
    ~RecordedFile() = default;
    api::IFile* m_pFile;
    std::vector<FileEvent>* m_pEvents;
};

// Passes calls to a real file service and wraps the files it opens. All of them share one event
// list, so the order holds across files as well as within one.
class RecordedFileIo final : public api::IFileIo {
public:
    explicit RecordedFileIo(api::IFileIo* io) : m_pIo(io) {}
    api::Result AddNetConnection(const char* s, const char* u, const char* p,
                                 uint32_t* c) override {
        return m_pIo->AddNetConnection(s, u, p, c);
    }
    api::Result RemoveNetConnection(uint32_t c, bool force) override {
        return m_pIo->RemoveNetConnection(c, force);
    }
    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        // The wrapper replaces *out on success alone. After a failure there may be no file to
        // wrap, and the caller gets whatever the inner service left there.
        api::Result r = m_pIo->OpenCreate(path, parameters, flags, out);
        if (r == api::kOk) {
            *out = new RecordedFile(*out, &m_events);
        }
        return r;
    }
    api::Result Exists(const char* path, int* exists) override {
        return m_pIo->Exists(path, exists);
    }
    api::Result Delete(const char* path) override { return m_pIo->Delete(path); }
    api::Result MkDir(const char* path) override { return m_pIo->MkDir(path); }
    api::Result Rename(const char* from, const char* to) override {
        return m_pIo->Rename(from, to);
    }
    api::Result FindFirst(const char* p, void** h, api::FileInfo* i) override {
        return m_pIo->FindFirst(p, h, i);
    }
    api::Result FindNext(void* h, api::FileInfo* i) override { return m_pIo->FindNext(h, i); }
    api::Result FindClose(void* h) override { return m_pIo->FindClose(h); }
    api::Result GetFileInfo(const char* p, api::FileInfo* i) override {
        return m_pIo->GetFileInfo(p, i);
    }
    api::Result GetVolumeInfo(const char* p, api::VolumeInfo* i) override {
        return m_pIo->GetVolumeInfo(p, i);
    }
    // Does nothing because the object lives on a test's stack and does not own the inner service.
    // Deleting either here would free something that another owner frees later.
    void Destroy() override {}
    const char* GetPurePath(const char* path) override { return m_pIo->GetPurePath(path); }
    api::Result SetParameters(const char* text) override { return m_pIo->SetParameters(text); }

    // Public so that a test can note its length after a setup step and later walk just the events
    // that follow.
    std::vector<FileEvent> m_events;

private:
    api::IFileIo* m_pIo;
};

// Expected size of an image without blocks: a 64-byte header and 4 bytes per map entry, rounded up
// to whole sectors (575 = 64 + 511). For 40960 sectors there are 651 entries, 2604 bytes; 2604 +
// 575 = 3179, cut down to 3072, which is 6 sectors.
uint64_t SparseFileBytes(uint64_t sectors) {
    return (((sectors + 62) / 63) * 4 + 575) & ~uint64_t{511};
}

// Gives each test its own directory and services. googletest builds a new fixture per test, so
// tests may reuse file names such as "p.hdd" without meeting each other's files.
class HddImage : public ::testing::Test {
protected:
    imagemgm::ImageParam Param() {
        return imtest::ParamOf(m_env, nullptr, nullptr, m_env.registry);
    }
    // The size is in sectors, and kind 0 makes a sparse image. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value; callers must test for nullptr
    // before they use the disk.
    imagemgm::ImageDisk* Create(const std::string& path, uint64_t sectors, uint32_t kind = 0) {
        imagemgm::ImageCreationInfo info = {};
        info.size = sectors;
        info.format.kind = kind;
        imagemgm::ImageParam param = Param();
        imagemgm::ImageDisk* disk = nullptr;
        EXPECT_EQ(imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatHdd,
                                            0, &info, nullptr, &disk),
                  api::kOk);
        return disk;
    }
    // *out is cleared first, so after a refused open a test sees nullptr and not a disk from an
    // earlier call that is already closed. The default mask admits all formats, which makes a
    // plain Open a test of format detection too.
    api::Result Open(const std::string& path, imagemgm::ImageDisk** out,
                     uint32_t mask = imagemgm::kAllFormats, uint32_t flags = 0) {
        imagemgm::ImageParam param = Param();
        *out = nullptr;
        return imagemgm::OpenImageDisk(&param, mask, path.c_str(), flags, nullptr, 0, out);
    }
    static api::Result Write(imagemgm::ImageDisk* disk, uint64_t offset, const std::string& data) {
        size_t done = 0;
        api::Result r = disk->WriteBytes(offset, data.data(), data.size(), done, 0);
        // A successful write must be complete. A short count passes only together with an error
        // code, which the caller then sees in the result.
        EXPECT_EQ(r != api::kOk || done == data.size(), true);
        return r;
    }
    static std::string Read(imagemgm::ImageDisk* disk, uint64_t offset, size_t length) {
        // Filled with 1 and not 0, so a read that reports success but leaves part of the buffer
        // alone cannot pass for a hole.
        std::string out(length, '\1');
        size_t done = 0;
        EXPECT_EQ(disk->ReadBytes(offset, out.data(), length, done, 0), api::kOk);
        EXPECT_EQ(done, length);
        return out;
    }
    // Returns the path of the new file, not its bytes; use ReadAll for those. Calling it again
    // with the same name replaces the content, as the loops below do with "chunk" and "more".
    std::string Random(const std::string& name, size_t bytes) {
        const std::string path = m_dir / name;
        RunShell("head -c " + std::to_string(bytes) + " /dev/urandom > " + Quote(path));
        return path;
    }

    // Declared before m_env, so it is destroyed after it: the directory still exists while the
    // services go away.
    TempDir m_dir;
    EngineServices m_env;
};

// The file is the header and a zeroed map, nothing more; the header holds the
// fields other readers need, the map entry count at offset 32 among them.
TEST_F(HddImage, CreatedSparseImageIsHeaderAndEmptyMap) {
    // The smallest and largest sizes allowed (the limits checked at the end), one that is an exact
    // number of blocks and one that is not.
    for (uint64_t sectors : {40960u, 47376u, 81930u, 0x10000000u}) {
        const std::string path = m_dir / ("s" + std::to_string(sectors) + ".hdd");
        imagemgm::ImageDisk* disk = Create(path, sectors);
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->Close(), api::kOk);
        const std::string file = ReadAll(path);
        ASSERT_EQ(file.size(), SparseFileBytes(sectors)) << sectors;
        EXPECT_EQ(file.substr(0, 16), "WithoutFreeSpace");
        EXPECT_EQ(Word(file, 16), 2u);
        EXPECT_EQ(Word(file, 20), 16u);
        // A cylinder is 16 x 63 = 1008 sectors, and one is added even when the division is exact.
        // 40960 gives 40 + 1 = 41, and 47376 = 47 x 1008 still gives 48.
        EXPECT_EQ(Word(file, 24), sectors / 1008 + 1);
        EXPECT_EQ(Word(file, 28), 63u);
        // Rounded up so that a partial last block has an entry: 81930 / 63 is a little over 1300,
        // so the count is 1301.
        EXPECT_EQ(Word(file, 32), (sectors + 62) / 63);
        EXPECT_EQ(Word(file, 36), sectors);
        // Covers the rest of the header and the whole map. An entry of 0 means the block has no
        // space in the file yet.
        EXPECT_EQ(file.find_first_not_of('\0', 40), std::string::npos) << sectors;

        ASSERT_EQ(Open(path, &disk), api::kOk);
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, imagemgm::kFormatHdd);
        EXPECT_EQ(info.size, sectors);
        EXPECT_EQ(info.cylinders, sectors / 1008 + 1);
        EXPECT_EQ(info.heads, 16u);
        EXPECT_EQ(info.sectorsPerTrack, 63u);
        imagemgm::ImageExtentInfo extent = {};
        disk->GetExtentInfo(0, &extent);
        EXPECT_EQ(extent.blockSize, 63u);
        // The last sector sits in the block of the last map entry, so a map one entry short would
        // fail here. With nothing written it must read as zeros.
        EXPECT_EQ(Read(disk, (sectors - 1) * 512, 512), std::string(512, '\0'));
        ASSERT_EQ(disk->Close(), api::kOk);

        uint64_t c = 0;
        uint32_t h = 0;
        uint32_t s = 0;
        imagemgm::ImageCreationInfo ci = {};
        ci.size = sectors;
        // Works from the creation info without an image, and must agree with the header written
        // above and with what GetInfo reports.
        imagemgm::GetImageGeometry(imagemgm::kFormatHdd, &ci, nullptr, &c, &h, &s);
        EXPECT_EQ(c, sectors / 1008 + 1);
        EXPECT_EQ(h, 16u);
        EXPECT_EQ(s, 63u);
    }
    EXPECT_TRUE(m_env.Logged("HDD Sparse Header"));
    // 0xa000 is 40960, the first size of the loop.
    EXPECT_TRUE(m_env.Logged("DiskSize:                     0x0000a000"));
    EXPECT_TRUE(m_env.Logged("                              WithoutFreeSpace"));
    uint64_t lo = 0;
    uint64_t hi = 0;
    imagemgm::GetImageLimits(imagemgm::kFormatHdd, &lo, &hi);
    EXPECT_EQ(lo, 40960u);
    EXPECT_EQ(hi, 0x10000000u);
}

// Sizes where the last block is partial (47376 = 752 x 63, 81930 is not a
// multiple), data at the first and last sectors and across block borders.
TEST_F(HddImage, QemuChecksOurImagesAndReadsTheirData) {
    ORV_REQUIRE_TOOL("qemu-img", "cmp", "dd", "head");
    for (uint64_t sectors : {40960u, 47376u, 81930u}) {
        const std::string tag = std::to_string(sectors);
        const std::string src = m_dir / ("src" + tag + ".raw");
        const std::string dst = m_dir / ("dst" + tag + ".hdd");
        const std::string chunk = Random("chunk", 100000);
        std::string out;
        // Makes a file of zeros at full length, so the untouched areas are compared as well.
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(src)), 0);
        // The second chunk starts 700 bytes before the first block border, inside a sector. The
        // last one ends exactly on the last byte of the disk. With bs=1 the seek counts bytes, and
        // notrunc keeps the length.
        for (uint64_t at : {uint64_t{0}, uint64_t{kBlockBytes - 700}, uint64_t{5000000},
                            sectors * 512 - 100000}) {
            ASSERT_EQ(RunShell("dd status=none conv=notrunc bs=1 if=" + Quote(chunk) +
                               " of=" + Quote(src) + " seek=" + std::to_string(at)),
                      0);
        }
        ASSERT_EQ(Orvimg("convert hdd raw:" + Quote(src) + " " + Quote(dst), &out), 0) << out;
        // Exit code 0 also rules out leaked space, which qemu-img check reports as 3.
        ASSERT_EQ(RunShell("qemu-img check -q -f parallels " + Quote(dst), &out), 0)
            << tag << ": " << out;
        ASSERT_EQ(
            RunShell("qemu-img compare -q -f raw -F parallels " + Quote(src) + " " + Quote(dst),
                     &out),
            0)
            << tag << ": " << out;
        // A write over allocated and never-written blocks, then checked again.
        const std::string more = Random("more", 3 * kBlockBytes);
        // 300 bytes past a sector border, and the length is a whole number of sectors, so the
        // write both begins and ends inside a sector. The old bytes around it must survive, which
        // the same dd on the raw copy makes visible.
        const std::string at = std::to_string(sectors * 512 / 2 + 300);
        ASSERT_EQ(Orvimg("write " + Quote(dst) + " " + at + " " + Quote(more), &out), 0) << out;
        ASSERT_EQ(RunShell("dd status=none conv=notrunc bs=1 if=" + Quote(more) +
                           " of=" + Quote(src) + " seek=" + at),
                  0);
        EXPECT_EQ(RunShell("qemu-img check -q -f parallels " + Quote(dst), &out), 0) << out;
        EXPECT_EQ(
            RunShell("qemu-img compare -q -f raw -F parallels " + Quote(src) + " " + Quote(dst),
                     &out),
            0)
            << tag << ": " << out;
        RunShell("rm -f " + Quote(src) + " " + Quote(dst));
    }
}

// qemu writes the newer form ("WithouFreSpacExt": map entries count
// clusters, the disk size has 64 bits); it opens as HDD under any name and
// reads as qemu reads it, and our writes into it keep it whole for qemu.
TEST_F(HddImage, QemuMadeImagesReadByteEqual) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "cmp");
    // The same kind of file under three names: the signature has to decide, not the extension.
    for (const char* name : {"q.hdd", "q.img", "q.vhd"}) {
        const std::string path = m_dir / name;
        std::string out;
        ASSERT_EQ(RunShell("rm -f " + Quote(path) + " && qemu-img create -q -f parallels " +
                               Quote(path) + " 64M",
                           &out),
                  0)
            << out;
        // 1049088 is 1 MiB + 512, so the second write runs one sector past a MiB border. The third
        // ends at 67108864, the last byte of the 64 MiB disk.
        ASSERT_EQ(RunShell("qemu-io -f parallels -c 'write -P 0x5a 0 4k' -c 'write -P 0x5a 3M "
                           "1049088' -c 'write -P 0x5a 67104768 4096' " +
                               Quote(path) + " >/dev/null",
                           &out),
                  0)
            << out;
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Open(path, &disk), api::kOk) << name;
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, imagemgm::kFormatHdd) << name;
        EXPECT_EQ(info.size, 131072u);
        ASSERT_EQ(disk->Close(), api::kOk);
        // With the flat format alone in the mask the file must be turned down, and not served as
        // raw bytes with its header in view.
        EXPECT_EQ(Open(path, &disk, imagemgm::kFormatFlat), api::kErrNotImplemented);

        const std::string ours = m_dir / "ours.raw";
        const std::string theirs = m_dir / "theirs.raw";
        ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(path) + " 0 64M > " + Quote(ours)),
                  0);
        ASSERT_EQ(
            RunShell("qemu-img convert -f parallels -O raw " + Quote(path) + " " + Quote(theirs)),
            0);
        EXPECT_EQ(RunShell("cmp " + Quote(ours) + " " + Quote(theirs), &out), 0) << name << out;

        // At 10000000 the write begins 128 bytes into a sector. It runs to 12097664, so it touches
        // the MiB ranges 9, 10 and 11, none of which the writes above reached.
        const std::string data = Random("d.bin", 2 * 1048576 + 512);
        ASSERT_EQ(Orvimg("write " + Quote(path) + " 10000000 " + Quote(data), &out), 0) << out;
        // The flags make skip, count and seek count bytes, so the block size can stay at 1M. This
        // puts the same change into the raw copy, which is then the expected content.
        ASSERT_EQ(RunShell("dd status=none conv=notrunc bs=1M iflag=count_bytes,skip_bytes "
                           "oflag=seek_bytes seek=10000000 if=" +
                           Quote(data) + " of=" + Quote(theirs)),
                  0);
        EXPECT_EQ(RunShell("qemu-img check -q -f parallels " + Quote(path), &out), 0) << out;
        EXPECT_EQ(
            RunShell("qemu-img compare -q -f raw -F parallels " + Quote(theirs) + " " + Quote(path),
                     &out),
            0)
            << name << out;
        RunShell("rm -f " + Quote(ours) + " " + Quote(theirs));
    }
    // The newer form says where data begins; a block before it is refused.
    const std::string path = m_dir / "q.hdd";
    // The first round's image is still there, since the loop removes just the raw copies.
    std::string image = ReadAll(path);
    ASSERT_EQ(Word(image, 48), 2048u);
    // Moves the stated start of data from sector 2048 to 4096 and leaves the map alone, so blocks
    // already placed now lie before it.
    PutWord(image, 48, 4096);
    WriteAll(path, image);
    imagemgm::ImageDisk* disk = nullptr;
    EXPECT_EQ(Open(path, &disk), kDamaged);
}

// A headerless file is a plain image only under the name "*.hdd"; plain
// images are served flat and describe themselves as plain.
TEST_F(HddImage, PlainImagesAreFlat) {
    ORV_REQUIRE_TOOL("qemu-img");
    std::string out;
    const std::string made = m_dir / "p.hdd";
    // A wrong value has to end with exit code 1 and a message that names it, and not quietly give
    // another kind of image.
    EXPECT_EQ(Orvimg("create -o hdd:type=flat hdd " + Quote(made) + " 20M", &out), 1);
    EXPECT_NE(out.find("unknown key hdd:type=flat"), std::string::npos) << out;
    ASSERT_EQ(Orvimg("create -o hdd:type=plain hdd " + Quote(made) + " 20M", &out), 0) << out;
    // 20 MiB of zeros and nothing else: no header and no map, so the file size is the disk size.
    EXPECT_EQ(ReadAll(made), std::string(20 << 20, '\0'));
    const std::string data = Random("d.bin", 70000);
    ASSERT_EQ(Orvimg("write " + Quote(made) + " 123456 " + Quote(data), &out), 0) << out;
    EXPECT_EQ(ReadAll(made).substr(123456, 70000), ReadAll(data)) << "written in place";
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Open(made, &disk), api::kOk);
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    EXPECT_EQ(info.vendor, imagemgm::kFormatHdd);
    EXPECT_EQ(info.size, 40960u);
    // Kind 1 is the plain form; the sparse images in this file are made with kind 0.
    EXPECT_EQ(info.format.kind, 1u);
    imagemgm::ImageExtentInfo extent = {};
    disk->GetExtentInfo(0, &extent);
    // Block size 0 marks an extent without blocks. A sparse image reports 63 here.
    EXPECT_EQ(extent.blockSize, 0u) << "flat";
    ASSERT_EQ(disk->Close(), api::kOk);

    // What decides for a file without a signature: it needs at least one whole sector (511 bytes
    // fail, 512 pass) and the exact lower-case extension, so "c.HDD" is turned down.
    struct Case {
        const char* name;
        size_t bytes;
        api::Result open;
    } cases[] = {
        {"a.hdd", 511, api::kErrNotImplemented},
        {"b.hdd", 512, api::kOk},
        {"c.HDD", 512, api::kErrNotImplemented},
        {"d.hdd", 1008 * 10 * 512, api::kOk},
        {"e.img", 1008 * 10 * 512, api::kErrNotImplemented},
    };
    for (const Case& c : cases) {
        const std::string path = m_dir / c.name;
        // Filled with 'x', so no signature can match and just the name and the size are left to
        // decide.
        WriteAll(path, std::string(c.bytes, 'x'));
        ASSERT_EQ(Open(path, &disk), c.open) << c.name;
        // Open has cleared the pointer, so a refused case skips the checks and the Close.
        if (disk == nullptr) {
            continue;
        }
        disk->GetInfo(&info);
        EXPECT_EQ(info.size, c.bytes / 512) << c.name;
        EXPECT_EQ(Read(disk, 0, 512), std::string(512, 'x'));
        // 10080 sectors are exactly 10 cylinders, and the geometry still says 11, the same rule as
        // for sparse images.
        if (c.bytes == 1008 * 10 * 512) {
            EXPECT_EQ(info.cylinders, 11u);
            EXPECT_EQ(info.heads, 16u);
            EXPECT_EQ(info.sectorsPerTrack, 63u);
        }
        ASSERT_EQ(disk->Close(), api::kOk);
    }
    // A child of any HDD image is sparse.
    ASSERT_EQ(Open(made, &disk), api::kOk);
    const std::string child = m_dir / "child.hdd";
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* made2 = nullptr;
    // No creation info is passed, just the open parent. The parent is plain, yet the signature
    // below must be the sparse one.
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, child.c_str(), nullptr, 0, imagemgm::kFormatHdd, 0,
                                        nullptr, disk, &made2),
              api::kOk);
    ASSERT_EQ(made2->Close(), api::kOk);
    EXPECT_EQ(ReadAll(child).substr(0, 16), "WithoutFreeSpace");
}

// Map entries are outside data: one over the header or map, past the end,
// or on another block's sectors, and a header without a block size, are
// refused at open, and the file is left as it was.
TEST_F(HddImage, BadMapsAndHeadersAreRefused) {
    ORV_REQUIRE_TOOL("sha256sum");
    const std::string base = m_dir / "base.hdd";
    imagemgm::ImageDisk* disk = Create(base, 40960);
    ASSERT_NE(disk, nullptr);
    // Fills blocks 0 and 1, so the file ends at sector 132 and block 2, whose entry is at byte 64
    // + 4 x 2 = 72, is free for the bad values.
    ASSERT_EQ(Write(disk, 0, std::string(2 * kBlockBytes, 'a')), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string good = ReadAll(base);
    // 651 entries: header and map fill 6 sectors, the blocks sit at 6 and 69.
    ASSERT_EQ(good.size(), 3072 + 2 * kBlockBytes);
    ASSERT_EQ(Word(good, 64), 6u);
    ASSERT_EQ(Word(good, 68), 69u);
    // Each case changes one word of the good image. For block 2 the values 1 and 5 lie below
    // sector 6, where data starts; 132 is the first sector past the file; 100 would run to 162; 6
    // is block 0's place, and 40 falls inside its sectors 6 to 68.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        const char* signature;
    } cases[] = {
        {"entry into the header", 72, 1, nullptr},
        {"entry into the map", 72, 5, nullptr},
        {"entry at the end", 72, 132, nullptr},
        {"block running past the end", 72, 100, nullptr},
        {"entry far past the end", 72, 0xFFFFFFFF, nullptr},
        {"duplicate entry", 72, 6, nullptr},
        {"overlapping blocks", 72, 40, nullptr},
        {"zero block size", 28, 0, nullptr},
        {"block size beyond any writer's", 28, 0x20001, nullptr},
        {"map past the end", 36, 0xFFFFFFFF, nullptr},
        {"newer form, zero block size", 28, 0, "WithouFreSpacExt"},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        PutWord(bad, c.at, c.value);
        if (c.signature != nullptr) {
            // Both signatures are 16 bytes long, so the fields behind them stay where they are.
            bad.replace(0, 16, c.signature);
        }
        const std::string path = m_dir / "bad.hdd";
        WriteAll(path, bad);
        // Taken before either open and compared after both, so a repair or a stray header write on
        // the way to the refusal would show.
        const std::string before = Sha(path);
        imagemgm::ImageDisk* opened = nullptr;
        EXPECT_EQ(Open(path, &opened), kDamaged) << c.what;
        EXPECT_EQ(opened, nullptr) << c.what;
        // Read-only must be as strict as read-write: a bad map would give wrong data to a reader
        // too.
        EXPECT_EQ(Open(path, &opened, imagemgm::kFormatHdd, imagemgm::kOpenReadOnly), kDamaged)
            << c.what;
        EXPECT_EQ(Sha(path), before) << c.what;
    }
}

// Blocks are placed in the order of first write, a run of never-written
// blocks in block order, and the map points only at space holding the data.
TEST_F(HddImage, WritesAppendBlocksInOrder) {
    const std::string path = m_dir / "w.hdd";
    imagemgm::ImageDisk* disk = Create(path, 40960);
    ASSERT_NE(disk, nullptr);
    const std::string one(kBlockBytes, 'b');
    // Block 1 takes sector 6, the first data place, while block 0 is still a hole. Place follows
    // the order of writing, not the block number.
    ASSERT_EQ(Write(disk, kBlockBytes, one), api::kOk);  // block 1 first
    // Blocks 1 (allocated), 2 and 3 (new) in one request.
    const std::string three(3 * kBlockBytes - 1024, 'c');
    // Starts at the second sector of block 1 and stops one sector short of the end of block 3.
    // That last sector must read as zeros below, although its block is allocated.
    ASSERT_EQ(Write(disk, kBlockBytes + 512, three), api::kOk);
    // One sector into block 10.
    ASSERT_EQ(Write(disk, 10 * kBlockBytes + 5 * 512, std::string(512, 'd')), api::kOk);
    // The last, partial block (40960 = 650 x 63 + 10).
    ASSERT_EQ(Write(disk, 40959 * 512, std::string(512, 'e')), api::kOk);

    EXPECT_EQ(Read(disk, kBlockBytes, 512), std::string(512, 'b'));
    EXPECT_EQ(Read(disk, kBlockBytes + 512, three.size()), three);
    EXPECT_EQ(Read(disk, 4 * kBlockBytes - 512, 512), std::string(512, '\0'));
    // One sector was written, yet the whole block was allocated. The sectors before and after it
    // must read as zeros and not as whatever the file held.
    EXPECT_EQ(Read(disk, 10 * kBlockBytes, 5 * 512), std::string(5 * 512, '\0'));
    EXPECT_EQ(Read(disk, 10 * kBlockBytes + 5 * 512, 512), std::string(512, 'd'));
    EXPECT_EQ(Read(disk, 10 * kBlockBytes + 6 * 512, 57 * 512), std::string(57 * 512, '\0'));
    EXPECT_EQ(Read(disk, 40959 * 512, 512), std::string(512, 'e'));
    size_t done = 0;
    // Blocks 0 and 4 are holes, 1 to 3 are not. With no buffer the call returns just the count,
    // which must cover all five.
    EXPECT_EQ(disk->ReadBytes(0, nullptr, 5 * kBlockBytes, done, api::kRwPrefetch), api::kOk);
    EXPECT_EQ(done, 5 * kBlockBytes) << "a count-only read counts holes too";
    uint64_t run = 0;
    bool allocated = false;
    // Sector 63 is the first sector of block 1.
    ASSERT_EQ(disk->GetAllocRange(63, 1000, 0, &run, &allocated), api::kOk);
    EXPECT_TRUE(allocated);
    ASSERT_EQ(disk->Close(), api::kOk);

    const std::string file = ReadAll(path);
    // Five blocks were allocated: 1, 2, 3, 10 and 650. The rewrite of block 1 took no new space.
    EXPECT_EQ(file.size(), 3072 + 5 * kBlockBytes);
    // The map starts at byte 64 with 4 bytes per block, each holding a start sector. From 6 on,
    // every new block is 63 further: 6, 69, 132, 195, 258.
    EXPECT_EQ(Word(file, 64 + 4 * 0), 0u);
    EXPECT_EQ(Word(file, 64 + 4 * 1), 6u);
    EXPECT_EQ(Word(file, 64 + 4 * 2), 69u);
    EXPECT_EQ(Word(file, 64 + 4 * 3), 132u);
    EXPECT_EQ(Word(file, 64 + 4 * 10), 195u);
    EXPECT_EQ(Word(file, 64 + 4 * 650), 258u);
    EXPECT_EQ(Word(file, 36), 40960u) << "the header is never rewritten";
}

// The map entries of new blocks wait in memory until a commit: reads see the
// blocks at once, the file gets the entries once the pending data reaches
// the bound (the window of the on-file table must not hide them then) and
// at close, each time behind a flush of the data, and with a few flushes
// for many requests.
TEST_F(HddImage, NewEntriesReachTheFileAtTheBoundAndAtClose) {
    const std::string path = m_dir / "g.hdd";
    const uint64_t sectors = 200 * 2048;
    // End of header and map, 26112 bytes for this size. Below it a write is taken for a map write,
    // from it on for a data write.
    const uint64_t mapEnd = SparseFileBytes(sectors);
    RecordedFileIo io(&m_env.files);
    imagemgm::ImageParam param = Param();
    // Just the file service is swapped, so the image code runs as usual while its writes and
    // flushes are recorded.
    param.fileIo = &io;
    imagemgm::ImageCreationInfo info = {};
    info.size = sectors;
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatHdd, 0,
                                        &info, nullptr, &disk),
              api::kOk);
    // The writes that create the header and the empty map come before this index and are left out
    // of the count.
    const size_t created = io.m_events.size();
    const uint64_t mib = 1 << 20;
    const uint64_t total = 80 * mib;  // past the 64 MiB bound, short of twice it
    std::string image(total, '\0');
    for (uint64_t at = 0; at < total; at += mib) {
        // The letters repeat every 26 MiB, so the 'z' at a different position in each chunk tells
        // them apart: chunks 0 and 26 are both 'A', with the 'z' at byte 0 and at byte 26.
        std::string chunk(mib, static_cast<char>('A' + at / mib % 26));
        chunk[at / mib % mib] = 'z';
        image.replace(at, mib, chunk);
        // Shifted by 4096 and not a multiple of the block size, so a request often starts in a
        // block that the one before left partly filled, with its entry possibly still in memory.
        ASSERT_EQ(Write(disk, at + 4096, chunk), api::kOk) << at / mib;
        // New blocks read back at once, before and after the commit that
        // puts their entries where the table's window may hold them as 0.
        ASSERT_EQ(Read(disk, at + 4096, mib), chunk) << at / mib;
        // Rereads the first block each time. `image` is not shifted yet, so its byte 0 stands for
        // disk offset 4096.
        ASSERT_EQ(Read(disk, 4096, 512), image.substr(0, 512)) << at / mib;
    }
    // From here on an index into `image` is a disk offset.
    image.insert(0, 4096, '\0');
    image.resize(total + 4096);
    EXPECT_EQ(Read(disk, 0, image.size()), image);

    // Rounded up: 83890176 bytes need 2601 blocks.
    const uint64_t blocks = (total + 4096 + kBlockBytes - 1) / kBlockBytes;
    // Read while the disk is still open, so it shows what has reached the file before the close
    // adds the rest.
    std::string file = ReadAll(path);
    uint64_t onFile = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint32_t entry = Word(file, 64 + 4 * b);
        if (entry != 0) {
            // onFile equals b just when no earlier entry is 0, so the entries in the file have to
            // be 0, 1, 2 and so on without a gap.
            EXPECT_EQ(onFile, b) << "entries reach the file in block order here";
            ++onFile;
            // Must come before the compare, since std::string::compare throws when the start lies
            // past the end.
            ASSERT_LE((entry + uint64_t{63}) * 512, file.size()) << b;
            EXPECT_EQ(file.compare(entry * 512, kBlockBytes, image, b * kBlockBytes, kBlockBytes),
                      0)
                << "block " << b << " is mapped before its data";
        }
    }
    EXPECT_GE(onFile * kBlockBytes, 64 * mib) << "the bound commits";
    EXPECT_LT(onFile, blocks) << "the last blocks wait for close";
    ASSERT_EQ(disk->Close(), api::kOk);

    // No map write while data written since the last flush may still be
    // off the disk; a flush ends the close.
    bool dataUnflushed = false;
    size_t flushes = 0;
    size_t mapWrites = 0;
    for (size_t i = created; i < io.m_events.size(); ++i) {
        const FileEvent& e = io.m_events[i];
        if (e.flush) {
            dataUnflushed = false;
            ++flushes;
        } else if (e.offset >= mapEnd) {
            dataUnflushed = true;
        } else {
            // The first 64 bytes are the header. After creation no write may touch it, and a map
            // write may not run over into the data.
            ASSERT_GE(e.offset, 64u);
            ASSERT_LE(e.offset + e.length, mapEnd);
            EXPECT_FALSE(dataUnflushed) << "map write " << i << " before its data's flush";
            ++mapWrites;
        }
    }
    ASSERT_FALSE(io.m_events.empty());
    EXPECT_TRUE(io.m_events.back().flush);
    // One at the bound and one at close. Writing entries block by block would give about 2600.
    EXPECT_EQ(mapWrites, 2u) << "one write per commit of a contiguous range";
    EXPECT_LE(flushes, 3u) << "80 requests, one commit at the bound and one at close";

    file = ReadAll(path);
    // After the close no entry may still be 0, the last partly filled block included.
    for (uint64_t b = 0; b < blocks; ++b) {
        ASSERT_NE(Word(file, 64 + 4 * b), 0u) << b;
    }
    // Opened anew, so the content has to come from the map in the file and not from entries kept
    // in memory.
    ASSERT_EQ(Open(path, &disk), api::kOk);
    EXPECT_EQ(Read(disk, 0, image.size()), image);
    ASSERT_EQ(disk->Close(), api::kOk);
}

// A file that ends in part of a sector: new blocks start behind those bytes,
// so what is left of them never shows inside a new block.
TEST_F(HddImage, NewBlocksStartPastAPartialLastSector) {
    const std::string path = m_dir / "p.hdd";
    imagemgm::ImageDisk* disk = Create(path, 40960);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string file = ReadAll(path);
    const size_t mapEnd = file.size();
    // The file grows from 3072 to 3172 bytes, so its last sector holds 100 stray bytes.
    WriteAll(path, file + std::string(100, 'g'));

    ASSERT_EQ(Open(path, &disk), api::kOk);
    // Writes one sector in the middle of a block, so the sectors before it show whether any 'g'
    // came along.
    ASSERT_EQ(Write(disk, 7 * kBlockBytes + 5 * 512, std::string(512, 'd')), api::kOk);
    EXPECT_EQ(Read(disk, 7 * kBlockBytes, 5 * 512), std::string(5 * 512, '\0'));
    ASSERT_EQ(disk->Close(), api::kOk);
    file = ReadAll(path);
    // Sector 3072 / 512 + 1 = 7: the sector with the stray bytes is skipped whole and lost as
    // space, which the next size check counts as 512 bytes.
    EXPECT_EQ(Word(file, 64 + 4 * 7), mapEnd / 512 + 1);
    EXPECT_EQ(file.size(), mapEnd + 512 + kBlockBytes);
    ASSERT_EQ(Open(path, &disk), api::kOk);
    EXPECT_EQ(Read(disk, 7 * kBlockBytes, kBlockBytes),
              std::string(5 * 512, '\0') + std::string(512, 'd') + std::string(57 * 512, '\0'));
    ASSERT_EQ(disk->Close(), api::kOk);
}

// A cut after each image-file write of an allocating `write`: the image opens
// in ours and in qemu, every sector reads as before or after in both, qemu
// finds at most leaked space, and a new block is mapped only over its data.
// orvimg writes a MiB per request, so the longer case allocates in several
// requests before the commit at close, writes into blocks still pending and
// around one mapped before, and commits two ranges of map entries.
TEST_F(HddImage, CutDuringAllocatingWrite) {
    ORV_REQUIRE_TOOL("qemu-img", "cp");
    struct Case {
        const char* name;
        uint64_t size;    // bytes
        uint64_t mapped;  // a block written before
        uint64_t offset;  // of the write
        uint64_t length;
        // The least number of rounds that must be cut. Without it the test would pass even if no
        // cut ever hit the write.
        int minCuts;
    };
    const Case cases[] = {
        // Block 0 in place, then blocks 1 to 3 new in one run.
        {"one request", 20 << 20, 0, 20000, 3 * kBlockBytes, 2},
        {"four requests", 8 << 20, 40, 20000, 3 * (1 << 20) + 5000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = m_dir / "base.hdd";
        std::string out;
        ASSERT_EQ(Orvimg("create hdd " + Quote(base) + " " + std::to_string(c.size), &out), 0)
            << out;
        const std::string first = Random("first.bin", kBlockBytes);
        ASSERT_EQ(Orvimg("write " + Quote(base) + " " + std::to_string(c.mapped * kBlockBytes) +
                             " " + Quote(first),
                         &out),
                  0)
            << out;
        const std::string beforeRaw = m_dir / "before.raw";
        ASSERT_EQ(RunShell("qemu-img convert -f parallels -O raw " + Quote(base) + " " +
                           Quote(beforeRaw)),
                  0);
        const std::string data = Random("data.bin", c.length);
        const std::string before = ReadAll(beforeRaw);
        // The two contents a sector may have after a cut. The write starts at 20000, which is 32
        // bytes into sector 39, so in `after` that sector holds old bytes followed by new ones.
        std::string after = before;
        after.replace(c.offset, c.length, ReadAll(data));
        const std::string baseFile = ReadAll(base);

        const std::string work = m_dir / "work.hdd";
        const std::string view = m_dir / "view.raw";
        int cuts = 0;
        // Round k stops the write after its k-th write to the image file and starts from a fresh
        // copy of the base. The loop ends at the first k the whole write fits into; 100 is just a
        // stop against running on.
        for (int k = 1; k < 100; ++k) {
            ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(work)), 0);
            const int rc = Orvimg("--cut-after " + std::to_string(k) + " write " + Quote(work) +
                                      " " + std::to_string(c.offset) + " " + Quote(data),
                                  &out);
            // 99 is the exit code of a cut run and 0 that of a finished one. Anything else is a
            // real failure.
            ASSERT_TRUE(rc == 99 || rc == 0) << k << ": " << out;
            const int check = RunShell("qemu-img check -f parallels " + Quote(work), &out);
            // qemu-img check returns 3 when leaked space is all it found: space taken in the file
            // before a map entry points at it.
            EXPECT_TRUE(check == 0 || check == 3) << k << ": " << out;
            // Steps through each "ERROR" in the output and requires the text of a leak. The 25 is
            // the length of that text, so the offset printed after it does not matter.
            for (size_t at = out.find("ERROR"); at != std::string::npos;
                 at = out.find("ERROR", at + 1)) {
                EXPECT_EQ(out.compare(at, 25, "ERROR space leaked at the"), 0)
                    << k << ": only leaks: " << out;
            }
            ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(work) + " 0 " +
                               std::to_string(c.size) + " > " + Quote(view)),
                      0)
                << k;
            // Loaded before the next command writes qemu's view to the same file.
            const std::string ours = ReadAll(view);
            ASSERT_EQ(
                RunShell("qemu-img convert -f parallels -O raw " + Quote(work) + " " + Quote(view)),
                0)
                << k;
            const std::string theirs = ReadAll(view);
            // Both sizes have to match before the loop, which cuts all three strings at the same
            // offsets.
            ASSERT_EQ(ours.size(), before.size());
            ASSERT_EQ(theirs.size(), before.size());
            for (size_t s = 0; s < before.size(); s += 512) {
                const std::string o = ours.substr(s, 512);
                // A sector must be wholly old or wholly new. Neighbouring sectors may differ in
                // that, since a cut can fall between any two writes.
                ASSERT_TRUE(o == before.substr(s, 512) || o == after.substr(s, 512))
                    << "cut " << k << ", sector " << s / 512;
                ASSERT_EQ(theirs.substr(s, 512), o) << "cut " << k << ", sector " << s / 512;
            }
            const std::string file = ReadAll(work);
            // Looks at blocks that were free in the base and are mapped now. The division rounds
            // down, so the partial block at the end of the disk is left out and each compare
            // covers a full block.
            for (size_t b = 0; b < c.size / kBlockBytes; ++b) {
                if (Word(baseFile, 64 + 4 * b) == 0 && Word(file, 64 + 4 * b) != 0) {
                    EXPECT_TRUE(ours.compare(b * kBlockBytes, kBlockBytes, after, b * kBlockBytes,
                                             kBlockBytes) == 0)
                        << "cut " << k << ": block " << b << " is mapped before its data";
                }
            }
            // The uncut run is the control: all the new data is there, and not even leaked space
            // is accepted.
            if (rc == 0) {
                EXPECT_TRUE(ours == after);
                EXPECT_EQ(check, 0) << out;
                break;
            }
            ++cuts;
        }
        // Data in place, new data, then the map entries.
        EXPECT_GE(cuts, c.minCuts);
    }
}

}  // namespace
