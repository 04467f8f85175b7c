#include "agent/remote_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/error.hpp>

#include "core/failure.h"
#include "core/literal.h"
#include "core/text.h"
#include "core/version.h"
#include "net/connection.h"

namespace dorvane {

namespace {

// The rest of a page waits this long for more rows once the queue is drained.
constexpr double IDLE_SEC = 0.25;
// The most of an answer's body a rejection line quotes, in characters.
constexpr std::size_t QUOTED_BODY_CHARS = 200;

std::int64_t milliseconds(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

// Why a push failed, in words, and what may help.
std::pair<std::string, std::string> describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TlsVerifyError& e) {
    return {std::string("TLS certificate refused (") + e.what() + ")",
            "install the engine's CA or set SSL_CERT_FILE, and check the host name in remote_write.url"};
  } catch (const boost::system::system_error& e) {
    const auto code = e.code();
    if (code == asio::error::connection_refused) {
      return {"connection refused", "check that the engine runs and listens at remote_write.url"};
    }
    if (code == asio::error::timed_out || code == boost::beast::error::timeout) {
      return {"no answer in time", "check the network path to the engine, or raise remote_write.timeout_sec"};
    }
    if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again ||
        code.category() == asio::error::get_netdb_category() ||
        code.category() == asio::error::get_addrinfo_category()) {
      return {"host name not resolved", "check the host name in remote_write.url and this host's DNS"};
    }
    return {failure_text(failure), ""};
  } catch (...) {
    return {failure_text(failure), ""};
  }
}

// Retry-After in whole seconds; none for a date or anything else.
std::optional<double> retry_after_sec(std::string_view text) {
  text = trim_ascii_space(text);
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

bool retried(unsigned status) { return status == 429 || status >= 500; }

}  // namespace

namespace {

// The series of one page, each label set once, numbered in the order they
// first came. The rows of a page repeat the same few hundred series tick
// after tick: a sample's series are found by the labels they share and their
// name, and the labels of a series are put together only the first time.
class PageSeries {
 public:
  // The number of the series of `labels`.
  std::uint32_t of(const LabelSet& labels) {
    const std::size_t hash = label_set_hash(labels);
    if (const auto series = find(labels, hash)) return *series;
    return add(LabelSet(labels), hash);
  }

  // The number of the series called `name` whose other labels are `shared`,
  // as for_each_series tells them for the sample since next_sample.
  std::uint32_t of(const SeriesLabels& shared, std::string_view name) {
    const std::uint32_t base = base_of(shared);
    const std::size_t hash = std::hash<std::string_view>()(name) ^ (base * 0x9e3779b97f4a7c15ULL);
    const auto [first, last] = by_name_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      const Named& named = named_[it->second];
      if (named.base == base && named.name == name) return named.series;
    }
    LabelSet labels = shared.named(name);
    const std::size_t labels_hash = label_set_hash(labels);
    std::optional<std::uint32_t> series = find(labels, labels_hash);
    if (!series) series = add(std::move(labels), labels_hash);
    by_name_.emplace(hash, named_.size());
    named_.push_back(Named{base, std::string(name), *series});
    return *series;
  }

  // The series of another sample come next.
  void next_sample() { sample_bases_.clear(); }

  const LabelSet& operator[](std::uint32_t series) const { return series_[series]; }
  std::size_t size() const { return series_.size(); }

 private:
  struct Named {
    std::uint32_t base;
    std::string name;
    std::uint32_t series;
  };

