/*
 * Builds, edits and reads archive reference records: one heap block with a fixed head, then label,
 * file name and index name as consecutive NUL-terminated texts, and in some records a GUID suffix
 * at the very end. Names are rewritten in place, so the creating functions reserve spare room for
 * them. To ask the user for a file, a record is turned into a path parameter block, passed to the
 * callback and written back, after which the archive list tries to open it. Records and parameter
 * blocks come from malloc or calloc and are released with free. The rest handles credentials,
 * passwords and moving paths from one root to another.
 */
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive/ve_block.h"
#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "zodure/layout_ini.h"

namespace {

// Where the file name of a path starts.
size_t NameStart(const char* path) {
    // A backslash counts as separator only when the path holds no slash at all, so in "a/b\c" the
    // name is "b\c". Without a separator the result is 0 and the whole text is the name.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        slash = std::strrchr(path, '\\');
    }
    return slash != nullptr ? size_t(slash - path + 1) : 0;
}

}  // namespace

// Joins the folder of `path` with the file name of `other`: other "/old/a.img" and path
// "/new/a.idx" give "/new/a.img". The unnamed byte has no effect. A result that does not fit
// becomes an empty string instead of a cut path, so callers test the first character.
char* CArchive::ReHostFilePath(char* out, const char* other, const char* path, uint8_t,
                               size_t size) {
    if (out == nullptr || size == 0) {
        return out;
    }
    const char* p = path != nullptr ? path : "";
    const char* o = other != nullptr ? other : "";
    const char* name = o + NameStart(o);
    const size_t folder = NameStart(p);
    // Built apart from `out`, so `out` may be the same buffer as either input.
    std::string result(p, folder);
    result += name;
    if (result.size() >= size) {
        out[0] = '\0';
        return out;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return out;
}

const char* CArchive::arcFilterCredentials(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    thread_local std::string shown;
    shown = path;
    const char* sep = std::strstr(path, "://");
    if (sep == nullptr || sep == path) {
        return shown.c_str();
    }
    // What stands before "://" must look like a URL scheme; otherwise the text is an ordinary path
    // and is returned unchanged.
    for (const char* c = path; c < sep; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '+' && *c != '-' && *c != '.') {
            return shown.c_str();
        }
    }
    const size_t start = size_t(sep - path) + 3;
    // The search does not stop at a slash, so a password with a "/" ahead of the first "@" is
    // still covered.
    const size_t firstAt = shown.find('@', start);
    if (firstAt == std::string::npos) {
        return shown.c_str();
    }
    // A password may hold "@": the user information runs to the last "@"
    // before the first "/" that follows an "@". A path without credentials
    // that holds an "@" loses more than that on display, never a secret.
    const size_t slash = shown.find_first_of("/\\", firstAt);
    // With no slash after the "@", `slash` is npos and rfind searches from the end of the text.
    const size_t lastAt = shown.rfind('@', slash);
    shown.erase(start, lastAt + 1 - start);
    return shown.c_str();
}

