// Power cuts through vozdfs over ReFS 3.x volumes of our formatter: each
// changing command (put, mkdir, mv of a file and of a folder across
// folders, rm of a file and of a tree, write, truncate down and up) is cut
// after its k-th device write until it runs to its end. After every cut the
// next mount works, the check finds nothing, the independent checker is
// clean, the files the command does not touch keep their SHA-256, and what
// the command touches is in its old state, its new one, or (for the
// commands of many steps) between.
//
// With 4 KiB clusters every k is cut; each command's sweep is split into
// shards by k modulo the shard count, one ctest entry each. With 64 KiB
// clusters the first writes and the last ones are cut one by one and the
// writes between with a stride, and each cut is followed by a further put:
// a file lands beside the tree and nothing else changes. A few commands
// are also swept through vozdfs's block cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/tests/fscut3_kit.h"

namespace {

using namespace fscut3_test;

// A command of a few files takes far fewer writes; past this the sweep
// itself has gone wrong.
constexpr int kMostWrites = 3000;
// The writes cut one by one at each end of a strided sweep.
constexpr int kEnds = 6;

// What a cut may leave of the entries a command touches.
enum class Rule {
    // The tree before the command or the tree after it, nothing else.
    kOldOrNew,
    // Each entry as it was before, as it is after, or absent where one of
    // the two lacks it; a file being put may be shorter than it ends (the
    // cut came while its data went out) but a file of its final size has
    // its final contents.
    kBetween,
    // Everything but the written file as before; the written file has its
    // old or its new size and each byte is the old or the new byte there.
    kWrittenBytes,
};

// One changing command: its words after the image (HOST stands for the
// host folder), its standard input, and what it must leave after it ends.
struct Step {
    const char* name;
    const char* command;
    std::vector<std::string> words;
    Rule rule;
    const char* present;  // a path the ended command leaves, or null
    const char* gone;     // a path the ended command removes, or null
};

// The text written by the write step: across the file's old end and over
// two 4 KiB clusters.
std::string WriteInput() {
    std::string s;
    for (int i = 0; s.size() < 6000; ++i) {
        s += "line " + std::to_string(i) + " appended across the old end\n";
    }
    return s;
}
constexpr uint64_t kWriteAt = 3;

const Step kSteps[] = {
    {"put", "put", {"HOST/new", "/d"}, Rule::kBetween, "/d/sub/m.bin", nullptr},
    {"mkdir", "mkdir", {"/x/m"}, Rule::kOldOrNew, "/x/m", nullptr},
    {"mv", "mv", {"/d/c.txt", "/x"}, Rule::kOldOrNew, "/x/c.txt", "/d/c.txt"},
    {"mv_dir", "mv", {"/d", "/x"}, Rule::kOldOrNew, "/x/d/q.bin", "/d"},
    {"rm", "rm", {"/r.bin"}, Rule::kOldOrNew, nullptr, "/r.bin"},
    {"rm_tree", "rm", {"/d"}, Rule::kBetween, nullptr, "/d/q.bin"},
    {"write", "write", {"/w.txt", std::to_string(kWriteAt)}, Rule::kWrittenBytes, nullptr, nullptr},
    {"truncate", "truncate", {"/t.bin", "20000"}, Rule::kOldOrNew, nullptr, nullptr},
    {"truncate_up", "truncate", {"/r.bin", "200000"}, Rule::kOldOrNew, nullptr, nullptr},
};

struct Sweep {
    const Step* step;
    uint32_t cluster;
    int shard;   // 1-based; k runs shard, shard + shards, ...
    int shards;  // 0: a strided sweep
    int stride;
    bool cache;  // through vozdfs's block cache (--cache)
};

std::string SweepName(const Sweep& s) {
    std::string name = std::string(s.step->name) + (s.cluster == 4096 ? "_4k" : "_64k");
    if (s.cache) {
        name += "_cache";
    }
    if (s.shards != 0) {
        name += "_" + std::to_string(s.shard) + "of" + std::to_string(s.shards);
    }
    return name;
}

std::vector<Sweep> Sweeps() {
    std::vector<Sweep> out;
    for (const Step& step : kSteps) {
        // About twenty cuts a shard; put writes the most.
        const int shards = std::string(step.name) == "put" ? 6 : 4;
        for (int shard = 1; shard <= shards; ++shard) {
            out.push_back({&step, 4096, shard, shards, 0, false});
        }
        out.push_back({&step, 65536, 0, 0, 8, false});
    }
    // Through the block cache the image sees far fewer writes, in the
    // order the cache writes its blocks back: every k of a few commands.
    for (const char* name : {"put", "mv_dir", "rm_tree", "write"}) {
        for (const Step& step : kSteps) {
            if (std::string(step.name) == name) {
                out.push_back({&step, 4096, 1, 2, 0, true});
                out.push_back({&step, 4096, 2, 2, 0, true});
            }
        }
    }
    return out;
}

// The volumes every sweep starts from, one per cluster size, made once per
// run: /keep (never changed by any step), /d with two files, /x empty, and
// files at the root for rm, write and truncate.
class Bases {
public:
    Bases() {
        host = dir / "host";
        const std::string h = Quote(host);
        const std::string script =
            "set -e; h=" + h + "; mkdir -p $h/tree/keep/deep $h/tree/d $h/tree/x $h/new/sub; " +
            "head -c 300000 /dev/urandom >$h/tree/keep/big.bin; " +
            "printf kept >$h/tree/keep/deep/k.txt; printf one >$h/tree/d/c.txt; " +
            "head -c 40000 /dev/zero | tr '\\0' q >$h/tree/d/q.bin; " +
            "head -c 70000 /dev/urandom >$h/tree/r.bin; printf short >$h/tree/w.txt; " +
            "head -c 50000 /dev/urandom >$h/tree/t.bin; printf new >$h/new/n.txt; " +
            "head -c 90000 /dev/urandom >$h/new/sub/m.bin; mkdir -p $h/after; " +
            "head -c 200000 /dev/urandom >$h/after/a.bin";
        std::string out;
        hostReady = RunShell(script + " 2>&1", &out) == 0;
        hostWords = out;
        input = dir / "input";
        hostReady = hostReady && plat::testing::WriteFile(input, WriteInput());
        after.kind = 'f';
        after.size = 200000;
        after.sha = plat::testing::Sha256Of(host + "/after/a.bin");
        hostReady = hostReady && !after.sha.empty();
    }

