/*
 * Connects a backup to the disc burner: it supplies what each disc holds besides the archive data
 * and closes the sessions when the backup ends. One global BurnState carries the archive, its burn
 * settings and, for a whole disk, the archive volume kept in memory; its address is the context by
 * which the session callbacks recognise their burn. A burn starts with one of the attach
 * functions, and for a disk ArcCdbDiskCreated then gives the session its GUID. During the burn the
 * callbacks add INFO.TXT and, for a disk, DISK.VBF to the discs. A finish function closes the
 * archive first, then the sessions, and releases the state last, because closing a disc still
 * reads it.
 */
#include "stub1/arc/arc_cdb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "archive/imgref.h"
#include "archive/mem_file.h"
#include "archive/na_file.h"
#include "archive/na_lib.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/cdb_session.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "zodure/zodure.h"

namespace {

// Fields of the backup record read for a burn.
constexpr size_t kOffBootableMode = 1096;
// These are byte offsets into the raw record and must match its layout. The image path ends where
// the directory begins: 1100 + 256 = 1356.
constexpr size_t kOffBootableImage = 1100;
constexpr size_t kBootableImageSize = 256;
constexpr size_t kOffIsoDirectory = 1356;
constexpr size_t kIsoDirectorySize = 256;
constexpr uint8_t kOptBurnEntireDisc = 0x01;
constexpr size_t kOffObjectCount = 1620;

constexpr uint32_t kMsgFormFs = 728;
constexpr uint32_t kMsgBackupToFile = 733;
constexpr int32_t kMsgProduct = 57;

// Room a disc gives the disk archive beyond its header and boot area: the
// block heads and the end block.
constexpr uint32_t kDiskImageSlack = 16384;

// The length is bounded by the room of the field, so a text that fills it without a closing zero
// does not run into the next field.
std::string RecordText(const _BACKUP_INFO* record, size_t at, size_t room) {
    const auto* p = reinterpret_cast<const char*>(record->raw + at);
    return std::string(p, strnlen(p, room));
}

// The session is identified by the first eight bytes of its GUID, and by 0 when no session GUID is
// set.
uint64_t SessionId() {
    const ARCHIV_GUID* g = naGetSessionGuid();
    uint64_t id = 0;
    if (g != nullptr) {
        std::memcpy(&id, g, sizeof id);
    }
    return id;
}

// The burn of one backup: what the disc session reads of the archive's
// parameters, the text of "INFO.TXT" (it must live until its disc is
// closed) and, for a disk archive, its volume kept in memory.
class BurnState final : public CdbBurnArchive {
public:
    // Copies the burn settings out of the backup record, which must exist, so that the session can
    // ask for them later without the record. A null disk marks the burn of a single partition;
    // ArcCdbFinishPartition relies on that.
    void Attach(CNewArchive* archive, CDisk* disk) {
        Release();
        m_archive = archive;
        m_disk = disk;
        const _BACKUP_INFO* r = archive->GetBackupInfo();
        m_bootMode = r->u32(kOffBootableMode);
        m_bootImage = RecordText(r, kOffBootableImage, kBootableImageSize);
        m_isoDirectory = RecordText(r, kOffIsoDirectory, kIsoDirectorySize);
        m_entireDisc = (r->u8(_BACKUP_INFO::kOffBackupFlags2) & kOptBurnEntireDisc) != 0;
        m_burner = r->u8(_BACKUP_INFO::kOffCdBurner);
        m_speed = r->u32(_BACKUP_INFO::kOffBurnSpeed);
    }
    // Frees the kept volume and forgets the archive, but leaves the copied settings until the next
    // Attach. It must not run before the sessions are closed, since the discs read from the image
    // and its bytes.
    void Release() {
        m_archive = nullptr;
        m_disk = nullptr;
        m_image.reset();
        m_imageBytes.clear();
        m_onCloseError = 0;
        m_discsOpened = 0;
    }

    uint32_t BootableMode() const override { return m_bootMode; }
    const char* BootableImagePath() const override { return m_bootImage.c_str(); }
    const char* IsoDirectory() const override { return m_isoDirectory.c_str(); }
    bool BurnEntireDisc() const override { return m_entireDisc; }
    void SetPendingError(uint32_t code) override {
        // The first error wins: a later one, often just a consequence, does not replace it.
        if (CNewArchive* a = Archive(); a != nullptr && a->GetPendingError() == 0) {
            a->SetPendingError(code);
        }
    }

    // The archive while it still exists.
    CNewArchive* Archive() const {
        // The burn does not own the archive, which may be destroyed while the pointer is still
        // kept here. Callers must expect nullptr.
        return m_archive != nullptr && CBaseObj::Valid(m_archive) ? m_archive : nullptr;
    }
    // Compares addresses and does not look into either object, so it also works for an archive
    // that has ended.
    bool Holds(const CArchive* archive) const { return archive != nullptr && archive == m_archive; }
    CDisk* Disk() const { return m_disk; }
    uint8_t Burner() const { return m_burner; }
    uint32_t Speed() const { return m_speed; }

