// A protected partition move cut by a power loss after each of its writes in
// turn, on a GPT image with two Linux swap volumes made by sgdisk and
// mkswap; the next start's restart work is answered and the disk must then
// verify with sgdisk, keep its volumes' labels and UUIDs, and carry its
// original boot code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "entry/stub1man.h"
#include "ite/ite_rwblock.h"
#include "restart/restart_saver.h"
#include "runtime/services.h"
#include "stub1/engine_services.h"
#include "stub1/move_rwblock.h"
#include "stub1/testing/model_fixture.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr uint64_t kOldB = 18432;
constexpr uint64_t kSizeB = 16384;  // 8 MiB
// 6 MiB, 1 MiB after A: a start the disk model keeps as it is.
constexpr uint64_t kNewB = kOldB - 6144;
constexpr uint64_t kSizeA = 8192;

int32_t g_answer = 1;
int g_asked = 0;

// The claim the block layer gives for a commit.
int Claim(uint32_t, int) {
    return 1;
}

int32_t Answer(int32_t question, int32_t*) {
    if (question == 4) {
        ++g_asked;
        return g_answer;
    }
    return 0;
}

class RestartWorkTest : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        m_savedCritAns = CritAns;
        CritAns = &Answer;
        TestLayers().lockFullDisk = &Claim;
    }
    void TearDown() override {
        CritAns = m_savedCritAns;
        ModelFixtureOn<CStubMan>::TearDown();
    }

    // Swap A (4 MiB) at 2048, 4 MiB free, swap B (8 MiB).
    std::string Image() {
        const std::string image = Truncated("base.img", 20);
        EXPECT_EQ(RunShell("sgdisk -n1:2048:+4M -t1:8200 -c1:A -n2:" + std::to_string(kOldB) +
                           ":+8M -t2:8200 -c2:B " + Quote(image) + " >/dev/null"),
                  0);
        const struct {
            const char* label;
            uint64_t start;
            int mib;
        } volumes[] = {{"A", 2048, 4}, {"B", kOldB, 8}};
        for (const auto& v : volumes) {
            const std::string part = m_dir / (std::string("p") + v.label);
            EXPECT_EQ(
                RunShell("truncate -s " + std::to_string(v.mib) + "M " + Quote(part) +
                         " && mkswap -L " + v.label + " " + Quote(part) +
                         " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" + Quote(image) +
                         " bs=512 seek=" + std::to_string(v.start) + " conv=notrunc status=none"),
                0);
        }
        return image;
    }

    // "LABEL UUID | file -s" of the swap volume at `start`.
    std::string Volume(const std::string& image, uint64_t start, uint64_t sectors) {
        const std::string x = m_dir / "extract.img";
        std::string out;
        EXPECT_EQ(RunShellStdout(
                      "dd if=" + Quote(image) + " of=" + Quote(x) +
                          " bs=1M iflag=skip_bytes,count_bytes skip=" +
                          std::to_string(start * 512) + " count=" + std::to_string(sectors * 512) +
                          " status=none && swaplabel " + Quote(x) + " && file -s -b " + Quote(x),
                      &out),
                  0);
        return out;
    }

    // `sectors` sectors of the image from sector `n`.
    static std::string Sectors(const std::string& image, uint64_t n, uint64_t sectors) {
        std::string out(sectors * 512, '\0');
        const int fd = ::open(image.c_str(), O_RDONLY);
        const ssize_t got = fd >= 0 ? ::pread(fd, out.data(), out.size(), off_t(n * 512)) : -1;
        if (fd >= 0) {
            ::close(fd);
        }
        out.resize(got > 0 ? size_t(got) : 0);
        return out;
    }
    static std::string Sector(const std::string& image, uint64_t n) { return Sectors(image, n, 1); }

    static uint64_t StartOf(const std::string& image, int number) {
        std::string out;
        RunShellStdout("sgdisk -i " + std::to_string(number) + " " + Quote(image), &out);
        return std::stoull(
            "0" +
            FieldAfter(out, "First sector:").substr(0, FieldAfter(out, "First sector:").find(' ')));
    }

    void ExpectVerifies(const std::string& image, const std::string& what) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk -v " + Quote(image), &out), 0) << what;
        EXPECT_NE(out.find("No problems found"), std::string::npos) << what << "\n" << out;
    }

    // The protected move as the disk model runs it: the area set up and
    // started, the data moved by the copy engine with the saver as its
    // service, the record turned to an entry update, the entry moved and
    // committed, the area removed. A non-zero code names the failed step.
    static int MoveProtected(CDisk* disk, CPartition* part, uint64_t newStart) {
        CBaseObj::m_writeEnable = 1;
        COrvRestartSaver saver;
        if (saver.InitToLogOperation(disk, part) != 0) {
            return 10;
        }
        OperationInfo op{};
        op.kind = 0;
        op.oldStart = part->GetStart();
        op.oldEnd = part->GetEnd();
        op.oldType = part->GetType();
        op.newStart = newStart;
        op.newEnd = newStart + part->GetSize() - 1;
        op.newType = part->GetType();
        if (saver.SetOperationInfo(&op) != 0 || saver.Start() != 0) {
            return 11;
        }
        auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
        if (registry == nullptr) {
            return 12;
        }
        registry->SaveInterface(api::kSvcRestartSaver, static_cast<api::IRestartSaver*>(&saver));
        CMoveRWBlock window(disk->GetDiskRWBlock(), op.oldStart, part->GetSize());
        int64_t shift = int64_t(newStart) - int64_t(op.oldStart);
        const api::Result moved = ite::ITE_MoveFs(registry, &window, shift, true);
        registry->SaveInterface(api::kSvcRestartSaver, nullptr);
        if (moved != api::kOk) {
            return 13;
        }
        op.kind = 2;
        if (saver.SetOperationInfo(&op) != 0) {
            return 14;
        }
        uint64_t s = newStart;
        uint64_t n = part->GetSize();
        if (uint32_t r = part->MoveResizeFDisk(&s, &n); r != 0) {
            fprintf(stderr, "entry move: 0x%X\n", r);
            return 15;
        }
        if (uint32_t r = disk->Commit(0, 1); r != 0) {
            fprintf(stderr, "commit: 0x%X\n", r);
            return 17;
        }
        return saver.Stop() == 0 ? 0 : 16;
    }

    // Runs the move in a child cut before write `cut` (-1: never); its
    // exit status.
    int Child(const std::string& image, int cut) {
        CDisk* disk = BuildWithVolumes(image);
        if (disk == nullptr) {
            return -1;
        }
        CPartition* b = Used(disk).at(1);
        const pid_t pid = fork();
        if (pid == 0) {
            Device().writes = 0;
            Device().cutAt = cut;
            const int r = MoveProtected(disk, b, kNewB);
            ::_exit(r);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    CritAnsProc m_savedCritAns = nullptr;
};

TEST_F(RestartWorkTest, MoveCutAfterEachWriteIsCompletedAtTheNextStart) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "swaplabel", "file", "dd");
    const std::string base = Image();
    const std::string image = m_dir / "disk.img";
    const std::string original = Sector(base, 0);
    const std::string volumeB = Volume(base, kOldB, kSizeB);
    ASSERT_NE(volumeB.find("LABEL: B"), std::string::npos) << volumeB;
    const std::string bytes = ReadFile(base);
    // The volumes' bytes: checked whole at every cut, with the tools on the
    // uncut run.
    const std::string bytesA = bytes.substr(2048 * 512, kSizeA * 512);
    const std::string bytesB = bytes.substr(kOldB * 512, kSizeB * 512);
    auto at = &Sectors;

    // Uncut, the move completes by itself.
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
    ASSERT_EQ(Child(image, -1), 0);
    EXPECT_EQ(StartOf(image, 2), kNewB);
    EXPECT_EQ(Volume(image, kNewB, kSizeB), volumeB);
    EXPECT_TRUE(at(image, kNewB, kSizeB) == bytesB);
    EXPECT_EQ(Sector(image, 0).substr(0, 440), original.substr(0, 440));
    ExpectVerifies(image, "uncut");

    int protectedCuts = 0;
    int completed = 0;
    int answerRound = 0;
    const char* from = std::getenv("ORV_FIRST_CUT");
    for (int cut = from ? std::atoi(from) : 0; cut < 1000; ++cut) {
        const std::string what = "cut before write " + std::to_string(cut + 1);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
        const int status = Child(image, cut);
        if (status == 0) {
            break;  // the whole move ran before the cut
        }
        ASSERT_EQ(status, ImageDevice::kCutExitStatus) << what;
        const std::string zero = Sector(image, 0);
        const bool area = zero.substr(440, 4) == "RSav";
        if (area) {
            ++protectedCuts;
            EXPECT_EQ(Sector(image, 62), original) << what << ": the saved sector 0";
        }
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr) << what;
        g_asked = 0;
        if (area) {
            // In turn: leave it (asked again next time), stop (a move that
            // has begun is completed all the same), continue.
            const int32_t answers[] = {2, 0, 1};
            g_answer = answers[answerRound++ % 3];
            if (g_answer == 2) {
                EXPECT_FALSE(m_man->DoRestartWork(disk)) << what;
                EXPECT_EQ(g_asked, 1) << what;
                EXPECT_EQ(Sector(image, 0), zero) << what << ": the area stays";
                disk = Build(image);
                ASSERT_NE(disk, nullptr) << what;
                g_answer = 1;
            }
            EXPECT_TRUE(m_man->DoRestartWork(disk)) << what;
            // Cut before the copy engine kept its first record, nothing
            // has moved and the volume stays; afterwards it is completed.
            const uint64_t start = StartOf(image, 2);
            EXPECT_TRUE(start == kNewB || start == kOldB) << what << ": " << start;
            completed += start == kNewB ? 1 : 0;
            EXPECT_TRUE(at(image, start, kSizeB) == bytesB) << what << " at " << start;
        } else {
            EXPECT_FALSE(m_man->DoRestartWork(disk)) << what;
            EXPECT_EQ(g_asked, 0) << what;
            EXPECT_EQ(StartOf(image, 2), kOldB) << what << ": nothing moved yet";
            EXPECT_TRUE(at(image, kOldB, kSizeB) == bytesB) << what;
        }
        EXPECT_EQ(CBaseObj::m_writeEnable, 0u) << what;
        const std::string now = Sector(image, 0);
        EXPECT_NE(now.substr(440, 4), "RSav") << what;
        EXPECT_EQ(now.substr(0, 440), original.substr(0, 440)) << what;
        EXPECT_TRUE(at(image, 2048, kSizeA) == bytesA) << what;
        ExpectVerifies(image, what);
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(protectedCuts, 2) << "the sweep reached the protected part of the move";
    EXPECT_GT(completed, 2) << "interrupted moves were completed";
}

