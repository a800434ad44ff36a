/*
 * Holds what the user entered and carries it to the help desk as a ticket. A send moves to a
 * background queue, zips the attachments, uploads the archive, and posts the ticket with the
 * upload's token; without attachments it goes straight to the post. Each stage starts the next
 * from its callback and holds the model strongly meanwhile. m_mutex guards the fields shared
 * between threads and is released before a handler or completion is called, so those may call back
 * into the model. Once close has run, stages that check for it stop without calling the
 * completion.
 */
#include "app/support/zendesk_ticket_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cctype>
#include <climits>
#include <ctime>
#include <utility>

#include "app/service/link_url.h"
#include "app/service/support_links.h"
#include "app/support/support_host.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_url_session.h"
#include "base/utf16.h"
#include "cf/cf_date.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "mcom/uuid.h"
#include "simmac/json.h"
#include "simmac/owned_temp_dir.h"
#include "syslog/syslog.h"

namespace app {

namespace {

// NSLog: one line of the system log. Lines never quote what the user
// typed, the token or a reply's body (which can echo them).
void Log(const std::string& line) {
    plat::system_log::Append(plat::LOG_NOTICE, line);
}

void LogError(const std::string& text) {
    Log("ERROR: " + text);
}

// What an error line says of a reply: its status and its length only.
std::string ReplyFacts(int status, size_t length) {
    return "(status " + std::to_string(status) + ", " + std::to_string(length) + " bytes)";
}

// Steps through the text by the length of each decoded character; the first sequence that does not
// decode ends it. An empty text passes.
bool IsUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        const int n = base::DecodeUtf8(p + at, text.size() - at, &cp);
        if (n <= 0) {
            return false;
        }
        at += size_t(n);
    }
    return true;
}

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A result of 0 means the system has no such folder to name, and the fallback is used. Trailing
// slashes go because sendAttachments adds its own; a lone "/" is kept.
std::string TemporaryFolder() {
    char buffer[PATH_MAX];
    if (plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer) == 0) {
        return plat::TempBase();
    }
    std::string folder = buffer;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

