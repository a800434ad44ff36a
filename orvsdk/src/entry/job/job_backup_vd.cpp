// The engine's archive operations of the backup-set run: the known-archive
// list, the archive information and tree, the chain operations, the job
// history and the virtual-drive backups.
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_backup.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_chain.h"
#include "orv/job_acts.h"
#include "stub1/arc/vozd_ops.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsupphv.h"
#include "winfix/ntsearch_bootfiles.h"
#include "winfix/vsr_files.h"
#include "zodure/layout_ini.h"

namespace Stub_JobSupp {

namespace {

// Carries out the archive, folder and history operations of the backup-set run by forwarding them
// to the engine. Work on an archive starts from its index file and password: a lookup turns them
// into an item of the engine's known-archive list, and the information, size, comparison and
// delete calls then work on that item. That list is shared state, so the lookup also reports
// whether it had to load the archive. Read leaves such an archive loaded on success and says so in
// loadedNow, so a Forget has to follow; the other operations drop it themselves once they are
// done. Folder access goes through the engine's file-system library or the host, depending on
// where the path lies.
constexpr size_t kLayoutOffDiffMethod = 12683;
constexpr uint32_t kInfoDiffRecorded = 1u << 2;

using Info = _GET_VIRTUAL_DRIVES_ARCHIVE_INFO;
using TreeItem = _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;

// The volume a locator's path lies on, when only the file-system library
// reaches it; released with the object.
class Volume {
public:
    // A path that needs no library access, or whose volume gives no block, leaves block() null.
    // The lookup error is not reported; List hands the null block on to the enumeration calls.
    explicit Volume(const _STUB_FILE_INFO& file) {
        uint32_t error = 0;
        CPartition* part = SFI_GetVozdPart(&file, &error, nullptr);
        if (part != nullptr && part->IsVozdRequired(1, 0)) {
            m_block = part->GetVolumeRWBlock(1, 0);
            if (m_block != nullptr) {
                // The partition is remembered only once its block was obtained, so the destructor
                // releases exactly what was acquired and does nothing otherwise.
                m_part = part;
            }
        }
    }
    ~Volume() {
        if (m_part != nullptr) {
            m_part->ReleaseVolumeRWBlock();
        }
    }
    // A copy would release the same volume block a second time on destruction.
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;
    api::IDeviceRWBlock* block() const { return m_block; }

private:
    CPartition* m_part = nullptr;
    api::IDeviceRWBlock* m_block = nullptr;
};

// Holds nothing but the manager pointer, so an instance is cheap to make and keeps no archive open
// between calls; what persists is the engine's own archive list.
class EngineArchives final : public JobBackupArchives {
public:
    explicit EngineArchives(CStubMan* manager) : m_man(manager) {}

    uint64_t Now() override { return CStubMan::GetCurTime(); }

    uint8_t DiffMethodSetting() override {
        const t_Layout__* layout = CStubMan::GetLayout();
        // Without a layout the answer is 0, which the interface defines as unset, so the caller
        // needs no separate error path.
        return layout != nullptr ? layout->u8(kLayoutOffDiffMethod) : 0;
    }

    void CheckPath(_STUB_FILE_INFO* location) override { m_man->SFI_CheckPath(location, true); }

    bool SameDevice(const _STUB_FILE_INFO& a, const _STUB_FILE_INFO& b) override {
        return m_man->SFI_IsEqualDevice(&a, &b);
    }

    // Appends to *out without clearing it, so callers pass an empty vector. The volume object must
    // live until the enumeration is closed, since its block is used in every call on the handle.
    bool List(const _STUB_FILE_INFO& folder, std::vector<JobBackupDirEntry>* out) override {
        Volume volume(folder);
        void* handle = nullptr;
        tbi_FindData data{};
        bool any = BI_EnumFiles(volume.block(), &handle, data, folder.path, &folder.netCredentials,
                                true, nullptr);
        // No first entry is not yet a failure: an existing folder with nothing in it must give
        // true and an empty list. False is left for the case where there is neither an entry, nor
        // a handle, nor such a folder.
        if (!any && handle == nullptr && !VSR_IsFileExists(m_man, &folder, true)) {
            return false;
        }
        while (any) {
            // The folder's links to itself and its parent are dropped here, so callers may treat
            // every entry as real content.
            if (std::strcmp(data.name, ".") != 0 && std::strcmp(data.name, "..") != 0) {
                JobBackupDirEntry e;
                e.name = data.name;
                e.folder = (data.flags & kBiDirectory) != 0;
                e.creationTime = data.creationTime;
                out->push_back(std::move(e));
            }
            any = BI_EnumFiles(volume.block(), &handle, data, folder.path, &folder.netCredentials,
                               true, nullptr);
        }
        BI_CloseEnumFiles(volume.block(), handle);
        return true;
    }

