// Loading and unloading extension bundles on a test machine: only the
// maker's signed bundles load, scripted approval answers are taken in order,
// and run/kexts.json keeps what else it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kext/kext_manager.h"
#include "simmac/json.h"
#include "simmac/system_info.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

using testing::Quote;

constexpr char kId[] = "com.example.driver";

// The last argument marks the path as a directory, which a bundle is. The caller owns the URL and
// must release it.
CFURLRef UrlOf(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                   reinterpret_cast<const uint8_t*>(path.data()),
                                                   CFIndex(path.size()), true);
}

CFStringRef StrOf(const std::string& s) {
    return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
}

// Takes the path as the simulated Mac sees it, not the host path under the machine's root folder.
OSReturn Load(const std::string& mac_path) {
    CFURLRef url = UrlOf(mac_path);
    const OSReturn r = KextManagerLoadKextWithURL(url, nullptr);
    CFRelease(url);
    return r;
}

OSReturn Unload(const std::string& id) {
    CFStringRef s = StrOf(id);
    const OSReturn r = KextManagerUnloadKextWithIdentifier(s);
    CFRelease(s);
    return r;
}

bool IsLoaded(const std::string& id) {
    auto loaded = simmac::LoadedKexts(nullptr);
    // A list that can't be read fails the test here and then counts as not loaded, so an
    // EXPECT_FALSE on the result cannot hide it.
    EXPECT_TRUE(loaded);
    return loaded && std::find(loaded->begin(), loaded->end(), id) != loaded->end();
}

class KextLoadingTest : public ::testing::Test {
protected:
    // One extension is loaded from the start, so the tests can check that changes to the state do
    // not lose it.
    KextLoadingTest() : m_machine(R"("kexts": {"loaded": ["com.example.other"]})") {}

    // /Library/Extensions/<name>.kext with identifier `id`, signed with
    // `sign` (empty: unsigned); its macOS path. The executable's bytes are
    // the name's, so each bundle has a record of its own.
    std::string Bundle(const std::string& name, const std::string& id, const std::string& sign) {
        const std::string mac = "/Library/Extensions/" + name + ".kext";
        const std::string host = m_machine / ("root" + mac);
        std::filesystem::create_directories(host + "/Contents/MacOS");
        testing::WriteFile(host + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                           "<dict><key>CFBundleExecutable</key><string>driver</string>"
                           "<key>CFBundleIdentifier</key><string>" +
                               id + "</string></dict></plist>\n");
        testing::WriteFile(host + "/Contents/MacOS/driver", "driver code " + name);
        // Signing comes after both files are written, because a later change to the bundle breaks
        // the signature; the spoiling cases below rely on that.
        if (!sign.empty()) {
            std::string out;
            // EXPECT and not ASSERT, since ASSERT returns without a value and this function
            // returns a string.
            EXPECT_EQ(testing::RunShell(Quote(KEXT_CODESIGN) + " sign " + sign + " --identifier " +
                                            id + " " + Quote(host),
                                        &out),
                      0)
                << out;
        }
        return mac;
    }

    std::string Maker() const { return std::string("--team ") + ORV_MAKER_TEAM; }

    json::Value State() {
        std::string error;
        auto doc = json::ParseFile(m_machine / "run/kexts.json", &error);
        EXPECT_TRUE(doc) << error;
        // A failed parse is recorded above and gives an empty value, so callers check Find before
        // they use a member.
        return doc ? *doc : json::Value();
    }

    testing::TestMachine m_machine;
    testing::TempDir m_store;
    // Its initializer reads m_store, so m_store has to stay declared above it.
    testing::ScopedEnv m_storeEnv{"SIMMAC_SIGNATURES", m_store / "store"};
    testing::ScopedEnv m_tool{"SIM_CODESIGN", KEXT_CODESIGN_TOOL};
};

