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
    : states_(states),
      count_(data != nullptr ? count : 0),
      bits_(packed_map_const::bits_per_element(std::max<uint64_t>(states, 2))),
      data_(data),
      current_(data) {
    // Every element's bit number fits 64 bits.
    count_ = std::min<uint64_t>(count_, UINT64_MAX / bits_);
}

uint64_t packed_map::get(uint64_t index) const {
    if (index >= count_) {
        return 0;
    }
    const uint64_t first = index * bits_;
    uint64_t value = 0;
    for (uint8_t j = 0; j < bits_; ++j) {
        const uint64_t bit = first + j;
        value |= uint64_t((data_[bit / 8] >> (bit % 8)) & 1) << j;
    }
    return value;
}

bool packed_map::set(uint64_t index, uint64_t value) {
    if (index >= count_) {
        return false;
    }
    const uint64_t first = index * bits_;
    for (uint8_t j = 0; j < bits_; ++j) {
        const uint64_t bit = first + j;
        const uint8_t mask = uint8_t(1u << (bit % 8));
        if ((value >> j) & 1) {
            data_[bit / 8] |= mask;
        } else {
            data_[bit / 8] &= uint8_t(~mask);
        }
    }
    return true;
}

packed_map& CompressingReduce::SetSource(uint8_t* bitmap, uint64_t clusters) {
    source_ = packed_map(bitmap, clusters, 2);
    chunk_ = 0;
    return source_;
}

packed_map& CompressingReduce::SetImage(uint8_t* cells, uint64_t count) {
    image_ = packed_map(cells, count, kElemStates);
    chunk_ = 0;
    return image_;
}

int32_t CompressingReduce::operator()(uint64_t first, uint64_t count) {
    const uint64_t clusters = source_.size();
    const uint64_t cells = image_.size();
    if (chunk_ == 0) {
        if (cells == 0 || clusters == 0) {
            return 1;
        }
        chunk_ = clusters / cells + (clusters % cells != 0 ? 1 : 0);
    }
    // A range reaching the volume's end also clears the cells past it, which
    // hold no cluster: a caller's buffer need not come zeroed.
    const uint64_t rangeEnd = AddClamped(first, count);
    const uint64_t last = rangeEnd >= clusters ? UINT64_MAX : rangeEnd / chunk_;
    for (uint64_t e = first / chunk_; e <= last && e < cells; ++e) {
        // e < cells, so e × chunk stays below clusters + chunk.
        const uint64_t begin = e * chunk_;
        const uint64_t end = std::min(AddClamped(begin, chunk_), clusters);
        _elemState state = kElemFree;
        if (begin < end) {
            CalcChunkState(begin, end - begin, &state);
        }
        image_.set(e, state);
    }
    return 0;
}

