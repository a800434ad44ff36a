// Links: the relative path forms, the items a link file holds, links moved
// with their archive, files that are no links, and link writes cut short.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vbfrwb/src/tests/vbf_kit.h"
#include "vbfrwb/src/vbfhdr.h"
#include "vbfrwb/src/vbflnk.h"

namespace {

using plat::testing::TempDir;
using vbftest::Cut;
using vbftest::CutFileIo;
using vbftest::Log;

std::string Rel(const char* full, const char* link) {
    const size_t n = VBF::fullpath2rel(full, link, nullptr, 0);
    std::string out(n, '?');
    EXPECT_EQ(VBF::fullpath2rel(full, link, out.data(), n), n);
    return out;
}

// "<none>" when the path does not resolve.
std::string Full(const char* stored, const char* link) {
    const size_t n = VBF::relpath2full(stored, link, nullptr, 0);
    if (n == 0) {
        return "<none>";
    }
    std::string out(n, '?');
    EXPECT_EQ(VBF::relpath2full(stored, link, out.data(), n), n);
    return out;
}

TEST(VbfLinkPaths, RelativeForms) {
    struct Case {
        const char* full;
        const char* link;
        const char* rel;
    };
    const Case cases[] = {
        {"/data/arc/img1", "/data/links/img1", "../arc/img1"},
        {"/data/links/img1", "/data/links/img1", "img1"},
        {"/data/links/sub/a.vbf", "/data/links/l.lnk", "sub/a.vbf"},
        {"/x/a.vbf", "/data/links/deep/l.lnk", "../../../x/a.vbf"},
        {"/data/links", "/data/links/l.lnk", "../links"},
        {"C:\\arc\\a.vbf", "C:\\links\\l.lnk", "../arc/a.vbf"},
        {"C:/arc\\a.vbf", "C:\\arc/l.lnk", "a.vbf"},
        // Another drive or a network root stays as it is.
        {"D:\\arc\\a.vbf", "C:\\links\\l.lnk", "D:\\arc\\a.vbf"},
        {"\\\\server\\share\\a.vbf", "/data/l.lnk", "\\\\server\\share\\a.vbf"},
        {"smb://host/a.vbf", "/data/l.lnk", "smb://host/a.vbf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rel(c.full, c.link), c.rel) << c.full << " against " << c.link;
    }
    EXPECT_EQ(VBF::fullpath2rel(nullptr, "/a", nullptr, 0), 0u);
    EXPECT_EQ(VBF::fullpath2rel("/a", "/b", nullptr, 5), 0u);
    // A short output takes what fits, without a NUL.
    char small[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(VBF::fullpath2rel("/data/arc/img1", "/data/links/img1", small, 3), 3u);
    EXPECT_EQ(std::string(small, 4), "../#");
}

TEST(VbfLinkPaths, StoredPathsResolveInsideWhatTheLinkNames) {
    struct Case {
        const char* stored;
        const char* link;
        const char* full;
    };
    const Case cases[] = {
        {"../arc/img1", "/data/links/img1", "/data/arc/img1"},
        {"./img1", "/data/links/img1", "/data/links/img1"},
        {"img1", "/data/links/img1", "/data/links/img1"},
        {"./.././arc\\a.vbf", "/data/links/l.lnk", "/data/arc/a.vbf"},
        {"../../x", "/data/links/l.lnk", "/x"},
        {"D:\\arc\\a.vbf", "C:\\links\\l.lnk", "D:\\arc\\a.vbf"},
        {"arc/a.vbf", "links/l.lnk", "links/arc/a.vbf"},
        {"../a.vbf", "links/l.lnk", "a.vbf"},
        // Above the root of the link's path, or climbing back out after
        // the leading run: not resolved.
        {"../../../x", "/data/links/l.lnk", "<none>"},
        {"a/../../x", "/data/links/l.lnk", "<none>"},
        {"a/..", "/data/links/l.lnk", "<none>"},
        {"../", "/data/links/l.lnk", "<none>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Full(c.stored, c.link), c.full) << c.stored << " against " << c.link;
    }
    // What fullpath2rel makes, relpath2full brings back.
    for (const char* full : {"/data/arc/img1", "/data/links/x/y.vbf", "/z.vbf"}) {
        const std::string rel = Rel(full, "/data/links/l.lnk");
        EXPECT_EQ(Full(rel.c_str(), "/data/links/l.lnk"), full);
    }
}

class VbfLinkTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(m_mem.InUse(), 0u) << "memory left behind"; }

    std::string Path(const std::string& name) { return m_tmp / name; }

    struct Item {
        uint32_t tag;
        std::string data;
        bool operator==(const Item&) const = default;
    };
    std::vector<Item> Items(const std::string& path) {
        std::vector<Item> out;
        api::IFile* f = nullptr;
        EXPECT_EQ(m_io.OpenCreate(path.c_str(), "", 0x504, &f), 0u);
        if (f == nullptr) {
            return out;
        }
        VBF::VrdDataFile df(m_mem.get(), &m_log, &m_io);
        EXPECT_EQ(df.Open(f), 0u);
        for (uint32_t i = 0; df.GetList() != nullptr && i < df.GetList()->GetNumberOfItems(); ++i) {
            uint32_t tag = 0;
            uint32_t n = 0;
            const void* d = nullptr;
            df.GetList()->Get(i, &tag, &n, &d);
            out.push_back({tag, std::string(static_cast<const char*>(d), n)});
        }
        f->Close();
        return out;
    }

    void WriteItems(const std::string& path, const std::vector<Item>& items) {
        api::IFile* f = nullptr;
        ASSERT_EQ(m_io.OpenCreate(path.c_str(), "", 0x301, &f), 0u);
        VBF::VrdDataFile df(m_mem.get(), &m_log, &m_io);
        ASSERT_EQ(df.Init(), 0u);
        for (const Item& i : items) {
            ASSERT_EQ(df.GetList()->Add(i.tag, uint32_t(i.data.size()), i.data.data()), 0u);
        }
        ASSERT_EQ(df.Save(f), 0u);
        f->Close();
    }

    // Opens the link: the code, and the two paths ("<null>" for none).
    uint32_t Open(const std::string& link, std::string* arc, std::string* exp) {
        VBF::VbfLink* l = nullptr;
        const uint32_t rc = VBF::OpenVbfLink(m_mem.get(), &m_log, &m_io, link.c_str(), &l);
        if (rc != 0) {
            EXPECT_EQ(l, nullptr);
            return rc;
        }
        *arc = l->GetArcPath() != nullptr ? l->GetArcPath() : "<null>";
        *exp = l->GetExportPath() != nullptr ? l->GetExportPath() : "<null>";
        l->Destroy();
        return 0;
    }

    TempDir m_tmp;
    vbftest::Memory m_mem;
    Log m_log;
    CutFileIo m_io;
};

std::string Text(const std::string& s) {
    return s + std::string(1, '\0');
}
std::string Zeros(size_t n) {
    return std::string(n, '\0');
}

TEST_F(VbfLinkTest, LinkItemsAsStored) {
    const std::string link = Path("links/l.lnk");
    const std::string arc = Path("arc/a.vbf");
    const std::string tmpl = Path("arc/a.tpl");
    ASSERT_EQ(::mkdir(Path("links").c_str(), 0755), 0);
    ASSERT_EQ(VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, link.c_str(), nullptr, arc.c_str()),
              0u);
    EXPECT_EQ(Items(link),
              (std::vector<Item>{{3, Zeros(4) + Text(arc) + Zeros(4)}, {1, Text("../arc/a.vbf")}}));
    std::string a;
    std::string e;
    ASSERT_EQ(Open(link, &a, &e), 0u);
    EXPECT_EQ(a, arc);
    EXPECT_EQ(e, "<null>");

    ASSERT_EQ(
        VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, link.c_str(), tmpl.c_str(), arc.c_str()),
        0u);
    EXPECT_EQ(Items(link), (std::vector<Item>{{3, Zeros(4) + Text(arc) + Zeros(4)},
                                              {1, Text("../arc/a.vbf")},
                                              {4, Text(tmpl) + Zeros(4)},
                                              {2, Text("../arc/a.tpl")}}));
    ASSERT_EQ(Open(link, &a, &e), 0u);
    EXPECT_EQ(a, arc);
    EXPECT_EQ(e, tmpl);
    struct stat st;
    EXPECT_NE(::stat((link + ".part").c_str(), &st), 0) << "no temporary file is left";
}

