// What the orv_vdarc commands share: the engine started on the machine
// SIMMAC_ROOT names, and the reporting of a failed step.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

class CBaseObj;
class CDisk;
class CModelRoot;
class CPartition;
struct _STUB_FILE_INFO;

namespace orvvdarc {

// Prints the step's failure with the code's text; the exit status 1.
int Fail(uint32_t code, const char* what);

// An option's unsigned decimal number no larger than `most`: false for a
// sign, a leading space, trailing text or overflow.
bool ArgNumber(const std::string& text, uint64_t most, uint64_t* out);
template <class T>
bool ArgNumber(const std::string& text, T* out, uint64_t most = std::numeric_limits<T>::max()) {
    uint64_t v = 0;
    if (!ArgNumber(text, most, &v)) {
        return false;
    }
    *out = T(v);
    return true;
}

// A host file's locator; false for an empty or too long path.
bool FileInfo(const std::string& path, _STUB_FILE_INFO* file);

// The container type of a format name or file extension (vhdx, vhd,
// vmdk, vvhd); 0 for any other.
uint32_t ContainerOf(const std::string& name);

// Disks and partitions by their BSD names ("disk0", "disk0s3"); null for
// another name or an object the machine does not have.
CDisk* DiskByName(CModelRoot* manager, const std::string& name);
CPartition* PartitionByName(CModelRoot* manager, const std::string& name);
CBaseObj* ObjectByName(CModelRoot* manager, const std::string& name);

// The engine on the machine, writes enabled, for one command.
class Engine {
public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();
    bool Start();
    CModelRoot* Manager() const;

private:
    bool m_started = false;
};

}  // namespace orvvdarc
