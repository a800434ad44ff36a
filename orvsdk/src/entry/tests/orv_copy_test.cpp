// orv_copy end to end: volumes made and checked by the tools people trust
// (mkfs.fat, mtools, mkntfs, ntfs-3g's tools, sleuthkit) and by vozdfs,
// copied file by file, compared file by file, and copied again to see that
// an unchanged file is not written twice. The journal copy is cut at many
// points and must recover into a clean volume that a rerun completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "orv_copy_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::kVozdfs;
using orvcopytest::Outcome;
using orvcopytest::Sh;
using orvcopytest::ShaOfOutput;
using orvcopytest::Stdout;
using orvcopytest::Writes;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// The bytes the tool wrote (its --stats line), or ~0 when it printed none.
uint64_t WrittenBytes(const std::string& out) {
    // The result is meant to be held against an upper limit. A missing or malformed line gives ~0,
    // the largest value, so a limit such as the 64 KiB in ExpectRerunWritesNoData fails instead of
    // passing on no data.
    const size_t at = out.find("orv_copy: writes ");
    if (at == std::string::npos)
        return ~uint64_t{0};
    unsigned long long writes = 0, bytes = 0;
    // Both numbers must parse: "orv_copy: writes 12 bytes 49152" gives 49152, while a line that
    // stops after the first number gives ~0.
    if (std::sscanf(out.c_str() + at, "orv_copy: writes %llu bytes %llu", &writes, &bytes) != 2)
        return ~uint64_t{0};
    return bytes;
}

// A file of the source tree: its path on the volume and its contents' digest.
struct HostFile {
    // Starts with a slash, so it can be appended as it is to the host root, to mtype's "::" and to
    // the keys that fls output is turned into.
    std::string path;  // "/d1/b.bin"
    // Taken from the host file, before an image tool or driver has handled the contents, so it is
    // independent of what is tested.
    std::string sha;
    // NtfsSums takes 0 as an empty file and reads it by ntfscat. CompressedFilesStayCompressed
    // also puts 0 here, because its checks never read the size.
    uint64_t size;
};

// How a volume's files are read: by path (NTFS, FAT) or by inode (HFS+).
enum class Kind { kNtfs, kFat, kHfs };

// Holds just the image's path and kind; each query runs the outside tools afresh. So a Volume may
// be made before its image exists and stays usable when the image is replaced by cp, as the cut
// tests do.
class Volume {
public:
    Volume(std::string image, Kind kind) : m_image(std::move(image)), m_kind(kind) {}
    const std::string& image() const { return m_image; }

    std::string ShaOf(const std::string& path) const {
        switch (m_kind) {
            case Kind::kNtfs:
                return ShaOfOutput("ntfscat " + Quote(m_image) + " " + Quote(path));
            case Kind::kFat:
                // mtools calls the image given with -i "::", so "/d1/a" is read as "::/d1/a".
                return ShaOfOutput("mtype -i " + Quote(m_image) + " " + Quote("::" + path));
            case Kind::kHfs: {
                // icat reads by inode number, so the path is looked up first. This lists the whole
                // volume again for each file asked for, which keeps the answer current when the
                // image changes between calls.
                const auto inodes = Inodes();
                const auto it = inodes.find(path);
                // The word can't equal a hex digest, so a comparison fails and says why in its
                // message.
                if (it == inodes.end())
                    return "missing";
                return ShaOfOutput("icat -f hfs " + Quote(m_image) + " " + it->second);
            }
        }
        // Each Kind returns inside the switch; this gives the function a value on the path that
        // the compiler still sees after it.
        return {};
    }
    // Path -> (size, modification time) of every regular file, from the
    // body file sleuthkit prints.
    std::map<std::string, std::pair<uint64_t, uint64_t>> Times() const {
        // The body format separates its fields with '|': name in field 1, mode in 3, size in 6 and
        // modification time in whole seconds in 8, eleven fields in all. With "-m /" the names
        // start at the root, so the keys match HostFile::path.
        std::map<std::string, std::pair<uint64_t, uint64_t>> times;
        std::istringstream lines(
            Stdout("fls -r -m / -f " + FlsType() + " " + Quote(m_image) + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string x; std::getline(fields, x, '|');)
                f.push_back(x);
            // On NTFS fls also prints a line with the times of the $FILE_NAME attribute, which
            // differ from the file's usual ones. Those lines are dropped along with directories,
            // the volume's own "/$" files and named streams, which carry a colon.
            if (f.size() < 11 || f[3].rfind("r/r", 0) != 0 ||
                f[1].find("($FILE_NAME)") != std::string::npos || f[1].rfind("/$", 0) == 0 ||
                f[1].find(':') != std::string::npos)
                continue;
            times[f[1]] = {std::strtoull(f[6].c_str(), nullptr, 10),
                           std::strtoull(f[8].c_str(), nullptr, 10)};
        }
        return times;
    }
    // Runs the checks for the kind in turn and stops at the first that returns nonzero, putting
    // its command and output in *why; on success *why is left as it was. The options used ask for
    // a report without repairs, so a check does not alter the image under test.
    bool Clean(std::string* why) const {
        std::vector<std::string> checks;
        switch (m_kind) {
            case Kind::kNtfs:
                checks = {"ntfsfix -n " + Quote(m_image), "ntfsresize -f --info " + Quote(m_image)};
                break;
            case Kind::kFat:
                checks = {"fsck.fat -n " + Quote(m_image)};
                break;
            case Kind::kHfs:
                // For HFS+ this asks whether sleuthkit can open the volume and describe it from
                // its own structures.
                checks = {"fsstat -f hfs " + Quote(m_image)};
                break;
        }
        for (const std::string& c : checks) {
            const Outcome o = Sh(c);
            if (o.rc != 0) {
                *why = c + ": " + o.out;
                return false;
            }
        }
        return true;
    }

private:
    std::string FlsType() const {
        // The name sleuthkit's -f option expects; "fat" leaves it to find out the FAT width
        // itself.
        return m_kind == Kind::kNtfs ? "ntfs" : m_kind == Kind::kFat ? "fat" : "hfs";
    }
    // Turns a line such as "r/r 25:", a tab and "d1/b.bin" into the key "/d1/b.bin" with the value
    // "25". The inode starts at offset 4, after "r/r ", and ends before the first colon.
    std::map<std::string, std::string> Inodes() const {
        std::map<std::string, std::string> inodes;
        std::istringstream lines(Stdout("fls -r -p -f hfs " + Quote(m_image) + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(':'), tab = line.find('\t');
            if (line.rfind("r/r ", 0) != 0 || colon == std::string::npos ||
                tab == std::string::npos)
                continue;
            inodes["/" + line.substr(tab + 1)] = line.substr(4, colon - 4);
        }
        return inodes;
    }

    std::string m_image;
    Kind m_kind;
};

class OrvCopy : public ::testing::Test {
public:
    void SetUp() override {
        // The tools shared by the tests of this fixture. Tests that need more, such as istat or
        // ntfscp, ask for them at their own start.
        ORV_REQUIRE_TOOL("mkntfs", "ntfscat", "ntfsfix", "ntfsresize", "mkfs.fat", "mcopy", "mtype",
                         "fsck.fat", "fls", "icat", "fsstat", "sha256sum");
    }

