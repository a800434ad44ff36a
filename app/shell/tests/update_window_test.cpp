// The update window in process, from its layout: the answer each way of
// ending the sheet gives, the versions it shows, a banner link that asks
// for a new window (to the browser, the sheet stays) and the banner's view
// following late content.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_delegate.h"
#include "app/shell/vu_update_window_controller.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_button.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_workspace.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::NSView;
using plat::NSWindow;

bool PumpUntil(const std::function<bool()>& done, int limitMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

NSView* Find(NSView* view, const std::string& identifier) {
    if (view == nullptr)
        return nullptr;
    if (view->identifier() == identifier)
        return view;
    for (NSView* child : view->subviews()) {
        if (NSView* found = Find(child, identifier))
            return found;
    }
    return nullptr;
}

std::shared_ptr<const VUUpdateItem> Item(const std::string& version, const std::string& banner) {
    auto information = KaUpdateInformation::make(
        UpdateInformationRecord{version, banner, "https://127.0.0.1:9/LarkspanX.pkg"});
    return information ? VUUpdateItem::make(*information) : nullptr;
}

class UpdateWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static plat::testing::TempDir mac;
        s_mac = mac.path();
        setenv("SIMMAC_ROOT", mac.path().c_str(), 1);
        plat::testing::RunShell("mkdir -p " + plat::testing::Quote(mac.path() + "/run"));
        static AppDelegate* delegate = new AppDelegate;
        (void)delegate;
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
    }
    void TearDown() override {
        // Released controllers let their pages go on a later turn.
        PumpUntil([] { return false; }, 100);
    }

    // Shows the item on a fresh parent and waits for the banner to load.
    struct Shown {
        std::unique_ptr<NSWindow> parent;
        VUUpdateWindowController* controller = nullptr;
        std::vector<VUUpdateWindowResponse> answers;
        std::vector<bool> delegatesClearedFirst;
    };
    static std::unique_ptr<Shown> Show(const std::string& banner,
                                       const std::string& version = "2.1.0") {
        auto shown = std::make_unique<Shown>();
        shown->parent = std::make_unique<NSWindow>(plat::NSMakeRect(0, 0, 800, 600));
        shown->parent->orderFront(nullptr);
        auto item = Item(version, banner);
        EXPECT_NE(item, nullptr);
        Shown* raw = shown.get();
        VUUpdateWindowController::showUpdate(
            *item, raw->parent.get(), [raw](VUUpdateWindowResponse r) {
                raw->answers.push_back(r);
                NSWindow* sheet = raw->parent->attachedSheet();
                auto* controller =
                    sheet ? dynamic_cast<VUUpdateWindowController*>(sheet->windowController())
                          : raw->controller;
                bool cleared = controller != nullptr && controller->webView() != nullptr &&
                               controller->webView()->navigationDelegate() == nullptr &&
                               controller->webView()->UIDelegate() == nullptr;
                raw->delegatesClearedFirst.push_back(cleared);
            });
        NSWindow* sheet = raw->parent->attachedSheet();
        EXPECT_NE(sheet, nullptr);
        if (sheet != nullptr) {
            raw->controller = dynamic_cast<VUUpdateWindowController*>(sheet->windowController());
        }
        return shown;
    }

    static std::string s_mac;
};

std::string UpdateWindowTest::s_mac;

TEST(UpdateWindowResponse, ReturnCodesAnswerTheirCaseAndAnyOtherCancel) {
    const std::pair<plat::NSModalResponse, VUUpdateWindowResponse> cases[] = {
        {0, VUUpdateWindowResponse::cancel},
        {1, VUUpdateWindowResponse::skip},
        {2, VUUpdateWindowResponse::install},
        {3, VUUpdateWindowResponse::cancel},
        {-1, VUUpdateWindowResponse::cancel},
        {plat::NSModalResponseStop, VUUpdateWindowResponse::cancel},
        {plat::NSModalResponseAbort, VUUpdateWindowResponse::cancel},
        {plat::NSAlertFirstButtonReturn, VUUpdateWindowResponse::cancel},
    };
    for (const auto& [code, response] : cases) {
        EXPECT_EQ(VUUpdateWindowResponseFromReturnCode(code), response) << code;
    }
}

