// The kernel extension at the service's start: retried while the user has
// not approved it, the application told once; a load that fails ends the
// helper.
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "helper/tests/service_test_support.h"
#include "simmac/json.h"
#include "testing/eventually.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;

class ServiceKext : public ServiceTest {};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(ServiceKext, AnUnapprovedExtensionIsRetriedEveryTwoSecondsThenTheEngineStarts) {
    const std::string policy = std::to_string(kKextNeedsApproval);
    KextSettings("{\"loaded\": [], \"load_answers\": [" + policy + ", " + policy + ", " + policy +
                 ", 0]}");
    std::unique_ptr<Child> installer = StartInstaller();
    const auto began = std::chrono::steady_clock::now();
    const Outcome r = Lkctl("list");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(r.status, 0) << r.out << r.err << Read("helper.log");
    // The first try and its immediate repeat, then two more 2 s apart: the
    // engine cannot have started before 4 s.
    EXPECT_GE(took, 4s);
    EXPECT_EQ(Count(r.out, "kernel extension awaits approval\n"), 1u) << r.out;
    EXPECT_EQ(r.out.find("kernel extension awaits approval"), r.out.find('\n') + 1)
        << "the warning comes right after the delegate's reply:\n"
        << r.out;
    EXPECT_EQ(Count(Read("helper.log"), "next try in 2 seconds\n"), 2u) << Read("helper.log");
    EXPECT_EQ(r.err.rfind("* Found 1 Boot Camp disk:\n", 0), 0u) << r.err;
    EXPECT_TRUE(TarvexLoaded());
    std::string error;
    const auto kexts = plat::json::Parse(Read("kexts.json"), &error);
    ASSERT_TRUE(kexts) << error;
    const plat::json::Value* left = kexts->Find("load_answers");
    EXPECT_TRUE(left == nullptr || left->size() == 0) << "every answer was asked for";
}

TEST_F(ServiceKext, AFailedLoadEndsTheHelper) {
    // Not a policy answer: the extension cannot be loaded at all.
    KextSettings("{\"loaded\": [], \"load_answers\": [3691020311]}");
    std::unique_ptr<Child> installer = StartInstaller();
    std::unique_ptr<Child> helper = StartHelper();
    const int status = helper->Wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string syslog = Read("system.log");
    EXPECT_NE(syslog.find("<Critical>: Unable to load the kernel extension."), std::string::npos)
        << syslog;
    EXPECT_EQ(Read("bare-helper.log").find("engine init result"), std::string::npos)
        << "the engine never starts without its extension";
    EXPECT_FALSE(TarvexLoaded());
}

}  // namespace
}  // namespace service_test
