// The notification and report acts (929 to 940): the accounts messages
// leave through, the test message, the engine-wide notification and report
// settings, and the lists the next message tells of.
#include "entry/zuv/zuv_stub1.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "crypto/os_random.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/stub1man.h"
#include "entry/zuv/zuv_smtp.h"
#include "entry/zuv/zuv_stub1_kit.h"
#include "entry/zuv/zuv_supp.h"
#include "orv/job_acts.h"
#include "runtime/log_api.h"
#include "stub1/ptrs_list.h"
#include "zodure/zodure.h"

using zuv_acts::kZuvLog;

// Settings in force, as heap copies made by the setters below; null means none are set. They are
// static, so all CStubMan objects share them together with the two lists.
void* CStubMan::m_pZuvNotification = nullptr;
void* CStubMan::m_pZuvReporting = nullptr;
PtrsList<_ZuvNotificationObj> CStubMan::m_ZuvNotificationObjList;
PtrsList<_ZuvReportingObj> CStubMan::m_ZuvReportingObjList;

namespace {

// Account records: a flag byte, then the account.
constexpr size_t kAccountRecordSize = 1 + sizeof(_NetCredentials);
// The record carries a sign-in name and password. Without this bit ZUV_SetAccount keeps the stored
// ones of a mail account.
constexpr uint8_t kAccountHasSignIn = 1u << 0;
// Asks ZUV_SetAccount to check the account before storing it; this takes effect together with the
// sign-in bit.
constexpr uint8_t kAccountCheck = 1u << 1;
// Does not request a check by itself: it is passed on as the second argument of
// Stub_ZuvSupp_CheckCredentials, as 1 or 0.
constexpr uint8_t kAccountCheckFlag = 1u << 2;
// Test message records: an account, then the one recipient.
constexpr size_t kTestRecordSize = sizeof(_NetCredentials) + sizeof(_STUB_NOTIFICATION_RECIPIENT);
// A mail-server account's sign-in name and password, right after its kind.
constexpr size_t kSignInOffset = 1;
// The two fields lie side by side, 37 bytes of name and 33 of password, so 70 bytes from offset 1
// cover both in one copy.
constexpr size_t kSignInSize = 37 + 33;

// A copy of an account or an account item, wiped when it goes.
template <class T>
struct Wiped {
    // Starts zeroed, and is wiped as raw bytes, so T has to be a plain structure without members
    // that own anything.
    T v{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { crypto::Wipe(&v, sizeof v); }
};

std::string GuidText(const _GUID& guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

}  // namespace

// Stores the account of one type, creating its item or updating the existing one. The steps are an
// optional check, a lookup, a merge with the stored sign-in and the write. Any failure before the
// write leaves the database item as it was.
uint32_t CStubMan::ZUV_SetAccount(void* record, size_t length, uint8_t account, CLogFile* log) {
    if (uint32_t r = JOB_ACT_CHECK(record, length, kAccountRecordSize); r != 0) {
        return r;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    const uint8_t flags = bytes[0];
    job_acts::JobActLog act("ZUV_SetAccount", log, kZuvLog);
    act.Line("\n");
    act.Line("Account credentials type : '%s'\n", Stub_ZuvSupp_GetCredentialsTypeString(account));

    Wiped<_NetCredentials> given;
    std::memcpy(&given.v, bytes + 1, sizeof given.v);
    // The type asked for wins over the kind byte in the record.
    given.v.kind = account;
    uint32_t r = 0;
    // Both bits are needed, since a record without sign-in data gives nothing complete to check.
    // Flags 3 check with argument 0, flags 7 check with argument 1, and flags 2 store without a
    // check.
    if ((flags & (kAccountHasSignIn | kAccountCheck)) == (kAccountHasSignIn | kAccountCheck)) {
        // An account that cannot sign in is not kept: the old one stays.
        r = Stub_ZuvSupp_CheckCredentials(&given.v, (flags & kAccountCheckFlag) ? 1 : 0, act.log());
        if (r != 0) {
            JOB_ACT_ERROR(act, r, "Check of %s account credentials ... Failed",
                          Stub_ZuvSupp_GetCredentialsTypeString(account));
            act.Close(r);
            return r;
        }
    }

    Wiped<_STUB_JOB_ZUV_ITEM> item;
    Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO ctrl{};
    std::string guidText;
    bool isNew = false;
    {
        // The lookup by type serves to find the guid. The second lookup, by guid, also loads the
        // control info, which the update has to hand back.
        Wiped<_STUB_JOB_ZUV_ITEM> listed;
        r = Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, account, &listed.v, nullptr, false);
        if (r == 0) {
            guidText = GuidText(listed.v.guid);
            act.Line("Job zuv guid: '%s'\n", guidText.c_str());
            r = Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, guidText.c_str(), &ctrl, &item.v,
                                                         act.log());
        } else if (r == kJdbErrNotFound) {
            // Not finding an item is the normal case for a first account, not an error: r is
            // replaced by the result of making a guid. Any other lookup failure drops through to
            // the common error exit.
            isNew = true;
            _GUID guid{};
            r = Stub_JobSupp::Stub_JobSupp_GetUniqueGuid(&guid, act.log());
            if (r == 0) {
                guidText = GuidText(guid);
                act.Line("New job zuv guid: '%s'\n", guidText.c_str());
                Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobZuvControl(&ctrl);
                item.v.guid = guid;
            }
        }
    }
    if (r != 0) {
        JOB_ACT_ERROR(act, r, "Get %s account from database ... Failed",
                      Stub_ZuvSupp_GetCredentialsTypeString(account));
        act.Close(r);
        return r;
    }

