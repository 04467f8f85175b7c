/*
 * Decodes and checks remote-write requests. receive rejects anything but POST, checks the fixed
 * headers and the User-Agent, then unpacks the snappy block body and hands it to
 * parse_write_request. That parser walks the nested protobuf messages (WriteRequest, TimeSeries,
 * Label, Sample) with one MessageReader per message. Rule breaks are collected as violation lines
 * and leave the status alone: only an unreadable body turns into 400, and a status set by
 * set_failure overrides both. Accepted points are staged per sorted label set and moved into
 * series_ only on a 2xx answer, and every call appends one RemoteWriteRecord that summary later
 * tallies.
 */
#include "devbackend/remote_write.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/literal.h"
#include "core/text.h"

namespace dorvane::devbackend {

namespace {

// The wire types of the protobuf encoding.
enum WireType : unsigned { VARINT = 0, FIXED64 = 1, LEN = 2, FIXED32 = 5 };
// The field number sits above the 3-bit wire type in the tag, and 2^29-1 = 536870911 is the
// largest number the protobuf format allows, so anything above it is refused rather than matched
// against a known field.
constexpr std::uint64_t MAX_FIELD_NUMBER = (1u << 29) - 1;
// A 64-bit value needs ceil(64/7) = 10 varint bytes at most.
constexpr std::size_t MAX_VARINT_BYTES = 10;

// The stream identifier that opens snappy's framed format.
constexpr std::string_view FRAMED_SNAPPY_START("\xff\x06\x00\x00sNaPpY", 10);

// Reads the fields of one message; offsets are counted from the start of the
// whole body.
class MessageReader {
 public:
  // Nested readers get the parent field's bytes_offset as base, so every error names a byte offset
  // in the whole decompressed body, not in the sub-message.
  MessageReader(std::string_view bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  // Only the member that matches wire_type is filled; the others keep the zero from
  // value-initialisation in next().
  struct Field {
    std::uint64_t number;
    unsigned wire_type;
    std::size_t offset;       // of its tag
    std::uint64_t scalar;     // varint, fixed64 and fixed32 fields
    std::string_view bytes;   // length-delimited fields
    std::size_t bytes_offset;
  };

  // The next field, or nullopt at the end of the message.
  std::optional<Field> next() {
    // A message that ends between fields yields nullopt; one that ends inside a field throws from
    // varint(), fixed() or the length check instead.
    if (pos_ == bytes_.size()) return std::nullopt;
    Field field{};
    field.offset = offset();
    // For example, the tag byte 0x0a = 10 gives field number 1 and wire type 2 (LEN), which is
    // WriteRequest.timeseries.
    const std::uint64_t key = varint();
    field.number = key >> 3;
    field.wire_type = static_cast<unsigned>(key & 7);
    if (field.number == 0 || field.number > MAX_FIELD_NUMBER) {
      throw WriteRequestError(fmt::format("field number {} at byte {} is out of range", field.number, field.offset));
    }
    // Wire types 3, 4, 6 and 7 reach default and throw, so an unknown field is skipped only when
    // its wire type is one of the four handled here.
    switch (field.wire_type) {
      case VARINT:
        field.scalar = varint();
        break;
      case FIXED64:
        field.scalar = fixed(8, "fixed64", field);
        break;
      case FIXED32:
        field.scalar = fixed(4, "fixed32", field);
        break;
      case LEN: {
        const std::uint64_t length = varint();
        // Comparing with the remaining size, instead of adding the length to pos_, keeps a huge
        // declared length such as 2^64-1 from wrapping around.
        if (length > bytes_.size() - pos_) {
          throw WriteRequestError(fmt::format("field {} at byte {}: length {} runs past the end of its message",
                                              field.number, field.offset, length));
        }
        field.bytes_offset = offset();
        // The view points into the caller's buffer. The parse functions copy text out through
        // utf8_text, so results do not depend on that buffer staying alive.
        field.bytes = bytes_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        break;
      }
      default:
        throw WriteRequestError(fmt::format("unsupported wire type {} at byte {}", field.wire_type, field.offset));
    }
    return field;
  }

 private:
  std::size_t offset() const { return base_ + pos_; }

  // This is little-endian base-128: each byte adds its low 7 bits at shift 7*i, and a clear high
  // bit ends the number. For example, 0x96 0x01 gives 0x16 | 1<<7 = 150.
  std::uint64_t varint() {
    const std::size_t start = offset();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < MAX_VARINT_BYTES; ++i) {
      if (pos_ == bytes_.size()) throw WriteRequestError(fmt::format("truncated varint at byte {}", start));
      const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
      // The tenth byte holds the 64th bit only.
      if (i == MAX_VARINT_BYTES - 1 && byte > 1) break;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    throw WriteRequestError(fmt::format("varint of more than 64 bits at byte {}", start));
  }

  // Reads `size` bytes little-endian, as fixed32 and fixed64 are encoded. `field` is used only for
  // the error message, and the check uses the remaining size for the same wrap-around reason as
  // the LEN case.
  std::uint64_t fixed(std::size_t size, std::string_view kind, const Field& field) {
    if (bytes_.size() - pos_ < size) {
      throw WriteRequestError(fmt::format("{} field {} at byte {} runs past the end of its message", kind,
                                          field.number, field.offset));
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += size;
    return value;
  }

  std::string_view bytes_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

// A known field must come with its own wire type.
void expect_wire_type(const MessageReader::Field& field, std::string_view name, unsigned wire_type) {
  if (field.wire_type != wire_type) {
    throw WriteRequestError(fmt::format("{} at byte {} has wire type {} ({} belongs)", name, field.offset,
                                        field.wire_type, wire_type));
  }
}

// invalid_utf8_offset gives npos for valid text. Otherwise its offset is added to bytes_offset, so
// the message names the bad byte's position in the whole body.
std::string utf8_text(const MessageReader::Field& field, std::string_view name) {
  if (const std::size_t bad = invalid_utf8_offset(field.bytes); bad != std::string_view::npos) {
    throw WriteRequestError(fmt::format("{} at byte {} is not UTF-8", name, field.bytes_offset + bad));
  }
  return std::string(field.bytes);
}

// Other field numbers are read and dropped. A repeated name or value keeps the last one, and an
// absent one stays empty, which check_labels reports for values.
std::pair<std::string, std::string> parse_label(std::string_view bytes, std::size_t base) {
  std::pair<std::string, std::string> label;
  MessageReader reader(bytes, base);
  while (auto field = reader.next()) {
    if (field->number == 1) {
      expect_wire_type(*field, "Label.name", LEN);
      label.first = utf8_text(*field, "Label.name");
    } else if (field->number == 2) {
      expect_wire_type(*field, "Label.value", LEN);
      label.second = utf8_text(*field, "Label.value");
    }
  }
  return label;
}

Point parse_sample(std::string_view bytes, std::size_t base) {
  // A sample that lacks either field keeps timestamp 0 or value 0.0.
  Point point{0, 0.0};
  MessageReader reader(bytes, base);
  while (auto field = reader.next()) {
    if (field->number == 1) {
      expect_wire_type(*field, "Sample.value", FIXED64);
      // The fixed64 bits are copied into the double unchanged; a numeric cast would instead turn
      // the bit pattern into a huge integer value.
      std::memcpy(&point.second, &field->scalar, sizeof point.second);
    } else if (field->number == 2) {
      expect_wire_type(*field, "Sample.timestamp", VARINT);
      // The cast back to int64 restores negative timestamps, which arrive as 64-bit
      // two's-complement varints.
      point.first = static_cast<std::int64_t>(field->scalar);
    }
  }
  return point;
}

WriteSeries parse_series(std::string_view bytes, std::size_t base) {
  WriteSeries series;
  MessageReader reader(bytes, base);
  while (auto field = reader.next()) {
    if (field->number == 1) {
      expect_wire_type(*field, "TimeSeries.labels", LEN);
      // Labels are kept in the order sent; order and duplicates are judged later by check_labels.
      series.labels.push_back(parse_label(field->bytes, field->bytes_offset));
    } else if (field->number == 2) {
      expect_wire_type(*field, "TimeSeries.samples", LEN);
      series.samples.push_back(parse_sample(field->bytes, field->bytes_offset));
    }
  }
  return series;
}

// For example, a tab becomes \x09, and each byte of a non-ASCII UTF-8 character becomes its own
// \xNN, so output stays printable ASCII.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
}

std::string show_name(std::string_view name) {
  // An empty name still shows as "" in a message instead of vanishing between words.
  if (name.empty()) return "\"\"";
  std::string out;
  append_escaped(out, name);
  return out;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A header that must carry one exact value.
void check_header(std::vector<std::string>& violations, std::string_view name,
                  const std::optional<std::string>& given, std::string_view expected) {
  // An absent header and a wrong value give different lines; literal_str quotes the given value so
  // that odd bytes stay visible.
  if (!given) {
    violations.push_back(fmt::format("no {} header ({} belongs)", name, expected));
  } else if (*given != expected) {
    violations.push_back(fmt::format("{} {} ({} belongs)", name, literal_str(*given), expected));
  }
}

// The rules of one series' labels.
void check_labels(std::vector<std::string>& violations, const LabelSet& labels, const std::string& shown) {
  // Four independent checks follow, each adding its own line, so one series can add several
  // violations.
  if (std::none_of(labels.begin(), labels.end(), [](const auto& l) { return l.first == "__name__"; })) {
    violations.push_back(fmt::format("series {} has no __name__", shown));
  }
  // Plain std::string comparison orders names bytewise. The break reports only the first pair out
  // of order.
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (labels[i - 1].first > labels[i].first) {
      violations.push_back(fmt::format("series {} has labels out of order ({} before {})", shown,
                                       show_name(labels[i - 1].first), show_name(labels[i].first)));
      break;
    }
  }
  // `repeated` keeps a name sent three times to one line. The views stay valid because `labels`
  // outlives both sets.
  std::set<std::string_view> names, repeated;
  for (const auto& [name, value] : labels) {
    if (!names.insert(name).second && repeated.insert(name).second) {
      violations.push_back(fmt::format("series {} repeats the label {}", shown, show_name(name)));
    }
  }
  for (const auto& [name, value] : labels) {
    if (value.empty()) violations.push_back(fmt::format("series {} has an empty value for {}", shown, show_name(name)));
  }
}

}  // namespace

// The top-level reader has base 0. Fields other than 1 (metadata and the like) are skipped by the
// loop.
WriteRequest parse_write_request(std::string_view bytes) {
  WriteRequest request;
  MessageReader reader(bytes, 0);
  while (auto field = reader.next()) {
    if (field->number == 1) {
      expect_wire_type(*field, "WriteRequest.timeseries", LEN);
      request.timeseries.push_back(parse_series(field->bytes, field->bytes_offset));
    }
  }
  return request;
}

std::string show_labels(const LabelSet& labels) {
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    // A size above 1 means a pair already follows "{", so a comma goes before every pair but the
    // first.
    if (out.size() > 1) out += ',';
    append_escaped(out, name);
    out += "=\"";
    append_escaped(out, value);
    out += '"';
  }
  return out + "}";
}

RemoteWriteAnswer RemoteWriteReceiver::receive(const RemoteWriteRequest& request) {
  RemoteWriteAnswer answer;
  RemoteWriteRecord record;
  std::vector<std::string> violations;
  // Every return goes through finish, so each request, including a 405, is recorded exactly once.
  // The status is copied here, after any failure override has been applied.
  auto finish = [&] {
    for (std::string& v : violations) answer.violations.push_back("remote write check: " + std::move(v));
    record.status = answer.status;
    requests_.push_back(record);
    return answer;
  };

  // A non-POST request returns before headers or body are looked at, so its record keeps decoded
  // false and zero counts.
  if (request.method != "POST") {
    violations.push_back(fmt::format("a {} request (POST belongs)", request.method));
    answer.status = 405;
    answer.body = "remote write takes POST requests only\n";
    answer.summary = fmt::format("remote write: {} request -> 405", request.method);
    return finish();
  }

  check_header(violations, "Content-Encoding", request.content_encoding, remote_write::CONTENT_ENCODING);
  check_header(violations, "Content-Type", request.content_type, remote_write::CONTENT_TYPE);
  check_header(violations, remote_write::VERSION_HEADER, request.version, remote_write::VERSION);
  // User-Agent has no fixed value, so only its presence and non-emptiness are checked.
  if (!request.user_agent) {
    violations.push_back("no User-Agent header");
  } else if (request.user_agent->empty()) {
    violations.push_back("an empty User-Agent header");
  }

  // The body: snappy's block format around a WriteRequest.
  std::optional<WriteRequest> decoded;
  std::string refusal;
  const std::string& body = request.body;
  std::size_t expanded = 0;
  std::string message;
  // The stream identifier is checked first, so a framed body gets its own message instead of the
  // generic one below.
  if (std::string_view(body).starts_with(FRAMED_SNAPPY_START)) {
    refusal = "the body is in snappy's framed format (the block format belongs)";
  } else if (!snappy::IsValidCompressedBuffer(body.data(), body.size()) ||
             !snappy::GetUncompressedLength(body.data(), body.size(), &expanded)) {
    refusal = "the body is not snappy block-compressed data";
  } else if (expanded > remote_write::MAX_UNCOMPRESSED_BYTES) {
    // The length comes from the block header before Uncompress runs, so a body that would expand
    // past MAX_UNCOMPRESSED_BYTES is refused without allocating that memory.
    refusal = fmt::format("the body expands to {} bytes (at most {} are read)", expanded,
                          remote_write::MAX_UNCOMPRESSED_BYTES);
  } else if (!snappy::Uncompress(body.data(), body.size(), &message)) {
    refusal = "the body is not snappy block-compressed data";
  } else {
    try {
      decoded = parse_write_request(message);
    } catch (const WriteRequestError& e) {
      refusal = fmt::format("the body is not a WriteRequest: {}", e.what());
    }
  }
  // refusal is non-empty exactly when decoded is empty, since every branch that fails to decode
  // sets it.
  if (!refusal.empty()) violations.push_back(refusal);

  // Each series: its labels, and its timestamps against what came before.
  std::map<LabelSet, std::int64_t> latest;                // within this request
  // This holds every timestamp seen in the request, so a repeat is caught even when other
  // timestamps came between.
  std::map<LabelSet, std::set<std::int64_t>> this_request;  // timestamps per series
  std::vector<std::pair<LabelSet, Point>> accepted;
  if (decoded) {
    record.decoded = true;
    record.series = decoded->timeseries.size();
    for (const WriteSeries& series : decoded->timeseries) {
      const std::string shown = show_labels(series.labels);
      check_labels(violations, series.labels, shown);
      // Sorting makes the same labels sent in different orders one series; `shown` keeps the order
      // as sent for messages.
      LabelSet key = series.labels;
      std::sort(key.begin(), key.end());
      for (const Point& point : series.samples) {
        ++record.samples;
        std::optional<std::int64_t> previous;
        // The comparison uses the latest timestamp from this request if there is one, else the
        // last stored point. For example, with 1000 stored and 2000 then 1500 sent, 1500 is
        // reported as "after 2000".
        if (auto it = latest.find(key); it != latest.end()) {
          previous = it->second;
        } else if (auto kept = series_.find(key); kept != series_.end() && !kept->second.empty()) {
          previous = kept->second.back().first;
        }
        // The duplicate check comes first, so a repeated timestamp gets only the "twice" line and
        // not also an "after" line.
        if (!this_request[key].insert(point.first).second) {
          violations.push_back(fmt::format("series {} has timestamp {} twice in one request", shown, point.first));
        } else if (previous && point.first <= *previous) {
          violations.push_back(fmt::format("series {} has timestamp {} after {}", shown, point.first, *previous));
        }
        // Points that break rules are still staged. latest follows the last timestamp sent, not
        // the highest.
        latest[key] = point.first;
        accepted.emplace_back(key, point);
      }
    }
  }

  const std::string counted = decoded ? fmt::format("remote write: {}, {}", plural(record.series, "series", "series"),
                                                    plural(record.samples, "sample", "samples"))
                                      : std::string("remote write: undecodable body");
  if (failure_) {
    answer.status = static_cast<unsigned>(*failure_);
    // Retry-After is asked for on 429 and 5xx only. In this branch `accepted` is dropped, though
    // the record still counts what the body held.
    answer.retry_after = *failure_ == 429 || *failure_ >= 500;
    answer.body = fmt::format("answered {} on demand\n", *failure_);
    answer.summary = fmt::format("{} -> {}", counted, *failure_);
  } else if (!decoded) {
    answer.status = 400;
    answer.body = refusal + "\n";
    answer.summary = fmt::format("{} -> 400 ({})", counted, refusal);
  } else {
    // The status stays at its default, STATUS_OK (204), and only this branch stores points,
    // appended in arrival order per series.
    answer.summary = counted;
    for (auto& [key, point] : accepted) series_[std::move(key)].push_back(point);
  }
  return finish();
}

void RemoteWriteReceiver::set_failure(std::optional<int> status) {
  // nullopt skips the check and clears the failure.
  if (status && (*status < 400 || *status > 599)) {
    throw std::invalid_argument(fmt::format("a failure status is 400 to 599, not {}", *status));
  }
  failure_ = status;
}

std::string RemoteWriteReceiver::summary() const {
  // The std::map lists statuses in ascending order. Samples are counted from series_, so refused
  // requests add none.
  if (requests_.empty()) return "remote write: 0 requests";
  std::map<unsigned, std::size_t> statuses;
  for (const RemoteWriteRecord& r : requests_) ++statuses[r.status];
  std::string tally;
  for (const auto& [status, n] : statuses) tally += fmt::format("{}{} {}", tally.empty() ? "" : ", ", status, n);
  std::size_t samples = 0;
  for (const auto& [labels, points] : series_) samples += points.size();
  return fmt::format("remote write: {} ({}), {} in {}", plural(requests_.size(), "request", "requests"), tally,
                     plural(samples, "sample", "samples"), plural(series_.size(), "series", "series"));
}

}  // namespace dorvane::devbackend
