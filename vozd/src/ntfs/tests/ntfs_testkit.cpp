/*
 * Builds NTFS images with command-line tools, reads them back, and runs the driver's own code on
 * them inside the test process. The shell helpers make an image, copy data in and parse what
 * ntfsinfo prints, which gives tests a view of the disk that doesn't depend on the driver.
 * ImageVolume goes the other way: it fills the driver's volume fields straight from the boot
 * sector and records 0 and 1. CheckImage joins a FileDevice, a clock and a ScriptedMessage around
 * one checker run and turns the outcome into an exit status and text.
 */
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/manager/vozd_manager.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/testing/mft_pieces.h"

namespace ntfs_test {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

namespace {

// Text beyond 2047 characters is cut, and the cut form is what Said searches and PutMessage
// measures.
std::string Format(const char* format, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof(buf), format, ap);
    return buf;
}

}  // namespace

// Bar titles go into the same list as messages, under type 0, so Said finds them too.
int32_t ScriptedMessage::OpenBar(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    messages.emplace_back(0, Format(format, ap));
    va_end(ap);
    return 0;
}

int32_t ScriptedMessage::PutMessage(uint32_t type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    messages.emplace_back(type, Format(format, ap));
    va_end(ap);
    return int32_t(messages.back().second.size());
}

// The text is recorded before an answer is picked, so a box shows up in boxes even when the script
// has run out. Said doesn't search boxes.
int32_t ScriptedMessage::MessageBox(uint32_t, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    boxes.push_back(Format(format, ap));
    va_end(ap);
    if (answers.empty())
        return 0;
    const int32_t a = answers.front();
    answers.pop_front();
    return a;
}

bool ScriptedMessage::Said(const std::string& text) const {
    for (const auto& m : messages)
        if (m.second.find(text) != std::string::npos)
            return true;
    return false;
}

bool MakeNtfsImage(const std::string& path, const ImageSpec& spec, std::string* log) {
    std::string out;
    // The && keeps mkntfs from running when truncate fails. spec.extra goes in unquoted so that it
    // can hold several options.
    const std::string cmd = "truncate -s " + std::to_string(spec.bytes) + " " + Quote(path) +
                            " && mkntfs -F -f -q -s " + std::to_string(spec.sector) + " -c " +
                            std::to_string(spec.cluster) + " " + spec.extra + " " + Quote(path);
    const int rc = RunShell(cmd, &out);
    if (log != nullptr)
        *log = out;
    return rc == 0;
}

bool NtfsCopyIn(const std::string& image, const std::string& name, uint64_t bytes, uint32_t seed,
                const std::string& stream, std::string* log) {
    // The standard fixes the output of mt19937, so a test can rebuild the same bytes from the same
    // seed and size. Each byte takes one draw and keeps its low 8 bits.
    std::mt19937 rng(seed);
    std::string data(bytes, '\0');
    for (char& c : data)
        c = char(rng());
    const std::string src = image + ".src";
    if (!plat::testing::WriteFile(src, data))
        return false;
    std::string cmd = "ntfscp -f ";
    if (!stream.empty())
        cmd += "-N " + Quote(stream) + " ";
    cmd += Quote(image) + " " + Quote(src) + " " + Quote(name);
    std::string out;
    const int rc = RunShell(cmd, &out);
    ::unlink(src.c_str());
    if (log != nullptr)
        *log = out;
    return rc == 0;
}

namespace {

// Base 0 lets the prefix choose: "0x10" gives 16 and "10" gives 10. Text without a leading number
// throws.
uint64_t ParseNumber(const std::string& s) {
    return std::stoull(s, nullptr, 0);
}

}  // namespace

