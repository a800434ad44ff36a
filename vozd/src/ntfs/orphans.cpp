// Files that lost their last name while still open. Under the driver
// journal such a file is chained on disk until its last holder deletes it:
// the chain starts in the "Orphan" stream of $Boot and runs through the
// first 8 bytes of each orphan's $STANDARD_INFORMATION, newest first. The
// stream exists only while the chain holds a file, so a volume nobody
// unlinked an open file on looks to other systems as it always did.
//
// The next writable mount after a crash deletes what the chain still holds.
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfs_resize.h"

namespace VOZD {

namespace {

constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kFirstOrphanRecord = 17;
const uint16_t kOrphanName[6] = {'O', 'r', 'p', 'h', 'a', 'n'};

// The chain head's 8 bytes in record 7, null without a usable stream.
uint8_t* HeadValue(CMFTRecord* boot) {
    Attribute* a = boot->FindAttribute(nullptr, kAttrData, kOrphanName, 6, nullptr);
    if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) || a->ValueLength() < 8)
        return nullptr;
    return const_cast<uint8_t*>(AttrValue(*a));
}

// The link: the first 8 bytes of a resident $STANDARD_INFORMATION of at
// least 48 bytes.
uint8_t* LinkOf(CMFTRecord* file) {
    Attribute* a = file->FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
    if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) || a->ValueLength() < 48)
        return nullptr;
    return const_cast<uint8_t*>(AttrValue(*a));
}

CFileMFTRecord* OrphanOf(DListNode* n) {
    return static_cast<CFileMFTRecord*>(n->owner);
}

}  // namespace

// Takes record 7 for the chain; its head stream is made only by AddOrphan.
Result CFileSystemNtfs::OpenBootRecord() {
    if (m_BootRecord != nullptr)
        return 0;
    Result r = 0;
    m_BootRecord = LoadRecord(this, kBootRecord, &r);
    return m_BootRecord != nullptr ? Result(0) : NTFS_FAIL(GetLog(), r);
}

// Takes the head stream out of record 7 when the chain is empty.
Result CFileSystemNtfs::DropOrphanStream() {
    if (m_BootRecord == nullptr ||
        m_BootRecord->FindAttribute(nullptr, kAttrData, kOrphanName, 6, nullptr) == nullptr)
        return 0;
    Result r = m_BootRecord->RemoveAndFreeAttribute(kAttrData, kOrphanName, 6, nullptr);
    if (r == 0) {
        m_BootRecord->MarkDirty(nullptr);
        r = m_BootRecord->Flush(nullptr, false);
    }
    return r != 0 ? NTFS_FAIL(GetLog(), r) : 0;
}

Result CFileSystemNtfs::InitOrphans() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "InitOrphans...");
    if ((m_State & kNtfsReadOnly) != 0 || m_BootRecord != nullptr)
        return 0;
    Result r = OpenBootRecord();
    if (r != 0)
        return r;
    auto close = [&](Result result) {
        // The chain stays open only while the journal keeps its changes
        // whole; without it nothing is chained.
        if (!m_JournalActive && m_BootRecord != nullptr) {
            m_BootRecord->Release();
            m_BootRecord = nullptr;
        }
        return result;
    };
    Attribute* stream = m_BootRecord->FindAttribute(nullptr, kAttrData, kOrphanName, 6, nullptr);
    if (stream == nullptr)
        return close(0);
    // The pass deletes files: under the journal, whatever the mount's own
    // choice, so that a cut in it leaves the chain or the deletion whole.
    NtfsWorkJournal journal(this);
    r = journal.Open();
    if (r != 0)
        return close(r);
    uint32_t files = 0, dirs = 0, previous = 0;
    bool broken = false;
    for (;;) {
        const uint8_t* head = HeadValue(m_BootRecord);
        if (head == nullptr)
            break;
        const MFTReference ref = MFTReference::Load(head);
        if (ref.number == 0 && ref.high == 0 && ref.sequence == 0)
            break;
        if (ref.number >= m_TotalRecords) {
            if (log != nullptr)
                log->Trace(2, 0, "**** record r=%x is out of MFT %x", ref.number, m_TotalRecords);
            broken = true;
            break;
        }
        if (ref.number < kFirstOrphanRecord || ref.number == previous) {
            broken = true;
            break;
        }
        Result lr = 0;
        CAutoFileMFTRecord rec(LoadRecord(this, ref.number, &lr));
        if (rec.Get() == nullptr) {
            if (log != nullptr)
                log->Trace(2, 0, "Fail to load orphan record r=%x", ref.number);
            broken = true;
            break;
        }
        if (ref.high != 0 || !rec->InUse() || rec->Sequence() != ref.sequence ||
            !rec->IsBaseRecord() || LinkOf(rec.Get()) == nullptr) {
            if (log != nullptr)
                log->Trace(2, 0, "orphan record is not expected");
            broken = true;
            break;
        }
        if (rec->LinkCount() != 0 || rec->m_RefCount != 1) {
            if (log != nullptr)
                log->Trace(2, 0, "orphan record r=%x is not orpah. %x", ref.number,
                           rec->LinkCount());
            broken = true;
            break;
        }
        const bool dir = (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
        r = StartTransaction();
        if (r != 0)
            break;
        m_Orphans.InsertAfter(&rec->m_OrphanLink);
        rec->m_Flags |= kFileDeletePending | kFileOrphan;
        r = rec->Flush(nullptr, true);
        if (r != 0) {
            (void)AbortTransaction();
            break;
        }
        r = EndTransaction();
        if (r != 0)
            break;
        ++(dir ? dirs : files);
        previous = ref.number;
    }
    if (r == 0 && (broken || files + dirs != 0) && log != nullptr)
        log->Trace(4, 2, "Removed %u orphaned / unlinked files and %u directories", files, dirs);
    // An emptied or abandoned chain leaves no stream behind.
    if (r == 0) {
        r = StartTransaction();
        if (r == 0) {
            r = DropOrphanStream();
            if (r != 0)
                (void)AbortTransaction();
            else
                r = EndTransaction();
        }
    }
    const Result c = journal.Close();
    if (r == 0)
        r = c;
    return close(r != 0 ? NTFS_FAIL(log, r) : 0);
}

