// Volume moves on a disk image in memory: the cluster path on the
// Unix-like framework's test file system, the sector path on data no
// driver knows, every direction and mode checked by a device that records
// reads of sectors it already changed, power cuts at every write, and the
// refusals that must leave the disk as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "ite/copy_move.h"
#include "ite/ite_rwblock.h"
#include "ite/ufile_tree.h"
#include "move_devices.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/unixfs/testfs/toy_fs.h"

namespace {

using move_test::AreaSaver;
using move_test::DiskImage;
using move_test::FixedTime;
using move_test::QuestionSink;
using move_test::Window;
using testing_services::EngineServices;

constexpr uint32_t kSector = 512;
constexpr uint64_t kSaverSectors = 512;  // 256 KiB at the disk's start
// The volume fills sectors 4096 to 8191. The lowest target used with it, a shift of -2048, starts
// at 2048 and stays above the saver's 512 sectors; the highest, a shift of 4096 + 2048, ends at
// 14336 and stays below the disk's 16384.
constexpr uint64_t kBase = 4096;         // the volume's first sector
constexpr uint64_t kVolume = 4096;       // 2 MiB
constexpr uint64_t kDisk = 16384;        // 8 MiB
// Counted in sectors and signed, unlike the sizes above, because the tests negate it for moves
// towards the disk's start.
constexpr int64_t kMiB = 2048;

// The test file system is probed in a slot of the move's type mask whose
// driver recognises nothing yet, and mounted by its own bit on restart.
class ToyDriver {
public:
    // SetFsFactory hands back the factory it replaces. Both old factories are kept, since the
    // table outlives this object and other tests in the process use it too.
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

std::string Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Fills in steps of four bytes, so a tail shorter than that would keep its old content; the
// buffers passed here are whole sectors. Writing the bound as i + 4 <= size also keeps an empty
// buffer from wrapping below zero.
void FillRandom(std::vector<uint8_t>* bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i + 4 <= bytes->size(); i += 4) {
        const uint32_t v = rng();
        std::memcpy(bytes->data() + i, &v, 4);
    }
}

// Files of a toy volume by name (root directory and one below).
using Files = std::map<std::string, std::string>;

// Starts at inode 1 and follows entries of type 1 one level down, so a file in a directory gets a
// key such as "d/b". Anything deeper is left out, which means a fixture with deeper files would be
// compared incompletely.
Files ReadFiles(const toy_fs::Image& image) {
    Files out;
    for (const auto& e : image.Entries(1)) {
        std::string name(e.name, e.nameLength);
        if (name == "." || name == "..")
            continue;
        if (e.type == 1) {
            for (const auto& f : image.Entries(e.inode)) {
                std::string sub(f.name, f.nameLength);
                if (sub != "." && sub != ".." && f.type == 2)
                    out[name + "/" + sub] = image.Data(f.inode);
            }
        } else if (e.type == 2) {
            out[name] = image.Data(e.inode);
        }
    }
    return out;
}

// Takes a sector range as bytes without checking bounds: the caller must keep firstSector at or
// above zero and the end within the disk.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& disk, int64_t firstSector,
                           uint64_t sectors) {
    return std::vector<uint8_t>(disk.begin() + firstSector * kSector,
                                disk.begin() + (firstSector + sectors) * kSector);
}

// A disk with a saver area, a volume and room on both sides.
struct Rig {
    // The registry gets plain pointers to members of this object, so a Rig has to stay where it
    // was built. The destructor takes them out again while the members still exist.
    explicit Rig(bool withTime = true) {
        if (withTime)
            env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
        env.registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(&sink));
    }
    ~Rig() {
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        env.registry->SaveInterface(api::kSvcMessage, nullptr);
        env.registry->SaveInterface(api::kSvcRestartSaver, nullptr);
    }
    // Sweeps run thousands of moves: without a log they run faster.
    void Quiet() { env.registry->SaveInterface(api::kSvcLog, nullptr); }
    // The saver is only borrowed. It has to live through the Move or Restart that uses it, and
    // each Rig starts without one, which is what the "no saver" cases rely on.
    void UseSaver(AreaSaver* s) {
        env.registry->SaveInterface(api::kSvcRestartSaver, static_cast<api::IRestartSaver*>(s));
    }
    // The shift counts sectors from the volume's present start, and a negative one moves it
    // towards the disk's start. The window always covers kBase and kVolume, so tests with larger
    // volumes build their own window and call the engine directly.
    api::Result Move(DiskImage& d, int64_t shift, bool bySector = false) {
        Window w(&d, kBase, kVolume);
        return ite::ITE_MoveFs(env.registry, &w, shift, bySector);
    }
    // No shift is passed: the engine has to learn it from the record in the registered saver. The
    // window lies at the old start, even if most of the data has already reached the new one.
    api::Result Restart(DiskImage& d) {
        Window w(&d, kBase, kVolume);
        return ite::ITE_RestartMoveFs(env.registry, &w);
    }

    EngineServices env{false};
    FixedTime clock;
    QuestionSink sink;
};

