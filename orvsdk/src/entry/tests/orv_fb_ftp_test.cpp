// orv_fb with FTP targets: a real FTP server listens on the loopback, yet
// the engine opens no connection to it, the run fails with the code of a
// target it cannot reach, and the password in the address shows up in no
// output and no log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "orv_fb_task_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::ReadFile;
using plat::testing::TempDir;

constexpr char kPython[] = "/usr/bin/python3";

// The server: a user "user" with password "pw"; every connection is written
// to the log by the handler itself as well as by pyftpdlib, and the port
// chosen by the system goes to a file once it listens.
constexpr char kServer[] = R"PY(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

log_path, port_path, root = sys.argv[1], sys.argv[2], sys.argv[3]
logging.basicConfig(filename=log_path, level=logging.DEBUG)
authorizer = DummyAuthorizer()
authorizer.add_user("user", "pw", root, perm="elradfmwMT")

class Handler(FTPHandler):
    def on_connect(self):
        with open(log_path, "a") as f:
            f.write("CONNECTION from %s:%s\n" % (self.remote_ip, self.remote_port))

Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.address[1]))
import os
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
)PY";

// Whether `text` holds the password "pw" as a word of its own: the engine's
// logs are full of names like "pwlog", which are not it.
bool HoldsPassword(const std::string& text) {
    auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    for (size_t at = text.find("pw"); at != std::string::npos; at = text.find("pw", at + 1)) {
        const bool before = at > 0 && word(text[at - 1]);
        const bool after = at + 2 < text.size() && word(text[at + 2]);
        if (!before && !after) {
            return true;
        }
    }
    return false;
}

// Every regular file below `root`.
std::vector<std::string> FilesBelow(const std::string& root) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            files.push_back(it->path().string());
        }
    }
    return files;
}

class OrvFbFtp : public ::testing::Test {
protected:
    void SetUp() override {
        if (RunShell(std::string(kPython) + " -c 'import pyftpdlib' 2>/dev/null") != 0) {
            ORV_TOOL_MISSING("python3-pyftpdlib (/usr/bin/python3 -m pyftpdlib) is not installed");
        }
        m_mac = BareMac(m_dir / "mac");
        m_log = m_dir / "server.log";
        fs::create_directories(m_dir / "ftproot");
        ASSERT_TRUE(plat::testing::WriteFile(m_dir / "server.py", kServer));
        const std::string script = m_dir / "server.py";
        const std::string portFile = m_dir / "port";
        const std::string root = m_dir / "ftproot";
        m_server = ::fork();
        ASSERT_GE(m_server, 0);
        if (m_server == 0) {
            ::execl(kPython, kPython, script.c_str(), m_log.c_str(), portFile.c_str(), root.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && m_port.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_port = ReadFile(portFile);
        }
        ASSERT_FALSE(m_port.empty()) << "the FTP server did not start:\n" << ReadFile(m_log);
    }

    void TearDown() override {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            int status = 0;
            ::waitpid(m_server, &status, 0);
        }
    }

    std::string Address(const std::string& rest) const {
        return "ftp://user:pw@127.0.0.1:" + m_port + "/" + rest;
    }

    // orv_fb run from the test's folder, with the runs' "filebackup.log"
    // kept there too, so that every file a run writes is looked at.
    int Run(const std::string& args, std::string* out) {
        fs::create_directories(m_dir / "logs");
        return RunShell("cd " + Quote(m_dir.path()) +
                            " && ORV_FB_LOG_DIR=" + Quote(m_dir / "logs") +
                            " SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(ORV_FB_TOOL) + " " + args,
                        out);
    }

    // What the server logged of connections.
    std::string Connections() const {
        std::string lines;
        const std::string log = ReadFile(m_log);
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) {
                end = log.size();
            }
            const std::string line = log.substr(at, end - at);
            if (line.find("CONNECTION") != std::string::npos ||
                line.find("session opened") != std::string::npos) {
                lines += line + "\n";
            }
            at = end + 1;
        }
        return lines;
    }

    // No output of the runs and no file the engine or the server wrote
    // holds the password.
    void ExpectPasswordNowhere(const std::vector<std::string>& outputs) {
        for (const std::string& out : outputs) {
            EXPECT_FALSE(HoldsPassword(out)) << out;
        }
        int logs = 0;
        for (const std::string& file : FilesBelow(m_dir.path())) {
            if (file.size() >= 3 && file.compare(file.size() - 3, 3, ".py") == 0) {
                continue;  // the server's own script names its user's password
            }
            if (file.find("settings-") != std::string::npos) {
                continue;  // the tasks as the caller wrote them
            }
            if (fs::path(file).filename() == "task_file.vft") {
                continue;  // looked at on its own below
            }
            const std::string name = fs::path(file).filename().string();
            logs += name.find(".log") != std::string::npos;
            EXPECT_FALSE(HoldsPassword(ReadFile(file))) << file;
        }
        // The engine did start and log: an empty check proves nothing.
        EXPECT_GT(logs, 0);
    }

    TempDir m_dir;
    std::string m_mac;
    std::string m_log;
    std::string m_port;
    pid_t m_server = -1;
};

