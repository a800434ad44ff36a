// The copy routine: data blocks both ways, the changed-since rule of a
// backup, restores into a POSIX target root (existing files, damaged and
// crafted entries, cuts, cancel), descriptor and stream failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_copy.h"
#include "fb/fb_format.h"
#include "fb/fb_log.h"
#include "fb/fb_progress.h"
#include "fb/fb_storage.h"
#include "fb/fb_unix.h"
#include "fb/fbpath.h"
#include "testing/tools.h"

namespace FB {
namespace {

using plat::testing::RunShell;
using plat::testing::TempDir;

// Drives the copy routine in both directions without backup files on disk. For a backup,
// FakeBackup takes a MemFile as source and collects the blocks in another MemFile; for a restore,
// a plain CMetaStorage reads such blocks from a MemFile and writes real files below a temporary
// root. Most restore tests first make their blocks with BackUp, so they rely on the backup
// direction working. Faults and answers are set through public fields before the copy starts: read
// and write limits, the result of the parent lookup, and the break flags of the sink.
std::string Random(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

// A missing file gives an empty string, the same as an empty file, so tests that care about
// absence use Exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat does not follow links, so a dangling link left at the target counts as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A file in memory: the source or target of a copy. Reads and writes move
// one position; writes may be cut after the k-th one, reads after the k-th.
class MemFile : public CFBBaseObject, public IFile {
public:
    FB_BEGIN_INTERFACE_MAP(MemFile)
    FB_INTERFACE_ENTRY(IFileSystemObject)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    std::string data;
    // Read, Open and SetPosition change this. Write ignores it and appends to the data.
    size_t position = 0;
    // GetInfo hands this out as it stands. SetInfo does not change it but stores its argument in
    // setInfos.
    FILE_INFO info;
    // Reported by GetVolumeInfo. The stream test sets another value on the target to get a volume
    // that keeps no streams.
    uint32_t volumeFlags = 0x1E;
    int writesLeft = -1;  // -1: no cut
    // Counts down like writesLeft: with 2, two reads succeed and the third fails.
    int readsLeft = -1;
    bool open = false;
    bool created = false;
    bool deleted = false;
    uint32_t createFlags = 0;
    uint32_t createResult = 0;
    // The records in the order they were handed over. setInfoApply has the apply argument at the
    // same index, so the two vectors must grow together.
    std::vector<FILE_INFO> setInfos;
    std::vector<bool> setInfoApply;
    std::string descriptor;
    // The answer of NewEnum. With 0 the call succeeds but still gives a null enumerator.
    uint32_t streamsResult = 0;

    uint32_t SetPath(const String& path, IPropertyBag*) override {
        info.path = path;
        return 0;
    }
    String GetPath() override { return info.path; }
    bool Exists() override { return true; }
    uint32_t GetInfo(FILE_INFO* out) override {
        *out = info;
        return 0;
    }
    uint32_t SetInfo(const FILE_INFO* in, bool apply) override {
        setInfos.push_back(*in);
        setInfoApply.push_back(apply);
        return 0;
    }
    uint32_t GetVolumeInfo(VOLUME_INFO* out) override {
        out->volumeName = "/";
        out->volumeFlags = volumeFlags;
        return 0;
    }
    uint32_t NewEnum(uint32_t, IFileSystemEnum** out) override {
        *out = nullptr;
        return streamsResult;
    }
    uint32_t SetMasks(CComplexMask*, CComplexMask*) override { return 0; }
    bool TestMask() override { return true; }
    uint32_t GetFlags() override { return 0; }
    String GetPublicPath() override { return info.path; }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t* bytes, uint32_t length) override {
        descriptor.assign(reinterpret_cast<const char*>(bytes), length);
        return 0;
    }
    uint32_t GetNtACL(const uint8_t** bytes, uint32_t* length) override {
        // Without a descriptor the outputs are left as they were, so the caller has to set them
        // before the call.
        if (!descriptor.empty()) {
            *bytes = reinterpret_cast<const uint8_t*>(descriptor.data());
            *length = static_cast<uint32_t>(descriptor.size());
        }
        return 0;
    }
    uint32_t Create(uint32_t, uint32_t flags) override {
        // Recorded before the result is looked at, so the flags can be checked even when Create is
        // set to fail.
        createFlags = flags;
        if (createResult != 0) {
            return createResult;
        }
        created = open = true;
        return 0;
    }
    uint32_t Open(ACCESS_MODE, uint32_t) override {
        open = true;
        position = 0;
        return 0;
    }
    uint32_t Close() override {
        open = false;
        return 0;
    }
    uint32_t Read(void* buffer, uint32_t* length, uint64_t) override {
        // Tested before the countdown, so -1 stays -1 and sets no limit, while 0 fails this call
        // and all later ones.
        if (readsLeft == 0) {
            return 5;  // EIO
        }
        if (readsLeft > 0) {
            --readsLeft;
        }
        // The position must not lie past the end of data, as the subtraction is unsigned. At the
        // end n is 0 and the call succeeds, which is how a reader learns that the data is over.
        const size_t n = std::min<size_t>(*length, data.size() - position);
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        *length = static_cast<uint32_t>(n);
        return 0;
    }
    uint32_t LogicalRead(void*, uint32_t, uint32_t* count) override {
        *count = 0;
        // Not offered here, so a copy from this file has to get its blocks through Read.
        return api::kFbNotImplemented;
    }
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t) override {
        if (writesLeft == 0) {
            return 28;  // ENOSPC: the device was cut
        }
        if (writesLeft > 0) {
            --writesLeft;
        }
        // Appends wherever the position stands, so data holds the writes in call order.
        data.append(static_cast<const char*>(buffer), *length);
        return 0;
    }
    uint32_t GetPosition(uint64_t* p) override {
        *p = position;
        return 0;
    }
    uint32_t SetPosition(uint64_t p) override {
        position = p;
        return 0;
    }
    uint32_t GetSize(uint64_t* s) override {
        *s = data.size();
        return 0;
    }
    uint32_t GetMaxSize(uint64_t* s) override {
        *s = ~0ULL;
        return 0;
    }
    uint32_t Flush() override { return 0; }
    uint32_t Delete() override {
        // The flag stays set after the data is gone, so a test can tell a deleted file from one
        // that got no data.
        deleted = true;
        data.clear();
        return 0;
    }
};

// The three times are set alike, and dataSize is the length of data. That fits a plain source;
// Restore, which passes stored blocks, puts the plain size in afterwards.
CSmartPtr<MemFile> NewMemFile(const String& path, const std::string& data, DATE time) {
    CSmartPtr<MemFile> file = new MemFile();
    file->data = data;
    file->info.path = path;
    file->info.dataSize = data.size();
    file->info.creationTime = time;
    file->info.modificationTime = time;
    file->info.accessTime = time;
    return file;
}

// The backup side of a copy without the backup files: a storage whose
// header is open for writing, whose objects are memory files and whose
// parent lookup answers what the test sets.
class FakeBackup : public CMetaStorage, public IBackupStorage {
public:
    FB_BEGIN_INTERFACE_MAP(FakeBackup)
    FB_INTERFACE_ENTRY(IStorage)
    FB_INTERFACE_ENTRY(IVolumeInfoCache)
    FB_INTERFACE_ENTRY(IBackupStorage)
    FB_END_INTERFACE_MAP()

