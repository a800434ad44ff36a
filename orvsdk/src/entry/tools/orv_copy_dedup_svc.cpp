// dedup-query INDEX --base F --data D [M]...: checks that the repository
// holds every block the index names (of the files the masks select).
// dedup-rebuild --base F --data D [--level N] [DIR]...: a new base from the
// data folder (repeating data files deleted), or from the data files of
// the folders given, copied into the data folder.
#include "orv_copy_dedup_svc.h"

#include "core/host_file_io.h"
#include "runtime/services.h"
#include "stub1/dedup/write_hooks.h"
#include "stub1/model_root.h"
#include "zodure/layout_ini.h"

#if __has_include("ite/dedup.h")
#include "ite/dedup.h"
#define ORV_COPY_HAS_DEDUP_QUERY 1
#endif

namespace orvcopy {

namespace {

// Each change of the repository counts as a write; a cut comes before the
// change after the last one allowed.
uint32_t CountChange(void*) {
    if (g_cutAfter != 0 && g_writes >= g_cutAfter)
        _exit(99);
    ++g_writes;
    return 0;
}

dedup::WriteHook g_hook{CountChange, nullptr};

CNAFile* HookedFile(const _STUB_FILE_INFO*, bool) {
    CNAFile* inner = CreateArcFile();
    return inner != nullptr ? new dedup::HookedFile(inner, &g_hook) : nullptr;
}

class Owner final : public IServiceOwner {
public:
    api::IInterface* Registry() override { return registry; }
    api::IInterface* registry = nullptr;
};
Owner g_owner;
core::HostFileIo g_hostFiles;
dedup::HookedFileIo g_files(&g_hostFiles, &g_hook);

// The settings the service reads, without a settings file: the defaults
// with the dedup switch on.
void Settle(const DedupOptions& options) {
    t_Layout__& l = CModelRoot::m_Layout;
    if (!CModelRoot::IsLayoutLoaded()) {
        SetLayoutDefaults(&l);
        l.set_u64(layout::kOffOptions64,
                  l.u64(layout::kOffOptions64) | (uint64_t{1} << layout::kLoadedMarkerBit));
    }
    SetLayoutKeyValue(&l, dedup::kKeyUseDedup, 1);
    if (options.level >= 0)
        SetLayoutKeyValue(&l, dedup::kKeyLevel, uint64_t(options.level));
}

void Lend(Services& services) {
    g_owner.registry = services.registry;
    SetServiceOwner(&g_owner);
    services.registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&g_files));
    dedup::SetFileFactory(HookedFile);
}

void TakeBack(Services& services) {
    services.registry->SaveInterface(api::kSvcFileIo, nullptr);
    dedup::SetFileFactory(nullptr);
    SetServiceOwner(nullptr);
    g_owner.registry = nullptr;
}

}  // namespace

bool TakeDedupOptions(std::vector<std::string>* args, DedupOptions* out, std::string* bad) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        const bool hasValue = i + 1 < args->size();
        if (a == "--base" || a == "--data" || a == "--level") {
            if (!hasValue || (*args)[i + 1].empty()) {
                *bad = a;
                return false;
            }
            const std::string& v = (*args)[++i];
            if (a == "--base") {
                out->base = v;
            } else if (a == "--data") {
                out->data = v;
            } else {
                uint64_t level = 0;
                if (!ParseNumber(v.c_str(), &level) || level > 3) {
                    *bad = a;
                    return false;
                }
                out->level = int(level);
            }
        } else {
            rest.push_back(a);
        }
    }
    if (out->base.empty() || out->data.empty()) {
        *bad = out->base.empty() ? "--base" : "--data";
        return false;
    }
    *args = rest;
    return true;
}

DedupSession::DedupSession(Services& services) : m_services(services) {}

DedupSession::~DedupSession() {
    m_services.registry->SaveInterface(api::kSvcDedupServer, nullptr);
    if (m_service != nullptr)
        VOZD_FreeDedupService();
    TakeBack(m_services);
}

