// How the sim-server reports what it received: one readable line per request for the
// person watching, and one JSON object per request for scripts and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/server/management_server.h"

namespace monitor::sim {

// One line (no line end): the kind of request and its figures, e.g.
// "alarm  network_status_check | connect network is failed | network connect".
// Bodies are read by key, not as JSON: the agent's bodies need not be strict JSON.
std::string DescribeRequest(const RecordedRequest& request);

// {"time":..., "port":..., "method":..., "path":..., "headers":[[name, value], ...],
// "body":...}: headers as the HTTP library hands them over (by name), the body as a JSON string (bytes that
// are not UTF-8 become U+FFFD).
std::string RecordJson(const RecordedRequest& request, std::string_view time);

// A few lines on what the server saw: requests by kind, the alarms by name with their
// counts, and the figures of the last facility update that carried a LAN address.
std::string Summarize(const std::vector<RecordedRequest>& requests);

// The value written after "key": in a body: the quoted text, or the bare word up to the
// next comma, line end or brace; empty when the key is absent.
std::string BodyField(std::string_view body, std::string_view key);
// The quoted entries of the list written after "key":[ ... ].
std::string BodyList(std::string_view body, std::string_view key);

}  // namespace monitor::sim
