// Who runs a process: the cgroup attribution on files in the real form of
// each runtime's, scheduler's and systemd's layout (tests/fixtures/cgroup/),
// the reader on small proc trees, and the reader on real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_identity.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each file here holds the text of a /proc/<pid>/cgroup file; the layout test fails for any file
// that has no case of its own.
const fs::path CGROUP_FIXTURES = fs::path(DORVANE_FIXTURES_DIR) / "cgroup";

// Reads a whole file byte for byte. A file that cannot be opened gives an empty string, which the
// layout test reports as a missing fixture.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Spells out all five fields, so a failed comparison of two attributions shows which field
// differs.
std::string describe(const CgroupAttribution& a) {
  return "container_id=\"" + a.container_id + "\" pod_uid=\"" + a.pod_uid + "\" slurm_job_id=\"" + a.slurm_job_id +
         "\" systemd_unit=\"" + a.systemd_unit + "\" cgroup=\"" + a.cgroup + "\"";
}

// ---------------------------------------------------------------- cgroup attribution

TEST(CgroupAttribution, LayoutsOfRuntimesSchedulersAndSystemd) {
  struct Case {
    const char* fixture;
    CgroupAttribution expected;  // container_id, pod_uid, slurm_job_id, systemd_unit, cgroup
  };
  const std::string docker_systemd = "90019c757e6bfada936fd78f9bacc12aebcc21b825723acff3e61537c065bbb5";
  const std::string docker_cgroupfs = "fe06649a2643fe34eeebe8fea12dc2dad8550fbf51022c88aa47381e07ed4588";
  const std::string cri_containerd = "6326e257c450f82c66c302aa4634c41e47dbb77238688fa998432a24df23bf15";
  const std::string containerd_cgroupfs = "e93dce1ba048137929b998a5449a5a58fb594616358a5d9715d9a8d2ae5e40d3";
  const std::string crio_systemd = "02c8f30e7f365b18c141ee5dee12189403d198ebf14dbfa40dc36176850bbe76";
  const std::string crio_cgroupfs = "d60c3d7282c2c570fcd226d0090e70ad38632e69f44db0368ba59531771430d6";
  const std::string libpod = "e96d290aea341f63f71dcfeb7cb023ac0a3e123dc45cb7c2461777fea38b5ee7";
  const std::string docker_hybrid = "423ea05f5ca9f26c6feaf45ef3a81aa0e930688ab7fa35b7bc4be32ede952612";
  const std::string outside_namespace = "962fb92f583431cf21ee1f79b6331a0642f2be5f94c6c89af4ea0ca9e2a96ec7";
  // Pod uids are expected in dashed form, even where a systemd layout writes them with underscores
  // inside a slice name, as the expected cgroup paths for pod_1 and pod_3 show.
  const std::string pod_1 = "d6cea5d3-13e6-4450-b858-dcb01e50fbb1";
  const std::string pod_2 = "09398e9c-f763-4d86-b656-a10c58df2f11";
  const std::string pod_3 = "84b68c8f-6f9c-4e0e-8f52-e1c55352873e";
  const std::string pod_4 = "8d41ff6b-a3f2-4261-95f9-b0c942dd2824";
  const std::string slurm_v1_task = "/slurm/uid_1000/job_4242/step_0/task_0";

  // Each case names a fixture and the full attribution expected from it. container_id, pod_uid,
  // slurm_job_id and systemd_unit stay empty when the layout does not yield them.
  const Case cases[] = {
      {"docker-systemd-v2",
       {docker_systemd, "", "", "docker-" + docker_systemd + ".scope",
        "/system.slice/docker-" + docker_systemd + ".scope"}},
      {"docker-cgroupfs-v1", {docker_cgroupfs, "", "", "", "/docker/" + docker_cgroupfs}},
      // A hybrid host whose unified line is "/": the runtime used v1 only.
      {"docker-cgroupfs-hybrid-unified-root", {docker_hybrid, "", "", "", "/docker/" + docker_hybrid}},
      {"containerd-kubepods-systemd-v2",
       {cri_containerd, pod_1, "", "cri-containerd-" + cri_containerd + ".scope",
        "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podd6cea5d3_13e6_4450_b858_dcb01e50fbb1.slice"
        "/cri-containerd-" + cri_containerd + ".scope"}},
      {"containerd-kubepods-cgroupfs-v1",
       {containerd_cgroupfs, pod_2, "", "", "/kubepods/burstable/pod" + pod_2 + "/" + containerd_cgroupfs}},
      {"crio-kubepods-guaranteed-systemd-v2",
       {crio_systemd, pod_3, "", "crio-" + crio_systemd + ".scope",
        "/kubepods.slice/kubepods-pod84b68c8f_6f9c_4e0e_8f52_e1c55352873e.slice/crio-" + crio_systemd + ".scope"}},
      // The monitor beside the container is in the pod but is not the container.
      {"crio-conmon-kubepods-systemd-v2",
       {"", pod_3, "", "crio-conmon-" + crio_systemd + ".scope",
        "/kubepods.slice/kubepods-pod84b68c8f_6f9c_4e0e_8f52_e1c55352873e.slice/crio-conmon-" + crio_systemd +
            ".scope"}},
      {"crio-kubepods-besteffort-cgroupfs-v2",
       {crio_cgroupfs, pod_4, "", "", "/kubepods/besteffort/pod" + pod_4 + "/crio-" + crio_cgroupfs}},
      {"podman-rootless-v2",
       {libpod, "", "", "libpod-" + libpod + ".scope",
        "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + libpod + ".scope/container"}},
      {"podman-conmon-v2",
       {"", "", "", "libpod-conmon-" + libpod + ".scope", "/machine.slice/libpod-conmon-" + libpod + ".scope"}},
      // memory names the job; pids and name=systemd still show slurmd.
      {"slurm-v1", {"", "", "4242", "", slurm_v1_task}},
      // Slurm's v1 plugin on a hybrid host leaves the unified line at slurmd.
      {"slurm-v1-hybrid", {"", "", "4242", "", slurm_v1_task}},
      {"slurm-v2",
       {"", "", "4242", "slurmstepd.scope", "/system.slice/slurmstepd.scope/job_4242/step_batch/user/task_0"}},
      {"systemd-service-v2", {"", "", "", "nginx.service", "/system.slice/nginx.service"}},
      // memory at the root tells nothing, so pids is read.
      {"systemd-service-v1", {"", "", "", "nginx.service", "/system.slice/nginx.service"}},
      // The unified line wins over v1 lines that stop at a slice.
      {"user-session-hybrid",
       {"", "", "", "session-3.scope", "/user.slice/user-1000.slice/session-3.scope"}},
      {"user-service-v2",
       {"", "", "", "foo.service", "/user.slice/user-1000.slice/user@1000.service/app.slice/foo.service"}},
      {"kernel-thread-v2", {"", "", "", "", "/"}},
      // Seen from an agent in a cgroup namespace of its own.
      {"outside-cgroup-namespace-v2",
       {outside_namespace, pod_2, "", "cri-containerd-" + outside_namespace + ".scope",
        "/../../kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod09398e9c_f763_4d86_b656_a10c58df2f11"
        ".slice/cri-containerd-" + outside_namespace + ".scope"}},
      {"removed-cgroup-v2", {"", "", "", "backup.service", "/system.slice/backup.service"}},
  };

  std::set<std::string> covered;
  // SCOPED_TRACE tags each failure with the fixture's name, since all the cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = file_text(CGROUP_FIXTURES / c.fixture);
    ASSERT_FALSE(text.empty()) << "fixture missing";
    // Only the file's text is passed in, so the attribution depends on nothing but the fixture.
    const CgroupAttribution actual = cgroup_attribution(text);
    EXPECT_EQ(actual, c.expected) << "actual:   " << describe(actual) << "\nexpected: " << describe(c.expected);
    covered.insert(c.fixture);
  }
  // Adding a fixture file without a matching case fails the test.
  for (const auto& entry : fs::directory_iterator(CGROUP_FIXTURES)) {
    EXPECT_TRUE(covered.count(entry.path().filename().string())) << entry.path().filename() << " has no case";
  }
}

TEST(CgroupAttribution, WhichLineIsRead) {
  struct Case {
    const char* name;
    const char* text;
    const char* cgroup;
  };
  // Together the cases give the order of preference. A unified 0:: line wins unless its path is
  // '/'; then come memory, pids, cpu or cpuacct, name=systemd, and otherwise the first v1 line.
  // Paths of '/' are passed over unless every line has one, malformed lines are skipped, and an
  // empty file yields an empty cgroup.
  const Case cases[] = {
      {"memory before pids, whatever the order", "3:pids:/p\n2:memory:/m\n1:name=systemd:/s\n", "/m"},
      {"pids before cpu", "3:cpu,cpuacct:/c\n2:pids:/p\n", "/p"},
      {"cpu before name=systemd", "3:name=systemd:/s\n2:cpu,cpuacct:/c\n", "/c"},
      {"cpuacct alone counts as cpu", "3:name=systemd:/s\n2:cpuacct:/c\n", "/c"},
      {"name=systemd before other controllers", "3:freezer:/f\n1:name=systemd:/s\n", "/s"},
      {"otherwise the first line", "3:freezer:/f\n2:devices:/d\n", "/f"},
      {"a hierarchy at the root is passed over", "3:memory:/\n2:devices:/d\n", "/d"},
      {"every hierarchy at the root", "3:memory:/\n2:devices:/\n", "/"},
      {"unified before v1", "2:memory:/m\n0::/u\n", "/u"},
      {"unified at the root on a v2 host", "0::/\n", "/"},
      {"unified at the root on a hybrid host", "2:memory:/m\n0::/\n", "/m"},
      {"no trailing newline", "0::/system.slice/a.service", "/system.slice/a.service"},
      {"a colon inside the path", "0::/system.slice/a:b.service\n", "/system.slice/a:b.service"},
      {"lines that are not hierarchy:controllers:path are skipped", "garbage\n0:/x\n2:memory:relative\n1:pids:/p\n",
       "/p"},
      {"empty file", "", ""},
  };
  // Only the cgroup field is compared here; the other fields are checked by the neighbouring
  // tests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroup_attribution(c.text).cgroup, c.cgroup);
  }
}

