// orv_vdarc's export, boot-test and convert commands, each one act:
//
//   export INDEX --item N --folder DIR --name NAME --format F [--burn B]
//          [--part D.P]...          act 869: a new archive of container F
//                                   (vhd, vhdx, vmdk, vvhd) in DIR, or with
//                                   --burn e|f|g|h (the emulated burners
//                                   101 to 104) ISO files in DIR
//   boot-test INDEX --item N --hypervisor H [--utility FILE]
//                                   act 870; H vmware, hyperv or a number
//   convert INDEX --item N --machine FILE
//                                   act 872: a machine named by FILE's stem
//                                   in FILE's folder, VMware for ".vmx",
//                                   Hyper-V for ".xml", one drive per disk
#include "entry/tools/orv_vdarc_export.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/tools/orv_vdarc_engine.h"
#include "entry/vdarc/vdarcsuppop_export_util.h"
#include "orv/acts.h"
#include "stub1/cdb_burn.h"
#include "stub1/vdarc/vdarccore_records.h"

namespace orvvdarc {

namespace {

using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
using T = _VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO;
using C = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_vdarc: %s\n"
                 "usage: orv_vdarc export INDEX --item N --folder DIR --name NAME --format F\n"
                 "                        [--burn e|f|g|h] [--part D.P]...\n"
                 "       orv_vdarc boot-test INDEX --item N --hypervisor vmware|hyperv|N\n"
                 "                        [--utility FILE]\n"
                 "       orv_vdarc convert INDEX --item N --machine FILE\n",
                 why);
    return 2;
}

// One set of options serves all three commands. Parse fills whatever is given, and each command
// checks just the fields it uses, so an option of another command is accepted and has no effect.
struct Options {
    std::string index;
    unsigned long item = 0;
    bool itemGiven = false;
    std::string folder, name, format, burn, hypervisor, utility, machine;
    std::vector<std::pair<uint32_t, uint32_t>> parts;
};

// Reads the words after the command as INDEX followed by pairs of option and value. Returns null
// on success, otherwise the reason for Usage to print. A repeated option keeps its last value,
// except --part, which adds to the list in the order given.
const char* Parse(const std::vector<std::string>& args, Options* o) {
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') {
        return "the index file comes first";
    }
    o->index = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Each option takes a value, so a last word standing alone is refused here, before its
        // name is looked at.
        if (i + 1 >= args.size()) {
            return "an option without its value";
        }
        const std::string& v = args[++i];
        if (a == "--item") {
            // The limit keeps 0xFFFFFFFF out and makes the later narrowing to 32 bits lossless.
            if (!ArgNumber(v, &o->item, 0xFFFFFFFEu)) {
                return "--item takes a chain number";
            }
            o->itemGiven = true;
        } else if (a == "--folder") {
            o->folder = v;
        } else if (a == "--name") {
            o->name = v;
        } else if (a == "--format") {
            o->format = v;
        } else if (a == "--burn") {
            o->burn = v;
        } else if (a == "--hypervisor") {
            o->hypervisor = v;
        } else if (a == "--utility") {
            o->utility = v;
        } else if (a == "--machine") {
            o->machine = v;
        } else if (a == "--part") {
            unsigned d = 0, p = 0;
            char rest = 0;
            // Two fields must convert and nothing may follow: "0.2" gives disk 0, partition 2,
            // while "0" and "0.2x" are refused.
            if (std::sscanf(v.c_str(), "%u.%u%c", &d, &p, &rest) != 2) {
                return "--part takes D.P";
            }
            o->parts.push_back({d, p});
        } else {
            return "unknown option";
        }
    }
    return o->itemGiven ? nullptr : "--item is needed";
}

