// sector-diff CUR PREV OUT [--method N] [--prev-index I] [--out-index I]:
// writes into OUT, a new sparse file of CUR's size, the sectors of CUR that
// changed since PREV (an image, or "-" with --prev-index).
#include <algorithm>
#include "ite/sector_diff.h"

#include "orv_copy_common.h"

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
    api::Result Open(Services& services, api::IDeviceRWBlock* device, int mode) {
        return ite::ITE_GetIndexFile(services.registry, device, mode, &file);
    }
    api::IIndexFile* file = nullptr;
};

// The output file: a host file's holes are whole pages, so a write is
// widened to pages, the margins taken from the current volume. Laid over
// the previous state, the margins then hold current data, never zeros.
class PagedOutput final : public api::IDeviceRWBlock {
public:
    static constexpr uint64_t kPage = 4096;
    PagedOutput(ImageDevice* file, api::IDeviceRWBlock* current)
        : m_file(file), m_current(current) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return m_file->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return m_file->GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return m_file->ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        const uint64_t size = GetNumberOfBytes();
        if (buffer == nullptr || offset > size || length > size - offset)
            return api::kErrWrite;
        const uint64_t first = offset / kPage * kPage;
        const uint64_t end = std::min(size, (offset + length + kPage - 1) / kPage * kPage);
        if (first == offset && end == offset + length)
            return m_file->WriteBytes(offset, buffer, length, flags);
        std::vector<uint8_t> page(end - first);
        if (api::Result r = m_current->ReadBytes(first, page.data(), page.size(), 0); r != api::kOk)
            return r;
        std::memcpy(page.data() + (offset - first), buffer, length);
        return m_file->WriteBytes(first, page.data(), page.size(), flags);
    }
    api::Result Flush(uint32_t flags) override { return m_file->Flush(flags); }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    ImageDevice* m_file;
    api::IDeviceRWBlock* m_current;
};

}  // namespace

int CmdSectorDiff(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string prevIndexPath, outIndexPath;
    uint64_t method = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--method" && hasValue) {
            if (!ParseNumber(args[++i].c_str(), &method))
                return Fail("sector-diff: --method", api::kErrInvalid);
        } else if (a == "--prev-index" && hasValue) {
            prevIndexPath = args[++i];
        } else if (a == "--out-index" && hasValue) {
            outIndexPath = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return Fail(("sector-diff: " + a).c_str(), api::kErrInvalid);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 3 || method > 0xFFFFFFFFull) {
        std::fprintf(stderr,
                     "usage: orv_copy sector-diff CUR PREV OUT [--method N] "
                     "[--prev-index I] [--out-index I]\n");
        return 1;
    }
    const bool noPrevious = positional[1] == "-";
    if (noPrevious && prevIndexPath.empty())
        return Fail("sector-diff: PREV - needs --prev-index", api::kErrInvalid);
    Image current, previous, output, prevIndexImage, outIndexImage;
    if (!current.Open(positional[0], false))
        return 1;
    if (!noPrevious && !previous.Open(positional[1], false))
        return 1;
    if (!output.Open(positional[2], true, true))
        return 1;
    // A sparse file of the volume's size: what is not written reads as a hole.
    const uint64_t size = current.device->GetNumberOfBytes();
    if (ftruncate(output.fd, off_t(size)) != 0)
        return Fail(positional[2].c_str(), api::kErrWrite);
    delete output.device;
    output.device = new ImageDevice(output.fd, size, true);
    PagedOutput paged(output.device, current.device);
    Services services;
    IndexHandle prevIndex, outIndex;
    api::Result r = api::kOk;
    if (!prevIndexPath.empty()) {
        if (!prevIndexImage.Open(prevIndexPath, false))
            return 1;
        r = prevIndex.Open(services, prevIndexImage.device, ite::kIndexRead);
        if (r != api::kOk)
            return Fail("sector-diff: --prev-index", r);
    }
    if (!outIndexPath.empty()) {
        if (!outIndexImage.Open(outIndexPath, true, true))
            return 1;
        r = outIndex.Open(services, outIndexImage.device, ite::kIndexAppend);
        if (r != api::kOk)
            return Fail("sector-diff: --out-index", r);
    }
    r = ite::ITE_SectorDiffFs(services.registry, current.device,
                              noPrevious ? nullptr : previous.device, prevIndex.file, &paged,
                              outIndex.file, 1, nullptr, nullptr, uint32_t(method), 0);
    if (r == api::kOk && outIndex.file != nullptr)
        r = outIndex.file->Flush();
    if (r == api::kOk && outIndexImage.device != nullptr)
        r = outIndexImage.device->Flush(0);
    return r == api::kOk ? 0 : Fail("sector-diff", r);
}

}  // namespace orvcopy