    bool FindIndex(const _STUB_FILE_INFO& folder, std::string* name) override {
        std::vector<JobBackupDirEntry> entries;
        if (!List(folder, &entries)) {
            return false;
        }
        // The first match in enumeration order wins; nothing is sorted, so with several index
        // files the choice depends on the file system.
        for (const JobBackupDirEntry& e : entries) {
            const size_t n = e.name.size();
            // The length test asks for at least one character before the extension, and the
            // comparison ignores case. "A.VFI" has n = 5, so the text from offset 1 is ".VFI" and
            // matches; a file named just ".vfi" has n = 4 and is passed over.
            if (!e.folder && n > 4 && strcasecmp(e.name.c_str() + n - 4, ".vfi") == 0) {
                *name = e.name;
                return true;
            }
        }
        return false;
    }

    bool IsEmptyDir(const _STUB_FILE_INFO& folder) override {
        // Existence is tested first, so a missing folder is never reported as an empty one.
        return VSR_IsFileExists(m_man, &folder, true) && VSR_IsDirEmpty(m_man, &folder, false);
    }

    uint32_t RemoveDir(const _STUB_FILE_INFO& folder) override {
        uint32_t error = 0;
        if (VSR_DeleteFile(m_man, &folder, false, &error)) {
            return 0;
        }
        // A failed delete that left no code still has to give a nonzero result, because 0 tells
        // the caller that the folder is gone.
        return error != 0 ? error : api::kEngCannotDeleteFile;
    }

    uint32_t MakeDir(const _STUB_FILE_INFO& folder) override {
        if (VSR_IsFileExists(m_man, &folder, true)) {
            return 0;
        }
        // A path on a library-only volume is unknown to the host, so mkdir cannot serve it; the
        // folder is made through the partition instead. When no partition is found, its lookup
        // error is returned, or the path-not-available code if it gave none.
        if (folder.isVozdPath != 0) {
            uint32_t error = 0;
            CPartition* part = SFI_GetVozdPart(&folder, &error, nullptr);
            return part != nullptr ? CreateDirVozd(part, folder.path)
                                   : (error != 0 ? error : kArcErrPathNotAvailable);
        }
        // EEXIST counts as success because the folder may have appeared between the check above
        // and this call. Parents are not made: a missing one fails with ENOENT and comes back as
        // path not available.
        if (mkdir(folder.path, 0755) == 0 || errno == EEXIST) {
            return 0;
        }
        return errno == EACCES ? api::kEngAccessDenied : kArcErrPathNotAvailable;
    }

