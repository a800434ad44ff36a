/*
 * Keeps a map from property id to Variant and converts it to a binary stream or to name=value text
 * and back. The binary form carries all entries by id, while the text form goes through
 * prop_collection and leaves out ids that are not listed there. Loading adds to the bag or
 * overwrites entries, and a load that fails halfway keeps what it had already taken. Saved buffers
 * belong to the caller and go back through FreeStream, which wipes them before freeing. Metadata
 * pairs share one string list in the bag, which CMetaInfoParser reads and rewrites.
 */
#include "fb/fb_bag.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"

namespace FB {

// Ties each id to its name in the text form and to the type its text is parsed as. An id missing
// here is still saved in the binary stream but not as text. The bound must equal the number of
// entries: a spare one would have a null name, which the lookup by name would dereference.
const CPropertyBag::PropInfo CPropertyBag::prop_collection[24] = {
    {"FB_PROPERTY_WORKINGSET_CONSTRAINTS", FB_PROPERTY_WORKINGSET_CONSTRAINTS, VT_STRINGLIST},
    {"FB_PROPERTY_MISSING_VOLUMES_SUBST", FB_PROPERTY_MISSING_VOLUMES_SUBST, VT_STRINGLIST},
    {"FB_PROPERTY_IGNORE_ERRORS", FB_PROPERTY_IGNORE_ERRORS, VT_UINT},
    {"FB_PROPERTY_RESTORE_ROOT", FB_PROPERTY_RESTORE_ROOT, VT_STRING},
    {"FB_PROPERTY_ARCHIVE_PATH", FB_PROPERTY_ARCHIVE_PATH, VT_STRING},
    {"FB_PROPERTY_ARCHIVE_PATH_ID", FB_PROPERTY_ARCHIVE_PATH_ID, VT_UINT64},
    {"FB_PROPERTY_ARCHIVE_PASSWORD", FB_PROPERTY_ARCHIVE_PASSWORD, VT_CRYPTED_STRING},
    {"FB_PROPERTY_ARCHIVE_PASSWORD_TYPE", FB_PROPERTY_ARCHIVE_PASSWORD_TYPE, VT_UINT},
    {"FB_PROPERTY_PARENT_ARCHIVE_PATH", FB_PROPERTY_PARENT_ARCHIVE_PATH, VT_STRING},
    {"FB_PROPERTY_PARENT_ARCHIVE_TYPE", FB_PROPERTY_PARENT_ARCHIVE_TYPE, VT_UINT},
    {"FB_PROPERTY_FILESPLIT_SIZE", FB_PROPERTY_FILESPLIT_SIZE, VT_UINT},
    {"FB_PROPERTY_COMPRESS_LEVEL", FB_PROPERTY_COMPRESS_LEVEL, VT_UINT},
    {"FB_PROPERTY_MAX_LOG_RECORDS", FB_PROPERTY_MAX_LOG_RECORDS, VT_UINT},
    {"FB_PROPERTY_OVERWRITE_FILE", FB_PROPERTY_OVERWRITE_FILE, VT_UINT},
    {"FB_PROPERTY_META_DATA", FB_PROPERTY_META_DATA, VT_STRINGLIST},
    {"FB_PROPERTY_CASE_SENSITIVE_MATCH", FB_PROPERTY_CASE_SENSITIVE_MATCH, VT_UINT},
    {"FB_PROPERTY_INCLUDE_MASK", FB_PROPERTY_INCLUDE_MASK, VT_STRING},
    {"FB_PROPERTY_EXCLUDE_MASK", FB_PROPERTY_EXCLUDE_MASK, VT_STRING},
    {"FB_PROPERTY_DONT_OPEN_SECTOR_BASE", FB_PROPERTY_DONT_OPEN_SECTOR_BASE, VT_UINT},
    {"FB_PROPERTY_GENERATE_UNIQUE_NAMES", FB_PROPERTY_GENERATE_UNIQUE_NAMES, VT_UINT},
    {"FB_PROPERTY_ARCHIVE_IS_SECTOR", FB_PROPERTY_ARCHIVE_IS_SECTOR, VT_UINT},
    {"FB_PROPERTY_FORCE_OVERWRITE", FB_PROPERTY_FORCE_OVERWRITE, VT_UINT},
    {"FB_PROPERTY_SKIP_SECTORBASED_FILES", FB_PROPERTY_SKIP_SECTORBASED_FILES, VT_UINT},
    {"FB_PROPERTY_DIFF_ARCHIVE_DIRECTORY", FB_PROPERTY_DIFF_ARCHIVE_DIRECTORY, VT_STRING},
};

namespace {

// 16 bytes of signature, then three 32-bit numbers: total length at 16, start of the records at
// 20, number of records at 24.
constexpr uint32_t kHeaderSize = 28;

// Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12. GetU32 is
// the inverse.
void PutU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = uint8_t(v >> (8 * i));
    }
}

