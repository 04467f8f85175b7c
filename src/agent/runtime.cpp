#include "agent/runtime.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/failure.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/redaction.h"
#include "core/text.h"
#include "core/version.h"
#include "net/protocol.h"

namespace dorvane {

namespace {

// The drain task's pause at an empty buffer: after rows are added it waits
// this long before it reads them, so that the samples of collectors ticking
// close together go out in one frame; nor does it look again for a pending
// sync point sooner than this.
constexpr double DRAIN_IDLE_SEC = 0.25;

// Whether the `rejected` member of an ack names anything: 0, false, null
// and empty values say that nothing was rejected.
bool names_rejections(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: return false;
    case K::Bool: return v.as_bool();
    case K::Int: return v.as_int() != 0;
    case K::Real: return v.as_real() != 0.0;
    case K::Str: return !v.as_str().empty();
    case K::Bytes: return !v.as_bytes().data.empty();
    case K::List: return !v.as_list().empty();
    case K::Map: return !v.as_map().empty();
    case K::Set: return !v.as_set().items.empty();
    default: return true;
  }
}

// How many samples the `rejected` member of an ack names: a count, or a
// list of them; any other form names an unknown number, counted as none.
std::uint64_t rejected_count(const Value& v) {
  if (v.kind() == Value::Kind::Int) return static_cast<std::uint64_t>(std::max<std::int64_t>(v.as_int(), 0));
  if (v.kind() == Value::Kind::List) return v.as_list().size();
  return 0;
}

// A count in a log line, or words saying it could not be taken.
std::string count_text(const std::optional<std::int64_t>& count) {
  return count ? std::to_string(*count) : std::string("an unknown number of");
}

}  // namespace

Agent::Agent(asio::any_io_executor loop, Options options)
    : agent_id_(std::move(options.agent_id)),
      websocket_url_(std::move(options.websocket_url)),
      sleep_(std::move(options.sleep)),
      logger_(options.logger ? *options.logger : get_logger("dorvane_agent.runtime")),
      clock_(std::move(options.clock)),
      buffer_fatal_(loop),
      rows_added_(loop) {
  if (!options.buffer) throw std::invalid_argument("the agent needs a buffer");
  wall_clock_ = std::move(options.wall_clock);
  state_interval_sec_ = options.state_interval_sec;
  on_state_ = std::move(options.on_state);
  state_path_ = std::move(options.state_path);
  state_.pid = ::getpid();
  state_.version = std::string(AGENT_VERSION);
  state_.started_at = wall_clock_();
  state_.connection_since = state_.started_at;
  state_.url = shown_url(websocket_url_);
  if (websocket_url_.empty()) state_.connection = std::string(CONNECTION_NONE);

  buffer_ = std::move(options.buffer);
  buffer_->on_rows_added([this] {
    rows_added_.set();
    if (remote_writer_) remote_writer_->rows_added();
  });
  // The buffer gave up on a statement: the agent's run ends with its error.
  buffer_->on_gave_up([this](const std::exception_ptr& error) {
    buffer_fatal_error_ = error;
    buffer_fatal_.set();
  });

  HealthMonitor::Options health;
  health.clock = wall_clock_;
  health.uptime = options.uptime;
  health.sleep = sleep_;
  health.logger = &logger_;
  monitor_ = std::make_unique<HealthMonitor>(*buffer_, std::move(health));

  if (options.remote_write) {
    // Without a backend session remote write is the queue's only output:
    // what it is done with leaves the queue.
    if (websocket_url_.empty()) {
      options.remote_write->on_done = [this](const std::vector<std::int64_t>& ids) {
        try {
          buffer_->delete_ids(ids);
        } catch (...) {
          buffer_->failed(BufferOperation::Delete, std::current_exception());
        }
      };
    }
    remote_writer_ = std::make_unique<RemoteWriter>(loop, *buffer_, std::move(*options.remote_write));
  }
  if (options.exporter) {
    exporter_ = std::make_unique<MetricsExporter>(loop, std::move(*options.exporter),
                                                  [this] { return health_metrics(); });
    for (const auto& job : options.collectors) {
      exporter_->track(job.collector->name(), job.interval);
      for (const auto& companion : job.collector->companions()) exporter_->track(companion.name, companion.interval);
    }
  }

  capabilities_ = std::move(options.capabilities);

  ConnectionReport::Options report;
  report.url = websocket_url_;
  report.agent_id = agent_id_;
  report.rows_queued = [this] { return queued_rows(); };
  report.clock = clock_;
  connection_report_ = std::make_unique<ConnectionReport>(std::move(report));

  WsClient::Options client;
  client.connect = std::move(options.connect);
  client.sleep = sleep_;
  client.random = std::move(options.random);
  client.uptime = std::move(options.uptime);
  client.long_session_sec = options.long_session_sec;
  client.on_ready = [this](ConnectionPtr connection) { return drain_loop(std::move(connection)); };
  client.on_frame = [this](const Value& frame) { handle_frame(frame); };
  client.on_event = [this](SessionEvent event, const std::exception_ptr& failure) {
    on_session_event(event, failure);
  };
  client_ = std::make_unique<WsClient>(websocket_url_,
                                       AgentIdentity{agent_id_, std::move(options.api_key), std::string(AGENT_VERSION),
                                                     std::move(options.hostname), capabilities_},
                                       std::move(client));
  if (options.command_runner) {
    command_runner_ = std::move(options.command_runner);
  } else {
    CommandRunner::Options runner = std::move(options.commands);
    runner.agent_id = agent_id_;
    runner.send = [this](Value frame) {
      note_command(frame, true);
      return client_->send_frame(std::move(frame));
    };
    runner.logger = &logger_;
    runner.sleep = sleep_;
    command_runner_ = std::make_shared<CommandRunner>(std::move(loop), std::move(runner));
  }

  scheduler_ = std::make_unique<Scheduler>(
      build_scheduler(std::move(options.collectors),
                      [this](std::string collector, std::vector<Sample> samples) {
                        return on_samples(std::move(collector), std::move(samples));
                      }, monitor_.get(),
                      sleep_));
}

