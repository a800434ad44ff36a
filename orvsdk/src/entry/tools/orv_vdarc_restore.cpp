// orv_vdarc's restore command, through act 835 of the engine over the
// simulated Mac:
//
//   restore INDEX [--item N] (--disk OBJECT... | --as-is | --part D.P OBJECT)
//           [--plan [--room N] | --count]
//
// OBJECT is a BSD name of the machine: diskN for --disk, diskNsM for
// --part. D.P is an archive disk index and a partition index as `info`
// lists them. --item N restores chain member N instead of the archive
// INDEX names. --plan runs the act in virtual mode only: it writes nothing
// and lists the partitions the restore would change ("changes diskNsM"),
// with room for N of them (64 unless --room says).
// --count asks acts 850 and 851 how many disks of the archive and how many
// partitions of the machine the restore touches ("disks N", "partitions
// N"), writing nothing.
#include "entry/tools/orv_vdarc_restore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/tools/orv_vdarc_engine.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_records.h"

namespace orvvdarc {

namespace {

using Req = _RESTORE_FROM_VIRTUAL_DRIVES_INFO;
using Target = _RESTORE_FROM_VIRTUAL_DRIVES_TARGET;
constexpr uint32_t kActRestore = 835;
// In a plan this field works both ways: it carries the room for handles into the act and the
// number of changed partitions out of it. A count only reads it, after act 851.
constexpr size_t kOffChangedParts = 2154;
// Both the default and the ceiling of --room. The plan's buffer is sized from this constant and
// not from --room, so Parse has to refuse a larger number.
constexpr uint32_t kPlanRoom = 64;

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_vdarc: %s\n"
                 "usage: orv_vdarc restore INDEX [--item N] (--disk OBJECT... | --as-is | "
                 "--part D.P OBJECT) [--plan [--room N] | --count]\n",
                 why);
    return 2;
}

struct Options {
    std::string index;
    bool haveItem = false;
    uint32_t item = 0;
    // 0 until a target option is seen, then 1 for --disk, 2 for --as-is and 3 for --part.
    // RunRestore writes the number unchanged into the record's restore mode, so these values can't
    // be renumbered.
    uint8_t mode = 0;
    std::vector<std::string> objects;
    uint32_t disk = 0;
    uint32_t part = 0;
    bool plan = false;
    bool count = false;
    uint32_t room = kPlanRoom;
};

// Returns 0, or the exit status of Usage at the first mistake. An option that lacks its value, a
// second target option, and --plan together with --count in either order all fail their branch's
// condition and end as an unexpected argument.
int Parse(const std::vector<std::string>& args, Options* o) {
    if (args.size() < 2) {
        return Usage("restore takes the index file");
    }
    o->index = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--item" && i + 1 < args.size()) {
            if (!ArgNumber(args[++i], &o->item, 0xFFFFFFFEu)) {
                return Usage("--item takes a chain number");
            }
            o->haveItem = true;
        } else if (a == "--plan" && !o->count) {
            o->plan = true;
        } else if (a == "--room" && i + 1 < args.size()) {
            if (!ArgNumber(args[++i], &o->room, 0xFFFFFFFEu) || o->room > kPlanRoom) {
                return Usage("--room takes a number up to 64");
            }
        } else if (a == "--count" && !o->plan) {
            o->count = true;
        } else if (a == "--as-is" && o->mode == 0) {
            o->mode = 2;
        } else if (a == "--disk" && o->mode == 0) {
            o->mode = 1;
            // Takes words up to the next one that starts with "--", so "--disk disk1 disk2 --plan"
            // gives two objects and leaves --plan for the outer loop.
            while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                o->objects.push_back(args[++i]);
            }
            if (o->objects.empty()) {
                return Usage("--disk takes at least one disk");
            }
        } else if (a == "--part" && o->mode == 0 && i + 2 < args.size()) {
            o->mode = 3;
            const std::string& dp = args[++i];
            // Split at the first dot: "0.2" is disk 0, partition 2. The test for a missing dot
            // must come first, because the substr calls depend on a real position.
            const size_t dot = dp.find('.');
            if (dot == std::string::npos || !ArgNumber(dp.substr(0, dot), &o->disk, 0xFFFFFFFEu) ||
                !ArgNumber(dp.substr(dot + 1), &o->part, 0xFFFFFFFEu)) {
                return Usage("--part takes D.P and a partition");
            }
            o->objects.push_back(args[++i]);
        } else {
            return Usage(("unexpected argument " + a).c_str());
        }
    }
    if (o->mode == 0) {
        return Usage("one of --disk, --as-is and --part is needed");
    }
    return 0;
}

