// The stored forms of the virtual-drive operations of jobs: round trips
// with lists, commands, hints and items, the bytes at their fixed places,
// the backup-set policy of a jobs-database backup, the keep-the-old-
// password rule, and object references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/stored_testkit.h"
#include "orv/acts.h"

namespace {

using namespace stored_testing;
using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;

// Counted from the start of a drive block, not of a record. It is added to kOffDriveInfo for an
// act's record and to 2682, where the drive block starts, for a stored backup.
constexpr size_t kDrivePw = _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword;

// The tests mostly follow one path: build an act's record, let the writer turn it into stored
// bytes, check those bytes at literal offsets, then let the reader build a new record and compare
// it with the first. The literal offsets matter, since a writer and a reader that moved a field
// together would still agree with each other. Records handed out by the reader go into an Info
// holder.
class StoredVd : public StoredTest {
protected:
    // An act 833 record with `items` objects (ids only), both container
    // lists, both commands, a hint and a VVHD drive block with a password.
    std::vector<uint8_t> Backup(uint32_t items, bool withExtras) {
        // sizeof(B) already has room for one item, so 202 bytes are added for each item after the
        // first: three items give sizeof(B) + 404. Zero and one item give the same length, and the
        // test of `items > 1` keeps the unsigned `items - 1` from wrapping at zero.
        std::vector<uint8_t> a(sizeof(B) + 202 * (items > 1 ? items - 1 : 0), 0);
        uint8_t* p = a.data();
        Put32(p, 0, 0x40 | 0x1);  // policy present
        p[4] = 1;                 // chain type
        Put32(p, 5, 3);           // set size
        p[9] = 0x11;              // Keep N backups, check integrity
        Put32(p, 10, 7);
        p[14] = 2;
        Location(p + B::kOffTarget, "/backups/job1");
        Text(p, B::kOffArchiveName, "Nightly");
        Text(p, B::kOffArchiveLabel, "the nightly set");
        // Vendor 7 together with a nonzero encrypted field is what the keep-the-old-password rule
        // looks for, so changing either here also changes what
        // AnUpdateWithAnEmptyPasswordKeepsTheOldOne starts from.
        Put32(p, B::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, 7);
        Put32(p, B::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffCompression, 5);
        Put32(p, B::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffEncrypted, 1);
        Text(p, B::kOffDriveInfo + kDrivePw, "Drive-Secret-77");
        if (withExtras) {
            // The act holds an 8-byte list identifier here, not the text. The text goes into the
            // stored record, and the reader hands back an identifier of its own.
            Put64(p, B::kOffContainerExcludeMasks, List({"*.tmp", "*.bak"}));
            Put64(p, B::kOffContainerExcludeWriters, List({"System Writer"}));
            Text(p, B::kOffStartedCmdBefore, "/usr/bin/true before");
            Text(p, B::kOffStartedCmdAfter, "/usr/bin/true after");
            Text(p, B::kOffHint, "remember the disc");
        }
        // The count, not the length of the buffer, says how many items there are: with zero items
        // the space of one is still in the buffer.
        Put32(p, B::kOffItemsNumber, items);
        for (uint32_t i = 0; i < items; ++i) {
            uint8_t* item = p + B::kOffItems + 202 * i;
            // The identifier fills bytes 8 to 163 of the item. The first 8 bytes, the object
            // reference, stay zero, so a lookup has nothing but the identifier to go by.
            SomeId(item + 8, i);
            // Numbers that depend on i tell the items apart, so swapped or repeated items would
            // fail the comparison: item 0 gets 0x42, 7 and 9, item 1 gets 0x43, 8 and 10.
            Put32(item, 164, 0x42 + i);
            item[192] = uint8_t(7 + i);
            item[193] = uint8_t(9 + i);
            if (withExtras) {
                // The four lists have different stored lengths, 8, 19, 7 and 16 bytes in the order
                // written here, so a list put in another's place shows up in the length fields as
                // well as in the text.
                Put64(item, 168, List({"/tmp/*"}));
                Put64(item, 176, List({"Writer A", "Writer B"}));
                Put64(item, 184, List({"*.iso"}));
                Put64(item, 194, List({"/home/*", "/etc/*"}));
            }
        }
        return a;
    }
};

// Checks the whole layout once with everything present: the fixed part, then both container lists,
// both commands, the hint and the items. The variable parts have no stored offsets of their own,
// so each place is worked out from the lengths before it.
TEST_F(StoredVd, BackupRoundTripWithItemsListsCommandsAndHint) {
    const std::vector<uint8_t> act = Backup(2, true);
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);

