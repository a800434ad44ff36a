// orv_vdarc image: images made, written and read through the engine's local
// image block, against qemu-img (check, info, convert, compare, map) and
// vhdiinfo; differencing chains both ways; a write cut after each of its
// changes leaves an image qemu-img still finds sound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "stub1/testing/vd_archive_kit.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

const std::string kTool = ORV_VDARC_TOOL;
constexpr uint64_t kMiB = 1024 * 1024;

uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::vector<uint8_t> ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> b(size_t(length), 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        EXPECT_EQ(fseeko(f, off_t(offset), SEEK_SET), 0);
        EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size()) << path;
        std::fclose(f);
    }
    return b;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// qemu-img's name of a format word of the tool.
std::string QemuFormat(const std::string& format) {
    if (format == "vhd" || format == "vhd-fixed") {
        return "vpc";
    }
    return format;
}

uint64_t JsonNumber(const std::string& json, const std::string& key) {
    std::smatch m;
    if (std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9]+)"))) {
        return std::stoull(m[1]);
    }
    return 0;
}

class OrvVdarcImage : public ::testing::Test {
protected:
    int Vd(const std::string& args, std::string* out = nullptr) {
        std::string text;
        const int rc = RunShellStdout(Quote(kTool) + " " + args, &text);
        if (out != nullptr) {
            *out = text;
        }
        return rc;
    }
    std::string Here(const std::string& name) const { return m_dir / name; }
    // `bytes` random bytes in a new file.
    std::string Random(const std::string& name, uint64_t bytes) {
        const std::string path = Here(name);
        EXPECT_EQ(RunShell("head -c " + std::to_string(bytes) + " /dev/urandom > " + Quote(path)),
                  0);
        return path;
    }
    // The capacity in sectors the create printed; 0 on failure.
    uint64_t Create(const std::string& format, const std::string& path, const std::string& size) {
        std::string out;
        if (Vd("image create " + format + " " + Quote(path) + " " + size, &out) != 0) {
            ADD_FAILURE() << "create " << format << ": " << out;
            return 0;
        }
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("capacity ([0-9]+)"))) {
            ADD_FAILURE() << out;
            return 0;
        }
        return std::stoull(m[1]);
    }
    // The image's virtual size by qemu-img; 0 when it cannot tell.
    uint64_t QemuSize(const std::string& path, const std::string& format) {
        std::string out;
        if (RunShellStdout(
                "qemu-img info --output=json -f " + QemuFormat(format) + " " + Quote(path), &out) !=
            0) {
            return 0;
        }
        return JsonNumber(out, "virtual-size");
    }
    // Structure check: qemu-img check for the formats it checks, vhdiinfo
    // for VHD.
    void ExpectSound(const std::string& path, const std::string& format) {
        std::string out;
        if (QemuFormat(format) == "vpc") {
            EXPECT_EQ(RunShell("vhdiinfo " + Quote(path), &out), 0) << out;
            return;
        }
        EXPECT_EQ(RunShell("qemu-img check -f " + format + " " + Quote(path), &out), 0) << out;
        EXPECT_NE(out.find("No errors were found"), std::string::npos) << out;
    }
    // The raw sectors qemu-img gives of an image (and its chain).
    std::string QemuRaw(const std::string& path, const std::string& format,
                        const std::string& name) {
        const std::string raw = Here(name);
        std::string out;
        EXPECT_EQ(RunShell("qemu-img convert -f " + QemuFormat(format) + " -O raw " + Quote(path) +
                               " " + Quote(raw),
                           &out),
                  0)
            << out;
        return raw;
    }
    // `data` laid over a copy of `base` at `offset` (a file of `size` zeros
    // when base is empty).
    std::string Expected(const std::string& base, uint64_t size, const std::string& data,
                         uint64_t offset, const std::string& name) {
        const std::string path = Here(name);
        std::string cmd = base.empty() ? "truncate -s " + std::to_string(size) + " " + Quote(path)
                                       : "cp " + Quote(base) + " " + Quote(path);
        cmd += " && dd if=" + Quote(data) + " of=" + Quote(path) +
               " bs=512 seek=" + std::to_string(offset / 512) + " conv=notrunc status=none";
        EXPECT_EQ(RunShell(cmd), 0);
        return path;
    }
    // What orv_vdarc reads of the whole image, into a file.
    std::string ToolRaw(const std::string& path, uint64_t bytes, const std::string& name) {
        const std::string raw = Here(name);
        EXPECT_EQ(RunShell(Quote(kTool) + " image read " + Quote(path) + " 0 " +
                           std::to_string(bytes) + " > " + Quote(raw)),
                  0);
        return raw;
    }

    TempDir m_dir;
};

