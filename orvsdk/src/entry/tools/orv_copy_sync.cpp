// file-sync SRC TARGET [--prev-index I] [--target-index I] [--method N] [--temp F]
//   brings TARGET's files up to SRC's; the target's tree after the sync goes
//   into a new index file with --target-index.
// sync-state IMG [--prev-index I]
//   prints the change state of IMG against a saved tree, in hex.
#include "ite/file_sync.h"
#include "orv_copy_common.h"

namespace orvcopy {

namespace {

// Only the exact name "file-sync" picks the first text; any other name gets the sync-state usage.
// Both return 1.
int Usage(const char* command) {
    if (std::strcmp(command, "file-sync") == 0)
        std::fprintf(stderr,
                     "usage: orv_copy file-sync SRC TARGET [--prev-index I] "
                     "[--target-index I] [--method N] [--temp F]\n");
    else
        std::fprintf(stderr, "usage: orv_copy sync-state IMG [--prev-index I]\n");
    return 1;
}

// Owns one index file and destroys it at the end of the scope, so the early returns below need no
// cleanup of their own. Declare it after the images and Services: locals are destroyed in reverse
// order, so the index file goes while its device and the registry still exist.
class IndexFile {
public:
    ~IndexFile() {
        if (file != nullptr)
            file->Destroy();
    }
    // Call this once per object: the pointer is overwritten without destroying an earlier one.
    api::Result Open(Services& services, api::IDeviceRWBlock* device, int mode) {
        return ite::ITE_GetIndexFile(services.registry, device, mode, &file);
    }
    // Stays null when no index was asked for; the sync calls are then given that null.
    api::IIndexFile* file = nullptr;
};

}  // namespace

int CmdFileSync(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string prevIndex, targetIndex, temp;
    uint64_t method = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option in last place has no value; it then fails the tests below and is refused by
        // the '-' check.
        const bool hasValue = i + 1 < args.size();
        if (a == "--prev-index" && hasValue)
            prevIndex = args[++i];
        else if (a == "--target-index" && hasValue)
            targetIndex = args[++i];
        else if (a == "--temp" && hasValue)
            temp = args[++i];
        else if (a == "--method" && hasValue) {
            // The value is cut to uint32_t in the sync call, so larger ones are refused here:
            // 4294967296 would otherwise run as method 0, the default.
            if (!ParseNumber(args[++i].c_str(), &method) || method > 0xFFFFFFFF)
                return Usage("file-sync");
        } else if (!a.empty() && a[0] == '-')
            return Usage("file-sync");
        else
            positional.push_back(a);
    }
    if (positional.size() != 2)
        return Usage("file-sync");
    Image source, target, tmp, prevFile, targetFile;
    // The source is opened with false and the target with true, and the source comes first: if it
    // fails, the target is not opened.
    if (!source.Open(positional[0], false) || !target.Open(positional[1], true))
        return 1;
    if (!temp.empty() && !tmp.Open(temp, true))
        return 1;
    if (!prevIndex.empty() && !prevFile.Open(prevIndex, false))
        return 1;
    if (!targetIndex.empty() && !targetFile.Open(targetIndex, true, true))
        return 1;
    Services services;
    services.status.maskCallback = MaskMissed;
    IndexFile prev, saved;
    // The device pointer tells whether the option was given: each index image is opened only when
    // its path is not empty, and a failed open has already returned.
    if (prevFile.device != nullptr) {
        if (api::Result r = prev.Open(services, prevFile.device, ite::kIndexRead); r != api::kOk)
            return Fail(prevIndex.c_str(), r);
    }
    if (targetFile.device != nullptr) {
        if (api::Result r = saved.Open(services, targetFile.device, ite::kIndexAppend);
            r != api::kOk)
            return Fail(targetIndex.c_str(), r);
    }
    api::Result r = ite::ITE_FileSync(services.registry, source.device, nullptr, nullptr, prev.file,
                                      target.device, saved.file, 1, nullptr, tmp.device, nullptr,
                                      nullptr, nullptr, uint32_t(method));
    // The steps run in order and the first failure stays in r: the sync, then the saved index,
    // then the target. If the index flush fails, the target flush is skipped and the index's code
    // is reported. Success is returned only after both flushes have passed.
    if (r == api::kOk && saved.file != nullptr)
        r = saved.file->Flush();
    if (r == api::kOk)
        r = target.device->Flush(0);
    if (r != api::kOk)
        return Fail("file-sync", r);
    return 0;
}

int CmdSyncState(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string prevIndex;
    for (size_t i = 0; i < args.size(); ++i) {
        // A trailing --prev-index without a value fails this test and is refused as an unknown
        // option.
        if (args[i] == "--prev-index" && i + 1 < args.size())
            prevIndex = args[++i];
        else if (!args[i].empty() && args[i][0] == '-')
            return Usage("sync-state");
        else
            positional.push_back(args[i]);
    }
    if (positional.size() != 1)
        return Usage("sync-state");
    Image volume, prevFile;
    if (!volume.Open(positional[0], false))
        return 1;
    if (!prevIndex.empty() && !prevFile.Open(prevIndex, false))
        return 1;
    Services services;
    IndexFile prev;
    if (prevFile.device != nullptr) {
        // Failures here are reported under the index path, and those of the mount under the image
        // path, so the message tells which file was at fault.
        if (api::Result r = prev.Open(services, prevFile.device, ite::kIndexRead); r != api::kOk)
            return Fail(prevIndex.c_str(), r);
    }
    // Declared after services, which it is built on, so it is destroyed first on the early return
    // below.
    Mounted mounted(services);
    if (api::Result r = mounted.Mount(volume.device, 0); r != api::kOk)
        return Fail(positional[0].c_str(), r);
    uint32_t state = 0;
    const api::Result r =
        ite::ITE_CheckSyncState(services.registry, mounted.Fs(), prev.file, nullptr, nullptr, 0, 1,
                                nullptr, nullptr, 0, nullptr, &state);
    // Unmounting comes before the result is tested, so a failed check unmounts too; r already
    // holds the check's code and is not changed by it.
    mounted.Unmount();
    if (r != api::kOk)
        return Fail("sync-state", r);
    // The hex has no padding: a state of 0 prints 0x0 and 18 prints 0x12. The exit status is 0 for
    // any state, so callers must read the output.
    std::printf("0x%x\n", state);
    return 0;
}

}  // namespace orvcopy
