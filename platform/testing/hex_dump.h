// Binary test inputs kept as text: the dump `xxd -a FILE` writes (offset,
// colon, hex bytes, text), whose "*" lines stand for lines of zeros. The
// last line is always written, so the dump gives the exact length.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace plat::testing {

// The bytes of a dump; false on a line it cannot read.
inline bool ReadHexDump(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    bytes->clear();
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line == "*") {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return false;
        }
        char* end = nullptr;
        const unsigned long long offset = std::strtoull(line.c_str(), &end, 16);
        if (end != line.c_str() + colon || offset > (1ull << 30)) {
            return false;
        }
        // The hex part ends at the two blanks before the text.
        size_t at = colon + 1;
        const size_t text = line.find("  ", at + 1);
        const size_t stop = text == std::string::npos ? line.size() : text;
        std::vector<uint8_t> row;
        while (at < stop) {
            if (line[at] == ' ') {
                ++at;
                continue;
            }
            if (at + 1 >= stop || !std::isxdigit(uint8_t(line[at])) ||
                !std::isxdigit(uint8_t(line[at + 1]))) {
                return false;
            }
            row.push_back(uint8_t(std::stoi(line.substr(at, 2), nullptr, 16)));
            at += 2;
        }
        if (offset < bytes->size()) {
            return false;
        }
        bytes->resize(size_t(offset), 0);
        bytes->insert(bytes->end(), row.begin(), row.end());
    }
    return true;
}

// The files of a folder whose names end in `suffix`, sorted.
inline std::vector<std::string> FilesEndingIn(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace plat::testing