// A resize cannot be finished here: a stop puts the entry back as it was
// and removes the area.
TEST_F(RestartWorkTest, InterruptedResizeStoppedKeepsTheOldEntry) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "swaplabel", "file", "dd");
    const std::string image = Image();
    const std::string original = Sector(image, 0);
    const std::string volumeB = Volume(image, kOldB, kSizeB);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* b = Used(disk).at(1);
    CBaseObj::m_writeEnable = 1;
    {
        COrvRestartSaver saver;
        ASSERT_EQ(saver.InitToLogOperation(disk, b), 0u);
        OperationInfo op{};
        op.kind = 1;
        op.oldStart = kOldB;
        op.oldEnd = kOldB + kSizeB - 1;
        op.oldType = b->GetType();
        op.newStart = kSizeB - 4096;  // the new size in sectors
        ASSERT_EQ(saver.SetOperationInfo(&op), 0u);
        ASSERT_EQ(saver.Start(), 0u);
        // The saver is dropped without its Stop, as by a crash.
    }
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(Sector(image, 0).substr(440, 4), "RSav");
    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    g_answer = 0;
    EXPECT_TRUE(m_man->DoRestartWork(disk));
    EXPECT_EQ(Sector(image, 0).substr(0, 440), original.substr(0, 440));
    EXPECT_EQ(StartOf(image, 2), kOldB);
    EXPECT_EQ(Volume(image, kOldB, kSizeB), volumeB);
    ExpectVerifies(image, "stopped resize");
}