  std::optional<std::uint32_t> find(const LabelSet& labels, std::size_t hash) const {
    const auto [first, last] = by_labels_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (series_[it->second] == labels) return it->second;
    }
    return std::nullopt;
  }

  std::uint32_t add(LabelSet labels, std::size_t hash) {
    const auto series = static_cast<std::uint32_t>(series_.size());
    series_.push_back(std::move(labels));
    by_labels_.emplace(hash, series);
    return series;
  }

  // The number of the shared labels; the sample's own SeriesLabels objects
  // are looked up by address, without hashing them again.
  std::uint32_t base_of(const SeriesLabels& shared) {
    for (const auto& [known, base] : sample_bases_) {
      if (known == &shared) return base;
    }
    const std::size_t hash = label_set_hash(shared.labels);
    std::optional<std::uint32_t> base;
    const auto [first, last] = by_base_.equal_range(hash);
    for (auto it = first; it != last && !base; ++it) {
      if (bases_[it->second] == shared.labels) base = it->second;
    }
    if (!base) {
      base = static_cast<std::uint32_t>(bases_.size());
      bases_.push_back(shared.labels);
      by_base_.emplace(hash, *base);
    }
    sample_bases_.emplace_back(&shared, *base);
    return *base;
  }

  std::vector<LabelSet> series_;
  std::unordered_multimap<std::size_t, std::uint32_t> by_labels_;  // hash of a series' labels -> series
  std::vector<LabelSet> bases_;                                    // shared labels
  std::unordered_multimap<std::size_t, std::uint32_t> by_base_;    // hash of shared labels -> base
  std::vector<Named> named_;
  std::unordered_multimap<std::size_t, std::size_t> by_name_;  // hash of base and name -> named_
  std::vector<std::pair<const SeriesLabels*, std::uint32_t>> sample_bases_;
};

}  // namespace

// One row of a page, ready to send: the stale markers its tick put before it
// and its points, by series of the page.
struct RemoteWriter::Prepared {
  std::int64_t id = 0;
  double queued_at = 0;
  std::vector<std::uint32_t> stale;
  std::vector<std::pair<std::uint32_t, double>> points;  // series, value
  std::size_t point_count() const { return stale.size() + points.size(); }
};

struct RemoteWriter::Page {
  PageSeries series;
  std::vector<Prepared> rows;
};

