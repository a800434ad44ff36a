// The analysis both NTFS defragmenters run before they move anything and,
// after a successful run, once more to measure the result. It only reads:
// every refusal leaves the volume as it was.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntdefrag_base.h"
#include "vozd/src/ntfs/ntfs_resize.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// 1601-01-01 to 2000-01-01 in seconds.
constexpr uint64_t kSeconds1601To2000 = 12591158400ull;
// The directory bit within the file attributes of a $FILE_NAME value; a name that carries it is
// left out of m_safebootCount.
constexpr uint32_t kFileNameIsDirectory = 0x10000000;
constexpr uint32_t kRootRecord = 5;
constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kBadClusRecord = 8;

// The order fixes the indices of m_special, and HiberfilLive relies on index 1 being hiberfil.sys.
// Each name is 12 characters long, which AnalyzeRecord and HiberfilLive both use as a fixed
// length.
const char* const kSpecialNames[kDefragSpecialFiles] = {"pagefile.sys", "hiberfil.sys",
                                                        "swapfile.sys"};

// Widens the ASCII name to 16-bit units and lets CompareNtfsNames compare it through the upcase
// table, so case does not matter. The length test comes first and also keeps n within the 16-unit
// buffer.
bool NameIsAscii(const uint16_t* name, uint32_t length, const char* ascii, const uint16_t* upcase) {
    uint16_t units[16];
    const size_t n = std::strlen(ascii);
    if (n != length || n > 16)
        return false;
    for (size_t i = 0; i < n; ++i)
        units[i] = uint16_t(uint8_t(ascii[i]));
    return CompareNtfsNames(name, length, units, uint32_t(n), upcase) == 0;
}

// Folds only A to Z of the tested name, so the prefix must be given in lower case: "SafeBoot"
// matches "safeboot", while a prefix with a capital in it would match nothing.
bool PrefixIsAscii(const uint16_t* name, uint32_t length, const char* ascii) {
    const size_t n = std::strlen(ascii);
    if (length < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        uint16_t c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = uint16_t(c - 'A' + 'a');
        if (c != uint16_t(uint8_t(ascii[i])))
            return false;
    }
    return true;
}

// What one attribute's walk over its runs gathers.
struct RunWalk {
    CNtfsDefragBase* engine;
    NtfsDefragRun run;
    uint64_t clusters = 0;
    uint32_t fragments = 0;
    // Until this is set, firstLcn and nextLcn hold nothing usable for the current attribute:
    // measure resets this flag between attributes but leaves those two alone.
    bool haveRun = false;
    uint32_t firstLcn = 0;
    uint32_t nextLcn = 0;  // where the last run ended
    uint32_t base = 0;     // file offset of the attribute's VCN 0
    Result (*onRun)(RunWalk* walk, uint32_t vcn, uint32_t lcn, uint32_t length) = nullptr;
};

}  // namespace

uint32_t NtfsDefragKey(uint64_t lastAccess, bool directory) {
    const uint64_t seconds = lastAccess / 10000000ull;
    uint32_t key = 0;
    // A time before 2000 keeps key 0 instead of wrapping below zero. One second after the start of
    // 2000 is 12591158401 seconds, which gives key 1, or 0x80000001 for a directory. The cap keeps
    // a late date out of the top bit, so that bit means directory and nothing else.
    if (seconds >= kSeconds1601To2000)
        key = uint32_t(std::min<uint64_t>(seconds - kSeconds1601To2000, 0x7FFFFFFF));
    return key | (directory ? kDefragKeyDirectory : 0);
}

bool IsLiveHibernationHead(const uint8_t head[4]) {
    static const char* const kLive[] = {"hibr", "HIBR", "wake", "WAKE", "RSTR"};
    for (const char* s : kLive)
        if (std::memcmp(head, s, 4) == 0)
            return true;
    return false;
}

Result CReadOnlyView::DiscardRange(const uint64_t&, const uint64_t&) {
    return api::kErrReadOnly;
}

Result CReadOnlyView::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    return api::kErrReadOnly;
}

Result CReadOnlyView::IoControl(size_t, const void*, size_t, void*, size_t, size_t*) {
    return api::kErrNotSupported;
}

CNtfsDefragBase::CNtfsDefragBase(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time)
    : CFileSystemNtfs(mm, sm, time, nullptr) {}

