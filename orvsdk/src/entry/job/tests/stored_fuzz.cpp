// The readers of stored job records and of the jobs and history databases'
// control records from a fuzzer. The first input byte picks the reader,
// the rest is the BLOB. No input may crash or read past its bytes; a
// reader and the export clearing agree on what is a record, a cleared
// record still reads, and a control record a reader takes is the size of
// its kind. A fixed budget from a fixed seed as a test (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change it); a libFuzzer target besides in a fuzzer build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/model_root.h"

#include "simmac/owned_temp_dir.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include "testing/tools.h"
#endif

namespace {

// Aborts instead of using a gtest assertion, because it has to work in the libFuzzer build too,
// where an abort is what marks the input as failing.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "job records fuzz: %s\n", what);
        std::abort();
    }
}

// Given to the writers in Seeds and to the readers in Read alike, so that what a seed stores under
// it can be read back.
const char* const kKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// One manager serves the whole process. It is built on first use, which comes after the data
// folder setup in both builds.
CStubMan* Manager() {
    static std::unique_ptr<CStubMan> man;
    if (!man) {
        uint32_t r = 0;
        man = std::make_unique<CStubMan>(0x40, &r);
    }
    return man.get();
}

// The record kinds by the first input byte.
constexpr JobRecordKind kKinds[] = {
    kJobRecScheTask,   kJobRecVirtualDrive,    kJobRecVDArcSelector, kJobRecVDMerge,
    kJobRecUncItem,    kJobRecVDBackup,        kJobRecVDBackupHv,    kJobRecVDBackupJdb,
    kJobRecVDExport,   kJobRecVDConvertToVM,   kJobRecVDBackupInc,   kJobRecVDBackupHvInc,
    kJobRecZuvItem,    kJobRecZuvNotification, kJobRecZuvReporting,  kJobRecWipe,
    kJobRecWipeReport,
};
// The table has 17 kinds, so selectors 0 to 16 are records and 17 to 20 the control records.
// Adding or reordering kinds shifts these numbers, and saved fuzzer inputs then reach other
// readers.
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
constexpr size_t kControls = 4;

// Reverses KindOfAct by trying the acts in turn. Read needs it for the kinds without a case of
// their own, whose common reader is chosen by act. A kind that none of these acts maps to gives 0.
uint32_t ActOf(JobRecordKind kind) {
    for (uint32_t act : {833u, 834u, 836u, 837u, 840u, 858u, 869u, 872u, 269u}) {
        if (Stub_JobSupp_JdbOp_KindOfAct(act) == kind) {
            return act;
        }
    }
    return 0;
}

