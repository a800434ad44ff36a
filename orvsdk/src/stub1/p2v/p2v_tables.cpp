#include "p2v_tables.h"

#include <iterator>

#include "zodure/zodure.h"

namespace {

constexpr P2VSubtypeItem kProcessor[] = {
    {1, "pichal", 0},
    {2, "apichalup", 0},
    {4, "apichalmp", 0},
};
constexpr P2VSubtypeItem kIde[] = {
    {1, "PIIX3", 2805},
    {2, "PIIX4", 2806},
    {4, "IC6", 2807},
};
constexpr P2VSubtypeItem kScsi[] = {
    {1, "buslogic", 2808},
    {2, "lsilogic", 2809},
    {4, "lsilogic SAS", 2810},
    {8, "paravirtual", 2811},
};
constexpr P2VSubtypeItem kSata[] = {
    {1, "ahci", 2812},
};
constexpr P2VSubtypeItem kNetwork[] = {
    {1, "vlance", 0}, {2, "vmxnet", 0}, {4, "e1000", 0}, {8, "PCNet32", 0}, {16, "E10000", 0},
};
constexpr P2VSubtypeItem kFloppy[] = {
    {1, "i82078", 0},
};

// A value of a table whose ids are 0, then single bits from `firstBit`
// on, one row each: the row, or -1.
long BitRow(uint32_t value, uint32_t leading, uint32_t firstBit, size_t rows) {
    if (value < leading) {
        return long(value);
    }
    if (value == 0 || (value & (value - 1)) != 0 || value < firstBit) {
        return -1;
    }
    long row = long(leading);
    for (uint32_t bit = firstBit; bit != value; bit <<= 1) {
        ++row;
    }
    return size_t(row) < rows ? row : -1;
}

bool Found(long row, size_t* out) {
    if (out != nullptr) {
        *out = row < 0 ? 0 : size_t(row);
    }
    return row >= 0;
}

}  // namespace

const P2VSubtypeTable g_ProcessorSubtypes = {kProcessor, std::size(kProcessor)};
const P2VSubtypeTable g_IDESubtypes = {kIde, std::size(kIde)};
const P2VSubtypeTable g_SCSISubtypes = {kScsi, std::size(kScsi)};
const P2VSubtypeTable g_SATASubtypes = {kSata, std::size(kSata)};
const P2VSubtypeTable g_NetworkSubtypes = {kNetwork, std::size(kNetwork)};
const P2VSubtypeTable g_FloppySubtypes = {kFloppy, std::size(kFloppy)};

const P2VOsItem g_P2VOSes[kP2VOsCount] = {
    {0x0, "None", 357},
    {0x1, "Windows 2000", 2774},
    {0x2, "Windows 2000 Server", 2775},
    {0x4, "Windows XP", 2776},
    {0x8, "Windows XP x64", 2777},
    {0x10, "Windows 2003 Server", 2778},
    {0x20, "Windows 2003 Server x64", 2779},
    {0x40, "Windows Vista", 2780},
    {0x80, "Windows Vista x64", 2781},
    {0x100, "Windows Server 2008", 2782},
    {0x200, "Windows Server 2008 x64", 2783},
    {0x400, "Windows 7", 2784},
    {0x800, "Windows 7 x64", 2785},
    {0x1000, "Windows Server 2008 R2 x64", 2786},
    {0x2000, "Windows 8", 2787},
    {0x4000, "Windows 8 x64", 2788},
    {0x8000, "Windows Server 2012 x64", 2789},
    {0x10000, "Windows 8.1", 2790},
    {0x20000, "Windows 8.1 x64", 2791},
    {0x40000, "Windows Server 2012 R2 x64", 2792},
    {0x80000, "Windows 10", 2793},
    {0x100000, "Windows 10 x64", 2794},
    {0x200000, "Windows Server 2016 x64", 2795},
};