bool NtfsInfoRuns(const std::string& image, uint32_t number, std::vector<ToolAttr>* attrs) {
    attrs->clear();
    std::string out;
    if (RunShellStdout(
            "ntfsinfo -v -i " + std::to_string(number) + " " + Quote(image) + " 2>/dev/null",
            &out) != 0)
        return false;
    std::istringstream in(out);
    std::string line;
    ToolAttr* cur = nullptr;
    bool inRuns = false;
    while (std::getline(in, line)) {
        unsigned type = 0;
        unsigned rec = 0;
        // Only a header at the very start of a line opens a new attribute. Until the next one, the
        // lines below it fill the entry cur points to.
        const size_t dump = line.find("Dumping attribute ");
        if (dump == 0) {
            inRuns = false;
            cur = nullptr;
            const size_t open = line.find("(0x");
            const size_t from = line.find("from mft record ");
            // With cur left null, the detail lines under a header that lacks either part are
            // skipped.
            if (open == std::string::npos || from == std::string::npos)
                continue;
            type = unsigned(std::stoul(line.substr(open + 1), nullptr, 16));
            // 16 is the length of "from mft record ". Both conversions stop at the first character
            // that isn't a digit, so "0x80)" reads as 0x80.
            rec = unsigned(std::stoul(line.substr(from + 16)));
            attrs->push_back(ToolAttr{rec, type, false, "", 0, {}});
            // push_back may move the elements, so the pointer is taken afresh after each one.
            cur = &attrs->back();
            continue;
        }
        if (cur == nullptr)
            continue;
        if (line.find("Resident:") != std::string::npos) {
            cur->nonResident = line.find("No") != std::string::npos;
            continue;
        }
        const size_t lv = line.find("Lowest VCN");
        if (lv != std::string::npos) {
            const size_t tab = line.find_first_of("0123456789", lv + 10);
            cur->lowestVcn = ParseNumber(line.substr(tab, line.find(' ', tab) - tab));
            continue;
        }
        if (line.find("Runlist:") != std::string::npos) {
            inRuns = true;
            continue;
        }
        if (inRuns) {
            std::istringstream f(line);
            std::string v, l, n;
            // A row needs three fields, the first starting with 0x; the first line that doesn't
            // fit ends the run list.
            if (!(f >> v >> l >> n) || v.rfind("0x", 0) != 0) {
                inRuns = false;
                continue;
            }
            // A later segment lists the VCNs before it as not mapped.
            if (l == "<RL_NOT_MAPPED>")
                continue;
            // A row "0x10 <HOLE> 0x4" becomes vcn 16, lcn -1, length 4.
            const int64_t lcn = l == "<HOLE>" ? -1 : int64_t(ParseNumber(l));
            cur->runs.push_back(ToolRun{ParseNumber(v), lcn, ParseNumber(n)});
        }
    }
    return true;
}