Task<void> Agent::on_samples(std::string collector, std::vector<Sample> samples) {
  if (exporter_) exporter_->deliver(collector, samples);
  if (samples.empty()) co_return;
  for (const auto& sample : samples) {
    // One sample without a JSON form never takes the rest of its batch along.
    try {
      pending_payloads_.push_back(to_json(sample.to_dict(), JsonStyle::Spaced));
    } catch (const JsonWriteError& e) {
      logger_.warning("{} sample {} dropped: {}", sample.collector(), literal_str(sample.resource_key()), e.what());
    }
  }
  // The first tick of a turn of the loop writes for every collector that
  // ticks in the same turn: one transaction, one commit. It lets the handlers
  // already queued run first; they only add their samples.
  if (write_queued_ || pending_payloads_.empty()) co_return;
  write_queued_ = true;
  std::exception_ptr interrupted;
  try {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } catch (...) {
    interrupted = std::current_exception();  // a stop: the samples are written all the same
  }
  write_queued_ = false;
  std::vector<std::string> payloads = std::exchange(pending_payloads_, {});
  write_samples(payloads);
  if (interrupted) std::rethrow_exception(interrupted);
}

void Agent::write_samples(std::span<const std::string> payloads) {
  // While inserts fail, attempts are spaced by the back-off; the samples of
  // the ticks in between are dropped and counted, as are those of a full disk.
  state_.samples_dropped += buffer_->enqueue_or_drop(payloads);
}

Task<void> Agent::watch_buffer() {
  co_await buffer_fatal_.wait();  // set by a fatal failure, or by stop
  if (buffer_fatal_error_) std::rethrow_exception(buffer_fatal_error_);
}

Task<void> Agent::drain_loop(ConnectionPtr connection) {
  caught_up_ = false;
  while (!stop_ && !buffer_fatal_error_) {
    bool idle = false;
    rows_added_.reset();  // rows added from here on wake the wait below
    // A named closure: it must outlive the coroutine it starts.
    const auto send_next = [&]() -> Task<void> {
      std::vector<Row> rows = buffer_->peek_batch(MAX_SAMPLES_PER_FRAME);
      buffer_->recovered(BufferOperation::Read);
      if (rows.empty()) {
        caught_up_ = true;
        idle = true;
      } else {
        // A short page with no row added since it was read emptied the
        // buffer: no need to read it again to know.
        const bool last_page = rows.size() < static_cast<std::size_t>(MAX_SAMPLES_PER_FRAME);
        co_await send_batch(*connection, std::move(rows), !caught_up_);
        if (last_page && !rows_added_.is_set()) {
          caught_up_ = true;
          idle = true;
        }
      }
    };
    const std::exception_ptr failure = co_await settle(send_next());
    if (failure) {
      if (is_connection_failure(failure)) co_return;  // the session is gone; its rows stay for the next one
      // The buffer failed: keep the service alive and look again after a back-off.
      buffer_->failed(BufferOperation::Read, failure);
      if (buffer_fatal_error_) co_return;
      co_await sleep_(buffer_->retry_delay(BufferOperation::Read));
      continue;
    }
    if (idle) {
      buffer_->sync_if_due();  // the last commits of a burst reach the disk within about a second
      co_await wait_for_rows();
    }
  }
}

