/*
 * Turns engine acts into XML elements in an in-memory block log and drains that log to a file on
 * save. logActionStart looks the act up in the catalogue, opens its element and passes the raw
 * record to a writer chosen by act code; logActionEnd adds the error, closes the element and may
 * append the state of the disks. The writers read little-endian fields, resolve disks and
 * partitions through the model given to setManager, and print them as params. They share one stack
 * of open element names, so what a method opens it must also close. The two act calls must come in
 * pairs with the same act code.
 */
#include "mail_logger.h"

#include <libxml/entities.h>
#include <libxml/xmlstring.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "act_features.h"
#include "archive/imgref.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "name_tables.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/arc_list.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/type_names.h"
#include "stub1/vd_arc.h"
#include "stub1man.h"

namespace Logger {

namespace {

// Size of the stack of open element names. open() refuses a tag once this many are open, so code
// that closes what it opened has to look at its result first.
constexpr int kMaxDepth = 64;
// Written once for each byte that XmlChar refuses, so a bad three-byte sequence may yield three of
// these.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of one well-formed UTF-8 sequence at s (n bytes left) whose
// code point XML 1.0 allows, else 0.
size_t XmlChar(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    // Below 0x20 XML 1.0 allows tab, line feed and carriage return; the other control bytes get 0
    // and are replaced by the caller.
    if (c < 0x80) {
        return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The lead ranges leave out bytes that cannot start a valid sequence: 0x80 to 0xBF are
    // continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and anything from 0xF5 up
    // would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to s[len - 1]; a sequence cut off by the end of
    // the text is refused here.
    if (n < len) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC the lead gives 0x2, then 0x82, then
        // 0x20AC, and the result is length 3.
        cp = cp << 6 | (s[i] & 0x3F);
    }
    // Two-byte overlong forms were already shut out by the lead range, so just the longer ones are
    // tested. E0 80 80, for instance, decodes to 0, which is under 0x800 and therefore refused.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF) {
        return 0;
    }
    return len;
}

// Looks for control bytes that XML 1.0 forbids even as numeric references. Tab, line feed and
// carriage return are let through because xmlchardata can write those as references.
bool HasControl(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') {
            return true;
        }
    }
    return false;
}

bool HasHighBytes(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p >= 0x80) {
            return true;
        }
    }
    return false;
}

// Copies allowed sequences whole and swaps a refused byte for the replacement, then tries again
// one byte further on, so good text after a bad byte survives. The bytes 41 01 42 come out as 41,
// the three replacement bytes and 42, five in all; the reserve of n is therefore a starting size,
// not a limit.
std::string Sanitized(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const size_t n = std::strlen(text);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const size_t len = XmlChar(s + i, n - i);
        if (len == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(text + i, len);
            i += len;
        }
    }
    return out;
}

// Builds the number from the highest byte down, so neither the host's byte order nor the alignment
// of p matters: the bytes 34 12 give 0x12 and then 0x1234. There is no length check here. The
// caller must know that `bytes` bytes, at most 8, are present.
uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// The text of a field of `size` bytes at `off`, never past the record.
std::string Field(const uint8_t* r, uint32_t length, size_t off, size_t size) {
    // Tested first because length - off below is unsigned and would wrap to a huge room. A field
    // that fills its whole size without a NUL is returned complete, and passing the record length
    // as `size` means "to the end of the record".
    if (off >= length) {
        return {};
    }
    const size_t room = std::min<size_t>(size, length - off);
    const char* t = reinterpret_cast<const char*>(r + off);
    return std::string(t, strnlen(t, room));
}

// A path for display: user names and passwords left out.
std::string Shown(const std::string& path) {
    return CArchive::arcFilterCredentials(path.c_str());
}

// Looks at the two low bits alone, so a whole option word may be passed in: 6 gives 6 & 3 = 2,
// "Skip". The mask also keeps the index inside the table.
const char* RawPolicyName(uint32_t v) {
    static const char* const names[] = {"Ask user", "Process", "Skip", "?"};
    return names[v & 3];
}

// A value above 3 reads as "None" here, whereas DiffMethodName marks an unknown value with "?".
const char* CompressionName(uint32_t v) {
    static const char* const names[] = {"None", "Fast", "Normal", "Best"};
    return v <= 3 ? names[v] : names[0];
}

const char* DiffMethodName(uint32_t v) {
    static const char* const names[] = {"Metadata", "Volume", "Files", "Hash", "Ite"};
    return v <= 4 ? names[v] : "?";
}

// Counts from 1: mode 2 picks names[1], "Restore asis". Zero must be tested before the
// subtraction, as v - 1 would wrap.
const char* ScenarioName(uint32_t v) {
    static const char* const names[] = {"Restore disks", "Restore asis", "Restore partition"};
    return v >= 1 && v <= 3 ? names[v - 1] : "Invalid";
}

const char* BurnSpeedName(uint32_t v) {
    static const char* const names[] = {"fast", "normal", "safe"};
    return v <= 2 ? names[v] : "default";
}

// The drive vendor value for which vdArchiveParams also writes split size and compression; for
// another vendor it stops after the texts.
constexpr uint32_t kImageVvhd = 7;
constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

// Makes text fit for a double-quoted attribute value. The order matters: bad bytes are replaced
// first, then libxml escapes the markup characters, and last the white-space controls become
// numeric references. Null gives an empty string.
std::string xmlchardata(const char* text) {
    if (text == nullptr) {
        return {};
    }
    const auto* x = reinterpret_cast<const xmlChar*>(text);
    // xmlCheckUTF8 lets overlong forms, surrogates and U+FFFE/U+FFFF
    // through, which XML refuses: only plain ASCII text skips the check.
    const bool plain = xmlCheckUTF8(x) != 0 && !HasControl(text) && !HasHighBytes(text);
    std::string clean = plain ? std::string(text) : Sanitized(text);
    // libxml allocates this buffer, so it has to go back through xmlFree. A failed allocation
    // gives an empty value instead of stopping the log.
    xmlChar* encoded =
        xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(clean.c_str()));
    if (encoded == nullptr) {
        return {};
    }
    std::string out;
    // An XML parser turns a literal tab or line break inside an attribute value into a blank.
    // Written as references they survive, so a label of two lines is read back as two lines. Other
    // bytes, including those of multi-byte characters, pass unchanged.
    for (const xmlChar* p = encoded; *p != 0; ++p) {
        switch (*p) {
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += static_cast<char>(*p);
        }
    }
    xmlFree(encoded);
    return out;
}

namespace {

// The logger that CreateMailLogger hands out. The block buffer comes from CMemLoggerImpl, the
// public interface from CMailLogger; the buffer calls are overridden once here so that both bases
// end in the same code. Objects found in the model are borrowed and are not freed by this class.
class CMailLoggerImpl final : public CMailLogger, public CMemLoggerImpl {
public:
    // Saving is on from the start: without a call to setLocation the log goes to this default file
    // when the logger is destroyed.
    CMailLoggerImpl() { m_location = CModelRoot::DataFolder() + "/maillog.xml"; }
    // Writes what is still buffered, inside the maillog wrapper. The result of save is dropped, so
    // a caller that needs to know about a write error must call save itself first. With an empty
    // buffer the two wrapper lines are still written.
    ~CMailLoggerImpl() override {
        if (m_hasLocation) {
            save(true);
        }
    }

    // The buffer's operations, the same through either base.
    uint32_t count() override { return CMemLoggerImpl::count(); }
    uint32_t size() override { return CMemLoggerImpl::size(); }
    // Restarts the numbering, so the next logged act gets seq 1. The stack of open elements is
    // left as it is, which makes this a call for the time between acts and not for inside one.
    // clearToId, by contrast, keeps the sequence.
    void clear() override {
        CMemLoggerImpl::clear();
        m_sequence = 0;
    }
    void clearToId(uint32_t id) override { CMemLoggerImpl::clearToId(id); }
    CLoggerBlock* currentBlock() override { return CMemLoggerImpl::currentBlock(); }
    // The result is cast to CMailLogger first, so the returned CMemLogger is the one reached
    // through that base and chained calls continue on this object.
    CMemLogger& add(const char* text, int64_t length, bool startNewBlock) override {
        CMemLoggerImpl::add(text, length, startNewBlock);
        return static_cast<CMailLogger&>(*this);
    }
    CMemLogger& add(const char* text, bool startNewBlock) override {
        CMemLoggerImpl::add(text, startNewBlock);
        return static_cast<CMailLogger&>(*this);
    }
    // The format is argument 2 for the compiler's check because the hidden object pointer counts
    // as argument 1.
    void printf(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        CMemLoggerImpl::vprintf(format, args);
        va_end(args);
    }
    uint32_t collect(char* dest, uint64_t destSize, uint64_t* needed, uint32_t from,
                     uint32_t to) override {
        return CMemLoggerImpl::collect(dest, destSize, needed, from, to);
    }
    void dump() override { CMemLoggerImpl::dump(); }

