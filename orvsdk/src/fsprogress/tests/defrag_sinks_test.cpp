/*
 * Plays a defragmenter's requests against the sinks, with a scripted host and a recording
 * statistic in the engine's place. RecordQuestion copies each question into g_asked and returns
 * g_answer, while RecordingStatistic keeps each picture comment. The large table test runs a list
 * of Step records against a fresh sink per case and then compares questions, flags, comments,
 * picture and bitmap; further tests look closely at the report, the file list and the bad-block
 * text. packed_map, the picture reader and CompressingReduce are tested without a sink. g_asked
 * and g_answer are shared by the whole file, so a test that makes several sinks has to reset them
 * between its cases.
 */
#include "fsprogress/defrag_sinks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/engine_services.h"
#include "macxio/bio.h"
#include "vozd/src/defrag_report.h"

namespace {

using VOZD::VOZD_DEFRAG_MOVE;

// The cells of a picture as digits, read through the picture's own reader.
std::string CellsOf(const void* picture) {
    VOZDClusterPicture header;
    // The picture is a plain byte buffer, so the header is copied out and not read in place.
    std::memcpy(&header, picture, sizeof(header));
    std::string cells;
    for (uint64_t i = 0; i < header.cells; ++i) {
        // A reader's -1 would come out as '/', which matches no expected digit, so a failed read
        // cannot pass unnoticed.
        cells += char('0' + header.state(picture, i));
    }
    return cells;
}

struct Comment {
    uint32_t kind;
    uint32_t second;
    uint64_t cells;
    uint64_t bytes;
    bool reader;  // the header names elementState
    std::string picture;
};

// What the sink sent the engine's statistic as comments.
class RecordingStatistic : public COperStatistic {
public:
    RecordingStatistic() : COperStatistic(nullptr) {}

    uint32_t SetOperationComment(uint32_t kind, uint32_t second, const void* data) override {
        VOZDClusterPicture header;
        std::memcpy(&header, data, sizeof(header));
        // The cells are turned into a string during the call. The sink may redraw its buffer at
        // the next move, and a kept pointer would then show the later picture.
        comments.push_back({kind, second, header.cells, header.bytes, header.state == &elementState,
                            CellsOf(data)});
        return 0;
    }

