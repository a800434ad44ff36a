// The catalog and attributes trees of a volume our formatter made, changed
// record by record: random inserts and deletes against a model, the tree
// check every few steps, and at the end libfshfs, sleuthkit and 7-Zip read
// the volume back with exactly the files the model holds. A power-cut sweep
// over journaled batches of inserts and deletes leaves whole batches.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hfs_testkit.h"
#include "testing/tools.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace {

using VOZD::AttrKey;
using VOZD::AttrRec;
using VOZD::CatalogKey;
using VOZD::CatalogRec;
using VOZD::CBTreeHfs;

constexpr uint64_t kVolumeBytes = 48ull << 20;
// File identifiers count up from here. A thread key is nothing but the identifier, so a value the
// formatter had already used would make the thread insert collide.
constexpr uint32_t kFirstId = 1000;

// A mounted volume over an image in memory, with its trees at hand.
struct Mounted {
    // The device fails every write after the first `cutAfter`; with `drop`
    // the writes since the last flush are lost too.
    explicit Mounted(std::vector<uint8_t>* image, int64_t cutAfter = INT64_MAX, bool drop = false)
        : dev(image, cutAfter, drop) {
        fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, svc.log);
        api::IDeviceRWBlock* devices[1] = {&dev};
        uint64_t status = 0;
        // The result is kept instead of asserted, because a cut device may make the mount fail.
        // Callers look at `result` before they touch `hfs`.
        result = fs->Init(devices, 1, VOZD::kHfsMountJournal, &status);
        hfs = static_cast<VOZD::CFileSystemHfs*>(fs);
    }
    ~Mounted() { Unmount(); }
    // Safe to call twice: the power-cut test unmounts early to count the last writes, and the
    // destructor then finds `fs` null. `hfs` keeps its old value, so it must not be used
    // afterwards.
    void Unmount() {
        if (fs != nullptr) {
            fs->Destroy();
            fs = nullptr;
        }
    }

    // The file system is given pointers to these members. The destructor body destroys it before
    // any member goes, so the device is still there for writes made while unmounting.
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    hfs_test::CutDevice dev;
    VOZD::CFileSystem* fs = nullptr;
    VOZD::CFileSystemHfs* hfs = nullptr;
    api::Result result = api::kOk;
};

// The length runs from 1 to `longest`, which must not be 0. Only lower case and digits are drawn:
// HFS+ may compare catalog names without regard to case, while the model's map does not, and the
// two must agree on what a duplicate is.
std::string RandomName(std::mt19937& rng, uint32_t longest) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const uint32_t n = 1 + rng() % longest;
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        s.push_back(kAlphabet[rng() % 36]);
    }
    return s;
}

// Widens each byte to one 16-bit unit, which is right for the ASCII names used here. The parent is
// fixed, so every file of the test lies in the root folder.
CatalogKey FileKey(const std::string& name) {
    CatalogKey k = {};
    k.parentID = VOZD::kHfsRootFolderID;
    k.nodeName.length = uint16_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        k.nodeName.unicode[i] = uint8_t(name[i]);
    }
    // The length leaves out its own two bytes: 4 for the parent identifier, 2 for the name's
    // length, then 2 per character. "abc" gives 6 + 6 = 12.
    k.keyLength = uint16_t(6 + 2 * name.size());
    return k;
}

// A thread is looked up by the file's own identifier in the parent field, with an empty name. The
// 6 bytes are that identifier and the zero name length.
CatalogKey ThreadKey(uint32_t id) {
    CatalogKey k = {};
    k.parentID = id;
    k.keyLength = 6;
    return k;
}

// An empty file of the root, and its thread.
CatalogRec FileRecord(uint32_t id) {
    // Zeroing leaves both forks empty, so the file owns no blocks and the tests change nothing but
    // tree nodes.
    CatalogRec r = {};
    r.file.recordType = VOZD::kHfsFileRecord;
    r.file.fileID = id;
    r.file.createDate = r.file.contentModDate = r.file.attributeModDate = 3000000000u;
    r.file.accessDate = 3000000000u;
    r.file.flags = 0x0002;  // has a thread
    // Octal mode of a regular file with permissions rw-r--r--.
    r.file.bsdInfo.fileMode = 0100644;
    r.file.bsdInfo.special = 1;  // one link
    return r;
}

