/*
 * Runs the desktop window's model. A poller task asks the agent for its status every
 * poll_interval, and the window task turns each snapshot and each frame's clicks and edits into
 * screen moves. Short tasks carry out a registration or an administrator action and report back
 * through mu_ and reg_mu_, with redraw requests. Start must come first, as it stores the window
 * that redraws reach and starts the poller; every task goes through spawn, which joins finished
 * ones as new ones start, and the destructor stops and joins the rest.
 */
#include "internal/gui/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "internal/cli/cli.h"
#include "internal/elevate/elevate.h"
#include "internal/sys/command.h"
#include "internal/sys/host.h"

namespace qovi::gui {

Deps ProcessDeps() {
  Deps d;
  d.call = [](std::string_view method, std::optional<std::string> params, const ipc::ProgressFunc& progress) {
    return ipc::Call(method, std::move(params), progress);
  };
  // Only whether the service is installed is shown: that needs no run of
  // launchctl, which would cost a process every 3 s while the service is down.
  d.query = [] {
    service::ServiceState s;
    s.installed = service::Installed();
    return s;
  };
  d.migrate_legacy = [] { cli::MigrateLegacy(cli::ProcessEnv(std::nullopt), true); };
  d.run_elevated = [](const std::string& program, const std::vector<std::string>& words) {
    return elevate::Run(sys::RealRunner(), program, words);
  };
  Result<std::string> exe = sys::RealHost().ExecutablePath();
  // When the path cannot be had, executable stays empty.
  if (exe.ok()) d.executable = exe.value();
  d.clock = &sys::SystemClock();
  return d;
}

App::App(Deps deps) : deps_(std::move(deps)) {}

App::~App() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Tasks are taken out under the lock, and every stop is requested before any is joined, so the
    // poller's sleep ends while the others finish.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.task.RequestStop();
  // Each task joins as it is destroyed.
}

void App::Start(Window* window) {
  w_ = window;
  spawn("status", [this](std::stop_token stop) { pollStatus(stop); });
}

void App::spawn(std::string_view name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(tasks_mu_);
  // Erasing a finished task joins its thread, whose body has already ended.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // What escapes the body is written by the task's guard, as
  // "qovi: <name>: <what>", after the body has marked itself done.
  Result<sys::Task> task = sys::Task::Start(std::string(name), [body = std::move(body), done](std::stop_token stop) {
    struct MarkDone {
      std::atomic<bool>* done;
      // Runs as the body returns or throws, so a task that failed is still pruned.
      ~MarkDone() { done->store(true); }
    } mark{done.get()};
    body(std::move(stop));
  });
  if (!task.ok()) {
    sys::StderrSink()("qovi: " + task.error().message() + "\n");
    return;
  }
  tasks_.push_back(Task{std::move(task).value(), done});
}

void App::redraw() {
  if (w_ != nullptr) w_->Invalidate();
}

// ---- status -------------------------------------------------------------------

void App::pollStatus(std::stop_token stop) {
  // Runs once, on the poller, before the first status poll.
  deps_.migrate_legacy();
  for (;;) {
    refreshStatus();
    // SleepFor reports kStopped once stop is requested; otherwise the loop polls again, every 3 s
    // by default.
    if (deps_.clock->SleepFor(deps_.poll_interval, stop) == sys::WakeReason::kStopped) return;
  }
}

void App::refreshStatus() {
  ipc::CallResult r = deps_.call("status", std::nullopt, nullptr);
  ipc::StatusResponse status;
  bool up = r.status.ok();
  // installed is asked of the installer only when the agent does not answer; an answering agent
  // counts as installed.
  bool installed = true;
  if (up) {
    // A status that does not decode shows as all zero.
    if (!r.response.Decode(&status).ok()) status = ipc::StatusResponse{};
  } else {
    installed = deps_.query().installed;
  }
  {
    // The four fields change under one lock, so a snapshot never mixes two polls.
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    service_up_ = up;
    installed_ = installed;
    polled_ = true;
  }
  redraw();
}

Snapshot App::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{status_, service_up_, polled_, busy_};
}

void App::setBusy(std::string text) {
  {
    std::lock_guard lock(mu_);
    busy_ = std::move(text);
  }
  redraw();
}

void App::setErrMsg(std::string text) {
  std::lock_guard lock(mu_);
  err_msg_ = std::move(text);
}

std::string App::errMsg() const {
  std::lock_guard lock(mu_);
  return err_msg_;
}

bool App::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

int App::regStep() const {
  std::lock_guard lock(reg_mu_);
  return reg_step_;
}

