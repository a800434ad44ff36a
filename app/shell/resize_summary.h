// The summary the Result screen shows after a resize: a title, then one
// line per volume saying by how much it shrank or grew and its new size,
// the grown volume's values highlighted.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "app/lk_disk.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"

namespace app {

// One line of the summary: the template with VOL_NAME, DELTA and VOL_SIZE
// replaced in one pass over it, so that a value is never read as a
// placeholder or a bracket. With `highlightBrackets` each bracketed part of
// the template ("[DELTA]", on one line) loses its brackets and the range
// its text then takes (UTF-16 units of `text`) is listed.
struct ResizeSummaryLine {
    QString text;
    std::vector<plat::NSRange> highlights;
};
ResizeSummaryLine fillResizeSummaryTemplate(const QString& templateText, const QString& volumeName,
                                            const QString& delta, const QString& volumeSize,
                                            bool highlightBrackets);

// The summary of a resize of `disk` by `delta` bytes added to its macOS
// side (the disk as it was before the resize), coloured for `theme`.
plat::NSMutableAttributedString resizeSummary(const LkDisk& disk, int64_t delta,
                                              const InterfaceTheme& theme);

plat::NSColor resizeSummaryTextColor(const InterfaceTheme& theme);
plat::NSColor resizeSummaryHighlightColor();

// Gives every paragraph of `text` centred alignment, keeping the rest of
// its paragraph style.
void centreText(plat::NSMutableAttributedString& text);

}  // namespace app
