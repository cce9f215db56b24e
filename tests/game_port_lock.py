#!/usr/bin/env python3
"""Checks that every test that uses the loopback game port (lo, UDP 5056)
holds the one resource lock for it, and that no test holds another lock
meant for that port: two names would let `ctest -j` run them together.

  game_port_lock.py CTEST BUILD LOCK PROGRAM...

PROGRAM: the test programs that send to or capture on the port.
"""
import json
import os
import re
import subprocess
import sys


def main(argv):
    if len(argv) < 5:
        sys.exit("usage: game_port_lock.py CTEST BUILD LOCK PROGRAM...")
    ctest, build, lock, programs = argv[1], argv[2], argv[3], set(argv[4:])
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True)
    if listing.returncode != 0:
        sys.exit(f"ctest --show-only failed ({listing.returncode}): {listing.stderr.strip()}")
    users, faults = 0, []
    for test in json.loads(listing.stdout)["tests"]:
        locks = [v for p in test.get("properties", []) if p["name"] == "RESOURCE_LOCK" for v in p["value"]]
        command = test.get("command") or []
        if command and os.path.basename(command[0]) in programs:
            users += 1
            if lock not in locks:
                faults.append(f"  {test['name']}: uses the game port but holds {locks}, not {lock}")
        else:
            for other in locks:
                if other != lock and re.search("loopback|5056|game", other):
                    faults.append(f"  {test['name']}: holds {other}, another lock for the game port")
    if users == 0:
        sys.exit(f"no test of {' '.join(sorted(programs))} found: build them first")
    if faults:
        sys.exit("game port lock:\n" + "\n".join(faults))
    print(f"{users} tests use the game port, all under {lock}")


if __name__ == "__main__":
    main(sys.argv)
