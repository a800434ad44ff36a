// The download of one offered update's package into a fresh file of the
// temporary folder, reported through a progress object (kind file,
// operation downloading; totals in bytes, -1 when the server names no
// length) that a progress sheet can follow.
//
// Only an https link is fetched, and only an answer with a status of
// 200-299 counts: anything else ends in `error` and leaves no file, so a
// server's error page never becomes the package. The session is
// ephemeral: nothing of the transfer is kept on disk.
//
// Main thread only; every callback runs on the main queue. A downloader is
// used once and keeps itself alive from make() until its completion has
// run: once made, it is started or cancelled (through its progress).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/service/update_model.h"
#include "appkit/ns_object.h"
#include "appkit/ns_progress.h"
#include "appkit/ns_url_session.h"

namespace app {

struct VUUpdateDownloadResult {
    enum class Kind { error, success, cancel };
    Kind kind = Kind::error;
    // Set for `error`.
    plat::NSError error;
    // Set for `success`: the package's file URL ("file:///tmp/…").
    std::string fileURL;

    // The local path of fileURL (empty when there is none).
    std::string filePath() const;
};

// The progress object's user-information key of the finished file's URL.
inline constexpr char kVUUpdateDownloadURLKey[] = "url";

class VUUpdateDownloader : public plat::NSObject,
                           public plat::NSProgressReporting,
                           public std::enable_shared_from_this<VUUpdateDownloader> {
public:
    using CompletionHandler = std::function<void(const VUUpdateDownloadResult&)>;

    // Everything set up, nothing fetched yet.
    static std::shared_ptr<VUUpdateDownloader> make(const VUUpdateItem& item);
    ~VUUpdateDownloader() override;

    const VUUpdateItem& updateItem() const { return m_item; }
    plat::NSProgress* progress() override { return &m_progress; }
    // Called once when the download ends; set it before start().
    void setCompletionHandler(CompletionHandler handler) { m_completion = std::move(handler); }
    const CompletionHandler& completionHandler() const { return m_completion; }
    // Starts the transfer; later calls do nothing.
    void start();

    // The session's calls (public for the session's delegate object).
    void didWriteData(int64_t totalBytesWritten, int64_t totalBytesExpected);
    void didFinishDownloadingTo(const std::string& location,
                                const std::shared_ptr<plat::NSURLResponse>& response);
    void didComplete(const std::optional<plat::NSError>& error);

private:
    explicit VUUpdateDownloader(const VUUpdateItem& item);
    void finish(VUUpdateDownloadResult result);

    VUUpdateItem m_item;
    plat::NSProgress m_progress;
    CompletionHandler m_completion;
    std::shared_ptr<plat::NSURLSession> m_session;
    std::shared_ptr<plat::NSURLSessionDownloadTask> m_task;
    std::shared_ptr<VUUpdateDownloader> m_retainHolder;
    // Why the finished file was refused, when it was.
    std::optional<plat::NSError> m_refusal;
    bool m_started = false;
    bool m_finished = false;
};

}  // namespace app
