// The image disk every format derives from, and the extents a disk is made
// of. ImDisk splits requests over its extents, keeps the parent image and
// the parent paths the image names, runs the common open, create and close
// steps and describes the disk in the log; a format supplies its geometry,
// extents and metadata through the protected operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/image_disk.h"

namespace imagemgm {

// How many parents deep a chain may go; outside data names the parents, so
// a longer chain is refused rather than followed.
inline constexpr uint32_t kMaxParentDepth = 32;

// One contiguous run of the disk's sectors, stored in one file in the
// format's own way. Offsets are bytes from the extent's start.
class ImExtent : public ImBase {
public:
    using ImBase::ImBase;

    // Destroys the extent; its file is closed only with closeFile.
    virtual Result Close(bool closeFile) = 0;
    virtual Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                             uint32_t flags) = 0;
    virtual Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                              size_t& done, uint32_t flags) = 0;
    // For a sector inside a block: how many sectors from it share its
    // allocation state, and that state.
    virtual Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                                      bool* allocated) = 0;
    virtual uint64_t GetCapacity() = 0;   // sectors
    virtual uint32_t GetBlockSize() = 0;  // sectors; 0 without blocks
    virtual IMultiPartFile* GetFile() = 0;
    virtual void TraceInfo() = 0;
};

class ImDisk : public ImageDisk, public ImBase {
public:
    // `param` is the entry point's copy; its log is the "imagemgm" child log,
    // of which the disk takes one reference.
    explicit ImDisk(const ImageParam& param);

    Result Close() override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, size_t& done,
                      uint32_t flags) override;
    void GetInfo(ImageInfo* info) override;
    void GetExtentInfo(uint32_t index, ImageExtentInfo* info) override;
    void DeleteOnClose(bool remove) override;
    bool IsReadOnly() override;
    Result IoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, size_t* returned) override;
    Result GetAllocRange(uint64_t sector, uint64_t count, uint32_t depth, uint64_t* length,
                         bool* allocated) override;
    ImageDisk* GetParent() override { return m_pParent; }
    // A parent set here is checked again before it is next used.
    void SetParent(ImageDisk* parent) override;
    uint32_t GetNumberOfParentPaths() override;
    const char* GetParentPath(uint32_t index) override;
    Result OpenParent(uint32_t flags, ImageDisk** out, const void* password,
                      uint32_t passwordLength) override;
    Result SetParentLink(const char* path, ImageDisk* parent) override;
    uint32_t GetNumberOfFiles() override;
    const char* GetFilePath(uint32_t index) override;
    Result GetFileInfo(uint32_t index, ImageFileInfo* info) override;
    Result OpenForCommit() override;
    Result Commit() override;
    Result Open(IMultiPartFile* file, uint32_t flags, const void* password,
                uint32_t passwordLength) override;
    Result Create(const char* path, uint32_t flags, const void* password, uint32_t passwordLength,
                  ImDisk* parent, ImageCreationInfo* info) override;

    virtual uint64_t GetExtentSize(uint32_t index) = 0;  // sectors
    virtual void TraceInfo();
    virtual uint32_t GetVendor() = 0;
    virtual uint64_t GetSize();  // sectors
    virtual void GetFormatInfo(FormatInfo* info, bool forCreation) = 0;
    virtual void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) = 0;
    virtual uint32_t GetSectorSize() = 0;
    virtual void GetUuid(uint8_t uuid[16]);
    virtual bool IsStreamOptimized() { return false; }

    // Attaches `parent` (owned from now on). Unless forced, a parent that is
    // not the one the image was made from is attached but never read: the
    // refusal is returned here and from GetUsableParent.
    virtual Result AttachParent(ImageDisk* parent, bool force);
    // The attached parent when it may be used (null: none); each parent is
    // checked through AcceptParent once, forced or not.
    Result GetUsableParent(ImageDisk** parent);

    const ImageParam& GetParam() const { return m_param; }
    uint32_t GetExtentCount() const { return m_extentCount; }
    ImExtent* GetExtent(uint32_t index) const {
        return index < m_extentCount ? m_ppExtents[index] : nullptr;
    }

protected:
    ~ImDisk() override;

    // kErrNotImplemented: the base serves the code.
    virtual Result IoControlInternal(uint32_t code, const void* in, uint32_t inLength, void* out,
                                     uint32_t outLength, size_t* returned);
    virtual Result CloseInternal(bool opened) = 0;
    // kErrNotImplemented, unreported, for a file that is not of the format.
    virtual Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                                uint32_t passwordLength) = 0;
    virtual Result CreateInternal(const char* path, uint32_t flags, const void* password,
                                  uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                                  ImageCreationInfo* info) = 0;
    // Runs after every write whose pieces all landed.
    virtual Result FinalizeWrite() { return api::kOk; }
    virtual bool IsWriteDenied() { return false; }
    virtual Result InternalOpenForCommit() { return api::kOk; }
    virtual Result InternalCommit() { return api::kOk; }
    virtual uint32_t GetNumberOfFilesEx();
    virtual IMultiPartFile* GetFileEx(uint32_t index);
    // Entries keep their index; a size that would drop one fails.
    virtual Result ReallocateExtents(uint32_t count);
    virtual Result SetExtent(ImExtent* extent);
    // The extent holding `sector` and, in extentStart, its first sector; the
    // extent count when none does.
    virtual uint32_t GetExtentNumberByOffset(uint64_t sector, uint64_t* extentStart);
    virtual void TraceFormatInfo() = 0;
    virtual void TraceFormatExtentInfo(uint32_t index) = 0;
    // Adds a candidate parent path, once.
    virtual Result AddParentPath(const char* path);
    // Opens one parent image of the chain (OpenImageDisk with this disk's
    // services).
    virtual Result OpenParentImage(const char* path, uint32_t flags, const void* password,
                                   uint32_t passwordLength, ImageDisk** out);
    // Whether `parent`, opened from one of the paths, is this disk's parent;
    // formats that record their parent's identity refuse a stranger here.
    virtual Result AcceptParent(ImageDisk* parent);

    Result Report(Result code, int line) const;
    // The attached parent must be checked again (the image's link changed).
    void RecheckParent() { m_pCheckedParent = nullptr; }

    ImageParam m_param;
    ImExtent** m_ppExtents = nullptr;
    uint32_t m_extentCount = 0;
    ImageDisk* m_pParent = nullptr;  // owned
    bool m_opened = false;
    bool m_busy = false;

private:
    struct ParentPath {
        char* path;
        ParentPath* next;
    };

    // Opens the chain of parents above this disk, one level at a time.
    Result OpenParentChain(uint32_t flags, const void* password, uint32_t passwordLength);
    // Whether `path` may be opened as a parent of the chain ending at `child`.
    Result CheckParentPath(ImageDisk* child, const char* path, uint32_t depth);
    // The part file behind the n-th file path of the image.
    IMultiPartFile* FindPart(uint32_t n, uint32_t* part);
    // The extent a request at `offset` starts in and the byte offset in it.
    Result Locate(uint64_t offset, uint32_t& index, uint64_t& inExtent);
    // Hands each extent its piece of a request, in order; step(extent,
    // offset in it, bytes done so far, piece, bytes moved) -> Result.
    template <typename Step>
    Result EachPiece(uint32_t index, uint64_t inExtent, size_t length, size_t& done, Step&& step);

    ParentPath* m_pParentPaths = nullptr;
    ImageDisk* m_pCheckedParent = nullptr;  // the parent m_parentVerdict is about
    Result m_parentVerdict = api::kOk;
};

}  // namespace imagemgm
