// The FAT12, FAT16 and FAT32 defragmenter: every file and directory ends in
// one run, all of them packed from the start of the data area. Each move
// goes through the objects' own MoveFile, which writes the new clusters
// before the chain is relinked, so a stop between moves leaves a whole
// volume; with the caller's restart saver each move's metadata goes down
// through a restart record, so that a cut inside a move does too.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vozd/src/defrag_report.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/qsort_ex.h"

namespace VOZD {

namespace {

// Runs one defragmentation pass over a FAT volume on a block device. The volume is opened and
// checked, its directory tree is walked into a list of open objects, and the clusters they hold
// are compared with the FAT. The list is then put in order, each object gets a target window
// counted up from cluster 2, and the windows are filled in that order, with whatever blocks a
// window moved outside it. Run lists, owner map and the volume's bitmap must agree after every
// move, since the next decision is read from them.
constexpr uint32_t kSmallSlide = 4095;
// The free run a journaled move's record goes to, and the least that is
// worth one.
constexpr uint32_t kSpillBytes = 1u << 20;
constexpr uint32_t kSpillLeast = 64u << 10;
// Shares FatDefragItem::key with the date. DateKey stays at or below 0x7FFFFFFF, so the top bit is
// free to mark a directory, and the comparison masks it off before it compares dates.
constexpr uint32_t kDirFlag = 0x80000000;

constexpr const char* kSource = "voz/vozd/src/fat/fatdfrg";

Result Fail(api::IBaseLog* log, Result code, int line) {
    return FatFail(log, code, kSource, line);
}

// Seconds since 2000-01-01 of a FAT date, 0 before, at most 0x7FFFFFFF.
uint32_t DateKey(uint16_t date) {
    // Bits 9 to 15 count years from 1980, bits 5 to 8 are the month and bits 0 to 4 the day:
    // 0x2822 is 2000-01-02 and gives 86400.
    const int year = 1980 + (date >> 9);
    const int month = (date >> 5) & 15;
    const int day = date & 31;
    if (year < 2000 || month == 0 || day == 0) {
        return 0;
    }
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // 946684800 is 2000-01-01 in Unix time. The format reaches the year 2107, so dates from early
    // 2068 on would need more than 31 bits and are clamped to the maximum.
    const int64_t seconds = int64_t(timegm(&t)) - 946684800;
    return uint32_t(std::clamp<int64_t>(seconds, 0, 0x7FFFFFFF));
}

// One file or directory: open through the whole run, its chain kept in
// step with every move.
struct FatDefragItem {
    CFSObject* object = nullptr;
    CDir* parent = nullptr;  // null for the FAT32 root
    bool dir = false;
    bool noData = false;  // a paging file: moved without its data
    // Counted from the chain itself, not from the entry's size; it fixes the width of the item's
    // target window.
    uint32_t clusters = 0;
    // The date in seconds with kDirFlag above it, used for sorting alone.
    uint32_t key = 0;
    // First cluster of the final place: the cluster at vcn v belongs at target + v.
    uint32_t target = 0;
    // For messages and the report; characters outside ASCII are replaced, so it can't serve to
    // find the object again.
    std::string path;
    // A copy of the object's own run list. It goes stale with each move until Refresh takes it
    // again.
    std::vector<FatRun> runs;
};

// Holds the state of one pass. Init comes first and DoDefrag after it succeeds; Report and Volume
// are then valid until the object is destroyed, which closes the items before the volume.
class CFatDefrag {
public:
    CFatDefrag(api::IBaseMemoryManager* mm, api::IMessage* sink, const VOZD_FS_DEFRAG* request)
        : m_mm(mm),
          m_sink(sink),
          m_request(request),
          m_saver(request != nullptr ? request->saver : nullptr) {}
    ~CFatDefrag();

    Result Init(uint64_t type, api::IBaseStringManager* sm, api::ITime* time,
                api::IDeviceRWBlock* device);
    Result DoDefrag();
    const std::vector<uint8_t>& Report() const { return m_report; }
    CFileSystemFat* Volume() const { return m_fs; }

private:
    Result Analyze(bool after, uint32_t seconds);
    Result ProcessDir();
    Result OnItem(FatDefragItem item, uint32_t first, uint64_t size);
    Result MainCycle();
    Result PlaceItem(size_t index);
    Result MoveFileEx(size_t index, uint32_t vcn, uint32_t destination, uint32_t count,
                      bool intoTarget);
    void ReserveSpill();
    void ReleaseSpill();
    Result LookForFreeSpace(uint32_t count, uint32_t windowFirst, uint32_t windowEnd,
                            uint32_t* start, uint32_t* length) const;
    void Index(size_t item);
    void Unindex(size_t item);
    bool Owner(uint32_t cluster, size_t* item, size_t* run) const;
    void CloseAll();
    Result Refresh(size_t index);
    bool Break() const { return m_sink != nullptr && m_sink->IsBreak(false); }
    // With no request the system files are still treated specially, while every optional behaviour
    // stays off.
    uint64_t Flags() const { return m_request != nullptr ? m_request->flags : kDefragSystemFiles; }