    uint8_t* Info() { return m_info; }
    CNAMemFile* Image() const { return m_image.get(); }
    void TakeImage(CNAMemFile* image) { m_image.reset(image); }
    void NoteOnCloseError(uint32_t code) {
        // Code 8 of the disk callback has no other way to report a failed write, so the first
        // failure is kept here until the backup loop or the finish step asks for it.
        if (m_onCloseError == 0) {
            m_onCloseError = code;
        }
    }
    uint32_t OnCloseError() const { return m_onCloseError; }
    void DiscOpened() { ++m_discsOpened; }
    // A disc that holds the finished disk archive alone takes it and its
    // text as memory files: its session has no pool to close after.
    bool TakeImageBytes() {
        // Nonempty bytes are the sign by which DiskArchiveCdbCB chooses memory files over on-close
        // files. They are therefore cleared first and again after a failed read, so a failure
        // cannot leave half an archive behind.
        m_imageBytes.clear();
        if (!m_image) {
            return false;
        }
        const uint64_t size = m_image->GetFileSize();
        // The size is handed to CDB_AddMemoryFile as a 32-bit number, so a larger volume is
        // refused and not cut. An empty one would be no archive.
        if (size == 0 || size > UINT32_MAX) {
            return false;
        }
        m_imageBytes.resize(size_t(size));
        if (m_image->ReadFileEx(m_imageBytes.data(), uint32_t(size), 0) != 0) {
            m_imageBytes.clear();
            return false;
        }
        return true;
    }
    const std::vector<uint8_t>& ImageBytes() const { return m_imageBytes; }
    uint32_t DiscsOpened() const { return m_discsOpened; }

    // The contexts of the disk archive's two on-close files.
    int m_slotInfo = 0;
    // The address of a slot identifies its file: it is registered as the context and compared when
    // the file is due to be written. The two slots must stay separate members that do not move
    // during the burn.
    int m_slotDisk = 1;

private:
    CNewArchive* m_archive = nullptr;
    CDisk* m_disk = nullptr;
    uint32_t m_bootMode = 0;
    std::string m_bootImage;
    std::string m_isoDirectory;
    bool m_entireDisc = false;
    uint8_t m_burner = 0;
    uint32_t m_speed = 0;
    // Holds INFO.TXT for both kinds of burn, so it must be large enough for the partition text and
    // for the disk text alike.
    uint8_t m_info[kArcPartInfoTextSize] = {};
    std::unique_ptr<CNAMemFile> m_image;
    std::vector<uint8_t> m_imageBytes;
    uint32_t m_onCloseError = 0;
    uint32_t m_discsOpened = 0;
};

// There is a single burn state, so one burn can be attached at a time; a new Attach drops the
// previous one.
BurnState g_burn;

// The burn the session callback was given, when it is this one.
BurnState* BurnOf(void* context) {
    // The context is only compared, not used as an object. A foreign context gives nullptr, and
    // the callbacks then answer with default values.
    return context == static_cast<CdbBurnArchive*>(&g_burn) ? &g_burn : nullptr;
}

// Finds the partition being saved through the handle and identifier in the backup record. It falls
// back to the first model root when the archive has no manager, and gives nullptr when the object
// is missing or is no partition.
CPartition* SourcePartition(CArchive* archive) {
    const _BACKUP_INFO* r = archive != nullptr ? archive->GetBackupInfo() : nullptr;
    CModelRoot* manager = archive != nullptr ? archive->GetStubMan() : nullptr;
    if (manager == nullptr) {
        manager = CModelRoot::FirstRoot();
    }
    if (r == nullptr || manager == nullptr) {
        return nullptr;
    }
    ObjID_tag id{};
    // The identifier is copied out because the raw bytes of the record need not be aligned for the
    // structure.
    std::memcpy(&id, r->raw + _BACKUP_INFO::kOffSourceId, sizeof id);
    CBaseObj* obj = manager->FindStubObj(r->u64(_BACKUP_INFO::kOffSourceHandle), &id);
    return obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
}

// The events whose records the general callback reads in its own form, and
// the count of discs opened.
int32_t General(uint32_t code, BurnState* burn, void* first, void* second) {
    CNewArchive* archive = burn != nullptr ? burn->Archive() : nullptr;
    switch (code & 0xFF) {
        case 0:
            // ArcCdbBackupDisk later reads this count: zero means that the disk archive still
            // needs a disc of its own.
            if (burn != nullptr) {
                burn->DiscOpened();
            }
            return generalCdbCB(code, archive, first, second, nullptr);
        case 1: {
            const auto* e = static_cast<const CdbBurnerEvent*>(first);
            // generalCdbCB expects fixed text fields where the event has pointers. Longer names
            // are cut to the field, missing ones become empty, and the record lives only for this
            // call.
            _CDB_ENGINE_BURNER_INFO info{};
            if (e != nullptr) {
                info.capabilities = e->capabilities;
                std::snprintf(info.vendor, sizeof info.vendor, "%s",
                              e->vendor != nullptr ? e->vendor : "");
                std::snprintf(info.product, sizeof info.product, "%s",
                              e->product != nullptr ? e->product : "");
            }
            return generalCdbCB(code, archive, &info, nullptr, nullptr);
        }
        case 2: {
            auto* e = static_cast<CdbDiscEvent*>(first);
            if (e == nullptr) {
                return 0;
            }
            // The speed and the block count are passed as first and second and the media type as
            // text, in the order in which generalCdbCB prints them.
            return generalCdbCB(code, archive, &e->writeSpeed, &e->usableBlocks, e->mediaType);
        }
        case 6:
        case 12:
        case 13:
            // For these events the first argument is itself the text, so it is passed a second
            // time in the text position.
            return generalCdbCB(code, archive, first, second, static_cast<const char*>(first));
        case 10: {
            // The answer is also 0 when no question handler is installed, so an unattended burn
            // that needs other media ends as refused.
            const int32_t answer = generalCdbCB(code, archive, first, second, nullptr);
            // Refused media end the burn: the reason is the backup's, not
            // the aborted retry that follows it.
            if (answer == 0 && burn != nullptr) {
                burn->SetPendingError(kCdbMediaRefused);
            }
            return answer;
        }
        default:
            return generalCdbCB(code, archive, first, second, nullptr);
    }
}

// The disk archive's volume on the discs: it lives in memory, kept by the
// burn when the archive drops its file object, so that the disc closed
// last receives the finished archive.
class KeptVolume final : public CNAFile {
public:
    // The wrapper does not own the image. The archive may delete the wrapper, while the image
    // stays with the burn state until Release, after which no wrapper may be used.
    explicit KeptVolume(CNAMemFile* image) : m_image(image) {}

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override {
        return m_image->OpenCreateFile(path, mode, access, word);
    }
    uint32_t CloseFile() override { return m_image->CloseFile(); }
    uint32_t ReadFile(void* b, uint32_t n) override { return m_image->ReadFile(b, n); }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t at) override {
        return m_image->ReadFileEx(b, n, at);
    }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t at, uint32_t* count) override {
        return m_image->ReadFileEx(b, n, at, count);
    }
    uint32_t WriteFile(const void* b, uint32_t n) override { return m_image->WriteFile(b, n); }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t at) override {
        return m_image->WriteFileEx(b, n, at);
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t at, uint32_t* count) override {
        return m_image->WriteFileEx(b, n, at, count);
    }
    uint64_t GetFilePointer() override { return m_image->GetFilePointer(); }
    uint32_t SetFilePointer(uint64_t at) override { return m_image->SetFilePointer(at); }
    uint64_t GetFileSize() override { return m_image->GetFileSize(); }
    uint32_t SetFileSize(uint64_t size) override { return m_image->SetFileSize(size); }
    uint64_t GetMaxFileSize() override { return m_image->GetMaxFileSize(); }
    uint64_t GetMediaSize() override { return m_image->GetMediaSize(); }
    // Memory has no folders to create and nothing to flush. The free space is reported as the
    // largest 64-bit value, so it sets no limit to the volume.
    uint32_t InternalMakeDir(const char*, int) override { return 0; }
    uint32_t Flush() override { return 0; }
    uint64_t GetMediaFreeSpace(const char*) override { return ~uint64_t{0}; }

