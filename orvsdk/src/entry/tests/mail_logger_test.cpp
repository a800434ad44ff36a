// The XML action log over the engine: actions logged virtual and applied,
// an apply that fails, escaping, saving twice, and the engine's own log
// from stubInit to stubDone. Every saved log is read back with libxml2.
#include "entry/mail_logger.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "base/byte_order.h"
#include "entry/act_features.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/arc_list.h"
#include "stub1/testing/model_fixture.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

// One element of a saved log.
struct Node {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;  // its own text, children's left out
    std::vector<Node> children;

    std::vector<const Node*> All(const std::string& n) const {
        std::vector<const Node*> out;
        for (const Node& c : children) {
            if (c.name == n) {
                out.push_back(&c);
            }
        }
        return out;
    }
    // The value of the first "param" of that name in this element.
    std::string Param(const std::string& n) const {
        for (const Node& c : children) {
            if (c.name == "param" && c.attrs.count("name") && c.attrs.at("name") == n) {
                return c.attrs.at("value");
            }
        }
        return "<none>";
    }
    const Node* Child(const std::string& n) const {
        auto all = All(n);
        return all.empty() ? nullptr : all.front();
    }
};

Node Convert(xmlNode* x) {
    Node n;
    n.name = reinterpret_cast<const char*>(x->name);
    for (xmlAttr* a = x->properties; a != nullptr; a = a->next) {
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
        n.attrs[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<char*>(v) : "";
        xmlFree(v);
    }
    for (xmlNode* c = x->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            n.children.push_back(Convert(c));
        } else if (c->type == XML_TEXT_NODE && c->content != nullptr) {
            n.text += reinterpret_cast<const char*>(c->content);
        }
    }
    return n;
}

// Parses a saved log; fails the test when libxml2 does not accept it.
Node ReadLog(const std::string& path) {
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    EXPECT_NE(doc, nullptr) << "libxml2 refused " << path;
    if (doc == nullptr) {
        return {};
    }
    Node root = Convert(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return root;
}

void ExpectXmllintAccepts(const std::string& path) {
    if (!plat::testing::HaveTool("xmllint")) {
        ORV_TOOL_MISSING("xmllint (libxml2-utils) is not installed");
    }
    std::string out;
    EXPECT_EQ(RunShell("xmllint --noout " + Quote(path), &out), 0) << out;
}

constexpr int32_t kKeyCheckPolicy = 134;
constexpr uint64_t kCheckAlways = 2;

class MailLogOverEngine : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        m_saved = *CStubMan::GetLayout();
        BringUp();
        m_log.reset(Logger::CreateMailLogger());
        ASSERT_NE(m_log, nullptr);
        m_log->setLocation((m_dir / "maillog.xml").c_str());
        CStubMan::m_pMailLog = m_log.get();
    }
    void TearDown() override {
        CStubMan::m_pMailLog = nullptr;
        m_log.reset();
        *CStubMan::GetLayout() = m_saved;
        ModelFixtureOn<CStubMan>::TearDown();
    }
    // Swap A and swap B of 16 MiB each.
    std::string Image() {
        const std::string image = Truncated("disk.img", 40);
        EXPECT_EQ(RunShell("sgdisk -n1:2048:+16M -t1:8200 -c1:A -n2:0:+16M -t2:8200 -c2:B " +
                           Quote(image) + " >/dev/null"),
                  0);
        for (int i = 0; i < 2; ++i) {
            const std::string part = m_dir / ("p" + std::to_string(i));
            EXPECT_EQ(RunShell("truncate -s 16M " + Quote(part) + " && mkswap -L " +
                               std::string(i == 0 ? "A" : "B") + " " + Quote(part) +
                               " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" + Quote(image) +
                               " bs=512 seek=" + std::to_string(2048 + 32768 * i) +
                               " conv=notrunc status=none"),
                      0);
        }
        return image;
    }
    static std::vector<uint8_t> Check(CPartition* p) {
        std::vector<uint8_t> r(sizeof(_PARTITION_INFO), 0);
        base::StoreLe64(r.data() + 4, p->GetHandle());
        return r;
    }
    std::string Path() const { return m_dir / "maillog.xml"; }

    std::unique_ptr<Logger::CMailLogger> m_log;
    t_Layout__ m_saved{};
};