    const char* location() override { return m_hasLocation ? m_location.c_str() : nullptr; }
    // Null turns saving off, for save as well as for the destructor, and location() then returns
    // null. An empty path also makes save do nothing, but location() returns an empty string for
    // it.
    void setLocation(const char* path) override {
        m_hasLocation = path != nullptr;
        m_location = path != nullptr ? path : "";
    }
    uint32_t load(bool) override { return 0; }
    uint32_t save(bool wrapper) override;
    void logDebug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    uint32_t logActionStart(int32_t act, const void* record, uint32_t length,
                            bool isVirtual) override;
    uint32_t logActionEnd(int32_t act, const void* record, uint32_t length, bool isVirtual,
                          uint32_t result) override;
    void logDiskSystemState() override;
    void logDiskState(CDisk* disk) override;
    void logPartitionState(CPartition* partition) override;
    void setManager(CModelRoot* manager) override { m_manager = manager; }

    // Opens elements inside one another until `count` is reached or the stack is full, then closes
    // just those it opened, so the depth afterwards is the same as before. On a logger with
    // nothing open, a count of 100 returns 64.
    int nest(const char* name, int count) {
        int opened = 0;
        while (opened < count && startTag(name)) {
            ++opened;
        }
        for (int i = 0; i < opened; ++i) {
            endTag();
        }
        return opened;
    }

private:
    // Elements.
    void indent();
    bool open(const char* name, bool withAttributes);
    bool startTag(const char* name) { return open(name, false); }
    void endTag();
    void startParams() { startTag("params"); }
    void endParams() { endTag(); }
    // Appends to the log without escaping and without asking for a new block. Text that comes from
    // a record, the model or a table must go through xmlchardata before it gets here.
    void text(const std::string& s) { CMemLoggerImpl::add(s.c_str(), false); }

    // Parameters: the description is the text of the id.
    void param(uint32_t id, const char* name, const char* type, const std::string& value,
               const char* valueDescription, bool intWidth32 = false);
    // A null value is written as an empty string. Without a description of its own, param repeats
    // the value as valuedescription.
    void logParamStr(uint32_t id, const char* name, const char* value,
                     const char* valueDescription = nullptr) {
        param(id, name, "string", value != nullptr ? value : "", valueDescription);
    }
    // Signed 32-bit: a record field of 0xFFFFFFFF cast to int32_t is written as -1.
    void logParamInt(uint32_t id, const char* name, int32_t value,
                     const char* valueDescription = nullptr) {
        param(id, name, "int", std::to_string(value), valueDescription, true);
    }
    // Unsigned, so a 64-bit field with all bits set is written as 18446744073709551615, although
    // the type attribute still says int.
    void logParamInt64(uint32_t id, const char* name, uint64_t value,
                       const char* valueDescription = nullptr) {
        param(id, name, "int", std::to_string(value), valueDescription);
    }
    void logParamBool(uint32_t id, const char* name, bool value,
                      const char* valueDescription = nullptr) {
        param(id, name, "boolean", value ? "true" : "false", valueDescription);
    }
    void logError(uint32_t code);
    void codeElement(const char* name, uint32_t code);

    // Objects.
    uint32_t logObj(CBaseObj* obj, const char* wrapper);
    uint32_t logDisk(CDisk* disk, const char* wrapper);
    uint32_t logPartition(CPartition* partition, const char* wrapper);
    void partitionParams(CPartition* partition, bool withFsType);
    CBaseObj* Find(uint64_t handle, const ObjID_tag* id);
    CBaseObj* FindIdFirst(uint64_t handle, const ObjID_tag* id);
    CPartition* FindPartition(uint64_t handle, const ObjID_tag* id);
    CDisk* FindDisk(uint64_t handle, const ObjID_tag* id);

    // Records.
    uint32_t logActionData(int32_t act, const uint8_t* r, uint32_t length);
    uint32_t logActionCopy(int32_t act, const uint8_t* r, uint32_t length);
    uint32_t logActionOnPartitionInfo(int32_t act, const uint8_t* r, uint32_t length);
    uint32_t logActionMovePartition(const uint8_t* r, uint32_t length);
    uint32_t logActionMergePartition(const uint8_t* r, uint32_t length);
    uint32_t logActionTargetObj(const uint8_t* r, uint32_t length, size_t min, uint32_t tooShort,
                                size_t refAt, const char* wrapper = "target");
    uint32_t logActionWipe(const uint8_t* r, uint32_t length);
    uint32_t logActionPartUndelete(const uint8_t* r, uint32_t length);
    uint32_t logActionConvertDynamic2basic(const uint8_t* r, uint32_t length);
    uint32_t logActionRestore(const uint8_t* r, uint32_t length);
    uint32_t logActionCreatePartition(const uint8_t* r, uint32_t length);
    uint32_t logActionFormatPartition(const uint8_t* r, uint32_t length);
    uint32_t logActionConvertPartition(const uint8_t* r, uint32_t length);
    uint32_t logActionBackup(const uint8_t* r, uint32_t length);
    uint32_t logActionVDBackup(const uint8_t* r, uint32_t length);
    uint32_t logActionVDBackupIncrement(int32_t act, const uint8_t* r, uint32_t length);
    uint32_t logActionVDRestore(const uint8_t* r, uint32_t length);
    uint32_t logActionVDBackupHV(const uint8_t* r, uint32_t length);
    uint32_t logActionVDRestoreHV(const uint8_t* r, uint32_t length);
    uint32_t logActionVDBackupVSS(int32_t act, const uint8_t* r, uint32_t length);

    // Archives.
    void logArchTarget(const uint8_t* r, uint32_t length, const char* wrapper);
    uint32_t logArchSource(CArchive* archive, const uint8_t* r, uint32_t length, const imgref_* ref,
                           const char* wrapper);
    void vozdAddress(CPartition* p);
    void bareText(const char* wrapper, const char* what);
    // The archive-database entry of a virtual-drive archive selector:
    // "source" and "archivepath".
    void vdSelectorSource(const uint8_t* r, uint32_t length);
    // "target" for a backup folder on a partition of the model.
    void vdTarget(const uint8_t* r, size_t fileInfoAt);
    void vdArchiveParams(const uint8_t* r, uint32_t length, size_t fileInfoAt, size_t nameAt,
                         size_t labelAt, size_t driveAt, bool withDrive);

