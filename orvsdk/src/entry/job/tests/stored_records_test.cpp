// Stored job records: every type refuses a record of another version, a
// size that is not the BLOB's and counts that reach past it; secrets are
// never stored in the clear and come back only with the key and the wish;
// the schedule, share, account, notification, report and wipe records
// round trip; exports lose every secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/stored_testkit.h"
#include "orv/acts.h"

namespace {

using namespace stored_testing;

constexpr uint32_t kRefused = kJdbErrDataVersion;

class StoredRecords : public StoredTest {
protected:
    // A valid stored record of each kind, with its reader.
    struct Sample {
        const char* name;
        JobRecordKind kind;
        std::vector<uint8_t> stored;
        std::function<uint32_t(const uint8_t*, size_t)> read;
    };
    std::vector<Sample> Samples();

    std::vector<uint8_t> Share(const std::string& path, const std::string& user,
                               const std::string& password, const char* key) {
        std::vector<uint8_t> a(1774, 0);
        Text(a.data(), 16, "share name");
        Text(a.data(), 96, path);
        a[1120] = kNetCredentialsSmb;
        Text(a.data(), 1121, user);
        Text(a.data(), 1398, password);
        uint8_t* raw = nullptr;
        EXPECT_EQ(
            Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(
                m_man.get(), reinterpret_cast<const _STUB_JOB_UNC_ITEM*>(a.data()), &raw, key),
            0u);
        return Take(raw);
    }
    std::vector<uint8_t> ReadShare(const std::vector<uint8_t>& s, const char* key, bool wish) {
        _STUB_JOB_UNC_ITEM* out = nullptr;
        EXPECT_EQ(Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(m_man.get(), s.data(), s.size(), &out,
                                                             key, wish),
                  0u);
        Info<_STUB_JOB_UNC_ITEM> owned(out);
        const auto* b = reinterpret_cast<const uint8_t*>(out);
        return std::vector<uint8_t>(b, b + 1774);
    }
};

template <class T, class W>
std::vector<uint8_t> Store(W write) {
    uint8_t* raw = nullptr;
    EXPECT_EQ(write(&raw), 0u);
    return Take(raw);
}

std::vector<StoredRecords::Sample> StoredRecords::Samples() {
    CStubMan* man = m_man.get();
    const char* key = m_key;
    std::vector<Sample> out;
    auto add = [&](const char* name, JobRecordKind kind, std::vector<uint8_t> stored, auto read) {
        out.push_back({name, kind, std::move(stored), read});
    };
    {
        std::vector<uint8_t> a(357, 0);
        Text(a.data(), 0, "operator");
        Put32(a.data(), 343, 2);
        add("schedule", kJobRecScheTask, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(
                    man, reinterpret_cast<const _SCHE_TASK_INFO*>(a.data()), r, key);
            }),
            [=](const uint8_t* p, size_t n) {
                _SCHE_TASK_INFO* o = nullptr;
                const uint32_t r =
                    Stub_JobSupp_JdbOp_ScheTaskInfo_FillInfoFromJob(man, p, n, &o, key, true);
                std::free(o);
                return r;
            });
    }
    {
        _VIRTUAL_DRIVE_INFO a;
        Put32(a.raw, _VIRTUAL_DRIVE_INFO::kOffDriveLocation, 1);
        add("drive", kJobRecVirtualDrive, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(man, &a, r, key);
            }),
            [=](const uint8_t* p, size_t n) {
                _VIRTUAL_DRIVE_INFO* o = nullptr;
                const uint32_t r =
                    Stub_JobSupp_JdbOp_VirtualDriveInfo_FillInfoFromJob(man, p, n, &o, key, true);
                std::free(o);
                return r;
            });
    }
    {
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR a{};
        add("selector", kJobRecVDArcSelector, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_VDArcSelector_FillJobFromInfo(man, &a, r, key);
            }),
            [=](const uint8_t* p, size_t n) {
                _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* o = nullptr;
                const uint32_t r =
                    Stub_JobSupp_JdbOp_VDArcSelector_FillInfoFromJob(man, p, n, &o, key, true);
                std::free(o);
                return r;
            });
    }
    add("share", kJobRecUncItem, Share("//srv/share", "u", "p", key),
        [=](const uint8_t* p, size_t n) {
            _STUB_JOB_UNC_ITEM* o = nullptr;
            const uint32_t r = Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(man, p, n, &o, key, true);
            std::free(o);
            return r;
        });
    {
        std::vector<uint8_t> a(sizeof(_BACKUP_TO_VIRTUAL_DRIVES_INFO) + 202, 0);
        Put64(a.data(), _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks, List({"x"}));
        Put32(a.data(), _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber, 2);
        add("backup", kJobRecVDBackup, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_FillJobFromInfo(man, 833, a.data(), r, key, nullptr);
            }),
            [=](const uint8_t* p, size_t n) {
                void* o = nullptr;
                const uint32_t r = Stub_JobSupp_JdbOp_FillInfoFromJob(man, 833, p, n, &o, nullptr,
                                                                      nullptr, key, true, false);
                std::free(o);
                return r;
            });
    }
    struct ByAct {
        const char* name;
        uint32_t act;
        JobRecordKind kind;
        size_t size;
    };
    const ByAct byAct[] = {
        {"increment", 834, kJobRecVDBackupInc, sizeof(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO)},
        {"hyper-v", 836, kJobRecVDBackupHv, sizeof(_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO)},
        {"hyper-v increment", 837, kJobRecVDBackupHvInc,
         sizeof(_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO)},
        {"jobs database", 840, kJobRecVDBackupJdb, sizeof(_BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO)},
        {"merge", 858, kJobRecVDMerge, sizeof(_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO)},
        {"export", 869, kJobRecVDExport, sizeof(_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO)},
        {"convert", 872, kJobRecVDConvertToVM,
         _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::MachineAt(1) + 8},
        {"wipe", 269, kJobRecWipe, sizeof(_WIPE_PARAMETERS)},
    };
    for (const ByAct& b : byAct) {
        std::vector<uint8_t> a(b.size, 0);
        if (b.act == 834 || b.act == 869 || b.act == 872) {
            const size_t items = b.act == 834 ? _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffItems
                                 : b.act == 869
                                     ? _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffItems
                                     : _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::kOffItems;
            Put32(a.data(), items - 4, 1);
            Put64(a.data(), items + 12, List({"m"}));
        }
        if (b.act == 872) {
            Put32(a.data(), _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::MachineAt(1), 8);
        }
        const uint32_t act = b.act;
        add(b.name, b.kind, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_FillJobFromInfo(man, act, a.data(), r, key, nullptr);
            }),
            [=](const uint8_t* p, size_t n) {
                void* o = nullptr;
                const uint32_t r = Stub_JobSupp_JdbOp_FillInfoFromJob(man, act, p, n, &o, nullptr,
                                                                      nullptr, key, true, false);
                std::free(o);
                return r;
            });
    }
    {
        std::vector<uint8_t> a(670, 0);
        a[16] = 5;
        add("account", kJobRecZuvItem, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(
                    man, reinterpret_cast<const _STUB_JOB_ZUV_ITEM*>(a.data()), r, key);
            }),
            [=](const uint8_t* p, size_t n) {
                _STUB_JOB_ZUV_ITEM* o = nullptr;
                const uint32_t r =
                    Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(man, p, n, &o, key, true);
                std::free(o);
                return r;
            });
    }
    {
        std::vector<uint8_t> entries(258 * 2, 0);
        Text(entries.data(), 1, "a@example.org");
        Text(entries.data(), 259, "b@example.org");
        std::vector<uint8_t> a(560, 0);
        Text(a.data(), 0, "title");
        Put32(a.data(), 512 + 16 + 4, 2);
        const uint8_t* e = entries.data();
        std::memcpy(a.data() + 512 + 16 + 8, &e, sizeof e);
        add("notification", kJobRecZuvNotification, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_ZuvNotification_FillJobFromInfo(
                    man, reinterpret_cast<const _STUB_NOTIFICATION_INFO*>(a.data()), r);
            }),
            [=](const uint8_t* p, size_t n) {
                _STUB_NOTIFICATION_INFO* o = nullptr;
                const uint32_t r =
                    Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(man, p, n, &o);
                Stub_JobSupp_JdbOp_ZuvNotification_Free(o);
                return r;
            });
    }
    {
        std::vector<uint8_t> a(1544 + 16 + 2307, 0);
        Text(a.data(), 0, "report title");
        Put32(a.data(), 1536, 1);
        Put32(a.data(), 1540, 1);
        const char* name = "name";
        const char* value = "value";
        std::memcpy(a.data() + 1544, &name, 8);
        std::memcpy(a.data() + 1552, &value, 8);
        Text(a.data(), 1560 + 2, "/reports");
        add("reporting", kJobRecZuvReporting, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_ZuvReporting_FillJobFromInfo(
                    man, reinterpret_cast<const _STUB_REPORTING_INFO*>(a.data()), r);
            }),
            [=](const uint8_t* p, size_t n) {
                _STUB_REPORTING_INFO* o = nullptr;
                const uint32_t r = Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(man, p, n, &o);
                Stub_JobSupp_JdbOp_ZuvReporting_Free(o);
                return r;
            });
    }
    {
        std::vector<uint8_t> a(sizeof(_WIPE_REPORT_INFO) + 16 * 2, 0);
        Put32(a.data(), offsetof(_WIPE_REPORT_INFO, badRunCount), 2);
        add("wipe report", kJobRecWipeReport, Store<void>([&](uint8_t** r) {
                return Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(
                    man, reinterpret_cast<const _WIPE_REPORT_INFO*>(a.data()), r, key);
            }),
            [=](const uint8_t* p, size_t n) {
                _WIPE_REPORT_INFO* o = nullptr;
                const uint32_t r =
                    Stub_JobSupp_JdbOp_WipeReport_FillInfoFromJob(man, p, n, &o, key, true);
                std::free(o);
                return r;
            });
    }
    return out;
}

