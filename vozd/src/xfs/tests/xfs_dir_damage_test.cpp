// Damaged XFS volumes and directories over mkfs.xfs images: crafted and
// random damage in every directory shape fails with 0xA000101C or reads
// on without a bad access, holes and 8-byte short forms list as they
// should, volumes we must not read are refused, and nothing is written.
#include <gtest/gtest.h>

#include "vozd/src/xfs/tests/xfs_test_volume.h"

namespace {

[[maybe_unused]] Images* const kImages = RegisterImages(2);

// Damaged counts and offsets in directories fail with 0xA000101C, and
// only the damaged folder does; nothing is written (each change is put
// back after its case, and the image ends as it began).
TEST_P(XfsDamageTest, DamagedDirectoriesAreRefused) {
    NEED_TOOLS();
    const bool v5 = V5();
    const uint32_t header = v5 ? 64 : 16;
    const auto root = XfsDbList(Image(), "/");
    constexpr uint64_t kInode = ~uint64_t{0};
    constexpr uint64_t kIndex = 0x800000000ull / 4096;  // the node folder's index root
    constexpr uint64_t kEveryNodeEntry = ~uint64_t{0};  // the child of every entry
    const std::string twin = "/node/" + HashPair("e0000005").second;
    struct Case {
        const char* what;
        std::string dir;
        // Where and what to write: in the folder's inode, or in one of its
        // blocks by file block.
        uint64_t fileBlock;
        uint64_t offset;
        std::string bytes;
        // Which call must fail: a listing of the folder, or reading a file
        // looked up in it.
        std::string probe;
        bool v5Only;
    };
    const uint32_t core = v5 ? 176 : 100;
    const std::vector<Case> cases = {
        {"short-form count past the fork", "sf", kInode, core, std::string(1, char(200)), "ls /sf",
         false},
        {"8-byte count above the count", "sf", kInode, core + 1, std::string(1, char(9)), "ls /sf",
         false},
        {"leaf count of a single block past its start", "block", 0, 4096 - 8,
         std::string("\x00\x10\x00\x00", 4), "ls /block", false},
        {"free region of length 0", "block", 0, header, std::string("\xff\xff\x00\x00", 4),
         "ls /block", false},
        {"entry name running past the block", "leaf", 1, header + 8, "\xff", "ls /leaf", false},
        {"node entries pointing below the index", "node", kIndex, kEveryNodeEntry,
         std::string(4, '\0'), "cat " + twin, false},
        {"node entries pointing at their own node", "node", kIndex, kEveryNodeEntry,
         std::string("\x00\x80\x00\x00", 4), "cat " + twin, false},
        {"node count past the block", "node", kIndex, uint64_t{v5 ? 56u : 12u}, "\x7f\xff",
         "cat " + twin, false},
        {"data block bytes changed under its checksum", "block", 0, 200, "ZZ", "ls /block", true},
    };
    TempDir dir;
    const std::string image = Copy(dir);
    const std::string pristine = Sha256(image);
    for (const Case& c : cases) {
        if (c.v5Only && !v5) {
            continue;  // v4 blocks have no checksum
        }
        const uint64_t ino = root.at(c.dir);
        const uint64_t base =
            c.fileBlock == kInode ? InodeByte(image, ino) : FirstBlockByte(image, ino, c.fileBlock);
        ASSERT_NE(base, ~uint64_t{0}) << c.what;
        // What the case changes is put back after it.
        const uint32_t span = c.fileBlock == kInode ? 512 : 4096;
        const std::string saved = Peek(image, base, span);
        if (c.fileBlock == kIndex) {
            ASSERT_EQ(Peek(image, base + 8, 2), v5 ? "\x3e\xbe" : "\xfe\xbe") << c.what;
        }
        if (c.offset == kEveryNodeEntry) {
            const std::string count = Peek(image, base + (v5 ? 56 : 12), 2);
            const uint32_t n = uint32_t(uint8_t(count[0])) << 8 | uint8_t(count[1]);
            ASSERT_GT(n, 1u);
            for (uint32_t i = 0; i < n; ++i) {
                Poke(image, base + header + 8 * i + 4, c.bytes);
            }
        } else {
            Poke(image, base + c.offset, c.bytes);
        }
        if (v5 && !c.v5Only) {
            // Renew the checksum over the change, so that the structure is
            // what is judged.
            if (c.fileBlock == kInode) {
                std::string report;
                RunShell(kSbin + "xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'crc -r' " +
                             Quote(image) + " 2>&1",
                         &report);
                ASSERT_NE(report.find("(correct)"), std::string::npos) << c.what << ": " << report;
            } else {
                const size_t at = c.fileBlock == kIndex ? 12 : 4;
                std::string block = Peek(image, base, 4096);
                const uint32_t crc =
                    CXfsSuperBlock::CalculateCrc32c(block.data(), block.size(), at);
                const char le[4] = {char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
                Poke(image, base + at, std::string(le, 4));
            }
        }
        std::string out;
        std::string probe = c.probe;
        probe.insert(probe.find(' ') + 1, Quote(image) + " ");
        EXPECT_NE(Vozdfs(probe, &out), 0) << c.what;
        EXPECT_NE(out.find("0xA000101C"), std::string::npos) << c.what << ": " << out;
        const std::string other = c.dir == "block" ? "/sf/deeper" : "/block";
        EXPECT_EQ(Vozdfs("ls " + Quote(image) + " " + other, &out), 0) << c.what << ": " << out;
        Poke(image, base, saved);
    }
    EXPECT_EQ(Sha256(image), pristine);
}

// Random bytes written into the blocks of the block, leaf and node folders
// (on v5 with the block's checksum renewed, so that they reach the
// parsers): every listing and lookup ends, with an entry or an error code,
// without a bad access.
TEST_P(XfsDamageTest, RandomDamageEndsCleanly) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const auto root = XfsDbList(image, "/");
    std::vector<uint64_t> blocks;
    for (const char* d : {"block", "leaf", "node"}) {
        const auto b = DirBlocks(image, root.at(d));
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    ASSERT_GT(blocks.size(), 50u);
    std::vector<std::string> names;
    for (const char* d : {"leaf", "node"}) {
        for (const auto& [name, ino] : XfsDbList(image, std::string("/") + d)) {
            if (names.size() % 97 == 0 || names.size() < 30) {
                names.push_back(std::string(d) + "/" + name);
            }
        }
    }
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 150; ++round) {
        const uint64_t base = blocks[next() % blocks.size()];
        const std::string saved = Peek(image, base, 4096);
        std::string damaged = saved;
        const uint32_t changes = 1 + next() % 8;
        for (uint32_t i = 0; i < changes; ++i) {
            // Headers and tails hold the counts: hit them more often.
            const uint32_t where = next() % 3 == 0
                                       ? next() % 4096
                                       : (next() % 2 == 0 ? next() % 80 : 4096 - 1 - next() % 64);
            damaged[where] = char(next());
        }
        if (V5()) {
            // Data blocks keep their checksum at 4, index blocks at 12.
            const bool data = saved.compare(0, 2, "XD") == 0;
            const size_t at = data ? 4 : 12;
            const uint32_t crc =
                CXfsSuperBlock::CalculateCrc32c(damaged.data(), damaged.size(), at);
            for (int i = 0; i < 4; ++i) {
                damaged[at + size_t(i)] = char(crc >> (8 * i));
            }
        }
        Poke(image, base, damaged);
        {
            Mount m(image);
            ASSERT_EQ(m.rc, api::kOk);
            for (const char* d : {"block", "leaf", "node"}) {
                VOZD::CDir* folder = nullptr;
                if (m.Root()->OpenDir(VOZD::kNameUtf8, d, uint32_t(std::strlen(d)), &folder) !=
                    api::kOk) {
                    continue;
                }
                VOZD::CEntryNumerator* cursor = nullptr;
                if (folder->StartFind(&cursor, 0) == api::kOk) {
                    FileInfo info{};
                    uint32_t n = 0;
                    while (folder->FindNext(cursor, &info) == api::kOk && n < 100000) {
                        ++n;
                    }
                    EXPECT_LT(n, 100000u);
                    cursor->Destroy();
                }
                for (const std::string& path : names) {
                    const size_t slash = path.find('/');
                    if (path.compare(0, slash, d) != 0) {
                        continue;
                    }
                    FileInfo info{};
                    const std::string name = path.substr(slash + 1);
                    folder->GetFileInfo(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), &info);
                }
                folder->Destroy();
            }
        }
        Poke(image, base, saved);
    }
    // The short form: bytes of the folder's fork inside its inode.
    const uint64_t sf = InodeByte(image, root.at("sf"));
    const uint32_t core = V5() ? 176 : 100;
    for (int round = 0; round < 100; ++round) {
        const std::string saved = Peek(image, sf, 512);
        std::string damaged = saved;
        for (uint32_t i = 0, n = 1 + next() % 4; i < n; ++i) {
            damaged[core + next() % 80] = char(next());
        }
        if (V5()) {
            const uint32_t crc = CXfsSuperBlock::CalculateCrc32c(damaged.data(), 512, 100);
            for (int i = 0; i < 4; ++i) {
                damaged[100 + size_t(i)] = char(crc >> (8 * i));
            }
        }
        Poke(image, sf, damaged);
        {
            Mount m(image);
            ASSERT_EQ(m.rc, api::kOk);
            VOZD::CDir* folder = nullptr;
            if (m.Root()->OpenDir(VOZD::kNameUtf8, "sf", 2, &folder) == api::kOk) {
                VOZD::CEntryNumerator* cursor = nullptr;
                if (folder->StartFind(&cursor, 0) == api::kOk) {
                    FileInfo info{};
                    uint32_t listed = 0;
                    while (folder->FindNext(cursor, &info) == api::kOk && listed < 1000) {
                        ++listed;
                    }
                    EXPECT_LE(listed, 255u);
                    cursor->Destroy();
                }
                FileInfo info{};
                folder->GetFileInfo(VOZD::kNameUtf8, "f3", 2, &info);
                folder->Destroy();
            }
        }
        Poke(image, sf, saved);
    }
}