int32_t CompressingReduce::operator()(const VOZD::VOZD_DEFRAG_MOVE* move) {
    if (move == nullptr) {
        return 1;
    }
    const VOZD::VOZD_DEFRAG_MOVE previous = move_;
    move_ = *move;
    // The previous runs lose their highlight.
    if (previous.kind & VOZD::kDefragMoveSource) {
        (*this)(previous.source, previous.count);
    }
    if (previous.kind & VOZD::kDefragMoveDestination) {
        (*this)(previous.destination, previous.count);
    }
    // A finished move shows both its runs: the destination now holds the
    // data, and its cells would otherwise still show the old state.
    if (move_.kind & VOZD::kDefragMoveSource) {
        (*this)(move_.source, move_.count);
    }
    if (move_.kind & VOZD::kDefragMoveDestination) {
        (*this)(move_.destination, move_.count);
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
    if (count != 0 && move_.count != 0) {
        if ((move_.kind & VOZD::kDefragMoveSource) &&
            Overlaps(first, end, move_.source, move_.count)) {
            *state = kElemMoveSource;
            return 0;
        }
        if ((move_.kind & VOZD::kDefragMoveDestination) &&
            Overlaps(first, end, move_.destination, move_.count)) {
            *state = kElemMoveTarget;
            return 0;
        }
    }
    bool used = false;
    bool free = false;
    for (uint64_t cluster = first; cluster < end && !(used && free); ++cluster) {
        if (source_.get(cluster) == 1) {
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
      cells_(cells),
      driveLetter_(driveLetter),
      analysisOnly_(analysisOnly),
      showAnalysisReport_(showAnalysisReport) {}

VOZDDefragMessagesHander::~VOZDDefragMessagesHander() {
    std::free(picture_);
    delete reducer_;
}

int32_t VOZDDefragMessagesHander::Init(_RWStat* statistics, bool clearStatistics,
                                       COperStatistic* operStatistic, CritAnsProc question) {
    operStatistic_ = operStatistic;
    question_ = question;
    return VOZDBasicMessagesHandler::Init(statistics, clearStatistics, operStatistic, question);
}

bool VOZDDefragMessagesHander::IsDefragBroken() {
    return broken_;
}

COperStatistic* VOZDDefragMessagesHander::Statistic() const {
    return operStatistic_ != nullptr ? operStatistic_ : g_pOperStat;
}

int32_t VOZDDefragMessagesHander::Ask(int32_t question, void* record) {
    CritAnsProc ask = question_ != nullptr ? question_ : CritAns;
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
        broken_ = true;
        return 0;
    }
    VOZDDefragReportHeader header;
    std::memcpy(&header, report, sizeof(header));
    // No cluster size, no clusters: the picture then stays empty.
    volumeClusters_ =
        header.clusterSize == 0
            ? 0
            : uint32_t(std::min<uint64_t>(header.volumeBytes / header.clusterSize, UINT32_MAX));

    if (header.elapsedSeconds == 0 && !showAnalysisReport_) {
        SetHandledFlag(true);
        return 1;
    }

    auto* record = static_cast<VOZDDefragHostReport*>(std::calloc(1, sizeof(VOZDDefragHostReport)));
    VOZDDefragFileNode* files = nullptr;
    if (record == nullptr || !ReadFiles(report + kReportHeader, &files)) {
        std::free(record);
        broken_ = true;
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
    record->driveLetter = driveLetter_;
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
    record->passesFollow = header.elapsedSeconds == 0 && !analysisOnly_ ? 1 : 0;
    record->files = files;

    int32_t result;
    if (Ask(kCritQuestionDefragReport, record) == 0) {
        broken_ = true;
        result = 0;
    } else if (analysisOnly_) {
        // The analysis is all there is: the run ends here, accepted.
        broken_ = false;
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
    if (cells_ == 0 || move->bitmap == nullptr || stat == nullptr) {
        return 1;
    }
    if (picture_ == nullptr) {
        const uint64_t bytes = ClusterPictureBytes(cells_);
        if (bytes == 0 || bytes > SIZE_MAX) {
            return 1;
        }
        picture_ = static_cast<uint8_t*>(std::calloc(size_t(bytes), 1));
        reducer_ = new (std::nothrow) CompressingReduce;
        if (picture_ == nullptr || reducer_ == nullptr) {
            // Accepted unpictured; a later move tries again.
            std::free(picture_);
            picture_ = nullptr;
            delete reducer_;
            reducer_ = nullptr;
            return 1;
        }
        const VOZDClusterPicture header{cells_, bytes, &elementState};
        std::memcpy(picture_, &header, sizeof(header));
        reducer_->SetImage(picture_ + kPictureHeader, cells_);
        const uint64_t clusters = std::min<uint64_t>(volumeClusters_, bitmapClusters_);
        reducer_->SetSource(move->bitmap, clusters);
        (*reducer_)(0, clusters);
    } else {
        (*reducer_)(move);
        stat->SetOperationComment(kCommentClusterPicture, 0, picture_);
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
      bitmap_(bitmap) {
    bitmapClusters_ = bitmap != nullptr ? clusters : 0;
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
        move->bitmap = bitmap_;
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
    const uint64_t limit = std::min(kClusterLimit, bitmapClusters_);
    // A run outside the bitmap is not applied. The source run is cleared
    // before the destination is set: runs that overlap (a slide by less
    // than the count) keep their destination used.
    if (source + count <= limit && destination + count <= limit) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t bit = source + i;
            bitmap_[bit / 8] &= uint8_t(~(1u << (bit % 8)));
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t bit = destination + i;
            bitmap_[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    }
    move->bitmap = bitmap_;
    return VOZDDefragMessagesHander::SyncRequest(code, move);
}
