// Samples, the rate helper and the cpu, memory, os, disk and network
// collectors: their logic against a mock facility with exact clocks, the
// real /proc reader on fixture trees, and one live round on this host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "app/composition.h"
#include "collectors/base.h"
#include "collectors/cpu.h"
#include "collectors/disk.h"
#include "collectors/gpu.h"
#include "collectors/kinds.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/os_info.h"
#include "core/config.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/worker_pool.h"
#include "platform/host_identity.h"
#include "platform/procfs.h"
#include "gpu_readings.h"
#include "local_probe.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;

// Root of the procfs fixture trees; a test picks one tree by its sub-directory name, such as odd
// or garbled.
const fs::path FIXTURES = fs::path(DORVANE_FIXTURES_DIR) / "procfs";

// Mock of every host reading that the cpu, memory, os, disk and network collectors take. Tests
// wrap it in NiceMock, so a reading without an ON_CALL returns a default value and draws no gmock
// warning.
class MockSystemMetrics : public SystemMetrics {
 public:
  MOCK_METHOD(double, cpu_percent, (), (override));
  MOCK_METHOD(LoadAverages, load_average, (), (override));
  MOCK_METHOD(std::optional<double>, cpu_freq_mhz, (), (override));
  MOCK_METHOD(VirtualMemory, virtual_memory, (), (override));
  MOCK_METHOD(SwapMemory, swap_memory, (), (override));
  MOCK_METHOD(double, boot_time, (), (override));
  MOCK_METHOD(std::vector<MountEntry>, disk_partitions, (), (override));
  MOCK_METHOD(DiskUsage, disk_usage, (const std::string&), (override));
  MOCK_METHOD(std::optional<DiskIoMap>, disk_io_counters, (), (override));
  MOCK_METHOD(std::optional<NetIoList>, net_io_counters, (), (override));
};

// Host identity with settable answers. names and release feed the os collector, and the two flags
// make uname or os_release throw a system_error to drive its failure and fallback paths.
class FakeHostIdentity : public HostIdentity {
 public:
  UnameInfo names{"gpu-node-7", "6.1.0-18-amd64", "x86_64"};
  OsRelease release{{"NAME", "Debian GNU/Linux"}, {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"}};
  bool os_release_missing = false;
  bool uname_fails = false;

  UnameInfo uname() override {
    // The text for EFAULT, Bad address, is what the os collector's warning shows in
    // OsFailureGivesNoSampleAtAll.
    if (uname_fails) throw std::system_error(EFAULT, std::generic_category(), "uname");
    return names;
  }
  OsRelease os_release() override {
    // ENOENT stands for a host without an os-release file, which OsDistributionName expects to
    // give an empty distribution with no log line.
    if (os_release_missing) throw std::system_error(ENOENT, std::generic_category(), "/usr/lib/os-release");
    return release;
  }
};

// A disk collector on the system clocks, with a worker pool of its own.
DiskCollector disk_collector(std::shared_ptr<SystemMetrics> metrics) {
  // The probe is made from metrics before the next line moves metrics into the collector; in the
  // other order the probe would get a moved-from, empty pointer.
  const auto probe = testing::disk_probe(metrics);
  return DiskCollector(std::move(metrics), monotonic_now, wall_now, probe);
}

// Keys of a sample's metrics, in order.
std::vector<std::string> metric_keys(const Sample& sample) {
  std::vector<std::string> keys;
  // metrics() is an ordered list of pairs, so the keys come out in the order the collector emitted
  // them.
  for (const auto& [key, value] : sample.metrics()) keys.push_back(key);
  return keys;
}

std::vector<std::string> resource_keys(const std::vector<Sample>& samples) {
  std::vector<std::string> keys;
  for (const Sample& sample : samples) keys.push_back(sample.resource_key());
  return keys;
}

// A missing key records a non-fatal failure and yields a default MetricValue, so the comparison
// that follows fails instead of dereferencing null.
MetricValue metric(const Sample& sample, std::string_view key) {
  const MetricValue* value = sample.metric(key);
  if (value == nullptr) ADD_FAILURE() << "no metric " << key;
  return value ? *value : MetricValue();
}

// Only text meta values are accepted; a missing or non-text value fails the test and yields an
// empty string.
std::string meta_text(const Sample& sample, std::string_view key) {
  const Value* value = sample.meta_value(key);
  if (value == nullptr || !value->is_str()) {
    ADD_FAILURE() << "no text meta " << key;
    return {};
  }
  return value->as_str();
}

// Captures every log line (from DEBUG up) for the duration of a test, and
// gives them back without their time stamps: "LEVEL logger: message".
class LogCapture : public ::testing::Test {
 protected:
  // DEBUG level also captures the disk collector's skip lines. TearDown puts logging back to INFO
  // with no stream before stream_ is destroyed.
  void SetUp() override { configure_logging(DEBUG, &stream_); }
  void TearDown() override { configure_logging(INFO, nullptr); }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) {
      // A line is date, space, time, space, rest. Everything after the second space is kept, and a
      // line without two spaces is kept whole.
      const auto after_date = line.find(' ');
      const auto after_time = line.find(' ', after_date + 1);
      lines.push_back(after_time == std::string::npos ? line : line.substr(after_time + 1));
    }
    return lines;
  }

 private:
  std::ostringstream stream_;
};

// ---------------------------------------------------------------- samples and rates

TEST(SampleRecord, JsonFormKeepsMemberOrderAndNumberKinds) {
  // The arguments are collector, collected_at, resource key, metrics and meta. The literals 0 and
  // 0.0 must stay an Int and a Real in the JSON form, and nullptr must stay a null.
  const Sample sample("disk", 1999999999.999, "/srv",
                      {{"used_bytes", 0}, {"read_bytes_per_sec", 0.0}, {"missing", nullptr}},
                      {{"fstype", "ext4"}, {"count", 3}, {"none", nullptr}});
  const Value dict = sample.to_dict();
  ASSERT_TRUE(dict.is_map());
  const Map& members = dict.as_map();
  ASSERT_EQ(members.size(), 5u);
  const char* order[] = {"collector", "collected_at", "resource_key", "metrics", "meta"};
  // to_dict emits its five members in a fixed order, not sorted by name.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(members[i].first, Value(order[i]));
  EXPECT_EQ(dict.find("collector")->as_str(), "disk");
  EXPECT_EQ(dict.find("collected_at")->as_str(), "2033-05-18T03:33:19Z");  // fraction dropped, not rounded
  EXPECT_EQ(dict.find("resource_key")->as_str(), "/srv");

  const Map& metrics = dict.find("metrics")->as_map();
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0].first.as_str(), "used_bytes");
  EXPECT_EQ(metrics[0].second.kind(), Value::Kind::Int);
  EXPECT_EQ(metrics[1].first.as_str(), "read_bytes_per_sec");
  EXPECT_EQ(metrics[1].second.kind(), Value::Kind::Real);
  EXPECT_EQ(metrics[2].first.as_str(), "missing");
  EXPECT_TRUE(metrics[2].second.is_null());

  const Map& meta = dict.find("meta")->as_map();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0].second.as_str(), "ext4");
  EXPECT_EQ(meta[1].second.kind(), Value::Kind::Int);
  EXPECT_TRUE(meta[2].second.is_null());
}

