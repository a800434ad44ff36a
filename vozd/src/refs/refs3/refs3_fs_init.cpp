// The file system's start: the mount the framework asks for (Init, ReInit),
// the root and metadata directories, the system files and the mount trace.
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/refs_status.h"

namespace VOZD {

namespace {

// Carries a volume from the framework's mount request to an open root directory. Init stores the
// devices and calls ReInit, which fixes the read-only mode, reads the boot sector, starts the
// engine and has MountObjects open the directories, the security store and the system files. The
// pending flag in the volume information decides whether those objects are made or opened, and a
// writable mount clears it once they exist. The stages share one transaction context and commit
// between them. A failure in the engine's start or in MountObjects aborts that context, turns the
// volume read-only and lets the opened objects go.
constexpr const char* kSource = "fsrefs";
constexpr uint32_t kBootBytes = 512;
// Size of the stack buffers handed to GetRefsInfo and SetRefsInfo. Only the 16-bit mark at offset
// 130 and the 32-bit flags at 132 are edited here; the other bytes go back as they were read.
constexpr uint32_t kInfoBytes = 448;

// Volume flags of the volume information record.
constexpr uint32_t kFlagSystemFilesPending = 0x4;
// While this is set, MountObjects skips the UpdateTree pass over the volume information table.
constexpr uint32_t kFlagKeepInfoTable = 0x8;
// Dropped by MarkMountedWritable, so a read-only mount leaves it in place.
constexpr uint32_t kFlagClearedAtMount = 0x10;
// Reaches only the root directory's Init; the metadata directory is given false whatever the
// volume says.
constexpr uint32_t kFlagIntegrityStreams = 0x40;
// Flags and options are separate words, and equal numbers in them are unrelated: volume flag 0x100
// turns on option 0x400, while volume flag 0x400 turns off kRefs3OptionTiered.
constexpr uint32_t kFlagOption400 = 0x100;
constexpr uint32_t kFlagNoTieredOption = 0x400;
// The mark of a volume mounted writable once, at offset 130.
constexpr uint16_t kMountedMark = 0x0103;
// Options the mount sets from the flags and the read-only mark.
constexpr uint32_t kOptionReadOnly = 0x2;
constexpr uint32_t kOption400 = 0x400;
// Boot flag: the volume has been mounted writable.
constexpr uint32_t kBootMounted = 0x2;
// Volume state: the mounted mark.
constexpr uint32_t kStateMounted = 0x1;
// Identifiers below this hi are the system's.
constexpr uint64_t kFirstUserObject = 0x700;

constexpr uint64_t kRootHigh = 0x600;
constexpr uint64_t kDasdLow = 0x100;
constexpr uint64_t kReparseLow = 0x400;

constexpr char16_t kRootName[] = u".";
constexpr char16_t kMetadataName[] = u"File System Metadata";
constexpr char16_t kDasdName[] = u"Volume Direct IO File";
constexpr char16_t kReparseName[] = u"Reparse Index";

// Length in UTF-16 units without the closing zero: u"." is an array of 2 and gives 1. The array is
// taken by reference, so passing a plain pointer does not compile.
template <size_t N>
constexpr uint32_t Units(const char16_t (&)[N]) {
    return uint32_t(N - 1);
}

// Changes the pointer's type without copying, so the result lives just as long as the array behind
// it.
const uint16_t* Utf16(const char16_t* text) {
    return reinterpret_cast<const uint16_t*>(text);
}

}  // namespace

// Init passes a ReInit failure through here on its way to the framework; ReInit itself returns the
// raw status.
Result CFileSystemRefs::BoundaryStatus(Result status) {
    // The boot sector alone decides that a device holds no ReFS 3.x volume:
    // anything failing later is a damaged one.
    return RefsBoundaryStatus(status, false);
}

// Clears *status before the arguments are checked, so the caller never reads a stale value; ReInit
// later fills it with the log report. An empty list or a null first device gives kErrInvalid,
// while further entries are not looked at here.
Result CFileSystemRefs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                             uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return api::kErrInvalid;
    }
    SetDevices(devices, count, flags);
    const Result result = ReInit(flags, status);
    if (result != api::kOk) {
        return BoundaryStatus(result);
    }
    if (m_pLog != nullptr) {
        char label[1024];
        label[0] = 0;
        const char* text = m_label != nullptr ? U2A(m_label, m_labelLength, label) : "";
        // The low 32 bits of the serial number print as two halves: 0x1234ABCD shows as 1234-ABCD.
        // A missing label, or a conversion that gives null, prints as an empty string.
        m_pLog->Trace(api::kLogTrace, 0,
                      "Volume (%p) %04X-%04X is initiated as %s, free=%llx, from %llx, label: "
                      "\"%s\"\n",
                      static_cast<void*>(this), unsigned(uint32_t(m_serialNumber) >> 16),
                      unsigned(uint32_t(m_serialNumber) & 0xFFFF), m_typeName,
                      static_cast<unsigned long long>(GetReportedFreeClusters()),
                      static_cast<unsigned long long>(m_clusterCount), text != nullptr ? text : "");
    }
    // ReInit also answers kOk for an object that was started before, so success here rests on the
    // root directory and the mounted mark as well.
    return m_pRoot != nullptr && m_mounted ? api::kOk : api::kErrNotRecognised;
}

