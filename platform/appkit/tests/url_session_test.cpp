// The URL session against a local https server (python3, with a CA and
// certificates that openssl makes for the run).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "appkit/ns_url_session.h"
#include "syslog/syslog.h"
#include "testing/eventually.h"
#include "testing/tools.h"

extern char** environ;

namespace {

using plat::NSError;
using plat::NSHTTPCookie;
using plat::NSHTTPCookieStorage;
using plat::NSHTTPURLResponse;
using plat::NSURLRequest;
using plat::NSURLResponse;
using plat::NSURLSession;
using plat::NSURLSessionConfiguration;
using plat::NSURLSessionDelegate;
using plat::NSURLSessionDownloadTask;
using plat::NSURLSessionTask;
using plat::testing::Quote;
using plat::testing::RunShell;

// Qt delivers the network thread's events only while an application
// object exists.
class QtEnvironment : public ::testing::Environment {
public:
    // QCoreApplication keeps references to argc and argv for as long as it lives, so they are
    // static rather than locals of this method.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "url_session_test";
        static char* argv[] = {name, nullptr};
        m_app = new QCoreApplication(argc, argv);
    }
    // Environments are torn down after the last test, so the application object outlives every
    // suite in this program.
    void TearDown() override { delete m_app; }

private:
    QCoreApplication* m_app = nullptr;
};

// The variable exists only to make the registration run during static initialisation, before the
// tests start. GoogleTest owns the environment and deletes it.
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// What one task ended with.
struct Outcome {
    std::string data;
    std::shared_ptr<NSURLResponse> response;
    std::optional<NSError> error;
    // A count rather than a flag, so that a completion that runs twice can be noticed.
    int calls = 0;
    // Filled in by the data completion only.
    std::thread::id thread;
    // Read inside the download completion, because the file is removed once that has returned.
    std::string fileContent;
    bool fileExisted = false;
    std::string location;
};

// Turns an asynchronous completion into a blocking call: data() or download() makes the handler,
// wait() sleeps until it has run. The handlers keep a bare pointer to this object, so it must live
// until the task has ended. Use one per task: the count is never reset, so a later wait() returns
// at once with the outcome as it then stands.
class Waiter {
public:
    plat::NSURLSessionDataCompletion data() {
        return [this](const std::string& data, std::shared_ptr<NSURLResponse> response,
                      std::optional<NSError> error) {
            std::lock_guard lock(m_mutex);
            m_outcome.data = data;
            m_outcome.response = std::move(response);
            m_outcome.error = std::move(error);
            m_outcome.thread = std::this_thread::get_id();
            ++m_outcome.calls;
            m_cv.notify_all();
        };
    }
    plat::NSURLSessionDownloadCompletion download() {
        return [this](const std::string& location, std::shared_ptr<NSURLResponse> response,
                      std::optional<NSError> error) {
            std::lock_guard lock(m_mutex);
            m_outcome.location = location;
            // A failed download passes an empty location, in which case the file system is not
            // touched.
            m_outcome.fileExisted = !location.empty() && access(location.c_str(), F_OK) == 0;
            m_outcome.fileContent = location.empty() ? "" : plat::testing::ReadFile(location);
            m_outcome.response = std::move(response);
            m_outcome.error = std::move(error);
            ++m_outcome.calls;
            m_cv.notify_all();
        };
    }
    // The outcome once the completion ran (a failed test when it did not
    // within 30 s).
    Outcome wait() {
        // Returns a copy made under the lock. On a timeout that is the default outcome, with zero
        // calls and no error, so a caller's ASSERT_FALSE on the error alone would pass; the failed
        // EXPECT below is what marks the test.
        std::unique_lock lock(m_mutex);
        bool done =
            m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_outcome.calls > 0; });
        EXPECT_TRUE(done) << "the task did not complete";
        return m_outcome;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Outcome m_outcome;
};

// Gives -1 when there is no response or it is not an HTTP one, a value no real status can have.
int StatusOf(const Outcome& o) {
    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(o.response);
    return http ? http->statusCode() : -1;
}

