// The whole mount over images of our formatter: the first mount's objects,
// mounts that may not write (read-only device, writes suppressed, refused
// volumes) leaving every byte as it was, a read-only mount made writable,
// open by id, the orphan directory, serial and label, and the metadata
// survey.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;

// At 16 KiB a block the image has 32768 pages, so the superblock copies that the tests damage lie
// at pages 30, 32765 and 32766.
constexpr uint64_t kImageBytes = uint64_t{512} << 20;
// The root directory's id in packed form, as GetObjectID returns it and OpenByID takes it.
constexpr uint64_t kRootPacked = 0x3600;

// One formatted image per test, in a folder of its own.
struct Image {
    // dir has to stay declared before path, because path's initialiser reads it and members are
    // built in declaration order.
    plat::testing::TempDir dir;
    std::string path = dir / "refs.img";

    // A failed format is only recorded here, since a constructor cannot leave through ASSERT; the
    // test then runs on and its own mount checks fail too.
    explicit Image(uint32_t sector = 512) {
        std::vector<std::string> messages;
        const api::Result r = refs1_fs_test::FormatImage(path, kImageBytes, sector, u"", &messages);
        EXPECT_EQ(r, api::kOk);
    }
    // Taken before and after a mount to show that no byte changed. The second digest is only
    // meaningful once the Volume has been destroyed, because an unmount may write as well.
    std::string Digest() const { return plat::testing::SparseSha256Of(path); }
};

// A volume object of the driver over the image, mounted by the test.
struct Volume {
    // The volume object keeps working with these services, the clock and the device until Destroy.
    // They are members beside it, and the destructor body runs Close before any member goes away.
    refs1_test::EngineServices services;
    testing_vol::FixedTime clock;
    std::unique_ptr<testing_dev::FileDevice> device;
    CFileSystemRefs1* volume = nullptr;
    // Init reads its devices from this array. A test can put a wrapper such as CutDevice into slot
    // 0 before Mount, and the volume then talks to the image through that wrapper.
    api::IDeviceRWBlock* devices[1] = {};

    // Creates the volume object over an existing image but does not mount it, so a test can still
    // swap the device or expect Mount to fail.
    explicit Volume(const std::string& path, bool readOnly = false, bool suppressed = false,
                    uint32_t sector = 512) {
        testing_dev::FileDevice::Options options;
        options.readOnly = readOnly;
        options.create = false;
        options.sector = sector;
        device = std::make_unique<testing_dev::FileDevice>(path, options);
        devices[0] = device.get();
        volume = static_cast<CFileSystemRefs1*>(
            CreateFsRefs1(services.mm, services.strings, &clock, services.log));
        EXPECT_NE(volume, nullptr);
        // The flag must be in place before Init runs, because the mount itself is one of the
        // things that would write.
        if (suppressed) {
            volume->SetVolumeFlags(kRefs1WritesSuppressed);
        }
    }
    ~Volume() { Close(); }
    // May be called twice: the pointer is cleared after Destroy, so the destructor does nothing
    // after an explicit Close. Tests call it early when the image must be unmounted before
    // something else reads it.
    void Close() {
        if (volume != nullptr) {
            volume->Destroy();
            volume = nullptr;
        }
    }
    api::Result Mount() { return volume->Init(devices, 1, 0, nullptr); }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }
    // Reads the volume information record in the volume's own context and commits right after, so
    // that the next call on that context does not start inside this one.
    RefsVolumeInfo1 Info() {
        RefsVolumeInfo1 info{};
        EXPECT_EQ(volume->GetRefsInfo(Ctx(), &info), api::kOk);
        Ctx()->Commit(false);
        return info;
    }
};

// The root's entries, by name, through the framework's enumeration.
std::vector<std::u16string> RootNames(CFileSystemRefs1* volume) {
    // An empty list can mean a root without entries, a missing root or a search that did not
    // start.
    std::vector<std::u16string> names;
    CDir* root = volume->GetRoot();
    CEntryNumerator* search = nullptr;
    if (root == nullptr || root->StartFind(&search, 0) != api::kOk) {
        return names;
    }
    FileInfo info{};
    // The loop ends at the first result other than kOk, whatever it is. Names are built from their
    // length in UTF-16 units, not from a terminator.
    while (root->FindNext(search, &info) == api::kOk) {
        names.emplace_back(reinterpret_cast<const char16_t*>(info.name), info.nameLength);
    }
    search->Destroy();
    return names;
}

