#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/service_checks.h"
#include "core/config_lint.h"
#include "core/yaml.h"

namespace dorvane {
namespace {

TEST(ClosestKey, SuggestsOnlyLikelyTypos) {
  const std::vector<std::string_view> keys = {"gpu", "cpu", "memory", "network", "disk", "os", "process"};
  struct Case {
    std::string_view key;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"gpuu", "gpu"},      {"memroy", "memory"}, {"NETWORK", "network"}, {"netwrk", "network"},
      {"disks", "disk"},    {"o", "os"},          {"temperature", {}},     {"xyz", {}},
      {"levle", {}},      {"processes", "process"}, {"proc", {}},  // three edits are too many for "process"
  };
  for (const auto& c : cases) EXPECT_EQ(closest_key(c.key, keys), c.expected) << c.key;
}

TEST(ClosestKey, EditDistance) {
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("api-key", "api_key"), 1u);
  EXPECT_EQ(edit_distance("same", "same"), 0u);
  EXPECT_EQ(edit_distance("levle", "level"), 1u);  // a swap of neighbours is one edit
  EXPECT_EQ(edit_distance("ab", "ba"), 1u);
}

TEST(UnknownKeys, NamesEveryIgnoredKeyInDocumentOrder) {
  const Value document = parse_yaml(
      "agent: {id: a, name: x}\n"
      "authentication: {api-key: k}\n"
      "server: {url: 'https://h', websocket: 'wss://h'}\n"
      "intervals: {cpu: 1}\n"
      "buffer: {max_item: 5}\n"
      "logging: {levle: debug}\n"
      "1: one\n"
      "collector: {}\n"
      "commands: null\n");
  EXPECT_THAT(unknown_key_warnings(document),
              ::testing::ElementsAre("unknown key agent.name",
                                     "unknown key authentication.api-key (did you mean authentication.api_key?)",
                                     "unknown key server.websocket (did you mean server.websocket_url?)",
                                     "unknown key buffer.max_item (did you mean buffer.max_items?)",
                                     "unknown key logging.levle (did you mean logging.level?)", "unknown key 1",
                                     "unknown key collector (did you mean collectors?)"));
}

TEST(UnknownKeys, AFileWithOnlyKnownKeysDrawsNothing) {
  const Value document = parse_yaml(
      "agent: {id: a}\nauthentication: {api_key: k}\n"
      "server: {url: 'https://h', websocket_url: x, backend_url: y, ws_url: z}\n"
      "intervals: {gpu: 1, cpu: 1, memory: 1, network: 1, disk: 1, os: 1, gpu_processes: 4}\n"
      "collectors: {gpu: true, cpu: true, memory: true, network: true, disk: true, os: true, process: false,\n"
      "             gpu_processes: true}\n"
      "buffer: {enabled: true, path: /x, max_items: 5, sync: full}\n"
      "logging: {level: info}\n"
      "commands: {enabled: true, helper_path: /h, apt_check_timeout_sec: 1, apt_update_timeout_sec: 1,\n"
      "           apt_upgrade_timeout_sec: 1, reboot_timeout_sec: 1}\n");
  EXPECT_THAT(unknown_key_warnings(document), ::testing::IsEmpty());
}

TEST(DuplicateKeys, ReportsPathAndLineOfTheRepeat) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"agent:\n  id: a\n  id: b\n", {"duplicate key agent.id (line 3): the last value counts"}},
      {"agent: {id: a}\nagent: {id: b}\n", {"duplicate key agent (line 2): the last value counts"}},
      {"a:\n  - {x: 1, x: 2}\n", {"duplicate key a[0].x (line 2): the last value counts"}},
      {"a: 1\nb: 2\n", {}},
      {"a: [unclosed\n", {}},  // a faulty text is the loader's to report
  };
  for (const auto& c : cases) EXPECT_EQ(duplicate_key_warnings(c.text), c.expected) << c.text;
  // The repeated key still takes its last value.
  EXPECT_EQ(parse_yaml("agent:\n  id: a\n  id: b\n").find("agent")->find("id")->as_str(), "b");
}

TEST(PlaintextUrl, WarnsOnlyForUnencryptedUrls) {
  Config config;
  config.websocket_url = "wss://host/ws/agent";
  EXPECT_EQ(plaintext_url_warning(config), std::nullopt);
  config.websocket_url = "ws://host/ws/agent";
  ASSERT_TRUE(plaintext_url_warning(config));
  EXPECT_THAT(*plaintext_url_warning(config), ::testing::HasSubstr("the API key and all metrics travel unencrypted"));
  // Credentials in the URL are masked as everywhere else the URL is shown.
  config.websocket_url = "ws://agent:s3cr3t@host:8000/ws/agent";
  EXPECT_EQ(plaintext_url_warning(config), "the server URL is not encrypted (ws://***@host:8000/ws/agent): the API key "
                                           "and all metrics travel unencrypted");
}

TEST(ServiceChecks, MayCreateInFollowsTheOwnerGroupOtherClasses) {
  const Account user{"svc", 1000, 1000, {1000, 27}};
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool expected;
  };
  const Case cases[] = {
      {1000, 0, 0700, true},  {1000, 0, 0500, false},  // owner without write
      {1000, 0, 0600, false},                          // write without search
      {1000, 0, 0077, false},                          // the owner class decides for the owner
      {0, 1000, 0770, true},  {0, 27, 0730, true},     // primary and supplementary group
      {0, 27, 0750, false},   {0, 1000, 0707, false},  // a member is judged by the group class
      {0, 0, 0777, true},     {0, 0, 0755, false},  {0, 0, 01733, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_create_in(c.owner, c.group, c.mode, user), c.expected)
        << c.owner << ":" << c.group << " " << std::oct << c.mode;
  }
  EXPECT_TRUE(may_create_in(1, 1, 0500, Account{"root", 0, 0, {}}));
}

}  // namespace
}  // namespace dorvane