    uint8_t kept[kSignInSize];
    // Applies to the mail-server type alone; other types are stored just as the record gives them.
    const bool keepSignIn = account == kZuvAccountSmtp && (flags & kAccountHasSignIn) == 0;
    const auto* storedBytes = reinterpret_cast<const uint8_t*>(&item.v.credentials);
    // Has to happen before the next copy overwrites the whole account. For a new item these bytes
    // are zero, which means an empty name and password.
    std::memcpy(kept, storedBytes + kSignInOffset, kSignInSize);
    std::memcpy(&item.v.credentials, &given.v, sizeof given.v);
    if (keepSignIn) {
        // The record does not carry them: the stored ones (none for a new
        // account) stay.
        std::memcpy(reinterpret_cast<uint8_t*>(&item.v.credentials) + kSignInOffset, kept,
                    kSignInSize);
    }
    // A plain array has no destructor to clear it, unlike the Wiped copies around it.
    crypto::Wipe(kept, sizeof kept);
    item.v.credentials.kind = account;
    if (account == kZuvAccountSmtp) {
        // Which server and user, so the log tells what was stored; never
        // the password.
        const auto* fields = reinterpret_cast<const char*>(&item.v.credentials);
        // The precision bounds the output to 256 and 36 characters, because these fields come from
        // the caller's record and may lack their NUL.
        act.Line("Mail server: '%.*s', user: '%.*s'\n", int(zuv_smtp::kServerSize - 1),
                 fields + zuv_smtp::kOffServer, int(zuv_smtp::kUserSize - 1),
                 fields + zuv_smtp::kOffUser);
    }

    // isNew selects between creating and updating; the guid text and ctrl were prepared to match
    // in the lookup above.
    r = Stub_JobSupp::Stub_JobSupp_CreateUpdateJobZuvItem(this, isNew, guidText.c_str(), &ctrl,
                                                          &item.v, act.log());
    act.Close(r);
    return r;
}

// Fills the record from its second byte on and leaves the flag byte alone. On failure, a missing
// account included, the record is not changed.
uint32_t CStubMan::ZUV_GetAccount(void* record, size_t length, uint8_t account) {
    if (uint32_t r = JOB_ACT_CHECK(record, length, kAccountRecordSize); r != 0) {
        return r;
    }
    Wiped<_STUB_JOB_ZUV_ITEM> item;
    const uint32_t r =
        Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, account, &item.v, nullptr, false);
    if (r == 0) {
        std::memcpy(static_cast<uint8_t*>(record) + 1, &item.v.credentials,
                    sizeof item.v.credentials);
    }
    return r;
}

