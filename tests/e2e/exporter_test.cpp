// The /metrics endpoint of a real `run` on the fake GPU library, scraped by
// a real Prometheus (support/prometheus_server.h) and read back through its
// query API: what it stores equals what the backend received, a hung GPU
// leaves the scrape while scrapes still answer, TLS and basic auth hold, and
// every panel of the packaged dashboard finds data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <crypt.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "agent_process.h"
#include "backend_thread.h"
#include "devbackend/backend.h"
#include "export/metric_names.h"
#include "fake_nvml_fixture.h"
#include "prometheus_server.h"
#include "test_pki.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::AgentProcess;
using testing::PrometheusServer;
using testing::QueryResult;
using testing::ScrapeTarget;

constexpr const char* API_KEY = "dorvane_test_EXPORTERKEY";
constexpr const char* GPU0 = "GPU-0a1b";

// A loopback port nothing listens on right now.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) throw std::runtime_error("no salt");
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("no bcrypt");
  return hash;
}

// A PromQL string literal.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool one_value(const QueryResult& result, double value) { return result.size() == 1 && result[0].value == value; }

class ExporterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrometheusServer::available()) GTEST_SKIP() << PrometheusServer::unavailable();
    devbackend::BackendOptions options;
    options.port = 0;
    options.api_key = API_KEY;
    options.heartbeat_interval_sec = 1;
    options.on_frame = [this](const Value& frame) {
      if (frame.find("type")->as_str() != "metrics") return;
      const std::lock_guard lock(mutex_);
      for (const Value& sample : frame.find("samples")->as_list()) samples_.push_back(sample);
    };
    backend_ = std::make_unique<testing::BackendThread>(options);
  }

  void TearDown() override {
    agent_.reset();
    backend_.reset();
  }

  // `run` with every collector on, the GPUs of `nvml_script`, and `exporter`
  // as the body of its exporter section.
  AgentProcess& start_agent(const std::string& exporter, const std::string& nvml_script = TWO_GPUS) {
    const std::string script = dir_.write("nvml-script", nvml_script);
    const std::string config = dir_.write(
        "agent.yaml", "agent: {id: exporter-e2e}\n"
                      "authentication: {api_key: " + std::string(API_KEY) + "}\n"
                      "server: {url: 'ws://127.0.0.1:" + std::to_string(backend_->port()) + "'}\n"
                      "intervals: {gpu: 0.5, cpu: 0.5, memory: 0.5, network: 0.5, disk: 1, os: 1}\n"
                      "buffer: {path: '" + dir_.file("state/buffer.sqlite") + "'}\n"
                      "commands: {enabled: false}\n"
                      "exporter: {" + exporter + "}\n");
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"/usr/bin/env", "-i",
                                 "LD_LIBRARY_PATH=" + std::filesystem::path(DORVANE_FAKE_NVML_PATH).parent_path().string(),
                                 "DORVANE_FAKE_NVML_SCRIPT=" + script, "PATH=/usr/bin:/bin", DORVANE_AGENT_BINARY, "run",
                                 "--config", config},
        dir_.file("agent.log"));
    return *agent_;
  }

  // The newest sample the backend received of one resource.
  std::optional<Value> latest(const std::string& collector, const std::string& resource_key) {
    const std::lock_guard lock(mutex_);
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
      if (it->find("collector")->as_str() == collector && it->find("resource_key")->as_str() == resource_key) {
        return *it;
      }
    }
    return std::nullopt;
  }
  std::vector<Value> samples() {
    const std::lock_guard lock(mutex_);
    return samples_;
  }

  // Waits until Prometheus scraped the agent's endpoint with success.
  void expect_up(const PrometheusServer& prometheus, const std::string& job = "agent") {
    const QueryResult up = prometheus.wait_for("up{job=" + quoted(job) + "}",
                                               [](const QueryResult& r) { return one_value(r, 1); });
    ASSERT_TRUE(one_value(up, 1)) << testing::describe(up) << prometheus.scrape_report() << agent_->output();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::BackendThread> backend_;
  std::mutex mutex_;
  std::vector<Value> samples_;
  std::unique_ptr<AgentProcess> agent_;
};

