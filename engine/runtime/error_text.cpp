/*
 * Turns result codes from several sources into engine codes and engine codes into text.
 * getErrorDescription first maps foreign codes, then picks a table by the upper 16 bits, falls
 * back to the common texts and translates the result last. MapVozError also covers codes that
 * getErrorDescription does not send to it, down to plain errno values. Texts stored by
 * setErrorDescription take the place of engine rows in later lookups. The functions marked
 * NonLocalized return table text without translation.
 */
#include "runtime/error_text.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <list>
#include <map>
#include <string>

#include "zodure/message_index.h"
#include "zodure/zodure.h"

namespace {

// The tables kORVErrors, kGlobalErrors and kFBErrors, generated from the
// engine's result-code table.
#include "core/result_texts.inc"

// The archive container's codes (family 0x0002) that have a text of their
// own; the others show the common text.
constexpr MessageRow naErrors[] = {
    {0x210A3, "End of archive"},
    {0x210A6, "Bad parameter passed to archive"},
    {0x210A7, "Bad signature of the archive"},
    {0x210A8, "Incompatible version of the archive"},
    {0x210A9, "Increment is not possible"},
    {0x210B4, "Failed to open base image"},
    {0x210B5, "Base image is not an image of partition"},
    {0x210B6, "Base image was made from different partition"},
    {0x210B7,
     "Access subsystem of child can not be inited before init of the parent archive is done"},
    {0x210B8, "Requested function unsupported in this archive"},
    {0x210B9, "It is not possible to perform incremental backup from incremental base archive"},
    {0x210BA, "Creation of archive was aborted during backup"},
    {-1, ""},
};

// N is taken from the array and, for naErrors, includes the closing -1 row. A code without a row
// gives an empty string, never null, so callers can test the first character directly.
template <size_t N>
const char* Row(const MessageRow (&table)[N], uint32_t code) {
    const char* text = GetMessageByIndexNonLocalized(table, N, code, 1);
    return text ? text : "";
}

// Texts that replace engine rows. A replaced text is kept: a caller may
// still hold it; the newest is the row's text.
std::map<uint32_t, std::list<std::string>>& ReplacedTexts() {
    // The map is never destroyed, so texts already handed out stay valid even during program exit.
    // A list does not move its strings when one is added, which keeps earlier c_str() pointers
    // good.
    static auto* texts = new std::map<uint32_t, std::list<std::string>>;
    return *texts;
}

const char* EngineRow(uint32_t code) {
    const auto& replaced = ReplacedTexts();
    // find is used because operator[] would add an empty list for the code, and back() on an empty
    // list is undefined.
    auto it = replaced.find(code);
    return it != replaced.end() ? it->second.back().c_str() : Row(kORVErrors, code);
}

const char* ArchiveRow(uint32_t code) {
    return Row(naErrors, code);
}

// Asks whether all bits of mask are set, not whether the code belongs to one family alone.
// 0xA0000F01 passes both 0xA0000100 and 0xA0000E00, so the order of the tests in MapVozError
// matters.
bool InMask(uint32_t code, uint32_t mask) {
    return (code & mask) == mask;
}

}  // namespace

