// ioreg: the IORegistry of the simulated Mac as a tree, with -l its
// properties.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "iokit/io_registry.h"
#include "tools/standin.h"

namespace plat::standin {
namespace {

// Prints the simulated registry as an indented tree, one line for an entry and, under -l, a block
// of sorted properties below it. Ioreg reads the arguments, takes one snapshot and hands its root
// to Print, which walks the entries depth first and carries the drawn bars down as a prefix.
// Property values become text through ValueText and DictText, which call each other for nested
// containers and pass on a depth that ends the descent. String keys and values go through
// StringOf, which gives an empty string when the conversion fails.
std::string StringOf(CFStringRef s) {
    CFIndex n = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(size_t(n), '\0');
    if (!CFStringGetCString(s, out.data(), n, kCFStringEncodingUTF8)) {
        return "";
    }
    // The buffer has room for the longest encoding, so the padding after the NUL has to go:
    // "disk0" must leave five characters, or the rest would get into the output and the sort keys.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::string ValueText(CFTypeRef v, int depth);

std::string DictText(CFDictionaryRef d, int depth) {
    CFIndex n = CFDictionaryGetCount(d);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    std::vector<std::pair<std::string, CFTypeRef>> items;
    for (CFIndex i = 0; i < n; ++i) {
        CFTypeRef k = keys[size_t(i)];
        std::string key = CFGetTypeID(k) == CFStringGetTypeID()
                              ? StringOf(static_cast<CFStringRef>(k))
                              : ValueText(k, depth + 1);
        items.emplace_back(key, values[size_t(i)]);
    }
    // CFDictionary promises no order for its pairs; sorting by key text keeps the output steady.
    // The values stay out of the comparison, since they are pointers.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? "," : "") + ("\"" + items[i].first + "\"=") +
               ValueText(items[i].second, depth + 1);
    }
    return out + "}";
}

std::string ValueText(CFTypeRef v, int depth) {
    if (!v) {
        return "null";
    }
    // Top-level values start at depth 0 and a container adds one for its items, so a container at
    // 16 still opens but its items show as "...". This bounds the recursion.
    if (depth > 16) {
        return "...";
    }
    CFTypeID t = CFGetTypeID(v);
    if (t == CFStringGetTypeID()) {
        return "\"" + StringOf(static_cast<CFStringRef>(v)) + "\"";
    }
    if (t == CFBooleanGetTypeID()) {
        return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? "Yes" : "No";
    }
    if (t == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(v);
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            return Format("%g", d);
        }
        int64_t i = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &i);
        return std::to_string(i);
    }
    if (t == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(v);
        const uint8_t* p = CFDataGetBytePtr(d);
        size_t n = size_t(CFDataGetLength(d));
        // Text ended by a NUL shows as text, as registry names and models are.
        bool text = n > 0 && p[n - 1] == 0;
        // Ends at the first byte outside printable ASCII and leaves out the closing NUL. 41 42 00
        // shows as <"AB">, 41 42 as <4142>, and 41 00 42 00 as hex because of its inner NUL.
        for (size_t i = 0; text && i + 1 < n; ++i) {
            text = p[i] >= 0x20 && p[i] < 0x7F;
        }
        if (text) {
            return "<\"" + std::string(reinterpret_cast<const char*>(p), n - 1) + "\">";
        }
        std::string out = "<";
        for (size_t i = 0; i < n; ++i) {
            out += Format("%02x", p[i]);
        }
        return out + ">";
    }
    if (t == CFDictionaryGetTypeID()) {
        return DictText(static_cast<CFDictionaryRef>(v), depth);
    }
    if (t == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(v);
        std::string out = "(";
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            out += (i ? "," : "") + ValueText(CFArrayGetValueAtIndex(a, i), depth + 1);
        }
        return out + ")";
    }
    return "<unknown value>";
}

void Print(const iokit::Entry* e, const std::string& prefix, bool last, bool properties) {
    std::printf("%s+-o %s  <class %s>\n", prefix.c_str(), e->name.c_str(), e->class_name.c_str());
    // A bar goes on below an entry while siblings follow it; after the last one, two blanks take
    // its place.
    const std::string below = prefix + (last ? "  " : "| ");
    if (properties) {
        // The property block sits one step deeper, and its bar leads down to the first child if
        // there is one.
        const std::string p = below + (e->children.empty() ? "  " : "| ");
        std::printf("%s{\n", p.c_str());
        if (e->properties) {
            // One property a line: the top-level dictionary's items.
            CFIndex n = CFDictionaryGetCount(e->properties);
            std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
            CFDictionaryGetKeysAndValues(e->properties, keys.data(), values.data());
            std::vector<std::pair<std::string, std::string>> lines;
            for (CFIndex i = 0; i < n; ++i) {
                CFTypeRef k = keys[size_t(i)];
                lines.emplace_back(CFGetTypeID(k) == CFStringGetTypeID()
                                       ? StringOf(static_cast<CFStringRef>(k))
                                       : ValueText(k, 0),
                                   ValueText(values[size_t(i)], 0));
            }
            // Both halves are text by now, so equal keys fall back to the order of their values.
            std::sort(lines.begin(), lines.end());
            for (const auto& [k, v] : lines) {
                std::printf("%s  \"%s\" = %s\n", p.c_str(), k.c_str(), v.c_str());
            }
        }
        std::printf("%s}\n%s\n", p.c_str(), p.c_str());
    }
    for (size_t i = 0; i < e->children.size(); ++i) {
        Print(e->children[i], below, i + 1 == e->children.size(), properties);
    }
}

}  // namespace

int Ioreg(int argc, char** argv) {
    bool properties = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-l") {
            properties = true;
        } else if (a.rfind("-w", 0) == 0) {
            // Line width: lines are never cut here.
        } else {
            std::fprintf(stderr, "usage: ioreg [-l] [-w WIDTH]\n");
            return 1;
        }
    }
    auto snap = iokit::BuildSnapshot();
    if (!snap || !snap->root) {
        std::fprintf(stderr, "ioreg: the registry could not be read\n");
        return 1;
    }
    // The root has no siblings, so it counts as last and its children are indented with blanks.
    Print(snap->root, "", true, properties);
    return 0;
}

}  // namespace plat::standin
