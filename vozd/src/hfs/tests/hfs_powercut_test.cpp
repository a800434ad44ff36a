// Power cuts while files are put and removed: the device stops writing
// after its k-th write (swept over k), or also loses every write since the
// last flush it completed. Our mount replays each image; then sleuthkit,
// libfshfs and 7-Zip accept it, every file finished before the last
// completed flush is intact, and what was in flight is either there (a
// prefix of its content) or not.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hfs_testkit.h"
#include "testing/tools.h"

namespace {

using hfs_test::CutDevice;
using hfs_test::Volume;
using plat::testing::TempDir;

enum class Act { kMkdir, kWrite, kAppend, kLink, kSymlink, kAttr, kRename, kRemove, kRmdir };

struct Action {
    Act act;
    std::string path;
    std::string data;  // content, appended bytes, link target, new path, attribute value
};

using Group = std::vector<Action>;
using Model = std::map<std::string, std::string>;  // path: content ("/" ends a folder)

// Repeatable content: the same size and seed give the same bytes, so the model and the volume can
// be compared without storing expected files. The unsigned arithmetic wraps by design.
std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 3;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bit 16 upwards.
        c = char(x >> 16);
    }
    return s;
}

// Four groups, each ended by a flush in RunWork. Later groups build on earlier ones: the link, the
// rename and the appends in the second need the files of the first.
std::vector<Group> PutWork() {
    std::vector<Group> g(4);
    // Folders come first, because the files added to this group are created inside them. The file
    // sizes run from 100 to 10000 bytes.
    g[0] = {{Act::kMkdir, "/a", ""}, {Act::kMkdir, "/a/b", ""}, {Act::kMkdir, "/c", ""}};
    for (int i = 0; i < 12; ++i) {
        g[0].push_back({Act::kWrite, "/a/f" + std::to_string(i), Bytes(100 + 900 * i, i)});
    }
    g[0].push_back({Act::kWrite, "/a/b/big", Bytes(300000, 99)});
    // The append takes /a/b/big from 300000 to 370000 bytes, so after a cut any length in between
    // is possible.
    g[1] = {
        {Act::kLink, "/a/f3", "/c/f3 link"},         {Act::kSymlink, "/c/to big", "../a/b/big"},
        {Act::kAttr, "/a/f4", std::string(72, 'i')}, {Act::kAttr, "/a/f5", std::string(73, 'f')},
        {Act::kRename, "/a/f6", "/c/f6 moved"},      {Act::kAppend, "/a/b/big", Bytes(70000, 98)}};
    for (int i = 0; i < 20; ++i) {
        g[2].push_back({Act::kWrite, "/c/n" + std::to_string(i), Bytes(3000 + 500 * i, 50 + i)});
    }
    g[3] = {{Act::kAppend, "/a/f1", Bytes(9000, 7)}, {Act::kWrite, "/c/last", Bytes(200000, 8)}};
    return g;
}

// Works on the tree that PutWork leaves, so its names must follow that list, including "/c/f6
// moved" and "/c/f3 link".
std::vector<Group> RemoveWork() {
    std::vector<Group> g(3);
    for (int i : {0, 2, 4, 8, 10}) {
        g[0].push_back({Act::kRemove, "/a/f" + std::to_string(i), ""});
    }
    g[0].push_back({Act::kRemove, "/c/f6 moved", ""});
    // /a/b/big has to go before /a/b, since the folder must be empty to be removed. /a/f3 goes
    // here while its other name stays until the last group and must keep the content.
    g[1] = {{Act::kRemove, "/a/f3", ""}, {Act::kRemove, "/a/b/big", ""}, {Act::kRmdir, "/a/b", ""}};
    for (int i = 0; i < 20; i += 3) {
        g[2].push_back({Act::kRemove, "/c/n" + std::to_string(i), ""});
    }
    g[2].push_back({Act::kRemove, "/c/f3 link", ""});
    return g;
}

