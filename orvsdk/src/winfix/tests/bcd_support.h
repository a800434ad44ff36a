// Test support for BCD stores and hive files: the registry's hive file in
// memory, the base hive and the Windows-shaped stores grown from it with
// hivexregedit, the hivex tools that read them back, and a global
// log that keeps what is printed into it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/engine_services.h"
#include "reg/hive_format.h"
#include "reg/reg.h"
#include "reg/testing/hive_file.h"
#include "runtime/log_api.h"
#include "stub1/log_file.h"
#include "testing/tools.h"
#include "winfix/bcd.h"

namespace bcd_test {

using reg_test::Bytes;
using reg_test::FixChecksum;
using reg_test::MemFile;
using reg_test::Str;
using reg_test::Vec;

// The engine's global log for the length of a test, keeping its text.
class CapturedLog final : public CLogFile {
public:
    CapturedLog() : CLogFile("pwlog.txt", 0, 0, 0) {
        m_saved = g_globalLog;
        g_globalLog = this;
    }
    ~CapturedLog() override { g_globalLog = m_saved; }
    using CLogFile::Print;
    uint32_t Print(const char* text) override {
        m_text += text;
        return 0;
    }
    const std::string& Text() const { return m_text; }
    void Clear() { m_text.clear(); }
    bool Has(const std::string& s) const { return m_text.find(s) != std::string::npos; }

private:
    CLogFile* m_saved = nullptr;
    std::string m_text;
};

// The hive every store of these tests grows from.
inline Bytes BaseHive() {
    return reg_test::MinimalHive();
}

inline const char* kPrefix = "HKEY_LOCAL_MACHINE\\SYSTEM";
inline const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline const char* kLoader = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
inline const char* kRecovery = "{572bcd55-ffa7-11d9-aae0-0007e994107d}";
inline const char* kAnyDevice = "{b2721d73-1db4-4c62-bf78-c548a880142d}";
inline constexpr uint32_t kSignature = 0x12345678;
inline constexpr uint64_t kMiB = 1 << 20;

// .reg value texts.
inline std::string HexList(const Bytes& d) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < d.size(); ++i) {
        snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", d[i]);
        s += buf;
    }
    return s;
}
inline std::string Binary(const Bytes& d) {
    return "hex:" + HexList(d);
}
inline std::string Dword(uint32_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "dword:%08x", v);
    return buf;
}
inline std::string Sz(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            q += '\\';
        }
        q += c;
    }
    return q + "\"";
}
// UTF-16LE of ASCII, with a terminator when asked.
inline Bytes Wide(const std::string& s, bool nul = true) {
    Bytes out;
    for (char c : s) {
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
    if (nul) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}
inline std::string MultiSz(const std::vector<std::string>& list) {
    Bytes d;
    for (const auto& s : list) {
        Bytes w = Wide(s);
        d.insert(d.end(), w.begin(), w.end());
    }
    d.push_back(0);
    d.push_back(0);
    return "hex(7):" + HexList(d);
}

inline Bytes MbrRecord(uint32_t signature, uint64_t start) {
    Bytes d(88, 0);
    base::StoreLe32(d.data() + 16, 6);
    base::StoreLe32(d.data() + 24, 72);
    base::StoreLe64(d.data() + 32, start);
    base::StoreLe32(d.data() + 52, 1);
    base::StoreLe32(d.data() + 56, signature);
    return d;
}
inline Bytes GptRecord(const uint8_t* disk, const uint8_t* part) {
    Bytes d(88, 0);
    base::StoreLe32(d.data() + 16, 6);
    base::StoreLe32(d.data() + 24, 72);
    memcpy(d.data() + 32, part, 16);
    memcpy(d.data() + 56, disk, 16);
    return d;
}

inline const uint8_t kDiskGuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                      0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
inline const uint8_t kOtherDiskGuid[16] = {0xA1, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x02};
inline const uint8_t kPartGuid[16] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
                                      0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0x10};
inline const uint8_t kNewPartGuid[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                         0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};

// The identifier cache the stores carry: end, values left, clock sequence,
// node.
inline constexpr uint64_t kCacheEnd = 0x01D9000000000000;
inline constexpr uint32_t kCacheLeft = 100;
inline Bytes CacheBytes(uint64_t end, uint32_t left) {
    Bytes d(24, 0);
    base::StoreLe64(d.data(), end);
    base::StoreLe32(d.data() + 8, left);
    base::StoreLe16(d.data() + 12, 0x0ABC);
    const uint8_t node[6] = {0x00, 0x0C, 0x29, 0x11, 0x22, 0x33};
    memcpy(d.data() + 14, node, 6);
    return d;
}