    FakeBackup() { Header().openForWriting = 1; }

    // The one target of this storage. Tests set its limits before the copy and read its data and
    // records after it.
    CSmartPtr<MemFile> target = new MemFile();
    // What the parent lookup returns. The object it gives out is null even when this is 0, so the
    // copy can rely on the code alone.
    uint32_t lookup = 0;
    // Counts the lookups, so a test can show that the parent was not asked at all.
    int lookups = 0;

    uint32_t BindToFSObject(const String& path, IFileSystemObject** out) override {
        // Whatever path is bound, the same memory file comes back under the new path. A test
        // should therefore copy one file per FakeBackup, or the data of several would run
        // together.
        target->info.path = path;
        return target->QueryInterface(IID_IFileSystemObject, reinterpret_cast<void**>(out));
    }
    uint32_t CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                               uint32_t flags) override {
        // Passes this storage's own header, the one in which the tests set changedSince and the
        // parent fields.
        return protectedCopyFileToStorage(Header(), source, sink, flags);
    }
    using CMetaStorage::GetFileInfo;
    // Declaring this overload would hide those of the base class; the using line above keeps them
    // callable.
    uint32_t GetFileInfo(FILE_INFO*, uint32_t) override { return api::kFbNotImplemented; }
    uint32_t AddFileInfo(const FILE_INFO*, uint32_t) override { return 0; }
    uint32_t GetStoredVolumesInfo(std::vector<VOLUME_INFO>*) override { return 0; }
    uint32_t GetLogicalDirEnum(const String&, IFileSystemEnum**) override { return 0; }
    uint32_t BindToStorageFSObject(const String&, IFileSystemObject**) override { return 0; }
    uint32_t BindToCurrentFSObject(IFileSystemObject**) override { return 0; }
    uint32_t BindToFSObjectLogically(const String&, uint64_t position, uint64_t, uint32_t, uint32_t,
                                     uint32_t, uint32_t, IFileSystemObject** out) override {
        ++lookups;
        // The lookup has to start from the parent reference in the header, not from some other
        // position.
        EXPECT_EQ(position, Header().parentReferenceOffset);
        *out = nullptr;
        return lookup;
    }
    uint32_t CommitMetaData() override { return 0; }
    uint32_t CreateLogicalFile(IFile**) override { return 0; }
    uint32_t OpenLogicalFile(uint64_t, IFile**) override { return 0; }
    uint32_t ReadLogicalFile(IFile*, void*, uint32_t, uint32_t*) override { return 0; }
};

