// Sets (or unsets) one environment variable for a scope and puts back what
// was there on the way out. Tests that use it must not run while other
// threads read the environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace qovi::testkit {

class ScopedEnv {
 public:
  // Remembers the variable, leaving it as it is (for a test that changes it
  // several times through Set and Unset).
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name)) { Set(value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      Set(*old_);
    } else {
      Unset();
    }
  }

  void Set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }
  void Unset() const { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qovi::testkit