    std::string m_location;
    bool m_hasLocation = true;
    // The act between logActionStart and logActionEnd. The record pointer is the caller's memory,
    // kept without a copy and set back to null at the end of the act.
    int32_t m_act = 0;
    const void* m_record = nullptr;
    uint32_t m_length = 0;
    // Set at the start of the act and read at its end: a virtual act gets no disk state, and
    // logDiskSystemState leaves out fewer disks while this is true.
    bool m_virtual = false;
    // Number of action elements opened so far. It is written as seq, and a value of 0 tells
    // logActionEnd that a final error has no logged act to belong to.
    uint32_t m_sequence = 0;
    int m_depth = 0;
    // Holds pointers, not copies, so a name handed to open() must stay alive until its endTag.
    const char* m_open[kMaxDepth] = {};
    // Borrowed from setManager. While it is null the lookups find nothing, and writers that need
    // an object return an error code.
    CModelRoot* m_manager = nullptr;
};

// The result may point into `buf`, so it lasts no longer than that buffer and changes when the
// buffer is used again. Sixteen bytes are enough for the number form, which has at most ten digits
// and a NUL.
const char* TypeName(uint32_t type, char* buf, size_t size) {
    const char* name = getFTypeName(type);
    if (name == nullptr || name[0] == '\0') {
        std::snprintf(buf, size, "%u", type);
        return buf;
    }
    return name;
}

void CMailLoggerImpl::indent() {
    for (int i = 0; i < m_depth; ++i) {
        CMemLoggerImpl::add("\t", false);
    }
}

// Writes the opening tag and pushes its name. With attributes the tag is left unfinished after a
// blank, and the caller writes the attributes, the closing bracket and the line end. When false
// comes back nothing was written or pushed; calling endTag after that would close the enclosing
// element.
bool CMailLoggerImpl::open(const char* name, bool withAttributes) {
    if (m_depth >= kMaxDepth) {
        return false;
    }
    indent();
    text(std::string("<") + name + (withAttributes ? " " : ">\n"));
    m_open[m_depth++] = name;
    return true;
}

void CMailLoggerImpl::endTag() {
    if (m_depth == 0) {
        return;
    }
    // Popped before indent(), so the closing line gets as many tabs as the opening one: a tag
    // opened at depth 2 raises the depth to 3 and is closed at 2 again. On an empty stack the call
    // does nothing.
    const char* name = m_open[--m_depth];
    indent();
    text(std::string("</") + name + ">\n");
}

// Writes one self-closing param element at the current depth. The name, both descriptions and the
// value are escaped here, so callers pass them raw; `type` goes in as it is and must be a fixed
// word such as those in the logParam helpers. An id without a comment gets an empty description.
void CMailLoggerImpl::param(uint32_t id, const char* name, const char* type,
                            const std::string& value, const char* valueDescription,
                            bool intWidth32) {
    indent();
    const char* description = getActParamComment(id);
    // The 32-bit form has always had two blanks before valuedescription.
    const char* gap = intWidth32 ? "  " : " ";
    text("<param name=\"" + xmlchardata(name) + "\" description=\"" +
         xmlchardata(description != nullptr ? description : "") + "\" type=\"" + type +
         "\" value=\"" + xmlchardata(value.c_str()) + "\"" + gap + "valuedescription=\"" +
         xmlchardata(valueDescription != nullptr ? valueDescription : value.c_str()) + "\"/>\n");
}

// Writes an element that carries a result code and its text and holds no content. The hex form
// needs at most eleven bytes with its NUL, so it fits the buffer. At full depth nothing is
// written.
void CMailLoggerImpl::codeElement(const char* name, uint32_t code) {
    if (!open(name, true)) {
        return;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code);
    const char* description = getErrorDescription(static_cast<int32_t>(code));
    text(std::string("code=\"") + hex + "\" description=\"" +
         xmlchardata(description != nullptr ? description : "") + "\">\n");
    endTag();
}

// Zero means success and leaves no trace in the log.
void CMailLoggerImpl::logError(uint32_t code) {
    if (code != 0) {
        codeElement("error", code);
    }
}

void CMailLoggerImpl::logDebug(const char* format, ...) {
    char line[kLineMax] = {};
    va_list args;
    va_start(args, format);
    // Longer messages are cut to kLineMax - 1 bytes. Should the cut fall inside a multi-byte
    // character, xmlchardata below replaces the leftover bytes, so the element stays readable XML.
    std::vsnprintf(line, sizeof line, format != nullptr ? format : "", args);
    va_end(args);
    if (!open("debug", true)) {
        return;
    }
    text("message=\"" + xmlchardata(line) + "\">");
    // The closing line follows on the same line.
    const char* name = m_open[--m_depth];
    text(std::string("</") + name + ">\n");
}

// Looks an object up by handle, and by ID when the handle is 0 or does not lead to a valid object.
// A handle of 0 or a null ID switches off that half of the search, which callers use to search one
// way only. The result belongs to the model.
CBaseObj* CMailLoggerImpl::Find(uint64_t handle, const ObjID_tag* id) {
    if (m_manager == nullptr) {
        return nullptr;
    }
    CBaseObj* obj = handle != 0 ? m_manager->FindStubObj(handle, nullptr) : nullptr;
    if (!CBaseObj::Valid(obj) && id != nullptr) {
        obj = m_manager->GetObjByID(id, 0, 0, nullptr);
    }
    return CBaseObj::Valid(obj) ? obj : nullptr;
}

// Find the other way round: the ID decides when it resolves, and the handle is tried just when it
// does not. Backup uses this for its source and restore for its target, so with a handle and an ID
// that name different objects, those two log the one with the ID.
CBaseObj* CMailLoggerImpl::FindIdFirst(uint64_t handle, const ObjID_tag* id) {
    CBaseObj* obj = Find(0, id);
    return obj != nullptr ? obj : Find(handle, nullptr);
}

// An object of another kind counts as not found. There is no second try then: if the handle leads
// to a disk, the ID is not consulted and the result is null.
CPartition* CMailLoggerImpl::FindPartition(uint64_t handle, const ObjID_tag* id) {
    CBaseObj* obj = Find(handle, id);
    return CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
}

CDisk* CMailLoggerImpl::FindDisk(uint64_t handle, const ObjID_tag* id) {
    CBaseObj* obj = Find(handle, id);
    return CDisk::Valid(obj) ? static_cast<CDisk*>(obj) : nullptr;
}

// The check comes before the first tag, so an error leaves no half-written element. A null or
// empty wrapper leaves out the outer element, and `wrapped` remembers whether it was really
// opened, which keeps the endTag calls balanced.
uint32_t CMailLoggerImpl::logDisk(CDisk* disk, const char* wrapper) {
    if (!CDisk::Valid(disk)) {
        return kBioErrNotFound;
    }
    const bool wrapped = wrapper != nullptr && wrapper[0] != '\0' && startTag(wrapper);
    if (startTag("disk")) {
        logParamInt(2, "number", static_cast<int32_t>(disk->GetDiskNumber()));
        endTag();
    }
    if (wrapped) {
        endTag();
    }
    return 0;
}

// The params shared by an act's partition element and the disk state; the latter leaves out the
// file system type. A partition without a valid disk is logged with disk -1.
void CMailLoggerImpl::partitionParams(CPartition* p, bool withFsType) {
    CDisk* disk = p->GetDisk();
    logParamInt(2, "disk", CDisk::Valid(disk) ? static_cast<int32_t>(disk->GetDiskNumber()) : -1);
    logParamInt(3, "number", static_cast<int32_t>(p->GetPartRelativeNumber()));
    logParamBool(54, "primary", p->IsPrimary());
    const uint16_t letter = p->GetLetter();
    char l[2] = {' ', 0};
    // isalpha is defined only for unsigned char values and EOF, so the range is tested first. A
    // partition without an ASCII letter is logged with one blank.
    if (letter < 128 && std::isalpha(letter)) {
        l[0] = static_cast<char>(letter);
    }
    logParamStr(55, "letter", l);
    logParamBool(8, "extended", p->IsExtended());
    logParamBool(9, "bootable", p->IsBootable());
    logParamBool(10, "hidden", p->IsHidden());
    logParamBool(56, "freespace", p->IsFreeSpace());
    logParamStr(7, "label", p->GetLabel());
    if (withFsType) {
        char buf[16];
        const uint8_t type = p->GetFSType();
        logParamInt(11, "fstype", type, TypeName(type, buf, sizeof buf));
    }
}

uint32_t CMailLoggerImpl::logPartition(CPartition* partition, const char* wrapper) {
    if (!CPartition::Valid(partition)) {
        return api::kEngPartNotValid;
    }
    const bool wrapped = wrapper != nullptr && wrapper[0] != '\0' && startTag(wrapper);
    if (startTag("partition")) {
        partitionParams(partition, true);
        endTag();
    }
    if (wrapped) {
        endTag();
    }
    return 0;
}

// Chooses the writer by object kind: 6 to 8 are partitions, 5 is a disk. The casts rely on this,
// and the writers check the object once more before using it.
uint32_t CMailLoggerImpl::logObj(CBaseObj* obj, const char* wrapper) {
    if (obj != nullptr) {
        const uint32_t kind = obj->GetKind();
        if (kind >= 6 && kind <= 8) {
            return logPartition(static_cast<CPartition*>(obj), wrapper);
        }
        if (kind == 5) {
            return logDisk(static_cast<CDisk*>(obj), wrapper);
        }
    }
    // Null and other kinds are written as plain text and reported as success. The wrapper must not
    // be null on this path, because open() builds the tag from it.
    if (open(wrapper, false)) {
        text("unknown object");
        endTag();
    }
    return 0;
}

void CMailLoggerImpl::logDiskSystemState() {
    // startTag stands last in the condition, so no element is opened when there is no model or no
    // computer to describe.
    if (m_manager == nullptr || m_manager->GetComputer() == nullptr || !startTag("diskstate")) {
        return;
    }
    CComputer* comp = m_manager->GetComputer();
    for (CBaseObj* o = comp->GetHead(); o != nullptr; o = comp->GetNextObj(o)) {
        if (!CDisk::Valid(o)) {
            continue;
        }
        auto* disk = static_cast<CDisk*>(o);
        // Outside a virtual act, disks with bit 0 or bit 3 of their flags set are left out: flags
        // 0x8 give 0x8 & 0x9, not zero, and the disk is skipped, while flags 0x2 keep it.
        if (!m_virtual && (disk->GetFlags() & 0x9) != 0) {
            continue;
        }
        logDiskState(disk);
    }
    endTag();
}

void CMailLoggerImpl::logDiskState(CDisk* disk) {
    if (!CDisk::Valid(disk) || !startTag("disk")) {
        return;
    }
    logParamInt(2, "number", static_cast<int32_t>(disk->GetDiskNumber()));
    logParamInt64(5, "size", disk->GetSize());
    logParamInt(52, "dynamic", disk->IsDynamic() ? 1 : 0);
    char guid[16];
    // Padded to eight hex digits, so an ID of 0x1a2b is written as 00001a2b.
    std::snprintf(guid, sizeof guid, "%08x", disk->GetMbrID());
    logParamStr(53, "guid", guid);
    for (CPartition* p = disk->GetFirstPartition(); p != nullptr; p = p->GetNextPartition()) {
        logPartitionState(p);
    }
    endTag();
}

void CMailLoggerImpl::logPartitionState(CPartition* partition) {
    if (!CPartition::Valid(partition) || !startTag("partition")) {
        return;
    }
    partitionParams(partition, false);
    // The partitions inside an extended one are written within its own element by calling this
    // method again. The recursion ends at partitions that are not extended, and at the latest when
    // startTag refuses a deeper tag.
    if (partition->IsExtended()) {
        for (CBaseObj* o = partition->GetHead(); o != nullptr; o = partition->GetNextObj(o)) {
            if (CPartition::Valid(o)) {
                logPartitionState(static_cast<CPartition*>(o));
            }
        }
    }
    endTag();
}

// Opens the action element and leaves it open, so that whatever is logged during the act lands
// inside it; logActionEnd closes it. The act's state is stored before the early returns, also for
// acts that are not logged. The result is that of the record writer, and 0 when no record is
// written.
uint32_t CMailLoggerImpl::logActionStart(int32_t act, const void* record, uint32_t length,
                                         bool isVirtual) {
    m_act = act;
    m_record = record;
    m_length = length;
    m_virtual = isVirtual;
    if (act == -1) {
        return 0;
    }
    ActsFeaturesImpl* catalogue = getActsFeatures(false);
    ActFeatures* entry = catalogue != nullptr ? (*catalogue)[act] : nullptr;
    // Acts that are not in the catalogue or not marked for the mail log are passed over without an
    // error. logActionEnd makes the same test, and the two must agree or the tags no longer pair.
    if (entry == nullptr || !entry->isMailLogged()) {
        return 0;
    }
    const bool info = entry->isInformational();
    const char* kind = info ? "info" : isVirtual ? "virtual" : "physical";
    if (!open("action", true)) {
        return 0;
    }
    ++m_sequence;
    char head[64];
    // Just the code goes through the fixed buffer, 24 characters at most. The name and
    // descriptions are joined as strings, so their length does not matter.
    std::snprintf(head, sizeof head, "code=\"0x%x\" name=\"", static_cast<uint32_t>(act));
    const char* name = entry->name();
    const std::string safeName = xmlchardata(name != nullptr ? name : "");
    const char* description = entry->description();
    text(head + safeName + "\" description=\"" +
         xmlchardata(description != nullptr ? description : "") + "\" type=\"" + kind +
         "\" seq=\"" + std::to_string(m_sequence) + "\">\n");
    // An informational act has no parameters to write, so its record is not looked at.
    if (info) {
        return 0;
    }
    // A record that cannot be written adds a logerror element inside the action. The action stays
    // open in that case too, and logActionEnd is still needed.
    const uint32_t r = logActionData(act, static_cast<const uint8_t*>(record), length);
    if (r != 0) {
        codeElement("logerror", r);
    }
    return r;
}

// Act -1 has no element of its own: its error is written at the current depth, and only if an act
// was logged before. For other logged acts the error goes inside the action element, which is then
// closed, and the disk state follows after it. The record arguments are ignored, and whether the
// act was virtual comes from logActionStart.
uint32_t CMailLoggerImpl::logActionEnd(int32_t act, const void*, uint32_t, bool, uint32_t result) {
    if (act == -1 && m_sequence != 0) {
        logError(result);
    } else if (act != -1) {
        ActsFeaturesImpl* catalogue = getActsFeatures(false);
        ActFeatures* entry = catalogue != nullptr ? (*catalogue)[act] : nullptr;
        if (entry != nullptr && entry->isMailLogged()) {
            logError(result);
            endTag();
            if (!entry->isInformational() && !m_virtual) {
                logDiskSystemState();
            }
        }
    }
    // Reset after the work above: with m_virtual cleared earlier, a virtual act would get a disk
    // state as if it had changed real disks.
    m_act = 0;
    m_record = nullptr;
    m_length = 0;
    m_virtual = false;
    return 0;
}

// Moves the buffered blocks to the file. Without a location it returns 0 and keeps the buffer; if
// the file cannot be opened the buffer is kept as well. Once the file is open, each path below
// runs through the close.
uint32_t CMailLoggerImpl::save(bool wrapper) {
    if (!m_hasLocation || m_location.empty()) {
        return 0;
    }
    const int fd = OpenPrivateLog(m_location);
    if (fd < 0) {
        return api::kEngCannotOpen;
    }
    auto write = [fd](const char* data, size_t n) { return WriteAllToLog(fd, data, n); };
    uint32_t r = 0;
    if (wrapper && !write("<maillog>\n", 10)) {
        r = api::kEngFileIo;
    }
    // A block is freed only after it has been written, so after an error the failed block and
    // those behind it are still in memory. Each round removes the oldest block, which brings the
    // count down to 0.
    while (r == 0 && CMemLoggerImpl::count() > 0) {
        CLoggerBlock& b = block(firstIndex());
        if (b.count() > 0 && !write(b.text(), b.count())) {
            r = api::kEngFileIo;
            break;
        }
        freeOldest();
    }
    // The write stands before the test of r, so the closing tag is tried even after an earlier
    // failure, and the first error code is kept.
    if (wrapper && !write("</maillog>\n", 11) && r == 0) {
        r = api::kEngFileIo;
    }
    // A system may report a delayed write error only on close, so its result counts as a file
    // error too.
    if (::close(fd) != 0 && r == 0) {
        r = api::kEngFileIo;
    }
    return r;
}

// Record writers.

uint32_t CMailLoggerImpl::logActionData(int32_t act, const uint8_t* r, uint32_t length) {
    switch (act) {
        case 1:
        case 152:
            return logActionCopy(act, r, length);
        case 130:
        case 131:
        case 145:
        case 146:
        case 175:
        case 176:
        case 177:
        case 181:
        case 183:
        case 523:
            return logActionOnPartitionInfo(act, r, length);
        case 178:
            return logActionPartUndelete(r, length);
        case 182:
            // Needs a handle only, eight bytes at the start of the record; if the whole reference
            // is there, its ID can be used as well.
            return logActionTargetObj(r, length, 8, api::kEngBadOpCode, 0);
        case 269:
            return logActionWipe(r, length);
        case 299:
            return logActionMergePartition(r, length);
        case 334:
            // The one record here whose length must match exactly. Its single value is written
            // straight into the action element, without a params element around it.
            if (r == nullptr || length != 4) {
                return api::kEngBadParam;
            }
            logParamBool(13, "autoresize", Le(r, 4) != 0);
            return 0;
        case 513:
            return logActionMovePartition(r, length);
        case 272:
            return logActionRestore(r, length);
        case 303:
            return logActionConvertDynamic2basic(r, length);
        case 515:
            return logActionCreatePartition(r, length);
        case 516:
            return logActionFormatPartition(r, length);
        case 519:
            return logActionTargetObj(r, length, 172, api::kEngParamTooSmall, 0);
        case 521:
            return logActionConvertPartition(r, length);
        case 537:
            return logActionTargetObj(r, length, 168, api::kEngBadParam, 0, "source");
        case 274:
            return logActionBackup(r, length);
        // These acts are logged with their name and result alone.
        case 770:
        case 771:
            return 0;
        case 833:
            return logActionVDBackup(r, length);
        case 834:
        case 837:
            return logActionVDBackupIncrement(act, r, length);
        case 835:
            return logActionVDRestore(r, length);
        case 836:
            return logActionVDBackupHV(r, length);
        case 838:
            return logActionVDRestoreHV(r, length);
        case 839:
        case 840:
            return logActionVDBackupVSS(act, r, length);
        default:
            // Marks an act that the catalogue wants logged but that has no writer here; the empty
            // element is followed by the logerror for the code returned.
            if (startTag("unknownloggedaction")) {
                endTag();
            }
            return api::kEngBadParam;
    }
}

uint32_t CMailLoggerImpl::logActionCopy(int32_t act, const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < sizeof(_COPY_INFO)) {
        return api::kEngBadParam;
    }
    // A reference in a record is an eight-byte handle followed by the object's ID, which is why
    // the ID starts 8 bytes further on. The other writers count on the same layout.
    const auto* src = reinterpret_cast<const ObjID_tag*>(r + _COPY_INFO::kOffSource + 8);
    const auto* dst = reinterpret_cast<const ObjID_tag*>(r + _COPY_INFO::kOffTarget + 8);
    const uint64_t srcHandle = Le(r + _COPY_INFO::kOffSource, 8);
    const uint64_t dstHandle = Le(r + _COPY_INFO::kOffTarget, 8);
    const uint32_t options = static_cast<uint32_t>(Le(r + _COPY_INFO::kOffCopyOptions, 4));
    const uint64_t newSize = Le(r + _COPY_INFO::kOffNewSize, 8);
    // Act 1 copies disks. The source is written before the target is looked up, so with an unknown
    // target the log shows the source and then the error.
    if (act == 1) {
        CDisk* source = FindDisk(srcHandle, src);
        if (source == nullptr) {
            return kBioErrNotFound;
        }
        logDisk(source, "source");
        CDisk* target = FindDisk(dstHandle, dst);
        if (target == nullptr) {
            return kBioErrNotFound;
        }
        logDisk(target, "target");
        startParams();
        // The option bits stand on their own. Options of 0x5 give autoresize and verify as true
        // and testsurface, compress and copyOneToOne as false.
        logParamBool(13, "autoresize", (options & 0x1) != 0);
        logParamBool(14, "testsurface", (options & 0x2) != 0);
        logParamBool(45, "compress", (options & 0x20) != 0);
        logParamBool(15, "verify", (options & 0x4) != 0);
        logParamBool(28, "copyOneToOne", (options & 0x8) != 0);
        logParamInt64(18, "newsize", newSize);
        endParams();
        return 0;
    }
    // Partitions are looked up by ID alone, as the handle passed is 0, and both must be found
    // before anything is written.
    CPartition* source = FindPartition(0, src);
    CPartition* target = FindPartition(0, dst);
    if (source == nullptr || target == nullptr) {
        return api::kEngBadParam;
    }
    logPartition(source, "source");
    logPartition(target, "target");
    startParams();
    logParamInt64(17, "newstart", Le(r + _COPY_INFO::kOffNewStart, 8));
    logParamInt64(18, "newsize", newSize);
    logParamBool(13, "autoresize", (options & 0x1) != 0);
    // Stored the other way round: the bit being clear means true.
    logParamBool(16, "begin", (options & 0x10) == 0);
    logParamBool(14, "testsurface", (options & 0x2) != 0);
    logParamBool(15, "verify", (options & 0x4) != 0);
    logParamBool(28, "copyOneToOne", (options & 0x8) != 0);
    endParams();
    return 0;
}