std::optional<ipc::RegisterResult> App::regResult() const {
  std::lock_guard lock(reg_mu_);
  return reg_result_;
}

// ---- state machine and input ------------------------------------------------------

void App::syncScreen() {
  Snapshot s = snapshot();
  // Until the first poll ends, the screen stays as it is.
  if (!s.polled) return;
  // Left by handleEvents once the registration task reports done.
  if (current_ == Screen::kRegistering) return;
  if (!s.service_up) {
    setScreen(Screen::kNoService);
    return;
  }
  if (s.status.registered) {
    // A registered agent moves the form or the no-service screen to connected; connected and about
    // stay put.
    if (current_ == Screen::kRegister || current_ == Screen::kNoService) setScreen(Screen::kConnected);
    return;
  }
  // An unregistered agent sends any other screen back to the form.
  setScreen(Screen::kRegister);
}

std::string App::getPin() const {
  std::string pin;
  for (const Editor& e : pin_editors_) pin += e.Text();
  return pin;
}

bool App::HasPendingInput() const {
  for (const Clickable* c : {&connect_btn_, &pause_btn_, &about_btn_, &disconn_btn_, &back_btn_, &install_btn_}) {
    if (c->Pending()) return true;
  }
  if (org_editor_.HasEvents() || org_editor_.FocusRequested()) return true;
  for (const Editor& e : pin_editors_) {
    if (e.HasEvents() || e.FocusRequested()) return true;
  }
  return false;
}

void App::handleEvents() {
  syncScreen();
  // Read once per frame; while a busy text is shown, the buttons that start an action are ignored.
  const bool busy = !snapshot().busy.empty();

  if (connect_btn_.Clicked() && !busy) {
    std::string org = org_editor_.Text();
    std::string pin = getPin();
    if (org.empty()) {
      setErrMsg(std::string(kOrgRequiredText));
      return;
    }
    // Each box keeps at most one digit, so fewer than four characters means a box is empty.
    if (RuneCount(pin) < 4) {
      setErrMsg(std::string(kPinIncompleteText));
      return;
    }
    setScreen(Screen::kRegistering);
    setErrMsg("");
    reg_org_id_ = org;
    {
      // A previous registration's done flag and error are cleared before the task starts;
      // otherwise the check below could end the new registration at once.
      std::lock_guard lock(reg_mu_);
      reg_step_ = 0;
      reg_done_ = false;
      reg_result_.reset();
      reg_err_.clear();
    }
    startRegistration(std::move(org), std::move(pin));
  }
  if (pause_btn_.Clicked() && !busy) {
    // The button resumes or pauses according to the last polled paused state.
    if (snapshot().status.paused) {
      runElevated(std::string(kResumingText), {"resume"});
    } else {
      runElevated(std::string(kPausingText), {"pause"});
    }
  }
  if (about_btn_.Clicked()) setScreen(Screen::kAbout);
  if (back_btn_.Clicked()) setScreen(Screen::kConnected);
  if (disconn_btn_.Clicked() && !busy) runElevated(std::string(kDisconnectingText), {"disconnect"});
  if (install_btn_.Clicked() && !busy) {
    setErrMsg("");  // the last action's notice gives way to this one's
    setBusy(std::string(kInstallingText));
    installService();
  }
  // A failed registration returns to the form with the agent's error; a finished one goes to
  // connected.
  if (current_ == Screen::kRegistering) {
    bool done = false;
    std::string err;
    {
      std::lock_guard lock(reg_mu_);
      done = reg_done_;
      err = reg_err_;
    }
    if (done) {
      if (!err.empty()) {
        setScreen(Screen::kRegister);
        setErrMsg(std::move(err));
      } else {
        setScreen(Screen::kConnected);
      }
    }
  }
  // The organisation field's edits need nothing here; take them so they do
  // not wait.
  Editor::Event ev;
  while (org_editor_.Update(&ev)) {
  }
  for (size_t i = 0; i < pin_editors_.size(); ++i) {
    Editor& e = pin_editors_[i];
    while (e.Update(&ev)) {
      // An overflow event carries text that did not fit the box, and it is taken as a paste.
      if (ev.kind == Editor::Event::Kind::kOverflow) {
        fillPinFrom(i, ev.text);
        continue;
      }
      std::string digit;
      // Only the first digit is kept: "a7" becomes "7" and "x" becomes empty.
      for (char c : e.Text()) {
        if (c >= '0' && c <= '9') {
          digit = std::string(1, c);
          break;
        }
      }
      if (digit != e.Text()) e.SetText(digit);
      // A digit moves the focus on; the fourth box keeps it.
      if (!digit.empty() && i + 1 < pin_editors_.size()) pin_editors_[i + 1].Focus();
    }
  }
}

