// Encrypted volumes end to end. mkapfs makes none, so a volume our driver
// filled is encrypted by the test encrypter as macOS lays one out. Debian's
// fsapfsinfo, given the password, lists and hashes it as the sources; our
// mount with that password reads the same bytes. Without the password, or
// with a wrong one, the volume stays locked and nothing is written; the
// unlocked volume refuses every change; damaged keys or nodes give errors.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/apfs/apfs_blob.h"
#include "vozd/src/apfs/apfs_fs.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/apfs/tests/apfs_encrypter.h"
#include "vozd/src/apfs/tests/openssl_cipher.h"
#include "vozd/src/fs_object.h"

namespace {

using namespace VOZD::apfs;
using apfs_test::COpenSslCipherFactory;
using apfs_test::EncryptedLayout;
using apfs_test::EncryptSpec;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;
using plat::testing::WriteFile;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkapfs", "fsapfsinfo")

const std::string kVozdfs = VOZDFS_PATH;
const std::string kPreload = FSAPFSINFO_PRELOAD;
const std::string kPassword = apfs_test::SampleKeyChain().password;

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// One entry of the sources: kind 'f' (data), 'd', or 'l' (data = target).
struct Entry {
    std::string path;
    char kind;
    std::string data;
};

struct Attribute {
    std::string path;
    std::string name;  // without the host's "user." prefix
    std::string value;
};

// Sizes around the 512-byte units and the blocks, files of many blocks,
// folders, a link, and a folder of many small files that gives the
// file-system tree more than one level.
std::vector<Entry> Sources() {
    std::vector<Entry> e = {
        {"empty", 'f', ""},
        {"one", 'f', Pattern(1, 1)},
        {"small", 'f', Pattern(100, 2)},
        {"unit", 'f', Pattern(512, 3)},
        {"block", 'f', Pattern(4096, 4)},
        {"block+1", 'f', Pattern(4097, 5)},
        {"dir", 'd', ""},
        {"dir/mid", 'f', Pattern(5000, 6)},
        {"dir/sub", 'd', ""},
        {"dir/sub/big", 'f', Pattern(300000, 7)},
        {"dir/sub/large", 'f', Pattern(2 * 1024 * 1024 + 123, 8)},
        {"link", 'l', "dir/mid"},
        {"many", 'd', ""},
    };
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/file-%03d", i);
        e.push_back({name, 'f', Pattern(size_t(20 + i), uint32_t(100 + i))});
    }
    return e;
}

// One value kept in its record, two in streams of their own.
std::vector<Attribute> Attributes() {
    return {{"small", "color", "blue"},
            {"small", "blob", Pattern(3000, 9)},
            {"dir/mid", "note", Pattern(1500, 10)}};
}

std::string Md5(const std::string& data) {
    uint8_t digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The container mkapfs made and vozdfs filled, once for the whole run.
struct Base {
    TempDir dir;
    std::string image = dir / "base.img";
    std::string error;
};

const Base& TheBase() {
    static const std::unique_ptr<Base> base = [] {
        auto b = std::make_unique<Base>();
        const std::string src = b->dir / "src";
        bool ok = ::mkdir(src.c_str(), 0755) == 0;
        for (const Entry& e : Sources()) {
            const std::string path = src + "/" + e.path;
            if (e.kind == 'd') {
                ok = ok && ::mkdir(path.c_str(), 0755) == 0;
            } else if (e.kind == 'l') {
                ok = ok && ::symlink(e.data.c_str(), path.c_str()) == 0;
            } else {
                ok = ok && WriteFile(path, e.data);
            }
        }
        for (const Attribute& a : Attributes()) {
            const std::string path = src + "/" + a.path;
            ok = ok && ::setxattr(path.c_str(), ("user." + a.name).c_str(), a.value.data(),
                                  a.value.size(), 0) == 0;
        }
        if (!ok) {
            b->error = "cannot make the sources (user attributes?)";
        } else if (RunShell("truncate -s 256M " + Quote(b->image) + " && mkapfs -L Locked " +
                            Quote(b->image) + " >/dev/null 2>&1") != 0) {
            b->error = "mkapfs failed";
        } else if (RunShell(Quote(kVozdfs) + " put " + Quote(b->image) + " " + Quote(src) +
                            " / >/dev/null 2>&1") != 0) {
            b->error = "vozdfs put failed";
        }
        return b;
    }();
    return *base;
}

// A copy of the base, encrypted by `spec`.
std::string Encrypted(const TempDir& dir, const EncryptSpec& spec, EncryptedLayout* layout) {
    const Base& base = TheBase();
    EXPECT_EQ(base.error, "");
    const std::string image = dir / "locked.img";
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(base.image) + " " + Quote(image)), 0);
    try {
        *layout = apfs_test::EncryptVolume(image, spec);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    return image;
}

