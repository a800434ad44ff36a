/*
 * Supplies the parts that HFS+ tests share: block devices to read from, volumes to mount, and a
 * second opinion on their contents. MakeSourceTree writes a file tree with known digests,
 * MakeHfsImage packs it into an image, and the offset and length it reports are what a SliceDevice
 * needs to show just the volume. FormattedImage and WriteImage carry volumes between memory and
 * disk. ListImage, SevenZipSha and ReadersRefuse ask outside tools about an image. Tools spell
 * accented names differently, so listings are keyed by the reduced path from SkeletonPath, and a
 * lookup must reduce its path likewise.
 */
#include "hfs_testkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/unicode.h"
#include "hash/hash_factory.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/hfs/hfsnames.h"

namespace hfs_test {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

SliceDevice::SliceDevice(const std::string& path, uint64_t offset, uint64_t length)
    : m_fd(::open(path.c_str(), O_RDONLY)), m_offset(offset), m_length(length) {}

// Members are initialised in the order the class declares them, so m_length has to be declared
// ahead of m_bytes; otherwise the size would be taken after the move.
SliceDevice::SliceDevice(std::vector<uint8_t> bytes)
    : m_length(bytes.size()), m_bytes(std::move(bytes)) {}

SliceDevice::~SliceDevice() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Refused, yet counted: a caller that swallows the error still leaves its attempt visible in
// writes.
api::Result SliceDevice::DiscardRange(const uint64_t&, const uint64_t&) {
    ++writes;
    return api::kErrNotSupported;
}

api::Result SliceDevice::ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) {
    ++reads;
    // Comparing with m_length - offset avoids the wrap that offset + length could suffer, and the
    // test before it keeps the subtraction from going below zero. On a 4096-byte device, offset
    // 4000 with length 96 passes and length 97 fails.
    if (buffer == nullptr || offset > m_length || length > m_length - offset) {
        return api::kErrRead;
    }
    if (m_fd < 0) {
        std::memcpy(buffer, m_bytes.data() + offset, length);
        return api::kOk;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    uint64_t at = m_offset + offset;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A return
    // of 0 means the file ends inside the slice, which counts as a read error.
    while (length > 0) {
        const ssize_t n = ::pread(m_fd, p, length, off_t(at));
        if (n <= 0) {
            return api::kErrRead;
        }
        p += n;
        at += uint64_t(n);
        length -= size_t(n);
    }
    return api::kOk;
}

api::Result SliceDevice::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    ++writes;
    return api::kErrWrite;
}

api::Result SliceDevice::IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    return api::kErrNotSupported;
}

namespace {

// Fills the string from a linear congruential generator, so one seed gives the same bytes on every
// run. The byte comes from bits 16 to 23 because the low bits of such a generator repeat after
// very short periods.
void Pattern(std::string* s, size_t n, uint32_t seed) {
    s->resize(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        (*s)[i] = char(x >> 16);
    }
}

bool WriteAll(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so that it runs even after a short write. It also
    // flushes the buffer, so a full disk may show up only here.
    return std::fclose(f) == 0 && ok;
}

const char* const kWords[] = {
    "café",    "Ärger",   "naïve",  "Ελληνικά", "άλφα",     "Привет",   "ёжик",
    "Հայերեն", "ქართული", "ＡＢＣ", "한국어",   "ひらがな", "カタカナ", "中文",
    "漢字",    "a:b",     "Zürich", "ｶﾀｶﾅ",     "Ωmega",    "plain",    "Español",
};

}  // namespace

