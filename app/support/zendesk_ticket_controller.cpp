/*
 * Builds the feedback form in code, keeps its controls in step with the ticket model, and turns
 * the outcome of a send into an alert or the success window. loadView creates the controls and
 * hooks the layout to resizing; viewDidLoad then starts the log collection, whose archive joins
 * the attachments. Edits go into the model, and updateControls reads back what may be pressed. The
 * model's callbacks hop to the main queue and reach the form through m_self, which dies with it.
 * Closing runs prepareForClose first, after which a late send result is dropped.
 */
#include "app/support/zendesk_ticket_controller.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/support/support_host.h"
#include "app/support/zendesk_attachment_cell.h"
#include "app/support/zendesk_ticket_model.h"
#include "app/support/zendesk_ticket_success_window_controller.h"
#include "appkit/ca_layer.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"
#include "dispatch/dispatch.h"

namespace app {

namespace {

constexpr char kFormViewClass[] = "ZendeskTicketFormView";
// Used both for the table's rows and for the list's height in attachmentsListHeight; if the two
// differed, the list would cut rows or leave a gap.
constexpr double kRowHeight = 20;
constexpr double kNameLabelHeight = 17;

// The form's root view: it places the controls whenever its size changes.
class FormView : public plat::NSView {
public:
    FormView() : plat::NSView(plat::NSMakeRect(0, 0, 500, 500)) {}
    std::function<void()> onResize;
    // The base call comes first, as onResize runs layoutInterface, which reads the new bounds. The
    // callback is empty until loadView has built the controls, and again once the controller is
    // destroyed.
    void setFrameSize(plat::NSSize size) override {
        plat::NSView::setFrameSize(size);
        if (onResize) {
            onResize();
        }
    }
};

std::string L(std::string_view key) {
    return plat::NSLocalizedString(key);
}

// With no screen the answer is a height no window reaches, so attachmentsListHeight leaves the
// list uncapped.
double VisibleScreenHeight() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry().height() : 1e9;
}

double TextWidth(const plat::NSTextField* field) {
    QFontMetricsF metrics(field->font());
    return metrics.horizontalAdvance(QString::fromStdString(field->stringValue()));
}

// The label is released from its smart pointer and nothing in this class deletes it: the caller
// has to put it into the view tree, as buildInterface does.
plat::NSTextField* MakeLabel(const std::string& text, const std::string& outlet) {
    plat::NSTextField* label = plat::NSTextField::labelWithString(text).release();
    label->setBordered(false);
    label->setDrawsBackground(false);
    label->setEditable(false);
    label->setOutletName(outlet);
    label->setIdentifier(outlet);
    return label;
}

// The action is a selector name such as "cancelPressed:" and must match one the constructor
// defined on the target.
plat::NSButton* MakeButton(const std::string& title, plat::NSObject* target,
                           const std::string& action, const std::string& outlet) {
    plat::NSButton* button = plat::NSButton::buttonWithTitle(title, target, action).release();
    button->setOutletName(outlet);
    button->setIdentifier(outlet);
    return button;
}

// A scroll view framing a clip view that shows `document`.
plat::NSScrollView* MakeScrollView(plat::NSView* document, const std::string& outlet) {
    auto* scroll = new plat::NSScrollView();
    auto* clip = new plat::NSClipView();
    scroll->addSubview(clip);
    clip->addSubview(document);
    scroll->setOutletName(outlet);
    scroll->setIdentifier(outlet);
    return scroll;
}

}  // namespace

// Two attachments want (2 + 1) × 20 = 60 points; seven count as four and want 100. With a window
// 800 high on a screen of 860, those 100 shrink to min(900, 860) − 800 = 60. A count of zero
// returns early, as the formula would still give it one row of 20.
double attachmentsListHeight(size_t count, double windowHeight, double visibleScreenHeight) {
    if (count == 0) {
        return 0;
    }
    double wanted = double(std::min<size_t>(count, 4) + 1) * kRowHeight;
    // A window already taller than the screen gets no list rather than a
    // negative one.
    return std::max(0.0, std::min(wanted + windowHeight, visibleScreenHeight) - windowHeight);
}

