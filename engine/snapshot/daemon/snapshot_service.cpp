#include "snapshot/daemon/snapshot_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "simmac/system_info.h"

namespace snapshotd {

using namespace plat;
using namespace ::Snapshot;
using kext::KeptExtent;
using kext::SnapshotRecord;

namespace {

constexpr size_t kBufferSize = 8192;

struct Range {
    uint64_t offset;
    uint64_t length;
};

// The pieces of `keep` that none of `drop` covers, in order.
std::vector<Range> Subtract(std::vector<Range> keep, const std::vector<Range>& drop) {
    for (const Range& d : drop) {
        std::vector<Range> next;
        for (const Range& k : keep) {
            const uint64_t kEnd = k.offset + k.length, dEnd = d.offset + d.length;
            if (dEnd <= k.offset || d.offset >= kEnd) {
                next.push_back(k);
                continue;
            }
            if (d.offset > k.offset) {
                next.push_back({k.offset, d.offset - k.offset});
            }
            if (dEnd < kEnd) {
                next.push_back({dEnd, kEnd - dEnd});
            }
        }
        keep = std::move(next);
    }
    return keep;
}

// A region of whole elements, or nothing.
template <typename T>
bool RegionOf(const mach_msg_ool_descriptor_t& d, std::vector<T>* out) {
    if (d.type != MACH_MSG_OOL_DESCRIPTOR || d.size % sizeof(T) != 0 ||
        (d.size > 0 && d.address == nullptr)) {
        return false;
    }
    out->resize(d.size / sizeof(T));
    if (d.size > 0) {
        std::memcpy(out->data(), d.address, d.size);
    }
    return true;
}

// An extents list against a medium: inside it, aligned to its blocks.
uint32_t CheckRanges(const std::vector<Extent>& list, const SnapshotRecord& r) {
    for (const Extent& e : list) {
        if (e.length == 0 || e.offset > r.media_size || e.length > r.media_size - e.offset) {
            return BAD_PARAM;
        }
        if (e.offset % r.block_size != 0 || e.length % r.block_size != 0) {
            return BLOCK_ALIGN;
        }
    }
    return NOERROR;
}

// Whether a macOS path names something on the machine.
bool Exists(const std::string& macPath) {
    struct stat st;
    return !macPath.empty() && macPath[0] == '/' &&
           ::stat(simmac::HostPath(macPath).c_str(), &st) == 0;
}

}  // namespace

struct SnapshotService::Received {
    alignas(8) uint8_t bytes[kBufferSize + sizeof(mach_msg_audit_trailer_t)];
    mach_msg_header_t* header() { return reinterpret_cast<mach_msg_header_t*>(bytes); }
    const mach_msg_header_t* header() const {
        return reinterpret_cast<const mach_msg_header_t*>(bytes);
    }
    unsigned pid() const {
        mach_msg_audit_trailer_t t;
        std::memcpy(&t, bytes + header()->msgh_size, sizeof t);
        return t.msgh_audit.val[5];
    }
    template <typename T>
    bool As(T* out) const {
        if (header()->msgh_size != sizeof(T)) {
            return false;
        }
        std::memcpy(out, bytes, sizeof(T));
        return true;
    }
};

bool CopyRange(int image, int backstore, uint64_t offset, uint64_t length, uint64_t stored) {
    std::vector<char> buffer(1 << 20);
    uint64_t done = 0;
    while (done < length) {
        const size_t n = size_t(std::min<uint64_t>(buffer.size(), length - done));
        const ssize_t r = ::pread(image, buffer.data(), n, off_t(offset + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        size_t written = 0;
        while (written < size_t(r)) {
            const ssize_t w = ::pwrite(backstore, buffer.data() + written, size_t(r) - written,
                                       off_t(stored + done + written));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            written += size_t(w);
        }
        done += uint64_t(r);
    }
    return true;
}

bool SnapshotService::Run(int signalFd) {
    kext::SnapshotDir(true);
    std::string error;
    // The driver comes with the daemon, as launchd loads it on macOS.
    if (!simmac::SetKextLoaded(kext::kSnapshotBundleId, true, &error)) {
        std::fprintf(stderr, "simmac_snapshotd: cannot load the driver: %s\n", error.c_str());
        return false;
    }
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {mach::PortReadyFd(m_service), POLLIN, 0}};
        if (::poll(fds, 2, 500) < 0 && errno != EINTR) {
            std::perror("simmac_snapshotd: poll");
            return false;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    return true;
                }
            }
        }
        Drain();
    }
}