TEST_F(StoredRecords, EveryTypeReadsItsOwnAndRefusesAChangedVersionOrSize) {
    const std::vector<Sample> samples = Samples();
    ASSERT_EQ(samples.size(), 17u);  // every kind
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        const JobRecordType t = Stub_JobSupp_JdbOp_RecordType(s.kind);
        ASSERT_GE(s.stored.size(), t.fixedSize);
        EXPECT_EQ(U32(s.stored.data(), 0), s.stored.size());
        EXPECT_EQ(s.stored[4], t.revision);
        EXPECT_EQ(U16(s.stored.data(), 5), t.version);
        EXPECT_EQ(s.stored[7], 0);
        EXPECT_EQ(s.read(s.stored.data(), s.stored.size()), 0u);

        std::vector<uint8_t> v = s.stored;
        Put16(v.data(), 5, uint16_t(t.version + 1));
        EXPECT_EQ(s.read(v.data(), v.size()), kRefused);
        // The BLOB is shorter or longer than its header says.
        EXPECT_EQ(s.read(s.stored.data(), s.stored.size() - 1), kRefused);
        v = s.stored;
        v.push_back(0);
        EXPECT_EQ(s.read(v.data(), v.size()), kRefused);
        Put32(v.data(), 0, uint32_t(v.size()));
        EXPECT_EQ(s.read(v.data(), v.size()), kRefused);
        // Less than a header.
        EXPECT_EQ(s.read(s.stored.data(), 7), kRefused);
        // A refused record is also refused for export.
        v = s.stored;
        Put16(v.data(), 5, uint16_t(t.version + 1));
        const std::vector<uint8_t> before = v;
        EXPECT_EQ(Stub_JobSupp_JdbOp_ZeroJobSecrets(s.kind, v.data(), v.size()), kRefused);
        EXPECT_EQ(v, before);
    }
}