// The restart area in "KZNRST00" of the EFI partition of a hybrid-MBR disk
// whose sector 0 carries no boot code, as sgdisk makes it: every road of
// the start-up work that ends the operation puts sector 0 back as it was
// and takes the file off a volume fsck.fat finds clean; a question left
// unanswered keeps both for the next start.
class RestartEfiAreaTest : public RestartWorkTest {
protected:
    // EFI (FAT32, 40 MiB) at 40, swap B (16 MiB) after it, B in the
    // hybrid MBR.
    std::string EfiImage() {
        const std::string image = Truncated("bootcamp.img", 64);
        const std::string efi = m_dir / "efi.img";
        const std::string swap = m_dir / "swap.img";
        EXPECT_EQ(RunShell("sgdisk -a 8 -n1:40:+40M -t1:ef00 -c1:EFI -n2:0:+16M -t2:8200 -c2:B " +
                           Quote(image) + " >/dev/null && sgdisk -h 2 " + Quote(image) +
                           " >/dev/null && truncate -s 40M " + Quote(efi) +
                           " && mkfs.fat -F 32 -n EFI " + Quote(efi) +
                           " >/dev/null 2>&1 && dd if=" + Quote(efi) + " of=" + Quote(image) +
                           " bs=512 seek=40 conv=notrunc,sparse status=none && truncate -s 16M " +
                           Quote(swap) + " && mkswap -L B " + Quote(swap) +
                           " >/dev/null 2>&1 && dd if=" + Quote(swap) + " of=" + Quote(image) +
                           " bs=512 seek=" + std::to_string(kStartB) + " conv=notrunc status=none"),
                  0);
        return image;
    }
    // "mdir" of the file, empty when it is not there.
    std::string EfiFile(const std::string& image) {
        std::string out;
        if (RunShellStdout("MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(image) +
                               "@@20480 ::/KZNRST00 2>/dev/null",
                           &out) != 0) {
            return {};
        }
        return out;
    }
    void ExpectEfiVolumeClean(const std::string& image, const std::string& what) {
        const std::string efi = m_dir / "efi-now.img";
        std::string out;
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(efi) +
                           " bs=512 skip=40 count=81920 status=none"),
                  0);
        EXPECT_EQ(RunShellStdout("fsck.fat -n " + Quote(efi) + " 2>&1", &out), 0) << what << "\n"
                                                                                  << out;
    }
    // An interrupted operation on B as a crash leaves it: the area made and
    // started with `op`, `journal` (when not empty) in its data area, the
    // saver dropped without its Stop.
    void Interrupt(const std::string& image, OperationInfo op, const std::string& journal = "") {
        CDisk* disk = BuildWithVolumes(image);
        ASSERT_NE(disk, nullptr);
        CPartition* b = Used(disk).at(1);
        op.oldStart = b->GetStart();
        op.oldEnd = b->GetEnd();
        op.oldType = b->GetType();
        op.newType = b->GetType();
        CBaseObj::m_writeEnable = 1;
        {
            COrvRestartSaver saver;
            ASSERT_EQ(saver.InitToLogOperation(disk, b), 0u);
            ASSERT_EQ(saver.GetAreas().at(0)->type, uint32_t(kAreaEfi));
            ASSERT_EQ(saver.SetOperationInfo(&op), 0u);
            ASSERT_EQ(saver.Start(), 0u);
            if (!journal.empty()) {
                ASSERT_EQ(saver.AllocData(journal.size()), 0u);
                ASSERT_EQ(saver.WriteData(0, journal.size(), journal.data()), 0u);
            }
        }
        CBaseObj::m_writeEnable = 0;
        ASSERT_EQ(Sector(image, 0).substr(440, 4), "RSav");
    }

    void PutStaleFile(const std::string& image) {
        const std::string stale = m_dir / "KZNRST00";
        ASSERT_EQ(RunShell("head -c 3000 /dev/urandom >" + Quote(stale) +
                           " && MTOOLS_SKIP_CHECK=1 mcopy -o -i " + Quote(image) + "@@20480 " +
                           Quote(stale) + " ::/KZNRST00"),
                  0);
        ASSERT_FALSE(EfiFile(image).empty());
    }
    // The model as the engine's start builds it: its volumes mounted
    // inside one build, the restart work after it. A formatted volume is
    // then taken through the system's volume lock, which the engine's own
    // layers give.
    CDisk* StartBuild(const std::string& image) {
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        const CModelRoot::BuildScope build;
        return BuildWithVolumes(image);
    }
    // The undo records left in the working directory.
    static std::string UndoRecords() {
        std::string out;
        RunShellStdout("ls | grep '\\.undo$' || true", &out);
        return out;
    }

    static constexpr uint64_t kStartB = 81960;
};