std::string UpperUuid() {
    std::string text = mcom::Uuid::Generate().ToString();
    for (char& c : text) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// "2027-01-04 09:45:42 +0000": the time now in UTC as the platform's
// default date description writes it.
std::string DateNow() {
    // The platform's clock counts from 2001, so the constant moves it to the 1970 epoch that
    // gmtime_r expects. The fraction of a second is dropped. gmtime_r fills a local struct, unlike
    // gmtime, whose shared buffer another thread could overwrite.
    const double since1970 =
        plat::CFAbsoluteTimeGetCurrent() + plat::kCFAbsoluteTimeIntervalSince1970;
    const time_t seconds = time_t(since1970);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// "Attachments<bundle id>.<short version> (<version>).<date>.<UUID>.zip";
// the UUID keeps two sends in one second apart.
std::string ArchiveName() {
    // These defaults stand in for a missing bundle or a missing entry, so a name always results.
    // It contains spaces, a "+" and colons, which is why makeUploadTask percent-encodes it.
    std::string identifier = "larkspan";
    std::string shortVersion = "unknown";
    std::string version = "unknown";
    if (const plat::NSBundle* bundle = plat::NSBundle::mainBundle()) {
        identifier = bundle->bundleIdentifier().value_or(identifier);
        shortVersion = bundle->infoString("CFBundleShortVersionString").value_or(shortVersion);
        version = bundle->infoString("CFBundleVersion").value_or(version);
    }
    return "Attachments" + identifier + "." + shortVersion + " (" + version + ")." + DateNow() +
           "." + UpperUuid() + ".zip";
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The registry's type of a file name's extension, as data.
std::string MimeTypeFor(const std::string& fileName) {
    // The last dot decides and case does not matter: "LOG.TXT" gives text/plain and "a.tar.gz"
    // gives application/gzip. A name without a dot, or with an extension not listed, falls through
    // to the general binary type.
    const size_t dot = fileName.find_last_of('.');
    std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
    for (char& c : extension) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    static const struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {"zip", "application/zip"},   {"gz", "application/gzip"}, {"tar", "application/x-tar"},
        {"json", "application/json"}, {"txt", "text/plain"},      {"pdf", "application/pdf"},
        {"png", "image/png"},
    };
    for (const auto& t : kTypes) {
        if (extension == t.extension) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

// The empty path is a normal input: uploadArchive passes it on when no archive was made. The
// result of unlink is ignored, so a file already gone is no error.
void RemoveFile(const std::string& path) {
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}

void RemoveFiles(std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        RemoveFile(path);
    }
    paths.clear();
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A local part "help.desk" becomes "Help.desk", as a dot does not start a new word. No "@" or more
// than one gives no name; an "@" at the very start gives an empty one, which canSend refuses.
std::optional<std::string> nameFromEmail(const std::string& email) {
    const size_t at = email.find('@');
    if (at == std::string::npos || email.find('@', at + 1) != std::string::npos) {
        return std::nullopt;
    }
    // Capitalised as the platform does: a word runs between white space.
    const QString local = QString::fromUtf8(email.data(), qsizetype(at));
    QString name;
    bool wordStart = true;
    for (const QChar c : local) {
        if (c.isSpace()) {
            name += c;
            wordStart = true;
        } else {
            name += wordStart ? c.toUpper() : c.toLower();
            wordStart = false;
        }
    }
    return name.toStdString();
}

// Works without a regular expression by cutting at the first "@" and at the domain's last dot. The
// domain "mail.co" passes with "co" as its top part; "mail.c" fails on length and ".co" because
// nothing precedes the dot. A second "@" lands in the domain, where it is not an allowed
// character.
bool isValidTicketEmail(const std::string& email) {
    // [A-Z0-9a-z._%+-]+ @ [A-Za-z0-9.-]+ \. [A-Za-z]{2,64}, the whole text.
    // The letters after the last dot are the top-level part: the dot
    // before them is the domain's last one, as they hold none.
    const size_t at = email.find('@');
    if (at == std::string::npos || at == 0) {
        return false;
    }
    for (size_t i = 0; i < at; ++i) {
        const char c = email[i];
        if (!IsLetter(c) && !IsDigit(c) && std::string_view("._%+-").find(c) == std::string::npos) {
            return false;
        }
    }
    const std::string domain = email.substr(at + 1);
    for (const char c : domain) {
        if (!IsLetter(c) && !IsDigit(c) && c != '.' && c != '-') {
            return false;
        }
    }
    const size_t dot = domain.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    const std::string top = domain.substr(dot + 1);
    if (top.size() < 2 || top.size() > 64) {
        return false;
    }
    for (const char c : top) {
        if (!IsLetter(c)) {
            return false;
        }
    }
    return true;
}

// Both requests call this just before they are made, so that cookies stored from earlier replies
// do not go along with them.
void clearHelpDeskCookies() {
    const std::string site = helpDeskSite();
    if (site.empty()) {
        return;
    }
    const std::shared_ptr<plat::NSHTTPCookieStorage> storage =
        plat::NSHTTPCookieStorage::sharedHTTPCookieStorage();
    for (const plat::NSHTTPCookie& cookie : storage->cookiesForURL(site + "/")) {
        storage->deleteCookie(cookie);
    }
}

// The upload session's delegate: the progress of the archive's upload.
// It holds the model weakly, so that the session does not keep it alive.
class ZendeskTicketModel::UploadDelegate : public plat::NSURLSessionDelegate {
public:
    explicit UploadDelegate(std::weak_ptr<ZendeskTicketModel> model) : m_model(std::move(model)) {}

    void taskDidSendBodyData(plat::NSURLSession&, plat::NSURLSessionTask&, int64_t,
                             int64_t totalBytesSent, int64_t totalBytesExpected) override {
        if (const std::shared_ptr<ZendeskTicketModel> model = m_model.lock()) {
            model->uploadSentBodyData(totalBytesSent, totalBytesExpected);
        }
    }

private:
    std::weak_ptr<ZendeskTicketModel> m_model;
};

// The model has to be owned by a shared_ptr: the later stages call shared_from_this, which throws
// on an object without such an owner.
std::shared_ptr<ZendeskTicketModel> ZendeskTicketModel::make(std::optional<std::string> name,
                                                             std::optional<std::string> email) {
    return std::shared_ptr<ZendeskTicketModel>(
        new ZendeskTicketModel(std::move(name), std::move(email)));
}

// Whether the user is anonymous is settled here by the absence of an e-mail, not by its content:
// an empty one still counts as signed in, and an address typed later does not change it. A missing
// name is derived from the e-mail.
ZendeskTicketModel::ZendeskTicketModel(std::optional<std::string> name,
                                       std::optional<std::string> email)
    : m_anonymous(!email.has_value()) {
    if (email) {
        m_email = *email;
        m_name = name ? *name : nameFromEmail(*email).value_or(std::string());
    } else if (name) {
        m_name = *name;
    }
}

// Cannot run during the zip, the upload or the post, whose callbacks own the model. What may be
// left are logs archives of a form that neither sent successfully nor was closed, and they are
// deleted here.
ZendeskTicketModel::~ZendeskTicketModel() {
    if (m_uploadSession) {
        m_uploadSession->invalidateAndCancel();
    }
    RemoveFiles(m_logsArchives);
}

// The accessors copy under the lock, since a send reads these fields on another queue while the
// form edits them.
std::string ZendeskTicketModel::name() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

void ZendeskTicketModel::setName(std::string name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = std::move(name);
}

std::string ZendeskTicketModel::message() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_message;
}

void ZendeskTicketModel::setMessage(std::string message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_message = std::move(message);
}

std::vector<ZendeskTicketAttachment> ZendeskTicketModel::attachments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attachments;
}

bool ZendeskTicketModel::isLoading() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loading;
}

bool ZendeskTicketModel::isCollectingLogs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_collectingLogs;
}