// The code is handled as unsigned so that it compares with the hexadecimal cases. Each group that
// matches returns at once: a code it does not list comes back unchanged and is not tried against
// later groups.
uint32_t MapVozError(int32_t signedCode) {
    const uint32_t code = uint32_t(signedCode);
    if (code == 0) {
        return 0;
    }
    if (InMask(code, 0xA0001000)) {
        switch (code) {
            case 0xA0001001:
                return 0x10060;
            case 0xA0001003:
                return 0x11009;
            case 0xA0001006:
                return 0x10013;
            case 0xA0001007:
                return 0x1001A;
            case 0xA0001009:
                return 0x12004;
            case 0xA000100A:
            case 0xA000100B:
            case 0xA000100E:
            case 0xA000100F:
            case 0xA0001013:
            case 0xA000101B:
                return 0x10023;
            case 0xA000100C:
                return 0x10063;
            case 0xA000100D:
                return 0x10062;
            case 0xA000101C:
            case 0xA000101F:
                return 0x10018;
            case 0xA0001020:
            case 0xA0001039:
                return 0x1005A;
            case 0xA0001021:
                return 0x1104B;
            case 0xA0001023:
                return 0x11115;
            case 0xA0001024:
                return 0x100A4;
            case 0xA0001025:
            case 0xA0001026:
                return 0x1101A;
            case 0xA0001027:
                return 0x10099;
            case 0xA0001028:
                return 0x10091;
            case 0xA0001029:
            case 0xA000103B:
                return 0x10092;
            case 0xA0001030:
                return 0x1101E;
            case 0xA0001031:
                return 0x11122;
            case 0xA0001034:
                return 0x10095;
            case 0xA000103A:
                return 0x11006;
            // -1 has every bit set and so passes the first mask; it has to be handled in this
            // switch.
            case 0xFFFFFFFF:
                return 0x11018;
            default:
                return code;
        }
    }
    if (InMask(code, 0xA0000100)) {
        switch (code) {
            case 0xA0000108:
                return 0x10063;
            case 0xA0000111:
                return 0x10013;
            case 0xA0000123:
                return 0x11115;
            case 0xA000012A:
                return 0x1100E;
            case 0xA000012B:
                return 0x100A5;
            case 0xA0000132:
                return 0x12003;
            default:
                return code;
        }
    }
    if (InMask(code, 0xA0000E00)) {
        switch (code) {
            case 0xA0000E01:
                return 0x11009;
            case 0xA0000E02:
                return 0x12020;
            case 0xA0000E03:
                return 0x1001B;
            case 0xA0000E07:
                return 0x10091;
            case 0xA0000E09:
                return 0x10018;
            case 0xA0000E0A:
                return 0x10036;
            case 0xA0000E0C:
                return 0x1002F;
            case 0xA0000E0D:
            case 0xA0000E10:
                return 0x10062;
            case 0xA0000E0E:
                return 0x10023;
            case 0xA0000E14:
                return 0x11116;
            case 0xA0000E15:
                return 0x1100E;
            default:
                return code;
        }
    }
    if (InMask(code, 0x80040400)) {
        // 0x8004041F lies between the two conditions and is returned unchanged.
        if ((code >= 0x8004041A && code <= 0x8004041E) || code == 0x80040420) {
            return 0x11031;
        }
        if (code == 0x8004042A) {
            return 0x10003;
        }
        if (code == 0x8004042B) {
            return 0x11041;
        }
        return code;
    }
    if (code >= 0x20000 && code <= 0x2FFFF) {
        // Archive codes with a low half below 0x1000 move to the engine family, so 0x20060 becomes
        // 0x10060. 0x210A3 has the low half 0x10A3 and stays.
        return (code & 0xFFFF) < 0x1000 ? 0x10000 + (code & 0xFFFF) : code;
    }
    return STUB_MapUnixError(code);
}

// Expects positive errno values and compares by macro, so the platform's numbering applies. An
// unknown value is returned as it came, which means the result is not always an engine code.
uint32_t STUB_MapUnixError(uint32_t error) {
    switch (error) {
        case EPERM:
        case ENETUNREACH:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case EHOSTUNREACH:
            return 0x10061;
        case ENOENT:
            return 0x11047;
        case EIO:
        case EBADF:
            return 0x1001B;
        case ENXIO:
            return 0x10011;
        case E2BIG:
        case ENOEXEC:
        case EINVAL:
        case ERANGE:
            return 0x10060;
        case ENOMEM:
            return 0x1001A;
        case EACCES:
        case EROFS:
            return 0x1005A;
        case EBUSY:
            return 0x11013;
        case EEXIST:
        case ENOTDIR:
        case EISDIR:
        case EFBIG:
            return 0x10023;
        case ENODEV:
            return 0x11048;
        case ENOSPC:
            return 0x11115;
        case ENAMETOOLONG:
            return 0x1101A;
        case ENOTEMPTY:
            return 0x1104B;
        case ENOSYS:
            return 0x100A4;
        case ECANCELED:
            return 0x12003;
        default:
            return error;
    }
}