    // The base image of that cluster size, or empty (with the tools' words
    // in `why`) when it could not be made.
    std::string Base(uint32_t cluster, std::string* why) {
        auto it = m_bases.find(cluster);
        if (it != m_bases.end()) {
            return it->second;
        }
        const std::string image = dir / ("base" + std::to_string(cluster) + ".img");
        const std::string script = "{ " + Vozdfs() + " format " + Quote(image) +
                                   " 512M --refs3 --cluster " + std::to_string(cluster) + " && " +
                                   Vozdfs() + " put " + Quote(image) + " " + Quote(host + "/tree") +
                                   " /; }";
        if (RunShell(script + " 2>&1", why) != 0) {
            return std::string();
        }
        m_bases[cluster] = image;
        return image;
    }

    plat::testing::TempDir dir;
    std::string host;
    std::string input;
    bool hostReady = false;
    std::string hostWords;
    Entry after;  // what the further put adds as /a.bin

private:
    std::map<uint32_t, std::string> m_bases;
};

class Refs3FsCut : public ::testing::TestWithParam<Sweep> {
protected:
    static void SetUpTestSuite() { s_bases = new Bases(); }
    static void TearDownTestSuite() {
        delete s_bases;
        s_bases = nullptr;
    }
    static Bases* s_bases;
};
Bases* Refs3FsCut::s_bases = nullptr;

// A file's bytes through vozdfs cat.
bool CatFile(const std::string& image, const std::string& path, std::string* bytes) {
    return plat::testing::RunShellStdout(Vozdfs() + " cat " + Quote(image) + " " + Quote(path),
                                         bytes) == 0;
}

// The rule of the step holds between the trees before (old), after the
// ended command (final) and after the cut (now).
void ExpectRule(const Step& step, const std::string& image, const Tree& old, const Tree& final,
                const Tree& now, const std::string& oldBytes, const std::string& newBytes) {
    switch (step.rule) {
        case Rule::kOldOrNew:
            EXPECT_TRUE(now == old || now == final) << "after the cut:\n"
                                                    << Describe(now) << "before:\n"
                                                    << Describe(old) << "after the command:\n"
                                                    << Describe(final);
            return;
        case Rule::kBetween: {
            for (const auto& [path, e] : now) {
                const auto o = old.find(path);
                const auto n = final.find(path);
                const bool asOld = o != old.end() && o->second == e;
                const bool asNew = n != final.end() && n->second == e;
                // A file being put may still be short of its final size.
                const bool partial = o == old.end() && n != final.end() && e.kind == 'f' &&
                                     n->second.kind == 'f' && e.size < n->second.size;
                EXPECT_TRUE(asOld || asNew || partial) << path << " after the cut:\n"
                                                       << Describe(now) << "before:\n"
                                                       << Describe(old) << "after the command:\n"
                                                       << Describe(final);
            }
            // What both trees hold stays.
            for (const auto& [path, e] : old) {
                const auto n = final.find(path);
                if (n != final.end() && n->second == e) {
                    const auto w = now.find(path);
                    EXPECT_TRUE(w != now.end() && w->second == e) << path << " is lost";
                }
            }
            return;
        }
        case Rule::kWrittenBytes: {
            const std::string target = step.words[0];
            Tree others = now, oldOthers = old;
            others.erase(target);
            oldOthers.erase(target);
            EXPECT_EQ(Describe(others), Describe(oldOthers));
            std::string bytes;
            ASSERT_TRUE(CatFile(image, target, &bytes)) << bytes;
            EXPECT_TRUE(bytes.size() == oldBytes.size() || bytes.size() == newBytes.size())
                << bytes.size();
            for (size_t i = 0; i < bytes.size() && i < newBytes.size(); ++i) {
                const bool fits =
                    bytes[i] == newBytes[i] || (i < oldBytes.size() && bytes[i] == oldBytes[i]);
                if (!fits) {
                    ADD_FAILURE() << target << ": byte " << i << " is neither old nor new";
                    break;
                }
            }
            return;
        }
    }
}

TEST_P(Refs3FsCut, EveryCutLeavesASoundVolume) {
    if (!refs3_test::HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    ASSERT_TRUE(s_bases->hostReady) << s_bases->hostWords;
    const Sweep& sweep = GetParam();
    const Step& step = *sweep.step;
    std::string out;
    const std::string base = s_bases->Base(sweep.cluster, &out);
    ASSERT_FALSE(base.empty()) << out;

    std::string words;
    for (std::string w : step.words) {
        if (w.rfind("HOST", 0) == 0) {
            w = s_bases->host + w.substr(4);
        }
        words += " " + Quote(w);
    }
    const std::string input =
        step.rule == Rule::kWrittenBytes ? " <" + Quote(s_bases->input) : " </dev/null";
    const std::string image = s_bases->dir / (SweepName(sweep) + ".img");
    auto run = [&](int cutAfter, std::string* text) {
        if (RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image), text) != 0) {
            return -1;
        }
        std::string cut = cutAfter != 0 ? " --cut-after " + std::to_string(cutAfter) : "";
        if (sweep.cache) {
            cut += " --cache";
        }
        return RunShell(
            Vozdfs() + " " + step.command + cut + " " + Quote(image) + words + input + " 2>&1",
            text);
    };