    // The fixed places.
    EXPECT_EQ(s[4], 4);
    EXPECT_EQ(U16(s.data(), 5), 5);
    EXPECT_EQ(U32(s.data(), 8), 0x41u);
    // The policy keeps its packed order and moves by 72 bytes: act offsets 4, 5, 9 and 10 become
    // 76, 77, 81 and 82. The four-byte values are therefore unaligned and are read with U32.
    EXPECT_EQ(s[76], 1);
    EXPECT_EQ(U32(s.data(), 77), 3u);
    EXPECT_EQ(s[81], 0x11);
    EXPECT_EQ(U32(s.data(), 82), 7u);
    EXPECT_EQ(s[246], 2);
    // The location starts at 247, and its path lies 165 bytes into it, the same distance as in the
    // act's own location.
    EXPECT_EQ(TextAt(s.data(), 247 + 165, 1024), "/backups/job1");
    EXPECT_EQ(TextAt(s.data(), 2090, 80), "Nightly");
    EXPECT_EQ(TextAt(s.data(), 2170, 512), "the nightly set");
    EXPECT_EQ(U32(s.data(), 2682), 7u);
    // Both commands and the hint take their full field size, 1024, 1024 and 512 bytes, however
    // short the text is. These lengths are what the place of the first item depends on.
    EXPECT_EQ(U16(s.data(), 3339), 1024);
    EXPECT_EQ(U16(s.data(), 3341), 1024);
    EXPECT_EQ(U16(s.data(), 3343), 512);
    // The item count is the last field of the fixed part: 3467 + 4 = 3471, where the variable
    // parts begin.
    EXPECT_EQ(U32(s.data(), 3467), 2u);
    const uint32_t masks = U32(s.data(), 3331);
    const uint32_t writers = U32(s.data(), 3335);
    // The length counts the zero after each entry and the one that ends the list: 5 + 1 + 5 + 1 +
    // 1 = 13.
    EXPECT_EQ(masks, 13u);  // "*.tmp\0*.bak\0\0"
    EXPECT_EQ(writers, 15u);
    // The explicit length is needed, as a string made from the literal alone would end at the
    // first zero and compare just "*.tmp".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 3471, masks),
              std::string("*.tmp\0*.bak\0\0", 13));
    // With these lists the sum is 3471 + 13 + 15 + 1024 + 1024 + 512 = 6059. Leaving out any of
    // the parts would make all the item checks below read the wrong bytes.
    const size_t item0 = 3471 + masks + writers + 1024 + 1024 + 512;
    EXPECT_EQ(TextAt(s.data(), 3471 + masks + writers, 1024), "/usr/bin/true before");
    EXPECT_EQ(TextAt(s.data(), item0 - 512, 512), "remember the disc");
    const uint32_t item0Size = U32(s.data(), item0);
    // An item is 886 fixed bytes and its four lists: 886 + 8 + 19 + 16 + 7 = 936. The size stands
    // first in the item, so a reader can step to the next one.
    EXPECT_EQ(item0Size, 886u + 8 + 19 + 16 + 7);
    EXPECT_EQ(U32(s.data(), item0 + 4), 6u);  // the object identifier's kind
    EXPECT_EQ(U32(s.data(), item0 + 288), 0x42u);
    EXPECT_EQ(s[item0 + 356], 7);
    EXPECT_EQ(s[item0 + 357], 9);
    // In the stored order: masks, writers, file masks, hash masks.
    EXPECT_EQ(U32(s.data(), item0 + 358), 8u);
    // The stored order differs from the act's: the list at act offset 194 (16 bytes) comes before
    // the one at 184 (7 bytes). A copy in the act's order would swap the last two lengths.
    EXPECT_EQ(U32(s.data(), item0 + 362), 19u);
    EXPECT_EQ(U32(s.data(), item0 + 366), 16u);
    EXPECT_EQ(U32(s.data(), item0 + 370), 7u);
    // Both items carry the same lists and so have the same size, and nothing follows the last one:
    // 6059 + 2 * 936 = 7931 bytes.
    EXPECT_EQ(s.size(), item0 + 2 * item0Size);
    // The password must not be readable in the stored bytes, yet the comparison of whole records
    // below needs it back, so it has to be stored in a form that m_key reverses.
    EXPECT_FALSE(Holds(s, "Drive-Secret-77"));

    B* back = nullptr;
    // The last two arguments ask for passwords and for silence about objects that can't be found.
    // With the final one true this call would not return 0, as the identifiers name no present
    // object.
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man.get(), s.data(), s.size(), &back,
                                                          nullptr, m_key, true, false),
              0u);
    Info<B> owned(back);
    const uint8_t* b = back->raw;
    // Everything but the new list identifiers comes back as it was given.
    std::vector<uint8_t> expect = act;
    std::vector<uint8_t> got(b, b + act.size());
    // Identifiers are cleared in both copies, so the comparison still covers every other byte,
    // including item fields and zero padding. The lists themselves are then compared by their
    // content.
    auto unlist = [](std::vector<uint8_t>& v, size_t off) { std::memset(&v[off], 0, 8); };
    for (auto* v : {&expect, &got}) {
        unlist(*v, B::kOffContainerExcludeMasks);
        unlist(*v, B::kOffContainerExcludeWriters);
        for (size_t i = 0; i < 2; ++i) {
            for (size_t off : {168, 176, 184, 194}) {
                unlist(*v, B::kOffItems + 202 * i + off);
            }
        }
    }
    EXPECT_EQ(got, expect);
    EXPECT_EQ(ListOf(U64(b, B::kOffContainerExcludeMasks)), std::string("*.tmp\0*.bak\0\0", 13));
    EXPECT_EQ(ListOf(U64(b, B::kOffContainerExcludeWriters)), std::string("System Writer\0\0", 15));
    for (size_t i = 0; i < 2; ++i) {
        const uint8_t* item = b + B::kOffItems + 202 * i;
        EXPECT_EQ(ListOf(U64(item, 168)), std::string("/tmp/*\0\0", 8));
        EXPECT_EQ(ListOf(U64(item, 176)), std::string("Writer A\0Writer B\0\0", 19));
        EXPECT_EQ(ListOf(U64(item, 184)), std::string("*.iso\0\0", 7));
        EXPECT_EQ(ListOf(U64(item, 194)), std::string("/home/*\0/etc/*\0\0", 16));
        // The identifier must be a new one. A reader that just repeated the old number would pass
        // the content checks above while the first list still exists, and fail here.
        EXPECT_NE(U64(item, 168), U64(act.data() + B::kOffItems + 202 * i, 168));
    }
}

