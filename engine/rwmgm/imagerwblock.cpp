/*
 * Presents a virtual-disk image, together with the parents it builds on, as a block device. Init
 * parses the connection string, opens the parent read-only if a new image names one, has
 * CreateVirtualDisk open or create the image, and puts that image at the head of a disk chain.
 * Reads, writes and flushes go straight to the image, while size and disk information come from
 * values Init recorded. Once Init succeeds the image is closed through the chain, so Close drops
 * both pointers together.
 */
#include "imagerwblock.h"

#include <cstring>

#include "core/api/file_io.h"
#include "key_values.h"
#include "log_error.h"
#include "rwblock_manager.h"
#include "vdisk.h"

namespace rwmgm {
namespace {

constexpr char kSource[] = "imagerwblock";
constexpr uint32_t kImageControl = 0x800001;
constexpr uint32_t kVmdkStreamOptimized = 12;

// An unknown format still gets a text, so the copy into the disk information never meets a null
// pointer.
const char* Description(uint32_t vendor) {
    switch (vendor) {
        case imagemgm::kFormatFlat:
            return "Raw image";
        case imagemgm::kFormatVmdk:
            return "VMDK image";
        case imagemgm::kFormatVhd:
            return "VHD image";
        case imagemgm::kFormatHdd:
            return "HDD image";
        case imagemgm::kFormatVdi:
            return "VDI image";
        case imagemgm::kFormatVvhd:
            return "VVHD image";
        case imagemgm::kFormatVhdx:
            return "VHDX image";
        default:
            return "Unknown image";
    }
}

bool IsKey(const char* key, const char* name) {
    return std::strcmp(key, name) == 0;
}

}  // namespace

ImageRWBlock::ImageRWBlock(api::IMemoryManager* mm, api::IInterface* registry)
    : api::CMemBased<ImageRWBlock>(mm),
      m_pLog(registry->Query<api::ILog>(api::kSvcLog)),
      m_pStrings(registry->Query<api::IStringManager>(api::kSvcStringManager)) {}

// Works in two passes: CreateArg with a null target only measures, then the same calls write. Both
// loops must skip the same keys, or the buffer will not fit the text.
char* ImageRWBlock::PrepareConnStrForParent(api::IMemoryManager* mm, core::IArgList* list) {
    const char* parentPath = list->GetArg("parent_container");
    // With path=a, parent_container=b, format=x and password=p, the result keeps the password pair
    // and ends with path set to b. The 1 is for the terminator.
    uint64_t need = core::CreateArg("path", parentPath, nullptr) + 1;
    const uint32_t count = list->GetNumberOfArgs();
    for (uint32_t i = 0; i < count; ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        list->GetArg(i, &key, &value);
        if (!IsKey(key, "parent_container") && !IsKey(key, "path") && !IsKey(key, "format")) {
            need += core::CreateArg(key, value, nullptr);
        }
    }
    auto* text = static_cast<char*>(mm->Malloc(need, uint32_t{0}));
    if (text == nullptr) {
        return nullptr;
    }
    char* at = text;
    for (uint32_t i = 0; i < count; ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        list->GetArg(i, &key, &value);
        if (!IsKey(key, "parent_container") && !IsKey(key, "path") && !IsKey(key, "format")) {
            at += core::CreateArg(key, value, at);
        }
    }
    at += core::CreateArg("path", parentPath, at);
    *at = '\0';
    return text;
}

// Hands the code back unchanged so that a caller can return it directly. The path is redacted
// first, because Init may pass a whole connection string here.
Result ImageRWBlock::RootFailure(Result code, const char* path) {
    if (m_pLog != nullptr) {
        RedactedText shown(m_pMemMgr, path);
        m_pLog->RootError(static_cast<int32_t>(code), api::kErrSrcEngine,
                          "CreateVirtualDisk failed", kSource, __LINE__);
        m_pLog->AddRootErrorParam("rwmgm", "CreateVirtualDisk", shown.c_str());
    }
    return code;
}

// Until the new image is made, an opened parent belongs to this method, which must close it on
// failure; afterwards the image owns it.
Result ImageRWBlock::Init(api::IInterface* registry, const char* text, uint32_t options) {
    if (registry == nullptr || text == nullptr) {
        return api::kErrInvalid;
    }
    m_readOnly = (options & kOptReadOnly) != 0;
    const bool create = (options & kOptCreate) != 0;
    auto* files = registry->Query<api::IFileIo>(api::kSvcFileIo);
    // The compression and encryption factories are only checked for presence here, so an
    // incomplete registry is refused before anything is opened.
    if (m_pStrings == nullptr || m_pLog == nullptr ||
        registry->QueryInterface(api::kSvcCompressFactory) == nullptr ||
        registry->QueryInterface(api::kSvcCryptFactory) == nullptr || files == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    core::IArgList* list = nullptr;
    Result r = static_cast<Result>(core::CreateArgList(m_pLog, m_pMemMgr, text, &list));
    // Text that does not parse is an error only when creating. On opening it is taken as a bare
    // path, so from here on list may be null and is tested before use.
    if (r != api::kOk) {
        if (create) {
            return LogError(m_pLog, r, kSource, __LINE__);
        }
        list = nullptr;  // a bare path; it has no keys
    }
    imagemgm::ImageDisk* parent = nullptr;
    if (create && list->GetArg("parent_container") != nullptr) {
        char* parentText = PrepareConnStrForParent(m_pMemMgr, list);
        if (parentText == nullptr) {
            list->Release();
            return LogError(m_pLog, api::kErrNoMemory, kSource, __LINE__,
                            "Cannot allocate memory for connection string.");
        }
        // The parent is opened without the create option and read-only, so making a child does not
        // write to it through this handle.
        r = CreateVirtualDisk(registry, parentText, nullptr, kOptReadOnly, &parent);
        // It may carry the password.
        std::memset(parentText, 0, std::strlen(parentText));
        m_pMemMgr->Free(parentText);
        if (r != api::kOk) {
            // The failure is reported before the list is released, because the parent's path is
            // read from the list.
            RootFailure(r, list->GetArg("parent_container"));
            list->Release();
            return r;
        }
    }
    uint64_t reported = 0;
    if (list != nullptr) {
        uint64_t number = 0;
        // Without this key the disk number stays 0.
        if (const char* disk = list->GetArg("disknum"); disk != nullptr) {
            if (ReadNumber(disk, 10, 4, &number)) {
                m_diskNumber = static_cast<uint32_t>(number);
            } else {
                r = LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                             "Incorrect value of the key 'disknum': %s.", disk);
            }
        }
        // The test of r keeps an earlier disknum error from being passed over. The size must be a
        // power of two up to 0x4000 (16384): 4096 & 4095 is 0 and passes, while 3000 & 2999 is
        // 2992 and is refused.
        if (const char* sector = list->GetArg("sectorsize"); r == api::kOk && sector != nullptr) {
            if (!ReadNumber(sector, 10, 4, &reported) || reported == 0 ||
                (reported & (reported - 1)) != 0 || reported > 0x4000) {
                r = LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                             "Incorrect value of the key 'sectorsize': %s.", sector);
            }
        }
    }
    if (r == api::kOk) {
        r = CreateVirtualDisk(registry, text, parent, options, &m_pImage);
        if (r != api::kOk) {
            m_pImage = nullptr;
            // A bare path has no list, and a list may lack "path"; in both cases the whole text is
            // reported.
            RootFailure(r, list != nullptr && list->GetArg("path") ? list->GetArg("path") : text);
        } else {
            parent = nullptr;  // the new image owns it
        }
    }
    if (list != nullptr) {
        list->Release();
    }
    // A parent is left here only if a key was bad or the new image could not be made.
    if (parent != nullptr) {
        parent->Close();
    }
    if (r != api::kOk) {
        return r;
    }

