// Records from the fuzzer for every act the script generator has a writer
// for: the act is written into a script over a small model, and logged in
// the XML action log as queued and as applied. No writer may crash or read
// past its record, every script line keeps its double quotes balanced with
// no line break between them, and the saved log is well-formed XML.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of cases from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "entry/gen_script.h"
#include "entry/mail_logger.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "simmac/owned_temp_dir.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/partbas.h"
#include "sysvol/sysvol.h"
#include "zodure/layout_ini.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

using Req = _STUB1_GENERATE_SCRIPT;

// A disk of the model, numbered, with no device under it.
class FuzzDisk : public CDisk {
public:
    FuzzDisk(uint32_t number, uint32_t flags, const char* image) {
        m_diskNumber = number;
        DiskType = kDiskGpt;
        m_diskFlags = flags;
        std::snprintf(m_image, sizeof m_image, "%s", image);
    }
    // A virtual drive names the image it is over.
    uint32_t GetInfo(_DISK_INFO* info) override {
        const uint32_t r = CDisk::GetInfo(info);
        if (m_image[0] != '\0') {
            const size_t at = _DISK_INFO::kOffVirtualLocation;
            info->set_u32(at + _VIRTUAL_DRIVE_LOCATOR::kOffType, kLocatorPath);
            info->SetText(at + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                          _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, m_image);
        }
        return r;
    }

private:
    char m_image[64] = {};
};

class FuzzPart : public CBasicVolume {
public:
    FuzzPart(CDisk* disk, uint64_t first, uint64_t last) {
        m_pDisk = disk;
        m_entry.type = 1;
        m_entry.firstSector = first;
        m_entry.lastSector = last;
        m_entry.flags = kEntryPrimary | kEntryFromFDisk | uint8_t(kNoSlot << 5);
    }
};

// One writer: its act code and whether it is the cyclic template's.
struct Target {
    int32_t code;
    bool cyclic;
};

// The process-wide stand-in for the engine: a simulated Mac, a working
// folder, the settings record and one manager over a physical disk and a
// virtual drive.
class World {
public:
    static World& Get() {
        static World* world = new World();
        return *world;
    }

    CStubMan* Manager() const { return m_man.get(); }
    const std::string& Dir() const { return m_dir; }
    const std::vector<Target>& Targets() const { return m_targets; }
    // Handles a record may name, so that the writers find live objects.
    const std::vector<uint64_t>& Handles() const { return m_handles; }

private:
    World() {
        m_dir = plat::MakeOwnedTempDir(plat::TempBase(), "orv_gsfuzz.");
        if (m_dir.empty()) {
            std::abort();
        }
        // The folder goes when the process ends (one a killed run left goes
        // with the next); the world itself stays to the end, as the engine's
        // objects would.
        static std::string s_dir;
        s_dir = m_dir;
        std::atexit([] { plat::RemoveOwnedTempDir(s_dir); });
        std::ofstream(m_dir + "/system.json")
            << "{\"os\": {\"name\": \"macOS\", \"version\": \"13.6.9\"},"
               " \"sip\": {\"csr_active_config\": 0}, \"root_volume\": \"disk0s2\"}\n";
        for (const char* d : {"/root", "/root/Library", "/root/Library/Logs", "/logs"}) {
            ::mkdir((m_dir + d).c_str(), 0755);
        }
        ::setenv("SIMMAC_ROOT", m_dir.c_str(), 1);
        if (::chdir(m_dir.c_str()) != 0) {
            std::abort();
        }
        SetLayoutDefaults(&CModelRoot::m_Layout);
        // Marked loaded: no settings file is read.
        CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                     CModelRoot::m_Layout.u64(layout::kOffOptions64) |
                                         uint64_t{1} << layout::kLoadedMarkerBit);
        const std::string logs = m_dir + "/logs";
        std::memset(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, 0, 256);
        std::memcpy(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, logs.c_str(),
                    logs.size() < 255 ? logs.size() : 255);
        std::free(g_currentDirectory);
        g_currentDirectory = strdup((m_dir + "/").c_str());
        g_FlushDisabled = 0;
        bIsSystemFreezed = 0;

        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        if (r != 0) {
            std::abort();
        }
        CComputer* comp = m_man->GetComputer();
        auto* physical = new FuzzDisk(0, 0, "");
        auto* drive = new FuzzDisk(1, kDiskFlagVirtual, "/img/vd.vhd");
        comp->AddTail(physical);
        comp->AddTail(drive);
        m_handles.push_back(physical->GetHandle());
        m_handles.push_back(drive->GetHandle());
        for (auto [disk, first] :
             {std::pair<CDisk*, uint64_t>{physical, 2048}, {physical, 1050624}, {drive, 2048}}) {
            auto* part = new FuzzPart(disk, first, first + 1048575);
            disk->AddTail(part);
            m_handles.push_back(part->GetHandle());
        }
        for (int32_t code = 0; code <= 1000; ++code) {
            if (CGenScript::FindWriter(code, false) != nullptr) {
                m_targets.push_back({code, false});
            }
        }
        if (CGenScript::FindWriter(274, true) != nullptr) {
            m_targets.push_back({274, true});
        }
    }

    std::string m_dir;
    std::unique_ptr<CStubMan> m_man;
    std::vector<Target> m_targets;
    std::vector<uint64_t> m_handles;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first line whose double quotes do not pair up, or that breaks a line
