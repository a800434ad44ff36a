// The dragging pasteboard, as far as file drops need it: the file URLs a
// drag carries ("file:///..." texts), which a drop handler may read and
// replace before the drop is carried out.
#pragma once

#include <string>
#include <vector>

#include "appkit/ns_geometry.h"

namespace plat {

class NSPasteboard {
public:
    NSPasteboard() = default;
    explicit NSPasteboard(std::vector<std::string> fileURLs) : m_fileURLs(std::move(fileURLs)) {}

    // The file URLs on the pasteboard, in order; other items are left out.
    std::vector<std::string> readFileURLs() const;
    void clearContents();
    // Appends the file URLs; texts that are not file URLs are left out.
    // Answers whether anything was written.
    bool writeFileURLs(const std::vector<std::string>& fileURLs);
    // Bumped by every clear and write, so a reader can tell it changed.
    int changeCount() const { return m_changeCount; }

private:
    std::vector<std::string> m_fileURLs;
    int m_changeCount = 0;
};

// One drop in progress: its pasteboard and where it happens (in the
// coordinates of the view it is dropped on).
class NSDraggingInfo {
public:
    NSDraggingInfo(NSPasteboard pasteboard, NSPoint location)
        : m_pasteboard(std::move(pasteboard)), m_location(location) {}

    NSPasteboard& draggingPasteboard() { return m_pasteboard; }
    const NSPasteboard& draggingPasteboard() const { return m_pasteboard; }
    NSPoint draggingLocation() const { return m_location; }

private:
    NSPasteboard m_pasteboard;
    NSPoint m_location;
};

// Whether the text is a file URL ("file:" with an absolute path).
bool NSURLIsFileURL(const std::string& url);

}  // namespace plat
