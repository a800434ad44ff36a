#include "vbfrwb/src/vbflnk.h"

#include <cstring>
#include <string>

#include "archive/arc_errors.h"
#include "vbfrwb/src/vbf_util.h"
#include "vbfrwb/src/vbfhdr.h"

namespace VBF {

namespace {

constexpr uint32_t kOpenForReading = 0x504;   // open existing, read, read sharing
constexpr uint32_t kCreateReadWrite = 0x301;  // create, read and write

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Writes into a bounded output, or only counts when there is none.
struct Emit {
    char* out;
    size_t size;
    size_t n = 0;
    void Put(char c) {
        if (out == nullptr) {
            ++n;
        } else if (n < size) {
            out[n++] = c;
        }
    }
    // Separators written as '/'.
    void Path(const char* begin, const char* end) {
        for (const char* p = begin; p < end; ++p) {
            Put(IsSep(*p) ? '/' : *p);
        }
    }
};

// From `from` on, a drive (':' after the first character) or a network or
// scheme root (a separator followed by '/', '\' or ':').
bool HasOtherRoot(const char* text, size_t from) {
    for (size_t i = from; text[i] != '\0'; ++i) {
        if (i >= 1 && text[i] == ':') {
            return true;
        }
        if (i >= 1 && IsSep(text[i - 1]) && (IsSep(text[i]) || text[i] == ':')) {
            return true;
        }
    }
    return false;
}

size_t CountSeps(const char* text) {
    size_t n = 0;
    for (; *text != '\0'; ++text) {
        n += IsSep(*text) ? 1 : 0;
    }
    return n;
}

// True when a component of the path is "..".
bool HasDotDot(const char* text) {
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == '\0' || IsSep(*p)) {
            if (p - start == 2 && start[0] == '.' && start[1] == '.') {
                return true;
            }
            if (*p == '\0') {
                return false;
            }
            start = p + 1;
        }
    }
}

class VbfLinkImpl final : public VbfLink {
public:
    VbfLinkImpl(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {}
    ~VbfLinkImpl() override {
        m_mm->Free(m_exportPath);
        m_mm->Free(m_arcPath);
    }
    void Destroy() override { detail::Delete<VbfLinkImpl>(m_mm, this); }
    const char* GetExportPath() override { return m_exportPath; }
    const char* GetArcPath() override { return m_arcPath; }

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    char* m_exportPath = nullptr;
    char* m_arcPath = nullptr;
};

bool Exists(api::IFileIo* fileIo, const char* path) {
    int exists = 0;
    return path != nullptr && fileIo->Exists(path, &exists) == 0 && exists != 0;
}

// The recorded absolute path while it names a file; else the path resolved
// from the relative form when that names one (the link and its target were
// moved together); else the absolute one, which may be null.
const char* Pick(api::IFileIo* fileIo, const char* absolute, const char* resolved) {
    if (absolute != nullptr && Exists(fileIo, absolute)) {
        return absolute;
    }
    if (resolved != nullptr && Exists(fileIo, resolved)) {
        return resolved;
    }
    return absolute;
}

// Writes the link into `path`; the relative forms are taken against
// `linkPath`.
uint32_t WriteLink(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, const char* path,
                   const char* linkPath, const char* exportPath, const char* arcPath) {
    api::IFile* file = nullptr;
    if (uint32_t rc = fileIo->OpenCreate(path, "", kCreateReadWrite, &file); rc != 0) {
        return VBF_ERROR(log, rc);
    }
    VrdLink link(mm, log, fileIo);
    uint32_t rc = link.Create(arcPath, exportPath);
    if (rc == 0) {
        rc = link.Save(linkPath, file);
    }
    const uint32_t closed = file->Close();
    if (rc == 0 && closed != 0) {
        rc = VBF_ERROR(log, closed);
    }
    if (rc != 0) {
        fileIo->Delete(path);
    }
    return rc;
}

}  // namespace

size_t fullpath2rel(const char* full, const char* linkPath, char* out, size_t size) {
    if (full == nullptr || linkPath == nullptr || (out == nullptr && size != 0)) {
        return 0;
    }
    Emit e{out, size};
    size_t i = 0;
    while (full[i] != '\0' && linkPath[i] != '\0' &&
           (full[i] == linkPath[i] || (IsSep(full[i]) && IsSep(linkPath[i])))) {
        ++i;
    }
    const size_t len = std::strlen(full);
    // Another root stays exactly as given.
    if (HasOtherRoot(full, i == 0 ? 0 : i - 1)) {
        for (size_t k = 0; k < len; ++k) {
            e.Put(full[k]);
        }
        return e.n;
    }
    size_t cut = 0;
    for (size_t k = 0; k < i; ++k) {
        if (IsSep(full[k])) {
            cut = k + 1;
        }
    }
    for (size_t ups = CountSeps(linkPath + cut); ups > 0; --ups) {
        e.Put('.');
        e.Put('.');
        e.Put('/');
    }
    e.Path(full + cut, full + len);
    return e.n;
}