    std::vector<Comment> comments;
};

struct File {
    uint32_t fragments;
    uint64_t size;
    std::string name;
    // Lets a whole file list be compared in one check.
    bool operator==(const File&) const = default;
};

// A copy of what the host was shown; the records are freed after the
// question.
struct Asked {
    int32_t code;
    // The files pointer inside this copy is dead once the question returns. It may be compared
    // with null but not followed; the nodes are copied into the list below.
    VOZDDefragHostReport report;  // question 53
    std::vector<File> files;
    // The fixed 8 bytes, which include just the first character; the whole text is kept
    // separately.
    VOZDDefragBadBlockQuestion badBlock;  // question 52
    std::string text;
    bool textEnds;  // the zero byte after the text
};
std::vector<Asked> g_asked;
// What the scripted host answers to every question: 1 accepts a report or goes on after a bad
// block, 0 declines or stops.
int32_t g_answer = 1;

// The parameter is really the address of the question's record, so it is read according to the
// question's number.
int32_t RecordQuestion(int32_t question, int32_t* parameter) {
    Asked a{};
    a.code = question;
    if (question == kCritQuestionDefragReport) {
        std::memcpy(&a.report, parameter, sizeof(a.report));
        for (const VOZDDefragFileNode* node = a.report.files; node != nullptr; node = node->next) {
            a.files.push_back(
                {node->fragments, node->size, std::string(node->name, node->nameLength)});
            // The name's length does not count the zero byte, so this reads the byte right behind
            // the name.
            EXPECT_EQ(node->name[node->nameLength], 0);
        }
    } else if (question == kCritQuestionDefragBadBlock) {
        const auto* record = reinterpret_cast<const VOZDDefragBadBlockQuestion*>(parameter);
        std::memcpy(&a.badBlock, record, sizeof(a.badBlock));
        a.text.assign(record->text, record->length);
        // Checked apart from the text, because the length alone already delimits what was copied.
        a.textEnds = record->text[record->length] == 0;
    }
    g_asked.push_back(a);
    return g_answer;
}

// A packed field as a value: the checks take their arguments by reference.
template <class T>
T Copy(T value) {
    return value;
}

std::vector<int32_t> AskedCodes() {
    std::vector<int32_t> codes;
    for (const Asked& a : g_asked) {
        codes.push_back(a.code);
    }
    return codes;
}

// The volume of the table: 1000 clusters of 4 KiB, 0 to 49 used, shown in
// 100 cells of 10 clusters.
constexpr uint64_t kClusters = 1000;
constexpr uint32_t kClusterSize = 4096;

// One file of a report to be built. Setting the length word by hand gives an entry whose stated
// length disagrees with its name.
struct Entry {
    uint32_t fragments;
    uint64_t size;
    std::string name;
    uint32_t length = 0;  // the entry's length word; 0 for the producer's
};

// A report buffer as the defragmenters lay it out.
std::vector<uint8_t> MakeReport(uint64_t clusters, uint32_t clusterSize, uint32_t elapsed,
                                const std::vector<Entry>& entries = {}) {
    VOZDDefragReportHeader header{};
    header.volumeBytes = clusters * kClusterSize;  // a volume, with or without its cluster size
    header.clusterSize = clusterSize;
    header.elapsedSeconds = elapsed;
    std::vector<uint8_t> report(sizeof(header));
    std::memcpy(report.data(), &header, sizeof(header));
    for (const Entry& e : entries) {
        // 18 bytes of fields, the name and a zero byte, rounded up to a multiple of 8: a 5-byte
        // name gives 24, a 6-byte name 25 and so 32.
        const uint32_t length =
            e.length != 0 ? e.length : uint32_t((19 + e.name.size() + 7) & ~size_t{7});
        // The entry's real bytes always have room for the whole name, even when the length word
        // states less. Only the stated length is wrong then, and the copies below stay inside the
        // vector.
        std::vector<uint8_t> entry(std::max<size_t>(length, 19 + e.name.size()));
        const uint16_t nameLength = uint16_t(e.name.size());
        std::memcpy(&entry[0], &length, 4);
        std::memcpy(&entry[4], &e.fragments, 4);
        std::memcpy(&entry[8], &e.size, 8);
        std::memcpy(&entry[16], &nameLength, 2);
        // Nothing is written behind the name; the vector's zero fill supplies the zero byte and
        // the padding.
        std::memcpy(&entry[18], e.name.data(), e.name.size());
        report.insert(report.end(), entry.begin(), entry.end());
    }
    // The added bytes are zero, and a zero length word is what ends the list.
    report.resize(report.size() + 4);  // the terminating length word
    return report;
}

// Destroy deletes the sink itself, so the smart pointer must not delete it a second time.
struct SinkDeleter {
    void operator()(VOZDDefragMessagesHander* h) const { h->Destroy(); }
};
using Sink = std::unique_ptr<VOZDDefragMessagesHander, SinkDeleter>;

constexpr uint32_t kReport = VOZD::kDefragRequestReport;
constexpr uint32_t kMove = VOZD::kDefragRequestMove;
constexpr uint32_t kBadBlock = VOZD::kDefragRequestBadBlock;

// One request to the sink: which record to pass, under which code, and what SyncRequest must
// return and leave in the handled flag.
struct Step {
    enum Data { kNull, kReportData, kMoveData, kBadBlockData } data;
    uint32_t code;
    int32_t result;
    bool handled;        // IsRequestHandled afterwards
    // Set before the request is sent, so each step can script its own reply.
    int32_t answer = 1;  // the host's answer to a question the step asks
    uint32_t elapsed = 0;
    uint32_t clusterSize = kClusterSize;
    VOZD_DEFRAG_MOVE move{};
    bool bitmap = false;  // the move record carries the test's bitmap
};
// The first argument is the value expected from SyncRequest, the second the host's answer. They
// differ in an analysis-only run, where an accepted report still returns 0 to end the run.
Step Rprt(int32_t result, int32_t answer = 1, uint32_t elapsed = 0,
          uint32_t clusterSize = kClusterSize) {
    return {Step::kReportData, kReport, result, true, answer, elapsed, clusterSize};
}
// A move expects 1 even where it ends up unhandled. The bitmap pointer stays null here and is
// filled in by the test loop, because the bitmap belongs to the fixture.
Step Mv(uint32_t kind, uint32_t source, uint32_t destination, uint32_t count, bool bitmap = false,
        bool handled = true) {
    Step s{Step::kMoveData, kMove, 1, handled};
    s.move = {source, destination, count, kind, nullptr};
    s.bitmap = bitmap;
    return s;
}
// The result is 1 for either answer: a stop reaches the defragmenter through the next break poll
// and not through this value.
Step Bad(int32_t answer) {
    return {Step::kBadBlockData, kBadBlock, 1, true, answer};
}
// A null record is expected to leave the request unhandled, whatever the result.
Step Null(uint32_t code, int32_t result) {
    return {Step::kNull, code, result, false};
}

// The cells given, then free ones up to 100.
std::string Pic(std::string head) {
    head.resize(100, '0');
    return head;
}
// Clusters 0 to 49 at 10 a cell fill cells 0 to 4 completely.
const std::string kInitial = Pic("11111");

// Gives each test a volume bitmap with the first 50 clusters used, a recording statistic and an
// empty question log. The safe sink works directly on this bitmap, so the bitmap must not be
// reassigned while such a sink lives.
class DefragSinksTest : public ::testing::Test {
protected:
    // Called by the framework before each test and again by the table loop before each case, so it
    // has to rebuild everything a case can change, apart from the recorded comments.
    void SetUp() override {
        g_asked.clear();
        g_answer = 1;
        // Reading the flags clears them.
        GetBreakFlags();  // no break left from elsewhere
        m_bitmap.assign(kClusters / 8, 0);
        for (uint32_t c = 0; c < 50; ++c) {
            SetBit(c, true);
        }
    }
    void TearDown() override { GetBreakFlags(); }

    bool Bit(uint64_t c) const { return (m_bitmap[c / 8] >> (c % 8)) & 1; }
    void SetBit(uint64_t c, bool on) {
        // Clearing masks out one bit and setting adds one; the neighbouring clusters in the same
        // byte keep their state.
        m_bitmap[c / 8] =
            uint8_t(on ? m_bitmap[c / 8] | (1u << (c % 8)) : m_bitmap[c / 8] & ~(1u << (c % 8)));
    }

