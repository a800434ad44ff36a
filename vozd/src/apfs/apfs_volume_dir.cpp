// "Vozd_Volumes": the volumes after the first one as folders of the first
// volume's root. Nothing in it can change.
#include <cstring>

#include "vozd/src/apfs/apfs_dir.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfs_volume_dir";
// Size of the name field in the volume superblock; VolumeName never looks further than this.
constexpr uint32_t kVolumeNameBytes = 256;

}  // namespace

// --- CApfsVolumeNumerator ----------------------------------------------------

Result CApfsVolumeNumerator::Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode,
                                  uint8_t maskKind, const void* mask, uint32_t maskLength) {
    // A failure of the base Init returns before the position and the search flags are reset, so
    // the cursor is ready only after kOk.
    m_pFs = fs;
    m_pVol = nullptr;
    m_pTree = nullptr;
    m_usable = false;
    const Result rc = CUnixEnumerator::Init(fs, options, inode, maskKind, mask, maskLength);
    if (rc != api::kOk) {
        return rc;
    }
    m_position = 0;
    m_finished = false;
    m_looked = false;
    return api::kOk;
}

// The position counts entries already given, so 0 starts at volume 1. All bits set marks the end
// of the listing.
void CApfsVolumeNumerator::SetPosition(uint64_t position) {
    m_finished = position == ~uint64_t{0};
    m_position = position;
    m_restart = 0;
}

Result CApfsVolumeNumerator::SetNewEntry(uint64_t, const char*, uint32_t, uint8_t) {
    return api::kErrNotSupported;
}

// The result points into the volume's superblock buffer and is not a copy, so it lasts only as
// long as that buffer. The length leaves out the terminator and is 256 when there is none.
const char* CApfsVolumeNumerator::VolumeName(uint32_t index, uint32_t* length) const {
    const CApfsSuperBlock* super = Container();
    const CApfsVolumeSb* vol = super != nullptr ? super->Volume(index) : nullptr;
    if (vol == nullptr || vol->SuperBlock() == nullptr) {
        *length = 0;
        return nullptr;
    }
    const char* name = reinterpret_cast<const char*>(vol->SuperBlock() + kApsbName);
    const void* end = std::memchr(name, 0, kVolumeNameBytes);
    *length = end != nullptr ? uint32_t(static_cast<const char*>(end) - name) : kVolumeNameBytes;
    return name;
}

// Success is reported as kErrExists and the end as kErrNotFound, so callers must not test for kOk.
// Without a mask, each call gives the next volume; with one, a single lookup by name is made.
Result CApfsVolumeNumerator::FindEntry(FileInfo* info) {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const CApfsSuperBlock* super = Container();
    const uint32_t volumes = super != nullptr ? super->VolumesInUse() : 0;
    uint32_t index = 0;
    if (MatchAll()) {
        // With three volumes, positions 0 and 1 give volumes 1 and 2, and position 2 ends the
        // listing. The flag is tested first because the end position plus 1 wraps to 0 and would
        // pass the second test.
        if (m_finished || m_position + 1 >= volumes) {
            m_finished = true;
            return api::kErrNotFound;
        }
        index = uint32_t(m_position + 1);
    } else {
        // A name lookup gives one answer at most, so a second call ends the search.
        if (m_looked) {
            return api::kErrNotFound;
        }
        m_looked = true;
        // Starts at 1, which leaves index 0 free to mean no match. Names must agree in length and
        // in every byte; if several volumes share a name, the last one is taken.
        for (uint32_t i = 1; i < volumes; ++i) {
            uint32_t n = 0;
            const char* name = VolumeName(i, &n);
            if (name != nullptr && n == MaskLength() && std::memcmp(name, Mask(), n) == 0) {
                index = i;
            }
        }
        if (index == 0) {
            return api::kErrNotFound;
        }
    }
    uint32_t n = 0;
    const char* name = VolumeName(index, &n);
    if (name == nullptr) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // A name can take all 256 bytes, so info->name needs room for 257 with the terminator.
    std::memcpy(info->name, name, n);
    info->name[n] = 0;
    info->nameLength = uint16_t(n);
    info->nameKind = kNameUtf8;
    // The id combines the volume's index with this folder's id, so entries differ even when
    // volumes share a name.
    info->objectId = MakeId(index, kVolumesDirId);
    info->attributes = kAttrDirectory;
    // The position moves on only after the entry is filled; an error above leaves it on the same
    // volume.
    if (MatchAll()) {
        ++m_position;
    }
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(32, 8, "Found: '%.*s' (volume %u)", int(n), name, unsigned(index));
    }
    return api::kErrExists;
}