TEST_F(KextLoadingTest, LoadQueryUnloadRoundTrip) {
    const std::string kext = Bundle("Driver", kId, Maker());
    ASSERT_FALSE(IsLoaded(kId));

    EXPECT_EQ(Load(kext), kOSReturnSuccess);
    CFStringRef id = StrOf(kId);
    // The array retains the string through its callbacks, so both the array and the string are
    // released at the end.
    CFArrayRef ids = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(&id), 1,
                                   &kCFTypeArrayCallBacks);
    CFDictionaryRef answer = KextManagerCopyLoadedKextInfo(ids, nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(CFDictionaryContainsKey(answer, id));
    CFRelease(answer);
    EXPECT_TRUE(IsLoaded("com.example.other")) << "system.json's list carried over";
    EXPECT_EQ(Load(kext), kOSReturnSuccess) << "loading a loaded extension";

    EXPECT_EQ(Unload(kId), kOSReturnSuccess);
    answer = KextManagerCopyLoadedKextInfo(ids, nullptr);
    ASSERT_NE(answer, nullptr);
    // With nothing matching, the answer is an empty dictionary and not null.
    EXPECT_EQ(CFDictionaryGetCount(answer), 0);
    CFRelease(answer);
    // Unloading is not repeatable the way loading is: the second unload reports that the
    // identifier is not loaded.
    EXPECT_EQ(Unload(kId), kOSKextReturnNotFound);
    EXPECT_TRUE(IsLoaded("com.example.other"));
    EXPECT_EQ(Unload(""), kOSKextReturnInvalidArgument);
    EXPECT_EQ(KextManagerLoadKextWithURL(nullptr, nullptr), kOSKextReturnInvalidArgument);
    CFRelease(ids);
    CFRelease(id);
}

TEST_F(KextLoadingTest, ScriptedAnswersAreTakenInOrderAndOtherMembersKept) {
    const std::string kext = Bundle("Driver", kId, Maker());
    // Answers may be numbers or strings. 3691020307 is 0xDC008013, above the largest signed 32-bit
    // value, so it comes back as a negative OSReturn.
    m_machine.WriteFile("run/kexts.json",
                        R"({"note": "kept", "load_answers": [3691020307, "0xDC00801B", 0, 7]})");

    // Each of these loads takes the first answer left: a nonzero one is returned as the status and
    // nothing gets loaded, while 0 lets the load go on. Three loads use up three answers and leave
    // the 7.
    EXPECT_EQ(Load(kext), kOSKextReturnNotLoadable);
    EXPECT_FALSE(IsLoaded(kId));
    EXPECT_EQ(Load(kext), kOSKextReturnSystemPolicy);
    EXPECT_FALSE(IsLoaded(kId));
    EXPECT_EQ(Load(kext), kOSReturnSuccess);
    EXPECT_TRUE(IsLoaded(kId));
    EXPECT_TRUE(IsLoaded("com.example.other"));

    json::Value state = State();
    ASSERT_TRUE(state.Find("note"));
    EXPECT_EQ(state.Find("note")->AsString(), "kept");
    ASSERT_TRUE(state.Find("load_answers"));
    ASSERT_EQ(state.Find("load_answers")->size(), 1u);
    EXPECT_EQ((*state.Find("load_answers"))[0].AsInteger(), 7);

    // A loaded extension takes no answer; once reloaded it takes the 7.
    EXPECT_EQ(Load(kext), kOSReturnSuccess);
    EXPECT_EQ(Unload(kId), kOSReturnSuccess);
    // The unload rewrites the state file too, and has to carry the unrelated member along.
    EXPECT_EQ(State().Find("note")->AsString(), "kept");
    EXPECT_EQ(Load(kext), 7);
    EXPECT_FALSE(IsLoaded(kId));
    EXPECT_EQ(Load(kext), kOSReturnSuccess) << "no answers left";
    EXPECT_TRUE(IsLoaded(kId));

    // The test machine's own helper keeps the answers too.
    m_machine.WriteFile("run/kexts.json", R"({"load_answers": [5]})");
    std::string error;
    // The file just written has no list of loaded extensions, so com.example.other can only come
    // from system.json when it is looked up below.
    ASSERT_TRUE(simmac::SetKextLoaded("com.example.third", true, &error)) << error;
    ASSERT_TRUE(State().Find("load_answers"));
    EXPECT_EQ(State().Find("load_answers")->size(), 1u);
    EXPECT_TRUE(IsLoaded("com.example.other"));
}