// Runs once with 512-byte and once with 4096-byte sectors. The first volume lives in an inner
// block so that it is unmounted before the second one mounts the same image.
TEST(Refs1Mount, FirstMountMakesTheBuiltInObjectsOnce) {
    for (const uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        Image image(sector);
        {
            Volume v(image.path, false, false, sector);
            ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
            EXPECT_NE(v.volume->GetRoot(), nullptr);
            EXPECT_NE(v.volume->GetMetadataDirectory(), nullptr);
            EXPECT_NE(v.volume->GetSecurityTable(), nullptr);
            EXPECT_NE(v.volume->GetUpcase(), nullptr);
            EXPECT_EQ(v.volume->GetVerifyBlockLength(), 1u);
            EXPECT_NE(v.volume->GetVerifyBlockStart(), 0u);
            const RefsVolumeInfo1 info = v.Info();
            // The mark 0x101 and the cleared new flag show that a writable mount has run to its
            // end. Other tests here use the same mark to tell a volume that had such a mount from
            // a fresh one.
            EXPECT_EQ(info.MountMark, 0x101);
            EXPECT_EQ(info.Flags & kRefs1InfoNew, 0u);
            // The metadata directory and its files are not among the root's
            // entries.
            EXPECT_TRUE(RootNames(v.volume).empty());
            EXPECT_EQ(v.volume->GetRoot()->GetObjectID(), kRootPacked);
        }
        // The next mount opens what the first made, and writes only what a
        // writable mount writes.
        Volume again(image.path, false, false, sector);
        ASSERT_EQ(again.Mount(), api::kOk) << again.services.Lines();
        CDirRefs1* metadata = again.volume->GetMetadataDirectory();
        ASSERT_NE(metadata, nullptr);
        EXPECT_EQ(again.Info().MountMark, 0x101);
        // The system files the first mount made are entries of the metadata
        // directory under their fixed ids.
        const struct {
            const char16_t* name;
            SmsBigIdentifier1 id;
        } files[] = {{u"Volume Direct IO File", {0x520, 0x100}},
                     {u"Security Descriptor Stream", {0x520, 0x200}}};
        // The u16string only supplies the length, which ReadDirEntryW wants in UTF-16 units: 21
        // for "Volume Direct IO File". Finding the fixed ids on the second mount shows that the
        // files came from disk.
        for (const auto& f : files) {
            const std::u16string name(f.name);
            Refs1DirEntry entry;
            EXPECT_EQ(
                metadata->ReadDirEntryW(again.Ctx(), reinterpret_cast<const uint16_t*>(f.name),
                                        uint32_t(name.size()), nullptr, &entry),
                api::kOk);
            EXPECT_EQ(entry.Id, f.id);
        }
        again.Ctx()->Commit(false);
        EXPECT_EQ(again.volume->GetBytesPerSector(), sector);
        // The walker is a separate program that reads the image file, so the volume has to be
        // unmounted first.
        again.Close();
        std::string walk;
        // Without the walker this check is skipped, unless the run is set up to require its tools;
        // then the missing walker is itself a failure.
        if (volume_test::WalkerMissing().empty()) {
            EXPECT_EQ(volume_test::RunWalker(image.path, &walk), 0) << walk;
        } else if (plat::testing::ToolsRequired()) {
            ADD_FAILURE() << volume_test::WalkerMissing();
        }
    }
}

// A device error on any one write of a serial and label change and the
// unmount: the next mount finds the old label or the new one and a volume
// that works.
TEST(Refs1VolumeInfo, SerialAndLabelChangeSurviveAFailedWrite) {
    Image image;
    {
        Volume first(image.path);
        ASSERT_EQ(first.Mount(), api::kOk);
        ASSERT_EQ(first.volume->SetVolumeInfo(nullptr, 0, kNameUtf16, u"Old", kVolumeUnchanged),
                  api::kOk);
    }
    // Taken after the first volume is unmounted, so each round starts from the same bytes with the
    // label "Old" already on disk.
    volume_test::Snapshot before;
    ASSERT_TRUE(before.Take(image.path));
    const uint64_t serial = 0x1234;
    // The results are not checked because the failing write can fall anywhere: in the mount, in
    // the label change or in the unmount. If the mount fails, the change is skipped.
    auto change = [&](api::IDeviceRWBlock* device, Volume& v) {
        v.devices[0] = device;
        if (v.Mount() == api::kOk) {
            v.volume->SetVolumeInfo(&serial, 8, kNameUtf16, u"New label", kVolumeUnchanged);
        }
        // Close belongs inside the lambda for two reasons. The unmount's writes are counted and
        // can fail like the others, and the wrapper device, declared after the Volume, would
        // otherwise be gone when the Volume's destructor unmounts.
        v.Close();
    };
    int64_t total = 0;
    {
        // A trial run with no limit set: it only counts the writes, which gives the loop below its
        // range.
        Volume v(image.path);
        testing_dev::CutDevice counter(v.device.get());
        change(&counter, v);
        total = counter.writes;
    }
    // Guards the loop against passing because there was next to nothing to try.
    ASSERT_GT(total, 2);
    for (int64_t k = 0; k < total; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " fails");
        ASSERT_TRUE(before.Put(image.path));
        {
            Volume v(image.path);
            testing_dev::CutDevice cut(v.device.get());
            // Writes 0 to k-1 succeed and write k fails. With k = 3, three writes go through and
            // the fourth is refused. Because of once, later writes work again, as after a passing
            // device error.
            cut.allowed = k;
            cut.once = true;
            change(&cut, v);
        }
        // Mounted read-only, so the check sees what the failed run left behind and does not repair
        // it by writing.
        Volume after(image.path, true);
        ASSERT_EQ(after.Mount(), api::kOk) << after.services.Lines();
        uint16_t label[32] = {};
        ASSERT_EQ(after.volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                              kNameUtf16, label, 32, nullptr, nullptr),
                  api::kOk);
        const std::u16string text(reinterpret_cast<const char16_t*>(label));
        // Either label is correct, depending on whether the failure came before or after the
        // change took hold. A mixture, an empty label or a failed mount is not.
        EXPECT_TRUE(text == u"Old" || text == u"New label") << k;
    }
}