    // A null statistic is allowed and means the engine's current one, so a case that wants none at
    // all has to clear that one as well.
    Sink Make(bool safe, uint64_t cells, bool analysisOnly, bool showReport, COperStatistic* stat) {
        VOZDDefragMessagesHander* sink =
            safe ? new VOZDDefragSafeMessagesHandler(m_bitmap.data(), kClusters, 'E', cells,
                                                     analysisOnly, showReport)
                 : new VOZDDefragMessagesHander('E', cells, analysisOnly, showReport);
        EXPECT_EQ(sink->Init(nullptr, true, stat, &RecordQuestion), 0);
        return Sink(sink);
    }

    std::vector<uint8_t> m_bitmap;
    RecordingStatistic m_stat;
};

TEST_F(DefragSinksTest, RequestsAndThePictureOfA1000ClusterVolumeIn100Cells) {
    // The steps run in order on one sink. The fields after them describe the state once the last
    // step is done, not after each step.
    struct Case {
        const char* name;
        bool safe;
        bool analysisOnly;
        bool showReport;
        std::vector<Step> steps;
        std::vector<int32_t> questions;  // asked, in order
        // Expected from IsDefragBroken: true after a declined report or a null one, and false
        // again when a later report is accepted.
        bool broken;
        // Expected from a break poll after the steps. The engine's own break flags were emptied in
        // SetUp, so only a bad block answered with "stop" can make it true.
        bool breakPending;
        // A move does not always send a comment: kinds 1 and 2 through the safe sink make the
        // picture but send none, and two equal moves through the plain sink send one.
        size_t comments;
        // Compared with the sink's own picture and also with the last comment, when there is one.
        std::string picture;                               // the sink's picture; "" none
        // Cluster numbers at the edges of the moved runs, with the state expected in the fixture's
        // bitmap.
        std::vector<std::pair<uint32_t, bool>> bits = {};  // the bitmap afterwards
        uint64_t cells = 100;
        // False leaves the sink without any statistic, neither its own nor the engine's.
        bool statistic = true;
    };
    // In the first safe move, clusters 15 to 17 lie in cell 1, which becomes 3, and 95 to 97 in
    // cell 9, which becomes 4. Two moves later cell 1 holds used 10 to 14 and freed 15 to 19, so
    // it is mixed, 2, as is cell 9 with 90 to 94 free and 95 to 99 used; the marks have passed to
    // cell 4 (source 40 to 44) and cell 6 (destination 60 to 64).
    const Case cases[] = {
        // Reports.
        {"a report before defragmentation, not to be shown",
         false,
         false,
         false,
         {Rprt(1)},
         {},
         false,
         false,
         0,
         ""},
        {"shown and accepted", false, false, true, {Rprt(1, 1)}, {53}, false, false, 0, ""},
        {"shown and declined", false, false, true, {Rprt(0, 0)}, {53}, true, false, 0, ""},
        {"the final report is shown whatever the flags",
         false,
         false,
         false,
         {Rprt(1, 1, 7)},
         {53},
         false,
         false,
         0,
         ""},
        {"the final report declined",
         false,
         false,
         false,
         {Rprt(0, 0, 7)},
         {53},
         true,
         false,
         0,
         ""},
        {"analysis only, accepted: the run ends, not broken",
         false,
         true,
         true,
         {Rprt(0, 1)},
         {53},
         false,
         false,
         0,
         ""},
        {"analysis only, declined: broken",
         false,
         true,
         true,
         {Rprt(0, 0)},
         {53},
         true,
         false,
         0,
         ""},
        {"analysis only, declined then accepted",
         false,
         true,
         true,
         {Rprt(0, 0), Rprt(0, 1)},
         {53, 53},
         false,
         false,
         0,
         ""},
        // A missing report was seen by nobody: it must not pass for accepted.
        {"a null report", false, true, true, {Null(kReport, 0)}, {}, true, false, 0, ""},
        // Bad blocks.
        {"a bad block, go on", false, false, false, {Bad(1)}, {52}, false, false, 0, ""},
        {"a bad block, stop: the next break poll breaks",
         false,
         false,
         false,
         {Bad(0)},
         {52},
         false,
         true,
         0,
         ""},
        {"a null bad-block notice",
         false,
         false,
         false,
         {Null(kBadBlock, 0)},
         {},
         false,
         false,
         0,
         ""},
        {"another code", true, false, false, {Null(0x12345678, 0)}, {}, false, false, 0, ""},
        // Moves through the safe sink, which keeps the bitmap in step.
        {"safe: a finished move 15 -> 95 of 3 clusters",
         true,
         false,
         false,
         {Rprt(1), Mv(3, 15, 95, 3)},
         {},
         false,
         false,
         1,
         Pic("1311100004"),
         {{14, true},
          {15, false},
          {17, false},
          {18, true},
          {94, false},
          {95, true},
          {97, true},
          {98, false}}},
        {"safe: later moves take the highlight along",
         true,
         false,
         false,
         {Rprt(1), Mv(3, 15, 95, 3), Mv(3, 18, 98, 2), Mv(3, 40, 60, 5)},
         {},
         false,
         false,
         3,
         Pic("1211304002"),
         {{15, false},
          {19, false},
          {20, true},
          {40, false},
          {44, false},
          {45, true},
          {60, true},
          {64, true},
          {65, false},
          {95, true},
          {99, true}}},
        // Cleared before set: a slide by less than its count keeps the
        // destination used (clearing cluster by cluster would free 45..49).
        {"safe: an overlapping slide 40 -> 45 of 10",
         true,
         false,
         false,
         {Rprt(1), Mv(3, 40, 45, 10)},
         {},
         false,
         false,
         1,
         Pic("111134"),
         {{39, true}, {40, false}, {44, false}, {45, true}, {49, true}, {54, true}, {55, false}}},
        {"safe: kinds 1 and 2 change nothing",
         true,
         false,
         false,
         {Rprt(1), Mv(1, 15, 0, 3), Mv(2, 0, 95, 3)},
         {},
         false,
         false,
         0,
         kInitial,
         {{15, true}, {95, false}}},
        {"safe: runs past the bitmap or past 32 bits are not applied",
         true,
         false,
         false,
         {Rprt(1), Mv(3, 0, 998, 5), Mv(3, 0, 0xFFFFFFFE, 5)},
         {},
         false,
         false,
         2,
         Pic("31111"),
         {{0, true}, {4, true}, {998, false}, {999, false}}},
        {"safe: a move before any report shows an empty picture",
         true,
         false,
         false,
         {Mv(3, 15, 95, 3), Mv(3, 18, 98, 2)},
         {},
         false,
         false,
         2,
         Pic(""),
         {{15, false}, {18, false}, {95, true}, {98, true}}},
        {"safe: a report without a cluster size",
         true,
         false,
         false,
         {Rprt(1, 1, 0, 0), Mv(3, 15, 95, 3)},
         {},
         false,
         false,
         1,
         Pic(""),
         {{15, false}, {95, true}}},
        {"safe: a null move", true, false, false, {Null(kMove, 1)}, {}, false, false, 0, ""},
        // The plain sink pictures the defragmenter's bitmap and changes it not.
        {"plain: the first move only makes the picture",
         false,
         false,
         false,
         {Rprt(1), Mv(3, 15, 95, 3, true), Mv(3, 15, 95, 3, true)},
         {},
         false,
         false,
         1,
         Pic("1311100004"),
         {{15, true}, {95, false}}},
        {"plain: a move without a bitmap",
         false,
         false,
         false,
         {Rprt(1), Mv(3, 1, 2, 1, false, false)},
         {},
         false,
         false,
         0,
         ""},
        {"plain: a null move", false, false, false, {Null(kMove, 0)}, {}, false, false, 0, ""},
        // The engine's bitmap follows the moves even when nothing is pictured.
        {"safe: no cells",
         true,
         false,
         false,
         {Rprt(1), Mv(3, 15, 95, 3, false, false)},
         {},
         false,
         false,
         0,
         "",
         {{15, false}, {95, true}},
         0},
        {"plain: no cells",
         false,
         false,
         false,
         {Rprt(1), Mv(3, 1, 2, 1, true, false)},
         {},
         false,
         false,
         0,
         "",
         {},
         0},
        {"plain: more cells than a picture holds",
         false,
         false,
         false,
         {Rprt(1), Mv(3, 1, 2, 1, true, false)},
         {},
         false,
         false,
         0,
         "",
         {},
         UINT64_MAX},
        {"plain: no operation statistic",
         false,
         false,
         false,
         {Rprt(1), Mv(3, 1, 2, 1, true, false)},
         {},
         false,
         false,
         0,
         "",
         {},
         100,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // SetUp does not touch the statistic, so its comments are dropped here.
        m_stat.comments.clear();
        // Kept because a case without a statistic clears the engine's pointer for the length of
        // its steps.
        COperStatistic* current = g_pOperStat;
        if (!c.statistic) {
            g_pOperStat = nullptr;
        }
        Sink sink =
            Make(c.safe, c.cells, c.analysisOnly, c.showReport, c.statistic ? &m_stat : nullptr);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            g_answer = s.answer;
            // Built for each step, though only a report step passes it on. A cluster size of 0
            // keeps the volume's byte count, so that case lacks nothing but the cluster size.
            std::vector<uint8_t> report = MakeReport(kClusters, s.clusterSize, s.elapsed);
            // A copy, since the sink may write into the record: the last test of this file expects
            // it to fill in the bitmap.
            VOZD_DEFRAG_MOVE move = s.move;
            // Only plain-sink cases set this flag. The safe sink is given null and has to use its
            // own bitmap.
            move.bitmap = s.bitmap ? m_bitmap.data() : nullptr;
            // Length 5 as a little-endian word, a reserved byte, flag 1, then "bad!!" and its zero
            // byte.
            uint8_t notice[32] = {5, 0, 0, 1, 'b', 'a', 'd', '!', '!', 0};
            void* data = s.data == Step::kReportData     ? static_cast<void*>(report.data())
                         : s.data == Step::kMoveData     ? static_cast<void*>(&move)
                         : s.data == Step::kBadBlockData ? static_cast<void*>(notice)
                                                         : nullptr;
            // Raised beforehand, so a step that expects false shows that the sink lowered the flag
            // itself.
            sink->SetHandledFlag(true);
            EXPECT_EQ(sink->SyncRequest(s.code, data), s.result);
            EXPECT_EQ(sink->IsRequestHandled(), s.handled);
        }
        // Put back before the checks, because the ASSERT below leaves the test at once when it
        // fails.
        g_pOperStat = current;
        EXPECT_EQ(AskedCodes(), c.questions);
        EXPECT_EQ(sink->IsDefragBroken(), c.broken);
        EXPECT_EQ(sink->IsBreak(true), c.breakPending);
        EXPECT_EQ(m_stat.comments.size(), c.comments);
        for (const Comment& comment : m_stat.comments) {
            EXPECT_EQ(comment.kind, 8u);
            EXPECT_EQ(comment.second, 0u);
            EXPECT_EQ(comment.cells, 100u);
            // 100 cells of 3 bits are 300 bits, rounded up to 38 bytes behind the 24-byte header.
            // The cases with another cell count send no comment, so the fixed numbers hold for
            // each one recorded.
            EXPECT_EQ(comment.bytes, 24u + 38u);
            EXPECT_TRUE(comment.reader);
        }
        if (!m_stat.comments.empty()) {
            EXPECT_EQ(m_stat.comments.back().picture, c.picture);
        }
        if (c.picture.empty()) {
            EXPECT_EQ(sink->Picture(), nullptr);
        } else {
            ASSERT_NE(sink->Picture(), nullptr);
            // For the overlapping slide 40 -> 45 of 10, cell 4 holds source and destination
            // clusters and shows 3, since the source wins; cell 5 has only the destination's 50 to
            // 54 and shows 4.
            EXPECT_EQ(CellsOf(sink->Picture()), c.picture);
        }
        // The run 0 -> 998 of 5 would end at 1003, past the 1000 clusters. Neither end may change
        // then: clusters 0 and 4 stay used, 998 and 999 stay free.
        for (const auto& [cluster, used] : c.bits) {
            EXPECT_EQ(Bit(cluster), used) << "cluster " << cluster;
        }
    }
}

TEST_F(DefragSinksTest, TheHostGetsTheReportHeaderAndTheFileListInOrder) {
    std::vector<uint8_t> report =
        MakeReport(kClusters, kClusterSize, 0, {{7, 1000, "a.txt"}, {3, 9, "dir/b.bin"}});
    VOZDDefragReportHeader header;
    std::memcpy(&header, report.data(), sizeof(header));
    // Each field gets a value of its own, so two fields swapped or read at a wrong offset would
    // show up below.
    header.usedBytes = 0x1111222233334444;
    header.largestFreeBytes = 0x5555;
    header.defragBytes = 0x6666;
    header.freeRuns = 0xFFFFFFF0;
    for (int i = 0; i < 33; ++i) {
        header.label[i] = uint16_t('A' + i);  // no zero unit of its own
    }
    header.defragCount = 0x108;
    for (uint32_t i = 0; i < 4; ++i) {
        // The top bit is set, so a count that was sign-extended on its way to 64 bits would not
        // compare equal.
        header.defragCounts[i] = 0x80000000u + i;
    }
    header.defragValue = 0x128128128128;
    header.defragWord1 = 0x90000136;
    header.defragWord2 = 0x140;
    // The entries follow directly behind the header, so exactly the header's size is written back.
    std::memcpy(report.data(), &header, sizeof(header));

    Sink sink = Make(false, 100, false, true, &m_stat);
    EXPECT_EQ(sink->SyncRequest(kReport, report.data()), 1);
    // An ASSERT, since the next line takes the first element.
    ASSERT_EQ(g_asked.size(), 1u);
    const VOZDDefragHostReport& r = g_asked[0].report;
    EXPECT_EQ(Copy(r.volumeBytes), kClusters * kClusterSize);
    EXPECT_EQ(Copy(r.usedBytes), 0x1111222233334444u);
    EXPECT_EQ(Copy(r.largestFreeBytes), 0x5555u);
    EXPECT_EQ(Copy(r.defragBytes), 0x6666u);
    EXPECT_EQ(Copy(r.freeRuns), 0xFFFFFFF0u);  // widened, not sign-extended
    // The first 32 units must arrive unchanged; the 33rd was filled too and has to give way to the
    // terminating zero.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(Copy(r.label[i]), uint16_t('A' + i));
    }
    EXPECT_EQ(Copy(r.label[32]), 0);  // the host reads up to a zero unit
    EXPECT_EQ(Copy(r.driveLetter), 'E');
    EXPECT_EQ(Copy(r.clusterSize), kClusterSize);
    EXPECT_EQ(Copy(r.defragCount), 0x108u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Copy(r.defragCounts[i]), 0x80000000u + i);
    }
    EXPECT_EQ(Copy(r.defragValue), 0x128128128128u);
    EXPECT_EQ(Copy(r.defragWord1), 0x90000136u);
    EXPECT_EQ(Copy(r.defragWord2), 0x140u);
    EXPECT_EQ(g_asked[0].files, (std::vector<File>{{7, 1000, "a.txt"}, {3, 9, "dir/b.bin"}}));
}