TEST_F(StoredRecords, CountsAndLengthsPastTheRecordAreRefused) {
    const std::vector<Sample> samples = Samples();
    auto sample = [&](const char* name) -> const Sample& {
        for (const Sample& s : samples) {
            if (std::string(s.name) == name) {
                return s;
            }
        }
        ADD_FAILURE() << name;
        return samples.front();
    };
    struct Case {
        const char* record;
        size_t off;
        int width;
        uint64_t value;
    };
    const Case cases[] = {
        {"backup", 3467, 4, 3},                  // item count
        {"backup", 3467, 4, 0xFFFFFFFF},         //
        {"backup", 3331, 4, 0xFFFFFFF0},         // masks text length
        {"backup", 3339, 2, 1023},               // a command of no allowed size
        {"backup", 3471 + 3, 4, 887},            // the first item's size
        {"backup", 3471 + 3 + 358, 4, 1},        // its list length disagrees with its size
        {"increment", 3449, 4, 2},               //
        {"increment", 3449 + 4 + 144, 4, 9999},  // the item's first list
        {"increment", 8, 4, 2387},               // the nested selector's size
        {"increment", 13, 2, 3},                 // the nested selector's version
        {"export", 5489, 4, 0x10000},            //
        {"export", 4964, 4, 5},                  //
        {"export", 5361, 2, 511},                //
        {"convert", 4857, 4, 0x7FFFFFFF},        // trailing data
        {"convert", 4989, 4, 2},                 //
        {"hyper-v", 3091, 2, 512},               // a hint that is not there
        {"notification", 1544, 4, 2},            // groups
        {"notification", 1544, 4, 4},            //
        {"notification", 1548 + 137, 4, 3},      // entries of the group
        {"notification", 1548 + 8, 1, 3},        // group index
        {"notification", 1548 + 141 + 5, 2, 2},  // an entry's version
        {"reporting", 136, 4, 2},                // pairs
        {"reporting", 140, 4, 0xFFFF},           // entries
        {"reporting", 144 + 8, 4, 100},          // a pair's text
        {"reporting", 144 + 5, 2, 1},            // a pair's version
        {"reporting", 8, 4, 600},                // the title's length
        {"wipe report", 12803, 4, 3},            // runs
        {"wipe report", 12794, 1, 200},          // samples of a sector size...
        {"account", 8, 1, 3},                    // an account kind of none
    };
    for (const Case& c : cases) {
        const Sample& s = sample(c.record);
        std::vector<uint8_t> v = s.stored;
        if (std::string(c.record) == "wipe report" && c.off == 12794) {
            Put32(v.data(), 8506 + 4, 512);  // ...past the room for samples
        }
        ASSERT_LE(c.off + c.width, v.size()) << c.record << " " << c.off;
        if (c.width == 1) {
            v[c.off] = uint8_t(c.value);
        } else if (c.width == 2) {
            Put16(v.data(), c.off, uint16_t(c.value));
        } else {
            Put32(v.data(), c.off, uint32_t(c.value));
        }
        EXPECT_EQ(s.read(v.data(), v.size()), kRefused) << c.record << " at " << c.off;
        EXPECT_EQ(Stub_JobSupp_JdbOp_ZeroJobSecrets(s.kind, v.data(), v.size()), kRefused)
            << c.record << " at " << c.off;
    }
}

