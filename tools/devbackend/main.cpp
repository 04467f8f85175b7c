// dorvane-devbackend: serves agents on one address until the time is up or a
// signal arrives, prints one line per received frame (and remote-write
// request) and a closing summary.

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/literal.h"
#include "devbackend/backend.h"
#include "devbackend/command_sender.h"

namespace {

using namespace dorvane;
using namespace dorvane::devbackend;

// Printed before every usage error, and together with HELP for -h or --help.
constexpr std::string_view USAGE =
    "usage: dorvane-devbackend [-h] [--listen HOST:PORT] [--api-key KEY] [--cert FILE --key FILE]\n"
    "                          [--heartbeat SECONDS] [--frames FILE] [--allow-remote]\n"
    "                          [--command NAME] [--duration SECONDS]\n"
    "                          [--stall-after SECONDS [--stall-for SECONDS]]\n"
    "                          [--reject-auth] [--reject-samples N] [--slow-ack SECONDS]\n"
    "                          [--remote-write [--fail-with 500|429|400]]\n";

constexpr std::string_view HELP =
    "\n"
    "A local backend for agents: checks their API key, answers heartbeats and metrics,\n"
    "prints one line per received frame and a summary when it ends.\n"
    "\n"
    "options:\n"
    "  -h, --help           show this help and exit\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8765; port 0 picks a free one)\n"
    "  --api-key KEY        the key agents must present (or DORVANE_DEVBACKEND_API_KEY, which keeps\n"
    "                       it out of the process list); required\n"
    "  --cert FILE          PEM certificate chain; with --key, agents connect with wss://\n"
    "  --key FILE           PEM private key of the certificate\n"
    "  --heartbeat SECONDS  heartbeat period announced in auth_ok (default 10)\n"
    "  --frames FILE        append every received frame to FILE as one JSON line (key masked)\n"
    "  --allow-remote       permit a listen address other than loopback\n"
    "  --command NAME       after the first agent authenticates, send this command (ids cmd-1,\n"
    "                       cmd-2, ...); repeatable, each sent once the previous one has a result\n"
    "  --duration SECONDS   exit after that long (default: run until SIGINT or SIGTERM)\n"
    "  --stall-after SECONDS\n"
    "                       play a backend that stalls: that long after the first agent\n"
    "                       authenticates, stop reading its session, then reset the connection\n"
    "  --stall-for SECONDS  how long the stalled session stays unread (default 60)\n"
    "  --reject-auth        refuse every login with auth_error, whatever the key\n"
    "  --reject-samples N   acknowledge each metrics frame with up to N of its samples rejected\n"
    "  --slow-ack SECONDS   send every heartbeat_ack and metrics_ack that much later\n"
    "  --remote-write       also receive remote write: POST /api/v1/write on the same address\n"
    "                       (and TLS); each request is checked and answered 204, or 400 when\n"
    "                       its body cannot be read\n"
    "  --fail-with STATUS   play a difficult receiver: answer every remote-write request with\n"
    "                       500, 429 (both with Retry-After: 1) or 400; the requests are still\n"
    "                       checked and counted, and none of their points is kept\n"
    "\n"
    "Every frame an agent sends is checked against the frame rules (members and their order\n"
    "and JSON types, kinds, increasing seq within a session, ASCII-only text); each broken\n"
    "rule is printed as a \"frame check:\" line and counted in the summary.\n"
    "Every remote-write request is checked against the protocol's rules (the headers\n"
    "Content-Encoding: snappy, Content-Type: application/x-protobuf,\n"
    "X-Prometheus-Remote-Write-Version: 0.1.0 and a User-Agent; snappy's block format; a\n"
    "WriteRequest; every series with a __name__ and its labels sorted, unique and non-empty;\n"
    "each series' timestamps strictly increasing, stale markers included, none twice in a\n"
    "request); each broken rule is printed as a \"remote write check:\" line and counted\n"
    "with the frame checks.\n";

// Consulted only after parsing, so a key from --api-key wins over the environment.
constexpr std::string_view API_KEY_ENV = "DORVANE_DEVBACKEND_API_KEY";

// Bad command-line input; main answers it with USAGE, the message and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Command-line settings with the same defaults as BackendOptions; serve copies them over field by
// field.
struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  std::string api_key;
  std::optional<std::string> cert, key, frames;
  // Kept as a Value so that an integer given on the command line reaches auth_ok as an integer.
  Value heartbeat = 10;
  bool allow_remote = false;
  std::vector<std::string> commands;
  std::optional<double> duration;
  std::optional<double> stall_after;
  double stall_for = 60;
  bool reject_auth = false;
  std::size_t reject_samples = 0;
  double slow_ack = 0;
  bool remote_write = false;
  std::optional<int> fail_with;
};