// A leaf folder whose data block 1 is cut out of its block map (a hole, as
// when a block's last entry is removed) lists the entries of the other
// blocks as xfs_db does; a name whose leaf entry points into the hole is
// damage.
TEST_P(XfsDamageTest, HoleInTheDataBlocks) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const uint64_t ino = XfsDbList(image, "/").at("leaf");
    const auto before = XfsDbList(image, "/leaf");
    const uint64_t at = InodeByte(image, ino);
    std::string inode = Peek(image, at, 512);
    const size_t fork = V5() ? 176 : 100;
    const uint8_t extents = uint8_t(inode[79]);
    ASSERT_GE(extents, 4);
    ASSERT_EQ(inode.substr(76, 3), std::string(3, '\0'));
    inode.erase(fork + 16, 16);
    inode.insert(fork + (extents - 1) * 16, std::string(16, '\0'));
    inode[79] = char(extents - 1);
    Poke(image, at, inode);
    if (V5()) {
        std::string report;
        RunShell(kSbin + "xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'crc -r' " +
                     Quote(image) + " 2>&1",
                 &report);
        ASSERT_NE(report.find("(correct)"), std::string::npos) << report;
    }
    const auto theirs = XfsDbList(image, "/leaf");
    ASSERT_LT(theirs.size(), before.size());
    ASSERT_GT(theirs.size(), 100u);
    int rc = 0;
    const auto ours = OurList(image, "/leaf", &rc);
    EXPECT_EQ(rc, 0);
    std::map<std::string, uint64_t> ids;
    for (const auto& [name, entry] : ours) {
        ids[name] = entry.second;
    }
    EXPECT_EQ(ids, theirs);
    std::string out;
    for (const auto& [name, number] : before) {
        if (theirs.count(name) == 0) {
            EXPECT_NE(Vozdfs("cat " + Quote(image) + " " + Quote("/leaf/" + name), &out), 0);
            EXPECT_NE(out.find("0xA000101C"), std::string::npos) << out;
            break;
        }
    }
    const std::string kept = theirs.rbegin()->first;
    EXPECT_EQ(Vozdfs("cat " + Quote(image) + " " + Quote("/leaf/" + kept), &out), 0) << out;
    EXPECT_EQ(out, Registered()->src->files.at("/leaf/" + kept));

    // A size that claims 30 GiB of data blocks: the walk skips the hole
    // in one step and lists the same.
    inode[56 + 3] = 0x07;
    inode[56 + 4] = char(0x80);
    Poke(image, at, inode);
    if (V5()) {
        RunShell(kSbin + "xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'crc -r' " +
                 Quote(image) + " >/dev/null 2>&1");
    }
    const auto wide = OurList(image, "/leaf", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(wide, ours);
}

