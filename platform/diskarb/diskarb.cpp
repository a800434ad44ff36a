/*
 * Simulates the DiskArbitration calls on top of the machine's disk table, volume state and run
 * files. Devices() rebuilds the device list on demand, and lookups, descriptions and operations
 * work from that list. Mount, unmount, rename, eject and claim go through Ask, which records the
 * request, applies the script in diskarb.json and answers later through Deliver, on the session's
 * dispatch queue or its run loop source. Disk watches are fed by Poll, which reads the lines
 * Announce appends to diskarb.log. Disks and queued work hold a session's core weakly, so an ended
 * session gets no more answers.
 */
#include "diskarb/diskarb.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cf/cf_object.h"
#include "iokit/io_registry.h"
#include "iokit/iokit.h"
#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "volumes/apfs.h"
#include "volumes/fsys.h"
#include "volumes/volumes.h"

namespace plat {

namespace {

constexpr char kContentApfsContainer[] = "EF57347C-0000-11AA-AA11-00306543ECAC";

// CF type ids of the DiskArbitration values, after the CF layer's own.
constexpr cf::Kind kSessionKind = cf::Kind(100);
// The three kinds must differ from each other: Disk::Equals casts the other object on a matching
// kind alone.
constexpr cf::Kind kDiskKind = cf::Kind(101);
constexpr cf::Kind kDissenterKind = cf::Kind(102);

// One mount approval registration. The callback and context together identify it when it is
// unregistered.
struct Approval {
    DADiskMountApprovalCallback callback;
    void* context;
    CFDictionaryRef match;  // retained, or null
};

// The state behind a session object, kept apart from it so that disks and queued work can refer to
// it weakly. `mutex` guards the lists, the queue and the polling state. It is not recursive and is
// not held while a client callback runs, because callbacks may register, unregister or change the
// queue.
struct SessionCore {
    ~SessionCore() {
        if (queue) {
            dispatch_release(queue);
        }
    }

    // Process id and a counter, as in "1234-1". It marks the session's claims in claims.json,
    // which other processes read too, so the counter alone would not be enough.
    std::string id;
    std::shared_ptr<runloop::Source> source = runloop::Source::Create();
    std::mutex mutex;
    std::vector<Approval> approvals;
    // Set by DASessionSetDispatchQueue (retained): answers go there instead
    // of to the run loops.
    dispatch_queue_t queue = nullptr;
    // Appeared and disappeared callbacks, and what their announcements are
    // read against: run/diskarb.log from `log_offset`, the devices as last
    // seen (each whole disk's name and description, retained).
    struct Watch {
        // Unique within the session. CallWatches uses it to tell whether a copied watch is still
        // registered, and to address just one watch.
        uint64_t id;
        bool appeared;
        // Stored untyped because both kinds share this struct; `appeared` says which kind it is.
        void* callback;
        void* context;
        CFDictionaryRef match;  // retained, or null
    };
    std::vector<Watch> watches;
    uint64_t next_watch = 1;
    // True from the first registration until a Poll finds no watches left. It keeps a session to
    // one chain of polls however many watches it has.
    bool polling = false;
    uint64_t log_offset = 0;
    // The description is kept because a device that has disappeared can no longer be described,
    // while its disappeared watches still have to be matched against one.
    struct Seen {
        std::string whole;
        CFDictionaryRef description;
    };
    // Keyed by BSD name, whole disks and partitions alike.
    std::map<std::string, Seen> seen;
};

// The queue whose session answer the calling thread delivers, if any: an
// approval of a session on that same queue runs in place.
thread_local dispatch_queue_t t_delivering = nullptr;

// Runs `work` at `due` where the session's answers go: its dispatch queue,
// or the run loops it is scheduled on. Work for a session that has ended by
// then is dropped, as with the run loop source.
void Deliver(const std::shared_ptr<SessionCore>& session, clock::Nanos delay,
             std::function<void()> work) {
    dispatch_queue_t queue = nullptr;
    {
        // The queue is retained under the lock, so a concurrent DASessionSetDispatchQueue that
        // releases the session's reference cannot free it before the dispatch below.
        std::lock_guard lock(session->mutex);
        queue = session->queue;
        if (queue) {
            dispatch_retain(queue);
        }
    }
    if (!queue) {
        session->source->Post(clock::Now() + delay, std::move(work));
        return;
    }
    // Only a weak reference goes into the queued work: a strong one would keep the core alive
    // until the delay had passed, and the work would then run for an ended session.
    std::weak_ptr<SessionCore> weak = session;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delay), queue,
                   [weak, queue, work = std::move(work)] {
                       // The strong reference is held in `live` to the end of the block, so the
                       // core survives `work` even if a callback releases the session.
                       auto live = weak.lock();
                       if (!live) {
                           return;
                       }
                       // The previous value is put back afterwards rather than null, so the mark
                       // stays right if deliveries nest on one thread.
                       dispatch_queue_t outer = std::exchange(t_delivering, queue);
                       work();
                       t_delivering = outer;
                   });
    // Balances the retain made under the lock. The block itself uses the pointer only as a mark to
    // compare with, not to call the queue.
    dispatch_release(queue);
}

// Guards g_sessions and g_requests. The two counters below are atomic and are also read without
// it.
std::mutex g_mutex;
// Weak entries: this list lets Approve reach the sessions of the process without keeping them
// alive. An entry whose session has ended fails to lock and is passed over.
std::vector<std::weak_ptr<SessionCore>> g_sessions;
std::vector<da::Request> g_requests;
std::atomic<size_t> g_live{0};
std::atomic<uint32_t> g_counter{0};

// Gives a reference the caller releases, and does not give null. Bytes that do not convert from
// UTF-8 yield the constant empty string, on which a release has no effect.
CFStringRef NewString(const std::string& s) {
    CFStringRef r = CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
    return r ? r : CFSTR("");
}

// What the daemon knows of one device.
struct Device {
    std::string bsd_name;
    // The BSD name of the whole disk it belongs to; a whole disk names itself. Announcements and
    // DADiskCopyWholeDisk work by this field.
    std::string whole;
    bool is_whole = false;
    // False when something lies on top of the device: a disk with a partition table, or an APFS
    // container.
    bool leaf = true;
    std::string content;
    uint64_t size = 0;
    uint32_t block_size = 512;
    std::string media_name;
    bool writable = true;
    bool removable = false;
    bool ejectable = false;
    bool internal = true;
    std::string protocol;
    std::optional<volumes::Volume> volume;
    json::Value icon;  // "DAMediaIcon", an object, or null for none
};

json::Value DefaultIcon(const Device& dev);

// Read anew at each call, so a test can change the script while the process runs. Without a
// readable script the result is an empty object, in which every lookup finds nothing and the
// daemon behaves normally.
json::Value Script() {
    auto doc = simmac::LoadRunState("diskarb.json", nullptr);
    return doc ? *doc : json::Value::Object();
}

// An ejected disk stays in the machine's disk table; this list in the script is what hides it from
// Devices(). Entries that are not strings are skipped.
bool Ejected(const json::Value& script, const std::string& whole) {
    auto list = simmac::Member(script, "ejected", json::Type::kArray);
    for (size_t i = 0; list && i < list->size(); ++i) {
        if ((*list)[i].IsString() && (*list)[i].AsString() == whole) {
            return true;
        }
    }
    return false;
}