std::string BsdName(CPartition* p) {
    return "disk" + std::to_string(p->GetDiskNumber()) + "s" + std::to_string(p->GetLinuxNumber());
}

// The index file of chain member `item` of the archive INDEX names.
uint32_t MemberIndex(CModelRoot* manager, const std::string& index, uint32_t item,
                     std::string* out) {
    // Zeroed so that the path copied below, which brings no terminator of its own, ends in a zero
    // byte; the size check keeps at least one byte free for it.
    _STUB_FILE_INFO file{};
    if (index.size() >= sizeof file.path) {
        return api::kEngBadParam;
    }
    std::memcpy(file.path, index.c_str(), index.size());
    VD_Arc::VDArc* arc = nullptr;
    if (uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, &file, false, nullptr); r != 0) {
        return r;
    }
    // Copied out before the archive is freed. When the wanted item is the archive's own chain
    // number, INDEX already names the right file and no reference is looked up.
    const uint32_t chain = arc->chainNumber;
    VD_Arc::VD_Arc_FreeVDArc(arc);
    if (item == chain) {
        *out = index;
        return 0;
    }
    VD_Arc::VDArcRef ref{};
    if (uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, item, &file, false, nullptr);
        r != 0) {
        return r;
    }
    *out = std::string(ref.self.indexPath, strnlen(ref.self.indexPath, sizeof ref.self.indexPath));
    return 0;
}

void PutRef(Target* t, CBaseObj* obj) {
    t->object.handle = obj->GetHandle();
    obj->GetID(&t->object.id);
}

}  // namespace

