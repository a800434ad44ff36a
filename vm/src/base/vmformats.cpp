// The factory's table. Each writer fills its own row with its factory when
// it lands; a row without one refuses its type. The rows stand apart so
// that two writers filling theirs do not touch the same lines.
#include "vm/src/base/vmbase.h"

namespace VM {

const FormatRow s_FormatTable[6] = {
    // VMware
    {kFormatVMX, NewVmVMXMachine},

    // Virtual PC
    {kFormatVMC, NewVmVMCMachine},

    // OVF
    {kFormatOVF, NewVmOVFMachine},

    // Hyper-V configuration
    {kFormatHyperV, NewVmHyperVMachine},

    // Hyper-V export
    {kFormatExp, NewVmExpVMachine},

    // VirtualBox
    {kFormatVBox, NewVmVBoxMachine},
};

}  // namespace VM
