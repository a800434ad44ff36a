// The archive directory table in memory: column checks, inserts that replace
// a row of the same file, updates, selections, transactions and what the
// subscribers hear; the process-wide table and the manager's version record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arcdir_test_support.h"
#include "stub1/model_root.h"

namespace {

using namespace arcdir_test;

struct Heard : ICallback {
    void onInsert(ARC_GUID g) override { events.push_back("insert " + Hex(g)); }
    void onDelete(ARC_GUID g) override { events.push_back("delete " + Hex(g)); }
    void onUpdate(ARC_GUID g) override { events.push_back("update " + Hex(g)); }
    void onRefresh() override { events.push_back("refresh"); }
    static std::string Hex(ARC_GUID g) {
        char t[17];
        formatGUID(g, t);
        return t;
    }
    std::vector<std::string> events;
};

class ArcdirTable : public ListsFixture {};

TEST_F(ArcdirTable, ColumnValuesAreChecked) {
    struct Case {
        ArchiveTableFieldIndex column;
        const char* given;
        const char* kept;
    } cases[] = {
        {ArchiveID, "12345", ""},               // the second group is missing
        {ArchiveID, "123456789", "123456789"},  // eight digits high, one low
        {Size, "x", ""},
        {Size, "4096", "4096"},
        {Description, "two\nlines\r", "two_lines_"},
        {UserData,
         "a\x01"
         "b",
         "a_b"},
        {Location, nullptr, ""},
    };
    for (const Case& c : cases) {
        CTableField f(c.column);
        f = c.given;
        EXPECT_STREQ(f.asString(), c.kept) << getFieldName(c.column) << " " << c.kept;
    }
    CTableField id(ArchiveID, "0000000a0000000b");
    ARC_GUID g;
    EXPECT_TRUE(id.asGUID(g));
    EXPECT_EQ(g, Guid(0xa, 0xb));
    CTableField zero(ArchiveID, "0000000000000000");
    EXPECT_FALSE(zero.asGUID(g));
    CTableField longText(UserData, std::string(600, 'u').c_str());
    EXPECT_EQ(std::string(longText.asString()).size(), 499u);
    // A cut never splits a character.
    std::string wide = std::string(498, 'w') + "\xc3\xa9";
    CTableField utf(UserData, wide.c_str());
    EXPECT_EQ(std::string(utf.asString()), std::string(498, 'w'));
    EXPECT_EQ(getFieldIndex("dbversion"), DBVersion);
    EXPECT_EQ(getFieldIndex("nothing"), FieldsCount);
    EXPECT_STREQ(getFieldName(FieldsCount), "Unknown");
    EXPECT_TRUE(CTableField(Location, "A") == CTableField(Location, "a"));
    EXPECT_FALSE(CTableField(Location, "A") == CTableField(MapLocation, "a"));
}

TEST_F(ArcdirTable, RowKinds) {
    struct Case {
        const char* version;
        const char* flags;
        const char* type;
        bool virtualImage;
        bool sector;
    } cases[] = {
        {"8", "arc{0001,05,00000020}!", "2", true, false},
        {"8", "arc{0001,05,0000001f}!", "2", false, true},
        {"6", "arc{1,5,0,0,0,0,0,1,0}", "2", true, false},
        {"2", "arc{1,5,1,1,1,1}", "2", false, true},
        {"9", "arc{0001,05,00000020}!", "2", false, true},
        {"8", "", "7", false, false},
    };
    for (const Case& c : cases) {
        CTableRow row;
        row.field(DBVersion) = c.version;
        row.field(ArchiveFlags) = c.flags;
        row.field(ArchiveType) = c.type;
        EXPECT_EQ(row.IsVirtualImage(), c.virtualImage) << c.flags;
        EXPECT_EQ(row.IsSectorImage(), c.sector) << c.flags;
        EXPECT_FALSE(row.IsValidImageFields());
    }
}

TEST_F(ArcdirTable, InsertReplacesTheRowOfTheSameFile) {
    CArchiveTable table;
    Heard heard;
    table.subscribe(&heard);
    EXPECT_EQ(table.insert_(Row(Guid(0, 1), "/arc/a.vbf")), 0);
    EXPECT_EQ(table.insert_(Row(Guid(0, 2), "/ARC/A.vbf")), 0);
    ASSERT_EQ(table.rows().size(), 1u);
    EXPECT_STREQ(table.rows().front().fieldAsString(ArchiveID), "0000000000000002");
    EXPECT_STREQ(table.rows().front().fieldAsString(DBVersion), "8");
    // Keep-others leaves the older row.
    CTableRow* added = nullptr;
    EXPECT_EQ(table.insert_(Row(Guid(0, 3), "/arc/a.vbf"), &added, true), 0);
    EXPECT_EQ(table.rows().size(), 2u);
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->fieldAsString(ArchiveID), "0000000000000003");
    // Another host: another file.
    FieldList elsewhere = Row(Guid(0, 4), "/arc/a.vbf");
    elsewhere << CTableField(HostAddress, "cdb://drive1.burner0");
    EXPECT_EQ(table.insert_(elsewhere), 0);
    EXPECT_EQ(table.rows().size(), 3u);
    ITransaction* t = table.transaction_();
    t->commit();
    EXPECT_EQ(heard.events, (std::vector<std::string>{"refresh"}))  // 5 changes of 3 rows
        << "many changes";
    table.unsubscribe(&heard);
}

