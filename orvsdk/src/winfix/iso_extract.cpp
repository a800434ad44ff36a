#include "iso_extract.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "stub1/arc/vozd_file.h"
#include "winfix/vsr_files.h"

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint64_t kDescriptorsAt = 16 * uint64_t(kSector);
// The descriptor set is short; a longer run without a terminator is no
// ISO 9660 image.
constexpr int kMaxDescriptors = 64;
constexpr uint32_t kPiece = 2u << 20;
// Far deeper than any real image (ISO 9660 itself allows 8 levels).
constexpr int kMaxDepth = 64;
constexpr uint32_t kBadName = api::kEngPathNotValid;

constexpr uint8_t kFlagDirectory = 0x02;
constexpr uint8_t kFlagMultiExtent = 0x80;

using FilePtr = std::unique_ptr<CNAFile>;

FilePtr MakeFile(api::IDeviceRWBlock* block) {
    return FilePtr(block != nullptr ? CreateVozdFile(block) : CreateArcFile());
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The text before the last separator ("" without one).
std::string BeforeLastSeparator(const std::string& path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

bool StartsWithCaseless(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool EqualCaseless(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A name that, joined to a target folder, could reach outside it or name
// another place than one entry of it.
bool IsUnsafeName(const std::string& name) {
    return name == "." || name == ".." ||
           name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}

// The image's shortened names: a "/" of the image path lets the wanted path
// skip to its own next "/", and an underscore stands for a space.
bool MatchesShortened(const std::string& p, const std::string& w) {
    if (w.size() < p.size()) {
        return false;
    }
    size_t j = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (j >= w.size()) {
            return false;
        }
        if (p[i] == '/') {
            while (j < w.size() && w[j] != '/') {
                ++j;
            }
            if (j >= w.size()) {
                return false;
            }
            ++j;
            continue;
        }
        const bool same = std::tolower(uint8_t(p[i])) == std::tolower(uint8_t(w[j])) ||
                          (w[j] == ' ' && p[i] == '_');
        if (!same) {
            return false;
        }
        ++j;
    }
    return true;
}

struct Record {
    uint8_t flags = 0;
    uint32_t extent = 0;
    uint32_t length = 0;
    bool special = false;  // the folder's own record or its parent's
    std::string name;
};

// Reads `length` bytes at byte `at` of the image; false past its end or on
// a read error.
using ReadAt = bool (*)(void* context, uint64_t at, uint8_t* into, size_t length);

// A Rock Ridge name is at most this long, however many NM entries and
// continuation areas it is spread over; and so many areas are followed.
constexpr size_t kMaxRockRidgeName = 1024;
constexpr int kMaxContinuations = 16;

// The record's name: its Rock Ridge alternate name when it has one (NM
// entries, each flagged when the next continues it, in the record and in
// the continuation areas its CE entries name), else the identifier without
// its version and one trailing dot.
std::string NameOf(const uint8_t* r, size_t length, ReadAt read, void* context) {
    const size_t idLength = r[32];
    std::string name(reinterpret_cast<const char*>(r + 33), idLength);
    const size_t version = name.rfind(';');
    if (version != std::string::npos) {
        name.resize(version);
    }
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    size_t at = 33 + idLength + ((idLength & 1) == 0 ? 1 : 0);
    if (at > length) {
        return name;
    }
    std::string alternate;
    bool named = false;
    bool more = true;  // the last NM said another follows, or none came yet
    std::vector<uint8_t> area;
    const uint8_t* use = r + at;
    size_t useLength = length - at;
    for (int continuation = 0; continuation <= kMaxContinuations; ++continuation) {
        uint64_t next = 0;
        uint32_t nextLength = 0;
        for (size_t pos = 0; useLength - pos >= 4;) {
            const uint8_t* e = use + pos;
            const size_t entryLength = e[2];
            if (entryLength < 4 || entryLength > useLength - pos) {
                break;
            }
            if (e[0] == 'S' && e[1] == 'T') {
                break;  // the end of the entries
            }
            if (e[0] == 'N' && e[1] == 'M' && entryLength >= 5 && more) {
                // Flag 2 and 4 name "." and ".." : no name of an entry.
                if ((e[4] & 0x06) == 0) {
                    alternate.append(reinterpret_cast<const char*>(e + 5), entryLength - 5);
                    named = true;
                }
                more = (e[4] & 0x01) != 0;
            } else if (e[0] == 'C' && e[1] == 'E' && entryLength >= 28) {
                next = uint64_t(base::LoadLe32(e + 4)) * kSector + base::LoadLe32(e + 12);
                nextLength = base::LoadLe32(e + 20);
            }
            pos += entryLength;
        }
        if (alternate.size() > kMaxRockRidgeName) {
            return name;  // no sound name is that long
        }
        if (nextLength == 0 || (named && !more) || read == nullptr) {
            break;
        }
        // An area is within one block.
        if (nextLength > kSector || next % kSector + nextLength > kSector) {
            break;
        }
        area.assign(nextLength, 0);
        if (!read(context, next, area.data(), nextLength)) {
            break;
        }
        use = area.data();
        useLength = area.size();
    }
    return named && !alternate.empty() ? alternate : name;
}

class Extraction {
public:
    Extraction(CNAFile* image, uint64_t imageSize, CNAFile* target, const std::string& wanted,
               const std::string& targetPath, bool hide)
        : m_image(image),
          m_imageSize(imageSize),
          m_target(target),
          m_wanted(wanted),
          m_targetPath(targetPath),
          m_hide(hide) {
        m_all = !wanted.empty() && wanted.back() == '*';
        if (m_all) {
            m_folder = BeforeLastSeparator(wanted);
            for (char& c : m_folder) {
                c = c == '\\' ? '/' : c;
            }
            m_folder += '/';
            const size_t at = targetPath.find_last_of("/\\");
            m_targetBase = at == std::string::npos ? std::string() : targetPath.substr(0, at + 1);
        }
    }

    bool found() const { return m_found; }

    // The folder at the extent: its result (the first code met, 0 when
    // none), and in *foundHere whether a file matched below it.
    uint32_t Search(uint32_t extent, uint32_t length, const std::string& dir, int depth,
                    bool* foundHere) {
        if (depth > kMaxDepth) {
            return api::kEngRead;
        }
        // A folder seen before is a loop in a damaged or crafted image.
        if (!m_visited.insert(extent).second) {
            return 0;
        }
        uint8_t sector[kSector];
        uint32_t result = 0;
        std::vector<Record> parts;  // the extents of a file met so far
        for (uint64_t done = 0; done < length && result == 0; done += kSector) {
            const uint64_t at = uint64_t(extent) * kSector + done;
            // Folders that overlap each other would read the image over
            // and over: a sound image has no more folder sectors than
            // sectors.
            if (++m_folderSectors > m_imageSize / kSector || at > m_imageSize ||
                m_imageSize - at < kSector || m_image->ReadFileEx(sector, kSector, at) != 0) {
                return api::kEngRead;
            }
            for (size_t pos = 0; pos < kSector;) {
                const size_t recordLength = sector[pos];
                if (recordLength == 0 || recordLength < 34 || recordLength > kSector - pos ||
                    33 + size_t(sector[pos + 32]) > recordLength) {
                    break;
                }
                bool stop = false;
                const uint32_t r =
                    One(sector + pos, recordLength, dir, depth, foundHere, &parts, &stop);
                if (result == 0) {
                    result = r;
                }
                if (stop || pos + recordLength + 33 > kSector) {
                    break;
                }
                pos += recordLength;
            }
        }
        // A file whose last extent never came is a damaged image.
        if (result == 0 && !parts.empty()) {
            result = api::kEngRead;
        }
        return result;
    }

private:
    static bool ReadImage(void* context, uint64_t at, uint8_t* into, size_t length) {
        auto* self = static_cast<Extraction*>(context);
        return at <= self->m_imageSize && self->m_imageSize - at >= length &&
               self->m_image->ReadFileEx(into, static_cast<uint32_t>(length), at) == 0;
    }

    uint32_t One(const uint8_t* r, size_t length, const std::string& dir, int depth,
                 bool* foundHere, std::vector<Record>* parts, bool* stop) {
        Record rec;
        rec.flags = r[25];
        rec.extent = base::LoadLe32(r + 2);
        rec.length = base::LoadLe32(r + 10);
        rec.special = r[32] == 1 && (r[33] == 0 || r[33] == 1);
        if (rec.special) {
            return 0;  // the folder itself and its parent are no entries
        }
        rec.name = NameOf(r, length, ReadImage, this);
        const bool continued =
            (rec.flags & kFlagMultiExtent) != 0 && (rec.flags & kFlagDirectory) == 0;
        // The extents of one file (ISO 9660 level 3): records of one name,
        // all but the last flagged, each extent right behind the one before.
        if (!parts->empty()) {
            const Record& last = parts->back();
            if ((rec.flags & kFlagDirectory) != 0 || rec.name != parts->front().name ||
                last.length % kSector != 0 ||
                uint64_t(rec.extent) != uint64_t(last.extent) + last.length / kSector) {
                parts->clear();
                return api::kEngRead;
            }
            parts->push_back(rec);
            if (continued) {
                return 0;
            }
            std::vector<Record> whole;
            whole.swap(*parts);
            return File(whole, dir, foundHere);
        }
        if (rec.name.empty()) {
            return 0;
        }
        if (continued) {
            parts->push_back(rec);
            return 0;
        }
        if ((rec.flags & kFlagDirectory) == 0) {
            return File({rec}, dir, foundHere);
        }
        const std::string path = dir + rec.name;
        const std::string folder = path + "/";
        if (!MatchesDir(folder)) {
            return 0;
        }
        if (IsUnsafeName(rec.name)) {
            return kBadName;
        }
        bool below = false;
        if (m_all && m_target != nullptr && folder.size() > m_folder.size() &&
            StartsWithCaseless(folder, m_folder)) {
            // The tree below the wanted folder is made whole, empty
            // folders too.
            const std::string made = m_targetBase + folder.substr(m_folder.size());
            if (m_target->InternalMakeDir(made.c_str(), 0) != 0) {
                return api::kEngWrite;
            }
            Hide(made);
        }
        const uint32_t sub = Search(rec.extent, rec.length, folder, depth + 1, &below);
        if (below) {
            *foundHere = true;
        }
        if (!m_all && sub == 0 && below) {
            *stop = true;
        }
        return sub;
    }

    // A file of one or more extents.
    uint32_t File(const std::vector<Record>& extents, const std::string& dir, bool* foundHere) {
        const std::string& name = extents.front().name;
        const std::string path = dir + name;
        // Under "*" a bad name inside the wanted folder is refused, not
        // passed over.
        if (IsUnsafeName(name) &&
            (m_all ? StartsWithCaseless(dir, m_folder) : MatchesFile(path, dir, name))) {
            return kBadName;
        }
        if (!MatchesFile(path, dir, name)) {
            return 0;
        }
        m_found = true;
        *foundHere = true;
        if (m_target == nullptr) {
            return 0;
        }
        const std::string targetFile =
            m_all ? m_targetBase + dir.substr(m_folder.size()) + name : m_targetPath;
        return Copy(extents, targetFile);
    }

    bool MatchesDir(const std::string& p) const {
        if (m_all) {
            const size_t n = std::min(p.size(), m_folder.size());
            return strncasecmp(p.c_str(), m_folder.c_str(), n) == 0;
        }
        if (StartsWithCaseless(m_wanted, p)) {
            return true;
        }
        return MatchesShortened(p, m_wanted);
    }

    bool MatchesFile(const std::string& p, const std::string& dir, const std::string& name) const {
        if (m_all) {
            return StartsWithCaseless(dir, m_folder) && name != "." && name != "..";
        }
        // The whole name: a longer one that merely begins like the wanted
        // one is another file.
        return EqualCaseless(p, m_wanted) || MatchesShortened(p, m_wanted);
    }

    uint32_t Copy(const std::vector<Record>& extents, const std::string& targetFile) {
        uint64_t total = 0;
        for (const Record& e : extents) {
            const uint64_t from = uint64_t(e.extent) * kSector;
            if (from > m_imageSize || m_imageSize - from < e.length) {
                return api::kEngRead;
            }
            total += e.length;
        }
        if (m_target->InternalMakeDir(targetFile.c_str(), 1) != 0) {
            return api::kEngWrite;
        }
        if (m_target->OpenCreateFile(targetFile.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
            // A file the caller keeps in place is not replaced when the
            // wanted path is relative.
            if (!m_wanted.empty() && !IsSeparator(m_wanted[0]) &&
                m_target->OpenCreateFile(targetFile.c_str(), kNaOpenExisting, kNaRead, 0) == 0) {
                m_target->CloseFile();
                return 0;
            }
            return api::kEngWrite;
        }
        uint32_t result = 0;
        if (m_target->SetFileSize(total) != 0 || m_target->SetFilePointer(0) != 0) {
            result = api::kEngWrite;
        }
        const size_t want = size_t(std::min<uint64_t>(kPiece, total));
        if (result == 0 && m_buffer.size() < want) {
            m_buffer.resize(want);
        }
        for (const Record& e : extents) {
            const uint64_t from = uint64_t(e.extent) * kSector;
            for (uint64_t done = 0; result == 0 && done < e.length;) {
                const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, e.length - done));
                if (m_image->ReadFileEx(m_buffer.data(), n, from + done) != 0) {
                    result = api::kEngRead;
                } else if (m_target->WriteFile(m_buffer.data(), n) != 0) {
                    result = api::kEngWrite;
                }
                done += n;
            }
        }
        if (m_target->CloseFile() != 0 && result == 0) {
            result = api::kEngWrite;
        }
        if (result != 0) {
            // Sized but not filled, it would pass for the image's file.
            m_target->DeleteFile(targetFile.c_str());
            return result;
        }
        Hide(targetFile);
        return 0;
    }

    // Hidden and system for the path and each shorter one that still holds
    // a separator.
    void Hide(std::string path) {
        if (!m_hide) {
            return;
        }
        m_target->SetFileAttributes(path.c_str(), kVsrAttrHiddenSystem);
        for (;;) {
            const size_t at = path.find_last_of("/\\");
            if (at == std::string::npos) {
                return;
            }
            path.resize(at);
            if (path.find_first_of("/\\") == std::string::npos) {
                return;
            }
            m_target->SetFileAttributes(path.c_str(), kVsrAttrHiddenSystem);
        }
    }

    CNAFile* m_image;
    uint64_t m_imageSize;
    CNAFile* m_target;
    std::string m_wanted;
    std::string m_targetPath;
    bool m_hide;
    bool m_all = false;
    std::string m_folder;      // "*": the wanted folder, ending in "/"
    std::string m_targetBase;  // "*": the target path up to its last separator
    bool m_found = false;
    std::set<uint32_t> m_visited;
    uint64_t m_folderSectors = 0;
    std::vector<uint8_t> m_buffer;
};

}  // namespace

uint32_t ExtractFileFromIso(api::IDeviceRWBlock* imageVolume, const char* imagePath,
                            api::IDeviceRWBlock* targetVolume, const char* wantedPath,
                            const char* targetPath, int* found, int hide) {
    if (imagePath == nullptr || wantedPath == nullptr) {
        return api::kEngBadParam;
    }
    FilePtr image = MakeFile(imageVolume);
    if (image == nullptr) {
        return api::kEngRead;
    }
    if (image->OpenCreateFile(imagePath, kNaOpenExisting, kNaRead, 0) != 0) {
        return api::kEngCannotOpen;
    }
    const uint64_t imageSize = image->GetFileSize();
    if (imageSize == kNaBadSize) {
        return api::kEngRead;
    }
    // The primary volume descriptor: the first of type 1 in the set.
    uint8_t descriptor[kSector];
    bool primary = false;
    for (int i = 0; i < kMaxDescriptors && !primary; ++i) {
        const uint64_t at = kDescriptorsAt + uint64_t(i) * kSector;
        if (at > imageSize || imageSize - at < kSector ||
            image->ReadFileEx(descriptor, kSector, at) != 0 ||
            std::memcmp(descriptor + 1, "CD001", 5) != 0 || descriptor[0] == 255) {
            break;
        }
        primary = descriptor[0] == 1;
    }
    if (!primary) {
        return api::kEngRead;
    }
    const uint32_t rootExtent = base::LoadLe32(descriptor + 156 + 2);
    const uint32_t rootLength = base::LoadLe32(descriptor + 156 + 10);
    FilePtr target;
    const bool copy = targetPath != nullptr && targetPath[0] != '\0';
    if (copy) {
        target = MakeFile(targetVolume);
        if (target == nullptr) {
            return api::kEngWrite;
        }
    }
    Extraction extraction(image.get(), imageSize, target.get(), wantedPath, copy ? targetPath : "",
                          hide != 0);
    bool any = false;
    const uint32_t result = extraction.Search(rootExtent, rootLength, "/", 0, &any);
    if (extraction.found() && found != nullptr) {
        *found = 1;
    }
    image->CloseFile();
    if (result != 0) {
        return result;
    }
    return extraction.found() ? 0 : api::kEngRead;
}
