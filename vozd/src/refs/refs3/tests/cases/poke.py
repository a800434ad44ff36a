#!/usr/bin/python3
"""Damage for the ReFS 3.x corpus: flips one byte of a structure, found
through the test-only checker's report of the volume.

  poke.py IMAGE boot                 the primary boot sector's serial
  poke.py IMAGE superblock I...      the body of superblock copy I (0 to 2)
  poke.py IMAGE checkpoint newest|both
  poke.py IMAGE root SLOT            the root page of the table in SLOT (one
                                     whose references name real clusters)
"""
import json
import os
import struct
import subprocess
import sys

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "refs3_check.py")


def flip(image, offset):
    with open(image, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x5A]))


def geometry(image):
    with open(image, "rb") as f:
        boot = f.read(512)
    sector, per_cluster = struct.unpack_from("<II", boot, 0x20)
    return sector * per_cluster


def report(image, cluster):
    out = subprocess.run(["/usr/bin/python3", CHECKER, image, "--cluster", str(cluster)],
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def main(argv):
    image, what = argv[1], argv[2]
    cluster = geometry(image)
    if what == "boot":
        flip(image, 0x38)
        return 0
    r = report(image, cluster)
    if what == "superblock":
        for i in argv[3:]:
            # The GUID, inside the checksummed part.
            flip(image, r["superblocks"][int(i)]["cluster"] * cluster + 0x58)
        return 0
    if what == "checkpoint":
        places = [r["newest"]] if argv[3] == "newest" else r["checkpoints"]
        for c in places:
            flip(image, c * cluster + 0x200)
        return 0
    if what == "root":
        slot = int(argv[3])
        for t in r["tables"]:
            if t["slot"] == slot:
                flip(image, t["tuple"][0] * cluster + 0x300)
                return 0
        print("no table in slot %d" % slot, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
