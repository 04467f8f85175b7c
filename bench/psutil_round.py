#!/usr/bin/python3
"""Times one collection round done with psutil, for comparison with
BM_CollectionRound of collectors_bench: the same readings the cpu, memory,
os, disk and network collectors take."""
import os
import platform
import sys
import time

import psutil

PLATFORM = platform.system()


def one_round():
    psutil.cpu_percent(None)
    psutil.getloadavg()
    psutil.cpu_freq()
    psutil.virtual_memory()
    psutil.swap_memory()
    psutil.boot_time()
    os.uname()
    platform.freedesktop_os_release()
    for part in psutil.disk_partitions():
        try:
            psutil.disk_usage(part.mountpoint)
        except OSError:
            pass
    psutil.disk_io_counters(perdisk=True)
    psutil.net_io_counters(pernic=True)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    for _ in range(50):  # warm-up
        one_round()
    start = time.perf_counter()
    for _ in range(rounds):
        one_round()
    elapsed = time.perf_counter() - start
    print(f"psutil {psutil.__version__}, {rounds} rounds: {elapsed / rounds * 1e6:.1f} us per round")


if __name__ == "__main__":
    main()