// Shows that the optional parts cost nothing when absent: commands and hint are stored with length
// 0 instead of as blank 1024- and 512-byte fields.
TEST_F(StoredVd, BackupWithoutExtrasIsItsFixedPartAndItsItem) {
    const std::vector<uint8_t> act = Backup(1, false);
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(U16(s.data(), 3343), 0);
    EXPECT_EQ(U16(s.data(), 3339), 0);
    EXPECT_EQ(U32(s.data(), 3331), 0u);
    // One item without lists is exactly its 886 fixed bytes, so the record is 3471 + 886 = 4357
    // bytes long.
    EXPECT_EQ(s.size(), 3471u + 886u);
    EXPECT_EQ(U32(s.data(), 3471), 886u);

    // No items at all: the fixed part alone.
    std::vector<uint8_t> none = Backup(0, false);
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const B*>(none.data()), &raw, m_key, nullptr),
              0u);
    EXPECT_EQ(Take(raw).size(), 3471u);
}

// The last argument of the reader decides whether a missing object shows in the result. In both
// cases the record is built, so a caller that gets a nonzero result here still owns a record.
TEST_F(StoredVd, BackupObjectsNotFoundAreTheReadersResultOnlyWhenAsked) {
    const std::vector<uint8_t> act = Backup(1, false);
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    B* back = nullptr;
    EXPECT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man.get(), s.data(), s.size(), &back,
                                                          nullptr, m_key, false, false),
              0u);
    Info<B> quiet(back);
    // Cleared so that the later check for a non-null pointer can pass only if the second call set
    // it. The first record already belongs to `quiet`.
    back = nullptr;
    const uint32_t r = Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(
        m_man.get(), s.data(), s.size(), &back, nullptr, m_key, false, true);
    EXPECT_NE(r, 0u);
    // A missing object has to be told apart from a damaged record: for kJdbErrDataVersion no
    // usable record can be expected, while here one is handed out.
    EXPECT_NE(r, uint32_t(kJdbErrDataVersion));
    ASSERT_NE(back, nullptr);  // the record comes all the same
    Info<B> loud(back);
    // The reference stays zero because nothing was found, but the 156 identifier bytes, 8 to 163,
    // come back unchanged, so the object can still be named.
    EXPECT_EQ(U64(back->raw, B::kOffItems), 0u);
    EXPECT_EQ(std::memcmp(back->raw + B::kOffItems + 8, act.data() + B::kOffItems + 8, 156), 0);
}

TEST_F(StoredVd, StoredBackupsTellWhetherTheyHoldCommands) {
    for (const bool withCommands : {true, false}) {
        std::vector<uint8_t> act = Backup(2, withCommands);
        uint8_t* raw = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                      m_man.get(), reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
                  0u);
        std::vector<uint8_t> s = Take(raw);
        // Starts as the opposite of the expected answer, so a call that returned 0 without setting
        // it would fail.
        bool has = !withCommands;
        EXPECT_EQ(Stub_JobSupp_JdbOp_HasCommands(s.data(), s.size(), &has), 0u);
        EXPECT_EQ(has, withCommands);
        // Not a backup record, or cut short.
        EXPECT_EQ(Stub_JobSupp_JdbOp_HasCommands(s.data(), s.size() - 1, &has),
                  uint32_t(kJdbErrDataVersion));
        // The two-byte number at offset 5 is 5 in a stored backup. With its low byte changed to 9
        // the record no longer counts as one, although its length is right again.
        s[5] = 9;
        EXPECT_EQ(Stub_JobSupp_JdbOp_HasCommands(s.data(), s.size(), &has),
                  uint32_t(kJdbErrDataVersion));
    }
}

// The password comes back only with both the key and the wish. Lacking either is no error: the
// call returns 0, the password is blank and the other fields are filled as usual.
TEST_F(StoredVd, PasswordsNeedTheKeyAndTheWish) {
    const std::vector<uint8_t> act = Backup(1, false);
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    struct Case {
        const char* key;
        bool wish;
        const char* password;
    };
    const Case cases[] = {
        {m_key, true, "Drive-Secret-77"},
        {m_key, false, ""},
        {nullptr, true, ""},
    };
    for (const Case& c : cases) {
        B* back = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                              &back, nullptr, c.key, c.wish, false),
                  0u);
        Info<B> owned(back);
        EXPECT_EQ(TextAt(back->raw, B::kOffDriveInfo + kDrivePw, 257), c.password)
            << (c.key ? "key" : "no key") << " wish " << c.wish;
        EXPECT_EQ(TextAt(back->raw, B::kOffArchiveName, 80), "Nightly");
    }
    // Written without a key, nothing of the password is kept.
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const B*>(act.data()), &raw, nullptr, nullptr),
              0u);
    const std::vector<uint8_t> bare = Take(raw);
    // The check covers the drive block from the password up to its byte 393. Zeros there mean
    // that, without a key, neither the plain text nor a trace of its length is stored.
    EXPECT_TRUE(std::all_of(bare.begin() + 2682 + kDrivePw, bare.begin() + 2682 + 393,
                            [](uint8_t c) { return c == 0; }));
}