TEST_F(MailLogOverEngine, VirtualActsThenAnApplyThatFailsAfterTwo) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    const std::string image = Image();
    ASSERT_NE(BuildWithVolumes(image), nullptr);
    // B's signature goes after the model was read: its check fails.
    ASSERT_EQ(RunShell("printf 'XXXXXXXXXX' | dd of=" + Quote(image) + " bs=1 seek=" +
                       std::to_string((2048 + 32768) * 512 + 4086) + " conv=notrunc status=none"),
              0);
    SetLayoutKeyValue(CStubMan::GetLayout(), kKeyCheckPolicy, kCheckAlways);

    void* out = nullptr;
    ASSERT_EQ(m_man->OpenStep(&out), 0u);
    auto* step = static_cast<CStubMan*>(out);
    auto* disk = static_cast<CDisk*>(step->GetComputer()->GetHead());
    const auto used = Used(disk);
    ASSERT_EQ(used.size(), 2u);
    for (int i : {0, 0, 1}) {
        std::vector<uint8_t> r = Check(used[size_t(i)]);
        ASSERT_EQ(step->ActCodes(181, r.data(), r.size()), 0u);
    }
    // A record too short for its writer: logged with a "logerror".
    uint8_t shortCopy[100] = {};
    EXPECT_NE(step->ActCodes(152, shortCopy, sizeof shortCopy), 0u);
    const uint32_t failed = step->ActCodes(262, nullptr, 0);
    ASSERT_NE(failed, 0u);
    ASSERT_EQ(m_log->save(true), 0u);

    ExpectXmllintAccepts(Path());
    Node root = ReadLog(Path());
    EXPECT_EQ(root.name, "maillog");
    auto actions = root.All("action");
    ASSERT_EQ(actions.size(), 7u) << "3 checks and a copy queued, 3 checks replayed";
    for (size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i]->attrs.at("seq"), std::to_string(i + 1));
    }
    for (size_t i = 0; i < 3; ++i) {
        const Node& a = *actions[i];
        EXPECT_EQ(a.attrs.at("code"), "0xb5");
        EXPECT_EQ(a.attrs.at("type"), "virtual");
        const Node* source = a.Child("source");
        ASSERT_NE(source, nullptr);
        const Node* part = source->Child("partition");
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->Param("number"), i < 2 ? "0" : "1");
        EXPECT_EQ(a.Child("error"), nullptr);
    }
    const Node& copy = *actions[3];
    EXPECT_EQ(copy.attrs.at("code"), "0x98");
    ASSERT_NE(copy.Child("logerror"), nullptr);
    EXPECT_EQ(copy.Child("logerror")->attrs.at("code"), "0x10060");
    // The queued copy is no act the replay reaches: the three checks are.
    for (size_t i = 4; i < 7; ++i) {
        EXPECT_EQ(actions[i]->attrs.at("type"), "physical");
        EXPECT_EQ(actions[i]->attrs.at("code"), "0xb5");
    }
    EXPECT_EQ(actions[4]->Child("error"), nullptr);
    EXPECT_EQ(actions[5]->Child("error"), nullptr);
    ASSERT_NE(actions[6]->Child("error"), nullptr);
    // Only the applied actions are followed by a disk snapshot.
    auto states = root.All("diskstate");
    EXPECT_EQ(states.size(), 3u);
    ASSERT_FALSE(states.empty());
    const Node* d = states[0]->Child("disk");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->All("partition").size() >= 2, true);
    // The apply's result closes the log at depth 0.
    auto errors = root.All("error");
    ASSERT_EQ(errors.size(), 1u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", failed);
    EXPECT_EQ(errors[0]->attrs.at("code"), hex);
    EXPECT_EQ(root.children.back().name, "error");

    // A second save holds only what came after the first.
    uint8_t bm[4] = {};
    step = static_cast<CStubMan*>(m_man->GetNextMan());
    CStubMan* runner = step != nullptr ? step : m_man.get();
    runner->ActCodes(770, bm, sizeof bm);
    ASSERT_EQ(m_log->save(true), 0u);
    ExpectXmllintAccepts(Path());
    Node second = ReadLog(Path());
    auto later = second.All("action");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]->attrs.at("code"), "0x302");
    EXPECT_EQ(later[0]->attrs.at("seq"), "8");
    EXPECT_TRUE(later[0]->Child("params") == nullptr) << "an empty action";

    // clear restarts the count.
    m_log->clear();
    runner->ActCodes(770, bm, sizeof bm);
    ASSERT_EQ(m_log->save(true), 0u);
    Node third = ReadLog(Path());
    ASSERT_EQ(third.All("action").size(), 1u);
    EXPECT_EQ(third.All("action")[0]->attrs.at("seq"), "1");
}

TEST_F(MailLogOverEngine, EveryTextIsEscapedAndReadsBackAsWritten) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    ASSERT_NE(BuildWithVolumes(Image()), nullptr);
    auto* disk = static_cast<CDisk*>(m_man->GetComputer()->GetHead());
    const auto used = Used(disk);
    ASSERT_FALSE(used.empty());
    // A label with markup characters, non-ASCII text, a control character
    // and a byte that is no UTF-8.
    const std::string label = "a\"&<>'b \xc3\xa9t\xc3\xa9\x01x\tq\xff";
    const std::string expect = "a\"&<>'b \xc3\xa9t\xc3\xa9\xef\xbf\xbdx\tq\xef\xbf\xbd";
    std::vector<uint8_t> r = Check(used[0]);
    std::memcpy(r.data() + _PARTITION_INFO::kOffVolumeLabel, label.data(), label.size());
    m_log->setManager(m_man.get());
    m_log->logActionStart(130, r.data(), uint32_t(r.size()), true);
    m_log->logDebug("debug <%s> & \"%s\"\x02", "x", "y");
    // An error whose text the log does not choose.
    m_log->logActionEnd(130, r.data(), uint32_t(r.size()), true, 0x10060);
    ASSERT_EQ(m_log->save(true), 0u);
    ExpectXmllintAccepts(Path());
    Node root = ReadLog(Path());
    auto actions = root.All("action");
    ASSERT_EQ(actions.size(), 1u);
    const Node& a = *actions[0];
    EXPECT_EQ(a.attrs.at("type"), "virtual");
    const Node* params = a.Child("params");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->Param("newlabel"), expect);
    const Node* debug = a.Child("debug");
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->attrs.at("message"), "debug <x> & \"y\"\xef\xbf\xbd");
    const Node* error = a.Child("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->attrs.at("code"), "0x10060");
    EXPECT_FALSE(error->attrs.at("description").empty());
    EXPECT_EQ(root.All("diskstate").size(), 0u) << "virtual: no snapshot";
}