Task<void> Agent::wait_for_rows() {
  // A sync point that falls due meanwhile is made here, without reading the
  // buffer.
  while (!rows_added_.is_set() && !stop_) {
    co_await rows_added_.wait(std::max(buffer_->seconds_until_sync_due(), DRAIN_IDLE_SEC), sleep_);
    if (!rows_added_.is_set()) buffer_->sync_if_due();
  }
  if (rows_added_.is_set()) co_await sleep_(DRAIN_IDLE_SEC);
}

Task<void> Agent::send_batch(Connection& connection, std::vector<Row> rows, bool buffered) {
  std::vector<std::int64_t> ids;
  List samples;
  ids.reserve(rows.size());
  samples.reserve(rows.size());
  for (auto& [id, payload] : rows) {
    try {
      samples.push_back(parse_json(payload));
      ids.push_back(id);
    } catch (const std::exception& e) {
      // A row that can never be sent must not wedge delivery: drop it alone.
      logger_.warning("dropping buffered row {}: payload is not valid JSON ({})", id, e.what());
      buffer_->delete_ids(std::vector<std::int64_t>{id});
    }
  }
  if (samples.empty()) co_return;

  const std::int64_t seq = ++seq_;  // a failed send uses up its number
  const std::size_t count = samples.size();
  co_await connection.send(serialize(build_metrics(agent_id_, seq, std::move(samples), buffered)));
  co_await delete_sent(std::move(ids));
  monitor_->record_send();
  state_.samples_sent += static_cast<std::int64_t>(count);
  state_.last_send = wall_clock_();
  logger_.debug("sent {} sample(s) seq={} buffered={}", count, seq, buffered ? "True" : "False");
}

Task<void> Agent::delete_sent(std::vector<std::int64_t> ids) {
  // The frame is out: its rows must go, or they would be sent twice.
  for (;;) {
    try {
      buffer_->delete_ids(ids);
      buffer_->recovered(BufferOperation::Delete);
      co_return;
    } catch (...) {
      buffer_->failed(BufferOperation::Delete, std::current_exception());
    }
    if (stop_ || buffer_fatal_error_) co_return;
    co_await sleep_(buffer_->retry_delay(BufferOperation::Delete));
  }
}

void Agent::handle_frame(const Value& frame) {
  const Value* type = frame.find("type");
  if (type == nullptr || !type->is_str()) return;
  if (type->as_str() == TYPE_METRICS_ACK) {
    const Value* rejected = frame.find("rejected");
    if (rejected != nullptr && names_rejections(*rejected)) {
      samples_rejected_ += rejected_count(*rejected);
      // The backend's value in literal form: numbers as number text, text in quotes.
      logger_.warning("server rejected {} sample(s)", literal_excerpt(*rejected));
    }
  } else if (type->as_str() == TYPE_COMMAND) {
    note_command(frame, false);
    command_runner_->handle(frame);
  }
}

