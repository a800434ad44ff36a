// Pages leave nothing on disk: a page that sets cookies and local storage
// writes nothing under the user's home or the temporary folder. Run on its
// own (the engine must start after HOME is set): see webkit_tests.cmake.
#include <filesystem>

#include "testing/tools.h"
#include "webkit/tests/webkit_kit.h"

namespace plat::webkit_test {
namespace {

std::vector<std::string> FilesUnder(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        found.push_back(it->path().string().substr(root.size()));
    }
    return found;
}

TEST(OffTheRecord, CookiesAndStorageStayInMemory) {
    plat::testing::TempDir home;
    plat::testing::TempDir tmp;
    plat::testing::ScopedEnv homeEnv("HOME", home.path());
    plat::testing::ScopedEnv tmpEnv("TMPDIR", tmp.path());
    // The engine's folders would otherwise follow these, not HOME.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    NSApplication::sharedApplication();
    // What the window layer itself leaves (fonts' caches) is not the page's.
    std::vector<std::string> before = FilesUnder(home.path());
    std::vector<std::string> tmpBefore = FilesUnder(tmp.path());
    {
        WKWebView view(NSMakeRect(0, 0, 300, 200));
        Recorder recorder;
        view.setNavigationDelegate(&recorder);
        view.loadHTMLString(R"(<script>
document.cookie = "kept=1; max-age=86400; path=/";
localStorage.setItem("k", "v");
sessionStorage.setItem("s", "t");
indexedDB.open("db", 1);
</script>)",
                            "https://127.0.0.1:9/");
        ASSERT_TRUE(PumpUntil([&] { return recorder.finished > 0; }));
        Evaluation stored;
        view.evaluateJavaScript("document.cookie + '|' + localStorage.getItem('k')",
                                [&](std::optional<json::Value> v, std::optional<NSError>) {
                                    stored.done = true;
                                    stored.value = std::move(v);
                                });
        ASSERT_TRUE(PumpUntil([&] { return stored.done; }));
        ASSERT_TRUE(stored.value.has_value());
        EXPECT_EQ(stored.value->AsString(), "kept=1|v");
    }
    Drain();
    std::vector<std::string> after = FilesUnder(home.path());
    std::vector<std::string> added;
    for (const std::string& path : after) {
        if (std::find(before.begin(), before.end(), path) == before.end()) {
            added.push_back(path);
        }
    }
    EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
    // Nor anywhere else it could put a folder.
    EXPECT_EQ(FilesUnder(tmp.path()), tmpBefore);
}

}  // namespace
}  // namespace plat::webkit_test
