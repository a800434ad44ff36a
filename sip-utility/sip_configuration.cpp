#include "sip-utility/sip_configuration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tools.h"

extern char** environ;

namespace {

constexpr CsrFlag kFlags[] = {CsrFlag::kextSigning, CsrFlag::fsProtections,
                              CsrFlag::debugRestrictions, CsrFlag::dTraceRestrictions,
                              CsrFlag::nvramProtections};

struct ModeTexts {
    SipMode mode;
    const char* title;
    const char* description;
    bool manualChoice;
};

const ModeTexts kModes[] = {
    {SipMode::enable, "Enable SIP (macOS default)",
     "This is default macOS state for SIP. Enabled SIP prevents LarkSpan from resizing system "
     "disk volumes in live macOS.",
     false},
    {SipMode::fileSystemOnly,
     "Disable SIP only for File System Protections (allow LarkSpan operations)",
     "This allows LarkSpan performing system disk volume resizing operations in live macOS "
     "without rebooting into macOS Recovery Mode.",
     false},
    {SipMode::entirely, "Disable SIP entirely",
     "This option will disable System Integrity Protection for the entire operating system. It "
     "is not recommended unless you know exactly what you need it for.",
     false},
    {SipMode::manual, "Specify SIP parameters manually", "", true},
};

const ModeTexts& Texts(SipMode mode) {
    return kModes[static_cast<int>(mode)];
}

// One child run of csrutil with its output (stdout and stderr together)
// kept up to the limit; the rest is read and dropped so the child never
// blocks on a full pipe.
WriteOutcome Run(const std::string& program, const std::vector<std::string>& arguments) {
    WriteOutcome run;
    run.arguments = arguments;
    run.status = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.output = program + " could not be started: " + std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = plat::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        run.output = program + " could not be started: " + std::strerror(error);
        return run;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        size_t room = SipConfiguration::kMaxOutput - run.output.size();
        run.output.append(buffer, std::min(room, size_t(n)));
    }
    ::close(fds[0]);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            run.output += "\n" + program + " could not be waited for: " + std::strerror(errno);
            return run;
        }
    }
    if (WIFEXITED(wait_status)) {
        run.status = WEXITSTATUS(wait_status);
    } else {
        // Killed by a signal: a refusal all the same.
        run.status = 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
    }
    run.written = run.status == 0;
    return run;
}

}  // namespace

std::optional<CsrFlag> csrFlagFromRawValue(uint32_t raw) {
    for (CsrFlag f : kFlags) {
        if (static_cast<uint32_t>(f) == raw) {
            return f;
        }
    }
    return std::nullopt;
}

std::optional<SipMode> sipModeFromRawValue(int raw) {
    if (raw < 0 || raw > 3) {
        return std::nullopt;
    }
    return static_cast<SipMode>(raw);
}

const std::vector<SipMode>& allSipModes() {
    static const std::vector<SipMode> modes = {SipMode::enable, SipMode::fileSystemOnly,
                                               SipMode::entirely, SipMode::manual};
    return modes;
}

const char* sipModeTitleKey(SipMode mode) {
    return Texts(mode).title;
}

const char* sipModeDescriptionKey(SipMode mode) {
    return Texts(mode).description;
}

bool sipModeAllowsManualChoice(SipMode mode) {
    return Texts(mode).manualChoice;
}

const std::map<int, const char*>& helpTextKeys() {
    static const std::map<int, const char*> keys = {
        {300,
         "System files can be modified only by system processes signed with Apple\u2019s code "
         "signing identity. App processes should instead write to locations designated for "
         "third-party developers."},
        {301,
         "Kernel extensions must be signed with a Developer ID for Signing Kexts certificate."},
        {302,
         "System binaries can be modified only by Apple Installer and Software Update from "
         "Apple-provided packages, and no longer permit runtime attachment or code injection."},
        {303,
         "DTrace cannot be used to inspect system processes, whether from the Instruments "
         "application or the dtrace command-line tool."},
        {304, "Enables restrictions on changing system configuration settings stored in NVRAM."},
    };
    return keys;
}

