// Helpers for the command tests: a fake agent behind a real control-socket
// server in a temporary root, a recording peer that plays an agent at the
// line level, and an Env over string streams, a fake clock and a fake
// service installer. Tests only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/cli.h"
#include "internal/config/config.h"
#include "internal/ipc/line_io.h"
#include "internal/ipc/server.h"
#include "internal/sys/fs.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_handler.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::cli::testing {

// A peer that plays an agent on a socket path at the line level: records
// every request line and answers each from a map of method to answer line
// (or "unknown method"). Serves connections until destroyed.
class RecordingPeer {
 public:
  RecordingPeer(const std::string& path, std::map<std::string, std::string> answers)
      : answers_(std::move(answers)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ipc::LineReader reader(c);
      auto line = reader.Next();
      if (line.ok() && line->has_value()) {
        ipc::Request req;
        (void)ipc::DecodeJson(**line, &req);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(**line);
        }
        auto it = answers_.find(req.method);
        std::string answer = it != answers_.end() ? it->second : R"({"ok":false,"error":"unknown method","done":true})";
        (void)ipc::WriteAll(c, answer + "\n");
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::map<std::string, std::string> answers_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// A short temporary root (socket paths must fit sun_path), a user's home in
// it, and the hosts of an ordinary user and of root.
class CliFixture : public ::testing::Test {
 protected:
  CliFixture() {
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    user_.euid = 501;
    user_.uid = 501;
    user_.home = home_;
    user_.hostname = "test-host";
    admin_ = user_;
    admin_.euid = 0;
    admin_.uid = 0;
    system_host_ = admin_;
    agent_user_ = user_;
    clock_.SetAutoAdvance(true);
  }
  ~CliFixture() override { StopAgents(); }

  // The system daemon (root, on the system socket) / the user's own agent
  // (on the per-user socket), both serving agent_.
  void StartSystemAgent() {
    system_server_ = std::make_unique<ipc::Server>(agent_, config::Layout(system_host_, root_));
    ASSERT_TRUE(system_server_->Start(stop_.get_token()).ok());
  }
  void StartUserAgent() {
    user_server_ = std::make_unique<ipc::Server>(agent_, config::Layout(agent_user_, root_));
    ASSERT_TRUE(user_server_->Start(stop_.get_token()).ok());
  }
  void StopAgents() {
    system_server_.reset();
    user_server_.reset();
  }

  // An Env for the ordinary user (admin false) or for root.
  Env MakeEnv(bool admin) {
    return Env{
        .out = out_,
        .err = err_,
        .in = in_,
        .layout = config::Layout(admin ? admin_ : user_, root_),
        .service =
            ServiceControl{
                .install =
                    [this]() -> qovi::Status {
                      installs_++;
                      if (!install_result_.ok()) return install_result_;
                      if (start_on_install_) StartSystemAgent();
                      return OkStatus();
                    },
                .uninstall =
                    [this]() -> qovi::Status {
                      uninstalls_++;
                      return uninstall_result_;
                    },
                .query = [this] { return service_state_; },
            },
        .remove_legacy =
            [this]() -> qovi::Status {
              legacy_removals_++;
              return OkStatus();
            },
        .clock = clock_,
        .program = program_,
        .hide_input =
            [this]() -> std::function<void()> {
              hidden_++;
              return [this] { restored_++; };
            },
    };
  }

  std::string LegacyPath() const { return home_ + "/.qovi/config.json"; }
  void WriteLegacy(const config::Config& cfg) {
    std::filesystem::create_directories(home_ + "/.qovi");
    ASSERT_TRUE(sys::WriteFileAtomic(LegacyPath(), config::EncodeConfig(cfg), 0600).ok());
  }
  static bool Exists(const std::string& path) { return testkit::Exists(path); }

  testkit::ShortTempDir tmp_;
  std::string root_ = tmp_.path();
  std::string home_;
  testkit::FakeHost user_;
  testkit::FakeHost admin_;
  testkit::FakeHost system_host_;
  testkit::FakeHost agent_user_;
  testkit::FakeClock clock_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  std::optional<std::string> program_ = "qovi";

  testkit::FakeHandler agent_;
  std::stop_source stop_;
  std::unique_ptr<ipc::Server> system_server_;
  std::unique_ptr<ipc::Server> user_server_;

  int installs_ = 0;
  int uninstalls_ = 0;
  int legacy_removals_ = 0;
  int hidden_ = 0;
  int restored_ = 0;
  bool start_on_install_ = true;
  qovi::Status install_result_;
  qovi::Status uninstall_result_;
  service::ServiceState service_state_{.installed = false, .running = false,
                                       .binary = std::string(service::kBinaryPath)};
};

}  // namespace qovi::cli::testing