uint32_t GetU32(const uint8_t* at) {
    // Each byte is widened before shifting; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// A text that held a setting may hold an enciphered password.
void Wipe(std::string& s) {
    if (!s.empty()) {
        // The characters are overwritten before clear(), which by itself only resets the length
        // and leaves them in memory.
        SecureZero(s.data(), s.size());
    }
    s.clear();
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) {
        ++b;
    }
    while (e > b && IsBlank(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

// The ">" that closes a list value opened at `open`: the first one that
// follows the "<" itself or a line feed and is followed by a line end or
// the end of the text, as the writer puts it. Masks such as "<I>*.doc</I>"
// inside an element do not end it. npos when there is none.
size_t ListEnd(const std::string& s, size_t open) {
    // For "<", CR, LF, "a", CR, LF, ">" opened at 0, the ">" at 6 follows a line feed and ends the
    // text, so 6 is returned. For "<>" the answer is 1.
    size_t from = open + 1;
    for (;;) {
        const size_t g = s.find('>', from);
        if (g == std::string::npos) {
            return g;
        }
        const bool afterLineEnd = g == open + 1 || s[g - 1] == '\n';
        const bool beforeLineEnd = g + 1 == s.size() || s[g + 1] == '\r' || s[g + 1] == '\n';
        if (afterLineEnd && beforeLineEnd) {
            return g;
        }
        from = g + 1;
    }
}

// Folds only the ASCII letters a to z, independent of the locale. One string being a prefix of the
// other is no match, because both must end together.
bool EqualsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') {
            x = char(x - 32);
        }
        if (y >= 'a' && y <= 'z') {
            y = char(y - 32);
        }
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

}  // namespace

String CPropertyBag::GetPropNameByKey(uint32_t id) {
    for (const PropInfo& p : prop_collection) {
        if (p.id == id) {
            return String::fromUTF8(p.name);
        }
    }
    return String();
}

// The result points into the static table, so the caller must not free it. An unknown name gives
// null.
const CPropertyBag::PropInfo* CPropertyBag::GetPropInfoByName(const String& name) {
    for (const PropInfo& p : prop_collection) {
        if (EqualsIgnoreCase(p.name, name.c_str())) {
            return &p;
        }
    }
    return nullptr;
}

CPropertyBag::CPropertyBag() = default;

CPropertyBag::~CPropertyBag() = default;

uint32_t CPropertyBag::Write(uint32_t id, const Variant& value) {
    m_values[id] = value;
    return 0;
}

// When the id is absent, value is left untouched, and the false result is what tells an absent
// entry from an empty one. The typed readers below give an empty or zero value for both.
bool CPropertyBag::Read(uint32_t id, Variant& value) {
    const auto it = m_values.find(id);
    if (it == m_values.end()) {
        return false;
    }
    value = it->second;
    return true;
}

String CPropertyBag::ReadString(uint32_t id) {
    const auto it = m_values.find(id);
    return it == m_values.end() ? String() : it->second.ToString();
}

StringList CPropertyBag::ReadStringList(uint32_t id) {
    const auto it = m_values.find(id);
    return it == m_values.end() ? StringList() : it->second.ToStringList();
}

// A 0 alone is ambiguous: ok is false for an absent id, and for a present one the conversion
// reports through it. The two integer readers below follow the same pattern, and ok may be null.
DATE CPropertyBag::ReadDate(uint32_t id, bool* ok) {
    const auto it = m_values.find(id);
    if (it == m_values.end()) {
        if (ok != nullptr) {
            *ok = false;
        }
        return 0;
    }
    return it->second.ToDate(ok);
}

uint32_t CPropertyBag::ReadUInt(uint32_t id, bool* ok) {
    const auto it = m_values.find(id);
    if (it == m_values.end()) {
        if (ok != nullptr) {
            *ok = false;
        }
        return 0;
    }
    return it->second.ToUInt(ok);
}

uint64_t CPropertyBag::ReadUInt64(uint32_t id, bool* ok) {
    const auto it = m_values.find(id);
    if (it == m_values.end()) {
        if (ok != nullptr) {
            *ok = false;
        }
        return 0;
    }
    return it->second.ToUInt64(ok);
}

// Values the target already has win over the ones here. A failed write ends the copy, and what was
// copied before it stays in the target.
uint32_t CPropertyBag::CopyDataTo(IPropertyBag* target) {
    if (target == nullptr) {
        return api::kFbInvalidPointer;
    }
    // Through the interface, so that any bag can take the copy.
    for (const auto& [id, value] : m_values) {
        Variant held;
        if (!target->Read(id, held)) {
            const uint32_t r = target->Write(id, value);
            if (r != 0) {
                return r;
            }
        }
    }
    return 0;
}

uint32_t CPropertyBag::GetMetaInfoParser(IMetaInfoParser** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    auto* parser = new (std::nothrow) CMetaInfoParser(this);
    if (parser == nullptr) {
        return api::kFbNoMemory;
    }
    const uint32_t r = parser->QueryInterface(IID_IMetaInfoParser, reinterpret_cast<void**>(out));
    // No reference was given out, so nobody else would free the parser. After success it belongs
    // to the reference in out.
    if (r != 0) {
        delete parser;
    }
    return r;
}

// Works in two passes over the map, first to size the buffer and then to fill it. Both out values
// are cleared before either is checked, so a caller never sees old ones after a failure.
uint32_t CPropertyBag::SaveToStream(uint8_t** buffer, uint32_t* length) {
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (buffer == nullptr || length == nullptr) {
        return api::kFbInvalidPointer;
    }
    uint64_t total = kHeaderSize;
    for (const auto& [id, value] : m_values) {
        // Each record takes 13 bytes besides its value, 8 of them for id and size. A bag with one
        // value of 4 bytes gives a record of 17 and a stream of 45. The sum is kept in 64 bits so
        // that it cannot wrap before it is compared with the 32-bit limit.
        total += 13 + uint64_t(value.serialized_size());
    }
    if (total > 0xFFFFFFFFull) {
        return api::kFbInvalidArg;
    }
    auto* out = static_cast<uint8_t*>(std::calloc(1, size_t(total)));
    if (out == nullptr) {
        return api::kFbNoMemory;
    }
    std::memcpy(out, &g_StreamV1Guid, 16);
    PutU32(out + 16, uint32_t(total));
    PutU32(out + 20, kHeaderSize);
    PutU32(out + 24, uint32_t(m_values.size()));
    size_t at = kHeaderSize;
    for (const auto& [id, value] : m_values) {
        const size_t size = value.serialized_size();
        PutU32(out + at, id);
        PutU32(out + at + 4, uint32_t(13 + size));
        // Into the zeroed stream: a list's closing NUL and the record's own
        // zero byte are already there.
        value.serialize(reinterpret_cast<STREAM_VAR*>(out + at + 8));
        // Must advance by the same amount as the sizing pass counted, or the writes would leave
        // the buffer.
        at += 13 + size;
    }
    *buffer = out;
    *length = uint32_t(total);
    return 0;
}

uint32_t CPropertyBag::LoadFromStream(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) {
        return api::kFbInvalidPointer;
    }
    // The length is tested first, so the comparison and the header reads below stay within the
    // buffer.
    if (length < kHeaderSize || std::memcmp(buffer, &g_StreamV1Guid, 16) != 0) {
        return api::kFbInvalidArg;
    }
    const uint32_t count = GetU32(buffer + 24);
    // Records start where the header says, not at a fixed 28. The cursor has 64 bits, so adding a
    // 32-bit size from the stream cannot wrap past the bounds checks.
    uint64_t at = GetU32(buffer + 20);
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 8 > length) {
            return api::kFbInvalidArg;
        }
        const uint32_t id = GetU32(buffer + at);
        const uint32_t size = GetU32(buffer + at + 4);
        // A record shorter than its own fields would never move the cursor
        // on; one that runs past the end, or whose value does not end
        // inside it, is damage.
        if (size < 13 || at + size > length) {
            return api::kFbInvalidArg;
        }
        Variant value;
        // The value gets only the rest of its own record to read from, and a result of 0 means
        // that it could not be read.
        if (value.unserialize(buffer + at + 8, size - 8) == 0) {
            return api::kFbInvalidArg;
        }
        m_values[id] = value;
        at += size;
    }
    return 0;
}