// Each format the tool makes: sound by the independent tools, the capacity
// the engine computed is what qemu-img sees, data written through the
// block is what qemu-img converts out, and sector 0 carries a disk
// signature of its own.
TEST_F(OrvVdarcImage, CreatedImagesAreSoundAndHoldTheirWrites) {
    ORV_REQUIRE_TOOL("qemu-img", "vhdiinfo");
    const std::string data = Random("data.bin", 3 * kMiB + 512);
    std::vector<std::string> signatures;
    for (const std::string format : {"vhd", "vhd-fixed", "vhdx", "vmdk"}) {
        SCOPED_TRACE(format);
        const std::string image = Here("a-" + format + ".img");
        const uint64_t capacity = Create(format, image, "64M");
        ASSERT_NE(capacity, 0u);
        EXPECT_GE(capacity, 64 * kMiB / 512 + 2048 + 34) << "room for a partition of 64 MiB";
        EXPECT_EQ(QemuSize(image, format), capacity * 512);
        ExpectSound(image, format);

        ASSERT_EQ(Vd("image write " + Quote(image) + " 1048576 " + Quote(data)), 0);
        ExpectSound(image, format);
        const std::string raw = QemuRaw(image, format, "a.raw");
        ASSERT_EQ(SizeOf(raw), capacity * 512);
        // Sector 0 is the new disk's, the rest zeros but the data.
        std::string head;
        ASSERT_EQ(RunShellStdout("dd if=" + Quote(raw) +
                                     " bs=1 skip=440 count=4 status=none | "
                                     "od -An -tx1 | tr -d ' \\n'",
                                 &head),
                  0);
        EXPECT_NE(head, "00000000") << "a disk signature";
        signatures.push_back(head);
        // Past sector 0: zeros but the data.
        const std::string expected = Expected("", capacity * 512, data, kMiB, "b.raw");
        EXPECT_EQ(RunShell("cmp -i 512 " + Quote(raw) + " " + Quote(expected)), 0);
        // orv_vdarc reads back what qemu-img sees.
        EXPECT_EQ(Sha256Of(ToolRaw(image, capacity * 512, "d.raw")), Sha256Of(raw));
    }
    for (size_t i = 0; i < signatures.size(); ++i) {
        for (size_t j = i + 1; j < signatures.size(); ++j) {
            EXPECT_NE(signatures[i], signatures[j]) << "signatures are drawn, not derived";
        }
    }
    // A vvhd image of the engine's own format holds its writes too.
    const std::string vvhd = Here("a.vvhd");
    ASSERT_NE(Create("vvhd", vvhd, "16M"), 0u);
    ASSERT_EQ(Vd("image write " + Quote(vvhd) + " 1048576 " + Quote(data)), 0);
    std::string back;
    ASSERT_EQ(RunShell(Quote(kTool) + " image read " + Quote(vvhd) + " 1048576 " +
                           std::to_string(SizeOf(data)) + " | cmp - " + Quote(data),
                       &back),
              0)
        << back;
}

// Bad requests are refused and write nothing.
TEST_F(OrvVdarcImage, RefusalsWriteNothing) {
    const std::string existing = Random("existing.img", kMiB);
    const std::string sha = Sha256Of(existing);
    std::string out;
    EXPECT_EQ(Vd("image create vhd " + Quote(existing) + " 8M", &out), 1) << out;
    EXPECT_EQ(Vd("image create qcow " + Quote(Here("x.img")) + " 8M", &out), 2) << out;
    EXPECT_EQ(Vd("image create vhd " + Quote(Here("x.img")) + " lots", &out), 2) << out;
    EXPECT_EQ(Vd("image diff " + Quote(Here("missing.vhd")) + " " + Quote(Here("x.vhd")), &out), 1)
        << out;
    EXPECT_EQ(Vd("image frobnicate", &out), 2) << out;
    EXPECT_EQ(Sha256Of(existing), sha);
    EXPECT_FALSE(Exists(Here("x.img")));
    EXPECT_FALSE(Exists(Here("x.vhd")));
    // A write past the end of an image changes nothing of it.
    const std::string image = Here("small.vhdx");
    ASSERT_NE(Create("vhdx", image, "8M"), 0u);
    const std::string before = Sha256Of(image);
    EXPECT_EQ(Vd("image write " + Quote(image) + " 1G " + Quote(existing), &out), 1) << out;
    EXPECT_EQ(Sha256Of(image), before);
}

