/*
 * Builds one attributed string in two passes: the product name is replaced in the plain text, then
 * placeholders are swapped for link runs in the attributed result.
 */
#include "app/ui/linked_text.h"

#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"

namespace app {

plat::NSMutableAttributedString makeLinkedText(const std::string& templateText,
                                               const std::map<std::string, AttributedLink>& links,
                                               const plat::NSColor& textColor) {
    const QFont font = plat::NSFontSystemFontOfSize(
        plat::NSFontSystemFontSizeForControlSize(plat::NSControlSize::regular));
    plat::NSParagraphStyle style = plat::NSParagraphStyle::defaultParagraphStyle();
    style.paragraphSpacingBefore = 5;
    const plat::NSAttributes base{
        {plat::NSFontAttributeName, font},
        {plat::NSForegroundColorAttributeName, QVariant::fromValue(textColor)},
        {plat::NSParagraphStyleAttributeName, QVariant::fromValue(style)}};

    // The name goes in before the links, so a link's own text keeps any
    // PRODUCT_NAME it holds.
    QString text = QString::fromStdString(templateText);
    text.replace(QStringLiteral("PRODUCT_NAME"),
                 QString::fromStdString(plat::NSLocalizedString("ProductName")));
    plat::NSMutableAttributedString result(plat::NSAttributedString(text, base));

    // The map yields placeholders in key order, and each search covers the text as already
    // changed, so a later key can match inside an earlier link's text.
    for (const auto& [placeholder, link] : links) {
        // An empty string is found at position 0 and would insert its link there.
        if (placeholder.empty())
            continue;
        qsizetype at = result.string().indexOf(QString::fromStdString(placeholder));
        if (at < 0)
            continue;
        plat::NSAttributedString replacement(
            QString::fromStdString(link.text),
            {{plat::NSFontAttributeName, font},
             {plat::NSLinkAttributeName, QUrl(QString::fromStdString(link.link))}});
        // Position and length count UTF-16 units, hence the QString size; "é" is two bytes in
        // UTF-8 but one unit here.
        result.replaceCharactersInRange(
            plat::NSMakeRange(plat::NSUInteger(at), QString::fromStdString(placeholder).size()),
            replacement);
    }
    return result;
}

}  // namespace app