// The short form with 8-byte inode numbers (as folders holding inodes
// above 2^32 store it): the same folder rewritten so lists and looks up
// the same entries.
TEST_P(XfsDamageTest, ShortFormWithEightByteNumbers) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const uint64_t ino = XfsDbList(image, "/").at("sf");
    const auto expected = XfsDbList(image, "/sf");
    const uint64_t at = InodeByte(image, ino);
    std::string inode = Peek(image, at, 512);
    const size_t fork = V5() ? 176 : 100;
    const uint64_t size = uint8_t(inode[63]);
    const std::string old = inode.substr(fork, size_t(size));
    const uint32_t count = uint8_t(old[0]);
    ASSERT_EQ(old[1], 0);
    ASSERT_EQ(count, expected.size());
    // With or without the file-type byte: the one whose entries fill the
    // fork exactly.
    auto walk = [&](uint32_t type, std::string* rewritten) {
        size_t p = 6;
        *rewritten = std::string(1, char(count)) + std::string(1, char(count)) +
                     std::string(4, '\0') + old.substr(2, 4);
        for (uint32_t i = 0; i < count; ++i) {
            if (p + 3 > old.size()) {
                return false;
            }
            const uint32_t length = uint8_t(old[p]);
            const size_t entry = 3 + length + type;
            if (p + entry + 4 > old.size()) {
                return false;
            }
            *rewritten += old.substr(p, entry) + std::string(4, '\0') + old.substr(p + entry, 4);
            p += entry + 4;
        }
        return p == old.size();
    };
    std::string rewritten;
    ASSERT_TRUE(walk(1, &rewritten) || walk(0, &rewritten));
    inode.replace(fork, rewritten.size(), rewritten);
    inode[63] = char(rewritten.size());
    if (V5()) {
        const uint32_t crc = CXfsSuperBlock::CalculateCrc32c(inode.data(), 512, 100);
        for (int i = 0; i < 4; ++i) {
            inode[100 + size_t(i)] = char(crc >> (8 * i));
        }
    }
    Poke(image, at, inode);
    int rc = 0;
    const auto ours = OurList(image, "/sf", &rc);
    EXPECT_EQ(rc, 0);
    std::map<std::string, uint64_t> ids;
    for (const auto& [name, entry] : ours) {
        ids[name] = entry.second;
    }
    EXPECT_EQ(ids, expected);
    std::string out;
    EXPECT_EQ(Vozdfs("cat " + Quote(image) + " /sf/f4", &out), 0) << out;
    EXPECT_EQ(out, Registered()->src->files.at("/sf/f4"));
    EXPECT_EQ(Vozdfs("ls " + Quote(image) + " /sf/deeper", &out), 0) << out;
}