    api::IBaseMemoryManager* m_mm;
    api::IMessage* m_sink;
    const VOZD_FS_DEFRAG* m_request;
    // Null means that moves are written directly. ReserveSpill also clears it when it finds no
    // room for the records.
    api::IRestartSaver* m_saver;
    api::IBaseLog* m_log = nullptr;
    CFileSystemFat* m_fs = nullptr;
    api::IDeviceRWBlock* m_devices[1] = {};
    std::vector<FatDefragItem> m_items;
    std::vector<size_t> m_order;                             // the placing order
    std::map<uint32_t, std::pair<size_t, size_t>> m_owners;  // run start: item, run
    // One bit per cluster, set when an object claims it during the walk. It serves both to catch
    // cross links and to compare the tree with the FAT.
    std::vector<bool> m_seen;
    VOZD_FILE_FRAGMENTS2* m_list = nullptr;
    uint32_t m_listLength = 0;
    // First cluster past the packed area, set by DoDefrag before anything moves. Space searches
    // and the spill run rely on it.
    uint32_t m_planEnd = 2;
    uint64_t m_bad = 0;
    uint64_t m_badRanges = 0;
    uint64_t m_reserved = 0;
    uint32_t m_files = 0;
    uint32_t m_fragmentedFiles = 0;
    uint32_t m_dirs = 0;
    uint32_t m_fragmentedDirs = 0;
    uint64_t m_moved = 0;
    std::vector<uint8_t> m_report;
    // The journaled moves' spill run and the largest move one record holds.
    uint32_t m_spillStart = 0;
    uint32_t m_spillLength = 0;
    // In clusters. The initial value means no limit, and ReserveSpill lowers it once the spill's
    // size is known.
    uint32_t m_moveCap = 0xFFFFFFFF;
};

// The open objects go back to their directories while the volume still exists, hence the order
// here.
CFatDefrag::~CFatDefrag() {
    CloseAll();
    FreeDefragReportList(m_list, m_mm);
    if (m_fs != nullptr) {
        m_fs->Destroy();
    }
}

// Objects are kept children before their directory: closed in that order.
void CFatDefrag::CloseAll() {
    for (FatDefragItem& item : m_items) {
        // The FAT32 root has no parent to close it through and is left to the volume.
        if (item.object == nullptr || item.parent == nullptr) {
            continue;
        }
        if (item.dir) {
            item.parent->CloseDir(static_cast<CDir*>(item.object));
        } else {
            item.parent->CloseFile(static_cast<CFile*>(item.object));
        }
        item.object = nullptr;
    }
    m_items.clear();
    // The map holds indexes into m_items, so it can't outlive the list.
    m_owners.clear();
}

Result CFatDefrag::Init(uint64_t type, api::IBaseStringManager* sm, api::ITime* time,
                        api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        return api::kErrInvalid;
    }
    // A null result has two meanings, told apart below: for a known type the creation failed, for
    // another type there was nothing to create.
    CFileSystem* fs = type == kFsFat16   ? CreateFsFat16(m_mm, sm, time, nullptr)
                      : type == kFsFat32 ? CreateFsFat32(m_mm, sm, time, nullptr)
                      : type == kFsFat12 ? CreateFsFat12(m_mm, sm, time, nullptr)
                                         : nullptr;
    if (fs == nullptr) {
        return type == kFsFat16 || type == kFsFat32 || type == kFsFat12 ? api::kErrNoMemory
                                                                        : api::kErrInvalid;
    }
    m_fs = static_cast<CFileSystemFat*>(fs);
    m_devices[0] = device;
    Result r = m_fs->Init(m_devices, 1, 0, nullptr);
    if (r != api::kOk) {
        return r;
    }
    if (m_fs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    r = m_fs->RefuseIfHibernated(m_sink);
    if (r != api::kOk) {
        return r;
    }
    uint32_t previousBad = 0;
    // Bad clusters are counted along with their runs. A new run starts unless the previous bad
    // cluster is the direct neighbour: 5, 6 and 9 give three clusters in two runs. The starting
    // value 0 can't be taken for a neighbour, since the count begins at cluster 2.
    for (uint32_t c = 2; c < m_fs->MaxLcn(); ++c) {
        uint32_t v = 0;
        r = m_fs->GetFAT(c, &v);
        if (r != api::kOk) {
            return r;
        }
        if (v == kFatBad) {
            ++m_bad;
            m_badRanges += previousBad + 1 == c ? 0 : 1;
            previousBad = c;
        }
    }
    if (m_bad != 0 && m_sink != nullptr) {
        const char* text =
            "There are %u bad clusters in %u fragments of bad clusters that can prevent full "
            "defragmentation";
        // Without a request nobody is asked and the text is only shown. With one, an answer other
        // than 6 cancels.
        if (m_request == nullptr) {
            m_sink->PutMessage(1, text, unsigned(m_bad), unsigned(m_badRanges));
        } else if (m_sink->MessageBox(4,
                                      "There are %u bad clusters in %u fragments of bad clusters "
                                      "that can prevent full defragmentation\nDo you want to "
                                      "continue?",
                                      unsigned(m_bad), unsigned(m_badRanges)) != 6) {
            return api::kErrCancelled;
        }
    }
    m_fs->m_keepCopyBuffer = true;
    return api::kOk;
}

// Takes over the open object. It is either closed here or kept in m_items for CloseAll, on the
// refusals too, so the caller must not close it. Along the way the chain is checked against the
// other objects and the figures for the report are gathered.
Result CFatDefrag::OnItem(FatDefragItem item, uint32_t first, uint64_t size) {
    const uint32_t cs = m_fs->ClusterSize();
    // Rounded up: with 4096-byte clusters, 4097 bytes need 2 clusters and 0 bytes need none.
    const uint64_t clusters = (size + cs - 1) / cs;
    if (item.dir) {
        ++m_dirs;
    } else {
        ++m_files;
    }
    if (m_sink != nullptr) {
        m_sink->StepIt(1);
    }
    // An empty file has no chain to move, so it needn't stay open. It has already been counted
    // above and still shows in the report.
    if (first == 0 && clusters == 0) {
        item.parent->CloseFile(static_cast<CFile*>(item.object));
        return api::kOk;
    }
    // Kept from here on, so that a refusal below still closes it.
    m_items.push_back(std::move(item));
    FatDefragItem& kept = m_items.back();
    // Clusters 0 and 1 don't exist and MaxLcn is one past the last. A file with a size but first
    // cluster 0 ends here as well, and so does an empty file that names a cluster outside the
    // range.
    if (first < 2 || first >= m_fs->MaxLcn()) {
        if (m_sink != nullptr) {
            m_sink->PutMessage(1, "\"%s\" first allocation unit is not valid", kept.path.c_str());
        }
        return Fail(m_log, api::kErrInconsistent, __LINE__);
    }
    if (kept.dir) {
        kept.runs = static_cast<CFatDir*>(kept.object)->Runs();
    } else {
        auto* file = static_cast<CFatFile*>(kept.object);
        Result r = file->LoadRuns();
        if (r != api::kOk) {
            return Fail(m_log, api::kErrInconsistent, __LINE__);
        }
        kept.runs = file->Runs();
    }
    uint64_t counted = 0;
    // Each cluster may be claimed once. The plan depends on this: with no cluster counted twice,
    // the sum of all lengths fits in the volume.
    for (const FatRun& run : kept.runs) {
        for (uint32_t i = 0; i < run.length; ++i) {
            if (m_seen[run.lcn + i]) {
                return Fail(m_log, api::kErrInconsistent, __LINE__);  // a cross link
            }
            m_seen[run.lcn + i] = true;
        }
        counted += run.length;
    }
    // A file's chain must be as long as its size says. FAT entries hold no size for a directory,
    // so there is nothing to hold its chain against.
    if (!kept.dir && counted != clusters) {
        return Fail(m_log, api::kErrInconsistent, __LINE__);
    }
    kept.clusters = uint32_t(counted);
    if (kept.runs.size() > 1) {
        ++(kept.dir ? m_fragmentedDirs : m_fragmentedFiles);
        const uint64_t limit = m_request != nullptr ? m_request->listLimit : 50;
        if (limit != 0) {
            const uint64_t bytes = counted * cs;
            const auto fragments = uint32_t(kept.runs.size());
            // The list stays at the limit: once full, the flag goes to UpdateDefragList and the
            // length no longer grows. A null node means that nothing is to be filled in.
            VOZD_FILE_FRAGMENTS2* pos = GetInsertDefragListPos(m_list, bytes, fragments);
            const bool full = m_listLength >= limit;
            VOZD_FILE_FRAGMENTS2* node = UpdateDefragList(&m_list, pos, kept.path.c_str(),
                                                          uint32_t(kept.path.size()), m_mm, full);
            if (node != nullptr) {
                node->size = bytes;
                node->fragments = fragments;
                m_listLength += full ? 0 : 1;
            }
        }
    }
    return api::kOk;
}

// Depth first, children before their directory, every object left open.
Result CFatDefrag::ProcessDir() {
    // An explicit stack takes the place of recursion, so deep trees don't use up the call stack.
    auto* root = static_cast<CFatDir*>(m_fs->GetRoot());
    // On FAT32 the root is an ordinary chain and can be moved like a directory. On FAT12 and FAT16
    // it lies in a fixed area before cluster 2 and gets no item.
    if (m_fs->RootCluster() != 0) {
        FatDefragItem item;
        item.object = root;
        item.dir = true;
        item.path = "/";
        const Result r = OnItem(std::move(item), m_fs->RootCluster(), root->GetSizeBytes());
        if (r != api::kOk) {
            return r;
        }
    }
    struct Level {
        CFatDir* dir;
        uint32_t next;
        FatDefragItem self;  // recorded once its children are
        uint32_t first;
        uint64_t size;
    };
    std::vector<Level> stack;
    stack.push_back({root, 0, {}, 0, 0});
    stack.back().self.path.assign(1, '/');
    // The directories still on the walk are not recorded yet: closed here
    // when the walk stops early.
    struct Closer {
        std::vector<Level>* stack;
        ~Closer() {
            while (stack->size() > 1) {
                Level open = std::move(stack->back());
                stack->pop_back();
                stack->back().dir->CloseDir(open.dir);
            }
        }
    } closer{&stack};
    while (!stack.empty()) {
        if (Break()) {
            return api::kErrCancelled;
        }
        Level& top = stack.back();
        FATSearchInfo set;
        // No further entry: the directory's children are all recorded, so it can be recorded
        // itself. It leaves the stack first, because OnItem takes over the duty to close it. The
        // root at the bottom is merely dropped.
        if (!top.dir->NextSet(top.next, &set, false)) {
            Level done = std::move(stack.back());
            stack.pop_back();
            if (!stack.empty()) {
                const Result r = OnItem(std::move(done.self), done.first, done.dir->GetSizeBytes());
                if (r != api::kOk) {
                    return r;
                }
            }
            continue;
        }
        // Long-name slots come before their short entry, so the search goes on behind the short
        // one.
        top.next = set.shortSlot + 1;
        CFSObject* object = nullptr;
        Result r = top.dir->OpenEntry(set, &object);
        if (r != api::kOk) {
            return Fail(m_log, r, __LINE__);
        }
        FatDefragItem item;
        item.object = object;
        item.parent = top.dir;
        item.dir = object->IsDir();
        // Bytes 18 and 19 of a FAT entry are the last access date, low byte first; the old-first
        // and new-first orderings go by it.
        item.key =
            DateKey(uint16_t(set.entry[18] | set.entry[19] << 8)) | (item.dir ? kDirFlag : 0);
        item.path = top.self.path;
        for (uint32_t i = 0; i < set.nameLength; ++i) {
            const uint16_t u = set.name[i];
            item.path.push_back(u < 0x80 ? char(u) : '?');
        }
        const uint32_t first = m_fs->GetStartLcn(set.entry);
        if (item.dir) {
            item.path.push_back('/');
            CFatDir* dir = static_cast<CFatDir*>(object);
            // The push may reallocate the stack and leave `top` dangling, so everything needed
            // from it is read before, and the loop starts over.
            stack.push_back({dir, 0, std::move(item), first, 0});
            continue;
        }
        // Only files directly in the root qualify. For them MoveFile is told to leave the contents
        // behind, which saves the copying.
        item.noData =
            top.dir == root && (Flags() & kDefragSystemFiles) != 0 && FatIsSystemFile(set);
        uint64_t size = 0;
        static_cast<CFatFile*>(object)->GetSize(&size, nullptr, nullptr);
        r = OnItem(std::move(item), first, size);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Builds the object list and the report from nothing, before the moves and again after them. Items
// from an earlier call are closed first, so indexes and pointers into the old list are void
// afterwards.
Result CFatDefrag::Analyze(bool after, uint32_t seconds) {
    CloseAll();
    FreeDefragReportList(m_list, m_mm);
    m_list = nullptr;
    m_listLength = 0;
    m_files = m_fragmentedFiles = m_dirs = m_fragmentedDirs = 0;
    m_reserved = 0;
    const uint32_t limit = m_fs->MaxLcn();
    m_seen.assign(limit, false);
    // The two cluster numbers that don't exist count as taken, so a run that reaches them fails
    // like a cross link.
    m_seen[0] = m_seen[1] = true;
    if (m_sink != nullptr) {
        m_sink->NewProgress(0, uint64_t(limit - m_fs->FreeClusters()), "Analyzing FAT...");
    }
    Result r = ProcessDir();
    if (r != api::kOk) {
        if (r == api::kErrInconsistent && m_sink != nullptr) {
            m_sink->MessageBox(0, "Lost clusters! Run chkdsk /f for this volume");
        }
        return r;
    }
    // The FAT against what the tree holds.
    uint64_t used = 2;
    uint64_t freeRuns = 0;
    uint64_t largest = 0;
    uint64_t run = 0;
    bool lost = false;
    // Both directions are checked: a cluster that is free in the FAT but held by an object, and
    // one in use that no object holds. Either would make the moves unsound, the first by
    // overwriting live data, the second by leaving an obstacle without an owner. Reserved and bad
    // entries are left out and dealt with below.
    for (uint32_t c = 2; c < limit; ++c) {
        uint32_t v = 0;
        r = m_fs->GetFAT(c, &v);
        if (r != api::kOk) {
            return Fail(m_log, r, __LINE__);
        }
        if (v >= kFatReservedFirst && v < kFatBad) {
            ++m_reserved;
        } else if (v == kFatBad) {
        } else if (v == kFatFree) {
            lost = lost || m_seen[c];
        } else {
            if (v < kFatReservedFirst && v >= limit && m_log != nullptr) {
                m_log->Trace(2, 0, "FAT is incorrect (out of disk) 0x%x from 0x%x", v, c);
            }
            lost = lost || !m_seen[c];
        }
        if (v == kFatFree) {
            // A free run is counted at its first cluster: with 7, 8 and 10 free there are two
            // runs, and the largest is 2.
            freeRuns += run == 0 ? 1 : 0;
            largest = std::max(largest, ++run);
        } else {
            ++used;
            run = 0;
        }
    }
    if (lost) {
        if (m_sink != nullptr) {
            m_sink->MessageBox(0, "Lost clusters! Run chkdsk /f for this volume");
        }
        return Fail(m_log, api::kErrInconsistent, __LINE__);
    }
    uint32_t bytes = 0;
    uint8_t* packed = GetDefragReport(m_list, m_mm, &bytes);
    if (packed == nullptr) {
        return api::kErrNoMemory;
    }
    // The packed list leaves its front for the header, which is copied over it once the figures
    // are known.
    m_report.assign(packed, packed + bytes);
    m_mm->Free(packed);
    VOZD_DEFRAG_REPORT header{};
    const uint64_t cs = m_fs->ClusterSize();
    header.volumeBytes = uint64_t(limit) * cs;
    header.usedBytes = (used - 2) * cs;
    header.largestFreeBytes = largest * cs;
    // defragBytes and defragCount carry the bad clusters and their runs, as counted in Init.
    header.defragBytes = m_bad * cs;
    header.freeRuns = uint32_t(freeRuns);
    const uint8_t* label = m_fs->GetBootLabel();
    int end = 11;
    // The label is padded with spaces to 11 characters; one of spaces alone ends up empty.
    while (end > 0 && label[end - 1] == ' ') {
        --end;
    }
    for (int i = 0; i < end; ++i) {
        header.label[i] = label[i];
    }
    header.clusterSize = uint32_t(cs);
    header.defragCount = uint32_t(m_badRanges);
    header.defragCounts[0] = m_files;
    header.defragCounts[1] = m_fragmentedFiles;
    header.defragCounts[2] = m_dirs;
    header.defragCounts[3] = m_fragmentedDirs;
    // Zero marks the report from before the moves. The one after shows at least 1, even for a run
    // of less than a second.
    header.elapsedSeconds = after ? std::max<uint32_t>(seconds, 1) : 0;
    std::memcpy(m_report.data(), &header, sizeof(header));
    // The report goes out before the refusals below, so the caller sees the figures of a volume
    // that is then turned down. An answer of 0 stops the pass beforehand; after the moves the
    // answer has no effect.
    if (m_request != nullptr && m_request->reportCode != 0 && m_sink != nullptr) {
        const int32_t answer =
            m_sink->SyncRequest(uint32_t(m_request->reportCode), m_report.data());
        if (!after && answer == 0) {
            return api::kErrCancelled;
        }
    }
    // Packing needs unbroken room from cluster 2 upward, and PlaceItem can clear only clusters
    // that an object owns. Reserved clusters here, and bad ones below, have no owner.
    if (m_reserved != 0) {
        if (m_sink != nullptr) {
            m_sink->MessageBox(0, "%u reserved blocks found! Can't defragment this volume",
                               unsigned(m_reserved));
        }
        return api::kErrObjectsOpen;
    }
    if (m_bad != 0) {
        if (m_sink != nullptr) {
            m_sink->MessageBox(0, "%u bad blocks found! Can't defragment this volume",
                               unsigned(m_bad));
        }
        return api::kErrObjectsOpen;
    }
    return api::kOk;
}

struct SortContext {
    std::vector<size_t>* order;
    const std::vector<FatDefragItem>* items;
    uint64_t flags;
};

// Receives positions in the order, not item indexes. Criteria apply in turn: directories, size,
// date; one with no flag set is passed over. With directories first and small first, a 9-cluster
// directory precedes a 1-cluster file, and among the files 1 cluster precedes 3.
int CmpItemsEx(size_t a, size_t b, void* context) {
    const auto* c = static_cast<SortContext*>(context);
    const FatDefragItem& x = (*c->items)[(*c->order)[a]];
    const FatDefragItem& y = (*c->items)[(*c->order)[b]];
    const bool xd = (x.key & kDirFlag) != 0;
    const bool yd = (y.key & kDirFlag) != 0;
    if (xd != yd) {
        if ((c->flags & kDefragOrderDirsFirst) != 0) {
            return xd ? -1 : 1;
        }
        if ((c->flags & kDefragOrderDirsLast) != 0) {
            return xd ? 1 : -1;
        }
    }
    if (x.clusters != y.clusters) {
        if ((c->flags & kDefragOrderSmallFirst) != 0) {
            return x.clusters < y.clusters ? -1 : 1;
        }
        if ((c->flags & kDefragOrderLargeFirst) != 0) {
            return x.clusters > y.clusters ? -1 : 1;
        }
    }
    const uint32_t xk = x.key & ~kDirFlag;
    const uint32_t yk = y.key & ~kDirFlag;
    if (xk != yk) {
        if ((c->flags & kDefragOrderOldFirst) != 0) {
            return xk < yk ? -1 : 1;
        }
        if ((c->flags & kDefragOrderNewFirst) != 0) {
            return xk > yk ? -1 : 1;
        }
    }
    // Equal keys keep the order of discovery.
    return (*c->order)[a] < (*c->order)[b] ? -1 : (*c->order)[a] > (*c->order)[b] ? 1 : 0;
}

// Swaps the indexes alone; the items stay put, so parent pointers and the order for closing are
// untouched.
void SwpItemsEx(size_t a, size_t b, void* context) {
    auto* c = static_cast<SortContext*>(context);
    std::swap((*c->order)[a], (*c->order)[b]);
}

// Only run starts are keys. Runs don't overlap, so a start names one run.
void CFatDefrag::Index(size_t item) {
    const std::vector<FatRun>& runs = m_items[item].runs;
    for (size_t i = 0; i < runs.size(); ++i) {
        m_owners[runs[i].lcn] = {item, i};
    }
}

// Works from the item's stored runs, so it must be called while they still match what Index
// entered.
void CFatDefrag::Unindex(size_t item) {
    for (const FatRun& run : m_items[item].runs) {
        m_owners.erase(run.lcn);
    }
}

// Finds the last run that starts at or before the cluster, then checks that it reaches that far.
// For a run of 5 at 10, cluster 12 is found and 15 is not. False means that no object holds the
// cluster.
bool CFatDefrag::Owner(uint32_t cluster, size_t* item, size_t* run) const {
    auto it = m_owners.upper_bound(cluster);
    if (it == m_owners.begin()) {
        return false;
    }
    --it;
    const FatRun& r = m_items[it->second.first].runs[it->second.second];
    if (cluster >= r.lcn + r.length) {
        return false;
    }
    *item = it->second.first;
    *run = it->second.second;
    return true;
}

// The order matters: the old run starts leave the map before the new runs are copied, else stale
// starts would stay behind and Owner would point at moved clusters.
Result CFatDefrag::Refresh(size_t index) {
    FatDefragItem& item = m_items[index];
    Unindex(index);
    item.runs = item.dir ? static_cast<CFatDir*>(item.object)->Runs()
                         : static_cast<CFatFile*>(item.object)->Runs();
    Index(index);
    return api::kOk;
}

// The longest free run, at most `count`, outside [windowFirst, windowEnd):
// past the planned area first, then anywhere.
Result CFatDefrag::LookForFreeSpace(uint32_t count, uint32_t windowFirst, uint32_t windowEnd,
                                    uint32_t* start, uint32_t* length) const {
    *start = 0;
    *length = 0;
    const uint32_t limit = m_fs->MaxLcn();
    // Stops at the first run of `count` clusters, otherwise keeps the longest, the lower one on a
    // tie. The best so far is shared by both calls. With 10 wanted and runs of 4 and 7 free the
    // result is 7, so callers must go by the returned length and come back for the rest.
    auto scan = [&](uint32_t from, uint32_t to) {
        uint32_t c = from;
        while (c < to && *length < count) {
            if (m_fs->IsClusterUsed(c) || (c >= windowFirst && c < windowEnd)) {
                ++c;
                continue;
            }
            uint32_t e = c;
            while (e < to && e - c < count && !m_fs->IsClusterUsed(e) &&
                   !(e >= windowFirst && e < windowEnd)) {
                ++e;
            }
            if (e - c > *length) {
                *start = c;
                *length = e - c;
            }
            c = e;
        }
    };
    // What is parked past the plan is in no later item's way. Inside the plan it may have to be
    // moved out again, so that area is the second choice.
    scan(std::max(m_planEnd, windowEnd), limit);
    if (*length < count) {
        scan(2, limit);
    }
    if (*length == 0) {
        if (m_sink != nullptr) {
            m_sink->PutMessage(1, "There is not enough free space to perform defragmentation!");
        }
        if (m_log != nullptr) {
            m_log->Trace(2, 0, "Can not allocate 0x%u cluster(s), flags 0x%x", count, 0u);
        }
        return api::kErrFormatLimit;
    }
    return api::kOk;
}

// The free run the journaled moves spill their records to: at the volume's
// end, past the planned area, taken out of the bitmap so that no move goes
// there. Without room for one the moves go unprotected.
void CFatDefrag::ReserveSpill() {
    if (m_saver == nullptr) {
        return;
    }
    const uint32_t cs = m_fs->ClusterSize();
    // With 4096-byte clusters this wants 256 and settles for 16; with 32768-byte clusters, 32 and
    // 2.
    const uint32_t want = std::max<uint32_t>(1, kSpillBytes / cs);
    const uint32_t least = std::max<uint32_t>(1, (kSpillLeast + cs - 1) / cs);
    uint32_t end = m_fs->MaxLcn();
    uint32_t bestStart = 0;
    uint32_t bestLength = 0;
    // Goes down from the end of the volume: skips used clusters, then grows a free run until it is
    // long enough or the plan begins. The longest run is kept, the higher one on a tie.
    while (end > m_planEnd && bestLength < want) {
        while (end > m_planEnd && m_fs->IsClusterUsed(end - 1)) {
            --end;
        }
        uint32_t start = end;
        while (start > m_planEnd && !m_fs->IsClusterUsed(start - 1) && end - start < want) {
            --start;
        }
        if (end - start > bestLength) {
            bestStart = start;
            bestLength = end - start;
        }
        end = start;
    }
    if (bestLength < least) {
        if (m_log != nullptr) {
            m_log->Trace(2, 0, "No free run for the move records: the moves go unprotected");
        }
        m_saver = nullptr;
        return;
    }
    m_spillStart = bestStart;
    m_spillLength = bestLength;
    // Marked in use, these clusters are passed over by LookForFreeSpace; ReleaseSpill must undo
    // it.
    for (uint32_t c = 0; c < m_spillLength; ++c) {
        m_fs->MarkCluster(m_spillStart + c, true);
    }
    // A move changes at most two FAT sectors per FAT for each sector of
    // entries it covers, new and old, and a few sectors of entries: a move
    // is cut into pieces whose record fits.
    const uint64_t sectors = uint64_t(m_spillLength) * cs / m_fs->SectorSize();
    const uint64_t perSector = uint64_t(m_fs->SectorSize()) * 8 /
                               (m_fs->GetVozdFsType() == kFsFat12   ? 12
                                : m_fs->GetVozdFsType() == kFsFat16 ? 16
                                                                    : 32);
    const uint64_t fatSectors =
        sectors > 64 ? (sectors - 32) / (2 * uint64_t(std::max<uint32_t>(m_fs->NumFats(), 1))) : 0;
    // The lower bound of 1 keeps the loop over pieces in MoveFileEx advancing even with a tiny
    // spill.
    m_moveCap = uint32_t(
        std::clamp<uint64_t>(fatSectors > 2 ? (fatSectors - 2) * perSector : 1, 1, 0xFFFFFFFF));
}

// Setting the length to zero makes a second call harmless, and so does a run where nothing was
// reserved.
void CFatDefrag::ReleaseSpill() {
    for (uint32_t c = 0; c < m_spillLength; ++c) {
        m_fs->MarkCluster(m_spillStart + c, false);
    }
    m_spillLength = 0;
}

// Moves `count` clusters of one item from vcn to the free run at `destination`, then brings the
// stored runs and the owner map up to date. The clusters must lie in one run, since the notice
// names a single source. References into the item's runs are void after it returns.
Result CFatDefrag::MoveFileEx(size_t index, uint32_t vcn, uint32_t destination, uint32_t count,
                              bool intoTarget) {
    if (count == 0) {
        return api::kOk;
    }
    // A journaled move whose record would not fit goes in pieces.
    if (m_saver != nullptr && count > m_moveCap) {
        // Every piece is a complete move with its own record. If one fails, the earlier ones stand
        // and the chain is still whole.
        for (uint32_t done = 0; done < count;) {
            const uint32_t piece = std::min(m_moveCap, count - done);
            const Result r = MoveFileEx(index, vcn + done, destination + done, piece, intoTarget);
            if (r != api::kOk) {
                return r;
            }
            done += piece;
        }
        return api::kOk;
    }
    FatDefragItem& item = m_items[index];
    // The source run for the notice.
    uint32_t source = 0;
    // Looked up before the move, while the stored runs still show the old place.
    for (const FatRun& run : item.runs) {
        if (vcn >= run.vcn && vcn < run.vcn + run.length) {
            source = run.lcn + (vcn - run.vcn);
        }
    }
    // With a restart saver the move's metadata (both FATs, the entry and
    // the ".." that name its first cluster, the FAT32 root's boot sector)
    // is held and put down through one restart record: a cut anywhere
    // leaves the old chain or the new one, and the next start finishes
    // the record. The data goes to free clusters straight away.
    std::unique_ptr<CFatJournal> journal;
    api::IDeviceRWBlock* own = nullptr;
    if (m_saver != nullptr) {
        journal = std::make_unique<CFatJournal>(m_devices[0], m_log);
        journal->SetSpill(m_fs->ClusterOffset(m_spillStart),
                          uint64_t(m_spillLength) * m_fs->ClusterSize());
        // Writes to these areas are held back: all that lies before cluster 2, then the clusters
        // of each directory. The set is built anew for every move, because directories move too.
        journal->Protect(0, m_fs->ClusterOffset(2));
        for (const FatDefragItem& other : m_items) {
            if (!other.dir) {
                continue;
            }
            for (const FatRun& run : other.runs) {
                journal->Protect(m_fs->ClusterOffset(run.lcn),
                                 uint64_t(run.length) * m_fs->ClusterSize());
            }
        }
        // From here the volume writes into the journal. The former device must be put back before
        // the journal is destroyed.
        own = m_fs->SwapDevice(journal.get());
    }
    Result r = item.dir ? static_cast<CFatDir*>(item.object)
                              ->MoveFile(vcn, destination, count, nullptr, nullptr, false)
                        : static_cast<CFatFile*>(item.object)
                              ->MoveFile(vcn, destination, count, nullptr, nullptr, item.noData);
    // The flush runs with the journal still in place, so that buffered metadata lands in the
    // record and not on the disk. The device is restored even after a failure, and the first error
    // is the one reported.
    if (journal != nullptr) {
        const Result flushed = m_fs->Flush(false);
        m_fs->SwapDevice(own);
        if (r == api::kOk) {
            r = flushed;
        }
        // A failed move wrote nothing the old chain uses: what it held goes.
        if (r == api::kOk) {
            r = journal->Commit(m_saver);
        }
    }
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    if (m_log != nullptr) {
        m_log->Trace(16, 6, "Rec %p, Vcn 0x%x, Len 0x%x, [0x%x,0x%x) => [0x%x,0x%x)%s",
                     static_cast<void*>(item.object), vcn, count, source, source + count,
                     destination, destination + count, "");
    }
    // Must precede the next decision in PlaceItem, which reads the runs and the owner map.
    Refresh(index);
    if (m_request != nullptr && m_request->moveCode != 0 && m_sink != nullptr) {
        VOZD_DEFRAG_MOVE notice{source, destination, count, kDefragMoveDone, nullptr};
        m_sink->SyncRequest(uint32_t(m_request->moveCode), &notice);
    }
    // Evictions and parking don't count as progress. They shift clusters that were misplaced to
    // begin with, and each of those is counted once, when it reaches its target, so the steps add
    // up to DoDefrag's total.
    if (intoTarget) {
        m_moved += count;
        if (m_sink != nullptr) {
            m_sink->StepIt(count);
        }
    }
    return api::kOk;
}

// Brings one object into [target, target + clusters): what else lies there
// goes out of the way first; a run that would slide into itself by a few
// clusters is moved out and then placed.
Result CFatDefrag::PlaceItem(size_t index) {
    const uint32_t first = m_items[index].target;
    const uint32_t end = first + m_items[index].clusters;
    // Each turn makes one move and then looks again, as the move has changed the runs. The loop
    // ends when every run lies where its vcn puts it.
    for (;;) {
        if (Break()) {
            return api::kErrCancelled;
        }
        const FatDefragItem& item = m_items[index];
        const FatRun* misplaced = nullptr;
        for (const FatRun& run : item.runs) {
            if (run.lcn != first + run.vcn) {
                misplaced = &run;
                break;
            }
        }
        if (misplaced == nullptr) {
            return api::kOk;
        }
        // Copied, since the move below replaces the vector it points into.
        const FatRun run = *misplaced;
        const uint32_t e = first + run.vcn;
        uint32_t g = 0;
        // g is how much of the run's place is free, counted from its start e and no further than
        // the run's length.
        while (g < run.length && !m_fs->IsClusterUsed(e + g)) {
            ++g;
        }
        size_t owner = 0;
        size_t ownerRun = 0;
        const bool blocked = g < run.length && Owner(e + g, &owner, &ownerRun);
        // True when the run's own clusters stop the count, so it overlaps its target.
        const bool self = blocked && owner == index && m_items[index].runs[ownerRun].vcn == run.vcn;
        // Moves what fits: the whole run, or its first g clusters when something else blocks the
        // rest or the slide is long. A run of 50 sliding down by 5 would take ten moves this way,
        // so a slide up to kSmallSlide is parked outside and placed in one go, two moves if the
        // space allows.
        if (g == run.length || (g > 0 && (!self || g > kSmallSlide))) {
            const Result r = MoveFileEx(index, run.vcn, e, g, true);
            if (r != api::kOk) {
                return r;
            }
            continue;
        }
        if (g > 0) {
            // Sliding down by fewer than its length: out of the window first.
            uint32_t at = 0;
            uint32_t length = 0;
            // The space found may be shorter than the run. Then only its front part is parked, and
            // the next turn deals with what is left.
            Result r = LookForFreeSpace(run.length, first, end, &at, &length);
            if (r == api::kOk) {
                r = MoveFileEx(index, run.vcn, at, length, false);
            }
            if (r != api::kOk) {
                return r;
            }
            continue;
        }
        // Cluster e is in use but belongs to no object, so it can't be cleared.
        if (!blocked) {
            return Fail(m_log, api::kErrInconsistent, __LINE__);
        }
        // Cluster e is another run's: the part of it inside the window goes.
        const FatRun& other = m_items[owner].runs[ownerRun];
        const uint32_t from = e;
        // Clipped to the window: with the window [100, 120) and a run from 100 to 139, clusters
        // 100 to 119 go and the rest stays until its own turn.
        const uint32_t upTo = std::min(other.lcn + other.length, end);
        uint32_t at = 0;
        uint32_t length = 0;
        Result r = LookForFreeSpace(upTo - from, first, end, &at, &length);
        if (r == api::kOk) {
            r = MoveFileEx(owner, other.vcn + (from - other.lcn), at, length, false);
        }
        if (r != api::kOk) {
            return r;
        }
    }
}

// Windows are filled from the bottom up. Those below the current one are full, so no eviction can
// land in them. Any error or a cancel ends the cycle between moves.
Result CFatDefrag::MainCycle() {
    for (size_t index : m_order) {
        const Result r = PlaceItem(index);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Analyses, plans, moves and analyses again. The plan has to be complete before ReserveSpill and
// the moves, which depend on m_planEnd and the targets.
Result CFatDefrag::DoDefrag() {
    Result r = Analyze(false, 0);
    if (r != api::kOk) {
        return r;
    }
    if (m_sink != nullptr) {
        m_sink->PutMessage(0, "Sorting elements...");
    }
    m_order.resize(m_items.size());
    for (size_t i = 0; i < m_order.size(); ++i) {
        m_order[i] = i;
    }
    const uint64_t ordering = m_request != nullptr ? m_request->ordering : 0;
    if (ordering != 0) {
        SortContext context{&m_order, &m_items, ordering};
        QsortEx(m_order.size(), CmpItemsEx, SwpItemsEx, &context);
    }
    // Packed from cluster 2 in that order; nothing else stays in the way,
    // since bad and reserved clusters were refused.
    uint64_t next = 2;
    // Items of 3, 5 and 2 clusters get targets 2, 5 and 10, and the plan ends at 12. A volume
    // without items counts as in place.
    bool inPlace = true;
    for (size_t index : m_order) {
        FatDefragItem& item = m_items[index];
        item.target = uint32_t(next);
        next += item.clusters;
        inPlace = inPlace && item.runs.size() == 1 && item.runs[0].lcn == item.target;
    }
    if (next > m_fs->MaxLcn()) {
        if (m_sink != nullptr) {
            m_sink->MessageBox(0, "Internal error while sorting fragments");
        }
        return api::kErrObjectsOpen;
    }
    m_planEnd = uint32_t(next);
    // Nothing has been written so far, so the report from the first analysis stands.
    if (inPlace) {
        if (m_sink != nullptr) {
            m_sink->MessageBox(0, "Volume is already defragged!");
        }
        if (m_log != nullptr) {
            m_log->Trace(4, 0, "Volume is already defragged!");
        }
        return api::kOk;
    }
    uint64_t toMove = 0;
    for (FatDefragItem& item : m_items) {
        for (const FatRun& run : item.runs) {
            // A run is either wholly in place or wholly misplaced, as its clusters all share one
            // offset from the target.
            toMove += run.lcn != item.target + run.vcn ? run.length : 0;
        }
    }
    // The owner map holds indexes, so it is filled once the list is final; m_items keeps its size
    // until the closing analysis.
    for (size_t i = 0; i < m_items.size(); ++i) {
        Index(i);
    }
    if (m_log != nullptr) {
        m_log->Trace(4, 0, "Clusters to move: 0x%x (%uMB)", unsigned(toMove),
                     unsigned((toMove * m_fs->ClusterSize()) >> 20));
    }
    if (m_sink != nullptr) {
        m_sink->NewProgress(0, toMove, "Defragging FAT...");
    }
    const time_t started = std::time(nullptr);
    ReserveSpill();
    r = MainCycle();
    // The spill clusters are given back before the flush and the FSInfo update, so the reservation
    // doesn't outlast the moves.
    ReleaseSpill();
    // Flushed after a failure or a cancel too, so that the moves already made reach the disk. The
    // cycle's own error takes precedence.
    const Result flushed = m_fs->Flush(false);
    if (r != api::kOk) {
        return r;
    }
    if (flushed != api::kOk) {
        return flushed;
    }
    r = m_fs->WriteFsInfo();
    if (r != api::kOk) {
        return r;
    }
    // The second analysis replaces the report and checks the result against the FAT, so its error
    // becomes that of the whole pass. When it is switched off, the report still shows the state
    // before the moves.
    if ((Flags() & kDefragNoAfterAnalysis) == 0) {
        return Analyze(true, uint32_t(std::time(nullptr) - started));
    }
    return api::kOk;
}

}  // namespace

// Entry point for one pass. Running out of memory is turned into a result code here, so no
// std::bad_alloc gets out of the construction or the work. The report and the statistics are
// filled on success alone.
Result FullFatDefrag(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                     api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                     const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report, uint32_t reportSize,
                     uint32_t* reportSizeOut, VOZD_FILESYSTEM_STATISTICS* statistics) {
    if (mm == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    if (sink != nullptr) {
        sink->IsBreak(true);  // a stale break request from before is dropped
    }
    if (reportSizeOut != nullptr) {
        *reportSizeOut = 0;
    }
    std::unique_ptr<CFatDefrag> work;
    try {
        work = std::make_unique<CFatDefrag>(mm, sink, request);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    Result r = api::kOk;
    try {
        r = work->Init(type, sm, time, device);
        if (r == api::kOk) {
            r = work->DoDefrag();
        }
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    if (r == api::kOk) {
        const std::vector<uint8_t>& packed = work->Report();
        // The buffer must hold at least the header. A longer report is cut to its size, and
        // reportSizeOut gives the bytes copied, or 0 when none were.
        if (report != nullptr && reportSize >= kDefragReportHeader && !packed.empty()) {
            const uint32_t n = std::min<uint32_t>(reportSize, uint32_t(packed.size()));
            std::memcpy(report, packed.data(), n);
            if (reportSizeOut != nullptr) {
                *reportSizeOut = n;
            }
        }
        // Copied while `work` is alive, as the volume goes with it on return.
        if (statistics != nullptr && work->Volume() != nullptr) {
            std::memcpy(statistics, &work->Volume()->Statistics(),
                        sizeof(VOZD_FILESYSTEM_STATISTICS));
        }
    }
    return r;
}

}  // namespace VOZD