    // The host tree every copy starts from: resident, cluster-edge and
    // multi-cluster files, an empty one, nested directories.
    std::vector<HostFile> MakeHostTree(const std::string& root, uint64_t bigBytes = 1100003) {
        // The order matters: tests take files[2] as edge4095.bin and files[3] as edge4096.bin, so
        // new entries belong at the end. With 4 KiB clusters those two are one byte short of a
        // cluster and exactly one, and the default big.bin fills 268 clusters plus 2275 bytes.
        const std::vector<std::pair<std::string, uint64_t>> files = {
            {"/small.txt", 100},          {"/empty.txt", 0},
            {"/d1/edge4095.bin", 4095},   {"/d1/edge4096.bin", 4096},
            {"/d1/d2/big.bin", bigBytes}, {"/d1/d2/mid.bin", 70000},
            {"/d3/other.txt", 1500},
        };
        std::vector<HostFile> out;
        for (const auto& [path, size] : files) {
            const std::string host = root + path;
            // The part before the last slash is the folder to make. The day comes from the file's
            // index, 1 to 7 for these seven, so times swapped between files show up; the remainder
            // by 9 keeps it one digit after the '0'. EXPECT is used because ASSERT can't return
            // from a function that has a value.
            EXPECT_EQ(Sh("mkdir -p " + Quote(host.substr(0, host.rfind('/'))) + " && head -c " +
                         std::to_string(size) + " /dev/urandom > " + Quote(host) +
                         " && touch -d '2024-05-0" + std::to_string(out.size() % 9 + 1) +
                         " 10:11:12' " + Quote(host))
                          .rc,
                      0);
            out.push_back({path, plat::testing::Sha256Of(host), size});
        }
        return out;
    }

    std::string MakeNtfs(const std::string& name, const std::string& size, int cluster) {
        const std::string image = dir / name;
        // The truncate gives mkntfs a sparse file of the full size to format. -F makes it accept a
        // regular file instead of a block device, and -Q skips zeroing the clusters. The path is
        // returned even if formatting failed, so the failure is recorded here and later steps fail
        // too.
        const Outcome o =
            Sh("truncate -s " + size + " " + Quote(image) + " && mkntfs -q -F -Q -c " +
               std::to_string(cluster) + " " + Quote(image));
        EXPECT_EQ(o.rc, 0) << o.out;
        return image;
    }
    std::string MakeFat(const std::string& name, const std::string& size) {
        const std::string image = dir / name;
        // -F 32 fixes the FAT width, which mkfs.fat would otherwise choose from the volume's size.
        const Outcome o =
            Sh("truncate -s " + size + " " + Quote(image) + " && mkfs.fat -F 32 " + Quote(image));
        EXPECT_EQ(o.rc, 0) << o.out;
        return image;
    }
    std::string MakeHfs(const std::string& name, const std::string& size) {
        const std::string image = dir / name;
        // vozdfs gets the size itself, so no truncate comes first. It writes the HFS+ volumes, and
        // sleuthkit reads them back in Volume.
        const Outcome o = Sh(kVozdfs + " format " + Quote(image) + " " + size);
        EXPECT_EQ(o.rc, 0) << o.out;
        return image;
    }
    void PutTree(const std::string& image, const std::string& host) {
        // A failed ASSERT leaves this helper, not the test that called it; the test goes on with
        // the failure recorded.
        const Outcome o = Sh(kVozdfs + " put " + Quote(image) + " " + Quote(host) + " /");
        ASSERT_EQ(o.rc, 0) << o.out;
    }

    // --stats makes the tool print the line that WrittenBytes reads. `extra` goes to the shell
    // unquoted, so it can carry several options, and an argument that needs quoting must bring its
    // own quotes.
    Outcome Copy(const std::string& from, const std::string& to, const std::string& extra = "") {
        return Sh(kTool + " --stats files " + Quote(from) + " " + Quote(to) + " " + extra);
    }

