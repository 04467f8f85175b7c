/*
 * Turns an AgentState into a JSON document, writes it beside the buffer by replacing the file
 * whole, and reads it back for the status command, which judges the result and describes it. On
 * the write side, state_document feeds to_json, the text goes into a temporary file, and that file
 * is renamed over the path. The read side opens without following a link or blocking, caps the
 * size, parses, and accepts only a map with an integer pid. short_status, judge_status and
 * describe_status read that document only through member, text_of and outside_text_of, so a
 * missing or oddly typed key prints a fallback instead of throwing. The agent's own texts appear
 * plain when literal form would only add quotes; texts from outside always appear in literal form.
 */
#include "agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/literal.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "core/unique_fd.h"

namespace dorvane {

namespace {

// An absent time is stored as JSON null, not as a timestamp text, so readers print their fallback
// for it.
Value time_or_null(const std::optional<double>& epoch) { return epoch ? Value(iso_utc(*epoch)) : Value(); }

template <typename T>
Value or_null(const std::optional<T>& value) {
  // Absent optionals become null; describe_status checks the kind of such fields (is_int,
  // is_number) before it shows them.
  return value ? Value(*value) : Value();
}

// Text for the document: valid UTF-8, so that it has a JSON form.
Value text(const std::string& value) { return Value(to_valid_utf8(value)); }

Value text_or_null(const std::optional<std::string>& value) { return value ? text(*value) : Value(); }

// Reads errno at the moment of the throw, so callers that run close or unlink first must save
// errno and restore it.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A text of the agent's own (a time, a state, the version, the URL of the
// configuration) as it stands, or in literal form when it holds anything
// that literal form escapes: the file is not the agent's alone to write.
std::string own_text(const std::string& text) {
  std::string quoted = literal_str(text);
  // Plain means the literal form is exactly the text with one character added at each end. For
  // example, "connected" (9 characters) becomes 11 characters holding it unchanged from offset 1,
  // so the text is kept. A line break gets an escape, which changes the size, so the literal form
  // is returned.
  const bool plain = quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0;
  return plain ? text : quoted;
}

// A missing or null key gives the fallback ("?" by default). A string goes through own_text, and
// any other kind (number, bool) is printed by literal.
std::string text_of(const Value& document, std::string_view key, std::string_view fallback = "?") {
  const Value* value = document.find(key);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return value->is_str() ? own_text(value->as_str()) : literal(*value);
}

// A text from outside the agent (the backend's command id and name, the
// host's and the backend's words in an error): always in literal form.
std::string outside_text_of(const Value& document, std::string_view key, std::string_view fallback = "?") {
  // Same fallbacks as text_of, but a string too is always given in literal form.
  const Value* value = document.find(key);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return literal(*value);
}

// What a file that is not a regular file is, for a message.
std::string_view file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "of another kind";
}

[[noreturn]] void throw_unsafe(const std::filesystem::path& path, std::string_view why) {
  throw UnsafeStateFile(fmt::format("cannot read {} safely: {}", path.string(), why));
}

[[noreturn]] void throw_not_regular(const std::filesystem::path& path, mode_t mode) {
  const std::string_view kind = file_kind(mode);
  // The message for a link omits "not a regular file", e.g. "cannot read P safely: it is a FIFO,
  // not a regular file" against "... it is a symbolic link".
  throw_unsafe(path, S_ISLNK(mode) ? fmt::format("it is {}", kind) : fmt::format("it is {}, not a regular file", kind));
}

const Value& member(const Value& document, std::string_view key) {
  // For a missing key, returns a reference to one shared default-constructed Value that lives for
  // the whole program, so callers can chain lookups without a pointer check.
  static const Value none;
  const Value* value = document.find(key);
  return value ? *value : none;
}

std::string queued_text(const Value& document) {
  const Value& rows = member(document, "rows_queued");
  // Only an integer count is shown. Null (the buffer could not count) or any other kind reads
  // "queue depth unknown".
  return rows.is_int() ? fmt::format("{} rows queued", literal(rows)) : "queue depth unknown";
}

}  // namespace