// An empty password in an update can mean "unchanged", so the writer may take it from the old
// record passed as its last argument. It does so if the new drive is an encrypted VVHD and the old
// one was a VVHD too, and otherwise stores an empty password.
TEST_F(StoredVd, AnUpdateWithAnEmptyPasswordKeepsTheOldOne) {
    std::vector<uint8_t> old = Backup(1, false);
    std::vector<uint8_t> now = Backup(1, false);
    // The new record's own password is emptied, so any password read back below can have come only
    // from `old`.
    Text(now.data(), B::kOffDriveInfo + kDrivePw, "");
    struct Case {
        uint32_t newVendor, newEncrypted, oldVendor;
        const char* expect;
    };
    const Case cases[] = {
        {7, 1, 7, "Drive-Secret-77"},
        {7, 0, 7, ""},  // no longer encrypted
        {4, 1, 7, ""},  // no longer a VVHD
        {7, 1, 8, ""},  // the old one was no VVHD
    };
    for (const Case& c : cases) {
        // Each case sets all three fields again, because both buffers are shared by the cases. The
        // old record's encrypted field stays 1 throughout.
        Put32(now.data(), B::kOffDriveInfo, c.newVendor);
        Put32(now.data(), B::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffEncrypted,
              c.newEncrypted);
        Put32(old.data(), B::kOffDriveInfo, c.oldVendor);
        uint8_t* raw = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                      m_man.get(), reinterpret_cast<const B*>(now.data()), &raw, m_key,
                      reinterpret_cast<const B*>(old.data())),
                  0u);
        const std::vector<uint8_t> s = Take(raw);
        B* back = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                              &back, nullptr, m_key, true, false),
                  0u);
        Info<B> owned(back);
        EXPECT_EQ(TextAt(back->raw, B::kOffDriveInfo + kDrivePw, 257), c.expect)
            << c.newVendor << " " << c.newEncrypted << " " << c.oldVendor;
    }
}

// A share record passed to the reader takes the place of the server, share and credentials that
// were stored, so jobs follow a share that has moved without being written again.
TEST_F(StoredVd, AShareRecordReplacesTheStoredLocation) {
    std::vector<uint8_t> act = Backup(0, false);
    Location(act.data() + B::kOffTarget, "//old-server/share/jobs/one", "olduser", "oldpass");
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    // User names are hidden in the stored form just as passwords are; the path is not part of this
    // check.
    EXPECT_FALSE(Holds(s, "oldpass"));
    EXPECT_FALSE(Holds(s, "olduser"));

    // Laid out by hand at the share record's offsets: the path at 96, the kind of credentials at
    // 1120, the user at 1121 and the password at 1398.
    std::vector<uint8_t> share(1774, 0);
    Text(share.data(), 96, "//new-server/data");
    share[1120] = kNetCredentialsSmb;
    Text(share.data(), 1121, "newuser");
    Text(share.data(), 1398, "newpass");
    for (bool wish : {true, false}) {
        B* back = nullptr;
        ASSERT_EQ(
            Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(
                m_man.get(), s.data(), s.size(), &back,
                reinterpret_cast<const _STUB_JOB_UNC_ITEM*>(share.data()), m_key, wish, false),
            0u);
        Info<B> owned(back);
        const uint8_t* loc = back->raw + B::kOffTarget;
        // The first two parts of the path are replaced and the rest is kept: "//old-server/share"
        // gives way to "//new-server/data", and "/jobs/one" stays behind it.
        EXPECT_EQ(TextAt(loc, 165, 1024), "//new-server/data/jobs/one");
        EXPECT_EQ(LocUser(loc), "newuser");
        // The wish governs the share's password as it does the stored one: without it the new user
        // still comes back, but the password is empty.
        EXPECT_EQ(LocPassword(loc), wish ? "newpass" : "");
    }
    // Without one, the stored credentials.
    B* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man.get(), s.data(), s.size(), &back,
                                                          nullptr, m_key, true, false),
              0u);
    Info<B> owned(back);
    EXPECT_EQ(LocUser(back->raw + B::kOffTarget), "olduser");
    EXPECT_EQ(LocPassword(back->raw + B::kOffTarget), "oldpass");
}

// The act asks for chain type 0 and sets of 5, and the record reads back as chain type 2 with a
// set size of 1, whatever was asked. The retention rule, 0x2 with 30, is kept as given.
TEST_F(StoredVd, AJobsDatabaseBackupIsStoredAsBaseArchivesOnly) {
    using J = _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO;
    J act;
    Put32(act.raw, 0, 0x4);  // policy present
    act.raw[4] = 0;          // chain type 0
    Put32(act.raw, 5, 5);    // set size 5
    act.raw[9] = 0x2;        // Keep N days
    Put32(act.raw, 10, 30);
    Location(act.raw + J::kOffTarget, "/backups/jdb");
    Text(act.raw, J::kOffArchiveName, "jdb");
    uint8_t* raw = nullptr;
    ASSERT_EQ(
        Stub_JobSupp_JdbOp_VDBackupJdb_FillJobFromInfo(m_man.get(), &act, &raw, m_key, nullptr),
        0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(s.size(), 3202u);
    // Target and name lie one byte lower than in a drive backup, 246 and 2089 instead of 247 and
    // 2090. The two layouts can't share offsets past the policy.
    EXPECT_EQ(TextAt(s.data(), 246 + 165, 1024), "/backups/jdb");
    EXPECT_EQ(TextAt(s.data(), 2089, 80), "jdb");
    J* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackupJdb_FillInfoFromJob(m_man.get(), s.data(), s.size(), &back,
                                                             nullptr, m_key, true),
              0u);
    Info<J> owned(back);
    EXPECT_EQ(back->raw[4], 2);
    EXPECT_EQ(U32(back->raw, 5), 1u);
    EXPECT_EQ(back->raw[9], 0x2);
    EXPECT_EQ(U32(back->raw, 10), 30u);
    EXPECT_EQ(TextAt(back->raw, J::kOffTarget + 165, 1024), "/backups/jdb");

    // Retention types without a value store none.
    act.raw[9] = 0x3;
    ASSERT_EQ(
        Stub_JobSupp_JdbOp_VDBackupJdb_FillJobFromInfo(m_man.get(), &act, &raw, m_key, nullptr),
        0u);
    EXPECT_EQ(U32(Take(raw).data(), 82), 0u);
}