// The way back from an identifier to its file: the data holds the parent and name that FileKey
// puts in the key. Both must be built from the same name, or the two records of a file disagree.
CatalogRec FileThread(const std::string& name) {
    CatalogRec r = {};
    r.thread.recordType = VOZD::kHfsFileThread;
    r.thread.parentID = VOZD::kHfsRootFolderID;
    r.thread.nodeName.length = uint16_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        r.thread.nodeName.unicode[i] = uint8_t(name[i]);
    }
    return r;
}

AttrKey AttributeKey(uint32_t owner, const std::string& name) {
    AttrKey k = {};
    k.fileID = owner;
    k.nameLength = uint16_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        k.name[i] = uint8_t(name[i]);
    }
    // The 12 fixed bytes are padding (2), owner (4), start block (4) and name length (2); the
    // start block stays 0. "abc" gives 12 + 6 = 18.
    k.keyLength = uint16_t(12 + 2 * name.size());
    return k;
}

// The data follows from size and seed alone, so the model stores two numbers and rebuilds the
// bytes to compare them. Bytes wrap at 256: seed 250 gives 250, 1, 8. `size` must fit the inline
// data array; the tests stay below 120.
AttrRec InlineAttribute(uint32_t size, uint32_t seed) {
    AttrRec r = {};
    r.inlineData.recordType = 0x10;
    r.inlineData.attrSize = size;
    for (uint32_t i = 0; i < size; ++i) {
        r.inlineData.data[i] = uint8_t(seed + i * 7);
    }
    return r;
}

// The catalog: name -> file identifier. The attributes: (owner, name) ->
// (size, seed).
using Files = std::map<std::string, uint32_t>;
using Attributes = std::map<std::pair<uint32_t, std::string>, std::pair<uint32_t, uint32_t>>;

// Needs an open transaction, since a file is two records. A name already present fails at the
// first insert, before the thread is written, so the tree is left as it was and the caller sees
// kErrExists.
api::Result InsertFile(CBTreeHfs* cat, const std::string& name, uint32_t id) {
    const CatalogKey k = FileKey(name);
    const CatalogRec r = FileRecord(id);
    api::Result res = cat->InsertRecord(&k, k.parentID, &r, sizeof(VOZD::CatalogFile));
    if (res == api::kOk) {
        const CatalogKey t = ThreadKey(id);
        const CatalogRec tr = FileThread(name);
        // A thread is stored without the unused tail of its name: 10 bytes of type, reserved
        // field, parent and name length, then 2 per character. "abc" takes 16 bytes.
        res = cat->InsertRecord(&t, id, &tr, 10 + 2 * uint32_t(name.size()));
    }
    return res;
}

// Undoes InsertFile in the same order. `id` must be the one the name was inserted with, because
// the thread's key is made from it and not read from the file record.
api::Result DeleteFile(CBTreeHfs* cat, const std::string& name, uint32_t id) {
    const CatalogKey k = FileKey(name);
    api::Result res = cat->DeleteRecord(&k, k.parentID, false);
    if (res == api::kOk) {
        const CatalogKey t = ThreadKey(id);
        res = cat->DeleteRecord(&t, id, false);
    }
    return res;
}

// The structural check of a tree finds nothing.
void ExpectTreeClean(CBTreeHfs* tree, const char* what) {
    VOZD::BTCheckOut out;
    // A fatal assertion returns from this helper alone. A caller that must stop has to ask
    // HasFatalFailure.
    ASSERT_EQ(tree->Check(nullptr, &out, nullptr, nullptr, false), api::kOk) << what;
    EXPECT_EQ(out.status, 0) << what;
    EXPECT_FALSE(out.rebuild) << what;
    EXPECT_FALSE(out.map) << what;
    EXPECT_TRUE(out.unused.empty()) << what;
}