namespace {

// Least room given to a name, however short it is, so that a longer name can later be written into
// the same record.
constexpr size_t kNameRoom = 1024;
constexpr size_t kSuffixBack = imgref_::kGuidSuffixBack;
constexpr uint32_t kSplitAskFlag = 0x400;  // backup flags word at 28: place split volumes alone
// Layout setting "Create 8.3 names".
constexpr size_t kOffLayoutShortNames = 11124;
// Rounds of a question before a caller that keeps giving unusable answers
// is taken as declining.
constexpr int kMaxAskRounds = 64;

char* RefBytes(imgref_* ref) {
    return reinterpret_cast<char*>(ref);
}

// True when the record ends with a GUID suffix.
bool HasGuidSuffix(const imgref_* ref) {
    // The length test comes first: in a shorter record the position counted back from the end
    // would lie ahead of the texts.
    return ref->length >= imgref_::kOffTexts + kSuffixBack &&
           std::strncmp(reinterpret_cast<const char*>(ref) + ref->length - kSuffixBack,
                        "?LGUID=", 7) == 0;
}

// A zeroed record of `length` bytes with its texts: label, file name,
// index name (null texts empty). Null when they do not fit.
imgref_* BuildRef(size_t length, const char* label, const char* name, const char* index) {
    label = label != nullptr ? label : "";
    name = name != nullptr ? name : "";
    index = index != nullptr ? index : "";
    // The 3 counts the terminators of the three texts.
    const size_t need =
        imgref_::kOffTexts + std::strlen(label) + std::strlen(name) + std::strlen(index) + 3;
    // The record keeps its length in 16 bits, so a larger one cannot be described and is refused
    // rather than truncated.
    if (length > 0xFFFF || need > length) {
        return nullptr;
    }
    // Zeroed memory matters: kind, media, holder and the spare room behind the texts all read as
    // empty until someone sets them. The caller releases the record with free.
    auto* ref = static_cast<imgref_*>(std::calloc(1, length));
    if (ref == nullptr) {
        return nullptr;
    }
    ref->length = uint16_t(length);
    char* p = RefBytes(ref) + imgref_::kOffTexts;
    for (const char* t : {label, name, index}) {
        const size_t n = std::strlen(t);
        std::memcpy(p, t, n);
        p += n + 1;
    }
    return ref;
}

// Rewrites the file name and index name of `ref` in place, keeping the
// label and a GUID suffix; false (nothing changed) when they do not fit.
bool SetRefNames(imgref_* ref, const char* name, const char* index) {
    const char* label = imgRefLabel(ref);
    if (label == nullptr || name == nullptr || index == nullptr) {
        return false;
    }
    // Copied first because the arguments may point into the very record that is cleared below;
    // GetNextSplitName passes the index name it just read from it.
    const std::string n(name);
    const std::string x(index);
    const size_t start = imgref_::kOffTexts + std::strlen(label) + 1;
    // The names may grow up to the end of the record, or up to the GUID suffix when there is one.
    // The suffix is found by its distance from the end, so it must not move.
    const size_t end = ref->length - (HasGuidSuffix(ref) ? kSuffixBack : 0);
    if (start + n.size() + x.size() + 2 > end) {
        return false;
    }
    char* p = RefBytes(ref) + start;
    // Clears the whole area so that nothing of a longer earlier name stays behind the new texts.
    std::memset(p, 0, end - start);
    std::memcpy(p, n.c_str(), n.size() + 1);
    std::memcpy(p + n.size() + 1, x.c_str(), x.size() + 1);
    return true;
}

bool IsNetRef(const imgref_* ref) {
    return imgRef_IsFileNameSmb(ref) != 0 || imgRef_IsFileNameFtp(ref) != 0 ||
           imgRef_IsFileNameSFtp(ref) != 0;
}

CPartition* PartitionOf(CModelRoot* manager, const ObjID_tag* id) {
    if (manager == nullptr || id == nullptr) {
        return nullptr;
    }
    CBaseObj* obj = manager->GetObjByID(id, 1, 0, nullptr);
    // The lookup may return an object of another type, so it is tested before the downcast;
    // anything but a partition gives null.
    return obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
}

// The extension of a path's file-name part (after its last dot), or null.
const char* Extension(const char* path) {
    // Takes the later of the two separators, so a dot in a folder name does not count: "/a.b/c"
    // gives null, while "/a.b/c.img" gives "img".
    const char* name = path + [path] {
        const char* s = std::strrchr(path, '/');
        const char* b = std::strrchr(path, '\\');
        const char* last = s > b ? s : b;
        return last != nullptr ? size_t(last - path + 1) : size_t(0);
    }();
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : nullptr;
}

// Asks the caller a question with a record and takes back the record it
// answers with (the engine frees a replacement too).
int32_t AskWithRecord(int32_t question, _PATH_PARAMS** record) {
    // Without a callback the answer is 0. ArcStub1GetFileToRead takes that as declined,
    // GetArcFileToRead as a request to ask for the file.
    if (CritAns == nullptr) {
        return 0;
    }
    _PATH_PARAMS* given = *record;
    const int32_t answer = CritAns(question, reinterpret_cast<int32_t*>(record));
    // The callback may change the pointer. A null is undone so the caller still has a block to
    // free; for a different block the old one is freed here. Callers must therefore use only
    // *record afterwards, never a pointer saved before the call.
    if (*record == nullptr) {
        *record = given;
    } else if (*record != given) {
        std::free(given);
    }
    return answer;
}

// Compares up to the NUL or the field size, so a field filled to its last byte is not read past
// its end.
bool SameText(const char* a, const char* b, size_t room) {
    return std::strncmp(a, b, room) == 0;
}

}  // namespace

const char* imgRefLabel(const imgref_* ref) {
    if (ref == nullptr || ref->length <= imgref_::kOffTexts) {
        return nullptr;
    }
    const char* p = reinterpret_cast<const char*>(ref) + imgref_::kOffTexts;
    // The label counts only if its NUL lies inside the record; callers can then use strlen on it
    // without leaving the block.
    return std::memchr(p, 0, ref->length - imgref_::kOffTexts) != nullptr ? p : nullptr;
}

imgref_* CopyArcRef(const imgref_* ref) {
    // A length below the fixed head would yield a copy whose fields cannot be read, so it gives
    // null. Otherwise the copy takes the texts, spare room and GUID suffix along, and the caller
    // frees it.
    if (ref == nullptr || ref->length < imgref_::kOffTexts) {
        return nullptr;
    }
    auto* copy = static_cast<imgref_*>(std::malloc(ref->length));
    if (copy != nullptr) {
        std::memcpy(copy, ref, ref->length);
    }
    return copy;
}

imgref_* CreateEmptyRef(const char* name) {
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    // Room for the name's NUL and an empty index name beyond 1024.
    const size_t room = n + 2 > kNameRoom ? n + 2 : kNameRoom;
    // One byte for the empty label's NUL, then the room: a 10-character name gets 1024 bytes, a
    // 2000-character name 2002.
    return BuildRef(imgref_::kOffTexts + 1 + room, "", name, "");
}

