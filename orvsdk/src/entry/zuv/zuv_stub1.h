// The notification and report acts' lists: the operations the next
// notification tells of and the lines of the next report.
#pragma once

#include <cstdint>

// One operation of the next notification; owns its description.
struct _ZuvNotificationObj {
    uint32_t result = 0;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    char* description = nullptr;  // new[]
    ~_ZuvNotificationObj() { delete[] description; }
};

// One line of the next report; owns its texts.
struct _ZuvReportingObj {
    uint32_t result = 0;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    char* name = nullptr;   // new[]
    char* value = nullptr;  // new[]
    ~_ZuvReportingObj() {
        delete[] name;
        delete[] value;
    }
};
