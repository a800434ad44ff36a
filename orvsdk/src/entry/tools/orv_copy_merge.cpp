// merge IMG OFFSET SIZE [--folder P] [--temp F]: IMG is the first volume's
// device, the second volume starts at sector OFFSET of it; the first file
// system grows to SIZE sectors and takes the second's files under P.
#include "ite/restructure.h"
#include "ite/rw_views.h"
#include "orv_copy_common.h"

namespace orvcopy {

int CmdMerge(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string folder, temp;
    bool hasFolder = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--folder" && i + 1 < args.size()) {
            folder = args[++i];
            hasFolder = true;
        } else if (a == "--temp" && i + 1 < args.size()) {
            temp = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return Fail("merge: unknown option", api::kErrInvalid);
        } else {
            positional.push_back(a);
        }
    }
    uint64_t offset = 0, size = 0;
    if (positional.size() != 3 || !ParseNumber(positional[1].c_str(), &offset) ||
        !ParseNumber(positional[2].c_str(), &size)) {
        std::fprintf(stderr, "usage: orv_copy merge IMG OFFSET SIZE [--folder P] [--temp F]\n");
        return 2;
    }
    Image image;
    if (!image.Open(positional[0], true))
        return 1;
    Image tmp;
    if (!temp.empty() && !tmp.Open(temp, true))
        return 1;
    // The second volume: a read-only window of the image from OFFSET on.
    const uint64_t sectors = image.device->GetNumberOfBytes() / 512;
    ite::CShiftRWBlock shifted(image.device, static_cast<int64_t>(offset));
    ite::CSizedRWBlock window(&shifted, offset < sectors ? sectors - offset : 0);
    ite::CRoRWBlock source(&window);
    Services services;
    MultiString name;
    if (hasFolder)
        name.Add(folder);
    const api::Result r =
        ite::ITE_MergeFs(services.registry, image.device, &source, offset, size, 0, tmp.device, 1,
                         hasFolder ? name.Get() : nullptr, nullptr);
    if (r != api::kOk)
        return Fail("merge", r);
    return 0;
}

}  // namespace orvcopy