// Serves several acts that share one record layout and accepts records that end early: a field
// that is not fully there reads as 0 or as an empty label. The partition itself must be found, by
// handle or ID, or nothing is written.
uint32_t CMailLoggerImpl::logActionOnPartitionInfo(int32_t act, const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < 8) {
        return api::kEngBadParam;
    }
    const bool hasId = length >= _PARTITION_INFO::kOffId + sizeof(ObjID_tag);
    const uint64_t handle = length >= 12 ? Le(r + _PARTITION_INFO::kOffSelf, 8) : 0;
    CPartition* p = FindPartition(
        handle, hasId ? reinterpret_cast<const ObjID_tag*>(r + _PARTITION_INFO::kOffId) : nullptr);
    if (p == nullptr) {
        return api::kEngBadParam;
    }
    logPartition(p, "source");
    // Reads a field only when all its bytes are inside the record. Eight bytes at offset 100 of a
    // 104-byte record give 0, not the half that is there.
    auto at = [&](size_t off, int bytes) -> uint64_t {
        return length >= off + static_cast<size_t>(bytes) ? Le(r + off, bytes) : 0;
    };
    auto label = [&](size_t off) {
        std::string s;
        if (length > off) {
            // Limited both by what is left of the record and by the field's size, so a label
            // without a NUL ends at the nearer of the two.
            const size_t room = std::min<size_t>(length - off, _PARTITION_INFO::kVolumeLabelSize);
            s.assign(reinterpret_cast<const char*>(r + off),
                     strnlen(reinterpret_cast<const char*>(r + off), room));
        }
        return s;
    };
    startParams();
    // The serial is written with its highest byte first: the bytes 78 56 34 12 in the record give
    // 12345678.
    if (act == 177) {
        const size_t off = _PARTITION_INFO::kOffSerialBytes;
        char serial[32] = {};
        std::snprintf(serial, sizeof serial, "%X%X%X%X", unsigned(at(off + 3, 1)),
                      unsigned(at(off + 2, 1)), unsigned(at(off + 1, 1)), unsigned(at(off, 1)));
        logParamStr(26, "serial", serial);
    } else if (act == 130) {
        logParamStr(7, "newlabel", label(_PARTITION_INFO::kOffVolumeLabel).c_str());
    } else {
        // The type and the three flags describe the partition as the model has it now; the values
        // after them are the requested ones from the record.
        char buf[16];
        const uint8_t type = p->GetFSType();
        logParamInt(11, "fstype", type, TypeName(type, buf, sizeof buf));
        logParamBool(8, "extended", p->IsExtended());
        logParamBool(9, "bootable", p->IsBootable());
        logParamBool(10, "hidden", p->IsHidden());
        logParamInt64(17, "newstart", at(_PARTITION_INFO::kOffNewStart, 8));
        logParamInt64(18, "newsize", at(_PARTITION_INFO::kOffSize, 8));
        logParamStr(19, "newlabel", label(_PARTITION_INFO::kOffVolumeLabel).c_str());
        logParamInt(20, "fatcount", static_cast<int32_t>(at(_PARTITION_INFO::kOffFATCount, 4)));
        logParamInt(21, "ressectors",
                    static_cast<int32_t>(at(_PARTITION_INFO::kOffReservedSectors, 4)));
        logParamInt(22, "rootentries",
                    static_cast<int32_t>(at(_PARTITION_INFO::kOffRootEnries, 4)));
        logParamInt(23, "clustersize",
                    static_cast<int32_t>(at(_PARTITION_INFO::kOffClusterSize, 4)));
    }
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionPartUndelete(const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < sizeof(_PART_UNDEL)) {
        return api::kEngBadParam;
    }
    // The first sixteen bytes are the start and the end, so the ID follows at 16. This record has
    // no handle to look up.
    CPartition* p = FindPartition(0, reinterpret_cast<const ObjID_tag*>(r + 16));
    if (p == nullptr) {
        return api::kEngBadParam;
    }
    logPartition(p, "target");
    startParams();
    logParamInt64(4, "start", Le(r, 8));
    logParamInt64(6, "end", Le(r + 8, 8));
    endParams();
    return 0;
}

