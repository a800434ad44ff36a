// The disk copy with layout options and its estimates, from SRC (disk0 of a
// simulated Mac of its own) to DST (its disk1):
//
//   disk-ex SRC DST [--proportional] [--keep-layout] [--selective]
//           [--part N[:SECTORS]]... [--exclude M]... [--test-file X]   (act 30)
//   disk-limits SRC DST [same options]                                  (act 31)
//   disk-excludes SRC DST [same options]                                (act 34)
//
// Every partition of SRC is copied unless --part names some (N counts from
// 1 as the runner counts them; SECTORS asks for that size and resizes it);
// --proportional resizes each into the target. --exclude M adds a mask to
// the disk-wide exclusion list. disk-limits prints "min N" and "max N";
// disk-excludes prints "N SECTORS" per partition.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/tools/orv_copy_common.h"
#include "entry/tools/orv_copy_twodisk.h"
#include "stub1/copy/copy_disk_ex.h"
#include "stub1/engine_services.h"

namespace orvcopy {

namespace {

using R = ACT_COPY_DISK_IOSTRUCT;

// The command itself is the user's consent to overwrite the target, also
// when it holds a bootable partition (question 1); nothing else is agreed.
int32_t OverwriteAgreed(int32_t question, int32_t*) {
    return question == 1 ? 1 : 0;
}

int DiskExUsage(const char* command) {
    std::fprintf(stderr,
                 "usage: orv_copy %s SRC DST [--proportional] [--keep-layout] [--selective]\n"
                 "        [--part N[:SECTORS]]... [--exclude M]... [--test-file X]\n",
                 command);
    return 1;
}

struct Part {
    uint32_t number;
    uint64_t sectors;
};

struct DiskExArgs {
    std::string source, target, testFile;
    uint16_t flags = 0;
    std::vector<Part> parts;
    std::vector<std::string> excludes;
};

bool Parse(const std::vector<std::string>& args, DiskExArgs* out) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool value = i + 1 < args.size();
        if (a == "--proportional") {
            out->flags |= kCopyExResizeProportionaly;
        } else if (a == "--keep-layout") {
            out->flags |= kCopyExKeepLayout;
        } else if (a == "--selective") {
            out->flags |= kCopyExSelectiveCopyMode;
        } else if (a == "--test-file" && value) {
            out->testFile = args[++i];
            out->flags |= kCopyExCopyTestFile;
        } else if (a == "--exclude" && value) {
            out->excludes.push_back(args[++i]);
        } else if (a == "--part" && value) {
            const std::string v = args[++i];
            const size_t colon = v.find(':');
            Part p{0, 0};
            uint64_t n = 0;
            if (!ParseNumber(v.substr(0, colon).c_str(), &n) || n == 0 || n > 0xFFFFFFFFu ||
                (colon != std::string::npos &&
                 (!ParseNumber(v.substr(colon + 1).c_str(), &p.sectors) || p.sectors == 0))) {
                return false;
            }
            p.number = uint32_t(n);
            out->parts.push_back(p);
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        return false;
    }
    out->source = positional[0];
    out->target = positional[1];
    return true;
}

// The disk-wide exclusion list registered with the engine (act 550): its
// identifier, 0 for none or on failure.
uint64_t RegisterList(TwoDiskRun& run, const std::vector<std::string>& masks) {
    if (masks.empty()) {
        return 0;
    }
    std::vector<uint8_t> record(16, 0);
    for (const std::string& m : masks) {
        record.insert(record.end(), m.begin(), m.end());
        record.push_back(0);
    }
    record.push_back(0);
    const uint32_t length = uint32_t(record.size()), kind = 2;
    std::memcpy(record.data(), &length, 4);
    std::memcpy(record.data() + 4, &kind, 4);
    if (run.Query(550, record.data(), record.size()) != 0) {
        return 0;
    }
    uint64_t id = 0;
    std::memcpy(&id, record.data() + 8, 8);
    return id;
}

// The request of act 30 for the arguments; empty after a message.
std::vector<uint8_t> Request(TwoDiskRun& run, const DiskExArgs& a, const char* command) {
    std::vector<Part> parts = a.parts;
    if (parts.empty()) {
        CDisk* d = run.DiskObject(kSourceDisk);
        if (d == nullptr) {
            return {};
        }
        uint32_t n = 0;
        for (CPartition* p = d->GetFirstNotFreePartitionEx(); p != nullptr;
             p = d->GetNextNotFreePartitionEx(p)) {
            parts.push_back({++n, 0});
        }
        if (parts.empty()) {
            std::fprintf(stderr, "orv_copy: %s: the source has no partition\n", command);
            return {};
        }
    }
    std::vector<uint8_t> record(sizeof(R) + parts.size() * R::kEntrySize, 0);
    const CopyExRequest q(record.data());
    if (!run.PutDisks(record.data(), R::kOffSource, R::kOffTarget)) {
        return {};
    }
    q.Set<uint16_t>(R::kOffSelectiveOptions, a.flags);
    // Tracks of 1 MiB, as the disk model aligns its partitions.
    q.Set<uint8_t>(R::kOffAlignment, 1);
    q.Set<uint32_t>(R::kOffPartitionsNumber, uint32_t(parts.size()));
    if (!a.testFile.empty()) {
        const std::string path = run.Absolute(a.testFile);
        constexpr size_t kPathAt = R::kOffCopyTestFile + 165;
        constexpr size_t kPathSize = _COPY_INFO::kFileInfoSize - 165;
        if (path.size() >= kPathSize) {
            std::fprintf(stderr, "orv_copy: %s: path too long: %s\n", command, path.c_str());
            return {};
        }
        std::memcpy(record.data() + kPathAt, path.data(), path.size());
    }
    const uint64_t excludes = RegisterList(run, a.excludes);
    if (!a.excludes.empty() && excludes == 0) {
        std::fprintf(stderr, "orv_copy: %s: cannot register the exclusion list\n", command);
        return {};
    }
    q.Set<uint64_t>(R::kOffDiskExcludeMasks, excludes);
    for (size_t i = 0; i < parts.size(); ++i) {
        _OBJ_REF p{};
        if (!run.Partition(kSourceDisk, parts[i].number, &p)) {
            return {};
        }
        uint8_t* entry = q.Entry(uint32_t(i));
        std::memcpy(entry, &p, sizeof p);
        uint16_t flags = 0;
        if ((a.flags & kCopyExResizeProportionaly) != 0 || parts[i].sectors != 0) {
            flags |= kCopyExPartAutoresize;
        }
        if (!a.excludes.empty()) {
            flags |= kCopyExPartAutoresize;
        }
        std::memcpy(entry + R::kEntryPartOptions, &flags, 2);
        std::memcpy(entry + CopyExRequest::kEntryRequestedSize, &parts[i].sectors, 8);
    }
    return record;
}

}  // namespace