// fsapfsinfo with the preload that lets it decrypt over libcrypto 3.
int Fsapfsinfo(const std::string& args, std::string* out = nullptr) {
    return RunShellStdout("LD_PRELOAD=" + Quote(kPreload) + " fsapfsinfo " + args + " 2>/dev/null",
                          out);
}

// The paths below the volume that `fsapfsinfo -H` prints.
std::set<std::string> LibfsapfsNames(const std::string& image, const std::string& password) {
    std::string out;
    Fsapfsinfo((password.empty() ? "" : "-p " + Quote(password)) + " -H " + Quote(image), &out);
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t brace = line.find("}/");
        if (line.rfind("/{", 0) == 0 && brace != std::string::npos && brace + 2 < line.size()) {
            names.insert(line.substr(brace + 2));
        }
    }
    return names;
}

// fsapfsinfo's bodyfile: path -> MD5 of files, "-> target" of links.
std::map<std::string, std::string> LibfsapfsBody(const std::string& image) {
    const std::string body = image + ".body";
    Fsapfsinfo("-p " + Quote(kPassword) + " -B " + Quote(body) + " -d -H " + Quote(image));
    std::map<std::string, std::string> out;
    std::istringstream lines(ReadFile(body));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string item;
        while (std::getline(fields, item, '|')) {
            f.push_back(item);
        }
        const size_t brace = f.size() >= 4 ? f[1].find("}/") : std::string::npos;
        if (brace == std::string::npos || f[3].empty()) {
            continue;
        }
        std::string path = f[1].substr(brace + 2);
        if (f[3][0] == '-') {
            out[path] = f[0];
        } else if (f[3][0] == 'l') {
            const size_t arrow = path.find(" -> ");
            if (arrow != std::string::npos) {
                out[path.substr(0, arrow)] = path.substr(arrow + 1);
            }
        }
    }
    return out;
}

// Whether the log holds the first bytes of `key` in hex, spaced or not.
bool LogsKey(std::string lines, const std::array<uint8_t, 32>& key) {
    for (char& c : lines) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string tight;
    std::string spaced;
    for (int i = 0; i < 6; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", key[i]);
        tight += two;
        spaced += std::string(two) + " ";
    }
    return lines.find(tight) != std::string::npos || lines.find(spaced) != std::string::npos;
}

// The pre-mount parameters of a mount with `password` (null: none given).
struct Unlock {
    Unlock(COpenSslCipherFactory* factory, const char* password, bool withList = true) {
        params.targetType = 0x10000;
        params.options = uint64_t(reinterpret_cast<uintptr_t>(factory));
        words[0] = reinterpret_cast<uint8_t*>(const_cast<char*>(password));
        if (withList) {
            params.strings = words;
            params.count = 1;
        }
    }
    // The parameters point into the object.
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;
    uint8_t* words[1] = {};
    VOZD::PreInitParams params;
};

// The container object alone over the image, as the file-system object
// mounts it; the device counts the writes.
struct ContainerMount {
    ContainerMount(const std::string& image, const Unlock& unlock)
        : clock(133000000000000000),
          device(image, testing_dev::FileDevice::Options{512, false, false, false, 0}),
          cut(&device) {
        super = new (svc.mm) CApfsSuperBlock(svc.mm, svc.log);
        rc = super->Init(nullptr, &cut, svc.strings, &clock, 0, unlock.params, &flags);
    }
    ~ContainerMount() { delete super; }

    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::FileDevice device;
    testing_dev::CutDevice cut;
    CApfsSuperBlock* super = nullptr;
    uint64_t flags = 0;
    VOZD::Result rc = api::kErrFailed;
};

