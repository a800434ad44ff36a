// Deleting archives, removal from the list of open archives, snapshot
// storages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "arcdir/arcdir_table.h"
#include "archive/imgref.h"
#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "entry/arc/arc_handles.h"
#include "entry/stub1man.h"
#include "fb/fb_arch_info.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace {

namespace AD = ArchiveDirectory;
using H = _GET_ARC_HANDLE_INFO;

// The length DoFileDelete takes with its record.
constexpr uint32_t kFileDeleteMode = 8;
// The name of the marker file that makes a folder a snapshot storage; it
// holds the storage's 38-character identifier.
constexpr const char kStorageMarker[] = "{64DA3D05-17A6-474b-8E36-2570A2FA7B7B}";
constexpr size_t kStorageIdLength = 38;

struct RefFree {
    void operator()(imgref_* r) const { std::free(r); }
};

AD::ARC_GUID Split(uint64_t guid) {
    AD::ARC_GUID g;
    g.low = uint32_t(guid);
    g.high = uint32_t(guid >> 32);
    return g;
}

uint64_t Join(const AD::ARC_GUID& g) {
    return uint64_t(g.high) << 32 | g.low;
}

}  // namespace

uint32_t CStubMan::Vbf_ArcDeleteArchive(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr || length < H::kSize) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto* rec = static_cast<H*>(record);
    const uint32_t declared = rec->u32(H::kOffRecordLength);
    if (declared < H::kSize || declared > length) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::string indexName, arcName;
    ArcRecordNames(record, declared, &indexName, &arcName);
    const std::string& name = !indexName.empty() ? indexName : arcName;
    const uint64_t handle = rec->u64(H::kOffHandle);
    const uint64_t partHandle = rec->u64(H::kOffPartitionHandle);
    CPartition* part = nullptr;
    if (partHandle != 0 && handle == 0) {
        uint32_t e = 0;
        part = GetStubObj<CPartition>(this, partHandle, nullptr, &e, 0, nullptr);
        if (part == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
    }
    char password[H::kPasswordSize];
    rec->Text(H::kOffPassword, sizeof password, password);
    const char* pw = password[0] != '\0' ? password : nullptr;

    // The password goes to the file-level backup layer as its own argument,
    // never inside the name that its logs may show.
    void* fbInfo = nullptr;
    uint32_t r = GetFBInfo(name.c_str(), pw, &fbInfo);
    if (r == 0 && fbInfo != nullptr) {
        explicit_bzero(password, sizeof password);
        r = DoFileDelete(fbInfo, kFileDeleteMode);
        FB::FreeFBArchInfo(static_cast<FB::FB_ARCH_INFO*>(fbInfo));
        return r;
    }
    FB::FreeFBArchInfo(static_cast<FB::FB_ARCH_INFO*>(fbInfo));
    if (r == kArcErrWrongPassword) {
        explicit_bzero(password, sizeof password);
        return r;
    }

    CArchive* archive = nullptr;
    uint64_t freed = 0;
    if (handle != 0) {
        archive = ArcFromHandle(handle);
        explicit_bzero(password, sizeof password);
        if (archive == nullptr) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        if (m_writeEnable == 0) {
            // Planned only: nothing is deleted while writes are off.
            return 0;
        }
        freed = archive->GetOverallSize(1);
        r = archive->DeleteArchive(0);
    } else {
        std::unique_ptr<imgref_, RefFree> ref(
            CreateEmptyRef3(indexName.c_str(), arcName.c_str(), 0, 0, nullptr));
        if (!ref) {
            explicit_bzero(password, sizeof password);
            return ORV_ERROR(api::kEngNoMemory);
        }
        _NetCredentials credentials{};
        std::memcpy(&credentials, rec->raw + H::kOffCredentials, sizeof credentials);
        ObjID_tag holder{};
        if (part != nullptr) {
            part->GetID(&holder);
            ref->media = kRefLocPartition;
            ref->holder = holder;
        }
        archive =
            Vbf_ArcGetHandle(part != nullptr ? &holder : nullptr, ref.get(), pw, &credentials, 1);
        explicit_bzero(password, sizeof password);
        if (archive == nullptr) {
            return ORV_ERROR(GetLastError() != 0 ? GetLastError() : uint32_t(api::kEngBadArchive));
        }
        if (m_writeEnable == 0) {
            return 0;
        }
        if (archive->Open(0, 0) == 0) {
            freed = archive->GetOverallSize(1);
            archive->Close(0);
            r = archive->DeleteArchive(0);
        } else {
            // An archive that does not open is deleted by its files' names:
            // nothing is known of the space it took.
            r = archive->DeleteArchive(1);
        }
        rec->set_u64(H::kOffHandle, archive->GetHandle());
    }
    if (r != 0) {
        return r;
    }
    // The freed space has no field in the partition record here; it is
    // logged for the operation log.
    logprintfp("Archive deleted: %s (%llu bytes)\n",
               CArchive::arcFilterCredentials(arcName.empty() ? name.c_str() : arcName.c_str()),
               static_cast<unsigned long long>(freed));
    // A deleted archive is no open archive any more: its handle would name
    // files that are gone.
    if (m_pArcList != nullptr && m_pArcList->Present(archive)) {
        m_pArcList->DelArcFromList(archive);
    }
    rec->set_u64(H::kOffHandle, 0);
    return 0;
}