// A sink that records percents and answers the break question.
class Sink : public CFBBaseObject, public IProgressSink {
public:
    FB_BEGIN_INTERFACE_MAP(Sink)
    FB_INTERFACE_ENTRY(IProgressSink)
    FB_END_INTERFACE_MAP()

    std::vector<uint32_t> filePercents;
    std::vector<uint32_t> overall;
    std::vector<String> lines;
    uint8_t breakFlags = 0;
    // Counted down by each question for the break flags. With 1 the very first question already
    // gets the flags, and so does each later one, as the value stays at 0. With -1 they are not
    // raised.
    int breakAfter = -1;  // blocks before the flags are raised
    // The answer to AskBreakConfirmation: nonzero agrees to the break, 0 declines it.
    uint32_t confirm = 0;
    int asked = 0;

    uint32_t OnOverallProgress(uint32_t percent, uint32_t, uint32_t) override {
        overall.push_back(percent);
        return 0;
    }
    uint32_t OnFileProgress(const String&, uint32_t percent, uint32_t, uint32_t) override {
        filePercents.push_back(percent);
        return 0;
    }
    uint32_t OnTeletype(uint8_t, const String& text) override {
        lines.push_back(text);
        return 0;
    }
    uint32_t OnEnumError(uint32_t, const FILE_INFO*, const String*) override { return 0; }
    uint32_t OnCopyError(uint32_t, const FILE_INFO*, const FILE_INFO*) override { return 0; }
    uint32_t OnFatalError(uint32_t, const String*, const String*) override { return 0; }
    uint32_t OnGetBreakFlags(uint8_t* flags) override {
        // The countdown comes before the test for 0, so breakAfter 1 means the first question, not
        // the second.
        if (breakAfter > 0) {
            --breakAfter;
        }
        *flags = breakAfter == 0 ? breakFlags : 0;
        return 0;
    }
    uint32_t AskBreakConfirmation(uint32_t, int, int) override {
        ++asked;
        return confirm;
    }
    uint32_t SetBreakFlags(uint8_t) override { return 0; }
};

// A DATE has 10,000,000 ticks to the second, so this is 1,000,000,000 seconds after the Unix
// epoch.
constexpr DATE kOld = kDateUnixEpoch + 1000000000ULL * 10000000ULL;
// One hour after kOld, which makes a file with this time newer than a backup whose changedSince is
// kOld.
constexpr DATE kNew = kOld + 3600ULL * 10000000ULL;

// Backs `data` up through the fake backup side; the blocks the target got.
std::string BackUp(const std::string& data, const String& password, uint32_t* result) {
    CSmartPtr<FakeBackup> backup = new FakeBackup();
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    // Without a password the property is left out of the bag, not written as an empty string.
    if (!password.empty()) {
        Variant secret(password);
        // The backup gets the password as a crypted string, while Restore writes it as a plain
        // Variant, so a round trip passes through both types.
        secret.SetType(VT_CRYPTED_STRING);
        bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, secret);
    }
    backup->Open("/b/", 1, 0, bag, nullptr, nullptr);
    CSmartPtr<MemFile> source = NewMemFile("/src/f", data, kNew);
    *result = backup->CopyFileToStorage(source, nullptr, 0);
    return backup->target->data;
}

// The blocks of a stored file split at their headers: (stored, plain).
std::vector<std::pair<uint32_t, uint32_t>> Blocks(const std::string& stored) {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(stored.data());
    size_t at = 0;
    // Goes on while a whole 4-byte header is left. Fewer bytes than that are not read as a header
    // and show up in the check after the loop.
    while (at + 4 <= stored.size()) {
        const uint32_t s = GetLE16(p + at);
        const uint32_t plain = GetLE16(p + at + 2);
        blocks.emplace_back(s, plain);
        // The stored length does not include the header: a block with stored length 100 at offset
        // 0 puts the next header at 104.
        at += 4 + s;
    }
    // The blocks must fill the string exactly. A last block that is cut short puts the offset
    // beyond the end, and stray bytes after it leave the offset short of the end.
    EXPECT_EQ(at, stored.size());
    return blocks;
}