private:
    CNAMemFile* m_image;
};

// The volume callback of a disk archive going onto the discs.
uint32_t DiskArchiveBurnCB(uint32_t code, void* ref, void* archive, void* result, void* extra) {
    const uint32_t c = code & 0xFF;
    if (c != kArcCbCreateFile && c != kArcCbCreateMediaFile) {
        return DiskArchiveCB(code, ref, archive, result, extra);
    }
    if (result == nullptr) {
        return 0;
    }
    // A second volume would take the place of the first in the discs'
    // "DISK.VBF".
    if (g_burn.Image() != nullptr) {
        return api::kEngBadParam;
    }
    CNAFile* made = nullptr;
    // The new file goes into a local variable first. The caller must get the wrapper and not the
    // image, which it would otherwise destroy when it drops its file.
    if (const uint32_t r = DiskArchiveCB(c, ref, archive, &made, extra); r != 0) {
        return r;
    }
    // DiskArchiveCB may have made another kind of file or none. Neither can be kept for the discs,
    // so it is deleted and the creation fails; deleting nullptr does nothing.
    auto* image = dynamic_cast<CNAMemFile*>(made);
    if (image == nullptr) {
        delete made;
        return api::kEngNoMemory;
    }
    // The burn state takes ownership before the wrapper is allocated. If that allocation fails,
    // the image is still freed by Release.
    g_burn.TakeImage(image);
    auto* volume = new (std::nothrow) KeptVolume(image);
    if (volume == nullptr) {
        return api::kEngNoMemory;
    }
    *static_cast<CNAFile**>(result) = volume;
    return 0;
}

// Puts the label and the file name into a reference, its index name kept,
// within its length and in front of its identifier suffix.
bool SetRefTexts(imgref_* ref, const char* label, const char* name) {
    const char* index = imgRef_GetIdxFName(ref);
    if (index == nullptr || ref->length < imgref_::kOffTexts + imgref_::kGuidSuffixBack) {
        return false;
    }
    // The index name lies inside the area that is about to be overwritten, so it is copied out
    // first.
    const std::string indexText = index;
    const size_t room = ref->length - imgref_::kOffTexts - imgref_::kGuidSuffixBack;
    const size_t l = std::strlen(label);
    const size_t n = std::strlen(name);
    // Three texts follow each other, each with its closing zero. A label of 19 characters, a name
    // of 8 and an index name of 5 need 20 + 9 + 6 = 35 bytes. If they do not fit, the reference is
    // left as it was.
    const size_t need = l + 1 + n + 1 + indexText.size() + 1;
    if (need > room) {
        return false;
    }
    char* at = reinterpret_cast<char*>(ref) + imgref_::kOffTexts;
    std::memcpy(at, label, l + 1);
    std::memcpy(at + l + 1, name, n + 1);
    std::memcpy(at + l + 1 + n + 1, indexText.c_str(), indexText.size() + 1);
    // The rest is zeroed only up to the identifier suffix. The suffix and the record length stay
    // the same, so the references behind this one keep their places.
    std::memset(at + need, 0, room - need);
    return true;
}

