/*
 * Computes digests by handing bytes to sha256sum and checking the text it prints. The sparse form
 * for a whole file calls the one for a range, which pipes in the length and then an offset and
 * contents for each block that is not all zeros. A pipe from popen goes one way only, so there the
 * answer comes back through a temporary file.
 */
#include "testing/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace plat::testing {

namespace {

// The first 64 hex digits of sha256sum's answer, or empty.
std::string Digest(int status, const std::string& out) {
    // With 64 digits in front, the first other character is at 64 or later, or npos, which is
    // larger still; an error message fails earlier.
    if (status != 0 || out.size() < 64 || out.find_first_not_of("0123456789abcdef") < 64) {
        return {};
    }
    return out.substr(0, 64);
}

}  // namespace

std::string Sha256Of(const std::string& file) {
    if (::access(file.c_str(), R_OK) != 0) {
        return {};
    }
    std::string out;
    int status = RunShell("sha256sum < " + Quote(file), &out);
    return Digest(status, out);
}

std::string SparseSha256Of(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return {};
    }
    return SparseSha256Of(file, 0, uint64_t(st.st_size));
}

std::string SparseSha256Of(const std::string& file, uint64_t offset, uint64_t length) {
    constexpr off_t kBlock = 64 * 1024;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    // Subtracting instead of adding offset and length avoids overflow, and the test before it
    // keeps the subtraction from wrapping. An empty range at the very end passes.
    if (::fstat(fd, &st) != 0 || offset > uint64_t(st.st_size) ||
        length > uint64_t(st.st_size) - offset) {
        ::close(fd);
        return {};
    }
    // Offsets below are of the range; `base` is where it starts in the file.
    const off_t base = off_t(offset);
    const off_t size = off_t(length);

    const char* tmp = std::getenv("TMPDIR");
    std::string outPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/plat-sha.XXXXXX";
    const int outFd = ::mkstemp(outPath.data());
    if (outFd < 0) {
        ::close(fd);
        return {};
    }
    ::close(outFd);
    FILE* sink = ::popen(("sha256sum > " + Quote(outPath)).c_str(), "w");
    if (sink == nullptr) {
        ::close(fd);
        ::unlink(outPath.c_str());
        return {};
    }

    bool ok = true;
    auto put64 = [&](uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) {
            b[i] = uint8_t(v >> (8 * i));
        }
        ok = ok && std::fwrite(b, 1, 8, sink) == 8;
    };
    // The length goes first so that two ranges of zeros only, but of different lengths, get
    // different digests.
    put64(uint64_t(size));
    std::vector<uint8_t> block(static_cast<size_t>(kBlock));
    off_t next = 0;  // first block not yet looked at
    while (ok && next < size) {
        off_t data = ::lseek(fd, base + next, SEEK_DATA);
        if (data < 0 || data - base >= size) {
            break;  // only a hole is left (or no SEEK_DATA: see below)
        }
        data -= base;
        off_t hole = ::lseek(fd, base + data, SEEK_HOLE);
        hole = hole < 0 ? size : std::min(size, hole - base);
        // Rounding down to the 64 KiB grid ties block offsets to the range, not to where the file
        // system starts its data: data found at 70000 is read from 65536. `next` moves by whole
        // blocks, so no block is hashed twice.
        for (off_t at = std::max(next, data / kBlock * kBlock); ok && at < hole; at += kBlock) {
            const size_t want = size_t(std::min(kBlock, size - at));
            if (::pread(fd, block.data(), want, base + at) != ssize_t(want)) {
                ok = false;
                break;
            }
            // Zeros that were written must count like a hole. Only `want` bytes are tested, since
            // a short last block leaves older bytes behind it in the buffer.
            if (std::any_of(block.begin(), block.begin() + long(want),
                            [](uint8_t b) { return b != 0; })) {
                put64(uint64_t(at));
                ok = ok && std::fwrite(block.data(), 1, want, sink) == want;
            }
            next = at + kBlock;
        }
        next = std::max(next, hole);
    }
    ::close(fd);
    // pclose waits for sha256sum to end, so the answer is complete before it is read.
    const int status = ::pclose(sink);
    std::string digest;
    if (ok && status == 0) {
        FILE* in = std::fopen(outPath.c_str(), "r");
        if (in != nullptr) {
            char text[65] = {};
            if (std::fread(text, 1, 64, in) == 64) {
                digest = Digest(0, text);
            }
            std::fclose(in);
        }
    }
    ::unlink(outPath.c_str());
    return digest;
}

}  // namespace plat::testing