    // The details are read once and kept; the size, the disk information and the check below all
    // rely on this copy.
    m_pImage->GetInfo(&m_info);
    // A stream-optimized VMDK that is opened becomes read-only whatever the options said, so
    // WriteBytes refuses it. One just created stays writable so that it can be filled.
    if (!create && m_info.vendor == imagemgm::kFormatVmdk &&
        m_info.format.kind == kVmdkStreamOptimized) {
        m_readOnly = true;
    }
    r = CreateDiskChain(m_pLog, m_pMemMgr, &m_pChain);
    if (r == api::kOk) {
        r = m_pChain->AddHead(m_pImage, files);
    }
    // The image did not make it into the chain, so it is closed on its own here. After a
    // successful AddHead, closing the chain takes care of it.
    if (r != api::kOk) {
        if (m_pChain != nullptr) {
            m_pChain->Close();
            m_pChain = nullptr;
        }
        m_pImage->Close();
        m_pImage = nullptr;
        return r;
    }
    // The sector size is widened first so that the product is computed in 64 bits: 512 * 2097152
    // sectors gives 1073741824 bytes.
    m_size = uint64_t{m_info.sectorSize} * m_info.size;
    // The "sectorsize" key changes only what GetSectorSize answers. With 4096 over an image of
    // 512-byte sectors, the device size and the disk information still use 512.
    m_sectorSize = reported != 0 ? static_cast<uint32_t>(reported) : m_info.sectorSize;
    return api::kOk;
}

// Only the status reaches the caller; the count of bytes done stays local. The image is null
// before a successful Init and after Close.
Result ImageRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                               uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    if (m_pImage == nullptr) {
        return LogError(m_pLog, api::kErrUndefined, kSource, __LINE__);
    }
    size_t done = 0;
    return m_pImage->ReadBytes(offset, buffer, length, done, flags);
}