size_t relpath2full(const char* stored, const char* linkPath, char* out, size_t size) {
    if (stored == nullptr || linkPath == nullptr || (out == nullptr && size != 0)) {
        return 0;
    }
    Emit e{out, size};
    const char* s = stored;
    if (s[0] == '.' && IsSep(s[1])) {
        s += 2;
    }
    if (HasOtherRoot(s, 0)) {
        for (const char* p = s; *p != '\0'; ++p) {
            e.Put(*p);
        }
        return e.n;
    }
    size_t n = CountSeps(linkPath);
    // The link's folder may be left upwards only as far as its own path
    // goes: never above the root of an absolute link path.
    const size_t floor = IsSep(linkPath[0]) ? 1 : 0;
    for (;;) {
        if (s[0] == '.' && s[1] == '.' && IsSep(s[2])) {
            if (n <= floor) {
                return 0;
            }
            --n;
            s += 3;
        } else if (s[0] == '.' && IsSep(s[1])) {
            s += 2;
        } else {
            break;
        }
    }
    // ".." past the leading run would climb out of where the link says.
    if (*s == '\0' || HasDotDot(s)) {
        return 0;
    }
    if (n != 0) {
        const char* p = linkPath;
        for (size_t seen = 0; *p != '\0'; ++p) {
            if (IsSep(*p) && ++seen == n) {
                ++p;
                break;
            }
        }
        e.Path(linkPath, p);
    }
    e.Path(s, s + std::strlen(s));
    return e.n;
}

uint32_t OpenVbfLink(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo,
                     const char* linkPath, VbfLink** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (mm == nullptr || log == nullptr || fileIo == nullptr || linkPath == nullptr ||
        out == nullptr) {
        return VBF_ERROR(log, kNaBadParam);
    }
    api::IFile* file = nullptr;
    if (uint32_t rc = fileIo->OpenCreate(linkPath, "", kOpenForReading, &file); rc != 0) {
        return VBF_ERROR(log, rc);
    }
    uint32_t rc = 0;
    {
        VrdLink link(mm, log, fileIo);
        rc = link.Open(linkPath, file);
        if (rc == 0) {
            auto* impl = detail::New<VbfLinkImpl>(mm, mm, log);
            const char* arc = Pick(fileIo, link.AbsLocation(), link.RelLocation());
            const char* meta = Pick(fileIo, link.AbsMetadata(), link.RelMetadata());
            if (impl != nullptr) {
                impl->m_arcPath = detail::CopyText(mm, arc);
                impl->m_exportPath = detail::CopyText(mm, meta);
            }
            if (impl == nullptr || (arc != nullptr && impl->m_arcPath == nullptr) ||
                (meta != nullptr && impl->m_exportPath == nullptr)) {
                if (impl != nullptr) {
                    impl->Destroy();
                }
                rc = VBF_ERROR(log, kNaOutOfMemory);
            } else {
                *out = impl;
            }
        } else if (rc != kNaUnsupported) {
            VBF_ERROR(log, rc);
        }
    }
    file->Close();
    return rc;
}

uint32_t CreateVbfLink(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo,
                       const char* linkPath, const char* exportPath, const char* arcPath) {
    if (mm == nullptr || log == nullptr || fileIo == nullptr || linkPath == nullptr) {
        return VBF_ERROR(log, kNaBadParam);
    }
    // The new link is written beside the old one and takes its place only
    // whole, so that a write cut short leaves the old link as it was.
    const size_t n = std::strlen(linkPath);
    static constexpr char kSuffix[] = ".part";
    auto* temp = static_cast<char*>(mm->Malloc(n + sizeof kSuffix, uint32_t{0}));
    if (temp == nullptr) {
        return VBF_ERROR(log, kNaOutOfMemory);
    }
    std::memcpy(temp, linkPath, n);
    std::memcpy(temp + n, kSuffix, sizeof kSuffix);
    uint32_t rc = WriteLink(mm, log, fileIo, temp, linkPath, exportPath, arcPath);
    if (rc == 0) {
        rc = fileIo->Rename(temp, linkPath);
        if (rc == api::kErrNotSupported) {
            // A file service without renames gets the link in place.
            fileIo->Delete(temp);
            rc = WriteLink(mm, log, fileIo, linkPath, linkPath, exportPath, arcPath);
        } else if (rc != 0) {
            fileIo->Delete(temp);
            VBF_ERROR(log, rc);
        }
    }
    mm->Free(temp);
    return rc;
}

}  // namespace VBF
