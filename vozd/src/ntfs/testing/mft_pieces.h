// A test fixture the NTFS driver's tests and the engine's share: $MFT grown
// in many pieces, as Windows leaves a volume whose MFT grew into scattered
// free clusters, so that record 0 holds an attribute list and an extension
// record carries the rest of $MFT's runs.
#pragma once

#include <cstdint>
#include <string>

#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "vozd/api/wnd_bitmap.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace ntfs_testing {

// Mounts the volume on `device` and grows $MFT `pieces` times by one
// record's clusters, leaving as many clusters out between the pieces. False,
// with the reason, when it could not be done.
inline bool FragmentMftIntoExtensions(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                      api::IBaseStringManager* strings, uint32_t pieces,
                                      std::string* why) {
    auto* v =
        static_cast<VOZD::CFileSystemNtfs*>(VOZD::CreateFsNtfs(mm, strings, nullptr, nullptr));
    if (v == nullptr) {
        *why = "no volume object";
        return false;
    }
    api::IDeviceRWBlock* devices[1] = {device};
    bool ok = v->Init(devices, 1, 0, nullptr) == api::kOk;
    if (!ok)
        *why = "the volume does not mount";
    const uint32_t piece = v->m_ClustersPerRecord != 0 ? v->m_ClustersPerRecord : 1;
    uint32_t at = 16;
    while (ok && at + 2 * piece * pieces < v->m_TotalClusters &&
           !v->m_ClusterBitmap->IsFree(at, 2 * piece * pieces))
        ++at;
    for (uint32_t i = 0; ok && i < pieces; ++i, at += 2 * piece) {
        // The growth itself may take a cluster ahead (the record bitmap,
        // the attribute list): the next piece starts past it.
        while (at + piece < v->m_TotalClusters && !v->m_ClusterBitmap->IsFree(at, piece))
            ++at;
        if (at + piece >= v->m_TotalClusters) {
            *why = "no free clusters for piece " + std::to_string(i);
            ok = false;
        } else {
            v->m_ClusterBitmap->SetZone(at, piece);
            if (v->ResizeMft(1) != api::kOk || v->Flush(false) != api::kOk) {
                *why = "MFT growth " + std::to_string(i) + " failed";
                ok = false;
            }
        }
    }
    v->Destroy();
    return ok;
}

}  // namespace ntfs_testing