TEST_F(UpdateWindowTest, EachWayOfEndingTheSheetGivesItsAnswerOnceAfterTheDelegatesAreCleared) {
    struct Case {
        const char* how;
        std::function<void(Shown&)> end;
        VUUpdateWindowResponse answer;
    };
    const Case cases[] = {
        {"Install Update",
         [](Shown& s) {
             static_cast<plat::NSControl*>(
                 Find(s.controller->window()->contentView(), "installButton"))
                 ->performClick(nullptr);
         },
         VUUpdateWindowResponse::install},
        {"Skip This Version",
         [](Shown& s) {
             static_cast<plat::NSControl*>(
                 Find(s.controller->window()->contentView(), "skipButton"))
                 ->performClick(nullptr);
         },
         VUUpdateWindowResponse::skip},
        {"Remind Me Later",
         [](Shown& s) {
             static_cast<plat::NSControl*>(
                 Find(s.controller->window()->contentView(), "laterButton"))
                 ->performClick(nullptr);
         },
         VUUpdateWindowResponse::cancel},
        {"Escape", [](Shown& s) { s.controller->window()->cancelOperation(nullptr); },
         VUUpdateWindowResponse::cancel},
        {"ended by the system with an odd code",
         [](Shown& s) { s.parent->endSheet(s.parent->attachedSheet(), 7); },
         VUUpdateWindowResponse::cancel},
        {"ended by the system", [](Shown& s) { s.parent->endSheet(s.parent->attachedSheet()); },
         VUUpdateWindowResponse::cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        auto shown = Show("<p>What is new</p>");
        ASSERT_NE(shown->controller, nullptr);
        c.end(*shown);
        ASSERT_TRUE(PumpUntil([&] { return !shown->answers.empty(); }));
        PumpUntil([] { return false; }, 50);
        EXPECT_EQ(shown->answers, std::vector<VUUpdateWindowResponse>{c.answer});
        EXPECT_EQ(shown->delegatesClearedFirst, std::vector<bool>{true});
        EXPECT_EQ(shown->parent->attachedSheet(), nullptr);
    }
}

TEST_F(UpdateWindowTest, ShowsTheBannerAndBothVersions) {
    auto shown = Show("<html><body><h1 id=h>Faster resizing</h1></body></html>", "02.1.0");
    ASSERT_NE(shown->controller, nullptr);
    EXPECT_EQ(shown->controller->updateItemVersion(), "2.1.0");
    EXPECT_EQ(shown->controller->currentVersion(), VUVersion::current().description());
    NSView* content = shown->controller->window()->contentView();
    auto text = [&](const char* id) {
        auto* field = dynamic_cast<plat::NSTextField*>(Find(content, id));
        return field ? field->stringValue() : std::string("(missing)");
    };
    EXPECT_EQ(text("offeredVersionLabel"), "2.1.0");
    EXPECT_EQ(text("currentVersionLabel"), VUVersion::current().description());
    plat::WKWebView* web = shown->controller->webView();
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->lastLoadedHTML(), "<html><body><h1 id=h>Faster resizing</h1></body></html>");
    std::string page;
    bool read = false;
    ASSERT_TRUE(PumpUntil([&] {
        if (!read) {
            web->pageText([&](std::string t) {
                page = std::move(t);
                read = !page.empty();
            });
        }
        return read;
    }));
    EXPECT_EQ(page, "Faster resizing");
    // The banner has no base address: relative references lead nowhere.
    bool done = false;
    std::optional<plat::json::Value> origin;
    web->evaluateJavaScript("window.origin", [&](auto value, auto) {
        origin = value;
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->AsString(), "null");
    shown->controller->cancelOperation(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !shown->answers.empty(); }));
}

