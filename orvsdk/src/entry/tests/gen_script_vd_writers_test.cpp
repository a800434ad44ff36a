// The virtual-drive writers of the script generator, from the records the
// acts take to the exact text; enciphered passwords are compared by shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "entry/gen_script.h"
#include "entry/name_tables.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/testing/log_harness.h"
#include "testing/tools.h"

namespace {

using Req = _STUB1_GENERATE_SCRIPT;
using Bytes = std::vector<uint8_t>;
// Size of one image locator. The record offsets below are built from it, so the tests follow the
// structure's layout instead of repeating its size as a number.
constexpr size_t kLoc = sizeof(_VIRTUAL_DRIVE_LOCATOR);
// Bytes as they lie in a record. The first three groups are little-endian, so 78 56 34 12 BC 9A F0
// DE is printed as 12345678-9abc-def0, and the last eight bytes keep their order:
// 0123-456789abcdef.
const uint8_t kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

std::string Comment(int32_t code) {
    // The wording is taken from the table at run time, so the tests fix the shape of the heading
    // (comment line, print line, empty print) but not the text for each act.
    const std::string text = getActCodeComment(uint32_t(code));
    return "// " + text + "\r\nprint \"" + text + "\"\r\nprint \"\"\r\n";
}

// Enciphered passwords differ from run to run: their digits become "*".
std::string Masked(std::string text) {
    // The tail shared by the keys pwde, pwdee, base_pwde and source_pwdee. Other keys end in "e"
    // too, such as /name or /subtype, and they stay as they are because their values in these
    // tests are not made up purely of lower-case hex digits.
    static constexpr char kMark[] = "e = \"";
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
        // sizeof counts the terminating zero, so one is taken off to land on the first character
        // of the value.
        const size_t from = at + sizeof kMark - 1;
        const size_t end = text.find_first_not_of("0123456789abcdef", from);
        // The digits must run right up to the closing quote and there must be at least one. Thus e
        // = "3f9a" becomes e = "*", while e = "" stays visible and fails against an expected "*".
        if (end != std::string::npos && end > from && text[end] == '"') {
            text.replace(from, end - from, "*");
        }
    }
    return text;
}

// Fixture that gives each test its own manager, request and open script file. A test puts a
// record, then calls Text to fetch what was written and start over, so each expected text covers
// just the records put since the previous call.
class VdWriters : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        // Starts at 1 so that the check below passes only if the constructor really stored 0.
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
        m_path = m_dir / "job.txt";
        // The request is its fixed part up to kOffPath followed by the path and its zero. The
        // total size goes into the first four bytes and the other fixed fields stay 0, including
        // the flags that BackupOptionBlock changes later.
        m_request.assign(Req::kOffPath + m_path.size() + 1, 0);
        base::StoreLe32(m_request.data(), uint32_t(m_request.size()));
        std::memcpy(m_request.data() + Req::kOffPath, m_path.c_str(), m_path.size() + 1);
        m_script = std::make_unique<CGenScript>(m_man.get(), m_request.data(), m_request.size());
        ASSERT_EQ(m_script->Open(), 0u);
    }
    void TearDown() override {
        // The generator was given the plain pointer of m_man, so it has to go before the manager
        // does. The harness is taken down last, in the reverse order of SetUp.
        m_script.reset();
        m_man.reset();
        LogHarness::TearDown();
    }
    // Closes the file so that its contents can be read in full, then opens it again for the next
    // record. The callers rely on Open starting with an empty file: a second call with no Put in
    // between returns "".
    std::string Text() {
        m_script->Close();
        std::string s = plat::testing::ReadFile(m_path);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_EQ(m_script->Open(), 0u);
        return s;
    }
    // Hands the record over with its exact length and returns the result code. The tests expect 0
    // for success, 0x1101A where a length, count, index or offset goes beyond the record, and
    // 0x10060 for a missing record or a value that is not accepted.
    uint32_t Put(int32_t code, const Bytes& record) {
        return m_script->PutInScript(code, record.data(), record.size(), 0, 0, 0);
    }
    // The act's text against the expected one. Where the cipher refuses a
    // password, the text stops before the password's key and no clear
    // password is written.
    void Expect(int32_t code, const Bytes& record, const std::string& expected) {
        const uint32_t r = Put(code, record);
        // Read before the result is looked at, so the file is emptied for the next case on both
        // paths.
        const std::string text = Text();
        // The cipher's refusal is tolerated only for cases that expect an enciphered password; for
        // any other record the same code is a failure.
        if (r == 0x10095u && expected.find("e = \"*\"") != std::string::npos) {
            // What was written has to be an exact beginning of the expected text, and it has to
            // stop before the final "e" of the first enciphered key. A clear password in the
            // output would already break the first comparison.
            EXPECT_EQ(expected.substr(0, text.size()), text);
            EXPECT_LT(text.size(), expected.find("e = \"*\""));
            EXPECT_EQ(text.find("pw"), std::string::npos) << text;
            return;
        }
        ASSERT_EQ(r, 0u);
        EXPECT_EQ(Masked(text), expected);
    }

    std::unique_ptr<CStubMan> m_man;
    std::string m_path;
    // The generator works on this buffer and the backup test changes a flag in it while the script
    // is open. Do not resize or replace it during the script's life, or the pointer given to the
    // generator dangles.
    Bytes m_request;
    // Declared last, so that it is also destroyed first should the members go without TearDown.
    std::unique_ptr<CGenScript> m_script;
};

// A host-path image locator at `offset` of the record.
void PutLocator(Bytes& r, size_t offset, const char* path) {
    // The record must already have room for a whole locator at the offset, since neither the store
    // nor the copy checks it. A locator left at zero, as in the byDisk record, names no path.
    base::StoreLe32(r.data() + offset, kLocatorPath);
    std::strcpy(reinterpret_cast<char*>(r.data() + offset + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath),
                path);
}
void PutText(Bytes& r, size_t offset, const char* text) {
    // Copies the terminating zero as well, so a text put over a longer one ends correctly although
    // the old tail stays behind it. The length is not checked against the field or the record.
    std::strcpy(reinterpret_cast<char*>(r.data() + offset), text);
}

