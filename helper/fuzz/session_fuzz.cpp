// libFuzzer harness over the decoders of installer-session messages. The
// first byte picks the decoder (0: the session delegate, 1: the installer
// service's request decoding); each takes the rest as one received message.
//
// Session delegate: byte 1 picks the registration dictionary, byte 2 whether
// the message arrives on the delegate's own port; the remaining bytes are the
// message (at least a header; its size field is what arrived, its reply
// right is none and its id is folded onto 1099..1105). A full audit trailer
// follows it, as the kernel appends one. The reply must keep to its buffer,
// and a region it carries must hold what the dictionary holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cf/cf_data.h"
#include "cf/cf_number.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"
#include "installer/fuzz/decode_fuzz.h"
#include "mach/mach.h"
#include "mcom/installer_session.h"

namespace {

using namespace plat;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "session decoder: %s\n", what);
    std::abort();
}

const std::string kHash(20, '\x5a');
const std::string kData(256, '\x11');
const char kPath[] = "/Library/Application Support/Veridan/helper.zip";

CFDictionaryRef MakeDictionary(int variant) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    auto put = [d](const char* key, CFTypeRef value) {
        CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFDictionarySetValue(d, name, value);
        CFRelease(name);
        CFRelease(value);
    };
    auto bytes = [](const std::string& s) {
        return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(s.data()), CFIndex(s.size()));
    };
    auto text = [](const char* s) {
        return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8);
    };
    int32_t port = 77;
    switch (variant) {
        case 1:  // the helper's
            put("service-port", CFNumberCreate(nullptr, kCFNumberSInt32Type, &port));
            break;
        case 2:  // an application's
            put("helper-hash", bytes(kHash));
            put("helper-path", text(kPath));
            put("helper-data", bytes(kData));
            break;
        case 3:  // every value of the wrong type
            put("helper-hash", text("hash"));
            put("helper-path", bytes("path"));
            put("helper-data", text("data"));
            break;
        default:
            break;
    }
    return d;
}

struct Session {
    InstallerSessionState state;
    std::unique_ptr<SessionDelegate> delegate;
};

Session& SessionFor(int variant) {
    static Session sessions[4];
    Session& s = sessions[variant];
    if (!s.delegate) {
        CFDictionaryRef dictionary = variant == 0 ? nullptr : MakeDictionary(variant);
        if (SessionDelegate::create(&s.state, dictionary, &s.delegate) != KERN_SUCCESS) {
            Fail("no delegate");
        }
        if (dictionary) {
            CFRelease(dictionary);
        }
    }
    return s;
}

mach_port_t Stranger() {
    static mach_port_t port = [] {
        mach_port_t name = MACH_PORT_NULL;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
        return name;
    }();
    return port;
}

void DrainMainQueue() {
    bool done = false;
    dispatch_async(dispatch_get_main_queue(), [&done] { done = true; });
    if (!dispatch::RunMainQueueUntil([&] { return done; }, std::chrono::seconds(10))) {
        Fail("the main queue did not drain");
    }
}

uint32_t U32(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

// The out-of-line region of a complex reply: its bytes, then released.
std::string TakeRegion(uint8_t* reply) {
    mach_msg_ool_descriptor_t d{};
    std::memcpy(&d, reply + 28, sizeof d);
    if (d.type != MACH_MSG_OOL_DESCRIPTOR || U32(reply, 24) != 1) {
        Fail("complex reply without its one region");
    }
    std::string bytes(static_cast<const char*>(d.address), d.size);
    auto* h = reinterpret_cast<mach_msg_header_t*>(reply);
    h->msgh_remote_port = MACH_PORT_NULL;
    mach_msg_destroy(h);
    return bytes;
}

void CheckSessionDecoder(const uint8_t* data, size_t size) {
    if (size < 2) {
        return;
    }
    const int variant = data[0] % 4;
    const bool ownPort = (data[1] & 1) == 0;
    data += 2;
    size -= 2;
    if (size > 4096 - sizeof(mach_msg_audit_trailer_t)) {
        return;
    }
    Session& session = SessionFor(variant);
    session.state.attachState = 1;
    session.state.session = nullptr;
    session.state.completion = nullptr;

    const size_t length = std::max(size, sizeof(mach_msg_header_t));
    std::vector<uint8_t> message(length + sizeof(mach_msg_audit_trailer_t), 0);
    std::memcpy(message.data(), data, size);
    auto* h = reinterpret_cast<mach_msg_header_t*>(message.data());
    h->msgh_size = mach_msg_size_t(length);
    h->msgh_remote_port = MACH_PORT_NULL;
    h->msgh_local_port = ownPort ? session.delegate->sessionPort() : Stranger();
    h->msgh_voucher_port = MACH_PORT_NULL;
    h->msgh_id = 1099 + int32_t(uint32_t(h->msgh_id) % 7);
    mach_msg_audit_trailer_t trailer{};
    trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
    trailer.msgh_trailer_size = sizeof trailer;
    std::memcpy(message.data() + length, &trailer, sizeof trailer);
    const int32_t id = h->msgh_id;

    alignas(8) uint8_t reply[4096] = {};
    auto* r = reinterpret_cast<mach_msg_header_t*>(reply);
    r->msgh_size = 36;
    r->msgh_id = id + 100;
    const bool handled = session.delegate->demux(h, message.size(), r);
    if (handled != (id >= kSessionAnswerId && id <= kSessionFinishedId)) {
        Fail("handled an id outside the session's");
    }
    if (r->msgh_size > sizeof reply) {
        Fail("reply larger than its buffer");
    }
    if (MACH_MSGH_BITS_IS_COMPLEX(r->msgh_bits)) {
        if (!ownPort || variant != 2) {
            Fail("data handed out without the session's dictionary");
        }
        if (id == kSessionHashQueryId) {
            if (r->msgh_size != 56 || U32(reply, 52) != kHash.size() ||
                TakeRegion(reply) != kHash) {
                Fail("hash reply differs from the dictionary");
            }
        } else if (id == kSessionPathQueryId) {
            const uint32_t count = U32(reply, 56);
            if (count != sizeof kPath || r->msgh_size != 64 + ((count + 3) & ~3u) ||
                std::memcmp(reply + 60, kPath, count) != 0 ||
                U32(reply, 60 + ((count + 3) & ~3u)) != kData.size() ||
                TakeRegion(reply) != kData) {
                Fail("path reply differs from the dictionary");
            }
        } else {
            Fail("complex reply to a request that has none");
        }
    } else if (r->msgh_size != 36) {
        Fail("simple reply of another size");
    }
    DrainMainQueue();
    if (session.state.attachState == 2 && (!ownPort || id != kSessionAnswerId)) {
        Fail("an answer taken from something else");
    }
}

// The service's side: the message and its trailer as received.
void CheckInstallerDecoder(const uint8_t* data, size_t size) {
    InstallerDecodeFuzzOne(data, size);
}

using Decoder = void (*)(const uint8_t* data, size_t size);
// Further decoders of the same messages join here.
constexpr Decoder kDecoders[] = {CheckSessionDecoder, CheckInstallerDecoder};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // A byte past the table is no decoder, so that seeds keep their meaning
    // when one is added.
    if (data[0] < sizeof kDecoders / sizeof kDecoders[0]) {
        kDecoders[data[0]](data + 1, size - 1);
    }
    return 0;
}
