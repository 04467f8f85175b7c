// A state of the agent with every member set, as the state file and the
// status command show it.
#pragma once

#include "agent/state.h"

namespace dorvane::testing {

inline AgentState sample_state() {
  AgentState state;
  state.pid = 4242;
  state.version = "0.1.0";
  state.started_at = 1772373785.0;  // 2026-03-01T14:03:05Z
  state.connection = std::string(CONNECTION_CONNECTED);
  state.connection_since = 1772373790.0;
  state.url = "wss://host/ws/agent";
  state.last_send = 1772373800.5;
  state.rows_queued = 3;
  state.samples_sent = 120;
  state.samples_dropped = 2;
  state.rows_evicted = 1;
  state.collectors = {{"cpu", 0.002, std::nullopt}, {"gpu", 0.25, "NVML: GPU is lost"}};
  state.last_command = AgentState::CommandState{"c-9", "upgrade", "ok", 0, 1772373810.0};
  state.updated_at = 1772373815.0;
  return state;
}

}  // namespace dorvane::testing
