/*
 * Turns the text of a VMDK descriptor into a VMDKDescParserResult and such a record back into
 * text. ReadDesc pulls characters through a ParseHelper, which holds one current character, and
 * treats each line as a comment, an extent or a key with a value; flaws are counted and, depending
 * on the tolerance, skipped or made an error. Extents and the hint gather in local storage until
 * the end of the text, then their strings move into one record that FreeResult releases.
 * WriteCalcSize produces the text through Out, and the same pass without a buffer measures it, so
 * size and content cannot drift apart. The name tables serve both directions.
 */
#include "imagemgm/vmdk/vmdk_desc.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/vmdk/vmdkpars";

// One row of a table that maps a descriptor word to the number kept in a record; Lookup goes from
// name to code, NameOf from code to name.
struct NameCode {
    const char* name;
    uint32_t code;
};

// The codes start at 1, so the 0 that ReadDesc stores for an unreadable createType matches no row.
// The spelling is compared exactly, including case, and is also what the writer puts out, so
// changing a name affects both reading and writing.
constexpr NameCode kCreateTypes[] = {
    {"monolithicSparse", 1},
    {"vmfsSparse", 2},
    {"monolithicFlat", 3},
    {"vmfs", 4},
    {"twoGbMaxExtentSparse", 5},
    {"twoGbMaxExtentFlat", 6},
    {"fullDevice", 7},
    {"vmfsRaw", 8},
    {"partitionedDevice", 9},
    {"vmfsRawDeviceMap", 10},
    {"vmfsPassthroughtRawDeviceMap", 11},
    {"streamOptimized", 12},
    {"custom", 13},
    {"vmfsPreallocated", 14},
    {"vmfsEagerZeroedThick", 15},
    {"vmfsThin", 16},
    {"vmfsRDM", 17},
    {"vmfsRDMP", 18},
    {"dimensionlessFlat", 19},
    {"dimensionlessSparse", 20},
};

// Here 0 is a real type, unlike in the create types. ReadDesc and WriteCalcSize compare the code
// with kVmdkFlat to decide whether an extent line carries an offset.
constexpr NameCode kExtentTypes[] = {
    {"FLAT", 0},       {"SPARSE", 1},  {"ZERO", 2},    {"VMFS", 3},
    {"VMFSSPARSE", 4}, {"VMFSRDM", 5}, {"VMFSRAW", 6},
};

constexpr NameCode kAccess[] = {{"RW", 0}, {"RDONLY", 1}, {"NOACCESS", 2}};
constexpr NameCode kAdapters[] = {{"ide", 1}, {"buslogic", 2}, {"lsilogic", 3}, {"legacyESX", 4}};
// The position of a key is also its index in info.uuids and its bit in uuidPresence:
// "ddb.uuid.modification" is entry 2 and so bit 1u << 2 = 4. Reordering the keys would have to go
// with those two fields.
constexpr const char* kUuidKeys[] = {"ddb.uuid.image", "ddb.uuid.parent", "ddb.uuid.modification",
                                     "ddb.uuid.parentmodification"};

