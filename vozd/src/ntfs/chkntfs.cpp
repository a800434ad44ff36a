// The NTFS check: its entry, the order of its passes and the status they
// leave, and the four volume operations the driver calls back into while
// it runs (the write guard, the hook, the boot-sector correction and the
// MFT growth).
#include "vozd/src/ntfs/chkntfs.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// AcceptedBoot is filled, compared and written back in this unit, so each buffer used with it in
// CheckUpdateBoot has the same 512 bytes.
constexpr uint32_t kBootSize = 512;
// The comparison in RunPasses is strict: a largest LSN of exactly 2^48 is left alone, and one
// above it leads to ResetLsns when fixing without the fast option.
constexpr uint64_t kLsnResetAbove = uint64_t{1} << 48;
// Record numbers 0 to 15 count towards the system's bytes and 16 upwards towards the user's files,
// as the record-totals hook sorts them.
constexpr uint64_t kSystemRecords = 16;  // the metadata files
constexpr uint64_t kBadClusRecord = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Entry

Result CheckNtfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                 api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info) {
    // The log, the options and the result structure may be null; the other pointers are required.
    // On this early return, and when the checker cannot be allocated, *info stays untouched.
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr || sink == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // Stands in for null options so that the reads below need no null test. It lives until the
    // function returns, so the pointer given to DoCheck stays valid throughout the check.
    const OptCheck none{};
    if (options == nullptr)
        options = &none;
    if (log != nullptr)
        log->Trace(16, 6, "Check NTFS: %s, %sOpts=%zx, max=%zx.",
                   options->fix != 0 ? "fix" : "check", options->scanBad != 0 ? "bad, " : "",
                   size_t(options->options), size_t(options->memoryLimit));
    // The bad-block option only produces this message; the normal check still runs.
    if (options->scanBad != 0)
        sink->PutMessage(api::kMsgInfo, "Bad blocks recovery is not implemented.");
    auto* check = new (mm) CCheckNtfs(mm, sm, time, log);
    if (check == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    const Result r = check->DoCheck(sink, device, options);
    // Info is a member of the checker, so it is copied out before Destroy ends that object.
    // Reading check->Info after that call would touch freed memory.
    const CHKDSK_INFO summary = check->Info;
    check->Destroy();
    // The summary is handed over even when DoCheck failed, so a caller must look at the returned
    // result as well as at Status.
    if (info != nullptr)
        *info = summary;
    if (r == api::kOk && summary.Status != kCheckClean && summary.Status != kCheckRepaired)
        sink->PutMessage(api::kMsgInfo,
                         "The volume must not be resized until it checks clean or repaired.");
    if (log != nullptr)
        log->Trace(16, 6, "Check NTFS => %x, %x", unsigned(r), unsigned(summary.Status));
    return r;
}

// ---------------------------------------------------------------------------
// Object

CCheckNtfs::CCheckNtfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                       api::IBaseLog* log)
    : CFileSystemNtfs(mm, sm, time, log),
      EaRecords(mm),
      UnlinkedRecords(mm),
      NoDataRecords(mm),
      ObjIdRecords(mm),
      LostRecords(mm),
      RootParents(mm),
      DirGraph(mm) {
    m_NtfsVersion = 0x0300;
    m_MirrorRecords = 4;
}

// Frees the checker's own state first and leaves the base teardown to the end. The
// write-suppressing flags must be set before Dtor runs, because a write made during the teardown
// looks at the state as it is then.
CCheckNtfs::~CCheckNtfs() {
    if (ScratchRecord != nullptr) {
        ScratchRecord->Release();
        ScratchRecord = nullptr;
    }
    FreeWorkState();
    ReleaseCheckBitmaps();
    EaRecords.RemoveAll();
    UnlinkedRecords.RemoveAll();
    NoDataRecords.RemoveAll();
    ObjIdRecords.RemoveAll();
    LostRecords.RemoveAll();
    RootParents.RemoveAll();
    // Without fix nothing the passes changed may reach the disk on close.
    if (bFix == 0)
        m_State |= kNtfsReadOnly | kNtfsWritesSuppressed;
    m_State |= kNtfsQuietTeardown;
    Dtor();
}

// Replaces whatever status stood before, so it can turn kCheckErrorsLeft into kCheckRepaired while
// fixing. A finding that was deliberately left has to be kept in bLeftUnrepaired, which DoCheck
// applies after the passes.
void CCheckNtfs::Found() {
    Info.Status = bFix != 0 ? kCheckRepaired : kCheckErrorsLeft;
}

