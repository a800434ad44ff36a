// orv_vdarc's archive commands, on the engine over the simulated Mac:
//
//   index INDEX DRIVE...   an archive made of existing drives
//   info INDEX             the archive, its tree (a line per member, ending
//                          "pinned 0|1 label TEXT"), one line per partition:
//                          "partition D.P START SECTORS FS"
//   check INDEX [--item N] the images of the archive (or of chain item N)
//   register INDEX         its rows in the archive directory
//   unregister INDEX       and their removal
//
// Every command holds the archive's lock while it runs: a second process
// on the same archive is refused with 0x1202F.
#include "entry/tools/orv_vdarc_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "arcdir/arcdir_texts.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "entry/tools/orv_vdarc_engine.h"
#include "entry/vdarc/vdarc_directory.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vhd/local_image.h"

namespace orvvdarc {

namespace {

using namespace ArchiveDirectory;

// Bad arguments end here. The text goes to standard error, which keeps standard output for
// results, and the returned 2 lets a command write `return Usage(...)` as its exit status.
int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_vdarc: %s\n"
                 "usage: orv_vdarc [--cut-after N] index INDEX DRIVE...\n"
                 "       orv_vdarc info INDEX\n"
                 "       orv_vdarc check INDEX [--item N]\n"
                 "       orv_vdarc register INDEX\n"
                 "       orv_vdarc unregister INDEX\n",
                 why);
    return 2;
}

// Reads the file as raw bytes in one go. A null path becomes "", which cannot be opened, and a
// file that cannot be opened gives an empty string instead of an error, so Check still reaches its
// own result when there is no log text to show.
std::string ReadText(const char* path) {
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns one descriptor for the length of a command. The commands declare it after their Engine, and
// locals are destroyed in reverse order, so the descriptor is freed while the engine object still
// exists. Code that frees the descriptor early or hands it over must set `arc` to null, or it
// would be freed twice.
struct Descriptor {
    VD_Arc::VDArc* arc = nullptr;
    ~Descriptor() { VD_Arc::VD_Arc_FreeVDArc(arc); }
};

// Reads the descriptor of INDEX.
uint32_t Open(CModelRoot* manager, const std::string& index, Descriptor* d, _STUB_FILE_INFO* file) {
    // A path that FileInfo refuses ends as a bad parameter before the engine is asked. On success
    // both outputs matter: `d` owns the descriptor, and `file` keeps the location that the callers
    // pass on to later engine calls.
    if (!FileInfo(index, file)) {
        return api::kEngBadParam;
    }
    return VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &d->arc, file, false, nullptr);
}

// Takes the archive's lock for the rest of the command.
uint32_t Lock(const std::string& index, const Descriptor& d) {
    // The lock is asked for with the descriptor's GUID and the index path, so Open must have
    // succeeded first. `error` starts at 0 so that a refusal that sets no code can be told apart
    // and reported as kVdArcErrInUse; otherwise the caller would read the 0 as success.
    unsigned error = 0;
    const VD_Arc::_VDGuid key = d.arc->self.guid;
    if (!VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, index.c_str(), nullptr, true,
                                                               false, &error)) {
        return error != 0 ? error : uint32_t(kVdArcErrInUse);
    }
    return 0;
}

// The known-archive list's entry of a descriptor read from `file`; the
// list takes the descriptor over.
VD_Arc::VDArcListItem* ListItem(CModelRoot* manager, Descriptor* d, const _STUB_FILE_INFO& file) {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
    selector.location = file;
    VD_Arc::VDArcListItem* item =
        VD_Arc::VD_Arc_VDArcList_AddUpdateItem(manager, false, d->arc, &selector, 0);
    // Clearing the pointer keeps Descriptor's destructor from freeing what the list now holds.
    // When no item comes back, the pointer stays and the destructor still frees the descriptor.
    if (item != nullptr) {
        d->arc = nullptr;
    }
    return item;
}

// A code without a case prints as OTHER, so a partition line keeps its last field whatever the
// file system is.
const char* FsName(uint8_t code) {
    switch (code) {
        case kFsFat12:
            return "FAT12";
        case kFsFat16:
            return "FAT16";
        case kFsFat32:
            return "FAT32";
        case kFsNtfs:
            return "NTFS";
        case kFsExt2:
            return "EXT2";
        case kFsExt3:
            return "EXT3";
        case kFsExt4:
            return "EXT4";
        case kFsExFat:
            return "EXFAT";
        case kFsHfs:
            return "HFS";
        case kFsApfs:
            return "APFS";
        default:
            return "OTHER";
    }
}

