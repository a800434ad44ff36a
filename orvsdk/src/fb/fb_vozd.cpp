#include "fb/fb_vozd.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_storage.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/zodure.h"

namespace FB {

namespace {

constexpr int kMsgCompressFailed = 2738;
constexpr int kMsgPathFailed = 2741;
constexpr const char kCompressFailedText[] = "Cannot set compress attribute for file \"%s\"";
constexpr const char kPathFailedText[] = "Path: \"%s\"";

// The file system's control code that sets a file's compression.
constexpr uint64_t kIoSetCompression = 57;
constexpr size_t kCompressionInputSize = 36;

// Stream information entries: next offset, name bytes, type, kind, name.
constexpr size_t kStreamEntryHeader = 48;
constexpr size_t kStreamEntryNext = 0;
constexpr size_t kStreamEntryNameLength = 4;
constexpr size_t kStreamEntryType = 8;
constexpr size_t kStreamEntryKind = 14;
constexpr uint32_t kDataAttributeType = 0x80;

// The stream request of the read-stream control code.
constexpr size_t kStreamRequestHeader = 36;
constexpr size_t kStreamRequestOffset = 16;
constexpr size_t kStreamRequestType = 24;
constexpr size_t kStreamRequestNameLength = 28;

constexpr uint32_t kLibReadOnly = 0x01;
constexpr uint32_t kLibHidden = 0x02;
constexpr uint32_t kLibSystem = 0x04;
constexpr uint32_t kLibDirectory = 0x10;
constexpr uint32_t kLibArchive = 0x20;
constexpr uint32_t kLibCompressed = 0x800;
constexpr uint32_t kLibEncrypted = 0x4000;

// Largest descriptor taken from the library (a descriptor's own limit).
constexpr uint32_t kMaxDescriptor = 0x10000;

uint32_t load32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t load16(const uint8_t* p) {
    uint16_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

void store16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}

bool endsWithSeparator(const String& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// The library takes "/" only.
String libraryForm(const String& path) {
    String out = path;
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out.empty() ? String("/") : out;
}

// A volume path never climbs: "." and ".." components are refused.
bool hasDotComponent(const String& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == String::npos) {
            end = path.size();
        }
        const size_t n = end - start;
        if ((n == 1 && path[start] == '.') ||
            (n == 2 && path[start] == '.' && path[start + 1] == '.')) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// A catalogue text with exactly one "%s" and no other conversion, filled
// with `value`; the English text otherwise (translations are not formats).
String messageWith(int number, const char* fallback, const String& value) {
    const char* text = getMessage(number);
    std::string pattern = text != nullptr && *text != 0 ? text : fallback;
    const size_t at = pattern.find("%s");
    if (at == std::string::npos || pattern.find('%', at + 2) != std::string::npos ||
        pattern.find('%') != at) {
        pattern = fallback;
    }
    const size_t slot = pattern.find("%s");
    return String(pattern.substr(0, slot) + value + pattern.substr(slot + 2));
}

// UTF-16LE of a UTF-8 name (invalid bytes become U+FFFD).
std::vector<uint16_t> toUtf16(const String& text) {
    std::vector<uint16_t> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        size_t extra = 0;
        if (c >= 0xF0 && c < 0xF8) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            c = 0xFFFD;
        }
        if (i + extra >= n && extra != 0) {
            out.push_back(0xFFFD);
            break;
        }
        bool bad = false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        i += bad ? 1 : extra + 1;
        if (bad || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(uint16_t(0xD800 + (c >> 10)));
            out.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(uint16_t(c));
        }
    }
    return out;
}

// The name of a listing entry as UTF-8, bounded by the record's field.
String entryName(const VOZD::FileInfo& entry) {
    const size_t n = entry.nameLength < sizeof entry.name ? entry.nameLength : sizeof entry.name;
    const auto* p = reinterpret_cast<const char*>(entry.name);
    return String(p, strnlen(p, n));
}

// The common part of a record from the library's information.
void infoToFbInfo(const VOZD::FileInfo& lib, FILE_INFO* info) {
    info->size = kFileInfoStamp;
    info->creationTime = lib.creationTime;
    info->modificationTime = lib.writeTime;
    info->accessTime = lib.accessTime;
    info->attributes = VOZDAttributesToFb(lib.attributes);
    info->descendants = 0;
    info->dataSize = lib.dataSize;
    info->compressedSize = 0;
    info->dataOffset = 0;
    info->linkCount = lib.links;
    std::memset(info->reserved, 0, sizeof info->reserved);
    info->originMarker = 0;
    info->reservedWord = 0;
    info->reservedQuad = 0;
    info->aclCompressedSize = 0;
    info->parentLookupResult = 0;
    info->status = 0;
    info->dataStored = 0;
}

// A listing that the storage keeps of `path`: 0 with `*out`, or
// kFbNoEnumeration when the volume lists itself.
uint32_t storageListing(IStorage* storage, const String& path, IFileSystemEnum** out) {
    if (storage == nullptr) {
        return kFbNoEnumeration;
    }
    const uint32_t r = storage->GetLogicalEnum(path, out);
    return r == api::kFbNotImplemented ? kFbNoEnumeration : r;
}

}  // namespace

uint64_t getRWBlockType(api::IDeviceRWBlock*) {
    return ~uint64_t{0};
}

