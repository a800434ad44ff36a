// https pages: trusted against the simulated Mac's certificates only.
#include "webkit/tests/page_server.h"
#include "webkit/tests/webkit_kit.h"

namespace plat::webkit_test {
namespace {

// The paths the server was asked for, one a line.
std::string Requests(const PageServer& server) {
    std::string out;
    // The server reports its own log over https, so curl needs the authority's certificate too.
    // The shell expands the variable inside the double quotes.
    plat::testing::RunShell(
        "curl -s --cacert \"$SIMMAC_ROOT/root/Library/Keychains/trusted.pem\" " +
            plat::testing::Quote(server.url("/requests")),
        &out);
    return out;
}

class Trust : public WebViewTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("openssl", "python3", "curl");
        std::string why;
        if (!PageServer::MakeCertificates(m_dir.path(), &why)) {
            // A fatal failure in SetUp keeps the test body from running.
            GTEST_FAIL() << why;
        }
    }
    // New for each test, with the certificates both servers are started from.
    plat::testing::TempDir m_dir;
};

TEST_F(Trust, ACertificateOfTheMachinesAuthorityLoadsAnUnknownOneFails) {
    PageServer trusted(m_dir.path(), "trusted");
    PageServer rogue(m_dir.path(), "rogue");
    ASSERT_NE(trusted.port(), 0);
    ASSERT_NE(rogue.port(), 0);

    WKWebView view(NSMakeRect(0, 0, 300, 200));
    Recorder recorder;
    view.setNavigationDelegate(&recorder);
    view.loadRequest(NSURLRequest(trusted.url("/page")));
    // Ends on either outcome, so a refused certificate shows its error at once and not after the
    // time limit.
    ASSERT_TRUE(PumpUntil([&] { return recorder.finished > 0 || !recorder.failures.empty(); }));
    ASSERT_EQ(recorder.finished, 1) << recorder.failures.front().localizedDescription;
    std::string text;
    bool read = false;
    view.pageText([&](std::string t) {
        text = std::move(t);
        read = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return read; }));
    EXPECT_EQ(text, "secure page");
    // The page asked for itself only (no icon of its own).
    PumpUntil([] { return false; }, 300);
    // The list leaves out the /requests query that fetched it.
    EXPECT_EQ(Requests(trusted), "/page\n");

    view.loadRequest(NSURLRequest(rogue.url("/page")));
    ASSERT_TRUE(PumpUntil([&] { return !recorder.failures.empty(); }));
    EXPECT_EQ(recorder.failures.front().code, NSURLErrorServerCertificateUntrusted);
    // Still the 1 from the first page: the second load failed without also being reported as
    // finished.
    EXPECT_EQ(recorder.finished, 1);
}

}  // namespace
}  // namespace plat::webkit_test