TEST_F(ArcdirTable, UpdatesSelectionsAndDistinctValues) {
    CArchiveTable table;
    PredicateList all;
    EXPECT_EQ(table.select_(all), kEmptySelection);
    EXPECT_TRUE(table.selection().empty());
    for (uint32_t i = 1; i <= 4; ++i) {
        FieldList f = Row(Guid(0, i), ("/a" + std::to_string(i)).c_str());
        f << CTableField(Description, i == 2 ? "B" : "A") << CTableField(UserData, "kept");
        table.insert_(f);
    }
    IsArcGUID second(Guid(0, 2));
    PredicateList one;
    one << &second;
    // Only the listed columns without an "ArchiveID" field.
    FieldList desc;
    desc << CTableField(Description, "changed");
    table.update_(desc, one);
    ASSERT_EQ(table.select_(one), 0);
    CTableRow* row = table.selection().front();
    EXPECT_STREQ(row->fieldAsString(Description), "changed");
    EXPECT_STREQ(row->fieldAsString(UserData), "kept");
    // With "ArchiveID" every other column not listed becomes empty.
    FieldList whole = Row(Guid(0, 2), "/a2");
    table.update_(whole, one);
    EXPECT_STREQ(row->fieldAsString(Description), "");
    EXPECT_STREQ(row->fieldAsString(UserData), "");
    EXPECT_STREQ(row->fieldAsString(DBVersion), "8");

    std::unique_ptr<FieldList> values(table.distinct_values(Description));
    ASSERT_NE(values, nullptr);
    std::vector<std::string> texts;
    for (const CTableField& f : *values) {
        texts.push_back(f.asString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"A", "", "A"}));

    IsArcLocation byFile("/A3");
    PredicateList either;
    either << &second << &byFile;
    EXPECT_EQ(table.select_(either), kEmptySelection);
    EXPECT_EQ(table.select_or_(either), 0);
    EXPECT_EQ(table.selection().size(), 2u);
    IsArcSuperLocation under("\\a");
    PredicateList prefix;
    prefix << &under;
    EXPECT_EQ(table.select_(prefix), 0);
    EXPECT_EQ(table.selection().size(), 4u);
    IsArcSuperLocation none("");
    PredicateList never;
    never << &none;
    EXPECT_FALSE(table.exists_(never));
    EXPECT_TRUE(table.exists_(all));
    table.delete_(all);
    EXPECT_FALSE(table.exists_(all));
}

