#include "fsprogress/defrag_sinks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace {

// The comment kind the host shows the cluster picture for.
constexpr uint32_t kCommentClusterPicture = 8;

constexpr uint64_t kPictureHeader = sizeof(VOZDClusterPicture);
constexpr uint32_t kReportHeader = sizeof(VOZDDefragReportHeader);
// A report entry: u32 length, u32 fragments, u64 bytes, u16 name length,
// the name and a zero byte.
constexpr uint32_t kEntryName = 18;
constexpr uint32_t kEntryMin = kEntryName + 1;
constexpr uint64_t kClusterLimit = uint64_t{1} << 32;  // moves carry u32 clusters

uint64_t AddClamped(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

bool Overlaps(uint64_t first, uint64_t end, uint64_t runFirst, uint64_t runCount) {
    return runCount != 0 && first < AddClamped(runFirst, runCount) && runFirst < end;
}

void FreeFiles(VOZDDefragFileNode* node) {
    while (node != nullptr) {
        VOZDDefragFileNode* next = node->next;
        std::free(node);
        node = next;
    }
}

// The report's file list as host nodes, in the report's order. Stops at a
// length word of 0, or at an entry too short for its own name (the list
// read so far is kept). False when memory runs out.
bool ReadFiles(const uint8_t* entry, VOZDDefragFileNode** list) {
    *list = nullptr;
    VOZDDefragFileNode** tail = list;
    for (;;) {
        uint32_t length;
        std::memcpy(&length, entry, sizeof(length));
        if (length < kEntryMin) {
            return true;
        }
        uint16_t nameLength;
        std::memcpy(&nameLength, entry + 16, sizeof(nameLength));
        if (length < kEntryMin + uint32_t{nameLength}) {
            return true;
        }
        auto* node = static_cast<VOZDDefragFileNode*>(
            std::calloc(1, sizeof(VOZDDefragFileNode) + nameLength));
        if (node == nullptr) {
            FreeFiles(*list);
            *list = nullptr;
            return false;
        }
        uint32_t fragments;
        uint64_t size;
        std::memcpy(&fragments, entry + 4, sizeof(fragments));
        std::memcpy(&size, entry + 8, sizeof(size));
        node->fragments = fragments;
        node->size = size;
        node->nameLength = nameLength;
        std::memcpy(node->name, entry + kEntryName, nameLength);
        *tail = node;
        tail = &node->next;
        entry += length;
    }
}

}  // namespace

uint64_t ClusterPictureBytes(uint64_t cells) {
    if (cells > (UINT64_MAX - 7 - kPictureHeader * 8) / 3) {
        return 0;
    }
    return kPictureHeader + (3 * cells + 7) / 8;
}

int32_t elementState(const void* picture, uint64_t cell) {
    if (picture == nullptr) {
        return -1;
    }
    VOZDClusterPicture header;
    std::memcpy(&header, picture, sizeof(header));
    const uint64_t bytes = ClusterPictureBytes(header.cells);
    // A header that promises more cells than its size holds is not read.
    if (cell >= header.cells || bytes == 0 || header.bytes < bytes) {
        return -1;
    }
    auto* area = static_cast<uint8_t*>(const_cast<void*>(picture)) + kPictureHeader;
    return int32_t(packed_map(area, header.cells, kElemStates).get(cell));
}

packed_map::packed_map(uint8_t* data, uint64_t count, uint16_t states)
    : m_states(states),
      m_count(data != nullptr ? count : 0),
      m_bits(packed_map_const::bits_per_element(std::max<uint64_t>(states, 2))),
      m_data(data),
      m_current(data) {
    // Every element's bit number fits 64 bits.
    m_count = std::min<uint64_t>(m_count, UINT64_MAX / m_bits);
}

uint64_t packed_map::get(uint64_t index) const {
    if (index >= m_count) {
        return 0;
    }
    const uint64_t first = index * m_bits;
    uint64_t value = 0;
    for (uint8_t j = 0; j < m_bits; ++j) {
        const uint64_t bit = first + j;
        value |= uint64_t((m_data[bit / 8] >> (bit % 8)) & 1) << j;
    }
    return value;
}

