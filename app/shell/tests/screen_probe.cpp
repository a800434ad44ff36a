// app_screen_probe NAME [ARGS-JSON]: the application's main window showing
// one screen, made by the factory registered under NAME (screen_probe.h).
#include "app/shell/tests/screen_probe.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>

#include "app/shell/main_window_controller.h"
#include "app/ui/app_preferences.h"
#include "app/ui/background_view.h"
#include "app/ui/view_classes.h"
#include "appkit/ns_application.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"
#include "clock/clock.h"
#include "helper/state_blob.h"

namespace app::probe {
namespace {

std::map<std::string, ScreenFactory>& Registry() {
    static std::map<std::string, ScreenFactory> registry;
    return registry;
}

std::atomic<bool> g_switchTheme{false};
// The window showing the screen: the main window's, or the probe's own
// while the main window shows none.
plat::NSWindow* g_window = nullptr;

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Json(const QString& text) {
    return QString::fromUtf8(
               QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1)
        .toStdString();
}

void DumpText(const std::string& name, const plat::NSAttributedString& text) {
    Print("text " + name + " " + Json(text.string()));
    text.enumerateAttributes(
        plat::NSMakeRange(0, text.length()),
        [&](const plat::NSAttributes& attributes, plat::NSRange range) {
            std::string line = "run " + name + " " + std::to_string(range.location) + " " +
                               std::to_string(range.length) + " ";
            auto color = attributes.find(plat::NSForegroundColorAttributeName);
            line += color != attributes.end() && color->canConvert<plat::NSColor>()
                        ? color->value<plat::NSColor>().qColor().name().toStdString()
                        : std::string("none");
            auto font = attributes.find(plat::NSFontAttributeName);
            if (font != attributes.end() && font->value<QFont>().bold()) {
                line += " bold";
            }
            if (attributes.contains(plat::NSLinkAttributeName)) {
                line += " link";
            }
            Print(line);
        });
}

// The text views and the labels that are outlets, by outlet path.
void DumpTextViews(plat::NSView* view) {
    if (view == nullptr) {
        return;
    }
    if (auto* text = dynamic_cast<plat::NSTextView*>(view)) {
        DumpText(view->outletPath(), text->textStorage());
    } else if (auto* label = dynamic_cast<plat::NSTextField*>(view);
               label != nullptr && !view->outletName().empty()) {
        DumpText(view->outletPath(), label->attributedStringValue());
    }
    for (plat::NSView* child : view->subviews()) {
        DumpTextViews(child);
    }
}

void Dump() {
    DumpTextViews(g_window != nullptr ? g_window->contentView() : nullptr);
    Print("dumped");
}

void SwitchTheme() {
    AppPreferences& preferences = AppPreferences::shared();
    const bool light = preferences.currentTheme().isLightTheme();
    preferences.setUserTheme(light ? &InterfaceTheme::dark() : &InterfaceTheme::light());
    Print(std::string("theme: ") + (light ? "Dark" : "Light"));
}

uint64_t Bytes(const plat::json::Value& disk, const std::string& key, uint64_t fallback) {
    if (const plat::json::Value* v = disk.Find(key); v != nullptr && v->IsNumber()) {
        return static_cast<uint64_t>(v->AsInteger());
    }
    if (const plat::json::Value* v = disk.Find(key.substr(0, key.size() - 4) + "GB");
        v != nullptr && v->IsNumber()) {
        return static_cast<uint64_t>(v->AsDouble() * 1e9);
    }
    return fallback;
}

}  // namespace

bool registerScreen(const std::string& name, ScreenFactory factory) {
    Registry()[name] = std::move(factory);
    return true;
}

std::string textArg(const plat::json::Value& args, const char* key, const std::string& fallback) {
    const plat::json::Value* v = args.IsObject() ? args.Find(key) : nullptr;
    return v != nullptr && v->IsString() ? v->AsString() : fallback;
}

int64_t integerArg(const plat::json::Value& args, const char* key, int64_t fallback) {
    const plat::json::Value* v = args.IsObject() ? args.Find(key) : nullptr;
    return v != nullptr && v->IsInteger() ? v->AsInteger() : fallback;
}

bool boolArg(const plat::json::Value& args, const char* key, bool fallback) {
    const plat::json::Value* v = args.IsObject() ? args.Find(key) : nullptr;
    return v != nullptr && v->IsBool() ? v->AsBool() : fallback;
}

LkDiskList disksFromArgs(const plat::json::Value& args) {
    plat::json::Value fallback = plat::json::Value::Array();
    fallback.Append(plat::json::Value::Object());
    const plat::json::Value* list = args.IsObject() ? args.Find("disks") : nullptr;
    if (list == nullptr || !list->IsArray()) {
        list = &fallback;
    }
    LkDiskList disks;
    for (size_t i = 0; i < list->size(); ++i) {
        const plat::json::Value& d = (*list)[i];
        lkDiskRecord r{};
        r.flags = boolArg(d, "badLayout", false) ? kDiskRecordBadLayout : 0;
        setField(r.diskName, textArg(d, "name", "APPLE SSD"));
        setField(r.diskBSDName, textArg(d, "diskBSDName", "disk" + std::to_string(i)));
        setField(r.leftName, textArg(d, "leftName", "Macintosh HD"));
        setField(r.rightName, textArg(d, "rightName", "BOOTCAMP"));
        setField(r.leftBSDName, textArg(d, "leftBSDName", "disk" + std::to_string(i) + "s2"));
        setField(r.rightBSDName, textArg(d, "rightBSDName", "disk" + std::to_string(i) + "s3"));
        r.leftSize = Bytes(d, "leftSize", 200'000'000'000ULL);
        r.rightSize = Bytes(d, "rightSize", 100'000'000'000ULL);
        r.leftUsed = Bytes(d, "leftUsed", r.leftSize / 2);
        r.rightUsed = Bytes(d, "rightUsed", r.rightSize / 2);
        r.leftMinSize = r.leftUsed;
        r.leftMaxSize = r.leftSize + r.rightSize - r.rightUsed;
        r.diskSize = r.leftSize + r.rightSize;
        disks.push_back(std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r)));
    }
    return disks;
}

}  // namespace app::probe

