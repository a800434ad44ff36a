// The user-center stand-in: receives the application's requests on the
// service's bootstrap name and answers them in the service's wire layouts
// from the script in run/usercenter.json (see usercenter_script.h).
//
// Requests (all integers little-endian, each message a 24-byte header):
//   200, 220, 221  simple, 24 bytes
//   211            complex, 48 bytes: one out-of-line region (the locale as
//                  a counted string) and the show-unpublished flag at 44
//   219            complex, 44 bytes: one region (the key identifier)
// Answers carry the request's id plus 100:
//   300            simple, 28 bytes: the signed-in flag at 24
//   311, 319-321   complex, 44 bytes: one region holding a tag word (0: a
//                  status word follows, 1: the value follows); the value of
//                  311 is a presence word and, when it is 1, the version,
//                  banner and link as counted strings; of the others one
//                  counted string
// A request of another id is answered as MIG answers one (-303), one of the
// wrong form with -304.
//
// The log, run/usercenter.log, names request ids, sizes, pids and codes;
// never a token, a link or a text the service hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mach/mach.h"
#include "usercenter/usercenter_script.h"

namespace plat::usercenter {

inline constexpr const char kServiceName[] = "com.veridan-software.usercenter";

enum RequestId : int32_t {
    kGetAuthenticationStatus = 200,
    kGetUpdateInformation = 211,
    kGetZendeskMessagingToken = 219,
    kGetZendeskSsoToken = 220,
    kGetZendeskSsoLink = 221,
};
inline constexpr int32_t kAnswerIdOffset = 100;

// One answer, made when its request arrives and sent when it is due.
struct Answer {
    int32_t id = 0;
    uint32_t size = 0;
    bool complex = false;
    // Answer 300's flag, or a MIG error answer's code.
    uint8_t flag = 0;
    bool migError = false;
    int32_t migCode = 0;
    // The out-of-line region's bytes, for a complex answer with a descriptor.
    bool hasRegion = false;
    std::vector<uint8_t> region;
};

class UserCenterService {
public:
    // Adopts the receive right `port`.
    explicit UserCenterService(mach_port_t port);
    ~UserCenterService();
    UserCenterService(const UserCenterService&) = delete;
    UserCenterService& operator=(const UserCenterService&) = delete;

    // Serves until SIGTERM or SIGINT arrives on `signalFd`, or a request the
    // script says to end on. False when it cannot start.
    bool Run(int signalFd);

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        mach_port_t reply;
        mach_msg_type_name_t replyType;
        Answer answer;
    };

    // False when the service is to end.
    bool Drain();
    bool Handle(std::vector<uint8_t>& buffer);
    // Moves `reply` (of the received type `replyType`) with the answer.
    void Send(mach_port_t reply, mach_msg_type_name_t replyType, const Answer& answer);
    void SendDue();
    void Record(const mach_msg_header_t* h, const std::vector<std::vector<uint8_t>>& regions);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    mach_port_t m_port;
    std::FILE* m_log = nullptr;
    std::vector<Pending> m_pending;
    // Reply rights of requests never to be answered, released at the end.
    std::vector<std::pair<mach_port_t, mach_msg_type_name_t>> m_held;
};

// The answer the script gives to a well-formed request of `requestId`.
Answer MakeAnswer(int32_t requestId, const Script& script);

// 0 when the received request (header and body, `size` bytes) has the form
// its id asks for, with the bytes of its regions in `regions`; else the MIG
// code to answer with.
int32_t CheckRequest(const uint8_t* message, size_t size,
                     std::vector<std::vector<uint8_t>>* regions);

}  // namespace plat::usercenter