uint32_t VOZDErrorToFBError(uint32_t code) {
    switch (code) {
        case 0:
            return 0;
        case api::kErrNotFound:
            return api::kFbNotFound;
        case api::kErrExists:
            return api::kFbFileExists;
        case api::kErrInconsistent:
        case api::kErrFormatLimit:
        case api::kErrNoRoom:
            return api::kFbDiskFull;
        case api::kErrReadOnly:
            return api::kFbAccessDenied;
        case api::kErrCancelled:
            return api::kFbAborted;
        default:
            return api::kFbUnexpected;
    }
}

uint32_t VOZDAttributesToFb(uint32_t lib) {
    uint32_t fb = 0;
    fb |= (lib & kLibReadOnly) != 0 ? FB_ATTR_READONLY : 0;
    fb |= (lib & kLibHidden) != 0 ? FB_ATTR_HIDDEN : 0;
    fb |= (lib & kLibSystem) != 0 ? FB_ATTR_SYSTEM : 0;
    fb |= (lib & kLibDirectory) != 0 ? FB_ATTR_DIRECTORY : 0;
    fb |= (lib & kLibArchive) != 0 ? FB_ATTR_ARCHIVE : 0;
    fb |= (lib & kLibCompressed) != 0 ? FB_ATTR_COMPRESSED : 0;
    fb |= (lib & kLibEncrypted) != 0 ? FB_ATTR_ENCRYPTED : 0;
    return fb;
}

uint32_t FbAttributesToVOZD(uint32_t fb) {
    if ((fb & ~FB_ATTR_COMPRESSED) == 0) {
        return 0;
    }
    uint32_t lib = 0;
    lib |= (fb & FB_ATTR_SYSTEM) != 0 ? kLibSystem : 0;
    lib |= (fb & FB_ATTR_HIDDEN) != 0 ? kLibHidden : 0;
    lib |= (fb & FB_ATTR_READONLY) != 0 ? kLibReadOnly : 0;
    lib |= (fb & FB_ATTR_ARCHIVE) != 0 ? kLibArchive : 0;
    lib |= (fb & FB_ATTR_ENCRYPTED) != 0 ? kLibEncrypted : 0;
    return lib;
}

uint32_t ParseStreamInfo(const uint8_t* buffer, uint64_t length, const String& fullPath,
                         StringList* out) {
    if (out == nullptr || (buffer == nullptr && length != 0)) {
        return api::kFbInvalidPointer;
    }
    out->clear();
    uint64_t walk = 0;
    while (walk + kStreamEntryHeader <= length) {
        const uint8_t* entry = buffer + walk;
        const uint32_t next = load32(entry + kStreamEntryNext);
        const uint32_t nameBytes = load32(entry + kStreamEntryNameLength);
        if (nameBytes > length - walk - kStreamEntryHeader) {
            out->clear();
            return api::kFbCorrupted;
        }
        const bool named = (entry[kStreamEntryKind] & 1) != 0 &&
                           load32(entry + kStreamEntryType) == kDataAttributeType;
        if (named && nameBytes >= 2) {
            std::vector<uint16_t> units(nameBytes / 2 + 1, 0);
            for (size_t i = 0; i < nameBytes / 2; ++i) {
                units[i] = load16(entry + kStreamEntryHeader + 2 * i);
            }
            const String name = String::fromUTF16(units.data());
            if (!name.empty()) {
                out->push_back(fullPath + kAltStreamMarker + ":" + name + ":$DATA");
            }
        }
        if (next == 0) {
            break;
        }
        // Entries only go forward, past their own header.
        if (next < kStreamEntryHeader) {
            out->clear();
            return api::kFbCorrupted;
        }
        walk += next;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CVOZFSObject

int32_t CVOZFSObject::ms_VOZDInitCount = 0;

bool CVOZFSObject::Initialize() {
    const bool running = ms_VOZDInitCount > 0;
    ++ms_VOZDInitCount;
    if (running) {
        return true;
    }
    return VOZDInit(&getRWBlockType) == 0;
}

void CVOZFSObject::UnInitialize() {
    DropLibraryUse();
}

void CVOZFSObject::AddLibraryUse() {
    if (ms_VOZDInitCount++ == 0) {
        (void)VOZDInit(&getRWBlockType);
    }
}

void CVOZFSObject::DropLibraryUse() {
    if (ms_VOZDInitCount <= 0) {
        return;
    }
    // The device cache's volumes are the library's: while storages keep
    // some, the library stays up (the last storage empties the cache).
    if (--ms_VOZDInitCount == 0 && g_RWBlockCache.size() == 0) {
        VOZDDone(false);
    }
}

CVOZFSObject::CVOZFSObject(IStorage* storage, api::IDeviceRWBlock* device, const String& volumePart)
    : m_storage(storage), m_device(device), m_volumePart(volumePart) {
    m_info.size = 0;
    AddLibraryUse();
}

CVOZFSObject::~CVOZFSObject() {
    m_include.Reset();
    m_exclude.Reset();
    // The storage may be the last one, emptying the device cache: before
    // the library goes.
    m_storage.Reset();
    DropLibraryUse();
}

void CVOZFSObject::ClearFileInfo() {
    FB::ClearFileInfo(&m_info);
    m_info.originFlags = 0;
}

uint32_t CVOZFSObject::CommonSetPath(const String& path) {
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed)) {
        return api::kFbBadPath;
    }
    return internalSetPath(parsed, false);
}

