// to-gpt DISK [--efi] [--check], retain DISK [--windows], super-floppy DISK;
// through their acts: to-mbr DISK [--primaries N | --min] (act 341, or 349
// that --min prints; N is by default the least that works) and to-basic
// DISK [--primaries N] (act 303).
// to-gpt --fail-after-tables CODE fails the conversion with CODE once the
// new tables are down (a test aid: the old tables must come back).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/tools/orv_disk.h"

namespace {

bool ParseNumber(const std::string& text, unsigned long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

CDisk* DiskOf(DiskTool& tool, const std::string& text) {
    unsigned long number = 0;
    if (!ParseNumber(text, &number) || number > 0xFFFF || tool.computer == nullptr) {
        return nullptr;
    }
    return tool.computer->GetDiskByNumber(unsigned(number));
}

uint32_t g_fault = 0;

uint32_t InjectedFault() {
    return g_fault;
}

int Report(uint32_t code) {
    return code == 0 ? 0 : DiskFailed(code);
}

}  // namespace

int DiskToGpt(DiskTool& tool, const DiskArgs& args) {
    if (args.empty()) {
        return 2;
    }
    int efi = 0;
    int check = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        unsigned long code = 0;
        if (args[i] == "--efi") {
            efi = 1;
        } else if (args[i] == "--check") {
            check = 1;
        } else if (args[i] == "--fail-after-tables" && i + 1 < args.size() &&
                   ParseNumber(args[i + 1], &code) && code != 0) {
            g_fault = uint32_t(code);
            CDisk::m_conversionFault = InjectedFault;
            ++i;
        } else {
            return 2;
        }
    }
    CDisk* disk = DiskOf(tool, args[0]);
    if (disk == nullptr) {
        return DiskFailed(kBioErrNotFound);
    }
    const uint32_t r = disk->ConvertToBasicGpt(1, efi, check);
    CDisk::m_conversionFault = nullptr;
    return Report(r);
}

int DiskRetain(DiskTool& tool, const DiskArgs& args) {
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--windows")) {
        return 2;
    }
    CDisk* disk = DiskOf(tool, args[0]);
    if (disk == nullptr) {
        return DiskFailed(kBioErrNotFound);
    }
    const int windows = args.size() == 2 ? 1 : 0;
    return Report(disk->Retain(1, windows));
}

int DiskSuperFloppy(DiskTool& tool, const DiskArgs& args) {
    if (args.size() != 1) {
        return 2;
    }
    CDisk* disk = DiskOf(tool, args[0]);
    if (disk == nullptr) {
        return DiskFailed(kBioErrNotFound);
    }
    return Report(disk->ConvertEmptyDiskToSuperFloppy());
}

namespace {

// DISK [--primaries N] [--min]: false for a wrong argument.
bool ParseConversion(const DiskArgs& args, bool allowMin, unsigned long* disk,
                     unsigned long* primaries, bool* min) {
    *primaries = 0;
    *min = false;
    if (args.empty() || !ParseNumber(args[0], disk) || *disk > 127) {
        return false;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--primaries" && i + 1 < args.size() &&
            ParseNumber(args[i + 1], primaries) && *primaries <= 0xFF && !*min) {
            ++i;
        } else if (allowMin && args[i] == "--min" && *primaries == 0) {
            *min = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int DiskToMbr(DiskTool& tool, const DiskArgs& args) {
    unsigned long number = 0;
    unsigned long primaries = 0;
    bool min = false;
    DiskStep step(tool);
    if (!ParseConversion(args, true, &number, &primaries, &min)) {
        std::fprintf(stderr, "usage: to-mbr DISK [--primaries N | --min]\n");
        return 2;
    }
    if (!step.Open()) {
        return 2;
    }
    CDisk* disk = step.Disk(unsigned(number));
    if (disk == nullptr) {
        return DiskFailed(kBioErrNotFound);
    }
    _GPT_TO_MBR_INFO record{};
    step.Put(&record, offsetof(_GPT_TO_MBR_INFO, disk), offsetof(_GPT_TO_MBR_INFO, disk) + 8, disk);
    if (min || primaries == 0) {
        if (uint32_t r = step.Query(349, &record, sizeof record); r != 0) {
            return DiskReport(r);
        }
        if (min) {
            std::printf("%u\n", unsigned(record.PrimariesNumber));
            return 0;
        }
    } else {
        record.PrimariesNumber = uint8_t(primaries);
    }
    return DiskReport(step.Run(341, &record, sizeof record));
}

int DiskToBasic(DiskTool& tool, const DiskArgs& args) {
    unsigned long number = 0;
    unsigned long primaries = 0;
    bool min = false;
    DiskStep step(tool);
    if (!ParseConversion(args, false, &number, &primaries, &min)) {
        std::fprintf(stderr, "usage: to-basic DISK [--primaries N]\n");
        return 2;
    }
    if (!step.Open()) {
        return 2;
    }
    CDisk* disk = step.Disk(unsigned(number));
    if (disk == nullptr) {
        return DiskFailed(kBioErrNotFound);
    }
    if (primaries == 0) {
        // The least that works, as to-mbr finds it.
        _GPT_TO_MBR_INFO query{};
        step.Put(&query, 0, 8, disk);
        primaries = step.Query(349, &query, sizeof query) == 0 ? query.PrimariesNumber : 4;
    }
    _DYNAMIC_TO_BASIC_INFO record{};
    step.Put(&record, offsetof(_DYNAMIC_TO_BASIC_INFO, diskHandle),
             offsetof(_DYNAMIC_TO_BASIC_INFO, diskId), disk);
    record.PrimaryNumber = uint8_t(primaries);
    return DiskReport(step.Run(303, &record, sizeof record));
}