// A toy volume of `blocks` 1 KiB blocks at kBase with files, a freed gap
// and a paging file.
std::vector<uint8_t> MakeToyDisk(EngineServices& env, FixedTime& clock, Files* files,
                                 uint64_t blocks = kVolume / 2, int smallFiles = 0,
                                 uint64_t diskSectors = kDisk) {
    DiskImage disk(diskSectors * kSector);
    // Noise goes under the file system first, so free blocks and the sectors around the volume
    // hold recognisable data instead of zeros.
    FillRandom(&disk.bytes, 7);
    Window w(&disk, kBase, blocks * 2);
    EXPECT_EQ(toy_fs::Format(&w, blocks, smallFiles != 0 ? 256 : 64), api::kOk);
    VOZD::CVOZD facade(env.mm, VOZD::UInterface{env.mm, env.strings, env.log, nullptr, &clock});
    api::IDeviceRWBlock* devices[1] = {&w};
    uint64_t type = 0;
    EXPECT_EQ(facade.Init(devices, 1, toy_fs::kToyType, &type, 0, nullptr), api::kOk);
    // ASSERT macros return from the enclosing function and need it to return void, which this
    // lambda does and MakeToyDisk does not. A failure here therefore ends only this one put; the
    // fixture goes on and the test is marked as failed.
    auto put = [&](const char* path, const std::string& data) {
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(facade.Open(&h, VOZD::kNameUtf8, path, VOZD::kOpenCreate), api::kOk) << path;
        size_t done = 0;
        ASSERT_EQ(facade.Write(&done, data.data(), data.size(), h), api::kOk);
        ASSERT_EQ(facade.Close(h), api::kOk);
    };
    if (smallFiles == 0) {
        EXPECT_EQ(facade.MkDir(VOZD::kNameUtf8, "/d", nullptr), api::kOk);
        // The odd 17 bytes make the file end inside a block: 300 full blocks of 1 KiB and one that
        // is partly filled.
        put("/a", Random(300 * 1024 + 17, 1));
        put("/gap", Random(100 * 1024, 2));
        put("/d/b", Random(150 * 1024, 3));
        put("/PAGEFILE.SYS", Random(40 * 1024, 4));
        put("/c", Random(5000, 5));
        // Removed only after the later files are written, so none of them can settle in its 100
        // blocks and the gap stays between used data.
        EXPECT_EQ(facade.Unlink(VOZD::kNameUtf8, "/gap"), api::kOk);
    } else {
        // Small files far apart: more separate runs than a buffer holds.
        // Ten directories of seven, so that each directory keeps one block.
        for (int i = 0; i < smallFiles; ++i) {
            // Seven numbers share a directory: i = 0 to 6 go to /d0, i = 7 opens /d1, and with 70
            // files the last one, i = 69, lands in /d9.
            const std::string dir = "/d" + std::to_string(i / 7);
            if (i % 7 == 0) {
                EXPECT_EQ(facade.MkDir(VOZD::kNameUtf8, dir.c_str(), nullptr), api::kOk);
            }
            put((dir + "/f" + std::to_string(i)).c_str(), Random(1024, 100 + i));
            put((dir + "/x" + std::to_string(i)).c_str(), Random(64 * 1024, 500 + i));
        }
        // The 64 KiB spacers go in a second pass. Were each deleted right after its neighbour was
        // written, the next small file could take the freed blocks and the runs would close up.
        for (int i = 0; i < smallFiles; ++i) {
            const std::string path = "/d" + std::to_string(i / 7) + "/x" + std::to_string(i);
            EXPECT_EQ(facade.Unlink(VOZD::kNameUtf8, path.c_str()), api::kOk);
        }
    }
    // The image below is cut from the raw bytes of the disk, so everything the facade still holds
    // has to be written out first.
    EXPECT_EQ(facade.FlushAll(), api::kOk);
    facade.Dtor();
    toy_fs::Image image(Slice(disk.bytes, kBase, blocks * 2));
    EXPECT_EQ(toy_fs::Check(image), "");
    *files = ReadFiles(image);
    // The saver area starts empty.
    std::fill(disk.bytes.begin(), disk.bytes.begin() + kSaverSectors * kSector, 0);
    return disk.bytes;
}

