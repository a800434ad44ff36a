// Act 296 through the entry point: the record and manager checks, and the
// script of the current manager's pending operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "orv/acts.h"
#include "stub_entry_fixture.h"

namespace {

using Req = _STUB1_GENERATE_SCRIPT;

TEST_F(StubEntry, GenerateScriptThroughTheEntryPoint) {
    const std::string path = m_work / "out.vsl";
    std::vector<uint8_t> r(Req::kOffPath + path.size() + 1, 0);
    base::StoreLe32(r.data(), uint32_t(r.size()));
    std::memcpy(r.data() + Req::kOffPath, path.c_str(), path.size() + 1);

    EXPECT_EQ(stubAct(0, 296, r.data(), r.size()), 0x11001u) << "no engine yet";
    ASSERT_EQ(stubInit(kStubInitNoPhysical, m_params), 0u);
    EXPECT_EQ(stubAct(0, 296, nullptr, r.size()), 0x10060u);
    EXPECT_EQ(stubAct(0, 296, r.data(), r.size() - 1), 0x10060u) << "length word differs";
    EXPECT_EQ(stubAct(0x1234, 296, r.data(), r.size()), 0x11007u);
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "nothing made for a refused request";

    _PARTITION_INFO p;
    ObjID_tag id{};
    id.kind = 6;
    id.start32 = 2048;
    std::memcpy(p.raw + _PARTITION_INFO::kOffId, &id, sizeof id);
    ASSERT_NE(CStubMan::m_pMan->StoreStubAct(181, p.raw, sizeof p.raw), nullptr);
    ASSERT_EQ(stubAct(0, 296, r.data(), r.size()), 0u);
    const std::string script = Slurp(path);
    EXPECT_NE(script.find("confirm off\r\n"), std::string::npos);
    EXPECT_NE(script.find("select disk 0\r\nselect partition offset 2048\r\ncheck\r\n\r\n"),
              std::string::npos);
    EXPECT_NE(script.find("// Exiting\r\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
