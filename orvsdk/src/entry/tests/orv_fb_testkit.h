// What the tests of orv_fb share: the source tree they back up, runs of the
// tool, and the checks of a restored tree against its source (diff -r,
// SHA-256 and modification times by coreutils).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sha256.h"
#include "testing/tools.h"

namespace orvfbtest {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Fixed times of the source tree, well before any run.
inline constexpr int64_t kTreeTime = 1500000000;

// Runs orv_fb with `args` (already quoted); its exit status, stdout and
// stderr together in `output`.
inline int RunFb(const std::string& args, std::string* output = nullptr) {
    return RunShell(Quote(ORV_FB_TOOL) + " " + args, output);
}

inline void SetTime(const std::string& path, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void WriteBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = char(gen() & 0xFF);
    }
    return s;
}

// Text that compresses, so that blocks are small and many.
inline std::string TextBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    static const char kWords[][8] = {"alpha ", "beta ", "gamma\n", "delta ", "eps\n"};
    std::string s;
    while (s.size() < n) {
        s += kWords[gen() % 5];
    }
    s.resize(n);
    return s;
}

// The tree the tests back up: nested and empty folders, an empty file,
// files at the block size and one byte either side, 3 MiB of random data,
// names with spaces and non-ASCII characters. Every object gets a fixed
// modification time; folders last, as writing into them changes theirs.
inline void MakeTree(const std::string& root, bool big = true) {
    const std::vector<std::string> dirs = {
        "",           "empty_dir",    "nested",          "nested/a",
        "nested/a/b", "nested/a/b/c", "nested/a/empty2", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "with space"};
    for (const std::string& d : dirs) {
        fs::create_directories(root + "/" + d);
    }
    struct File {
        std::string name;
        std::string data;
    };
    std::vector<File> files = {
        {"empty.bin", ""},
        {"f61151.bin", RandomBytes(61151, 1)},
        {"f61152.bin", RandomBytes(61152, 2)},
        {"f61153.bin", RandomBytes(61153, 3)},
        {"text.txt", TextBytes(200000, 4)},
        {"nested/a/b/c/deep.txt", "deep\n"},
        {"\xC3\x9Cn\xC3\xAF"
         "c\xC3\xB8"
         "d\xC3\xA9 \xE2\x98\x83.txt",
         "unicode\n"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB",
         TextBytes(1000, 5)},
        {"with space/a file.txt", "spaced\n"},
    };
    if (big) {
        files.push_back({"random3m.bin", RandomBytes(3 << 20, 6)});
    }
    int64_t t = kTreeTime;
    for (const File& f : files) {
        WriteBytes(root + "/" + f.name, f.data);
        SetTime(root + "/" + f.name, t++);
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        SetTime(root + "/" + *it, t++);
    }
}

// Every object below `root`, relative, folders with a trailing "/":
// its kind, size, SHA-256 and modification time.
struct Entry {
    bool dir = false;
    uint64_t size = 0;
    std::string sha;
    int64_t mtime = 0;
    bool operator==(const Entry& o) const {
        return dir == o.dir && size == o.size && sha == o.sha && mtime == o.mtime;
    }
};

inline std::map<std::string, Entry> Snapshot(const std::string& root) {
    std::map<std::string, Entry> out;
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        Entry en;
        en.dir = S_ISDIR(st.st_mode);
        en.size = en.dir ? 0 : uint64_t(st.st_size);
        en.mtime = st.st_mtime;
        if (S_ISREG(st.st_mode)) {
            en.sha = plat::testing::Sha256Of(e.path().string());
        }
        out[en.dir ? rel + "/" : rel] = en;
    }
    return out;
}

inline std::string Describe(const std::map<std::string, Entry>& a) {
    std::string s;
    for (const auto& [k, v] : a) {
        s += k + " size " + std::to_string(v.size) + " mtime " + std::to_string(v.mtime) + " " +
             v.sha.substr(0, 12) + "\n";
    }
    return s;
}

// The restored copy of `source` below `target`: the whole stored path below
// the folder of POSIX objects.
inline std::string RestoredPath(const std::string& target, const std::string& source) {
    return target + "/unix_root" + source;
}

// diff -r of two trees, and their snapshots (kind, size, SHA-256 by
// sha256sum, modification time by stat -c %Y) equal.
inline void ExpectSameTree(const std::string& want, const std::string& got) {
    std::string diff;
    EXPECT_EQ(RunShell("diff -r " + Quote(want) + " " + Quote(got), &diff), 0) << diff;
    const auto a = Snapshot(want);
    const auto b = Snapshot(got);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "want:\n" << Describe(a) << "got:\n" << Describe(b);
    // The times once more through coreutils, for the record.
    std::string ta, tb;
    RunShellStdout("cd " + Quote(want) + " && find . -exec stat -c '%n %Y' {} + | sort", &ta);
    RunShellStdout("cd " + Quote(got) + " && find . -exec stat -c '%n %Y' {} + | sort", &tb);
    EXPECT_EQ(ta, tb);
}

// One line of `orv_fb ls`: attributes, size, data offset, stored size, path.
struct Listed {
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t stored = 0;
    std::string path;
};

