// What the development backend shows its operator: one short line per
// received frame or connection event, the frames file (every received frame
// as one compact JSON line, key masked) and the summary printed at the end.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace dorvane::devbackend {

// The frame's `type` member when it is text, else empty.
std::string_view frame_type(const Value& frame);

// A member as it appears in a summary line: text as it is when that keeps the
// line readable, numbers as number text, "-" when the member is absent.
std::string show(const Value* member);

// The frame with its `api_key` member, if any, replaced by "[REDACTED]".
Value mask_secrets(Value frame);

// One short human line for a received frame, e.g.
// "metrics seq=3 samples=12 buffered=false [cpu:2 memory:2 disk:8]"; a
// non-empty `outcome` is appended as " -> outcome" ("auth ... -> ok").
std::string summary_line(const Value& frame, std::string_view outcome = "");

// The lines printed when the backend ends: frames by type, samples per
// collector, the range of metrics sequence numbers, sessions, the line of
// remote write when not empty, and the rules broken (the first ten of them
// listed).
std::vector<std::string> closing_summary(const std::vector<Value>& frames,
                                         std::size_t sessions_accepted,
                                         std::size_t sessions_rejected,
                                         const std::vector<std::string>& violations = {},
                                         std::string_view remote_write = {});

// The record of one backend's run: every received frame with its key masked,
// kept in order and appended to the frames file, and the operator's lines.
// Either stream may be absent.
class Report {
 public:
  Report(std::ostream* frames_out, std::ostream* lines_out);

  // Keeps the frame masked and writes it to the frames file; returns the
  // masked frame, the only form that may be shown or passed on.
  Value record(const Value& frame);
  // One line for the operator, flushed at once.
  void line(std::string_view text) const;
  const std::vector<Value>& frames() const { return frames_; }
  // Stops writing: the streams belong to the caller, who may end before the
  // handlers that still hold this report.
  void detach();

 private:
  std::ostream* frames_out_;
  std::ostream* lines_out_;
  std::vector<Value> frames_;
};

}  // namespace dorvane::devbackend
