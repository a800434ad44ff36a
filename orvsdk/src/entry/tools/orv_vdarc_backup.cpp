// orv_vdarc's backup commands, through the engine's acts:
//
//   backup OBJECT... --folder DIR --name NAME [--format vhd|vhdx|vmdk|vvhd]
//          [--password TEXT] [--label TEXT] [--split BYTES] [--exclude MASK]...
//          [--raw ask|raw|skip] [--plan]
//       act 833: a new archive DIR/NAME of the disks and partitions named by
//       their BSD names (disk0, disk0s3); prints "index PATH".
//   increment INDEX [--item N] [--name NAME] [--plan]
//       act 834: an increment over the archive's item N (the base without
//       --item); prints "index PATH" of the new increment.
//
// --plan runs the act in virtual mode only: checked, nothing written.
#include "entry/tools/orv_vdarc_backup.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "entry/tools/orv_vdarc_engine.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_paths.h"

namespace orvvdarc {

namespace {

using Req = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
using Inc = _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO;

// The returned 2 is the exit status for bad arguments, so callers can return this call directly.
int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_vdarc: %s\n"
                 "usage: orv_vdarc backup OBJECT... --folder DIR --name NAME\n"
                 "           [--format vhd|vhdx|vmdk|vvhd] [--password TEXT] [--label TEXT]\n"
                 "           [--split BYTES] [--exclude MASK]... [--raw ask|raw|skip] [--plan]\n"
                 "       orv_vdarc increment INDEX [--item N] [--name NAME] [--plan]\n",
                 why);
    return 2;
}

// Puts the current folder in front of a relative path: "arc" in /tmp becomes "/tmp/arc". Parts
// such as ".." are not resolved, and if the current folder cannot be read the path comes back
// unchanged.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) != nullptr ? std::string(here) + "/" + path : path;
}

// Copies the text without its closing zero and relies on the record being zero-filled, so `at`
// must name a field not yet written. A text as long as the field is refused, which leaves at least
// one zero: a field of 80 takes 79 characters. An empty text leaves the field all zero. The
// record's end is not checked here; the caller has to pass a field that lies inside it.
bool PutText(std::vector<uint8_t>* record, size_t at, size_t size, const std::string& text) {
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(record->data() + at, text.c_str(), text.size());
    return true;
}

// The act on the engine: with `plan` in a step of its own with writes
// off, where it is checked and queued, and the step is dropped.
uint32_t RunAct(CStubMan* man, uint32_t act, std::vector<uint8_t>* record, bool plan) {
    if (!plan) {
        return stubAct(0, act, record->data(), record->size());
    }
    void* out = nullptr;
    // If the step cannot be opened, the return comes before the write flag has been touched.
    if (const uint32_t r = man->OpenStep(&out); r != 0) {
        return r;
    }
    auto* step = static_cast<CStubMan*>(out);
    // The flag is a static member that work outside this step shares, so its earlier value is
    // saved and put back straight after the act, whether that succeeded or not. The act's own
    // result is what the caller gets.
    const uint32_t writes = CBaseObj::m_writeEnable;
    CBaseObj::m_writeEnable = 0;
    const uint32_t r = step->ActCodes(int32_t(act), record->data(), record->size());
    CBaseObj::m_writeEnable = writes;
    step->CloseStep(nullptr);
    return r;
}

