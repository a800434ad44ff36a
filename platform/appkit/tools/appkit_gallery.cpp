// appkit-gallery [--dark] [--sheet]: one window "Gallery" holding each view
// class of the application's view library with sample content, for the
// window tests and for review. --dark applies the dark interface theme;
// --sheet begins a sample sheet (an "OK" enter button and "Cancel") and
// prints "sheet ended: N" with the response. It prints "ready" once shown,
// "pressed: NAME" for the buttons, and "link: URL" for a clicked link.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/ui/app_preferences.h"
#include "app/ui/background_view.h"
#include "app/ui/button_attachment.h"
#include "app/ui/colored_view.h"
#include "app/ui/cornered_button.h"
#include "app/ui/enter_button.h"
#include "app/ui/flat_button.h"
#include "app/ui/focusless_text_view.h"
#include "app/ui/generic_sheet.h"
#include "app/ui/linked_text.h"
#include "app/ui/url_button.h"
#include "app/ui/vertically_centered_text_layer.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_button.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"

using namespace plat;

namespace {

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // A pipe is buffered in blocks, so without this flush a program waiting on the other end would
    // not see a line when it is printed.
    std::fflush(stdout);
}

// The sample sheet, from its layout as the application's sheets are.
class GallerySheet : public app::GenericSheet {
public:
    // The names given here must match those the layout uses, including the colon that ends each
    // action name. Both closing actions go through closeWithResponse, and the handler that main
    // gives to beginSheet prints the response.
    GallerySheet() : app::GenericSheet("GallerySheet") {
        defineAction("okPressed:", [this](NSObject*) { closeWithResponse(NSModalResponseOK); });
        defineAction("cancelPressed:",
                     [this](NSObject*) { closeWithResponse(NSModalResponseCancel); });
        defineOutlet("rememberBox", &m_rememberBox);
        defineOutlet("messageLabel", &m_messageLabel);
        defineAction("rememberToggled:", [this](NSObject*) {
            Print("toggled: " + std::to_string(m_rememberBox ? m_rememberBox->state() : -1));
        });
    }
    // The base class colours the sheet first, so the label's colour set here is the one that
    // lasts. The label is tested because its outlet may not be connected.
    void applyThemeColors() override {
        app::GenericSheet::applyThemeColors();
        if (m_messageLabel != nullptr) {
            m_messageLabel->setTextColor(textColor());
        }
    }

private:
    // These two are written through the addresses given to defineOutlet, so the sheet must stay
    // where it was built. They stay null if the layout has no such outlet, and this class never
    // deletes what they point to.
    NSButton* m_rememberBox = nullptr;
    NSTextField* m_messageLabel = nullptr;
};

// Builds the window and its sample views in the constructor. It is an NSObject so that it can be
// the target of the enter and link buttons, which send a named action; the flat buttons take a
// closure and need no target.
class Gallery : public NSObject {
public:
    // The order matters: Label and Place add to m_content, so the background must be in place
    // before Build runs. The theme is kept by reference and must outlive this object.
    explicit Gallery(const app::InterfaceTheme& theme) : m_theme(theme) {
        m_window = std::make_unique<NSWindow>(NSMakeRect(40, 40, 900, 560));
        m_window->setTitle("Gallery");
        auto* background = new app::BackgroundView(NSMakeRect(0, 0, 900, 560));
        background->setBackgroundColor(theme.isLightTheme() ? NSColor::whiteColor()
                                                            : theme.sheetContentColor());
        background->setAccessibilityDescription("Gallery");
        m_window->setContentView(background);
        m_content = background;
        Build();
    }
    NSWindow* window() const { return m_window.get(); }

private:
    // Adds a caption at the given position. release() gives up the unique_ptr's hold, since the
    // label has to live on as a subview after this method returns.
    void Label(const std::string& text, double x, double y) {
        auto label = NSTextField::labelWithString(text);
        label->setFrame(NSMakeRect(x, y, 260, 20));
        label->setTextColor(m_theme.labelColor());
        m_content->addSubview(label.release());
    }

