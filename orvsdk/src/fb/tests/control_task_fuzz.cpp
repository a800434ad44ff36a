// Task files and constraint texts from a fuzzer: the task-file reader with
// and without masks, the reduction of a constraint list, the task file
// written and read back, the constraint lines parsed by the filter and the
// masks built from them matched against paths. No input may crash, read
// past its bytes, answer a code outside the documented ones, or break the
// agreement between what the task file writes and what the filter reads.
// A fixed budget from a fixed seed as a test (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change it); a libFuzzer target besides in a fuzzer build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_bag.h"
#include "fb/fb_controller.h"
#include "fb/fb_filter.h"
#include "fb/fb_mask.h"
#include "maps_mem_file.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>
#endif

namespace {

using namespace FB;  // NOLINT
using FB::testing::CMemFile;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "task fuzz: %s\n", what);
        std::abort();
    }
}

bool EndsWithSeparator(const String& s) {
    return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

String Trimmed(String s) {
    return s.trim();
}

StringList SplitAt(const std::string& text, char at) {
    StringList out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(at, start);
        out.push_back(String(text.substr(start, end == std::string::npos ? end : end - start)));
        if (end == std::string::npos) {
            return out;
        }
        start = end + 1;
    }
}

// The reduction keeps entries of its input only, in order, none covered by
// another, and a second reduction changes nothing.
void CheckReduced(const StringList& in, const StringList& out) {
    for (size_t i = 0; i < out.size(); ++i) {
        bool found = false;
        for (const String& e : in) {
            found = found || e == out[i];
        }
        Check(found, "reduction made an entry up");
        Check(!Trimmed(out[i]).empty(), "an empty entry kept");
        if (i > 0) {
            Check(out[i - 1] < out[i], "reduction not sorted or not unique");
        }
        for (size_t j = 0; j < out.size(); ++j) {
            if (i == j || (!EndsWithSeparator(out[i]) && !EndsWithSeparator(out[j]))) {
                continue;
            }
            // One names a folder: neither may lie in (or be) the other.
            Check(!PathComponentsBegin(out[i], out[j]), "a covered entry kept");
        }
    }
    CPropertyController again(CPropertyController::kModeCreate);
    again.makeReducedConstraintsList(out);
    Check(again.Constraints() == out, "reduction not stable");
}

void RunRead(const uint8_t* data, size_t size, bool masks) {
    CSmartPtr<CMemFile> file(new CMemFile());
    file->bytes.assign(data, data + size);
    CPropertyController reader(CPropertyController::kModeCreate);
    const uint32_t rc = reader.task_fileToConstraintsList(file, masks);
    Check(rc == 0 || rc == api::kFbUnexpected, "reader code");
    if (rc != 0) {
        return;
    }
    for (const String& line : reader.Constraints()) {
        Check(line.find("\r\n") == String::npos, "a line with CR LF");
        if (masks) {
            Check(line.find("<I>") == String::npos && line.find("<E>") == String::npos,
                  "a path with a mask tag");
        } else {
            Check(!line.empty(), "an empty line kept");
        }
    }
    Check(reader.IncludeMask().find("</I>") == String::npos, "include text runs past its tag");
    Check(reader.ExcludeMask().find("</E>") == String::npos, "exclude text runs past its tag");
    if (!masks) {
        // Written back without masks and read again: the reduced lines.
        CPropertyController writer(CPropertyController::kModeCreate);
        CSmartPtr<CMemFile> out(new CMemFile());
        const uint32_t w = writer.constraints_listToTaskFile(reader.Constraints(), out);
        Check(w == 0 || w == api::kFbBadPath || w == api::kFbBaseDamaged, "writer code");
        if (w == 0 && !out->bytes.empty()) {
            CPropertyController back(CPropertyController::kModeCreate);
            Check(back.task_fileToConstraintsList(out, false) == 0, "written file unreadable");
            Check(back.Constraints() == writer.Constraints(), "written lines read back changed");
        }
    }
}

void RunReduce(const uint8_t* data, size_t size) {
    const StringList in = SplitAt(std::string(reinterpret_cast<const char*>(data), size), '\n');
    CPropertyController controller(CPropertyController::kModeCreate);
    controller.makeReducedConstraintsList(in);
    CheckReduced(in, controller.Constraints());
}

