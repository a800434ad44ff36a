// Moves of real volumes inside a 2 GiB disk image, judged by the tools that
// made them: NTFS, FAT32 and ext4 volumes, data no driver knows and the
// Unix-like framework's test file system, each moved five times; after
// every move the volume's files and checker at the new start, and the bytes
// against what sfdisk --move-data makes of the same partition.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "file_device.h"
#include "ite/ite_rwblock.h"
#include "ite/ufile_tree.h"
#include "move_devices.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/unixfs/testfs/toy_fs.h"

namespace {

using move_test::AreaSaver;
using move_test::FixedTime;
using move_test::Window;
using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kSector = 512;
constexpr uint64_t kMiB = 2048;  // sectors
// The saver's area covers 2 MiB to 2.25 MiB of the disk, far below the first volume at 100 MiB, so
// no move in this test can reach it.
constexpr uint64_t kSaverStart = 4096;
constexpr uint64_t kSaverSectors = 512;

// The test file system answers the probe in a slot whose driver
// recognises nothing yet, and its own bit on restart.
class ToyDriver {
public:
    // Each slot's former factory is kept and put back at the end, because the table is shared by
    // the whole process.
    ToyDriver()
        : m_probe(VOZD::SetFsFactory(ite::kFsXfs, toy_fs::CreateToyFs)),
          m_own(VOZD::SetFsFactory(toy_fs::kToyType, toy_fs::CreateToyFs)) {}
    ~ToyDriver() {
        VOZD::SetFsFactory(ite::kFsXfs, m_probe);
        VOZD::SetFsFactory(toy_fs::kToyType, m_own);
    }

private:
    VOZD::FsFactory m_probe;
    VOZD::FsFactory m_own;
};

enum class Kind { kNtfs, kFat32, kExt4, kUnknown, kToy };

struct Part {
    const char* name;
    Kind kind;
    uint64_t start;  // sectors, where it is now
    uint64_t size;   // sectors
    bool saver;      // moved with a restart record
};

// A failing command is recorded with its output but does not stop the test, so callers that depend
// on the result must check for failures themselves.
int Sh(const std::string& command, std::string* out = nullptr) {
    std::string text;
    const int rc = RunShell(command, &text);
    if (out != nullptr)
        *out = text;
    if (rc != 0)
        ADD_FAILURE() << command << "\n" << text;
    return rc;
}

// Offsets come in sectors and go to dd in bytes; the *_bytes flags allow that with 1 MiB blocks.
// For example, sector 204800 becomes 104857600. notrunc keeps the rest of the target, and sparse
// skips blocks of zeros, so the target range must be empty beforehand or old data would show
// through.
std::string Dd(const std::string& from, const std::string& to, uint64_t skip, uint64_t seek,
               uint64_t count) {
    return "dd if=" + Quote(from) + " of=" + Quote(to) + " bs=1M iflag=skip_bytes,count_bytes" +
           " oflag=seek_bytes skip=" + std::to_string(skip * kSector) +
           " seek=" + std::to_string(seek * kSector) + " count=" + std::to_string(count * kSector) +
           " conv=notrunc,sparse status=none";
}

// Gives an empty string if the file cannot be opened and a shorter one if it ends early, so a
// caller comparing two ranges should compare their lengths too.
std::string ReadRange(const std::string& file, uint64_t sector, uint64_t count) {
    std::string all;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr)
        return all;
    all.resize(count * kSector);
    std::fseek(f, static_cast<long>(sector * kSector), SEEK_SET);
    const size_t got = std::fread(all.data(), 1, all.size(), f);
    all.resize(got);
    std::fclose(f);
    return all;
}

using Files = std::map<std::string, std::string>;

// Looks at the root only, which is where this test puts its files. Taking just type 2 also drops
// the directory entries.
Files ToyFiles(const toy_fs::Image& image) {
    Files out;
    for (const auto& e : image.Entries(1)) {
        std::string name(e.name, e.nameLength);
        if (e.type == 2)
            out[name] = image.Data(e.inode);
    }
    return out;
}