// m_self is a shared box around the raw pointer. Callbacks hold it weakly; a successful lock shows
// that the destructor has not run, but does not keep the controller alive. The check and the use
// must therefore both happen on the main thread.
ZendeskTicketController::ZendeskTicketController(std::shared_ptr<ZendeskTicketModel> model)
    : plat::NSViewController("ZendeskTicketController"),
      m_model(std::move(model)),
      m_self(std::make_shared<ZendeskTicketController*>(this)) {
    // Three of these names are repeated as button actions in buildInterface; a name changed in one
    // place leaves its button without a handler.
    defineAction("cancelPressed:", [this](plat::NSObject* sender) { cancelPressed(sender); });
    defineAction("sendFeedbackPressed:",
                 [this](plat::NSObject* sender) { sendFeedbackPressed(sender); });
    defineAction("onAttachFilePressed:",
                 [this](plat::NSObject* sender) { onAttachFilePressed(sender); });
    defineAction("onRemoveAttachmentPressed:",
                 [this](plat::NSObject* sender) { onRemoveAttachmentPressed(sender); });
}

// Cuts the ways back to the form. Blocks already queued find the box gone, the shared model drops
// its handler, and the root view, which may outlive the controller, loses a callback that captures
// a plain this. view() is asked for only when loaded, since asking could otherwise build the form
// during destruction.
ZendeskTicketController::~ZendeskTicketController() {
    m_self.reset();
    if (m_model != nullptr) {
        m_model->setProgressHandler(nullptr);
    }
    if (auto* form = dynamic_cast<FormView*>(isViewLoaded() ? view() : nullptr)) {
        form->onResize = nullptr;
    }
}

void ZendeskTicketController::loadView() {
    if (!plat::NSNib::isViewClassRegistered(kFormViewClass)) {
        plat::NSNib::registerViewClass(kFormViewClass, [] { return new FormView; });
    }
    plat::NSViewController::loadView();
    auto* form = isViewLoaded() ? dynamic_cast<FormView*>(view()) : nullptr;
    if (form == nullptr) {
        // Without its layout the form still works on a view of its own.
        form = new FormView;
        setView(form);
    }
    form->setWantsLayer(true);
    form->setLayer(plat::CALayer::layer());
    buildInterface();
    // Hooked up after buildInterface: layoutInterface takes an existing bottom bar as the sign of
    // a built form, and the bar is created first, so a resize halfway through would reach controls
    // that are still null.
    form->onResize = [this] { layoutInterface(); };
    layoutInterface();
}

void ZendeskTicketController::viewDidLoad() {
    m_attachmentsTable->sizeLastColumnToFit();
    updateControls();
    // The lock is taken inside the main-queue block, not before posting it, since the form can go
    // between the posting and the run.
    std::weak_ptr<ZendeskTicketController*> weak = m_self;
    m_model->setProgressHandler([weak](double progress) {
        plat::dispatch_async(plat::dispatch_get_main_queue(), [weak, progress] {
            if (auto self = weak.lock()) {
                (*self)->m_progressBar->setDoubleValue(progress);
            }
        });
    });
    m_logsCollectionIndicator->startAnimation(nullptr);
    m_model->collectLogs([weak] {
        plat::dispatch_async(plat::dispatch_get_main_queue(), [weak] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            ZendeskTicketController* form = *self;
            form->m_logsCollectionIndicator->stopAnimation(nullptr);
            form->m_logsCollectionIndicator->setHidden(true);
            // By now the model has cleared its collecting flag and added the archive, if there is
            // one, so sending may become possible and the list may need another row.
            form->updateControls();
            form->updateAttachmentsLayout();
        });
    });
}