imgref_* CArchive::CreateCommonRef(CModelRoot* manager, const char* label, const char* name,
                                   uint8_t flags) {
    return CreateCommonRef2(manager, label, nullptr, name, flags);
}

// Makes a record for this archive, with the media field telling where the archive lies. The name
// gets at least 1024 bytes, and so does the index name if one is given; a null index name gets
// just its NUL. A 1-character label and a 10-character name without index take 1 + 1 + 1024 + 1 =
// 1027 bytes behind the head. Null when the length passes 16 bits or memory runs out.
imgref_* CArchive::CreateCommonRef2(CModelRoot* manager, const char* label, const char* indexName,
                                    const char* name, uint8_t flags) {
    const size_t lab = label != nullptr ? std::strlen(label) : 0;
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    const size_t x = indexName != nullptr ? std::strlen(indexName) : 0;
    size_t length = imgref_::kOffTexts + lab + 1 + (n + 1 > kNameRoom ? n + 1 : kNameRoom) + 1;
    if (indexName != nullptr) {
        length += (x + 1 > kNameRoom ? x + 1 : kNameRoom);
    }
    imgref_* ref = BuildRef(length, label, name, indexName);
    if (ref == nullptr) {
        return nullptr;
    }
    ref->kind = flags;
    // The order decides: a host partition wins over the CD and null tests, and a plain file is
    // what remains. Without a manager the holder stays zero although the media says partition.
    if (m_pHostPart != nullptr) {
        ref->media = kRefLocPartition;
        if (manager != nullptr) {
            m_pHostPart->GetID(&ref->holder);
        }
    } else if (IsBurnToCD()) {
        ref->media = kRefLocCd;
    } else if (IsNULL()) {
        ref->media = kRefLocNull;
    } else {
        ref->media = kRefLocFile;
    }
    return ref;
}

// Makes a record that carries a GUID suffix. Space for the suffix is added on top of both name
// rooms, so later renames up to those sizes do not run into it.
imgref_* CreateEmptyRef3(const char* indexName, const char* name, ARCHIV_GUID guid, int byName,
                         const char* label) {
    const size_t lab = label != nullptr ? std::strlen(label) : 0;
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    const size_t x = indexName != nullptr ? std::strlen(indexName) : 0;
    const size_t length = imgref_::kOffTexts + 1 + lab + (n + 1 > kNameRoom ? n + 1 : kNameRoom) +
                          kSuffixBack + (x + 3 > 1027 ? x + 3 : 1027);
    imgref_* ref = BuildRef(length, label, name, indexName);
    if (ref == nullptr) {
        return nullptr;
    }
    ref->kind = byName != 0 ? kRefFindByName : 0;
    uint64_t g = 0;
    std::memcpy(&g, &guid, sizeof g);
    // A record that could not take its identifier is freed rather than returned without it.
    if (imgRef_SetGUID(ref, g, 1) == 0) {
        std::free(ref);
        return nullptr;
    }
    return ref;
}

// Makes a new record with other names but the old identifier, media and holder; the label is not
// carried over. The old record is neither changed nor freed.
imgref_* ReCreateEmptyRef3(const imgref_* ref, const char* indexName, const char* name,
                           int byName) {
    if (ref == nullptr) {
        return nullptr;
    }
    const uint64_t g = imgRef_GetGUID(ref);
    ARCHIV_GUID guid;
    std::memcpy(&guid, &g, sizeof guid);
    imgref_* made = CreateEmptyRef3(indexName, name, guid, byName, nullptr);
    if (made != nullptr) {
        // The kind bits are joined, so a find-by-name bit in the old record survives even when
        // `byName` is 0.
        made->kind |= ref->kind;
        made->media = ref->media;
        made->holder = ref->holder;
    }
    return made;
}

