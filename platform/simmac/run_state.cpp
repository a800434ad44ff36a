/*
 * Keeps small JSON documents that several processes share, and tells whether the process named in
 * an entry still runs. A change goes through UpdateRunState, which takes the document's lock,
 * reads, lets the callback edit, and replaces the file by rename. LoadRunState takes no lock,
 * since the rename leaves a reader with either the old document or the new one. MarkOwner and
 * OwnerLives work on entries inside such documents and touch no file under run/ themselves.
 */
#include "simmac/run_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simmac/machine_root.h"

namespace plat::simmac {

namespace {

// Holds run/.<name>.lock exclusively for its life.
class FileLock {
public:
    explicit FileLock(const std::string& name) {
        std::string path = RunPath("." + name + ".lock");
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0) {
            // A signal can interrupt the wait; without the retry the change would go on unlocked.
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor drops the lock. The lock file stays in place, so later holders lock
    // the same file.
    ~FileLock() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor a second time.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

std::optional<json::Value> Read(const std::string& name, std::string* error) {
    std::string path = RunPath(name);
    bool missing = false;
    auto text = json::ReadFile(path, error, &missing);
    if (missing) {
        return json::Value::Object();
    }
    if (!text) {
        return std::nullopt;
    }
    std::string why;
    auto doc = json::Parse(*text, &why);
    if (!doc) {
        if (error) {
            *error = path + ": " + why;
        }
        return std::nullopt;
    }
    if (!doc->IsObject()) {
        if (error) {
            *error = path + ": the document must be an object";
        }
        return std::nullopt;
    }
    return doc;
}

bool Write(const std::string& name, const json::Value& doc, std::string* error) {
    std::string path = RunPath(name);
    // The temporary file sits beside its target, because rename replaces a file atomically only
    // within one filesystem. The pid keeps processes apart.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    std::string text = json::Write(doc);
    text.push_back('\n');
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) {
            *error = tmp + ": " + std::strerror(errno);
        }
        return false;
    }
    // A short write counts as a failure, so a truncated text is not renamed into place.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // The close stands first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) {
            *error = path + ": " + std::strerror(errno);
        }
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<json::Value> LoadRunState(const std::string& name, std::string* error) {
    return Read(name, error);
}

bool HasRunState(const std::string& name) {
    return ::access(RunPath(name).c_str(), F_OK) == 0;
}

bool UpdateRunState(const std::string& name, const std::function<bool(json::Value&)>& change,
                    std::string* error) {
    // The lock file lies in this directory, so the directory must exist before the lock is taken.
    if (!MakeRunDir("")) {
        if (error) {
            *error = RunPath("") + ": " + std::strerror(errno);
        }
        return false;
    }
    FileLock lock(name);
    if (!lock.ok()) {
        if (error) {
            *error = RunPath("." + name + ".lock") + ": " + std::strerror(errno);
        }
        return false;
    }
    // Read only once the lock is held; a document read earlier could lack another process's
    // change, and writing it back would undo that change.
    auto doc = Read(name, error);
    if (!doc) {
        return false;
    }
    // A callback that declines leaves the file untouched and the answer is still true, so one that
    // fails must say so by other means, as SetKextLoaded does with a flag.
    if (!change(*doc)) {
        return true;
    }
    return Write(name, *doc, error);
}

json::Value Without(const json::Value& object, const std::string& key) {
    json::Value out = json::Value::Object();
    for (size_t i = 0; i < object.keys().size(); ++i) {
        if (object.keys()[i] != key) {
            out.Set(object.keys()[i], object.ValueAt(i));
        }
    }
    return out;
}

const json::Value* Member(const json::Value& object, const char* key, json::Type type) {
    // A value that is not an object, an absent key and a wrong type all give null, so callers can
    // go on without separate checks.
    const json::Value* v = object.IsObject() ? object.Find(key) : nullptr;
    return v && v->type() == type ? v : nullptr;
}

}  // namespace plat::simmac

namespace plat::simmac {

uint64_t ProcessStart(int64_t pid) {
    if (pid <= 0) {
        return 0;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    buffer[n] = '\0';
    // After the name in parentheses (which may hold anything), the state is
    // field 3 and the start time field 22.
    const char* at = std::strrchr(buffer, ')');
    // The last ')' ends field 2. Each step moves to the space before the next field: the first
    // reaches field 3, the twentieth field 22.
    for (int field = 2; at != nullptr && field < 22; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    return at != nullptr ? std::strtoull(at + 1, nullptr, 10) : 0;
}

void MarkOwner(json::Value* entry) {
    const int64_t pid = ::getpid();
    entry->Set("pid", json::Value::Integer(pid));
    entry->Set("pid_start", json::Value::Integer(int64_t(ProcessStart(pid))));
}

bool OwnerLives(const json::Value& entry) {
    const json::Value* pid = Member(entry, "pid", json::Type::kNumber);
    // Signal 0 only tests for existence. EPERM means that the process exists but belongs to
    // someone else, so it counts as living.
    if (pid == nullptr || pid->AsInteger() <= 0 ||
        (::kill(pid_t(pid->AsInteger()), 0) != 0 && errno != EPERM)) {
        return false;
    }
    const json::Value* start = Member(entry, "pid_start", json::Type::kNumber);
    // MarkOwner stores 0 when the start time could not be read; then the pid alone decides.
    if (start == nullptr || start->AsInteger() == 0) {
        return true;
    }
    const uint64_t now = ProcessStart(pid->AsInteger());
    // With the same pid, a stored start of 5000 and a current one of 9000 mean another process, so
    // the owner is gone. An unreadable current start (0) leaves the entry to its owner.
    return now == 0 || now == uint64_t(start->AsInteger());
}

}  // namespace plat::simmac