// The reader of that kind: its result; what it built is freed.
uint32_t Read(JobRecordKind kind, const uint8_t* p, size_t n, bool wish) {
    CStubMan* man = Manager();
    uint32_t r = 0;
    // The output pointers start as null, so freeing after a refusal does no harm. Notifications
    // and reports hold pointers inside and go back through their own free functions; the others
    // are released with std::free.
    switch (kind) {
        case kJobRecScheTask: {
            _SCHE_TASK_INFO* o = nullptr;
            r = Stub_JobSupp_JdbOp_ScheTaskInfo_FillInfoFromJob(man, p, n, &o, kKey, wish);
            Check(r == 0 || o == nullptr, "a refused schedule handed out");
            std::free(o);
            break;
        }
        case kJobRecVirtualDrive: {
            _VIRTUAL_DRIVE_INFO* o = nullptr;
            r = Stub_JobSupp_JdbOp_VirtualDriveInfo_FillInfoFromJob(man, p, n, &o, kKey, wish);
            std::free(o);
            break;
        }
        case kJobRecVDArcSelector: {
            _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* o = nullptr;
            r = Stub_JobSupp_JdbOp_VDArcSelector_FillInfoFromJob(man, p, n, &o, kKey, wish);
            std::free(o);
            break;
        }
        case kJobRecUncItem: {
            _STUB_JOB_UNC_ITEM* o = nullptr;
            r = Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(man, p, n, &o, kKey, wish);
            if (r == 0) {
                // The last byte of the array must be zero, so that a string operation on the path
                // stops inside it however long the stored text was.
                Check(o->path[sizeof o->path - 1] == 0, "a share path without its end");
            }
            std::free(o);
            break;
        }
        case kJobRecZuvItem: {
            _STUB_JOB_ZUV_ITEM* o = nullptr;
            r = Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(man, p, n, &o, kKey, wish);
            std::free(o);
            break;
        }
        case kJobRecZuvNotification: {
            _STUB_NOTIFICATION_INFO* o = nullptr;
            r = Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(man, p, n, &o);
            if (r == 0) {
                for (const _STUB_NOTIFICATION_ITEM& s : o->status) {
                    // A count without an array would send the loop below through a null pointer,
                    // and an array without a count would go unnoticed by code that walks by count.
                    Check((s.count == 0) == (s.recipients == nullptr), "recipients and count");
                    for (uint32_t i = 0; i < s.count; ++i) {
                        Check(s.recipients[i].address[256] == 0, "an address without its end");
                    }
                }
            }
            Stub_JobSupp_JdbOp_ZuvNotification_Free(o);
            break;
        }
        case kJobRecZuvReporting: {
            _STUB_REPORTING_INFO* o = nullptr;
            r = Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(man, p, n, &o);
            if (r == 0) {
                // Both texts must end within their arrays, checked at the last byte of each.
                Check(o->title[511] == 0 && o->text[1023] == 0, "report texts without an end");
                // The name and value pairs start directly behind the fixed structure, in the same
                // block.
                const auto* pairs = reinterpret_cast<const _STUB_REPORTING_PARAM*>(o + 1);
                for (uint32_t i = 0; i < o->paramCount; ++i) {
                    // Reading them through is the check (under ASan).
                    if (pairs[i].name != nullptr) {
                        (void)std::strlen(pairs[i].name);
                    }
                    if (pairs[i].value != nullptr) {
                        (void)std::strlen(pairs[i].value);
                    }
                }
            }
            Stub_JobSupp_JdbOp_ZuvReporting_Free(o);
            break;
        }
        case kJobRecWipeReport: {
            _WIPE_REPORT_INFO* o = nullptr;
            r = Stub_JobSupp_JdbOp_WipeReport_FillInfoFromJob(man, p, n, &o, kKey, wish);
            std::free(o);
            break;
        }
        default: {
            void* o = nullptr;
            size_t size = 0;
            r = Stub_JobSupp_JdbOp_FillInfoFromJob(man, ActOf(kind), p, n, &o, &size, nullptr, kKey,
                                                   wish, false);
            Check(r == 0 || o == nullptr, "a refused record handed out");
            // The volatile read cannot be optimised away, so under ASan a reported size beyond the
            // allocation stops the run. An object must come with a size of at least 1, as size - 1
            // would wrap at 0.
            if (o != nullptr) {
                // Its whole length is there.
                volatile uint8_t last = static_cast<uint8_t*>(o)[size - 1];
                (void)last;
            }
            std::free(o);
            break;
        }
    }
    return r;
}