// Every record of the model is found with its data; a sample of absent keys
// is not.
// `volume` is the count of the formatter's own catalog records.
void ExpectModel(CBTreeHfs* cat, CBTreeHfs* attr, uint32_t volume, const Files& files,
                 const Attributes& attrs) {
    // A file counts twice, for its record and its thread. With 5 records of the formatter and 3
    // files the tree must hold 11. The exact count together with the lookups below also rules out
    // leftover records that no lookup would meet.
    EXPECT_EQ(cat->Header().leafRecords, volume + 2 * files.size());
    for (const auto& [name, id] : files) {
        const CatalogKey k = FileKey(name);
        alignas(8) CatalogRec rec = {};
        uint32_t got = 0;
        ASSERT_EQ(cat->FindRecord(&k, k.parentID, &rec, sizeof(rec), &got, nullptr), api::kOk)
            << name;
        EXPECT_EQ(uint32_t(rec.file.fileID), id) << name;
    }
    EXPECT_EQ(attr->Header().leafRecords, attrs.size());
    for (const auto& [key, value] : attrs) {
        const AttrKey k = AttributeKey(key.first, key.second);
        alignas(8) AttrRec rec = {};
        uint32_t got = 0;
        ASSERT_EQ(attr->FindRecord(&k, k.fileID, &rec, sizeof(rec), &got, nullptr), api::kOk)
            << key.second;
        const AttrRec want = InlineAttribute(value.first, value.second);
        // Records take an even number of bytes: 5 bytes of data give 21, stored as 22, while 4
        // bytes give 20 and stay 20.
        EXPECT_EQ(got, (16 + value.first + 1) & ~1u);
        // Compares the 16-byte header and the data but not the padding byte that an odd size adds.
        EXPECT_EQ(std::memcmp(&rec, &want, 16 + value.first), 0) << key.second;
    }
}

// The names fshfsinfo -H lists in the root, without the volume's own.
std::set<std::string> ListedRootFiles(const std::string& image) {
    std::string out;
    EXPECT_EQ(plat::testing::RunShellStdout("fshfsinfo -H " + plat::testing::Quote(image), &out), 0)
        << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    bool inHierarchy = false;
    while (std::getline(lines, line)) {
        // Lines ahead of this heading describe the volume and are not paths, so nothing is
        // collected until it is seen.
        if (line == "File system hierarchy:") {
            inHierarchy = true;
            continue;
        }
        if (!inHierarchy || line.size() < 2 || line[0] != '/') {
            continue;
        }
        const std::string name = line.substr(1);
        // A second slash means an entry below a folder of the root. The private folders and names
        // starting with ".journal" belong to the volume. Model names hold only lower-case letters
        // and digits, so these filters cannot hide one of them.
        if (name.find('/') == std::string::npos && name.find("HFS+ Private") == std::string::npos &&
            name.rfind(".journal", 0) != 0) {
            names.insert(name);
        }
    }
    return names;
}

// The root folder's valence and the header's file count and next
// identifier, as the records written straight into the catalog make them
// (the readers compare them with the catalog).
void SettleCounts(VOZD::CFileSystemHfs* hfs, int32_t filesAdded, uint32_t nextId) {
    alignas(8) CatalogRec rec = {};
    alignas(8) CatalogKey key = {};
    // Called on its own and also from RunBatches with a transaction already open, so it relies on
    // transactions nesting: there the counts become part of the batch.
    ASSERT_EQ(hfs->StartTransaction(), api::kOk);
    ASSERT_EQ(hfs->GetCatalogRecById(VOZD::kHfsRootFolderID, &rec, &key), api::kOk);
    VOZD::HfsFindData path;
    alignas(8) CatalogRec old = {};
    uint32_t got = 0;
    // This lookup is made for `path`, which tells the update below where the record lies. The copy
    // in `old` is not used.
    ASSERT_EQ(hfs->Catalog()->FindRecord(&key, key.parentID, &old, sizeof(old), &got, &path),
              api::kOk);
    // The sum is taken in 64 signed bits so that a negative `filesAdded` subtracts: 500 with -490
    // becomes 10.
    rec.folder.valence = uint32_t(int64_t(rec.folder.valence) + filesAdded);
    ASSERT_EQ(hfs->Catalog()->UpdateKeyAndRecord(nullptr, &rec, &path), api::kOk);
    hfs->Catalog()->ClearPath(&path);
    VOZD::VolumeHeader& vh = hfs->MutableHeader();
    vh.fileCount = uint32_t(int64_t(vh.fileCount) + filesAdded);
    // Taking the larger value means the next identifier never moves back, even when files were
    // removed.
    vh.nextCatalogID = std::max<uint32_t>(vh.nextCatalogID, nextId);
    // The fields were changed through a plain reference, so the change is announced separately,
    // before the transaction ends.
    hfs->SetHeaderChanged(VOZD::kHdrAttributes | VOZD::kHdrAlternate);
    ASSERT_EQ(hfs->EndTransaction(), api::kOk);
}

