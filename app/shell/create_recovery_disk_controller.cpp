#include "app/shell/create_recovery_disk_controller.h"

#include <QVariantList>
#include <cstdio>

#include "app/external_disks.h"
#include "app/shell/disk_list_collection_view.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/no_recovery_found_controller.h"
#include "app/shell/recovery_confirmation_controller.h"
#include "app/shell/recovery_disk_item.h"
#include "app/shell/recovery_type_controller.h"
#include "app/shell/screen_background.h"
#include "app/ui/iokit_object.h"
#include "appkit/ns_button.h"
#include "appkit/ns_collection_view.h"
#include "dispatch/dispatch.h"
#include "mcom/cf.h"
#include "mcom/lk_protocol.h"
#include "volumes/fsys.h"

namespace app {
namespace {

const char kSelectionKey[] = "selectionIndexes";

std::optional<CreateRecoveryDiskController::Sources>& TestSources() {
    static std::optional<CreateRecoveryDiskController::Sources> sources;
    return sources;
}

// `sources` as the listing began (read on the main thread).
mcom::CFRef<plat::CFArrayRef> CopyDisks(
    const std::optional<CreateRecoveryDiskController::Sources>& sources, uint32_t options) {
    if (sources && sources->copyDisks) {
        return sources->copyDisks(options);
    }
    // Every disk is accepted: the screen does not read what the filter adds.
    return copyExternalDisks(options, [](const char*, uint64_t) { return true; });
}

bool HasRecoveryPartition() {
    if (TestSources() && TestSources()->hasRecoveryPartition) {
        return TestSources()->hasRecoveryPartition();
    }
    return hasRecoveryPartition();
}

plat::CFTypeRef DictionaryValue(plat::CFDictionaryRef dictionary, const char* key) {
    mcom::CFRef<plat::CFStringRef> name = mcom::MakeString(key);
    return plat::CFDictionaryGetValue(dictionary, name.get());
}

std::optional<std::string> TextValue(plat::CFDictionaryRef dictionary, const char* key) {
    plat::CFTypeRef value = DictionaryValue(dictionary, key);
    if (value == nullptr || plat::CFGetTypeID(value) != plat::CFStringGetTypeID()) {
        return std::nullopt;
    }
    return mcom::ToString(static_cast<plat::CFStringRef>(value));
}

std::optional<int64_t> IntegerValue(plat::CFDictionaryRef dictionary, const char* key) {
    plat::CFTypeRef value = DictionaryValue(dictionary, key);
    int64_t number = 0;
    if (value == nullptr || plat::CFGetTypeID(value) != plat::CFNumberGetTypeID() ||
        !plat::CFNumberGetValue(static_cast<plat::CFNumberRef>(value), plat::kCFNumberSInt64Type,
                                &number)) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

CreateRecoveryDiskController::CreateRecoveryDiskController(bool enableVirtualDisks)
    : plat::NSViewController("CreateRecoveryDiskController"),
      m_enableVirtualDisks(enableVirtualDisks) {
    DiskListCollectionView::registerForLayouts();
    defineOutlet("collectionView", &m_collectionView);
    defineOutlet("continueButton", &m_continueButton);
    defineOutlet("clipView", &m_clipView);
    defineKey("textContentColor", [this] { return QVariant::fromValue(m_textContentColor); });
    defineKey("warningTextColor", [this] { return QVariant::fromValue(m_warningTextColor); });
    defineKey("isBusy", [this] { return QVariant(m_busy); });
    defineKey("enableVirtualDisks", [this] { return QVariant(m_enableVirtualDisks); });
    defineAction("showConfirmation:", [this](plat::NSObject* sender) { showConfirmation(sender); });
}

CreateRecoveryDiskController::~CreateRecoveryDiskController() {
    if (m_observingSelection && m_collectionView != nullptr) {
        m_collectionView->removeObserver(this, kSelectionKey);
    }
    tearDownDiskArbitration();
}

void CreateRecoveryDiskController::setSourcesForTesting(std::optional<Sources> sources) {
    TestSources() = std::move(sources);
}

bool CreateRecoveryDiskController::isPlainBSDName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) {
            return false;
        }
    }
    return true;
}