// The report as the defragmenters' own list makes it reads back in the
// same order, names of every length rounding included.
TEST_F(DefragSinksTest, TheDefragmentersReportReadsBackInOrder) {
    testing_services::EngineServices env;
    // With the rounding used in MakeReport the names need 24, 32, 32, 24 and 320 bytes. Lengths 5
    // and 13 fill their entry exactly, 6 is one byte over a multiple of 8, and 300 does not fit a
    // one-byte length.
    const std::vector<File> files = {{9, 1, std::string(5, 'a')},
                                     {8, 2, std::string(6, 'b')},
                                     {7, 3, std::string(13, 'c')},
                                     {6, 4, ""},
                                     {5, 5, std::string(300, 'd')}};
    VOZD::VOZD_FILE_FRAGMENTS2* head = nullptr;
    VOZD::VOZD_FILE_FRAGMENTS2* last = nullptr;
    for (const File& f : files) {
        // The node returned is handed back as the tail for the next call, which keeps the files in
        // the order given. Fragments and size are set on the node afterwards.
        last = VOZD::UpdateDefragList(&head, last, f.name.data(), uint32_t(f.name.size()), env.mm,
                                      false);
        ASSERT_NE(last, nullptr);
        last->fragments = f.fragments;
        last->size = f.size;
    }
    uint32_t bytes = 0;
    uint8_t* report = VOZD::GetDefragReport(head, env.mm, &bytes);
    ASSERT_NE(report, nullptr);
    VOZDDefragReportHeader header{};
    header.volumeBytes = kClusters * kClusterSize;
    header.clusterSize = kClusterSize;
    // Only the header's bytes are overwritten; the entries that GetDefragReport placed behind it
    // stay as they are.
    std::memcpy(report, &header, sizeof(header));

    Sink sink = Make(false, 100, false, true, &m_stat);
    EXPECT_EQ(sink->SyncRequest(kReport, report), 1);
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0].files, files);
    // The report still belongs to the caller after the request. Report and list go back to the
    // memory manager they were made with.
    env.mm->Free(report);
    VOZD::FreeDefragReportList(head, env.mm);
}

