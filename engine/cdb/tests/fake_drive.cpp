#include "fake_drive.h"

#include <cstring>
#include <mutex>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/os_wrap_private.h"

namespace fake {

namespace {

std::mutex g_logLock;
std::string g_log;
std::mutex g_busLock;

void PutBE16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void PutBE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
}

void Field(unsigned char* at, const std::string& text, size_t size) {
    std::memset(at, ' ', size);
    std::memcpy(at, text.data(), text.size() < size ? text.size() : size);
}

int Create(_CDB_DEVICE_HANDLE* device, int number) {
    std::lock_guard<std::mutex> hold(g_busLock);
    if (Bus::current == nullptr || Bus::current->Find(number) == nullptr) {
        return 2;
    }
    device->descriptor = number;
    return 0;
}

int Destroy(_CDB_DEVICE_HANDLE* device) {
    device->descriptor = -1;
    return 0;
}

void Answer(Drive& d, const unsigned char* cdb, unsigned char* out, unsigned int length) {
    unsigned char r[1024] = {};
    switch (cdb[0]) {
        case 0x12:
            r[0] = d.peripheralType;
            Field(r + 8, d.vendor, 8);
            Field(r + 16, d.product, 16);
            Field(r + 32, d.revision, 4);
            break;
        case 0x5A: {
            if ((cdb[2] & 0x3F) != 0x2A) {
                break;
            }
            PutBE16(r, 6 + 30);
            unsigned char* p = r + 8;
            p[0] = 0x2A;
            p[1] = 28;
            p[2] = 0x3F;
            p[3] = d.writeCapabilities;
            p[4] = d.capabilities4;
            PutBE16(p + 8, 7056);
            PutBE16(p + 14, 7056);
            PutBE16(p + 18, 5645);
            PutBE16(p + 20, 5645);
            break;
        }
        case 0x46: {
            const unsigned feature = static_cast<unsigned>(cdb[2] << 8 | cdb[3]);
            bool present = (feature == 0x2A && d.plusRW) || (feature == 0x2B && d.plusR) ||
                           (feature == 0x41 && d.bd) || feature == 0x37;
            PutBE32(r, present ? (feature == 0x41 ? 32 : 12) : 4);
            if (present) {
                PutBE16(r + 8, feature);
                r[11] = 4;
                r[12] = 0x01;
                r[13] = d.cdrwSubtypes;
            }
            break;
        }
        case 0x25:
            PutBE32(r, d.lastBlock);
            PutBE32(r + 4, 2048);
            break;
        default:
            break;
    }
    if (out && length) {
        std::memcpy(out, r, length < sizeof r ? length : sizeof r);
    }
}

int Execute(_CDB_DEVICE_HANDLE* device, const unsigned char* cdb, unsigned int cdbLength,
            unsigned char* sense, unsigned int senseLength, void* data, unsigned int dataLength,
            unsigned char* initiator, unsigned char* target, int direction) {
    std::lock_guard<std::mutex> hold(g_busLock);
    Drive* d = Bus::current ? Bus::current->Find(device->descriptor) : nullptr;
    if (d == nullptr) {
        return 22;
    }
    d->commands.emplace_back(cdb, cdb + cdbLength);
    if (!d->failures.empty() &&
        (d->failures.front().opcode == 0xFF || d->failures.front().opcode == cdb[0])) {
        Failure& f = d->failures.front();
        *initiator = 0;
        *target = f.target;
        if (f.target == 2 && senseLength >= 14) {
            std::memset(sense, 0, senseLength);
            sense[0] = 0x70;
            sense[2] = f.key;
            sense[7] = 10;
            sense[12] = f.asc;
            sense[13] = f.ascq;
        }
        if (--f.times == 0) {
            d->failures.pop_front();
        }
        return 5;
    }
    if (direction == 1 && data && dataLength) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        d->sent.emplace_back(bytes, bytes + dataLength);
    }
    if (direction == 0) {
        auto* out = static_cast<unsigned char*>(data);
        if (d->answer && out && dataLength) {
            std::memset(out, 0, dataLength);
            if (d->answer(cdb, out, dataLength)) {
                return 0;
            }
        }
        Answer(*d, cdb, out, dataLength);
    }
    return 0;
}

const OsWrap_DevicePassThrough kPassThrough = {Create, nullptr, Destroy, Execute};

void RecordSleep(unsigned int ms) {
    std::lock_guard<std::mutex> hold(g_busLock);
    if (Bus::current) {
        Bus::current->sleeps.push_back(ms);
    }
}

}  // namespace

Bus* Bus::current = nullptr;

Bus::Bus() {
    current = this;
    OsWrap_SetDevicePassThrough(&kPassThrough);
    Ccdb_Device::SetSleepFunction(RecordSleep);
}

Bus::~Bus() {
    OsWrap_SetDevicePassThrough(nullptr);
    Ccdb_Device::SetSleepFunction(nullptr);
    std::lock_guard<std::mutex> hold(g_busLock);
    current = nullptr;
}

Drive& Bus::Add(int number) {
    m_drives.emplace_back();
    m_drives.back().number = number;
    return m_drives.back();
}

Drive* Bus::Find(int number) {
    for (Drive& d : m_drives) {
        if (d.number == number) {
            return &d;
        }
    }
    return nullptr;
}

int Printer(const char* text) {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log += text;
    return 0;
}

std::string Log() {
    std::lock_guard<std::mutex> hold(g_logLock);
    return g_log;
}

void ClearLog() {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log.clear();
}

int Count(const std::string& part) {
    const std::string text = Log();
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace fake