void CreateRecoveryDiskController::viewDidLoad() {
    plat::NSViewController::viewDidLoad();
    setUpDiskArbitration();
    if (m_collectionView != nullptr) {
        m_collectionView->setItemPrototype([] {
            auto item = std::make_unique<RecoveryDiskItem>();
            item->loadView();
            return item;
        });
        m_collectionView->setSpacing(0);
    }
    reloadDisks();
    updateContinueButton();
    if (m_collectionView != nullptr) {
        m_collectionView->addObserver(
            this, kSelectionKey,
            plat::NSKeyValueObservingOptionNew | plat::NSKeyValueObservingOptionInitial, nullptr);
        m_observingSelection = true;
    }
    AppPreferences::shared().addThemeUpdateObserver(this);
}

namespace {

// One callback for disks appearing and going: either way the list is due.
void DiskAppearedOrDisappeared(plat::DADiskRef, void* context) {
    static_cast<CreateRecoveryDiskController*>(context)->disksChanged();
}

}  // namespace

void CreateRecoveryDiskController::setUpDiskArbitration() {
    m_daSession = plat::DASessionCreate(plat::kCFAllocatorDefault);
    if (m_daSession == nullptr) {
        return;
    }
    // Local leaf media only.
    mcom::CFRef<plat::CFDictionaryRef> match =
        mcom::MakeDictionary({{kDADiskDescriptionVolumeNetworkKey, plat::kCFBooleanFalse},
                              {kDADiskDescriptionMediaLeafKey, plat::kCFBooleanTrue}});
    m_daContext = this;
    plat::DARegisterDiskAppearedCallback(m_daSession, match.get(), DiskAppearedOrDisappeared,
                                         m_daContext);
    plat::DARegisterDiskDisappearedCallback(m_daSession, match.get(), DiskAppearedOrDisappeared,
                                            m_daContext);
    m_registrations = 2;
    m_runLoop = plat::CFRunLoopGetMain();
    if (m_runLoop != nullptr) {
        plat::DASessionScheduleWithRunLoop(m_daSession, m_runLoop, kCFRunLoopCommonModes);
        m_scheduled = true;
    }
}

void CreateRecoveryDiskController::tearDownDiskArbitration() {
    if (m_daSession == nullptr) {
        return;
    }
    if (m_scheduled) {
        plat::DASessionUnscheduleFromRunLoop(m_daSession, m_runLoop, kCFRunLoopCommonModes);
        m_scheduled = false;
    }
    // Each call ends both registrations of the callback; once per
    // registration, as they were made.
    for (; m_registrations > 0; --m_registrations) {
        plat::DAUnregisterCallback(m_daSession, reinterpret_cast<void*>(&DiskAppearedOrDisappeared),
                                   m_daContext);
    }
    plat::CFRelease(m_daSession);
    m_daSession = nullptr;
    m_daContext = nullptr;
}

void CreateRecoveryDiskController::disksChanged() {
    if (m_shouldReload) {
        return;
    }
    m_shouldReload = true;
    reloadDisks();
}

void CreateRecoveryDiskController::reloadDisks() {
    if (!m_shouldReload || m_busy) {
        return;
    }
    setBusy(true);
    m_shouldReload = false;
    ++m_reloadCount;
    const uint32_t options = m_enableVirtualDisks ? 2u : 0u;
    std::weak_ptr<int> alive = m_alive;
    plat::dispatch_async(plat::dispatch_get_global_queue(plat::QOS_CLASS_DEFAULT, 0),
                         [this, alive, options, sources = TestSources()] {
                             mcom::CFRef<plat::CFArrayRef> disks = CopyDisks(sources, options);
                             plat::dispatch_async(
                                 plat::dispatch_get_main_queue(),
                                 [this, alive, disks = std::move(disks)]() mutable {
                                     if (!alive.expired()) {
                                         disksListed(std::move(disks));
                                     }
                                 });
                         });
}

