/*
 * Swaps a placeholder word in a text field for a clickable button that leads to a System Settings
 * pane. The text is rebuilt as an attributed string with the button as an attachment, and a click
 * runs openSystemSettingsLink. The title and version helpers serve callers that prepare such a
 * text.
 */
#include "app/shell/attach_link_button.h"

#include <memory>

#include "app/ui/button_attachment.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"
#include "appkit/ns_workspace.h"
#include "mcom/system_version.h"

namespace app {

namespace {

constexpr const char* kSystemSettingsIdentifier = "com.apple.systempreferences";

}  // namespace

bool runsMacOS13OrLater() {
    // 12.6 compares below {13, 0} and gives false; 13.0 itself gives true.
    return mcom::compareSystemVersions(mcom::currentSystemVersion(), {13, 0}) >= 0;
}

std::string hereLinkTitle() {
    const std::string key = "HERE_URL";
    std::string title =
        plat::NSLocalizedString(key, "Hyperlink name in text. Kinda: Press here to open EULA.");
    // The lookup hands back the key when there is no translation, which would show "HERE_URL" to
    // the user.
    return title == key ? "here" : title;
}

bool attachLinkButton(const std::string& placeholder, const std::string& url,
                      const std::string& title, plat::NSTextField* field) {
    if (field == nullptr || placeholder.empty()) {
        return false;
    }
    const QString text = QString::fromStdString(field->stringValue());
    const qsizetype at = text.indexOf(QString::fromStdString(placeholder), 0, Qt::CaseSensitive);
    if (at < 0) {
        return false;
    }
    // The click comes long after this call returns, so the block keeps its own copy of the URL.
    auto cell = std::make_shared<ButtonAttachment>(title, [url] { openSystemSettingsLink(url); });
    auto attachment = std::make_shared<plat::NSTextAttachment>(cell);
    plat::NSMutableAttributedString linked(text);
    // Position and length both count UTF-16 units. In "Click HERE_URL now" the range is 6 and 8,
    // and the one attachment character shrinks the text from 18 units to 11.
    linked.replaceCharactersInRange(
        plat::NSMakeRange(
            static_cast<plat::NSUInteger>(at),
            static_cast<plat::NSUInteger>(QString::fromStdString(placeholder).size())),
        plat::NSTextAttachment::attributedStringWithAttachment(attachment));
    // Set after the replacement, so that the range covers the new length, attachment included.
    linked.addAttribute(plat::NSFontAttributeName,
                        plat::NSFontSystemFontOfSize(
                            plat::NSFontSystemFontSizeForControlSize(plat::NSControlSize::regular)),
                        plat::NSMakeRange(0, linked.length()));
    field->setAttributedStringValue(linked);
    // The attachment gets the mouse only so.
    field->setAllowsEditingTextAttributes(true);
    return true;
}

void openSystemSettingsLink(const std::string& url) {
    const auto running = plat::NSRunningApplication::runningApplicationsWithBundleIdentifier(
        kSystemSettingsIdentifier);
    if (!running.empty()) {
        // To the front first, so the pane shows where the user looks.
        plat::NSWorkspace::sharedWorkspace().launchApplication(kSystemSettingsIdentifier);
        running.front().activate();
    }
    plat::NSWorkspace::sharedWorkspace().openURL(url);
}

}  // namespace app