// --- CApfsVolumeDir ----------------------------------------------------------

Result CApfsVolumeDir::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t kind,
                            const void* name, uint32_t length) {
    const Result rc = CUnixDir::Init(id, parent, inode, kind, name, length);
    if (rc != api::kOk && m_pVolume->GetLog() != nullptr) {
        m_pVolume->GetLog()->Error(int32_t(rc), kSource, uint64_t(__LINE__));
    }
    return rc;
}

// The cursor is stored in out before its own Init runs, so the caller holds it even when the
// returned code is an error. Without an inode from the caller, the folder's own is used.
Result CApfsVolumeDir::InitEnumerator(uint64_t options, CUnixEnumerator** out,
                                      CUnixInode* inode) const {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    auto* cursor = new (m_pMM) CApfsVolumeNumerator(m_pMM);
    *out = cursor;
    if (cursor == nullptr) {
        return api::kErrNoMemory;
    }
    return cursor->Init(m_pVolume, options, inode != nullptr ? inode : m_pInode, 0, nullptr, 0);
}

Result CApfsVolumeDir::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    // Cleared first, so fields that the fill step does not set read as zero.
    std::memset(info, 0, sizeof(*info));
    FillVolumesDirEntry(m_pVolume->GetTimeSource(), info);
    return api::kOk;
}

Result CApfsVolumeDir::SetObjectInfo(const FileInfo*, uint32_t) {
    return api::kErrNotSupported;
}

uint64_t CApfsVolumeDir::GetObjectID() const {
    return kVolumesDirId;
}

// The folder has one parent, the root directory; any index above 0 gives all bits set, meaning no
// further parent.
uint64_t CApfsVolumeDir::GetParentID(uint32_t index) const {
    return index == 0 ? kRootDirOid : ~uint64_t{0};
}

// There is nothing to write. With close set the object is destroyed, so the caller must not use it
// afterwards.
Result CApfsVolumeDir::Flush(bool close) {
    if (close) {
        Destroy();
    }
    return api::kOk;
}

// No extended attributes is a valid answer: the call succeeds with length 0, while GetEa for any
// name gives kErrNotFound.
Result CApfsVolumeDir::ListEa(void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kOk;
}

Result CApfsVolumeDir::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotFound;
}

Result CApfsVolumeDir::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

Result CApfsVolumeDir::Create(uint8_t, const void*, uint32_t, uint16_t, uint32_t, uint32_t,
                              const void*, uint32_t, CFSObject**) {
    return api::kErrNotSupported;
}

Result CApfsVolumeDir::CreateDir(uint8_t, const void*, uint32_t, CDir** out) {
    // Cleared before the refusal, so the caller is not left with an old pointer.
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}

Result CApfsVolumeDir::CreateFile(uint8_t, const void*, uint32_t, CFile** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}

Result CApfsVolumeDir::Unlink(uint8_t, const void*, uint32_t, CFSObject*) {
    return api::kErrNotSupported;
}

Result CApfsVolumeDir::Link(CFSObject*, uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}

Result CApfsVolumeDir::Rename(uint8_t, const void*, uint32_t, CFSObject*, CDir*, const void*,
                              uint32_t) {
    return api::kErrNotSupported;
}

Result CApfsVolumeDir::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    const CApfsSuperBlock* super = Container();
    const uint32_t volumes = super != nullptr ? super->VolumesInUse() : 0;
    if (empty != nullptr) {
        *empty = false;
    }
    // The first volume is not listed, so three volumes count as two folders. The test for 0 keeps
    // the unsigned subtraction from wrapping when there is no container.
    if (dirs != nullptr) {
        *dirs = volumes > 0 ? volumes - 1 : 0;
    }
    if (files != nullptr) {
        *files = 0;
    }
    return api::kOk;
}

}  // namespace VOZD::apfs