// The selector of chain item N of the archive INDEX heads: its own index
// file, read through the base's chain reference for an increment.
uint32_t ItemSelector(CModelRoot* manager, const Options& o,
                      _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector, VD_Arc::VDArc** descriptor) {
    // On success the caller owns *descriptor and must free it with VD_Arc_FreeVDArc; on failure
    // neither output is written. INDEX is read first because its own chain number decides whether
    // a lookup is needed at all.
    _STUB_FILE_INFO file;
    if (!FileInfo(o.index, &file)) {
        return api::kEngBadParam;
    }
    VD_Arc::VDArc* arc = nullptr;
    uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, &file, false, nullptr);
    // When INDEX already is the wanted item, its descriptor is kept. Otherwise the chain reference
    // gives the item's index path, which replaces the one in `file`, so both the second read and
    // the selector use the item and not INDEX.
    if (r == 0 && o.item != arc->chainNumber) {
        VD_Arc::VDArcRef ref{};
        r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, uint32_t(o.item), &file, false,
                                              nullptr);
        // The stored path may fill its field with no terminator, so strnlen bounds it before
        // FileInfo checks it again.
        if (r == 0 && !FileInfo(std::string(ref.self.indexPath,
                                            strnlen(ref.self.indexPath, sizeof ref.self.indexPath)),
                                &file)) {
            r = api::kEngBadParam;
        }
        // The first descriptor is dropped even when the lookup failed, and the pointer is cleared
        // so that the release on the error path below cannot free it twice.
        VD_Arc::VD_Arc_FreeVDArc(arc);
        arc = nullptr;
        if (r == 0) {
            r = VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, &file, false, nullptr);
        }
    }
    if (r != 0) {
        VD_Arc::VD_Arc_FreeVDArc(arc);
        return r;
    }
    // Clearing the whole selector first leaves the fields other than the location at zero.
    std::memset(selector, 0, sizeof *selector);
    selector->location = file;
    *descriptor = arc;
    return 0;
}

// Hands a filled record to the engine's manager under the act's number. It needs a started Engine,
// since it goes through the global manager pointer, and it passes the vector's size as the
// record's length, so the vector must be sized exactly for its contents. The record is passed as
// writable memory.
uint32_t Act(int32_t code, std::vector<uint8_t>& record) {
    return static_cast<CStubMan*>(CStubMan::m_pMan)->ActCodes(code, record.data(), record.size());
}