// Writes the one object a record refers to. `min` has to cover refAt + 8, because the handle is
// read with no further check; the ID is used only when the complete reference is present.
uint32_t CMailLoggerImpl::logActionTargetObj(const uint8_t* r, uint32_t length, size_t min,
                                             uint32_t tooShort, size_t refAt, const char* wrapper) {
    if (r == nullptr || length < min) {
        return tooShort;
    }
    const bool hasId = length >= refAt + sizeof(_OBJ_REF);
    CBaseObj* obj =
        Find(Le(r + refAt, 8), hasId ? reinterpret_cast<const ObjID_tag*>(r + refAt + 8) : nullptr);
    if (obj == nullptr) {
        // The code for an unknown object follows from the code for a short record: callers that
        // report a small parameter get the invalid partition code, the others a bad parameter.
        return tooShort == api::kEngParamTooSmall ? api::kEngPartNotValid : api::kEngBadParam;
    }
    return logObj(obj, wrapper);
}

uint32_t CMailLoggerImpl::logActionWipe(const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < 8) {
        return api::kEngBadParam;
    }
    // True when the record reaches past the two bytes of Verify. A shorter one, down to the eight
    // bytes of the handle, is still logged, with 0 and false for the parameters it does not hold.
    const bool whole = length >= offsetof(_WIPE_PARAMETERS, Verify) + 2;
    startParams();
    logParamInt(
        42, "algorithm",
        whole ? static_cast<int32_t>(Le(r + offsetof(_WIPE_PARAMETERS, WipeMethodNumber), 4)) : 0);
    logParamInt(43, "verification",
                whole ? static_cast<int32_t>(Le(r + offsetof(_WIPE_PARAMETERS, Verify), 2)) : 0);
    // `whole` is tested first so that the flags byte is not read from a short record. The params
    // are written before the target is looked up, so they are in the log even when the target is
    // unknown.
    logParamBool(44, "wipeusedspace", whole && (r[offsetof(_WIPE_PARAMETERS, wipeFlags)] & 1) != 0);
    endParams();
    const bool hasId = length >= sizeof(_OBJ_REF);
    CBaseObj* obj = Find(Le(r, 8), hasId ? reinterpret_cast<const ObjID_tag*>(r + 8) : nullptr);
    if (obj == nullptr) {
        return api::kEngBadParam;
    }
    return logObj(obj, "target");
}

uint32_t CMailLoggerImpl::logActionMovePartition(const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < sizeof(_MOVE_PARTITION_INFO)) {
        return api::kEngBadOpCode;
    }
    const size_t ref = offsetof(_MOVE_PARTITION_INFO, partition);
    CPartition* p = FindPartition(Le(r + ref, 8), reinterpret_cast<const ObjID_tag*>(r + ref + 8));
    if (p == nullptr) {
        return api::kEngBadParam;
    }
    logPartition(p, "source");
    // The flags are the first two bytes of the record, and each bit is logged on its own; moveleft
    // and moveright are not checked against each other.
    const uint16_t flags = static_cast<uint16_t>(Le(r, 2));
    startParams();
    logParamInt64(17, "newstart", Le(r + offsetof(_MOVE_PARTITION_INFO, NewStart), 8));
    logParamInt64(18, "newsize", Le(r + offsetof(_MOVE_PARTITION_INFO, NewSize), 8));
    logParamBool(14, "testsurface", (flags & kMoveSurfaceTest) != 0);
    logParamBool(13, "autoresize", (flags & kMoveAutoresize) != 0);
    logParamBool(46, "moveleft", (flags & kMoveLeft) != 0);
    logParamBool(47, "moveright", (flags & kMoveRight) != 0);
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionMergePartition(const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < sizeof(_MERGE_PARTITIONS_INFO)) {
        return api::kEngBadParam;
    }
    const size_t a = _MERGE_PARTITIONS_INFO::kOffParent;
    const size_t b = _MERGE_PARTITIONS_INFO::kOffChild;
    CPartition* parent = FindPartition(Le(r + a, 8), reinterpret_cast<const ObjID_tag*>(r + a + 8));
    CPartition* child = FindPartition(Le(r + b, 8), reinterpret_cast<const ObjID_tag*>(r + b + 8));
    // Both partitions must be known before the first is written, so a failed lookup leaves no half
    // of the pair in the log.
    if (parent == nullptr || child == nullptr) {
        return api::kEngBadParam;
    }
    logPartition(parent, "parent");
    logPartition(child, "child");
    startParams();
    const size_t d = _MERGE_PARTITIONS_INFO::kOffDirectory;
    const char* dir = reinterpret_cast<const char*>(r + d);
    // The directory is the tail of the record: it runs to its NUL or to the end of the record, so
    // a text longer than the struct itself is still read whole.
    logParamStr(48, "directory", std::string(dir, strnlen(dir, length - d)).c_str());
    endParams();
    return 0;
}

