// dedup-restore SRC INDEX OUT --base F --data D [--compare-index I] [--fit]:
// copies the deduplicated volume SRC into the image OUT and writes the data
// of its deduplicated files from the block store.
// dedup-read INDEX PATH --base F --data D [--source IMG]: the bytes of one
// file of INDEX on stdout (data kept in clusters comes from IMG).
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ite/dedup_restore.h"
#include "orv_copy_common.h"
#include "orv_copy_dedup_restore.h"
#include "orv_copy_dedup_svc.h"

namespace orvcopy {

namespace {

class IndexHandle {
public:
    IndexHandle() = default;
    IndexHandle(const IndexHandle&) = delete;
    IndexHandle& operator=(const IndexHandle&) = delete;
    ~IndexHandle() {
        if (file != nullptr)
            file->Destroy();
    }
    bool Open(Services& services, const std::string& path, const char* what) {
        if (!image.Open(path, false))
            return false;
        const api::Result r =
            ite::ITE_GetIndexFile(services.registry, image.device, ite::kIndexRead, &file);
        if (r != api::kOk) {
            Fail(what, r);
            return false;
        }
        return true;
    }
    Image image;
    api::IIndexFile* file = nullptr;
};

// A volume of no bytes, for an index read without its volume.
class NoVolume final : public api::IDeviceRWBlock {
public:
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return 0; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t&, void*, size_t, uint32_t) override {
        return api::kErrNoDevice;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrReadOnly;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}
};

// The positional words and the command's options; false on a word it
// does not know or a store not named.
struct Words {
    std::vector<std::string> positional;
    DedupOptions store;
    std::string compare, source;
    bool fit = false;
};
bool Parse(std::vector<std::string> args, bool restore, Words* w) {
    std::string bad;
    if (!TakeDedupOptions(&args, &w->store, &bad)) {
        std::fprintf(stderr, "orv_copy: %s\n", bad.c_str());
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (restore && a == "--compare-index" && hasValue)
            w->compare = args[++i];
        else if (restore && a == "--fit")
            w->fit = true;
        else if (!restore && a == "--source" && hasValue)
            w->source = args[++i];
        else if (a.size() > 1 && a[0] == '-')
            return false;
        else
            w->positional.push_back(a);
    }
    return !w->store.base.empty() && !w->store.data.empty();
}

bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(STDOUT_FILENO, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        n -= size_t(done);
    }
    return true;
}

}  // namespace

int CmdDedupRestore(const std::vector<std::string>& args) {
    Words w;
    if (!Parse(args, true, &w) || w.positional.size() != 3) {
        std::fprintf(stderr,
                     "usage: orv_copy dedup-restore SRC INDEX OUT --base F --data D "
                     "[--compare-index I] [--fit]\n");
        return 1;
    }
    Image source, target;
    if (!source.Open(w.positional[0], false) || !target.Open(w.positional[2], true))
        return 1;
    Services services;
    IndexHandle index, compare;
    if (!index.Open(services, w.positional[1], "dedup-restore: INDEX"))
        return 1;
    if (!w.compare.empty() && !compare.Open(services, w.compare, "dedup-restore: --compare-index"))
        return 1;
    // Restoring only reads the store.
    DedupSession store(services);
    api::Result r = store.Open(false, w.store);
    if (r != api::kOk)
        return Fail("dedup-restore: store", r);
    r = ite::ITE_FBDedupRestoreVolume(services.registry, source.device, compare.file, index.file,
                                      target.device, w.fit ? ite::kRestoreFit : 0, 1, nullptr);
    if (r == api::kOk)
        r = target.device->Flush(0);
    return r == api::kOk ? 0 : Fail("dedup-restore", r);
}

int CmdDedupRead(const std::vector<std::string>& args) {
    Words w;
    if (!Parse(args, false, &w) || w.positional.size() != 2) {
        std::fprintf(stderr,
                     "usage: orv_copy dedup-read INDEX PATH --base F --data D [--source IMG]\n");
        return 1;
    }
    Image volume;
    if (!w.source.empty() && !volume.Open(w.source, false))
        return 1;
    NoVolume none;
    Services services;
    IndexHandle index;
    if (!index.Open(services, w.positional[0], "dedup-read: INDEX"))
        return 1;
    DedupSession store(services);
    api::Result r = store.Open(false, w.store);
    if (r != api::kOk)
        return Fail("dedup-read: store", r);
    api::IDeviceRWBlock* device = nullptr;
    r = ite::ITE_GetFileRWBlock(
        services.registry, index.file,
        volume.device != nullptr ? static_cast<api::IDeviceRWBlock*>(volume.device) : &none, 1,
        w.positional[1].c_str(), &device);
    if (r != api::kOk)
        return Fail("dedup-read", r);
    auto* file = static_cast<ite::ITEFileRWBlock*>(device);
    const uint64_t size = file->GetNumberOfBytes();
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t at = 0; r == api::kOk && at < size;) {
        const uint64_t n = std::min<uint64_t>(buffer.size(), size - at);
        r = file->ReadBlocks(at, buffer.data(), n);
        if (r == api::kOk && !WriteAll(buffer.data(), size_t(n)))
            r = api::kErrWrite;
        at += n;
    }
    device->Destroy();
    return r == api::kOk ? 0 : Fail("dedup-read", r);
}

}  // namespace orvcopy
