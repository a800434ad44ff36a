// Images and image views. An image is read whole from a PNG file (by name
// from the main bundle's resources, or by path); an image view draws it
// scaled down proportionally and centred, never scaled up. Screen readers
// see the view named by its image's name.
#pragma once

#include <QImage>
#include <memory>
#include <string>

#include "appkit/ns_view.h"

namespace plat {

// The system's standard image of a user (a figure on a grey disc), made by
// imageNamed when no resource of that name exists.
inline constexpr char NSImageNameUser[] = "NSUser";

class NSImage {
public:
    // "<name>.png" of the main bundle's resources, then of the folders added
    // with addSearchPath; null when there is none or it is no image, or the
    // name holds a '/'. Each call reads the file anew.
    static std::shared_ptr<NSImage> imageNamed(const std::string& name);
    static void addSearchPath(const std::string& folder);
    // Null when the file is missing or no image.
    static std::shared_ptr<NSImage> imageWithContentsOfFile(const std::string& path);

    const std::string& name() const { return m_name; }
    NSSize size() const;
    const QImage& qImage() const { return m_image; }

private:
    NSImage(std::string name, QImage image) : m_name(std::move(name)), m_image(std::move(image)) {}
    std::string m_name;
    QImage m_image;
};

class NSImageView : public NSView {
public:
    explicit NSImageView(NSRect frame = {});
    ~NSImageView() override;

    const std::shared_ptr<NSImage>& image() const { return m_image; }
    // Null shows nothing.
    void setImage(std::shared_ptr<NSImage> image);

    void drawRect(NSRect dirtyRect) override;

private:
    std::shared_ptr<NSImage> m_image;
};

}  // namespace plat