// Starts a program found through PATH and returns its pid, or -1 on failure. args must hold at
// least the program name. The pointers in argv refer to the strings in args, which outlive the
// call, and the list must end with a null pointer.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// One directory and two servers serve the whole suite. A failed preparation is only noted in
// s_ready and s_why; SetUp then reports it for each test.
class UrlSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new plat::testing::TempDir();
        const std::string d = s_dir->path();
        // Two CAs: the machine trusts the first; the second signs the
        // certificate of the server nobody should trust.
        std::string script =
            "set -e; cd " + Quote(d) +
            "; printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            "; for ca in ca rogue; do"
            "   openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=$ca-test-authority"
            "     -keyout $ca.key -out $ca.pem 2>/dev/null;"
            "   openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout $ca-server.key"
            "     -out $ca-server.csr 2>/dev/null;"
            "   openssl x509 -req -in $ca-server.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial"
            "     -days 2 -extfile san.ext -out $ca-server.pem 2>/dev/null;"
            " done"
            "; mkdir -p mac/root/Library/Keychains mac/run"
            "; cp ca.pem mac/root/Library/Keychains/trusted.pem";
        std::string output;
        s_ready = RunShell(script, &output) == 0;
        if (!s_ready) {
            s_why = "openssl could not make the certificates: " + output;
            return;
        }
        // Must be set before the first request, as this is how the sessions find the keychain
        // folder with trusted.pem.
        setenv("SIMMAC_ROOT", (d + "/mac").c_str(), 1);
        const std::string server = std::string(ORV_TEST_SRCDIR) + "/tests/url_session_server.py";
        s_pid = Spawn({"python3", server, d + "/ca-server.pem", d + "/ca-server.key", d + "/port"});
        s_roguePid = Spawn({"python3", server, d + "/rogue-server.pem", d + "/rogue-server.key",
                            d + "/rogue-port"});
        // Each server makes its port file once it has a port, so the files double as the sign that
        // both are up. If just one starts, the suite is not ready, but teardown still ends the one
        // that runs.
        s_ready = s_pid > 0 && s_roguePid > 0 && plat::testing::Eventually([&] {
                      return access((d + "/port").c_str(), F_OK) == 0 &&
                             access((d + "/rogue-port").c_str(), F_OK) == 0;
                  });
        if (!s_ready) {
            s_why = "the python3 https server did not start";
            return;
        }
        s_port = plat::testing::ReadFile(d + "/port");
        s_roguePort = plat::testing::ReadFile(d + "/rogue-port");
    }

    static void TearDownTestSuite() {
        // The check for a positive pid matters: kill with -1 would signal every process this user
        // may signal. Waiting reaps each server, and both have ended before the directory object
        // is deleted.
        for (pid_t pid : {s_pid, s_roguePid}) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override {
        if (!s_ready) {
            ORV_TOOL_MISSING(s_why);
        }
        // The shared cookie store lasts as long as the process, so a cookie from one test would
        // otherwise go out with the requests of the next and upset the counts there.
        NSHTTPCookieStorage::sharedHTTPCookieStorage()->clearCookies();
    }

    static std::string url(const std::string& path) { return "https://127.0.0.1:" + s_port + path; }
    static std::string dir() { return s_dir->path(); }

    // Starts a data task and blocks until it has ended. This works only for sessions whose
    // completions run on another thread; one bound to the main queue would wait for the very
    // thread that is blocked here.
    static Outcome get(const std::shared_ptr<NSURLSession>& session, const std::string& address) {
        Waiter w;
        session->dataTaskWithURL(address, w.data())->resume();
        return w.wait();
    }

    // Static, because the suite-wide setup and teardown run without a fixture object and
    // GoogleTest makes a new object for each test.
    static inline plat::testing::TempDir* s_dir = nullptr;
    static inline bool s_ready = false;
    static inline std::string s_why;
    static inline pid_t s_pid = -1;
    static inline pid_t s_roguePid = -1;
    static inline std::string s_port;
    static inline std::string s_roguePort;
};

// Records every delegate call, in order, on the delegate queue.
class Recorder : public NSURLSessionDelegate {
public:
    struct Step {
        // Bytes of this call, the running sum, and the full size, which is -1 when unknown. Two
        // calls of 100 and 50 bytes for a body of 150 give {100, 100, 150} and {50, 150, 150}.
        int64_t step, total, expected;
    };
    // Guards the recorded fields, which the delegate queue writes while the test reads. It is not
    // recursive, so completed() must not be called while holding it.
    std::mutex mutex;
    std::vector<Step> sent;
    std::vector<Step> written;
    std::string received;
    std::string finishedContent;
    std::string finishedLocation;
    std::vector<std::optional<NSError>> completions;
    int invalidations = 0;
    // Set it before the task is resumed; it is then read on the delegate queue.
    std::function<void(NSURLSessionTask&)> onFirstWrite;

