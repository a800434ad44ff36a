// A password-protected backup: without the password or with a wrong one the
// restore gives the code and writes nothing; neither file holds the
// password, nor any text that deciphers to it under the built-in key.
#include "fb/fb_types.h"
#include "orv_fb_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::TempDir;

constexpr const char kPassword[] = "correct horse";

// Every run of hexadecimal digits in `data`, deciphered from every even
// start in steps of 16 digits, with the cipher of enciphered values.
bool HoldsEncipheredForm(const std::string& data, const std::string& password) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (size_t i = 0; i < data.size();) {
        if (!hex(data[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < data.size() && hex(data[j])) {
            ++j;
        }
        for (size_t start = i; start + 16 <= j; ++start) {
            for (size_t len = 16; start + len <= j; len += 16) {
                if (FB::CryptPassword(data.substr(start, len), true) == password) {
                    return true;
                }
            }
        }
        i = j;
    }
    return false;
}

TEST(OrvFbPassword, WrongPasswordRestoresNothing) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({backup, src}) + " --password " + Quote(kPassword), &out), 0)
        << out;

    struct Case {
        const char* name;
        std::string options;
    } cases[] = {{"none", ""},
                 {"wrong", " --password " + Quote("correct horsf")},
                 {"prefix", " --password " + Quote("correct")},
                 {"longer", " --password " + Quote(std::string(kPassword) + "x")}};
    for (const Case& c : cases) {
        const std::string target = tmp / (std::string("t_") + c.name);
        EXPECT_EQ(RunFb("get" + Join({backup, target}) + c.options, &out), 1) << c.name << out;
        EXPECT_NE(out.find("0x201040"), std::string::npos) << c.name << out;
        EXPECT_TRUE(Snapshot(target).empty()) << c.name;
    }
    const std::string target = tmp / "right";
    ASSERT_EQ(RunFb("get" + Join({backup, target}) + " --password " + Quote(kPassword), &out), 0)
        << out;
    ExpectSameTree(src, RestoredPath(target, src));

    // The files hold neither the password nor its enciphered text form.
    for (const char* name : {"archive.vfp", "archive.vfi"}) {
        const std::string data = plat::testing::ReadFile(backup + "/" + name);
        ASSERT_FALSE(data.empty()) << name;
        EXPECT_EQ(data.find(kPassword), std::string::npos) << name;
        EXPECT_EQ(data.find(FB::CryptPassword(kPassword, false)), std::string::npos) << name;
        EXPECT_FALSE(HoldsEncipheredForm(data, kPassword)) << name;
    }
    // The scan itself finds such a form where there is one.
    EXPECT_TRUE(HoldsEncipheredForm("x=" + FB::CryptPassword(kPassword, false) + ";", kPassword));
}

// A backup without password opens with any password given or none.
TEST(OrvFbPassword, NoPasswordNeedsNone) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({backup, src}), &out), 0) << out;
    const std::string target = tmp / "target";
    ASSERT_EQ(RunFb("get" + Join({backup, target}), &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target, src));
}

}  // namespace
}  // namespace orvfbtest