    // On success with loadedNow set, the caller owes a Forget for vdGuid. On failure there is
    // nothing to undo, since an archive loaded here has been dropped again.
    uint32_t Read(const _STUB_FILE_INFO& index, const char* password, bool prove, bool withChain,
                  JobBackupArcInfo* info) override {
        bool created = false;
        uint32_t r = 0;
        VD_Arc::VDArcListItem* item = Lookup(index, password, prove, &r, &created);
        if (item == nullptr) {
            // The lookup may give no item and still leave the code at 0; that must not look like a
            // successful read.
            return r != 0 ? r : api::kEngArchiveNotFound;
        }
        info->loadedNow = created;
        info->vdGuid = item->descriptor != nullptr ? item->descriptor->self.guid : 0;
        auto record = std::make_unique<Info>();
        _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
        VD_ArcHv::VDArcHv* machine = nullptr;
        // The tree is requested only for withChain; otherwise it stays null and info->chain is
        // left untouched. Both tree and machine are allocated by the call and must be freed on the
        // failure path as well as at the end.
        r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(m_man, item, record.get(), nullptr,
                                                withChain ? &tree : nullptr, &machine, nullptr);
        if (r != 0) {
            std::free(tree);
            VD_ArcHv::VD_ArcHv_FreeVDArcHv(machine);
            if (created) {
                VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(info->vdGuid);
                // Cleared because the archive has just left the list; a later Forget would
                // otherwise be asked to drop it again.
                info->loadedNow = false;
            }
            return r;
        }
        info->chainLength = record->u32(Info::kOffMembers);
        const uint32_t flags = record->u32(Info::kOffFlags);
        info->diffRecorded = (flags & kInfoDiffRecorded) != 0;
        // The method sits in bits 3 to 5, right above the recorded bit. For flags 0x1C (binary
        // 11100), bit 2 is set, so diffRecorded is true, and (0x1C >> 3) & 7 gives method 3.
        info->diffMethod = uint8_t((flags >> 3) & 7);
        if (item->descriptor != nullptr) {
            const VD_Arc::VDArc& d = *item->descriptor;
            info->hasRecord = true;
            info->containerType = d.vdKind;
            info->attributes = d.vdKindWord;
            info->options = d.vdOptions;
            info->vmdkFormat[0] = d.vdOptions;
            info->vmdkFormat[1] = d.vmdkSubtype;
        }
        if (machine != nullptr) {
            info->hasMachine = true;
            std::memcpy(info->machineGuid, machine->machineId, 16);
        }
        if (tree != nullptr) {
            // The chain from its base, each member to its child, to the end.
            uint32_t at = 0;
            // A child index outside the tree ends the chain. The guard limits the walk to
            // tree->count steps, so links that form a loop still terminate. With count 3 and child
            // indexes 1, 2 and 0xFFFFFFFF, items 0, 1 and 2 are listed and the walk stops.
            for (uint32_t guard = 0; at < tree->count && guard < tree->count; ++guard) {
                TreeItem* t = VD_ArcSupp::VD_ArcSupp_GetVDArcTreeItem(tree, at);
                if (t == nullptr) {
                    break;
                }
                JobBackupChainItem c;
                c.vdGuid = t->u64(TreeItem::kOffGuid);
                // The location is copied as bytes because the tree item is a raw buffer read by
                // offset; the copy also outlives the tree, which is freed below.
                std::memcpy(&c.location, t->raw + TreeItem::kOffLocation, sizeof c.location);
                c.creationTime = t->u64(TreeItem::kOffCreated);
                // The engine's permission alone is not enough: a member without an identifier or a
                // known path is never marked deletable, as it could be neither checked against the
                // history nor located.
                c.deletable = c.vdGuid != 0 && c.location.path[0] != '\0' &&
                              (VD_ArcSupp::TreeItemAllowed(*t) & VD_ArcSupp::kAllowDelete) != 0;
                info->chain.push_back(c);
                at = t->u32(TreeItem::kOffChildIndex);
            }
        }
        std::free(tree);
        VD_ArcHv::VD_ArcHv_FreeVDArcHv(machine);
        return 0;
    }

    void Forget(uint64_t vdGuid) override { VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(vdGuid); }

    // The lookup proves the password first, so an archive that cannot be opened with it is not
    // deleted but returned as an error.
    uint32_t DeleteChain(const _STUB_FILE_INFO& index, const char* password,
                         const _STUB_FILE_INFO& folder, CLogFile* log) override {
        bool created = false;
        uint32_t r = 0;
        VD_Arc::VDArcListItem* item = Lookup(index, password, true, &r, &created);
        if (item == nullptr) {
            return r != 0 ? r : api::kEngArchiveNotFound;
        }
        // Taken before the delete, so that nothing has to be read from the item afterwards; the
        // list cleanup at the end needs only this number.
        const uint64_t guid = item->descriptor != nullptr ? item->descriptor->self.guid : 0;
        bool pinnedSkipped = false;
        r = VD_ArcSuppOp::VD_ArcSuppOp_DeleteMergeVDArcChain(m_man, true, item, &pinnedSkipped, 0,
                                                             true, log, false);
        switch (r) {
            // The chain's archives are gone, so the set's folder goes too. Failing to remove it is
            // ignored on purpose: the result remains 0 because the archives were deleted.
            case 0: {
                uint32_t ignored = 0;
                if (VSR_IsFileExists(m_man, &folder, true)) {
                    VSR_DeleteFile(m_man, &folder, true, &ignored);
                }
                break;
            }
            // In use, mounted or connected: the files stay.
            case 0x1004F:
            case kVdArcErrMounted:
            case api::kEngVDArcConnected:
            case kVdArcErrInUse:
                break;
            // Any other chain failure falls back to deleting the single archive at the index file.
            // If that works the result becomes 0; if not, the chain's original code is kept, as it
            // tells more about the cause. The locator is copied because the call takes a writable
            // one and index is const.
            default: {
                _STUB_FILE_INFO copy = index;
                unsigned error = 0;
                if (VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArc(m_man, &copy, nullptr, nullptr, log,
                                                           &error)) {
                    r = 0;
                }
                break;
            }
        }
        if (created) {
            VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(guid);
        }
        return r;
    }

