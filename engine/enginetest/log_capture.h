// A log stream that keeps what it is given, and the normalising of the time
// and thread-id columns, which no golden file can hold.
#pragma once

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_stream.h"

namespace testing_log {

class CaptureStream : public core::TLogStream {
public:
    explicit CaptureStream(uint32_t mask = 0xFFFFFFFF) : core::TLogStream(mask) {}

    using core::TLogStream::Out;
    void Out(core::TLog::t_msg_descr* record, const char* line) override {
        lines += line;
        texts.emplace_back(record->currentLine);
    }

    std::string lines;               // finished lines, LF included
    std::vector<std::string> texts;  // the bare piece of each line
};

// "2031-04-05 06:07:08.009,I,  1234," becomes "TIME,I,TID,".
inline std::string Normalise(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    std::string line;
    while (std::getline(in, line)) {
        // Time: 23 characters and a comma; letter and comma; thread id.
        size_t tidStart = 26;
        size_t tidEnd = line.find(',', tidStart);
        if (line.size() > tidStart && line[23] == ',' && line[25] == ',' &&
            tidEnd != std::string::npos) {
            line = "TIME," + line.substr(24, 2) + "TID" + line.substr(tidEnd);
        }
        out += line;
        out += '\n';
    }
    return out;
}

inline std::string ReadGolden(const std::string& name) {
    std::ifstream in(std::string(ORV_TEST_SRCDIR) + "/tests/golden/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace testing_log