// Names fold through the volume's own up-case table, not only a to z.
TEST(Refs1Mount, NamesFoldThroughTheVolumesUpcaseTable) {
    Image image;
    Volume v(image.path);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    CDir* root = v.volume->GetRoot();
    CFile* file = nullptr;
    // The length is 5 UTF-16 units. Two of the letters, U+00E9 and U+0436, have capitals outside a
    // to z (U+00C9 and U+0416), so an ASCII-only fold would not find the file below.
    ASSERT_EQ(root->CreateFile(kNameUtf16, u"\u00e9t\u00e9 \u0436", 5, &file), api::kOk);
    // Flush(true) closes the file, so the Open that follows has to look the name up again.
    file->Flush(true);
    CFSObject* found = nullptr;
    ASSERT_EQ(root->Open(kNameUtf16, u"\u00c9T\u00c9 \u0416", 5, &found, nullptr), api::kOk)
        << v.services.Lines();
    found->Flush(true);
    CFile* again = nullptr;
    // A name that differs only in case is the same name, so creating it must fail instead of
    // adding a second entry.
    EXPECT_EQ(root->CreateFile(kNameUtf16, u"\u00c9t\u00c9 \u0416", 5, &again), api::kErrExists);
    // Folding changes case only: a plain e is not the accented letter, although the last letter
    // would still match.
    EXPECT_EQ(root->Open(kNameUtf16, u"ete \u0416", 5, &found, nullptr), api::kErrNotFound);
}

// A power cut after any write of the first mount (the built-in objects, the
// mount mark, the flush) leaves a volume the next mount opens: either the
// new volume again, whose first mount then runs to its end, or the marked
// one.
TEST(Refs1Mount, FirstMountCutAfterAnyWrite) {
    Image image;
    volume_test::Snapshot fresh;
    ASSERT_TRUE(fresh.Take(image.path));
    int64_t total = 0;
    {
        Volume v(image.path);
        testing_dev::CutDevice counter(v.device.get());
        v.devices[0] = &counter;
        // The uncut run must succeed, since its number of writes sets the cut points. The explicit
        // Close adds the unmount's writes before the count is read.
        ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
        v.Close();
        total = counter.writes;
    }
    ASSERT_GT(total, 2);
    for (int64_t k = 0; k < total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_TRUE(fresh.Put(image.path));
        {
            Volume v(image.path);
            testing_dev::CutDevice cut(v.device.get());
            // The first k writes are let through and the device then stops. once is not set, since
            // a power cut is not a single failed write, and dropUnflushed makes writes that were
            // not yet flushed count as lost too.
            cut.allowed = k;
            cut.dropUnflushed = true;
            v.devices[0] = &cut;
            // The mount may or may not report the cut, so its result is not checked. Close must
            // still run here, while the wrapper device exists.
            v.Mount();
            v.Close();
        }
        Volume after(image.path);
        ASSERT_EQ(after.Mount(), api::kOk) << after.services.Lines();
        // The mark has to be 0x101 wherever the cut fell: this mount either finds it or finishes
        // the first mount and sets it.
        EXPECT_EQ(after.Info().MountMark, 0x101);
        EXPECT_NE(after.volume->GetMetadataDirectory(), nullptr);
        EXPECT_TRUE(RootNames(after.volume).empty());
    }
}

