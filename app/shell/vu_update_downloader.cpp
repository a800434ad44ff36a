/*
 * A download goes through make(), start() and then the session's delegate calls, which arrive on
 * the main queue and reach the downloader through a weak pointer. didFinishDownloadingTo() judges
 * the answer and moves the file, leaving either m_refusal or the file's URL in the progress's user
 * information; didComplete() reads those two to choose the result. Each ending passes through
 * finish(), which takes the first result and ignores later ones. A link that is not https gets no
 * session and no task, so start() and cancelling then end the download themselves.
 */
#include "app/shell/vu_update_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QUrl>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "appkit/ns_bundle.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "mcom/uuid.h"

namespace app {

namespace {

// The session's calls, passed on to the downloader while it lives; the
// session holds this object, not the downloader, so neither keeps the
// other alive.
class DownloadDelegate : public plat::NSURLSessionDelegate {
public:
    explicit DownloadDelegate(std::weak_ptr<VUUpdateDownloader> owner)
        : m_owner(std::move(owner)) {}

    void downloadTaskDidWriteData(plat::NSURLSession&, plat::NSURLSessionDownloadTask&, int64_t,
                                  int64_t totalWritten, int64_t totalExpected) override {
        if (auto owner = m_owner.lock()) {
            owner->didWriteData(totalWritten, totalExpected);
        }
    }
    void downloadTaskDidFinishDownloadingToURL(plat::NSURLSession&,
                                               plat::NSURLSessionDownloadTask& task,
                                               const std::string& location) override {
        if (auto owner = m_owner.lock()) {
            owner->didFinishDownloadingTo(location, task.response());
        }
    }
    void taskDidCompleteWithError(plat::NSURLSession&, plat::NSURLSessionTask&,
                                  const std::optional<plat::NSError>& error) override {
        // The locked pointer keeps the downloader alive until didComplete() has returned, even
        // though finish() drops the downloader's hold on itself in the middle of that call.
        if (auto owner = m_owner.lock()) {
            owner->didComplete(error);
        }
    }

private:
    std::weak_ptr<VUUpdateDownloader> m_owner;
};

// NSTemporaryDirectory(): the user's temporary folder, with its closing
// "/"; empty when the machine has none (the download then fails rather
// than land somewhere else).
std::string TemporaryDirectory() {
    char folder[PATH_MAX];
    // confstr returns 0 on failure, so the buffer is read only after it was filled.
    if (plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, folder, sizeof folder) == 0) {
        return {};
    }
    return folder;
}

plat::NSError DownloadError(int64_t code, const std::string& text) {
    return plat::NSError{plat::NSURLErrorDomain, code, text};
}

// Copies `from` into a new file `to` (never over an existing entry), synced;
// on failure nothing is left at `to` and errno tells why.
bool CopyIntoNewFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return false;
    }
    // O_EXCL makes an existing entry, a symbolic link included, fail with EEXIST; mode 0600 keeps
    // the package private to the user.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        // close() may change errno, so the reason for the failed open is kept across it.
        int err = errno;
        ::close(in);
        errno = err;
        return false;
    }
    int err = 0;
    char buffer[65536];
    while (err == 0) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // An interrupted read leaves err at 0 and is tried again; any other error ends the
            // loop through its condition.
            err = errno == EINTR ? 0 : errno;
            continue;
        }
        // write() may take less than it was given: if 40000 of 65536 bytes go out, the next turn
        // writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n && err == 0;) {
            ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                err = errno == EINTR ? 0 : errno;
            } else {
                done += w;
            }
        }
    }
    if (err == 0 && ::fsync(out) != 0) {
        err = errno;
    }
    // A failed close counts as a failed copy, but does not hide an earlier error.
    if (::close(out) != 0 && err == 0) {
        err = errno;
    }
    ::close(in);
    if (err != 0) {
        ::unlink(to.c_str());
        // Restored after the clean-up calls, since the caller builds its message from errno.
        errno = err;
        return false;
    }
    return true;
}