// Takes the lock itself, so it must not be called with m_mutex held: the mutex is not recursive.
bool ZendeskTicketModel::closed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

// Passing null clears the handler, but uploadSentBodyData calls a copy outside the lock, so an old
// handler can still run once after this returns and must cope with that.
void ZendeskTicketModel::setProgressHandler(ProgressHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progressHandler = std::move(handler);
}

double ZendeskTicketModel::progress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
}

std::string ZendeskTicketModel::email() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_email;
}

// The name follows the address on each edit, replacing one set before, and becomes empty while the
// text lacks its single "@". It is derived first, because the next line moves the text away.
void ZendeskTicketModel::setEmail(std::string email) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = nameFromEmail(email).value_or(std::string());
    m_email = std::move(email);
}

// Tests the address with the free function because isValidEmail would lock m_mutex a second time.
// send does not repeat these checks, so callers have to ask here first.
bool ZendeskTicketModel::canSend() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_email.empty() && isValidTicketEmail(m_email) && !m_name.empty() &&
           !m_message.empty() && !m_collectingLogs && !m_loading;
}

bool ZendeskTicketModel::hasAttachments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_attachments.empty();
}

bool ZendeskTicketModel::isValidEmail() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return isValidTicketEmail(m_email);
}

void ZendeskTicketModel::addAttachment(const std::string& file) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const ZendeskTicketAttachment& a : m_attachments) {
            if (a.file == file) {
                return;
            }
        }
    }
    // The same document icon for every file: the simulated desktop has no
    // icons of its own.
    std::shared_ptr<plat::NSImage> icon = plat::NSImage::imageNamed("ico_document");
    // The lock was released while the icon was looked up, so another thread may have added the
    // same file in between; the second search keeps the list free of duplicates.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const ZendeskTicketAttachment& a : m_attachments) {
        if (a.file == file) {
            return;
        }
    }
    m_attachments.push_back({file, std::move(icon)});
}

