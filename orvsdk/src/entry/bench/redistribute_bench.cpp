// One redistribution with writes on, on the simulated Mac that SIMMAC_ROOT
// names, whose disk0 becomes IMAGE: the partition disk0sLEFT_NUMBER takes
// NEW_LEFT_BYTES and its partner the difference. Prints the time and the
// bytes the run moved (the used bytes of each partition whose data moved:
// the copy engine moves only those, or every sector of a volume no driver
// reads), for scripts/bench-redistribute to set against dd.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"

namespace {

struct Place {
    CPartition* part;
    uint64_t start;
    uint64_t moved;  // sectors the copy engine shifts when it moves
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
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t r = disk->RedistributePartitions(left, bytes / sector, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t moved = 0;
    for (const Place& p : places) {
        if (p.part->GetStart() != p.start) {
            moved += p.moved * sector;
        }
    }
    std::printf("result 0x%x\nseconds %.3f\nbytes_moved %llu\nleft_bytes %llu\n", r, seconds,
                static_cast<unsigned long long>(moved),
                static_cast<unsigned long long>(left->GetSize() * sector));
    --CBaseObj::m_lockEnable;
    stubDone();
    return r == 0 ? 0 : 1;
}