// Gives the record the file name of a split volume by putting the archive's hexadecimal counter
// into the extension. The index name and label stay as they are. With `advance` 0 the current
// volume is named again, except that a counter still at 0 moves to 1 first.
uint32_t CArchive::GetNextSplitName(imgref_* ref, int* ask, int advance) {
    const char* current = imgRef_GetFileName(ref);
    const char* index = imgRef_GetIdxFName(ref);
    if (current == nullptr || index == nullptr) {
        return api::kEngBadParam;
    }
    // `ask` is set to 1 here but not cleared, so the caller must give it a starting value.
    if (ask != nullptr && m_pBackupInfo != nullptr &&
        (m_pBackupInfo->u32(_BACKUP_INFO::kOffBackupFlags) & kSplitAskFlag) == 0) {
        *ask = 1;
    }
    unsigned long counter = std::strtoul(m_splitCounter, nullptr, 16);
    if (advance != 0 || counter == 0) {
        // Three digits: a volume past the last one has no name.
        if (counter >= 0xFFF) {
            return api::kEngBadParam;
        }
        // The counter is hexadecimal text: "009" is followed by "00a", and "00f" by "010".
        ++counter;
        std::snprintf(m_splitCounter, sizeof m_splitCounter, "%03lx", counter);
    }
    std::string name(current);
    const size_t folder =
        name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1;
    const bool shortNames = CModelRoot::m_Layout.u8(kOffLayoutShortNames) != 0;
    if (!shortNames) {
        const size_t dot = name.rfind('.');
        // A dot ahead of the file name belongs to a folder: "/b.x/disk" becomes "/b.x/disk.001",
        // while "/b/disk.img" loses "img" and becomes "/b/disk.001".
        if (dot == std::string::npos || dot < folder) {
            name += '.';
        } else {
            name.erase(dot + 1);
        }
        name += m_splitCounter;
    } else {
        // Walk at most eight UTF-8 characters of the file-name part.
        size_t at = folder;
        int chars = 0;
        while (at < name.size() && name[at] != '.' && chars < 8) {
            const unsigned char c = static_cast<unsigned char>(name[at]);
            // The lead byte tells the length of a UTF-8 character, so a name is not cut in the
            // middle of one. A stray continuation byte counts as one character.
            size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            at += len;
            ++chars;
        }
        if (at >= name.size()) {
            // A character cut off at the end of the name can carry `at` past the end, and erase
            // throws for such a position; hence the min.
            name.erase(std::min(at, name.size()));
            name += '.';
            name += m_splitCounter;
        } else if (name[at] != '.') {
            // More than eight characters before the dot: "longarchive.img" is cut to "longarch"
            // and becomes "longarch.001".
            name.erase(at);
            name += '.';
            name += m_splitCounter;
        } else if (at + 1 < name.size() &&
                   std::isalpha(static_cast<unsigned char>(name[at + 1])) != 0) {
            // An extension that starts with a letter keeps that letter and takes the last two
            // digits: "disk.img" with counter "001" becomes "disk.i01". One starting with a digit
            // is replaced whole, so "disk.001" becomes "disk.002".
            name.erase(at + 2);
            name += m_splitCounter + 1;
        } else {
            name.erase(at + 1);
            name += m_splitCounter;
        }
    }
    return SetRefNames(ref, name.c_str(), index) ? 0 : uint32_t(api::kEngNoMemory);
}

// Fills in the file name of a reference that so far knows just its index file. A single loaded
// index block supplies the archive's name; without one, or with an array of blocks, the index name
// itself becomes the file name and the record is marked to be found by name.
uint32_t CArchive::UpdateArcRefFromIndexFile(uint32_t typeMask) {
    if (m_pRef == nullptr) {
        return api::kEngBadParam;
    }
    const char* name = imgRef_GetFileName(m_pRef);
    const char* index = imgRef_GetIdxFName(m_pRef);
    // A record that already has a file name, or has no index name to start from, needs nothing and
    // counts as success.
    if (name == nullptr || name[0] != '\0' || index == nullptr || index[0] == '\0') {
        return 0;
    }
    const uint64_t own = imgRef_GetGUID(m_pRef);
    ARCHIV_GUID guid;
    std::memcpy(&guid, &own, sizeof guid);
    imgref_* made = nullptr;
    if (m_pIndexBlock != nullptr && !m_indexBlockArray) {
        const uint32_t type = m_pIndexBlock->GetArchiveType();
        const char* path = m_pIndexBlock->GetArchivePath();
        // Archive types of an index block are bits (1 partition, 2 its
        // increment, 4 disk, 8 increment of several objects); the mask is
        // a set of them.
        if (path == nullptr || path[0] == '\0' || (typeMask & type) == 0) {
            delete m_pIndexBlock;
            m_pIndexBlock = nullptr;
            return path == nullptr ? 0x20022u : 0x20025u;
        }
        char hosted[kNameRoom];
        // Of the stored path just the file name is used, placed in the folder of the index file,
        // so a backup moved together with its index is still found.
        ReHostFilePath(hosted, path, index, 0, sizeof hosted);
        if (hosted[0] == '\0') {
            return api::kEngNoMemory;
        }
        // Cleared in the old record because its kind bits are joined into the new one below and
        // would bring the flag back.
        m_pRef->kind &= uint8_t(~kRefFindByName);
        made = CreateEmptyRef3(index, hosted, guid, 0, nullptr);
    } else {
        made = CreateEmptyRef3(index, index, guid, 1, nullptr);
    }
    if (made == nullptr) {
        return api::kEngNoMemory;
    }
    made->kind |= m_pRef->kind;
    made->media = m_pRef->media;
    made->holder = m_pRef->holder;
    // `name` and `index` were obtained from this record, so they must not be used after this
    // point.
    std::free(m_pRef);
    m_pRef = made;
    // A reference without identifier takes the one of the index block, joined from two halves:
    // high 1 and low 2 give 0x100000002.
    if (m_pIndexBlock != nullptr && !m_indexBlockArray && imgRef_GetGUID(m_pRef) == 0) {
        uint32_t low = 0;
        uint32_t high = 0;
        m_pIndexBlock->GetArchiveGuid(&low, &high);
        if (imgRef_SetGUID(m_pRef, uint64_t{high} << 32 | low, 0) == 0) {
            return kArcErrGuidNotSet;
        }
    }
    return 0;
}