TEST(CgroupAttribution, LookalikesAreNotTaken) {
  const std::string id = "90019c757e6bfada936fd78f9bacc12aebcc21b825723acff3e61537c065bbb5";
  struct Case {
    std::string name;
    std::string path;
    CgroupAttribution expected;  // the cgroup member is the path and is not repeated here
  };
  // Each case is one path that resembles a known layout. A container id needs exactly 64
  // lower-case hex digits, and a pod uid needs a kubepods parent with correctly placed separators.
  // A Slurm job id must be numeric under a slurm root or slurmstepd scope. A unit needs a name
  // before its suffix, and a slice never counts as one.
  const Case cases[] = {
      {"63 hex digits are no container id", "/docker/" + id.substr(1), {"", "", "", "", ""}},
      {"upper-case hex is no container id", "/system.slice/docker-" + std::string(64, 'A') + ".scope",
       {"", "", "", "docker-" + std::string(64, 'A') + ".scope", ""}},
      {"an unknown runtime prefix", "/system.slice/other-" + id + ".scope",
       {"", "", "", "other-" + id + ".scope", ""}},
      {"the deepest container of nested ones", "/docker/" + std::string(64, 'a') + "/docker/" + id,
       {id, "", "", "", ""}},
      {"a pod directory outside kubepods", "/pods/pod8d41ff6b-a3f2-4261-95f9-b0c942dd2824", {"", "", "", "", ""}},
      {"a pod uid in upper case is lowered", "/kubepods/pod8D41FF6B-A3F2-4261-95F9-B0C942DD2824",
       {"", "8d41ff6b-a3f2-4261-95f9-b0c942dd2824", "", "", ""}},
      {"a pod uid with a misplaced separator", "/kubepods/pod8d41ff6ba-3f2-4261-95f9-b0c942dd2824",
       {"", "", "", "", ""}},
      {"a systemd pod slice with dashes in the uid",
       "/kubepods.slice/kubepods-pod8d41ff6b-a3f2-4261-95f9-b0c942dd2824.slice", {"", "", "", "", ""}},
      {"a systemd slice level that only ends in pod<uid>",
       "/kubepods.slice/kubepods-besteffort-notapod8d41ff6b_a3f2_4261_95f9_b0c942dd2824.slice", {"", "", "", "", ""}},
      {"a job outside slurm", "/batch/job_4242", {"", "", "", "", ""}},
      {"a job id that is not a number", "/slurm/uid_0/job_42x/step_0", {"", "", "", "", ""}},
      {"a slurm root of several slurmd", "/slurm_node7/uid_0/job_77/step_0", {"", "", "77", "", ""}},
      {"a slurmstepd scope of several slurmd", "/system.slice/node7_slurmstepd.scope/job_78/step_0",
       {"", "", "78", "node7_slurmstepd.scope", ""}},
      {"a slice is no unit", "/system.slice/machine.slice", {"", "", "", "", ""}},
      {"a bare suffix is no unit", "/system.slice/.service", {"", "", "", "", ""}},
      {"a mount unit's control process", "/system.slice/home.mount", {"", "", "", "home.mount", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected cgroup is always the input path, since a unified line that is not '/' is the
    // one read.
    CgroupAttribution expected = c.expected;
    expected.cgroup = c.path;
    // Each path is fed in as the only line, the unified line of a v2 host.
    const CgroupAttribution actual = cgroup_attribution("0::" + c.path + "\n");
    EXPECT_EQ(actual, expected) << "actual:   " << describe(actual) << "\nexpected: " << describe(expected);
  }
}

// ---------------------------------------------------------------- the reader on proc trees

// A uid that no user database on a test machine names.
constexpr uid_t UNNAMED_UID = 2147480123;

// Builds a fake proc tree in a temporary directory, one <pid>/ directory each holding comm, status
// and cgroup files, for a reader pointed at its root.
class ProcessIdentityReaderTree : public ::testing::Test {
 protected:
  void write_process(int pid, const std::string& comm, const std::string& status, const std::string& cgroup) {
    const std::string dir = std::to_string(pid) + "/";
    tree_.write(dir + "comm", comm);
    tree_.write(dir + "status", status);
    tree_.write(dir + "cgroup", cgroup);
  }
  // Produces a status file in the kernel's tab-separated form, with the given line spliced in
  // after TracerPid; that line must end in a newline.
  static std::string status_of(const std::string& uid_line) {
    return "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nNgid:\t0\nPid:\t7\nPPid:\t1\nTracerPid:\t0\n" +
           uid_line + "Gid:\t0\t0\t0\t0\nFDSize:\t64\nGroups:\t\nVmPeak:\t   1000 kB\n";
  }

  TempDir tree_;
};

TEST_F(ProcessIdentityReaderTree, NameUserAndAttribution) {
  // The fallback to a decimal uid can only be seen for a uid that the user database does not name.
  ASSERT_EQ(::getpwuid(UNNAMED_UID), nullptr) << "the test needs a uid without a user";
  const std::string root_name = ::getpwuid(0)->pw_name;
  const std::string docker_cgroup = file_text(CGROUP_FIXTURES / "docker-systemd-v2");
  write_process(100, "python3\n", status_of("Uid:\t0\t0\t0\t0\n"), docker_cgroup);
  // An unnamed uid is reported as its decimal number.
  write_process(101, "trainer\n", status_of("Uid:\t" + std::to_string(UNNAMED_UID) + "\t0\t0\t0\n"),
                "0::/system.slice/nginx.service\n");
  // The real uid is the first of the four.
  write_process(102, "setuid-helper\n", status_of("Uid:\t" + std::to_string(UNNAMED_UID) + "\t0\t0\t0\n"), "0::/\n");
  // A real uid that is not a number, a status without a Uid line, and a uid followed by stray
  // characters all give an empty user.
  write_process(103, "broken\n", status_of("Uid:\tnobody\t0\t0\t0\n"), "0::/\n");
  write_process(104, "no-uid-line\n", "Name:\tx\nPid:\t104\n", "0::/\n");
  write_process(105, "garbled-uid\n", status_of("Uid:\t1000x\t0\t0\t0\n"), "0::/\n");
  // Larger than the reader's fixed buffers: thousands of supplementary
  // groups, a deeply nested cgroup.
  std::string groups = "Groups:";
  // 3000 groups, each a tab and six digits, make a Groups line of about 21000 bytes; the 1500
  // levels make a cgroup path of about 13900 bytes.
  for (int gid = 0; gid < 3000; ++gid) groups += "\t" + std::to_string(100000 + gid);
  std::string deep_path = "/system.slice/batch.service";
  for (int level = 0; level < 1500; ++level) deep_path += "/level" + std::to_string(level);
  deep_path += "/worker.scope";
  write_process(106, "big-files\n", status_of("Uid:\t0\t0\t0\t0\n") + groups + "\n", "0::" + deep_path + "\n");

  ProcessIdentityReader reader(tree_.path());
  const auto python = reader.read(100);
  ASSERT_TRUE(python.has_value());
  EXPECT_EQ(python->name, "python3");
  EXPECT_EQ(python->user, root_name);
  // The reader's attribution equals cgroup_attribution applied to the process's cgroup text.
  EXPECT_EQ(python->attribution, cgroup_attribution(docker_cgroup));
  EXPECT_EQ(python->attribution.container_id, "90019c757e6bfada936fd78f9bacc12aebcc21b825723acff3e61537c065bbb5");

  const auto trainer = reader.read(101);
  ASSERT_TRUE(trainer.has_value());
  EXPECT_EQ(trainer->name, "trainer");
  EXPECT_EQ(trainer->user, std::to_string(UNNAMED_UID));
  EXPECT_EQ(trainer->attribution.systemd_unit, "nginx.service");

  EXPECT_EQ(reader.read(102)->user, std::to_string(UNNAMED_UID));
  EXPECT_EQ(reader.read(103)->user, "");
  EXPECT_EQ(reader.read(103)->name, "broken");
  EXPECT_EQ(reader.read(104)->user, "");
  EXPECT_EQ(reader.read(105)->user, "");

  const auto big = reader.read(106);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->user, root_name);
  EXPECT_EQ(big->attribution.cgroup, deep_path);
  // The unit comes from the innermost .scope, below all 1500 levels, so the long path must be kept
  // whole.
  EXPECT_EQ(big->attribution.systemd_unit, "worker.scope");
}

TEST_F(ProcessIdentityReaderTree, GoneProcessesAndUnreadableFiles) {
  write_process(200, "gpu-burn\n", status_of("Uid:\t0\t0\t0\t0\n"), "0::/system.slice/gpu-burn.service\n");
  // Exited between opening its directory and reading its files: a file
  // every process has is missing.
  tree_.write("201/status", status_of("Uid:\t0\t0\t0\t0\n"));
  tree_.write("201/cgroup", "0::/\n");
  // Process 201 lacks comm and 204 lacks status; either missing file makes read return no
  // identity.
  tree_.write("204/comm", "late-exit\n");
  tree_.write("204/cgroup", "0::/\n");
  // A kernel without cgroups has no cgroup file; the process is still there.
  tree_.write("202/comm", "no-cgroups\n");
  // A missing cgroup file gives an empty attribution, while the name and user are still read.
  tree_.write("202/status", status_of("Uid:\t0\t0\t0\t0\n"));
  // A status that cannot be read (a directory: read fails with EISDIR).
  tree_.write("203/comm", "odd\n");
  // An unreadable status costs only the user; the name and the cgroup attribution are still
  // reported.
  fs::create_directories(tree_.path() / "203" / "status");
  tree_.write("203/cgroup", "0::/system.slice/odd.service\n");

  ProcessIdentityReader reader(tree_.path());
  ASSERT_TRUE(reader.read(200).has_value());
  // A pid with no directory and a negative pid both return no identity.
  EXPECT_EQ(reader.read(404), std::nullopt);
  EXPECT_EQ(reader.read(-1), std::nullopt);
  EXPECT_EQ(reader.read(201), std::nullopt);
  EXPECT_EQ(reader.read(204), std::nullopt);

  const auto no_cgroups = reader.read(202);
  ASSERT_TRUE(no_cgroups.has_value());
  EXPECT_EQ(no_cgroups->name, "no-cgroups");
  EXPECT_EQ(no_cgroups->user, ::getpwuid(0)->pw_name);
  EXPECT_EQ(no_cgroups->attribution, CgroupAttribution{});

  const auto odd = reader.read(203);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->name, "odd");
  EXPECT_EQ(odd->user, "");
  EXPECT_EQ(odd->attribution.systemd_unit, "odd.service");

  // A root given with a trailing slash reads the same.
  ProcessIdentityReader slash_reader(tree_.path().string() + "/");
  EXPECT_EQ(slash_reader.read(200), reader.read(200));
}

