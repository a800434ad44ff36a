// What a stored file-level backup holds, its reference text and its row in
// the archive directory.
#include "fb/fb_arch_info.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fb/fbpath.h"

namespace FB {

namespace {

constexpr const char kMarker[] = "fbarch{";
constexpr size_t kMarkerLength = sizeof kMarker - 1;

void FreeArray(char**& items, uint32_t& count) {
    if (items != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            std::free(items[i]);
        }
        std::free(items);
    }
    items = nullptr;
    count = 0;
}

bool CopyArray(const StringList& from, char**& items, uint32_t& count) {
    FreeArray(items, count);
    if (from.empty()) {
        return true;
    }
    auto** copy = static_cast<char**>(std::calloc(from.size(), sizeof(char*)));
    if (copy == nullptr) {
        return false;
    }
    for (size_t i = 0; i < from.size(); ++i) {
        copy[i] = strdup(from[i].c_str());
        if (copy[i] == nullptr) {
            uint32_t made = uint32_t(i);
            FreeArray(copy, made);
            return false;
        }
    }
    items = copy;
    count = uint32_t(from.size());
    return true;
}

ArchiveDirectory::ARC_GUID Split(uint64_t id) {
    ArchiveDirectory::ARC_GUID g;
    g.low = uint32_t(id);
    g.high = uint32_t(id >> 32);
    return g;
}

bool PutGuid(uint64_t id, ArchiveDirectory::ARC_GUID& out) {
    const ArchiveDirectory::ARC_GUID g = Split(id);
    out.low = g.low;
    out.high = g.high;
    return id != 0;
}

}  // namespace

FB_ARCH_INFO::~FB_ARCH_INFO() {
    FreeArrays();
}

bool FB_ARCH_INFO::SetVolumes(const StringList& items) {
    return CopyArray(items, volumes, volumeCount);
}

bool FB_ARCH_INFO::SetWorkingSet(const StringList& items) {
    return CopyArray(items, workingSet, workingSetCount);
}

void FB_ARCH_INFO::FreeArrays() {
    FreeArray(volumes, volumeCount);
    FreeArray(workingSet, workingSetCount);
}

FB_ARCH_INFO* NewFBArchInfo() {
    return new (std::nothrow) FB_ARCH_INFO;
}

void FreeFBArchInfo(FB_ARCH_INFO* info) {
    delete info;
}

size_t CFileLevelBackupInfoHelper::Describe(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    if (m_info == nullptr) {
        return 0;
    }
    const uint32_t flags = (m_info->parentArchiveType & 0xFFFFu) | (m_info->passwordType << 16);
    const int n = std::snprintf(buffer, size, "fbarch{%08x,%08x,%08x,%016" PRIx64 ",%s}", flags,
                                uint32_t(m_info->compressionLevel), m_info->splitSize,
                                m_info->totalSize, m_info->parentArchivePath.c_str());
    // A cut text would read back as another path: none at all instead.
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return size_t(n);
}

int CFileLevelBackupInfoHelper::Read(const char* text) const {
    if (m_info == nullptr || text == nullptr) {
        return 0;
    }
    const char* start = std::strstr(text, kMarker);
    if (start == nullptr) {
        return 0;
    }
    unsigned int flags = 0, level = 0xFFFFFFFFu, split = 0;
    unsigned long long total = 0;
    int n = std::sscanf(start, "fbarch{%8x,%8x,%8x,%16llx,", &flags, &level, &split, &total);
    if (n <= 0) {
        return 0;
    }
    m_info->parentArchiveType = flags & 0xFFFFu;
    m_info->passwordType = flags >> 16;
    m_info->compressionLevel = int32_t(uint32_t(level));
    m_info->splitSize = split;
    m_info->totalSize = total;

    const size_t fixed = LengthOfFixedPartDescr();
    const size_t length = std::strlen(start);
    const char* close = std::strrchr(start, '}');
    if (length > fixed && close != nullptr && close >= start + fixed) {
        const size_t span = size_t(close - (start + fixed));
        // One character is no path; a longer one than a directory field
        // holds was not made here and is left alone rather than cut.
        if (span >= 2 && span <= kMaxReadPath) {
            m_info->parentArchivePath = String(start + fixed, span);
        }
    }
    return n;
}