// Each case prepares its image first and takes the digest afterwards, so that only the mount under
// test can account for a difference.
TEST(Refs1Mount, MountsThatMayNotWriteLeaveEveryByte) {
    struct Case {
        const char* name;
        bool readOnly;
        bool suppressed;
        bool mountedBefore;  // the first writable mount already ran
        bool staleCopy;      // a superblock copy a writable mount would mend
    };
    const Case cases[] = {
        {"new volume, read-only device", true, false, false, false},
        {"new volume, writes suppressed", false, true, false, false},
        {"mounted volume, read-only device", true, false, true, false},
        {"mounted volume, writes suppressed", false, true, true, false},
        {"stale superblock copy, read-only device", true, false, true, true},
        {"stale superblock copy, writes suppressed", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        if (c.mountedBefore) {
            Volume first(image.path);
            ASSERT_EQ(first.Mount(), api::kOk) << first.services.Lines();
        }
        if (c.staleCopy) {
            // With 32768 pages this is page 32765, the third page from the end. One byte at offset
            // 0x100 of it is overwritten, and conv=notrunc keeps dd from cutting the image short
            // there.
            const uint64_t third = kImageBytes / kRefs1BlockSize - 3;
            ASSERT_EQ(
                plat::testing::RunShell("printf 'X' | dd of=" + Quote(image.path) + " bs=1 seek=" +
                                        std::to_string(third * kRefs1BlockSize + 0x100) +
                                        " conv=notrunc status=none"),
                0);
        }
        // Must come after the deliberate damage, which changes the image too.
        const std::string before = image.Digest();
        {
            // The inner block ends the volume's life before the second digest, so the unmount is
            // covered by the comparison as well.
            Volume v(image.path, c.readOnly, c.suppressed);
            ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
            // A new volume's objects exist in memory only; the volume is
            // usable for looking at.
            EXPECT_NE(v.volume->GetRoot(), nullptr);
            EXPECT_TRUE(RootNames(v.volume).empty());
            // A flush on a volume that may not write has to succeed without doing anything, not
            // report an error.
            EXPECT_EQ(v.volume->Flush(false), api::kOk);
            const RefsVolumeInfo1 info = v.Info();
            // On a volume that had a writable mount the mark is read from disk. On a new one it
            // must stay unset, even in memory, because the mount did not put it on disk.
            EXPECT_EQ(info.MountMark == 0x101, c.mountedBefore);
            EXPECT_EQ(v.volume->SuperBlockRewrites(), 0u);
        }
        EXPECT_EQ(image.Digest(), before);
        if (c.staleCopy) {
            // A writable mount rewrites both copies it did not choose.
            Volume v(image.path);
            ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
            // The counterpart of the zero above: on the same image the counter does move once
            // writing is allowed, so the zero was not for want of work.
            EXPECT_EQ(v.volume->SuperBlockRewrites(), 2u);
        }
    }
}

// The two cases differ in how far the mount gets. A bad signature ends it at the boot sector,
// while lost superblocks are found only after the boot sector has been accepted, and each has its
// own result code.
TEST(Refs1Mount, RefusedMountsWriteNothing) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint8_t value;
        api::Result result;
    };
    const Case cases[] = {
        // The signature: not this file system at all.
        {"bad boot signature", 3, 'X', api::kErrNotRecognised},
        // Three superblock copies unreadable: the boot is ours, the volume
        // is damaged.
        {"no superblock", 0, 0, api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image damaged;
        std::vector<uint64_t> pokes;
        // Offset 0 stands for the superblock case, where no single byte is enough: a mount can use
        // any one good copy, so all three are damaged.
        if (c.offset == 0) {
            const uint64_t pages = kImageBytes / kRefs1BlockSize;
            // For this image these are pages 30, 32766 and 32765. The first poke lands at byte 30
            // * 16384 + 256 = 491776.
            pokes = {30 * uint64_t{kRefs1BlockSize} + 0x100, (pages - 2) * kRefs1BlockSize + 0x100,
                     (pages - 3) * kRefs1BlockSize + 0x100};
        } else {
            pokes = {c.offset};
        }
        for (const uint64_t at : pokes) {
            ASSERT_EQ(plat::testing::RunShell("printf '\\x58' | dd of=" + Quote(damaged.path) +
                                              " bs=1 seek=" + std::to_string(at) +
                                              " conv=notrunc status=none"),
                      0);
        }
        const std::string before = plat::testing::Sha256Of(damaged.path);
        {
            Volume v(damaged.path);
            EXPECT_EQ(v.Mount(), c.result) << v.services.Lines();
        }
        // The refused volume is already destroyed here, so neither the failed mount nor its
        // cleanup may have written.
        EXPECT_EQ(plat::testing::Sha256Of(damaged.path), before);
    }
}

// The copy at the device's end is the formatter's (and a requested
// repair's): a writable mount that finds it differing leaves it as it is.
TEST(Refs1Mount, MountNeverWritesTheAlternativeBootSector) {
    Image image;
    // The last 512 bytes start at 536870400, which is sector 1048575. Poking at offset 0x100
    // inside them makes this copy differ from the first boot sector.
    const uint64_t last = kImageBytes - 512;
    ASSERT_EQ(plat::testing::RunShell("printf 'ALT' | dd of=" + Quote(image.path) + " bs=1 seek=" +
                                      std::to_string(last + 0x100) + " conv=notrunc status=none"),
              0);
    std::string before;
    // The sector is read as a hex dump so that the two states can be compared as plain text.
    const std::string read = "dd if=" + Quote(image.path) +
                             " bs=512 skip=" + std::to_string(last / 512) +
                             " count=1 status=none | od -An -tx1";
    ASSERT_EQ(plat::testing::RunShellStdout(read, &before), 0);
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
        CFile* file = nullptr;
        // Creating a file makes the volume write and commit beyond the mount itself, so the check
        // covers ordinary use and the unmount as well.
        ASSERT_EQ(v.volume->GetRoot()->CreateFile(kNameUtf16, u"f", 1, &file), api::kOk);
        file->Flush(true);
    }
    std::string after;
    ASSERT_EQ(plat::testing::RunShellStdout(read, &after), 0);
    EXPECT_EQ(after, before);
}