// Reads the record, changes the flags at offset 132 and writes it back. bits may hold several
// flags: with stored flags 0x14 and bits 0x10, clearing gives 0x04 and setting leaves 0x14.
// m_mountVolumeFlags is updated only after SetRefsInfo succeeds, so the cached flags never run
// ahead of the record.
Result CFileSystemRefs::RefsSetClearVolumeFlag(CmsTrCtx* ctx, uint32_t bits, bool set,
                                               bool commit) {
    uint8_t info[kInfoBytes];
    Result status = GetRefsInfo(ctx, info);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint32_t flags = 0;
    std::memcpy(&flags, info + 132, 4);
    flags = set ? flags | bits : flags & ~bits;
    std::memcpy(info + 132, &flags, 4);
    status = SetRefsInfo(ctx, info, commit);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    m_mountVolumeFlags = flags;
    return api::kOk;
}

// Opens one file of the metadata directory, or makes it when existing is false. Making adds a
// record table, a data stream with its attribute, and a security descriptor; opening only
// initializes the record from the directory's table. On success the caller receives the record in
// *out and must release or keep it; on failure *out stays null.
Result CFileSystemRefs::OpenSystemFile(CmsTrCtx* ctx, uint64_t low, const uint16_t* name,
                                       uint32_t units, bool existing, CFileReFsRecord** out) {
    *out = nullptr;
    CDirRefs* metadata = m_metadataDirectory;
    if (metadata == nullptr || metadata->Record() == nullptr || metadata->Table() == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    const SmsBigIdentifier id{low, kRefs3MetadataDirectoryHigh};
    CmsBPlusTable* table = nullptr;
    Result status = api::kOk;
    if (!existing) {
        status = metadata->EditFileBegin(ctx, id, name, units, &table);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    CFileReFsRecord* record = nullptr;
    status = metadata->CreateFcb(id, 0, name, units, &record);
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status == api::kOk) {
        // The record takes the table over, so the local pointer is cleared. Otherwise the cleanup
        // at the end would release a table that the record still uses.
        if (table != nullptr) {
            record->SetRecordTable(table);
            table = nullptr;
        }
        record->SetParent(metadata->Record());
        status = record->RefsInitializeFileFromDisk(ctx, metadata->Table(), existing);
    }
    if (status == api::kOk && !existing) {
        CmsStream* stream = nullptr;
        const CmsKey key{sizeof(CFileReFsRecord::s_DataStreamKey),
                         reinterpret_cast<const uint8_t*>(&CFileReFsRecord::s_DataStreamKey)};
        status = record->RecordTable()->MsCreateStream(&stream, ctx, &key, id.Low,
                                                       kRefs3StreamCreate, 0);
        // A success without a stream counts as lack of memory, because the next step links the
        // stream into the record.
        if (status == api::kOk && stream == nullptr) {
            status = api::kErrNoMemory;
        }
        if (status == api::kOk) {
            record->LinkStream(stream, true);
            status = record->RefsInitializeFcbAndStdInfo(ctx, false, false, 0);
        }
        if (status == api::kOk) {
            status = record->RefsInsertStreamAttribute(ctx, 0);
        }
        if (status == api::kOk) {
            status = stream->InitializeEmptyStream(ctx);
        }
        // Committed before the security descriptor is added, so the Abort below can then drop only
        // what came after this point.
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status == api::kOk) {
            status =
                RefsModifySecurity(ctx, record, s_LeSecurityDef2, kLeSecurityDef2Length, nullptr);
        }
    }
    // Still set only when CreateFcb or the commit after it failed, before the record could take
    // the table.
    if (table != nullptr) {
        table->Release();
    }
    if (status != api::kOk) {
        ctx->Abort();
        if (record != nullptr) {
            record->Release();
        }
        return REFS_ERROR(m_pLog, status, kSource);
    }
    *out = record;
    return api::kOk;
}