// Goes through the same act with and without a hint. The hint is the one part whose presence
// changes the length.
TEST_F(StoredVd, HyperVBackupIsLongerByItsHint) {
    using H = _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO;
    H act;
    Put32(act.raw, 0, 0x10);
    act.raw[4] = 2;
    Put32(act.raw, 5, 1);
    Location(act.raw + H::kOffTarget, "/backups/hv");
    for (size_t i = 0; i < 16; ++i) {
        act.raw[H::kOffMachineGuid + i] = uint8_t(0xA0 + i);
    }
    for (const char* hint : {"", "a hint"}) {
        Text(act.raw, H::kOffHint, hint);
        uint8_t* raw = nullptr;
        ASSERT_EQ(
            Stub_JobSupp_JdbOp_VDBackupHv_FillJobFromInfo(m_man.get(), &act, &raw, m_key, nullptr),
            0u);
        const std::vector<uint8_t> s = Take(raw);
        // The difference is the whole hint field, 3219 + 512 = 3731, although "a hint" has just
        // six letters.
        EXPECT_EQ(s.size(), *hint ? 3731u : 3219u);
        EXPECT_EQ(s[3075], 0xA0);
        H* back = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackupHv_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                                &back, nullptr, m_key, true),
                  0u);
        Info<H> owned(back);
        // This record holds no list identifiers, so it can be compared whole, with nothing cleared
        // first.
        EXPECT_EQ(std::memcmp(back->raw, act.raw, sizeof act.raw), 0) << hint;
    }
}

// The stored record begins with a complete selector record, wrapped behind 8 bytes, and then
// continues with the increment's own fields, two container lists and the item.
TEST_F(StoredVd, IncrementReadsBackBothListsAndItsItem) {
    using I = _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
    I act;
    Put64(act.raw, 0, 0x1122334455667788ull);
    act.raw[8] = 0x5A;
    Location(act.raw + 40, "//srv/arch/base.vfi", "arcuser", "arcpass");
    // The archive password follows the location directly: 40 + 1843 = 1883.
    Text(act.raw, 1883, "Archive-Password");
    Put32(act.raw, I::kOffIncrementOptions, 0x15);
    act.raw[I::kOffProcessPriority] = 3;
    Text(act.raw, I::kOffArchiveIncrementName, "inc");
    Text(act.raw, I::kOffArchiveIncrementLabel, "label");
    Put64(act.raw, I::kOffContainerExcludeMasks, List({"*.swp"}));
    Put64(act.raw, I::kOffContainerExcludeWriters, List({"W1", "W2"}));
    Put32(act.raw, I::kOffItemsNumber, 1);
    uint8_t* item = act.raw + I::kOffItems;
    Put32(item, 0, 1);
    Put32(item, 4, 0xFFFFFFFF);
    Put16(item, 8, 0x3);
    Put64(item, 12, List({"/var/tmp/*"}));
    Put64(item, 36, List({"*.doc"}));
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackupInc_FillJobFromInfo(m_man.get(), &act, &raw, m_key), 0u);
    const std::vector<uint8_t> s = Take(raw);
    // 2388 is also the length of the merge record in DriveAndSelectorRecordsRoundTrip, which is a
    // selector alone. Selector fields therefore lie 8 bytes further on here: the 64-bit value
    // found at 8 there is at 16 here.
    EXPECT_EQ(U32(s.data(), 8), 2388u);  // the selector's own header
    EXPECT_EQ(U16(s.data(), 13), 2);
    EXPECT_EQ(U64(s.data(), 16), 0x1122334455667788ull);
    EXPECT_EQ(U32(s.data(), 3313), 7u);
    EXPECT_EQ(U32(s.data(), 3317), 7u);
    EXPECT_EQ(U32(s.data(), 3449), 1u);
    // The item starts after both container lists, 7 + 7 = 14 bytes past the fixed 3453. Its size
    // is 280 fixed bytes and its own two lists: 280 + 12 + 7 = 299.
    EXPECT_EQ(U32(s.data(), 3453 + 14), 280u + 12 + 7);
    EXPECT_EQ(s.size(), 3453u + 14 + 299);
    EXPECT_FALSE(Holds(s, "Archive-Password"));
    EXPECT_FALSE(Holds(s, "arcpass"));

    I* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackupInc_FillInfoFromJob(m_man.get(), s.data(), s.size(), &back,
                                                             m_key, true),
              0u);
    Info<I> owned(back);
    const uint8_t* b = back->raw;
    EXPECT_EQ(U64(b, 0), 0x1122334455667788ull);
    EXPECT_EQ(b[8], 0x5A);
    EXPECT_EQ(TextAt(b, 1883, 257), "Archive-Password");
    EXPECT_EQ(LocUser(b + 40), "arcuser");
    EXPECT_EQ(LocPassword(b + 40), "arcpass");
    EXPECT_EQ(U32(b, I::kOffIncrementOptions), 0x15u);
    EXPECT_EQ(b[I::kOffProcessPriority], 3);
    EXPECT_EQ(TextAt(b, I::kOffArchiveIncrementName, 80), "inc");
    EXPECT_EQ(ListOf(U64(b, I::kOffContainerExcludeMasks)), std::string("*.swp\0\0", 7));
    EXPECT_EQ(ListOf(U64(b, I::kOffContainerExcludeWriters)), std::string("W1\0W2\0\0", 7));
    const uint8_t* bi = b + I::kOffItems;
    EXPECT_EQ(U32(bi, 0), 1u);
    EXPECT_EQ(U32(bi, 4), 0xFFFFFFFFu);
    EXPECT_EQ(U16(bi, 8), 0x3);
    EXPECT_EQ(ListOf(U64(bi, 12)), std::string("/var/tmp/*\0\0", 12));
    EXPECT_EQ(ListOf(U64(bi, 36)), std::string("*.doc\0\0", 7));
}