    // Returns the view with its own class, so that Build can create, name and add it in one
    // expression and still call the setters of that class.
    template <class V>
    V* Place(V* view, const std::string& outlet) {
        view->setOutletName(outlet);
        m_content->addSubview(view);
        return view;
    }

    void Build() {
        // Left edges of three columns, each 290 after the last. Views are 240 wide, which leaves
        // gaps of 50, and the last column ends at 850 inside the window's 900. A caption, 260
        // wide, also fits within a column's step.
        const double col[3] = {30, 320, 610};
        // Row 1: the plain views.
        Label("Coloured view", col[0], 20);
        auto* colored = Place(new app::ColoredView(NSMakeRect(col[0], 46, 240, 70)), "coloredView");
        colored->setBackgroundColor(m_theme.sheetFooterColor());
        colored->setCornerRadius(12);

        Label("Background view", col[1], 20);
        auto* inner =
            Place(new app::BackgroundView(NSMakeRect(col[1], 46, 240, 70)), "backgroundView");
        inner->setBackgroundColor(m_theme.sheetContentColor());

        Label("Vertically centred text layer", col[2], 20);
        auto* layerHost = Place(new NSView(NSMakeRect(col[2], 46, 240, 40)), "textLayerView");
        layerHost->setWantsLayer(true);
        auto text = app::VerticallyCenteredTextLayer::layer();
        text->setString("Centred text");
        text->setFontSize(20);
        // The layer's frame is in the host view's own coordinates, hence the origin of 0, 0 and
        // the host's size of 240 by 40.
        text->setFrame(QRectF(0, 0, 240, 40));
        text->setForegroundColor(m_theme.labelColor().qColor());
        text->setAlignmentMode("center");
        layerHost->setLayer(text);

        // Row 2: the buttons.
        Label("Flat buttons", col[0], 150);
        auto* filled = Place(new app::FlatButton(NSMakeRect(col[0], 176, 110, 32)), "filledButton");
        // Colour components run from 0 to 1. The divisor must be written 255.0, because 49 / 255
        // in integers is 0 while 49 / 255.0 is about 0.19.
        filled->setColor(NSColor::colorWithRed(49 / 255.0, 150 / 255.0, 200 / 255.0, 1));
        filled->setTitle("Filled");
        filled->setAction([] { Print("pressed: Filled"); });
        auto* outlined =
            Place(new app::FlatButton(NSMakeRect(col[0] + 130, 176, 110, 32)), "outlinedButton");
        // The second button has the same colour and size as the first, so the two differ in fill
        // alone. At 110 wide each with 20 between them, they take up the column's 240.
        outlined->setFill(false);
        outlined->setColor(NSColor::colorWithRed(49 / 255.0, 150 / 255.0, 200 / 255.0, 1));
        outlined->setTitle("Outlined");
        outlined->setAction([] { Print("pressed: Outlined"); });

        Label("Mode selector", col[1], 150);
        auto* left = Place(new app::CorneredButton(NSMakeRect(col[1], 176, 120, 32)), "macButton");
        left->setTitle("macOS");
        left->setAlignedRight(false);
        left->setIsLight(m_theme.isLightTheme());
        left->setIsSelected(true);
        // Starts exactly where the left half ends, at 320 + 120 = 440, so the two halves meet and
        // read as one selector.
        auto* right =
            Place(new app::CorneredButton(NSMakeRect(col[1] + 120, 176, 120, 32)), "windowsButton");
        right->setTitle("Windows");
        right->setIsLight(m_theme.isLightTheme());

        Label("Enter and link buttons", col[2], 150);
        auto* enter = Place(new app::EnterButton(NSMakeRect(col[2], 176, 110, 32)), "enterButton");
        enter->setTitle("Continue");
        // The button sends its action by name to this object. The string must equal the one given
        // to defineAction below, or the press finds no handler.
        enter->setTarget(this);
        enter->setAction("continuePressed:");
        defineAction("continuePressed:", [](NSObject*) { Print("pressed: Continue"); });
        auto* link = Place(new NSButton(NSMakeRect(col[2] + 130, 176, 110, 32)), "linkButton");
        link->setCell(std::make_unique<app::URLButton>("Learn more"));
        link->setTitle("Learn more");
        link->setTarget(this);
        link->setAction("learnMorePressed:");
        defineAction("learnMorePressed:", [](NSObject*) { Print("pressed: Learn more"); });

        // Row 3: linked text with a button inside the text.
        Label("Linked text", col[0], 250);
        // The width of 530 makes the text span the first two columns, from 30 to 560, which is
        // where the second column's views end (320 + 240).
        auto* textView =
            Place(new app::FocuslessTextView(NSMakeRect(col[0], 276, 530, 110)), "linkedText");
        // The capitalised words LEARN_MORE and RELEASE_NOTES are keys into the table that follows,
        // which gives each its visible text and its address. A key must be spelled the same in
        // both places.
        NSMutableAttributedString linked = app::makeLinkedText(
            "The PRODUCT_NAME guide explains each step. LEARN_MORE about resizing, or read the "
            "RELEASE_NOTES.",
            {{"LEARN_MORE", {"Learn more", "https://example.com/learn"}},
             {"RELEASE_NOTES", {"release notes", "https://example.com/notes"}}},
            m_theme.labelColor());
        // Two spaces keep the button, added next as an attachment, apart from the full stop that
        // ends the sentence.
        linked.appendAttributedString(NSAttributedString(QString("  ")));
        auto attachment = std::make_shared<NSTextAttachment>(
            std::make_shared<app::ButtonAttachment>("Open", [] { Print("pressed: Open"); }));
        linked.appendAttributedString(NSTextAttachment::attributedStringWithAttachment(attachment));
        textView->setAttributedString(linked);
        textView->setEditable(false);
        textView->setDrawsBackground(false);
        textView->setAccessibilityLabel("Linked text");
    }