void SnapshotService::Drain() {
    for (;;) {
        auto in = std::make_unique<Received>();
        const mach_msg_return_t r = mach_msg(in->header(),
                                             MACH_RCV_MSG | MACH_RCV_TIMEOUT |
                                                 MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                                                 MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
                                             0, sizeof in->bytes, m_service, 0, MACH_PORT_NULL);
        if (r != MACH_MSG_SUCCESS) {
            return;
        }
        Handle(*in);
        mach_msg_destroy(in->header());
    }
}

void SnapshotService::Handle(Received& in) {
    mach_msg_header_t* h = in.header();
    const mach_port_t reply = h->msgh_remote_port;
    if (reply == MACH_PORT_NULL) {
        return;
    }
    if (m_awaiting != 0 && Clock::now() > m_awaitUntil) {
        m_awaiting = 0;
    }
    if (h->msgh_id == kMsgIdStart) {
        MsgStartInput start;
        if (!in.As(&start)) {
            return;
        }
        if (m_awaiting != 0) {
            ReplyStatus(reply, kStartBusy);
            return;
        }
        const uint32_t code = start.ioctl;
        const bool known =
            (code >= IOCTL_ACTIVE_SNAPSHOTS && code <= IOCTL_SNAPSHOT_BACKSTORE_PATH && code != 7);
        if (!known) {
            ReplyStatus(reply, kStartNoService);
            return;
        }
        ReplyStatus(reply, kStartReady);
        if (code == IOCTL_ACTIVE_SNAPSHOTS || code == IOCTL_MEDIA_ID || code == IOCTL_VERSIONS) {
            Operate(code, in, reply);
            return;
        }
        m_awaiting = code;
        m_awaitingPid = in.pid();
        m_awaitUntil = Clock::now() + std::chrono::seconds(15);
        return;
    }
    if (h->msgh_id != kMsgIdRequest || m_awaiting == 0 || in.pid() != m_awaitingPid) {
        return;
    }
    const uint32_t code = m_awaiting;
    m_awaiting = 0;
    Operate(code, in, reply);
}

