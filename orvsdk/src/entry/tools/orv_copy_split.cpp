// split, estimate-split and estimate-min.
#include "ite/restructure.h"
#include "orv_copy_common.h"

namespace orvcopy {

namespace {

// The match is exact and case-sensitive: "ntfs" sets kFsNtfs, while "NTFS" returns false. On false
// *type is left untouched, so a caller's preset value stays.
bool ParseType(const std::string& name, uint64_t* type) {
    struct Name {
        const char* text;
        uint64_t bit;
    };
    static const Name kNames[] = {{"ntfs", ite::kFsNtfs},   {"fat16", ite::kFsFat16},
                                  {"fat32", ite::kFsFat32}, {"fat12", ite::kFsFat12},
                                  {"hfs", ite::kFsHfsPlus}, {"exfat", ite::kFsExfat}};
    for (const Name& n : kNames) {
        if (name == n.text) {
            *type = n.bit;
            return true;
        }
    }
    return false;
}

// Returns 2 for bad arguments, which a script can tell from the 1 returned when an image does not
// open.
int Usage(const char* what) {
    std::fprintf(stderr, "orv_copy: %s: bad arguments\n", what);
    return 2;
}

// The words of a command: positional ones, repeated --move masks, --temp,
// and the numbers of the options in `numbers`.
struct Words {
    std::vector<std::string> positional;
    MultiString moves;
    std::string temp;
    std::string to;
    // 0 also stands for "no --cluster given"; CmdEstimateMin passes it on unchanged.
    uint64_t cluster = 0;
    bool ok = true;
};

// An option whose flag is off falls through to the '-' branch and clears ok, so split refuses --to
// and estimate-min refuses --move. An option that comes last, without its value, ends there too.
// Parsing runs on to the end after an error, so callers must check ok before they use the rest.
Words Parse(const std::vector<std::string>& args, bool moves, bool minOptions) {
    Words w;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (moves && a == "--move" && hasValue) {
            // ++i consumes the value here, so it is not looked at as an option: in "--move -x" the
            // mask is "-x".
            w.moves.Add(args[++i]);
        } else if (a == "--temp" && hasValue) {
            w.temp = args[++i];
        } else if (minOptions && a == "--to" && hasValue) {
            w.to = args[++i];
        } else if (minOptions && a == "--cluster" && hasValue) {
            if (!ParseNumber(args[++i].c_str(), &w.cluster))
                w.ok = false;
        } else if (!a.empty() && a[0] == '-') {
            w.ok = false;
        } else {
            // An empty argument lands here as well and counts towards the number of positional
            // words.
            w.positional.push_back(a);
        }
    }
    return w;
}

}  // namespace

int CmdSplit(const std::vector<std::string>& args) {
    Words w = Parse(args, true, false);
    uint64_t size1 = 0, offset2 = 0, size2 = 0;
    // The count is tested before positional[1] to [3] are read; the short-circuit keeps those
    // reads in range. The order is image, size1, offset2, size2.
    if (!w.ok || w.positional.size() != 4 || !ParseNumber(w.positional[1].c_str(), &size1) ||
        !ParseNumber(w.positional[2].c_str(), &offset2) ||
        !ParseNumber(w.positional[3].c_str(), &size2))
        return Usage("split");
    Image image;
    if (!image.Open(w.positional[0], true))
        return 1;
    Image temp;
    // Without --temp this image stays unopened, and the call below gets a null device in its
    // place.
    if (!w.temp.empty() && !temp.Open(w.temp, true))
        return 1;
    Services services;
    const void* moves = w.moves.Get();
    const api::Result r =
        ite::ITE_SplitFs(services.registry, image.device, size1, offset2, size2, 0,
                         w.temp.empty() ? nullptr : temp.device, 1, moves, nullptr);
    if (r != api::kOk)
        return Fail("split", r);
    return 0;
}

int CmdEstimateSplit(const std::vector<std::string>& args) {
    Words w = Parse(args, true, false);
    if (!w.ok || w.positional.size() != 1)
        return Usage("estimate-split");
    Image image;
    // The estimate opens the image with false, where split passes true; only the temporary image
    // is opened with true here.
    if (!image.Open(w.positional[0], false))
        return 1;
    Image temp;
    if (!w.temp.empty() && !temp.Open(w.temp, true))
        return 1;
    Services services;
    uint64_t size1 = 0, size2 = 0;
    const api::Result r = ite::ITE_EstimateSplitSize(services.registry, image.device,
                                                     w.temp.empty() ? nullptr : temp.device, 1,
                                                     w.moves.Get(), nullptr, &size1, &size2);
    if (r != api::kOk)
        return Fail("estimate-split", r);
    // Two numbers on one line, size1 first, printed only after success, so a failed run leaves no
    // partial output.
    std::printf("%llu %llu\n", static_cast<unsigned long long>(size1),
                static_cast<unsigned long long>(size2));
    return 0;
}

int CmdEstimateMin(const std::vector<std::string>& args) {
    Words w = Parse(args, false, true);
    uint64_t type = 0;
    // Without --to, type stays 0 and goes to the estimate as such. The cluster limit guards the
    // 32-bit cast below: 4294967296 would turn into 0, the same as no option at all.
    if (!w.ok || w.positional.size() != 1 || (!w.to.empty() && !ParseType(w.to, &type)) ||
        w.cluster > 0xFFFFFFFFull)
        return Usage("estimate-min");
    Image image;
    if (!image.Open(w.positional[0], false))
        return 1;
    Image temp;
    if (!w.temp.empty() && !temp.Open(w.temp, true))
        return 1;
    Services services;
    uint64_t sectors = 0;
    const api::Result r = ite::ITE_EstimateMinSize(
        services.registry, image.device, type, 0, static_cast<uint32_t>(w.cluster), 1, nullptr,
        w.temp.empty() ? nullptr : temp.device, &sectors);
    if (r != api::kOk)
        return Fail("estimate-min", r);
    std::printf("%llu\n", static_cast<unsigned long long>(sectors));
    return 0;
}

}  // namespace orvcopy
