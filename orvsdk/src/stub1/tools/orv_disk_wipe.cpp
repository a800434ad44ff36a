// Through their acts, in a step:
// wipe DISK [PART] [--free-only] [--tails] [--label] [--method N |
//      --pattern HEX:PASSES,...] [--verify PERCENT] (act 269): without PART
// the disk. The passes' running text goes to standard output; a
// verification failure is answered "stop", so the wipe ends with 0x10091.
// wipe-estimate with the same arguments (act 531) prints the seconds.
// trim DISK FIRST:COUNT... (act 525): the model after those sectors were
// trimmed.
// wipe-methods: NUMBER<TAB>NAME<TAB>WRITE PASSES<TAB>VERIFY PASSES a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/disk.h"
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

// The command line asked for the wipe: its confirmation is yes; a failed
// verification is answered "stop".
int32_t Answer(int32_t question, int32_t* record) {
    if (question == 1 || question == 276) {
        return 1;
    }
    if (question == 273 && record != nullptr) {
        const char* text = nullptr;
        std::memcpy(&text, record, sizeof text);
        std::fprintf(stderr, "%s: no\n", text != nullptr ? text : "");
    }
    return 0;
}

int Usage(const char* command) {
    std::fprintf(stderr,
                 "usage: %s DISK [PART] [--free-only] [--tails] [--label] [--method N | --pattern "
                 "HEX:PASSES,...] [--verify PERCENT]\n",
                 command);
    return 2;
}

// The wipe's object and request from the command's arguments.
struct WipeArgs {
    unsigned long disk = 0;
    bool hasPart = false;
    unsigned long part = 0;
    _WIPE_PARAMETERS request{};
};

bool ParseWipe(const DiskArgs& args, WipeArgs* w) {
    if (args.empty() || !ParseNumber(args[0], 10, 127, &w->disk)) {
        return false;
    }
    size_t i = 1;
    if (i < args.size() && ParseNumber(args[i], 10, 0xFFFF, &w->part)) {
        w->hasPart = true;
        ++i;
    }
    _WIPE_PARAMETERS& r = w->request;
    r.wipeFlags = kWipeAllSectors;
    bool haveMethod = false;
    bool havePattern = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool more = i + 1 < args.size();
        unsigned long value = 0;
        if (a == "--free-only") {
            r.wipeFlags &= uint8_t(~kWipeAllSectors);
        } else if (a == "--tails") {
            r.wipeFlags |= kWipeTails;
        } else if (a == "--label") {
            r.writeSign = 1;
        } else if (a == "--method" && more && !havePattern && !haveMethod) {
            // The act judges the number: 10 and above is its error.
            if (!ParseNumber(args[++i], 10, 0xFFFFFFFF, &value)) {
                return false;
            }
            r.WipeMethodNumber = uint32_t(value);
            haveMethod = true;
        } else if (a == "--pattern" && more && !havePattern && !haveMethod) {
            std::vector<uint8_t> bytes;
            std::vector<uint32_t> passes;
            // The request holds four sets.
            if (!ParsePatterns(args[++i], &bytes, &passes) || bytes.size() > 4) {
                return false;
            }
            r.wipeFlags |= kWipeCustomPasses;
            r.GroupPasses = 1;
            r.SetsInGroup = uint8_t(bytes.size());
            for (size_t k = 0; k < bytes.size(); ++k) {
                r.Mask[k] = bytes[k];
                r.Pass[k] = uint8_t(passes[k]);
            }
            havePattern = true;
        } else if (a == "--verify" && more) {
            if (!ParseNumber(args[++i], 10, 0xFFFF, &value)) {
                return false;
            }
            r.Verify = uint16_t(value);
        } else {
            return false;
        }
    }
    if ((r.wipeFlags & kWipeTails) && (r.wipeFlags & kWipeAllSectors)) {
        // Tails are a free-space wipe's: a whole wipe takes them anyway.
        return false;
    }
    return true;
}