// A link moved with its archive and template finds them through the paths
// relative to its folder; while the recorded ones exist they win.
TEST_F(VbfLinkTest, LinkMovedWithItsArchiveOpensThroughTheRelativePaths) {
    ASSERT_EQ(::mkdir(Path("set").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("set/arc").c_str(), 0755), 0);
    ASSERT_TRUE(plat::testing::WriteFile(Path("set/arc/a.vbf"), "archive"));
    ASSERT_TRUE(plat::testing::WriteFile(Path("set/arc/a.tpl"), "template"));
    const std::string link = Path("set/l.lnk");
    ASSERT_EQ(VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, link.c_str(),
                                 Path("set/arc/a.tpl").c_str(), Path("set/arc/a.vbf").c_str()),
              0u);
    std::string a;
    std::string e;
    ASSERT_EQ(Open(link, &a, &e), 0u);
    EXPECT_EQ(a, Path("set/arc/a.vbf"));

    ASSERT_EQ(::rename(Path("set").c_str(), Path("moved").c_str()), 0);
    ASSERT_EQ(Open(Path("moved/l.lnk"), &a, &e), 0u);
    EXPECT_EQ(a, Path("moved/arc/a.vbf"));
    EXPECT_EQ(e, Path("moved/arc/a.tpl"));

    // Neither place holds the archive: the recorded path is what is left.
    ASSERT_EQ(::unlink(Path("moved/arc/a.vbf").c_str()), 0);
    ASSERT_EQ(Open(Path("moved/l.lnk"), &a, &e), 0u);
    EXPECT_EQ(a, Path("set/arc/a.vbf"));
}