// The same disk every time: made once.
std::vector<uint8_t> MakeRandomDisk() {
    // The static is filled once by the lambda, and the function returns a copy, so a test may
    // change its disk without spoiling the next one's.
    static const std::vector<uint8_t> made = [] {
        std::vector<uint8_t> bytes(kDisk * kSector);
        FillRandom(&bytes, 11);
        std::fill(bytes.begin(), bytes.begin() + kSaverSectors * kSector, 0);
        return bytes;
    }();
    return made;
}

// The volume at `start` is the toy volume with these files, consistent,
// and its used blocks hold the bytes they held before the move.
void ExpectToyAt(const std::vector<uint8_t>& disk, int64_t start, const Files& files,
                 const std::vector<uint8_t>& before, uint64_t blocks = kVolume / 2) {
    // The volume is looked for at its new start, while the reference is read from the old disk at
    // kBase. Blocks are 1 KiB, hence two sectors for each.
    toy_fs::Image now(Slice(disk, start, blocks * 2));
    EXPECT_EQ(toy_fs::Check(now), "");
    EXPECT_EQ(ReadFiles(now), files);
    toy_fs::Image old(Slice(before, kBase, blocks * 2));
    uint64_t differ = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        // The old bitmap decides which blocks count. A move by clusters may leave free blocks
        // behind, so a difference there is no error.
        if (old.BitSet(b) && std::memcmp(now.Block(b), old.Block(b), toy_fs::kBlockSize) != 0)
            ++differ;
    }
    EXPECT_EQ(differ, 0u) << "used blocks changed";
}

// Answers with a bool and records no failure, because the power cut sweep accepts the volume at
// either of two places and must be able to ask about both. It leaves out the block comparison that
// ExpectToyAt makes.
bool ToyIntactAt(const std::vector<uint8_t>& disk, int64_t start, const Files& files) {
    toy_fs::Image now(Slice(disk, start, kVolume));
    return toy_fs::Check(now).empty() && ReadFiles(now) == files;
}

struct ShiftCase {
    const char* name;
    int64_t shift;
};
// The first five shifts are shorter than the volume, so source and target overlap and the copy
// order matters in both directions. The last, 4096 + 2048 = 6144 sectors, leaves no overlap. A
// shift of 30 sectors is not a multiple of 8, unlike the others.
const ShiftCase kShifts[] = {
    {"+8 sectors", 8}, {"+15 KiB", 30},
    {"-15 KiB", -30},  {"-1 MiB", -kMiB},
    {"+1 MiB", kMiB},  {"more than its size", static_cast<int64_t>(kVolume) + kMiB},
};

// ---------------------------------------------------------------- paths

TEST(VolumeMove, ToyVolumeMovesByClustersInEveryModeWithoutReadingWhatItWrote) {
    ToyDriver toy;
    for (bool saver : {true, false}) {
        for (const ShiftCase& c : kShifts) {
            SCOPED_TRACE(std::string(c.name) + (saver ? ", restart record" : ", no saver"));
            Rig rig;
            Files files;
            const std::vector<uint8_t> before = MakeToyDisk(rig.env, rig.clock, &files);
            DiskImage disk(0);
            disk.Load(before);
            // The saver lives on the same disk as the volume, in its first 512 sectors, so its
            // writes pass through the same device and are counted with the move's own.
            AreaSaver area(&disk, 0, kSaverSectors * kSector);
            if (saver)
                rig.UseSaver(&area);
            // Watching begins only after the disk is loaded and covers the volume's old place,
            // where an overlapping move could destroy data it has yet to read.
            disk.Record(kBase, kVolume);
            ASSERT_EQ(rig.Move(disk, c.shift), api::kOk);
            EXPECT_EQ(disk.violations, 0) << "first at sector " << disk.firstViolation;
            EXPECT_TRUE(rig.env.Logged("CopyByCluster")) << "the cluster path";
            // The log prints hexadecimal: 1000 is 4096, the whole volume. This line would mean
            // that the volume was copied sector by sector although a driver knew it.
            EXPECT_FALSE(rig.env.Logged("CopyBySector offset 0 sectors 1000"));
            // The fast algorithm is expected only for a move upwards without a restart record: +8
            // without a saver takes it, while -30 without a saver and +8 with one do not.
            const bool fast = !saver && c.shift > 0;
            EXPECT_EQ(rig.env.Logged("Fast move algorithm"), fast);
            ExpectToyAt(disk.bytes, kBase + c.shift, files, before);
            EXPECT_TRUE(files.count("PAGEFILE.SYS")) << "the paging file moved with the rest";
            if (saver) {
                // Starts at 1 so that the check below passes only if GetDataSize really stores a
                // zero.
                uint64_t size = 1;
                area.GetDataSize(&size);
                EXPECT_EQ(size, 0u) << "record released";
                EXPECT_EQ(area.running, false);
            }
        }
    }
}