// Finds the archive in two steps, by its handle in the list of open archives and then by the
// reference in the record, and writes archive and target. Each part is read only if the record is
// long enough for it, so short records that carry just a handle work too.
uint32_t CMailLoggerImpl::logActionRestore(const uint8_t* r, uint32_t length) {
    using R = _RESTORE_INFO;
    if (r == nullptr || length < 8) {
        return api::kEngBadParam;
    }
    const uint64_t handle = length >= R::kOffArchive + 8 ? Le(r + R::kOffArchive, 8) : 0;
    CArchive* archive = CStubMan::m_pArcList != nullptr && handle != 0
                            ? CStubMan::m_pArcList->Find(handle)
                            : nullptr;
    const imgref_* ref = nullptr;
    if (length >= kRestoreByIdMinSize) {
        // The reference's own length must stay inside the record before the
        // archive list reads its texts.
        const auto* held = reinterpret_cast<const imgref_*>(r + R::kOffArchiveRef);
        // The upper bound is what remains of the record from the start of the reference, the lower
        // one its fixed part. A length outside them leaves `ref` null, and the second way of
        // finding the archive is then skipped.
        if (held->length >= sizeof(imgref_) && held->length <= length - R::kOffArchiveRef) {
            ref = held;
        }
    }
    // Null when no manager is set or when it is of another class; an archive that is not in the
    // list then cannot be found. The password read below serves this lookup and is not logged.
    auto* man = dynamic_cast<CStubMan*>(m_manager);
    if (archive == nullptr && man != nullptr && ref != nullptr) {
        const std::string password = Field(r, length, R::kOffPassword, R::kPasswordSize);
        archive = man->Vbf_ArcGetHandle(
            reinterpret_cast<const ObjID_tag*>(r + R::kOffArchiveHolderId), ref, password.c_str(),
            reinterpret_cast<const _NetCredentials*>(r + R::kOffCredentials), 0);
    }
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    // For an archive in a net stored file, or one that is not valid, the source is left out and
    // the log goes on with the target.
    if (!archive->UseNetStoredFile() && archive->Valid()) {
        if (uint32_t e = logArchSource(archive, r, length, ref, "source"); e != 0) {
            return e;
        }
    }
    const bool hasId = length >= R::kOffTargetId + sizeof(ObjID_tag);
    const uint64_t target = length >= R::kOffTargetHandle + 8 ? Le(r + R::kOffTargetHandle, 8) : 0;
    CBaseObj* obj = FindIdFirst(
        target, hasId ? reinterpret_cast<const ObjID_tag*>(r + R::kOffTargetId) : nullptr);
    if (obj == nullptr) {
        return api::kEngBadParam;
    }
    return logObj(obj, "target");
}