TEST_F(VbfLinkTest, FilesThatAreNoLinks) {
    std::string a;
    std::string e;
    // An archive (or any file) without a list footer: no log line, so that
    // the caller quietly takes it for an archive.
    ASSERT_TRUE(plat::testing::WriteFile(Path("a.vbf"), "VImg" + std::string(3000, 'x')));
    ASSERT_TRUE(plat::testing::WriteFile(Path("short"), std::string(100, '\0')));
    for (const char* name : {"a.vbf", "short"}) {
        m_log.errors.clear();
        EXPECT_EQ(Open(Path(name), &a, &e), 0x210B8u) << name;
        EXPECT_TRUE(m_log.errors.empty()) << name;
    }
    // A list without a location, an empty list.
    WriteItems(Path("empty"), {});
    EXPECT_EQ(Open(Path("empty"), &a, &e), 0x210B8u);
    WriteItems(Path("other"), {{9, "x"}, {4, Text("/t")}});
    EXPECT_EQ(Open(Path("other"), &a, &e), 0x210B8u);
    // A text that does not end inside its item.
    WriteItems(Path("open-text"), {{3, Zeros(4) + "/no/nul"}});
    EXPECT_EQ(Open(Path("open-text"), &a, &e), 0x20022u);
    // A missing file: the file service's code.
    EXPECT_NE(Open(Path("missing"), &a, &e), 0u);

    EXPECT_EQ(VBF::OpenVbfLink(m_mem.get(), nullptr, &m_io, "x", nullptr), 0x210A6u);
    EXPECT_EQ(VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, nullptr, nullptr, "/a"), 0x210A6u);
    EXPECT_EQ(
        VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, Path("n.lnk").c_str(), nullptr, nullptr),
        0x210A6u);
    struct stat st;
    EXPECT_NE(::stat(Path("n.lnk").c_str(), &st), 0) << "a refused link leaves no file";
}

TEST_F(VbfLinkTest, RelativeOnlyAndEscapingLinks) {
    ASSERT_TRUE(plat::testing::WriteFile(Path("a.vbf"), "archive"));
    std::string a;
    std::string e;
    WriteItems(Path("rel.lnk"), {{1, Text("a.vbf")}});
    ASSERT_EQ(Open(Path("rel.lnk"), &a, &e), 0u);
    EXPECT_EQ(a, Path("a.vbf"));
    WriteItems(Path("gone.lnk"), {{1, Text("b.vbf")}});
    ASSERT_EQ(Open(Path("gone.lnk"), &a, &e), 0u);
    EXPECT_EQ(a, "<null>");
    // A relative path that climbs out past its leading run is not used.
    WriteItems(Path("out.lnk"), {{1, Text("x/../../../../../../etc/passwd")}});
    EXPECT_EQ(Open(Path("out.lnk"), &a, &e), 0x210B8u);

    VBF::VrdLink link(m_mem.get(), &m_log, &m_io);
    link.TraceInfo();
    EXPECT_EQ(link.Create(nullptr, nullptr), 0x210A6u);
    EXPECT_EQ(link.Create("/a/b.vbf", "/a/b.tpl"), 0u);
    m_log.traces.clear();
    link.TraceInfo();
    EXPECT_EQ(m_log.traces,
              (std::vector<std::string>{
                  "--------- Veridan link -------------", "Location (absolute):      /a/b.vbf",
                  "Metadata path (absolute): /a/b.tpl", "-----------------------------------"}));
}

// A link written over an old one and cut after its k-th change: the old
// link stays as it was, or the new one is there whole; no part file is
// left behind.
TEST_F(VbfLinkTest, CutLinkWriteKeepsTheOldLink) {
    const std::string link = Path("l.lnk");
    ASSERT_EQ(VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, link.c_str(), nullptr,
                                 Path("old.vbf").c_str()),
              0u);
    const std::string old = plat::testing::ReadFile(link);
    for (bool torn : {false, true}) {
        for (int64_t k = 0;; ++k) {
            Cut cut{k, torn};
            m_io.cut = &cut;
            const uint32_t rc =
                VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, link.c_str(),
                                   Path("new.tpl").c_str(), Path("new.vbf").c_str());
            m_io.cut = nullptr;
            struct stat st;
            EXPECT_NE(::stat((link + ".part").c_str(), &st), 0) << "k=" << k;
            std::string a;
            std::string e;
            ASSERT_EQ(Open(link, &a, &e), 0u) << "k=" << k;
            if (rc == 0) {
                EXPECT_EQ(a, Path("new.vbf"));
                EXPECT_EQ(e, Path("new.tpl"));
                ASSERT_EQ(VBF::CreateVbfLink(m_mem.get(), &m_log, &m_io, link.c_str(), nullptr,
                                             Path("old.vbf").c_str()),
                          0u);
                break;
            }
            EXPECT_EQ(plat::testing::ReadFile(link), old) << "k=" << k;
            ASSERT_LT(k, 100);
        }
    }
}

}  // namespace