// A volume larger than the move's buffer: only then does the order of the
// buffers decide what is read after what was written.
TEST(VolumeMove, UnknownDataMovesWholeBySectorsInEveryMode) {
    constexpr uint64_t kLarge = 81920;  // 40 MiB
    // Room for the farthest case: a shift of 81928 starts the volume at 86024 and ends it at
    // 167944, within the 172032 sectors of this disk.
    constexpr uint64_t kLargeDisk = kBase + 2 * kLarge + 2 * kMiB;
    std::vector<uint8_t> before(kLargeDisk * kSector);
    FillRandom(&before, 13);
    std::fill(before.begin(), before.begin() + kSaverSectors * kSector, 0);
    DiskImage disk(0);
    disk.Load(before);
    // No power is cut in this test and no survivors are asked for, so the device need not keep
    // track of unflushed writes of these large moves.
    disk.keepUnflushed = false;
    const ShiftCase shifts[] = {
        {"+8 sectors", 8}, {"+15 KiB", 30},
        {"-15 KiB", -30},  {"-1 MiB", -kMiB},
        {"+1 MiB", kMiB},  {"more than its size", static_cast<int64_t>(kLarge) + 8},
    };
    for (bool saver : {true, false}) {
        for (const ShiftCase& c : shifts) {
            SCOPED_TRACE(std::string(c.name) + (saver ? ", restart record" : ", no saver"));
            Rig rig;
            disk.Reload(before);
            AreaSaver area(&disk, 0, kSaverSectors * kSector);
            if (saver)
                rig.UseSaver(&area);
            disk.Record(kBase, kLarge);
            Window w(&disk, kBase, kLarge);
            int64_t shift = c.shift;
            // The last argument does not force sectors. No ToyDriver is installed here, so the
            // engine has to choose the sector path itself; 81920 sectors appear in its log as
            // hexadecimal 14000.
            ASSERT_EQ(ite::ITE_MoveFs(rig.env.registry, &w, shift, false), api::kOk);
            EXPECT_EQ(disk.violations, 0) << "first at sector " << disk.firstViolation;
            EXPECT_EQ(disk.unalignedLargeReads, 0) << "the move's buffer lies on a page";
            EXPECT_TRUE(rig.env.Logged("CopyBySector offset 0 sectors 14000")) << "the sector path";
            // Without a driver nobody can tell used sectors from free ones, so every byte of the
            // volume has to arrive.
            EXPECT_EQ(std::memcmp(disk.bytes.data() + (kBase + c.shift) * kSector,
                                  before.data() + kBase * kSector, kLarge * kSector),
                      0);
        }
    }
}

TEST(VolumeMove, FastMoveOverMoreRunsThanABufferHoldsNeverWritesUnreadSectors) {
    ToyDriver toy;
    // 70 one-block files with 64 free blocks after each: more runs than a
    // buffer takes, each too far from the next to be joined by the copy.
    constexpr uint64_t kBlocks = 5 * 1024;
    constexpr uint64_t kBig = 32768;
    // No saver is registered and all shifts go upwards, which the fast algorithm needs. Each is
    // also shorter than the volume's 10240 sectors, so every case overlaps, and the farthest ends
    // at 18432 of 32768.
    for (int64_t shift : {int64_t{8}, kMiB / 2, int64_t{2 * kMiB}}) {
        SCOPED_TRACE(shift);
        Rig rig;
        Files files;
        const std::vector<uint8_t> before =
            MakeToyDisk(rig.env, rig.clock, &files, kBlocks, 70, kBig);
        // With fewer files left, the runs might fit in one buffer and the test would pass without
        // reaching the case it is for.
        ASSERT_EQ(files.size(), 70u);
        DiskImage disk(0);
        disk.Load(before);
        disk.Record(kBase, kBlocks * 2);
        Window w(&disk, kBase, kBlocks * 2);
        int64_t s = shift;
        ASSERT_EQ(ite::ITE_MoveFs(rig.env.registry, &w, s, false), api::kOk);
        EXPECT_TRUE(rig.env.Logged("Fast move algorithm"));
        EXPECT_EQ(disk.violations, 0) << "first at sector " << disk.firstViolation;
        EXPECT_EQ(disk.unalignedLargeReads, 0) << "both buffers lie on a page";
        ExpectToyAt(disk.bytes, kBase + shift, files, before, kBlocks);
    }
}

