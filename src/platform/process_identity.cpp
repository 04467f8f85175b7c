#include "platform/process_identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/text.h"
#include "core/unique_fd.h"

namespace dorvane {

namespace {

// ---------------------------------------------------------------- cgroup paths

constexpr std::size_t CONTAINER_ID_LENGTH = 64;
constexpr std::size_t UUID_LENGTH = 36;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_container_id(std::string_view text) {
  if (text.size() != CONTAINER_ID_LENGTH) return false;
  for (const char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool strip_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// The container id a path component names, or "". Runtimes under systemd
// name a scope "<runtime>-<id>.scope"; under their own cgroup management a
// directory "<id>" or "<runtime>-<id>". A monitor's component (crio-conmon-,
// libpod-conmon-) carries the id too, but after a second prefix, so the
// remainder is not an id and it is not taken for the container.
std::string_view container_id_of(std::string_view component) {
  static constexpr std::string_view RUNTIME_PREFIXES[] = {"docker-", "cri-containerd-", "crio-", "libpod-",
                                                         "nerdctl-"};
  if (component.size() < CONTAINER_ID_LENGTH) return {};  // most components: cheaply passed over
  strip_suffix(component, ".scope");
  if (component.size() > CONTAINER_ID_LENGTH) {
    for (const std::string_view prefix : RUNTIME_PREFIXES) {
      if (strip_prefix(component, prefix)) break;
    }
  }
  return is_container_id(component) ? component : std::string_view();
}

// A pod uid as it stands in a path: 36 characters whose four separators
// are `separator`.
struct PodUidText {
  std::string_view text;
  char separator = '-';
};

bool is_uuid(std::string_view text, char separator) {
  if (text.size() != UUID_LENGTH) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool separator_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (separator_place ? text[i] != separator : !is_hex(text[i])) return false;
  }
  return true;
}

// The pod uid a component below (or of) a kubepods one names. The cgroupfs
// driver names the pod's directory "pod<uid>"; the systemd driver names a
// slice after its parents, "kubepods-<qos>-pod<uid>.slice", with the uid's
// dashes turned into underscores because a dash separates the levels.
std::optional<PodUidText> pod_uid_of(std::string_view component) {
  constexpr std::size_t POD_LENGTH = 3 + UUID_LENGTH;  // "pod<uid>"
  if (component.size() < POD_LENGTH) return std::nullopt;
  char separator = '-';
  if (strip_suffix(component, ".slice")) {
    // The slice's own level, after its parents' "kubepods-<qos>-".
    if (component.size() <= POD_LENGTH || component[component.size() - POD_LENGTH - 1] != '-') return std::nullopt;
    component.remove_prefix(component.size() - POD_LENGTH);
    separator = '_';
  }
  if (component.size() != POD_LENGTH || !strip_prefix(component, "pod") || !is_uuid(component, separator)) {
    return std::nullopt;
  }
  return PodUidText{component, separator};
}

std::string canonical_uuid(const PodUidText& uid) {
  std::string uuid(uid.text);
  for (char& c : uuid) {
    if (c == uid.separator) c = '-';
    else if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return uuid;
}

// The job id of Slurm's "job_<id>" component, or "".
std::string_view slurm_job_of(std::string_view component) {
  if (!strip_prefix(component, "job_") || component.empty()) return {};
  for (const char c : component) {
    if (!is_digit(c)) return {};
  }
  return component;
}

// Slurm's own levels: "slurm" (v1; "slurm_<node>" with several slurmd on a
// host) and "slurmstepd.scope" (v2; "<node>_slurmstepd.scope").
bool is_slurm_root(std::string_view component) {
  return component.starts_with("slurm") || component.ends_with("_slurmstepd.scope");
}

// The unit types whose processes run in a cgroup of their own: services and
// scopes, and the control processes of sockets, mounts and swaps. A slice
// only groups other units' cgroups.
bool is_systemd_unit(std::string_view component) {
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view type = component.substr(dot + 1);
  return type == "service" || type == "scope" || type == "socket" || type == "mount" || type == "swap";
}

// Every member from one path; the deepest component of each kind wins, which
// is the process's own container, unit and so on when they nest. Views are
// kept while scanning and copied once.
CgroupAttribution describe_path(std::string_view path) {
  std::string_view container_id, slurm_job_id, systemd_unit;
  std::optional<PodUidText> pod_uid;
  bool below_kubepods = false;
  bool below_slurm = false;
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (component.empty()) continue;

    if (const auto id = container_id_of(component); !id.empty()) container_id = id;
    below_kubepods = below_kubepods || component.starts_with("kubepods");
    if (below_kubepods) {
      if (const auto uid = pod_uid_of(component)) pod_uid = uid;
    }
    if (below_slurm) {
      if (const auto job = slurm_job_of(component); !job.empty()) slurm_job_id = job;
    }
    below_slurm = below_slurm || is_slurm_root(component);
    if (is_systemd_unit(component)) systemd_unit = component;
  }
  return CgroupAttribution{std::string(container_id), pod_uid ? canonical_uuid(*pod_uid) : std::string(),
                           std::string(slurm_job_id), std::string(systemd_unit), std::string(path)};
}

bool names_workload(const CgroupAttribution& attribution) {
  return !attribution.container_id.empty() || !attribution.pod_uid.empty() || !attribution.slurm_job_id.empty();
}

// How much a v1 hierarchy is preferred (lower first): memory and pids are
// where runtimes and systemd place nearly every process, cpu next, then
// systemd's own named hierarchy.
int v1_preference(std::string_view controllers) {
  int best = 4;
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    const std::string_view controller = controllers.substr(0, comma);
    controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
    int rank = 4;
    if (controller == "memory") rank = 0;
    else if (controller == "pids") rank = 1;
    else if (controller == "cpu" || controller == "cpuacct") rank = 2;
    else if (controller == "name=systemd") rank = 3;
    if (rank < best) best = rank;
  }
  return best;
}

// ---------------------------------------------------------------- /proc files

// /proc/{pid}/comm holds at most this many bytes before its newline.
constexpr std::size_t COMM_LENGTH_LIMIT = 15;

std::string process_name(std::string_view comm) {
  if (comm.ends_with('\n')) comm.remove_suffix(1);
  if (invalid_utf8_offset(comm) == std::string_view::npos) return std::string(comm);
  if (comm.size() == COMM_LENGTH_LIMIT) {
    // The kernel cuts a long name at a byte count: a multi-byte character
    // whose lead is intact but whose tail was cut off is dropped, not
    // shown as a replacement character.
    std::size_t last = 0;
    Utf8Unit unit{};
    for (std::size_t i = 0; i < comm.size(); i += unit.length) {
      last = i;
      unit = utf8_unit(comm, i);
    }
    const auto lead = static_cast<unsigned char>(comm[last]);
    if (!unit.valid && lead >= 0xC2 && lead <= 0xF4) comm = comm.substr(0, last);
  }
  return to_valid_utf8(comm);
}

// The real uid: the first of the four on the Uid: line (never the first
// line: Name: is).
std::optional<uid_t> real_uid(std::string_view status) {
  constexpr std::string_view UID_LINE = "\nUid:";
  std::size_t at = status.find(UID_LINE);
  if (at == std::string_view::npos) return std::nullopt;
  at += UID_LINE.size();
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  std::uint32_t uid = 0;
  const char* end = status.data() + status.size();
  const auto [rest, error] = std::from_chars(status.data() + at, end, uid);
  if (error != std::errc() || (rest != end && *rest != '\t' && *rest != ' ' && *rest != '\n')) return std::nullopt;
  return static_cast<uid_t>(uid);
}

bool means_gone(int error) { return error == ENOENT || error == ESRCH; }

// The whole of one small file of a process's directory: into the fixed
// buffer when it fits (comm, status and cgroup nearly always do), else on
// into `spill`. Returns 0 or the errno of the failed open or read.
template <std::size_t N>
class SmallFile {
 public:
  int read(int dir_fd, const char* name) {
    const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return errno;
    std::size_t size = 0;
    char* data = buffer_.data();
    std::size_t capacity = buffer_.size();
    for (;;) {
      const ssize_t n = ::read(fd.get(), data + size, capacity - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      size += static_cast<std::size_t>(n);
      // procfs hands out as much as fits, so a read that left room reached
      // the end and a further read returning 0 is not needed.
      if (n == 0 || size < capacity) break;
      if (spill_.empty()) spill_.assign(buffer_.data(), size);
      spill_.resize(capacity * 2);
      data = spill_.data();
      capacity = spill_.size();
    }
    text_ = std::string_view(data, size);
    return 0;
  }

  std::string_view text() const { return text_; }

 private:
  std::array<char, N> buffer_;
  std::string spill_;
  std::string_view text_;
};

}  // namespace

CgroupAttribution cgroup_attribution(std::string_view cgroup_file) {
  std::optional<std::string_view> unified;
  std::optional<std::string_view> v1;
  int v1_rank = 0;
  std::optional<std::string_view> v1_root;  // a v1 hierarchy whose path is "/"
  while (!cgroup_file.empty()) {
    const auto newline = cgroup_file.find('\n');
    const std::string_view line = cgroup_file.substr(0, newline);
    cgroup_file.remove_prefix(newline == std::string_view::npos ? cgroup_file.size() : newline + 1);

    // hierarchy-id:controller-list:path (the path may itself hold colons)
    const auto first_colon = line.find(':');
    if (first_colon == std::string_view::npos) continue;
    const auto second_colon = line.find(':', first_colon + 1);
    if (second_colon == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first_colon);
    const std::string_view controllers = line.substr(first_colon + 1, second_colon - first_colon - 1);
    std::string_view path = line.substr(second_colon + 1);
    strip_suffix(path, " (deleted)");  // v2 marks a cgroup removed while a process is still in it
    if (!path.starts_with('/')) continue;

    if (hierarchy == "0" && controllers.empty()) {
      if (!unified) unified = path;
    } else if (path == "/") {
      if (!v1_root) v1_root = path;
    } else if (const int rank = v1_preference(controllers); !v1 || rank < v1_rank) {
      v1 = path;
      v1_rank = rank;
    }
  }
  if (!v1) v1 = v1_root;

  if (unified && (*unified != "/" || !v1)) {
    CgroupAttribution attribution = describe_path(*unified);
    if (v1 && !names_workload(attribution)) {
      CgroupAttribution from_v1 = describe_path(*v1);
      if (names_workload(from_v1)) return from_v1;
    }
    return attribution;
  }
  if (v1) return describe_path(*v1);
  return {};
}

std::optional<std::string> system_user_name(uid_t uid) {
  std::array<char, 1024> stack_buffer;
  std::vector<char> heap_buffer;
  char* buffer = stack_buffer.data();
  std::size_t size = stack_buffer.size();
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer, size, &found);
    if (error == ERANGE && size < (std::size_t{1} << 20)) {
      heap_buffer.resize(size * 4);
      buffer = heap_buffer.data();
      size = heap_buffer.size();
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    return std::string(found->pw_name);
  }
}

ProcessIdentityReader::ProcessIdentityReader(std::filesystem::path proc_root, Clock clock,
                                             UserNameLookup user_name_lookup)
    : proc_root_(proc_root.string()), clock_(std::move(clock)), user_name_lookup_(std::move(user_name_lookup)) {
  while (proc_root_.size() > 1 && proc_root_.ends_with('/')) proc_root_.pop_back();
}

std::optional<ProcessIdentity> ProcessIdentityReader::read(int pid) {
  // "<root>/<pid>" without an allocation for the usual root.
  std::array<char, 256> stack_path;
  std::string heap_path;
  char* path = stack_path.data();
  const std::size_t needed = proc_root_.size() + 1 + 11 + 1;  // '/', an int's digits and sign, NUL
  if (needed > stack_path.size()) {
    heap_path.resize(needed);
    path = heap_path.data();
  }
  std::size_t length = proc_root_.copy(path, proc_root_.size());
  path[length++] = '/';
  length = static_cast<std::size_t>(std::to_chars(path + length, path + needed - 1, pid).ptr - path);
  path[length] = '\0';

  // The files are opened relative to the process's directory: once its
  // process has exited, the directory finds nothing, even when the pid has
  // been given to a new process in the meantime.
  const UniqueFd dir(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (means_gone(errno)) return std::nullopt;
    return ProcessIdentity{};
  }

  ProcessIdentity identity;
  {
    SmallFile<64> comm;
    if (const int error = comm.read(dir.get(), "comm"); error == 0) {
      identity.name = process_name(comm.text());
    } else if (means_gone(error)) {
      return std::nullopt;
    }
  }
  {
    SmallFile<4096> status;
    if (const int error = status.read(dir.get(), "status"); error == 0) {
      if (const auto uid = real_uid(status.text())) identity.user = user_name(*uid);
    } else if (means_gone(error)) {
      return std::nullopt;
    }
  }
  {
    SmallFile<4096> cgroup;
    if (const int error = cgroup.read(dir.get(), "cgroup"); error == 0) {
      identity.attribution = cgroup_attribution(cgroup.text());
    } else if (error == ESRCH || (error == ENOENT && ::faccessat(dir.get(), "comm", F_OK, 0) != 0)) {
      // A kernel without cgroups has no cgroup file; the process is gone
      // only when its other files went too.
      return std::nullopt;
    }
  }
  return identity;
}

std::string ProcessIdentityReader::user_name(uid_t uid) {
  const double now = clock_();
  {
    std::lock_guard lock(mutex_);
    if (const auto cached = user_names_.find(uid); cached != user_names_.end() && cached->second.expires > now) {
      return cached->second.name;
    }
  }
  // Looked up outside the lock: a slow NSS answer holds up no other reader.
  std::optional<std::string> name = user_name_lookup_(uid);
  std::string user = name ? std::move(*name) : std::to_string(uid);
  std::lock_guard lock(mutex_);
  if (user_names_.size() >= USER_NAME_CAPACITY) user_names_.clear();
  user_names_.insert_or_assign(uid, CachedName{user, now + USER_NAME_LIFETIME});
  return user;
}

}  // namespace dorvane