// Checks the words first and starts the engine only once they make sense. The request is one block
// of bytes, a fixed head followed by one item per object, filled in by offset and then handed to
// RunAct.
int Backup(const std::vector<std::string>& args) {
    std::vector<std::string> objects;
    std::string folder, name, format = "vhdx", password, label, raw = "ask";
    std::vector<std::string> excludes;
    uint64_t split = 0;
    bool plan = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool more = i + 1 < args.size();
        // --plan is tested first because it takes no value. The next test then stops an option
        // that is the last word, so the `args[++i]` reads further down stay inside the vector. A
        // repeated option keeps its last value, except --exclude, which collects them all.
        if (a == "--plan") {
            plan = true;
        } else if (a.rfind("--", 0) == 0 && !more) {
            return Usage((a + " takes a value").c_str());
        } else if (a == "--folder") {
            folder = args[++i];
        } else if (a == "--name") {
            name = args[++i];
        } else if (a == "--format") {
            format = args[++i];
        } else if (a == "--password") {
            password = args[++i];
        } else if (a == "--label") {
            label = args[++i];
        } else if (a == "--exclude") {
            excludes.push_back(args[++i]);
        } else if (a == "--raw") {
            raw = args[++i];
        } else if (a == "--split") {
            if (!ArgNumber(args[++i], &split)) {
                return Usage("--split takes a number of bytes");
            }
        } else if (a.rfind("--", 0) == 0) {
            return Usage(("unknown option " + a).c_str());
        } else {
            objects.push_back(a);
        }
    }
    if (objects.empty() || folder.empty()) {
        return Usage("backup takes at least one object and --folder");
    }
    uint32_t type = 0;
    if (format == "vhd") {
        type = VD_ArcSupp::kContainerVhd;
    } else if (format == "vhdx") {
        type = VD_ArcSupp::kContainerVhdx;
    } else if (format == "vmdk") {
        type = VD_ArcSupp::kContainerVmdk;
    } else if (format == "vvhd") {
        type = VD_ArcSupp::kContainerVvhd;
    } else {
        return Usage("--format is vhd, vhdx, vmdk or vvhd");
    }
    // "ask" sets no bit, so the default leaves this field at zero.
    uint16_t options = 0;
    if (raw == "raw") {
        options |= 1;
    } else if (raw == "skip") {
        options |= 2;
    } else if (raw != "ask") {
        return Usage("--raw is ask, raw or skip");
    }
    const std::string where = Absolute(folder);
    // The size depends on the number of objects, so the record can be made only after the words
    // are read. Starting from zeros matters twice: PutText needs it for its closing zeros, and
    // options that were not given stay zero.
    std::vector<uint8_t> record(
        Req::kOffItems + objects.size() * sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM), 0);
    std::memcpy(record.data() + Req::kOffBackupOptions, &options, 2);
    // The fields are filled in turn and the first text that does not fit ends the chain, so one
    // message serves all four.
    if (!PutText(&record, Req::kOffTarget + offsetof(_STUB_FILE_INFO, path), kStubPathSize,
                 where) ||
        !PutText(&record, Req::kOffArchiveName, Req::kArchiveNameSize, name) ||
        !PutText(&record, Req::kOffArchiveLabel, Req::kArchiveLabelSize, label) ||
        !PutText(&record, Req::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 256,
                 password)) {
        return Usage("a path, name, label or password is too long");
    }
    std::memcpy(record.data() + Req::kOffDriveInfo, &type, 4);
    // --split 0 has the same effect as leaving the option out: the field keeps its zero.
    if (split != 0) {
        std::memcpy(record.data() + Req::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffSplitSize,
                    &split, 8);
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    // Read after Start, since this is the manager that the object lookup and the act work on.
    CStubMan* man = CStubMan::m_pMan;
    if (!excludes.empty()) {
        // The masks are joined as strings that each end in a zero, with one more zero to close the
        // list: "*.tmp" and "*.log" become 6 + 6 + 1 = 13 bytes. The length handed over counts
        // them all.
        std::string masks;
        for (const std::string& m : excludes) {
            masks += m;
            masks.push_back('\0');
        }
        masks.push_back('\0');
        uint32_t why = 0;
        const uint64_t list = man->CreateCustomList(masks.data(), uint32_t(masks.size()), &why);
        // 0 means that no list was made. `why` may still be 0 then, and passing that on would lose
        // the error, so a bad parameter stands in for it.
        if (list == 0) {
            return Fail(why != 0 ? why : uint32_t(api::kEngBadParam), "exclude masks");
        }
        std::memcpy(record.data() + Req::kOffContainerExcludeMasks, &list, 8);
    }
    const uint32_t count = uint32_t(objects.size());
    std::memcpy(record.data() + Req::kOffItemsNumber, &count, 4);
    for (size_t i = 0; i < objects.size(); ++i) {
        // Names can be looked up only in the running engine, so an unknown disk is found here,
        // after the word checks, and ends with status 1 instead of the usage text.
        CBaseObj* object = ObjectByName(man, objects[i]);
        if (object == nullptr) {
            std::fprintf(stderr, "orv_vdarc: %s: no such disk or partition\n", objects[i].c_str());
            return 1;
        }
        _BACKUP_TO_VIRTUAL_DRIVES_ITEM item{};
        // A step has a model of its own: there the object is found by its
        // identifier.
        item.object.handle = plan ? 0 : object->GetHandle();
        if (const uint32_t r = man->GetObjID(object, &item.object.id); r != 0) {
            return Fail(r, "object");
        }
        item.customFsType = 0xFF;
        // Items lie back to back after the head: the third object, with i = 2, starts two item
        // sizes past kOffItems.
        std::memcpy(record.data() + Req::kOffItems + i * sizeof item, &item, sizeof item);
    }
    const uint32_t r = RunAct(man, 833, &record, plan);
    std::memset(record.data() + Req::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 0,
                256);
    if (r != 0) {
        return Fail(r, "backup");
    }
    // The path is put together here, not read back from the engine: folder /tmp/a and name day
    // print "/tmp/a/day/day.vfi". With --plan the same path follows the word "plan".
    std::printf("%s %s/%s/%s.vfi\n", plan ? "plan" : "index", where.c_str(), name.c_str(),
                name.c_str());
    return 0;
}

