/*
 * Makes 8.3 short names and numbers them, checks and discards device areas, draws volume serials
 * and GUIDs, validates security descriptors and converts numbers to and from text. The name
 * functions pick an 8-bit or 16-bit template from the kind; a name goes through GetShortName
 * first, then GetFirstUniqueName, then GetNextUniqueName for each further clash, the last two
 * editing the buffer in place. VerifyBytes walks an area in steps, CheckRange halves a step that
 * fails and AddBadRange collects what stays unreadable. State kept between calls is the per-thread
 * refusal text, the version banner built once and the fallback buffer of U64toAh.
 */
#include "vozd/src/fs_helpers.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

namespace VOZD {

namespace {

// ---- 8.3 names ----

constexpr uint32_t kBaseUnits = 8;
constexpr uint32_t kExtUnits = 3;
// The highest position a "~" of a unique name may take, and the last
// position of the number after it.
constexpr uint32_t kTildeLast = 6;
constexpr uint32_t kBaseLast = 7;

// Characters that ShortName writes as '_'. Space and dot are absent because ShortName has dealt
// with both before it asks.
bool IsReplaced(uint32_t c) {
    switch (c) {
        case '"':
        case '*':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '<':
        case '=':
        case '>':
        case '?':
        case '[':
        case '\\':
        case ']':
            return true;
        default:
            return false;
    }
}

// Units of the character a unit opens: a UTF-8 lead byte or a UTF-16 high
// surrogate opens several; anything else is one unit.
uint32_t SequenceLength(uint32_t c, uint32_t unitSize, uint8_t kind) {
    if (unitSize == 2) {
        return c >= 0xD800 && c <= 0xDBFF ? 2 : 1;
    }
    if (kind != kNameUtf8) {
        return 1;
    }
    // The high bits of a UTF-8 lead byte give the length of its sequence: 110xxxxx two, 1110xxxx
    // three, 11110xxx four. A continuation byte met here falls through to 1, which lets the tail
    // of an accepted character be copied byte by byte.
    if ((c & 0xE0) == 0xC0) {
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        return 3;
    }
    if ((c & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}

// Asked only while ShortName is skipping. In a single-byte kind each character has length 1, so
// nothing is ever left to skip and a byte of 0x80..0xBF is kept as a character.
bool IsContinuation(uint32_t c, uint32_t unitSize) {
    return unitSize == 2 ? c >= 0xDC00 && c <= 0xDFFF : (c & 0xC0) == 0x80;
}

// Copies at most 8 base units, a dot and 3 extension units to `out`, leaving out spaces and every
// dot but the last. "my long.file.text" becomes "mylongfi.tex". `out` must hold 13 units, since
// the terminator may land after the twelfth.
template <typename Unit>
Result ShortName(api::IBaseStringManager* sm, uint8_t kind, const Unit* name, uint64_t length,
                 Unit* out, bool upper, uint32_t* outLength) {
    // A zero unit ends the name whatever length was given.
    for (uint64_t i = 0; i < length; ++i) {
        if (name[i] == 0) {
            length = i;
            break;
        }
    }
    // Leading dots are passed over, so ".profile" is a base name without an extension. A name of
    // nothing but dots skips the block below and gives an empty result.
    uint64_t begin = 0;
    while (begin < length && name[begin] == '.') {
        ++begin;
    }
    uint32_t n = 0;
    if (begin < length) {
        uint64_t end = length;
        // Trailing dots go before the last dot is looked for; otherwise "a.txt." would take its
        // final dot as the separator and lose the extension.
        while (end > begin && name[end - 1] == '.') {
            --end;
        }
        if (end == begin) {
            return api::kErrBadValue;
        }
        // `end` stands for "no dot": the copying loop stops before it, so the separator is then
        // never written.
        uint64_t lastDot = end;
        for (uint64_t i = end; i > begin; --i) {
            if (name[i - 1] == '.') {
                lastDot = i - 1;
                break;
            }
        }
        int64_t separator = -1;
        uint32_t partUnits = 0;  // units taken in the current part
        uint32_t skip = 0;       // continuation bytes of a sequence left out
        for (uint64_t i = begin; i < end && n < kMaxAltNameUnits; ++i) {
            const uint32_t c = name[i];
            if (skip != 0 && IsContinuation(c, sizeof(Unit))) {
                --skip;
                continue;
            }
            // A sequence cut short ends the skipping at the first unit that is not a continuation,
            // so the character after it is still looked at.
            skip = 0;
            if (c == ' ') {
                continue;
            }
            if (c == '.') {
                if (i == lastDot) {
                    // The position of the dot in the output, not in the input. Once it is set, the
                    // room below is counted against the 3 extension units instead of the 8 base
                    // units.
                    separator = n;
                    out[n++] = '.';
                    partUnits = 0;
                }
                continue;
            }
            const uint32_t room = (separator < 0 ? kBaseUnits : kExtUnits) - partUnits;
            // A character is taken whole or not at all.
            const uint32_t need = SequenceLength(c, sizeof(Unit), kind);
            // A character that does not fit is dropped, but the scan goes on, and a shorter one
            // may still fill the gap: in UTF-8 "abcdefg" leaves room for 1 unit, a two-byte letter
            // is skipped, and a following "h" is taken as the eighth.
            if (need > room) {
                skip = need - 1;
                continue;
            }
            out[n++] = static_cast<Unit>(IsReplaced(c) ? '_' : c);
            ++partUnits;
        }
        // Nothing was kept after the dot, as with "a. " where only a space follows it, so the dot
        // goes too and the result is "a".
        if (separator >= 0 && static_cast<uint32_t>(separator) == n - 1) {
            --n;
        }
    }
    if (upper) {
        for (uint32_t i = 0; i < n; ++i) {
            // A byte of a multibyte text is not a character of its own.
            if (sizeof(Unit) == 2 || out[i] < 0x80) {
                out[i] = static_cast<Unit>(sm->toupper(out[i]));
            }
        }
    }
    out[n] = 0;
    if (outLength != nullptr) {
        *outLength = n;
    }
    return api::kOk;
}

// Length of a terminated 8.3 name, or -1 when no terminator comes within
// the 13 units such a name may use.
template <typename Unit>
int32_t AltLength(const Unit* name) {
    // Looks at 13 units at the most, so the buffer must be readable that far unless a terminator
    // comes earlier.
    for (uint32_t i = 0; i <= kMaxAltNameUnits; ++i) {
        if (name[i] == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Puts "~1" after the base, or over its end when the base has more than 6 units: "abc.txt" becomes
// "abc~1.txt" and "longfile.tex" becomes "longfi~1.tex". The name can grow by two units, so the
// buffer needs the full 13 units even for a short name.
template <typename Unit>
Result FirstUnique(Unit* name, uint32_t* outLength) {
    const int32_t length = AltLength(name);
    if (length <= 0 || name[0] == '.') {
        return api::kErrBadValue;
    }
    uint32_t tilde = kTildeLast;
    // Looks for the end of the base, either the terminator or the dot. A base of 8 units matches
    // neither in this range; `tilde` then stays 6, and "~1" replaces the last two base units with
    // nothing to move.
    for (uint32_t p = 1; p <= kBaseLast; ++p) {
        if (static_cast<int32_t>(p) == length) {
            tilde = p < kTildeLast ? p : kTildeLast;
            name[tilde + 2] = 0;
            break;
        }
        if (name[p] == '.') {
            tilde = p < kTildeLast ? p : kTildeLast;
            // Dot, up to three units and the terminator, moved right.
            Unit ext[kExtUnits + 2] = {};
            for (uint32_t i = 0; i < kExtUnits + 1 && name[p + i] != 0; ++i) {
                ext[i] = name[p + i];
            }
            // The extension was copied aside first because its old and new places overlap. With
            // the dot at 7 the tilde goes to 6 and the five units fill positions 8..12, the last
            // ones a 13-unit buffer has.
            std::memcpy(name + tilde + 2, ext, sizeof(ext));
            break;
        }
    }
    name[tilde] = '~';
    name[tilde + 1] = '1';
    const int32_t newLength = AltLength(name);
    if (outLength != nullptr) {
        *outLength = static_cast<uint32_t>(newLength);
    }
    return api::kOk;
}

// Searches from the right, so a tilde that belongs to the name itself loses to the one before the
// number: "a~b~1" gives 3. Position 0 is never tried, as at least one base unit must stand before
// the tilde.
template <typename Unit>
int32_t FindTilde(const Unit* name, int32_t length) {
    for (int32_t p = static_cast<int32_t>(kTildeLast); p >= 1; --p) {
        if (p < length && name[p] == '~') {
            return p;
        }
    }
    return -1;
}

// Raises the number after the tilde by one in place. When that adds a digit, the base gives up a
// unit if the number would pass position 7; otherwise the rest of the name moves right.
template <typename Unit>
Result NextUnique(Unit* name, uint32_t* outLength) {
    const int32_t length = AltLength(name);
    const int32_t tilde = length < 0 ? -1 : FindTilde(name, length);
    if (tilde < 0) {
        return api::kErrBadValue;
    }
    uint32_t number = 0;
    int32_t digits = 0;
    int32_t i = tilde + 1;
    for (; i < length && name[i] != '.'; ++i, ++digits) {
        // A seventh digit is refused here, which also keeps `number` far below the 32-bit limit.
        if (name[i] < '0' || name[i] > '9' || digits == 6) {
            return api::kErrBadValue;
        }
        number = number * 10 + (name[i] - '0');
    }
    // 999999 is the last number. Because of this limit a number that has to push the tilde left
    // always finds it at position 2 or later, so a base unit remains in front.
    if (digits == 0 || ++number > 999999) {
        return api::kErrBadValue;
    }
    char text[8];
    const int32_t newDigits = static_cast<int32_t>(ItoA(number, text, 7));
    int32_t start = tilde + 1;
    if (newDigits > digits) {
        // "longfi~9.tex" has its tilde at 6 and two digits would reach position 8, so the tilde
        // moves to 5 and the name becomes "longf~10.tex" at the same length.
        if (tilde + newDigits > static_cast<int32_t>(kBaseLast)) {
            name[tilde - 1] = '~';
            start = tilde;
        } else {
            if (length + 1 > static_cast<int32_t>(kMaxAltNameUnits)) {
                return api::kErrBadValue;  // the name would outgrow 12 units
            }
            // Extension and terminator one unit right.
            for (int32_t k = length; k >= i; --k) {
                name[k + 1] = name[k];
            }
        }
    }
    for (int32_t k = 0; k < newDigits; ++k) {
        name[start + k] = static_cast<Unit>(text[k]);
    }
    if (outLength != nullptr) {
        *outLength = static_cast<uint32_t>(AltLength(name));
    }
    return api::kOk;
}

// Reads the number back without changing the name; a space ends it as well as a dot or the
// terminator. `number` is written only on success.
template <typename Unit>
Result UniqueNumber(const Unit* name, uint32_t* number) {
    const int32_t length = AltLength(name);
    const int32_t tilde = length < 0 ? -1 : FindTilde(name, length);
    if (tilde < 0) {
        return api::kErrBadValue;
    }
    uint32_t value = 0;
    int32_t digits = 0;
    // With the tilde at 1 or later at most 6 digits are read, so the value cannot overflow.
    for (int32_t i = tilde + 1; i <= static_cast<int32_t>(kBaseLast); ++i, ++digits) {
        const uint32_t c = name[i];
        if (c == 0 || c == '.' || c == ' ') {
            break;
        }
        if (c < '0' || c > '9') {
            return api::kErrBadValue;
        }
        value = value * 10 + (c - '0');
    }
    if (digits == 0) {
        return api::kErrBadValue;
    }
    *number = value;
    return api::kOk;
}

// ---- randomness ----

void RandomBytes(void* out, size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        // getentropy refuses requests of more than 256 bytes, hence the chunks.
        const size_t chunk = size < 256 ? size : 256;
        if (getentropy(p, chunk) != 0) {
            // No getentropy: the C++ library's device source, still the OS's.
            std::random_device rd;
            for (size_t i = 0; i < chunk; ++i) {
                p[i] = static_cast<uint8_t>(rd());
            }
        }
        p += chunk;
        size -= chunk;
    }
}

uint32_t RandomSeed() {
    uint32_t s = 0;
    RandomBytes(&s, sizeof(s));
    return s;
}

uint32_t Ror2(uint32_t a) {
    return (a >> 2) | (a << 30);
}

// Mixes the seed with additions and rotations modulo 2^32, the same on every run. Seed 1 becomes
// 2, then 0x80000000, 0x08000000 and 0x08000008, and the last rotation gives 0x02000002.
uint32_t SerialOf(uint32_t s) {
    uint32_t a = s + (s & 0xFF);
    a = Ror2(a) + ((a >> 10) & 0xFF);
    a = Ror2(Ror2(a) + ((a >> 18) & 0xFF));
    a = a + (a >> 24);
    return Ror2(a);
}

// ---- the version banner ----

constexpr const char* kEndianError = "Error: little endian library, big endian platform";

constexpr const char* kFeatures[] = {
    "NTFSJ support included",
    "Format NTFS included",
    "Check NTFS included",
    "Extend NTFS included",
    "Shrink NTFS included",
    "Defrag NTFS included",
    "Safe Defrag NTFS included",
    "Defrag MFT included",
    "Compact MFT included",
    "Wipe NTFS included",
    "Remove NTFS's short name included",
    "NTFS's fsdump included",
    "Extfs support included",
    "Format Extfs included",
    "Check Extfs included",
    "Shrink Extfs included",
    "Extend Extfs included",
    "Ext's fsdump included",
    "Iso-9660 support included",
    "FAT support included",
    "Extend FAT included",
    "Format FAT included",
    "Defrag FAT included",
    "Fat's fsdump included",
    "BTRFS support included",
    "APFS support included",
    "Apfs's fsdump included",
    "exFAT support included",
    "Format exFAT/TexFAT included",
    "Check exFAT/TexFAT included",
    "Exfat's fsdump included",
    "Hfs+J support included",
    "Format Hfs+ included",
    "Shrink Hfs+ included",
    "Extend Hfs+ included",
    "Check Hfs+ included",
    "Hfs's fsdump included",
    "ReFs 1.x support included",
    "Format ReFs 1.x included",
    "Check ReFs 1.x included",
    "Refs(1)'s fsdump included",
    "ReFs 3.x support included",
    "Format ReFs 3.x included",
    "Check ReFs 3.x included",
    "Refs(3)'s fsdump included",
};
// A line added to or taken from the table needs this count changed as well.
static_assert(sizeof(kFeatures) / sizeof(kFeatures[0]) == 45);

struct Banner {
    char text[2048];
    Banner() {
        // __DATE__ pads a one-digit day with a space: "Mmm dd yyyy" wants a zero.
        char date[] = __DATE__;
        if (date[4] == ' ') {
            date[4] = '0';
        }
        size_t n = static_cast<size_t>(
            std::snprintf(text, sizeof(text), "VOZD version 10.00 (%s, %s)\n", date, __TIME__));
        for (const char* line : kFeatures) {
            // snprintf returns the length it wanted to write, so `n` is a true offset only while
            // the whole banner fits in `text`. Keep that in mind when adding lines.
            n += static_cast<size_t>(std::snprintf(text + n, sizeof(text) - n, "%s\n", line));
        }
    }
};

// ---- device areas ----

constexpr uint64_t kSector = 512;
// 256 KiB, read between two looks at the break flag. A step that fails is halved nine times before
// it is down to one 512-byte sector.
constexpr uint64_t kVerifyStep = 0x40000;
constexpr uint64_t kDiscardFirst = uint64_t{4} << 20;
constexpr uint64_t kDiscardStep = uint64_t{1} << 30;

// Adds a bad range to a list that ends with a {0, 0} entry. False means only that memory ran out;
// the old list is then still in `*list` for the caller to free.
bool AddBadRange(uint64_t offset, uint64_t length, api::IBaseMemoryManager* mm, api::IMessage* sink,
                 uint32_t* count, t_BadBlock** list) {
    if (*count > 0 && *list != nullptr) {
        t_BadBlock& last = (*list)[*count - 1];
        // Joins a range that starts where the last one ends: sectors at 0x1000 and 0x1200 become
        // one entry of 0x400 bytes, with no second message. Only the last entry is compared, so
        // ranges have to arrive in ascending order.
        if (last.offset + last.length == offset) {
            last.length += length;
            return true;
        }
    }
    auto* grown =
        static_cast<t_BadBlock*>(mm->Malloc(sizeof(t_BadBlock) * (size_t{*count} + 2), 0));
    if (grown == nullptr) {
        return false;
    }
    if (*count > 0 && *list != nullptr) {
        std::memcpy(grown, *list, sizeof(t_BadBlock) * *count);
    }
    mm->Free(*list);
    grown[*count] = {offset, length};
    grown[*count + 1] = {0, 0};
    *list = grown;
    ++*count;
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "Bad block found, started at offset 0x%llx",
                         static_cast<unsigned long long>(offset));
    }
    return true;
}

void DropList(api::IBaseMemoryManager* mm, t_BadBlock** list) {
    mm->Free(*list);
    *list = nullptr;
}

}  // namespace

// `size` is compared with a count of units, so it is given in units, at least 13, for 16-bit kinds
// too. A negative `length` means the name is terminated and gets measured.
Result GetShortName(api::IBaseStringManager* sm, uint8_t kind, const void* name, int64_t length,
                    void* buffer, uint32_t size, bool upper, uint32_t* outLength) {
    if (sm == nullptr || name == nullptr || buffer == nullptr) {
        return api::kErrInvalid;
    }
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    const uint64_t units = length < 0 ? sm->strlen(kind, name) : static_cast<uint64_t>(length);
    if (size <= kMaxAltNameUnits || units == 0) {
        return api::kErrInvalid;
    }
    if (unit == 1) {
        // ShortName compares the kind directly with kNameUtf8, so only the masked value may be
        // passed on.
        return ShortName(sm, kind & kNameKindMask, static_cast<const uint8_t*>(name), units,
                         static_cast<uint8_t*>(buffer), upper, outLength);
    }
    return ShortName(sm, kind & kNameKindMask, static_cast<const uint16_t*>(name), units,
                     static_cast<uint16_t*>(buffer), upper, outLength);
}

Result GetFirstUniqueName(uint8_t kind, void* name, uint32_t* outLength, api::IBaseMemoryManager*) {
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    if (name == nullptr) {
        return api::kErrInvalid;
    }
    return unit == 1 ? FirstUnique(static_cast<uint8_t*>(name), outLength)
                     : FirstUnique(static_cast<uint16_t*>(name), outLength);
}

Result GetNextUniqueName(uint8_t kind, void* name, uint32_t* outLength, api::IBaseMemoryManager*) {
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    if (name == nullptr) {
        return api::kErrInvalid;
    }
    return unit == 1 ? NextUnique(static_cast<uint8_t*>(name), outLength)
                     : NextUnique(static_cast<uint16_t*>(name), outLength);
}

Result GetUniqueNameNumber(uint8_t kind, const void* name, uint32_t* number) {
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    if (name == nullptr || number == nullptr) {
        return api::kErrInvalid;
    }
    return unit == 1 ? UniqueNumber(static_cast<const uint8_t*>(name), number)
                     : UniqueNumber(static_cast<const uint16_t*>(name), number);
}

const char* CheckVOZDEndian() {
    const uint16_t probe = 0x1234;
    uint8_t first = 0;
    // The byte at the lowest address is 0x34 on a little-endian machine and 0x12 on a big-endian
    // one. A null result means the byte order fits.
    std::memcpy(&first, &probe, 1);
    return first == 0x12 ? kEndianError : nullptr;
}

const char* GetVOZDVersion() {
    if (const char* error = CheckVOZDEndian()) {
        return error;
    }
    // Built on the first call and kept until the program ends, so the returned pointer stays
    // valid. The language makes this initialisation happen once even with several threads.
    static const Banner banner;
    return banner.text;
}

namespace {
// Each thread has its own text, empty until its first refusal. A pointer from LastRefusal shows
// whatever that thread notes next, so copy the text if it must last.
thread_local char t_refusal[256];
}  // namespace

void NoteRefusal(api::IBaseLog* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Text past 255 characters is cut off. The finished text goes to the log through "%s", so a
    // percent sign in it is not taken for a format again.
    std::vsnprintf(t_refusal, sizeof t_refusal, format, args);
    va_end(args);
    if (log != nullptr)
        log->Trace(2, 0, "%s", t_refusal);
}

const char* LastRefusal() {
    return t_refusal;
}

void ClearRefusal() {
    t_refusal[0] = 0;
}

Result ReadProbeBytes(api::IDeviceRWBlock* device, uint64_t offset, void* buffer, size_t length) {
    if (device == nullptr || buffer == nullptr)
        return api::kErrInvalid;
    const uint64_t size = device->GetNumberOfBytes();
    // The offset is tested first so that the subtraction cannot wrap. A device too small to hold
    // the probed bytes is reported as not recognised, not as a read error.
    if (offset > size || length > size - offset)
        return api::kErrNotRecognised;
    return device->ReadBytes(offset, buffer, length, 0);
}

// Returns whole units of 2^30 bytes, rounded down, and puts the rest in `hundredths`: 1610612736
// bytes give 1 and 50.
uint64_t FormatSizeGb(uint64_t bytes, uint32_t* hundredths) {
    if (hundredths != nullptr) {
        // Takes the remainder in KiB (0..1048575) and rounds to the nearest hundredth. The top
        // remainders round to 100, which is held at 99 because the whole part is not raised.
        const uint64_t h = (((bytes >> 10) & 0xFFFFF) * 100 + 0x7FFFF) >> 20;
        *hundredths = static_cast<uint32_t>(h > 99 ? 99 : h);
    }
    return bytes >> 30;
}

// Finds the unreadable sectors of a range by halving it wherever a verifying read fails. A bad
// sector is not a failure of the call: false means a null argument or no memory for the list.
bool CheckRange(api::IDeviceRWBlock* device, uint64_t offset, uint64_t length,
                api::IBaseMemoryManager* mm, api::IMessage* sink, uint32_t* count,
                t_BadBlock** list) {
    if (device == nullptr || mm == nullptr || count == nullptr || list == nullptr) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    const Result r = device->ReadBytes(offset, nullptr, length, api::kRwVerify);
    // A device that cannot verify counts as good throughout. Any other error marks the range as
    // bad once it is down to a sector.
    if (r == api::kOk || r == api::kErrNotSupported) {
        return true;
    }
    if (length > kSector) {
        // Split on a sector boundary, so that no half falls below a sector
        // and escapes the check.
        uint64_t half = (length / 2) & ~(kSector - 1);
        // For 513..1023 bytes half rounds down to 0, so the first part becomes one sector: 1000
        // splits into 512 and 488. Both parts are thus never empty and the recursion ends.
        if (half == 0) {
            half = kSector;
        }
        // The lower half goes first, which gives AddBadRange its ascending order; && stops the
        // search as soon as memory runs out.
        return CheckRange(device, offset, half, mm, sink, count, list) &&
               CheckRange(device, offset + half, length - half, mm, sink, count, list);
    }
    return AddBadRange(offset, length, mm, sink, count, list);
}

// `*list` must be null on entry. On success it stays null if nothing bad was found; otherwise it
// is a {0, 0}-terminated array from `mm` that passes to the caller. On cancel or failure it is
// freed and null again, so partial findings are not returned.
Result VerifyBytes(uint64_t offset, uint64_t length, api::IDeviceRWBlock* device,
                   api::IBaseMemoryManager* mm, api::IMessage* sink, const char* areaName,
                   t_BadBlock** list) {
    if (device == nullptr || mm == nullptr || list == nullptr || *list != nullptr ||
        offset + length < offset) {
        return api::kErrInvalid;
    }
    uint32_t count = 0;
    if (sink != nullptr) {
        sink->NewProgress(0, length, "Verifying Area %s...", areaName ? areaName : "");
    }
    for (uint64_t pos = 0; pos < length; pos += kVerifyStep) {
        if (sink != nullptr) {
            sink->SetPos(pos);
            if (sink->IsBreak(false)) {
                DropList(mm, list);
                return api::kErrCancelled;
            }
        }
        const uint64_t step = length - pos < kVerifyStep ? length - pos : kVerifyStep;
        // The pointers were checked above, so false can only mean that the list could not grow.
        if (!CheckRange(device, offset + pos, step, mm, sink, &count, list)) {
            DropList(mm, list);
            return api::kErrNoMemory;
        }
    }
    return api::kOk;
}

// Discards in pieces, so that a long job can show progress and be stopped. Pieces already
// discarded stay so after a cancel or an error.
Result DiscardRange(uint64_t offset, uint64_t length, api::IDeviceRWBlock* device,
                    api::IMessage* sink, const char* areaName) {
    if (device == nullptr || offset + length < offset) {
        return api::kErrInvalid;
    }
    if (length == 0) {
        return api::kOk;
    }
    // A first piece of up to 4 MiB goes alone: a device that refuses it ends the call before any
    // progress is shown. For 3 GiB the pieces are 4 MiB, twice 1 GiB and 1020 MiB.
    const uint64_t first = length < kDiscardFirst ? length : kDiscardFirst;
    Result r = device->DiscardRange(offset, first);
    if (r != api::kOk || length == first) {
        return r;
    }
    const uint64_t remaining = length - first;
    if (sink != nullptr) {
        sink->NewProgress(0, remaining, "Discarding area %s...", areaName ? areaName : "");
    }
    for (uint64_t done = 0; done < remaining;) {
        if (sink != nullptr) {
            sink->SetPos(done);
            if (sink->IsBreak(false)) {
                return api::kErrCancelled;
            }
        }
        const uint64_t step = remaining - done < kDiscardStep ? remaining - done : kDiscardStep;
        const uint64_t at = offset + first + done;
        r = device->DiscardRange(at, step);
        if (r != api::kOk) {
            return r;
        }
        done += step;
    }
    return api::kOk;
}

// A nonzero seed gives a repeatable serial; seed 0 asks for a random one. The result is never 0,
// which is why a random draw that mixes to 0 is repeated.
uint32_t ComputeVolId(uint32_t seed, api::ITime*) {
    if (seed != 0) {
        const uint32_t serial = SerialOf(seed);
        // Only 0xFFFFFF80 maps to 0; it takes a fixed stand-in so that the
        // same seed still gives the same serial.
        return serial != 0 ? serial : SerialOf(0x11111111);
    }
    for (;;) {
        const uint32_t serial = SerialOf(RandomSeed());
        if (serial != 0) {
            return serial;
        }
    }
}

void VOZD_UuidCreate(api::ITime*, uint8_t out[16]) {
    if (out == nullptr) {
        return;
    }
    RandomBytes(out, 16);
    // Stored as a GUID (first three fields little-endian): the version is
    // the high nibble of the third field, held in byte 7.
    out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);
    // The top two bits become 10, the variant that goes with version 4; the other 122 bits of the
    // GUID stay random.
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
}

// Needs room for 36 characters and the terminator. Returns 36, or 0 with the buffer untouched.
uint32_t VOZD_Guid2String(const uint8_t guid[16], char* buffer, uint32_t size, bool upper) {
    if (guid == nullptr || buffer == nullptr || size < 37) {
        return 0;
    }
    // Byte positions in the order they are printed, with -1 for a dash. The first three fields are
    // stored little-endian and so are read backwards: bytes 00 01 02 .. 0f print as
    // 03020100-0504-0706-0809-0a0b0c0d0e0f.
    static constexpr int kOrder[] = {3,  2, 1, 0,  -1, 5,  4,  -1, 7,  6,
                                     -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint32_t n = 0;
    for (int i : kOrder) {
        if (i < 0) {
            buffer[n++] = '-';
        } else {
            buffer[n++] = digits[guid[i] >> 4];
            buffer[n++] = digits[guid[i] & 0xF];
        }
    }
    buffer[n] = 0;
    return n;
}

// Hexadecimal without leading zeros; a caller's buffer needs up to 17 characters. With a null
// buffer all calls share one array, so the next such call replaces the text.
const char* U64toAh(uint64_t value, char* buffer) {
    static char shared[17];
    char* out = buffer != nullptr ? buffer : shared;
    char text[16];
    int n = 0;
    // The test comes last so that 0 still gives one digit, "0".
    do {
        text[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int i = 0; i < n; ++i) {
        out[i] = text[n - 1 - i];
    }
    out[n] = 0;
    return out;
}

namespace {

// Writes decimal digits without a terminator and returns how many. If `maxDigits` is too small the
// leading digits are kept: 12345 with 3 gives "123". Zero yields no digits at all; NextUnique
// always passes at least 1.
template <typename Unit>
uint32_t ItoX(uint32_t value, Unit* buffer, uint32_t maxDigits) {
    if (buffer == nullptr) {
        return 0;
    }
    char text[10];
    uint32_t n = 0;
    for (; value != 0; value /= 10) {
        text[n++] = static_cast<char>('0' + value % 10);
    }
    const uint32_t written = n < maxDigits ? n : maxDigits;
    for (uint32_t i = 0; i < written; ++i) {
        buffer[i] = static_cast<Unit>(text[n - 1 - i]);
    }
    return written;
}

// Goes on after a character that is not a digit and leaves it out: "12a3" gives 123 with the error
// set. A null pointer or a count of 0 or less gives 0 without an error.
template <typename Unit>
uint32_t XtoI(const Unit* digits, int32_t n, bool* error) {
    bool bad = false;
    uint32_t value = 0;
    for (int32_t i = 0; digits != nullptr && i < n; ++i) {
        const uint32_t c = digits[i];
        if (c < '0' || c > '9') {
            bad = true;
            continue;
        }
        const uint64_t next = uint64_t{value} * 10 + (c - '0');
        // A number past 32 bits is an error too, not a silently wrong value.
        bad = bad || next > 0xFFFFFFFFu;
        value = static_cast<uint32_t>(next);
    }
    if (error != nullptr) {
        *error = bad;
    }
    return value;
}

}  // namespace

uint32_t ItoA(uint32_t value, char* buffer, uint32_t maxDigits) {
    return ItoX(value, buffer, maxDigits);
}

uint32_t ItoW(uint32_t value, uint16_t* buffer, uint32_t maxDigits) {
    return ItoX(value, buffer, maxDigits);
}

uint32_t AtoI(const char* digits, int32_t n, bool* error) {
    return XtoI(reinterpret_cast<const unsigned char*>(digits), n, error);
}

uint32_t WtoI(const uint16_t* digits, int32_t n, bool* error) {
    return XtoI(digits, n, error);
}

void VOZD_DumpMemory(const void*, uint64_t) {}

namespace {

// Little-endian loads of a descriptor's fields (callers bound the offsets).
uint16_t SdLoad16(const uint8_t* d, uint64_t at) {
    return uint16_t(d[at] | (d[at + 1] << 8));
}
uint32_t SdLoad32(const uint8_t* d, uint64_t at) {
    return uint32_t(SdLoad16(d, at)) | (uint32_t(SdLoad16(d, at + 2)) << 16);
}

// A SID is 8 bytes and then 4 for each sub-authority, at most 15 of them; 5 need 28 bytes. At
// least 12 bytes must be there, which also bounds the reads below, and the sum is taken in 64 bits
// so that a huge offset cannot wrap.
bool SidSound(const uint8_t* d, uint32_t length, uint32_t offset) {
    if (offset == 0 || offset % 4 != 0 || uint64_t{offset} + 12 > length)
        return false;
    const uint8_t count = d[offset + 1];
    return d[offset] == 1 && count <= 15 && length - offset >= 8u + 4u * count;
}

// Checks the 8-byte ACL header, then walks the entries by their own sizes. Offsets are added in 64
// bits for the same reason as in SidSound.
bool AclSound(const uint8_t* d, uint32_t length, uint32_t a) {
    if (a % 4 != 0 || uint64_t{a} + 8 > length || d[a] > 4)
        return false;
    const uint32_t size = SdLoad16(d, a + 2);
    if (size % 4 != 0 || uint64_t{a} + size > length)
        return false;
    const uint32_t count = SdLoad16(d, a + 4);
    uint64_t ace = a + 8;
    for (uint32_t i = 0; i < count; ++i) {
        // The entry's type and size are read only after its first 4 bytes are known to lie inside
        // the ACL.
        if (ace + 4 > uint64_t{a} + size)
            return false;
        const uint8_t type = d[ace];
        const uint32_t aceSize = SdLoad16(d, ace + 2);
        // Types 0 and 1, access allowed and access denied, carry a SID after 8 bytes of header and
        // mask. The minimum of 20 is those 8 plus a SID with one sub-authority, and it has to hold
        // before the SID's bytes are read.
        if (type <= 1) {
            if (aceSize < 20 || aceSize % 4 != 0 || ace + aceSize > uint64_t{a} + size)
                return false;
            const uint64_t sid = ace + 8;
            const uint8_t c = d[sid + 1];
            if (d[sid] != 1 || c > 15 || aceSize - 8 < 8u + 4u * c)
                return false;
        }
        // A size of 0 would leave the walk on the same entry.
        if (aceSize == 0)
            return false;
        ace += aceSize;
    }
    return true;
}

}  // namespace

// Accepts a self-relative descriptor of revision 1, in which owner, group and ACLs are given as
// offsets from its start. The length test comes first because it covers the loads of all the
// header fields.
bool CheckValidSecurityDescriptor(const uint8_t* d, uint32_t length) {
    if (d == nullptr || length < 40 || d[0] != 1)
        return false;
    const uint16_t control = SdLoad16(d, 2);
    // Without the self-relative bit the four fields would not be offsets into this buffer.
    if ((control & 0x8000) == 0)
        return false;
    // An owner is required, as SidSound refuses offset 0; the group below may be missing.
    if (!SidSound(d, length, SdLoad32(d, 4)))
        return false;
    const uint32_t group = SdLoad32(d, 8);
    if (group != 0 && !SidSound(d, length, group))
        return false;
    // An ACL is looked at only if its control bit says it is present, and a present ACL with
    // offset 0 is accepted. The DACL offset is at 16, after the SACL's at 12.
    const uint32_t dacl = SdLoad32(d, 16);
    if ((control & 0x0004) != 0 && dacl != 0 && !AclSound(d, length, dacl))
        return false;
    const uint32_t sacl = SdLoad32(d, 12);
    if ((control & 0x0010) != 0 && sacl != 0 && !AclSound(d, length, sacl))
        return false;
    return true;
}

}  // namespace VOZD