    uint64_t ChainSize(const _STUB_FILE_INFO& index, const char* password) override {
        bool created = false;
        uint32_t r = 0;
        // The password is not proved here, since only a size is read. An archive that cannot be
        // found gives 0, the interface's value for unknown.
        VD_Arc::VDArcListItem* item = Lookup(index, password, false, &r, &created);
        if (item == nullptr) {
            return 0;
        }
        const uint64_t size = VD_ArcSuppOp::VD_ArcSuppOp_GetVDArcChainSize(m_man, item);
        if (created && item->descriptor != nullptr) {
            VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(item->descriptor->self.guid);
        }
        return size;
    }

    uint64_t FreeSpace(const _STUB_FILE_INFO& location) override {
        // Only the host's own folders can be measured here; elsewhere the
        // space is taken as enough, so that nothing is deleted on a guess.
        if (location.isVozdPath != 0) {
            return ~uint64_t(0);
        }
        std::string dir = location.path;
        // The last component is cut off, because the location names a file or folder that may not
        // exist yet. A slash at position 0 is kept, so the path does not shrink to an empty string
        // here.
        const size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            dir.resize(slash);
        }
        struct statvfs st {};
        // Climbs to the nearest existing parent, since a target folder may still have to be made.
        // For "/srv/a/b.vfi" with "/srv/a" missing, the first try is "/srv/a", then "/srv", which
        // is measured. Running out of parents leaves dir empty and gives the largest value, again
        // meaning enough.
        while (!dir.empty() && statvfs(dir.c_str(), &st) != 0) {
            const size_t up = dir.find_last_of('/');
            dir.resize(up == std::string::npos || up == 0 ? 0 : up);
        }
        if (dir.empty()) {
            return ~uint64_t(0);
        }
        // Widened before multiplying, so that the product cannot overflow where the block count
        // type is only 32 bits. f_bavail counts the blocks open to unprivileged users, without the
        // reserved ones.
        return uint64_t(st.f_bavail) * st.f_frsize;
    }

    uint32_t HistoryOwner(uint64_t vdGuid, std::string* jobGuid, uint64_t* startTime) override {
        uint8_t job[16] = {};
        uint64_t start = 0;
        const uint32_t r = JobSuppDirect::JobHistory_ReadVDArc(
            nullptr, vdGuid, nullptr, nullptr, nullptr, job, &start, nullptr, nullptr);
        // The outputs are written only on success. A history that cannot be opened is turned into
        // not found, so a host without one behaves like a host whose history does not list the
        // archive; other errors pass through unchanged.
        if (r != 0) {
            // No history file yet: nothing is recorded.
            return r == kJdbErrCannotOpen ? kJdbErrNotFound : r;
        }
        char text[kJobGuidTextSize];
        Stub_JobSupp_JobGuid2Str(job, text, false);
        *jobGuid = text;
        *startTime = start;
        return 0;
    }

    uint32_t HistoryAdd(const JobBackupChainItem& item, const char* password, const char* jobGuid,
                        const void* jobData, uint64_t jobDataSize,
                        std::string* historyGuid) override {
        // A new entry of the archive the selector names.
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
        VD_ArcSupp::VD_ArcSupp_CreateArcSelector(
            &selector, &item.location,
            password != nullptr && password[0] != '\0' ? password : nullptr, nullptr, nullptr,
            nullptr);
        // Zeroed so that *historyGuid, which is assigned whatever the result, becomes an empty
        // string if the call writes no GUID. Callers must go by the return code.
        char text[kJobGuidTextSize] = {};
        const uint32_t r = JobSuppDirect::JobHistory_Create(m_man, 0, 0, 0, 0, nullptr, text,
                                                            nullptr, jobGuid, nullptr, &selector,
                                                            jobData, jobDataSize, ~uint64_t(0));
        std::memset(&selector, 0, sizeof selector);
        *historyGuid = text;
        return r;
    }