// With `all`, the volumes the devices carry are filled from it; without,
// the devices go without volumes (enough to know which exist).
std::vector<Device> Devices(const std::vector<simmac::Disk>& disks,
                            const std::vector<volumes::Volume>* all) {
    std::vector<Device> out;
    json::Value script = Script();
    const std::vector<volumes::Volume> none;
    const std::vector<volumes::Volume>& vols = all != nullptr ? *all : none;
    // Gives a copy, so the devices do not depend on the lifetime of the volume list.
    auto volume_of = [&](const std::string& bsd) -> std::optional<volumes::Volume> {
        for (auto& v : vols) {
            if (v.bsd_name == bsd) {
                return v;
            }
        }
        return std::nullopt;
    };
    for (const simmac::Disk& disk : disks) {
        // Skipping the disk here drops its partitions along with it.
        if (Ejected(script, disk.bsd_name)) {
            continue;
        }
        Device w;
        w.bsd_name = w.whole = disk.bsd_name;
        w.is_whole = true;
        w.leaf = disk.table.scheme == simmac::Scheme::kNone;
        w.content = disk.table.scheme == simmac::Scheme::kGpt   ? "GUID_partition_scheme"
                    : disk.table.scheme == simmac::Scheme::kMbr ? "FDisk_partition_scheme"
                                                                : "";
        w.size = disk.size;
        // A media size the description sets, as the IORegistry shows it.
        if (const json::Value* size =
                simmac::Member(disk.config.media, "Size", json::Type::kNumber);
            size && size->IsInteger() && size->AsInteger() > 0) {
            w.size = uint64_t(size->AsInteger());
        }
        w.block_size = disk.block_size;
        w.media_name = disk.config.model.empty() ? "Simulated Disk " + std::to_string(disk.number)
                                                 : disk.config.model;
        w.writable = disk.writable;
        w.removable = disk.config.removable;
        w.ejectable = disk.config.ejectable;
        w.internal = disk.config.internal;
        w.protocol = disk.config.protocol;
        // no
        w.volume = volume_of(disk.bsd_name);  // a file system on the whole disk
        const json::Value* icon =
            disk.config.media.IsObject() ? disk.config.media.Find("IOMediaIcon") : nullptr;
        // DefaultIcon reads `removable` and `internal`, so this has to follow the assignments
        // above.
        w.icon = icon && icon->IsObject() ? *icon : DefaultIcon(w);
        // The whole disk goes in before its partitions, and appeared callbacks are called in this
        // order.
        out.push_back(w);
        for (const simmac::Partition& p : disk.table.partitions) {
            // A partition starts as a copy of its disk and so inherits the block size, the
            // writable, removable, ejectable and internal flags, the protocol and the icon. Only
            // what differs is set below.
            Device d = w;
            d.bsd_name = disk.bsd_name + "s" + std::to_string(p.number);
            d.is_whole = false;
            d.leaf = true;
            d.content = p.content;
            d.size = p.length;
            d.media_name = p.name;
            d.volume = volume_of(d.bsd_name);
            const json::Value* own = disk.config.partitions.IsObject()
                                         ? disk.config.partitions.Find(std::to_string(p.number))
                                         : nullptr;
            const json::Value* icon = own && own->IsObject() ? own->Find("IOMediaIcon") : nullptr;
            // A partition's own icon wins; otherwise it keeps the disk's, which may itself be the
            // default one.
            if (icon && icon->IsObject()) {
                d.icon = *icon;
            }
            out.push_back(d);
        }
    }
    // Containers are whole disks of their own, synthesized beside the physical disks. Without APFS
    // state the loop runs over an empty list.
    auto apfs = volumes::LoadApfs(nullptr);
    for (auto& c : apfs ? apfs->containers : std::vector<volumes::ApfsContainer>{}) {
        Device w;
        w.bsd_name = w.whole = c.bsd_name;
        w.is_whole = true;
        w.leaf = false;
        w.content = kContentApfsContainer;
        w.size = c.size;
        w.block_size = 4096;
        w.media_name = "AppleAPFSMedia";
        w.protocol = "Virtual";
        out.push_back(w);
        for (auto& v : c.volumes) {
            // Each volume copies its container, size included, so every volume of a container
            // reports the full container size.
            Device d = w;
            d.bsd_name = v.bsd_name;
            d.is_whole = false;
            d.leaf = true;
            d.content = volumes::kContentApfsVolume;
            d.media_name = v.name;
            d.volume = volume_of(v.bsd_name);
            out.push_back(d);
        }
    }
    return out;
}

std::vector<Device> Devices() {
    // The disks are loaded once and serve both calls, so the volumes and the devices come from the
    // same reading of the disk table.
    const std::vector<simmac::Disk> disks = simmac::LoadDisks(nullptr);
    const std::vector<volumes::Volume> all = volumes::VolumesOf(disks);
    return Devices(disks, &all);
}

// Each lookup rebuilds the whole device list, so the result shows the state at the time of the
// call. It is a copy that later changes do not reach.
std::optional<Device> FindDevice(const std::string& bsd) {
    for (auto& d : Devices()) {
        if (d.bsd_name == bsd) {
            return d;
        }
    }
    return std::nullopt;
}

// A device as FindDevice gives it, and the volumes it was filled from.
std::optional<Device> FindDevice(const std::string& bsd, std::vector<volumes::Volume>* all) {
    const std::vector<simmac::Disk> disks = simmac::LoadDisks(nullptr);
    *all = volumes::VolumesOf(disks);
    for (auto& d : Devices(disks, all)) {
        if (d.bsd_name == bsd) {
            return d;
        }
    }
    return std::nullopt;
}

// Passing no volumes spares the work of finding them, since only the names matter here.
bool DeviceExists(const std::string& bsd) {
    for (auto& d : Devices(simmac::LoadDisks(nullptr), nullptr)) {
        if (d.bsd_name == bsd) {
            return true;
        }
    }
    return false;
}

// The volumes that lie on whole disk `whole`: its partitions' and those of
// APFS containers with a store on it (or of the container itself).
std::vector<volumes::Volume> VolumesOn(const std::string& whole) {
    std::vector<volumes::Volume> out;
    auto apfs = volumes::LoadApfs(nullptr);
    auto on_disk = [&](const volumes::Volume& v) {
        if (v.whole == whole) {
            return true;
        }
        // For an APFS volume, `whole` is the container's disk. If container disk2 has its store on
        // disk0s2, the volume disk2s1 is found for "disk2" by the test above and for "disk0"
        // through the store.
        const volumes::ApfsContainer* c = apfs ? apfs->Container(v.whole) : nullptr;
        if (!c) {
            return false;
        }
        return std::any_of(c->stores.begin(), c->stores.end(), [&](const volumes::ApfsStore& s) {
            auto dev = simmac::ParseBsdName(s.bsd_name);
            // Reduces the store's name to its whole disk: "disk0s2" parses to disk 0 and gives
            // "disk0".
            return dev && "disk" + std::to_string(dev->disk) == whole;
        });
    };
    for (auto& v : volumes::AllVolumes()) {
        if (on_disk(v)) {
            out.push_back(v);
        }
    }
    return out;
}

}  // namespace

namespace da {

// The CF object a client holds. It is the lasting owner of the core; code elsewhere takes a strong
// reference only while it works, so releasing the last DASessionRef ends the session.
class Session final : public cf::Object {
public:
    Session() : cf::Object(kSessionKind, false), core(std::make_shared<SessionCore>()) {
        core->id = std::to_string(::getpid()) + "-" + std::to_string(++g_counter);
        std::lock_guard lock(g_mutex);
        // Registering makes the session's later approval callbacks visible to mounts asked for
        // through any session of this process.
        g_sessions.push_back(core);
        ++g_live;
    }
    ~Session() override;
    bool Equals(const cf::Object& other) const override { return &other == this; }
    CFHashCode Hash() const override { return CFHashCode(this); }

    std::shared_ptr<SessionCore> core;
};

// A name bound to a session, not a snapshot: facts about the device are looked up at each use. The
// session is held weakly, so a disk that outlives it can still be described, but its requests go
// unanswered.
class Disk final : public cf::Object {
public:
    Disk(std::weak_ptr<SessionCore> s, std::string bsd)
        : cf::Object(kDiskKind, false), session(std::move(s)), bsd_name(std::move(bsd)) {}
    // Two disks are equal when their BSD names are, whatever their sessions. Hash uses the same
    // name, as equal objects must hash alike.
    bool Equals(const cf::Object& other) const override {
        return other.kind() == kDiskKind && static_cast<const Disk&>(other).bsd_name == bsd_name;
    }
    CFHashCode Hash() const override { return std::hash<std::string>()(bsd_name); }

