// Merging archives into one archive: the new archive's header refers to each
// source (no sector data is copied), the directory rows of the sources name
// it as their parent, and its backup index gets a merge block.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "arcdir/arcdir_texts.h"
#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "macxio/bio.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace {

namespace AD = ArchiveDirectory;

// Smallest size of a reference slot: SourceRef pads shorter references up to it, and the act
// reserves the same amount once more when the record asks for the extra slot.
constexpr uint32_t kRefSlot = 2213;
constexpr size_t kHeaderRoom = 12305;
constexpr uint8_t kSourceRefKind = 7;
constexpr uint32_t kMergedParentType = 5;
constexpr uint32_t kIndexArchiveType = 4;
// Mask of the header flag bits a source hands on to the merged header. Bit 0x20 is also the one
// the record's own flag sets, so a source carrying it passes it on even when the record does not
// ask for it.
constexpr uint8_t kHdrFlagsFromSources = 0x01 | 0x20;
constexpr uint8_t kHdrFlagNoIndex = 0x20;
constexpr uint8_t kHdrFlagExtraSlot = 0x80;

// References come from CreateEmptyRef3 and are given back with free, so a RefPtr must not hold one
// made with new.
struct RefFree {
    void operator()(imgref_* r) const { std::free(r); }
};
using RefPtr = std::unique_ptr<imgref_, RefFree>;

// The names of the record: index file, merged archive, then the sources;
// false when a text does not end within the record or a name is missing.
bool ReadNames(const uint8_t* record, size_t length, uint32_t count,
               std::vector<std::string>* names) {
    // Reads count + 1 texts packed back to back, so a count of 3 gives the index, the merged
    // archive and two sources. The caller rejects a count of 0, which is why names[1] exists at
    // the end. For count 2 and the bytes of "", "m.arc" and "a.arc", the offset moves on by 1, 6
    // and 6. An empty index name is accepted, an empty archive name is not.
    size_t at = _MERGE_ARCHIVES_INFO::kOffPaths;
    for (uint32_t i = 0; i <= count; ++i) {
        if (at >= length) {
            return false;
        }
        const void* end = std::memchr(record + at, 0, length - at);
        if (end == nullptr) {
            return false;
        }
        const size_t n = static_cast<const uint8_t*>(end) - (record + at);
        names->emplace_back(reinterpret_cast<const char*>(record + at), n);
        at += n + 1;
    }
    return (*names)[1] != "";
}

// A reference slot of a source: its file name on the partition (when one
// holds it) or the host.
std::vector<uint8_t> SourceRef(const std::string& name, const ObjID_tag* holder) {
    // The reference is copied into a zero-filled slot of at least kRefSlot bytes, and its length
    // field is then set to the padded size so that it spans the padding too. An empty vector tells
    // the caller that no reference could be made.
    RefPtr ref(CreateEmptyRef3("", name.c_str(), 0, 0, nullptr));
    if (!ref) {
        return {};
    }
    std::vector<uint8_t> slot(std::max<size_t>(kRefSlot, ref->length), 0);
    std::memcpy(slot.data(), ref.get(), ref->length);
    auto* r = reinterpret_cast<imgref_*>(slot.data());
    r->length = uint16_t(slot.size());
    // Only the kind bits are replaced; the other bits of the byte stay as CreateEmptyRef3 set
    // them.
    r->kind = uint8_t((r->kind & ~imgref_::kKindMask) | kSourceRefKind);
    if (holder != nullptr) {
        r->media = kRefLocPartition;
        r->holder = *holder;
    }
    return slot;
}

bool IsStreamName(const imgref_* ref) {
    return imgRef_IsFileNameFtp(ref) != 0 || imgRef_IsFileNameSFtp(ref) != 0 ||
           imgRef_IsFileNamePipe(ref) != 0;
}

// What the header scan of the sources found.
struct SourceScan {
    uint8_t flags = 0;
    bool noIndex = false;
    std::vector<uint8_t> extra;
};