uint32_t CMailLoggerImpl::logActionConvertDynamic2basic(const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < sizeof(_DYNAMIC_TO_BASIC_INFO)) {
        return api::kEngBadParam;
    }
    CDisk* disk = FindDisk(
        Le(r, 8), reinterpret_cast<const ObjID_tag*>(r + offsetof(_DYNAMIC_TO_BASIC_INFO, diskId)));
    if (disk == nullptr) {
        return kBioErrNotFound;
    }
    logDisk(disk, "source");
    startParams();
    // The number is a single byte of the record, so it needs no byte-order handling.
    logParamInt(51, "primaryno", r[offsetof(_DYNAMIC_TO_BASIC_INFO, PrimaryNumber)]);
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionCreatePartition(const uint8_t* r, uint32_t length) {
    if (r == nullptr || length < sizeof(_CREATE_PARTITION_INFO)) {
        return api::kEngParamTooSmall;
    }
    const size_t t = _CREATE_PARTITION_INFO::kOffTarget;
    // The target must be a partition object of the model. Start and size are logged as they stand
    // in the record and are not compared with it.
    CPartition* block = FindPartition(Le(r + t, 8), reinterpret_cast<const ObjID_tag*>(r + t + 8));
    if (block == nullptr) {
        return api::kEngPartNotValid;
    }
    logPartition(block, "target");
    startParams();
    logParamInt64(4, "start", Le(r + _CREATE_PARTITION_INFO::kOffStart, 8));
    logParamInt64(5, "size", Le(r + _CREATE_PARTITION_INFO::kOffSize, 8));
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionFormatPartition(const uint8_t* r, uint32_t length) {
    using F = _FORMAT_PARTITION_INFO;
    if (r == nullptr || length < sizeof(F)) {
        return api::kEngParamTooSmall;
    }
    CPartition* p = FindPartition(Le(r, 8), reinterpret_cast<const ObjID_tag*>(r + 8));
    if (p == nullptr) {
        return api::kEngPartNotValid;
    }
    logPartition(p, "target");
    startParams();
    const uint8_t type = r[F::kOffFsType];
    // For this type only the flag is written, and the rest of the record is not read.
    if (type == 22) {
        logParamBool(24, "backuphaven", true);
    } else {
        char buf[16];
        logParamInt(11, "fstype", type, TypeName(type, buf, sizeof buf));
        logParamInt(23, "clustersize", static_cast<int32_t>(Le(r + F::kOffClusterSize, 4)));
        logParamInt(20, "fatcount", static_cast<int32_t>(Le(r + F::kOffFatCount, 4)));
        logParamInt(22, "rootentries", static_cast<int32_t>(Le(r + F::kOffRootSize, 4)));
        logParamBool(14, "testsurface", (Le(r + F::kOffFormatFlags, 4) & 1) != 0);
        logParamInt(25, "bootsectors", static_cast<int32_t>(Le(r + F::kOffBootSize, 4)));
        const char* label = reinterpret_cast<const char*>(r + F::kOffVolumeLabel);
        // At most eleven bytes, the length of a FAT volume label, which may fill its field without
        // a NUL.
        logParamStr(7, "label", std::string(label, strnlen(label, 11)).c_str());
    }
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionConvertPartition(const uint8_t* r, uint32_t length) {
    using C = _CONVERT_PARTITION_INFO;
    if (r == nullptr || length < sizeof(C)) {
        return api::kEngParamTooSmall;
    }
    CPartition* p = FindPartition(Le(r, 8), reinterpret_cast<const ObjID_tag*>(r + 8));
    if (p == nullptr) {
        return api::kEngPartNotValid;
    }
    logPartition(p, "target");
    startParams();
    char buf[16];
    // The type to convert to, from the record; the partition's present type is already in its
    // target element above.
    const uint8_t type = r[C::kOffConvertTo];
    logParamInt(11, "fstype", type, TypeName(type, buf, sizeof buf));
    logParamInt(23, "clustersize", static_cast<int32_t>(Le(r + C::kOffClusterSize, 4)));
    endParams();
    return 0;
}

// Archives.

void CMailLoggerImpl::bareText(const char* wrapper, const char* what) {
    if (open(wrapper, false)) {
        text(what);
        endTag();
    }
}

// Writes the place of a partition, without the label, letter and state that partitionParams adds.
// It is used for the partition that holds an archive, and -1 stands for a missing disk.
void CMailLoggerImpl::vozdAddress(CPartition* p) {
    if (!startTag("vozd_address")) {
        return;
    }
    CDisk* disk = p->GetDisk();
    logParamInt(2, "disk", CDisk::Valid(disk) ? static_cast<int32_t>(disk->GetDiskNumber()) : -1);
    logParamInt(3, "number", static_cast<int32_t>(p->GetPartRelativeNumber()));
    logParamBool(54, "primary", p->IsPrimary());
    logParamBool(8, "extended", p->IsExtended());
    endTag();
}

// Reads fixed offsets without a length check, so the caller must have seen a complete backup
// record, as logActionBackup has. The path is the exception: it may run beyond the struct to the
// end of the record. A holder that is not in the model is left out.
void CMailLoggerImpl::logArchTarget(const uint8_t* r, uint32_t length, const char* wrapper) {
    using B = _BACKUP_INFO;
    const bool wrapped = wrapper != nullptr && wrapper[0] != '\0' && startTag(wrapper);
    if (startTag("archive")) {
        // The path runs to its NUL, and never past the record.
        logParamStr(57, "archivename", Shown(Field(r, length, B::kOffArchive, length)).c_str());
        if ((Le(r + B::kOffBackupFlags, 4) & (1u << 9)) != 0) {
            logParamInt(58, "burner", static_cast<int32_t>(Le(r + B::kOffCdBurner, 4)));
        }
        CPartition* holder =
            FindPartition(Le(r + B::kOffArchivePartitionHandle, 8),
                          reinterpret_cast<const ObjID_tag*>(r + B::kOffArchivePartitionId));
        if (holder != nullptr) {
            vozdAddress(holder);
        }
        endTag();
    }
    if (wrapped) {
        endTag();
    }
}

// Writes the archive element, then a params element beside it, both inside the optional wrapper.
// The size asked for comes from the restore record, the other values from the archive's own
// information.
uint32_t CMailLoggerImpl::logArchSource(CArchive* archive, const uint8_t* r, uint32_t length,
                                        const imgref_* ref, const char* wrapper) {
    using G = _GET_ARCHIVE_INFO;
    (void)ref;  // the archive's own reference names its source
    const bool wrapped = wrapper != nullptr && wrapper[0] != '\0' && startTag(wrapper);
    auto close = [&] {
        if (wrapped) {
            endTag();
        }
    };
    const bool inArchive = startTag("archive");
    const char* name = archive->GetArchiveName();
    logParamStr(57, "archivename", CArchive::arcFilterCredentials(name != nullptr ? name : ""));
    auto info = std::make_unique<G>();
    // The name is already in the log at this point. The open elements are closed and an empty
    // params element is added, so the code returned leaves the XML balanced.
    if (uint32_t e = archive->GetInfo2(info.get()); e != 0) {
        if (inArchive) {
            endTag();
        }
        startParams();
        endParams();
        close();
        return e;
    }
    const uint32_t type = info->u32(G::kOffArchiveType);
    // Used twice: first for the number of an archive type without a name, later by TypeName. The
    // archive type must therefore be written before the second use.
    char buf[16];
    const char* typeName = getArchiveTypeName(type);
    if (typeName == nullptr || typeName[0] == '\0') {
        std::snprintf(buf, sizeof buf, "%u", type);
        typeName = buf;
    }
    logParamInt(59, "archivetype", static_cast<int32_t>(type), typeName);
    const uint64_t newSize =
        length >= _RESTORE_INFO::kOffNewSize + 8 ? Le(r + _RESTORE_INFO::kOffNewSize, 8) : 0;
    // Type 2 has a size and a start, type 1 the details of a partition as well. For other types
    // these params are left out, and types 4 and 5 show up as flags further down.
    if (type == 2) {
        logParamInt64(5, "size", info->u64(G::kOffPartSize));
        logParamInt64(4, "start", info->u64(G::kOffPartStart));
        logParamInt64(18, "newsize", newSize);
    } else if (type == 1) {
        logParamInt(11, "type", info->u8(G::kOffPartMbrType));
        const uint8_t fs = info->u8(G::kOffPartFsType);
        logParamInt(11, "fstype", fs, TypeName(fs, buf, sizeof buf));
        logParamInt64(5, "size", info->u64(G::kOffPartSize));
        logParamInt64(60, "usedsize", info->u64(G::kOffPartUsedSize));
        logParamStr(
            7, "label",
            std::string(info->TextView(G::kOffPartVolumeLabel, G::kPartVolumeLabelSize)).c_str());
        logParamInt64(4, "start", info->u64(G::kOffPartStart));
        logParamInt64(18, "newsize", newSize);
    }
    // The reference must be long enough to contain the holder's ID before that is read. The
    // partition is looked up by ID alone.
    if (const imgref_* made = archive->GetArchiveRef();
        made != nullptr && made->length >= offsetof(imgref_, holder) + sizeof(ObjID_tag)) {
        CPartition* from = FindPartition(0, &made->holder);
        if (from != nullptr) {
            vozdAddress(from);
        }
    }
    if (inArchive) {
        endTag();
    }
    const uint16_t flags = info->u16(G::kOffFlags);
    startParams();
    logParamStr(7, "label", std::string(info->TextView(G::kOffLabel, G::kLabelSize)).c_str());
    logParamBool(28, "one2one", (flags & kArchiveInfoOneToOne) != 0);
    logParamBool(29, "backupMBR", type == 4);
    logParamBool(30, "backup1track", type == 5);
    logParamBool(34, "encripted", (flags & kArchiveInfoEncrypted) != 0);
    logParamBool(39, "compressed", (flags & kArchiveInfoCompressed) != 0);
    logParamBool(40, "splitted", (flags & kArchiveInfoSplit) != 0);
    endParams();
    close();
    return 0;
}

// Writes the source, the archive to be made and the options of a backup. A source that is unknown
// or cannot be written ends it early, so target and params appear only behind a complete source.
uint32_t CMailLoggerImpl::logActionBackup(const uint8_t* r, uint32_t length) {
    using B = _BACKUP_INFO;
    if (r == nullptr || length < sizeof(B)) {
        return api::kEngBadParam;
    }
    CBaseObj* source = FindIdFirst(Le(r + B::kOffSourceHandle, 8),
                                   reinterpret_cast<const ObjID_tag*>(r + B::kOffSourceId));
    if (source == nullptr) {
        return api::kEngBadParam;
    }
    if (uint32_t e = logObj(source, "source"); e != 0) {
        return e;
    }
    logArchTarget(r, length, "target");
    const uint32_t flags = static_cast<uint32_t>(Le(r + B::kOffBackupFlags, 4));
    startParams();
    const uint64_t baseHandle = Le(r + B::kOffBaseArchive, 8);
    CArchive* base =
        CStubMan::m_pArcList != nullptr ? CStubMan::m_pArcList->Find(baseHandle) : nullptr;
    const char* baseName = base != nullptr && base->Valid() ? base->GetArchiveName() : nullptr;
    // The base archive is named from the list when its handle is found there. Otherwise the path
    // in the record is used, if a handle was given or the backup is incremental; an offset of 0,
    // or one past the record, gives an empty name. A full backup without a base gets no such
    // param.
    if (baseName != nullptr && baseName[0] != '\0') {
        logParamStr(61, "basearchive", CArchive::arcFilterCredentials(baseName));
    } else if (baseHandle != 0 || (flags & kBackupIncremental) != 0) {
        const uint32_t at = static_cast<uint32_t>(Le(r + B::kOffBaseArchivePathOffset, 4));
        const std::string path = at != 0 ? Field(r, length, at, length) : std::string();
        logParamStr(61, "basearchive", Shown(path).c_str());
    }
    if ((flags & (1u << 9)) != 0) {
        logParamStr(27, "burnspeed",
                    BurnSpeedName(static_cast<uint32_t>(Le(r + B::kOffBurnSpeed, 4))));
    }
    logParamStr(7, "label", Field(r, length, B::kOffLabel, B::kLabelSize).c_str());
    // Single bits of one word: flags of 0x240 have bits 9 and 6 set, so burnspeed was written
    // above, one2one is true, and backupMBR, backup1track and autonames are false.
    logParamBool(28, "one2one", (flags & (1u << 6)) != 0);
    logParamBool(29, "backupMBR", (flags & (1u << 11)) != 0);
    logParamBool(30, "backup1track", (flags & (1u << 12)) != 0);
    logParamBool(31, "autonames", (flags & (1u << 10)) != 0);
    logParamInt(32, "compression", static_cast<int32_t>(Le(r + B::kOffCompressionLevel, 4)));
    logParamInt(33, "splitsize", static_cast<int32_t>(Le(r + B::kOffSplitSize, 4)));
    // Only whether the password has a first byte is logged, not the password.
    logParamBool(34, "encripted", r[B::kOffPassword] != 0);
    logParamBool(35, "incremental", (flags & kBackupIncremental) != 0);
    // This bit and the signature bit below switch something off in the record, so both are logged
    // inverted.
    logParamBool(36, "tempfiles", (flags & (1u << 21)) == 0);
    logParamBool(37, "signarchive", (flags & kBackupNoSignature) == 0);
    logParamBool(38, "burnentiredisk", (Le(r + B::kOffBackupFlags2, 4) & 1) != 0);
    endParams();
    return 0;
}

// Virtual-drive archives.

void CMailLoggerImpl::vdTarget(const uint8_t* r, size_t at) {
    if (r[at + offsetof(_STUB_FILE_INFO, isVozdPath)] == 0) {
        return;
    }
    CPartition* p = FindPartition(
        Le(r + at + offsetof(_STUB_FILE_INFO, partHandle), 8),
        reinterpret_cast<const ObjID_tag*>(r + at + offsetof(_STUB_FILE_INFO, partID)));
    if (p != nullptr) {
        logPartition(p, "target");
    }
}

// Writes the texts shared by the virtual-drive backup records, at offsets given by the caller
// because each layout has its own. Only the path can hold user names, so only it goes through
// Shown.
void CMailLoggerImpl::vdArchiveParams(const uint8_t* r, uint32_t length, size_t at, size_t nameAt,
                                      size_t labelAt, size_t driveAt, bool withDrive) {
    using D = _VIRTUAL_DRIVE_BASIC_INFO;
    const size_t pathAt = at + offsetof(_STUB_FILE_INFO, path);
    logParamStr(64, "archivepath", Shown(Field(r, length, pathAt, kStubPathSize)).c_str());
    logParamStr(57, "archivename", Field(r, length, nameAt, 80).c_str());
    logParamStr(65, "archivelabel", Field(r, length, labelAt, 512).c_str());
    // withDrive is tested first, so the drive description is not interpreted when the record uses
    // those bytes for something else.
    if (!withDrive || Le(r + driveAt + D::kOffVendor, 4) != kImageVvhd) {
        return;
    }
    const uint64_t split = Le(r + driveAt + D::kOffSplitSize, 8);
    // Whole mebibytes, rounded down: 52428800 bytes give 50. Sizes under one mebibyte and the
    // value with all bits set are left out, as neither names a usable part size.
    if (split >= kMiB && split != UINT64_MAX) {
        logParamInt64(33, "splitsizemb", split / kMiB);
    }
    logParamStr(32, "compression",
                CompressionName(static_cast<uint32_t>(Le(r + driveAt + D::kOffCompression, 4))));
}

// Takes the location from the archive index when the selector has an image ID, and from the record
// itself when the ID is 0. Both have the same layout, so one reader serves both. Callers have
// params open, so a source partition is nested in there. No entry means nothing is written.
void CMailLoggerImpl::vdSelectorSource(const uint8_t* r, uint32_t length) {
    const auto* sel = reinterpret_cast<const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(r);
    const uint8_t* entry = nullptr;
    uint32_t room = sizeof(_STUB_FILE_INFO);
    if (sel->imageId != 0) {
        entry = reinterpret_cast<const uint8_t*>(
            VD_ArcSupp::VD_ArcSupp_GetVDArcIndexInfo(m_manager, r));
    } else {
        entry = r + offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, location);
        // The inline location may be cut short by the end of the record, so the room for its path
        // is the smaller of the struct's size and the bytes left.
        room = std::min<uint32_t>(room, length - uint32_t(entry - r));
    }
    if (entry == nullptr) {
        return;
    }
    if (entry[offsetof(_STUB_FILE_INFO, isVozdPath)] != 0) {
        CPartition* p = FindPartition(
            Le(entry + offsetof(_STUB_FILE_INFO, partHandle), 8),
            reinterpret_cast<const ObjID_tag*>(entry + offsetof(_STUB_FILE_INFO, partID)));
        if (p != nullptr) {
            logPartition(p, "source");
        }
    }
    logParamStr(64, "archivepath",
                Shown(Field(entry, room, offsetof(_STUB_FILE_INFO, path), kStubPathSize)).c_str());
}

uint32_t CMailLoggerImpl::logActionVDBackup(const uint8_t* r, uint32_t length) {
    using V = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
    constexpr size_t kItem = sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM);
    if (r == nullptr || length < sizeof(V)) {
        return api::kEngBadParam;
    }
    // A count that runs past the record is refused before anything is
    // written.
    const uint32_t count = static_cast<uint32_t>(Le(r + V::kOffItemsNumber, 4));
    // Divides the room instead of multiplying the count, so a huge count cannot overflow. With
    // 1000 bytes of room and items of 300, a count of 3 would pass and 4 would not.
    if (count > (length - V::kOffItems) / kItem) {
        return api::kEngBadParam;
    }
    uint32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* item = r + V::kOffItems + size_t(i) * kItem;
        const uint16_t flags = static_cast<uint16_t>(
            Le(item + offsetof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM, itemFlags), 2));
        // Such an item stands for the whole computer; its reference is not looked up.
        if ((flags & 0x100) != 0) {
            bareText("source", "whole computer");
            continue;
        }
        CBaseObj* obj = Find(Le(item, 8), reinterpret_cast<const ObjID_tag*>(item + 8));
        // An item whose object is no longer in the model is passed over without an error, so there
        // can be fewer source elements than itemscount says.
        if (obj == nullptr) {
            continue;
        }
        uint32_t e = 0;
        const uint32_t kind = obj->GetKind();
        if (kind >= 6 && kind <= 8) {
            // The flags of a partition go into a params element of their own, just before its
            // source element; an item without them gets none.
            if ((flags & 3) != 0) {
                startParams();
                if ((flags & 1) != 0) {
                    logParamBool(62, "excludepartition", true);
                }
                if ((flags & 2) != 0) {
                    logParamBool(63, "processfilelevel", true);
                }
                endParams();
            }
            e = logObj(obj, "source");
        } else if (kind == 5) {
            e = logObj(obj, "source");
        } else {
            e = api::kEngObjNotValid;
        }
        // A later item that is written does not hide an earlier failure.
        if (result == 0) {
            result = e;
        }
    }
    if (result == 0) {
        vdTarget(r, V::kOffTarget);
    }
    // Written after a failure too, but then empty, and the target is left out.
    startParams();
    if (result == 0) {
        const uint16_t options = static_cast<uint16_t>(Le(r + V::kOffBackupOptions, 2));
        // With a disc as target the drive description holds the disc's
        // parameters instead.
        vdArchiveParams(r, length, V::kOffTarget, V::kOffArchiveName, V::kOffArchiveLabel,
                        V::kOffDriveInfo, (options & kBackupOptionBurn) == 0);
        logParamInt(73, "itemscount", static_cast<int32_t>(count));
        // The raw policy is in the two low bits of the options, which RawPolicyName masks out,
        // while pin is bit 3 of the record's first byte.
        logParamStr(66, "rawpolicy", RawPolicyName(options));
        logParamBool(68, "pin", (r[0] & 8) != 0);
    }
    endParams();
    return result;
}