    std::weak_ptr<SessionCore> session;
    std::string bsd_name;
};

// Carries the status of a refusal and an optional text, which it retains for its own lifetime.
class Dissenter final : public cf::Object {
public:
    Dissenter(DAReturn s, CFStringRef text) : cf::Object(kDissenterKind, false), status(s) {
        if (text) {
            string = static_cast<CFStringRef>(CFRetain(text));
        }
    }
    ~Dissenter() override {
        if (string) {
            CFRelease(string);
        }
    }
    bool Equals(const cf::Object& other) const override { return &other == this; }
    CFHashCode Hash() const override { return CFHashCode(status); }

    DAReturn status;
    CFStringRef string = nullptr;
};

namespace {

// Claims of live processes, without those of ended ones.
json::Value LiveClaims(const json::Value& doc) {
    json::Value out = json::Value::Object();
    for (size_t i = 0; i < doc.keys().size(); ++i) {
        // A process that ended without unclaiming leaves its entry in the file. Filtering on each
        // read keeps such an entry from blocking others.
        if (simmac::OwnerLives(doc.ValueAt(i))) {
            out.Set(doc.keys()[i], doc.ValueAt(i));
        }
    }
    return out;
}

// Gives the id of the session that holds the disk, or an empty string when no live process claims
// it; DADiskIsClaimed relies on that.
std::string ClaimOwner(const std::string& bsd) {
    auto doc = simmac::LoadRunState("claims.json", nullptr);
    if (!doc) {
        return "";
    }
    json::Value live = LiveClaims(*doc);
    auto c = simmac::Member(live, bsd.c_str(), json::Type::kObject);
    auto s = c ? simmac::Member(*c, "session", json::Type::kString) : nullptr;
    return s ? s->AsString() : "";
}

// Removes the claims of one session: all of them when `only_bsd` is empty, else just that disk's.
// Claims of other sessions are kept, and those of ended processes are dropped in passing.
void DropClaims(const std::string& session_id, const std::string& only_bsd) {
    simmac::UpdateRunState(
        "claims.json",
        [&](json::Value& doc) {
            json::Value live = LiveClaims(doc);
            json::Value out = json::Value::Object();
            for (size_t i = 0; i < live.keys().size(); ++i) {
                auto s = simmac::Member(live.ValueAt(i), "session", json::Type::kString);
                bool ours = s && s->AsString() == session_id;
                // An entry stays if another session holds it, or if one disk was asked for and
                // this is a different one.
                if (!ours || (!only_bsd.empty() && live.keys()[i] != only_bsd)) {
                    out.Set(live.keys()[i], live.ValueAt(i));
                }
            }
            doc = std::move(out);
            return true;
        },
        nullptr);
}

}  // namespace

// Claims are given up first, then every retained CF object is released. The core may outlive this
// for a moment if a delivery has locked it; with the watches cleared, CallWatches finds none of
// its copies registered and calls nothing more.
Session::~Session() {
    DropClaims(core->id, "");
    {
        std::lock_guard lock(core->mutex);
        for (auto& a : core->approvals) {
            if (a.match) {
                CFRelease(a.match);
            }
        }
        core->approvals.clear();
        for (auto& w : core->watches) {
            if (w.match) {
                CFRelease(w.match);
            }
        }
        core->watches.clear();
        for (auto& [bsd, seen] : core->seen) {
            CFRelease(seen.description);
        }
        core->seen.clear();
    }
    --g_live;
}

}  // namespace da

