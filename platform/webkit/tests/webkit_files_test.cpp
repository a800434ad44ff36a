// Files from the application to the page: dropped on the view (the view's
// drop hook sees the dragged files first and the page receives what the
// hook left on the pasteboard), or chosen for an <input type=file> through
// the UI delegate.
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QWebEngineView>
#include <fstream>

#include "appkit/ns_window.h"
#include "dispatch/dispatch.h"
#include "testing/tools.h"
#include "webkit/tests/webkit_kit.h"

namespace plat::webkit_test {
namespace {

// Both tests register this under the name "dropped", and both pages post one array of file names
// per event. One entry therefore stands for one whole drop or choice, whatever the number of files
// in it.
struct Names : WKScriptMessageHandler {
    std::vector<std::string> received;  // the bodies as JSON
    void userContentControllerDidReceiveScriptMessage(WKUserContentController&,
                                                      const WKScriptMessage& message) override {
        // An indent of 0 writes the JSON without spaces, which the tests rely on when they compare
        // whole strings such as ["a.txt","b.pdf"].
        received.push_back(json::Write(message.body, 0));
    }
};

// Replaces every dragged file by `replacement` (none: leaves the drag alone).
class RewritingView : public WKWebView {
public:
    using WKWebView::WKWebView;
    // A file URL, not a plain path. It is read at the moment of the drop, so a test may change it
    // between two drops.
    std::optional<std::string> replacement;
    // One entry for each drop, holding the URLs of the files in that drop.
    std::vector<std::vector<std::string>> seen;
    bool performDragOperation(NSDraggingInfo& info) override {
        // Read before the pasteboard is rewritten; afterwards the record would show the
        // replacement instead of the dragged files.
        seen.push_back(info.draggingPasteboard().readFileURLs());
        if (replacement) {
            info.draggingPasteboard().clearContents();
            info.draggingPasteboard().writeFileURLs({*replacement});
        }
        // The base class comes last because it carries on with whatever the pasteboard holds by
        // then.
        return WKWebView::performDragOperation(info);
    }
};

// A browser fires "drop" only on an element that cancels the default action of the drag events
// before it, hence the two short listeners. The zone starts at the corner, as the body has no
// margin, and covers the point (50, 50) that DropFiles uses. The page posts names alone, since a
// File object does not tell a script its path.
const char kDropPage[] = R"(<body style="margin:0">
<div id="zone" style="width:400px;height:300px"></div>
<script>
var zone = document.getElementById("zone");
zone.addEventListener("dragenter", function (e) { e.preventDefault(); });
zone.addEventListener("dragover", function (e) { e.preventDefault(); });
zone.addEventListener("drop", function (e) {
  e.preventDefault();
  var names = [];
  for (var i = 0; i < e.dataTransfer.files.length; ++i) { names.push(e.dataTransfer.files[i].name); }
  window.webkit.messageHandlers.dropped.postMessage(names);
});
</script></body>)";

// A drag from outside, as the window system delivers it to the engine.
void DropFiles(WKWebView& view, const std::vector<std::string>& paths) {
    // The web engine view hands its input to an inner widget, its focus proxy, so the events have
    // to be sent there and not to the view itself.
    QWidget* target = view.webEngineView()->focusProxy();
    // A fatal assertion leaves only this helper. The calling test goes on and then waits for a
    // message that does not come.
    ASSERT_NE(target, nullptr);
    QList<QUrl> urls;
    for (const std::string& path : paths) {
        urls << QUrl::fromLocalFile(QString::fromStdString(path));
    }
    // The events keep just a pointer to this object, so it has to outlive all three of them.
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint at(50, 50);
    // Enter, move and drop follow each other as in a real drag: the page accepts the drag in the
    // first two, and the drop depends on that.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
}

using Files = WebViewTest;

TEST_F(Files, TheHookRewritesTheFilesThePageReceives) {
    plat::testing::TempDir dir;
    for (const char* name : {"original.txt", "other.txt", "renamed.txt"}) {
        // The temporary stream is closed at the end of the statement, so each file is complete,
        // with its own name as content, before anything is dragged.
        std::ofstream(dir / name) << name;
    }
    auto configuration = std::make_shared<WKWebViewConfiguration>();
    auto names = std::make_shared<Names>();
    configuration->userContentController()->addScriptMessageHandler(names, "dropped");
    NSWindow window(NSMakeRect(0, 0, 400, 300));
    auto* view = new RewritingView(NSMakeRect(0, 0, 400, 300), configuration);
    window.contentView()->addSubview(view);
    window.orderFront(nullptr);
    Recorder recorder;
    view->setNavigationDelegate(&recorder);
    ASSERT_TRUE(LoadAndWait(*view, recorder, kDropPage, "https://127.0.0.1:9/"));

    // Set only now, after the page has loaded, because the hook looks at it during the drop.
    view->replacement =
        QUrl::fromLocalFile(QString::fromStdString(dir / "renamed.txt")).toString().toStdString();
    DropFiles(*view, {dir / "original.txt", dir / "other.txt"});
    // The page's message comes back through the main loop, not during DropFiles, so the test has
    // to pump for it.
    ASSERT_TRUE(PumpUntil([&] { return !names->received.empty(); }));
    // Two files were dragged and one name arrives, which shows that the page got the rewritten
    // pasteboard and not the original drag.
    EXPECT_EQ(names->received.front(), "[\"renamed.txt\"]");
    // One drop must call the hook exactly once, however many files it carries.
    ASSERT_EQ(view->seen.size(), 1u);
    EXPECT_EQ(view->seen.front(), (std::vector<std::string>{"file://" + dir / "original.txt",
                                                            "file://" + dir / "other.txt"}));

    // Left alone, the page gets the dragged files themselves.
    view->replacement.reset();
    DropFiles(*view, {dir / "original.txt"});
    // The entry of the first drop is still in the list, so the second drop's message is the one at
    // index 1.
    ASSERT_TRUE(PumpUntil([&] { return names->received.size() >= 2; }));
    EXPECT_EQ(names->received[1], "[\"original.txt\"]");
}

// Answers the page's file choice with `answer`, later (as a sheet would).
struct Chooser : Recorder {
    // No value means that the user cancelled; otherwise the chosen files as URLs.
    std::optional<std::vector<std::string>> answer;
    std::vector<WKOpenPanelParameters> asked;
    void runOpenPanelWithParameters(
        WKWebView&, const WKOpenPanelParameters& parameters,
        std::function<void(std::optional<std::vector<std::string>>)> completion) override {
        asked.push_back(parameters);
        // The answer is copied when the page asks, so a test must set it before the click.
        // Changing it later does not affect a choice already under way.
        dispatch_async(dispatch_get_main_queue(),
                       [completion, answer = answer] { completion(answer); });
    }
};

// The input covers 300 by 60 pixels from the corner, so a click at (20, 20) hits it. Its
// "multiple" attribute is what the delegate sees as allowsMultipleSelection.
const char kChoicePage[] = R"(<body style="margin:0">
<input id="f" type="file" multiple style="position:absolute;left:0;top:0;width:300px;height:60px">
<script>
document.getElementById("f").addEventListener("change", function (e) {
  var names = [];
  for (var i = 0; i < e.target.files.length; ++i) { names.push(e.target.files[i].name); }
  window.webkit.messageHandlers.dropped.postMessage(names);
});
</script></body>)";

