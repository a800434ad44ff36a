// A program laid out as a bundle with a strings catalogue: prints the linked
// text its template makes, one run a line ("text" or "text|link").
#include <QGuiApplication>
#include <cstdio>

#include "app/ui/linked_text.h"
#include "appkit/ns_bundle.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication qt(argc, argv);
    const std::string templateText =
        plat::NSLocalizedString("Learn more about PRODUCT_NAME") + ": PRODUCT_NAME needs HERE.";
    plat::NSMutableAttributedString text = app::makeLinkedText(
        templateText, {{"HERE", {"PRODUCT_NAME help", "https://example.com/help"}}},
        plat::NSColor::blackColor());
    text.enumerateAttributes(
        plat::NSMakeRange(0, text.length()), [&](const plat::NSAttributes& a, plat::NSRange r) {
            QString run = text.string().mid(qsizetype(r.location), qsizetype(r.length));
            if (a.contains(plat::NSLinkAttributeName))
                run += "|" + a.value(plat::NSLinkAttributeName).toUrl().toString();
            std::printf("%s\n", run.toUtf8().constData());
        });
    return 0;
}