    uint32_t HistoryVerify(const char* jobGuid, uint64_t startTime, CLogFile* log) override {
        _STUB_JOB_QUERY_HISTORY_INFO query{};
        // The query needs the GUID in binary form; text that does not parse is refused before the
        // engine is asked, so no query runs with a zero job GUID.
        if (!Stub_JobSupp_Str2JobGuid(jobGuid, &query.jobGuid)) {
            return api::kEngBadParam;
        }
        query.flags = kJobHistoryQueryCountOnly | kJobHistoryQueryUpdateState;
        return m_man->JOB_JobHistory_VerifyQuery(&query, sizeof query, log, startTime);
    }

    bool ObjectsMatch(const void* record, size_t length, const _STUB_FILE_INFO& baseIndex,
                      const char* password, std::string* why) override {
        bool created = false;
        uint32_t r = 0;
        VD_Arc::VDArcListItem* item = Lookup(baseIndex, password, false, &r, &created);
        // A base that cannot be looked up counts as changed, whatever the reason; the lookup code
        // is not passed on, only the line in *why.
        if (item == nullptr || item->descriptor == nullptr) {
            *why = "Backup increment objects set have been changed ... Failed\n";
            return false;
        }
        const uint64_t guid = item->descriptor->self.guid;
        // The comparison reads the item's descriptor, so it has to finish before an archive loaded
        // for it is dropped from the list.
        const bool same = Compare(item, record, length, baseIndex, password, why);
        if (created) {
            VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(guid);
        }
        return same;
    }

    uint32_t Backup(uint32_t act, void* record, size_t length, const char* historyGuid,
                    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut, CLogFile* log) override {
        // Only act 833 passes on archiveOut, historyGuid and log. After 836 and 840 *archiveOut is
        // as the caller left it, so a null there does not mean that the backup failed.
        switch (act) {
            case 833:
                return m_man->VD_Backup(record, length, nullptr, archiveOut, historyGuid, nullptr,
                                        log, nullptr, false, true, true, false, false, false, false,
                                        nullptr, nullptr);
            case 836:
                return m_man->VD_BackupHv(record, length, nullptr);
            case 840:
                return m_man->VD_BackupJdb(record, length, nullptr);
            default:
                return api::kEngBadOpCode;
        }
    }

    uint32_t BackupIncrement(uint32_t act, void* record, size_t length, const char* historyGuid,
                             _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut,
                             CLogFile* log) override {
        // The increment acts have their own numbers: 834 goes with base act 833 and 837 with 836.
        // There is none for 840, and passing a base act here gives the bad-operation code.
        switch (act) {
            case 834:
                return m_man->VD_BackupIncrement(record, length, nullptr, archiveOut, historyGuid,
                                                 nullptr, 0xFFFFFFFFu, log, false, true, nullptr,
                                                 false);
            case 837:
                return m_man->VD_BackupHvIncrement(record, length, nullptr);
            default:
                return api::kEngBadOpCode;
        }
    }

