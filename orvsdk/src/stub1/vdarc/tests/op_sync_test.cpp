// Archive locks between holders and processes, and the backup command hook
// that runs a program without a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "stub1/testing/log_harness.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "testing/tools.h"

using namespace VD_ArcSuppSync;

namespace {

// Stands for the 8-byte VD GUID of an archive.
struct Key {
    // Order in memory is what counts: the bytes 1 to 8 appear in the lock file's name as
    // 0102030405060708, first byte first.
    uint8_t bytes[8];
};
// Views the key's bytes in place without a copy, so the result is good only while the Key lives.
const VD_Arc::_VDGuid* G(const Key& k) {
    return reinterpret_cast<const VD_Arc::_VDGuid*>(k.bytes);
}

// Any failure of stat counts as absence, not only a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Lock state belongs to the process and not to the fixture, so each test gets its own folders and
// has to drop its locks at the end. The child processes are forked from the test itself and share
// these folders by path.
class ArcLocks : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any lock is taken: a lock whose archive has no known index path goes to this
        // folder. Only the arc folder is made here; the lock folder is left to the code under
        // test.
        VD_ArcSuppSync_Lock_SetDefaultFolder((m_dir / "locks").c_str());
        ::mkdir((m_dir / "arc").c_str(), 0755);
    }
    void TearDown() override {
        // Locks go first, while m_dir still exists, since members are destroyed only after
        // TearDown. A lock left open would carry over into the next test of the same process.
        VD_ArcSuppSync_Lock_CloseVDArcLocks();
        VD_ArcSuppSync_Lock_SetDefaultFolder(nullptr);
    }
    // No test writes this index file. Only its folder matters, because the lock file is put beside
    // it.
    std::string Index() const { return m_dir / "arc/arc.vfi"; }
    // Asks with the index path, so the answer also covers a lock held by another process. The
    // query itself must succeed with 0 whether or not the archive is locked.
    bool Locked(const Key& k) {
        bool locked = false;
        EXPECT_EQ(VD_ArcSuppSync_Lock_IsVDArcLockedAt(G(k), Index().c_str(), &locked), 0u);
        return locked;
    }

    // A child process that takes the lock, says so through a pipe, and
    // holds it until its input closes.
    pid_t HoldInChild(const Key& k, int* release) {
        // The up pipe carries one byte with the child's verdict; the down pipe carries nothing,
        // and only its closing is a signal.
        int up[2], down[2];
        EXPECT_EQ(::pipe(up), 0);
        EXPECT_EQ(::pipe(down), 0);
        const pid_t pid = ::fork();
        // The child has to close its own copy of down[1]. While any write end stays open, its read
        // below would never see the end of input and the lock would never be let go.
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // Taken without waiting, so a busy archive gives 'n' at once instead of hanging the
            // parent in its read.
            unsigned error = 0;
            const bool took = VD_ArcSuppSync_Lock_UpdateVDArcLockAt(G(k), Index().c_str(), nullptr,
                                                                    true, false, &error);
            const char c = took ? 'y' : 'n';
            (void)!::write(up[1], &c, 1);
            // Blocks until the parent closes its end. Then _exit ends the child without running
            // destructors, so the copied fixture cannot remove the temporary folder the parent
            // still uses.
            char d;
            (void)!::read(down[0], &d, 1);
            ::_exit(took ? 0 : 1);
        }
        ::close(up[1]);
        ::close(down[0]);
        // Zero is neither answer: if the child dies before it writes, the read returns 0 bytes and
        // both checks fail. The parent closed its own up[1] first, so that case ends the read
        // instead of blocking it.
        char c = 0;
        EXPECT_EQ(::read(up[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        ::close(up[0]);
        *release = down[1];
        // The caller now owns two things: the process, to be reaped with waitpid, and the
        // descriptor in release, whose closing ends the child.
        return pid;
    }

    plat::testing::TempDir m_dir;
};

TEST_F(ArcLocks, OneHolderAtATimeWithinTheProcess) {
    const Key k{{1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_FALSE(Locked(k));
    unsigned error = 0;
    // The fourth argument true takes the lock and false gives it back; the fifth says whether to
    // wait for a busy one.
    ASSERT_TRUE(
        VD_ArcSuppSync_Lock_UpdateVDArcLockAt(G(k), Index().c_str(), nullptr, true, false, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Exists(m_dir / "arc/.vdarc-0102030405060708.lock"));
    EXPECT_TRUE(Locked(k));

    // By key alone: the process knows its own lock.
    bool locked = false;
    EXPECT_EQ(VD_ArcSuppSync_Lock_IsVDArcLocked(G(k), &locked), 0u);
    EXPECT_TRUE(locked);
    // Reset so that the next answer cannot be left over from the one before; naming the index path
    // must not lose the lock already held.
    locked = false;
    ASSERT_EQ(VD_ArcSuppSync_Lock_SetVDArcIndexPath(G(k), Index().c_str()), 0u);
    EXPECT_EQ(VD_ArcSuppSync_Lock_IsVDArcLocked(G(k), &locked), 0u);
    EXPECT_TRUE(locked);

    // The lock is not re-entrant: the process that holds it is refused a second take with 0x1202F.
    EXPECT_FALSE(VD_ArcSuppSync_Lock_UpdateVDArcLock(G(k), nullptr, true, false, &error));
    EXPECT_EQ(error, 0x1202Fu);

    // Another archive is not held by this one.
    const Key other{{9, 9, 9, 9, 9, 9, 9, 9}};
    EXPECT_FALSE(Locked(other));

    // Giving back returns false even when it worked, so the result proves nothing; the two checks
    // below do.
    EXPECT_FALSE(VD_ArcSuppSync_Lock_UpdateVDArcLock(G(k), nullptr, false, false, nullptr));
    EXPECT_FALSE(Locked(k));
    EXPECT_FALSE(Exists(m_dir / "arc/.vdarc-0102030405060708.lock"))
        << "the folder is left as found";
}

TEST_F(ArcLocks, AnotherProcessIsRefusedWhileTheHolderRuns) {
    const Key k{{0xAA, 0, 0, 0, 0, 0, 0, 0x55}};
    int release = -1;
    const pid_t child = HoldInChild(k, &release);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(Locked(k));
    // Asked by GUID alone, as the archive information asks.
    bool byKey = false;
    // This process holds nothing here, so the answer has to come from the child's lock, found
    // through the index path that Locked passed just before.
    EXPECT_EQ(VD_ArcSuppSync_Lock_IsVDArcLocked(G(k), &byKey), 0u);
    EXPECT_TRUE(byKey);
    unsigned error = 0;
    EXPECT_FALSE(
        VD_ArcSuppSync_Lock_UpdateVDArcLockAt(G(k), Index().c_str(), nullptr, true, false, &error));
    EXPECT_EQ(error, 0x1202Fu);

    // A waiting taker gets the archive as soon as the holder lets go.
    std::thread letGo([release] {
        // The pause lets the main thread reach its waiting take first. Were the pipe closed
        // earlier, the take would still succeed, only without having waited.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(release);
    });
    error = 0;
    EXPECT_TRUE(
        VD_ArcSuppSync_Lock_UpdateVDArcLockAt(G(k), Index().c_str(), nullptr, true, true, &error));
    EXPECT_EQ(error, 0u);
    // Joined before any ASSERT can leave the test, since destroying a joinable thread ends the
    // program.
    letGo.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The lock has changed hands and is now this process's own, until the close below drops every
    // lock without being given a key.
    EXPECT_TRUE(Locked(k));
    VD_ArcSuppSync_Lock_CloseVDArcLocks();
    EXPECT_FALSE(Locked(k));
}

TEST_F(ArcLocks, AHolderThatEndsGivesTheArchiveBack) {
    const Key k{{3, 3, 3, 3, 3, 3, 3, 3}};
    int release = -1;
    const pid_t child = HoldInChild(k, &release);
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);  // no chance to unlock: the system drops the flock
    // Waiting for the child's end matters: until the killed process is gone its flock may still
    // stand, and the query below would race with it.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(release);
    EXPECT_FALSE(Locked(k));
    unsigned error = 0;
    EXPECT_TRUE(
        VD_ArcSuppSync_Lock_UpdateVDArcLockAt(G(k), Index().c_str(), nullptr, true, false, &error));
}

TEST_F(ArcLocks, WithoutAnIndexTheLockFolderIsUsed) {
    // No index path is ever given for this key, so the lock file lands in the default folder from
    // SetUp.
    const Key k{{7, 0, 0, 0, 0, 0, 0, 7}};
    unsigned error = 0;
    ASSERT_TRUE(VD_ArcSuppSync_Lock_UpdateVDArcLock(G(k), nullptr, true, false, &error));
    EXPECT_TRUE(Exists(m_dir / "locks/.vdarc-0700000000000007.lock"));
    bool locked = false;
    EXPECT_EQ(VD_ArcSuppSync_Lock_IsVDArcLocked(G(k), &locked), 0u);
    EXPECT_TRUE(locked);
}

TEST_F(ArcLocks, BadArguments) {
    unsigned error = 0;
    EXPECT_FALSE(VD_ArcSuppSync_Lock_UpdateVDArcLock(nullptr, nullptr, true, false, &error));
    EXPECT_EQ(error, 0x10060u);
    bool locked = false;
    EXPECT_EQ(VD_ArcSuppSync_Lock_IsVDArcLocked(nullptr, &locked), 0x10060u);
    // An all-zero key is still a valid pointer, so the refusals below come from the null result
    // and the empty path.
    const Key k{};
    EXPECT_EQ(VD_ArcSuppSync_Lock_IsVDArcLocked(G(k), nullptr), 0x10060u);
    EXPECT_EQ(VD_ArcSuppSync_Lock_SetVDArcIndexPath(G(k), ""), 0x10060u);
    // Giving back what is not held does nothing.
    EXPECT_FALSE(VD_ArcSuppSync_Lock_UpdateVDArcLock(G(k), nullptr, false, false, nullptr));
}

// The hook's program, below the simulated Mac's root: it writes its
// arguments and its whole environment (less the PWD its shell sets).
class BackupCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The output path is a real one, while m_script is the path as seen below the simulated
        // root; the file itself is written under MachineRoot() + "/root".
        m_out = m_dir / "out.txt";
        const std::string bin = MachineRoot() + "/root/usr/local/bin";
        ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(bin)), 0);
        m_script = "/usr/local/bin/hook";
        // The script fills a .tmp file and renames it at the end, so a test that polls sees either
        // no output or all of it.
        ASSERT_TRUE(plat::testing::WriteFile(
            MachineRoot() + "/root" + m_script,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " +
                plat::testing::Quote(m_out) +
                ".tmp\n"
                "echo >> " +
                plat::testing::Quote(m_out) +
                ".tmp\n/usr/bin/env | /bin/grep -v '^PWD=' | /usr/bin/sort >> " +
                plat::testing::Quote(m_out) + ".tmp\n/bin/mv " + plat::testing::Quote(m_out) +
                ".tmp " + plat::testing::Quote(m_out) + "\n"));
        ASSERT_EQ(::chmod((MachineRoot() + "/root" + m_script).c_str(), 0755), 0);
    }
    // The tests take an empty result to mean that the program has not run.
    std::string Out() { return plat::testing::ReadFile(m_out); }

    plat::testing::TempDir m_dir;
    std::string m_out;
    std::string m_script;
};