int main(int argc, char** argv) {
    plat::clock::InstallOffsetClockFromEnvironment();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NAME [ARGS-JSON]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    auto it = app::probe::Registry().find(name);
    if (it == app::probe::Registry().end()) {
        std::fprintf(stderr, "no screen %s; screens:", name.c_str());
        for (const auto& [known, factory] : app::probe::Registry()) {
            std::fprintf(stderr, " %s", known.c_str());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    plat::json::Value args = plat::json::Value::Object();
    if (argc > 2) {
        std::string error;
        std::optional<plat::json::Value> parsed = plat::json::Parse(argv[2], &error);
        if (!parsed || !parsed->IsObject()) {
            std::fprintf(stderr, "arguments: %s\n", parsed ? "not an object" : error.c_str());
            return 2;
        }
        args = std::move(*parsed);
    }
    const app::probe::ScreenFactory factory = it->second;
    const bool dump = app::probe::boolArg(args, "dump", false);
    std::signal(SIGUSR2, [](int) { app::probe::g_switchTheme = true; });
    const int status = plat::NSApplicationMain(argc, argv, [&](plat::NSApplication* /*app*/) {
        app::registerViewClasses();
        const std::string theme = app::probe::textArg(args, "theme", "");
        if (theme == "Dark") {
            app::AppPreferences::shared().setUserTheme(&app::InterfaceTheme::dark());
        } else if (theme == "Light") {
            app::AppPreferences::shared().setUserTheme(&app::InterfaceTheme::light());
        }
        app::MainWindowController& main = app::mainWindowController();
        std::shared_ptr<plat::NSViewController> screen = factory(args);
        main.showContent(screen);
        app::probe::g_window = main.window();
        if (app::probe::g_window == nullptr || !screen->isViewLoaded() ||
            screen->view()->window() != app::probe::g_window) {
            static std::unique_ptr<plat::NSWindow> own;
            static std::shared_ptr<plat::NSViewController> shown;
            own = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, 700, 440));
            own->setTitle("Veridan Larkspan");
            shown = screen;
            // Over the application's background, as the main window shows
            // its screens.
            auto* background = new app::BackgroundView(plat::NSMakeRect(0, 0, 700, 440));
            own->setContentView(background);
            shown->view()->setFrame(plat::NSMakeRect(0, 0, 700, 440));
            shown->viewWillAppear();
            background->addSubview(shown->view());
            shown->viewDidAppear();
            if (auto* observer = dynamic_cast<app::InterfaceThemeUpdateObserver*>(shown.get())) {
                app::AppPreferences::shared().addThemeUpdateObserver(observer);
            }
            app::probe::g_window = own.get();
            // Gone before the window layer at exit.
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
                app::probe::g_window = nullptr;
                own.reset();
                shown.reset();
            });
            app::probe::Print("the probe's own window");
        }
        app::probe::g_window->makeKeyAndOrderFront(nullptr);
        QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
            if (now != nullptr) {
                app::probe::Print("focus: " + now->accessibleName().toStdString());
            }
        });
        // Signals are only noted by the handler; the main loop acts on them.
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [dump] {
            if (app::probe::g_switchTheme.exchange(false)) {
                app::probe::SwitchTheme();
                if (dump) {
                    app::probe::Dump();
                }
            }
        });
        poll->start(100);
        QTimer::singleShot(300, [dump] {
            app::probe::Print("ready");
            if (dump) {
                app::probe::Dump();
            }
        });
    });
    return status;
}
