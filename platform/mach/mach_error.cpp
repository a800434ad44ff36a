// mach_error_string: the names and meanings of the codes this layer and
// MIG return.
#include <cstdio>

#include "mach/mach.h"

namespace plat {

namespace {

// Turns a numeric status code into a fixed English phrase by scanning a constant table from the
// top and falling back to one general phrase when no row fits. The table is the only state and
// nothing writes to it, so concurrent callers need no lock, and a caller that already holds
// State::mu can use it too.
struct Text {
    mach_error_t code;
    // Points at a string literal, which lives as long as the program: callers may keep the pointer
    // but must not free it or write through it.
    const char* text;
};

// Row order matters only if two rows hold the same code: the upper one then wins and the lower one
// is never reached. The rows need not be sorted, so a new code can go beside its relatives. The
// prefix in brackets tells the reader which layer spoke, since the same wording recurs: "timed
// out" stands under both (ipc/send) and (ipc/rcv).
constexpr Text kTexts[] = {
    {KERN_SUCCESS, "(os/kern) successful"},
    {KERN_INVALID_ADDRESS, "(os/kern) invalid address"},
    {KERN_PROTECTION_FAILURE, "(os/kern) protection failure"},
    {KERN_NO_SPACE, "(os/kern) no space available"},
    {KERN_INVALID_ARGUMENT, "(os/kern) invalid argument"},
    {KERN_FAILURE, "(os/kern) failure"},
    {KERN_RESOURCE_SHORTAGE, "(os/kern) resource shortage"},
    {KERN_NOT_RECEIVER, "(os/kern) not receiver"},
    {KERN_NO_ACCESS, "(os/kern) no access"},
    {KERN_MEMORY_FAILURE, "(os/kern) memory failure"},
    {KERN_MEMORY_ERROR, "(os/kern) memory error"},
    {KERN_NAME_EXISTS, "(os/kern) name exists"},
    {KERN_ABORTED, "(os/kern) aborted"},
    {KERN_INVALID_NAME, "(os/kern) invalid name"},
    {KERN_INVALID_TASK, "(os/kern) invalid task"},
    {KERN_INVALID_RIGHT, "(os/kern) invalid right"},
    {KERN_INVALID_VALUE, "(os/kern) invalid value"},
    {KERN_UREFS_OVERFLOW, "(os/kern) urefs overflow"},
    {KERN_INVALID_CAPABILITY, "(os/kern) invalid capability"},
    {KERN_RIGHT_EXISTS, "(os/kern) right exists"},
    {KERN_TERMINATED, "(os/kern) terminated"},
    {KERN_NOT_SUPPORTED, "(os/kern) not supported"},
    {KERN_OPERATION_TIMED_OUT, "(os/kern) operation timed out"},
    {MACH_SEND_IN_PROGRESS, "(ipc/send) in progress"},
    {MACH_SEND_INVALID_DATA, "(ipc/send) invalid data"},
    {MACH_SEND_INVALID_DEST, "(ipc/send) invalid destination port"},
    {MACH_SEND_TIMED_OUT, "(ipc/send) timed out"},
    {MACH_SEND_INTERRUPTED, "(ipc/send) interrupted"},
    {MACH_SEND_MSG_TOO_SMALL, "(ipc/send) message size changed while being copied"},
    {MACH_SEND_INVALID_REPLY, "(ipc/send) invalid reply port"},
    {MACH_SEND_INVALID_RIGHT, "(ipc/send) invalid port right"},
    {MACH_SEND_INVALID_NOTIFY, "(ipc/send) invalid notify port"},
    {MACH_SEND_INVALID_MEMORY, "(ipc/send) invalid out-of-line memory"},
    {MACH_SEND_NO_BUFFER, "(ipc/send) no message buffer"},
    {MACH_SEND_TOO_LARGE, "(ipc/send) message too large"},
    {MACH_SEND_INVALID_TYPE, "(ipc/send) invalid msg-type"},
    {MACH_SEND_INVALID_HEADER, "(ipc/send) invalid msg-header"},
    {MACH_SEND_INVALID_TRAILER, "(ipc/send) invalid msg-trailer"},
    {MACH_RCV_IN_PROGRESS, "(ipc/rcv) in progress"},
    {MACH_RCV_INVALID_NAME, "(ipc/rcv) invalid name"},
    {MACH_RCV_TIMED_OUT, "(ipc/rcv) timed out"},
    {MACH_RCV_TOO_LARGE, "(ipc/rcv) msg too large"},
    {MACH_RCV_INTERRUPTED, "(ipc/rcv) interrupted"},
    {MACH_RCV_PORT_CHANGED, "(ipc/rcv) port moved into set"},
    {MACH_RCV_INVALID_NOTIFY, "(ipc/rcv) invalid notify port"},
    {MACH_RCV_INVALID_DATA, "(ipc/rcv) invalid message buffer"},
    {MACH_RCV_PORT_DIED, "(ipc/rcv) port died"},
    {MACH_RCV_HEADER_ERROR, "(ipc/rcv) header error"},
    {MACH_RCV_BODY_ERROR, "(ipc/rcv) body error"},
    {MACH_RCV_INVALID_TYPE, "(ipc/rcv) invalid message type"},
    {MACH_RCV_INVALID_TRAILER, "(ipc/rcv) invalid trailer"},
    {MIG_TYPE_ERROR, "(ipc/mig) type check error"},
    {MIG_REPLY_MISMATCH, "(ipc/mig) wrong reply message ID"},
    {MIG_REMOTE_ERROR, "(ipc/mig) server detected error"},
    {MIG_BAD_ID, "(ipc/mig) bad request message ID"},
    {MIG_BAD_ARGUMENTS, "(ipc/mig) server found wrong arguments"},
    {MIG_NO_REPLY, "(ipc/mig) no reply should be sent"},
    {MIG_EXCEPTION, "(ipc/mig) server raised exception"},
    {MIG_ARRAY_TOO_LARGE, "(ipc/mig) user specified array not large enough"},
    {MIG_SERVER_DIED, "(ipc/mig) server died"},
    {MIG_TRAILER_ERROR, "(ipc/mig) trailer has an unknown format"},
    {BOOTSTRAP_NOT_PRIVILEGED, "(bootstrap) not privileged"},
    {BOOTSTRAP_NAME_IN_USE, "(bootstrap) name in use"},
    {BOOTSTRAP_UNKNOWN_SERVICE, "(bootstrap) unknown service name"},
    {BOOTSTRAP_SERVICE_ACTIVE, "(bootstrap) service already active"},
    {BOOTSTRAP_BAD_COUNT, "(bootstrap) bad count"},
    {BOOTSTRAP_NO_MEMORY, "(bootstrap) no memory"},
};

}  // namespace

// Takes kernel, message, MIG and bootstrap results alike, as they share one table. For example,
// the BOOTSTRAP_UNKNOWN_SERVICE that bootstrap_look_up returns for a name nobody serves gives
// "(bootstrap) unknown service name".
const char* mach_error_string(mach_error_t code) {
    for (const Text& t : kTexts) {
        // The whole value must be equal: a listed code with further bits set in it does not match
        // its row.
        if (t.code == code) {
            return t.text;
        }
    }
    // An unlisted code still gets a printable string, so the result is never null. The number
    // itself is not in the text; a caller that wants it in a log has to print it as well.
    return "unknown error code";
}

}  // namespace plat
