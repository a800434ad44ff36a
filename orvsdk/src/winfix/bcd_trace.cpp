// The dump of a whole store into the engine log, for diagnosis.
#include <cstdio>
#include <new>
#include <string>

#include "base/byte_order.h"
#include "base/utf16.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "winfix/bcd_process.h"

namespace {

constexpr char kRule[] = "#####################################################################";
static_assert(sizeof kRule - 1 == 69);
// Unreadable values in a row after which a key's value list counts as
// broken: its count may claim billions.
constexpr uint32_t kMaxBadValues = 64;
// Text printed in one go stays well inside the log's line buffer.
constexpr size_t kPrintPiece = 2048;

const char* StringTypeName(reg::t_RegType type) {
    switch (type) {
        case reg::REG_SZ:
            return "REG_SZ";
        case reg::REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case reg::REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        default:
            return nullptr;
    }
}

const char* OtherTypeName(uint32_t type) {
    switch (type) {
        case reg::REG_NONE:
            return "REG_NONE";
        case reg::REG_BINARY:
            return "Binary";
        case reg::REG_DWORD_BIG_ENDIAN:
            return "DWORD_be";
        case reg::REG_LINK:
            return "REG_LINK";
        case reg::REG_RESOURCE_LIST:
            return "REG_RESOURCE_LIST";
        default:
            return "Unknown";
    }
}

// The text of a string value, read within its size: up to the first
// terminator, or for a list each string on a line of its own.
std::string StringText(const uint8_t* data, uint32_t size, bool list) {
    std::u16string units;
    for (uint32_t i = 0; data != nullptr && i + 1 < size; i += 2) {
        units.push_back(char16_t(base::LoadLe16(data + i)));
    }
    if (!list) {
        const size_t end = units.find(u'\0');
        if (end != std::u16string::npos) {
            units.resize(end);
        }
    } else {
        while (!units.empty() && units.back() == u'\0') {
            units.pop_back();
        }
        for (char16_t& u : units) {
            if (u == u'\0') {
                u = u'\n';
            }
        }
    }
    std::string out;
    base::Utf16ToUtf8(units.data(), units.size(), &out, base::Unpaired::kReplace);
    return out;
}

void PrintPieces(const std::string& text) {
    for (size_t at = 0; at < text.size(); at += kPrintPiece) {
        const size_t n = text.size() - at < kPrintPiece ? text.size() - at : kPrintPiece;
        logprintf("%.*s", int(n), text.data() + at);
    }
}

char Shown(uint8_t byte) {
    uint32_t c = byte >= 128 ? byte - 128u : byte;
    // 128 itself would leave a lone byte in the log's UTF-8 text.
    if (c < 32 || c == 127 || c == '%' || byte == 128) {
        return '.';
    }
    return char(c);
}

void DumpHex(const uint8_t* data, uint32_t size) {
    for (uint32_t row = 0; uint64_t(row) * 16 < size; ++row) {
        char line[96];
        int n = std::snprintf(line, sizeof line, "%04X: ", (row * 16) & 0xFFFF);
        const uint32_t from = row * 16;
        const uint32_t count = size - from < 16 ? size - from : 16;
        for (uint32_t j = 0; j < 16; ++j) {
            n += j < count
                     ? std::snprintf(line + n, sizeof line - size_t(n), "%02X ", data[from + j])
                     : std::snprintf(line + n, sizeof line - size_t(n), "   ");
        }
        line[n++] = ' ';
        line[n++] = ' ';
        for (uint32_t j = 0; j < count; ++j) {
            line[n++] = Shown(data[from + j]);
        }
        line[n] = '\0';
        logprintf("%s\n", line);
    }
    logprintf("\n");
}

reg::Result TraceKey(reg::HREG hive, reg::HKEY key, const std::string& keyName, uint32_t depth,
                     uint32_t* budget) {
    if (depth > kBcdMaxKeyDepth || *budget == 0) {
        return reg::kErrHiveDamaged;
    }
    --*budget;
    bool printed = false;
    uint32_t bad = 0;
    for (uint32_t i = 0; bad < kMaxBadValues; ++i) {
        const uint8_t* name;
        bool wide;
        uint32_t length;
        const uint8_t* data;
        uint32_t size;
        reg::t_RegType type;
        reg::Result r = reg::EnumRegValue(hive, key, i, &name, &wide, &length, &data, &size, &type);
        if (r == reg::kErrNoMoreItems) {
            break;
        }
        if (r != api::kOk) {
            ++bad;
            continue;
        }
        bad = 0;
        if (!printed) {
            logprintf("\"%.*s\":\n", int(keyName.size()), keyName.data());
            printed = true;
        }
        const std::string valueName = BcdNameText(name, wide, length);
        const int nameLength = int(valueName.size());
        if (const char* typeName = StringTypeName(type)) {
            const std::string text = StringText(data, size, type == reg::REG_MULTI_SZ);
            logprintf("%.*s, %s: ", nameLength, valueName.data(), typeName);
            PrintPieces(text);
            logprintf("\n");
        } else if (type == reg::REG_DWORD && size == 4 && data != nullptr) {
            logprintf("%.*s, DWORD: 0x%x\n", nameLength, valueName.data(), base::LoadLe32(data));
        } else {
            logprintf("%.*s, %s\n", nameLength, valueName.data(), OtherTypeName(type));
            DumpHex(data, data != nullptr ? size : 0);
        }
    }
    if (printed) {
        logprintf("\n");
    }
    for (uint32_t i = 0;; ++i) {
        const uint8_t* name;
        bool wide;
        uint32_t length;
        reg::HKEY sub;
        reg::Result r = reg::EnumRegKey(hive, key, i, &name, &wide, &length, &sub);
        if (r == reg::kErrNoMoreItems) {
            return api::kOk;
        }
        if (r != api::kOk) {
            return r;
        }
        const std::string subName = BcdNameText(name, wide, length);
        if (TraceKey(hive, sub, subName, depth + 1, budget) != api::kOk) {
            logprintf("Failed to trace %.*s\n", int(subName.size()), subName.data());
            if (*budget == 0) {
                return reg::kErrHiveDamaged;
            }
        }
    }
}

}  // namespace

reg::Result Trace(reg::HREG hive, reg::HKEY key, const uint8_t* name, bool wide, uint32_t length) {
    uint32_t budget = kBcdKeyBudget;
    try {
        return TraceKey(hive, key, BcdNameText(name, wide, length), 0, &budget);
    } catch (const std::bad_alloc&) {
        return api::kNtNoMemory;
    }
}

uint32_t TraceBcd(void* file) {
    try {
        BcdProcess store;
        reg::Result r = store.Open(file);
        if (r != api::kOk) {
            return r;
        }
        logprintf("\n\n%s\n# Start BCD dump\n%s\n", kRule, kRule);
        r = Trace(store.hive, 0, nullptr, false, 0);
        logprintf("%s\n# End BCD dump\n%s\n\n\n", kRule, kRule);
        const reg::Result closed = store.Commit();
        return r != api::kOk ? r : closed;
    } catch (const std::bad_alloc&) {
        return api::kNtNoMemory;
    }
}

extern "C" uint32_t BCD_External_TraceBcd(void* file) {
    return TraceBcd(file);
}
