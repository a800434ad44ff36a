// The helper's service mode as the application meets it: a sample Mac made
// with scripts/make-sample-mac --service from this build (the installed
// helper, the installer service and "Veridan LarkSpan.app" with lkctl, all
// signed by the maker), the installer service and the helper run as
// processes of their own, lkctl as the application.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tools.h"

namespace service_test {

inline constexpr char kInstalledHelper[] =
    "/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper";
inline constexpr char kInstalledInstaller[] =
    "/Library/PrivilegedHelperTools/com.veridan-software.installer";
inline constexpr char kApplication[] = "/Applications/Veridan LarkSpan.app";
inline constexpr char kLkctl[] = "/Applications/Veridan LarkSpan.app/Contents/MacOS/lkctl";
inline constexpr char kTarvex[] = "com.veridan-software.tarvex.kext";
// The approval answer of a load the user has not approved yet.
inline constexpr uint32_t kKextNeedsApproval = 0xDC008013;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text);
// The first line that starts with `prefix` and holds `inside`; empty when
// there is none.
std::string LineWith(const std::string& text, const std::string& prefix,
                     const std::string& inside = "");
// The word after `key ` in a line ("code 0x5" gives "0x5" for "code").
std::string WordAfter(const std::string& line, const std::string& key);

// A program of the test's own running in the background, ended (SIGKILL)
// and reaped at the latest when this goes.
class Child {
public:
    // Runs `argv` with SIMMAC_ROOT=mac and `env` ("NAME=value") added, its
    // standard output and error appended to `log`.
    Child(const std::string& mac, const std::vector<std::string>& argv, const std::string& log,
          const std::vector<std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // Whether it still runs (reaps it when it has ended).
    bool Running();
    // Waits up to `limit` for its end; its wait status, or -1.
    int Wait(std::chrono::milliseconds limit);
    // Sends `signal`, then waits for the end.
    int Stop(int signal = 15);
    int status() const { return m_status; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

class ServiceTest : public ::testing::Test {
protected:
    // A fresh copy of the shared machine (made once per process with
    // `--running-from disk2s1 --service BUILD`), in m_mac.
    void SetUp() override;

    // The host path of a macOS path of m_mac.
    std::string Host(const std::string& macPath) const { return m_mac + "/root" + macPath; }
    std::string RunFile(const std::string& name) const { return m_mac + "/run/" + name; }
    std::string Read(const std::string& name) const {
        return plat::testing::ReadFile(RunFile(name));
    }

    // Starts an installer service program (the installed one by default) and
    // waits until it has checked in.
    std::unique_ptr<Child> StartInstaller(const std::string& program = "");
    // The helper program (the installed one by default) started bare, as the
    // installer service starts it; its output in run/bare-helper.log.
    std::unique_ptr<Child> StartHelper(const std::string& program = "");
    // lkctl (the installed application's by default) with `args`, waited for.
    Outcome Lkctl(const std::string& args, const std::string& program = "");

    // A copy of `from` at `to` with one byte appended: no signature covers it.
    static void CopyChanged(const std::string& from, const std::string& to);
    // Signs `path` with the maker's team as `identifier`.
    static void Sign(const std::string& path, const std::string& identifier);
    // Writes run/installer.json, or run/kexts.json.
    void InstallerSettings(const std::string& json) const;
    void KextSettings(const std::string& json) const;
    // Whether run/kexts.json lists the tarvex extension as loaded.
    bool TarvexLoaded() const;

    // The pids the installer's log says it started the helper as.
    std::vector<pid_t> StartedHelpers() const;
    // scripts/check-sample-mac on m_mac with `args`; its exit status.
    int Check(const std::string& args, std::string* out) const;
    // The SHA-256 of every disk image of m_mac.
    std::string Digests() const;

    static std::string Machine(std::string* why, const std::string& options);

    plat::testing::TempDir m_work;
    std::string m_mac;
    // The build's signature store, copied for this test: what a test signs
    // or seals again stays out of the build's own records, which other
    // tests running beside it verify against.
    std::unique_ptr<plat::testing::ScopedEnv> m_store;
};

}  // namespace service_test
