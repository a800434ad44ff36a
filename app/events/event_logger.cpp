/*
 * Turns things that happen in the application into named events with text properties and hands
 * them to an analytics client. The log methods all end in send(), which reads the stored
 * preference again and drops the event when analytics is off. The launch report is the exception
 * in timing: its properties are gathered on a background queue, and an exit handler waits for that
 * work through a shared flag, mutex and condition variable. The logger for the run is created
 * once, by the preference as it stands at that moment.
 */
#include "app/events/event_logger.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/service/ka_server_connection.h"
#include "app/ui/app_preferences.h"
#include "app/ui/system_info.h"
#include "appkit/ns_bundle.h"
#include "cf/cf_number.h"
#include "cf/cf_url.h"
#include "diskarb/diskarb.h"
#include "diskmgmt/diskmgmt.h"
#include "dispatch/dispatch.h"
#include "mcom/cf.h"

namespace app {

namespace {

constexpr char kApplicationIdentifier[] = "com.veridan-software.larkspanx";
constexpr char kProductName[] = "LarkSpan";
constexpr char kAnalyticsQueueLabel[] = "com.veridan-software.larkspanx.analytics";

// Shared by all loggers of the process, so a second EventLogger cannot report the launch again.
std::atomic<bool> g_launchLogged{false};

// The launch report may still be gathered when the application quits: the
// exit waits a while for it, so that what it reads is not torn down under
// it. Never freed, for the same reason.
struct LaunchWork {
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by mutex. Set before the work is queued and cleared after its event was sent, so
    // false means there is nothing to wait for.
    bool running = false;
};

LaunchWork& Work() {
    static LaunchWork* work = new LaunchWork;
    return *work;
}

void WaitForLaunchReport() {
    LaunchWork& work = Work();
    std::unique_lock<std::mutex> lock(work.mutex);
    // Returns at once when no report is running. The time limit keeps a query that hangs from
    // blocking the exit for good.
    work.done.wait_for(lock, std::chrono::seconds(5), [&] { return !work.running; });
}

const char* YesNo(bool value) {
    return value ? "Yes" : "No";
}

// A number's standard text: the shortest decimal that reads back as the
// same double, with a fraction part.
std::string Describe(double value) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    std::string text = ec == std::errc() ? std::string(buf.data(), end) : std::to_string(value);
    // A whole number comes out of to_chars without a point, so 1 becomes "1.0", while 0.75 and
    // 1e-05 stay as they are. The "n" in the set also leaves "inf" and "nan" alone.
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Whether disk management finds a booter disk for the volume at "/".
bool HasBooterDisk() {
    auto session = mcom::CFRef<plat::DASessionRef>::Adopt(plat::DASessionCreate(nullptr));
    if (!session) {
        return false;
    }
    plat::DMManager manager;
    // The manager works with this session, which is declared first and so is released only after
    // the manager is gone.
    manager.setDefaultDASession(session.get());
    bool found = false;
    auto root = mcom::CFRef<plat::CFURLRef>::Adopt(
        plat::CFURLCreateWithFileSystemPath(nullptr, CFSTR("/"), plat::kCFURLPOSIXPathStyle, true));
    auto disk = mcom::CFRef<plat::DADiskRef>::Adopt(
        root ? plat::DADiskCreateFromVolumePath(nullptr, session.get(), root.get()) : nullptr);
    // A framework without the call has no answer: no booter found.
    if (disk && manager.respondsToSelector("copyBooterDiskForDisk:error:")) {
        plat::DMErr error = 0;
        auto booter =
            mcom::CFRef<plat::DADiskRef>::Adopt(manager.copyBooterDiskForDisk(disk.get(), &error));
        // Only the returned disk counts; the error code is not looked at, so a failed query reads
        // the same as a disk without a booter.
        found = booter.get() != nullptr;
    }
    manager.done();
    return found;
}

bool TimeMachineAutoBackup() {
    auto value = mcom::PreferenceValue(CFSTR("AutoBackup"), CFSTR("com.apple.TimeMachine"));
    // The type is checked before the cast, as a preference can hold any property list type. A
    // number 1 therefore counts as off, and so does a missing value.
    return value && plat::CFGetTypeID(value.get()) == plat::CFBooleanGetTypeID() &&
           plat::CFBooleanGetValue(static_cast<plat::CFBooleanRef>(value.get()));
}

}  // namespace

// ---- the update installation result ------------------------------------------------

using Result = EventLogger::UpdateInstallationResult;

Result Result::downloadError(mcom::CFRef<plat::CFErrorRef> error) {
    return Result(Kind::downloadError, std::move(error));
}
Result Result::installationError(mcom::CFRef<plat::CFErrorRef> error) {
    return Result(Kind::installationError, std::move(error));
}
Result Result::downloadCancelled() {
    return Result(Kind::downloadCancelled, {});
}
Result Result::installationCancelled() {
    return Result(Kind::installationCancelled, {});
}
Result Result::success() {
    return Result(Kind::success, {});
}

// ---- the shared logger and the user's choice -----------------------------------------

std::unique_ptr<EventLogger> EventLogger::makeForRun(bool analyticsDisabled) {
    // A null logger, rather than a silent one, is how a run without analytics is told apart;
    // callers of shared() must test for it.
    if (analyticsDisabled) {
        return nullptr;
    }
    plat::NSBundle* bundle = plat::NSBundle::mainBundle();
    std::string bundleIdentifier;
    if (bundle != nullptr) {
        // A run without a main bundle, or with one that has no identifier, still gets a logger,
        // with an empty bundle identifier.
        bundleIdentifier = bundle->bundleIdentifier().value_or("");
    }
    return std::make_unique<EventLogger>(std::make_shared<JsonLinesAnalyticsClient>(
        kApplicationIdentifier, kProductName, std::move(bundleIdentifier)));
}

EventLogger* EventLogger::shared() {
    static std::once_flag once;
    static EventLogger* logger = nullptr;
    std::call_once(once, [] {
        // Kept to the end of the process: the launch queue may still use it.
        logger = makeForRun(AppPreferences::shared().analyticsDisabled()).release();
    });
    return logger;
}

bool EventLogger::analyticsEnabled() {
    return !AppPreferences::shared().analyticsDisabled();
}

void EventLogger::setAnalyticsEnabled(bool enabled) {
    // Fetched before the preference changes: if this is the first use of the shared logger, the
    // old choice decides whether there is one.
    EventLogger* logger = shared();
    if (!enabled) {
        if (logger != nullptr) {
            // Must come before the preference is stored, because send() drops everything once
            // analytics is off.
            logger->send("Analytics Disabled", {});
        }
        AppPreferences::shared().setAnalyticsDisabled(true);
    } else {
        // Here the order is reversed: send() would still see "off" and drop the event if the
        // choice were stored afterwards.
        AppPreferences::shared().setAnalyticsDisabled(false);
        if (logger != nullptr) {
            logger->send("Analytics Enabled", {});
        }
    }
}

EventLogger::EventLogger(std::shared_ptr<AnalyticsClient> client) : m_client(std::move(client)) {}

void EventLogger::send(const std::string& name, const EventProperties& properties) const {
    if (!m_client) {
        return;
    }
    // The user's "off" holds from the moment it is stored.
    if (AppPreferences::shared().analyticsDisabled()) {
        return;
    }
    m_client->logEvent(name, properties);
}

// ---- the events ------------------------------------------------------------------

void EventLogger::logLaunch(bool bitLockerFound, bool APFSFound, bool fullDiskAccessRequired,
                            std::shared_ptr<const LkDisk> systemDisk,
                            std::optional<std::string> windowsType) {
    // The exchange sets the flag and tells whether it was set before, so of several threads
    // calling at once just one goes on. It comes before the client test, so a logger without a
    // client also uses up the one report.
    if (g_launchLogged.exchange(true)) {
        return;
    }
    if (!m_client) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(Work().mutex);
        // Set before the exit handler is registered and the work is queued; set any later, an
        // early exit could find false and not wait, or the finished work's false could be
        // overwritten.
        Work().running = true;
    }
    std::atexit(WaitForLaunchReport);
    plat::dispatch_queue_t queue = plat::dispatch_queue_create(kAnalyticsQueueLabel, nullptr);
    // The block holds its own references to the client and the disk, so it depends on neither this
    // logger nor the caller staying alive.
    std::shared_ptr<AnalyticsClient> client = m_client;
    plat::dispatch_async(
        queue, [client, bitLockerFound, APFSFound, fullDiskAccessRequired,
                systemDisk = std::move(systemDisk), windowsType = std::move(windowsType)] {
            const EventProperties properties = launchProperties(
                bitLockerFound, APFSFound, fullDiskAccessRequired, systemDisk.get(), windowsType);
            // Going through send() checks the preference after the gathering, so a user who
            // switches off in the meantime gets no launch event.
            EventLogger(client).send("Launch", properties);
            // Cleared only after the send, so that a waiting exit does not go on before the client
            // has handled the event.
            std::lock_guard<std::mutex> lock(Work().mutex);
            Work().running = false;
            Work().done.notify_all();
        });
    // Gives up this function's reference only; the queued block keeps the queue alive until it has
    // run.
    plat::dispatch_release(queue);
}

