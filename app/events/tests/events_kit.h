// Reading back the events file of the simulated Mac's user.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/events/analytics_client.h"
#include "simmac/json.h"
#include "testing/tools.h"

namespace app::events_testing {

// One line of the file, read back. The map sorts the properties by key, so tests can compare them
// without regard to their order in the file.
struct Event {
    std::string name;
    std::map<std::string, std::string> properties;
};

inline std::string EventsFile() {
    // Must be the same identifier as kApplicationIdentifier in event_logger.cpp, which that file
    // keeps to itself; if they differ, the tests look at another file than the logger writes.
    return JsonLinesAnalyticsClient::eventsFilePath("com.veridan-software.larkspanx");
}

// Every line of the file as an event; a line that is no such object fails
// the test.
inline std::vector<Event> ReadEvents(const std::string& path = EventsFile()) {
    std::vector<Event> events;
    std::istringstream lines(plat::testing::ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::string error;
        auto doc = plat::json::Parse(line, &error);
        // A non-fatal check, as gtest's ASSERT macros need a function returning void; the test
        // below it skips the bad line and reading goes on.
        EXPECT_TRUE(doc && doc->IsObject()) << line << ": " << error;
        if (!doc || !doc->IsObject()) {
            continue;
        }
        // Compares the whole key list, so an extra or missing key fails the test as well.
        EXPECT_EQ(doc->keys(), (std::vector<std::string>{"event", "properties"})) << line;
        const plat::json::Value* name = doc->Find("event");
        const plat::json::Value* props = doc->Find("properties");
        if (!name || !name->IsString() || !props || !props->IsObject()) {
            ADD_FAILURE() << "not an event: " << line;
            continue;
        }
        Event e{name->AsString(), {}};
        for (size_t i = 0; i < props->keys().size(); ++i) {
            EXPECT_TRUE(props->ValueAt(i).IsString()) << line;
            // keys() and ValueAt() are walked with one index, which pairs each name with its
            // value.
            e.properties[props->keys()[i]] = props->ValueAt(i).AsString();
        }
        events.push_back(std::move(e));
    }
    return events;
}

// Keeps file order and repeats, so tests can check both the sequence and the number of events.
inline std::vector<std::string> Names(const std::vector<Event>& events) {
    std::vector<std::string> names;
    for (const Event& e : events) {
        names.push_back(e.name);
    }
    return names;
}

}  // namespace app::events_testing