// The file's creation (over a stale one, too) and its removal each cut
// after every write in turn: the next start leaves the EFI volume clean,
// without the file, and sector 0 as it was.
TEST_F(RestartEfiAreaTest, TheFileMadeOrRemovedAndCutAfterAnyWriteLeavesACleanVolume) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkswap", "mdir", "mcopy", "fsck.fat", "dd");
    const std::string pristine = EfiImage();
    const std::string original = Sector(pristine, 0);
    const std::string image = m_dir / "disk.img";
    enum Phase { kMake, kReplace, kRemove };
    for (Phase phase : {kMake, kReplace, kRemove}) {
        int cuts = 0;
        for (int cut = 0; cut < 200; ++cut) {
            const std::string what = std::string(phase == kMake      ? "made"
                                                 : phase == kReplace ? "made over a stale one"
                                                                     : "removed") +
                                     ", cut before write " + std::to_string(cut + 1);
            SCOPED_TRACE(what);
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
            if (phase == kReplace) {
                PutStaleFile(image);
            }
            CDisk* disk = BuildWithVolumes(image);
            ASSERT_NE(disk, nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                CBaseObj::m_writeEnable = 1;
                Device().writes = 0;
                Device().cutAt = phase == kRemove ? -1 : cut;
                auto saver = std::make_unique<COrvRestartSaver>();
                if (saver->InitToLogOperation(disk, Used(disk).at(1)) != 0) {
                    ::_exit(10);
                }
                Device().writes = 0;
                Device().cutAt = phase == kRemove ? cut : -1;
                saver.reset();  // never started: the file goes
                ::_exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == ImageDevice::kCutExitStatus) << code;
            cuts += code == ImageDevice::kCutExitStatus ? 1 : 0;
            disk = Build(image);
            ASSERT_NE(disk, nullptr);
            EXPECT_FALSE(m_man->DoRestartWork(disk));
            EXPECT_EQ(EfiFile(image), "");
            EXPECT_EQ(UndoRecords(), "");
            EXPECT_TRUE(Sector(image, 0) == original);
            ExpectEfiVolumeClean(image, what);
            if (code == 0 || HasFailure()) {
                break;
            }
        }
        EXPECT_GE(cuts, 3) << "the sweep cut inside the volume's writes";
    }
}

