// The message sinks of a defragmentation run. Beside progress and questions
// (VOZDBasicMessagesHandler) a defragmenter sends three synchronous requests:
// its analysis report, which goes to the host as question 53; each cluster
// move, which is folded into a small picture of the volume for the host
// (operation comment 8); and bad-block notices, question 52. The folding
// (CompressingReduce over packed_map) also serves the engine's cluster-map
// query.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fsprogress/progress_bridge.h"
#include "vozd/src/defrag_report.h"

namespace VOZD {

// The request codes the engine puts into the defragmentation request and a
// defragmenter passes back to SyncRequest ("RPRT", "MOVE", "BADB" in memory).
// The request codes and the move notice are in defrag_report.h.

}  // namespace VOZD

// Questions the host is asked: a bad block met (0 stops the run) and the
// analysis report (0 declines it).
inline constexpr int32_t kCritQuestionDefragBadBlock = 52;
inline constexpr int32_t kCritQuestionDefragReport = 53;

#pragma pack(push, 1)

// The report header is the defragmenters' report record.
using VOZDDefragReportHeader = VOZD::VOZD_DEFRAG_REPORT;

// One file of the list the host gets with the report; allocated with the
// name's length + 23 bytes.
struct VOZDDefragFileNode {
    VOZDDefragFileNode* next;
    uint32_t fragments;
    uint64_t size;
    uint16_t nameLength;
    char name[1];  // and a zero byte
};
static_assert(sizeof(VOZDDefragFileNode) == 23);
static_assert(offsetof(VOZDDefragFileNode, size) == 12);
static_assert(offsetof(VOZDDefragFileNode, name) == 22);

// The record of question 53, read by the host at these offsets.
struct VOZDDefragHostReport {
    uint64_t volumeBytes;
    uint64_t usedBytes;
    uint64_t largestFreeBytes;
    uint64_t defragBytes;
    uint64_t freeRuns;
    uint16_t label[33];
    uint8_t driveLetter;
    uint8_t reserved107[5];
    uint32_t clusterSize;
    uint32_t defragCount;
    uint64_t defragCounts[4];
    uint64_t defragValue;
    uint64_t defragWord1;
    uint32_t defragWord2;
    uint32_t elapsedSeconds;
    uint32_t finalReport;   // 1 after defragmentation
    uint32_t passesFollow;  // 1 when defragmentation passes come next
    uint8_t reserved184[64];
    VOZDDefragFileNode* files;  // null for an empty list
};
static_assert(sizeof(VOZDDefragHostReport) == 256);
static_assert(offsetof(VOZDDefragHostReport, label) == 40);
static_assert(offsetof(VOZDDefragHostReport, driveLetter) == 106);
static_assert(offsetof(VOZDDefragHostReport, clusterSize) == 112);
static_assert(offsetof(VOZDDefragHostReport, defragCounts) == 120);
static_assert(offsetof(VOZDDefragHostReport, defragValue) == 152);
static_assert(offsetof(VOZDDefragHostReport, defragWord1) == 160);
static_assert(offsetof(VOZDDefragHostReport, defragWord2) == 168);
static_assert(offsetof(VOZDDefragHostReport, elapsedSeconds) == 172);
static_assert(offsetof(VOZDDefragHostReport, finalReport) == 176);
static_assert(offsetof(VOZDDefragHostReport, passesFollow) == 180);
static_assert(offsetof(VOZDDefragHostReport, files) == 248);

// A defragmenter's bad-block notice.
struct VOZDDefragBadBlockNotice {
    uint16_t length;  // of the text, without its zero byte
    uint8_t reserved2;
    uint8_t flag;
    char text[1];
};
static_assert(offsetof(VOZDDefragBadBlockNotice, text) == 4);

// The record of question 52, allocated with the text's length + 8 bytes.
struct VOZDDefragBadBlockQuestion {
    uint32_t zero;
    uint16_t length;
    uint8_t flag;
    char text[1];  // and a zero byte
};
static_assert(sizeof(VOZDDefragBadBlockQuestion) == 8);
static_assert(offsetof(VOZDDefragBadBlockQuestion, text) == 7);

#pragma pack(pop)

// The state of one cell of the cluster picture.
enum _elemState : uint8_t {
    kElemFree = 0,        // every cluster of the cell's chunk is free
    kElemUsed = 1,        // every cluster is used
    kElemMixed = 2,       // free and used clusters
    kElemMoveSource = 3,  // a cluster of the current move's source run
    kElemMoveTarget = 4,  // a cluster of the current move's destination run
};
inline constexpr uint16_t kElemStates = 5;

// The cluster picture: this header, then the cells, 3 bits each (cell i in
// bits 3i..3i+2 of the cell area, bit k being bit k % 8 of byte k / 8).
struct VOZDClusterPicture {
    uint64_t cells;
    uint64_t bytes;  // 24 + (3 × cells + 7) / 8
    int32_t (*state)(const void* picture, uint64_t cell);
};
static_assert(sizeof(VOZDClusterPicture) == 24);

// The bytes of a picture of `cells` cells; 0 when that does not fit 64 bits.
uint64_t ClusterPictureBytes(uint64_t cells);

// The state of a picture's cell; -1 for a null picture or a cell past its
// end.
int32_t elementState(const void* picture, uint64_t cell);