    // Every file of the list equal on the target; sizes and times equal the
    // source's where both volumes keep the same kind of times.
    void ExpectSameFiles(const std::vector<HostFile>& files, const Volume& target,
                         const Volume* likeSource) {
        for (const HostFile& f : files)
            EXPECT_EQ(target.ShaOf(f.path), f.sha) << f.path;
        // Null when the two volumes store times differently, as FAT and NTFS do; then contents
        // alone are compared.
        if (likeSource != nullptr) {
            const auto want = likeSource->Times();
            const auto got = target.Times();
            for (const HostFile& f : files) {
                SCOPED_TRACE(f.path);
                // Both lookups are asserted before at(), which would throw on a missing path. The
                // ASSERT ends the helper, so the remaining files and the volume check are skipped
                // after it.
                ASSERT_TRUE(want.count(f.path)) << "not on the source";
                ASSERT_TRUE(got.count(f.path)) << "not on the target";
                // The pair holds size and time, so one comparison covers both.
                EXPECT_EQ(got.at(f.path), want.at(f.path));
            }
        }
        std::string why;
        EXPECT_TRUE(target.Clean(&why)) << why;
    }

    // A rerun finds every file unchanged: far less is written than the
    // smallest file of several clusters.
    void ExpectRerunWritesNoData(const std::string& from, const std::string& to,
                                 const std::string& extra = "") {
        const Outcome again = Copy(from, to, extra);
        ASSERT_EQ(again.rc, 0) << again.out;
        // 64 KiB is 65536 bytes, just under the 70000 of mid.bin, so copying that file or big.bin
        // again passes the limit, while some updated metadata still fits below it.
        EXPECT_LT(WrittenBytes(again.out), 64u * 1024) << again.out;
    }

