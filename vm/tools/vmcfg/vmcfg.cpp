// vmcfg FORMAT FOLDER [options]: a virtual-machine configuration written
// from the command line, the way the physical-to-virtual code drives a
// writer. Prints the saved file's path and exits 0, or prints the status
// code and exits 1; a usage error exits 2.
//
// FORMAT: vmx, vmc, ovf, hyperv, exp, vbox. Options, the machine's first:
//   --info W0[,W1[,W2[,W3]]]  format information (set before anything else)
//   --name NAME  --cpus N  --memory MIB  --os N  --efi
// then devices in the order given, each disk or drive under the last
// controller named before it:
//   --ide  --scsi  --disk PATH[,BYTES]  --cdrom [PATH]  --net CONNECTION
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_file_io.h"
#include "core/mem_mgr.h"
#include "vm/src/base/vmbase.h"

namespace {

// One row per FORMAT word. Build copies info into the words it hands to SetFormatInfo, unless
// --info was given or freshIdentifier is set.
struct Format {
    const char* name;
    uint32_t type;
    // Format information when --info is not given; the export writer takes a
    // fresh machine identifier instead.
    uint32_t info[4];
    bool freshIdentifier;
    // Handles of the IDE controllers the writer makes itself, in use order.
    uint32_t defaultIde[2];
};

// A zero in defaultIde ends that row's list, so handle 0 can't stand for a ready-made controller.
// In the vmc row {1, 0} the first --ide resolves to handle 1 without creating anything, and the
// second --ide creates a controller.
const Format kFormats[] = {
    {"vmx", VM::kFormatVMX, {8, 7, 0, 0}, false, {0, 0}},
    {"vmc", VM::kFormatVMC, {2, 0, 0, 0}, false, {1, 0}},
    {"ovf", VM::kFormatOVF, {2, 0, 0, 0}, false, {0, 0}},
    {"hyperv", VM::kFormatHyperV, {2, 0, 0, 0}, false, {0, 0}},
    {"exp", VM::kFormatExp, {0, 0, 0, 0}, true, {0, 0}},
    {"vbox", VM::kFormatVBox, {1, 0, 0, 0}, false, {0, 0}},
};

// One device option as parsed, before any writer exists. Which fields count depends on kind: bytes
// belongs to disks, connection to network cards, and path to disks and drives.
struct Device {
    enum Kind { kIde, kScsi, kDisk, kCdrom, kNet };
    explicit Device(Kind k) : kind(k) {}
    Kind kind;
    std::string path;
    bool hasPath = false;
    // Stays 0 when --disk carries no size, and Build passes it on as the capacity either way.
    uint64_t bytes = 0;
    uint32_t connection = 0;
};

// The has flags separate an option left out from one given as 0, so Build calls a setter only for
// what the user named and otherwise leaves the writer's own value.
struct Options {
    const Format* format = nullptr;
    std::string folder;
    bool hasInfo = false;
    VM::VMFormatInfo info{};
    // Borrowed from argv, which lives as long as the process, so nothing frees it.
    const char* name = nullptr;
    bool hasCpus = false, hasMemory = false, hasOs = false, efi = false;
    uint32_t cpus = 0, memory = 0, os = 0;
    std::vector<Device> devices;
};

// Returns the exit code so that callers can print and leave in one return statement. The text goes
// to stderr, which keeps stdout for the saved path or the status code.
int Usage(const char* why) {
    std::fprintf(
        stderr,
        "vmcfg: %s\n"
        "usage: vmcfg FORMAT FOLDER [--info W0,W1,W2,W3] [--name NAME] [--cpus N] [--memory MIB]\n"
        "             [--os N] [--efi] [--ide] [--scsi] [--disk PATH[,BYTES]] [--cdrom [PATH]]\n"
        "             [--net CONNECTION]\n"
        "FORMAT: vmx, vmc, ovf, hyperv, exp, vbox; CONNECTION: none, bridged, hostonly, nat,\n"
        "custom or 0 to 4\n",
        why);
    return 2;
}

// A whole decimal (or 0x hexadecimal) number that fits in `max`.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    // strtoull accepts a sign and would turn "-1" into the largest 64-bit value. Empty text would
    // pass the end check below and read as 0, so it is refused here too.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: 10 is ten, 0x10 is sixteen and 010 is eight.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The check on end refuses trailing text, so "12k" fails instead of reading as 12. On failure
    // the output is left untouched.
    if (errno != 0 || end == nullptr || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseWord(const std::string& text, uint32_t* out) {
    uint64_t v = 0;
    if (!ParseNumber(text, UINT32_MAX, &v)) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseConnection(const std::string& text, uint32_t* out) {
    // The position in this list is the value stored, so "nat" gives 3. Reordering the names
    // changes which connection the writer receives.
    const char* const names[] = {"none", "bridged", "hostonly", "nat", "custom"};
    for (uint32_t i = 0; i < 5; ++i) {
        if (text == names[i]) {
            *out = i;
            return true;
        }
    }
    // ParseWord has to run first, since the range check reads what it stored. A number out of
    // range is therefore left in the output even though the result is false.
    return ParseWord(text, out) && *out <= VM::kConnCustom;
}

uint32_t DiskTypeOf(const std::string& path) {
    // Takes the text after the last dot, so "disk.v1.VHDX" is matched as "vhdx". A path without a
    // dot, or with an extension not listed below, falls through to sparse VMDK.
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char& c : ext) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (ext == "vhd" || ext == "vhdx") {
        return VM::kDiskVHD;
    }
    if (ext == "vdi") {
        return VM::kDiskVDI;
    }
    return VM::kDiskVMDKSparse;
}

// 0 when parsed, else the exit code.
int Parse(int argc, char** argv, Options* o) {
    if (argc < 3) {
        return Usage("a format and a folder are needed");
    }
    for (const Format& f : kFormats) {
        if (std::strcmp(argv[1], f.name) == 0) {
            o->format = &f;
        }
    }
    if (o->format == nullptr) {
        return Usage("unknown format");
    }
    o->folder = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        // The next argument is read ahead but not consumed. It counts as used only once i moves
        // past it, through need or in the --cdrom branch.
        std::string value = hasValue ? argv[i + 1] : "";
        // Returns 0 after stepping i onto the value, or the usage exit code when there is none, so
        // each caller tests the result and returns it unchanged.
        auto need = [&](const char* what) {
            if (!hasValue) {
                return Usage((option + " needs " + what).c_str());
            }
            ++i;
            return 0;
        };
        if (option == "--info") {
            if (int r = need("up to four numbers")) {
                return r;
            }
            std::vector<std::string> words;
            size_t start = 0;
            // Splits at every comma and keeps empty pieces: "8,,1" gives three words, and
            // ParseWord then refuses the middle one.
            for (;;) {
                size_t comma = value.find(',', start);
                words.push_back(value.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
            if (words.size() > 4) {
                return Usage("--info takes at most four numbers");
            }
            // Words not given keep their earlier value, which is 0 from the initializer unless a
            // previous --info set them. "8,7" on its own becomes 8, 7, 0, 0.
            for (size_t w = 0; w < words.size(); ++w) {
                if (!ParseWord(words[w], &o->info.words[w])) {
                    return Usage("--info takes numbers");
                }
            }
            o->hasInfo = true;
        } else if (option == "--name") {
            if (int r = need("a name")) {
                return r;
            }
            // Points at argv and not at value, which is a local string destroyed at the end of
            // this pass.
            o->name = argv[i];
        } else if (option == "--cpus" || option == "--memory" || option == "--os") {
            if (int r = need("a number")) {
                return r;
            }
            uint32_t* target = option == "--cpus"     ? &o->cpus
                               : option == "--memory" ? &o->memory
                                                      : &o->os;
            if (!ParseWord(value, target)) {
                return Usage((option + " takes a number").c_str());
            }
            (option == "--cpus"     ? o->hasCpus
             : option == "--memory" ? o->hasMemory
                                    : o->hasOs) = true;
        } else if (option == "--efi") {
            o->efi = true;
        } else if (option == "--ide" || option == "--scsi") {
            Device d{option == "--ide" ? Device::kIde : Device::kScsi};
            o->devices.push_back(d);
        } else if (option == "--disk") {
            if (int r = need("PATH[,BYTES]")) {
                return r;
            }
            Device d{Device::kDisk};
            // Only the last comma can introduce a size, and only if a number follows it.
            // "a,b.vmdk,1048576" is the path "a,b.vmdk" with 1048576 bytes, while "a,b.vmdk" stays
            // whole because "b.vmdk" is not a number.
            size_t comma = value.rfind(',');
            d.path = value;
            if (comma != std::string::npos &&
                ParseNumber(value.substr(comma + 1), UINT64_MAX, &d.bytes)) {
                d.path = value.substr(0, comma);
            }
            d.hasPath = true;
            o->devices.push_back(d);
        } else if (option == "--cdrom") {
            Device d{Device::kCdrom};
            // The path is optional, so the next argument is taken as the image unless it begins
            // with "--". Searching backwards from position 0 tests just the prefix.
            if (hasValue && value.rfind("--", 0) != 0) {
                d.path = value;
                d.hasPath = true;
                ++i;
            }
            o->devices.push_back(d);
        } else if (option == "--net") {
            if (int r = need("a connection")) {
                return r;
            }
            Device d{Device::kNet};
            if (!ParseConnection(value, &d.connection)) {
                return Usage("unknown connection");
            }
            o->devices.push_back(d);
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }
    return 0;
}

// Drives the writer in the caller's order; the first failure's status.
VM::Result Build(VM::VMConfig* config, const Options& o, char* path) {
    // The user's --info wins over a fresh identifier, and the table row is the last resort.
    VM::VMFormatInfo info{};
    if (o.hasInfo) {
        info = o.info;
    } else if (o.format->freshIdentifier) {
        VM::_GUID id;
        VM::Result r = VM::GenerateUuid(&id);
        if (r != VM::kOk) {
            return r;
        }
        base::StoreGuid(reinterpret_cast<uint8_t*>(info.words), id);
    } else {
        std::memcpy(info.words, o.format->info, sizeof(info.words));
    }
    VM::Result r = config->SetFormatInfo(&info);
    // From here each step runs only while r is still kOk, so the first failure skips the rest and
    // is what the caller gets.
    if (r == VM::kOk && o.name != nullptr) {
        r = config->SetName(o.name);
    }
    if (r == VM::kOk && o.hasCpus) {
        r = config->SetProcessorsNumber(o.cpus);
    }
    if (r == VM::kOk && o.hasMemory) {
        r = config->SetMemorySize(o.memory);
    }
    if (r == VM::kOk && o.efi) {
        r = config->EnableEFI(true);
    }
    if (r == VM::kOk && o.hasOs) {
        r = config->SetOS(static_cast<VM::VMOS>(o.os));
    }
    // Handle of the controller named last, used as parent for disks and drives. It is 0 until a
    // controller option appears, so a disk listed before any controller is created with parent 0.
    uint32_t controller = 0;
    size_t defaultsUsed = 0;
    for (const Device& d : o.devices) {
        if (r != VM::kOk) {
            break;
        }
        VM::DeviceInfo device{};
        uint32_t parent = 0;
        switch (d.kind) {
            case Device::kIde:
                // Uses up the format's ready-made controllers before creating more. The continue
                // moves on to the next device, so CreateDevice is not called for this one.
                if (defaultsUsed < 2 && o.format->defaultIde[defaultsUsed] != 0) {
                    controller = o.format->defaultIde[defaultsUsed++];
                    continue;
                }
                device.type = VM::kDevIDEController;
                device.subType = VM::kSubIDEPIIX4;
                break;
            case Device::kScsi:
                device.type = VM::kDevSCSIController;
                device.subType = VM::kSubSCSILsiLogic;
                break;
            case Device::kDisk:
                device.type = VM::kDevHardDisk;
                device.diskType = DiskTypeOf(d.path);
                device.capacity = d.bytes;
                // Each disk gets its own new identifier. A failure here is caught after the
                // switch, before CreateDevice could use an unset id.
                r = VM::GenerateUuid(&device.diskId);
                parent = controller;
                break;
            case Device::kCdrom:
                // Without an image the host's drive.
                device.type = VM::kDevCDROM;
                device.flags = d.hasPath ? 0 : VM::kDevFlagHostDevice;
                parent = controller;
                break;
            case Device::kNet:
                device.type = VM::kDevNetwork;
                device.subType = VM::kSubNetE1000;
                device.connectionType = d.connection;
                break;
        }
        if (r != VM::kOk) {
            break;
        }
        device.path = d.hasPath ? d.path.c_str() : nullptr;
        uint32_t handle = 0;
        r = config->CreateDevice(parent, &device, &handle);
        // Only a controller's handle may become the parent. Without the kind test, a second disk
        // would be attached to the first disk.
        if (r == VM::kOk && (d.kind == Device::kIde || d.kind == Device::kScsi)) {
            controller = handle;
        }
    }
    if (r == VM::kOk) {
        // The limit is one less than the 1024-byte buffer main passes in, so the two sizes must
        // change together.
        r = config->Save(o.folder.c_str(), path, 1023);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int r = Parse(argc, argv, &options)) {
        return r;
    }
    auto* memory = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    int exitCode = 1;
    {
        // The inner block destroys files before the memory manager is released below. The config
        // was given both, so it is released first of all.
        core::HostFileIo files;
        VM::VMConfig* config = nullptr;
        VM::Result r = VM::CreateConfig(nullptr, memory, &files, options.format->type, &config);
        char path[1024] = "";
        if (r == VM::kOk) {
            r = Build(config, options, path);
            // Released whether or not Build succeeded. The path was written into main's own
            // buffer, so it can still be printed afterwards.
            config->Release();
        }
        if (r == VM::kOk) {
            std::printf("%s\n", path);
            exitCode = 0;
        } else {
            std::printf("0x%08X\n", r);
        }
    }
    memory->Release();
    return exitCode;
}
