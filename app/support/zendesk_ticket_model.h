// The anonymous help-desk request behind the support request form: what
// the user typed, the files to attach (the helper's logs archive first),
// and the send. Sending packs the attachments into one zip archive,
// uploads it to the help-desk site's "/api/v2/uploads.json" and posts the
// request to "/api/v2/requests.json" with the upload's token; without
// attachments the request is posted at once. No account or credential is
// involved: the requester is named only in the request's body.
//
// The name, e-mail and message live in the model alone: they are never
// logged nor written to user defaults or files. The zip archive is deleted
// when a send ends, the logs archive the model collected when it is closed
// or released, or after a request was accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {
class NSImage;
class NSURLSession;
class NSURLSessionUploadTask;
class NSURLSessionDelegate;
}  // namespace plat

namespace app {

// The outcome of a send (and, inside the pipeline, of the upload, whose
// success carries the upload token).
class TicketRequestResult {
public:
    enum class Kind { success = 0, incorrectSize = 1, failure = 2 };

    // The ticket identifier (decimal text) when the reply carried one.
    static TicketRequestResult success(std::optional<std::string> identifier = std::nullopt) {
        return TicketRequestResult(Kind::success, std::move(identifier));
    }
    // The archive is above the limit, or its size could not be read.
    static TicketRequestResult incorrectSize() { return TicketRequestResult(Kind::incorrectSize); }
    // Nothing reached the help desk, or it refused.
    static TicketRequestResult failure() { return TicketRequestResult(Kind::failure); }

    Kind kind() const { return m_kind; }
    bool isSuccess() const { return m_kind == Kind::success; }
    // Only a success has one.
    const std::optional<std::string>& identifier() const { return m_identifier; }

    friend bool operator==(const TicketRequestResult&, const TicketRequestResult&) = default;

private:
    explicit TicketRequestResult(Kind kind, std::optional<std::string> identifier = std::nullopt)
        : m_kind(kind), m_identifier(std::move(identifier)) {}
    Kind m_kind;
    std::optional<std::string> m_identifier;
};

// The local part before the single "@", capitalised word by word ("jane
// doe@x" → "Jane Doe"); none without an "@" or with more than one.
std::optional<std::string> nameFromEmail(const std::string& email);
// Whether the whole text matches [A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,64}.
bool isValidTicketEmail(const std::string& email);

// Deletes every cookie of the shared cookie storage that a request to the
// help-desk site would carry.
void clearHelpDeskCookies();

// An attached file: its host path and its icon (null when there is none).
struct ZendeskTicketAttachment {
    std::string file;
    std::shared_ptr<plat::NSImage> icon;
};

// The archive of the logs and the files, and the limit it must keep.
inline constexpr uint64_t kTicketArchiveSizeLimit = 49'999'999;
inline constexpr char kTicketSubject[] = "The Veridan-Software bug report";
inline constexpr char kTicketCustomFieldId[] = "14500713698833";
inline constexpr char kTicketCustomFieldValue[] = "larkspan_family";

// One per open form, held by shared_ptr (the pipeline and the log
// collection hold it weakly until they start). The form calls it on the
// main thread; completions come on other threads (see each).
class ZendeskTicketModel : public std::enable_shared_from_this<ZendeskTicketModel> {
public:
    using ProgressHandler = std::function<void(double)>;
    using SendCompletion = std::function<void(TicketRequestResult)>;

    // With an e-mail: the name given, else the one the e-mail gives, and
    // not anonymous. Without one: anonymous, with the name given.
    static std::shared_ptr<ZendeskTicketModel> make(std::optional<std::string> name,
                                                    std::optional<std::string> email);
    ~ZendeskTicketModel();
    ZendeskTicketModel(const ZendeskTicketModel&) = delete;
    ZendeskTicketModel& operator=(const ZendeskTicketModel&) = delete;

    bool isAnonymous() const { return m_anonymous; }
    std::string name() const;
    void setName(std::string name);
    std::string message() const;
    void setMessage(std::string message);
    std::vector<ZendeskTicketAttachment> attachments() const;
    bool isLoading() const;
    bool isCollectingLogs() const;
    bool closed() const;
    // Told the upload's progress on the main thread.
    void setProgressHandler(ProgressHandler handler);
    // Bytes sent divided by the bytes to send.
    double progress() const;
    std::string email() const;
    // Also makes the name anew from the e-mail (empty when it gives none).
    void setEmail(std::string email);

    // An e-mail that matches, a name and a message, and neither the logs
    // collection nor a send running.
    bool canSend() const;
    bool hasAttachments() const;
    bool isValidEmail() const;

    // Appends the file unless it is listed already.
    void addAttachment(const std::string& file);
    // Nothing for an index outside the list.
    void removeAttachment(std::ptrdiff_t index);
    // Collects the helper's logs (collectSupportLogs) and attaches the
    // archive when it exists. The completion runs in every case, on the
    // collector's queue.
    void collectLogs(std::function<void()> completion);
    // Sends on a user-initiated global queue; does not check canSend. The
    // completion runs once, on the thread that ends the send (nothing when
    // the form was closed before the upload step reported).
    void send(SendCompletion completion);
    // Marks the model closed and cancels the upload in flight.
    void close();

    // The session of the archive upload: default configuration, delegate
    // calls on the main queue. Made on first use.
    std::shared_ptr<plat::NSURLSession> uploadSession();

    // The upload of the archive (a host path) to the help-desk site, not
    // yet resumed; null (with an error line) when the archive's name or the
    // address makes no URL. The completion gets success with the token, or
    // failure. Clears the help-desk cookies.
    std::shared_ptr<plat::NSURLSessionUploadTask> makeUploadTask(const std::string& archive,
                                                                 SendCompletion completion);
    // Posts the request with the model's message, name and e-mail and the
    // upload tokens through the shared session; the completion gets the
    // outcome on the session's queue.
    void postTicket(std::vector<std::string> uploads, SendCompletion completion);

private:
    class UploadDelegate;
    ZendeskTicketModel(std::optional<std::string> name, std::optional<std::string> email);

    void uploadSentBodyData(int64_t totalBytesSent, int64_t totalBytesExpected);
    void finishSend(const std::string& archive, TicketRequestResult result,
                    const SendCompletion& completion);
    void sendAttachments(std::vector<std::string> files, SendCompletion completion);
    void uploadArchive(const std::optional<std::string>& archive, SendCompletion completion);
    void uploaded(const std::string& archive, TicketRequestResult result,
                  SendCompletion completion);

    const bool m_anonymous;
    mutable std::mutex m_mutex;
    std::string m_name;
    std::string m_message;
    std::vector<ZendeskTicketAttachment> m_attachments;
    bool m_loading = false;
    bool m_collectingLogs = false;
    bool m_closed = false;
    ProgressHandler m_progressHandler;
    double m_progress = 0;
    std::string m_email;
    std::shared_ptr<plat::NSURLSession> m_uploadSession;
    // The logs archives this model collected (it deletes only those).
    std::vector<std::string> m_logsArchives;
};

}  // namespace app