// Dtor is called here because members are destroyed after this body but before the base class
// destructor runs; by then m_view would be gone while the file system still had it as its device.
CNtfsDefragBase::~CNtfsDefragBase() {
    FreeDefragReportList(m_reportList, Memory());
    m_reportList = nullptr;
    // The teardown's writes go out while the view still exists.
    Dtor();
}

// When this is false, AnalyzeRecord looks for no special file, so every m_special entry keeps
// record 0 and the files are treated like any others.
bool CNtfsDefragBase::SpecialFilesDisposable() const {
    return m_defragRequest == nullptr || (m_defragRequest->flags & kDefragSystemFiles) != 0;
}

Result CNtfsDefragBase::OnAnalyzeBegin(bool) {
    return 0;
}

Result CNtfsDefragBase::OnAnalyzeRun(const NtfsDefragRun&) {
    return 0;
}

Result CNtfsDefragBase::OnFileItem(uint32_t, uint32_t, uint32_t) {
    return 0;
}

// The range must already lie inside the volume, since the bitmap index is not checked. The counter
// has 64 bits so that a range ending at the top of the 32-bit cluster numbers does not wrap and
// loop forever.
bool CNtfsDefragBase::WorkClusterUsed(uint32_t first, uint32_t count) const {
    for (uint64_t c = first; c < uint64_t{first} + count; ++c)
        if ((m_workClusters[c >> 3] >> (c & 7) & 1) != 0)
            return true;
    return false;
}

void CNtfsDefragBase::MarkWorkClusters(uint32_t first, uint32_t count) {
    SetBits(m_workClusters.data(), first, count);
}

// Swapping with an empty vector gives the memory back, where clear would keep the capacity. After
// this the work bitmaps must not be tested or marked until Analyze has assigned them again.
void CNtfsDefragBase::FreeWorkBitmaps() {
    std::vector<uint8_t>().swap(m_workClusters);
    std::vector<uint8_t>().swap(m_workRecords);
}

Result CNtfsDefragBase::MountForDefrag(api::IDeviceRWBlock* device, api::IMessage* sink,
                                       const VOZD_FS_DEFRAG* request) {
    m_sink = sink;
    m_defragRequest = request;
    m_defragDevice = device;
    // The view forwards its reads and size queries to target, so this must be set before Init
    // touches the device.
    m_view.target = device;
    m_onView = true;
    api::IDeviceRWBlock* devices[1] = {&m_view};
    uint64_t status = 0;
    Result r = Init(devices, 1, 0, &status);
    if (r != 0)
        return r;
    // With a request, any answer but 6 cancels the run; without one the same facts are only
    // printed. With no sink nobody can be asked, and the mount succeeds.
    if (sink != nullptr && m_BadRuns != 0) {
        if (request == nullptr) {
            sink->PutMessage(1,
                             "There are %u bad clusters in %u fragments of bad clusters that can "
                             "prevent full defragmentation.",
                             m_BadClusters, m_BadRuns);
        } else if (sink->MessageBox(4,
                                    "There are %u bad clusters in %u fragments of bad clusters "
                                    "that can prevent full defragmentation\nDo you want to "
                                    "continue?",
                                    m_BadClusters, m_BadRuns) != 6) {
            return api::kErrCancelled;
        }
    }
    return 0;
}

bool CNtfsDefragBase::HiberfilLive() {
    // The pass found it in the root; without a pass, the root's entry.
    CFileMFTRecord* rec = nullptr;
    // Record 0 is $MFT itself and can't be a special file, so 0 serves as "not found". That is
    // also the state when the pass did not look for special files, and then the name is looked up
    // in the root directory.
    if (m_special[1].record != 0) {
        Result r = 0;
        rec = LoadRecord(this, m_special[1].record, &r);
    } else {
        auto* root = static_cast<CDirNtfs*>(GetRoot());
        if (root == nullptr)
            return false;
        uint16_t name[12];
        // The units carry no terminator; the lookup gets the length 12 beside them.
        for (size_t i = 0; i < 12; ++i)
            name[i] = uint16_t(uint8_t(kSpecialNames[1][i]));
        uint8_t* entry = nullptr;
        if (root->ReadDirEntryW(name, 12, false, &entry, &rec) != 0)
            rec = nullptr;
    }
    if (rec == nullptr)
        return false;
    CAutoFileMFTRecord hold(rec);
    uint8_t head[4] = {};
    uint64_t got = 0;
    // All four bytes must have been read before they are compared, so a file too short to hold a
    // signature does not count as a live image.
    if (rec->ReadEx(kAttrData, nullptr, 0, nullptr, 0, head, sizeof(head), &got) != 0 ||
        got != sizeof(head))
        return false;
    return IsLiveHibernationHead(head);
}

