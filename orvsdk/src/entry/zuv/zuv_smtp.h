// Mail delivery through libcurl: the fields of a mail-server account, the
// message text (RFC 5322, a UTF-8 text part and an optional attached file)
// and the session with the server.
//
// A password only ever goes out over TLS to a server whose certificate
// verifies against the system store and the CA file of the setting
// "Notification mail CA file": security 0 demands STARTTLS, 1 speaks TLS from
// the connect. A server that cannot give that gets nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CLogFile;
struct _NetCredentials;

namespace zuv_smtp {

// Where a mail-server account (kind 4) keeps its fields inside
// _NetCredentials; every text is NUL-terminated inside its field.
inline constexpr size_t kOffUser = 1;
inline constexpr size_t kUserSize = 37;
inline constexpr size_t kOffPassword = 38;
inline constexpr size_t kPasswordSize = 33;
inline constexpr size_t kOffServer = 71;
inline constexpr size_t kServerSize = 257;
inline constexpr size_t kOffSender = 328;
inline constexpr size_t kSenderSize = 257;
inline constexpr size_t kOffPort = 585;      // u16, host order; 0: the security's default
inline constexpr size_t kOffSecurity = 587;  // u8
inline constexpr uint8_t kSecurityStartTls = 0;
inline constexpr uint8_t kSecurityTls = 1;
inline constexpr uint16_t kDefaultStartTlsPort = 587;
inline constexpr uint16_t kDefaultTlsPort = 465;

// A mail-server account in usable form. The password is wiped when the
// object goes.
struct Account {
    std::string user;  // empty: the server is not signed in to
    std::string password;
    std::string server;  // host name or address
    std::string sender;  // the From address
    uint16_t port = 0;
    uint8_t security = kSecurityStartTls;
    Account() = default;
    Account(const Account&) = default;
    Account& operator=(const Account&) = default;
    ~Account();
    // The port to connect to: the given one or the security's default.
    uint16_t EffectivePort() const;
};

// Reads a kind-4 account. 0x10060 for another kind, an empty server or
// sender, a field without its terminator, a text with a control character
// or a security other than 0 and 1.
uint32_t ReadAccount(const _NetCredentials& credentials, Account* account);
// Writes the account's fields and kind 4; the rest of the record stays.
// 0x10060 when a text does not fit its field.
uint32_t WriteAccount(const Account& account, _NetCredentials* credentials);

// True when the text holds CR, LF or NUL (a header would be split).
bool BreaksHeader(std::string_view text);

struct Message {
    std::string subject;
    std::string text;        // UTF-8
    std::string attachment;  // path of a file to attach, or empty
    std::vector<std::string> to;
};

// The message as sent: headers (Date, From, To, Subject, Message-ID,
// MIME-Version), a base64 UTF-8 text part and, with an attachment, the file
// as a base64 application/octet-stream part named after it. `now` is
// seconds since 1970; `unique` goes into the Message-ID and the boundary.
// 0x10060 for a header text holding CR, LF or NUL; the file's open or read
// failure code.
uint32_t BuildMessage(const Account& account, const Message& message, uint64_t now,
                      std::string_view unique, std::string* out);

struct Options {
    // A CA file trusted besides the system store; empty for none.
    std::string caFile;
    // Bounds of one session, in seconds.
    long connectTimeout = 30;
    long totalTimeout = 300;
};

// The options of the engine's settings (the CA file setting).
Options SettingsOptions();

// Sends the message to every address of `to`. 0 when the server took it for
// all of them, else the mapped failure, logged with libcurl's text.
uint32_t Send(const Account& account, const Message& message, const Options& options,
              CLogFile* log);
// Connects, signs in (when the account has a user) and quits.
uint32_t Check(const Account& account, const Options& options, CLogFile* log);

// The result code of a libcurl failure (a CURLcode).
uint32_t MapCurlError(int curlCode);

}  // namespace zuv_smtp