void CreateRecoveryDiskController::disksListed(mcom::CFRef<plat::CFArrayRef> disks) {
    m_disks.clear();
    const plat::CFIndex count = disks ? plat::CFArrayGetCount(disks.get()) : 0;
    for (plat::CFIndex i = 0; i < count; ++i) {
        plat::CFTypeRef value = plat::CFArrayGetValueAtIndex(disks.get(), i);
        if (value == nullptr || plat::CFGetTypeID(value) != plat::CFDictionaryGetTypeID()) {
            continue;
        }
        auto description = static_cast<plat::CFDictionaryRef>(value);
        mcom::CFRef<plat::CFStringRef> text =
            mcom::CFRef<plat::CFStringRef>::Adopt(plat::CFCopyDescription(description));
        std::printf("%s\n", mcom::ToString(text.get()).c_str());
        std::optional<int64_t> size = IntegerValue(description, "DAMediaSize");
        if (!size || *size < 0 || uint64_t(*size) <= kLargestUnlistedSize) {
            continue;
        }
        m_disks.push_back(mcom::CFRef<plat::CFDictionaryRef>::Retain(description));
    }
    std::fflush(stdout);
    if (m_collectionView != nullptr) {
        std::vector<plat::CFTypeRef> content;
        for (const auto& disk : m_disks) {
            content.push_back(disk.get());
        }
        const double height = m_collectionView->bounds().size.height;
        m_collectionView->setMaxNumberOfRows(1);
        m_collectionView->setMaxNumberOfColumns(long(m_disks.size()));
        m_collectionView->setMinItemSize(plat::NSMakeSize(kTileWidth, height));
        m_collectionView->setMaxItemSize(plat::NSMakeSize(kTileWidth, height));
        m_collectionView->setContent(content);
    }
    if (m_clipView != nullptr) {
        m_clipView->setFrame(m_clipView->frame());
    }
    setBusy(false);
    if (m_shouldReload) {
        reloadDisks();
    }
}

void CreateRecoveryDiskController::setBusy(bool busy) {
    if (busy != m_busy) {
        changeValueForKey("isBusy", [&] { m_busy = busy; });
    }
    mainWindowController().updateBusyState();
    updateContinueButton();
}

void CreateRecoveryDiskController::updateContinueButton() {
    if (m_continueButton == nullptr) {
        return;
    }
    const bool selected =
        m_collectionView != nullptr && !m_collectionView->selectionIndexes().empty();
    m_continueButton->setEnabled(selected && !m_busy);
}

void CreateRecoveryDiskController::observeValueForKeyPath(const std::string& keyPath,
                                                          plat::NSObject* object,
                                                          const plat::NSKeyValueChange& change,
                                                          void* context) {
    if (keyPath == kSelectionKey && object == m_collectionView) {
        updateContinueButton();
        return;
    }
    plat::NSViewController::observeValueForKeyPath(keyPath, object, change, context);
}

void CreateRecoveryDiskController::showConfirmation(plat::NSObject*) {
    if (m_collectionView == nullptr || m_collectionView->selectionIndexes().empty() || m_busy) {
        return;
    }
    const long index = *m_collectionView->selectionIndexes().begin();
    if (index < 0 || size_t(index) >= m_disks.size()) {
        return;
    }
    plat::CFDictionaryRef description = m_disks[size_t(index)].get();
    std::optional<std::string> bsdName = TextValue(description, "DAMediaBSDName");
    if (!bsdName || !isPlainBSDName(*bsdName)) {
        return;
    }
    plat::NSWindow* window = mainWindowController().window();
    if (!HasRecoveryPartition()) {
        NoRecoveryFoundController::show(window);
        return;
    }
    const std::string name = RecoveryDiskItem::displayName(description);
    std::weak_ptr<int> alive = m_alive;
    const std::string disk = *bsdName;
    if (availableSpace(disk) < kSmallestSpaceToKeep) {
        RecoveryConfirmationController::show(window, name,
                                             [this, alive, disk, name](bool confirmed) {
                                                 if (confirmed && !alive.expired()) {
                                                     startCreation(disk, name, true);
                                                 }
                                             });
        return;
    }
    RecoveryTypeController::show(window, [this, alive, disk, name](RecoveryTypeChoice choice) {
        if (choice != RecoveryTypeChoice::cancel && !alive.expired()) {
            startCreation(disk, name, choice == RecoveryTypeChoice::erase);
        }
    });
}