// Accepts only a whole string that from_chars reads as a finite number above zero: "2.5" gives
// 2.5, while "0", "-1", "inf", "3s" and "" give nullopt.
std::optional<double> positive_seconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// A period as given: "15" stays the integer 15, "2.5" the real 2.5.
Value heartbeat_value(std::string_view text) {
  // The integer parse is tried first, so "15" yields an int; "2.5" stops that parse at the dot,
  // end misses the string's end and the real parse takes over; "0" fails both.
  std::int64_t whole = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (ec == std::errc() && end == text.data() + text.size() && whole > 0) return whole;
  if (auto seconds = positive_seconds(text)) return *seconds;
  throw UsageError(fmt::format("--heartbeat: not a positive number of seconds: {}", literal_str(text)));
}

// Splits at the last colon so an IPv6 host keeps its own colons: "[::1]:9000" gives host "::1" and
// port 9000, while ":8765" is refused.
void parse_listen(std::string_view text, Settings& settings) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw UsageError(fmt::format("--listen: expected HOST:PORT, got {}", literal_str(text)));
  }
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  // Brackets are stripped only as a matching pair around the whole host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // from_chars into uint16_t fails on an empty port and, with result_out_of_range, on values above
  // 65535.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), settings.port);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || host.empty()) {
    throw UsageError(fmt::format("--listen: expected HOST:PORT, got {}", literal_str(text)));
  }
  settings.host = std::string(host);
}

// Walks args once, left to right: a later single-valued option overwrites an earlier one, while
// --command appends. The rules that span several options are checked only after the whole list is
// read.
Settings parse_arguments(const std::vector<std::string_view>& args) {
  Settings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = option.find('='); option.starts_with("--") && eq != std::string_view::npos) {
      inline_value = option.substr(eq + 1);
      option = option.substr(0, eq);
    }
    // Takes the inline value or consumes the next argument, advancing i so the loop skips it; with
    // nothing left it throws.
    auto value = [&]() -> std::string {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 >= args.size()) throw UsageError(fmt::format("{}: expected one argument", option));
      return std::string(args[++i]);
    };
    if (option == "--listen") {
      parse_listen(value(), settings);
    } else if (option == "--api-key") {
      settings.api_key = value();
    } else if (option == "--cert") {
      settings.cert = value();
    } else if (option == "--key") {
      settings.key = value();
    } else if (option == "--heartbeat") {
      settings.heartbeat = heartbeat_value(value());
    } else if (option == "--frames") {
      settings.frames = value();
    } else if (option == "--allow-remote" && !inline_value) {
      settings.allow_remote = true;
    } else if (option == "--reject-auth" && !inline_value) {
      settings.reject_auth = true;
    } else if (option == "--remote-write" && !inline_value) {
      settings.remote_write = true;
    } else if (option == "--fail-with") {
      const std::string text = value();
      // Only these three exact texts pass, so stoi cannot throw here.
      if (text == "500" || text == "429" || text == "400") {
        settings.fail_with = std::stoi(text);
      } else {
        throw UsageError(fmt::format("--fail-with: expected 500, 429 or 400, got {}", literal_str(text)));
      }
    } else if (option == "--reject-samples") {
      const std::string text = value();
      // Read as an unsigned size_t, so a sign, a suffix or an empty text fails.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), settings.reject_samples);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw UsageError(fmt::format("--reject-samples: not a count: {}", literal_str(text)));
      }
    } else if (option == "--command") {
      settings.commands.push_back(value());
    } else if (option == "--duration" || option == "--stall-after" || option == "--stall-for" ||
               option == "--slow-ack") {
      const std::string text = value();
      const std::optional<double> seconds = positive_seconds(text);
      if (!seconds) {
        throw UsageError(fmt::format("{}: not a positive number of seconds: {}", option, literal_str(text)));
      }
      // The same positive-seconds rule serves all four options; they differ only in where the
      // value lands.
      if (option == "--duration") settings.duration = seconds;
      else if (option == "--stall-after") settings.stall_after = seconds;
      else if (option == "--slow-ack") settings.slow_ack = *seconds;
      else settings.stall_for = *seconds;
    } else {
      // Reports the argument as typed, "=value" included.
      throw UsageError(fmt::format("unrecognized argument: {}", args[i]));
    }
  }
  if (settings.api_key.empty()) {
    if (const char* env = std::getenv(API_KEY_ENV.data())) settings.api_key = env;
  }
  if (settings.api_key.empty()) {
    throw UsageError(fmt::format("an API key is required (--api-key or {})", API_KEY_ENV));
  }
  // Giving exactly one of the two is an error; giving neither means plain ws.
  if (settings.cert.has_value() != settings.key.has_value()) {
    throw UsageError("--cert and --key go together");
  }
  // Enforces the rule that BackendOptions states for remote_write_failure, so that it is reported
  // as a usage error.
  if (settings.fail_with && !settings.remote_write) {
    throw UsageError("--fail-with needs --remote-write");
  }
  return settings;
}

