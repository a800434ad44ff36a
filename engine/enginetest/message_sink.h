// A message sink for tests: keeps every text put to it, answers no break.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/api/message.h"

namespace testing_dev {

// Stands in for the user interface: formatted texts go into `messages` and `boxes`, request codes
// into `requests`, and the replies come from fields the test sets beforehand. The progress calls
// share `max` and `pos`, which the getters read back. There is no locking, so calls from several
// threads need outside ordering.
class MessageSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char*, ...) override {
        max = maximum;
        return 0;
    }
    uint64_t GetMax() override { return max; }
    int32_t SetPos(const uint64_t& position) override {
        pos = position;
        return 0;
    }
    uint64_t GetPos() override { return pos; }
    int32_t StepIt(const uint64_t& step) override {
        pos += step;
        return 0;
    }
    // Without a maximum the answer is 0, which also avoids dividing by zero. The division rounds
    // down: position 2 of 3 gives 66.
    uint32_t GetPercent() override { return max == 0 ? 0 : uint32_t(pos * 100 / max); }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    // The stored text is cut to 1023 characters, but the result is the length vsnprintf reports
    // for the whole text.
    int32_t PutMessage(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char text[1024];
        const int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        messages.emplace_back(text);
        return n < 0 ? 0 : n;
    }
    // Keeps the question and gives `answer` (6 is yes).
    int32_t MessageBox(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        boxes.emplace_back(text);
        return answer;
    }
    // Keeps the request code and gives `syncAnswer`.
    int32_t SyncRequest(uint32_t code, void*) override {
        requests.push_back(code);
        return syncAnswer;
    }
    bool IsBreak(bool) override { return false; }
    // Leaves the object alone, so its records can be checked afterwards.
    void Destroy() override {}

    std::vector<std::string> messages;
    std::vector<std::string> boxes;
    int32_t answer = 0;
    std::vector<uint32_t> requests;
    int32_t syncAnswer = 0;
    uint64_t max = 0, pos = 0;
};

}  // namespace testing_dev