class HfsTreeVolume : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Formatting is done once for the whole suite. Mounts write into the vector they are
        // given, so tests work on copies and leave this one as formatted.
        base_ = new std::vector<uint8_t>(hfs_test::FormattedImage(kVolumeBytes, "--journal=1M"));
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }
    void SetUp() override {
        // An empty image means there is no volume to test, which skips the test and does not fail
        // it.
        if (base_->empty()) {
            GTEST_SKIP() << "vozdfs could not format a volume";
        }
    }
    static std::vector<uint8_t>* base_;
};
std::vector<uint8_t>* HfsTreeVolume::base_ = nullptr;

// A fresh mount finds the model in trees the check passes; then libfshfs
// lists exactly the model's files and every reader accepts the volume.
void ExpectReadBack(std::vector<uint8_t>* image, uint32_t volume, const Files& files,
                    const Attributes& attrs) {
    {
        // The block ends the mount before the image is written to a file, so the outside readers
        // also see whatever unmounting wrote.
        Mounted m(image);
        ASSERT_EQ(m.result, api::kOk);
        ExpectTreeClean(m.hfs->Catalog(), "catalog");
        ExpectTreeClean(m.hfs->Attributes(), "attributes");
        ExpectModel(m.hfs->Catalog(), m.hfs->Attributes(), volume, files, attrs);
    }
    plat::testing::TempDir dir;
    const std::string path = dir / "tree.img";
    ASSERT_TRUE(hfs_test::WriteImage(*image, path));
    std::set<std::string> want;
    for (const auto& [name, id] : files) {
        want.insert(name);
    }
    // Sets are compared both ways: a file missing from the listing fails, and so does a deleted
    // one that still shows up.
    EXPECT_EQ(ListedRootFiles(path), want);
    EXPECT_EQ(hfs_test::ReadersRefuse(path), "");
}

