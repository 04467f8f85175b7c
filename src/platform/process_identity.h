// Who runs a process: its name, its user and what its cgroup says about the
// workload it belongs to (container, Kubernetes pod, Slurm job, systemd
// unit), read from /proc/{pid}. The GPU collector asks this for each process
// that holds a GPU, so a reading costs three small reads and no allocation
// beyond the result's own strings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace dorvane {

// What a process's cgroup path says about who runs it; each member is "" when
// it does not apply.
struct CgroupAttribution {
  // The 64-hex id of the deepest container in the path: docker
  // (docker-<id>.scope, /docker/<id>), containerd (cri-containerd-<id>.scope,
  // nerdctl-<id>.scope, a bare <id> component), cri-o (crio-<id>.scope,
  // crio-<id>; never crio-conmon-<id>, the monitor) and podman
  // (libpod-<id>.scope, libpod-<id>).
  std::string container_id;
  // The pod's uid from a kubepods path, either cgroup driver, in its
  // canonical dashed lower-case form.
  std::string pod_uid;
  // The job id of Slurm's job_<id> component (below a slurm component).
  std::string slurm_job_id;
  // The deepest systemd unit the process runs in (.service, .scope, .socket,
  // .mount, .swap; a .slice groups units and is none itself).
  std::string systemd_unit;
  // The cgroup path these come from, as the file gives it (without the
  // " (deleted)" mark of a removed cgroup).
  std::string cgroup;

  bool operator==(const CgroupAttribution&) const = default;
};

// The attribution from the text of /proc/{pid}/cgroup.
//
// Which line: the unified (v2) line "0::<path>" where there is one, hybrid
// hosts included. A hybrid host's v1 hierarchies take over when the unified
// path is just "/" (the runtime filed the process under v1 controllers
// only), or when it names no container, pod or job while the v1 path does (a
// workload manager that knows only v1, such as Slurm's cgroup/v1 plugin,
// leaves its processes in its daemon's unified cgroup). Of the v1
// hierarchies, the first of memory, pids, cpu (cpu,cpuacct), name=systemd,
// then any other in file order, whose path is not "/" (a hierarchy the
// process sits at the root of tells nothing); "/" when all are.
CgroupAttribution cgroup_attribution(std::string_view cgroup_file);

struct ProcessIdentity {
  // /proc/{pid}/comm without its newline, as valid UTF-8: a character the
  // kernel's 15-byte limit cut in two is dropped, any other malformed byte
  // becomes U+FFFD.
  std::string name;
  // The user name of the real uid (the Uid: line of /proc/{pid}/status), or
  // the uid as text when it has no name.
  std::string user;
  CgroupAttribution attribution;

  bool operator==(const ProcessIdentity&) const = default;
};

// The name of a uid from the system's user database (getpwuid_r, so NSS
// modules such as LDAP or sssd answer too); nullopt when it has none.
std::optional<std::string> system_user_name(uid_t uid);

class ProcessIdentityReader {
 public:
  using UserNameLookup = std::function<std::optional<std::string>(uid_t)>;

  // Reads /proc/{pid} under `proc_root` ("/proc" in production, a fixture
  // tree in tests). User names are kept for USER_NAME_LIFETIME seconds of
  // `clock`: a lookup through NSS may take milliseconds, a GPU tick asks for
  // dozens of processes, and a renamed or newly created user still shows
  // within minutes.
  explicit ProcessIdentityReader(std::filesystem::path proc_root = "/proc", Clock clock = monotonic_now,
                                 UserNameLookup user_name_lookup = system_user_name);

  static constexpr double USER_NAME_LIFETIME = 600.0;
  static constexpr std::size_t USER_NAME_CAPACITY = 4096;  // the cache starts afresh when full

  // The identity of process `pid`; nullopt when the process is gone (or never
  // was). A file that exists but cannot be read leaves its members empty.
  // Nothing is logged. Safe to call from several threads.
  std::optional<ProcessIdentity> read(int pid);

 private:
  std::string user_name(uid_t uid);

  struct CachedName {
    std::string name;
    double expires;
  };

  std::string proc_root_;
  Clock clock_;
  UserNameLookup user_name_lookup_;
  std::mutex mutex_;  // guards user_names_
  std::unordered_map<uid_t, CachedName> user_names_;
};

}  // namespace dorvane