// A null context is the one error that reaches the caller.
Result CFileSystemRefs::InitDasdFile(CmsTrCtx* ctx, bool existing) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    CFileReFsRecord* record = nullptr;
    const Result status =
        OpenSystemFile(ctx, kDasdLow, Utf16(kDasdName), Units(kDasdName), existing, &record);
    if (status != api::kOk) {
        // The direct-I/O file is only a name for the whole volume: the
        // mount goes on without it.
        REFS_ERROR(m_pLog, status, kSource);
        return api::kOk;
    }
    // Nobody keeps this record: the call only had to make the file, or see that it opens.
    record->Release();
    return api::kOk;
}

// Unlike the direct I/O file, a failure to open this one stops the mount. The record stays in
// m_reparseIndexRecord until ReleaseMountObjects, and a second call finds it there and does
// nothing. MountObjects calls this after InitializeReparseIndexTable because m_reparseIndexTable
// is tested below.
Result CFileSystemRefs::InitReparseIndexFile(CmsTrCtx* ctx, bool existing) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (m_reparseIndexRecord != nullptr) {
        return api::kOk;
    }
    if (m_reparseIndexTable == nullptr && existing) {
        // A read-only mount of a volume without the table has no file
        // either to look for.
        return api::kOk;
    }
    CFileReFsRecord* record = nullptr;
    const Result status = OpenSystemFile(ctx, kReparseLow, Utf16(kReparseName), Units(kReparseName),
                                         existing, &record);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    m_reparseIndexRecord = record;
    return api::kOk;
}

