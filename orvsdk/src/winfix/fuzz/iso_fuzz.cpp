// libFuzzer harness: an input is an ISO 9660 image. It is written to a
// file and extracted, whole ("/*") and by one name, into a fresh folder;
// whatever the image holds, every file written lies inside that folder and
// the call answers one of its codes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/api/result_codes.h"
#include "winfix/iso_extract.h"

namespace {

namespace fs = std::filesystem;

// The harness's folder under $TMPDIR, removed when the fuzzer exits (kept
// in a plain array: it outlives every destructor that runs at exit).
char g_work[4096];

fs::path Work() {
    static const bool made = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::snprintf(g_work, sizeof g_work, "%s/iso_fuzz.XXXXXX",
                      tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        if (::mkdtemp(g_work) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(g_work, ec);
        });
        return true;
    }();
    (void)made;
    return g_work;
}

bool KnownCode(uint32_t r) {
    return r == 0 || r == 0x10023 || r == 0x10062 || r == 0x10063 || r == api::kEngPathNotValid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path image = Work() / "image.iso";
    const fs::path out = Work() / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out / "inside");
    FILE* f = std::fopen(image.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size) {
        std::abort();
    }
    std::fclose(f);
    for (const char* wanted : {"/*", "/boot/vmlinuz", "/a/*"}) {
        int found = 0;
        const uint32_t r = ExtractFileFromIso(nullptr, image.c_str(), nullptr, wanted,
                                              (out / "inside" / "t").c_str(), &found, 0);
        if (!KnownCode(r)) {
            std::abort();
        }
    }
    // Nothing beside the target folder.
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().filename() != "inside") {
            std::abort();
        }
    }
    return 0;
}
