// system_profiler: hardware, software, storage and power facts, as an XML
// property list with -xml (an array of one dictionary per data type) or
// as text.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "iokit/io_registry.h"
#include "simmac/disk_table.h"
#include "simmac/system_info.h"
#include "tools/standin.h"
#include "volumes/volumes.h"

namespace plat::standin {
namespace {

using json::Value;

Value Str(const std::string& s) {
    return Value::String(s);
}

// Wraps one section's items in the dictionary of its data type. items is taken by value so that
// the caller can move a finished array in.
Value DataType(const std::string& name, Value items, const std::vector<std::string>& argv) {
    Value args = Value::Array();
    for (const auto& a : argv) {
        args.Append(Str(a));
    }
    Value d = Value::Object();
    d.Set("_SPCommandLineArguments", args);
    d.Set("_dataType", Str(name));
    d.Set("_detailLevel", Value::Integer(1));
    d.Set("_items", std::move(items));
    d.Set("_parentDataType", Str("SPRootDataType"));
    return d;
}

// A type without a case comes back unchanged: "udf" stays "udf" in the report instead of becoming
// empty.
std::string FsName(const std::string& fs) {
    if (fs == "hfs")
        return "Journaled HFS+";
    if (fs == "apfs")
        return "APFS";
    if (fs == "msdos")
        return "MS-DOS FAT32";
    if (fs == "exfat")
        return "ExFAT";
    if (fs == "ntfs")
        return "Windows NT File System (NTFS)";
    return fs;
}

// info is null when the machine's description could not be loaded. The keys are then still set,
// with empty texts and a false controller flag, so the item keeps its shape.
Value Hardware(const simmac::SystemInfo* info) {
    Value item = Value::Object();
    item.Set("_name", Str("hardware_overview"));
    item.Set("machine_model", Str(info ? info->model : ""));
    item.Set("cpu_type", Str(info ? info->cpu_brand : ""));
    item.Set("apple_t2_controller", Value::Bool(info && info->t2_controller));
    Value items = Value::Array();
    items.Append(std::move(item));
    return items;
}

Value Software(const simmac::SystemInfo* info, const std::vector<volumes::Volume>& all) {
    Value item = Value::Object();
    item.Set("_name", Str("os_overview"));
    std::string root = info ? info->root_volume : "";
    // Stays empty when no volume carries the root's device name; boot_volume is set all the same.
    std::string boot;
    for (const auto& v : all) {
        if (v.bsd_name == root) {
            boot = v.name;
        }
    }
    item.Set("os_version",
             Str(info ? info->os_name + " " + info->os_version + " (" + info->os_build + ")" : ""));
    item.Set("boot_volume", Str(boot));
    // The condition groups as (info && value == 0), so a null info reads as integrity_disabled,
    // like any value other than 0.
    item.Set("system_integrity", Str(info && info->csr_active_config == 0 ? "integrity_enabled"
                                                                          : "integrity_disabled"));
    Value items = Value::Array();
    items.Append(std::move(item));
    return items;
}

Value Storage(const std::vector<simmac::Disk>& disks, const std::vector<volumes::Volume>& all) {
    Value items = Value::Array();
    // Without a mount list the inner loop runs over an empty vector, so every point stays empty
    // and the section has no items.
    auto mounts = volumes::MountsOf(all);
    for (const auto& v : all) {
        std::string point;
        for (const auto& m : mounts ? *mounts : std::vector<volumes::Mount>{}) {
            if (m.bsd_name == v.bsd_name) {
                point = m.path;
            }
        }
        if (point.empty()) {
            continue;  // the storage report lists mounted volumes
        }
        // Stays an empty dictionary when no disk matches v.whole; the volume is still reported.
        Value drive = Value::Object();
        for (const auto& d : disks) {
            if (d.bsd_name == v.whole) {
                drive.Set("device_name", Str(d.config.model));
                drive.Set("is_internal_disk", Str(d.config.internal ? "yes" : "no"));
                drive.Set("medium_type", Str(d.config.solid_state ? "ssd" : "rotational"));
                drive.Set("protocol", Str(d.config.protocol));
                drive.Set("partition_map_type",
                          Str(d.table.scheme == simmac::Scheme::kGpt   ? "guid_partition_map_type"
                              : d.table.scheme == simmac::Scheme::kMbr ? "mbr_partition_map_type"
                                                                       : "unknown"));
            }
        }
        Value item = Value::Object();
        item.Set("_name", Str(v.name));
        item.Set("bsd_name", Str(v.bsd_name));
        item.Set("file_system", Str(FsName(v.fs_type)));
        item.Set("mount_point", Str(point));
        item.Set("size_in_bytes", Value::Integer(int64_t(v.size)));
        // A volume with more used than its size, say 120 of 100, reports 0 free instead of the
        // result of a subtraction below zero.
        item.Set("free_space_in_bytes",
                 Value::Integer(int64_t(v.size > v.used ? v.size - v.used : 0)));
        // Taken from the file system type alone; ntfs is also the type that Mount prints as
        // read-only.
        item.Set("writable", Str(v.fs_type == "ntfs" ? "no" : "yes"));
        item.Set("physical_drive", std::move(drive));
        items.Append(std::move(item));
    }
    return items;
}

// The battery item is added only for a machine that has one, but the power source item comes in
// every report and falls back to "AC Power" without info.
Value Power(const simmac::SystemInfo* info) {
    Value items = Value::Array();
    if (info && info->battery.present) {
        Value charge = Value::Object();
        charge.Set("sppower_battery_state_of_charge", Value::Integer(info->battery.charge_percent));
        // A text, not a boolean: PrintText would turn a Bool into Yes or No.
        charge.Set("sppower_battery_is_charging", Str(info->battery.charging ? "TRUE" : "FALSE"));
        Value item = Value::Object();
        item.Set("_name", Str("spbattery_information"));
        item.Set("sppower_battery_charge_info", std::move(charge));
        items.Append(std::move(item));
    }
    Value source = Value::Object();
    source.Set("_name", Str("sppower_current_power_source"));
    source.Set("sppower_power_source", Str(info ? info->battery.power_source : "AC Power"));
    items.Append(std::move(source));
    return items;
}

// Skips keys that begin with an underscore; the caller has already printed _name as the heading. A
// nested dictionary is printed two columns deeper, so physical_drive at 6 has its entries at 8.
// The last branch treats what is left as an integer, so arrays must not be put into an item.
void PrintText(const Value& v, int indent) {
    for (size_t i = 0; i < v.keys().size(); ++i) {
        const std::string& k = v.keys()[i];
        const Value& x = v.ValueAt(i);
        if (!k.empty() && k[0] == '_') {
            continue;
        }
        if (x.IsObject()) {
            std::printf("%*s%s:\n", indent, "", k.c_str());
            PrintText(x, indent + 2);
        } else if (x.IsString()) {
            std::printf("%*s%s: %s\n", indent, "", k.c_str(), x.AsString().c_str());
        } else if (x.IsBool()) {
            std::printf("%*s%s: %s\n", indent, "", k.c_str(), x.AsBool() ? "Yes" : "No");
        } else {
            std::printf("%*s%s: %lld\n", indent, "", k.c_str(),
                        static_cast<long long>(x.AsInteger()));
        }
    }
}

}  // namespace

int SystemProfiler(int argc, char** argv) {
    bool xml = false;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-xml") {
            xml = true;
        } else if (a == "-detailLevel" && i + 1 < argc) {
            // The level is skipped unread. As the last argument, -detailLevel has no value to skip
            // and ends in the usage text.
            ++i;
        } else if (a.rfind("SP", 0) == 0) {
            // Names are not checked here: an unknown SP name matches no section below and leaves
            // the report empty, with status 0.
            wanted.push_back(a);
        } else {
            std::fprintf(stderr,
                         "usage: system_profiler [-xml] [-detailLevel LEVEL] [SPType...]\n");
            return 1;
        }
    }
    auto info = simmac::LoadSystemInfo(nullptr);
    // Unreadable disks are left out: the report carries no error text.
    std::vector<std::string> errors;
    std::vector<simmac::Disk> disks = simmac::LoadDisks(&errors);
    std::vector<volumes::Volume> all = volumes::VolumesOf(disks);
    // Points into info, so it holds as long as that local does; null stands for a failed load in
    // the section builders.
    const simmac::SystemInfo* i = info ? &*info : nullptr;
    std::vector<std::string> args(argv, argv + argc);
    args[0] = "/usr/sbin/system_profiler";
    // All sections are built before the filter runs, and this order is the order of the report,
    // whatever order the names were given in.
    std::vector<std::pair<std::string, Value>> types = {
        {"SPHardwareDataType", Hardware(i)},
        {"SPSoftwareDataType", Software(i, all)},
        {"SPStorageDataType", Storage(disks, all)},
        {"SPPowerDataType", Power(i)},
    };
    Value doc = Value::Array();
    for (auto& [name, items] : types) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
            continue;
        }
        doc.Append(DataType(name, std::move(items), args));
    }
    if (!xml) {
        for (size_t t = 0; t < doc.size(); ++t) {
            const Value& d = doc[t];
            // Find's results are dereferenced unchecked: DataType sets _dataType and _items, and
            // the section builders give each item a _name. A new section must do the same.
            std::printf("%s:\n\n", d.Find("_dataType")->AsString().c_str());
            const Value& items = *d.Find("_items");
            for (size_t k = 0; k < items.size(); ++k) {
                std::printf("    %s:\n", items[k].Find("_name")->AsString().c_str());
                PrintText(items[k], 6);
                std::printf("\n");
            }
        }
        return 0;
    }
    CFTypeRef plist = iokit::JsonToCf(doc);
    CFDataRef data =
        CFPropertyListCreateData(nullptr, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(plist);
    if (!data) {
        std::fprintf(stderr, "system_profiler: the report could not be written\n");
        return 1;
    }
    // Written by length, since the bytes of a CFData have no terminating zero.
    std::fwrite(CFDataGetBytePtr(data), 1, size_t(CFDataGetLength(data)), stdout);
    CFRelease(data);
    return 0;
}

}  // namespace plat::standin