TEST_F(StoredRecords, ShareSecretsAreNeverStoredInTheClear) {
    const std::vector<uint8_t> s = Share("//fileserver/backups", "alice", "S3cret-Pass", m_key);
    EXPECT_EQ(s.size(), 2174u);
    EXPECT_EQ(TextAt(s.data(), 638, 1024), "//fileserver/backups");
    for (const char* secret : {"S3cret-Pass", "ssaP-terc3S", "alice", "ecila"}) {
        EXPECT_FALSE(Holds(s, secret)) << secret;
    }

    struct Case {
        const char* key;
        bool wish;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {m_key, true, "alice", "S3cret-Pass"},
        {m_key, false, "alice", ""},
        {nullptr, true, "", ""},
        {"", true, "", ""},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> b = ReadShare(s, c.key, c.wish);
        EXPECT_EQ(TextAt(b.data(), 96, 1024), "//fileserver/backups");
        EXPECT_EQ(b[1120], kNetCredentialsSmb);
        EXPECT_EQ(TextAt(b.data(), 1121, 277), c.user) << c.wish;
        EXPECT_EQ(TextAt(b.data(), 1398, 33), c.password) << c.wish;
    }
    // Another key text deciphers nothing of it.
    const std::vector<uint8_t> wrong = ReadShare(s, "11111111-2222-3333-4444-555555555555", true);
    EXPECT_NE(TextAt(wrong.data(), 1398, 33), "S3cret-Pass");

    // Without a key, and for a path that is not a share, no secret at all.
    for (const auto& [path, key] : {std::pair<const char*, const char*>{"//fileserver/b", nullptr},
                                    {"/local/folder", m_key}}) {
        const std::vector<uint8_t> bare = Share(path, "alice", "S3cret-Pass", key);
        EXPECT_TRUE(std::all_of(bare.begin() + 72, bare.begin() + 382, [](uint8_t c) {
            return c == 0;
        })) << path;
    }
    // An empty password stays zeros.
    const std::vector<uint8_t> nopw = Share("//fileserver/b", "alice", "", m_key);
    EXPECT_TRUE(
        std::all_of(nopw.begin() + 349, nopw.begin() + 382, [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(TextAt(ReadShare(nopw, m_key, true).data(), 1398, 33), "");
}

TEST_F(StoredRecords, RecordsUnderTheOldKeyReadOnlyInsideItsScope) {
    std::vector<uint8_t> old;
    {
        JobLegacyKeyScope legacy;
        old = Share("//fileserver/old", "olduser", "Old-Password", m_key);
        EXPECT_EQ(TextAt(ReadShare(old, m_key, true).data(), 1398, 33), "Old-Password");
    }
    const std::vector<uint8_t> now = Share("//fileserver/old", "olduser", "Old-Password", m_key);
    EXPECT_NE(std::vector<uint8_t>(old.begin() + 72, old.begin() + 382),
              std::vector<uint8_t>(now.begin() + 72, now.begin() + 382));
    EXPECT_NE(TextAt(ReadShare(old, m_key, true).data(), 1398, 33), "Old-Password");
    EXPECT_EQ(TextAt(ReadShare(now, m_key, true).data(), 1398, 33), "Old-Password");
}

TEST_F(StoredRecords, LocationsKeepCredentialsOnlyForSharesWithAKey) {
    struct Case {
        const char* path;
        const char* key;
        bool kept;
    };
    const Case cases[] = {
        {"//nas/share/folder", m_key, true},
        {"//nas/share/folder", nullptr, false},
        {"/Volumes/Data/folder", m_key, false},
    };
    for (const Case& c : cases) {
        _STUB_FILE_INFO act{};
        Location(reinterpret_cast<uint8_t*>(&act), c.path, "bob", "hunter22");
        _STUB_FILE_INFO stored{};
        ASSERT_EQ(
            Stub_JobSupp_JdbOp_StubFileInfo_CopyJobFromInfo(m_man.get(), &act, &stored, c.key), 0u);
        const auto* sb = reinterpret_cast<const uint8_t*>(&stored);
        const std::vector<uint8_t> bytes(sb, sb + sizeof stored);
        EXPECT_FALSE(Holds(bytes, "hunter22")) << c.path;
        _STUB_FILE_INFO back{};
        ASSERT_EQ(Stub_JobSupp_JdbOp_StubFileInfo_CopyInfoFromJob(m_man.get(), &stored, &back,
                                                                  nullptr, m_key, true),
                  0u);
        const auto* bb = reinterpret_cast<const uint8_t*>(&back);
        EXPECT_EQ(TextAt(bb, 165, 1024), c.path);
        EXPECT_EQ(back.netCredentials.kind, c.kept ? kNetCredentialsSmb : kNetCredentialsNone)
            << c.path;
        EXPECT_EQ(LocUser(bb), c.kept ? "bob" : "") << c.path;
        EXPECT_EQ(LocPassword(bb), c.kept ? "hunter22" : "") << c.path;
    }
    EXPECT_EQ(Stub_JobSupp_JdbOp_StubFileInfo_CopyJobFromInfo(m_man.get(), nullptr, nullptr, m_key),
              uint32_t(api::kEngBadParam));
}

TEST_F(StoredRecords, ScheduleKeepsItsTimesAndNeverGivesBackThePassword) {
    struct Case {
        uint32_t type;
        size_t off;
        int width;
    };
    const Case cases[] = {{1, 347, 2}, {2, 347, 4}, {3, 351, 2},
                          {4, 347, 4}, {7, 347, 1}, {5, 0, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> a(357, 0);
        Text(a.data(), 0, "backupuser");
        Text(a.data(), 277, "task-password");
        for (size_t i = 0; i < 12; ++i) {
            Put16(a.data(), 310 + 2 * i, uint16_t(2000 + i));
        }
        Put32(a.data(), 334, 11);
        Put32(a.data(), 338, 12);
        a[342] = 13;
        Put32(a.data(), 343, c.type);
        Put32(a.data(), 347, 0x01020304);
        Put16(a.data(), 351, 0x0506);
        Put32(a.data(), 353, 0x45);
        uint8_t* raw = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(
                      m_man.get(), reinterpret_cast<const _SCHE_TASK_INFO*>(a.data()), &raw, m_key),
                  0u);
        const std::vector<uint8_t> s = Take(raw);
        EXPECT_EQ(s.size(), 626u);
        EXPECT_EQ(s[4], 2);
        EXPECT_EQ(U16(s.data(), 5), 3);
        EXPECT_FALSE(Holds(s, "task-password"));
        EXPECT_FALSE(Holds(s, "backupuser"));
        EXPECT_EQ(U32(s.data(), 318), 0x45u);
        EXPECT_EQ(U16(s.data(), 322), 2000);
        EXPECT_EQ(U32(s.data(), 354), c.type);
        EXPECT_EQ(s[368], 13);
        _SCHE_TASK_INFO* out = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_ScheTaskInfo_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                                  &out, m_key, true),
                  0u);
        Info<_SCHE_TASK_INFO> owned(out);
        const auto* b = reinterpret_cast<const uint8_t*>(out);
        EXPECT_EQ(TextAt(b, 0, 277), "backupuser");
        EXPECT_EQ(TextAt(b, 277, 33), "");
        EXPECT_EQ(std::memcmp(b + 310, a.data() + 310, 33), 0);
        EXPECT_EQ(U32(b, 343), c.type);
        EXPECT_EQ(U32(b, 353), 0x45u);
        // Only the kind's own schedule value comes back.
        std::vector<uint8_t> expect(6, 0);
        if (c.width != 0) {
            std::memcpy(expect.data() + (c.off - 347), a.data() + c.off, size_t(c.width));
        }
        if (c.type == 3 || c.type == 4) {
            Put32(expect.data(), 0, 0x01020304);
            Put16(expect.data(), 4, 0x0506);
        }
        EXPECT_EQ(std::vector<uint8_t>(b + 347, b + 353), expect) << c.type;
    }
}

TEST_F(StoredRecords, AccountsOfEachKind) {
    struct Field {
        size_t off, size;
        const char* text;
        bool password;  // needs the wish
    };
    struct Case {
        uint8_t kind;
        std::vector<Field> fields;
    };
    const Case cases[] = {
        {3, {{17, 277, "mail-user", false}, {294, 33, "mail-pass", true}}},
        {4,
         {{17, 37, "account-36", false},
          {54, 33, "acct-pass", true},
          {87, 257, "smtp.example.org", false},
          {344, 257, "sender@example.org", false}}},
        {5,
         {{146, 257, "client-secret-x", false},
          {403, 33, "token-pass", true},
          {17, 129, "plain-text-17", false},
          {436, 129, "refresh-secret", true}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> a(670, 0);
        a[16] = c.kind;
        for (const Field& f : c.fields) {
            Text(a.data(), f.off, f.text);
        }
        Put16(a.data(), 601, 587);
        a[603] = 1;
        uint8_t* raw = nullptr;
        ASSERT_EQ(
            Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(
                m_man.get(), reinterpret_cast<const _STUB_JOB_ZUV_ITEM*>(a.data()), &raw, m_key),
            0u);
        const std::vector<uint8_t> s = Take(raw);
        EXPECT_EQ(s[8], c.kind - 3);
        for (bool wish : {true, false}) {
            _STUB_JOB_ZUV_ITEM* out = nullptr;
            ASSERT_EQ(Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(m_man.get(), s.data(), s.size(),
                                                                 &out, m_key, wish),
                      0u);
            Info<_STUB_JOB_ZUV_ITEM> owned(out);
            const auto* b = reinterpret_cast<const uint8_t*>(out);
            EXPECT_EQ(b[16], c.kind);
            for (const Field& f : c.fields) {
                const bool plain = f.off == 87 || f.off == 344 || (c.kind == 5 && f.off == 17);
                if (!plain) {
                    EXPECT_FALSE(Holds(s, f.text)) << f.text;
                }
                EXPECT_EQ(TextAt(b, f.off, f.size), (f.password && !wish) ? "" : f.text)
                    << int(c.kind) << " " << f.off << " wish " << wish;
            }
            if (c.kind == 4) {
                EXPECT_EQ(U16(b, 601), 587);
                EXPECT_EQ(b[603], 1);
            }
        }
    }
    std::vector<uint8_t> other(670, 0);
    other[16] = 6;
    uint8_t* raw = nullptr;
    EXPECT_EQ(
        Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(
            m_man.get(), reinterpret_cast<const _STUB_JOB_ZUV_ITEM*>(other.data()), &raw, m_key),
        uint32_t(api::kEngBadParam));
    EXPECT_EQ(raw, nullptr);
}

TEST_F(StoredRecords, NotificationAndReportSettingsRoundTrip) {
    // Groups 0 and 2 with recipients; group 1 has none and is not stored.
    std::vector<uint8_t> g0(258 * 2, 0), g2(258, 0);
    g0[0] = 0;
    Text(g0.data(), 1, "ops@example.org");
    g0[258] = 1;
    Text(g0.data(), 259, "+15550100");
    Text(g2.data(), 1, std::string(300, 'x').substr(0, 256));
    std::vector<uint8_t> n(560, 0);
    Text(n.data(), 0, "Nightly backup");
    auto group = [&](size_t g, uint32_t value, uint32_t count, const uint8_t* entries) {
        Put32(n.data(), 512 + 16 * g, value);
        Put32(n.data(), 512 + 16 * g + 4, count);
        std::memcpy(n.data() + 512 + 16 * g + 8, &entries, sizeof entries);
    };
    group(0, 0x3, 2, g0.data());
    group(1, 0x1, 0, nullptr);
    group(2, 0x2, 1, g2.data());
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_ZuvNotification_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const _STUB_NOTIFICATION_INFO*>(n.data()), &raw),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(U32(s.data(), 1544), 2u);
    EXPECT_EQ(s.size(), 1548u + (141 + 2 * 1289) + (141 + 1289));
    EXPECT_EQ(s[1548 + 8], 0);
    EXPECT_EQ(U32(s.data(), 1548 + 141), 1289u);
    EXPECT_EQ(U16(s.data(), 1548 + 141 + 5), 1);
    _STUB_NOTIFICATION_INFO* out = nullptr;
    ASSERT_EQ(
        Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(m_man.get(), s.data(), s.size(), &out),
        0u);
    const auto* b = reinterpret_cast<const uint8_t*>(out);
    EXPECT_EQ(TextAt(b, 0, 512), "Nightly backup");
    EXPECT_EQ(U32(b, 512), 0x3u);
    EXPECT_EQ(U32(b, 512 + 4), 2u);
    EXPECT_EQ(U32(b, 512 + 16 + 4), 0u);
    EXPECT_EQ(U32(b, 512 + 32), 0x2u);
    const uint8_t* e0 = nullptr;
    const uint8_t* e2 = nullptr;
    std::memcpy(&e0, b + 512 + 8, 8);
    std::memcpy(&e2, b + 512 + 32 + 8, 8);
    ASSERT_NE(e0, nullptr);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e0[258], 1);
    EXPECT_EQ(TextAt(e0, 259, 257), "+15550100");
    EXPECT_EQ(TextAt(e2, 1, 257), std::string(255, 'x'));  // 256 stored bytes hold 255
    Stub_JobSupp_JdbOp_ZuvNotification_Free(out);

    std::vector<uint8_t> r(1544 + 16 * 2 + 2307 * 2, 0);
    Text(r.data(), 0, "Report of the job");
    Text(r.data(), 512, "/images/logo.png");
    Put32(r.data(), 1536, 2);
    Put32(r.data(), 1540, 2);
    const char* texts[4] = {"size", "12 GB", "", "only a name"};
    std::memcpy(r.data() + 1544, &texts[0], 8);
    std::memcpy(r.data() + 1552, &texts[1], 8);
    const char* none = nullptr;
    std::memcpy(r.data() + 1560, &none, 8);
    std::memcpy(r.data() + 1568, &texts[3], 8);
    uint8_t* e = r.data() + 1576;
    e[0] = 1;
    e[1] = 2;
    Text(e, 2, "/srv/reports");
    e[1026] = 1;
    e += 2307;
    e[0] = 2;
    e[1] = 1;
    Text(e, 2, "not stored for kind 2");
    ASSERT_EQ(Stub_JobSupp_JdbOp_ZuvReporting_FillJobFromInfo(
                  m_man.get(), reinterpret_cast<const _STUB_REPORTING_INFO*>(r.data()), &raw),
              0u);
    const std::vector<uint8_t> rs = Take(raw);
    EXPECT_EQ(U32(rs.data(), 8), 18u);
    EXPECT_EQ(U32(rs.data(), 12), 17u);
    EXPECT_EQ(U32(rs.data(), 136), 2u);
    EXPECT_EQ(U32(rs.data(), 140), 2u);
    EXPECT_EQ(U32(rs.data(), 144), 1042u + 5 + 6);
    _STUB_REPORTING_INFO* rout = nullptr;
    ASSERT_EQ(
        Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(m_man.get(), rs.data(), rs.size(), &rout),
        0u);
    const auto* rb = reinterpret_cast<const uint8_t*>(rout);
    ASSERT_EQ(Stub_JobSupp_JdbOp_ZuvReporting_InfoSize(rout), r.size());
    EXPECT_EQ(TextAt(rb, 0, 512), "Report of the job");
    EXPECT_EQ(TextAt(rb, 512, 1024), "/images/logo.png");
    const char* p[4];
    std::memcpy(p, rb + 1544, 32);
    EXPECT_STREQ(p[0], "size");
    EXPECT_STREQ(p[1], "12 GB");
    EXPECT_EQ(p[2], nullptr);
    EXPECT_STREQ(p[3], "only a name");
    EXPECT_NE(p[0], texts[0]);  // copies of their own
    const uint8_t* be = rb + 1576;
    EXPECT_EQ(be[0], 1);
    EXPECT_EQ(be[1], 2);
    EXPECT_EQ(TextAt(be, 2, 1024), "/srv/reports");
    EXPECT_EQ(be[1026], 1);
    EXPECT_EQ(be[2307], 2);
    EXPECT_EQ(TextAt(be + 2307, 2, 1024), "");
    Stub_JobSupp_JdbOp_ZuvReporting_Free(rout);
}

TEST_F(StoredRecords, WipeReportReadsBackWithoutTouchingTheStoredRecord) {
    constexpr uint32_t kSamples = 2, kSector = 512, kRuns = 3;
    std::vector<uint8_t> a(sizeof(_WIPE_REPORT_INFO) + kSamples * kSector + 16 * kRuns, 0);
    auto* w = reinterpret_cast<_WIPE_REPORT_INFO*>(a.data());
    w->isPartition = 1;
    w->start = 2048;
    w->size = 4096;
    w->partNumber = 3;
    w->isLogical = 1;
    w->partBytes = 1u << 20;
    std::strcpy(w->label, "DATA");
    w->diskNumber = 0x80;
    w->sectorSize = kSector;
    std::strcpy(w->computerName, "host");
    std::strcpy(w->osDescription, "Linux");
    w->methodKind = 1;
    w->groupPasses = 3;
    w->setsInGroup = 2;
    w->verify = 10;
    std::strcpy(w->customName, "custom");
    w->startTime = 100;
    w->endTime = 200;
    w->signWritten = 1;
    std::strcpy(w->systemId, "system-id");
    w->result = 0x1234;
    w->sampleCount = kSamples;
    w->badTotal = 9;
    w->badRunCount = kRuns;
    for (size_t i = 0; i < kSamples * kSector; ++i) {
        a[sizeof(_WIPE_REPORT_INFO) + i] = uint8_t(i * 7);
    }
    for (uint32_t i = 0; i < kRuns; ++i) {
        Put64(a.data(), sizeof(_WIPE_REPORT_INFO) + kSamples * kSector + 16 * i, 1000 + i);
        Put64(a.data(), sizeof(_WIPE_REPORT_INFO) + kSamples * kSector + 16 * i + 8, 2000 + i);
    }
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(m_man.get(), w, &raw, m_key), 0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(s.size(), 16903u + 144 * kRuns);
    EXPECT_EQ(s[12794], kSamples);
    EXPECT_EQ(U64(s.data(), 16903 + 144 * 2), 1002u);
    const std::vector<uint8_t> kept = s;
    _WIPE_REPORT_INFO* out = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_WipeReport_FillInfoFromJob(m_man.get(), s.data(), s.size(), &out,
                                                            m_key, true),
              0u);
    Info<_WIPE_REPORT_INFO> owned(out);
    EXPECT_EQ(s, kept);
    ASSERT_EQ(Stub_JobSupp_JdbOp_WipeReport_InfoSize(out), a.size());
    EXPECT_EQ(std::memcmp(out, a.data(), a.size()), 0);

    // Samples past the room the format has are refused, not cut.
    w->sampleCount = 6;
    EXPECT_EQ(Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(m_man.get(), w, &raw, m_key),
              uint32_t(api::kEngBadParam));
}