// between them; a quote after a backslash is not a quote. Empty when every
// line is sound.
std::string BadScriptLine(const std::string& script) {
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find("\r\n", start);
        if (end == std::string::npos) {
            end = script.size();
        }
        bool inside = false;
        for (size_t i = start; i < end; ++i) {
            const char c = script[i];
            if (c == '"' && (i == start || script[i - 1] != '\\')) {
                inside = !inside;
            } else if (inside && (c == '\r' || c == '\n')) {
                return "a line break between quotes: " + script.substr(start, end - start);
            }
        }
        if (inside) {
            return "an unpaired quote: " + script.substr(start, end - start);
        }
        start = end + 2;
    }
    return {};
}

std::string g_xmlError;

void KeepXmlError(void*, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (g_xmlError.size() < 2048) {
        g_xmlError += text;
    }
}

// Input layout: u16 choice of writer, u16 request flags, u8 no-check
// switch, u32 result the log records for the act, then the record.
constexpr size_t kHead = 9;

// What the cases wrote, so that a run shows it reached the writers.
struct Reached {
    uint64_t scripts = 0;  // a writer's lines in the script
    uint64_t actions = 0;  // an "action" element in the log
};
Reached g_reached;

// One case. Empty when it holds, else what went wrong.
std::string FuzzOne(const uint8_t* data, size_t size) {
    World& world = World::Get();
    const std::vector<Target>& targets = world.Targets();
    if (size < kHead || targets.empty()) {
        return {};
    }
    const Target target = targets[base::LoadLe16(data) % targets.size()];
    // The switches that shape the output; "from the last step" and
    // "settings" read nothing of the record.
    const uint32_t flags = base::LoadLe16(data + 2) & 0x1B7;
    const int noCheck = data[4] & 1;
    const uint32_t result = base::LoadLe32(data + 5);
    // The record exactly as long as the input gives it, on the heap: a
    // read past it is caught.
    std::vector<uint8_t> record(data + kHead, data + size);
    // A record may name the model's objects by handle at its first offsets.
    for (size_t at = 0; at + 8 <= record.size() && at < 64; at += 4) {
        if (record[at] == 0xFE && record[at + 1] == 0xCA) {
            const uint64_t h = world.Handles()[record[at + 2] % world.Handles().size()];
            std::memcpy(record.data() + at, &h, 8);
        }
    }
    const uint8_t* rec = record.empty() ? nullptr : record.data();

    const std::string path = world.Dir() + "/fuzz.vsl";
    std::vector<uint8_t> request(Req::kOffPath + path.size() + 1, 0);
    base::StoreLe32(request.data(), uint32_t(request.size()));
    base::StoreLe32(request.data() + Req::kOffFlags, flags);
    base::StoreLe32(request.data() + Req::kOffCyclic, target.cyclic ? 1 : 0);
    std::memcpy(request.data() + Req::kOffPath, path.c_str(), path.size() + 1);
    {
        CGenScript script(world.Manager(), request.data(), request.size());
        if (script.Open() != 0) {
            return "the script file did not open";
        }
        script.PutInScript(target.code, rec, record.size(), 0, noCheck, 0);
        script.Close();
    }
    const std::string written = ReadAll(path);
    g_reached.scripts += written.empty() ? 0 : 1;
    std::string bad = BadScriptLine(written);
    if (!bad.empty()) {
        return "act " + std::to_string(target.code) + " wrote " + bad;
    }

    std::unique_ptr<Logger::CMailLogger> log(Logger::CreateMailLogger());
    if (log == nullptr) {
        return "no mail logger";
    }
    const std::string xml = world.Dir() + "/maillog.xml";
    ::unlink(xml.c_str());
    log->setLocation(xml.c_str());
    log->setManager(world.Manager());
    for (bool isVirtual : {true, false}) {
        log->logActionStart(target.code, rec, uint32_t(record.size()), isVirtual);
        log->logActionEnd(target.code, rec, uint32_t(record.size()), isVirtual, result);
    }
    if (log->save(true) != 0) {
        return "the log was not saved";
    }
    const std::string text = ReadAll(xml);
    g_reached.actions += text.find("<action ") != std::string::npos ? 1 : 0;
    g_xmlError.clear();
    xmlSetGenericErrorFunc(nullptr, &KeepXmlError);
    // No network, and entities are left as they stand.
    xmlDoc* doc = xmlReadMemory(text.data(), int(text.size()), "maillog.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return "act " + std::to_string(target.code) + " logged XML libxml2 refuses: " + g_xmlError +
               "\n" + text.substr(0, 4000);
    }
    xmlFreeDoc(doc);
    return {};
}

}  // namespace