// Mounts the volume on the stored device. The read-only mode must be settled before the boot
// sector is read, because InitFromBoot rewrites a differing boot copy when writes are allowed.
Result CFileSystemRefs::ReInit(uint64_t flags, uint64_t* report) {
    // Receives the report when the caller passes no pointer, so the code below can write through
    // report without testing it again.
    uint64_t localReport = 0;
    if (report == nullptr) {
        report = &localReport;
    }
    *report = 0;
    if (m_pDevice == nullptr || m_trctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // Either side can make the mount read-only; leaving the flag out does not make a read-only
    // device writable.
    const bool readOnly = m_pDevice->IsReadOnly() || (flags & kRefs3MountReadOnly) != 0;
    m_mountFlags = flags;
    // A mount reads the device afresh: what changed under the volume since
    // the pages were verified is seen.
    DropVerifiedPages();
    if (m_mounted || m_started) {
        if (!readOnly && m_readOnly) {
            // A read-only mount replayed no log and wrote nothing; turning
            // it into a writable one in place would skip both. The caller
            // mounts the volume again with a new object instead.
            return REFS_ERROR(m_pLog, api::kErrNotSupported, kSource);
        }
        return api::kOk;
    }
    SetReadOnlyMount(readOnly);
    // The option is cleared as well as set, so that one left behind by an earlier failed attempt
    // does not carry over into a writable mount.
    if (readOnly) {
        SetVolumeOptions(kOptionReadOnly);
    } else {
        ClearVolumeOptions(kOptionReadOnly);
    }
    uint8_t* boot = nullptr;
    // On success boot points to a buffer that this method must free. On failure InitFromBoot has
    // already freed it and boot is null, so the early return has nothing to give back.
    Result status = InitFromBoot(false, &boot);
    if (status != api::kOk) {
        return status;
    }
    CmsTrCtx* ctx = m_trctx;
    ctx->ReuseTransaction();
    // The null guid makes Start open an existing volume; any other value would make it create one.
    status = Start(ctx, nullptr, 0, 0, report);
    if (status == api::kOk) {
        status = MountObjects(ctx, reinterpret_cast<RefsBoot*>(boot));
    }
    if (status != api::kOk) {
        // The mount's pending changes are dropped, and the read-only mark
        // comes first so that letting the objects go writes nothing.
        REFS_ERROR(m_pLog, status, kSource);
        ctx->Abort();
        SetReadOnly(true);
        SetVolumeOptions(kOptionReadOnly);
        ReleaseMountObjects();
    } else {
        status = ctx->Commit();
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    ctx->Release();
    // MarkMountedWritable edits and writes this very copy of the boot sector, so it is freed only
    // after MountObjects is through.
    m_pMM->Free(boot);
    return status;
}

// Needs a started engine, because StartTables makes m_schemaTable. Work goes from parent to child:
// the root, the metadata directory, then the files in it. The writable mark comes last, so a mount
// that fails earlier leaves the pending flag set and the next writable mount takes the creating
// path again.
Result CFileSystemRefs::MountObjects(CmsTrCtx* ctx, RefsBoot* boot) {
    if (m_schemaTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    m_schemaTable->InitializeRefsSchemas(ctx);
    uint32_t volumeFlags = 0;
    Result status = InitializeVolumeInfoTable(ctx, &volumeFlags);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    m_mountVolumeFlags = volumeFlags;
    if ((volumeFlags & kFlagOption400) != 0) {
        SetVolumeOptions(kOption400);
    }
    if ((volumeFlags & kFlagNoTieredOption) != 0) {
        ClearVolumeOptions(kRefs3OptionTiered);
    }
    const bool pending = (volumeFlags & kFlagSystemFilesPending) != 0;
    // For example, volume flags 0x44 give existing = false, and the directories and files are
    // made; 0x40 alone gives true, and they are opened. Both pass the integrity setting to the
    // root.
    const bool existing = !pending;
    if (m_rootDirectory == nullptr) {
        m_rootDirectory = CDirRefs::New(this);
        if (m_rootDirectory == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    if (WritesForbidden() && pending) {
        // A new volume whose first writable mount has not run: there is no
        // root to read yet, and nothing may be made.
        SetRoot(m_rootDirectory);
        m_mounted = true;
        SetStateFlags(kStateMounted);
        return api::kOk;
    }
    status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The root directory.
    m_rootRecord = CreateFileReFsRecord(SmsBigIdentifier{0, kRootHigh});
    if (m_rootRecord == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    status = m_rootDirectory->Init(ctx, m_rootRecord, nullptr, Utf16(kRootName), Units(kRootName),
                                   existing, (volumeFlags & kFlagIntegrityStreams) != 0);
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    SetRoot(m_rootDirectory);
    // The "File System Metadata" directory.
    m_metadataRecord = CreateFileReFsRecord(SmsBigIdentifier{0, kRefs3MetadataDirectoryHigh});
    m_metadataDirectory = m_metadataRecord != nullptr ? CDirRefs::New(this) : nullptr;
    if (m_metadataDirectory == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    status = m_metadataDirectory->Init(ctx, m_metadataRecord, m_rootDirectory, Utf16(kMetadataName),
                                       Units(kMetadataName), existing, false);
    if (status == api::kOk && !existing) {
        // New directories' tables are written now, the metadata directory
        // (a child of the root) before the root: no checkpoint writes them.
        status = Refs3WriteTables(ctx, {m_metadataRecord, m_rootRecord});
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The security store and the system files.
    status = SecurityInitialize(ctx);
    if (status == api::kOk) {
        status = OpenSecurityFile(ctx, existing);
    }
    if (status == api::kOk) {
        status = InitDasdFile(ctx, existing);
    }
    if (status == api::kOk) {
        status = InitializeReparseIndexTable(ctx, existing);
    }
    if (status == api::kOk) {
        status = InitReparseIndexFile(ctx, existing);
    }
    if (status == api::kOk) {
        status = InitVerifyBlock(ctx);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if ((volumeFlags & kFlagKeepInfoTable) == 0 && !WritesForbidden() &&
        m_volumeInfoTable != nullptr) {
        status = m_volumeInfoTable->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (m_objectTable != nullptr) {
        const SmsBigIdentifier last = m_objectTable->LastObjectId();
        // Keeps identifiers given out later clear of the system's range: a last identifier with
        // Low 0 and High 0x600 is raised to 0x700, while High 0x705 stays.
        if (last.Low == 0 && last.High < kFirstUserObject) {
            m_objectTable->SetLastObjectId(SmsBigIdentifier{0, kFirstUserObject});
        }
    }
    status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (!WritesForbidden()) {
        status = MarkMountedWritable(ctx, boot, volumeFlags);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        // The mount that made the system files flushes at once, so that the new objects and the
        // cleared pending flag do not wait for a later checkpoint.
        if (pending) {
            status = ctx->Commit();
            if (status == api::kOk) {
                status = RefsFlushVolume(ctx, 3);
            }
            if (status != api::kOk) {
                return REFS_ERROR(m_pLog, status, kSource);
            }
        }
    }
    m_mounted = true;
    SetStateFlags(kStateMounted);
    return api::kOk;
}

// Leaves three traces of a writable mount: the mark at offset 130, the cleared pending flag and
// boot flag 0x2. Each is written only where it is still missing, so a later mount writes nothing
// here unless kFlagClearedAtMount is set.
Result CFileSystemRefs::MarkMountedWritable(CmsTrCtx* ctx, RefsBoot* boot, uint32_t volumeFlags) {
    uint8_t info[kInfoBytes];
    Result status = GetRefsInfo(ctx, info);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint16_t mark = 0;
    std::memcpy(&mark, info + 130, 2);
    uint32_t stored = 0;
    std::memcpy(&stored, info + 132, 4);
    if (mark != kMountedMark || (stored & kFlagSystemFilesPending) != 0) {
        mark = kMountedMark;
        stored &= ~kFlagSystemFilesPending;
        std::memcpy(info + 130, &mark, 2);
        std::memcpy(info + 132, &stored, 4);
        status = SetRefsInfo(ctx, info, true);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        m_mountVolumeFlags = stored;
    }
    if ((volumeFlags & kFlagClearedAtMount) != 0) {
        // The test uses the flags read at the start of the mount, but the change is made on a
        // freshly read record, so the pending flag cleared above stays cleared.
        status = RefsSetClearVolumeFlag(ctx, kFlagClearedAtMount, false, false);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (boot != nullptr && (boot->VolumeFlags & kBootMounted) == 0) {
        boot->VolumeFlags |= kBootMounted;
        // The checksum is computed anew once the flag is set. A BootSize above 512 is cut to 512,
        // the number of bytes that were read and are written back.
        const uint32_t end = boot->BootSize <= kBootBytes ? boot->BootSize : kBootBytes;
        boot->BootCheckSum = boot->CheckSum(end);
        // Only the primary sector is written. Where the copy at the device's end lies inside the
        // volume, the next writable mount finds it different and InitFromBoot brings it up to
        // date.
        status = m_pDevice->WriteBytes(0, boot, kBootBytes, 0);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        m_bootFlags = boot->VolumeFlags;
    }
    return api::kOk;
}

// Serves both a failed mount and Dtor, so any of the pointers may be null. The flush needs a
// started, writable volume with a root; ReInit's failure path has set the read-only mark by then,
// which skips it.
void CFileSystemRefs::ReleaseMountObjects() {
    if (m_started && !WritesForbidden() && m_pRoot != nullptr) {
        const Result status = Flush(true);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // The metadata directory is one of the root's open children: it goes
    // first, so that closing the root's tree does not free it under us.
    if (m_metadataDirectory != nullptr) {
        CDirRefs* metadata = m_metadataDirectory;
        m_metadataDirectory = nullptr;
        metadata->Flush(true);
    }
    if (m_rootDirectory != nullptr && m_pRoot == m_rootDirectory) {
        ReleaseOrphanDirectory();
        CloseAll();
        m_rootDirectory = nullptr;
    }
    // Reached with a root only when that root was never installed as m_pRoot, for example after
    // its Init failed. CloseAll would not cover it, so it is destroyed directly.
    if (m_rootDirectory != nullptr) {
        CDirRefs* root = m_rootDirectory;
        m_rootDirectory = nullptr;
        root->Destroy();
    }
    // The records go after the directories that were initialized with them, and children before
    // parents: the reparse index file, the metadata directory, the root.
    for (CFileReFsRecord** slot : {&m_reparseIndexRecord, &m_metadataRecord, &m_rootRecord}) {
        if (*slot != nullptr) {
            CFileReFsRecord* record = *slot;
            *slot = nullptr;
            record->Release();
        }
    }
    m_mounted = false;
    ClearStateFlags(kStateMounted);
}

}  // namespace VOZD