TEST_F(HfsTreeVolume, RandomInsertsAndDeletesReadBackByTheDebianReaders) {
    ORV_REQUIRE_TOOL("fshfsinfo", "fsstat", "fls", "7zz");
    std::vector<uint8_t> image = *base_;
    Files files;
    Attributes attrs;
    uint32_t volumeRecords = 0;
    uint32_t nextId = kFirstId;
    // A fixed seed makes the run repeat exactly, so the operation number in a failure message
    // leads back to the same change.
    std::mt19937 rng(20261229);
    {
        Mounted m(&image);
        ASSERT_EQ(m.result, api::kOk);
        CBTreeHfs* cat = m.hfs->Catalog();
        CBTreeHfs* attr = m.hfs->Attributes();
        ASSERT_NE(attr, nullptr);
        // Taken before the first insert. The formatter's records are not in the model, so later
        // counts are measured from this base; the attributes tree has to start empty and needs
        // none.
        volumeRecords = cat->Header().leafRecords;
        ASSERT_EQ(attr->Header().leafRecords, 0u);
        uint32_t maxCatDepth = 0;
        uint32_t maxAttrDepth = 0;
        constexpr int kOperations = 6000;
        for (int op = 1; op <= kOperations; ++op) {
            // A transaction spans 100 operations: opened at 1, 101, 201 and closed at 100, 200,
            // 300. The number of operations must stay a multiple of 100, or the last transaction
            // is left open.
            if (op % 100 == 1) {
                ASSERT_EQ(m.hfs->StartTransaction(), api::kOk);
            }
            // Growing, then mostly shrinking, so that nodes empty and leave
            // the trees.
            const bool grow = op < kOperations * 3 / 5;
            // Inserts make up about 75 in 100 up to operation 3599 and about 20 in 100 from 3600
            // on. Even operations then change the catalog, odd ones the attributes.
            const bool insert = (rng() % 100) < (grow ? 75u : 20u);
            if (op % 2 == 0) {
                if (insert || files.empty()) {
                    const std::string name = RandomName(rng, 60);
                    // The identifier is spent even if the name turns out to be taken. Gaps do no
                    // harm, while reuse would collide on the thread key.
                    const uint32_t id = nextId++;
                    const api::Result r = InsertFile(cat, name, id);
                    if (files.count(name) != 0) {
                        ASSERT_EQ(r, api::kErrExists);
                    } else {
                        ASSERT_EQ(r, api::kOk) << "insert " << op;
                        files[name] = id;
                    }
                } else {
                    // Picks the first file at or after a random name and wraps to the start past
                    // the end, so deletes fall across the key range. The model entry is erased
                    // last because its name and identifier are still needed for the delete.
                    auto it = files.lower_bound(RandomName(rng, 60));
                    if (it == files.end()) {
                        it = files.begin();
                    }
                    ASSERT_EQ(DeleteFile(cat, it->first, it->second), api::kOk) << "delete " << op;
                    files.erase(it);
                }
            } else {
                // Owners the readers know: the root and the two private folders.
                const uint32_t owners[3] = {VOZD::kHfsRootFolderID, m.hfs->FileLinkFolderId(),
                                            m.hfs->DirLinkFolderId()};
                const uint32_t owner = owners[rng() % 3];
                if (insert || attrs.empty()) {
                    const std::string name = RandomName(rng, 120);
                    const uint32_t size = rng() % 120;
                    const uint32_t seed = rng();
                    const AttrKey k = AttributeKey(owner, name);
                    const AttrRec rec = InlineAttribute(size, seed);
                    const api::Result r = attr->InsertRecord(&k, owner, &rec, 16 + size);
                    if (attrs.count({owner, name}) != 0) {
                        ASSERT_EQ(r, api::kErrExists);
                    } else {
                        ASSERT_EQ(r, api::kOk) << "attribute insert " << op;
                        attrs[{owner, name}] = {size, seed};
                    }
                } else {
                    // The search may run past the last attribute of `owner` into the next owner's,
                    // so the key is rebuilt from the entry found and not from `owner`.
                    auto it = attrs.lower_bound({owner, RandomName(rng, 120)});
                    if (it == attrs.end()) {
                        it = attrs.begin();
                    }
                    const AttrKey k = AttributeKey(it->first.first, it->first.second);
                    ASSERT_EQ(attr->DeleteRecord(&k, k.fileID, false), api::kOk)
                        << "attribute delete " << op;
                    attrs.erase(it);
                }
            }
            // The peak is recorded on the way, since the shrinking phase may lower the trees again
            // before the test looks.
            maxCatDepth = std::max<uint32_t>(maxCatDepth, cat->Header().treeDepth);
            maxAttrDepth = std::max<uint32_t>(maxAttrDepth, attr->Header().treeDepth);
            if (op % 100 == 0) {
                ASSERT_EQ(m.hfs->EndTransaction(), api::kOk);
                ExpectTreeClean(cat, "catalog");
                ExpectTreeClean(attr, "attributes");
                ExpectModel(cat, attr, volumeRecords, files, attrs);
                // The helpers' fatal assertions do not leave this loop by themselves. Without this
                // check thousands of further operations would run on a tree already known to be
                // wrong.
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
        // A depth of 2 means an index node above the leaves, so the run did split leaves and did
        // not stay within one node.
        EXPECT_GE(maxCatDepth, 2u);
        EXPECT_GE(maxAttrDepth, 2u);
        // The inserts bypassed the file layer, so the folder and header counts are still the
        // formatter's. They must be settled before an outside reader compares them.
        SettleCounts(m.hfs, int32_t(files.size()), nextId);
    }
    ExpectReadBack(&image, volumeRecords, files, attrs);
    {
        Mounted m(&image);
        ASSERT_EQ(m.result, api::kOk);
        CBTreeHfs* cat = m.hfs->Catalog();
        CBTreeHfs* attr = m.hfs->Attributes();
        // Down to a few files: leaves empty and leave the tree, whose
        // nodes go back to the map (underfull ones stay as they are).
        const uint32_t usedBefore = cat->Header().totalNodes - cat->Header().freeNodes;
        // Remembered so that the settling at the end gets the difference. Going from 500 files to
        // 10 passes -490.
        const int32_t before = int32_t(files.size());
        ASSERT_EQ(m.hfs->StartTransaction(), api::kOk);
        while (files.size() > 10) {
            auto it = std::next(files.begin(), std::ptrdiff_t(rng() % files.size()));
            ASSERT_EQ(DeleteFile(cat, it->first, it->second), api::kOk);
            files.erase(it);
        }
        ASSERT_EQ(m.hfs->EndTransaction(), api::kOk);
        EXPECT_LT(cat->Header().totalNodes - cat->Header().freeNodes, usedBefore);
        // Deleting every attribute empties the tree.
        while (!attrs.empty()) {
            // One transaction per attribute, unlike the files above, so the tree is committed at
            // every size down to nothing.
            auto it = attrs.begin();
            const AttrKey k = AttributeKey(it->first.first, it->first.second);
            ASSERT_EQ(m.hfs->StartTransaction(), api::kOk);
            ASSERT_EQ(attr->DeleteRecord(&k, k.fileID, false), api::kOk);
            ASSERT_EQ(m.hfs->EndTransaction(), api::kOk);
            attrs.erase(it);
        }
        // A tree without records has no leaf either: depth and root both return to 0, as before
        // the first insert.
        EXPECT_EQ(attr->Header().treeDepth, 0u);
        EXPECT_EQ(attr->Header().rootNode, 0u);
        SettleCounts(m.hfs, int32_t(files.size()) - before, nextId);
    }
    ExpectReadBack(&image, volumeRecords, files, attrs);
}

// One change of a batch.
struct Op {
    // `size` and `seed` matter to kAddAttr alone and are 0 in the rest. Removing a file needs `id`
    // as well, to find its thread.
    enum Kind { kAddFile, kRemoveFile, kAddAttr, kRemoveAttr } kind;
    std::string name;
    uint32_t id;  // file identifier or attribute owner
    uint32_t size;
    uint32_t seed;
};

// What the trees should hold between two batches: states[b] before batch b and states[b + 1] after
// it, so there is one more state than batches.
struct State {
    Files files;
    Attributes attrs;
};

// The model's side of RunOp. A kind must have the same effect in both, or Holds would compare the
// volume with the wrong state.
void Apply(const Op& op, State* s) {
    switch (op.kind) {
        case Op::kAddFile:
            s->files[op.name] = op.id;
            break;
        case Op::kRemoveFile:
            s->files.erase(op.name);
            break;
        case Op::kAddAttr:
            s->attrs[{op.id, op.name}] = {op.size, op.seed};
            break;
        case Op::kRemoveAttr:
            s->attrs.erase({op.id, op.name});
            break;
    }
}

// Batches of inserts and then deletes, each one transaction: enough
// records that leaves split and the roots rise, then empty again.
std::vector<std::vector<Op>> MakeBatches(std::vector<State>* states) {
    std::mt19937 rng(77);
    std::vector<std::vector<Op>> batches(6);
    states->assign(1, State{});
    uint32_t nextId = kFirstId;
    for (size_t b = 0; b < batches.size(); ++b) {
        State s = states->back();
        for (int i = 0; i < 70; ++i) {
            // The first three batches only add. After that one operation in four adds and the rest
            // remove, unless there is nothing left to remove.
            const bool add = b < 3 || rng() % 4 == 0;
            Op op{};
            if (i % 2 == 0) {
                if (add || s.files.empty()) {
                    op = {Op::kAddFile, RandomName(rng, 60), nextId++, 0, 0};
                    // A taken name is dropped, because the volume would refuse it and RunBatches
                    // would take that for a failed write. A batch may thus hold fewer than 70
                    // operations.
                    if (s.files.count(op.name) != 0) {
                        continue;
                    }
                } else {
                    auto it = std::next(s.files.begin(), std::ptrdiff_t(rng() % s.files.size()));
                    op = {Op::kRemoveFile, it->first, it->second, 0, 0};
                }
            } else {
                if (add || s.attrs.empty()) {
                    // The members of a braced list are evaluated from left to right, so the random
                    // draws come in a fixed order and the batches are the same on every run.
                    op = {Op::kAddAttr, RandomName(rng, 120), VOZD::kHfsRootFolderID,
                          uint32_t(rng() % 120), uint32_t(rng())};
                    if (s.attrs.count({op.id, op.name}) != 0) {
                        continue;
                    }
                } else {
                    auto it = std::next(s.attrs.begin(), std::ptrdiff_t(rng() % s.attrs.size()));
                    op = {Op::kRemoveAttr, it->first.second, it->first.first, 0, 0};
                }
            }
            // Applied at once, so later operations of the same batch can remove what it has just
            // added and never remove a record twice.
            Apply(op, &s);
            batches[b].push_back(op);
        }
        states->push_back(s);
    }
    return batches;
}

api::Result RunOp(VOZD::CFileSystemHfs* hfs, const Op& op) {
    switch (op.kind) {
        case Op::kAddFile:
            return InsertFile(hfs->Catalog(), op.name, op.id);
        case Op::kRemoveFile:
            return DeleteFile(hfs->Catalog(), op.name, op.id);
        case Op::kAddAttr: {
            const AttrKey k = AttributeKey(op.id, op.name);
            const AttrRec rec = InlineAttribute(op.size, op.seed);
            return hfs->Attributes()->InsertRecord(&k, op.id, &rec, 16 + op.size);
        }
        case Op::kRemoveAttr: {
            const AttrKey k = AttributeKey(op.id, op.name);
            return hfs->Attributes()->DeleteRecord(&k, op.id, false);
        }
    }
    return api::kErrInvalid;
}

// The batches that committed and reached the disk.
size_t RunBatches(VOZD::CFileSystemHfs* hfs, const std::vector<std::vector<Op>>& batches,
                  const std::vector<State>& states) {
    for (size_t b = 0; b < batches.size(); ++b) {
        // Stops at the first error and returns the index of the batch that failed, which is also
        // the number of batches before it that are known to be durable.
        if (hfs->StartTransaction() != api::kOk) {
            return b;
        }
        api::Result r = api::kOk;
        for (const Op& op : batches[b]) {
            r = RunOp(hfs, op);
            if (r != api::kOk) {
                break;
            }
        }
        if (r == api::kOk) {
            const int32_t added =
                int32_t(states[b + 1].files.size()) - int32_t(states[b].files.size());
            // A fixed bound above any identifier handed out: 6 batches with at most 35 new files
            // use no more than 210 identifiers from 1000 up, well below 2000.
            SettleCounts(hfs, added, kFirstId + 1000);
            // SettleCounts returns nothing, so its failure is read from the test state and turned
            // into an error. Otherwise the batch would be finished as if it had succeeded.
            if (testing::Test::HasFatalFailure()) {
                r = api::kErrWrite;
            }
        }
        // Called after success and failure alike, with the batch's result, so the transaction
        // opened above is ended either way.
        r = hfs->FinishTransaction(r);
        // The journal may hold committed changes in memory: a flush makes
        // the batch durable before the next one starts.
        if (r == api::kOk) {
            r = hfs->Flush(false);
        }
        if (r != api::kOk) {
            return b;
        }
    }
    return batches.size();
}

// Whether the trees hold exactly `s` (with the formatter's `volume`
// catalog records).
bool Holds(VOZD::CFileSystemHfs* hfs, uint32_t volume, const State& s) {
    CBTreeHfs* cat = hfs->Catalog();
    CBTreeHfs* attr = hfs->Attributes();
    // Equal counts plus a hit for every key of the state mean that no other records are present.
    // The answer is a bool and not an assertion, because the sweep asks about two states and one
    // of them may rightly be false.
    if (cat->Header().leafRecords != volume + 2 * s.files.size() ||
        attr->Header().leafRecords != s.attrs.size()) {
        return false;
    }
    for (const auto& [name, id] : s.files) {
        const CatalogKey k = FileKey(name);
        alignas(8) CatalogRec rec = {};
        uint32_t got = 0;
        if (cat->FindRecord(&k, k.parentID, &rec, sizeof(rec), &got, nullptr) != api::kOk ||
            rec.file.fileID != id) {
            return false;
        }
    }
    for (const auto& [key, value] : s.attrs) {
        const AttrKey k = AttributeKey(key.first, key.second);
        alignas(8) AttrRec rec = {};
        uint32_t got = 0;
        if (attr->FindRecord(&k, k.fileID, &rec, sizeof(rec), &got, nullptr) != api::kOk ||
            rec.inlineData.attrSize != value.first) {
            return false;
        }
    }
    return true;
}

TEST_F(HfsTreeVolume, PowerCutsLeaveWholeBatches) {
    ORV_REQUIRE_TOOL("fshfsinfo", "fsstat", "fls", "7zz");
    std::vector<State> states;
    const std::vector<std::vector<Op>> batches = MakeBatches(&states);
    uint32_t volume = 0;
    int64_t mounted = 0;
    int64_t total = 0;
    {
        // A first run without a cut measures where the batches' writes begin and end and proves
        // that they all commit. The sweep repeats the same batches on the same image, so its write
        // numbers refer to this run.
        std::vector<uint8_t> image = *base_;
        Mounted m(&image);
        ASSERT_EQ(m.result, api::kOk);
        mounted = m.dev.writes;
        volume = m.hfs->Catalog()->Header().leafRecords;
        ASSERT_EQ(RunBatches(m.hfs, batches, states), batches.size());
        EXPECT_GE(m.hfs->Catalog()->Header().treeDepth, 2u);
        EXPECT_GE(m.hfs->Attributes()->Header().treeDepth, 2u);
        EXPECT_TRUE(Holds(m.hfs, volume, states.back()));
        m.Unmount();
        // Read after unmounting, so that the sweep also covers the writes an unmount makes.
        total = m.dev.writes;
    }
    ASSERT_GT(total, mounted + 12);
    // Cuts in the batches' writes (a cut in the mount's own writes leaves
    // the volume read-only before any batch).
    const int64_t step = std::max<int64_t>(1, (total - mounted) / 40);
    plat::testing::TempDir dir;
    for (bool drop : {false, true}) {
        // Starts just past the mount's own writes. With 400 writes in the range `step` is 10 and
        // gives about 40 cuts; with fewer than 40 it is held at 1, since 0 would never advance.
        for (int64_t k = mounted + 1; k < total; k += step) {
            SCOPED_TRACE(std::string(drop ? "unflushed writes lost" : "writes stop") +
                         ", cut after write " + std::to_string(k) + " of " + std::to_string(total));
            std::vector<uint8_t> image = *base_;
            size_t committed = 0;
            {
                Mounted m(&image, k, drop);
                if (m.result == api::kOk) {
                    committed = RunBatches(m.hfs, batches, states);
                }
            }
            {
                // The same image is mounted again on a device that does not fail, as after power
                // returns. What this mount makes of the volume is what gets checked.
                Mounted m(&image);
                ASSERT_EQ(m.result, api::kOk);
                ExpectTreeClean(m.hfs->Catalog(), "catalog");
                ExpectTreeClean(m.hfs->Attributes(), "attributes");
                // Two outcomes are allowed. A batch that reported an error may still have reached
                // the disk whole, so with 2 batches committed the trees may match states[2] or
                // states[3]. The size test keeps the index in range when all batches committed.
                const bool before = Holds(m.hfs, volume, states[committed]);
                const bool after =
                    committed < batches.size() && Holds(m.hfs, volume, states[committed + 1]);
                EXPECT_TRUE(before || after) << committed << " batches committed";
                // The volume takes more records.
                ASSERT_EQ(m.hfs->StartTransaction(), api::kOk);
                // The identifier lies above those of the batches. Deleting the file again brings
                // the record count back, so the volume's counts need no settling before the
                // readers look.
                EXPECT_EQ(InsertFile(m.hfs->Catalog(), "after the cut", kFirstId + 5000), api::kOk);
                EXPECT_EQ(DeleteFile(m.hfs->Catalog(), "after the cut", kFirstId + 5000), api::kOk);
                ASSERT_EQ(m.hfs->EndTransaction(), api::kOk);
            }
            // The outside readers are run on every eighth cut. With `step` 10 the offsets are 1,
            // 11, 21 and so on, and 1, 81, 161 leave a remainder of 1. By now the volume is
            // unmounted, so the image is complete.
            if ((k - mounted) % (8 * step) == 1) {
                ASSERT_TRUE(hfs_test::WriteImage(image, dir / "cut.img"));
                EXPECT_EQ(hfs_test::ReadersRefuse(dir / "cut.img"), "");
            }
        }
    }
}

}  // namespace
