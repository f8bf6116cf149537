// The relay's state lines: what its log says when a signaling server's
// knock stream or publications, or the router's port mapping, change state.
// Each outcome of an attempt becomes a StateChangeReporter outcome (subject,
// state, line); the reporter decides whether the line is due, and a line of
// a good state is news while the others are warnings. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "relay/eventlog/event_log.h"
#include "relay/eventlog/state_reporter.h"
#include "signaling/transport.h"

namespace tessaro::relay {

struct StateLine {
  std::string subject;
  StateChangeReporter::Outcome outcome;
  LogLevel Level() const { return outcome.good ? LogLevel::Info : LogLevel::Warning; }
};

// One stream attempt or publication of a signaling server.
StateLine SignalingStateLine(const signaling::LinkOutcome& o);

// The outcome of a mapping round: held (protocol and external port) or not,
// with the problems the round met, last one last.
StateLine MappingRoundStateLine(bool mapped, const std::string& protocol, int externalPort,
                                const std::vector<std::string>& problems);
// A held mapping the router no longer keeps.
StateLine MappingLostStateLine(const std::string& protocol);

}  // namespace tessaro::relay
