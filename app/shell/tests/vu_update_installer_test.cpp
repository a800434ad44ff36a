// The update installer against a fake installer service: a finished
// session whose port is ours, and a thread that takes the update request,
// answers it and then reports on the progress port the request carried.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/vu_update_installer.h"
#include "dispatch/dispatch.h"
#include "mach/mach.h"
#include "mcom/installer_session.h"
#include "mcom/tools/mach_messages.h"

namespace app {
namespace {

using namespace plat;
using namespace std::chrono_literals;

void DrainMainQueue() {
    for (int round = 0; round < 2; ++round) {
        bool done = false;
        dispatch_async(dispatch_get_main_queue(), [&done] { done = true; });
        ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return done; }, 30s));
    }
}

struct Outcome {
    std::optional<NSError> error;
    // The progress as the completion saw it.
    int64_t completed = -1;
};

class UpdateInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        installer_session_testing::reset();
        m_session = ::mach::testing::NewReceiveRight();
        ASSERT_TRUE(::mach::testing::MakeSend(m_session));
        InstallerSessionState& state = installerSessionState();
        state.attachState = 2;
        state.answerPorts[0] = m_session;
    }
    void TearDown() override {
        if (m_service.joinable()) {
            m_service.join();
        }
        DrainMainQueue();
        installer_session_testing::reset();
        if (MACH_PORT_VALID(m_progress)) {
            mach_port_deallocate(mach_task_self(), m_progress);
        }
        mach_port_mod_refs(mach_task_self(), m_session, MACH_PORT_RIGHT_RECEIVE, -1);
    }

    // The service takes one update request and answers it with `code`;
    // with 0 it keeps the progress port.
    void Serve(int32_t code) {
        if (MACH_PORT_VALID(m_progress)) {
            mach_port_deallocate(mach_task_self(), m_progress);
            m_progress = MACH_PORT_NULL;
        }
        m_service = std::thread([this, code] {
            std::vector<uint8_t> in;
            if (::mach::testing::Receive(m_session, in, 4096, 10000) != MACH_MSG_SUCCESS) {
                return;
            }
            auto* h = reinterpret_cast<mach_msg_header_t*>(in.data());
            mach_msg_ool_descriptor_t data{};
            std::memcpy(&data, in.data() + 28, sizeof data);
            const auto* bytes = static_cast<const uint8_t*>(data.address);
            m_signature.assign(bytes, bytes + data.size);
            mach_vm_deallocate(mach_task_self(), mach_vm_address_t(uintptr_t(data.address)),
                               data.size);
            mach_msg_port_descriptor_t port{};
            std::memcpy(&port, in.data() + 44, sizeof port);
            m_path = reinterpret_cast<const char*>(in.data() + 72);
            m_progress = port.name;
            if (code != 0) {
                mach_port_deallocate(mach_task_self(), m_progress);
                m_progress = MACH_PORT_NULL;
            }
            struct {
                mach_msg_header_t header;
                NDR_record_t ndr;
                int32_t code;
            } reply{};
            reply.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
            reply.header.msgh_size = sizeof reply;
            reply.header.msgh_remote_port = h->msgh_remote_port;
            reply.header.msgh_id = kInstallerUpdateId + 100;
            reply.ndr = NDR_record;
            reply.code = code;
            ::mach::testing::Send(&reply, sizeof reply);
        });
    }

    // A progress message: the percent, or the status line when `text` is
    // not empty.
    void Report(uint32_t percent, const std::string& text = "") {
        const uint32_t count = uint32_t(text.size()) + 1;
        const uint32_t size = 44 + ((count + 3) & ~3u);
        std::vector<uint8_t> m =
            ::mach::testing::SimpleMessage(m_progress, MACH_PORT_NULL, kSessionNoticeId, size);
        std::fill(m.begin() + 24, m.end(), 0);
        std::memcpy(m.data() + 24, &NDR_record, sizeof NDR_record);
        std::memcpy(m.data() + 32, &percent, 4);
        std::memcpy(m.data() + 40, &count, 4);
        std::memcpy(m.data() + 44, text.data(), text.size());
        ASSERT_EQ(::mach::testing::Send(m.data(), size), MACH_MSG_SUCCESS);
    }
    // The port holds one message at a time: each report is waited for
    // (until `applied` holds) before the next is sent.
    bool Until(const std::function<bool()>& applied) {
        return dispatch::RunMainQueueUntil(applied, 30s);
    }
    void Finished(int32_t code) {
        std::vector<uint8_t> m =
            ::mach::testing::SimpleMessage(m_progress, MACH_PORT_NULL, kSessionFinishedId, 36);
        std::fill(m.begin() + 24, m.end(), 0);
        std::memcpy(m.data() + 32, &code, 4);
        ASSERT_EQ(::mach::testing::Send(m.data(), 36), MACH_MSG_SUCCESS);
    }
    void DropProgressPort() {
        mach_port_deallocate(mach_task_self(), m_progress);
        m_progress = MACH_PORT_NULL;
    }

    // An installer whose completions are counted in m_outcomes.
    std::shared_ptr<VUUpdateInstaller> Make(const std::string& url = "file:///tmp/update.pkg") {
        auto installer = std::make_shared<VUUpdateInstaller>(url, std::vector<uint8_t>{1, 2, 3});
        NSProgress* progress = installer->progress();
        installer->setCompletionHandler([this, progress](std::optional<NSError> error) {
            m_outcomes.push_back({std::move(error), progress->completedUnitCount()});
        });
        return installer;
    }
    // Starts it; the service answers before start returns.
    void Start(VUUpdateInstaller& installer) {
        installer.start();
        if (m_service.joinable()) {
            m_service.join();
        }
        EXPECT_TRUE(m_outcomes.empty()) << "the outcome came before start returned";
    }
    bool OutcomeArrived() {
        return dispatch::RunMainQueueUntil([&] { return !m_outcomes.empty(); }, 30s);
    }

    mach_port_t m_session = MACH_PORT_NULL;
    mach_port_t m_progress = MACH_PORT_NULL;
    std::thread m_service;
    std::string m_path;
    std::vector<uint8_t> m_signature;
    std::vector<Outcome> m_outcomes;
};