TEST_F(MailLogOverEngine, RecordWriters) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    ASSERT_NE(BuildWithVolumes(Image()), nullptr);
    auto* disk = static_cast<CDisk*>(m_man->GetComputer()->GetHead());
    const auto used = Used(disk);
    ASSERT_EQ(used.size(), 2u);
    m_log->setManager(m_man.get());
    auto logged = [&](int32_t act, std::vector<uint8_t> r) {
        m_log->logActionStart(act, r.data(), uint32_t(r.size()), true);
        m_log->logActionEnd(act, r.data(), uint32_t(r.size()), true, 0);
    };
    // Move: the partition, then its parameters.
    _MOVE_PARTITION_INFO move{};
    move.moveFlags = kMoveLeft | kMoveAutoresize;
    move.NewStart = 4096;
    move.NewSize = 20000;
    move.partition.handle = used[1]->GetHandle();
    std::vector<uint8_t> m(sizeof move);
    std::memcpy(m.data(), &move, sizeof move);
    logged(513, m);
    // Merge: the first partition is the parent, the second the child.
    // The folder runs on past the fixed part of the record.
    std::vector<uint8_t> merge(sizeof(_MERGE_PARTITIONS_INFO) + 64, 0);
    base::StoreLe64(merge.data() + _MERGE_PARTITIONS_INFO::kOffParent, used[1]->GetHandle());
    base::StoreLe64(merge.data() + _MERGE_PARTITIONS_INFO::kOffChild, used[0]->GetHandle());
    std::memcpy(merge.data() + _MERGE_PARTITIONS_INFO::kOffDirectory, "from A", 6);
    logged(299, merge);
    logged(334, {1, 0, 0, 0});
    logged(334, {1, 0, 0});                                                // not 4 bytes
    logged(303, std::vector<uint8_t>(sizeof(_DYNAMIC_TO_BASIC_INFO), 0));  // no such disk
    logged(147, std::vector<uint8_t>(16, 0));                              // mail-logged, no writer
    // A restore whose archive is not found: the entry ends there.
    std::vector<uint8_t> restore(sizeof(_RESTORE_INFO), 0);
    base::StoreLe64(restore.data() + _RESTORE_INFO::kOffTargetHandle, used[0]->GetHandle());
    logged(272, restore);
    // An informational act marked mail-logged: an empty "info" action.
    ActFeatures* info = (*getActsFeatures(false))[17];
    const uint32_t was = info->features();
    info->setFeatures(was | kActFeatureMailLogged);
    logged(17, std::vector<uint8_t>(16, 0));
    info->setFeatures(was);
    ASSERT_EQ(m_log->save(true), 0u);
    ExpectXmllintAccepts(Path());
    Node root = ReadLog(Path());
    auto a = root.All("action");
    ASSERT_EQ(a.size(), 8u);

    const Node* source = a[0]->Child("source");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Child("partition")->Param("number"), "1");
    const Node* params = a[0]->Child("params");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->Param("newstart"), "4096");
    EXPECT_EQ(params->Param("newsize"), "20000");
    EXPECT_EQ(params->Param("moveleft"), "true");
    EXPECT_EQ(params->Param("moveright"), "false");
    EXPECT_EQ(params->Param("autoresize"), "true");
    EXPECT_EQ(params->Param("testsurface"), "false");

    ASSERT_NE(a[1]->Child("parent"), nullptr);
    ASSERT_NE(a[1]->Child("child"), nullptr);
    EXPECT_EQ(a[1]->Child("parent")->Child("partition")->Param("number"), "1");
    EXPECT_EQ(a[1]->Child("child")->Child("partition")->Param("number"), "0");
    EXPECT_EQ(a[1]->Child("params")->Param("directory"), "from A");

    EXPECT_EQ(a[2]->Param("autoresize"), "true") << "directly inside the action";
    EXPECT_EQ(a[2]->Child("params"), nullptr);
    const struct {
        size_t index;
        const char* code;
    } refused[] = {{3, "0x10060"}, {4, "0x10011"}, {5, "0x10060"}, {6, "0x10060"}};
    for (const auto& r : refused) {
        const Node* e = a[r.index]->Child("logerror");
        ASSERT_NE(e, nullptr) << r.index;
        EXPECT_EQ(e->attrs.at("code"), r.code) << r.index;
    }
    EXPECT_NE(a[5]->Child("unknownloggedaction"), nullptr);
    EXPECT_EQ(a[6]->Child("target"), nullptr);
    EXPECT_EQ(a[6]->Child("source"), nullptr);
    EXPECT_EQ(a[7]->attrs.at("type"), "info");
    EXPECT_TRUE(a[7]->children.empty());
    EXPECT_EQ(root.All("diskstate").size(), 0u);
}

// An archive with the values a real one reads from its header.
class TestArchive : public CArchive {
public:
    const char* GetArchiveName() override { return name.c_str(); }
    const imgref_* GetArchiveRef() override {
        return ref.empty() ? nullptr : reinterpret_cast<const imgref_*>(ref.data());
    }
    uint32_t GetInfo2(_GET_ARCHIVE_INFO* out) override {
        if (!hasInfo) {
            return api::kEngBadArchive;  // as an archive without a readable header
        }
        *out = info;
        return 0;
    }
    bool UseNetStoredFile() override { return net; }

    std::string name;
    std::vector<uint8_t> ref;
    _GET_ARCHIVE_INFO info{};
    bool hasInfo = true;
    bool net = false;
};

// The archive and virtual-container writers over a disk with two
// partitions; the archives sit in the engine's archive list.
class MailLogArchives : public MailLogOverEngine {
protected:
    void SetUp() override {
        MailLogOverEngine::SetUp();
        if (!plat::testing::HaveTool("sgdisk") || !plat::testing::HaveTool("mkswap")) {
            return;
        }
        ASSERT_NE(BuildWithVolumes(Image()), nullptr);
        m_disk = static_cast<CDisk*>(m_man->GetComputer()->GetHead());
        m_used = Used(m_disk);
        ASSERT_EQ(m_used.size(), 2u);
        ASSERT_NE(CStubMan::m_pArcList, nullptr);
        m_log->setManager(m_man.get());
    }
    void TearDown() override {
        if (CStubMan::m_pArcList != nullptr) {
            CStubMan::m_pArcList->FreeArcsList();
        }
        MailLogOverEngine::TearDown();
    }
    void Logged(int32_t act, const std::vector<uint8_t>& r) {
        m_log->logActionStart(act, r.data(), uint32_t(r.size()), true);
        m_log->logActionEnd(act, r.data(), uint32_t(r.size()), true, 0);
    }
    // The actions of the saved log, which xmllint and libxml2 accept.
    std::vector<Node> Saved() {
        EXPECT_EQ(m_log->save(true), 0u);
        ExpectXmllintAccepts(Path());
        Node root = ReadLog(Path());
        std::vector<Node> out;
        for (const Node* a : root.All("action")) {
            out.push_back(*a);
        }
        return out;
    }
    static ObjID_tag Id(CBaseObj* obj) {
        ObjID_tag id{};
        obj->GetID(&id);
        return id;
    }
    static void Put(std::vector<uint8_t>& r, size_t at, const std::string& text) {
        ASSERT_LE(at + text.size(), r.size());
        std::memcpy(r.data() + at, text.data(), text.size());
    }
    static void PutId(std::vector<uint8_t>& r, size_t at, CBaseObj* obj) {
        const ObjID_tag id = Id(obj);
        std::memcpy(r.data() + at, &id, sizeof id);
    }
    static std::string Bool(bool b) { return b ? "true" : "false"; }
    // The element names of an action's children, in order.
    static std::vector<std::string> Names(const Node& a) {
        std::vector<std::string> out;
        for (const Node& c : a.children) {
            out.push_back(c.name);
        }
        return out;
    }
    void ExpectVozdAddress(const Node* v, CPartition* p) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->Param("disk"), std::to_string(m_disk->GetDiskNumber()));
        EXPECT_EQ(v->Param("number"), std::to_string(p->GetPartRelativeNumber()));
        EXPECT_EQ(v->Param("primary"), Bool(p->IsPrimary()));
        EXPECT_EQ(v->Param("extended"), Bool(p->IsExtended()));
    }

    CDisk* m_disk = nullptr;
    std::vector<CPartition*> m_used;
};

