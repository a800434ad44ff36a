// orv_vdarc's chain commands, through the management acts:
//
//   delete INDEX --item N [--chain]   act 857 on the chain of the base INDEX
//   merge INDEX --item N [--chain]    act 858: item N into its parent
//   pin|unpin INDEX --item N          act 859
//   label INDEX --item N TEXT         act 860
//
// INDEX is the base archive's index file; item N is found by its chain
// reference there. A leading --cut-after K ends the program (status 99)
// at its K-th change of a file, image writes included; a run that ends
// before prints "changes N", the number it made.
#include "entry/tools/orv_vdarc_chain.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/api/file_io.h"
#include "core/api/interface.h"
#include "entry/stub_entry.h"
#include "entry/tools/orv_vdarc_engine.h"
#include "orv/acts.h"
#include "runtime/services.h"
#include "stub1/dedup/write_hooks.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_records.h"

namespace orvvdarc {

namespace {

uint64_t g_cutAfter = 0;
uint64_t g_changes = 0;

void Count() {
    if (g_cutAfter != 0 && g_changes >= g_cutAfter) {
        std::fflush(stdout);
        ::_exit(99);
    }
    ++g_changes;
}

uint32_t CountChange(void*) {
    Count();
    return 0;
}

dedup::WriteHook g_hook{CountChange, nullptr};

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_vdarc: %s\n"
                 "usage: orv_vdarc [--cut-after K] delete|merge INDEX --item N [--chain]\n"
                 "       orv_vdarc [--cut-after K] pin|unpin INDEX --item N\n"
                 "       orv_vdarc [--cut-after K] label INDEX --item N TEXT\n",
                 why);
    return 2;
}

// The index file of chain item N of the base archive `index`.
uint32_t ItemPath(const std::string& index, uint32_t item, std::string* out) {
    _STUB_FILE_INFO file{};
    if (index.size() >= sizeof file.path) {
        return api::kEngBadParam;
    }
    std::memcpy(file.path, index.data(), index.size());
    if (item == 0) {
        *out = index;
        return 0;
    }
    VD_Arc::VDArcRef ref{};
    if (uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(nullptr, &ref, item, &file, false, nullptr);
        r != 0) {
        return r;
    }
    *out = std::string(ref.self.indexPath, strnlen(ref.self.indexPath, sizeof ref.self.indexPath));
    return 0;
}

}  // namespace

int RunChain(const std::vector<std::string>& all) {
    std::vector<std::string> args = all;
    if (args.size() >= 2 && args[0] == "--cut-after") {
        if (!ArgNumber(args[1], &g_cutAfter) || g_cutAfter == 0) {
            return Usage("--cut-after takes a number of changes above 0");
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return Usage("no command");
    }
    const std::string command = args[0];
    std::string index;
    uint64_t item = 0;
    bool haveItem = false;
    bool chain = false;
    std::string label;
    bool haveLabel = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--item" && i + 1 < args.size()) {
            if (!ArgNumber(args[++i], &item) || item > 0xFFFFFFFEu) {
                return Usage("--item takes a chain number");
            }
            haveItem = true;
        } else if (args[i] == "--chain" && (command == "delete" || command == "merge")) {
            chain = true;
        } else if (index.empty()) {
            index = args[i];
        } else if (command == "label" && !haveLabel) {
            label = args[i];
            haveLabel = true;
        } else {
            return Usage(("unexpected '" + args[i] + "'").c_str());
        }
    }
    if (index.empty() || !haveItem || (command == "label") != haveLabel) {
        return Usage("the index file and --item N are needed (and the text for label)");
    }
    if (label.size() >= _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO::kLabelSize) {
        return Usage("the label is too long");
    }
    Engine engine;
    if (!engine.Start()) {
        return 1;
    }
    // With a cut, the images' writes count as changes too.
    std::unique_ptr<dedup::HookedFileIo> files;
    api::IInterface* registry = nullptr;
    api::IFileIo* inner = nullptr;
    void* saved = nullptr;
    if (g_cutAfter != 0) {
        VD_Arc::VD_Arc_SetIndexFileStepHook([] { Count(); });
        inner = GetEngineFileService();
        if (inner != nullptr) {
            files = std::make_unique<dedup::HookedFileIo>(inner, &g_hook);
            SetEngineFileService(files.get());
            registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
            if (registry != nullptr) {
                saved = registry->QueryInterface(api::kSvcFileIo);
                registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(files.get()));
            }
        }
    }
    auto rec = std::make_unique<_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO>();
    auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(rec->raw);
    uint32_t act = 0;
    std::string target = index;
    if (command == "delete") {
        act = 857;
        rec->set_u32(rec->kOffChainIndex, uint32_t(item));
    } else {
        act = command == "merge" ? 858 : command == "label" ? 860 : 859;
        if (uint32_t r = ItemPath(index, uint32_t(item), &target); r != 0) {
            return Fail(r, command.c_str());
        }
    }
    if (target.size() >= sizeof selector->location.path) {
        return Usage("the index path is too long");
    }
    std::memcpy(selector->location.path, target.data(), target.size());
    rec->set_u32(rec->kOffWholeChain, chain ? 1 : 0);
    rec->set_u32(rec->kOffPin, command == "pin" ? 1 : 0);
    rec->SetText(rec->kOffLabel, rec->kLabelSize, label);
    const uint32_t r = stubAct(0, act, rec->raw, sizeof rec->raw);
    if (files) {
        if (registry != nullptr) {
            registry->SaveInterface(api::kSvcFileIo, saved);
        }
        SetEngineFileService(inner);
    }
    VD_Arc::VD_Arc_SetIndexFileStepHook(nullptr);
    if (g_cutAfter != 0) {
        // What a sweep over the cuts needs to know of an uncut run.
        std::printf("changes %llu\n", static_cast<unsigned long long>(g_changes));
    }
    if (r != 0) {
        return Fail(r, command.c_str());
    }
    std::printf("%s %s item %llu\n", command.c_str(), index.c_str(),
                static_cast<unsigned long long>(item));
    return 0;
}

}  // namespace orvvdarc