    // The trees before and after the whole command.
    Tree old, final;
    ASSERT_TRUE(ReadTree(base, &old, &out)) << out;
    ASSERT_EQ(run(0, &out), 0) << out;
    ASSERT_TRUE(ReadTree(image, &final, &out)) << out;
    ASSERT_NE(Describe(old), Describe(final)) << "the command changed nothing";
    if (step.present != nullptr) {
        EXPECT_EQ(final.count(step.present), 1u) << Describe(final);
    }
    if (step.gone != nullptr) {
        EXPECT_EQ(final.count(step.gone), 0u) << Describe(final);
    }
    std::string oldBytes, newBytes;
    if (step.rule == Rule::kWrittenBytes) {
        ASSERT_TRUE(CatFile(base, step.words[0], &oldBytes)) << oldBytes;
        ASSERT_TRUE(CatFile(image, step.words[0], &newBytes)) << newBytes;
        std::string expected = oldBytes;
        const std::string in = WriteInput();
        expected.resize(std::max<size_t>(expected.size(), kWriteAt + in.size()), '\0');
        expected.replace(kWriteAt, in.size(), in);
        ASSERT_EQ(newBytes, expected);
    }
    ExpectChecksClean(image, sweep.cluster);
    ASSERT_FALSE(::testing::Test::HasFailure());