// Differencing images made by the tool: qemu-img follows a VMDK chain to
// the parent and compares it with the expected sectors; VHD and VHDX
// children, which qemu-img does not follow, name their parent to vhdiinfo
// and read back through the chain.
TEST_F(OrvVdarcImage, DifferencingChains) {
    ORV_REQUIRE_TOOL("qemu-img", "vhdiinfo");
    const std::string base = Random("base.bin", 2 * kMiB);
    const std::string top = Random("top.bin", 300 * 1024);
    for (const std::string format : {"vmdk", "vhd", "vhdx"}) {
        SCOPED_TRACE(format);
        const std::string parent = Here("p." + format);
        const std::string child = Here("c." + format);
        const uint64_t capacity = Create(format, parent, "32M");
        ASSERT_NE(capacity, 0u);
        ASSERT_EQ(Vd("image write " + Quote(parent) + " 0 " + Quote(base)), 0);
        const std::string parentSha = Sha256Of(parent);
        std::string out;
        ASSERT_EQ(Vd("image diff " + Quote(parent) + " " + Quote(child), &out), 0) << out;
        ASSERT_EQ(Vd("image write " + Quote(child) + " 1536000 " + Quote(top), &out), 0) << out;
        EXPECT_EQ(Sha256Of(parent), parentSha) << "the parent is left alone";
        const std::string expected =
            Expected(QemuRaw(parent, format, "p.raw"), 0, top, 1536000, "x.raw");
        if (format == "vmdk") {
            ASSERT_EQ(RunShellStdout("qemu-img info --backing-chain " + Quote(child), &out), 0);
            EXPECT_NE(out.find("backing file: p.vmdk"), std::string::npos) << out;
            ExpectSound(child, format);
            EXPECT_EQ(
                RunShell("qemu-img compare -f raw -F vmdk " + Quote(expected) + " " + Quote(child),
                         &out),
                0)
                << out;
        } else if (format == "vhd") {
            ASSERT_EQ(RunShellStdout("vhdiinfo " + Quote(child), &out), 0) << out;
            EXPECT_NE(out.find("Differential"), std::string::npos) << out;
            EXPECT_NE(out.find("Parent filename\t\t: p.vhd"), std::string::npos) << out;
        }
        EXPECT_EQ(Sha256Of(ToolRaw(child, capacity * 512, "t.raw")), Sha256Of(expected));
    }
}

// Images qemu-img made read byte for byte as qemu-img converts them; a
// qemu-made VMDK chain too, and its allocation is the union qemu-img map
// shows.
TEST_F(OrvVdarcImage, QemuMadeImagesReadEqual) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    const std::string source = Here("source.raw");
    ASSERT_EQ(RunShell("truncate -s 24M " + Quote(source) + " && head -c 3M /dev/urandom | dd of=" +
                       Quote(source) + " bs=1M seek=5 conv=notrunc status=none"),
              0);
    for (const std::string format : {"vpc", "vhdx", "vmdk"}) {
        SCOPED_TRACE(format);
        const std::string image = Here("q." + format);
        std::string out;
        ASSERT_EQ(RunShell("qemu-img convert -f raw -O " + format +
                               (format == "vpc" ? " -o force_size=on" : std::string()) + " " +
                               Quote(source) + " " + Quote(image),
                           &out),
                  0)
            << out;
        const std::string raw = QemuRaw(image, format, "q.raw");
        EXPECT_EQ(Sha256Of(ToolRaw(image, SizeOf(raw), "t.raw")), Sha256Of(raw));
    }
    // base <- child, each with data of its own in overlapping places.
    const std::string base = Here("base.vmdk");
    const std::string child = Here("child.vmdk");
    std::string out;
    ASSERT_EQ(RunShell("qemu-img create -q -f vmdk " + Quote(base) +
                           " 16M && qemu-io -f vmdk -c "
                           "'write -P 0x11 1M 2M' -c 'write -P 0x22 9M 64k' " +
                           Quote(base) + " && qemu-img create -q -f vmdk -F vmdk -b " +
                           Quote(base) + " " + Quote(child) +
                           " && qemu-io -f vmdk -c 'write -P 0x33 2M 2M' -c 'write -P 0x44 12M "
                           "512k' " +
                           Quote(child),
                       &out),
              0)
        << out;
    const std::string raw = QemuRaw(child, "vmdk", "chain.raw");
    EXPECT_EQ(Sha256Of(ToolRaw(child, SizeOf(raw), "t.raw")), Sha256Of(raw));

    // The data runs (sectors) qemu-img map gives, neighbours merged.
    ASSERT_EQ(RunShellStdout("qemu-img map --output=json " + Quote(child), &out), 0);
    std::vector<std::pair<uint64_t, uint64_t>> qemu;
    const std::regex entry("\"start\": ([0-9]+), \"length\": ([0-9]+),[^}]*\"data\": (true|false)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[3] != "true") {
            continue;
        }
        const uint64_t start = std::stoull((*it)[1]) / 512;
        const uint64_t length = std::stoull((*it)[2]) / 512;
        if (!qemu.empty() && qemu.back().first + qemu.back().second == start) {
            qemu.back().second += length;
        } else {
            qemu.push_back({start, length});
        }
    }
    ASSERT_FALSE(qemu.empty()) << out;
    std::string ours;
    ASSERT_EQ(Vd("image map " + Quote(child), &ours), 0) << ours;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    const std::regex line("([0-9]+) ([0-9]+) data");
    for (auto it = std::sregex_iterator(ours.begin(), ours.end(), line);
         it != std::sregex_iterator(); ++it) {
        runs.push_back({std::stoull((*it)[1]), std::stoull((*it)[2])});
    }
    EXPECT_EQ(runs, qemu) << ours << out;
}

