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

#include "winfix/iso_extract.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Work() {
    static const fs::path dir = [] {
        char pattern[] = "/tmp/iso_fuzz.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        return fs::path(made);
    }();
    return dir;
}

bool KnownCode(uint32_t r) {
    return r == 0 || r == 0x10023 || r == 0x10062 || r == 0x10063 || r == 0x1104A;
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