// Every GPU reading, the host's memory and each disk's size, as Prometheus
// stored them, equal what the same agent sent the backend, in base units.
TEST_F(ExporterEndToEnd, PrometheusStoresWhatTheBackendReceived) {
  const std::string address = fmt::format("127.0.0.1:{}", free_port());
  AgentProcess& agent = start_agent("listen: '" + address + "'");
  PrometheusServer prometheus({.targets = {{.address = address, .job = "agent"}}});
  expect_up(prometheus);
  EXPECT_THAT(agent.output(), HasSubstr("INFO dorvane_agent.runtime: serving Prometheus scrapes at http://" +
                                        address + "/metrics\n"));

  // A series as Prometheus has it now, compared with the value of the newest sample.
  const auto expect_stored = [&](const std::string& collector, const std::string& key, const Value& reading,
                                 const std::string& selector) {
    const MetricName* name = find_metric_name(collector, key);
    ASSERT_NE(name, nullptr) << collector << " " << key;
    if (reading.is_null()) return;
    const double raw = reading.kind() == Value::Kind::Bool ? (reading.as_bool() ? 1.0 : 0.0)
                       : reading.kind() == Value::Kind::Int ? static_cast<double>(reading.as_int())
                                                              : reading.as_real();
    const double expected = raw * name->multiplier / name->divisor;
    const std::string promql = std::string(name->name) + selector;
    const QueryResult stored = prometheus.wait_for(
        promql, [&](const QueryResult& r) { return r.size() == 1 && std::abs(r[0].value - expected) <= 1e-9 * std::abs(expected); });
    ASSERT_EQ(stored.size(), 1u) << promql << "\n" << testing::describe(stored);
    EXPECT_NEAR(stored[0].value, expected, 1e-9 * std::abs(expected)) << promql;
  };

  const std::optional<Value> gpu = latest("gpu", GPU0);
  ASSERT_TRUE(gpu) << agent.output();
  std::size_t compared = 0;
  for (const auto& [key, reading] : gpu->find("metrics")->as_map()) {
    expect_stored("gpu", key.as_str(), reading, "{uuid=" + quoted(GPU0) + "}");
    ++compared;
  }
  EXPECT_GE(compared, 30u);
  const QueryResult info = prometheus.query("dorvane_gpu_info{uuid=" + quoted(GPU0) + "}");
  ASSERT_EQ(info.size(), 1u) << testing::describe(info);
  EXPECT_EQ(info[0].labels.at("gpu"), "0");
  EXPECT_EQ(info[0].labels.at("name"), "NVIDIA A100-SXM4-80GB");
  EXPECT_EQ(info[0].labels.at("driver_version"), "550.54.15");
  EXPECT_EQ(info[0].labels.at("cuda_version"), "12.4");

  const std::optional<Value> memory = latest("memory", "memory");
  ASSERT_TRUE(memory);
  expect_stored("memory", "total_bytes", *memory->find("metrics")->find("total_bytes"), "");
  std::size_t disks = 0;
  for (const Value& sample : samples()) {
    if (sample.find("collector")->as_str() != "disk" || disks > 0) continue;
    const std::string mountpoint = sample.find("meta")->find("mountpoint")->as_str();
    expect_stored("disk", "total_bytes", *sample.find("metrics")->find("total_bytes"),
                  "{mountpoint=" + quoted(mountpoint) + "}");
    ++disks;
  }
  EXPECT_EQ(disks, 1u);

  agent.signal(SIGTERM);
  EXPECT_TRUE(testing::eventually([&] { return agent.exited(); }, 15.0));
  EXPECT_EQ(agent.status(), 0) << agent.output();
}

