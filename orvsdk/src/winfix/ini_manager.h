// The text of one partition's BOOT.INI, held in memory and edited in place:
// sections, keys and values found and changed without touching any other
// byte of the file (comments, spacing, order, other sections). New text is
// written with CR LF. Names compare without regard to case.
#pragma once

#include <cstdint>

namespace api {
class IDeviceRWBlock;
}
class CNAFile;
class CPartition;

// The cursor of CIniManager::EnumSectionValues, zeroed by the caller before
// the first call. Its pointers point into the editor's text and stay valid
// until a change other than the Replace and Delete calls made with it.
struct t_EnumValues {
    char* sectionStart;      // at the '['
    char* sectionBody;       // just after the ']'
    uint32_t sectionLength;  // from the '[' to the end of the section
    char* key;
    uint32_t keyLength;
    char* value;
    uint32_t valueLength;
};

class CIniManager {
public:
    // The largest text the editor holds, and the size of its buffer.
    static constexpr uint32_t kCapacity = 8192;

    CIniManager();
    ~CIniManager();
    CIniManager(const CIniManager&) = delete;
    CIniManager& operator=(const CIniManager&) = delete;

    // Loads "/BOOT.INI" of the partition: 0, or 1 when there is no such
    // file, it is larger than the capacity, or it cannot be read.
    uint32_t Init(CPartition* partition);
    // Takes a text as Init takes the file's bytes (the same limit and the
    // same normalised end); 0 or 1. For texts that come from elsewhere.
    uint32_t Load(const char* text, uint32_t length);

    // A section by name: its '[', the byte after its ']' and its length;
    // all null or 0 when absent.
    void FindSection(const char* name, char** start, char** body, uint32_t* length);
    // A key inside a section found by FindSection: the entry's first byte,
    // its value and the entry's length up to its line break; all null or 0
    // when absent.
    void FindValue(char* start, char* body, uint32_t sectionLength, const char* key, char** entry,
                   char** value, uint32_t* valueLength, uint32_t* entryLength);
    // The value of a key, cut to size - 1 characters, or the default text.
    void GetString(const char* section, const char* key, char* out, uint32_t size,
                   const char* defaultText);
    // Sets "key=value[ suffix]": replaces the first entry of the key or,
    // with alwaysAdd or when it is absent, adds one at the end of the
    // section (the section at the end of the text when absent). 0 or 1.
    uint32_t WriteString(const char* section, const char* key, const char* value,
                         const char* suffix, int alwaysAdd);
    // The next entry of a section: 0, or 1 at the end (the cursor zeroed).
    uint32_t EnumSectionValues(const char* section, t_EnumValues* cursor);
    uint32_t ReplaceSectionKey(t_EnumValues* cursor, const char* text);
    uint32_t ReplaceSectionValue(t_EnumValues* cursor, const char* text);
    // Removes the cursor's entry with its line; the next EnumSectionValues
    // goes on from where it was.
    uint32_t DeleteSectionEntry(t_EnumValues* cursor);

    // True when the text ends with a line break, blanks after it allowed.
    static bool DoesItEndWithANewLine(const char* text, uint32_t length);

    // Writes the text back: 0 or a result code. The file is replaced only
    // once the new text is whole on the volume (see the definition).
    uint32_t SaveFile();
    // The file object that reaches the partition's files and the path of
    // its BOOT.INI: through the library over `block`, or on the host mount
    // path. False when an output is null or no object could be made.
    bool CreateIniFile(int throughLibrary, api::IDeviceRWBlock* block, char* path, CNAFile** file);

    const char* Text() const { return m_text; }
    uint32_t Length() const { return m_length; }
    uint32_t LoadedLength() const { return m_loadedLength; }
    bool Modified() const { return m_modified != 0; }

private:
    // Makes room at `at` for a change of `remove` bytes into `insert`
    // bytes, or fails leaving the text as it is.
    bool Splice(uint32_t at, uint32_t remove, const char* insert, uint32_t insertLength);
    uint32_t SectionLength(uint32_t start) const;
    uint32_t Replace(t_EnumValues* cursor, char** field, uint32_t* fieldLength, const char* text);
    bool PathOf(const char* name, char* path);

    char* m_text = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
    uint32_t m_loadedLength = 0;
    uint32_t m_modified = 0;
    CPartition* m_partition = nullptr;
    uint32_t m_throughLibrary = 1;
};