// The step's object of the arguments, its reference in the request.
CBaseObj* WipeObject(DiskStep& step, WipeArgs& w) {
    CBaseObj* object = w.hasPart
                           ? static_cast<CBaseObj*>(step.Part(unsigned(w.disk), unsigned(w.part)))
                           : static_cast<CBaseObj*>(step.Disk(unsigned(w.disk)));
    if (object == nullptr) {
        if (w.hasPart) {
            std::fprintf(stderr, "no partition %lu on disk %lu\n", w.part, w.disk);
        } else {
            std::fprintf(stderr, "no disk %lu\n", w.disk);
        }
        return nullptr;
    }
    step.Put(&w.request, offsetof(_WIPE_PARAMETERS, object.handle),
             offsetof(_WIPE_PARAMETERS, object.id), object);
    return object;
}

}  // namespace

int DiskWipe(DiskTool& tool, const DiskArgs& args) {
    WipeArgs w;
    if (!ParseWipe(args, &w)) {
        return Usage("wipe");
    }
    DiskStep step(tool);
    if (!step.Open(&Answer) || WipeObject(step, w) == nullptr) {
        return 2;
    }
    // The passes' running text to standard output, for the run.
    const PROGRESS_FUNCTIONS saved = g_progressFuncs;
    g_progressFuncs.Teletype = &PrintLine;
    const uint32_t r = step.Run(269, &w.request, sizeof w.request);
    g_progressFuncs = saved;
    return DiskReport(r);
}

int DiskWipeEstimate(DiskTool& tool, const DiskArgs& args) {
    WipeArgs w;
    if (!ParseWipe(args, &w)) {
        return Usage("wipe-estimate");
    }
    DiskStep step(tool);
    if (!step.Open(&Answer) || WipeObject(step, w) == nullptr) {
        return 2;
    }
    _WIPE_ESTIMATION_INFO e{&w.request, 0};
    const uint32_t r = step.Query(531, &e, sizeof e);
    if (r != 0) {
        return DiskReport(r);
    }
    std::printf("%lld\n", static_cast<long long>(e.seconds));
    return 0;
}

int DiskTrim(DiskTool& tool, const DiskArgs& args) {
    unsigned long disk = 0;
    if (args.size() < 2 || !ParseNumber(args[0], 10, 127, &disk)) {
        std::fprintf(stderr, "usage: trim DISK FIRST:COUNT...\n");
        return 2;
    }
    std::vector<uint8_t> record(sizeof(_DISK_EXTENTS_INFO) + 16 * (args.size() - 1), 0);
    for (size_t i = 1; i < args.size(); ++i) {
        const size_t colon = args[i].find(':');
        unsigned long long first = 0;
        unsigned long long count = 0;
        char* end = nullptr;
        if (colon == std::string::npos || colon == 0) {
            std::fprintf(stderr, "usage: trim DISK FIRST:COUNT...\n");
            return 2;
        }
        const std::string firstText = args[i].substr(0, colon);
        first = std::strtoull(firstText.c_str(), &end, 10);
        const bool firstOk = end != nullptr && *end == '\0';
        const std::string countText = args[i].substr(colon + 1);
        count = std::strtoull(countText.c_str(), &end, 10);
        if (!firstOk || countText.empty() || end == nullptr || *end != '\0' || args[i][0] == '-' ||
            countText[0] == '-') {
            std::fprintf(stderr, "usage: trim DISK FIRST:COUNT...\n");
            return 2;
        }
        const uint64_t pair[2] = {first, count};
        std::memcpy(record.data() + sizeof(_DISK_EXTENTS_INFO) + 16 * (i - 1), pair, 16);
    }
    const uint32_t n = uint32_t(args.size() - 1);
    std::memcpy(record.data() + offsetof(_DISK_EXTENTS_INFO, extentsNumber), &n, sizeof n);
    DiskStep step(tool);
    if (!step.Open()) {
        return 2;
    }
    CDisk* d = step.Disk(unsigned(disk));
    if (d == nullptr) {
        std::fprintf(stderr, "no disk %lu\n", disk);
        return 2;
    }
    step.Put(record.data(), offsetof(_DISK_EXTENTS_INFO, disk.handle),
             offsetof(_DISK_EXTENTS_INFO, disk.id), d);
    return DiskReport(step.Run(525, record.data(), record.size()));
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