// Restores memory-held blocks through a meta storage into `root`.
uint32_t Restore(const std::string& root, const String& storedPath, const std::string& blocks,
                 uint64_t size, uint32_t flags, const String& password = String(),
                 IProgressSink* sink = nullptr, int readsLeft = -1) {
    CSmartPtr<CMetaStorage> meta = new CMetaStorage();
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    if (!password.empty()) {
        bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, Variant(password));
    }
    meta->Open(root, 0, 0, bag, nullptr, nullptr);
    // Target paths are built below this root, which is why tests find the result through TargetOf
    // with the same root.
    meta->ChangeRoot(root);
    CSmartPtr<MemFile> source = NewMemFile(storedPath, blocks, kOld);
    // NewMemFile took the length of the blocks as the size. The record of a stored file carries
    // the plain size, so it is replaced before the copy.
    source->info.dataSize = size;
    source->readsLeft = readsLeft;
    return meta->CopyFileToStorage(source, sink, flags);
}

// Where a stored path lands below `root`.
std::string TargetOf(const std::string& root, const String& storedPath) {
    // Uses the library's own path conversion, so the tests do not fix the layout below the root
    // themselves.
    FILE_INFO entry;
    entry.path = storedPath;
    std::string target = FBPathConvertToTarget(entry, root, StringList());
    // Removes one slash at a time and searches again from the start, so three in a row also shrink
    // to one.
    for (size_t at; (at = target.find("//")) != std::string::npos;) {
        target.erase(at, 1);
    }
    return target;
}

TEST(MetaCopy, BlocksRoundTrip) {
    // The sizes lie around the block limit: 61,151 leaves a block one byte short, 61,152 fills it,
    // and 61,153 needs a second block for a single byte. The largest, 3,145,728 bytes, is 51 full
    // blocks and 26,976 bytes.
    const size_t sizes[] = {0, 1, 61151, 61152, 61153, 3 * 1024 * 1024};
    for (const char* password : {"", "secret"}) {
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << size << " bytes, password '" << password << "'");
            const std::string data = Random(size, static_cast<uint32_t>(size));
            uint32_t result = 1;
            const std::string stored = BackUp(data, password, &result);
            ASSERT_EQ(result, 0u);
            uint64_t plain = 0;
            for (const auto& [s, p] : Blocks(stored)) {
                EXPECT_LE(s, kBlockStoredMax);
                EXPECT_LE(p, kBlockPlainMax);
                // No block may be empty. Together with the sum below, this means that a file of 0
                // bytes must give no blocks at all.
                EXPECT_GT(p, 0u);
                plain += p;
            }
            EXPECT_EQ(plain, size);

            TempDir root;
            ASSERT_EQ(Restore(root.path(), "/src/f", stored, size, 0, password), 0u);
            EXPECT_EQ(ReadAll(TargetOf(root.path(), "/src/f")), data);
        }
    }
}

// The level of property 13 reaches zlib: 0 stores, 9 packs.
TEST(MetaCopy, TheCompressionLevelIsTheBags) {
    // One repeated byte packs extremely well, so the two levels must give very different sizes.
    const std::string data(200000, 'z');
    std::vector<size_t> sizes;
    for (int level : {0, 9}) {
        CSmartPtr<FakeBackup> backup = new FakeBackup();
        CSmartPtr<IPropertyBag> bag;
        ASSERT_EQ(CreatePropertyBag(&bag), 0u);
        bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(level));
        backup->Open("/b/", 1, 0, bag, nullptr, nullptr);
        CSmartPtr<MemFile> source = NewMemFile("/src/f", data, kNew);
        ASSERT_EQ(backup->CopyFileToStorage(source, nullptr, 0), 0u);
        sizes.push_back(backup->target->data.size());
    }
    // At level 0 zlib keeps the bytes as they are, and the headers make the result larger than the
    // 200,000 input bytes. At level 9 it must be below 2,000.
    EXPECT_GT(sizes[0], data.size());
    EXPECT_LT(sizes[1], data.size() / 100);
}

// The stored blocks read by zlib itself, without our block reader.
TEST(MetaCopy, PythonZlibInflatesTheStoredBlocks) {
    ORV_REQUIRE_TOOL("python3");
    TempDir dir;
    // Random bytes hardly compress and a run of one letter compresses very well, so both kinds of
    // block occur. The 161,157 bytes make blocks of 61,152, 61,152 and 38,853.
    const std::string data = Random(61152, 1) + std::string(100000, 'a') + Random(5, 2);
    uint32_t result = 1;
    const std::string stored = BackUp(data, "", &result);
    ASSERT_EQ(result, 0u);
    std::ofstream(dir / "blocks", std::ios::binary) << stored;
    // The script reads the two little-endian lengths, inflates exactly the stored length and
    // compares the result with the plain length. A failed assert or a zlib error ends it with a
    // nonzero status, which the RunShell check catches.
    const std::string script =
        "import struct,sys,zlib\n"
        "b=open(sys.argv[1],'rb').read();o=b'';i=0\n"
        "while i+4<=len(b):\n"
        "  s,p=struct.unpack_from('<HH',b,i);d=zlib.decompress(b[i+4:i+4+s]);\n"
        "  assert len(d)==p;o+=d;i+=4+s\n"
        "assert i==len(b)\n"
        "open(sys.argv[2],'wb').write(o)\n";
    std::ofstream(dir / "read.py") << script;
    // The slash operator binds tighter than the plus, so the paths are joined before the command
    // line is put together.
    ASSERT_EQ(RunShell("python3 " + dir / "read.py" + " " + dir / "blocks" + " " + dir / "out"), 0);
    EXPECT_EQ(ReadAll(dir / "out"), data);
}

