/*
 * Runs the workspace and running-application classes against a throwaway machine directory that
 * each test builds and seeds with files. Paths on the simulated Mac such as /Applications lie
 * below its root folder, and run/apps.json holds the list of running applications. The tests act
 * through the one shared workspace and then look at return values, at the rewritten JSON, or at
 * the recorded action lines. Comparing the whole action list also shows that refused calls left no
 * line. Only the last test starts a real program from an application bundle.
 */
#include "appkit/ns_workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

TEST(Workspace, RunningApplicationsFromTheRunState) {
    testing::TestMachine mac;
    mac.WriteFile("run/apps.json",
                  "{\"note\": \"kept\", \"running\": ["
                  "{\"bundle\": \"com.maker.diskmanager\", \"pid\": 4242},"
                  "{\"bundle\": \"com.other\", \"pid\": 17},"
                  "{\"bundle\": \"bad pid\", \"pid\": \"x\"}, 3, "
                  "{\"bundle\": \"com.maker.diskmanager\", \"pid\": 4243}]}");
    auto& ws = NSWorkspace::sharedWorkspace();
    // Five entries are seeded and three count: pids 4242, 17 and 4243. The entry whose pid is a
    // string and the bare number 3 are skipped without spoiling the rest.
    EXPECT_EQ(ws.runningApplications().size(), 3u);
    auto found =
        NSRunningApplication::runningApplicationsWithBundleIdentifier("com.maker.diskmanager");
    ASSERT_EQ(found.size(), 2u);
    // Matches come in file order, so found[0] is 4242 and found[1] is 4243; the checks below rely
    // on that.
    EXPECT_EQ(found[0].processIdentifier(), 4242);
    EXPECT_FALSE(found[0].isTerminated());

    EXPECT_TRUE(found[0].forceTerminate());
    // The object obtained before the call reports the change itself, without being looked up
    // again.
    EXPECT_TRUE(found[0].isTerminated());
    EXPECT_FALSE(found[0].forceTerminate()) << "no longer running";
    EXPECT_EQ(NSRunningApplication::runningApplicationsWithBundleIdentifier("com.maker.diskmanager")
                  .size(),
              1u);
    std::string error;
    auto doc = json::ParseFile(mac / "run/apps.json", &error);
    ASSERT_TRUE(doc) << error;
    // Ending an application moves its entry from "running" to a "terminated" list, and the refused
    // second call adds nothing to it.
    EXPECT_EQ(json::Write(*doc->Find("terminated"), 0),
              "[{\"bundle\":\"com.maker.diskmanager\",\"pid\":4242}]");
    // Rewriting the file must carry over keys the workspace does not use itself.
    EXPECT_EQ(doc->Find("note")->AsString(), "kept");

    // 4243 is still listed and can be activated. 4242 is gone, so its call fails and adds no
    // action line.
    EXPECT_TRUE(found[1].activate());
    EXPECT_FALSE(found[0].activate());
    EXPECT_EQ(NSWorkspace::recordedActions(),
              (std::vector<std::string>{"activate com.maker.diskmanager"}));
}

TEST(Workspace, AnApplicationEntersItselfWhileItRuns) {
    testing::TestMachine mac;
    // A stale entry of a process that had this test's pid is replaced.
    mac.WriteFile("run/apps.json", "{\"running\": [{\"bundle\": \"com.old\", \"pid\": " +
                                       std::to_string(::getpid()) + "}]}");
    auto& ws = NSWorkspace::sharedWorkspace();
    // The second registration must not add a second entry. With the stale one replaced as well,
    // the list holds one entry for this pid, not three.
    ASSERT_TRUE(ws.registerRunningApplication());
    ASSERT_TRUE(ws.registerRunningApplication());
    auto running = ws.runningApplications();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].processIdentifier(), ::getpid());
    EXPECT_EQ(running[0].bundleIdentifier(),
              NSRunningApplication::currentApplication().bundleIdentifier());
    ws.unregisterRunningApplication();
    EXPECT_TRUE(ws.runningApplications().empty());

    // Another process: listed while it runs, gone once it has exited.
    std::string out;
    ASSERT_EQ(testing::RunShellStdout(testing::Quote(FOUNDATION_BUNDLE_PROBE) + " --enter", &out),
              0)
        << out;
    // The space after the identifier keeps a longer one, such as com.example.probe2, from
    // matching.
    EXPECT_NE(out.find("running com.example.probe "), std::string::npos) << out;
    // This test's own entry was removed above, so an empty list here means the probe's entry went
    // with the probe.
    EXPECT_TRUE(ws.runningApplications().empty());
}

