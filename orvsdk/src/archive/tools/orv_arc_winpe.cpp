// orv_arc winpe IMAGE OUT FILE...: the boot image with each FILE added to
// its root under its base name in capitals, written to OUT up to the last
// sector in use. OUT appears only when the whole image was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/tools/orv_arc_commands.h"
#include "archive/winpe.h"

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kChunkSectors = 256;
// Capacity enough for any image and files: room is never the limit here.
constexpr uint32_t kMediumSectors = (1u << 30) - 1;

struct Input {
    std::string path;
    std::string name;
    uint32_t size = 0;
    uint32_t block = 0;
    int fd = -1;
};

int Fail(const std::string& what, int code) {
    std::fprintf(stderr, "orv_arc winpe: %s: error %d (%s)\n", what.c_str(), code,
                 std::strerror(code));
    return 1;
}

std::string IsoName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return name + ";1";
}

bool ReadAt(int fd, uint64_t offset, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        p += got;
        offset += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= size_t(put);
    }
    return true;
}

void CloseInputs(std::vector<Input>& inputs) {
    for (auto& in : inputs) {
        if (in.fd >= 0) {
            close(in.fd);
            in.fd = -1;
        }
    }
}

// Writes the patched image to fd; 0 or an errno value.
int WriteImage(winpe_iso* iso, std::vector<Input>& inputs, int fd, const std::string& where,
               std::string* what) {
    uint64_t total =
        std::max<uint64_t>(iso->imageSectors, uint64_t(winpe_root_sector(iso)) + iso->rootSectors);
    for (const auto& in : inputs) {
        total = std::max<uint64_t>(
            total, (uint64_t(in.block) * iso->blockSize + in.size + kSector - 1) / kSector);
    }
    std::vector<uint8_t> chunk(size_t(kChunkSectors) * kSector);
    for (uint64_t first = 0; first < total; first += kChunkSectors) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, total - first));
        const uint64_t from = first * kSector;
        const uint64_t to = from + uint64_t(n) * kSector;
        std::fill(chunk.begin(), chunk.end(), uint8_t(0));
        for (const auto& in : inputs) {
            const uint64_t start = uint64_t(in.block) * iso->blockSize;
            const uint64_t end = start + in.size;
            const uint64_t a = std::max(start, from);
            const uint64_t b = std::min(end, to);
            if (a < b && !ReadAt(in.fd, a - start, chunk.data() + (a - from), size_t(b - a))) {
                *what = in.path;
                return errno;
            }
        }
        if (int rc = winpe_read(iso, chunk.data(), uint32_t(first), n); rc != 0) {
            *what = "reading the image";
            return rc;
        }
        if (!WriteAll(fd, chunk.data(), size_t(n) * kSector)) {
            *what = where;
            return errno;
        }
    }
    if (fsync(fd) != 0) {
        *what = where;
        return errno;
    }
    return 0;
}

}  // namespace

int OrvArcWinpe(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orv_arc winpe IMAGE OUT FILE...\n");
        return 1;
    }
    const std::string image = argv[0];
    const std::string out = argv[1];
    std::vector<Input> inputs;
    for (int i = 2; i < argc; ++i) {
        Input in;
        in.path = argv[i];
        in.name = IsoName(in.path);
        in.fd = open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (in.fd < 0 || fstat(in.fd, &st) != 0) {
            const int e = errno;
            if (in.fd >= 0) {
                close(in.fd);
            }
            CloseInputs(inputs);
            return Fail(in.path, e);
        }
        inputs.push_back(in);
        // A directory record holds 32 bits of length.
        if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > 0xFFFFFFFFu) {
            CloseInputs(inputs);
            return Fail(in.path, EINVAL);
        }
        inputs.back().size = uint32_t(st.st_size);
    }

    winpe_iso* iso = nullptr;
    if (int rc = winpe_open(image.c_str(), &iso, kMediumSectors); rc != 0) {
        CloseInputs(inputs);
        return Fail(image, rc);
    }
    for (auto& in : inputs) {
        if (int rc = winpe_add_memory_file(iso, in.name.c_str(), in.size, &in.block); rc != 0) {
            winpe_close(iso);
            CloseInputs(inputs);
            return Fail(in.path + " as " + in.name, rc);
        }
    }

    const std::string temp = out + ".part";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        winpe_close(iso);
        CloseInputs(inputs);
        return Fail(temp, e);
    }
    std::string what;
    int rc = WriteImage(iso, inputs, fd, temp, &what);
    if (close(fd) != 0 && rc == 0) {
        rc = errno;
        what = temp;
    }
    winpe_close(iso);
    CloseInputs(inputs);
    if (rc == 0 && rename(temp.c_str(), out.c_str()) != 0) {
        rc = errno;
        what = out;
    }
    if (rc != 0) {
        unlink(temp.c_str());
        return Fail(what, rc);
    }
    return 0;
}
