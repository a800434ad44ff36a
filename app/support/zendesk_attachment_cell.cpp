/*
 * Builds one attachment row: an icon at the left, a label in the middle and a borderless cross
 * button at the right. The constructor creates the three controls once and hands them to the view
 * tree; fill then overwrites their contents, so a reused cell shows nothing of its former file.
 * The label text comes from labelText, which accepts a path or a file: URL and asks the file
 * system for the size. Each change of frame size goes through layoutControls, which places the
 * controls anew.
 */
#include "app/support/zendesk_attachment_cell.h"

#include <sys/stat.h>

#include <QImage>
#include <QPainter>
#include <QUrl>
#include <cmath>

#include "appkit/ns_formatters.h"

namespace app {

namespace {

constexpr double kIconSize = 16;
constexpr double kButtonSize = 20;
constexpr double kLabelGap = 5;
constexpr double kLabelHeight = 17;

// A host path for a path or a file: URL.
std::string PathOf(const std::string& file) {
    if (file.rfind("file:", 0) == 0) {
        return QUrl(QString::fromStdString(file)).toLocalFile().toStdString();
    }
    return file;
}

// The cross as a template image: its shape in the label colour of the
// appearance it is drawn in, no bezel.
class RemoveAttachmentButton : public plat::NSButton {
public:
    RemoveAttachmentButton() : plat::NSButton(plat::NSMakeRect(0, 0, kButtonSize, kButtonSize)) {
        setButtonType(plat::NSButtonType::momentaryPushIn);
        setBezelStyle(plat::NSBezelStyle::shadowlessSquare);
        setBordered(false);
        setTitle("");
        setAccessibilityLabel("Remove");
        m_image = plat::NSImage::imageNamed("ico_cross_black");
    }

    void drawRect(plat::NSRect) override {
        QPainter* painter = currentPainter();
        if (painter == nullptr || !m_image) {
            return;
        }
        QImage tinted = m_image->qImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter tint(&tinted);
            // SourceIn keeps the icon's alpha and replaces its colour, so filling the whole
            // rectangle paints just the shape. The inner block ends this painter before the image
            // is drawn with the other one.
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            QColor colour =
                effectiveAppearance().isDark() ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
            if (isHighlighted()) {
                colour.setAlpha(128);
            }
            tint.fillRect(tinted.rect(), colour);
        }
        plat::NSSize size = m_image->size();
        plat::NSRect b = bounds();
        // Centres the image at its own size: a 12 by 12 icon in the 20 by 20 button starts at 4,
        // 4.
        QRectF target((b.size.width - size.width) / 2, (b.size.height - size.height) / 2,
                      size.width, size.height);
        painter->drawImage(target, tinted);
    }

private:
    std::shared_ptr<plat::NSImage> m_image;
};

}  // namespace

ZendeskAttachmentCell::ZendeskAttachmentCell(plat::NSRect frame) : plat::NSTableCellView(frame) {
    setIdentifier(reuseIdentifier);
    m_fileIcon = new plat::NSImageView(plat::NSMakeRect(0, 0, kIconSize, kIconSize));
    m_fileIcon->setIdentifier("fileIcon");
    addSubview(m_fileIcon);
    m_fileNameLabel = plat::NSTextField::labelWithString("").release();
    m_fileNameLabel->setIdentifier("fileNameLabel");
    m_fileNameLabel->setEditable(false);
    m_fileNameLabel->setDrawsBackground(false);
    m_fileNameLabel->setBordered(false);
    addSubview(m_fileNameLabel);
    m_removeAttachmentButton = new RemoveAttachmentButton;
    m_removeAttachmentButton->setIdentifier("removeAttachmentButton");
    addSubview(m_removeAttachmentButton);
    setImageView(m_fileIcon);
    setTextField(m_fileNameLabel);
    layoutControls();
}

ZendeskAttachmentCell::~ZendeskAttachmentCell() = default;

std::string ZendeskAttachmentCell::labelText(const std::string& file) {
    std::string path = PathOf(file);
    std::string name = path;
    // Trailing slashes go first, or a folder would end up with an empty name: "/tmp/logs/" becomes
    // "logs". The size check keeps "/" itself whole.
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    if (size_t slash = name.find_last_of('/'); slash != std::string::npos && name.size() > 1) {
        name = name.substr(slash + 1);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return name;
    }
    return name + " (" +
           plat::NSByteCountFormatter::stringFromByteCount(
               int64_t(st.st_size), plat::NSByteCountFormatter::CountStyle::File) +
           ")";
}

void ZendeskAttachmentCell::fill(const std::string& file, std::shared_ptr<plat::NSImage> icon,
                                 plat::NSObject* target) {
    m_fileNameLabel->setStringValue(labelText(file));
    m_fileIcon->setImage(std::move(icon));
    m_removeAttachmentButton->setTarget(target);
    m_removeAttachmentButton->setAction("onRemoveAttachmentPressed:");
}

void ZendeskAttachmentCell::setFrameSize(plat::NSSize size) {
    plat::NSTableCellView::setFrameSize(size);
    layoutControls();
}

void ZendeskAttachmentCell::layoutControls() {
    // A resize can ask for a layout only once the controls exist.
    if (m_fileIcon == nullptr) {
        return;
    }
    plat::NSRect b = bounds();
    double mid = b.size.height / 2;
    m_fileIcon->setFrame(
        plat::NSMakeRect(0, std::round(mid - kIconSize / 2), kIconSize, kIconSize));
    m_removeAttachmentButton->setFrame(plat::NSMakeRect(
        b.size.width - kButtonSize, std::round(mid - kButtonSize / 2), kButtonSize, kButtonSize));
    // The label fills what the other two leave: in a cell 200 wide it starts at 21 and is 159
    // wide, ending where the button begins. Below a width of 41 the difference turns negative and
    // is held at 0.
    double labelX = kIconSize + kLabelGap;
    m_fileNameLabel->setFrame(plat::NSMakeRect(labelX, std::round(mid - kLabelHeight / 2),
                                               std::max(0.0, b.size.width - kButtonSize - labelX),
                                               kLabelHeight));
}

}  // namespace app
