// Records of a backup: appending and reading them, registering them in the
// index, binding entries to backup objects (through the parent backup for
// what an increment did not store), and reading data blocks.
#include <cstring>

#include "fb/fb_backup_objects.h"
#include "fb/fb_backup_storage_impl.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_infomap_enum.h"
#include "fb/fb_log.h"
#include "fb/fbpath.h"

namespace FB {

namespace {

// Event numbers passed to logEvent. The two backup events are used here for a copy that failed,
// chosen by whether the object is a folder; a copy that succeeds is registered without a log entry
// in CopyFileToStorage itself.
constexpr uint32_t kEventParentOpened = 17;
constexpr uint32_t kEventBackedUp = 7;
constexpr uint32_t kEventFolderBackedUp = 9;

}  // namespace

uint32_t CBackupStorage::ChangeRoot(const String&) {
    return api::kFbNotSupported;
}

uint32_t CBackupStorage::GetUniqueID(uint64_t*) {
    return api::kFbNotImplemented;
}

// The path already in info is the key, so the caller must fill it before the call. On success info
// is overwritten with what was found.
uint32_t CBackupStorage::GetFileInfo(FILE_INFO* info) {
    return GetFileInfo(info, kRecordByPath);
}

// Flags 0 is the strict form: when a file's data belongs to the parent backup and the parent
// cannot supply it, the reason comes back as the result and no object is made.
uint32_t CBackupStorage::BindToFSObject(const String& path, IFileSystemObject** out) {
    return BindToFSObjectLogically(path, 0, 0, 0, 0, 0, 0, out);
}

// The nonzero flag makes a missed parent lookup bearable: for the three results
// BindToFSObjectLogically tolerates, the object is still built from this backup's own record and
// the reason is kept in m_lastParentLookup.
uint32_t CBackupStorage::BindToLogicalFSObject(const String& path, IFileSystemObject** out) {
    return BindToFSObjectLogically(path, 0, 0, 0, 0, 0, 2, out);
}

uint32_t CBackupStorage::GetRoot(IDirectory** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    CSmartPtr<IFileSystemObject> root;
    const uint32_t rc = BindToFSObjectLogically(String(kBackupRootPath), 0, 0, 0, 0, 0, 0, &root);
    if (rc != 0)
        return rc;
    return root->QueryInterface(IID_IDirectory, reinterpret_cast<void**>(out));
}

// Hands out the storage's own data file, not a second one. Its position is shared with the record
// reads and writes done here, so a caller that moves it moves them too.
uint32_t CBackupStorage::CreateLogicalFile(IFile** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    if (!m_dataFile)
        return api::kFbCannotOpenFile;
    return m_dataFile.CopyTo(out);
}

// The position counts only while m_positioning is set; otherwise the same shared file is returned
// standing where it was. A later call that seeks also moves the file for earlier callers.
uint32_t CBackupStorage::OpenLogicalFile(uint64_t position, IFile** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    if (!m_dataFile)
        return api::kFbCannotOpenFile;
    if (m_positioning) {
        const uint32_t rc = m_dataFile->SetPosition(position);
        if (rc != 0)
            return rc;
    }
    return m_dataFile.CopyTo(out);
}

uint32_t CBackupStorage::ReadLogicalFile(IFile* file, void* buffer, uint32_t length,
                                         uint32_t* outLength) {
    if (!outLength)
        return api::kFbInvalidPointer;
    // Length 0 asks how large a buffer must be, so file and buffer may be null in that case. The
    // question has to be answered before they are checked.
    if (length == 0) {
        *outLength = kBlockPlainMax;
        return 0;
    }
    *outLength = 0;
    if (!file || !buffer)
        return api::kFbInvalidPointer;
    // The codec is not told how large the buffer is, so one that could not take a full block is
    // refused before anything is read.
    if (length < kBlockPlainMax)
        return api::kFbInvalidArg;
    // Made for the first block and then kept, with the compression level and password held at that
    // moment.
    if (!m_codec) {
        m_codec.reset(new (std::nothrow) CBlockCodec(GetCompressionLevel(), m_password));
        if (!m_codec)
            return api::kFbNoMemory;
    }
    uint32_t plain = 0;
    const uint32_t rc = m_codec->ReadBlock(file, static_cast<uint8_t*>(buffer), &plain);
    if (rc != 0)
        return rc;
    *outLength = plain;
    return 0;
}

// Reads one record at the given position, or where the file already stands when seek is false, and
// fills out from scratch. It leaves m_current alone; caching is left to GetFileInfo.
uint32_t CBackupStorage::readRecordAt(uint64_t position, bool seek, FILE_INFO* out) {
    if (!m_dataFile)
        return api::kFbCannotOpenFile;
    // While a backup is made, its data file stands where the next object
    // goes; a record read in between must not move that.
    uint64_t end = 0;
    const bool creating = Header().openForWriting != 0;
    uint32_t rc = creating ? m_dataFile->GetPosition(&end) : 0;
    if (rc != 0)
        return rc;
    if (seek) {
        rc = m_dataFile->SetPosition(position);
        if (rc != 0)
            return rc;
    }
    CFileRecord record;
    String path;
    rc = ReadFileRecord(m_dataFile, Header().version, &record, &path);
    // The position is put back even when the record could not be read. A read error takes
    // precedence over a failure to go back.
    if (creating) {
        const uint32_t back = m_dataFile->SetPosition(end);
        if (rc == 0)
            rc = back;
    }
    if (rc != 0)
        return rc;
    ClearFileInfo(out);
    out->size = kFileInfoStamp;
    record.ToInfo(out);
    // Folder paths leave here with a closing slash whichever way they were stored, and the slash
    // is added before the path is parsed.
    if ((record.attributes & FB_ATTR_DIRECTORY) && !path.endsWith('/'))
        path += '/';
    out->path = path;
    // A path that does not parse is no error: the record is still returned, with both volume parts
    // empty.
    FB_PATH_INFO parsed;
    if (FBPathParse(path, &parsed)) {
        out->volumePart = parsed.volumeSpec;
        out->pathInVolume = parsed.relativePath;
    } else {
        out->volumePart.clear();
        out->pathInVolume.clear();
    }
    out->originMarker = FB_ORIGIN_FROM_DATA_FILE;
    out->originFlags = 0;
    out->parentLookupResult = 0;
    out->status = 0;
    out->dataStored = 0;
    return 0;
}

// Works in three stages: flags choose the position of the record, m_current answers if it came
// from that same position, and otherwise the record is read and corrected from the index. The
// result stays in m_current, which BindToFSObjectLogically then adjusts, so another call in
// between changes what it works on.
uint32_t CBackupStorage::GetFileInfo(FILE_INFO* info, uint32_t flags) {
    const uint32_t check = CheckFileInfo(info);
    if (check != 0)
        return check;
    uint64_t position = 0;
    bool seek = true;
    CSmartPtr<IFIMap> node;
    switch (flags) {
        case kRecordByPath: {
            // The root is answered from constants without touching the file. m_current and
            // m_currentPos keep describing whatever record was read before.
            if (info->path == kBackupRootPath) {
                ClearFileInfo(info);
                info->size = kFileInfoStamp;
                info->path = kBackupRootPath;
                info->attributes = FB_ATTR_BACKUP_ROOT;
                info->volumePart.clear();
                info->pathInVolume.clear();
                info->originFlags = 0;
                return 0;
            }
            if (!m_rootMap)
                return api::kFbNoMoreElements;
            CSmartPtr<IFIMap> found = m_rootMap->FindItemByPath(info->path);
            node = found.get();
            // A node can exist without a record. AddMetaInfo stores kFIMapNoRecord for an object
            // whose copy failed, and such a path is reported like one that is not in the index.
            if (!node || *node->GetOffset() == 0 || *node->GetOffset() == kFIMapNoRecord)
                return api::kFbNoMoreElements;
            position = *node->GetOffset();
            break;
        }
        // dataOffset goes in as the position of the record and comes back as the data offset that
        // the record states. Position 0 means there is no record, and asking for it also drops the
        // cached one.
        case kRecordAtOffset:
            position = info->dataOffset;
            if (position == 0) {
                m_current.size = 0;
                m_currentPos = UINT64_MAX;
                return api::kFbNotFound;
            }
            break;
        case kRecordLastMain:
            position = m_lastMainPos;
            break;
        // Takes the record from where the file stands, without a seek. BindToCurrentFSObject uses
        // this to pick up the next stream.
        case kRecordAtCurrent: {
            if (!m_dataFile)
                return api::kFbCannotOpenFile;
            const uint32_t rc = m_dataFile->GetPosition(&position);
            if (rc != 0)
                return rc;
            seek = false;
            break;
        }
        default:
            return api::kFbInvalidArg;
    }
    // Both tests matter: dropping the cache sets size to 0, and info that AddFileInfo cached
    // without writing has no file position. A hit leaves the data file and m_lastMainPos as they
    // are.
    if (position == m_currentPos && m_current.size == kFileInfoStamp) {
        *info = m_current;
        return 0;
    }
    FILE_INFO record;
    const uint32_t rc = readRecordAt(position, seek, &record);
    if (rc != 0)
        return rc;
    if (m_twoFileLayout) {
        // The record keeps the sizes known when it was written; the final
        // ones are in the index.
        if (!node && flags != kRecordAtCurrent && m_rootMap &&
            !(record.attributes & FB_ATTR_STREAM)) {
            // A matching path is not enough. The node is used only if it points to this very
            // record, since the path may be registered with another offset or with none.
            CSmartPtr<IFIMap> found = m_rootMap->FindItemByPath(record.path);
            if (found && *found->GetOffset() == position)
                node = found;
        }
        if (node) {
            record.attributes = *node->GetAttributes();
            record.compressedSize = *node->GetCompressedSize();
            record.aclCompressedSize = *node->GetAclCompressedSize();
            // A file's stream count is known only once its streams are
            // stored, so it too is final in the index only.
            record.descendants = *node->GetDescendants();
            if ((record.attributes & FB_ATTR_DIRECTORY) && !record.path.endsWith('/'))
                record.path += '/';
        }
    }
    // Streams do not move this position, so kRecordLastMain still finds the object they belong to.
    if (!(record.attributes & FB_ATTR_STREAM))
        m_lastMainPos = position;
    m_current = record;
    m_currentPos = position;
    *info = record;
    return 0;
}

// Appends a record at the data file's current position, or only caches info when cacheOnly is set.
// The cache is dropped first, so a failure on the way leaves no outdated record to be served.
uint32_t CBackupStorage::AddFileInfo(const FILE_INFO* info, uint32_t cacheOnly) {
    m_current.size = 0;
    m_currentPos = UINT64_MAX;
    const uint32_t check = CheckFileInfo(info);
    if (check != 0)
        return check;
    if (cacheOnly) {
        // Not a record read from the file: never served as one.
        m_current = *info;
        return 0;
    }
    if (m_mode != kBackupCreate || !Header().openForWriting)
        return api::kFbReadOnly;
    if (!m_dataFile)
        return api::kFbCannotOpenFile;
    const String path = FBPathConvertSeparators(info->path, FB_SEPARATOR_SLASH);
    if (path.empty())
        return api::kFbInvalidArg;
    if (path.size() > kStoredPathMax)
        return api::kFbPathTooLong;
    uint64_t position = 0;
    uint32_t rc = m_dataFile->GetPosition(&position);
    if (rc != 0)
        return rc;
    // Stream records are tracked apart because AddMetaInfo registers m_lastMainPos. With a file's
    // record at 1000 and its stream's at 5000, the index entry must still say 1000.
    if (info->attributes & FB_ATTR_STREAM)
        m_lastStreamPos = position;
    else
        m_lastMainPos = position;
    // The record states where its data starts, so this is worked out before writing, from the
    // record's position and the length of the path in its stored form. BindToFSObjectLogically
    // later compares the value with the header's parentReferenceOffset.
    const uint64_t dataOffset =
        RecordDataOffset(*info, position, uint32_t(path.size()), Header().parentReferenceOffset);
    rc = WriteFileRecord(m_dataFile, *info, dataOffset, path);
    if (rc != 0)
        return rc;
    // Reached only after a successful write. Asking for this position again is then answered from
    // memory.
    m_current = *info;
    m_current.dataOffset = dataOffset;
    m_currentPos = position;
    return 0;
}

// Registers an object in the index under its path, pointing to the main record seen last. It must
// therefore follow the object's own record and come before another main record is written or read.
// A nonzero value registers the object as having no record.
uint32_t CBackupStorage::AddMetaInfo(const FILE_INFO* info, bool, uint32_t value) {
    const uint32_t check = CheckFileInfo(info);
    if (check != 0)
        return check;
    if (info->path.empty())
        return api::kFbInvalidArg;
    if (!m_rootMap)
        return api::kFbUnexpected;
    // The root has no component to walk to, and only its offset is set; sizes and attributes in
    // info are not used.
    if (info->path == kBackupRootPath) {
        m_rootMap->SetOffset(m_lastMainPos);
        return 0;
    }
    const StringList components =
        FBPathGetComponents(FBPathConvertSeparators(info->path, FB_SEPARATOR_SLASH));
    CSmartPtr<IFIMap> node = m_rootMap.get();
    bool any = false;
    for (const String& c : components) {
        if (c.empty())
            continue;
        if (c.size() > kFIMapMaxName)
            return api::kFbPathTooLong;
        // Assigned through a plain pointer: the holder's move assignment is
        // not usable with its address operator.
        CSmartPtr<IFIMap> next = node->GetItem(c);
        if (!next)
            return api::kFbNoMemory;
        node = next.get();
        any = true;
    }
    // Without a single name in the path, node is still the root, and the SetParms call below would
    // overwrite the root's entry.
    if (!any)
        return api::kFbInvalidPointer;
    const uint64_t offset = value == 0 ? m_lastMainPos : kFIMapNoRecord;
    node->SetParms(offset, info->compressedSize, info->aclCompressedSize, info->attributes,
                   info->descendants);
    return 0;
}

// Copies one object and registers it in the index, also when the copy failed, so that the index
// still knows the path. The copy's error is returned, unless the source cannot even describe
// itself; then that error takes its place.
uint32_t CBackupStorage::CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                                           uint32_t flags) {
    if (!source)
        return api::kFbInvalidPointer;
    const uint32_t rc = protectedCopyFileToStorage(Header(), source, sink, flags);
    // Success relies on m_current describing the object just written, as AddFileInfo leaves it.
    if (rc == 0)
        return AddMetaInfo(&m_current, false, 0);
    // An abort is not a failure of the object: nothing is logged or registered for it.
    if (rc == api::kFbAborted)
        return rc;
    FILE_INFO info;
    const uint32_t again = source->GetInfo(&info);
    if (again != 0)
        return again;
    // The failed object is registered without a usable record, and the
    // failure is the caller's to see.
    const uint32_t status = info.status != 0 ? info.status : rc;
    const bool folder = (info.attributes & FB_ATTR_DIRECTORY) != 0;
    logEvent(folder ? kEventFolderBackedUp : kEventBackedUp, FB_SEVERITY_NOTICE, rc,
             source->GetPublicPath());
    // The status cannot be 0, because rc is not. AddMetaInfo therefore stores kFIMapNoRecord
    // instead of the position of some earlier object. Its own result is dropped in favour of the
    // copy's error.
    if (!info.path.empty())
        AddMetaInfo(&info, false, status);
    return rc;
}

