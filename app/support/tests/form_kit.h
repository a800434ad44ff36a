// What the form's tests share: Qt and the layouts, a simulated Mac, the
// shell's hooks answered by the test (a main window, a logs collector the
// test completes), and a main loop to turn.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/support/support_host.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_user_defaults.h"
#include "appkit/ns_view.h"
#include "appkit/ns_window.h"
#include "dispatch/dispatch.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app::formtest {

class FormEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        plat::NSApplication::sharedApplication();
        registerViewClasses();
        plat::NSNib::addSearchPath(FORM_LAYOUTS);
        plat::NSImage::addSearchPath(FORM_LAYOUTS);
    }
};

// Turns the main queue and Qt's events until `done` holds or the limit
// passes; answers `done`.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // One block of the main queue, if one comes within 5 ms.
        int asked = 0;
        plat::dispatch::RunMainQueueUntil([&] { return asked++ > 0; },
                                          std::chrono::milliseconds(5));
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void Settle() {
    int turns = 0;
    PumpUntil([&] { return ++turns > 20; });
}

// The hooks the shell sets at launch, answered by the test: a main window
// and a logs collector that waits until the test completes it.
class ShellHooks {
public:
    explicit ShellHooks(const plat::testing::TestMachine& mac) : m_mac(mac) {
        m_mainWindow = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, 640, 480));
        setSupportMainWindowProvider([this] { return m_mainWindow.get(); });
        setSupportLogCollector([this](SupportLogsCompletion completion) {
            m_pending.push_back(std::move(completion));
        });
    }
    ~ShellHooks() {
        setSupportMainWindowProvider(nullptr);
        setSupportLogCollector(nullptr);
    }
    plat::NSWindow* mainWindow() const { return m_mainWindow.get(); }
    size_t pendingCollections() const { return m_pending.size(); }
    // Writes a logs archive and hands it to the oldest waiting collection.
    std::string completeCollection(const std::string& name = "Larkspan.logs.1.tar.gz") {
        std::string path = m_mac / name;
        std::ofstream(path) << "logs";
        SupportLogsCompletion completion = std::move(m_pending.front());
        m_pending.erase(m_pending.begin());
        completion(std::nullopt, path);
        return path;
    }
    void dropMainWindow() { m_mainWindow.reset(); }

private:
    const plat::testing::TestMachine& m_mac;
    std::unique_ptr<plat::NSWindow> m_mainWindow;
    std::vector<SupportLogsCompletion> m_pending;
};

// The first view of the tree whose outlet name is `name`.
inline plat::NSView* FindOutlet(plat::NSView* view, const std::string& name) {
    if (view == nullptr || view->outletName() == name) {
        return view;
    }
    for (plat::NSView* sub : view->subviews()) {
        if (plat::NSView* found = FindOutlet(sub, name)) {
            return found;
        }
    }
    return nullptr;
}

// A file of `size` bytes below the machine folder.
inline std::string MakeFile(const plat::testing::TestMachine& mac, const std::string& name,
                            size_t size = 10) {
    std::string path = mac / name;
    std::ofstream(path) << std::string(size, 'x');
    return path;
}

}  // namespace app::formtest