TEST_F(BackupCommand, RunsTheProgramWithItsWordsAndTwoVariables) {
    const std::string line = m_script + " \"a b\" 'c;d' $(touch\\ x) \\; `id` |more";
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_ExecuteBackupCmd(line.c_str(), true, true, 0), 0u);
    // The environment is compared whole, so nothing of the test's own variables may leak through
    // except SIMMAC_ROOT.
    EXPECT_EQ(Out(),
              "[a b][c;d][$(touch x)][;][`id`][|more]\n"
              "SIMMAC_ROOT=" +
                  MachineRoot() +
                  "\n"
                  "VERIDAN_BACKUPERROR=0\n"
                  "VERIDAN_BACKUPLEVEL=BEFOREBACKUP\n");
    EXPECT_FALSE(Exists("x")) << "a shell ran the command line";
}

TEST_F(BackupCommand, AfterAFailedBackupTheCodeIsDecimal) {
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_ExecuteBackupCmd(m_script.c_str(), true, false, 0x11139),
              0u);
    const std::string out = Out();
    // 0x11139 is 65536 + 4409 = 69945.
    EXPECT_NE(out.find("VERIDAN_BACKUPERROR=69945\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VERIDAN_BACKUPLEVEL=AFTERBACKUP\n"), std::string::npos) << out;
}

TEST_F(BackupCommand, WithoutWaitingTheProgramStillRuns) {
    EXPECT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ExecuteBackupCmd((m_script + " late").c_str(), false, false, 0),
        0u);
    // Polls for up to 200 x 25 ms = 5 s, since the call returns without waiting for the program.
    for (int i = 0; i < 200 && Out().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The seven characters are "[late]" and its newline; the environment follows. On an empty
    // output substr gives "" and the check fails without throwing.
    EXPECT_EQ(Out().substr(0, 7), "[late]\n");
}

TEST_F(BackupCommand, WhatCannotRunChangesNothing) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile. The lines cover no command, a relative program, an open quote, a dangling backslash
    // and a missing file.
    for (const char* line :
         {static_cast<const char*>(nullptr), "", "   ", "hook relative", "\"/usr/local/bin/hook",
          "/usr/local/bin/hook trailing\\", "/no/such/program"}) {
        // A refused line also returns 0, so a bad hook never stops a backup and only the output
        // file can tell whether it ran.
        EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_ExecuteBackupCmd(line, true, true, 0), 0u)
            << (line ? line : "null");
    }
    EXPECT_EQ(Out(), "") << "a refused line ran the program";
}

}  // namespace