// Creates the controls; layoutInterface places them. One of two variants is built: an anonymous
// form gets the e-mail input, a signed-in one the name label. The other variant's pointer stays
// null, which layoutInterface and interfaceThemeDidChange test for.
void ZendeskTicketController::buildInterface() {
    plat::NSView* root = view();
    const bool anonymous = m_model->isAnonymous();

    m_bottomBar = new plat::NSView();
    m_bottomBar->setWantsLayer(true);
    m_bottomBar->setLayer(plat::CALayer::layer());
    m_bottomBar->setOutletName("bottomBar");
    m_bottomBar->setIdentifier("bottomBar");
    root->addSubview(m_bottomBar);

    m_cancelButton = MakeButton(L("Cancel"), this, "cancelPressed:", "cancelButton");
    m_bottomBar->addSubview(m_cancelButton);
    m_sendFeedbackButton =
        MakeButton(L("Send Feedback"), this, "sendFeedbackPressed:", "sendFeedbackButton");
    m_sendFeedbackButton->setButtonType(plat::NSButtonType::momentaryPushIn);
    m_sendFeedbackButton->setKeyEquivalent("\r");
    m_bottomBar->addSubview(m_sendFeedbackButton);
    m_logsCollectionIndicator = new plat::NSProgressIndicator();
    m_logsCollectionIndicator->setIndeterminate(true);
    m_logsCollectionIndicator->setStyle(plat::NSProgressIndicatorStyle::spinning);
    m_logsCollectionIndicator->setOutletName("logsCollectionIndicator");
    m_logsCollectionIndicator->setIdentifier("logsCollectionIndicator");
    m_bottomBar->addSubview(m_logsCollectionIndicator);

    m_titleLabel = MakeLabel(L("Send Feedback to Veridan Customer Support"), "titleLabel");
    m_titleLabel->setFont(plat::NSFontSystemFontOfSize(20));
    root->addSubview(m_titleLabel);

    m_textView = new plat::NSTextView();
    // As delegate the form receives textDidChange and copies the text into the model; without it
    // canSend would not see the message.
    m_textView->setDelegate(this);
    m_textView->setOutletName("textView");
    m_textView->setIdentifier("textView");
    m_descriptionScroll = MakeScrollView(m_textView, "descriptionScrollView");
    m_descriptionScroll->setBorderType(plat::NSBorderType::bezel);
    root->addSubview(m_descriptionScroll);

    m_attachmentsTable = new plat::NSTableView();
    m_attachmentsTable->addTableColumn({"Column", 100});
    m_attachmentsTable->setHeaderVisible(false);
    m_attachmentsTable->setBackgroundColor(plat::NSColor::clearColor());
    m_attachmentsTable->setSelectionHighlightStyle(plat::NSTableViewSelectionHighlightStyle::none);
    m_attachmentsTable->setRowHeight(kRowHeight);
    m_attachmentsTable->setDataSource(this);
    m_attachmentsTable->setDelegate(this);
    m_attachmentsTable->setOutletName("attachmentsTable");
    m_attachmentsTable->setIdentifier("attachmentsTable");
    m_attachmentsScroll = MakeScrollView(m_attachmentsTable, "attachmentsScrollView");
    root->addSubview(m_attachmentsScroll);

    m_attachFileButton =
        MakeButton(L("Attach File..."), this, "onAttachFilePressed:", "attachFileButton");
    root->addSubview(m_attachFileButton);

    m_userIcon = new plat::NSImageView();
    m_userIcon->setImage(plat::NSImage::imageNamed(plat::NSImageNameUser));
    m_userIcon->setOutletName("userIcon");
    m_userIcon->setIdentifier("userIcon");
    m_userIcon->setAccessibilityLabel("User");
    root->addSubview(m_userIcon);

    m_emailLabel = MakeLabel(anonymous ? "Email:" : m_model->email(), "emailLabel");
    root->addSubview(m_emailLabel);
    if (anonymous) {
        m_userEmailInput = plat::NSTextField::textFieldWithString("").release();
        m_userEmailInput->setEditable(true);
        m_userEmailInput->setBordered(true);
        m_userEmailInput->setDrawsBackground(true);
        m_userEmailInput->setDelegate(this);
        m_userEmailInput->setOutletName("userEmailInput");
        m_userEmailInput->setIdentifier("userEmailInput");
        m_userEmailInput->setAccessibilityLabel("Email");
        root->addSubview(m_userEmailInput);
    } else {
        m_nameLabel = MakeLabel(m_model->name(), "nameLabel");
        root->addSubview(m_nameLabel);
    }

    m_descriptionLabel = MakeLabel(L("Share your thoughts about PRODUCT_NAME or report an issue."),
                                   "descriptionLabel");
    root->addSubview(m_descriptionLabel);

    m_progressBar = new plat::NSProgressIndicator();
    m_progressBar->setIndeterminate(false);
    m_progressBar->setStyle(plat::NSProgressIndicatorStyle::bar);
    // The range matches the model's progress, the fraction of bytes sent, so the handler passes
    // the value on unscaled.
    m_progressBar->setMinValue(0);
    m_progressBar->setMaxValue(1);
    m_progressBar->setHidden(true);
    m_progressBar->setOutletName("progressBar");
    m_progressBar->setIdentifier("progressBar");
    root->addSubview(m_progressBar);
}

