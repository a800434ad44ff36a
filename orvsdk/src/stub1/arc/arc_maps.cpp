/*
 * Finds, checks, rebuilds and saves the block map that gives direct access to an archive, and
 * loads the exclude list stored beside it. DirectAccessInit tries the map next to the archive,
 * then the one in the engine's library folder, then paths the caller names, and scans the archive
 * if none serves. A loaded map is compared with the block headers of the archive and rebuilt from
 * them if they disagree. SavePFM writes the result back, for local files through a temporary file
 * renamed over the old one.
 */
#include "stub1/arc/arc_maps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/hd_archive.h"
#include "archive/local_file.h"
#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "sysvol/sysvol.h"
#include "zodure/zodure.h"

namespace {

// A local file opened without following a link at its last component;
// created files must be new.
class CNoFollowFile : public CUtf8IOFile {
public:
    // Accepts only opening an existing file and creating a new one, and closes whatever was open
    // before. Returns 0, the system's error number, or kNaFail when there is none.
    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access, uint32_t) override {
        CloseFile();
        if (path == nullptr || (mode != kNaOpenExisting && mode != kNaCreate)) {
            return kNaFail;
        }
        int flags = O_RDONLY;
        if ((access & kNaReadWrite) == kNaWrite) {
            flags = O_WRONLY;
        } else if (access >= kNaReadWrite) {
            flags = O_RDWR;
        }
        if (mode == kNaCreate) {
            // Creation fails with EEXIST if anything, even a link, has the name already.
            // ReplaceVfmLibrFile depends on that code to detect a leftover file.
            flags |= O_CREAT | O_EXCL;
        }
        // Cleared first, so that a failure that sets no error number is reported as kNaFail and
        // not as some earlier error.
        errno = 0;
        const int64_t fd = utf8_open(path, flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return errno != 0 ? uint32_t(errno) : kNaFail;
        }
        m_fd = fd;
        return 0;
    }
    int Descriptor() const { return int(m_fd); }
};

