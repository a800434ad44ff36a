// libFuzzer harness: an input is a BOOT.INI text. Every read call runs on
// it, then the entries of its sections are replaced, deleted and added as
// its own bytes choose. The text never grows past the editor's limit, a
// refused change leaves it byte for byte as it was, every walk ends, and
// the bytes outside a change stay where they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winfix/ini_manager.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string TextOf(const CIniManager& ini) {
    return std::string(ini.Text(), ini.Length());
}

// A section or key name taken from the input: up to 12 printable bytes.
std::string NameAt(const uint8_t* data, size_t size, size_t at) {
    std::string name;
    for (size_t i = at; i < size && name.size() < 12; ++i) {
        const char c = char(data[i]);
        if (c == '\0' || c == ']' || c == '\r' || c == '\n') {
            break;
        }
        name += c;
    }
    return name;
}

void Walk(CIniManager& ini, const char* section, const uint8_t* data, size_t size) {
    t_EnumValues cursor{};
    size_t steps = 0;
    while (ini.EnumSectionValues(section, &cursor) == 0) {
        Check(++steps <= CIniManager::kCapacity);
        Check(cursor.key >= ini.Text() &&
              cursor.key + cursor.keyLength <= ini.Text() + ini.Length());
        Check(cursor.value >= cursor.key &&
              cursor.value + cursor.valueLength <= cursor.sectionStart + cursor.sectionLength);
        const uint8_t choice = size != 0 ? data[steps % size] : 0;
        const std::string before = TextOf(ini);
        // Where the entry's line begins, less the break before it.
        size_t lineAt = size_t(cursor.key - ini.Text());
        while (lineAt > 0 && (ini.Text()[lineAt - 1] == ' ' || ini.Text()[lineAt - 1] == '\t' ||
                              ini.Text()[lineAt - 1] == '\v' || ini.Text()[lineAt - 1] == '\f')) {
            --lineAt;
        }
        uint32_t r = 0;
        switch (choice % 4) {
            case 0:
                r = ini.DeleteSectionEntry(&cursor);
                break;
            case 1:
                r = ini.ReplaceSectionValue(&cursor, std::string(choice % 61, 'v').c_str());
                break;
            case 2:
                r = ini.ReplaceSectionKey(&cursor, "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS");
                break;
            default:
                continue;
        }
        const std::string after = TextOf(ini);
        Check(ini.Length() <= CIniManager::kCapacity);
        if (r != 0) {
            Check(after == before);
        } else {
            // The bytes before the entry's line stay as they were.
            const size_t keep = lineAt > 2 ? lineAt - 2 : 0;
            Check(after.compare(0, keep, before, 0, keep) == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CIniManager ini;
    if (ini.Load(reinterpret_cast<const char*>(data),
                 uint32_t(size > UINT32_MAX ? UINT32_MAX : size)) != 0) {
        Check(size > CIniManager::kCapacity);
        return 0;
    }
    Check(ini.Length() <= size);
    const std::string loaded = TextOf(ini);
    for (const char* name : {"boot loader", "operating systems", ""}) {
        char* start = nullptr;
        char* body = nullptr;
        uint32_t length = 0;
        ini.FindSection(name, &start, &body, &length);
        if (start != nullptr) {
            Check(start >= ini.Text() && body > start &&
                  start + length <= ini.Text() + ini.Length());
            char* entry = nullptr;
            char* value = nullptr;
            uint32_t valueLength = 0;
            uint32_t entryLength = 0;
            ini.FindValue(start, body, length, "timeout", &entry, &value, &valueLength,
                          &entryLength);
            if (entry != nullptr) {
                Check(entry >= body && entry + entryLength <= start + length);
            }
        }
        char out[32];
        ini.GetString(name, "default", out, sizeof out, "none");
        Check(std::strlen(out) < sizeof out);
    }
    Check(TextOf(ini) == loaded && !ini.Modified());

    const std::string section = NameAt(data, size, 0);
    Walk(ini, "operating systems", data, size);
    Walk(ini, section.c_str(), data, size);
    for (int i = 0; i < 3; ++i) {
        const std::string before = TextOf(ini);
        const std::string key = NameAt(data, size, size_t(i) * 7 + 1);
        const uint32_t r = ini.WriteString(i == 2 ? section.c_str() : "boot loader", key.c_str(),
                                           "15", i == 1 ? "/fastdetect" : "", i);
        Check(ini.Length() <= CIniManager::kCapacity);
        if (r != 0) {
            Check(TextOf(ini) == before);
        }
    }
    return 0;
}