namespace {

const da::Disk* AsDisk(DADiskRef d) {
    return cf::As<da::Disk>(d, kDiskKind);
}

DADiskRef NewDisk(const std::weak_ptr<SessionCore>& session, const std::string& bsd) {
    return new da::Disk(session, bsd);
}

// Entries of the script for an operation: "op:bsd" first, then "op".
const json::Value* Scripted(const json::Value& member, const std::string& op,
                            const std::string& bsd) {
    if (member.IsObject()) {
        // The entry for one disk wins over the general one. With "mount" and "mount:disk0s3" both
        // present, a mount of disk0s3 uses the second and every other mount the first.
        if (auto v = member.Find(op + ":" + bsd)) {
            return v;
        }
        return member.Find(op);
    }
    return nullptr;
}

// For scripts that give plain lists: "mount" covers the operation on every disk, "mount:disk0s3"
// on that one only. A missing value, or one that is not an array, lists nothing.
bool Listed(const json::Value* list, const std::string& op, const std::string& bsd) {
    for (size_t i = 0; list && list->IsArray() && i < list->size(); ++i) {
        const std::string& s = (*list)[i].AsString();
        if (s == op || s == op + ":" + bsd) {
            return true;
        }
    }
    return false;
}

DAReturn StatusOf(const json::Value& v) {
    if (v.IsInteger()) {
        return DAReturn(v.AsInteger());
    }
    // Base 0 lets a script write a status in hex, decimal or octal: "0x10" is 16 and "010" is 8. A
    // value that is neither an integer nor a string becomes the general error.
    return v.IsString() ? DAReturn(std::strtoul(v.AsString().c_str(), nullptr, 0)) : kDAReturnError;
}

// The status a script dissents with: "dissent" { "op:bsd" or "op": status,
// or { "status": status, "times": N } for the next N requests only }.
std::optional<DAReturn> ScriptedDissent(const std::string& op, const std::string& bsd) {
    std::optional<DAReturn> out;
    simmac::UpdateRunState(
        "diskarb.json",
        [&](json::Value& doc) {
            auto member = simmac::Member(doc, "dissent", json::Type::kObject);
            const json::Value* v = member ? Scripted(*member, op, bsd) : nullptr;
            if (!v) {
                return false;
            }
            // A plain status applies to every request and leaves the script unchanged, so the
            // change function returns false.
            if (!v->IsObject()) {
                out = StatusOf(*v);
                return false;
            }
            auto status = v->Find("status");
            auto times = simmac::Member(*v, "times", json::Type::kNumber);
            // An entry that has run down to 0 stays in the script and dissents no more. An
            // exhausted "op:bsd" entry still hides a general "op" entry, because Scripted finds it
            // first.
            if (!status || (times && times->AsInteger() <= 0)) {
                return false;
            }
            out = StatusOf(*status);
            if (!times) {
                return false;
            }
            // Picks the key by the same preference as Scripted, so the count goes down in the
            // entry that was used.
            const std::string key = member->Find(op + ":" + bsd) ? op + ":" + bsd : op;
            // `v` and `member` point into `doc`. The entry and its parent are copied, changed, and
            // only then stored over the old ones. With "times" at 2, two requests dissent, leaving
            // 1 and then 0, and the third is carried out.
            json::Value entry = *v;
            entry.Set("times", json::Value::Integer(times->AsInteger() - 1));
            json::Value all = *member;
            all.Set(key, std::move(entry));
            doc.Set("dissent", std::move(all));
            return true;
        },
        nullptr);
    return out;
}

da::Request Op(const char* operation, DADiskOptions options) {
    da::Request r;
    r.operation = operation;
    r.options = options;
    return r;
}

// Runs `act` when the answer is delivered and hands its status to the
// caller's callback.
void Ask(da::Request request, DADiskRef disk, std::function<DAReturn(const std::string& bsd)> act,
         DADiskMountCallback callback, void* context) {
    const da::Disk* d = AsDisk(disk);
    // Something that is not a disk is neither recorded nor answered.
    if (!d) {
        return;
    }
    const std::string op = request.operation;
    request.bsd_name = d->bsd_name;
    {
        // Recorded before the script or the session is looked at, so Requests() also shows
        // requests that are never answered.
        std::lock_guard lock(g_mutex);
        g_requests.push_back(std::move(request));
    }
    auto session = d->session.lock();
    json::Value script = Script();
    // This comes before the scripted dissent, so an unanswered request does not use up one of its
    // "times".
    if (!session || Listed(script.Find("unanswered"), op, d->bsd_name)) {
        return;
    }
    // Answered on the next turn of the run loop: a script makes the daemon
    // slower where a test needs it.
    clock::Nanos delay = 0;
    if (auto member = script.Find("delay_ms")) {
        // The script gives milliseconds by operation or by operation and disk: {"mount:disk0s3":
        // 500} answers that mount half a second later.
        if (auto v = Scripted(*member, op, d->bsd_name); v && v->IsInteger()) {
            delay = v->AsInteger() * clock::kMillisecond;
        }
    }
    // Settled when the request is made, not when it is answered, so counted dissents go to
    // requests in the order of asking even if their delays differ.
    const std::optional<DAReturn> dissent = ScriptedDissent(op, d->bsd_name);
    // Held until the answer runs, or until the session drops it unanswered.
    std::shared_ptr<const void> hold(CFRetain(disk), [](const void* p) { CFRelease(p); });
    std::string bsd = d->bsd_name;
    // The work does not capture `session`, which would keep the core alive from inside its own
    // queue of answers. The disk held by `hold` refers to the session only weakly.
    Deliver(session, delay, [=] {
        // A scripted dissent replaces the action, so nothing on the machine changes. A scripted
        // status of 0 therefore reports success without the operation having been done.
        DAReturn status = dissent ? *dissent : act(bsd);
        // Success is told by a null dissenter. A dissenter is released right after the callback,
        // so a client that needs it longer has to retain it.
        DADissenterRef dissenter = status ? DADissenterCreate(nullptr, status, nullptr) : nullptr;
        if (callback) {
            callback(static_cast<DADiskRef>(hold.get()), dissenter, context);
        }
        if (dissenter) {
            CFRelease(dissenter);
        }
    });
}

// A busy volume's refusal of an unmount, counted down in the script.
bool RefusesUnmount(const std::string& bsd, bool force) {
    bool refuse = false;
    simmac::UpdateRunState(
        "diskarb.json",
        [&](json::Value& doc) {
            auto busy = simmac::Member(doc, "busy", json::Type::kObject);
            auto entry = busy ? busy->Find(bsd) : nullptr;
            if (!entry) {
                return false;
            }
            auto f = simmac::Member(*entry, "force", json::Type::kBool);
            // Force gets past a busy volume unless its entry says "force": false, which makes it
            // refuse forced unmounts too.
            if (force && (!f || f->AsBool())) {
                return false;
            }
            auto left = simmac::Member(*entry, "refusals", json::Type::kNumber);
            // Without a count the volume stays busy for as long as the entry is there.
            if (!left) {
                refuse = true;
                return false;
            }
            if (left->AsInteger() <= 0) {
                return false;
            }
            // With "refusals" at 2, two unmounts are refused, leaving 1 and then 0, and the third
            // goes through.
            refuse = true;
            json::Value e = *entry;
            e.Set("refusals", json::Value::Integer(left->AsInteger() - 1));
            json::Value b = *busy;
            b.Set(bsd, std::move(e));
            doc.Set("busy", std::move(b));
            return true;
        },
        nullptr);
    return refuse;
}

DAReturn UnmountVolume(const volumes::Volume& v, bool force) {
    auto point = volumes::MountPoint(v.bsd_name);
    if (!point) {
        return kDAReturnNotMounted;
    }
    // The root volume and frozen volumes are busy whatever the options, force included.
    if (*point == "/" || volumes::IsFrozen(v.bsd_name)) {
        return kDAReturnBusy;
    }
    // Asked last because asking counts a refusal down: an unmount that fails for another reason
    // must not spend one.
    if (RefusesUnmount(v.bsd_name, force)) {
        return kDAReturnBusy;
    }
    return volumes::SetMount(v.bsd_name, "", nullptr) ? kDAReturnSuccess : kDAReturnError;
}

DAReturn Unmount(const std::string& bsd, DADiskOptions options) {
    auto dev = FindDevice(bsd);
    if (!dev) {
        return kDAReturnNotFound;
    }
    bool force = options & kDADiskUnmountOptionForce;
    // Only a whole disk with the whole option takes this way. A whole disk without the option is
    // treated like a partition, by the volume that lies directly on it.
    if (dev->is_whole && (options & kDADiskUnmountOptionWhole)) {
        DAReturn first = kDAReturnSuccess;
        for (auto& v : VolumesOn(bsd)) {
            // Volumes that are not mounted are passed over, so a disk with nothing mounted
            // unmounts successfully.
            if (!volumes::MountPoint(v.bsd_name)) {
                continue;
            }
            DAReturn r = UnmountVolume(v, force);
            // The first failure is what the caller hears, but the remaining volumes are still
            // tried, so some may be unmounted even when an error comes back.
            if (r && !first) {
                first = r;
            }
        }
        return first;
    }
    if (!dev->volume) {
        return kDAReturnNotMounted;
    }
    return UnmountVolume(*dev->volume, force);
}

// True when every key of `match` is in the description with an equal value. A null or empty
// dictionary matches every device, and a key the description lacks fails the match.
bool Matches(CFDictionaryRef match, CFDictionaryRef description) {
    if (!match) {
        return true;
    }
    CFIndex n = CFDictionaryGetCount(match);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(match, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i) {
        const void* have = CFDictionaryGetValue(description, keys[size_t(i)]);
        if (!have || !CFEqual(have, values[size_t(i)])) {
            return false;
        }
    }
    return true;
}

// The first dissent of the approval callbacks of the process's sessions.
DAReturn Approve(const std::string& bsd) {
    std::vector<std::shared_ptr<SessionCore>> sessions;
    {
        // Strong references are collected and the lock is let go before any callback runs, since a
        // callback may create a session and that takes the same mutex.
        std::lock_guard lock(g_mutex);
        for (auto& w : g_sessions) {
            if (auto s = w.lock()) {
                sessions.push_back(std::move(s));
            }
        }
    }
    for (auto& s : sessions) {
        std::vector<Approval> approvals;
        dispatch_queue_t queue = nullptr;
        {
            std::lock_guard lock(s->mutex);
            // The copies are used outside the lock. Each match dictionary gets its own reference,
            // so a callback that unregisters an approval does not free a dictionary still to be
            // read here.
            approvals = s->approvals;
            for (auto& a : approvals) {
                if (a.match) {
                    CFRetain(a.match);
                }
            }
            queue = s->queue;
            if (queue) {
                dispatch_retain(queue);
            }
        }
        DAReturn result = kDAReturnSuccess;
        auto ask = [&] {
            DADiskRef disk = NewDisk(s, bsd);
            CFDictionaryRef description = DADiskCopyDescription(disk);
            for (auto& a : approvals) {
                // After the first dissent no further callback is asked, but the loop goes on,
                // because it also releases the references taken on the match dictionaries.
                if (!result && description && Matches(a.match, description)) {
                    // The callback hands over its dissenter with a reference, which is released
                    // here once the status is read. Null means approval.
                    if (DADissenterRef d = a.callback(disk, a.context)) {
                        result = DADissenterGetStatus(d);
                        CFRelease(d);
                    }
                }
                if (a.match) {
                    CFRelease(a.match);
                }
            }
            if (description) {
                CFRelease(description);
            }
            CFRelease(disk);
        };
        // A session on a queue is asked on that queue; on the queue this
        // answer is delivered on, in place.
        if (queue && queue != t_delivering && !approvals.empty()) {
            // Synchronous because the mount has to know the answer before it goes on; that is also
            // why `ask` may capture locals by reference. Doing this on the queue that is already
            // running the delivery would wait for itself forever.
            dispatch_sync(queue, ask);
        } else {
            ask();
        }
        if (queue) {
            dispatch_release(queue);
        }
        // Stops at the first session that dissents; later sessions are not asked.
        if (result) {
            return result;
        }
    }
    return kDAReturnSuccess;
}

DAReturn MountVolume(const volumes::Volume& v, const std::string& path) {
    if (v.fs_type.empty()) {
        return kDAReturnUnsupported;
    }
    // A volume already mounted counts as success where it is: the given path is not used and no
    // approval is asked.
    if (volumes::MountPoint(v.bsd_name)) {
        return kDAReturnSuccess;
    }
    // Asked before a mount point is chosen or anything is written, so a dissent leaves no trace in
    // the mount state.
    if (DAReturn r = Approve(v.bsd_name)) {
        return r;
    }
    std::string point = path.empty() ? volumes::FreeMountPath(v.name) : path;
    return volumes::SetMount(v.bsd_name, point, nullptr) ? kDAReturnSuccess : kDAReturnError;
}

DAReturn Mount(const std::string& bsd, const std::string& path, DADiskOptions options) {
    auto dev = FindDevice(bsd);
    if (!dev) {
        return kDAReturnNotFound;
    }
    // Mounting a whole disk ignores `path`: each volume gets a free path from its own name, as one
    // path could not serve several.
    if (dev->is_whole && (options & kDADiskMountOptionWhole)) {
        DAReturn first = kDAReturnSuccess;
        for (auto& v : VolumesOn(bsd)) {
            // Partitions without a known file system are skipped as successes, since MountVolume
            // would report them as unsupported.
            DAReturn r = v.fs_type.empty() ? kDAReturnSuccess : MountVolume(v, "");
            // A volume an approval callback keeps unmounted is no failure.
            if (r && r != kDAReturnExclusiveAccess && !first) {
                first = r;
            }
        }
        return first;
    }
    if (!dev->volume) {
        return kDAReturnUnsupported;
    }
    return MountVolume(*dev->volume, path);
}

std::string Text(CFStringRef s) {
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// The macOS path a caller names: a host path below the machine's root/
// stands for the macOS path it maps to. Repeated slashes name the same place as one.
std::string MacPathOf(std::string given) {
    std::string p;
    for (char c : given) {
        if (c != '/' || p.empty() || p.back() != '/') {
            p += c;
        }
    }
    if (auto mac = volumes::MacPathOfHostPath(p)) {
        return *mac;
    }
    // Reached only by a path that maps to nothing below root/. Trailing slashes go but a lone "/"
    // stays: "/Volumes//Data/" becomes "/Volumes/Data", the spelling compared with the mount
    // table.
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

// The macOS path of a file URL; nothing for another URL.
std::optional<std::string> PathOfUrl(CFURLRef url) {
    uint8_t buffer[kCFURLMaxPathLength];
    // The URL is resolved against its base. The call fails for a URL with no file-system form or
    // one that does not fit the buffer.
    if (!url || !CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) {
        return std::nullopt;
    }
    return MacPathOf(reinterpret_cast<const char*>(buffer));
}

}  // namespace

DASessionRef DASessionCreate(CFAllocatorRef) {
    return new da::Session;
}

static const da::Session* AsSession(DASessionRef s) {
    return cf::As<da::Session>(s, kSessionKind);
}

void DASessionScheduleWithRunLoop(DASessionRef session, CFRunLoopRef loop, CFStringRef mode) {
    if (auto s = AsSession(session)) {
        s->core->source->Schedule(loop, mode);
    }
}

void DASessionUnscheduleFromRunLoop(DASessionRef session, CFRunLoopRef loop, CFStringRef mode) {
    if (auto s = AsSession(session)) {
        s->core->source->Unschedule(loop, mode);
    }
}

void DASessionSetDispatchQueue(DASessionRef session, dispatch_queue_t queue) {
    auto s = AsSession(session);
    if (!s) {
        return;
    }
    // The new queue is retained before the old one is released, so setting the same queue again
    // does not drop its last reference. A null queue sends later answers back to the run loops.
    if (queue) {
        dispatch_retain(queue);
    }
    dispatch_queue_t old = nullptr;
    {
        std::lock_guard lock(s->core->mutex);
        old = std::exchange(s->core->queue, queue);
    }
    if (old) {
        dispatch_release(old);
    }
}

DADiskRef DADiskCreateFromBSDName(CFAllocatorRef, DASessionRef session, const char* name) {
    auto s = AsSession(session);
    if (!s || !name) {
        return nullptr;
    }
    std::string bsd = name;
    if (bsd.rfind("/dev/", 0) == 0) {
        bsd = bsd.substr(5);
    }
    auto dev = simmac::ParseBsdName(bsd);
    // Block names only: "/dev/disk0s3" and "disk0s3" give the same disk, while "rdisk0s3" gives
    // null, as does a device that does not exist or was ejected.
    if (!dev || dev->raw || !DeviceExists(bsd)) {
        return nullptr;
    }
    return NewDisk(s->core, bsd);
}

DADiskRef DADiskCreateFromVolumePath(CFAllocatorRef, DASessionRef session, CFURLRef path) {
    auto s = AsSession(session);
    auto given = PathOfUrl(path);
    if (!s || !given || given->empty()) {
        return nullptr;
    }
    const std::string p = *given;
    auto mounts = volumes::Mounts();
    for (auto& m : mounts ? *mounts : std::vector<volumes::Mount>{}) {
        // Only the mount point itself matches. A path to something inside a volume gives null.
        if (m.path == p) {
            return NewDisk(s->core, m.bsd_name);
        }
    }
    return nullptr;
}

DADiskRef DADiskCreateFromIOMedia(CFAllocatorRef allocator, DASessionRef session,
                                  io_service_t media) {
    if (!AsSession(session) || !media || !IOObjectConformsTo(media, kIOMediaClass)) {
        return nullptr;
    }
    // The property comes with a reference and may be missing or of another type, so the type is
    // checked before the cast and the reference released in either case.
    CFTypeRef bsd = IORegistryEntryCreateCFProperty(media, CFSTR(kIOBSDNameKey), nullptr, 0);
    std::string name =
        bsd && CFGetTypeID(bsd) == CFStringGetTypeID() ? Text(static_cast<CFStringRef>(bsd)) : "";
    if (bsd) {
        CFRelease(bsd);
    }
    return name.empty() ? nullptr : DADiskCreateFromBSDName(allocator, session, name.c_str());
}

io_service_t DADiskCopyIOMedia(DADiskRef disk) {
    auto d = AsDisk(disk);
    if (!d) {
        return 0;
    }
    // The matching call consumes the dictionary, so there is nothing to release here. The returned
    // service belongs to the caller.
    return IOServiceGetMatchingService(
        kIOMainPortDefault, IOBSDNameMatching(kIOMainPortDefault, 0, d->bsd_name.c_str()));
}

const char* DADiskGetBSDName(DADiskRef disk) {
    auto d = AsDisk(disk);
    // The pointer is into the disk object and is good only as long as the disk is retained.
    return d ? d->bsd_name.c_str() : nullptr;
}

namespace {

// The storage family's icon of a disk without one of its own.
json::Value DefaultIcon(const Device& dev) {
    json::Value icon = json::Value::Object();
    icon.Set("CFBundleIdentifier", json::Value::String("com.apple.iokit.IOStorageFamily"));
    // Removable is tested first, so a removable disk gets that icon whether it is internal or not.
    icon.Set("IOBundleResourceFile", json::Value::String(dev.removable  ? "Removable.icns"
                                                         : dev.internal ? "Internal.icns"
                                                                        : "External.icns"));
    return icon;
}

// The description of a device, with the volumes it was filled from.
CFDictionaryRef DescriptionOf(const Device& device, const std::vector<volumes::Volume>& all) {
    const Device* dev = &device;
    CFMutableDictionaryRef out = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Takes over the caller's reference: the dictionary retains the value and the one passed in is
    // released. Every value given to it must therefore come with its own reference, and a null one
    // leaves its key out.
    auto set = [&](CFStringRef key, CFTypeRef value) {
        if (value) {
            CFDictionarySetValue(out, key, value);
            CFRelease(value);
        }
    };
    auto number = [](int64_t v) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v); };
    // The constants are retained only to balance the release in `set`.
    auto boolean = [](bool b) { return CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse); };
    set(kDADiskDescriptionMediaBSDNameKey, NewString(dev->bsd_name));
    set(kDADiskDescriptionMediaContentKey, NewString(dev->content));
    set(kDADiskDescriptionMediaWholeKey, boolean(dev->is_whole));
    set(kDADiskDescriptionMediaLeafKey, boolean(dev->leaf));
    set(kDADiskDescriptionMediaSizeKey, number(int64_t(dev->size)));
    set(kDADiskDescriptionMediaBlockSizeKey, number(dev->block_size));
    set(kDADiskDescriptionMediaNameKey, NewString(dev->media_name));
    set(kDADiskDescriptionMediaWritableKey, boolean(dev->writable));
    set(kDADiskDescriptionMediaRemovableKey, boolean(dev->removable));
    set(kDADiskDescriptionMediaEjectableKey, boolean(dev->ejectable));
    set(kDADiskDescriptionDeviceInternalKey, boolean(dev->internal));
    set(kDADiskDescriptionDeviceProtocolKey, NewString(dev->protocol));
    set(kDADiskDescriptionVolumeNetworkKey, boolean(false));
    if (dev->icon.IsObject()) {
        set(kDADiskDescriptionMediaIconKey, iokit::JsonToCf(dev->icon));
    }
    // A device without a recognized file system gets no volume keys except the network one, so a
    // match on the volume kind does not select it.
    if (dev->volume && !dev->volume->fs_type.empty()) {
        set(kDADiskDescriptionVolumeKindKey, NewString(dev->volume->fs_type));
        set(kDADiskDescriptionVolumeMountableKey, boolean(true));
        set(kDADiskDescriptionVolumeNameKey, NewString(dev->volume->name));
        if (!dev->volume->uuid.empty()) {
            set(kDADiskDescriptionVolumeUUIDKey, NewString(dev->volume->uuid));
        }
        // The path key is there only while the volume is mounted; clients can tell an unmounted
        // volume by its absence.
        if (auto point = volumes::MountPointOf(dev->bsd_name, all)) {
            set(kDADiskDescriptionVolumePathKey,
                CFURLCreateFromFileSystemRepresentation(
                    nullptr, reinterpret_cast<const uint8_t*>(point->data()),
                    CFIndex(point->size()), true));
        }
    }
    return out;
}

}  // namespace