// The separator stays on the folder: "a/b/c.vbf" gives "a/b/". A name without a separator gives an
// empty text, so a file name can be appended in both cases.
std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The name a child's first volume gets on the disc: the session's current
// pool file, beside the child's own folder.
std::string PoolName(const std::string& childName) {
    std::string name = CDB_GetCurrentFileName(childName.c_str());
    // A bare pool name is put into the child's folder, so "/arc/x.vbf" with the pool file "y.vbf"
    // gives "/arc/y.vbf". A name that already has a path is used unchanged.
    if (name.find_first_of("/\\") == std::string::npos) {
        name = FolderOf(childName) + name;
    }
    return name;
}

// Break flags count only while breaks are enabled.
bool BreakPending() {
    return IsBrkEnabled() && GetBreakFlags() != 0;
}

// The disk archive's reference number `index` names the child's place on
// the disc; the header is written again.
uint32_t PointReference(CNewArchive* disk, uint32_t index, const std::string& name) {
    const IMGHDR* h = disk->ReadHeader();
    if (h == nullptr || index >= h->refCount) {
        return api::kEngBadArchive;
    }
    // The change is made in a copy of the whole header, which goes to UpdateHeader only when it is
    // complete. A bad reference or a text that does not fit leaves the archive's header as it was.
    std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(h),
                              reinterpret_cast<const uint8_t*>(h) + h->headerLength);
    // The references start behind the fixed part and the variable part, whose length is rounded
    // down to an even number: 7 counts as 6.
    size_t at = IMGHDR::kFixedSize + (h->varLength & ~1u);
    for (uint32_t i = 0;; ++i) {
        // The fixed fields of a reference must lie inside the copy before its length can be read.
        if (at + imgref_::kOffTexts > copy.size()) {
            return api::kEngBadArchive;
        }
        auto* ref = reinterpret_cast<imgref_*>(copy.data() + at);
        // The length must cover at least the fixed fields and must not pass the end of the header.
        // This also rejects a length of 0, with which the walk would stay on the same reference
        // forever.
        if (ref->length < imgref_::kOffTexts || at + ref->length > copy.size()) {
            return api::kEngBadArchive;
        }
        if (i == index) {
            const uint64_t guid = disk->GetImageGUID();
            char label[40];
            // The label has the same form as the "DiskId" line of INFO.TXT, with the disc number
            // counted from one.
            std::snprintf(label, sizeof label, "%08x:%08x:%u", uint32_t(guid >> 32), uint32_t(guid),
                          CDB_GetCurrentDiskNum() + 1);
            if (!SetRefTexts(ref, label, name.c_str())) {
                // Here the code means that the reference has no room for the new texts, not that
                // an allocation failed.
                return api::kEngNoMemory;
            }
            ref->media = kRefLocCd;
            break;
        }
        at += ref->length;
    }
    return disk->UpdateHeader(reinterpret_cast<IMGHDR*>(copy.data()));
}