uint32_t CStubMan::Vbf_ArcDeleteFromList(uint64_t archiveGuid, const char* fileName) {
    if (m_pArcList == nullptr) {
        return 0;
    }
    if (archiveGuid != 0) {
        AD::IArchiveTable* table = AD::getArchiveTable();
        AD::IsArcGUID children(Split(archiveGuid), AD::ParentID);
        AD::PredicateList predicates;
        predicates.push_back(&children);
        if (table->select_(predicates) == AD::kOk) {
            std::vector<uint64_t> ids;
            for (AD::CTableRow* row : table->selection()) {
                AD::ARC_GUID g;
                if (row != nullptr && row->fieldAsGUID(AD::ArchiveID, g)) {
                    ids.push_back(Join(g));
                }
            }
            for (uint64_t id : ids) {
                if (CArchive* child = m_pArcList->GetArcHandleByGUID(id)) {
                    m_pArcList->DelArcFromList(child);
                }
            }
        }
    }
    CArchive* archive = archiveGuid != 0 ? m_pArcList->GetArcHandleByGUID(archiveGuid) : nullptr;
    if (archive == nullptr && fileName != nullptr && fileName[0] != '\0') {
        archive = m_pArcList->GetArcHandleByFilename(fileName);
    }
    return archive != nullptr ? m_pArcList->DelArcFromList(archive) : 0;
}

uint32_t CStubMan::Vbf_RegisterDBHStorage(void* record, size_t length, _STUBACTION* pending) {
    using S = _SNAPSHOT_STORAGE_INFO;
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < S::kSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    if (pending != nullptr) {
        PrepareStubActForCommit(pending);
    }
    auto* rec = static_cast<S*>(record);
    const size_t declared = rec->u32(S::kOffRecordLength);
    const size_t end = declared >= S::kSize && declared <= length ? declared : length;
    const std::string folder(rec->TextView(S::kOffDirName, end - S::kOffDirName));
    if (folder.empty() || folder.find("..") != std::string::npos) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* id = reinterpret_cast<const ObjID_tag*>(rec->raw + S::kOffPartitionId);
    uint32_t e = 0;
    CPartition* part =
        GetStubObj<CPartition>(this, rec->u64(S::kOffPartitionHandle), id, &e, 0, nullptr);
    if (part == nullptr) {
        return ORV_ERROR(e != 0                ? e
                         : GetLastError() != 0 ? GetLastError()
                                               : uint32_t(api::kEngPartNotValid));
    }
    const bool writes = m_writeEnable != 0;
    std::string path = folder;
    if (path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    path += kStorageMarker;
    // The marker is written through the engine's own file access to the
    // volume: a record's text never becomes a path of the host, and the
    // file lands on the volume whether or not the system mounts it.
    std::unique_ptr<CNAFile> file(CreateOrvVozdFile(part, writes ? 0 : 1));
    if (!file) {
        if (!writes) {
            return 0;
        }
        return ORV_ERROR(part->GetLastError() != 0 ? part->GetLastError()
                                                   : uint32_t(api::kEngBadParam));
    }
    uint32_t r = 0;
    if (file->OpenCreateFile(path.c_str(), kNaOpenExisting, writes ? kNaReadWrite : kNaRead, 0) ==
        0) {
        if (!writes) {
            char text[kStorageIdLength] = {};
            if (file->ReadFile(text, kStorageIdLength) == 0) {
                std::memcpy(rec->raw + S::kOffGuid, text, kStorageIdLength);
                rec->raw[S::kOffGuid + kStorageIdLength] = 0;
            }
        }
        file->CloseFile();
        return 0;
    }
    if (!writes) {
        return 0;
    }
    if (file->InternalMakeDir(path.c_str(), 1) != 0 ||
        file->OpenCreateFile(path.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        return ORV_ERROR(api::kEngWrite);
    }
    if (file->WriteFile(rec->raw + S::kOffGuid, kStorageIdLength) != 0) {
        r = ORV_ERROR(api::kEngWrite);
    }
    if (file->CloseFile() != 0 && r == 0) {
        r = ORV_ERROR(api::kEngWrite);
    }
    return r;
}
