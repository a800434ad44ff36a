#!/usr/bin/python3
"""Bootable media end to end: scripts/app with the real helper on a sample
Mac that started from its external system disk, which holds the system's
recovery volume (make-sample-mac --running-from disk2s1 --recovery), at
macOS 10.15, driven only by xdotool and read through AT-SPI.

The user agrees, chooses "Create Bootable Media" in the toolbar, picks the
USB disk disk1 (enlarged to 2 GiB, so that it is listed, and too small to
keep its data beside the media), confirms the erase and sees the progress
screen, then the success sheet and the success screen. Afterwards Debian's
tools read the disk: sgdisk -p lists the EFI system partition (EF00, 200
MiB at sector 40) and then the media (AF00); fshfsinfo names its volume
"Veridan LarkSpan"; the recovery image on it (tar tzf) holds the SIP
utility's bundle. The system's disks are left as they were.
"""
import hashlib
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guitest  # noqa: E402
import run_app_gui_test as run  # noqa: E402

MEDIA = "Veridan LarkSpan"
GIB = 1 << 30


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class MediaRunTest(run.AppRunTest):
    # The harness of the application's run, without its own tests.
    test_first_and_second_run = None
    test_changed_copy_is_refused = None

    def make_machine(self):
        scripts = os.path.dirname(run.SCRIPT)
        made = subprocess.run(["/bin/bash", os.path.join(scripts, "make-sample-mac"),
                               "--running-from", "disk2s1", "--recovery", self.mac],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        # macOS 10.15: the toolbar offers both modes, and no full disk
        # access is asked for.
        system = self.path("system.json")
        with open(system) as f:
            text = f.read()
        text = re.sub(r'"version": "[^"]*", "build": "[^"]*"',
                      '"version": "10.15.7", "build": "19H15"', text, count=1)
        with open(system, "w") as f:
            f.write(text)
        for folder, _, files in os.walk(self.path("root")):
            if "SystemVersion.plist" in files and folder.endswith("System/Library/CoreServices"):
                plist = os.path.join(folder, "SystemVersion.plist")
                with open(plist) as f:
                    text = f.read()
                text = re.sub(r"(<key>ProductVersion</key>\s*<string>)[^<]*", r"\g<1>10.15.7",
                              text)
                with open(plist, "w") as f:
                    f.write(text)
        # The sample's USB disk is below the smallest media listed: 2 GiB
        # of it (sparse), its FAT partition as it was.
        os.truncate(self.path("disks/disk1.img"), 2 * GIB)
        with open(self.path("run/authorization.json"), "w") as f:
            f.write('{"answer": "allow"}\n')

    def names(self, trees=None):
        return [n["name"] for t in (trees if trees is not None else self.trees())
                for n in run.all_nodes(t) if run.showing(n)]

    def nodes(self, role, name=None, trees=None):
        return [n for t in (trees if trees is not None else self.trees())
                for n in run.all_nodes(t)
                if n["role"] == role and (name is None or n["name"] == name) and run.showing(n)]

    def wait_for(self, what, predicate, timeout=60.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.2)
        self.fail("never: %s; shown: %s\n%s" % (what, self.names(), self.logs()))

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def click_button(self, name, timeout=60.0):
        node = self.wait_for("a button %r" % name, lambda: (
            [n for n in self.nodes("push button", name) if "enabled" in n["states"]] or [None])[0],
            timeout)
        self.click(node)

    def rows(self, image):
        """sgdisk -p of the image: [(number, first, last, code)]."""
        out = subprocess.run(["sgdisk", "-p", image], capture_output=True, text=True,
                             timeout=60).stdout
        rows = []
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 6 and fields[0].isdigit() and fields[1].isdigit():
                rows.append((int(fields[0]), int(fields[1]), int(fields[2]), fields[5]))
        return rows, out

    def test_usb_disk_erased_into_media(self):
        self.make_machine()
        system_disks = {d: digest(self.path("disks/%s.img" % d)) for d in ("disk0", "disk2")}
        self.start_script()
        self.window()
        self.wait_screen("agreement", timeout=90)
        self.press("agreement", "push button", "Agree")
        self.wait_screen("intro")
        self.press("intro", "push button", "Continue")
        self.wait_screen("resize")

        # The bootable-media screen lists the internal disk and the USB
        # disk, never disk2, the system's own.
        self.click_button("Create Bootable Media")
        tiles = self.wait_for("the disk tiles", lambda: self.nodes("list item"))
        self.assertEqual(sorted(t["name"] for t in tiles),
                         ["Flash Disk (2 GB)", "SIMMAC SSD SM0256 (2.5 GB)"])
        usb = [t for t in tiles if t["name"] == "Flash Disk (2 GB)"][0]
        self.click(usb)
        self.click_button("Continue")

        # 2 GiB hold no recovery partition beside the data: the erase is
        # confirmed, naming the disk.
        self.wait_for("the erase confirmation",
                      lambda: "All data on this disk will be erased:" in self.names())
        self.assertIn(usb["name"], self.names())
        self.assertEqual(self.nodes("push button", "Keep"), [])
        self.click_button("Yes")

        # The helper reloads its engine, then makes the media.
        self.wait_for("the progress screen", lambda: "Creating Bootable Media" in self.names()
                      and self.nodes("progress bar"), timeout=120)
        self.wait_for("the success sheet", lambda: "Bootable Media Created" in [
            t["name"] for t in self.trees()], timeout=600)
        names = self.names()
        self.assertIn("The bootable media was created successfully.", names)
        # Without a restart offer the sheet ends by Close, else by Cancel:
        # both lead to the success screen and select nothing to start from.
        if self.nodes("push button", "Close"):
            self.assertEqual(self.nodes("push button", "Cancel"), [])
            self.click_button("Close")
        else:
            self.assertTrue(self.nodes("push button", "Restart Now"), names)
            self.click_button("Cancel")
        self.wait_for("the success screen",
                      lambda: "The bootable media is ready" in self.names())
        self.assertEqual(run.guitest.text_cuts(self.shots), [])
        log = self.read_run("helper.log")

        # The disk as Debian's tools read it.
        image = self.path("disks/disk1.img")
        rows, table = self.rows(image)
        self.assertEqual(len(rows), 2, table + log[-3000:])
        self.assertEqual(rows[0][3], "EF00", table)
        self.assertEqual(rows[0][1], 40, table)
        self.assertEqual(rows[0][2] - rows[0][1] + 1, 200 * 2048, table)
        self.assertEqual(rows[1][3], "AF00", table)
        self.assertGreater(rows[1][1], rows[0][2], table)
        hfs = os.path.join(self.root, "media.img")
        subprocess.run(["dd", "if=" + image, "of=" + hfs, "bs=512", "conv=sparse",
                        "status=none", "skip=%d" % rows[1][1],
                        "count=%d" % (rows[1][2] - rows[1][1] + 1)], check=True, timeout=300)
        info = subprocess.run(["fshfsinfo", hfs], capture_output=True, text=True, timeout=120)
        self.assertIn(MEDIA, info.stdout, info.stdout + info.stderr)
        # The recovery system the media boot holds the SIP utility.
        dmg = self.path("volumes/disk1s2/com.veridan-software.recovery/BaseSystem.dmg")
        listing = subprocess.run(["tar", "tzf", dmg], capture_output=True, text=True,
                                 timeout=120)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("Applications/Veridan SIP Management Utility.app/", listing.stdout)
        self.assertIn("Applications/Veridan LarkSpan.app/", listing.stdout)
        # Only the chosen disk changed.
        for disk, before in system_disks.items():
            self.assertEqual(digest(self.path("disks/%s.img" % disk)), before, disk)


if __name__ == "__main__":
    unittest.main(verbosity=2)
