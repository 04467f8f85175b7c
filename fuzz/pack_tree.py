#!/usr/bin/env python3
"""Packs the files of a /proc and /sys fixture tree into one input of the
procfs_readers harness: the files in the harness's order, each with its
backslashes doubled and ended by a backslash and a '|' (how libFuzzer's
FuzzedDataProvider splits strings). A missing file packs as empty.

    fuzz/pack_tree.py tests/fixtures/procfs/odd > fuzz/corpus/procfs_readers/odd
"""
import sys
from pathlib import Path

# The order of TREE_FILES in procfs_readers.cpp.
TREE_FILES = [
    "proc/stat", "proc/meminfo", "proc/net/dev", "proc/self/mountinfo",
    "proc/filesystems", "proc/diskstats", "proc/loadavg", "proc/cpuinfo",
    "etc/os-release", "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
]


def pack(files):
    out = bytearray()
    for name in TREE_FILES:
        out += files.get(name, b"").replace(b"\\", b"\\\\") + b"\\|"
    return bytes(out)


def main():
    root = Path(sys.argv[1])
    files = {}
    for name in TREE_FILES:
        path = root / name
        if name == "etc/os-release" and not path.exists():
            path = root / "usr/lib/os-release"
        if path.is_file():
            files[name] = path.read_bytes()
    sys.stdout.buffer.write(pack(files))


if __name__ == "__main__":
    main()