ImageVolume::ImageVolume(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CFileSystemNtfs(mm, nullptr, nullptr, log),
      mftRuns(mm, VOZD::CRunMapperT<uint32_t>::kNoLimit),
      mirrorRuns(mm, VOZD::CRunMapperT<uint32_t>::kNoLimit) {}

ImageVolume::~ImageVolume() {
    // The runs are the kit's own; the volume's teardown must not see them.
    m_MftData = VOZD::NtfsMftData{};
    m_MirrorRuns = nullptr;
}

namespace {

// Smallest n with 2^n >= v: 4096 gives 12, and both 0 and 1 give 0. The bound on n keeps the shift
// below 64.
uint8_t Log2(uint64_t v) {
    uint8_t n = 0;
    while ((uint64_t{1} << n) < v && n < 63)
        ++n;
    return n;
}

}  // namespace

void ImageVolume::SetGeometry(api::IDeviceRWBlock* device, uint32_t recordSize,
                              uint32_t clusterSize, uint32_t mftLcn, uint32_t usedRecords) {
    m_devices[0] = device;
    SetDevices(m_devices, 1, 0);
    m_RecordSize = recordSize;
    m_RecordBits = Log2(recordSize);
    m_ClusterSize = clusterSize;
    m_ClusterBits = Log2(clusterSize);
    // The mask is right only for a power of two: 4096 gives 0xFFF.
    m_ClusterMask = clusterSize - 1;
    m_MftLcn = mftLcn;
    m_UsedRecords = usedRecords;
    m_SectorSize = device->GetSectorSize();
    m_TotalClusters = uint32_t(device->GetNumberOfBytes() >> m_ClusterBits);
    if (m_PairBuffer == nullptr)
        m_PairBuffer = static_cast<uint8_t*>(GetMemMgr()->Malloc(2 * recordSize, 1));
}

api::Result ImageVolume::Attach(api::IDeviceRWBlock* device) {
    uint8_t boot[512];
    if (device->ReadBytes(0, boot, sizeof(boot), 0) != 0)
        return api::kErrRead;
    if (std::memcmp(boot + VOZD::ntfs_boot::kOem, "NTFS    ", 8) != 0)
        return api::kErrNotRecognised;
    const VOZD::NtfsBootFields f = VOZD::LoadNtfsBoot(boot);
    // Values above 0x80 encode a power of two: 0xF7 is 247, so 1 << 9 = 512 sectors.
    const uint32_t spc =
        f.sectorsPerCluster <= 0x80 ? f.sectorsPerCluster : 1u << (256 - f.sectorsPerCluster);
    const uint32_t cluster = uint32_t(f.bytesPerSector) * spc;
    // A negative count is a power of two in bytes: -10 means 1024-byte records, whatever the
    // cluster size.
    const uint32_t record = f.clustersPerRecord > 0 ? uint32_t(f.clustersPerRecord) * cluster
                                                    : 1u << -f.clustersPerRecord;
    // Only record 0 counts as used until the runs of $MFT are known.
    SetGeometry(device, record, cluster, uint32_t(f.mftLcn), 1);
    m_MftMirrLcn = uint32_t(f.mftMirrLcn);
    // These replace the values SetGeometry took from the device, so they must come after it.
    m_SectorSize = f.bytesPerSector;
    m_TotalClusters = uint32_t((f.totalSectors * f.bytesPerSector) >> m_ClusterBits);
    m_Serial = f.serial;
    VOZD::CMFTRecord mft(GetMemMgr(), this);
    api::Result r = mft.Init(0);
    if (r != 0)
        return r;
    for (VOZD::Attribute* a = mft.FindAttribute(nullptr, VOZD::kAttrData, nullptr, 0, nullptr);
         a != nullptr; a = mft.FindAttribute(a, VOZD::kAttrData, nullptr, 0, nullptr)) {
        if (a->NonResident() != 1)
            return api::kErrInconsistent;
        // The sizes are taken only from the segment that starts at VCN 0; later segments add just
        // their runs.
        if (a->LowestVcn() == 0) {
            m_MftData.allocatedSize = a->AllocatedSize();
            m_MftData.dataSize = a->DataSize();
            m_MftData.validSize = a->ValidSize();
        }
        r = VOZD::UnPackRuns(&mftRuns, 0, a->LowestVcn(), a->HighestVcn(), a->Pairs(),
                             a->PairsBytes(), GetLog(), &m_TotalClusters, nullptr, nullptr);
        if (r != 0)
            return r;
    }
    // The map is handed to the volume once every segment found is unpacked, and before record 1 is
    // read below. With 1024-byte records, 262144 valid bytes make 256 used records.
    m_MftData.runs = &mftRuns;
    m_UsedRecords = uint32_t(m_MftData.validSize >> m_RecordBits);
    m_TotalRecords = uint32_t(m_MftData.allocatedSize >> m_RecordBits);
    // $MFTMirr: its data holds the mirrored records.
    VOZD::CMFTRecord mirror(GetMemMgr(), this);
    r = mirror.Init(1);
    if (r != 0)
        return r;
    const VOZD::Attribute* a = mirror.FindAttribute(nullptr, VOZD::kAttrData, nullptr, 0, nullptr);
    if (a == nullptr || a->NonResident() != 1)
        return api::kErrInconsistent;
    r = VOZD::UnPackRuns(&mirrorRuns, 0, a->LowestVcn(), a->HighestVcn(), a->Pairs(),
                         a->PairsBytes(), GetLog(), &m_TotalClusters, nullptr, nullptr);
    if (r != 0)
        return r;
    m_MirrorRuns = &mirrorRuns;
    m_MirrorRecords = uint32_t(a->DataSize() >> m_RecordBits);
    return 0;
}

bool FragmentMftIntoExtensions(testing_services::EngineServices& env, const std::string& image,
                               uint32_t pieces, std::string* why) {
    FileDevice device(image);
    if (!device.ok()) {
        *why = "cannot open " + image;
        return false;
    }
    return ntfs_testing::FragmentMftIntoExtensions(&device, env.mm, env.strings, pieces, why);
}

bool ToolHasAttributeList(const std::string& image, uint32_t record) {
    std::string out;
    // The exit status is ignored because grep -c exits with 1 when it counts zero. If ntfsinfo
    // fails, the count is also 0 and the answer is false.
    RunShellStdout("ntfsinfo -i " + std::to_string(record) + " " + Quote(image) +
                       " 2>/dev/null | grep -c 'attribute \\$ATTRIBUTE_LIST'",
                   &out);
    return std::strtoul(out.c_str(), nullptr, 10) != 0;
}

namespace {

class WallClock final : public api::ITime {
public:
    int64_t Time() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Counts 100 ns units from 1601, as NTFS timestamps do. Only whole seconds are used.
        return int64_t(now.tv_sec) * 10000000 + 116444736000000000;
    }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

uint64_t EveryType(api::IDeviceRWBlock*) {
    return ~uint64_t{0};
}

}  // namespace

int CheckImage(const std::string& image, bool fix, std::string* out) {
    if (out != nullptr)
        out->clear();
    // The device is opened read-only unless fixing is asked for.
    FileDevice device(image, 512, !fix);
    if (!device.ok())
        return VOZD::kCheckExitNotRun;
    WallClock clock;
    ScriptedMessage sink;
    VOZD::OptCheck options{};
    options.fix = fix ? 1 : 0;
    VOZD::CHKDSK_INFO info{};
    // This value stands if VOZDInit fails, so the caller sees "not run" rather than a clean
    // result.
    int rc = VOZD::kCheckExitNotRun;
    // VOZDDone runs on both sides of the check, even after a failed init, so a caller must not
    // hold a manager across this call.
    VOZDDone(true);
    if (VOZDInit(EveryType) == api::kOk) {
        CVOZDManager* manager = VOZDManager();
        const api::Result r =
            VOZD::CheckFs(VOZD::kFsNtfs, manager->GetMemMgr(), manager->GetStringManager(), &device,
                          &clock, &sink, nullptr, &options, image.c_str(), &info);
        rc = VOZD::CheckExitStatus(r, info);
        if (out != nullptr)
            *out = "result " + std::to_string(r) + ", status " + std::to_string(info.Status) + "\n";
    }
    VOZDDone(true);
    // Messages follow the result line in the order they were sent. Box texts are not copied, and
    // with no scripted answers each box gets 0.
    if (out != nullptr)
        for (const auto& m : sink.messages)
            *out += m.second + "\n";
    return rc;
}

}  // namespace ntfs_test
