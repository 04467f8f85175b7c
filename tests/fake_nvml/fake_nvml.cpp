// A stand-in for libnvidia-ml, built only for tests and benchmarks. It exports
// the NVML entry points the agent uses; its devices and failures come from a
// script file named by DORVANE_FAKE_NVML_SCRIPT, read again at every
// nvmlInit, and at nvmlDeviceGetCount once its text changed, so that a test
// can change the host between ticks of a process that initialises NVML
// once. Without the variable nvmlInit fails with "Driver Not Loaded".
//
// Script, one directive per line ('#' starts a comment; values may use %XX
// escapes for arbitrary bytes, %20 for a blank):
//   init <code>                       nvmlInit returns <code>
//   driver <text>                     nvmlSystemGetDriverVersion (default 550.54.15)
//   cuda <number>                     nvmlSystemGetCudaDriverVersion (default 12040)
//   gpu <field>=<value> ...           one device per line, indexed in order; fields:
//                                     uuid name util mem_total mem_free mem_used temp power
//                                     limit fan clock_graphics clock_mem ecc pcie_gen pcie_width
//                                     mem_util ecc_unc_volatile ecc_unc_aggregate remapped_corr
//                                     remapped_unc remap_pending remap_failed retired_pending
//                                     clock_reasons link_gen link_width replay energy clock_sm
//                                     enforced_limit mig mig_pending
//   xid <index> <code>                an XID event of a device; the lines of a device are
//                                     its events in order, all since the driver loaded: an
//                                     event set sees those after its registration, each once
//   lost <index>                      every call for the device answers "GPU is lost"
//   process <index> <list> <pid> <memory> [<gi> <ci>]
//                                     a process in a device's compute, graphics or mps list;
//                                     memory in bytes or "na" (not available); MIG ids
//                                     (default 0xFFFFFFFF: off MIG)
//   putil <index> <pid> <timestamp> <sm> <mem> <enc> <dec>
//                                     a per-process utilisation sample (timestamp in us;
//                                     0: always newer than the caller's last one)
//   link <index> <link> <up|down> [<counter>=<value> ...]
//                                     an NVLink of a device; counters: replay recovery
//                                     crc_flit crc_data tx rx (tx and rx in KiB); links
//                                     not listed below the highest one are not supported
//   nvlink <index> <option>           link_count_na: the link count field is not supported;
//                                     fields_only: the error counter query is not supported
//                                     and the counters come as field values (newer NVLink)
//   fabric <index> <state> <status> [<health mask>]
//                                     the device's fabric registration (without it the
//                                     fabric query answers "Not Supported")
//   fail <function> <code> [<index>]  the entry point (named without its _v2 suffix)
//                                     returns <code>, for one device index or for all calls
//   hang <function> <flag file>       the entry point (named without its _v2 suffix)
//                                     does not return while the flag file exists
//   record off                        stop recording calls (for benchmarks)
//   reload off                        keep this script for later nvmlInit and count calls (for benchmarks)
//   crash <function> <flag file>      the entry point (named without its _v2 suffix) removes
//                                     the flag file and crashes (SIGSEGV) while it exists
//
// Every call is recorded as "<entry point>[ <arguments>]" (the device by its
// index); fake_nvml_calls returns the record, fake_nvml_clear_calls empties it.
//
// Built three times: as libnvidia-ml.so.1 with every entry point; with
// FAKE_NVML_LEGACY as an old library without the _v2 entry points, without
// the CUDA version and PCIe link queries and without any health query
// (events, remapped rows, retired pages, clock event reasons, current PCIe
// link, replay counter, energy, enforced power limit, MIG mode) or any
// process, field value, NVLink or fabric query; and with
// FAKE_NVML_THROTTLE_NAME_ONLY offering the clock event reasons only by
// their older name.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nvml.h"

#define FAKE_NVML_API extern "C" __attribute__((visibility("default")))

using namespace dorvane;

// The entry points as the binding declares them (platform/nvml.h): a
// definition below whose signature differs is a conflicting declaration of a
// C function, and the fake does not compile.
#define FAKE_NVML_DECLARE(symbol, result, parameters, need) FAKE_NVML_API result symbol parameters;
// Each entry point the binding lists is declared here with exported C linkage, and each older name
// below takes the type of its newer symbol through decltype. A definition further down must
// therefore match both its own declaration and, for an older name such as the throttle-reasons
// query, the signature of the newer name it stands for.
DORVANE_NVML_ENTRY_POINTS(FAKE_NVML_DECLARE)
#undef FAKE_NVML_DECLARE
#define FAKE_NVML_DECLARE_OLDER(symbol, older) FAKE_NVML_API decltype(symbol) older;
DORVANE_NVML_OLDER_NAMES(FAKE_NVML_DECLARE_OLDER)
#undef FAKE_NVML_DECLARE_OLDER