CFDictionaryRef DADiskCopyDescription(DADiskRef disk) {
    auto d = AsDisk(disk);
    std::vector<volumes::Volume> all;
    // Null for a device that has gone since the disk object was made, and for something that is
    // not a disk.
    auto dev = d ? FindDevice(d->bsd_name, &all) : std::nullopt;
    if (!dev) {
        return nullptr;
    }
    json::Value script = Script();
    // Lets a script make a device that exists go without a description: "describe" for all of them
    // or "describe:disk0s3" for one.
    if (Listed(script.Find("undescribed"), "describe", d->bsd_name)) {
        return nullptr;
    }
    return DescriptionOf(*dev, all);
}

DADiskRef DADiskCopyWholeDisk(DADiskRef disk) {
    auto d = AsDisk(disk);
    auto dev = d ? FindDevice(d->bsd_name) : std::nullopt;
    // For a whole disk this is a new object of the same name. For an APFS volume it is the
    // container's disk, not the physical disk below it.
    return dev ? NewDisk(d->session, dev->whole) : nullptr;
}

namespace {

// The arguments of the mounts made with some, in run/diskarb.json
// "arguments" { "disk0s3": ["ro"] }, for tests and tools to read back.
void RecordArguments(const std::string& bsd, const std::vector<std::string>* arguments) {
    simmac::UpdateRunState(
        "diskarb.json",
        [&](json::Value& doc) {
            json::Value all = json::Value::Object();
            if (auto old = simmac::Member(doc, "arguments", json::Type::kObject)) {
                for (size_t i = 0; i < old->keys().size(); ++i) {
                    // Those of volumes unmounted since go too.
                    if (old->keys()[i] != bsd && volumes::MountPoint(old->keys()[i])) {
                        all.Set(old->keys()[i], old->ValueAt(i));
                    }
                }
            }
            // With null or empty arguments the entry of `bsd` is simply not written back, which is
            // how an unmount clears it. After a whole-disk unmount the mount test above drops the
            // entries of its volumes.
            if (arguments && !arguments->empty()) {
                json::Value list = json::Value::Array();
                for (auto& a : *arguments) {
                    list.Append(json::Value::String(a));
                }
                all.Set(bsd, std::move(list));
            }
            doc.Set("arguments", std::move(all));
            return true;
        },
        nullptr);
}

void AskMount(DADiskRef disk, CFURLRef url, DADiskOptions options,
              std::vector<std::string> arguments, DADiskMountCallback callback, void* context) {
    // A URL that names no file-system place is refused when answered.
    const std::optional<std::string> given = url ? PathOfUrl(url) : std::string();
    // Three cases meet here: no URL gives an empty path and so a free mount path, a usable URL
    // gives its path, and an unusable one leaves `given` empty, which the action below turns into
    // a bad argument.
    const std::string path = given.value_or("");
    da::Request request = Op("mount", options);
    request.path = path;
    request.arguments = arguments;
    Ask(
        std::move(request), disk,
        [=](const std::string& bsd) {
            if (!given) {
                return kDAReturnBadArgument;
            }
            // Mount also succeeds for a volume that was already mounted. Comparing before and
            // after keeps such a call from overwriting the arguments the volume was really mounted
            // with.
            const bool was = volumes::MountPoint(bsd).has_value();
            DAReturn r = Mount(bsd, path, options);
            if (!r && !was && volumes::MountPoint(bsd)) {
                RecordArguments(bsd, &arguments);
            }
            return r;
        },
        callback, context);
}

}  // namespace

