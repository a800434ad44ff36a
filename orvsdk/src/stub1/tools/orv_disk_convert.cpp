// to-gpt DISK [--efi] [--check], retain DISK [--windows], super-floppy DISK.
// to-gpt --fail-after-tables CODE fails the conversion with CODE once the
// new tables are down (a test aid: the old tables must come back).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/api/result_codes.h"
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