Task<void> Agent::run() {
  const auto executor = co_await asio::this_coro::executor;
  started_at_ = clock_();
  logger_.info("{} {} started: agent {}, {}, buffer {} with {} rows queued", PROGRAM_NAME, AGENT_VERSION,
               agent_id_, websocket_url_.empty() ? "no backend session" : "backend " + shown_url(websocket_url_),
               buffer_->path().string(), count_text(queued_rows()));
  if (exporter_) logger_.info("serving Prometheus scrapes at {}", exporter_->url());
  if (remote_writer_) {
    logger_.info("pushing samples to {} by remote write; {} rows not yet pushed", remote_writer_->url(),
                 count_text(remote_writer_->pending_rows()));
  }
  if (is_plaintext_remote(websocket_url_)) {
    logger_.warning("server url {} is not encrypted (ws://): the API key and every sample cross the network in the "
                    "clear; use wss://",
                    shown_url(websocket_url_));
  }
  // The buffer watch ends the group only with an error: the buffer gave up.
  auto [order, scheduler_error, client_error, monitor_error, buffer_error, state_error, scrape_error, push_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, scheduler_->run(), asio::deferred),
                                                       asio::co_spawn(executor, keep_session(), asio::deferred),
                                                       asio::co_spawn(executor, monitor_->run(), asio::deferred),
                                                       asio::co_spawn(executor, watch_buffer(), asio::deferred),
                                                       asio::co_spawn(executor, state_loop(), asio::deferred),
                                                       asio::co_spawn(executor, serve_scrapes(), asio::deferred),
                                                       asio::co_spawn(executor, push_remotely(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The first failure, in the order the loops ended, is the one that ended the group.
  const std::exception_ptr errors[] = {scheduler_error, client_error, monitor_error, buffer_error,
                                       state_error,     scrape_error, push_error};
  for (const std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
}

void Agent::stop() {
  stop_ = true;
  // A stopped agent leaves no state behind that `status` could take for a running one.
  if (state_path_) {
    std::error_code ignored;
    std::filesystem::remove(*state_path_, ignored);
  }
  buffer_fatal_.set();  // ends the buffer watch
  scheduler_->stop();
  client_->stop();
  monitor_->stop();
  if (exporter_) exporter_->close();
  if (remote_writer_) remote_writer_->stop();
}

Task<void> Agent::serve_scrapes() {
  if (exporter_) co_await exporter_->serve();
}

Task<void> Agent::keep_session() {
  if (!websocket_url_.empty()) co_await client_->run();
}

Task<void> Agent::push_remotely() {
  if (remote_writer_) co_await remote_writer_->run();
}

Task<void> Agent::close_outputs() {
  if (remote_writer_) co_await remote_writer_->mark_all_stale();
}

void Agent::report_stopped() {
  const AgentState now = state();
  const double uptime = started_at_ ? clock_() - *started_at_ : 0.0;
  logger_.info("{} stopped after {}: {} samples sent, {} rows left queued", PROGRAM_NAME, duration_text(uptime),
               now.samples_sent, count_text(now.rows_queued));
}

std::optional<std::int64_t> Agent::queued_rows() {
  try {
    return buffer_->count();
  } catch (...) {
    return std::nullopt;  // the failure is reported where the buffer is used
  }
}

AgentState Agent::state() {
  AgentState state = state_;
  state.updated_at = wall_clock_();
  state.rows_queued = queued_rows();
  state.rows_evicted = buffer_->evicted_total();
  state.buffer_failing = buffer_->failing();
  if (remote_writer_) {
    const RemoteWriter::Totals& totals = remote_writer_->totals();
    const RemoteWriter::Pending pending = remote_writer_->pending();
    std::optional<double> oldest = pending.oldest_age_sec;
    if (oldest) oldest = std::round(*oldest * 1000.0) / 1000.0;  // milliseconds are fine enough
    state.remote_write = AgentState::RemoteWriteState{remote_writer_->url(),
                                                      pending.rows,
                                                      oldest,
                                                      totals.sent,
                                                      totals.failed,
                                                      totals.dropped_too_old,
                                                      totals.dropped_rejected,
                                                      remote_writer_->failing()};
  }
  for (const auto& record : monitor_->collectors()) {
    // Milliseconds are as fine as an operator needs.
    state.collectors.push_back(
        {record.name, std::round(record.last_duration_sec * 1000.0) / 1000.0, record.last_failure});
  }
  return state;
}

AgentHealthMetrics Agent::health_metrics() {
  AgentHealthMetrics health;
  health.version = std::string(AGENT_VERSION);
  health.start_time = state_.started_at;
  health.buffer_rows = queued_rows();
  try {
    // An empty queue holds nothing old: 0, so that an alert on the age clears.
    const std::optional<double> oldest = buffer_->oldest_queued_at();
    health.buffer_oldest_sample_age_sec = oldest ? std::max(0.0, wall_clock_() - *oldest) : 0.0;
  } catch (...) {
    // left out: the failure is reported where the buffer is used
  }
  health.samples_sent = static_cast<std::uint64_t>(state_.samples_sent);
  const MetricBuffer::DropCounts& dropped = buffer_->dropped_total();
  health.samples_dropped = {{"disk_full", static_cast<std::uint64_t>(dropped.disk_full)},
                            {"evicted", static_cast<std::uint64_t>(buffer_->evicted_total())},
                            {"rejected", samples_rejected_},
                            {"write_failed", static_cast<std::uint64_t>(dropped.write_failed)}};
  health.connected = state_.connection == CONNECTION_CONNECTED;
  health.connection_attempts = connection_attempts_;
  for (const auto& record : monitor_->collectors()) {
    health.collectors.push_back({record.name, record.last_duration_sec, record.last_success_at});
  }
  for (const auto& [key, count] : command_runner_->ended_counts()) {
    health.commands.push_back({key.first, key.second, count});
  }
  if (remote_writer_) {
    const RemoteWriter::Totals& totals = remote_writer_->totals();
    const RemoteWriter::Pending pending = remote_writer_->pending();
    health.remote_write = AgentHealthMetrics::RemoteWrite{pending.rows,
                                                          pending.oldest_age_sec,
                                                          totals.sent,
                                                          totals.failed,
                                                          totals.dropped_too_old,
                                                          totals.dropped_rejected};
  }
  return health;
}

void Agent::publish_state() {
  const AgentState state = this->state();
  if (state_path_) {
    try {
      write_state_file(*state_path_, state);
      if (state_write_failing_) logger_.info("state file {}: written again", state_path_->string());
      state_write_failing_ = false;
    } catch (const std::exception& e) {
      if (!state_write_failing_) logger_.warning("state file {}: {}", state_path_->string(), e.what());
      state_write_failing_ = true;
    }
  }
  if (on_state_) on_state_(state);
}

Task<void> Agent::state_loop() {
  if (!state_path_ && !on_state_) co_return;
  publishing_ = true;
  while (!stop_) {
    publish_state();
    co_await sleep_(state_interval_sec_);
  }
}

void Agent::on_session_event(SessionEvent event, const std::exception_ptr& failure) {
  connection_report_->on_event(event, failure);
  const double now = wall_clock_();
  auto enter = [&](std::string_view connection) {
    if (state_.connection == connection) return;
    state_.connection = std::string(connection);
    state_.connection_since = now;
    // A change of connection is shown at once, not at the next interval.
    if (publishing_ && !stop_) publish_state();
  };
  switch (event) {
    case SessionEvent::Connecting:
      ++connection_attempts_;
      // After a failure the agent stays "not connected" until a session is authenticated.
      if (state_.connection == CONNECTION_CONNECTED) enter(CONNECTION_CONNECTING);
      break;
    case SessionEvent::Authenticated: enter(CONNECTION_CONNECTED); break;
    case SessionEvent::Retrying:
      state_.last_error = failure_text(failure);
      state_.last_error_at = now;
      enter(CONNECTION_RETRYING);
      break;
  }
}

void Agent::note_command(const Value& frame, bool outgoing) {
  const Value* type = frame.find("type");
  const Value* id = frame.find("command_id");
  if (type == nullptr || !type->is_str() || id == nullptr || !id->is_str()) return;
  const double now = wall_clock_();
  if (!outgoing) {
    const Value* name = frame.find("name");
    state_.last_command = AgentState::CommandState{
        id->as_str(), name && name->is_str() ? name->as_str() : std::string("?"), "received", std::nullopt, now};
    return;
  }
  if (!state_.last_command || state_.last_command->id != id->as_str()) return;
  auto& command = *state_.last_command;
  if (type->as_str() == TYPE_COMMAND_ACK) {
    command.result = "accepted";
  } else if (type->as_str() == TYPE_COMMAND_RESULT) {
    const Value* status = frame.find("status");
    const Value* exit_code = frame.find("exit_code");
    command.result = status && status->is_str() ? status->as_str() : std::string("?");
    if (exit_code && exit_code->kind() == Value::Kind::Int) command.exit_code = exit_code->as_int();
  } else {
    return;
  }
  command.at = now;
}

namespace {

Task<void> run_then_set(Agent& agent, Event& finished) {
  struct SetOnExit {
    Event& event;
    ~SetOnExit() { event.set(); }
  } guard{finished};
  co_await agent.run();
}

}  // namespace

Task<void> serve(Agent& agent, asio::signal_set& signals) {
  const auto executor = co_await asio::this_coro::executor;
  Event stop_event(executor);
  // Every SIGINT or SIGTERM sets the event; later ones only set it again.
  // SIGHUP, the usual "reload", stops nothing: the configuration is read once.
  std::function<void()> listen = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
      if (ec) return;
      if (signal_number == SIGHUP) {
        agent.logger().info("SIGHUP received: the configuration is read only at start; restart the service to "
                            "apply a new configuration");
      } else {
        stop_event.set();
      }
      listen();
    });
  };
  listen();

  ChildTask run_task(executor, run_then_set(agent, stop_event));
  co_await stop_event.wait();
  agent.stop();
  run_task.cancel();
  const std::exception_ptr error = co_await run_task.join();
  co_await agent.close_outputs();
  signals.cancel();
  agent.report_stopped();
  if (error && !is_cancellation(error)) std::rethrow_exception(error);
}

Task<void> serve(Agent& agent) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ignored;
  signals.add(SIGINT, ignored);
  signals.add(SIGTERM, ignored);
  signals.add(SIGHUP, ignored);
  co_await serve(agent, signals);
}

}  // namespace dorvane