// Once the volume is on the device itself, a further call returns at once. The checks run while
// the view is still mounted, so a refusal comes before any mount that could write.
Result CNtfsDefragBase::AllowWrites() {
    if (!m_onView)
        return 0;
    Result r = RefuseUnsafeVolume();
    if (r != 0)
        return r;
    // Nothing of the read-only mount needs writing.
    Dtor();
    m_onView = false;
    api::IDeviceRWBlock* devices[1] = {m_defragDevice};
    uint64_t status = 0;
    r = Init(devices, 1, 0, &status);
    if (r != 0)
        return r;
    // Init can succeed and still leave the volume read-only, so the state is checked again before
    // the caller is told it may write.
    if ((m_State & kNtfsReadOnly) != 0)
        return api::kErrReadOnly;
    return 0;
}

// The first reason found decides both message and code. HiberfilLive comes last because it reads a
// file, which needs a mounted volume. Without a sink the code is still returned, only the message
// is dropped.
Result CNtfsDefragBase::RefuseUnsafeVolume() {
    const char* why = nullptr;
    Result code = api::kErrObjectsOpen;
    // The view reports itself read-only whatever lies beneath it, so during the analysis mount the
    // state bit says nothing about the real device, and the device is asked instead.
    const bool readOnly = m_onView ? m_defragDevice->IsReadOnly() : (m_State & kNtfsReadOnly) != 0;
    if (readOnly || (m_State & kNtfsMounted) == 0) {
        why = "The volume cannot be written.";
        code = api::kErrReadOnly;
    } else if ((m_State & kNtfsLogNotReplayed) != 0) {
        why =
            "The NTFS log holds changes that were not applied. Start Windows once and shut it "
            "down, then try again.";
    } else if ((m_State & (kNtfsDirty | kNtfsDirtyOnDisk)) != 0) {
        why = "The volume is marked dirty. Check it first.";
    } else if (HiberfilLive()) {
        why =
            "Windows is hibernated or was shut down with fast startup. Shut Windows down fully "
            "(without fast startup) and try again.";
    }
    if (why == nullptr)
        return 0;
    if (m_sink != nullptr)
        m_sink->MessageBox(0, "%s", why);
    return code;
}