// Leaves *code as it was when the name is not found, which is why callers set their variable to 0
// first.
template <size_t N>
bool Lookup(const NameCode (&table)[N], const char* name, uint32_t* code) {
    for (const NameCode& row : table) {
        if (std::strcmp(row.name, name) == 0) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

// Null for a code without a row, so callers need a substitute: WriteCalcSize puts an empty text in
// its place and TraceExtentInfo a question mark.
template <size_t N>
const char* NameOf(const NameCode (&table)[N], uint32_t code) {
    for (const NameCode& row : table) {
        if (row.code == code) {
            return row.name;
        }
    }
    return nullptr;
}

// The whole text as a number of `radix`, at most `width` bytes wide.
bool WholeNumber(const char* text, uint8_t radix, uint8_t width, uint64_t* value) {
    const uint32_t n = safe_strlen(text);
    if (n == 0) {
        return false;
    }
    uint64_t v = 0;
    // Accepted only when str2num used up every character, so trailing text such as in "12x" is
    // refused. The comma expression stores the value on success alone; on failure *value stays
    // untouched.
    return str2num(text, n, &v, radix, width) == n && (*value = v, true);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Negative rather than 0, because 0 is the value of a real digit.
    return -1;
}

bool ParseGuid(const char* text, GUID* out) {
    // The length is tested first, so the fixed positions that follow are known to lie inside the
    // text. A GUID text has 36 characters: 32 hex digits and four dashes.
    if (safe_strlen(text) != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return false;
    }
    // Checks the digits here so that str2uuid sees nothing but a fully formed text.
    for (int i = 0; i < 36; ++i) {
        if (i != 8 && i != 13 && i != 18 && i != 23 && HexDigit(text[i]) < 0) {
            return false;
        }
    }
    return str2uuid(text, out);
}

// 16 two-digit bytes separated by single blanks.
bool ParseUuidBytes(const char* text, char blank, uint8_t out[16]) {
    // 16 bytes of two digits and 15 separators make 32 + 15 = 47 characters.
    if (safe_strlen(text) != 47) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        const char* p = text + i * 3;
        const int hi = HexDigit(p[0]);
        const int lo = HexDigit(p[1]);
        // The last byte has no separator: for i = 15, p[2] is text[47], the terminating NUL.
        if (hi < 0 || lo < 0 || (i < 15 && p[2] != blank)) {
            return false;
        }
        // "a7" gives hi = 10 and lo = 7, thus 160 | 7 = 167.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The pieces of the written text, counted and (with a buffer) stored.
class Out {
public:
    // With a null buffer the capacity is not looked at and Put just counts.
    Out(uint8_t* buffer, size_t capacity) : m_pBuffer(buffer), m_capacity(capacity) {}
    void Put(const char* text, size_t n) {
        if (m_pBuffer != nullptr && m_result == api::kOk) {
            // The subtraction cannot wrap: while m_result is still kOk, everything counted so far
            // has also been stored, so m_size is at most m_capacity. After the first piece that
            // does not fit, nothing more is copied.
            if (n > m_capacity - m_size) {
                m_result = api::kErrBufferTooSmall;
            } else {
                std::memcpy(m_pBuffer + m_size, text, n);
            }
        }
        // Counted even when the piece was not stored, so Size() ends up as the full length needed
        // whether or not the buffer was large enough.
        m_size += n;
    }
    void Put(const char* text) { Put(text, std::strlen(text)); }
    void Char(char c) { Put(&c, 1); }
    void Decimal(uint64_t v) {
        // The largest 64-bit value has 20 decimal digits, which leaves room for the NUL.
        char text[24];
        const int n = std::snprintf(text, sizeof text, "%" PRIu64, v);
        Put(text, static_cast<size_t>(n));
    }
    void Hex8(uint32_t v) {
        char text[12];
        const int n = std::snprintf(text, sizeof text, "%08x", v);
        Put(text, static_cast<size_t>(n));
    }
    size_t Size() const { return m_size; }
    Result GetResult() const { return m_result; }

private:
    uint8_t* m_pBuffer;
    size_t m_capacity;
    size_t m_size = 0;
    Result m_result = api::kOk;
};

}  // namespace

const char* VmdkCreateTypeName(uint32_t code) {
    return NameOf(kCreateTypes, code);
}

const char* VmdkExtentTypeName(uint32_t code) {
    return NameOf(kExtentTypes, code);
}

// ---- tokenizer -------------------------------------------------------------------

ParseHelper::ParseHelper(api::IMemoryManager* mm, api::ILog* log, const uint8_t* text,
                         size_t length, uint32_t eol)
    : ImBase(mm, log),
      m_pText(text),
      m_length(length),
      m_eol(static_cast<char>(eol & 0xFF)),
      m_blank(static_cast<char>(eol >> 8 & 0xFF)) {}

// A NUL ends the text: an embedded descriptor area is padded with zeros.
void ParseHelper::Next() {
    // The end is final: once m_current is -1 further calls change nothing, so callers may call
    // Next freely. The test of m_pos lets the very first call through, before anything has been
    // read.
    if (m_current == -1 && m_pos > 0) {
        return;
    }
    if (m_pos < m_length && m_pText[m_pos] != 0) {
        // m_pos now stands one past the current character, which IsLineEnd relies on to look at
        // the character that follows.
        m_current = m_pText[m_pos++];
    } else {
        m_current = -1;
        // Puts m_pos above 0 even for an empty text, so that the check at the top recognises the
        // end on the next call.
        m_pos = m_length + 1;
    }
}

bool ParseHelper::IsBlank(int c) const {
    // m_current comes from an unsigned byte, while m_blank is a char that may be signed; without
    // the cast a value above 127 would not compare equal.
    return c == static_cast<uint8_t>(m_blank) || c == '\t';
}

bool ParseHelper::IsLineEnd() const {
    if (m_current == static_cast<uint8_t>(m_eol)) {
        return true;
    }
    // A carriage return counts as a line end only directly before the line feed, so both "\n" and
    // "\r\n" texts parse, and a lone '\r' stays part of a value.
    return m_current == '\r' && m_pos < m_length && m_pText[m_pos] == static_cast<uint8_t>(m_eol);
}

uint32_t ParseHelper::SkipBlanks() {
    uint32_t n = 0;
    while (m_current >= 0 && IsBlank(m_current)) {
        Next();
        ++n;
    }
    return n;
}

uint32_t ParseHelper::ReadTerm(char* out, uint32_t size) {
    uint32_t n = 0;
    // Stops without consuming the delimiter, so the caller can still test for blanks, '=' or the
    // line end. One place is kept for the NUL; characters beyond size - 1 stay unread.
    while (m_current >= 0 && !IsLineEnd() && m_current != '=' && !IsBlank(m_current) &&
           n + 1 < size) {
        out[n++] = static_cast<char>(m_current);
        Next();
    }
    out[n] = '\0';
    return n;
}

void ParseHelper::SkipLine() {
    // Runs to the line feed itself instead of using IsLineEnd, so a '\r' before it is consumed as
    // well. The Next after the loop then steps onto the first character of the following line, or
    // does nothing at the end of the text.
    while (m_current >= 0 && m_current != static_cast<uint8_t>(m_eol)) {
        Next();
    }
    Next();
}

// Blanks around the '=' are optional, so "CID=1" and "CID = 1" read alike. On false the position
// is at the character that was found in place of the '='.
bool ParseHelper::SkipJunction() {
    SkipBlanks();
    if (m_current != '=') {
        return false;
    }
    Next();
    SkipBlanks();
    return true;
}

uint32_t ParseHelper::ReadVal(char* out, uint32_t size, uint32_t* quotes) {
    *quotes = 0;
    uint32_t n = 0;
    // The caller learns from *quotes how the value was enclosed: 0 for none, 1 for an opening
    // quote without a closing one, 2 for both. A quoted value may contain blanks, an unquoted one
    // ends at the first.
    const bool quoted = m_current == '"';
    if (quoted) {
        *quotes = 1;
        Next();
    }
    while (m_current >= 0 && !IsLineEnd()) {
        if (quoted && m_current == '"') {
            *quotes = 2;
            Next();
            break;
        }
        if (!quoted && IsBlank(m_current)) {
            break;
        }
        // Goes on counting after the buffer is full. With size 5 a value of 7 characters stores 4,
        // ends with the NUL at out[4] and returns 7.
        if (n + 1 < size) {
            out[n] = static_cast<char>(m_current);
        }
        ++n;
        Next();
    }
    out[n + 1 < size ? n : size - 1] = '\0';
    return n;  // size or more: the value was cut
}

// ---- records ---------------------------------------------------------------------

VMDKDescParserResult* VMDKDescParser::NewResult(uint32_t extents) {
    // The record and its extents share one block, the array directly after the record, so a single
    // Free releases both. The file names and the hint are separate allocations.
    const size_t bytes = sizeof(VMDKDescParserResult) + sizeof(VMDKDescExtent) * size_t{extents};
    // The zeroing matters: names not filled in yet are null, so FreeResult can take a record that
    // was only partly built.
    auto* record = static_cast<VMDKDescParserResult*>(m_pMemMgr->Malloc(bytes, api::kMallocZero));
    if (record == nullptr) {
        return nullptr;
    }
    record->extents = extents != 0 ? reinterpret_cast<VMDKDescExtent*>(record + 1) : nullptr;
    record->extentCount = extents;
    // The one field of info whose default is not zero.
    record->info.parentCID = kVmdkNoParent;
    return record;
}

void VMDKDescParser::FreeResult(VMDKDescParserResult* record) {
    if (record == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < record->extentCount; ++i) {
        m_pMemMgr->Free(record->extents[i].fileName);
    }
    m_pMemMgr->Free(record->parentFileNameHint);
    m_pMemMgr->Free(record);
}

Result VMDKDescParser::SetText(char** slot, const char* text) {
    char* copy = nullptr;
    if (text != nullptr) {
        // The new copy is made before the old text is freed, so a memory failure leaves *slot as
        // it was. A null text clears the slot.
        const size_t n = std::strlen(text) + 1;
        copy = static_cast<char*>(m_pMemMgr->Malloc(n, uint32_t{0}));
        if (copy == nullptr) {
            return Report(api::kErrNoMemory, kSource, __LINE__);
        }
        std::memcpy(copy, text, n);
    }
    m_pMemMgr->Free(*slot);
    *slot = copy;
    return api::kOk;
}

VMDKDescParserResult* VMDKDescParser::CopyResult(const VMDKDescParserResult* record) {
    if (record == nullptr) {
        return nullptr;
    }
    VMDKDescParserResult* copy = NewResult(record->extentCount);
    if (copy == nullptr) {
        return nullptr;
    }
    copy->info = record->info;
    // Each string is duplicated, so the copy and its source can be freed independently.
    bool ok = SetText(&copy->parentFileNameHint, record->parentFileNameHint) == api::kOk;
    for (uint32_t i = 0; ok && i < record->extentCount; ++i) {
        copy->extents[i] = record->extents[i];
        // The assignment above also copied the source's pointer. It has to be cleared first, or
        // SetText would free a name that still belongs to the source record.
        copy->extents[i].fileName = nullptr;
        ok = SetText(&copy->extents[i].fileName, record->extents[i].fileName) == api::kOk;
    }
    if (!ok) {
        FreeResult(copy);
        return nullptr;
    }
    return copy;
}

// ---- reading ---------------------------------------------------------------------

Result VMDKDescParser::Fail(uint32_t mode, const char* key, int line) {
    // Both results end the parse, since ReadDesc loops only while r is kOk. Without
    // kVmdkParseStrict the caller gets kErrNotImplemented and nothing is logged; with it the key
    // is logged and the text counts as damaged.
    if ((mode & kVmdkParseStrict) == 0) {
        return api::kErrNotImplemented;
    }
    if (m_pLog != nullptr) {
        m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, static_cast<uint64_t>(line),
                      "VMDK descriptor does not parse at key '%s'.", key);
    }
    return kErrDamaged;
}

Result VMDKDescParser::ReadDesc(const uint8_t* text, size_t length, uint32_t mode,
                                uint32_t tolerance, uint32_t eol, const char* firstExtentName,
                                uint32_t* anomalies, uint32_t* extentCount,
                                VMDKDescParserResult** out) {
    // Cleared before anything can fail, so a caller that ignores the result finds null instead of
    // a stale pointer.
    if (out != nullptr) {
        *out = nullptr;
    }
    if ((text == nullptr && length != 0) || anomalies == nullptr || extentCount == nullptr ||
        out == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    *anomalies = 0;
    *extentCount = 0;
    // An empty text succeeds with no record: *out stays null although the result is kOk. The
    // length is tested first because text may be null when it is 0.
    if (length == 0 || text[0] == 0) {
        return api::kOk;
    }
    if (length > kVmdkMaxText) {
        length = kVmdkMaxText;
    }
    auto* term = static_cast<char*>(m_pMemMgr->Malloc(kVmdkTerm, uint32_t{0}));
    auto* value = static_cast<char*>(m_pMemMgr->Malloc(kVmdkName + 1, uint32_t{0}));
    VMDKDescExtent* list = nullptr;
    uint32_t count = 0;
    uint32_t room = 0;
    char* hint = nullptr;
    VMDKDescInfo info = {};
    info.parentCID = kVmdkNoParent;
    // A failed allocation is carried in r instead of returning at once: the loop does not start
    // and the common clean-up at the end frees whichever buffer was obtained.
    Result r = term == nullptr || value == nullptr ? api::kErrNoMemory : api::kOk;
    ParseHelper h(m_pMemMgr, m_pLog, text, length, eol);
    // Loads the first character; the tests in the loop look at the current one.
    h.Next();
    bool anyKey = false;
    bool detect = (mode & kVmdkParseDdbComment) != 0;
    bool uuidSingle = false;
    bool uuidFour = false;
    uint32_t seen = 0;  // header keys met so far, by their flag bit
    while (r == api::kOk && !h.AtEnd()) {
        const uint32_t blanks = h.SkipBlanks();
        if (h.AtEnd()) {
            break;
        }
        if (h.IsLineEnd()) {
            h.SkipLine();
            continue;
        }
        if (h.Current() == '#') {
            if (detect) {
                uint32_t n = 0;
                bool whole = true;
                while (!h.AtEnd() && !h.IsLineEnd()) {
                    // At most 256 characters and the NUL go into term, so kVmdkTerm has to be at
                    // least 257. A longer comment is marked as not whole, so its cut form cannot
                    // be taken for a match.
                    if (n < 256) {
                        term[n++] = static_cast<char>(h.Current());
                    } else {
                        whole = false;
                    }
                    h.Next();
                }
                term[n] = '\0';
                if (whole && std::strcmp(term, "# The Disk Data Base") == 0) {
                    info.flags |= kVmdkDdbComment;
                    // One match is enough; later comments are skipped without being compared.
                    detect = false;
                }
            }
            h.SkipLine();
            continue;
        }
        // Nothing was read when the line begins with '=', so there is no key to handle.
        if (h.ReadTerm(term, kVmdkTerm) == 0) {
            h.SkipLine();
            continue;
        }
        uint32_t access = 0;
        // An access word at the start makes the line an extent. For example, RW 4192256 SPARSE
        // "disk-s001.vmdk" becomes access 0, size 4192256, type 1 and offset 0.
        if (Lookup(kAccess, term, &access)) {
            // access, size, type, "name" [offset]
            bool invalid = h.SkipBlanks() == 0;
            // Two grades of flaw are kept apart. bad means that the size, type or offset could not
            // be read or the text ended before the name; invalid means missing blanks or a name
            // that is absent, empty or too long.
            bool bad = false;
            uint64_t size = 0;
            uint64_t offset = 0;
            uint32_t type = 0;
            uint32_t quotes = 0;
            bool named = false;
            h.ReadTerm(term, kVmdkTerm);
            bad = !WholeNumber(term, 10, 8, &size);
            // The call stands before the ||, so the blanks are consumed even if invalid is already
            // set; with the operands swapped the next word would be read from the wrong place.
            invalid = h.SkipBlanks() == 0 || invalid;
            h.ReadTerm(term, kVmdkTerm);
            bad = !Lookup(kExtentTypes, term, &type) || bad;
            invalid = h.SkipBlanks() == 0 || invalid;
            if (h.AtEnd()) {
                bad = true;
            } else if (h.Current() != '"') {
                invalid = true;
            } else {
                const uint32_t n = h.ReadVal(value, kVmdkName + 1, &quotes);
                // The buffer holds kVmdkName characters and the NUL, so a larger n tells that the
                // name was cut.
                named = n > 0 && n <= kVmdkName;
                invalid = !named || invalid;
            }
            // The offset is optional: a FLAT line that ends after the name keeps offset 0. For
            // other types, whatever follows the name is dropped by SkipLine.
            if (!bad && type == kVmdkFlat && h.SkipBlanks() > 0 && !h.AtEnd() && !h.IsLineEnd()) {
                h.ReadTerm(term, kVmdkTerm);
                bad = !WholeNumber(term, 10, 8, &offset);
            }
            if (bad || invalid) {
                ++*anomalies;
                // A higher tolerance value is the stricter one. At 0 the line is merely counted
                // and skipped, at 1 a bad line ends the parse, and from 2 on an invalid one does
                // too. The line RW 100 FLAT without a name is invalid but not bad, so it passes at
                // 1 and fails at 2.
                if ((bad && tolerance >= 1) || tolerance >= 2) {
                    r = Fail(mode, "extent", __LINE__);
                }
                h.SkipLine();
                continue;
            }
            // A name without its closing quote is accepted as running to the line end; the flag
            // lets TraceBaseInfo mention it.
            if (quotes == 1) {
                info.flags |= kVmdkUnclosedName;
            }
            if (count == room) {
                // Capacity goes 8, 16, 32 and so on, so the copying stays small in relation to the
                // number of extents.
                const uint32_t grown = room == 0 ? 8 : room * 2;
                auto* bigger = static_cast<VMDKDescExtent*>(
                    m_pMemMgr->Malloc(sizeof(VMDKDescExtent) * grown, api::kMallocZero));
                if (bigger == nullptr) {
                    r = api::kErrNoMemory;
                    break;
                }
                if (list != nullptr) {
                    // The rows move together with their name pointers, so just the old array is
                    // freed afterwards, not the names.
                    std::memcpy(bigger, list, sizeof(VMDKDescExtent) * count);
                }
                m_pMemMgr->Free(list);
                list = bigger;
                room = grown;
            }
            VMDKDescExtent& e = list[count];
            e = VMDKDescExtent{access, size, type, type == kVmdkFlat ? offset : 0, nullptr};
            r = SetText(&e.fileName, value);
            if (r != api::kOk) {
                break;
            }
            // Raised only after the name was stored, so the clean-up, which covers the first count
            // rows, meets complete rows.
            ++count;
            h.SkipLine();
            continue;
        }
        // A key with a value.
        uint32_t headerBit = 0;
        // headerBit serves three ends: it marks the key as known, selects the branch that handles
        // the value, and is the bit in seen that reveals a repeated key.
        if (std::strcmp(term, "version") == 0) {
            headerBit = kVmdkHasVersion;
        } else if (std::strcmp(term, "CID") == 0) {
            headerBit = kVmdkHasCid;
        } else if (std::strcmp(term, "parentCID") == 0) {
            headerBit = kVmdkHasParentCid;
        } else if (std::strcmp(term, "createType") == 0) {
            headerBit = kVmdkHasCreateType;
        } else if (std::strcmp(term, "parentFileNameHint") == 0) {
            headerBit = 0x1000;  // not a flag of the record
        }
        const bool known = headerBit != 0 || std::strncmp(term, "ddb.", 4) == 0;
        if (!known) {
            h.SkipLine();  // other keys (an encoding, comments of tools) are ignored
            continue;
        }
        // The longest key compared below, "ddb.uuid.parentmodification", has 27 characters, so the
        // ones that matter fit.
        char key[40];
        safe_strcpy(key, sizeof key, term);
        if (!h.SkipJunction()) {
            // A header key without '=' is an anomaly, while a "ddb." key without one is passed
            // over silently.
            if (headerBit != 0) {
                ++*anomalies;
            }
            h.SkipLine();
            continue;
        }
        uint32_t quotes = 0;
        const uint32_t n = h.ReadVal(value, kVmdkName + 1, &quotes);
        const bool cut = n > kVmdkName;
        // Either no quotes or a full pair, and the value complete.
        const bool balanced = quotes != 1 && !cut;
        if (headerBit != 0) {
            // Below tolerance 2 a repeated key is counted and then handled like the first, so a
            // later readable value replaces the earlier one. Repeated "ddb." keys are not tracked
            // here.
            if ((seen & headerBit) != 0) {
                ++*anomalies;
                if (tolerance >= 2) {
                    r = Fail(mode, key, __LINE__);
                    break;
                }
            }
            seen |= headerBit;
        }
        uint64_t v = 0;
        if (headerBit == kVmdkHasVersion) {
            // The version is expected as the first key and without indentation; anything else is
            // counted but the value is still used.
            if (anyKey || blanks != 0) {
                ++*anomalies;
            }
            bool ok = quotes == 0 && !cut;
            // A negative number is taken as version 0, so "version=-1" is stored as 0 with its
            // flag set.
            if (ok && value[0] == '-') {
                v = 0;
            } else {
                ok = ok && WholeNumber(value, 10, 4, &v);
            }
            // A readable version above 3 is not an anomaly by itself: with tolerance 0,
            // "version=7" is stored as 7, and with any other tolerance it ends the parse.
            if (!ok || v > 3) {
                if (!ok) {
                    ++*anomalies;
                }
                if (tolerance != 0) {
                    r = Fail(mode, key, __LINE__);
                    break;
                }
            }
            if (ok) {
                info.version = static_cast<uint32_t>(v);
                info.flags |= kVmdkHasVersion;
            }
        } else if (headerBit == kVmdkHasCid || headerBit == kVmdkHasParentCid) {
            uint32_t& field = headerBit == kVmdkHasCid ? info.CID : info.parentCID;
            // At most eight hex digits, the width of a 32-bit id, and the form in which Hex8
            // writes it back.
            if (balanced && safe_strlen(value) <= 8 && WholeNumber(value, 16, 4, &v)) {
                field = static_cast<uint32_t>(v);
                info.flags |= headerBit;
            } else {
                // An unreadable value also undoes an earlier good one: the field returns to
                // kVmdkNoParent and its flag is cleared, for CID as well as for parentCID.
                field = kVmdkNoParent;
                info.flags &= ~headerBit;
                ++*anomalies;
            }
        } else if (headerBit == 0x1000) {
            // The hint must stand in a full pair of quotes and not be empty. A flawed one leaves
            // any hint read before in place.
            if (quotes == 2 && !cut && value[0] != '\0') {
                r = SetText(&hint, value);
            } else {
                ++*anomalies;
            }
        } else if (headerBit == kVmdkHasCreateType) {
            uint32_t code = 0;
            if (balanced && Lookup(kCreateTypes, value, &code)) {
                info.createType = code;
                info.flags |= kVmdkHasCreateType;
            } else {
                info.createType = 0;
                info.flags &= ~kVmdkHasCreateType;
                ++*anomalies;
            }
        } else if (std::strcmp(key, "ddb.adapterType") == 0) {
            // Unlike the header keys, a "ddb." value that cannot be read raises no anomaly; its
            // flag just stays unset.
            uint32_t code = 0;
            if (balanced && Lookup(kAdapters, value, &code)) {
                info.adapterType = code;
                info.flags |= kVmdkHasAdapter;
            }
        } else if (std::strcmp(key, "ddb.uuid") == 0) {
            // The single byte form and the four GUID keys exclude each other: whichever is read
            // successfully first sets uuidKind and blocks the other for the rest of the text.
            if (!uuidFour && balanced &&
                ParseUuidBytes(value, static_cast<char>(eol >> 8 & 0xFF), info.uuid)) {
                info.uuidKind = 2;
                uuidSingle = true;
            }
        } else {
            // Ties each numeric key to its field and presence flag, so a new one needs a single
            // row here, besides its output in WriteCalcSize and TraceBaseInfo.
            struct Number {
                const char* key;
                uint32_t* field;
                uint32_t bit;
            } numbers[] = {
                {"ddb.geometry.cylinders", &info.cylinders, kVmdkHasCylinders},
                {"ddb.geometry.heads", &info.heads, kVmdkHasHeads},
                {"ddb.geometry.sectors", &info.sectors, kVmdkHasSectors},
                {"ddb.virtualHWVersion", &info.virtualHWVersion, kVmdkHasHwVersion},
                {"ddb.toolsVersion", &info.toolsVersion, kVmdkHasToolsVersion},
            };
            bool matched = false;
            for (const Number& k : numbers) {
                if (std::strcmp(key, k.key) == 0) {
                    matched = true;
                    if (balanced && WholeNumber(value, 10, 4, &v)) {
                        *k.field = static_cast<uint32_t>(v);
                        info.flags |= k.bit;
                    }
                }
            }
            for (uint32_t i = 0; !matched && i < 4; ++i) {
                if (std::strcmp(key, kUuidKeys[i]) == 0) {
                    matched = true;
                    GUID g;
                    if (!uuidSingle && balanced && ParseGuid(value, &g)) {
                        info.uuids[i] = g;
                        info.uuidPresence = static_cast<uint8_t>(info.uuidPresence | (1u << i));
                        info.uuidKind = 1;
                        uuidFour = true;
                    }
                }
            }
        }
        // Reached only by known keys that had a '='; extents, comments and ignored keys do not
        // count against the position of "version".
        anyKey = true;
        h.SkipLine();
    }
    if (r == api::kOk) {
        // Built only now because the extents lie in the same block as the record, and their number
        // is not known before the text ends.
        VMDKDescParserResult* record = NewResult(count);
        if (record == nullptr) {
            r = api::kErrNoMemory;
        } else {
            record->info = info;
            record->parentFileNameHint = hint;
            // The record owns the hint from here on; clearing the local pointer keeps the clean-up
            // below from freeing it. The extent names are handed over in the same way.
            hint = nullptr;
            bool ascii = is_ascii(record->parentFileNameHint);
            for (uint32_t i = 0; i < count; ++i) {
                record->extents[i] = list[i];
                list[i].fileName = nullptr;
                ascii = ascii && is_ascii(record->extents[i].fileName);
            }
            if (ascii) {
                record->info.flags |= kVmdkAsciiNames;
            }
            if (*anomalies != 0) {
                record->info.flags |= kVmdkFlawed;
            }
            if ((mode & kVmdkParseRenameFirst) != 0 && firstExtentName != nullptr && count > 0) {
                // Replaces the name from the text by the caller's. If that fails, the whole record
                // is released and *out stays null.
                r = SetText(&record->extents[0].fileName, firstExtentName);
            }
            if (r == api::kOk) {
                *out = record;
                *extentCount = count;
            } else {
                FreeResult(record);
            }
        }
    }
    // Runs on success and failure alike. After a success the names here are null, since the record
    // took them; after a failure they are still owned by the list.
    for (uint32_t i = 0; i < count; ++i) {
        if (list != nullptr) {
            m_pMemMgr->Free(list[i].fileName);
        }
    }
    m_pMemMgr->Free(list);
    m_pMemMgr->Free(hint);
    m_pMemMgr->Free(term);
    m_pMemMgr->Free(value);
    // Only a memory failure is reported at this point, because Fail has already logged a parse
    // error or chosen to stay silent.
    if (r == api::kErrNoMemory) {
        return Report(r, kSource, __LINE__);
    }
    return r;
}

// ---- writing ---------------------------------------------------------------------

Result VMDKDescParser::WriteCalcSize(uint8_t* buffer, size_t capacity, uint32_t eolChars,
                                     const VMDKDescParserResult* record, size_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    if (record == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const VMDKDescInfo& d = record->info;
    // eolChars packs four characters: the line feed in the lowest byte, the blank in the next, and
    // the two-character line end in the upper two, first character lower. For example, 0x0A0D200A
    // gives lf 0x0A, blank 0x20 and the pair 0x0D, 0x0A.
    const char lf = static_cast<char>(eolChars & 0xFF);
    const char blank = static_cast<char>(eolChars >> 8 & 0xFF);
    const char crlf[2] = {static_cast<char>(eolChars >> 16 & 0xFF),
                          static_cast<char>(eolChars >> 24 & 0xFF)};
    const bool dos = (d.flags & kVmdkCrLf) != 0;
    Out o(buffer, capacity);
    auto eol = [&] {
        if (dos) {
            o.Put(crlf, 2);
        } else {
            o.Char(lf);
        }
    };
    o.Put("# Disk DescriptorFile");
    eol();
    // Keys are written by their flags, not by their values, so a field that ReadDesc did not find
    // does not appear with a default.
    if ((d.flags & kVmdkHasVersion) != 0) {
        o.Put("version=");
        o.Decimal(d.version);
        eol();
    }
    if ((d.flags & kVmdkHasCid) != 0) {
        o.Put("CID=");
        o.Hex8(d.CID);
        eol();
    }
    if ((d.flags & kVmdkHasParentCid) != 0) {
        o.Put("parentCID=");
        o.Hex8(d.parentCID);
        eol();
    }
    if ((d.flags & kVmdkHasCreateType) != 0) {
        const char* name = VmdkCreateTypeName(d.createType);
        o.Put("createType=\"");
        o.Put(name != nullptr ? name : "");
        o.Char('"');
        o.Char(lf);
    }
    if (record->parentFileNameHint != nullptr) {
        o.Put("parentFileNameHint=\"");
        o.Put(record->parentFileNameHint);
        o.Char('"');
        eol();
    }
    if (dos) {
        eol();
    }
    eol();
    o.Put("# Extent description");
    eol();
    for (uint32_t i = 0; i < record->extentCount; ++i) {
        const VMDKDescExtent& e = record->extents[i];
        const char* access = NameOf(kAccess, e.access);
        const char* type = VmdkExtentTypeName(e.type);
        o.Put(access != nullptr ? access : "");
        o.Char(blank);
        o.Decimal(e.size);
        o.Char(blank);
        o.Put(type != nullptr ? type : "");
        o.Char(blank);
        o.Char('"');
        o.Put(e.fileName != nullptr ? e.fileName : "");
        o.Char('"');
        // Mirrors ReadDesc, which looks for an offset on FLAT lines alone.
        if (e.type == kVmdkFlat) {
            o.Char(blank);
            o.Decimal(e.offset);
        }
        o.Char(lf);
    }
    eol();
    if (!dos) {
        o.Put("# The Disk Data Base");
        o.Char(lf);
    }
    o.Put("#DDB");
    if (!dos) {
        o.Char(lf);
    }
    eol();
    // The value is written in quotes, which ReadDesc accepts for numbers and UUIDs too because it
    // needs them merely to be balanced.
    auto ddb = [&](const char* key, const char* text) {
        o.Put(key);
        o.Char(blank);
        o.Char('=');
        o.Char(blank);
        o.Char('"');
        o.Put(text);
        o.Char('"');
        eol();
    };
    auto ddbNumber = [&](const char* key, uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%" PRIu32, v);
        ddb(key, text);
    };
    auto adapter = [&] {
        if ((d.flags & kVmdkHasAdapter) != 0) {
            const char* name = NameOf(kAdapters, d.adapterType);
            ddb("ddb.adapterType", name != nullptr ? name : "");
        }
    };
    auto geometry = [&] {
        if ((d.flags & kVmdkHasCylinders) != 0) {
            ddbNumber("ddb.geometry.cylinders", d.cylinders);
        }
        if ((d.flags & kVmdkHasHeads) != 0) {
            ddbNumber("ddb.geometry.heads", d.heads);
        }
        if ((d.flags & kVmdkHasSectors) != 0) {
            ddbNumber("ddb.geometry.sectors", d.sectors);
        }
    };
    if ((d.flags & kVmdkHasHwVersion) != 0 || d.virtualHWVersion == 11) {
        ddbNumber("ddb.virtualHWVersion", d.virtualHWVersion);
    }
    // Only the order of the two groups differs; ReadDesc takes them in either.
    if ((d.flags & kVmdkEmbedded) != 0) {
        adapter();
        geometry();
    } else {
        geometry();
        adapter();
    }
    if ((d.flags & kVmdkHasToolsVersion) != 0) {
        ddbNumber("ddb.toolsVersion", d.toolsVersion);
    }
    if (d.uuidKind == 2) {
        char text[52];
        for (int i = 0; i < 16; ++i) {
            // Each round writes two digits, the separator and a NUL, and the next round overwrites
            // that NUL. The last separator, at index 47, then becomes the end of the text, leaving
            // the 47 characters ParseUuidBytes asks for.
            std::snprintf(text + i * 3, 4, "%02x%c", d.uuid[i], blank);
        }
        text[47] = '\0';
        ddb("ddb.uuid", text);
    } else if (d.uuidKind == 1) {
        for (uint32_t i = 0; i < 4; ++i) {
            if ((d.uuidPresence & (1u << i)) != 0) {
                char text[40];
                text[uuid2str(&d.uuids[i], text)] = '\0';
                ddb(kUuidKeys[i], text);
            }
        }
    }
    // Set before the result is checked, so a caller whose buffer was too small still learns the
    // full length. The length counts no terminating NUL, and none is written.
    if (size != nullptr) {
        *size = o.Size();
    }
    if (o.GetResult() != api::kOk) {
        return Report(o.GetResult(), kSource, __LINE__);
    }
    return api::kOk;
}

Result VMDKDescParser::WriteDesc(uint8_t* out, size_t size, uint32_t eol,
                                 const VMDKDescParserResult* record) {
    if (out == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The length is not passed on; CalcSize with the same eol and record gives it beforehand.
    size_t written = 0;
    return WriteCalcSize(out, size, eol, record, &written);
}

size_t VMDKDescParser::CalcSize(uint32_t eol, const VMDKDescParserResult* record) {
    size_t size = 0;
    // The result can be ignored: without a buffer nothing can be too small, and a null record
    // leaves the size 0.
    WriteCalcSize(nullptr, 0, eol, record, &size);
    return size;
}

// ---- tracing ---------------------------------------------------------------------

void VMDKDescParser::TraceBaseInfo(const VMDKDescParserResult* record) {
    if (m_pLog == nullptr || record == nullptr) {
        return;
    }
    const VMDKDescInfo& d = record->info;
    // Prints a field only if its flag is set, so a value that was really 0 can be told from one
    // that was absent.
    auto number = [&](const char* label, uint32_t bit, uint32_t v) {
        if ((d.flags & bit) != 0) {
            m_pLog->Trace(api::kLogInfo, 4, "%-30s0x%08x", label, v);
        } else {
            m_pLog->Trace(api::kLogInfo, 4, "%-30s<not specified>", label);
        }
    };
    number("version:", kVmdkHasVersion, d.version);
    number("CID:", kVmdkHasCid, d.CID);
    number("parentCID:", kVmdkHasParentCid, d.parentCID);
    number("createType:", kVmdkHasCreateType, d.createType);
    number("ddb.adapterType:", kVmdkHasAdapter, d.adapterType);
    number("ddb.geometry.cylinders:", kVmdkHasCylinders, d.cylinders);
    number("ddb.geometry.heads:", kVmdkHasHeads, d.heads);
    number("ddb.geometry.sectors:", kVmdkHasSectors, d.sectors);
    number("ddb.virtualHWVersion:", kVmdkHasHwVersion, d.virtualHWVersion);
    number("ddb.toolsVersion:", kVmdkHasToolsVersion, d.toolsVersion);
    char text[64];
    if (d.uuidKind == 1) {
        for (uint32_t i = 0; i < 4; ++i) {
            if ((d.uuidPresence & (1u << i)) != 0) {
                text[uuid2str(&d.uuids[i], text)] = '\0';
                char label[40];
                std::snprintf(label, sizeof label, "%s:", kUuidKeys[i]);
                m_pLog->Trace(api::kLogInfo, 4, "%-30s%s", label, text);
            }
        }
    } else if (d.uuidKind == 2) {
        const uint32_t n = DumpBytes(d.uuid, text, 8, sizeof text - 1);
        text[n] = '\0';
        m_pLog->Trace(api::kLogInfo, 4, "%-30s%s ...", "ddb.uuid:", text);
    }
    if ((d.flags & kVmdkFlawed) != 0) {
        m_pLog->Trace(api::kLogInfo, 4, "Errors were found while parsing!");
    }
    // ReadDesc sets kVmdkDdbComment only when the mode includes kVmdkParseDdbComment. When both
    // marks are present, the comment takes precedence over the unclosed name.
    if ((d.flags & kVmdkDdbComment) != 0) {
        m_pLog->Trace(api::kLogInfo, 4, "Disk looks like created by Acronis!");
    } else if ((d.flags & kVmdkUnclosedName) != 0) {
        m_pLog->Trace(api::kLogInfo, 4, "Disk looks like created by previous IMAGEMGM version!");
    }
}

void VMDKDescParser::TraceExtentInfo(const VMDKDescExtent* extent) {
    if (m_pLog == nullptr || extent == nullptr) {
        return;
    }
    const char* access = NameOf(kAccess, extent->access);
    const char* type = VmdkExtentTypeName(extent->type);
    m_pLog->Trace(api::kLogInfo, 4, "%-30s%s", "Access:", access != nullptr ? access : "?");
    m_pLog->Trace(api::kLogInfo, 4, "%-30s0x%016llx",
                  "Size:", static_cast<unsigned long long>(extent->size));
    m_pLog->Trace(api::kLogInfo, 4, "%-30s%s", "Type:", type != nullptr ? type : "?");
    if (extent->type == kVmdkFlat) {
        m_pLog->Trace(api::kLogInfo, 4, "%-30s%llu",
                      "Offset:", static_cast<unsigned long long>(extent->offset));
    }
}

}  // namespace imagemgm