    // GoogleTest builds a new fixture, and with it a new TempDir, for each test, so the tests can
    // share plain names such as src.img.
    plat::testing::TempDir dir;
};

TEST_F(OrvCopy, FatToNtfs) {
    const auto files = MakeHostTree(dir / "host");
    const std::string src = MakeFat("src.img", "64M");
    ASSERT_EQ(Sh("mcopy -s -m -i " + Quote(src) + " " + Quote(dir / "host") + "/* ::/").rc, 0);
    const std::string dst = MakeNtfs("dst.img", "64M", 4096);
    const Outcome first = Copy(src, dst);
    ASSERT_EQ(first.rc, 0) << first.out;
    // No source to compare times with: FAT keeps local time in two-second steps, NTFS keeps UTC in
    // steps of 100 ns.
    ExpectSameFiles(files, Volume(dst, Kind::kNtfs), nullptr);
    ExpectRerunWritesNoData(src, dst);
}

// Changes made through our driver where no outside tool makes them.
class DriverEdit {
public:
    // The clock is made and registered before the volume is built, since the volume is handed that
    // registry. Failures are recorded with EXPECT because GoogleTest's ASSERT macros don't work in
    // a constructor.
    explicit DriverEdit(const std::string& image) : m_device(image, false) {
        EXPECT_EQ(core::TimeManager::Create(&m_clock), 0);
        m_env.registry->SaveInterface(api::kSvcTime, m_clock);
        m_volume = std::make_unique<VOZD::CVOZD>(m_env.mm, m_env.registry);
        api::IDeviceRWBlock* devices[1] = {&m_device};
        uint64_t type = 0, status = 0;
        // Remembered for the destructor, which must not flush a volume that was never mounted.
        m_mounted = m_volume->Init(devices, 1, 0x1F2FE, &type, 0, &status) == api::kOk;
        EXPECT_TRUE(m_mounted);
    }
    // The order counts: flush while the volume is mounted, then take the volume down, then clear
    // the registry entry, and destroy the clock last, so that neither the volume nor the registry
    // is left with a dead clock. The edits are sure to be in the image only once this has run.
    ~DriverEdit() {
        if (m_mounted) {
            EXPECT_EQ(m_volume->FlushAll(), api::kOk);
        }
        m_volume->Dtor();
        m_volume.reset();
        m_env.registry->SaveInterface(api::kSvcTime, nullptr);
        m_clock->Destroy();
    }
    // A named stream of an existing file.
    void AddStream(const char* path, const char* stream, const std::string& data) {
        VOZD::VOZDFileHandle* file = nullptr;
        // ASSERT leaves before the handle is used or closed if the open failed, when `file` may
        // still be null.
        ASSERT_EQ(m_volume->Open(&file, 1, path, 0), api::kOk);
        uint32_t done = 0;
        EXPECT_EQ(file->file->WriteStream(1, stream, uint32_t(std::strlen(stream)), 0, data.data(),
                                          uint32_t(data.size()), &done),
                  api::kOk);
        m_volume->Close(file);
    }
    // A new sparse file: `head` at its start, then a hole up to `size`.
    void MakeSparse(const char* path, const std::string& head, uint64_t size) {
        VOZD::VOZDFileHandle* file = nullptr;
        ASSERT_EQ(m_volume->Open(&file, 1, path, VOZD::kOpenCreate), api::kOk);
        size_t done = 0;
        EXPECT_EQ(m_volume->Write(&done, head.data(), head.size(), file), api::kOk);
        uint8_t in[32] = {};
        VOZD::CFSObject* object = file->file;
        // The input buffer carries the object's pointer itself in its first bytes, the rest zero;
        // memcpy puts it there without alignment or aliasing trouble.
        std::memcpy(in, &object, sizeof object);
        uint32_t out = 0;
        size_t returned = 0;
        EXPECT_EQ(m_volume->FsIoControl(61, in, sizeof in, &out, sizeof out, &returned), api::kOk);
        // SetEOF takes the current position as the file's end, so the seek must come first. With a
        // head of 5000 bytes and a size of 3u << 20, bytes 0 to 4999 hold the head and the file
        // ends at 3145728.
        EXPECT_EQ(m_volume->Seek(file, int64_t(size), VOZD::kSeekAbsolute), api::kOk);
        EXPECT_EQ(m_volume->SetEOF(file), api::kOk);
        m_volume->Close(file);
    }

private:
    // Members are built in this order and destroyed in reverse, so the services and the device
    // outlive the volume that works on them.
    testing_services::EngineServices m_env{false};
    // Owned by this object and released through Destroy(), since it is a plain pointer.
    api::ITime* m_clock = nullptr;
    testing_dev::FileDevice m_device;
    std::unique_ptr<VOZD::CVOZD> m_volume;
    bool m_mounted = false;
};

TEST_F(OrvCopy, NtfsToNtfsOfAnotherSizeAndClusterSize) {
    auto files = MakeHostTree(dir / "host");
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    PutTree(src, dir / "host");
    // Two further names of one file, made by our driver.
    ASSERT_EQ(Sh(kVozdfs + " ln " + Quote(src) + " /d1/edge4096.bin /d3/link.bin").rc, 0);
    // files[3] is /d1/edge4096.bin, the file just linked, so the second name must give the same
    // digest.
    files.push_back({"/d3/link.bin", files[3].sha, files[3].size});
    {
        // The braces end the DriverEdit here, which flushes and unmounts; the copy below opens the
        // same image from another process and must find the edits there.
        DriverEdit edit(src);
        edit.AddStream("/d3/other.txt", "side", std::string(3000, 's'));
        edit.MakeSparse("/sparse.bin", std::string(5000, 'h'), 3u << 20);
    }
    // The expected digest is made without the volume: 5000 times 'h', then 3145728 - 5000 =
    // 3140728 zero bytes, since a hole reads as zeros.
    files.push_back({"/sparse.bin",
                     ShaOfOutput("{ head -c 5000 /dev/zero | tr '\\0' h; head -c " +
                                 std::to_string((3u << 20) - 5000) + " /dev/zero; }"),
                     3u << 20});
    // With clusters of 1024 bytes against the source's 4096, one source cluster becomes four here,
    // so cluster numbers and counts can't be carried over unchanged.
    const std::string dst = MakeNtfs("dst.img", "80M", 1024);
    const Outcome first = Copy(src, dst);
    ASSERT_EQ(first.rc, 0) << first.out;
    const Volume source(src, Kind::kNtfs), target(dst, Kind::kNtfs);
    ExpectSameFiles(files, target, &source);
    // 128 is the type number of $DATA and -n names the stream. ShaOf reads just the unnamed
    // stream, so the side stream needs its own comparison.
    EXPECT_EQ(ShaOfOutput("ntfscat -a 128 -n side " + Quote(dst) + " /d3/other.txt"),
              ShaOfOutput("ntfscat -a 128 -n side " + Quote(src) + " /d3/other.txt"));
    // Still one file under two names: the same inode on the target.
    const std::string ids = Stdout("ntfsls -i -p /d1 " + Quote(dst) +
                                   " 2>/dev/null; ntfsls -i -p /d3 " + Quote(dst) + " 2>/dev/null");
    auto idOf = [&](const std::string& name) {
        const size_t at = ids.find(name);
        // The name is part of the text, so two missing names give two different answers and don't
        // count as the same file.
        if (at == std::string::npos)
            return std::string("missing ") + name;
        const size_t start = ids.rfind('\n', at);
        const std::string line = ids.substr(start == std::string::npos ? 0 : start + 1, at);
        return line.substr(0, line.find_first_of(" \t"));
    };
    // ntfsls is not among the tools SetUp asks for, so this comparison is made just where it is
    // installed.
    if (plat::testing::HaveTool("ntfsls")) {
        EXPECT_EQ(idOf("edge4096.bin"), idOf("link.bin")) << ids;
    }
    ExpectRerunWritesNoData(src, dst);
}

TEST_F(OrvCopy, HfsToHfs) {
    const auto files = MakeHostTree(dir / "host");
    const std::string src = MakeHfs("src.img", "48M");
    PutTree(src, dir / "host");
    const std::string dst = MakeHfs("dst.img", "64M");
    const Outcome first = Copy(src, dst);
    ASSERT_EQ(first.rc, 0) << first.out;
    const Volume source(src, Kind::kHfs), target(dst, Kind::kHfs);
    // Both sides are HFS+, so sizes and modification times must agree as well as contents.
    ExpectSameFiles(files, target, &source);
    ExpectRerunWritesNoData(src, dst);
}

TEST_F(OrvCopy, NtfsToFat) {
    const auto files = MakeHostTree(dir / "host");
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    PutTree(src, dir / "host");
    const std::string dst = MakeFat("dst.img", "64M");
    const Outcome first = Copy(src, dst);
    ASSERT_EQ(first.rc, 0) << first.out;
    ExpectSameFiles(files, Volume(dst, Kind::kFat), nullptr);
    // The rerun has to recognise files whose times went from 100 ns steps to two-second ones. The
    // host files were stamped on an even second, so the coarser step loses nothing.
    ExpectRerunWritesNoData(src, dst);
}

TEST_F(OrvCopy, FileTooLargeForFatIsRefusedAndTheTargetKept) {
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    // 4 GiB, one byte past what a FAT file holds; sparse on the source.
    DriverEdit(src).MakeSparse("/huge.bin", "x", uint64_t{4} << 30);
    // The temporary DriverEdit is gone by the end of its statement, so the image is already
    // flushed here. The size must be exactly 4 << 30 = 4294967296; the largest a FAT entry's
    // 32-bit field holds is 4294967295.
    ASSERT_EQ(Sh("ntfsinfo -F /huge.bin " + Quote(src) + " | grep -q 4294967296").rc, 0);
    const std::string dst = MakeFat("dst.img", "64M");
    const std::string before = plat::testing::Sha256Of(dst);
    const Outcome o = Copy(src, dst);
    EXPECT_EQ(o.rc, 1) << o.out;
    // Exit status 1 is also what bad usage gives, so the code in the output is what tells this
    // refusal apart.
    EXPECT_NE(o.out.find("0xA0001031"), std::string::npos) << o.out;
    // The digest covers the whole image, so even a changed metadata byte would show.
    EXPECT_EQ(plat::testing::Sha256Of(dst), before);
}

TEST_F(OrvCopy, SyncDeletesTargetOnlyNamesAndKeepsLinkedOnes) {
    const auto files = MakeHostTree(dir / "host");
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    PutTree(src, dir / "host");
    const std::string dst = MakeNtfs("dst.img", "64M", 4096);
    ASSERT_EQ(Copy(src, dst).rc, 0);
    ASSERT_EQ(Sh("echo only > " + Quote(dir / "only")).rc, 0);
    // Put on the target after the first copy, so the source has no such name and the sync has
    // something to delete.
    ASSERT_EQ(Sh(kVozdfs + " put " + Quote(dst) + " " + Quote(dir / "only") + " /d1/only.txt").rc,
              0);
    const Outcome sync = Copy(src, dst, "--sync");
    ASSERT_EQ(sync.rc, 0) << sync.out;
    const Volume target(dst, Kind::kNtfs);
    // ntfscat fails on a name that isn't there, which is how the deletion is seen.
    EXPECT_NE(Sh("ntfscat " + Quote(dst) + " /d1/only.txt").rc, 0) << "target-only file kept";
    ExpectSameFiles(files, target, nullptr);
}

TEST_F(OrvCopy, UnmatchedMaskReachesTheCallback) {
    const auto files = MakeHostTree(dir / "host");
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    PutTree(src, dir / "host");
    const std::string dst = MakeNtfs("dst.img", "64M", 4096);
    const Outcome o = Copy(src, dst, "--mask /d1/* --mask /nothing/here.txt");
    ASSERT_EQ(o.rc, 0) << o.out;
    // The tree names the mask as it matched it: case folded on NTFS.
    std::string said = o.out;
    // The whole output is folded so that the searches below work however the tool spells the mask.
    // The cast matters: tolower is undefined for a negative char.
    for (char& c : said)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(said.find("mask matched nothing: /nothing/here.txt"), std::string::npos) << o.out;
    // The mask that did match must not be reported, or the message would say nothing about which
    // one failed.
    EXPECT_EQ(said.find("mask matched nothing: /d1/*"), std::string::npos) << o.out;
    const Volume target(dst, Kind::kNtfs);
    EXPECT_EQ(target.ShaOf("/d1/edge4095.bin"), files[2].sha);
    EXPECT_NE(Sh("ntfscat " + Quote(dst) + " /d3/other.txt").rc, 0) << "copied outside the masks";
}

// The clusters of a file on an NTFS image, as sleuthkit reads its runs.
std::vector<uint64_t> NtfsClusters(const std::string& image, const std::string& path) {
    // ifind turns the path into an inode and istat prints that inode's attributes. sed keeps the
    // part from the $DATA heading to the next "Type:" line, and grep keeps the lines made of
    // numbers alone. A resident file has no clusters, which gives an empty list; the caller must
    // check for that.
    const std::string inode = Stdout("ifind -f ntfs -n " + Quote(path) + " " + Quote(image));
    std::istringstream words(
        Stdout("istat -f ntfs " + Quote(image) + " " + inode.substr(0, inode.find_first_of("\n")) +
               " | sed -n '/^Type: \\$DATA/,/^Type:/p' | grep -E '^[0-9 ]+$'"));
    std::vector<uint64_t> clusters;
    for (std::string w; words >> w;)
        clusters.push_back(std::strtoull(w.c_str(), nullptr, 10));
    return clusters;
}

TEST_F(OrvCopy, MigrationPlacesPreheatFilesFirst) {
    ORV_REQUIRE_TOOL("istat", "ifind");
    const auto files = MakeHostTree(dir / "host", 3000000);
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    PutTree(src, dir / "host");
    const std::string dst = dir / "dst.img";
    // The target is blank: no file system is made on it beforehand, unlike in the other copies.
    ASSERT_EQ(Sh("truncate -s 96M " + Quote(dst)).rc, 0);
    // The leading area: 40 MiB.
    const uint64_t area = 40u * 1024 * 1024 / 512;
    // The area is passed in sectors of 512 bytes: 40 MiB is 81920 of them.
    const Outcome o = Sh(kTool + " migrate " + Quote(src) + " " + Quote(dst) + " " +
                         std::to_string(area) + " --preheat /d1/d2/big.bin");
    ASSERT_EQ(o.rc, 0) << o.out;
    const Volume target(dst, Kind::kNtfs);
    ExpectSameFiles(files, target, nullptr);
    // Grown to the whole target, the filler gone.
    const std::string info = Stdout("ntfsresize -f --info " + Quote(dst));
    // 96 MiB is 100663296 bytes, so the volume must span the whole target and not stop at the 40
    // MiB area.
    EXPECT_NE(info.find("100663296 bytes"), std::string::npos) << info;
    // Single quotes keep the shell from replacing $$ with its process number.
    EXPECT_NE(Sh("ntfscat " + Quote(dst) + " '/.$$tmp'").rc, 0) << "filler left";
    const auto clusters = NtfsClusters(dst, "/d1/d2/big.bin");
    ASSERT_FALSE(clusters.empty());
    // A cluster's byte offset must lie below 41943040: cluster 10239 starts at 41938944 and
    // passes, 10240 fails. This counts on the target having the source's 4096-byte clusters.
    for (const uint64_t c : clusters)
        EXPECT_LT(c * 4096, 40u * 1024 * 1024) << "preheat cluster past the area";
    EXPECT_EQ(Sh(kTool + " migrate " + Quote(src) + " " + Quote(dst) + " 999999999").rc, 1)
        << "area past the target";
}

TEST_F(OrvCopy, ToolRefusesBadUsage) {
    const std::string src = MakeNtfs("src.img", "16M", 4096);
    // Each row breaks one rule of the command line. The exit status must be exactly 1, so a crash
    // or the status 99 of a cut run would not pass for a refusal.
    struct Case {
        const char* what;
        std::string args;
    } const cases[] = {
        {"no command", ""},
        {"unknown command", "frob " + Quote(src)},
        {"one image", "files " + Quote(src)},
        {"update past 3", "files " + Quote(src) + " " + Quote(src) + " --update 4"},
        {"missing image", "files " + Quote(dir / "none") + " " + Quote(src)},
        {"cut after zero", "--cut-after 0 files " + Quote(src) + " " + Quote(src)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Sh(kTool + " " + c.args).rc, 1);
    }
}

// The saved tree lists what sleuthkit finds on the volume.
TEST_F(OrvCopy, SavedTreeListsTheVolume) {
    const auto files = MakeHostTree(dir / "host");
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    PutTree(src, dir / "host");
    const std::string before = plat::testing::Sha256Of(src);
    const std::string index = dir / "tree.idx";
    const Outcome saved = Sh(kTool + " tree-save " + Quote(src) + " " + Quote(index));
    ASSERT_EQ(saved.rc, 0) << saved.out;
    EXPECT_EQ(plat::testing::Sha256Of(src), before) << "the scan changed the volume";
    // path -> size of every file and directory outside the metadata.
    std::map<std::string, std::string> want;
    {
        std::istringstream lines(Stdout("fls -r -p -f ntfs " + Quote(src)));
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            const std::string path = "/" + line.substr(tab + 1);
            // The saved tree is compared by the names a user sees, so the volume's own files and
            // named streams are left out here, and "/$" paths again when the tree is read.
            if (path.rfind("/$", 0) == 0 || path.find(':') != std::string::npos)
                continue;
            want[path] = line[0] == 'd' ? "dir" : "file";
        }
    }
    std::map<std::string, std::string> got;
    std::map<std::string, uint64_t> sizes;
    {
        std::istringstream lines(Stdout(kTool + " tree-list " + Quote(index)));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');)
                f.push_back(x);
            // A listed entry has four fields separated by tabs, the path first and the size third;
            // lines of another shape are passed over.
            if (f.size() != 4 || f[0].rfind("/$", 0) == 0)
                continue;
            got[f[0]] = "";
            sizes[f[0]] = std::strtoull(f[2].c_str(), nullptr, 10);
        }
    }
    // The two loops together compare the sets of paths both ways, so a message says whether the
    // tree lost a path or has one too many.
    for (const auto& [path, kind] : want)
        EXPECT_TRUE(got.count(path)) << path << " missing from the saved tree";
    for (const auto& [path, unused] : got)
        EXPECT_TRUE(want.count(path)) << path << " not on the volume";
    // Indexing gives 0 for a path not in the tree, which would suit /empty.txt; the loops above
    // are what catch a missing path.
    for (const HostFile& f : files)
        EXPECT_EQ(sizes[f.path], f.size) << f.path;
    // A list selects its own part of the tree.
    const std::string some = Stdout(kTool + " tree-list " + Quote(index) + " /d1/d2/*");
    // The tab after the name makes sure the whole path field matched and not the start of a longer
    // name.
    EXPECT_NE(some.find("/d1/d2/big.bin\t"), std::string::npos) << some;
    EXPECT_EQ(some.find("/d3/other.txt"), std::string::npos) << some;
}

