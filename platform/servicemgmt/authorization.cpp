/*
 * Keeps, for each reference, the set of rights granted so far and lets a tool run only when that
 * set holds the administrator right. A request goes through AuthorizationCopyRights, which filters
 * out rights already held, gets one answer for the rest from Ask, logs it and stores the rights
 * only on success. Ask prefers the answer file over the prompt callback, which is shared by the
 * whole process behind a mutex. The rights sets have no lock of their own, so calls on one
 * reference must not overlap.
 */
#include "servicemgmt/authorization.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "simmac/json.h"
#include "simmac/machine_root.h"
#include "tools/tools.h"

extern char** environ;

struct plat::AuthorizationOpaqueRef {
    // Grows only when a whole request is granted; later requests skip names found here, and
    // AuthorizationHasRight reads nothing else.
    std::set<std::string> rights;
};

namespace plat {

namespace {

std::mutex g_promptLock;
AuthorizationPrompt g_prompt;

// Best effort: without a run folder the line is dropped and the request's answer stands. A denied
// request for two rights logs both names, then -60005.
void LogRequest(const std::vector<std::string>& rights, OSStatus answer) {
    if (!simmac::MakeRunDir("")) {
        return;
    }
    std::ofstream log(simmac::RunPath("authorization.log"), std::ios::app);
    for (const std::string& r : rights) {
        log << r << ' ';
    }
    log << answer << '\n';
}

// The administrator's answer to a request for `rights`.
OSStatus Ask(const std::vector<std::string>& rights, bool interactionAllowed) {
    // Tells an absent file, which hands over to the prompt, from one that exists but can't be
    // read, which is an internal error.
    bool missing = false;
    const std::optional<std::string> text =
        json::ReadFile(simmac::RunPath("authorization.json"), nullptr, &missing);
    if (text) {
        const std::optional<json::Value> doc = json::Parse(*text, nullptr);
        const json::Value* answer = doc && doc->IsObject() ? doc->Find("answer") : nullptr;
        if (!answer || !answer->IsString()) {
            return errAuthorizationInternal;
        }
        // Comes after the shape check, so a malformed file gives errAuthorizationInternal even
        // when interaction is not allowed.
        if (!interactionAllowed) {
            return errAuthorizationInteractionNotAllowed;
        }
        if (answer->AsString() == "allow") {
            return errAuthorizationSuccess;
        }
        if (answer->AsString() == "cancel") {
            return errAuthorizationCanceled;
        }
        // Any string other than "allow" or "cancel" ends here, not just "fail".
        return errAuthorizationDenied;
    }
    if (!missing) {
        return errAuthorizationInternal;
    }
    AuthorizationPrompt prompt;
    {
        // The callback is copied under the lock and called after it is released, so a slow dialog
        // blocks nobody and the prompt may itself call AuthorizationSetPrompt without deadlock.
        std::lock_guard<std::mutex> lock(g_promptLock);
        prompt = g_prompt;
    }
    if (!interactionAllowed || !prompt) {
        return errAuthorizationInteractionNotAllowed;
    }
    return prompt(rights);
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization) {
    if (!authorization) {
        return errAuthorizationInvalidRef;
    }
    *authorization = nullptr;
    auto* ref = new AuthorizationOpaqueRef();
    if (rights && rights->count > 0) {
        // On refusal the new reference is deleted and the caller's pointer stays null, so there is
        // nothing to free.
        const OSStatus status = AuthorizationCopyRights(ref, rights, environment, flags, nullptr);
        if (status != errAuthorizationSuccess) {
            delete ref;
            return status;
        }
    }
    *authorization = ref;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
    if (!authorization) {
        return errAuthorizationInvalidRef;
    }
    if (!rights || (rights->count > 0 && !rights->items) || authorizedRights) {
        return errAuthorizationInvalidSet;
    }
    std::vector<std::string> wanted;
    for (uint32_t i = 0; i < rights->count; ++i) {
        if (!rights->items[i].name || rights->items[i].name[0] == '\0') {
            return errAuthorizationInvalidSet;
        }
        // A name repeated in one request is asked for twice, but the set stores it once.
        if (!authorization->rights.count(rights->items[i].name)) {
            wanted.emplace_back(rights->items[i].name);
        }
    }
    // Rights already held, or an empty request, succeed without flags, question or log line.
    if (wanted.empty()) {
        return errAuthorizationSuccess;
    }
    // Refused before Ask, so neither the answer file nor the prompt is consulted.
    if (!(flags & kAuthorizationFlagExtendRights)) {
        LogRequest(wanted, errAuthorizationDenied);
        return errAuthorizationDenied;
    }
    const OSStatus answer = Ask(wanted, (flags & kAuthorizationFlagInteractionAllowed) != 0);
    LogRequest(wanted, answer);
    if (answer == errAuthorizationSuccess) {
        authorization->rights.insert(wanted.begin(), wanted.end());
    }
    return answer;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    if (!authorization) {
        return errAuthorizationInvalidRef;
    }
    delete authorization;
    return errAuthorizationSuccess;
}

bool AuthorizationHasRight(AuthorizationRef authorization, const char* right) {
    return authorization && right && authorization->rights.count(right) != 0;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags, char* const* arguments,
                                            FILE** communicationsPipe) {
    if (!authorization) {
        return errAuthorizationInvalidRef;
    }
    if (!pathToTool || pathToTool[0] != '/') {
        return errAuthorizationInvalidSet;
    }
    if (!AuthorizationHasRight(authorization, kAuthorizationRightExecute)) {
        return errAuthorizationDenied;
    }
    std::vector<char*> argv{const_cast<char*>(pathToTool)};
    // A null `arguments` leaves just the tool's path as argv[0].
    for (char* const* a = arguments; a && *a; ++a) {
        argv.push_back(*a);
    }
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (communicationsPipe) {
        // Close-on-exec keeps the pipe's own descriptors out of the tool; the duplicate made on
        // descriptor 1 stays open.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return errAuthorizationToolExecuteFailure;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    }
    pid_t pid = -1;
    const int err = plat::posix_spawn(&pid, pathToTool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the reader would never see end of file.
    if (communicationsPipe) {
        ::close(pipeFds[1]);
    }
    if (err != 0) {
        if (communicationsPipe) {
            ::close(pipeFds[0]);
        }
        return errAuthorizationToolExecuteFailure;
    }
    if (communicationsPipe) {
        *communicationsPipe = ::fdopen(pipeFds[0], "r");
        return errAuthorizationSuccess;
    }
    int status = 0;
    // Retries when a signal interrupts the wait. The exit status is not passed on: a tool that
    // exits with 1 still yields errAuthorizationSuccess.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errAuthorizationSuccess;
}

void AuthorizationSetPrompt(AuthorizationPrompt prompt) {
    std::lock_guard<std::mutex> lock(g_promptLock);
    g_prompt = std::move(prompt);
}

}  // namespace plat