// Entries of one hash that run on from one leaf into the next (made here
// by moving a leaf's last entry to the front of the leaf after it): a
// lookup of either name follows the leaves' chain and finds it.
TEST_P(XfsDamageTest, HashRunningIntoTheNextLeaf) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const uint64_t ino = XfsDbList(image, "/").at("node");
    const uint32_t header = V5() ? 64 : 16;
    const uint32_t countAt = V5() ? 56 : 12;
    const std::string leafMagic = V5() ? "\x3d\xff" : "\xd2\xff";
    auto be16 = [](const std::string& b, size_t at) {
        return uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]);
    };
    auto be32 = [&](const std::string& b, size_t at) {
        return be16(b, at) << 16 | be16(b, at + 2);
    };
    // File block -> byte offset of the folder's index blocks.
    std::map<uint64_t, uint64_t> index;
    std::istringstream lines(XfsDb(image, "-c 'inode " + std::to_string(ino) + "' -c bmap"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string data, offset, startblock, start, in, count;
        uint64_t at = 0, n = 0;
        if (f >> data >> offset >> at >> startblock >> start >> in >> count >> n &&
            at >= 0x800000000ull / 4096) {
            const uint64_t first =
                Converted(XfsDb(image, "-c 'convert fsblock " + start + " byte'"));
            for (uint64_t i = 0; i < n; ++i) {
                index[at + i] = first + i * 4096;
            }
        }
    }
    // A leaf whose last two entries share a hash, and the leaf after it.
    uint64_t from = 0, to = 0;
    std::string a, b;
    for (const auto& [block, byte] : index) {
        a = Peek(image, byte, 4096);
        const uint32_t n = be16(a, countAt);
        const uint64_t next = be32(a, 0);
        if (a.substr(8, 2) != leafMagic || n < 2 || index.count(next) == 0 ||
            be32(a, header + 8 * (n - 1)) != be32(a, header + 8 * (n - 2))) {
            continue;
        }
        b = Peek(image, index[next], 4096);
        if (be16(b, countAt) + 1 < (4096 - header) / 8) {
            from = byte;
            to = index[next];
            break;
        }
    }
    ASSERT_NE(from, 0u);
    const uint32_t n = be16(a, countAt);
    const uint32_t hash = be32(a, header + 8 * (n - 1));
    const std::string moved = a.substr(header + 8 * (n - 1), 8);
    a.replace(header + 8 * (n - 1), 8, std::string(8, '\0'));
    a[countAt] = char((n - 1) >> 8);
    a[countAt + 1] = char(n - 1);
    const uint32_t m = be16(b, countAt);
    b.insert(header, moved);
    b.erase(4096);
    b[countAt] = char((m + 1) >> 8);
    b[countAt + 1] = char(m + 1);
    for (std::string* block : {&a, &b}) {
        if (V5()) {
            const uint32_t crc = CXfsSuperBlock::CalculateCrc32c(block->data(), 4096, 12);
            for (int i = 0; i < 4; ++i) {
                (*block)[12 + size_t(i)] = char(crc >> (8 * i));
            }
        }
    }
    Poke(image, from, a);
    Poke(image, to, b);
    uint32_t found = 0;
    for (const auto& [path, data] : Registered()->src->files) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (path.rfind("/node/", 0) != 0 || VOZD::Xfs::NameHash(name.data(), name.size()) != hash) {
            continue;
        }
        std::string out;
        EXPECT_EQ(Vozdfs("cat " + Quote(image) + " " + Quote(path), &out), 0) << path << out;
        EXPECT_EQ(out, data) << path;
        ++found;
    }
    EXPECT_EQ(found, 2u);
}