size_t CFileLevelBackupInfoHelper::LengthOfFixedPartDescr() {
    const int n =
        std::snprintf(nullptr, 0, "fbarch{%08lx,%08lx,%08lx,%16llx,", 1ul, 2ul, 3ul, 4ull);
    return n > 0 ? size_t(n) : 0;
}

bool CFileLevelBackupInfoHelper::Guid(ArchiveDirectory::ARC_GUID& out) const {
    return m_info != nullptr && PutGuid(m_info->archiveId, out);
}

bool CFileLevelBackupInfoHelper::ParentGuid(ArchiveDirectory::ARC_GUID& out) const {
    return m_info != nullptr && PutGuid(m_info->parentArchiveId, out);
}

bool CFileLevelBackupInfoHelper::BaseGuid(ArchiveDirectory::ARC_GUID& out) const {
    return m_info != nullptr && PutGuid(m_info->baseArchiveId, out);
}

bool CFileLevelBackupInfoHelper::getGuid(const ArchiveDirectory::ARC_GUID& from,
                                         ArchiveDirectory::ARC_GUID& out) {
    out.low = from.low;
    out.high = from.high;
    return !from.isZero();
}

size_t CFileLevelBackupInfoHelper::UniqueIDString(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const uint64_t id = m_info != nullptr ? m_info->archiveId : 0;
    const int n = std::snprintf(buffer, size, "{%08x-%08x}", uint32_t(id), uint32_t(id >> 32));
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return size_t(n);
}

}  // namespace FB

namespace ArchiveDirectory {

FieldList& operator<<(FieldList& fields, const FB::FB_ARCH_INFO& info) {
    // The helper only reads through its pointer here.
    const FB::CFileLevelBackupInfoHelper helper(const_cast<FB::FB_ARCH_INFO*>(&info));
    fields.push_back(CTableField(ArchiveType, 7));
    ARC_GUID guid;
    if (helper.Guid(guid)) {
        fields.push_back(CTableField(ArchiveID, guid));
    }
    // The directory is a file anyone may read: no credentials in it.
    fields.push_back(CTableField(HostAddress, FB::FBCleanUserCredential(info.hostPart).c_str()));
    fields.push_back(CTableField(Location, FB::FBCleanUserCredential(info.location).c_str()));
    int64_t seconds = 0;
    if (info.creationTime != 0) {
        FB::DateToUnixTime(info.creationTime, &seconds, nullptr);
    }
    fields.push_back(CTableField(Created, int(int32_t(seconds))));
    char size[32];
    std::snprintf(size, sizeof size, "%" PRIu64, info.dataSize);
    fields.push_back(CTableField(Size, size));
    fields.push_back(CTableField(LongComment, info.comment.c_str()));

    FB::FB_ARCH_INFO shown;
    shown.parentArchiveType = info.parentArchiveType;
    shown.passwordType = info.passwordType;
    shown.compressionLevel = info.compressionLevel;
    shown.splitSize = info.splitSize;
    shown.totalSize = info.totalSize;
    shown.parentArchivePath = FB::FBCleanUserCredential(info.parentArchivePath);
    char text[FB::CFileLevelBackupInfoHelper::kDirectoryBuffer] = {};
    // Room for the "!" the directory keeps after the text.
    const size_t n = FB::CFileLevelBackupInfoHelper(&shown).Describe(text, sizeof text - 1);
    if (n != 0) {
        text[n] = '!';
        text[n + 1] = '\0';
        fields.push_back(CTableField(ArchiveFlags, text));
    }
    if (info.parentArchiveType != 0 && helper.ParentGuid(guid)) {
        fields.push_back(CTableField(BaseArchiveID, guid));
    }
    return fields;
}

int CTableRow::GetFileLevelBackupInfo(FB::FB_ARCH_INFO* info) const {
    const char* text =
        fieldIsEmpty(ArchiveFlags) ? fieldAsString(SourceDescription) : fieldAsString(ArchiveFlags);
    return FB::CFileLevelBackupInfoHelper(info).Read(text);
}

}  // namespace ArchiveDirectory
