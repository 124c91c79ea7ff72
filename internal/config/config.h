// The persisted agent record ("config.json"), where the agent keeps its files,
// and small helpers for file modes, the device's name and the build's
// platform.
//
// Every path goes through a Layout, which reads the privilege and the home
// directory from a sys::Host at each call (nothing is cached) and puts an
// optional root prefix in front of the fixed system paths, so tests run the
// real file code inside a temporary directory. The package keeps no state:
// everything here is thread-safe; callers serialise the Saves of one record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/instant.h"
#include "internal/base/result.h"
#include "internal/config/build.h"
#include "internal/sys/host.h"

namespace qovi::config {

// The root daemon's data directory, which also always holds the system socket.
inline constexpr std::string_view kSystemDir = "/Library/Application Support/Qovi";

// The agent's directory layout as seen by one process. A value type: it keeps
// a reference to the host, which must outlive it.
class Layout {
 public:
  // host: effective user ID and $HOME. root: prefix of every fixed system path
  // ("" in production; trailing slashes are dropped). Paths inside the home
  // directory come from the host and get no prefix.
  explicit Layout(const sys::Host& host = sys::RealHost(), std::string root = "");

  // The effective user ID is 0.
  bool IsPrivileged() const;
  // kSystemDir for root, else UserDir().
  std::string Dir() const;
  // $HOME/.qovi; ".qovi" (relative to the working directory) when HOME is unset.
  std::string UserDir() const;
  std::string Path() const;            // Dir()/config.json
  std::string StateDir() const;        // Dir()/state
  std::string AdminTokenPath() const;  // Dir()/admin.token
  // kSystemDir/qovi.sock, whatever the privilege.
  std::string SocketPath() const;
  std::string LegacyPath() const;        // UserDir()/config.json
  std::string LegacySocketPath() const;  // UserDir()/qovi.sock
  std::string LegacyPIDPath() const;     // UserDir()/agent.pid
  // root() followed by an absolute system path, for the other fixed paths
  // ("/Users", "/var/root/.qovi/config.json", "/Library/LaunchDaemons/...").
  std::string SystemPath(std::string_view absolute) const;

  // Creates kSystemDir with its parents, mode 0755, and sets 0755 on it, so
  // an existing, closed directory is opened up too (clients of the system
  // socket must reach it). Errors are those of mkdir/chmod, unwrapped.
  Status PrepareSystemDir() const;

  const sys::Host& host() const { return *host_; }
  const std::string& root() const { return root_; }

 private:
  const sys::Host* host_;
  std::string root_;
};

// The agent record. Fields are named after their JSON members; the file lists
// them in this order.
struct Config {
  bool registered = false;
  std::string org_id;       // left out of the file when empty
  std::string org_name;     // left out when empty
  std::string device_id;    // left out when empty; kept across a disconnection
  std::string device_name;  // left out when empty
  std::string access_token;  // left out when empty
  base::Instant registered_at;  // always written; zero instant when unset
  bool paused = false;
  int64_t events_today = 0;  // successful legacy reports; never reset
  base::Instant last_sync;   // always written
  bool collectors_running = false;
  std::string server;  // left out when empty; empty for an adopted registration until confirmed

  // Writes the record to layout.Path(): creates Dir() (0700 for the
  // directories it makes; existing ones keep their mode), then replaces the
  // file atomically through the sibling "config.json.tmp" (mode 0600 for a
  // new file, an existing file's mode otherwise), so a crash never leaves a
  // half-written record behind.
  // Errors: "creating config dir: %w", "marshaling config: %w" (an instant
  // outside the years 0 to 9999 or with a zone offset of a day or more),
  // "writing config: %w".
  Status Save(const Layout& layout = Layout()) const;

  // Compares the values; instants compare as instants, whatever their zone.
  friend bool operator==(const Config&, const Config&) = default;
};

// Reads layout.Path(). A missing file gives an empty, unregistered record.
// Errors: "reading config: %w", "parsing config: %w".
Result<Config> Load(const Layout& layout = Layout());

// The exact bytes of the file: a two-space indented object with the members
// in declared order, empty optional texts left out, instants as RFC 3339 with
// up to nine fraction digits in their own zone, no trailing newline.
std::string EncodeConfig(const Config& cfg);

// Decodes a record as the file's readers always have: unknown members are
// ignored, missing ones stay zero, member names match case-insensitively
// (an exact match first), a null member changes nothing, invalid UTF-8 in
// texts becomes U+FFFD; a member of the wrong type, a bad instant or bad JSON
// fails the whole decode. The error is the bare cause (Load adds "parsing
// config: "), e.g. "unexpected end of JSON input" or "json: cannot unmarshal
// string into Go struct field Config.paused of type bool".
Result<Config> DecodeConfig(std::string_view json);

// Sets the file's mode to 0600 (the unprivileged agent's socket, the admin
// token, the record after enrolment or adoption). Error "chmod <path>: ...".
Status RestrictToAdmins(const std::string& path);
// Sets the file's mode to 0666 (the root daemon's socket).
Status AllowLocalUsers(const std::string& path);

// The computer's host name, or "unknown" when it cannot be read.
std::string DeviceName(const sys::Host& host = sys::RealHost());

// The build's operating system and architecture in the product's words,
// e.g. "darwin/arm64", "darwin/amd64", "linux/amd64".
std::string OSInfo();

}  // namespace qovi::config