TEST(Workspace, OpenedURLsAndFilesAreRecordedNotOpened) {
    testing::TestMachine mac;
    // openFile and the file viewer check that a file exists, so the report has to be there before
    // the calls below.
    mac.WriteFile("root/Users/admin/Desktop/report.txt", "x");
    auto& ws = NSWorkspace::sharedWorkspace();
    EXPECT_TRUE(ws.openURL("x-apple.systempreferences:com.apple.preference.security?General"));
    EXPECT_TRUE(ws.openURL("https://example.com/a%20b?q=1"));
    EXPECT_TRUE(ws.openFile("/Users/admin/Desktop/report.txt"));
    EXPECT_TRUE(ws.activateFileViewerSelectingURLs({"/Users/admin/Desktop/report.txt"}));
    EXPECT_TRUE(ws.launchApplication("com.apple.systempreferences"));
    // In turn: empty, no colon, empty scheme, a scheme starting with a digit, a line break that
    // would add a second action line, a space inside the scheme, and a control character.
    for (const char* bad : {"", "no scheme", ":x", "1http://x", "https://x\nopen-url evil",
                            "ht tp://x", "https://x\x7f"}) {
        EXPECT_FALSE(ws.openURL(bad)) << bad;
    }
    EXPECT_FALSE(ws.openFile("/Users/admin/Desktop/missing.txt"));
    EXPECT_FALSE(ws.openFile("relative.txt"));
    // One missing path refuses the whole call; the existing report is not revealed on its own.
    EXPECT_FALSE(ws.activateFileViewerSelectingURLs({"/Users/admin/Desktop/report.txt", "/nope"}));
    EXPECT_FALSE(ws.launchApplication("com.evil; rm -rf /"));
    mac.WriteFile("root/Users/admin/line\nbreak", "x");
    // A line break is legal in a file name, so the call succeeds, but the record writes it as %0A
    // to keep one action on one line.
    EXPECT_TRUE(ws.openFile("/Users/admin/line\nbreak"));
    EXPECT_EQ(
        NSWorkspace::recordedActions(),
        (std::vector<std::string>{
            "open-url x-apple.systempreferences:com.apple.preference.security?General",
            "open-url https://example.com/a%20b?q=1", "open-file /Users/admin/Desktop/report.txt",
            "reveal /Users/admin/Desktop/report.txt", "launch com.apple.systempreferences",
            "open-file /Users/admin/line%0Abreak"}));
}

TEST(Workspace, ApplicationsAreFoundByIdentifier) {
    testing::TestMachine mac;
    auto info = [](const char* id) {
        return std::string("<plist><dict><key>CFBundleIdentifier</key><string>") + id +
               "</string></dict></plist>";
    };
    mac.WriteFile("root/System/Applications/System Settings.app/Contents/Info.plist",
                  info("com.apple.systempreferences"));
    mac.WriteFile("root/Applications/Larkspan X.app/Contents/Info.plist", info("com.example.lark"));
    mac.WriteFile("root/Applications/Utilities/Disk Tool.app/Contents/Info.plist",
                  info("com.example.disk"));
    // An unreadable property list must not stop the search for the other applications.
    mac.WriteFile("root/Applications/Broken.app/Contents/Info.plist", "not a plist");
    // The property list is valid here, but the folder lacks the .app suffix, so its identifier
    // must not be found.
    mac.WriteFile("root/Applications/NotAnApp/Contents/Info.plist", info("com.example.none"));
    auto& ws = NSWorkspace::sharedWorkspace();
    EXPECT_EQ(ws.URLForApplicationWithBundleIdentifier("com.apple.systempreferences"),
              "/System/Applications/System Settings.app");
    EXPECT_EQ(ws.URLForApplicationWithBundleIdentifier("com.example.lark"),
              "/Applications/Larkspan X.app");
    EXPECT_EQ(ws.URLForApplicationWithBundleIdentifier("com.example.disk"),
              "/Applications/Utilities/Disk Tool.app");
    EXPECT_EQ(ws.URLForApplicationWithBundleIdentifier("com.example.none"), "");
    EXPECT_EQ(ws.URLForApplicationWithBundleIdentifier("../x"), "");
}