Result CFileSystemNtfs::AddOrphan(CFileMFTRecord* file) {
    api::IBaseLog* log = GetLog();
    if (!file->m_OrphanLink.Empty())
        return 0;
    // Without the journal the chain and the deletion could be torn apart
    // by a cut: nothing is chained then.
    if (!m_JournalActive)
        return 0;
    uint8_t* link = LinkOf(file);
    if (link == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    Result r = OpenBootRecord();
    if (r != 0)
        return r;
    uint8_t* head = HeadValue(m_BootRecord);
    if (head == nullptr) {
        // A leftover stream of another form goes first.
        if (m_BootRecord->FindAttribute(nullptr, kAttrData, kOrphanName, 6, nullptr) != nullptr) {
            r = m_BootRecord->RemoveAndFreeAttribute(kAttrData, kOrphanName, 6, nullptr);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
        Attribute* a = m_BootRecord->AppendResidentAttribute(8, kOrphanName, 6);
        if (a == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        a->SetType(kAttrData);
        head = HeadValue(m_BootRecord);
        if (head == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
    }
    const MFTReference old = MFTReference::Load(head);
    std::memcpy(link, head, 8);
    if (log != nullptr)
        log->Trace(16, 6, "Add orphan r=%x,%x -> %x,%x", file->m_Number, file->GetSequence(),
                   old.number, old.sequence);
    file->Reference().Store(head);
    file->MarkDirty(nullptr);
    m_BootRecord->MarkDirty(nullptr);
    r = m_BootRecord->Flush(nullptr, false);
    if (r != 0)
        return NTFS_FAIL(log, r);
    m_Orphans.InsertAfter(&file->m_OrphanLink);
    return 0;
}

Result CFileSystemNtfs::RemoveOrphan(CFileMFTRecord* file) {
    api::IBaseLog* log = GetLog();
    if (file->m_OrphanLink.Empty())
        return 0;
    uint8_t* link = LinkOf(file);
    if (link == nullptr || m_BootRecord == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    Result r = StartTransaction();
    if (r != 0)
        return r;
    auto fail = [&](Result code) {
        (void)AbortTransaction();
        return NTFS_FAIL(log, code);
    };
    DListNode* newer = file->m_OrphanLink.prev;
    if (newer != &m_Orphans) {
        CFileMFTRecord* neighbour = OrphanOf(newer);
        uint8_t* theirs = LinkOf(neighbour);
        if (theirs == nullptr)
            return fail(api::kErrInvalid);
        if (log != nullptr)
            log->Trace(16, 6, "Remove middle orphan r=%x,%x, r=%x,%x", file->m_Number,
                       file->GetSequence(), neighbour->m_Number, neighbour->GetSequence());
        std::memcpy(theirs, link, 8);
        neighbour->MarkDirty(nullptr);
        r = neighbour->Flush(nullptr, false);
    } else {
        uint8_t* head = HeadValue(m_BootRecord);
        if (head == nullptr)
            return fail(api::kErrInconsistent);
        const MFTReference next = MFTReference::Load(link);
        if (log != nullptr)
            log->Trace(16, 6, "Remove head orphan r=%x,%x <- r=%x,%x", file->m_Number,
                       file->GetSequence(), next.number, next.sequence);
        std::memcpy(head, link, 8);
        m_BootRecord->MarkDirty(nullptr);
        r = next.number == 0 && next.sequence == 0 ? DropOrphanStream()
                                                   : m_BootRecord->Flush(nullptr, false);
    }
    if (r != 0)
        return fail(r);
    std::memset(link, 0, 8);
    file->MarkDirty(nullptr);
    file->m_OrphanLink.Unlink();
    r = EndTransaction();
    return r != 0 ? NTFS_FAIL(log, r) : 0;
}

// A cut between a write of one of the first records and the write of its
// copy leaves $MFTMirr behind $MFT (the driver writes $MFT first): a
// writable mount brings the copy up to date when every record it copies
// reads back sound. A damaged record of $MFT never goes over its copy.
Result CFileSystemNtfs::MendMirror() {
    if ((m_State & kNtfsReadOnly) != 0 || m_MftData.runs == nullptr || m_MirrorRuns == nullptr ||
        m_MirrorRecords == 0 || m_RecordBuffer == nullptr)
        return 0;
    // Nothing is written for a hibernated Windows, whose view it would change.
    if (CheckWritable() != 0)
        return 0;
    // A mount that took the first records from elsewhere than $MFT's own
    // first cluster (the mirror, when they did not load there) trusts the
    // copy over them.
    uint32_t first = 0;
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (data == nullptr || !data->GetFirstLcn(&first) || first != m_MftLcn)
        return 0;
    const uint64_t bytes = uint64_t{m_MirrorRecords} << m_RecordBits;
    if (bytes > 0x1000000)
        return 0;
    uint8_t* copies = static_cast<uint8_t*>(GetMemMgr()->Malloc(2 * bytes, 0));
    if (copies == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    Result r = 0;
    for (uint32_t i = 0; i < m_MirrorRecords && r == 0; ++i) {
        bool damaged = false;
        r = ReadWriteRecord(i, m_RecordBuffer, RW_READ, &damaged);
        if (r == 0 && damaged)
            r = api::kErrInconsistent;
        if (r != 0)
            break;
        // The mirror's records are system files in use, each whole.
        CMFTRecord image(GetMemMgr(), this);
        if (NtfsLoad32(m_RecordBuffer, ntfs_rec::kSignature) != kNtfsSigFile ||
            (NtfsLoad16(m_RecordBuffer, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) == 0 ||
            image.InitFromImage(i, m_RecordBuffer) != 0 || image.Verify() != 0)
            r = api::kErrInconsistent;
    }
    for (int pass = 0; pass < 2 && r == 0; ++pass) {
        const CRunMapperT<uint32_t>* runs = pass == 0 ? m_MftData.runs : m_MirrorRuns;
        for (uint64_t pos = 0; pos < bytes && r == 0;) {
            Piece piece[1];
            uint32_t n = 0;
            const uint32_t chunk = uint32_t(
                bytes - pos < m_ClusterSize ? bytes - pos : m_ClusterSize - (pos & m_ClusterMask));
            r = LocateBytes(runs, pos, chunk, piece, 1, &n);
            if (r == 0)
                r = ReadWriteBytes(piece[0].offset, piece[0].length, copies + pass * bytes + pos,
                                   RW_READ);
            pos += chunk;
        }
    }
    const bool differ = r == 0 && std::memcmp(copies, copies + bytes, bytes) != 0;
    GetMemMgr()->Free(copies);
    // A record that does not read back sound is the check's to repair.
    if (r != 0 || !differ)
        return 0;
    if (GetLog() != nullptr)
        GetLog()->Trace(2, 0, "$MFTMirr is behind $MFT: updated");
    m_State |= kNtfsMirrorStale;
    // Under the driver journal every write belongs to a transaction.
    r = StartTransaction();
    if (r == 0) {
        r = UpdateMFTCopy();
        if (r != 0)
            (void)AbortTransaction();
        else
            r = EndTransaction();
    }
    if (r == 0 && m_JournalActive)
        r = JnlFlush();
    if (r == 0 && Device() != nullptr)
        r = Device()->Flush(0);
    return r != 0 ? NTFS_FAIL(GetLog(), r) : 0;
}

void CFileSystemNtfs::CloseOrphans() {
    if (m_BootRecord == nullptr) {
        while (!m_Orphans.Empty())
            m_Orphans.next->Unlink();
        return;
    }
    // Files still chained at teardown were flushed by their holders; the
    // chain on disk stays for the next mount to clean up.
    m_BootRecord->Release();
    m_BootRecord = nullptr;
    while (!m_Orphans.Empty())
        m_Orphans.next->Unlink();
}

}  // namespace VOZD