void SnapshotService::Operate(uint32_t code, Received& in, mach_port_t reply) {
    MsgIdInput idIn{};
    const bool hasId = in.As(&idIn);
    std::optional<SnapshotRecord> record;
    if (hasId) {
        record = kext::LoadSnapshot(idIn.id);
    }
    switch (code) {
        case IOCTL_ACTIVE_SNAPSHOTS: {
            const std::vector<uint32_t> ids = kext::SnapshotIds();
            ReplyList(reply, code, 0, ids.data(), ids.size() * 4);
            return;
        }
        case IOCTL_MEDIA_ID: {
            const std::vector<uint32_t> ids = simmac::DiskNumbers();
            ReplyList(reply, code, 0, ids.data(), ids.size() * 4);
            return;
        }
        case IOCTL_VERSIONS: {
            MsgVersionsOutput v{};
            v.versions.library = kLibraryVersion;
            v.versions.daemon = {3, 3, 0};
            const auto d = kext::SnapshotDriverVersion();
            v.versions.driver = {d[0], d[1], d[2]};
            v.header.msgh_size = sizeof v;
            ReplySend(reply, &v.header, sizeof v, false);
            return;
        }
        case IOCTL_MEDIA_INFO: {
            MsgMediaInfoOutput m{};
            std::string error;
            auto disk = hasId ? simmac::LoadDisk(idIn.id, &error) : std::nullopt;
            if (!hasId) {
                m.error = BAD_PARAM;
            } else if (!disk) {
                m.error = NO_SUCH_MEDIA;
            } else {
                m.info.blockSize = disk->block_size;
                std::memcpy(m.info.data, &disk->size, sizeof disk->size);
                std::strncpy(reinterpret_cast<char*>(m.info.data) + 8, disk->bsd_name.c_str(), 63);
            }
            ReplySend(reply, &m.header, sizeof m, false);
            return;
        }
        case IOCTL_CREATE_SNAPSHOT: {
            uint32_t id = 0;
            const uint32_t error = Create(in, &id);
            ReplyValue(reply, id, error);
            return;
        }
        case IOCTL_REMOVE_SNAPSHOT: {
            uint32_t error = !hasId ? BAD_PARAM : !record ? BAD_SNPSHT_ID : NOERROR;
            if (error == NOERROR) {
                ::unlink(simmac::HostPath(record->backstore).c_str());
                kext::RemoveSnapshotRecord(record->id);
            }
            ReplyStatus(reply, error);
            return;
        }
        case IOCTL_FILE_TO_EXTENTS: {
            MsgPathInput p;
            uint32_t error = CONVERT_FILE_TO_EXTENT;
            if (!in.As(&p) || !std::memchr(p.path, 0, sizeof p.path)) {
                error = BAD_PARAM;
            } else if (!Exists(p.path)) {
                error = BAD_FILENAME;
            }
            // The machine's files lie in root/, on none of its disks: where a
            // file would be on a medium cannot be told.
            ReplyList(reply, code, error, nullptr, 0);
            return;
        }
        case IOCTL_SNAPSHOT_STATE:
        case IOCTL_SNAPSHOT_MEDIA_ID:
            if (!record) {
                ReplyValue(reply, 0, hasId ? BAD_SNPSHT_ID : BAD_PARAM);
            } else {
                ReplyValue(reply, code == IOCTL_SNAPSHOT_STATE ? record->state : record->media, 0);
            }
            return;
        case IOCTL_ADD_EXTENTS:
        case IOCTL_REMOVE_EXTENTS:
        case IOCTL_ADD_FILE:
        case IOCTL_EXCLUDE_FILE: {
            MsgDataInput d;
            uint32_t error = BAD_PARAM;
            if (in.As(&d) && MACH_MSGH_BITS_IS_COMPLEX(d.header.msgh_bits) &&
                d.body.msgh_descriptor_count == 1 && d.ioctl == code) {
                if (code == IOCTL_ADD_EXTENTS) {
                    error = AddExtents(d.snapshotId, in);
                } else if (code == IOCTL_REMOVE_EXTENTS) {
                    error = RemoveExtents(d.snapshotId, in);
                } else {
                    error = ExcludeFile(d.snapshotId, in, code == IOCTL_ADD_FILE);
                }
            }
            ReplyStatus(reply, error);
            return;
        }
        case IOCTL_SKIPPED_EXTENTS: {
            std::vector<Extent> list;
            if (record) {
                for (const auto& s : record->skipped) {
                    list.push_back({s[0], s[1]});
                }
            }
            ReplyList(reply, code, record ? NOERROR : BAD_SNPSHT_ID, list.data(), list.size() * 16);
            return;
        }
        case IOCTL_SKIPPED_FILES: {
            std::string joined;
            if (record) {
                for (const std::string& f : record->skipped_files) {
                    joined += f;
                    joined.push_back('\0');
                }
            }
            ReplyList(reply, code, record ? NOERROR : BAD_SNPSHT_ID, joined.data(), joined.size(),
                      record ? uint32_t(record->skipped_files.size()) : 0);
            return;
        }
        case IOCTL_DEAD_ZONES:
            ReplyList(reply, code, record ? NOERROR : BAD_SNPSHT_ID, nullptr, 0);
            return;
        case IOCTL_SNAPSHOT_BACKSTORE_PATH:
            ReplyList(reply, code, record ? NOERROR : BAD_SNPSHT_ID,
                      record ? record->backstore.data() : nullptr,
                      record ? record->backstore.size() : 0);
            return;
        default:
            ReplyStatus(reply, NOT_IMPLEMENTED);
            return;
    }
}