void DADiskMount(DADiskRef disk, CFURLRef path, DADiskOptions options, DADiskMountCallback callback,
                 void* context) {
    AskMount(disk, path, options, {}, callback, context);
}

void DADiskMountWithArguments(DADiskRef disk, CFURLRef path, DADiskOptions options,
                              DADiskMountCallback callback, void* context,
                              CFStringRef arguments[]) {
    std::vector<std::string> list;
    // The array ends with a null entry; a null array means no arguments.
    for (size_t i = 0; arguments && arguments[i]; ++i) {
        list.push_back(Text(arguments[i]));
    }
    AskMount(disk, path, options, std::move(list), callback, context);
}

void DADiskUnmount(DADiskRef disk, DADiskOptions options, DADiskUnmountCallback callback,
                   void* context) {
    Ask(
        Op("unmount", options), disk,
        [=](const std::string& bsd) {
            DAReturn r = Unmount(bsd, options);
            if (!r) {
                RecordArguments(bsd, nullptr);
            }
            return r;
        },
        callback, context);
}

void DADiskRename(DADiskRef disk, CFStringRef name, DADiskOptions options,
                  DADiskRenameCallback callback, void* context) {
    std::string n = Text(name);
    Ask(
        Op("rename", options), disk,
        [=](const std::string& bsd) -> DAReturn {
            auto point = volumes::MountPoint(bsd);
            if (!point) {
                return kDAReturnNotMounted;
            }
            // The name becomes the last part of a mount path, so a slash in it would name a
            // different place.
            if (n.empty() || n.find('/') != std::string::npos) {
                return kDAReturnBadArgument;
            }
            // The new point is chosen while the old name still holds the old one.
            std::string moved = point->rfind("/Volumes/", 0) == 0 ? volumes::FreeMountPath(n) : "";
            // Only a volume mounted below /Volumes/ moves with its name. One mounted elsewhere,
            // such as the root volume, keeps its mount point and changes its name only.
            if (!volumes::SetVolumeFact(bsd, "name", n, nullptr) ||
                (!moved.empty() && !volumes::SetMount(bsd, moved, nullptr))) {
                return kDAReturnError;
            }
            return kDAReturnSuccess;
        },
        callback, context);
}