TEST(SampleRecord, EmptyMapsStayInTheJsonForm) {
  // Time 0.0 formats as the epoch, and empty metrics and meta are still present as empty maps
  // rather than left out.
  const Value dict = Sample("cpu", 0.0, "cpu").to_dict();
  ASSERT_EQ(dict.as_map().size(), 5u);
  EXPECT_EQ(dict.find("collected_at")->as_str(), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(dict.find("metrics")->is_map());
  EXPECT_TRUE(dict.find("metrics")->as_map().empty());
  EXPECT_TRUE(dict.find("meta")->is_map());
  EXPECT_TRUE(dict.find("meta")->as_map().empty());
}

TEST(SampleRecord, UtcTimestampText) {
  // 1700000000.75 drops its .75 and gives 22:13:20.
  EXPECT_EQ(iso_utc(1700000000.75), "2023-11-14T22:13:20Z");
  // The fields are date, hour, minute, second, microsecond and a UTC offset in minutes. 120
  // minutes ahead turns 06:07:09 into 04:07:09, and the microseconds are dropped. A time without
  // an offset is taken as UTC.
  DateTime zoned{{2031, 5, 19}, 6, 7, 9, 999000, 120};  // 06:07:09.999+02:00
  EXPECT_EQ(iso_utc(zoned), "2031-05-19T04:07:09Z");
  DateTime naive{{2031, 5, 19}, 4, 7, 9, 999000, std::nullopt};
  EXPECT_EQ(iso_utc(naive), "2031-05-19T04:07:09Z");

  // The ends of the int64 range of whole seconds have a date; past them, or
  // for a value that is no number, the formatter refuses.
  EXPECT_EQ(iso_utc(-1.5), "1969-12-31T23:59:58Z");
  // 9223372036854774784 is the largest double below 2^63. The -1.5 case above shows that negative
  // times are floored to -2 s, not cut toward zero.
  EXPECT_EQ(iso_utc(9223372036854774784.0), "292277026596-12-04T15:13:04Z");
  EXPECT_EQ(iso_utc(-9223372036854775808.0), "-292277022657-01-27T08:29:52Z");
  // 2^63 itself, 2^64, -9.3e18 (below -2^63, about -9.22e18), infinity and NaN all throw
  // std::out_of_range.
  for (const double out_of_range : {9223372036854775808.0, 1.8446744073709552e19, -9.3e18,
                                    std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(iso_utc(out_of_range), std::out_of_range) << out_of_range;
  }
}

TEST(SampleRecord, UtcTimestampTextReadsBack) {
  // Whole seconds, as the formatter writes them, read back exactly: the
  // epoch, before it, leap days, the first and last days of four-digit years,
  // a year before the common era and the far end of the int64 range.
  for (const double seconds : {0.0, 1700000000.0, -1.0, 951782400.0, 4107542399.0, 253402300799.0,
                               -62135596800.0, -62167219201.0, 9223372036854774784.0, -9223372036854775808.0}) {
    // parse_iso_utc must read back every text iso_utc writes, including years written with a
    // leading minus for the cases before the common era and at the far negative end.
    const std::string text = iso_utc(seconds);
    EXPECT_EQ(parse_iso_utc(text), seconds) << text;
  }
  // Up to nine fraction digits are read. The nine-digit case equals 1709164800.0 as a double,
  // since a nanosecond is below the spacing of doubles near 1.7e9.
  const struct {
    const char* text;
    double seconds;
  } fractions[] = {
      {"2023-11-14T22:13:20.25Z", 1700000000.25},
      {"1969-12-31T23:59:58.5Z", -1.5},
      {"2024-02-29T00:00:00.000000001Z", 1709164800.000000001},
  };
  for (const auto& f : fractions) EXPECT_EQ(parse_iso_utc(f.text), f.seconds) << f.text;

  // Refused: a missing or lower-case Z, a space for T, month 13 or 0, day 0, February 29 of 2023
  // and of 1900 (a century not divisible by 400), April 31, hour 24, minute or second 60, an empty
  // or ten-digit fraction, trailing text, unpadded fields, a leading plus or space, an offset
  // instead of Z, a thirteen-digit year and a plain word.
  for (const char* refused :
       {"", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20z", "2023-13-01T00:00:00Z",
        "2023-00-01T00:00:00Z", "2023-11-00T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z", "2023-11-14T22:13:60Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567890Z", "2023-11-14T22:13:20ZZ", "2023-1-14T22:13:20Z",
        "+2023-11-14T22:13:20Z", "2023-11-14T22:13:20+00:00", "1234567890123-01-01T00:00:00Z",
        " 2023-11-14T22:13:20Z", "-2023-11-14T22:13:2Z", "yesterday"}) {
    EXPECT_EQ(parse_iso_utc(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(parse_iso_utc("2000-02-29T00:00:00Z"), 951782400.0);  // a century divisible by 400 is a leap year
}

// The stored form of `sample` read back is the sample: the same members, the
// same reading kinds, collected_at to the whole second the form keeps.
void expect_round_trip(const Sample& sample) {
  // The stored form is the spaced JSON text of to_dict, read back through parse_json and
  // sample_from_dict.
  const std::string stored = to_json(sample.to_dict(), JsonStyle::Spaced);
  const std::optional<Sample> back = sample_from_dict(parse_json(stored));
  ASSERT_TRUE(back.has_value()) << stored;
  EXPECT_EQ(back->collector(), sample.collector());
  // Only whole seconds survive, so the original time is compared floored.
  EXPECT_EQ(back->collected_at(), std::floor(sample.collected_at()));
  EXPECT_EQ(back->resource_key(), sample.resource_key());
  EXPECT_EQ(back->metrics(), sample.metrics()) << stored;  // integers, reals, booleans and null kept apart
  ASSERT_EQ(back->meta().size(), sample.meta().size());
  for (std::size_t i = 0; i < sample.meta().size(); ++i) {
    EXPECT_EQ(back->meta()[i].first, sample.meta()[i].first);
    EXPECT_EQ(back->meta()[i].second.kind(), sample.meta()[i].second.kind()) << sample.meta()[i].first;
    EXPECT_EQ(back->meta()[i].second, sample.meta()[i].second) << sample.meta()[i].first;
  }
  // Writing the read-back sample again must give the very same text, so member order and number
  // formatting stay stable as well.
  EXPECT_EQ(to_json(back->to_dict(), JsonStyle::Spaced), stored);
}

TEST(SampleRecord, TheStoredFormReadsBackAsTheSample) {
  // Metrics hold only integers, reals, booleans and null, while meta may also hold text and lists.
  // The int64 extremes, the smallest denormal and a huge real check that numbers keep both kind
  // and value through text.
  const struct {
    const char* what;
    Sample sample;
  } cases[] = {
      {"readings of every kind",
       Sample("gpu", 1700000000.0, "GPU-1",
              {{"zero_int", std::int64_t{0}},
               {"zero_real", 0.0},
               {"negative", -5},
               {"largest", std::numeric_limits<std::int64_t>::max()},
               {"smallest", std::numeric_limits<std::int64_t>::min()},
               {"tenth", 0.1},
               {"whole_real", 3.0},
               {"denormal", 5e-324},
               {"huge", 1.5e300},
               {"yes", true},
               {"no", false},
               {"missing", nullptr}},
              {{"name", "NVIDIA \"H100\"\\x\n"},
               {"index", 0},
               {"ratio", 0.5},
               {"flag", true},
               {"one", 1},
               {"none", nullptr},
               {"unicode", "donn\u00e9es \u65e5\u672c \U0001F600"},
               {"list", List{Value(1), Value("a"), Value()}}})},
      {"empty maps, a day before the epoch", Sample("cpu", -86400.0, "cpu")},
      {"a fraction of a second is dropped by the stored form", Sample("memory", 1700000000.999, "memory",
                                                                     {{"used_bytes", std::int64_t{1} << 40}})},
      {"a resource key with a quote, a backslash and a line break",
       Sample("disk", 1999999999.0, "/mnt/a \"b\"\\\n", {{"read_bytes_per_sec", 1024.5}},
              {{"mountpoint", "/mnt/a \"b\"\\\n"}, {"device", ""}})},
      {"a GPU with every reading", gpu_sample(testing::every_gpu_reading(2), 1700000000.0)},
  };
  // SCOPED_TRACE tags every failure inside expect_round_trip with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_round_trip(c.sample);
  }
}

// Runs every default collector except gpu once on this host and round-trips each real sample. At
// least four samples are needed: one more than cpu, memory and os give with one sample each.
TEST(SampleRecord, ThisHostsSamplesReadBack) {
  std::ostringstream log;
  // Warnings go to a local stream to keep the test output quiet. Logging is reset before that
  // stream goes out of scope.
  configure_logging(WARNING, &log);
  Config config;
  config.collectors.gpu = false;
  std::size_t samples = 0;
  for (const auto& collector : enabled_collectors(config, production_collaborators(testing::unused_executor()))) {
    for (const Sample& sample : collector->collect()) {
      SCOPED_TRACE(collector->name() + " " + sample.resource_key());
      expect_round_trip(sample);
      ++samples;
    }
  }
  configure_logging(INFO, nullptr);
  EXPECT_GE(samples, 4u);
}

// A member beyond the five is ignored, and collected_at's text is read back as seconds:
// 2023-11-14T22:13:20Z is 1700000000.
TEST(SampleRecord, AValueThatIsNoSampleReadsAsNone) {
  const std::string good =
      R"({"collector": "disk", "collected_at": "2023-11-14T22:13:20Z", "resource_key": "/", )"
      R"("metrics": {"used_bytes": 5, "rate": 0.5, "ok": true, "gone": null}, "meta": {"fstype": "ext4"}})";
  ASSERT_TRUE(sample_from_dict(parse_json(good)).has_value());
  const std::optional<Sample> extra = sample_from_dict(parse_json(
      R"({"collector": "cpu", "collected_at": "2023-11-14T22:13:20Z", "resource_key": "cpu", "metrics": {}, )"
      R"("meta": {}, "sequence": 7})"));
  ASSERT_TRUE(extra.has_value()) << "a member beyond the five is ignored";
  EXPECT_EQ(extra->collected_at(), 1700000000.0);

  // Returns the good sample with member replaced by the parsed replacement, or removed when the
  // replacement is empty. Only the first member of that name is touched.
  const auto with = [&](const std::string& member, const std::string& replacement) {
    Value dict = parse_json(good);
    Map& members = dict.as_map();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first.as_str() != member) continue;
      if (replacement.empty()) {
        members.erase(it);
      } else {
        it->second = parse_json(replacement);
      }
      break;
    }
    return dict;
  };
  // Each case must read as none. The cases are a top value that is not an object, any of the five
  // members missing, members of the wrong kind, a collected_at that parse_iso_utc refuses, a
  // reading that is text, a list, a dict or beyond int64, and meta that is not an object.
  const struct {
    const char* what;
    Value dict;
  } cases[] = {
      {"a list", parse_json("[1, 2]")},
      {"text", Value("disk")},
      {"an empty dict", parse_json("{}")},
      {"no collector", with("collector", "")},
      {"no collected_at", with("collected_at", "")},
      {"no resource_key", with("resource_key", "")},
      {"no metrics", with("metrics", "")},
      {"no meta", with("meta", "")},
      {"a collector that is a number", with("collector", "5")},
      {"a resource key that is null", with("resource_key", "null")},
      {"collected_at as a number", with("collected_at", "1700000000")},
      {"collected_at that is no timestamp", with("collected_at", R"("yesterday")")},
      {"collected_at without its zone", with("collected_at", R"("2023-11-14T22:13:20")")},
      {"collected_at on a day that does not exist", with("collected_at", R"("2023-02-30T00:00:00Z")")},
      {"metrics as a list", with("metrics", "[5]")},
      {"a reading that is text", with("metrics", R"({"used_bytes": "5"})")},
      {"a reading that is a list", with("metrics", R"({"used_bytes": [5]})")},
      {"a reading that is a dict", with("metrics", R"({"used_bytes": {"v": 5}})")},
      {"a reading beyond 64 bits", with("metrics", R"({"used_bytes": 18446744073709551616})")},
      {"meta as text", with("meta", R"("ext4")")},
      {"meta that is null", with("meta", "null")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sample_from_dict(c.dict).has_value()) << c.what;
  }
}

// What sample_from_dict makes of the value parse_json reads from `text`;
// none where parse_json refuses the text.
std::optional<Sample> sample_of_parsed(const std::string& text) {
  try {
    return sample_from_dict(parse_json(text));
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

// Two readings of one text are the same sample: the same parts, the same
// kinds of every reading and meta value (the JSON form tells 1 from 1.0 and
// true, and NaN from every number), collected_at to the bit.
void expect_same_sample(const std::optional<Sample>& got, const std::optional<Sample>& expected) {
  ASSERT_EQ(got.has_value(), expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->collector(), expected->collector());
  // collected_at is compared bit for bit, so 0.0 against -0.0, or a lost fraction, shows as a
  // difference.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got->collected_at()), std::bit_cast<std::uint64_t>(expected->collected_at()));
  EXPECT_EQ(got->resource_key(), expected->resource_key());
  // Comparing the JSON texts of the two dicts also compares the kinds of every reading and meta
  // value.
  EXPECT_EQ(to_json(got->to_dict()), to_json(expected->to_dict()));
}

// sample_from_json reads text straight into a Sample. For every text it must agree with the
// reference reading, including repeated names, depth limits and texts that parse_json refuses.
TEST(SampleRecord, ItsTextReadsStraightIntoTheSampleOfTheParsedValue) {
  const std::string head = R"({"collector": "disk", "collected_at": "2023-11-14T22:13:20Z", "resource_key": "/", )";
  const std::string good = head + R"("metrics": {"used_bytes": 5, "rate": 0.5, "ok": true, "gone": null}, )"
                                  R"("meta": {"fstype": "ext4"}})";
  // The text of a sample whose metrics or meta are `members`.
  const auto metrics = [&](const std::string& members) { return head + R"("metrics": {)" + members + R"(}, "meta": {}})"; };
  const auto meta = [&](const std::string& members) { return head + R"("metrics": {}, "meta": {)" + members + "}}"; };
  // The good sample with a member beyond the five that nests `depth` lists.
  const auto with_deep_member = [&](int depth) {
    return good.substr(0, good.size() - 1) + R"(, "deep": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  std::string many_readings;  // past the size where parse_json indexes an object's names
  // Builds the members r0 through r19 with values 0 to 19, each followed by a comma so the cases
  // can append more members.
  for (int i = 0; i < 20; ++i) many_readings += "\"r" + std::to_string(i) + "\": " + std::to_string(i) + ", ";

  // The cases fix these rules. A repeated name takes its later value in its first position, and
  // only that later value must be a valid reading. NaN, Infinity and -Infinity tokens are
  // readings, but Inf is not. Nesting one level below MAX_JSON_DEPTH under the top object is read;
  // one more level is refused, even inside an ignored member.
  const struct {
    const char* what;
    std::string text;
    bool sample;  // whether it is one
  } cases[] = {
      {"a sample of every reading kind", good, true},
      {"a GPU with every reading, as the queue stores it",
       to_json(gpu_sample(testing::every_gpu_reading(3), 1700000000.0).to_dict(), JsonStyle::Spaced), true},
      {"the compact form", to_json(parse_json(good)), true},
      {"members in another order, and beyond the five",
       R"({"meta": {"a": [1, {"b": null}]}, "x": {"collector": 5, "metrics": [1]}, "metrics": {"v": 1}, )"
       R"("resource_key": "r", "y": [[], {}], "collected_at": "2023-11-14T22:13:20.25Z", "collector": "cpu"})",
       true},
      {"meta values of every kind, nested ones too",
       meta(R"("s": "t", "i": -3, "r": 2.5, "b": false, "n": null, "big": 123456789012345678901234567890, )"
            R"("l": [1, "a", [true, {"k": 1.0}]], "d": {"x": {"y": []}}, "e": {}, "f": [])"),
       true},
      {"readings at the ends of the number kinds",
       metrics(R"("max": 9223372036854775807, "min": -9223372036854775808, "nan": NaN, "inf": Infinity, )"
               R"("ninf": -Infinity, "zero": -0, "negzero": -0.0, "huge": 1e400, "tiny": 1e-400, "exp": 1E3)"),
       true},
      {"escapes in names and texts",
       R"({"collector": "g\u0070u", "collected_at": "2023-11-14T22:13:20Z", "resource_key": "a\"b\\c\n\ud83d\ude00", )"
       R"("metrics": {"k\u00e9y": 1}, "meta": {"\t": "\u65e5"}})",
       true},
      {"an empty sample", metrics(""), true},
      {"a repeated reading takes its later value in its first place",
       metrics(R"("a": 1, "b": 2, "a": 3.5)"), true},
      {"a reading of no reading's kind, given again as one", metrics(R"("a": "text", "b": 2, "a": 3)"), true},
      {"a repeated reading among many", metrics(many_readings + R"("r3": true, "r19": null, "last": 1)"), true},
      {"a repeated meta member, a list then text", meta(R"("a": [1, 2], "b": 1, "a": "x")"), true},
      {"repeated members of the top object take their later value",
       R"({"collector": 5, "metrics": [1], "meta": "m", "collected_at": "yesterday", "resource_key": null, )"
       R"("collector": "cpu", "metrics": {"a": 1}, "meta": {"b": 2}, "collected_at": "2023-11-14T22:13:20Z", )"
       R"("resource_key": "cpu", "metrics": {"c": 2.0}})",
       true},
      {"a member beyond the five as deep as the reader allows", with_deep_member(MAX_JSON_DEPTH - 1), true},
      {"a member beyond the five deeper than the reader allows", with_deep_member(MAX_JSON_DEPTH), false},
      {"metrics nested deeper than the reader allows",
       metrics(R"("a": )" + std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']')), false},

      {"no JSON", "{not json", false},
      {"nothing", "", false},
      {"a sample cut short", good.substr(0, good.size() - 1), false},
      {"a sample and more", good + " {}", false},
      {"a sample and a NUL byte", good + std::string(1, '\0'), false},
      {"a byte that is not UTF-8", head + "\"metrics\": {}, \"meta\": {\"a\": \"\xff\"}}", false},
      {"a lone surrogate escape", meta(R"("a": "\udc00")"), false},
      {"a lone surrogate escape in a name", metrics(R"("\ud800": 1)"), false},
      {"a number token no reading has", metrics(R"("a": Inf)"), false},
      {"a name that is no text", metrics(R"(5: 1)"), false},
      {"single quotes", R"({'collector': 'cpu'})", false},
      {"a list", "[1, 2]", false},
      {"text", R"("disk")", false},
      {"null", "null", false},
      {"a number", "5", false},
      {"an empty object", "{}", false},
      {"no collector", R"({"collected_at": "2023-11-14T22:13:20Z", "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"no collected_at", R"({"collector": "disk", "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"no resource_key", R"({"collector": "disk", "collected_at": "2023-11-14T22:13:20Z", "metrics": {}, "meta": {}})", false},
      {"no metrics", head + R"("meta": {}})", false},
      {"no meta", head + R"("metrics": {}})", false},
      {"a collector that is a number", R"({"collector": 5, "collected_at": "2023-11-14T22:13:20Z", "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"a collector that is an object", R"({"collector": {}, "collected_at": "2023-11-14T22:13:20Z", "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"a resource key that is null", R"({"collector": "disk", "collected_at": "2023-11-14T22:13:20Z", "resource_key": null, "metrics": {}, "meta": {}})", false},
      {"collected_at as a number", R"({"collector": "disk", "collected_at": 1700000000, "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"collected_at that is no timestamp", R"({"collector": "disk", "collected_at": "yesterday", "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"collected_at without its zone", R"({"collector": "disk", "collected_at": "2023-11-14T22:13:20", "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"collected_at on a day that does not exist", R"({"collector": "disk", "collected_at": "2023-02-30T00:00:00Z", "resource_key": "/", "metrics": {}, "meta": {}})", false},
      {"metrics as a list", head + R"("metrics": [5], "meta": {}})", false},
      {"metrics as text", head + R"("metrics": "m", "meta": {}})", false},
      {"a reading that is text", metrics(R"("used_bytes": "5")"), false},
      {"a reading that is a list", metrics(R"("used_bytes": [5])"), false},
      {"a reading that is a dict", metrics(R"("used_bytes": {"v": 5})"), false},
      {"a reading beyond 64 bits", metrics(R"("used_bytes": 18446744073709551616)"), false},
      {"a reading that is no reading in its later value", metrics(R"("a": 1, "b": 2, "a": "x")"), false},
      {"a repeated reading among many, later of no reading's kind", metrics(many_readings + R"("r2": [])"), false},
      {"meta as text", head + R"("metrics": {}, "meta": "ext4"})", false},
      {"meta that is null", head + R"("metrics": {}, "meta": null})", false},
      {"meta that is a list", head + R"("metrics": {}, "meta": [{}]})", false},
      {"repeated metrics, the later a list", head + R"("metrics": {"a": 1}, "meta": {}, "metrics": [1]})", false},
      {"repeated collected_at, the later no timestamp", good.substr(0, good.size() - 1) + R"(, "collected_at": "2023-11-14"})", false},
      {"repeated meta, the later a number", good.substr(0, good.size() - 1) + R"(, "meta": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Sample> expected = sample_of_parsed(c.text);
    // The reference is first checked against the table's flag, which guards the table itself, so a
    // mismatch below belongs to the direct reader.
    ASSERT_EQ(expected.has_value(), c.sample) << c.text;
    expect_same_sample(sample_from_json(c.text), expected);
  }
}

// Each step feeds one reading and states its expected rate. All steps share one DeltaRate, so
// their order matters.
TEST(DeltaRateHelper, RatesOverASequenceOfReadings) {
  struct Step {
    const char* key;
    MetricValue value;
    double now;
    std::optional<double> expected;
    const char* why;
  };
  const Step steps[] = {
      {"a", 100, 10.0, std::nullopt, "first reading: no baseline"},
      {"a", 300, 12.0, 100.0, "difference over elapsed"},
      {"a", 400, 12.0, std::nullopt, "same now: none, but the reading is stored"},
      {"a", 200, 14.0, 0.0, "counter went down from 400: 0.0, never negative"},
      {"a", 260, 16.0, 30.0, "measured from the lower baseline"},
      {"a", 260, 18.0, 0.0, "unchanged counter: 0.0, not none"},
      {"b", 5, 18.0, std::nullopt, "keys are independent"},
      {"a", 360, 28.0, 10.0, "a key away for a while is measured over the whole gap"},
      {"a", 350, 27.0, std::nullopt, "time went backwards: none"},
      {"a", 360, 28.0, 10.0, "the backwards reading became the baseline"},
      {"r", 0.5, 1.0, std::nullopt, "reals too"},
      {"r", 2.0, 4.0, 0.5, "real difference"},
      {"big", std::int64_t{INT64_MAX - 10}, 0.0, std::nullopt, "large counter"},
      {"big", std::int64_t{INT64_MAX}, 1.0, 10.0, "exact difference of large counters"},
      {"big", 0, 2.0, 0.0, "a signed difference: reset to zero is not a huge rate"},
  };
  // DeltaRate keeps each key's last value and time, and the rate is (value - last) / (now - last
  // now): 300 after 100, over 12 - 10 s, gives 100.0. A falling counter gives 0.0, and an equal or
  // earlier now gives none. Every reading becomes the next baseline.
  DeltaRate rates;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    // Each value goes to the overload of its own kind. The int64 one subtracts exactly, so
    // INT64_MAX after INT64_MAX - 10 over one second gives 10.0, where doubles near 2^63 could not
    // tell the two apart.
    const auto got = step.value.is_int() ? rates.rate(step.key, step.value.as_int(), step.now)
                                         : rates.rate(step.key, step.value.as_real(), step.now);
    EXPECT_EQ(got, step.expected);
  }
}

// ---------------------------------------------------------------- cpu, memory, os

class HostCollectors : public LogCapture {
 protected:
  // Each test gets fresh mocks and a fresh identity. The wall clock reads wall_ through this
  // pointer, so collectors built here must not outlive the fixture.
  std::shared_ptr<NiceMock<MockSystemMetrics>> metrics_ = std::make_shared<NiceMock<MockSystemMetrics>>();
  std::shared_ptr<FakeHostIdentity> identity_ = std::make_shared<FakeHostIdentity>();
  double wall_ = 1700000000.75;
  Clock wall_clock_ = [this] { return wall_; };
};

// The cpu sample takes its time from the wall clock and its metrics in a fixed order: utilization,
// the three load averages, then frequency. It has no meta.
TEST_F(HostCollectors, CpuSample) {
  ON_CALL(*metrics_, cpu_percent()).WillByDefault(Return(12.5));
  ON_CALL(*metrics_, load_average()).WillByDefault(Return(LoadAverages{0.5, 1.0, 1.5}));
  ON_CALL(*metrics_, cpu_freq_mhz()).WillByDefault(Return(2100.0));
  CpuCollector cpu(metrics_, wall_clock_);
  EXPECT_EQ(cpu.name(), "cpu");

  const auto samples = cpu.collect();
  ASSERT_EQ(samples.size(), 1u);
  const Sample& sample = samples[0];
  EXPECT_EQ(sample.collector(), "cpu");
  EXPECT_EQ(sample.resource_key(), "cpu");
  EXPECT_EQ(sample.collected_at(), wall_);
  EXPECT_THAT(metric_keys(sample), ElementsAre("utilization_pct", "load_1", "load_5", "load_15", "freq_mhz"));
  EXPECT_EQ(metric(sample, "utilization_pct"), MetricValue(12.5));
  EXPECT_EQ(metric(sample, "load_15"), MetricValue(1.5));
  EXPECT_EQ(metric(sample, "freq_mhz"), MetricValue(2100.0));
  EXPECT_THAT(sample.meta(), IsEmpty());

  // A host without a frequency: the key is left out, not null.
  ON_CALL(*metrics_, cpu_freq_mhz()).WillByDefault(Return(std::nullopt));
  ON_CALL(*metrics_, cpu_percent()).WillByDefault(Return(0.0));
  const auto without = cpu.collect();
  ASSERT_EQ(without.size(), 1u);
  EXPECT_THAT(metric_keys(without[0]), ElementsAre("utilization_pct", "load_1", "load_5", "load_15"));
  // A utilization of 0.0 stays a real, not an integer.
  EXPECT_TRUE(metric(without[0], "utilization_pct").is_real());
  EXPECT_THAT(log_lines(), IsEmpty());
}

// Any single reading that fails loses the whole sample and logs one warning per collect. A
// system_error shows its what() text, a PlatformError its message, and a thrown value that is no
// exception shows as unknown failure.
TEST_F(HostCollectors, CpuFailureOfAnyReadingIsOneWarning) {
  CpuCollector cpu(metrics_, wall_clock_);
  ON_CALL(*metrics_, cpu_percent())
      .WillByDefault(Throw(std::system_error(ENOENT, std::generic_category(), "/proc/stat")));
  EXPECT_THAT(cpu.collect(), IsEmpty());
  ON_CALL(*metrics_, cpu_percent()).WillByDefault(Return(1.0));
  ON_CALL(*metrics_, load_average()).WillByDefault(Throw(PlatformError("/proc/loadavg: malformed load averages")));
  EXPECT_THAT(cpu.collect(), IsEmpty());
  ON_CALL(*metrics_, load_average()).WillByDefault(Return(LoadAverages{}));
  ON_CALL(*metrics_, cpu_freq_mhz()).WillByDefault(Throw(42));
  EXPECT_THAT(cpu.collect(), IsEmpty());
  EXPECT_THAT(log_lines(),
              ElementsAre("WARNING dorvane_agent.collectors.cpu: cpu collect failed: /proc/stat: No such file or directory",
                          "WARNING dorvane_agent.collectors.cpu: cpu collect failed: /proc/loadavg: malformed load averages",
                          "WARNING dorvane_agent.collectors.cpu: cpu collect failed: unknown failure"));
}

// Absent cache and buffer figures are reported as 0, not left out, so both cases give the same
// seven keys in the same order.
TEST_F(HostCollectors, MemorySample) {
  struct Case {
    const char* name;
    VirtualMemory memory;
    std::int64_t cached, buffers;
  };
  // VirtualMemory's fields are total, used, available, cached and buffers, in the order the
  // expected metrics show.
  const Case cases[] = {
      {"with cache figures", {1000, 400, 600, 300, 50}, 300, 50},
      {"without cache figures", {1000, 400, 600, std::nullopt, std::nullopt}, 0, 0},
  };
  MemoryCollector memory(metrics_, wall_clock_);
  EXPECT_EQ(memory.name(), "memory");
  ON_CALL(*metrics_, swap_memory()).WillByDefault(Return(SwapMemory{4096, 1024}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ON_CALL(*metrics_, virtual_memory()).WillByDefault(Return(c.memory));
    const auto samples = memory.collect();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].resource_key(), "memory");
    EXPECT_EQ(samples[0].collected_at(), wall_);
    EXPECT_THAT(samples[0].metrics(),
                ElementsAre(std::pair{"total_bytes", MetricValue(1000)}, std::pair{"used_bytes", MetricValue(400)},
                            std::pair{"available_bytes", MetricValue(600)},
                            std::pair{"cached_bytes", MetricValue(c.cached)},
                            std::pair{"buffers_bytes", MetricValue(c.buffers)},
                            std::pair{"swap_total_bytes", MetricValue(4096)},
                            std::pair{"swap_used_bytes", MetricValue(1024)}));
  }
  // A swap failure after successful memory reads still loses the memory sample and logs one
  // warning.
  ON_CALL(*metrics_, swap_memory()).WillByDefault(Throw(PlatformError("/proc/meminfo: no SwapTotal line")));
  EXPECT_THAT(memory.collect(), IsEmpty());
  EXPECT_THAT(log_lines(), ElementsAre("WARNING dorvane_agent.collectors.memory: memory collect failed: "
                                       "/proc/meminfo: no SwapTotal line"));
}

// Uptime is wall time minus boot time: 1700000000.75 - 1699990000.5 = 10000.25. The boot time is
// formatted with its .5 dropped, and the hostname is the resource key.
TEST_F(HostCollectors, OsSample) {
  ON_CALL(*metrics_, boot_time()).WillByDefault(Return(1699990000.5));
  OsCollector os(metrics_, identity_, wall_clock_);
  EXPECT_EQ(os.name(), "os");
  const auto samples = os.collect();
  ASSERT_EQ(samples.size(), 1u);
  const Sample& sample = samples[0];
  EXPECT_EQ(sample.collector(), "os");
  EXPECT_EQ(sample.resource_key(), "gpu-node-7");
  EXPECT_EQ(sample.collected_at(), wall_);
  EXPECT_THAT(sample.metrics(), ElementsAre(std::pair{"uptime_sec", MetricValue(10000.25)}));
  EXPECT_THAT(sample.meta(),
              ElementsAre(std::pair{"hostname", Value("gpu-node-7")}, std::pair{"kernel", Value("6.1.0-18-amd64")},
                          std::pair{"distribution", Value("Debian GNU/Linux 12 (bookworm)")},
                          std::pair{"architecture", Value("x86_64")},
                          std::pair{"boot_time", Value("2023-11-14T19:26:40Z")}));
  EXPECT_THAT(log_lines(), IsEmpty());
}

// The distribution is PRETTY_NAME when it is non-empty, else NAME, else an empty string. A missing
// os-release file gives the empty string too.
TEST_F(HostCollectors, OsDistributionName) {
  struct Case {
    const char* name;
    OsRelease release;
    bool missing;
    const char* expected;
  };
  const Case cases[] = {
      {"pretty name wins", {{"NAME", "Ubuntu"}, {"PRETTY_NAME", "Ubuntu 22.04.4 LTS"}}, false, "Ubuntu 22.04.4 LTS"},
      {"empty pretty name falls back to name", {{"PRETTY_NAME", ""}, {"NAME", "Rocky Linux"}}, false, "Rocky Linux"},
      {"only a name", {{"NAME", "Arch Linux"}}, false, "Arch Linux"},
      {"neither", {{"ID", "custom"}}, false, ""},
      {"no os-release file", {}, true, ""},
  };
  ON_CALL(*metrics_, boot_time()).WillByDefault(Return(1.0));
  OsCollector os(metrics_, identity_, wall_clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity is changed between cases, and the same collector must pick up each change on
    // its next collect.
    identity_->release = c.release;
    identity_->os_release_missing = c.missing;
    EXPECT_EQ(os.distribution_name(), c.expected);
    const auto samples = os.collect();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(meta_text(samples[0], "distribution"), c.expected);
  }
  EXPECT_THAT(log_lines(), IsEmpty());  // a missing os-release file is not a failure
}

// A failure of boot_time or of uname gives no sample at all rather than a partial one, with one
// warning for each failure.
TEST_F(HostCollectors, OsFailureGivesNoSampleAtAll) {
  OsCollector os(metrics_, identity_, wall_clock_);
  ON_CALL(*metrics_, boot_time()).WillByDefault(Throw(PlatformError("/proc/stat: no btime line")));
  EXPECT_THAT(os.collect(), IsEmpty());
  ON_CALL(*metrics_, boot_time()).WillByDefault(Return(1.0));
  identity_->uname_fails = true;
  EXPECT_THAT(os.collect(), IsEmpty());
  EXPECT_THAT(log_lines(),
              ElementsAre("WARNING dorvane_agent.collectors.os_info: os collect failed: /proc/stat: no btime line",
                          "WARNING dorvane_agent.collectors.os_info: os collect failed: uname: Bad address"));
}

// ---------------------------------------------------------------- disk

class DiskCollectorTest : public LogCapture {
 protected:
  // Every mount gets usage 1000/400/500 and there are no I/O counters, unless a test sets its own.
  void SetUp() override {
    LogCapture::SetUp();
    ON_CALL(*metrics_, disk_usage(::testing::_)).WillByDefault(Return(DiskUsage{1000, 400, 500}));
    ON_CALL(*metrics_, disk_io_counters()).WillByDefault(Return(DiskIoMap{}));
  }
  void mounts(std::vector<MountEntry> entries) {
    ON_CALL(*metrics_, disk_partitions()).WillByDefault(Return(std::move(entries)));
  }
  void counters(DiskIoMap io) { ON_CALL(*metrics_, disk_io_counters()).WillByDefault(Return(std::move(io))); }

  std::shared_ptr<NiceMock<MockSystemMetrics>> metrics_ = std::make_shared<NiceMock<MockSystemMetrics>>();
  double mono_ = 100.0;
  double wall_ = 1700000000.0;
  // disk_ is declared after metrics_, mono_ and wall_, so they are initialised before its
  // constructor uses them. Its clocks read the fixture's fields, so a test moves time by
  // assignment.
  DiskCollector disk_{metrics_, [this] { return mono_; }, [this] { return wall_; }, testing::disk_probe(metrics_)};
};

// Dropped: tmpfs, overlay once its surrounding whitespace is trimmed, and a mount with an empty
// device. Type matching is case-sensitive, so TMPFS is kept. An empty type is kept, and the
// reported fstype is the trimmed type.
TEST_F(DiskCollectorTest, SkippedTypesAndDevices) {
  mounts({{"/dev/sda1", "/", "ext4"},
          {"tmpfs", "/run", "tmpfs"},
          {"overlay", "/var/lib/docker/x/merged", " overlay\n"},
          {"", "/empty", "ext4"},
          {"/dev/sdb1", "/caps", "TMPFS"},
          {"/dev/sdc1", "/spaced", "\txfs "},
          {"/dev/sdd1", "/untyped", ""}});
  EXPECT_EQ(disk_.name(), "disk");
  const auto samples = disk_.collect();
  EXPECT_THAT(resource_keys(samples), ElementsAre("/", "/caps", "/spaced", "/untyped"));
  const Sample& spaced = samples[2];
  EXPECT_EQ(spaced.collector(), "disk");
  EXPECT_EQ(spaced.collected_at(), wall_);
  EXPECT_THAT(spaced.meta(), ElementsAre(std::pair{"fstype", Value("xfs")}, std::pair{"mountpoint", Value("/spaced")},
                                         std::pair{"device", Value("/dev/sdc1")}));
  EXPECT_THAT(spaced.metrics(), ElementsAre(std::pair{"total_bytes", MetricValue(1000)},
                                            std::pair{"used_bytes", MetricValue(400)},
                                            std::pair{"available_bytes", MetricValue(500)}));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(DiskCollectorTest, RatesFromTheSecondTickOn) {
  mounts({{"/dev/nvme0n1p2", "/", "ext4"}, {"/dev/sdb1", "/srv/a", "ext4"}, {"/dev/sdb1", "/srv/b", "ext4"},
          {"/dev/mapper/vg-data", "/data", "xfs"}});
  // Counters are keyed by the kernel name after /dev/. /dev/mapper/vg-data is not matched to dm-0,
  // so dm-0's counters go unused.
  counters({{"nvme0n1p2", {1000, 2000}}, {"sdb1", {0, 0}}, {"dm-0", {5, 5}}});
  // The first tick has only space figures, because a rate needs a baseline.
  auto first = disk_.collect();
  ASSERT_EQ(first.size(), 4u);
  for (const Sample& sample : first) {
    EXPECT_THAT(metric_keys(sample), ElementsAre("total_bytes", "used_bytes", "available_bytes"));
  }

  // Two seconds later, nvme0n1p2 reads (3000 - 1000) / 2 = 1000.0 and writes (2500 - 2000) / 2 =
  // 250.0 bytes per second, and sdb1 reads 4096 / 2 = 2048.0.
  mono_ += 2.0;
  counters({{"nvme0n1p2", {3000, 2500}}, {"sdb1", {4096, 8192}}, {"dm-0", {50, 50}}});
  for (int tick = 0; tick < 2; ++tick) {
    SCOPED_TRACE(tick);
    const auto samples = disk_.collect();
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_THAT(metric_keys(samples[0]), ElementsAre("total_bytes", "used_bytes", "available_bytes",
                                                     "read_bytes_per_sec", "write_bytes_per_sec"));
    // Two mounts of one device share its rate keys: the first carries the
    // rates, the second reads at the same now and never does.
    EXPECT_THAT(metric_keys(samples[1]), ElementsAre("total_bytes", "used_bytes", "available_bytes",
                                                     "read_bytes_per_sec", "write_bytes_per_sec"));
    EXPECT_THAT(metric_keys(samples[2]), ElementsAre("total_bytes", "used_bytes", "available_bytes"));
    // Device-mapper paths are not kernel names: never rates.
    EXPECT_THAT(metric_keys(samples[3]), ElementsAre("total_bytes", "used_bytes", "available_bytes"));
    if (tick == 0) {
      EXPECT_EQ(metric(samples[0], "read_bytes_per_sec"), MetricValue(1000.0));
      EXPECT_EQ(metric(samples[0], "write_bytes_per_sec"), MetricValue(250.0));
      EXPECT_EQ(metric(samples[1], "read_bytes_per_sec"), MetricValue(2048.0));
    } else {
      EXPECT_EQ(metric(samples[0], "read_bytes_per_sec"), MetricValue(0.0));  // unchanged: 0.0
    }
    // Tick 1 comes four seconds on with the same counters, so its rates are 0.0.
    mono_ += 4.0;
  }

  // A counter that went down gives 0.0 for that tick.
  counters({{"nvme0n1p2", {10, 4500}}, {"sdb1", {4096, 8192}}});
  // mono_ is now 110, four seconds after tick 1. Read went from 3000 to 10, so it gives 0.0; write
  // rose by 2000, so it gives 2000 / 4 = 500.0.
  const auto after_reset = disk_.collect();
  EXPECT_EQ(metric(after_reset[0], "read_bytes_per_sec"), MetricValue(0.0));
  EXPECT_EQ(metric(after_reset[0], "write_bytes_per_sec"), MetricValue(500.0));
}

// A bind mount of a sub-directory (root other than "/") is left out when its
// file system is reported already; everything else stays as it was.
TEST_F(DiskCollectorTest, SubDirectoryBindsOfAReportedFileSystemAreLeftOut) {
  struct Case {
    std::string name;
    std::vector<MountEntry> mounts;
    std::vector<std::string> keys;
  };
  // MountEntry fields are device, mount point, type, root inside the file system, and device
  // number. A root of / marks a whole mount.
  const MountEntry root{"/dev/sda1", "/", "ext4", "/", "8:1"};
  // A whole mount of a reported type anywhere in the table, even after the bind, drops binds with
  // its device number. Without a whole mount, the first bind stands for the device. A whole mount
  // of an unreported type such as overlay does not count, and entries without a device number are
  // never dropped.
  const Case cases[] = {
      {"the service's sandbox over the root file system",
       {root,
        {"/dev/sda1", "/tmp", "ext4", "/tmp/systemd-private-1f2e-dorvane-agent.service-Qx1/tmp", "8:1"},
        {"/dev/sda1", "/var/tmp", "ext4", "/var/tmp/systemd-private-1f2e-dorvane-agent.service-Zk9/tmp", "8:1"},
        {"/dev/sda1", "/home", "ext4", "/home", "8:1"},
        {"/dev/sda1", "/root", "ext4", "/root", "8:1"}},
       {"/"}},
      {"a whole mount listed after the bind still reports the file system",
       {{"/dev/sdb1", "/srv/www", "xfs", "/exports/www", "8:17"}, root, {"/dev/sdb1", "/data", "xfs", "/", "8:17"}},
       {"/", "/data"}},
      {"a file system shown only through binds is reported once, by the first",
       {root, {"/dev/sdb1", "/srv/a", "xfs", "/a", "8:17"}, {"/dev/sdb1", "/srv/b", "xfs", "/b", "8:17"}},
       {"/", "/srv/a"}},
      {"two whole mounts of one file system both count, as before",
       {root, {"/dev/sdb1", "/srv/a", "xfs", "/", "8:17"}, {"/dev/sdb1", "/srv/b", "xfs", "/", "8:17"}},
       {"/", "/srv/a", "/srv/b"}},
      {"a whole mount of a type that is not reported does not count",
       {{"tank", "/tank", "zfs", "/", "0:61"}, {"overlay", "/merged", "overlay", "/", "0:70"},
        {"overlay", "/merged/x", "overlay", "/x", "0:70"}, {"tank", "/srv/t", "zfs", "/t", "0:61"}},
       {"/tank"}},
      {"the same sub-directory of different file systems",
       {{"/dev/sdb1", "/srv/b", "xfs", "/tmp", "8:17"}, {"/dev/sdc1", "/srv/c", "xfs", "/tmp", "8:33"}},
       {"/srv/b", "/srv/c"}},
      {"entries without a device number are all kept",
       {{"/dev/sdb1", "/srv/a", "xfs", "/a"}, {"/dev/sdb1", "/srv/b", "xfs", "/b"}},
       {"/srv/a", "/srv/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mounts(c.mounts);
    // A fresh collector per case, so no case sees state left by another.
    DiskCollector disk{metrics_, [this] { return mono_; }, [this] { return wall_; }, testing::disk_probe(metrics_)};
    EXPECT_EQ(resource_keys(disk.collect()), c.keys);
  }
  EXPECT_THAT(log_lines(), IsEmpty());
}

// disk_usage failing with ENOENT skips just that mount, logged at DEBUG with the mount point and
// the error text.
TEST_F(DiskCollectorTest, UnexaminableMountIsSkippedAtDebug) {
  mounts({{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/gone", "ext4"}, {"/dev/sdc1", "/srv", "ext4"}});
  ON_CALL(*metrics_, disk_usage("/gone"))
      .WillByDefault(Throw(std::system_error(ENOENT, std::generic_category(), "/gone")));
  EXPECT_THAT(resource_keys(disk_.collect()), ElementsAre("/", "/srv"));
  EXPECT_THAT(log_lines(), ElementsAre("DEBUG dorvane_agent.collectors.disk: disk_usage('/gone') skipped: "
                                       "'/gone': No such file or directory"));
}

// A runtime_error from disk_usage, or a failure listing the mounts, loses the whole tick: no
// samples at all and one warning.
TEST_F(DiskCollectorTest, OtherFailuresLoseTheTick) {
  mounts({{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/odd", "ext4"}});
  ON_CALL(*metrics_, disk_usage("/odd")).WillByDefault(Throw(std::runtime_error("statvfs overflow")));
  EXPECT_THAT(disk_.collect(), IsEmpty());
  ON_CALL(*metrics_, disk_partitions())
      .WillByDefault(Throw(std::system_error(EACCES, std::generic_category(), "/proc/self/mountinfo")));
  EXPECT_THAT(disk_.collect(), IsEmpty());
  EXPECT_THAT(log_lines(),
              ElementsAre("WARNING dorvane_agent.collectors.disk: disk collect failed: statvfs overflow",
                          "WARNING dorvane_agent.collectors.disk: disk collect failed: "
                          "/proc/self/mountinfo: Permission denied"));
}

// A host without I/O counters gives space figures only, even on the second tick, and logs nothing.
TEST_F(DiskCollectorTest, NoCountersMeansNoRatesAndNoLogLine) {
  mounts({{"/dev/sda1", "/", "ext4"}});
  ON_CALL(*metrics_, disk_io_counters()).WillByDefault(Return(std::nullopt));
  disk_.collect();
  mono_ += 1.0;
  const auto samples = disk_.collect();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_THAT(metric_keys(samples[0]), ElementsAre("total_bytes", "used_bytes", "available_bytes"));
  EXPECT_THAT(log_lines(), IsEmpty());
}

// The agent's tick (collect_async) runs each statvfs on the worker pool; for
// mounts that answer it gives exactly what the one-shot reading gives.
TEST_F(DiskCollectorTest, TheLoopTickGivesWhatTheOneShotReadingGives) {
  // Two collectors on one mock: disk_ collects synchronously, and loop_disk collects through
  // collect_async on a pool of two workers. Each keeps its own rate baselines, so both see the
  // same counter sequence.
  auto pool = std::make_shared<WorkerPool>(2);
  DiskCollector loop_disk{metrics_, [this] { return mono_; }, [this] { return wall_; }, testing::disk_probe(metrics_, pool)};
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"skipped types and devices",
       [&] {
         mounts({{"/dev/sda1", "/", "ext4"}, {"tmpfs", "/run", "tmpfs"}, {"", "/empty", "ext4"},
                 {"/dev/sdc1", "/spaced", "\txfs "}});
         counters({{"sda1", {1000, 2000}}});
       }},
      {"rates on the second tick", [&] { counters({{"sda1", {3000, 2600}}}); }},
      {"an unexaminable mount",
       [&] {
         mounts({{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/gone", "ext4"}});
         ON_CALL(*metrics_, disk_usage("/gone"))
             .WillByDefault(Throw(std::system_error(ENOENT, std::generic_category(), "/gone")));
       }},
      {"another failure loses the tick",
       [&] { ON_CALL(*metrics_, disk_usage("/gone")).WillByDefault(Throw(std::runtime_error("statvfs overflow"))); }},
  };
  // Cases run in order on shared state, so the mounts, counters and ON_CALLs set by one case stay
  // in place for the next.
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    arrange();
    // Only the lines logged by each call are compared: the one-shot's lines start after
    // lines_before, and the tick's start after the one-shot's.
    const std::size_t lines_before = log_lines().size();
    const auto one_shot = disk_.collect();
    const auto after_one_shot = log_lines();
    const std::vector<std::string> one_shot_lines(after_one_shot.begin() + lines_before, after_one_shot.end());
    const auto tick = testing::run_task(loop_disk.collect_async());
    const auto after_tick = log_lines();
    const std::vector<std::string> tick_lines(after_tick.begin() + after_one_shot.size(), after_tick.end());
    ASSERT_EQ(tick.size(), one_shot.size());
    // Samples match when their JSON texts match, which covers member order and reading kinds.
    for (std::size_t i = 0; i < tick.size(); ++i) EXPECT_EQ(to_json(tick[i].to_dict()), to_json(one_shot[i].to_dict()));
    EXPECT_EQ(tick_lines, one_shot_lines);
    // Two seconds between cases give the rates case a non-zero elapsed time.
    mono_ += 2.0;
  }
}

TEST_F(DiskCollectorTest, AMountThatDoesNotAnswerIsReportedOnceAndLeftOutUntilItAnswers) {
  auto pool = std::make_shared<WorkerPool>(4);
  // The last argument, 0.2, is how long a tick waits for a mount's statvfs before leaving that
  // mount out.
  DiskCollector disk{metrics_, [this] { return mono_; }, [this] { return wall_; }, testing::disk_probe(metrics_, pool), 0.2};
  mounts({{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/stuck", "xfs"}, {"/dev/sdc1", "/srv", "ext4"}});
  // The gate holds the worker inside /stuck's disk_usage until it is opened. The shared counter
  // lets the test see how many calls reached the worker.
  testing::Gate gate;
  auto stuck_calls = std::make_shared<std::atomic<int>>(0);
  ON_CALL(*metrics_, disk_usage("/stuck")).WillByDefault([gate, stuck_calls](const std::string&) {
    ++*stuck_calls;
    gate.wait();
    return DiskUsage{9000, 1000, 8000};
  });
  const std::string warning =
      "WARNING dorvane_agent.collectors.disk: mount '/stuck' ('xfs') did not answer within 0.2s; "
      "skipping it until it answers";
  // Tick 0 waits out the 0.2 s and warns. Ticks 1 and 2 skip /stuck with no new call and no new
  // warning, while the held worker stays busy.
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_THAT(resource_keys(testing::run_task(disk.collect_async())), ElementsAre("/", "/srv"));
  }
  EXPECT_EQ(*stuck_calls, 1);  // never a second call while the first is out
  EXPECT_THAT(log_lines(), ElementsAre(warning));
  EXPECT_EQ(pool->busy(), 1u);

  gate.open();
  // The held call must finish and free its worker before the next tick; otherwise /stuck would
  // still count as not answering.
  ASSERT_TRUE(testing::eventually([&] { return pool->busy() == 0; }));
  const auto samples = testing::run_task(disk.collect_async());
  EXPECT_THAT(resource_keys(samples), ElementsAre("/", "/stuck", "/srv"));
  EXPECT_EQ(metric(samples[1], "total_bytes"), MetricValue(9000));
  EXPECT_EQ(*stuck_calls, 2);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("INFO dorvane_agent.collectors.disk: mount '/stuck' ('xfs') answered "
                                              "again after "));
  // The answered-again line ends with a duration in seconds whose value depends on timing, so only
  // its two ends are checked.
  EXPECT_THAT(lines[1], ::testing::EndsWith("s"));
}

// The loop's tick stamps its samples once the last statvfs has answered:
// other collectors queue samples while it waits, and the queue must stay in
// the order of the samples' times.
TEST_F(DiskCollectorTest, TheLoopTickIsStampedWhenItsCallsHaveAnswered) {
  // The wall clock gives 1000 until /slow's statvfs has run and 2000 afterwards. Every sample
  // stamped 2000 shows the time is read once for the whole tick, after all calls have answered.
  auto pool = std::make_shared<WorkerPool>(2);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  DiskCollector disk{metrics_, [this] { return mono_; }, [answered] { return *answered ? 2000.0 : 1000.0; },
                     testing::disk_probe(metrics_, pool)};
  mounts({{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/slow", "xfs"}});
  ON_CALL(*metrics_, disk_usage("/slow")).WillByDefault([answered](const std::string&) {
    *answered = true;
    return DiskUsage{9000, 1000, 8000};
  });
  const auto samples = testing::run_task(disk.collect_async());
  ASSERT_THAT(resource_keys(samples), ElementsAre("/", "/slow"));
  for (const Sample& sample : samples) EXPECT_EQ(sample.collected_at(), 2000.0) << sample.resource_key();
}

// With one worker, the stuck call holds the only thread, so /srv cannot run and every tick is
// empty. Each of the two warnings is logged once across the three ticks, not once per tick.
TEST_F(DiskCollectorTest, WhenEveryWorkerIsHeldTheTickIsSkippedWithOneWarning) {
  auto pool = std::make_shared<WorkerPool>(1);
  DiskCollector disk{metrics_, [this] { return mono_; }, [this] { return wall_; }, testing::disk_probe(metrics_, pool), 0.1};
  mounts({{"/dev/sda1", "/stuck", "ext4"}, {"/dev/sdb1", "/srv", "ext4"}});
  testing::Gate gate;
  ON_CALL(*metrics_, disk_usage("/stuck")).WillByDefault([gate](const std::string&) {
    gate.wait();
    return DiskUsage{1, 1, 1};
  });
  for (int tick = 0; tick < 3; ++tick) EXPECT_THAT(testing::run_task(disk.collect_async()), IsEmpty()) << tick;
  EXPECT_THAT(log_lines(),
              ElementsAre("WARNING dorvane_agent.collectors.disk: mount '/stuck' ('ext4') did not answer within 0.1s; "
                          "skipping it until it answers",
                          "WARNING dorvane_agent.collectors.disk: disk collect skipped: all 1 worker threads are "
                          "held by calls that have not returned"));
  gate.open();
  ASSERT_TRUE(testing::eventually([&] { return pool->busy() == 0; }));
  // Once the worker is free, both mounts answer again.
  EXPECT_THAT(resource_keys(testing::run_task(disk.collect_async())), ElementsAre("/stuck", "/srv"));
}

// ---------------------------------------------------------------- network

TEST(LoopbackNames, OnlyLoAndLoDigits) {
  // Loopback is exactly lo followed by zero or more digits, matched case-sensitively.
  const std::pair<const char*, bool> cases[] = {
      {"lo", true},     {"lo0", true},   {"lo12", true}, {"loop0", false}, {"lo-x", false},
      {"lo0a", false},  {"eth0", false}, {"l", false},   {"", false},      {"LO", false},
  };
  for (const auto& [name, loopback] : cases) EXPECT_EQ(is_loopback(name), loopback) << name;
}

class NetworkCollectorTest : public LogCapture {
 protected:
  void interfaces(NetIoList list) { ON_CALL(*metrics_, net_io_counters()).WillByDefault(Return(std::move(list))); }

  std::shared_ptr<NiceMock<MockSystemMetrics>> metrics_ = std::make_shared<NiceMock<MockSystemMetrics>>();
  double mono_ = 50.0;
  double wall_ = 1700000000.0;
  // Declared after metrics_ and the clock fields it reads.
  NetworkCollector network_{metrics_, [this] { return mono_; }, [this] { return wall_; }};
};

TEST_F(NetworkCollectorTest, EveryInterfaceButLoopback) {
  const NetIoCounters zero{};
  // Only lo and lo0 are loopback; the other interfaces keep their listed order.
  interfaces({{"lo", zero}, {"eth0", zero}, {"lo0", zero}, {"loop0", zero}, {"lo-x", zero}, {"docker0", zero}});
  EXPECT_EQ(network_.name(), "network");
  const auto samples = network_.collect();
  EXPECT_THAT(resource_keys(samples), ElementsAre("eth0", "loop0", "lo-x", "docker0"));
  for (const Sample& sample : samples) {
    EXPECT_EQ(sample.collector(), "network");
    EXPECT_EQ(sample.collected_at(), wall_);
    EXPECT_THAT(sample.meta(), IsEmpty());
  }
}

TEST_F(NetworkCollectorTest, ErrorCountsAlwaysRatesFromTheSecondTick) {
  // bytes_sent, bytes_recv, packets_sent, packets_recv, errin, errout
  interfaces({{"eth0", {1000, 5000, 10, 50, 3, 4}}});
  // The first tick carries only the two error counts, as integers, because rates need a baseline.
  auto first = network_.collect();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0].metrics(),
              ElementsAre(std::pair{"errors_in", MetricValue(3)}, std::pair{"errors_out", MetricValue(4)}));

  // Four seconds later: received (9000 - 5000) / 4 = 1000.0, sent (3000 - 1000) / 4 = 500.0, and
  // packets 40 / 4 = 10.0 and 20 / 4 = 5.0. Error counts stay absolute totals, not rates.
  mono_ += 4.0;
  interfaces({{"eth0", {3000, 9000, 30, 90, 5, 4}}});
  auto second = network_.collect();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_THAT(second[0].metrics(),
              ElementsAre(std::pair{"errors_in", MetricValue(5)}, std::pair{"errors_out", MetricValue(4)},
                          std::pair{"bytes_recv_per_sec", MetricValue(1000.0)},
                          std::pair{"bytes_sent_per_sec", MetricValue(500.0)},
                          std::pair{"packets_recv_per_sec", MetricValue(10.0)},
                          std::pair{"packets_sent_per_sec", MetricValue(5.0)}));

  // An interface reset: counters went down, rates are 0.0 for that tick.
  mono_ += 2.0;
  // Every counter fell, so each rate is 0.0 for this tick rather than negative.
  interfaces({{"eth0", {100, 200, 1, 2, 0, 0}}});
  auto reset = network_.collect();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(metric(reset[0], "bytes_recv_per_sec"), MetricValue(0.0));
  EXPECT_EQ(metric(reset[0], "packets_sent_per_sec"), MetricValue(0.0));
  EXPECT_THAT(log_lines(), IsEmpty());
}

// No interface list gives no samples and no log line; a parse failure gives no samples and one
// warning.
TEST_F(NetworkCollectorTest, NothingListedAndFailures) {
  ON_CALL(*metrics_, net_io_counters()).WillByDefault(Return(std::nullopt));
  EXPECT_THAT(network_.collect(), IsEmpty());
  EXPECT_THAT(log_lines(), IsEmpty());

  ON_CALL(*metrics_, net_io_counters()).WillByDefault(Throw(PlatformError("/proc/net/dev: unexpected header")));
  EXPECT_THAT(network_.collect(), IsEmpty());
  EXPECT_THAT(log_lines(), ElementsAre("WARNING dorvane_agent.collectors.network: network collect failed: "
                                       "/proc/net/dev: unexpected header"));
}

// ---------------------------------------------------------------- on fixture trees


class CollectorsOnTrees : public LogCapture {};

TEST_F(CollectorsOnTrees, DiskOnTheOddTree) {
  // The odd fixture lists mount points containing a space, a tab and a backslash, and they come
  // out as those literal characters. /mnt/stacked is listed but never created, so its statvfs
  // fails with ENOENT and it is skipped at DEBUG.
  FixtureTree tree("odd");
  for (const char* dir : {"boot/efi", "mnt/data disk", "srv/a", "srv/b", "tank", "mnt/tab\tback\\slash"}) {
    tree.make_dir(dir);  // /mnt/stacked stays missing
  }
  double mono = 10.0;
  const auto host = std::make_shared<ProcfsSystemMetrics>(tree.root());
  // ProcfsSystemMetrics reads the tree's proc files and examines mount points under the tree root,
  // as the path in the DEBUG line shows.
  DiskCollector disk(host, [&] { return mono; }, [] { return 1700000000.0; }, testing::disk_probe(host));
  const auto first = disk.collect();
  // /srv/a and /srv/b are bind mounts of two sub-directories of sdb1: the
  // file system is reported once, through the first.
  EXPECT_THAT(resource_keys(first),
              ElementsAre("/", "/boot/efi", "/mnt/data disk", "/srv/a", "/tank", "/mnt/tab\tback\\slash"));
  EXPECT_THAT(log_lines(), ElementsAre("DEBUG dorvane_agent.collectors.disk: disk_usage('/mnt/stacked') skipped: '" +
                                       (tree.root() / "mnt/stacked").string() + "': No such file or directory"));
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(meta_text(first[2], "device"), "/dev/mapper/vg-data");
  // This is a real statvfs of a tree directory, so only a positive total can be checked.
  EXPECT_GT(metric(first[0], "total_bytes").as_int(), 0);

  // nvme0n1p2 read 1024 more sectors in 2 s; sdb1 wrote 8 more sectors.
  tree.write("proc/diskstats",
             " 259 2 nvme0n1p2 900 10 8024 45 1900 20 15000 70 0 90 115 5 0 40 1 7 9\n"
             "   8 17 sdb1 290 2320 95 768\n");
  // After 2 s, nvme0n1p2's 1024 more sectors read at 512 bytes each give 1024 * 512 / 2 = 262144.0
  // bytes per second, and sdb1's 8 more written sectors give 2048.0.
  mono += 2.0;
  const auto second = disk.collect();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(metric(second[0], "read_bytes_per_sec"), MetricValue(1024 * 512 / 2.0));
  EXPECT_EQ(metric(second[0], "write_bytes_per_sec"), MetricValue(0.0));
  EXPECT_EQ(metric(second[3], "write_bytes_per_sec"), MetricValue(8 * 512 / 2.0));
  EXPECT_EQ(second[2].metric("read_bytes_per_sec"), nullptr);  // device-mapper path
  EXPECT_EQ(second[4].metric("read_bytes_per_sec"), nullptr);  // zfs pool, no disk of that name
}

// The mount table of a service run with PrivateTmp and ProtectHome=read-only:
// /tmp, /var/tmp, /home and /root are binds of sub-directories of the root
// file system and add no disks; /srv/data, a bind of a file system mounted
// nowhere else, is still reported.
TEST_F(CollectorsOnTrees, TheServiceSandboxAddsNoDisks) {
  // Every mount point exists in the tree, so no mount is skipped for ENOENT and the log stays
  // empty.
  FixtureTree tree("sandbox");
  for (const char* dir : {"boot/efi", "srv/data", "data", "tmp", "var/tmp", "home", "root", "run/user"}) {
    tree.make_dir(dir);  // every mount point can be examined, listed or not
  }
  const auto metrics = std::make_shared<ProcfsSystemMetrics>(tree.root());
  const auto disks = disk_collector(metrics).collect();
  EXPECT_THAT(resource_keys(disks), ElementsAre("/", "/boot/efi", "/srv/data", "/data"));
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(meta_text(disks[2], "device"), "/dev/sdb1");

  // A /tmp of its own, covered by PrivateTmp's bind of one of its
  // sub-directories: the hidden mount is not listed, the bind stands for it.
  tree.write("proc/self/mountinfo",
             "24 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
             "40 24 8:49 / /tmp rw,relatime shared:9 - xfs /dev/sdd1 rw\n"
             "41 40 8:49 /systemd-private-6a1c2e0b-dorvane-agent.service-kHq3Lm/tmp /tmp rw,relatime - xfs /dev/sdd1 rw\n"
             "42 24 259:2 /home /home ro,relatime - ext4 /dev/nvme0n1p2 rw\n");
  // Mount 41 binds a sub-directory of sdd1 onto /tmp, over mount 40, a whole mount of sdd1. /tmp
  // is reported once with sdd1 as its device, and /home, a bind of a root file system
  // sub-directory, is dropped.
  const auto own_tmp = disk_collector(metrics).collect();
  EXPECT_THAT(resource_keys(own_tmp), ElementsAre("/", "/tmp"));
  ASSERT_EQ(own_tmp.size(), 2u);
  EXPECT_EQ(meta_text(own_tmp[1], "device"), "/dev/sdd1");
  EXPECT_THAT(log_lines(), IsEmpty());
}

// The first listing gives four interfaces that are not loopback. The rewritten file lists only
// eth0, whose counters fell, and enp3s0, so only those two are sampled, with rates over the 0.5 s
// step.
TEST_F(CollectorsOnTrees, NetworkOnTheOddTree) {
  FixtureTree tree("odd");
  double mono = 10.0;
  NetworkCollector network(std::make_shared<ProcfsSystemMetrics>(tree.root()), [&] { return mono; },
                           [] { return 1700000000.0; });
  EXPECT_THAT(resource_keys(network.collect()), ElementsAre("loop0", "lo-x", "eth0", "enp3s0"));

  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  // enp3s0 has no space between the colon and its first counter and is still read.
  tree.write("proc/net/dev", header +
                                 "  eth0: 100 1 0 0 0 0 0 0 50 1 0 0 0 0 0 0\n"  // reset
                                 "enp3s0:7500 75 0 0 0 0 0 0 9000 90 0 0 0 0 0 0\n");
  mono += 0.5;
  const auto samples = network.collect();
  EXPECT_THAT(resource_keys(samples), ElementsAre("eth0", "enp3s0"));
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(metric(samples[0], "bytes_recv_per_sec"), MetricValue(0.0));
  EXPECT_EQ(metric(samples[1], "bytes_recv_per_sec"), MetricValue(1000.0));
  EXPECT_EQ(metric(samples[1], "bytes_sent_per_sec"), MetricValue(2000.0));
  EXPECT_EQ(metric(samples[1], "packets_recv_per_sec"), MetricValue(10.0));
  EXPECT_THAT(log_lines(), IsEmpty());
}

// Uptime is 1700000100 - 1700000000 = 100, the boot time 1700000000 formats as
// 2023-11-14T22:13:20Z, and the distribution text keeps its inner quote marks.
TEST_F(CollectorsOnTrees, CpuAndOsOnTheOddTree) {
  const fs::path root = FIXTURES / "odd";
  CpuCollector cpu(std::make_shared<ProcfsSystemMetrics>(root), [] { return 1700000100.0; });
  const auto cpu_samples = cpu.collect();
  ASSERT_EQ(cpu_samples.size(), 1u);
  EXPECT_THAT(cpu_samples[0].metrics(), ElementsAre(std::pair{"utilization_pct", MetricValue(0.0)},
                                                    std::pair{"load_1", MetricValue(0.5)},
                                                    std::pair{"load_5", MetricValue(1.25)},
                                                    std::pair{"load_15", MetricValue(2.0)},
                                                    std::pair{"freq_mhz", MetricValue(2100.0)}));

  OsCollector os(std::make_shared<ProcfsSystemMetrics>(root), std::make_shared<LinuxHostIdentity>(root),
                 [] { return 1700000100.0; });
  const auto os_samples = os.collect();
  ASSERT_EQ(os_samples.size(), 1u);
  EXPECT_EQ(meta_text(os_samples[0], "distribution"), "Odd \"Quoted\" Linux");
  EXPECT_EQ(meta_text(os_samples[0], "boot_time"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(metric(os_samples[0], "uptime_sec"), MetricValue(100.0));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(CollectorsOnTrees, ABootTimeBeyondTheCalendarCostsTheOsTick) {
  FixtureTree tree("odd");
  // btime is the largest unsigned 64-bit value. As a double, 1.8446744073709552e19, it is past
  // iso_utc's range, and the resulting out_of_range is reported as the os collector's failure.
  tree.write("proc/stat", "cpu  100 20 30 400 50 6 7 8\nbtime 18446744073709551615\n");
  OsCollector os(std::make_shared<ProcfsSystemMetrics>(tree.root()), std::make_shared<LinuxHostIdentity>(tree.root()),
                 [] { return 1700000100.0; });
  EXPECT_THAT(os.collect(), IsEmpty());
  EXPECT_THAT(log_lines(), ElementsAre("WARNING dorvane_agent.collectors.os_info: os collect failed: "
                                       "timestamp out of range: 1.8446744073709552e+19"));
}

// The host's own names on a tree whose files carry bytes that are not UTF-8.
class Latin1Identity : public LinuxHostIdentity {
 public:
  using LinuxHostIdentity::LinuxHostIdentity;
  // uname answers with bytes that are not valid UTF-8 in the host name and in the kernel release.
  UnameInfo uname() override { return {"n\xf6" "de-7", "6.1.0-\xff", "x86_64"}; }
};

// Each byte that is not valid UTF-8 in a mount point, device, interface name, host name or
// os-release value becomes U+FFFD in the sample. statfs is still called on the real path, and
// every sample must survive a JSON round trip.
TEST_F(CollectorsOnTrees, HostTextsAreRepairedToUtf8AndEverySampleHasAJsonForm) {
  FixtureTree tree("odd");
  // The directory name carries a byte that is not valid UTF-8, matching the mount table written
  // below.
  tree.make_dir("mnt/caf\xe9");
  tree.write("proc/self/mountinfo",
             "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
             "40 22 8:1 / /mnt/caf\xe9 rw - ext4 /dev/disk/by-label/m\xfcsli rw\n");
  tree.write("proc/net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
             "carrier compressed\n"
             "eth\xfe" "0: 100 1 0 0 0 0 0 0 50 1 0 0 0 0 0 0\n"
             "  eth1: 100 1 0 0 0 0 0 0 50 1 0 0 0 0 0 0\n");
  tree.write("etc/os-release", "NAME=\"D\xe9" "bian\"\nPRETTY_NAME=\"D\xe9" "bian GNU/Linux 12\"\n");
  const auto metrics = std::make_shared<ProcfsSystemMetrics>(tree.root());
  const std::string R = "\xef\xbf\xbd";  // U+FFFD

  const auto disks = disk_collector(metrics).collect();
  EXPECT_THAT(resource_keys(disks), ElementsAre("/", "/mnt/caf" + R));
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(meta_text(disks[1], "mountpoint"), "/mnt/caf" + R);
  EXPECT_EQ(meta_text(disks[1], "device"), "/dev/disk/by-label/m" + R + "sli");
  EXPECT_GT(metric(disks[1], "total_bytes").as_int(), 0);  // statfs was asked about the real path

  const auto interfaces = NetworkCollector(metrics).collect();
  EXPECT_THAT(resource_keys(interfaces), ElementsAre("eth" + R + "0", "eth1"));

  // The os collector gets Latin1Identity, so its uname texts go through the same repair.
  const auto os = OsCollector(metrics, std::make_shared<Latin1Identity>(tree.root())).collect();
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(os[0].resource_key(), "n" + R + "de-7");
  EXPECT_EQ(meta_text(os[0], "hostname"), "n" + R + "de-7");
  EXPECT_EQ(meta_text(os[0], "kernel"), "6.1.0-" + R);
  EXPECT_EQ(meta_text(os[0], "distribution"), "D" + R + "bian GNU/Linux 12");

  for (const auto* batch : {&disks, &interfaces, &os}) {
    for (const Sample& sample : *batch) {
      const Value dict = sample.to_dict();
      EXPECT_EQ(parse_json(to_json(dict, JsonStyle::Spaced)), dict) << sample.resource_key();
    }
  }
  EXPECT_THAT(log_lines(), IsEmpty());
}

// cpu, memory, os and network each hit a damaged file and lose their tick, with one warning naming
// the file and the fault. disk reads what it can and logs nothing.
TEST_F(CollectorsOnTrees, DamagedFilesCostTheTickNotTheProcess) {
  const fs::path root = FIXTURES / "garbled";
  const auto metrics = std::make_shared<ProcfsSystemMetrics>(root);
  EXPECT_THAT(CpuCollector(metrics).collect(), IsEmpty());
  EXPECT_THAT(MemoryCollector(metrics).collect(), IsEmpty());
  EXPECT_THAT(OsCollector(metrics, std::make_shared<LinuxHostIdentity>(root)).collect(), IsEmpty());
  EXPECT_THAT(NetworkCollector(metrics).collect(), IsEmpty());
  // The truncated mount table still lists its complete first line.
  EXPECT_THAT(resource_keys(disk_collector(metrics).collect()), ElementsAre("/"));

  // Warnings carry the full path under the fixture root, in the order the collectors ran.
  const std::string file = root.string() + "/proc/";
  EXPECT_THAT(log_lines(),
              ElementsAre("WARNING dorvane_agent.collectors.cpu: cpu collect failed: " + file +
                              "stat: aggregate cpu line has too few fields",
                          "WARNING dorvane_agent.collectors.memory: memory collect failed: " + file +
                              "meminfo: no MemFree line",
                          "WARNING dorvane_agent.collectors.os_info: os collect failed: " + file + "stat: no btime line",
                          "WARNING dorvane_agent.collectors.network: network collect failed: " + file +
                              "net/dev: unexpected header"));
}

// ---------------------------------------------------------------- enabled_collectors

std::vector<std::string> names_of(const std::vector<std::unique_ptr<Collector>>& collectors) {
  std::vector<std::string> names;
  for (const auto& collector : collectors) names.push_back(collector->name());
  return names;
}

// Whatever flags are set, collectors come out as cpu, memory, os, disk, network, gpu, and the
// process flag builds none.
TEST(EnabledCollectors, FixedOrderOfTheEnabledKinds) {
  struct Case {
    const char* name;
    Collectors flags;
    std::vector<std::string> expected;
  };
  // The parameters follow the field order of Collectors, so each case reads positionally: gpu,
  // cpu, memory, network, disk, os, process.
  const auto flags = [](bool gpu, bool cpu, bool memory, bool network, bool disk, bool os, bool process) {
    return Collectors{gpu, cpu, memory, network, disk, os, process};
  };
  const Case cases[] = {
      {"defaults", Collectors{}, {"cpu", "memory", "os", "disk", "network", "gpu"}},
      {"only process", flags(false, false, false, false, false, false, true), {}},
      {"network and cpu", flags(false, true, false, true, false, false, false), {"cpu", "network"}},
      {"disk, os and gpu", flags(true, false, false, false, true, true, false), {"os", "disk", "gpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.collectors = c.flags;
    EXPECT_EQ(names_of(enabled_collectors(config, production_collaborators(testing::unused_executor()))), c.expected);
  }
}

// Each call builds new objects, so two callers never share a collector instance.
TEST(EnabledCollectors, EachCallBuildsFreshInstances) {
  const Collaborators collaborators = production_collaborators(testing::unused_executor());
  const auto first = enabled_collectors(Config{}, collaborators);
  const auto second = enabled_collectors(Config{}, collaborators);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i].get(), second[i].get());
}

// ---------------------------------------------------------------- this host

TEST(CollectorsLive, OneRoundOnThisHost) {
  std::ostringstream log;
  configure_logging(WARNING, &log);
  Config config;
  config.collectors.gpu = false;  // this host need not have a GPU; gpu_test covers that collector
  const auto collectors = enabled_collectors(config, production_collaborators(testing::unused_executor()));
  ASSERT_EQ(names_of(collectors), (std::vector<std::string>{"cpu", "memory", "os", "disk", "network"}));

  std::map<std::string, std::vector<Sample>> first;
  for (const auto& collector : collectors) first[collector->name()] = collector->collect();
  ::usleep(200 * 1000);
  std::map<std::string, std::vector<Sample>> second;
  for (const auto& collector : collectors) second[collector->name()] = collector->collect();
  configure_logging(INFO, nullptr);
  EXPECT_EQ(log.str(), "");

  for (const auto& [name, samples] : second) {
    ASSERT_FALSE(samples.empty()) << name;
    for (const Sample& sample : samples) {
      EXPECT_EQ(sample.collector(), name);
      EXPECT_EQ(sample.collected_at(), samples[0].collected_at()) << "one time for the whole tick";
      for (const auto& [key, value] : sample.metrics()) {
        const bool real = key.ends_with("_pct") || key.ends_with("_per_sec") || key.ends_with("_mhz") ||
                          key.starts_with("load_") || key == "uptime_sec";
        EXPECT_EQ(value.is_real(), real) << name << " " << key;
        EXPECT_EQ(value.is_int(), !real) << name << " " << key;
      }
    }
  }
  const Sample& cpu = second["cpu"].at(0);
  EXPECT_THAT(metric_keys(cpu), ::testing::IsSupersetOf({"utilization_pct", "load_1", "load_5", "load_15"}));
  // Seven keys, as in MemorySample.
  EXPECT_EQ(metric_keys(second["memory"].at(0)).size(), 7u);
  const Sample& os = second["os"].at(0);
  EXPECT_EQ(os.resource_key(), meta_text(os, "hostname"));
  // The os meta holds hostname, kernel, distribution, architecture and boot time.
  EXPECT_EQ(os.meta().size(), 5u);
  EXPECT_GT(metric(os, "uptime_sec").as_real(), 0.0);
  // The root file system of this host, with rates from the second tick on.
  EXPECT_THAT(resource_keys(second["disk"]), ::testing::Contains("/"));
  for (const Sample& sample : second["network"]) {
    EXPECT_FALSE(is_loopback(sample.resource_key()));
    EXPECT_EQ(metric_keys(sample).size(), 6u) << sample.resource_key();
  }
  // On the first round an interface has only its two error counts; the second round adds four
  // rates, six keys in all.
  for (const Sample& sample : first["network"]) EXPECT_EQ(metric_keys(sample).size(), 2u);
}

// What `show-inventory` of the real agent lists as disks ("<mount point>
// (<type>)"), run in a private mount namespace after `setup` ran there. The
// script's $0 is the agent, $1 the configuration, $2 `scratch`. The agent is
// opened before the setup and started through that descriptor: a build tree
// under /tmp is hidden once the setup binds another directory over /tmp.
struct NamespaceRun {
  int status = -1;
  // Disk lines from the Disks section, each as the mount point followed by its type in
  // parentheses.
  std::vector<std::string> disks;
  std::string out;
  std::string err;
};

NamespaceRun inventory_in_namespace(const std::string& setup, const std::string& config, const fs::path& scratch) {
  testing::TempDir capture;
  // set -e stops the script at the first failing setup command. exec 3< opens the agent binary,
  // passed as $0, on descriptor 3 before any bind can hide it.
  const std::string script =
      "set -e\nexec 3<\"$0\"\n" + setup + "exec /proc/self/fd/3 show-inventory --config \"$1\"\n";
  // unshare -m gives the shell a private mount namespace, so the binds never reach the host. Every
  // argument is shell-quoted, and stdout and stderr go to files in a temporary directory.
  const std::string command = "unshare -m /bin/sh -c " + testing::shell_quote(script) + " " +
                              testing::shell_quote(DORVANE_AGENT_BINARY) + " " + testing::shell_quote(config) + " " +
                              testing::shell_quote(scratch.string()) + " </dev/null >" + capture.file("out") +
                              " 2>" + capture.file("err");
  NamespaceRun run;
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, decoded here; a shell that did not exit normally gives -1.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = testing::read_file(capture.file("out"));
  run.err = testing::read_file(capture.file("err"));
  // Parsing starts at the Disks header. If the header is missing, taking the smaller of find and
  // size makes the substring empty, and no disks are found.
  std::istringstream lines(run.out.substr(std::min(run.out.find("\nDisks ("), run.out.size())));
  const std::regex disk_line(R"(  - (.*) \((.*)\): .*)");
  // Lines are read until the Network section begins, and only lines shaped like a disk entry are
  // kept.
  for (std::string line; std::getline(lines, line) && !line.starts_with("Network (");) {
    std::smatch m;
    if (std::regex_match(line, m, disk_line)) run.disks.push_back(m[1].str() + " (" + m[2].str() + ")");
  }
  return run;
}

// Under systemd the unit's PrivateTmp binds a sub-directory of the host's
// /tmp (and of /var/tmp) over /tmp (and /var/tmp), and ProtectHome=read-only
// binds /home and /root onto themselves read-only. The agent run as the
// service must list the disks it lists without them. The mounts are made
// only inside a private mount namespace; the private /tmp directories are
// this test's own.
TEST(DiskCollectorInTheServiceSandbox, ListsTheSameDisksAsWithout) {
  // Mounting needs root and unshare; without them the test is skipped rather than failed.
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  }
  testing::TempDir dir;
  // Only the disk collector is on, and commands are off.
  const std::string config_text =
      "agent: {id: a}\nauthentication: {api_key: k}\nserver: {url: 'https://host'}\ncommands: {enabled: false}\n"
      "collectors: {gpu: false, cpu: false, memory: false, network: false, os: false, disk: true}\n";
  const std::string private_dir = "systemd-private-5f0e2c7d9a4b4c1e8d3f6a2b1c0d9e8f-dorvane-agent.service-";
  // After the binds the private /tmp is /tmp: the configuration waits there.
  dir.write(private_dir + "Hq3bLm/tmp/agent.yaml", config_text);
  dir.write(private_dir + "Pz8wXa/tmp/.keep", "");
  // The setup binds one private directory over /var/tmp and another over /tmp. It binds /home and
  // /root onto themselves and remounts them read-only when they exist. It then saves the
  // namespace's mount table into the new /tmp, which is a directory of this test's temp dir.
  const std::string sandbox =
      "p=\"$2/" + private_dir + "\"\n"
      "mount --bind \"${p}Pz8wXa/tmp\" /var/tmp\n"
      "mount --bind \"${p}Hq3bLm/tmp\" /tmp\n"
      "for home in /home /root; do\n"
      "  if [ -d \"$home\" ]; then mount --bind \"$home\" \"$home\"; mount -o remount,bind,ro \"$home\"; fi\n"
      "done\n"
      "cat /proc/self/mountinfo >/tmp/mountinfo\n";

  // The plain run has no setup and reads its config straight from the temp dir. It must list some
  // disks for the comparison to mean anything.
  const NamespaceRun plain = inventory_in_namespace("", dir.write("agent.yaml", config_text), dir.path());
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  ASSERT_FALSE(plain.disks.empty()) << plain.out;
  const NamespaceRun sandboxed = inventory_in_namespace(sandbox, "/tmp/agent.yaml", dir.path());
  ASSERT_EQ(sandboxed.status, 0) << sandboxed.out << sandboxed.err;

  // The namespace held what the sandbox makes: binds of sub-directories of a
  // file system that the agent reports, over the four directories.
  const auto mounts = parse_mountinfo(testing::read_file(dir.file(private_dir + "Hq3bLm/tmp/mountinfo")));
  std::set<std::string> reported_devices;
  // Device numbers of the host's mounts that the plain run listed, matched by mount point and
  // type.
  for (const MountEntry& outside : parse_mountinfo(testing::read_file("/proc/self/mountinfo"))) {
    for (const std::string& disk : plain.disks) {
      if (disk == outside.mountpoint + " (" + outside.fstype + ")") reported_devices.insert(outside.device_number);
    }
  }
  std::vector<std::string> shadowing;
  for (const MountEntry& mount : mounts) {
    const bool sandbox_point = mount.mountpoint == "/tmp" || mount.mountpoint == "/var/tmp" ||
                               mount.mountpoint == "/home" || mount.mountpoint == "/root";
    // A sandbox mount point that binds a sub-directory of a reported file system is one that could
    // show up as an extra disk.
    if (sandbox_point && mount.root != "/" && reported_devices.contains(mount.device_number)) {
      shadowing.push_back(mount.mountpoint);
    }
  }
  // Without such a bind the comparison proves nothing, so the test is skipped.
  if (shadowing.empty()) {
    GTEST_SKIP() << "/tmp, /var/tmp, /home and /root of this host are on file systems the disk collector does "
                    "not report, so binds of them cannot show as disks";
  }
  // The sandboxed run must list exactly the disks of the plain run, in the same order.
  EXPECT_EQ(sandboxed.disks, plain.disks) << "binds in the namespace: " << ::testing::PrintToString(shadowing);
}

}  // namespace
}  // namespace dorvane