// Opens the index file named by `ref`, checks its UUID and, unless `noMerge` is set, creates the
// merge block and loads the backup. The first failing step ends the chain, its code goes to
// `error`, and the block is destroyed. On success the caller owns the block; with `noMerge` set it
// has been opened and checked but not loaded.
CBackupIndexBlock* CreateIndexBlock(CModelRoot* manager, CPartition* host, const imgref_* ref,
                                    int mode, const _NetCredentials* credentials, uint32_t* error,
                                    int noMerge) {
    uint32_t rc = 0;
    const char* index = imgRef_GetIdxFName(ref);
    std::unique_ptr<CBackupIndexBlock> block;
    if (index == nullptr || index[0] == '\0') {
        rc = kArcErrNoIndexFile;
    } else {
        auto where = std::make_unique<_STUB_FILE_INFO>();
        std::memset(where.get(), 0, sizeof(_STUB_FILE_INFO));
        // With a host partition the index path is looked up on that partition instead of in the
        // file system.
        if (host != nullptr) {
            where->isVozdPath = 1;
            where->partHandle = host->GetHandle();
            host->GetID(&where->partID);
        }
        std::snprintf(where->path, sizeof where->path, "%s", index);
        if (credentials != nullptr) {
            where->netCredentials = *credentials;
        }
        block = std::make_unique<CBackupIndexBlock>(manager, where.get());
        // Wipes the credentials out of the temporary. Open already runs after this, so the block
        // must not need the structure any more once it is constructed.
        std::memset(where.get(), 0, sizeof(_STUB_FILE_INFO));
        rc = block->Open(0);
        if (rc == 0) {
            rc = block->CheckBackupUUID();
        }
        if (rc == 0 && noMerge == 0) {
            rc = block->CreateMergeBlock(1);
            if (rc == 0) {
                const uint64_t g = imgRef_GetGUID(ref);
                ARCHIV_GUID guid;
                std::memcpy(&guid, &g, sizeof guid);
                // A null identifier is passed only when `mode` is not 0 and the reference has
                // none. In mode 0 even an identifier of 0 is passed on as it is.
                rc = mode == 0 || g != 0 ? block->Load(&guid, true) : block->Load(nullptr, true);
            }
        }
    }
    if (error != nullptr) {
        *error = rc;
    }
    return rc == 0 ? block.release() : nullptr;
}

// Describes a reference as the parameter block shown to the callback; changeRef is the way back.
// The caller frees the block.
_PATH_PARAMS* getPathParams(const imgref_* ref, CModelRoot* manager) {
    if (ref == nullptr) {
        return nullptr;
    }
    auto* pp = static_cast<_PATH_PARAMS*>(std::calloc(1, sizeof(_PATH_PARAMS)));
    if (pp == nullptr) {
        return nullptr;
    }
    pp->set_u32(_PATH_PARAMS::kOffSize, sizeof(_PATH_PARAMS));
    // A media value above the known range is shown as type 0.
    const uint32_t type = ref->media <= kRefLocPartition ? ref->media : 0;
    pp->set_u32(_PATH_PARAMS::kOffType, type);
    if (type == kRefLocPartition) {
        pp->set_u32(_PATH_PARAMS::kOffDiskNumber, ref->holder.diskNumber);
        pp->set_u32(_PATH_PARAMS::kOffPartNumber, ref->holder.partNumber);
        pp->set_u8(_PATH_PARAMS::kOffPrimary, (ref->holder.flags & kObjIdPrimary) != 0 ? 1 : 0);
        // If the partition is not found, volume and Linux number stay 0, and changeRef reads
        // volume 0 as "not given".
        if (CPartition* part = PartitionOf(manager, &ref->holder)) {
            pp->set_u32(_PATH_PARAMS::kOffVolumeNumber, part->GetVolumeNumber());
            pp->set_u32(_PATH_PARAMS::kOffLinuxNumber, part->GetLinuxNumber());
        }
    }
    if (const char* label = imgRefLabel(ref)) {
        pp->SetText(_PATH_PARAMS::kOffLabel, _PATH_PARAMS::kLabelSize, label);
    }
    // The block carries the allocator to use for a replacement, since AskWithRecord and its
    // callers release blocks with free.
    void* (*alloc)(size_t) = &std::malloc;
    std::memcpy(pp->raw + _PATH_PARAMS::kOffAlloc, &alloc, sizeof alloc);
    if (const char* name = imgRef_GetFileName(ref)) {
        pp->SetText(_PATH_PARAMS::kOffFileName, _PATH_PARAMS::kFileNameSize, name);
    }
    return pp;
}

