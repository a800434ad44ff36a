#include "ite/inplace_record.h"
#include "orv_copy_common.h"

namespace orvcopy {

// Finishes the in-place run a temporary device's record describes.
int CmdResume(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string temp, sourcePath;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--temp" && hasValue) {
            temp = args[++i];
        } else if (a == "--source" && hasValue) {
            sourcePath = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "usage: orv_copy resume IMG [--temp F] [--source SRC]\n");
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) {
        std::fprintf(stderr, "usage: orv_copy resume IMG [--temp F] [--source SRC]\n");
        return 2;
    }
    Image volume, tmp, source;
    if (!volume.Open(positional[0], true))
        return 1;
    if (!temp.empty() && !tmp.Open(temp, true))
        return 1;
    if (!sourcePath.empty() && !source.Open(sourcePath, false))
        return 1;
    Services services;
    const api::Result r =
        ite::ITE_RestartInPlaceFs(services.registry, volume.device, source.device, tmp.device);
    if (r == api::kErrNoRestartRecord) {
        std::printf("nothing pending\n");
        return 0;
    }
    if (r != api::kOk)
        return Fail("resume", r);
    if (volume.device->Flush(0) != api::kOk)
        return Fail(positional[0].c_str(), api::kErrWrite);
    std::printf("resumed\n");
    return 0;
}

}  // namespace orvcopy
