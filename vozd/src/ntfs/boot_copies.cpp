// The two boot sectors of a volume: sector 0 and its copy in the device's
// last 512 bytes. A cut between the two writes of a boot sector update, a
// resize cut before it committed, or damage leave them different; which
// one a repair keeps is decided here, never by which one was read first.
#include <cstring>

#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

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
    // The copy starts the device's last sector of the volume's size.
    uint32_t sector = sizeof(c->backup);
    if (CheckNTFSBoot(c->primary, false)) {
        const uint32_t bytes = NtfsLoad16(c->primary, ntfs_boot::kBytesPerSector);
        if (bytes <= 4096 && (bytes & (bytes - 1)) == 0)
            sector = bytes;
    }
    const uint64_t end = dev->GetNumberOfBytes();
    if (end < 2 * uint64_t{sector})
        return api::kOk;
    c->backupAt = end - sector;
    r = dev->ReadBytes(c->backupAt, c->backup, sizeof(c->backup), 0);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    c->haveBackup = true;
    c->equal = std::memcmp(c->primary, c->backup, sizeof(c->primary)) == 0;
    c->backupSound = c->equal ? c->primarySound : BootSectorSound(c->backup);
    c->backupIsBoot = CheckNTFSBoot(c->backup, false);
    const NtfsBootFields f = LoadNtfsBoot(c->primary);
    c->backupPlace = c->backupIsBoot ||
                     (static_cast<unsigned __int128>(f.totalSectors) + 1) * f.bytesPerSector == end;
    return api::kOk;
}

Result CFileSystemNtfs::MendBootCopies() {
    api::IBaseLog* log = GetLog();
    // Nothing is written for a hibernated Windows, whose view it would change.
    if ((m_State & kNtfsReadOnly) != 0 || CheckWritable() != api::kOk)
        return api::kOk;
    NtfsBootCopies c;
    if (JudgeBootCopies(&c) != api::kOk || !c.haveBackup || c.equal ||
        c.backupAt + m_SectorSize != m_DeviceBytes)
        return api::kOk;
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
    if (r == api::kOk)
        r = GetDevice()->Flush(0);
    return r != api::kOk ? NTFS_FAIL(log, r) : api::kOk;
}

}  // namespace VOZD