TEST_F(DefragSinksTest, TheFinalAndPassesFlagsAndTheFileListEdges) {
    struct Case {
        const char* name;
        bool analysisOnly;
        uint32_t elapsed;
        std::vector<Entry> entries;
        // A nonzero elapsed time marks the final report. Passes follow only when it is zero and
        // the run is not analysis-only, so an analysis-only report has both flags 0.
        uint32_t finalReport, passesFollow;
        std::vector<File> files;
    };
    // "longname" needs 18 + 8 + 1 = 27 bytes but its length word says 20, so the list stops after
    // "first" and "third" is never reached. A length of 12 does not even cover the 18 bytes of
    // fields.
    const Case cases[] = {
        {"before defragmentation", false, 0, {}, 0, 1, {}},
        {"after it", false, 7, {}, 1, 0, {}},
        {"analysis only", true, 0, {}, 0, 0, {}},
        {"one entry", false, 0, {{2, 5, "x"}}, 0, 1, {{2, 5, "x"}}},
        {"an empty name", false, 0, {{2, 5, ""}}, 0, 1, {{2, 5, ""}}},
        // A length word too short for the entry's own name ends the list
        // there; nothing past the entry is read.
        {"an entry shorter than its name",
         false,
         0,
         {{1, 1, "first"}, {2, 2, "longname", 20}, {3, 3, "third"}},
         0,
         1,
         {{1, 1, "first"}}},
        {"an entry shorter than a header", false, 0, {{1, 1, "", 12}}, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_asked.clear();
        Sink sink = Make(false, 100, c.analysisOnly, true, &m_stat);
        std::vector<uint8_t> report = MakeReport(kClusters, kClusterSize, c.elapsed, c.entries);
        // The result depends on the kind of run and is checked in the table test; here only the
        // record the host got matters.
        sink->SyncRequest(kReport, report.data());
        ASSERT_EQ(g_asked.size(), 1u);
        EXPECT_EQ(Copy(g_asked[0].report.elapsedSeconds), c.elapsed);
        EXPECT_EQ(Copy(g_asked[0].report.finalReport), c.finalReport);
        EXPECT_EQ(Copy(g_asked[0].report.passesFollow), c.passesFollow);
        EXPECT_EQ(g_asked[0].files, c.files);
        if (c.files.empty()) {
            // An empty list has to be a null pointer and not a node without content.
            EXPECT_EQ(Copy(g_asked[0].report.files), nullptr);
        }
    }
}

TEST_F(DefragSinksTest, TheHostGetsTheBadBlockText) {
    // The host must get the same record whichever way it answers; only the break poll at the end
    // differs.
    for (int32_t answer : {1, 0}) {
        SCOPED_TRACE(answer);
        g_asked.clear();
        g_answer = answer;
        // A new sink for each answer, so a pending break cannot carry over from one pass to the
        // next.
        Sink sink = Make(true, 100, false, false, &m_stat);
        const std::string text = "Cluster 4711 cannot be read";
        // Four bytes of fields, the text and a zero byte, which the notice's length does not
        // count.
        std::vector<uint8_t> notice(4 + text.size() + 1);
        const uint16_t length = uint16_t(text.size());
        std::memcpy(&notice[0], &length, 2);
        notice[2] = 0xEE;  // not passed on
        notice[3] = 0x5A;
        std::memcpy(&notice[4], text.data(), text.size());
        EXPECT_EQ(sink->SyncRequest(kBadBlock, notice.data()), 1);
        ASSERT_EQ(g_asked.size(), 1u);
        EXPECT_EQ(g_asked[0].code, kCritQuestionDefragBadBlock);
        EXPECT_EQ(Copy(g_asked[0].badBlock.zero), 0u);
        EXPECT_EQ(Copy(g_asked[0].badBlock.length), length);
        EXPECT_EQ(Copy(g_asked[0].badBlock.flag), 0x5A);
        EXPECT_EQ(g_asked[0].text, text);
        EXPECT_TRUE(g_asked[0].textEnds);
        // A stop waits for the next break poll, once.
        EXPECT_EQ(sink->IsBreak(true), answer == 0);
        EXPECT_FALSE(sink->IsBreak(true));
    }
}

TEST(PackedMapTest, BitsPerElement) {
    // For 0 states the subtraction wraps to all ones, half of it has 63 bits, and the result is
    // 64. For 5 states, (5 - 1) / 2 = 2 takes two shifts, which gives 3 bits.
    const std::pair<uint64_t, uint8_t> cases[] = {{0, 64},  {1, 1},   {2, 1},     {3, 2},  {4, 2},
                                                  {5, 3},   {8, 3},   {9, 4},     {16, 4}, {17, 5},
                                                  {256, 8}, {257, 9}, {65535, 16}};
    for (const auto& [states, bits] : cases) {
        EXPECT_EQ(packed_map_const::bits_per_element(states), bits) << states;
    }
    uint8_t byte = 0;
    EXPECT_EQ(packed_map(&byte, 8, 0).bits(), 1);  // fewer than 2 states count as 2
    EXPECT_EQ(packed_map(&byte, 2, 5).bits(), 3);
}

TEST(PackedMapTest, ElementsCrossBytesLowBitFirstAndStayInside) {
    // The last byte lies outside the map and serves as a guard: it must still be 0xA5 at the end.
    uint8_t data[4] = {0, 0, 0, 0xA5};
    packed_map map(data, 8, 5);  // 8 elements of 3 bits: bytes 0 to 2
    EXPECT_TRUE(map.set(2, 5));  // bits 6, 7, 8 = 1, 0, 1
    EXPECT_EQ(data[0], 0x40);
    EXPECT_EQ(data[1], 0x01);
    EXPECT_EQ(map.get(2), 5u);
    EXPECT_TRUE(map.set(7, 7));  // bits 21 to 23
    EXPECT_EQ(data[2], 0xE0);
    // Element 2 held 101 and now gets 010, so each of its bits changes. A set that only added bits
    // would leave the old ones behind.
    EXPECT_TRUE(map.set(2, 2));  // every bit rewritten
    EXPECT_EQ(data[0], 0x80);
    EXPECT_EQ(data[1], 0x00);
    EXPECT_EQ(map.get(2), 2u);
    // Element 8 would start at bit 24, which is the guard byte.
    EXPECT_FALSE(map.set(8, 7));
    EXPECT_EQ(map.get(8), 0u);
    EXPECT_EQ(data[3], 0xA5);
    EXPECT_EQ(map.data(), data);
    EXPECT_EQ(map.current(), data);
    // Without data the map has no elements, whatever count was asked for, so get and set treat
    // each index as past the end.
    EXPECT_EQ(packed_map(nullptr, 10, 2).size(), 0u);
}

TEST(ClusterPictureTest, CellsAreThreeBitsAfterA24ByteHeader) {
    EXPECT_EQ(ClusterPictureBytes(100), 24u + 38u);
    EXPECT_EQ(ClusterPictureBytes(0), 24u);
    // Three bits for each of that many cells do not fit 64 bits, and 0 reports it.
    EXPECT_EQ(ClusterPictureBytes(UINT64_MAX), 0u);
    // Three cells take 9 bits, so two bytes follow the header and the last cell crosses from one
    // into the other.
    std::vector<uint8_t> picture(ClusterPictureBytes(3));
    const VOZDClusterPicture header{3, picture.size(), &elementState};
    std::memcpy(picture.data(), &header, sizeof(header));
    // Cells 4, 2, 3, low bit first: bits 0-2 = 0 0 1, 3-5 = 0 1 0, 6-8 = 1 1 0.
    picture[24] = uint8_t(4 | 2 << 3 | (3 & 3) << 6);
    // Cell 2 is 3, binary 011: its two low bits fill the top of the first byte and its high bit,
    // 0, opens the second.
    picture[25] = uint8_t(3 >> 2);
    EXPECT_EQ(elementState(picture.data(), 0), 4);
    EXPECT_EQ(elementState(picture.data(), 1), 2);
    EXPECT_EQ(elementState(picture.data(), 2), 3);
    EXPECT_EQ(elementState(picture.data(), 3), -1);
    EXPECT_EQ(elementState(nullptr, 0), -1);
    // A header promising more cells than its size holds.
    const VOZDClusterPicture bad{1000, picture.size(), &elementState};
    std::memcpy(picture.data(), &bad, sizeof(bad));
    EXPECT_EQ(elementState(picture.data(), 0), -1);
}

// Drives CompressingReduce directly: Source and Cells lend it a bitmap and a cell area that the
// fixture owns, and Image reads the cells back as digits. The reducer keeps the pointers, so both
// vectors have to stay unchanged in size until the rendering is done.
class ReduceTest : public ::testing::Test {
protected:
    // Bits of the source from a string of 0 and 1.
    void Source(const std::string& bits) {
        m_bitmap.assign((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i) {
            // Character i of the string is cluster i, low bit first within each byte.
            m_bitmap[i / 8] |= uint8_t((bits[i] == '1') << (i % 8));
        }
        EXPECT_EQ(m_reduce.SetSource(m_bitmap.data(), bits.size()).size(), bits.size());
    }
    std::string Image(uint64_t cells) {
        std::vector<uint8_t> picture(ClusterPictureBytes(cells));
        // The reducer writes bare cells. A header is put in front here so that CellsOf can read
        // them like a sink's picture.
        const VOZDClusterPicture header{cells, picture.size(), &elementState};
        std::memcpy(picture.data(), &header, sizeof(header));
        std::memcpy(picture.data() + 24, m_cells.data(), picture.size() - 24);
        return CellsOf(picture.data());
    }
    void Cells(uint64_t count) {
        // Filled with ones, so a cell that the rendering skipped would hold 7, which is no valid
        // state, and could not pass for a free one.
        m_cells.assign(ClusterPictureBytes(count) - 24, 0xFF);
        EXPECT_EQ(m_reduce.SetImage(m_cells.data(), count).bits(), 3);
    }

    CompressingReduce m_reduce;
    std::vector<uint8_t> m_bitmap;
    std::vector<uint8_t> m_cells;
};

TEST_F(ReduceTest, ChunksRoundUpAndCellsPastTheClustersAreFree) {
    // 13 clusters in 6 cells: chunk 3, the last cell holds no cluster.
    Source(
        "1111"
        "0000"
        "0110"
        "1");
    Cells(6);
    EXPECT_EQ(m_reduce(0, 13), 0);
    // 13 clusters over 6 cells round up to 3 a cell; rounding down to 2 would cover only 12.
    EXPECT_EQ(m_reduce.Chunk(), 3u);
    // By threes the clusters are 111, 100, 000, 110 and 1, which gives used, mixed, free, mixed
    // and used. The last chunk is shorter but has no free cluster, and cell 5 has no clusters at
    // all.
    EXPECT_EQ(Image(6), "120210");
    // Nothing to render without clusters or cells.
    CompressingReduce empty;
    EXPECT_EQ(empty(0, 10), 1);
    std::vector<uint8_t> cells(4);
    empty.SetImage(cells.data(), 10);
    // An image alone is not enough: without a source there are no clusters to render.
    EXPECT_EQ(empty(0, 10), 1);
}

TEST_F(ReduceTest, ChunkStatesAndHighlights) {
    Source("0110000000");
    Cells(1);
    // Starts as used, so the free state expected for an empty range must really have been written.
    _elemState state = kElemUsed;
    EXPECT_EQ(m_reduce.CalcChunkState(0, 0, &state), 0);
    EXPECT_EQ(state, kElemFree);
    m_reduce.CalcChunkState(1, 2, &state);
    EXPECT_EQ(state, kElemUsed);
    m_reduce.CalcChunkState(0, 10, &state);
    EXPECT_EQ(state, kElemMixed);
    // A destination cluster past the used and free ones still shows, and a
    // source run wins over a destination before it.
    const VOZD_DEFRAG_MOVE toEnd{20, 9, 1, VOZD::kDefragMoveDestination, nullptr};
    EXPECT_EQ(m_reduce(&toEnd), 0);
    m_reduce.CalcChunkState(0, 10, &state);
    EXPECT_EQ(state, kElemMoveTarget);
    // The destination, cluster 2, comes before the source, cluster 8. A scan that stopped at the
    // first mark would report the destination.
    const VOZD_DEFRAG_MOVE both{8, 2, 1, VOZD::kDefragMoveDone, nullptr};
    m_reduce(&both);
    m_reduce.CalcChunkState(0, 10, &state);
    EXPECT_EQ(state, kElemMoveSource);
    // Flag 1 alone does not mark the destination run.
    const VOZD_DEFRAG_MOVE read{30, 5, 1, VOZD::kDefragMoveSource, nullptr};
    m_reduce(&read);
    m_reduce.CalcChunkState(0, 10, &state);
    EXPECT_EQ(state, kElemMixed);
    // The cast picks the overload that takes a move.
    EXPECT_EQ(m_reduce(static_cast<const VOZD_DEFRAG_MOVE*>(nullptr)), 1);
}

// Without a statistic and a callback of its own the sink reports to the
// engine's current statistic and asks the engine's critical-answer function.
TEST_F(DefragSinksTest, WithoutItsOwnTheSinkUsesTheEnginesStatisticAndQuestions) {
    // The callback is a global of the engine, so it is saved here and put back after the sink is
    // gone.
    const CritAnsProc engine = CritAns;
    CritAns = &RecordQuestion;
    g_answer = 0;
    auto* sink =
        new VOZDDefragSafeMessagesHandler(m_bitmap.data(), kClusters, 'C', 100, false, true);
    ASSERT_EQ(sink->Init(nullptr, true, nullptr, nullptr), 0);
    // The recording statistic of the fixture must be the engine's current one, or the comment
    // checked at the end would have gone elsewhere.
    ASSERT_EQ(g_pOperStat, &m_stat);
    std::vector<uint8_t> report = MakeReport(kClusters, kClusterSize, 0);
    EXPECT_EQ(sink->SyncRequest(kReport, report.data()), 0);
    EXPECT_TRUE(sink->IsDefragBroken());
    // The record arrives without a bitmap, and the sink is expected to put the engine's own into
    // it.
    VOZD_DEFRAG_MOVE move{15, 95, 3, VOZD::kDefragMoveDone, nullptr};
    EXPECT_EQ(sink->SyncRequest(kMove, &move), 1);
    EXPECT_EQ(move.bitmap, m_bitmap.data());
    sink->Destroy();
    CritAns = engine;
    // Only the report asks the host; a move sends a comment and no question.
    EXPECT_EQ(AskedCodes(), std::vector<int32_t>{kCritQuestionDefragReport});
    ASSERT_EQ(m_stat.comments.size(), 1u);
    // The same picture as for this move in the table. A declined report still tells the sink the
    // volume's size, so moves after it are drawn.
    EXPECT_EQ(m_stat.comments[0].picture, Pic("1311100004"));
}

}  // namespace
