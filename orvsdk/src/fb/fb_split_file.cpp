/*
 * Spreads one logical byte stream over numbered volumes and hides the seams. Read, Write and
 * SetPosition all reach a volume through OpenVolume, which creates or opens it, checks or writes
 * its chunk header and leaves the file at the wanted data byte. m_currentVolume, m_file and
 * m_roomLeft together describe the open volume. Create or Open has to succeed before data can
 * move; Create also starts m_created, which decides whether a volume is made or reopened.
 */
#include "fb/fb_split_file.h"

#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "fb/fb_engine.h"
#include "fb/fb_split_header.h"
#include "fb/fb_storage.h"

namespace FB {

namespace {

bool StartsWithNoCase(const String& s, const char* prefix) {
    return s.startsWith(String::fromUTF8(prefix), true);
}

// A volume path: "voz://disk%d.part%d.partlog%d.primary%3s" (the prefix in
// any case) or the same without "voz://", all four fields read.
bool IsVolumePath(const String& path) {
    int disk = 0;
    int part = 0;
    int logical = 0;
    char primary[4] = {};
    const char* text = path.c_str();
    if (StartsWithNoCase(path, "voz")) {
        // sscanf does not count the suppressed %*[...] field, so 4 means that disk, part, logical
        // and primary were all read. %3s stores at most three characters and the terminator, which
        // fills primary[4].
        return std::sscanf(text, "%*[vVoOzZ]://disk%d.part%d.partlog%d.primary%3s", &disk, &part,
                           &logical, primary) == 4;
    }
    return std::sscanf(text, "disk%d.part%d.partlog%d.primary%3s", &disk, &part, &logical,
                       primary) == 4;
}

// Volume paths and network paths use "/"; so do POSIX paths, which would
// have no kind once turned into backslash paths. Other paths (drive letters,
// UNC) keep the backslash.
char SeparatorOf(const String& path) {
    if (IsVolumePath(path) || StartsWithNoCase(path, "ftp://") ||
        StartsWithNoCase(path, "sftp://") || path.startsWith('/')) {
        return '/';
    }
    return path.find('\\') == std::string::npos ? '/' : '\\';
}

}  // namespace

CSplitFile::CSplitFile(IStorage* storage, const String& path, uint32_t volumeSize)
    : m_storage(storage), m_currentPath(path), m_volumeSize(volumeSize) {
    const char sep = SeparatorOf(path);
    String converted = path;
    for (char& c : converted) {
        if (c == '/' || c == '\\') {
            c = sep;
        }
    }
    const size_t cut = converted.rfind(sep);
    const String last = cut == std::string::npos ? converted : String(converted.substr(cut + 1));
    m_directory = cut == std::string::npos ? String() : String(converted.substr(0, cut + 1));
    const size_t dot = last.rfind('.');
    m_baseName = dot == std::string::npos ? last : String(last.substr(0, dot));
}

CSplitFile::~CSplitFile() {
    m_file.Reset();
    m_storage.Reset();
}

String CSplitFile::VolumeName(uint32_t volume) const {
    const bool meta = (m_createFlags & kSplitMetaNaming) != 0;
    char suffix[24];
    if (volume == 0) {
        std::snprintf(suffix, sizeof suffix, "%s", meta ? ".vfp" : ".vfi");
    } else {
        // Three digits are a minimum, not a limit: volume 7 is .007 and volume 1000 is .1000. The
        // metadata naming has no padding, so volume 7 is .p_7.
        std::snprintf(suffix, sizeof suffix, meta ? ".p_%u" : ".%03u", volume);
    }
    return m_directory + m_baseName + suffix;
}

uint32_t CSplitFile::BindVolume(uint32_t volume, IFile** out) {
    *out = nullptr;
    if (!m_storage) {
        return api::kFbInvalidPointer;
    }
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = m_storage->BindToFSObject(VolumeName(volume), &object);
    if (rc != 0) {
        return rc;
    }
    if (!object) {
        return api::kFbUnexpected;
    }
    return object->QueryInterface(IID_IFile, reinterpret_cast<void**>(out));
}

// offset must not exceed DataPerVolume(), or m_roomLeft would wrap. SetPosition ensures this by
// its modulo, the other callers by passing 0.
uint32_t CSplitFile::OpenVolume(uint32_t volume, uint32_t offset) {
    if (m_volumeSize <= kChunkHeaderSize) {
        return api::kFbInvalidArg;
    }
    // The volume is already open, so a seek is enough and its chunk header is not read again.
    if (int64_t(volume) == m_currentVolume && m_file) {
        uint32_t rc = m_file->SetPosition(uint64_t(kChunkHeaderSize) + offset);
        if (rc == 0) {
            m_roomLeft = DataPerVolume() - offset;
        }
        return rc;
    }
    // From here until success there is no open volume, so after a failure Read and Write return
    // kFbInvalidPointer instead of touching the former volume.
    m_file.Reset();
    m_roomLeft = 0;
    CSmartPtr<IFile> file;
    uint32_t rc = BindVolume(volume, &file);
    if (rc != 0) {
        return rc;
    }
    // Recorded before the open: after a failure GetPath names the volume that failed, and the
    // position calls give kFbInvalidPointer rather than kFbCannotOpenFile.
    m_currentVolume = int32_t(volume);
    m_currentPath = VolumeName(volume);
    // While creating, a volume is made once; a seek back to one in m_created opens it instead, so
    // its data is kept.
    if (m_creating && m_created.count(volume) == 0) {
        // Later volumes replace what a former set left behind.
        const uint32_t flags = volume == 0 ? m_createFlags & ~kSplitMetaNaming : kCreateReplace;
        // Asked before Create, since afterwards the file would exist in either case; only a file
        // that was not there before is recorded.
        const bool existed = file->Exists();
        rc = file->Create(m_openFlags, flags);
        if (rc != 0) {
            return rc;
        }
        if (!existed) {
            FBRecordCreation(file->GetPath(), false);
        }
        uint8_t chunk[kChunkHeaderSize];
        CSplitChunkHeader(int32_t(volume)).Store(chunk);
        uint32_t n = kChunkHeaderSize;
        rc = file->Write(chunk, &n, kCurrentPosition);
        if (rc == 0 && n != kChunkHeaderSize) {
            rc = api::kFbUnexpected;
        }
        if (rc != 0) {
            file->Close();
            return rc;
        }
        // Entered only after the chunk header is written, so m_created holds no volume that lacks
        // one.
        m_created.insert(volume);
    } else {
        rc = file->Open(m_accessMode, m_openFlags);
        if (rc != 0) {
            return rc;
        }
        uint8_t chunk[kChunkHeaderSize];
        uint32_t n = kChunkHeaderSize;
        rc = file->Read(chunk, &n, kCurrentPosition);
        if (rc != 0) {
            file->Close();
            return rc;
        }
        const CSplitChunkHeader header(chunk, n);
        // A short read or a missing magic leaves chunkNumber at -1, which matches no volume, so
        // this one test also catches files that are not split volumes.
        if (header.chunkNumber != int32_t(volume)) {
            file->Close();
            return api::kFbCorrupted;
        }
    }
    // Both branches leave the file just past the chunk header, so offset 0 needs no seek.
    if (offset != 0) {
        rc = file->SetPosition(uint64_t(kChunkHeaderSize) + offset);
        if (rc != 0) {
            file->Close();
            return rc;
        }
    }
    m_roomLeft = DataPerVolume() - offset;
    m_file = file;
    return 0;
}

uint32_t CSplitFile::Create(uint32_t share, uint32_t flags) {
    // A new set: nothing of an earlier Create counts as made.
    m_file.Reset();
    m_created.clear();
    m_currentVolume = -1;
    m_creating = true;
    // Used when a seek returns to a volume already made: that volume is reopened with this mode,
    // not created again.
    m_accessMode = kAccessReadWrite;
    m_openFlags = share;
    m_createFlags = flags;
    return OpenVolume(0, 0);
}

uint32_t CSplitFile::Open(ACCESS_MODE mode, uint32_t share) {
    m_creating = false;
    if (mode == kAccessSplitMeta) {
        m_accessMode = kAccessRead;
        m_createFlags |= kSplitMetaNaming;
    } else {
        m_accessMode = mode;
    }
    m_openFlags = share;
    return OpenVolume(0, 0);
}

uint32_t CSplitFile::Close() {
    if (m_file) {
        m_file->Close();
    }
    m_file.Reset();
    m_roomLeft = 0;
    return 0;
}

// Cuts the buffer at volume ends. Volumes of 100 bytes hold 92 data bytes, so 200 bytes from the
// start go 92 to volume 0, 92 to volume 1 and 16 to volume 2. After a failure part way the earlier
// pieces stay written and *length is unchanged.
uint32_t CSplitFile::Write(const void* buffer, uint32_t* length, uint64_t position) {
    if (length == nullptr || !m_file) {
        return api::kFbInvalidPointer;
    }
    if (*length == 0) {
        return api::kFbInvalidArg;
    }
    if (buffer == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (position != kCurrentPosition) {
        const uint32_t rc = SetPosition(position);
        if (rc != 0) {
            return rc;
        }
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t remaining = *length;
    while (remaining > 0) {
        // The next volume is opened only when more bytes are waiting, so a write that ends exactly
        // at a volume's end leaves no empty volume behind.
        if (m_roomLeft == 0) {
            const uint32_t rc = OpenVolume(uint32_t(m_currentVolume + 1), 0);
            if (rc != 0) {
                return rc;
            }
        }
        const uint32_t chunk = remaining < m_roomLeft ? remaining : m_roomLeft;
        uint32_t n = chunk;
        const uint32_t rc = m_file->Write(p, &n, kCurrentPosition);
        if (rc != 0) {
            return rc;
        }
        if (n != chunk) {
            return api::kFbUnexpected;
        }
        p += chunk;
        remaining -= chunk;
        m_roomLeft -= chunk;
    }
    return 0;
}

// Mirrors Write. m_roomLeft comes from the volume size, not from the real length of the file, so
// reading past the end of a short last volume is noticed only by the byte count or by the error of
// the volume's own Read.
uint32_t CSplitFile::Read(void* buffer, uint32_t* length, uint64_t position) {
    if (length == nullptr || !m_file) {
        return api::kFbInvalidPointer;
    }
    if (*length == 0) {
        return api::kFbInvalidArg;
    }
    if (buffer == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (position != kCurrentPosition) {
        const uint32_t rc = SetPosition(position);
        if (rc != 0) {
            return rc;
        }
    }
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t remaining = *length;
    while (remaining > 0) {
        if (m_roomLeft == 0) {
            const uint32_t rc = OpenVolume(uint32_t(m_currentVolume + 1), 0);
            if (rc != 0) {
                return rc;
            }
        }
        const uint32_t chunk = remaining < m_roomLeft ? remaining : m_roomLeft;
        uint32_t n = chunk;
        const uint32_t rc = m_file->Read(p, &n, kCurrentPosition);
        if (rc != 0) {
            return rc;
        }
        if (n != chunk) {
            return api::kFbUnexpected;
        }
        p += chunk;
        remaining -= chunk;
        m_roomLeft -= chunk;
    }
    return 0;
}

uint32_t CSplitFile::LogicalRead(void*, uint32_t, uint32_t*) {
    return api::kFbNotImplemented;
}

uint32_t CSplitFile::GetPosition(uint64_t* position) {
    if (position == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (m_currentVolume < 0) {
        return api::kFbCannotOpenFile;
    }
    if (!m_file) {
        return api::kFbInvalidPointer;
    }
    uint64_t own = 0;
    const uint32_t rc = m_file->GetPosition(&own);
    if (rc != 0) {
        return rc;
    }
    // The chunk header is no part of the logical stream, so a file position inside it has no
    // logical counterpart. In volume 2 of 100-byte volumes, file position 24 gives 2 * 92 + 16 =
    // 200.
    if (own < kChunkHeaderSize) {
        return api::kFbUnexpected;
    }
    *position = uint64_t(m_currentVolume) * DataPerVolume() + (own - kChunkHeaderSize);
    return 0;
}

uint32_t CSplitFile::SetPosition(uint64_t position) {
    if (m_currentVolume < 0) {
        return api::kFbCannotOpenFile;
    }
    if (!m_file) {
        return api::kFbInvalidPointer;
    }
    // A current volume of 0 or more means that OpenVolume has accepted the volume size, so the
    // divisor is at least 1. With 100-byte volumes, position 200 is volume 2, offset 16.
    const uint64_t volume = position / DataPerVolume();
    if (volume > uint64_t(INT32_MAX)) {
        return api::kFbInvalidArg;
    }
    return OpenVolume(uint32_t(volume), uint32_t(position % DataPerVolume()));
}

// Binds the volume anew and opens it just for the size, instead of moving the set to it through
// OpenVolume.
uint32_t CSplitFile::VolumeFileSize(uint32_t volume, uint64_t* size) {
    CSmartPtr<IFile> file;
    uint32_t rc = BindVolume(volume, &file);
    if (rc != 0) {
        return rc;
    }
    if (!file->Exists()) {
        return api::kFbNotFound;
    }
    rc = file->Open(kAccessRead, m_openFlags);
    if (rc != 0) {
        return rc;
    }
    rc = file->GetSize(size);
    file->Close();
    return rc;
}

uint32_t CSplitFile::GetSize(uint64_t* size) {
    if (size == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (m_currentVolume < 0) {
        return api::kFbCannotOpenFile;
    }
    if (m_created.size() > 1) {
        // The volumes before the last one are exactly S bytes each.
        m_file.Reset();
        const uint32_t last = *m_created.rbegin();
        uint64_t lastSize = 0;
        const uint32_t rc = VolumeFileSize(last, &lastSize);
        if (rc != 0) {
            return rc;
        }
        *size = uint64_t(last) * m_volumeSize + lastSize;
        return 0;
    }
    if (!m_file) {
        return api::kFbInvalidPointer;
    }
    uint64_t own = 0;
    uint32_t rc = m_file->GetSize(&own);
    if (rc != 0 || m_creating) {
        *size = own;
        return rc;
    }
    // A set opened for reading: every volume that follows counts too, so the
    // answer is the size of the whole set, not of its open volume.
    uint64_t total = 0;
    // A volume shorter than m_volumeSize is the last one; when the last is exactly full, the loop
    // ends at the first volume that cannot be opened. Sizes 100, 100 and 40 add up to 240.
    for (uint32_t v = 0;; ++v) {
        uint64_t s = 0;
        if (int64_t(v) == m_currentVolume) {
            s = own;
        } else if (VolumeFileSize(v, &s) != 0) {
            break;
        }
        total += s;
        if (s < m_volumeSize) {
            break;
        }
    }
    *size = total;
    return 0;
}

uint32_t CSplitFile::GetMaxSize(uint64_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    return 0;
}

uint32_t CSplitFile::Flush() {
    return m_file ? m_file->Flush() : api::kFbInvalidPointer;
}

uint32_t CSplitFile::Delete() {
    return api::kFbNotImplemented;
}

uint32_t CSplitFile::SetPath(const String&, IPropertyBag*) {
    return api::kFbNotSupported;
}

String CSplitFile::GetPath() {
    return m_currentPath;
}

String CSplitFile::GetPublicPath() {
    return m_currentPath;
}

// Before any volume is bound this asks for the path as given, later for the volume last bound.
bool CSplitFile::Exists() {
    if (!m_storage) {
        return false;
    }
    CSmartPtr<IFileSystemObject> object;
    if (m_storage->BindToFSObject(m_currentPath, &object) != 0 || !object) {
        return false;
    }
    return object->Exists();
}

// Succeeds without filling the structure, so a caller must set its own defaults first.
uint32_t CSplitFile::GetInfo(FILE_INFO*) {
    return 0;
}
uint32_t CSplitFile::SetInfo(const FILE_INFO*, bool) {
    return 0;
}
uint32_t CSplitFile::GetVolumeInfo(VOLUME_INFO*) {
    return 0;
}
uint32_t CSplitFile::NewEnum(uint32_t, IFileSystemEnum** out) {
    // Nothing to list; a caller must not find a stale pointer there.
    if (out != nullptr) {
        *out = nullptr;
    }
    return 0;
}
uint32_t CSplitFile::SetMasks(CComplexMask*, CComplexMask*) {
    return 0;
}
bool CSplitFile::TestMask() {
    return true;
}
uint32_t CSplitFile::GetFlags() {
    return 0;
}
uint32_t CSplitFile::EmbedFileInfo(const FILE_INFO*) {
    return 0;
}
uint32_t CSplitFile::GetACL(String*) {
    return 0;
}
uint32_t CSplitFile::SetACL(const String&) {
    return 0;
}
uint32_t CSplitFile::SetNtACL(const uint8_t*, uint32_t) {
    return 0;
}
uint32_t CSplitFile::GetNtACL(const uint8_t**, uint32_t*) {
    return 0;
}

}  // namespace FB
