// The application's side of the helper's messages as a child process, for
// the tests that need a sender of their own (signed or not).
//
//   helper_test_app NAME all|serve
//
// Checks in the bootstrap name NAME and waits up to 20 s for a message
// carrying a send right to the helper's command port. "all" sends every
// request once (109 last) and prints "ID CODE" per request; "serve"
// registers a delegate, prints "100 CODE", waits for the idle state
// ("state 1"), asks for the language "de" ("107 CODE") and ends. Exits 0,
// or 1 when the port never comes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "helper/tools/app_client.h"
#include "mcom/tools/mach_messages.h"

int main(int argc, char** argv) {
    using namespace plat;
    if (argc != 3) {
        return 2;
    }
    mach_port_t service = MACH_PORT_NULL;
    if (bootstrap_check_in(bootstrap_port, argv[1], &service) != KERN_SUCCESS) {
        return 1;
    }
    std::vector<uint8_t> got;
    if (::mach::testing::Receive(service, got, 256, 20'000) != MACH_MSG_SUCCESS) {
        return 1;
    }
    const auto* carrier = reinterpret_cast<const ::mach::testing::PortMessage*>(got.data());
    const mach_port_t server = carrier->port.name;
    app_client::Application app(server);
    app_client::Delegate delegate;
    const std::string script = argv[2];
    auto print = [](int id, int32_t code) {
        std::printf("%d %d\n", id, code);
        std::fflush(stdout);
    };
    if (script == "all") {
        print(100, app.setDelegate(delegate.port()));
        print(101, app.resize("disk0s2", 30ull << 30));
        print(102, app.fixLayout("disk0"));
        print(103, app.createRecovery("disk1", "app", "sip", 1));
        print(104, app.setBootable("disk1s2"));
        print(105, app.saveLogs("/Users/Shared/logs.tgz"));
        print(106, app.reload());
        print(107, app.setLanguage("de"));
        print(110, app.simple(110, 24));
        print(109, app.close());
        return 0;
    }
    if (script == "serve") {
        print(100, app.setDelegate(delegate.port()));
        const bool idle = delegate.waitFor([](const std::vector<app_client::Event>& events) {
            for (const auto& e : events) {
                if (e.id == 100 && e.value == 1) {
                    return true;
                }
            }
            return false;
        });
        std::printf("state %d\n", idle ? 1 : -1);
        print(107, app.setLanguage("de"));
        return 0;
    }
    return 2;
}