// Prints as it goes: first the descriptor's fields, then the computed information and tree, then
// disks and partitions. A failure midway leaves the earlier lines on standard output, so a reader
// of the output has to check the exit status before relying on it.
int Info(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return Usage("info takes the index file");
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    Descriptor d;
    _STUB_FILE_INFO file;
    if (uint32_t r = Open(engine.Manager(), args[1], &d, &file); r != 0) {
        return Fail(r, "info");
    }
    VD_Arc::VDArcListItem* item = ListItem(engine.Manager(), &d, file);
    if (item == nullptr) {
        return Fail(kBioErrInternal, "info");
    }
    // Read through the list item from here on: ListItem has set `d.arc` to null.
    const VD_Arc::VDArc* a = item->descriptor;
    std::printf("archive %s\n", args[1].c_str());
    std::printf("guid %016llx\n", static_cast<unsigned long long>(a->self.guid));
    const VD_Arc::_VDGuid key = a->self.guid;
    std::printf("lock %s\n",
                VD_ArcSuppSync::VD_ArcSuppSync_Lock_FileName(&key, args[1].c_str()).c_str());
    // The low four bits are the minor number and the twenty bits above them the major one; higher
    // bits are dropped. A stored 0x123 gives 0x12 and 3, printed in decimal as "18.3".
    std::printf("version %u.%u\n", (a->version >> 4) & 0xFFFFF, a->version & 0xF);
    std::printf("container %u\n", a->vdKind);
    std::printf("chain %u\n", a->chainNumber);
    std::printf("flags 0x%x\n", a->flags);
    // The precision limits the read to the array's size, so a name that fills its field without a
    // closing zero does not run into the next field; a shorter one ends at its zero.
    std::printf("name %.*s\n", int(sizeof a->name), a->name);
    std::printf("label %.*s\n", int(sizeof a->label), a->label);
    auto info = std::make_unique<_GET_VIRTUAL_DRIVES_ARCHIVE_INFO>();
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
    if (uint32_t r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(engine.Manager(), item, info.get(),
                                                         nullptr, &tree, nullptr, nullptr);
        r != 0) {
        return Fail(r, "info");
    }
    // The allowed mask is three bytes, lowest first, put together by hand: bytes 0x34, 0x12, 0x01
    // print as 0x011234.
    std::printf("info flags 0x%x allowed 0x%06x size %llu next %u\n", info->u32(info->kOffFlags),
                uint32_t(info->u8(info->kOffAllowed)) |
                    uint32_t(info->u8(info->kOffAllowed + 1)) << 8 |
                    uint32_t(info->u8(info->kOffAllowed + 2)) << 16,
                static_cast<unsigned long long>(info->u64(info->kOffSize)),
                info->u32(info->kOffNextChainNumber));
    // The tree pointer starts as null, and if the call leaves it so the loop prints nothing. The
    // labels are views of the items' text, so the block may be freed only after the last line is
    // printed.
    for (uint32_t i = 0; tree != nullptr && i < tree->count; ++i) {
        const _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM& t = tree->items[i];
        // The label last: it may hold blanks.
        const std::string_view label = t.TextView(t.kOffLabel, 512);
        std::printf("tree %u index %u level %u flags 0x%x allowed 0x%06x pinned %u label %.*s\n", i,
                    t.u32(t.kOffIndex), t.u32(t.kOffLevel), t.u16(t.kOffFlags),
                    VD_ArcSupp::TreeItemAllowed(t),
                    (t.u16(t.kOffFlags) & VD_ArcSupp::kItemPinned) != 0 ? 1u : 0u,
                    int(label.size()), label.data());
    }
    std::free(tree);
    const uint32_t disks = VD_Arc::VD_Arc_GetVDArcDisksNumber(a);
    std::printf("disks %u\n", disks);
    for (uint32_t i = 0; i < disks; ++i) {
        uint32_t r = 0;
        // `r` is filled by the getter and is read only when no disk comes back; the partition
        // getter below uses the same variable in the same way.
        const VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetVDArcDisk(a, i, &r, false);
        if (disk == nullptr) {
            return Fail(r, "info");
        }
        std::printf("disk %u %.*s %llu\n", i, int(sizeof disk->imageName), disk->imageName,
                    static_cast<unsigned long long>(
                        disk->source.u64(VD_Arc::_VDDiskHandle::kOffFullSectors)));
        const uint32_t parts = VD_Arc::VD_Arc_GetVDArcDiskPartsNumber(disk);
        for (uint32_t j = 0; j < parts; ++j) {
            const VD_Arc::_VDArcPart* part = VD_Arc::VD_Arc_GetVDArcPart(disk, j, &r, false);
            if (part == nullptr) {
                return Fail(r, "info");
            }
            const uint64_t flags = part->source.u64(VD_Arc::_VDPartHandle::kOffFlags);
            // Free space and extended containers are skipped, but `j` still counts them, so the
            // printed numbers stay the archive's own indexes and can have gaps. With a volume at
            // 0, an extended container at 1 and a volume at 2, the lines are 0.0 and 0.2.
            if ((flags & (VD_Arc::kVDPartFree | VD_Arc::kVDPartExtended)) != 0) {
                continue;
            }
            std::printf(
                "partition %u.%u %llu %llu %s\n", i, j,
                static_cast<unsigned long long>(part->source.u64(VD_Arc::_VDPartHandle::kOffStart)),
                static_cast<unsigned long long>(part->source.u64(VD_Arc::_VDPartHandle::kOffSize)),
                FsName(part->source.u8(VD_Arc::_VDPartHandle::kOffFsType)));
        }
    }
    return 0;
}