// Checks an account without storing it. The type comes from the record itself, whose second byte
// is the account's kind, and of the flags just bit 2 matters here.
uint32_t CStubMan::ZUV_CheckAccount(void* record, size_t length) {
    if (uint32_t r = JOB_ACT_CHECK(record, length, kAccountRecordSize); r != 0) {
        return r;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    job_acts::JobActLog act("ZUV_CheckAccount", nullptr, kZuvLog);
    act.Line("\n");
    act.Line("Account credentials type : '%s'\n", Stub_ZuvSupp_GetCredentialsTypeString(bytes[1]));
    Wiped<_NetCredentials> given;
    std::memcpy(&given.v, bytes + 1, sizeof given.v);
    const uint32_t r =
        Stub_ZuvSupp_CheckCredentials(&given.v, (bytes[0] & kAccountCheckFlag) ? 1 : 0, act.log());
    act.Close(r);
    return r;
}

// Sends through the account in the record, or through the stored one when the record's kind is 0.
// Each step runs only while r is 0, so the first failure is the one returned.
uint32_t CStubMan::ZUV_SendTestMessage(void* record, size_t length, uint8_t account,
                                       const char* text) {
    if (uint32_t r = JOB_ACT_CHECK(record, length, kTestRecordSize); r != 0) {
        return r;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    job_acts::JobActLog act("ZUV_SendTestMessage", nullptr, kZuvLog);

    Wiped<_NetCredentials> mail;
    std::memcpy(&mail.v, bytes, sizeof mail.v);
    uint32_t r = 0;
    // Kind 0 means that no account was given. If the lookup fails, the copy below still runs, but
    // r then keeps the account from being used.
    if (mail.v.kind == 0) {
        Wiped<_STUB_JOB_ZUV_ITEM> item;
        r = Stub_JobSupp::Stub_JobSupp_GetJobZuvItem(this, account, &item.v, act.log(), true);
        std::memcpy(&mail.v, &item.v.credentials, sizeof mail.v);
    } else if (mail.v.kind != account) {
        r = ORV_ERROR(api::kEngBadParam);
        JOB_ACT_ERROR(act, r, "Mail way is %s server but this credentials are not given ... Failed",
                      Stub_ZuvSupp_GetCredentialsTypeString(account));
    }
    void* handle = nullptr;
    if (r == 0 && account == kZuvAccountBo) {
        // With the service in zuv_bo.cpp this answers with an error and leaves handle null, so a
        // test for this type ends here without sending.
        r = Stub_ZuvSupp_Bo_Sign(&mail.v, &handle, act.log());
    }
    if (r == 0) {
        _STUB_NOTIFICATION_RECIPIENT to{};
        std::memcpy(&to, bytes + sizeof(_NetCredentials), sizeof to);
        // The recipient comes from the caller's record, so its last byte is forced to NUL before
        // the address is read as a string. An address that filled the field loses its last
        // character.
        to.address[sizeof to.address - 1] = '\0';
        if (to.address[0] != '\0') {
            act.Line("Sending test message ...\n");
            PtrsList<_STUB_NOTIFICATION_RECIPIENT> list;
            list.AddTail(new _STUB_NOTIFICATION_RECIPIENT(to));
            // A report-client account is no way out: neither handle nor
            // mail account, which the sending refuses.
            r = Stub_ZuvSupp_SendMessage(handle, account == kZuvAccountSmtp ? &mail.v : nullptr,
                                         getMessage(1001), text, nullptr, &list, act.log());
            if (r != 0) {
                JOB_ACT_ERROR(act, r, "Sending test message ... Failed");
            }
        } else {
            r = ORV_ERROR(api::kEngBadParam);
            JOB_ACT_ERROR(act, r, "Recipient id is not set ... Failed");
        }
    }
    // Reached after a failed sending as well, so a session once opened is closed on every path.
    if (handle != nullptr) {
        Stub_ZuvSupp_Bo_SignOut(handle);
    }
    act.Close(r);
    return r;
}

// Replaces the notification settings with a deep copy of the record. A null record is valid and
// clears them, whatever length says.
uint32_t CStubMan::ZUV_SetNotification(void* record, size_t length, _STUBACTION* pending) {
    if (record != nullptr && length < sizeof(_STUB_NOTIFICATION_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const auto* given = static_cast<const _STUB_NOTIFICATION_INFO*>(record);
    if (given != nullptr) {
        for (const _STUB_NOTIFICATION_ITEM& group : given->status) {
            // A group that announces recipients must point to them; a count of 0 with a null
            // pointer is fine.
            if (group.count != 0 && group.recipients == nullptr) {
                return ORV_ERROR(api::kEngBadParam);
            }
        }
    }
    // The copy is made whole before the current settings go, so a failure
    // leaves them as they were.
    _STUB_NOTIFICATION_INFO* copy = nullptr;
    if (given != nullptr) {
        copy = static_cast<_STUB_NOTIFICATION_INFO*>(std::malloc(sizeof *copy));
        if (copy == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::memcpy(copy, given, sizeof *copy);
        // After the memcpy these pointers still belong to the caller. Clearing them first means
        // that, if the second list cannot be allocated, the release below sees the first list and
        // two nulls, and frees nothing of the caller's.
        for (_STUB_NOTIFICATION_ITEM& group : copy->status) {
            group.recipients = nullptr;
        }
        for (size_t i = 0; i < 3; ++i) {
            const _STUB_NOTIFICATION_ITEM& from = given->status[i];
            if (from.count == 0) {
                continue;
            }
            // Widening the count first makes the multiplication run in size_t.
            const size_t bytes = size_t(from.count) * sizeof(_STUB_NOTIFICATION_RECIPIENT);
            auto* list = static_cast<_STUB_NOTIFICATION_RECIPIENT*>(std::malloc(bytes));
            if (list == nullptr) {
                Stub_ZuvSupp_ReleaseNotificationInfo(copy);
                std::free(copy);
                return ORV_ERROR(api::kEngNoMemory);
            }
            std::memcpy(list, from.recipients, bytes);
            copy->status[i].recipients = list;
        }
    }
    // From here on nothing can fail, so the action is prepared for commit and the old settings are
    // dropped after the new copy is complete.
    PrepareStubActForCommit(pending);
    // Also empties the list of collected operations, so entries gathered under the old settings do
    // not carry over to the new ones.
    ZUV_ClearNotification();
    m_pZuvNotification = copy;
    return 0;
}

// Replaces the reporting settings; a null record clears them. Unlike the notification settings
// this is one block with a head, pairs and recipients, so a single allocation holds it, and just
// the strings of the pairs need copies of their own.
uint32_t CStubMan::ZUV_SetReporting(void* record, size_t length, _STUBACTION* pending) {
    const auto* given = static_cast<const _STUB_REPORTING_INFO*>(record);
    size_t size = 0;
    if (given != nullptr) {
        // The head must be complete before its two counts can be read to work out the full size.
        if (length < sizeof(_STUB_REPORTING_INFO)) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        // The pairs and recipients follow the head in the same record: a
        // record that does not hold them all is refused rather than read
        // past its end.
        size = ReportingInfoSize(given->paramCount, given->recipientCount);
        if (length < size) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
    }
    _STUB_REPORTING_INFO* copy = nullptr;
    if (given != nullptr) {
        copy = static_cast<_STUB_REPORTING_INFO*>(std::malloc(size));
        if (copy == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::memcpy(copy, given, size);
        auto* pairs = reinterpret_cast<_STUB_REPORTING_PARAM*>(copy + 1);
        bool failed = false;
        // The loop runs to the end even after a failure, because every pair still holds the
        // caller's pointers. If the name of pair 1 out of 3 cannot be copied, pair 0 keeps its
        // copies and pair 2 becomes null, so the release frees nothing of the caller's.
        for (uint32_t i = 0; i < copy->paramCount; ++i) {
            const char* name = pairs[i].name;
            const char* value = pairs[i].value;
            pairs[i].name = name != nullptr && !failed ? ::strdup(name) : nullptr;
            pairs[i].value = value != nullptr && !failed ? ::strdup(value) : nullptr;
            failed = failed || (name != nullptr && pairs[i].name == nullptr) ||
                     (value != nullptr && pairs[i].value == nullptr);
        }
        if (failed) {
            Stub_ZuvSupp_ReleaseReportingInfo(copy);
            std::free(copy);
            return ORV_ERROR(api::kEngNoMemory);
        }
    }
    PrepareStubActForCommit(pending);
    ZUV_ClearReporting();
    m_pZuvReporting = copy;
    return 0;
}

// Releases the contents before the block that points to them, then resets the pointer so that a
// second call does not free the same memory again.
void CStubMan::ZUV_ClearNotification() {
    ZUV_ClearNotificationObjList();
    auto* settings = static_cast<_STUB_NOTIFICATION_INFO*>(m_pZuvNotification);
    Stub_ZuvSupp_ReleaseNotificationInfo(settings);
    std::free(settings);
    m_pZuvNotification = nullptr;
}

// Same order as for the notification settings: the list, the strings inside the block, the block,
// then the pointer.
void CStubMan::ZUV_ClearReporting() {
    ZUV_ClearReportingObjList();
    auto* settings = static_cast<_STUB_REPORTING_INFO*>(m_pZuvReporting);
    Stub_ZuvSupp_ReleaseReportingInfo(settings);
    std::free(settings);
    m_pZuvReporting = nullptr;
}

void CStubMan::ZUV_ClearNotificationObjList() {
    m_ZuvNotificationObjList.Clear();
}

void CStubMan::ZUV_ClearReportingObjList() {
    m_ZuvReportingObjList.Clear();
}

// Queues one finished operation. Entries normally keep the order of the calls; atFront puts one
// before everything queued so far. The return value is 0 in all cases.
uint32_t CStubMan::ZUV_AddOperToNotificationObjList(const char* description, uint32_t result,
                                                    uint64_t startTime, uint64_t endTime,
                                                    bool atFront) {
    auto* entry = new _ZuvNotificationObj;
    entry->result = result;
    entry->startTime = startTime;
    entry->endTime = endTime;
    entry->description = zuv_acts::DupText(description);
    if (atFront) {
        zuv_acts::AddFront(m_ZuvNotificationObjList, entry);
    } else {
        m_ZuvNotificationObjList.AddTail(entry);
    }
    return 0;
}

uint32_t CStubMan::ZUV_AddParamToReportingObjList(uint32_t result, uint64_t startTime,
                                                  uint64_t endTime, const char* name,
                                                  const char* value) {
    auto* entry = new _ZuvReportingObj;
    entry->result = result;
    entry->startTime = startTime;
    entry->endTime = endTime;
    entry->name = zuv_acts::DupText(name);
    entry->value = zuv_acts::DupText(value);
    // An entry without a value is the header: it goes before the lines.
    if (value == nullptr) {
        // A null value marks the header, not an empty one: value "" is an ordinary line. Adding
        // lines A and B and then a header gives header, A, B.
        zuv_acts::AddFront(m_ZuvReportingObjList, entry);
    } else {
        m_ZuvReportingObjList.AddTail(entry);
    }
    return 0;
}

// Sorts an outcome into 0 for success, 2 for success with warnings or a needed restart, and 1 for
// any other result. Result 0 with 3 warnings gives 2.
uint32_t CStubMan::ZUV_GetNotifyStatus(uint32_t result, uint32_t warnings, int warningsAsSuccess) {
    uint32_t status = 1;
    if (result == 0) {
        status = warnings != 0 ? 2 : 0;
    } else if (result == kBioErrRestartNeeded || result == api::kEngRestartToVsrNeeded) {
        status = 2;
    }
    // Turns every 2 into 0, the restart results included; a failure stays 1. Result 0 with 3
    // warnings then counts as plain success.
    if (warningsAsSuccess != 0 && status == 2) {
        status = 0;
    }
    return status;
}