// The volume through the facade, the pre-mount parameters given first.
struct FacadeMount : testing_vol::MountedVolume {
    FacadeMount(const std::string& image, const Unlock& unlock, bool readOnly = true)
        : testing_vol::MountedVolume(&cut, 0x10000),
          device(image, testing_dev::FileDevice::Options{512, readOnly, false, false, 0}),
          cut(&device) {
        rc = facade.PreInit(&unlock.params);
        if (rc == api::kOk) {
            rc = facade.Init(devices, 1, mask, &type, 0, &status);
        }
    }
    ~FacadeMount() override { facade.Dtor(); }

    CApfsSuperBlock* Container() const {
        auto* fs = static_cast<CApfsFileSystem*>(facade.GetFileSystem());
        return fs != nullptr ? fs->Container() : nullptr;
    }
    std::string SymLink(const std::string& dir, const std::string& name) {
        VOZD::CDir* d = nullptr;
        std::string target(1024, '\0');
        uint32_t length = 0;
        if (facade.OpenDir(VOZD::kNameUtf8, dir.c_str(), &d) != api::kOk) {
            return "<no dir>";
        }
        const VOZD::Result r = d->ReadSymLink(VOZD::kNameUtf8, name.data(), uint32_t(name.size()),
                                              target.data(), uint32_t(target.size()), &length);
        facade.CloseDir(d);
        return r == api::kOk ? target.substr(0, length) : "<error>";
    }
    std::string Attr(const std::string& path, const std::string& name) {
        VOZD::VOZDFileHandle* h = nullptr;
        if (facade.Open(&h, VOZD::kNameUtf8, path.c_str(), 0) != api::kOk) {
            return "<no file>";
        }
        std::string value(8192, '\0');
        uint32_t length = 0;
        const VOZD::Result r = h->file->GetEa(name.data(), uint32_t(name.size()), value.data(),
                                              uint32_t(value.size()), &length);
        facade.Close(h);
        return r == api::kOk ? value.substr(0, length) : "<error>";
    }
    // `length` bytes from `offset`, read after a seek.
    VOZD::Result ReadAt(const std::string& path, uint64_t offset, size_t length, std::string* out) {
        VOZD::VOZDFileHandle* h = nullptr;
        VOZD::Result r = facade.Open(&h, VOZD::kNameUtf8, path.c_str(), 0);
        if (r != api::kOk) {
            return r;
        }
        out->assign(length, '\0');
        size_t done = 0;
        r = facade.Seek(h, int64_t(offset), VOZD::kSeekAbsolute);
        if (r == api::kOk) {
            r = facade.Read(&done, out->data(), length, h);
        }
        out->resize(done);
        const VOZD::Result closed = facade.Close(h);
        return r != api::kOk ? r : closed;
    }

    testing_dev::FileDevice device;
    testing_dev::CutDevice cut;
    uint64_t status = 0;
    VOZD::Result rc = api::kErrFailed;
};

struct Factory {
    Factory() : f(COpenSslCipherFactory::Create()) {}
    ~Factory() {
        EXPECT_EQ(f->Live(), 0) << "ciphers left undestroyed";
        f->Destroy();
    }
    COpenSslCipherFactory* f;
};

struct Variant {
    const char* name;
    uint64_t cryptoIdOffset;
    uint32_t vekFlags;
    uint32_t kekFlags;
    bool tweakFlag = true;
};

EncryptSpec SpecOf(const Variant& v) {
    EncryptSpec spec;
    spec.cryptoIdOffset = v.cryptoIdOffset;
    spec.keys.vekFlags = v.vekFlags;
    spec.keys.kekFlags = v.kekFlags;
    spec.tweakFlag = v.tweakFlag;
    return spec;
}

// Crypto ids as macOS writes them (the extents' own blocks), and moved away
// from the blocks: a read that tweaks by position instead of crypto id
// reads garbage there. Keys of 256 bits, and of 128 bits as volumes
// converted from CoreStorage have them. Extents whose flags do not say that
// the crypto id is the tweak: on a one-key volume it is all the same.
class EncryptedVolume : public ::testing::TestWithParam<Variant> {};

TEST_P(EncryptedVolume, LibfsapfsReadsItWithThePasswordOnly) {
    NEED_TOOLS();
    TempDir dir;
    EncryptedLayout layout;
    const std::string image = Encrypted(dir, SpecOf(GetParam()), &layout);
    EXPECT_GT(layout.treeNodes.size(), 2u);
    EXPECT_GE(layout.fileExtents, 150u);

    std::set<std::string> names;
    std::map<std::string, std::string> body;
    for (const Entry& e : Sources()) {
        names.insert(e.path);
        if (e.kind == 'f') {
            body[e.path] = Md5(e.data);
        } else if (e.kind == 'l') {
            body[e.path] = "-> " + e.data;
        }
    }
    EXPECT_EQ(LibfsapfsNames(image, kPassword), names);
    EXPECT_EQ(LibfsapfsBody(image), body);
    EXPECT_TRUE(LibfsapfsNames(image, "").empty());
    EXPECT_TRUE(LibfsapfsNames(image, "not " + kPassword).empty());
}

