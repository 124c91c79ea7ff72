// Reading files in places other users own, for a root daemon that tails
// what it finds under a package manager's prefix (owned by an ordinary user)
// and reads that user's option files.
//
// A path is walked component by component from a directory descriptor, each
// component opened without following a link (O_NOFOLLOW, with O_DIRECTORY
// for directories; O_NOFOLLOW_ANY where macOS has it, openat2 with
// RESOLVE_NO_SYMLINKS where Linux has it). What the walk allows is decided on
// the stat of each opened descriptor:
// - A directory is trusted when root owns it and neither its group nor others
//   may write it: a link there is root's, and is followed.
// - Below any other directory (its owner, or anyone when others may write
//   it, is "the place's owner"):
//   - a link to a directory is not followed;
//   - a link to a file is followed only to a regular file that the link's
//     maker could read by the mode bits (owner, group, other) along the whole
//     way, and that is the maker's own or readable by everyone;
//   - an entry whose owner is not the place's owner must be one the place's
//     owner could read (a directory: enter), and a file with more than one
//     link must be the place's owner's own (a hard link to another owner's
//     file is refused, whatever its mode); in a directory others may write,
//     the directory owner's own file must have one link.
// Refusals are errors with code kRefused whose message is the reason ("a
// link to a directory", ...); other failures keep their errno.
//
// A Places caches the groups of the owners it met; one caller at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/fd.h"

namespace qovi::sys {

// The identity of a refusal by the rules above.
extern const ErrorCode kRefused;

// The reasons a refusal gives.
inline constexpr std::string_view kLinkToDirectory = "a link to a directory";
inline constexpr std::string_view kLinkNotReadable = "a link to a file its maker cannot read";
inline constexpr std::string_view kNotReadable = "a file its place's owner cannot read";
inline constexpr std::string_view kNotEnterable = "a directory its place's owner cannot enter";
inline constexpr std::string_view kHardLink = "a hard link to a file of another owner";
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kTooManyLinks = "more than 32 links to follow";

// On whose word a path is read. kNone: the walk's own rules; kUser: the
// path was named by a user (in that user's option file), so it must also be
// one the user could reach and read by the mode bits; kAnyone: named where
// anyone may write, so anyone must be able to.
struct Reader {
  enum Kind { kNone, kUser, kAnyone } kind = kNone;
  uid_t uid = 0;
  // Set for a link's maker: the file must be the maker's own, or readable
  // by everyone.
  bool own_or_all = false;

  // The stricter of two words (two users: anyone).
  static Reader Both(Reader a, Reader b);
  // The word of what a file says, read from a file of stat st in a
  // directory of stat dir: nobody's but root's when root wrote both and only
  // root may change them.
  static Reader Of(const struct stat& dir, const struct stat& st);
};

// A file opened for reading, with its descriptor's stat record and that of
// the directory it was found in.
struct Opened {
  Fd fd;
  struct stat st {};
  struct stat dir {};
};

// One file a glob walk did not list, and why.
struct Skipped {
  std::string path;
  std::string reason;
};

// How much one glob walk reads: directory entries listed, and files listed.
struct GlobLimits {
  size_t entries = 10000;
  size_t files = 1000;
};

// What a glob walk found.
struct Listing {
  struct Match {
    std::string path;
    // The file that would be read: a followed link's target.
    struct stat st {};
  };
  std::vector<Match> matches;    // in byte order of path
  std::vector<Skipped> skipped;  // in the walk's order
  // Why the walk stopped early ("more than 10000 directory entries"); empty
  // when it did not.
  std::string limit;
};

class Places {
 public:
  // Opens an absolute, regular file for reading, without blocking (a FIFO
  // cannot hold the call). Errors: kRefused with its reason; "open <path>:
  // <errno text>" with the errno (ENOENT, EACCES, EMFILE...).
  Result<Opened> Open(std::string_view path, Reader reader = {});

  // The files that match a shell-style pattern (the rules of base::GlobMatch;
  // "\" makes a character literal, so an escaped path matches only itself),
  // each directory level listed in byte order. A malformed or relative
  // pattern lists nothing. Only regular files are listed; entries that the
  // rules refuse are in skipped, plain special files (a FIFO, a device) are
  // passed over silently. Past a limit nothing more is listed.
  Listing Glob(std::string_view pattern, GlobLimits limits = {}, Reader reader = {});

  // Whether uid could read (want R_OK) or enter/execute (X_OK) a file of
  // this stat record by its mode bits. uid 0 can do anything.
  bool CanAccess(uid_t uid, const struct stat& st, int want);

 private:
  const std::vector<gid_t>& GroupsOf(uid_t uid);

  std::map<uid_t, std::vector<gid_t>> groups_;
};

// Escapes the glob metacharacters of a literal path, so that as a pattern it
// matches exactly that path.
std::string GlobEscape(std::string_view path);

}  // namespace qovi::sys