TEST_F(StoredRecords, WipeParametersRoundTrip) {
    _WIPE_PARAMETERS a{};
    SomeId(reinterpret_cast<uint8_t*>(&a.object.id), 1);
    a.wipeFlags = kWipeAllSectors;
    a.writeSign = 1;
    a.WipeMethodNumber = 4;
    a.GroupPasses = 2;
    a.SetsInGroup = 3;
    std::memcpy(a.Mask, "\x01\x02\x03\x04", 4);
    std::memcpy(a.Pass, "\x05\x06\x07\x08", 4);
    std::strcpy(a.CustomAlgorithmName, "three passes");
    a.Verify = 25;
    a.nvmeMode = 2;
    for (int i = 0; i < 16; ++i) {
        a.ReportID[i] = uint8_t(i + 1);
    }
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_Wipe_FillJobFromInfo(m_man.get(), &a, &raw, m_key), 0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(s.size(), 905u);
    EXPECT_EQ(s[360], 4);
    EXPECT_EQ(TextAt(s.data(), 393, 260), "three passes");
    _WIPE_PARAMETERS* out = nullptr;
    EXPECT_EQ(Stub_JobSupp_JdbOp_Wipe_FillInfoFromJob(m_man.get(), s.data(), s.size(), &out, m_key,
                                                      true, false),
              0u);
    Info<_WIPE_PARAMETERS> owned(out);
    _WIPE_PARAMETERS expect = a;
    std::memset(expect.SystemID, 0, sizeof expect.SystemID);  // not part of the stored form
    EXPECT_EQ(std::memcmp(out, &expect, sizeof expect), 0);
}