TEST(Refs1Mount, ReadOnlyMountBecomesWritableAgain) {
    Image image;
    Volume v(image.path, true);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    // The volume notices by itself that the device cannot be written; the test sets no flag for
    // it.
    EXPECT_NE(v.volume->GetVolumeFlags() & kRefs1MountedReadOnly, 0u);
    // A second ReInit while the device stays read-only changes nothing.
    EXPECT_EQ(v.volume->ReInit(0, nullptr), api::kOk);
    // The image is new and nothing could be written, so the mount mark is still unset.
    EXPECT_NE(v.Info().MountMark, 0x101);
    // The same file opened for writing under the volume: the mount runs
    // again and marks the volume.
    testing_dev::FileDevice::Options options;
    options.create = false;
    auto writable = std::make_unique<testing_dev::FileDevice>(image.path, options);
    // The raw pointer is taken before the swap and stays valid, since swap exchanges the owners
    // and not the devices. Afterwards writable owns the old read-only device, which stays alive
    // while the volume changes over to the new one.
    v.devices[0] = writable.get();
    v.device.swap(writable);
    ASSERT_EQ(v.volume->Init(v.devices, 1, 0, nullptr), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.volume->GetVolumeFlags() & kRefs1MountedReadOnly, 0u);
    EXPECT_EQ(v.Info().MountMark, 0x101);
    // The volume is closed before the old device is released. Without these two lines writable,
    // declared after v, would be destroyed before v unmounts.
    v.Close();
    writable.reset();
}

TEST(Refs1OpenById, RootAndOpenObjects) {
    Image image;
    Volume v(image.path);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    CFSObject* first = nullptr;
    CFSObject* second = nullptr;
    ASSERT_EQ(v.volume->OpenByID(kRootPacked, &first, false), api::kOk);
    ASSERT_EQ(v.volume->OpenByID(kRootPacked, &second, false), api::kOk);
    // An id has one object while it is open, so both calls return the same pointer, and for the
    // root it is the one the volume itself holds.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, v.volume->GetRoot());

    // A file made in the root, closed, then opened by its id; asked only
    // among open objects before that, it is not found.
    CFile* file = nullptr;
    ASSERT_EQ(v.volume->GetRoot()->CreateFile(kNameUtf16, u"a.txt", 5, &file), api::kOk);
    // The id is read while the file is still open, because the object may not be used after
    // Flush(true).
    const uint64_t id = file->GetObjectID();
    ASSERT_EQ(file->Flush(true), api::kOk);
    CFSObject* object = nullptr;
    // With kRefs1OpenOnlyOpen the lookup stops at the open objects and does not go on to the
    // tables, so a file that exists but is closed counts as not found.
    EXPECT_EQ(v.volume->OpenByIdFlags(id, &object, kRefs1OpenOnlyOpen), api::kErrNotFound);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(v.volume->OpenByID(id, &object, false), api::kOk) << v.services.Lines();
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->IsFile());
    EXPECT_EQ(object->GetObjectID(), id);
    CFSObject* same = nullptr;
    // The same call succeeds now that the file is open, and it returns the existing object instead
    // of making another.
    ASSERT_EQ(v.volume->OpenByIdFlags(id, &same, kRefs1OpenOnlyOpen), api::kOk);
    EXPECT_EQ(same, object);
    EXPECT_TRUE(v.volume->IsOpenObject(object));
    object->Flush(true);

    // Ids that are no packed id, and ids of nothing.
    EXPECT_EQ(v.volume->OpenByID(0, &object, false), api::kErrInvalid);
    EXPECT_EQ(v.volume->OpenByID(id + 1, &object, false), api::kErrNotFound) << v.services.Lines();
    // The root's id with another directory's number: no such table.
    const SmsBigIdentifier1 none{0x7777, 0};
    EXPECT_EQ(v.volume->OpenByID(none.Pack(), &object, false), api::kErrNotFound)
        << v.services.Lines();
}