// Keys in .reg form: each path (below the root, "" for the root) with its
// value lines. Every ancestor is written before its key, as the merge needs.
class RegText {
public:
    RegText& Key(const std::string& path, std::vector<std::string> values = {}) {
        std::string at;
        size_t from = 0;
        while (true) {
            size_t cut = path.find('\\', from);
            at = path.substr(0, cut);
            if (!m_seen.count(at)) {
                m_seen.insert(at);
                m_order.push_back(at);
            }
            if (cut == std::string::npos) {
                break;
            }
            from = cut + 1;
        }
        auto& v = m_values[path];
        v.insert(v.end(), values.begin(), values.end());
        return *this;
    }
    RegText& Value(const std::string& path, const std::string& name, const std::string& data) {
        return Key(path, {Sz(name) + "=" + data});
    }
    std::string Text() const {
        std::string out = "Windows Registry Editor Version 5.00\n\n";
        for (const auto& k : m_order) {
            out += "[" + std::string(kPrefix) + "\\" + k + "]\n";
            auto it = m_values.find(k);
            if (it != m_values.end()) {
                for (const auto& v : it->second) {
                    out += v + "\n";
                }
            }
            out += "\n";
        }
        return out;
    }

private:
    std::vector<std::string> m_order;
    std::set<std::string> m_seen;
    std::map<std::string, std::vector<std::string>> m_values;
};

inline std::string Element(const std::string& object, const std::string& id) {
    return "Objects\\" + object + "\\Elements\\" + id;
}

// Grows the base hive by merging the keys; the hive's bytes.
inline Bytes MakeStore(const RegText& keys, const std::string& dir) {
    const std::string hive = dir + "/store.hiv";
    const std::string reg = dir + "/merge.reg";
    const Bytes base = BaseHive();
    plat::testing::WriteFile(hive, Str(base));
    plat::testing::WriteFile(reg, keys.Text());
    std::string out;
    int rc = plat::testing::RunShell("hivexregedit --merge " + plat::testing::Quote(hive) +
                                         " --prefix " + plat::testing::Quote(kPrefix) + " " +
                                         plat::testing::Quote(reg),
                                     &out);
    EXPECT_EQ(rc, 0) << out;
    return Vec(plat::testing::ReadFile(hive));
}

struct StoreOptions {
    bool displayOrder = true;
    bool guidCache = true;
    std::string locale = "de-DE";
};

// An MBR Windows store: the boot manager (its own device naming the Windows
// partition at 1 MiB of disk 0x12345678), a Windows 7 loader on the same
// partition, a recovery loader with a 46-byte location element and a
// 120-byte element, and a loader whose device stands for any partition.
inline RegText MbrStoreKeys(const StoreOptions& o = {}) {
    RegText t;
    t.Value("Description", "KeyName", Sz("BCD00000000"));
    if (o.guidCache) {
        t.Value("Description", "GuidCache", Binary(CacheBytes(kCacheEnd, kCacheLeft)));
    }
    const std::string bm = std::string("Objects\\") + kBootMgr;
    t.Value(bm + "\\Description", "Type", Dword(0x10100002));
    t.Value(Element(kBootMgr, "11000001"), "Element", Binary(MbrRecord(kSignature, kMiB)));
    t.Value(Element(kBootMgr, "12000004"), "Element", Sz("Windows Boot Manager"));
    t.Value(Element(kBootMgr, "12000005"), "Element", Sz(o.locale));
    if (o.displayOrder) {
        t.Value(Element(kBootMgr, "23000003"), "Element", Sz(kLoader));
        t.Value(Element(kBootMgr, "24000001"), "Element", MultiSz({kLoader, kRecovery}));
    }
    t.Value(Element(kBootMgr, "25000004"), "Element", Binary({0x1e, 0, 0, 0, 0, 0, 0, 0}));

    const std::string ld = std::string("Objects\\") + kLoader;
    t.Value(ld + "\\Description", "Type", Dword(0x10200003));
    t.Value(Element(kLoader, "11000001"), "Element", Binary(MbrRecord(kSignature, kMiB)));
    t.Value(Element(kLoader, "12000002"), "Element", Sz("\\Windows\\system32\\winload.exe"));
    t.Value(Element(kLoader, "12000004"), "Element", Sz("Windows 7"));
    t.Value(Element(kLoader, "12000005"), "Element", Sz("en-US"));
    t.Value(Element(kLoader, "21000001"), "Element", Binary(MbrRecord(kSignature, kMiB)));
    t.Value(Element(kLoader, "22000002"), "Element", Sz("\\Windows"));

    // The 120-byte element holds, 52 bytes in, what would read as a record
    // of the partition if the record were read past the element's end.
    Bytes location(46, 0);
    base::StoreLe32(location.data() + 16, 6);
    base::StoreLe64(location.data() + 32, kMiB);
    Bytes longer(120, 0);
    const Bytes inner = MbrRecord(kSignature, kMiB);
    memcpy(longer.data() + 52, inner.data(), 120 - 52);
    const std::string rc = std::string("Objects\\") + kRecovery;
    t.Value(rc + "\\Description", "Type", Dword(0x10200003));
    t.Value(Element(kRecovery, "11000001"), "Element", Binary(location));
    t.Value(Element(kRecovery, "12000004"), "Element", Sz("Windows Recovery Environment"));
    t.Value(Element(kRecovery, "21000001"), "Element", Binary(longer));

    // Device type 8 stands for any partition; its other fields name ours.
    Bytes any = MbrRecord(kSignature, kMiB);
    base::StoreLe64(any.data() + 16, 8);
    const std::string an = std::string("Objects\\") + kAnyDevice;
    t.Value(an + "\\Description", "Type", Dword(0x10200003));
    t.Value(Element(kAnyDevice, "11000001"), "Element", Binary(any));
    t.Value(Element(kAnyDevice, "31000003"), "Element", Binary(MbrRecord(kSignature, 3 * kMiB)));
    return t;
}