uint32_t CVOZFSObject::internalSetPath(const FB_PATH_INFO& record, bool unslashify) {
    String inVolume = record.relativePath.empty() ? String("/") : record.relativePath;
    if (hasDotComponent(inVolume)) {
        return api::kFbBadPath;
    }
    if (unslashify && inVolume.size() > 1 && endsWithSeparator(inVolume)) {
        inVolume.pop_back();
    }
    m_path = inVolume;
    m_pathInfo = record;
    ClearFileInfo();
    return 0;
}

String CVOZFSObject::CommonGetPublicPath() const {
    return m_volumePart.size() < 3 ? String(m_volumePart + m_path) : m_path;
}

bool CVOZFSObject::PathExists(const String& path) const {
    if (m_device == nullptr) {
        return false;
    }
    VOZD::FileInfo lib{};
    return VOZDGetObjInfo(m_device, libraryForm(path).c_str(), &lib) == 0;
}

bool CVOZFSObject::CommonExists() const {
    return PathExists(m_path);
}

uint32_t CVOZFSObject::RecordInfoFailure(uint32_t code) {
    SetErrCode(code);
    SetErrDescription(messageWith(kMsgPathFailed, kPathFailedText, m_pathInfo.relativePath));
    return code;
}

uint32_t CVOZFSObject::CommonGetInfo(FILE_INFO* info) {
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    if (CacheValid()) {
        *info = m_info;
        return 0;
    }
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    VOZD::FileInfo lib{};
    const uint32_t result =
        VOZDErrorToFBError(VOZDGetObjInfo(m_device, libraryForm(m_path).c_str(), &lib));
    info->status = result;
    info->path = CommonGetPath();
    info->pathInVolume = m_pathInfo.relativePath;
    info->volumePart = m_pathInfo.volumeSpec;
    if (result != 0) {
        return result;
    }
    infoToFbInfo(lib, info);
    info->originFlags = m_originFlags;
    m_flags |= kObjInfoLoaded;
    if ((info->attributes & FB_ATTR_ENCRYPTED) != 0) {
        m_flags |= kObjEncrypted;
    }
    return 0;
}

uint32_t CVOZFSObject::CommonSetInfo(const FILE_INFO* info) {
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    if (m_pathInfo.isRoot != 0 || m_path.size() <= 1) {
        return 0;
    }
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    ClearFileInfo();
    m_originFlags = info->originFlags;
    const String path = libraryForm(m_path);
    const uint32_t set =
        VOZDSetFileAttributes(m_device, path.c_str(), FbAttributesToVOZD(info->attributes));
    if (set != 0) {
        return VOZDErrorToFBError(set);
    }
    return VOZDErrorToFBError(VOZDSetTimes(m_device, path.c_str(), info->creationTime,
                                           info->accessTime, info->modificationTime));
}

uint32_t CVOZFSObject::CommonGetVolumeInfo(VOLUME_INFO* info) {
    return CheckVolumeInfo(info);
}

uint32_t CVOZFSObject::CommonSetMasks(CComplexMask* include, CComplexMask* exclude,
                                      const String& path) {
    m_include = include;
    m_exclude = exclude;
    m_flags &= ~kObjExcluded;
    if (!CommonTestMask(path)) {
        m_flags |= kObjExcluded;
    }
    return 0;
}

bool CVOZFSObject::CommonTestMask(const String& path) const {
    if (!m_include || !m_exclude) {
        return true;
    }
    const uint32_t answer = m_include->MatchPath(path);
    if (answer == kMaskMatch) {
        return true;
    }
    return answer == kMaskEmptyInclude && m_exclude->MatchPath(path) == kMaskNoMatch;
}

uint32_t CVOZFSObject::CommonEmbedFileInfo(const FILE_INFO* info, const String& path) {
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    m_info = *info;
    m_info.path = path;
    m_info.volumePart = m_pathInfo.volumeSpec;
    m_info.pathInVolume = m_pathInfo.relativePath;
    m_flags |= kObjInfoLoaded;
    if ((info->attributes & FB_ATTR_ENCRYPTED) != 0) {
        m_flags |= kObjEncrypted;
    }
    return 0;
}

uint32_t CVOZFSObject::CommonNewEnum(const String& listedPath, uint32_t flags,
                                     IFileSystemEnum** out) {
    const uint32_t listed = storageListing(m_storage, listedPath, out);
    if (listed != kFbNoEnumeration) {
        return listed;
    }
    return CreateInstance<CVOZDEnumImpl>(IID_IFileSystemEnum, reinterpret_cast<void**>(out),
                                         m_storage.get(), m_device, m_path, m_include.get(),
                                         m_exclude.get(), m_volumePart, flags);
}

// ---------------------------------------------------------------------------
// CVOZFile

CVOZFile::CVOZFile(IStorage* storage, api::IDeviceRWBlock* device, const String& volumePart)
    : CVOZFSObject(storage, device, volumePart) {}

CVOZFile::~CVOZFile() {
    CloseHandle();
}

void CVOZFile::CloseHandle() {
    if (m_handle != nullptr) {
        bool stillOpen = false;
        (void)VOZDCloseFile(m_handle, &stillOpen);
        if (stillOpen) {
            // Closed again once; a second failure leaves it to the library.
            (void)VOZDCloseFile(m_handle, &stillOpen);
        }
        m_handle = nullptr;
    }
    m_streamRequest.reset();
    m_streamRequestSize = 0;
    m_streamInfo.reset();
    m_streamInfoSize = 0;
    m_streamInfoLength = 0;
}

