#include "ini_manager.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "ntsearch_bootfiles.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr uint32_t kMsgUpdatingBootIni = 775;
constexpr size_t kPathSize = 1024;
constexpr const char* kIniName = "/BOOT.INI";
// The new text goes here first, and the old file stays here after.
constexpr const char* kNewName = "/BOOT.NEW";
constexpr const char* kBackupName = "/BOOT.BAK";

bool Blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool LineBreak(char c) {
    return c == '\r' || c == '\n';
}

struct FileDeleter {
    void operator()(CNAFile* f) const { delete f; }
};
using FilePtr = std::unique_ptr<CNAFile, FileDeleter>;

}  // namespace

CIniManager::CIniManager() = default;

CIniManager::~CIniManager() {
    std::free(m_text);
}

uint32_t CIniManager::Load(const char* text, uint32_t length) {
    if (m_text == nullptr) {
        m_text = static_cast<char*>(std::calloc(kCapacity, 1));
        if (m_text == nullptr) {
            return 1;
        }
    }
    m_capacity = kCapacity;
    std::memset(m_text, 0, kCapacity);
    m_length = 0;
    m_loadedLength = 0;
    m_modified = 0;
    if (length > kCapacity || (text == nullptr && length != 0)) {
        return 1;
    }
    if (length != 0) {
        std::memcpy(m_text, text, length);
    }
    m_length = length;
    m_loadedLength = length;
    if (length == 0) {
        return 0;
    }
    // Blanks at the end become one CR LF, written over them only.
    uint32_t last = length - 1;
    while (last > 0 && Blank(m_text[last])) {
        --last;
    }
    uint32_t at = last + 1;
    if (at < m_loadedLength) {
        m_text[at++] = '\r';
        if (at < m_loadedLength) {
            m_text[at++] = '\n';
        }
        m_length = at;
        std::memset(m_text + at, 0, m_loadedLength - at);
    }
    return 0;
}

uint32_t CIniManager::Init(CPartition* partition) {
    if (Load(nullptr, 0) != 0 || partition == nullptr) {
        return 1;
    }
    m_partition = partition;
    m_throughLibrary = partition->IsVozdRequired(1, 0) ? 1 : 0;
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(1, 0);
    if (block == nullptr) {
        return 1;
    }
    uint32_t result = 1;
    char path[kPathSize] = {};
    CNAFile* raw = nullptr;
    tbi_FindData info;
    if (CreateIniFile(int(m_throughLibrary), block, path, &raw)) {
        FilePtr file(raw);
        if (BI_EnumFiles(block, nullptr, info, kIniName, nullptr, false, nullptr) &&
            !(info.flags & kBiDirectory) && info.size <= kCapacity &&
            file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) == 0) {
            std::string bytes(size_t(info.size), '\0');
            if (info.size == 0 || file->ReadFileEx(bytes.data(), uint32_t(info.size), 0) == 0) {
                result = Load(bytes.data(), uint32_t(info.size));
            }
            file->CloseFile();
        }
    }
    partition->ReleaseVolumeRWBlock();
    return result;
}

bool CIniManager::PathOf(const char* name, char* path) {
    if (m_throughLibrary) {
        std::snprintf(path, kPathSize, "%s", name);
        return true;
    }
    char mount[kPathSize] = {};
    if (m_partition == nullptr || !m_partition->GetMountPathByPart(mount, 2)) {
        return false;
    }
    const size_t n = std::strlen(mount);
    const bool slash = n > 0 && mount[n - 1] == '/';
    return std::snprintf(path, kPathSize, "%s%s", mount, slash ? name + 1 : name) < int(kPathSize);
}

