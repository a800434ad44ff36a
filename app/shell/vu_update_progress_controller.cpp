/*
 * Shows one progress object in a sheet and routes the sheet's two buttons. setProgressReporter()
 * keeps the reporter alive and passes its progress to setProgress(), which moves the observations
 * over; each observed change then returns through observeValueForKeyPath() and mostly ends in
 * showProgress(), which redraws all fields. Progress and actions may be set before the window is
 * loaded, since windowDidLoad() applies both. The progress is held as a plain pointer, so
 * observations must be removed while its reporter still lives.
 */
#include "app/shell/vu_update_progress_controller.h"

#include "appkit/ns_bundle.h"
#include "appkit/ns_formatters.h"

namespace app {

namespace {

// The progress keys the sheet shows.
constexpr const char* kShownKeys[] = {"completedUnitCount",
                                      "totalUnitCount",
                                      "indeterminate",
                                      "localizedDescription",
                                      "localizedAdditionalDescription",
                                      "cancellable"};

std::string ByteText(int64_t bytes) {
    return plat::NSByteCountFormatter::stringFromByteCount(
        bytes, plat::NSByteCountFormatter::CountStyle::File);
}

}  // namespace

// The outlets are registered by address and may still be null, hence the null tests before each
// use. The keys have getters alone, so a change shows up outside only when the code announces it
// by key.
VUUpdateProgressController::VUUpdateProgressController()
    : GenericSheet("VUUpdateProgressController") {
    defineOutlet("primaryActionButton", &m_primaryButton);
    defineOutlet("secondaryActionButton", &m_secondaryButton);
    defineOutlet("statusTextField", &m_statusField);
    defineOutlet("informationTextField", &m_informationField);
    defineOutlet("progressIndicator", &m_indicator);
    defineKey("progress", [this] { return plat::NSObjectToVariant(m_progress); });
    defineKey("cancellable", [this] { return QVariant(cancellable()); });
    defineKey("hasPrimaryAction", [this] { return QVariant(m_primaryAction.has_value()); });
    defineKey("statusText", [this] { return QVariant(QString::fromStdString(statusText())); });
    defineKey("informationText",
              [this] { return QVariant(QString::fromStdString(informationText())); });
    defineAction("performPrimaryAction:",
                 [this](plat::NSObject* sender) { performPrimaryAction(sender); });
    defineAction("cancelOperation:", [this](plat::NSObject* sender) { cancelOperation(sender); });
}

// m_reporter is destroyed after this body, so the progress it owns is still valid while the
// observations are removed.
VUUpdateProgressController::~VUUpdateProgressController() {
    if (m_progress != nullptr) {
        for (const char* key : kShownKeys) {
            m_progress->removeObserver(this, key);
        }
    }
}

void VUUpdateProgressController::windowDidLoad() {
    GenericSheet::windowDidLoad();
    applyActionTitles();
    showProgress();
}

void VUUpdateProgressController::setProgressReporter(
    std::shared_ptr<plat::NSProgressReporting> reporter) {
    // The fields keep what they show when the reporter goes: nothing
    // clears them.
    plat::NSProgress* progress = reporter ? reporter->progress() : nullptr;
    // Held in a local because setProgress() still has to remove observers from the old progress,
    // which may belong to this reporter.
    auto previous = std::move(m_reporter);
    m_reporter = std::move(reporter);
    setProgress(progress);
    // The old reporter (and its progress) may end here, after the
    // observations of it did.
    previous.reset();
}

void VUUpdateProgressController::setProgress(plat::NSProgress* progress) {
    // Besides saving work, this keeps the same progress from being observed twice.
    if (progress == m_progress) {
        return;
    }
    willChangeValueForKey("progress");
    // cancellable() is computed from m_progress, so replacing the progress can change it too; both
    // keys are announced around the assignment.
    willChangeValueForKey("cancellable");
    if (m_progress != nullptr) {
        for (const char* key : kShownKeys) {
            m_progress->removeObserver(this, key);
        }
    }
    m_progress = progress;
    if (m_progress != nullptr) {
        for (const char* key : kShownKeys) {
            m_progress->addObserver(this, key, 0, nullptr);
        }
    }
    didChangeValueForKey("cancellable");
    didChangeValueForKey("progress");
    showProgress();
}

void VUUpdateProgressController::observeValueForKeyPath(const std::string& keyPath,
                                                        plat::NSObject* object,
                                                        const plat::NSKeyValueChange& change,
                                                        void* context) {
    if (object != m_progress || m_progress == nullptr) {
        GenericSheet::observeValueForKeyPath(keyPath, object, change, context);
        return;
    }
    if (keyPath == "cancellable") {
        // The value has already changed inside the progress; the empty block just announces this
        // object's own key. No field shows it, so nothing is redrawn.
        changeValueForKey("cancellable", [] {});
        return;
    }
    showProgress();
}

void VUUpdateProgressController::showProgress() {
    // The fields do not exist yet; windowDidLoad() calls this again.
    if (!isWindowLoaded()) {
        return;
    }
    if (m_indicator != nullptr) {
        m_indicator->setHidden(m_progress == nullptr);
    }
    // Without a progress just the indicator is hidden, and both texts stay, so a last message
    // remains readable.
    if (m_progress == nullptr) {
        return;
    }
    if (m_indicator != nullptr) {
        bool indeterminate = m_progress->isIndeterminate();
        m_indicator->setIndeterminate(indeterminate);
        m_indicator->setMinValue(0);
        // Matches fractionCompleted(), which runs from 0 to 1 whatever the units are: 30 of 100
        // units sets the bar to 0.3.
        m_indicator->setMaxValue(1);
        if (indeterminate) {
            m_indicator->startAnimation(nullptr);
        } else {
            m_indicator->stopAnimation(nullptr);
            m_indicator->setDoubleValue(m_progress->fractionCompleted());
        }
    }
    // A progress without a description leaves the status text as it was, while the information
    // text below is rewritten each time, if need be to empty.
    if (m_statusField != nullptr && m_progress->hasLocalizedDescription()) {
        m_statusField->setStringValue(m_progress->localizedDescription());
    }
    if (m_informationField != nullptr) {
        std::string detail;
        // An additional description that is set wins over the byte counts, even when it is an
        // empty string.
        if (const auto& additional = m_progress->localizedAdditionalDescription()) {
            detail = *additional;
        } else if (m_progress->kind() == plat::NSProgressKindFile) {
            const int64_t done = m_progress->completedUnitCount();
            const int64_t total = m_progress->totalUnitCount();
            // With an unknown length the total is -1: 300000 bytes done shows that amount alone,
            // and 0 done shows nothing.
            if (total > 0) {
                // "1.2 MB of 4.5 MB"
                detail = ByteText(std::max<int64_t>(done, 0)) + " " +
                         plat::NSLocalizedString("of") + " " + ByteText(total);
            } else if (done > 0) {
                detail = ByteText(done);
            }
        }
        m_informationField->setStringValue(detail);
    }
}

void VUUpdateProgressController::setPrimaryAction(std::optional<Action> action) {
    // The assignment runs inside the block so that observers of hasPrimaryAction are told before
    // and after it.
    changeValueForKey("hasPrimaryAction", [&] { m_primaryAction = std::move(action); });
    applyActionTitles();
}

void VUUpdateProgressController::setSecondaryAction(std::optional<Action> action) {
    m_secondaryAction = std::move(action);
    applyActionTitles();
}

// Does nothing for buttons that are not loaded yet. Clearing an action brings its default title
// back.
void VUUpdateProgressController::applyActionTitles() {
    if (m_primaryButton != nullptr) {
        m_primaryButton->setTitle(m_primaryAction ? m_primaryAction->title
                                                  : plat::NSLocalizedString("Install"));
    }
    if (m_secondaryButton != nullptr) {
        m_secondaryButton->setTitle(m_secondaryAction ? m_secondaryAction->title
                                                      : plat::NSLocalizedString("Cancel"));
    }
}

// The text has no copy of its own: the field is the store, so before the window is loaded the
// answer is empty.
std::string VUUpdateProgressController::statusText() const {
    return isWindowLoaded() && m_statusField != nullptr ? m_statusField->stringValue()
                                                        : std::string();
}

// A text set before the window is loaded is dropped. One set while a progress with a description
// is followed lasts until the next redraw.
void VUUpdateProgressController::setStatusText(const std::string& text) {
    if (isWindowLoaded() && m_statusField != nullptr) {
        changeValueForKey("statusText", [&] { m_statusField->setStringValue(text); });
    }
}

std::string VUUpdateProgressController::informationText() const {
    return isWindowLoaded() && m_informationField != nullptr ? m_informationField->stringValue()
                                                             : std::string();
}

void VUUpdateProgressController::setInformationText(const std::string& text) {
    if (isWindowLoaded() && m_informationField != nullptr) {
        // The next redraw replaces this text whenever a progress is set, as showProgress() then
        // always writes the field.
        changeValueForKey("informationText", [&] { m_informationField->setStringValue(text); });
    }
}

void VUUpdateProgressController::performPrimaryAction(plat::NSObject*) {
    // An action may carry a title without a block; the button then does nothing.
    if (m_primaryAction && m_primaryAction->block) {
        // A copy: the block may replace the action.
        auto block = m_primaryAction->block;
        block();
    }
}

// The first match decides: a progress is cancelled, else the secondary action runs, else the sheet
// closes. Cancelling a progress leaves the sheet open, and the secondary action is not run.
void VUUpdateProgressController::cancelOperation(plat::NSObject*) {
    if (m_progress != nullptr) {
        m_progress->cancel();
        return;
    }
    // A secondary action without a block still ends the call here, so the sheet is not closed.
    if (m_secondaryAction) {
        if (m_secondaryAction->block) {
            auto block = m_secondaryAction->block;
            block();
        }
        return;
    }
    if (isWindowLoaded() && window()->isSheet()) {
        closeWithResponse(plat::NSModalResponseCancel);
    }
}

bool VUUpdateProgressController::cancellable() const {
    // True without a progress, because cancelOperation() then still has the secondary action or
    // the closing of the sheet to perform.
    return m_progress == nullptr || m_progress->isCancellable();
}

}  // namespace app