TEST(MetaCopy, DamagedBlocksAreRefusedBeforeAnythingIsWritten) {
    // Large enough for two blocks, 61,152 and 8,848 bytes. The damage is done to the first one.
    const std::string data = Random(70000, 3);
    uint32_t result = 1;
    const std::string good = BackUp(data, "", &result);
    ASSERT_EQ(result, 0u);
    const auto first = Blocks(good)[0];
    // Changes the two lengths of the first header in a copy and leaves the block bytes alone, so a
    // case has a single wrong number.
    auto withHeader = [&](uint32_t stored, uint32_t plain) {
        std::string s = good;
        PutLE16(reinterpret_cast<uint8_t*>(&s[0]), static_cast<uint16_t>(stored));
        PutLE16(reinterpret_cast<uint8_t*>(&s[2]), static_cast<uint16_t>(plain));
        return s;
    };
    std::string flipped = good;
    // The header takes bytes 0 to 3, so offset 10 is inside the stored bytes of the first block.
    // XOR with a nonzero value is certain to change the byte.
    flipped[10] ^= 0x55;
    struct Case {
        const char* name;
        std::string blocks;
    };
    // The first two cases go one above a limit. The fourth claims 61,151 bytes for a block of
    // 61,152: that is within the limits, so it can be noticed only by comparing it with the
    // inflated length.
    const Case cases[] = {
        {"stored length above 61226", withHeader(61227, first.second)},
        {"plain length above 61152", withHeader(first.first, 61153)},
        {"stored length 0", withHeader(0, first.second)},
        {"plain length not the inflated one", withHeader(first.first, first.second - 1)},
        {"stored bytes cut", good.substr(0, 4 + first.first / 2)},
        {"flipped stored byte", flipped},
    };
    for (const Case& c : cases) {
        TempDir root;
        const uint32_t code = Restore(root.path(), "/src/f", c.blocks, data.size(), 0);
        // Either code will do, since the kind of damage decides which check notices it.
        EXPECT_TRUE(code == api::kFbCannotDecode || code == api::kFbCorrupted)
            << c.name << ": 0x" << std::hex << code;
        // The partly restored target is gone.
        EXPECT_FALSE(Exists(TargetOf(root.path(), "/src/f"))) << c.name;
    }
    TempDir root;
    // These blocks were stored without a password, so giving one must fail to decode them, with
    // this exact code.
    EXPECT_EQ(Restore(root.path(), "/src/f", good, data.size(), 0, "wrong"), api::kFbCannotDecode);
    EXPECT_FALSE(Exists(TargetOf(root.path(), "/src/f")));
}

TEST(MetaCopy, RestoreOntoAnExistingFile) {
    const std::string data = "new contents";
    uint32_t result = 1;
    const std::string stored = BackUp(data, "", &result);
    ASSERT_EQ(result, 0u);
    TempDir root;
    // The first restore also makes the folders on the way, without which the stream below could
    // not create the user's file.
    ASSERT_EQ(Restore(root.path(), "/src/f", stored, data.size(), 0), 0u);
    const std::string target = TargetOf(root.path(), "/src/f");
    std::ofstream(target, std::ios::binary) << "user's file";

    // The order matters: the two calls that must keep the user's file come first, and the one that
    // replaces it comes last. The two refusals differ in their code, so a caller can tell a
    // conflict from a wanted skip.
    EXPECT_EQ(Restore(root.path(), "/src/f", stored, data.size(), 0), api::kFbFileExists);
    EXPECT_EQ(ReadAll(target), "user's file");
    EXPECT_EQ(Restore(root.path(), "/src/f", stored, data.size(), kCopySkipExisting),
              api::kFbExistingSkipped);
    EXPECT_EQ(ReadAll(target), "user's file");
    EXPECT_EQ(Restore(root.path(), "/src/f", stored, data.size(), kCopyOverwrite), 0u);
    EXPECT_EQ(ReadAll(target), data);
}