// Opens the named index, moves on to an increment's index if --item asks for one, then takes the
// lock, collects the drive locators and checks the images behind them.
int Check(const std::vector<std::string>& args) {
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--item")) {
        return Usage("check takes the index file and an optional --item N");
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    Descriptor d;
    _STUB_FILE_INFO file;
    if (uint32_t r = Open(engine.Manager(), args[1], &d, &file); r != 0) {
        return Fail(r, "check");
    }
    if (args.size() == 4) {
        char* end = nullptr;
        const unsigned long item = std::strtoul(args[3].c_str(), &end, 10);
        // `end` still at the start means that no digit was read, and a character left over means
        // trailing text, so both "" and "12x" are refused.
        if (end == args[3].c_str() || *end != '\0') {
            return Usage("--item takes a chain number");
        }
        // If N is the chain number of the index just opened, the descriptor in hand is already the
        // right one and no reference is looked up.
        if (item != d.arc->chainNumber) {
            // An increment: its own index file, named by the base's
            // reference of that chain number.
            VD_Arc::VDArcRef ref{};
            if (uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(
                    engine.Manager(), &ref, uint32_t(item), &file, false, nullptr);
                r != 0) {
                return Fail(r, "check");
            }
            // The first descriptor has to go before `d` takes the next one. The pointer is cleared
            // because Open can fail before it stores a new one, and the destructor would then free
            // the old one again. Open also refills `file`, so the lock and the locators below
            // belong to the increment, not to the index given on the command line.
            VD_Arc::VD_Arc_FreeVDArc(d.arc);
            d.arc = nullptr;
            if (uint32_t r =
                    Open(engine.Manager(),
                         std::string(ref.self.indexPath,
                                     strnlen(ref.self.indexPath, sizeof ref.self.indexPath)),
                         &d, &file);
                r != 0) {
                return Fail(r, "check");
            }
        }
    }
    // The images themselves, whatever the container: act 863 allows only
    // vvhd archives, the program checks every kind.
    if (uint32_t r = Lock(std::string(file.path, strnlen(file.path, sizeof file.path)), d);
        r != 0) {
        return Fail(r, "check");
    }
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    if (uint32_t r =
            VD_Arc::VD_Arc_GetVDArcDriveLocators(d.arc, &file, true, &locators, nullptr, nullptr);
        r != 0) {
        return Fail(r, "check");
    }
    CLogFile* log = new CLogFile("orv_vdarc_check.log", 0, 0, 1);
    // The result is held back until the log has been flushed, printed and deleted, so a failed
    // check shows its log lines too.
    const uint32_t r = VD_ArcSuppOp::VD_ArcSuppOp_CheckVDArcImages(
        engine.Manager(), locators.data(), locators.size(), nullptr, log);
    // ReadText goes through the file on disk, so the log's lines have to be flushed before it is
    // read.
    log->Flush(nullptr, 1);
    // The log's lines name the images checked and the one that failed.
    std::printf("%s", ReadText(log->GetFullPath()).c_str());
    delete log;
    if (r != 0) {
        return Fail(r, "check");
    }
    std::printf("clean\n");
    return 0;
}