uint32_t CMailLoggerImpl::logActionVDBackupIncrement(int32_t act, const uint8_t* r,
                                                     uint32_t length) {
    using I = _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
    using H = _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
    // Two layouts share this writer; act 834 has the one with an item count. The smallest length
    // has to follow the act before a field is read.
    const size_t min = act == 834 ? sizeof(I) : sizeof(H);
    if (r == nullptr || length < min) {
        return api::kEngBadParam;
    }
    // The code below uses the offsets of the first layout for both records. This stops the build
    // if one of them moves, where otherwise act 837 would be logged from the wrong bytes.
    static_assert(I::kOffIncrementOptions == H::kOffDiffMethod &&
                  I::kOffArchiveIncrementName == H::kOffArchiveIncrementName &&
                  I::kOffArchiveIncrementLabel == H::kOffArchiveIncrementLabel);
    startParams();
    vdSelectorSource(r, length);
    logParamStr(57, "archivename", Field(r, length, I::kOffArchiveIncrementName, 80).c_str());
    logParamStr(65, "archivelabel", Field(r, length, I::kOffArchiveIncrementLabel, 512).c_str());
    if (act == 834) {
        const uint32_t count = static_cast<uint32_t>(Le(r + I::kOffItemsNumber, 4));
        // A count of 0 means there is no selection, and it is logged as All.
        if (count == 0) {
            logParamStr(73, "itemscount", "All");
        } else {
            logParamInt(73, "itemscount", static_cast<int32_t>(count));
        }
    }
    const uint8_t options = r[I::kOffIncrementOptions];
    // One byte holds both values: 0x0B gives 3 in the low three bits, "Hash", and bit 3 set, so
    // pin is true.
    logParamStr(72, "diffmethod", DiffMethodName(options & 7));
    logParamBool(68, "pin", (options & 8) != 0);
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionVDRestore(const uint8_t* r, uint32_t length) {
    using R = _RESTORE_FROM_VIRTUAL_DRIVES_INFO;
    if (r == nullptr || length < sizeof(R)) {
        return api::kEngBadParam;
    }
    // The params element is opened before the selector is read, so a source partition is written
    // inside it. A count of 0 below stands for all items, as in the increment record.
    startParams();
    vdSelectorSource(r, length);
    logParamStr(69, "scenario", ScenarioName(r[R::kOffRestoreMode]));
    const uint32_t count = static_cast<uint32_t>(Le(r + R::kOffItemsNumber, 4));
    if (count == 0) {
        logParamStr(73, "itemscount", "All");
    } else {
        logParamInt(73, "itemscount", static_cast<int32_t>(count));
    }
    logParamStr(66, "rawpolicy", RawPolicyName(r[R::kOffRawPolicy]));
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionVDBackupHV(const uint8_t* r, uint32_t length) {
    using H = _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO;
    if (r == nullptr || length < sizeof(H)) {
        return api::kEngBadParam;
    }
    vdTarget(r, H::kOffTarget);
    startParams();
    vdArchiveParams(r, length, H::kOffTarget, H::kOffArchiveName, H::kOffArchiveLabel,
                    H::kOffDriveInfo, true);
    const uint8_t options = r[H::kOffHvOptions];
    // The first bit wins: options of 3 log cdp alone, and with neither bit set no param is
    // written.
    if ((options & 1) != 0) {
        logParamBool(72, "cdp", true);
    } else if ((options & 2) != 0) {
        logParamBool(72, "internal", true);
    }
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionVDRestoreHV(const uint8_t* r, uint32_t length) {
    using H = _RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO;
    if (r == nullptr || length < sizeof(H)) {
        return api::kEngBadParam;
    }
    startParams();
    vdSelectorSource(r, length);
    logParamStr(70, "vmname", Field(r, length, H::kOffVirtualMachineName, 260).c_str());
    // The machine's path may carry credentials and is filtered; its name is written as it is. Both
    // texts end at their field size if no NUL comes sooner.
    logParamStr(71, "vmpath", Shown(Field(r, length, H::kOffVirtualMachinePath, 1024)).c_str());
    endParams();
    return 0;
}

uint32_t CMailLoggerImpl::logActionVDBackupVSS(int32_t act, const uint8_t* r, uint32_t length) {
    using S = _BACKUP_VSS_TO_VIRTUAL_DRIVES_INFO;
    using J = _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO;
    const bool vss = act == 839;
    // The same flag picks the smallest length here and the offsets below, so they match the layout
    // being read.
    if (r == nullptr || length < (vss ? sizeof(S) : sizeof(J))) {
        return api::kEngBadParam;
    }
    const size_t target = vss ? S::kOffTarget : J::kOffTarget;
    vdTarget(r, target);
    startParams();
    vdArchiveParams(r, length, target, vss ? S::kOffArchiveName : J::kOffArchiveName,
                    vss ? S::kOffArchiveLabel : J::kOffArchiveLabel,
                    vss ? S::kOffDriveInfo : J::kOffDriveInfo, true);
    endParams();
    return 0;
}

}  // namespace

// Returns 0 for a null logger and for one of another class, since the cast gives null for both.
int NestElements(CMailLogger* log, const char* name, int count) {
    auto* impl = dynamic_cast<CMailLoggerImpl*>(log);
    return impl != nullptr ? impl->nest(name, count) : 0;
}

// Returns null when there is no memory for the object. The caller owns the logger, and destroying
// it writes the log to its location.
CMailLogger* CreateMailLogger() {
    return new (std::nothrow) CMailLoggerImpl();
}

}  // namespace Logger
