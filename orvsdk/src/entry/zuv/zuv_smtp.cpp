// Mail delivery through libcurl.
#include "entry/zuv/zuv_smtp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "zodure/layout_ini.h"

namespace zuv_smtp {
namespace {

// A report or log file is small; anything far larger is not meant to be
// mailed.
constexpr off_t kMaxAttachment = off_t(32) << 20;
// The longest line MIME allows for base64. It is a multiple of 4, so Base64 lands on it exactly
// after 19 groups of four characters, that is after 57 input bytes.
constexpr size_t kBase64Line = 76;

// Overwrites the characters before dropping them: clear() alone would leave the text in the
// string's buffer, and a plain memset there could be optimised away as a dead store.
void Wipe(std::string* s) {
    if (!s->empty()) {
        explicit_bzero(s->data(), s->size());
    }
    s->clear();
}

bool HasControl(std::string_view s) {
    for (const char c : s) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, pass
        // as below 0x20 and make every non-ASCII text look like it held controls.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

// A text field of the record; false when it fills its field without a
// terminator.
bool ReadField(const uint8_t* p, size_t size, std::string* out) {
    const char* c = reinterpret_cast<const char*>(p);
    // strnlen stops at the end of the field, so a field without a NUL gives n == size and is
    // refused with *out untouched. A 33-byte password field therefore yields at most 32
    // characters.
    const size_t n = strnlen(c, size);
    if (n == size) {
        return false;
    }
    out->assign(c, n);
    return true;
}

// Counterpart of ReadField. The text must leave room for its NUL, so a 33-byte field takes 32
// characters and refuses 33. An embedded NUL is refused as well, because ReadField would stop at
// it and give back a shorter text.
bool WriteField(uint8_t* p, size_t size, const std::string& text) {
    if (text.size() >= size || text.find('\0') != std::string::npos) {
        return false;
    }
    // Zeroing the whole field supplies the terminator and also removes the tail of a longer text
    // that was stored there before.
    std::memset(p, 0, size);
    std::memcpy(p, text.data(), text.size());
    return true;
}

// A host name, an IPv4 address or a bracketed IPv6 one: nothing that could
// change the URL it goes into.
bool ValidHost(std::string_view h) {
    // 253 characters is the longest a DNS name can be in text form.
    if (h.empty() || h.size() > 253) {
        return false;
    }
    // The brackets keep the colons of an IPv6 address apart from the port that Session appends.
    // "[::1]" passes, "[]" fails on its length, and a bare "::1" falls to the loop further down,
    // which takes no colon.
    if (h.front() == '[') {
        if (h.back() != ']' || h.size() < 3) {
            return false;
        }
        for (const char c : h.substr(1, h.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                return false;
            }
        }
        return true;
    }
    // Characters with a meaning in a URL, such as '/', '@', ':' and '?', all fail here. "host:25"
    // is refused too: the port travels in its own field.
    for (const char c : h) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
            return false;
        }
    }
    return h.front() != '-' && h.front() != '.';
}

// A plain address: local@domain without spaces, brackets or controls.
bool ValidAddress(std::string_view a) {
    if (a.empty() || a.size() > 254 || HasControl(a)) {
        return false;
    }
    // The '@' needs text on both sides: "@host" fails with at == 0 and "user@" with at + 1 ==
    // size.
    const size_t at = a.rfind('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == a.size()) {
        return false;
    }
    for (const char c : a) {
        // These characters delimit or quote addresses in a header or in the <...> form that
        // Session::AddRecipient builds, so an address holding one could read as something else
        // there.
        if (c == ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' ||
            c == ')' || c == '\\') {
            return false;
        }
    }
    // First and last '@' must be the same one: "a@b@c" has them at 1 and 3 and is refused.
    return a.find('@') == at;
}

// Appends to *out without clearing it, so callers can encode straight into a message under
// construction. With breakLines every line, the last included, ends in CRLF; empty data appends
// nothing.
void Base64(std::string_view data, std::string* out, bool breakLines) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t col = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
            // Missing bytes of the last group count as zero and their places become '='. "Ma"
            // gives v = 0x4D6100, whose 6-bit values 19, 22 and 4 are T, W and E, so the result is
            // "TWE=".
            v = (v << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        }
        char quad[4] = {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                        n > 1 ? kAlphabet[(v >> 6) & 63] : '=', n > 2 ? kAlphabet[v & 63] : '='};
        out->append(quad, 4);
        col += 4;
        if (breakLines && col >= kBase64Line) {
            out->append("\r\n");
            col = 0;
        }
    }
    // Closes a line that is not full. After exactly 57 bytes col is already back at 0, so no empty
    // line is added; 58 bytes leave a second line of four characters, which is ended here.
    if (breakLines && col != 0) {
        out->append("\r\n");
    }
}