// File-id rows from disk: a moved row pointing at a directory whose row
// moves the file on again is refused, and so is a name no caller may get.
TEST(Refs1OpenById, FileIdRowsAreChecked) {
    Image image;
    Volume v(image.path);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    CDir* a = nullptr;
    CDir* b = nullptr;
    ASSERT_EQ(v.volume->GetRoot()->CreateDir(kNameUtf16, u"a", 1, &a), api::kOk);
    ASSERT_EQ(v.volume->GetRoot()->CreateDir(kNameUtf16, u"b", 1, &b), api::kOk);
    auto* dirA = static_cast<CDirRefs1*>(a);
    auto* dirB = static_cast<CDirRefs1*>(b);
    // High is a's directory number, so the lookup of this id begins in a. No file has the number
    // 0x77; the rows written below are all there is of it.
    const SmsBigIdentifier1 file{dirA->Record()->Id().High, 0x77};
    // In a: "the file moved to b"; in b: "the file moved to a".
    for (const auto& [from, to] : {std::pair{dirA, dirB}, std::pair{dirB, dirA}}) {
        const RefsFileIdKey1 key = Refs1MakeFileIdKey(file);
        const RefsFileIdMoved1 row = Refs1MakeFileIdMovedRow(to->Record()->Id());
        const CmsRow insert(&key, sizeof(key), &row, sizeof(row));
        ASSERT_EQ(from->Record()->DirectoryTable()->InsertRow(v.Ctx(), &insert, 90, 0), api::kOk);
    }
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    CFSObject* object = nullptr;
    EXPECT_EQ(v.volume->OpenByID(file.Pack(), &object, false), api::kErrInvalid);
    EXPECT_EQ(object, nullptr);
    const uint64_t damage = v.volume->DamageCount();
    // Only a lower bound; the exact count per bad row is checked in the loop further down.
    EXPECT_GE(damage, 1u);
    a->Flush(true);
    b->Flush(true);

    // A file-id row naming its file "x/y" or "..": never handed out.
    CDirRefs1* root = v.volume->GetRootDirectory();
    // The ids take 0x90 and 0x91 in the root directory, one for each bad name, so the second
    // lookup cannot meet the first row.
    uint64_t low = 0x90;
    for (const char16_t* bad : {u"x/y", u".."}) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(bad)));
        const std::u16string name(bad);
        const SmsBigIdentifier1 id{kRefs1RootDirectory, low++};
        const RefsFileIdKey1 key = Refs1MakeFileIdKey(id);
        // The row's size depends on the name's length in units, 3 for "x/y" and 2 for "..", so the
        // buffer is sized first and then filled in place.
        std::vector<uint8_t> row(Refs1FileIdNameRowLength(uint32_t(name.size())));
        Refs1BuildFileIdNameRow(row.data(), reinterpret_cast<const uint8_t*>(name.data()),
                                uint32_t(name.size()));
        const CmsRow insert(&key, sizeof(key), row.data(), uint32_t(row.size()));
        ASSERT_EQ(root->Record()->DirectoryTable()->InsertRow(v.Ctx(), &insert, 90, 0), api::kOk);
        ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
        // Read again for each name, so that every bad row must add exactly one to the count.
        const uint64_t before = v.volume->DamageCount();
        object = nullptr;
        EXPECT_EQ(v.volume->OpenByID(id.Pack(), &object, false), api::kErrInconsistent);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(v.volume->DamageCount(), before + 1);
    }
}

TEST(Refs1Orphans, DeletedOpenFileMovesUnderItsId) {
    Image image;
    Volume v(image.path);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    CDirRefs1* root = v.volume->GetRootDirectory();
    CFile* file = nullptr;
    ASSERT_EQ(root->CreateFile(kNameUtf16, u"kept", 4, &file), api::kOk);
    size_t done = 0;
    // The content is written before the move, so that the read at the end can show that the data
    // stayed with the file.
    ASSERT_EQ(file->Write(0, &done, "data", 4), api::kOk);
    auto* record = static_cast<CFileRefs1*>(file)->Record();
    const uint64_t packed = record->PackedId();
    // Calls the move directly instead of going through an unlink. It takes the directory, the old
    // name with its length in units, and the file's record.
    ASSERT_EQ(v.volume->AddToOrpah(root, reinterpret_cast<const uint16_t*>(u"kept"), 4, record),
              api::kOk)
        << v.services.Lines();
    // Sixteen units are enough, since a 64-bit id has at most 16 hexadecimal digits. The name has
    // no terminator to rely on, so the returned length goes with it.
    uint16_t expected[16] = {};
    const uint32_t units = CFileSystemRefs1::OrphanName(packed, expected);
    ASSERT_NE(v.volume->GetOrphanDirectory(), nullptr);
    // The orphan directory is the volume's: not among the root's open
    // children nor its listed entries, but there under its name.
    EXPECT_EQ(v.volume->GetOrphanDirectory()->GetParent(), nullptr);
    EXPECT_TRUE(RootNames(v.volume).empty());
    CFSObject* orphans = nullptr;
    ASSERT_EQ(root->Open(kNameUtf16, u"$Orphan", 7, &orphans, nullptr), api::kOk);
    EXPECT_EQ(orphans, v.volume->GetOrphanDirectory());
    // The old name is gone.
    CFSObject* old = nullptr;
    EXPECT_EQ(root->Open(kNameUtf16, u"kept", 4, &old, nullptr), api::kErrNotFound);
    CFSObject* moved = nullptr;
    ASSERT_EQ(v.volume->GetOrphanDirectory()->Open(kNameUtf16, expected, units, &moved, nullptr),
              api::kOk);
    // The move changes only the directory entry: opening the new name gives the object that was
    // open all along.
    EXPECT_EQ(moved, file);
    char back[4] = {};
    ASSERT_EQ(file->Read(0, &done, back, 4), api::kOk);
    EXPECT_EQ(std::string(back, 4), "data");
    file->Flush(true);
}