TEST_F(UpdateInstaller, TheReportsBecomeTheProgressAndASuccessCompletesOnce) {
    std::vector<uint8_t> signature(300);
    for (size_t i = 0; i < signature.size(); ++i) {
        signature[i] = uint8_t(i * 7);
    }
    auto installer = std::make_shared<VUUpdateInstaller>(
        "file:///tmp/Larkspan%20Update/LarkspanX-2.1.0.pkg", signature);
    NSProgress* progress = installer->progress();
    installer->setCompletionHandler([this, progress](std::optional<NSError> error) {
        m_outcomes.push_back({std::move(error), progress->completedUnitCount()});
    });
    EXPECT_EQ(progress->totalUnitCount(), 100);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_FALSE(progress->isCancellable());
    EXPECT_EQ(progress->localizedDescription(), "Installing Update");
    EXPECT_EQ(progress->localizedAdditionalDescription(), std::string());

    Serve(0);
    Start(*installer);
    // The decoded path and the signature, byte for byte.
    EXPECT_EQ(m_path, "/tmp/Larkspan Update/LarkspanX-2.1.0.pkg");
    EXPECT_EQ(m_signature, signature);
    ASSERT_TRUE(MACH_PORT_VALID(m_progress));

    // Nobody but the installation keeps the installer now.
    std::weak_ptr<VUUpdateInstaller> weak = installer;
    installer.reset();

    // Each step changes what shows, so that its arrival can be seen.
    const struct {
        uint32_t percent;
        const char* text;
        int64_t completed;
        const char* status;
    } steps[] = {
        {42, "", 42, ""},
        {250, "", 100, ""},  // past the total: the whole bar, no more
        {0, "Copying LarkspanX.app", 100, "Copying LarkspanX.app"},
        {7, "", 7, "Copying LarkspanX.app"},
        {100, "", 100, "Copying LarkspanX.app"},
        {0, "Verifying", 100, "Verifying"},  // each line replaces the last
        {0, "", 0, "Verifying"},
    };
    for (const auto& s : steps) {
        Report(s.percent, s.text);
        EXPECT_TRUE(Until([&] {
            return progress->completedUnitCount() == s.completed &&
                   progress->localizedAdditionalDescription() == std::string(s.status);
        })) << s.percent
            << " '" << s.text << "': " << progress->completedUnitCount() << " '"
            << progress->localizedAdditionalDescription().value_or("(none)") << "'";
        ASSERT_FALSE(weak.expired());
    }
    EXPECT_TRUE(m_outcomes.empty());

    Finished(0);
    ASSERT_TRUE(OutcomeArrived());
    DrainMainQueue();
    ASSERT_EQ(m_outcomes.size(), 1u);
    EXPECT_FALSE(m_outcomes[0].error);
    EXPECT_EQ(m_outcomes[0].completed, 100);
    // The finished installation lets it go, progress and all.
    EXPECT_TRUE(weak.expired());
}

