#include "fb/fb_copy.h"

#include <cstring>

#include "core/api/result_codes.h"
#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_errors.h"
#include "fb/fb_format.h"
#include "fb/fb_log.h"
#include "fb/fb_progress.h"
#include "fb/fbpath.h"

namespace FB {

namespace {

// Log events of a file that failed to back up or to restore.
constexpr uint32_t kEventFileBackupFailed = 7;
constexpr uint32_t kEventFileRestoreFailed = 8;

String collapseSlashes(const String& path) {
    String out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

void logFailure(CLogEnum* log, bool backup, uint32_t severity, uint32_t code, const String& name) {
    if (log != nullptr) {
        log->PutLogItem(backup ? kEventFileBackupFailed : kEventFileRestoreFailed, severity, code,
                        name);
    }
}

uint64_t readU64(IPropertyBag* bag, uint32_t id) {
    return bag != nullptr ? bag->ReadUInt64(id) : 0;
}

uint32_t readU32(IPropertyBag* bag, uint32_t id) {
    return bag != nullptr ? bag->ReadUInt(id) : 0;
}

uint32_t writeAll(IFile* file, const void* data, uint32_t length) {
    uint32_t written = length;
    const uint32_t result = file->Write(data, &written, kCurrentPosition);
    if (result != 0) {
        return result;
    }
    return written != length ? api::kFbUnexpected : 0;
}

// Both sides of a file copy, closed on every way out.
struct FilePair {
    IFile* source = nullptr;
    IFile* target = nullptr;
    bool sourceOpen = false;
    bool targetOpen = false;
    void close() {
        if (sourceOpen) {
            source->Close();
            sourceOpen = false;
        }
        if (targetOpen) {
            target->Close();
            targetOpen = false;
        }
    }
    ~FilePair() { close(); }
};

}  // namespace

String CGenericStorage::readBlockPassword() {
    return m_bag ? m_bag->ReadString(FB_PROPERTY_ARCHIVE_PASSWORD) : String();
}

CBlockCodec& CGenericStorage::codec() {
    if (!m_codec) {
        m_codec = std::make_unique<CBlockCodec>(m_compressLevel);
    }
    m_codec->SetLevel(m_compressLevel);
    String password = readBlockPassword();
    m_codec->SetPassword(password);
    password.wipe();
    return *m_codec;
}

uint32_t CGenericStorage::do_compression(uint32_t plain, uint32_t* stored) {
    *stored = 0;
    allocBuffers();
    uint32_t length = 0;
    if (codec().Encode(m_blockBuffer.get(), plain, m_workBuffer.get(), &length) != 0) {
        return 0;
    }
    *stored = length;
    return length;
}

uint32_t CGenericStorage::compressingCopy(IFile* source, IFile* target, uint32_t* plain,
                                          uint32_t* stored) {
    *plain = 0;
    *stored = 0;
    allocBuffers();
    uint32_t length = m_blockSize;
    uint32_t result = source->Read(m_blockBuffer.get(), &length, kCurrentPosition);
    if (result != 0) {
        return result;
    }
    if (length == 0) {
        return 0;
    }
    uint32_t blockLength = 0;
    if (do_compression(length, &blockLength) == 0) {
        return api::kFbUnexpected;
    }
    result = writeAll(target, m_workBuffer.get(), blockLength);
    if (result != 0) {
        return result;
    }
    *plain = length;
    *stored = blockLength;
    return 0;
}

uint32_t CGenericStorage::uncompress_from_file(IFile* file, uint32_t* plain) {
    *plain = 0;
    allocBuffers();
    return codec().ReadBlock(file, m_blockBuffer.get(), plain);
}

uint32_t CGenericStorage::uncompressingRead(IFile* file, void* buffer, uint32_t length,
                                            uint32_t* out) {
    if (out == nullptr || file == nullptr || buffer == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = 0;
    if (length < m_blockSize) {
        return api::kFbInvalidArg;
    }
    uint32_t plain = 0;
    const uint32_t result = uncompress_from_file(file, &plain);
    if (result != 0) {
        return result;
    }
    std::memcpy(buffer, m_blockBuffer.get(), plain);
    *out = plain;
    return 0;
}

uint32_t CGenericStorage::uncompressingCopy(IFile* source, IFile* target, uint32_t* plain) {
    *plain = 0;
    uint32_t length = 0;
    uint32_t result = uncompress_from_file(source, &length);
    if (result != 0 || length == 0) {
        return result;
    }
    result = writeAll(target, m_blockBuffer.get(), length);
    if (result != 0) {
        return result;
    }
    *plain = length;
    return 0;
}

uint32_t CGenericStorage::directCopy(IFile* source, IFile* target, uint32_t* copied) {
    *copied = 0;
    allocBuffers();
    uint32_t length = kDirectCopySize;
    uint32_t result = source->Read(m_directBuffer.get(), &length, kCurrentPosition);
    if (result != 0 || length == 0) {
        return result;
    }
    result = writeAll(target, m_directBuffer.get(), length);
    if (result != 0) {
        return result;
    }
    *copied = length;
    return 0;
}

uint32_t CGenericStorage::compressingCopyACL(IFileSystemObject* source, IFile* target,
                                             uint32_t* stored) {
    *stored = 0;
    allocBuffers();
    const uint8_t* descriptor = nullptr;
    uint32_t length = 0;
    source->GetNtACL(&descriptor, &length);
    if (length > m_blockSize) {
        return api::kFbInvalidArg;  // a descriptor the block cannot carry
    }
    if (length != 0 && descriptor == nullptr) {
        return api::kFbInvalidPointer;
    }
    // Like a data block: nothing to carry writes nothing.
    if (length == 0) {
        return 0;
    }
    std::memcpy(m_blockBuffer.get(), descriptor, length);
    uint32_t blockLength = 0;
    if (do_compression(length, &blockLength) == 0) {
        return api::kFbUnexpected;
    }
    const uint32_t result = writeAll(target, m_workBuffer.get(), blockLength);
    if (result != 0) {
        return result;
    }
    *stored = blockLength;
    return 0;
}

uint32_t CGenericStorage::uncompressingCopyACL(IFile* source, IFileSystemObject* target) {
    uint32_t length = 0;
    const uint32_t result = uncompress_from_file(source, &length);
    if (result != 0) {
        return result;
    }
    if (length != 0) {
        target->SetNtACL(m_blockBuffer.get(), length);
    }
    return 0;
}

uint32_t CGenericStorage::protectedCopyAltStreams(CBackupHeader& header,
                                                  IFileSystemObject* source) {
    FILE_INFO info;
    uint32_t result = source->GetInfo(&info);
    if (result != 0) {
        return result;
    }
    if ((info.attributes & FB_ATTR_HAS_STREAMS) == 0) {
        return 0;
    }
    CSmartPtr<IFileSystemEnum> streams;
    result = source->NewEnum(3, &streams);
    if (result != 0) {
        return result;
    }
    streams->Reset();
    for (;;) {
        CSmartPtr<IFileSystemObject> stream;
        result = streams->GetNext(&stream);
        if (result == api::kFbNoMoreElements) {
            return 0;
        }
        if (result != 0) {
            return result;
        }
        result = protectedCopyFileToStorage(header, stream, nullptr, 0);
        if (result != 0) {
            return result;
        }
        ++m_streamCounter;
    }
}

uint32_t CGenericStorage::protectedCopyFileToStorage(CBackupHeader& header,
                                                     IFileSystemObject* source, IProgressSink* sink,
                                                     uint32_t flags) {
    if (source == nullptr) {
        return api::kFbInvalidPointer;
    }
    const bool backup = header.openForWriting != 0;
    IPropertyBag* bag = m_bag;
    if (!m_expectedRead) {
        m_expectedTotal = readU64(bag, FB_PROPERTY_ESTIMATED_SIZE);
        if (m_expectedTotal == 0) {
            m_expectedTotal = readU64(bag, FB_PROPERTY_TOTAL_SIZE);
        }
        m_expectedRead = true;
    }

    FILE_INFO info;
    uint32_t result = source->GetInfo(&info);
    if (result != 0) {
        return result;
    }
    if (info.status != 0) {
        return info.status;
    }
    const bool isStream = (info.attributes & FB_ATTR_STREAM) != 0;
    const bool isFolder = (info.attributes & FB_ATTR_DIRECTORY) != 0;

    // Restored paths come from a backup file: a stored path that would climb
    // out of the target root is refused before anything is made.
    if (!backup) {
        result = FBPathCheckStored(info.path);
        if (result != 0) {
            return result;
        }
    }
    const StringList volumes =
        bag != nullptr ? bag->ReadStringList(FB_PROPERTY_MISSING_VOLUMES_SUBST) : StringList();
    bool isRoot = false;
    uint32_t refused = 0;
    String target = FBPathConvertToTarget(info, m_targetRoot, volumes, &isRoot, &refused);
    if (target.empty()) {
        return refused != 0 ? refused : api::kFbBadPath;
    }
    if (!backup && CPathRunTimeHelper::GetFSType(target) == FB_PATH_UNIX) {
        // The POSIX target form puts "unix_root/" before a path that begins
        // with "/": the same place without the empty component, which the
        // confined POSIX objects refuse.
        target = collapseSlashes(target);
    }
    if (backup && isFolder) {
        target = FBPathSlashify(target, FB_SEPARATOR_SLASH);
    }
    const String name = source->GetPublicPath();
    info.path = target;
    if (isRoot) {
        info.attributes &=
            ~(FB_ATTR_VOLUME_ROOT | FB_ATTR_READONLY | FB_ATTR_HIDDEN | FB_ATTR_SYSTEM);
        info.attributes |= FB_ATTR_VOLUME_ROOT;
    }

    CSmartPtr<IFileSystemObject> targetObject;
    result = BindToFSObject(target, &targetObject);
    if (result != 0) {
        return result;
    }
    VOLUME_INFO volume;
    result = targetObject->GetVolumeInfo(&volume);
    if (result != 0) {
        return result;
    }
    if (isStream && (volume.volumeFlags & 0x4) == 0) {
        return api::kFbStreamSkipped;
    }
    if (sink != nullptr) {
        sink->OnFileProgress(name, 0, 0, 0);
    }

    bool copy = true;
    if (backup) {
        const bool changed =
            header.changedSince < info.creationTime || header.changedSince < info.modificationTime;
        info.dataStored = changed ? 1 : 0;
        copy = changed;
        // Without a parent an unchanged object has nowhere else to keep its
        // data: it is stored.
        if (!changed && header.parentReferenceOffset == 0) {
            copy = true;
            info.dataStored = 1;
        } else if (!changed && !isStream) {
            if (readU32(bag, FB_PROPERTY_ANALYSE_SECTOR_BACKUP) == 0 && header.parentKind == 1) {
                copy = false;
            } else {
                CSmartPtr<IBackupStorage> storage;
                result = QueryInterface(IID_IBackupStorage, storage.OutVoid());
                if (result != 0) {
                    return result;
                }
                CSmartPtr<IFileSystemObject> inParent;
                const uint32_t lookup = storage->BindToFSObjectLogically(
                    target, header.parentReferenceOffset, 0, 0, 0, 0, 0, &inParent);
                copy = lookup != 0;
                // Data copied into this backup is always marked as stored
                // here, whatever kept the parent from answering.
                info.dataStored = copy ? 1 : 0;
            }
        }
        if (isStream && !copy) {
            info.dataStored = 0;
        }
        result = targetObject->SetInfo(&info, false);
        if (result != 0) {
            return result;
        }
    }

    const uint32_t skipSector = (info.originFlags & FB_ORIGIN_FLAG_PARENT) != 0
                                    ? readU32(bag, FB_PROPERTY_SKIP_SECTORBASED_FILES)
                                    : 0;
    const bool doCopy = info.parentLookupResult == 0 && copy && skipSector == 0;
    bool skippedExisting = false;
    uint64_t storedBytes = 0;
    uint32_t aclSize = 0;

    if (doCopy && isFolder) {
        CSmartPtr<IDirectory> folder;
        result = targetObject->QueryInterface(IID_IDirectory, folder.OutVoid());
        if (result != 0) {
            return result;
        }
        result = folder->MakeDir(String());
        if (result != 0) {
            return result;
        }
    } else if (doCopy) {
        CSmartPtr<IFile> sourceFile;
        result = source->QueryInterface(IID_IFile, sourceFile.OutVoid());
        if (result != 0) {
            return result;
        }
        CSmartPtr<IFile> targetFile;
        result = targetObject->QueryInterface(IID_IFile, targetFile.OutVoid());
        if (result != 0) {
            return result;
        }
        uint32_t createFlags = backup ? kCreateBackup : kCreateRestore;
        if ((flags & kCopyOverwrite) != 0) {
            createFlags -= 1;
        }
        FilePair files;
        files.source = sourceFile;
        files.target = targetFile;
        result = targetFile->Create(0, createFlags);
        if (!backup && result == api::kFbFileExists && (flags & kCopySkipExisting) != 0) {
            skippedExisting = true;
        } else if (result != 0) {
            return result;
        }
        if (!skippedExisting) {
            files.targetOpen = true;
            // Drops what a failed restore left of its target.
            auto dropTarget = [&]() {
                if (!backup) {
                    files.close();
                    targetFile->Delete();
                }
            };
            const uint32_t openMode = isStream || !backup ? 0 : 3;
            if (sourceFile->Open(openMode, 1) != 0) {
                dropTarget();
                return api::kFbCannotOpenSource;
            }
            files.sourceOpen = true;
            const bool direct = !backup && ((flags & kCopyDirect) != 0 ||
                                            (info.originFlags & FB_ORIGIN_FLAG_PARENT) != 0);
            uint64_t plainBytes = 0;
            bool stopped = false;
            for (;;) {
                uint32_t plain = 0;
                uint32_t stored = 0;
                if (backup) {
                    result = compressingCopy(sourceFile, targetFile, &plain, &stored);
                } else if (direct) {
                    result = directCopy(sourceFile, targetFile, &plain);
                    stored = plain;
                } else {
                    result = uncompressingCopy(sourceFile, targetFile, &plain);
                    stored = plain;
                }
                if (result != 0) {
                    dropTarget();
                    return result;
                }
                if (plain == 0) {
                    break;
                }
                plainBytes += plain;
                storedBytes += stored;
                if (sink != nullptr) {
                    const uint32_t percent =
                        info.dataSize == 0
                            ? 0
                            : static_cast<uint32_t>(plainBytes * 100 / info.dataSize);
                    sink->OnFileProgress(name, percent, 0, 0);
                    uint8_t breakFlags = 0;
                    sink->OnGetBreakFlags(&breakFlags);
                    if ((breakFlags & kBreakNow) != 0 ||
                        ((breakFlags & kBreakAsk) != 0 &&
                         sink->AskBreakConfirmation(0, true, true) != 0)) {
                        stopped = true;
                        break;
                    }
                }
            }
            if (stopped) {
                // A partly restored file is not left behind as if whole.
                dropTarget();
                files.close();
                return api::kFbAborted;
            }
            if (!isStream) {
                if (backup) {
                    result = compressingCopyACL(source, targetFile, &aclSize);
                } else {
                    result = uncompressingCopyACL(sourceFile, targetObject);
                }
                if (result != 0) {
                    logFailure(m_log, backup, FB_SEVERITY_NOTICE, result, name);
                    if (!backup) {
                        dropTarget();
                    }
                    return result;
                }
            }
            files.close();
            if (!isStream) {
                result = protectedCopyAltStreams(header, source);
                if (result == api::kFbStreamSkipped) {
                    // The target keeps no streams: the file itself is whole.
                    logFailure(m_log, backup, FB_SEVERITY_INFO, result, name);
                    m_streamCounter = 0;
                } else if (result != 0) {
                    logFailure(m_log, backup, FB_SEVERITY_NOTICE, result, name);
                    m_streamCounter = 0;
                    return result;
                }
            }
            if (backup) {
                FILE_INFO again;
                result = source->GetInfo(&again);
                if (result != 0) {
                    return result;
                }
                if ((again.attributes & FB_ATTR_HAS_STREAMS) != 0) {
                    info.attributes |= FB_ATTR_HAS_STREAMS;
                    info.descendants = static_cast<uint32_t>(m_streamCounter);
                    m_streamCounter = 0;
                }
                info.compressedSize = storedBytes;
                info.aclCompressedSize = aclSize;
                result = targetObject->SetInfo(&info, true);
                if (result != 0) {
                    return result;
                }
            }
        }
    }

    m_storedTotal += backup ? storedBytes + aclSize : 0;
    m_dataTotal += info.dataSize;
    if (sink != nullptr) {
        sink->OnFileProgress(name, 100, 0, 0);
        const uint32_t overall =
            m_expectedTotal == 0 ? 0 : static_cast<uint32_t>(m_dataTotal * 100 / m_expectedTotal);
        sink->OnOverallProgress(overall, 0, 0);
    }

    if (!backup && !isStream) {
        if ((info.attributes & FB_ATTR_DEFERRED_INFO) == 0) {
            if (doCopy && !skippedExisting) {
                result = targetObject->SetInfo(&info, true);
                if (result != 0) {
                    String description;
                    CSmartPtr<IErrorInfo> error;
                    if (targetObject->QueryInterface(IID_IErrorInfo, error.OutVoid()) == 0) {
                        description = error->GetErrDescription();
                    } else {
                        GetFBErrorDescription(result, description);
                    }
                    Info(sink, "%s", description.c_str());
                    if (m_log) {
                        m_log->PutLogItem(kEventFileInfoNotSet, FB_SEVERITY_DETAIL, result,
                                          description);
                    }
                }
            }
        } else {
            AddPendingFolder(target, info);
        }
        result = CountDownPendingParent(target);
        if (result != 0) {
            return result;
        }
    }

    if (info.parentLookupResult == 0) {
        return skippedExisting ? api::kFbExistingSkipped : 0;
    }
    if (!isStream && sink != nullptr) {
        const LogArg args[] = {LogArg(FBCleanUserCredential(name))};
        Info(sink, "%s",
             FillCatalogueText(m_msgNotRestored.c_str(), ConversionsOf(kNotRestoredText).c_str(),
                               args, 1)
                 .c_str());
    }
    return info.parentLookupResult;
}

}  // namespace FB