// Saves the partitions of a disk one after another into the open disc session. For each one it
// points the disk archive's reference at the pool file, renames the child's record to match,
// writes the child and closes it. The first error ends the walk and is returned.
uint32_t BurnChildren(CDisk* disk, CNewArchive* archive, CPartition** list) {
    uint32_t used = 0;
    // The first walk only counts, since the share of each partition must be known before the first
    // one starts. A visitor that returns true continues the walk, and false ends it.
    ArcWalkObjects(disk, [&](CPartition* p) {
        used += p->IsFreeSpace() ? 0 : 1;
        return true;
    });
    // Four partitions get 25 percent each. A disk without any gets 0, which avoids a division by
    // zero. Extended and skipped partitions are counted too, so their share passes at once and the
    // sum still reaches 100.
    const float share = used != 0 ? 100.0f / float(used) : 0.0f;
    archive->GetBackupInfo()->set_u32(kOffObjectCount, used);
    float position = 0;
    // The index counts only the partitions that are saved, because it selects the reference in the
    // disk archive's header. If the second of three is extended, the third uses reference 1.
    // Skipping here must therefore agree with the way the header's references were built.
    uint32_t index = 0;
    uint32_t result = 0;
    ArcWalkObjects(disk, [&](CPartition* p) {
        if (BreakPending()) {
            result = kBioErrAborted;
            return false;
        }
        stub1PutStatPercentLimits(position, position);
        if (p->IsFreeSpace()) {
            return true;
        }
        if (!p->IsExtended() && !ArcSkipped(p, list)) {
            CArchive* made = nullptr;
            result = disk->Vbf_SubArcFillBackupInfo(&made, archive, p);
            // The child is taken over before the result is checked, so one that was made in spite
            // of an error is freed as well.
            std::unique_ptr<CArchive> child(made);
            if (result != 0) {
                return false;
            }
            const _BACKUP_INFO* r = child->GetBackupInfo();
            const std::string name = PoolName(
                RecordText(r, _BACKUP_INFO::kOffArchive,
                           r->u32(_BACKUP_INFO::kOffRecordLength) - _BACKUP_INFO::kOffArchive));
            // The header and the child's record must carry the same name, so both are set from one
            // PoolName result before any data of the child is written.
            result = PointReference(archive, index, name);
            if (result == 0) {
                // The child's volumes take the names of the pool files they
                // fill, so that its parts find each other on the discs.
                const std::vector<uint8_t> renamed =
                    ArcRecordWithName(r->raw, r->u32(_BACKUP_INFO::kOffRecordLength), name.c_str());
                result = renamed.empty()
                             ? api::kEngNoMemory
                             : child->SetBackupInfo(
                                   reinterpret_cast<const _BACKUP_INFO*>(renamed.data()));
            }
            if (result == 0) {
                result =
                    p->Vbf_ArcBackupObj(child.get(), nullptr, nullptr, position, position + share);
            }
            // An error noted during the burn, such as refused media, explains more than the code
            // the interrupted backup returned. It replaces that code and is then cleared from the
            // disk archive.
            if (result != 0 && archive->GetPendingError() != 0) {
                result = archive->GetPendingError();
                archive->SetPendingError(0);
            }
            // The link needs the image GUIDs of both archives. It is made only for a child that
            // was written without error, is not a null archive, and when a row store exists.
            if (result == 0 && !child->IsNULL() && ArchiveRows() != nullptr) {
                result = ArchiveRows()->SetRowParent(child->GetImageGUID(), archive->GetImageGUID(),
                                                     kRowParentDisk);
            }
            // The child's last volume is finished by its close, which may
            // close a disc with it.
            child->Close(1);
            // The error of the close is read only if nothing failed before it, so the earlier
            // reason is kept.
            if (auto* written = dynamic_cast<CNewArchive*>(child.get());
                result == 0 && written != nullptr) {
                result = written->GetCloseError();
            }
            if (result == 0) {
                // If a disc was closed while this child was written, its DISK.VBF or INFO.TXT may
                // have failed. Asking here stops the walk before another partition is burned.
                result = g_burn.OnCloseError();
            }
            if (result != 0) {
                return false;
            }
            ++index;
        }
        position += share;
        stub1PutStatPercentLimits(position, position);
        return true;
    });
    return result;
}

}  // namespace

std::vector<uint8_t> ArcPartInfoText(uint64_t sessionId, uint32_t disc, uint32_t diskNumber,
                                     uint32_t partNumber, const char* archiveName,
                                     const char* computer, const char* time) {
    // The text is returned at its full fixed size, padded with zeros, because the callback copies
    // and registers kArcPartInfoTextSize bytes whatever the text length is.
    char text[kArcPartInfoTextSize] = {};
    // The line needs at most 19 + 1024 + 3 = 1046 characters and a zero. Without an archive name
    // it stays empty and leaves no blank line in the text.
    char nameLine[1100] = {};
    if (archiveName != nullptr && archiveName[0] != '\0') {
        std::snprintf(nameLine, sizeof nameLine, "Archive file name: %.1024s \r\n", archiveName);
    }
    std::snprintf(text, sizeof text,
                  "DiskId: %08x:%08x:%u\r\n"
                  "Archive of the Partition #%u:%u \r\n"
                  "%s"
                  "Computer name: %.66s\r\n"
                  "CD creation time:  %s\r\n"
                  "CD Disk #%u\r\n",
                  uint32_t(sessionId >> 32), uint32_t(sessionId), disc, diskNumber, partNumber,
                  nameLine, computer != nullptr ? computer : "", time != nullptr ? time : "", disc);
    return std::vector<uint8_t>(text, text + sizeof text);
}

void ArcDiscLabels(uint8_t* labels, uint32_t disc, const char* computer, uint32_t diskNumber,
                   int64_t partNumber, uint64_t sessionId, const char* product) {
    // The block has four fields at fixed offsets: 32 bytes, 128 bytes from 32, 128 bytes from 160,
    // and the file name from 288. The buffer must have kArcDiscLabelsSize bytes; clearing it first
    // leaves the unused ends as zeros.
    std::memset(labels, 0, kArcDiscLabelsSize);
    char* text = reinterpret_cast<char*>(labels);
    const char* host = computer != nullptr ? computer : "";
    // A negative partition number stands for a whole disk and is left out. Disc 1 of host "pc"
    // gives "CD1:pc:1:2 " for partition 2 of disk 1 and "CD1:pc:1 " for the disk. The host is cut
    // to ten characters and the whole label to 31.
    if (partNumber >= 0) {
        std::snprintf(text, 32, "CD%u:%.10s:%u:%u ", disc, host, diskNumber, uint32_t(partNumber));
    } else {
        std::snprintf(text, 32, "CD%u:%.10s:%u ", disc, host, diskNumber);
    }
    std::snprintf(text + 32, 128, "%08x:%08x:%u", uint32_t(sessionId >> 32), uint32_t(sessionId),
                  disc);
    std::snprintf(text + 160, 128, "%s", product != nullptr ? product : "");
    std::memcpy(text + 288, "INFO.TXT", 9);
}