TEST(VolumeMove, ShiftOfZeroTouchesNothing) {
    Rig rig;
    DiskImage disk(0);
    disk.Load(MakeRandomDisk());
    ASSERT_EQ(rig.Move(disk, 0), api::kOk);
    // Not even a read is allowed: a zero shift has to return before the file system is probed.
    EXPECT_EQ(disk.writes + disk.reads, 0);
    EXPECT_EQ(rig.sink.bars, 0);
}

// ----------------------------------------------------------- power cuts

struct CutCase {
    const char* name;
    bool toy;
    int64_t shift;
};

// Each case first runs uncut to count its writes, then is repeated with the power cut at write n.
// What survived goes to a second disk, where a new engine restarts from the record alone, and the
// volume must end up whole at the new start.
TEST(VolumeMoveCuts, EveryWriteCutFinishesOnRestart) {
    ToyDriver toy;
    const CutCase cases[] = {
        {"clusters, +8 sectors (slot)", true, 8},
        {"clusters, -1 MiB", true, -kMiB},
        {"clusters, more than its size", true, static_cast<int64_t>(kVolume) + kMiB},
        {"sectors, +8 sectors (slot)", false, 8},
        {"sectors, -15 KiB (slot)", false, -30},
        {"sectors, -1 MiB", false, -kMiB},
        {"sectors, +1 MiB", false, kMiB},
    };
    for (const CutCase& c : cases) {
        Files files;
        std::vector<uint8_t> before;
        {
            Rig rig;
            before = c.toy ? MakeToyDisk(rig.env, rig.clock, &files) : MakeRandomDisk();
        }
        // The writes of an uncut move.
        int64_t total = 0;
        {
            Rig rig;
            DiskImage disk(0);
            disk.Load(before);
            AreaSaver area(&disk, 0, kSaverSectors * kSector);
            rig.UseSaver(&area);
            ASSERT_EQ(rig.Move(disk, c.shift), api::kOk) << c.name;
            // The count includes the saver's writes, since its area is on this disk. Cuts
            // therefore also fall between and inside updates of the record.
            total = disk.writes;
        }
        ASSERT_GT(total, 4) << c.name;
        const auto intact = [&](const std::vector<uint8_t>& d, int64_t at) {
            return c.toy ? ToyIntactAt(d, at, files)
                         : std::memcmp(d.data() + at * kSector, before.data() + kBase * kSector,
                                       kVolume * kSector) == 0;
        };
        // One pair of disks for the whole sweep: fresh memory is slow.
        DiskImage cut(0), restart(0);
        cut.Load(before);
        restart.Load(before);
        int restarted = 0;
        // Every write of the cluster moves; every fifth of the longer
        // sector moves (which repeat slot, record, piece, record).
        const int64_t stride = c.toy ? 1 : 5;
        for (int64_t n = 1; n <= total; n += stride) {
            // The second pass, keeping some of the unflushed writes, on
            // every other cut.
            for (int pass = 0; pass < (n % 2 != 0 ? 2 : 1); ++pass) {
                // Seed 0 marks the plain pass. The second pass runs only for odd n, and an odd
                // number times 7919 is odd even after truncation to 32 bits, so its seed can never
                // turn into 0 by accident.
                const uint32_t seed = pass == 0 ? 0u : static_cast<uint32_t>(n * 7919);
                SCOPED_TRACE(std::string(c.name) + " cut at write " + std::to_string(n) +
                             (seed != 0 ? ", some writes kept" : ""));
                {
                    // The block ends the first engine, its services and its saver before the
                    // restart, so only the disk's bytes carry over, as after a real loss of power.
                    Rig rig;
                    rig.Quiet();
                    cut.Reload(before);
                    cut.crashAt = n;
                    AreaSaver area(&cut, 0, kSaverSectors * kSector);
                    rig.UseSaver(&area);
                    // The result is ignored on purpose: what counts is the state of the disk after
                    // the cut, and the restart below judges that.
                    rig.Move(cut, c.shift);
                    // Writes the surviving bytes straight into the second disk's buffer, which is
                    // reused to avoid a new allocation. The Reset then clears what that device
                    // remembers of the previous round.
                    cut.SurvivorInto(seed, &restart.bytes);
                    restart.Reset();
                }
                Rig rig;
                rig.Quiet();
                AreaSaver area(&restart, 0, kSaverSectors * kSector);
                rig.UseSaver(&area);
                const api::Result r = rig.Restart(restart);
                // Without a record there is nothing to resume, so the volume must already be whole
                // at one of the two places. A half-moved volume without a record would be lost
                // data.
                if (r == api::kErrNoRestartRecord) {
                    // Not begun, or done and released.
                    EXPECT_TRUE(intact(restart.bytes, kBase) ||
                                intact(restart.bytes, kBase + c.shift));
                    continue;
                }
                ASSERT_EQ(r, api::kOk);
                ++restarted;
                EXPECT_TRUE(intact(restart.bytes, kBase + c.shift));
                // Every eighth cut gets the thorough check as well, which compares the used blocks
                // and reports what differs, where intact only says yes or no.
                if (c.toy && n % 8 == 0)
                    ExpectToyAt(restart.bytes, kBase + c.shift, files, before);
            }
        }
        // If every cut ended without a record, the loop would pass and never have tried a restart.
        EXPECT_GT(restarted, 0) << c.name;
    }
}

