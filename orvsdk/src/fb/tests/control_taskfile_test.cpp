// The task file as bytes: every line with the same mask parts and CR LF,
// read back with and without masks; the reduction of a constraint list by
// path components; a write that stores less than asked; folder names.
#include <gtest/gtest.h>

#include <string>

#include "fb/fb_bag.h"
#include "fb/fb_controller.h"
#include "maps_mem_file.h"
#include "testing/tools.h"

namespace {

using namespace FB;  // NOLINT
using FB::testing::CMemFile;

CSmartPtr<CMemFile> MemFile(const std::string& bytes = std::string()) {
    CSmartPtr<CMemFile> file(new CMemFile());
    file->bytes.assign(bytes.begin(), bytes.end());
    return file;
}

std::string Text(const CMemFile* file) {
    return std::string(file->bytes.begin(), file->bytes.end());
}

// A controller whose settings carry the given mask texts: browse mode over
// a backup that is not there reads nothing and only fills the run's bag.
struct MaskedRun {
    CPropertyController controller{CPropertyController::kModeBrowse};

    MaskedRun(const char* include, const char* exclude,
              const char* archive = "/nonexistent-fb-task/FL0/archive.vfi") {
        CSmartPtr<IPropertyBag> given;
        EXPECT_EQ(CreatePropertyBag(&given), 0u);
        given->Write(FB_PROPERTY_INCLUDE_MASK, Variant(include));
        given->Write(FB_PROPERTY_EXCLUDE_MASK, Variant(exclude));
        given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archive));
        // Validation has to fail because the archive does not exist, yet the masks and the archive
        // path must already be in the controller's bag, since constraints_listToTaskFile works
        // from them later.
        EXPECT_NE(controller.ValidateSettings(given, nullptr), 0u);
    }
};

TEST(ControlTaskFile, EveryLineCarriesTheMaskPartsAndEndsWithCrLf) {
    struct Case {
        const char* include;
        const char* exclude;
        const char* bytes;
    };
    // The include part goes before the exclude part, each starts with one blank, and an empty mask
    // drops its whole part, tags and blank included.
    const Case cases[] = {
        {"*.doc", "*.tmp",
         "/home/a/ <I>*.doc</I> <E>*.tmp</E>\r\n/srv/b.txt <I>*.doc</I> <E>*.tmp</E>\r\n"},
        {"*.doc;*.xls", "", "/home/a/ <I>*.doc;*.xls</I>\r\n/srv/b.txt <I>*.doc;*.xls</I>\r\n"},
        {"", "tmp/", "/home/a/ <E>tmp/</E>\r\n/srv/b.txt <E>tmp/</E>\r\n"},
        {"", "", "/home/a/\r\n/srv/b.txt\r\n"},
    };
    for (const Case& c : cases) {
        MaskedRun run(c.include, c.exclude);
        CSmartPtr<CMemFile> file = MemFile();
        // Four entries become two lines: the second /home/a/ is a duplicate, /home/a/x.doc lies in
        // that folder, and sorting puts /home/a/ before /srv/b.txt although it was given later.
        ASSERT_EQ(run.controller.constraints_listToTaskFile(
                      {"/srv/b.txt", "/home/a/", "/home/a/x.doc", "/home/a/"}, file),
                  0u);
        EXPECT_EQ(Text(file), c.bytes) << c.include << "|" << c.exclude;
        // The controller's list is what was written, line by line.
        const StringList& lines = run.controller.Constraints();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0] + "\r\n" + lines[1] + "\r\n", String(c.bytes));

        // Read back with masks: the paths and the two mask texts again.
        CPropertyController reader(CPropertyController::kModeCreate);
        // A second controller reads the file, so paths and masks must come from the bytes and not
        // from anything the writer kept.
        ASSERT_EQ(reader.task_fileToConstraintsList(file, true), 0u);
        EXPECT_EQ(reader.Constraints(), (StringList{"/home/a/", "/srv/b.txt"}));
        EXPECT_EQ(reader.IncludeMask(), String(c.include));
        EXPECT_EQ(reader.ExcludeMask(), String(c.exclude));
        EXPECT_EQ(file->flushes, 1);
    }
}

