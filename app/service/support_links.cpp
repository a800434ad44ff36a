/*
 * Opens support pages, builds support mail links, and zips files on a background queue. Addresses
 * come from layered settings and are validated before use; a setting that fails its check becomes
 * an empty string, which callers read as "off". The openers ask the current connection for a
 * sign-on link and, when none can be used, go on to the plain page, the support mail or the help
 * center home. The zip path checks its inputs, stages private copies, writes the archive there and
 * only then places it at the destination, reporting failure as none plus a log line. The one
 * mutable state shared here is the connection pointer, which is atomic.
 */
#include "app/service/support_links.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "app/service/ka_server_connection.h"
#include "app/service/link_url.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_url_session.h"
#include "appkit/ns_user_defaults.h"
#include "appkit/ns_workspace.h"
#include "cf/cf_error.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "mcom/directory.h"
#include "mcom/uuid.h"
#include "simmac/owned_temp_dir.h"
#include "syslog/syslog.h"

namespace app {

namespace {

// Null means the shared connection is used. The pointer is not owned: nothing here frees it, so an
// object set here must outlive every call that may still use it.
std::atomic<KaServerConnection*> g_connection{nullptr};

KaServerConnection& Connection() {
    KaServerConnection* set = g_connection.load();
    return set ? *set : KaServerConnection::shared();
}

// NSLog: one line of the system log.
void Log(const std::string& line) {
    plat::system_log::Append(plat::LOG_NOTICE, line);
}

void Open(const std::string& url) {
    // Only what makes a URL reaches the workspace.
    if (!MakesURL(url)) {
        Log("ERROR: Not a valid URL; nothing opened.");
        return;
    }
    plat::NSWorkspace::sharedWorkspace().openURL(url);
}

// The maker's values, for a program whose bundle does not carry them.
struct DefaultSetting {
    std::string_view key;
    const char* value;
};
// Reached only when neither the user defaults nor the bundle has the key. The keys must match,
// byte for byte, the strings passed to Setting.
constexpr DefaultSetting kDefaults[] = {
    {"HelpDeskSite", "https://help.veridan-software.com"},
    {"SupportMailAddress", "support@veridan-software.com"},
    {"KnowledgeBaseSite", "https://kb.veridan-software.com"},
    {"WidgetBaseURL", "https://static.zdassets.com"},
    {"WidgetKey", "5b0d6f3e-8c1a-4e27-9f43-2a7d1c90be64"},
    {"MessagingKeyId", "app_64f1c2a9e07b3d5a18c9f2e4"},
};

// The value of a setting: the user default (an empty one turns the setting
// off), else the main bundle's key, else the maker's value.
std::optional<std::string> Setting(std::string_view key) {
    // A stored empty string is still a value, so the search ends here and the caller gets "".
    // Testing for emptiness instead would bring back the bundle's value and undo the switch-off.
    if (std::optional<std::string> value =
            plat::NSUserDefaults::standardUserDefaults().stringValue(key)) {
        return value;
    }
    if (const plat::NSBundle* bundle = plat::NSBundle::mainBundle()) {
        if (std::optional<std::string> value = bundle->infoString(key)) {
            return value;
        }
    }
    for (const DefaultSetting& d : kDefaults) {
        if (d.key == key) {
            return std::string(d.value);
        }
    }
    return std::nullopt;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // The cast matters: tolower is undefined for a negative char other than EOF, which a
        // non-ASCII byte can be where char is signed.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// An https site address: scheme, authority and at most a slash.
std::string Site(std::string_view key) {
    std::string site = Setting(key).value_or(std::string());
    if (!site.empty() && site.back() == '/') {
        site.pop_back();
    }
    const std::optional<LinkURL> url = LinkURL::parse(site);
    if (!url || Lower(url->scheme()) != "https" || !url->hasAuthority() || url->host().empty() ||
        site.find_first_of("?#", 0) != std::string::npos ||
        site.find('/', std::strlen("https://")) != std::string::npos) {
        return std::string();
    }
    return site;
}

// The sign-on link when it is a web address.
std::optional<LinkURL> SignOnURL(const std::optional<std::string>& link) {
    // None covers a missing link, an empty one, text that does not parse, a URL without a host,
    // and schemes other than https and http, such as mailto or file. Callers therefore need only
    // one test before falling back.
    if (!link || link->empty()) {
        return std::nullopt;
    }
    std::optional<LinkURL> url = LinkURL::parse(*link);
    if (!url || !url->hasAuthority() || url->host().empty()) {
        return std::nullopt;
    }
    const std::string scheme = Lower(url->scheme());
    if (scheme != "https" && scheme != "http") {
        return std::nullopt;
    }
    return url;
}

}  // namespace

// Passing null returns to the shared connection. Calls already made on the earlier connection are
// not cancelled.
void setSupportConnection(KaServerConnection* connection) {
    g_connection.store(connection);
}

std::string helpDeskSite() {
    return Site("HelpDeskSite");
}

std::string supportMailAddress() {
    return Setting("SupportMailAddress").value_or(std::string());
}

std::string knowledgeBaseSite() {
    return Site("KnowledgeBaseSite");
}

std::string helpCenterHome() {
    const std::string site = helpDeskSite();
    // Site never leaves a trailing slash, so the join gives exactly one. An empty site stays empty
    // here, since a bare "/hc/en-us" would be no absolute URL.
    return site.empty() ? std::string() : site + "/hc/en-us";
}

bool isHelpDeskURL(const std::string& url) {
    const std::optional<LinkURL> site = LinkURL::parse(helpDeskSite());
    const std::optional<LinkURL> candidate = LinkURL::parse(url);
    return site && candidate && site->sameOrigin(*candidate);
}

void openSupport() {
    openHelpCenter();
}

void openSupportURL(const std::string& url) {
    Log("ZENDESK OPENING URL: " + url);
    // Only addresses on the help desk site go through sign-on, so return_to never names another
    // origin. A mailto link has no host and therefore drops to the plain Open at the end.
    if (isHelpDeskURL(url) && Connection().isSignedIn()) {
        // The address is captured by copy because the callback may run after this function has
        // returned and the caller's string is gone. Each failure inside still opens the plain
        // address, so the user gets a page without being signed in.
        Connection().getZendeskSsoLink([url](std::optional<std::string> link, KaError error) {
            if (error) {
                Log("Unable to receive the help center link: " + kaErrorDescription(error));
                Open(url);
                return;
            }
            std::optional<LinkURL> full = SignOnURL(link);
            if (!full) {
                Log("Help center link is not valid or empty.");
                Open(url);
                return;
            }
            full->appendQueryItem("return_to", url);
            const std::string text = full->text();
            if (!MakesURL(text)) {
                Log("The return_to link is not valid as a paramater.");
                Open(url);
                return;
            }
            // Logs the page asked for and not the full text, since the sign-on link in it is a
            // credential.
            Log("Opening a full zendesk url: " + url);
            Open(text);
        });
        return;
    }
    Log("Not a zendesk url");
    Open(url);
}

void openHelpCenter() {
    // Sign-on links are requested only for a signed-in user. Otherwise the fallback runs at once,
    // without a request to the connection.
    if (!Connection().isSignedIn()) {
        Log("User is not signed in");
        openSupportFallback();
        return;
    }
    Connection().getZendeskSsoLink([](std::optional<std::string> link, KaError error) {
        if (error) {
            Log("Unable to receive the help center link: " + kaErrorDescription(error));
            openSupportFallback();
            return;
        }
        if (const std::optional<LinkURL> url = SignOnURL(link)) {
            Open(url->text());
            return;
        }
        Log("Help center link is not valid or empty.");
        openSupportFallback();
    });
}

// Mail comes first, then the help center home. This must not call openHelpCenter, which itself
// ends here on failure and would then loop. With both settings off, home is empty, makes no URL,
// and nothing opens.
void openSupportFallback() {
    const std::string mail = Zendesk::supportMailLink();
    if (!mail.empty() && MakesURL(mail)) {
        Open(addingMailSubject(mail));
        return;
    }
    const std::string home = helpCenterHome();
    if (MakesURL(home)) {
        Open(home);
    }
}

std::string addingMailSubject(const std::string& url) {
    return addingMailSubject(url, plat::NSBundle::mainBundle());
}

// Puts the program's name and version in front of the mail's subject and keeps the other query
// items as written. Anything but a mailto URL comes back unchanged. For name "Foo" and version
// "2.1", a link without a subject gains "subject=Foo%202.1", and "subject=Help" becomes
// "subject=Foo%202.1%20Help".
std::string addingMailSubject(const std::string& url, const plat::NSBundle* bundle) {
    std::optional<LinkURL> parsed = LinkURL::parse(url);
    if (!parsed || parsed->scheme() != "mailto") {
        return url;
    }
    std::string label;
    if (bundle) {
        // The display name wins, then the bundle name, then an empty text. The space added after
        // it is there even when name or version is missing.
        label = bundle->infoString("CFBundleDisplayName")
                    .value_or(bundle->infoString("CFBundleName").value_or(std::string()));
    }
    label += ' ';
    if (bundle) {
        label += bundle->infoString("CFBundleShortVersionString").value_or(std::string());
    }

    std::optional<std::vector<LinkURL::QueryItem>> items = parsed->queryItems();
    // No query at all is none rather than an empty list, so a list has to be made before an item
    // can be added.
    if (!items) {
        items.emplace();
    }
    // Names are compared after decoding, so "%73ubject" is found too. A malformed name decodes to
    // none and does not match. Only the first subject found is changed.
    auto subject = std::find_if(items->begin(), items->end(), [](const LinkURL::QueryItem& item) {
        return PercentDecode(item.name) == std::string("subject");
    });
    if (subject != items->end()) {
        // A subject without '=' or with a malformed escape counts as empty. The old text is
        // decoded first because the joined text is encoded again below; otherwise "%20" would turn
        // into "%2520".
        const std::string old =
            PercentDecode(subject->value.value_or(std::string())).value_or(std::string());
        subject->value = PercentEncode(label + ' ' + old);
    } else {
        items->push_back({"subject", PercentEncode(label)});
    }
    parsed->setQueryItems(items);
    return parsed->text();
}

namespace Zendesk {

std::string supportMailLink() {
    const std::string address = supportMailAddress();
    return address.empty() ? std::string() : "mailto:" + address;
}

void openSupportMail() {
    const std::string mail = supportMailLink();
    if (!mail.empty() && MakesURL(mail)) {
        // The mailto link is not on the help desk site, so openSupportURL passes it straight to
        // the workspace without a sign-on request.
        openSupportURL(addingMailSubject(mail));
        return;
    }
    openHelpCenter();
}

namespace {

// Whether every byte is one of `digits`, at the places `shape` marks with
// 'x' (other places must equal the shape's own byte).
bool HasShape(std::string_view text, std::string_view shape) {
    // Equal lengths are required first, which keeps shape[i] in range below and refuses an empty
    // text for a non-empty shape.
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (shape[i] == 'x') {
            // Only lower-case hexadecimal digits pass, so a key written in capitals counts as not
            // set.
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
                return false;
            }
        } else if (c != shape[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string widgetBaseURL() {
    return Site("WidgetBaseURL");
}

std::string widgetKey() {
    // A malformed key is turned into an empty string, the same result as a setting that is off, so
    // callers need one test for both.
    std::string key = Setting("WidgetKey").value_or(std::string());
    return HasShape(key, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx") ? key : std::string();
}

std::string messagingKeyId() {
    std::string id = Setting("MessagingKeyId").value_or(std::string());
    return HasShape(id, "app_xxxxxxxxxxxxxxxxxxxxxxxx") ? id : std::string();
}

namespace {

std::string UpperUuid() {
    std::string text = mcom::Uuid::Generate().ToString();
    for (char& c : text) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A host path from a file: URL or an absolute path; none for anything
// else.
std::optional<std::string> FilePathOf(const std::string& text) {
    // An absolute path is taken literally: "%20" in it stays three characters. Only file URLs are
    // decoded below.
    if (!text.empty() && text[0] == '/') {
        return text;
    }
    const std::optional<LinkURL> url = LinkURL::parse(text);
    if (!url || Lower(url->scheme()) != "file" || !url->hasAuthority() ||
        !(url->host().empty() || url->host() == "localhost")) {
        return std::nullopt;
    }
    const std::string afterScheme = text.substr(text.find("//") + 2);
    const size_t slash = afterScheme.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    std::string path = afterScheme.substr(slash);
    // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" remains part of
    // the file name.
    path = path.substr(0, path.find_first_of("?#"));
    std::optional<std::string> decoded = PercentDecode(path);
    // A decoded NUL would end the path early in the C calls, which would then act on a different
    // file from the one named.
    if (!decoded || decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return decoded;
}

std::string LastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Folder(const std::string& path) {
    // "/tmp/out.zip" gives "/tmp". A file directly under the root, or a name without a slash,
    // gives "/".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The user's temporary folder (NSTemporaryDirectory), made when missing.
std::optional<std::string> TemporaryFolder() {
    char buffer[1024];
    std::string folder = plat::TempBase();
    // confstr returns 0 when it has no value, and the platform's base folder is then kept. A
    // folder that already exists is no failure.
    if (plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer) != 0) {
        folder = buffer;
    }
    const std::error_code made = mcom::MakePath(mcom::FilePath(folder));
    if (made && made != std::errc::file_exists) {
        return std::nullopt;
    }
    return folder;
}

// Owns one descriptor and closes it on every way out of a scope. Copying is forbidden because two
// owners would close the same number twice, perhaps after it had been given to another file.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool CopyAll(int from, int to) {
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take fewer bytes than asked. If 65536 were read and 40000 written, the next
        // round starts at offset 40000 with 25536 left. An interrupted call is repeated and does
        // not count as a failure.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += w;
        }
    }
}

// A regular file's bytes into a new file (never over an existing one).
bool CopyRegularFile(const std::string& from, const std::string& to, mode_t mode) {
    // Non-blocking, so that a FIFO put in the file's place cannot stall
    // the open; it is refused just after.
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file tested is the very
    // one read even if the name is changed meanwhile.
    if (source.fd < 0 || ::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    ::fcntl(source.fd, F_SETFL, 0);
    // O_EXCL makes the call fail when the name exists, so the unlink further down removes only a
    // file made by this call. The mode is still narrowed by the process's umask.
    Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (target.fd < 0) {
        return false;
    }
    // The data is flushed before success is reported, so CopyToDestination does not give the final
    // name to bytes not yet written out. On failure the incomplete file is removed.
    if (!CopyAll(source.fd, target.fd) || ::fsync(target.fd) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

// The archive to the destination, which must not exist: written beside
// it under a private name, then moved in place without replacing
// anything. Errno tells why it failed.
bool CopyToDestination(const std::string& archive, const std::string& destination) {
    // The partial file lies in the destination's own folder because a rename or hard link cannot
    // cross file systems. For "/tmp/out.zip" it is "/tmp/.<UUID>.partial".
    const std::string partial = Folder(destination) + "/." + UpperUuid() + ".partial";
    if (!CopyRegularFile(archive, partial, 0644)) {
        return false;
    }
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
        0) {
        return true;
    }
    // Saved at once, because the unlink below may overwrite errno and the caller puts its text in
    // the log.
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the no-replace rename: a hard link fails
        // the same way on an existing destination.
        if (::link(partial.c_str(), destination.c_str()) == 0) {
            ::unlink(partial.c_str());
            return true;
        }
        error = errno;
    }
    ::unlink(partial.c_str());
    errno = error;
    return false;
}

// Writes the archive of the staged names; false with the reason.
bool WriteArchive(const std::string& archive, const std::string& staging,
                  const std::vector<std::string>& names, std::string* why) {
    if (names.empty()) {
        // libzip writes no file for an archive without entries: the empty
        // archive is its end record alone.
        static const unsigned char kEmpty[22] = {'P', 'K', 5, 6};
        Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.fd < 0 || ::write(out.fd, kEmpty, sizeof kEmpty) != ssize_t(sizeof kEmpty)) {
            *why = std::strerror(errno);
            return false;
        }
        return true;
    }
    int code = 0;
    // ZIP_EXCL refuses an existing file. On failure there is no archive handle to ask, so the
    // reason is built from the code alone.
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        *why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return false;
    }
    for (const std::string& name : names) {
        const std::string path = staging + "/" + name;
        // The source only records the path; libzip reads the file during zip_close. The staged
        // copies must therefore stay in place until that call has returned.
        zip_source_t* source = zip_source_file(zip, path.c_str(), 0, -1);
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // A successful zip_file_add hands the source to the archive, which then frees it.
            // After a failed add it still belongs to this function and has to be freed here.
            if (source) {
                zip_source_free(source);
            }
            *why = zip_strerror(zip);
            zip_discard(zip);
            return false;
        }
    }
    // The archive is really written here, so read and disk errors show up at this point. A failed
    // close leaves the handle open, and zip_discard then releases it without writing.
    if (zip_close(zip) != 0) {
        *why = zip_strerror(zip);
        zip_discard(zip);
        return false;
    }
    return true;
}

std::optional<std::string> ZipNow(const std::string& destination,
                                  const std::vector<std::string>& files) {
    // Every input and the destination are checked before anything is created, so a bad argument
    // leaves no trace on disk. One unusable file fails the whole request; there is no partial
    // archive.
    std::vector<std::string> paths;
    for (const std::string& file : files) {
        const std::optional<std::string> path = FilePathOf(file);
        struct stat st;
        if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Log("ERROR: " + file + " is not a file or does not exist.");
            return std::nullopt;
        }
        paths.push_back(*path);
    }
    const std::optional<std::string> target = FilePathOf(destination);
    if (!target) {
        Log("ERROR: Unable to zip archive to the destination: " + destination +
            ". It is no file URL.");
        return std::nullopt;
    }

    const std::optional<std::string> temporary = TemporaryFolder();
    // The substitute base folder serves only the log message: without a temporary folder the
    // condition below fails before mkdir is tried.
    const std::string staging = temporary.value_or(plat::TempBase()) + "/" + UpperUuid();
    // Private: the copies may hold what the user would not show others.
    if (!temporary || ::mkdir(staging.c_str(), 0700) != 0) {
        Log("ERROR: Unable to create a temporary directory " + staging);
        return std::nullopt;
    }
    // Declared only after mkdir has succeeded, so it removes a folder this call made. From here on
    // each return, good or bad, deletes the copies and the archive with it.
    struct Staged {
        std::string folder;
        ~Staged() { mcom::RemoveTree(mcom::FilePath(folder)); }
    } staged{staging};

    std::vector<std::string> names;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Entries are flat: only the last component is kept, so "/a/x.log" is stored as "x.log".
        // The names must differ, since a second "x.log" meets the first in the staging folder,
        // fails to copy and ends the request.
        const std::string name = LastComponent(paths[i]);
        if (!CopyRegularFile(paths[i], staging + "/" + name, 0600)) {
            Log("Error: Unable to copy " + files[i] + " to the temp directory.");
            return std::nullopt;
        }
        names.push_back(name);
    }