SipConfiguration::SipConfiguration(TextLookup lookup) : m_lookup(std::move(lookup)) {
    if (!m_lookup) {
        m_lookup = [](const std::string& key) { return key; };
    }
    options = {
        {CsrFlag::fsProtections, {20, false, true, "fs"}},
        {CsrFlag::kextSigning, {21, true, true, "kext"}},
        {CsrFlag::debugRestrictions, {22, true, true, "debug"}},
        {CsrFlag::dTraceRestrictions, {23, true, true, "dtrace"}},
        {CsrFlag::nvramProtections, {24, true, true, "nvram"}},
    };
    for (SipMode mode : allSipModes()) {
        modes.emplace_back(m_lookup(sipModeTitleKey(mode)), mode);
    }
    for (const auto& [tag, key] : helpTextKeys()) {
        tips.emplace(tag, m_lookup(key));
    }
}

std::optional<SipMode> SipConfiguration::modeForTitle(const std::string& title) const {
    for (const auto& [t, mode] : modes) {
        if (t == title) {
            return mode;
        }
    }
    return std::nullopt;
}

std::string SipConfiguration::title(SipMode mode) const {
    return modes[static_cast<int>(mode)].first;
}

std::string SipConfiguration::description(SipMode mode) const {
    const char* key = sipModeDescriptionKey(mode);
    return *key ? m_lookup(key) : std::string();
}

void SipConfiguration::setCanApplyChanges(bool value) {
    m_canApplyChanges = value;
    if (canApplyChangesChanged) {
        canApplyChangesChanged(value);
    }
}

void SipConfiguration::readCurrentState() {
    readCurrentState(readSIPStatus());
}

void SipConfiguration::readCurrentState(const SIPStatus& status) {
    if (status.result != 0) {
        return;
    }
    for (auto& [flag, option] : options) {
        option.initialValue = (status.config & static_cast<uint32_t>(flag)) == 0;
    }
    setCanApplyChanges(hasPendingChanges());
}

bool SipConfiguration::hasPendingChanges() const {
    for (const auto& [flag, option] : options) {
        if (!option.initialValue || *option.initialValue != option.enabled) {
            return true;
        }
    }
    return false;
}

std::vector<std::pair<CsrFlag, bool>> SipConfiguration::choiceFor(SipMode mode) const {
    std::vector<std::pair<CsrFlag, bool>> steps;
    for (const auto& [flag, option] : options) {
        switch (mode) {
            case SipMode::enable:
            case SipMode::fileSystemOnly:
                steps.emplace_back(flag, true);
                break;
            case SipMode::entirely:
                steps.emplace_back(flag, false);
                break;
            case SipMode::manual:
                steps.emplace_back(flag, option.initialValue.value_or(true));
                break;
        }
    }
    if (mode == SipMode::fileSystemOnly) {
        steps.emplace_back(CsrFlag::fsProtections, false);
    }
    return steps;
}

void SipConfiguration::setChoice(CsrFlag flag, bool enabled) {
    options[flag].enabled = enabled;
}

void SipConfiguration::selectMode(SipMode mode) {
    for (const auto& [flag, value] : choiceFor(mode)) {
        setChoice(flag, value);
        if (protectionChanged) {
            protectionChanged(flag, value);
        }
    }
    setCanApplyChanges(hasPendingChanges());
}

void SipConfiguration::checkBoxChanged(int tag, bool on) {
    for (auto& [flag, option] : options) {
        if (option.tag && *option.tag == tag) {
            option.enabled = on;
            break;
        }
    }
    setCanApplyChanges(hasPendingChanges());
}

std::vector<std::vector<std::string>> SipConfiguration::csrutilRuns() const {
    std::vector<std::string> enable{"enable"};
    for (const auto& [flag, option] : options) {
        if (!option.enabled) {
            enable.push_back("--without");
            enable.push_back(option.parameter);
        }
    }
    return {{"clear"}, enable};
}

WriteOutcome SipConfiguration::writeConfiguration() {
    for (const auto& arguments : csrutilRuns()) {
        WriteOutcome run = Run(csrutilPath, arguments);
        if (!run.written) {
            return run;
        }
    }
    for (auto& [flag, option] : options) {
        option.initialValue = option.enabled;
    }
    setCanApplyChanges(hasPendingChanges());
    WriteOutcome done;
    done.written = true;
    return done;
}