TEST_F(UpdateInstaller, FailuresReachTheCompletionAsMachErrors) {
    const struct {
        const char* what;
        int32_t refusal;  // the request's answer; 0: accepted
        bool drop;        // the service drops the progress port
        int32_t finished;
        int64_t code;
    } cases[] = {
        {"a failed installation", 0, false, 5, 5},
        {"a negative result code keeps its sign", 0, false, -2, -2},
        {"the service dropped the progress port", 0, true, 0, -87162867},
        {"the service refused the request", 0x2d, false, 0, 0x2d},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_outcomes.clear();
        auto installer = Make();
        Serve(c.refusal);
        Start(*installer);
        if (c.refusal == 0) {
            Report(30);
            ASSERT_TRUE(Until([&] { return installer->progress()->completedUnitCount() == 30; }));
            if (c.drop) {
                DropProgressPort();
            } else {
                Finished(c.finished);
            }
        }
        ASSERT_TRUE(OutcomeArrived());
        DrainMainQueue();
        ASSERT_EQ(m_outcomes.size(), 1u);
        ASSERT_TRUE(m_outcomes[0].error);
        EXPECT_EQ(m_outcomes[0].error->domain, "NSMachErrorDomain");
        EXPECT_EQ(m_outcomes[0].error->code, c.code);
        // After a failure as after a success: the whole bar.
        EXPECT_EQ(installer->progress()->completedUnitCount(), 100);
    }
}

TEST_F(UpdateInstaller, WithoutAnAttachedServiceTheErrorComesAfterStart) {
    installer_session_testing::reset();
    auto installer = Make();
    installer->start();
    EXPECT_TRUE(m_outcomes.empty());
    ASSERT_TRUE(OutcomeArrived());
    ASSERT_TRUE(m_outcomes[0].error);
    EXPECT_EQ(m_outcomes[0].error->domain, "NSMachErrorDomain");
    EXPECT_EQ(m_outcomes[0].error->code, int64_t(MACH_SEND_INVALID_DEST));
    EXPECT_EQ(installer->progress()->completedUnitCount(), 100);
}

TEST_F(UpdateInstaller, APackageThatIsNoFileIsNotHandedOver) {
    for (const char* url : {"https://127.0.0.1/update.pkg", "update.pkg", "file:update.pkg", "",
                            "file:///tmp/%00.pkg"}) {
        SCOPED_TRACE(url);
        m_outcomes.clear();
        auto installer = Make(url);
        installer->start();
        EXPECT_TRUE(m_outcomes.empty());
        ASSERT_TRUE(OutcomeArrived());
        ASSERT_TRUE(m_outcomes[0].error);
        EXPECT_EQ(m_outcomes[0].error->code, EINVAL);
    }
    // Nothing reached the service.
    std::vector<uint8_t> nothing;
    EXPECT_EQ(::mach::testing::Receive(m_session, nothing, 4096, 0), MACH_RCV_TIMED_OUT);
}

TEST_F(UpdateInstaller, ReportsAppliedDirectly) {
    auto installer = std::make_shared<VUUpdateInstaller>("/tmp/update.pkg", std::vector<uint8_t>{});
    NSProgress* progress = installer->progress();
    installer->handleProgressReport(InstallEvent{0, 64, nullptr});
    installer->handleProgressReport(InstallEvent{1, 0, "Installing"});
    // Another kind carries nothing.
    installer->handleProgressReport(InstallEvent{3, 99, "ignored"});
    EXPECT_EQ(progress->completedUnitCount(), 64);
    EXPECT_EQ(progress->localizedAdditionalDescription(), std::string("Installing"));
    // A line that is not UTF-8 leaves no text.
    installer->handleProgressReport(InstallEvent{1, 0, "caf\xc3"});
    EXPECT_EQ(progress->localizedAdditionalDescription(), std::nullopt);
    // The largest count the wire can carry is still the whole bar.
    installer->handleProgressReport(InstallEvent{0, 0xffffffffu, nullptr});
    EXPECT_EQ(progress->completedUnitCount(), 100);
    // Without a completion the end only completes the progress.
    installer->handleProgressReport(InstallEvent{0, 10, nullptr});
    installer->handleProgressReport(InstallEvent{2, 0, nullptr});
    EXPECT_EQ(progress->completedUnitCount(), 100);

    // A completion replaced in place is the one called.
    int first = 0;
    int second = 0;
    installer->setCompletionHandler([&first](std::optional<NSError>) { ++first; });
    installer->completionHandler() = [&second](std::optional<NSError>) { ++second; };
    installer->handleProgressReport(InstallEvent{2, 0, nullptr});
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace app
