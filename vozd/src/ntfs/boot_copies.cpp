// The two boot sectors of a volume: sector 0 and its copy in the sector
// after the volume's total sectors (its last sector on a device it fills,
// of 512 to 4096 bytes). A cut between the two writes of a boot sector
// update, a resize cut before it committed, or damage leave them
// different; which one a repair keeps is decided here, never by which one
// was read first.
#include <cstring>

#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

uint64_t CFileSystemNtfs::BackupBootAt(const uint8_t* boot) {
    const NtfsBootFields f = LoadNtfsBoot(boot);
    const unsigned __int128 at = static_cast<unsigned __int128>(f.totalSectors) * f.bytesPerSector;
    return at > UINT64_MAX ? UINT64_MAX : uint64_t(at);
}

bool CFileSystemNtfs::ReadEndBoot(uint8_t* boot, uint64_t* at) {
    api::IDeviceRWBlock* dev = GetDevice();
    const uint64_t end = dev != nullptr ? dev->GetNumberOfBytes() : 0;
    for (uint32_t sector = 512; sector <= 4096; sector *= 2) {
        if (end < 2 * uint64_t{sector})
            break;
        if (dev->ReadBytes(end - sector, boot, 512, 0) != api::kOk)
            continue;
        if (CheckNTFSBoot(boot, false) && NtfsLoad16(boot, ntfs_boot::kBytesPerSector) == sector) {
            *at = end - sector;
            return true;
        }
    }
    if (end < 1024 || dev->ReadBytes(end - 512, boot, 512, 0) != api::kOk)
        return false;
    *at = end - 512;
    return true;
}

Result CFileSystemNtfs::JudgeBootCopies(NtfsBootCopies* c) {
    api::IBaseLog* log = GetLog();
    *c = NtfsBootCopies{};
    api::IDeviceRWBlock* dev = GetDevice();
    if (dev == nullptr)
        return NTFS_FAIL(log, api::kErrNotMounted);
    Result r = dev->ReadBytes(0, c->primary, sizeof(c->primary), 0);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    c->primarySound = BootSectorSound(c->primary);
    const uint64_t end = dev->GetNumberOfBytes();
    if (c->primarySound) {
        // A sound sector 0 says where its copy lies.
        c->backupAt = BackupBootAt(c->primary);
        if (c->backupAt < 512 || c->backupAt > end || end - c->backupAt < sizeof(c->backup))
            return api::kOk;
        r = dev->ReadBytes(c->backupAt, c->backup, sizeof(c->backup), 0);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        c->backupPlace = true;
        // No copy where sector 0 says, but one of the same volume at the
        // device's end that names another size: sector 0's size may be the
        // damage, and the sector it names may hold data. Sector 0 is then
        // the doubtful one and its copy the one at the end.
        uint8_t atEnd[sizeof(c->backup)];
        uint64_t endAt = 0;
        if (!CheckNTFSBoot(c->backup, false) && ReadEndBoot(atEnd, &endAt) &&
            endAt != c->backupAt && CheckNTFSBoot(atEnd, false) &&
            LoadNtfsBoot(atEnd).serial == LoadNtfsBoot(c->primary).serial &&
            LoadNtfsBoot(atEnd).totalSectors != LoadNtfsBoot(c->primary).totalSectors) {
            std::memcpy(c->backup, atEnd, sizeof(c->backup));
            c->backupAt = endAt;
            c->primarySound = false;
        }
    } else if (!ReadEndBoot(c->backup, &c->backupAt)) {
        return api::kOk;
    } else {
        // The copy of a damaged sector 0 is looked for where a volume
        // that fills its device keeps it; whether that is its place, the
        // size sector 0 still names may tell.
        c->backupPlace =
            CheckNTFSBoot(c->primary, false) && BackupBootAt(c->primary) == c->backupAt;
    }
    c->haveBackup = true;
    c->equal = std::memcmp(c->primary, c->backup, sizeof(c->primary)) == 0;
    c->backupSound = c->equal ? c->primarySound : BootSectorSound(c->backup);
    c->backupIsBoot = CheckNTFSBoot(c->backup, false);
    c->backupPlace = c->backupPlace || c->backupIsBoot;
    return api::kOk;
}

