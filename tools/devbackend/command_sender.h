// Sends the commands asked for on the command line one at a time: the first
// once an agent has authenticated, each next one when the previous one has
// its result. The ids run cmd-1, cmd-2, ...
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/value.h"
#include "devbackend/backend.h"

namespace dorvane::devbackend {

class CommandSender {
 public:
  // Each command sent is announced on `out` as "command {id} {name} sent".
  CommandSender(std::vector<std::string> names, std::ostream& out);

  // The backend is built after its options, which hold on_frame.
  void attach(Backend& backend) { backend_ = &backend; }

  // To be called with every frame the backend has recorded and answered.
  void on_frame(const Value& frame);

 private:
  void send_next();

  std::vector<std::string> names_;
  std::ostream& out_;
  Backend* backend_ = nullptr;
  std::size_t next_ = 0;
  bool started_ = false;
  std::optional<std::string> waiting_for_;
};

}  // namespace dorvane::devbackend
