// wipe DISK PART [--free-only] [--method N | --pattern HEX:PASSES,...]
//      [--verify PERCENT]: the wipe bitmap and the wiper over the
// partition's volume block. The passes' running text goes to standard
// output; a verification failure is answered "stop", so the wipe ends with
// 0x10091.
// wipe-methods: NUMBER<TAB>NAME<TAB>WRITE PASSES<TAB>VERIFY PASSES a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/tools/orv_disk.h"
#include "stub1/wipe_methods.h"

namespace {

bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (end == nullptr || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// "A5:1,00:2": pattern bytes and their pass counts.
bool ParsePatterns(const std::string& text, std::vector<uint8_t>* bytes,
                   std::vector<uint32_t>* passes) {
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
        const size_t colon = item.find(':');
        unsigned long b = 0;
        unsigned long n = 0;
        if (colon == std::string::npos || !ParseNumber(item.substr(0, colon), 16, 0xFF, &b) ||
            !ParseNumber(item.substr(colon + 1), 10, 255, &n) || n == 0) {
            return false;
        }
        bytes->push_back(uint8_t(b));
        passes->push_back(uint32_t(n));
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return !bytes->empty();
}

uint32_t PrintLine(void*, uint32_t, uint32_t, const char* text, int) {
    if (text != nullptr && text[0] != '\0') {
        const size_t n = std::strlen(text);
        std::printf("%.*s\n", int(text[n - 1] == '\n' ? n - 1 : n), text);
        std::fflush(stdout);
    }
    return 0;
}

int32_t Answer(int32_t question, int32_t* record) {
    if (question == 273 && record != nullptr) {
        const char* text = nullptr;
        std::memcpy(&text, record, sizeof text);
        std::fprintf(stderr, "%s: no\n", text != nullptr ? text : "");
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: wipe DISK PART [--free-only] [--method N | --pattern HEX:PASSES,...] "
                 "[--verify PERCENT]\n");
    return 2;
}

}  // namespace

int DiskWipe(DiskTool& tool, const DiskArgs& args) {
    unsigned long disk = 0;
    unsigned long part = 0;
    if (args.size() < 2 || !ParseNumber(args[0], 10, 127, &disk) ||
        !ParseNumber(args[1], 10, 0xFFFF, &part)) {
        return Usage();
    }
    bool freeOnly = false;
    bool haveMethod = false;
    unsigned long method = 0;
    unsigned long verify = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> passes;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool more = i + 1 < args.size();
        if (a == "--free-only") {
            freeOnly = true;
        } else if (a == "--method" && more && bytes.empty() && !haveMethod) {
            // The wiper judges the number: outside 0 to 9 is its error.
            if (!ParseNumber(args[++i], 10, 0xFFFFFFFF, &method)) {
                return Usage();
            }
            haveMethod = true;
        } else if (a == "--pattern" && more && bytes.empty() && !haveMethod) {
            if (!ParsePatterns(args[++i], &bytes, &passes)) {
                return Usage();
            }
        } else if (a == "--verify" && more) {
            if (!ParseNumber(args[++i], 10, 255, &verify)) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    CPartition* target = DiskToolPart(tool, unsigned(disk), unsigned(part));
    if (target == nullptr) {
        std::fprintf(stderr, "no partition %lu on disk %lu\n", part, disk);
        return 2;
    }
    if (method == 255 && bytes.empty()) {
        return Usage();
    }
    stubAct(0, 257, reinterpret_cast<void*>(&Answer), 0);
    PROGRESS_FUNCTIONS functions = g_progressFuncs;
    functions.Teletype = &PrintLine;
    uint32_t r = 0;
    {
        COperStatistic statistic(&functions);
        r = target->Wipe(!freeOnly, false, false, bytes.empty() ? int(method) : 255,
                         uint8_t(verify), uint32_t(bytes.size()), bytes.data(), passes.data());
    }
    return r != 0 ? DiskFailed(r) : 0;
}

int DiskWipeMethods(DiskTool&, const DiskArgs& args) {
    if (!args.empty()) {
        return 2;
    }
    _WIPE_ALGORITHM* list = nullptr;
    int count = 0;
    const uint32_t r = GetAvailableWipeMethods(&list, count);
    if (r != 0) {
        return DiskFailed(r);
    }
    for (int i = 0; i < count; ++i) {
        _WIPE_ALGORITHM m;
        std::memcpy(&m, &list[i], sizeof m);
        std::printf("%u\t%s\t%u\t%u\n", m.methodNumber, m.name != nullptr ? m.name : "",
                    unsigned(m.passInfo >> 8), unsigned(m.passInfo & 0xFF));
    }
    return 0;
}