// A GPU whose NVML calls stop returning: its series leave and the gpu
// collector is down, while every scrape still answers quickly and the other
// collectors stay up; once NVML answers again, so does the collector.
TEST_F(ExporterEndToEnd, AHungGpuLeavesTheScrapeWhileScrapesStillAnswer) {
  const std::string flag = dir_.file("nvml-hangs");
  const std::string address = fmt::format("127.0.0.1:{}", free_port());
  AgentProcess& agent =
      start_agent("listen: '" + address + "'", TWO_GPUS + "hang nvmlDeviceGetTemperature " + flag + "\n");
  PrometheusServer prometheus({.targets = {{.address = address, .job = "agent"}}});
  expect_up(prometheus);
  const std::string gpu_up = R"(dorvane_agent_collector_up{collector="gpu"})";
  ASSERT_TRUE(one_value(prometheus.wait_for(gpu_up, [](const QueryResult& r) { return one_value(r, 1); }), 1));
  ASSERT_EQ(prometheus.wait_for("dorvane_gpu_temperature_celsius", [](const QueryResult& r) { return r.size() == 2; })
                .size(),
            2u);

  std::ofstream(flag) << "hang\n";
  const QueryResult down = prometheus.wait_for(gpu_up, [](const QueryResult& r) { return one_value(r, 0); });
  ASSERT_TRUE(one_value(down, 0)) << testing::describe(down) << agent.output();
  // Down before NVML's deadline has passed: the collector stopped delivering.
  const std::string warning = "NVML calls did not return within 5.0s";
  EXPECT_TRUE(testing::eventually([&] { return agent.output().find(warning) != std::string::npos; }, 15.0))
      << agent.output();
  EXPECT_TRUE(prometheus.wait_for("dorvane_gpu_temperature_celsius", [](const QueryResult& r) { return r.empty(); })
                  .empty());
  EXPECT_TRUE(one_value(prometheus.query(R"(dorvane_agent_collector_up{collector="cpu"})"), 1));
  // Every scrape of the last ten seconds, the hang included, took under 100 ms.
  const QueryResult slowest = prometheus.query(R"(max_over_time(scrape_duration_seconds{job="agent"}[10s]))");
  ASSERT_EQ(slowest.size(), 1u) << testing::describe(slowest);
  EXPECT_LT(slowest[0].value, 0.1);
  EXPECT_TRUE(one_value(prometheus.query(R"(up{job="agent"})"), 1));

  std::filesystem::remove(flag);
  const QueryResult back = prometheus.wait_for(gpu_up, [](const QueryResult& r) { return one_value(r, 1); });
  EXPECT_TRUE(one_value(back, 1)) << testing::describe(back) << agent.output();
  EXPECT_EQ(prometheus.wait_for("dorvane_gpu_temperature_celsius", [](const QueryResult& r) { return r.size() == 2; })
                .size(),
            2u);
}

// Over TLS behind basic auth: scraped with the CA and the right password;
// refused without credentials, with a wrong password, and over plain HTTP.
TEST_F(ExporterEndToEnd, TlsAndBasicAuthAreScrapedAsConfiguredAndRefusedOtherwise) {
  const testing::TestPki pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  const std::string address = fmt::format("127.0.0.1:{}", free_port());
  start_agent(fmt::format("listen: '{}', tls_cert_file: '{}', tls_key_file: '{}', "
                          "basic_auth_users: {{prometheus: '{}'}}",
                          address, pki.file("good.pem"), pki.file("good.key"), bcrypt("s3cret")));
  const std::string ca = pki.file("ca.pem");
  PrometheusServer prometheus({.targets = {
                                   {.address = address, .scheme = "https", .username = "prometheus",
                                    .password = "s3cret", .ca_file = ca, .job = "agent"},
                                   {.address = address, .scheme = "https", .ca_file = ca, .job = "anonymous"},
                                   {.address = address, .scheme = "https", .username = "prometheus",
                                    .password = "wrong", .ca_file = ca, .job = "wrong-password"},
                                   {.address = address, .job = "plain-http"},
                               }});
  expect_up(prometheus);
  const QueryResult refused = prometheus.wait_for(
      R"(up{job=~"anonymous|wrong-password|plain-http"} == 0)", [](const QueryResult& r) { return r.size() == 3; });
  EXPECT_EQ(refused.size(), 3u) << testing::describe(refused) << prometheus.scrape_report();
  const std::string report = prometheus.scrape_report();
  EXPECT_THAT(report, HasSubstr("401")) << report;
  EXPECT_TRUE(one_value(prometheus.query(R"(dorvane_agent_connected{job="agent"})"), 1));
}

// Every expression of every panel of the packaged dashboard, its variables
// filled in for this agent, returns data from a Prometheus that scraped it.
TEST_F(ExporterEndToEnd, EveryPanelOfTheDashboardFindsData) {
  const std::string address = fmt::format("127.0.0.1:{}", free_port());
  start_agent("listen: '" + address + "'");
  PrometheusServer prometheus({.targets = {{.address = address, .job = "agent"}}});
  expect_up(prometheus);
  // A command, so that the commands panel has a series to show.
  backend_->post([](devbackend::Backend& backend) { backend.send_command("apt_update", "c-1"); });
  ASSERT_FALSE(prometheus
                   .wait_for("dorvane_agent_commands_total", [](const QueryResult& r) { return !r.empty(); })
                   .empty());

  const auto expressions = testing::dashboard_expressions(testing::dashboard_file(), address);
  ASSERT_FALSE(expressions.empty());
  for (const auto& [panel, expr] : expressions) {
    const QueryResult found = prometheus.wait_for(expr, [](const QueryResult& r) { return !r.empty(); }, 20.0);
    EXPECT_FALSE(found.empty()) << panel << ": " << expr;
  }
}

}  // namespace
}  // namespace dorvane