// Covers two records that drop part of what they are given. Each expected record is therefore
// built with the dropped fields at what the reader returns, not simply taken from the input.
TEST_F(StoredVd, DriveAndSelectorRecordsRoundTrip) {
    _VIRTUAL_DRIVE_INFO drive;
    Put32(drive.raw, 0, 2);  // not stored: it reads back as 1
    Put32(drive.raw, _VIRTUAL_DRIVE_INFO::kOffOpenMode, 8);
    Text(drive.raw, _VIRTUAL_DRIVE_INFO::kOffPassword, "image-secret");
    Put32(drive.raw, _VIRTUAL_DRIVE_INFO::kOffSize, 12345);  // not stored
    // Kind 1 is a drive with a file location, which starts 4 bytes further on, right after this
    // number.
    Put32(drive.raw, _VIRTUAL_DRIVE_INFO::kOffDriveLocation, 1);
    uint8_t* loc = drive.raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation + 4;
    Location(loc, "//nas/images/disk.vhdx", "imguser", "imgpass");
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(m_man.get(), &drive, &raw, m_key),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(s.size(), 2432u);
    EXPECT_EQ(U32(s.data(), 72), 8u);
    EXPECT_EQ(TextAt(s.data(), 333 + 165, 1024), "//nas/images/disk.vhdx");
    for (const char* secret : {"image-secret", "imgpass", "imguser"}) {
        EXPECT_FALSE(Holds(s, secret)) << secret;
    }
    _VIRTUAL_DRIVE_INFO* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VirtualDriveInfo_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                                  &back, m_key, true),
              0u);
    Info<_VIRTUAL_DRIVE_INFO> owned(back);
    // Filled anew instead of copied from `drive`: the first number has to become 1, and the size
    // of 12345 must not come back.
    _VIRTUAL_DRIVE_INFO expect;
    Put32(expect.raw, 0, 1);
    Put32(expect.raw, _VIRTUAL_DRIVE_INFO::kOffOpenMode, 8);
    Text(expect.raw, _VIRTUAL_DRIVE_INFO::kOffPassword, "image-secret");
    Put32(expect.raw, _VIRTUAL_DRIVE_INFO::kOffDriveLocation, 1);
    Location(expect.raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation + 4, "//nas/images/disk.vhdx",
             "imguser", "imgpass");
    EXPECT_EQ(std::memcmp(back->raw, expect.raw, sizeof expect.raw), 0);

    // A drive with no file locator stores no location.
    Put32(drive.raw, _VIRTUAL_DRIVE_INFO::kOffDriveLocation, 2);
    ASSERT_EQ(Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(m_man.get(), &drive, &raw, m_key),
              0u);
    const std::vector<uint8_t> none = Take(raw);
    EXPECT_TRUE(std::all_of(none.begin() + 333, none.begin() + 333 + 1843,
                            [](uint8_t c) { return c == 0; }));

    // A merge keeps its selector part; the share GUID and the rest of the
    // act are not stored.
    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO merge;
    Put64(merge.raw, 0, 0xABCDEF);
    for (size_t i = 0; i < 16; ++i) {
        merge.raw[8 + i] = uint8_t(i + 1);
        merge.raw[24 + i] = uint8_t(0x80 + i);
    }
    Location(merge.raw + 40, "/archives/chain/base.vfi");
    Text(merge.raw, 1883, "chain-password");
    Put32(merge.raw, _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffWholeChain, 1);
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDMerge_FillJobFromInfo(m_man.get(), &merge, &raw, m_key), 0u);
    const std::vector<uint8_t> m = Take(raw);
    EXPECT_EQ(m.size(), 2388u);
    EXPECT_EQ(U64(m.data(), 8), 0xABCDEFu);
    // The first of the 16 bytes at act offset 8, which were filled with 1 to 16. The ones at
    // offset 24 were filled from 0x80 up and are expected back as zeros.
    EXPECT_EQ(m[16], 1);
    EXPECT_FALSE(Holds(m, "chain-password"));
    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO* mback = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDMerge_FillInfoFromJob(m_man.get(), m.data(), m.size(), &mback,
                                                         m_key, true),
              0u);
    Info<_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO> mowned(mback);
    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO mexpect = merge;
    std::memset(mexpect.raw + 24, 0, 16);
    // 2140 is where the selector part ends: the password at 1883 and its 257 bytes. Everything
    // after that, the whole-chain field among it, reads back as zero.
    std::memset(mexpect.raw + 2140, 0, sizeof mexpect.raw - 2140);
    EXPECT_EQ(std::memcmp(mback->raw, mexpect.raw, sizeof mexpect.raw), 0);
}