// The model's counterpart of Run: the same action applied to a map. A new action has to be added
// to both, or the expected and the real trees drift apart.
void Apply(const Action& a, Model* m) {
    switch (a.act) {
        case Act::kMkdir:
            (*m)[a.path + "/"] = "";
            break;
        case Act::kWrite:
            (*m)[a.path] = a.data;
            break;
        case Act::kAppend:
            (*m)[a.path] += a.data;
            break;
        // The content is copied under the second name. That matches a shared file as long as no
        // action writes to either name after the link, which holds for both work lists.
        case Act::kLink:
            (*m)[a.data] = (*m)[a.path];
            break;
        // The prefix is the form in which Read reports a link, so targets are compared like file
        // contents.
        case Act::kSymlink:
            (*m)[a.path] = "->" + a.data;
            break;
        // Attributes are not part of the model. Setting one adds writes at which a cut can fall,
        // but its value is not compared afterwards.
        case Act::kAttr:
            break;
        case Act::kRename:
            (*m)[a.data] = (*m)[a.path];
            m->erase(a.path);
            break;
        case Act::kRemove:
            m->erase(a.path);
            break;
        case Act::kRmdir:
            m->erase(a.path + "/");
            break;
    }
}

api::Result Run(Volume& v, const Action& a) {
    VOZD::CVOZD& f = v.facade;
    const char* p = a.path.c_str();
    switch (a.act) {
        case Act::kMkdir:
            return f.MkDir(VOZD::kNameUtf8, p, nullptr);
        case Act::kWrite:
        case Act::kAppend: {
            VOZD::VOZDFileHandle* h = nullptr;
            api::Result r = f.Open(&h, VOZD::kNameUtf8, p, VOZD::kOpenCreate);
            if (r == api::kOk && a.act == Act::kAppend) {
                // Opening leaves the position to the caller, so an append moves to the end before
                // its first write.
                r = f.Seek(h, 0, VOZD::kSeekEnd);
            }
            // In pieces, so that a cut can fall between them.
            for (size_t at = 0; r == api::kOk && at < a.data.size(); at += 65536) {
                size_t done = 0;
                r = f.Write(&done, a.data.data() + at, std::min<size_t>(65536, a.data.size() - at),
                            h);
            }
            // The handle is closed even after a failed write. The first error wins, and the result
            // of Close counts when everything before it succeeded.
            if (h != nullptr) {
                const api::Result c = f.Close(h);
                r = r == api::kOk ? c : r;
            }
            return r;
        }
        case Act::kLink: {
            VOZD::VOZDFileHandle* h = nullptr;
            api::Result r = f.Open(&h, VOZD::kNameUtf8, p, 0);
            if (r != api::kOk) {
                return r;
            }
            VOZD::CDir* dir = nullptr;
            // "/c/f3 link" splits into "/c" and "f3 link". A path directly under the root leaves
            // an empty parent, which is opened as "/".
            const std::string parent = a.data.substr(0, a.data.rfind('/'));
            const std::string name = a.data.substr(a.data.rfind('/') + 1);
            r = f.OpenDir(VOZD::kNameUtf8, parent.empty() ? "/" : parent.c_str(), &dir);
            if (r == api::kOk) {
                // The open file's object goes in with no data, which asks for a second name for
                // that file. The symlink case makes the same call with a target and no object. The
                // handle stays open until Create is done, as the object comes from it.
                VOZD::CFSObject* object = h->file;
                r = dir->Create(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), 0120000, 0, 0,
                                nullptr, 0, &object);
                f.CloseDir(dir);
            }
            f.Close(h);
            return r;
        }
        case Act::kSymlink: {
            VOZD::CDir* dir = nullptr;
            const std::string parent = a.path.substr(0, a.path.rfind('/'));
            // There is no fallback to "/" here, so the path must lie below a folder, as "/c/to
            // big" does.
            const std::string name = a.path.substr(a.path.rfind('/') + 1);
            api::Result r = f.OpenDir(VOZD::kNameUtf8, parent.c_str(), &dir);
            if (r == api::kOk) {
                r = dir->Create(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), 0120755, 0, 0,
                                a.data.data(), uint32_t(a.data.size()), nullptr);
                f.CloseDir(dir);
            }
            return r;
        }
        case Act::kAttr: {
            VOZD::VOZDFileHandle* h = nullptr;
            api::Result r = f.Open(&h, VOZD::kNameUtf8, p, 0);
            if (r == api::kOk) {
                r = h->file->SetEa("value", 5, a.data.data(), uint32_t(a.data.size()), 0);
                f.Close(h);
            }
            return r;
        }
        case Act::kRename:
            return f.Rename(VOZD::kNameUtf8, p, a.data.c_str());
        case Act::kRemove:
            return f.Unlink(VOZD::kNameUtf8, p);
        case Act::kRmdir:
            return f.RmDir(VOZD::kNameUtf8, p);
    }
    return api::kErrInvalid;
}

