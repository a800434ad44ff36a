// The child of the two-process signing test: sends one message (id 500,
// with a reply right) to the service NAME and waits up to 20 s for the
// answer, so that its sender is alive while the test looks at it.
//
//   mcom_signing_peer NAME
//
// Exits 0 once answered, 1 when the service cannot be reached or nothing
// comes back.
#include <chrono>
#include <thread>
#include <vector>

#include "mach/mach.h"
#include "mcom/tools/mach_messages.h"

int main(int argc, char** argv) {
    using namespace plat;
    if (argc != 2) {
        return 2;
    }
    mach_port_t service = MACH_PORT_NULL;
    for (int i = 0;
         i < 2000 && bootstrap_look_up(bootstrap_port, argv[1], &service) != KERN_SUCCESS; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const mach_port_t answers = ::mach::testing::NewReceiveRight();
    if (!service || !answers) {
        return 1;
    }
    auto request = ::mach::testing::SimpleMessage(service, answers, 500, 32);
    if (::mach::testing::Send(request.data(), uint32_t(request.size())) != MACH_MSG_SUCCESS) {
        return 1;
    }
    std::vector<uint8_t> answer;
    return ::mach::testing::Receive(answers, answer, 256, 20'000) == MACH_MSG_SUCCESS ? 0 : 1;
}