// A write cut after each of its file changes in turn: qemu-img still finds
// the image sound, it still opens, and the sectors away from the write
// keep their content.
TEST_F(OrvVdarcImage, WriteCutAfterEachChange) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string data = Random("data.bin", 2 * kMiB);
    const std::string early = Random("early.bin", 512 * 1024);
    for (const std::string format : {"vhdx", "vmdk"}) {
        SCOPED_TRACE(format);
        const std::string pristine = Here("pristine." + format);
        const uint64_t capacity = Create(format, pristine, "32M");
        ASSERT_NE(capacity, 0u);
        ASSERT_EQ(Vd("image write " + Quote(pristine) + " 0 " + Quote(early)), 0);
        const std::string before = QemuRaw(pristine, format, "before.raw");
        int finished = 0;
        for (int k = 1; k < 400 && finished == 0; ++k) {
            SCOPED_TRACE(k);
            const std::string image = Here("cut." + format);
            ASSERT_EQ(RunShell("cp " + Quote(pristine) + " " + Quote(image)), 0);
            std::string out;
            const int rc = Vd("--cut-after " + std::to_string(k) + " image write " + Quote(image) +
                                  " 8388608 " + Quote(data),
                              &out);
            ASSERT_TRUE(rc == 99 || rc == 0) << out;
            finished = rc == 0 ? k : 0;
            ExpectSound(image, format);
            const std::string after = ToolRaw(image, capacity * 512, "after.raw");
            // Everything before the written range is as it was.
            EXPECT_EQ(RunShell("cmp -n 8388608 " + Quote(before) + " " + Quote(after)), 0);
            EXPECT_EQ(RunShell("cmp -i " + std::to_string(8388608 + SizeOf(data)) + " " +
                               Quote(before) + " " + Quote(after)),
                      0);
            if (rc == 0) {
                EXPECT_EQ(Sha256Of(after),
                          Sha256Of(Expected(before, 0, data, 8388608, "expected.raw")));
            }
        }
        EXPECT_GT(finished, 1) << "the sweep reached a run that was not cut";
    }
}

// Making a child cut after each of its changes in turn leaves the parent
// as it was; once a run is not cut the child reads as the parent.
TEST_F(OrvVdarcImage, DiffCutAfterEachChange) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string data = Random("data.bin", kMiB);
    for (const std::string format : {"vmdk", "vhdx", "vhd"}) {
        SCOPED_TRACE(format);
        const std::string parent = Here("p." + format);
        const uint64_t capacity = Create(format, parent, "16M");
        ASSERT_NE(capacity, 0u);
        ASSERT_EQ(Vd("image write " + Quote(parent) + " 0 " + Quote(data)), 0);
        const std::string parentSha = Sha256Of(parent);
        const std::string parentRaw = ToolRaw(parent, capacity * 512, "p.raw");
        int finished = 0;
        // Every early change, then a stride: a VHDX child takes hundreds.
        for (int k = 1; k < 4000 && finished == 0; k += k < 24 ? 1 : 37) {
            SCOPED_TRACE(k);
            const std::string child = Here("c" + std::to_string(k) + "." + format);
            std::string out;
            const int rc = Vd("--cut-after " + std::to_string(k) + " image diff " + Quote(parent) +
                                  " " + Quote(child),
                              &out);
            ASSERT_TRUE(rc == 99 || rc == 0) << out;
            EXPECT_EQ(Sha256Of(parent), parentSha);
            if (rc != 0) {
                ASSERT_EQ(RunShell("rm -f " + Quote(child)), 0);
            } else {
                finished = k;
                EXPECT_EQ(Sha256Of(ToolRaw(child, capacity * 512, "c.raw")), Sha256Of(parentRaw));
            }
        }
        EXPECT_GT(finished, 1);
    }
}