uint32_t changeRef(imgref_* ref, const _PATH_PARAMS* params, CModelRoot* manager) {
    if (ref == nullptr || params == nullptr) {
        return api::kEngBadParam;
    }
    char name[_PATH_PARAMS::kFileNameSize];
    params->Text(_PATH_PARAMS::kOffFileName, sizeof name, name);
    const char* index = imgRef_GetIdxFName(ref);
    if (index == nullptr) {
        return api::kEngBadParam;
    }
    const std::string keep(index);
    // The names go first: if they do not fit, the function returns with media and holder still
    // untouched.
    if (!SetRefNames(ref, name, keep.c_str())) {
        return api::kEngNoMemory;
    }
    const uint32_t type = params->u32(_PATH_PARAMS::kOffType);
    ref->media = uint8_t(type <= kRefLocPartition ? type : kRefLocFile);
    if (ref->media != kRefLocPartition) {
        return 0;
    }
    const uint32_t diskNumber = params->u32(_PATH_PARAMS::kOffDiskNumber);
    const uint32_t partNumber = params->u32(_PATH_PARAMS::kOffPartNumber);
    const uint32_t volume = params->u32(_PATH_PARAMS::kOffVolumeNumber);
    const bool primary = params->u8(_PATH_PARAMS::kOffPrimary) != 0;
    CPartition* part = nullptr;
    if (manager != nullptr) {
        if (CDisk* disk = manager->GetDiskByNumber(diskNumber)) {
            // A volume number outranks the partition number. Volume 0, primary 1 and partition 2
            // look up the disk's primary partition 2; with primary 0 it would be logical partition
            // 2.
            part = volume != 0 ? disk->GetVolumeByNumber(volume)
                   : primary   ? disk->GetPrimaryPartByNumber(partNumber)
                               : disk->GetLogicalPartByNumber(partNumber);
        }
    }
    if (part != nullptr && part->GetID(&ref->holder) == 0) {
        return 0;
    }
    // If no partition matches, the holder is put together from the bare numbers and the call still
    // succeeds. Success therefore does not prove that the partition exists; a later lookup can
    // still come back empty.
    std::memset(&ref->holder, 0, sizeof ref->holder);
    ref->holder.kind = kObjBasicVolume;
    ref->holder.diskNumber = diskNumber;
    ref->holder.partNumber = partNumber;
    ref->holder.flags = primary ? kObjIdPrimary : 0;
    return 0;
}

// Asks for the file with question 257 until an answer has the right extension and fits into the
// record. Returns 0 with `ref` and the credentials updated, or kBioErrAborted when the caller
// declines or uses up the rounds.
uint32_t ArcStub1GetFileToRead(imgref_* ref, CModelRoot* manager, CArchive* archive,
                               _NetCredentials* credentials) {
    if (ref == nullptr) {
        return api::kEngBadParam;
    }
    std::string extension;
    for (int round = 0; round < kMaxAskRounds; ++round) {
        _PATH_PARAMS* pp = getPathParams(ref, manager);
        if (pp == nullptr) {
            return api::kEngNoMemory;
        }
        const bool net = IsNetRef(ref);
        // Fixed in the first round, so later answers are measured against the extension the
        // reference came with.
        if (round == 0) {
            const char* name = imgRef_GetFileName(ref);
            const char* ext = name != nullptr ? Extension(name) : nullptr;
            extension = ext != nullptr ? ext : "";
        }
        // The archive's own credentials take precedence; the `credentials` argument is used only
        // without an archive. The answer below goes back to the same place.
        const _NetCredentials* offered =
            archive != nullptr ? archive->GetNetCredentials() : credentials;
        if (net && offered != nullptr) {
            std::memcpy(pp->raw + _PATH_PARAMS::kOffCredentials, offered, sizeof(_NetCredentials));
        }
        if (AskWithRecord(257, &pp) == 0) {
            // explicit_bzero because a plain memset just before free may be optimized away,
            // leaving a password in freed memory.
            explicit_bzero(pp, sizeof(_PATH_PARAMS));
            std::free(pp);
            return kBioErrAborted;
        }
        char name[_PATH_PARAMS::kFileNameSize];
        pp->Text(_PATH_PARAMS::kOffFileName, sizeof name, name);
        const char* ext = Extension(name);
        // Letter case is ignored, so "B.IMG" may stand in for "a.img". A name without a dot never
        // matches.
        const bool same = ext != nullptr && ::strcasecmp(ext, extension.c_str()) == 0;
        // changeRef runs only after the extension matched, and its failures leave the record
        // alone, so a refused answer does not alter `ref`.
        if (!same || changeRef(ref, pp, manager) != 0) {
            explicit_bzero(pp, sizeof(_PATH_PARAMS));
            std::free(pp);
            continue;
        }
        // Tested again on the new name: the answer may have moved the file from a local path to a
        // server or back, so `net` from above no longer holds.
        if (IsNetRef(ref)) {
            _NetCredentials back;
            std::memcpy(&back, pp->raw + _PATH_PARAMS::kOffCredentials, sizeof back);
            if (archive != nullptr) {
                archive->SetNetCredentials(&back);
            } else if (credentials != nullptr) {
                *credentials = back;
            }
            explicit_bzero(&back, sizeof back);
        }
        explicit_bzero(pp, sizeof(_PATH_PARAMS));
        std::free(pp);
        return 0;
    }
    return kBioErrAborted;
}