TEST_F(StoredRecords, AnExportedRecordHoldsNoSecret) {
    using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
    std::vector<uint8_t> a(sizeof(B), 0);
    Location(a.data() + B::kOffTarget, "//nas/jobs", "carol", "nas-password");
    Put32(a.data(), B::kOffDriveInfo, 7);
    Text(a.data(), B::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, "arc-password");
    Text(a.data(), B::kOffArchiveName, "kept name");
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_FillJobFromInfo(m_man.get(), 833, a.data(), &raw, m_key, nullptr),
              0u);
    std::vector<uint8_t> s = Take(raw);
    const std::vector<uint8_t> before = s;
    ASSERT_EQ(Stub_JobSupp_JdbOp_ZeroJobSecrets(kJobRecVDBackup, s.data(), s.size()), 0u);
    // Only the secret fields changed.
    size_t changed = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != before[i]) {
            ++changed;
            const bool inCredentials = i >= 247 + 1189 && i < 247 + 1189 + 654;
            const bool inPassword = i >= 2682 + 136 && i < 2682 + 393;
            EXPECT_TRUE(inCredentials || inPassword) << i;
        }
    }
    EXPECT_GT(changed, 0u);
    void* info = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_FillInfoFromJob(m_man.get(), 833, s.data(), s.size(), &info,
                                                 nullptr, nullptr, m_key, true, false),
              0u);
    Info<> owned(static_cast<uint8_t*>(info));
    const uint8_t* b = owned.get();
    EXPECT_EQ(LocUser(b + B::kOffTarget), "");
    EXPECT_EQ(LocPassword(b + B::kOffTarget), "");
    EXPECT_EQ(TextAt(b, B::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 257), "");
    EXPECT_EQ(TextAt(b, B::kOffArchiveName, 80), "kept name");

    // Every kind: after zeroing, nothing the key deciphers is left.
    for (Sample& sample : Samples()) {
        ASSERT_EQ(Stub_JobSupp_JdbOp_ZeroJobSecrets(sample.kind, sample.stored.data(),
                                                    sample.stored.size()),
                  0u)
            << sample.name;
        EXPECT_EQ(sample.read(sample.stored.data(), sample.stored.size()), 0u) << sample.name;
    }
    const std::vector<uint8_t> share = Share("//srv/x", "dave", "dave-pw", m_key);
    std::vector<uint8_t> zeroed = share;
    ASSERT_EQ(Stub_JobSupp_JdbOp_ZeroJobSecrets(kJobRecUncItem, zeroed.data(), zeroed.size()), 0u);
    const std::vector<uint8_t> b2 = ReadShare(zeroed, m_key, true);
    EXPECT_EQ(TextAt(b2.data(), 1121, 277), "");
    EXPECT_EQ(TextAt(b2.data(), 1398, 33), "");
    EXPECT_EQ(TextAt(b2.data(), 96, 1024), "//srv/x");
}

TEST_F(StoredRecords, NullArgumentsAreRefused) {
    uint8_t* raw = nullptr;
    const uint8_t some[8] = {8, 0, 0, 0, 0, 1, 0, 0};
    _STUB_JOB_UNC_ITEM* out = nullptr;
    EXPECT_EQ(Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(m_man.get(), nullptr, &raw, m_key),
              uint32_t(api::kEngBadParam));
    EXPECT_EQ(
        Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(m_man.get(), nullptr, 0, &out, m_key, true),
        uint32_t(api::kEngBadParam));
    EXPECT_EQ(
        Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(m_man.get(), some, 8, nullptr, m_key, true),
        uint32_t(api::kEngBadParam));
    EXPECT_EQ(Stub_JobSupp_JdbOp_ZeroJobSecrets(kJobRecNone, raw, 0), uint32_t(api::kEngBadParam));
    EXPECT_EQ(Stub_JobSupp_JdbSync_UpdateJobDbState(), 0u);
    EXPECT_EQ(Stub_JobSupp_JdbSync_IsJobDbStateUpdated(), 0u);
}

}  // namespace
