#include "simmac/owned_temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

namespace plat {
namespace {

constexpr char kOwnerSuffix[] = ".owner";

// A process's start time in clock ticks since boot (field 22 of
// /proc/PID/stat), or empty when there is no such process.
std::string StartTime(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) {
        return {};
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

void RemoveAbandoned(const std::string& base, const std::string& prefix) {
    const size_t suffixLength = std::strlen(kOwnerSuffix);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + suffixLength || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffixLength, suffixLength, kOwnerSuffix) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        long pid = 0;
        std::string started;
        if (!(in >> pid >> started) || pid <= 0 || StartTime(pid) == started) {
            continue;  // unreadable, or its owner still runs
        }
        std::filesystem::remove_all(base + "/" + name.substr(0, name.size() - suffixLength), ec);
        std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace

std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string MakeOwnedTempDir(const std::string& base, const std::string& prefix) {
    {
        static std::mutex lock;
        static std::set<std::string> swept;
        std::lock_guard<std::mutex> hold(lock);
        if (swept.insert(base + "/" + prefix).second) {
            RemoveAbandoned(base, prefix);
        }
    }
    std::string templ = base + "/" + prefix + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        return {};
    }
    std::ofstream owner(templ + kOwnerSuffix);
    owner << ::getpid() << " " << StartTime(::getpid()) << "\n";
    return templ;
}

void RemoveOwnedTempDir(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::remove(path + kOwnerSuffix, ec);
}

}  // namespace plat