// Repeats asking and opening until an archive opens. For a disc with a label it first ejects and
// asks for the disc, otherwise it asks for the file at once. `out` is null unless the call
// succeeds.
uint32_t GetArcFileToRead(CModelRoot* manager, imgref_* ref, uint8_t location, CArchive** out,
                          CArchive* archive, const char* password,
                          const _NetCredentials* credentials) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (ref == nullptr || out == nullptr) {
        return api::kEngBadParam;
    }
    const uint8_t before = ref->media;
    ref->media = location;
    for (int round = 0; round < kMaxAskRounds; ++round) {
        _PATH_PARAMS* pp = getPathParams(ref, manager);
        if (pp == nullptr) {
            return api::kEngNoMemory;
        }
        const uint32_t type = pp->u32(_PATH_PARAMS::kOffType);
        const bool disc =
            (type == kRefLocCd || type == kRefLocDvd) && pp->u8(_PATH_PARAMS::kOffLabel) != 0;
        bool askFile = true;
        if (disc) {
            if (const char* name = imgRef_GetFileName(ref)) {
                ArcStub1EjectCD(name);
            }
            const int32_t answer = AskWithRecord(269, &pp);
            // Three outcomes: -1 gives up, 0 goes on to ask for a file, and any other answer tries
            // the same name again on the disc now in the drive.
            if (answer == -1) {
                std::free(pp);
                return kBioErrAborted;
            }
            askFile = answer == 0;
        }
        std::free(pp);
        if (askFile) {
            _NetCredentials own = credentials != nullptr ? *credentials : _NetCredentials{};
            const uint32_t rc = ArcStub1GetFileToRead(ref, manager, archive, &own);
            std::memset(&own, 0, sizeof own);
            if (rc != 0) {
                return rc;
            }
        }
        CArcList* list = CArcList::Engine();
        if (list == nullptr) {
            return api::kEngBadParam;
        }
        const char* pw = archive != nullptr ? archive->GetArcPassword() : password;
        const _NetCredentials* cred =
            archive != nullptr ? archive->GetNetCredentials() : credentials;
        // Looked up after the question, because the answer may have put another partition into the
        // holder.
        CPartition* host =
            ref->media == kRefLocPartition ? PartitionOf(manager, &ref->holder) : nullptr;
        if (CArchive* found = list->GetArcHandle(host, ref, pw, cred, 1, 0)) {
            *out = found;
            return 0;
        }
        const uint32_t e = list->GetLastError();
        // These four errors mean the archive was not found or not usable there, so another answer
        // can help. Other errors are returned at once.
        if (e != api::kEngCannotOpen && e != api::kEngBadArchive && e != kArcErrPathNotAvailable &&
            e != kArcErrResourceMissing) {
            return e;
        }
        // The answer may have changed the media, so the next round starts again from the location
        // asked for.
        ref->media = location;
    }
    ref->media = before;
    return kBioErrAborted;
}

void CArchive::SetNetCredentials(const _NetCredentials* credentials) {
    if (credentials != nullptr) {
        m_credentials = *credentials;
    } else {
        // Null forgets the stored credentials, passwords included.
        std::memset(&m_credentials, 0, sizeof m_credentials);
    }
}

uint32_t CArchive::ValidateNetCredentials(const _NetCredentials* credentials) const {
    // Exact comparison: a request without credentials, or with an empty
    // field, does not take over a connection that was opened with them.
    const _NetCredentials none{};
    const _NetCredentials* c = credentials != nullptr ? credentials : &none;
    // The archive's kind decides, or the request's when the archive has none. An archive opened
    // without credentials thus refuses a request that brings SMB ones, because the kinds differ;
    // if neither side has a kind, the result is 0.
    const uint8_t kind = m_credentials.kind != 0 ? m_credentials.kind : c->kind;
    if (kind == kNetCredentialsSmb) {
        const bool same =
            c->kind == m_credentials.kind &&
            SameText(c->smb.smbUser, m_credentials.smb.smbUser, sizeof c->smb.smbUser) &&
            SameText(c->smb.smbPassword, m_credentials.smb.smbPassword, sizeof c->smb.smbPassword);
        return same ? 0 : kArcErrLogonFailure;
    }
    // SFTP logins are compared here too: key paths and passphrase must match along with user and
    // password.
    if (kind == kNetCredentialsFtp) {
        const auto& a = c->ftp;
        const auto& b = m_credentials.ftp;
        const bool same =
            c->kind == m_credentials.kind && SameText(a.ftpUser, b.ftpUser, sizeof a.ftpUser) &&
            SameText(a.ftpPassword, b.ftpPassword, sizeof a.ftpPassword) &&
            SameText(a.sftpPrivateKeyPath, b.sftpPrivateKeyPath, sizeof a.sftpPrivateKeyPath) &&
            SameText(a.sftpPublicKeyPath, b.sftpPublicKeyPath, sizeof a.sftpPublicKeyPath) &&
            SameText(a.sftpPassphrase, b.sftpPassphrase, sizeof a.sftpPassphrase);
        return same ? 0 : kArcErrLoginFailed;
    }
    return 0;
}