    void taskDidSendBodyData(NSURLSession&, NSURLSessionTask&, int64_t step, int64_t total,
                             int64_t expected) override {
        std::lock_guard lock(mutex);
        sent.push_back({step, total, expected});
    }
    void dataTaskDidReceiveData(NSURLSession&, plat::NSURLSessionDataTask&,
                                const std::string& data) override {
        std::lock_guard lock(mutex);
        received += data;
    }
    void downloadTaskDidWriteData(NSURLSession&, NSURLSessionDownloadTask& task, int64_t step,
                                  int64_t total, int64_t expected) override {
        // The callback is copied under the lock but called after its release. It may cancel the
        // task, and a delegate method entered from there would need the same mutex.
        std::function<void(NSURLSessionTask&)> first;
        {
            std::lock_guard lock(mutex);
            written.push_back({step, total, expected});
            if (written.size() == 1)
                first = onFirstWrite;
        }
        if (first)
            first(task);
    }
    void downloadTaskDidFinishDownloadingToURL(NSURLSession&, NSURLSessionDownloadTask&,
                                               const std::string& location) override {
        std::lock_guard lock(mutex);
        finishedLocation = location;
        // The file exists only during this call, so its content has to be taken now.
        finishedContent = plat::testing::ReadFile(location);
    }
    void taskDidCompleteWithError(NSURLSession&, NSURLSessionTask&,
                                  const std::optional<NSError>& error) override {
        std::lock_guard lock(mutex);
        // Success is stored as an empty optional, so the size counts every ended task, failed or
        // not.
        completions.push_back(error);
    }
    void sessionDidBecomeInvalidWithError(NSURLSession&, const std::optional<NSError>&) override {
        std::lock_guard lock(mutex);
        ++invalidations;
    }
    size_t completed() {
        std::lock_guard lock(mutex);
        return completions.size();
    }
};

// Byte i has the value i mod 256: byte 255 is 0xFF and byte 256 is 0 again. The data thus holds
// zero bytes, line breaks and high bytes, which text handling would damage. The server answers
// /big and /nolength with the same pattern, so both sides can be compared without a shared file.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 256);
    return s;
}

TEST_F(UrlSessionTest, GetAnswersBodyStatusAndHeadersOffTheCallersThread) {
    Outcome o = get(NSURLSession::sharedSession(), url("/hello"));
    // The streamed message is evaluated only if the assertion fails, which is just when the error
    // has a value. The same form is used throughout.
    ASSERT_FALSE(o.error) << o.error->localizedDescription;
    EXPECT_EQ(o.data, "hello world");
    ASSERT_EQ(StatusOf(o), 200);
    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(o.response);
    EXPECT_EQ(http->valueForHTTPHeaderField("x-test"), "yes");
    EXPECT_EQ(http->MIMEType(), "text/plain");
    // The length of "hello world".
    EXPECT_EQ(http->expectedContentLength(), 11);
    EXPECT_EQ(o.calls, 1);
    // The completion ran on another thread; otherwise get(), which blocks this one, could never
    // return.
    EXPECT_NE(o.thread, std::this_thread::get_id());
}

// A download's calls, in order, on the main queue when that is the
// delegate queue (as the update download's session has it).
TEST_F(UrlSessionTest, DelegateCallsRunInOrderOnTheGivenQueue) {
    // Needs no lock, since its calls are expected on the thread that also reads it; offMain notes
    // any that are not.
    class MainRecorder : public NSURLSessionDelegate {
    public:
        std::vector<std::string> calls;
        bool offMain = false;
        void note(const char* call) {
            offMain = offMain || std::this_thread::get_id() != m_main;
            // Repeats in a row are folded, as the number of writes depends on the transfer. Write,
            // write, finish, complete becomes three entries, while a write after the finish would
            // show up as a further one.
            if (calls.empty() || calls.back() != call)
                calls.push_back(call);
        }
        void downloadTaskDidWriteData(NSURLSession&, NSURLSessionDownloadTask&, int64_t, int64_t,
                                      int64_t) override {
            note("write");
        }
        void downloadTaskDidFinishDownloadingToURL(NSURLSession&, NSURLSessionDownloadTask&,
                                                   const std::string&) override {
            note("finish");
        }
        void taskDidCompleteWithError(NSURLSession&, NSURLSessionTask&,
                                      const std::optional<NSError>&) override {
            note("complete");
        }

    private:
        // Taken at construction, so the recorder has to be created on the main thread.
        std::thread::id m_main = std::this_thread::get_id();
    };
    auto recorder = std::make_shared<MainRecorder>();
    auto session = NSURLSession::sessionWithConfiguration(
        NSURLSessionConfiguration::ephemeralSessionConfiguration(), recorder,
        plat::dispatch_get_main_queue());
    session->downloadTaskWithURL(url("/big/1000000"))->resume();
    // This thread must run the main queue itself. A blocking Waiter would keep the delegate calls
    // from ever being made.
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil(
        [&] { return !recorder->calls.empty() && recorder->calls.back() == "complete"; },
        std::chrono::seconds(30)));
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"write", "finish", "complete"}));
    EXPECT_FALSE(recorder->offMain);
    session->finishTasksAndInvalidate();
}

