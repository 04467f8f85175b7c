/*
 * Turns the text of the kernel's /proc and /sys files into typed host figures: free parsers handle
 * stat, loadavg, cpuinfo, meminfo, mountinfo, filesystems, diskstats and net/dev, and
 * ProcfsSystemMetrics holds one KeptFile per source and feeds each file's contents through its
 * parser. parse_file puts the file's path in front of any PlatformError a parser throws. Kernel
 * counters are unsigned, so figures are clamped at the largest int64 instead of wrapping.
 * cpu_percent keeps the previous jiffy reading between calls, so each result covers the time since
 * the call before and the first call gives 0. The list of CPU frequency files is built on first
 * use and reused afterwards.
 */
#include "core/text.h"
#include "platform/procfs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace dorvane {

namespace {

// The six ASCII whitespace characters; split_fields treats any run of them as a single separator.
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// Splits on '\n' only, so a '\r' stays in its line; a trailing newline adds no empty last line,
// but an empty line inside is kept: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Leading and trailing blanks are dropped and runs collapse: "  a \t b\n" gives "a", "b"; empty or
// all-blank text gives no fields.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(WHITESPACE, pos);
    if (pos == std::string_view::npos) break;
    auto end = text.find_first_of(WHITESPACE, pos);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// The whole text must be the number: from_chars takes no sign or leading blank, so "-1", " 5",
// "5kB", "" and anything above 2^64-1 all give nullopt.
std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// from_chars ignores the locale, so the decimal point is always '.'; the same whole-text rule as
// to_u64 applies.
std::optional<double> to_real(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Kernel counters are unsigned; our figures are signed 64-bit integers.
std::int64_t to_i64(std::uint64_t value) {
  // Any value above INT64_MAX comes back as INT64_MAX.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, max));
}

// Saturates at the largest int64 rather than wrapping.
std::int64_t scaled(std::uint64_t value, std::uint64_t scale) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Overflow is caught by comparing against max / scale before multiplying; with scale 1024 any
  // value above 9007199254740991 saturates. scale must not be zero.
  return value > max / scale ? std::numeric_limits<std::int64_t>::max() : to_i64(value * scale);
}

// Both are never negative (figures from meminfo); saturates at the largest int64.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // a > max - b cannot itself overflow because b is never negative.
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

std::int64_t sectors_to_bytes(std::uint64_t sectors) {
  constexpr std::uint64_t SECTOR_SIZE = 512;
  // max_sectors is (2^63-1)/512 = 18014398509481983; more sectors than that give INT64_MAX.
  constexpr auto max_sectors = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / SECTOR_SIZE;
  return sectors > max_sectors ? std::numeric_limits<std::int64_t>::max() : to_i64(sectors * SECTOR_SIZE);
}

// Reads and parses one file, naming the file in any parse failure.
template <typename Parse>
auto parse_file(KeptFile& file, Parse parse) {
  // Only a PlatformError from the parser is rewrapped, e.g. "no btime line" becomes "/proc/stat:
  // no btime line"; other exceptions pass through unchanged.
  return file.read([&](std::string_view contents) {
    try {
      return parse(contents);
    } catch (const PlatformError& e) {
      throw PlatformError(file.path() + ": " + e.what());
    }
  });
}

bool is_cpu_directory(std::string_view name) {
  // "cpu" followed by one or more digits: "cpu0" and "cpu12" match, "cpu", "cpufreq" and "cpuidle"
  // do not.
  return name.size() > 3 && name.starts_with("cpu") &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Reads until read() returns 0 rather than trusting a file size, because procfs files report a
// size of 0. O_CLOEXEC keeps the descriptor out of programs started by exec.
std::string read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  std::string contents;
  char chunk[8192];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal is retried, not treated as a failure.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path);
    }
    if (n == 0) break;
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

// ---- Parsers ----

