// An input is a hardware adjustment configuration file, plain or
// enciphered. It is loaded for several Windows versions and ways of naming
// the devices: the result is success or "cannot read", a failure hands back
// no document and no actions, and a success lists actions of the five
// kinds numbered from 1 without gaps. The input is also taken as an `os`
// attribute.
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// mutates a seed configuration for a fixed budget from a fixed seed
// (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS change them).
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winfix/p2_actions.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>

#include "testing/tools.h"
#endif

namespace {

std::string g_path;

std::string CheckOne(const std::string& path, WINVER_FLAGS version, const char* deviceId,
                     const char* vendor, bool enciphered) {
    static const char* const kExtra[] = {"buslogic", "pichal", nullptr};
    _xmlDoc* doc = nullptr;
    PtrsList<_P2_ACTION> actions;
    const uint32_t r = P2_ParseXmlConfigFile(path.c_str(), nullptr, &doc, deviceId, &actions,
                                             &version, vendor, kExtra, enciphered);
    std::string why;
    if (r != 0) {
        if (r != 0x10063) {
            why = "unexpected result " + std::to_string(r);
        } else if (doc != nullptr || !actions.IsEmpty()) {
            why = "a failure handed back a document or actions";
        }
    } else {
        int32_t last = 0;
        for (const _P2_ACTION* a : actions) {
            if (a->kind < kP2FileCopy || a->kind > kP2DelReg) {
                why = "bad kind";
            } else if (a->configuration != last && a->configuration != last + 1) {
                why = "configuration numbers with a gap";
            } else if (a->deviceId == nullptr || a->osText == nullptr) {
                why = "action without its configuration's attributes";
            }
            last = a->configuration;
            // Every text must be readable.
            for (const char* t : {a->model, a->inputPath, a->operand1, a->operand2, a->operand3}) {
                if (t != nullptr) {
                    (void)strlen(t);
                }
            }
        }
        if (!actions.IsEmpty() && actions.Get(0)->configuration != 1) {
            why = "first configuration is not 1";
        }
    }
    actions.Clear();
    if (doc != nullptr) {
        xmlFreeDoc(doc);
    }
    return why;
}

std::string FuzzOne(const uint8_t* data, size_t size) {
    if (g_path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string name =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/p2fuzzXXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            return "no temporary file";
        }
        close(fd);
        g_path = name;
        // Gone when the process ends, also after a failed case.
        std::atexit([] { unlink(g_path.c_str()); });
    }
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) {
        return "cannot write the input";
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const WINVER_FLAGS versions[] = {5 | 1u << 24, 6 | 0x40000 | 2u << 24, 11 | 2u << 24, 0};
    for (WINVER_FLAGS v : versions) {
        for (const char* vendor : {"VMwareESX", ""}) {
            std::string why = CheckOne(g_path, v, nullptr, vendor, true);
            if (why.empty()) {
                why = CheckOne(g_path, v, "PCI\\VEN_104B", nullptr, false);
            }
            if (!why.empty()) {
                return why;
            }
        }
    }
    std::string os(reinterpret_cast<const char*>(data), size);
    os = os.c_str();
    for (WINVER_FLAGS v : versions) {
        (void)P2_IsOsMatching(os.c_str(), v, nullptr);
    }
    (void)getRegTypeByDescription(os.c_str());
    return {};
}

}  // namespace

#ifdef ORV_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string why = FuzzOne(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "p2 actions fuzz: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}

#else

namespace {

const char kSeed[] = R"(<?xml version="1.0"?>
<p2v>
  <inputfile path="/drivers"/>
  <VMwareESX><buslogic>PCI\VEN_104B</buslogic><DevID>DEV2</DevID></VMwareESX>
  <General><DevID>GEN</DevID></General>
  <configurations>
    <configuration DeviceID="pci\ven_104b" os="xp,2k3.64 w10+" model.name="m">
      <FileCopy source="%CABpath%\a.sys" target="%windir%\system32\" flags="0x10"/>
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\a" value="v" type="REG_DWORD" data="1"/>
      <FileCopy/>
    </configuration>
    <configuration DeviceID="DEV2" os=".64"><DelReg key="HKLM\SYSTEM\x" type="7" flags="2"/></configuration>
    <configuration DeviceID="GEN" os="xp-"><FileRename source="a" target="b" dir="%windir%\x"/>
      <configuration DeviceID="GEN" os="xp"><FileDelete source="%windir%\n"/></configuration>
    </configuration>
  </configurations>
</p2v>
)";

uint32_t EnvOr(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

TEST(P2ActionsFuzz, MutatedConfigurations) {
    const std::string seed = kSeed;
    ASSERT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), "");
    std::mt19937 rng(EnvOr("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvOr("ORV_FUZZ_ROUNDS", 400);
    const char* const kPieces[] = {"<",
                                   ">",
                                   "/>",
                                   "\"",
                                   "=",
                                   "<configuration ",
                                   "</configuration>",
                                   "<DevID>",
                                   "&amp;",
                                   "<!--",
                                   "]]>",
                                   ".",
                                   "+",
                                   "-",
                                   ","};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::string input = seed;
        for (int k = int(rng() % 4); k >= 0; --k) {
            const size_t at = rng() % input.size();
            switch (rng() % 4) {
                case 0:
                    input[at] = char(rng());
                    break;
                case 1:
                    input.insert(at, kPieces[rng() % std::size(kPieces)]);
                    break;
                case 2:
                    input.erase(at, rng() % 16);
                    break;
                default:
                    input.resize(at);
                    break;
            }
            if (input.empty()) {
                input = "<";
            }
        }
        const std::string why =
            FuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ASSERT_EQ(why, "") << "round " << i << "\n" << input;
    }
    if (!g_path.empty()) {
        unlink(g_path.c_str());
    }
}

}  // namespace

#endif