// The controls top to bottom as the form's constraints place them; the
// window's content takes the height they need.
void ZendeskTicketController::layoutInterface() {
    if (!isViewLoaded() || m_bottomBar == nullptr) {
        return;
    }
    plat::NSView* root = view();
    const double width = root->bounds().size.width;
    const double height = root->bounds().size.height;

    double titleWidth = std::min(TextWidth(m_titleLabel) + 8, std::max(0.0, width - 30));
    m_titleLabel->setFrame(
        plat::NSMakeRect(std::round((width - titleWidth) / 2), 25, titleWidth, 38));
    const double titleBottom = 25 + 38;

    const double iconTop = titleBottom + 7;
    m_userIcon->setFrame(plat::NSMakeRect(18, iconTop, 34, 34));
    const double fieldX = 18 + 34 + 10;
    const double fieldWidth = std::max(0.0, width - 20 - fieldX);
    // Where the description starts depends on the variant: 70 + 34 + 18 = 122 for an anonymous
    // form, 73 + 17 + 15 + 18 = 123 for a signed-in one.
    double descriptionTop = 0;
    if (m_userEmailInput != nullptr) {
        m_emailLabel->setFrame(plat::NSMakeRect(fieldX, iconTop, fieldWidth, 15));
        m_userEmailInput->setFrame(plat::NSMakeRect(fieldX, iconTop + 15 + 5, fieldWidth, 20));
        descriptionTop = iconTop + 34 + 18;
    } else {
        const double nameTop = titleBottom + 10;
        m_nameLabel->setFrame(plat::NSMakeRect(fieldX, nameTop, fieldWidth, kNameLabelHeight));
        m_emailLabel->setFrame(
            plat::NSMakeRect(fieldX, nameTop + kNameLabelHeight, fieldWidth, 15));
        descriptionTop = nameTop + kNameLabelHeight + 15 + 18;
    }
    m_descriptionLabel->setFrame(
        plat::NSMakeRect(19, descriptionTop, std::max(0.0, width - 10 - 19), 17));

    const double textTop = descriptionTop + 17 + 10;
    m_descriptionScroll->setFrame(plat::NSMakeRect(20, textTop, std::max(0.0, width - 40), 110));
    // tile() has to run between the two frames: it fits the clip view, whose bounds the text view
    // then fills.
    m_descriptionScroll->tile();
    m_textView->setFrame(m_descriptionScroll->contentView()->bounds());

    const double listTop = textTop + 110 + 6;
    m_attachmentsScroll->setFrame(
        plat::NSMakeRect(14, listTop, std::max(0.0, width - 30), m_attachmentsHeight));
    m_attachmentsScroll->tile();
    // The width follows the clip view, while the height stays the table's own, so that rows beyond
    // the visible part can be scrolled to.
    m_attachmentsTable->setFrameSize({m_attachmentsScroll->contentView()->bounds().size.width,
                                      m_attachmentsTable->frame().size.height});
    m_attachmentsScroll->contentView()->tile();
    m_attachmentsTable->sizeLastColumnToFit();

    const double attachTop = listTop + m_attachmentsHeight + 9;
    double attachWidth = std::max(120.0, m_attachFileButton->intrinsicContentSize().width);
    m_attachFileButton->setFrame(plat::NSMakeRect(20, attachTop, attachWidth, 20));

    const double progressTop = attachTop + 20 + 10;
    m_progressBar->setFrame(plat::NSMakeRect(16, progressTop, std::max(0.0, width - 32), 10));
    // The content down to the progress bar, a gap of 11 and the 50-point bottom bar. An anonymous
    // form without attachments needs 304 + 10 + 11 + 50 = 375.
    const double needed = progressTop + 10 + 11 + 50;

    m_bottomBar->setFrame(plat::NSMakeRect(0, height - 50, width, 50));
    // The layers carry the theme's colours over the whole of their views.
    if (root->layer() != nullptr) {
        root->layer()->setFrame(QRectF(0, 0, width, height));
    }
    if (m_bottomBar->layer() != nullptr) {
        m_bottomBar->layer()->setFrame(QRectF(0, 0, width, 50));
    }
    double sendWidth = std::min(120.0, m_sendFeedbackButton->intrinsicContentSize().width);
    // The buttons are placed from the right edge. At a width of 500 a 120-point send button starts
    // at 361, a 70-point Cancel button at 276 and the spinner at 250.
    double sendX = width - 19 - sendWidth;
    m_sendFeedbackButton->setFrame(plat::NSMakeRect(sendX, 15, sendWidth, 20));
    double cancelWidth = m_cancelButton->intrinsicContentSize().width;
    double cancelX = sendX - 15 - cancelWidth;
    m_cancelButton->setFrame(plat::NSMakeRect(cancelX, 15, cancelWidth, 20));
    m_logsCollectionIndicator->setFrame(plat::NSMakeRect(cancelX - 10 - 16, 15 + 2, 16, 16));

    plat::NSWindow* window = root->window();
    // Resizing the window resizes the root view, which runs this method again. The needed height
    // does not depend on the current one, so the second pass finds a difference under half a point
    // and stops. A root that is not the window's whole content leaves the window's size alone.
    if (window != nullptr && window->contentView() == root && std::abs(height - needed) > 0.5) {
        window->setContentSize({width, needed});
    }
}

