// What the notification and report acts share between their files.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "stub1/ptrs_list.h"

namespace zuv_acts {

inline constexpr const char* kZuvLog = "jobs_zuv.log";

// A new[] copy of a text; null for null.
inline char* DupText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

// Puts `item` before every other entry of the list, which takes it.
template <class T>
void AddFront(PtrsList<T>& list, T* item) {
    std::vector<T*> rest(list.begin(), list.end());
    const bool owns = list.OwnsItems();
    list.SetOwnsItems(false);
    list.Clear();
    list.SetOwnsItems(owns);
    list.AddTail(item);
    for (T* entry : rest) {
        list.AddTail(entry);
    }
}

// Whether the settings send mail through the stored mail-server account
// rather than the back-office service.
bool MailWayIsSmtp();

}  // namespace zuv_acts