uint64_t CreateRecoveryDiskController::availableSpace(const std::string& bsdName) {
    uint64_t diskSize = 0;
    uint64_t largestStart = 0;
    uint64_t summedSize = 0;
    std::optional<std::string> lastPartition;
    std::optional<IOKit::Iterator> media = IOKit::Iterator::matching("IOMedia");
    while (media) {
        std::optional<IOKit::Object> partition = media->next();
        if (!partition) {
            break;
        }
        if (partition->boolProperty("Whole").value_or(true)) {
            continue;
        }
        bool onDisk = false;
        std::optional<IOKit::Iterator> parents =
            IOKit::Iterator::parentsOf(partition->rawValue(), true);
        while (parents) {
            std::optional<IOKit::Object> parent = parents->next();
            if (!parent) {
                break;
            }
            if (parent->className() != std::optional<std::string>("IOMedia") ||
                parent->boolProperty("Whole") != std::optional<bool>(true) ||
                parent->stringProperty("BSD Name") != std::optional<std::string>(bsdName)) {
                continue;
            }
            onDisk = true;
            if (std::optional<int64_t> size = parent->integerProperty("Size"); size && *size > 0) {
                diskSize = uint64_t(*size);
            }
        }
        if (!onDisk || diskSize == 0) {
            continue;
        }
        std::optional<int64_t> base = partition->integerProperty("Base");
        std::optional<std::string> name = partition->stringProperty("BSD Name");
        if (!base || !name || *base < 0 || uint64_t(*base) <= largestStart) {
            continue;
        }
        std::optional<int64_t> size = partition->integerProperty("Size");
        if (!size || *size < 0) {
            continue;
        }
        largestStart = uint64_t(*base);
        // Saturating: a figure past the disk's size answers 0 below.
        summedSize =
            summedSize > UINT64_MAX - uint64_t(*size) ? UINT64_MAX : summedSize + uint64_t(*size);
        lastPartition = name;
    }
    if (diskSize == 0 || summedSize > diskSize || largestStart == 0) {
        return 0;
    }
    uint64_t space = diskSize - summedSize;
    if (!lastPartition) {
        return space;
    }
    plat::DASessionRef session = plat::DASessionCreate(plat::kCFAllocatorDefault);
    if (session == nullptr) {
        return space;
    }
    plat::DADiskRef disk =
        plat::DADiskCreateFromBSDName(plat::kCFAllocatorDefault, session, lastPartition->c_str());
    if (disk != nullptr) {
        plat::CFDictionaryRef description = plat::DADiskCopyDescription(disk);
        if (description != nullptr) {
            plat::CFTypeRef url = DictionaryValue(description, "DAVolumePath");
            if (url != nullptr && plat::CFGetTypeID(url) == plat::CFURLGetTypeID()) {
                mcom::CFRef<plat::CFStringRef> path =
                    mcom::CopyPOSIXPath(static_cast<plat::CFURLRef>(url));
                struct plat::statfs fs = {};
                if (path && plat::statfs(mcom::ToString(path.get()).c_str(), &fs) == 0) {
                    const uint64_t free = uint64_t(fs.f_bsize) * fs.f_bfree;
                    space = space > UINT64_MAX - free ? UINT64_MAX : space + free;
                }
            }
            plat::CFRelease(description);
        }
        plat::CFRelease(disk);
    }
    plat::CFRelease(session);
    return space;
}

void CreateRecoveryDiskController::startCreation(const std::string& bsdName,
                                                 const std::string& visibleName, bool erase) {
    if (!isPlainBSDName(bsdName)) {
        return;
    }
    setBusy(true);
    const std::string path = "/dev/" + bsdName;
    m_reloadFinished = [path, visibleName, erase] {
        mainWindowController().startOperation(
            LkOperation::createRecoveryDisk(path, visibleName, erase));
    };
    std::shared_ptr<LkHelperClient> client = mainWindowController().helperClient();
    if (client) {
        const int32_t code = client->reloadEngine();
        if (code != 0) {
            // Refused or not delivered: no idle state is coming for this
            // request, so nothing may start later by surprise.
            std::fprintf(stderr, "reloadEngine failed: %d\n", code);
            m_reloadFinished = nullptr;
            setBusy(false);
        }
    }
}

void CreateRecoveryDiskController::stateChanged(uint32_t state) {
    if (state != kStateIdle || !m_reloadFinished) {
        return;
    }
    std::function<void()> action = std::move(m_reloadFinished);
    m_reloadFinished = nullptr;
    action();
}

void CreateRecoveryDiskController::applyTheme() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    if (m_collectionView != nullptr) {
        if (plat::NSScrollView* scroll = plat::enclosingScrollView(m_collectionView)) {
            scroll->setBorderType(theme.isLightTheme() ? plat::NSBorderType::bezel
                                                       : plat::NSBorderType::none);
            scroll->setCornerRadius(5.0);
        }
        m_collectionView->setBackgroundColors(
            {theme.isLightTheme()
                 ? plat::NSColor::colorWithWhite(242.0 / 255, 1)
                 : plat::NSColor::colorWithRed(66.0 / 255, 77.0 / 255, 91.0 / 255, 1)});
    }
    changeValueForKey("textContentColor", [&] { m_textContentColor = theme.subCaptionColor(); });
    changeValueForKey("warningTextColor", [&] { m_warningTextColor = theme.labelColor(); });
}

}  // namespace app