bool IsAscii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The subject as one or more RFC 2047 words when it is not plain ASCII or
// too long for one line; words never split a UTF-8 character.
std::string EncodeSubject(std::string_view s) {
    // With the header name in front, 900 characters still stay below the 998 that RFC 5322 allows
    // on one line.
    if (IsAscii(s) && s.size() <= 900) {
        return std::string(s);
    }
    constexpr size_t kChunk = 45;  // 60 base64 characters a word
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t end = std::min(s.size(), i + kChunk);
        // A byte of the form 10xxxxxx continues a character, so the cut moves back to where that
        // character starts. With two-byte letters from offset 0, s[45] is a continuation byte and
        // the word ends at 44. Stopping at i + 1 makes each round consume at least one byte, even
        // when the input is nothing but continuation bytes.
        while (end < s.size() && end > i + 1 &&
               (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
            --end;
        }
        // Words after the first go on a folded line: CRLF and a space continue the header, and
        // readers drop that gap between two encoded words, so the subject joins up again.
        if (!out.empty()) {
            out += "\r\n ";
        }
        out += "=?UTF-8?B?";
        Base64(s.substr(i, end - i), &out, false);
        out += "?=";
        i = end;
    }
    return out;
}

// A file name as a MIME parameter: quoted when plain, else RFC 2231.
std::string NameParam(const char* param, std::string_view name) {
    // Spaces do not stop a name from being plain, since the quotes hold them. A quote or backslash
    // would need escaping inside the quotes, so such names take the percent form.
    bool plain = IsAscii(name) && !HasControl(name);
    for (const char c : name) {
        if (c == '"' || c == '\\') {
            plain = false;
        }
    }
    if (plain) {
        return std::string(param) + "=\"" + std::string(name) + "\"";
    }
    // The extended form names its charset and escapes every byte that is not a letter, a digit,
    // '.', '-' or '_'. A file called "é.txt" becomes filename*=UTF-8''%C3%A9.txt.
    std::string out = std::string(param) + "*=UTF-8''";
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// Text in the canonical form of a text part: every line break CRLF.
std::string CanonicalLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        // Adds a CR only where it is missing, so text that already has CRLF is not doubled:
        // "a\nb\r\n" becomes "a\r\nb\r\n". A CR standing alone is left as it is.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += '\r';
        }
        out += text[i];
    }
    return out;
}

// Formats UTC with fixed English names, as the Date header requires; strftime would follow the
// process locale. A time of 0 gives the same text as the fallback for values gmtime_r cannot
// convert.
std::string RfcDate(uint64_t now) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = time_t(now);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) {
        return "Thu, 01 Jan 1970 00:00:00 +0000";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// Reads the whole file into memory. Open, type, size and read failures share one result code. An
// empty regular file is accepted and gives empty data, and a file of exactly 32 MiB still passes.
uint32_t ReadAttachment(const std::string& path, std::string* data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    struct stat st {};
    // The test runs on the open descriptor, so it describes the very file that is read afterwards,
    // even if the path is replaced meanwhile. Folders and devices are refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxAttachment) {
        ::close(fd);
        return ORV_ERROR(api::kEngCannotOpen);
    }
    data->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure; the read is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return ORV_ERROR(api::kEngCannotOpen);
        }
        if (n == 0) {
            break;
        }
        data->append(buf, size_t(n));
        // The size is tested again while reading because the file may grow after fstat, as a log
        // still being written does.
        if (off_t(data->size()) > kMaxAttachment) {
            ::close(fd);
            return ORV_ERROR(api::kEngCannotOpen);
        }
    }
    ::close(fd);
    return 0;
}