CpuTimes parse_stat_cpu(std::string_view stat) {
  // Only the aggregate "cpu" line counts; per-CPU lines such as "cpu0" fail the field comparison.
  for (const auto line : split_lines(stat)) {
    const auto fields = split_fields(line);
    if (fields.empty() || fields[0] != "cpu") continue;
    // user nice system idle [iowait irq softirq steal [guest guest_nice]]
    if (fields.size() < 5) throw PlatformError("aggregate cpu line has too few fields");
    std::vector<std::uint64_t> jiffies;
    // Takes at most user through steal; the kernel already includes guest and guest_nice time
    // within user and nice, so adding them would count it twice.
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const auto value = to_u64(fields[i]);
      if (!value) throw PlatformError("malformed aggregate cpu line");
      jiffies.push_back(*value);
    }
    CpuTimes times;
    for (const auto j : jiffies) times.total += j;
    // Idle is idle plus iowait. For "cpu 100 0 50 800 50 0 0 0", total is 1000, idle 850, busy
    // 150.
    const std::uint64_t idle = jiffies[3] + (jiffies.size() > 4 ? jiffies[4] : 0);
    times.busy = times.total - idle;
    return times;
  }
  throw PlatformError("no aggregate cpu line");
}

// btime is the boot time in seconds since the epoch; the line must have exactly two fields, and a
// bad value throws instead of being skipped.
double parse_stat_btime(std::string_view stat) {
  for (const auto line : split_lines(stat)) {
    const auto fields = split_fields(line);
    if (fields.size() == 2 && fields[0] == "btime") {
      if (const auto value = to_u64(fields[1])) return static_cast<double>(*value);
      throw PlatformError("malformed btime line");
    }
  }
  throw PlatformError("no btime line");
}

// Only the first three fields are used; the running/total count and last pid that follow are
// ignored.
LoadAverages parse_loadavg(std::string_view loadavg) {
  const auto fields = split_fields(loadavg);
  if (fields.size() < 3) throw PlatformError("malformed load averages");
  const auto l1 = to_real(fields[0]), l5 = to_real(fields[1]), l15 = to_real(fields[2]);
  if (!l1 || !l5 || !l15) throw PlatformError("malformed load averages");
  return {*l1, *l5, *l15};
}