TEST_F(StoredVd, HyperVIncrementRoundTrip) {
    using H = _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
    H act;
    Put64(act.raw, 0, 99);
    Location(act.raw + 40, "/arch/hv/base.vfi");
    Put32(act.raw, H::kOffDiffMethod, 0x3);
    act.raw[H::kOffProcessPriority] = 4;
    Text(act.raw, H::kOffArchiveIncrementName, "hv-inc");
    Text(act.raw, H::kOffArchiveIncrementLabel, "hv label");
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackupHvInc_FillJobFromInfo(m_man.get(), &act, &raw, m_key), 0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(s.size(), 3185u);
    // The selector takes 2388 bytes from offset 8, so the increment's own first field is at 2396.
    EXPECT_EQ(U32(s.data(), 2396), 0x3u);
    EXPECT_EQ(s[2464], 4);
    EXPECT_EQ(TextAt(s.data(), 2465, 80), "hv-inc");
    EXPECT_EQ(TextAt(s.data(), 2545, 512), "hv label");
    H* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackupHvInc_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                               &back, m_key, true),
              0u);
    Info<H> owned(back);
    EXPECT_EQ(std::memcmp(back->raw, act.raw, sizeof act.raw), 0);
}

// The machine description changes place between the two forms: the act has it behind the last
// item, the stored record in front of the first one. Both sides must use the item count to find
// it.
TEST_F(StoredVd, ConvertReadsBackItsMachineDescriptionAfterTheItems) {
    using C = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
    // The description opens with its own length, which counts itself: 4 + 12 = 16, or 0x10 in the
    // lowest byte. The 4 passed to std::string keeps the three zeros after it.
    const std::string machine = std::string("\x10\0\0\0", 4) + "machine-desc";
    std::vector<uint8_t> act(C::MachineAt(2) + machine.size(), 0);
    uint8_t* p = act.data();
    Put64(p, 0, 42);
    p[C::kOffProcessPriority] = 1;
    Location(p + C::kOffTarget, "/vms/new.vmx");
    Text(p, C::kOffMachineName, "vm1");
    Put32(p, C::kOffDriveInfo, 3);
    Put32(p, C::kOffConfigFlags, 0xAB);
    Put32(p, C::kOffFormat, 2);
    Put32(p, C::kOffItemsNumber, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        Put32(p, C::kOffItems + 52 * i, i);
        Put32(p, C::kOffItems + 52 * i + 4, 0xFFFFFFFF);
    }
    // Only the second item gets a list, 12 bytes into its 52. A reader that took the list for the
    // first item, or stepped wrongly between items, would be noticed.
    Put64(p, C::kOffItems + 52 + 12, List({"*.log"}));
    std::memcpy(p + C::MachineAt(2), machine.data(), machine.size());
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDConvertToVM_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const C*>(p), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(U32(s.data(), 4857), 16u);
    EXPECT_EQ(U32(s.data(), 4989), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 4993, 16), machine);
    // Nothing else follows: 4993 fixed bytes, 16 of description, two items of 280 and the 7 bytes
    // of the second one's list make 5576.
    EXPECT_EQ(s.size(), 4993u + 16 + 280 + 280 + 7);

    C* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDConvertToVM_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                               &back, nullptr, m_key, true),
              0u);
    Info<C> owned(back);
    const uint8_t* b = back->raw;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b) + C::MachineAt(2), 16), machine);
    EXPECT_EQ(U32(b, C::kOffItemsNumber), 2u);
    EXPECT_EQ(U32(b, C::kOffItems + 52), 1u);
    EXPECT_EQ(ListOf(U64(b, C::kOffItems + 52 + 12)), std::string("*.log\0\0", 7));
    EXPECT_EQ(U32(b, C::kOffConfigFlags), 0xABu);
    EXPECT_EQ(U32(b, C::kOffFormat), 2u);
    EXPECT_EQ(TextAt(b, C::kOffMachineName, 80), "vm1");
    EXPECT_EQ(TextAt(b, C::kOffTarget + 165, 1024), "/vms/new.vmx");
}