uint32_t SnapshotService::Create(const Received& in, uint32_t* id) {
    MsgForCreateSnapshotInput m;
    if (!in.As(&m) || !MACH_MSGH_BITS_IS_COMPLEX(m.header.msgh_bits) ||
        m.body.msgh_descriptor_count != 4 || m.ioctl != IOCTL_CREATE_SNAPSHOT ||
        !std::memchr(m.backstorePath, 0, sizeof m.backstorePath)) {
        return BAD_PARAM;
    }
    std::vector<Extent> extents, excluded;
    std::vector<uint32_t> medias;
    std::vector<char> files;
    if (!RegionOf(m.extents, &extents) || !RegionOf(m.excludedExtents, &excluded) ||
        !RegionOf(m.medias, &medias) || !RegionOf(m.excludedFiles, &files)) {
        return BAD_PARAM;
    }
    if (medias.size() != 1) {
        return BAD_MEDIA_ID;
    }
    std::string error;
    auto disk = simmac::LoadDisk(medias[0], &error);
    if (!disk) {
        return NO_SUCH_MEDIA;
    }
    for (uint32_t other : kext::SnapshotIds()) {
        auto r = kext::LoadSnapshot(other);
        if (r && r->media == medias[0]) {
            return MEDIA_ALREADY_HAS_SNPSHT;
        }
    }
    SnapshotRecord r;
    r.media = medias[0];
    r.block_size = disk->block_size;
    r.media_size = disk->size;
    r.fixed_size = m.backstoreFixedSize;
    r.backstore = m.backstorePath;
    if (extents.empty()) {
        extents.push_back({0, disk->size});
    }
    if (uint32_t bad = CheckRanges(extents, r)) {
        return bad;
    }
    if (uint32_t bad = CheckRanges(excluded, r)) {
        return bad;
    }
    // The excluded files' places on the medium cannot be told here (see
    // fileToExtents): they are reported as skipped, and kept.
    size_t at = 0;
    for (uint32_t i = 0; i < m.excludedFilesCount; ++i) {
        const void* nul =
            at < files.size() ? std::memchr(files.data() + at, 0, files.size() - at) : nullptr;
        if (!nul) {
            return BAD_PARAM;
        }
        const size_t length = size_t(static_cast<const char*>(nul) - (files.data() + at));
        std::string file(files.data() + at, length);
        if (file.find('\n') != std::string::npos) {
            return BAD_FILENAME;
        }
        r.skipped_files.push_back(std::move(file));
        at += length + 1;
    }
    if (r.backstore.empty() || r.backstore[0] != '/' ||
        r.backstore.find('\n') != std::string::npos) {
        return BAD_FILENAME;
    }
    const std::string host = simmac::HostPath(r.backstore);
    const int backstore = ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (backstore < 0) {
        return errno == EEXIST ? BCKSTR_NOT_EMPTY : OPENFILE;
    }
    const int image = ::open(disk->image.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<Range> wanted;
    for (const Extent& e : extents) {
        wanted.push_back({e.offset, e.length});
    }
    std::vector<Range> drop;
    for (const Extent& e : excluded) {
        drop.push_back({e.offset, e.length});
    }
    uint64_t stored = 0;
    bool ok = image >= 0;
    for (const Range& piece : Subtract(wanted, drop)) {
        if (!ok) {
            break;
        }
        if (r.fixed_size != 0 && stored + piece.length > r.fixed_size) {
            r.skipped.push_back({piece.offset, piece.length});
            r.state = NO_SPACE_IN_BACKSTORE;
            continue;
        }
        ok = CopyRange(image, backstore, piece.offset, piece.length, stored);
        r.kept.push_back({piece.offset, piece.length, stored});
        stored += piece.length;
    }
    if (image >= 0) {
        ::close(image);
    }
    ok = ok && ::fsync(backstore) == 0;
    ::close(backstore);
    if (!ok) {
        ::unlink(host.c_str());
        return IO;
    }
    const std::vector<uint32_t> ids = kext::SnapshotIds();
    r.id = ids.empty() ? 1 : ids.back() + 1;
    if (!kext::SaveSnapshot(r)) {
        ::unlink(host.c_str());
        return IO;
    }
    *id = r.id;
    return NOERROR;
}

uint32_t SnapshotService::AddExtents(uint32_t id, const Received& in) {
    MsgDataInput d;
    in.As(&d);
    auto r = kext::LoadSnapshot(id);
    if (!r) {
        return BAD_SNPSHT_ID;
    }
    std::vector<Extent> extents;
    if (!RegionOf(d.data, &extents)) {
        return BAD_PARAM;
    }
    if (uint32_t bad = CheckRanges(extents, *r)) {
        return bad;
    }
    auto disk = simmac::LoadDisk(r->media, nullptr);
    if (!disk) {
        return MEDIA_DEAD;
    }
    const std::string host = simmac::HostPath(r->backstore);
    const int backstore = ::open(host.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    const int image = ::open(disk->image.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool ok = backstore >= 0 && image >= 0 && ::fstat(backstore, &st) == 0;
    uint64_t stored = ok ? uint64_t(st.st_size) : 0;
    std::vector<Range> kept;
    for (const KeptExtent& k : r->kept) {
        kept.push_back({k.offset, k.length});
    }
    for (const Extent& e : extents) {
        // Only what the snapshot does not hold yet; what it holds stays as
        // it was taken.
        for (const Range& piece : Subtract({{e.offset, e.length}}, kept)) {
            if (!ok) {
                break;
            }
            ok = CopyRange(image, backstore, piece.offset, piece.length, stored);
            r->kept.push_back({piece.offset, piece.length, stored});
            kept.push_back(piece);
            stored += piece.length;
        }
    }
    if (backstore >= 0) {
        ::close(backstore);
    }
    if (image >= 0) {
        ::close(image);
    }
    return ok && kext::SaveSnapshot(*r) ? NOERROR : IO;
}

uint32_t SnapshotService::RemoveExtents(uint32_t id, const Received& in) {
    MsgDataInput d;
    in.As(&d);
    auto r = kext::LoadSnapshot(id);
    if (!r) {
        return BAD_SNPSHT_ID;
    }
    std::vector<Extent> extents;
    if (!RegionOf(d.data, &extents)) {
        return BAD_PARAM;
    }
    if (uint32_t bad = CheckRanges(extents, *r)) {
        return bad;
    }
    std::vector<Range> drop;
    for (const Extent& e : extents) {
        drop.push_back({e.offset, e.length});
    }
    std::vector<KeptExtent> kept;
    for (const KeptExtent& k : r->kept) {
        for (const Range& piece : Subtract({{k.offset, k.length}}, drop)) {
            kept.push_back({piece.offset, piece.length, k.stored + (piece.offset - k.offset)});
        }
    }
    r->kept = std::move(kept);
    return kext::SaveSnapshot(*r) ? NOERROR : IO;
}

uint32_t SnapshotService::ExcludeFile(uint32_t id, const Received& in, bool add) {
    MsgDataInput d;
    in.As(&d);
    auto r = kext::LoadSnapshot(id);
    if (!r) {
        return BAD_SNPSHT_ID;
    }
    std::vector<char> path;
    if (!RegionOf(d.data, &path) || path.empty() || path.back() != '\0' ||
        std::memchr(path.data(), '\n', path.size())) {
        return BAD_FILENAME;
    }
    const std::string file(path.data());
    if (!Exists(file)) {
        return BAD_FILENAME;
    }
    if (add) {
        return CONVERT_FILE_TO_EXTENT;
    }
    r->skipped_files.push_back(file);
    return kext::SaveSnapshot(*r) ? NOERROR : IO;
}

void SnapshotService::ReplySend(mach_port_t reply, mach_msg_header_t* h, uint32_t size,
                                bool complex) {
    h->msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h->msgh_size = size;
    h->msgh_remote_port = reply;
    h->msgh_local_port = MACH_PORT_NULL;
    h->msgh_voucher_port = MACH_PORT_NULL;
    h->msgh_id = kMsgIdRequest + 100;
    // A client that stopped reading is not waited for.
    mach_msg(h, MACH_SEND_MSG | MACH_SEND_TIMEOUT, size, 0, MACH_PORT_NULL, 1000, MACH_PORT_NULL);
}

void SnapshotService::ReplyStatus(mach_port_t reply, uint32_t status) {
    MsgStatusOutput m{};
    m.status = status;
    ReplySend(reply, &m.header, sizeof m, false);
}

void SnapshotService::ReplyValue(mach_port_t reply, uint32_t value, uint32_t error) {
    MsgValueOutput m{};
    m.value = value;
    m.error = error;
    ReplySend(reply, &m.header, sizeof m, false);
}

void SnapshotService::ReplyList(mach_port_t reply, uint32_t code, uint32_t error, const void* data,
                                size_t size, uint32_t count) {
    if (code == IOCTL_SKIPPED_FILES) {
        MsgSkippedFilesOutput m{};
        m.body.msgh_descriptor_count = 1;
        m.data.address = size ? const_cast<void*>(data) : nullptr;
        m.data.size = mach_msg_size_t(size);
        m.data.copy = MACH_MSG_VIRTUAL_COPY;
        m.data.type = MACH_MSG_OOL_DESCRIPTOR;
        m.ioctl = code;
        m.count = count;
        m.error = error;
        ReplySend(reply, &m.header, sizeof m, true);
        return;
    }
    MsgListOutput m{};
    m.body.msgh_descriptor_count = 1;
    m.data.address = size ? const_cast<void*>(data) : nullptr;
    m.data.size = mach_msg_size_t(size);
    m.data.copy = MACH_MSG_VIRTUAL_COPY;
    m.data.type = MACH_MSG_OOL_DESCRIPTOR;
    m.ioctl = code;
    m.error = error;
    ReplySend(reply, &m.header, sizeof m, true);
}

}  // namespace snapshotd