// Lists exactly the codes that MapVssError has cases for, and the two must change together.
// getErrorDescription needs this test first, because MapVssError turns most other codes into
// 0x11112.
bool IsVssKnownError(uint32_t code) {
    switch (code) {
        case 0:
        case 50:
        case 0xCEBABACE:
        case 0x80004004:
        case 0x80042306:
        case 0x80042308:
        case 0x8004230C:
        case 0x8004230F:
        case 0x80042312:
        case 0x8004231F:
            return true;
        default:
            return false;
    }
}

uint32_t MapVssError(uint32_t code) {
    switch (code) {
        case 0:
            return 0;
        case 50:
        case 0x80042308:
        case 0x8004230C:
            return 0x11113;
        case 0x80004004:
            return 0x10091;
        case 0x80042306:
        case 0x8004230F:
            return 0x11111;
        case 0x80042312:
            return 0x1115F;
        case 0x8004231F:
            return 0x11123;
        case 0xCEBABACE:
            return 0x11143;
        default:
            // A code already in the engine family passes through, so mapping twice does no harm.
            return (code >> 16) == 0x0001 ? code : 0x11112;
    }
}

// Expects a code already mapped by MapVssError; raw values such as 0x80042308 give false. So do
// 0x1115F and 0x11143, although MapVssError can return them.
bool IsVssError(uint32_t code) {
    return code == 0x11111 || code == 0x11112 || code == 0x11113 || code == 0x11123;
}

bool IsHbError(uint32_t code) {
    return code >= 0x1200A && code <= 0x1200E;
}

// Plain errno values are not mapped here: 2 belongs to no table and gives an empty string. Callers
// that have one map it first.
extern "C" const char* getErrorDescription(int32_t signedCode) {
    uint32_t code = uint32_t(signedCode);
    if (InMask(code, 0xA0000E00) || InMask(code, 0xA0001000) || InMask(code, 0xA0000100)) {
        code = MapVozError(int32_t(code));
    } else if (IsVssKnownError(code)) {
        code = MapVssError(code);
    }
    // Null means that no table covers the family, while an empty string means the table has no
    // text for the code. Only the second leads to the common texts.
    const char* text = nullptr;
    switch (code >> 16) {
        case 0x0001:
            text = EngineRow(code);
            break;
        case 0x0002:
            text = ArchiveRow(code);
            break;
        case 0x0020:
            text = Row(kFBErrors, code);
            break;
        default:
            break;
    }
    if (text != nullptr && *text == '\0') {
        // The low half is kept and the family replaced: 0x210B0 has no archive row and is looked
        // up as 0xC10B0.
        code = 0xC0000 | (code & 0xFFFF);
        text = nullptr;
    }
    // Also serves code 0 and callers that pass a 0xCxxxx code directly.
    if (code == 0 || (code >= 0xC0000 && code <= 0xCFFFF)) {
        text = Row(kGlobalErrors, code);
    }
    if (text == nullptr || *text == '\0') {
        return "";
    }
    return getTranslationForStaticString(text);
}

const char* GetArchiveErrorDescriptionNonLocalized(uint32_t code) {
    // There is no fallback to the common texts here: an archive code without its own row gives an
    // empty string.
    return code >> 16 == 0x0002 ? ArchiveRow(code) : "";
}

void setErrorDescription(int32_t code, const char* text) {
    // Tests the built-in row, not a replacement, so only codes that have an engine text can be
    // given another. A null text changes nothing.
    if (text == nullptr || *Row(kORVErrors, uint32_t(code)) == '\0') {
        return;
    }
    // The text is copied, so the caller's buffer may go away afterwards.
    ReplacedTexts()[uint32_t(code)].emplace_back(text);
}

const char* GetCommonErrorDescriptionNonLocalized(uint32_t code) {
    return Row(kGlobalErrors, code);
}