bool packed_map::set(uint64_t index, uint64_t value) {
    if (index >= m_count) {
        return false;
    }
    const uint64_t first = index * m_bits;
    for (uint8_t j = 0; j < m_bits; ++j) {
        const uint64_t bit = first + j;
        const uint8_t mask = uint8_t(1u << (bit % 8));
        if ((value >> j) & 1) {
            m_data[bit / 8] |= mask;
        } else {
            m_data[bit / 8] &= uint8_t(~mask);
        }
    }
    return true;
}

packed_map& CompressingReduce::SetSource(uint8_t* bitmap, uint64_t clusters) {
    m_source = packed_map(bitmap, clusters, 2);
    m_chunk = 0;
    return m_source;
}

packed_map& CompressingReduce::SetImage(uint8_t* cells, uint64_t count) {
    m_image = packed_map(cells, count, kElemStates);
    m_chunk = 0;
    return m_image;
}

int32_t CompressingReduce::operator()(uint64_t first, uint64_t count) {
    const uint64_t clusters = m_source.size();
    const uint64_t cells = m_image.size();
    if (m_chunk == 0) {
        if (cells == 0 || clusters == 0) {
            return 1;
        }
        m_chunk = clusters / cells + (clusters % cells != 0 ? 1 : 0);
    }
    // A range reaching the volume's end also clears the cells past it, which
    // hold no cluster: a caller's buffer need not come zeroed.
    const uint64_t rangeEnd = AddClamped(first, count);
    const uint64_t last = rangeEnd >= clusters ? UINT64_MAX : rangeEnd / m_chunk;
    for (uint64_t e = first / m_chunk; e <= last && e < cells; ++e) {
        // e < cells, so e × chunk stays below clusters + chunk.
        const uint64_t begin = e * m_chunk;
        const uint64_t end = std::min(AddClamped(begin, m_chunk), clusters);
        _elemState state = kElemFree;
        if (begin < end) {
            CalcChunkState(begin, end - begin, &state);
        }
        m_image.set(e, state);
    }
    return 0;
}

int32_t CompressingReduce::operator()(const VOZD::VOZD_DEFRAG_MOVE* move) {
    if (move == nullptr) {
        return 1;
    }
    const VOZD::VOZD_DEFRAG_MOVE previous = m_move;
    m_move = *move;
    // The previous runs lose their highlight.
    if (previous.kind & VOZD::kDefragMoveSource) {
        (*this)(previous.source, previous.count);
    }
    if (previous.kind & VOZD::kDefragMoveDestination) {
        (*this)(previous.destination, previous.count);
    }
    // A finished move shows both its runs: the destination now holds the
    // data, and its cells would otherwise still show the old state.
    if (m_move.kind & VOZD::kDefragMoveSource) {
        (*this)(m_move.source, m_move.count);
    }
    if (m_move.kind & VOZD::kDefragMoveDestination) {
        (*this)(m_move.destination, m_move.count);
    }
    return 0;
}

int32_t CompressingReduce::CalcChunkState(uint64_t first, uint64_t count, _elemState* state) {
    if (state == nullptr) {
        return 0;
    }
    const uint64_t end = AddClamped(first, count);
    // The highlight wins wherever the run lies in the chunk, the source's
    // over the destination's.
    if (count != 0 && m_move.count != 0) {
        if ((m_move.kind & VOZD::kDefragMoveSource) &&
            Overlaps(first, end, m_move.source, m_move.count)) {
            *state = kElemMoveSource;
            return 0;
        }
        if ((m_move.kind & VOZD::kDefragMoveDestination) &&
            Overlaps(first, end, m_move.destination, m_move.count)) {
            *state = kElemMoveTarget;
            return 0;
        }
    }
    bool used = false;
    bool free = false;
    for (uint64_t cluster = first; cluster < end && !(used && free); ++cluster) {
        if (m_source.get(cluster) == 1) {
            used = true;
        } else {
            free = true;
        }
    }
    *state = used && free ? kElemMixed : used ? kElemUsed : kElemFree;
    return 0;
}

VOZDDefragMessagesHander::VOZDDefragMessagesHander(uint8_t driveLetter, uint64_t cells,
                                                   bool analysisOnly, bool showAnalysisReport)
    : VOZDBasicMessagesHandler(analysisOnly ? 1 : 4, false, 0, 100),
      m_cells(cells),
      m_driveLetter(driveLetter),
      m_analysisOnly(analysisOnly),
      m_showAnalysisReport(showAnalysisReport) {}