// Runs the groups, each ended by a flush; the groups whose flush completed.
size_t RunWork(Volume& v, const std::vector<Group>& work) {
    // Also an index into Sweep's models: 2 means that groups 0 and 1 are on disk and group 2 may
    // be there in part.
    size_t done = 0;
    for (const Group& g : work) {
        for (const Action& a : g) {
            if (Run(v, a) != api::kOk) {
                return done;
            }
        }
        // A group counts once its flush has succeeded. If the flush fails, its actions still count
        // as in flight, even though each one returned success.
        if (v.facade.FlushAll() != api::kOk) {
            return done;
        }
        ++done;
    }
    return done;
}

// The volume as our reader sees it: paths with contents, links as "->".
api::Result Read(Volume& v, Model* out) {
    std::map<std::string, VOZD::FileInfo> listed;
    api::Result r = v.List(&listed);
    for (const auto& [path, info] : listed) {
        if (r != api::kOk) {
            break;
        }
        const std::string full = "/" + path;
        if (path.back() == '/') {
            // The private folders hold the volume's own data behind hard links, which no action
            // created, so they would show up as unknown paths.
            if (path.find("HFS+ Private") == std::string::npos) {
                (*out)[full] = "";
            }
            continue;
        }
        // The prefix also covers the journal's info block file, whose name starts the same way.
        if (path.rfind(".journal", 0) == 0 || path.find("HFS+ Private") != std::string::npos) {
            continue;
        }
        if ((info.attributes & VOZD::kAttrSymLink) != 0) {
            // The value "->?" stays if the link cannot be opened or read. It matches no target in
            // the model, so the failure surfaces in ExpectState.
            VOZD::VOZDFileHandle* h = nullptr;
            (*out)[full] = "->?";
            if (v.facade.Open(&h, VOZD::kNameUtf8, full.c_str(), 0) == api::kOk) {
                char target[512];
                uint32_t n = 0;
                if (h->file->ReadSymLink(target, sizeof(target), &n) == api::kOk) {
                    (*out)[full] = "->" + std::string(target, n);
                }
                v.facade.Close(h);
            }
            continue;
        }
        // Contents go straight into the map. An error ends the loop at its next step and is
        // returned, leaving the map incomplete.
        r = v.Read(full, &(*out)[full]);
    }
    return r;
}

class HfsPowerCut : public testing::Test {
protected:
    // Formatting happens once for the suite. Each test works on a copy of these 40 MiB, so the
    // shared image stays as formatted.
    static void SetUpTestSuite() {
        base_ = new std::vector<uint8_t>(hfs_test::FormattedImage(40 << 20, "--journal=1M"));
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
        ASSERT_FALSE(base_->empty()) << "vozdfs format failed";
    }

    // Cuts `work` at every `step`-th write over `start`, in both ways.
    void Sweep(const std::vector<uint8_t>& start, const std::vector<Group>& work,
               const Model& before) {
        // models[i] is the tree after i completed groups, with `before` at index 0, so the result
        // of RunWork selects the expected state directly.
        std::vector<Model> models{before};
        for (const Group& g : work) {
            Model m = models.back();
            for (const Action& a : g) {
                Apply(a, &m);
            }
            models.push_back(m);
        }
        // The writes of the whole run.
        int64_t total = 0;
        {
            std::vector<uint8_t> image = start;
            // A first run without a cut counts the writes, and doubles as a check that the whole
            // work succeeds on a healthy device.
            CutDevice dev(&image, INT64_MAX, false);
            Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            ASSERT_EQ(RunWork(v, work), work.size());
            v.facade.Dtor();
            // Read after the volume is shut down, so the writes of unmounting are part of the
            // range too.
            total = dev.writes;
        }
        ASSERT_GT(total, 20);
        // For 400 writes the step is 25 and k takes 1, 26 and so on up to 376, sixteen cuts for
        // each of the two ways.
        const int64_t step = std::max<int64_t>(1, total / 16);
        TempDir dir;
        for (bool drop : {false, true}) {
            for (int64_t k = 1; k < total; k += step) {
                SCOPED_TRACE(std::string(drop ? "unflushed writes lost" : "writes stop") +
                             ", cut after write " + std::to_string(k) + " of " +
                             std::to_string(total));
                // Each cut starts from a fresh copy, since the device writes into the image it is
                // given.
                std::vector<uint8_t> image = start;
                size_t completed = 0;
                {
                    CutDevice dev(&image, k, drop);
                    Volume v(&dev);
                    // An early cut can fall within the mount itself. Then completed stays 0 and
                    // the image must still match the starting state or the first group in flight.
                    if (v.Mount() == api::kOk) {
                        completed = RunWork(v, work);
                    }
                }
                Model seen;
                {
                    // The same image on a device that does not cut. The inner blocks matter: the
                    // volume and device of the cut run are gone before this mount.
                    CutDevice dev(&image, INT64_MAX, false);
                    Volume v(&dev);
                    ASSERT_EQ(v.Mount(), api::kOk);
                    // Must come before the MkDir below, or "/after the cut" would be in `seen` and
                    // be reported as unknown.
                    ASSERT_EQ(Read(v, &seen), api::kOk);
                    // The volume takes new files.
                    ASSERT_EQ(v.facade.MkDir(VOZD::kNameUtf8, "/after the cut", nullptr), api::kOk);
                    // Flushed so that the image handed to the other readers includes changes made
                    // after the replay.
                    ASSERT_EQ(v.facade.FlushAll(), api::kOk);
                }
                ExpectState(seen, models, completed);
                ASSERT_TRUE(hfs_test::WriteImage(image, dir / "cut.img"));
                ASSERT_EQ(hfs_test::ReadersRefuse(dir / "cut.img"), "");
            }
        }
    }