// Writing entries answer not supported and the image stays as it was,
// through the facade and on a writable device.
TEST_P(XfsDamageTest, WritesAreNotSupported) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = Copy(dir);
    const std::string before = Sha256(image);
    {
        Mount m(image, false);
        ASSERT_EQ(m.rc, api::kOk);
        VOZD::CUnixDir* root = m.Root();
        VOZD::CDir* newDir = nullptr;
        VOZD::CFile* newFile = nullptr;
        uint64_t id = 0;
        EXPECT_EQ(root->CreateDir(VOZD::kNameUtf8, "new", 3, &newDir), api::kErrNotSupported);
        EXPECT_EQ(root->CreateFile(VOZD::kNameUtf8, "new", 3, &newFile), api::kErrNotSupported);
        EXPECT_EQ(root->CreateSymLink(VOZD::kNameUtf8, "new", 3, "big", 3, &id),
                  api::kErrNotSupported);
        EXPECT_EQ(root->Unlink(VOZD::kNameUtf8, "big", 3, nullptr), api::kErrNotSupported);
        EXPECT_EQ(root->Rename(VOZD::kNameUtf8, "big", 3, nullptr, root, "small", 5),
                  api::kErrNotSupported);
        FileInfo info{};
        EXPECT_EQ(root->SetFileInfo(VOZD::kNameUtf8, "big", 3, &info, ~0u), api::kErrNotSupported);
        EXPECT_EQ(root->SetObjectInfo(&info, ~0u), api::kErrNotSupported);
        EXPECT_EQ(root->SetEa("user.a", 6, "b", 1, 0), api::kErrNotSupported);
        VOZD::CFSObject* sub = nullptr;
        ASSERT_EQ(m.fs->OpenByID(m.Root()->GetObjectID(), &sub, false), api::kOk);
        EXPECT_EQ(sub->GetType(), VOZD::CFSObject::kDirectory);
        sub->Destroy();
    }
    for (const std::string args : {"mkdir IMG /new", "rm IMG /big", "write IMG /big 0",
                                   "mv IMG /big /b2", "ln IMG /big /b3", "label IMG x"}) {
        std::string cmd = args;
        cmd.replace(cmd.find("IMG"), 3, Quote(image));
        std::string out;
        EXPECT_NE(RunShellStdout("echo data | " + Quote(kVozdfs) + " " + cmd + " 2>&1", &out), 0)
            << args;
        EXPECT_TRUE(out.find("0xA0001024") != std::string::npos ||
                    out.find("0xA0001020") != std::string::npos)
            << args << ": " << out;
    }
    EXPECT_EQ(Sha256(image), before);
}