TEST_F(UrlSessionTest, HttpErrorStatusesAreAnswersNotErrors) {
    auto session = NSURLSession::ephemeralSession();
    // The error is for requests that got no proper answer; a status such as 404 or 503 arrives as
    // a response with its body.
    for (int code : {201, 204, 301, 404, 500, 503}) {
        SCOPED_TRACE(code);
        // A 301 without Location is an answer as well (Qt keeps its body).
        Outcome o = get(session, url("/status/" + std::to_string(code)));
        ASSERT_FALSE(o.error) << o.error->localizedDescription;
        EXPECT_EQ(StatusOf(o), code);
        if (code != 301) {
            // A 204 has no body by the rules of HTTP. For the others the server sends the number
            // back, for example "status 404".
            EXPECT_EQ(o.data, code == 204 ? "" : "status " + std::to_string(code));
        }
    }
}

TEST_F(UrlSessionTest, PostSendsBodyMethodAndHeaders) {
    struct Case {
        const char* method;
        std::string body;
        const char* type;
    };
    // The second body spans 100000 bytes with zero bytes among them, so it shows a body cut short
    // at the first zero. The last two cases cover an empty body with and without a content type.
    const Case cases[] = {
        {"POST", "{\"a\": 1}", "application/json"},
        {"PUT", Pattern(100000), "application/octet-stream"},
        {"POST", "", "text/plain"},
        {"DELETE", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        NSURLRequest request(url("/echo"));
        request.setHTTPMethod(c.method);
        request.setHTTPBody(c.body);
        request.setValueForHTTPHeaderField(c.type, "Content-Type");
        Waiter w;
        NSURLSession::sharedSession()->dataTaskWithRequest(request, w.data())->resume();
        Outcome o = w.wait();
        ASSERT_FALSE(o.error) << o.error->localizedDescription;
        auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(o.response);
        ASSERT_TRUE(http);
        EXPECT_EQ(http->valueForHTTPHeaderField("X-Method"), c.method);
        // The server returns the type it received. For DELETE an empty one is set and expected, so
        // no default may be filled in on the way.
        EXPECT_EQ(http->valueForHTTPHeaderField("X-Content-Type"), c.type);
        EXPECT_EQ(o.data, c.body);
    }
}

TEST_F(UrlSessionTest, UploadFromFileAndDataReportsProgressToTheEnd) {
    // 3145745 bytes: large enough for several progress calls, and the odd 17 keep it from being a
    // whole number of power-of-two blocks.
    const std::string body = Pattern(3 * 1024 * 1024 + 17);
    const std::string file = dir() + "/upload.bin";
    ASSERT_TRUE(plat::testing::WriteFile(file, body));
    std::string sha;
    // Reduces the tool's output to the bare hash. The server answers with the size, a space and
    // the hash of what it received, so one comparison covers length and content.
    ASSERT_EQ(RunShell("sha256sum " + Quote(file) + " | cut -d' ' -f1 | tr -d '\\n'", &sha), 0);
    const std::string expected = std::to_string(body.size()) + " " + sha;

    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "from a file" : "from data");
        auto recorder = std::make_shared<Recorder>();
        auto session = NSURLSession::sessionWithConfiguration(
            NSURLSessionConfiguration::defaultSessionConfiguration(), recorder);
        NSURLRequest request(url("/upload"));
        request.setHTTPMethod("POST");
        request.setValueForHTTPHeaderField("application/zip", "Content-Type");
        Waiter w;
        auto task = fromFile ? session->uploadTaskWithRequestFromFile(request, file, w.data())
                             : session->uploadTaskWithRequestFromData(request, body, w.data());
        task->resume();
        Outcome o = w.wait();
        ASSERT_FALSE(o.error) << o.error->localizedDescription;
        EXPECT_EQ(o.data, expected);
        std::lock_guard lock(recorder->mutex);
        ASSERT_FALSE(recorder->sent.empty());
        int64_t sum = 0;
        int64_t last = 0;
        for (const auto& s : recorder->sent) {
            EXPECT_GT(s.step, 0);
            // Totals must grow strictly and, checked after the loop, the steps must add up to the
            // last total. Together with the size this rules out repeated, missing and empty steps.
            EXPECT_GT(s.total, last);
            EXPECT_EQ(s.expected, static_cast<int64_t>(body.size()));
            sum += s.step;
            last = s.total;
        }
        EXPECT_EQ(last, static_cast<int64_t>(body.size()));
        EXPECT_EQ(sum, last);
        // A completion handler takes the place of the complete call.
        EXPECT_TRUE(recorder->completions.empty());
        // The task's own counter must agree with what the delegate was told.
        EXPECT_EQ(task->countOfBytesSent(), static_cast<int64_t>(body.size()));
        session->finishTasksAndInvalidate();
    }
}