namespace {

// One scripted GPU, built by parse_device from a gpu line and then changed by the xid, lost,
// process, putil, link, nvlink and fabric lines that name its index. Its position in
// Script::devices is its index, and its handle is that index plus one.
struct FakeDevice {
  // Defaults to "GPU-fake-<index>", set in parse_device; a uuid= field replaces it.
  std::string uuid;
  std::string name = "Fake GPU";
  // Plain numeric fields, each 0 unless given; the queries cast them to their output type with
  // static_cast.
  unsigned long long util = 0, mem_total = 0, mem_free = 0, mem_used = 0, temp = 0, power = 0, limit = 0, fan = 0,
                     clock_graphics = 0, clock_mem = 0, ecc = 0, pcie_gen = 0, pcie_width = 0;
  unsigned long long mem_util = 0, ecc_unc_volatile = 0, ecc_unc_aggregate = 0, remapped_corr = 0, remapped_unc = 0,
                     remap_pending = 0, remap_failed = 0, retired_pending = 0, clock_reasons = 0, link_gen = 0,
                     link_width = 0, replay = 0, energy = 0, clock_sm = 0, enforced_limit = 0, mig = 0,
                     mig_pending = 0;
  std::vector<unsigned long long> xids;  // every XID since the driver loaded
  // Set by a lost line; device_call and handle_by_index then answer "GPU is lost" before any
  // scripted hang, crash or failure is consulted.
  bool lost = false;
  // One entry of a process line; list holds the word as written, which running_processes compares
  // against "compute", "graphics" or "mps", so any other word is stored but never reported.
  struct Process {
    std::string list;
    unsigned pid;
    unsigned long long memory;
    // Both stay NO_MIG_INSTANCE unless the process line gives both ids.
    unsigned gi, ci;
  };
  std::vector<Process> processes;
  // Samples as scripted; a timeStamp of 0 is rewritten per call in
  // nvmlDeviceGetProcessUtilization.
  std::vector<nvmlProcessUtilizationSample_t> utilization_samples;
  struct Link {
    bool supported = false;
    bool up = false;
    unsigned long long replay = 0, recovery = 0, crc_flit = 0, crc_data = 0, tx = 0, rx = 0;
  };
  // Indexed by link number; a link line for link 3 resizes this to four entries, and the entries
  // it creates for links 0 to 2 stay unsupported until their own link lines.
  std::vector<Link> links;
  // Makes the NVLink link-count field answer Not Supported instead of links.size().
  bool link_count_na = false;
  // Moves the CRC and recovery counters from nvmlDeviceGetNvLinkErrorCounter (which then answers
  // Not Supported) to the field-value query.
  bool fields_only = false;
  // False until a fabric line; both fabric queries answer Not Supported while it is false.
  bool fabric = false;
  // health_mask is only set when the fabric line gives a mask; nvmlDeviceGetGpuFabricInfoV reports
  // 0 otherwise.
  GpuFabricInfo fabric_info;
};

// What a device registered in an event set has seen of its XIDs.
struct Registration {
  // The device index, checked against the current devices on every wait because a reload may have
  // removed the device.
  long index;
  // How many of the device's XIDs this registration has passed over or delivered; it starts at the
  // count present when the device registered.
  std::size_t seen;
};

// Allocated by nvmlEventSetCreate and deleted by nvmlEventSetFree; the nvmlEventSet_t handle is
// this object's address.
struct FakeEventSet {
  std::vector<Registration> registrations;
};

// A fail line. The first entry matching a call decides its code, so an earlier line for all
// indexes hides a later line for one index.
struct Failure {
  std::string function;
  nvmlReturn_t code;
  long index;  // -1: every call
};

// A hang or crash line; a crash reuses the same two fields through the alias below.
struct Hang {
  std::string function;
  std::string flag_file;
};

using Crash = Hang;

// Everything one read of the script produced; load_script builds a fresh one and swaps it in only
// after every line parsed.
struct Script {
  nvmlReturn_t init = NVML_SUCCESS;
  std::string driver = "550.54.15";
  int cuda = 12040;
  std::vector<FakeDevice> devices;
  std::vector<Failure> failures;
  std::vector<Hang> hangs;
  std::vector<Crash> crashes;
  // Checked by record() on every call, so calls made before the first load, while this default
  // holds, are recorded.
  bool record = true;
  // With reload off, a later nvmlInit while initialised returns the cached init code, and
  // nvmlDeviceGetCount does not re-read the file.
  bool reload = true;
};

// The script in force; before the first successful load it holds the Script defaults, and
// nvmlSystemGetCudaDriverVersion answers from it even then.
Script script;
std::string script_text;  // what the script was last read from
// True only after an nvmlInit that returned NVML_SUCCESS; a failing nvmlInit or nvmlShutdown
// clears it.
bool initialized = false;
// Newline-terminated call record that fake_nvml_calls exposes; it only grows until
// fake_nvml_clear_calls.
std::string calls;

// Replaces each '%' followed by two hex digits with that byte; a '%' with fewer than two
// characters after it is copied as is. std::stoi throws on non-hex digits, and load_script reports
// that as a script error.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With text "A%20B" (size 5), i is 1 at the '%'; 3 < 5 holds, so "20" becomes one byte and i
    // skips to the 'B'.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// std::stoull throws on text that is not a number, which load_script turns into a script error.
unsigned long long number(const std::string& text) { return std::stoull(text); }

// Parses the key=value pairs after "gpu"; index is the number of devices already parsed, so the
// first gpu line gets the uuid "GPU-fake-0".
FakeDevice parse_device(std::istringstream& fields, std::size_t index) {
  FakeDevice device;
  device.uuid = "GPU-fake-" + std::to_string(index);
  struct Field {
    const char* key;
    unsigned long long FakeDevice::*slot;
  };
  // Maps each numeric key to its member pointer, so adding a field to FakeDevice means adding a
  // row here for the script to reach it.
  static const Field NUMBERS[] = {
      {"util", &FakeDevice::util},         {"mem_total", &FakeDevice::mem_total},
      {"mem_free", &FakeDevice::mem_free}, {"mem_used", &FakeDevice::mem_used},
      {"temp", &FakeDevice::temp},         {"power", &FakeDevice::power},
      {"limit", &FakeDevice::limit},       {"fan", &FakeDevice::fan},
      {"clock_graphics", &FakeDevice::clock_graphics}, {"clock_mem", &FakeDevice::clock_mem},
      {"ecc", &FakeDevice::ecc},           {"pcie_gen", &FakeDevice::pcie_gen},
      {"pcie_width", &FakeDevice::pcie_width},
      {"mem_util", &FakeDevice::mem_util},  {"ecc_unc_volatile", &FakeDevice::ecc_unc_volatile},
      {"ecc_unc_aggregate", &FakeDevice::ecc_unc_aggregate}, {"remapped_corr", &FakeDevice::remapped_corr},
      {"remapped_unc", &FakeDevice::remapped_unc}, {"remap_pending", &FakeDevice::remap_pending},
      {"remap_failed", &FakeDevice::remap_failed}, {"retired_pending", &FakeDevice::retired_pending},
      {"clock_reasons", &FakeDevice::clock_reasons}, {"link_gen", &FakeDevice::link_gen},
      {"link_width", &FakeDevice::link_width}, {"replay", &FakeDevice::replay},
      {"energy", &FakeDevice::energy},      {"clock_sm", &FakeDevice::clock_sm},
      {"enforced_limit", &FakeDevice::enforced_limit}, {"mig", &FakeDevice::mig},
      {"mig_pending", &FakeDevice::mig_pending},
  };
  // Reads whitespace-separated tokens, so a blank inside a name or uuid must be written as %20.
  // Example: "gpu util=50 name=A%20B" sets util to 50 and name to "A B".
  for (std::string field; fields >> field;) {
    const auto eq = field.find('=');
    // Any throw here leaves the whole script unread, since load_script discards the partial
    // result.
    if (eq == std::string::npos) throw std::runtime_error("gpu field without '=': " + field);
    const std::string key = field.substr(0, eq);
    // Only the value is percent-decoded; the key must match literally.
    const std::string value = percent_decoded(field.substr(eq + 1));
    if (key == "uuid") {
      device.uuid = value;
    } else if (key == "name") {
      device.name = value;
    } else {
      bool known = false;
      // The loop does not stop at a match; keys are distinct, so at most one row matches.
      for (const Field& f : NUMBERS) {
        if (key == f.key) {
          device.*f.slot = number(value);
          known = true;
        }
      }
      if (!known) throw std::runtime_error("unknown gpu field: " + key);
    }
  }
  return device;
}

// Reads the script named by the environment (with `if_changed`, only when
// its text is not the one last read); returns the code nvmlInit gives.
nvmlReturn_t load_script(bool if_changed = false) {
  // Without the variable nothing is read and the current script stays as it is.
  const char* path = std::getenv("DORVANE_FAKE_NVML_SCRIPT");
  if (path == nullptr) return NVML_ERROR_DRIVER_NOT_LOADED;
  std::ifstream file(path);
  // An unreadable file also keeps the previous script and script_text, so the next changed-text
  // check reads again.
  if (!file) {
    std::fprintf(stderr, "fake nvml: cannot read %s\n", path);
    return NVML_ERROR_UNKNOWN;
  }
  // The whole text is kept so that the changed-text check can compare it with script_text.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An unchanged file skips parsing, so the call costs one read and one string compare.
  if (if_changed && text == script_text) return script.init;
  std::istringstream in(text);
  Script next;
  try {
    for (std::string line; std::getline(in, line);) {
      // Everything after the first '#' is dropped, so a '#' inside a value has to be written as a
      // %XX escape; find returning npos keeps the whole line.
      std::istringstream fields(line.substr(0, line.find('#')));
      std::string word;
      if (!(fields >> word)) continue;
      if (word == "init") {
        // Whatever the stream yields for the code is returned as is by nvmlInit, so a script can
        // make initialisation fail with any code.
        fields >> next.init;
      } else if (word == "driver") {
        std::string text;
        fields >> text;
        next.driver = percent_decoded(text);
      } else if (word == "cuda") {
        fields >> next.cuda;
      } else if (word == "gpu") {
        // The device's index is the current size, so gpu lines number devices 0, 1, 2 in order.
        next.devices.push_back(parse_device(fields, next.devices.size()));
      } else if (word == "xid" || word == "lost") {
        std::size_t index = 0;
        // Bounded by the devices parsed so far, so xid and lost lines must come after their gpu
        // line.
        if (!(fields >> index) || index >= next.devices.size()) {
          throw std::runtime_error(word + " names no device listed before it");
        }
        if (word == "lost") {
          next.devices[index].lost = true;
        } else {
          // A missing code leaves 0 as the XID.
          unsigned long long code = 0;
          fields >> code;
          next.devices[index].xids.push_back(code);
        }
      } else if (word == "process" || word == "putil" || word == "link" || word == "nvlink" ||
                 word == "fabric") {
        std::size_t index = 0;
        if (!(fields >> index) || index >= next.devices.size()) {
          throw std::runtime_error(word + " names no device listed before it");
        }
        FakeDevice& device = next.devices[index];
        if (word == "process") {
          // Braced initialisation in member order: list, pid, memory, gi, ci.
          FakeDevice::Process process{"", 0, 0, NO_MIG_INSTANCE, NO_MIG_INSTANCE};
          std::string memory;
          fields >> process.list >> process.pid >> memory;
          // "na" maps to NVML_VALUE_NOT_AVAILABLE; anything else goes through number() and may
          // throw.
          process.memory = memory == "na" ? NVML_VALUE_NOT_AVAILABLE : number(memory);
          // Both ids must read for either to be set; a single trailing id leaves both off MIG.
          if (unsigned gi, ci; fields >> gi >> ci) process.gi = gi, process.ci = ci;
          device.processes.push_back(process);
        } else if (word == "putil") {
          // Zero-initialised, so fields missing from the line stay 0, and a timestamp of 0 becomes
          // "newer than last seen" at query time.
          nvmlProcessUtilizationSample_t sample{};
          fields >> sample.pid >> sample.timeStamp >> sample.smUtil >> sample.memUtil >> sample.encUtil >>
              sample.decUtil;
          device.utilization_samples.push_back(sample);
        } else if (word == "link") {
          std::size_t link = 0;
          std::string state;
          fields >> link >> state;
          // Grows the vector to reach the named link; repeating a link line overwrites that
          // entry's state and given counters.
          if (device.links.size() <= link) device.links.resize(link + 1);
          FakeDevice::Link& l = device.links[link];
          // Supported is what tells listed links from the unsupported gaps that resize created.
          l.supported = true;
          l.up = state == "up";
          // Counters not named on the line keep their earlier values.
          for (std::string field; fields >> field;) {
            const auto eq = field.find('=');
            const std::string key = field.substr(0, eq);
            const unsigned long long value = number(field.substr(eq + 1));
            if (key == "replay") l.replay = value;
            else if (key == "recovery") l.recovery = value;
            else if (key == "crc_flit") l.crc_flit = value;
            else if (key == "crc_data") l.crc_data = value;
            else if (key == "tx") l.tx = value;
            else if (key == "rx") l.rx = value;
            else throw std::runtime_error("unknown link counter: " + key);
          }
        } else if (word == "nvlink") {
          std::string option;
          fields >> option;
          // Options accumulate, so one device may have several nvlink lines.
          if (option == "link_count_na") device.link_count_na = true;
          else if (option == "fields_only") device.fields_only = true;
          else throw std::runtime_error("unknown nvlink option: " + option);
        } else {
          unsigned state = 0;
          int status = 0;
          // Set before the numbers are read, so a fabric line with missing numbers still makes the
          // query answer with state and status 0.
          device.fabric = true;
          fields >> state >> status;
          device.fabric_info.state = static_cast<nvmlGpuFabricState_t>(state);
          device.fabric_info.status = status;
          // Only a mask that reads sets the optional field.
          if (unsigned mask; fields >> mask) device.fabric_info.health_mask = mask;
        }
      } else if (word == "fail") {
        // index -1 makes the failure match every call of the function unless an index follows.
        Failure failure{"", NVML_ERROR_UNKNOWN, -1};
        fields >> failure.function >> failure.code;
        // Device-less calls pass index -1 to scripted_failure, so a failure with an index never
        // matches them.
        if (long index; fields >> index) failure.index = index;
        next.failures.push_back(failure);
      } else if (word == "crash") {
        Crash crash;
        fields >> crash.function >> crash.flag_file;
        next.crashes.push_back(crash);
      } else if (word == "hang") {
        Hang hang;
        fields >> hang.function >> hang.flag_file;
        next.hangs.push_back(hang);
      } else if (word == "record") {
        std::string value;
        fields >> value;
        // Any word other than "off", or none, leaves recording on.
        next.record = value != "off";
      } else if (word == "reload") {
        std::string value;
        fields >> value;
        next.reload = value != "off";
      } else {
        throw std::runtime_error("unknown directive: " + word);
      }
    }
  } catch (const std::exception& e) {
    // Returns before the swap below, so a broken script leaves the previous devices in force;
    // nvmlDeviceGetCount ignores this code and keeps answering from them.
    std::fprintf(stderr, "fake nvml: %s: %s\n", path, e.what());
    return NVML_ERROR_UNKNOWN;
  }
  // Whole-script replacement: any event-set registrations made earlier keep only their index and
  // seen count and are checked against the new devices on each wait.
  script = std::move(next);
  // Updated only on success, so a text that failed to parse is parsed again on the next
  // changed-text check.
  script_text = std::move(text);
  return script.init;
}

// Appends "function[ arguments]\n"; with recording off nothing is kept, but calls already recorded
// stay until cleared.
void record(const char* function, const std::string& arguments = "") {
  if (!script.record) return;
  calls += function;
  if (!arguments.empty()) calls += ' ' + arguments;
  calls += '\n';
}

// The scripted failure of `function` (for device `index`, or -1 for a call
// without a device), or NVML_SUCCESS.
nvmlReturn_t scripted_failure(const char* function, long index) {
  // Hangs are checked first; the flag file is polled every 10 ms, and the call goes on to any
  // crash and failure once the file is gone.
  for (const Hang& hang : script.hangs) {
    if (hang.function != function) continue;
    while (::access(hang.flag_file.c_str(), F_OK) == 0) ::usleep(10 * 1000);
  }
  // unlink succeeds only while the flag exists and removes it, so each creation of the flag file
  // causes exactly one crash.
  for (const Crash& crash : script.crashes) {
    if (crash.function != function || ::unlink(crash.flag_file.c_str()) != 0) continue;
    // As a driver's library dies: no unwinding, no clean-up, and no handler
    // of the program's (a sanitizer's) that would turn the death into an exit.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  // The first matching failure wins, in script order.
  for (const Failure& failure : script.failures) {
    if (failure.function == function && (failure.index == -1 || failure.index == index)) return failure.code;
  }
  return NVML_SUCCESS;
}

// Inverse of the handle encoding (index plus one); a null handle gives -1, which device_call
// rejects.
long index_of(nvmlDevice_t device) { return static_cast<long>(reinterpret_cast<std::uintptr_t>(device)) - 1; }

// The checks every device query makes before answering: initialised, a known
// device, an output pointer, no scripted failure.
nvmlReturn_t device_call(const char* symbol, const char* function, nvmlDevice_t device, const void* out,
                         const std::string& extra = "") {
  // Every device query passes through here, so the record, the lost check and scripted failures
  // behave the same for all of them.
  const long index = index_of(device);
  // Recorded before any check, so calls that fail still appear; extra follows the index, e.g.
  // "nvmlDeviceGetTemperature 0 0".
  record(symbol, std::to_string(index) + extra);
  // Initialisation is checked before the handle, so an uninitialised call answers Uninitialized
  // even with a bad device.
  if (!initialized) return NVML_ERROR_UNINITIALIZED;
  if (index < 0 || static_cast<std::size_t>(index) >= script.devices.size() || out == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  // A lost device returns before scripted_failure, so its hangs, crashes and failures never run.
  if (script.devices[static_cast<std::size_t>(index)].lost) return NVML_ERROR_GPU_IS_LOST;
  // function, not symbol, names the failure, so a call recorded under an older name can share its
  // newer name's fail lines.
  return scripted_failure(function, index);
}

// Unchecked indexing; callers call it only after device_call returned NVML_SUCCESS, which proved
// the index in range.
const FakeDevice& device_of(nvmlDevice_t device) { return script.devices[static_cast<std::size_t>(index_of(device))]; }

// Needs room for the terminator: "GPU-fake-0" has 10 characters and needs length 11, while length
// 10 answers Insufficient Size and leaves the buffer untouched.
nvmlReturn_t copy_text(const std::string& text, char* buffer, unsigned length) {
  if (text.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return NVML_SUCCESS;
}

// Writes the value only on success, so a failing query leaves the caller's output as it was.
template <typename T>
nvmlReturn_t answer(nvmlReturn_t status, T* out, unsigned long long value) {
  if (status == NVML_SUCCESS) *out = static_cast<T>(value);
  return status;
}

// Shared by nvmlInit and nvmlInit_v2; only the recorded name differs.
nvmlReturn_t init(const char* symbol) {
  record(symbol);
  // The cache applies only while already initialised, so after nvmlShutdown or a failed init the
  // script is read again even with reload off.
  const nvmlReturn_t result = initialized && !script.reload ? script.init : load_script();
  // A failing init clears an earlier success, so later queries answer Uninitialized.
  initialized = result == NVML_SUCCESS;
  return result;
}

// Shared by both count entry points; their fail lines name nvmlDeviceGetCount.
nvmlReturn_t count(const char* symbol, unsigned* out) {
  record(symbol);
  if (!initialized) return NVML_ERROR_UNINITIALIZED;
  // This re-read lets a test change the devices between ticks without a new nvmlInit; its return
  // code is ignored, so a bad rewrite keeps the old devices and a changed init line does not
  // change this answer.
  if (script.reload) load_script(true);
  if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // The count is taken after the reload, so it matches the handles handed out by later
  // handle_by_index calls.
  return answer(scripted_failure("nvmlDeviceGetCount", -1), out, script.devices.size());
}

// Shared by both handle entry points; their fail lines name nvmlDeviceGetHandleByIndex, with the
// index as the device.
nvmlReturn_t handle_by_index(const char* symbol, unsigned index, nvmlDevice_t* out) {
  record(symbol, std::to_string(index));
  if (!initialized) return NVML_ERROR_UNINITIALIZED;
  if (index >= script.devices.size() || out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (script.devices[index].lost) return NVML_ERROR_GPU_IS_LOST;
  const nvmlReturn_t status = scripted_failure("nvmlDeviceGetHandleByIndex", index);
  // Encodes index + 1, so device 0 gets handle 1 and no handle is null; index_of undoes it.
  if (status == NVML_SUCCESS) *out = reinterpret_cast<nvmlDevice_t>(static_cast<std::uintptr_t>(index) + 1);
  return status;
}

}  // namespace

// ---- call record ----

FAKE_NVML_API const char* fake_nvml_calls() { return calls.c_str(); }
// Only the record is emptied; the script and initialisation state stay.
FAKE_NVML_API void fake_nvml_clear_calls() { calls.clear(); }

// ---- NVML ----

FAKE_NVML_API const char* nvmlErrorString(nvmlReturn_t result) {
  // No record and no initialisation check; codes without a text here answer "Unknown Error".
  switch (result) {
    case 0: return "Success";
    case 1: return "Uninitialized";
    case 2: return "Invalid Argument";
    case 3: return "Not Supported";
    case 4: return "Insufficient Permissions";
    case 6: return "Not Found";
    case 7: return "Insufficient Size";
    case 9: return "Driver Not Loaded";
    case 12: return "NVML Shared Library Not Found";
    case 13: return "Function Not Found";
    case 15: return "GPU is lost";
    case 25: return "Argument Version Mismatch";
    default: return "Unknown Error";
  }
}

FAKE_NVML_API nvmlReturn_t nvmlInit() { return init("nvmlInit"); }
// Always succeeds and keeps the script; only initialised is cleared, so device queries answer
// Uninitialized until the next nvmlInit.
FAKE_NVML_API nvmlReturn_t nvmlShutdown() {
  record("nvmlShutdown");
  initialized = false;
  return NVML_SUCCESS;
}
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCount(unsigned* out) { return count("nvmlDeviceGetCount", out); }
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetHandleByIndex(unsigned index, nvmlDevice_t* out) {
  return handle_by_index("nvmlDeviceGetHandleByIndex", index, out);
}

#ifndef FAKE_NVML_LEGACY
// Same behaviour as nvmlInit; scripted failures for the initialisation path are not consulted,
// since init only uses the script's init code.
FAKE_NVML_API nvmlReturn_t nvmlInit_v2() { return init("nvmlInit_v2"); }
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* out) { return count("nvmlDeviceGetCount_v2", out); }
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* out) {
  return handle_by_index("nvmlDeviceGetHandleByIndex_v2", index, out);
}
#endif

// The UUID and name queries fail with Insufficient Size when length is too small, after all device
// checks passed.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned length) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetUUID", "nvmlDeviceGetUUID", device, uuid);
  return status == NVML_SUCCESS ? copy_text(device_of(device).uuid, uuid, length) : status;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetName", "nvmlDeviceGetName", device, name);
  return status == NVML_SUCCESS ? copy_text(device_of(device).name, name, length) : status;
}

// gpu comes from util and memory from mem_util.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetUtilizationRates", "nvmlDeviceGetUtilizationRates", device, out);
  if (status == NVML_SUCCESS) {
    out->gpu = static_cast<unsigned>(device_of(device).util);
    out->memory = static_cast<unsigned>(device_of(device).mem_util);
  }
  return status;
}

