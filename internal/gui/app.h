// The desktop window's whole state and behaviour, apart from the toolkit:
// the agent's last status (polled every 3 s), the screen shown, the widgets'
// state, the registration in progress and the running administrator action;
// the screen state machine and the per-frame input handling; and the layouts
// of the five screens, which record drawing operations (layout.h) for the
// window code to submit.
//
// Threads: the window task calls handleEvents and layoutScreen once per
// frame and alone touches `current_`, `reg_org_id_`, the editors and the
// clickables. The poller and one short task per registration or
// administrator action run beside it; they reach the App only through `mu_`
// (status, service_up, installed, polled, busy, err_msg), `reg_mu_`
// (reg_step, reg_done, reg_result, reg_err) and redraw requests. The two
// locks are never held together, and no lock is held while calling the
// agent, running a program or asking for a redraw.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/gui/layout.h"
#include "internal/gui/widgets.h"
#include "internal/ipc/client.h"
#include "internal/ipc/messages.h"
#include "internal/service/service.h"
#include "internal/sys/clock.h"
#include "internal/sys/task.h"

namespace qovi::gui {

enum class Screen : int {
  kRegister = 0,     // organisation ID and PIN form; shown until the first poll
  kNoService = 1,    // the service does not answer
  kRegistering = 2,  // registration in progress
  kConnected = 3,    // the registered agent's state and actions
  kAbout = 4,        // registration details
};

// The busy texts of the administrator actions.
inline constexpr std::string_view kResumingText = "Resuming\u2026";
inline constexpr std::string_view kPausingText = "Pausing\u2026";
inline constexpr std::string_view kDisconnectingText = "Disconnecting\u2026";
inline constexpr std::string_view kInstallingText = "Installing the service\u2026";
// The form's errors.
inline constexpr std::string_view kOrgRequiredText = "Organization ID is required";
inline constexpr std::string_view kPinIncompleteText = "Enter all 4 PIN digits";

// The installed agent and the name of the command-line program shipped
// beside the desktop program.
inline constexpr std::string_view kInstalledAgent = "/Library/Qovi/bin/qovi";
inline constexpr std::string_view kSiblingProgram = "qovi";

// The window as the tasks see it. Invalidate may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  // Asks for a new frame.
  virtual void Invalidate() = 0;
};

// Everything the App reaches the world through.
struct Deps {
  // One request to the running agent (the control-socket client's Call).
  std::function<ipc::CallResult(std::string_view method, std::optional<std::string> params,
                                const ipc::ProgressFunc& progress)>
      call;
  // The service installer's query (only `installed` is read).
  std::function<service::ServiceState()> query;
  // The legacy migration, in quiet mode.
  std::function<void()> migrate_legacy;
  // Runs program with the words with administrator rights; the output, or
  // the failure.
  std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& words)> run_elevated;
  // The running executable's absolute path.
  std::string executable;
  // Where the installed agent lives.
  std::string installed_agent = std::string(kInstalledAgent);
  sys::Clock* clock = nullptr;
  sys::Duration poll_interval = std::chrono::seconds(3);
};

// The real ones: the process's control-socket client, installer, migration,
// administrator prompt, executable path and clock.
Deps ProcessDeps();

// One consistent copy of the polled state.
struct Snapshot {
  ipc::StatusResponse status;
  bool service_up = false;
  bool polled = false;
  std::string busy;
};

class App {
 public:
  explicit App(Deps deps);
  // Stops the poller and waits for every task (tests; the program ends with
  // the window instead).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stores the window and starts the poller. Called once by the window task
  // when the window exists.
  void Start(Window* window);

  // --- window task ---------------------------------------------------------
  // The per-frame input handling: the state machine, the buttons, the end of
  // a registration, the PIN boxes.
  void handleEvents();
  // Moves `current_` after one snapshot.
  void syncScreen();
  // The four PIN boxes' texts in order.
  std::string getPin() const;
  // The screen of this frame inside the 20 dp screen inset.
  Dims layoutScreen(Ctx& ctx);
  // Input is waiting to be handled by the next frame (a click, an edit, a
  // focus move).
  bool HasPendingInput() const;

  // --- any task --------------------------------------------------------------
  // One status poll; asks for a redraw afterwards.
  void refreshStatus();
  Snapshot snapshot() const;
  // Sets the busy text (empty: idle) and asks for a redraw.
  void setBusy(std::string text);
  std::string errMsg() const;
  bool installed() const;

