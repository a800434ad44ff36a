// orvcdb's burn commands, over the exported session functions:
//
//   orvcdb burn DRIVE FILE [--sao] [--multi] [--iso-wrap NAME] [--test]
//               [--eject] [--track-only]
//   orvcdb burn-audio DRIVE TRACK... [--test] [--eject]
//
// burn writes FILE as one track: 2048-byte blocks, or, when its first block
// carries the CD sync pattern, raw blocks at once (with their sub-channel
// when it has one). --iso-wrap puts the file into a one-file ISO 9660 file
// system under NAME; --multi leaves the disc open for a further session;
// --track-only writes everything and leaves the disc's session open.
// burn-audio writes each TRACK (raw 16-bit stereo PCM at 44.1 kHz) as an
// audio track, at once, two seconds apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
#include "cdb/tools/orvcdb_commands.h"

namespace orvcdb {
namespace {

bool g_verbose = false;

int Printer(const char* text) {
    if (g_verbose) {
        std::fputs(text, stderr);
    }
    return 0;
}

int BurnUsage() {
    std::fprintf(stderr,
                 "usage: orvcdb burn DRIVE FILE [--sao] [--multi] [--iso-wrap NAME] [--test] "
                 "[--eject] [--track-only]\n");
    return 2;
}

int AudioUsage() {
    std::fprintf(stderr, "usage: orvcdb burn-audio DRIVE TRACK... [--test] [--eject]\n");
    return 2;
}

bool ParseDrive(const char* text, int* drive) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 41) {
        return false;
    }
    *drive = static_cast<int>(value);
    return true;
}

int Fail(const char* what, int status) {
    std::fprintf(stderr, "orvcdb: %s failed, status %d\n", what, status);
    return 1;
}

// A file opened for reading, closed at the end.
class Input {
public:
    explicit Input(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Input() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    bool Ok() const { return m_fd >= 0; }
    // The size of a regular file; -1 for anything else.
    long long Size() const {
        struct stat st = {};
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return -1;
        }
        return st.st_size;
    }
    // Up to `size` bytes; fewer only at the end of the file; -1 on error.
    long Read(unsigned char* buffer, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = read(m_fd, buffer + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return -1;
            }
            if (n == 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<long>(done);
    }

private:
    int m_fd;
};

// Ends an open session after a failure: the thread stops at its next step
// and the disc's session stays open.
int Cancel(const char* what, int status) {
    cdbAbort();
    cdbCloseSession();
    return Fail(what, status);
}

// Sends a file's blocks in pieces of whole blocks, the last one filled up
// with zeros; 0, or the failing status (-1 for a read error).
int SendFile(Input& input, long long size, unsigned int blockSize) {
    const unsigned int piece = Ccdb_Core::kMaxPiece / blockSize * blockSize;
    std::vector<unsigned char> buffer(piece);
    long long left = size;
    while (left > 0) {
        const size_t want = left < piece ? static_cast<size_t>(left) : piece;
        const long got = input.Read(buffer.data(), want);
        if (got != static_cast<long>(want)) {
            return -1;
        }
        size_t bytes = (want + blockSize - 1) / blockSize * blockSize;
        std::memset(buffer.data() + want, 0, bytes - want);
        const int status = cdbWrite(buffer.data(), static_cast<int>(bytes));
        if (status != 0) {
            return status;
        }
        left -= static_cast<long long>(want);
    }
    return 0;
}

// Whether the medium has room for `blocks` more, asked before anything is
// sent to the drive, so that a refusal changes nothing on it. 0 when it
// may go on.
int CheckMedium(int drive, long long blocks) {
    _CDB_MEDIA_INFO info = {};
    int status = g__PCcdb_Core
                     ? g__PCcdb_Core->GetMediaInfo(static_cast<unsigned char>(drive), &info)
                     : CDB_WRONG_STATE;
    if (status != 0) {
        // A medium that does not say (an unformatted rewritable one) is left
        // to the session's own checks.
        return 0;
    }
    if (!info.blank && !info.appendable && info.discType != CDB_DISC_DVDPLUSRW &&
        info.discType != CDB_DISC_DVDRAM && info.discType != CDB_DISC_BDRE) {
        std::fprintf(stderr, "orvcdb: the disc in drive %d is closed\n", drive);
        return Fail("burn", CDB_WRONG_STATE);
    }
    if (info.lastPossibleLeadOut > 0) {
        const long long used = info.blank ? 0 : info.usedBlocks;
        if (blocks > static_cast<long long>(info.lastPossibleLeadOut) - used) {
            std::fprintf(stderr, "orvcdb: %lld blocks do not fit on the medium\n", blocks);
            return Fail("burn", CDB_FILE_TOO_LARGE);
        }
    }
    return 0;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int Burn(int argc, char** argv) {
    int drive = 0;
    std::string file;
    std::string wrapName;
    int flags = 0;
    bool trackOnly = false;
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sao") {
            flags |= 0x1;
        } else if (a == "--multi") {
            flags |= 0x4;
        } else if (a == "--test") {
            flags |= 0x2;
        } else if (a == "--eject") {
            flags |= 0x100;
        } else if (a == "--track-only") {
            trackOnly = true;
        } else if (a == "--iso-wrap") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return BurnUsage();
            }
            flags |= 0x8;
            wrapName = argv[++i];
        } else if (a == "--verbose") {
            g_verbose = true;
        } else if (a.rfind("--", 0) == 0) {
            return BurnUsage();
        } else {
            words.push_back(a);
        }
    }
    if (words.size() != 2 || !ParseDrive(words[0].c_str(), &drive)) {
        return BurnUsage();
    }
    file = words[1];
    Input input(file);
    const long long size = input.Ok() ? input.Size() : -1;
    if (size < 0) {
        std::fprintf(stderr, "orvcdb: cannot read %s\n", file.c_str());
        return 1;
    }
    Library library(Printer);
    if (library.Status() != 0) {
        return Fail("starting the library", library.Status());
    }

    // A raw image is burnt raw and at once; a file too short for the probe
    // is plain data.
    _CDB_FILE_INFO info = {};
    unsigned int blockSize = 2048;
    int dataMode = 1;
    int status = cdbGetFileInfo(const_cast<char*>(file.c_str()), &info);
    if (status == 0 && info.modeFlags != 0) {
        if (flags & 0x8) {
            std::fprintf(stderr, "orvcdb: a raw image cannot be wrapped\n");
            return Fail("burn", CDB_INVALID);
        }
        flags |= static_cast<int>(info.modeFlags);
        blockSize = info.blockSize;
        dataMode = info.dataMode;
        if (size % blockSize != 0) {
            std::fprintf(stderr, "orvcdb: %s is not a whole number of %u-byte blocks\n",
                         file.c_str(), blockSize);
            return Fail("burn", CDB_INVALID);
        }
    } else if (status != 0 && status != CDB_SHORT_IO) {
        return Fail("reading the file", status);
    }
    const long long blocks = (size + blockSize - 1) / blockSize;
    if (blocks > 0x7FFFFFFF - 21) {
        return Fail("burn", CDB_FILE_TOO_LARGE);
    }
    if (int refused = CheckMedium(drive, blocks + ((flags & 0x8) ? 21 : 0))) {
        return refused;
    }

    status = cdbOpenSession(drive, flags, dataMode);
    if (status != 0) {
        return Fail("opening the session", status);
    }
    std::string name = (flags & 0x8) ? wrapName : BaseName(file);
    status = cdbCreateFile(name.data(), static_cast<int>(blocks));
    if (status != 0) {
        return Cancel("announcing the file", status);
    }
    status = SendFile(input, size, blockSize);
    if (status != 0) {
        return Cancel(status < 0 ? "reading the file" : "writing",
                      status < 0 ? CDB_SHORT_IO : status);
    }
    status = cdbCloseFile();
    if (status == 0) {
        status = trackOnly ? cdbCloseTrack() : cdbCloseSession();
    } else {
        cdbAbort();
        cdbCloseSession();
    }
    if (status != 0) {
        return Fail("burn", status);
    }
    std::printf("burnt %lld blocks of %u bytes to drive %d\n", blocks, blockSize, drive);
    return 0;
}

