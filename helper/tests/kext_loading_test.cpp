// Installing and loading the tarvex extension on a test machine: kext
// bundles made and signed in the machine, approval answers scripted in
// run/kexts.json, the installed copy and the system log checked.
#include "helper/kext_loading.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libc/owner_ids.h"
#include "simmac/json.h"
#include "simmac/system_info.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
namespace fs = std::filesystem;

constexpr char kIdentifier[] = "com.veridan-software.tarvex.kext";
constexpr char kApp[] = "/Applications/LarkspanX.app";
constexpr char kInstalled[] =
    "root/Library/Application Support/Veridan Software/com.veridan-software.tarvex.kext";

// Removes a variable for the life of the object.
class UnsetEnv {
public:
    explicit UnsetEnv(const char* name) : m_name(name) {
        if (const char* v = getenv(name)) {
            m_old = v;
            m_had = true;
        }
        unsetenv(name);
    }
    ~UnsetEnv() {
        if (m_had) {
            setenv(m_name.c_str(), m_old.c_str(), 1);
        }
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

struct Stamp {
    ino_t folder = 0;
    ino_t plist = 0;
    bool operator==(const Stamp&) const = default;
};

class KextLoadingTest : public ::testing::Test {
protected:
    // A kext bundle at `host` of `version`, signed with `sign` (empty: not
    // signed) as `identifier`. Its files are private to another owner, so
    // that the installed copy shows what was applied.
    void MakeKext(const std::string& host, const std::string& version, const std::string& sign,
                  const std::string& identifier = kIdentifier) {
        fs::remove_all(host);
        fs::create_directories(host + "/Contents/MacOS");
        fs::create_directories(host + "/Contents/Resources");
        ASSERT_TRUE(plat::testing::WriteFile(
            host + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>tarvex</string>"
            "<key>CFBundleIdentifier</key><string>" +
                identifier + "</string><key>CFBundleVersion</key><string>" + version +
                "</string></dict></plist>\n"));
        // Each bundle's executable differs: the signature store keys on it.
        ASSERT_TRUE(plat::testing::WriteFile(host + "/Contents/MacOS/tarvex",
                                             "tarvex " + version + " " + std::to_string(m_made++)));
        ASSERT_TRUE(plat::testing::WriteFile(host + "/Contents/Resources/strings.txt", version));
        const std::pair<const char*, mode_t> items[] = {
            {"", 0700},
            {"/Contents", 0700},
            {"/Contents/MacOS/tarvex", 0600},
            {"/Contents/Resources/strings.txt", 0600},
        };
        for (const auto& [item, mode] : items) {
            const std::string path = host + item;
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            if (::geteuid() == 0) {
                ASSERT_EQ(::lchown(path.c_str(), 4321, 4321), 0);
            }
        }
        if (!sign.empty()) {
            std::string out;
            ASSERT_EQ(plat::testing::RunShell(Quote(HELPER_CODESIGN) + " sign " + sign +
                                                  " --identifier " + identifier + " " + Quote(host),
                                              &out),
                      0)
                << out;
        }
    }

    std::string Source() const {
        return m_machine / (std::string("root") + kApp + "/Contents/Resources/" + kIdentifier);
    }
    std::string Installed() const { return m_machine / kInstalled; }
    std::string Maker() const { return std::string("--team ") + ORV_MAKER_TEAM; }

    void Answers(const std::string& loaded, const std::string& answers) {
        m_machine.WriteFile("run/kexts.json",
                            "{\"loaded\": [" + loaded + "], \"load_answers\": [" + answers + "]}");
    }
    std::string State() const { return m_machine.ReadFile("run/kexts.json"); }
    size_t AnswersLeft() const {
        std::string error;
        auto doc = plat::json::ParseFile(m_machine / "run/kexts.json", &error);
        EXPECT_TRUE(doc) << error;
        const plat::json::Value* answers = doc ? doc->Find("load_answers") : nullptr;
        EXPECT_TRUE(answers && answers->IsArray()) << State();
        return answers ? answers->size() : 0;
    }
    bool Loaded() const {
        auto loaded = plat::simmac::LoadedKexts(nullptr);
        EXPECT_TRUE(loaded);
        return loaded && std::find(loaded->begin(), loaded->end(), kIdentifier) != loaded->end();
    }
    Stamp StampOf(const std::string& host) const {
        struct stat a {};
        struct stat b {};
        ::lstat(host.c_str(), &a);
        ::lstat((host + "/Contents/Info.plist").c_str(), &b);
        return {a.st_ino, b.st_ino};
    }
    // The installed copy holds the source's bytes.
    void ExpectInstalledIsSource() const {
        for (const char* item : {"/Contents/Info.plist", "/Contents/MacOS/tarvex",
                                 "/Contents/Resources/strings.txt"}) {
            EXPECT_EQ(plat::testing::ReadFile(Installed() + item),
                      plat::testing::ReadFile(Source() + item))
                << item;
        }
    }
    std::vector<std::string> InstallFolder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(Installed()).parent_path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    bool Logged(const std::string& text) const {
        for (const std::string& m : plat::system_log::Messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    plat::testing::TestMachine m_machine;
    plat::testing::TempDir m_store;
    plat::testing::ScopedEnv m_storeEnv{"SIMMAC_SIGNATURES", m_store / "store"};
    plat::testing::ScopedEnv m_tool{"SIM_CODESIGN", HELPER_CODESIGN_TOOL};
    UnsetEnv m_installer{"__OSINSTALL_ENVIRONMENT"};
    int m_made = 0;
};

TEST_F(KextLoadingTest, InstallerEnvironmentTouchesNothing) {
    MakeKext(Source(), "2.0", Maker());
    for (const char* value : {"", "1"}) {
        SCOPED_TRACE(std::string("__OSINSTALL_ENVIRONMENT=") + value);
        plat::testing::ScopedEnv installer("__OSINSTALL_ENVIRONMENT", value);
        Answers("", "5");
        const std::string before = State();
        EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::success);
        EXPECT_FALSE(fs::exists(fs::path(Installed()).parent_path())) << "nothing installed";
        EXPECT_EQ(State(), before) << "no load asked";

        Answers(std::string("\"") + kIdentifier + "\"", "");
        const std::string loaded = State();
        unloadKernelExtension();
        EXPECT_EQ(State(), loaded) << "no unload";
    }
}

TEST_F(KextLoadingTest, LoadStatusesMapToResults) {
    MakeKext(Source(), "2.0", Maker());
    const struct {
        const char* answers;
        KextLoadResult result;
        bool loaded;
    } cases[] = {
        {"3691020307", KextLoadResult::policy, false},      // 0xDC008013
        {"\"0xDC00801B\"", KextLoadResult::policy, false},  // the system's policy refusal
        {"3691020294", KextLoadResult::failure, false},     // 0xDC008006, another refusal
        {"-1", KextLoadResult::failure, false},
        {"0", KextLoadResult::success, true},
        {"", KextLoadResult::success, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("answers [") + c.answers + "]");
        Answers("", c.answers);
        EXPECT_EQ(installAndLoadKernelExtension(kApp), c.result);
        EXPECT_EQ(Loaded(), c.loaded);
        EXPECT_EQ(AnswersLeft(), 0u);
    }
    EXPECT_TRUE(Logged("KextManagerLoadKextWithURL result: -603946989"));  // 0xDC008013
    EXPECT_TRUE(Logged("KextManagerLoadKextWithURL policy error: -603946981"));
    EXPECT_TRUE(Logged("KextLoadResult::policy"));
    EXPECT_TRUE(Logged("KextLoadResult::failure"));
    EXPECT_TRUE(Logged("KextLoadResult::success"));
}

TEST_F(KextLoadingTest, ApprovalRetriesUseTheOneInstalledCopy) {
    MakeKext(Source(), "2.0", Maker());
    Answers("", "3691020307, 3691020315, 0");
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::policy);
    ASSERT_TRUE(fs::exists(Installed()));
    const Stamp first = StampOf(Installed());
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::policy);
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::success);
    EXPECT_TRUE(Loaded());
    EXPECT_EQ(StampOf(Installed()), first)
        << "a valid copy of the same version is not copied again";
}

