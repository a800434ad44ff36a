/*
 * Presents the entries of a backup as file, folder and stream-list objects over one shared
 * IBackupStorage. CreateBackupObject builds an object from a record position and a data offset and
 * sets its path; the record itself is read on first need by fillInfo and then served from the
 * cache. A file must be opened before it is read: Open takes its lengths from the record, and the
 * reading and seeking calls work within them on the logical file. Positions in that logical file
 * count from the start of the data file, so the code adds or subtracts the entry's data offset
 * when it seeks or reports a position.
 */
#include "fb/fb_backup_objects.h"

#include <cstring>

#include "fb/fb_log.h"
#include "fb/fbpath.h"
#include "zodure/zodure.h"

namespace FB {

namespace {

constexpr char kEnglishCannotQuery[] =
    "Cannot query information about file or folder \"%s\" from backup storage";

// The catalogue text with the public path; a translation is filled only
// where it carries the English text's conversion.
String CannotQueryText(const String& path) {
    // The catalogue may give no text or an empty one; the English text then stands in, so an error
    // is described either way.
    const char* text = getMessage(kMsgCannotQueryBackupInfo);
    if (!text || !*text) {
        text = kEnglishCannotQuery;
    }
    const String expected = ConversionsOf(kEnglishCannotQuery);
    const LogArg arg(path);
    return FillCatalogueText(text, expected.c_str(), &arg, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// CBackupFSObject

CBackupFSObject::CBackupFSObject(IBackupStorage* storage, uint64_t recordPosition,
                                 uint64_t dataOffset)
    : m_storage(storage), m_recordPosition(recordPosition), m_dataOffset(dataOffset) {
    // infoCached tests this stamp, so zero sends the first fillInfo to the storage.
    m_info.size = 0;
}

CBackupFSObject::~CBackupFSObject() = default;

// The new path is kept in m_path even when parsing fails. The root is accepted without parsing and
// leaves m_publicPath as it was, which is empty on a fresh object.
uint32_t CBackupFSObject::commonSetPath(const String& path) {
    m_path = path;
    if (path == kBackupRootPath) {
        return 0;
    }
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed)) {
        return api::kFbUnexpected;
    }
    // A drive path is public as a whole; any other path shows only the part relative to its
    // volume.
    m_publicPath = parsed.kind == FB_PATH_DRIVE ? path : parsed.relativePath;
    return 0;
}

// The record is read at most once with success. A failure leaves the cache unstamped, so the next
// call asks the storage again. SetPath has to come first for the error text to name the entry.
uint32_t CBackupFSObject::fillInfo() {
    if (infoCached()) {
        return 0;
    }
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    FILE_INFO record;
    // With kRecordAtOffset this field is an input: it says where the record lies, which is
    // m_recordPosition and not the offset of the entry's data.
    record.dataOffset = m_recordPosition;
    const uint32_t rc = m_storage->GetFileInfo(&record, kRecordAtOffset);
    if (rc != 0) {
        SetErrDescription(CannotQueryText(m_publicPath));
        SetErrCode(rc);
        return rc;
    }
    record.size = kFileInfoStamp;
    m_info = record;
    return 0;
}

// An entry exists if its record can be read. A false answer from a failed read also leaves the
// error information set.
bool CBackupFSObject::commonExists() {
    return m_storage && fillInfo() == 0;
}

uint32_t CBackupFSObject::commonGetInfo(FILE_INFO* info, bool folder) {
    const uint32_t check = CheckFileInfo(info);
    if (check != 0) {
        return check;
    }
    const uint32_t rc = fillInfo();
    if (rc != 0) {
        return rc;
    }
    *info = m_info;
    if (folder) {
        // The bit goes into the caller's copy only; the cached record stays as the storage gave
        // it.
        info->attributes |= FB_ATTR_DIRECTORY;
    }
    return 0;
}

// Hands the record on to the storage and leaves m_info alone, so a record already cached is still
// what commonGetInfo answers.
uint32_t CBackupFSObject::commonSetInfo(const FILE_INFO* info, bool apply) {
    if (!info) {
        return api::kFbInvalidPointer;
    }
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    const FILE_INFO copy = *info;
    return m_storage->AddFileInfo(&copy, apply ? 1 : 0);
}

uint32_t CBackupFSObject::commonGetVolumeInfo(VOLUME_INFO* info) {
    const uint32_t check = CheckVolumeInfo(info);
    if (check != 0) {
        return check;
    }
    // A path that does not parse gets the same "/" as one without a volume part, so nothing fails
    // after the check above.
    FB_PATH_INFO parsed;
    // A POSIX tree has an empty volume part: it is named "/".
    info->volumeName =
        FBPathParse(m_path, &parsed) && !parsed.volumeSpec.empty() ? parsed.volumeSpec : "/";
    info->volumeFlags = 30;
    info->reservedQuad = 0;
    info->maxPathLength = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// CBackupFile

CBackupFile::CBackupFile(IBackupStorage* storage, uint64_t recordPosition, uint64_t dataOffset)
    : CBackupFSObject(storage, recordPosition, dataOffset) {}

CBackupFile::~CBackupFile() = default;

// A readable record is not enough for a file: the storage's own object must also offer IFile and
// report that it exists.
bool CBackupFile::Exists() {
    if (!commonExists()) {
        return false;
    }
    CSmartPtr<IFileSystemObject> object;
    if (m_storage->BindToStorageFSObject(String(), &object) != 0 || !object) {
        return false;
    }
    CSmartPtr<IFile> file;
    return file.QueryFrom(object.get(), IID_IFile) == 0 && file && file->Exists();
}

uint32_t CBackupFile::NewEnum(uint32_t flags, IFileSystemEnum** out) {
    if (!out) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    if (flags & kEnumStreams) {
        // The stream count is in the record.
        const uint32_t rc = fillInfo();
        if (rc != 0) {
            return rc;
        }
        // For a file, the record's descendants field holds the number of streams, which is why the
        // record had to be read first.
        return CreateInstance<CBackAltEnumImpl>(IID_IFileSystemEnum, reinterpret_cast<void**>(out),
                                                m_storage.get(), flags, m_info.descendants);
    }
    return m_storage->GetLogicalDirEnum(m_path, out);
}

// Called first by Create and Open, so that a reopened object flushes the old logical file before
// it lets go of it. The result of the flush is not passed on.
void CBackupFile::dropLogical() {
    if (m_logical) {
        m_logical->Flush();
        m_logical.Reset();
    }
}

// Both arguments are ignored. The lengths that bound reading are set in Open, not here.
uint32_t CBackupFile::Create(uint32_t, uint32_t) {
    dropLogical();
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    return m_storage->CreateLogicalFile(&m_logical);
}

uint32_t CBackupFile::Open(ACCESS_MODE mode, uint32_t) {
    dropLogical();
    m_mode = mode;
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    // The lengths come from the record: without it every read would end at once.
    uint32_t rc = fillInfo();
    if (rc != 0) {
        return rc;
    }
    rc = m_storage->OpenLogicalFile(m_dataOffset, &m_logical);
    if (rc != 0) {
        m_logical.Reset();
        return rc;
    }
    if (!m_logical) {
        return api::kFbUnexpected;
    }
    m_readPosition = 0;
    // A compressed size of 0 means the data is stored as it is. With dataSize 1000 and
    // compressedSize 400 the readable length is 400; with compressedSize 0 it is 1000.
    // m_dataLength keeps this value when Read later extends m_readable.
    m_readable = m_info.compressedSize ? m_info.compressedSize : m_info.dataSize;
    m_dataLength = m_readable;
    m_aclLength = m_info.aclCompressedSize;
    m_aclAdded = false;
    m_endOfData = false;
    return 0;
}

// A second Close with no Create or Open between answers kFbCannotOpenFile.
uint32_t CBackupFile::Close() {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    m_logical.Reset();
    m_endOfData = true;
    return 0;
}

// With 400 data bytes and a 60-byte descriptor, reads are cut at 400. The next call answers 0
// bytes and raises m_readable to 460, later calls give the 60 bytes, and after them 0 is answered
// for good unless the position is moved back.
uint32_t CBackupFile::Read(void* buffer, uint32_t* length, uint64_t position) {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    if (!buffer || !length) {
        return api::kFbInvalidPointer;
    }
    // The comparison keeps the unsigned subtraction from wrapping to a huge length.
    const uint64_t remaining = m_readable > m_readPosition ? m_readable - m_readPosition : 0;
    if (remaining == 0) {
        // The descriptor block follows the data; it is added once, so that
        // reads never run on into the next record.
        if (!m_aclAdded) {
            m_readable += m_aclLength;
            m_aclAdded = true;
        }
        *length = 0;
        return 0;
    }
    // The cast loses nothing, since remaining is below a 32-bit length here.
    if (*length > remaining) {
        *length = uint32_t(remaining);
    }
    const uint32_t rc = m_logical->Read(buffer, length, position);
    if (rc == 0) {
        m_readPosition += *length;
    }
    return rc;
}

// Finds its place from the logical file's own position and does not move m_readPosition, which
// belongs to Read.
uint32_t CBackupFile::LogicalRead(void* buffer, uint32_t length, uint32_t* count) {
    if (!count) {
        return api::kFbInvalidPointer;
    }
    *count = 0;
    if (!m_storage || !m_logical) {
        return api::kFbCannotOpenFile;
    }
    // Once set, the end mark holds until Open or a successful SetPosition clears it.
    if (m_endOfData) {
        return 0;
    }
    // The blocks end at the entry's compressed size; what follows is the
    // descriptor block or the next record, never data of this file.
    uint64_t at = 0;
    uint32_t rc = m_logical->GetPosition(&at);
    if (rc != 0) {
        return rc;
    }
    if (at < m_dataOffset) {
        return api::kFbUnexpected;
    }
    // With a data offset of 5000 and 400 data bytes, position 5399 still reads and 5400 is the
    // end. The check above keeps this subtraction from wrapping.
    if (at - m_dataOffset >= m_dataLength) {
        m_endOfData = true;
        return 0;
    }
    rc = m_storage->ReadLogicalFile(m_logical.get(), buffer, length, count);
    if (rc != 0) {
        return rc;
    }
    if (*count == 0) {
        m_endOfData = true;
        return 0;
    }
    // Ending exactly at the data's end is fine. In the same example a block that leaves the
    // position at 5410 is refused, and the zero count tells the caller to use none of the buffer.
    if (m_logical->GetPosition(&at) == 0 && at - m_dataOffset > m_dataLength) {
        // A block that runs past the entry's data: the record or the block is damaged.
        *count = 0;
        m_endOfData = true;
        return api::kFbCannotDecode;
    }
    return 0;
}

// Goes straight to the logical file; neither m_readPosition nor m_readable follows a write.
uint32_t CBackupFile::Write(const void* buffer, uint32_t* length, uint64_t position) {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    return m_logical->Write(buffer, length, position);
}

uint32_t CBackupFile::GetPosition(uint64_t* position) {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    if (!position) {
        return api::kFbInvalidPointer;
    }
    uint64_t at = 0;
    const uint32_t rc = m_logical->GetPosition(&at);
    if (rc != 0) {
        return rc;
    }
    // An answer is relative to the entry: 5120 with a data offset of 5000 gives 120. A position
    // before the entry has no such answer.
    if (at < m_dataOffset) {
        return api::kFbUnexpected;
    }
    *position = at - m_dataOffset;
    return 0;
}

uint32_t CBackupFile::SetPosition(uint64_t position) {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    // The end itself is refused: with 400 readable bytes 399 is the last valid position, and an
    // empty entry accepts none.
    if (position >= m_readable) {
        return api::kFbInvalidArg;
    }
    const uint32_t rc = m_logical->SetPosition(m_dataOffset + position);
    if (rc == 0) {
        // Reads are cut against this position.
        m_readPosition = position;
        m_endOfData = false;
    }
    return rc;
}

// Gives the stored length, compressed if the entry is, and it grows by the descriptor's length
// once Read has reached the end of the data.
uint32_t CBackupFile::GetSize(uint64_t* size) {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    if (!size) {
        return api::kFbInvalidPointer;
    }
    *size = m_readable;
    return 0;
}

uint32_t CBackupFile::GetMaxSize(uint64_t* size) {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    if (!size) {
        return api::kFbInvalidPointer;
    }
    *size = 0;
    return 0;
}

uint32_t CBackupFile::Flush() {
    if (!m_logical) {
        return api::kFbCannotOpenFile;
    }
    return m_logical->Flush();
}

// ---------------------------------------------------------------------------
// CBackupDir

CBackupDir::CBackupDir(IBackupStorage* storage, uint64_t recordPosition, uint64_t dataOffset)
    : CBackupFSObject(storage, recordPosition, dataOffset) {}

CBackupDir::~CBackupDir() = default;

// The flags are ignored, so kEnumStreams also yields the index listing here.
uint32_t CBackupDir::NewEnum(uint32_t, IFileSystemEnum** out) {
    if (!out) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    return m_storage->GetLogicalDirEnum(m_path, out);
}

// ---------------------------------------------------------------------------
// CBackAltEnumImpl

CBackAltEnumImpl::CBackAltEnumImpl(IBackupStorage* storage, uint32_t flags, uint32_t streamCount)
    : m_storage(storage), m_flags(flags), m_streamCount(streamCount) {}

CBackAltEnumImpl::~CBackAltEnumImpl() = default;

// Restarts the count only. The storage is not moved, so it must be placed after the file's data
// again before the streams are listed anew.
uint32_t CBackAltEnumImpl::Reset() {
    m_next = 0;
    return 0;
}

uint32_t CBackAltEnumImpl::GetNext(IFileSystemObject** out) {
    if (!out) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // The count is the only end mark: without it the next call would bind whatever follows the
    // last stream.
    if (m_next >= m_streamCount) {
        return api::kFbNoMoreElements;
    }
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    const uint32_t rc = m_storage->BindToCurrentFSObject(out);
    if (rc != 0) {
        return rc;
    }
    // Only a bound stream is counted; a failed call leaves the count as it was.
    ++m_next;
    return 0;
}

// ---------------------------------------------------------------------------

uint32_t CreateBackupObject(IBackupStorage* storage, bool folder, uint64_t recordPosition,
                            uint64_t dataOffset, const String& path, IPropertyBag* bag,
                            IFileSystemObject** out) {
    if (!out) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // Holds the reference until the path is set, so each early return releases the object and
    // leaves *out null.
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = folder ? CreateInstance<CBackupDir>(IID_IFileSystemObject, object.OutVoid(),
                                                      storage, recordPosition, dataOffset)
                         : CreateInstance<CBackupFile>(IID_IFileSystemObject, object.OutVoid(),
                                                       storage, recordPosition, dataOffset);
    if (rc != 0) {
        return rc;
    }
    // The record is not read here, so success does not yet mean that the entry is readable.
    rc = object->SetPath(path, bag);
    if (rc != 0) {
        return rc;
    }
    *out = object.Detach();
    return 0;
}

}  // namespace FB