TEST_F(UrlSessionTest, UploadOfAMissingFileFailsWithoutARequest) {
    Waiter w;
    NSURLRequest request(url("/upload"));
    request.setHTTPMethod("POST");
    NSURLSession::sharedSession()
        ->uploadTaskWithRequestFromFile(request, dir() + "/no-such-file", w.data())
        ->resume();
    Outcome o = w.wait();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, plat::NSURLErrorFileDoesNotExist);
    // No response object means that the failure came before the server could answer.
    EXPECT_FALSE(o.response);
}

TEST_F(UrlSessionTest, DownloadWritesAFileThatGoesAfterTheDelegateCall) {
    struct Case {
        std::string path;
        size_t size;
        int64_t expected;
    };
    const Case cases[] = {
        {"/big/2500000", 2500000, 2500000},
        // Without Content-Length the total stays unknown.
        {"/nolength/300000", 300000, -1},
        {"/big/0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto recorder = std::make_shared<Recorder>();
        auto session = NSURLSession::sessionWithConfiguration(
            NSURLSessionConfiguration::ephemeralSessionConfiguration(), recorder);
        session->downloadTaskWithURL(url(c.path))->resume();
        // completed() takes the recorder's lock itself, so the lock below is taken only after the
        // wait.
        ASSERT_TRUE(plat::testing::Eventually([&] { return recorder->completed() == 1; }));
        std::lock_guard lock(recorder->mutex);
        EXPECT_FALSE(recorder->completions[0]) << recorder->completions[0]->localizedDescription;
        // The content was saved during the delegate call. By the time the task is complete the
        // file itself must be gone, as the next check shows.
        EXPECT_EQ(recorder->finishedContent, Pattern(c.size));
        EXPECT_EQ(access(recorder->finishedLocation.c_str(), F_OK), -1) << "left behind";
        int64_t last = 0;
        for (const auto& s : recorder->written) {
            EXPECT_EQ(s.expected, c.expected);
            // Each total continues from the one before. For the 300000 bytes without a length this
            // still holds, while the expected size stays at -1 in every call.
            EXPECT_EQ(s.total, last + s.step);
            last = s.total;
        }
        EXPECT_EQ(last, static_cast<int64_t>(c.size));
        // An empty download may finish without a single write call; the sum above then holds with
        // zero.
        if (c.size > 0) {
            EXPECT_FALSE(recorder->written.empty());
        }
        session->finishTasksAndInvalidate();
    }
}

TEST_F(UrlSessionTest, DownloadCompletionGetsTheFileWhileItRuns) {
    Waiter w;
    NSURLSession::sharedSession()->downloadTaskWithURL(url("/big/70000"), w.download())->resume();
    Outcome o = w.wait();
    ASSERT_FALSE(o.error) << o.error->localizedDescription;
    EXPECT_TRUE(o.fileExisted);
    EXPECT_EQ(o.fileContent, Pattern(70000));
    // Polled, because the completion wakes this thread before it returns, and the file goes only
    // after that.
    EXPECT_TRUE(plat::testing::Eventually([&] { return access(o.location.c_str(), F_OK) == -1; },
                                          std::chrono::seconds(5)));
    EXPECT_EQ(StatusOf(o), 200);
}

TEST_F(UrlSessionTest, CutTransferFailsAndLeavesNoFile) {
    Waiter data;
    NSURLSession::sharedSession()->dataTaskWithURL(url("/cut/50000"), data.data())->resume();
    Outcome o = data.wait();
    ASSERT_TRUE(o.error);
    // The answer breaks off before its end, so the bytes that did arrive must not pass for a
    // complete body.
    EXPECT_EQ(o.error->code, plat::NSURLErrorNetworkConnectionLost);

    const std::string tmp = dir() + "/cut-tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // Points temporary files at a fresh directory, so that whatever the download leaves behind can
    // be found. It has to be in place before the task starts.
    plat::testing::ScopedEnv tmpdir("TMPDIR", tmp);
    Waiter file;
    NSURLSession::sharedSession()
        ->downloadTaskWithURL(url("/cut/50000"), file.download())
        ->resume();
    Outcome d = file.wait();
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->code, plat::NSURLErrorNetworkConnectionLost);
    EXPECT_TRUE(d.location.empty());
    // rmdir succeeds only on an empty directory, so this cleans up and checks for leftovers at
    // once.
    EXPECT_EQ(rmdir(tmp.c_str()), 0) << "the partial download was left in " << tmp;
}

