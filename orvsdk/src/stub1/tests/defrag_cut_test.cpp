// orv_disk defrag (act 519 in a step) of fragmented FAT32 and FAT16
// partitions that mkfs.fat made and mtools filled: each move's metadata
// goes down through a restart record, so that after a cut at any sampled
// write, the drive's cache kept or lost, the next start leaves the volume
// fsck.fat passes with every file as it was, and the defragmentation can
// run again to its end.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orv_disk_kit.h"

namespace {

using namespace orv_disk_kit;

class DefragCut : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mdel", "mmd", "mtype", "fsck.fat");
    }

    // A 64 MiB MBR disk whose FAT partition of `bits` holds files that
    // went in after every second small file was removed.
    std::string Make(int bits) {
        const std::string image = m_dir / "disk.img";
        const std::string img = Quote(image);
        Shell("rm -f " + img + "; truncate -s 64M " + img + "; printf 'label: dos\\n2048,40M," +
              (bits == 32 ? "c" : "6") + "\\n' | sfdisk -q " + img);
        m_part = Entries(image).at(0);
        const std::string at = img + "@@" + std::to_string(m_part.start * 512);
        Shell("mkfs.fat -F " + std::to_string(bits) + (bits == 32 ? " -s 1" : "") + " --offset " +
              std::to_string(m_part.start) + " " + img + " " + std::to_string(m_part.size / 2) +
              " >/dev/null; mmd -i " + at + " ::/d");
        m_files.clear();
        const std::string src = m_dir / "src";
        Shell("rm -rf " + Quote(src) + "; mkdir " + Quote(src));
        for (int i = 0; i < 24; ++i) {
            const std::string f = src + "/s" + std::to_string(i);
            Shell("head -c " + std::to_string(2000 + 900 * i) + " /dev/urandom > " + Quote(f) +
                  "; mcopy -i " + at + " " + Quote(f) + " ::/s" + std::to_string(i));
            if (i % 2 == 0) {
                Shell("mdel -i " + at + " ::/s" + std::to_string(i));
            } else {
                m_files["/s" + std::to_string(i)] = Sha(f);
            }
        }
        for (const char* name : {"big", "t1", "t2", "t3"}) {
            const std::string f = src + "/" + name;
            Shell("head -c " + std::string(name[0] == 'b' ? "200000" : "9000") +
                  " /dev/urandom > " + Quote(f) + "; mcopy -i " + at + " " + Quote(f) + " ::/d/" +
                  name);
            m_files[std::string("/d/") + name] = Sha(f);
        }
        return image;
    }

    void ExpectWhole(const std::string& image) {
        std::string out;
        EXPECT_EQ(FsckFat(image, m_part, m_dir / "part.img", &out), 0) << out;
        for (const auto& [path, sha] : m_files) {
            EXPECT_EQ(FatFileSha(image, m_part, path), sha) << path;
        }
    }

    TempDir m_dir;
    Entry m_part;
    std::map<std::string, std::string> m_files;
};

TEST_F(DefragCut, TheNextStartFinishesACutMove) {
    for (int bits : {32, 16}) {
        SCOPED_TRACE("FAT" + std::to_string(bits));
        const std::string image = Make(bits);
        const std::string clean = m_dir / "clean.img";
        Shell("cp --sparse=always " + Quote(image) + " " + Quote(clean));
        const int total = WritesOf({image}, "defrag 0 0");
        ASSERT_GT(total, 50);
        ExpectWhole(image);
        // Packed: run again, nothing is written.
        const std::string packed = Sha(image);
        EXPECT_EQ(Tool({image}, "defrag 0 0").status, 0);
        EXPECT_EQ(Sha(image), packed);

        for (const char* loss : {"", "SIMMAC_POWER_CUT_LOSES_UNFLUSHED=all "}) {
            for (int k = 1; k < total; k += total / 6) {
                SCOPED_TRACE(std::string(loss) + "cut after " + std::to_string(k) + " writes");
                Shell("cp --sparse=always " + Quote(clean) + " " + Quote(image));
                ToolRun r =
                    Tool({image}, "defrag 0 0", false,
                         std::string(loss) + "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
                EXPECT_EQ(r.status, 86) << r.output;
                // The next start.
                r = Tool({image}, "list");
                ASSERT_EQ(r.status, 0) << r.output;
                ExpectWhole(image);
                EXPECT_EQ(Label(image), "dos");
                if (*loss == '\0') {
                    r = Tool({image}, "defrag 0 0");
                    EXPECT_EQ(r.status, 0) << r.output;
                    ExpectWhole(image);
                }
            }
        }
    }
}

}  // namespace
