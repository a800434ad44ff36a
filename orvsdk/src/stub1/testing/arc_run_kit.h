// The records the backup and restore tests hand the archive object: a
// backup record of an archive file, and the object opened over an archive
// for its restore.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "stub1/act_records.h"
#include "stub1/arc/arc.h"

namespace arcrun {

// A backup record of an archive at `path`: level 6, one volume, `flags`.
inline std::vector<uint8_t> BackupRecord(const std::string& path, uint32_t flags = 0) {
    std::vector<uint8_t> r(_BACKUP_INFO::kSize + path.size() + 1, 0);
    rec::StoreLe32(r.data(), uint32_t(r.size()));
    rec::StoreLe32(r.data() + _BACKUP_INFO::kOffBackupFlags, flags);
    rec::StoreLe32(r.data() + _BACKUP_INFO::kOffCompressionLevel, 6);
    rec::StoreLe32(r.data() + _BACKUP_INFO::kOffSplitSize, 0xFFFFFFFF);
    std::memcpy(r.data() + _BACKUP_INFO::kOffArchive, path.c_str(), path.size() + 1);
    return r;
}

// The archive object made over the archive file at `path`; Create's result.
inline uint32_t CreateOver(CNewArchive* arc, const std::string& path) {
    imgref_* ref = CreateEmptyRef3("", path.c_str(), ARCHIV_GUID{}, 0, nullptr);
    const uint32_t r = arc->Create(nullptr, ref, nullptr, nullptr);
    std::free(ref);
    return r;
}

// The restore record asking for `options` and the fitting `fit`.
inline void SetRestoreRecord(CNewArchive* arc, uint32_t options = 0, uint16_t fit = 0) {
    _RESTORE_INFO rec;
    std::memset(rec.raw, 0, sizeof rec.raw);
    rec.set_u32(_RESTORE_INFO::kOffRecordLength, uint32_t(sizeof rec.raw));
    rec.set_u32(_RESTORE_INFO::kOffRestoreOptions, options);
    rec.set_u16(_RESTORE_INFO::kOffRestoreFlags, fit);
    arc->SetRestoreInfo(&rec);
}

}  // namespace arcrun