    // Finished before the last completed flush: exactly there. In flight:
    // absent, or a prefix of what it was becoming, or what it was.
    static void ExpectState(const Model& seen, const std::vector<Model>& models, size_t completed) {
        // Both indexes are clamped. With all 4 groups completed, `done` and `next` are the same
        // last model, so nothing counts as in flight and every path must match exactly.
        const Model& done = models[std::min(completed, models.size() - 1)];
        const Model& next = models[std::min(completed + 1, models.size() - 1)];
        for (const auto& [path, content] : done) {
            const auto it = seen.find(path);
            const auto n = next.find(path);
            const bool inFlight = n == next.end() || n->second != content;
            if (!inFlight) {
                ASSERT_NE(it, seen.end()) << path;
                // A plain comparison keeps gtest from printing hundreds of kilobytes of content.
                // The path and the size are enough to start from.
                EXPECT_TRUE(it->second == content) << path << " " << it->second.size();
            } else if (it != seen.end() && it->second != content) {
                // A file being removed or renamed away has no entry in `next`. It may be missing
                // or hold its old content, and anything else fails here.
                ASSERT_NE(n, next.end()) << path;
                // An append cut after one piece leaves /a/b/big at 365536 bytes, which must equal
                // the first 365536 of the 370000 expected. Content longer than expected fails as
                // well.
                EXPECT_EQ(n->second.compare(0, it->second.size(), it->second), 0) << path;
            }
        }
        for (const auto& [path, content] : seen) {
            if (done.count(path) != 0) {
                continue;
            }
            const auto n = next.find(path);
            // Catches files that return after their removal was flushed, as well as names nobody
            // created. An empty file passes below, since nothing is a prefix of everything.
            ASSERT_NE(n, next.end()) << "unknown " << path;
            EXPECT_EQ(n->second.compare(0, content.size(), content), 0) << path;
        }
    }

    static std::vector<uint8_t>* base_;
};

std::vector<uint8_t>* HfsPowerCut::base_ = nullptr;

TEST_F(HfsPowerCut, WhilePutting) {
    Sweep(*base_, PutWork(), Model{});
}

TEST_F(HfsPowerCut, WhileRemoving) {
    // A copy, so that the shared image stays empty for the other test.
    std::vector<uint8_t> filled = *base_;
    Model model;
    {
        // The block ends the volume before Sweep copies `filled`, so the sweep starts from an
        // image that no mounted volume is still using.
        CutDevice dev(&filled, INT64_MAX, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        const std::vector<Group> put = PutWork();
        ASSERT_EQ(RunWork(v, put), put.size());
        for (const Group& g : put) {
            for (const Action& a : g) {
                // The starting model comes from the same groups that were just written, so it
                // follows any change to PutWork.
                Apply(a, &model);
            }
        }
    }
    Sweep(filled, RemoveWork(), model);
}

}  // namespace