// Returns the regular files in the order they were made, with paths relative to root; the symbolic
// link is not among them. The root must already exist, and files must be at least 1 because the
// link points at the first entry.
std::vector<SourceFile> MakeSourceTree(const std::string& root, uint32_t files, bool large) {
    std::vector<SourceFile> out;
    const uint32_t words = sizeof(kWords) / sizeof(kWords[0]);
    std::vector<std::string> dirs = {""};
    for (uint32_t d = 0; d < 40; ++d) {
        // The division comes first, so each directory takes up to three children: d 0 to 2 land in
        // the root, d 3 to 5 in dirs[1]. The index stays below the current size, so the parent was
        // made earlier. Directory 39 sits in 12, which sits in 3, which sits in 0: four levels.
        const std::string parent = dirs[d / 3 % dirs.size()];
        // With 21 words, (d * 7) % 21 is 0, 7 or 14, so the number after "_d" is what keeps
        // sibling names apart. The closing slash lets file names be appended directly.
        const std::string dir =
            parent + std::string(kWords[(d * 7) % words]) + "_d" + std::to_string(d) + "/";
        ::mkdir((root + "/" + dir).c_str(), 0755);
        dirs.push_back(dir);
    }
    std::string data;
    for (uint32_t i = 0; i < files; ++i) {
        const std::string path = dirs[i % dirs.size()] + kWords[i % words] + "_" +
                                 std::to_string(i) + (i % 3 == 0 ? ".txt" : "");
        size_t size = 0;
        // Every fifth file starts out empty; others get a scattered size, such as 23757 % 20000 =
        // 3757 for i = 3.
        if (i % 5 != 0) {
            size = (i * 7919u) % 20000u;
        }
        // This overrides the size chosen above, even an empty one: i = 195 is a multiple of five
        // but gets 2048 * 4 = 8192 bytes.
        if (i % 97 == 1) {
            size = 2048 * (1 + i % 4);  // whole blocks
        }
        Pattern(&data, size, i);
        WriteAll(root + "/" + path, data);
        out.push_back({path, size, ""});
    }
    // A symbolic link, which HFS+ keeps as a file whose data is the target.
    ::symlink(out.front().path.c_str(), (root + "/symbolic link").c_str());
    if (large) {
        // Large files with holes: pattern at both ends, zeros between.
        const struct {
            const char* name;
            uint64_t size;
        } big[] = {{"big/fifty.bin", 50ull << 20},
                   {"big/Большой_12.bin", 12ull << 20},
                   {"big/中_9.bin", (9ull << 20) + 123}};
        ::mkdir((root + "/big").c_str(), 0755);
        for (uint32_t k = 0; k < 3; ++k) {
            const std::string path = root + "/" + big[k].name;
            Pattern(&data, 1 << 20, 1000 + k);
            WriteAll(path, data);
            // "r+b" keeps the first MiB just written, where "wb" would cut it off. Seeking past
            // the end and writing leaves a gap that reads as zeros: fifty.bin has pattern up to 1
            // MiB, zeros up to 49.5 MiB, then 512 KiB of pattern ending exactly at its stated
            // size.
            FILE* f = std::fopen(path.c_str(), "r+b");
            std::fseek(f, long(big[k].size - (1 << 19)), SEEK_SET);
            std::fwrite(data.data(), 1, 1 << 19, f);
            std::fclose(f);
            out.push_back({big[k].name, big[k].size, ""});
        }
    }
    // Digests by sha256sum, all in one run.
    std::string listing;
    RunShellStdout("cd " + Quote(root) + " && find . -type f -print0 | xargs -0 sha256sum",
                   &listing);
    std::map<std::string, std::string> sums;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // 64 digits, two separator characters and "./" put the path at index 68. The length test
        // keeps substr from starting beyond the end of the line.
        if (line.size() > 67) {
            sums[line.substr(66 + 2)] = line.substr(0, 64);  // "<sum>  ./path"
        }
    }
    for (SourceFile& f : out) {
        // A path that sha256sum did not list ends up with an empty digest.
        f.sha256 = sums[f.path];
    }
    return out;
}

// Finds the HFS+ partition inside the hybrid image that xorriso writes and reports its place in
// bytes. The first matching row wins.
bool MakeHfsImage(const std::string& source, const std::string& image, uint64_t* offset,
                  uint64_t* length, std::string* message) {
    std::string output;
    if (RunShell("xorriso -as mkisofs -hfsplus -V HFSTEST -o " + Quote(image) + " " + Quote(source),
                 &output) != 0) {
        *message = "xorriso failed: " + output;
        return false;
    }
    if (RunShellStdout("mmls " + Quote(image), &output) != 0) {
        *message = "mmls failed";
        return false;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Apple_HFS") == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string slot;
        std::string what;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t count = 0;
        // The row counts in 512-byte sectors, zero-padded but read as decimal. A start of 64 and a
        // count of 100 give offset 32768 and length 51200.
        fields >> slot >> what >> start >> end >> count;
        *offset = start * 512;
        *length = count * 512;
        return count != 0;
    }
    *message = "no Apple_HFS partition";
    return false;
}

