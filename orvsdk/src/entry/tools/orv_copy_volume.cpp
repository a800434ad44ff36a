// orv_copy volume SRC DST [--sector] [--no-perf] [--check] [--fit] [--metadata]
//                 [--index I] [--exclude M]...
// copies the volume of the image SRC into the image DST by its used blocks;
// SRC is opened read-only. --fit grows or shrinks the copied file system to
// DST (a smaller DST is always shrunk into); --check repairs the file
// system on the way (the repairs land in DST only); --metadata copies the
// file system's metadata only; --index keeps the source's tree in a new
// index file I, as tree-save does.
#include "ite/copy_fs.h"
#include "orv_copy_common.h"

namespace orvcopy {

int CmdVolume(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    MultiString excludes;
    std::string indexPath;
    uint32_t flags = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--sector") {
            flags |= ite::kCopyBySector;
        } else if (a == "--no-perf") {
            flags |= ite::kCopyNoPerfTest;
        } else if (a == "--check") {
            flags |= ite::kCopyCheckFirst;
        } else if (a == "--fit") {
            flags |= ite::kCopyFit;
        } else if (a == "--metadata") {
            flags |= ite::kCopyMetadataOnly;
        } else if (a == "--index" && i + 1 < args.size()) {
            indexPath = args[++i];
        } else if (a == "--exclude" && i + 1 < args.size()) {
            excludes.Add(args[++i]);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "orv_copy volume: unknown option %s\n", a.c_str());
            return 1;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        std::fprintf(stderr,
                     "usage: orv_copy volume SRC DST [--sector] [--no-perf] [--check] [--fit]\n"
                     "       [--metadata] [--index I] [--exclude M]...\n");
        return 1;
    }
    Image source, target, indexImage;
    if (!source.Open(positional[0], false) || !target.Open(positional[1], true))
        return 1;
    Services services;
    api::IIndexFile* index = nullptr;
    if (!indexPath.empty()) {
        if (!indexImage.Open(indexPath, true, true))
            return 1;
        if (api::Result r = ite::ITE_GetIndexFile(services.registry, indexImage.device,
                                                  ite::kIndexAppend, &index);
            r != api::kOk)
            return Fail(indexPath.c_str(), r);
    }
    api::Result r = ite::ITE_CopyFs(services.registry, source.device, target.device, index, flags,
                                    1, excludes.Get(), nullptr);
    if (r == api::kOk && index != nullptr)
        r = index->Flush();
    if (index != nullptr)
        index->Destroy();
    if (r != api::kOk)
        return Fail("volume", r);
    if (target.device->Flush(0) != api::kOk)
        return Fail(positional[1].c_str(), api::kErrWrite);
    if (!indexPath.empty() && indexImage.device->Flush(0) != api::kOk)
        return Fail(indexPath.c_str(), api::kErrWrite);
    return 0;
}

}  // namespace orvcopy
