/*
 * Tells VHD and VHDX images from other files and turns one partition of such an image into an
 * archive object. ImageServices lends or builds the service registry through which host files are
 * reached: Start looks for the process's registry first and makes a private one if there is none.
 * A command without an engine calls Start before ImagePartitionArchive and keeps the object until
 * its archives are gone, because the destructor withdraws the file service.
 */
#include "entry/tools/orv_arc_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/host_file_io.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "runtime/services.h"
#include "stub1/arc/arc.h"
#include "stub1/vhd_archive.h"

namespace orvarc {

struct ImageServices::State final : IServiceOwner {
    ~State() {
        // The file service is a member, destroyed only after this body ends, so the registries
        // must let go of it first. Our own registry goes before the memory manager it was created
        // with. After a lend, the other pointers are still null and their steps are skipped.
        if (lent != nullptr) {
            lent->SaveInterface(api::kSvcFileIo, nullptr);
        }
        if (owner) {
            SetServiceOwner(nullptr);
        }
        if (registry != nullptr) {
            registry->Destroy();
        }
        if (mm != nullptr) {
            mm->Release();
        }
        if (log != nullptr) {
            log->Release();
        }
    }
    api::IInterface* Registry() override { return registry; }

    core::TLog* log = nullptr;
    core::TMemMgr* mm = nullptr;
    api::UInterface* registry = nullptr;
    core::HostFileIo files;
    bool owner = false;
    // A registry of the process that had no file service got ours.
    api::IInterface* lent = nullptr;
};

ImageServices::ImageServices() = default;
ImageServices::~ImageServices() = default;

bool ImageServices::Start() {
    m_state = std::make_unique<State>();
    if (auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0))) {
        // Lends our file service only if neither the registry nor the engine offers one; otherwise
        // nothing is changed and the destructor withdraws nothing.
        if (registry->QueryInterface(api::kSvcFileIo) == nullptr &&
            GetEngineFileService() == nullptr) {
            registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&m_state->files));
            m_state->lent = registry;
        }
        return true;
    }
    m_state->log = new core::TLog("orv_arc", 0);
    m_state->mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    m_state->registry = api::UInterface::Create(m_state->mm);
    if (m_state->registry == nullptr) {
        // The reset runs ~State, which releases the manager and the log; owner is still false, so
        // the service owner is left alone.
        m_state.reset();
        return false;
    }
    m_state->registry->SaveInterface(api::kSvcMemoryManager,
                                     static_cast<api::IMemoryManager*>(m_state->mm));
    m_state->registry->SaveInterface(api::kSvcLog, static_cast<api::ILog*>(m_state->log));
    m_state->registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&m_state->files));
    SetServiceOwner(m_state.get());
    m_state->owner = true;
    return true;
}

bool IsDiskImage(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char head[8] = {};
    char foot[8] = {};
    bool found = std::fread(head, 1, sizeof head, f) == sizeof head &&
                 (std::memcmp(head, "vhdxfile", 8) == 0 || std::memcmp(head, "conectix", 8) == 0);
    // A fixed VHD has its footer only at the end.
    if (!found && std::fseek(f, -512, SEEK_END) == 0) {
        found = std::fread(foot, 1, sizeof foot, f) == sizeof foot &&
                std::memcmp(foot, "conectix", 8) == 0;
    }
    std::fclose(f);
    return found;
}

uint32_t ImagePartitionArchive(CModelRoot* manager, const std::string& path, uint32_t part,
                               CArchive** out, uint64_t* handle) {
    // SetPartNumber takes a signed 32-bit number, so 0x80000000 and above would turn negative.
    if (out == nullptr || part > 0x7FFFFFFF) {
        return api::kEngBadParam;
    }
    *out = nullptr;
    if (handle != nullptr) {
        *handle = 0;
    }
    std::unique_ptr<imgref_, decltype(&std::free)> ref(CreateEmptyRef(path.c_str()), &std::free);
    if (!ref) {
        return api::kEngNoMemory;
    }
    auto archive = std::make_unique<CVhdArchive>(manager, nullptr);
    uint32_t r = archive->Create(nullptr, ref.get(), nullptr, nullptr);
    if (r != 0) {
        return r;
    }
    archive->SetPartNumber(int32_t(part));
    if ((r = archive->Open(0, 0)) != 0) {
        return r;
    }
    archive->Close(1);
    if (CArcList* list = CArcList::Engine()) {
        const uint64_t h = list->Add(archive.get());
        // On failure the unique_ptr still owns the archive and deletes it, and the caller's
        // pointer stays null.
        if (h == 0) {
            return api::kEngNoMemory;
        }
        if (handle != nullptr) {
            *handle = h;
        }
    }
    *out = archive.release();
    return 0;
}

}  // namespace orvarc
