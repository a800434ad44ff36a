// find-deleted and undelete: the search of a disk's free blocks for file
// systems whose entries were deleted, and a new entry over one of them.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/extended.h"
#include "stub1/partbas.h"
#include "stub1/tools/orv_disk.h"
#include "stub1/type_names.h"

namespace {

bool ParseNumber(const std::string& text, uint64_t* out) {
    if (text.empty() || text[0] == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// The free blocks of the disk in on-disk order, those of the extended
// partition in their place.
std::vector<CBasicVolume*> FreeBlocks(CDisk* disk) {
    std::vector<CBasicVolume*> blocks;
    auto take = [&blocks](CBaseObj* o) {
        auto* p = static_cast<CPartition*>(o);
        if (p->GetKind() == kObjBasicVolume && p->IsFreeSpace()) {
            blocks.push_back(static_cast<CBasicVolume*>(p));
        }
    };
    for (CBaseObj* o = disk->GetHead(); o != nullptr; o = disk->GetNextObj(o)) {
        take(o);
        if (o->GetKind() == kObjExtended) {
            auto* ext = static_cast<CExtendedPartition*>(o);
            for (CBaseObj* l = ext->GetHead(); l != nullptr; l = ext->GetNextObj(l)) {
                take(l);
            }
        }
    }
    return blocks;
}

constexpr struct {
    const char* name;
    uint16_t flag;
} kFsFlags[] = {
    {"all", 1u << 0},  {"fat", 1u << 1}, {"ntfs", 1u << 2},  {"ext", 1u << 3},  {"hfs", 1u << 4},
    {"refs", 1u << 6}, {"xfs", 1u << 7}, {"btrfs", 1u << 8}, {"apfs", 1u << 9},
};

bool ParseFsList(const std::string& list, uint16_t* flags) {
    *flags = 0;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = list.find(',', at);
        const std::string name =
            list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool known = false;
        for (const auto& f : kFsFlags) {
            if (name == f.name) {
                *flags = uint16_t(*flags | f.flag);
                known = true;
            }
        }
        if (!known) {
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return true;
}

bool g_refuse = false;

// The questions of a planned step go to standard error; the answer is yes
// unless --refuse was given.
int32_t AnswerQuestion(int32_t question, int32_t* parameter) {
    if (question == 273 && parameter != nullptr) {
        const auto* message = reinterpret_cast<const _CRIT_MESSAGE*>(parameter);
        std::fprintf(stderr, "question 273: %s\n", message->text != nullptr ? message->text : "");
        return g_refuse ? 0 : 1;
    }
    return 0;
}

}  // namespace

// find-deleted DISK [--from S] [--to S] [--step sector|mib|cylinder]
//              [--fs LIST]
int DiskFindDeleted(DiskTool& tool, const DiskArgs& args) {
    if (args.empty()) {
        return 2;
    }
    DiskStep step(tool);
    uint64_t number = 0;
    if (!ParseNumber(args[0], &number) || number > 126 || !step.Open()) {
        return DiskFailed(kBioErrUnsuitable);
    }
    CDisk* disk = step.Disk(unsigned(number));
    if (disk == nullptr) {
        return DiskFailed(kBioErrUnsuitable);
    }
    uint64_t from = 0;
    uint64_t to = ~uint64_t{0};
    uint8_t scan = 0;  // by cylinder
    uint16_t fs = 0;
    for (size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            return 2;
        }
        const std::string& value = args[i + 1];
        if (args[i] == "--from") {
            if (!ParseNumber(value, &from)) {
                return 2;
            }
        } else if (args[i] == "--to") {
            if (!ParseNumber(value, &to)) {
                return 2;
            }
        } else if (args[i] == "--step") {
            if (value == "sector") {
                scan = 1;
            } else if (value == "mib") {
                scan = 4;
            } else if (value != "cylinder") {
                return 2;
            }
        } else if (args[i] == "--fs") {
            if (!ParseFsList(value, &fs)) {
                return 2;
            }
        } else {
            return 2;
        }
    }
    if (from > to) {
        return DiskFailed(api::kEngBadParam);
    }
    auto find = std::make_unique<_PART_FIND_DELETED>();
    // Each search stops at its find: the next one starts behind it.
    for (CBasicVolume* block : FreeBlocks(disk)) {
        uint64_t start = std::max(from, block->GetStart());
        const uint64_t end = std::min(to, block->GetEnd());
        while (start <= end) {
            *find = _PART_FIND_DELETED{};
            find->set_u64(_PART_FIND_DELETED::kOffStart, start);
            find->set_u64(_PART_FIND_DELETED::kOffEnd, end);
            find->set_u8(_PART_FIND_DELETED::kOffSearchFlags, uint8_t(scan | 2));
            find->set_u16(_PART_FIND_DELETED::kOffSearchWord, fs);
            find->set_u64(_PART_FIND_DELETED::kOffPartHandle, block->GetHandle());
            const uint32_t r = step.Query(180, find.get(), sizeof *find);
            if (r == api::kEngSearchEnded) {
                break;
            }
            if (r != 0) {
                return DiskFailed(r);
            }
            using I = _PARTITION_INFO;
            const size_t at = _PART_FIND_DELETED::kOffFound;
            const uint64_t first = find->u64(at + I::kOffNewStart);
            const uint64_t last = find->u64(at + I::kOffEnd);
            std::printf("%s\t%" PRIu64 "\t%" PRIu64 "\n",
                        getFTypeName(find->u8(at + I::kOffFSType)), first, last);
            if (last < start) {
                break;
            }
            start = last + 1;
        }
    }
    std::printf("Search ended\n");
    return 0;
}

// undelete DISK FIRST LAST [--refuse]
int DiskUndelete(DiskTool& tool, const DiskArgs& args) {
    if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && args[3] != "--refuse")) {
        return 2;
    }
    uint64_t number = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    if (!ParseNumber(args[0], &number) || number > 126 || !ParseNumber(args[1], &first) ||
        !ParseNumber(args[2], &last)) {
        return 2;
    }
    g_refuse = args.size() == 4;
    DiskStep step(tool);
    if (!step.Open(&AnswerQuestion)) {
        return DiskFailed(kBioErrUnsuitable);
    }
    CDisk* disk = step.Disk(unsigned(number));
    if (disk == nullptr) {
        return DiskFailed(kBioErrUnsuitable);
    }
    CPartition* block = disk->GetPartByAddress(first);
    if (block == nullptr || block->GetKind() != kObjBasicVolume || !block->IsFreeSpace() ||
        first < block->GetStart()) {
        return DiskFailed(api::kEngNoFreeSpace);
    }
    _PART_UNDEL undel{};
    undel.StartSector = first;
    undel.EndSector = last;
    step.Put(&undel, offsetof(_PART_UNDEL, partitionHandle), offsetof(_PART_UNDEL, partitionId),
             block);
    const uint32_t r = step.Run(178, &undel, sizeof undel);
    return r != 0 ? DiskFailed(r) : 0;
}