const P2VTargetItem g_P2VTargets[kP2VTargetCount] = {
    {1, "VMware Workstation / VMware Fusion", 2748},
    {2, "VMware ESX Server", 2749},
    {4, "VMware ESX Server (OVF appliance)", 2750},
    {8, "Microsoft Virtual PC", 2751},
    {16, "Microsoft Virtual Server", 2752},
    {32, "Microsoft Hyper-V 2008", 2753},
    {64, "Parallels Workstation", 2754},
    {128, "Oracle VirtualBox", 2755},
    {256, "Oracle VirtualBox (OVF appliance)", 2756},
    {512, "Microsoft Hyper-V 2012", 2757},
};

const P2VFormatItem g_P2VFormats[kP2VFormatCount] = {
    {1, 1, 0, "VMX"},   {2, 2, 0, "VMC"},    {4, 4, 1, "OVF 0.9"}, {8, 4, 2, "OVF 1.0"},
    {16, 16, 0, "EXP"}, {32, 32, 0, "VBOX"}, {64, 8, 0, "HYPERV"},
};

const P2VDeviceItem g_P2VDevices[kP2VDeviceCount] = {
    {0, "Unknown", 0, -1, nullptr},
    {1, "Processor", 2796, 0, &g_ProcessorSubtypes},
    {2, "Memory", 2797, 1, nullptr},
    {4, "IDE", 2798, 2, &g_IDESubtypes},
    {8, "SCSI", 2799, 3, &g_SCSISubtypes},
    {16, "SATA", 2800, 4, &g_SATASubtypes},
    {32, "Network", 2801, 5, &g_NetworkSubtypes},
    {64, "Floppy", 2802, 6, &g_FloppySubtypes},
    {128, "Hard disk", 2803, 7, nullptr},
    {256, "CD-ROM", 2804, 8, nullptr},
};

bool SearchItem_P2VOSes(uint32_t os, size_t* row) {
    return Found(BitRow(os, 3, 0x4, kP2VOsCount), row);
}

bool SearchItem_P2VTargets(uint32_t target, size_t* row) {
    return Found(BitRow(target, 0, 1, kP2VTargetCount), row);
}

bool SearchItem_P2VFormats(uint32_t format, size_t* row) {
    return Found(BitRow(format, 0, 1, kP2VFormatCount), row);
}

bool SearchItem_P2VDevices(uint32_t device, size_t* row) {
    return Found(BitRow(device, 3, 0x4, kP2VDeviceCount), row);
}

const P2VSubtypeItem* P2V_FindSubtype(const P2VDeviceItem& device, uint32_t subtype) {
    if (device.subtypes == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < device.subtypes->count; ++i) {
        if (device.subtypes->items[i].subtype == subtype) {
            return &device.subtypes->items[i];
        }
    }
    return nullptr;
}

const char* P2V_GetLogTxt(uint32_t kind, uint32_t id, uint32_t value) {
    size_t row = 0;
    switch (kind) {
        case 0:
            return SearchItem_P2VTargets(id, &row) ? g_P2VTargets[row].logName : "";
        case 1:
            return SearchItem_P2VFormats(id, &row) ? g_P2VFormats[row].logName : "";
        case 2:
            return SearchItem_P2VOSes(id, &row) ? g_P2VOSes[row].logName : "";
        case 3:
            return SearchItem_P2VDevices(id, &row) ? g_P2VDevices[row].logName : "";
        case 4:
            if (SearchItem_P2VDevices(id, &row)) {
                const P2VSubtypeItem* item = P2V_FindSubtype(g_P2VDevices[row], value);
                return item != nullptr ? item->logName : "";
            }
            return "";
        default:
            return "";
    }
}

uint32_t P2V_ConvertFormat(uint32_t format, uint32_t* ovfVersion) {
    size_t row = 0;
    const bool known = SearchItem_P2VFormats(format, &row);
    if (ovfVersion != nullptr) {
        *ovfVersion = known ? g_P2VFormats[row].ovfVersion : 0;
    }
    return known ? g_P2VFormats[row].configType : 0;
}

const char* P2V_DisplayName(int32_t message) {
    if (message == 0) {
        return "";
    }
    const char* text = getMessage(message);
    return text != nullptr ? text : "";
}