TEST_P(EncryptedVolume, OurMountReadsTheSources) {
    NEED_TOOLS();
    TempDir dir;
    EncryptedLayout layout;
    const std::string image = Encrypted(dir, SpecOf(GetParam()), &layout);
    Factory factory;
    {
        FacadeMount m(image, Unlock(factory.f, kPassword.c_str()));
        ASSERT_EQ(m.rc, api::kOk);
        EXPECT_EQ(m.status & 0xC0020000, kApfsEncrypted);
        CApfsVolumeSb* v = m.Container()->Volume(0);
        EXPECT_TRUE(v->IsEncrypted() && v->KeysAvailable() && v->IsReadOnly());

        std::map<std::string, VOZD::FileInfo> listed;
        ASSERT_EQ(m.List(&listed), api::kOk);
        std::map<std::string, char> want;
        std::map<std::string, char> got;
        for (const Entry& e : Sources()) {
            want[e.path + (e.kind == 'd' ? "/" : "")] = e.kind;
        }
        for (const auto& [path, info] : listed) {
            got[path] = (info.attributes & VOZD::kAttrSymLink) != 0     ? 'l'
                        : (info.attributes & VOZD::kAttrDirectory) != 0 ? 'd'
                                                                        : 'f';
        }
        EXPECT_EQ(got, want);
        for (const Entry& e : Sources()) {
            if (e.kind == 'f') {
                std::string data;
                EXPECT_EQ(m.Read("/" + e.path, &data), api::kOk) << e.path;
                EXPECT_TRUE(data == e.data) << e.path << ": " << data.size() << " bytes read";
                EXPECT_EQ(listed[e.path].dataSize, e.data.size()) << e.path;
            }
        }
        EXPECT_EQ(m.SymLink("/", "link"), "dir/mid");
        EXPECT_FALSE(m.svc.Logged(kPassword));
        EXPECT_FALSE(LogsKey(m.svc.Lines(), layout.vek));
        for (const Attribute& a : Attributes()) {
            EXPECT_TRUE(m.Attr("/" + a.path, a.name) == a.value) << a.path << " " << a.name;
        }

        // Reads that start and end inside 512-byte units and blocks.
        struct Piece {
            const char* path;
            uint64_t offset;
            size_t length;
        };
        const Piece pieces[] = {
            {"dir/sub/big", 100, 700},
            {"dir/sub/big", 511, 2},
            {"dir/sub/big", 4000, 200},
            {"dir/sub/big", 4095, 4098},
            {"dir/sub/big", 299999, 1},
            {"dir/sub/large", 123457, 65536},
            {"dir/sub/large", 2097000, 300},
            {"block+1", 4096, 1},
            {"unit", 1, 510},
        };
        std::map<std::string, std::string> data;
        for (const Entry& e : Sources()) {
            data[e.path] = e.data;
        }
        for (const Piece& p : pieces) {
            std::string got;
            EXPECT_EQ(m.ReadAt(std::string("/") + p.path, p.offset, p.length, &got), api::kOk);
            EXPECT_TRUE(got == data[p.path].substr(p.offset, p.length))
                << p.path << " at " << p.offset << ", " << p.length << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EncryptedVolume,
    ::testing::Values(Variant{"AsWritten", 0, 0, 0}, Variant{"Moved", 0x5A5A5, 0, 0},
                      Variant{"ShortKeys", 0, kKeyFlagsAes128, kKeyFlagsAes128},
                      Variant{"Unflagged", 0x5A5A5, 0, 0, false}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Without the password, or with a wrong one, the mount succeeds with the
// volume locked, read-only and without trees, and writes nothing. A
// password without a cipher factory cannot be used.
TEST(EncryptedVolumeLocked, StaysLockedAndUnchanged) {
    NEED_TOOLS();
    TempDir dir;
    EncryptedLayout layout;
    const std::string image = Encrypted(dir, EncryptSpec(), &layout);
    const std::string before = SparseSha256Of(image);
    Factory factory;
    struct Case {
        const char* name;
        Unlock unlock;
        VOZD::Result rc;
        uint64_t flags;
    };
    const Case cases[] = {
        {"no passwords", Unlock(factory.f, nullptr, false), api::kOk, kApfsNoPassword},
        {"a null password", Unlock(factory.f, nullptr), api::kOk, kApfsNoPassword},
        {"a wrong password", Unlock(factory.f, "correct horse!"), api::kOk, kApfsWrongPassword},
        {"an empty password", Unlock(factory.f, ""), api::kOk, kApfsWrongPassword},
        {"no cipher factory", Unlock(nullptr, kPassword.c_str()), api::kErrInvalid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ContainerMount m(image, c.unlock);
            ASSERT_EQ(m.rc, c.rc);
            EXPECT_FALSE(m.svc.Logged(kPassword));
            EXPECT_FALSE(LogsKey(m.svc.Lines(), layout.vek));
            if (c.rc == api::kOk) {
                EXPECT_EQ(m.flags & 0xC0020000, kApfsEncrypted | c.flags);
                CApfsVolumeSb* v = m.super->Volume(0);
                EXPECT_TRUE(v->IsEncrypted() && v->IsReadOnly());
                EXPECT_FALSE(v->KeysAvailable());
                EXPECT_EQ(v->FsTree(), nullptr);
                EXPECT_EQ(v->ExtentTree(), nullptr);
                EXPECT_TRUE(m.super->IsReadOnly(0));
                EXPECT_EQ(m.super->Flush(), api::kOk);
            }
            EXPECT_EQ(m.cut.writes, 0);
        }
        if (c.rc == api::kOk) {
            // The facade's view: an empty root and no files.
            FacadeMount m(image, c.unlock, false);
            ASSERT_EQ(m.rc, api::kOk);
            std::map<std::string, VOZD::FileInfo> listed;
            EXPECT_EQ(m.List(&listed), api::kOk);
            EXPECT_TRUE(listed.empty());
            std::string data;
            EXPECT_EQ(m.Read("/small", &data), api::kErrNotFound);
            m.Unmount();
            EXPECT_EQ(m.cut.writes, 0);
        }
        EXPECT_EQ(SparseSha256Of(image), before);
    }
}

// The free blocks pstat reads from the space manager.
uint64_t PstatFreeBlocks(const std::string& image) {
    std::string out;
    RunShellStdout("pstat " + Quote(image), &out);
    const size_t at = out.find("Number of Free Blocks:");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 22, nullptr, 10);
}

// A sector copy of the locked container keeps the keys: the keybags' blocks
// are taken from the space manager as sleuthkit counts it, and the used-block
// bitmap of a mount without a password has them with every encrypted block.
TEST(EncryptedVolumeLocked, KeysLieInUsedBlocks) {
    ORV_REQUIRE_TOOL("mkapfs", "fsapfsinfo", "pstat");
    TempDir dir;
    EncryptedLayout layout;
    const std::string image = Encrypted(dir, EncryptSpec(), &layout);
    EXPECT_EQ(PstatFreeBlocks(image), PstatFreeBlocks(TheBase().image) - 2);

    testing_services::EngineServices svc;
    testing_dev::FileDevice device(image,
                                   testing_dev::FileDevice::Options{512, true, false, false, 0});
    uint8_t* bitmap = nullptr;
    uint64_t blocks = 0;
    uint32_t shift = 0;
    uint64_t third = 0;
    ASSERT_EQ(
        VOZD::ApfsGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &blocks, &shift, &third),
        api::kOk);
    std::vector<uint64_t> wanted = layout.treeNodes;
    wanted.push_back(layout.containerKeybag);
    wanted.push_back(layout.volumeKeybag);
    for (const uint64_t b : wanted) {
        ASSERT_LT(b, blocks);
        EXPECT_NE(bitmap[b >> 3] & (1u << (b & 7)), 0u) << "block " << b;
    }
    svc.mm->Free(bitmap);
}

// The unlocked volume is read-only: every change is refused and the image
// stays as it was.
TEST(EncryptedVolumeUnlocked, RefusesEveryChange) {
    NEED_TOOLS();
    TempDir dir;
    EncryptedLayout layout;
    const std::string image = Encrypted(dir, EncryptSpec(), &layout);
    const std::string before = SparseSha256Of(image);
    Factory factory;
    {
        FacadeMount m(image, Unlock(factory.f, kPassword.c_str()), false);
        ASSERT_EQ(m.rc, api::kOk);
        using VOZD::kNameUtf8;
        EXPECT_EQ(m.Write("/new", "data"), api::kErrReadOnly);
        EXPECT_EQ(m.Write("/small", "data", 10), api::kErrReadOnly);
        EXPECT_EQ(m.facade.MkDir(kNameUtf8, "/newdir", nullptr), api::kErrReadOnly);
        EXPECT_EQ(m.facade.Unlink(kNameUtf8, "/one"), api::kErrReadOnly);
        EXPECT_EQ(m.facade.RmDir(kNameUtf8, "/dir/sub"), api::kErrReadOnly);
        EXPECT_EQ(m.facade.Rename(kNameUtf8, "/one", "/two"), api::kErrReadOnly);
        EXPECT_EQ(m.facade.SetVolumeInfo(nullptr, 0, kNameUtf8, "Renamed", VOZD::kVolumeClean),
                  api::kErrReadOnly);
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(m.facade.Open(&h, kNameUtf8, "/small", 0), api::kOk);
        EXPECT_EQ(h->file->SetEa("color", 5, "red", 3, 0), api::kErrReadOnly);
        EXPECT_EQ(m.facade.SetEOF(h), api::kErrReadOnly);
        EXPECT_EQ(m.facade.Close(h), api::kOk);
        std::string data;
        EXPECT_EQ(m.Read("/small", &data), api::kOk);
        EXPECT_TRUE(data == Pattern(100, 2));
        m.Unmount();
        EXPECT_EQ(m.cut.writes, 0);
    }
    EXPECT_EQ(SparseSha256Of(image), before);
}

// Damage under the encryption is found by the checksums inside it: keybags
// and tree nodes that decrypt to garbage fail with damaged metadata, never
// a crash; a cut image fails its reads.
TEST(EncryptedVolumeDamaged, FailsWithAnError) {
    NEED_TOOLS();
    struct Case {
        const char* name;
        // The block to spoil, from the layout.
        uint64_t (*block)(const EncryptedLayout&);
        bool mounts;
    };
    const Case cases[] = {
        {"container keybag", [](const EncryptedLayout& l) { return l.containerKeybag; }, false},
        {"volume keybag", [](const EncryptedLayout& l) { return l.volumeKeybag; }, false},
        {"file-system root", [](const EncryptedLayout& l) { return l.treeNodes.front(); }, false},
        {"file-system leaf", [](const EncryptedLayout& l) { return l.treeNodes.back(); }, true},
    };
    Factory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EncryptedLayout layout;
        const std::string image = Encrypted(dir, EncryptSpec(), &layout);
        {
            // One bit of the last 512-byte unit.
            testing_dev::FileDevice d(image, testing_dev::FileDevice::Options{});
            const uint64_t at = (c.block(layout) + 1) * layout.blockSize - 100;
            uint8_t byte = 0;
            ASSERT_EQ(d.ReadBytes(at, &byte, 1, 0), api::kOk);
            byte ^= 0x10;
            ASSERT_EQ(d.WriteBytes(at, &byte, 1, 0), api::kOk);
        }
        FacadeMount m(image, Unlock(factory.f, kPassword.c_str()));
        if (!c.mounts) {
            EXPECT_EQ(m.rc, api::kErrInconsistent);
            continue;
        }
        ASSERT_EQ(m.rc, api::kOk);
        std::map<std::string, VOZD::FileInfo> listed;
        VOZD::Result r = m.List(&listed);
        for (const Entry& e : Sources()) {
            if (r == api::kOk && e.kind == 'f') {
                std::string data;
                r = m.Read("/" + e.path, &data);
            }
        }
        EXPECT_EQ(r, api::kErrInconsistent);
    }
    // Cut before the keybags.
    TempDir dir;
    EncryptedLayout layout;
    const std::string image = Encrypted(dir, EncryptSpec(), &layout);
    ASSERT_EQ(
        ::truncate(image.c_str(),
                   off_t(std::min(layout.containerKeybag, layout.volumeKeybag) * layout.blockSize)),
        0);
    FacadeMount m(image, Unlock(factory.f, kPassword.c_str()));
    EXPECT_NE(m.rc, api::kOk);
}

}  // namespace