int BurnAudio(int argc, char** argv) {
    int drive = 0;
    int flags = 0x1;
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--test") {
            flags |= 0x2;
        } else if (a == "--eject") {
            flags |= 0x100;
        } else if (a == "--verbose") {
            g_verbose = true;
        } else if (a.rfind("--", 0) == 0) {
            return AudioUsage();
        } else {
            words.push_back(a);
        }
    }
    if (words.size() < 2 || !ParseDrive(words[0].c_str(), &drive)) {
        return AudioUsage();
    }
    const std::vector<std::string> tracks(words.begin() + 1, words.end());
    if (tracks.size() > 99) {
        std::fprintf(stderr, "orvcdb: a disc holds 99 tracks at most\n");
        return Fail("burn-audio", CDB_INVALID);
    }
    std::vector<int> lengths;
    long long total = 0;
    for (const std::string& t : tracks) {
        Input input(t);
        const long long size = input.Ok() ? input.Size() : -1;
        if (size <= 0) {
            std::fprintf(stderr, "orvcdb: cannot read %s, or it is empty\n", t.c_str());
            return 1;
        }
        const long long blocks = (size + 2351) / 2352;
        if (blocks > 0x7FFFFFFF) {
            return Fail("burn-audio", CDB_FILE_TOO_LARGE);
        }
        lengths.push_back(static_cast<int>(blocks));
        total += blocks + (lengths.size() > 1 ? 150 : 0);
    }
    Library library(Printer);
    if (library.Status() != 0) {
        return Fail("starting the library", library.Status());
    }
    if (int refused = CheckMedium(drive, total)) {
        return refused;
    }
    int status = cdbOpenSession(drive, flags, 0);
    if (status != 0) {
        return Fail("opening the session", status);
    }
    char name[] = "AUDIO";
    status = cdbCreateTracksFile(name, lengths.data(), static_cast<int>(lengths.size()));
    if (status != 0) {
        return Cancel("announcing the tracks", status);
    }
    for (const std::string& t : tracks) {
        Input input(t);
        const long long size = input.Ok() ? input.Size() : -1;
        status = size > 0 ? SendFile(input, size, 2352) : -1;
        if (status != 0) {
            return Cancel(status < 0 ? "reading a track" : "writing",
                          status < 0 ? CDB_SHORT_IO : status);
        }
    }
    status = cdbCloseFile();
    if (status == 0) {
        status = cdbCloseSession();
    } else {
        cdbAbort();
        cdbCloseSession();
    }
    if (status != 0) {
        return Fail("burn-audio", status);
    }
    std::printf("burnt %zu audio tracks to drive %d\n", tracks.size(), drive);
    return 0;
}

}  // namespace orvcdb