Result CNtfsDefragBase::Analyze(bool final, uint32_t seconds) {
    api::IBaseMemoryManager* mm = Memory();
    // The pass runs more than once on the same object, so everything it adds up starts from zero
    // here; counts and list entries of the first pass would otherwise leak into the final report.
    m_reportHeader = VOZD_DEFRAG_REPORT{};
    FreeDefragReportList(m_reportList, mm);
    m_reportList = nullptr;
    m_reportCount = 0;
    m_specialTotal = 0;
    m_safebootCount = 0;
    m_bootClusters = 0;
    for (NtfsDefragSpecial& s : m_special)
        s = NtfsDefragSpecial{};
    if (m_ClusterBitmap == nullptr || m_MftBitmap == nullptr)
        return api::kErrInvalid;
    Result r = OnAnalyzeBegin(final);
    if (r != 0)
        return r;
    try {
        // Sizes are rounded up to whole bytes: 1001 clusters take 126 bytes, which leaves 7 spare
        // bits at the end. CompareWithVolume masks those off.
        m_workClusters.assign((uint64_t{m_TotalClusters} + 7) / 8, 0);
        m_workRecords.assign((m_MftBitmap->m_nBits + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    // The mount keeps $BadClus:$Bad's runs only when it has bad clusters.
    if (m_BadRuns != 0 && m_BadList != nullptr) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        for (uint64_t i = 0; m_BadList->GetEntry(i, &vcn, &lcn, &length); ++i)
            if (lcn != kLcnHole && uint64_t{lcn} + length <= m_TotalClusters)
                MarkWorkClusters(lcn, length);
    }
    if (m_sink != nullptr)
        m_sink->NewProgress(0, m_MftBitmap->GetOnes(), "Analyzing NTFS...");
    for (uint32_t number = 0; number < m_UsedRecords; ++number) {
        if (m_sink != nullptr && m_sink->IsBreak(false))
            return api::kErrCancelled;
        r = AnalyzeRecord(number, final);
        if (r != 0)
            return r;
    }
    // This can only follow the complete loop: the clusters of a record not yet visited would look
    // lost.
    r = CompareWithVolume();
    if (r != 0)
        return r;
    // The header's usage figures are computed from the finished work bitmap, so they wait until it
    // has been found to agree with the volume.
    FillHeader(final, seconds);
    uint32_t bytes = 0;
    uint8_t* packed = GetDefragReport(m_reportList, mm, &bytes);
    if (packed == nullptr || bytes < kDefragReportHeader) {
        mm->Free(packed);
        return api::kErrNoMemory;
    }
    // The packed block starts with room for the header, which is filled in here, before the block
    // is kept in m_packedReport and shown to the sink.
    std::memcpy(packed, &m_reportHeader, kDefragReportHeader);
    try {
        m_packedReport.assign(packed, packed + bytes);
    } catch (const std::bad_alloc&) {
        mm->Free(packed);
        return api::kErrNoMemory;
    }
    // The default of 1 means "go on" when there is nobody to ask. An answer of 0 cancels only
    // before the run; in the final pass the files have already been moved and the answer changes
    // nothing.
    int32_t answer = 1;
    if (m_sink != nullptr && m_defragRequest != nullptr && m_defragRequest->reportCode != 0)
        answer = m_sink->SyncRequest(uint32_t(m_defragRequest->reportCode), packed);
    mm->Free(packed);
    if (!final && answer == 0)
        return api::kErrCancelled;
    return 0;
}

Result CNtfsDefragBase::AnalyzeRecord(uint32_t number, bool final) {
    bool damaged = false;
    Result r = ReadWriteRecord(number, m_RecordBuffer, RW_READ, &damaged);
    // A record that cannot be read matters only if the MFT bitmap says it is in use; an unused one
    // is passed over.
    const bool marked = m_MftBitmap->IsUsed(number, 1);
    if (r != 0)
        return marked ? r : 0;
    // $MFT's own extension records name record 0 as their base: only a
    // reference that is zero as a whole marks a base record.
    if (NtfsLoad32(m_RecordBuffer, ntfs_rec::kSignature) != kNtfsSigFile ||
        (NtfsLoad16(m_RecordBuffer, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) == 0 ||
        NtfsLoad64(m_RecordBuffer, ntfs_rec::kBaseRef) != 0)
        return 0;
    CAutoFileMFTRecord rec(LoadRecord(this, number, &r));
    if (rec.Get() == nullptr)
        return r;
    r = rec->LoadAttributeList();
    if (r == 0)
        r = rec->LoadAllSubRecords();
    if (r != 0)
        return r;
    // The record and its extension records belong to this file alone.
    auto claim = [&](uint32_t n) {
        // A number beyond the bitmap fails just like one claimed twice, so a bad reference to an
        // extension record ends in the crosslink refusal and not in a write past the vector.
        if (n >= m_workRecords.size() * 8)
            return false;
        if ((m_workRecords[n >> 3] >> (n & 7) & 1) != 0)
            return false;
        m_workRecords[n >> 3] |= uint8_t(1u << (n & 7));
        return true;
    };
    // Extension records return early when the pass reaches them by number, so they are counted
    // here with their base. A file with two extension records advances the progress by 3, in step
    // with the total taken from the MFT bitmap.
    uint32_t records = 1;
    bool crossed = !claim(number);
    for (rb_node* n = rb_node::first(rec->m_SubRecords); n != nullptr && !crossed; n = n->next()) {
        crossed = !claim(RecordOfNode(n)->m_Number);
        ++records;
    }
    if (crossed) {
        if (m_sink != nullptr)
            m_sink->MessageBox(0, "Some records are crosslinked! Use chkdsk /f for this volume!");
        return api::kErrInconsistent;
    }
    if (m_sink != nullptr)
        m_sink->StepIt(records);
    m_reportHeader.defragWord1 += records;
    const bool directory = (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
    // Slots 0 and 2 count files and directories; slots 1 and 3, raised near the end, count the
    // fragmented ones among them.
    ++m_reportHeader.defragCounts[directory ? 2 : 0];

    bool haveStandard = false;
    uint64_t lastAccess = 0;
    // Holds the $FILE_NAME value from its start to the end of the name, not just the characters,
    // because GetFullPath and the name offsets below work on the whole value.
    std::vector<uint8_t> firstName;
    // NTFS keeps attributes sorted by type, and $FILE_NAME comes before $DATA, so this is settled
    // by the time the unnamed data is measured.
    int32_t special = -1;
    uint64_t fileClusters = 0;
    uint32_t fileFragments = 0;
    bool haveEnd = false;
    uint32_t fileEnd = 0;  // where the last measured attribute ended
    uint32_t fileOffset = 0;

    RunWalk walk{};
    walk.engine = this;
    walk.onRun = [](RunWalk* w, uint32_t vcn, uint32_t lcn, uint32_t length) -> Result {
        CNtfsDefragBase* self = w->engine;
        // The range is checked before anything else because the work bitmap is indexed without a
        // check of its own.
        if (uint64_t{lcn} + length > self->m_TotalClusters || length == 0)
            return api::kErrInconsistent;
        // This must precede the crosslink test: Analyze has already marked the bad clusters, so
        // such a run would otherwise be reported as crosslinked.
        if (self->m_refuseBadRuns &&
            self->HitsBadCluster(uint64_t{lcn} << self->m_ClusterBits,
                                 uint64_t{length} << self->m_ClusterBits)) {
            if (self->m_sink != nullptr)
                self->m_sink->MessageBox(0, "File clusters in bad blocks!");
            return api::kErrRead;
        }
        if (self->WorkClusterUsed(lcn, length)) {
            if (self->m_sink != nullptr)
                self->m_sink->MessageBox(0, "Crosslinked clusters!");
            return api::kErrInconsistent;
        }
        self->MarkWorkClusters(lcn, length);
        // A run opens a new fragment only if it does not start where the previous one ended. Runs
        // of 10 clusters at 100, 5 at 110 and 5 at 200 make 2 fragments, since 110 continues the
        // first.
        if (!w->haveRun) {
            w->haveRun = true;
            w->firstLcn = lcn;
            w->fragments = 1;
        } else if (lcn != w->nextLcn) {
            ++w->fragments;
        }
        w->nextLcn = lcn + length;
        w->clusters += length;
        w->run.vcn = vcn;
        w->run.lcn = lcn;
        w->run.length = length;
        w->run.fileOffset = w->base + vcn;
        return self->OnAnalyzeRun(w->run);
    };
    auto measure = [&](CAttribute* attr, uint32_t type, bool unnamedData) -> Result {
        walk.run = NtfsDefragRun{
            number, type, unnamedData, 0, 0, 0, 0, unnamedData ? special : -1, attr->Flags()};
        walk.clusters = 0;
        walk.fragments = 0;
        walk.haveRun = false;
        // The attributes of a file are laid end to end in one numbering: if the ones before took 8
        // clusters, VCN 3 of this one gets file offset 11.
        walk.base = fileOffset;
        Result e = attr->EnumerateFragments(
            [](uint32_t vcn, uint32_t lcn, uint32_t length, void* context) -> Result {
                auto* w = static_cast<RunWalk*>(context);
                // Holes occupy no clusters, so they are neither marked nor counted, and two runs
                // that meet on disk stay one fragment even with a hole between them in the file.
                if (lcn == kLcnHole)
                    return 0;
                return w->onRun(w, vcn, lcn, length);
            },
            &walk);
        if (e != 0)
            return e;
        fileOffset += uint32_t(attr->AllocatedClusters());
        if (walk.haveRun) {
            // An attribute that starts right where the last one ended continues that fragment. If
            // the first has 2 fragments ending at cluster 500 and the next is a single run at 500,
            // the file still has 2.
            uint32_t fragments = walk.fragments;
            if (haveEnd && walk.firstLcn == fileEnd && fragments != 0)
                --fragments;
            fileFragments += fragments;
            haveEnd = true;
            fileEnd = walk.nextLcn;
        }
        fileClusters += walk.clusters;
        if (unnamedData && special >= 0) {
            m_special[special].clusters += uint32_t(walk.clusters);
            if (walk.haveRun && m_special[special].firstCluster == 0)
                m_special[special].firstCluster = walk.firstLcn;
            m_specialTotal += walk.clusters;
        }
        return 0;
    };

    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = rec->EnumAttributesEx(a, &cursor)) {
        const uint32_t type = a->Type();
        if (type == kAttrStandardInformation) {
            // A second copy, a non-resident one or one too short is refused; the length test also
            // ensures that the access time read below lies inside the value.
            if (haveStandard || a->NonResident() != 0 || a->ValueLength() < ntfs_si::kSizeV1)
                return api::kErrInconsistent;
            haveStandard = true;
            lastAccess = NtfsLoad64(AttrValue(*a), ntfs_si::kAccess);
            continue;
        }
        if (type == kAttrFileName) {
            const uint8_t* value = UsableNameValue(a);
            if (value == nullptr)
                continue;
            const uint32_t length = value[ntfs_fn::kNameLength];
            const auto* name = reinterpret_cast<const uint16_t*>(value + ntfs_fn::kName);
            if (firstName.empty())
                firstName.assign(value, value + ntfs_fn::kName + 2 * size_t(length));
            const uint32_t parent = MFTReference::Load(value + ntfs_fn::kParent).number;
            // Records up to 15 belong to the file system and are never taken for a special file,
            // whatever their name. The length test is a cheap filter before the name comparisons.
            if (number > 15 && parent == kRootRecord && length == 12 && SpecialFilesDisposable()) {
                for (uint32_t i = 0; i < kDefragSpecialFiles; ++i)
                    if (m_special[i].record == 0 &&
                        NameIsAscii(name, length, kSpecialNames[i], m_Upcase)) {
                        m_special[i].record = number;
                        special = int32_t(i);
                        break;
                    }
            }
            const uint32_t attributes = NtfsLoad32(value, ntfs_fn::kFileAttributes);
            const auto* first =
                reinterpret_cast<const uint16_t*>(firstName.data() + ntfs_fn::kName);
            const uint32_t firstLength = firstName[ntfs_fn::kNameLength];
            if ((attributes & kFileNameIsDirectory) == 0 &&
                (length == 8 || (length > 8 && name[8] == '.')) &&
                PrefixIsAscii(first, firstLength, "safeboot"))
                ++m_safebootCount;
            continue;
        }
        // Resident attributes own no clusters. A piece with a lowest VCN above 0 continues an
        // attribute that was already measured from its first piece, and measuring it again would
        // report its clusters as crosslinked.
        if (a->NonResident() == 0 || a->LowestVcn() != 0)
            continue;
        // These runs were marked from m_BadList before the loop, so measuring them would make
        // every bad cluster look crosslinked. The other attributes of this record are measured as
        // usual.
        if (number == kBadClusRecord && type == kAttrData && NtfsAttrNameIs(a, "$Bad"))
            continue;
        const bool unnamedData = type == kAttrData && a->NameLength() == 0;
        CAttribute* attr = NewAttributeObject(Memory(), this);
        if (attr == nullptr)
            return api::kErrNoMemory;
        r = attr->Init(a, rec.Get(), ~uint64_t{0});
        if (r == 0)
            r = measure(attr, type, unnamedData);
        // Read before the object is deleted, and the object is deleted before r is looked at, so a
        // failed measurement does not leak it.
        const uint64_t allocated = attr->GetAllocatedSize();
        DeleteAttributeObject(attr);
        if (r != 0)
            return r;
        if (number == kBootRecord && unnamedData) {
            // The boot sector lies at cluster 0, so $Boot has to start there. More than one
            // fragment brings only a message, not a refusal.
            if (!walk.haveRun || walk.firstLcn != 0) {
                if (m_sink != nullptr)
                    m_sink->MessageBox(0, "File $Boot is invalid!. Use chkdsk /f for this volume!");
                return api::kErrInconsistent;
            }
            if (walk.fragments > 1 && m_sink != nullptr)
                m_sink->PutMessage(1, "File $Boot is fragmented!");
            // Rounded up to whole clusters: with 4096-byte clusters, 8192 bytes give 2 and 8193
            // would give 3.
            m_bootClusters = uint32_t((allocated + m_ClusterSize - 1) >> m_ClusterBits);
        }
        if (number == kNtfsMftNumber && unnamedData) {
            m_reportHeader.defragWord2 += walk.fragments;
            m_reportHeader.defragValue = allocated;
        }
        // The walk's cursor stays valid: the pass changes no record.
    }
    // Catches a $Boot without non-resident unnamed data, for which the check inside the loop was
    // never reached.
    if (number == kBootRecord && m_bootClusters == 0) {
        if (m_sink != nullptr)
            m_sink->MessageBox(0, "File $Boot is invalid!. Use chkdsk /f for this volume!");
        return api::kErrInconsistent;
    }
    // The clusters of a non-resident attribute list are in use on the volume as well; without this
    // they would turn up as lost clusters. The list is measured last, so its fragments join onto
    // the end of the file's attributes.
    if (rec->m_AttrList != nullptr && rec->m_AttrList->Attr().IsValid() &&
        !rec->m_AttrList->Attr().IsResident()) {
        CAttribute& list = rec->m_AttrList->Attr();
        if ((list.Flags() & (kAttrCompressed | kAttrSparse)) != 0)
            return api::kErrInconsistent;
        r = measure(&list, kAttrAttributeList, false);
        if (r != 0)
            return r;
    }
    // A record without clusters has nothing to move or report, so it may lack a name or standard
    // information. From here on both are required, for the key and for the path.
    if (fileClusters == 0)
        return 0;
    if (!haveStandard || firstName.empty())
        return api::kErrInconsistent;
    const uint32_t clusters = uint32_t(std::min<uint64_t>(fileClusters, UINT32_MAX));
    if (!final) {
        r = OnFileItem(number, clusters, NtfsDefragKey(lastAccess, directory));
        if (r != 0)
            return r;
    }
    if (fileFragments <= 1)
        return 0;
    ++m_reportHeader.defragCounts[directory ? 3 : 1];
    const uint64_t limit =
        m_defragRequest != nullptr ? m_defragRequest->listLimit : kDefragDefaultListLimit;
    if (limit == 0)
        return 0;
    const uint64_t bytes = fileClusters << m_ClusterBits;
    VOZD_FILE_FRAGMENTS2* pos = GetInsertDefragListPos(m_reportList, bytes, fileFragments);
    // When the list is full, an entry that would go behind the last node is dropped, and this is
    // decided before the work of building a path. A limit of 0 leaves the list empty, though the
    // counts above are still raised.
    const bool full = m_reportCount >= limit;
    if (full && (m_reportList == nullptr || (pos != nullptr && pos->next == nullptr)))
        return 0;
    char* path = nullptr;
    uint32_t pathLength = 0;
    // A path that cannot be built is not an error: the entry is kept with an empty name so that
    // its size and fragments still show.
    if (GetFullPath(nullptr, firstName.data(), &path, &pathLength) != 0) {
        Memory()->Free(path);
        path = nullptr;
        pathLength = 0;
    }
    VOZD_FILE_FRAGMENTS2* node = UpdateDefragList(&m_reportList, pos, path != nullptr ? path : "",
                                                  pathLength, Memory(), full);
    Memory()->Free(path);
    if (node == nullptr)
        return api::kErrNoMemory;
    node->size = bytes;
    node->fragments = fileFragments;
    // With a full list the number of entries does not grow, so the count stays at the limit.
    if (!full)
        ++m_reportCount;
    return 0;
}

Result CNtfsDefragBase::CompareWithVolume() {
    constexpr uint32_t kPiece = 4096;
    uint8_t piece[kPiece];
    const uint64_t clusterBytes = m_workClusters.size();
    bool lost = false;
    for (uint64_t at = 0; at < clusterBytes && !lost; at += kPiece) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, clusterBytes - at));
        const Result r = m_ClusterBitmap->GetBitmap(piece, at, n);
        if (r != 0)
            return r;
        // The XOR finds differences both ways: clusters the volume marks but no file owns, and
        // clusters a file owns but the volume calls free. Either one refuses the volume.
        for (uint32_t i = 0; i < n && !lost; ++i) {
            uint8_t diff = uint8_t(piece[i] ^ m_workClusters[at + i]);
            const uint64_t bit = (at + i) * 8;
            // Bits past the last cluster mean nothing and must not count. With 1001 clusters the
            // last byte starts at bit 1000, so the mask is (1 << 1) - 1 = 1 and only its lowest
            // bit is compared.
            if (bit + 8 > m_TotalClusters)
                diff &= uint8_t((1u << (m_TotalClusters - bit)) - 1);
            lost = diff != 0;
        }
    }
    if (lost) {
        if (m_sink != nullptr)
            m_sink->MessageBox(0, "Lost clusters! Run chkdsk /f for this volume");
        return api::kErrInconsistent;
    }
    const uint64_t bits = m_MftBitmap->m_nBits;
    // The first 16 records are reserved by NTFS and may be marked in the MFT bitmap without
    // holding a file. They are set only now, because set before the pass they would make claim
    // report them as crosslinked.
    for (uint32_t n = 0; n < 16 && n < bits; ++n)
        m_workRecords[n >> 3] |= uint8_t(1u << (n & 7));
    const uint64_t recordBytes = m_workRecords.size();
    for (uint64_t at = 0; at < recordBytes && !lost; at += kPiece) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, recordBytes - at));
        if (m_MftBitmap->GetBitmap(piece, at, n) != 0) {
            lost = true;
            break;
        }
        for (uint32_t i = 0; i < n && !lost; ++i) {
            uint8_t diff = uint8_t(piece[i] ^ m_workRecords[at + i]);
            const uint64_t bit = (at + i) * 8;
            // The same masking for the last byte of the record bitmap, whose number of bits need
            // not be a multiple of 8.
            if (bit + 8 > bits)
                diff &= uint8_t((1u << (bits - bit)) - 1);
            lost = diff != 0;
        }
    }
    if (lost) {
        if (m_sink != nullptr)
            m_sink->MessageBox(0, "Lost records! Run chkdsk /f for this volume");
        return api::kErrInconsistent;
    }
    return 0;
}