void EventLogger::logNoSupportedConfiguration(uint32_t bootCampStatus) {
    const char* reason = nullptr;
    switch (bootCampStatus) {
        case 1:
            reason = "HFS and NTFS are not adjacent";
            break;
        case 2:
            reason = "NTFS exists but has no HFS/CS/APFS at the same disk";
            break;
        case 3:
            reason = "No NTFS at any disk at all";
            break;
        default:
            return;
    }
    send("Failure", {{"No supported configuration detected", reason}});
}

void EventLogger::logContactSupport() {
    send("Failure", {{"No supported config action", "Contact Support"}});
}

void EventLogger::logSuccessfulResize(int64_t delta) {
    // As a double first: the size of INT64_MIN has no int64 form.
    const double size = std::fabs(double(delta)) / 1e9;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", size);
    send("Successful resize", {{"Resize type", delta > 0 ? "Enlarge HFS+" : "Enlarge BOOTCAMP"},
                               {"Enlargement size", text}});
}

void EventLogger::logCreateBootMedia(bool created) {
    send("Create BootMedia", {{"Created successfully", YesNo(created)}});
}

void EventLogger::logUpdateCheck(bool startedByUser, const VUUpdateItem& item) {
    // Who started the check travels under the same "Response" key as the later answers and
    // results, so one update's events share one shape.
    logUpdate(startedByUser ? "Manually" : "Automatically", item);
}