TEST_F(KextLoadingTest, AlreadyLoadedIsNotLoadedAgain) {
    MakeKext(Source(), "2.0", Maker());
    Answers(std::string("\"") + kIdentifier + "\"", "5");
    const std::string before = State();
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::success);
    EXPECT_EQ(State(), before) << "no load attempted";
    ExpectInstalledIsSource();
    EXPECT_FALSE(Logged("KextManagerLoadKextWithURL"));
}

TEST_F(KextLoadingTest, SourceThatIsNotTheMakersIsNeverInstalled) {
    const struct {
        const char* what;
        std::string sign;
        const char* identifier;
    } cases[] = {
        {"unsigned", "", kIdentifier},
        {"another team", "--team ZZZZZ99999", kIdentifier},
        {"ad hoc", "--ad-hoc", kIdentifier},
        {"the maker's, as another extension", Maker(), "com.veridan-software.other.kext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeKext(Source(), "2.0", c.sign, c.identifier);
        Answers("", "0");
        const std::string before = State();
        EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::failure);
        EXPECT_FALSE(fs::exists(Installed()));
        EXPECT_EQ(State(), before) << "no load";
    }
    // A link to the maker's extension elsewhere.
    const std::string elsewhere = m_machine / "root/Users/Shared/tarvex.kext";
    MakeKext(elsewhere, "2.0", Maker());
    fs::remove_all(Source());
    fs::create_symlink(elsewhere, Source());
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::failure);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Installed())));
    fs::remove(Source());
    // Signed, then changed.
    MakeKext(Source(), "2.0", Maker());
    ASSERT_TRUE(plat::testing::WriteFile(Source() + "/Contents/Resources/strings.txt", "changed"));
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::failure);
    EXPECT_FALSE(fs::exists(Installed()));
    // No source and nothing installed.
    fs::remove_all(Source());
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::failure);
    EXPECT_TRUE(Logged("Unable to install tarvex.kext. "));
    EXPECT_FALSE(Loaded());
}

