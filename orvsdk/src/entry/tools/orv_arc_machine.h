// What the orv_arc commands over a simulated Mac share: the engine started
// on the machine SIMMAC_ROOT names, its disks and partitions by BSD name,
// and the reporting of a failed step.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/imgref.h"

class CDisk;
class CModelRoot;
class CPartition;

namespace orvarc {

// Prints the step's failure with the code's text; the exit status 1.
int Failed(const char* what, uint32_t code);
// "diskN" alone: true with the disk number.
bool DiskNumber(const char* name, unsigned* number);
// `path` made absolute against the working folder.
std::string Absolute(const std::string& path);

struct RefFree {
    void operator()(imgref_* r) const { std::free(r); }
};

// The engine on the simulated machine, writes enabled, for one command; its
// data folder is the machine's run/orv_arc.
class MachineRun {
public:
    MachineRun() = default;
    MachineRun(const MachineRun&) = delete;
    MachineRun& operator=(const MachineRun&) = delete;
    ~MachineRun() { Stop(); }

    bool Start();
    void Stop();
    CModelRoot* Manager() const;
    // "diskN": the disk N, or null with a message.
    CDisk* Disk(const char* name);
    // "diskNsM": the disk N's partition with the device number M, or null
    // with a message.
    CPartition* Partition(const std::string& bsd);

private:
    bool m_started = false;
};

}  // namespace orvarc