TEST_F(OrvCopy, IndexDumpChecksEveryBlock) {
    MakeHostTree(dir / "host");
    const std::string src = MakeNtfs("src.img", "32M", 4096);
    PutTree(src, dir / "host");
    const std::string index = dir / "tree.idx";
    ASSERT_EQ(Sh(kTool + " tree-save " + Quote(src) + " " + Quote(index)).rc, 0);
    const Outcome dump = Sh(kTool + " index-dump " + Quote(index));
    ASSERT_EQ(dump.rc, 0) << dump.out;
    // The tree's blocks in their order.
    size_t at = 0;
    // Each search starts where the previous tag was found, so a tag that comes too early in the
    // dump is not found and the order is checked too.
    for (const char* tag : {"Pai:", "Pfi:", "Pfn:", "Pfa:", "Pae:"}) {
        const size_t found = dump.out.find(std::string(tag) + "\t", at);
        ASSERT_NE(found, std::string::npos) << tag << " in " << dump.out;
        at = found;
    }
    // One byte changed inside the first block's data: its checksum fails.
    ASSERT_EQ(
        Sh("printf '\\125' | dd of=" + Quote(index) + " bs=1 seek=100 conv=notrunc status=none").rc,
        0);
    // conv=notrunc left the rest of the file in place, so the index keeps its length and the dump
    // meets a changed byte, not a short file.
    const Outcome bad = Sh(kTool + " index-dump " + Quote(index));
    EXPECT_EQ(bad.rc, 1) << bad.out;
    EXPECT_NE(bad.out.find("0xA0001029"), std::string::npos) << bad.out;
}

