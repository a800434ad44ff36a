// What the BCD calls share: the open store with its "Objects" key, held
// back writes until the call commits, and the names and elements of the
// store's layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reg/reg.h"
#include "winfix/bcd.h"

inline constexpr char kBcdObjects[] = "Objects";
inline constexpr char kBcdElements[] = "Elements";
inline constexpr char kBcdDescription[] = "Description";
inline constexpr char kBcdBootManager[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr uint32_t kBcdGuidNameLength = 38;

// Object types ("Description\Type").
inline constexpr uint32_t kBcdTypeFirmwareBootManager = 0x10100002;
inline constexpr uint32_t kBcdTypeWindowsLoader = 0x10200003;
inline constexpr uint32_t kBcdTypeLegacyLoader = 0x10300006;

// Key walks stop this deep: a hive may make a key its own descendant.
inline constexpr uint32_t kBcdMaxKeyDepth = 32;
// And after this many keys, so that keys shared between parents cannot
// make a walk explode.
inline constexpr uint32_t kBcdKeyBudget = 100000;

// The caller's hive file with the library's writes held back: nothing
// reaches the file before Commit, so a call that fails leaves the file as
// it was, to the byte.
class BcdStagedFile final : public reg::RegApi {
public:
    void Attach(reg::RegApi* file);
    reg::Result Read(uint32_t offset, void* buffer, uint32_t size) override;
    reg::Result Write(uint32_t offset, const void* buffer, uint32_t size) override;
    reg::Result SetSize(uint32_t size) override;
    reg::Result Sync() override;
    // Passes the held-back writes on, in their order, and every later one
    // straight through.
    reg::Result GoLive();
    void Drop();

private:
    struct Pending {
        uint32_t offset;
        bool resize;
        std::vector<uint8_t> bytes;  // empty for a resize
    };
    reg::RegApi* m_file = nullptr;
    bool m_live = false;
    std::vector<Pending> m_pending;
};

class BcdProcess {
public:
    BcdProcess() = default;
    ~BcdProcess() { Discard(); }
    BcdProcess(const BcdProcess&) = delete;
    BcdProcess& operator=(const BcdProcess&) = delete;

    // Opens the store (a reg::RegApi given as void*) and its "Objects" key.
    reg::Result Open(void* file);
    // Writes a changed store and closes it: the result of the write.
    reg::Result Commit();
    // Closes without writing anything.
    void Discard();
    // A hive that must not be written: opened from a read-only file, torn
    // by an unfinished write, or only partly loaded.
    bool ReadOnly() const { return hive == nullptr || reg::IsRegReadOnly(hive); }

    reg::HREG hive = nullptr;
    reg::HKEY objects = 0;

private:
    BcdStagedFile m_file;
};

// A registry name as UTF-8 text.
std::string BcdNameText(const uint8_t* name, bool wide, uint32_t length);
// Whether a key name is the boot manager's GUID (case aside).
bool BcdIsBootManager(const uint8_t* name, bool wide, uint32_t length);
// "{...}" with 38 lowercase characters and a terminator.
void BcdGuidName(const uint8_t guid[16], char out[kBcdGuidNameLength + 1]);
// A text without its braces, 36 lowercase characters and a terminator.
void BcdGuidText(const uint8_t guid[16], char out[37]);

reg::Result BcdOpenKey(reg::HREG hive, reg::HKEY parent, const char* path, reg::HKEY* out);
reg::Result BcdAddKey(reg::HREG hive, reg::HKEY parent, const char* name, reg::HKEY* out);

struct BcdValue {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    reg::t_RegType type = reg::REG_NONE;
};
// The "Element" value of the element `id` under an "Elements" key.
reg::Result BcdQueryElement(reg::HREG hive, reg::HKEY elements, const char* id, BcdValue* out);
// Creates the element key `id` and its "Element" value.
reg::Result BcdAddElement(reg::HREG hive, reg::HKEY elements, const char* id, reg::t_RegType type,
                          const void* data, uint32_t size);

// The partition record of a device element: the whole value when it has
// the record's size, 52 bytes in when the value holds all of it there, else
// null. *length gets the bytes from the record to the value's end.
BcdPartDevice* BcdRecordIn(const BcdValue& value, uint32_t* length);

// UTF-16LE bytes of an ASCII text with its terminator.
std::vector<uint8_t> BcdWide(const char* text);

// Dumps a key into the engine log: its values, then each subkey in turn.
// 0 when the subkeys ended normally, else the error that ended them.
reg::Result Trace(reg::HREG hive, reg::HKEY key, const uint8_t* name, bool wide, uint32_t length);