// Nothing observes the model's flags, so this needs a call after a change to them: an edit, the
// end of the log collection, the start of a send or its failure.
void ZendeskTicketController::updateControls() {
    if (m_sendFeedbackButton == nullptr) {
        return;
    }
    m_sendFeedbackButton->setEnabled(m_model->canSend());
    m_textView->setEditable(!m_model->isLoading());
    m_attachFileButton->setEnabled(!m_model->isLoading());
}

void ZendeskTicketController::textDidChange(plat::NSTextView* textView) {
    if (textView == nullptr) {
        return;
    }
    m_model->setMessage(textView->string());
    updateControls();
}

void ZendeskTicketController::controlTextDidChange(plat::NSTextField* field) {
    if (field == nullptr) {
        return;
    }
    m_model->setEmail(field->stringValue());
    updateControls();
}

void ZendeskTicketController::onAttachFilePressed(plat::NSObject*) {
    m_openPanel = plat::NSOpenPanel::openPanel();
    m_openPanel->setCanChooseFiles(true);
    m_openPanel->setCanChooseDirectories(false);
    m_openPanel->setAllowsMultipleSelection(false);
    std::weak_ptr<ZendeskTicketController*> weak = m_self;
    // runModal handles events until the panel is dismissed, and the form can go meanwhile. The
    // weak pointer lives on the stack, so it can be checked before a member is touched.
    plat::NSModalResponse response = m_openPanel->runModal();
    if (weak.expired()) {
        return;
    }
    std::vector<std::string> paths = m_openPanel->paths();
    m_openPanel.reset();
    if (response != plat::NSModalResponseOK || paths.empty()) {
        return;
    }
    m_model->addAttachment(paths.front());
    updateAttachmentsLayout();
}