TEST_F(OrvCopy, EstimateExcludesLeavesTheVolumeAlone) {
    MakeHostTree(dir / "host", 8000000);
    const std::string src = MakeNtfs("src.img", "48M", 4096);
    PutTree(src, dir / "host");
    const std::string before = plat::testing::Sha256Of(src);
    // Reads the number at the start of the output. It records failures with EXPECT because a
    // lambda that returns a value can't hold an ASSERT.
    auto estimate = [&](const std::string& args) {
        const Outcome o = Sh(kTool + " estimate-excludes " + Quote(src) + " " + args);
        EXPECT_EQ(o.rc, 0) << o.out;
        return std::strtoull(o.out.c_str(), nullptr, 10);
    };
    // The command needs at least one mask, as the last check shows, so a name that isn't on the
    // volume serves as the estimate with nothing excluded.
    const uint64_t all = estimate("/nothing.txt");
    const uint64_t without = estimate("/d1/d2/big.bin");
    EXPECT_GT(all, 0u);
    // The excluded file's clusters are no longer needed.
    EXPECT_LE(without + 8000000 / 512 * 9 / 10, all) << all << " " << without;
    EXPECT_GT(estimate("--fast /d1/d2/big.bin"), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(src), before);
    EXPECT_EQ(Sh(kTool + " estimate-excludes " + Quote(src)).rc, 1) << "no masks";
}

