// Test support: the hivex tools that fill a hive, and a listing in the form
// of hivexregedit --export.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "reg/hive_format.h"
#include "reg/reg.h"
#include "reg/testing/hive_file.h"
#include "testing/tools.h"

namespace reg_test {

// Merge, HivexExport and ExportKey use this one prefix, so both listings carry the same key
// headings and can be compared as text.
inline const char* kPrefix = "HKEY_LOCAL_MACHINE\\SYSTEM";

// Merges a .reg text (keys under kPrefix) into the hive file.
inline bool Merge(const std::string& hive, const std::string& regText, const std::string& dir) {
    // The name is fixed, so a second Merge with the same dir reuses this path.
    std::string regPath = dir + "/merge.reg";
    plat::testing::WriteFile(regPath, "Windows Registry Editor Version 5.00\n\n" + regText);
    std::string out;
    // Quote keeps the shell from acting on the backslash in kPrefix and on characters in the
    // paths.
    int rc = plat::testing::RunShell("hivexregedit --merge " + plat::testing::Quote(hive) +
                                         " --prefix " + plat::testing::Quote(kPrefix) + " " +
                                         plat::testing::Quote(regPath),
                                     &out);
    // The failure is recorded with the tool's output and also returned, so that a caller can stop
    // with ASSERT_TRUE.
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
}

inline std::string HivexExport(const std::string& hive) {
    std::string out;
    // The quoted single backslash names the root key, so the whole hive is listed. Error output is
    // dropped to keep the listing clear of messages.
    int rc = plat::testing::RunShellStdout("hivexregedit --export " + plat::testing::Quote(hive) +
                                               " '\\' --prefix " + plat::testing::Quote(kPrefix) +
                                               " 2>/dev/null",
                                           &out);
    EXPECT_EQ(rc, 0);
    return out;
}

// Values up to 0xFFFF give one to three bytes. U+041A takes the second branch: 0xC0 | 0x10 is D0
// and 0x80 | 0x1A is 9A.
inline void AppendUtf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | c >> 6);
        s += char(0x80 | (c & 63));
    } else {
        s += char(0xE0 | c >> 12);
        s += char(0x80 | ((c >> 6) & 63));
        s += char(0x80 | (c & 63));
    }
}

// length counts characters, not bytes: a wide name takes 2 * length bytes at p. Bytes of a narrow
// name are taken as code points, so E9 becomes C3 A9.
inline std::string Utf8(const uint8_t* p, bool wide, uint32_t length) {
    std::string s;
    for (uint32_t i = 0; i < length; ++i) {
        AppendUtf8(s, wide ? base::LoadLe16(p + 2 * i) : p[i]);
    }
    return s;
}

// UTF-16LE bytes of an ASCII or UTF-8 text (BMP only).
inline Bytes Utf16(const std::string& s, bool nul = false) {
    Bytes out;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = uint8_t(s[i]);
        size_t n = 1;
        // The three-byte lead is tested first because it would also pass the 0xC0 test. D0 9A
        // gives (0x10 << 6) | 0x1A = 0x41A, stored as 1A 04. The input must hold complete
        // sequences.
        if (c >= 0xE0) {
            c = (c & 15) << 12 | (uint8_t(s[i + 1]) & 63) << 6 | (uint8_t(s[i + 2]) & 63);
            n = 3;
        } else if (c >= 0xC0) {
            c = (c & 31) << 6 | (uint8_t(s[i + 1]) & 63);
            n = 2;
        }
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
        i += n;
    }
    if (nul) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// Backslashes and quotes are escaped as .reg text needs: \DosDevices\C: becomes "\\DosDevices\\C:"
// with the quotes.
inline std::string QuoteName(const std::string& n) {
    std::string q = "\"";
    for (char c : n) {
        if (c == '"' || c == '\\') {
            q += '\\';
        }
        q += c;
    }
    return q + "\"";
}

inline std::string HexBytes(const uint8_t* d, uint32_t n) {
    std::string s;
    // Room for a comma, two digits and the terminator.
    char buf[4];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", d[i]);
        s += buf;
    }
    return s;
}

// Our own listing of the whole hive, in the layout of hivexregedit --export.
inline bool ExportKey(reg::HREG hive, reg::HKEY key, const std::string& path, std::string& out,
                      int depth = 0) {
    // Bounds the recursion, so a key tree that loops back on itself ends with false instead of
    // exhausting the stack.
    if (depth > 64) {
        return false;
    }
    // The root has an empty path, so its heading ends in a backslash:
    // [HKEY_LOCAL_MACHINE\SYSTEM\].
    out += "[" + std::string(kPrefix) + "\\" + path + "]\n";
    std::vector<std::pair<std::string, std::string>> values;
    for (uint32_t i = 0;; ++i) {
        const uint8_t* name;
        bool wide;
        uint32_t len;
        const uint8_t* data;
        uint32_t size;
        reg::t_RegType type;
        reg::Result r = reg::EnumRegValue(hive, key, i, &name, &wide, &len, &data, &size, &type);
        if (r == reg::kErrNoMoreItems) {
            break;
        }
        if (r != api::kOk) {
            ADD_FAILURE() << "EnumRegValue " << std::hex << r << " at " << path;
            return false;
        }
        std::string n = Utf8(name, wide, len);
        // An empty name is the key's default value, written as a bare @. A value really named @
        // would appear in quotes.
        std::string text = (len == 0 ? std::string("@") : QuoteName(n)) + "=";
        // A REG_DWORD of another size falls to the hex form as hex(4):, which keeps its bytes
        // visible and avoids reading four bytes that may not be there.
        if (type == reg::REG_DWORD && size == 4) {
            char buf[16];
            snprintf(buf, sizeof buf, "dword:%08x", base::LoadLe32(data));
            text += buf;
        } else {
            char buf[16];
            snprintf(buf, sizeof buf, "hex(%x):", unsigned(type));
            text += buf + HexBytes(data, size);
        }
        values.emplace_back(len == 0 ? std::string() : n, text);
    }
    // Sorting by name bytes makes the listing independent of the stored order; the default value
    // has an empty sort name and comes first.
    std::sort(values.begin(), values.end());
    for (auto& v : values) {
        out += v.second + "\n";
    }
    out += "\n";
    std::vector<std::pair<std::string, reg::HKEY>> subs;
    for (uint32_t i = 0;; ++i) {
        const uint8_t* name;
        bool wide;
        uint32_t len;
        reg::HKEY sub;
        reg::Result r = reg::EnumRegKey(hive, key, i, &name, &wide, &len, &sub);
        if (r == reg::kErrNoMoreItems) {
            break;
        }
        if (r != api::kOk) {
            ADD_FAILURE() << "EnumRegKey " << std::hex << r << " at " << path;
            return false;
        }
        // Names are copied into strings before the recursion makes further EnumRegKey calls.
        subs.emplace_back(Utf8(name, wide, len), sub);
    }
    std::sort(subs.begin(), subs.end());
    for (auto& s : subs) {
        // Children of the root get no leading backslash: Many, then Many\Sub0001.
        if (!ExportKey(hive, s.second, path.empty() ? s.first : path + "\\" + s.first, out,
                       depth + 1)) {
            return false;
        }
    }
    return true;
}

inline std::string OurExport(reg::HREG hive) {
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    // Key 0 is the root. The header line above has to match the one hivexregedit prints, as the
    // texts are compared whole.
    ExportKey(hive, 0, "", out);
    return out;
}

}  // namespace reg_test