// Filled in the order total, free, used from the scripted values, without checking that they add
// up.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* out) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetMemoryInfo", "nvmlDeviceGetMemoryInfo", device, out);
  if (status == NVML_SUCCESS) {
    const FakeDevice& d = device_of(device);
    *out = nvmlMemory_t{d.mem_total, d.mem_free, d.mem_used};
  }
  return status;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                                    unsigned* out) {
  nvmlReturn_t status = device_call("nvmlDeviceGetTemperature", "nvmlDeviceGetTemperature", device, out,
                                    " " + std::to_string(sensor));
  // Only the GPU sensor is answered; any other sensor is Invalid Argument, but a lost device or
  // scripted failure takes precedence.
  if (status == NVML_SUCCESS && sensor != NVML_TEMPERATURE_GPU) status = NVML_ERROR_INVALID_ARGUMENT;
  // device_of is only reached on success, since on failure the handle may be out of range.
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).temp : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetPowerUsage", "nvmlDeviceGetPowerUsage", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).power : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetPowerManagementLimit", "nvmlDeviceGetPowerManagementLimit", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).limit : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetFanSpeed", "nvmlDeviceGetFanSpeed", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).fan : 0);
}

// Graphics, memory and SM clocks come from their own fields; any other clock type is Invalid
// Argument and leaves out untouched.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t clock, unsigned* out) {
  nvmlReturn_t status =
      device_call("nvmlDeviceGetClockInfo", "nvmlDeviceGetClockInfo", device, out, " " + std::to_string(clock));
  if (status != NVML_SUCCESS) return status;
  if (clock == NVML_CLOCK_GRAPHICS) return answer(status, out, device_of(device).clock_graphics);
  if (clock == NVML_CLOCK_MEM) return answer(status, out, device_of(device).clock_mem);
  if (clock == NVML_CLOCK_SM) return answer(status, out, device_of(device).clock_sm);
  return NVML_ERROR_INVALID_ARGUMENT;
}