TEST(MetaCopy, RestoreAppliesTheTimes) {
    const std::string data = "timed";
    uint32_t result = 1;
    const std::string stored = BackUp(data, "", &result);
    TempDir root;
    ASSERT_EQ(Restore(root.path(), "/src/t", stored, data.size(), 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(TargetOf(root.path(), "/src/t").c_str(), &st), 0);
    // BackUp gave its source the time kNew, but Restore builds its record with kOld. The expected
    // time therefore comes from the record handed to the restore, not from the blocks or the
    // clock.
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), FileTimeToUnixTime(kOld));
}

// Entries of a crafted backup: nothing is made, inside or outside the root.
TEST(MetaCopy, CraftedPathsAreRefused) {
    const std::string data = "x";
    uint32_t result = 1;
    const std::string stored = BackUp(data, "", &result);
    // The paths contain a parent step, a dot or an empty component, at the start, in the middle or
    // at the end.
    const char* paths[] = {"/src/../../x", "/../x", "/src/./x", "/src//x", "/src/x/.."};
    for (const char* path : paths) {
        TempDir outer;
        // The root lies one level down, so a path that climbs out of it is still seen:
        // /src/../../x joined to the root would end in outer/x, which the listing covers.
        const std::string root = outer / "root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        EXPECT_NE(Restore(root, path, stored, data.size(), 0), 0u) << path;
        std::string listing;
        RunShell("find " + plat::testing::Quote(outer.path()) + " -mindepth 1", &listing);
        // The root folder itself is the single entry allowed, so even an empty src folder left
        // inside it would fail the test.
        EXPECT_EQ(listing, root + "\n") << path;
    }
}

// A folder of the target that is a link to elsewhere is not followed.
TEST(MetaCopy, ASymlinkedTargetFolderIsNotFollowed) {
    const std::string data = "x";
    uint32_t result = 1;
    const std::string stored = BackUp(data, "", &result);
    TempDir outer;
    const std::string root = outer / "root";
    const std::string elsewhere = outer / "elsewhere";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    // The first folder of the target path is a link out of the root.
    const std::string target = TargetOf(root, "/src/f");
    // Takes the first folder below the root from the target path: for root/src/f that would be
    // root/src. Reading it from TargetOf puts the link where the restore really passes.
    const std::string first =
        root + "/" +
        target.substr(root.size() + 1).substr(0, target.substr(root.size() + 1).find('/'));
    ASSERT_EQ(symlink(elsewhere.c_str(), first.c_str()), 0) << first;
    EXPECT_NE(Restore(root, "/src/f", stored, data.size(), 0), 0u);
    std::string listing;
    RunShell("find " + plat::testing::Quote(elsewhere) + " -mindepth 1", &listing);
    // An error code alone would not show that the link was left alone, so the folder it points to
    // must be empty as well.
    EXPECT_EQ(listing, "");
}

// The source is cut after its k-th read: the restore fails and leaves no
// part of the file behind.
TEST(MetaCopy, ACutSourceLeavesNoPartialFile) {
    // Gives four blocks, the last with 10 bytes, so the formula below comes to 4 * 2 + 2 = 10
    // reads.
    const std::string data = Random(61152 * 3 + 10, 4);
    uint32_t result = 1;
    const std::string stored = BackUp(data, "", &result);
    ASSERT_EQ(result, 0u);
    // Header and bytes of each block, the end of the data, the descriptor.
    const int reads = static_cast<int>(Blocks(stored).size()) * 2 + 2;
    for (int k = 0; k <= reads; ++k) {
        TempDir root;
        const uint32_t code =
            Restore(root.path(), "/src/f", stored, data.size(), 0, String(), nullptr, k);
        const std::string target = TargetOf(root.path(), "/src/f");
        // There are two allowed outcomes: the complete file or no file.
        if (code == 0) {
            EXPECT_EQ(ReadAll(target), data) << k;
        } else {
            EXPECT_FALSE(Exists(target)) << k;
        }
        // Success is expected for k = 10 alone. With k = 8 all blocks have been delivered, yet the
        // copy must fail, because the reads for the end of the data and the descriptor are still
        // to come.
        EXPECT_EQ(code == 0, k == reads) << k;
    }
}

// The backup side is cut after its k-th write: every cut is reported.
TEST(MetaCopy, ACutBackupTargetReportsTheFailure) {
    // Two full blocks and one byte make three blocks.
    const std::string data = Random(61152 * 2 + 1, 5);
    for (int k = 0; k <= 4; ++k) {
        CSmartPtr<FakeBackup> backup = new FakeBackup();
        backup->target->writesLeft = k;
        CSmartPtr<MemFile> source = NewMemFile("/src/f", data, kNew);
        const uint32_t code = backup->CopyFileToStorage(source, nullptr, 0);
        // A block is written with a single call, so limits of 0 to 2 must fail. With 3 the limit
        // is just used up, which also shows that no fourth write is made.
        EXPECT_EQ(code == 0, k >= 3) << k;
        if (code != 0) {
            // The completed record is never handed over.
            for (bool apply : backup->target->setInfoApply) {
                EXPECT_FALSE(apply) << k;
            }
        }
    }
}