struct packed_map_const {
    // Bits an element of `states` values takes: 1 for 1 or 2 states, 2 for 3
    // or 4, 3 for 5 to 8; 0 states are all 64 bits.
    static constexpr uint8_t bits_per_element(uint64_t states) {
        uint64_t half = (states - 1) / 2;
        uint8_t bits = 1;
        for (; half != 0; half >>= 1) {
            ++bits;
        }
        return bits;
    }
};

// Elements of a fixed bit width over a byte array it does not own; element i
// is bits i × width .. i × width + width - 1, low bit first.
class packed_map {
public:
    packed_map() = default;
    packed_map(uint8_t* data, uint64_t count, uint16_t states);

    uint64_t size() const { return m_count; }
    uint16_t states() const { return m_states; }
    uint8_t bits() const { return m_bits; }
    uint8_t* data() const { return m_data; }
    uint8_t* current() const { return m_current; }

    // 0 for an element past the end.
    uint64_t get(uint64_t index) const;
    // False, writing nothing, for an element past the end.
    bool set(uint64_t index, uint64_t value);

private:
    uint16_t m_states = 2;
    uint64_t m_count = 0;
    uint8_t m_bits = 1;
    uint8_t* m_data = nullptr;
    uint8_t* m_current = nullptr;  // a reading position; the data at the start
};

class IReduceFunctor {
public:
    virtual ~IReduceFunctor() = default;
    // Renders the cells covering `count` clusters from `first`; 0, or 1 when
    // there is nothing to render.
    virtual int32_t operator()(uint64_t first, uint64_t count) = 0;
    // Makes the move current and renders what it changes; 1 for null.
    virtual int32_t operator()(const VOZD::VOZD_DEFRAG_MOVE* move) = 0;
};

// Folds a cluster bitmap into the cells of a picture: each cell stands for
// an equal chunk of clusters and shows whether they are free, used or mixed,
// or hold the current move's runs.
class CompressingReduce : public IReduceFunctor {
public:
    ~CompressingReduce() override = default;

    int32_t operator()(uint64_t first, uint64_t count) override;
    int32_t operator()(const VOZD::VOZD_DEFRAG_MOVE* move) override;
    // The cluster bitmap, one bit per cluster (set = used); not owned.
    virtual packed_map& SetSource(uint8_t* bitmap, uint64_t clusters);
    // The picture's cell area; not owned.
    virtual packed_map& SetImage(uint8_t* cells, uint64_t count);
    // The state of the clusters first .. first + count - 1; 0.
    virtual int32_t CalcChunkState(uint64_t first, uint64_t count, _elemState* state);

    uint64_t Chunk() const { return m_chunk; }

private:
    packed_map m_source;
    packed_map m_image;
    uint64_t m_chunk = 0;  // clusters per cell, fixed by the first rendering of a source
    VOZD::VOZD_DEFRAG_MOVE m_move{};
};

class VOZDDefragMessagesHander : public VOZDBasicMessagesHandler {
public:
    // An analysis-only run has one sub-operation, a defragmentation four.
    VOZDDefragMessagesHander(uint8_t driveLetter, uint64_t cells, bool analysisOnly,
                             bool showAnalysisReport);
    ~VOZDDefragMessagesHander() override;

    int32_t SyncRequest(uint32_t code, void* record) override;
    int32_t Init(_RWStat* statistics, bool clearStatistics, COperStatistic* operStatistic,
                 CritAnsProc question) override;
    // Whether the host declined a report (or none could be shown): tells an
    // analysis-only run that ended as cancelled from an accepted one.
    virtual bool IsDefragBroken();

    // The picture (a VOZDClusterPicture and its cells), null before the
    // first move.
    const uint8_t* Picture() const { return m_picture; }

protected:
    // The length in clusters of the bitmap moves carry, when the sink knows
    // it; the picture reads no further, nor past the report's count.
    uint64_t m_bitmapClusters = UINT64_MAX;

private:
    COperStatistic* Statistic() const;
    int32_t Ask(int32_t question, void* record);
    int32_t Report(const uint8_t* report);
    int32_t Move(VOZD::VOZD_DEFRAG_MOVE* move);
    int32_t BadBlock(const VOZDDefragBadBlockNotice* notice);

    uint8_t* m_picture = nullptr;
    uint64_t m_cells;
    uint32_t m_volumeClusters = 0;
    uint8_t m_driveLetter;
    bool m_analysisOnly;
    bool m_broken = false;
    bool m_showAnalysisReport;
    CompressingReduce* m_reducer = nullptr;
    COperStatistic* m_operStatistic = nullptr;
    CritAnsProc m_question = nullptr;
};

// The sink over the engine's copy of the volume bitmap (one bit per cluster,
// set = used, not owned), which it keeps in step with the finished moves.
class VOZDDefragSafeMessagesHandler : public VOZDDefragMessagesHander {
public:
    // `clusters` is the bitmap's length in clusters: no move is applied, and
    // no cluster read, past it.
    VOZDDefragSafeMessagesHandler(uint8_t* bitmap, uint64_t clusters, uint8_t driveLetter,
                                  uint64_t cells, bool analysisOnly, bool showAnalysisReport);
    ~VOZDDefragSafeMessagesHandler() override;

    int32_t SyncRequest(uint32_t code, void* record) override;

private:
    uint8_t* m_bitmap;
};
