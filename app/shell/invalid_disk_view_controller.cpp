/*
 * Explains a disk whose layout is bad and offers the ways on from there. The disk list and the
 * selected index are the central state: the chooser, the "disk" key and the repair all read them
 * through disk(). Choosing another disk goes through setSelectedDiskIndex, which either stays here
 * or replaces the window's content with the resize screen. Repair and support are handed to the
 * main window controller. Once the view has loaded, theme changes arrive in interfaceThemeUpdated,
 * which builds the explanation anew.
 */
#include "app/shell/invalid_disk_view_controller.h"

#include <QUrl>
#include <set>

#include "app/service/support_links.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/resize_view_controller.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"

namespace app {

namespace {

// Disks of one model share their name: the whole disk's BSD name tells
// them apart.
std::string chooserTitle(const LkDisk* disk) {
    if (disk == nullptr)
        return {};
    // The left name is used only when the disk name is absent; one that is present but empty does
    // not fall back. With the name "Data" and BSD name "disk0" the title is "Data (disk0)", with
    // no name just "disk0", and with neither it is empty.
    std::string title = disk->diskName().value_or(disk->leftName().value_or(std::string()));
    if (const LkText& bsd = disk->diskBSDName(); bsd && !bsd->empty())
        title += title.empty() ? *bsd : " (" + *bsd + ")";
    return title;
}

}  // namespace

std::string invalidLayoutArticleURL() {
    // The site is a setting; the article's path is not.
    std::string site = knowledgeBaseSite();
    // Only an empty setting gets the built-in site. The path brings its own leading slash, so the
    // site is expected without a trailing one.
    if (site.empty())
        site = "https://kb.veridan-software.com";
    return site + "/article/5806";
}

plat::NSAttributedString invalidLayoutText(const InterfaceTheme& theme,
                                           const std::string& templateText) {
    const QFont font = plat::NSFontSystemFontOfSize(
        plat::NSFontSystemFontSizeForControlSize(plat::NSControlSize::small));
    plat::NSParagraphStyle style = plat::NSParagraphStyle::defaultParagraphStyle();
    style.paragraphSpacingBefore = 5;
    const plat::NSAttributes attributes{
        {plat::NSFontAttributeName, font},
        {plat::NSForegroundColorAttributeName, QVariant::fromValue(theme.subCaptionColor())},
        {plat::NSParagraphStyleAttributeName, QVariant::fromValue(style)}};
    plat::NSMutableAttributedString result(
        plat::NSAttributedString(QString::fromStdString(templateText), attributes));
    const QString placeholder = QStringLiteral("LEARN_MORE");
    // Only the first placeholder counts, and -1 means none. In "See LEARN_MORE" it is found at 4,
    // and the 10 characters from there give way to the link, while the text before keeps its
    // attributes.
    const qsizetype at = result.string().indexOf(placeholder);
    if (at >= 0) {
        // The link's words carry only the font: the view draws links in
        // its own link colour.
        plat::NSAttributedString link(
            QString::fromStdString(plat::NSLocalizedString("Learn more\u2026")),
            {{plat::NSFontAttributeName, font},
             {plat::NSLinkAttributeName, QUrl(QString::fromStdString(invalidLayoutArticleURL()))}});
        result.replaceCharactersInRange(plat::NSMakeRange(plat::NSUInteger(at), placeholder.size()),
                                        link);
    }
    return result;
}

// The index is stored unchecked, since disk() does the range test at each use. It is set directly
// and not through setSelectedDiskIndex, so creating the controller never opens the resize screen.
InvalidDiskViewController::InvalidDiskViewController(LkDiskList disks, size_t selectedIndex)
    : plat::NSViewController(),
      m_disks(std::move(disks)),
      m_supportAvailable(AppPreferences::isSupportAvailable()),
      m_selectedDiskIndex(long(selectedIndex)) {
    defineKey("textColor", [this] { return QVariant::fromValue(m_textColor); });
    // Names keep the order of m_disks, and a null disk still yields an empty entry, so a position
    // in this list is also a valid selectedDiskIndex.
    defineKey("disks", [this] {
        QStringList names;
        for (const auto& d : m_disks)
            names << QString::fromStdString(chooserTitle(d.get()));
        return QVariant(names);
    });
    defineKey("supportAvailable", [this] { return QVariant(m_supportAvailable); });
    // The layout hides the button by this one.
    defineKey("supportHidden", [this] { return QVariant(!m_supportAvailable); });
    // Writing this key runs the full setter, so a choice made through it can change the screen as
    // well as the index.
    defineKey(
        "selectedDiskIndex", [this] { return QVariant(qlonglong(m_selectedDiskIndex)); },
        [this](const QVariant& v) { setSelectedDiskIndex(long(v.toLongLong())); });
    // The disk shown, as the chooser names it.
    defineKey("disk",
              [this] { return QVariant(QString::fromStdString(chooserTitle(disk().get()))); });
    defineAction("repairPressed:", [this](plat::NSObject* sender) { repairPressed(sender); });
    defineAction("quitPressed:", [this](plat::NSObject* sender) { quitPressed(sender); });
    defineAction("supportPressed:", [this](plat::NSObject* sender) { supportPressed(sender); });
    defineOutlet("backgroundView", &m_backgroundView);
    defineOutlet("referenceTextView", &m_referenceTextView);
    defineOutlet("diskPopUp", &m_diskPopUp);
}

InvalidDiskViewController::~InvalidDiskViewController() {
    // The flag is set only in viewDidLoad; a controller whose view never loaded has nothing to
    // remove.
    if (m_observing)
        AppPreferences::shared().removeThemeUpdateObserver(this);
}

std::string InvalidDiskViewController::nibName() const {
    return "InvalidDiskViewController";
}

std::set<std::string> InvalidDiskViewController::keyPathsForValuesAffectingValueForKey(
    const std::string& key) {
    // "disk" has no storage of its own but is worked out from the index. Declaring the dependency
    // makes an index change count as a change of "disk" too; without it the shown name would go
    // stale.
    if (key == "disk")
        return {"selectedDiskIndex"};
    return plat::NSViewController::keyPathsForValuesAffectingValueForKey(key);
}

std::shared_ptr<LkDisk> InvalidDiskViewController::disk() const {
    // With two disks, 0 and 1 give a disk, while -1 and 2 give null.
    if (m_selectedDiskIndex < 0 || size_t(m_selectedDiskIndex) >= m_disks.size())
        return nullptr;
    return m_disks[size_t(m_selectedDiskIndex)];
}

void InvalidDiskViewController::setSelectedDiskIndex(long index) {
    // The index is stored and announced before the layout is looked at, because disk() reads the
    // new value.
    changeValueForKey("selectedDiskIndex", [&] { m_selectedDiskIndex = index; });
    std::shared_ptr<LkDisk> chosen = disk();
    if (!chosen || chosen->hasBadLayout())
        return;
    // A non-null disk has already proved the index to be in range, so the cast cannot wrap.
    mainWindowController().showContent(
        std::make_shared<ResizeViewController>(m_disks, size_t(m_selectedDiskIndex)));
}

void InvalidDiskViewController::viewDidLoad() {
    plat::NSViewController::viewDidLoad();
    if (m_referenceTextView != nullptr)
        m_referenceTextView->setLinkColor(plat::NSColor::linkColor());
    fillDiskChooser();
    m_observing = true;
    AppPreferences::shared().addThemeUpdateObserver(this);
}

void InvalidDiskViewController::fillDiskChooser() {
    if (m_diskPopUp == nullptr)
        return;
    // Clearing first lets the chooser be refilled without doubled entries. Item positions must
    // match m_disks for the selection below. In AppKit, adding a title that already exists removes
    // the earlier item, so the BSD name in each title also keeps those positions right.
    m_diskPopUp->removeAllItems();
    for (const auto& d : m_disks)
        m_diskPopUp->addItemWithTitle(chooserTitle(d.get()));
    m_diskPopUp->selectItemAtIndex(m_selectedDiskIndex);
}

void InvalidDiskViewController::repairPressed(plat::NSObject*) {
    // Does nothing when the index points at no disk, so fixLayout is never given a null one.
    if (std::shared_ptr<LkDisk> shown = disk())
        mainWindowController().startOperation(LkOperation::fixLayout(shown));
}

void InvalidDiskViewController::quitPressed(plat::NSObject* sender) {
    NSApp->terminate(sender);
}

void InvalidDiskViewController::supportPressed(plat::NSObject*) {
    mainWindowController().support();
}

plat::NSAttributedString InvalidDiskViewController::invalidLayoutText(
    const InterfaceTheme& theme) const {
    // The qualified name reaches the free function; unqualified, the one-argument member would
    // hide it. The English text is itself the lookup key, so an edit here must be matched in the
    // translations, which need to keep LEARN_MORE to get a link.
    return app::invalidLayoutText(
        theme, plat::NSLocalizedString(
                   "About Invalid Boot Camp Configuration\nIn Invalid Boot Camp configuration GPT "
                   "and MBR partition tables are not synchronized with each other. Usually, this "
                   "type of problem occurs when additional service partition has been created "
                   "during Windows installation. LEARN_MORE"));
}

void InvalidDiskViewController::setTextColor(const plat::NSColor& color) {
    changeValueForKey("textColor", [&] { m_textColor = color; });
}

void InvalidDiskViewController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    if (m_backgroundView != nullptr) {
        m_backgroundView->setBackgroundColor(theme.backgroundColor());
        m_backgroundView->setCustomFontSmoothingBackgroundColor(
            theme.fontSmoothingBackgroundColor());
    }
    setTextColor(theme.subCaptionColor());
    if (m_referenceTextView != nullptr)
        m_referenceTextView->setAttributedString(invalidLayoutText(theme));
}

}  // namespace app