// Builds the folder or file object that reads through this storage. The caller's pointer is set
// only once SetPath has succeeded; until then the local holder owns the object and releases it on
// failure.
uint32_t CBackupStorage::makeObject(const String& path, bool folder, uint64_t recordPosition,
                                    uint64_t dataOffset, IFileSystemObject** out) {
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = 0;
    IBackupStorage* self = this;
    if (folder) {
        rc = CreateInstance<CBackupDir>(IID_IFileSystemObject, object.OutVoid(), self,
                                        recordPosition, dataOffset);
    } else {
        rc = CreateInstance<CBackupFile>(IID_IFileSystemObject, object.OutVoid(), self,
                                         recordPosition, dataOffset);
    }
    if (rc != 0)
        return rc;
    rc = object->SetPath(path, m_bag);
    if (rc != 0)
        return rc;
    *out = object.Detach();
    return 0;
}

uint32_t CBackupStorage::protectedBindToParentFSObject(const String& path,
                                                       IFileSystemObject** out) {
    // The parent is opened at most once. The first call returns the precise reason for a failure,
    // and later calls find m_parentOpen false and return kFbNotInBase.
    if (!m_parentTried) {
        m_parentTried = true;
        if (Header().parentKind == 1) {
            // Sector-archive parents are not read by this storage.
            return api::kFbBaseNotFileLevel;
        }
        // A chain that leads back into itself would never end.
        if (m_chainDepth >= kMaxChainDepth)
            return api::kFbCorrupted;
        CBackupStorage* parent = new (std::nothrow) CBackupStorage();
        if (!parent)
            return api::kFbNoMemory;
        // Each parent counts one more than the storage that opens it. Starting from 0, the first
        // parent has depth 1, and a storage at depth 64 opens none.
        parent->m_chainDepth = m_chainDepth + 1;
        m_parent = static_cast<IStorage*>(parent);
        if (CLogEnum* log = GetLog())
            parent->SetLog(log);
        CSmartPtr<IPropertyBag> bag;
        uint32_t rc = CreatePropertyBag(&bag);
        if (rc != 0)
            return rc;
        // The parent gets this backup's settings, so a password among them serves the whole chain.
        // The split size is then set to 0 for the parent, whatever this backup uses.
        m_bag->CopyDataTo(bag);
        bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(0u));
        // A backup being made has no commit time yet: its parent must have
        // been committed before it began.
        const DATE limit = Header().commitTime2 != 0 ? Header().commitTime2 : m_beginTime;
        if (limit != 0)
            bag->Write(18, Variant::fromDate(limit));
        rc = m_parent->Open(m_parentPath, kBackupOpenRead, 1, bag, nullptr, nullptr);
        logEvent(kEventParentOpened, FB_SEVERITY_NOTICE, rc, m_parentPath);
        m_parentOpen = rc == 0;
        if (rc != 0)
            return rc;
    }
    if (!m_parentOpen)
        return api::kFbNotInBase;
    // The parent binds with flags 0 and so searches its own parent in turn. A path missing from
    // its index becomes kFbNotInBase, which the caller tolerates, unlike kFbNoMoreElements.
    const uint32_t rc = m_parent->BindToFSObject(path, out);
    return rc == api::kFbNoMoreElements ? api::kFbNotInBase : rc;
}