// Fills in what is known only after the pass. The record, file and fragment counts gathered by
// AnalyzeRecord are left as they are.
void CNtfsDefragBase::FillHeader(bool final, uint32_t seconds) {
    BitmapStat stat{};
    GetBitmapStatistic(m_workClusters.data(), m_TotalClusters, &stat);
    VOZD_DEFRAG_REPORT& h = m_reportHeader;
    h.volumeBytes = uint64_t{m_TotalClusters} << m_ClusterBits;
    h.usedBytes = stat.UsedBits << m_ClusterBits;
    h.largestFreeBytes = stat.MaxFreeRun << m_ClusterBits;
    h.freeRuns = uint32_t(stat.FreeRuns);
    // Despite their names, these two fields carry the bad clusters: their size in bytes and the
    // number of fragments they form.
    h.defragBytes = uint64_t{m_BadClusters} << m_ClusterBits;
    h.defragCount = m_BadRuns;
    h.clusterSize = m_ClusterSize;
    std::memset(h.label, 0, sizeof(h.label));
    const uint32_t n = std::min<uint32_t>(m_LabelLength, 33);
    if (m_Label != nullptr && n != 0)
        std::memcpy(h.label, m_Label, 2 * size_t(n));
    // A final report shows at least 1 second even for a faster run, so 0 appears only in the
    // report made before the run.
    h.elapsedSeconds = final ? std::max<uint32_t>(seconds, 1) : 0;
}