RemoteWriter::RemoteWriter(asio::any_io_executor loop, MetricBuffer& buffer, Options options)
    : buffer_(buffer),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : get_logger("dorvane_agent.remote_write")),
      rows_added_(std::move(loop)) {
  if (!options_.post || !options_.random) throw std::invalid_argument("remote write needs post and random");
  options_.headers.insert(options_.headers.begin(),
                          {{"Content-Encoding", "snappy"},
                           {"Content-Type", "application/x-protobuf"},
                           {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                           {"User-Agent", std::string(PROGRAM_NAME) + "/" + std::string(AGENT_VERSION)}});
}

void RemoteWriter::stop() {
  stop_ = true;
  rows_added_.set();
}

RemoteWriter::Pending RemoteWriter::pending() {
  try {
    const SampleQueue::Unread unread = buffer_.unread(REMOTE_WRITE_READER);
    const double age = unread.oldest_queued_at ? std::max(0.0, options_.wall_clock() - *unread.oldest_queued_at) : 0.0;
    return {unread.rows, age};
  } catch (...) {
    return {};
  }
}

Task<void> RemoteWriter::run() {
  while (!stop_) {
    rows_added_.reset();
    std::vector<SampleQueue::StoredRow> rows;
    bool read = false;
    try {
      rows = buffer_.read(REMOTE_WRITE_READER, options_.page_rows);
      read = true;
    } catch (...) {
      buffer_.failed(BufferOperation::Read, std::current_exception());
    }
    if (!read) {
      co_await options_.sleep(buffer_.retry_delay(BufferOperation::Read));
      continue;
    }
    const bool full = static_cast<std::int64_t>(rows.size()) >= options_.page_rows;
    Page page = next_page(std::move(rows));
    if (page.rows.empty()) {
      if (!stop_) co_await rows_added_.wait(3600.0, options_.sleep);
      if (!full && !stop_) co_await options_.sleep(IDLE_SEC);  // rows come in bursts: gather them
      continue;
    }
    co_await push(std::move(page));
  }
}

RemoteWriter::Page RemoteWriter::next_page(std::vector<SampleQueue::StoredRow> rows) {
  // A full page may end inside a tick: its last tick is left for the next
  // page, so that staleness compares whole ticks (unless the page is all one
  // tick).
  struct Row {
    SampleQueue::StoredRow stored;
    std::optional<Sample> sample;
  };
  std::vector<Row> parsed;
  parsed.reserve(rows.size());
  for (auto& row : rows) {
    // A row without a sample's form has no series; it is passed over.
    std::optional<Sample> sample = sample_from_json(row.payload);
    parsed.push_back({std::move(row), std::move(sample)});
  }
  const auto same_tick = [](const Row& a, const Row& b) {
    return a.sample && b.sample && a.sample->collector() == b.sample->collector() &&
           a.stored.queued_at == b.stored.queued_at;
  };
  if (static_cast<std::int64_t>(parsed.size()) >= options_.page_rows) {
    std::size_t end = parsed.size();
    while (end > 1 && same_tick(parsed[end - 2], parsed.back())) --end;
    if (end > 1) parsed.resize(end - 1);
  }

  Page page;
  page.rows.reserve(parsed.size());
  std::vector<const LabelSet*> tick_labels;  // the series of one tick, for staleness
  for (std::size_t first = 0; first < parsed.size();) {
    std::size_t last = first + 1;
    while (last < parsed.size() && same_tick(parsed[first], parsed[last])) ++last;
    const std::size_t start = page.rows.size();
    for (std::size_t i = first; i < last; ++i) {
      Prepared row{parsed[i].stored.id, parsed[i].stored.queued_at, {}, {}};
      if (parsed[i].sample) {
        page.series.next_sample();
        for_each_series(*parsed[i].sample, options_.labels,
                        [&](const SeriesLabels& labels, std::string_view name, double value) {
                          row.points.emplace_back(page.series.of(labels, name), value);
                        });
      }
      page.rows.push_back(std::move(row));
    }
    if (parsed[first].sample) {
      tick_labels.clear();
      for (std::size_t i = start; i < page.rows.size(); ++i) {
        for (const auto& point : page.rows[i].points) tick_labels.push_back(&page.series[point.first]);
      }
      for (const LabelSet& labels : staleness_.tick_series(parsed[first].sample->collector(), tick_labels)) {
        page.rows[start].stale.push_back(page.series.of(labels));
      }
    }
    first = last;
  }
  return page;
}

Task<void> RemoteWriter::push(Page page) {
  const std::int64_t through = page.rows.back().id;
  constexpr std::size_t NOT_SENT = SIZE_MAX;
  for (;;) {
    // Rows past the age limit are never sent: an engine may refuse them for
    // ever.
    const double oldest_allowed = options_.wall_clock() - options_.max_sample_age_sec;
    // The request: each series of the page once, in the order it first comes
    // (the stale markers of a row before its points), its points in the
    // order of the rows.
    std::vector<TimeSeries> request;
    std::vector<std::size_t> place(page.series.size(), NOT_SENT);  // of a series of the page in the request
    std::size_t points = 0;
    const auto add = [&](std::uint32_t series, std::int64_t at, double value) {
      if (place[series] == NOT_SENT) {
        place[series] = request.size();
        request.push_back(TimeSeries{page.series[series], {}});
      }
      request[place[series]].samples.emplace_back(at, value);
      ++points;
    };
    std::int64_t newest = 0;
    for (auto& row : page.rows) {
      if (row.queued_at < oldest_allowed) {
        totals_.dropped_too_old += row.point_count();
        row.stale.clear();
        row.points.clear();
        continue;
      }
      const std::int64_t at = milliseconds(row.queued_at);
      for (const std::uint32_t series : row.stale) add(series, at, stale_marker());
      for (const auto& [series, value] : row.points) add(series, at, value);
      newest = std::max(newest, at);
    }
    if (request.empty()) break;

    std::exception_ptr failure;
    HttpResponse answer;
    try {
      answer = co_await options_.post(options_.headers, snappy_compress(encode_write_request(request)));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && (is_cancellation(failure) || stop_)) std::rethrow_exception(failure);
    if (!failure && answer.status >= 200 && answer.status < 300) {
      totals_.sent += points;
      last_pushed_ms_ = std::max(last_pushed_ms_, newest);
      rejecting_ = false;  // a refusal after this one is a new episode
      break;
    }
    if (!failure && !retried(answer.status)) {
      totals_.dropped_rejected += points;
      if (!rejecting_) {
        logger_.warning("remote write to {}: the engine refused {} sample(s) with status {}: {}", options_.url,
                        points, answer.status, literal_excerpt(Value(answer.body), QUOTED_BODY_CHARS));
      }
      rejecting_ = true;
      break;
    }
    ++totals_.failed;
    if (failure) {
      const auto [cause, hint] = describe_failure(failure);
      this->failed(cause, hint);
    } else {
      this->failed(fmt::format("the engine answered status {}", answer.status), "");
    }
    co_await options_.sleep(retry_delay(failure ? nullptr : &answer));
    if (stop_) co_return;
  }
  try {
    buffer_.acknowledge(REMOTE_WRITE_READER, through);
  } catch (...) {
    // Read again from the last progress kept: a few points may go twice, and
    // an engine takes a repeated point as the same.
    buffer_.failed(BufferOperation::Delete, std::current_exception());
    co_return;
  }
  if (options_.on_done) {
    std::vector<std::int64_t> ids;
    ids.reserve(page.rows.size());
    for (const auto& row : page.rows) ids.push_back(row.id);
    options_.on_done(ids);
  }
  recovered();  // after the progress moved on: the line counts what is still to go
}

double RemoteWriter::retry_delay(const HttpResponse* answer) {
  const double ceiling =
      std::min(REMOTE_WRITE_MAX_DELAY_SEC, REMOTE_WRITE_FIRST_DELAY_SEC * std::pow(2.0, std::max(0, attempt_ - 1)));
  double delay = options_.random() * ceiling;
  if (answer) {
    if (const auto asked = retry_after_sec(answer->retry_after)) delay = std::max(delay, *asked);
  }
  return std::min(delay, REMOTE_WRITE_MAX_DELAY_SEC);
}

void RemoteWriter::failed(const std::string& cause, const std::string& hint) {
  const double now = options_.clock();
  ++attempt_;
  const std::string advice = hint.empty() ? "" : "; " + hint;
  if (!failing_since_) {
    failing_since_ = now;
    last_line_at_ = now;
    logger_.warning("remote write to {} failed: {}{}", options_.url, cause, advice);
  } else if (now - *last_line_at_ >= REMOTE_WRITE_REPEAT_SEC) {
    last_line_at_ = now;
    logger_.warning("remote write to {} still failing after {}: {}{}", options_.url,
                    duration_text(now - *failing_since_), cause, advice);
  }
}

void RemoteWriter::recovered() {
  if (!failing_since_) return;
  const auto pending = pending_rows();
  logger_.info("remote write to {} works again after {}; {} rows still queued", options_.url,
               duration_text(options_.clock() - *failing_since_),
               pending ? std::to_string(*pending) : std::string("an unknown number of"));
  failing_since_.reset();
  last_line_at_.reset();
  attempt_ = 0;
}

Task<void> RemoteWriter::mark_all_stale(double timeout_sec) {
  // The rows still to push go first: markers stamped now would come before
  // them, and an engine would refuse them as out of order after the markers.
  // Then the markers, all within the time the stop grants.
  bool marked = false;
  std::size_t series_count = 0;
  const auto finish = [&]() -> Task<void> {
    for (;;) {
      std::vector<SampleQueue::StoredRow> rows = buffer_.read(REMOTE_WRITE_READER, options_.page_rows);
      if (rows.empty()) break;
      Page page = next_page(std::move(rows));
      if (page.rows.empty()) break;
      co_await push(std::move(page));
      // A page that did not go (the engine failed, and a stopping agent
      // does not wait to try again) leaves the rest, and the markers, to the
      // next start.
      if (failing()) co_return;
    }
    const std::vector<LabelSet> series = staleness_.all();
    series_count = series.size();
    if (series.empty()) {
      marked = true;
      co_return;
    }
    // After every point sent, and not before now: the markers end each series.
    const std::int64_t at = std::max(last_pushed_ms_ + 1, milliseconds(options_.wall_clock()));
    WriteBatch batch;
    for (const auto& labels : series) batch.add_stale(labels, at);
    const HttpResponse answer = co_await options_.post(options_.headers, batch.body());
    marked = answer.status >= 200 && answer.status < 300;
    if (marked) totals_.sent += batch.points();
  };
  // Whichever ends first: the last words, or the time the stop grants them.
  using namespace asio::experimental::awaitable_operators;
  co_await settle([&]() -> Task<void> { co_await (finish() || options_.sleep(timeout_sec)); }());
  if (!marked) {
    const std::optional<std::int64_t> pending = pending_rows();
    logger_.info("remote write to {}: no stale markers delivered at stop ({} rows still to push)", options_.url,
                 pending ? std::to_string(*pending) : std::string("an unknown number of"));
  }
}

}  // namespace dorvane
