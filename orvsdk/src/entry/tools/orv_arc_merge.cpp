// orv_arc merge and rearrange over the machine SIMMAC_ROOT names: the
// archives are taken into the engine's list of open archives and the acts
// do the work. A rearranged archive is written into a folder beside its
// target and moved there only when whole, so that a cut rewrite leaves what
// was there before.
#include "entry/tools/orv_arc_merge.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "entry/stub1man.h"
#include "entry/tools/orv_arc_machine.h"
#include "orv/acts.h"
#include "stub1/arc/arc.h"

namespace {

using orvarc::Absolute;
using orvarc::ArgNumber;
using orvarc::Failed;
using orvarc::kMaxPassword;
using orvarc::MachineRun;
using orvarc::RefFree;

constexpr uint32_t kSplitAlone = 0x400;

int Usage(const char* text) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc merge OUT ARCHIVE... [--password TEXT] [--label TEXT]\n"
                 "       orv_arc rearrange ARCHIVE OUT [--level N] [--split BYTES] [--estimate]\n"
                 "                         [--password TEXT]\n",
                 text);
    return 2;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The archive of that file in the engine's list; its handle, 0 with a
// message.
uint64_t Listed(const std::string& path, const std::string& password) {
    CArcList* list = CArcList::Engine();
    std::unique_ptr<imgref_, RefFree> ref(CreateEmptyRef3("", path.c_str(), 0, 0, nullptr));
    if (list == nullptr || ref == nullptr) {
        Failed("archive list", api::kEngNoMemory);
        return 0;
    }
    CArchive* a = list->GetArcHandle(nullptr, ref.get(),
                                     password.empty() ? nullptr : password.c_str(), nullptr, 0, 0);
    if (a == nullptr) {
        Failed(path.c_str(),
               list->GetLastError() != 0 ? list->GetLastError() : uint32_t(api::kEngBadArchive));
        return 0;
    }
    return list->Add(a);
}

struct Options {
    std::vector<std::string> positional;
    std::string password, label;
    uint64_t level = 6, split = 0;
    bool estimate = false;
};

const char* Parse(int argc, char** argv, bool rearrange, Options* o) {
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--password" && hasValue) {
            o->password = argv[++i];
            if (o->password.empty() || o->password.size() > kMaxPassword) {
                return "--password takes 1 to 13 characters";
            }
        } else if (a == "--label" && hasValue && !rearrange) {
            o->label = argv[++i];
        } else if (a == "--level" && hasValue && rearrange) {
            if (!ArgNumber(argv[++i], 0, &o->level) || o->level > 10) {
                return "--level takes 0 to 10";
            }
        } else if (a == "--split" && hasValue && rearrange) {
            if (!ArgNumber(argv[++i], 0, &o->split) || o->split < (8u << 20)) {
                return "--split takes a size in bytes of 8 MiB or more";
            }
        } else if (a == "--estimate" && rearrange) {
            o->estimate = true;
        } else if (!a.empty() && a[0] == '-') {
            return "unknown option";
        } else {
            o->positional.push_back(a);
        }
    }
    return nullptr;
}

}  // namespace

