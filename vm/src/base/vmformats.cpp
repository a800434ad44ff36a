// The factory's table. Each writer fills its own row with its factory when
// it lands; a row without one refuses its type. The rows stand apart so
// that two writers filling theirs do not touch the same lines.
#include "vm/src/base/vmbase.h"

namespace VM {

const FormatRow s_FormatTable[6] = {
    // VMware
    {kFormatVMX, nullptr},

    // Virtual PC
    {kFormatVMC, nullptr},

    // OVF
    {kFormatOVF, nullptr},

    // Hyper-V configuration
    {kFormatHyperV, nullptr},

    // Hyper-V export
    {kFormatExp, NewVmExpVMachine},

    // VirtualBox
    {kFormatVBox, nullptr},
};

}  // namespace VM
