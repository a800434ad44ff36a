// The request fuzzer's corpus (tests/fuzz_findings/requests), replayed
// through the harness's own checks so that the normal build keeps it
// passing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "helper/fuzz/request_checks.h"
#include "testing/hex_dump.h"

namespace {

// Reads each .xxd dump of the corpus into bytes, runs CheckRequest on them and gathers the decoded
// kinds and request ids in two sets. The sets are compared after the loop, so the corpus as a
// whole has to keep covering them.
TEST(RequestFuzzFindings, EveryInputIsARequestARefusalOrADrop) {
    const std::string dir = std::string(ORV_TEST_SRCDIR) + "/tests/fuzz_findings/requests";
    const std::vector<std::string> names = plat::testing::FilesEndingIn(dir, ".xxd");
    EXPECT_GE(names.size(), 14u) << dir;
    std::set<int> kinds;
    std::set<int32_t> ids;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> input;
        ASSERT_TRUE(plat::testing::ReadHexDump(dir + "/" + name, &input));
        const helper_fuzz::Outcome outcome = helper_fuzz::CheckRequest(input.data(), input.size());
        EXPECT_EQ(outcome.failed, nullptr) << outcome.failed;
        kinds.insert(outcome.decoded.kind);
        if (outcome.decoded.kind == MachRS::Decoded::kRequest) {
            ids.insert(outcome.decoded.request.id);
        }
    }
    EXPECT_EQ(kinds.size(), 4u) << "requests, refusals, drops and the notice";
    // An exact match, not a minimum: an input that decodes to a request with id 108, say, fails
    // here until the set names it.
    EXPECT_EQ(ids, (std::set<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 109}));
}

}  // namespace