// Three combinations are answered: single-bit volatile from ecc, uncorrected volatile and
// uncorrected aggregate from their own fields; every other pair is Invalid Argument.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                                       nvmlEccCounterType_t counter, unsigned long long* out) {
  nvmlReturn_t status = device_call("nvmlDeviceGetTotalEccErrors", "nvmlDeviceGetTotalEccErrors", device, out,
                                    " " + std::to_string(error_type) + " " + std::to_string(counter));
  if (status != NVML_SUCCESS) return status;
  const FakeDevice& d = device_of(device);
  if (error_type == NVML_SINGLE_BIT_ECC_ERROR && counter == NVML_VOLATILE_ECC_ERROR) return answer(status, out, d.ecc);
  if (error_type == NVML_MEMORY_ERROR_TYPE_UNCORRECTED && counter == NVML_VOLATILE_ECC_ERROR) {
    return answer(status, out, d.ecc_unc_volatile);
  }
  if (error_type == NVML_MEMORY_ERROR_TYPE_UNCORRECTED && counter == NVML_AGGREGATE_ECC) {
    return answer(status, out, d.ecc_unc_aggregate);
  }
  return NVML_ERROR_INVALID_ARGUMENT;
}

// A device-less query: record, initialisation and buffer checks, then scripted failures with index
// -1.
FAKE_NVML_API nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned length) {
  record("nvmlSystemGetDriverVersion");
  if (!initialized) return NVML_ERROR_UNINITIALIZED;
  // The null check comes before scripted_failure, so a call with a null buffer never hangs or
  // crashes.
  if (version == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  const nvmlReturn_t status = scripted_failure("nvmlSystemGetDriverVersion", -1);
  return status == NVML_SUCCESS ? copy_text(script.driver, version, length) : status;
}

#ifndef FAKE_NVML_LEGACY
// No initialisation check, so it answers from the default script until a load succeeds, and from
// the last loaded script after nvmlShutdown.
FAKE_NVML_API nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* out) {
  record("nvmlSystemGetCudaDriverVersion");
  if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // Like NVML, this query answers without nvmlInit.
  return answer(scripted_failure("nvmlSystemGetCudaDriverVersion", -1), out,
                static_cast<unsigned long long>(script.cuda));
}