  // The program run for installing, and for pause, resume and disconnect.
  std::string installerExe() const;
  std::string adminExe() const;

  // --- widgets and fields the window code binds and tests inspect ---------
  Screen current() const { return current_; }
  void set_current(Screen s) { current_ = s; }
  Editor& orgEditor() { return org_editor_; }
  Editor& pinEditor(size_t i) { return pin_editors_[i]; }
  Clickable& connectBtn() { return connect_btn_; }
  Clickable& pauseBtn() { return pause_btn_; }
  Clickable& aboutBtn() { return about_btn_; }
  Clickable& disconnBtn() { return disconn_btn_; }
  Clickable& backBtn() { return back_btn_; }
  Clickable& installBtn() { return install_btn_; }
  const std::string& regOrgID() const { return reg_org_id_; }
  int regStep() const;
  std::optional<ipc::RegisterResult> regResult() const;

 private:
  void pollStatus(std::stop_token stop);
  void startRegistration(std::string org, std::string pin);
  void onRegisterProgress(const ipc::RegisterProgress& p);
  void runElevated(std::string busy, std::vector<std::string> words);
  void installService();
  // Runs the program with administrator rights, then clears busy, records
  // the outcome in err_msg and polls.
  void finishElevated(const std::string& program, const std::vector<std::string>& words);
  void setErrMsg(std::string text);
  // Moves to the screen s; leaving a screen clears the notice shown on it
  // and scrolls back to the top.
  void setScreen(Screen s);
  // The digits of a text pasted into PIN box `first`, from that box on.
  void fillPinFrom(size_t first, std::string_view pasted);
  void redraw();
  // Starts a task (sys::Task) that the App joins at its end. When no thread
  // can be had, the task does not run and the reason goes to standard error.
  void spawn(std::string_view name, std::function<void(std::stop_token)> body);

  // Layouts (the screens' files).
  Dims layoutRegister(Ctx& ctx);
  Dims layoutPinBoxes(Ctx& ctx);
  Dims pinBox(Ctx& ctx, size_t i);
  Dims layoutRegistering(Ctx& ctx);
  Dims layoutConnected(Ctx& ctx);
  Dims layoutAbout(Ctx& ctx);
  Dims layoutNoService(Ctx& ctx);
  Dims layoutNotice(Ctx& ctx, const std::string& busy);
  Dims infoRow(Ctx& ctx, std::string_view label, std::string_view value);
  Dims layoutHeader(Ctx& ctx);
  Dims layoutFooter(Ctx& ctx);
  // The rows of a screen as a column, scrolled when too tall, with the
  // footer at the bottom.
  Dims layoutWithFooter(Ctx& ctx, const std::vector<FlexChild>& rows);

  Deps deps_;

  Screen current_ = Screen::kRegister;            // window task only
  Window* w_ = nullptr;                           // set once by Start, then only read
  Editor org_editor_{true};                       // window task only
  std::array<Editor, 4> pin_editors_{Editor(true, 1), Editor(true, 1), Editor(true, 1), Editor(true, 1)};
  Clickable connect_btn_, pause_btn_, about_btn_, disconn_btn_, back_btn_, install_btn_;  // window task only
  std::string reg_org_id_;                        // window task only
  ScrollState scroll_;                            // window task only; the screen's column

  mutable std::mutex mu_;  // the status lock
  std::string err_msg_;        // guarded by mu_
  ipc::StatusResponse status_;  // guarded by mu_
  bool service_up_ = false;     // guarded by mu_
  bool installed_ = false;      // guarded by mu_
  bool polled_ = false;         // guarded by mu_
  std::string busy_;            // guarded by mu_

  mutable std::mutex reg_mu_;  // the registration lock
  int reg_step_ = 0;                             // guarded by reg_mu_
  bool reg_done_ = false;                        // guarded by reg_mu_
  std::optional<ipc::RegisterResult> reg_result_;  // guarded by reg_mu_
  std::string reg_err_;                          // guarded by reg_mu_

  // Tasks: the poller, registrations and administrator actions. Finished
  // ones are joined when the next starts.
  struct Task {
    sys::Task task;
    std::shared_ptr<std::atomic<bool>> done;  // set as the body ends, thrown or not
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;  // guarded by tasks_mu_
};

}  // namespace qovi::gui
