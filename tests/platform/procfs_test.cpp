// The /proc system-metrics facility and the host-identity facility: the
// parsers on small texts, the reader on fixture trees (copied from a real
// host, and odd or damaged ones), and cross-checks against the host's own
// tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host_identity.h"
#include "platform/kept_file.h"
#include "platform/procfs.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Fixture trees laid out like a host's files; each subdirectory (host, odd, garbled) is passed to
// ProcfsSystemMetrics as its root.
const fs::path FIXTURES = fs::path(DORVANE_FIXTURES_DIR) / "procfs";


// Standard output of a fixed command line.
std::string run_command(const char* command) {
  // Returns all that was read, or empty when popen fails. The command's exit status is ignored, so
  // a failing command shows up as output that the caller's parse rejects.
  std::string output;
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

// ---------------------------------------------------------------- parsers

TEST(ProcfsParsers, CpuTimesOfTheAggregateLine) {
  struct Case {
    const char* name;
    const char* stat;
    std::uint64_t busy, total;
  };
  // First case worked: busy = user + nice + system + irq + softirq + steal = 100+20+30+6+7+8 =
  // 171, and total adds idle and iowait, 171+400+50 = 621. Only the aggregate cpu line counts,
  // wherever it stands, so the cpu0 and intr lines are skipped.
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice:
      // guest time is inside user and nice and must not be counted twice.
      {"modern", "cpu  100 20 30 400 50 6 7 8 900 900\ncpu0 1 1 1 1 1 1 1 1 0 0\n", 171, 621},
      {"old kernel, four fields", "cpu 10 2 3 85\n", 15, 100},
      {"aggregate after other lines", "intr 1 2\ncpu 1 1 1 1 1 1 1 1\n", 6, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuTimes times = parse_stat_cpu(c.stat);
    EXPECT_EQ(times.busy, c.busy);
    EXPECT_EQ(times.total, c.total);
  }
}

TEST(ProcfsParsers, DamagedStatIsRejected) {
  // Each must throw rather than yield partial counters: a missing aggregate line, a line cut short
  // before all fields, or a field containing a non-digit.
  const char* damaged[] = {
      "",                                // empty
      "cpu0 1 2 3 4 5\n",                // no aggregate line
      "cpu  6762 0 47",                  // truncated
      "cpu  6762 0 4709 67023 7x7 0\n",  // garbled number
  };
  for (const char* stat : damaged) {
    SCOPED_TRACE(stat);
    EXPECT_THROW(parse_stat_cpu(stat), PlatformError);
  }
  // btime is read as seconds since the epoch and returned as a double; a missing btime line, or a
  // word in place of the number, throws.
  EXPECT_EQ(parse_stat_btime("cpu 1 2 3 4\nbtime 1797403227\n"), 1797403227.0);
  EXPECT_THROW(parse_stat_btime("cpu 1 2 3 4\n"), PlatformError);
  EXPECT_THROW(parse_stat_btime("btime soon\n"), PlatformError);
}

TEST(ProcfsParsers, LoadAveragesAndCpuinfoFrequency) {
  const LoadAverages load = parse_loadavg("0.78 0.36 0.16 2/137 6379\n");
  EXPECT_EQ(load.load_1, 0.78);
  EXPECT_EQ(load.load_5, 0.36);
  EXPECT_EQ(load.load_15, 0.16);
  EXPECT_THROW(parse_loadavg("0.78 0.3"), PlatformError);
  EXPECT_THROW(parse_loadavg("0.78 high 0.16 1/1 1"), PlatformError);

  // The mean over every cpu MHz entry: (2000.000 + 3000.500) / 2 = 2500.25. The model name line in
  // between is skipped.
  EXPECT_EQ(parse_cpuinfo_mhz("cpu MHz\t\t: 2000.000\nmodel name\t: x\ncpu MHz\t\t: 3000.500\n"), 2500.25);
  EXPECT_EQ(parse_cpuinfo_mhz("cpu MHz : 1000\ncpu MHz : n/a\n"), 1000.0);  // unreadable entry ignored
  EXPECT_EQ(parse_cpuinfo_mhz("processor : 0\nBogoMIPS : 50.00\n"), std::nullopt);  // e.g. arm64
}

TEST(ProcfsParsers, MemoryFigures) {
  struct Case {
    const char* name;
    const char* meminfo;
    VirtualMemory expected;
  };
  // VirtualMemory is filled positionally as total, used, available, cached, buffers. K turns kB
  // figures into bytes, and MAX64 is the saturation ceiling.
  constexpr std::int64_t K = 1024;
  constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();
  // Worked: with MemAvailable, used = 1000 - 600 = 400 kB. Without it, available = 100 + 50 + 300
  // = 450 and used = 550. When available (1200) exceeds total, used falls back to total - free =
  // 100. 9007199254740991 kB times 1024 is INT64_MAX - 1023, so it fits, while 18014398509481984
  // kB is 2^64 bytes and saturates.
  const Case cases[] = {
      {"modern kernel: used = total - available, as procps 4 free",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\nCached: 300 kB\n",
       {1000 * K, 400 * K, 600 * K, 300 * K, 50 * K}},
      {"no MemAvailable: free + buffers + cached",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 300 kB\n",
       {1000 * K, 550 * K, 450 * K, 300 * K, 50 * K}},
      {"no Cached and no Buffers figures",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 700 kB\n",
       {1000 * K, 300 * K, 700 * K, std::nullopt, std::nullopt}},
      {"available above total never makes used negative",
       "MemTotal: 1000 kB\nMemFree: 900 kB\nMemAvailable: 1200 kB\n",
       {1000 * K, 100 * K, 1200 * K, std::nullopt, std::nullopt}},
      // Damaged figures saturate at the largest int64 instead of wrapping.
      {"free + buffers + cached beyond int64 saturates",
       "MemTotal: 9000000000000000000\nMemFree: 9000000000000000000\nBuffers: 9000000000000000000\n"
       "Cached: 9000000000000000000\n",
       {9000000000000000000, 0, MAX64, 9000000000000000000, 9000000000000000000}},
      {"kB figures past int64 / 1024 saturate",
       "MemTotal: 18014398509481984 kB\nMemFree: 18014398509481983 kB\nMemAvailable: 18446744073709551615 kB\n",
       {MAX64, 0, MAX64, std::nullopt, std::nullopt}},
      {"a figure past int64 saturates, and the kB figure just inside it does not",
       "MemTotal: 9007199254740991 kB\nMemFree: 10000000000000000000\nMemAvailable: 1 kB\n",
       {9007199254740991 * K, 9007199254740991 * K - K, K, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VirtualMemory got = virtual_memory_from(parse_meminfo(c.meminfo));
    EXPECT_EQ(got.total, c.expected.total);
    EXPECT_EQ(got.used, c.expected.used);
    EXPECT_EQ(got.available, c.expected.available);
    EXPECT_EQ(got.cached, c.expected.cached);
    EXPECT_EQ(got.buffers, c.expected.buffers);
  }
  // A text cut off inside a key, or one without MemTotal, fails rather than reporting partial
  // figures.
  EXPECT_THROW(virtual_memory_from(parse_meminfo("MemTotal:       24683500 kB\nMemFr")), PlatformError);
  EXPECT_THROW(virtual_memory_from(parse_meminfo("MemFree: 1 kB\n")), PlatformError);

  // used = SwapTotal - SwapFree = 400 - 100 = 300 kB; without SwapFree there is no used figure and
  // the call throws.
  const SwapMemory swap = swap_memory_from(parse_meminfo("SwapTotal: 400 kB\nSwapFree: 100 kB\n"));
  EXPECT_EQ(swap.total, 400 * K);
  EXPECT_EQ(swap.used, 300 * K);
  EXPECT_THROW(swap_memory_from(parse_meminfo("SwapTotal: 400 kB\n")), PlatformError);
  // Figures without a unit are counts, not kilobytes.
  EXPECT_EQ(parse_meminfo("HugePages_Total:       7\n").at("HugePages_Total"), 7);
}

TEST(ProcfsParsers, MountFieldEscapes) {
  // Only a backslash followed by exactly three octal digits is decoded, so \040 becomes a space
  // and \134 a backslash. \04 is too short and \089 has non-octal digits, so both stay as written.
  const std::pair<const char*, const char*> cases[] = {
      {"/mnt/data\\040disk", "/mnt/data disk"},
      {"/mnt/tab\\011x", "/mnt/tab\tx"},
      {"/mnt/nl\\012x", "/mnt/nl\nx"},
      {"/mnt/back\\134slash", "/mnt/back\\slash"},
      {"/plain", "/plain"},
      {"/short\\04", "/short\\04"},  // not a full escape: kept as written
      {"/not\\089octal", "/not\\089octal"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(decode_mount_field(raw), decoded) << raw;
}

TEST(ProcfsParsers, MountinfoEntriesAndDefaultListing) {
  // Each line holds id, parent, major:minor, root, mount point, options, optional fields up to the
  // lone -, then type, source and super options. MountEntry keeps source, mount point, type, root
  // and major:minor. The shared: and master: tags are skipped, two blanks give an empty source,
  // and the garbage line and the line ending at - are dropped.
  const auto entries = parse_mountinfo(
      "22 1 259:2 / / rw shared:1 master:2 - ext4 /dev/nvme0n1p2 rw\n"
      "24 22 0:24 / /run rw - tmpfs tmpfs rw\n"
      "25 22 253:0 / /mnt/a\\040b rw - xfs /dev/mapper/vg-data rw\n"
      "29 22 8:33 / /stack rw - ext4 /dev/sdc1 rw\n"
      "30 29 0:40 / /stack rw - tmpfs tmpfs rw\n"
      "31 22 8:49 / /over rw - ext4 /dev/sdd1 rw\n"
      "32 31 8:50 / /over rw - ext4 /dev/sdd2 rw\n"
      "33 22 0:61 / /tank rw - zfs tank rw\n"
      "34 22 0:70 / /empty rw - ext4  rw\n"
      "36 22 259:2 /srv/a\\040b/tmp /tmp rw - ext4 /dev/nvme0n1p2 rw\n"
      "garbage line\n"
      "35 22 8:1 / /cut rw -");
  EXPECT_THAT(entries, ElementsAre(MountEntry{"/dev/nvme0n1p2", "/", "ext4", "/", "259:2"},
                                   MountEntry{"tmpfs", "/run", "tmpfs", "/", "0:24"},
                                   MountEntry{"/dev/mapper/vg-data", "/mnt/a b", "xfs", "/", "253:0"},
                                   MountEntry{"/dev/sdc1", "/stack", "ext4", "/", "8:33"},
                                   MountEntry{"tmpfs", "/stack", "tmpfs", "/", "0:40"},
                                   MountEntry{"/dev/sdd1", "/over", "ext4", "/", "8:49"},
                                   MountEntry{"/dev/sdd2", "/over", "ext4", "/", "8:50"},
                                   MountEntry{"tank", "/tank", "zfs", "/", "0:61"},
                                   MountEntry{"", "/empty", "ext4", "/", "0:70"},
                                   MountEntry{"/dev/nvme0n1p2", "/tmp", "ext4", "/srv/a b/tmp", "259:2"}));

  // Lines marked nodev are pseudo file systems and are left out. Traced through device_mounts
  // below: /run is tmpfs and dropped. At /stack the ext4 mount is covered by the later tmpfs, so
  // neither is listed. At /over sdd2 covers sdd1, so only sdd2 remains. The rest keep file order.
  const auto types = parse_device_filesystems("nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\nnodev\tzfs\n");
  EXPECT_THAT(types, ElementsAre("ext4", "xfs", "zfs"));
  // A mount hidden by a later mount on the same point is not listed, even
  // when the later one is a pseudo file system. Bind mounts of a
  // sub-directory are listed with their root (the disk collector decides).
  EXPECT_THAT(device_mounts(entries, types),
              ElementsAre(MountEntry{"/dev/nvme0n1p2", "/", "ext4", "/", "259:2"},
                          MountEntry{"/dev/mapper/vg-data", "/mnt/a b", "xfs", "/", "253:0"},
                          MountEntry{"/dev/sdd2", "/over", "ext4", "/", "8:50"},
                          MountEntry{"tank", "/tank", "zfs", "/", "0:61"},
                          MountEntry{"", "/empty", "ext4", "/", "0:70"},
                          MountEntry{"/dev/nvme0n1p2", "/tmp", "ext4", "/srv/a b/tmp", "259:2"}));
}

TEST(ProcfsParsers, DiskstatsOfEveryKernelLayout) {
  const auto disks = parse_diskstats(
      " 259 0 nvme0n1 1 0 10 0 2 0 20 0 0 0 0 0 0 0 0 0 0\n"  // 20 fields
      " 253 0 dm-0 1 0 30 0 2 0 40 0 0 0 0 0 0 0 0\n"          // 18 fields
      "   8 16 sdb 1 0 50 0 2 0 60 0 0 0 0\n"                  // 14 fields
      "   8 17 sdb1 1 70 2 80\n"                               // old partition line
      "   8 32 sdc 1 2 3\n"                                    // too short
      "   8 48 sdd 1 0 x 0 2 0 60 0 0 0 0\n"                   // garbled
      "   8 64 sde 1 0 18446744073709551615 0 2 0 1 0 0 0 0\n" // beyond the signed range
      "   8 80 sdf 1 0");                                      // truncated
  // Bytes are sectors times 512. The third number after the name is sectors read and the seventh
  // is sectors written, or the second and fourth on the old four-number partition line. Results
  // come sorted by name. sdc, sdd and sdf are dropped, and sde's huge sector count saturates at
  // INT64_MAX.
  EXPECT_THAT(disks, ElementsAre(Pair("dm-0", DiskIoCounters{30 * 512, 40 * 512}),
                                 Pair("nvme0n1", DiskIoCounters{10 * 512, 20 * 512}),
                                 Pair("sdb", DiskIoCounters{50 * 512, 60 * 512}),
                                 Pair("sdb1", DiskIoCounters{70 * 512, 80 * 512}),
                                 Pair("sde", DiskIoCounters{INT64_MAX, 512})));
}

TEST(ProcfsParsers, NetDevRowsAndHeader) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  const auto interfaces = parse_net_dev(header +
                                        "    lo:    3267      29    0    0    0     0          0         0     3267"
                                        "      29    0    0    0     0       0          0\n"
                                        "eth0:100 2 3 0 0 0 0 0 400 5 6 0 0 0 0 0\n"  // old kernels: no blank
                                        "  bad0: 12 34\n"
                                        "  wlx1: 1 2 3 4 5 6 7 8 nine 10 11 12 13 14 15 16\n"
                                        "garbage without colon\n"
                                        "  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  // Counters are, in order, bytes sent, bytes received, packets sent, packets received, then the
  // receive and transmit error counts, so eth0's 100 2 3 ... 400 5 6 becomes {400, 100, 5, 2, 3,
  // 6}. Rows keep file order. Rows with too few or garbled fields, or without a colon, are
  // dropped.
  EXPECT_THAT(interfaces, ElementsAre(Pair("lo", NetIoCounters{3267, 3267, 29, 29, 0, 0}),
                                      Pair("eth0", NetIoCounters{400, 100, 5, 2, 3, 6}),
                                      Pair("eth1", NetIoCounters{9, 1, 10, 2, 3, 11})));

  // The header is checked. Empty text, a second line without the | column groups, or a receive
  // group that does not open with bytes and packets all throw. A correct header alone gives an
  // empty list.
  EXPECT_THROW(parse_net_dev(""), PlatformError);
  EXPECT_THROW(parse_net_dev("Inter-|   Receive |  Transmit\n face  bytes packets\n"), PlatformError);
  EXPECT_THROW(parse_net_dev("Inter-| Receive | Transmit\n face |drop fifo|bytes packets errs\n"), PlatformError);
  EXPECT_TRUE(parse_net_dev(header).empty());
}

TEST(OsReleaseParser, QuotingAndEscapes) {
  // Inside double quotes, a backslash before a quote, $, backquote or backslash is removed, but \n
  // stays as written. Single quotes keep everything literal. Unquoted, a backslash escapes the
  // next character. Surrounding blanks and the carriage return are trimmed. Comments, blank lines,
  // the unterminated quote, lines without =, keys with a dash and an empty key are dropped, and
  // LAST is kept without a final newline.
  const auto pairs = parse_os_release(
      "# a comment\n"
      "\n"
      "NAME=\"Debian \\\"GNU\\\"/Linux\"\n"
      "PRETTY_NAME='single $quoted \\n'\n"
      "ID=debian\n"
      "VERSION=\"12 \\$HOME \\` \\\\ \\n\"\n"
      "CODENAME=plain\\ value\n"
      "   INDENTED=yes  \r\n"
      "EMPTY=\n"
      "BROKEN=\"unterminated\n"
      "not a pair\n"
      "BAD-KEY=x\n"
      "=novalue\n"
      "LAST=end");
  EXPECT_THAT(pairs, ElementsAre(Pair("NAME", "Debian \"GNU\"/Linux"), Pair("PRETTY_NAME", "single $quoted \\n"),
                                 Pair("ID", "debian"), Pair("VERSION", "12 $HOME ` \\ \\n"),
                                 Pair("CODENAME", "plain value"), Pair("INDENTED", "yes"), Pair("EMPTY", ""),
                                 Pair("LAST", "end")));
}

// ---------------------------------------------------------------- the reader on fixture trees

TEST(ProcfsReader, FiguresOfTheCopiedHostTree) {
  ProcfsSystemMetrics metrics(FIXTURES / "host");
  const LoadAverages load = metrics.load_average();
  EXPECT_EQ(load.load_1, 1.89);
  EXPECT_EQ(load.load_15, 0.47);
  EXPECT_EQ(metrics.boot_time(), 1797403227.0);
  EXPECT_EQ(metrics.cpu_freq_mhz(), 2096.023);  // no cpufreq there: the cpuinfo mean

  const VirtualMemory memory = metrics.virtual_memory();
  EXPECT_EQ(memory.total, 24683500LL * 1024);
  EXPECT_EQ(memory.available, 23877312LL * 1024);
  // used is total minus MemAvailable, as in the parser cases.
  EXPECT_EQ(memory.used, (24683500LL - 23877312LL) * 1024);
  EXPECT_EQ(memory.cached, 472408LL * 1024);
  EXPECT_EQ(memory.buffers, 3836LL * 1024);
  // A zero swap total is read as a figure, not as a failure.
  EXPECT_EQ(metrics.swap_memory().total, 0);

  EXPECT_THAT(metrics.disk_partitions(), ElementsAre(MountEntry{"/dev/vda", "/", "ext4", "/", "254:0"}));
  const auto disks = metrics.disk_io_counters();
  ASSERT_TRUE(disks.has_value());
  EXPECT_EQ(disks->size(), 10u);
  EXPECT_EQ(disks->at("vda"), (DiskIoCounters{3186866LL * 512, 2684352LL * 512}));
  const auto interfaces = metrics.net_io_counters();
  ASSERT_TRUE(interfaces.has_value());
  ASSERT_EQ(interfaces->size(), 4u);
  // Interfaces come in file order, so eth0 is the fourth. Its 91146 bytes sent come before
  // 29372498 bytes received in NetIoCounters.
  EXPECT_THAT(interfaces->at(3), Pair("eth0", NetIoCounters{91146, 29372498, 1294, 1335, 0, 0}));
}

TEST(ProcfsReader, FiguresOfTheOddTree) {
  ProcfsSystemMetrics metrics(FIXTURES / "odd");
  // cpu0 at 2.4 GHz and cpu1 at 1.8 GHz; cpu2 has no cpufreq and the policy
  // directory is not a CPU; cpuinfo is not consulted.
  EXPECT_EQ(metrics.cpu_freq_mhz(), 2100.0);

  const VirtualMemory memory = metrics.virtual_memory();  // no MemAvailable
  // Without MemAvailable, available is free + buffers + cached and used = total - available, which
  // puts total at 1000000 kB.
  EXPECT_EQ(memory.available, (200000 + 50000 + 250000) * 1024LL);
  EXPECT_EQ(memory.used, 500000 * 1024LL);
  const SwapMemory swap = metrics.swap_memory();
  EXPECT_EQ(swap.used, 300000 * 1024LL);

  // Both bind mounts of sdb1 are kept with their roots /a and /b, the escaped tab and backslash
  // are decoded, and an empty source is listed as empty.
  EXPECT_THAT(metrics.disk_partitions(),
              ElementsAre(MountEntry{"/dev/nvme0n1p2", "/", "ext4", "/", "259:2"},
                          MountEntry{"/dev/nvme0n1p1", "/boot/efi", "vfat", "/", "259:1"},
                          MountEntry{"/dev/mapper/vg-data", "/mnt/data disk", "xfs", "/", "253:0"},
                          MountEntry{"/dev/sdb1", "/srv/a", "ext4", "/a", "8:17"},
                          MountEntry{"/dev/sdb1", "/srv/b", "ext4", "/b", "8:17"},
                          MountEntry{"/dev/sdd1", "/mnt/stacked", "ext4", "/", "8:49"},
                          MountEntry{"tank", "/tank", "zfs", "/", "0:61"},
                          MountEntry{"/dev/sde1", "/mnt/tab\tback\\slash", "ext4", "/", "8:65"},
                          MountEntry{"", "/mnt/empty", "ext4", "/", "0:70"}));

  const auto disks = metrics.disk_io_counters();
  ASSERT_TRUE(disks.has_value());
  // Sorted by name, not by file order.
  EXPECT_THAT(*disks, ElementsAre(Pair("dm-0", DiskIoCounters{400 * 512, 480 * 512}),
                                  Pair("nvme0n1", DiskIoCounters{8000 * 512, 16000 * 512}),
                                  Pair("nvme0n1p1", DiskIoCounters{100 * 512, 200 * 512}),
                                  Pair("nvme0n1p2", DiskIoCounters{7000 * 512, 15000 * 512}),
                                  Pair("sdb", DiskIoCounters{2400 * 512, 800 * 512}),
                                  Pair("sdb1", DiskIoCounters{2320 * 512, 760 * 512})));

  const auto interfaces = metrics.net_io_counters();
  ASSERT_TRUE(interfaces.has_value());
  std::vector<std::string> names;
  for (const auto& [name, counters] : *interfaces) names.push_back(name);
  // Names keep file order and come out whole, including those that only begin with lo or contain a
  // dash.
  EXPECT_THAT(names, ElementsAre("lo", "lo0", "loop0", "lo-x", "eth0", "enp3s0"));
}

TEST(ProcfsReader, DamagedFilesFailNamingTheFile) {
  const fs::path root = FIXTURES / "garbled";
  ProcfsSystemMetrics metrics(root);
  // Each read must throw a PlatformError whose message contains the full path followed by a colon
  // and a blank, such as <root>/proc/stat: .
  const auto fails_naming = [&](auto read, const std::string& file) {
    try {
      read();
      ADD_FAILURE() << "no failure for " << file;
    } catch (const PlatformError& e) {
      EXPECT_THAT(e.what(), HasSubstr((root / file).string() + ": ")) << file;
    }
  };
  fails_naming([&] { metrics.cpu_percent(); }, "proc/stat");
  fails_naming([&] { metrics.boot_time(); }, "proc/stat");
  fails_naming([&] { metrics.load_average(); }, "proc/loadavg");
  fails_naming([&] { metrics.virtual_memory(); }, "proc/meminfo");
  fails_naming([&] { metrics.swap_memory(); }, "proc/meminfo");
  fails_naming([&] { metrics.net_io_counters(); }, "proc/net/dev");
  // Truncated last lines are dropped; the rest is still read.
  EXPECT_THAT(metrics.disk_partitions(), ElementsAre(MountEntry{"/dev/vda", "/", "ext4", "/", "254:0"}));
  EXPECT_EQ(metrics.disk_io_counters()->size(), 1u);
}

TEST(ProcfsReader, MissingFilesFailWithTheOperatingSystemError) {
  FixtureTree empty;
  // A fresh FixtureTree lacks the proc files, so every read below meets a missing file.
  ProcfsSystemMetrics metrics(empty.root());
  try {
    metrics.load_average();
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    // The open failure keeps the operating system's errno as the code and adds the path to the
    // message.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), HasSubstr((empty.root() / "proc/loadavg").string()));
  }
  EXPECT_THROW(metrics.cpu_percent(), std::system_error);
  EXPECT_THROW(metrics.disk_partitions(), std::system_error);
  EXPECT_THROW(metrics.net_io_counters(), std::system_error);
  EXPECT_THROW(metrics.disk_usage("/no/such/mount"), std::system_error);
  // Optional figures are simply absent.
  EXPECT_EQ(metrics.cpu_freq_mhz(), std::nullopt);
  EXPECT_EQ(metrics.disk_io_counters(), std::nullopt);
}

TEST(ProcfsReader, CpuUtilisationSinceThePreviousCall) {
  FixtureTree tree;
  ProcfsSystemMetrics metrics(tree.root());
  // Each tick rewrites proc/stat and samples once. The result is measured against the counters
  // kept from the previous call on the same object, so the cases must run in this order.
  const auto tick = [&](const char* stat) {
    tree.write("proc/stat", stat);
    return metrics.cpu_percent();
  };
  EXPECT_EQ(tick("cpu  100 0 100 700 100 0 0 0 0 0\n"), 0.0);   // first call: no baseline
  EXPECT_EQ(tick("cpu  150 0 150 800 100 0 0 0 40 0\n"), 50.0);  // busy +100 of +200; guest not counted
  EXPECT_EQ(tick("cpu  150 0 150 900 200 0 0 0 40 0\n"), 0.0);   // only idle and iowait grew
  // Busy goes from 300 to 175 + 175 = 350, and total from 1400 to 350 + 975 + 200 = 1525: +50 of
  // +125 is 40 percent.
  EXPECT_EQ(tick("cpu  175 0 175 975 200 0 0 0 40 0\n"), 40.0);
  EXPECT_EQ(tick("cpu  175 0 175 975 200 0 0 0 40 0\n"), 0.0);   // no time passed
  EXPECT_EQ(tick("cpu  10 0 10 10 10 0 0 0 0 0\n"), 0.0);        // counters went down
  EXPECT_EQ(tick("cpu  11 0 10 11 10 0 0 0 0 0\n"), 50.0);       // measured from the lower baseline
  // Busy goes from 21 to 22 and total from 42 to 45: +1 of +3 is 33.33, rounded to one decimal.
  EXPECT_EQ(tick("cpu  12 0 10 13 10 0 0 0 0 0\n"), 33.3);       // one decimal
  // Single counters can go back while the total grows (iowait does); the
  // share is held within 0 to 100 rather than reported as 200 or -13.3.
  EXPECT_EQ(tick("cpu  22 0 10 13 5 0 0 0 0 0\n"), 100.0);       // busy +10 of +5: iowait went back
  EXPECT_EQ(tick("cpu  20 0 10 30 5 0 0 0 0 0\n"), 0.0);         // busy -2 of +15
  EXPECT_EQ(tick("cpu  25 0 10 35 5 0 0 0 0 0\n"), 50.0);        // measured from the previous counters
}

// ---------------------------------------------------------------- kept-open files

TEST(KeptFile, EveryReadSeesTheCurrentContents) {
  FixtureTree tree;
  // read passes the file's current text to the callback and returns the callback's result.
  KeptFile file((tree.root() / "proc/meminfo").string());
  const auto contents = [&] { return file.read([](std::string_view text) { return std::string(text); }); };
  // Rewritten in place, as the kernel regenerates a procfs file: shorter,
  // longer, empty, and far beyond the first buffer.
  const std::string cases[] = {"MemTotal: 2 kB\nMemFree: 1 kB\n", "x\n", "", std::string(100000, 'a') + "\nend\n",
                               "MemTotal: 3 kB\n"};
  for (const auto& text : cases) {
    tree.write("proc/meminfo", text);
    EXPECT_EQ(contents(), text) << text.size() << " bytes";
  }
}

TEST(KeptFile, AFailedOpenNamesThePathAndTheNextReadTriesAgain) {
  FixtureTree tree;
  const std::string path = (tree.root() / "proc/loadavg").string();
  // Constructing on a missing path does not throw; the open happens, and can fail, at read time.
  KeptFile file(path);
  const auto size = [&] { return file.read([](std::string_view text) { return text.size(); }); };
  try {
    size();
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), HasSubstr(path));
  }
  tree.write("proc/loadavg", "0.1 0.2 0.3 1/2 3\n");
  // "0.1 0.2 0.3 1/2 3\n" is 18 bytes, which shows the retry opened the file written after the
  // failure.
  EXPECT_EQ(size(), 18u);
}

// A procfs file read again through the same descriptor shows the figures of
// the moment: here the thread count of this process, one thread later.
TEST(KeptFile, AProcfsFileIsRegeneratedAtEveryRead) {
  KeptFile status("/proc/self/status");
  const auto threads = [&] {
    return status.read([](std::string_view text) {
      // 9 is the length of "\nThreads:". stoi skips the tab and stops at the newline, and 12
      // characters leave room for the tab and the digits.
      const auto at = text.find("\nThreads:");
      return at == std::string_view::npos ? -1 : std::stoi(std::string(text.substr(at + 9, 12)));
    });
  };
  const int before = threads();
  ASSERT_GT(before, 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  // The extra thread blocks on the condition variable until release is set, so it is alive during
  // the second read.
  std::thread extra([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(threads(), before + 1);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  // The flag is set under the lock before notifying, so the waiter's predicate sees it; join lets
  // the thread end before the test does.
  changed.notify_all();
  extra.join();
}

// ---------------------------------------------------------------- the live host

TEST(ProcfsLive, DiskUsageAgreesWithDf) {
  ProcfsSystemMetrics metrics;
  const DiskUsage usage = metrics.disk_usage("/");
  // -B1 gives bytes and tail drops the header, leaving the size, used and available figures for /.
  std::istringstream df(run_command("df -B1 --output=size,used,avail / | tail -n 1"));
  std::int64_t size = 0, used = 0, avail = 0;
  ASSERT_TRUE(df >> size >> used >> avail);
  // 64 << 20 is 64 MiB. The total must match exactly; used and free must fall within this
  // tolerance.
  constexpr std::int64_t tolerance = 64LL << 20;  // other writers on the same disk
  EXPECT_EQ(usage.total, size);
  EXPECT_NEAR(static_cast<double>(usage.used), static_cast<double>(used), tolerance);
  EXPECT_NEAR(static_cast<double>(usage.free), static_cast<double>(avail), tolerance);
}

TEST(ProcfsLive, MemoryUsedAgreesWithFree) {
  // procps 4 `free` prints used = MemTotal - MemAvailable; bracket its run with
  // two readings of ours since other processes allocate meanwhile.
  ProcfsSystemMetrics metrics;
  const VirtualMemory before = metrics.virtual_memory();
  // -b gives bytes, and awk keeps the total and used columns of the Mem: row.
  std::istringstream free_output(run_command("free -b | awk '/^Mem:/ {print $2, $3}'"));
  const VirtualMemory after = metrics.virtual_memory();
  std::int64_t total = 0, used = 0;
  ASSERT_TRUE(free_output >> total >> used);
  EXPECT_EQ(before.total, total);
  // 16 << 20 is 16 MiB of slack beyond the range the two readings span.
  constexpr std::int64_t tolerance = 16LL << 20;
  EXPECT_GE(used, std::min(before.used, after.used) - tolerance);
  EXPECT_LE(used, std::max(before.used, after.used) + tolerance);
}

TEST(ProcfsLive, ReadsEveryFigureOfThisHost) {
  ProcfsSystemMetrics metrics;
  EXPECT_EQ(metrics.cpu_percent(), 0.0);  // no baseline yet
  // A tenth of a second of this thread's own CPU time is busy time the host counts.
  const auto thread_cpu_seconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  // Busy-wait until this thread has used 0.1 s of CPU, so the host's busy counters must grow
  // before the second sample.
  const double spin_from = thread_cpu_seconds();
  while (thread_cpu_seconds() - spin_from < 0.1) {
  }
  EXPECT_GT(metrics.cpu_percent(), 0.0);
  EXPECT_GT(metrics.boot_time(), 1e9);
  EXPECT_GT(metrics.virtual_memory().total, 0);

  // The interfaces are those the kernel lists in sysfs, and the loopback
  // counters lie between two readings of its sysfs counters.
  const auto lo_counter = [](const char* name) {
    return std::stoll(testing::read_file(std::string("/sys/class/net/lo/statistics/") + name));
  };
  const std::int64_t recv_before = lo_counter("rx_bytes"), sent_before = lo_counter("tx_bytes");
  // value_or turns an absent list into an empty one, which then fails the name comparison instead
  // of being dereferenced.
  const NetIoList interfaces = metrics.net_io_counters().value_or(NetIoList{});
  const std::int64_t recv_after = lo_counter("rx_bytes"), sent_after = lo_counter("tx_bytes");
  std::vector<std::string> names;
  for (const auto& [name, counters] : interfaces) names.push_back(name);
  std::vector<std::string> sysfs_names;
  // is_directory follows the interface symlinks in /sys/class/net and skips any plain file there.
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    if (fs::is_directory(entry.path())) sysfs_names.push_back(entry.path().filename().string());
  }
  // net_io_counters keeps file order, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::sort(sysfs_names.begin(), sysfs_names.end());
  EXPECT_EQ(names, sysfs_names);
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.first == "lo"; });
  ASSERT_NE(lo, interfaces.end()) << "no loopback interface";
  EXPECT_GE(lo->second.bytes_recv, recv_before);
  EXPECT_LE(lo->second.bytes_recv, recv_after);
  EXPECT_GE(lo->second.bytes_sent, sent_before);
  EXPECT_LE(lo->second.bytes_sent, sent_after);
  // disk_usage must give every listed device mount a positive total.
  for (const MountEntry& mount : metrics.disk_partitions()) {
    EXPECT_GT(metrics.disk_usage(mount.mountpoint).total, 0) << mount.mountpoint;
  }
}

TEST(HostIdentityLive, UnameAgreesWithTheUnameCommand) {
  LinuxHostIdentity identity;
  const UnameInfo names = identity.uname();
  // The fields are joined in the order uname -n -r -m prints them: node name, release, machine.
  EXPECT_EQ(names.nodename + " " + names.release + " " + names.machine + "\n", run_command("uname -n -r -m"));
}

TEST(HostIdentity, OsReleaseLocation) {
  // /etc/os-release first; /usr/lib/os-release only when it is missing.
  FixtureTree both;
  both.write("etc/os-release", "NAME=Etc\n");
  both.write("usr/lib/os-release", "NAME=Usr\n");
  EXPECT_THAT(LinuxHostIdentity(both.root()).os_release(), ElementsAre(Pair("NAME", "Etc")));

  // The odd fixture's os-release exercises escaped quotes, an empty value and literal $ signs.
  EXPECT_THAT(LinuxHostIdentity(FIXTURES / "odd").os_release(),
              ElementsAre(Pair("NAME", "Odd \"Quoted\" Linux"), Pair("PRETTY_NAME", ""), Pair("ID", "odd"),
                          Pair("VERSION", "1.0 $literal"), Pair("VERSION_CODENAME", "plain value"),
                          Pair("HOME_URL", "https://example.org/$path")));

  FixtureTree none;
  // With neither file present, the open error propagates as std::system_error.
  EXPECT_THROW(LinuxHostIdentity(none.root()).os_release(), std::system_error);
}

}  // namespace
}  // namespace dorvane
