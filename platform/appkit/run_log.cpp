/*
 * Appends single lines to named log files and reads them back in order; both sides build the path
 * with simmac::RunPath, so one name means one file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "appkit/appkit_internal.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat::appkit_internal {

bool AppendRunLogLine(const char* name, const std::string& line) {
    if (!simmac::MakeRunDir("")) {
        return false;
    }
    int fd = ::open(simmac::RunPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::string text = line + "\n";
    // Text and newline go out in one write under O_APPEND, so lines from several processes do not
    // mix; a short write counts as failure.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

std::vector<std::string> RunLogLines(const char* name) {
    std::vector<std::string> out;
    std::string error;
    auto text = json::ReadFile(simmac::RunPath(name), &error);
    if (!text) {
        return out;
    }
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

}  // namespace plat::appkit_internal
