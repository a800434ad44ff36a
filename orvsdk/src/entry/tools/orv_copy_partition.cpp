// partition SRC N DST [--over M] [--start S] [--size Z] [--autoresize] [--raw]
// [--file-level]: the copy of the N-th partition of SRC (disk0 of a
// simulated Mac of its own) through act 152 onto DST (its disk1): over its
// M-th partition, or into the free block that holds sector S, else into the
// first free block that holds the source. Sizes and sectors are the target
// disk's sectors; --size is the copy's size with --autoresize.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/tools/orv_copy_common.h"
#include "entry/tools/orv_copy_twodisk.h"
#include "stub1/copy/copy_flags.h"

namespace orvcopy {

namespace {

int PartitionUsage() {
    std::fprintf(stderr,
                 "usage: orv_copy partition SRC N DST [--over M] [--start S] [--size Z]\n"
                 "        [--autoresize] [--raw] [--file-level]\n");
    return 1;
}

bool Number(const std::string& text, uint64_t* out) {
    return ParseNumber(text.c_str(), out);
}

// The first free block of the disk that holds `sectors`, else its largest.
CPartition* FreeBlockFor(CDisk* disk, uint64_t sectors) {
    CPartition* largest = nullptr;
    for (CPartition* p = disk->GetFirstPartitionEx(); p != nullptr;
         p = disk->GetNextPartitionEx(p)) {
        if (!p->IsFreeSpace()) {
            continue;
        }
        if (p->GetSize() >= sectors) {
            return p;
        }
        if (largest == nullptr || p->GetSize() > largest->GetSize()) {
            largest = p;
        }
    }
    return largest;
}

}  // namespace

int CmdPartition(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    uint64_t over = 0, start = 0, size = 0;
    bool haveOver = false, haveStart = false;
    uint64_t options = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--over" && hasValue) {
            if (!Number(args[++i], &over) || over == 0) {
                return PartitionUsage();
            }
            haveOver = true;
        } else if (a == "--start" && hasValue) {
            if (!Number(args[++i], &start)) {
                return PartitionUsage();
            }
            haveStart = true;
        } else if (a == "--size" && hasValue) {
            if (!Number(args[++i], &size)) {
                return PartitionUsage();
            }
        } else if (a == "--autoresize") {
            options |= CCopyFlagsWrapper::kAutoresize;
        } else if (a == "--raw") {
            options |= CCopyFlagsWrapper::kPartRawCopy;
        } else if (a == "--file-level") {
            options |= CCopyFlagsWrapper::kFileLevel;
        } else if (!a.empty() && a[0] == '-') {
            return PartitionUsage();
        } else {
            positional.push_back(a);
        }
    }
    uint64_t number = 0;
    if (positional.size() != 3 || !Number(positional[1], &number) || number == 0 ||
        number > UINT32_MAX || over > UINT32_MAX || (haveOver && haveStart)) {
        return PartitionUsage();
    }
    TwoDiskRun run;
    if (!run.Start(positional[0], positional[2], "partition")) {
        return 1;
    }
    _COPY_INFO record{};
    _OBJ_REF source{}, target{};
    if (!run.Partition(kSourceDisk, uint32_t(number), &source)) {
        return 1;
    }
    if (haveOver) {
        if (!run.Partition(kTargetDisk, uint32_t(over), &target)) {
            return 1;
        }
        // Asked for by name: the copy may replace that partition.
        options |= CCopyFlagsWrapper::kCopyOverBasicPart | CCopyFlagsWrapper::kCopyOverDynamicPart;
    } else if (haveStart) {
        if (!run.BlockAt(kTargetDisk, start, &target)) {
            return 1;
        }
        record.set_u64(_COPY_INFO::kOffNewStart, start);
    } else {
        CDisk* disk = run.DiskObject(kTargetDisk);
        CBaseObj* from = CBaseObj::FromHandle(source.handle);
        if (disk == nullptr || !CPartition::Valid(from)) {
            return 1;
        }
        auto* part = static_cast<CPartition*>(from);
        const uint32_t ts = disk->GetSectorSize() != 0 ? disk->GetSectorSize() : 512;
        const uint64_t sectors = (part->GetSize() * part->GetSectorSize() + ts - 1) / ts;
        CPartition* block = FreeBlockFor(disk, sectors);
        if (block == nullptr) {
            std::fprintf(stderr, "orv_copy: partition: disk %u has no free block\n",
                         unsigned(kTargetDisk));
            return run.Report(api::kEngNoFreeSpace);
        }
        if (!run.BlockAt(kTargetDisk, block->GetStart(), &target)) {
            return 1;
        }
    }
    record.set_u64(_COPY_INFO::kOffNewSize, size);
    SetCopyOptions(&record, options);
    TwoDiskRun::PutRef(record.raw, _COPY_INFO::kOffSource, source);
    TwoDiskRun::PutRef(record.raw, _COPY_INFO::kOffTarget, target);
    return run.Report(run.Run(orv::kActCopyPartition, record.raw, sizeof record.raw));
}

}  // namespace orvcopy