// The digest of every file below a host folder, by path from it ("/a/b").
std::map<std::string, std::string> SumsUnder(const std::string& folder) {
    std::map<std::string, std::string> sums;
    std::istringstream lines(
        Stdout("cd " + Quote(folder) + " && find . -type f -exec sha256sum {} +"));
    for (std::string line; std::getline(lines, line);) {
        // A line is 64 hex digits, two spaces and "./a/b", so the dot is at 66 and the path from
        // its slash on starts at 67.
        if (line.size() > 67 && line.compare(64, 3, "  .") == 0)
            sums[line.substr(67)] = line.substr(0, 64);
    }
    return sums;
}

// The digest of every listed file on an NTFS image, as sleuthkit extracts
// the volume's files in one run.
std::map<std::string, std::string> NtfsSums(const std::string& image,
                                            const std::vector<HostFile>& files,
                                            const std::string& scratch) {
    std::map<std::string, std::string> sums;
    // The scratch folder is emptied first, or files extracted for an earlier cut could pass for
    // ones missing from this image. On failure the empty map makes the caller's lookup fail for
    // each file.
    if (Sh("rm -rf " + Quote(scratch) + " && mkdir -p " + Quote(scratch) +
           " && tsk_recover -a -f ntfs " + Quote(image) + " " + Quote(scratch))
            .rc != 0)
        return sums;
    const auto extracted = SumsUnder(scratch);
    // It leaves out empty files: those are read one by one.
    for (const HostFile& f : files) {
        const auto it = extracted.find(f.path);
        // A file that wasn't extracted gets a word no digest can equal, so the caller's comparison
        // fails for it.
        sums[f.path] = f.size == 0 ? ShaOfOutput("ntfscat " + Quote(image) + " " + Quote(f.path))
                       : it != extracted.end() ? it->second
                                               : "missing";
    }
    return sums;
}

// The attribute flags of a file's unnamed $DATA, as ntfsinfo prints them.
uint32_t DataFlags(const std::string& image, const std::string& path) {
    const std::string out = Stdout("ntfsinfo -F " + Quote(path) + " " + Quote(image));
    // The search for the flags starts at the $DATA heading, because the attributes printed before
    // it have flags of their own. The offset 17 steps over the 16 characters of the label and one
    // more. If either text is absent the result is ~0, whose low byte is 0xFF and so differs from
    // the 1 the callers expect.
    const size_t data = out.find("Dumping attribute $DATA");
    const size_t at = data == std::string::npos ? data : out.find("Attribute flags:", data);
    return at == std::string::npos ? ~0u
                                   : uint32_t(std::strtoul(out.c_str() + at + 17, nullptr, 16));
}

// Files ntfs-3g wrote compressed (an mkntfs -C volume) stay compressed on
// the target, their bytes the same; the copy cut after each of its writes
// and replayed leaves a sound target and a file already there unchanged.
TEST_F(OrvCopy, CompressedFilesStayCompressed) {
    ORV_REQUIRE_TOOL("ntfscp", "ntfsinfo");
    const std::string host = dir / "host";
    // The text files are 90000, 130000 and 170000 bytes of one repeated line, while keep.bin is
    // random and goes on the target beforehand as the file that must survive.
    ASSERT_EQ(Sh("mkdir -p " + Quote(host) +
                 " && for i in 0 1 2; do yes \"line $i of a text that compresses\" | head -c "
                 "$((90000 + 40000 * i)) > " +
                 Quote(host) + "/t$i.txt; done && head -c 5000 /dev/urandom > " + Quote(host) +
                 "/keep.bin")
                  .rc,
              0);
    const std::string src = dir / "src.img";
    std::vector<HostFile> files;
    std::string make = "truncate -s 24M " + Quote(src) + " && mkntfs -q -F -Q -C " + Quote(src);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "/t" + std::to_string(i) + ".txt";
        make += " && ntfscp -q " + Quote(src) + " " + Quote(host + name) + " " + name;
        files.push_back({name, plat::testing::Sha256Of(host + name), 0});
    }
    ASSERT_EQ(Sh(make).rc, 0);
    // In NTFS the low byte of the attribute flags names the compression, and 1 is its standard
    // method. Checked on the source first, since otherwise the test would prove nothing about the
    // copy.
    for (const HostFile& f : files)
        ASSERT_EQ(DataFlags(src, f.path) & 0x00FF, 1u) << f.path << " is not compressed";
    // This volume is made without -C, so compression on the target can't come from the volume's
    // default. Each run below starts from a copy of it.
    const std::string fresh = MakeNtfs("fresh.img", "24M", 4096);
    ASSERT_EQ(Sh("ntfscp -q " + Quote(fresh) + " " + Quote(host + "/keep.bin") + " /keep.bin").rc,
              0);
    const std::string keep = plat::testing::Sha256Of(host + "/keep.bin");
    const std::string dst = dir / "dst.img";
    const Volume target(dst, Kind::kNtfs);
    // After a cut the text files may be absent or incomplete, so with `copied` false just the
    // volume's structure and keep.bin are checked.
    auto expectSound = [&](bool copied) {
        std::string why;
        EXPECT_TRUE(target.Clean(&why)) << why;
        const Outcome check = Sh(kVozdfs + " check " + Quote(dst));
        EXPECT_EQ(check.rc, 0) << check.out;
        EXPECT_EQ(target.ShaOf("/keep.bin"), keep);
        for (const HostFile& f : files) {
            if (!copied)
                continue;
            EXPECT_EQ(target.ShaOf(f.path), f.sha) << f.path;
            EXPECT_EQ(DataFlags(dst, f.path) & 0x00FF, 1u) << f.path;
        }
    };
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(fresh) + " " + Quote(dst)).rc, 0);
    // This full run also counts the writes, which sets the range of cuts below.
    const Outcome whole = Sh(kTool + " --stats --journal files " + Quote(src) + " " + Quote(dst));
    ASSERT_EQ(whole.rc, 0) << whole.out;
    expectSound(true);
    const uint64_t total = Writes(whole.out);
    ASSERT_GT(total, 1u);
    // Stopping at total - 1 leaves at least one write undone, so each run is really cut and must
    // end with status 99.
    for (uint64_t k = 1; k < total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(fresh) + " " + Quote(dst)).rc, 0);
        const Outcome cut = Sh(kTool + " --journal --cut-after " + std::to_string(k) + " files " +
                               Quote(src) + " " + Quote(dst));
        ASSERT_EQ(cut.rc, 99) << cut.out;
        // The replay comes before the checks, since the cut may leave changes that are so far in
        // the journal alone.
        const Outcome replay = Sh(kVozdfs + " replay " + Quote(dst));
        ASSERT_EQ(replay.rc, 0) << replay.out;
        expectSound(false);
        // One bad cut is enough to report; its number is in the trace.
        if (HasFailure())
            break;
    }
}