class DiskImageMoves : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = plat::testing::MissingTool(
                {"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "mkfs.fat", "mcopy", "fsck.fat",
                 "mkfs.ext4", "e2fsck", "debugfs", "sfdisk", "dd"});
            !missing.empty()) {
            ORV_TOOL_MISSING("needs " + missing);
        }
        m_env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&m_clock));
    }
    void TearDown() override {
        m_env.registry->SaveInterface(api::kSvcTime, nullptr);
        m_env.registry->SaveInterface(api::kSvcRestartSaver, nullptr);
    }

    // The volume's data at `start`: files by the independent tools and the
    // checker, all on an extract of the partition.
    void CheckVolume(const Part& p) {
        // The extract is deleted first because Dd leaves out zero blocks, and bytes of the
        // previous volume would otherwise remain in it.
        const std::string x = m_tmp / "extract.img";
        // One shell for the extract, the checker and every file.
        std::string cmd = "rm -f " + Quote(x) + " && " + Dd(m_disk, x, p.start, 0, p.size);
        // Adds one pipeline per file, such as ntfscat on /f1 piped into cmp with src/f1. The links
        // are joined by &&, so the first difference fails the whole command.
        auto each = [&](const std::string& before, const std::string& after) {
            for (const char* f : {"f1", "f2", "f3"})
                cmd += " && " + before + f + after + " | cmp - " +
                       Quote(m_tmp / (std::string("src/") + f));
        };
        switch (p.kind) {
            case Kind::kNtfs:
                cmd += " && ntfsfix -n " + Quote(x) + " >/dev/null";
                each("ntfscat " + Quote(x) + " /", "");
                Sh(cmd);
                break;
            case Kind::kFat32:
                cmd += " && fsck.fat -n " + Quote(x) + " >/dev/null";
                each("mcopy -n -i " + Quote(x) + " ::/", " -");
                Sh(cmd);
                break;
            case Kind::kExt4:
                // -f checks the file system even if it is marked clean, which e2fsck would
                // otherwise accept without looking, and -n keeps it from repairing the extract.
                cmd += " && e2fsck -fn " + Quote(x) + " >/dev/null 2>&1";
                // The request to debugfs is in single quotes that open in the first half and close
                // in the second, so the file name lands inside them. Its messages go to stderr and
                // are dropped.
                each("debugfs -R 'cat /", "' " + Quote(x) + " 2>/dev/null");
                Sh(cmd);
                break;
            case Kind::kUnknown:
                EXPECT_TRUE(ReadRange(m_disk, p.start, p.size) == m_unknownData);
                break;
            case Kind::kToy: {
                const std::string bytes = ReadRange(m_disk, p.start, p.size);
                toy_fs::Image image(std::vector<uint8_t>(bytes.begin(), bytes.end()));
                EXPECT_EQ(toy_fs::Check(image), "");
                EXPECT_EQ(ToyFiles(image), m_toyFiles);
                break;
            }
        }
    }

    // Moves `p` by `shift` and compares with sfdisk --move-data moving the
    // same partition on its own disk, which has followed every move so far.
    void MoveAndCompare(Part& p, int64_t shift) {
        const std::string peer = m_tmp / "peer.img";
        // The sum is made in signed numbers so that a negative shift works, then turned back into
        // a sector number.
        const uint64_t to = static_cast<uint64_t>(static_cast<int64_t>(p.start) + shift);
        // sfdisk counts partitions from 1 and m_index from 0. The table lists the partitions in
        // the order of the parts, so the numbers match.
        Sh("echo '" + std::to_string(to) + "," + std::to_string(p.size) +
           "' | sfdisk -q --no-reread -N " + std::to_string(m_index + 1) +
           " --move-data=" + Quote(m_tmp / "peer.move") + " " + Quote(peer) + " >/dev/null 2>&1");

        {
            ite_test::FileDevice file(m_disk);
            ASSERT_TRUE(file.ok());
            Window w(&file, p.start, p.size);
            AreaSaver area(&file, kSaverStart * kSector, kSaverSectors * kSector);
            m_env.registry->SaveInterface(
                api::kSvcRestartSaver, p.saver ? static_cast<api::IRestartSaver*>(&area) : nullptr);
            // NTFS, FAT32 and ext4 are sent down the sector path by this flag. Unknown data gets
            // false and has to arrive there by itself, and the toy volume gets false so that its
            // driver is used.
            const bool bySectors = p.kind != Kind::kUnknown && p.kind != Kind::kToy;
            int64_t s = shift;
            // The log grows over all moves of the test. Only what is added after this length is
            // searched, or an earlier volume's lines could satisfy the checks.
            const size_t before = m_env.Lines().size();
            ASSERT_EQ(ite::ITE_MoveFs(m_env.registry, &w, s, bySectors), api::kOk);
            const std::string lines = m_env.Lines().substr(before);
            if (p.kind == Kind::kToy) {
                EXPECT_NE(lines.find("CopyByCluster"), std::string::npos) << "the cluster path";
            } else {
                EXPECT_EQ(lines.find("CopyByCluster"), std::string::npos) << "the sector path";
                EXPECT_NE(lines.find("CopyBySector offset 0 sectors"), std::string::npos);
            }
            // The saver dies at the end of this block, so it is taken out of the registry first.
            m_env.registry->SaveInterface(api::kSvcRestartSaver, nullptr);
        }
        const std::string ours = ReadRange(m_disk, to, p.size);
        const std::string theirs = ReadRange(peer, to, p.size);
        ASSERT_EQ(ours.size(), theirs.size());
        if (p.kind != Kind::kToy) {
            EXPECT_TRUE(ours == theirs) << "whole partition as sfdisk moves it";
        } else {
            toy_fs::Image image(std::vector<uint8_t>(ours.begin(), ours.end()));
            uint64_t differ = 0;
            for (uint64_t b = 0; b < image.super.blocksCount; ++b) {
                // Only blocks marked used are compared: sfdisk copies the whole partition, while
                // the cluster path may leave free blocks as they are. The bitmap comes from the
                // moved image.
                if (image.BitSet(b) &&
                    std::memcmp(ours.data() + b * toy_fs::kBlockSize,
                                theirs.data() + b * toy_fs::kBlockSize, toy_fs::kBlockSize) != 0)
                    ++differ;
            }
            EXPECT_EQ(differ, 0u) << "used clusters as sfdisk moves them";
        }
        // Updated last, so that CheckVolume and the next step start from the new place.
        p.start = to;
    }

    testing_services::EngineServices m_env{false};
    FixedTime m_clock;
    plat::testing::TempDir m_tmp;
    // Built from m_tmp, and m_disk from this in turn. Members are initialised in the order they
    // are declared, so these three lines must stay in this order.
    std::string m_dir = m_tmp.path();
    std::string m_disk = m_dir + "/disk.img";
    std::string m_unknownData;
    Files m_toyFiles;
    // The test's loop counter, kept as a member because MoveAndCompare derives the partition
    // number from it.
    int m_index = 0;
};