// Reads the record, clears the secrets in a copy, and compares the two outcomes: accepted by both,
// with the cleared copy still readable, or refused by both, with the copy untouched.
void RunRecord(JobRecordKind kind, const uint8_t* p, size_t n) {
    // The parity of the length picks the `wish` flag, so both settings are exercised without
    // spending an input byte on it: 7 bytes pass true, 8 pass false.
    const uint32_t r = Read(kind, p, n, (n & 1) != 0);
    // Malformed input has one permitted answer, kJdbErrDataVersion. Another code counts as a
    // failure even if nothing crashed.
    Check(r == 0 || r == kJdbErrDataVersion, "a reader's code");
    // The clearing works in place, while the input is const and is needed unchanged for the
    // comparison below.
    std::vector<uint8_t> copy(p, p + n);
    const uint32_t z = Stub_JobSupp_JdbOp_ZeroJobSecrets(kind, copy.data(), copy.size());
    Check((r == 0) == (z == 0), "the reader and the clearing disagree");
    if (z == 0) {
        Check(Read(kind, copy.data(), copy.size(), true) == 0, "a cleared record does not read");
    } else {
        // An empty vector may give a null data pointer, which memcmp must not get even for zero
        // bytes.
        Check(n == 0 || std::memcmp(copy.data(), p, n) == 0, "a refused record was changed");
    }
    // Custom lists are static state of CStubMan. Dropping them after each record keeps them from
    // piling up over thousands of rounds and from carrying over to the next input.
    CStubMan::ClearCustomLists();
}

// Runs one control reader into a zeroed structure on the stack and remembers that structure's size
// for the check at the end. The default case is selector 3, the history control record.
void RunControl(size_t which, const uint8_t* p, size_t n) {
    using namespace Stub_JobSupp_Jdb;
    uint32_t r = 0;
    size_t size = 0;
    switch (which) {
        case 0: {
            _JOB_DATA_CONTROL_INFO out{};
            r = Stub_JobSupp_Jdb_ReadJobDataControl(p, n, &out);
            size = sizeof out;
            break;
        }
        case 1: {
            _JOB_UNC_CONTROL_INFO out{};
            r = Stub_JobSupp_Jdb_ReadJobUncControl(p, n, &out);
            size = sizeof out;
            break;
        }
        case 2: {
            _JOB_ZUV_CONTROL_INFO out{};
            r = Stub_JobSupp_Jdb_ReadJobZuvControl(p, n, &out);
            size = sizeof out;
            break;
        }
        default: {
            _JOB_HISTORY_CONTROL_INFO out{};
            r = ReadJobHistoryControl(p, n, &out);
            size = sizeof out;
            break;
        }
    }
    Check(r == 0 || r == kJdbErrDataVersion, "a control reader's code");
    // An accepted record must have had at least the bytes of its structure; fewer would mean that
    // the reader filled fields from beyond the input. Longer input is not held against it.
    Check(r != 0 || n >= size, "a short control record taken");
}

void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    // The modulo gives every byte value a reader: 40 % 21 is 19, and 19 - 17 is control reader 2.
    // An input of just the selector is valid and tests a reader with zero bytes.
    const size_t pick = data[0] % (kKindCount + kControls);
    if (pick < kKindCount) {
        RunRecord(kKinds[pick], data + 1, size - 1);
    } else {
        RunControl(pick - kKindCount, data + 1, size - 1);
    }
}

// A data folder of its own for the local key.
void UseDataFolder(const std::string& folder) {
    _STUB_INIT_PARAMS params{};
    std::snprintf(params.dataDirectory, sizeof params.dataDirectory, "%s", folder.c_str());
    CModelRoot::KeepStubInitParams(&params);
    // Comes after the new folder is in place, so that a key held from an earlier folder is not
    // used on and the next use starts from this one.
    job_keys::ForgetLocalKey();
}

}  // namespace