    // Not owned. Build reads its colours once, so a later change of theme does not recolour the
    // views that were given them.
    const app::InterfaceTheme& m_theme;
    std::unique_ptr<NSWindow> m_window;
    // The background view, kept under its base type as the parent for everything Label and Place
    // add.
    NSView* m_content = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    bool dark = false;
    bool sheet = false;
    // Options are joined with |=, so their order and repetition make no difference, and an unknown
    // argument is ignored.
    for (int i = 1; i < argc; ++i) {
        dark |= std::strcmp(argv[i], "--dark") == 0;
        sheet |= std::strcmp(argv[i], "--sheet") == 0;
    }
    return NSApplicationMain(argc, argv, [&](NSApplication* app) {
        // The view classes and the layout folder are set up before GallerySheet is constructed,
        // because its layout is looked up by name.
        app::registerViewClasses();
        NSNib::addSearchPath(APPKIT_GALLERY_LAYOUTS);
        const app::InterfaceTheme& theme =
            dark ? app::InterfaceTheme::dark() : app::InterfaceTheme::light();
        // The chosen theme, so that every view that follows the theme agrees.
        app::AppPreferences::shared().setUserTheme(&theme);
        app->setAppearance(theme.sheetAppearance());
        // Static, because the window and the sheet below must outlive this callback, and the
        // gallery's own address is held as a button target.
        static Gallery gallery(theme);
        gallery.window()->makeKeyAndOrderFront(nullptr);
        if (sheet) {
            static GallerySheet sample;
            NSWindow* w = sample.window();
            // Without a layout there is no sheet to show. The early return also skips the focus
            // reports and the "ready" line, so a waiting test sees only this message.
            if (w == nullptr) {
                Print("no sheet layout");
                app->terminate(nullptr);
                return;
            }
            gallery.window()->beginSheet(
                w, [](NSModalResponse r) { Print("sheet ended: " + std::to_string(r)); });
        }
        // What has the keyboard focus, by its accessible name, for the
        // keyboard tests.
        QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
            // Qt passes null when focus leaves the application's widgets, and nothing is printed
            // then. Changes made before this connection are not reported.
            if (now != nullptr) {
                Print("focus: " + now->accessibleName().toStdString());
            }
        });
        // Printed from the event loop 300 ms later, by which time this callback has returned and
        // the focus reports are connected.
        QTimer::singleShot(300, [] { Print("ready"); });
    });
}
