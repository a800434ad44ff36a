// Test kit of the index checks: a volume whose maintenance hook records
// the directory entries it is told about, the calling order the checker
// uses for one $I30 index, and the tools' view of a volume.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace ntfs_idx_kit {

using namespace VOZD;
using ntfs_test::FileDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// A mounted volume whose hook keeps the (directory, file) pairs of case 0.
class HookVolume final : public CFileSystemNtfs {
public:
    HookVolume(testing_services::EngineServices& env)
        : CFileSystemNtfs(env.mm, env.strings, nullptr, env.log) {}
    ~HookVolume() override = default;
    // The entry is recorded before the failure test, so the entry on which the hook fails is in
    // the list as well. Codes other than kHookDirEntry go straight to the base class, and entries
    // that do not fail follow them there.
    Result PostProcess(uint32_t code, uint64_t argument) override {
        if (code == kHookDirEntry) {
            // The integer argument carries a pointer to the hook's structure. The two numbers are
            // copied out, so the list does not depend on the structure after the call.
            const auto* h = reinterpret_cast<const NtfsHookDirEntry*>(argument);
            entries.emplace_back(h->dir, h->file);
            if (h->minorError)
                ++minors;
            // With failAfter = 2 the first entry leaves 1, the second 0, and the third makes it -1
            // and returns kErrWrite. It then stays at -1, so the hook fails once and later entries
            // pass.
            if (failAfter >= 0 && --failAfter < 0)
                return api::kErrWrite;
        }
        return CFileSystemNtfs::PostProcess(code, argument);
    }
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    uint32_t minors = 0;
    int failAfter = -1;  // the hook fails after this many entries
};

struct Mount : testing_vol::DriverMount<HookVolume, FileDevice> {
    Mount(testing_services::EngineServices& env, const std::string& image, bool readOnly = false,
          uint64_t writeLimit = ~uint64_t{0})
        : DriverMount(new (env.mm) HookVolume(env), image, 512u, readOnly) {
        // The limit is set before the volume is mounted, so it also holds for anything mounting
        // writes. The default is the largest 64-bit value.
        dev.writeLimit = writeLimit;
        DriverMount::Mount();
    }
};

// A fatal finding can come with result kOk, so a caller has to look at both. The flag changed is
// shared by the steps of CheckDirectory, each of which gets a pointer to it.
struct CheckOutcome {
    Result result = api::kOk;
    bool fatal = false;
    bool changed = false;
};

// Four UTF-16 units without a terminator, which is why the length 4 is passed beside the pointer.
inline const uint16_t kI30[4] = {'$', 'I', '3', '0'};

// The checker's order for one directory: Check, then UpdateModified,
// CheckSort (rebuilding when Check flagged anything) and CheckNames, and
// with fix the flushes.
inline CheckOutcome CheckDirectory(CFileSystemNtfs* vol, uint32_t dir, bool fix,
                                   api::IMessage* sink, const char* label = "d") {
    CheckOutcome out;
    CFileMFTRecord* rec = vol->CreateFileMFTRecord(dir);
    if (rec == nullptr) {
        out.result = api::kErrNoMemory;
        return out;
    }
    CAutoFileMFTRecord holder(rec);
    // A record that already has an image is used as it stands; Init runs for one that has not been
    // loaded yet.
    if (rec->Image() == nullptr && (out.result = rec->Init(dir)) != api::kOk)
        return out;
    const Attribute* root =
        rec->FindAttributeEx(nullptr, nullptr, kAttrIndexRoot, kI30, 4, nullptr, nullptr);
    if (root == nullptr) {
        out.result = api::kErrNotFound;
        return out;
    }
    CIndexName index(vol->Memory(), vol);
    uint64_t lsn = 0;
    out.result = index.Check(rec, root, fix, sink, label, &out.fatal, &out.changed, &lsn);
    // A fatal finding or an index that is not bound ends the run here with result still kOk,
    // before any later step touches the index.
    if (out.result != api::kOk || out.fatal || !index.IsBound())
        return out;
    out.result = index.UpdateModified(sink, fix, label, &out.changed);
    // Changed goes in twice: by value as what Check and UpdateModified have reported so far, and
    // by pointer to take what CheckSort adds.
    if (out.result == api::kOk)
        out.result = index.CheckSort(false, fix, sink, out.changed, label, &out.changed);
    if (out.result == api::kOk)
        out.result = index.CheckNames(fix, sink, true, label, &out.changed);
    // Index, then record, then volume: each flush runs after the one before has succeeded, and
    // result carries the first failure.
    if (out.result == api::kOk && fix) {
        out.result = index.Flush();
        if (out.result == api::kOk)
            out.result = rec->Flush(nullptr, false);
        if (out.result == api::kOk)
            out.result = vol->Flush(false);
    }
    return out;
}

// Names of a directory as ntfsls lists them, with their record numbers.
inline std::map<std::string, uint32_t> ToolNames(const std::string& image,
                                                 const std::string& path) {
    std::map<std::string, uint32_t> names;
    std::string out;
    // A failing ntfsls gives an empty map, the same as a directory without names.
    if (RunShellStdout("ntfsls -i -f -p " + Quote(path) + " " + Quote(image) + " 2>/dev/null",
                       &out) != 0)
        return names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        uint32_t n = 0;
        std::string name;
        // Lines that do not begin with a number are skipped. Blanks between number and name are
        // dropped, while blanks inside the name stay. A name listed twice keeps the later record
        // number.
        if (l >> n) {
            std::getline(l >> std::ws, name);
            if (name != "." && name != "..")
                names[name] = n;
        }
    }
    return names;
}

inline std::string ToolSha(const std::string& image, const std::string& path) {
    std::string out;
    RunShellStdout("ntfscat -f " + Quote(image) + " " + Quote(path) + " 2>/dev/null | sha256sum",
                   &out);
    // The digest is 64 hex digits, and what sha256sum prints after it is cut off. A file ntfscat
    // cannot read still gives a digest, that of whatever came through the pipe.
    return out.substr(0, 64);
}

// The checks are EXPECTs, so one tool's complaint does not keep the next from running. Passing
// resize = false leaves out ntfsresize.
inline void ExpectToolsClean(const std::string& image, bool resize = true) {
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    if (resize) {
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    }
    EXPECT_EQ(0, RunShell("fls -r " + Quote(image) + " >/dev/null", &out)) << out;
}

}  // namespace ntfs_idx_kit