// Writes one "name=value" entry per known property, ended by CR LF, into a NUL-terminated buffer
// that the caller releases with FreeStream.
uint32_t CPropertyBag::SaveToTextStream(char** text) {
    if (text == nullptr) {
        return api::kFbInvalidPointer;
    }
    *text = nullptr;
    std::string all;
    for (const auto& [id, value] : m_values) {
        const char* name = nullptr;
        for (const PropInfo& p : prop_collection) {
            if (p.id == id) {
                name = p.name;
                break;
            }
        }
        // Without a name the entry could not be found again when loading, so it is skipped without
        // an error.
        if (name == nullptr) {
            continue;
        }
        String valueText = value.serialize_to_text();
        all += name;
        all += '=';
        all.append(valueText.c_str(), valueText.length());
        all += "\r\n";
        // The value's text and the collected text are wiped once used, on the out-of-memory path
        // too, since a password may be among them.
        valueText.wipe();
    }
    auto* out = static_cast<char*>(std::malloc(all.size() + 1));
    if (out == nullptr) {
        Wipe(all);
        return api::kFbNoMemory;
    }
    std::memcpy(out, all.c_str(), all.size() + 1);
    Wipe(all);
    *text = out;
    return 0;
}

// Reads entries one after another, each found by its next "=". Unknown names are stepped over, and
// the last of several equal names wins. A value that does not fit its type stops the load with
// kFbUnexpected, while entries taken before it remain.
uint32_t CPropertyBag::LoadFromTextStream(const char* text) {
    if (text == nullptr) {
        return api::kFbInvalidPointer;
    }
    std::string s;
    try {
        s = text;
    } catch (const std::bad_alloc&) {
        return api::kFbNoMemory;
    }
    uint32_t result = 0;
    size_t cursor = 0;
    for (;;) {
        const size_t eq = s.find('=', cursor);
        if (eq == std::string::npos) {
            break;
        }
        // The name is on the line of its "=": a line without one does not
        // take the next name with it.
        size_t nameStart = cursor;
        // The search runs backwards from the "=", and a line feed before cursor is ignored because
        // it belongs to the previous entry.
        const size_t lineStart = s.rfind('\n', eq);
        if (lineStart != std::string::npos && lineStart >= cursor) {
            nameStart = lineStart + 1;
        }
        const std::string name = Trim(s.substr(nameStart, eq - nameStart));
        size_t v = eq + 1;
        // Only blanks and tabs are skipped, not line ends; otherwise an empty value would swallow
        // the next line.
        while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) {
            ++v;
        }
        const PropInfo* info = GetPropInfoByName(String::fromUTF8(name.c_str()));
        // A list runs over lines; any other value, written as it stands,
        // ends with its line even when it starts with "<". A name we do not
        // know is skipped as a list when it looks like the writer's list.
        const bool list = v < s.size() && s[v] == '<' &&
                          (info != nullptr ? info->type == VT_STRINGLIST
                                           : v + 1 == s.size() || s[v + 1] == '\r' ||
                                                 s[v + 1] == '\n' || s[v + 1] == '>');
        size_t end = 0;   // one past the value
        size_t next = 0;  // where the next entry starts
        bool last = false;
        if (list) {
            // ListEnd accepts only a ">" before a line end or the end of the text, so close + 2
            // steps over one line-end character. With ">" at 10 and CR LF after it, next is 12,
            // the LF, which the check below skips to reach 13. An unclosed list takes the rest of
            // the text.
            const size_t close = ListEnd(s, v);
            if (close == std::string::npos) {
                end = s.size();
                last = true;
            } else {
                end = close + 1;
                next = close + 2;
            }
        } else {
            const size_t lf = s.find('\n', v);
            if (lf == std::string::npos) {
                end = s.size();
                last = true;
            } else {
                // Drops the CR of a CR LF pair from the value. In "A=1", CR, LF, "B=2" the value
                // starts at 2 and the LF is at 4, so end is 3 and next is 4, which the check below
                // moves on to the "B" at 5.
                end = lf > v && s[lf - 1] == '\r' ? lf - 1 : lf;
                next = end + 1;
            }
        }
        if (!last) {
            if (next >= s.size()) {
                last = true;
            } else if (s[next] == '\n') {
                ++next;
            }
        }
        if (info != nullptr) {
            std::string valueText = s.substr(v, end - v);
            Variant value;
            bool ok;
            if (info->type == VT_STRINGLIST && valueText == "<>") {
                // The writer's form of an empty list.
                value = Variant(StringList());
                ok = true;
            } else {
                ok = value.unserialize_from_text(valueText.c_str(), info->type);
            }
            // Wiped before the result is looked at, so that a value that failed to parse is
            // overwritten too. Leaving the loop on failure still reaches the wipe of the whole
            // text.
            Wipe(valueText);
            if (!ok) {
                result = api::kFbUnexpected;
                break;
            }
            m_values[info->id] = value;
        }
        if (last) {
            break;
        }
        cursor = next;
    }
    Wipe(s);
    return result;
}