// The start's own build notes whether the EFI volume holds the file, and
// the restart work then goes without a mount of its own when it does not.
// Whatever wrote the volume after that build is seen all the same: a cut
// inside the file's creation or removal whose undo record brings the file
// back at the start, and a file put there behind the engine's back after
// one start, found by the next.
TEST_F(RestartEfiAreaTest, TheStartsBuildSeesWhatACutOrAnotherWriterLeftOnTheVolume) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkswap", "mdir", "mcopy", "fsck.fat", "dd");
    const std::string pristine = EfiImage();
    const std::string original = Sector(pristine, 0);
    const std::string image = m_dir / "disk.img";

    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
    CDisk* disk = StartBuild(image);
    ASSERT_NE(disk, nullptr);
    CPartition* efi = Used(disk).at(0);
    EXPECT_EQ(efi->RestartFileAtBuild(), 0) << "noted by the build";
    EXPECT_FALSE(m_man->DoRestartWork(disk));
    EXPECT_TRUE(Sector(image, 0) == original);
    PutStaleFile(image);
    EXPECT_EQ(efi->RestartFileAtBuild(), 0) << "a write behind the model waits for the next build";
    disk = StartBuild(image);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(Used(disk).at(0)->RestartFileAtBuild(), 1);
    EXPECT_FALSE(m_man->DoRestartWork(disk));
    EXPECT_EQ(EfiFile(image), "") << "found by the next start";
    ExpectEfiVolumeClean(image, "removed at the next start");
    disk = StartBuild(image);
    ASSERT_NE(disk, nullptr);
    {
        const CModelRoot::BuildScope later;
        EXPECT_EQ(Used(disk).at(0)->RestartFileAtBuild(), -1) << "a later build outdates the note";
    }
    EXPECT_EQ(Used(disk).at(0)->RestartFileAtBuild(), -1);

    for (const bool removal : {false, true}) {
        int cuts = 0;
        for (int cut = 0; cut < 200; ++cut) {
            const std::string what = std::string(removal ? "removed" : "made") +
                                     ", cut before write " + std::to_string(cut + 1);
            SCOPED_TRACE(what);
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
            disk = BuildWithVolumes(image);
            ASSERT_NE(disk, nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                CBaseObj::m_writeEnable = 1;
                Device().writes = 0;
                Device().cutAt = removal ? -1 : cut;
                auto saver = std::make_unique<COrvRestartSaver>();
                if (saver->InitToLogOperation(disk, Used(disk).at(1)) != 0) {
                    ::_exit(10);
                }
                Device().writes = 0;
                Device().cutAt = removal ? cut : -1;
                saver.reset();
                ::_exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == ImageDevice::kCutExitStatus) << code;
            cuts += code == ImageDevice::kCutExitStatus ? 1 : 0;
            disk = StartBuild(image);
            ASSERT_NE(disk, nullptr);
            EXPECT_FALSE(m_man->DoRestartWork(disk));
            EXPECT_EQ(EfiFile(image), "");
            EXPECT_EQ(UndoRecords(), "");
            EXPECT_TRUE(Sector(image, 0) == original);
            ExpectEfiVolumeClean(image, what);
            if (code == 0 || HasFailure()) {
                break;
            }
        }
        EXPECT_GE(cuts, 3) << "the sweep cut inside the volume's writes";
    }
}