// A read-only device has nothing to commit, so its flush succeeds without touching the image.
Result ImageRWBlock::Flush(uint32_t) {
    if (m_pImage == nullptr) {
        return LogError(m_pLog, api::kErrUndefined, kSource, __LINE__);
    }
    if (m_readOnly) {
        return api::kOk;
    }
    Result r = m_pImage->Commit();
    return r == api::kOk ? r : LogError(m_pLog, r, kSource, __LINE__);
}

// The read-only test comes before the length is looked at, so even an empty write to such a device
// is refused.
Result ImageRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                uint32_t flags) {
    if (m_pImage == nullptr) {
        return LogError(m_pLog, api::kErrUndefined, kSource, __LINE__);
    }
    if (m_readOnly) {
        return LogError(m_pLog, api::kErrReadOnly, kSource, __LINE__,
                        "Write error: this RWBlock is read only.");
    }
    size_t done = 0;
    return m_pImage->WriteBytes(offset, buffer, length, done, flags);
}

Result ImageRWBlock::IoControl(size_t code, const void* in, size_t inLength, void* out,
                               size_t outLength, size_t* returned) {
    switch (code) {
        case api::RWIOCTL_IMAGE_CONTROL:
            // The image takes 32-bit lengths, so larger ones are refused here instead of being cut
            // by the casts below.
            if (m_pImage == nullptr || inLength > 0xFFFFFFFFu || outLength > 0xFFFFFFFFu) {
                return api::kErrInvalid;
            }
            return m_pImage->IoControl(kImageControl, in, static_cast<uint32_t>(inLength), out,
                                       static_cast<uint32_t>(outLength), returned);
        case api::RWIOCTL_IS_CACHED:
            if (out == nullptr || outLength == 0) {
                return api::kErrInvalid;
            }
            *static_cast<uint8_t*>(out) = 0;
            return api::kOk;
        case api::RWIOCTL_NEW_GUID: {
            if (out == nullptr || outLength < 16) {
                return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                                "Insufficient output buffer.");
            }
            if (m_pImage == nullptr) {
                return api::kErrInvalid;
            }
            imagemgm::ImageFileInfo file = {};
            Result r = m_pImage->GetFileInfo(0, &file);
            if (r != api::kOk) {
                return r;
            }
            // The same image always answers the same identifier.
            uint64_t field = file.times[0];
            // Folds the 64-bit time into 32 bits by adding its halves, with wraparound, and mixes
            // the sum into four fixed words. For 0x0000000100000002 the sum is 3, so the first
            // word becomes 0xA1FF2BE9. Changing a constant or the fold would change the identifier
            // of existing images.
            uint32_t v = static_cast<uint32_t>(field) + static_cast<uint32_t>(field >> 32);
            const uint32_t words[4] = {0xA1FF2BEA ^ v, 0x460B5588 ^ v, 0x66505D84 ^ v,
                                       0x01944710 ^ v};
            std::memcpy(out, words, 16);
            if (returned != nullptr) {
                *returned = 16;
            }
            return api::kOk;
        }
        case api::RWIOCTL_GET_DISK_INFO: {
            if (out == nullptr || outLength < sizeof(api::DISK_INFORMATION)) {
                return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                                "Insufficient output buffer.");
            }
            // The answer is built in a local and copied whole, so the caller's buffer needs no
            // particular alignment; a larger buffer is accepted too.
            api::DISK_INFORMATION info = {};
            info.diskNumber = m_diskNumber;
            info.mediaType = 12;
            info.bytesPerSector = m_info.sectorSize;
            info.sectorsPerTrack = m_info.sectorsPerTrack;
            info.tracksPerCylinder = m_info.heads;
            info.cylinders = m_info.cylinders;
            info.totalSectors = m_info.size;
            // The structure starts zeroed and the copy stops one byte short, so the description is
            // terminated even if it is cut.
            std::strncpy(info.description, Description(m_info.vendor),
                         sizeof(info.description) - 1);
            std::memcpy(out, &info, sizeof(info));
            if (returned != nullptr) {
                *returned = sizeof(info);
            }
            return api::kOk;
        }
        default:
            return api::kErrNotSupported;
    }
}

// Closing the chain also closes the image, so m_pImage is only dropped; later transfers then fail
// with kErrUndefined. A second call finds no chain and answers kOk.
Result ImageRWBlock::Close() {
    Result r = api::kOk;
    if (m_pChain != nullptr) {
        r = m_pChain->Close();
        m_pChain = nullptr;
        m_pImage = nullptr;
    }
    return r;
}

// The destructor is private, so this is how the object ends; the chain is closed first because the
// destructor does not do it.
void ImageRWBlock::Destroy() {
    Close();
    delete this;
}

}  // namespace rwmgm