// Turns a path into an object in four steps: find the record, by offset or by path; go to the
// parent if the record says the data is there; decide between folder and file; make the object.
// While a backup is being made, no record is read unless flags asks for one by offset.
uint32_t CBackupStorage::BindToFSObjectLogically(const String& path, uint64_t recordPosition,
                                                 uint64_t compressedSize,
                                                 uint32_t aclCompressedSize, uint32_t attributes,
                                                 uint32_t descendants, uint32_t flags,
                                                 IFileSystemObject** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    if (path.empty())
        return api::kFbInvalidArg;
    if (flags == kBindBare)
        return makeObject(path, true, 0, 0, out);
    FILE_INFO record;
    record.path = path;
    record.dataOffset = recordPosition;
    const bool creating = Header().openForWriting != 0;
    uint32_t rc = 0;
    if (flags == kRecordAtOffset) {
        rc = GetFileInfo(&record, kRecordAtOffset);
        if (rc != 0)
            return rc;
        // The caller's sizes and attributes replace those of the record, which may predate the
        // final ones. The cached copy is changed as well, so that a later hit in GetFileInfo
        // returns the same values.
        if (m_twoFileLayout) {
            record.compressedSize = compressedSize;
            record.aclCompressedSize = aclCompressedSize;
            record.attributes = attributes;
            record.descendants = descendants;
            if (m_current.size == kFileInfoStamp) {
                m_current.compressedSize = compressedSize;
                m_current.aclCompressedSize = aclCompressedSize;
                m_current.attributes = attributes;
                m_current.descendants = descendants;
            }
        }
    } else if (!creating) {
        rc = GetFileInfo(&record, kRecordByPath);
        if (rc != 0)
            return rc;
    }

    // A data offset equal to the header's parentReferenceOffset is a mark, not a place to read. If
    // the header said 512, a file record with 512 is sought in the parent and one with 9000 is
    // bound here. Folders are bound here in either case.
    const uint64_t parentOffset = Header().parentReferenceOffset;
    if (parentOffset != 0 && !m_parentPath.empty() && record.dataOffset == parentOffset &&
        !(record.attributes & FB_ATTR_DIRECTORY)) {
        CSmartPtr<IFileSystemObject> inParent;
        rc = protectedBindToParentFSObject(path, &inParent);
        // These results mean that the parent cannot supply the file. Unless flags is 0, the reason
        // is noted and binding goes on with this backup's record. Any other outcome, success
        // included, is final and returned from the branch below.
        if (rc == api::kFbBaseNotFileLevel || rc == api::kFbNotInBase ||
            rc == api::kFbPasswordProtected) {
            record.parentLookupResult = rc;
            m_lastParentLookup = rc;
            if (m_current.size == kFileInfoStamp)
                m_current.parentLookupResult = rc;
            if (flags == 0)
                return rc;
        } else {
            record.originFlags |= FB_ORIGIN_FLAG_PARENT;
            if (m_current.size == kFileInfoStamp)
                m_current.originFlags |= FB_ORIGIN_FLAG_PARENT;
            if (rc == 0)
                *out = inParent.Detach();
            return rc;
        }
    }

    bool folder = false;
    // While creating there may be no record to consult, so the path alone decides. When reading,
    // the root is named explicitly because its entry does not carry the directory attribute by
    // itself.
    if (creating)
        folder = FBPathIsDirectory(path);
    else
        folder = (record.attributes & FB_ATTR_DIRECTORY) != 0 || path == kBackupRootPath;
    if (folder) {
        m_pendingDescendants = record.descendants;
        if (m_pendingDescendants != 0 && !(record.attributes & FB_ATTR_VOLUME_ROOT) &&
            m_current.size == kFileInfoStamp)
            m_current.attributes |= FB_ATTR_DEFERRED_INFO;
    }
    // The root has no record: its object must not take the last one read.
    const uint64_t position = creating || path == kBackupRootPath ? 0 : m_currentPos;
    return makeObject(path, folder, position, record.dataOffset, out);
}