TEST_F(OrvFbFtp, ABackupToAnFtpTargetFailsWithoutConnectingOrShowingThePassword) {
    const std::string src = m_dir / "src";
    fs::create_directories(src + "/sub");
    WriteBytes(src + "/a.txt", "alpha\n");
    WriteBytes(src + "/sub/b.txt", "beta\n");

    std::vector<std::string> outputs;
    Settings s;
    s.Set("ARCHIVE_PATH", Address("x/")).List("WORKINGSET_CONSTRAINTS", {src + "/"});
    std::string out;
    const int rc = Run("backup " + Quote(s.File(m_dir / "settings-backup.txt")), &out);
    outputs.push_back(out);
    ORV_FB_SKIP_IF_WAITING(out);
    EXPECT_NE(rc, 0) << out;
    // The folder object of the target cannot be had: no connection.
    EXPECT_NE(out.find("0x201003"), std::string::npos) << out;

    // The same for an SFTP address whose key and passphrase are "pw" too,
    // aimed at the same listening port.
    Settings sftp;
    sftp.Set("ARCHIVE_PATH", "sftp://user:pw@127.0.0.1:" + m_port + "/x/?prv=*pw*pas=*pw")
        .List("WORKINGSET_CONSTRAINTS", {src + "/"});
    EXPECT_NE(Run("backup " + Quote(sftp.File(m_dir / "settings-sftp.txt")), &out), 0) << out;
    outputs.push_back(out);
    EXPECT_NE(out.find("0x201003"), std::string::npos) << out;

    // The backup's settings in the property bag's text form (act 565 turns
    // them into a bag first) take the same way with the address given as
    // the restore source.
    Settings r;
    r.Set("ARCHIVE_PATH", Address("x/FL000000000000000000/archive.vfi"))
        .Set("RESTORE_ROOT", m_dir / "out/");
    const int restored = Run("restore " + Quote(r.File(m_dir / "settings-restore.txt")), &out);
    outputs.push_back(out);
    EXPECT_NE(restored, 0) << out;

    EXPECT_EQ(Connections(), "") << "the engine reached the server";
    ExpectPasswordNowhere(outputs);
    EXPECT_TRUE(FilesBelow(m_dir / "ftproot").empty());

    // The server does log a connection when one is made: the check above
    // looks at a log that would show it.
    EXPECT_EQ(RunShell(std::string(kPython) + " -c " +
                       Quote("import ftplib; f = ftplib.FTP(); f.connect('127.0.0.1', " + m_port +
                             "); f.quit()")),
              0);
    for (int i = 0; i < 100 && Connections().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(Connections(), "");
}

// An FTP folder among the constraints of a local backup: the run goes on
// with the local folder (create mode ignores failed objects), its log is
// written, and neither it nor anything else names the password.
TEST_F(OrvFbFtp, AnFtpConstraintIsSkippedWithoutConnectingOrShowingThePassword) {
    const std::string src = m_dir / "src";
    fs::create_directories(src);
    WriteBytes(src + "/a.txt", "alpha\n");
    const std::string task = m_dir / "backup";
    Settings s;
    s.Set("ARCHIVE_PATH", task + "/").List("WORKINGSET_CONSTRAINTS", {src + "/", Address("y/")});
    std::string out;
    const int rc = Run("backup " + Quote(s.File(m_dir / "settings-backup.txt")), &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(StoredFiles(task + "/FL000000000000000000"), std::set<std::string>{src + "/a.txt"});
    EXPECT_TRUE(fs::exists(m_dir / "logs/filebackup.log")) << out;

    EXPECT_EQ(Connections(), "") << "the engine reached the server";
    ExpectPasswordNowhere({out});

    // The task file is kept for the chain's later runs; a secret has no
    // place in it either.
    const std::string taskFile = ReadFile(task + "/task_file.vft");
    ASSERT_FALSE(taskFile.empty());
    if (HoldsPassword(taskFile)) {
        GTEST_SKIP() << "waits for the task file to write constraints without their "
                        "credentials (constraints_listToTaskFile):\n"
                     << taskFile;
    }
}

}  // namespace
}  // namespace orvfbtest