TEST_F(UrlSessionTest, CancelEndsOnceWithCancelled) {
    // Mid-transfer: the server has sent its first bytes and stalls.
    auto recorder = std::make_shared<Recorder>();
    auto session = NSURLSession::sessionWithConfiguration(
        NSURLSessionConfiguration::ephemeralSessionConfiguration(), recorder);
    // Cancelling twice from inside a delegate call, and once more below after the end, must still
    // give one completion. The callback is set before resume, while nothing else uses the
    // recorder.
    recorder->onFirstWrite = [](NSURLSessionTask& task) {
        task.cancel();
        task.cancel();
    };
    auto task = session->downloadTaskWithURL(url("/stall"));
    task->resume();
    ASSERT_TRUE(plat::testing::Eventually([&] { return recorder->completed() == 1; }));
    task->cancel();
    // A second completion would come late if at all, so polling cannot rule it out; the pause
    // gives it time to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(recorder->mutex);
        ASSERT_EQ(recorder->completions.size(), 1u);
        ASSERT_TRUE(recorder->completions[0]);
        EXPECT_EQ(recorder->completions[0]->code, plat::NSURLErrorCancelled);
        // A cancelled download must not hand over its partial file.
        EXPECT_TRUE(recorder->finishedLocation.empty());
    }
    EXPECT_EQ(task->state(), plat::NSURLSessionTaskState::Completed);

    // Never resumed: it ends too, and a later resume does nothing.
    Waiter w;
    auto idle = NSURLSession::sharedSession()->dataTaskWithURL(url("/hello"), w.data());
    // Cancelling a task that never started must run its completion too, or wait() would run into
    // its time limit.
    idle->cancel();
    Outcome o = w.wait();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, plat::NSURLErrorCancelled);
    idle->resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Returns at once, since the completion has already run; a request started by the late resume
    // would have raised the count to 2.
    EXPECT_EQ(w.wait().calls, 1);
}

TEST_F(UrlSessionTest, InvalidateAndCancelEndsRunningTasksThenTheSession) {
    auto recorder = std::make_shared<Recorder>();
    auto session = NSURLSession::sessionWithConfiguration(
        NSURLSessionConfiguration::defaultSessionConfiguration(), recorder);
    session->dataTaskWithURL(url("/stall"))->resume();
    session->dataTaskWithURL(url("/stall"))->resume();
    // Both tasks append to the same string, so 2000 is the sum over the two. The wait makes sure
    // the transfers are under way before they are cancelled.
    ASSERT_TRUE(plat::testing::Eventually([&] {
        std::lock_guard lock(recorder->mutex);
        return recorder->received.size() >= 2000;
    }));
    session->invalidateAndCancel();
    ASSERT_TRUE(plat::testing::Eventually([&] {
        std::lock_guard lock(recorder->mutex);
        return recorder->invalidations == 1;
    }));
    // Taken after the invalidation was seen, so finding both completions here proves they came
    // first. The lock is held through the last request below, which works because the session has
    // let go of its delegate by then.
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->completions.size(), 2u);
    for (const auto& e : recorder->completions) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, plat::NSURLErrorCancelled);
    }
    // The session gives up its delegate once invalidated, which breaks a cycle if the delegate
    // also holds the session.
    EXPECT_EQ(session->delegate(), nullptr);

    // A task of an invalidated session fails at resume.
    Waiter w;
    session->dataTaskWithURL(url("/hello"), w.data())->resume();
    Outcome o = w.wait();
    ASSERT_TRUE(o.error);
    EXPECT_FALSE(o.response);
}

TEST_F(UrlSessionTest, StalledAnswerTimesOut) {
    // The last argument is the timeout in seconds, far below the 30 s that wait() allows. The
    // server does send its first bytes, so it is the silence after them that has to end the task.
    NSURLRequest request(url("/stall"), plat::NSURLRequestCachePolicy::UseProtocolCachePolicy, 1.0);
    Waiter w;
    NSURLSession::ephemeralSession()->dataTaskWithRequest(request, w.data())->resume();
    Outcome o = w.wait();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, plat::NSURLErrorTimedOut);
}

TEST_F(UrlSessionTest, OnlyTheMachinesTrustedAuthoritiesAreTrusted) {
    // Signed by another authority.
    Outcome rogue =
        get(NSURLSession::ephemeralSession(), "https://127.0.0.1:" + s_roguePort + "/hello");
    ASSERT_TRUE(rogue.error);
    // The certificate fits the host, and only its signer is unknown to the machine, so this error
    // can come from nothing but the authority.
    EXPECT_EQ(rogue.error->code, plat::NSURLErrorServerCertificateUntrusted);
    EXPECT_TRUE(rogue.data.empty());

    // The machine trusts nothing: even the right server is refused.
    const std::string trusted = dir() + "/mac/root/Library/Keychains/trusted.pem";
    // Without the file no authority is accepted; there must be no falling back to those of the
    // host system. The file is put back before the result is checked, because a failing ASSERT
    // leaves the test and the later ones need the file.
    ASSERT_EQ(rename(trusted.c_str(), (trusted + ".off").c_str()), 0);
    Outcome none = get(NSURLSession::ephemeralSession(), url("/hello"));
    ASSERT_EQ(rename((trusted + ".off").c_str(), trusted.c_str()), 0);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->code, plat::NSURLErrorServerCertificateUntrusted);

    // The same request succeeds once the file is back, which ties the refusal above to that file
    // alone.
    Outcome good = get(NSURLSession::ephemeralSession(), url("/hello"));
    EXPECT_FALSE(good.error);
}

