/*
 * Sends each DiskArbitration request with a heap-allocated promise as its context, and the C
 * callback that answers sets that promise and deletes it. Eject, unmount and mount requests share
 * one path through Request and Completed; MountAndGetPath has a callback of its own because it
 * answers with a path. Waiting goes through AwaitFor, which gives up at a bound while the promise
 * stays with the callback. Answers arrive on the queue of the disk's session, so a queue must be
 * set before a request is waited for. MountApproval and MountedVolume build on these parts and
 * undo their registration or mount when destroyed.
 */
#include "mcom/disk_arbitration.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include "mcom/cf.h"
#include "mcom/error.h"
#include "mcom/typed_value.h"
#include "simmac/machine_root.h"
#include "syslog/os_log.h"

namespace mcom::disk_arbitration {

namespace {

using plat::DAReturn;

std::error_code StatusCode(DAReturn status) {
    return std::error_code(int(status), ErrorCategory());
}

// Callers pass a format with two arguments in this order: the disk's BSD name as a C string, then
// the dissenter as an object. A null disk or a disk without a name is logged as an empty string.
void LogRefusal(const char* format, plat::DADiskRef disk, plat::DADissenterRef dissenter) {
    if (plat::os_log_type_enabled(OS_LOG_DEFAULT, plat::OS_LOG_TYPE_DEFAULT)) {
        const char* bsd = disk ? plat::DADiskGetBSDName(disk) : nullptr;
        os_log(OS_LOG_DEFAULT, format, bsd ? bsd : "", dissenter);
    }
}

// One request's promise, freed by the callback once it has set the value.
template <class T>
struct Completion {
    std::promise<T> promise;
};

// The context is the Completion that Request allocated, and this call ends its life, so it must
// run once per request. The dissenter is borrowed from DiskArbitration for the length of the
// callback; it is retained because the future's reader looks at it later, on another thread. An
// empty value means success.
void Completed(plat::DADiskRef disk, plat::DADissenterRef dissenter, void* context) noexcept {
    auto* completion = static_cast<Completion<Dissent>*>(context);
    if (dissenter) {
        LogRefusal("operation for %{public}s failed: %@", disk, dissenter);
        completion->promise.set_value(Dissenter::Retain(dissenter));
    } else {
        completion->promise.set_value(std::nullopt);
    }
    delete completion;
}

// The mount path a disk's description holds.
Optional<FilePath> VolumePath(const Disk& disk) {
    CFRef<plat::CFDictionaryRef> description = disk.Description();
    CFRef<plat::CFURLRef> url =
        CopyTypedValue::URL(description.get(), kDADiskDescriptionVolumePathKey);
    // A disk whose description has no volume path, as when it isn't mounted, gives nothing here;
    // callers use that as the test for being mounted.
    return url ? ToFilePath(url.get(), true) : std::nullopt;
}

// DiskArbitration names places by their macOS paths, which on the simulated
// Mac lie below its root/ folder; a place outside the machine stays a host
// path.
FilePath LocalPath(const FilePath& macPath) {
    const std::string host = plat::simmac::HostPath(macPath.string());
    struct ::stat st;
    // The existence check picks the path: the mapped one is used when something is there on the
    // host, otherwise the path comes back as it was given.
    return ::stat(host.c_str(), &st) == 0 ? FilePath(host) : macPath;
}

Optional<Directory> OpenMountPoint(const FilePath& macPath) {
    Result<Directory> opened = OpenDirectory(LocalPath(macPath));
    if (!opened) {
        return std::nullopt;
    }
    return std::move(opened).value();
}

// Gives a future that is ready at once, so that failures found before DiskArbitration is asked
// reach the caller the same way as its own answers.
template <class T>
std::future<T> Answered(T value) {
    std::promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
}

std::future<Dissent> Request(const Disk& disk,
                             const std::function<void(plat::DADiskRef, void*)>& ask) {
    // Without a disk no callback would ever come, so the refusal is answered here.
    if (!disk.Get()) {
        return Answered<Dissent>(Dissenter::Create(plat::kDAReturnBadArgument, nullptr));
    }
    auto* completion = new Completion<Dissent>;
    // The future is taken before the request goes out: the callback may run on another thread and
    // delete the completion before `ask` returns, so `completion` must not be touched after that
    // call.
    std::future<Dissent> answer = completion->promise.get_future();
    ask(disk.Get(), completion);
    return answer;
}

// The answer within `bound`, or nothing past it.
template <class T>
Optional<T> AwaitFor(std::future<T>& answer, std::chrono::milliseconds bound) {
    // Reading the value uses the future up, so a second wait on an answered future finds it
    // invalid and gives nothing. After a time-out the future stays valid and can be waited for
    // again.
    if (!answer.valid() || answer.wait_for(bound) != std::future_status::ready) {
        return std::nullopt;
    }
    return answer.get();
}

bool IsPrivilegeRefusal(DAReturn status) {
    return status == plat::kDAReturnNotPermitted || status == plat::kDAReturnNotPrivileged;
}

}  // namespace

// ---- Sessions, disks, dissenters

Session Session::Create() {
    Session s;
    s.m_ref = CFRef<plat::DASessionRef>::Adopt(plat::DASessionCreate(nullptr));
    return s;
}

// On an empty session this does nothing. It is const because the change is made to the
// DiskArbitration session, which copies of this wrapper share, and not to the wrapper.
void Session::SetDispatchQueue(plat::dispatch_queue_t queue) const noexcept {
    if (m_ref) {
        plat::DASessionSetDispatchQueue(m_ref.get(), queue);
    }
}

void Session::SetDispatchQueue(const dispatch::Queue& queue) const noexcept {
    SetDispatchQueue(queue.Get());
}

Disk Disk::Adopt(plat::DADiskRef disk) noexcept {
    Disk d;
    d.m_ref = CFRef<plat::DADiskRef>::Adopt(disk);
    return d;
}

Disk Disk::Retain(plat::DADiskRef disk) noexcept {
    Disk d;
    d.m_ref = CFRef<plat::DADiskRef>::Retain(disk);
    return d;
}

Optional<Disk> Disk::FromBSDName(const Session& session, const char* name) {
    if (!session || !name) {
        return std::nullopt;
    }
    Disk d = Adopt(plat::DADiskCreateFromBSDName(nullptr, session.Get(), name));
    // DiskArbitration may hand back a disk object that has no BSD name; such a disk is dropped
    // here, and its reference is released with `d`.
    if (!d.Get() || !d.BSDName()) {
        return std::nullopt;
    }
    return d;
}

Optional<Disk> Disk::FromVolumePath(const Session& session, plat::CFURLRef path) {
    if (!session || !path) {
        return std::nullopt;
    }
    Disk d = Adopt(plat::DADiskCreateFromVolumePath(nullptr, session.Get(), path));
    return d.Get() ? Optional<Disk>(std::move(d)) : std::nullopt;
}

Optional<Disk> Disk::FromIOMedia(const Session& session, plat::io_service_t media) {
    if (!session || !media) {
        return std::nullopt;
    }
    Disk d = Adopt(plat::DADiskCreateFromIOMedia(nullptr, session.Get(), media));
    return d.Get() ? Optional<Disk>(std::move(d)) : std::nullopt;
}

const char* Disk::BSDName() const noexcept {
    return m_ref ? plat::DADiskGetBSDName(m_ref.get()) : nullptr;
}

// For a partition such as disk4s1 this is disk4; a disk that is already whole answers itself.
Optional<Disk> Disk::WholeDisk() const {
    if (!m_ref) {
        return std::nullopt;
    }
    Disk d = Adopt(plat::DADiskCopyWholeDisk(m_ref.get()));
    return d.Get() ? Optional<Disk>(std::move(d)) : std::nullopt;
}

CFRef<plat::CFDictionaryRef> Disk::Description() const {
    if (m_ref) {
        // The copy call returns an owned reference, hence Adopt. Retaining it as well would leak
        // the dictionary.
        if (plat::CFDictionaryRef d = plat::DADiskCopyDescription(m_ref.get())) {
            return CFRef<plat::CFDictionaryRef>::Adopt(d);
        }
    }
    return MakeDictionary(std::span<const CFPair>());
}

Optional<plat::io_service_t> Disk::IOMedia() const {
    plat::io_service_t media = m_ref ? plat::DADiskCopyIOMedia(m_ref.get()) : 0;
    return media ? Optional<plat::io_service_t>(media) : std::nullopt;
}

Dissenter Dissenter::Create(DAReturn status, plat::CFStringRef text) {
    Dissenter d;
    d.m_ref = CFRef<plat::DADissenterRef>::Adopt(plat::DADissenterCreate(nullptr, status, text));
    return d;
}

Dissenter Dissenter::Retain(plat::DADissenterRef dissenter) noexcept {
    Dissenter d;
    d.m_ref = CFRef<plat::DADissenterRef>::Retain(dissenter);
    return d;
}

DAReturn Dissenter::Status() const noexcept {
    // An empty wrapper reports a general error, so that a refusal without an object is not read as
    // success.
    return m_ref ? plat::DADissenterGetStatus(m_ref.get()) : plat::kDAReturnError;
}

void ThrowIfDissented(const Optional<Dissenter>& dissent) {
    if (dissent) {
        throw std::system_error(StatusCode(dissent->Status()));
    }
}

// ---- Requests

std::future<Dissent> Eject(const Disk& disk) {
    return Request(disk, [](plat::DADiskRef d, void* c) {
        plat::DADiskEject(d, plat::kDADiskEjectOptionDefault, Completed, c);
    });
}

std::future<Dissent> Unmount(const Disk& disk) {
    return Request(disk, [](plat::DADiskRef d, void* c) {
        plat::DADiskUnmount(d, plat::kDADiskUnmountOptionDefault, Completed, c);
    });
}

// The whole option extends the request to the volumes on the whole disk that `disk` belongs to,
// still with a single answer.
std::future<Dissent> UnmountWholeDisk(const Disk& disk) {
    return Request(disk, [](plat::DADiskRef d, void* c) {
        plat::DADiskUnmount(d, plat::kDADiskUnmountOptionWhole, Completed, c);
    });
}

std::future<Dissent> MountWholeDisk(const Disk& disk) {
    return Request(disk, [](plat::DADiskRef d, void* c) {
        plat::DADiskMount(d, nullptr, plat::kDADiskMountOptionWhole, Completed, c);
    });
}

std::future<Dissent> MountWithArguments(const Disk& disk, plat::CFURLRef path,
                                        const std::vector<std::string>& arguments) {
    // With no arguments to pass, the plain mount call does the job. Capturing `path` unretained is
    // enough, since Request runs the lambda before it returns.
    if (arguments.empty()) {
        return Request(disk, [path](plat::DADiskRef d, void* c) {
            plat::DADiskMount(d, path, plat::kDADiskMountOptionDefault, Completed, c);
        });
    }
    // A null-terminated list whose strings live until the call returns.
    std::vector<CFRef<plat::CFStringRef>> strings;
    // Holds borrowed pointers to the strings owned above. Growth of `strings` moves the owners but
    // not the string objects, so pointers already stored here stay valid.
    std::vector<plat::CFStringRef> list;
    for (const std::string& a : arguments) {
        strings.push_back(MakeString(a.c_str()));
        // One argument that can't be made into a string refuses the whole request, so that a mount
        // never goes ahead with an option such as "ro" missing.
        if (!strings.back()) {
            return Answered<Dissent>(Dissenter::Create(plat::kDAReturnBadArgument, nullptr));
        }
        list.push_back(strings.back().get());
    }
    list.push_back(nullptr);
    // Capturing `list` by reference works because Request calls the lambda before returning; it
    // must not be kept for later.
    return Request(disk, [path, &list](plat::DADiskRef d, void* c) {
        plat::DADiskMountWithArguments(d, path, plat::kDADiskMountOptionDefault, Completed, c,
                                       list.data());
    });
}

// Read-only is the default, since the writable bit takes "ro" away. Flags 0 give {"ro"}, 1 gives
// {}, 2 gives {"ro", "nobrowse"} and 3 gives {"nobrowse"}.
std::vector<std::string> MountArguments(uint32_t flags) {
    std::vector<std::string> out;
    if (!(flags & kMountWritable)) {
        out.push_back("ro");
    }
    if (flags & kMountHidden) {
        out.push_back("nobrowse");
    }
    return out;
}

// Without a mount point `url` stays null, which asks for the default place. A mount point that
// gives no URL is refused instead of falling back to that place. Flags of 1 yield no arguments and
// so end in a plain DADiskMount.
std::future<Dissent> MountWithFlags(const Disk& disk, const Optional<FilePath>& mountPoint,
                                    uint32_t flags) {
    CFRef<plat::CFURLRef> url;
    if (mountPoint) {
        url = MakeDirectoryURL(*mountPoint);
        if (!url) {
            return Answered<Dissent>(Dissenter::Create(plat::kDAReturnBadArgument, nullptr));
        }
    }
    return MountWithArguments(disk, url.get(), MountArguments(flags));
}

namespace {

void MountedWithPath(plat::DADiskRef disk, plat::DADissenterRef dissenter, void* context) noexcept {
    auto* completion = static_cast<Completion<Result<FilePath>>*>(context);
    // An already mounted volume has its path whatever DiskArbitration said.
    Optional<FilePath> path = VolumePath(Disk::Retain(disk));
    // The path is checked before the dissenter, so a refusal for an already mounted volume still
    // answers with its path. If there is neither a path nor a dissenter, the last branch reports
    // kDAReturnError, because success here requires a path.
    if (path) {
        completion->promise.set_value(std::move(*path));
    } else if (dissenter) {
        LogRefusal("mount operation for %{public}s failed: %@", disk, dissenter);
        completion->promise.set_value(StatusCode(plat::DADissenterGetStatus(dissenter)));
    } else {
        completion->promise.set_value(StatusCode(plat::kDAReturnError));
    }
    delete completion;
}

}  // namespace

// Doesn't go through Request, whose completion carries a Dissent; the rules are the same, with the
// future taken first and the completion left to the callback.
std::future<Result<FilePath>> MountAndGetPath(const Disk& disk) {
    if (!disk.Get()) {
        return Answered<Result<FilePath>>(StatusCode(plat::kDAReturnBadArgument));
    }
    auto* completion = new Completion<Result<FilePath>>;
    std::future<Result<FilePath>> answer = completion->promise.get_future();
    plat::DADiskMount(disk.Get(), nullptr, plat::kDADiskMountOptionDefault, MountedWithPath,
                      completion);
    return answer;
}

Dissent Await(std::future<Dissent>& answer, std::chrono::milliseconds bound) {
    // Two layers of optional: the outer one is empty when no answer came within the bound, the
    // inner one is empty when the request succeeded. Mixing them up would turn a time-out into a
    // success.
    Optional<Dissent> got = AwaitFor(answer, bound);
    return got ? std::move(*got) : Dissenter::Create(plat::kDAReturnError, nullptr);
}

Result<FilePath> Await(std::future<Result<FilePath>>& answer, std::chrono::milliseconds bound) {
    Optional<Result<FilePath>> got = AwaitFor(answer, bound);
    return got ? std::move(*got) : Result<FilePath>(StatusCode(plat::kDAReturnError));
}

// ---- Mount approval

struct MountApproval::State {
    // Kept so that the callback is unregistered from the session it was registered with, whatever
    // the caller does with its own wrapper.
    Session session;
    ApprovalBlock block;
};

namespace {

// `context` is the State, which lives on the heap so that its address stays the same when the
// MountApproval is moved.
plat::DADissenterRef Approve(plat::DADiskRef disk, void* context) noexcept {
    auto* state = static_cast<MountApproval::State*>(context);
    Optional<Dissenter> dissent = state->block(Disk::Retain(disk));
    // A Dissenter that wraps nothing counts as approval, the same as no dissent.
    if (!dissent || !dissent->Get()) {
        return nullptr;
    }
    // DiskArbitration releases what the callback answers.
    return static_cast<plat::DADissenterRef>(plat::CFRetain(dissent->Get()));
}

}  // namespace

MountApproval::MountApproval(const Session& session, ApprovalBlock block)
    : m_state(std::make_unique<State>(State{session, std::move(block)})) {
    // The state is complete before this call, since approvals can be asked for as soon as the
    // callback is registered. The null match dictionary selects every disk.
    plat::DARegisterDiskMountApprovalCallback(session.Get(), nullptr, Approve, m_state.get());
}

MountApproval MountApproval::RefuseOneDisk(const Session& session, std::string bsdName) {
    return MountApproval(session, [name = std::move(bsdName)](const Disk& disk) -> Dissent {
        const char* bsd = disk.BSDName();
        // Whole names are compared, not prefixes. With name "disk4", disk4 matches here, disk4s1
        // matches below through its whole disk, and disk40 matches neither. A disk without a name
        // is not refused by this test.
        bool refuse = bsd && name == bsd;
        if (!refuse) {
            Optional<Disk> whole = disk.WholeDisk();
            const char* wholeName = whole ? whole->BSDName() : nullptr;
            refuse = wholeName && name == wholeName;
        }
        if (refuse) {
            return Dissenter::Create(plat::kDAReturnBusy, nullptr);
        }
        return std::nullopt;
    });
}

MountApproval& MountApproval::operator=(MountApproval&& other) noexcept {
    if (this != &other) {
        // The old callback must be unregistered while its state still exists, because
        // DiskArbitration holds that state's address.
        Unregister();
        m_state = std::move(other.m_state);
    }
    return *this;
}

MountApproval::~MountApproval() {
    Unregister();
}

void MountApproval::Unregister() noexcept {
    if (m_state) {
        // The function and context must be the pair given at registration, as together they
        // identify the callback. The state is freed after this. A moved-from object has no state
        // and skips both steps.
        plat::DAUnregisterApprovalCallback(m_state->session.Get(), reinterpret_cast<void*>(Approve),
                                           m_state.get());
        m_state.reset();
    }
}

// ---- Mounted volumes

MountedVolume::MountedVolume(Directory directory, bool unmountOnClose, bool removeMountPointOnClose,
                             std::chrono::milliseconds waitBound) noexcept
    : m_directory(std::move(directory)),
      m_unmountOnClose(unmountOnClose),
      m_removeMountPointOnClose(removeMountPointOnClose),
      m_waitBound(waitBound) {}

// Clearing the source's unmount flag leaves one object in charge of the mount. The removal flag
// can be copied, because Close acts on it only together with an unmount.
MountedVolume::MountedVolume(MountedVolume&& other) noexcept
    : m_directory(std::move(other.m_directory)),
      m_unmountOnClose(std::exchange(other.m_unmountOnClose, false)),
      m_removeMountPointOnClose(other.m_removeMountPointOnClose),
      m_waitBound(other.m_waitBound) {}

MountedVolume& MountedVolume::operator=(MountedVolume&& other) noexcept {
    if (this != &other) {
        // Undoes the mount held so far before its directory and flags are overwritten.
        Close();
        m_directory = std::move(other.m_directory);
        m_unmountOnClose = std::exchange(other.m_unmountOnClose, false);
        m_removeMountPointOnClose = other.m_removeMountPointOnClose;
        m_waitBound = other.m_waitBound;
    }
    return *this;
}

MountedVolume::~MountedVolume() {
    Close();
}

std::error_code MountedVolume::Close() {
    // Once: a second close finds nothing to undo.
    const bool unmount = std::exchange(m_unmountOnClose, false);
    const bool remove = std::exchange(m_removeMountPointOnClose, false);
    if (unmount) {
        // The path has to be read while the directory is open; the unmount and the removal below
        // both need it.
        Result<FilePath> point = m_directory.Path();
        if (point) {
            CFRef<plat::CFURLRef> url = MakeDirectoryURL(*point);
            // Closed first, so that it no longer keeps the volume busy.
            std::error_code closed = m_directory.Close();
            (void)closed;
            // A session of its own on a queue of its own: the caller may be
            // on the queue of the session that mounted.
            Session session = Session::Create();
            Optional<Disk> disk = url ? Disk::FromVolumePath(session, url.get()) : std::nullopt;
            if (disk) {
                dispatch::Queue queue = dispatch::Queue::Serial("");
                // The queue must be set before the request, or the answer would have nowhere to
                // arrive and the wait would run to its bound.
                session.SetDispatchQueue(queue);
                std::future<Dissent> answer = Unmount(*disk);
                Await(answer, m_waitBound);
            }
            // Comes after the unmount, since until then the path leads to the volume's root and
            // not to the empty directory beneath it.
            if (remove) {
                RemoveEmptyDirectory(*point);
            }
        }
    }
    return m_directory.Close();
}

// Tries three places in turn: where the disk is already mounted, a new temporary directory, and,
// after a refusal for lack of privilege, the system's default place. The flags of the returned
// volume record what was done here, so that Close undoes that and no more.
Optional<MountedVolume> MountAtTemporaryDirectory(const Disk& disk, uint32_t flags,
                                                  std::chrono::milliseconds waitBound) {
    if (Optional<FilePath> mounted = VolumePath(disk)) {
        if (Optional<Directory> dir = OpenMountPoint(*mounted)) {
            // Both flags are false because this mount was made by someone else: closing leaves it
            // in place. `flags` has no effect on this path.
            return MountedVolume(std::move(*dir), false, false, waitBound);
        }
    }
    Result<FilePath> point = TemporaryDirectoryPath();
    if (!point) {
        return std::nullopt;
    }
    std::future<Dissent> answer = MountWithFlags(disk, *point, flags);
    // AwaitFor is used instead of Await to tell a time-out from a refusal; the two are handled
    // differently below.
    Optional<Dissent> dissent = AwaitFor(answer, waitBound);
    if (!dissent) {
        // No answer in time: the mount may still come, so its point stays.
        return std::nullopt;
    }
    if (!*dissent) {
        Result<Directory> dir = OpenDirectory(*point);
        if (dir) {
            return MountedVolume(std::move(dir).value(), true, true, waitBound);
        }
        RemoveEmptyDirectory(*point);
        return std::nullopt;
    }
    // Refused: the point made for it goes, so that none is left behind.
    RemoveEmptyDirectory(*point);
    // A refusal such as kDAReturnBusy ends here, as another place wouldn't change it;
    // kDAReturnNotPermitted or kDAReturnNotPrivileged leads to the second try.
    if (!IsPrivilegeRefusal((*dissent)->Status())) {
        return std::nullopt;
    }
    // Not allowed at a place of our own: once more at the system's default.
    std::future<Dissent> again = MountWithFlags(disk, std::nullopt, flags);
    Dissent retried = Await(again, waitBound);
    if (retried) {
        return std::nullopt;
    }
    // The system chose the place this time, so the path is read back from the disk's description.
    Optional<FilePath> mounted = VolumePath(disk);
    Optional<Directory> dir = mounted ? OpenMountPoint(*mounted) : std::nullopt;
    if (!dir) {
        return std::nullopt;
    }
    // Closing unmounts, but leaves the mount point alone because it wasn't created here.
    return MountedVolume(std::move(*dir), true, false, waitBound);
}

}  // namespace mcom::disk_arbitration
