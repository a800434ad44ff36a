#include "vozd/src/defrag_report.h"

#include <cstring>

namespace VOZD {

namespace {

constexpr size_t kNodeFixed = offsetof(VOZD_FILE_FRAGMENTS2, name);
constexpr uint32_t kEntryFixed = 18;
constexpr uint32_t kTerminator = 4;

// Whether `node` belongs before a file with these values: more fragments, or
// as many and at least as many bytes. Ordering by fragments first keeps the
// most fragmented files when the caller drops the last node of a full list.
bool GoesFirst(const VOZD_FILE_FRAGMENTS2* node, uint64_t size, uint32_t fragments) {
    return node->fragments > fragments || (node->fragments == fragments && node->size >= size);
}

// The stored name cut to what an entry holds, not inside a UTF-8 sequence.
uint32_t EntryNameLength(const VOZD_FILE_FRAGMENTS2* node) {
    uint32_t n = node->nameLength;
    if (n <= kDefragReportMaxName) {
        return n;
    }
    n = kDefragReportMaxName;
    const auto* name = reinterpret_cast<const uint8_t*>(node->name);
    while (n > 0 && (name[n] & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

uint32_t EntryLength(uint32_t nameLength) {
    return (nameLength + kEntryFixed + 1 + 7) & ~7u;
}

void PutLe(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

void FreeDefragReportList(VOZD_FILE_FRAGMENTS2* list, api::IBaseMemoryManager* mm) {
    while (list != nullptr) {
        VOZD_FILE_FRAGMENTS2* next = list->next;
        mm->Free(list);
        list = next;
    }
}

VOZD_FILE_FRAGMENTS2* GetInsertDefragListPos(VOZD_FILE_FRAGMENTS2* list, uint64_t size,
                                             uint32_t fragments) {
    VOZD_FILE_FRAGMENTS2* pos = nullptr;
    for (VOZD_FILE_FRAGMENTS2* node = list; node != nullptr && GoesFirst(node, size, fragments);
         node = node->next) {
        pos = node;
    }
    return pos;
}

VOZD_FILE_FRAGMENTS2* UpdateDefragList(VOZD_FILE_FRAGMENTS2** head, VOZD_FILE_FRAGMENTS2* pos,
                                       const char* name, uint32_t nameLength,
                                       api::IBaseMemoryManager* mm, bool dropLast) {
    if (head == nullptr || mm == nullptr || (name == nullptr && nameLength != 0)) {
        return nullptr;
    }
    // The node before the last one, and the last; `pos` must be one of the nodes.
    VOZD_FILE_FRAGMENTS2* beforeLast = nullptr;
    VOZD_FILE_FRAGMENTS2* last = nullptr;
    bool found = pos == nullptr;
    for (VOZD_FILE_FRAGMENTS2* node = *head; node != nullptr; node = node->next) {
        found = found || node == pos;
        beforeLast = last;
        last = node;
    }
    if (!found) {
        return nullptr;
    }
    // Linked after the last node (or into an empty list) the new node would
    // be the one dropped.
    if (dropLast && (last == nullptr || pos == last)) {
        return nullptr;
    }
    auto* node = static_cast<VOZD_FILE_FRAGMENTS2*>(
        mm->Malloc(kNodeFixed + size_t{nameLength} + 1, api::kMallocZero));
    if (node == nullptr) {
        return nullptr;
    }
    char* text = node->name;
    if (nameLength != 0) {
        std::memcpy(text, name, nameLength);
    }
    text[nameLength] = 0;
    node->nameLength = nameLength;
    if (pos == nullptr) {
        node->next = *head;
        *head = node;
    } else {
        node->next = pos->next;
        pos->next = node;
    }
    if (dropLast) {
        // `last` is neither the new node nor `pos`; when the new node went in
        // just before it, the new node is its predecessor now.
        // (`beforeLast` null with `pos` set means `pos` was last: refused above.)
        VOZD_FILE_FRAGMENTS2* prev = beforeLast == pos ? node : beforeLast;
        prev->next = nullptr;
        mm->Free(last);
    }
    return node;
}

uint8_t* GetDefragReport(const VOZD_FILE_FRAGMENTS2* list, api::IBaseMemoryManager* mm,
                         uint32_t* outBytes) {
    if (outBytes != nullptr) {
        *outBytes = 0;
    }
    if (mm == nullptr) {
        return nullptr;
    }
    uint64_t total = kDefragReportHeader + kTerminator;
    for (const VOZD_FILE_FRAGMENTS2* node = list; node != nullptr; node = node->next) {
        total += EntryLength(EntryNameLength(node));
        if (total > UINT32_MAX) {
            return nullptr;
        }
    }
    auto* report = static_cast<uint8_t*>(mm->Malloc(static_cast<size_t>(total), api::kMallocZero));
    if (report == nullptr) {
        return nullptr;
    }
    uint8_t* at = report + kDefragReportHeader;
    for (const VOZD_FILE_FRAGMENTS2* node = list; node != nullptr; node = node->next) {
        const uint32_t nameLength = EntryNameLength(node);
        const uint32_t length = EntryLength(nameLength);
        PutLe(at, length, 4);
        PutLe(at + 4, node->fragments, 4);
        PutLe(at + 8, node->size, 8);
        PutLe(at + 16, nameLength, 2);
        std::memcpy(at + kEntryFixed, node->name, nameLength);  // zero byte and padding: zeroed
        at += length;
    }
    if (outBytes != nullptr) {
        *outBytes = static_cast<uint32_t>(total);
    }
    return report;
}

}  // namespace VOZD