void CNtfsDefragBase::DeliverReport(VOZD_DEFRAG_REPORT* report, uint32_t reportSize,
                                    uint32_t* returned) {
    uint32_t local = 0;
    // A caller that does not want the size may pass null; the rest can then write through the
    // pointer without testing it.
    if (returned == nullptr)
        returned = &local;
    // With no buffer, or one smaller than the header, the function returns before it writes
    // anything, the returned size included.
    if (report == nullptr || reportSize < kDefragReportHeader)
        return;
    uint32_t bytes = 0;
    uint8_t* packed = GetDefragReport(m_reportList, Memory(), &bytes);
    if (packed == nullptr || bytes < kDefragReportHeader) {
        Memory()->Free(packed);
        *returned = 0;
        return;
    }
    // Both sizes were checked to be at least the header's, so the subtraction in the second copy
    // cannot wrap, and a small buffer gets as much of the list as fits.
    const uint32_t n = std::min(bytes, reportSize);
    // The header comes from m_reportHeader because the block packed here holds only the list;
    // Analyze fills in the header of its own block separately.
    std::memcpy(report, &m_reportHeader, kDefragReportHeader);
    std::memcpy(reinterpret_cast<uint8_t*>(report) + kDefragReportHeader,
                packed + kDefragReportHeader, n - kDefragReportHeader);
    Memory()->Free(packed);
    *returned = n;
}

}  // namespace VOZD
