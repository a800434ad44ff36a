/*
 * Finds the text for a message id in a constant table, by binary search when the caller declares
 * the table sorted, and by a linear scan otherwise or after a miss.
 */
#include "zodure/message_index.h"

const char* GetMessageByIndexNonLocalized(const MessageRow* table, uint32_t count, uint32_t id,
                                          int sorted) {
    if (table == nullptr || count == 0) {
        return nullptr;
    }
    if (sorted && count > 2) {
        // The last row stays out of the search as the catch-all. With count 5, lastReal is 3: rows
        // 0 and 3 are tested directly and the search covers rows 1 and 2. An id found nowhere gets
        // the text of the first row with id -1.
        const uint32_t lastReal = count - 2;
        const uint32_t firstId = static_cast<uint32_t>(table[0].id);
        const uint32_t lastId = static_cast<uint32_t>(table[lastReal].id);
        if (id == firstId) {
            return table[0].text;
        }
        if (id == lastId) {
            return table[lastReal].text;
        }
        if (id > firstId && id < lastId) {
            uint32_t lo = 1;
            uint32_t hi = lastReal;  // exclusive
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                const uint32_t midId = static_cast<uint32_t>(table[mid].id);
                if (midId == id) {
                    return table[mid].text;
                }
                if (midId < id) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
        }
    }
    // An unsorted table (or a miss above) still yields the right row by a scan.
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<uint32_t>(table[i].id) == id || table[i].id == -1) {
            return table[i].text;
        }
    }
    return table[count - 1].text;
}