// The maximum PCIe generation and width come from pcie_gen and pcie_width; the current ones below
// come from link_gen and link_width.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetMaxPcieLinkGeneration", "nvmlDeviceGetMaxPcieLinkGeneration", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).pcie_gen : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetMaxPcieLinkWidth", "nvmlDeviceGetMaxPcieLinkWidth", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).pcie_width : 0);
}
#endif

// ---- health queries ----

#ifndef FAKE_NVML_LEGACY
FAKE_NVML_API nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* out) {
  // The set is allocated only after all checks pass, so a failing create leaves out untouched and
  // allocates nothing.
  record("nvmlEventSetCreate");
  if (!initialized) return NVML_ERROR_UNINITIALIZED;
  if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  const nvmlReturn_t status = scripted_failure("nvmlEventSetCreate", -1);
  if (status == NVML_SUCCESS) *out = reinterpret_cast<nvmlEventSet_t>(new FakeEventSet);
  return status;
}

// set doubles as the pointer device_call checks, so a null set is Invalid Argument.
FAKE_NVML_API nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long event_types,
                                                    nvmlEventSet_t set) {
  nvmlReturn_t status = device_call("nvmlDeviceRegisterEvents", "nvmlDeviceRegisterEvents", device, set,
                                    " " + std::to_string(event_types));
  // Only the exact XID mask is accepted; a mask combining it with other event types answers Not
  // Supported.
  if (status == NVML_SUCCESS && event_types != EVENT_TYPE_XID_CRITICAL_ERROR) status = NVML_ERROR_NOT_SUPPORTED;
  if (status != NVML_SUCCESS) return status;
  const long index = index_of(device);
  // seen starts at the current XID count, so XIDs scripted before registration are never
  // delivered. Registering a device twice adds two registrations, and each delivers the device's
  // later XIDs.
  reinterpret_cast<FakeEventSet*>(set)->registrations.push_back(
      Registration{index, device_of(device).xids.size()});
  return NVML_SUCCESS;
}