// Adds one source's findings to the shared scan: flags are OR-ed together, and noIndex stays set
// once a readable source has no index name. The password and credentials are those of the merge
// itself, so a source that needs others fails to open and contributes nothing.
void ScanSource(CModelRoot* manager, CPartition* host, const std::string& name,
                const char* password, const _NetCredentials* credentials, SourceScan* scan,
                bool* extraFound) {
    RefPtr ref(CreateEmptyRef3("", name.c_str(), 0, 0, nullptr));
    CNewArchive source(manager);
    if (!ref || source.Create(host, ref.get(), password, credentials) != 0 ||
        source.Open(0, 0) != 0) {
        // An unreadable source is left out of the scan.
        return;
    }
    if (const IMGHDR* h = source.ReadHeader()) {
        scan->flags |= uint8_t(h->archFlags & kHdrFlagsFromSources);
        const char* index = source.GetIndexName();
        scan->noIndex = scan->noIndex || index == nullptr || index[0] == '\0';
        // The extra data is the last tailLength bytes of the header. With a header of 20000 bytes
        // and a tail of 500, bytes 19500 to 19999 are taken. Requiring the tail to be shorter than
        // the header keeps the start inside it. The bytes are copied, so they outlive the source
        // archive.
        if (!*extraFound && h->tailLength != 0 && h->tailLength < h->headerLength) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(h);
            scan->extra.assign(bytes + h->headerLength - h->tailLength, bytes + h->headerLength);
            *extraFound = true;
        }
    }
    source.Close(1);
}

// An update that matches no row counts as success, so a source the directory does not know does
// not fail the merge. Other directory results are folded into one engine error.
uint32_t DirResult(int r) {
    return r == AD::kOk || r == AD::kEmptySelection ? 0 : ORV_ERROR(uint32_t(api::kEngBadParam));
}

// The transaction of the directory, rolled back unless committed.
class DirTransaction {
public:
    // The transaction may be null, in which case commit and rollback do nothing.
    DirTransaction() : m_t(AD::getArchiveTable()->transaction_()) {}
    ~DirTransaction() {
        if (m_t != nullptr) {
            m_t->rollback();
        }
    }
    void Commit() {
        if (m_t != nullptr) {
            m_t->commit();
            // Clearing the pointer is what keeps the destructor from rolling back a committed
            // transaction.
            m_t = nullptr;
        }
    }

private:
    AD::ITransaction* m_t;
};

}  // namespace