int OrvArcRearrange(int argc, char** argv) {
    Options o;
    if (const char* why = Parse(argc, argv, true, &o)) {
        return Usage(why);
    }
    if (o.positional.size() != 2) {
        return Usage("rearrange takes ARCHIVE OUT");
    }
    const std::string source = Absolute(o.positional[0]);
    const std::string target = Absolute(o.positional[1]);
    if (!Exists(source)) {
        std::fprintf(stderr, "orv_arc: %s: no such archive\n", source.c_str());
        return 1;
    }
    if (source == target) {
        return Usage("the archive and its rewrite are one file");
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    const uint64_t handle = Listed(source, o.password);
    if (handle == 0) {
        return 1;
    }
    orvarc::StagedBackup stage(target);
    if (!o.estimate) {
        stage.SetOldFiles(orvarc::ArchiveFiles(target, false));
        if (!stage.Prepare()) {
            return 1;
        }
    }
    const std::string& written = o.estimate ? target : stage.Written();
    std::vector<uint8_t> backup = orvarc::BackupRecord(written, o.split != 0 ? kSplitAlone : 0,
                                                       uint32_t(o.level), o.split, "");
    if (o.split == 0) {
        // One volume: the act's normal form of "no split".
        std::memset(&backup[_BACKUP_INFO::kOffSplitSize], 0, 4);
    }
    auto restore = std::make_unique<_RESTORE_INFO>();
    restore->set_u32(_RESTORE_INFO::kOffRecordLength, uint32_t(_RESTORE_INFO::kSize));
    restore->set_u64(_RESTORE_INFO::kOffArchive, handle);
    _REARRANGE_ARCHIVE_INFO request{restore.get(), reinterpret_cast<_BACKUP_INFO*>(backup.data()),
                                    o.estimate ? kRearrangeEstimateOnly : 0};
    const uint32_t r = CStubMan::m_pMan->Vbf_ArcRearrange(&request);
    if (r != 0) {
        if (!o.estimate) {
            stage.Discard();
        }
        return Failed("rearrange", r);
    }
    if (o.estimate) {
        uint64_t bytes = 0;
        std::memcpy(&bytes, &backup[kBackupOffObjectSize], 8);
        std::printf("%" PRIu64 "\n", bytes);
        return 0;
    }
    std::vector<std::string> moved;
    if (!stage.Commit(true, &moved)) {
        return 1;
    }
    // The directory row names the place the archive took.
    orvarc::ArchiveFile out(run.Manager(), target, o.password);
    uint32_t rr = out.Result();
    if (rr == 0 && (rr = out.Get()->Open(0, 0)) == 0) {
        rr = orvarc::RecordRow(out.Get(), target, nullptr);
    }
    if (rr != 0) {
        return Failed("archive directory", rr);
    }
    std::printf("%s: rearranged into %s\n", source.c_str(), target.c_str());
    return 0;
}

int OrvArcMerge(int argc, char** argv) {
    Options o;
    if (const char* why = Parse(argc, argv, false, &o)) {
        return Usage(why);
    }
    if (o.positional.size() < 2) {
        return Usage("merge takes OUT ARCHIVE...");
    }
    const std::string out = Absolute(o.positional[0]);
    if (Exists(out)) {
        std::fprintf(stderr, "orv_arc: %s: the merged archive is there already\n", out.c_str());
        return 1;
    }
    // Written beside its name and moved there only when whole.
    orvarc::StagedBackup stage(out);
    if (!stage.Prepare()) {
        return 1;
    }
    const std::string& written = stage.Written();
    // Index name (none), the merged archive, then the sources.
    std::vector<uint8_t> record(_MERGE_ARCHIVES_INFO::kSize - 1, 0);
    record.push_back(0);
    record.insert(record.end(), written.begin(), written.end());
    record.push_back(0);
    for (size_t i = 1; i < o.positional.size(); ++i) {
        const std::string source = Absolute(o.positional[i]);
        if (!Exists(source)) {
            std::fprintf(stderr, "orv_arc: %s: no such archive\n", source.c_str());
            stage.Discard();
            return 1;
        }
        record.insert(record.end(), source.begin(), source.end());
        record.push_back(0);
    }
    auto put32 = [&record](size_t at, uint32_t v) { std::memcpy(&record[at], &v, 4); };
    put32(_MERGE_ARCHIVES_INFO::kOffRecordLength, uint32_t(record.size()));
    put32(kMergeOffNameCount, uint32_t(o.positional.size()));
    std::memcpy(&record[_MERGE_ARCHIVES_INFO::kOffPassword], o.password.c_str(), o.password.size());
    std::memcpy(&record[_MERGE_ARCHIVES_INFO::kOffLabel], o.label.c_str(),
                std::min<size_t>(o.label.size(), 127));
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    const uint32_t r = CStubMan::m_pMan->Vbf_ArcMerge(record.data(), record.size(), nullptr);
    if (r != 0) {
        stage.Discard();
        return Failed("merge", r);
    }
    std::vector<std::string> moved;
    if (!stage.Commit(true, &moved)) {
        return 1;
    }
    orvarc::ArchiveFile merged(run.Manager(), out, "");
    uint32_t rr = merged.Result();
    if (rr == 0 && (rr = merged.Get()->Open(0, 0)) == 0) {
        rr = orvarc::RecordRow(merged.Get(), out, nullptr);
    }
    if (rr != 0) {
        return Failed("archive directory", rr);
    }
    std::printf("%s: merged %zu archives\n", out.c_str(), o.positional.size() - 1);
    return 0;
}