std::filesystem::path state_file_path(const std::filesystem::path& buffer_path) {
  // Appends to the whole path, e.g. "/data/buffer.db" gives "/data/buffer.db.state". The state
  // file and the temporary file made beside it therefore share the buffer's directory.
  return buffer_path.string() + ".state";
}

// Every key written here is one the status functions read back. remote_write is added only when it
// is configured, which is why the readers check it with is_map.
Value state_document(const AgentState& state) {
  List collectors;
  for (const auto& collector : state.collectors) {
    collectors.emplace_back(Map{{"name", text(collector.name)},
                                {"last_duration_sec", collector.last_duration_sec},
                                {"last_failure", text_or_null(collector.last_failure)}});
  }
  Value command;
  if (state.last_command) {
    const auto& c = *state.last_command;
    command = Map{{"id", text(c.id)},
                  {"name", text(c.name)},
                  {"result", text(c.result)},
                  {"exit_code", or_null(c.exit_code)},
                  {"at", iso_utc(c.at)}};
  }
  Value error;
  // An error without a recorded time still gets a null "at", which describe_status prints as "?".
  if (state.last_error) error = Map{{"message", text(*state.last_error)}, {"at", time_or_null(state.last_error_at)}};
  Map document{
      {"pid", state.pid},
      {"version", text(state.version)},
      {"started_at", iso_utc(state.started_at)},
      {"connection",
       Map{{"state", text(state.connection)}, {"since", iso_utc(state.connection_since)}, {"url", text(state.url)}}},
      {"last_error", std::move(error)},
      {"last_send", time_or_null(state.last_send)},
      {"rows_queued", or_null(state.rows_queued)},
      {"samples_sent", state.samples_sent},
      {"samples_dropped", state.samples_dropped},
      {"rows_evicted", state.rows_evicted},
      {"buffer_failing", state.buffer_failing},
      {"collectors", std::move(collectors)},
      {"last_command", std::move(command)},
      {"updated_at", iso_utc(state.updated_at)},
  };
  // Appended after the other keys, so it comes last in the JSON text.
  if (state.remote_write) {
    const auto& push = *state.remote_write;
    document.emplace_back("remote_write", Map{{"url", text(push.url)},
                                              {"pending", or_null(push.pending)},
                                              {"oldest_pending_age_sec", or_null(push.oldest_pending_age_sec)},
                                              {"sent", static_cast<std::int64_t>(push.sent)},
                                              {"failed", static_cast<std::int64_t>(push.failed)},
                                              {"dropped_too_old", static_cast<std::int64_t>(push.dropped_too_old)},
                                              {"dropped_rejected", static_cast<std::int64_t>(push.dropped_rejected)},
                                              {"failing", push.failing}});
  }
  return document;
}

void write_state_file(const std::filesystem::path& path, const AgentState& state) {
  // The trailing newline ends the file as a line of text.
  const std::string text = to_json(state_document(state), JsonStyle::Spaced) + "\n";
  std::string temporary = path.string() + ".XXXXXX";
  // mkostemp overwrites the six X's in place with a unique suffix, which is why it gets a mutable
  // copy of the name. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) throw_errno("cannot create a state file beside " + path.string());
  // Saves errno before close and unlink can change it, so the thrown error carries the failure's
  // own code.
  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = error;
    throw_errno(what);
  };
  std::size_t written = 0;
  // Loops over short writes and retries writes interrupted by a signal.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write " + temporary);
    written += static_cast<std::size_t>(n);
  }
  // Sets 0600 on the descriptor itself, before the file gets its final name by the rename.
  if (::fchmod(fd, 0600) != 0) fail("cannot set the mode of " + temporary);
  // No fsync: the file describes a live process, so after a power loss it is
  // stale whatever it holds, and a disk wait every few seconds would cost the
  // event loop more than the file is worth. The rename still replaces it whole.
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    throw_errno("cannot close " + temporary);
  }
  // A rename within one directory is atomic, so a reader sees either the old file or the new one
  // whole. If it fails, the temporary file is removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    throw_errno("cannot replace " + path.string());
  }
}

