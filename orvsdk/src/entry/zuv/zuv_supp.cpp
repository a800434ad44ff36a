// Notification texts, recipients and the message back-end.
#include "entry/zuv/zuv_supp.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/name_tables.h"
#include "entry/stub1man.h"
#include "entry/zuv/zuv_smtp.h"
#include "entry/zuv/zuv_stub1.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "zodure/zodure.h"

namespace {

constexpr size_t kAddressSize = sizeof(_STUB_NOTIFICATION_RECIPIENT::address);

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(size_t(n));
    }
    va_end(again);
    return out;
}

const char* Msg(int32_t id) {
    const char* m = getMessage(id);
    return m != nullptr ? m : "";
}

bool SameText(const char* a, const char* b, size_t size) {
    return strncasecmp(a, b, size) == 0;
}

char* NewText(const std::string& s) {
    char* t = new char[s.size() + 1];
    std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

// "dd.mm.yy hh:mm:ss" in local time, or "Unknown" when it cannot be had.
std::string TimeText(uint64_t seconds) {
    // Beyond year 9999 the text would not be a date any more.
    constexpr uint64_t kLast = 253402300799ull;
    struct tm tm {};
    const time_t t = time_t(seconds);
    if (seconds > kLast || localtime_r(&t, &tm) == nullptr) {
        return std::string(Msg(357)).substr(0, 19);
    }
    return Printf("%02d.%02d.%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "<status>, 0x<code> ("<description>")", or without the description when
// the engine has none for the code.
std::string WithCode(const char* status, uint32_t result) {
    const char* d = getErrorDescription(int32_t(result));
    if (d == nullptr || d[0] == '\0') {
        return Printf("%s, 0x%x", status, result);
    }
    return Printf("%s, 0x%x (\"%s\")", status, result, d);
}

const char* Unit(uint32_t n, int32_t singular, int32_t plural) {
    return Msg(n == 1 ? singular : plural);
}

std::string DurationText(uint64_t start, uint64_t end) {
    const uint64_t total = end > start ? end - start : 0;
    const auto d = uint32_t(total / 86400);
    const auto h = uint32_t(total / 3600 % 24);
    const auto m = uint32_t(total / 60 % 60);
    const auto s = uint32_t(total % 60);
    if (d > 0) {
        return Printf("%u %s %u %s %u %s %u %s", d, Unit(d, 428, 427), h, Unit(h, 430, 429), m,
                      Unit(m, 432, 431), s, Unit(s, 435, 434));
    }
    if (h > 0) {
        return Printf("%u %s %u %s %u %s", h, Unit(h, 430, 429), m, Unit(m, 432, 431), s,
                      Unit(s, 435, 434));
    }
    if (m > 0) {
        return Printf("%u %s %u %s", m, Unit(m, 432, 431), s, Unit(s, 435, 434));
    }
    return Printf("%u %s", s, Unit(s, 435, 434));
}

// A catalogue text used as a format: only when its conversions are
// exactly `expected` (one letter each, "%%" aside); a translation with
// others would read arguments that are not there.
bool FormatFits(const char* format, const char* expected) {
    std::string seen;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        while (*p == '#' || *p == '-' || *p == '0' || *p == ' ' || *p == '+' ||
               (*p >= '1' && *p <= '9')) {
            ++p;
        }
        if (*p == '\0') {
            return false;
        }
        seen += *p;
    }
    return seen == expected;
}

void ShowOutcome(uint32_t result) {
    if (result == 0) {
        CStub1Teletype(0, "%s", Msg(791));
        return;
    }
    const char* format = Msg(790);
    if (!FormatFits(format, "xs")) {
        format = "Message sending has failed with error: 0x%x (%s).";
    }
    const char* d = getErrorDescription(int32_t(result));
    char line[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(line, sizeof line, format, result, d != nullptr ? d : "");
#pragma GCC diagnostic pop
    CStub1Teletype(0, "%s", line);
}

// The mail way: the list's e-mail addresses through the account.
uint32_t SendMail(const _NetCredentials* account, const char* subject, const char* text,
                  const char* attachment, const PtrsList<_STUB_NOTIFICATION_RECIPIENT>* recipients,
                  CLogFile* log) {
    const std::string subjectText = subject != nullptr ? subject : "";
    if (zuv_smtp::BreaksHeader(subjectText)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    zuv_smtp::Message message;
    message.subject = subjectText;
    message.text = text != nullptr ? text : "";
    message.attachment = attachment != nullptr ? attachment : "";
    if (recipients != nullptr) {
        for (const _STUB_NOTIFICATION_RECIPIENT* r : *recipients) {
            if (r == nullptr) {
                continue;
            }
            if (r->kind == 1) {
                if (log != nullptr) {
                    LogPrintPid(log,
                                "!!!Warning: Mail library doesn't support sms notification "
                                "type ... Skipping\n");
                }
                continue;
            }
            if (r->kind != 0) {
                continue;
            }
            const size_t n = strnlen(r->address, kAddressSize);
            if (n == kAddressSize) {
                return ORV_ERROR(api::kEngBadParam);  // no terminator
            }
            std::string address(r->address, n);
            if (zuv_smtp::BreaksHeader(address)) {
                return ORV_ERROR(api::kEngBadParam);
            }
            if (!address.empty()) {
                message.to.push_back(std::move(address));
            }
        }
    }
    if (message.to.empty()) {
        // Nobody this way can reach: not a success.
        if (log != nullptr) {
            LogPrintPid(log, "!!!Error: No e-mail recipient for the message ... Failed%s",
                        job_acts::ErrorSuffix(api::kEngBadOpCode, __FILE__, __LINE__).c_str());
        }
        return ORV_ERROR(api::kEngBadOpCode);
    }
    zuv_smtp::Account a;
    uint32_t r = zuv_smtp::ReadAccount(*account, &a);
    if (r != 0) {
        return r;
    }
    return zuv_smtp::Send(a, message, zuv_smtp::SettingsOptions(), log);
}

}  // namespace

const char* Stub_ZuvSupp_GetNotifyStatusString(uint32_t status) {
    switch (status) {
        case 0:
            return Msg(475);
        case 1:
            return Msg(476);
        case 2:
            return Msg(477);
        default:
            return Msg(478);
    }
}

const char* Stub_ZuvSupp_GetCredentialsTypeString(uint8_t kind) {
    switch (kind) {
        case 3:
            return "BO";
        case 4:
            return "SMTP";
        case 5:
            return "VTA";
        default:
            return "?";
    }
}

uint32_t Stub_ZuvSupp_GetNotificationRecipients(
    const _STUB_NOTIFICATION_ITEM* group, PtrsList<_STUB_NOTIFICATION_RECIPIENT>* shortList,
    PtrsList<_STUB_NOTIFICATION_RECIPIENT>* detailedList) {
    if (group == nullptr || group->recipients == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < group->count; ++i) {
        const _STUB_NOTIFICATION_RECIPIENT& r = group->recipients[i];
        if (r.address[0] == '\0') {
            continue;
        }
        PtrsList<_STUB_NOTIFICATION_RECIPIENT>* target = nullptr;
        if (r.kind == 1) {
            target = shortList;
        } else if (r.kind == 0) {
            target = (group->flags & 1u) != 0 ? detailedList : shortList;
        }
        if (target == nullptr) {
            continue;
        }
        bool duplicate = false;
        for (const _STUB_NOTIFICATION_RECIPIENT* held : *target) {
            if (held->kind == r.kind && SameText(held->address, r.address, kAddressSize)) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) {
            auto* copy = new _STUB_NOTIFICATION_RECIPIENT(r);
            copy->address[kAddressSize - 1] = '\0';
            target->AddTail(copy);
        }
    }
    return 0;
}

uint32_t Stub_ZuvSupp_GetNotificationText(char** text, bool shortText, uint32_t status,
                                          const PtrsList<_ZuvNotificationObj>* operations) {
    if (text == nullptr || operations == nullptr || operations->IsEmpty()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *text = nullptr;
    std::string out;
    const size_t count = shortText ? 1 : operations->GetCount();
    for (size_t i = 0; i < count; ++i) {
        const _ZuvNotificationObj* op = operations->Get(i);
        if (op == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        std::string state;
        if (i == 0) {
            state = Stub_ZuvSupp_GetNotifyStatusString(status);
        } else if (op->startTime == 0) {
            state = Msg(478);
        } else {
            state = Msg(op->result == 0 ? 475 : 476);
        }
        if (op->result != 0 && (i > 0 || status == 1 || status == 2)) {
            state = WithCode(state.c_str(), op->result);
        }
        if (i == 1) {
            out += Printf("\n%s:\n", Msg(1495));
        }
        const std::string prefix = i == 0 ? std::string(Msg(60)) + ": " : std::string("\n");
        const char* desc = op->description != nullptr ? op->description : "";
        if (op->startTime != 0) {
            out += Printf("%s%s\n%s: %s\n%s: %s\n%s: %s\n", prefix.c_str(), desc, Msg(394),
                          state.c_str(), Msg(395), TimeText(op->startTime).c_str(), Msg(396),
                          TimeText(op->endTime).c_str());
        } else {
            out += Printf("%s%s\n%s: %s\n", prefix.c_str(), desc, Msg(394), state.c_str());
        }
    }
    *text = NewText(out);
    return 0;
}

uint32_t Stub_ZuvSupp_GetReportingParams(const _STUB_REPORTING_INFO* settings,
                                         PtrsList<_STUB_REPORTING_PARAM>* pairs) {
    if (settings == nullptr || pairs == nullptr) {
        return 0;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(settings) + sizeof(_STUB_REPORTING_INFO);
    for (uint32_t i = 0; i < settings->paramCount; ++i) {
        auto* copy = new _STUB_REPORTING_PARAM;
        std::memcpy(copy, p + size_t(i) * sizeof(_STUB_REPORTING_PARAM), sizeof *copy);
        pairs->AddTail(copy);
    }
    return 0;
}

uint32_t Stub_ZuvSupp_GetReportingRecipients(const _STUB_REPORTING_INFO* settings,
                                             PtrsList<_STUB_REPORTING_RECIPIENT>* recipients,
                                             bool* hasMail, bool* hasFolder, bool* hasClient) {
    if (settings == nullptr || recipients == nullptr || settings->recipientCount == 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(settings) + sizeof(_STUB_REPORTING_INFO) +
                    size_t(settings->paramCount) * sizeof(_STUB_REPORTING_PARAM);
    for (uint32_t i = 0; i < settings->recipientCount; ++i) {
        _STUB_REPORTING_RECIPIENT r;
        std::memcpy(&r, p + size_t(i) * sizeof r, sizeof r);
        if (r.kind == 0 && r.mail.address[0] == '\0') {
            continue;
        }
        bool duplicate = false;
        for (const _STUB_REPORTING_RECIPIENT* held : *recipients) {
            if (held->kind != r.kind || held->format != r.format) {
                continue;
            }
            if (r.kind == 1) {
                duplicate = held->folder.isFile == r.folder.isFile &&
                            SameText(held->folder.path, r.folder.path, sizeof r.folder.path);
            } else if (r.kind == 0) {
                duplicate =
                    SameText(held->mail.address, r.mail.address, sizeof r.mail.address) &&
                    SameText(held->mail.reportPath, r.mail.reportPath, sizeof r.mail.reportPath) &&
                    SameText(held->mail.subject, r.mail.subject, sizeof r.mail.subject);
            } else {
                duplicate = true;
            }
            if (duplicate) {
                break;
            }
        }
        if (duplicate) {
            continue;
        }
        bool* flag = r.kind == 0   ? hasMail
                     : r.kind == 1 ? hasFolder
                     : r.kind == 2 ? hasClient
                                   : nullptr;
        if (flag != nullptr) {
            *flag = true;
        }
        recipients->AddTail(new _STUB_REPORTING_RECIPIENT(r));
    }
    return 0;
}

uint32_t Stub_ZuvSupp_GetReportingText(char** text, const char* title,
                                       const PtrsList<_ZuvReportingObj>* lines) {
    if (text != nullptr) {
        *text = nullptr;
    }
    if (text == nullptr || lines == nullptr || lines->IsEmpty()) {
        return 0;
    }
    std::string out;
    const bool header = title != nullptr;
    for (size_t i = 0; i < lines->GetCount(); ++i) {
        const _ZuvReportingObj* line = lines->Get(i);
        if (line == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        if (i == 1 && header) {
            out += "\n";
        }
        if (i == 0 && header) {
            const uint32_t status = CStubMan::ZUV_GetNotifyStatus(line->result, 0, 1);
            std::string state = Stub_ZuvSupp_GetNotifyStatusString(status);
            if (line->result != 0) {
                state = WithCode(state.c_str(), line->result);
            }
            out += Printf("%s\n\n%s: %s\n%s: %s\n%s: %s\n%s %s\n", title, Msg(394), state.c_str(),
                          Msg(395), TimeText(line->startTime).c_str(), Msg(396),
                          TimeText(line->endTime).c_str(), Msg(1773),
                          DurationText(line->startTime, line->endTime).c_str());
            continue;
        }
        if (line->value == nullptr) {
            continue;
        }
        const bool named = line->name != nullptr && line->name[0] != '\0';
        out += Printf("%s%s%s\n", named ? line->name : "", named ? ": " : "", line->value);
    }
    *text = NewText(out);
    return 0;
}

uint32_t CStubMan::ZUV_GetOperDesc(char** text, int32_t code, const void* record) {
    if (text == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const char* comment = getActCodeComment(uint32_t(code));
    std::string out = comment != nullptr ? comment : "";
    PtrsList<CBaseObj> objects;  // the model's own objects, not copies
    if (m_pMan != nullptr) {
        m_pMan->GetStubActObjects(code, const_cast<void*>(record), &objects);
    }
    if (CBaseObj* first = objects.Get(0)) {
        std::string what;
        if (first->IsCompObj()) {
            what = Msg(480);
        } else if (first->IsDiskObj()) {
            what = Printf("%s %u", Msg(146), static_cast<CDisk*>(first)->GetDiskNumber());
        } else if (first->IsPartObj()) {
            auto* part = static_cast<CPartition*>(first);
            what = Printf("%s %u, %s %u, Offset 0x%llx", Msg(146), part->GetDiskNumber(), Msg(210),
                          part->GetPartNumber(), static_cast<unsigned long long>(part->GetStart()));
        } else {
            what = Msg(283);
        }
        if (objects.GetCount() > 1) {
            what += Msg(479);
        }
        out += " (" + what + ")";
    }
    *text = NewText(out);
    return 0;
}

void Stub_ZuvSupp_ReleaseNotificationInfo(_STUB_NOTIFICATION_INFO* settings) {
    if (settings == nullptr) {
        return;
    }
    for (_STUB_NOTIFICATION_ITEM& group : settings->status) {
        std::free(group.recipients);
        group.recipients = nullptr;
        group.count = 0;
    }
}

void Stub_ZuvSupp_ReleaseReportingInfo(_STUB_REPORTING_INFO* settings) {
    if (settings == nullptr) {
        return;
    }
    auto* p = reinterpret_cast<uint8_t*>(settings) + sizeof(_STUB_REPORTING_INFO);
    for (uint32_t i = 0; i < settings->paramCount; ++i) {
        _STUB_REPORTING_PARAM pair;
        uint8_t* at = p + size_t(i) * sizeof pair;
        std::memcpy(&pair, at, sizeof pair);
        std::free(pair.name);
        std::free(pair.value);
        pair = {};
        std::memcpy(at, &pair, sizeof pair);
    }
}

uint32_t Stub_ZuvSupp_CheckCredentials(const _NetCredentials* account, uint32_t, CLogFile* log) {
    if (account == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    switch (account->kind) {
        case 5:
            return ORV_ERROR(api::kEngBadOpCode);
        case 3: {
            void* handle = nullptr;
            const uint32_t r = Stub_ZuvSupp_Bo_Sign(account, &handle, log);
            Stub_ZuvSupp_Bo_SignOut(handle);
            return r;
        }
        case 4: {
            zuv_smtp::Account a;
            const uint32_t r = zuv_smtp::ReadAccount(*account, &a);
            return r != 0 ? r : zuv_smtp::Check(a, zuv_smtp::SettingsOptions(), log);
        }
        default:
            return 0;
    }
}

uint32_t Stub_ZuvSupp_SendMessage(void* boHandle, const _NetCredentials* mailAccount,
                                  const char* subject, const char* text, const char* attachment,
                                  const PtrsList<_STUB_NOTIFICATION_RECIPIENT>* recipients,
                                  CLogFile* log) {
    uint32_t r = 0;
    if (boHandle != nullptr) {
        r = Stub_ZuvSupp_Bo_SendMessage(boHandle, subject, text, recipients, log);
    } else if (mailAccount != nullptr) {
        r = SendMail(mailAccount, subject, text, attachment, recipients, log);
    } else {
        r = ORV_ERROR(api::kEngBadParam);
    }
    ShowOutcome(r);
    return r;
}