TEST_F(ArcdirTable, SubscribersHearSmallChangesOneByOne) {
    for (int inserted : {4, 5}) {
        CArchiveTable table;
        for (int i = 0; i < 100 - inserted; ++i) {
            table.insert_(Row(Guid(1, uint32_t(i + 1)), ("/r" + std::to_string(i)).c_str()));
        }
        table.transaction_()->commit();
        Heard heard;
        table.subscribe(&heard);
        ITransaction* t = table.transaction_();
        EXPECT_TRUE(table.isTransaction_());
        ITransaction* inner = table.transaction_();
        ASSERT_NE(inner, nullptr);
        inner->rollback();  // detached: only released
        EXPECT_TRUE(table.isTransaction_());
        for (int i = 0; i < inserted; ++i) {
            table.insert_(Row(Guid(2, uint32_t(i + 1)), ("/n" + std::to_string(i)).c_str()));
        }
        t->commit();
        EXPECT_EQ(table.rows().size(), 100u);
        if (inserted == 4) {
            EXPECT_EQ(heard.events, (std::vector<std::string>{
                                        "insert 0000000200000001", "insert 0000000200000002",
                                        "insert 0000000200000003", "insert 0000000200000004"}));
        } else {
            EXPECT_EQ(heard.events, (std::vector<std::string>{"refresh"}));
        }
    }
}

TEST_F(ArcdirTable, RollbackDropsChangesAndCaseOnlyUpdatesChangeNothing) {
    CArchiveTable table;
    FieldList f = Row(Guid(0, 7), "/x");
    f << CTableField(Description, "Text");
    table.insert_(f);
    Heard heard;
    table.subscribe(&heard);
    table.transaction_()->commit();
    heard.events.clear();

    ITransaction* t = table.transaction_();
    table.insert_(Row(Guid(0, 8), "/y"));
    EXPECT_EQ(table.exists_(PredicateList()), true);
    t->rollback();
    EXPECT_EQ(table.rows().size(), 1u);
    table.transaction_()->commit();
    EXPECT_TRUE(heard.events.empty());

    table.update_field(Guid(0, 7), Description, "TEXT");
    FieldList same;
    same << CTableField(Description, "text");
    IsArcGUID seven(Guid(0, 7));
    PredicateList p;
    p << &seven;
    table.update_(same, p);
    table.update_field(Guid(0, 7), UserData, "u");
    table.update_field(Guid(0, 7), UserData, "v");
    table.transaction_()->commit();
    EXPECT_EQ(heard.events, (std::vector<std::string>{"refresh"}))
        << "two updates of one row in a table of one";
    EXPECT_STREQ(table.rows().front().fieldAsString(Description), "Text");

    // Deleting everything reports nothing.
    heard.events.clear();
    table.delete_(PredicateList());
    table.transaction_()->commit();
    EXPECT_TRUE(heard.events.empty());
    table.unsubscribe(&heard);
}

TEST_F(ArcdirTable, ProcessTableFollowsTheDisabledSetting) {
    uint8_t record[CModelRoot::kVersionRecordSize];
    EXPECT_EQ(CModelRoot::GetVersion(nullptr), 0x10060u);
    const uint8_t saved = CModelRoot::m_Layout.u8(6230);
    for (uint8_t disabled : {0, 1}) {
        CModelRoot::m_Layout.set_u8(6230, disabled);
        ASSERT_EQ(CModelRoot::GetVersion(record), 0u);
        EXPECT_EQ(rec::LoadLe32(record), 21u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 12), "21.5.10-alpha");
        EXPECT_EQ(rec::LoadLe32(record + 84), disabled ? 0u : 0x4000000u);
        IArchiveTable* table = getArchiveTable();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(getArchiveTable(), table);
        EXPECT_EQ(dynamic_cast<CFakeArchiveTable*>(table) != nullptr, disabled != 0);
        EXPECT_EQ(table->location(), nullptr);
        EXPECT_EQ(table->name(), nullptr);
        table->setLocation("file://./");
        EXPECT_STREQ(table->location(), "file://./");
        if (disabled) {
            EXPECT_EQ(table->save(), 0);
        }
        doneArchiveTable();
    }
    CModelRoot::m_Layout.set_u8(6230, saved);
    doneArchiveTable();
}

}  // namespace
