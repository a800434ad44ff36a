#include "helper/tests/service_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"

extern char** environ;

namespace service_test {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string LineWith(const std::string& text, const std::string& prefix,
                     const std::string& inside) {
    for (const std::string& line : Lines(text)) {
        if (line.rfind(prefix, 0) == 0 && line.find(inside, prefix.size()) != std::string::npos) {
            return line;
        }
    }
    return "";
}

std::string WordAfter(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        if (word == key) {
            return in >> word ? word : "";
        }
    }
    return "";
}

Child::Child(const std::string& mac, const std::vector<std::string>& argv, const std::string& log,
             const std::vector<std::string>& env) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("SIMMAC_ROOT=", 0) != 0) {
            environment.push_back(*e);
        }
    }
    environment.push_back("SIMMAC_ROOT=" + mac);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const auto& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    m_pid = ::fork();
    if (m_pid == 0) {
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, 0);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

Child::~Child() {
    if (m_pid > 0 && Running()) {
        Stop(SIGKILL);
    }
}

bool Child::Running() {
    if (m_pid <= 0 || m_status != -1) {
        return false;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = status;
        return false;
    }
    return true;
}

int Child::Wait(std::chrono::milliseconds limit) {
    plat::testing::Eventually([&] { return !Running(); }, limit);
    return m_status;
}

int Child::Stop(int signal) {
    if (Running()) {
        ::kill(m_pid, signal);
        Wait(std::chrono::seconds(60));
    }
    return m_status;
}

std::string ServiceTest::Machine(std::string* why, const std::string& options) {
    // One machine per set of options for the process; made on first use.
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::string, std::string>> made;
    static plat::testing::TempDir* dir = new plat::testing::TempDir;
    std::lock_guard lock(mutex);
    auto it = made.find(options);
    if (it == made.end()) {
        const std::string where = *dir / ("mac" + std::to_string(made.size()));
        std::string out;
        std::string error;
        if (!plat::testing::MakeSampleMac(
                where, &out, "disk2s1", "--service " + Quote(SERVICE_BUILD_DIR) + " " + options)) {
            error = "make-sample-mac --service failed: " + out;
        }
        it = made.emplace(options, std::make_pair(error.empty() ? where : "", error)).first;
    }
    *why = it->second.second;
    return it->second.first;
}

void ServiceTest::SetUp() {
    std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
    if (missing.empty()) {
        missing = plat::testing::MissingTool({"/usr/bin/python3"});
    }
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    std::string why;
    const std::string pristine = Machine(&why, "");
    ASSERT_FALSE(pristine.empty()) << why;
    m_mac = m_work / "mac";
    ASSERT_EQ(RunShell("cp -a --sparse=always " + Quote(pristine) + " " + Quote(m_mac)), 0);
    const std::string store = m_work / "signatures";
    ASSERT_EQ(RunShell("cp -a " + Quote(std::string(SERVICE_BUILD_DIR) + "/signatures") + " " +
                       Quote(store)),
              0);
    m_store = std::make_unique<plat::testing::ScopedEnv>("SIMMAC_SIGNATURES", store);
}

std::unique_ptr<Child> ServiceTest::StartInstaller(const std::string& program) {
    const std::string path = program.empty() ? Host(kInstalledInstaller) : program;
    auto child =
        std::make_unique<Child>(m_mac, std::vector<std::string>{path}, RunFile("installer.out"));
    const std::string socket = RunFile("mach/com.veridan-software.installer");
    const bool up = plat::testing::Eventually([&] {
        struct stat st {};
        return (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) || !child->Running();
    });
    EXPECT_TRUE(up && child->Running()) << "the installer service did not check in:\n"
                                        << Read("installer.out");
    return child;
}

std::unique_ptr<Child> ServiceTest::StartHelper(const std::string& program) {
    const std::string path = program.empty() ? Host(kInstalledHelper) : program;
    return std::make_unique<Child>(m_mac, std::vector<std::string>{path},
                                   RunFile("bare-helper.log"));
}

Outcome ServiceTest::Lkctl(const std::string& args, const std::string& program) {
    Outcome r;
    const std::string path = program.empty() ? Host(kLkctl) : program;
    const std::string out = m_work / "lkctl.out", err = m_work / "lkctl.err";
    r.status = RunShell("(SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(path) + " " + args + " >" +
                        Quote(out) + " 2>" + Quote(err) + ")");
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

void ServiceTest::CopyChanged(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(to, std::ios::app | std::ios::binary) << '\0';
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

void ServiceTest::Sign(const std::string& path, const std::string& identifier) {
    std::string out;
    ASSERT_EQ(
        RunShell(Quote(SERVICE_CODESIGN_TOOL) + " sign --team " ORV_MAKER_TEAM " --identifier " +
                     identifier + " " + Quote(path),
                 &out),
        0)
        << out;
}

void ServiceTest::InstallerSettings(const std::string& json) const {
    ASSERT_TRUE(plat::testing::WriteFile(RunFile("installer.json"), json));
}

void ServiceTest::KextSettings(const std::string& json) const {
    ASSERT_TRUE(plat::testing::WriteFile(RunFile("kexts.json"), json));
}

bool ServiceTest::TarvexLoaded() const {
    std::string error;
    const auto doc = plat::json::Parse(Read("kexts.json"), &error);
    const plat::json::Value* loaded = doc ? doc->Find("loaded") : nullptr;
    if (!loaded || !loaded->IsArray()) {
        return false;
    }
    for (size_t i = 0; i < loaded->size(); ++i) {
        if ((*loaded)[i].AsString() == kTarvex) {
            return true;
        }
    }
    return false;
}

std::vector<pid_t> ServiceTest::StartedHelpers() const {
    std::vector<pid_t> pids;
    std::istringstream in(Read("installer.log"));
    std::string line;
    while (std::getline(in, line)) {
        int pid = 0;
        if (std::sscanf(line.c_str(), "started helper pid %d", &pid) == 1) {
            pids.push_back(pid);
        }
    }
    return pids;
}

int ServiceTest::Check(const std::string& args, std::string* out) const {
    return RunShell("VOZDFS=" + Quote(SERVICE_VOZDFS) + " PATH=\"$PATH:/sbin:/usr/sbin\" " +
                        Quote(SERVICE_CHECK_SCRIPT) + " " + args + " " + Quote(m_mac),
                    out);
}

std::string ServiceTest::Digests() const {
    std::string all;
    for (const char* disk : {"disk0", "disk1", "disk2"}) {
        all += std::string(disk) + " " +
               plat::testing::SparseSha256Of(m_mac + "/disks/" + disk + ".img") + "\n";
    }
    return all;
}

}  // namespace service_test