uint32_t CVOZFile::SetPath(const String& path, IPropertyBag*) {
    CloseHandle();
    m_fullPath = path;
    const size_t marker = path.find(kAltStreamMarker);
    if (marker == String::npos) {
        m_isStream = false;
        m_publicStreamPath.clear();
        return CommonSetPath(path);
    }
    const uint32_t base = CommonSetPath(String(path.substr(0, marker)));
    if (base != 0) {
        return base;
    }
    m_isStream = true;
    FB_PATH_INFO whole;
    if (FBPathParse(path, &whole)) {
        m_pathInfo = whole;
    }
    const String from = m_pathInfo.kind == FB_PATH_DRIVE ? path : String(m_pathInfo.relativePath);
    String visible = from;
    const size_t at = visible.find(kAltStreamMarker);
    if (at != String::npos) {
        const size_t colon = visible.find(':', at);
        visible.erase(at, (colon == String::npos ? visible.size() : colon) - at);
    }
    m_publicStreamPath = visible;
    return 0;
}

String CVOZFile::GetPath() {
    return m_isStream ? m_fullPath : CommonGetPath();
}

String CVOZFile::GetPublicPath() {
    return m_isStream ? m_publicStreamPath : CommonGetPublicPath();
}

uint32_t CVOZFile::GetInfo(FILE_INFO* info) {
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    if (CacheValid()) {
        *info = m_info;
        return 0;
    }
    if (!m_isStream) {
        // A failed read is not cached: every later call reports it again.
        const uint32_t result = CommonGetInfo(info);
        if (result != 0) {
            return RecordInfoFailure(result);
        }
        m_info = *info;
        return 0;
    }
    m_flags |= kObjStream;
    FILE_INFO base;
    const uint32_t result = CommonGetInfo(&base);
    if (result != 0) {
        return RecordInfoFailure(result);
    }
    FILE_INFO stream;
    stream.path = GetPath();
    stream.attributes = FB_ATTR_STREAM;
    stream.linkCount = 1;
    stream.creationTime = base.creationTime;
    stream.modificationTime = base.modificationTime;
    stream.accessTime = base.accessTime;
    stream.volumePart = base.volumePart;
    stream.pathInVolume = base.pathInVolume;
    stream.originFlags = base.originFlags;
    m_info = stream;
    *info = stream;
    return 0;
}

uint32_t CVOZFile::SetInfo(const FILE_INFO* info, bool apply) {
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    if (!apply) {
        m_originFlags = info->originFlags;
        return 0;
    }
    if (m_isStream) {
        return api::kFbNotSupported;
    }
    if ((info->attributes & FB_ATTR_COMPRESSED) != 0) {
        const uint32_t compressed = ApplyCompression();
        if (compressed != 0) {
            SetErrCode(compressed);
            SetErrDescription(
                messageWith(kMsgCompressFailed, kCompressFailedText, m_pathInfo.relativePath));
            return compressed;
        }
    }
    return CommonSetInfo(info);
}

uint32_t CVOZFile::ApplyCompression() {
    if (m_handle != nullptr) {
        return api::kFbNotSupported;
    }
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    CVOZDFile* file = VOZDOpenFile(m_device, libraryForm(m_path).c_str(), "br");
    if (file == nullptr) {
        const uint32_t error = VOZDGetLastError();
        return error != 0 ? VOZDErrorToFBError(error) : 0;
    }
    uint8_t input[kCompressionInputSize] = {};
    const uint64_t object = reinterpret_cast<uintptr_t>(VOZDGetInternalHandleEx(file));
    store64(input, object);
    store32(input + 16, 1);
    size_t returned = 0;
    // The file system answers for itself; a volume without compression
    // keeps the file as it is.
    (void)VOZDFsIoControl(m_device, kIoSetCompression, input, sizeof input, nullptr, 0, &returned);
    bool stillOpen = false;
    const uint32_t closed = VOZDCloseFile(file, &stillOpen);
    if (stillOpen) {
        (void)VOZDCloseFile(file, &stillOpen);
    }
    return VOZDErrorToFBError(closed);
}

uint32_t CVOZFile::NewEnum(uint32_t flags, IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if ((flags & kEnumStreams) != 0) {
        if (!m_storage) {
            return api::kFbUnexpected;
        }
        return m_storage->GetStringListEnum(m_streams, flags, out);
    }
    return CommonNewEnum(GetPath(), flags, out);
}

uint32_t CVOZFile::GetACL(String* text) {
    if (text == nullptr) {
        return api::kFbInvalidPointer;
    }
    *text = m_acl;
    return 0;
}

uint32_t CVOZFile::SetACL(const String& text) {
    m_acl = text;
    m_aclLength = text.size();
    return 0;
}

uint32_t CVOZFile::SetNtACL(const uint8_t* data, uint32_t length) {
    if (length > kMaxDescriptor) {
        return api::kFbCorrupted;
    }
    if (data == nullptr || length == 0) {
        m_descriptor.reset();
        m_descriptorLength = 0;
        return 0;
    }
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
    if (!copy) {
        return api::kFbNoMemory;
    }
    std::memcpy(copy.get(), data, length);
    m_descriptor = std::move(copy);
    m_descriptorLength = length;
    return 0;
}