// An application started by its path runs for real: with exactly the
// arguments given, this process's environment, a session of its own and no
// descriptor but the standard three.
TEST(Workspace, LaunchesAnApplicationWithItsArguments) {
    testing::TestMachine mac;
    const std::string app = mac / "root/Applications/Tool.app";
    const std::string report = mac / "report";
    mac.WriteFile("root/Applications/Tool.app/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleExecutable</key><string>Tool</string>"
                  "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
                  "</dict></plist>\n");
    // The script writes to a .part file and renames it at the end, so whoever sees the report sees
    // it whole. The unquoted $(ps ...) drops the padding ps puts before the session number.
    mac.WriteFile("root/Applications/Tool.app/Contents/MacOS/Tool",
                  "#!/bin/sh\n"
                  "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                  "  printf 'root=%s\\n' \"$SIMMAC_ROOT\"\n"
                  "  printf 'session=%s pid=%s\\n' $(ps -o sid= -p $$) $$\n"
                  "  if [ -e /proc/$$/fd/$LEAK ]; then echo leaked; fi\n"
                  "} > " +
                      report + ".part && mv " + report + ".part " + report + "\n");
    // The launch executes this script directly, which needs the execute bit.
    ASSERT_EQ(::chmod((app + "/Contents/MacOS/Tool").c_str(), 0755), 0);
    // A descriptor of this process that would leak without the close.
    const int leak = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are meant to be inherited, so only a number from 3 up can show a leak.
    ASSERT_GE(leak, 3);
    // Tells the script which descriptor to look for. Were LEAK not passed on, the script would
    // test the fd directory itself, which exists, and print "leaked".
    testing::ScopedEnv leakEnv("LEAK", std::to_string(leak));

    auto& ws = NSWorkspace::sharedWorkspace();
    NSWorkspaceLaunchConfiguration configuration;
    // A space, a leading dash and non-ASCII bytes: each must arrive as one unchanged argument.
    configuration.arguments = {"/tmp/a package", "--x", "l\xc3\xa4st"};
    std::string error;
    // By its macOS path; a host path would do as well.
    std::optional<NSRunningApplication> launched = ws.launchApplicationAtURL(
        "/Applications/Tool.app", NSWorkspaceLaunchDefault, configuration, &error);
    ::close(leak);
    ASSERT_TRUE(launched) << error;
    EXPECT_EQ(launched->bundleIdentifier(), "com.example.tool");
    // The launch returns without waiting for the program to finish, so the report is polled for.
    ASSERT_TRUE(testing::Eventually([&] { return ::access(report.c_str(), F_OK) == 0; }));
    const std::string text = testing::ReadFile(report);
    const std::string pid = std::to_string(launched->processIdentifier());
    // A session number equal to the pid means the program leads its own session, and that the
    // returned pid is the program's own, not a helper's. A "leaked" line would break the
    // comparison too.
    EXPECT_EQ(text, "arg=/tmp/a package\narg=--x\narg=l\xc3\xa4st\nroot=" + mac.path() +
                        "\nsession=" + pid + " pid=" + pid + "\n")
        << text;
    // The path and arguments are recorded as a JSON array, so the space in "a package" cannot be
    // taken for a separator.
    EXPECT_EQ(NSWorkspace::recordedActions(),
              (std::vector<std::string>{"launch-application "
                                        "[\"/Applications/Tool.app\",\"/tmp/a package\",\"--x\","
                                        "\"l\xc3\xa4st\"]"}));

    // What is no application starts nothing and leaves no line.
    mac.WriteFile("root/Applications/Plain.txt", "text");
    ::mkdir((mac / "root/Applications/Empty.app").c_str(), 0755);
    // A relative path, a missing bundle, a plain file, and a bundle folder with nothing in it.
    for (const std::string& path :
         {std::string("Tool.app"), std::string("/Applications/Missing.app"),
          std::string("/Applications/Plain.txt"), std::string("/Applications/Empty.app")}) {
        SCOPED_TRACE(path);
        // Without this, the message of an earlier round would satisfy the check below.
        error.clear();
        EXPECT_FALSE(
            ws.launchApplicationAtURL(path, NSWorkspaceLaunchDefault, configuration, &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(NSWorkspace::recordedActions().size(), 1u);
}

}  // namespace
}  // namespace plat