TEST_F(DiskImageMoves, EveryVolumeKeepsItsFilesAndMatchesSfdiskAfterEachMove) {
    ToyDriver toy;
    // The parts lie far apart, so even the longest move, the part's size plus half a MiB, stays
    // clear of the next one and of the disk's end. The toy volume begins at 1900 MiB and ends near
    // 1904.5 of 2048.
    std::vector<Part> parts = {
        {"NTFS (by sectors until its driver mounts)", Kind::kNtfs, 100 * kMiB, 8 * kMiB, true},
        {"FAT32 (by sectors until its driver mounts)", Kind::kFat32, 600 * kMiB, 34 * kMiB, false},
        {"ext4 (by sectors until its driver mounts)", Kind::kExt4, 1100 * kMiB, 8 * kMiB, true},
        {"unknown data (by sectors)", Kind::kUnknown, 1500 * kMiB, 4 * kMiB, false},
        {"test file system (by clusters)", Kind::kToy, 1900 * kMiB, 2 * kMiB, true},
    };
    const std::string src = m_dir + "/src";
    // None of the three sizes is a multiple of 512, so each file ends inside a sector and a wrong
    // tail would show.
    Sh("mkdir -p " + Quote(src) + " && head -c 300017 /dev/urandom > " + Quote(src + "/f1") +
       " && head -c 70000 /dev/urandom > " + Quote(src + "/f2") +
       " && head -c 1234 /dev/urandom > " + Quote(src + "/f3") + " && truncate -s 2G " +
       Quote(m_disk));
    // The disk the engine moves on needs no table; sfdisk's disk does.
    std::string table = "label: gpt\n";
    for (const Part& p : parts)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) + "\n";
    ASSERT_TRUE(plat::testing::WriteFile(m_dir + "/table", table));
    const std::string peerTemplate = m_dir + "/peer0.img";
    // The empty partitioned disk is made once and copied for each part later on.
    Sh("truncate -s 2G " + Quote(peerTemplate) + " && sfdisk -q " + Quote(peerTemplate) + " < " +
       Quote(m_dir + "/table") + " >/dev/null");

    for (const Part& p : parts) {
        const std::string v = m_dir + "/vol.img";
        Sh("rm -f " + Quote(v) + " && truncate -s " + std::to_string(p.size * kSector) + " " +
           Quote(v));
        switch (p.kind) {
            case Kind::kNtfs:
                Sh("mkntfs -q -F -Q " + Quote(v) + " >/dev/null");
                for (const char* f : {"f1", "f2", "f3"})
                    Sh("ntfscp -q -f " + Quote(v) + " " + Quote(src + "/" + f) + " /" + f +
                       " >/dev/null");
                break;
            case Kind::kFat32:
                // FAT32 needs at least 65525 clusters. With one sector to a cluster, 34 MiB gives
                // 69632 sectors, about 68500 of them left for data after the tables; 32 MiB would
                // be too small.
                Sh("mkfs.fat -F 32 -s 1 " + Quote(v) + " >/dev/null && mcopy -i " + Quote(v) + " " +
                   Quote(src + "/f1") + " " + Quote(src + "/f2") + " " + Quote(src + "/f3") +
                   " ::/");
                break;
            case Kind::kExt4:
                // -d copies the files in while the file system is made, so nothing has to be
                // mounted.
                Sh("mkfs.ext4 -q -F -d " + Quote(src) + " " + Quote(v) + " >/dev/null");
                break;
            case Kind::kUnknown:
                Sh("head -c " + std::to_string(p.size * kSector) + " /dev/urandom > " + Quote(v));
                m_unknownData = plat::testing::ReadFile(v);
                break;
            case Kind::kToy: {
                ite_test::FileDevice file(v);
                ASSERT_EQ(toy_fs::Format(&file), api::kOk);
                VOZD::CVOZD facade(m_env.mm, VOZD::UInterface{m_env.mm, m_env.strings, m_env.log,
                                                              nullptr, &m_clock});
                api::IDeviceRWBlock* devices[1] = {&file};
                uint64_t type = 0;
                ASSERT_EQ(facade.Init(devices, 1, toy_fs::kToyType, &type, 0, nullptr), api::kOk);
                for (const char* f : {"f1", "f2", "f3"}) {
                    const std::string data = plat::testing::ReadFile(src + "/" + f);
                    VOZD::VOZDFileHandle* h = nullptr;
                    ASSERT_EQ(facade.Open(&h, VOZD::kNameUtf8, (std::string("/") + f).c_str(),
                                          VOZD::kOpenCreate),
                              api::kOk);
                    size_t done = 0;
                    ASSERT_EQ(facade.Write(&done, data.data(), data.size(), h), api::kOk);
                    ASSERT_EQ(facade.Close(h), api::kOk);
                    m_toyFiles[f] = data;
                }
                // The volume file is copied into the disk by dd below, so the facade has to write
                // out everything before that.
                ASSERT_EQ(facade.FlushAll(), api::kOk);
                facade.Dtor();
                break;
            }
        }
        Sh(Dd(v, m_disk, 0, p.start, p.size));
    }
    // The shell steps above only record their failures. Stopping here keeps a volume that was
    // never built properly from being blamed on the move.
    ASSERT_FALSE(HasFailure());

    struct Step {
        const char* name;
        int64_t shift;  // 0: more than the volume's size
    };
    const Step steps[] = {{"+8 sectors", 8},
                          {"+15 KiB", 30},
                          {"-1 MiB", -static_cast<int64_t>(kMiB)},
                          {"+1 MiB", static_cast<int64_t>(kMiB)},
                          {"more than its size", 0}};
    for (m_index = 0; m_index < static_cast<int>(parts.size()); ++m_index) {
        Part& p = parts[m_index];
        // Each part gets a fresh peer disk holding the partition table and this part's data alone.
        // sfdisk then repeats the same series of moves on it.
        Sh("cp --sparse=always " + Quote(peerTemplate) + " " + Quote(m_tmp / "peer.img") + " && " +
           Dd(m_disk, m_tmp / "peer.img", p.start, p.start, p.size));
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(p.name) + ", " + step.name +
                         (p.saver ? ", restart record" : ", no saver"));
            // A step of 0 becomes the part's size plus 1024 sectors: 4096 + 1024 = 5120 for the
            // toy volume, so old and new place do not overlap.
            const int64_t shift =
                step.shift != 0 ? step.shift : static_cast<int64_t>(p.size + kMiB / 2);
            MoveAndCompare(p, shift);
            // An ASSERT inside MoveAndCompare leaves only that function. Without this check the
            // loop would go on with a start that was not updated.
            if (HasFatalFailure())
                return;
            CheckVolume(p);
        }
    }
}

}  // namespace