TEST_F(UpdateWindowTest, ANewWindowLinkGoesToTheBrowserAndTheSheetStays) {
    const std::string link = "https://www.veridan-software.com/larkspanx/whats-new?v=2.1.0";
    auto shown = Show(
        "<a id=l href='" + link +
        "' target='_blank'>Release notes</a>"
        "<a id=o href='#' onclick=\"window.open('https://www.veridan-software.com/x')\">x</a>");
    ASSERT_NE(shown->controller, nullptr);
    plat::WKWebView* web = shown->controller->webView();
    ASSERT_TRUE(PumpUntil([&] { return !web->isLoading() && web->URL().has_value(); }));
    auto log = [] {
        std::vector<std::string> opened;
        for (const std::string& line : plat::NSWorkspace::recordedActions()) {
            if (line.rfind("open-url ", 0) == 0) {
                opened.push_back(line.substr(9));
            }
        }
        return opened;
    };
    const size_t before = log().size();
    auto run = [&](const std::string& script) {
        bool done = false;
        web->evaluateJavaScript(script, [&](auto, auto) { done = true; });
        ASSERT_TRUE(PumpUntil([&] { return done; }));
    };
    run("document.getElementById('l').click()");
    ASSERT_TRUE(PumpUntil([&] { return log().size() > before; }));
    run("document.getElementById('o').click()");
    ASSERT_TRUE(PumpUntil([&] { return log().size() > before + 1; }));
    std::vector<std::string> opened = log();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()),
              (std::vector<std::string>{link, "https://www.veridan-software.com/x"}));
    // The sheet is still up with its banner, and nothing was answered.
    EXPECT_EQ(shown->parent->attachedSheet(), shown->controller->window());
    EXPECT_TRUE(shown->answers.empty());
    bool done = false;
    std::optional<plat::json::Value> still;
    web->evaluateJavaScript("document.getElementById('l') !== null", [&](auto v, auto) {
        still = v;
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_TRUE(still && still->AsBool());
    shown->controller->installUpdatePressed(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !shown->answers.empty(); }));
}

TEST_F(UpdateWindowTest, TheBannersViewFollowsContentThatArrivesLate) {
    // A picture that arrives after the page: 600 x 300, with no size given.
    auto shown = Show(R"(<body style="margin:0"><p style="margin:0">Release 2.1.0</p><script>
window.addEventListener("load", function () {
  setTimeout(function () {
    var canvas = document.createElement("canvas");
    canvas.width = 600; canvas.height = 300;
    var img = new Image();
    img.src = canvas.toDataURL("image/png");
    document.body.appendChild(img);
  }, 200);
});
</script></body>)");
    ASSERT_NE(shown->controller, nullptr);
    plat::WKWebView* web = shown->controller->webView();
    NSWindow* sheet = shown->controller->window();
    const plat::NSSize sheetBefore = sheet->contentSize();
    const plat::NSRect webBefore = web->frame();
    ASSERT_TRUE(PumpUntil([&] { return web->frame().size.height >= 300; }))
        << web->frame().size.width << "x" << web->frame().size.height;
    EXPECT_EQ(web->frame().size.width, 600);
    const double grew = web->frame().size.height - webBefore.size.height;
    EXPECT_EQ(sheet->contentSize().height, sheetBefore.height + grew);
    EXPECT_EQ(sheet->contentSize().width, sheetBefore.width + 600 - webBefore.size.width);
    // What lay below the banner moved down with it.
    NSView* footer = Find(sheet->contentView(), "footer");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->frame().origin.y + footer->frame().size.height, sheet->contentSize().height);
    shown->controller->cancelOperation(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !shown->answers.empty(); }));
}

TEST_F(UpdateWindowTest, WithoutAParentNothingShowsAndTheAnswerIsCancel) {
    auto item = Item("2.1.0", "<p>x</p>");
    ASSERT_NE(item, nullptr);
    std::vector<VUUpdateWindowResponse> answers;
    VUUpdateWindowController::showUpdate(*item, nullptr,
                                         [&](VUUpdateWindowResponse r) { answers.push_back(r); });
    EXPECT_EQ(answers, std::vector<VUUpdateWindowResponse>{VUUpdateWindowResponse::cancel});
}

}  // namespace
}  // namespace app
