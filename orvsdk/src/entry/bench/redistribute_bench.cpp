// One redistribution with writes on, on the simulated Mac that SIMMAC_ROOT
// names, whose disk0 becomes IMAGE: the partition disk0sLEFT_NUMBER takes
// NEW_LEFT_BYTES and its partner the difference. Prints the time and the
// bytes the run moved (the used bytes of each partition whose data moved:
// the copy engine moves only those, or every sector of a volume no driver
// reads), for scripts/bench-redistribute to set against dd, and the time
// the run slept on the platform's timed waits (the settle after every
// partition table write, the claim and unmount retries) and waited for its
// logs to reach the disk (a line at a time for the shared and the disk I/O
// logs), which dd has no counterpart of.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/part.h"

namespace {

struct Place {
    CPartition* part;
    uint64_t start;
    uint64_t moved;  // sectors the copy engine shifts when it moves
};

// The clock in force, with every sleep on it timed. Waits for an event
// (WaitUntil) are work the platform does and are not counted.
class TallyClock final : public plat::clock::Clock {
public:
    explicit TallyClock(plat::clock::Clock& inner) : m_inner(inner) {}
    plat::clock::Nanos Now() override { return m_inner.Now(); }
    void SleepUntil(plat::clock::Nanos deadline) override {
        const plat::clock::Nanos t0 = m_inner.Now();
        m_inner.SleepUntil(deadline);
        m_slept += m_inner.Now() - t0;
        ++m_sleeps;
    }
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   plat::clock::Nanos deadline, const std::function<bool()>& ready) override {
        return m_inner.WaitUntil(cv, lock, deadline, ready);
    }
    double Seconds() const { return double(m_slept.load()) / double(plat::clock::kSecond); }
    uint64_t Sleeps() const { return m_sleeps.load(); }

private:
    plat::clock::Clock& m_inner;
    std::atomic<plat::clock::Nanos> m_slept{0};
    std::atomic<uint64_t> m_sleeps{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE LEFT_NUMBER NEW_LEFT_BYTES\n", argv[0]);
        return 2;
    }
    const char* root = std::getenv("SIMMAC_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "SIMMAC_ROOT names no simulated Mac\n");
        return 2;
    }
    char image[4096] = {};
    if (::realpath(argv[1], image) == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    const std::string disk0 = std::string(root) + "/disks/disk0.img";
    ::unlink(disk0.c_str());
    if (::symlink(image, disk0.c_str()) != 0) {
        std::perror(disk0.c_str());
        return 2;
    }
    const uint32_t number = uint32_t(std::strtoul(argv[2], nullptr, 0));
    const uint64_t bytes = std::strtoull(argv[3], nullptr, 0);

    const std::string data = std::string(root) + "/bench-data";
    ::mkdir(data.c_str(), 0700);
    char params[1040] = {};
    std::snprintf(params + 8, 1032, "%s", data.c_str());
    if (uint32_t r = stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, params); r != 0) {
        std::fprintf(stderr, "engine start: 0x%x\n", r);
        return 1;
    }
    CStubMan* man = CStubMan::m_pMan;
    CDisk* disk = man != nullptr ? man->GetComputer()->GetDiskByNumber(0) : nullptr;
    CPartition* left = nullptr;
    std::vector<Place> places;
    for (CPartition* p = disk != nullptr ? disk->GetFirstNotFreePartition() : nullptr; p;
         p = disk->GetNextNotFreePartition(p)) {
        if (p->GetLinuxNumber() == number) {
            left = p;
        }
        const uint64_t used = p->IsFormatted() ? p->GetUsedSize() : p->GetSize();
        places.push_back({p, p->GetStart(), used});
    }
    if (left == nullptr) {
        std::fprintf(stderr, "disk0s%u: no such partition\n", number);
        stubDone();
        return 2;
    }
    const uint64_t sector = disk->GetSectorSize();
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    TallyClock tally(plat::clock::Current());
    plat::clock::Clock* previous = plat::clock::Install(&tally);
    const uint64_t logSync0 = LogSyncNanos();
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t r = disk->RedistributePartitions(left, bytes / sector, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    plat::clock::Install(previous);
    const double logSynced = double(LogSyncNanos() - logSync0) / 1e9;
    const double waited = tally.Seconds();
    const uint64_t waits = tally.Sleeps();
    uint64_t moved = 0;
    for (const Place& p : places) {
        if (p.part->GetStart() != p.start) {
            moved += p.moved * sector;
        }
    }
    std::printf(
        "result 0x%x\nseconds %.3f\nwait_seconds %.3f\nwaits %llu\nlog_sync_seconds %.3f\n"
        "bytes_moved %llu\nleft_bytes %llu\n",
        r, seconds, waited, static_cast<unsigned long long>(waits), logSynced,
        static_cast<unsigned long long>(moved),
        static_cast<unsigned long long>(left->GetSize() * sector));
    --CBaseObj::m_lockEnable;
    stubDone();
    return r == 0 ? 0 : 1;
}
