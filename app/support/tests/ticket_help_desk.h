// The python help desk (help_desk.py) as a process of the test, on the
// test's simulated Mac: it trusts the desk's CA, and the help-desk site
// setting points at the desk. The desk records every request; a test
// reads them back here and sets the answers per path.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appkit/ns_user_defaults.h"
#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app::ticket_test {

// One recorded request.
struct DeskRequest {
    std::string method;
    std::string path;
    plat::json::Value query;    // name -> array of decoded values
    plat::json::Value headers;  // lower-case names
    std::string bodyPath;       // host path of the body's bytes
    int64_t length = 0;

    std::string header(const std::string& name) const {
        const plat::json::Value* v = headers.Find(name);
        return v && v->IsString() ? v->AsString() : std::string();
    }
    std::string queryValue(const std::string& name) const {
        const plat::json::Value* v = query.Find(name);
        return v && v->IsArray() && v->size() == 1 ? (*v)[0].AsString() : std::string();
    }
};

class HelpDesk {
public:
    // Starts the desk in FOLDER "desk" of the machine; started() tells
    // whether it listens.
    explicit HelpDesk(const plat::testing::TestMachine& mac) : m_mac(mac) {
        m_folder = mac / "desk";
        mac.WriteFile("desk/replies.json", "{}");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execlp("python3", "python3", HELP_DESK_PY, m_folder.c_str(), nullptr);
            ::_exit(127);
        }
        m_started = m_pid > 0 && plat::testing::Eventually([&] { return mac.Exists("desk/port"); },
                                                           std::chrono::seconds(60));
        if (m_started) {
            mac.WriteFile("root/Library/Keychains/trusted.pem", mac.ReadFile("desk/ca.pem"));
            m_base = "https://127.0.0.1:" + mac.ReadFile("desk/port");
            plat::NSUserDefaults::standardUserDefaults().setString(m_base, "HelpDeskSite");
        }
    }
    ~HelpDesk() { stop(); }
    HelpDesk(const HelpDesk&) = delete;
    HelpDesk& operator=(const HelpDesk&) = delete;

    bool started() const { return m_started; }
    const std::string& base() const { return m_base; }
    const std::string& folder() const { return m_folder; }

    // The answers by path prefix, as help_desk.py reads them.
    void setReplies(const std::string& json) const { m_mac.WriteFile("desk/replies.json", json); }

    std::vector<DeskRequest> requests() const {
        std::vector<DeskRequest> out;
        const std::string text = m_mac.Exists("desk/requests.jsonl")
                                     ? m_mac.ReadFile("desk/requests.jsonl")
                                     : std::string();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string why;
            const std::optional<plat::json::Value> line =
                plat::json::Parse(std::string_view(text).substr(start, end - start), &why);
            start = end + 1;
            if (!line || !line->IsObject()) {
                ADD_FAILURE() << "a request line the desk wrote does not parse: " << why;
                continue;
            }
            DeskRequest r;
            r.method = line->Find("method")->AsString();
            r.path = line->Find("path")->AsString();
            r.query = *line->Find("query");
            r.headers = *line->Find("headers");
            r.length = line->Find("length")->AsInteger();
            r.bodyPath = m_folder + "/" + line->Find("body")->AsString();
            out.push_back(std::move(r));
        }
        return out;
    }

    // Forgets what was recorded so far.
    void clearRequests() const { ::unlink((m_folder + "/requests.jsonl").c_str()); }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    const plat::testing::TestMachine& m_mac;
    std::string m_folder;
    std::string m_base;
    pid_t m_pid = -1;
    bool m_started = false;
};

}  // namespace app::ticket_test