// Delivers at most one XID per call and returns at once; timeout_ms is only recorded.
FAKE_NVML_API nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t* data, unsigned timeout_ms) {
  record("nvmlEventSetWait_v2", std::to_string(timeout_ms));
  if (!initialized) return NVML_ERROR_UNINITIALIZED;
  if (set == nullptr || data == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // Fail lines name it without the _v2 suffix.
  const nvmlReturn_t status = scripted_failure("nvmlEventSetWait", -1);
  if (status != NVML_SUCCESS) return status;
  // Registrations are scanned in order, so a device registered earlier has all its pending XIDs
  // delivered before a later one's.
  for (Registration& registration : reinterpret_cast<FakeEventSet*>(set)->registrations) {
    // Skips registrations whose device a reload removed.
    if (static_cast<std::size_t>(registration.index) >= script.devices.size()) continue;
    const std::vector<unsigned long long>& xids = script.devices[static_cast<std::size_t>(registration.index)].xids;
    // Example: a device registered with one XID present (seen 1) and two scripted; the first wait
    // delivers the second XID and sets seen to 2, and the next wait finds nothing.
    if (registration.seen >= xids.size()) continue;
    *data = nvmlEventData_t{reinterpret_cast<nvmlDevice_t>(static_cast<std::uintptr_t>(registration.index) + 1),
                            EVENT_TYPE_XID_CRITICAL_ERROR, xids[registration.seen], 0xFFFFFFFFu, 0xFFFFFFFFu};
    // Advanced only after delivery, so each XID goes out once per registration.
    ++registration.seen;
    return NVML_SUCCESS;
  }
  // Also the answer when the set has no registrations.
  return NVML_ERROR_TIMEOUT;  // with nothing queued; the fake never waits
}

// Requires initialisation, so a set freed after nvmlShutdown stays allocated.
FAKE_NVML_API nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set) {
  record("nvmlEventSetFree");
  if (!initialized) return NVML_ERROR_UNINITIALIZED;
  if (set == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  delete reinterpret_cast<FakeEventSet*>(set);
  return NVML_SUCCESS;
}

// All four outputs must be non-null; otherwise device_call receives a null output and answers
// Invalid Argument.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned* correctable,
                                                     unsigned* uncorrectable, unsigned* pending, unsigned* failed) {
  const bool all = correctable && uncorrectable && pending && failed;
  const nvmlReturn_t status = device_call("nvmlDeviceGetRemappedRows", "nvmlDeviceGetRemappedRows", device,
                                          all ? correctable : nullptr);
  if (status != NVML_SUCCESS) return status;
  const FakeDevice& d = device_of(device);
  *correctable = static_cast<unsigned>(d.remapped_corr);
  *uncorrectable = static_cast<unsigned>(d.remapped_unc);
  *pending = static_cast<unsigned>(d.remap_pending);
  *failed = static_cast<unsigned>(d.remap_failed);
  return NVML_SUCCESS;
}