TEST_F(ProcessIdentityReaderTree, NamesAreValidUtf8) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string comm;
    std::string expected;
  };
  // The cases show two rules: a character cut off at the end by the kernel's 15-byte limit is
  // dropped, and every other malformed byte becomes U+FFFD. 'abcdefghijklmn' plus 0xC3 is 15
  // bytes, so the lead byte is dropped. 'abc' plus 0xC3 is 4 bytes and gets the replacement. 0xFF
  // at the limit starts no character, so it too is replaced.
  const Case cases[] = {
      {"ascii", "nvidia-smi\n", "nvidia-smi"},
      {"no newline", "nvidia-smi", "nvidia-smi"},
      {"multi-byte characters kept", "tr\xC3\xA4ning-\xE2\x82\xAC\n", "tr\xC3\xA4ning-\xE2\x82\xAC"},
      // 15 bytes: the kernel cut the last character after its lead byte.
      {"character cut by the 15-byte limit dropped", "abcdefghijklmn\xC3\n", "abcdefghijklmn"},
      {"four-byte character cut after three bytes", "abcdefghijkl\xF0\x9F\x98\n", "abcdefghijkl"},
      // Not at the limit: nothing was cut, the bytes are just wrong.
      {"short name ending in a lead byte", "abc\xC3\n", "abc" + R},
      {"byte that begins nothing, at the limit", "abcdefghijklmn\xFF\n", "abcdefghijklmn" + R},
      {"malformed byte inside", "a\x80" "b\n", "a" + R + "b"},
  };
  // Cases get pids from 300 upward in order; the counter restarts at 300 so each read meets its
  // own case.
  int pid = 300;
  for (const auto& c : cases) write_process(pid++, c.comm, status_of("Uid:\t0\t0\t0\t0\n"), "0::/\n");
  ProcessIdentityReader reader(tree_.path());
  pid = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity = reader.read(pid++);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->name, c.expected);
  }
}