// A differencing VHD over a disk archive and its partition archive: the
// link pair is written beside it, the child reads the archived sectors,
// its own writes hide them, and the archives stay as they were.
TEST_F(OrvVdarcImage, DifferencingImageOverASectorArchive) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "vhdiinfo");
    constexpr uint64_t kSectors = 16384;
    constexpr uint64_t kStart = 2048;
    constexpr uint64_t kSize = 8192;
    const std::string disk = Here("disk.img");
    const std::string part = Here("part.img");
    std::string out;
    ASSERT_EQ(
        RunShell("truncate -s " + std::to_string(kSectors * 512) + " " + Quote(disk) +
                     " && printf 'label: dos\\nstart=2048,size=8192,type=6\\n' | sfdisk -q " +
                     Quote(disk) + " && mkfs.fat -C -n ARCHIVED " + Quote(part) + " " +
                     std::to_string(kSize / 2) + " && dd if=" + Quote(part) + " of=" + Quote(disk) +
                     " bs=512 seek=" + std::to_string(kStart) + " conv=notrunc status=none",
                 &out),
        0)
        << out;
    const std::vector<uint8_t> volume = ReadRange(part, 0, kSize * 512);
    ASSERT_EQ(vdkit::WriteArchive(Here("p0.vbf"), vdkit::PartitionHeader(kStart, kSize, 6, 0x101),
                                  volume),
              0u);
    ASSERT_EQ(vdkit::WriteArchive(Here("disk.vbf"), vdkit::DiskHeader(kSectors, 0x200),
                                  ReadRange(disk, 0, 512), {"p0.vbf"}),
              0u);
    const std::string archiveSha = Sha256Of(Here("disk.vbf"));
    const std::string partSha = Sha256Of(Here("p0.vbf"));

    const std::string child = Here("child.vhd");
    ASSERT_EQ(Vd("image diff " + Quote(Here("disk.vbf")) + " " + Quote(child), &out), 0) << out;
    EXPECT_TRUE(Exists(child + ".ref"));
    EXPECT_TRUE(Exists(child + ".meta"));
    ASSERT_EQ(RunShellStdout("vhdiinfo " + Quote(child), &out), 0) << out;
    EXPECT_NE(out.find("Differential"), std::string::npos) << out;
    EXPECT_NE(out.find("child.vhd.ref"), std::string::npos) << out;

    // The child reads the disk the archives make (orv_arc vbf writes it
    // out; each open draws the disk signature anew), the archived
    // partition at its place in it.
    const std::string whole = ToolRaw(child, kSectors * 512, "whole.raw");
    ASSERT_EQ(RunShellStdout(Quote(ORV_ARC_TOOL) + std::string(" vbf ") + Quote(Here("disk.vbf")) +
                                 " " + Quote(Here("vbf.raw")),
                             &out),
              0)
        << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("part: p0.vbf ([0-9]+) ([0-9]+)"))) << out;
    const uint64_t placed = std::stoull(m[1]);
    EXPECT_EQ(std::stoull(m[2]), kSize);
    EXPECT_EQ(Sha256Of(whole, placed * 512, kSize * 512), Sha256Of(part));
    EXPECT_EQ(Sha256Of(whole, 0, 440), Sha256Of(Here("vbf.raw"), 0, 440));
    EXPECT_EQ(RunShell("cmp -i 444 " + Quote(whole) + " " + Quote(Here("vbf.raw"))), 0);
    // The child's writes hide the archive's sectors.
    const std::string patch = Random("patch.bin", 64 * 1024);
    ASSERT_EQ(Vd("image write " + Quote(child) + " " + std::to_string((placed + 100) * 512) + " " +
                     Quote(patch),
                 &out),
              0)
        << out;
    const std::string expected = Expected(whole, 0, patch, (placed + 100) * 512, "expected.raw");
    EXPECT_EQ(Sha256Of(ToolRaw(child, kSectors * 512, "after.raw")), Sha256Of(expected));
    EXPECT_EQ(Sha256Of(Here("disk.vbf")), archiveSha);
    EXPECT_EQ(Sha256Of(Here("p0.vbf")), partSha);
}

}  // namespace