// The directory's own path: a name unlinked while its file is open and
// then made again moves the open file aside; its last close deletes it.
TEST(Refs1Orphans, UnlinkedOpenFileIsGoneAfterItsLastClose) {
    Image image;
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
        CDir* root = v.volume->GetRoot();
        CFile* old = nullptr;
        ASSERT_EQ(root->CreateFile(kNameUtf16, u"x", 1, &old), api::kOk);
        size_t done = 0;
        // At 100000 bytes the data takes more than six 16 KiB pages, so the file has real storage
        // to keep while it is unlinked and to give up at its last close.
        const std::string data(100000, 'o');
        ASSERT_EQ(old->Write(0, &done, data.data(), data.size()), api::kOk);
        ASSERT_EQ(root->Unlink(kNameUtf16, u"x", 1, old), api::kOk) << v.services.Lines();
        CFile* fresh = nullptr;
        // The second file needs the name while the first is still open under it. This is what
        // sends the old file to the orphan directory, which therefore has to exist on the next
        // line.
        ASSERT_EQ(root->CreateFile(kNameUtf16, u"x", 1, &fresh), api::kOk) << v.services.Lines();
        ASSERT_NE(v.volume->GetOrphanDirectory(), nullptr);
        // The old file still reads its bytes.
        std::string back(data.size(), '\0');
        ASSERT_EQ(old->Read(0, &done, back.data(), back.size()), api::kOk);
        EXPECT_EQ(back, data);
        // The old file's last close, and with it its deletion. It happens before the unmount, so
        // the next mount must find the orphan directory empty.
        old->Flush(true);
        fresh->Flush(true);
    }
    Volume v(image.path);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    // Only the second file remains under the name. The orphan directory is on disk by now but is
    // still not listed.
    EXPECT_EQ(RootNames(v.volume), std::vector<std::u16string>{u"x"});
    CFSObject* orphans = nullptr;
    ASSERT_EQ(v.volume->GetRootDirectory()->Open(kNameUtf16, u"$Orphan", 7, &orphans, nullptr),
              api::kOk);
    ASSERT_TRUE(orphans->IsDir());
    // Starts as false, so the check fails if the call succeeds without setting it.
    bool empty = false;
    ASSERT_EQ(static_cast<CDir*>(orphans)->GetSubDirAndFilesCount(&empty, nullptr, nullptr),
              api::kOk);
    EXPECT_TRUE(empty);
    orphans->Flush(true);
}

TEST(Refs1VolumeInfo, SerialAndLabelOnAMountedVolume) {
    Image image;
    // Eight different bytes, so a serial that was cut short or stored in another byte order would
    // not compare equal.
    const uint64_t serial = 0xA1B2C3D4E5F60718u;
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.volume->SetVolumeInfo(&serial, 8, kNameUtf16, u"Archive", kVolumeUnchanged),
                  api::kOk);
    }
    // A new mount on a read-only device: the values must come from disk, not from what the first
    // volume held in memory.
    Volume v(image.path, true);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    uint8_t stored[8] = {};
    uint16_t label[32] = {};
    ASSERT_EQ(v.volume->GetVolumeInfo(nullptr, nullptr, nullptr, stored, 8, nullptr, kNameUtf16,
                                      label, 32, nullptr, nullptr),
              api::kOk);
    uint64_t back = 0;
    std::memcpy(&back, stored, 8);
    EXPECT_EQ(back, serial);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(label)), u"Archive");
    v.Close();
    // Both boot copies are the same sector, and the boot reader accepts it.
    std::string first, last;
    ASSERT_EQ(
        plat::testing::RunShellStdout(
            "dd if=" + Quote(image.path) + " bs=512 count=1 status=none | od -An -tx1", &first),
        0);
    // The skip count is 1048575, the image's last 512-byte sector.
    ASSERT_EQ(plat::testing::RunShellStdout("dd if=" + Quote(image.path) + " bs=512 skip=" +
                                                std::to_string(kImageBytes / 512 - 1) +
                                                " count=1 status=none | od -An -tx1",
                                            &last),
              0);
    EXPECT_EQ(first, last);
    std::string out;
    // A separate program judges the changed boot sector, so the driver's own reader is not the
    // only witness that it is still valid.
    EXPECT_EQ(
        plat::testing::RunShellStdout(Quote(ORV_REFS_PATH) + " boot " + Quote(image.path), &out), 0)
        << out;
    EXPECT_EQ(out, "accepted 1\n");
}

