/*
 * Turns a disk description dictionary into a tile's title and icon, and keeps the tile's colours
 * in step with selection and theme. The two static functions read the dictionary through Value and
 * Text, which treat a missing key and a wrongly typed value alike. On the view side, loadView,
 * setSelected and the theme observation all lead to updateColors, which works out the colours
 * afresh from the current state. The theme observation begins in loadView and ends in the
 * destructor.
 */
#include "app/shell/recovery_disk_item.h"

#include <cstdio>
#include <optional>

#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_formatters.h"
#include "appkit/ns_text_field.h"
#include "kext/kext_manager.h"
#include "mcom/cf.h"
#include "simmac/machine_root.h"

namespace app {
namespace {

const std::string kThemeKey(AppPreferences::themeKeyPath);

// The value under `key` when it has the type.
plat::CFTypeRef Value(plat::CFDictionaryRef dictionary, const char* key, plat::CFTypeID type) {
    if (dictionary == nullptr) {
        return nullptr;
    }
    mcom::CFRef<plat::CFStringRef> name = mcom::MakeString(key);
    plat::CFTypeRef value = plat::CFDictionaryGetValue(dictionary, name.get());
    // The type is checked here because the callers cast the result unchecked with static_cast.
    return value != nullptr && plat::CFGetTypeID(value) == type ? value : nullptr;
}

// An absent entry gives nullopt, whereas an entry holding an empty string gives an empty string;
// icon() tests for both.
std::optional<std::string> Text(plat::CFDictionaryRef dictionary, const char* key) {
    auto value = static_cast<plat::CFStringRef>(Value(dictionary, key, plat::CFStringGetTypeID()));
    if (value == nullptr) {
        return std::nullopt;
    }
    return mcom::ToString(value);
}

// The bundle's folder for an identifier: the main bundle's when it is that
// one (the program's only loaded bundle), else the kernel extension's of
// that identifier as the kext manager locates it.
std::optional<std::string> BundlePath(const std::string& identifier) {
    if (plat::NSBundle* main = plat::NSBundle::mainBundle()) {
        if (main->bundleIdentifier() == identifier) {
            return main->bundlePath();
        }
    }
    mcom::CFRef<plat::CFStringRef> name = mcom::MakeString(identifier.c_str());
    if (!name) {
        return std::nullopt;
    }
    // The Create call returns a reference the caller owns; Adopt takes it over without retaining
    // again, so it is released once.
    auto url = mcom::CFRef<plat::CFURLRef>::Adopt(
        plat::KextManagerCreateURLForBundleIdentifier(plat::kCFAllocatorDefault, name.get()));
    mcom::CFRef<plat::CFStringRef> path =
        url ? mcom::CopyPOSIXPath(url.get()) : mcom::CFRef<plat::CFStringRef>();
    if (!path) {
        return std::nullopt;
    }
    // The manager names the machine's path; the bundle is read on the host.
    return plat::simmac::HostPath(mcom::ToString(path.get()));
}

}  // namespace

RecoveryDiskItem::RecoveryDiskItem() {
    defineKey("textColor", [this] { return QVariant::fromValue(m_textColor); });
}

RecoveryDiskItem::~RecoveryDiskItem() {
    // An item whose view was never loaded has no observation to remove.
    if (m_observingTheme) {
        AppPreferences::shared().removeObserver(this, kThemeKey);
    }
}

// Binary style counts in steps of 1024: a disk called USB with 17179869184 bytes reads USB (16
// GB), not 17.18 GB. A size that is missing, no number or not convertible to 64 bits leaves the
// name alone.
std::string RecoveryDiskItem::displayName(plat::CFDictionaryRef description) {
    std::optional<std::string> name = Text(description, "DAMediaName");
    if (!name) {
        return {};
    }
    auto size = static_cast<plat::CFNumberRef>(
        Value(description, "DAMediaSize", plat::CFNumberGetTypeID()));
    int64_t bytes = 0;
    if (size == nullptr || !plat::CFNumberGetValue(size, plat::kCFNumberSInt64Type, &bytes)) {
        return *name;
    }
    const std::string formatted = plat::NSByteCountFormatter::stringFromByteCount(
        bytes, plat::NSByteCountFormatter::CountStyle::Binary);
    return *name + " (" + formatted + ")";
}

std::shared_ptr<plat::NSImage> RecoveryDiskItem::icon(plat::CFDictionaryRef description) {
    // iconInfo may be null here; Value then returns null for each key, so both lookups end in
    // nullopt and the test below covers it.
    auto iconInfo = static_cast<plat::CFDictionaryRef>(
        Value(description, "DAMediaIcon", plat::CFDictionaryGetTypeID()));
    std::optional<std::string> identifier = Text(iconInfo, "CFBundleIdentifier");
    std::optional<std::string> resource = Text(iconInfo, "IOBundleResourceFile");
    // A resource names a file of the bundle's resources, nothing beside.
    if (!identifier || !resource || resource->empty() || resource->find('/') != std::string::npos ||
        *resource == "..") {
        return nullptr;
    }
    std::optional<std::string> bundlePath = BundlePath(*identifier);
    if (!bundlePath) {
        return nullptr;
    }
    std::unique_ptr<plat::NSBundle> bundle = plat::NSBundle::bundleWithPath(*bundlePath);
    if (!bundle) {
        return nullptr;
    }
    // The resource name already carries its extension, hence the empty type.
    const std::string path = bundle->pathForResource(*resource, "");
    if (path.empty()) {
        return nullptr;
    }
    std::printf("loading icon from '%s'\n", path.c_str());
    std::fflush(stdout);
    return plat::NSImage::imageWithContentsOfFile(path);
}

void RecoveryDiskItem::loadView() {
    plat::NSNib::Result loaded = plat::NSNib::load("RecoveryDiskItem", this);
    if (!loaded.ok || !loaded.view) {
        std::fprintf(stderr, "RecoveryDiskItem: %s\n", loaded.error.c_str());
        // A tile without its layout still needs a view, so it gets a plain one of fixed size.
        setView(std::make_unique<ColoredView>(plat::NSMakeRect(0, 0, 178, 150)));
    } else {
        setView(std::move(loaded.view));
    }
    if (textField() != nullptr) {
        textField()->setAlignment(plat::NSTextAlignment::center);
    }
    // The flag keeps a repeated load from registering twice, and tells the destructor that there
    // is something to remove.
    if (!m_observingTheme) {
        AppPreferences::shared().addObserver(
            this, kThemeKey,
            plat::NSKeyValueObservingOptionNew | plat::NSKeyValueObservingOptionInitial, nullptr);
        m_observingTheme = true;
    }
    updateColors();
}

void RecoveryDiskItem::setSelected(bool selected) {
    // The base call goes first, since updateColors reads isSelected().
    plat::NSCollectionViewItem::setSelected(selected);
    updateColors();
}

void RecoveryDiskItem::observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                              const plat::NSKeyValueChange& change, void* context) {
    if (keyPath == kThemeKey && object == &AppPreferences::shared()) {
        updateColors();
        return;
    }
    plat::NSCollectionViewItem::observeValueForKeyPath(keyPath, object, change, context);
}

void RecoveryDiskItem::updateColors() {
    const bool light = AppPreferences::shared().currentTheme().isLightTheme();
    const plat::NSColor text =
        isSelected() || !light ? plat::NSColor::whiteColor() : plat::NSColor::blackColor();
    changeValueForKey("textColor", [&] { m_textColor = text; });
    // A bound field already follows the textColor key changed above; only an unbound one is set
    // directly.
    if (textField() != nullptr && !textField()->isBound(plat::NSTextColorBinding)) {
        textField()->setTextColor(text);
    }
    // The selected tile is marked so that its white text stands out.
    if (auto* background = dynamic_cast<ColoredView*>(view())) {
        // Reached only when the root view is a ColoredView; any other root keeps its own
        // background and just the text changes.
        background->setBackgroundColor(isSelected()
                                           ? plat::NSColor::colorWithRed(0.0, 0.39, 0.88, 1)
                                           : plat::NSColor::clearColor());
    }
}

}  // namespace app
