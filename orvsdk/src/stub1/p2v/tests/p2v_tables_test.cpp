// The catalogue: every row found by its own id and by nothing else, and the
// log names, writer types and display names the queries and the act logger
// use.
#include <gtest/gtest.h>

#include <string>

#include "stub1/p2v/p2v_tables.h"

namespace {

TEST(P2vTables, EveryRowIsFoundByItsIdAlone) {
    // Starts at a value other than 0, so the first pass, which expects row 0, succeeds only if the
    // search really wrote the index.
    size_t row = 99;
    for (size_t i = 0; i < kP2VOsCount; ++i) {
        EXPECT_TRUE(SearchItem_P2VOSes(g_P2VOSes[i].os, &row));
        // Comparing the index, not just the result, also proves the ids unique: if two rows shared
        // one, a search could return only one of them and the other would fail here.
        EXPECT_EQ(row, i);
    }
    for (size_t i = 0; i < kP2VTargetCount; ++i) {
        EXPECT_TRUE(SearchItem_P2VTargets(g_P2VTargets[i].target, &row));
        EXPECT_EQ(row, i);
    }
    for (size_t i = 0; i < kP2VFormatCount; ++i) {
        EXPECT_TRUE(SearchItem_P2VFormats(g_P2VFormats[i].format, &row));
        EXPECT_EQ(row, i);
    }
    for (size_t i = 0; i < kP2VDeviceCount; ++i) {
        EXPECT_TRUE(SearchItem_P2VDevices(g_P2VDevices[i].device, &row));
        EXPECT_EQ(row, i);
    }
    // Values of no row: the row is reset to 0.
    for (uint32_t v : {3u, 5u, 0x400000u, 0x80000000u, 0xFFFFFFFFu}) {
        // Set again for each value, so that the 0 expected below must have been written by the
        // failing search.
        row = 7;
        EXPECT_FALSE(SearchItem_P2VOSes(v, &row)) << v;
        EXPECT_EQ(row, 0u);
        // For devices 3 is 1 | 2, the processor and memory ids together; a search that tested bits
        // instead of whole values would wrongly find it.
        EXPECT_FALSE(SearchItem_P2VDevices(v, &row)) << v;
    }
    // Id 0 is a real device row, so success here and a failed search both leave row at 0. Only the
    // return value tells them apart.
    EXPECT_TRUE(SearchItem_P2VDevices(0, &row));
    EXPECT_EQ(row, 0u);
    EXPECT_FALSE(SearchItem_P2VTargets(0, &row));
    EXPECT_FALSE(SearchItem_P2VTargets(1024, &row));
    EXPECT_FALSE(SearchItem_P2VFormats(0, &row));
    EXPECT_FALSE(SearchItem_P2VFormats(128, &row));
    EXPECT_FALSE(SearchItem_P2VDevices(512, &row));
}

TEST(P2vTables, LogTexts) {
    struct Case {
        // The kind picks the table: 0 targets, 1 formats, 2 systems, 3 devices, 4 device subtypes.
        // Only kind 4 uses value, as the subtype within device id: 8 with 4 is a SCSI variant, 1
        // with 4 a processor one.
        uint32_t kind, id, value;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, 0, "VMware Workstation / VMware Fusion"},
        {0, 512, 0, "Microsoft Hyper-V 2012"},
        {0, 3, 0, ""},
        {1, 8, 0, "OVF 1.0"},
        {1, 64, 0, "HYPERV"},
        {1, 0, 0, ""},
        {2, 0x80000, 0, "Windows 10"},
        {2, 0, 0, "None"},
        {2, 3, 0, ""},
        {3, 0, 0, "Unknown"},
        {3, 256, 0, "CD-ROM"},
        {4, 8, 4, "lsilogic SAS"},
        {4, 1, 4, "apichalmp"},
        {4, 32, 16, "E10000"},
        {4, 8, 16, ""},
        {4, 2, 1, ""},  // memory has no subtypes
        {4, 3, 1, ""},
        {5, 1, 0, ""},
        {0xFFFFFFFF, 1, 0, ""},
    };
    for (const Case& c : cases) {
        const char* text = P2V_GetLogTxt(c.kind, c.id, c.value);
        // An unknown kind, id or subtype gives an empty string and not null, so callers can print
        // the result unchecked.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << c.kind << " " << c.id << " " << c.value;
    }
}

TEST(P2vTables, ConfigurationWriters) {
    struct Case {
        uint32_t format, type, ovf;
    };
    const Case cases[] = {{1, 1, 0},   {2, 2, 0},  {4, 4, 1}, {8, 4, 2}, {16, 16, 0},
                          {32, 32, 0}, {64, 8, 0}, {3, 0, 0}, {0, 0, 0}, {128, 0, 0}};
    for (const Case& c : cases) {
        // A value no case expects, so a 0 in the table means the function stored 0, even for an
        // unknown format such as 3. Formats 4 and 8 share type 4, and only this output separates
        // them.
        uint32_t ovf = 0xEEEE;
        EXPECT_EQ(P2V_ConvertFormat(c.format, &ovf), c.type) << c.format;
        EXPECT_EQ(ovf, c.ovf) << c.format;
        EXPECT_EQ(P2V_ConvertFormat(c.format, nullptr), c.type);
    }
}

TEST(P2vTables, DisplayNamesAndSlots) {
    EXPECT_STREQ(P2V_DisplayName(g_P2VOSes[0].message), "Unknown");
    EXPECT_STREQ(P2V_DisplayName(g_P2VOSes[22].message), "Windows Server 2016 x64 Edition");
    EXPECT_STREQ(P2V_DisplayName(g_P2VTargets[2].message), "VMware ESX (OVF virtual appliance)");
    EXPECT_STREQ(P2V_DisplayName(g_P2VDevices[6].message), "Network adapter");
    EXPECT_STREQ(P2V_DisplayName(g_P2VDevices[9].message), "CDROM");
    EXPECT_STREQ(P2V_DisplayName(0), "");
    // Type 0: no display name, no slot; the others fill slots 0 to 8.
    EXPECT_STREQ(g_P2VDevices[0].logName, "Unknown");
    EXPECT_EQ(g_P2VDevices[0].message, 0);
    EXPECT_EQ(g_P2VDevices[0].slot, -1);
    for (size_t i = 1; i < kP2VDeviceCount; ++i) {
        // For example, the network adapter in row 6 has slot 5.
        EXPECT_EQ(g_P2VDevices[i].slot, int32_t(i - 1));
    }
    const P2VSubtypeItem* sas = P2V_FindSubtype(g_P2VDevices[4], 4);
    ASSERT_NE(sas, nullptr);
    EXPECT_STREQ(P2V_DisplayName(sas->message), "LSI Logic SAS");
    // Row 2 is memory, which has no subtypes, so the lookup yields null.
    EXPECT_EQ(P2V_FindSubtype(g_P2VDevices[2], 1), nullptr);
}

}  // namespace
