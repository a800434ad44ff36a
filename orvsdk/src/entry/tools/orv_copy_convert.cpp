#include "ite/restructure.h"
#include "orv_copy_common.h"
#include "vozd/src/fs_options.h"

namespace orvcopy {

namespace {

uint64_t TypeBit(const std::string& name) {
    if (name == "ntfs")
        return ite::kFsNtfs;
    if (name == "fat16")
        return ite::kFsFat16;
    if (name == "fat32")
        return ite::kFsFat32;
    if (name == "hfs")
        return ite::kFsHfsPlus;
    return 0;
}

int ConvertUsage() {
    std::fprintf(stderr,
                 "usage: orv_copy convert IMG TYPE [--cluster N] [--temp F] [--exclude M]...\n"
                 "  TYPE: ntfs, fat16, fat32, hfs\n");
    return 2;
}

}  // namespace

// The file system of IMG replaced by TYPE in place; F (an existing file)
// is the temporary device that holds the new metadata, the swap and the
// restart record.
int CmdConvert(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    MultiString excludes;
    uint64_t cluster = 0;
    std::string temp;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cluster" && i + 1 < args.size()) {
            if (!ParseNumber(args[++i].c_str(), &cluster) || cluster > 0xFFFFFFFFull)
                return ConvertUsage();
        } else if (args[i] == "--temp" && i + 1 < args.size()) {
            temp = args[++i];
        } else if (args[i] == "--exclude" && i + 1 < args.size()) {
            excludes.Add(args[++i]);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return ConvertUsage();
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2)
        return ConvertUsage();
    const uint64_t type = TypeBit(positional[1]);
    if (type == 0)
        return ConvertUsage();
    Image image, tmp;
    if (!image.Open(positional[0], true))
        return 1;
    if (!temp.empty() && !tmp.Open(temp, true))
        return 1;
    Services services;
    services.status.maskCallback = MaskMissed;
    const VOZD::OptFormat format = ite::MigrateFormatOptions(type, false);
    const api::Result r = ite::ITE_ConvertFs(
        services.registry, image.device, static_cast<unsigned long>(type),
        static_cast<uint32_t>(cluster), 0, nullptr, &format, 0, tmp.device, 1, excludes.Get());
    if (r != api::kOk)
        return Fail("convert", r);
    if (image.device->Flush(0) != api::kOk)
        return Fail(positional[0].c_str(), api::kErrWrite);
    return 0;
}

}  // namespace orvcopy