// For buffers from SaveToStream and SaveToTextStream, which come from calloc and malloc. Null is
// accepted and does nothing. The length has to be found before wiping, because wiping destroys the
// size field or the closing NUL it is taken from.
uint32_t CPropertyBag::FreeStream(void* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    // A stream tells its length at byte 16; a text ends at its NUL. The
    // signature has no zero byte, so comparing it byte by byte stops
    // inside a text.
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t same = 0;
    while (same < 16 && bytes[same] == g_StreamV1Guid.bytes[same]) {
        ++same;
    }
    size_t size;
    if (same == 16) {
        size = GetU32(bytes + 16);
    } else {
        size = std::strlen(static_cast<char*>(buffer));
    }
    SecureZero(buffer, size);
    std::free(buffer);
    return 0;
}

CMetaInfoParser::CMetaInfoParser(IPropertyBag* bag) : m_bag(bag) {}

CMetaInfoParser::~CMetaInfoParser() = default;

String CMetaInfoParser::Read(const String& name) {
    if (m_bag == nullptr || name.empty()) {
        return String();
    }
    // The "=" belongs to the key, so that asking for "Name" does not match "NameExtra=x". The
    // value is everything after it: "Name=a=b" gives "a=b". An absent name and an empty value both
    // give an empty string.
    const String key = name + "=";
    for (const String& pair : m_bag->ReadStringList(FB_PROPERTY_META_DATA)) {
        if (pair.startsWith(key, true)) {
            return String(pair.substr(key.length()));
        }
    }
    return String();
}

uint32_t CMetaInfoParser::Write(const String& name, const String& value) {
    if (m_bag == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (name.empty()) {
        return api::kFbInvalidArg;
    }
    const String key = name + "=";
    // This is a copy of the list, so changes reach the bag only through the Write at the end. Only
    // the first match is replaced, in its place, and that is also the one Read returns.
    StringList list = m_bag->ReadStringList(FB_PROPERTY_META_DATA);
    bool replaced = false;
    for (String& pair : list) {
        if (pair.startsWith(key, true)) {
            pair = key + value;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        list.push_back(key + value);
    }
    return m_bag->Write(FB_PROPERTY_META_DATA, Variant(list));
}

// The bag is handed over through QueryInterface, so the caller's reference owns it. If that fails
// no reference exists, and the object is deleted here.
uint32_t CreatePropertyBag(IPropertyBag** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    auto* bag = new (std::nothrow) CPropertyBag();
    if (bag == nullptr) {
        return api::kFbNoMemory;
    }
    const uint32_t r = bag->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(out));
    if (r != 0) {
        delete bag;
    }
    return r;
}

}  // namespace FB