// Lines of "path<TAB>include<TAB>exclude": written as a task file with the
// masks, the lines the filter reads give the paths and the masks back.
void RunAgreement(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text) {
        // No tags, line breaks or NUL: those are refused or are the format.
        if (c == '<' || c == '\r' || c == '\0') {
            c = '_';
        }
    }
    const StringList parts = SplitAt(text, '\t');
    const String include = parts.size() > 1 ? Trimmed(parts[1]) : String();
    const String exclude = parts.size() > 2 ? Trimmed(parts[2]) : String();
    StringList paths = SplitAt(parts[0], '\n');
    const bool noMasks = include.find('\n') != String::npos || exclude.find('\n') != String::npos;

    CSmartPtr<IPropertyBag> given;
    Check(CreatePropertyBag(&given) == 0, "bag");
    given->Write(FB_PROPERTY_INCLUDE_MASK, Variant(noMasks ? String() : include));
    given->Write(FB_PROPERTY_EXCLUDE_MASK, Variant(noMasks ? String() : exclude));
    given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant("/nonexistent-fb-task-fuzz/FL0/archive.vfi"));
    CPropertyController writer(CPropertyController::kModeBrowse);
    writer.ValidateSettings(given, nullptr);
    CSmartPtr<CMemFile> file(new CMemFile());
    const uint32_t rc = writer.constraints_listToTaskFile(paths, file);
    Check(rc == 0 || rc == api::kFbBaseDamaged, "writer code");
    if (rc != 0) {
        return;
    }
    String suffix;
    if (!noMasks && !include.empty()) {
        suffix += " <I>" + include + "</I>";
    }
    if (!noMasks && !exclude.empty()) {
        suffix += " <E>" + exclude + "</E>";
    }
    StringList bare;
    for (const String& line : writer.Constraints()) {
        Check(line.size() >= suffix.size() &&
                  line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0,
              "a line without the mask parts");
        bare.push_back(String(line.substr(0, line.size() - suffix.size())));
    }
    CheckReduced(paths, bare);

    // The filter reads the lines the run hands on.
    CSmartPtr<IPropertyBag> lines;
    Check(CreatePropertyBag(&lines) == 0, "bag");
    lines->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(writer.Constraints()));
    CFBFilter filter;
    Check(filter.ParseConstraints(lines) == 0, "filter code");
    String path, inc, exc;
    size_t n = 0;
    while (filter.GetNextConstraint(path, inc, exc)) {
        Check(n < bare.size() && path == Trimmed(bare[n]), "the filter read another path");
        ++n;
        if (!noMasks && !include.empty()) {
            Check(inc == include, "the filter read another include mask");
        }
        if (!noMasks && !exclude.empty()) {
            Check(exc == exclude, "the filter read another exclude mask");
        }
        // The masks over the constraint's folder answer within their range.
        const String base = EndsWithSeparator(path) ? path : FBPathGetParentPath(path);
        for (uint8_t kind : {uint8_t(1), uint8_t(0)}) {
            CSmartPtr<CComplexMask> mask(new CComplexMask(kind, uint8_t(size & 1)));
            mask->SetMask(base, kind ? inc : exc);
            const StringList probes = {path, base + "a.txt", base + "x/" + include, base};
            for (const String& probe : probes) {
                const uint32_t m = mask->MatchPath(probe);
                Check(m == kMaskNoMatch || m == kMaskMatch || m == kMaskEmptyInclude,
                      "mask answer");
            }
        }
    }
    Check(n == bare.size(), "the filter read another number of constraints");
}

// The first byte picks the reader; the rest is its input.
void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const uint8_t pick = data[0];
    data += 1;
    size -= 1;
    switch (pick % 4) {
        case 0:
            RunRead(data, size, true);
            break;
        case 1:
            RunRead(data, size, false);
            break;
        case 2:
            RunReduce(data, size);
            break;
        default:
            RunAgreement(data, size);
            break;
    }
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

std::vector<uint8_t> Seed(uint8_t pick, const std::string& text) {
    std::vector<uint8_t> s{pick};
    s.insert(s.end(), text.begin(), text.end());
    return s;
}

TEST(TaskFuzz, FixedBudget) {
    const std::vector<std::vector<uint8_t> > seeds = {
        Seed(0, "C:/Users/ <I>*.doc</I> <E>*.tmp</E>\r\nC:/b.txt <I>*.doc</I> <E>*.tmp</E>\r\n"),
        Seed(0, "/a/ <E>x\r\n\r\n/b <I>y\r\n"),
        Seed(1, "/srv/\r\n/srv/a/b\r\n/srv\r\n/srx/\r\n"),
        Seed(2, "C:/a/\nC:/a/b.txt\nC:/a/\nC:/dat\nC:/data/\nC:\\a\\x\n\n /\n//\n\\\\s\\h\\"),
        Seed(3, "/home/ann/\n/home/ann/x/\n/etc/hosts\t*.txt;*.doc\ttmp/;*.o"),
        Seed(3, "C:/a/\nC:/a/b/\n\t*a*a*a*a*a*a*a*a*b\t"),
    };
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 20000);
    static const char kTokens[][6] = {"<I>", "</I>", "<E>", "</E>", "\r\n", "/",
                                      "\\",  "*",    "?",   ";",    "\t",   ".."};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        if (rng() % 8 == 0) {
            input.resize(1 + rng() % 300);
            for (auto& b : input) {
                b = uint8_t(rng());
            }
        } else {
            input = seeds[rng() % seeds.size()];
            for (int e = 1 + int(rng() % 4); e > 0; --e) {
                if (input.size() < 2) {
                    break;
                }
                const size_t at = 1 + rng() % (input.size() - 1);
                switch (rng() % 4) {
                    case 0:
                        input[at] = uint8_t(rng());
                        break;
                    case 1: {
                        const char* token = kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])];
                        input.insert(input.begin() + long(at), token, token + strlen(token));
                        break;
                    }
                    case 2:
                        input.resize(at);
                        break;
                    default:
                        input.erase(input.begin() + long(at));
                        break;
                }
            }
            if (rng() % 4 == 0) {
                input[0] = uint8_t(rng());
            }
        }
        RunOne(input.data(), input.size());
    }
}

}  // namespace
#endif