// The file must belong to the effective user and not be writable by group or others. Reading by
// others is allowed: mode 0644 passes, 0664 does not.
bool OwnedPrivately(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The size includes the ending zero, so a text of 10 characters needs 11. The output is left alone
// when the text does not fit.
bool Fits(std::string* out, const std::string& text, size_t size) {
    if (text.size() >= size) {
        return false;
    }
    *out = text;
    return true;
}

void PutText(char* buffer, size_t size, const std::string& text) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    // A text that is too long empties the buffer instead of being cut, since a shortened path
    // would name a different file.
    if (text.size() >= size) {
        buffer[0] = '\0';
        return;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// Joins the bits of both flag bytes into the form a map fragment stores, so that VerifyPart can
// compare them directly.
uint8_t FragmentFlagsOf(const imgblk_& h) {
    return uint8_t((h.flags & imgblk_::kFlagBitmap) |
                   (h.flags2 & (imgblk_::kFlag2StandAlone | imgblk_::kFlag2Delta)));
}

// The fragments of one part checked against its blocks, in file order.
uint32_t VerifyPart(CHDArchive* arc, ArchPart* part, bool* linked) {
    // The part keeps its fragments in buckets, which are not in file order, so they are gathered
    // and sorted by offset before the walk.
    std::vector<ImgBlock> all;
    all.reserve(part->FragmentCount());
    for (unsigned b = 0; b < ArchPart::kBuckets; ++b) {
        const auto& line = part->Bucket(b);
        all.insert(all.end(), line.begin(), line.end());
    }
    std::sort(all.begin(), all.end(),
              [](const ImgBlock& a, const ImgBlock& b) { return a.offset < b.offset; });
    const uint64_t fileSize = part->m_file != nullptr ? part->m_file->GetFileSize() : kNaBadSize;
    if (fileSize == kNaBadSize) {
        return kNaBadArchive;
    }
    // The first block must follow the header directly and each later one must begin where the one
    // before ended, so a gap or an overlap fails. With a header of 1000 bytes and blocks of 300
    // and 500, the offsets are 1000 and 1300, and the end or link block lies at 1800.
    uint64_t offset = arc->HeaderLength();
    for (const ImgBlock& f : all) {
        imgblk_ h;
        uint64_t total = 0;
        // The order matters: the total is compared with the file size before it is subtracted from
        // it, so the difference cannot wrap.
        if (f.offset != offset || arc->ReadBlockHeaderRaw(offset, &h, &total) != 0 ||
            total < imgblk_::kSize || total > fileSize || offset > fileSize - total) {
            return kNaBadArchive;
        }
        const uint8_t type = h.Type();
        // End, link and aborted blocks hold no fragment, so a map that lists one cannot belong to
        // this archive.
        if (type == imgblk_::kTypeEnd || type == imgblk_::kTypeLink ||
            type == imgblk_::kTypeAborted || h.Start() != f.start ||
            FragmentFlagsOf(h) != f.flags) {
            return kNaBadArchive;
        }
        uint64_t end = f.start;
        if (type == imgblk_::kTypeData) {
            // Only data blocks cover a range; for other types the end equals the start. With 128
            // sectors per unit and 10 units, a block that starts at 5000 ends at 6280. The
            // comparison below keeps the sum from overflowing.
            const uint64_t n = uint64_t{h.SectorsPerUnit()} * h.units;
            if (n > ~uint64_t{0} - end) {
                return kNaBadArchive;
            }
            end += n;
        }
        if (end != f.end) {
            return kNaBadArchive;
        }
        offset += total;
    }
    // The part goes on to its end or to the link to the next part.
    imgblk_ h;
    uint64_t total = 0;
    if (arc->ReadBlockHeaderRaw(offset, &h, &total) != 0) {
        return kNaBadArchive;
    }
    if (h.Type() == imgblk_::kTypeLink) {
        *linked = true;
        return 0;
    }
    *linked = false;
    return h.Type() == imgblk_::kTypeEnd ? 0 : kNaBadArchive;
}

}  // namespace

// Returns the length of the folder path, or 0 with an empty buffer if there is no usable data
// folder or the path does not fit.
uint32_t FormatVFMLibrPath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    std::string folder = CModelRoot::DataFolder();
    // Only a folder named from the root is the engine's own; a relative
    // one would follow whatever the current directory is.
    if (folder.empty() || folder[0] != '/') {
        return 0;
    }
    // One trailing separator is dropped and a slash added back, so "/var/data" and "/var/data/"
    // give the same path. The root "/" is kept as it is.
    if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    if (folder.back() != '/') {
        folder += '/';
    }
    folder += kVfmLibrFolder;
    std::string out;
    if (!Fits(&out, folder, size)) {
        return 0;
    }
    PutText(buffer, size, out);
    return uint32_t(out.size());
}

// The sum wraps at 32 bits and only the low 16 bits of `high` have an effect, so different
// identifiers can share a key. Low 0x12345 and high 2 give 0x32345.
uint32_t VfmLibrKey(uint32_t low, uint32_t high) {
    return low + high * 0x10000u;
}

// The buffer is both input and output: it must already hold the folder, to which a slash, the key
// as eight hex digits and the extension are added. Key 0x32345 becomes "/00032345" plus the
// extension. Returns the new length, or 0 with an empty buffer if the result does not fit.
uint32_t FormatVFMLibrFilePath(char* buffer, uint32_t low, uint32_t high, const char* extension,
                               size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const size_t n = strnlen(buffer, size);
    // An empty buffer, or one with no ending zero within `size`, holds no folder to extend.
    if (n == 0 || n == size) {
        buffer[0] = '\0';
        return 0;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%08x%s", VfmLibrKey(low, high),
                  extension != nullptr ? extension : "");
    std::string text(buffer, n);
    text += name;
    PutText(buffer, size, text);
    return uint32_t(strnlen(buffer, size));
}