// An index outside the list is ignored, −1 included. The file stays on disk: a removed logs
// archive is still listed in m_logsArchives and is deleted from there later.
void ZendeskTicketModel::removeAttachment(std::ptrdiff_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= 0 && size_t(index) < m_attachments.size()) {
        m_attachments.erase(m_attachments.begin() + index);
    }
}

// While the collecting flag is up canSend refuses, so a ticket does not leave before its logs. The
// model is held weakly and may be gone when the collection ends; the archive is then deleted. The
// completion is called in either case, and after an error too, with the flag already lowered.
void ZendeskTicketModel::collectLogs(std::function<void()> completion) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_collectingLogs = true;
    }
    std::weak_ptr<ZendeskTicketModel> weak = weak_from_this();
    collectSupportLogs([weak, completion = std::move(completion)](std::optional<std::string> error,
                                                                  std::string archive) {
        const std::shared_ptr<ZendeskTicketModel> self = weak.lock();
        if (self) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_collectingLogs = false;
        }
        if (error) {
            LogError("Failed to collect the system report. " + *error);
        } else if (IsRegularFile(archive)) {
            if (self) {
                // The closed check and the entry in m_logsArchives share one lock. Either close
                // runs later and finds the archive in the list, or it ran earlier and the archive
                // is deleted here. addAttachment has to wait until the lock is released, as it
                // takes the lock itself.
                bool keep = false;
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    // Closed meanwhile: nobody will send it.
                    keep = !self->m_closed;
                    if (keep) {
                        self->m_logsArchives.push_back(archive);
                    }
                }
                if (keep) {
                    self->addAttachment(archive);
                } else {
                    RemoveFile(archive);
                }
            } else {
                RemoveFile(archive);
            }
        }
        if (completion) {
            completion();
        }
    });
}

// The loading flag goes up before the work is queued, so the caller can lock its controls as soon
// as this returns. The attachments are read when the queued block runs, not at the call. If the
// model is released before that, the completion is not called.
void ZendeskTicketModel::send(SendCompletion completion) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loading = true;
    }
    std::weak_ptr<ZendeskTicketModel> weak = weak_from_this();
    plat::dispatch_async(plat::dispatch_get_global_queue(plat::QOS_CLASS_USER_INITIATED, 0),
                         [weak, completion = std::move(completion)]() mutable {
                             // A model released before the pipeline ran ends it.
                             if (const std::shared_ptr<ZendeskTicketModel> self = weak.lock()) {
                                 std::vector<std::string> files;
                                 for (const ZendeskTicketAttachment& a : self->attachments()) {
                                     files.push_back(a.file);
                                 }
                                 self->sendAttachments(std::move(files), std::move(completion));
                             }
                         });
}

// With no files there is nothing to zip or upload, and the ticket is posted with an empty upload
// list. Otherwise the archive goes to the temporary folder under a fresh name, and from then on it
// is up to uploaded to delete it.
void ZendeskTicketModel::sendAttachments(std::vector<std::string> files,
                                         SendCompletion completion) {
    if (files.empty()) {
        if (closed()) {
            return;
        }
        postTicket({}, std::move(completion));
        return;
    }
    const std::string archive = TemporaryFolder() + "/" + ArchiveName();
    std::shared_ptr<ZendeskTicketModel> self = shared_from_this();
    Zendesk::zipFiles(archive, files,
                      [self, completion = std::move(completion)](std::optional<std::string> made) {
                          self->uploadArchive(made, completion);
                      });
}