// Checks the record, then creates the merged archive with a header sized for all references, adds
// one reference per source, closes it, and only then writes the backup index and the directory
// rows. An error code in r makes the later stages skip themselves and leads to the cleanup at the
// end. With writing disabled only the checks run.
uint32_t CStubMan::Vbf_ArcMerge(void* record, size_t length, _STUBACTION* pending) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < _MERGE_ARCHIVES_INFO::kSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    if (pending != nullptr) {
        PrepareStubActForCommit(pending);
    }
    auto* raw = static_cast<uint8_t*>(record);
    auto* rec = reinterpret_cast<_MERGE_ARCHIVES_INFO*>(raw);
    // The record states its own length, which may be smaller than the buffer but not smaller than
    // the fixed part. The names are searched only within this declared length.
    const uint32_t declared = rec->u32(_MERGE_ARCHIVES_INFO::kOffRecordLength);
    if (length < declared || declared < _MERGE_ARCHIVES_INFO::kSize) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t count = rec->u32(kMergeOffNameCount);
    std::vector<std::string> names;
    // Each name takes at least its ending zero byte, so a count above the record length cannot be
    // genuine and is refused before the names are read.
    if (count == 0 || count > declared || !ReadNames(raw, declared, count, &names)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const std::string& indexName = names[0];
    const std::string& arcName = names[1];

    // The partition that will hold the new archive.
    CPartition* part = nullptr;
    // The location is an 8-byte handle followed by an object identifier. The pointer goes into the
    // caller's record, and GetID below overwrites the identifier there with that of the partition
    // found; the source references later use this resolved value as their holder.
    auto* id = reinterpret_cast<ObjID_tag*>(raw + _MERGE_ARCHIVES_INFO::kOffLocation + 8);
    uint32_t r = 0;
    const uint64_t handle = rec->u64(_MERGE_ARCHIVES_INFO::kOffLocation);
    static const ObjID_tag kNone{};
    // Either the handle or the identifier is enough to name a partition. When both are zero, part
    // stays null and the references keep the location CreateEmptyRef3 gave them.
    if (handle != 0 || std::memcmp(id, &kNone, sizeof kNone) != 0) {
        part = GetStubObj<CPartition>(this, handle, id, &r, 0, nullptr);
        if (part == nullptr) {
            return ORV_ERROR(r != 0 ? r : api::kEngPartNotValid);
        }
        if ((r = part->GetID(id)) != 0) {
            return ORV_ERROR(r);
        }
    }
    RefPtr ref(CreateEmptyRef3(indexName.c_str(), arcName.c_str(), 0, 0, nullptr));
    if (!ref) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    // Tested before the write check, so an FTP, SFTP or pipe target is already refused while the
    // step is only planned.
    if (IsStreamName(ref.get())) {
        return ORV_ERROR(kArcErrNoRandomAccess);
    }
    if (m_writeEnable == 0) {
        // Planned only: the act runs when the step is applied.
        return 0;
    }

    char password[_MERGE_ARCHIVES_INFO::kOffCredentials - _MERGE_ARCHIVES_INFO::kOffPassword];
    rec->Text(_MERGE_ARCHIVES_INFO::kOffPassword, sizeof password, password);
    // An empty password becomes null, which below means no key and no encrypted flag. The pointer
    // leads into the local buffer, so it must not be used after that buffer is wiped.
    const char* pw = password[0] != '\0' ? password : nullptr;
    _NetCredentials credentials{};
    std::memcpy(&credentials, raw + _MERGE_ARCHIVES_INFO::kOffCredentials, sizeof credentials);
    const bool extraSlot = rec->u32(_MERGE_ARCHIVES_INFO::kOffIncrement) != 0;
    const bool noIndexFlag = rec->u32(_MERGE_ARCHIVES_INFO::kOffToDisc) != 0;

    CArcList* list = CArcList::Engine();
    if (list == nullptr) {
        explicit_bzero(password, sizeof password);
        return ORV_ERROR(kBioErrInternal);
    }
    auto made = std::make_unique<CNewArchive>(this);
    r = made->Create(part, ref.get(), pw, &credentials);
    if (r != 0) {
        explicit_bzero(password, sizeof password);
        return ORV_ERROR(r);
    }
    CNewArchive* arc = made.get();

    DirTransaction transaction;
    SourceScan scan;
    bool extraFound = false;
    // With the extra slot requested, names[2] is left out of the scan, yet it still gets a
    // reference below. The scan ends once a source has supplied extra data, since the header has
    // one tail.
    for (size_t i = extraSlot ? 3 : 2; i < names.size() && !extraFound; ++i) {
        ScanSource(this, part, names[i], pw, &credentials, &scan, &extraFound);
    }
    const ObjID_tag* holder = part != nullptr ? id : nullptr;
    std::vector<std::vector<uint8_t>> slots;
    size_t refRoom = extraSlot ? kRefSlot : 0;
    for (size_t i = 2; i < names.size(); ++i) {
        slots.push_back(SourceRef(names[i], holder));
        if (slots.back().empty()) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        refRoom += slots.back().size();
    }
    // The header is sized before the archive is created, because the references are added to it
    // afterwards. Two sources with minimum slots, no extra slot and a 500-byte tail need 2 * 2213
    // + 500 + 12305 = 17231 bytes on top of the fixed part.
    const size_t headerLength = IMGHDR::kFixedSize + refRoom + scan.extra.size() + kHeaderRoom;
    std::vector<uint8_t> bytes(headerLength, 0);
    auto* h = reinterpret_cast<IMGHDR*>(bytes.data());
    std::memcpy(h->magic, "VImg", 4);
    h->version = IMGHDR::kVersion;
    h->headerLength = uint32_t(headerLength);
    h->creationTime = uint64_t(std::time(nullptr));
    h->sectorsPerBlock = 4096;
    h->kind = IMGHDR::kKindComplex;
    h->sectorShift = 9;
    h->firstSector = IMGHDR::kNoRange;
    h->archFlags = scan.flags;
    if (noIndexFlag) {
        h->archFlags |= kHdrFlagNoIndex;
    }
    if (extraSlot) {
        h->archFlags |= kHdrFlagExtraSlot;
    }
    if (pw != nullptr) {
        h->archFlags |= IMGHDR::kArcFlagEncrypted;
    }
    const std::string label(rec->TextView(_MERGE_ARCHIVES_INFO::kOffLabel, 128));
    // At most 63 bytes of the label are kept; the zero-filled buffer ends the text.
    std::memcpy(h->comment, label.data(), std::min<size_t>(label.size(), 63));
    h->tailLength = uint32_t(scan.extra.size());
    // The tail goes to the very end of the header, the same place ScanSource reads it from, so a
    // later merge that uses this archive as a source finds it again.
    if (!scan.extra.empty()) {
        std::memcpy(bytes.data() + headerLength - scan.extra.size(), scan.extra.data(),
                    scan.extra.size());
    }
    logprintfp("Merging archives into one archive...\n");
    archprms_ params{};
    params.ref = ref.get();
    params.partLimit = archprms_::kNoPartLimit;
    params.callback = &insertDiskCallback;
    params.callbackContext = arc;
    params.passwordCallback = &getPasswordCallback;
    params.passwordContext = arc;
    if (pw != nullptr) {
        std::memcpy(params.key, pw, std::min(std::strlen(pw), kArcKeyPasswordMax));
    }
    CHDArchive* lib = nullptr;
    r = arc->CreateArchive(&params, h, nullptr, nullptr, &lib);
    // Both copies of the password are wiped before the result is looked at, so the failure path is
    // covered as well.
    std::memset(params.key, 0, sizeof params.key);
    explicit_bzero(password, sizeof password);
    if (r != 0) {
        arc->Close(1);
        return ORV_ERROR(r);
    }
    // Until the list has accepted the archive, made still owns it and frees it on return. After
    // the release below, the cleanup has to go through DelArcFromList instead.
    if ((r = list->AddArcHandle(made.get())) != 0) {
        arc->Close(1);
        arc->DeleteArchive(1);
        return ORV_ERROR(r);
    }
    made.release();
    arc->SetArchiveType(kArcTypeComplex);

    AD::ARC_GUID guid;
    // This identifier is used twice later: for the archive's entry in the backup index and as the
    // ParentID of the sources' rows.
    ArchiveDir_GetArcHdrGuid(arc, guid);
    AD::IArchiveTable* table = AD::getArchiveTable();
    for (size_t i = 2; i < names.size() && r == 0; ++i) {
        if (GetBreakFlags() != 0) {
            r = ORV_ERROR(kBioErrAborted);
            break;
        }
        // Slots were built from names[2] onwards, hence the shift by two.
        const std::vector<uint8_t>& slot = slots[i - 2];
        const uint8_t before = arc->ReadHeader() != nullptr ? arc->ReadHeader()->refCount : 0;
        r = arc->AddReference(reinterpret_cast<imgref_*>(const_cast<uint8_t*>(slot.data())));
        // A reference the header had no room for is a failure, not a
        // merged archive that lacks a source.
        if (r == 0 && (arc->ReadHeader() == nullptr || arc->ReadHeader()->refCount == before)) {
            r = ORV_ERROR(api::kEngNoMemory);
        }
    }
    // Closing comes before the error query because writing may still fail while the file is being
    // closed. It also runs when the reference loop stopped early, so the archive is closed before
    // the cleanup deletes it.
    arc->Close(1);
    if (r == 0) {
        r = arc->GetCloseError();
    }

    // The index is left alone when one scanned source lacks an index name, even if the record
    // names an index for the merged archive.
    const bool withIndex =
        !indexName.empty() && !noIndexFlag && !scan.noIndex && !arc->IsBurnToCD();
    if (r == 0 && withIndex) {
        uint32_t e = 0;
        std::unique_ptr<CBackupIndexBlock> index(
            CreateIndexBlock(this, part, ref.get(), 2, &credentials, &e, 0));
        if (!index) {
            // The first call that fails leaves its code in r and skips the rest of the chain, so
            // Save is reached only after the merge block is written and the archive's entry is
            // set.
            r = ORV_ERROR(e != 0 ? e : uint32_t(api::kEngBadParam));
        } else if ((r = index->Open(2)) == 0 && (r = index->CheckBackupUUID()) == 0 &&
                   (r = index->CreateMergeBlock(1)) == 0 &&
                   (r = index->AddMergedArchiveEx(arcName.c_str(), arc->GetImageGUID(), 0,
                                                  0xFFFFFFFF)) == 0 &&
                   (r = index->WriteMergeBlock()) == 0 &&
                   (r = index->InitArchive(guid.low, guid.high, guid.low, guid.high,
                                           indexName.c_str(), arcName.c_str(),
                                           kIndexArchiveType)) == 0) {
            r = index->Save();
        }
    }
    if (r == 0 && !arc->IsNULL() && ArchiveRows() != nullptr) {
        r = ArchiveRows()->RecordArchive(arc, part, arc->GetImageGUID(), 0, 0);
    }
    // The sources' rows last: recording the merged archive's own row walks
    // its children and writes their rows afresh.
    for (size_t i = 2; i < names.size() && r == 0 && !arc->IsNULL(); ++i) {
        // The source's row is found by its file location and not by an identifier, so the name in
        // the record must match the one the directory holds.
        AD::IsArcLocation at(names[i].c_str());
        AD::PredicateList predicates;
        predicates.push_back(&at);
        AD::FieldList fields;
        fields.push_back(AD::CTableField(AD::ParentID, guid));
        fields.push_back(AD::CTableField(AD::ParentType, int(kMergedParentType)));
        r = DirResult(table->update_(fields, predicates));
    }
    // Row changes become permanent only here. On other ways out the destructor of transaction
    // undoes them.
    if (r == 0) {
        transaction.Commit();
    }
    if (r != 0) {
        // A merged archive that lacks a source or its rows is not kept. Only
        // its own files go: deleting it with its children would delete the
        // sources it refers to.
        arc->DeleteArchive(1);
        list->DelArcFromList(arc);
        return ORV_ERROR(r);
    }
    return 0;
}