// One path for both commands, as they differ only in the last engine call and in the word given to
// Fail.
int Register(const std::vector<std::string>& args, bool add) {
    if (args.size() != 2) {
        return Usage("register and unregister take the index file");
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    IArchiveTable* table = getArchiveTable();
    if (table == nullptr) {
        return Fail(kBioErrInternal, "directory");
    }
    // A location already in the settings is kept; null and an empty string both count as none.
    // This has to be settled before load() below, which works on the table's location.
    if (table->location() == nullptr || *table->location() == '\0') {
        // No place in the settings: the directory lives in the program's data folder.
        table->setLocation(
            ("file://" + std::string(std::getenv("SIMMAC_ROOT")) + "/run/orv_vdarc").c_str());
    }
    table->load();
    VDArcDirectory_Set(table);
    Descriptor d;
    _STUB_FILE_INFO file;
    uint32_t r = Open(engine.Manager(), args[1], &d, &file);
    if (r == 0) {
        // The lock needs the GUID from the descriptor, so it is tried only after a successful
        // Open. Either failure leaves through the shared exit below, before the directory is
        // changed.
        r = Lock(args[1], d);
    }
    if (r != 0) {
        return Fail(r, add ? "register" : "unregister");
    }
    // Both calls answer only with a yes or no, so a failure is reported under one fixed code.
    const bool ok = add ? VD_ArcSupp::VD_ArcSupp_ArchiveDB_AddVDArc(engine.Manager(), d.arc, &file,
                                                                    false, false, 0)
                        : VD_ArcSupp::VD_ArcSupp_ArchiveDB_RemoveVDArc(d.arc);
    if (!ok) {
        return Fail(kVdArcErrNotValidForOp, add ? "register" : "unregister");
    }
    std::string where = table->location();
    if (where.rfind("file://", 0) == 0) {
        where.erase(0, 7);
    }
    std::printf("directory %s/%s\n", where.c_str(), table->name());
    return 0;
}

int Index(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        return Usage("index takes the index file and at least one drive");
    }
    // The list holds bare pointers to the strings in `args`. It must not own them, since the
    // vector frees them itself, and `args` must stay unchanged until the archive is written.
    PtrsList<char> drives;
    drives.SetOwnsItems(false);
    for (size_t i = 2; i < args.size(); ++i) {
        // A path as long as the field is refused as well, because its closing zero would no longer
        // fit.
        if (args[i].size() >= _VIRTUAL_DRIVE_LOCATOR::kFilePathSize) {
            return Usage("a drive path is too long");
        }
        drives.AddTail(const_cast<char*>(args[i].c_str()));
    }
    _STUB_FILE_INFO file;
    if (!FileInfo(args[1], &file)) {
        return Usage("the index path is too long");
    }
    _VIRTUAL_DRIVE_BASIC_INFO basic;
    // The container kind comes from the first drive alone; the later drives are not asked for
    // theirs.
    basic.set_u32(basic.kOffVendor, ContainerOf(args[2]));
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    // The program is asked to write the index: an existing one is replaced.
    const uint32_t r =
        VD_Arc::VD_Arc_CreateWriteVDArc(engine.Manager(), &drives, &file, nullptr, nullptr, &basic,
                                        "", "", "", false, false, false, nullptr, nullptr);
    if (r != 0) {
        return Fail(r, "index");
    }
    std::printf("index %s\n", args[1].c_str());
    return 0;
}

}  // namespace

int RunArchive(const std::vector<std::string>& all) {
    std::vector<std::string> args = all;
    uint64_t cutAfter = 0;
    // The option is cut off together with its number, so the commands find their own word at
    // args[0]. With nothing after the number, `args` becomes empty and ends as "no command" below.
    if (args.size() >= 2 && args[0] == "--cut-after") {
        char* end = nullptr;
        cutAfter = std::strtoull(args[1].c_str(), &end, 10);
        // Zero is refused because `cutAfter` uses it for "not given".
        if (end == args[1].c_str() || *end != '\0' || cutAfter == 0) {
            return Usage("--cut-after takes a number of writes above 0");
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (cutAfter != 0) {
        // The hook has to be in place before a command writes. Its counter lives inside the
        // mutable lambda and goes up with each call: with --cut-after 2 the first call passes and
        // the second ends the process. _exit runs no destructors and flushes no streams, hence the
        // fflush before it.
        VD_Arc::VD_Arc_SetIndexFileStepHook([cutAfter, seen = uint64_t(0)]() mutable {
            if (++seen == cutAfter) {
                std::fflush(stdout);
                ::_exit(99);
            }
        });
    }
    if (args.empty()) {
        return Usage("no command");
    }
    const std::string& command = args[0];
    if (command == "info") {
        return Info(args);
    }
    if (command == "check") {
        return Check(args);
    }
    if (command == "register" || command == "unregister") {
        return Register(args, command == "register");
    }
    if (command == "index") {
        return Index(args);
    }
    return Usage(("unknown command '" + command + "'").c_str());
}

}  // namespace orvvdarc