// curl_global_init has to run once before any handle exists, and sessions may start on several
// threads; the flag makes the first one do it while the others wait.
std::once_flag g_curlInit;

// Read position in the composed message. The text is borrowed, so it must stay alive and unchanged
// until the transfer ends.
struct Upload {
    const std::string* data;
    size_t at = 0;
};

// libcurl calls this repeatedly and takes 0 as the end of the data. With a 65536-byte buffer a
// message of 70000 bytes goes out as 65536, then 4464, then 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    const size_t n = std::min(size * count, u->data->size() - u->at);
    std::memcpy(buffer, u->data->data() + u->at, n);
    u->at += n;
    return n;
}

// Swallows the server's response text, which libcurl would otherwise write to stdout. Returning
// less than the full count would make the transfer fail as a write error.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

const char* SecurityName(uint8_t security) {
    return security == kSecurityTls ? "TLS" : "STARTTLS";
}

// The common setup of a session; the caller adds what it does.
class Session {
public:
    // Callers validate the account with CheckAccount first, because the server goes into the URL
    // unescaped. When no handle can be made m_curl stays null, and callers test curl() before
    // setting further options.
    Session(const Account& account, const Options& options) {
        std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        m_curl = curl_easy_init();
        if (m_curl == nullptr) {
            return;
        }
        // The scheme decides how TLS starts: security 1 with port 0 gives smtps and port 465,
        // security 0 gives smtp and port 587. libcurl copies string options, so url may go out of
        // scope.
        const std::string url =
            std::string(account.security == kSecurityTls ? "smtps://" : "smtp://") +
            account.server + ":" + std::to_string(account.EffectivePort());
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_error);
        // Keeps libcurl from using signals for its timeouts, which would disturb a process with
        // several threads.
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, options.connectTimeout);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, options.totalTimeout);
        // Nothing in clear: STARTTLS is demanded, not offered, and the peer
        // must prove who it is.
        curl_easy_setopt(m_curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty()) {
            // CAINFO replaces the default bundle; the system folder stays
            // trusted through CAPATH.
            char* systemPath = nullptr;
            curl_easy_getinfo(m_curl, CURLINFO_CAPATH, &systemPath);
            curl_easy_setopt(m_curl, CURLOPT_CAPATH,
                             systemPath != nullptr ? systemPath : "/etc/ssl/certs");
            curl_easy_setopt(m_curl, CURLOPT_CAINFO, options.caFile.c_str());
        }
        // Without a user name no sign-in is attempted, and a password that happens to be set is
        // not handed to libcurl.
        if (!account.user.empty()) {
            curl_easy_setopt(m_curl, CURLOPT_USERNAME, account.user.c_str());
            curl_easy_setopt(m_curl, CURLOPT_PASSWORD, account.password.c_str());
        }
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, Discard);
    }
    // The handle goes first because libcurl keeps just a pointer to the recipient list; the list
    // may be freed once nothing refers to it.
    ~Session() {
        if (m_curl != nullptr) {
            curl_easy_cleanup(m_curl);
        }
        curl_slist_free_all(m_rcpt);
    }
    // A copy would release the handle and the list twice, and libcurl holds the address of this
    // object's m_error.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CURL* curl() const { return m_curl; }
    void AddRecipient(const std::string& address) {
        m_rcpt = curl_slist_append(m_rcpt, ("<" + address + ">").c_str());
    }
    curl_slist* recipients() const { return m_rcpt; }

    // Runs the session; 0 or the mapped failure, logged.
    uint32_t Perform(const Account& account, const char* what, CLogFile* log) {
        if (m_curl == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        if (log != nullptr) {
            LogPrintPid(log, "%s through mail server '%s' port %u (%s) as '%s' ...\n", what,
                        account.server.c_str(), unsigned(account.EffectivePort()),
                        SecurityName(account.security), account.user.c_str());
        }
        const CURLcode rc = curl_easy_perform(m_curl);
        if (rc == CURLE_OK) {
            return 0;
        }
        const uint32_t r = ORV_ERROR(MapCurlError(int(rc)));
        if (log != nullptr) {
            // libcurl does not fill the buffer for every failure; the general text of the code
            // stands in when it is empty.
            const char* text = m_error[0] != '\0' ? m_error : curl_easy_strerror(rc);
            LogPrintPid(log, "!!!Error: %s through mail server '%s' ... Failed: %s (curl %d)%s",
                        what, account.server.c_str(), text, int(rc),
                        job_acts::ErrorSuffix(r, __FILE__, __LINE__).c_str());
        }
        return r;
    }

private:
    CURL* m_curl = nullptr;
    curl_slist* m_rcpt = nullptr;
    char m_error[CURL_ERROR_SIZE] = {};
};