// Reduces a name to base characters so that composed and decomposed spellings compare equal: once
// é comes apart as e and U+0301, the mark is dropped and "café" becomes "cafe". Names differing
// only in marks therefore share a skeleton. Text that cannot be converted, or needs over 1024
// units, comes back unchanged.
std::string Skeleton(const std::string& utf8) {
    uint16_t units[1024];
    uint64_t n = 0;
    if (core::Utf8ToUtf16(utf8.data(), utf8.size(), units, &n, 1024) != api::kOk) {
        return utf8;
    }
    std::u16string out;
    for (uint64_t i = 0; i < n; ++i) {
        uint16_t parts[8];
        uint32_t count = 0;
        VOZD::UnicodeToHfs(&units[i], 1, parts, &count, 8);
        for (uint32_t k = 0; k < count && k < 8; ++k) {
            // HFS+ stores a POSIX colon as a slash, so both are brought to the colon: "a/b" and
            // "a:b" give the same result.
            const uint16_t c = parts[k] == '/' ? ':' : parts[k];
            if (!core::UnicodeNormalization::UnicodeCombinable(c)) {
                out.push_back(char16_t(c));
            }
        }
    }
    char bytes[4096];
    uint64_t m = 0;
    core::Utf16ToUtf8(reinterpret_cast<const uint16_t*>(out.data()), out.size(), bytes, &m,
                      sizeof(bytes));
    return std::string(bytes, size_t(m));
}

// Reads the block list from istat output as inclusive ranges: "12 20-27" gives {12,12} and
// {20,27}. Without the heading the result is empty; a word that does not start with a number makes
// stoul throw.
std::vector<std::pair<uint32_t, uint32_t>> IstatBlocks(const std::string& text) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const size_t at = text.find("Data Fork Blocks:");
    if (at == std::string::npos) {
        return out;
    }
    // The heading is 17 characters long. If no blank line follows, find returns npos, the count
    // becomes huge, and substr simply takes the rest.
    std::istringstream words(text.substr(at + 17, text.find("\n\n", at) - at - 17));
    std::string word;
    while (words >> word) {
        const size_t dash = word.find('-');
        if (dash == std::string::npos) {
            const uint32_t b = uint32_t(std::stoul(word));
            out.push_back({b, b});
        } else {
            out.push_back({uint32_t(std::stoul(word.substr(0, dash))),
                           uint32_t(std::stoul(word.substr(dash + 1)))});
        }
    }
    return out;
}

// Decodes a count, a first virtual block, then pairs of next virtual block and disk block. Each
// run's length is the difference between neighbouring virtual blocks: from 0, pairs (4,100) and
// (6,200) give {100,103} and {200,201}. These are inclusive like those of IstatBlocks, so the two
// can be compared directly.
std::vector<std::pair<uint32_t, uint32_t>> Extents(const uint8_t* out) {
    uint32_t count = 0;
    uint32_t vbn = 0;
    std::memcpy(&count, out, 4);
    std::memcpy(&vbn, out + 4, 4);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t next = 0;
        uint32_t lcn = 0;
        std::memcpy(&next, out + 8 + 8 * i, 4);
        std::memcpy(&lcn, out + 12 + 8 * i, 4);
        ranges.push_back({lcn, lcn + (next - vbn) - 1});
        vbn = next;
    }
    return ranges;
}

