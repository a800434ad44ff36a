// A small program of the window layer for the tests that drive a real X
// window: one window "Probe" whose content view belongs to a view
// controller, and on --sheet a sheet with a check box and two buttons
// (Return: the default "OK", Escape: "Cancel"). It prints what happens:
// "focus: NAME", "pressed: ACTION", "toggled: 0|1", "sheet ended: N",
// "ready" once the window shows. --cut adds a button too narrow for its
// title; --alert shows an alert sheet.
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "appkit/ns_application.h"
#include "appkit/ns_window.h"

using namespace plat;

namespace {

class ProbeButton : public NSControl {
public:
    ProbeButton(NSRect frame, const char* title)
        : NSControl(frame, new QPushButton(QString::fromUtf8(title))) {
        auto* button = static_cast<QPushButton*>(widget());
        button->setFocusPolicy(Qt::StrongFocus);
        QObject::connect(button, &QPushButton::clicked, button, [this] { sendAction(); });
    }
    void performClick(NSObject*) override {
        if (isEnabled()) {
            static_cast<QPushButton*>(widget())->click();
        }
    }
};

class ProbeCheckBox : public NSControl {
public:
    ProbeCheckBox(NSRect frame, const char* title)
        : NSControl(frame, new QCheckBox(QString::fromUtf8(title))) {
        auto* box = static_cast<QCheckBox*>(widget());
        box->setFocusPolicy(Qt::StrongFocus);
        QObject::connect(box, &QCheckBox::toggled, box, [](bool on) {
            std::printf("toggled: %d\n", on ? 1 : 0);
            std::fflush(stdout);
        });
    }
};

class ProbeViewController : public NSViewController {
public:
    ProbeViewController() {
        auto* view = new NSView(NSMakeRect(0, 0, 480, 300));
        auto* controls = new NSView(NSMakeRect(20, 200, 440, 60));
        view->addSubview(controls);
        controls->setOutletName("footerControls");
        auto* go = new ProbeButton(NSMakeRect(340, 16, 90, 28), "Continue");
        go->setOutletName("continueButton");
        go->setAction("continuePressed:");
        go->setTarget(this);
        controls->addSubview(go);
        setView(view);
        defineAction("continuePressed:", [](NSObject*) { Print("pressed: continuePressed:"); });
    }
    static void Print(const char* line) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
};

class ProbeSheet : public NSWindowController {
public:
    ProbeSheet() : NSWindowController(new NSWindow(NSMakeRect(0, 0, 360, 140))) {
        window()->setTitle("Probe Sheet");
        NSView* content = window()->contentView();
        // Reading order differs from creation order on purpose: Tab must
        // follow the layout, not the order the controls were made in.
        auto* ok = new ProbeButton(NSMakeRect(250, 96, 90, 28), "OK");
        ok->setKeyEquivalent("\r");
        ok->setAction("okPressed:");
        ok->setTarget(this);
        auto* disabled = new ProbeButton(NSMakeRect(20, 56, 120, 28), "Unavailable");
        disabled->setEnabled(false);
        auto* box = new ProbeCheckBox(NSMakeRect(20, 16, 200, 28), "Remember");
        box->setOutletName("rememberBox");
        auto* cancel = new ProbeButton(NSMakeRect(150, 96, 90, 28), "Cancel");
        cancel->setKeyEquivalent("\x1b");
        cancel->setAction("cancelPressed:");
        cancel->setTarget(this);
        content->addSubview(ok);
        content->addSubview(disabled);
        content->addSubview(box);
        content->addSubview(cancel);
        defineAction("okPressed:", [this](NSObject*) {
            window()->sheetParent()->endSheet(window(), NSModalResponseOK);
        });
        defineAction("cancelPressed:", [this](NSObject*) {
            window()->sheetParent()->endSheet(window(), NSModalResponseCancel);
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool sheet = false;
    bool alert = false;
    bool cut = false;
    for (int i = 1; i < argc; ++i) {
        sheet |= std::strcmp(argv[i], "--sheet") == 0;
        alert |= std::strcmp(argv[i], "--alert") == 0;
        cut |= std::strcmp(argv[i], "--cut") == 0;
    }
    return NSApplicationMain(argc, argv, [&](NSApplication* app) {
        static ProbeViewController screen;
        static NSWindow window(NSMakeRect(40, 40, 480, 300));
        static ProbeSheet probeSheet;
        static NSAlert probeAlert;
        window.setTitle("Probe");
        window.setContentViewController(&screen);
        if (cut) {
            // A title far wider than its button, for the test of the check.
            auto* narrow = new ProbeButton(NSMakeRect(20, 20, 40, 28), "A title much too long");
            screen.view()->addSubview(narrow);
        }
        window.makeKeyAndOrderFront(nullptr);
        QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
            if (now != nullptr) {
                QString name = now->accessibleName();
                if (name.isEmpty()) {
                    if (auto* b = qobject_cast<QAbstractButton*>(now)) {
                        name = b->text();
                    }
                }
                std::printf("focus: %s\n", name.toUtf8().constData());
                std::fflush(stdout);
            }
        });
        auto ended = [app](NSModalResponse r) {
            std::printf("sheet ended: %ld\n", r);
            std::fflush(stdout);
            (void)app;
        };
        if (sheet) {
            window.beginSheet(probeSheet.window(), ended);
        } else if (alert) {
            probeAlert.setMessageText("Helper crashed.");
            probeAlert.addButtonWithTitle("OK");
            probeAlert.beginSheetModalForWindow(&window, ended);
        }
        QTimer::singleShot(200, [] { ProbeViewController::Print("ready"); });
    });
}