// Runs the backend on one io_context on this thread until a signal or the deadline calls
// shut_down, then prints the closing summary. Returns 0 after a run, 1 for files or sockets that
// cannot be opened, and 2 for options the backend refuses.
int serve(const Settings& settings) {
  asio::io_context io;
  std::ofstream frames_file;
  if (settings.frames) {
    // Opened before the backend and kept alive through io.run, because the backend writes to it
    // through a raw pointer.
    frames_file.open(*settings.frames, std::ios::app);
    if (!frames_file) {
      std::cerr << fmt::format("error: cannot open {} for appending", literal_str(*settings.frames)) << std::endl;
      return 1;
    }
  }

  // Built before the options because on_frame captures it by reference; it lives on this stack
  // until serve returns.
  CommandSender commands(settings.commands, std::cout);
  BackendOptions options;
  options.address = settings.host;
  options.port = settings.port;
  options.api_key = settings.api_key;
  options.cert_file = settings.cert;
  options.key_file = settings.key;
  options.heartbeat_interval_sec = settings.heartbeat;
  options.allow_non_loopback = settings.allow_remote;
  options.frames_out = settings.frames ? &frames_file : nullptr;
  options.summary_out = &std::cout;
  options.on_frame = [&commands](const Value& frame) { commands.on_frame(frame); };
  options.stall_after_sec = settings.stall_after;
  options.stall_for_sec = settings.stall_for;
  options.reject_auth = settings.reject_auth;
  options.reject_samples = settings.reject_samples;
  options.slow_ack_sec = settings.slow_ack;
  options.remote_write = settings.remote_write;
  options.remote_write_failure = settings.fail_with;

  // Held in an optional because the constructor binds at once, so its exceptions can be caught and
  // mapped to an exit status.
  std::optional<Backend> server;
  try {
    server.emplace(io, std::move(options));
  } catch (const BackendOptionError& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 2;
  } catch (const boost::system::system_error& e) {
    std::cerr << fmt::format("error: cannot listen on {}:{}: {}", settings.host, settings.port, e.code().message())
              << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
  // attach comes before start(), so the sender already has its backend when the first frame
  // arrives.
  commands.attach(*server);

  // A colon in the host marks IPv6, which must be bracketed in the printed URL; server->port() is
  // the bound port, so port 0 prints the one that was picked.
  const bool ipv6 = settings.host.find(':') != std::string::npos;
  const std::string authority = fmt::format("{}{}{}:{}", ipv6 ? "[" : "", settings.host, ipv6 ? "]" : "", server->port());
  // The printed path matches BackendOptions' default path, which is never changed here.
  std::cout << fmt::format("listening on {}://{}/ws/agent", server->tls() ? "wss" : "ws", authority) << std::endl;
  if (settings.remote_write) {
    std::cout << fmt::format("listening on {}://{}{} (remote write)", server->tls() ? "https" : "http", authority,
                             remote_write::PATH)
              << std::endl;
  }
  server->start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer deadline(io);
  // Cancelling both waits lets io.run return once the backend's closing work is done; whichever
  // wait fires first cancels the other, whose handler then sees an error and does nothing.
  auto shut_down = [&] {
    server->stop();
    signals.cancel();
    deadline.cancel();
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) shut_down();
  });
  if (settings.duration) {
    // Converts the double seconds to the clock's own tick type, so 2.5 stays 2.5 seconds.
    deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*settings.duration)));
    deadline.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) shut_down();
    });
  }
  io.run();

  // remote_write_summary is called only when the receiver was enabled; otherwise closing_summary
  // gets an empty text for that line.
  for (const auto& line : closing_summary(server->frames(), server->sessions_accepted(), server->sessions_rejected(),
                                          server->violations(),
                                          settings.remote_write ? server->remote_write_summary() : std::string())) {
    std::cout << line << '\n';
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for in every argument before any parsing, so -h wins even after an invalid
  // option.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (const auto arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << HELP;
      return 0;
    }
  }
  Settings settings;
  try {
    // Only UsageError is caught here; serve reports its own failures.
    settings = parse_arguments(args);
  } catch (const UsageError& e) {
    std::cerr << USAGE << "error: " << e.what() << std::endl;
    // Usage errors exit with 2, the same status as options the backend refuses.
    return 2;
  }
  return serve(settings);
}