TEST(ControlTaskFile, ReadingTakesLinesAndTheFirstMaskTexts) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, so that the NUL case keeps its byte: its literal
        // is given with length 6, counting the slash, a, NUL, b, CR and LF.
        std::string bytes;
        bool masks;
        uint32_t rc;
        StringList paths;
        const char* include;
        const char* exclude;
    };
    // With masks on, an unclosed exclude tag fails the whole read, while an unclosed include tag
    // takes the text up to the line's end. Only CR LF ends a line, empty lines are dropped with
    // masks, and a last line without CR LF still counts.
    const Case cases[] = {
        {"first include wins",
         "C:/a/ <I>*.doc</I>\r\nC:/b/ <I>*.xls</I>\r\n",
         true,
         0,
         {"C:/a/", "C:/b/"},
         "*.doc",
         ""},
        {"no masks keeps lines whole",
         "C:/a/ <I>*.doc</I>\r\n",
         false,
         0,
         {"C:/a/ <I>*.doc</I>"},
         "",
         ""},
        {"open exclude fails with masks",
         "C:/a/ <E>*.tmp\r\n",
         true,
         api::kFbUnexpected,
         {},
         "",
         ""},
        {"open exclude kept without masks",
         "C:/a/ <E>*.tmp\r\n",
         false,
         0,
         {"C:/a/ <E>*.tmp"},
         "",
         ""},
        {"open include runs to the end", "C:/a/ <I>*.doc\r\n", true, 0, {"C:/a/"}, "*.doc", ""},
        {"exclude before include", "/x/ <E>e</E> <I>i</I>\r\n", true, 0, {"/x/"}, "i", "e"},
        {"empty lines and no final CR LF", "\r\n/a/\r\n\r\n/b", true, 0, {"/a/", "/b"}, "", ""},
        {"a lone LF stays in its line", "/a\n/b\r\n", false, 0, {"/a\n/b"}, "", ""},
        {"empty file", "", true, api::kFbUnexpected, {}, "", ""},
        {"NUL byte", std::string("/a\0b\r\n", 6), true, api::kFbUnexpected, {}, "", ""},
    };
    for (const Case& c : cases) {
        CPropertyController reader(CPropertyController::kModeCreate);
        CSmartPtr<CMemFile> file = MemFile(c.bytes);
        EXPECT_EQ(reader.task_fileToConstraintsList(file, c.masks), c.rc) << c.name;
        if (c.rc != 0) {
            continue;
        }
        EXPECT_EQ(reader.Constraints(), c.paths) << c.name;
        EXPECT_EQ(reader.IncludeMask(), String(c.include)) << c.name;
        EXPECT_EQ(reader.ExcludeMask(), String(c.exclude)) << c.name;
    }
}

