// dedup IMG --base F --data D [--target OUT] [--result-index I]
//       [--previous-index I] [--no-index] [--level 0-3]: the volume's file
//   blocks into the repository (update mode), the base saved; OUT gets the
//   volume without the deduplicated data, I the tree with the block ids.
// dedup-files IMG --base F --data D --result-index I [--previous-index I]
//       [--force]: the same through the mounted file system; prints the
//   state word (bit 0: nothing changed, so no index unless --force).
// Both print the repository's four counters. A result index is written
// beside its place and renamed over it once whole, so that a cut leaves
// the earlier index as it was.
#include <cstdio>

#include "ite/dedup.h"
#include "orv_copy_common.h"
#include "orv_copy_dedup_svc.h"

namespace orvcopy {

namespace {

// An index file written beside its place and renamed over it when whole.
class ResultIndex {
public:
    ~ResultIndex() {
        if (file != nullptr)
            file->Destroy();
        if (!m_committed && !m_tmp.empty())
            unlink(m_tmp.c_str());
    }
    bool Open(Services& services, const std::string& path) {
        m_path = path;
        m_tmp = path + ".part";
        if (!m_image.Open(m_tmp, true, true))
            return false;
        return ite::ITE_GetIndexFile(services.registry, m_image.device, ite::kIndexAppend, &file) ==
               api::kOk;
    }
    // Whether anything was written into it.
    bool Written() const { return m_image.device->GetNumberOfBytes() != 0; }
    api::Result Commit() {
        if (fsync(m_image.fd) != 0 || rename(m_tmp.c_str(), m_path.c_str()) != 0)
            return api::kErrWrite;
        m_committed = true;
        return api::kOk;
    }
    api::IIndexFile* file = nullptr;

private:
    Image m_image;
    std::string m_path, m_tmp;
    bool m_committed = false;
};

class ReadIndex {
public:
    ~ReadIndex() {
        if (file != nullptr)
            file->Destroy();
    }
    bool Open(Services& services, const std::string& path) {
        return m_image.Open(path, false) &&
               ite::ITE_GetIndexFile(services.registry, m_image.device, ite::kIndexRead, &file) ==
                   api::kOk;
    }
    api::IIndexFile* file = nullptr;

private:
    Image m_image;
};

struct DedupArgs {
    std::vector<std::string> positional;
    DedupOptions repository;
    std::string target, resultIndex, previousIndex;
    bool noIndex = false, force = false;
};

bool ParseDedupArgs(std::vector<std::string> args, bool files, DedupArgs* a) {
    std::string bad;
    if (!TakeDedupOptions(&args, &a->repository, &bad) || (files && a->repository.level >= 0))
        return false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        const bool hasValue = i + 1 < args.size();
        if (s == "--result-index" && hasValue) {
            a->resultIndex = args[++i];
        } else if (s == "--previous-index" && hasValue) {
            a->previousIndex = args[++i];
        } else if (!files && s == "--target" && hasValue) {
            a->target = args[++i];
        } else if (!files && s == "--no-index") {
            a->noIndex = true;
        } else if (files && s == "--force") {
            a->force = true;
        } else if (!s.empty() && s[0] == '-') {
            return false;
        } else {
            a->positional.push_back(s);
        }
    }
    return a->positional.size() == 1 && (!files || !a->resultIndex.empty());
}

}  // namespace

int CmdDedup(const std::vector<std::string>& args) {
    DedupArgs a;
    if (!ParseDedupArgs(args, false, &a)) {
        std::fprintf(stderr,
                     "usage: orv_copy dedup IMG --base F --data D [--target OUT] "
                     "[--result-index I] [--previous-index I] [--no-index] [--level 0-3]\n");
        return 1;
    }
    Image source, target;
    if (!source.Open(a.positional[0], false))
        return 1;
    if (!a.target.empty()) {
        if (!target.Open(a.target, true, true))
            return 1;
        const uint64_t size = source.device->GetNumberOfBytes();
        if (ftruncate(target.fd, off_t(size)) != 0)
            return Fail(a.target.c_str(), api::kErrWrite);
        delete target.device;
        target.device = new ImageDevice(target.fd, size, true);
    }
    Services services;
    ReadIndex previous;
    if (!a.previousIndex.empty() && !previous.Open(services, a.previousIndex))
        return Fail("dedup: --previous-index", api::kErrRead);
    ResultIndex result;
    if (!a.resultIndex.empty() && !result.Open(services, a.resultIndex))
        return Fail("dedup: --result-index", api::kErrWrite);
    DedupSession session(services);
    if (api::Result r = session.Open(true, a.repository); r != api::kOk)
        return Fail("dedup: the repository", r);
    api::Result r = ite::ITE_FBDedupVolume(services.registry, source.device, previous.file, nullptr,
                                           result.file, target.device,
                                           a.noIndex ? ite::kDedupNoTargetIndex : 0u, 1, nullptr);
    if (r != api::kOk)
        return Fail("dedup", r);
    // The base goes first: an index never names blocks a saved base lacks.
    if (r = session.Save(); r != api::kOk)
        return Fail("dedup: saving the base", r);
    PrintDedupStat(session.Stat());
    if (target.device != nullptr && fsync(target.fd) != 0)
        return Fail("dedup: --target", api::kErrWrite);
    if (result.file != nullptr && (r = result.Commit()) != api::kOk)
        return Fail("dedup: --result-index", r);
    return 0;
}

int CmdDedupFiles(const std::vector<std::string>& args) {
    DedupArgs a;
    if (!ParseDedupArgs(args, true, &a)) {
        std::fprintf(stderr,
                     "usage: orv_copy dedup-files IMG --base F --data D --result-index I "
                     "[--previous-index I] [--force]\n");
        return 1;
    }
    Image source;
    if (!source.Open(a.positional[0], false))
        return 1;
    Services services;
    ReadIndex previous;
    if (!a.previousIndex.empty() && !previous.Open(services, a.previousIndex))
        return Fail("dedup-files: --previous-index", api::kErrRead);
    ResultIndex result;
    if (!result.Open(services, a.resultIndex))
        return Fail("dedup-files: --result-index", api::kErrWrite);
    Mounted volume(services);
    if (api::Result r = volume.Mount(source.device, 0); r != api::kOk)
        return Fail("dedup-files: mount", r);
    DedupSession session(services);
    if (api::Result r = session.Open(true, a.repository); r != api::kOk)
        return Fail("dedup-files: the repository", r);
    uint32_t state = 0;
    api::Result r = ite::ITE_FBDedupFiles(services.registry, volume.Fs(), previous.file,
                                          result.file, a.force ? ite::kDedupFilesForceSave : 0u, 1,
                                          nullptr, nullptr, 0, nullptr, &state);
    if (r != api::kOk)
        return Fail("dedup-files", r);
    std::printf("state 0x%x\n", state);
    if ((state & ite::kDedupFilesUnopened) != 0)
        std::fprintf(stderr,
                     "orv_copy: dedup-files: some files could not be opened and keep "
                     "their data\n");
    if (r = session.Save(); r != api::kOk)
        return Fail("dedup-files: saving the base", r);
    PrintDedupStat(session.Stat());
    // Unchanged and not forced: the earlier index stays.
    if (result.Written() && (r = result.Commit()) != api::kOk)
        return Fail("dedup-files: --result-index", r);
    return 0;
}

}  // namespace orvcopy