TEST_F(KextLoadingTest, BadOrOtherInstalledCopiesAreReplaced) {
    const struct {
        const char* what;
        void (*spoil)(const std::string& installed);
        const char* version;
        const char* sign;  // "maker" or empty
    } cases[] = {
        {"half copied: a file missing",
         [](const std::string& i) { fs::remove(i + "/Contents/Resources/strings.txt"); }, "2.0",
         "maker"},
        {"half copied: no executable",
         [](const std::string& i) { fs::remove(i + "/Contents/MacOS/tarvex"); }, "2.0", "maker"},
        {"a file changed",
         [](const std::string& i) {
             plat::testing::WriteFile(i + "/Contents/Resources/strings.txt", "changed");
         },
         "2.0", "maker"},
        {"another version", nullptr, "1.0", "maker"},
        {"unsigned", nullptr, "2.0", ""},
        {"a link to a valid copy",
         [](const std::string& i) {
             const std::string target = i + ".elsewhere";
             fs::remove_all(target);
             fs::rename(i, target);
             fs::create_symlink(target, i);
         },
         "2.0", "maker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeKext(Installed(), c.version, std::string(c.sign).empty() ? "" : Maker());
        if (c.spoil) {
            c.spoil(Installed());
        }
        MakeKext(Source(), "2.0", Maker());
        Answers("", "");
        EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::success);
        EXPECT_FALSE(fs::is_symlink(Installed()));
        ExpectInstalledIsSource();
        EXPECT_TRUE(Loaded());
        fs::remove_all(Installed() + ".elsewhere");
        EXPECT_EQ(InstallFolder(), std::vector<std::string>{kIdentifier}) << "no temporary left";
    }
}

TEST_F(KextLoadingTest, InstalledTreeBelongsToRootWheelWithMode0755) {
    MakeKext(Source(), "2.0", Maker());
    Answers("", "");
    ASSERT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::success);
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_EQ(plat::libc::user_id_of("root", &uid), 0);
    ASSERT_EQ(plat::libc::group_id_of("wheel", &gid), 0);
    std::vector<std::string> items = {Installed()};
    for (const auto& e : fs::recursive_directory_iterator(Installed())) {
        items.push_back(e.path().string());
    }
    EXPECT_EQ(items.size(), 7u);
    for (const std::string& item : items) {
        SCOPED_TRACE(item);
        struct stat st {};
        ASSERT_EQ(::lstat(item.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
    }
}

TEST_F(KextLoadingTest, MissingSourceLoadsAValidInstalledCopy) {
    MakeKext(Installed(), "1.0", Maker());
    const Stamp before = StampOf(Installed());
    Answers("", "");
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::success);
    EXPECT_TRUE(Loaded());
    EXPECT_EQ(StampOf(Installed()), before);

    // Not when that copy has been changed.
    Answers("", "");
    ASSERT_TRUE(plat::testing::WriteFile(Installed() + "/Contents/Resources/strings.txt", "x"));
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::failure);
    EXPECT_FALSE(Loaded());
}

TEST_F(KextLoadingTest, FailedCopyLeavesTheInstalledCopyAndNoTemporary) {
    MakeKext(Installed(), "1.0", Maker());
    const Stamp before = StampOf(Installed());
    MakeKext(Source(), "2.0", Maker());
    // Outside Contents/, so the signature still holds; copying refuses it.
    ASSERT_EQ(::mkfifo((Source() + "/pipe").c_str(), 0600), 0);
    Answers("", "0");
    const std::string state = State();
    EXPECT_EQ(installAndLoadKernelExtension(kApp), KextLoadResult::failure);
    // The copy under its temporary name is what failed.
    EXPECT_TRUE(Logged("Unable to install tarvex.kext. "));
    EXPECT_TRUE(Logged("/.com.veridan-software.tarvex.kext."));
    EXPECT_EQ(StampOf(Installed()), before);
    EXPECT_EQ(InstallFolder(), std::vector<std::string>{kIdentifier});
    EXPECT_EQ(State(), state) << "no load";
}

TEST_F(KextLoadingTest, UnloadOnlyWhatIsLoaded) {
    Answers(std::string("\"com.example.other\", \"") + kIdentifier + "\"", "7");
    unloadKernelExtension();
    EXPECT_FALSE(Loaded());
    auto loaded = plat::simmac::LoadedKexts(nullptr);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::vector<std::string>{"com.example.other"});
    EXPECT_EQ(AnswersLeft(), 1u) << "the other members are kept";

    const std::string before = State();
    unloadKernelExtension();
    EXPECT_EQ(State(), before);
}

}  // namespace