std::string ArcCdbTimeText() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[64] = {};
    // This is the layout of ctime, but with the day padded by a zero and without the line break at
    // the end.
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
    return text;
}

std::string ArcCdbComputerName() {
    char name[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a name it
    // had to cut. On failure the name is empty, which the texts accept.
    if (::gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
    }
    return name;
}

// Session callback for the burn of one partition. It adds INFO.TXT and the disc labels itself and
// passes the remaining events to General. With a foreign context the archive is unknown, and the
// disk and partition numbers become 0.
int32_t PartArchiveCdbCB(uint32_t code, void* context, void* first, void* second) {
    BurnState* burn = BurnOf(context);
    CNewArchive* archive = burn != nullptr ? burn->Archive() : nullptr;
    CPartition* source = SourcePartition(archive);
    const uint32_t diskNumber = source != nullptr ? source->GetDiskNumber() : 0;
    const uint32_t partNumber = source != nullptr ? source->GetPartRelativeNumber() : 0;
    switch (code & 0xFF) {
        case 3: {
            if (burn == nullptr) {
                return int32_t(api::kEngBadParam);
            }
            CStub1Teletype(1, kMsgFormFs);
            CStub1Teletype(1, kMsgBackupToFile, "INFO.TXT");
            const char* name = archive != nullptr ? archive->GetArchiveName() : nullptr;
            const std::vector<uint8_t> text =
                ArcPartInfoText(SessionId(), CDB_GetCurrentDiskNum() + 1, diskNumber, partNumber,
                                name != nullptr ? CArchive::arcFilterCredentials(name) : nullptr,
                                ArcCdbComputerName().c_str(), ArcCdbTimeText().c_str());
            // The vector ends with this case, while the session keeps the pointer it is given. The
            // text is therefore moved into the burn state's buffer.
            std::memcpy(burn->Info(), text.data(), kArcPartInfoTextSize);
            return int32_t(CDB_AddMemoryFile(burn->Info(), uint32_t(kArcPartInfoTextSize),
                                             "INFO.TXT", 0, nullptr, nullptr, "INFO.TXT", nullptr,
                                             nullptr));
        }
        // A partition burn registers no on-close files, so code 8 has nothing to write here.
        case 4:
        case 8:
            return 0;
        case 5:
            if (first != nullptr) {
                ArcDiscLabels(static_cast<uint8_t*>(first), CDB_GetCurrentDiskNum() + 1,
                              ArcCdbComputerName().c_str(), diskNumber, partNumber, SessionId(),
                              getMessage(kMsgProduct));
            }
            return 0;
        default:
            return General(code, burn, first, second);
    }
}

// Session callback for the burn of a whole disk. DISK.VBF has to be on each disc, but it is
// complete only at the end of the backup. While partitions are being burned, code 3 just reserves
// the files and code 8 fills them when the disc closes.
int32_t DiskArchiveCdbCB(uint32_t code, void* context, void* first, void* second) {
    BurnState* burn = BurnOf(context);
    CNewArchive* archive = burn != nullptr ? burn->Archive() : nullptr;
    CDisk* disk = burn != nullptr ? burn->Disk() : nullptr;
    const uint32_t diskNumber = disk != nullptr ? disk->GetDiskNumber() : 0;
    switch (code & 0xFF) {
        case 3: {
            CStub1Teletype(1, kMsgFormFs);
            if (burn == nullptr) {
                return 0;
            }
            const IMGHDR* h = archive != nullptr ? archive->GetHeader() : nullptr;
            if (h == nullptr || disk == nullptr) {
                // A disc without its disk archive would be no backup.
                return int32_t(api::kEngBadArchive);
            }
            // The bytes are present only when the finished disk archive goes onto a disc alone.
            // Both files can then be added at once with their final content.
            if (!burn->ImageBytes().empty()) {
                const std::vector<uint8_t> text =
                    ArcInfoText(SessionId(), CDB_GetCurrentDiskNum() + 1, diskNumber,
                                ArcCdbComputerName().c_str(), ArcCdbTimeText().c_str());
                std::memcpy(burn->Info(), text.data(), kArcInfoTextSize);
                uint32_t r = CDB_AddMemoryFile(burn->Info(), uint32_t(kArcInfoTextSize), "INFO.TXT",
                                               0, nullptr, nullptr, "INFO.TXT", nullptr, nullptr);
                if (r == 0) {
                    r = CDB_AddMemoryFile(burn->ImageBytes().data(),
                                          uint32_t(burn->ImageBytes().size()), "DISK.VBF", 0,
                                          nullptr, nullptr, "DISK.VBF", nullptr, nullptr);
                }
                return int32_t(r);
            }
            // The room is reserved before the archive is finished, so it is an estimate with
            // slack. A header of 2000 bytes and 63 boot sectors of 512 bytes give 2000 + 16384 +
            // 32256 = 50640. At least one boot sector is counted even if the disk reports none.
            const uint64_t boot = std::max<uint64_t>(disk->GetBootLoaderSize(), 1);
            const uint64_t bytes =
                uint64_t{h->headerLength} + kDiskImageSlack + boot * disk->GetSectorSize();
            // The sum is made in 64 bits and checked, because the reservation takes a 32-bit size
            // and would otherwise get a cut value.
            if (bytes > UINT32_MAX) {
                return int32_t(api::kEngBadParam);
            }
            uint32_t r = CDB_AddOncloseFile(&burn->m_slotInfo, "INFO.TXT",
                                            uint32_t(kArcInfoTextSize), nullptr);
            if (r == 0) {
                r = CDB_AddOncloseFile(&burn->m_slotDisk, "DISK.VBF", uint32_t(bytes), nullptr);
            }
            return int32_t(r);
        }
        case 4:
            return 0;
        case 5:
            if (first != nullptr) {
                ArcDiscLabels(static_cast<uint8_t*>(first), CDB_GetCurrentDiskNum() + 1,
                              ArcCdbComputerName().c_str(), diskNumber, -1, SessionId(),
                              getMessage(kMsgProduct));
            }
            return 0;
        case 8: {
            // The first argument is the slot address registered under code 3, and the second is
            // the open file on the disc that takes the content.
            auto* file = static_cast<CNAFile*>(second);
            if (burn == nullptr || archive == nullptr || file == nullptr) {
                return 0;
            }
            if (first == &burn->m_slotDisk) {
                CStub1Teletype(1, kMsgBackupToFile, "DISK.VBF");
                // Without its archive the disc would be no backup.
                const uint32_t r = burn->Image() != nullptr ? burn->Image()->FlushToDisk(file)
                                                            : uint32_t(api::kEngBadArchive);
                // A failure is noted and not returned: this event answers 0 in any case, and the
                // backup learns of the error through OnCloseError.
                if (r != 0) {
                    burn->NoteOnCloseError(r);
                }
            } else if (first == &burn->m_slotInfo) {
                CStub1Teletype(1, kMsgBackupToFile, "INFO.TXT");
                // The text is built when the file is written, so it carries the disc number and
                // time of that moment.
                const std::vector<uint8_t> text =
                    ArcInfoText(SessionId(), CDB_GetCurrentDiskNum() + 1, diskNumber,
                                ArcCdbComputerName().c_str(), ArcCdbTimeText().c_str());
                if (const uint32_t r = file->WriteFile(text.data(), uint32_t(text.size()));
                    r != 0) {
                    burn->NoteOnCloseError(r);
                }
            }
            return 0;
        }
        default:
            return General(code, burn, first, second);
    }
}

// Prepares the burn of a partition archive and marks its reference as CD or DVD. Archives that are
// not burned, and null archives, pass with 0 and without any change.
uint32_t ArcCdbAttachPartition(CNewArchive* archive, imgref_* own) {
    if (archive == nullptr || own == nullptr || !archive->IsBurnToCD() || archive->IsNULL()) {
        return 0;
    }
    const uint8_t burner = archive->GetBackupInfo()->u8(_BACKUP_INFO::kOffCdBurner);
    // A burner value of 0 means that none was chosen, so there is no drive to burn with.
    if (burner == 0) {
        return api::kEngBadParam;
    }
    // The burner is a character code, and 'f' to 'h' count as DVD: 'g' gives a DVD reference, 'd'
    // a CD one.
    own->media = burner >= 'f' && burner <= 'h' ? kRefLocDvd : kRefLocCd;
    // If a callback is already set, as during a disk burn, the partition joins that session.
    // Attaching here as well would take g_burn away from the disk archive.
    if (CDB_IsSessionCallbackEmpty() != 0) {
        g_burn.Attach(archive, nullptr);
        CDB_SetSessionCallback(PartArchiveCdbCB, &g_burn);
    }
    return 0;
}

uint32_t ArcCdbAttachDisk(CNewArchive* archive, CDisk* disk, archprms_* params) {
    if (archive == nullptr || disk == nullptr || params == nullptr || !archive->IsBurnToCD()) {
        return 0;
    }
    if (archive->GetBackupInfo()->u8(_BACKUP_INFO::kOffCdBurner) == 0) {
        return api::kEngBadParam;
    }
    // The state is filled before the callback is set, so the first event already finds its archive
    // and disk. The volume callback in the parameters is replaced too, which is how the volume
    // ends up in memory.
    g_burn.Attach(archive, disk);
    CDB_SetSessionCallback(DiskArchiveCdbCB, &g_burn);
    params->callback = DiskArchiveBurnCB;
    return 0;
}

void ArcCdbDiskCreated(CNewArchive* archive) {
    if (archive == nullptr || !g_burn.Holds(archive)) {
        return;
    }
    // The disk archive's image GUID becomes the session GUID. The label that PointReference builds
    // from the image GUID then agrees with the one the disc gets from SessionId.
    const uint64_t guid = archive->GetImageGUID();
    ARCHIV_GUID id{};
    std::memcpy(&id, &guid, sizeof id);
    naSetSessionGuid(&id);
}

uint32_t ArcCdbFinishPartition(CArchive* archive, uint32_t result) {
    // A disk burn is finished by ArcCdbBackupDisk, so its archives, and those that are not being
    // burned at all, leave here with their result unchanged.
    if (archive == nullptr || !g_burn.Holds(archive) || g_burn.Disk() != nullptr) {
        return result;
    }
    auto* written = dynamic_cast<CNewArchive*>(archive);
    // The error flag must be set before Close, which writes the end of the archive.
    if (result != 0 && written != nullptr) {
        written->SetArchiveErrorFlag();
    }
    // The archive's end goes onto the disc before the disc closes.
    archive->Close(1);
    uint32_t closed = written != nullptr ? written->GetCloseError() : 0;
    // A failed backup cancels the session, but the sessions are still closed below so that the
    // drive and the session state are let go.
    if (result != 0 || closed != 0) {
        CDB_CancelSession();
    }
    const uint32_t sessions = CDB_CloseSessions(1);
    naSetSessionGuid(nullptr);
    g_burn.Release();
    // The earliest failure is reported: first the backup itself, then the close of the archive,
    // then the close of the sessions.
    if (result != 0) {
        return result;
    }
    return closed != 0 ? closed : sessions;
}

uint32_t ArcCdbBackupDisk(CDisk* disk, CArchive* archive, CPartition** list) {
    auto* arc = dynamic_cast<CNewArchive*>(archive);
    if (disk == nullptr || arc == nullptr || !g_burn.Holds(arc)) {
        return api::kEngBadParam;
    }
    // The disk's own start is saved before its partitions: the MBR call for a GPT disk, the first
    // track for the others.
    uint32_t result = disk->DiskType == kDiskGpt ? disk->Vbf_ArcBackupMBR(arc)
                                                 : disk->Vbf_ArcBackupFirstTrack(arc);
    if (result == 0) {
        result = BurnChildren(disk, arc, list);
    }
    if (result != 0) {
        arc->SetArchiveErrorFlag();
    }
    // The disk archive is finished first: the disc closed last holds it
    // whole.
    arc->Close(1);
    // The close error is taken only if the backup had none, and it then leads to the cancelled
    // branch below like any other failure.
    if (result == 0) {
        result = arc->GetCloseError();
    }
    uint32_t sessions = 0;
    if (result != 0) {
        CDB_CancelSession();
        sessions = CDB_CloseSessions(1);
    } else if (g_burn.DiscsOpened() == 0) {
        // No partition went onto a disc: one disc holds the disk archive
        // alone.
        sessions = g_burn.TakeImageBytes()
                       ? CDB_StartSessionWithoutPool(g_burn.Burner(), g_burn.Speed(),
                                                     arc->GetArchiveName())
                       : uint32_t(api::kEngBadArchive);
        if (sessions != 0) {
            CDB_CancelSession();
        }
        CDB_CloseSessions(1);
    } else {
        sessions = CDB_CloseSessions(1);
    }
    if (result == 0) {
        // Errors from closing the sessions come first. If there are none, an on-close file that
        // failed still turns the backup into a failure, since that disc lacks its disk archive or
        // its text.
        result = sessions != 0 ? sessions : g_burn.OnCloseError();
    }
    // The GUID and the burn state go last, because the texts and files written while the sessions
    // close still use them.
    naSetSessionGuid(nullptr);
    g_burn.Release();
    return result;
}

// Builds a copy of a backup record with another archive name and moves the texts behind it. An
// empty vector means that the record is too short, has no closed name, or that an argument is
// null.
std::vector<uint8_t> ArcRecordWithName(const uint8_t* record, size_t length, const char* name) {
    if (record == nullptr || name == nullptr || length < _BACKUP_INFO::kOffArchive) {
        return {};
    }
    const auto* old = reinterpret_cast<const char*>(record + _BACKUP_INFO::kOffArchive);
    // This is the position just behind the old name's closing zero, where the remaining texts
    // begin.
    const size_t oldEnd =
        _BACKUP_INFO::kOffArchive + strnlen(old, length - _BACKUP_INFO::kOffArchive) + 1;
    if (oldEnd > length) {
        // The old name runs to the end without its zero.
        return {};
    }
    const size_t n = std::strlen(name) + 1;
    // The difference is signed because the new name may be shorter. Replacing "a.vbf" (6 bytes
    // with its zero) by "pool01.vbf" (11 bytes) gives +5, and a text at offset 2000 moves to 2005.
    const int64_t delta = int64_t(n) - int64_t(oldEnd - _BACKUP_INFO::kOffArchive);
    std::vector<uint8_t> out(record, record + _BACKUP_INFO::kOffArchive);
    out.insert(out.end(), name, name + n);
    out.insert(out.end(), record + oldEnd, record + length);
    // The texts behind the name are found by their offsets.
    for (const size_t field :
         {_BACKUP_INFO::kOffExcludeOffset, _BACKUP_INFO::kOffWritersOffset,
          _BACKUP_INFO::kOffBaseArchivePathOffset, _BACKUP_INFO::kOffLongLabelOffset}) {
        const uint32_t at = rec::LoadLe32(out.data() + field);
        // Only offsets behind the old name are moved. An offset of 0, or one into the fixed part,
        // stays as it is.
        if (at >= oldEnd) {
            rec::StoreLe32(out.data() + field, uint32_t(int64_t(at) + delta));
        }
    }
    // A shorter name must not make the record smaller than its fixed structure, so the end is
    // filled with zeros.
    if (out.size() < _BACKUP_INFO::kSize) {
        out.resize(_BACKUP_INFO::kSize, 0);
    }
    // The record starts with its own length. It is stored last, after the padding, so that it
    // matches the real size.
    rec::StoreLe32(out.data(), uint32_t(out.size()));
    return out;
}