// A break and a write error after the first write keep the record, and a
// fresh engine finishes the move from it.
TEST(VolumeMoveCuts, WriteErrorKeepsTheRecordAndTheMoveCanBeFinished) {
    ToyDriver toy;
    Files files;
    std::vector<uint8_t> before;
    {
        Rig rig;
        before = MakeToyDisk(rig.env, rig.clock, &files);
    }
    std::vector<uint8_t> after;
    {
        Rig rig;
        DiskImage disk(0);
        disk.Load(before);
        AreaSaver area(&disk, 0, kSaverSectors * kSector);
        rig.UseSaver(&area);
        // The twelfth write fails, late enough that the record already exists and the move is
        // under way.
        disk.crashAt = 12;
        EXPECT_EQ(rig.Move(disk, 8), api::kErrWrite);
        // Brings the device back to life so that the saver can be asked about its record after the
        // failure.
        disk.crashed = false;
        uint64_t size = 0;
        area.GetDataSize(&size);
        EXPECT_NE(size, 0u) << "the record stays";
        after = disk.bytes;
    }
    Rig rig;
    DiskImage disk(0);
    disk.Load(after);
    AreaSaver area(&disk, 0, kSaverSectors * kSector);
    rig.UseSaver(&area);
    ASSERT_EQ(rig.Restart(disk), api::kOk);
    ExpectToyAt(disk.bytes, kBase + 8, files, before);
}

TEST(VolumeMoveCuts, ConfirmedBreakKeepsTheRecordAndTheMoveCanBeFinished) {
    // More than one buffer, so that the break comes after data were written.
    constexpr uint64_t kBigVolume = 81920;  // 40 MiB
    constexpr uint64_t kBigDisk = kBase + kBigVolume + 1024;
    std::vector<uint8_t> before(kBigDisk * kSector);
    std::mt19937 rng(5);
    for (size_t i = 0; i + 4 <= before.size(); i += 4) {
        const uint32_t v = rng();
        std::memcpy(&before[i], &v, 4);
    }
    std::fill(before.begin(), before.begin() + kSaverSectors * kSector, 0);
    std::vector<uint8_t> after;
    {
        Rig rig;
        // The break is raised after a few progress calls, and answer 6 is the "yes" that confirms
        // it.
        rig.sink.breakAfter = 2;
        rig.sink.answer = 6;
        DiskImage disk(0);
        disk.Load(before);
        AreaSaver area(&disk, 0, kSaverSectors * kSector);
        rig.UseSaver(&area);
        Window w(&disk, kBase, kBigVolume);
        int64_t shift = -kMiB;
        // Here the sector path is asked for outright with the last argument. A confirmed break has
        // its own result, distinct from the write error above.
        EXPECT_EQ(ite::ITE_MoveFs(rig.env.registry, &w, shift, true), api::kErrCancelled);
        EXPECT_EQ(rig.sink.questions.size(), 1u);
        uint64_t size = 0;
        area.GetDataSize(&size);
        EXPECT_NE(size, 0u) << "the record stays";
        after = disk.bytes;
    }
    Rig rig;
    DiskImage disk(0);
    disk.Load(after);
    AreaSaver area(&disk, 0, kSaverSectors * kSector);
    rig.UseSaver(&area);
    Window w(&disk, kBase, kBigVolume);
    ASSERT_EQ(ite::ITE_RestartMoveFs(rig.env.registry, &w), api::kOk);
    EXPECT_TRUE(Slice(disk.bytes, kBase - kMiB, kBigVolume) == Slice(before, kBase, kBigVolume));
}

