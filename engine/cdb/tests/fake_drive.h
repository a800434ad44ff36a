// A scripted MMC drive behind the OS wrapper's pass-through seam, a recorder
// of the device layer's sleeps, and a printer that keeps the layer's lines.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fake {

// The next commands with this opcode (0xFF: any) fail with check condition
// and this sense, or with the target status given.
struct Failure {
    uint8_t opcode;
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
    uint8_t target = 2;
    int times = 1;
};

struct Drive {
    int number = 0;
    uint8_t peripheralType = 5;
    std::string vendor = "VENDORX";
    std::string product = "BURNER 9000";
    std::string revision = "1.00";
    uint8_t writeCapabilities = 0x33;  // CD-R, CD-RW, DVD-R, DVD-RAM
    uint8_t capabilities4 = 0x80;      // buffer underrun free
    bool plusRW = true;
    bool plusR = true;
    bool bd = false;
    uint8_t cdrwSubtypes = 0;
    uint32_t lastBlock = 0;  // READ CAPACITY
    std::deque<Failure> failures;
    std::vector<std::vector<uint8_t>> commands;  // every command block seen
    // The data of every command that sent some, in order.
    std::vector<std::vector<uint8_t>> sent;
    // When set, answers a receiving command first: true when it filled the
    // reply (the whole buffer, zeroed before), false to fall back.
    std::function<bool(const uint8_t* cdb, uint8_t* reply, unsigned length)> answer;
};

// Installs itself behind the seam and the device sleep for its lifetime.
class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    Drive& Add(int number);
    Drive* Find(int number);
    std::vector<unsigned int> sleeps;

    static Bus* current;

private:
    std::deque<Drive> m_drives;
};

// The layer's printer: keeps every text.
int Printer(const char* text);
std::string Log();
void ClearLog();
// How often `part` occurs in the kept lines.
int Count(const std::string& part);

}  // namespace fake