// Moves the session's file to `to`: a rename where both are on one file
// system, else a copy. Nothing that already exists at `to` is replaced.
bool MoveIntoNewFile(const std::string& from, const std::string& to) {
    // link() fails when `to` exists, where rename() would replace it; removing the old name
    // afterwards completes the move.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    // A taken name is final. Other failures, such as two different file systems, go on to the
    // copy.
    if (errno == EEXIST) {
        return false;
    }
    if (!CopyIntoNewFile(from, to)) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool IsHttpsLink(const std::string& link) {
    // The scheme as a URL parser reads it: letters before the first ":".
    auto colon = link.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string scheme = link.substr(0, colon);
    for (char& c : scheme) {
        // The cast matters because tolower() is undefined for negative char values other than EOF.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme == "https" && link.compare(colon, 3, "://") == 0;
}

}  // namespace

std::string VUUpdateDownloadResult::filePath() const {
    if (fileURL.empty()) {
        return {};
    }
    return QUrl(QString::fromStdString(fileURL)).toLocalFile().toStdString();
}

std::shared_ptr<VUUpdateDownloader> VUUpdateDownloader::make(const VUUpdateItem& item) {
    std::shared_ptr<VUUpdateDownloader> downloader(new VUUpdateDownloader(item));
    // The handler is stored in the downloader's own progress, so a strong pointer in it would keep
    // the downloader alive for good.
    std::weak_ptr<VUUpdateDownloader> weak = downloader;
    // May be called on any thread: only queues the cancel.
    downloader->m_progress.setCancellationHandler([weak] {
        plat::dispatch_async(plat::dispatch_get_main_queue(), [weak] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (self->m_task) {
                // The result is not set here: the cancelled task reports NSURLErrorCancelled,
                // which didComplete() turns into Kind::cancel.
                self->m_task->cancel();
            } else {
                // Nothing to fetch (a refused link): the download ends here.
                self->finish({VUUpdateDownloadResult::Kind::cancel, {}, {}});
            }
        });
    });
    // For a refused link m_task stays null, and that is what start() and the cancellation handler
    // test.
    if (IsHttpsLink(item.downloadURLText())) {
        downloader->m_session = plat::NSURLSession::sessionWithConfiguration(
            plat::NSURLSessionConfiguration::ephemeralSessionConfiguration(),
            std::make_shared<DownloadDelegate>(weak), plat::dispatch_get_main_queue());
        downloader->m_task = downloader->m_session->downloadTaskWithRequest(
            plat::NSURLRequest(item.downloadURLText()));
    }
    // A deliberate cycle that finish() breaks; until then the caller may drop its pointer.
    downloader->m_retainHolder = downloader;
    return downloader;
}

VUUpdateDownloader::VUUpdateDownloader(const VUUpdateItem& item) : m_item(item) {
    m_progress.setKind(plat::NSProgressKindFile);
    m_progress.setUserInfoObject(plat::NSProgressFileOperationKindKey,
                                 plat::NSProgressFileOperationKindDownloading);
    m_progress.setCancellable(true);
}

VUUpdateDownloader::~VUUpdateDownloader() {
    if (m_session) {
        m_session->invalidateAndCancel();
    }
}

void VUUpdateDownloader::start() {
    // m_finished is tested too, because a refused link can be cancelled before it was ever
    // started.
    if (m_started || m_finished) {
        return;
    }
    m_started = true;
    if (m_task) {
        m_task->resume();
        return;
    }
    // Only https is fetched: a package that came in the clear could have
    // been changed on the way.
    auto self = shared_from_this();
    // Queued rather than called directly, so the completion does not run inside start(). If a
    // cancel finishes first, this result is ignored.
    plat::dispatch_async(plat::dispatch_get_main_queue(), [self] {
        self->finish({VUUpdateDownloadResult::Kind::error,
                      DownloadError(
                          plat::NSURLErrorUnsupportedURL,
                          plat::NSLocalizedString("The update can only be downloaded over a secure "
                                                  "(https) connection.")),
                      {}});
    });
}