// Builds the per-record arrays that PostProcess counts in and ResizeMft enlarges. If one
// allocation fails, the others stay in their members and are released by FreeWorkState, at the
// latest from the destructor.
Result CCheckNtfs::BuildWorkState() {
    api::IBaseMemoryManager* mm = Memory();
    api::IBaseLog* log = GetLog();
    FreeWorkState();
    // The larger of the two counts is taken because the hook compares record numbers with
    // IndexedBits alone: a number between the two counts must still have a slot.
    const uint32_t records = m_UsedRecords > m_TotalRecords ? m_UsedRecords : m_TotalRecords;
    IndexedBits = records;
    // One bit per record, rounded up to whole bytes: 17 records need (17 + 7) / 8 = 3 bytes. The
    // two counter arrays take two bytes per record plus one spare entry, so 17 records need 36
    // bytes each.
    IndexedRecords = static_cast<uint8_t*>(mm->Malloc((uint64_t{records} + 7) / 8, 1));
    pLinksLeft = static_cast<uint16_t*>(mm->Malloc(uint64_t{records} * 2 + 2, 1));
    pNamesLeft = static_cast<uint16_t*>(mm->Malloc(uint64_t{records} * 2 + 2, 1));
    if (IndexedRecords == nullptr || pLinksLeft == nullptr || pNamesLeft == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    return api::kOk;
}

// Can be called repeatedly: the pointers are cleared after freeing, so no block is freed twice.
// With IndexedBits at 0 the hook's range tests refuse each record number, which keeps it away from
// the freed arrays.
void CCheckNtfs::FreeWorkState() {
    api::IBaseMemoryManager* mm = Memory();
    mm->Free(IndexedRecords);
    mm->Free(pLinksLeft);
    mm->Free(pNamesLeft);
    IndexedRecords = nullptr;
    pLinksLeft = nullptr;
    pNamesLeft = nullptr;
    IndexedBits = 0;
}

// ---------------------------------------------------------------------------
// Mount and order of passes

Result CCheckNtfs::PrepareCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                                const OptCheck* options) {
    api::IBaseLog* log = GetLog();
    if (sink == nullptr || device == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const OptCheck none{};
    if (options == nullptr)
        options = &none;
    // The sink is kept for the passes, the write guard and IsBreak, so it must outlive this
    // checker and not just this call.
    pMsg = sink;
    api::IDeviceRWBlock* devices[1] = {device};
    SetDevices(devices, 1, 0);
    Options = options->options;
    MemLimit = options->memoryLimit;
    bFix = options->fix != 0 ? 1 : 0;
    bBad = options->scanBad != 0 ? 1 : 0;
    // Zero means no limit and stays zero, since RunPasses tests for it; a small nonzero limit is
    // raised, so 100 becomes 8192.
    if (MemLimit != 0 && MemLimit < 8192)
        MemLimit = 8192;
    // The read-only check of option 0x4 writes nothing at all, not even the
    // flags of a clean volume.
    if ((Options & kChkReadOnly) != 0)
        bFix = 0;
    if (device->IsReadOnly())
        bFix = 0;
    // This value doubles as the mark for "no verdict yet". If the passes leave it in place,
    // DoCheck turns it into a clean or a log-not-replayed status.
    Info.Status = kCheckNotSupported;

    // Nothing is written while the system files load.
    m_State |= kNtfsWritesSuppressed;
    Result r = InitFromBoot(&BootFromBackup, nullptr);
    if (r != api::kOk) {
        sink->PutMessage(api::kMsgInfo, "This is not an NTFS volume.");
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }
    // Boot sectors that differ: the one that can be trusted is checked and
    // restores the other; when neither can, none is written, nor anything
    // else on their word. A volume larger than its device has its own rule.
    if (!m_DeviceShort) {
        NtfsBootCopies copies;
        r = JudgeBootCopies(&copies);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // Four outcomes follow. A mount from the copy is doubtful unless that copy is sound. A
        // sound first sector wins over a differing copy, which is then marked stale. An unsound
        // first sector with a sound copy causes a second mount. If neither is sound, fixing is
        // switched off. Equal copies, or no copy at all, change nothing.
        bool doubtful = false;
        if (BootFromBackup) {
            doubtful = !copies.backupSound;
        } else if (copies.haveBackup && !copies.equal) {
            if (copies.primarySound) {
                BackupStale = copies.backupPlace;
            } else if (copies.backupSound) {
                // This second mount has to come before AcceptedBoot is read below: m_BootAt then
                // names the place this mount settled on, and the later comparison and rewrite
                // start from that sector.
                r = InitFromBoot(&BootFromBackup, nullptr, true);
                if (r != api::kOk) {
                    sink->PutMessage(api::kMsgInfo, "This is not an NTFS volume.");
                    return NTFS_FAIL(log, api::kErrNotRecognised);
                }
            } else {
                doubtful = true;
            }
        }
        if (doubtful) {
            sink->PutMessage(api::kMsgInfo,
                             "The NTFS boot sector and its copy differ, and which one holds "
                             "cannot be told: nothing is repaired.");
            bFix = 0;
            // Even if each pass finds nothing, DoCheck reports kCheckErrorsLeft because of this
            // flag.
            bLeftUnrepaired = true;
        }
    }
    // The sector as it lies on the device, before any correction, from
    // where the mount took it.
    r = device->ReadBytes(m_BootAt, AcceptedBoot, kBootSize, 0);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The size field is taken from the raw sector because the mounted volume's size may already
    // have been cut to the device.
    BootTotalSectors = NtfsLoad64(AcceptedBoot, ntfs_boot::kTotalSectors);
    if (m_DeviceShort) {
        // The driver cut the volume to the device: the boot sector's own
        // size is what PostUpdateBoot judges.
        m_VolumeBytes = BootTotalSectors << m_SectorBits;
    }
    if (m_DeviceShort && bFix != 0 && m_SectorSize != 0) {
        // Clusters past the device's end: a fix would fit $Bitmap to the
        // device and leave the boot sector's size, a volume every checker
        // rejects. The device is left for the one who cut it; a size off by
        // less than a cluster is still corrected.
        const uint64_t deviceSectors = m_DeviceBytes / m_SectorSize;
        // Both sizes are compared in whole clusters, with the device's last sector left out for
        // the boot sector's copy. With 512-byte sectors, 4096-byte clusters and 1001 device
        // sectors, 1000 sectors give 125 clusters. A boot size of 1007 also gives 125 and may be
        // fixed; 1008 gives 126 and is refused. The zero test comes first so that deviceSectors -
        // 1 cannot wrap.
        if (deviceSectors == 0 || ((BootTotalSectors << m_SectorBits) >> m_ClusterBits) >
                                      (((deviceSectors - 1) << m_SectorBits) >> m_ClusterBits)) {
            sink->PutMessage(api::kMsgInfo,
                             "The volume is larger than its device: nothing is repaired.");
            bFix = 0;
        }
    }
    // The branches above only clear bFix and rely on this line for the flags. Code further down
    // that clears bFix has passed this point and must set both flags itself.
    if (bFix == 0)
        m_State |= kNtfsReadOnly | kNtfsWritesSuppressed;

    sink->PutMessage(api::kMsgInfo, "Type of the filesystem is NTFS.");
    if (BootFromBackup)
        sink->PutMessage(api::kMsgInfo,
                         "The first NTFS boot sector is unreadable or corrupt. Reading second NTFS "
                         "boot sector instead.");
    // The high half is printed first: 0x1234ABCD00000001 appears as 1234ABCD-00000001.
    sink->PutMessage(api::kMsgInfo, "Serial number %08X-%08X.", unsigned(m_Serial >> 32),
                     unsigned(m_Serial & 0xFFFFFFFFu));

    uint16_t flags = 0;
    // The primary records are examined twice, before the log is loaded and again after it. The
    // flags kept in VolumeFlags are those of the second call, since a replay can change the
    // records in between.
    if (!CheckPrimaryRecords(&flags, false)) {
        sink->PutMessage(api::kMsgInfo, "This is not an NTFS volume.");
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }

    bool clean = false, replayed = false;
    // Saved so that whatever LoadLog does to the state can be dropped again, except for the
    // not-replayed bit, which is carried over.
    const uint32_t before = m_State;
    r = LoadLog(false, &clean, &replayed);
    if (r != api::kOk) {
        sink->PutMessage(api::kMsgInfo, "Failed to load NTFS journal.");
        // A log that cannot be loaded starts out as clean here, and LogHeadNeedsRecovery can
        // overrule that. Without the overrule, a damaged log with pending work would let the fix
        // go ahead.
        clean = true;
        replayed = false;
        // An unreadable log is clean only when it holds no restart area
        // that asks for recovery.
        if (LogHeadNeedsRecovery()) {
            clean = false;
            m_State |= kNtfsLogNotReplayed;
        }
    }
    // The log reader's verdict on the mount's state is the check's own.
    m_State = (m_State & kNtfsLogNotReplayed) | (before & ~kNtfsLogNotReplayed);
    if (!clean && !replayed)
        m_State |= kNtfsLogNotReplayed;
    // Records held from before the log was read could show the volume as it was before a replay,
    // so they are dropped before the second look at the primary records.
    DropMftRecord();
    if (m_VolumeRecord != nullptr) {
        m_VolumeRecord->Release();
        m_VolumeRecord = nullptr;
    }
    // From here on kHookFixup answers with kErrInconsistent. Up to this point, the log load
    // included, the same hook only leaves a trace.
    bFixupIsError = 1;
    // The major version sits in the upper 16 bits and the minor in the lower: 0x00020000 is
    // printed as 2.0, while a 1.x journal gives no message.
    if ((m_LogVersion >> 16) >= 2)
        sink->PutMessage(api::kMsgInfo, "NTFS journal version %d.%d.", int(m_LogVersion >> 16),
                         int(m_LogVersion & 0xFFFF));
    if (!clean)
        sink->PutMessage(api::kMsgInfo, "NTFS journal is not empty.");
    if (replayed) {
        sink->PutMessage(api::kMsgInfo, "Journal is replayed.");
    } else if ((m_State & kNtfsLogNotReplayed) != 0) {
        // The wording depends on bFix as it was requested, so the message must go out before bFix
        // is cleared below.
        sink->PutMessage(api::kMsgInfo, bFix != 0 ? "Can not replay NTFS journal."
                                                  : "Journal is not replayed 'cause read-only.");
        // What the log holds is Windows' to recover: the check writes
        // nothing, the log's bytes included.
        LogUnrecovered = true;
        bFix = 0;
        m_State |= kNtfsReadOnly | kNtfsWritesSuppressed;
    }

    if (!CheckPrimaryRecords(&flags, true)) {
        sink->PutMessage(api::kMsgInfo, "This is not an NTFS volume.");
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }
    VolumeFlags = flags;
    // The metadata records are counted as present even if the volume claims fewer, and
    // BuildWorkState later sizes its arrays from this number.
    if (m_UsedRecords < 16)
        m_UsedRecords = 16;
    if ((flags & 0x0001) != 0)
        sink->PutMessage(api::kMsgInfo, "Volume is marked as dirty.");
    r = FillCommonInfo();
    if (r != api::kOk)
        return r;
    Info.TotalClusters = m_TotalClusters;
    Info.BytesPerCluster = m_ClusterSize;
    Info.Dirty = (flags & 0x0001) != 0 ? 1 : 0;
    const uint32_t version = uint32_t(Info.MajorVersion) << 8 | Info.MinorVersion;
    if (version != 0x0100 && version != 0x0101 && version != 0x0102 && version != 0x0300 &&
        version != 0x0301) {
        sink->PutMessage(api::kMsgInfo, "This volume cannot be checked with this version of VOZD.");
        return api::kOk;
    }
    m_NtfsVersion = uint16_t(version);
    Info.MftRecords = m_UsedRecords;

    // The rest of the mount: $MFT's record bitmap and extension records,
    // $MFTMirr, $BadClus and the cluster bitmap. A damaged one is the
    // passes' finding, not a reason to stop here.
    r = LoadMFT(0);
    if (r == api::kOk)
        r = LoadMFT(2);
    // A failure to load $MFT ends the preparation with that error. The three loads that follow
    // have their results dropped, so later code must cope with a missing cluster bitmap, as
    // ClustersPastDevice does.
    if (r != api::kOk) {
        if (log != nullptr)
            log->Trace(2, 0, "$MFT does not load: %x", unsigned(r));
        return r;
    }
    (void)LoadMFTMirr();
    (void)LoadBad();
    (void)LoadBitmap(false);
    // Has to follow LoadBitmap, whose result it examines. On a short device a bitmap that did not
    // load also switches fixing off, because ClustersPastDevice answers true without one.
    if (m_DeviceShort && bFix != 0 && ClustersPastDevice()) {
        // Repairs would write past what the device holds or cut files.
        sink->PutMessage(api::kMsgInfo,
                         "The volume is larger than its device and uses clusters past the "
                         "device's end: nothing is repaired.");
        bFix = 0;
        m_State |= kNtfsReadOnly | kNtfsWritesSuppressed;
    }
    // Runs once the record counts are final for the mount, and before the passes, whose hook calls
    // index these arrays.
    r = BuildWorkState();
    if (r != api::kOk)
        return r;
    if (!GetAttrDefTable() || !GetUpcaseTable())
        return NTFS_FAIL(log, api::kErrNoMemory);
    BootLevel = version < 0x0300 ? 4 : (m_UpcaseKind <= 1 ? 5 : 6);
    // The write-suppressing flags are lifted only here, at the end, so any earlier return leaves
    // the volume unwritable. The inner test of bFix matters because several branches above may
    // have cleared it.
    if (bFix != 0) {
        // Writes go through from here, past the write guard.
        m_State &= ~(kNtfsWritesSuppressed | kNtfsReadOnly);
        m_State |= kNtfsMounted;
    }
    return api::kOk;
}

Result CCheckNtfs::DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                           const OptCheck* options) {
    Result r = PrepareCheck(sink, device, options);
    if (r != api::kOk || Info.Status != kCheckNotSupported ||
        (m_NtfsVersion != 0x0100 && m_NtfsVersion != 0x0101 && m_NtfsVersion != 0x0102 &&
         m_NtfsVersion != 0x0300 && m_NtfsVersion != 0x0301))
        return r;
    r = RunPasses();
    if (r != api::kOk)
        return r;
    // An untouched status means that no pass had a finding. The two overrides below must come
    // after this, since they replace a clean or repaired verdict with kCheckErrorsLeft.
    if (Info.Status == kCheckNotSupported)
        Info.Status =
            (m_State & kNtfsLogNotReplayed) != 0 && bFix == 0 ? kCheckLogNotReplayed : kCheckClean;
    // A log left with work nobody replayed blocks every resize.
    if (LogUnrecovered && Info.Status != kCheckErrorsLeft)
        Info.Status = kCheckErrorsLeft;
    // A finding left as it was is never reported as repaired.
    if (bLeftUnrepaired && Info.Status != kCheckErrorsLeft)
        Info.Status = kCheckErrorsLeft;
    // Read after the passes, so the figure includes the clusters they marked or freed.
    if (m_ClusterBitmap != nullptr)
        Info.FreeClusters = m_ClusterBitmap->GetZeros();
    // A failure here is not an error of the check; the bad-cluster figures just keep their earlier
    // values.
    if (LoadBad() == api::kOk) {
        Info.BadClusters = m_BadClusters;
        Info.BadFragments = m_BadRuns;
    }
    return api::kOk;
}