uint32_t CVOZFile::GetNtACL(const uint8_t** data, uint32_t* length) {
    if (data == nullptr || length == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (m_descriptorLength != 0) {
        *data = m_descriptor.get();
        *length = m_descriptorLength;
    }
    return 0;
}

uint32_t CVOZFile::Create(uint32_t, uint32_t flags) {
    CloseHandle();
    if (m_path.empty()) {
        return api::kFbNoName;
    }
    const uint32_t mode = flags & kCreateModeMask;
    if (mode != kCreateReplace && mode != kCreateNew) {
        return api::kFbInvalidArg;
    }
    // A stream is never made through its base file, which "w" would empty.
    if (m_isStream) {
        return api::kFbNotSupported;
    }
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (mode == kCreateNew && PathExists(m_path)) {
        return api::kFbFileExists;
    }
    m_created = 1;
    if ((flags & kCreateMakeParents) != 0) {
        CVOZDir* parent = new (std::nothrow) CVOZDir(m_storage.get(), m_device, m_volumePart);
        if (parent == nullptr) {
            return api::kFbNoMemory;
        }
        CSmartPtr<IDirectory> holder(static_cast<IDirectory*>(parent));
        uint32_t r =
            parent->SetPath(m_volumePart + FBPathGetParentPath(libraryForm(m_path)), nullptr);
        if (r == 0) {
            r = parent->MakeDir(String());
        }
        if (r != 0) {
            return r;
        }
    }
    ClearFileInfo();
    m_handle = VOZDOpenFile(m_device, libraryForm(m_path).c_str(), "bw+");
    if (m_handle == nullptr) {
        return VOZDErrorToFBError(VOZDGetLastError());
    }
    return 0;
}

uint32_t CVOZFile::Open(ACCESS_MODE mode, uint32_t) {
    CloseHandle();
    if (m_path.empty()) {
        return api::kFbNoName;
    }
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    // A stream is read through its base file only.
    const bool write = (mode & 1) != 0 && !m_isStream;
    m_handle = VOZDOpenFile(m_device, libraryForm(m_path).c_str(), write ? "br+" : "br");
    if (m_handle == nullptr) {
        const uint32_t error = VOZDGetLastError();
        return error != 0 ? error : api::kFbCannotOpenFile;
    }
    if (mode == kAccessReadForBackup && !m_isStream) {
        uint32_t r = LoadSecurityDescriptor();
        if (r == 0) {
            r = LoadStreamList();
        }
        if (r != 0) {
            return r;
        }
    } else if (mode == kAccessRead && m_isStream) {
        return BuildStreamRequest();
    }
    return 0;
}

uint32_t CVOZFile::LoadSecurityDescriptor() {
    uint32_t room = kVozdSecurityBufferSize;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<uint8_t> buffer(room, 0);
        size_t returned = 0;
        const uint32_t r =
            VOZDGetSecurityDescr(m_device, m_handle, buffer.data(), buffer.size(), &returned);
        const uint32_t length = load32(buffer.data() + 4);
        if (r == api::kErrMoreData && attempt == 0) {
            // Grown once to what the file system says, within a
            // descriptor's own limit.
            if (length == 0 || length > kMaxDescriptor) {
                return api::kFbCorrupted;
            }
            room = length + 8;
            continue;
        }
        if (r != 0) {
            // The file opens without one; the caller can still see why.
            SetErrCode(VOZDErrorToFBError(r));
            return 0;
        }
        // The descriptor lies inside both the buffer and what was returned.
        if (length > room - 8 || (returned != 0 && (returned < 8 || length > returned - 8))) {
            return api::kFbCorrupted;
        }
        return SetNtACL(buffer.data() + 8, length);
    }
    return api::kFbCorrupted;
}

uint32_t CVOZFile::LoadStreamList() {
    if (!m_streamInfo) {
        m_streamInfoSize = kVozdStreamInfoSize;
        m_streamInfo.reset(new (std::nothrow) uint8_t[m_streamInfoSize]);
        if (!m_streamInfo) {
            return api::kFbNoMemory;
        }
    }
    size_t returned = 0;
    for (;;) {
        std::memset(m_streamInfo.get(), 0, m_streamInfoSize);
        const uint32_t r =
            VOZDGetStreamInfo(m_device, m_handle, m_streamInfo.get(), m_streamInfoSize, &returned);
        if (r == api::kErrMoreData) {
            if (m_streamInfoSize >= kVozdStreamInfoMax) {
                return api::kFbCorrupted;
            }
            m_streamInfoSize *= 2;
            m_streamInfo.reset(new (std::nothrow) uint8_t[m_streamInfoSize]);
            if (!m_streamInfo) {
                return api::kFbNoMemory;
            }
            continue;
        }
        if (r == api::kErrNotSupported) {
            m_streams.clear();
            m_streamInfoLength = 0;
            return 0;
        }
        if (r != 0) {
            return r;
        }
        break;
    }
    if (returned > m_streamInfoSize) {
        return api::kFbCorrupted;
    }
    m_streamInfoLength = returned;
    m_streamWalk = 0;
    const uint32_t parsed =
        ParseStreamInfo(m_streamInfo.get(), m_streamInfoLength, m_fullPath, &m_streams);
    if (parsed != 0) {
        return parsed;
    }
    if (!m_streams.empty()) {
        if (!CacheValid()) {
            FILE_INFO info;
            if (CommonGetInfo(&info) == 0) {
                m_info = info;
            }
        }
        if (CacheValid()) {
            m_info.attributes |= FB_ATTR_HAS_STREAMS;
        }
    }
    return 0;
}

