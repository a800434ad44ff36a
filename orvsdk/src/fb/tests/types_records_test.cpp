// The file and volume records, and the texts of the result codes.
#include <gtest/gtest.h>

#include <string>

#include "fb/fb_errors.h"
#include "fb/fb_info.h"

namespace {

using namespace FB;

// A record is valid only while its size field holds the expected stamp. Clearing removes the stamp
// together with the numbers, so a cleared record must be stamped again before use.
TEST(TypesRecords, FileInfoStampAndClear) {
    FILE_INFO info;
    EXPECT_EQ(info.size, 185u);
    EXPECT_EQ(CheckFileInfo(&info), 0u);
    // Both neighbours of 185 and the volume record's 44 are refused, so the stamp has to match
    // exactly and a larger one isn't accepted either.
    for (uint32_t stamp : {0u, 184u, 186u, 44u}) {
        info.size = stamp;
        EXPECT_EQ(CheckFileInfo(&info), api::kFbInvalidArg) << stamp;
    }
    EXPECT_EQ(CheckFileInfo(nullptr), api::kFbInvalidPointer);

    // The loop left 44 in the field. From here every field is given a non-zero value, because a
    // field that was zero already couldn't show whether clearing reached it.
    info.size = kFileInfoStamp;
    info.path = "/src/a/";
    info.volumePart = "/";
    info.pathInVolume = "src/a/";
    info.creationTime = info.modificationTime = info.accessTime = 5;
    info.attributes = FB_ATTR_DIRECTORY;
    info.descendants = info.linkCount = info.originMarker = info.reservedWord = 3;
    info.dataSize = info.compressedSize = info.dataOffset = info.reservedQuad = 9;
    info.reserved[15] = 1;
    info.aclCompressedSize = info.parentLookupResult = info.status = 2;
    info.dataStored = 1;
    info.originFlags = FB_ORIGIN_FLAG_PARENT;
    // Copied before the clearing, to show below that the two records share nothing.
    FILE_INFO copy = info;
    ClearFileInfo(&info);
    // Clearing null is allowed and does nothing, unlike CheckFileInfo, which reports an invalid
    // pointer.
    ClearFileInfo(nullptr);
    // The strings stay, the record is refused until stamped again; the
    // origin flags lie after the data stored flag and stay too.
    EXPECT_EQ(info.path, "/src/a/");
    EXPECT_EQ(info.volumePart, "/");
    EXPECT_EQ(info.pathInVolume, "src/a/");
    EXPECT_EQ(CheckFileInfo(&info), api::kFbInvalidArg);
    // The OR of unsigned fields is 0 only if each of them is 0, so one comparison covers them all;
    // the 64-bit fields are grouped here and the smaller ones below.
    EXPECT_EQ(info.creationTime | info.modificationTime | info.accessTime | info.dataSize |
                  info.compressedSize | info.dataOffset | info.reservedQuad,
              0u);
    EXPECT_EQ(info.attributes | info.descendants | info.linkCount | info.originMarker |
                  info.reservedWord | info.aclCompressedSize | info.parentLookupResult |
                  info.status | info.dataStored | info.reserved[15],
              0u);
    EXPECT_EQ(info.originFlags, FB_ORIGIN_FLAG_PARENT);
    // The copy is deep and whole.
    EXPECT_EQ(copy.path, "/src/a/");
    EXPECT_EQ(copy.dataOffset, 9u);
    EXPECT_EQ(copy.reserved[15], 1);
    EXPECT_EQ(CheckFileInfo(&copy), 0u);
}

// The volume record follows the same stamp rule with its own value, 44, and gives the same two
// error codes for a wrong stamp and a null pointer.
TEST(TypesRecords, VolumeInfoAndAttributeBits) {
    VOLUME_INFO v;
    EXPECT_EQ(v.size, 44u);
    EXPECT_EQ(CheckVolumeInfo(&v), 0u);
    v.size = 45;
    EXPECT_EQ(CheckVolumeInfo(&v), api::kFbInvalidArg);
    EXPECT_EQ(CheckVolumeInfo(nullptr), api::kFbInvalidPointer);

    // A combined value: 0x10 for the directory bit plus 0x200 for the volume root bit.
    EXPECT_EQ(FB_ATTR_BACKUP_ROOT, 0x210u);
    // The position in this list is what gets tested, so the order matters: the directory bit at
    // index 4 must be 0x10, and the volume root bit at index 9 must be 0x200.
    const uint32_t bits[] = {FB_ATTR_SYSTEM,      FB_ATTR_HIDDEN,       FB_ATTR_READONLY,
                             FB_ATTR_ARCHIVE,     FB_ATTR_DIRECTORY,    FB_ATTR_STREAM,
                             FB_ATTR_HAS_STREAMS, FB_ATTR_COMPRESSED,   FB_ATTR_ENCRYPTED,
                             FB_ATTR_VOLUME_ROOT, FB_ATTR_DEFERRED_INFO};
    for (size_t i = 0; i < std::size(bits); ++i) {
        EXPECT_EQ(bits[i], 1u << i);
    }
}

// The rows as the error table gives them, in its order.
struct Row {
    // Unsigned here, while the ids in FBErrors are signed to allow the -1 of the terminator; the
    // comparison casts them.
    uint32_t code;
    const char* text;
};
// Compared with FBErrors row by row and character for character, so a change to a code or text
// there, even in spelling or spacing, has to be repeated here. Some numbers have no row, for
// example 0x201009 and 0x201024, so a row's index can't be worked out from its code.
const Row kTable[] = {
    {0x201001, "Not implemented yet"},
    {0x201002, "Feature is not supported"},
    {0x201003, "Invalid pointer"},
    {0x201004, "An unexpected situation has occurred"},
    {0x201005, "Invalid argument"},
    {0x201006, "Out of memory"},
    {0x201007, "Operation aborted by user"},
    {0x201008, "Not enough free space on the disk"},
    {0x201010,
     "No files or folders have been found. There is nothing to back up. Probably, the files or "
     "folders you have specified were moved, or filtered out."},
    {0x201011, "No more elements found"},
    {0x201012, "Specified file could not be opened"},
    {0x201013, "Specified file already exists"},
    {0x201014, "Specified file or folder does not exist"},
    {0x201015, "File is locked"},
    {0x201016, "File or folder object has no name"},
    {0x201017, "Access to a file or folder is denied"},
    {0x201018, "Backup metadata read failed"},
    {0x201019, "Backup metadata write failed"},
    {0x20101A, "Backup storage alredy exists and cannot be changed"},
    {0x20101B, "Alternative stream has been skipped because it is not supported by target volume"},
    {0x20101C, "Hard link has been skipped because it is not supported by target volume"},
    {0x20101D, "Backup file is read-only and cannot be changed"},
    {0x20101E, "Backup file is just created and cannot be restored"},
    {0x20101F, "Path is not valid"},
    {0x201020, "Backup file corrupted"},
    {0x201021, "Backup file contains ivalid version id"},
    {0x201022, "Cannot create target file"},
    {0x201023, "Cannot open source file"},
    {0x201025, "Element can not be found  because base archive is not file-level"},
    {0x201026, "Element can not be found in base (parent) archive"},
    {0x201028, "Size mismatch in metadata dump"},
    {0x20102A, "Cannot operate with volume"},
    {0x20102B, "Existing file %s has been skipped"},
    {0x20102C, "Cannot found the latest incremental file archive"},
    {0x20102D, " "},
    {0x20102E,
     "Structure of base archive was damaged and could not be used to create incremental file "
     "backup"},
    {0x20102F,
     "You've already created a file increment to the specified archive. The program enables to "
     "create a file increment only to the latest archive in a backup chain. Please choose the "
     "latest increment to accomplish the operation."},
    {0x201030, "The newer program version is required to open the archive"},
    {0x201031, "No files and folders have been processed"},
    {0x201032, "Path length is longer than maximum length of full path"},
    {0x201033, "The media is write protected"},
    {0x201034, "Cannot decode archive data. File is wrong or corrupted"},
    {0x201035, "Cannot read via ftp"},
    {0x201036, "Cannot write via ftp"},
    {0x201037, "Cannot open file using ftp"},
    {0x201038, "Cannot perform ftp login"},
    {0x201039, "Cannot establish ftp connection"},
    {0x201040, "Backup file is password protected"},
    {0x201041, "Target volume does not exists"},
    {0x201042, "The parameter is incorrect"},
    {0x201043, "The filename, directory name, or volume label syntax is incorrect"},
    {0x201044, "Cannot continue any I/O operation"},
    {0x201124, "Attempt to put too many records in log"},
};

TEST(TypesRecords, ErrorTableIsTheEnginesRows) {
    // The number includes the terminator: 53 rows and one end entry make 54.
    ASSERT_EQ(FBErrorsNumber, 54u);
    // Asserted before the loop, because both tables are indexed together below and a shorter one
    // would be read past its end.
    ASSERT_EQ(std::size(kTable) + 1, size_t(FBErrorsNumber));
    for (size_t i = 0; i < std::size(kTable); ++i) {
        EXPECT_EQ(uint32_t(FBErrors[i].id), kTable[i].code) << i;
        // Compares the characters; the pointers of two separate tables would differ even for equal
        // texts.
        EXPECT_STREQ(FBErrors[i].text, kTable[i].text) << std::hex << kTable[i].code;
        // Every code of the table carries bit 0x1000.
        EXPECT_NE(kTable[i].code & 0x1000u, 0u);
        // The first row has no predecessor. For the others, strictly rising codes also rule out
        // duplicates.
        if (i) {
            EXPECT_LT(kTable[i - 1].code, kTable[i].code);
        }
    }
    // The terminator closes the table at index 53 with an id of -1 and an empty text.
    EXPECT_EQ(FBErrors[53].id, -1);
    EXPECT_STREQ(FBErrors[53].text, "");
}

// The lookup returns true for known and unknown codes alike, so a caller can only recognise an
// unknown code by the substitute text.
TEST(TypesRecords, ErrorDescriptions) {
    for (const Row& r : kTable) {
        // A new String for each row, so a text left over from the previous lookup can't pass for
        // this one.
        String text;
        EXPECT_TRUE(GetFBErrorDescription(r.code, text));
        // Texts come back raw: the %s in the row for 0x20102B is still in the description, and
        // filling it in is left to the caller.
        EXPECT_EQ(text, r.text);
    }
    // Codes without a row, and the terminator's code.
    for (uint32_t code : {0x201024u, 0x201009u, 0x201045u, 0xFFFFFFFFu, 0u}) {
        String text;
        // 0xFFFFFFFF equals the terminator's -1 once cast to unsigned. The lookup must not treat
        // that entry as a row, or it would return an empty text instead of the substitute.
        EXPECT_TRUE(GetFBErrorDescription(code, text));
        EXPECT_EQ(text, "Description not found") << std::hex << code;
    }
    String single;
    EXPECT_TRUE(GetFBErrorDescription(api::kFbBlank, single));
    // A row whose text is one space does exist, so it must come back as that space and not as an
    // unknown code.
    EXPECT_EQ(single, " ");
    // The form shown to users is the code in hex with its 0x prefix, followed by the description
    // in parentheses.
    EXPECT_EQ(FBErrorText(api::kFbCorrupted), "0x201020 (Backup file corrupted)");
}

}  // namespace
