// Support of the notification and report acts: the texts of a notification
// and of a report, the names of statuses and account kinds, the splitting
// of recipient lists, the release of settings records, and the message
// back-end through which a message leaves the engine (mail through
// zuv_smtp.h; the back-office service is not available and answers
// 0x10093).
//
// Texts handed out are new[] arrays the caller frees with delete[].
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/job_acts.h"
#include "stub1/ptrs_list.h"

class CLogFile;
struct _NetCredentials;
struct _ZuvNotificationObj;
struct _ZuvReportingObj;

// "Success", "Failed", "Success with warnings" for 0, 1, 2; "Not executed"
// for any other status.
const char* Stub_ZuvSupp_GetNotifyStatusString(uint32_t status);

// "BO", "SMTP", "VTA" for kinds 3, 4, 5; "?" otherwise.
const char* Stub_ZuvSupp_GetCredentialsTypeString(uint8_t kind);

// Splits one status group's recipients: SMS numbers to `shortList`, e-mail
// addresses to `detailedList` when the group's flag bit 0 is set, else to
// `shortList`; empty addresses, other kinds and duplicates (same kind,
// address equal without regard to case) in the target list are dropped.
// The lists take owned copies, in the group's order. A null group adds
// nothing. Always 0.
uint32_t Stub_ZuvSupp_GetNotificationRecipients(
    const _STUB_NOTIFICATION_ITEM* group, PtrsList<_STUB_NOTIFICATION_RECIPIENT>* shortList,
    PtrsList<_STUB_NOTIFICATION_RECIPIENT>* detailedList);

// The text of a notification of `status` over the operations: the short
// text tells of the first one only, the detailed one of all, "Details"
// before the second. 0x10060 for a null output, a null or empty list or a
// null entry (no text then).
uint32_t Stub_ZuvSupp_GetNotificationText(char** text, bool shortText, uint32_t status,
                                          const PtrsList<_ZuvNotificationObj>* operations);

// One 16-byte copy of each text pair of the settings (the pointers, not the
// texts), in order. Null settings add nothing. Always 0.
uint32_t Stub_ZuvSupp_GetReportingParams(const _STUB_REPORTING_INFO* settings,
                                         PtrsList<_STUB_REPORTING_PARAM>* pairs);

// Copies of the settings' recipients without the empty and duplicate ones;
// each flag out (may be null) is set when a recipient of that kind (mail 0,
// folder 1, report client 2) was taken. Always 0.
uint32_t Stub_ZuvSupp_GetReportingRecipients(const _STUB_REPORTING_INFO* settings,
                                             PtrsList<_STUB_REPORTING_RECIPIENT>* recipients,
                                             bool* hasMail, bool* hasFolder, bool* hasClient);

// The text of a report: with a title, the first line is the header (result,
// start, end, duration); the others give "name: value" lines. 0 with no
// text for a null output or a null or empty list; 0x10060 for a null entry.
uint32_t Stub_ZuvSupp_GetReportingText(char** text, const char* title,
                                       const PtrsList<_ZuvReportingObj>* lines);

// Frees (free) each status group's recipient array and clears its pointer
// and count; the record itself stays. Null does nothing.
void Stub_ZuvSupp_ReleaseNotificationInfo(_STUB_NOTIFICATION_INFO* settings);

// Frees (free) both texts of every pair and clears them; the record itself
// stays. Null does nothing.
void Stub_ZuvSupp_ReleaseReportingInfo(_STUB_REPORTING_INFO* settings);

// Tries an account: kind 4 connects to its mail server, signs in and quits
// (0 or the failure's code); kind 3 signs in to the back office (0x10093);
// kind 5 gives 0x10093; any other kind passes. `flag` plays no part.
uint32_t Stub_ZuvSupp_CheckCredentials(const _NetCredentials* account, uint32_t flag,
                                       CLogFile* log);

// Sends one message: through the back office when `boHandle` is given,
// else by mail through `mailAccount` (kind 4) to the list's e-mail
// addresses (SMS numbers are skipped with a warning). `attachment` names a
// file sent with the message, or is null or empty. 0x10060 with neither
// way, for a subject or address holding CR, LF or NUL, or for a mail
// account that is not complete; 0x10093 when no recipient could be reached
// by the chosen way; else 0 or the mail server's failure code. The outcome
// goes to the running operation's progress line.
uint32_t Stub_ZuvSupp_SendMessage(void* boHandle, const _NetCredentials* mailAccount,
                                  const char* subject, const char* text, const char* attachment,
                                  const PtrsList<_STUB_NOTIFICATION_RECIPIENT>* recipients,
                                  CLogFile* log);

// The back office: signing in gives 0x10093 and no handle; signing out does
// nothing; sending gives 0 for an empty list, else 0x10093.
uint32_t Stub_ZuvSupp_Bo_Sign(const _NetCredentials* account, void** handle, CLogFile* log);
void Stub_ZuvSupp_Bo_SignOut(void* handle);
uint32_t Stub_ZuvSupp_Bo_SendMessage(void* handle, const char* subject, const char* text,
                                     const PtrsList<_STUB_NOTIFICATION_RECIPIENT>* recipients,
                                     CLogFile* log);
int Stub_ZuvSupp_Bo_MapZuvError(int code);