// Run before each session, since an Account can be filled without ReadAccount. CR, LF or NUL in
// the sender is a bad parameter; any other malformed sender gets its own code, so the order of the
// two tests decides which one the caller sees.
uint32_t CheckAccount(const Account& account) {
    if (!ValidHost(account.server) || HasControl(account.user) || account.security > kSecurityTls) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (BreaksHeader(account.sender)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (!ValidAddress(account.sender)) {
        return ORV_ERROR(api::kEngZuvBadSender);
    }
    return 0;
}

}  // namespace

Account::~Account() {
    Wipe(&password);
}

uint16_t Account::EffectivePort() const {
    if (port != 0) {
        return port;
    }
    return security == kSecurityTls ? kDefaultTlsPort : kDefaultStartTlsPort;
}

// Works on a local account and assigns it at the end, so *account is unchanged on failure. The
// local one wipes its password on every way out. Whether server and sender are well formed is left
// to CheckAccount.
uint32_t ReadAccount(const _NetCredentials& credentials, Account* account) {
    if (account == nullptr || credentials.kind != 4) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* p = reinterpret_cast<const uint8_t*>(&credentials);
    Account a;
    if (!ReadField(p + kOffUser, kUserSize, &a.user) ||
        !ReadField(p + kOffPassword, kPasswordSize, &a.password) ||
        !ReadField(p + kOffServer, kServerSize, &a.server) ||
        !ReadField(p + kOffSender, kSenderSize, &a.sender)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The port lies at the odd offset 585, so it is copied bytewise rather than read through a
    // uint16_t pointer.
    std::memcpy(&a.port, p + kOffPort, sizeof a.port);
    a.security = p[kOffSecurity];
    if (a.server.empty() || a.sender.empty() || HasControl(a.server) || HasControl(a.user) ||
        HasControl(a.sender) || a.security > kSecurityTls) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *account = a;
    return 0;
}

uint32_t WriteAccount(const Account& account, _NetCredentials* credentials) {
    if (credentials == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // All fields go into a copy first: a text that does not fit leaves the caller's record as it
    // was, not half written. The copy holds the password and is wiped on both ways out.
    _NetCredentials c = *credentials;
    auto* p = reinterpret_cast<uint8_t*>(&c);
    c.kind = 4;
    if (!WriteField(p + kOffUser, kUserSize, account.user) ||
        !WriteField(p + kOffPassword, kPasswordSize, account.password) ||
        !WriteField(p + kOffServer, kServerSize, account.server) ||
        !WriteField(p + kOffSender, kSenderSize, account.sender)) {
        explicit_bzero(&c, sizeof c);
        return ORV_ERROR(api::kEngBadParam);
    }
    std::memcpy(p + kOffPort, &account.port, sizeof account.port);
    p[kOffSecurity] = account.security;
    *credentials = c;
    explicit_bzero(&c, sizeof c);
    return 0;
}

bool BreaksHeader(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Can be used without Send: it makes its own header checks and accepts an empty recipient list.
// *out is assigned at the very end, so a failure leaves it alone.
uint32_t BuildMessage(const Account& account, const Message& message, uint64_t now,
                      std::string_view unique, std::string* out) {
    if (out == nullptr || BreaksHeader(message.subject) || BreaksHeader(account.sender) ||
        BreaksHeader(unique)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::string to;
    for (const std::string& a : message.to) {
        if (BreaksHeader(a)) {
            return ORV_ERROR(api::kEngBadParam);
        }
        // Each further address goes on a folded line of its own, which keeps a long list within
        // the line limit.
        to += (to.empty() ? "" : ",\r\n ") + a;
    }
    std::string file;
    std::string fileName;
    if (!message.attachment.empty()) {
        const uint32_t r = ReadAttachment(message.attachment, &file);
        if (r != 0) {
            return r;
        }
        // The part carries the bare name: "/var/log/a.log" is sent as "a.log", and a path without
        // a slash is used whole.
        const size_t slash = message.attachment.rfind('/');
        fileName =
            slash == std::string::npos ? message.attachment : message.attachment.substr(slash + 1);
        if (fileName.empty()) {
            fileName = "attachment";
        }
    }
    const size_t at = account.sender.rfind('@');
    const std::string domain =
        at == std::string::npos ? std::string("localhost") : account.sender.substr(at + 1);
    std::string m;
    m += "Date: " + RfcDate(now) + "\r\n";
    m += "From: " + account.sender + "\r\n";
    m += "To: " + to + "\r\n";
    m += "Subject: " + EncodeSubject(message.subject) + "\r\n";
    m += "Message-ID: <" + std::string(unique) + "@" + domain + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    const std::string textPart =
        "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string body;
    // Base64 keeps the body pure ASCII with lines of at most 76 characters, whatever the text
    // holds. Line breaks are made CRLF beforehand, because encoding hides them from the transport.
    Base64(CanonicalLines(message.text), &body, true);
    if (message.attachment.empty()) {
        m += textPart + body;
    } else {
        // The boundary cannot turn up inside a part: both bodies are base64, whose alphabet has no
        // underscore.
        const std::string boundary = "=_orv_" + std::string(unique);
        m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
        m += "This is a message in MIME format.\r\n";
        m += "--" + boundary + "\r\n" + textPart + body;
        // A delimiter must start a line. It does, as Base64 ends its last line with CRLF and an
        // empty body directly follows the blank line after the headers.
        m += "--" + boundary + "\r\n";
        m += "Content-Type: application/octet-stream; " + NameParam("name", fileName) + "\r\n";
        m += "Content-Disposition: attachment; " + NameParam("filename", fileName) + "\r\n";
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        Base64(file, &m, true);
        m += "--" + boundary + "--\r\n";
    }
    *out = std::move(m);
    return 0;
}

// Without a layout the CA file stays empty and Session keeps libcurl's default trust; the timeouts
// are the defaults in either case.
Options SettingsOptions() {
    Options o;
    if (const t_Layout__* l = CStubMan::GetLayout()) {
        o.caFile = l->text(layout::kOffMailCaFile);
    }
    return o;
}

// Checks everything that needs no network first, then composes the whole message, and connects
// last. A bad address or an unreadable attachment therefore fails before the server hears
// anything.
uint32_t Send(const Account& account, const Message& message, const Options& options,
              CLogFile* log) {
    if (BreaksHeader(message.subject)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (message.to.empty()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    for (const std::string& a : message.to) {
        if (BreaksHeader(a)) {
            return ORV_ERROR(api::kEngBadParam);
        }
        if (!ValidAddress(a)) {
            return ORV_ERROR(api::kEngZuvBadRecipient);
        }
    }
    uint32_t r = CheckAccount(account);
    if (r != 0) {
        return r;
    }
    char unique[64];
    const uint64_t now = uint64_t(std::time(nullptr));
    // The counter separates messages composed in the same second, and being atomic it does so
    // across threads. Time 1700000000, process 4660 and the first message give "6553f100.1234.1".
    static std::atomic<unsigned> g_sent{0};
    std::snprintf(unique, sizeof unique, "%llx.%x.%x", static_cast<unsigned long long>(now),
                  unsigned(::getpid()), ++g_sent);
    std::string text;
    r = BuildMessage(account, message, now, unique, &text);
    if (r != 0) {
        if (log != nullptr) {
            LogPrintPid(log, "!!!Error: Composing message with attachment '%s' ... Failed%s",
                        message.attachment.c_str(),
                        job_acts::ErrorSuffix(r, __FILE__, __LINE__).c_str());
        }
        return r;
    }
    Session s(account, options);
    if (s.curl() == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    for (const std::string& a : message.to) {
        s.AddRecipient(a);
    }
    const std::string from = "<" + account.sender + ">";
    // libcurl keeps the addresses of up and of the recipient list, not copies, so both have to
    // live until Perform returns.
    Upload up{&text};
    curl_easy_setopt(s.curl(), CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(s.curl(), CURLOPT_MAIL_RCPT, s.recipients());
    curl_easy_setopt(s.curl(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(s.curl(), CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(s.curl(), CURLOPT_READDATA, &up);
    // Knowing the size up front lets libcurl announce it to servers that support this, so an
    // oversized message can be refused before it is transferred.
    curl_easy_setopt(s.curl(), CURLOPT_INFILESIZE_LARGE, curl_off_t(text.size()));
    r = s.Perform(account, "Sending message", log);
    if (r == 0 && log != nullptr) {
        LogPrintPid(log, "Message sent to %zu recipient(s) ... Ok\n", message.to.size());
    }
    return r;
}

// Makes the same account checks and uses the same session setup as Send, so what passes here will
// connect in the same way there. No message is sent.
uint32_t Check(const Account& account, const Options& options, CLogFile* log) {
    const uint32_t r = CheckAccount(account);
    if (r != 0) {
        return r;
    }
    Session s(account, options);
    if (s.curl() == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    // Signing in is part of the connect; NOOP proves the session works and
    // QUIT follows at cleanup.
    curl_easy_setopt(s.curl(), CURLOPT_CUSTOMREQUEST, "NOOP");
    const uint32_t res = s.Perform(account, "Checking account", log);
    if (res == 0 && log != nullptr) {
        LogPrintPid(log, "Mail server account check ... Ok\n");
    }
    return res;
}

// Gives the plain code; Session::Perform wraps it with ORV_ERROR.
uint32_t MapCurlError(int curlCode) {
    switch (CURLcode(curlCode)) {
        case CURLE_OK:
            return 0;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return api::kEngBadParam;
        case CURLE_OUT_OF_MEMORY:
            return api::kEngNoMemory;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        // This covers the limit on the whole session as well as the one on connecting, so a
        // transfer that runs too long is reported like an unreachable server.
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
            return api::kNetCannotConnect;
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            return kArcErrLogonFailure;
        case CURLE_REMOTE_ACCESS_DENIED:
            return api::kEngAccessDenied;
        // What the demand for TLS yields when the server offers no STARTTLS. It is kept apart from
        // the certificate group below, where TLS is there but the peer's identity does not hold.
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
            return api::kEngZuvNoTls;
        case CURLE_PEER_FAILED_VERIFICATION:
        // A CA file from the settings that cannot be loaded ends up here too, not just a
        // certificate that fails.
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return api::kEngZuvCertificate;
        case CURLE_WEIRD_SERVER_REPLY:
            return api::kEngZuvBadResponse;
        default:
            return api::kEngZuvFailed;
    }
}

}  // namespace zuv_smtp