std::optional<Value> read_state_file(const std::filesystem::path& path) {
  // The file's directory belongs to the service's user, and `status` often
  // runs as root: a symbolic link at the path is refused rather than
  // followed, and opening a FIFO does not wait for a writer (it is refused
  // once open, as is anything else that is not a regular file).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    // A missing file is no error: it means no agent has written its state.
    if (error == ENOENT) return std::nullopt;
    struct stat named {};
    // ELOOP comes from O_NOFOLLOW meeting a link, and ENXIO from a socket. lstat confirms the name
    // is not a regular file so the message can say what it is. Otherwise the saved errno is
    // restored, because lstat may have changed it, and a plain system_error is thrown.
    if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
      throw_not_regular(path, named.st_mode);  // ENXIO: a socket
    }
    errno = error;
    throw_errno("cannot read " + path.string());
  }
  // Closes the descriptor on every exit from here, throws included.
  const UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("cannot read " + path.string());
  // fstat checks the file actually opened, not whatever the name points to by now.
  if (!S_ISREG(st.st_mode)) throw_not_regular(path, st.st_mode);
  const auto too_large = [&] {
    throw_unsafe(path, fmt::format("it is larger than {} bytes", STATE_FILE_MAX_BYTES));
  };
  // Rejects an oversized file before reading. The loop below checks again because the file can
  // grow while it is read.
  if (st.st_size > static_cast<off_t>(STATE_FILE_MAX_BYTES)) too_large();
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read " + path.string());
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > STATE_FILE_MAX_BYTES) too_large();  // it grew since fstat
  }
  Value document;
  try {
    // A parse failure is rethrown as runtime_error naming the path.
    document = parse_json(text);
  } catch (const JsonReadError& e) {
    throw std::runtime_error(fmt::format("{} holds no agent state: {}", path.string(), e.what()));
  }
  // Valid JSON that is not a map, or has no integer pid (e.g. {"pid":"12"}), counts as no agent
  // state.
  if (!document.is_map() || member(document, "pid").kind() != Value::Kind::Int) {
    throw std::runtime_error(fmt::format("{} holds no agent state", path.string()));
  }
  return document;
}

std::string short_status(const Value& document) {
  const Value& connection = member(document, "connection");
  const std::string state = text_of(connection, "state");
  const std::string url = text_of(connection, "url");
  const std::string since = text_of(connection, "since");
  std::string line;
  // Compares the text printed by text_of. A missing state ("?") or one that own_text put in
  // literal form matches no constant and falls to the "connecting" branch.
  if (state == CONNECTION_CONNECTED) {
    line = fmt::format("connected to {} since {}", url, since);
  } else if (state == CONNECTION_RETRYING) {
    line = fmt::format("not connected to {} since {} ({})", url, since,
                       outside_text_of(member(document, "last_error"), "message", "no error recorded"));
  } else if (state == CONNECTION_NONE) {
    const Value& push = member(document, "remote_write");
    // Without a backend session the line names the remote write URL, or "an engine" when it is
    // missing.
    line = fmt::format("pushing to {} by remote write", outside_text_of(push, "url", "an engine"));
  } else {
    line = fmt::format("connecting to {} since {}", url, since);
  }
  line += ", " + queued_text(document);
  // Only a true bool counts. A missing or non-bool value reads as not failing.
  if (member(document, "buffer_failing").is_bool() && member(document, "buffer_failing").as_bool()) {
    line += ", buffer failing";
  }
  return line;
}