TEST_F(RestartEfiAreaTest, EveryRoadThatEndsTheOperationRestoresSectorZeroAndRemovesTheFile) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkswap", "mdir", "fsck.fat", "dd");
    const std::string pristine = EfiImage();
    const std::string original = Sector(pristine, 0);
    ASSERT_EQ(original.substr(0, 440), std::string(440, '\0')) << "sgdisk's hybrid MBR";
    const std::string image = m_dir / "disk.img";
    OperationInfo resize{};
    resize.kind = 1;
    resize.newStart = 16384 - 4096;  // the new size
    OperationInfo entry{};
    entry.kind = 2;
    entry.newStart = kStartB;
    entry.newEnd = kStartB + 32768 - 1;
    OperationInfo move{};
    move.kind = 0;
    move.newStart = kStartB - 8192;
    move.newEnd = move.newStart + 32768 - 1;
    // A record of the copy engine that does not decode: the resumed move
    // fails half way.
    std::string broken(512, '\0');
    std::memcpy(broken.data(), "MoveRI", 6);
    broken[6] = 72;
    const struct {
        const char* road;
        OperationInfo op;
        int32_t answer;
        std::string journal;
    } roads[] = {
        {"a resize stopped", resize, 0, ""},
        {"an entry update continued", entry, 1, ""},
        {"an entry update stopped (completed all the same)", entry, 0, ""},
        {"a move that fails in the middle", move, 1, broken},
        {"a resize that fails in the middle (swap does not resize)", resize, 1, ""},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
        Interrupt(image, r.op, r.journal);
        const std::string named = EfiFile(image);
        ASSERT_FALSE(named.empty()) << "the restart sector's file is kept";
        // A new operation finds the interrupted one and leaves its file.
        {
            CDisk* disk = BuildWithVolumes(image);
            ASSERT_NE(disk, nullptr);
            CBaseObj::m_writeEnable = 1;
            COrvRestartSaver saver;
            EXPECT_NE(saver.InitToLogOperation(disk, Used(disk).at(1)), 0u);
            CBaseObj::m_writeEnable = 0;
        }
        EXPECT_EQ(EfiFile(image), named);
        EXPECT_EQ(Sector(image, 0).substr(440, 4), "RSav");

        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        g_answer = r.answer;
        g_asked = 0;
        EXPECT_TRUE(m_man->DoRestartWork(disk));
        EXPECT_EQ(g_asked, 1);
        EXPECT_EQ(CBaseObj::m_writeEnable, 0u);
        EXPECT_TRUE(Sector(image, 0).substr(0, 446) == original.substr(0, 446))
            << "sector 0 bytes 0-445 are not the original's";
        EXPECT_EQ(EfiFile(image), "");
        ExpectEfiVolumeClean(image, r.road);
        ExpectVerifies(image, r.road);
        EXPECT_EQ(StartOf(image, 2), kStartB);
    }
}