TEST(MetaCopy, ChangedSinceRule) {
    // copied tells whether the data must be stored in this backup, and lookups how often the
    // parent may be asked.
    struct Case {
        const char* name;
        bool parent;
        DATE fileTime;
        uint32_t lookup;
        bool copied;
        int lookups;
    };
    const Case cases[] = {
        {"changed", true, kNew, 0, true, 0},
        {"unchanged, found in the parent", true, kOld, 0, false, 1},
        {"unchanged, missing from the parent", true, kOld, api::kFbNotInBase, true, 1},
        {"unchanged, parent unreadable", true, kOld, api::kFbCorrupted, true, 1},
        // No parent to keep the data: it is stored here.
        {"unchanged, no parent", false, kOld, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSmartPtr<FakeBackup> backup = new FakeBackup();
        // The rule is strict: a file whose time equals changedSince counts as unchanged, which is
        // why the unchanged cases use kOld for both.
        backup->Header().changedSince = kOld;
        if (c.parent) {
            backup->Header().parentReferenceOffset = kParentReferenceOffset;
            backup->Header().parentKind = 2;
        }
        backup->lookup = c.lookup;
        CSmartPtr<MemFile> source = NewMemFile("/src/f", "some data", c.fileTime);
        // A file left to the parent is a success as well, so the code is 0 in all cases and the
        // record has to tell them apart.
        ASSERT_EQ(backup->CopyFileToStorage(source, nullptr, 0), 0u);
        EXPECT_EQ(backup->lookups, c.lookups);
        ASSERT_FALSE(backup->target->setInfos.empty());
        // The first record is handed over with apply false, and its dataStored says whether the
        // data is in this backup or has to come from the parent.
        const FILE_INFO& record = backup->target->setInfos.front();
        EXPECT_FALSE(backup->target->setInfoApply.front());
        EXPECT_EQ(record.dataStored != 0, c.copied);
        EXPECT_EQ(!backup->target->data.empty(), c.copied);
        EXPECT_EQ(backup->target->created, c.copied);
        // The completed record follows only what was copied.
        EXPECT_EQ(backup->target->setInfos.size(), c.copied ? 2u : 1u);
        if (c.copied) {
            EXPECT_TRUE(backup->target->setInfoApply.back());
            EXPECT_EQ(backup->target->setInfos.back().compressedSize, backup->target->data.size());
        }
        // The 9 bytes of the source count towards the data total even when they are not copied,
        // while the stored total grows just by what reached the target.
        EXPECT_EQ(backup->GetDataTotal(), 9u);
        EXPECT_EQ(backup->GetStoredTotal(), c.copied ? backup->target->data.size() : 0u);
    }
}

TEST(MetaCopy, BackupCreatesTheRecordAndReportsProgress) {
    CSmartPtr<FakeBackup> backup = new FakeBackup();
    CSmartPtr<IPropertyBag> bag;
    ASSERT_EQ(CreatePropertyBag(&bag), 0u);
    // The file has half as many bytes as the value written here, and the overall percent expected
    // below is 50.
    bag->Write(29, Variant(static_cast<unsigned long long>(61152 * 4)));
    backup->Open("/b/", 1, 0, bag, nullptr, nullptr);
    CSmartPtr<Sink> sink = new Sink();
    CSmartPtr<MemFile> source = NewMemFile("/src/f", Random(61152 * 2, 6), kNew);
    ASSERT_EQ(backup->CopyFileToStorage(source, sink, kCopyOverwrite), 0u);
    EXPECT_EQ(backup->target->createFlags, kCreateBackup - 1);
    // The two blocks give 50 and 100. The 0 comes before the first block, and the second 100 after
    // the last one.
    EXPECT_EQ(sink->filePercents, (std::vector<uint32_t>{0, 50, 100, 100}));
    EXPECT_EQ(sink->overall, (std::vector<uint32_t>{50}));
    EXPECT_EQ(backup->target->setInfos.front().path, "/src/f");
}

TEST(MetaCopy, ABreakStopsTheFileAndDropsTheRestoredPart) {
    const std::string data = Random(61152 * 3, 7);
    uint32_t result = 1;
    const std::string stored = BackUp(data, "", &result);
    struct Case {
        uint8_t flags;
        uint32_t confirm;
        uint32_t expected;
        int asked;
    };
    // A break that has to be confirmed ends the copy only if the sink agrees. If it declines, the
    // copy runs to the end and succeeds.
    const Case cases[] = {
        {kBreakNow, 0, api::kFbAborted, 0},
        {kBreakAsk, 1, api::kFbAborted, 1},
        {kBreakAsk, 0, 0, 2},  // declined: asked after every later block
    };
    for (const Case& c : cases) {
        TempDir root;
        CSmartPtr<Sink> sink = new Sink();
        sink->breakFlags = c.flags;
        // Raises the flags at the first question, while blocks are still left to restore.
        sink->breakAfter = 1;
        sink->confirm = c.confirm;
        EXPECT_EQ(Restore(root.path(), "/src/f", stored, data.size(), 0, String(), sink),
                  c.expected);
        // Compares whether the question was asked, not how often, so the 2 in the last case stands
        // for at least once.
        EXPECT_EQ(sink->asked >= 1, c.asked >= 1);
        const std::string target = TargetOf(root.path(), "/src/f");
        // An aborted restore must take its partial file away, and a declined break must leave the
        // finished one.
        EXPECT_EQ(Exists(target), c.expected == 0);
    }
}

// Descriptor and stream failures are returned, not dropped.
TEST(MetaCopy, DescriptorAndStreamFailuresAreReturned) {
    {
        CSmartPtr<FakeBackup> backup = new FakeBackup();
        CSmartPtr<CLogEnum> log = new CLogEnum();
        // The log is attached before the copy so that it can receive the failure.
        backup->SetLog(log);
        CSmartPtr<MemFile> source = NewMemFile("/src/f", "data", kNew);
        // One byte more than a block may hold, which must be refused and not cut to fit.
        source->descriptor.assign(CGenericStorage::kBlockSize + 1, 'd');
        EXPECT_EQ(backup->CopyFileToStorage(source, nullptr, 0), api::kFbInvalidArg);
        // The failure is returned to the caller and also leaves one entry in the log.
        EXPECT_EQ(log->Size(), 1u);
    }
    {
        CSmartPtr<FakeBackup> backup = new FakeBackup();
        CSmartPtr<MemFile> source = NewMemFile("/src/f", "data", kNew);
        source->descriptor = "a descriptor";
        ASSERT_EQ(backup->CopyFileToStorage(source, nullptr, 0), 0u);
        const FILE_INFO& done = backup->target->setInfos.back();
        EXPECT_GT(done.aclCompressedSize, 0u);
        // Data and descriptor go into the same target, and their two stored sizes together must
        // account for all of its bytes.
        EXPECT_EQ(done.compressedSize + done.aclCompressedSize, backup->target->data.size());
    }
    {
        CSmartPtr<FakeBackup> backup = new FakeBackup();
        CSmartPtr<MemFile> source = NewMemFile("/src/f", "data", kNew);
        // The attribute makes the copy list the streams of the file. The code that NewEnum returns
        // must come back unchanged, although the file's own data can be copied.
        source->info.attributes = FB_ATTR_HAS_STREAMS;
        source->streamsResult = api::kFbAccessDenied;
        EXPECT_EQ(backup->CopyFileToStorage(source, nullptr, 0), api::kFbAccessDenied);
    }
    {
        // A stream whose target keeps none.
        CSmartPtr<FakeBackup> backup = new FakeBackup();
        backup->target->volumeFlags = 0x18;
        CSmartPtr<MemFile> stream = NewMemFile("/src/f?FILE_ALT_STREAM?s", "s", kNew);
        stream->info.attributes = FB_ATTR_STREAM;
        // A skipped stream has a code of its own, so a caller can tell it from a stored one.
        EXPECT_EQ(backup->CopyFileToStorage(stream, nullptr, 0), api::kFbStreamSkipped);
    }
}

TEST(MetaCopy, FoldersAreMadeOnRestore) {
    TempDir root;
    CSmartPtr<CMetaStorage> meta = new CMetaStorage();
    // The storage is not opened here; a root is enough to restore a folder.
    meta->ChangeRoot(root.path());
    CSmartPtr<MemFile> folder = NewMemFile("/src/dir/", "", kOld);
    // The folder is marked both by this attribute and by the trailing slash of its path.
    folder->info.attributes = FB_ATTR_DIRECTORY;
    ASSERT_EQ(meta->CopyFileToStorage(folder, nullptr, 0), 0u);
    struct stat st {};
    const std::string target = TargetOf(root.path(), "/src/dir/");
    ASSERT_EQ(stat(target.c_str(), &st), 0) << target;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission bits and drops the file type, which was checked just before.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Folders get the time of their record too, not the time at which they were made.
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), FileTimeToUnixTime(kOld));
}

// The storage has neither been opened nor given a root, so the refusal must not depend on either.
TEST(MetaCopy, ANullSourceIsRefused) {
    CSmartPtr<CMetaStorage> meta = new CMetaStorage();
    EXPECT_EQ(meta->CopyFileToStorage(nullptr, nullptr, 0), api::kFbInvalidPointer);
}

}  // namespace
}  // namespace FB
