// Database files from the fuzzer: the input is either a whole file or an
// edit spliced into a small valid database, so that most inputs reach deep
// into the record readers. The reader must answer 0, 0x10060 or 0x10063 and
// never crash; a file it accepts is then queried through every act's query
// with fixed records, which must stay inside those records.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of inputs from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stub1/p2v/p2v_db.h"
#include "stub1/p2v/p2v_xml.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

const char kBase[] = R"(<?xml version="1.0"?>
<P2vParameters>
<P2vOses><P2vOs Id="VIRTUAL_MACHINE_OS_WIN7"><minMemory>512</minMemory><recMemory>1024</recMemory><maxMemory>8192</maxMemory></P2vOs></P2vOses>
<VirtualDisksTemplates><VirtualDisksTemplate Id="VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK"><VendorId>VIRTUAL_DRIVE_VENDOR_VMDK</VendorId><MinimalSize>1</MinimalSize><MaximalSize>0x100000</MaximalSize><WizzardOptions><Option>P2V_FLAG_FLAT</Option></WizzardOptions><Attributes><Attribute>VIRTUAL_DRIVE_ATTRIB_FLAT</Attribute></Attributes><Extention>.vmdk</Extention><IntermediaryAttributes/></VirtualDisksTemplate></VirtualDisksTemplates>
<Hypervisors><Hypervisor HypervisorId="VIRTUAL_MACHINE_TARGET_VBOX"><WizzardTargets><WizzardTarget>VIRTUAL_MACHINE_TARGETS_CREATEVD</WizzardTarget></WizzardTargets><Versions><Version><LogName>V</LogName><VmConfigFormats><Format>VIRTUAL_MACHINE_VMX</Format></VmConfigFormats><RecomendedVmConfigFormat>VIRTUAL_MACHINE_VMX</RecomendedVmConfigFormat><OSes><OsDevices OsId="VIRTUAL_MACHINE_OS_WIN7"><Device Type="VIRTUAL_MACHINE_DEVICE_PROCESSOR" MaximalQuantity="2"><DeviceSubtype Default="true">VIRTUAL_MACHINE_DEVICE_PROCESSOR_APICHALMP</DeviceSubtype></Device><Device Type="VIRTUAL_MACHINE_DEVICE_MEMORY"/><Device Type="VIRTUAL_MACHINE_DEVICE_SCSI" Default="true"><DeviceSubtype Supported="false">VIRTUAL_MACHINE_DEVICE_SCSI_LSILOGIC</DeviceSubtype></Device></OsDevices></OSes><VirtualMachineFlags/><NetworkTypes/><DiskTemplate1>VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK</DiskTemplate1><DiskTemplate2>VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK</DiskTemplate2></Version></Versions></Hypervisor></Hypervisors>
</P2vParameters>
)";

// The file every input is written to, one per process.
const std::string& InputPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string p =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/p2v_fuzz_XXXXXX";
        std::vector<char> name(p.begin(), p.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            close(fd);
        }
        return std::string(name.data());
    }();
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(InputPath().c_str()); });
    (void)removal;
    return path;
}

// Mode byte even: the rest is the file. Odd: two bytes of offset and one
// of length choose what of the base the rest replaces.
std::string FileOf(const uint8_t* data, size_t size) {
    if (size == 0 || (data[0] & 1) == 0) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    std::string base(kBase);
    if (size < 4) {
        return base;
    }
    const size_t at = (size_t(data[1]) << 8 | data[2]) % base.size();
    const size_t cut = std::min<size_t>(data[3], base.size() - at);
    base.replace(at, cut, reinterpret_cast<const char*>(data + 4), size - 4);
    return base;
}

