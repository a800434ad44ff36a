// Property bags: the numbered settings of a file-level backup with their
// binary stream and text forms, and the parser of the free name=value pairs
// kept in one string-list property.
#pragma once

#include <cstdint>
#include <map>

#include "fb/fb_types.h"

namespace FB {

// Ids with a text name (the only ones the text form carries).
inline constexpr uint32_t FB_PROPERTY_WORKINGSET_CONSTRAINTS = 1;
inline constexpr uint32_t FB_PROPERTY_MISSING_VOLUMES_SUBST = 2;
inline constexpr uint32_t FB_PROPERTY_IGNORE_ERRORS = 6;
inline constexpr uint32_t FB_PROPERTY_RESTORE_ROOT = 7;
inline constexpr uint32_t FB_PROPERTY_ARCHIVE_PATH = 8;
inline constexpr uint32_t FB_PROPERTY_FILESPLIT_SIZE = 11;
inline constexpr uint32_t FB_PROPERTY_COMPRESS_LEVEL = 13;
inline constexpr uint32_t FB_PROPERTY_MAX_LOG_RECORDS = 20;
inline constexpr uint32_t FB_PROPERTY_OVERWRITE_FILE = 21;
inline constexpr uint32_t FB_PROPERTY_META_DATA = 24;
inline constexpr uint32_t FB_PROPERTY_CASE_SENSITIVE_MATCH = 25;
inline constexpr uint32_t FB_PROPERTY_PARENT_ARCHIVE_TYPE = 26;
inline constexpr uint32_t FB_PROPERTY_PARENT_ARCHIVE_PATH = 27;
inline constexpr uint32_t FB_PROPERTY_INCLUDE_MASK = 31;
inline constexpr uint32_t FB_PROPERTY_EXCLUDE_MASK = 32;
inline constexpr uint32_t FB_PROPERTY_DONT_OPEN_SECTOR_BASE = 35;
inline constexpr uint32_t FB_PROPERTY_GENERATE_UNIQUE_NAMES = 45;
inline constexpr uint32_t FB_PROPERTY_ARCHIVE_IS_SECTOR = 46;
inline constexpr uint32_t FB_PROPERTY_ARCHIVE_PASSWORD = 48;
inline constexpr uint32_t FB_PROPERTY_ARCHIVE_PASSWORD_TYPE = 49;
inline constexpr uint32_t FB_PROPERTY_FORCE_OVERWRITE = 50;
inline constexpr uint32_t FB_PROPERTY_DIFF_ARCHIVE_DIRECTORY = 53;
inline constexpr uint32_t FB_PROPERTY_SKIP_SECTORBASED_FILES = 70;
inline constexpr uint32_t FB_PROPERTY_ARCHIVE_PATH_ID = 71;

// Ids of the binary form only.
inline constexpr uint32_t FB_PROPERTY_TOTAL_SIZE = 4;
inline constexpr uint32_t FB_PROPERTY_PARENT_LOCATION = 9;
inline constexpr uint32_t FB_PROPERTY_BASE_KIND = 16;
inline constexpr uint32_t FB_PROPERTY_CREATION_TIME = 17;
inline constexpr uint32_t FB_PROPERTY_HOST_PART = 22;
inline constexpr uint32_t FB_PROPERTY_LOCATION = 23;
inline constexpr uint32_t FB_PROPERTY_STATE = 30;
inline constexpr uint32_t FB_PROPERTY_ANALYSE_SECTOR_BACKUP = 33;
inline constexpr uint32_t FB_PROPERTY_FIND_LATEST_INCREMENT = 34;
inline constexpr uint32_t FB_PROPERTY_DATA_SIZE = 38;
inline constexpr uint32_t FB_PROPERTY_ARCHIVE_ID = 39;
inline constexpr uint32_t FB_PROPERTY_PARENT_ARCHIVE_ID = 40;
inline constexpr uint32_t FB_PROPERTY_BASE_ARCHIVE_ID = 41;
inline constexpr uint32_t FB_PROPERTY_RELOCATED_PATH = 43;
inline constexpr uint32_t FB_PROPERTY_WORKINGSET_SIZE = 47;

// Ids of the task settings of a run (binary form only). Where two texts
// gave one id two names, the name above holds: 4 is the total size, 9 the
// parent's location, 16 the base kind, 17 the creation time, 30 the state,
// 34 the latest-increment search, 39 to 41 archive ids, 43 the relocation
// folder.
inline constexpr uint32_t FB_PROPERTY_SKIP_FOLDERS = 3;  // folders walked, not reported
inline constexpr uint32_t FB_PROPERTY_INFOMAP_DUMP_SIZE = 10;
inline constexpr uint32_t FB_PROPERTY_PARENT_ARCHIVE_DATE = 28;
inline constexpr uint32_t FB_PROPERTY_ESTIMATED_SIZE = 29;
// Constraint objects get no masks of their own.
inline constexpr uint32_t FB_PROPERTY_SKIP_CONSTRAINTS = 36;
inline constexpr uint32_t FB_PROPERTY_CLEANUP_VOLUMES_SUBST = 37;
inline constexpr uint32_t FB_PROPERTY_RESTORE_TO_ARCHIVE_VOLUME = 42;
inline constexpr uint32_t FB_PROPERTY_OPEN_MODE = 44;
inline constexpr uint32_t FB_PROPERTY_INFOMAP_ITEMS = 51;
inline constexpr uint32_t FB_PROPERTY_ARCHIVE_ON_SOURCE_VOLUME = 52;
// The five parts of an SFTP archive path, 60 to 64, in the parser's order.
inline constexpr uint32_t FB_PROPERTY_SFTP_FIRST = 60;
inline constexpr uint32_t FB_PROPERTY_SFTP_COUNT = 5;

// The signature that opens a bag's binary stream.
inline constexpr UUID g_StreamV1Guid =
    MakeUUID(0x0E8288A1, 0x656A, 0x4A10, 0xA7, 0xB4, 0x78, 0xAA, 0x7C, 0x48, 0x99, 0x34);

class IMetaInfoParser : public IBaseInterface {
public:
    // The value of the first pair named `name` (ASCII case ignored), or
    // empty.
    virtual String Read(const String& name) = 0;
    // Replaces the first pair of that name or appends one.
    virtual uint32_t Write(const String& name, const String& value) = 0;
};

class IPropertyBag : public IBaseInterface {
public:
    virtual uint32_t Write(uint32_t id, const Variant& value) = 0;
    // False, and `value` untouched, when the bag has no such id.
    virtual bool Read(uint32_t id, Variant& value) = 0;
    virtual String ReadString(uint32_t id) = 0;
    virtual StringList ReadStringList(uint32_t id) = 0;
    virtual DATE ReadDate(uint32_t id, bool* ok = nullptr) = 0;
    virtual uint32_t ReadUInt(uint32_t id, bool* ok = nullptr) = 0;
    virtual uint64_t ReadUInt64(uint32_t id, bool* ok = nullptr) = 0;
    // Adds to `target` every entry it does not hold yet.
    virtual uint32_t CopyDataTo(IPropertyBag* target) = 0;
    virtual uint32_t GetMetaInfoParser(IMetaInfoParser** out) = 0;
};

class ISerial : public IBaseInterface {
public:
    // A malloc'ed buffer of exactly `*length` bytes; give it to FreeStream.
    virtual uint32_t SaveToStream(uint8_t** buffer, uint32_t* length) = 0;
    virtual uint32_t LoadFromStream(const uint8_t* buffer, uint32_t length) = 0;
    // A malloc'ed NUL-terminated text; give it to FreeStream.
    virtual uint32_t SaveToTextStream(char** text) = 0;
    virtual uint32_t LoadFromTextStream(const char* text) = 0;
    // Wipes and frees what SaveToStream or SaveToTextStream handed out: it
    // may hold an enciphered password.
    virtual uint32_t FreeStream(void* buffer) = 0;
};

class CPropertyBag : public CFBBaseObject, public IPropertyBag, public ISerial {
public:
    // One row of the names table.
    struct PropInfo {
        const char* name;
        uint32_t id;
        uint32_t type;  // the Variant type the text is read as
    };
    static const PropInfo prop_collection[24];