bool CIniManager::CreateIniFile(int throughLibrary, api::IDeviceRWBlock* block, char* path,
                                CNAFile** file) {
    if (path == nullptr || file == nullptr) {
        return false;
    }
    *file = nullptr;
    const uint32_t saved = m_throughLibrary;
    m_throughLibrary = throughLibrary != 0 ? 1 : 0;
    const bool named = PathOf(kIniName, path);
    m_throughLibrary = saved;
    if (!named) {
        return false;
    }
    *file = throughLibrary != 0 ? CreateVozdFile(block) : CreateArcFile();
    return *file != nullptr;
}

uint32_t CIniManager::SectionLength(uint32_t start) const {
    uint32_t p = start;
    for (;;) {
        while (p < m_length && m_text[p] != '\n') {
            ++p;
        }
        if (p >= m_length) {
            return m_length - start;
        }
        ++p;
        uint32_t q = p;
        while (q < m_length && Blank(m_text[q])) {
            ++q;
        }
        if (q < m_length && m_text[q] == '[') {
            return q - start;
        }
    }
}

void CIniManager::FindSection(const char* name, char** start, char** body, uint32_t* length) {
    char* s = nullptr;
    char* b = nullptr;
    uint32_t l = 0;
    const size_t wanted = name != nullptr ? std::strlen(name) : 0;
    uint32_t p = 0;
    while (name != nullptr && m_text != nullptr && p < m_length) {
        while (p < m_length && Blank(m_text[p])) {
            ++p;
        }
        if (p >= m_length) {
            break;
        }
        if (m_text[p] == '[') {
            uint32_t q = p + 1;
            while (q < m_length && m_text[q] != ']' && !LineBreak(m_text[q])) {
                ++q;
            }
            if (q >= m_length) {
                break;
            }
            if (m_text[q] == ']' && q - p - 1 == wanted &&
                strncasecmp(m_text + p + 1, name, wanted) == 0) {
                s = m_text + p;
                b = m_text + q + 1;
                l = SectionLength(p);
                break;
            }
        }
        while (p < m_length && m_text[p] != '\n') {
            ++p;
        }
    }
    if (start != nullptr) {
        *start = s;
    }
    if (body != nullptr) {
        *body = b;
    }
    if (length != nullptr) {
        *length = l;
    }
}

namespace {

// One entry line of a section: the key, the value and where the line's text
// ends (its first CR or LF, or the section's end).
struct Line {
    char* key = nullptr;
    uint32_t keyLength = 0;
    char* value = nullptr;
    uint32_t valueLength = 0;
    char* end = nullptr;
};

// The next entry at or after `p` before `end`, skipping blanks, comments
// and lines without a key; false at the end.
bool NextEntry(char* p, char* end, Line* line) {
    while (p < end) {
        while (p < end && Blank(*p)) {
            ++p;
        }
        if (p >= end) {
            return false;
        }
        char* le = p;
        while (le < end && !LineBreak(*le)) {
            ++le;
        }
        char* eq = nullptr;
        if (*p != ';' && *p != '#') {
            eq = static_cast<char*>(std::memchr(p, '=', size_t(le - p)));
        }
        if (eq == nullptr || eq == p) {
            p = le;
            continue;
        }
        char* ke = eq;
        while (ke > p && Blank(ke[-1])) {
            --ke;
        }
        char* v = eq + 1;
        while (v < le && Blank(*v)) {
            ++v;
        }
        char* ve = le;
        while (ve > v && Blank(ve[-1])) {
            --ve;
        }
        line->key = p;
        line->keyLength = uint32_t(ke - p);
        line->value = v;
        line->valueLength = uint32_t(ve - v);
        line->end = le;
        return true;
    }
    return false;
}

}  // namespace

