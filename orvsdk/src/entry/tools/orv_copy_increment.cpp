// increment SRC N DST M [--prev-index I] --index J [--method volume|files|hash|ite]
//           [--scratch IMG]:
// what changed on partition N of SRC (disk0 of a simulated Mac of its own)
// since the image partition M of DST (its disk1) holds, written onto that
// partition; J gets the new image's index. I is the previous image's index
// file; without it the whole volume is compared with the target (a first
// image). IMG, a disk image with a formatted volume, becomes the machine's
// disk2, where the engine keeps its temporary file: the file synchronisation
// (ite) keeps its restart record there and needs one. The increment is called directly: a checking
// pass with writes off on the planning step's objects, then the real one.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/tools/orv_copy_common.h"
#include "entry/tools/orv_copy_twodisk.h"
#include "stub1/comp.h"

namespace orvcopy {

namespace {

constexpr uint16_t kLoadSrcIndexFile = 0x4;
constexpr uint16_t kSaveDstIndexFile = 0x8;

int IncrementUsage() {
    std::fprintf(stderr,
                 "usage: orv_copy increment SRC N DST M [--prev-index I] --index J\n"
                 "        [--method volume|files|hash|ite] [--scratch IMG]\n");
    return 1;
}

// The index-th used partition of a disk of the model `step` (0: the
// engine's own), in table order.
CPartition* PartitionOf(uint64_t step, uint32_t disk, uint32_t index) {
    _DISK_HANDLE_INFO h{disk, 0};
    if (stubAct(step, orv::kActDiskHandle, &h, sizeof h) != 0 || h.diskHandle == 0) {
        return nullptr;
    }
    CBaseObj* o = CBaseObj::FromHandle(h.diskHandle);
    if (!CDisk::Valid(o)) {
        return nullptr;
    }
    auto* d = static_cast<CDisk*>(o);
    uint32_t n = 0;
    for (CPartition* p = d->GetFirstNotFreePartitionEx(); p != nullptr;
         p = d->GetNextNotFreePartitionEx(p)) {
        if (++n == index) {
            return p;
        }
    }
    return nullptr;
}

bool PutPath(_MAKE_INCREMENT_INFO* request, size_t at, const std::string& path) {
    if (path.size() >= sizeof(_STUB_FILE_INFO::path)) {
        std::fprintf(stderr, "orv_copy: increment: path too long: %s\n", path.c_str());
        return false;
    }
    std::memcpy(request->raw + at + offsetof(_STUB_FILE_INFO, path), path.data(), path.size());
    return true;
}

}  // namespace

int CmdIncrement(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string previous, index, scratch;
    uint16_t method = 1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--prev-index" && hasValue) {
            previous = args[++i];
        } else if (a == "--index" && hasValue) {
            index = args[++i];
        } else if (a == "--scratch" && hasValue) {
            scratch = args[++i];
        } else if (a == "--method" && hasValue) {
            const std::string m = args[++i];
            const char* names[] = {"volume", "files", "hash", "ite"};
            method = 0;
            for (uint16_t k = 0; k < 4; ++k) {
                if (m == names[k]) {
                    method = uint16_t(k + 1);
                }
            }
            if (method == 0) {
                return IncrementUsage();
            }
        } else if (!a.empty() && a[0] == '-') {
            return IncrementUsage();
        } else {
            positional.push_back(a);
        }
    }
    uint64_t sourceNumber = 0, targetNumber = 0;
    if (positional.size() != 4 || index.empty() ||
        !ParseNumber(positional[1].c_str(), &sourceNumber) ||
        !ParseNumber(positional[3].c_str(), &targetNumber) || sourceNumber == 0 ||
        targetNumber == 0 || sourceNumber > UINT32_MAX || targetNumber > UINT32_MAX) {
        return IncrementUsage();
    }
    TwoDiskRun run;
    if (!run.Start(positional[0], positional[2], "increment", scratch)) {
        return 1;
    }
    auto request = std::make_unique<_MAKE_INCREMENT_INFO>();
    std::memset(request->raw, 0, sizeof request->raw);
    uint16_t flags = uint16_t(kSaveDstIndexFile | method << 8);
    if (!previous.empty()) {
        flags |= kLoadSrcIndexFile;
        if (!PutPath(request.get(), _MAKE_INCREMENT_INFO::kOffSourceIndex,
                     run.Absolute(previous))) {
            return 1;
        }
    }
    if (!PutPath(request.get(), _MAKE_INCREMENT_INFO::kOffTargetIndex, run.Absolute(index))) {
        return 1;
    }
    request->set_u16(_MAKE_INCREMENT_INFO::kOffIncFlags, flags);

    uint32_t r = 0;
    for (uint64_t step : {run.Step(), uint64_t{0}}) {
        CPartition* source = PartitionOf(step, kSourceDisk, uint32_t(sourceNumber));
        CPartition* target = PartitionOf(step, kTargetDisk, uint32_t(targetNumber));
        if (source == nullptr || target == nullptr) {
            std::fprintf(
                stderr, "orv_copy: increment: no partition %llu of disk %u\n",
                static_cast<unsigned long long>(source == nullptr ? sourceNumber : targetNumber),
                unsigned(source == nullptr ? kSourceDisk : kTargetDisk));
            return 1;
        }
        CComputer* computer = source->GetDisk()->GetComputer();
        CBaseObj::m_writeEnable = step != 0 ? 0 : 1;
        r = computer->CopyPartitionIncrement(request.get(), source, target, nullptr, 0, 100);
        CBaseObj::m_writeEnable = 0;
        if (r != 0) {
            break;
        }
    }
    return run.Report(r);
}

}  // namespace orvcopy