StatusVerdict judge_status(const Value& document, bool pid_alive, double age_sec) {
  // A dead pid outranks everything else: exit status 3, whatever the file says.
  if (!pid_alive) {
    return {STATUS_NOT_RUNNING,
            fmt::format("not running (pid {} is gone; last state {})", text_of(document, "pid"),
                        text_of(document, "updated_at"))};
  }
  const std::string state = short_status(document);
  // A file that is stale outranks the connection. For example, age 42.4 gives exit 1 and "last
  // updated 42s ago", even when the agent is connected.
  if (age_sec > STATE_STALE_SEC) {
    return {STATUS_NOT_DELIVERING,
            fmt::format("running, but its state was last updated {:.0f}s ago: the agent may be stuck ({})", age_sec,
                        state)};
  }
  const std::string connection = text_of(member(document, "connection"), "state");
  // "none" counts as delivering because there is no backend session. Exit 0 then requires that
  // neither the buffer nor the remote write push is failing.
  const bool delivering = connection == CONNECTION_CONNECTED || connection == CONNECTION_NONE;
  const bool buffer_failing = member(document, "buffer_failing").is_bool() && member(document, "buffer_failing").as_bool();
  const Value& failing_push = member(member(document, "remote_write"), "failing");
  const bool push_failing = failing_push.is_bool() && failing_push.as_bool();
  return {delivering && !buffer_failing && !push_failing ? STATUS_DELIVERING : STATUS_NOT_DELIVERING,
          "running, " + state};
}

std::string describe_status(const Value& document, const StatusVerdict& verdict) {
  // The headline, then one "  label: text" line per item. The pid, version, start and update lines
  // always appear, with fallbacks.
  std::string out = verdict.headline + "\n";
  auto line = [&](std::string_view label, const std::string& text) { out += fmt::format("  {}: {}\n", label, text); };
  line("pid", text_of(document, "pid"));
  line("version", text_of(document, "version"));
  line("started", text_of(document, "started_at"));
  line("last send", text_of(document, "last_send", "never"));
  const Value& error = member(document, "last_error");
  line("last error", error.is_map() ? fmt::format("{} ({})", outside_text_of(error, "message"), text_of(error, "at"))
                                    : std::string("none"));
  line("samples since start", fmt::format("{} sent, {} dropped, {} evicted", text_of(document, "samples_sent"),
                                          text_of(document, "samples_dropped"), text_of(document, "rows_evicted")));
  const Value& collectors = member(document, "collectors");
  if (collectors.is_list()) {
    for (const Value& collector : collectors.as_list()) {
      std::string text = fmt::format("last tick took {}s", text_of(collector, "last_duration_sec"));
      const Value& failure = member(collector, "last_failure");
      // A non-null failure is the host's words, so it is shown in literal form.
      if (!failure.is_null()) text += ", failed: " + outside_text_of(collector, "last_failure");
      line(fmt::format("collector {}", text_of(collector, "name")), text);
    }
  }
  const Value& command = member(document, "last_command");
  if (command.is_map()) {
    std::string text = fmt::format("{} (id {}): {}", outside_text_of(command, "name"), outside_text_of(command, "id"),
                                   text_of(command, "result"));
    // The exit code is added only when it is an integer, so a null one adds nothing.
    if (member(command, "exit_code").is_int()) text += ", exit code " + text_of(command, "exit_code");
    line("last command", text + " at " + text_of(command, "at"));
  } else {
    line("last command", "none");
  }
  const Value& push = member(document, "remote_write");
  if (push.is_map()) {
    std::string text = fmt::format("{}: {} samples pending", outside_text_of(push, "url"), text_of(push, "pending"));
    // The oldest age is shown only when it is a number. The pending count prints "?" when null.
    if (member(push, "oldest_pending_age_sec").is_number()) {
      text += fmt::format(" (oldest {}s)", text_of(push, "oldest_pending_age_sec"));
    }
    text += fmt::format("; {} sent, {} failed attempts, dropped {} too old and {} rejected",
                        text_of(push, "sent"), text_of(push, "failed"), text_of(push, "dropped_too_old"),
                        text_of(push, "dropped_rejected"));
    const Value& failing = member(push, "failing");
    if (failing.is_bool() && failing.as_bool()) text += "; failing";
    line("remote write", text);
  }
  // The update time comes last, after the optional remote write line.
  line("state updated", text_of(document, "updated_at"));
  return out;
}

}  // namespace dorvane