uint32_t CVOZFile::BuildStreamRequest() {
    const size_t marker = m_fullPath.find(kAltStreamMarker);
    if (marker == String::npos) {
        return api::kFbBadPath;
    }
    const size_t first = m_fullPath.find(':', marker);
    if (first == String::npos) {
        return api::kFbBadPath;
    }
    const size_t second = m_fullPath.find(':', first + 1);
    const String name(m_fullPath.substr(
        first + 1, (second == String::npos ? m_fullPath.size() : second) - first - 1));
    const std::vector<uint16_t> units = toUtf16(name);
    const size_t bytes = units.size() * 2;
    if (bytes == 0 || bytes > 510) {
        return api::kFbBadPath;
    }
    m_streamRequestSize = uint32_t(kStreamRequestHeader + bytes);
    m_streamRequest.reset(new (std::nothrow) uint8_t[m_streamRequestSize]);
    if (!m_streamRequest) {
        m_streamRequestSize = 0;
        return api::kFbNoMemory;
    }
    uint8_t* r = m_streamRequest.get();
    std::memset(r, 0, m_streamRequestSize);
    store32(r + kStreamRequestType, kDataAttributeType);
    store16(r + kStreamRequestNameLength, uint16_t(bytes));
    std::memcpy(r + kStreamRequestHeader, units.data(), bytes);
    return 0;
}

uint32_t CVOZFile::Close() {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    bool stillOpen = false;
    const uint32_t r = VOZDCloseFile(m_handle, &stillOpen);
    if (r != 0 && stillOpen) {
        return VOZDErrorToFBError(r);
    }
    m_handle = nullptr;
    CloseHandle();
    return VOZDErrorToFBError(r);
}

uint32_t CVOZFile::Read(void* buffer, uint32_t* length, uint64_t position) {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    if (buffer == nullptr || length == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (*length == 0) {
        return api::kFbInvalidArg;
    }
    if (position != kCurrentPosition) {
        return api::kFbNotImplemented;
    }
    size_t done = 0;
    uint32_t r = 0;
    if (m_isStream) {
        if (!m_streamRequest) {
            return api::kFbCannotOpenFile;
        }
        r = VOZDReadAltStream(m_device, m_handle, m_streamRequest.get(), m_streamRequestSize,
                              buffer, *length, &done);
        if (done > *length) {
            return api::kFbCorrupted;
        }
        if (r == 0) {
            uint64_t offset = 0;
            std::memcpy(&offset, m_streamRequest.get() + kStreamRequestOffset, sizeof offset);
            store64(m_streamRequest.get() + kStreamRequestOffset, offset + done);
        }
    } else {
        r = VOZDReadFile(m_handle, buffer, *length, &done);
        if (done > *length) {
            return api::kFbCorrupted;
        }
    }
    if (r != 0) {
        return VOZDErrorToFBError(r);
    }
    *length = uint32_t(done);
    return 0;
}

uint32_t CVOZFile::LogicalRead(void* buffer, uint32_t length, uint32_t* count) {
    if (count != nullptr && length == 0) {
        *count = 0x10000;
        return 0;
    }
    uint32_t n = length;
    const uint32_t r = Read(buffer, &n, kCurrentPosition);
    if (count != nullptr) {
        *count = r == 0 ? n : 0;
    }
    return r;
}

uint32_t CVOZFile::Write(const void* buffer, uint32_t* length, uint64_t position) {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    if (buffer == nullptr || length == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (*length == 0) {
        return api::kFbInvalidArg;
    }
    if (position != kCurrentPosition) {
        return api::kFbNotImplemented;
    }
    if (m_isStream) {
        return api::kFbNotSupported;
    }
    ClearFileInfo();
    size_t done = 0;
    const uint32_t r = VOZDWriteFile(m_handle, buffer, *length, &done);
    *length = uint32_t(done <= *length ? done : *length);
    if (r == 0 && done < *length) {
        // A short write without an error is a full volume.
        return api::kFbDiskFull;
    }
    return VOZDErrorToFBError(r);
}

uint32_t CVOZFile::GetPosition(uint64_t* position) {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    if (position == nullptr) {
        return api::kFbInvalidPointer;
    }
    return VOZDErrorToFBError(VOZDGetFilePointer(m_handle, position));
}

uint32_t CVOZFile::SetPosition(uint64_t position) {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    if (position > uint64_t(INT64_MAX)) {
        return api::kFbInvalidArg;
    }
    return VOZDErrorToFBError(VOZDSetFilePointer(m_handle, int64_t(position), kVozdSeekAbsolute));
}

uint32_t CVOZFile::GetSize(uint64_t* size) {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    if (size == nullptr) {
        return api::kFbInvalidPointer;
    }
    return VOZDErrorToFBError(VOZDGetFileSize(m_handle, size));
}

uint32_t CVOZFile::GetMaxSize(uint64_t* size) {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    if (size == nullptr) {
        return api::kFbInvalidPointer;
    }
    *size = VOZDGetMaxFileSize(m_handle);
    return 0;
}

uint32_t CVOZFile::Flush() {
    if (m_handle == nullptr) {
        return api::kFbCannotOpenFile;
    }
    return VOZDErrorToFBError(VOZDFFlush(m_handle));
}

uint32_t CVOZFile::Delete() {
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (m_isStream) {
        return api::kFbNotSupported;
    }
    CloseHandle();
    const uint32_t r = VOZDDeleteFile(m_device, libraryForm(m_path).c_str());
    // A missing file counts as deleted.
    if (r != 0 && r != api::kErrNotFound) {
        return VOZDErrorToFBError(r);
    }
    ClearFileInfo();
    return 0;
}

// ---------------------------------------------------------------------------
// CVOZDir

CVOZDir::CVOZDir(IStorage* storage, api::IDeviceRWBlock* device, const String& volumePart)
    : CVOZFSObject(storage, device, volumePart) {}

uint32_t CVOZDir::SetPath(const String& path, IPropertyBag*) {
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed)) {
        return api::kFbBadPath;
    }
    return internalSetPath(parsed, parsed.isRoot == 0);
}