    uint32_t CheckIntegrity(const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR& archive) override {
        // The check works on a copy, so the caller's selector stays as it was whatever the call
        // does to its argument. The copy is cleared afterwards, as a selector can carry the
        // archive password.
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR copy = archive;
        const uint32_t r = m_man->VD_CheckArcIntegrity(&copy, sizeof copy);
        std::memset(&copy, 0, sizeof copy);
        return r;
    }

private:
    // The increment's objects against the archive's and against the job's
    // full selection; false with the line telling what changed.
    bool Compare(VD_Arc::VDArcListItem* item, const void* record, size_t length,
                 const _STUB_FILE_INFO& baseIndex, const char* password, std::string* why) {
        auto inc = std::make_unique<_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO>();
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
        VD_ArcSupp::VD_ArcSupp_CreateArcSelector(
            &selector, &baseIndex, password != nullptr && password[0] != '\0' ? password : nullptr,
            nullptr, nullptr, nullptr);
        // The increment record begins with the selector of its base archive; the rest stays zero.
        // Both buffers are cleared after use because the password was handed to the selector.
        std::memcpy(inc->raw, &selector, sizeof selector);
        std::memset(&selector, 0, sizeof selector);
        VD_ArcSupp::SelectList incSel;
        const uint32_t ri = VD_ArcSupp::VD_ArcSupp_CreateBackupIncPartSelectList(
            m_man, inc.get(), inc->kSize, item->descriptor, &incSel, false, true, false, nullptr,
            nullptr);
        std::memset(inc->raw, 0, inc->kSize);
        if (ri != 0) {
            *why = "Backup increment objects set have been changed ... Failed\n";
            return false;
        }
        char text[192];
        for (size_t i = 0; i < incSel.GetCount(); ++i) {
            const VD_ArcCore::_VDPartSelect* e = incSel.Get(i);
            // Entries without a live partition are skipped in this pass, which only compares
            // disks; the last loop refuses them.
            if (e->partition == nullptr) {
                continue;
            }
            CDisk* live = e->partition->GetDisk();
            uint32_t diskIndex = 0;
            std::memcpy(&diskIndex, e->itemSelector, 4);
            uint32_t error = 0;
            const VD_Arc::_VDArcDisk* recorded =
                VD_Arc::VD_Arc_GetVDArcDisk(item->descriptor, diskIndex, &error, false);
            if (live == nullptr || recorded == nullptr) {
                continue;
            }
            auto info = std::make_unique<_DISK_INFO>();
            VD_Arc::VD_Arc_FillDiskInfoFromVDArcDisk(info.get(), recorded, nullptr);
            const uint32_t flags = info->u32(_DISK_INFO::kOffDiskFlags);
            // Bit 2 of value 2 stands for a dynamic disk and value 4 for GPT, each held against
            // the live disk. Recorded flags of 4 with a live disk that is neither dynamic nor GPT
            // differ in the second test, so the base no longer fits.
            if (((flags & 2) != 0) != live->IsDynamic() ||
                ((flags & 4) != 0) != (live->DiskType == kDiskGpt)) {
                std::snprintf(text, sizeof text,
                              "Backup increment disk layout has been changed (Partition %u of "
                              "disk %u).\n",
                              e->partition->GetPartNumber(), e->partition->GetDiskNumber());
                *why = text;
                return false;
            }
        }
        PtrsList<CPartition> fullParts;
        const uint32_t rf = VD_ArcSupp::VD_ArcSupp_GetBackupPartList(
            m_man, static_cast<const _BACKUP_TO_VIRTUAL_DRIVES_INFO*>(record), length, &fullParts,
            false, true);
        if (rf != 0) {
            *why = "Cannot get base backup objects set ... Failed\n";
            return false;
        }
        // Equal counts are what make the one-way search below enough: if every increment partition
        // is in the full list and neither list repeats one, the two sets are the same.
        if (incSel.GetCount() != fullParts.GetCount()) {
            std::snprintf(text, sizeof text,
                          "Backup increment objects count have been changed (%u in base vs %u in "
                          "increment).\n",
                          unsigned(fullParts.GetCount()), unsigned(incSel.GetCount()));
            *why = text;
            return false;
        }
        for (size_t i = 0; i < incSel.GetCount(); ++i) {
            CPartition* p = incSel.Get(i)->partition;
            if (p == nullptr) {
                *why = "Backup increment objects have been changed.\n";
                return false;
            }
            bool found = false;
            for (size_t j = 0; j < fullParts.GetCount() && !found; ++j) {
                // Partitions are compared by pointer, which works because both lists refer to the
                // manager's live partition objects rather than to copies.
                found = fullParts.Get(j) == p;
            }
            if (!found) {
                std::snprintf(text, sizeof text,
                              "Backup increment objects have been changed (Partition %u of disk "
                              "%u was excluded from base).\n",
                              p->GetPartNumber(), p->GetDiskNumber());
                *why = text;
                return false;
            }
        }
        return true;
    }

    // The returned item stays in the engine's list and is not the caller's to free. When *created
    // is true this call loaded it, and the caller must see that it is dropped by its GUID. An
    // empty password is passed on as null, the same as none.
    VD_Arc::VDArcListItem* Lookup(const _STUB_FILE_INFO& index, const char* password, bool prove,
                                  uint32_t* result, bool* created) {
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
        VD_ArcSupp::VD_ArcSupp_CreateArcSelector(
            &selector, &index, password != nullptr && password[0] != '\0' ? password : nullptr,
            nullptr, nullptr, nullptr);
        VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
            m_man, nullptr, &selector, result, created, false, false, prove, false, false);
        std::memset(&selector, 0, sizeof selector);
        return item;
    }

    // Borrowed, not owned: the manager must outlive this object.
    CStubMan* m_man;
};

}  // namespace

// The class is local to this file, so this is how other code obtains it. The caller owns the
// result and must keep the manager alive for as long as it is used.
std::unique_ptr<JobBackupArchives> Stub_JobSupp_JobBackup_EngineArchives(CStubMan* manager) {
    return std::make_unique<EngineArchives>(manager);
}

}  // namespace Stub_JobSupp