// A volume with Debian's defaults (bigtime) is refused with the feature
// named, and the image stays as it was.
TEST(XfsRefusals, DebianDefaultVolume) {
    NEED_TOOLS();
    TempDir dir;
    {
        const std::string image = dir / "default.img";
        RunShell("truncate -s 300M " + Quote(image));
        ASSERT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + Quote(image) + " 2>&1"), 0);
        ASSERT_NE(XfsDb(image, "-c 'version'").find("BIGTIME"), std::string::npos);
        const std::string before = Sha256(image);
        {
            Mount m(image, false);
            EXPECT_EQ(m.rc, api::kErrNotRecognised);
            EXPECT_TRUE(m.svc.Logged("unsupported incompatible features 0x8 (bigtime)"));
        }
        std::string out;
        EXPECT_NE(Vozdfs("ls " + Quote(image) + " /", &out), 0);
        EXPECT_EQ(Sha256(image), before);
    }
}

// A superblock whose CRC no longer matches is refused (on v4, with no CRC,
// the changed label is read), and a hash-index block whose checksum is
// wrong fails the lookups through it; the image stays as it was.
TEST_P(XfsDamageTest, ChecksumsOfSuperblockAndIndex) {
    NEED_TOOLS();
    const auto root = XfsDbList(Image(), "/");
    {
        TempDir dir;
        const std::string copy = Copy(dir);
        Poke(copy, 108, "X");
        const std::string before = Sha256(copy);
        {
            Mount m(copy, false);
            if (V5()) {
                EXPECT_EQ(m.rc, api::kErrInconsistent);
            } else {
                ASSERT_EQ(m.rc, api::kOk);
                uint32_t length = 0;
                const char* label = m.fs->GetVolumeName(&length);
                EXPECT_EQ(std::string(label, length), "X");
            }
        }
        std::string out;
        EXPECT_EQ(Vozdfs("ls " + Quote(copy) + " /", &out) != 0, V5()) << out;
        EXPECT_EQ(Sha256(copy), before);
    }
    if (!V5()) {
        return;
    }
    // The single leaf of the leaf folder.
    TempDir dir;
    const std::string copy = Copy(dir);
    const uint64_t leaf = FirstBlockByte(copy, root.at("leaf"), 0x800000000ull / 4096);
    ASSERT_NE(leaf, ~uint64_t{0});
    ASSERT_EQ(Peek(copy, leaf + 8, 2), std::string("\x3d\xf1", 2));
    Poke(copy, leaf + 100, "\x55");
    const std::string before = Sha256(copy);
    std::string out;
    EXPECT_NE(Vozdfs("cat " + Quote(copy) + " /leaf/leaf_entry_name_00007", &out), 0);
    EXPECT_NE(out.find("0xA000101C"), std::string::npos) << out;
    // The listing reads the data blocks only.
    EXPECT_EQ(Vozdfs("ls " + Quote(copy) + " /leaf", &out), 0) << out.substr(0, 500);
    EXPECT_EQ(Vozdfs("cat " + Quote(copy) + " /sf/f3", &out), 0) << out;
    EXPECT_EQ(Sha256(copy), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, XfsDamageTest, ::testing::ValuesIn(kKinds, kKinds + 2),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

}  // namespace