TEST_F(MailLogArchives, BackupToADiscAndOnABaseArchive) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    using B = _BACKUP_INFO;
    auto* named = new TestArchive;
    named->name = "ftp://joe:pa@ss@store/base.pbf";
    const uint64_t namedHandle = CStubMan::m_pArcList->Add(named);

    // To a disc, the base archive given by its path (credentials removed),
    // the archive file on the second partition by handle.
    std::vector<uint8_t> disc(sizeof(B) + 80, 0);
    PutId(disc, B::kOffSourceId, m_used[0]);
    base::StoreLe64(disc.data() + B::kOffArchivePartitionHandle, m_used[1]->GetHandle());
    base::StoreLe32(disc.data() + B::kOffBackupFlags,
                    (1u << 9) | (1u << 6) | (1u << 12) | kBackupIncremental | kBackupNoSignature);
    base::StoreLe32(disc.data() + B::kOffBackupFlags2, 1);
    base::StoreLe32(disc.data() + B::kOffCompressionLevel, 5);
    base::StoreLe32(disc.data() + B::kOffSplitSize, 650);
    base::StoreLe32(disc.data() + B::kOffCdBurner, 3);
    base::StoreLe32(disc.data() + B::kOffBurnSpeed, 1);
    Put(disc, B::kOffPassword, "pw");
    Put(disc, B::kOffLabel, "L&<\"x\">");
    Put(disc, B::kOffArchive, "sftp://me:secret@srv/dir/new.pbf");
    base::StoreLe32(disc.data() + B::kOffBaseArchivePathOffset, uint32_t(sizeof(B) + 40));
    Put(disc, sizeof(B) + 40, "FTP://u:p@host/old.pbf");
    Logged(274, disc);

    // A named base archive by handle; no disc, no holder partition.
    std::vector<uint8_t> named274(sizeof(B), 0);
    base::StoreLe64(named274.data() + B::kOffSourceHandle, m_disk->GetHandle());
    base::StoreLe64(named274.data() + B::kOffBaseArchive, namedHandle);
    base::StoreLe32(named274.data() + B::kOffBurnSpeed, 2);
    Logged(274, named274);

    // A full backup: no base archive; a base-path offset past the record
    // reads nothing.
    std::vector<uint8_t> full(sizeof(B), 0);
    base::StoreLe64(full.data() + B::kOffSourceHandle, m_used[1]->GetHandle());
    base::StoreLe32(full.data() + B::kOffBaseArchivePathOffset, 100000);
    Logged(274, full);
    base::StoreLe32(full.data() + B::kOffBackupFlags, kBackupIncremental);
    Logged(274, full);

    std::vector<uint8_t> missing(sizeof(B), 0);  // no source
    Logged(274, missing);

    auto a = Saved();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(Names(a[0]), (std::vector<std::string>{"source", "target", "params"}));
    EXPECT_EQ(a[0].Child("source")->Child("partition")->Param("number"),
              std::to_string(m_used[0]->GetPartRelativeNumber()));
    const Node* archive = a[0].Child("target")->Child("archive");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->Param("archivename"), "sftp://srv/dir/new.pbf");
    EXPECT_EQ(archive->Param("burner"), "3");
    ExpectVozdAddress(archive->Child("vozd_address"), m_used[1]);
    const Node* p = a[0].Child("params");
    const std::map<std::string, std::string> want = {
        {"basearchive", "FTP://host/old.pbf"},
        {"burnspeed", "normal"},
        {"label", "L&<\"x\">"},
        {"one2one", "true"},
        {"backupMBR", "false"},
        {"backup1track", "true"},
        {"autonames", "false"},
        {"compression", "5"},
        {"splitsize", "650"},
        {"encripted", "true"},
        {"incremental", "true"},
        {"tempfiles", "true"},
        {"signarchive", "false"},
        {"burnentiredisk", "true"},
    };
    for (const auto& [name, value] : want) {
        EXPECT_EQ(p->Param(name), value) << name;
    }
    EXPECT_EQ(p->children.size(), want.size());

    EXPECT_EQ(a[1].Child("source")->Child("disk")->Param("number"),
              std::to_string(m_disk->GetDiskNumber()));
    const Node* plain = a[1].Child("target")->Child("archive");
    EXPECT_EQ(plain->Param("burner"), "<none>");
    EXPECT_EQ(plain->Child("vozd_address"), nullptr);
    EXPECT_EQ(a[1].Child("params")->Param("basearchive"), "ftp://store/base.pbf");
    EXPECT_EQ(a[1].Child("params")->Param("burnspeed"), "<none>");
    EXPECT_EQ(a[1].Child("params")->Param("signarchive"), "true");

    EXPECT_EQ(a[2].Child("params")->Param("basearchive"), "<none>");
    EXPECT_EQ(a[3].Child("params")->Param("basearchive"), "");
    ASSERT_NE(a[4].Child("logerror"), nullptr);
    EXPECT_EQ(a[4].Child("logerror")->attrs.at("code"), "0x10060");
    EXPECT_EQ(Names(a[4]), std::vector<std::string>{"logerror"});
}