// A GPT Windows store: the boot manager on the EFI partition, a Windows 10
// loader on the Windows partition.
inline RegText GptStoreKeys(const StoreOptions& o = {}) {
    RegText t;
    t.Value("Description", "KeyName", Sz("BCD00000000"));
    if (o.guidCache) {
        t.Value("Description", "GuidCache", Binary(CacheBytes(kCacheEnd, kCacheLeft)));
    }
    const std::string bm = std::string("Objects\\") + kBootMgr;
    t.Value(bm + "\\Description", "Type", Dword(0x10100002));
    t.Value(Element(kBootMgr, "11000001"), "Element", Binary(GptRecord(kDiskGuid, kPartGuid)));
    t.Value(Element(kBootMgr, "12000002"), "Element", Sz("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    t.Value(Element(kBootMgr, "12000004"), "Element", Sz("Windows Boot Manager"));
    t.Value(Element(kBootMgr, "12000005"), "Element", Sz(o.locale));
    t.Value(Element(kBootMgr, "16000074"), "Element", Binary({1}));
    if (o.displayOrder) {
        t.Value(Element(kBootMgr, "23000003"), "Element", Sz(kLoader));
        t.Value(Element(kBootMgr, "24000001"), "Element", MultiSz({kLoader}));
    }
    t.Value(Element(kBootMgr, "25000004"), "Element", Binary({0x1e, 0, 0, 0, 0, 0, 0, 0}));
    const std::string ld = std::string("Objects\\") + kLoader;
    t.Value(ld + "\\Description", "Type", Dword(0x10200003));
    t.Value(Element(kLoader, "11000001"), "Element", Binary(GptRecord(kDiskGuid, kPartGuid)));
    t.Value(Element(kLoader, "12000002"), "Element", Sz("\\Windows\\system32\\winload.efi"));
    t.Value(Element(kLoader, "12000004"), "Element", Sz("Windows 10"));
    t.Value(Element(kLoader, "21000001"), "Element", Binary(GptRecord(kDiskGuid, kPartGuid)));
    t.Value(Element(kLoader, "22000002"), "Element", Sz("\\Windows"));
    return t;
}

// A .reg text with the continuation lines of long values joined.
inline std::string JoinContinuations(const std::string& out) {
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\n') {
            i += 1;
            while (i + 1 < out.size() && out[i + 1] == ' ') {
                ++i;
            }
            continue;
        }
        if (out[i] != '\r') {
            joined += out[i];
        }
    }
    return joined;
}

// hivexregedit --export of a hive's bytes, with the continuation lines of
// long values joined.
inline std::string Export(const Bytes& hive, const std::string& dir) {
    const std::string path = dir + "/export.hiv";
    plat::testing::WriteFile(path, Str(hive));
    std::string out;
    int rc = plat::testing::RunShellStdout("hivexregedit --export " + plat::testing::Quote(path) +
                                               " '\\' --prefix " + plat::testing::Quote(kPrefix) +
                                               " 2>/dev/null",
                                           &out);
    EXPECT_EQ(rc, 0);
    return JoinContinuations(out);
}

// The export as "[key]" -> its value lines.
inline std::map<std::string, std::set<std::string>> ExportMap(const std::string& text) {
    std::map<std::string, std::set<std::string>> keys;
    std::string current;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            current = line.substr(1 + std::strlen(kPrefix), line.size() - 2 - std::strlen(kPrefix));
            keys[current];
        } else if (!line.empty() && !current.empty() && line[0] == '"') {
            keys[current].insert(line);
        }
    }
    return keys;
}

// One value's data as hivexget prints it.
inline std::string HivexGet(const Bytes& hive, const std::string& key, const std::string& value,
                            const std::string& dir) {
    const std::string path = dir + "/get.hiv";
    plat::testing::WriteFile(path, Str(hive));
    std::string out;
    plat::testing::RunShellStdout("hivexget " + plat::testing::Quote(path) + " " +
                                      plat::testing::Quote("\\" + key) + " " +
                                      plat::testing::Quote(value) + " 2>/dev/null",
                                  &out);
    return out;
}

inline uint32_t PrimarySeq(const Bytes& h) {
    return base::LoadLe32(h.data() + 4);
}
inline uint32_t SecondarySeq(const Bytes& h) {
    return base::LoadLe32(h.data() + 8);
}

}  // namespace bcd_test