// Binds the stream whose record starts where the data file stands, so the caller must have left
// the file at the start of a record.
uint32_t CBackupStorage::BindToCurrentFSObject(IFileSystemObject** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    FILE_INFO record;
    uint32_t rc = GetFileInfo(&record, kRecordAtCurrent);
    if (rc != 0)
        return rc;
    // A record of another object marks the end of the streams, which is reported as the normal end
    // of an enumeration.
    if (!(record.attributes & FB_ATTR_STREAM))
        return api::kFbNoMoreElements;
    return makeObject(record.path, false, m_currentPos, record.dataOffset, out);
}

// Lists a folder from the index, without reading records itself. A path the index does not know
// gives kFbUnexpected, and an empty path gives kFbInvalidArg.
uint32_t CBackupStorage::GetLogicalDirEnum(const String& path, IFileSystemEnum** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    if (path.empty())
        return api::kFbInvalidArg;
    if (!m_rootMap)
        return api::kFbUnexpected;
    CSmartPtr<IFIMap> node;
    if (path == kBackupRootPath) {
        node = m_rootMap.get();
        node->Reset();
    } else {
        CSmartPtr<IFIMap> found = m_rootMap->FindItemByPath(path);
        if (!found)
            return api::kFbUnexpected;
        node = found.get();
        node->Reset();
    }
    return CreateInstance<CFileInfomapEnum>(IID_IFileSystemEnum, reinterpret_cast<void**>(out),
                                            this, node.get(), path);
}