// Returns lower-case hex, or an empty string if no provider can be made for the algorithm. The
// cached providers are shared without a lock, so calls must come from one thread at a time.
std::string HexDigest(uint32_t algorithm, const std::string& data) {
    // One factory for the whole run: tests digest many thousand files.
    static testing_services::EngineServices* svc = new testing_services::EngineServices;
    static api::IHashFactory* factory = [] {
        api::IHashFactory* f = nullptr;
        auto* full = dynamic_cast<api::IMemoryManager*>(svc->mm);
        return hash::CreateHashFactory(nullptr, full, &f) == api::kOk ? f : nullptr;
    }();
    static std::map<uint32_t, api::IHash*>* providers = new std::map<uint32_t, api::IHash*>;
    // A reference into the map, so CreateProvider stores its result straight in the cache.
    // Resetting it to null on failure makes the next call try again.
    api::IHash*& h = (*providers)[algorithm];
    if (h == nullptr &&
        (factory == nullptr || factory->CreateProvider(algorithm, &h) != api::kOk)) {
        h = nullptr;
        return {};
    }
    // The provider still holds the state of its previous digest, so it must be reset before new
    // data goes in.
    h->ReInit();
    if (!data.empty()) {
        h->AddData(data.data(), data.size());
    }
    uint8_t digest[64] = {};
    h->GetHash(digest);
    const uint32_t n = std::min<uint32_t>(h->GetKeySize(), sizeof(digest));
    std::string hex;
    char two[3];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

bool WriteImage(const std::vector<uint8_t>& image, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    // Sets the full length first, so zero chunks skipped below remain holes that read as zeros.
    // This relies on O_TRUNC: without it, old contents would show through the gaps. An image of
    // 150000 bytes is handled as 65536, 65536 and 18928.
    bool ok = ::ftruncate(fd, off_t(image.size())) == 0;
    const size_t chunk = 65536;
    static const std::vector<uint8_t> zeros(chunk, 0);
    for (size_t at = 0; ok && at < image.size(); at += chunk) {
        const size_t n = std::min(chunk, image.size() - at);
        if (std::memcmp(image.data() + at, zeros.data(), n) != 0) {
            ok = ::pwrite(fd, image.data() + at, n, off_t(at)) == ssize_t(n);
        }
    }
    return ::close(fd) == 0 && ok;
}

// The arguments go to the shell as they are, so callers must quote paths themselves. 127 is the
// shell's own status for a command not found.
int RunVozdfs(const std::string& args, std::string* out) {
#ifdef VOZDFS_PATH
    return RunShell(Quote(VOZDFS_PATH) + " " + args, out);
#else
    if (out != nullptr) {
        *out = "vozdfs is not built";
    }
    return 127;
#endif
}

// Returns an empty vector if formatting fails or the file holds fewer than size bytes. The format
// command has to create the file itself.
std::vector<uint8_t> FormattedImage(uint64_t size, const std::string& options) {
    plat::testing::TempDir dir;
    const std::string file = dir / "f.img";
    if (RunVozdfs("format " + Quote(file) + " " + std::to_string(size) + " " + options) != 0) {
        return {};
    }
    std::vector<uint8_t> image(size);
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr || std::fread(image.data(), 1, image.size(), f) != image.size()) {
        image.clear();
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return image;
}

// An empty result means every reader accepted the volume; otherwise it names the first that did
// not, with its output. Where a needed phrase is given, exit status 0 alone is not enough.
std::string ReadersRefuse(const std::string& image) {
    const std::string q = Quote(image);
    const struct {
        const char* what;
        std::string command;
        const char* needs;
    } readers[] = {
        {"fsstat", "fsstat " + q, "File System Type: HFS"},
        {"fls", "fls -r -p " + q + " >/dev/null", nullptr},
        {"fshfsinfo", "fshfsinfo -H -B /dev/null -d " + q + " >/dev/null", nullptr},
        {"7zz t", "7zz t " + q, "Everything is Ok"},
    };
    for (const auto& r : readers) {
        std::string out;
        if (RunShell(r.command, &out) != 0 ||
            (r.needs != nullptr && out.find(r.needs) == std::string::npos)) {
            return std::string(r.what) + " refuses the volume:\n" + out;
        }
    }
    return {};
}

std::string SkeletonPath(const std::string& path) {
    std::string out;
    size_t from = 0;
    // The path is split before Skeleton sees it, since Skeleton would turn separators into colons.
    // Using <= gives one more, empty part after a trailing slash, so "a/" keeps its slash; the
    // from != 0 test likewise keeps a leading one.
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (!out.empty() || from != 0) {
            out += '/';
        }
        out += Skeleton(path.substr(from, slash - from));
        from = slash + 1;
    }
    return out;
}