void App::fillPinFrom(size_t first, std::string_view pasted) {
  // A PIN pasted into a box: its digits fill that box and the ones after
  // it, as if typed one by one; the focus goes to the box after the last
  // one filled (it stays in the fourth).
  size_t box = first;
  // Pasting "12-34" into box 1 fills boxes 1, 2 and 3 with 1, 2 and 3, then stops at the end; box
  // is then 4, so the focus goes to box min(4, 3) = 3.
  for (char c : pasted) {
    if (box == pin_editors_.size()) break;
    if (c >= '0' && c <= '9') pin_editors_[box++].SetText(std::string(1, c));
  }
  if (box == first) return;
  pin_editors_[std::min(box, pin_editors_.size() - 1)].Focus();
}

void App::setScreen(Screen s) {
  if (s == current_) return;
  // A notice belongs to the screen it was shown on, and a PIN to the
  // registration it was typed for: back on the form after the device was
  // connected (a disconnect), the boxes are empty.
  setErrMsg("");
  // A failed registration or a lost service keeps the PIN already typed.
  if (s == Screen::kRegister && (current_ == Screen::kConnected || current_ == Screen::kAbout)) {
    for (Editor& e : pin_editors_) e.SetText("");
  }
  scroll_ = ScrollState{};
  current_ = s;
}

// ---- tasks ----------------------------------------------------------------------

void App::startRegistration(std::string org, std::string pin) {
  // The stop token is unused: the call runs to its end, and the destructor waits for it.
  spawn("register", [this, org = std::move(org), pin = std::move(pin)](std::stop_token) {
    ipc::RegisterRequest req{org, pin};
    ipc::CallResult r =
        deps_.call("register", ipc::ToJson(req), [this](const ipc::RegisterProgress& p) { onRegisterProgress(p); });
    {
      // Done and its outcome are set together, so handleEvents never sees done without the error.
      std::lock_guard lock(reg_mu_);
      reg_done_ = true;
      if (!r.status.ok()) {
        reg_err_ = r.status.error().message();
      } else {
        ipc::RegisterResult result;
        // A result that does not decode is stored as an empty one and still counts as success.
        if (!r.response.Decode(&result).ok()) result = ipc::RegisterResult{};
        reg_result_ = std::move(result);
      }
    }
    // Polled after reg_mu_ is released, so the connected screen can show the registered state.
    refreshStatus();
  });
}

void App::onRegisterProgress(const ipc::RegisterProgress& p) {
  // Step 2 reported as "complete" gives 3; any other status gives 2.
  int step = static_cast<int>(p.step) + (p.status == "complete" ? 1 : 0);
  {
    std::lock_guard lock(reg_mu_);
    reg_step_ = step;
  }
  redraw();
}

void App::runElevated(std::string busy, std::vector<std::string> words) {
  setErrMsg("");  // the last action's notice gives way to this one's
  setBusy(std::move(busy));
  // adminExe is read on the task, so the installed agent is looked for when the action runs.
  spawn("action", [this, words = std::move(words)](std::stop_token) { finishElevated(adminExe(), words); });
}

void App::installService() {
  spawn("install", [this](std::stop_token) { finishElevated(installerExe(), {"service", "install"}); });
}

void App::finishElevated(const std::string& program, const std::vector<std::string>& words) {
  Result<std::string> out = deps_.run_elevated(program, words);
  // Busy clears after the program returns; the notice becomes the failure message, or empty on
  // success.
  setBusy("");
  setErrMsg(out.ok() ? std::string() : out.error().message());
  refreshStatus();
}

std::string App::installerExe() const {
  const std::string& exe = deps_.executable;
  size_t slash = exe.rfind('/');
  // With executable /a/b/app the candidate is /a/b/ followed by kSiblingProgram; with no slash it
  // is that name alone.
  std::string sibling = (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + std::string(kSiblingProgram);
  struct stat st {};
  // The sibling is used only if it exists as a regular file; otherwise the running executable runs
  // itself.
  if (::stat(sibling.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return sibling;
  return exe;
}

std::string App::adminExe() const {
  struct stat st {};
  // Any existing entry at the installed path is used, whatever its type; otherwise the installer
  // program is used.
  if (::stat(deps_.installed_agent.c_str(), &st) == 0) return deps_.installed_agent;
  return installerExe();
}

}  // namespace qovi::gui