void EventLogger::logUpdateWindowResponse(VUUpdateWindowResponse response,
                                          const VUUpdateItem& item) {
    switch (response) {
        case VUUpdateWindowResponse::cancel:
            logUpdate("Remind later", item);
            break;
        case VUUpdateWindowResponse::skip:
            logUpdate("Skip this version", item);
            break;
        case VUUpdateWindowResponse::install:
            break;
    }
}

void EventLogger::logUpdateInstallationResult(const UpdateInstallationResult& result,
                                              const VUUpdateItem& item) {
    switch (result.kind()) {
        case UpdateInstallationResult::Kind::downloadError:
            logUpdate("Download Error: " + kaErrorDescription(result.error()), item);
            break;
        case UpdateInstallationResult::Kind::installationError:
            logUpdate("Installation error: " + kaErrorDescription(result.error()), item);
            break;
        case UpdateInstallationResult::Kind::downloadCancelled:
            logUpdate("Download Cancelled", item);
            break;
        case UpdateInstallationResult::Kind::installationCancelled:
            logUpdate("Installation Cancelled", item);
            break;
        case UpdateInstallationResult::Kind::success:
            logUpdate("Success", item);
            break;
    }
}

void EventLogger::logUpdate(const std::string& response, const VUUpdateItem& item) {
    send("Update", {{"Version", item.version().description()}, {"Response", response}});
}

// ---- the launch properties ----------------------------------------------------------

std::string EventLogger::sipStatusText(const SIPStatus& status) {
    // A failed reading is sorted out first, so that its config bits are not taken for a status.
    if (status.result != 0) {
        return "Unknown";
    }
    // All six bits of the mask must be set; other bits do not matter. 0x7F masks to 0x77 and is
    // "Disabled", while 0x67 lacks one bit and goes on to the file-system check.
    if ((status.config & 0x77) == 0x77) {
        return "Disabled";
    }
    // The helper's own decision on file-system protection.
    return sipStatusProtectsFileSystem(status) ? "FS Protection Enabled" : "FS Protection Disabled";
}

EventProperties EventLogger::launchProperties(bool bitLockerFound, bool APFSFound,
                                              bool fullDiskAccessRequired, const LkDisk* systemDisk,
                                              const std::optional<std::string>& windowsType) {
    // Read once, so that the three answers below come from the same state. Without groups all
    // three are "No".
    const auto groups = SystemInfo::CoreStorage::physicalVolumes();
    bool fusion = false;
    bool encrypted = false;
    for (const auto& group : groups) {
        // One matching group is enough for either answer; once fusion is true, the remaining
        // groups are not checked for it again.
        fusion = fusion || SystemInfo::CoreStorage::checkVolumeGroup(group);
        encrypted = encrypted || group.encrypted;
    }
    std::string proportion = "Unknown";
    // A disk of no size has no proportion either.
    if (systemDisk != nullptr && systemDisk->diskSize() != 0) {
        // The left part's share of the whole disk, divided as doubles because integer division
        // would give 0 for any smaller part: 3 GiB of 4 GiB gives "0.75".
        proportion = Describe(double(systemDisk->leftSize()) / double(systemDisk->diskSize()));
    }

    EventProperties properties{
        {"CoreStorage", YesNo(!groups.empty())},
        {"Fusion Drive", YesNo(fusion)},
        {"File Vault 2", YesNo(encrypted)},
        {"BitLocker", YesNo(bitLockerFound)},
        {"APFS", YesNo(APFSFound)},
        {"FullDiskAccess", YesNo(fullDiskAccessRequired)},
        {"Missing Recovery HD", YesNo(!HasBooterDisk())},
        {"SIP Status", sipStatusText(readSIPStatus())},
        {"TimeMachine Autobackup", TimeMachineAutoBackup() ? "Enabled" : "Disabled"},
        {"System BootCamp Proportion", proportion},
        {"Windows", windowsType.value_or("Unknown/Not Found")},
    };
    for (SystemInfo::SoftwareKind kind : SystemInfo::allSoftwareKinds()) {
        // Assigning by key means that a description equal to one of the fixed keys would replace
        // that entry, so the descriptions must differ from them and from each other.
        properties[SystemInfo::description(kind)] =
            SystemInfo::installedVersion(kind).value_or("Not Found");
    }
    return properties;
}

}  // namespace app