// Act 350: connect (1), create without parent, create with a parent.
Bytes Drive(uint32_t action, uint32_t flags, uint32_t kind) {
    // 682 fixed bytes and two locators: the parent image at 682 and the image itself right after
    // it. Callers change single fields of this base record, so each case shows the effect of a few
    // values.
    Bytes r(682 + 2 * kLoc, 0);
    base::StoreLe32(r.data(), action);
    base::StoreLe32(r.data() + 4, flags);
    base::StoreLe32(r.data() + 265, kind);
    // All bits set means no value here: the bare VVHD case gets no mfs line, whereas 4 << 30 in
    // the full one is written in units of 1024 as 4194304.
    base::StoreLe64(r.data() + 369, ~0ull);
    base::StoreLe32(r.data() + 389, 2);
    base::StoreLe64(r.data() + 658, 1ull << 30);
    PutLocator(r, 682 + kLoc, "/img/d.vhd");
    return r;
}

// Runs act 350 through its three commands. An option block precedes vd_create for VVHD; the other
// kinds put everything on the command line. Flags 0x3 become words for a connection, while
// creation writes its flags as a hex number.
TEST_F(VdWriters, ConnectAndCreate) {
    const std::string head = Comment(350);
    Bytes ro = Drive(1, 0x3, 4);
    PutText(ro, 8, "secret");
    // Quotes in a label are no obstacle here because a connection does not use the label. The same
    // kind of label in a VVHD creation is refused further down.
    PutText(ro, 305, "unused \"label\"");
    Bytes vvhd = Drive(2, 0, 7);
    Bytes vvhdFull = Drive(2, 0x10, 7);
    PutText(vvhdFull, 305, "Disk A");
    base::StoreLe64(vvhdFull.data() + 369, 4ull << 30);
    // 9 is expected to give "cmp normal" just as the 2 of the base record does, so a number
    // without a name of its own does not drop the line.
    base::StoreLe32(vvhdFull.data() + 389, 9);
    base::StoreLe32(vvhdFull.data() + 397, 4);
    // For a VVHD this password goes into the option block as pwdee; the password at offset 8 goes
    // onto the command line instead, as the connect and differencing cases show.
    PutText(vvhdFull, 401, "inner");
    Bytes vmdk = Drive(2, 0, 3);
    base::StoreLe32(vmdk.data() + 269, 0x21);
    base::StoreLe32(vmdk.data() + 297, 8);
    base::StoreLe32(vmdk.data() + 301, 4);
    Bytes noSub = vmdk;
    // An adapter that is known with a subtype that is not: /adapter stays and /subtype is left
    // out.
    base::StoreLe32(noSub.data() + 301, 3);
    Bytes noAdapter = vmdk;
    // With an unknown adapter the subtype has nothing to be looked up in, so both options go,
    // although the subtype field still holds 4.
    base::StoreLe32(noAdapter.data() + 297, 32);
    Bytes sata = Drive(2, 0, 3);
    base::StoreLe32(sata.data() + 297, 16);
    base::StoreLe32(sata.data() + 301, 1);
    Bytes vhdScsi = Drive(2, 0, 4);  // adapters are for VMDK only
    base::StoreLe32(vhdScsi.data() + 297, 8);
    // An unknown kind is not refused: /vendor is written with an empty value.
    Bytes odd = Drive(2, 0, 9);
    // With the flag and the parent locator set, the command becomes vd_create_diff, which names
    // the base image and carries neither /size nor /vendor.
    Bytes diff = Drive(2, 0x4, 4);
    PutLocator(diff, 682, "/img/base.vhd");
    PutText(diff, 8, "pw");
    // The size field holds 1 << 30 bytes and the script takes units of 1024: 1073741824 / 1024 =
    // 1048576.
    const std::string create = "vd_create /path = \"/img/d.vhd\" /size = 1048576";
    struct Case {
        const char* name;
        Bytes record;
        std::string text;
    } cases[] = {
        {"connect", ro, "vd_connect /path = \"/img/d.vhd\" /readonly /flat /pwdee = \"*\"\r\n\r\n"},
        {"bare VVHD", vvhd,
         "vd_create_options\r\n\tcmp normal\r\n" + create + " /vendor = \"VVHD\"\r\n\r\n"},
        {"full VVHD", vvhdFull,
         "vd_create_options\r\n\tlabel = \"Disk A\"\r\n\tcmp normal\r\n\tmfs = 4194304\r\n"
         "\tpwdee = \"*\"\r\n\tcrypt aes256\r\n" +
             create + " /vendor = \"VVHD\" /flags = 0x10\r\n\r\n"},
        {"VMDK SCSI", vmdk,
         create + " /vendor = \"VMDK\" /adapter = \"SCSI\" /subtype = \"LSILOGICSAS\""
                  " /attributes = 0x21\r\n\r\n"},
        {"unknown subtype", noSub,
         create + " /vendor = \"VMDK\" /adapter = \"SCSI\" /attributes = 0x21\r\n\r\n"},
        {"unknown adapter", noAdapter, create + " /vendor = \"VMDK\" /attributes = 0x21\r\n\r\n"},
        {"SATA", sata,
         create + " /vendor = \"VMDK\" /adapter = \"SATA\" /subtype = \"AHCI\"\r\n\r\n"},
        {"VHD ignores adapter", vhdScsi, create + " /vendor = \"VHD\"\r\n\r\n"},
        {"unknown kind", odd, create + " /vendor = \"\"\r\n\r\n"},
        {"differencing", diff,
         "vd_create_diff /path = \"/img/d.vhd\" /base = \"/img/base.vhd\" /flags = 0x4"
         " /pwdee = \"*\"\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expect(350, c.record, head + c.text);
    }
    // An action that is neither, a quote in the label or in the image
    // path: refused before the comment.
    Bytes badLabel = vvhd;
    PutText(badLabel, 305, "a\"b");
    Bytes badPath = Drive(1, 0, 4);
    // A line break inside a path would end the command and turn the rest into a script line of its
    // own, so control characters have to be refused like quotes.
    PutLocator(badPath, 682 + kLoc, "/img/x\r\nvd_delete");
    for (const Bytes& bad : {Drive(3, 0, 4), badLabel, badPath}) {
        EXPECT_EQ(Put(350, bad), 0x10060u);
    }
    // One byte less than the fixed part and the two locators.
    EXPECT_EQ(Put(350, Bytes(682 + 2 * kLoc - 1)), 0x1101Au);
    EXPECT_EQ(m_script->PutInScript(350, nullptr, 0, 0, 0, 0), 0x10060u);
    // Covers all five refusals at once: checking comes before writing, so not even the heading of
    // the act may be in the file.
    EXPECT_EQ(Text(), "");
}

// Covers acts 351, 352, 354, 362 and 368. The case records end exactly with the last byte they
// need, which lets the loop test the length check of each by cutting a single byte.
TEST_F(VdWriters, DisconnectConnectSeveralDeleteCopyMerge) {
    Bytes byPath(164 + kLoc, 0);
    PutLocator(byPath, 164, "/img/d.vhd");
    // The locator stays zero and the disk identifier at offset 8 is filled in. The writer then
    // selects the disk and gives vd_disconnect no path; with a path it clears the selection first.
    Bytes byDisk(164 + kLoc, 0);
    ObjID_tag id{};
    id.kind = kObjDisk;
    id.diskNumber = 2;
    std::memcpy(byDisk.data() + 8, &id, sizeof id);
    Bytes three(265 + 3 * kLoc, 0);
    base::StoreLe32(three.data(), 0x1);
    // The number of locators that follow the 265 fixed bytes. Each gives one img line, in record
    // order, ahead of the command.
    base::StoreLe32(three.data() + 261, 3);
    PutLocator(three, 265, "/a.vhd");
    PutLocator(three, 265 + kLoc, "/b.vhd");
    PutLocator(three, 265 + 2 * kLoc, "/c.vhd");
    PutText(three, 4, "pw");
    // A count of 0 with no locators is a valid record and gives the bare command.
    Bytes none(265, 0);
    Bytes flatDelete(258 + kLoc, 0);
    flatDelete[0] = 1;
    PutLocator(flatDelete, 258, "/a.vhd");
    Bytes plainDelete = flatDelete;
    plainDelete[0] = 0;
    PutText(plainDelete, 1, "pw");
    Bytes copy(518 + 2 * kLoc, 0);
    base::StoreLe32(copy.data(), 0x2);
    PutText(copy, 4, "s");
    PutText(copy, 261, "t");
    PutLocator(copy, 518, "/a.vhd");
    PutLocator(copy, 518 + kLoc, "/b.vhdx");
    Bytes plainCopy = copy;
    // Clears flags and both passwords but keeps the locators, which begin at 518, so the optional
    // parts of the command must disappear.
    std::memset(plainCopy.data(), 0, 518);
    Bytes merge(265 + kLoc, 0);
    base::StoreLe32(merge.data(), 0x1);
    base::StoreLe32(merge.data() + 261, 2);
    PutLocator(merge, 265, "/d.vhd");
    Bytes keep = merge;
    base::StoreLe32(keep.data(), 0);
    PutText(keep, 4, "pw");
    struct Case {
        int32_t code;
        Bytes record;
        std::string text;
    } cases[] = {
        {351, byPath, "unselect all\r\nvd_disconnect /path = \"/img/d.vhd\"\r\n\r\n"},
        {351, byDisk, "select disk 2\r\nvd_disconnect\r\n\r\n"},
        {352, three,
         "img = \"/a.vhd\"\r\nimg = \"/b.vhd\"\r\nimg = \"/c.vhd\"\r\n"
         "vd_connect_drives /readonly /pwdee = \"*\"\r\n\r\n"},
        {352, none, "vd_connect_drives\r\n\r\n"},
        {354, flatDelete, "vd_delete /path = \"/a.vhd\" /flat\r\n\r\n"},
        {354, plainDelete, "vd_delete /path = \"/a.vhd\" /pwdee = \"*\"\r\n\r\n"},
        {362, copy,
         "vd_copy /source_path = \"/a.vhd\" /target_path = \"/b.vhdx\" /flags = 0x2"
         " /source_pwdee = \"*\" /target_pwdee = \"*\"\r\n\r\n"},
        {362, plainCopy, "vd_copy /source_path = \"/a.vhd\" /target_path = \"/b.vhdx\"\r\n\r\n"},
        {368, merge, "vd_merge_diffs /path = \"/d.vhd\" /level = 2 /delete\r\n\r\n"},
        {368, keep, "vd_merge_diffs /path = \"/d.vhd\" /level = 2 /pwdee = \"*\"\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Expect(c.code, c.record, Comment(c.code) + c.text);
        // The shortened record has to fail by itself and leave the file empty, although the same
        // record was accepted a moment before.
        EXPECT_EQ(Put(c.code, Bytes(c.record.begin(), c.record.end() - 1)), 0x1101Au);
        EXPECT_EQ(Text(), "");
    }
    // A count beyond the record, and one bad path among several: nothing.
    Bytes many = three;
    // Four locators announced, three present.
    base::StoreLe32(many.data() + 261, 4);
    EXPECT_EQ(Put(352, many), 0x1101Au);
    Bytes quoted = three;
    // The bad path is the last of three. An empty file afterwards shows that all paths are checked
    // before the first img line is written.
    PutLocator(quoted, 265 + 2 * kLoc, "/c\".vhd");
    EXPECT_EQ(Put(352, quoted), 0x10060u);
    Bytes badTarget = copy;
    PutLocator(badTarget, 518 + kLoc, "/b\x01.vhd");
    EXPECT_EQ(Put(362, badTarget), 0x10060u);
    EXPECT_EQ(Text(), "");
}

// Act 358: a machine description after the fixed fields, with its device
// table, its file table and its name.
struct Device {
    // The meaning of value depends on type: 2 processors, 2048 of memory, vendor 3 (VMDK) for a
    // disk, connection 4 (NAT) for a network card. parent is an index into the device list, or
    // 0xFFFFFFFF for none, and file is an index into the file table.
    uint32_t type, subtype, parent, value, file;
    uint64_t capacity;
};
Bytes Config(uint32_t application, uint32_t version, uint32_t format, uint32_t os, uint32_t boot,
             const std::vector<Device>& devices, const char* name) {
    // Where the machine description starts. It opens with a 32-byte header, and the table offsets
    // stored in that header count from the header's end, not from the start of the record.
    constexpr size_t kM = 2240;
    Bytes r(kM + 32, 0);
    // The bit that makes the writer print device GUIDs; the "without GUIDs" case clears it and
    // expects the same line without that part.
    r[0] = 0x2;
    base::StoreLe32(r.data() + 1028, application);
    base::StoreLe32(r.data() + 1032, version);
    base::StoreLe32(r.data() + 1036, format);
    base::StoreLe32(r.data() + 1040, kM);
    PutText(r, 1209, "/vm/one.vmx");
    base::StoreLe32(r.data() + kM, boot);
    base::StoreLe32(r.data() + kM + 4, os);
    base::StoreLe32(r.data() + kM + 12, uint32_t(devices.size()));
    for (const Device& d : devices) {
        // One device entry is 44 bytes: five 32-bit fields, the 64-bit capacity at 20 and the GUID
        // at 28.
        Bytes e(44, 0);
        base::StoreLe32(e.data(), d.type);
        base::StoreLe32(e.data() + 4, d.subtype);
        base::StoreLe32(e.data() + 8, d.parent);
        base::StoreLe32(e.data() + 12, d.value);
        base::StoreLe32(e.data() + 16, d.file);
        base::StoreLe64(e.data() + 20, d.capacity);
        std::memcpy(e.data() + 28, kGuid, 16);
        r.insert(r.end(), e.begin(), e.end());
    }
    // Must be stored exactly here, when the record ends where the file table begins. Without
    // devices the offset is 0, with eight of them 8 * 44 = 352.
    base::StoreLe32(r.data() + kM + 24, uint32_t(r.size() - kM - 32));
    for (const char* file : {"a.vmdk", "b.vmdk"}) {
        const size_t at = r.size();
        // A file entry is a 32-bit length and the characters without a terminating zero. resize
        // may move the buffer, so addresses are taken from data() again afterwards.
        r.resize(at + 4 + std::strlen(file));
        base::StoreLe32(r.data() + at, uint32_t(std::strlen(file)));
        std::memcpy(r.data() + at + 4, file, std::strlen(file));
    }
    // All bits set stands for no name. Without devices the name starts at 20, after two file
    // entries of 4 + 6 bytes.
    base::StoreLe32(r.data() + kM + 28, name ? uint32_t(r.size() - kM - 32) : 0xFFFFFFFF);
    if (name != nullptr) {
        r.insert(r.end(), name, name + std::strlen(name) + 1);
    }
    return r;
}

// Checks how names are looked up when they are missing as much as when they exist. Unknown device
// properties are left out, an unknown system gives UNKNOWN, and an unknown application or format
// gives an empty value.
TEST_F(VdWriters, VirtualMachineConfiguration) {
    constexpr uint32_t kNo = 0xFFFFFFFF;
    // The order matters: the position is the printed device number, and the disk at 3 names the
    // SCSI adapter at 2 as its parent. Type 1000 has no name, so just its parent is printed;
    // vendor 9 and the SATA subtype 2 are dropped in the same way.
    const std::vector<Device> devices = {
        {1, 4, kNo, 2, 0, 0},          {2, 0, kNo, 2048, 0, 0},  {8, 2, kNo, 0, 0, 0},
        {128, 0, 2, 3, 1, 1ull << 30}, {32, 4, kNo, 4, 0, 0},    {1000, 1, 0, 7, 0, 0},
        {16, 2, kNo, 0, 0, 0},         {128, 0, kNo, 9, 0, 512},
    };
    const std::string path = " /path = \"/vm/one.vmx\"\r\n\r\n";
    // The name is empty but present here, unlike the null name of another case; both give /name =
    // "". Boot value 0x2 gives BIOS, 0x3 gives EFI, and 0 leaves /boot out.
    Bytes noGuids = Config(512, 2, 64, 0x200000, 0x2, {{128, 0, kNo, 8, 0, 4096}}, "");
    noGuids[0] = 0;
    struct Case {
        const char* name;
        Bytes record;
        std::string text;
    } cases[] = {
        {"devices", Config(1, 4, 1, 0x800, 0x3, devices, "VM one"),
         "vd_create_config_options\r\n"
         "\tvd_device = \"Device:00 Type:PROCESSOR Subtype:APICHALMP Number:2\"\r\n"
         "\tvd_device = \"Device:01 Type:MEMORY Size:2048\"\r\n"
         "\tvd_device = \"Device:02 Type:SCSI Subtype:LSILOGIC\"\r\n"
         "\tvd_device = \"Device:03 Type:HARDDISK Parent:02 Vendor:VMDK Capacity:1073741824"
         " Guid:{12345678-9abc-def0-0123-456789abcdef} File:b.vmdk\"\r\n"
         "\tvd_device = \"Device:04 Type:NETWORK Subtype:E1000 Connection:NAT\"\r\n"
         "\tvd_device = \"Device:05 Parent:00\"\r\n"
         "\tvd_device = \"Device:06 Type:SATA\"\r\n"
         "\tvd_device = \"Device:07 Type:HARDDISK Capacity:512"
         " Guid:{12345678-9abc-def0-0123-456789abcdef} File:a.vmdk\"\r\n"
         "vd_create_config /format = \"VMWARE_WORKSTATION\" /version = \"7.0\" /config = \"VMX\""
         " /name = \"VM one\" /os = \"WIN7_64\" /boot = \"EFI\"" +
             path},
        {"no devices, no name", Config(64, 9, 3, 0, 0, {}, nullptr),
         "vd_create_config /format = \"PARALLELS_WORKSTATION\" /version = \"0\" /config = \"\""
         " /name = \"\" /os = \"UNKNOWN\"" +
             path},
        {"version not listed", Config(2, 2, 8, 0x1, 0x2, {}, "x"),
         "vd_create_config /format = \"VMWARE_ESX\" /version = \"UNKNOWN\" /config = \"OVF_10\""
         " /name = \"x\" /os = \"WIN2000\" /boot = \"BIOS\"" +
             path},
        {"unknown application", Config(3, 0, 2, 0x3, 0, {}, "x"),
         "vd_create_config /format = \"\" /version = \"UNKNOWN\" /config = \"VMC\""
         " /name = \"x\" /os = \"UNKNOWN\"" +
             path},
        {"without GUIDs", noGuids,
         "vd_create_config_options\r\n"
         "\tvd_device = \"Device:00 Type:HARDDISK Vendor:VHDX Capacity:4096 File:a.vmdk\"\r\n"
         "vd_create_config /format = \"HYPER_V_2012\" /version = \"R2G2\" /config = \"HYPERV\""
         " /name = \"\" /os = \"WIN2016_64\" /boot = \"BIOS\"" +
             path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expect(358, c.record, Comment(358) + c.text);
    }
    // Offsets and indexes outside the record, and quotes in the name, a
    // file name or the path: refused before the first line.
    Bytes farMachine = Config(1, 0, 1, 0, 0, {}, "x");
    // Leaves 31 bytes from the offset to the end of the record, one less than the header needs.
    base::StoreLe32(farMachine.data() + 1040, uint32_t(farMachine.size() - 31));
    Bytes manyDevices = Config(1, 0, 1, 0, 0, devices, "x");
    // 1000 entries of 44 bytes would reach far beyond the record, which holds eight.
    base::StoreLe32(manyDevices.data() + 2240 + 12, 1000);
    Bytes cutName = Config(1, 0, 1, 0, 0, {}, "name");
    // Removes the terminating zero of the name: a name has to end inside the record.
    cutName.pop_back();
    Bytes badPath = Config(1, 0, 1, 0, 0, {}, "x");
    PutText(badPath, 1209, "/vm/\"one");
    struct Bad {
        Bytes record;
        uint32_t result;
    } bad[] = {
        {farMachine, 0x1101A},
        {manyDevices, 0x1101A},
        {Config(1, 0, 1, 0, 0, {{128, 0, kNo, 3, 2, 0}}, "x"), 0x1101A},
        {cutName, 0x1101A},
        {Config(1, 0, 1, 0, 0, {}, "a\"b"), 0x10060},
        {Config(1, 0, 1, 0, 0, {{128, 0, kNo, 3, 0, 0}}, "x"), 0},
        {badPath, 0x10060},
    };
    for (Bad& b : bad) {
        // A result of 0 in the table marks the record that still has to be spoiled; the loop puts
        // the quote in and sets the real expectation, which is why it takes its elements by
        // non-const reference.
        if (b.result == 0) {
            // A file name that would end the device's quotes.
            const std::string file = "a.vmdk";
            auto at = std::search(b.record.begin(), b.record.end(), file.begin(), file.end());
            // Fatal, because the next line writes through the iterator.
            ASSERT_NE(at, b.record.end());
            *at = '"';
            b.result = 0x10060;
        }
        EXPECT_EQ(Put(358, b.record), b.result);
    }
    EXPECT_EQ(Text(), "");
}

// Acts 370 and 375: a source and target by identifier, or a drive image as
// target, with the inline lists after the fixed fields.
struct Increment {
    // The fixed part. The locator and the lists are appended behind it, so their offsets start at
    // 6643.
    Bytes r = Bytes(6643, 0);
    Increment(uint16_t flags, const ObjID_tag& source, const ObjID_tag& target) {
        base::StoreLe16(r.data() + 328, flags);
        std::memcpy(r.data() + 8, &source, sizeof source);
        std::memcpy(r.data() + 172, &target, sizeof target);
    }
    // Stores the current end of the record as the locator's offset and then appends the locator,
    // so the offset has to be written before the record grows. Returns the object so that calls
    // can be chained.
    Increment& Drive(const char* path) {
        base::StoreLe32(r.data() + 332, uint32_t(r.size()));
        r.resize(r.size() + kLoc);
        PutLocator(r, r.size() - kLoc, path);
        return *this;
    }
    Increment& Append(const std::string& bytes) {
        r.insert(r.end(), bytes.begin(), bytes.end());
        return *this;
    }
};

// start is given for volumes only; it is the number that appears after "partition offset". An
// identifier left entirely zero is used by the tests as "no source" or "no target".
ObjID_tag Id(uint32_t kind, uint32_t disk, uint32_t start = 0) {
    ObjID_tag id{};
    id.kind = kind;
    id.diskNumber = disk;
    id.start32 = start;
    return id;
}

// Runs the same records through acts 370 and 375 where they differ: 370 writes "increment copy"
// and passes over label, password and date form; 375 writes "increment store" and uses them. The
// option block appears only if there is an option to put in it.
TEST_F(VdWriters, Increments) {
    const ObjID_tag disk0 = Id(kObjDisk, 0);
    const ObjID_tag disk1 = Id(kObjDisk, 1);
    const ObjID_tag part0 = Id(kObjBasicVolume, 0, 2048);
    const ObjID_tag part1 = Id(kObjBasicVolume, 1, 4096);
    const ObjID_tag none{};
    Increment labelOnly(0x1, part0, none);
    labelOnly.Drive("backup/inc.vhd");
    PutText(labelOnly.r, 6106, "Weekly");
    Increment dated(0x1 | 0x2 | 0x900, part0, none);
    dated.Drive("backup/inc.vhd");
    // Asks for the date in the file name: act 375 then writes inc_$(YEAR)_$(MONTH)$(DAY).vhd. Act
    // 370 gets the same record and must keep the plain name.
    dated.r[6629] = 0x40;
    base::StoreLe64(dated.r.data() + 336, 63);
    Increment undated = dated;
    undated.r[6629] = 0;
    // Only act 375 reads the label and the password.
    Increment full(0x4 | 0x8 | 0x10 | 0x300, none, part1);
    PutText(full.r, 6106, "ignored");
    PutText(full.r, 6366, "pw");
    PutText(full.r, 344 + 165, "/idx/a.idx");
    PutText(full.r, 2187 + 165, "/idx/b.idx");
    PutText(full.r, 4046, "/src");
    PutText(full.r, 5070, "/dst");
    base::StoreLe32(full.r.data() + 6094, 1);
    // Length of the first list in bytes, zeros included: "*.tmp" takes 6, "pagefile.sys" 13 and
    // the closing zero 1, together 20.
    base::StoreLe32(full.r.data() + 6639, 20);
    base::StoreLe32(full.r.data() + 6631, 11);
    // The lists follow each other without gaps, so their order is part of the format. The explicit
    // lengths are needed because a string built from a plain literal would stop at the first zero.
    full.Append(std::string("*.tmp\0pagefile.sys\0\0", 20))
        .Append(std::string("SqlWriter\0\0", 11))
        .Append(std::string("*.doc\0\0", 7));
    // A list whose first name is empty writes nothing.
    Increment emptyList(0, disk0, disk1);
    base::StoreLe32(emptyList.r.data() + 6639, 4);
    emptyList.Append(std::string(4, '\0'));
    Increment password(0x1, part0, none);
    password.Drive("/b.vhd");
    PutText(password.r, 6366, "pw");
    const std::string selectPart0 = "select disk 0\r\nselect partition offset 2048\r\n";
    struct Case {
        const char* name;
        // The act code, used both to put the record and to build the expected heading.
        int32_t heading;
        Bytes record;
        std::string text;
    } cases[] = {
        {"disk to disk", 370, Increment(0, disk0, disk1).r,
         "select disk 0\r\nselect partitions all\r\nselect copy disk 1\r\nincrement copy\r\n\r\n"},
        {"label only", 375, labelOnly.r,
         selectPart0 + "incrementoptions\r\n\tlabel = \"Weekly\"\r\n"
                       "increment store /path = \"backup/inc.vhd\"\r\n\r\n"},
        {"date form", 375, dated.r,
         selectPart0 + "incrementoptions\r\n\tdiffmethod metadata\r\n"
                       "increment store /path = \"backup/inc_$(YEAR)_$(MONTH)$(DAY).vhd\""
                       " /position = 63\r\n\r\n"},
        {"no date form for act 370", 370, dated.r,
         selectPart0 + "incrementoptions\r\n\tdiffmethod metadata\r\n"
                       "increment copy /path = \"backup/inc.vhd\" /position = 63\r\n\r\n"},
        {"no date bit", 375, undated.r,
         selectPart0 + "incrementoptions\r\n\tdiffmethod metadata\r\n"
                       "increment store /path = \"backup/inc.vhd\" /position = 63\r\n\r\n"},
        {"every option", 370, full.r,
         "select copy disk 1\r\nselect copy partition offset 4096\r\n"
         "incrementoptions\r\n\tbase_index = \"/idx/a.idx\"\r\n\tindex = \"/idx/b.idx\"\r\n"
         "\tdiffmethod hash\r\n\texclude = \"*.tmp\"\r\n\texclude = \"pagefile.sys\"\r\n"
         "\texclude_writer = \"SqlWriter\"\r\n\tfiles_source_dir = \"/src\"\r\n"
         "\tfiles_target_dir = \"/dst\"\r\n\tfiles_compare_mask = \"*.doc\"\r\n"
         "increment copy files\r\n\r\n"},
        {"empty list", 370, emptyList.r,
         "select disk 0\r\nselect partitions all\r\nselect copy disk 1\r\nincrement copy\r\n\r\n"},
        {"password", 375, password.r,
         selectPart0 +
             "incrementoptions\r\n\tpwde = \"*\"\r\nincrement store /path = \"/b.vhd\"\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expect(c.heading, c.record, Comment(c.heading) + c.text);
    }
    Increment quoted = full;
    // The first byte after the fixed part, where the first exclude name begins: "*.tmp" turns into
    // a name with a quote.
    quoted.r[6643] = '"';
    Increment farDrive(0x1, part0, none);
    // A locator at this offset would end one byte behind the record of 6643 bytes.
    base::StoreLe32(farDrive.r.data() + 332, 6643 - kLoc + 1);
    Increment longList = full;
    // 100 bytes are announced, while the three lists together have 20 + 11 + 7 = 38.
    base::StoreLe32(longList.r.data() + 6639, 100);
    struct Bad {
        const char* name;
        Bytes record;
        uint32_t result;
    } bad[] = {
        {"computer as source", Increment(0, Id(kObjComputer, 0), disk1).r, 0x11006},
        {"no target", Increment(0, disk0, none).r, 0x11006},
        {"quote in a name", quoted.r, 0x10060},
        {"drive beyond the record", farDrive.r, 0x1101A},
        {"list beyond the record", longList.r, 0x1101A},
        {"short record", Bytes(6642), 0x1101A},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(Put(370, b.record), b.result) << b.name;
    }
    EXPECT_EQ(Text(), "");
}

// Act 371. The line "cdp_options" is written even when no option follows it, unlike the option
// blocks of the other acts tested here.
TEST_F(VdWriters, ContinuousIncrement) {
    // Builds a record of 2676 fixed bytes with the mask list directly behind them. The field at
    // 2672 says whether there is a list.
    auto cdp = [](uint32_t kind, uint32_t adapter, uint32_t subtype, const std::string& masks) {
        Bytes r(2676, 0);
        ObjID_tag id = Id(kObjBasicVolume, 0, 2048);
        std::memcpy(r.data() + 8, &id, sizeof id);
        PutText(r, 164, "Nightly");
        base::StoreLe32(r.data() + 424, kind);
        base::StoreLe32(r.data() + 456, adapter);
        base::StoreLe32(r.data() + 460, subtype);
        PutLocator(r, 817, "/cdp/store.vmdk");
        base::StoreLe32(r.data() + 2672, masks.empty() ? 0 : 1);
        r.insert(r.end(), masks.begin(), masks.end());
        // The smallest accepted record has one byte after the fixed part, so a record without
        // masks is padded; 2676 bytes alone are refused below.
        r.resize(std::max<size_t>(r.size(), 2677));
        return r;
    };
    const std::string head =
        Comment(371) + "select disk 0\r\nselect partition offset 2048\r\ncdp_options\r\n";
    const std::string command = "cdp increment /taskname = \"Nightly\" /path = \"/cdp/store.vmdk\"";
    // The names known here are fewer than for act 350: kind 7 gives an empty vendor, SCSI subtype
    // 4 and SATA subtype 1 are left out. The last record but one has a list with a single zero
    // byte, which holds no name and writes nothing.
    struct Case {
        Bytes record;
        std::string text;
    } cases[] = {
        {cdp(3, 8, 2, std::string("*.tmp\0*.bak\0\0", 13)),
         "\texclude = \"*.tmp\"\r\n\texclude = \"*.bak\"\r\n" + command +
             " /vendor = \"VMDK\" /adapter = \"SCSI\" /subtype = \"LSILOGIC\"\r\n\r\n"},
        {cdp(3, 8, 4, ""), command + " /vendor = \"VMDK\" /adapter = \"SCSI\"\r\n\r\n"},
        {cdp(3, 16, 1, ""), command + " /vendor = \"VMDK\" /adapter = \"SATA\"\r\n\r\n"},
        {cdp(7, 4, 0, ""), command + " /vendor = \"\"\r\n\r\n"},
        {cdp(8, 4, 0, std::string("\0", 1)), command + " /vendor = \"VHDX\"\r\n\r\n"},
        {cdp(2, 0, 0, ""), command + " /vendor = \"\"\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Expect(371, c.record, head + c.text);
    }
    Bytes badTask = cdp(3, 0, 0, "");
    PutText(badTask, 164, "a\nb");
    EXPECT_EQ(Put(371, badTask), 0x10060u);
    EXPECT_EQ(Put(371, cdp(3, 0, 0, std::string("a\"b\0\0", 5))), 0x10060u);
    EXPECT_EQ(Put(371, Bytes(2676)), 0x1101Au);
    EXPECT_EQ(Text(), "");
}

// One partition entry of a selective disk copy, its lists by handle.
TEST_F(VdWriters, SelectiveCopyPartitionLines) {
    // Registers a list with the manager and returns its handle. The generator finds the list again
    // through the same manager, so the entries below carry handles instead of the names.
    auto list = [this](const std::string& names) {
        uint32_t r = 1;
        const uint64_t id = m_man->CreateCustomList(names.data(), uint32_t(names.size()), &r);
        EXPECT_NE(id, 0u);
        return id;
    };
    const uint64_t exclude = list(std::string("*.tmp\0*.log\0\0", 13));
    const uint64_t writers = list(std::string("SqlWriter\0\0", 11));
    const uint64_t masks = list(std::string("*.doc\0\0", 7));
    const uint64_t quoted = list(std::string("a\"b\0\0", 5));
    const uint64_t unterminated = list(std::string("tail", 4));
    // One 241-byte entry. The size is in sectors and the script wants units of 1024: 409600 * 512
    // / 1024 = 204800. With flag 0x1 and size 0 neither /size nor /noresize is written.
    auto entry = [](uint16_t flags, uint64_t sectors, uint64_t ex, uint64_t wr, uint64_t fm) {
        Bytes r(241, 0);
        ObjID_tag id = Id(kObjBasicVolume, 1, 2048);
        std::memcpy(r.data() + 8, &id, sizeof id);
        base::StoreLe64(r.data() + 172, sectors);
        base::StoreLe16(r.data() + 188, flags);
        base::StoreLe64(r.data() + 208, ex);
        base::StoreLe64(r.data() + 216, wr);
        base::StoreLe64(r.data() + 233, fm);
        return r;
    };
    const std::string select = "select disk 1\r\nselect partition offset 2048\r\n";
    // In the flags, 0x20 makes the copy file-level, and the value shifted by 11 chooses the live
    // file system: 1 gives "always", 2 gives "never". An unknown handle is treated like an empty
    // list, not as an error.
    struct Case {
        const char* name;
        Bytes entry;
        std::string text;
    } cases[] = {
        {"plain", entry(0, 0, 0, 0, 0), "copydiskex_partition /noresize\r\n\r\n"},
        {"size given as 0", entry(0x1, 0, 0, 0, 0), "copydiskex_partition\r\n\r\n"},
        {"every option", entry(0x1 | 0x9E | 0x20 | (2 << 11), 409600, exclude, writers, masks),
         "copyoptions\r\n\tcbs\r\n\trav = 1\r\n\tcas\r\n\tusevss\r\n\tkeepencrypted\r\n"
         "\tlivefs source never\r\n\texclude = \"*.tmp\"\r\n\texclude = \"*.log\"\r\n"
         "\texclude_writer = \"SqlWriter\"\r\n\tfile_mask = \"*.doc\"\r\n"
         "copydiskex_partition files /size = 204800\r\n\r\n"},
        // The mask list and the live file system are read for a file-level
        // copy only; 0x400 turns the live file system off.
        {"volume-level copy", entry(1 << 11, 0, 0, 0, masks),
         "copydiskex_partition /noresize\r\n\r\n"},
        {"no live file system", entry(0x20 | 0x400 | (1 << 11), 0, 0, 0, 0),
         "copydiskex_partition files /noresize\r\n\r\n"},
        {"live always, unknown handle", entry(0x20 | (1 << 11), 0, 0xDEAD, 0, 0),
         "copyoptions\r\n\tlivefs source always\r\ncopydiskex_partition files /noresize\r\n\r\n"},
        // A name the list's end cuts is not a name: nothing.
        {"unterminated list", entry(0, 0, unterminated, 0, 0),
         "copydiskex_partition /noresize\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_script->CopyDiskExPutPartition(c.entry.data(), c.entry.size()), 0u);
        // No act heading is expected: the lines begin directly with the selection of the source
        // partition.
        EXPECT_EQ(Text(), select + c.text);
    }
    const Bytes bad = entry(0, 0, 0, quoted, 0);
    EXPECT_EQ(m_script->CopyDiskExPutPartition(bad.data(), bad.size()), 0x10060u);
    // The same entry, one byte shorter, gives the length error instead of the one for the quote,
    // so the length is checked before the lists are read.
    EXPECT_EQ(m_script->CopyDiskExPutPartition(bad.data(), bad.size() - 1), 0x1101Au);
    EXPECT_EQ(m_script->CopyDiskExPutPartition(nullptr, 0), 0x10060u);
    EXPECT_EQ(Text(), "");
}

// The backup option block from a backup record, with and without a
// template's kept lines.
TEST_F(VdWriters, BackupOptionBlock) {
    // The smallest valid backup record. The total size at 0 and the offset at 2126 are both 3974,
    // so the long label between them is empty.
    auto backup = [](uint32_t flags, uint32_t flags2) {
        Bytes r(3974, 0);
        base::StoreLe32(r.data(), 3974);
        base::StoreLe32(r.data() + 28, flags);
        base::StoreLe32(r.data() + 32, flags2);
        base::StoreLe32(r.data() + 36, 5);
        base::StoreLe32(r.data() + 2126, 3974);
        return r;
    };
    Bytes full =
        backup(0x40 | 0x200 | 0x10000 | 0x100000 | 0x200000 | 0x400000 | 0x1000000 | 0x4000000,
               0x1 | 0x2 | 0x8);
    full[40] = 4;
    // Written in smaller units than it is stored: 100 * 1024 = 102400.
    base::StoreLe32(full.data() + 41, 100);
    full[302] = 1;
    PutText(full, 303, "bob");
    base::StoreLe32(full.data() + 1088, 2);
    PutText(full, 956, "Weekly");
    base::StoreLe32(full.data() + 1624, 6);
    full[1628] = 'T';
    PutText(full, 2295, "/idx/x.vbi");
    // Offsets of the two lists behind the fixed part: "*.tmp" with its two zeros fills 7 bytes, so
    // the writer list starts at 3974 + 7.
    base::StoreLe32(full.data() + 2106, 3974);
    base::StoreLe32(full.data() + 2114, 3974 + 7);
    const std::string lists("*.tmp\0\0W\0\0", 10);
    full.insert(full.end(), lists.begin(), lists.end());
    Bytes longLabel = backup(0x400, 0);
    // The long label runs from the offset at 2126 to the total size: 3979 - 3974 = 5 characters,
    // "Long!". It takes the place of the "short" stored in the fixed field and needs no
    // terminating zero.
    base::StoreLe32(longLabel.data(), 3974 + 5);
    base::StoreLe32(longLabel.data() + 2126, 3974);
    PutText(longLabel, 956, "short");
    longLabel.insert(longLabel.end(), {'L', 'o', 'n', 'g', '!'});
    Bytes ftp = backup(0, 0);
    ftp[302] = 2;
    PutText(ftp, 303, "anna");
    PutText(ftp, 401, "/keys/id");
    PutText(ftp, 662, "/keys/id.pub");
    base::StoreLe32(ftp.data() + 1624, 4);  // hot processing, no drive letter
    struct Case {
        const char* name;
        Bytes record;
        // Lines kept from a template. They are inserted as they are, after the generated options
        // and before "store".
        std::string kept;
        std::string text;
    } cases[] = {
        {"least", backup(0, 0), "", "options\r\n\tcmp = 5\r\n\tautonames\r\nstore\r\n"},
        {"every option", full, "",
         "options\r\n\tpriority high\r\n\tcmp = 5\r\n\tmfs = 102400\r\n\tsmb_user = \"bob\"\r\n"
         "\tcas\r\n\tnotempfiles\r\n\tnosignature\r\n\tnoarcfiles\r\n\tcheckoverwrite\r\n"
         "\tburntoend\r\n\tspeed minimum\r\n\tlabel = \"Weekly\"\r\n\tautonames\r\n"
         "\tbase_pwd = \"\"\r\n\thotbackup always\r\n\ttempdrive T\r\n\tusevss\r\n"
         "\tindex = \"/idx/x_$(YEAR)_$(MONTH)$(DAY).vbi\"\r\n\texclude = \"*.tmp\"\r\n"
         "\texclude_writer = \"W\"\r\nstore\r\n"},
        {"long label and kept lines", longLabel, "\tsplit_mode 2\r\n\tverify on\r\n",
         "options\r\n\tcmp = 5\r\n\tlabel = \"Long!\"\r\n\tautonames\r\n\tsplit_mode 2\r\n"
         "\tverify on\r\nstore\r\n"},
        {"ftp", ftp, "",
         "options\r\n\tcmp = 5\r\n\tftp_user = \"anna\"\r\n\tsftp_prvkeypath = \"/keys/id\"\r\n"
         "\tsftp_pubkeypath = \"/keys/id.pub\"\r\n\tautonames\r\n\thotbackup optional\r\n"
         "store\r\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // kept is passed by address because the call may edit it, so the loop cannot take its
        // cases as const.
        ASSERT_EQ(m_script->PutBackupOptions(c.record.data(), c.record.size(), &c.kept), 0u);
        EXPECT_EQ(Text(), c.text);
    }
    // With confirmation asked for, names are not set automatically.
    base::StoreLe32(m_request.data() + Req::kOffFlags, 0x1);
    ASSERT_EQ(m_script->PutBackupOptions(cases[0].record.data(), 3974, nullptr), 0u);
    EXPECT_EQ(Text(), "options\r\n\tcmp = 5\r\nstore\r\n");
    // A template's own base password becomes a comment once the block
    // writes the enciphered one.
    Bytes secret = backup(0, 0);
    PutText(secret, 45, "pw");
    // Upper case on purpose: the key has to be recognised whatever its case.
    std::string kept = "\tBASE_PWD = \"old\"\r\n";
    const uint32_t r = m_script->PutBackupOptions(secret.data(), secret.size(), &kept);
    const std::string text = Text();
    if (r == 0) {
        // The first two letters of the key are overwritten with slashes, so BASE_PWD becomes
        // //SE_PWD and the text keeps its length.
        EXPECT_EQ(kept, "\t//SE_PWD = \"old\"\r\n");
        EXPECT_EQ(Masked(text),
                  "options\r\n\tcmp = 5\r\n\tpwde = \"*\"\r\n\tbase_pwde = \"*\"\r\n"
                  "\t//SE_PWD = \"old\"\r\nstore\r\n");
    } else {
        EXPECT_EQ(r, 0x10095u);
        // The refusal comes at the first password line, so the block stops after cmp, with neither
        // the kept lines nor "store".
        EXPECT_EQ(text, "options\r\n\tcmp = 5\r\n");
    }
    // A quote in the label, a drive letter that is no letter, a long label
    // beyond the record: refused before "options".
    Bytes quoted = backup(0, 0);
    PutText(quoted, 956, "say \"hi\"");
    Bytes letter = backup(0, 0);
    base::StoreLe32(letter.data() + 1624, 5);
    // The letter would be written unquoted after tempdrive, where a line break would split the
    // option line.
    letter[1628] = '\n';
    Bytes beyond = backup(0, 0);
    base::StoreLe32(beyond.data() + 2126, 3975);
    struct Bad {
        Bytes record;
        // Kept apart from the record so that a good buffer can be announced one byte short. The
        // quoted label then gives the length error, not its own.
        size_t length;
        uint32_t result;
    } bad[] = {
        {quoted, 3974, 0x10060},
        {letter, 3974, 0x10060},
        {beyond, 3974, 0x1101A},
        {quoted, 3973, 0x1101A},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(m_script->PutBackupOptions(b.record.data(), b.length, nullptr), b.result);
    }
    EXPECT_EQ(Text(), "");
}

}  // namespace