// The row is looked up from the sender at press time, since earlier removals shift the rows. A
// sender that is not a view gives −1 and is ignored, as is a press during a send.
void ZendeskTicketController::onRemoveAttachmentPressed(plat::NSObject* sender) {
    if (m_model->isLoading()) {
        return;
    }
    auto* view = dynamic_cast<plat::NSView*>(sender);
    long row = view != nullptr ? m_attachmentsTable->rowForView(view) : -1;
    if (row < 0) {
        return;
    }
    m_model->removeAttachment(row);
    updateAttachmentsLayout();
}

// send raises the model's loading flag before it returns, so the updateControls at the end locks
// the text and both buttons at once. The bar is shown only with attachments, as a ticket without
// them uploads nothing and reports no progress.
void ZendeskTicketController::sendFeedbackPressed(plat::NSObject*) {
    m_progressBar->setHidden(!m_model->hasAttachments());
    m_progressBar->setDoubleValue(0);
    std::weak_ptr<ZendeskTicketController*> weak = m_self;
    m_model->send([weak](TicketRequestResult result) {
        plat::dispatch_async(plat::dispatch_get_main_queue(), [weak, result = std::move(result)] {
            auto self = weak.lock();
            // A closed form drops what arrives late.
            if (!self || (*self)->m_closed) {
                return;
            }
            ZendeskTicketController* form = *self;
            form->m_progressBar->setHidden(true);
            switch (result.kind()) {
                case TicketRequestResult::Kind::incorrectSize:
                    form->showAlert(
                        L("Cannot send feedback as the maximum allowed attachment size "
                          "(50Mb) has been exceeded."));
                    break;
                case TicketRequestResult::Kind::failure:
                    form->showAlert(
                        L("Failed to create the ticket. Please check your Internet connection."));
                    break;
                case TicketRequestResult::Kind::success:
                    form->showSuccess(result.identifier().value_or(""));
                    break;
            }
        });
    });
    updateControls();
}

// The alert is a member because a sheet is answered after this call has returned. The model
// cleared its loading flag before reporting the failure, but the controls are refreshed on
// dismissal, which is when another try becomes possible.
void ZendeskTicketController::showAlert(const std::string& informativeText) {
    plat::NSWindow* window = view()->window();
    m_alert = std::make_unique<plat::NSAlert>();
    m_alert->setMessageText(L("Failed"));
    m_alert->setAlertStyle(plat::NSAlertStyle::warning);
    m_alert->setInformativeText(informativeText);
    std::weak_ptr<ZendeskTicketController*> weak = m_self;
    auto dismissed = [weak](plat::NSModalResponse) {
        // The alert's own sheet is still ending: let it go afterwards.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [weak] {
            if (auto self = weak.lock()) {
                (*self)->m_alert.reset();
                (*self)->updateControls();
            }
        });
    };
    // Without a window to hold a sheet the alert runs modally, and the handler is called by hand
    // so that both ways end alike.
    if (window == nullptr) {
        m_alert->runModal();
        dismissed(plat::NSModalResponseOK);
        return;
    }
    m_alert->beginSheetModalForWindow(window, dismissed);
}

void ZendeskTicketController::showSuccess(const std::string& identifier) {
    plat::NSWindow* mainWindow = supportMainWindow();
    if (mainWindow == nullptr ||
        !ZendeskTicketSuccessWindowController::present(identifier, m_model->email(), mainWindow)) {
        // The request went through, but there is nowhere to say so: the
        // form stays and can be closed or sent again.
        updateControls();
        return;
    }
    // Closing comes last because it closes the model too, which a form that stays open still needs
    // for another send.
    closeWindow();
}

void ZendeskTicketController::cancelPressed(plat::NSObject*) {
    closeWindow();
}