int CmdDiskEx(const std::vector<std::string>& args) {
    DiskExArgs a;
    if (!Parse(args, &a)) {
        return DiskExUsage("disk-ex");
    }
    TwoDiskRun run;
    if (!run.Start(a.source, a.target, "disk-ex")) {
        return 1;
    }
    ExternCritAns = OverwriteAgreed;
    std::vector<uint8_t> record = Request(run, a, "disk-ex");
    if (record.empty()) {
        return 1;
    }
    return run.Report(run.Run(30, record.data(), record.size()));
}

int CmdDiskLimits(const std::vector<std::string>& args) {
    DiskExArgs a;
    if (!Parse(args, &a)) {
        return DiskExUsage("disk-limits");
    }
    TwoDiskRun run;
    if (!run.Start(a.source, a.target, "disk-limits")) {
        return 1;
    }
    std::vector<uint8_t> request = Request(run, a, "disk-limits");
    if (request.empty()) {
        return 1;
    }
    std::vector<uint8_t> record(16, 0);
    record.insert(record.end(), request.begin(), request.end());
    const uint32_t r = run.Query(31, record.data(), record.size());
    if (r == 0) {
        uint64_t low = 0, high = 0;
        std::memcpy(&low, record.data(), 8);
        std::memcpy(&high, record.data() + 8, 8);
        std::printf("min %llu\nmax %llu\n", static_cast<unsigned long long>(low),
                    static_cast<unsigned long long>(high));
    }
    return run.Report(r);
}

int CmdDiskExcludes(const std::vector<std::string>& args) {
    DiskExArgs a;
    if (!Parse(args, &a)) {
        return DiskExUsage("disk-excludes");
    }
    TwoDiskRun run;
    if (!run.Start(a.source, a.target, "disk-excludes")) {
        return 1;
    }
    std::vector<uint8_t> record = Request(run, a, "disk-excludes");
    if (record.empty()) {
        return 1;
    }
    const uint32_t r = run.Query(34, record.data(), record.size());
    if (r == 0) {
        const CopyExRequest q(record.data());
        for (uint32_t i = 0; i < q.Count(); ++i) {
            const uint64_t size = CopyExRequest::Load<uint64_t>(
                q.Entry(i) + CopyExRequest::kEntryMinSizeWithExcludes);
            std::printf("%u %llu\n", unsigned(i + 1), static_cast<unsigned long long>(size));
        }
    }
    return run.Report(r);
}

}  // namespace orvcopy