inline std::vector<Listed> ParseLs(const std::string& out) {
    std::vector<Listed> rows;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        Listed r;
        size_t at = 0;
        std::vector<std::string> f;
        for (int i = 0; i < 4; ++i) {
            const size_t tab = line.find('\t', at);
            if (tab == std::string::npos) {
                break;
            }
            f.push_back(line.substr(at, tab - at));
            at = tab + 1;
        }
        if (f.size() != 4) {
            continue;
        }
        r.attributes = uint32_t(std::stoul(f[0], nullptr, 0));
        r.size = std::stoull(f[1]);
        r.offset = std::stoull(f[2]);
        r.stored = std::stoull(f[3]);
        r.path = line.substr(at);
        rows.push_back(r);
    }
    return rows;
}

inline std::string Join(std::initializer_list<std::string> words) {
    std::string s;
    for (const std::string& w : words) {
        s += " " + Quote(w);
    }
    return s;
}

// The reader. Commands:
//   first DATA PATH SOURCE: the first record of DATA is SOURCE's, stored at
//     PATH, and its first block inflates to SOURCE's first bytes;
//   header META [parent]: the metadata header's fields; "parent" expects a
//     parent reference;
//   join OUT VOLUME...: checks each volume's chunk header (number in order)
//     and writes their contents without the headers to OUT.
inline constexpr const char kReader[] = R"PY(
import struct, sys, zlib

SIGNATURE = bytes([0x30, 0x00, 0x73, 0x75, 0x2F, 0xCA, 0x6D, 0x42,
                   0xB4, 0xF9, 0x1F, 0x27, 0x6C, 0x7B, 0xAF, 0xA2])
RECORD = struct.Struct('<IQQQQQQIIIIQI')  # 80 bytes
assert RECORD.size == 80
BLOCK = struct.Struct('<HH')

def fail(msg):
    print('FAIL', msg)
    sys.exit(1)

def first(data_path, path, source):
    data = open(data_path, 'rb').read()
    src = open(source, 'rb').read()
    if data[:1] != b'*':
        fail('data file does not begin with *')
    (plen, offset, ctime, mtime, atime, size, csize, links, attrs, desc,
     rword, rquad, aclsize) = RECORD.unpack_from(data, 1)
    stored = data[81:81 + plen].decode('utf-8')
    if stored != path:
        fail('first path %r, expected %r' % (stored, path))
    if size != len(src):
        fail('data size %d, file has %d' % (size, len(src)))
    if attrs & 0x10:
        fail('first record is a folder')
    if offset != 81 + plen:
        fail('data offset %d, expected %d' % (offset, 81 + plen))
    slen, plain = BLOCK.unpack_from(data, offset)
    if plain != min(len(src), 61152) or slen > 61226:
        fail('block lengths %d %d' % (slen, plain))
    block = zlib.decompress(data[offset + 4:offset + 4 + slen])
    if block != src[:plain]:
        fail('first block does not inflate to the first bytes')
    print('OK', plen, slen, plain)

def header(meta_path, parent):
    meta = open(meta_path, 'rb').read()
    if len(meta) < 145:
        fail('metadata file of %d bytes' % len(meta))
    (hsize,) = struct.unpack_from('<I', meta, 0)
    if hsize != 145:
        fail('header size %d' % hsize)
    if meta[4:20] != SIGNATURE:
        fail('signature')
    (version,) = struct.unpack_from('<I', meta, 36)
    if version != 2:
        fail('version %d' % version)
    if meta[141:145] != b'--->':
        fail('end marker %r' % meta[141:145])
    if meta[28:36] != b'\xec' * 8:
        fail('filler %r' % meta[28:36])
    if meta[140] != 0:
        fail('open-for-writing flag set on disk')
    commit1, = struct.unpack_from('<Q', meta, 20)
    commit2, = struct.unpack_from('<Q', meta, 56)
    if commit1 != commit2 or commit1 < 116444736000000000:
        fail('commit times %d %d' % (commit1, commit2))
    pref, = struct.unpack_from('<Q', meta, 72)
    plen, = struct.unpack_from('<I', meta, 112)
    kind, = struct.unpack_from('<I', meta, 120)
    if parent:
        if pref != 145 or plen == 0 or kind != 2:
            fail('parent reference %d length %d kind %d' % (pref, plen, kind))
        print('PARENT', meta[145:145 + plen].decode('utf-8'))
    elif pref != 0 or plen != 0 or kind != 0:
        fail('unexpected parent reference %d length %d kind %d' % (pref, plen, kind))
    count, = struct.unpack_from('<I', meta, 136)
    tail, = struct.unpack_from('<I', meta, len(meta) - 4)
    if count != tail:
        fail('index count %d, the dump ends with %d' % (count, tail))
    print('OK', count)

def join(out_path, volumes):
    with open(out_path, 'wb') as out:
        for n, v in enumerate(volumes):
            b = open(v, 'rb').read()
            if b[:4] != b'splt':
                fail('%s does not begin with splt' % v)
            (number,) = struct.unpack_from('<i', b, 4)
            if number != n:
                fail('%s carries chunk number %d' % (v, number))
            out.write(b[8:])
    print('OK')

cmd = sys.argv[1]
if cmd == 'first':
    first(sys.argv[2], sys.argv[3], sys.argv[4])
elif cmd == 'header':
    header(sys.argv[2], len(sys.argv) > 3)
elif cmd == 'join':
    join(sys.argv[2], sys.argv[3:])
)PY";

// The reader as a file in `dir`; its path.
inline std::string WriteReader(const std::string& dir) {
    const std::string path = dir + "/reader.py";
    WriteBytes(path, kReader);
    return path;
}

}  // namespace orvfbtest