void ZendeskTicketController::updateAttachmentsLayout() {
    if (!isViewLoaded()) {
        return;
    }
    plat::NSWindow* window = view()->window();
    if (window == nullptr) {
        return;
    }
    const double windowHeight = window->frame().size.height;
    // The height has to be known before layoutInterface, which places the controls below the list
    // by it and resizes the window. Centring follows, as it depends on the final size.
    m_attachmentsHeight =
        attachmentsListHeight(m_model->attachments().size(), windowHeight, VisibleScreenHeight());
    m_attachmentsTable->reloadData();
    layoutInterface();
    m_attachmentsTable->sizeLastColumnToFit();
    window->center();
}

// Ends the model's work and marks the form closed, but leaves the window open for closeWindow to
// deal with. The theme observer removed here is the window's controller, not this form; the cast
// gives null for a controller of another kind.
void ZendeskTicketController::prepareForClose() {
    m_model->close();
    m_closed = true;
    plat::NSWindow* window = isViewLoaded() ? view()->window() : nullptr;
    if (window != nullptr) {
        if (auto* observer =
                dynamic_cast<InterfaceThemeUpdateObserver*>(window->windowController())) {
            AppPreferences::shared().removeThemeUpdateObserver(observer);
        }
    }
}

void ZendeskTicketController::closeWindow() {
    plat::NSWindow* window = isViewLoaded() ? view()->window() : nullptr;
    if (window == nullptr) {
        return;
    }
    prepareForClose();
    if (plat::NSWindow* parent = window->parentWindow()) {
        parent->removeChildWindow(window);
    }
    // No member is used after this call, which may end the controller's life.
    window->close();
}

void ZendeskTicketController::interfaceThemeDidChange() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    if (isViewLoaded() && view()->layer() != nullptr) {
        view()->layer()->setBackgroundColor(theme.toolbarBackground().qColor());
        view()->setNeedsDisplay();
    }
    if (m_bottomBar != nullptr && m_bottomBar->layer() != nullptr) {
        m_bottomBar->layer()->setBackgroundColor(theme.sheetFooterColor().qColor());
        m_bottomBar->setNeedsDisplay();
    }
    // The window layer's labels keep the colour they are given: the texts
    // take the theme's, as the system's label colour follows the appearance.
    for (plat::NSTextField* label : {m_titleLabel, m_emailLabel, m_nameLabel, m_descriptionLabel}) {
        if (label != nullptr) {
            label->setTextColor(theme.labelColor());
        }
    }
    if (m_textView != nullptr) {
        m_textView->setTextColor(theme.labelColor());
        m_textView->setBackgroundColor(theme.isLightTheme()
                                           ? plat::NSColor::whiteColor()
                                           : plat::NSColor::colorWithCalibratedWhite(0.17, 1.0));
    }
    // Cells get their text colour in viewForTableColumn, so a reload is what brings the new theme
    // to them.
    if (m_attachmentsTable != nullptr) {
        m_attachmentsTable->reloadData();
    }
}

long ZendeskTicketController::numberOfRowsInTableView(plat::NSTableView*) {
    return long(m_model->attachments().size());
}

plat::NSView* ZendeskTicketController::viewForTableColumn(plat::NSTableView* tableView,
                                                          const std::string&, long row) {
    // A copy, so the reference taken below stays valid even if the model's list changes during
    // this call.
    std::vector<ZendeskTicketAttachment> attachments = m_model->attachments();
    if (row < 0 || size_t(row) >= attachments.size()) {
        return nullptr;
    }
    auto* cell = dynamic_cast<ZendeskAttachmentCell*>(
        tableView->makeViewWithIdentifier(ZendeskAttachmentCell::reuseIdentifier));
    if (cell == nullptr) {
        cell = new ZendeskAttachmentCell(
            plat::NSMakeRect(0, 0, tableView->bounds().size.width, tableView->rowHeight()));
    }
    const ZendeskTicketAttachment& attachment = attachments[size_t(row)];
    // A reused cell still carries its former file and colour, so both are set for new and reused
    // cells alike.
    cell->fill(attachment.file, attachment.icon, this);
    cell->fileNameLabel()->setTextColor(AppPreferences::shared().currentTheme().labelColor());
    return cell;
}

}  // namespace app