// Replaces the extension of the archive's name. With ".vfm", "/a/b.c/arc.img" and "/a/b.c/arc"
// both become "/a/b.c/arc.vfm", because a dot in a folder name is not taken for an extension. On
// failure the output is an empty string, which tryMap in DirectAccessInit treats as no map.
bool VfmCompanionPath(char* out, const char* path, const char* extension, size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    out[0] = '\0';
    if (path == nullptr || path[0] == '\0' || extension == nullptr) {
        return false;
    }
    std::string text(path);
    const size_t sep = text.find_last_of("/\\");
    const size_t nameAt = sep == std::string::npos ? 0 : sep + 1;
    const size_t dot = text.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string::npos && dot > nameAt) {
        text.erase(dot);
    }
    text += extension;
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Makes the folder or accepts one that exists, and then applies the same test to both: a real
// directory, not a link, owned by the effective user and closed to everyone else. Mode 0700 passes
// and 0755 is refused.
uint32_t PrepareVfmLibrFolder(const char* folder) {
    if (folder == nullptr || folder[0] == '\0') {
        return api::kEngBadParam;
    }
    if (utf8_mkdir(folder, 0700) != 0 && errno != EEXIST) {
        return ORV_ERROR(api::kEngAccessDenied);
    }
    struct stat st {};
    if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        return ORV_ERROR(api::kEngAccessDenied);
    }
    return 0;
}