TEST_F(ProcessIdentityReaderTree, UserNamesAreKeptForTheirLifetime) {
  write_process(400, "a\n", status_of("Uid:\t1000\t1000\t1000\t1000\n"), "0::/\n");
  write_process(401, "b\n", status_of("Uid:\t1000\t1000\t1000\t1000\n"), "0::/\n");
  write_process(402, "c\n", status_of("Uid:\t1001\t1001\t1001\t1001\n"), "0::/\n");
  write_process(403, "d\n", status_of("Uid:\t1002\t1002\t1002\t1002\n"), "0::/\n");
  // The injected clock and user lookup let the test move time by hand and record every uid the
  // reader asks about.
  double now = 5000.0;
  std::vector<uid_t> lookups;
  std::string name_of_1000 = "alice";
  ProcessIdentityReader reader(
      tree_.path(), [&] { return now; },
      [&](uid_t uid) -> std::optional<std::string> {
        lookups.push_back(uid);
        if (uid == 1000) return name_of_1000;
        if (uid == 1001) return "bob";
        return std::nullopt;
      });

  EXPECT_EQ(reader.read(400)->user, "alice");
  EXPECT_EQ(reader.read(401)->user, "alice");
  EXPECT_EQ(reader.read(402)->user, "bob");
  EXPECT_EQ(reader.read(403)->user, "1002");
  EXPECT_EQ(reader.read(403)->user, "1002");  // a uid without a name is not asked again either
  // Five reads gave three lookups; uid 1000 was asked once for both 400 and 401.
  EXPECT_EQ(lookups, (std::vector<uid_t>{1000, 1001, 1002}));

  name_of_1000 = "alice2";  // renamed in the user database
  // A name looked up at 5000 still serves at 5000 + USER_NAME_LIFETIME - 1. It is looked up again
  // at exactly 5000 + USER_NAME_LIFETIME, when the renamed value appears.
  now += ProcessIdentityReader::USER_NAME_LIFETIME - 1;
  EXPECT_EQ(reader.read(400)->user, "alice");
  now += 1;
  EXPECT_EQ(reader.read(400)->user, "alice2");
  EXPECT_EQ(lookups, (std::vector<uid_t>{1000, 1001, 1002, 1000}));
}