// Failures, a close and an archive over the limit all go through uploaded rather than calling the
// completion directly, so that the archive is deleted on each path. The limit is compared with the
// zipped size, not with the sum of the files, and an archive of exactly the limit still passes.
void ZendeskTicketModel::uploadArchive(const std::optional<std::string>& archive,
                                       SendCompletion completion) {
    if (!archive) {
        uploaded(std::string(), TicketRequestResult::failure(), std::move(completion));
        return;
    }
    if (closed()) {
        uploaded(*archive, TicketRequestResult::failure(), std::move(completion));
        return;
    }
    struct stat st;
    if (::stat(archive->c_str(), &st) != 0 || uint64_t(st.st_size) > kTicketArchiveSizeLimit) {
        uploaded(*archive, TicketRequestResult::incorrectSize(), std::move(completion));
        return;
    }
    std::shared_ptr<ZendeskTicketModel> self = shared_from_this();
    const std::string path = *archive;
    // The callback takes copies of the path and the completion: the path has to outlive this call,
    // and the completion is still needed below when no task could be made.
    std::shared_ptr<plat::NSURLSessionUploadTask> task =
        makeUploadTask(path, [self, path, completion](TicketRequestResult result) {
            self->uploaded(path, std::move(result), completion);
        });
    if (!task) {
        uploaded(path, TicketRequestResult::failure(), std::move(completion));
        return;
    }
    task->resume();
}

// The deletion precedes the closed check so that a closed form leaves no archive behind. A failure
// lowers the loading flag before reporting, so the receiver may offer another send; after a
// success the flag stays up until postTicket finishes.
void ZendeskTicketModel::uploaded(const std::string& archive, TicketRequestResult result,
                                  SendCompletion completion) {
    // The archive has served: it holds the user's files, so it goes now.
    RemoveFile(archive);
    if (closed()) {
        return;
    }
    if (!result.isSuccess()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_loading = false;
        }
        if (completion) {
            completion(std::move(result));
        }
        return;
    }
    std::vector<std::string> uploads;
    if (result.identifier()) {
        uploads.push_back(*result.identifier());
    }
    postTicket(std::move(uploads), std::move(completion));
}

std::shared_ptr<plat::NSURLSession> ZendeskTicketModel::uploadSession() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_uploadSession) {
        m_uploadSession = plat::NSURLSession::sessionWithConfiguration(
            plat::NSURLSessionConfiguration::defaultSessionConfiguration(),
            std::make_shared<UploadDelegate>(weak_from_this()), plat::dispatch_get_main_queue());
        // If close ran before the session existed, it had nothing to cancel; doing it here covers
        // that order as well.
        if (m_closed) {
            m_uploadSession->invalidateAndCancel();
        }
    }
    return m_uploadSession;
}

// With 512 of 2048 bytes sent the progress is 0.25. An expected total of zero or less, as for an
// unknown length, keeps the last value and avoids the division. The handler is copied under the
// lock and called outside it, so it may ask the model for its state.
void ZendeskTicketModel::uploadSentBodyData(int64_t totalBytesSent, int64_t totalBytesExpected) {
    ProgressHandler handler;
    double progress = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (totalBytesExpected > 0) {
            m_progress = double(totalBytesSent) / double(totalBytesExpected);
        }
        progress = m_progress;
        handler = m_progressHandler;
    }
    if (handler) {
        handler(progress);
    }
}