// Any non-zero retired_pending reads as enabled.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device, nvmlEnableState_t* out) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetRetiredPagesPendingStatus",
                                          "nvmlDeviceGetRetiredPagesPendingStatus", device, out);
  if (status == NVML_SUCCESS) *out = device_of(device).retired_pending ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
  return status;
}

#ifndef FAKE_NVML_THROTTLE_NAME_ONLY
// Left out of the THROTTLE_NAME_ONLY build, in which only the older name below answers.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device, unsigned long long* out) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetCurrentClocksEventReasons",
                                          "nvmlDeviceGetCurrentClocksEventReasons", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).clock_reasons : 0);
}
#endif

// The older name of the same query; scripted failures name the newer one.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long* out) {
  // Records the older symbol but looks up failures under the newer name, so one fail line covers
  // both names.
  const nvmlReturn_t status = device_call("nvmlDeviceGetCurrentClocksThrottleReasons",
                                          "nvmlDeviceGetCurrentClocksEventReasons", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).clock_reasons : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetCurrPcieLinkGeneration", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).link_gen : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetCurrPcieLinkWidth", "nvmlDeviceGetCurrPcieLinkWidth", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).link_width : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetPcieReplayCounter", "nvmlDeviceGetPcieReplayCounter", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).replay : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device, unsigned long long* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetTotalEnergyConsumption", "nvmlDeviceGetTotalEnergyConsumption", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).energy : 0);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned* out) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetEnforcedPowerLimit", "nvmlDeviceGetEnforcedPowerLimit", device, out);
  return answer(status, out, status == NVML_SUCCESS ? device_of(device).enforced_limit : 0);
}

// Both pointers must be non-null, otherwise device_call sees a null output and answers Invalid
// Argument.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned* current, unsigned* pending) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetMigMode", "nvmlDeviceGetMigMode", device,
                                          current && pending ? current : nullptr);
  if (status != NVML_SUCCESS) return status;
  *current = static_cast<unsigned>(device_of(device).mig);
  *pending = static_cast<unsigned>(device_of(device).mig_pending);
  return NVML_SUCCESS;
}
#endif

// ---- processes, field values, NVLink and fabric ----

#ifndef FAKE_NVML_LEGACY
namespace {

// A list query with NVML's size handshake.
template <typename Item>
nvmlReturn_t list_answer(const std::vector<Item>& all, unsigned* count, Item* items) {
  // The in-count is read before being overwritten, so count must point to the caller's capacity.
  if (count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // room is what the caller offered; count always comes back as the full total, even on failure.
  const unsigned room = *count;
  *count = static_cast<unsigned>(all.size());
  // Example: two processes with room 0 give count 2 and Insufficient Size; the retry with room 2
  // copies both. An empty list succeeds with count 0 even with null items.
  if (room < all.size() || (items == nullptr && !all.empty())) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::copy(all.begin(), all.end(), items);
  return NVML_SUCCESS;
}

// Builds the list for one process kind from the device's processes, in script order, and answers
// with the size handshake.
nvmlReturn_t running_processes(const char* symbol, const char* list, nvmlDevice_t device, unsigned* count,
                               nvmlProcessInfo_t* infos) {
  // symbol serves both as record name and failure name, so fail lines for these queries name the
  // entry point with its _v3 suffix.
  const nvmlReturn_t status = device_call(symbol, symbol, device, count);
  if (status != NVML_SUCCESS) return status;
  std::vector<nvmlProcessInfo_t> all;
  for (const FakeDevice::Process& p : device_of(device).processes) {
    // Brace order pid, used memory, GPU instance, compute instance; "na" memory passes through as
    // NVML_VALUE_NOT_AVAILABLE.
    if (p.list == list) all.push_back(nvmlProcessInfo_t{p.pid, p.memory, p.gi, p.ci});
  }
  return list_answer(all, count, infos);
}

// Null for links beyond the highest scripted one; an entry inside the range may still be
// unsupported.
const FakeDevice::Link* link_of(const FakeDevice& device, unsigned link) {
  return link < device.links.size() ? &device.links[link] : nullptr;
}

}  // namespace

// Reports the processes whose list is "compute"; the graphics and MPS queries below filter for
// "graphics" and "mps".
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned* count,
                                                                   nvmlProcessInfo_t* infos) {
  return running_processes("nvmlDeviceGetComputeRunningProcesses_v3", "compute", device, count, infos);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v3(nvmlDevice_t device, unsigned* count,
                                                                    nvmlProcessInfo_t* infos) {
  return running_processes("nvmlDeviceGetGraphicsRunningProcesses_v3", "graphics", device, count, infos);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMPSComputeRunningProcesses_v3(nvmlDevice_t device, unsigned* count,
                                                                      nvmlProcessInfo_t* infos) {
  return running_processes("nvmlDeviceGetMPSComputeRunningProcesses_v3", "mps", device, count, infos);
}

// count is the pointer device_call checks; samples may be null to ask for the size.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                                           nvmlProcessUtilizationSample_t* samples, unsigned* count,
                                                           unsigned long long last_seen) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetProcessUtilization", "nvmlDeviceGetProcessUtilization",
                                          device, count, " " + std::to_string(last_seen));
  if (status != NVML_SUCCESS) return status;
  std::vector<nvmlProcessUtilizationSample_t> newer;
  for (auto sample : device_of(device).utilization_samples) {
    // A scripted timestamp of 0 becomes last_seen + 1, so that sample counts as newer on every
    // call.
    if (sample.timeStamp == 0) sample.timeStamp = last_seen + 1;
    // Strictly newer only. Example: samples at 100 and 0 with last_seen 100 give one sample, the
    // second, stamped 101.
    if (sample.timeStamp > last_seen) newer.push_back(sample);
  }
  // With nothing newer the answer is Not Found, before the handshake, so count is left as given.
  if (newer.empty()) return NVML_ERROR_NOT_FOUND;
  return list_answer(newer, count, samples);
}

