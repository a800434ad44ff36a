// mcom::ReadAll and mcom::IOStream reading a pipe that a forked writer fills,
// against dd bs=1M reading the same kind of pipe from the same writer into
// /dev/null, in one run. The best of ROUNDS runs of each counts.
//
//   mcom_file_bench [MIB] [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "mcom/file.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 1 << 20;

// Forks a writer of `mib` MiB into a new pipe; the read end, or -1.
int StartWriter(uint64_t mib, pid_t* writer) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    *writer = fork();
    if (*writer == 0) {
        close(fds[0]);
        std::vector<char> chunk(kChunk);
        for (size_t i = 0; i < kChunk; ++i) {
            chunk[i] = char(i * 31 + 7);
        }
        const mcom::File out(fds[1]);
        for (uint64_t i = 0; i < mib; ++i) {
            if (mcom::WriteAll(out, chunk.data(), chunk.size())) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(fds[1]);
    return *writer < 0 ? -1 : fds[0];
}

bool Finish(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// MB/s of one reading of the pipe; `read` answers the bytes it read.
double Rate(uint64_t mib, const std::function<uint64_t(int)>& read) {
    pid_t writer = 0;
    const auto start = Clock::now();
    const int fd = StartWriter(mib, &writer);
    if (fd < 0) {
        return 0;
    }
    const uint64_t got = read(fd);
    const bool wrote = Finish(writer);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!wrote || got != mib * kChunk) {
        std::fprintf(stderr, "a run read %llu bytes of %llu\n", (unsigned long long)got,
                     (unsigned long long)(mib * kChunk));
        return 0;
    }
    return double(mib) * kChunk / 1e6 / seconds;
}

uint64_t WithReadAll(int fd) {
    const mcom::File in(fd);
    auto all = mcom::ReadAll(in);
    return all ? all->size() : 0;
}

uint64_t WithStream(int fd) {
    mcom::IOStream in(fd);
    std::vector<char> buf(kChunk);
    uint64_t got = 0;
    while (in.read(buf.data(), std::streamsize(buf.size())), in.gcount() > 0) {
        got += uint64_t(in.gcount());
    }
    return got;
}

// dd counts what it copied; the writer's total stands for it when dd ends well.
uint64_t WithDd(int fd, uint64_t mib, const char* block) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    const char* argv[] = {"dd", block, "of=/dev/null", "status=none", nullptr};
    pid_t pid = 0;
    const int e = posix_spawnp(&pid, "dd", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    return e == 0 && Finish(pid) ? mib * kChunk : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: mcom_file_bench [MIB] [ROUNDS], both 1 or more\n");
        return 2;
    }
    double readAll = 0, stream = 0, dd = 0, dd4k = 0;
    // Interleaved, so that a slow spell of the machine falls on all three.
    for (int r = 0; r < rounds; ++r) {
        dd = std::max(
            dd, Rate(uint64_t(mib), [&](int fd) { return WithDd(fd, uint64_t(mib), "bs=1M"); }));
        dd4k = std::max(
            dd4k, Rate(uint64_t(mib), [&](int fd) { return WithDd(fd, uint64_t(mib), "bs=4k"); }));
        readAll = std::max(readAll, Rate(uint64_t(mib), WithReadAll));
        stream = std::max(stream, Rate(uint64_t(mib), WithStream));
    }
    if (readAll <= 0 || stream <= 0 || dd <= 0 || dd4k <= 0) {
        return 1;
    }
    std::printf(
        "%lld MiB through a pipe: ReadAll %.0f MB/s, IOStream %.0f MB/s, dd bs=1M %.0f MB/s, dd "
        "bs=4k %.0f MB/s\n",
        mib, readAll, stream, dd, dd4k);
    // The stream refills 4 KiB at a time: dd with that block shows what the
    // refill size alone costs.
    std::printf("ratio IOStream, against dd bs=4k: %.3f\n", stream / dd4k);
    std::printf("ratio ReadAll: %.3f\n", readAll / dd);
    std::printf("ratio IOStream: %.3f\n", stream / dd);
    return 0;
}