const char* CArchive::GetArcPassword() const {
    // Null instead of an empty text means "no password". The pointer leads into the archive and
    // follows later changes of the password.
    return m_password[0] != '\0' ? m_password : nullptr;
}

bool CArchive::SetArcPassword(const char* password) {
    return StorePassword(password);
}

// Tests a password against the key check in the archive header, not against the stored password.
// Without encryption any password up to the length limit passes; an encrypted archive refuses an
// empty one without trying it.
bool CArchive::ProveArcPassword(const char* password) const {
    const char* given = password != nullptr ? password : "";
    const size_t n = std::strlen(given);
    if (n > kArcKeyPasswordMax) {
        return false;
    }
    if (!IsEncrypted()) {
        return true;
    }
    // The rest of the key stays zero behind the password, so the same password gives the same key
    // bytes each time.
    uint8_t key[sizeof(archprms_::key)] = {};
    std::memcpy(key, given, n);
    const bool proven = n != 0 && veIsKeyBlobValid(m_pHeader->keyCheck, key) != 0;
    explicit_bzero(key, sizeof key);
    return proven;
}

bool CArchive::IsValidArcPassword(const char* password) const {
    const char* given = password != nullptr ? password : "";
    if (m_password[0] == '\0' && !IsEncrypted()) {
        return true;
    }
    // Exactly the archive's password, and the key proven every time.
    return std::strcmp(given, m_password) == 0 && ProveArcPassword(given);
}

bool CPathRelocator::ParsePair(const char* sourceRoot, const char* targetRoot) {
    // The roots are checked before anything is stored, so a refused pair leaves the earlier one in
    // place, and the copies below are not cut.
    if (sourceRoot == nullptr || targetRoot == nullptr || sourceRoot[0] == '\0' ||
        targetRoot[0] == '\0' || std::strlen(sourceRoot) >= kRoom ||
        std::strlen(targetRoot) >= kRoom) {
        return false;
    }
    std::snprintf(m_source, sizeof m_source, "%s", sourceRoot);
    std::snprintf(m_target, sizeof m_target, "%s", targetRoot);
    // Records where each component behind a separator starts: "/a/b" gives 1 and 3. Text ahead of
    // the first separator is not a component, and a trailing separator adds an empty one that
    // MakePath skips.
    auto parse = [](const char* path, uint32_t* starts, uint32_t* count) {
        *count = 0;
        for (uint32_t i = 0; path[i] != '\0' && *count < kRoom; ++i) {
            if (path[i] == '/' || path[i] == '\\') {
                starts[(*count)++] = i + 1;
            }
        }
    };
    parse(m_source, m_sourceStarts, &m_sourceCount);
    parse(m_target, m_targetStarts, &m_targetCount);
    return true;
}

// Moves `path` from the source root to the target root at the last component the roots share. With
// roots "/old/data" and "/mnt/new/data", "data" starts at 5 and 9; base "/mnt/new/data" keeps
// "/mnt/new/", path "/old/data/x.img" adds "data/x.img", giving "/mnt/new/data/x.img". The result
// lies in this object and is overwritten by the next call. ParsePair must have succeeded first.
const char* CPathRelocator::MakePath(const char* path, const char* base) {
    m_out[0] = '\0';
    const char* p = path != nullptr ? path : "";
    const char* b = base != nullptr ? base : "";
    // A component's length: up to the next separator or the end.
    auto length = [](const char* at) {
        size_t n = 0;
        while (at[n] != '\0' && at[n] != '/' && at[n] != '\\') {
            ++n;
        }
        return n;
    };
    bool found = false;
    // Both loops run from the last component backwards, so the deepest match of the source root
    // wins, and for it the deepest one in the target root.
    for (uint32_t s = m_sourceCount; s-- > 0 && !found;) {
        const char* sc = m_source + m_sourceStarts[s];
        for (uint32_t t = m_targetCount; t-- > 0;) {
            const char* tc = m_target + m_targetStarts[t];
            const size_t n = std::min(length(sc), length(tc));
            // An empty component must be skipped explicitly, since strncmp over 0 characters
            // reports equality.
            if (n == 0 || std::strncmp(sc, tc, n) != 0) {
                continue;
            }
            // The base up to that target component, then the path from the
            // source component on.
            const size_t keep = std::min<size_t>(m_targetStarts[t], std::strlen(b));
            const size_t from = std::min<size_t>(m_sourceStarts[s], std::strlen(p));
            std::snprintf(m_out, sizeof m_out, "%.*s%s", int(keep), b, p + from);
            found = true;
            break;
        }
    }
    if (!found) {
        std::snprintf(m_out, sizeof m_out, "%s%s", b[0] != '\0' ? "/" : "", p);
    }
    CModelRoot::ConvertSlashes(m_out, true);
    return m_out;
}