Result CCheckNtfs::RunPasses() {
    api::IBaseLog* log = GetLog();
    // One flag is handed to pass after pass, and nothing in this function clears it in between. A
    // pass that leaves it alone therefore passes on the answer of the one before.
    bool changed = false;
    bool stop = false;
    // A pass's error ends the check; a finding without fix stops it with
    // status 2, with fix it is status 3 and the check goes on.
    auto rule = [&](Result pass) {
        if (pass != api::kOk)
            return NTFS_FAIL(log, pass);
        if (changed) {
            if (bFix == 0) {
                Info.Status = kCheckErrorsLeft;
                stop = true;
            } else {
                Info.Status = kCheckRepaired;
            }
        }
        return Result{api::kOk};
    };
// The macro returns from RunPasses itself, with kOk when a finding stops the check. Example
// without fix: if VerifyDirs reports a change, the status becomes kCheckErrorsLeft and neither
// RecoverOrphans nor the boot check runs, but DoCheck still fills in its totals. The do-while form
// lets it follow an unbraced if.
#define CHK_PASS(call)                \
    do {                              \
        const Result r_ = rule(call); \
        if (r_ != api::kOk)           \
            return r_;                \
        if (stop)                     \
            return api::kOk;          \
    } while (0)

    // The passes read each record several times, most in record order.
    if (MemLimit == 0)
        EnableRecordCache(kCheckRecordCacheBytes);

    CHK_PASS(VerifyMftValidData(&changed));
    CHK_PASS(VerifyFiles(&changed));
    if (log != nullptr)
        log->Trace(8, 4, "Largest USN: %llx", static_cast<unsigned long long>(MaxUsn));
    // Bad records end the check even when fixing, before the boot sector, the bitmap and the clean
    // mark are handled. The result is kOk, so only the status tells the caller.
    if (Info.BadRecords != 0) {
        // A 64-bit value needs at most 16 hexadecimal digits and the terminator, which fits.
        char count[24];
        std::snprintf(count, sizeof(count), "%llx",
                      static_cast<unsigned long long>(Info.BadRecords));
        pMsg->PutMessage(api::kMsgInfo, "There are 0x%s bad records. Can't fix.", count);
        Info.Status = kCheckBadRecords;
        return api::kOk;
    }
    if ((Options & kChkFast) == 0)
        CHK_PASS(VerifyEas(&changed));
    CHK_PASS(VerifyMetaFiles(&changed));
    CHK_PASS(VerifyDirs(&changed));
    Result r = OpenRoot();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    CHK_PASS(RecoverOrphans(&changed));
    // PostProcess adds the edges of the directory graph. It is dropped only after RecoverOrphans,
    // whose relinked entries still add edges through the hook.
    DirEdges = 0;
    DirGraph.Free();
    // The major version is the high byte: 0x0301 gives 3 and runs the pass, 0x0102 gives 1 and
    // skips it.
    if ((m_NtfsVersion >> 8) >= 2)
        CHK_PASS(VerifyExtendedFiles(&changed));
    CHK_PASS(AddEmptyDataToFiles(&changed));
    if ((Options & kChkFast) == 0)
        CHK_PASS(VerifySecurity(&changed));
    CHK_PASS(UpdateMFT(&changed));
    CHK_PASS(VerifyMftMirr(&changed));
    CHK_PASS(VerifyAttrDef(&changed));
    CHK_PASS(VerifyBoot(&changed));
    CHK_PASS(VerifyUpcase(&changed));
    CHK_PASS(VerifyLogFile((VolumeFlags & 0x0002) != 0, &changed));
    CHK_PASS(VerifyBadClus(&changed));
#undef CHK_PASS
    if (log != nullptr)
        log->Trace(8, 4, "Largest LSN: %llx", static_cast<unsigned long long>(MaxLsn));
    if (bFix != 0) {
        if (MaxLsn > kLsnResetAbove && (Options & kChkFast) == 0) {
            r = ResetLsns();
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            MaxLsn = 0;
        }
    }
    // Also without fix: a boot sector that needs a repair is a finding.
    r = CheckUpdateBoot();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // This finding goes through Found and not through the rule above, so it does not stop the
    // sequence: MarkVolumeClean still runs after it, with or without fix. With a memory limit the
    // whole step is left out.
    if (MemLimit == 0) {
        r = UpdateBitmap(&changed);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (changed)
            Found();
    }
    r = MarkVolumeClean();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The MFT copy is updated only after a successful flush, so a failed flush leaves the copy as
    // it was.
    if (bFix != 0) {
        r = Flush(false);
        if (r == api::kOk)
            r = UpdateMFTCopy();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    return api::kOk;
}

// Decides whether a user's request to stop is obeyed at once. Without fix, or before any write was
// attempted, stopping costs nothing and no question is asked; otherwise the user has to confirm,
// and 6 is the answer "Yes".
bool CCheckNtfs::IsBreak() {
    if (pMsg == nullptr || !pMsg->IsBreak(true))
        return false;
    if (bFix == 0 || bWritten == 0)
        return true;
    const int32_t answer = pMsg->MessageBox(
        4,
        "NTFS was changed\nSelect \"Yes\" to stop chkntfs\nSelect \"No\" to continue fixing NTFS");
    return answer == 6;
}

// ---------------------------------------------------------------------------
// Boot sector

bool CCheckNtfs::ClustersPastDevice() {
    // Without a bitmap or a known device size the answer is true, the cautious one: both callers
    // then refrain from cutting the volume.
    const uint64_t deviceSectors = m_SectorSize != 0 ? m_DeviceBytes / m_SectorSize : 0;
    if (m_ClusterBitmap == nullptr || deviceSectors == 0)
        return true;
    // The first cluster that does not fit before the device's last sector. With 2048 sectors of
    // 512 bytes and 4096-byte clusters, 2047 sectors hold 255 whole clusters, so keep is 255 and a
    // 256-bit bitmap is tested over [255, 256).
    const uint64_t keep = ((deviceSectors - 1) << m_SectorBits) >> m_ClusterBits;
    const uint64_t bits = m_ClusterBitmap->m_nBits;
    return keep < bits && !m_ClusterBitmap->IsFree(keep, bits - keep);
}

// Corrects the caller's buffer in place and returns true only when the result should be written.
// Without fix the buffer is altered too, but the answer is false and the status becomes
// kCheckErrorsLeft, so the caller must pass a copy.
bool CCheckNtfs::PostUpdateBoot(uint8_t* boot) {
    bool changed = false;
    char was[24], want[24];
    const uint64_t deviceSectors = m_SectorSize != 0 ? m_DeviceBytes / m_SectorSize : 0;
    const uint64_t total = NtfsLoad64(boot, ntfs_boot::kTotalSectors);
    bool refused = false;
    // The largest size allowed is one sector less than the device: on 2048 sectors 2047 passes,
    // while 2048 is corrected to 2047 if no cluster past the end is in use.
    if (deviceSectors != 0 && total > deviceSectors - 1) {
        // Only a size whose cut loses no cluster in use is corrected.
        const bool clustersPast = ClustersPastDevice();
        std::snprintf(was, sizeof(was), "%llx", static_cast<unsigned long long>(total));
        std::snprintf(want, sizeof(want), "%llx",
                      static_cast<unsigned long long>(deviceSectors - 1));
        if (clustersPast) {
            if (pMsg != nullptr)
                pMsg->PutMessage(api::kMsgInfo,
                                 "Boot's sectors per volume 0x%s exceed the device's 0x%s, and "
                                 "clusters past the device's end are in use.",
                                 was, want);
            refused = true;
        } else {
            if (pMsg != nullptr)
                pMsg->PutMessage(api::kMsgInfo,
                                 "Correct boot's sectors per volume: instead of 0x%s must be 0x%s.",
                                 was, want);
            NtfsStore64(boot, ntfs_boot::kTotalSectors, deviceSectors - 1);
            changed = true;
        }
    }
    if (NtfsLoad64(boot, ntfs_boot::kMftLcn) != m_MftLcn) {
        std::snprintf(was, sizeof(was), "%llx",
                      static_cast<unsigned long long>(NtfsLoad64(boot, ntfs_boot::kMftLcn)));
        std::snprintf(want, sizeof(want), "%x", m_MftLcn);
        if (pMsg != nullptr)
            pMsg->PutMessage(api::kMsgInfo,
                             "Correct boot's MFT cluster: instead of 0x%s must be 0x%s.", was,
                             want);
        NtfsStore64(boot, ntfs_boot::kMftLcn, m_MftLcn);
        changed = true;
    }
    if (NtfsLoad64(boot, ntfs_boot::kMftMirrLcn) != m_MftMirrLcn) {
        NtfsStore64(boot, ntfs_boot::kMftMirrLcn, m_MftMirrLcn);
        changed = true;
    }
    // A refusal outweighs the other corrections: even if the MFT clusters above were changed in
    // the buffer, the caller sees BootRefused and writes nothing.
    if (refused) {
        BootRefused = true;
        Info.Status = kCheckErrorsLeft;
        return false;
    }
    if (!changed)
        return false;
    if (bFix != 0) {
        Info.Status = kCheckRepaired;
        return true;
    }
    Info.Status = kCheckErrorsLeft;
    return false;
}

Result CCheckNtfs::CheckUpdateBoot() {
    api::IBaseLog* log = GetLog();
    uint8_t boot[kBootSize];
    // The work is done on a copy, and AcceptedBoot takes over the new bytes only once WriteBoot
    // has succeeded.
    std::memcpy(boot, AcceptedBoot, kBootSize);
    // PostUpdateBoot only ever sets this flag, so an answer from an earlier call has to be cleared
    // here.
    BootRefused = false;
    const bool changed = PostUpdateBoot(boot);
    if (BootRefused)
        return api::kOk;
    if (bFix == 0) {
        // PostUpdateBoot reported its own corrections; sector 0 read from
        // the copy is one more finding.
        if (BootFromBackup) {
            pMsg->PutMessage(api::kMsgInfo, "Restoring the first NTFS boot sector from its copy.");
            Found();
        } else if (BackupStale) {
            pMsg->PutMessage(api::kMsgInfo, "The copy of the NTFS boot sector differs from it.");
            Found();
        }
        return api::kOk;
    }
    uint8_t current[kBootSize];
    Result r = CFileSystemNtfs::ReadWriteBytes(0, kBootSize, current, RW_READ);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The sector to write must itself be one the driver mounts.
    if (!CheckNTFSBoot(boot))
        return NTFS_FAIL(log, api::kErrInconsistent);
    // Adds the first 80 bytes as twenty 32-bit values, wrapping at 2^32. It runs after
    // PostUpdateBoot, so the sum covers the corrected fields and not those read from the device.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 20; ++i)
        sum += NtfsLoad32(boot, i * 4);
    // A zero checksum is one nobody keeps (mkntfs and Windows leave it so, and
    // readers accept it): rewriting both boot sectors for it alone would
    // make a check of a sound volume write, and a cut between the two writes
    // leave copies that differ.
    const uint32_t stored = NtfsLoad32(boot, ntfs_boot::kChecksum);
    const bool sumWrong = stored != 0 && stored != sum;
    // Nothing is written only if all of these agree. The comparison with sector 0 is needed in
    // addition to the flags, because the bytes there can differ from the accepted sector without
    // any correction having been made.
    if (!changed && !sumWrong && !BootFromBackup && !BackupStale &&
        std::memcmp(current, boot, kBootSize) == 0)
        return api::kOk;
    if (BootFromBackup) {
        pMsg->PutMessage(api::kMsgInfo, "Restoring the first NTFS boot sector from its copy.");
        Found();
    } else if (BackupStale) {
        pMsg->PutMessage(api::kMsgInfo, "Restoring the copy of the NTFS boot sector.");
        Found();
    }
    r = WriteBoot(boot);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    std::memcpy(AcceptedBoot, boot, kBootSize);
    BootFromBackup = false;
    BackupStale = false;
    return api::kOk;
}

// ---------------------------------------------------------------------------
// MFT growth

Result CCheckNtfs::ResizeMft(uint32_t records) {
    api::IBaseLog* log = GetLog();
    const uint32_t old = m_TotalRecords;
    // The planned count serves the trace line and acts as a lower bound for the arrays below; the
    // base class is given the requested number and does the growing.
    const uint32_t wanted = GrownRecordCount(old, records);
    if (log != nullptr)
        log->Trace(8, 4, "Increase MFT: %u => %u", old, wanted);
    Result r = CFileSystemNtfs::ResizeMft(records);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    const uint32_t now = m_TotalRecords > wanted ? m_TotalRecords : wanted;
    m_State |= kNtfsMirrorStale;
    api::IBaseMemoryManager* mm = Memory();
    const uint32_t had = IndexedBits;
    // The arrays only ever grow. When they already cover the new count they are kept as they are.
    if (now > had) {
        auto* bits = static_cast<uint8_t*>(mm->Malloc((uint64_t{now} + 7) / 8, 1));
        auto* links = static_cast<uint16_t*>(mm->Malloc(uint64_t{now} * 2 + 2, 1));
        auto* names = static_cast<uint16_t*>(mm->Malloc(uint64_t{now} * 2 + 2, 1));
        // All three blocks are obtained before the old ones are touched, so a failure leaves the
        // old arrays and IndexedBits matching each other. The MFT itself has grown by then, and
        // the error goes to the caller.
        if (bits == nullptr || links == nullptr || names == nullptr) {
            mm->Free(bits);
            mm->Free(links);
            mm->Free(names);
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
        if (IndexedRecords != nullptr)
            std::memcpy(bits, IndexedRecords, (uint64_t{had} + 7) / 8);
        if (pLinksLeft != nullptr)
            std::memcpy(links, pLinksLeft, uint64_t{had} * 2);
        if (pNamesLeft != nullptr)
            std::memcpy(names, pNamesLeft, uint64_t{had} * 2);
        // Must follow the copying, since it frees the old arrays. It also sets IndexedBits to 0,
        // which is why the new count is stored last.
        FreeWorkState();
        IndexedRecords = bits;
        pLinksLeft = links;
        pNamesLeft = names;
        IndexedBits = now;
    }
    Info.MftRecords = m_UsedRecords;
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Write guard

Result CCheckNtfs::ReadWriteRecord(uint32_t number, void* buffer, RW_CMD cmd, bool* damaged) {
    // The bad mark of a main record is cleared only after a successful write: writing record 2
    // removes bit value 4. The limit of 4 keeps the shift within the records that MainBadRecords
    // covers.
    const Result r = CFileSystemNtfs::ReadWriteRecord(number, buffer, cmd, damaged);
    if (r == api::kOk && cmd == RW_WRITE && number < 4)
        MainBadRecords &= ~(1u << number);
    return r;
}

// Any command other than RW_READ is treated as a write and refused without fix, whatever the state
// flags say. Calls qualified with CFileSystemNtfs, such as the one in CheckUpdateBoot, go past
// this guard.
Result CCheckNtfs::ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) {
    if (cmd != RW_READ) {
        if (bFix == 0) {
            if (pMsg != nullptr)
                pMsg->PutMessage(api::kMsgInfo, "Can't write 'cause \"fix\" is not supplied.");
            if (GetLog() != nullptr)
                GetLog()->Trace(16, 6, "Can't write 'cause \"fix\" is not supplied");
            return api::kErrReadOnly;
        }
        // Set before the range test and before the write itself, so an attempt that fails also
        // counts as a change when IsBreak decides whether to ask.
        bWritten = 1;
    }
    // Damaged geometry may place metadata past the device's end: no access
    // goes there, it reads as unreadable.
    const uint64_t deviceBytes = GetDevice() != nullptr ? GetDevice()->GetNumberOfBytes() : 0;
    // The second test subtracts instead of adding, because offset + length could wrap. On a device
    // of 1000 bytes, offset 900 with length 200 is refused, as 200 exceeds the remaining 100. A
    // device size of 0 skips the test.
    if (deviceBytes != 0 && (offset > deviceBytes || length > deviceBytes - offset))
        return NTFS_FAIL(GetLog(), cmd == RW_READ ? api::kErrRead : api::kErrWrite);
    return CFileSystemNtfs::ReadWriteBytes(offset, length, buffer, cmd);
}

// ---------------------------------------------------------------------------
// Hook

Result CCheckNtfs::PostProcess(uint32_t code, uint64_t argument) {
    api::IBaseLog* log = GetLog();
    switch (code) {
        case kHookDirEntry: {
            const auto* e = reinterpret_cast<const NtfsHookDirEntry*>(argument);
            if (e == nullptr)
                return NTFS_FAIL(log, api::kErrInvalid);
            // Both numbers must lie within the work arrays; an entry pointing outside them is
            // passed over without an error. An edge is added only for entries of a name index,
            // while the link counter goes down for other indexes too.
            if (e->dir < IndexedBits && e->file < IndexedBits && pLinksLeft != nullptr) {
                --pLinksLeft[e->file];
                if (e->nameIndex) {
                    --pNamesLeft[e->file];
                    const Result r = AddDirEdge(e->dir, e->file);
                    if (r != api::kOk)
                        return NTFS_FAIL(log, r);
                }
            }
            // Unlike Found, this gives kCheckMinorErrors and not kCheckErrorsLeft when nothing is
            // being fixed.
            if (e->minorError)
                Info.Status = bFix != 0 ? kCheckRepaired : kCheckMinorErrors;
            return api::kOk;
        }
        case kHookRecordTotals: {
            const auto* t = reinterpret_cast<const NtfsHookRecordTotals*>(argument);
            if (t == nullptr)
                return NTFS_FAIL(log, api::kErrInvalid);
            // A further window of a memory-limited check walks the
            // records again: they were counted on the first.
            if (WndFirst != 0)
                return api::kOk;
            ++Info.RecordsChecked;
            // For example, the data bytes of record 20 go to FileBytes and those of record 5 to
            // SystemBytes, while those of record 8 are dropped. The systemBytes added below count
            // for each record, including 8.
            if (t->record >= kSystemRecords) {
                if (t->hasData)
                    ++Info.Files;
                Info.FileBytes += t->dataBytes;
            } else if (t->record != kBadClusRecord) {
                // The metadata files' streams are the system's; $BadClus's
                // sparse $Bad, as long as the volume, is nobody's.
                Info.SystemBytes += t->dataBytes;
            }
            Info.SystemBytes += t->systemBytes;
            return api::kOk;
        }
        case kHookOrphanRelinked: {
            const auto* o = reinterpret_cast<const NtfsHookOrphanRelinked*>(argument);
            if (o == nullptr)
                return NTFS_FAIL(log, api::kErrInvalid);
            // Only the graph is extended here; the link and name counters stay as they are, in
            // contrast to the directory-entry case.
            if (o->dir < IndexedBits && o->file < IndexedBits) {
                const Result r = AddDirEdge(o->dir, o->file);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
            return api::kOk;
        }
        case kHookFixup:
            if (bFixupIsError != 0)
                return api::kErrInconsistent;
            if (log != nullptr)
                log->Trace(8, 4, "!Fixup r=%x", unsigned(argument));
            return api::kOk;
        // The only case that leaves the switch by break: the marking below it belongs to this code
        // alone.
        case kHookMarkRuns:
            break;
        default:
            return api::kOk;
    }

    const auto* m = reinterpret_cast<const NtfsHookMarkRuns*>(argument);
    if (m == nullptr || m->runs == nullptr || m->count == nullptr || m_ClusterBitmap == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    *m->count = 0;
    // An empty range is a success with a count of 0.
    if (m->firstVcn > m->lastVcn)
        return api::kOk;
    constexpr uint32_t kHole = CRunMapperT<uint32_t>::kHole;
    const uint64_t bits = m_ClusterBitmap->m_nBits;
    // Marks [lcn, lcn + n) clipped to the window; `test` first checks it.
    auto apply = [&](uint32_t lcn, uint32_t n, bool markFree, bool test) -> bool {
        // Widened to 64 bits before adding, so a run near the top of the 32-bit range cannot wrap.
        // With a window of [1000, 2000), the run [1900, 2100) is cut to [1900, 2000), and [2500,
        // 2600) becomes empty and succeeds without marking anything.
        uint64_t first = lcn, end = uint64_t{lcn} + n;
        if (WndEnd != 0) {
            first = first < WndFirst ? WndFirst : first;
            end = end > WndEnd ? WndEnd : end;
            if (first >= end)
                return true;
        }
        // Tested after the clipping, so a run reaching beyond the bitmap is a conflict only where
        // the window, if there is one, includes that part.
        if (end > bits)
            return false;
        // Freeing requires the whole range to be used, and marking requires it to be free. The
        // test comes before any change, so a run that fails leaves the bitmap untouched.
        if (test) {
            const bool ok = markFree ? m_ClusterBitmap->IsUsed(first, end - first)
                                     : m_ClusterBitmap->IsFree(first, end - first);
            if (!ok) {
                if (WndEnd == 0 && log != nullptr)
                    log->Trace(2, 0, "[%x %x) is %s", unsigned(first), unsigned(end),
                               markFree ? "used" : "free");
                return false;
            }
        }
        if (markFree)
            (void)m_ClusterBitmap->MarkAsFree(first, end - first);
        else
            (void)m_ClusterBitmap->MarkAsUsed(first, end - first);
        return true;
    };
    uint64_t vcn = m->firstVcn;
    bool conflict = false;
    while (vcn <= m->lastVcn) {
        uint32_t lcn = 0, n = 0;
        // LookupEntry takes a 32-bit VCN, so a larger one must not be cut down silently. A length
        // of 0 is treated as a conflict too, since adding it would keep the loop on the same VCN
        // for good.
        if (vcn > 0xFFFFFFFFull || !m->runs->LookupEntry(uint32_t(vcn), &lcn, &n) || n == 0) {
            conflict = true;
            break;
        }
        // A hole moves the VCN on but is neither marked nor counted. For a real run the count
        // below takes its full length, even where the window clipped the marking.
        if (lcn != kHole) {
            if (!apply(lcn, n, m->markFree, true)) {
                conflict = true;
                break;
            }
            *m->count += n;
        }
        vcn += n;
    }
    if (!conflict)
        return api::kOk;
    // Only a failed marking is noted as a cross-link; a failed freeing is just reported through
    // the result.
    if (!m->markFree)
        NoteCrossLink(m->record, m->type, m->instance);
    // Undo what this call marked, up to the run that failed.
    const uint64_t failedAt = vcn;
    // Walks the same runs again with the direction reversed and stops before the one that failed.
    // If a run of 10 clusters at VCN 0 was marked and the one at VCN 10 failed, only the first is
    // turned back. This restores the bitmap exactly, because each marked run had been tested to be
    // wholly in the opposite state.
    vcn = m->firstVcn;
    while (vcn < failedAt) {
        uint32_t lcn = 0, n = 0;
        if (!m->runs->LookupEntry(uint32_t(vcn), &lcn, &n) || n == 0)
            break;
        if (lcn != kHole)
            (void)apply(lcn, n, !m->markFree, false);
        vcn += n;
    }
    // A conflict is answered with a plain 1 and not through NTFS_FAIL. The bitmap is back as it
    // was, but *m->count still holds the clusters passed before the conflict, so a caller must not
    // use it then.
    return 1;
}

Result CCheckNtfs::FillCommonInfo() {
    // The formatter's common values are not needed by the passes built so
    // far.
    return api::kOk;
}

}  // namespace VOZD
