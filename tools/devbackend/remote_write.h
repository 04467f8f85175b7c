// The development backend as a remote-write receiver: it reads each request
// (snappy block format, a protobuf WriteRequest), checks it against the rules
// of the protocol, keeps the points it accepts by series and answers as a
// receiver does, or with a chosen failure.
//
// The messages are read by a small protobuf reader of our own, written from
// the wire format (varints, length-delimited fields, fixed64) rather than
// generated: a field the sender gets wrong then fails here instead of being
// read the same wrong way on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::devbackend {

namespace remote_write {
inline constexpr std::string_view PATH = "/api/v1/write";
inline constexpr std::string_view CONTENT_ENCODING = "snappy";
inline constexpr std::string_view CONTENT_TYPE = "application/x-protobuf";
inline constexpr std::string_view VERSION_HEADER = "X-Prometheus-Remote-Write-Version";
inline constexpr std::string_view VERSION = "0.1.0";
// The answer to a request that follows the protocol.
inline constexpr unsigned STATUS_OK = 204;
// The most a request body may expand to.
inline constexpr std::size_t MAX_UNCOMPRESSED_BYTES = 64 * 1024 * 1024;
}  // namespace remote_write

// A series' labels as (name, value) pairs.
using LabelSet = std::vector<std::pair<std::string, std::string>>;
// One point of a series: the timestamp in milliseconds since the epoch and
// the value.
using Point = std::pair<std::int64_t, double>;
using RemoteWriteSeries = std::map<LabelSet, std::vector<Point>>;

struct WriteSeries {
  LabelSet labels;  // as sent
  std::vector<Point> samples;
};

struct WriteRequest {
  std::vector<WriteSeries> timeseries;
};

// A body that is not a WriteRequest; what() names the first fault and its
// byte offset.
class WriteRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a serialised WriteRequest. Fields this reader does not know
// (metadata, exemplars, fields of later versions) are skipped; a known field
// with another wire type, a truncated field, a malformed varint and text that
// is not UTF-8 are errors.
WriteRequest parse_write_request(std::string_view bytes);

// A label set as the check lines show it: {__name__="up",job="a"}, with `"`,
// `\` and bytes outside printable ASCII escaped.
std::string show_labels(const LabelSet& labels);

// The parts of an HTTP request that the receiver looks at; an absent header
// is nullopt.
struct RemoteWriteRequest {
  std::string method = "POST";
  std::optional<std::string> content_encoding, content_type, version, user_agent;
  std::string body;
};

// One request as the receiver saw it.
struct RemoteWriteRecord {
  unsigned status = 0;  // the answer's status
  bool decoded = false;
  std::size_t series = 0, samples = 0;  // in the request, when decoded
};

struct RemoteWriteAnswer {
  unsigned status = remote_write::STATUS_OK;
  std::string body;          // why a request was refused; empty otherwise
  bool retry_after = false;  // send "Retry-After: 1"
  // Every rule the request broke, each as one "remote write check: ..." line.
  std::vector<std::string> violations;
  std::string summary;  // one short line for the operator
};

class RemoteWriteReceiver {
 public:
  // Checks, records and answers one request. A request that breaks rules but
  // can be read is accepted (204) so that its sender carries on; one that
  // cannot be read gets 400 with the reason; a request other than POST gets
  // 405. With a failure set, every request gets that status instead and
  // nothing of it is kept. Points are kept, and count as the series' latest,
  // only when the answer is 2xx: a sender sends a refused batch again.
  RemoteWriteAnswer receive(const RemoteWriteRequest& request);

  // Answers every request with this status (400 to 599) from now on; nullopt
  // goes back to answering as a receiver does. Throws std::invalid_argument
  // for any other status.
  void set_failure(std::optional<int> status);

  // The accepted points by series (labels sorted by name), in the order they
  // arrived.
  const RemoteWriteSeries& series() const { return series_; }
  // Every request received, in order.
  const std::vector<RemoteWriteRecord>& requests() const { return requests_; }
  // The closing summary's line: "remote write: 3 requests (204 2, 500 1),
  // 12 samples in 4 series".
  std::string summary() const;

 private:
  std::optional<int> failure_;
  RemoteWriteSeries series_;
  std::vector<RemoteWriteRecord> requests_;
};

}  // namespace dorvane::devbackend