TEST(Refs1MetaBitmap, HoldsTheMountsPagesAndWritesNothing) {
    Image image;
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
        // A directory and a file of its own give the survey more tables to visit than a fresh
        // volume has.
        CDir* dir = nullptr;
        ASSERT_EQ(v.volume->GetRoot()->CreateDir(kNameUtf16, u"d", 1, &dir), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(dir->CreateFile(kNameUtf16, u"f", 1, &file), api::kOk);
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, "x", 1), api::kOk);
        file->Flush(true);
        dir->Flush(true);
    }
    const std::string before = plat::testing::Sha256Of(image.path);
    // This volume is not mounted: the survey takes the device as an argument and has to read its
    // way in from the boot sector.
    Volume v(image.path);
    uint8_t* bitmap = nullptr;
    // outside starts at 1 so that the 0 expected below can only come from the call.
    uint64_t bits = 0, outside = 1;
    uint32_t shift = 0;
    testing_dev::MessageSink sink;
    ASSERT_EQ(
        v.volume->GetVolumeMetaBitmap(v.device.get(), &sink, &bitmap, &bits, &shift, &outside),
        api::kOk)
        << v.services.Lines();
    ASSERT_NE(bitmap, nullptr);
    const uint64_t pages = kImageBytes / kRefs1BlockSize;
    EXPECT_EQ(bits, pages);
    // The shift gives the size one bit stands for: 2^14 = 16384 bytes, one page.
    EXPECT_EQ(shift, 14u);
    EXPECT_EQ(outside, 0u);
    // Page p is bit p % 8 of byte p / 8, lowest bit first. Page 30 is bit 6 of byte 3, and page
    // 32766 is bit 6 of byte 4095.
    auto marked = [&](uint64_t page) { return (bitmap[page / 8] >> (page % 8) & 1) != 0; };
    // The superblock copies and both checkpoint places were read.
    EXPECT_TRUE(marked(30));
    EXPECT_TRUE(marked(pages - 2));
    EXPECT_TRUE(marked(pages - 3));
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(marked(v.volume->GetCheckpointContext(i)->Page)) << i;
    }
    uint64_t count = 0;
    for (uint64_t page = 0; page < pages; ++page) {
        count += marked(page) ? 1 : 0;
    }
    // Loose bounds on purpose: there must be more than the superblocks and checkpoints, yet far
    // fewer than a quarter of the volume, 8192 pages, since only metadata pages count.
    EXPECT_GT(count, 10u);
    EXPECT_LT(count, pages / 4);
    // The bitmap belongs to the caller and came from the memory manager given to the volume, so it
    // goes back to that one.
    v.services.mm->Free(bitmap);
    v.Close();
    EXPECT_EQ(plat::testing::Sha256Of(image.path), before);
}

// A device that says it holds 2^32 pages: the survey stops at the boot
// sector.
class HugeDevice final : public api::IDeviceRWBlock {
public:
    // Fills in a boot sector that passes every test but the size limit. The checksum is computed
    // last because it covers the fields set before it.
    HugeDevice() {
        auto* boot = reinterpret_cast<RefsBoot*>(m_boot);
        std::memcpy(boot->Signature, "ReFS", 4);
        std::memcpy(boot->RecordTag, "FSRS", 4);
        boot->BootSize = 512;
        boot->SectorsPerVolume = kBytes / 512;
        boot->BytesPerSector = 512;
        boot->SectorsPerCluster = 128;
        boot->MajorVersion = 1;
        boot->MinorVersion = 1;
        boot->BootCheckSum = boot->CheckSum(512);
    }
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return kBytes; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    // Reads give zeros except for the first 512 bytes, which come from m_boot. A read across that
    // edge is split: 1024 bytes from offset 256 get 256 boot bytes and then zeros.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        std::memset(buffer, 0, length);
        if (offset < 512) {
            std::memcpy(buffer, m_boot + offset, std::min<size_t>(length, 512 - offset));
        }
        return api::kOk;
    }
    // Refuses the write but counts it, so the test would notice an attempt even if the caller
    // ignored the error.
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        ++writes;
        return api::kErrReadOnly;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    // Empty because the test keeps the device on its stack; there is nothing to free.
    void Destroy() override {}

    int writes = 0;
    // 2^32 pages of 2^14 bytes are 2^46 bytes, or 2^37 sectors in the boot sector's volume size.
    static constexpr uint64_t kBytes = (uint64_t{1} << 32) * kRefs1BlockSize;

private:
    // Aligned to 8 because the bytes are accessed as a RefsBoot, which has 64-bit fields.
    alignas(8) uint8_t m_boot[512] = {};
};

TEST(Refs1MetaBitmap, VolumeOfTwoToThe32PagesIsRefused) {
    refs1_test::EngineServices services;
    HugeDevice device;
    CFileSystemRefs1* volume = static_cast<CFileSystemRefs1*>(
        CreateFsRefs1(services.mm, services.strings, nullptr, services.log));
    ASSERT_NE(volume, nullptr);
    testing_dev::MessageSink sink;
    // An impossible address to start with, so the null expected below proves that the refused call
    // cleared the output.
    uint8_t* bitmap = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(volume->GetVolumeMetaBitmap(&device, &sink, &bitmap, nullptr, nullptr, nullptr),
              api::kErrCancelled);
    EXPECT_EQ(bitmap, nullptr);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0], "Volume is too big to dump it");
    EXPECT_EQ(device.writes, 0);
    volume->Destroy();
}

}  // namespace