void Query(VrdP2VDB* db) {
    std::vector<uint8_t> r(512, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&r[off], &v, 4); };
    const uint32_t targets[] = {1, 128, 2};
    for (uint32_t target : targets) {
        for (uint32_t version = 0; version < 2; ++version) {
            std::fill(r.begin(), r.end(), 0);
            put(0, 15);
            db->GetTargets(r.data());
            db->GetOses();
            put(0, 0x400);
            db->GetOSInfo(r.data());
            put(0, target);
            put(4, 0x400);
            db->GetTargetInfo(r.data());
            put(4, version);
            put(8, 0x400);
            db->GetTargetVersionInfo(r.data());
            for (uint32_t device : {1u, 2u, 4u, 8u, 16u, 32u}) {
                put(8, 1);
                put(12, device);
                put(16, device == 2 ? 0x1 : 0x400);
                db->GetDeviceInfo(r.data());
            }
            put(0, 2);
            db->GetVirtualDriveCreateParams(r.data());
            // An adjustment record that holds its machine.
            std::fill(r.begin(), r.end(), 0);
            put(0, target);
            put(4, version);
            put(12, 64);
            put(64 + 4, 0x400);
            put(64 + 12, 3);
            const uint32_t types[] = {1, 8, 2};
            for (size_t i = 0; i < 3; ++i) {
                put(96 + 44 * i, types[i]);
                put(96 + 44 * i + 4, 2);
                put(96 + 44 * i + 12, 2);
            }
            if (P2V_CheckVmAdjustRecord(r.data(), 96 + 3 * 44) == 0) {
                db->GetVmAdjustInfo(r.data());
            }
            std::fill(r.begin(), r.end(), 0);
            put(0, target);
            put(4, version);
            put(8, 1);
            const char* dir = "/nonexistent-p2v-fuzz/";
            const char* name = "disk";
            std::memcpy(&r[177], &dir, 8);
            std::memcpy(&r[185], &name, 8);
            if (db->GetDriveLocation(r.data()) == 0) {
                char* path = nullptr;
                std::memcpy(&path, &r[193], 8);
                if (path == nullptr || std::strncmp(path, dir, std::strlen(dir)) != 0) {
                    std::abort();  // the path must be built in the folder given
                }
            }
            db->FreeDriveLocation(r.data());
        }
    }
}

void RunOne(const uint8_t* data, size_t size) {
    static const bool silenced = [] {
        // The lines of a million inputs are of no use.
        P2vDbLoggerPlaceholder::GetInstance()->AttachCustumLog(nullptr);
        return true;
    }();
    (void)silenced;
    const std::string text = FileOf(data, size);
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    P2vParameters_xml_t params;
    const uint32_t r = ReadXmlConfig(InputPath().c_str(), &params);
    if (r != 0 && r != 0x10060 && r != 0x10063) {
        std::abort();
    }
    if (r == 0) {
        VrdP2VDB* db = CreateP2vDbOverXml(InputPath().c_str(), nullptr);
        if (db != nullptr) {
            Query(db);
            db->Destroy();
        }
    }
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Splices of random bytes and of the schema's own words into the base.
TEST(P2vXmlFuzz, FixedBudget) {
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 3000);
    static const char* const kWords[] = {"<",
                                         ">",
                                         "/>",
                                         "</Device>",
                                         "<Device Type=\"VIRTUAL_MACHINE_DEVICE_IDE\">",
                                         "<DeviceSubtype>",
                                         "VIRTUAL_MACHINE_DEVICE_IDE_PIIX4",
                                         "Default=\"true\"",
                                         "&x;",
                                         "<!--",
                                         "-->",
                                         "<![CDATA[",
                                         "]]>",
                                         "0x",
                                         "-",
                                         "9999999999999999999",
                                         " ",
                                         "\n",
                                         "<Versions/>",
                                         "<OSes/>",
                                         "<P2vParameters>",
                                         "\xC3\xA9",
                                         "\xFF"};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> in = {uint8_t(rng() | 1), uint8_t(rng()), uint8_t(rng()),
                                   uint8_t(rng() % 24)};
        const uint32_t parts = rng() % 4;
        for (uint32_t p = 0; p < parts; ++p) {
            if (rng() % 3 == 0) {
                const uint32_t n = rng() % 8;
                for (uint32_t k = 0; k < n; ++k) {
                    in.push_back(uint8_t(rng()));
                }
            } else {
                const char* w = kWords[rng() % std::size(kWords)];
                in.insert(in.end(), w, w + std::strlen(w));
            }
        }
        if (i % 50 == 0) {
            in[0] &= 0xFE;  // now and then a whole file of that text
        }
        RunOne(in.data(), in.size());
    }
    // The base itself is a database.
    const uint8_t unchanged[] = {1, 0, 0, 0};
    RunOne(unchanged, sizeof unchanged);
    P2vParameters_xml_t p;
    EXPECT_EQ(ReadXmlConfig(InputPath().c_str(), &p), 0u);
    EXPECT_EQ(p.hypervisors.GetCount(), 1u);
    unlink(InputPath().c_str());
}

}  // namespace
#endif