void ClickAt(WKWebView& view, QPoint at) {
    QWidget* target = view.webEngineView()->focusProxy();
    ASSERT_NE(target, nullptr);
    // The last button argument is the state after the event: the left button is held after the
    // press and no button after the release.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(target->mapToGlobal(at)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(target->mapToGlobal(at)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

TEST_F(Files, AFileChoiceGoesToTheUIDelegateAndItsAnswerToThePage) {
    plat::testing::TempDir dir;
    for (const char* name : {"a.txt", "b.pdf"}) {
        std::ofstream(dir / name) << name;
    }
    auto configuration = std::make_shared<WKWebViewConfiguration>();
    auto names = std::make_shared<Names>();
    configuration->userContentController()->addScriptMessageHandler(names, "dropped");
    NSWindow window(NSMakeRect(0, 0, 400, 300));
    auto* view = new WKWebView(NSMakeRect(0, 0, 400, 300), configuration);
    window.contentView()->addSubview(view);
    window.makeKeyAndOrderFront(nullptr);
    Chooser chooser;
    // Chooser is both kinds of delegate through Recorder: as navigation delegate it counts the
    // finished load that LoadAndWait needs, as UI delegate it is asked for the files.
    view->setNavigationDelegate(&chooser);
    view->setUIDelegate(&chooser);
    ASSERT_TRUE(LoadAndWait(*view, chooser, kChoicePage, "https://127.0.0.1:9/"));

    // Cancelled: the page hears nothing.
    ClickAt(*view, QPoint(20, 20));
    ASSERT_TRUE(PumpUntil([&] { return chooser.asked.size() == 1; }));
    EXPECT_TRUE(chooser.asked.front().allowsMultipleSelection);
    // The condition never holds, so this simply runs the loop for 300 ms and gives an unwanted
    // message time to show up.
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(names->received.empty());

    // Set before the second click, since the chooser copies its answer when asked.
    chooser.answer = std::vector<std::string>{"file://" + dir / "a.txt", "file://" + dir / "b.pdf"};
    ClickAt(*view, QPoint(20, 20));
    ASSERT_TRUE(PumpUntil([&] { return !names->received.empty(); }));
    // Nothing arrived after the cancelled choice, so the first entry belongs to this click; it
    // lists both files in the order of the answer.
    EXPECT_EQ(names->received.front(), "[\"a.txt\",\"b.pdf\"]");
}

}  // namespace
}  // namespace plat::webkit_test
