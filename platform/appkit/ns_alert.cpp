/*
 * Builds an alert as a titled window with a bold message, an optional second text and a row of
 * buttons, then runs it as a sheet or as a modal window. The window is made on demand by build()
 * and thrown away when a button is added, since its size and layout depend on the whole list of
 * titles. Each button carries a response code fixed by its position, and a press delivers it to
 * the sheet's parent if there is one, otherwise to the application's modal loop.
 */
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "appkit/ns_application.h"
#include "appkit/ns_window.h"

namespace plat {

namespace {

constexpr const char* kAlertProperty = "_plat_alert";

// A push button of an alert: sends its response through the alert.
class AlertButton : public NSControl {
public:
    AlertButton(const std::string& title, std::function<void()> pressed)
        : NSControl(NSRect{}, new QPushButton(QString::fromStdString(title))),
          m_pressed(std::move(pressed)) {
        auto* button = static_cast<QPushButton*>(widget());
        button->setFocusPolicy(Qt::StrongFocus);
        QObject::connect(button, &QPushButton::clicked, button, [this] { m_pressed(); });
        setStringValue(title);
    }
    void performClick(NSObject*) override {
        if (isEnabled()) {
            // click() emits the same clicked signal as the mouse, so both end in m_pressed.
            static_cast<QPushButton*>(widget())->click();
        }
    }

private:
    std::function<void()> m_pressed;
};

}  // namespace

NSAlert::NSAlert() = default;

NSAlert::~NSAlert() {
    // An alert destroyed while its sheet is up ends it with the abort response. This has to happen
    // here, while m_window still exists.
    if (m_window && m_window->sheetParent() != nullptr) {
        m_window->sheetParent()->endSheet(m_window.get(), NSModalResponseAbort);
    }
}

NSControl* NSAlert::addButtonWithTitle(const std::string& title) {
    m_buttonTitles.push_back(title);
    // The raw pointers in m_buttons belong to the discarded window, so both go together. Controls
    // returned by earlier calls are replaced too; buttons() gives the current ones.
    m_window.reset();
    m_buttons.clear();
    build();
    return m_buttons.back();
}

std::vector<NSControl*> NSAlert::buttons() const {
    return m_buttons;
}

NSWindow* NSAlert::window() {
    if (!m_window) {
        build();
    }
    return m_window.get();
}

void NSAlert::build() {
    if (m_window) {
        return;
    }
    std::vector<std::string> titles = m_buttonTitles;
    if (titles.empty()) {
        // Added to the local copy only, so a button added later still becomes the first one.
        titles.push_back("OK");
    }
    const int width = 420;
    const int margin = 20;
    auto* message = new QLabel(QString::fromStdString(m_messageText));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    message->setWordWrap(true);
    int textWidth = width - 2 * margin;
    int y = margin;
    int messageHeight = std::max(message->heightForWidth(textWidth), message->sizeHint().height());
    int infoHeight = 0;
    QLabel* info = nullptr;
    if (!m_informativeText.empty()) {
        info = new QLabel(QString::fromStdString(m_informativeText));
        info->setWordWrap(true);
        infoHeight = std::max(info->heightForWidth(textWidth), info->sizeHint().height());
    }
    int buttonHeight = 0;
    std::vector<int> buttonWidths;
    for (const auto& title : titles) {
        // A throwaway button measures the title, because the window's height must be known before
        // the window is made. A hint of 60 gives the minimum width 90, a hint of 100 gives 116.
        QPushButton probe(QString::fromStdString(title));
        buttonWidths.push_back(std::max(90, probe.sizeHint().width() + 16));
        buttonHeight = std::max(buttonHeight, probe.sizeHint().height());
    }
    // With a message of 20, no second text and buttons of 30: 20 + 20 + 0 + 20 + 30 + 20 = 110.
    // The buttons then start at 110 - 20 - 30 = 60, which is 20 below the message.
    int height = margin + messageHeight + (info ? 8 + infoHeight : 0) + 20 + buttonHeight + margin;
    m_window = std::make_unique<NSWindow>(NSMakeRect(0, 0, width, height), NSWindowStyleMaskTitled);
    m_window->widget()->setProperty(kAlertProperty, true);
    m_window->widget()->setWindowTitle(QString::fromStdString(m_messageText));
    NSView* content = m_window->contentView();
    message->setParent(content->widget());
    message->setGeometry(margin, y, textWidth, messageHeight);
    y += messageHeight;
    if (info != nullptr) {
        y += 8;
        info->setParent(content->widget());
        info->setGeometry(margin, y, textWidth, infoHeight);
    }
    // The first button sits rightmost; the others follow to its left.
    int x = width - margin;
    int by = height - margin - buttonHeight;
    m_buttons.clear();
    for (size_t i = 0; i < titles.size(); ++i) {
        NSModalResponse code = NSAlertFirstButtonReturn + static_cast<NSModalResponse>(i);
        NSWindow* window = m_window.get();
        auto* button = new AlertButton(titles[i], [window, code] {
            // Decided at the press, not when built, so the same window works both ways.
            if (NSWindow* parent = window->sheetParent()) {
                parent->endSheet(window, code);
            } else {
                NSApplication::sharedApplication()->stopModalWithCode(code);
            }
        });
        // Two buttons 90 wide: the first lands at 400 - 90 = 310, the second at 310 - 12 - 90 =
        // 208.
        x -= buttonWidths[i];
        button->setFrame(NSMakeRect(x, by, buttonWidths[i], buttonHeight));
        x -= 12;
        // Return goes to the first button whatever its title; Escape goes only to a later one
        // titled exactly "Cancel".
        if (i == 0) {
            button->setKeyEquivalent("\r");
            static_cast<QPushButton*>(button->widget())->setDefault(true);
        } else if (titles[i] == "Cancel") {
            button->setKeyEquivalent("\x1b");
        }
        content->addSubview(button);
        m_buttons.push_back(button);
    }
}

void NSAlert::beginSheetModalForWindow(NSWindow* window,
                                       std::function<void(NSModalResponse)> handler) {
    // The parameter hides the method of the same name, hence this->.
    NSWindow* sheet = this->window();
    if (window == nullptr || !window->beginSheet(sheet, std::move(handler))) {
        return;
    }
    if (!m_buttons.empty()) {
        // Focus moves only once the sheet has begun.
        sheet->makeFirstResponder(m_buttons.front());
    }
}

NSModalResponse NSAlert::runModal() {
    NSWindow* w = window();
    w->center();
    return NSApplication::sharedApplication()->runModalForWindow(w);
}

}  // namespace plat
