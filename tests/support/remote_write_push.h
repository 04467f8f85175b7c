// Remote-write requests made apart from the agent's own encoder: the
// protobuf WriteRequest as the real protobuf compiler encodes its text format
// (protoc --encode=prometheus.WriteRequest, schema tests/fixtures/remote_write.proto),
// compressed with snappy's block format, POSTed with the headers of remote
// write 1.0.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine_server.h"

namespace dorvane::testing {

// One series of a request: its labels, sent in the order given (a receiver
// expects them sorted by name, without repeats; a test may break that on
// purpose), and its samples in the order given.
struct WriteSeries {
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<SamplePoint> samples;
};

// Whether `protoc` is on the PATH; protoc_unavailable() says why not.
bool protoc_available();
std::string protoc_unavailable();

// The WriteRequest of `series` as protoc encodes it. Every value keeps its
// bits, NaNs too: a NaN other than protoc's own (the stale marker, say) is
// written into protoc's output in place of a stand-in value. Throws
// std::runtime_error with protoc's words when it fails.
std::string encode_write_request(const std::vector<WriteSeries>& series);

// The headers a remote-write 1.0 request carries besides Host and
// Content-Length: Content-Encoding: snappy, Content-Type:
// application/x-protobuf, X-Prometheus-Remote-Write-Version: 0.1.0 and a
// User-Agent.
std::vector<std::pair<std::string, std::string>> remote_write_headers();

// POSTs the request of `series` (encode_write_request, snappy-compressed) to
// `url` (http://host:port/path) and returns the answer, whatever its status.
// Throws boost::system::system_error when nothing answers at `url`.
HttpAnswer push_remote_write(const std::string& url, const std::vector<WriteSeries>& series);

}  // namespace dorvane::testing
