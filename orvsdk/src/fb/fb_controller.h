// The settings of one file-level backup run: where a new backup goes (the
// task folder with its task file and one chain folder per backup), whether
// a restore writes onto the backup's own volume, the walk of a chain from a
// backup to its base, and the task file that lists what is backed up.
#pragma once

#include <cstdint>
#include <vector>

#include "fb/fb_log.h"
#include "fb/fb_types.h"
#include "fb/fbpath.h"

namespace FB {

class IPropertyBag;
class IStorage;
class IFileSystemObject;
class CRunCreations;

// The list of what a task backs up, directly in the task folder.
inline constexpr const char kTaskFileName[] = "task_file.vft";
// A changed task file is written under this suffix first.
inline constexpr const char kTaskFileStagedSuffix[] = ".new";
// Prefixes of the chain folders in a task folder.
inline constexpr const char kChainFolderPrefix[] = "FL";
inline constexpr const char kDiffFolderPrefix[] = "DIFF";
// Longest task file read: anything longer is not a task file.
inline constexpr uint64_t kTaskFileMaxBytes = 64ULL << 20;

// Parent kinds (property 26).
inline constexpr uint32_t kParentSectorArchive = 1;
inline constexpr uint32_t kParentFileLevel = 2;

// "FL" or "DIFF", the value zero-padded to 18 digits, and "/".
String ChainFolderName(const char* prefix, int64_t value);
// The name of a new task folder for the local time `unixSeconds`: the
// classic date text ("Sat_Jan__2_16_24_53_2027") with blanks and ':' as '_',
// no line feed, and a '/'.
String TaskFolderName(int64_t unixSeconds);
// True when the components of `prefix` begin the components of `path`
// ("/" and "\" both separate; empty components are ignored).
bool PathComponentsBegin(const String& path, const String& prefix);

class CPropertyController {
public:
    // Run modes (property 44); any other value is a create run.
    static constexpr uint32_t kModeCreate = 1;
    static constexpr uint32_t kModeRestore = 2;
    static constexpr uint32_t kModeBrowse = 3;

    explicit CPropertyController(uint32_t mode);
    virtual ~CPropertyController();
    CPropertyController(const CPropertyController&) = delete;
    CPropertyController& operator=(const CPropertyController&) = delete;

    // The run's own settings with a new reference (null before validation).
    uint32_t GetPropertyBag(IPropertyBag** out);
    // Copies the caller's settings into the run's own bag and completes them
    // for the mode. kFbPasswordProtected: the backup needs its password and
    // the settings are still usable.
    uint32_t ValidateSettings(const CSmartPtr<IPropertyBag>& settings,
                              const CSmartPtr<CLogEnum>& log);
    // Reads the task file of the backup named by property 8 (an index file
    // inside a chain folder) into properties 1, 31 and 32.
    uint32_t LoadConstraints(IPropertyBag* settings);
    // Moves the constraints on the volume of `source` onto the volume of
    // `target` (property 1).
    uint32_t RetargetConstraints(IPropertyBag* settings, const String& source,
                                 const String& target);

    // Property 27 becomes the newest chain folder beside the parent.
    uint32_t findLatestIncrement(IStorage* storage);
    // The creation time of the backup at `path`; 0 when it cannot be read.
    DATE backupFileDate(const String& path, IPropertyBag* settings);
    // The split size of a run whose archive file system takes files of at
    // most `largest` bytes (0 or all ones: no known limit).
    static uint32_t SplitSizeFor(uint64_t largest, uint32_t split);
    // Now, in whole seconds, as a DATE.
    static DATE currentTimeValue();
    // Makes the folder `path` (and every missing one above it) and records
    // each in the creation list. kFbFileExists when it exists and
    // `failIfExists` is set.
    uint32_t createNonexistingDir(IStorage* storage, const String& path, bool failIfExists);
    uint32_t task_fileToConstraintsList(IFileSystemObject* file, bool readMasks);
    // Writes the reduced list with the mask parts of properties 31 and 32 on
    // every line; the file is written whole or the result is a failure.
    uint32_t constraints_listToTaskFile(const StringList& list, IFileSystemObject* file);
    // The controller's list becomes `list` without entries that another one
    // covers (compared by path components).
    void makeReducedConstraintsList(const StringList& list);

    // Where the folders and files this run makes are recorded; null (the
    // default) records into the current engine run's list.
    void SetCreations(CRunCreations* creations) { m_creations = creations; }

    struct Creation {
        String path;
        bool isFolder = false;
    };
    // What this controller made, in order (also recorded as above).
    const std::vector<Creation>& Made() const { return m_made; }

    bool Valid() const { return m_valid != 0; }
    uint32_t Mode() const { return m_mode; }
    bool ParentExists() const { return m_parentExists != 0; }
    bool TaskFileExists() const { return m_taskFileExists != 0; }
    uint32_t ParentType() const { return m_parentType; }
    DATE ParentDate() const { return m_parentDate; }
    uint64_t LargestFileSize() const { return m_largestFileSize; }
    const StringList& Constraints() const { return m_constraints; }
    const String& IncludeMask() const { return m_includeMask; }
    const String& ExcludeMask() const { return m_excludeMask; }
    const FB_PATH_INFO& ArchivePathInfo() const { return m_archivePath; }

private:
    uint32_t validateCreate(IPropertyBag* bag);
    uint32_t validateRestore(IPropertyBag* bag);
    uint32_t validateBrowse(IPropertyBag* bag);
    void record(const String& path, bool isFolder);
    // The sector archive a chain ends at, as it lies on disk; empty when
    // it is not there.
    String locateSectorArchive(IPropertyBag* settings, const String& path);

    uint8_t m_valid = 1;
    uint32_t m_mode;
    CSmartPtr<IPropertyBag> m_settings;
    uint8_t m_parentExists = 0;
    uint8_t m_taskFileExists = 0;
    uint32_t m_parentType = 0;
    DATE m_parentDate = 0;
    uint64_t m_largestFileSize = 0;
    StringList m_constraints;
    String m_includeMask;
    String m_excludeMask;
    FB_PATH_INFO m_archivePath;
    CSmartPtr<CLogEnum> m_log;
    CRunCreations* m_creations = nullptr;
    std::vector<Creation> m_made;
    // The storage the task file of a create run is bound in, while it is
    // written.
    IStorage* m_taskStorage = nullptr;
};

}  // namespace FB