TEST_F(MailLogArchives, RestoreDescribesItsArchive) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    using G = _GET_ARCHIVE_INFO;
    using R = _RESTORE_INFO;
    // A partition archive made from the second partition.
    auto* part = new TestArchive;
    part->name = "ftp://u:p@host/a.pbf";
    part->info.set_u32(G::kOffArchiveType, 1);
    part->info.set_u16(G::kOffFlags, kArchiveInfoEncrypted | kArchiveInfoSplit);
    part->info.set_u8(G::kOffPartMbrType, 0x83);
    part->info.set_u8(G::kOffPartFsType, m_used[1]->GetFSType());
    part->info.set_u64(G::kOffPartSize, 32768);
    part->info.set_u64(G::kOffPartUsedSize, 1000);
    part->info.set_u64(G::kOffPartStart, 34816);
    part->info.SetText(G::kOffPartVolumeLabel, G::kPartVolumeLabelSize, "vol&1");
    part->info.SetText(G::kOffLabel, G::kLabelSize, "arch <1>");
    part->ref.assign(sizeof(imgref_) + 8, 0);
    base::StoreLe16(part->ref.data(), uint16_t(part->ref.size()));
    PutId(part->ref, offsetof(imgref_, holder), m_used[1]);
    // An extended-partition archive without a reference.
    auto* ext = new TestArchive;
    ext->name = "ext.pbf";
    ext->info.set_u32(G::kOffArchiveType, 2);
    ext->info.set_u16(G::kOffFlags, kArchiveInfoCompressed | kArchiveInfoOneToOne);
    ext->info.set_u64(G::kOffPartSize, 500);
    ext->info.set_u64(G::kOffPartStart, 60);
    // A first-track archive; one whose header cannot be read; one on the
    // network.
    auto* track = new TestArchive;
    track->info.set_u32(G::kOffArchiveType, 5);
    auto* broken = new TestArchive;
    broken->name = "broken.pbf";
    broken->hasInfo = false;
    auto* net = new TestArchive;
    net->net = true;
    const uint64_t handles[] = {
        CStubMan::m_pArcList->Add(part),
        CStubMan::m_pArcList->Add(ext),
        CStubMan::m_pArcList->Add(track),
        CStubMan::m_pArcList->Add(broken),
        CStubMan::m_pArcList->Add(net),
        0,  // none: the lookup by reference finds nothing
    };
    for (uint64_t h : handles) {
        std::vector<uint8_t> r(kRestoreByIdMinSize, 0);
        base::StoreLe64(r.data() + R::kOffArchive, h);
        base::StoreLe64(r.data() + R::kOffNewSize, 12345);
        PutId(r, R::kOffTargetId, m_used[0]);
        Logged(272, r);
    }
    Logged(272, std::vector<uint8_t>(7, 0));

    auto a = Saved();
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(Names(a[0]), (std::vector<std::string>{"source", "target"}));
    const Node* archive = a[0].Child("source")->Child("archive");
    ASSERT_NE(archive, nullptr);
    char fs[16];
    std::snprintf(fs, sizeof fs, "%u", m_used[1]->GetFSType());
    const std::map<std::string, std::string> want = {
        {"archivename", "ftp://host/a.pbf"},
        {"archivetype", "1"},
        {"type", "131"},
        {"fstype", fs},
        {"size", "32768"},
        {"usedsize", "1000"},
        {"label", "vol&1"},
        {"start", "34816"},
        {"newsize", "12345"},
    };
    for (const auto& [name, value] : want) {
        EXPECT_EQ(archive->Param(name), value) << name;
    }
    ExpectVozdAddress(archive->Child("vozd_address"), m_used[1]);
    auto flags = [](const Node& action) {
        const Node* p = action.Child("source")->Child("params");
        std::string out;
        for (const char* n :
             {"one2one", "backupMBR", "backup1track", "encripted", "compressed", "splitted"}) {
            out += p->Param(n) == "true" ? '1' : '0';
        }
        return out;
    };
    EXPECT_EQ(a[0].Child("source")->Child("params")->Param("label"), "arch <1>");
    EXPECT_EQ(flags(a[0]), "000101");
    EXPECT_EQ(a[0].Child("target")->Child("partition")->Param("number"),
              std::to_string(m_used[0]->GetPartRelativeNumber()));

    const Node* e = a[1].Child("source")->Child("archive");
    EXPECT_EQ(e->Param("archivetype"), "2");
    EXPECT_EQ(e->Param("size"), "500");
    EXPECT_EQ(e->Param("start"), "60");
    EXPECT_EQ(e->Param("newsize"), "12345");
    EXPECT_EQ(e->Param("fstype"), "<none>");
    EXPECT_EQ(e->Child("vozd_address"), nullptr);
    EXPECT_EQ(flags(a[1]), "100010");
    EXPECT_EQ(flags(a[2]), "001000");
    EXPECT_EQ(a[2].Child("source")->Child("archive")->Param("size"), "<none>");

    // The header cannot be read: the name, an empty "params", the failure.
    const Node* s = a[3].Child("source");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Names(*s), (std::vector<std::string>{"archive", "params"}));
    EXPECT_EQ(s->Child("archive")->Param("archivename"), "broken.pbf");
    EXPECT_EQ(s->Child("archive")->children.size(), 1u);
    EXPECT_TRUE(s->Child("params")->children.empty());
    EXPECT_EQ(a[3].Child("logerror")->attrs.at("code"), "0x10025");
    EXPECT_EQ(a[3].Child("target"), nullptr);

    EXPECT_EQ(Names(a[4]), std::vector<std::string>{"target"}) << "network archive: no source";
    for (size_t i : {5, 6}) {
        EXPECT_EQ(Names(a[i]), std::vector<std::string>{"logerror"}) << i;
        EXPECT_EQ(a[i].Child("logerror")->attrs.at("code"), "0x10060") << i;
    }
}