void CIniManager::FindValue(char* start, char* body, uint32_t sectionLength, const char* key,
                            char** entry, char** value, uint32_t* valueLength,
                            uint32_t* entryLength) {
    char* e = nullptr;
    char* v = nullptr;
    uint32_t vl = 0;
    uint32_t el = 0;
    if (start != nullptr && body != nullptr && key != nullptr && body >= start &&
        body <= start + sectionLength) {
        const size_t wanted = std::strlen(key);
        char* end = start + sectionLength;
        Line line;
        for (char* p = body; NextEntry(p, end, &line); p = line.end) {
            if (line.keyLength == wanted && strncasecmp(line.key, key, wanted) == 0) {
                e = line.key;
                v = line.value;
                vl = line.valueLength;
                el = uint32_t(line.end - line.key);
                break;
            }
        }
    }
    if (entry != nullptr) {
        *entry = e;
    }
    if (value != nullptr) {
        *value = v;
    }
    if (valueLength != nullptr) {
        *valueLength = vl;
    }
    if (entryLength != nullptr) {
        *entryLength = el;
    }
}

void CIniManager::GetString(const char* section, const char* key, char* out, uint32_t size,
                            const char* defaultText) {
    if (section == nullptr || key == nullptr || out == nullptr || size == 0 ||
        defaultText == nullptr) {
        return;
    }
    char* start = nullptr;
    char* body = nullptr;
    uint32_t length = 0;
    FindSection(section, &start, &body, &length);
    char* entry = nullptr;
    char* value = nullptr;
    uint32_t valueLength = 0;
    uint32_t entryLength = 0;
    if (start != nullptr) {
        FindValue(start, body, length, key, &entry, &value, &valueLength, &entryLength);
    }
    if (entry == nullptr) {
        std::strncpy(out, defaultText, size);
        out[size - 1] = '\0';
        return;
    }
    const uint32_t n = valueLength < size ? valueLength : size - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

bool CIniManager::Splice(uint32_t at, uint32_t remove, const char* insert, uint32_t insertLength) {
    if (m_text == nullptr || at > m_length || remove > m_length - at ||
        uint64_t(m_length) - remove + insertLength > m_capacity) {
        return false;
    }
    const uint32_t tail = m_length - at - remove;
    std::memmove(m_text + at + insertLength, m_text + at + remove, tail);
    if (insertLength != 0) {
        std::memcpy(m_text + at, insert, insertLength);
    }
    const uint32_t length = m_length - remove + insertLength;
    if (length < m_length) {
        std::memset(m_text + length, 0, m_length - length);
    }
    m_length = length;
    m_modified = 1;
    return true;
}

uint32_t CIniManager::WriteString(const char* section, const char* key, const char* value,
                                  const char* suffix, int alwaysAdd) {
    if (section == nullptr || key == nullptr || value == nullptr || m_text == nullptr) {
        return 1;
    }
    std::string entry = std::string(key) + "=" + value;
    if (suffix != nullptr && suffix[0] != '\0') {
        entry += " ";
        entry += suffix;
    }
    char* start = nullptr;
    char* body = nullptr;
    uint32_t length = 0;
    FindSection(section, &start, &body, &length);
    char* found = nullptr;
    uint32_t entryLength = 0;
    if (start != nullptr && !alwaysAdd) {
        char* v = nullptr;
        uint32_t vl = 0;
        FindValue(start, body, length, key, &found, &v, &vl, &entryLength);
    }
    if (found != nullptr) {
        return Splice(uint32_t(found - m_text), entryLength, entry.data(), uint32_t(entry.size()))
                   ? 0
                   : 1;
    }
    std::string text;
    uint32_t at = m_length;
    if (start != nullptr) {
        const uint32_t from = uint32_t(start - m_text);
        uint32_t last = from + length;
        while (last > from && Blank(m_text[last - 1])) {
            --last;
        }
        const char* lf = static_cast<const char*>(
            std::memchr(m_text + last, '\n', size_t(from + length - last)));
        if (lf != nullptr) {
            at = uint32_t(lf - m_text) + 1;
            text = entry + "\r\n";
        } else {
            at = from + length;
            text = "\r\n" + entry + "\r\n";
        }
    } else {
        if (m_length != 0) {
            text = DoesItEndWithANewLine(m_text, m_length) ? "\r\n" : "\r\n\r\n";
        }
        text += "[" + std::string(section) + "]\r\n" + entry + "\r\n";
    }
    return Splice(at, 0, text.data(), uint32_t(text.size())) ? 0 : 1;
}

uint32_t CIniManager::EnumSectionValues(const char* section, t_EnumValues* cursor) {
    if (cursor == nullptr || m_text == nullptr) {
        return 1;
    }
    char* from = nullptr;
    if (cursor->sectionStart == nullptr) {
        FindSection(section, &cursor->sectionStart, &cursor->sectionBody, &cursor->sectionLength);
        if (cursor->sectionStart == nullptr ||
            cursor->sectionBody >= cursor->sectionStart + cursor->sectionLength) {
            std::memset(cursor, 0, sizeof *cursor);
            return 1;
        }
        from = cursor->sectionBody;
    } else {
        from = cursor->value != nullptr ? cursor->value + cursor->valueLength : cursor->sectionBody;
    }
    char* end = cursor->sectionStart + cursor->sectionLength;
    Line line;
    if (from < cursor->sectionStart || from > end || !NextEntry(from, end, &line)) {
        std::memset(cursor, 0, sizeof *cursor);
        return 1;
    }
    cursor->key = line.key;
    cursor->keyLength = line.keyLength;
    cursor->value = line.value;
    cursor->valueLength = line.valueLength;
    return 0;
}

uint32_t CIniManager::Replace(t_EnumValues* cursor, char** field, uint32_t* fieldLength,
                              const char* text) {
    if (text == nullptr || cursor->sectionStart == nullptr || *field == nullptr) {
        return 1;
    }
    const uint32_t n = uint32_t(std::strlen(text));
    const int64_t diff = int64_t(n) - int64_t(*fieldLength);
    const bool isKey = field == &cursor->key;
    if (!Splice(uint32_t(*field - m_text), *fieldLength, text, n)) {
        return 1;
    }
    cursor->sectionLength = uint32_t(int64_t(cursor->sectionLength) + diff);
    *fieldLength = n;
    if (isKey && cursor->value != nullptr) {
        cursor->value += diff;
    }
    return 0;
}

uint32_t CIniManager::ReplaceSectionKey(t_EnumValues* cursor, const char* text) {
    if (cursor == nullptr || cursor->keyLength == 0) {
        return 1;
    }
    return Replace(cursor, &cursor->key, &cursor->keyLength, text);
}

uint32_t CIniManager::ReplaceSectionValue(t_EnumValues* cursor, const char* text) {
    if (cursor == nullptr) {
        return 1;
    }
    return Replace(cursor, &cursor->value, &cursor->valueLength, text);
}

uint32_t CIniManager::DeleteSectionEntry(t_EnumValues* cursor) {
    if (cursor == nullptr || cursor->sectionStart == nullptr || cursor->value == nullptr ||
        cursor->key == nullptr || m_text == nullptr) {
        return 1;
    }
    uint32_t from = uint32_t(cursor->key - m_text);
    uint32_t to = uint32_t(cursor->value - m_text) + cursor->valueLength;
    // The rest of the line with its break, whatever break the file uses: a
    // fixed two bytes would eat the next line's first byte after a lone LF.
    while (to < m_length && Blank(m_text[to]) && !LineBreak(m_text[to])) {
        ++to;
    }
    if (to < m_length && LineBreak(m_text[to])) {
        if (m_text[to] == '\r' && to + 1 < m_length && m_text[to + 1] == '\n') {
            to += 2;
        } else {
            ++to;
        }
    } else {
        // The text's last line: the break before it goes instead.
        uint32_t b = from;
        while (b > 0 && Blank(m_text[b - 1]) && !LineBreak(m_text[b - 1])) {
            --b;
        }
        const uint32_t floor = uint32_t(cursor->sectionBody - m_text);
        if (b > floor && m_text[b - 1] == '\n') {
            --b;
            if (b > floor && m_text[b - 1] == '\r') {
                --b;
            }
        } else if (b > floor && m_text[b - 1] == '\r') {
            --b;
        }
        if (b < from && LineBreak(m_text[b])) {
            from = b;
        }
    }
    const uint32_t removed = to - from;
    if (!Splice(from, removed, nullptr, 0)) {
        return 1;
    }
    cursor->sectionLength -= removed;
    cursor->key = nullptr;
    cursor->keyLength = 0;
    cursor->value = m_text + from;
    cursor->valueLength = 0;
    return 0;
}

bool CIniManager::DoesItEndWithANewLine(const char* text, uint32_t length) {
    if (text == nullptr) {
        return false;
    }
    while (length > 0) {
        const char c = text[length - 1];
        if (LineBreak(c)) {
            return true;
        }
        if (!Blank(c)) {
            return false;
        }
        --length;
    }
    return false;
}

// The new text is written whole to a file of its own and renamed into
// place only then, the old file kept as the backup: a write cut short
// leaves the old BOOT.INI as it was, never an empty or half one.
uint32_t CIniManager::SaveFile() {
    if (m_partition == nullptr || m_text == nullptr) {
        return api::kEngBadParam;
    }
    api::IDeviceRWBlock* block = nullptr;
    if (m_throughLibrary) {
        block = m_partition->GetVolumeRWBlock(0, 1);
        if (block == nullptr) {
            return m_partition->GetLastError();
        }
    }
    VOZD::CVOZD* mounted = nullptr;
    if (block != nullptr && VOZDOpenVolume(block, &mounted) != api::kOk) {
        mounted = nullptr;
    }
    char ini[kPathSize] = {};
    char fresh[kPathSize] = {};
    char backup[kPathSize] = {};
    CNAFile* raw = nullptr;
    uint32_t result = 0;
    if (!CreateIniFile(int(m_throughLibrary), block, ini, &raw) || !PathOf(kNewName, fresh) ||
        !PathOf(kBackupName, backup)) {
        result = api::kEngBadParam;
    }
    FilePtr file(raw);
    if (result == 0) {
        const uint32_t attributes = file->GetFileAttributes(ini);
        file->DeleteFile(fresh);
        if (file->OpenCreateFile(fresh, kNaCreate, kNaReadWrite, 0) != 0) {
            result = api::kEngCannotOpen;
        } else {
            result = m_length != 0 ? file->WriteFile(m_text, m_length) : 0;
            const uint32_t closed = file->CloseFile();
            if (result == 0) {
                result = closed;
            }
            if (result == 0) {
                // Nothing else writes our copy: its size tells it is whole.
                tbi_FindData info;
                if (!BI_EnumFiles(block, nullptr, info, fresh, nullptr, false, nullptr) ||
                    info.size != m_length) {
                    result = api::kEngWrite;
                }
            }
            if (result == 0 && attributes != kNaFail) {
                file->SetFileAttributes(fresh, attributes & ~kNaAttrDirectory);
            }
            if (result == 0) {
                if (file->GetFileAttributes(backup) != kNaFail && file->DeleteFile(backup) != 0) {
                    file->SetFileAttributes(backup, 0);
                    file->DeleteFile(backup);
                }
                result = file->Rename(ini, backup);
                if (result == 0) {
                    result = file->Rename(fresh, ini);
                    if (result != 0) {
                        file->Rename(backup, ini);
                    }
                }
            }
            if (result != 0) {
                file->DeleteFile(fresh);
            }
        }
    }
    file.reset();
    if (mounted != nullptr) {
        VOZDCloseVolume(mounted);
    }
    if (block != nullptr) {
        m_partition->ReleaseVolumeRWBlock();
    }
    if (result == 0) {
        CStub1Teletype(0, kMsgUpdatingBootIni, m_partition->GetDiskNumber(),
                       m_partition->GetPartNumber());
        m_modified = 0;
    }
    return result;
}