// The stored export is 5493 fixed bytes, the mask list, the hint and then the items. With this
// input that is 5493 + 9 + 512 + 3 * 280 = 6854 bytes.
TEST_F(StoredVd, ExportKeepsItsHintListAndItems) {
    using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
    std::vector<uint8_t> act(E::SizeFor(3), 0);
    uint8_t* p = act.data();
    Put64(p, 0, 7);
    Put32(p, E::kOffExportOptions, kExportOptionPin);
    Location(p + E::kOffTarget, "/exports");
    Text(p, E::kOffArchiveName, "exported");
    Text(p, E::kOffHint, "hint text");
    Put64(p, E::kOffExcludeMasks, List({"*.a", "*.b"}));
    Put32(p, E::kOffDriveInfo, 7);
    Put32(p, E::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffEncrypted, 1);
    Text(p, E::kOffDriveInfo + kDrivePw, "export-pw");
    Put32(p, E::kOffItemsNumber, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        Put32(p, E::kOffItems + 52 * i, 10 + i);
    }
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDExport_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const E*>(p), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(U16(s.data(), 5361), 512);
    EXPECT_EQ(U32(s.data(), 4964), 9u);
    EXPECT_EQ(U32(s.data(), 5489), 3u);
    EXPECT_EQ(s.size(), 5493u + 9 + 512 + 3 * 280);
    EXPECT_FALSE(Holds(s, "export-pw"));
    E* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDExport_FillInfoFromJob(m_man.get(), s.data(), s.size(), &back,
                                                          nullptr, m_key, true),
              0u);
    Info<E> owned(back);
    const uint8_t* b = back->raw;
    EXPECT_EQ(TextAt(b, E::kOffHint, 512), "hint text");
    EXPECT_EQ(ListOf(U64(b, E::kOffExcludeMasks)), std::string("*.a\0*.b\0\0", 9));
    EXPECT_EQ(TextAt(b, E::kOffDriveInfo + kDrivePw, 257), "export-pw");
    EXPECT_EQ(U32(b, E::kOffItemsNumber), 3u);
    // The third item starts at 2 * 52 = 104 and was given 10 + 2 = 12, so this one value shows
    // that the reader kept the order and the step.
    EXPECT_EQ(U32(b, E::kOffItems + 104), 12u);
}

// The calls that take an act code choose the record form by it and also report how long the built
// record is, which a caller with an untyped pointer can't work out for itself.
TEST_F(StoredVd, ByActCodeTheReaderGivesTheRecordAndItsLength) {
    const std::vector<uint8_t> act = Backup(3, false);
    uint8_t* raw = nullptr;
    ASSERT_EQ(
        Stub_JobSupp_JdbOp_FillJobFromInfo(m_man.get(), 833, act.data(), &raw, m_key, nullptr), 0u);
    const std::vector<uint8_t> s = Take(raw);
    void* info = nullptr;
    size_t size = 0;
    ASSERT_EQ(Stub_JobSupp_JdbOp_FillInfoFromJob(m_man.get(), 833, s.data(), s.size(), &info, &size,
                                                 nullptr, m_key, true, false),
              0u);
    Info<> owned(static_cast<uint8_t*>(info));
    EXPECT_EQ(size, act.size());
    // Without lists there are no identifiers to differ, so all the bytes are compared, the
    // password included.
    EXPECT_EQ(std::memcmp(info, act.data(), act.size()), 0);

    // A validating call hands nothing out.
    void* held = owned.get();
    EXPECT_EQ(Stub_JobSupp_JdbOp_FillInfoFromJob(m_man.get(), 833, s.data(), s.size(), &held,
                                                 nullptr, nullptr, m_key, true, false),
              0u);
    EXPECT_EQ(held, owned.get());
    // The stored record of one act is not that of another.
    void* other = nullptr;
    EXPECT_EQ(Stub_JobSupp_JdbOp_FillInfoFromJob(m_man.get(), 869, s.data(), s.size(), &other,
                                                 nullptr, nullptr, m_key, true, false),
              uint32_t(kJdbErrDataVersion));
    EXPECT_EQ(other, nullptr);
    // Two different refusals: act 869 is known but the record has the wrong form for it, while act
    // 835 is not one that this call handles.
    EXPECT_EQ(Stub_JobSupp_JdbOp_FillInfoFromJob(m_man.get(), 835, s.data(), s.size(), &other,
                                                 nullptr, nullptr, m_key, true, false),
              uint32_t(kJdbErrOperMismatch));
}

// The count and the length inside a record say how much the writer will read, so the check
// compares them with the bytes really there. One byte too few is enough to be refused.
TEST_F(StoredVd, ARecordShorterThanItsCountsNameIsCaughtBeforeTheWriterReadsIt) {
    using C = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
    const std::vector<uint8_t> backup = Backup(2, false);
    std::vector<uint8_t> convert(C::MachineAt(2) + 16, 0);
    Put32(convert.data(), C::kOffItemsNumber, 2);
    // The machine description's own length, placed behind two items. The check has to find it
    // through the item count before it can add it to the total.
    Put32(convert.data(), C::MachineAt(2), 16);
    std::vector<uint8_t> hv(sizeof(_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO), 0);
    struct Case {
        uint32_t act;
        const std::vector<uint8_t>* record;
        size_t length;
        uint32_t expect;
    };
    const uint32_t tooSmall = api::kEngParamTooSmall;
    const Case cases[] = {
        {833, &backup, backup.size(), 0},
        {833, &backup, backup.size() - 1, tooSmall},
        {833, &backup, sizeof(B) - 1, tooSmall},
        {872, &convert, convert.size(), 0},
        {872, &convert, convert.size() - 1, tooSmall},
        {872, &convert, C::MachineAt(2) + 2, tooSmall},
        {836, &hv, hv.size(), 0},
        {836, &hv, hv.size() - 1, tooSmall},
        {835, &hv, hv.size(), uint32_t(kJdbErrOperMismatch)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Stub_JobSupp_JdbOp_CheckInfoLength(c.act, c.record->data(), c.length), c.expect)
            << c.act << " " << c.length;
    }
}

}  // namespace