TEST_F(UrlSessionTest, HostsOutsideTheAllowedListAreRefusedAndLogged) {
    // Only the literal address is on the list. Hosts are compared as written, so localhost is
    // refused although it leads to the same server, and 127.0.0.1.example.com must not pass for
    // its beginning.
    plat::testing::ScopedEnv allow("ORV_URL_ALLOW_HOSTS", "127.0.0.1");
    const std::string secret = "token=S3CRET-" + std::to_string(getpid());
    struct Case {
        std::string address;
        bool refused;
    };
    const Case cases[] = {
        {"https://localhost:" + s_port + "/hello?" + secret, true},
        {"https://example.com/hc?" + secret, true},
        {"https://127.0.0.1.example.com/x?" + secret, true},
        // A redirect is checked like the first request.
        {url("/redirect?to=https://localhost:" + s_port + "/hello"), true},
        {url("/redirect?to=" + url("/hello")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Outcome o = get(NSURLSession::ephemeralSession(), c.address);
        if (!c.refused) {
            ASSERT_FALSE(o.error) << o.error->localizedDescription;
            EXPECT_EQ(o.data, "hello world");
            continue;
        }
        ASSERT_TRUE(o.error);
        // A refused host gives the same code as an unreachable one; only the description names the
        // list.
        EXPECT_EQ(o.error->code, plat::NSURLErrorCannotConnectToHost);
        EXPECT_NE(o.error->localizedDescription.find("not in the list"), std::string::npos);
        EXPECT_EQ(o.error->localizedDescription.find("S3CRET"), std::string::npos);
        // For the redirect this shows that the target's body was not fetched and passed on.
        EXPECT_NE(o.data, "hello world");
    }
    int refusals = 0;
    // Looks at all logged messages, not just the refusals: no line may contain the query of a
    // request.
    for (const std::string& line : plat::system_log::Messages()) {
        EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
        if (line.find("ORV_URL_ALLOW_HOSTS") != std::string::npos) {
            ++refusals;
        }
    }
    // One refusal for each of the four refused cases. More are accepted, as the log may hold other
    // lines that name the variable.
    EXPECT_GE(refusals, 4);
}

TEST_F(UrlSessionTest, RedirectFromHttpsToPlainHttpIsRefused) {
    // Host and port are those of the running server, so the change of scheme is the one reason to
    // refuse the redirect.
    Outcome o = get(NSURLSession::ephemeralSession(),
                    url("/redirect?to=http://127.0.0.1:" + s_port + "/hello"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, plat::NSURLErrorSecureConnectionFailed);
    EXPECT_NE(o.data, "hello world");
}

TEST_F(UrlSessionTest, ErrorsNeverCarryTheAddress) {
    // A port nobody listens on; the query stands for a sign-on token.
    Outcome o = get(NSURLSession::ephemeralSession(), "https://127.0.0.1:1/sso?jwt=S3CRET");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, plat::NSURLErrorCannotConnectToHost);
    EXPECT_EQ(o.error->localizedDescription.find("S3CRET"), std::string::npos);

    // Malformed addresses and schemes other than https may end with either of two codes. What
    // matters is that each task ends with an error, and that the file address is not read from
    // disk.
    for (const char* bad : {"no url", "ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
        SCOPED_TRACE(bad);
        Outcome b = get(NSURLSession::ephemeralSession(), bad);
        ASSERT_TRUE(b.error);
        EXPECT_TRUE(b.error->code == plat::NSURLErrorBadURL ||
                    b.error->code == plat::NSURLErrorUnsupportedURL);
    }
}

TEST_F(UrlSessionTest, CookiesAreKeptPerSessionAndCleared) {
    auto shared = NSURLSession::sharedSession();
    auto other = NSURLSession::sessionWithConfiguration(
        NSURLSessionConfiguration::defaultSessionConfiguration());
    auto ephemeral = NSURLSession::ephemeralSession();

    ASSERT_FALSE(get(shared, url("/setcookie?a=1")).error);
    ASSERT_FALSE(get(ephemeral, url("/setcookie?e=2")).error);
    // Default sessions share the process's store; the ephemeral one has
    // its own.
    EXPECT_EQ(get(other, url("/cookies")).data, "a=1");
    EXPECT_EQ(get(ephemeral, url("/cookies")).data, "e=2");
    // Exactly one cookie: SetUp emptied this store, and the ephemeral session's cookie must not
    // have reached it.
    EXPECT_EQ(NSHTTPCookieStorage::sharedHTTPCookieStorage()->cookies().size(), 1u);
    EXPECT_EQ(ephemeral->configuration().HTTPCookieStorage->cookies().size(), 1u);

    // A request may keep its cookies to itself.
    NSURLRequest plain(url("/cookies"));
    // Switches off cookies for this request only; the store keeps a=1, which the same session
    // would otherwise send.
    plain.setHTTPShouldHandleCookies(false);
    Waiter w;
    shared->dataTaskWithRequest(plain, w.data())->resume();
    EXPECT_EQ(w.wait().data, "");

    // Deleting from the shared store must leave the ephemeral session's cookie alone, although
    // both belong to the same host.
    NSHTTPCookieStorage::sharedHTTPCookieStorage()->deleteCookiesForHost("127.0.0.1");
    EXPECT_EQ(get(shared, url("/cookies")).data, "");
    EXPECT_EQ(get(ephemeral, url("/cookies")).data, "e=2");
    ephemeral->configuration().HTTPCookieStorage->clearCookies();
    EXPECT_EQ(get(ephemeral, url("/cookies")).data, "");
}

// The store's rules without a server.
TEST(CookieStorage, DomainPathSecureAndExpiryRules) {
    NSHTTPCookieStorage store;
    // Four of the seven are kept. "foreign" names a domain the host does not belong to, "top" asks
    // for a whole top-level domain, and "gone" has expired on arrival.
    store.setCookiesFromResponseHeaders(
        {"host=1; Path=/", "dom=2; Domain=.help.example.com; Path=/", "deep=3; Path=/hc/en-us",
         "sec=4; Secure; Path=/", "foreign=5; Domain=evil.example.org", "top=6; Domain=com",
         "gone=7; Path=/; Max-Age=0"},
        "https://help.example.com/hc/article");
    // Lists the cookies a request would carry, in sending order, with a space after each name.
    auto names = [&](const std::string& url) {
        std::string out;
        for (const auto& c : store.cookiesForURL(url))
            out += c.name + " ";
        return out;
    };
    // The longer path goes first, so "deep" with /hc/en-us leads; the others share the path / and
    // keep the order in which they were set.
    EXPECT_EQ(names("https://help.example.com/hc/en-us/1"), "deep host dom sec ");
    // Plain http leaves out the Secure cookie, and the path / lies outside the one "deep" is bound
    // to.
    EXPECT_EQ(names("http://help.example.com/"), "host dom ");
    // Only "dom" has a Domain attribute and so reaches subdomains; the others belong to the exact
    // host that set them.
    EXPECT_EQ(names("https://a.help.example.com/"), "dom ");
    // A path matches only up to a slash or its end: /hc/en-us covers /hc/en-us/1 but not
    // /hc/en-usX.
    EXPECT_EQ(names("https://help.example.com/hc/en-usX"), "host dom sec ");
    EXPECT_EQ(names("https://help.example.com.evil.tld/"), "");
    EXPECT_EQ(names("https://example.com/"), "");
    EXPECT_EQ(names("not a url"), "");
    EXPECT_EQ(store.cookies().size(), 4u);

    // A new value replaces; an expired one removes.
    store.setCookiesFromResponseHeaders({"host=9; Path=/"}, "https://help.example.com/");
    store.setCookiesFromResponseHeaders({"sec=x; Path=/; Max-Age=0"}, "https://help.example.com/");
    std::set<std::string> values;
    for (const auto& c : store.cookiesForURL("https://help.example.com/"))
        values.insert(c.value);
    // "dom" still has 2 and "host" now has 9; "sec" was removed, and "deep" is kept but not sent
    // for the path /.
    EXPECT_EQ(values, (std::set<std::string>{"2", "9"}));

    // Deleting for a host takes what a request there would carry, and no
    // more.
    store.setCookiesFromResponseHeaders({"other=1"}, "https://example.com/");
    // Host names are compared without regard to case. The cookie of the parent host example.com
    // stays, as it was set without a Domain and would not be sent to help.example.com.
    store.deleteCookiesForHost("HELP.example.com");
    EXPECT_EQ(names("https://help.example.com/hc/en-us/1"), "");
    EXPECT_EQ(names("https://example.com/"), "other ");
    store.clearCookies();
    EXPECT_TRUE(store.cookies().empty());
}

}  // namespace