// The caller fills fieldId and scopeId of each entry; the scope id is read as the link number. The
// call itself succeeds and each entry carries its own status.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count, nvmlFieldValue_t* values) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetFieldValues", "nvmlDeviceGetFieldValues", device, values,
                                          " " + std::to_string(count));
  if (status != NVML_SUCCESS) return status;
  const FakeDevice& d = device_of(device);
  for (int i = 0; i < count; ++i) {
    nvmlFieldValue_t& v = values[i];
    // Every entry starts as a successful unsigned long long and is marked Not Supported by the
    // cases below.
    v.nvmlReturn = NVML_SUCCESS;
    v.valueType = NVML_VALUE_TYPE_UNSIGNED_LONG_LONG;
    // Looked up for every field, even those without a link scope; only the link fields use it.
    const FakeDevice::Link* link = link_of(d, v.scopeId);
    const bool link_field = link != nullptr && link->supported;
    switch (v.fieldId) {
      // links.size() is the highest scripted link plus one, so links 0 and 2 scripted give 3 even
      // though link 1 is unsupported.
      case FI_DEV_NVLINK_LINK_COUNT:
        v.valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
        if (d.link_count_na) v.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
        else v.value.uiVal = static_cast<unsigned>(d.links.size());
        break;
      // Throughput comes from the link's tx and rx, whether or not fields_only is set.
      case FI_DEV_NVLINK_THROUGHPUT_DATA_TX:
      case FI_DEV_NVLINK_THROUGHPUT_DATA_RX:
        if (!link_field) v.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
        else v.value.ullVal = v.fieldId == FI_DEV_NVLINK_THROUGHPUT_DATA_TX ? link->tx : link->rx;
        break;
      case FI_DEV_NVLINK_COUNT_SYMBOL_ERRORS:
      case FI_DEV_NVLINK_COUNT_RCV_ERRORS:
      case FI_DEV_NVLINK_COUNT_LINK_RECOVERY_EVENTS:
        // The error counters answer here only with fields_only; symbol errors come from crc_flit,
        // receive errors from crc_data, and recovery events from recovery.
        if (!link_field || !d.fields_only) v.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
        else if (v.fieldId == FI_DEV_NVLINK_COUNT_SYMBOL_ERRORS) v.value.ullVal = link->crc_flit;
        else if (v.fieldId == FI_DEV_NVLINK_COUNT_RCV_ERRORS) v.value.ullVal = link->crc_data;
        else v.value.ullVal = link->recovery;
        break;
      // Any other field id, including ones NVML knows, is Not Supported.
      default: v.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
    }
  }
  return NVML_SUCCESS;
}

// A device without any link line answers Not Supported for every link; then a link beyond the
// highest scripted one is Invalid Argument, and a gap is Not Supported.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned link, nvmlEnableState_t* active) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetNvLinkState", "nvmlDeviceGetNvLinkState", device, active,
                                          " " + std::to_string(link));
  if (status != NVML_SUCCESS) return status;
  const FakeDevice& d = device_of(device);
  if (d.links.empty()) return NVML_ERROR_NOT_SUPPORTED;
  const FakeDevice::Link* l = link_of(d, link);
  if (l == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (!l->supported) return NVML_ERROR_NOT_SUPPORTED;
  *active = l->up ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
  return NVML_SUCCESS;
}

// Unlike the state query there is no no-links check, so a device without link lines answers
// Invalid Argument for every link.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetNvLinkErrorCounter(nvmlDevice_t device, unsigned link,
                                                           nvmlNvLinkErrorCounter_t counter, unsigned long long* out) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetNvLinkErrorCounter", "nvmlDeviceGetNvLinkErrorCounter",
                                          device, out, " " + std::to_string(link) + " " + std::to_string(counter));
  if (status != NVML_SUCCESS) return status;
  const FakeDevice& d = device_of(device);
  const FakeDevice::Link* l = link_of(d, link);
  if (l == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // With fields_only every counter is Not Supported here even on supported links, pushing the
  // caller to the field values.
  if (!l->supported || d.fields_only) return NVML_ERROR_NOT_SUPPORTED;
  switch (counter) {
    case NVML_NVLINK_ERROR_DL_REPLAY: *out = l->replay; return NVML_SUCCESS;
    case NVML_NVLINK_ERROR_DL_RECOVERY: *out = l->recovery; return NVML_SUCCESS;
    case NVML_NVLINK_ERROR_DL_CRC_FLIT: *out = l->crc_flit; return NVML_SUCCESS;
    case NVML_NVLINK_ERROR_DL_CRC_DATA: *out = l->crc_data; return NVML_SUCCESS;
    default: return NVML_ERROR_INVALID_ARGUMENT;
  }
}

// The caller must set version to GPU_FABRIC_INFO_V2; the version is checked after device checks,
// so a lost device still answers "GPU is lost".
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetGpuFabricInfoV(nvmlDevice_t device, nvmlGpuFabricInfo_v2_t* info) {
  const nvmlReturn_t status =
      device_call("nvmlDeviceGetGpuFabricInfoV", "nvmlDeviceGetGpuFabricInfoV", device, info);
  if (status != NVML_SUCCESS) return status;
  if (info->version != GPU_FABRIC_INFO_V2) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
  const FakeDevice& d = device_of(device);
  if (!d.fabric) return NVML_ERROR_NOT_SUPPORTED;
  info->state = d.fabric_info.state;
  info->status = d.fabric_info.status;
  // 0 when the fabric line gave no mask.
  info->healthMask = d.fabric_info.health_mask.value_or(0);
  return NVML_SUCCESS;
}

// The older query without a version: state and status only, no health mask.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetGpuFabricInfo(nvmlDevice_t device, nvmlGpuFabricInfo_t* info) {
  const nvmlReturn_t status = device_call("nvmlDeviceGetGpuFabricInfo", "nvmlDeviceGetGpuFabricInfo", device, info);
  if (status != NVML_SUCCESS) return status;
  const FakeDevice& d = device_of(device);
  if (!d.fabric) return NVML_ERROR_NOT_SUPPORTED;
  info->state = d.fabric_info.state;
  info->status = d.fabric_info.status;
  return NVML_SUCCESS;
}
#endif