String CVOZDir::GetPath() {
    String path = CommonGetPath();
    if (!endsWithSeparator(path)) {
        path += "/";
    }
    return path;
}

String CVOZDir::GetPublicPath() {
    String path = CommonGetPublicPath();
    if (!endsWithSeparator(path)) {
        path += "/";
    }
    return path;
}

uint32_t CVOZDir::GetInfo(FILE_INFO* info) {
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    if (CacheValid()) {
        *info = m_info;
        return 0;
    }
    const uint32_t result = CommonGetInfo(info);
    if (result != 0) {
        return RecordInfoFailure(result);
    }
    info->path = GetPath();
    m_info = *info;
    return 0;
}

uint32_t CVOZDir::SetInfo(const FILE_INFO* info, bool) {
    return CommonSetInfo(info);
}

uint32_t CVOZDir::NewEnum(uint32_t flags, IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    return CommonNewEnum(GetPath(), flags, out);
}

uint32_t CVOZDir::GetACL(String* text) {
    if (text == nullptr) {
        return api::kFbInvalidPointer;
    }
    text->clear();
    return 0;
}

uint32_t CVOZDir::MakeDir(const String& name) {
    String path = m_path;
    if (!name.empty()) {
        if (!endsWithSeparator(path)) {
            path += "/";
        }
        path += name;
    }
    if (path.size() > 1 && endsWithSeparator(path)) {
        path.pop_back();
    }
    ClearFileInfo();
    return RecursiveCreateDir(m_volumePart + path);
}

uint32_t CVOZDir::RecursiveCreateDir(const String& fullPath) {
    if (fullPath.empty()) {
        return 0;
    }
    FB_PATH_INFO parsed;
    if (!FBPathParse(fullPath, &parsed)) {
        return api::kFbBadPath;
    }
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    String target = libraryForm(parsed.relativePath);
    if (hasDotComponent(target)) {
        return api::kFbBadPath;
    }
    if (target.size() > 1 && endsWithSeparator(target)) {
        target.pop_back();
    }
    // The missing folders from the deepest up, then made from the top.
    std::vector<String> missing;
    for (String at = target;;) {
        VOZD::FileInfo lib{};
        if (VOZDGetObjInfo(m_device, at.c_str(), &lib) == 0) {
            if ((lib.attributes & kLibDirectory) == 0) {
                return api::kFbFileExists;
            }
            break;
        }
        if (at.size() <= 1) {
            return api::kFbNoTargetVolume;
        }
        missing.push_back(at);
        String parent = FBPathGetParentPath(at);
        if (parent.size() > 1 && endsWithSeparator(parent)) {
            parent.pop_back();
        }
        if (parent == at) {
            break;
        }
        at = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const uint32_t r = VOZDCreateDir(m_device, it->c_str());
        if (r != 0 && r != api::kErrExists) {
            return VOZDErrorToFBError(r);
        }
    }
    return 0;
}

namespace {

// Removes the folder `path` with everything below it. The depth is the
// volume's folder depth.
uint32_t removeTree(api::IDeviceRWBlock* device, const String& path) {
    for (;;) {
        String mask = path;
        if (!endsWithSeparator(mask)) {
            mask += "/";
        }
        mask += "*";
        // One entry at a time, the search ended before it is removed: a
        // search never runs over entries that go.
        VOZD::FileInfo entry{};
        VOZDFindHandle* search = nullptr;
        uint32_t r = VOZDFindFirst(device, mask.c_str(), &entry, &search);
        String child;
        bool folder = false;
        while (r == 0) {
            const String name = entryName(entry);
            if (name != "." && name != ".." && !name.empty()) {
                child = (endsWithSeparator(path) ? path : String(path + "/")) + name;
                folder = (entry.attributes & kLibDirectory) != 0;
                break;
            }
            r = VOZDFindNext(mask.c_str(), search, &entry);
        }
        if (search != nullptr) {
            VOZDFindClose(search);
        }
        if (child.empty()) {
            break;
        }
        r = folder ? removeTree(device, child) : VOZDDeleteFile(device, child.c_str());
        if (r != 0) {
            return r;
        }
    }
    return VOZDDeleteDir(device, path.c_str());
}

}  // namespace