TEST_F(MailLogArchives, BackupToVirtualContainers) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    using V = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
    using D = _VIRTUAL_DRIVE_BASIC_INFO;
    using Item = _BACKUP_TO_VIRTUAL_DRIVES_ITEM;
    auto record = [](uint32_t items) {
        std::vector<uint8_t> r(V::kOffItems + sizeof(Item) * std::max<uint32_t>(items, 1), 0);
        base::StoreLe32(r.data() + V::kOffItemsNumber, items);
        return r;
    };
    auto item = [](std::vector<uint8_t>& r, uint32_t i, uint64_t handle, uint16_t flags) {
        uint8_t* it = r.data() + V::kOffItems + sizeof(Item) * i;
        base::StoreLe64(it, handle);
        base::StoreLe16(it + offsetof(Item, itemFlags), flags);
    };
    // The whole computer, a partition with both option bits, the disk, an
    // object that is not there, a partition by identifier.
    std::vector<uint8_t> r = record(5);
    item(r, 0, 0, 0x100);
    item(r, 1, m_used[0]->GetHandle(), 0x3);
    item(r, 2, m_disk->GetHandle(), 0);
    item(r, 3, 0x7777, 0);
    PutId(r, V::kOffItems + sizeof(Item) * 4 + 8, m_used[1]);
    base::StoreLe16(r.data() + V::kOffBackupOptions, 0x2 | 0x8);
    r[V::kOffTarget] = 1;
    base::StoreLe64(r.data() + V::kOffTarget + 1, m_used[1]->GetHandle());
    Put(r, V::kOffTarget + 165, "ftp://ann:pw@nas/backups");
    Put(r, V::kOffArchiveName, "nightly");
    Put(r, V::kOffArchiveLabel, "label \"1\"");
    base::StoreLe32(r.data() + V::kOffDriveInfo + D::kOffVendor, 7);
    base::StoreLe64(r.data() + V::kOffDriveInfo + D::kOffSplitSize, 700 * 1024 * 1024 + 5);
    base::StoreLe32(r.data() + V::kOffDriveInfo + D::kOffCompression, 2);
    Logged(833, r);

    // An object that is neither disk nor partition: 0x11006, not hidden by
    // the partition after it; no target, empty parameters.
    std::vector<uint8_t> odd = record(2);
    PutId(odd, V::kOffItems + 8, m_man->GetComputer());
    item(odd, 1, m_used[0]->GetHandle(), 0);
    odd[V::kOffTarget] = 1;
    base::StoreLe64(odd.data() + V::kOffTarget + 1, m_used[1]->GetHandle());
    Logged(833, odd);

    // The names of the image options and the raw policy.
    const struct {
        uint32_t vendor;
        uint64_t split;
        uint32_t compression;
        uint16_t options;
        const char* splitMb;
        const char* compressionName;
        const char* rawPolicy;
    } names[] = {
        {7, 1024 * 1024, 1, 0, "1", "Fast", "Ask user"},
        {7, 1024 * 1024 - 1, 3, 1, "<none>", "Best", "Process"},
        {7, UINT64_MAX, 0, 3, "<none>", "None", "?"},
        {7, 0, 9, 0, "<none>", "None", "Ask user"},
        {4, 8 * 1024 * 1024, 2, 0, "<none>", "<none>", "Ask user"},  // not VVHD
        // Writing to a disc: the description holds the disc's parameters.
        {7, 8 * 1024 * 1024, 2, kBackupOptionBurn, "<none>", "<none>", "Ask user"},
    };
    for (const auto& n : names) {
        std::vector<uint8_t> v = record(0);
        base::StoreLe32(v.data() + V::kOffDriveInfo + D::kOffVendor, n.vendor);
        base::StoreLe64(v.data() + V::kOffDriveInfo + D::kOffSplitSize, n.split);
        base::StoreLe32(v.data() + V::kOffDriveInfo + D::kOffCompression, n.compression);
        base::StoreLe16(v.data() + V::kOffBackupOptions, n.options);
        Logged(833, v);
    }
    // Too short, and an item count that runs past the record.
    Logged(833, std::vector<uint8_t>(sizeof(V) - 1, 0));
    std::vector<uint8_t> over = record(1);
    base::StoreLe32(over.data() + V::kOffItemsNumber, 2);
    item(over, 0, m_used[0]->GetHandle(), 0);
    Logged(833, over);

    auto a = Saved();
    ASSERT_EQ(a.size(), 2 + std::size(names) + 2);
    EXPECT_EQ(Names(a[0]), (std::vector<std::string>{"source", "params", "source", "source",
                                                     "source", "target", "params"}));
    EXPECT_EQ(a[0].children[0].text.find("whole computer") != std::string::npos, true);
    const Node& options = a[0].children[1];
    EXPECT_EQ(options.Param("excludepartition"), "true");
    EXPECT_EQ(options.Param("processfilelevel"), "true");
    EXPECT_EQ(a[0].children[2].Child("partition")->Param("number"),
              std::to_string(m_used[0]->GetPartRelativeNumber()));
    EXPECT_NE(a[0].children[3].Child("disk"), nullptr);
    EXPECT_EQ(a[0].children[4].Child("partition")->Param("number"),
              std::to_string(m_used[1]->GetPartRelativeNumber()));
    EXPECT_EQ(a[0].Child("target")->Child("partition")->Param("number"),
              std::to_string(m_used[1]->GetPartRelativeNumber()));
    const Node& p = a[0].children[6];
    const std::map<std::string, std::string> want = {
        {"archivepath", "ftp://nas/backups"},
        {"archivename", "nightly"},
        {"archivelabel", "label \"1\""},
        {"itemscount", "5"},
        {"splitsizemb", "700"},
        {"compression", "Normal"},
        {"rawpolicy", "Skip"},
        {"pin", "true"},
    };
    for (const auto& [name, value] : want) {
        EXPECT_EQ(p.Param(name), value) << name;
    }
    EXPECT_EQ(p.children.size(), want.size());

    EXPECT_EQ(Names(a[1]), (std::vector<std::string>{"source", "params", "logerror"}));
    EXPECT_TRUE(a[1].Child("params")->children.empty());
    EXPECT_EQ(a[1].Child("logerror")->attrs.at("code"), "0x11006");

    for (size_t i = 0; i < std::size(names); ++i) {
        const Node* v = a[2 + i].Child("params");
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->Param("splitsizemb"), names[i].splitMb) << i;
        EXPECT_EQ(v->Param("compression"), names[i].compressionName) << i;
        EXPECT_EQ(v->Param("rawpolicy"), names[i].rawPolicy) << i;
        EXPECT_EQ(v->Param("itemscount"), "0") << i;
        EXPECT_EQ(v->Param("pin"), "false") << i;
    }
    for (size_t i = a.size() - 2; i < a.size(); ++i) {
        EXPECT_EQ(Names(a[i]), std::vector<std::string>{"logerror"}) << i;
        EXPECT_EQ(a[i].Child("logerror")->attrs.at("code"), "0x10060") << i;
    }
}

