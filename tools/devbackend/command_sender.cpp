/*
 * Drives the command list from the backend's frame callback. The first command goes out on an auth
 * frame once a session has been accepted. Each later one goes out on a command_result whose
 * command_id equals the id awaited. Nothing is sent before attach.
 */
#include "devbackend/command_sender.h"

#include <utility>

#include <fmt/format.h>

#include "devbackend/frame_check.h"

namespace dorvane::devbackend {

CommandSender::CommandSender(std::vector<std::string> names, std::ostream& out)
    : names_(std::move(names)), out_(out) {}

void CommandSender::on_frame(const Value& frame) {
  const Value* type = frame.find("type");
  if (backend_ == nullptr || type == nullptr || !type->is_str()) return;
  // sessions_accepted() already counts this agent because on_frame runs after the answer; a
  // refused login leaves it at zero, so nothing starts.
  if (!started_ && type->as_str() == wire::TYPE_AUTH && backend_->sessions_accepted() > 0) {
    started_ = true;
    send_next();
  } else if (type->as_str() == wire::TYPE_COMMAND_RESULT && waiting_for_ && frame.find("command_id") &&
             *frame.find("command_id") == Value(*waiting_for_)) {
    waiting_for_.reset();
    send_next();
  }
}

void CommandSender::send_next() {
  if (next_ >= names_.size()) return;
  const std::string id = fmt::format("cmd-{}", next_ + 1);
  // With no authenticated agent connected, the command stays unsent and next_ does not move.
  if (!backend_->send_command(names_[next_], id)) return;
  out_ << fmt::format("command {} {} sent", id, names_[next_]) << std::endl;
  waiting_for_ = id;
  ++next_;
}

}  // namespace dorvane::devbackend