// Takes the children of the backup root as the volumes. Entries are appended without clearing the
// list, and those already added stay there if a later child fails.
uint32_t CBackupStorage::GetStoredVolumesInfo(std::vector<VOLUME_INFO>* list) {
    if (!list)
        return api::kFbInvalidPointer;
    if (!m_rootMap)
        return api::kFbUnexpected;
    CSmartPtr<IFileSystemEnum> children;
    uint32_t rc = GetLogicalDirEnum(String(kBackupRootPath), &children);
    if (rc != 0)
        return rc;
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        rc = children->GetNext(&child);
        if (rc == api::kFbNoMoreElements)
            return 0;
        if (rc != 0)
            return rc;
        VOLUME_INFO volume;
        rc = child->GetVolumeInfo(&volume);
        if (rc != 0)
            return rc;
        list->push_back(volume);
    }
}

// Adds up the data sizes of the working set below path. Sizes are added to what total already
// holds, so the caller must set it to 0 first. Cancelling also returns 0, with the sum reached so
// far.
uint32_t CBackupStorage::GetItemSize(const String& path, ICancel* cancel, uint64_t* total) {
    if (!cancel || !total)
        return api::kFbInvalidPointer;
    // The path "/" means everything and leaves the constraint list empty. Writing the list
    // replaces any constraints the bag had, and they are not put back here.
    StringList constraint;
    if (path != "/")
        constraint.push_back(path);
    m_bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(constraint));
    m_bag->Write(36, Variant(1u));
    CSmartPtr<IFileSystemEnum> walk;
    uint32_t rc = GetWorkingSetEnum(&walk);
    if (rc != 0)
        return rc;
    walk->Reset();
    while (!cancel->IsCancelled()) {
        CSmartPtr<IFileSystemObject> object;
        rc = walk->GetNext(&object);
        if (rc == api::kFbNoMoreElements)
            return 0;
        if (rc != 0)
            return rc;
        FILE_INFO info;
        // An object that cannot give its info is left out of the sum and does not end the walk.
        if (object->GetInfo(&info) == 0)
            *total += info.dataSize;
    }
    return 0;
}

}  // namespace FB