// A null result means that no request was made and the completion will not be called, so the
// caller has to report the failure itself. Once a task exists, each branch of its callback reports
// exactly once and returns.
std::shared_ptr<plat::NSURLSessionUploadTask> ZendeskTicketModel::makeUploadTask(
    const std::string& archive, SendCompletion completion) {
    // The name as a query item's value: "+" and "&" would change it.
    const std::string fileName = LastComponent(archive);
    if (fileName.empty()) {
        LogError(" (Uploading): Bad attachment url: " + archive);
        return nullptr;
    }
    const std::string site = helpDeskSite();
    const std::string address = site + "/api/v2/uploads.json?filename=" + PercentEncode(fileName);
    // The site is tested separately, because the address is never empty: the path is appended even
    // to a missing site.
    if (site.empty() || !MakesURL(address)) {
        LogError(" (Uploading): Bad request url string " + address);
        return nullptr;
    }
    plat::NSURLRequest request(address, plat::NSURLRequestCachePolicy::UseProtocolCachePolicy,
                               60.0);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField(MimeTypeFor(fileName), "Content-Type");
    clearHelpDeskCookies();
    return uploadSession()->uploadTaskWithRequestFromFile(
        request, archive,
        [completion = std::move(completion)](const std::string& data,
                                             std::shared_ptr<plat::NSURLResponse> response,
                                             std::optional<plat::NSError> error) {
            auto report = [&](TicketRequestResult result) {
                if (completion) {
                    completion(std::move(result));
                }
            };
            if (error) {
                report(TicketRequestResult::failure());
                return;
            }
            const auto* http = dynamic_cast<const plat::NSHTTPURLResponse*>(response.get());
            if (!http) {
                LogError("(Uploading): Invalid server response");
                report(TicketRequestResult::failure());
                return;
            }
            if (http->statusCode() < 200 || http->statusCode() > 299) {
                LogError(" (Uploading): Bad response " +
                         ReplyFacts(http->statusCode(), data.size()));
                report(TicketRequestResult::failure());
                return;
            }
            if (data.empty() || !IsUtf8(data)) {
                LogError("(Uploading): Bad data payload");
                report(TicketRequestResult::failure());
                return;
            }
            std::string why;
            const std::optional<plat::json::Value> reply = plat::json::Parse(data, &why);
            // Each level is checked for its type before the next lookup, so a reply of another
            // shape ends as a failure instead of a bad access. A reply {"upload":{"token":"abc"}}
            // gives success with "abc", which postTicket then attaches.
            const plat::json::Value* upload =
                reply && reply->IsObject() ? reply->Find("upload") : nullptr;
            const plat::json::Value* token =
                upload && upload->IsObject() ? upload->Find("token") : nullptr;
            if (token && token->IsString()) {
                Log("Upload token: ");
                report(TicketRequestResult::success(token->AsString()));
                return;
            }
            LogError("(Uploading): Bad response payload " +
                     ReplyFacts(http->statusCode(), data.size()));
            report(TicketRequestResult::failure());
        });
}