VOZDDefragMessagesHander::~VOZDDefragMessagesHander() {
    std::free(m_picture);
    delete m_reducer;
}

int32_t VOZDDefragMessagesHander::Init(_RWStat* statistics, bool clearStatistics,
                                       COperStatistic* operStatistic, CritAnsProc question) {
    m_operStatistic = operStatistic;
    m_question = question;
    return VOZDBasicMessagesHandler::Init(statistics, clearStatistics, operStatistic, question);
}

bool VOZDDefragMessagesHander::IsDefragBroken() {
    return m_broken;
}

COperStatistic* VOZDDefragMessagesHander::Statistic() const {
    return m_operStatistic != nullptr ? m_operStatistic : g_pOperStat;
}

int32_t VOZDDefragMessagesHander::Ask(int32_t question, void* record) {
    CritAnsProc ask = m_question != nullptr ? m_question : CritAns;
    // The host gets the record's address in place of the 32-bit parameter.
    return ask != nullptr ? ask(question, static_cast<int32_t*>(record)) : 0;
}

int32_t VOZDDefragMessagesHander::SyncRequest(uint32_t code, void* record) {
    VOZDBasicMessagesHandler::SyncRequest(code, record);
    switch (code) {
        case VOZD::kDefragRequestReport:
            return Report(static_cast<const uint8_t*>(record));
        case VOZD::kDefragRequestMove:
            return Move(static_cast<VOZD::VOZD_DEFRAG_MOVE*>(record));
        case VOZD::kDefragRequestBadBlock:
            return BadBlock(static_cast<const VOZDDefragBadBlockNotice*>(record));
        default:
            return 0;
    }
}

int32_t VOZDDefragMessagesHander::Report(const uint8_t* report) {
    // A report nobody saw was not accepted: the run must not pass for an
    // accepted analysis.
    if (report == nullptr) {
        m_broken = true;
        return 0;
    }
    VOZDDefragReportHeader header;
    std::memcpy(&header, report, sizeof(header));
    // No cluster size, no clusters: the picture then stays empty.
    m_volumeClusters =
        header.clusterSize == 0
            ? 0
            : uint32_t(std::min<uint64_t>(header.volumeBytes / header.clusterSize, UINT32_MAX));

    if (header.elapsedSeconds == 0 && !m_showAnalysisReport) {
        SetHandledFlag(true);
        return 1;
    }

    auto* record = static_cast<VOZDDefragHostReport*>(std::calloc(1, sizeof(VOZDDefragHostReport)));
    VOZDDefragFileNode* files = nullptr;
    if (record == nullptr || !ReadFiles(report + kReportHeader, &files)) {
        std::free(record);
        m_broken = true;
        return 0;
    }
    record->volumeBytes = header.volumeBytes;
    record->usedBytes = header.usedBytes;
    record->largestFreeBytes = header.largestFreeBytes;
    record->defragBytes = header.defragBytes;
    record->freeRuns = header.freeRuns;
    std::memcpy(record->label, header.label, sizeof(record->label));
    // The host reads the label up to its zero unit.
    record->label[std::size(record->label) - 1] = 0;
    record->driveLetter = m_driveLetter;
    record->clusterSize = header.clusterSize;
    record->defragCount = header.defragCount;
    for (size_t i = 0; i < std::size(record->defragCounts); ++i) {
        record->defragCounts[i] = header.defragCounts[i];
    }
    record->defragValue = header.defragValue;
    record->defragWord1 = header.defragWord1;
    record->defragWord2 = header.defragWord2;
    record->elapsedSeconds = header.elapsedSeconds;
    record->finalReport = header.elapsedSeconds != 0 ? 1 : 0;
    record->passesFollow = header.elapsedSeconds == 0 && !m_analysisOnly ? 1 : 0;
    record->files = files;

    int32_t result;
    if (Ask(kCritQuestionDefragReport, record) == 0) {
        m_broken = true;
        result = 0;
    } else if (m_analysisOnly) {
        // The analysis is all there is: the run ends here, accepted.
        m_broken = false;
        result = 0;
    } else {
        result = 1;
    }
    FreeFiles(files);
    std::free(record);
    SetHandledFlag(true);
    return result;
}