api::Result DedupSession::Open(bool update, const DedupOptions& options) {
    Settle(options);
    Lend(m_services);
    const _STUB_FILE_INFO base = dedup::PlainLocator(options.base.c_str());
    const _STUB_FILE_INFO data = dedup::PlainLocator(options.data.c_str());
    const auto level = uint8_t(options.level);
    uint32_t r = 0;
    m_service =
        VOZD_GetDedupService(&r, update, &base, &data, options.level >= 0 ? &level : nullptr);
    if (m_service == nullptr)
        return r != 0 ? r : api::kErrInvalid;
    auto* server = static_cast<api::IFileBlockDedupServer*>(m_service);
    return m_services.registry->SaveInterface(api::kSvcDedupServer, server);
}

api::Result DedupSession::Save() {
    return VOZD_DedupBaseSave();
}

_DEDUP_BASE_STAT DedupSession::Stat() const {
    _DEDUP_BASE_STAT stat{};
    VOZD_GetDedupStat(&stat);
    return stat;
}

void PrintDedupStat(const _DEDUP_BASE_STAT& stat, std::FILE* out) {
    std::fprintf(out, "processed %llu\nadded %llu\nread %llu\ntotal %llu\n",
                 static_cast<unsigned long long>(stat.processed),
                 static_cast<unsigned long long>(stat.added),
                 static_cast<unsigned long long>(stat.read),
                 static_cast<unsigned long long>(stat.total));
}

int CmdDedupQuery(const std::vector<std::string>& args) {
    std::vector<std::string> positional = args;
    DedupOptions options;
    std::string bad;
    if (!TakeDedupOptions(&positional, &options, &bad) || positional.empty() ||
        positional[0].empty() || positional[0][0] == '-') {
        std::fprintf(stderr, "usage: orv_copy dedup-query INDEX --base F --data D [M]...\n");
        return 1;
    }
#ifdef ORV_COPY_HAS_DEDUP_QUERY
    MultiString masks;
    for (size_t i = 1; i < positional.size(); ++i)
        masks.Add(positional[i]);
    Image image;
    if (!image.Open(positional[0], false))
        return 1;
    Services services;
    api::IIndexFile* index = nullptr;
    api::Result r = ite::ITE_GetIndexFile(services.registry, image.device, ite::kIndexRead, &index);
    if (r != api::kOk)
        return Fail("dedup-query: INDEX", r);
    {
        DedupSession session(services);
        r = session.Open(false, options);
        if (r == api::kOk)
            r = ite::ITE_FBDedupQueryBlocks(services.registry, index, 1, masks.Get(), 0, nullptr);
        if (r == api::kOk)
            PrintDedupStat(session.Stat());
    }
    index->Destroy();
    std::fflush(stdout);
    return r == api::kOk ? 0 : Fail("dedup-query", r);
#else
    // The query walks the index with the copy engine's dedup pass, which
    // this build lacks.
    return Fail("dedup-query", api::kErrNotSupported);
#endif
}

int CmdDedupRebuild(const std::vector<std::string>& args) {
    std::vector<std::string> folders = args;
    DedupOptions options;
    std::string bad;
    if (!TakeDedupOptions(&folders, &options, &bad)) {
        std::fprintf(stderr,
                     "usage: orv_copy dedup-rebuild --base F --data D [--level N] [DIR]...\n");
        return 1;
    }
    MultiString paths;
    for (const std::string& f : folders) {
        if (f.empty() || f[0] == '-') {
            std::fprintf(stderr, "orv_copy: dedup-rebuild: %s\n", f.c_str());
            return 1;
        }
        paths.Add(f);
    }
    Settle(options);
    Services services;
    Lend(services);
    const _STUB_FILE_INFO base = dedup::PlainLocator(options.base.c_str());
    const _STUB_FILE_INFO data = dedup::PlainLocator(options.data.c_str());
    const auto level = uint8_t(options.level);
    _DEDUP_BASE_STAT stat{};
    const uint32_t r = VOZD_DedupBaseRebuild(static_cast<const char*>(paths.Get()), &base, &data,
                                             options.level >= 0 ? &level : nullptr, &stat);
    TakeBack(services);
    if (r != 0)
        return Fail("dedup-rebuild", r);
    PrintDedupStat(stat);
    std::fflush(stdout);
    return 0;
}

}  // namespace orvcopy
