// Search for Windows installations on a partition. The registry and boot
// services are not part of this engine yet: a search runs and finds
// nothing.
#pragma once

#include <cstdint>

class CPartition;

class NTSearcher {
public:
    explicit NTSearcher(int showMessages) : m_showMessages(showMessages) {}

    // Non-zero when installations were found (earlier results are cleared).
    int SearchForNTs(CPartition* part, int, int, int, int);
    bool HasNTRoot() const { return m_found != 0; }
    bool HasBcd(CPartition* part, void* itemOut);
    // The newest installation's version class; 0 for none.
    uint8_t GetVersion() const { return 0; }
    uint32_t GetError() const { return m_error; }

private:
    int m_showMessages;
    int m_found = 0;
    uint32_t m_error = 0;
};