    // One cut: the volume is sound and the rule holds; false once the
    // command ran to its end before its k-th write.
    auto cutAt = [&](int k) {
        SCOPED_TRACE(std::string(step.name) + " cut after write " + std::to_string(k));
        const int status = run(k, &out);
        const bool cut = status == kCutExit;
        if (!cut) {
            EXPECT_EQ(status, 0) << out;
        }
        ExpectChecksClean(image, sweep.cluster);
        Tree now;
        EXPECT_TRUE(ReadTree(image, &now, &out)) << "the next mount:\n" << out;
        ExpectRule(step, image, old, final, now, oldBytes, newBytes);
        if (!cut) {
            EXPECT_EQ(Describe(now), Describe(final)) << "the command ended otherwise";
        }
        if (sweep.shards == 0 && !::testing::Test::HasFailure()) {
            // A further change on the volume the cut left.
            EXPECT_EQ(RunShell(Vozdfs() + " put " + Quote(image) + " " +
                                   Quote(s_bases->host + "/after") + " / 2>&1",
                               &out),
                      0)
                << "a put after the cut:\n"
                << out;
            ExpectChecksClean(image, sweep.cluster);
            Tree later;
            EXPECT_TRUE(ReadTree(image, &later, &out)) << out;
            now["/a.bin"] = s_bases->after;
            EXPECT_EQ(Describe(later), Describe(now)) << "a put after the cut";
        }
        return cut;
    };

    int cuts = 0;
    int end = 0;  // the first k the command did not reach
    if (sweep.shards != 0) {
        for (int k = sweep.shard; k <= kMostWrites; k += sweep.shards) {
            if (!cutAt(k)) {
                end = k;
                break;
            }
            ++cuts;
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
    } else {
        int last = 0;  // the last k cut going up
        for (int k = 1; k <= kMostWrites; k += k < kEnds ? 1 : sweep.stride) {
            if (!cutAt(k)) {
                end = k;
                break;
            }
            ++cuts;
            last = k;
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        // Every one of the last writes the stride stepped over, up to the
        // command's true end.
        for (int k = std::max(last + 1, end - kEnds); end != 0 && k < end; ++k) {
            if (!cutAt(k)) {
                end = k;
                break;
            }
            ++cuts;
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
    }
    if (!::testing::Test::HasFailure()) {
        EXPECT_NE(end, 0) << "the command did not end within " << kMostWrites << " writes";
        if (sweep.shard <= 1) {
            EXPECT_GT(end, 1) << "the command wrote nothing";
        }
    }
    std::cout << SweepName(sweep) << ": " << cuts << " cuts, the command ends before write " << end
              << "\n";
    std::remove(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(Steps, Refs3FsCut, ::testing::ValuesIn(Sweeps()),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                             return SweepName(info.param);
                         });

}  // namespace