void DADiskEject(DADiskRef disk, DADiskOptions options, DADiskEjectCallback callback,
                 void* context) {
    Ask(
        Op("eject", options), disk,
        [](const std::string& bsd) -> DAReturn {
            auto dev = FindDevice(bsd);
            // A disk ejected before is no longer among the devices, so a second eject ends here
            // and the list gets no duplicate.
            if (!dev || !dev->is_whole) {
                return kDAReturnBadArgument;
            }
            if (!dev->ejectable && !dev->removable) {
                return kDAReturnUnsupported;
            }
            // Unmounts every volume on the disk, without force. Any refusal stops the eject before
            // the disk is marked, so the disk stays visible.
            if (DAReturn r = Unmount(bsd, kDADiskUnmountOptionWhole)) {
                return r;
            }
            bool ok = simmac::UpdateRunState(
                "diskarb.json",
                [&](json::Value& doc) {
                    // The old list is copied, extended and stored back. From then on Devices()
                    // leaves the disk and its partitions out.
                    json::Value list = json::Value::Array();
                    if (auto old = simmac::Member(doc, "ejected", json::Type::kArray)) {
                        list = *old;
                    }
                    list.Append(json::Value::String(bsd));
                    doc.Set("ejected", std::move(list));
                    return true;
                },
                nullptr);
            return ok ? kDAReturnSuccess : kDAReturnError;
        },
        callback, context);
}

void DADiskClaim(DADiskRef disk, DADiskOptions options, DADiskClaimReleaseCallback release,
                 void* release_context, DADiskClaimCallback callback, void* context) {
    (void)release;
    (void)release_context;
    auto d = AsDisk(disk);
    auto session = d ? d->session.lock() : nullptr;
    // Only the id is captured, not the session. If the session has gone the id stays empty, but
    // Ask then gives no answer and the claim is not attempted.
    std::string id = session ? session->id : "";
    Ask(
        Op("claim", options), disk,
        [id](const std::string& bsd) -> DAReturn {
            DAReturn result = kDAReturnSuccess;
            bool ok = simmac::UpdateRunState(
                "claims.json",
                [&](json::Value& doc) {
                    json::Value live = da::LiveClaims(doc);
                    auto c = simmac::Member(live, bsd.c_str(), json::Type::kObject);
                    auto s = c ? simmac::Member(*c, "session", json::Type::kString) : nullptr;
                    // A session may claim again a disk it already holds; only another live
                    // session's claim refuses it.
                    if (s && s->AsString() != id) {
                        result = kDAReturnExclusiveAccess;
                        return false;
                    }
                    json::Value entry = json::Value::Object();
                    entry.Set("session", json::Value::String(id));
                    // Marks the entry with its owner, which LiveClaims later checks, so that the
                    // claim lapses when the process ends.
                    simmac::MarkOwner(&entry);
                    live.Set(bsd, std::move(entry));
                    doc = std::move(live);
                    return true;
                },
                nullptr);
            return ok ? result : kDAReturnError;
        },
        callback, context);
}

Boolean DADiskIsClaimed(DADiskRef disk) {
    auto d = AsDisk(disk);
    return d && !da::ClaimOwner(d->bsd_name).empty();
}

void DADiskUnclaim(DADiskRef disk) {
    auto d = AsDisk(disk);
    auto session = d ? d->session.lock() : nullptr;
    // Without a live session there is nothing to do: the session's end has already dropped its
    // claims.
    if (session) {
        da::DropClaims(session->id, d->bsd_name);
    }
}

void DARegisterDiskMountApprovalCallback(DASessionRef session, CFDictionaryRef match,
                                         DADiskMountApprovalCallback callback, void* context) {
    auto s = AsSession(session);
    if (!s || !callback) {
        return;
    }
    std::lock_guard lock(s->core->mutex);
    if (match) {
        CFRetain(match);
    }
    s->core->approvals.push_back({callback, context, match});
}

void DAUnregisterApprovalCallback(DASessionRef session, void* callback, void* context) {
    auto s = AsSession(session);
    if (!s) {
        return;
    }
    std::lock_guard lock(s->core->mutex);
    auto& v = s->core->approvals;
    for (auto it = v.begin(); it != v.end();) {
        // Both callback and context must be equal, and every registration of that pair is removed,
        // so registering twice needs only one call here.
        if (reinterpret_cast<void*>(it->callback) == callback && it->context == context) {
            if (it->match) {
                CFRelease(it->match);
            }
            it = v.erase(it);
        } else {
            ++it;
        }
    }
}

DADissenterRef DADissenterCreate(CFAllocatorRef, DAReturn status, CFStringRef string) {
    // The new object carries one reference, which passes to whoever receives it. An approval
    // callback returns it and Approve releases it.
    return new da::Dissenter(status, string);
}

DAReturn DADissenterGetStatus(DADissenterRef dissenter) {
    auto d = cf::As<da::Dissenter>(dissenter, kDissenterKind);
    return d ? d->status : kDAReturnBadArgument;
}

CFStringRef DADissenterGetStatusString(DADissenterRef dissenter) {
    auto d = cf::As<da::Dissenter>(dissenter, kDissenterKind);
    // Borrowed from the dissenter: the caller must not release it and must retain it to keep it
    // longer.
    return d ? d->string : nullptr;
}