// Returns an open file that the caller has to delete, or null with the reason in *error, which may
// be null.
CNAFile* OpenVfmLibrFileToRead(const char* path, uint32_t* error) {
    uint32_t dummy = 0;
    uint32_t& rc = error != nullptr ? *error : dummy;
    auto* file = new (std::nothrow) CNoFollowFile();
    if (file == nullptr) {
        rc = api::kEngNoMemory;
        return nullptr;
    }
    rc = file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0);
    if (rc != 0) {
        delete file;
        return nullptr;
    }
    struct stat st {};
    // The open descriptor is examined and not the path, so the answer is about the very file that
    // will be read.
    if (::fstat(file->Descriptor(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedPrivately(st)) {
        rc = api::kEngAccessDenied;
        delete file;
        return nullptr;
    }
    return file;
}

// Writes the new content to a temporary file in the same folder and renames it over `path` only
// when everything has succeeded. Until then `path` keeps its old content, and a failed attempt
// removes the temporary file.
uint32_t ReplaceVfmLibrFile(const char* path, VfmFill fill, void* context) {
    if (path == nullptr || path[0] == '\0' || fill == nullptr) {
        return api::kEngBadParam;
    }
    // The new file beside the old one, named after this process so that
    // two writers never meet at one name.
    char temp[kVfmPathRoom + 32];
    std::snprintf(temp, sizeof temp, "%s.%ld.new", path, long(::getpid()));
    CNoFollowFile file;
    uint32_t rc = file.OpenCreateFile(temp, kNaCreate, kNaReadWrite, 0);
    if (rc == EEXIST) {
        // Left by an earlier run of this process id: only our own file,
        // never a link, is taken away.
        struct stat st {};
        if (::lstat(temp, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            utf8_unlink(temp);
        }
        rc = file.OpenCreateFile(temp, kNaCreate, kNaReadWrite, 0);
    }
    if (rc != 0) {
        return rc;
    }
    rc = fill(&file, context);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (rc == 0 && ::fsync(file.Descriptor()) != 0) {
        rc = uint32_t(errno);
    }
    // Closed even when filling failed, and an earlier error is not replaced by one from closing.
    if (file.CloseFile() != 0 && rc == 0) {
        rc = kNaFail;
    }
    if (rc == 0 && utf8_rename(temp, path) != 0) {
        rc = errno != 0 ? uint32_t(errno) : kNaFail;
    }
    if (rc != 0) {
        utf8_unlink(temp);
    }
    return rc;
}

// The layout is a 4-byte little-endian length, the archive name with its ending zero, then the
// map. For "a.img" the length is 6 and the map starts at offset 10. A null name is written as an
// empty one of length 1.
uint32_t WriteVfmFile(CNAFile* file, const char* archiveName, CHDArchive* library) {
    if (file == nullptr || library == nullptr) {
        return api::kEngBadParam;
    }
    const char* name = archiveName != nullptr ? archiveName : "";
    const uint32_t n = uint32_t(std::strlen(name) + 1);
    uint8_t length[4];
    rec::StoreLe32(length, n);
    if (uint32_t rc = file->WriteFile(length, 4); rc != 0) {
        return rc;
    }
    if (uint32_t rc = file->WriteFile(name, n); rc != 0) {
        return rc;
    }
    return library->DirectAccessSavePFM(file);
}

// Skips the name without comparing it, so a result of 0 does not yet show that the map belongs to
// this archive. VerifyLoadedMap decides that.
uint32_t LoadVfmFile(CNAFile* file, CHDArchive* library) {
    if (file == nullptr || library == nullptr) {
        return api::kEngBadParam;
    }
    const uint64_t size = file->GetFileSize();
    uint8_t length[4];
    if (size == kNaBadSize || size < 4 || file->SetFilePointer(0) != 0 ||
        file->ReadFile(length, 4) != 0) {
        return kNaMapNotMap;
    }
    const uint64_t n = rec::LoadLe32(length);
    // The length is held in 64 bits, so 4 + n cannot wrap. In a file of 100 bytes a length of 96
    // is the largest accepted.
    if (n > size - 4 || file->SetFilePointer(4 + n) != 0) {
        return kNaMapNotMap;
    }
    return library->DirectAccessLoadPFM(file);
}

// Checks each listed part against its blocks. The archive has to be moved to a part first, because
// VerifyPart reads through the current one. On success and failure alike, the archive is then
// taken back to its first part.
uint32_t VerifyLoadedMap(CHDArchive* library) {
    if (library == nullptr || !library->IsDirectAccessReady() || library->Parts() == nullptr ||
        library->FirstPart() == nullptr) {
        return kNaBadArchive;
    }
    uint32_t rc = 0;
    for (ArchPart* p = library->Parts()->m_head; p != nullptr && rc == 0; p = p->m_next) {
        if (p != library->CurrentPart() &&
            library->MoveToNextPart(kMoveToListed, p, nullptr) != 0) {
            rc = kNaBadArchive;
            break;
        }
        bool linked = false;
        rc = VerifyPart(library, p, &linked);
        // A part that links on has its next part listed, and the last one
        // ends the archive.
        if (rc == 0 && linked != (p->m_next != nullptr)) {
            rc = kNaBadArchive;
        }
    }
    if (library->CurrentPart() != library->FirstPart() &&
        library->MoveToNextPart(kMoveToListed, library->FirstPart(), nullptr) != 0 && rc == 0) {
        rc = kNaBadArchive;
    }
    library->ResetSequenceReadWrite();
    return rc;
}

// Works in place and needs room for length + 2 bytes. The write position never passes the read
// position.
void ExcludesTextToList(char* buffer, size_t length) {
    if (buffer == nullptr) {
        return;
    }
    size_t w = 0;
    size_t r = 0;
    while (r < length) {
        const auto c = static_cast<unsigned char>(buffer[r++]);
        if (c == '\r' || c == '\n') {
            buffer[w++] = '\0';
            // Skips the rest of a line end and blank lines, since an empty entry would end the
            // list early. The four characters a, CR, LF, b become "a" and "b".
            while (r < length && static_cast<unsigned char>(buffer[r]) <= 31) {
                ++r;
            }
        } else if (c > 31) {
            buffer[w++] = char(c);
        }
    }
    // Clears at least two bytes: one ends the last entry and one ends the list.
    std::memset(buffer + w, 0, length + 2 - w);
}

// Opens and closes the caller's file object and returns a list to be released with delete[], or
// null if the file could not be read.
char* ReadExcludesFile(CNAFile* file, const char* path) {
    if (file == nullptr || path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    if (file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
        return nullptr;
    }
    const uint64_t size = file->GetFileSize();
    char* buffer = nullptr;
    if (size < 0xFFFFFFFFu) {
        buffer = new (std::nothrow) char[size_t(size) + 2];
    }
    if (buffer != nullptr && (file->SetFilePointer(0) != 0 ||
                              (size > 0 && file->ReadFile(buffer, uint32_t(size)) != 0))) {
        delete[] buffer;
        buffer = nullptr;
    }
    file->CloseFile();
    if (buffer != nullptr) {
        ExcludesTextToList(buffer, size_t(size));
    }
    return buffer;
}

// Walks the zero-ended entries up to the empty one that closes the list, and returns how many
// masks were added.
size_t ExcludesListToMasks(const char* list, PtrsList<MaskItem>* masks) {
    if (list == nullptr || masks == nullptr) {
        return 0;
    }
    size_t added = 0;
    for (const char* line = list; *line != '\0'; line += std::strlen(line) + 1) {
        char* path = DuplicateExcludePath(line);
        masks->AddTail(new MaskItem(path, std::strlen(path), 0, 0));
        delete[] path;
        ++added;
    }
    return added;
}

namespace {

constexpr int32_t kQuestionBadMap = 266;
constexpr int32_t kQuestionNoMap = 267;
// Answers to the map question that name a path to try (below) and to
// build the map by scanning.
constexpr uint32_t kChoiceScan = 2;
// A caller that keeps naming maps that do not load is given this many
// tries before the archive is scanned.
constexpr int kMaxGivenMaps = 8;

#pragma pack(push, 1)
// The record handed to the callback by address, so its packed layout is a contract. The callback
// answers in the last three fields: a nonzero `cancel` gives up, a `choice` below kChoiceScan asks
// for the map at `path` to be tried, and any other choice leads to a scan.
struct MapQuestion {
    const char* libraryPath;
    const char* localPath;
    const char* archiveName;
    uint32_t cancel;
    uint32_t choice;
    char path[4096];
};
#pragma pack(pop)
// Three pointers of 8 bytes, two 4-byte numbers and 4096 bytes of path, so this holds only for
// 64-bit builds.
static_assert(sizeof(MapQuestion) == 4128);

// Without a callback the record stays as it was filled in, so the defaults set by DirectAccessInit
// lead to a scan.
int32_t Ask(int32_t question, void* record) {
    return CritAns != nullptr ? CritAns(question, reinterpret_cast<int32_t*>(record)) : 0;
}

// Rebuilds every part's map from its blocks after a map that did not hold,
// following the archive's own links: a part the map listed in place of the
// one the link names is refused.
uint32_t RebuildMap(CHDArchive* arc) {
    if (arc->FirstPart() == nullptr) {
        return kNaBadArchive;
    }
    // The links can only be followed from the start, and a failed check may have left the archive
    // at another part.
    if (arc->CurrentPart() != arc->FirstPart()) {
        if (uint32_t rc = arc->MoveToNextPart(kMoveToListed, arc->FirstPart(), nullptr); rc != 0) {
            return rc;
        }
    }
    uint32_t rc = 0;
    for (;;) {
        ArchPart* part = arc->CurrentPart();
        imgref_* next = nullptr;
        rc = arc->IterateFragment(&next);
        if (rc != 0) {
            break;
        }
        if (next == nullptr) {
            // Parts a map named past the archive's end hold nothing of it.
            for (ArchPart* q = part->m_next; q != nullptr; q = q->m_next) {
                q->clearFragmentsList();
            }
            break;
        }
        if (part->m_next != nullptr) {
            const char* listed = imgRef_GetFileName(part->m_next->m_ref);
            const char* linked = imgRef_GetFileName(next);
            if (listed == nullptr || linked == nullptr || std::strcmp(listed, linked) != 0) {
                rc = kNaBadArchive;
                break;
            }
            // The part is already listed under the name the link gives, so it is reused. In the
            // other branch the link leads to a part that is not listed yet.
            rc = arc->MoveToNextPart(kMoveToListed, part->m_next, nullptr);
        } else {
            rc = arc->MoveToNextPart(kMoveNextToRead, nullptr, next);
        }
        if (rc == kNaEndOfArchive) {
            rc = 0;
            break;
        }
        if (rc != 0) {
            break;
        }
    }
    // Goes back to the first part after an error too, without replacing the error already found.
    if (arc->CurrentPart() != arc->FirstPart() &&
        arc->MoveToNextPart(kMoveToListed, arc->FirstPart(), nullptr) != 0 && rc == 0) {
        rc = kNaBadArchive;
    }
    arc->ResetSequenceReadWrite();
    return rc;
}

// Carries what WriteVfmFile needs through the untyped pointer of the fill callback. It lives on
// the stack of SavePFM, so it must not be kept beyond the call.
struct SaveContext {
    const char* name;
    CHDArchive* library;
};

uint32_t FillMap(CNAFile* file, void* context) {
    const auto* c = static_cast<const SaveContext*>(context);
    return WriteVfmFile(file, c->name, c->library);
}

// The whole of an opened excludes file as a list, or null.
char* ReadOpenedExcludes(CNAFile* file) {
    const uint64_t size = file->GetFileSize();
    if (size == kNaBadSize || size >= 0xFFFFFFFFu) {
        return nullptr;
    }
    // The two extra bytes are the room ExcludesTextToList needs for its closing zeros.
    char* buffer = new (std::nothrow) char[size_t(size) + 2];
    if (buffer == nullptr) {
        return nullptr;
    }
    if (file->SetFilePointer(0) != 0 || (size > 0 && file->ReadFile(buffer, uint32_t(size)) != 0)) {
        delete[] buffer;
        return nullptr;
    }
    ExcludesTextToList(buffer, size_t(size));
    return buffer;
}

}  // namespace

// Makes the library ready for direct access from the first map that loads, or by a scan. Returns
// at once if it is ready already.
uint32_t CNewArchive::DirectAccessInit(CHDArchive* library, const imgref_* ref) {
    if (library == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (library->IsDirectAccessReady()) {
        return 0;
    }
    CNAFile* file = nullptr;
    if (ref != nullptr && ref->media == kRefLocPartition && m_pStubMan != nullptr) {
        CBaseObj* obj = m_pStubMan->GetObjByID(&ref->holder, 0, 0, nullptr);
        if (obj != nullptr && obj->IsPartObj()) {
            file = CreateOrvVozdFile(static_cast<CPartition*>(obj), 1);
        }
    }
    // Also the way out when the partition is not found in the model. If no file object can be made
    // here either, no map is tried and the archive is scanned.
    if (file == nullptr) {
        file = CreateArcFile();
    }
    const char* name = ref != nullptr ? imgRef_GetFileName(ref) : nullptr;
    char local[kVfmPathRoom] = {};
    VfmCompanionPath(local, name, ".vfm");
    char libraryPath[kVfmPathRoom] = {};
    const IMGHDR* h = library->GetHeader();
    if (h != nullptr && FormatVFMLibrPath(libraryPath) != 0) {
        FormatVFMLibrFilePath(libraryPath, uint32_t(h->guid), uint32_t(h->guid >> 32));
    }

    // 0 loaded, 1 could not be read, any other code the library's answer.
    bool rebuilt = false;
    // Loads one map and checks it. A map that loads but does not match the blocks is rebuilt in
    // place and then counts as loaded, with `rebuilt` noting that it should be saved.
    auto tryMap = [&](const char* path, bool fromLibrary) -> uint32_t {
        if (path[0] == '\0') {
            return 1;
        }
        CNAFile* from = nullptr;
        if (fromLibrary) {
            from = OpenVfmLibrFileToRead(path);
        } else if (file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) == 0) {
            from = file;
        }
        if (from == nullptr) {
            return 1;
        }
        uint32_t rc = LoadVfmFile(from, library);
        // The shared file object is only closed, because later tries use it again. One opened from
        // the library folder belongs to this call.
        if (from == file) {
            file->CloseFile();
        } else {
            delete from;
        }
        if (rc == 0 && VerifyLoadedMap(library) != 0) {
            // Not the map of these blocks: they are mapped again from the
            // archive itself.
            ORV_ERROR(api::kEngBadArchive);
            rc = RebuildMap(library);
            rebuilt = rc == 0;
        }
        return rc;
    };

    uint32_t rc = 1;
    bool fromCaller = false;
    bool scan = file == nullptr;
    for (const auto& [path, fromLibrary] :
         {std::pair<const char*, bool>{local, false}, {libraryPath, true}}) {
        if (scan) {
            break;
        }
        rc = tryMap(path, fromLibrary);
        if (rc == 0 || rc == kNaCancelled || rc == kBioErrAborted) {
            break;
        }
        // A map that merely could not be opened passes silently. One that was opened and refused
        // is reported, and the answer to that report is not used.
        if (rc != 1) {
            Ask(kQuestionBadMap, const_cast<char*>(path));
        }
    }
    // Asks what to do until a map loads, the user cancels or a scan is chosen. Eight named paths
    // are tried; naming a ninth starts the scan.
    for (int asked = 0; !scan && rc != 0 && rc != kNaCancelled && rc != kBioErrAborted;) {
        auto question = std::make_unique<MapQuestion>();
        question->libraryPath = libraryPath;
        question->localPath = local;
        question->archiveName = name;
        question->cancel = 0;
        question->choice = kChoiceScan;
        Ask(kQuestionNoMap, question.get());
        if (question->cancel != 0) {
            delete file;
            return ORV_ERROR(kArcErrCancelled);
        }
        if (question->choice >= kChoiceScan || ++asked > kMaxGivenMaps) {
            scan = true;
            break;
        }
        // The callback filled this buffer, so an ending zero is forced before it is used as a
        // path.
        question->path[sizeof question->path - 1] = '\0';
        rc = tryMap(question->path, false);
        fromCaller = rc == 0;
        if (rc != 0 && rc != 1 && rc != kNaCancelled && rc != kBioErrAborted) {
            Ask(kQuestionBadMap, question->path);
        }
    }
    const bool haveFile = file != nullptr;
    delete file;
    if (rc == kNaCancelled || rc == kBioErrAborted) {
        return ORV_ERROR(MapVozError(int32_t(rc)));
    }
    if (rc != 0 || scan) {
        // A refused map may have left several parts listed. Their maps are rebuilt along the
        // archive's links before the library initialises itself.
        if (library->Parts() != nullptr && library->Parts()->m_count > 1 &&
            RebuildMap(library) != 0) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        rc = library->DirectAccessInit();
        if (rc != 0) {
            return ORV_ERROR(MapVozError(int32_t(rc)));
        }
        if (haveFile) {
            SavePFM(library, ref, 1, 1);
        }
        return 0;
    }
    // A rebuilt map is saved in both places. One the caller named goes only to the library folder,
    // where the next call finds it without asking. An unchanged map found by itself is not written
    // again.
    if (rebuilt) {
        SavePFM(library, ref, 1, 1);
    } else if (fromCaller) {
        SavePFM(library, ref, 1, 0);
    }
    return 0;
}

// Saving is a convenience: each path returns 0 and a failed write is not reported, so the archive
// stays usable without a stored map.
uint32_t CNewArchive::SavePFM(CHDArchive* library, const imgref_* ref, int toLibrary,
                              int nextToArchive) {
    if (library == nullptr || library->GetHeader() == nullptr ||
        (toLibrary == 0 && nextToArchive == 0)) {
        return 0;
    }
    const char* name = ref != nullptr ? imgRef_GetFileName(ref) : nullptr;
    SaveContext context{name != nullptr ? name : "", library};
    const ARCHIV_GUID guid = library->GetHeader()->guid;
    char path[kVfmPathRoom] = {};
    // The order of the conditions matters, as all of them share `path`: the folder has to be
    // formed and prepared before the file name is appended to it.
    if (toLibrary != 0 && BIO_IsSystemFreezed() == 0 && FormatVFMLibrPath(path) != 0 &&
        PrepareVfmLibrFolder(path) == 0 &&
        FormatVFMLibrFilePath(path, uint32_t(guid), uint32_t(guid >> 32)) != 0) {
        ReplaceVfmLibrFile(path, &FillMap, &context);
    }
    // A null `ref` gives a null name, which VfmCompanionPath refuses, so `ref` can be used below
    // without a check.
    if (nextToArchive == 0 || !VfmCompanionPath(path, name, ".vfm")) {
        return 0;
    }
    if (ref->media == kRefLocFile) {
        // A local folder may be shared: the map replaces what is there
        // without following a link planted at its name.
        ReplaceVfmLibrFile(path, &FillMap, &context);
        return 0;
    }
    uint32_t error = 0;
    CNAFile* file = CreateArcFileInternal(ref, this, 0, &error);
    if (file != nullptr && file->OpenCreateFile(path, kNaCreate, kNaReadWrite, 0) == 0) {
        // Here the file is written directly under its final name, so a partly written map has to
        // be deleted.
        if (FillMap(file, &context) != 0) {
            file->CloseFile();
            file->DeleteFile(path);
        } else {
            file->CloseFile();
        }
    }
    delete file;
    return 0;
}

char* CArchive::OldExcludesCompatibility_LoadExcludesFile(PtrsList<MaskItem>*) {
    return nullptr;
}

// With `masks` given, the entries are added to it and null is returned, so null does not mean that
// nothing was found. Without it the list itself is returned, to be released with delete[].
char* CNewArchive::OldExcludesCompatibility_LoadExcludesFile(PtrsList<MaskItem>* masks) {
    const imgref_* ref = GetArchiveRef();
    if (ref == nullptr) {
        return nullptr;
    }
    char* list = nullptr;
    char path[kVfmPathRoom] = {};
    // For an archive on CD or DVD the list is looked for in the library folder first, under the
    // key of the archive's identifier. If it is not there, the place beside the archive is tried
    // as for other media.
    if (ref->media == kRefLocCd || ref->media == kRefLocDvd) {
        const IMGHDR* h = ReadHeader();
        if (h != nullptr && FormatVFMLibrPath(path) != 0 &&
            FormatVFMLibrFilePath(path, uint32_t(h->guid), uint32_t(h->guid >> 32), ".vem") != 0) {
            if (CNAFile* file = OpenVfmLibrFileToRead(path); file != nullptr) {
                list = ReadOpenedExcludes(file);
                delete file;
            }
        }
    }
    if (list == nullptr && VfmCompanionPath(path, imgRef_GetFileName(ref), ".vem")) {
        uint32_t error = 0;
        CNAFile* file = CreateArcFileInternal(ref, this, 1, &error);
        if (file != nullptr) {
            list = ReadExcludesFile(file, path);
        }
        delete file;
    }
    if (list == nullptr || masks == nullptr) {
        return list;
    }
    ExcludesListToMasks(list, masks);
    delete[] list;
    return nullptr;
}