    // The text name of an id, or empty.
    static String GetPropNameByKey(uint32_t id);
    // The row of a name (ASCII case ignored), or null.
    static const PropInfo* GetPropInfoByName(const String& name);

    CPropertyBag();
    ~CPropertyBag() override;

    FB_BEGIN_INTERFACE_MAP(CPropertyBag)
    FB_INTERFACE_ENTRY(IPropertyBag)
    FB_INTERFACE_ENTRY(ISerial)
    FB_END_INTERFACE_MAP()

    uint32_t Write(uint32_t id, const Variant& value) override;
    bool Read(uint32_t id, Variant& value) override;
    String ReadString(uint32_t id) override;
    StringList ReadStringList(uint32_t id) override;
    DATE ReadDate(uint32_t id, bool* ok = nullptr) override;
    uint32_t ReadUInt(uint32_t id, bool* ok = nullptr) override;
    uint64_t ReadUInt64(uint32_t id, bool* ok = nullptr) override;
    uint32_t CopyDataTo(IPropertyBag* target) override;
    uint32_t GetMetaInfoParser(IMetaInfoParser** out) override;

    uint32_t SaveToStream(uint8_t** buffer, uint32_t* length) override;
    uint32_t LoadFromStream(const uint8_t* buffer, uint32_t length) override;
    uint32_t SaveToTextStream(char** text) override;
    uint32_t LoadFromTextStream(const char* text) override;
    uint32_t FreeStream(void* buffer) override;

    size_t Count() const { return m_values.size(); }

private:
    std::map<uint32_t, Variant> m_values;
};

class CMetaInfoParser : public CFBBaseObject, public IMetaInfoParser {
public:
    explicit CMetaInfoParser(IPropertyBag* bag);
    ~CMetaInfoParser() override;

    FB_BEGIN_INTERFACE_MAP(CMetaInfoParser)
    FB_INTERFACE_ENTRY(IMetaInfoParser)
    FB_END_INTERFACE_MAP()

    String Read(const String& name) override;
    uint32_t Write(const String& name, const String& value) override;

private:
    CSmartPtr<IPropertyBag> m_bag;
};

// An empty bag with one reference for the caller.
uint32_t CreatePropertyBag(IPropertyBag** out);

}  // namespace FB
