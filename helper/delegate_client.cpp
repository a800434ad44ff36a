/*
 * Builds a message to the delegate as a zero-filled byte buffer of fixed size, fills it by memcpy
 * at the protocol's offsets and hands it to the base class's request, whose answer goes through
 * checkResult. State and result travel as a described memory region with a 32-bit value; progress
 * and the approval warning are plain messages.
 */
#include "helper/delegate_client.h"

#include <cstring>
#include <vector>

namespace {

using namespace plat;

std::vector<uint8_t> Message(int32_t id, size_t size, bool complex) {
    std::vector<uint8_t> bytes(size);
    auto* h = reinterpret_cast<mach_msg_header_t*>(bytes.data());
    h->msgh_bits = complex ? MACH_MSGH_BITS_COMPLEX : 0;
    h->msgh_id = id;
    return bytes;
}

// One out-of-line region, a virtual copy that stays the caller's, and a
// 32-bit value after it.
std::vector<uint8_t> RegionMessage(int32_t id, const void* region, size_t size, uint32_t value) {
    std::vector<uint8_t> bytes = Message(id, kLkRegionEventSize, true);
    const uint32_t count = 1;
    std::memcpy(bytes.data() + kLkDescriptorCountOffset, &count, 4);
    mach_msg_ool_descriptor_t d{};
    // The descriptor holds just the address, so the caller's memory must stay valid until request
    // returns. An empty region sends null, even where an empty string's data() is not.
    d.address = size ? const_cast<void*>(region) : nullptr;
    d.deallocate = 0;
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = mach_msg_size_t(size);
    static_assert(sizeof d == kLkRegionDescriptorSize);
    std::memcpy(bytes.data() + kLkDescriptorsOffset, &d, sizeof d);
    std::memcpy(bytes.data() + kLkRegionEventValueOffset, &value, 4);
    return bytes;
}

}  // namespace

void lk_delegateClient::sendState(uint32_t state, const void* blob, size_t size) {
    // The descriptor's size has 32 bits: the cast in RegionMessage would turn 0x100000001 into 1
    // and send a single byte.
    if (size > UINT32_MAX) {
        checkResult(MIG_ARRAY_TOO_LARGE);
    }
    auto message = RegionMessage(kLkStateEvent, blob, size, state);
    checkResult(request(message));
}

void lk_delegateClient::sendProgress(uint32_t percent) {
    auto message = Message(kLkProgressEvent, kLkProgressEventSize, false);
    std::memcpy(message.data() + kLkProgressValueOffset, &percent, 4);
    checkResult(request(message));
}

void lk_delegateClient::sendResult(uint32_t code, const std::string& text) {
    if (text.size() > UINT32_MAX) {
        checkResult(MIG_ARRAY_TOO_LARGE);
    }
    auto message = RegionMessage(kLkResultEvent, text.data(), text.size(), code);
    checkResult(request(message));
}

void lk_delegateClient::sendKextApprovalWarning() {
    auto message = Message(kLkPolicyWarningEvent, kLkPolicyWarningEventSize, false);
    checkResult(request(message));
}