#ifdef ORV_LIBFUZZER
// The folder is a function-local static: it is set up on the first input, before any reader runs,
// and shared by all later ones. Failed expectations leave through the abort in Check, so the
// return value is 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Removed when the fuzzer exits; one a crash left goes with the next run.
    static const struct Folder {
        Folder() : path(plat::MakeOwnedTempDir(plat::TempBase(), "orv_job_fuzz_")) {
            // Without a temporary folder the parameters stay as they are and the inputs still run.
            if (!path.empty()) {
                UseDataFolder(path);
            }
        }
        ~Folder() { plat::RemoveOwnedTempDir(path); }
        std::string path;
    } folder;
    RunOne(data, size);
    return 0;
}
#else
namespace {

// An unset or empty variable gives the fallback. Base 0 accepts hex and octal as well, so 0x10 is
// 16 and 010 is 8; text that is no number gives 0, which for the rounds means no mutations at all.
uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Writes four bytes, lowest first, at an offset that need not be aligned: 0x40 becomes 40 00 00
// 00.
void Put32(uint8_t* p, size_t off, uint32_t v) {
    orv::StoreLe(p + off, v);
}
void Put64(uint8_t* p, size_t off, uint64_t v) {
    orv::StoreLe(p + off, v);
}

// Registers the list with the manager and returns the 64-bit handle that a record carries in its
// place. The handle is good until ClearCustomLists. The length counts the embedded zeros and the
// literal's own terminator: "a\0b\0" is 5, two strings and the empty one that closes the list.
uint64_t List(const char* text, size_t n) {
    uint32_t r = 0;
    return Manager()->CreateCustomList(text, uint32_t(n), &r);
}

// A writer's output of every kind, with lists, items and secrets, behind
// its selector byte.
std::vector<std::vector<uint8_t> > Seeds() {
    CStubMan* man = Manager();
    std::vector<std::vector<uint8_t> > seeds;
    uint8_t* out = nullptr;
    // `out` is read after the writer ran, not with its arguments.
    auto add = [&](JobRecordKind kind, uint32_t rc) {
        // Takes the record over and resets `out`, so a later writer that fails and leaves it alone
        // cannot pass off this record, freed by then, as its own.
        uint8_t* stored = out;
        out = nullptr;
        EXPECT_EQ(rc, 0u) << kind;
        if (stored == nullptr) {
            return;
        }
        size_t pick = 0;
        // There is no end check: the kind must be one of those in kKinds.
        while (kKinds[pick] != kind) {
            ++pick;
        }
        // The selector is the index in kKinds, not the value of the kind, because RunOne looks the
        // kind up by index.
        std::vector<uint8_t> s = {uint8_t(pick)};
        s.insert(s.end(), stored, stored + Stub_JobSupp_JdbOp_JobSize(stored, 8));
        seeds.push_back(s);
        Stub_JobSupp_JdbOp_FreeJob(stored);
    };
    // Fills a network location with a path and a user name and password, so that the writers have
    // a secret to store. `p` is the start of the location inside the larger record, and at least
    // 1476 zeroed bytes must follow it, as the password starts at 1467 and takes 9.
    auto location = [](uint8_t* p) {
        std::strcpy(reinterpret_cast<char*>(p) + 165, "//server/share/folder");
        p[1189] = kNetCredentialsSmb;
        std::strcpy(reinterpret_cast<char*>(p) + 1190, "user");
        std::strcpy(reinterpret_cast<char*>(p) + 1189 + 278, "password");
    };
    {
        std::vector<uint8_t> a(357, 0);
        std::strcpy(reinterpret_cast<char*>(a.data()), "user");
        std::strcpy(reinterpret_cast<char*>(a.data()) + 277, "pw");
        Put32(a.data(), 343, 3);
        add(kJobRecScheTask, Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(
                                 man, reinterpret_cast<_SCHE_TASK_INFO*>(a.data()), &out, kKey));
    }
    {
        _VIRTUAL_DRIVE_INFO a;
        Put32(a.raw, _VIRTUAL_DRIVE_INFO::kOffDriveLocation, 1);
        location(a.raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation + 4);
        // A second secret besides the location's password, so this seed has two places for the
        // clearing to handle.
        std::strcpy(reinterpret_cast<char*>(a.raw) + 8, "image-pw");
        add(kJobRecVirtualDrive,
            Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(man, &a, &out, kKey));
    }
    {
        _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO a;
        location(a.raw + 40);
        // The same merge record goes in under two selectors, since the archive selector's reader
        // takes a merge record as well.
        add(kJobRecVDArcSelector, Stub_JobSupp_JdbOp_VDMerge_FillJobFromInfo(man, &a, &out, kKey));
        add(kJobRecVDMerge, Stub_JobSupp_JdbOp_VDMerge_FillJobFromInfo(man, &a, &out, kKey));
    }
    {
        std::vector<uint8_t> a(1774, 0);
        std::strcpy(reinterpret_cast<char*>(a.data()) + 96, "//server/share");
        a[1120] = 1;
        std::strcpy(reinterpret_cast<char*>(a.data()) + 1121, "user");
        add(kJobRecUncItem, Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(
                                man, reinterpret_cast<_STUB_JOB_UNC_ITEM*>(a.data()), &out, kKey));
    }
    {
        using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
        // The structure has room for one item; the 202 bytes more are the second one's.
        std::vector<uint8_t> a(sizeof(B) + 202, 0);
        Put32(a.data(), 0, 0x40);
        location(a.data() + B::kOffTarget);
        Put64(a.data(), B::kOffContainerExcludeMasks, List("a\0b\0", 5));
        std::strcpy(reinterpret_cast<char*>(a.data()) + B::kOffStartedCmdBefore, "cmd");
        std::strcpy(reinterpret_cast<char*>(a.data()) + B::kOffHint, "hint");
        Put32(a.data(), B::kOffItemsNumber, 2);
        // The list handle takes the last 8 bytes of the second item, at 194 of 202. The first item
        // has none, so both cases are in one seed.
        Put64(a.data(), B::kOffItems + 202 + 194, List("m\0", 3));
        add(kJobRecVDBackup,
            Stub_JobSupp_JdbOp_FillJobFromInfo(man, 833, a.data(), &out, kKey, nullptr));
        // The same buffer is written again with other options, which makes this kind the one with
        // two seeds. Its list handles are still valid, as the lists are cleared only at the end.
        Put32(a.data(), 0, 0x20);  // burn
        add(kJobRecVDBackup,
            Stub_JobSupp_JdbOp_FillJobFromInfo(man, 833, a.data(), &out, kKey, nullptr));
    }
    // `items` is the offset of the first item, or 0 for an act without items.
    struct ByAct {
        uint32_t act;
        size_t size, items;
    };
    // The sizes leave room for two items of 52 bytes: for act 834 the items start at 2757, the
    // first ends at 2809 and the second at 2861. Act 872 has 12 more bytes behind its items.
    const ByAct byAct[] = {
        {834, 2809 + 52, 2757}, {836, 3375, 0},         {837, 2741, 0},
        {840, 2842, 0},         {869, 5549 + 52, 5497}, {872, 4533 + 52 + 12, 4481},
    };
    for (const ByAct& b : byAct) {
        std::vector<uint8_t> a(b.size, 0);
        location(a.data() + 40);
        if (b.items != 0) {
            // The item count sits in the four bytes just before the first item, for act 834 at
            // 2753. Only the first item gets a list.
            Put32(a.data(), b.items - 4, 2);
            Put64(a.data(), b.items + 12, List("x\0y\0", 5));
        }
        if (b.act == 872) {
            // The tail begins behind the two items, at 4481 + 104 = 4585, and starts with its own
            // length, 12.
            Put32(a.data(), 4481 + 104, 12);
        }
        if (b.act == 836) {
            std::strcpy(reinterpret_cast<char*>(a.data()) + 2450, "hint");
        }
        add(Stub_JobSupp_JdbOp_KindOfAct(b.act),
            Stub_JobSupp_JdbOp_FillJobFromInfo(man, b.act, a.data(), &out, kKey, nullptr));
    }
    {
        std::vector<uint8_t> a(670, 0);
        a[16] = 4;
        std::strcpy(reinterpret_cast<char*>(a.data()) + 87, "smtp");
        add(kJobRecZuvItem, Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(
                                man, reinterpret_cast<_STUB_JOB_ZUV_ITEM*>(a.data()), &out, kKey));
    }
    {
        // One array serves two statuses, one with both recipients and one with the first alone.
        // The other statuses stay at count 0 with a null pointer, the pairing that Read checks.
        _STUB_NOTIFICATION_RECIPIENT r[2] = {{0, "a@b"}, {1, "123"}};
        _STUB_NOTIFICATION_INFO a{};
        a.status[1].count = 2;
        a.status[1].recipients = r;
        a.status[2].count = 1;
        a.status[2].recipients = r;
        add(kJobRecZuvNotification,
            Stub_JobSupp_JdbOp_ZuvNotification_FillJobFromInfo(man, &a, &out));
    }
    {
        std::vector<uint8_t> a(ReportingInfoSize(2, 1), 0);
        auto* info = reinterpret_cast<_STUB_REPORTING_INFO*>(a.data());
        std::strcpy(info->title, "title");
        info->paramCount = 2;
        info->recipientCount = 1;
        auto* pairs = reinterpret_cast<_STUB_REPORTING_PARAM*>(info + 1);
        char n0[] = "n0", v0[] = "v0", n1[] = "n1";
        pairs[0] = {n0, v0};
        // A parameter without a value, so the null pointer is covered next to a real one.
        pairs[1] = {n1, nullptr};
        // The first byte of the recipient, which follows the 1544 bytes of the fixed part and two
        // pairs of 16 bytes each. The 16 holds for 64-bit pointers.
        a[1544 + 32] = 1;
        add(kJobRecZuvReporting, Stub_JobSupp_JdbOp_ZuvReporting_FillJobFromInfo(man, info, &out));
    }
    {
        _WIPE_PARAMETERS a{};
        add(kJobRecWipe, Stub_JobSupp_JdbOp_FillJobFromInfo(man, 269, &a, &out, kKey, nullptr));
    }
    {
        // The fixed part, then one sample of a 512-byte sector, then two bad runs of 16 bytes. The
        // counts set below must match this size, or the writer would read past the buffer.
        std::vector<uint8_t> a(1314 + 512 + 32, 0);
        auto* w = reinterpret_cast<_WIPE_REPORT_INFO*>(a.data());
        w->isPartition = 1;
        w->sectorSize = 512;
        w->sampleCount = 1;
        w->badRunCount = 2;
        add(kJobRecWipeReport, Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(man, w, &out, kKey));
    }
    // The control records as the databases make them.
    {
        // The control seeds are the raw bytes of the structures, at exactly the size that
        // RunControl demands. Their selectors follow the record kinds: 17 for this one, up to 20
        // for the history record.
        Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO d{};
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&d);
        std::vector<uint8_t> s = {uint8_t(kKindCount)};
        s.insert(s.end(), reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d + 1));
        seeds.push_back(s);
        Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO u{};
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobUncControl(&u);
        s = {uint8_t(kKindCount + 1)};
        s.insert(s.end(), reinterpret_cast<uint8_t*>(&u), reinterpret_cast<uint8_t*>(&u + 1));
        seeds.push_back(s);
        Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO z{};
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobZuvControl(&z);
        s = {uint8_t(kKindCount + 2)};
        s.insert(s.end(), reinterpret_cast<uint8_t*>(&z), reinterpret_cast<uint8_t*>(&z + 1));
        seeds.push_back(s);
        Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO h{};
        // The version is set by hand here, where the other three control records get theirs from
        // an init call.
        h.version = Stub_JobSupp_Jdb::kJobHistoryCtrlVersion;
        s = {uint8_t(kKindCount + 3)};
        s.insert(s.end(), reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h + 1));
        seeds.push_back(s);
    }
    // The seeds hold copies of the stored bytes, so the lists behind the handles are no longer
    // needed.
    CStubMan::ClearCustomLists();
    return seeds;
}