std::optional<double> parse_cpuinfo_mhz(std::string_view cpuinfo) {
  double sum = 0;
  int count = 0;
  for (const auto line : split_lines(cpuinfo)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim_ascii_space(line.substr(0, colon)) != "cpu MHz") continue;
    if (const auto mhz = to_real(trim_ascii_space(line.substr(colon + 1)))) {
      sum += *mhz;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / count;
}

// "MemTotal:  16318480 kB" becomes MemTotal = 16318480*1024 bytes; unitless lines such as
// "HugePages_Total: 0" are kept as they are. Lines with more than two value fields or a
// non-numeric value are skipped, and a repeated key keeps the later value.
MemInfo parse_meminfo(std::string_view meminfo) {
  MemInfo info;
  for (const auto line : split_lines(meminfo)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto fields = split_fields(line.substr(colon + 1));
    if (fields.empty() || fields.size() > 2) continue;
    const auto value = to_u64(fields[0]);
    if (!value) continue;
    const std::uint64_t scale = fields.size() == 2 && fields[1] == "kB" ? 1024 : 1;
    info.insert_or_assign(std::string(trim_ascii_space(line.substr(0, colon))), scaled(*value, scale));
  }
  return info;
}

namespace {

// A missing key throws, naming it, e.g. "no MemTotal line".
std::int64_t required(const MemInfo& info, std::string_view key) {
  const auto it = info.find(key);
  if (it == info.end()) throw PlatformError("no " + std::string(key) + " line");
  return it->second;
}

std::optional<std::int64_t> optional_figure(const MemInfo& info, std::string_view key) {
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// MemTotal and MemFree must exist. Without MemAvailable, available is estimated as MemFree +
// Buffers + Cached, each missing term counting as 0.
VirtualMemory virtual_memory_from(const MemInfo& info) {
  VirtualMemory memory;
  memory.total = required(info, "MemTotal");
  const std::int64_t free = required(info, "MemFree");
  memory.cached = optional_figure(info, "Cached");
  memory.buffers = optional_figure(info, "Buffers");
  memory.available = optional_figure(info, "MemAvailable")
                         .value_or(saturating_add(saturating_add(free, memory.buffers.value_or(0)),
                                                  memory.cached.value_or(0)));
  memory.used = memory.total - memory.available;
  // If available exceeds total, used falls back to total - free, never below 0. Example: total 16
  // GiB, available 10 GiB gives used 6 GiB.
  if (memory.used < 0) memory.used = std::max<std::int64_t>(memory.total - free, 0);
  return memory;
}

SwapMemory swap_memory_from(const MemInfo& info) {
  SwapMemory swap;
  swap.total = required(info, "SwapTotal");
  // SwapFree above SwapTotal gives 0 used rather than a negative figure.
  swap.used = std::max<std::int64_t>(swap.total - required(info, "SwapFree"), 0);
  return swap;
}

// mountinfo writes space, tab, newline and backslash as a backslash and three octal digits: "\040"
// is 0*64+4*8+0 = 32, a space. A backslash without three octal digits after it is copied as is.
std::string decode_mount_field(std::string_view field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto is_octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
      decoded.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      decoded.push_back(field[i]);
    }
  }
  return decoded;
}

std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo) {
  // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
  // Fields are separated by exactly one blank (blanks inside fields are
  // escaped), so an empty source shows up as an empty field.
  std::vector<MountEntry> entries;
  for (const auto line : split_lines(mountinfo)) {
    std::vector<std::string_view> fields;
    // Splitting on each single blank keeps empty fields, unlike split_fields.
    for (std::string_view rest = line;;) {
      const auto blank = rest.find(' ');
      fields.push_back(rest.substr(0, blank));
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The first "-" field is the separator; at least six fields must come before it (id to
    // options, with zero optional fields) and fstype must follow it, otherwise the line is
    // skipped.
    if (separator == fields.end() || separator - fields.begin() < 6 || fields.end() - separator < 2) continue;
    MountEntry entry;
    entry.device_number = std::string(fields[2]);
    entry.root = decode_mount_field(fields[3]);
    entry.mountpoint = decode_mount_field(fields[4]);
    entry.fstype = decode_mount_field(separator[1]);
    // Without a source field the device stays empty.
    if (fields.end() - separator > 2) entry.device = decode_mount_field(separator[2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Each line is "nodev<TAB>type" or "<TAB>type"; a lone field means the type needs a block device.
std::set<std::string, std::less<>> parse_device_filesystems(std::string_view filesystems) {
  std::set<std::string, std::less<>> types;
  for (const auto line : split_lines(filesystems)) {
    const auto fields = split_fields(line);
    if (fields.size() == 1) types.emplace(fields[0]);
    // ZFS registers as nodev, yet its pools live on disks.
    if (fields.size() == 2 && fields[0] == "nodev" && fields[1] == "zfs") types.emplace(fields[1]);
  }
  return types;
}

// Entry order is kept. last_at's keys view strings in entries. Example: ext4 on /mnt at index 3,
// then tmpfs on /mnt at index 7: 3 is dropped as not the last, 7 because tmpfs is not a device
// type, so /mnt is not listed.
std::vector<MountEntry> device_mounts(const std::vector<MountEntry>& entries,
                                      const std::set<std::string, std::less<>>& device_types) {
  // A later mount on the same mount point hides the earlier one: statvfs
  // would only ever see the top one, so only that one is listed.
  std::unordered_map<std::string_view, std::size_t> last_at;
  for (std::size_t i = 0; i < entries.size(); ++i) last_at[entries[i].mountpoint] = i;
  std::vector<MountEntry> mounts;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last_at[entries[i].mountpoint] == i && device_types.contains(entries[i].fstype)) mounts.push_back(entries[i]);
  }
  return mounts;
}

// Diskstats sectors are 512-byte units whatever the device's sector size. With 14 or more fields,
// fields[5] and fields[9] are sectors read and written; a 7-field partition line has them at 4 and
// 6. 2048 sectors read gives 1048576 bytes. Other lines, or non-numeric counts, are skipped; a
// repeated name keeps the later line.
DiskIoMap parse_diskstats(std::string_view diskstats) {
  // major minor name, then 4 fields (old partition lines) or 11, 15 or 17.
  DiskIoMap disks;
  for (const auto line : split_lines(diskstats)) {
    const auto fields = split_fields(line);
    std::size_t read_at = 0, write_at = 0;
    if (fields.size() >= 14) {
      read_at = 5;   // sectors read
      write_at = 9;  // sectors written
    } else if (fields.size() == 7) {
      read_at = 4;
      write_at = 6;
    } else {
      continue;
    }
    const auto read = to_u64(fields[read_at]), written = to_u64(fields[write_at]);
    if (!read || !written) continue;
    disks.insert_or_assign(std::string(fields[2]), DiskIoCounters{sectors_to_bytes(*read), sectors_to_bytes(*written)});
  }
  return disks;
}

// Column positions come from the header's names instead of fixed indices, so reordered or added
// columns still map correctly.
NetIoList parse_net_dev(std::string_view net_dev) {
  const auto lines = split_lines(net_dev);
  if (lines.size() < 2) throw PlatformError("missing header");
  // The second header line names the receive and transmit columns:
  //  face |bytes packets errs ... |bytes packets errs ...
  const auto header = lines[1];
  const auto bar1 = header.find('|');
  const auto bar2 = bar1 == std::string_view::npos ? bar1 : header.find('|', bar1 + 1);
  // The first header line must contain a bar, and the second needs two to split receive from
  // transmit names.
  if (lines[0].find('|') == std::string_view::npos || bar2 == std::string_view::npos) {
    throw PlatformError("unexpected header");
  }
  const auto receive = split_fields(header.substr(bar1 + 1, bar2 - bar1 - 1));
  const auto transmit = split_fields(header.substr(bar2 + 1));
  const auto column = [](const std::vector<std::string_view>& names, std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) throw PlatformError("unexpected header");
    return static_cast<std::size_t>(it - names.begin());
  };
  const std::size_t rx_bytes = column(receive, "bytes"), rx_packets = column(receive, "packets"),
                    rx_errs = column(receive, "errs");
  // Transmit columns are numbered after all receive columns: with the usual eight receive names,
  // transmit bytes, packets and errs sit at 8, 9 and 10, and needed is 11.
  const std::size_t tx = receive.size();
  const std::size_t tx_bytes = tx + column(transmit, "bytes"), tx_packets = tx + column(transmit, "packets"),
                    tx_errs = tx + column(transmit, "errs");
  const std::size_t needed = std::max({rx_bytes, rx_packets, rx_errs, tx_bytes, tx_packets, tx_errs}) + 1;

  NetIoList interfaces;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = trim_ascii_space(lines[i].substr(0, colon));
    const auto fields = split_fields(lines[i].substr(colon + 1));
    // Lines with no name or fewer fields than the highest column used are skipped.
    if (name.empty() || fields.size() < needed) continue;
    std::vector<std::int64_t> values;
    values.reserve(fields.size());
    for (const auto field : fields) {
      const auto value = to_u64(field);
      if (!value) break;
      values.push_back(to_i64(*value));
    }
    // A single non-numeric field drops the whole interface line.
    if (values.size() != fields.size()) continue;
    NetIoCounters counters;
    counters.bytes_recv = values[rx_bytes];
    counters.packets_recv = values[rx_packets];
    counters.errin = values[rx_errs];
    counters.bytes_sent = values[tx_bytes];
    counters.packets_sent = values[tx_packets];
    counters.errout = values[tx_errs];
    interfaces.emplace_back(std::string(name), counters);
  }
  return interfaces;
}

// ---- The /proc reader ----

ProcfsSystemMetrics::ProcfsSystemMetrics(std::filesystem::path root)
    : root_(std::move(root)),
      stat_(host_path("/proc/stat")),
      loadavg_(host_path("/proc/loadavg")),
      meminfo_(host_path("/proc/meminfo")),
      cpuinfo_(host_path("/proc/cpuinfo")),
      filesystems_(host_path("/proc/filesystems")),
      mountinfo_(host_path("/proc/self/mountinfo")),
      diskstats_(host_path("/proc/diskstats")),
      net_dev_(host_path("/proc/net/dev")) {}

// Trailing slashes of the root are stripped, so root "/" gives "/proc/stat" and "/host/" gives
// "/host/proc/stat".
std::string ProcfsSystemMetrics::host_path(std::string_view absolute) const {
  std::string base = root_.string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(absolute);
}

double ProcfsSystemMetrics::cpu_percent() {
  const CpuTimes now = parse_file(stat_, parse_stat_cpu);
  // The baseline is replaced on every call, including the first and those that return 0.
  const auto previous = std::exchange(cpu_baseline_, CpuBaseline{now.busy, now.total});
  // Zero when there is no earlier reading or total did not advance, which also avoids dividing by
  // zero.
  if (!previous || now.total <= previous->total) return 0.0;
  // Computed in double because busy may have gone backwards; the clamp then holds the result at 0.
  // Example: busy 150 to 250 and total 1000 to 1400 gives 100/400 = 25.0.
  const double busy = static_cast<double>(now.busy) - static_cast<double>(previous->busy);
  const double total = static_cast<double>(now.total - previous->total);
  const double percent = std::clamp(busy / total * 100.0, 0.0, 100.0);
  return std::round(percent * 10.0) / 10.0;  // jiffies carry no finer precision
}

LoadAverages ProcfsSystemMetrics::load_average() {
  return parse_file(loadavg_, parse_loadavg);
}

std::vector<std::unique_ptr<KeptFile>>& ProcfsSystemMetrics::frequency_files() {
  // The list is built once, even if empty; later calls reuse it without rescanning.
  if (frequency_files_) return *frequency_files_;
  auto& files = frequency_files_.emplace();
  std::error_code ec;
  const std::filesystem::path cpus = host_path("/sys/devices/system/cpu");
  // A directory error ends the scan and keeps whatever files were found before it.
  for (std::filesystem::directory_iterator it(cpus, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_cpu_directory(it->path().filename().native())) continue;
    const std::filesystem::path file = it->path() / "cpufreq/scaling_cur_freq";
    // A CPU without cpufreq has no such file; one that is offline now may
    // answer later, so an existing file is kept even if it cannot be read.
    if (std::filesystem::exists(file, ec)) files.push_back(std::make_unique<KeptFile>(file.native()));
  }
  return files;
}

std::optional<double> ProcfsSystemMetrics::cpu_freq_mhz() {
  double khz_sum = 0;
  int count = 0;
  for (const auto& file : frequency_files()) {
    try {
      // scaling_cur_freq holds kHz; text that does not parse is skipped. 2400000 and 3000000 kHz
      // average to 2700 MHz.
      if (const auto khz = file->read([](std::string_view text) { return to_u64(trim_ascii_space(text)); })) {
        khz_sum += static_cast<double>(*khz);
        ++count;
      }
    } catch (const std::system_error&) {
      // An offline CPU does not count.
    }
  }
  // /proc/cpuinfo is consulted only when no sysfs file gave a value; a read error there gives
  // nullopt.
  if (count > 0) return khz_sum / count / 1000.0;
  try {
    return cpuinfo_.read(parse_cpuinfo_mhz);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

VirtualMemory ProcfsSystemMetrics::virtual_memory() {
  // Each call reads meminfo afresh, so virtual_memory and swap_memory may reflect different
  // moments.
  return parse_file(meminfo_, [](std::string_view text) { return virtual_memory_from(parse_meminfo(text)); });
}

SwapMemory ProcfsSystemMetrics::swap_memory() {
  return parse_file(meminfo_, [](std::string_view text) { return swap_memory_from(parse_meminfo(text)); });
}

double ProcfsSystemMetrics::boot_time() { return parse_file(stat_, parse_stat_btime); }

std::vector<MountEntry> ProcfsSystemMetrics::disk_partitions() {
  // The device types are read before the mount table, and both files are read on every call.
  const auto device_types = parse_file(filesystems_, parse_device_filesystems);
  return device_mounts(parse_file(mountinfo_, parse_mountinfo), device_types);
}

DiskUsage ProcfsSystemMetrics::disk_usage(const std::string& mountpoint) {
  // The mount point is taken as a path inside the host root.
  const std::string path = host_path(mountpoint);
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) throw std::system_error(errno, std::generic_category(), path);
  const auto bytes = [&](std::uint64_t blocks) { return to_i64(blocks * fs.f_frsize); };
  // f_blocks counts units of f_frsize. Used is blocks minus f_bfree while free is f_bavail, which
  // excludes blocks reserved for root, so used plus free can fall short of total.
  return DiskUsage{bytes(fs.f_blocks), bytes(fs.f_blocks - fs.f_bfree), bytes(fs.f_bavail)};
}

std::optional<DiskIoMap> ProcfsSystemMetrics::disk_io_counters() {
  try {
    return diskstats_.read(parse_diskstats);
  } catch (const std::system_error& e) {
    // Only a missing file is treated as no block statistics; any other error is rethrown.
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;  // a kernel without block stats
    throw;
  }
}

std::optional<NetIoList> ProcfsSystemMetrics::net_io_counters() {
  // Parse errors and read errors propagate, so this returns a value or throws.
  return parse_file(net_dev_, parse_net_dev);
}

// Uptime is wall-clock seconds since the epoch minus boot time: boot time 1000 and a clock reading
// of 4600 give 3600. A null facility or any exception gives 0.
double host_uptime(SystemMetrics* facility, const Clock& wall_clock) {
  if (facility == nullptr) return 0.0;
  try {
    return wall_clock() - facility->boot_time();
  } catch (...) {
    return 0.0;
  }
}

}  // namespace dorvane
