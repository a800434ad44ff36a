/*
 * Gets the helper's log archive written to the user's temporary folder under a time-stamped name
 * and reports its path. The work is in the overload that takes the saver; the other passes the
 * main window's saveHelperLogs. Failures found before the save are reported through the main
 * queue, later ones by the saver's own callback. The account string lookups at the end are
 * independent of this.
 */
#include "app/shell/collect_logs_for_ticket.h"

#include <charconv>
#include <climits>
#include <memory>

#include "app/shell/main_window_controller.h"
#include "appkit/ns_bundle.h"
#include "cf/cf_date.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "volumes/volumes.h"

namespace app {

namespace {

constexpr char kAccountTable[] = "Account";

}  // namespace

std::string ticketLogsFileName(const std::optional<std::string>& bundleVersion,
                               double millisecondsSince1970) {
    char number[64];
    // Without a format, to_chars picks the shorter of fixed and scientific notation: 1700000000123
    // is written in full, while 1700000000000 becomes "1.7e+12". 64 characters hold any double in
    // this form.
    const auto written = std::to_chars(number, number + sizeof number, millisecondsSince1970);
    std::string name = "Larkspan";
    // Version "42" at 1700000000123 gives "Larkspan-42.logs.1700000000123.tar.gz"; without a
    // version the dash goes too.
    if (bundleVersion) {
        name += "-" + *bundleVersion;
    }
    name += ".logs.";
    name.append(number, written.ptr);
    name += ".tar.gz";
    return name;
}

void collectLogsForTicket(
    const HelperLogsSaver& save,
    std::function<void(std::optional<std::string> error, std::string archivePath)> completion) {
    // Lets callers pass an empty completion; the paths below call finish without testing.
    auto finish = [completion](std::optional<std::string> error, std::string path) {
        if (completion) {
            completion(std::move(error), std::move(path));
        }
    };
    // Queued, not called directly, so that the caller has returned before it hears of an early
    // failure.
    auto failLater = [finish](std::string error) {
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [finish, error] { finish(error, {}); });
    };
    char temporary[PATH_MAX];
    if (plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, temporary, sizeof temporary) ==
            0 ||
        !save) {
        failLater("no temporary folder");
        return;
    }
    // The folder as the system gives it, with its closing "/".
    const std::string folder = temporary;
    // The same folder under two names: the saver gets the Mac path, the completion the host path.
    const std::optional<std::string> macFolder = plat::volumes::MacPathOfHostPath(folder);
    if (!macFolder) {
        failLater("the temporary folder is outside the machine");
        return;
    }
    std::optional<std::string> version;
    if (const plat::NSBundle* bundle = plat::NSBundle::mainBundle()) {
        version = bundle->infoString("CFBundleVersion");
    }
    // CFAbsoluteTime counts seconds from the start of 2001; the constant moves it to 1970, and the
    // factor makes milliseconds.
    const double now =
        (plat::CFAbsoluteTimeGetCurrent() + plat::kCFAbsoluteTimeIntervalSince1970) * 1000.0;
    const std::string name = ticketLogsFileName(version, now);
    const std::string hostPath = folder + "/" + name;
    save(*macFolder + "/" + name, [finish, hostPath](std::optional<std::string> error) {
        if (error) {
            finish(std::move(error), {});
        } else {
            finish(std::nullopt, hostPath);
        }
    });
}

void collectLogsForTicket(
    std::function<void(std::optional<std::string> error, std::string archivePath)> completion) {
    collectLogsForTicket(
        [](const std::string& path, std::function<void(std::optional<std::string>)> done) {
            mainWindowController().saveHelperLogs(path, std::move(done));
        },
        std::move(completion));
}

std::string localizedAccountString(const plat::NSBundle* bundle, const std::string& key,
                                   const std::optional<std::string>& fallback) {
    const std::string found =
        bundle != nullptr ? bundle->localizedStringForKey(key, {}, kAccountTable) : key;
    // A lookup that gives back its own key counts as missing, so an entry whose text equals its
    // key also yields the fallback. Without a bundle, found is the key and takes the same path.
    if (found == key && fallback) {
        return *fallback;
    }
    return found;
}

std::string localizedAccountString(const std::string& key,
                                   const std::optional<std::string>& fallback) {
    return localizedAccountString(plat::NSBundle::mainBundle(), key, fallback);
}

}  // namespace app
