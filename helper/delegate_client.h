// The helper's messages to the application's delegate port: state with the
// state blob, progress, an operation's result with its text, and the kernel
// extension's wait for approval. Each waits for the application's 28-byte
// reply, at most the client's time-out each way, and throws the failure
// code as an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mcom/lk_protocol.h"
#include "mcom/machrs.h"

class lk_delegateClient : public MachRS::ClientBase {
public:
    // The port's right type is unknown: messages copy the send right and the
    // client leaves it to its owner.
    explicit lk_delegateClient(plat::mach_port_name_t port) : ClientBase(port, -1) {}

    // An empty region (null, 0) for a state other than idle.
    void sendState(uint32_t state, const void* blob, size_t size);
    void sendProgress(uint32_t percent);
    void sendResult(uint32_t code, const std::string& text);
    void sendKextApprovalWarning();
};
