// The registry of the Windows installations on one partition taught a
// volume's new identity: the mount manager's volume table, the volume's
// device-enumeration key, two service settings and two reliability values.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "nt_searcher.h"
#include "reg_file.h"
#include "runtime/log_api.h"
#include "stub1/break_guard.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace {

constexpr char kVolumePrefix[] = "\\??\\Volume{";
constexpr char kDosPrefix[] = "\\DosDevices";
// Both prefixes are 11 characters long; the lengths below build on that. A volume name is 11 + 36
// characters of GUID + the closing brace = 48, and "\DosDevices\C:" is 14.
constexpr size_t kPrefixLength = 11;
constexpr uint32_t kVolumeNameLength = 48;
constexpr uint32_t kLetterNameLength = 14;
constexpr char kGuidTag[] = "DMIO:ID:";
constexpr uint32_t kTagLength = 8;
// The two shapes of a table value: 4 bytes of disk signature + 8 bytes of offset = 12, or the
// 8-character tag + 16 bytes of GUID = 24. The size alone tells them apart.
constexpr uint32_t kMbrFormSize = 12;
constexpr uint32_t kGuidFormSize = 24;
constexpr uint32_t kPipeTimeout = 120000;
// The same GUID in two spellings; EnumKeys picks one by the volume description it finds.
constexpr char kClassGuidUpper[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr char kClassGuidLower[] = "{71a27cdd-812a-11d0-bec7-08002be2092f}";
// Used both to read existing key names with sscanf and to build new ones with snprintf, so a
// change has to suit both directions.
constexpr char kEnumKeyFormat[] = "%x&%X&%x&Signature%XOffset%llXLength%llX";

using Bytes = std::vector<uint8_t>;

// Widens each character with a zero byte, which is right for ASCII text only, and appends a
// two-byte terminator: "Volume" becomes 14 bytes.
Bytes Wide(const char* text) {
    Bytes out;
    for (const char* c = text; *c != '\0'; ++c) {
        out.push_back(uint8_t(*c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// A name the library gave, kept apart from the hive so that it stays valid
// while the hive changes, and as text for comparisons.
struct Name {
    Bytes bytes;
    bool wide = false;
    uint32_t length = 0;
    std::string text;

    // `units` counts characters, not bytes, so a wide name of 14 units copies 28 bytes.
    void Take(const uint8_t* name, bool isWide, uint32_t units) {
        wide = isWide;
        length = units;
        bytes.assign(name, name + (isWide ? 2 * size_t(units) : units));
        text.clear();
        for (uint32_t i = 0; i < units; ++i) {
            const uint32_t c = isWide ? base::LoadLe16(name + 2 * size_t(i)) : name[i];
            // One character goes in per unit, so positions in `text` match positions in the name.
            // Zero and non-ASCII units become '?', which keeps an embedded zero from cutting the
            // text short in the C string comparisons.
            text.push_back(c != 0 && c < 0x80 ? char(c) : '?');
        }
    }
    bool StartsWith(const char* prefix) const {
        return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
    }
    // A volume-name or drive-letter value of the mount manager.
    bool IsTableName() const {
        // The exact length is part of the test, so a longer name that merely begins with the
        // prefix is left alone.
        return (length == kVolumeNameLength && StartsWith(kVolumePrefix)) ||
               (length == kLetterNameLength &&
                strncasecmp(text.c_str(), kDosPrefix, kPrefixLength) == 0);
    }
};

struct Value {
    Name name;
    const uint8_t* data = nullptr;  // inside the hive: valid until it changes
    uint32_t size = 0;
    reg::t_RegType type = reg::REG_NONE;
};

// Reads the value at an index and copies its name, while the data stays a pointer into the hive.
// The library's code is passed on unchanged, so callers can tell the end of the list from an
// error.
reg::Result GetValue(reg::HREG hive, reg::HKEY key, uint32_t index, Value* v) {
    const uint8_t* name = nullptr;
    bool wide = false;
    uint32_t length = 0;
    reg::Result r =
        reg::EnumRegValue(hive, key, index, &name, &wide, &length, &v->data, &v->size, &v->type);
    if (r == api::kOk) {
        // A value without a name becomes an empty name of length 0, which no table test matches.
        v->name.Take(name != nullptr ? name : reinterpret_cast<const uint8_t*>(""), wide,
                     name != nullptr ? length : 0);
    }
    return r;
}

// A volume as the mount manager's table names it.
struct Identity {
    bool gpt = false;
    uint32_t mbrId = 0;
    uint64_t offset = 0;
    uint8_t guid[16] = {};

    // The size must fit the form exactly, and it is tested before the bytes are read. The tag is
    // compared without regard to case, the GUID byte for byte.
    bool NamedBy(const uint8_t* data, uint32_t size) const {
        if (data == nullptr) {
            return false;
        }
        if (gpt) {
            return size == kGuidFormSize &&
                   strncasecmp(reinterpret_cast<const char*>(data), kGuidTag, kTagLength) == 0 &&
                   std::memcmp(data + kTagLength, guid, 16) == 0;
        }
        // Little-endian signature, then offset: signature 0x12345678 at 1048576 is stored as 78 56
        // 34 12 00 00 10 00 00 00 00 00.
        return size == kMbrFormSize && base::LoadLe32(data) == mbrId &&
               base::LoadLe64(data + 4) == offset;
    }
    // Builds the bytes that NamedBy accepts for the same identity; the two have to change
    // together.
    Bytes Form() const {
        Bytes out;
        if (gpt) {
            out.assign(kGuidTag, kGuidTag + kTagLength);
            out.insert(out.end(), guid, guid + 16);
        } else {
            out.resize(kMbrFormSize);
            base::StoreLe32(out.data(), mbrId);
            base::StoreLe64(out.data() + 4, offset);
        }
        return out;
    }
};

Identity Side(int32_t isGpt, uint32_t mbrId, uint64_t offset, const uint8_t* guid) {
    Identity id;
    id.gpt = isGpt != 0;
    id.mbrId = mbrId;
    id.offset = offset;
    std::memcpy(id.guid, guid, 16);
    return id;
}
Identity Source(const __ChangeRefItem& r) {
    return Side(r.srcIsGpt, r.srcMbrId, r.srcOffset, r.srcPartGuid);
}
Identity Destination(const __ChangeRefItem& r) {
    return Side(r.dstIsGpt, r.dstMbrId, r.dstOffset, r.dstPartGuid);
}

// Passes the name in the width and length it was read with, so the write addresses the value that
// was found.
reg::Result SetBinary(reg::HREG hive, reg::HKEY key, const Name& name, const Bytes& data) {
    return reg::SetValue(hive, key, name.bytes.data(), name.wide, name.length, reg::REG_BINARY,
                         data.data(), uint32_t(data.size()));
}

reg::Result SetText(reg::HREG hive, reg::HKEY key, const char* name, const Bytes& wideText) {
    return reg::SetValue(hive, key, name, false, uint32_t(std::strlen(name)), reg::REG_SZ,
                         wideText.data(), uint32_t(wideText.size()));
}

reg::Result SetDword(reg::HREG hive, reg::HKEY key, const char* name, uint32_t value) {
    uint8_t data[4];
    base::StoreLe32(data, value);
    return reg::SetValue(hive, key, name, false, uint32_t(std::strlen(name)), reg::REG_DWORD, data,
                         4);
}

bool HasValue(reg::HREG hive, reg::HKEY key, const char* name) {
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    return reg::QueryRegValue(hive, key, name, false, uint32_t(std::strlen(name)), &data, &size,
                              &type) == api::kOk;
}

reg::Result OpenKey(reg::HREG hive, reg::HKEY parent, const std::string& path, reg::HKEY* out) {
    return reg::OpenRegKey(hive, parent, path.c_str(), false, uint32_t(path.size()), out);
}

// One pass over the hive; `failed` records a write the hive refused.
struct Pass {
    reg::HREG hive;
    bool failed = false;
    int32_t changed = 0;

    // Takes the result of each counted write and says whether to go on. Both marks can end up set,
    // when some writes succeed before one is refused; the caller then reports a change and a
    // warning.
    bool Count(reg::Result r) {
        if (r != api::kOk) {
            failed = true;
            return false;
        }
        changed = 1;
        return true;
    }
};

// The first value with that name, case aside: 0, the end code, or the
// error that ended the walk.
reg::Result FindValue(reg::HREG hive, reg::HKEY key, const std::string& wanted, Value* out) {
    for (uint32_t i = 0;; ++i) {
        reg::Result r = GetValue(hive, key, i, out);
        if (r != api::kOk) {
            return r;
        }
        if (out->name.length == wanted.size() &&
            strcasecmp(out->name.text.c_str(), wanted.c_str()) == 0) {
            return api::kOk;
        }
    }
}

// Deletes every table value that names the volume; true when the walk
// reached the end.
bool FreeDestination(Pass& pass, reg::HKEY table, const Identity& dst) {
    // A false return covers both a failed read and a refused delete, and callers then write
    // nothing; only the refused delete marks the pass as failed.
    for (uint32_t i = 0;;) {
        Value v;
        const reg::Result r = GetValue(pass.hive, table, i, &v);
        if (r == reg::kErrNoMoreItems) {
            return true;
        }
        if (r != api::kOk) {
            return false;
        }
        if (v.name.IsTableName() && dst.NamedBy(v.data, v.size)) {
            if (reg::DelRegValue(pass.hive, table, v.name.bytes.data(), v.name.wide,
                                 v.name.length) != api::kOk) {
                pass.failed = true;
                return false;
            }
            // A deletion shifts the indexes and ends the validity of data pointers, so the walk
            // starts over. It still ends, as each restart follows the loss of one value. The
            // delete call itself can use `v.name` because that is a copy.
            i = 0;
            continue;
        }
        ++i;
    }
}

// Moves the names of the source volume to the destination: settle the source, see whether anything
// differs, make sure the source is named at all, free the destination, then rewrite the data under
// the same value names. `ref` is changed when the source is looked up by volume name, and the
// caller relies on that afterwards.
void TableSingle(Pass& pass, reg::HKEY table, __ChangeRefItem* ref) {
    if (ref->srcHasVolumeName) {
        char name[kVolumeNameLength + 1];
        // The precision caps the GUID text at 36 characters, so the name is at most 48 and the
        // buffer holds it with its terminator.
        std::snprintf(name, sizeof name, "\\??\\Volume{%.36s}", ref->srcVolumeName);
        Value v;
        reg::Result r = FindValue(pass.hive, table, name, &v);
        // The value of drive C: stands in when the volume name is not listed. This happens only
        // after a complete walk, not after a read error.
        if (r == reg::kErrNoMoreItems) {
            r = FindValue(pass.hive, table, "\\DosDevices\\C:", &v);
        }
        // If neither name is found, the source the caller gave stays in force; a read error ends
        // the work on the table instead.
        if (r != api::kOk && r != reg::kErrNoMoreItems) {
            return;
        }
        if (r == api::kOk && v.data != nullptr) {
            // The form the caller declared for the source decides which data is accepted. Data of
            // the other form is ignored and leaves the source as it was.
            if (ref->srcIsGpt) {
                if (v.size == kGuidFormSize &&
                    strncasecmp(reinterpret_cast<const char*>(v.data), kGuidTag, kTagLength) == 0) {
                    std::memcpy(ref->srcPartGuid, v.data + kTagLength, 16);
                }
            } else if (v.size == kMbrFormSize) {
                ref->srcMbrId = base::LoadLe32(v.data);
                ref->srcOffset = base::LoadLe64(v.data + 4);
            }
        }
    }
    const Identity src = Source(*ref);
    const Identity dst = Destination(*ref);
    // Equal identities need no edit. A partition that only grew at its end keeps signature and
    // offset, so in the signature form its table values are already right. A change between the
    // two forms always counts as work.
    bool todo;
    if (!src.gpt && !dst.gpt) {
        todo = src.mbrId != dst.mbrId || src.offset != dst.offset;
    } else if (src.gpt && dst.gpt) {
        todo = std::memcmp(src.guid, dst.guid, 16) != 0;
    } else {
        todo = true;
    }
    // With no value naming the source there is nothing to move: freeing the
    // destination then would only drop a volume's names (a repeated fix-up).
    bool named = false;
    for (uint32_t i = 0; todo && !named; ++i) {
        Value v;
        if (GetValue(pass.hive, table, i, &v) != api::kOk) {
            break;
        }
        named = v.name.IsTableName() && src.NamedBy(v.data, v.size);
    }
    // The destination is freed before the move. Done afterwards, it would delete the very values
    // just moved, since they name the destination by then.
    if (!todo || !named || !FreeDestination(pass, table, dst)) {
        return;
    }
    for (uint32_t i = 0;; ++i) {
        Value v;
        if (GetValue(pass.hive, table, i, &v) != api::kOk) {
            return;
        }
        if (!v.name.IsTableName() || !src.NamedBy(v.data, v.size)) {
            continue;
        }
        // The new data is put together in a buffer of its own, because `v.data` points into the
        // hive that the write is about to change.
        Bytes data;
        if (src.gpt == dst.gpt) {
            // The same form: only the identity changes, the tag stays as written.
            data.assign(v.data, v.data + v.size);
            // NamedBy has already checked the size, so the 16 bytes after the tag, or the 12 bytes
            // of signature and offset, are there to be overwritten.
            if (dst.gpt) {
                std::memcpy(data.data() + kTagLength, dst.guid, 16);
            } else {
                base::StoreLe32(data.data(), dst.mbrId);
                base::StoreLe64(data.data() + 4, dst.offset);
            }
        } else {
            data = dst.Form();
        }
        // A refused write stops the move; values moved before it keep their new data, and the pass
        // records the failure.
        if (!pass.Count(SetBinary(pass.hive, table, v.name, data))) {
            return;
        }
    }
}

// Gives the destination volume a drive letter. Anything outside 1 to 26 means that no letter is
// wanted.
void TableLetter(Pass& pass, reg::HKEY table, const __ChangeRefItem& ref) {
    if (ref.dstLetter < 1 || ref.dstLetter > 26) {
        return;
    }
    // Every value is read before anything is written. A read error ends the call, because the
    // letter can then not be shown to be free.
    if (ref.dstLetterCheck) {
        for (uint32_t i = 0;; ++i) {
            Value v;
            const reg::Result r = GetValue(pass.hive, table, i, &v);
            if (r == reg::kErrNoMoreItems) {
                break;
            }
            if (r != api::kOk) {
                return;
            }
            const std::string& t = v.name.text;
            // The length test comes first so that indexes 12 and 13, the letter and its colon,
            // exist in the text.
            if (v.name.length == kLetterNameLength && v.name.StartsWith("\\DosDevices\\") &&
                t[13] == ':') {
                const char c = t[12];
                // Both cases map to 1 to 26. Any other character gives 0, which cannot equal the
                // wanted letter, as that is at least 1.
                const int letter = c >= 'a' && c <= 'z'   ? c - 'a' + 1
                                   : c >= 'A' && c <= 'Z' ? c - 'A' + 1
                                                          : 0;
                // The data of the value is not looked at: a letter that already belongs to this
                // volume, perhaps moved there by the plain pass, ends the call too and leaves the
                // table alone.
                if (letter == ref.dstLetter) {
                    return;  // another volume holds it
                }
            }
        }
    }
    const Identity dst = Destination(ref);
    // Values that name the destination go first, volume name and older letters alike, so the
    // letter written below replaces them.
    if (!FreeDestination(pass, table, dst)) {
        return;
    }
    char name[kLetterNameLength + 1];
    // The number turns back into a letter: 3 gives 'A' + 2 = 'C'.
    std::snprintf(name, sizeof name, "\\DosDevices\\%c:", char('A' + ref.dstLetter - 1));
    Name n;
    n.Take(reinterpret_cast<const uint8_t*>(name), false, kLetterNameLength);
    pass.Count(SetBinary(pass.hive, table, n, dst.Form()));
}

// Switches listed volumes between the two table forms. Each entry carries both identities, and its
// `isGpt` tells which one the table holds now; the value is rewritten in the opposite form under
// its old name.
void TableList(Pass& pass, reg::HKEY table, const PtrsList<__PartGuidOrMbrRef>& list) {
    for (uint32_t i = 0;; ++i) {
        Value v;
        if (GetValue(pass.hive, table, i, &v) != api::kOk) {
            return;
        }
        if (!v.name.IsTableName()) {
            continue;
        }
        for (const __PartGuidOrMbrRef* ref : list) {
            const Identity now = Side(ref->isGpt, ref->mbrId, ref->offset, ref->partGuid);
            // Same entry with the flag reversed: a 12-byte value for an entry with `isGpt` 0
            // becomes the 24-byte tagged GUID, and the other way round.
            const Identity then = Side(!ref->isGpt, ref->mbrId, ref->offset, ref->partGuid);
            if (!now.NamedBy(v.data, v.size)) {
                continue;
            }
            if (!pass.Count(SetBinary(pass.hive, table, v.name, then.Form()))) {
                return;
            }
            // The first matching entry settles the value. Going on would compare further entries
            // with `v.data`, which is no longer valid after the write.
            break;
        }
    }
}

// One volume whose device-enumeration key is wanted.
struct EnumTarget {
    uint32_t mbrId;
    uint64_t offset;
    uint64_t length;
    bool needSource;  // the key of the old place must exist
    uint32_t srcMbrId;
    uint64_t srcOffset;
    uint64_t srcLength;
};

// With the numbers 7, 0xA1B2 and 0, signature 0x12345678, offset 1048576 and length 104857600 the
// name is "7&A1B2&0&Signature12345678Offset100000Length6400000".
std::string EnumKeyName(const uint32_t numbers[3], uint32_t mbrId, uint64_t offset,
                        uint64_t length) {
    char name[160];
    std::snprintf(name, sizeof name, kEnumKeyFormat, numbers[0], numbers[1], numbers[2], mbrId,
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    return name;
}

// Makes sure each target has an enumeration key of the old name form, with the values the code
// expects in it. An existing key serves as the model for the three leading numbers and the
// description. If none has that form, keys already present are completed instead and the targets
// are not used.
void EnumKeys(Pass& pass, uint32_t controlSet, const std::vector<EnumTarget>& targets) {
    char path[64];
    // The set number is padded to three digits, so 1 opens ControlSet001.
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\Enum\\STORAGE\\Volume", controlSet);
    reg::HKEY volumes = 0;
    if (OpenKey(pass.hive, 0, path, &volumes) != api::kOk) {
        return;
    }
    uint32_t numbers[3] = {};
    reg::HKEY model = 0;
    bool found = false;
    for (uint32_t i = 0; !found; ++i) {
        const uint8_t* name = nullptr;
        bool wide = false;
        uint32_t length = 0;
        reg::HKEY sub = 0;
        if (reg::EnumRegKey(pass.hive, volumes, i, &name, &wide, &length, &sub) != api::kOk) {
            break;
        }
        Name n;
        n.Take(name, wide, length);
        unsigned a = ~0u, b = ~0u, c = ~0u, sig = ~0u;
        unsigned long long off = ~0ull, len = ~0ull;
        // One converted number is enough for a match. A name that starts with a brace converts
        // none and is passed over.
        if (std::sscanf(n.text.c_str(), kEnumKeyFormat, &a, &b, &c, &sig, &off, &len) >= 1) {
            // The leading numbers cannot be derived from the partition, so they are taken from the
            // first matching key; its handle is kept for the description.
            numbers[0] = a;
            numbers[1] = b;
            numbers[2] = c;
            model = sub;
            found = true;
        }
    }
    if (!found) {
        // No key of the old form: complete the keys Windows made without a
        // service.
        for (uint32_t i = 0;; ++i) {
            const uint8_t* name = nullptr;
            bool wide = false;
            uint32_t length = 0;
            reg::HKEY sub = 0;
            if (reg::EnumRegKey(pass.hive, volumes, i, &name, &wide, &length, &sub) != api::kOk) {
                return;
            }
            // Only a key that has the other three values and lacks a service is touched. The loop
            // is left by returning, either at the end of the keys or at a refused write.
            if (HasValue(pass.hive, sub, "Class") && HasValue(pass.hive, sub, "ClassGUID") &&
                HasValue(pass.hive, sub, "ConfigFlags") && !HasValue(pass.hive, sub, "Service") &&
                !pass.Count(SetText(pass.hive, sub, "Service", Wide("volsnap")))) {
                return;
            }
        }
    }
    // Copied out of the hive, because the keys and values added below would make a pointer into it
    // invalid.
    Bytes description;
    {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        reg::t_RegType type;
        if (reg::QueryRegValue(pass.hive, model, "DeviceDesc", false, 10, &data, &size, &type) ==
                api::kOk &&
            data != nullptr) {
            description.assign(data, data + size);
        }
    }
    Bytes generic = Wide("Generic volume");
    Bytes shown = description;
    // Trailing zero units are cut from this copy so that the comparison does not depend on how the
    // text was terminated. `description` keeps its bytes and is written out as it was read.
    while (shown.size() >= 2 && shown[shown.size() - 1] == 0 && shown[shown.size() - 2] == 0) {
        shown.resize(shown.size() - 2);
    }
    // Drops the terminator that Wide adds, so that 28 bytes of plain text remain to compare with.
    generic.resize(generic.size() - 2);
    // The upper-case spelling goes with exactly "Generic volume"; a different or missing
    // description selects the lower-case one.
    const char* classGuid = !shown.empty() && shown == generic ? kClassGuidUpper : kClassGuidLower;
    for (const EnumTarget& t : targets) {
        reg::HKEY key = 0;
        // If the old place has no key, nothing is created for the new one. Returning skips no
        // other volume, as the caller sets `needSource` only for a list of one.
        if (t.needSource &&
            OpenKey(pass.hive, volumes, EnumKeyName(numbers, t.srcMbrId, t.srcOffset, t.srcLength),
                    &key) != api::kOk) {
            return;
        }
        // A key that already exists under the new name is reused, and the steps below then fill in
        // what it lacks.
        const std::string name = EnumKeyName(numbers, t.mbrId, t.offset, t.length);
        if (OpenKey(pass.hive, volumes, name, &key) != api::kOk &&
            !pass.Count(reg::AddRegKey(pass.hive, volumes, name.c_str(), false,
                                       uint32_t(name.size()), &key))) {
            continue;
        }
        // From here on values are added only where they are missing, apart from ConfigFlags. A
        // refused write is recorded and leaves the rest of this key undone, but the next target
        // still gets its turn.
        if (!HasValue(pass.hive, key, "Class") &&
            !pass.Count(SetText(pass.hive, key, "Class", Wide("Volume")))) {
            continue;
        }
        if (!HasValue(pass.hive, key, "ClassGUID") &&
            !pass.Count(SetText(pass.hive, key, "ClassGUID", Wide(classGuid)))) {
            continue;
        }
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        reg::t_RegType type = reg::REG_NONE;
        // Anything but a four-byte number equal to 0 is replaced by 0, whether the value is
        // missing, of another type or holds flags.
        const bool flagsOk = reg::QueryRegValue(pass.hive, key, "ConfigFlags", false, 11, &data,
                                                &size, &type) == api::kOk &&
                             type == reg::REG_DWORD && size == 4 && data != nullptr &&
                             base::LoadLe32(data) == 0;
        if (!flagsOk && !pass.Count(SetDword(pass.hive, key, "ConfigFlags", 0))) {
            continue;
        }
        // The description is taken from the model key, so without one there the new key gets none.
        if (!description.empty() && !HasValue(pass.hive, key, "DeviceDesc") &&
            !pass.Count(reg::SetValue(pass.hive, key, "DeviceDesc", false, 10, reg::REG_SZ,
                                      description.data(), uint32_t(description.size())))) {
            continue;
        }
        if (!HasValue(pass.hive, key, "Service")) {
            pass.Count(SetText(pass.hive, key, "Service", Wide("volsnap")));
        }
    }
}

// Two service settings that keep a moved volume usable at the next start.
void ServiceSettings(reg::HREG hive, uint32_t controlSet) {
    char path[64];
    reg::HKEY key = 0;
    uint32_t value = 0;
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\services\\mountmgr", controlSet);
    // A missing or zero value is left as it is; only a nonzero one is reset.
    if (OpenKey(hive, 0, path, &key) == api::kOk &&
        reg::GetRegDWORD(hive, key, "NoAutoMount", false, 11, &value) == api::kOk && value != 0) {
        logprintf("Registry fix: Update NoAutoMount value, err = 0x%x.\n",
                  SetDword(hive, key, "NoAutoMount", 0));
    }
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\Control", controlSet);
    if (OpenKey(hive, 0, path, &key) != api::kOk) {
        return;
    }
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    reg::t_RegType type = reg::REG_NONE;
    const reg::Result r =
        reg::QueryRegValue(hive, key, "ServicesPipeTimeout", false, 19, &data, &size, &type);
    // A query that fails for whatever reason counts as a missing value, which is then created.
    const bool missing = r != api::kOk;
    // The timeout is raised but not lowered: 30000 becomes 120000 while 180000 stays. A value of
    // another type is left alone.
    const bool low = !missing && type == reg::REG_DWORD && size >= 4 && data != nullptr &&
                     base::LoadLe32(data) < kPipeTimeout;
    if (missing || low) {
        logprintf("Registry fix: Update ServicesPipeTimeout value, err = 0x%x.\n",
                  SetDword(hive, key, "ServicesPipeTimeout", kPipeTimeout));
    }
}

// The hive engine's full check: 0, or why the hive may not be changed (a
// value the walk cannot read would be skipped while the rest changes).
uint32_t HiveDamage(reg::HREG hive) {
    reg::RegStatus status{};
    return reg::CheckReg(hive, &status);
}

// Opens the software hive, deletes two values there and closes it again. Nothing is returned, so
// trouble here shows up in the log alone.
void ReliabilityValues(CPartition* partition, api::IDeviceRWBlock* block, const std::string& path) {
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    const uint32_t r = Reg_RegInit(&file, &hive, block, path.c_str(), false);
    if (r != 0) {
        logprintf("Registry init: Init for path \"%s\" failed with 0x%x.\n", path.c_str(), r);
    } else if (const uint32_t damage = HiveDamage(hive); damage != 0) {
        logprintf("Registry fix: \"%s\" fails its check (0x%x), left as it is.\n", path.c_str(),
                  damage);
    } else {
        static constexpr char kReliability[] = "\\Microsoft\\Windows\\CurrentVersion\\Reliability";
        reg::HKEY key = 0;
        if (reg::OpenRegKey(hive, 0, kReliability, false, sizeof kReliability - 1, &key) ==
            api::kOk) {
            // The results are not looked at, since a value that is already absent leaves nothing
            // to do.
            reg::DelRegValue(hive, key, "6005BT", false, 6);
            reg::DelRegValue(hive, key, "LastAliveStamp", false, 14);
        }
    }
    // Runs after a failed open as well as after a good one, so both handles go through the same
    // closing call on every path.
    const uint32_t closed = Reg_RegClose(&file, &hive);
    if (closed != 0) {
        // These values only speed up the next start: worth a line, not a warning.
        logprintf("!!!Warning: Hard Disk %u, Partition %u: \"%s\" was not written back (0x%x)\n",
                  partition->GetDiskNumber(), partition->GetPartNumber(), path.c_str(), closed);
    }
}

}  // namespace

// Corrects the system hive of each Windows installation found on the partition. `reference` must
// fit `listMode`: a list of __PartGuidOrMbrRef when it is set, a single __ChangeRefItem when not,
// because the casts below check nothing. The result is 1 if at least one hive was changed and
// closed without error.
int32_t NTSearcher::Reg_CorrectForPart(CPartition* partition, void* reference, int listMode,
                                       int letterMode) {
    if (!CPartition::Valid(partition) || reference == nullptr) {
        return 0;
    }
    int32_t result = 0;
    for (_NT_SEARCH_ITEM* item : items) {
        // `items` comes from an earlier search, so without one the loop finds nothing to do.
        // Entries for other partitions or without a Windows folder are passed over.
        if (item->diskNumber != partition->GetDiskNumber() ||
            item->partVozdNumber != partition->GetPartNumber() || !item->has_nt_root) {
            continue;
        }
        BreakGuard guard(partition->Layers().Disks());
        api::IDeviceRWBlock* block = nullptr;
        std::string prefix = "/";
        // There are two ways to the files: through a block device of the volume, with paths that
        // start at "/", or through the mount path, in which case `block` stays null and the paths
        // carry the mount point.
        if (partition->IsVozdRequired(1, 0)) {
            block = partition->GetVolumeRWBlock(0, 1);
            if (block == nullptr) {
                const uint32_t e = partition->GetLastError();
                if (e != 0) {
                    ORV_ERROR(e);
                }
                NtFixupWarning(partition, "the registry of", item->nt_root_name, e);
                // No block was obtained, so skipping the release at the end of the loop body is
                // right here.
                continue;
            }
        } else {
            char mount[1024] = {};
            partition->GetMountPathByPart(mount, 1);
            prefix = mount;
        }
        const std::string root = prefix + item->nt_root_name;
        const std::string systemPath = root + "/system32/config/system";
        RegFile* file = nullptr;
        reg::HREG hive = nullptr;
        // The hive has to pass three gates before anything is written: it opens, it is writable,
        // and it passes the full check. Each refusal closes it, warns with its own code and still
        // reaches the release of the block below.
        const uint32_t r = Reg_RegInit(&file, &hive, block, systemPath.c_str(), false);
        if (r != 0) {
            logprintf("Registry init: Init for path \"%s\" failed with 0x%x.\n", systemPath.c_str(),
                      r);
            Reg_RegClose(&file, &hive);
            NtFixupWarning(partition, "the registry", systemPath.c_str(), r);
        } else if (reg::IsRegReadOnly(hive)) {
            // Torn by an unfinished write, damaged, or with logs Windows has
            // still to replay: changing it now could lose what it holds.
            logprintf("Registry fix: \"%s\" can only be read, left as it is.\n",
                      systemPath.c_str());
            Reg_RegClose(&file, &hive);
            NtFixupWarning(partition, "the registry", systemPath.c_str(), reg::kErrHiveReadOnly);
        } else if (const uint32_t damage = HiveDamage(hive); damage != 0) {
            logprintf("Registry fix: \"%s\" fails its check (0x%x), left as it is.\n",
                      systemPath.c_str(), damage);
            Reg_RegClose(&file, &hive);
            NtFixupWarning(partition, "the registry", systemPath.c_str(), damage);
        } else {
            Pass pass{hive};
            reg::HKEY table = 0;
            // A hive without this table is no failure; the control set is still looked after.
            if (reg::OpenRegKey(hive, 0, "\\MountedDevices", false, 15, &table) == api::kOk) {
                // `listMode` is tested first, so `letterMode` has no effect when both are set.
                if (listMode) {
                    TableList(pass, table,
                              *static_cast<const PtrsList<__PartGuidOrMbrRef>*>(reference));
                } else if (letterMode) {
                    TableLetter(pass, table, *static_cast<const __ChangeRefItem*>(reference));
                } else {
                    // May replace the source in `reference`. It has to run before the targets are
                    // collected below, which read that source to find the old enumeration key.
                    TableSingle(pass, table, static_cast<__ChangeRefItem*>(reference));
                }
            }
            reg::HKEY select = 0;
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            reg::t_RegType type;
            if (reg::OpenRegKey(hive, 0, "\\Select", false, 7, &select) == api::kOk &&
                reg::QueryRegValue(hive, select, "Current", false, 7, &data, &size, &type) ==
                    api::kOk) {
                // Starts as 1 for the case that the value has no data. Shorter data overwrites
                // only the low bytes, so two bytes 02 00 give control set 2.
                uint8_t set[4] = {1, 0, 0, 0};
                if (data != nullptr) {
                    std::memcpy(set, data, size < 4 ? size : 4);
                }
                const uint32_t controlSet = base::LoadLe32(set);
                std::vector<EnumTarget> targets;
                if (listMode) {
                    for (const __PartGuidOrMbrRef* ref :
                         *static_cast<const PtrsList<__PartGuidOrMbrRef>*>(reference)) {
                        // List mode changes the form and not the place, so there is no old key to
                        // ask for and the source fields stay 0.
                        targets.push_back({ref->mbrId, ref->offset, ref->length, false, 0, 0, 0});
                    }
                } else {
                    const auto* ref = static_cast<const __ChangeRefItem*>(reference);
                    // The old key is required in the plain mode only; with a letter to assign, the
                    // key is created even where none existed for the old place.
                    targets.push_back({ref->dstMbrId, ref->dstOffset, ref->dstLength,
                                       letterMode == 0, ref->srcMbrId, ref->srcOffset,
                                       ref->srcLength});
                }
                EnumKeys(pass, controlSet, targets);
                ServiceSettings(hive, controlSet);
                // The second hive is opened while the system hive is still open, and through the
                // same block.
                ReliabilityValues(partition, block, root + "/system32/config/software");
            }
            // The result of closing decides whether the edits count: a change is reported only
            // when this succeeds.
            const uint32_t closed = Reg_RegClose(&file, &hive);
            if (pass.changed && closed == 0) {
                result = 1;
            }
            // An error from closing takes precedence in the warning; otherwise a refused write is
            // reported with the general write code.
            if (pass.failed || closed != 0) {
                NtFixupWarning(partition, "the registry", systemPath.c_str(),
                               closed != 0 ? closed : uint32_t(api::kEngWrite));
            }
        }
        // Released last, after both hives opened through it have been closed, and once per pass of
        // the loop, to match the request above.
        if (block != nullptr) {
            partition->ReleaseVolumeRWBlock();
        }
    }
    return result;
}