// finish is the common end of each path: it lowers the loading flag, then calls the completion
// outside the lock. The logs archives are deleted on success only, as another try after a failure
// has to zip them again. It owns the model, which therefore lives until the reply arrives.
void ZendeskTicketModel::postTicket(std::vector<std::string> uploads, SendCompletion completion) {
    std::shared_ptr<ZendeskTicketModel> self = shared_from_this();
    auto finish = [self, completion](TicketRequestResult result) {
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_loading = false;
            if (result.isSuccess()) {
                // Accepted: the logs archive has done its work.
                RemoveFiles(self->m_logsArchives);
            }
        }
        if (completion) {
            completion(std::move(result));
        }
    };

    std::string message;
    std::string name;
    std::string email;
    {
        // All three are copied under one lock, so that the name belongs to the address even if the
        // user is still typing.
        std::lock_guard<std::mutex> lock(m_mutex);
        message = m_message;
        name = m_name;
        email = m_email;
    }
    // JSON text must be UTF-8; the writer would pass other bytes through.
    bool encodable = IsUtf8(message) && IsUtf8(name) && IsUtf8(email);
    for (const std::string& token : uploads) {
        encodable = encodable && IsUtf8(token);
    }
    if (!encodable) {
        LogError("Unable to encode ticket json.");
        finish(TicketRequestResult::failure());
        return;
    }
    using plat::json::Value;
    // The inner objects are built first and moved into the outer ones, ending in a body of the
    // form {"request": {...}} with the requester, the comment and its upload tokens inside.
    Value requester = Value::Object();
    requester.Set("name", Value::String(name));
    requester.Set("email", Value::String(email));
    Value list = Value::Array();
    for (std::string& token : uploads) {
        list.Append(Value::String(std::move(token)));
    }
    Value comment = Value::Object();
    comment.Set("body", Value::String(message));
    comment.Set("uploads", std::move(list));
    Value field = Value::Object();
    field.Set("id", Value::String(kTicketCustomFieldId));
    field.Set("value", Value::String(kTicketCustomFieldValue));
    Value request = Value::Object();
    request.Set("subject", Value::String(kTicketSubject));
    request.Set("requester", std::move(requester));
    request.Set("comment", std::move(comment));
    request.Set("custom_fields", std::move(field));
    Value body = Value::Object();
    body.Set("request", std::move(request));

    const std::string site = helpDeskSite();
    const std::string address = site + "/api/v2/requests.json";
    if (site.empty() || !MakesURL(address)) {
        LogError(" Bad url " + address);
        finish(TicketRequestResult::failure());
        return;
    }
    plat::NSURLRequest post(address, plat::NSURLRequestCachePolicy::UseProtocolCachePolicy, 60.0);
    post.setHTTPMethod("POST");
    post.setHTTPBody(plat::json::Write(body, 2));
    post.setValueForHTTPHeaderField("application/json", "Content-Type");
    clearHelpDeskCookies();
    // This goes through the shared session, not the upload session, so close does not cancel a
    // ticket once it is posted. Its completion can then still arrive after the close, and the
    // receiver has to expect that.
    std::shared_ptr<plat::NSURLSessionDataTask> task =
        plat::NSURLSession::sharedSession()->dataTaskWithRequest(
            post, [finish](const std::string& data, std::shared_ptr<plat::NSURLResponse> response,
                           std::optional<plat::NSError> error) {
                if (error) {
                    LogError(" " + error->localizedDescription);
                    LogError(error->localizedDescription);
                    finish(TicketRequestResult::failure());
                    return;
                }
                const auto* http = dynamic_cast<const plat::NSHTTPURLResponse*>(response.get());
                if (!http) {
                    LogError(" Invalid server response");
                    finish(TicketRequestResult::failure());
                    return;
                }
                if (http->statusCode() < 200 || http->statusCode() > 299) {
                    LogError(" Bad response " + ReplyFacts(http->statusCode(), data.size()));
                    finish(TicketRequestResult::failure());
                    return;
                }
                // Answered: without a usable identifier it is still a
                // request the desk took.
                if (data.empty() || !IsUtf8(data)) {
                    LogError(" Bad ticket response payload");
                    finish(TicketRequestResult::success());
                    return;
                }
                std::string why;
                const std::optional<plat::json::Value> reply = plat::json::Parse(data, &why);
                const plat::json::Value* request =
                    reply && reply->IsObject() ? reply->Find("request") : nullptr;
                const plat::json::Value* id =
                    request && request->IsObject() ? request->Find("id") : nullptr;
                // The reply's number is passed on as text: {"request":{"id":7}} gives "7". Unlike
                // an upload without a token, a ticket without an identifier still ends as success,
                // because reporting a failure would invite a second, duplicate ticket.
                if (id && id->IsInteger()) {
                    const std::string text = std::to_string(id->AsInteger());
                    Log("Ticket response Identifier: " + text);
                    finish(TicketRequestResult::success(text));
                    return;
                }
                LogError(" Bad response " + ReplyFacts(http->statusCode(), data.size()));
                finish(TicketRequestResult::success());
            });
    task->resume();
}

// The session and the list are taken over under the lock and dealt with after it, so callbacks
// that need the lock are not blocked by the cancelling or the deletions. The swap leaves an empty
// list, so a second call deletes nothing twice. A log collection still running sees the closed
// flag and removes its own archive.
void ZendeskTicketModel::close() {
    std::shared_ptr<plat::NSURLSession> session;
    std::vector<std::string> logs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        session = m_uploadSession;
        logs.swap(m_logsArchives);
    }
    if (session) {
        session->invalidateAndCancel();
    }
    RemoveFiles(logs);
}

}  // namespace app