// Checks the options before the engine starts, resolves the item, then fills one record: selector,
// target folder, archive name, the burner or container, and the list of parts.
int Export(const Options& o) {
    const uint32_t container = ContainerOf(o.format);
    uint32_t burner = 0;
    // With --burn the format is neither needed nor looked at; without it, a format that
    // ContainerOf does not know ends the command.
    if (!o.burn.empty()) {
        if (o.burn.size() != 1 || o.burn[0] < 'e' || o.burn[0] > 'h') {
            return Usage("--burn takes e, f, g or h");
        }
        // The letter's character code is the burner's number, so 'h' gives 104; the range check
        // above is what keeps other codes out.
        burner = uint32_t(o.burn[0]);  // 'e' is burner 101
    } else if (container == 0) {
        return Usage("--format takes vhd, vhdx, vmdk or vvhd");
    }
    if (o.folder.empty() || o.name.empty() || o.name.size() >= E::kArchiveNameSize) {
        return Usage("--folder and --name (up to 78 characters) are needed");
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    // Set on both paths, before the act runs, so that the emulator is on just for a burn.
    g_enableCDBEmulator = burner != 0 ? 1 : 0;
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    VD_Arc::VDArc* arc = nullptr;
    if (uint32_t r = ItemSelector(engine.Manager(), o, &selector, &arc); r != 0) {
        return Fail(r, "export");
    }
    // The descriptor served only to find the item; the selector holds its own copy of the path.
    VD_Arc::VD_Arc_FreeVDArc(arc);
    // The record always holds at least one item. The same count sizes the buffer and goes into the
    // items field, and the two must agree or the item writes below would leave the buffer.
    const uint32_t items = uint32_t(o.parts.empty() ? 1 : o.parts.size());
    std::vector<uint8_t> record(E::SizeFor(items), 0);
    auto* e = reinterpret_cast<E*>(record.data());
    std::memcpy(e->raw, &selector, sizeof selector);
    _STUB_FILE_INFO target;
    if (!FileInfo(o.folder, &target)) {
        return Usage("the folder is too long");
    }
    std::memcpy(e->raw + E::kOffTarget, &target, sizeof target);
    e->SetText(E::kOffArchiveName, E::kArchiveNameSize, o.name.c_str());
    if (burner != 0) {
        // A burn is told apart by the option bit and the writer's number; a plain export stores
        // the container type in the drive information instead.
        e->set_u8(E::kOffExportOptions, kExportOptionBurn);
        e->set_u32(E::kOffDriveInfo + kBurnOffWriter, burner);
    } else {
        e->set_u32(E::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, container);
    }
    e->set_u32(E::kOffItemsNumber, items);
    auto* item = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_ITEM*>(e->raw + E::kOffItems);
    // Without --part the single item selects everything, by the "all" value in both numbers. With
    // "--part 0.1 --part 0.3" there are two items, (0, 1) and (0, 3), and this block is skipped.
    if (o.parts.empty()) {
        item[0].DiskNumber = kArchiveItemAll;
        item[0].PartitionNumber = kArchiveItemAll;
    }
    for (size_t i = 0; i < o.parts.size(); ++i) {
        item[i].DiskNumber = o.parts[i].first;
        item[i].PartitionNumber = o.parts[i].second;
    }
    const uint32_t r = Act(869, record);
    // The burner's sessions are ended before the result is reported, because the failure path
    // returns at once. Cancelling has to come before closing.
    if (burner != 0) {
        // A burn that failed leaves no half-written disc behind.
        if (r != 0) {
            CDB_CancelSession();
        }
        CDB_CloseSessions(1);
    }
    if (r != 0) {
        return Fail(r, "export");
    }
    std::printf("exported %s\n", o.name.c_str());
    return 0;
}

// Resolves the item and runs act 870 with the hypervisor's number and the utility's path. The
// record has a fixed size, with no item list behind it.
int BootTest(const Options& o) {
    unsigned long type = 0;
    if (o.hypervisor == "vmware") {
        type = 3;
    } else if (o.hypervisor == "hyperv") {
        // The two names are shorthand for the numbers 3 and 8. Any other 32-bit decimal number is
        // passed on as given, for the engine to judge.
        type = 8;
    } else if (!ArgNumber(o.hypervisor, &type, 0xFFFFFFFFu)) {
        return Usage("--hypervisor takes vmware, hyperv or a number");
    }
    // Refusing an equal length too keeps a byte for the terminator.
    if (o.utility.size() >= T::kUtilityFileSize) {
        return Usage("--utility is too long");
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    VD_Arc::VDArc* arc = nullptr;
    if (uint32_t r = ItemSelector(engine.Manager(), o, &selector, &arc); r != 0) {
        return Fail(r, "boot-test");
    }
    VD_Arc::VD_Arc_FreeVDArc(arc);
    std::vector<uint8_t> record(sizeof(T), 0);
    auto* t = reinterpret_cast<T*>(record.data());
    std::memcpy(t->raw, &selector, sizeof selector);
    t->set_u32(T::kOffHypervisor, uint32_t(type));
    t->SetText(T::kOffUtilityFile, T::kUtilityFileSize, o.utility.c_str());
    if (const uint32_t r = Act(870, record); r != 0) {
        return Fail(r, "boot-test");
    }
    std::printf("boot test made\n");
    return 0;
}

// Splits the machine's path, describes a machine with one drive for each archive disk, and sends
// act 872 a record with that description at its end.
int Convert(const Options& o) {
    const size_t slash = o.machine.find_last_of('/');
    const size_t dot = o.machine.find_last_of('.');
    // A dot before the last slash belongs to a folder, so "/a.b/box" has no extension. A bare
    // "box.vmx" is refused as well, since it names no folder.
    if (slash == std::string::npos || dot == std::string::npos || dot < slash) {
        return Usage("--machine takes a path with a folder and an extension");
    }
    // For "/vm/box.vmx" the slash is at 3 and the dot at 7, so the stem is the 3 characters from
    // 4, "box", and the extension is "vmx".
    const std::string stem = o.machine.substr(slash + 1, dot - slash - 1);
    const std::string ext = o.machine.substr(dot + 1);
    const uint32_t hypervisor = ext == "vmx" ? 3 : ext == "xml" ? 8 : 0;
    if (hypervisor == 0) {
        return Usage("--machine names a .vmx (VMware) or .xml (Hyper-V) file");
    }
    if (stem.size() >= C::kMachineNameSize) {
        return Usage("the machine's name is too long");
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    VD_Arc::VDArc* arc = nullptr;
    if (uint32_t r = ItemSelector(engine.Manager(), o, &selector, &arc); r != 0) {
        return Fail(r, "convert");
    }
    const VD_ArcSuppOp::MachineHypervisor* h = VD_ArcSuppOp::MachineHypervisorOf(hypervisor);
    // One drive per archive disk, as large as the disk was.
    std::vector<VD_ArcSuppOp::MachineDrive> drives;
    // The descriptor is still needed here for the disks' sizes, so unlike in the other two
    // commands it is freed after the loop.
    const uint32_t disks = VD_Arc::VD_Arc_GetVDArcDisksNumber(arc);
    for (uint32_t i = 0; i < disks; ++i) {
        uint32_t r = 0;
        const VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetVDArcDisk(arc, i, &r, false);
        if (disk == nullptr) {
            break;
        }
        VD_ArcSuppOp::MachineDrive d;
        // Drive names carry no folder and count from 0 in disk order: machine "box" gets
        // "box-0.vmdk", "box-1.vmdk", or ".vhdx" where the format is not 3.
        d.path = stem + "-" + std::to_string(i) + (h->format == 3 ? ".vmdk" : ".vhdx");
        // Sectors times bytes per sector: 2097152 sectors of 512 bytes make a drive of 1 GiB.
        d.size = disk->source.u64(VD_Arc::_VDDiskHandle::kOffFullSectors) *
                 disk->source.u32(VD_Arc::_VDDiskHandle::kOffBytesPerSector);
        drives.push_back(d);
    }
    VD_Arc::VD_Arc_FreeVDArc(arc);
    const std::vector<uint8_t> description =
        VD_ArcSuppOp::BuildMachineDescription(*h, 0x10000, false, drives, stem, true);
    // The description starts right after the item list, at the offset for one item. That 1, the
    // items field and the copy below must change together. No separate length is written here, so
    // the record's size is what bounds the description.
    std::vector<uint8_t> record(C::MachineAt(1) + description.size(), 0);
    auto* c = reinterpret_cast<C*>(record.data());
    std::memcpy(c->raw, &selector, sizeof selector);
    _STUB_FILE_INFO target;
    if (!FileInfo(o.machine, &target)) {
        return Usage("--machine is too long");
    }
    std::memcpy(c->raw + C::kOffTarget, &target, sizeof target);
    c->SetText(C::kOffMachineName, C::kMachineNameSize, stem.c_str());
    // The vendor, application, version and configuration format all come from the one hypervisor
    // entry, the same that built the description, so the record and the description cannot
    // disagree.
    c->set_u32(C::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, h->format);
    c->set_u32(C::kOffApplicationCode, h->application);
    c->set_u32(C::kOffVersionCode, h->version);
    c->set_u32(C::kOffFormat, h->configFormat);
    c->set_u32(C::kOffItemsNumber, 1);
    auto* item = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_ITEM*>(c->raw + C::kOffItems);
    // The "all" value in both numbers selects the whole archive, to match a description that lists
    // its disks.
    item->DiskNumber = kArchiveItemAll;
    item->PartitionNumber = kArchiveItemAll;
    std::memcpy(record.data() + C::MachineAt(1), description.data(), description.size());
    if (const uint32_t r = Act(872, record); r != 0) {
        return Fail(r, "convert");
    }
    std::printf("machine %s\n", o.machine.c_str());
    return 0;
}

}  // namespace

int RunExport(const std::vector<std::string>& all) {
    std::vector<std::string> args = all;
    if (args.size() >= 2 && args[0] == "--cut-after") {
        // These commands write through the image layer, which the simulated
        // machine's power cut covers; the index-file step hook has no say.
        args.erase(args.begin(), args.begin() + 2);
    }
    // Checked again after the removal, since "--cut-after K" may have been the whole command line.
    if (args.empty()) {
        return Usage("no command");
    }
    Options o;
    // The options are parsed before the command word is compared, so a bad option is reported
    // first even when the command is unknown.
    if (const char* why = Parse(args, &o)) {
        return Usage(why);
    }
    if (args[0] == "export") {
        return Export(o);
    }
    if (args[0] == "boot-test") {
        return BootTest(o);
    }
    if (args[0] == "convert") {
        return Convert(o);
    }
    return Usage("unknown command");
}

}  // namespace orvvdarc