TEST_F(MailLogArchives, IncrementsAndRestoresOfVirtualContainers) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    using I = _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
    using R = _RESTORE_FROM_VIRTUAL_DRIVES_INFO;
    using H = _RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO;
    constexpr size_t kLoc = offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, location);
    // The archive named by its location on the first partition.
    auto onPartition = [&](size_t size) {
        std::vector<uint8_t> r(size, 0);
        r[kLoc] = 1;
        base::StoreLe64(r.data() + kLoc + 1, m_used[0]->GetHandle());
        Put(r, kLoc + 165, "sftp://u:pw@host/arc.vvhd");
        return r;
    };
    std::vector<uint8_t> inc = onPartition(sizeof(I));
    Put(inc, I::kOffArchiveIncrementName, "inc");
    Put(inc, I::kOffArchiveIncrementLabel, "<label>");
    inc[I::kOffIncrementOptions] = 3 | 8;
    Logged(834, inc);
    // By its identifier in the archive database, which does not know it.
    std::vector<uint8_t> byId(sizeof(I), 0);
    base::StoreLe64(byId.data(), 42);
    base::StoreLe32(byId.data() + I::kOffItemsNumber, 2);
    byId[I::kOffIncrementOptions] = 6;
    Logged(834, byId);
    // Hyper-V increment: no item count; a host path, no partition.
    std::vector<uint8_t> hv(sizeof(_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO), 0);
    Put(hv, kLoc + 165, "/backups/vm.vvhd");
    hv[_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffDiffMethod] = 4;
    Logged(837, hv);

    const struct {
        uint8_t mode;
        uint32_t items;
        uint8_t raw;
        const char* scenario;
        const char* count;
        const char* rawPolicy;
    } restores[] = {
        {1, 0, 0, "Restore disks", "All", "Ask user"},
        {2, 3, 1, "Restore asis", "3", "Process"},
        {3, 1, 2 | 0xFC, "Restore partition", "1", "Skip"},
        {0, 0, 3, "Invalid", "All", "?"},
        {9, 0, 0, "Invalid", "All", "Ask user"},
    };
    for (const auto& c : restores) {
        std::vector<uint8_t> r = onPartition(sizeof(R));
        r[R::kOffRestoreMode] = c.mode;
        base::StoreLe32(r.data() + R::kOffItemsNumber, c.items);
        r[R::kOffRawPolicy] = c.raw;
        Logged(835, r);
    }
    std::vector<uint8_t> vm = onPartition(sizeof(H));
    Put(vm, H::kOffVirtualMachineName, "vm & co");
    Put(vm, H::kOffVirtualMachinePath, "smb://adm:pw@srv/vms");
    Logged(838, vm);

    auto a = Saved();
    ASSERT_EQ(a.size(), 3 + std::size(restores) + 1);
    // Everything inside "params", the source partition first.
    EXPECT_EQ(Names(a[0]), std::vector<std::string>{"params"});
    const Node* p = a[0].Child("params");
    ASSERT_NE(p->Child("source"), nullptr);
    EXPECT_EQ(p->Child("source")->Child("partition")->Param("number"),
              std::to_string(m_used[0]->GetPartRelativeNumber()));
    EXPECT_EQ(p->Param("archivepath"), "sftp://host/arc.vvhd");
    EXPECT_EQ(p->Param("archivename"), "inc");
    EXPECT_EQ(p->Param("archivelabel"), "<label>");
    EXPECT_EQ(p->Param("itemscount"), "All");
    EXPECT_EQ(p->Param("diffmethod"), "Hash");
    EXPECT_EQ(p->Param("pin"), "true");

    p = a[1].Child("params");
    EXPECT_EQ(p->Child("source"), nullptr);
    EXPECT_EQ(p->Param("archivepath"), "<none>");
    EXPECT_EQ(p->Param("itemscount"), "2");
    EXPECT_EQ(p->Param("diffmethod"), "?");
    EXPECT_EQ(p->Param("pin"), "false");

    p = a[2].Child("params");
    EXPECT_EQ(p->Child("source"), nullptr);
    EXPECT_EQ(p->Param("archivepath"), "/backups/vm.vvhd");
    EXPECT_EQ(p->Param("itemscount"), "<none>");
    EXPECT_EQ(p->Param("diffmethod"), "Ite");

    for (size_t i = 0; i < std::size(restores); ++i) {
        p = a[3 + i].Child("params");
        ASSERT_NE(p, nullptr) << i;
        EXPECT_NE(p->Child("source"), nullptr) << i;
        EXPECT_EQ(p->Param("archivepath"), "sftp://host/arc.vvhd") << i;
        EXPECT_EQ(p->Param("scenario"), restores[i].scenario) << i;
        EXPECT_EQ(p->Param("itemscount"), restores[i].count) << i;
        EXPECT_EQ(p->Param("rawpolicy"), restores[i].rawPolicy) << i;
    }
    p = a.back().Child("params");
    EXPECT_NE(p->Child("source"), nullptr);
    EXPECT_EQ(p->Param("vmname"), "vm & co");
    EXPECT_EQ(p->Param("vmpath"), "smb://srv/vms");
}