// Runs over the archive's base or over one of its increments. `index` starts as the given path and
// is replaced by the increment's own path when --item names one; args[1] keeps the base.
int Increment(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return Usage("increment takes the index file");
    }
    std::string index = Absolute(args[1]);
    std::string name;
    // 0 stands for "no --item", so giving --item 0 also continues from the base.
    uint64_t item = 0;
    bool plan = false;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--plan") {
            plan = true;
        } else if (args[i] == "--item" && i + 1 < args.size()) {
            // The upper limit keeps the later cast to 32 bits from changing the number.
            if (!ArgNumber(args[++i], &item) || item > 0xFFFFFFFEull) {
                return Usage("--item takes a chain number");
            }
        } else if (args[i] == "--name" && i + 1 < args.size()) {
            name = args[++i];
        } else {
            return Usage(("unknown option " + args[i]).c_str());
        }
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    _STUB_FILE_INFO file{};
    // The path must be shorter than its field: `file` starts zeroed and the copy below adds no
    // closing zero.
    if (index.size() >= sizeof file.path) {
        return Usage("the index path is too long");
    }
    std::memcpy(file.path, index.c_str(), index.size());
    if (item != 0) {
        // An increment to continue from: its own index file, named by the
        // base's reference of that chain number.
        VD_Arc::VDArcRef ref{};
        // `file` still names the base at this point, and it is there that the reference is looked
        // up.
        if (const uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(
                engine.Manager(), &ref, uint32_t(item), &file, false, nullptr);
            r != 0) {
            return Fail(r, "increment");
        }
        index.assign(ref.self.indexPath, strnlen(ref.self.indexPath, sizeof ref.self.indexPath));
        // Cleared before the copy because the new path may be shorter than the base's, whose tail
        // would otherwise stay behind it. The copy stops one byte before the field's end to keep a
        // closing zero.
        std::memset(file.path, 0, sizeof file.path);
        std::memcpy(file.path, index.c_str(), std::min(index.size(), sizeof file.path - 1));
    }
    std::vector<uint8_t> record(sizeof(Inc), 0);
    std::memcpy(
        record.data() + Inc::kOffSource + offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, location),
        &file, sizeof file);
    // Without --name the text is empty and the field stays zero.
    if (!PutText(&record, Inc::kOffArchiveIncrementName, 80, name)) {
        return Usage("the name is too long");
    }
    const uint32_t r = RunAct(CStubMan::m_pMan, 834, &record, plan);
    if (r != 0) {
        return Fail(r, "increment");
    }
    // A plan writes no increment, so the line names the index it would continue from.
    if (plan) {
        std::printf("plan %s\n", index.c_str());
        return 0;
    }
    // The new increment is the highest chain number the base refers to.
    _STUB_FILE_INFO base{};
    // Built from args[1] again because `index` may by now name an increment, while the references
    // are read from the base.
    const std::string basePath = Absolute(args[1]);
    std::memset(base.path, 0, sizeof base.path);
    std::memcpy(base.path, basePath.c_str(), std::min(basePath.size(), sizeof base.path - 1));
    PtrsList<VD_Arc::VDArcRef> refs;
    if (const uint32_t e = VD_Arc::VD_Arc_ReadVDArcRefs(engine.Manager(), &base, &refs, nullptr);
        e != 0) {
        return Fail(e, "increment");
    }
    const VD_Arc::VDArcRef* last = nullptr;
    // Takes the largest number without relying on the list's order: 1, 3, 2 gives 3. `last` points
    // to an entry that came from `refs`, so the list has to stay alive until the path is printed.
    for (size_t i = 0; i < refs.GetCount(); ++i) {
        if (last == nullptr || refs.Get(i)->chainNumber > last->chainNumber) {
            last = refs.Get(i);
        }
    }
    // An empty list, or one whose highest number is 0, holds no increment to print, so the command
    // fails even though the act reported success.
    if (last == nullptr || last->chainNumber == 0) {
        return Fail(kBioErrInternal, "increment");
    }
    std::printf("index %.*s\n", int(strnlen(last->self.indexPath, sizeof last->self.indexPath)),
                last->self.indexPath);
    return 0;
}

}  // namespace

int RunBackup(const std::vector<std::string>& all) {
    std::vector<std::string> args = all;
    if (args.size() >= 2 && args[0] == "--cut-after") {
        args.erase(args.begin(), args.begin() + 2);
    }
    // What is left must start with the command's word, because Backup reads its words from args[1]
    // on and Increment takes args[1] as the index.
    if (args.empty()) {
        return Usage("no command");
    }
    if (args[0] == "backup") {
        return Backup(args);
    }
    if (args[0] == "increment") {
        return Increment(args);
    }
    return Usage(("unknown command '" + args[0] + "'").c_str());
}

}  // namespace orvvdarc
