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

#include "archive/hd_archive.h"
#include "archive/local_file.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/model_root.h"
#include "zodure/zodure.h"

namespace {

// A local file opened without following a link at its last component;
// created files must be new.
class CNoFollowFile : public CUtf8IOFile {
public:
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
            flags |= O_CREAT | O_EXCL;
        }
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

bool OwnedPrivately(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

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
    if (text.size() >= size) {
        buffer[0] = '\0';
        return;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

uint8_t FragmentFlagsOf(const imgblk_& h) {
    return uint8_t((h.flags & imgblk_::kFlagBitmap) |
                   (h.flags2 & (imgblk_::kFlag2StandAlone | imgblk_::kFlag2Delta)));
}

// The fragments of one part checked against its blocks, in file order.
uint32_t VerifyPart(CHDArchive* arc, ArchPart* part, bool* linked) {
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
    uint64_t offset = arc->HeaderLength();
    for (const ImgBlock& f : all) {
        imgblk_ h;
        uint64_t total = 0;
        if (f.offset != offset || arc->ReadBlockHeaderRaw(offset, &h, &total) != 0 ||
            total < imgblk_::kSize || total > fileSize || offset > fileSize - total) {
            return kNaBadArchive;
        }
        const uint8_t type = h.Type();
        if (type == imgblk_::kTypeEnd || type == imgblk_::kTypeLink ||
            type == imgblk_::kTypeAborted || h.Start() != f.start ||
            FragmentFlagsOf(h) != f.flags) {
            return kNaBadArchive;
        }
        uint64_t end = f.start;
        if (type == imgblk_::kTypeData) {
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

uint32_t VfmLibrKey(uint32_t low, uint32_t high) {
    return low + high * 0x10000u;
}

uint32_t FormatVFMLibrFilePath(char* buffer, uint32_t low, uint32_t high, const char* extension,
                               size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const size_t n = strnlen(buffer, size);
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
    if (::fstat(file->Descriptor(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedPrivately(st)) {
        rc = api::kEngAccessDenied;
        delete file;
        return nullptr;
    }
    return file;
}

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
    if (rc == 0 && ::fsync(file.Descriptor()) != 0) {
        rc = uint32_t(errno);
    }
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
    if (n > size - 4 || file->SetFilePointer(4 + n) != 0) {
        return kNaMapNotMap;
    }
    return library->DirectAccessLoadPFM(file);
}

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
            while (r < length && static_cast<unsigned char>(buffer[r]) <= 31) {
                ++r;
            }
        } else if (c > 31) {
            buffer[w++] = char(c);
        }
    }
    std::memset(buffer + w, 0, length + 2 - w);
}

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
