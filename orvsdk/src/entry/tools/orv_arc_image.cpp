#include "entry/tools/orv_arc_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"
#include "stub1/vhd_archive.h"

namespace orvarc {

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
