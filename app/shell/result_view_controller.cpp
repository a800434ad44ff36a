/*
 * Turns a finished operation and its optional error into the texts, icon and colours of the
 * closing screen. The constructor picks them from the operation's kind and from whether an error
 * is present, before the views are loaded. viewDidLoad then pushes the two rich texts into their
 * views, while the layout reads the icon and headers through keys. A theme change recolours the
 * screen and rebuilds the text that carries theme colours from the stored operation, which stays
 * constant for the life of the screen.
 */
#include "app/shell/result_view_controller.h"

#include <utility>
#include "app/shell/screen_background.h"

#include "app/service/support_links.h"
#include "app/shell/main_window_controller.h"
#include "app/ui/focusless_text_view.h"
#include "app/ui/linked_text.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"
#include "appkit/ns_text_field.h"
#include "core/api/result_codes.h"

namespace app {
namespace {

using Kind = LkOperation::Kind;
using plat::NSAttributedString;
using plat::NSMutableAttributedString;

constexpr const char* kSuccessIcon = "green_checkmark_regular_64";
constexpr const char* kErrorIcon = "ico_error_regular_64";
constexpr const char* kDefaultKnowledgeBase = "https://kb.veridan-software.com";

std::string L(const char* key) {
    return plat::NSLocalizedString(key);
}

NSAttributedString Plain(const std::string& text) {
    return NSAttributedString(QString::fromStdString(text));
}

// The helper's text, or for the cross-linked-files check the volume named
// in bold.
NSAttributedString ResizeErrorText(const LkOperationError& error, const LkDisk* disk) {
    if (error.code != kBioErrCheckFoundErrors) {
        return Plain(error.localizedDescription);
    }
    NSMutableAttributedString text(QString::fromStdString(
        L("File system on volume VOLUME_NAME has allocation errors due to cross-linked files. "
          "\nRun OS built-in tools for checking and correcting this kind of errors.")));
    // The marker is looked up in the localised sentence, so a translation has to keep it as it
    // stands; without it the sentence is shown unchanged.
    const qsizetype at = text.string().indexOf(QStringLiteral("VOLUME_NAME"));
    if (at >= 0) {
        // A missing disk or left name becomes an empty string, so the marker itself never reaches
        // the user.
        const QString name = QString::fromStdString(
            disk != nullptr ? disk->leftName().value_or(std::string()) : std::string());
        plat::NSAttributes bold;
        bold.insert(plat::NSFontAttributeName, plat::NSFontBoldSystemFontOfSize(11));
        // 11 is the length of VOLUME_NAME. In the English text the marker starts at index 22, so
        // the range covers 22 to 32 and the bold name takes its place, whatever its own length.
        text.replaceCharactersInRange(plat::NSMakeRange(static_cast<plat::NSUInteger>(at), 11),
                                      NSAttributedString(name, bold));
    }
    return text;
}

QVariant Text(const std::string& s) {
    return QVariant(QString::fromStdString(s));
}

}  // namespace

ResultViewController::ResultViewController(LkOperation operation,
                                           std::optional<LkOperationError> result)
    : plat::NSViewController("ResultViewController"),
      m_operation(std::move(operation)),
      m_result(std::move(result)) {
    // Reads the member, not the parameter: both parameters have been moved from by now.
    m_logoHeader = MainWindowController::operationTitle(m_operation);
    // The presence of an error is the only sign of failure; its code matters only for the text of
    // a failed resize.
    const bool failed = m_result.has_value();
    switch (m_operation.kind) {
        case Kind::resize:
            if (!failed) {
                m_header = L("The volume resize is completed successfully!");
                m_icon = kSuccessIcon;
                m_label = NSAttributedString();
                // Having a value here, even an empty one, is what makes showTexts unhide the text
                // view; a failed resize leaves it unset.
                m_resizeResult = resizeSummary();
            } else {
                m_header = L("Resizing operation failed.");
                m_icon = kErrorIcon;
                m_label = ResizeErrorText(*m_result, m_operation.disk.get());
            }
            break;
        case Kind::fixLayout:
            if (!failed) {
                m_header = L("Boot Camp Configuration Repaired!");
                m_icon = kSuccessIcon;
                m_label =
                    Plain(L("You're now free to resize your Macintosh HD and Bootcamp volumes!"));
            } else {
                m_header = L("It failed!");
                m_icon = kErrorIcon;
                m_label = Plain(m_result->localizedDescription);
            }
            break;
        // Success sets no header, icon or text here, nor for setDiskBootable below; the "icon" key
        // then answers with an empty string.
        case Kind::createRecoveryDisk:
            if (failed) {
                m_header = L("It failed!");
                m_icon = kErrorIcon;
                m_label = Plain(m_result->localizedDescription);
            }
            break;
        case Kind::setDiskBootable:
            if (failed) {
                m_header = L("Automatic restart to recovery has failed");
                m_icon = kErrorIcon;
                m_label = NSAttributedString();
                // The advice goes to the text view instead of the label, because it holds a link
                // and the view has a link colour of its own.
                m_resizeResult = bootByHandText(AppPreferences::shared().currentTheme());
            }
            break;
    }

    // The outlets stay null until the layout fills them, hence the null checks wherever the views
    // are used.
    defineOutlet("textView", &m_textView);
    defineOutlet("labelField", &m_labelField);
    defineKey("icon", [this] { return Text(m_icon.value_or(std::string())); });
    defineKey("logoHeader", [this] { return Text(m_logoHeader); });
    defineKey("header", [this] { return Text(m_header); });
    // The one key here whose value changes after construction, so its setter announces the change;
    // the others are fixed above.
    defineKey("headerColor", [this] { return QVariant::fromValue(m_headerColor); });
    defineAction("donePressed:", [this](plat::NSObject* sender) { done(sender); });
}

ResultViewController::~ResultViewController() = default;

void ResultViewController::viewDidLoad() {
    if (m_textView != nullptr) {
        m_textView->setDrawsBackground(false);
        m_textView->setEditable(false);
    }
    showTexts();
}

// Pushes the stored texts into whichever views exist. A text without a value clears its view, so
// nothing from the layout's own content remains.
void ResultViewController::showTexts() {
    if (m_labelField != nullptr) {
        m_labelField->setAttributedStringValue(m_label.value_or(NSAttributedString()));
    }
    if (m_textView != nullptr) {
        m_textView->setAttributedString(m_resizeResult.value_or(NSAttributedString()));
        m_textView->setHidden(!m_resizeResult.has_value());
    }
}

// Leaves the view's hidden state alone: the theme update calls this only in cases where the
// constructor has already given m_resizeResult a value. Before the view is loaded the text is just
// stored, and showTexts delivers it later.
void ResultViewController::setResizeResult(std::optional<NSAttributedString> text) {
    m_resizeResult = std::move(text);
    if (m_textView != nullptr) {
        m_textView->setAttributedString(m_resizeResult.value_or(NSAttributedString()));
    }
}

void ResultViewController::setHeaderColor(const plat::NSColor& color) {
    changeValueForKey("headerColor", [&] { m_headerColor = color; });
}

void ResultViewController::done(plat::NSObject* sender) {
    mainWindowController().showResizeView(sender);
}

NSMutableAttributedString ResultViewController::resizeSummary() const {
    if (m_operation.kind != Kind::resize || !m_operation.disk) {
        return NSMutableAttributedString();
    }
    // The app:: qualifier is needed, since the member of the same name hides the free function.
    return app::resizeSummary(*m_operation.disk, m_operation.delta,
                              AppPreferences::shared().currentTheme());
}

std::string ResultViewController::bootByHandArticleURL() {
    std::string site = knowledgeBaseSite();
    // An empty site counts as not configured and falls back to the default, so the link always has
    // a host.
    if (site.empty()) {
        site = kDefaultKnowledgeBase;
    }
    return site + "/article/5736";
}

NSMutableAttributedString ResultViewController::bootByHandText(const InterfaceTheme& theme) {
    // LEARN_MORE in the sentence is also the key of the link table, so the two spellings must
    // match, in translations as well. The label colour is built into the text, which is why a
    // theme change has to make it anew.
    NSMutableAttributedString text = makeLinkedText(
        L("Please boot from created media manually. LEARN_MORE"),
        {{"LEARN_MORE", {L("Learn more..."), bootByHandArticleURL()}}}, theme.labelColor());
    centreText(text);
    return text;
}

void ResultViewController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    setHeaderColor(theme.subCaptionColor());
    if (m_labelField != nullptr) {
        m_labelField->setTextColor(theme.labelColor());
    }
    switch (m_operation.kind) {
        case Kind::resize:
            // Only a successful resize has a summary to rebuild; after a failure the label's new
            // colour is enough.
            if (!m_result) {
                setResizeResult(resizeSummary());
            }
            break;
        case Kind::setDiskBootable:
            if (m_result) {
                if (m_textView != nullptr) {
                    m_textView->applyTextColor(theme.labelColor());
                    m_textView->setLinkColor(theme.linkColor());
                }
                setResizeResult(bootByHandText(theme));
            }
            break;
        case Kind::fixLayout:
        case Kind::createRecoveryDisk:
            break;
    }
}

}  // namespace app