TEST_F(MailLogArchives, HyperVSystemStateAndJobsBackups) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    using H = _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO;
    using S = _BACKUP_VSS_TO_VIRTUAL_DRIVES_INFO;
    using J = _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO;
    using D = _VIRTUAL_DRIVE_BASIC_INFO;
    const struct {
        uint8_t options;
        const char* cdp;
        const char* internal;
    } methods[] = {{1, "true", "<none>"},
                   {3, "true", "<none>"},
                   {2, "<none>", "true"},
                   {0, "<none>", "<none>"}};
    for (const auto& m : methods) {
        std::vector<uint8_t> r(sizeof(H), 0);
        r[H::kOffHvOptions] = m.options;
        Put(r, H::kOffArchiveName, "hv");
        Logged(836, r);
    }
    // System state and jobs database: each to a folder on the second
    // partition, a VVHD image split at 2 MiB.
    const struct {
        int32_t act;
        size_t size, target, name, label, drive;
    } kinds[] = {
        {839, sizeof(S), S::kOffTarget, S::kOffArchiveName, S::kOffArchiveLabel, S::kOffDriveInfo},
        {840, sizeof(J), J::kOffTarget, J::kOffArchiveName, J::kOffArchiveLabel, J::kOffDriveInfo},
        {836, sizeof(H), H::kOffTarget, H::kOffArchiveName, H::kOffArchiveLabel, H::kOffDriveInfo},
    };
    for (const auto& k : kinds) {
        std::vector<uint8_t> r(k.size, 0);
        r[k.target] = 1;
        PutId(r, k.target + 9, m_used[1]);
        Put(r, k.target + 165, "ftp://x:y@h/" + std::to_string(k.act));
        Put(r, k.name, "name" + std::to_string(k.act));
        Put(r, k.label, "label" + std::to_string(k.act));
        base::StoreLe32(r.data() + k.drive + D::kOffVendor, 7);
        base::StoreLe64(r.data() + k.drive + D::kOffSplitSize, 2 * 1024 * 1024);
        base::StoreLe32(r.data() + k.drive + D::kOffCompression, 3);
        Logged(k.act, r);
    }
    // A short record of every writer: its failure, nothing else.
    const struct {
        int32_t act;
        size_t size;
    } shorts[] = {
        {272, 7},
        {274, sizeof(_BACKUP_INFO) - 1},
        {833, sizeof(_BACKUP_TO_VIRTUAL_DRIVES_INFO) - 1},
        {834, sizeof(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO) - 1},
        {835, sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_INFO) - 1},
        {836, sizeof(H) - 1},
        {837, sizeof(_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO) - 1},
        {838, sizeof(_RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO) - 1},
        {839, sizeof(S) - 1},
        {840, sizeof(J) - 1},
    };
    for (const auto& s : shorts) {
        Logged(s.act, std::vector<uint8_t>(s.size, 0xFF));
    }
    Logged(836, {});

    auto a = Saved();
    ASSERT_EQ(a.size(), std::size(methods) + std::size(kinds) + std::size(shorts) + 1);
    for (size_t i = 0; i < std::size(methods); ++i) {
        EXPECT_EQ(Names(a[i]), std::vector<std::string>{"params"}) << "no target folder";
        const Node* p = a[i].Child("params");
        EXPECT_EQ(p->Param("archivename"), "hv");
        EXPECT_EQ(p->Param("cdp"), methods[i].cdp) << i;
        EXPECT_EQ(p->Param("internal"), methods[i].internal) << i;
        EXPECT_EQ(p->Param("splitsizemb"), "<none>") << "not a VVHD image";
    }
    for (size_t i = 0; i < std::size(kinds); ++i) {
        const Node& n = a[std::size(methods) + i];
        const std::string act = std::to_string(kinds[i].act);
        EXPECT_EQ(Names(n), (std::vector<std::string>{"target", "params"})) << act;
        EXPECT_EQ(n.Child("target")->Child("partition")->Param("number"),
                  std::to_string(m_used[1]->GetPartRelativeNumber()));
        const Node* p = n.Child("params");
        EXPECT_EQ(p->Param("archivepath"), "ftp://h/" + act);
        EXPECT_EQ(p->Param("archivename"), "name" + act);
        EXPECT_EQ(p->Param("archivelabel"), "label" + act);
        EXPECT_EQ(p->Param("splitsizemb"), "2") << act;
        EXPECT_EQ(p->Param("compression"), "Best") << act;
    }
    for (size_t i = std::size(methods) + std::size(kinds); i < a.size(); ++i) {
        EXPECT_EQ(Names(a[i]), std::vector<std::string>{"logerror"}) << a[i].attrs.at("code");
        EXPECT_EQ(a[i].Child("logerror")->attrs.at("code"), "0x10060") << a[i].attrs.at("code");
    }
}

TEST(MailLogText, XmlCharData) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"\"&<>'", "&quot;&amp;&lt;&gt;'"},
        {"a\x01"
         "b\x1f",
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd"},
        {"\t\n\r", "&#9;&#10;&#13;"},
        {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
        {"\xc3", "\xef\xbf\xbd"},                                  // cut sequence
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xef\xbf\xbe", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // U+FFFE
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Logger::xmlchardata(c.in), c.out) << c.in;
    }
    EXPECT_EQ(Logger::xmlchardata(nullptr), "");
}

TEST(MailLogFile, NoMoreThan64OpenElements) {
    plat::testing::TempDir dir;
    std::unique_ptr<Logger::CMailLogger> log(Logger::CreateMailLogger());
    log->setLocation((dir / "maillog.xml").c_str());
    EXPECT_EQ(Logger::NestElements(log.get(), "n", 64), 64);
    EXPECT_EQ(Logger::NestElements(log.get(), "n", 100), 64) << "refused past 64, nothing overrun";
    log->logDebug("after");
    ASSERT_EQ(log->save(true), 0u);
    ExpectXmllintAccepts(dir / "maillog.xml");
    Node root = ReadLog(dir / "maillog.xml");
    int depth = 0;
    for (const Node* n = root.Child("n"); n != nullptr; n = n->Child("n")) {
        ++depth;
    }
    EXPECT_EQ(depth, 64);
    EXPECT_NE(root.Child("debug"), nullptr) << "the depth is back to 0";
}

TEST(MailLogFile, SaveFailuresKeepTheText) {
    plat::testing::TempDir dir;
    std::unique_ptr<Logger::CMailLogger> log(Logger::CreateMailLogger());
    log->logDebug("kept");
    log->setLocation((dir / "no/such/deep/folder/maillog.xml").c_str());
    EXPECT_EQ(log->save(true), 0x10023u);
    EXPECT_GT(log->count(), 0u) << "nothing written, nothing freed";
    log->setLocation(nullptr);
    EXPECT_EQ(log->location(), nullptr);
    EXPECT_EQ(log->save(true), 0u) << "no location: nothing happens";
    EXPECT_GT(log->count(), 0u);
    log->setLocation((dir / "maillog.xml").c_str());
    ASSERT_EQ(log->save(false), 0u);
    EXPECT_EQ(log->count(), 0u);
    const std::string text = plat::testing::ReadFile(dir / "maillog.xml");
    EXPECT_EQ(text, "<debug message=\"kept\"></debug>\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "maillog.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