// Turns the options into one flat record and hands it to the engine in one of three ways: the
// count acts, the restore itself, or the restore inside a separate step with writes off. Arguments
// are parsed before the engine starts, and objects are resolved before any act runs.
int RunRestore(const std::vector<std::string>& args) {
    // Checked before Parse, which takes args[1] as the index file and would read the number after
    // --cut-after as a path.
    if (!args.empty() && args[0] == "--cut-after") {
        return Usage(
            "restore is cut by the machine (SIMMAC_POWER_CUT_AFTER_WRITES), not by "
            "--cut-after");
    }
    Options o;
    if (int r = Parse(args, &o); r != 0) {
        return r;
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    CModelRoot* manager = engine.Manager();
    std::string index = o.index;
    if (o.haveItem) {
        if (uint32_t r = MemberIndex(manager, o.index, o.item, &index); r != 0) {
            return Fail(r, "restore");
        }
    }
    const uint32_t targets = o.mode == 2 ? 0 : uint32_t(o.objects.size());
    // The record is the fixed part, one item, the targets, then for a plan the handles of changed
    // partitions. With "--disk disk1 disk2 --plan" the handles start two targets after
    // TargetsAt(1) and take 64 * 8 = 512 bytes.
    const size_t changedAt = Req::TargetsAt(1) + size_t(targets) * sizeof(Target);
    std::vector<uint8_t> bytes(changedAt + (o.plan ? kPlanRoom * 8 : 0), 0);
    auto* req = reinterpret_cast<Req*>(bytes.data());
    auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(bytes.data());
    if (index.size() >= sizeof selector->location.path) {
        return Usage("the index path is too long");
    }
    std::memcpy(selector->location.path, index.c_str(), index.size());
    req->set_u8(Req::kOffRawPolicy, 1);
    req->set_u8(Req::kOffRestoreMode, o.mode);
    req->set_u32(Req::kOffTargetsNumber, targets);
    // Must agree with the 1 passed to TargetsAt, which decides where the targets are placed.
    req->set_u32(Req::kOffItemsNumber, 1);
    auto* item = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_ITEM*>(bytes.data() + Req::kOffItems);
    item->DiskNumber = o.mode == 3 ? o.disk : kArchiveItemAll;
    item->PartitionNumber = o.mode == 3 ? o.part : kArchiveItemAll;
    for (uint32_t i = 0; i < targets; ++i) {
        auto* t = reinterpret_cast<Target*>(bytes.data() + Req::TargetsAt(1) + i * sizeof(Target));
        CBaseObj* obj = o.mode == 1
                            ? static_cast<CBaseObj*>(DiskByName(manager, o.objects[i]))
                            : static_cast<CBaseObj*>(PartitionByName(manager, o.objects[i]));
        // An unknown name ends the command with status 1 before any act has seen the record.
        if (obj == nullptr) {
            std::fprintf(stderr, "orv_vdarc: %s: no such %s\n", o.objects[i].c_str(),
                         o.mode == 1 ? "disk" : "partition");
            return 1;
        }
        PutRef(t, obj);
    }
    auto* man = static_cast<CStubMan*>(manager);
    if (o.count) {
        constexpr size_t kOffChangedDisks = 2150;
        if (uint32_t r = stubAct(0, 850, bytes.data(), bytes.size()); r != 0) {
            return Fail(r, "restore disks");
        }
        if (uint32_t r = stubAct(0, 851, bytes.data(), bytes.size()); r != 0) {
            return Fail(r, "restore partitions");
        }
        std::printf("disks %u\npartitions %u\n", req->u32(kOffChangedDisks),
                    req->u32(kOffChangedParts));
        return 0;
    }
    if (!o.plan) {
        if (uint32_t r = stubAct(0, kActRestore, bytes.data(), bytes.size()); r != 0) {
            return Fail(r, "restore");
        }
        std::printf("restored %s\n", index.c_str());
        return 0;
    }
    req->set_u32(kOffChangedParts, o.room);
    // A step of its own in virtual mode: the act checks and plans there,
    // and the step goes with its queue.
    void* out = nullptr;
    if (uint32_t r = man->OpenStep(&out); r != 0) {
        return Fail(r, "restore");
    }
    auto* step = static_cast<CStubMan*>(out);
    // The write flag is static, shared by all engine objects, so its old value is kept. It is
    // cleared only once the step is open, which lets the early return above leave it untouched.
    const uint32_t writes = CBaseObj::m_writeEnable;
    CBaseObj::m_writeEnable = 0;
    const uint32_t r = step->ActCodes(kActRestore, bytes.data(), bytes.size());
    if (r == 0) {
        const uint32_t n = req->u32(kOffChangedParts);
        // Bounded by the room as well as by the reported number: with --room 2 and 5 changed
        // partitions, two are listed.
        for (uint32_t i = 0; i < n && i < o.room; ++i) {
            uint64_t handle = 0;
            // Copied by bytes because the handles' offset follows the target count and need not be
            // aligned for a 64-bit read.
            std::memcpy(&handle, bytes.data() + changedAt + i * 8, 8);
            CBaseObj* obj = CBaseObj::FromHandle(handle);
            // Handles are resolved while the step is still open, and one that doesn't lead to a
            // valid partition is passed over without a message.
            if (CPartition::Valid(obj)) {
                std::printf("changes %s\n", BsdName(static_cast<CPartition*>(obj)).c_str());
            }
        }
    }
    // The flag is put back and the step closed before the result is looked at, so a failed plan
    // cleans up the same way as a good one.
    CBaseObj::m_writeEnable = writes;
    step->CloseStep(nullptr);
    if (r != 0) {
        return Fail(r, "restore");
    }
    std::printf("planned %s\n", index.c_str());
    return 0;
}

}  // namespace orvvdarc
