// The body of the hidden command "_agent": the agent in the foreground until
// the process is interrupted or terminated.
//
// Call RunAgentCommand from the main thread before any other thread exists:
// it blocks SIGINT and SIGTERM (so every thread started afterwards inherits
// the mask) and takes them on one sigwait thread, which requests stop of the
// process stop source; SIGPIPE is ignored so that a client hanging up
// mid-answer cannot kill the daemon. When the agent returns, the signal
// thread is ended and joined, signals that arrived meanwhile are consumed,
// and the previous mask and dispositions of SIGINT and SIGTERM are restored.
#pragma once

#include <functional>
#include <stop_token>

#include "internal/agent/agent.h"
#include "internal/base/result.h"

namespace qovi::agent {

// Runs action on the calling thread with the stop token and returns its
// result unchanged. On this platform it adds nothing else.
qovi::Status RunAgent(std::stop_token stop, const std::function<qovi::Status(std::stop_token)>& action);

// New, then Run of an Agent under RunAgent, with the signal handling above.
// The error of New or Run (the caller prints it and exits with status 1); ok
// after an orderly shutdown (exit status 0).
qovi::Status RunAgentCommand(Options options = {});

}  // namespace qovi::agent