// A journal copy cut after many different writes: the replayed target is a
// clean volume, and copying again completes it.
TEST_F(OrvCopy, CutJournalCopiesRecover) {
    auto files = MakeHostTree(dir / "host", 300000);
    // Enough small files in enough folders for some hundreds of writes,
    // made by one shell: a process per file would cost more than the copy.
    ASSERT_EQ(Sh("cd " + Quote(dir / "host") +
                 " && for d in $(seq 0 14); do mkdir -p many/d$d; for f in $(seq 0 19); do "
                 "head -c $((300 + 450 * f)) /dev/urandom > many/d$d/f$f.bin; done; done")
                  .rc,
              0);
    // Digests of the whole host tree in one go. Just the files under /many are added from it,
    // because MakeHostTree has already listed its own.
    const auto hostSums = SumsUnder(dir / "host");
    for (int d = 0; d < 15; ++d) {
        for (int f = 0; f < 20; ++f) {
            const std::string path =
                "/many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
            // Sizes run from 300 to 8850 bytes, from less than one 2 KiB target cluster up to
            // five. at() throws if the shell loop left out a file.
            files.push_back({path, hostSums.at(path), uint64_t(300 + 450 * f)});
        }
    }
    const std::string src = MakeNtfs("src.img", "32M", 4096);
    PutTree(src, dir / "host");
    const std::string fresh = MakeNtfs("fresh.img", "40M", 2048);
    const std::string dst = dir / "dst.img";
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(fresh) + " " + Quote(dst)).rc, 0);
    const Outcome whole = Sh(kTool + " --stats --journal files " + Quote(src) + " " + Quote(dst));
    ASSERT_EQ(whole.rc, 0) << whole.out;
    const uint64_t total = Writes(whole.out);
    // With 200 writes or fewer the stepping below would not get past its dense part.
    ASSERT_GT(total, 200u) << "too few writes to cut at many points";
    // Every 9th write up to 200, then ever sparser to the last.
    std::vector<uint64_t> cuts;
    // Gives 1, 10, 19 and so on to 199 and 208, then grows by a quarter: 260, 325, 406. The last
    // cut is added separately, and if the steps already hit it, it is just run twice.
    for (uint64_t k = 1; k < total; k = k < 200 ? k + 9 : k * 5 / 4)
        cuts.push_back(k);
    cuts.push_back(total - 1);
    const Volume target(dst, Kind::kNtfs);
    for (const uint64_t k : cuts) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(fresh) + " " + Quote(dst)).rc, 0);
        const Outcome cut = Sh(kTool + " --journal --cut-after " + std::to_string(k) + " files " +
                               Quote(src) + " " + Quote(dst));
        ASSERT_EQ(cut.rc, 99) << cut.out;
        const Outcome replay = Sh(kVozdfs + " replay " + Quote(dst));
        ASSERT_EQ(replay.rc, 0) << replay.out;
        std::string why;
        ASSERT_TRUE(target.Clean(&why)) << why;
        // The rerun starts from whatever the replay left, so it must complete files that are
        // missing or partly copied without a fresh target.
        const Outcome rerun = Sh(kTool + " --journal files " + Quote(src) + " " + Quote(dst));
        ASSERT_EQ(rerun.rc, 0) << rerun.out;
        // One extraction covers the 300 and more files; reading each with ntfscat at each cut
        // would start a process per file.
        const auto sums = NtfsSums(dst, files, dir / "extracted");
        for (const HostFile& f : files) {
            const auto it = sums.find(f.path);
            ASSERT_TRUE(it != sums.end() && it->second == f.sha) << f.path;
        }
        // Checked a second time because the rerun has written to the volume since the replay.
        ASSERT_TRUE(target.Clean(&why)) << why;
    }
}

}  // namespace
