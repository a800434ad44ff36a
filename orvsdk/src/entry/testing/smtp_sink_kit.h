// A mail server for tests: smtp_sink.py (python3-aiosmtpd) run by
// /usr/bin/python3 on 127.0.0.1 at a free port, with certificates of its own
// made by openssl, AUTH required, and every message it takes saved as a
// folder that Messages() reads back decoded.
//
//   ORV_REQUIRE_SMTP_SINK();            // skips (or fails under
//   smtp_sink_test::SmtpSink sink;      // ORV_REQUIRE_TOOLS=1) without them
//   std::string why;
//   ASSERT_TRUE(sink.Start({}, &why)) << why;
//   ... send to 127.0.0.1:sink.Port(), trusting sink.CaFile() ...
//   auto mails = sink.Messages();
//
// The server ends with the object, or when the test process dies (it
// watches its standard input). The script is found beside this header in
// the tree (through ORV_TEST_SRCDIR), or where ORV_SMTP_SINK names it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/tools.h"

extern char** environ;

// Skips the test (or fails it under ORV_REQUIRE_TOOLS=1) unless
// /usr/bin/python3 with aiosmtpd and openssl are there.
#define ORV_REQUIRE_SMTP_SINK()                                                                    \
    do {                                                                                           \
        ORV_REQUIRE_TOOL("/usr/bin/python3", "openssl");                                           \
        if (::plat::testing::RunShell("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0) { \
            ORV_TOOL_MISSING("python3-aiosmtpd is not installed");                                 \
        }                                                                                          \
    } while (0)

namespace smtp_sink_test {

struct SinkOptions {
    enum class Mode {
        kStartTls,  // STARTTLS demanded before anything else
        kTls,       // TLS from the connect
        kPlain,     // no TLS offered; AUTH in clear is let through (and logged)
    };
    Mode mode = Mode::kStartTls;
    std::string user = "mailer@example.test";
    std::string password = "Sink-Pass-7q";
    // Recipient addresses the server answers with 550.
    std::vector<std::string> refuse;
};

// One message the server took.
struct SinkMessage {
    std::string from;             // MAIL FROM
    std::vector<std::string> to;  // RCPT TO, in order
    std::string login;            // the user it signed in as
    std::string raw;              // as received
    std::string subject;          // decoded
    std::string text;             // the decoded text/plain part
    // Attached files: name and content.
    std::vector<std::pair<std::string, std::string>> attachments;
    bool parsed = true;  // false when Python's email package refused it
};

class SmtpSink {
public:
    SmtpSink() = default;
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;
    ~SmtpSink() { Stop(); }

    // Starts the server; false with the reason in *why.
    // Every start has a fresh folder: certificates, messages and events of
    // an earlier run are gone.
    bool Start(const SinkOptions& options = {}, std::string* why = nullptr) {
        Stop();
        m_dir = std::make_unique<plat::testing::TempDir>();
        m_options = options;
        const std::string script = Script();
        if (::access(script.c_str(), R_OK) != 0) {
            return Fail(why, "smtp_sink.py not found at " + script);
        }
        int out[2] = {-1, -1};
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
            CloseAll(out, in);
            return Fail(why, "pipe failed");
        }
        const char* mode = options.mode == SinkOptions::Mode::kTls     ? "tls"
                           : options.mode == SinkOptions::Mode::kPlain ? "plain"
                                                                       : "starttls";
        std::vector<std::string> args = {
            "/usr/bin/python3", script,       "--dir",          m_dir->path(), "--user",
            options.user,       "--password", options.password, "--mode",      mode};
        for (const std::string& r : options.refuse) {
            args.push_back("--refuse");
            args.push_back(r);
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string errPath = *m_dir / "sink.err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            return Fail(why, "cannot run /usr/bin/python3");
        }
        m_pid = pid;
        m_stdin = in[1];
        // The first line is "PORT <n>"; end of file means it did not start.
        std::string line;
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(out[0], &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || c == '\n') {
                break;
            }
            line += c;
        }
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) {
            Stop();
            return Fail(why, "the sink did not start: " + plat::testing::ReadFile(errPath));
        }
        m_port = uint16_t(std::atoi(line.c_str() + 5));
        return m_port != 0 || Fail(why, "bad port line: " + line);
    }

    // Ends the server and waits for it.
    void Stop() {
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
        m_port = 0;
    }

    bool Running() const { return m_pid > 0; }
    uint16_t Port() const { return m_port; }
    const std::string& User() const { return m_options.user; }
    const std::string& Password() const { return m_options.password; }
    // The authority that signed the server's certificate (for 127.0.0.1 and
    // localhost), and one that has nothing to do with it.
    std::string CaFile() const { return *m_dir / "ca.pem"; }
    std::string OtherCaFile() const { return *m_dir / "other-ca.pem"; }
    // The server's folder; events.log there has one line per command, e.g.
    // "auth PLAIN <user> ok tls=yes", "noop", "quit".
    const std::string& Folder() const { return m_dir->path(); }
    std::string Events() const { return plat::testing::ReadFile(*m_dir / "events.log"); }

    // Every message taken so far, in the order taken.
    std::vector<SinkMessage> Messages() const {
        std::vector<SinkMessage> out;
        for (const std::string& name : List(*m_dir / "mail")) {
            if (name.empty() || name[0] == '.') {
                continue;  // not complete yet
            }
            const std::string d = *m_dir / ("mail/" + name);
            SinkMessage m;
            m.raw = plat::testing::ReadFile(d + "/raw.eml");
            m.login = plat::testing::ReadFile(d + "/login.txt");
            m.subject = plat::testing::ReadFile(d + "/subject.txt");
            m.text = plat::testing::ReadFile(d + "/text.txt");
            m.parsed = ::access((d + "/parse-error.txt").c_str(), F_OK) != 0;
            const std::vector<std::string> env =
                Lines(plat::testing::ReadFile(d + "/envelope.txt"));
            if (!env.empty()) {
                m.from = env[0];
                m.to.assign(env.begin() + 1, env.end());
            }
            for (const std::string& a : List(d + "/attachments")) {
                m.attachments.emplace_back(a, plat::testing::ReadFile(d + "/attachments/" + a));
            }
            out.push_back(std::move(m));
        }
        return out;
    }

private:
    static std::string Script() {
        if (const char* env = std::getenv("ORV_SMTP_SINK")) {
            return env;
        }
#ifdef ORV_TEST_SRCDIR
        // Every test of the engine's entry library has this folder there.
        const std::string inTree = std::string(ORV_TEST_SRCDIR) + "/testing/smtp_sink.py";
        if (::access(inTree.c_str(), R_OK) == 0) {
            return inTree;
        }
#endif
        std::string here = __FILE__;
        const size_t slash = here.rfind('/');
        return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) +
               "/smtp_sink.py";
    }
    static bool Fail(std::string* why, const std::string& text) {
        if (why != nullptr) {
            *why = text;
        }
        return false;
    }
    static void CloseAll(int* a, int* b) {
        for (int* p : {a, a + 1, b, b + 1}) {
            if (*p >= 0) {
                ::close(*p);
            }
        }
    }
    static std::vector<std::string> List(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") {
                    names.push_back(n);
                }
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) {
                nl = text.size();
            }
            lines.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return lines;
    }

    std::unique_ptr<plat::testing::TempDir> m_dir = std::make_unique<plat::testing::TempDir>();
    SinkOptions m_options;
    pid_t m_pid = -1;
    int m_stdin = -1;
    uint16_t m_port = 0;
};

}  // namespace smtp_sink_test
