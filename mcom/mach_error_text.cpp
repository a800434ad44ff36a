/*
 * Turns a Mach return code into a short English text by fixed lookup, then by a range test, then
 * by a generic fallback.
 */
#include "mcom/mach_error_text.h"

namespace mcom::detail {

std::string MachErrorText(int code) {
    // A negative code becomes a large unsigned value here (-300 is 0xFFFFFED4), matches no label
    // and so reaches the range test below.
    switch (unsigned(code)) {
        case 0:
            return "(os/kern) successful";
        case 1:
            return "(os/kern) invalid address";
        case 2:
            return "(os/kern) protection failure";
        case 3:
            return "(os/kern) no space available";
        case 4:
            return "(os/kern) invalid argument";
        case 5:
            return "(os/kern) failure";
        case 6:
            return "(os/kern) resource shortage";
        case 15:
            return "(os/kern) invalid name";
        case 17:
            return "(os/kern) invalid right";
        case 0x10000003:
            return "(ipc/send) invalid destination port";
        case 0x10000004:
            return "(ipc/send) timed out";
        case 0x10004003:
            return "(ipc/rcv) timed out";
        case 0x10004004:
            return "(ipc/rcv) msg too large";
        default:
            break;
    }
    // Both ends count: -309 yields "(ipc/mig) error -309", while -310 falls through to the unknown
    // text.
    if (code <= -300 && code >= -309) {
        return "(ipc/mig) error " + std::to_string(code);
    }
    return "unknown error code";
}

}  // namespace mcom::detail