namespace {

constexpr char kAnnouncements[] = "diskarb.log";

// Every device of the machine now, with its description (the caller
// releases each).
std::vector<std::pair<Device, CFDictionaryRef>> PresentDevices() {
    const std::vector<simmac::Disk> disks = simmac::LoadDisks(nullptr);
    const std::vector<volumes::Volume> all = volumes::VolumesOf(disks);
    std::vector<std::pair<Device, CFDictionaryRef>> out;
    for (Device& d : Devices(disks, &all)) {
        CFDictionaryRef description = DescriptionOf(d, all);
        out.emplace_back(std::move(d), description);
    }
    return out;
}

void Release(std::vector<std::pair<Device, CFDictionaryRef>>& devices) {
    for (auto& [device, description] : devices) {
        CFRelease(description);
    }
    devices.clear();
}

// A log that does not exist yet has size 0, so a watch registered before the first announcement
// reads the file from its beginning.
uint64_t LogSize() {
    struct ::stat st {};
    return ::stat(simmac::RunPath(kAnnouncements).c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The complete lines of run/diskarb.log after `*offset`, which moves past
// them; a file shorter than the offset was started anew and is read from
// its beginning.
std::vector<std::string> NewAnnouncements(uint64_t* offset) {
    std::vector<std::string> lines;
    const int fd = ::open(simmac::RunPath(kAnnouncements).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return lines;
    }
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return lines;
    }
    if (uint64_t(st.st_size) < *offset) {
        *offset = 0;
    }
    std::string text;
    char buffer[4096];
    for (off_t at = off_t(*offset);;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Whatever was read before an error or the end is still used; the next poll goes on from
        // the new offset.
        text.append(buffer, size_t(n));
        at += n;
    }
    ::close(fd);
    size_t start = 0;
    // Only text up to a newline is taken. From "appeared disk4\ndisapp" one line comes out and the
    // offset moves by 15, so the unfinished rest is read again at the next poll.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    *offset += start;
    return lines;
}

// The devices of the session's own view, refreshed from `present`.
void Remember(SessionCore& core, const std::vector<std::pair<Device, CFDictionaryRef>>& present,
              const std::string& only_whole) {
    // The caller holds the core's mutex. Entries are added or renewed here but not removed;
    // Announced removes them when a disk disappears.
    for (auto& [device, description] : present) {
        if (!only_whole.empty() && device.whole != only_whole) {
            continue;
        }
        // Retained before the old description is released, so renewing an entry with the very same
        // object is harmless.
        CFRetain(description);
        auto [it, added] =
            core.seen.try_emplace(device.bsd_name, SessionCore::Seen{device.whole, description});
        if (!added) {
            CFRelease(it->second.description);
            it->second = {device.whole, description};
        }
    }
}

// Calls the watches of the kind (or only `only`) for one device, each only
// while it is still registered.
void CallWatches(const std::shared_ptr<SessionCore>& core, bool appeared, const std::string& bsd,
                 CFDictionaryRef description, std::optional<uint64_t> only) {
    // Works on a copy, since the callbacks run without the lock and may change the list.
    std::vector<SessionCore::Watch> watches;
    {
        std::lock_guard lock(core->mutex);
        for (const auto& w : core->watches) {
            if (w.appeared == appeared && (!only || w.id == *only)) {
                watches.push_back(w);
            }
        }
    }
    for (const auto& w : watches) {
        {
            // Checked again before each call, because an earlier callback in this loop may have
            // unregistered this watch or ended the session.
            std::lock_guard lock(core->mutex);
            const bool live =
                std::any_of(core->watches.begin(), core->watches.end(),
                            [&](const SessionCore::Watch& x) { return x.id == w.id; });
            if (!live) {
                continue;
            }
        }
        if (!Matches(w.match, description)) {
            continue;
        }
        DADiskRef disk = NewDisk(core, bsd);
        // Both kinds are called through the appeared type, so the two callback types must keep the
        // same signature. The disk is released right after; a client that keeps it has to retain
        // it.
        reinterpret_cast<DADiskAppearedCallback>(w.callback)(disk, w.context);
        CFRelease(disk);
    }
}

void Announced(const std::shared_ptr<SessionCore>& core, const std::string& line) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
        return;
    }
    const std::string verb = line.substr(0, space);
    const std::string whole = line.substr(space + 1);
    // A line has the form "appeared disk4", with the whole disk's name after the first space.
    // Anything else is ignored.
    if (whole.empty() || (verb != "appeared" && verb != "disappeared")) {
        return;
    }
    if (verb == "appeared") {
        auto present = PresentDevices();
        {
            // The view is updated before the callbacks run, so a later disappearance of these
            // devices finds their descriptions. The lock is let go because CallWatches takes it
            // itself.
            std::lock_guard lock(core->mutex);
            Remember(*core, present, whole);
        }
        for (auto& [device, description] : present) {
            if (device.whole == whole) {
                CallWatches(core, true, device.bsd_name, description, std::nullopt);
            }
        }
        Release(present);
        return;
    }
    std::vector<std::pair<std::string, CFDictionaryRef>> gone;
    {
        std::lock_guard lock(core->mutex);
        for (auto it = core->seen.begin(); it != core->seen.end();) {
            if (it->second.whole == whole) {
                // The reference moves from `seen` to `gone` and is released after the callbacks.
                // Taking the entries out first also means a repeated "disappeared" line finds
                // nothing and calls no one.
                gone.emplace_back(it->first, it->second.description);
                it = core->seen.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [bsd, description] : gone) {
        CallWatches(core, false, bsd, description, std::nullopt);
        CFRelease(description);
    }
}

void Poll(const std::weak_ptr<SessionCore>& weak) {
    auto core = weak.lock();
    if (!core) {
        return;
    }
    uint64_t offset = 0;
    {
        std::lock_guard lock(core->mutex);
        // Ends the chain when nobody watches any more. The flag is cleared under the lock, so a
        // registration either keeps this chain going or starts a new one.
        if (core->watches.empty()) {
            core->polling = false;
            return;
        }
        offset = core->log_offset;
    }
    // The file is read without the lock. The chain runs one poll at a time, so no other poll moves
    // the offset meanwhile.
    const std::vector<std::string> lines = NewAnnouncements(&offset);
    {
        std::lock_guard lock(core->mutex);
        core->log_offset = offset;
    }
    for (const std::string& line : lines) {
        Announced(core, line);
    }
    // Queued only after the lines are handled, so slow callbacks delay the next poll instead of
    // overlapping with it.
    Deliver(core, kDAAnnouncementPollMs * clock::kMillisecond, [weak] { Poll(weak); });
}

void RegisterWatch(DASessionRef session, CFDictionaryRef match, bool appeared, void* callback,
                   void* context) {
    auto s = cf::As<da::Session>(session, kSessionKind);
    if (!s || !callback) {
        return;
    }
    std::shared_ptr<SessionCore> core = s->core;
    bool start = false;
    uint64_t id = 0;
    // The baseline is taken before the registration shows: an announcement
    // written after this call is read.
    const uint64_t offset = LogSize();
    auto present = PresentDevices();
    {
        std::lock_guard lock(core->mutex);
        if (match) {
            CFRetain(match);
        }
        id = core->next_watch++;
        core->watches.push_back({id, appeared, callback, context, match});
        // Only the first watch sets the offset. A later one must not move it, or lines the running
        // chain has yet to read would be skipped for the other watches.
        if (!core->polling) {
            core->polling = true;
            core->log_offset = offset;
            start = true;
        }
        // Fills the view for disappeared watches too, so a disk that was there from the start can
        // be reported when it goes.
        Remember(*core, present, "");
    }
    Release(present);
    std::weak_ptr<SessionCore> weak = core;
    if (appeared) {
        // The disks present already appear first, as on a Mac.
        Deliver(core, 0, [weak, id] {
            auto live = weak.lock();
            if (!live) {
                return;
            }
            // The devices are read again at delivery, so the callback sees those present then.
            // Passing `id` limits this first round to the new watch; others have had theirs.
            auto now = PresentDevices();
            for (auto& [device, description] : now) {
                CallWatches(live, true, device.bsd_name, description, id);
            }
            Release(now);
        });
    }
    if (start) {
        Deliver(core, kDAAnnouncementPollMs * clock::kMillisecond, [weak] { Poll(weak); });
    }
}

}  // namespace

void DARegisterDiskAppearedCallback(DASessionRef session, CFDictionaryRef match,
                                    DADiskAppearedCallback callback, void* context) {
    RegisterWatch(session, match, true, reinterpret_cast<void*>(callback), context);
}

void DARegisterDiskDisappearedCallback(DASessionRef session, CFDictionaryRef match,
                                       DADiskDisappearedCallback callback, void* context) {
    RegisterWatch(session, match, false, reinterpret_cast<void*>(callback), context);
}

// Removes appeared and disappeared watches alike when callback and context are equal. The polling
// is left alone: Poll stops by itself once the list is empty.
void DAUnregisterCallback(DASessionRef session, void* callback, void* context) {
    auto s = AsSession(session);
    if (!s) {
        return;
    }
    std::lock_guard lock(s->core->mutex);
    auto& v = s->core->watches;
    for (auto it = v.begin(); it != v.end();) {
        if (it->callback == callback && it->context == context) {
            if (it->match) {
                CFRelease(it->match);
            }
            it = v.erase(it);
        } else {
            ++it;
        }
    }
}

namespace da {

std::vector<Request> Requests() {
    std::lock_guard lock(g_mutex);
    // Gives a copy, so the caller can read it while further requests come in.
    return g_requests;
}

void ClearRequests() {
    std::lock_guard lock(g_mutex);
    g_requests.clear();
}

// Counts session objects, not cores, so a core briefly held by a running delivery does not show.
size_t LiveSessionCount() {
    return g_live.load();
}

// Appends one line for the polls of every process to read. `bsd` should name a whole disk, as
// readers compare it with the whole disk of each device: Announce(true, "disk4") reports disk4 and
// its partitions.
bool Announce(bool appeared, const std::string& bsd) {
    if (!simmac::MakeRunDir("")) {
        return false;
    }
    const std::string line = (appeared ? "appeared " : "disappeared ") + bsd + "\n";
    const int fd = ::open(simmac::RunPath(kAnnouncements).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // One write of a short line: readers never see half of it.
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    // The close comes first in the expression, so the descriptor is closed even when the write
    // failed.
    return ::close(fd) == 0 && ok;
}

std::vector<std::string> Claims() {
    std::vector<std::string> out;
    auto doc = simmac::LoadRunState("claims.json", nullptr);
    if (doc) {
        // Claims left by ended processes are filtered out of the answer; the file itself is not
        // changed.
        json::Value live = LiveClaims(*doc);
        out = live.keys();
    }
    return out;
}

}  // namespace da
}  // namespace plat