// fls decides which entries exist; the bodyfile only adds digests and link targets to them. It is
// written next to the image, so that directory must be writable and two calls on one image must
// not overlap.
std::map<std::string, ListedEntry> ListImage(const std::string& image) {
    std::map<std::string, ListedEntry> out;
    std::string text;
    RunShellStdout("fls -r -p " + Quote(image), &text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "r/r 34:\tpath", "l/l 26:\tpath"; deleted entries carry a '*'.
        const size_t space = line.find(' ');
        const size_t tab = line.find(":\t");
        // Only a star before the tab marks a deleted entry; one inside the name comes later, and
        // npos is never below tab.
        if (line.size() < 4 || space == std::string::npos || tab == std::string::npos ||
            line.find('*') < tab) {
            continue;
        }
        ListedEntry& e = out[SkeletonPath(line.substr(tab + 2))];
        e.kind = line[2];
        // For "r/r 34:" the space is at 3 and the colon at 6, so two characters from index 4 give
        // "34".
        e.inode = line.substr(space + 1, tab - space - 1);
    }
    // The bodyfile: "md5|/path|inode|mode|..."; a link's path ends " -> target".
    const std::string body = image + ".body";
    RunShell("fshfsinfo -H -B " + Quote(body) + " -d " + Quote(image) + " >/dev/null 2>&1");
    std::ifstream in(body);
    for (std::string line; std::getline(in, line);) {
        const size_t bar = line.find('|');
        const size_t next = line.find('|', bar + 1);
        if (bar == std::string::npos || next == std::string::npos || line[bar + 1] != '/') {
            continue;
        }
        std::string path = line.substr(bar + 2, next - bar - 2);
        std::string target;
        const size_t arrow = path.find(" -> ");
        if (arrow != std::string::npos) {
            target = path.substr(arrow + 4);
            path.resize(arrow);
        }
        // find rather than operator[], so a path known only to the bodyfile adds no entry.
        const auto it = out.find(SkeletonPath(path));
        if (it != out.end()) {
            it->second.md5 = line.substr(0, bar);
            it->second.target = target;
        }
    }
    in.close();
    ::unlink(body.c_str());
    return out;
}

// Extracts with 7zz and maps each regular file's reduced path to its SHA-256. The scratch
// directory is deleted both before and after, so it must hold nothing of value. If extraction
// yields nothing, -r stops xargs from hashing empty input and the map is empty.
std::map<std::string, std::string> SevenZipSha(const std::string& image,
                                               const std::string& scratch) {
    std::map<std::string, std::string> out;
    RunShell("rm -rf " + Quote(scratch) + " && mkdir -p " + Quote(scratch) +
             " && 7zz x -y -snld -o" + Quote(scratch) + " " + Quote(image) + " >/dev/null");
    std::string text;
    // Below the one folder named after the volume.
    RunShellStdout("cd " + Quote(scratch) + "/* && find . -type f -print0 | xargs -0 -r sha256sum",
                   &text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 68) {
            out[SkeletonPath(line.substr(68))] = line.substr(0, 64);  // "<sum>  ./path"
        }
    }
    RunShell("rm -rf " + Quote(scratch));
    return out;
}

// Hashes the file as ReadChunks delivers it, without holding it whole. Check the result first:
// after a failed read, sha and size cover only the bytes that arrived, and if the hash setup fails
// neither is written.
api::Result Volume::ReadSha(const std::string& path, std::string* sha, uint64_t* size) {
    api::IHashFactory* factory = nullptr;
    auto* full = dynamic_cast<api::IMemoryManager*>(svc.mm);
    api::Result r = hash::CreateHashFactory(nullptr, full, &factory);
    if (r != api::kOk) {
        return r;
    }
    api::IHash* h = nullptr;
    r = factory->CreateProvider(api::kHashSha256, &h);
    if (r != api::kOk) {
        factory->Destroy();
        return r;
    }
    *size = 0;
    r = ReadChunks(path, [&](const char* bytes, size_t n) {
        h->AddData(bytes, n);
        *size += n;
    });
    uint8_t digest[32];
    h->GetHash(digest);
    char hex[65];
    for (int i = 0; i < 32; ++i) {
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands at index 64, hence 65 characters.
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    *sha = std::string(hex, 64);
    h->Destroy();
    factory->Destroy();
    return r;
}

}  // namespace hfs_test