Result CFileSystemNtfs::KeepEndCopy(const uint8_t* boot) {
    api::IDeviceRWBlock* dev = GetDevice();
    const uint32_t sector = NtfsLoad16(boot, ntfs_boot::kBytesPerSector);
    if (dev == nullptr || sector < 512)
        return 0;
    const uint64_t sectors = dev->GetNumberOfBytes() / sector;
    if (sectors < 2 || (sectors - 1) * sector <= BackupBootAt(boot))
        return 0;
    const uint64_t at = (sectors - 1) * sector;
    uint8_t there[512];
    if (dev->ReadBytes(at, there, sizeof(there), 0) != api::kOk || !CheckNTFSBoot(there, false) ||
        LoadNtfsBoot(there).serial != LoadNtfsBoot(boot).serial ||
        std::memcmp(there, boot, sizeof(there)) == 0)
        return 0;
    // Past the volume: straight to the device, never through the journal.
    ForgetCachedBytes(at, sizeof(there));
    const Result r = dev->WriteBytes(at, boot, sizeof(there), 0);
    return r != 0 ? NTFS_FAIL(GetLog(), r) : 0;
}

Result CFileSystemNtfs::MendBootCopies() {
    api::IBaseLog* log = GetLog();
    // Nothing is written for a hibernated Windows, whose view it would change.
    if ((m_State & kNtfsReadOnly) != 0 || CheckWritable() != api::kOk)
        return api::kOk;
    NtfsBootCopies c;
    if (JudgeBootCopies(&c) != api::kOk || !c.haveBackup)
        return api::kOk;
    if (c.equal) {
        if (!c.primarySound)
            return api::kOk;
        const Result r = KeepEndCopy(c.primary);
        if (r == api::kOk)
            return GetDevice()->Flush(0) != api::kOk ? NTFS_FAIL(log, api::kErrWrite) : api::kOk;
        return r;
    }
    uint64_t at = 0;
    const uint8_t* sector = nullptr;
    if (c.primarySound) {
        // The device's last sector holds something else than a copy.
        if (!c.backupPlace)
            return api::kOk;
        if (log != nullptr)
            log->Trace(2, 0, "The backup boot sector differs: rewritten from sector 0");
        at = c.backupAt;
        sector = c.primary;
    } else if (c.backupSound && BootMatchesMount(c.backup)) {
        if (log != nullptr)
            log->Trace(2, 0, "Boot sector 0 is damaged: restored from the backup boot sector");
        sector = c.backup;
        // The first records stay where the mount found them (their copy
        // when $MFT's did not load).
        m_Serial = LoadNtfsBoot(c.backup).serial;
    } else {
        if (log != nullptr)
            log->Trace(2, 0,
                       "The boot sectors differ and neither can be trusted: nothing is written, "
                       "the volume needs a check");
        // A copy naming another geometry than the one mounted: the volume is
        // not written on a guess.
        if (c.backupIsBoot && !BootMatchesMount(c.backup)) {
            if (log != nullptr)
                log->Trace(2, 0, "Mount in read-only");
            m_State |= kNtfsReadOnly;
        }
        return api::kOk;
    }
    ForgetCachedBytes(at, sizeof(c.primary));
    Result r = GetDevice()->WriteBytes(at, sector, sizeof(c.primary), 0);
    if (r == api::kOk && at != 0)
        r = KeepEndCopy(sector);
    if (r == api::kOk)
        r = GetDevice()->Flush(0);
    return r != api::kOk ? NTFS_FAIL(log, r) : api::kOk;
}

}  // namespace VOZD