int32_t VOZDDefragMessagesHander::Move(VOZD::VOZD_DEFRAG_MOVE* move) {
    if (move == nullptr) {
        return 0;
    }
    COperStatistic* stat = Statistic();
    if (m_cells == 0 || move->bitmap == nullptr || stat == nullptr) {
        return 1;
    }
    if (m_picture == nullptr) {
        const uint64_t bytes = ClusterPictureBytes(m_cells);
        if (bytes == 0 || bytes > SIZE_MAX) {
            return 1;
        }
        m_picture = static_cast<uint8_t*>(std::calloc(size_t(bytes), 1));
        m_reducer = new (std::nothrow) CompressingReduce;
        if (m_picture == nullptr || m_reducer == nullptr) {
            // Accepted unpictured; a later move tries again.
            std::free(m_picture);
            m_picture = nullptr;
            delete m_reducer;
            m_reducer = nullptr;
            return 1;
        }
        const VOZDClusterPicture header{m_cells, bytes, &elementState};
        std::memcpy(m_picture, &header, sizeof(header));
        m_reducer->SetImage(m_picture + kPictureHeader, m_cells);
        const uint64_t clusters = std::min<uint64_t>(m_volumeClusters, m_bitmapClusters);
        m_reducer->SetSource(move->bitmap, clusters);
        (*m_reducer)(0, clusters);
    } else {
        (*m_reducer)(move);
        stat->SetOperationComment(kCommentClusterPicture, 0, m_picture);
    }
    SetHandledFlag(true);
    return 1;
}

int32_t VOZDDefragMessagesHander::BadBlock(const VOZDDefragBadBlockNotice* notice) {
    if (notice == nullptr) {
        return 0;
    }
    const uint16_t length = notice->length;
    auto* record = static_cast<VOZDDefragBadBlockQuestion*>(
        std::calloc(1, sizeof(VOZDDefragBadBlockQuestion) + length));
    bool agreed = false;
    if (record != nullptr) {
        record->length = length;
        record->flag = notice->flag;
        std::memcpy(record->text, notice->text, length);
        agreed = Ask(kCritQuestionDefragBadBlock, record) != 0;
    }
    // Nobody asked is nobody agreeing to go on past the bad block.
    if (!agreed) {
        IntendBreak();
    }
    std::free(record);
    SetHandledFlag(true);
    return 1;
}

VOZDDefragSafeMessagesHandler::VOZDDefragSafeMessagesHandler(uint8_t* bitmap, uint64_t clusters,
                                                             uint8_t driveLetter, uint64_t cells,
                                                             bool analysisOnly,
                                                             bool showAnalysisReport)
    : VOZDDefragMessagesHander(driveLetter, cells, analysisOnly, showAnalysisReport),
      m_bitmap(bitmap) {
    m_bitmapClusters = bitmap != nullptr ? clusters : 0;
}

VOZDDefragSafeMessagesHandler::~VOZDDefragSafeMessagesHandler() = default;

int32_t VOZDDefragSafeMessagesHandler::SyncRequest(uint32_t code, void* record) {
    if (code != VOZD::kDefragRequestMove) {
        return VOZDDefragMessagesHander::SyncRequest(code, record);
    }
    auto* move = static_cast<VOZD::VOZD_DEFRAG_MOVE*>(record);
    if (move == nullptr) {
        SetHandledFlag(false);
        return 1;
    }
    int32_t result = 1;
    if (Picture() == nullptr) {
        move->bitmap = m_bitmap;
        result = VOZDDefragMessagesHander::SyncRequest(code, move);
        if (result == 0) {
            return 0;
        }
    }
    if (move->kind != VOZD::kDefragMoveDone) {
        return result;
    }
    const uint64_t source = move->source;
    const uint64_t destination = move->destination;
    const uint64_t count = move->count;
    const uint64_t limit = std::min(kClusterLimit, m_bitmapClusters);
    // A run outside the bitmap is not applied. The source run is cleared
    // before the destination is set: runs that overlap (a slide by less
    // than the count) keep their destination used.
    if (source + count <= limit && destination + count <= limit) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t bit = source + i;
            m_bitmap[bit / 8] &= uint8_t(~(1u << (bit % 8)));
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t bit = destination + i;
            m_bitmap[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    }
    move->bitmap = m_bitmap;
    return VOZDDefragMessagesHander::SyncRequest(code, move);
}