void VUUpdateDownloader::didWriteData(int64_t totalBytesWritten, int64_t totalBytesExpected) {
    // The first nonzero total stays: once it is -1 for an unknown length, later reports change
    // just the completed count.
    if (m_progress.totalUnitCount() == 0) {
        m_progress.setTotalUnitCount(totalBytesExpected);
    }
    m_progress.setCompletedUnitCount(totalBytesWritten);
}

void VUUpdateDownloader::didFinishDownloadingTo(
    const std::string& location, const std::shared_ptr<plat::NSURLResponse>& response) {
    // An error page is no package.
    auto* http = dynamic_cast<plat::NSHTTPURLResponse*>(response.get());
    // An answer that is not HTTP has no status to judge and is refused as well, with 0 in the
    // message.
    if (http == nullptr || http->statusCode() < 200 || http->statusCode() > 299) {
        int status = http != nullptr ? http->statusCode() : 0;
        // Only noted here: the session still calls didComplete(), without an error of its own, and
        // that call reports the refusal.
        m_refusal =
            DownloadError(plat::NSURLErrorBadServerResponse,
                          plat::NSLocalizedString("The update server answered with an error") +
                              " (" + std::to_string(status) + " " +
                              plat::NSHTTPURLResponse::localizedStringForStatusCode(status) + ").");
        return;
    }
    const std::string folder = TemporaryDirectory();
    const std::string destination = folder + mcom::Uuid::Generate().ToString();
    // The move has to be done before this call returns, because the session does not keep its file
    // after that.
    if (folder.empty() || !MoveIntoNewFile(location, destination)) {
        m_refusal = DownloadError(plat::NSURLErrorCannotWriteToFile,
                                  plat::NSLocalizedString("The downloaded update could not be "
                                                          "saved: ") +
                                      std::strerror(errno) + ".");
        return;
    }
    // This entry is also how didComplete() knows that a file was saved.
    m_progress.setUserInfoObject(
        kVUUpdateDownloadURLKey,
        QUrl::fromLocalFile(QString::fromStdString(destination)).toString().toStdString());
}

// The order of the tests sets the precedence: a cancel, then the session's error, then a refusal,
// then a missing file. The kind starts as error, so those branches fill in just the error. After a
// 404, for example, `error` is empty, m_refusal is set and the result is an error.
void VUUpdateDownloader::didComplete(const std::optional<plat::NSError>& error) {
    VUUpdateDownloadResult result;
    auto url = m_progress.userInfoObject(kVUUpdateDownloadURLKey);
    if (error && error->domain == plat::NSURLErrorDomain &&
        error->code == plat::NSURLErrorCancelled) {
        result.kind = VUUpdateDownloadResult::Kind::cancel;
    } else if (error) {
        result.error = *error;
    } else if (m_refusal) {
        result.error = *m_refusal;
    } else if (!url) {
        result.error = DownloadError(plat::NSURLErrorCannotWriteToFile,
                                     plat::NSLocalizedString("The update was not downloaded."));
    } else {
        result.kind = VUUpdateDownloadResult::Kind::success;
        result.fileURL = *url;
    }
    // A file may already have been moved when the transfer ends in a cancel or an error; the key
    // goes with it so that the progress names no deleted file.
    if (result.kind != VUUpdateDownloadResult::Kind::success && url) {
        // Never leave a file behind that nobody was told of.
        ::unlink(QUrl(QString::fromStdString(*url)).toLocalFile().toStdString().c_str());
        m_progress.removeUserInfoObject(kVUUpdateDownloadURLKey);
    }
    finish(std::move(result));
}

void VUUpdateDownloader::finish(VUUpdateDownloadResult result) {
    if (m_finished) {
        return;
    }
    // Set before the completion runs, so that a cancel or start() from inside it cannot report a
    // second time.
    m_finished = true;
    if (m_completion) {
        m_completion(result);
    }
    m_progress.setCancellable(false);
    // A session holds its delegate until it is invalidated; this releases it once the tasks are
    // done.
    if (m_session) {
        m_session->finishTasksAndInvalidate();
    }
    // Last: this may end the downloader.
    auto keep = std::move(m_retainHolder);
}

}  // namespace app