    // Named anew each time, so that a second archive made in the same
    // second is not taken for the first.
    const std::string archive = staging + "/" + UpperUuid() + ".zip";
    std::string why;
    if (!WriteArchive(archive, staging, names, &why)) {
        Log("ERROR: Unable to zip archive to the destination: " + destination + ". " + why);
        return std::nullopt;
    }
    if (!CopyToDestination(archive, *target)) {
        Log("ERROR: Unable to copy the temporary zip archive " + archive +
            " to the destination: " + destination + ". " + std::strerror(errno));
        return std::nullopt;
    }
    // Returns the destination as the caller wrote it, URL or path, not the decoded path used for
    // the file.
    return destination;
}

// An error text for the log: the link is a credential, so a text that
// quotes it is replaced by the error's domain and code.
std::string WithoutLink(const std::string& description, const std::string& link,
                        const plat::NSError& error) {
    const size_t query = link.find('?');
    const bool quotes = description.find(link) != std::string::npos ||
                        (query != std::string::npos &&
                         description.find(link.substr(query + 1)) != std::string::npos);
    if (!quotes) {
        return description;
    }
    return error.domain + " error " + std::to_string(error.code) + ".";
}

}  // namespace

// Returns at once. The arguments are copied into the block, and the completion runs on the global
// queue's thread, so a caller that needs another thread must switch to it. An empty completion is
// allowed.
void zipFiles(const std::string& destination, const std::vector<std::string>& files,
              ZipCompletion completion) {
    plat::dispatch_async(plat::dispatch_get_global_queue(plat::QOS_CLASS_USER_INITIATED, 0),
                         [destination, files, completion = std::move(completion)] {
                             std::optional<std::string> result = ZipNow(destination, files);
                             if (completion) {
                                 completion(std::move(result));
                             }
                         });
}

void followSignOnLink(std::function<void(bool)> completion) {
    // Both nested callbacks need the completion, and the inner one may run after the outer has
    // returned. Sharing one copy keeps it alive until the last of them is gone.
    auto done = std::make_shared<std::function<void(bool)>>(std::move(completion));
    Connection().getZendeskSsoLink([done](std::optional<std::string> link, KaError error) {
        auto finish = [done](bool ok) {
            if (*done) {
                (*done)(ok);
            }
        };
        if (error) {
            Log("ERROR: No sign-on link could be had from the user-center service. " +
                kaErrorDescription(error));
            finish(false);
            return;
        }
        const std::optional<LinkURL> url = SignOnURL(link);
        if (!url) {
            Log("ERROR: Unable to acquire the help center link.");
            finish(false);
            return;
        }
        // One GET; the answer's status and body do not matter.
        const std::string text = url->text();
        const plat::NSURLRequest request(
            text, plat::NSURLRequestCachePolicy::UseProtocolCachePolicy, 60.0);
        std::shared_ptr<plat::NSURLSessionDataTask> task =
            plat::NSURLSession::sharedSession()->dataTaskWithRequest(
                request, [finish, text](const std::string&, std::shared_ptr<plat::NSURLResponse>,
                                        std::optional<plat::NSError> failure) {
                    // Only a transport failure counts as false. An answer with an error status
                    // still ends in true.
                    if (failure) {
                        Log("ERROR: Unable to follow the help center link. " +
                            WithoutLink(failure->localizedDescription, text, *failure));
                        finish(false);
                        return;
                    }
                    finish(true);
                });
        // A task is created suspended, so without this call no request is sent and the completion
        // is never called.
        task->resume();
    });
}

}  // namespace Zendesk

}  // namespace app