// ------------------------------------------------------------ refusals

TEST(VolumeMoveRefusals, BadRecordsAndMissingRecordsWriteNothing) {
    const std::vector<uint8_t> base = MakeRandomDisk();
    // A record that fits this volume. Each case spoils one thing in it, so a refusal can be traced
    // to that one check.
    ite::MoveRecord good;
    good.position = 100;
    good.shift = 8;
    good.deviceSectors = kVolume;
    good.chunkSize = 0x2000000;
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> spoil;
        api::Result want;
    };
    const Case cases[] = {
        {"wrong magic", [](uint8_t* r) { r[0] = 'N'; }, api::kErrBadData},
        {"wrong checksum", [](uint8_t* r) { r[9] ^= 1; }, api::kErrBadData},
        {"other volume",
         [&](uint8_t* r) {
             // The changed record is encoded afresh, so its checksum is right and only the size is
             // wrong: 4097 sectors against a window of 4096. Patching bytes in place would trip
             // the checksum first.
             ite::MoveRecord m = good;
             m.deviceSectors = kVolume + 1;
             uint8_t b[ite::MoveRecord::kSize];
             m.Encode(b);
             std::memcpy(r, b, sizeof(b));
         },
         api::kErrBadData},
        {"position past the volume",
         [&](uint8_t* r) {
             ite::MoveRecord m = good;
             m.position = kVolume + 1;
             uint8_t b[ite::MoveRecord::kSize];
             m.Encode(b);
             std::memcpy(r, b, sizeof(b));
         },
         api::kErrBadData},
        {"classic record without identity", [](uint8_t* r) { r[6] = 40; }, api::kErrBadData},
        {"no record", nullptr, api::kErrNoRestartRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        DiskImage disk(0);
        disk.Load(base);
        AreaSaver area(&disk, 0, kSaverSectors * kSector);
        // An empty function stands for the case without a record: the saver's area is then left
        // untouched.
        if (c.spoil) {
            area.PutSize(kSector);
            uint8_t rec[kSector] = {};
            // Encode wants a reference to an array of exactly kSize bytes, so the start of the
            // sector buffer is viewed as one. The rest of the sector stays zero.
            good.Encode(*reinterpret_cast<uint8_t(*)[ite::MoveRecord::kSize]>(rec));
            c.spoil(rec);
            ASSERT_EQ(area.WriteData(0, kSector, rec), 0u);
        }
        rig.UseSaver(&area);
        // Taken after the record was stored, so the test's own write does not count against the
        // engine.
        const int64_t writesBefore = disk.writes;
        EXPECT_EQ(rig.Restart(disk), c.want);
        EXPECT_EQ(disk.writes, writesBefore) << "nothing written";
    }
}