// Splices of random bytes, boundary values and cuts into the seeds, and
// wholly random inputs.
TEST(JobRecordsFuzz, FixedBudget) {
    plat::testing::TempDir dir;
    // Has to come before Seeds, so that the manager and the writers already work with the
    // temporary folder, and the readers later find the same local key.
    UseDataFolder(dir.path());
    // The same seed gives the same series of choices, so a failing run can be repeated.
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 20000);
    const auto seeds = Seeds();
    // 17 kinds, the second backup and 4 control records make 22. A writer that gave no record
    // shows up here, and the modulo by the number of seeds below is kept from being zero.
    ASSERT_EQ(seeds.size(), kKindCount + 1 + kControls);  // and a burning backup
    // Every seed reads as it is.
    for (const auto& s : seeds) {
        if (s[0] < kKindCount) {
            // Asked of the record seeds directly, because RunOne also accepts a refusal: a seed
            // that no longer reads would pass there and leave the mutations testing little but the
            // first checks.
            EXPECT_EQ(Read(kKinds[s[0]], s.data() + 1, s.size() - 1, true), 0u) << int(s[0]);
        }
        RunOne(s.data(), s.size());
    }
    // The last two are the largest signed and unsigned 32-bit values, which bring out overflow
    // where a reader adds or multiplies a stored size or count.
    static const uint32_t kValues[] = {0,    1,    2,    3,    8,    141,  280,        886,
                                       1024, 1289, 2388, 3471, 5130, 0xFF, 0x7FFFFFFF, 0xFFFFFFFF};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        // About one input in eight is random throughout, 1 to 600 bytes, selector included. The
        // others start from a seed and get one to four edits, so that they pass the early checks
        // more often.
        if (rng() % 8 == 0) {
            input.resize(1 + rng() % 600);
            for (auto& b : input) {
                b = uint8_t(rng());
            }
        } else {
            input = seeds[rng() % seeds.size()];
            for (int e = 1 + int(rng() % 4); e > 0; --e) {
                // A cut can leave just the selector. The modulo by size - 1 below would then
                // divide by zero.
                if (input.size() < 2) {
                    break;
                }
                // Never 0, so the selector survives and the edited record still goes to the reader
                // it was written for.
                const size_t at = 1 + rng() % (input.size() - 1);
                switch (rng() % 5) {
                    case 0:
                        input[at] = uint8_t(rng());
                        break;
                    case 1: {
                        const uint32_t v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
                        // Writes the value lowest byte first, as the records store numbers, and
                        // stops at the end of the input: 1289 goes in as 09 05 00 00.
                        for (size_t k = 0; k < 4 && at + k < input.size(); ++k) {
                            input[at + k] = uint8_t(v >> (8 * k));
                        }
                        break;
                    }
                    case 2:
                        input.resize(at);
                        break;
                    case 3: {
                        // The header's size follows a cut, so that the
                        // checks past it are reached.
                        input.resize(at);
                        // The size field takes bytes 1 to 4, behind the selector, which it does
                        // not count: an input cut to 101 bytes gets 100. Shorter ones have no room
                        // for the field and stay as cut.
                        if (input.size() >= 5) {
                            Put32(input.data(), 1, uint32_t(input.size() - 1));
                        }
                        break;
                    }
                    default:
                        // Flips a single bit, which leaves the rest of a flag or count byte as the
                        // writer set it.
                        input[at] ^= uint8_t(1u << (rng() % 8));
                        break;
                }
            }
        }
        RunOne(input.data(), input.size());
    }
    // The key and the parameters belong to the temporary folder, which goes away with `dir` at the
    // end of the test, so neither may stay behind for a later test in the same process.
    job_keys::ForgetLocalKey();
    CModelRoot::FreeStubInitParams();
}

}  // namespace
#endif