// ---------------------------------------------------------------- the reader on real processes

TEST(ProcessIdentity, ThisTestProcess) {
  ProcessIdentityReader reader;
  const auto identity = reader.read(static_cast<int>(::getpid()));
  ASSERT_TRUE(identity.has_value());
  // The kernel keeps at most 15 bytes of a process name, hence the cut of the invocation name.
  EXPECT_EQ(identity->name, std::string(program_invocation_short_name).substr(0, 15));
  const passwd* own = ::getpwuid(::getuid());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(identity->user, own->pw_name);
  EXPECT_THAT(identity->attribution.cgroup, ::testing::StartsWith("/"));
  // The attribution must match parsing /proc/self/cgroup directly.
  EXPECT_EQ(identity->attribution, cgroup_attribution(file_text("/proc/self/cgroup")));
}

// A child that renames itself (a name the kernel cuts inside a character),
// gives up root when it has it, and waits to be read; once reaped, it is
// gone.
TEST(ProcessIdentity, RealChildAndItsEnd) {
  int ready[2];
  // The pipe ensures the parent reads only after the child has renamed itself and dropped root.
  ASSERT_EQ(::pipe(ready), 0);
  const bool root = ::geteuid() == 0;
  // As root the child drops to uid 65534; otherwise it keeps the test's own uid.
  const uid_t child_uid = root ? 65534 : ::getuid();
  const pid_t child = ::fork();
  // In the child, fork returned 0; it leaves only through _exit or the endless pause, so it never
  // returns into the test framework.
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // 14 ASCII bytes and a two-byte character: the kernel keeps 15 bytes.
    ::prctl(PR_SET_NAME, "abcdefghijklmn\xC3\xA9", 0, 0, 0);
    // setresuid sets the real, effective and saved uid together. If it fails, the child exits
    // without writing, and the parent sees no ready byte.
    if (root && ::setresuid(child_uid, child_uid, child_uid) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // The child only waits, until the parent's SIGKILL ends it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent's write end is already closed, so a child that exits without writing makes read
  // return 0 instead of blocking forever.
  const bool child_ready = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);

  ProcessIdentityReader reader;
  // The child is read while it still exists, before it is killed.
  const auto identity = child_ready ? reader.read(child) : std::nullopt;
  // If the user database has no entry for the uid, the reader's fallback, the decimal number, is
  // expected.
  const std::string expected_user = ::getpwuid(child_uid) ? ::getpwuid(child_uid)->pw_name : std::to_string(child_uid);
  const CgroupAttribution own_attribution = cgroup_attribution(file_text("/proc/self/cgroup"));

  ::kill(child, SIGKILL);
  int status = 0;
  // The child is killed and reaped before any assertion, so a failed ASSERT never leaves it
  // running.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(child_ready) << "the child did not start";
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->name, "abcdefghijklmn");
  EXPECT_EQ(identity->user, expected_user);
  EXPECT_EQ(identity->attribution, own_attribution);  // a forked child stays in its parent's cgroup

  // Once the child is reaped its /proc directory is gone, so read returns no identity.
  EXPECT_EQ(reader.read(child), std::nullopt);
}

}  // namespace
}  // namespace dorvane