uint32_t CVOZDir::Delete(const String& name) {
    if (m_device == nullptr) {
        return api::kFbInvalidPointer;
    }
    String target = m_path;
    if (!endsWithSeparator(target)) {
        target += "/";
    }
    target += name;
    target = libraryForm(target);
    if (target.size() > 1 && endsWithSeparator(target)) {
        target.pop_back();
    }
    if (hasDotComponent(target)) {
        return api::kFbBadPath;
    }
    // The volume's root stays.
    if (target.size() <= 1) {
        return api::kFbAccessDenied;
    }
    VOZD::FileInfo lib{};
    uint32_t r = VOZDGetObjInfo(m_device, target.c_str(), &lib);
    if (r != 0) {
        return VOZDErrorToFBError(r);
    }
    r = (lib.attributes & kLibDirectory) != 0 ? removeTree(m_device, target)
                                              : VOZDDeleteFile(m_device, target.c_str());
    if (r == 0) {
        ClearFileInfo();
    }
    return VOZDErrorToFBError(r);
}

// ---------------------------------------------------------------------------
// CVOZDEnumImpl

CVOZDEnumImpl::CVOZDEnumImpl(IStorage* storage, api::IDeviceRWBlock* device,
                             const String& directory, CComplexMask* include, CComplexMask* exclude,
                             const String& volumePart, uint32_t flags)
    : m_storage(storage),
      m_device(device),
      m_directory(directory),
      m_volumePart(volumePart),
      m_flags(flags),
      m_include(include),
      m_exclude(exclude) {
    CVOZFSObject::AddLibraryUse();
}

CVOZDEnumImpl::~CVOZDEnumImpl() {
    CloseFind();
    m_include.Reset();
    m_exclude.Reset();
    m_storage.Reset();
    CVOZFSObject::DropLibraryUse();
}

void CVOZDEnumImpl::CloseFind() {
    if (m_search != nullptr) {
        VOZDFindClose(m_search);
        m_search = nullptr;
    }
}

uint32_t CVOZDEnumImpl::Reset() {
    CloseFind();
    return 0;
}

uint32_t CVOZDEnumImpl::GetNext(IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    return GetNextFile(out);
}

uint32_t CVOZDEnumImpl::GetNextFile(IFileSystemObject** out) {
    if (m_device == nullptr || !m_storage) {
        return api::kFbInvalidPointer;
    }
    String folder = libraryForm(m_directory);
    if (!endsWithSeparator(folder)) {
        folder += "/";
    }
    const String mask = folder + "*";
    VOZD::FileInfo entry{};
    for (;;) {
        uint32_t r = 0;
        if (m_search == nullptr) {
            r = VOZDFindFirst(m_device, mask.c_str(), &entry, &m_search);
            if (r == api::kErrNotFound) {
                // An empty folder and a missing one answer alike: which one
                // it is decides between the end and an error.
                VOZD::FileInfo self{};
                return VOZDGetObjInfo(m_device,
                                      folder.size() > 1
                                          ? folder.substr(0, folder.size() - 1).c_str()
                                          : folder.c_str(),
                                      &self) == 0
                           ? api::kFbNoMoreElements
                           : api::kFbNotFound;
            }
            if (r == 0 && m_search == nullptr) {
                const uint32_t last = VOZDGetLastError();
                if (last == api::kErrNotFound) {
                    return api::kFbNotFound;
                }
                if (last != 0) {
                    return VOZDErrorToFBError(last);
                }
            }
        } else {
            r = VOZDFindNext(mask.c_str(), m_search, &entry);
            if (r == api::kErrNotFound) {
                return api::kFbNoMoreElements;
            }
        }
        if (r != 0) {
            return VOZDErrorToFBError(r);
        }
        const String name = entryName(entry);
        if (name.empty() || name == "." || name == "..") {
            if (m_search == nullptr) {
                return api::kFbNoMoreElements;
            }
            continue;
        }
        const bool isFolder = (entry.attributes & kLibDirectory) != 0;
        const String child = m_volumePart + folder + name + (isFolder ? "/" : "");
        CSmartPtr<IFileSystemObject> object;
        r = m_storage->BindToFSObject(child, &object);
        if (r != 0) {
            return r;
        }
        FILE_INFO info;
        infoToFbInfo(entry, &info);
        object->EmbedFileInfo(&info);
        if ((m_flags & kEnumNoMasks) == 0) {
            object->SetMasks(m_include.get(), m_exclude.get());
        }
        *out = object.Detach();
        return 0;
    }
}

// ---------------------------------------------------------------------------

uint32_t CreateVOZFSObject(IStorage* storage, api::IDeviceRWBlock* device, const String& path,
                           IPropertyBag* bag, IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed)) {
        return api::kFbBadPath;
    }
    CSmartPtr<IFileSystemObject> object;
    const bool folder = path.find(kAltStreamMarker) == String::npos &&
                        FBPathIsDirectory(FBPathConvertSeparators(path, FB_SEPARATOR_SLASH));
    if (folder) {
        CVOZDir* dir = new (std::nothrow) CVOZDir(storage, device, parsed.volumeSpec);
        if (dir == nullptr) {
            return api::kFbNoMemory;
        }
        object = static_cast<IDirectory*>(dir);
    } else {
        CVOZFile* file = new (std::nothrow) CVOZFile(storage, device, parsed.volumeSpec);
        if (file == nullptr) {
            return api::kFbNoMemory;
        }
        object = static_cast<IFile*>(file);
    }
    const uint32_t r = object->SetPath(path, bag);
    if (r != 0) {
        return r;
    }
    *out = object.Detach();
    return 0;
}

}  // namespace FB