TEST_F(RestartEfiAreaTest, AQuestionLeftUnansweredKeepsTheAreaAndItsFile) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkswap", "mdir", "fsck.fat", "dd");
    const std::string image = EfiImage();
    const std::string original = Sector(image, 0);
    OperationInfo entry{};
    entry.kind = 2;
    entry.newStart = kStartB;
    entry.newEnd = kStartB + 32768 - 1;
    Interrupt(image, entry);
    const std::string zero = Sector(image, 0);
    const std::string named = EfiFile(image);
    ASSERT_FALSE(named.empty());
    for (int start = 0; start < 2; ++start) {
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        g_answer = 2;
        g_asked = 0;
        EXPECT_FALSE(m_man->DoRestartWork(disk));
        EXPECT_EQ(g_asked, 1) << "asked at every start";
        EXPECT_TRUE(Sector(image, 0) == zero) << "the restart sector stays";
        EXPECT_EQ(EfiFile(image), named);
        ExpectEfiVolumeClean(image, "left");
    }
    CDisk* disk = Build(image);
    g_answer = 1;
    EXPECT_TRUE(m_man->DoRestartWork(disk));
    EXPECT_TRUE(Sector(image, 0).substr(0, 446) == original.substr(0, 446))
        << "sector 0 bytes 0-445 are not the original's";
    EXPECT_EQ(EfiFile(image), "");
}

// A "KZNRST00" that no restart sector names, as a cut between the last
// Stop and the file's removal leaves it: the next start removes it, and an
// operation that finds one first replaces it.
TEST_F(RestartEfiAreaTest, AStaleFileIsRemovedAtTheNextStartOrReplacedByTheNextArea) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkswap", "mdir", "mcopy", "fsck.fat", "dd");
    const std::string image = EfiImage();
    const std::string original = Sector(image, 0);
    PutStaleFile(image);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    EXPECT_FALSE(m_man->DoRestartWork(disk)) << "no operation is recorded";
    EXPECT_EQ(EfiFile(image), "");
    ExpectEfiVolumeClean(image, "removed at the start");

    PutStaleFile(image);
    disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CBaseObj::m_writeEnable = 1;
    {
        COrvRestartSaver saver;
        ASSERT_EQ(saver.InitToLogOperation(disk, Used(disk).at(1)), 0u);
        // The new file in the stale one's place: two clusters of zeros.
        const RestartArea& area = *saver.GetAreas().at(0);
        EXPECT_TRUE(Sectors(image, area.mbrCopySector, 2) == std::string(1024, '\0'));
        OperationInfo op{};
        op.kind = 2;
        ASSERT_EQ(saver.SetOperationInfo(&op), 0u);
        ASSERT_EQ(saver.Start(), 0u);
        EXPECT_EQ(Sector(image, area.mbrCopySector), original) << "the saved sector 0";
        ASSERT_EQ(saver.Stop(), 0u);
    }
    CBaseObj::m_writeEnable = 0;
    EXPECT_TRUE(Sector(image, 0).substr(0, 446) == original.substr(0, 446))
        << "sector 0 bytes 0-445 are not the original's";
    EXPECT_EQ(EfiFile(image), "");
    ExpectEfiVolumeClean(image, "replaced and removed");
}

}  // namespace