TEST(VolumeMoveRefusals, ProtectionThatCannotBeSetUpStopsTheMoveBeforeAnyWrite) {
    const std::vector<uint8_t> base = MakeRandomDisk();
    struct Case {
        const char* name;
        std::function<void(AreaSaver&)> set;
    };
    const Case cases[] = {
        {"too little space", [](AreaSaver& s) { s.spaceOverride = 50; }},
        {"short area", [](AreaSaver& s) { s.shortAlloc = true; }},
        {"saver does not start", [](AreaSaver& s) { s.failStart = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        DiskImage disk(0);
        disk.Load(base);
        AreaSaver area(&disk, 0, kSaverSectors * kSector);
        c.set(area);
        rig.UseSaver(&area);
        EXPECT_NE(rig.Move(disk, -kMiB), api::kOk);
        // The saver may already have written in its own sectors before the refusal, so only the
        // disk from sector 512 onwards is compared.
        EXPECT_TRUE(Slice(disk.bytes, kSaverSectors, kDisk - kSaverSectors) ==
                    Slice(base, kSaverSectors, kDisk - kSaverSectors))
            << "no sector of the disk outside the saver's area changed";
    }
}

TEST(VolumeMoveRefusals, RefusedBadClusterQuestionLeavesTheImageAsItWas) {
    ORV_REQUIRE_TOOL("mkswap");
    plat::testing::TempDir dir;
    const std::string image = dir / "swap.img";
    ASSERT_EQ(
        plat::testing::RunShell("truncate -s 2M " + plat::testing::Quote(image) + " && mkswap -q " +
                                plat::testing::Quote(image) + " >/dev/null"),
        0);
    std::string swap = plat::testing::ReadFile(image);
    ASSERT_EQ(swap.size(), kVolume * kSector);
    const uint32_t bad[] = {1, 2};
    // In the Linux swap header the number of bad pages is at byte 1032 and their list starts at
    // byte 1536. These three copies declare pages 1 and 2 bad, which is what makes the engine ask.
    uint32_t n = 2;
    std::memcpy(&swap[1032], &n, 4);
    std::memcpy(&swap[1536], &bad[0], 4);
    std::memcpy(&swap[1540], &bad[1], 4);
    std::vector<uint8_t> base = MakeRandomDisk();
    std::memcpy(base.data() + kBase * kSector, swap.data(), swap.size());
    for (int32_t answer : {7, 6}) {
        SCOPED_TRACE(answer == 6 ? "yes" : "no");
        Rig rig;
        rig.sink.answer = answer;
        DiskImage disk(0);
        disk.Load(base);
        AreaSaver area(&disk, 0, kSaverSectors * kSector);
        rig.UseSaver(&area);
        const api::Result r = rig.Move(disk, 8);
        ASSERT_EQ(rig.sink.questions.size(), 1u);
        EXPECT_NE(rig.sink.questions[0].find("Moved volume has bad blocks"), std::string::npos);
        if (answer == 7) {
            EXPECT_EQ(r, api::kErrCancelled);
            EXPECT_TRUE(disk.bytes == base) << "the image is unchanged";
            EXPECT_EQ(disk.writes, 0);
        } else {
            // The swap header page is 4 KiB, or 8 sectors, and the shift is 8 as well, so the
            // page's new place is exactly where page 1 used to be.
            EXPECT_EQ(r, api::kOk);
            // The header page moved; the swap's pages are free space.
            EXPECT_TRUE(Slice(disk.bytes, kBase + 8, 8) == Slice(base, kBase, 8));
        }
    }
}

// ----------------------------------------------------------- core pieces

TEST(CopyEngineCore, PerformanceTestStaysInsideSmallVolumes) {
    // The sizes lie around multiples of the 2048-sector buffer set below: far less than one, just
    // over one, just over two, and more than four. All but the first also leave sectors beyond the
    // last whole cluster or buffer.
    for (uint64_t sectors : {uint64_t{64}, uint64_t{2100}, uint64_t{4200}, uint64_t{9000}}) {
        SCOPED_TRACE(sectors);
        EngineServices env(false);
        FixedTime clock;
        env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
        DiskImage disk(sectors * kSector);
        std::mt19937 rng(3);
        for (auto& b : disk.bytes)
            b = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> before = disk.bytes;
        {
            // The engine's fields are set by hand because PerfTest is called without the move that
            // would normally fill them. The block destroys the engine before the clock is taken
            // out of the registry.
            ite::CCopyMoveVolume engine(env.mm, env.registry, nullptr);
            engine.sectorSize = kSector;
            engine.totalSectors = engine.targetSectors = sectors;
            engine.sectorsPerCluster = 8;
            engine.bytesPerCluster = 4096;
            engine.clusterCount = sectors / 8;
            engine.bufferSize = 2048 * kSector;
            engine.buffer = static_cast<uint8_t*>(env.mm->Malloc(engine.bufferSize, 0u));
            // Reads and writes past the volume fail on this device.
            EXPECT_EQ(engine.PerfTest(&disk, &disk), api::kOk);
            // 65535 / 4096 gives 15 in whole numbers, expected from 2100 sectors up. The volume of
            // 64 sectors is smaller than the buffer and keeps the largest 32-bit value instead.
            EXPECT_EQ(engine.readRatio, sectors >= 2100 ? 0xFFFFu / 4096 : 0xFFFFFFFFu);
        }
        // Source and target are the same device, so whatever the measurement writes must leave the
        // data as it was.
        EXPECT_TRUE(disk.bytes == before);
        env.registry->SaveInterface(api::kSvcTime, nullptr);
    }
}

}  // namespace