TEST(ControlTaskFile, ReductionComparesPathComponents) {
    struct Case {
        StringList in;
        StringList out;
    };
    // Results are sorted, and of two spellings the first in that order stays: /a//b/ wins over
    // /a/b/ because a slash sorts before b. One entry covers another only if at least one of the
    // two ends in a separator, so C:/a covers C:/a/b/ but /a/b does not cover /a/b/c. Both kinds
    // of slash separate components, and a leading slash counts, so /r/ does not hold r/x.
    const Case cases[] = {
        {{"C:/a/", "C:/a/b.txt", "C:/a/"}, {"C:/a/"}},
        // A text prefix is no path prefix.
        {{"C:/dat", "C:/data/"}, {"C:/dat", "C:/data/"}},
        {{"/home/ann/", "/home/anna/x"}, {"/home/ann/", "/home/anna/x"}},
        // An entry without the trailing separator still holds what lies below.
        {{"C:/a", "C:/a/b/"}, {"C:/a"}},
        {{"C:\\a\\", "C:/a/x/y"}, {"C:\\a\\"}},
        // Two spellings of one folder: one stays.
        {{"/a/b/", "/a//b/"}, {"/a//b/"}},
        // Files only: nothing covers anything.
        {{"/a/b", "/a/b/c"}, {"/a/b", "/a/b/c"}},
        {{"/r/", "r/x"}, {"/r/", "r/x"}},
        // Empty entries would cover every folder.
        {{"", "  ", "/x/"}, {"/x/"}},
        {{"/z/", "/a/", "/m/q/", "/m/"}, {"/a/", "/m/", "/z/"}},
    };
    for (const Case& c : cases) {
        CPropertyController controller(CPropertyController::kModeCreate);
        controller.makeReducedConstraintsList(c.in);
        EXPECT_EQ(controller.Constraints(), c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(ControlTaskFile, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        StringList list;
        const char* include;
        uint32_t rc;
    };
    // Written as it stands, the path with CR LF would read back as two constraints, /a/ and /etc/.
    // A bad path and a bad mask have different codes.
    const Case cases[] = {
        {"the dummy list", {"dummy"}, "", api::kFbBaseDamaged},
        {"a line break in a path", {"/a/\r\n/etc/"}, "", api::kFbBadPath},
        {"a line feed in a mask", {"/a/"}, "*.x\n/etc/", api::kFbBadParameter},
    };
    for (const Case& c : cases) {
        MaskedRun run(c.include, "");
        // The file starts with content of its own, so a truncation or a partial write before the
        // refusal would show.
        CSmartPtr<CMemFile> file = MemFile("old");
        EXPECT_EQ(run.controller.constraints_listToTaskFile(c.list, file), c.rc) << c.name;
        EXPECT_EQ(Text(file), "old") << c.name;
    }
}

// Stores only half of what each write asks for, and says so.
class CShortFile : public CMemFile {
public:
    // The length is both request and answer: halving it first makes the base class work on the
    // smaller count. Of 18 bytes asked for, 9 are passed on, and the caller has to compare the
    // count to notice.
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t at) override {
        *length /= 2;
        return CMemFile::Write(buffer, length, at);
    }
};

TEST(ControlTaskFile, ShortOrFailedWriteIsAFailure) {
    MaskedRun run("*.doc", "");
    CSmartPtr<CMemFile> shortFile(new CShortFile());
    EXPECT_EQ(run.controller.constraints_listToTaskFile({"/a/", "/b/"}, shortFile),
              api::kFbDiskFull);

    // A write that fails outright has another code than a short one. The same controller is used
    // again, so the failure before must not stick to it.
    CSmartPtr<CMemFile> failing = MemFile();
    failing->failWrite = 1;
    EXPECT_EQ(run.controller.constraints_listToTaskFile({"/a/"}, failing), api::kFbVolumeFailed);
}

TEST(ControlTaskFile, ConstraintOnTheBackupVolumeIsNoted) {
    const char* archive =
        "voz://disk1.part2.partlog2.primaryyes/b/FL000000000000000000/archive.vfi";
    struct Case {
        StringList list;
        int flag;  // -1: not written
    };
    // The archive is on part2 of disk1. The first list names part3 of the same disk and a POSIX
    // path, so sharing the disk is not enough and the flag stays out of the bag. In the second
    // list one matching entry of two sets it to 1.
    const Case cases[] = {
        {{"voz://disk1.part3.partlog3.primaryyes/x/", "/home/"}, -1},
        {{"voz://disk1.part3.partlog3.primaryyes/x/", "voz://disk1.part2.partlog2.primaryyes/d/"},
         1},
    };
    for (const Case& c : cases) {
        MaskedRun run("", "", archive);
        CSmartPtr<CMemFile> file = MemFile();
        ASSERT_EQ(run.controller.constraints_listToTaskFile(c.list, file), 0u);
        CSmartPtr<IPropertyBag> bag;
        ASSERT_EQ(run.controller.GetPropertyBag(&bag), 0u);
        Variant flag;
        const bool present = bag->Read(FB_PROPERTY_ARCHIVE_ON_SOURCE_VOLUME, flag);
        EXPECT_EQ(present ? int(flag.ToUInt()) : -1, c.flag) << ::testing::PrintToString(c.list);
    }
}

TEST(ControlTaskFile, SplitSizeFollowsTheLargestFile) {
    struct Case {
        uint64_t largest;
        uint32_t split;
        uint32_t want;
    };
    // The smaller value wins, and a split of 0 means none was asked for: 1000 and 5000 give 1000,
    // 4294967294 and 0 give 4294967294. A largest size of 4294967295 or more sets no limit, so the
    // split is returned as it is, 7 as 7 and 0 as 0.
    const Case cases[] = {
        {4294967294ULL, 0, 4294967294U}, {4294967294ULL, 100, 100}, {1000, 5000, 1000}, {0, 0, 0},
        {4294967295ULL, 0, 0},           {~uint64_t{0}, 7, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPropertyController::SplitSizeFor(c.largest, c.split), c.want)
            << c.largest << " " << c.split;
    }
}

TEST(ControlTaskFile, FolderNames) {
    // Padding to 18 digits makes names with one prefix sort as text in the order of their values,
    // as long as the values fit.
    EXPECT_EQ(ChainFolderName(kChainFolderPrefix, 0), "FL000000000000000000/");
    EXPECT_EQ(ChainFolderName(kDiffFolderPrefix, 133000000000000000LL), "DIFF133000000000000000/");
    // A value beyond 18 digits is printed whole, never cut.
    EXPECT_EQ(ChainFolderName(kChainFolderPrefix, INT64_MAX), "FL9223372036854775807/");

    // The classic date text of the local time, as date(1) prints it.
    const int64_t when = 1798907093;
    const String name = TaskFolderName(when);
    std::string want;
    // The %e field pads a one-digit day with a blank, and tr turns blanks and colons into
    // underscores, so such a day follows two underscores. Both sides use local time, so they must
    // see the same time zone.
    ASSERT_EQ(
        plat::testing::RunShellStdout(
            "date -d @" + std::to_string(when) + " '+%a %b %e %H:%M:%S %Y' | tr ' :' '__'", &want),
        0);
    while (!want.empty() && want.back() == '\n') {
        want.pop_back();
    }
    EXPECT_EQ(name, want + "/");
    // The C library's ctime text ends in a line feed, which must not get into a folder name.
    EXPECT_EQ(name.find('\n'), String::npos);

    const DATE before = DateFromUnixTime(time(nullptr));
    const DATE now = CPropertyController::currentTimeValue();
    EXPECT_GE(now, before);
    // Equal remainders put the value a whole multiple of 10000000 away from the epoch value, with
    // no smaller part left over.
    EXPECT_EQ(now % 10000000ULL, kDateUnixEpoch % 10000000ULL);
}

}  // namespace