TEST_F(KextLoadingTest, UnreadableAnswersRefuseTheLoadAndStayAsTheyAre) {
    const std::string kext = Bundle("Driver", kId, Maker());
    // Each entry breaks one rule: a word, a hex string of 33 bits, a fraction, a bare string in
    // place of the array, a number below -2147483648, and a minus sign inside a string.
    for (const char* answers : {R"(["soon"])", R"(["0x1FFFFFFFF"])", R"([1.5])", R"("0")",
                                R"([-3000000000])", R"(["-1"])"}) {
        SCOPED_TRACE(answers);
        const std::string text = std::string(R"({"load_answers": )") + answers + "}";
        m_machine.WriteFile("run/kexts.json", text);
        EXPECT_EQ(Load(kext), kOSKextReturnInternalError);
        EXPECT_FALSE(IsLoaded(kId));
        // Comparing the whole text shows that a refused load does not even reformat the file.
        EXPECT_EQ(m_machine.ReadFile("run/kexts.json"), text);
    }
    // The accepted edges: -1 is allowed as a number though not as a string, "4294967295" is 2^32 -
    // 1 and wraps to -1 in 32 bits, and a decimal string such as "12" is read as its value.
    m_machine.WriteFile("run/kexts.json", R"({"load_answers": [-1, "4294967295", "12"]})");
    EXPECT_EQ(Load(kext), -1);
    EXPECT_EQ(Load(kext), -1);
    EXPECT_EQ(Load(kext), 12);
}

