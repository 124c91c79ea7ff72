/*
 * Runs each background body on its own std::jthread inside RunGuarded, so an escaping exception
 * becomes one log line instead of ending the process. A Task owns the thread and, when the parent
 * token can stop, a ParentLink whose stop_callback forwards the parent's request to the thread's
 * stop source. Move-assignment and destruction both request the stop first and then join, and Join
 * drops the link only after the thread has ended.
 */
#include "internal/sys/task.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace qovi::sys {

struct Task::ParentLink {
  struct Forward {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };
  // Registering the callback on a parent whose stop was already requested runs Forward at once,
  // inside this constructor.
  ParentLink(std::stop_token parent, std::stop_source source) : callback(std::move(parent), Forward{source}) {}
  std::stop_callback<Forward> callback;
};

LogSink StderrSink() {
  return [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

// The log line is built and written in a second try, outside the catch blocks, so that a failing
// sink or allocation cannot escape a noexcept function and terminate the process.
bool RunGuarded(std::string_view name, const LogSink& log, const std::function<void()>& body) noexcept {
  std::optional<std::string> what;
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    // For example "events" and a thrown 42 give "qovi: events: unknown exception\n".
    const std::string line = "qovi: " + std::string(name) + ": " + *what + "\n";
    if (log) {
      log(line);
    } else {
      StderrSink()(line);
    }
  } catch (...) {
    // The sink itself failed (no memory for the line): nothing is left to
    // report it through.
  }
  return false;
}

Task::Task() = default;
Task::Task(Task&&) noexcept = default;

// The current thread is stopped and joined before another takes its place; the self-check keeps a
// self-move from stopping and joining the task's own thread.
Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    RequestStop();
    Join();
    link_ = std::move(other.link_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() {
  RequestStop();
  Join();
}

Result<Task> Task::Start(std::string name, Body body, LogSink log, std::stop_token parent) {
  Task task;
  try {
    // name is copied into the thread because it is still needed for the error text below; the body
    // gets the jthread's own stop token.
    task.thread_ = std::jthread([name, body = std::move(body), log = std::move(log)](std::stop_token stop) {
      RunGuarded(name, log, [&] { body(std::move(stop)); });
    });
    if (parent.stop_possible()) {
      // The source shares the thread's stop state, so the parent's request reaches the body's
      // token.
      task.link_ = std::make_unique<ParentLink>(std::move(parent), task.thread_.get_stop_source());
    }
  } catch (const std::system_error& e) {
    return Error("starting " + name + ": " + e.code().message());
  } catch (const std::exception& e) {
    // The thread may be running when only the link failed (no memory): the
    // task then ends at its own stop request, on destruction.
    if (task.joinable()) return task;
    return Error("starting " + name + ": " + e.what());
  }
  return task;
}

void Task::RequestStop() {
  // On an empty or moved-from Task there is no thread and nothing to stop.
  if (thread_.joinable()) thread_.request_stop();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
  // The link is released even when there was no thread, leaving the Task with nothing attached to
  // the parent token.
  link_.reset();
}

}  // namespace qovi::sys