#ifdef ORV_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string why = FuzzOne(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "genscript fuzz: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}

#else

namespace {

uint64_t FromEnv(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// Every writer with records of every length that matters: empty, short,
// around the common record sizes and long; zeros, random bytes, zeros with
// a few random bytes, or path-like text; with or without live handles.
TEST(GenScriptFuzz, RandomRecordsForEveryWriter) {
    std::mt19937_64 random(FromEnv("ORV_FUZZ_SEED", 20261230));
    const size_t count = World::Get().Targets().size();
    ASSERT_GT(count, 0u);
    const uint64_t rounds = FromEnv("ORV_FUZZ_ROUNDS", 1);
    const size_t lengths[] = {0, 1, 8, 24, 255, 1024, 1855, 2625, 3106, 4392, 6000};
    uint64_t cases = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        for (size_t choice = 0; choice < count; ++choice) {
            for (int shape = 0; shape < 12; ++shape) {
                size_t length = lengths[random() % std::size(lengths)];
                // Near a size: a byte or a few either side of it.
                if (shape % 3 == 1 && length >= 32) {
                    length = length - 32 + random() % 64;
                }
                std::vector<uint8_t> input(kHead + length, 0);
                base::StoreLe16(input.data(), uint16_t(choice));
                base::StoreLe16(input.data() + 2, uint16_t(random()));
                input[4] = uint8_t(random());
                base::StoreLe32(input.data() + 5, shape % 2 ? 0 : 0x10060);
                uint8_t* rec = input.data() + kHead;
                switch (shape % 4) {
                    case 0:
                        break;
                    case 1:
                        for (size_t i = 0; i < length; ++i) {
                            rec[i] = uint8_t(random());
                        }
                        break;
                    case 2:
                        for (size_t n = length / 32; n-- > 0;) {
                            rec[random() % length] = uint8_t(random());
                        }
                        break;
                    default: {
                        // Path-like text with many backslashes, as names and
                        // locations would be.
                        static constexpr char kPath[] = "ab\\\\\\/:. ";
                        for (size_t i = 0; i < length; ++i) {
                            rec[i] = random() % 8 == 0 ? 0 : uint8_t(kPath[random() % 9]);
                        }
                        break;
                    }
                }
                // Half the cases name live objects: most records hold one
                // right after their length word, some further on.
                for (size_t at = 4; shape >= 6 && at + 8 <= length && at < 64; at += 4) {
                    if (at == 4 || random() % 4 == 0) {
                        rec[at] = 0xFE;
                        rec[at + 1] = 0xCA;
                        rec[at + 2] = uint8_t(random());
                    }
                }
                const std::string why = FuzzOne(input.data(), input.size());
                ASSERT_EQ(why, "") << "writer " << World::Get().Targets()[choice].code << ", shape "
                                   << shape << ", length " << length;
                ++cases;
            }
        }
    }
    // Most random records are refused; enough are written and logged.
    EXPECT_GT(g_reached.scripts, cases / 10) << cases << " cases";
    EXPECT_GT(g_reached.actions, cases / 10) << cases << " cases";
    std::printf("%llu cases, %llu scripts written, %llu actions logged\n",
                static_cast<unsigned long long>(cases),
                static_cast<unsigned long long>(g_reached.scripts),
                static_cast<unsigned long long>(g_reached.actions));
}

}  // namespace

#endif