TEST_F(KextLoadingTest, OnlyTheMakersValidBundlesLoad) {
    struct Case {
        const char* what;
        std::string sign;
        // Runs on the host path after the bundle has been signed; null leaves the bundle as it was
        // made.
        void (*spoil)(const std::string& host);
        OSReturn status;
    } cases[] = {
        {"unsigned", "", nullptr, kOSKextReturnAuthentication},
        {"another team", "--team ZZZZZ99999", nullptr, kOSKextReturnAuthentication},
        {"ad hoc", "--ad-hoc", nullptr, kOSKextReturnAuthentication},
        {"a file added after signing", Maker(),
         [](const std::string& host) {
             // The signed files are untouched here, so the extra file alone must make the bundle
             // invalid.
             testing::WriteFile(host + "/Contents/Resources.txt", "added");
         },
         kOSKextReturnAuthentication},
        {"its executable changed", Maker(),
         [](const std::string& host) {
             testing::WriteFile(host + "/Contents/MacOS/driver", "other code");
         },
         kOSKextReturnAuthentication},
        {"no bundle", Maker(), [](const std::string& host) { std::filesystem::remove_all(host); },
         kOSKextReturnNotFound},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case keeps the bundles left by earlier cases out of the way and
        // gives each executable different bytes.
        const std::string name = "Refused" + std::to_string(n++);
        const std::string kext = Bundle(name, kId, c.sign);
        if (c.spoil) {
            c.spoil(m_machine / ("root" + kext));
        }
        // An answer of 0 would approve the load. That it is still there afterwards shows that the
        // bundle was refused before the answers were looked at.
        m_machine.WriteFile("run/kexts.json", R"({"load_answers": [0]})");
        EXPECT_EQ(Load(kext), c.status);
        EXPECT_FALSE(IsLoaded(kId));
        EXPECT_EQ(State().Find("load_answers")->size(), 1u) << "no answer taken";
    }
    // A folder that is no bundle.
    std::filesystem::create_directories(m_machine / "root/Library/Extensions/Empty.kext");
    // The folder exists but holds no Info.plist, which is told apart from a path that does not
    // exist.
    EXPECT_EQ(Load("/Library/Extensions/Empty.kext"), kOSKextReturnNotAKext);
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// Names the extension by identifier alone, so the manager has to search the extension folders for
// the bundle.
OSReturn LoadById(const std::string& id) {
    CFStringRef s =
        CFStringCreateWithCString(kCFAllocatorDefault, id.c_str(), kCFStringEncodingUTF8);
    const OSReturn r = KextManagerLoadKextWithIdentifier(s, nullptr);
    CFRelease(s);
    return r;
}

TEST_F(KextLoadingTest, ByIdentifierFindsTheBundleInTheExtensionFolders) {
    // A bundle of another identifier first by name, then the one asked for.
    Bundle("Aaa", "com.example.unrelated", Maker());
    Bundle("Driver", kId, Maker());
    // Aaa sorts before Driver, so a search that took the first bundle without comparing
    // identifiers would load the wrong one.
    EXPECT_EQ(LoadById(kId), kOSReturnSuccess);
    EXPECT_TRUE(IsLoaded(kId));
    EXPECT_FALSE(IsLoaded("com.example.unrelated"));
    // Loaded already: no second load (it would take a scripted answer).
    m_machine.WriteFile("run/kexts.json",
                        R"({"loaded": [")" + std::string(kId) + R"("], "load_answers": [7]})");
    // Had this call gone through a real load, it would have returned the scripted 7.
    EXPECT_EQ(LoadById(kId), kOSReturnSuccess);
    ASSERT_TRUE(State().Find("load_answers"));
    EXPECT_EQ(State().Find("load_answers")->size(), 1u);
}

TEST_F(KextLoadingTest, ByIdentifierRefusesWhatItCannotFindOrTrust) {
    Bundle("Unsigned", "com.example.unsigned", "");
    // The bundle is found but its signature is refused, hence a different status from the
    // identifier that no folder holds.
    EXPECT_EQ(LoadById("com.example.unsigned"), kOSKextReturnAuthentication);
    EXPECT_EQ(LoadById("com.example.nowhere"), kOSKextReturnNotFound);
    // An empty or null identifier is a bad argument and not a failed search.
    EXPECT_EQ(LoadById(""), kOSKextReturnInvalidArgument);
    EXPECT_EQ(KextManagerLoadKextWithIdentifier(nullptr, nullptr), kOSKextReturnInvalidArgument);
    EXPECT_FALSE(IsLoaded("com.example.unsigned"));
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// The macOS path of a bundle URL for an identifier; "" for none.
std::string BundlePathOf(const std::string& id) {
    // The function owns the string and the URL and releases both before returning.
    CFStringRef s =
        CFStringCreateWithCString(kCFAllocatorDefault, id.c_str(), kCFStringEncodingUTF8);
    CFURLRef url = KextManagerCreateURLForBundleIdentifier(kCFAllocatorDefault, s);
    CFRelease(s);
    if (!url) {
        return "";
    }
    uint8_t buffer[1024];
    const bool ok = CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer);
    CFRelease(url);
    // A URL that can't be turned into a path gives "?", so that a test does not mistake it for no
    // URL at all.
    return ok ? reinterpret_cast<const char*>(buffer) : "?";
}

TEST_F(KextLoadingTest, BundleLocationIsFoundByIdentifierLoadedOrNotSignedOrNot) {
    Bundle("Icons", "com.example.icons", "");
    Bundle("Driver", kId, Maker());
    // The system's folder comes after /Library/Extensions.
    const std::string system = m_machine / "root/System/Library/Extensions/Storage.kext/Contents";
    // This bundle gets an Info.plist only, with no executable and no signature: the identifier is
    // enough to locate it.
    std::filesystem::create_directories(system);
    testing::WriteFile(system + "/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                       "<dict><key>CFBundleIdentifier</key><string>com.example.storage</string>"
                       "</dict></plist>\n");
    EXPECT_EQ(BundlePathOf("com.example.icons"), "/Library/Extensions/Icons.kext");
    EXPECT_EQ(BundlePathOf(kId), "/Library/Extensions/Driver.kext");
    EXPECT_EQ(BundlePathOf("com.example.storage"), "/System/Library/Extensions/Storage.kext");
    EXPECT_EQ(BundlePathOf("com.example.nowhere"), "");
    // For an empty identifier the lookup gives no URL, the same as for an unknown one.
    EXPECT_EQ(BundlePathOf(""), "");
    EXPECT_EQ(KextManagerCreateURLForBundleIdentifier(kCFAllocatorDefault, nullptr), nullptr);
    EXPECT_FALSE(IsLoaded("com.example.icons")) << "finding loads nothing";
}

}  // namespace
}  // namespace plat
