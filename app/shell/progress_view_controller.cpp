/*
 * Picks the screen's wording once from the operation kind, then mirrors a progress object into a
 * bar. The constructor publishes the texts and colours as keys the layout can read and starts the
 * observation, which may report before any view exists. showFraction therefore stores every value
 * in m_fraction, and viewDidLoad applies the stored one to the bar. Theme updates change only the
 * colours and the background.
 */
#include "app/shell/progress_view_controller.h"

#include <QString>
#include "app/shell/screen_background.h"

#include "appkit/ns_bundle.h"
#include "appkit/ns_progress_indicator.h"

namespace app {
namespace {

using Kind = LkOperation::Kind;

struct Texts {
    std::string header1;
    std::string stage;
    bool showWarning;
};

// A kind without a case gets empty texts and no warning; of the four handled here, resizing and
// the layout repair show the warning.
Texts TextsFor(const LkOperation& operation) {
    switch (operation.kind) {
        case Kind::resize:
            return {plat::NSLocalizedString("Resizing Volumes"),
                    plat::NSLocalizedString("Resizing volumes, this may take a while…"), true};
        case Kind::fixLayout:
            return {plat::NSLocalizedString("Repairing Boot Camp Configuration…"),
                    plat::NSLocalizedString("Repairing Boot Camp Configuration… This may take a "
                                            "while, please wait…"),
                    true};
        case Kind::createRecoveryDisk: {
            // The name goes in as an argument, never as part of the format;
            // a table without the key still names the target.
            QString format =
                QString::fromStdString(plat::NSLocalizedString("CreatingRecoveryDiskOn"));
            // arg() needs a %1 to replace, and a missing key comes back as the key itself, which
            // has none. With the fallback, a disk named USB reads: Creating bootable media on
            // “USB”…
            if (!format.contains(QStringLiteral("%1"))) {
                format = QStringLiteral("Creating bootable media on “%1”…");
            }
            const QString stage = format.arg(QString::fromStdString(operation.visibleName));
            return {plat::NSLocalizedString("Creating Bootable Media"), stage.toStdString(), false};
        }
        case Kind::setDiskBootable:
            return {plat::NSLocalizedString("Preparing Bootable Media"), std::string(), false};
    }
    return {};
}

QVariant Text(const std::string& s) {
    return QVariant(QString::fromStdString(s));
}

}  // namespace

ProgressViewController::ProgressViewController(LkOperation operation, plat::NSProgress* progress)
    : plat::NSViewController("ProgressViewController"),
      m_operation(std::move(operation)),
      m_progress(progress) {
    // Reads the member, because the parameter has already been moved from.
    Texts texts = TextsFor(m_operation);
    m_header1String = std::move(texts.header1);
    m_stageString = std::move(texts.stage);
    m_showWarning = texts.showWarning;
    defineOutlet("progressBar", &m_progressBar);
    defineKey("header1String", [this] { return Text(m_header1String); });
    defineKey("header2String", [this] { return Text(m_header2String); });
    defineKey("stageString", [this] { return Text(m_stageString); });
    defineKey("showWarning", [this] { return QVariant(m_showWarning); });
    // The opposite of showWarning, from the same flag; the flag is set only in this constructor,
    // so neither key needs a change notice.
    defineKey("hideWarning", [this] { return QVariant(!m_showWarning); });
    defineKey("warningColor", [this] { return QVariant::fromValue(m_warningColor); });
    defineKey("headerColor", [this] { return QVariant::fromValue(m_headerColor); });
    if (m_progress != nullptr) {
        // The initial option reports the current fraction at once, so an operation already under
        // way does not start at zero.
        m_progress->addObserver(this, "fractionCompleted", plat::NSKeyValueObservingOptionInitial,
                                nullptr);
    }
}

// The observation ends with either side, so a progress object replaced
// while this screen is still shown is never read afterwards.
ProgressViewController::~ProgressViewController() = default;

void ProgressViewController::viewDidLoad() {
    if (m_progressBar != nullptr) {
        // A determinate bar from 0 to 100 has to be set up before the stored fraction is shown:
        // 0.42 becomes 42.
        m_progressBar->setIndeterminate(false);
        m_progressBar->setMinValue(0);
        m_progressBar->setMaxValue(100);
    }
    showFraction(m_fraction);
}

void ProgressViewController::observeValueForKeyPath(const std::string& keyPath,
                                                    plat::NSObject* object,
                                                    const plat::NSKeyValueChange& change,
                                                    void* context) {
    if (keyPath == "fractionCompleted") {
        if (auto* progress = dynamic_cast<plat::NSProgress*>(object)) {
            showFraction(progress->fractionCompleted());
        }
        // The key is handled here even if the object is no progress object, so the base class sees
        // only other keys.
        return;
    }
    plat::NSViewController::observeValueForKeyPath(keyPath, object, change, context);
}

void ProgressViewController::showFraction(double fraction) {
    m_fraction = fraction;
    if (m_progressBar != nullptr) {
        // The bar is kept inside its range; the units may run past 100.
        m_progressBar->setDoubleValue(fraction * 100.0);
    }
}

void ProgressViewController::viewDidAppear() {
    if (m_progressBar != nullptr) {
        m_progressBar->startAnimation(this);
    }
}

void ProgressViewController::setWarningColor(const plat::NSColor& color) {
    // Assigning inside changeValueForKey lets whatever observes the key see the new colour; a bare
    // assignment would leave it with the old one.
    changeValueForKey("warningColor", [&] { m_warningColor = color; });
}

void ProgressViewController::setHeaderColor(const plat::NSColor& color) {
    changeValueForKey("headerColor", [&] { m_headerColor = color; });
}

void ProgressViewController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    setWarningColor(theme.labelColor());
    setHeaderColor(theme.subCaptionColor());
}

}  // namespace app
