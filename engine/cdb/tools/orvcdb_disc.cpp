// orvcdb's disc commands: the table of contents, a track read into a file
// and the raw copy of a CD from one drive to another.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdb/src/cdb.h"
#include "cdb/tools/orvcdb_commands.h"

namespace orvcdb {

namespace {

// The layer's lines go to standard error only when asked for.
int QuietPrinter(const char* text) {
    // The variable is looked up for each line, and its presence alone counts, not its value.
    if (std::getenv("ORVCDB_VERBOSE") != nullptr) {
        std::fputs(text, stderr);
    }
    return 0;
}

// strtol alone would take "12x" as 12 and a word without digits as 0; the checks on end refuse
// both, and errno refuses a number too large for long. value is written only on success.
bool ParseNumber(const char* text, int low, int high, int* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

int Failed(const char* what, int status) {
    std::fprintf(stderr, "orvcdb: %s failed (status %d)\n", what, status);
    return 1;
}

int DiscUsage(const char* text) {
    std::fprintf(stderr, "usage: orvcdb %s\n", text);
    return 2;
}

// One write may take fewer bytes than offered, so the loop moves on by what was taken until
// nothing is left. When errno is 0 the result is 5, so a failure cannot come back as 0.
int Write(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return errno ? errno : 5;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int Toc(int argc, char** argv) {
    int drive = 0;
    if (argc != 1 || !ParseNumber(argv[0], 1, 255, &drive)) {
        return DiscUsage("toc DRIVE");
    }
    Library library(QuietPrinter);
    if (library.Status() != 0) {
        return Failed("starting the CD/DVD layer", library.Status());
    }
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    const int status = cdbGetTOCInfo(drive, toc.get());
    if (status != 0) {
        return Failed("reading the table of contents", status);
    }
    std::printf("%s, %u session(s), %u track(s)\n", toc->dvd ? "DVD" : "CD", toc->sessionCount,
                toc->trackCount);
    // The second bound keeps the index below 100 whatever count the call gave.
    for (unsigned int i = 0; i < toc->trackCount && i < 100; ++i) {
        const _CDB_TOC_ENTRY& e = toc->entries[i];
        // start and end both belong to the track: start 0 and end 299 make 300 blocks.
        std::printf("track %2u session %u %s start %d end %d blocks %d block size %u\n",
                    e.trackNumber, e.session, e.audioTrack ? "audio" : "data ", e.start, e.end,
                    e.end - e.start + 1, e.blockSize);
    }
    return 0;
}

int ReadTrack(int argc, char** argv) {
    int drive = 0;
    int track = 0;
    if (argc != 3 || !ParseNumber(argv[0], 1, 255, &drive) ||
        !ParseNumber(argv[1], 1, 99, &track)) {
        return DiscUsage("read-track DRIVE TRACK OUT");
    }
    Library library(QuietPrinter);
    if (library.Status() != 0) {
        return Failed("starting the CD/DVD layer", library.Status());
    }
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    int status = cdbGetTOCInfo(drive, toc.get());
    if (status != 0) {
        return Failed("reading the table of contents", status);
    }
    // This comes before the open, which empties an existing file, so a track the disc lacks leaves
    // OUT as it was. It also keeps track - 1 below trackCount for the entry taken later.
    if (track > toc->trackCount) {
        std::fprintf(stderr, "orvcdb: the disc has %u track(s)\n", toc->trackCount);
        return Failed("reading the track", CDB_INVALID);
    }
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "orvcdb: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    const _CDB_TOC_ENTRY& e = toc->entries[track - 1];
    // Widened before the subtraction, so the sum is done in 64 bits.
    const long long length = static_cast<long long>(e.end) - e.start + 1;
    constexpr unsigned int kChunk = 300;
    std::vector<unsigned char> buffer(static_cast<size_t>(kChunk) * 2352);
    long long done = 0;
    // status holds the result of the read and then of the write to OUT, so a failure of either
    // ends the loop.
    while (status == 0 && done < length) {
        int offset = static_cast<int>(done);
        unsigned int count = kChunk;
        // count goes in as the 300 blocks the buffer has room for (705600 bytes) and is taken
        // afterwards as the number delivered.
        status = cdbReadTrack(drive, track, toc.get(), buffer.data(), &offset, &count, 4);
        if (status == 0 && count > 0) {
            status = Write(fd, buffer.data(), static_cast<size_t>(count) * 2352);
        }
        done += count;
        // With 700 blocks, the reads at 0 and 300 fill the buffer, and a count of 100 at 600 ends
        // the loop.
        if (count < kChunk) {
            break;
        }
    }
    // close can report a write error that came late, so it counts too, but an earlier failure
    // keeps its own status.
    if (::close(fd) != 0 && status == 0) {
        status = errno;
    }
    if (status != 0) {
        return Failed("reading the track", status);
    }
    return 0;
}

int CopyRaw(int argc, char** argv) {
    int source = 0;
    int destination = 0;
    bool sub = false;
    std::vector<const char*> rest;
    // --sub may stand anywhere; another word lands in rest, where an unknown option fails as a
    // number or as one word too many.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sub") == 0) {
            sub = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (rest.size() != 2 || !ParseNumber(rest[0], 1, 255, &source) ||
        !ParseNumber(rest[1], 1, 255, &destination)) {
        return DiscUsage("copy-raw SOURCE DEST [--sub]");
    }
    Library library(QuietPrinter);
    if (library.Status() != 0) {
        return Failed("starting the CD/DVD layer", library.Status());
    }
    const int status = cdbDiscCopyRaw(source, destination, sub ? 0x10 : 0, nullptr, nullptr, 0);
    if (status != 0) {
        return Failed("the raw copy", status);
    }
    return 0;
}

}  // namespace orvcdb
