/*
 * Opens regular files and expands absolute glob patterns so that each directory passed and the
 * file reached meet ownership and permission rules. A Walker descends from an open root one
 * component at a time, opening each entry with link following disabled, comparing what it opened
 * with the entry's earlier lstat record, and following links itself under a budget of kMaxLinks
 * shared by the whole walk. A Reader names on whose behalf access is judged; a link not made by
 * root narrows it, so the link reaches only its maker's files or files anyone may read. GlobWalk
 * lists directories element by element under entry and file limits, recording refusals as skipped
 * paths, and Places caches each owner's groups for CanAccess.
 */
#include "internal/sys/place.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "internal/base/path.h"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace qovi::sys {

// Error code carried by every rule refusal, so callers can tell a refusal from a plain system
// error with Is(kRefused).
const ErrorCode kRefused{"refused"};

namespace {

// Links read per walk: Places::Open gets one budget, and GlobWalk gives each final entry and each
// descent a fresh one.
constexpr int kMaxLinks = 32;
// A uid with no account and no groups: only the bits for others count.
constexpr uid_t kNoOne = static_cast<uid_t>(-2);
// Owners whose groups are remembered; past it the cache starts again.
constexpr size_t kMaxCachedOwners = 64;

// An open directory: fd is owned, st is the record of the opened directory itself, and path is the
// name as the walk spelled it.
struct Dir {
  Fd fd;
  struct stat st {};
  std::string path;
};

}  // namespace

// Combines two readers; kNone adds no limit, so the other is returned as it is.
Reader Reader::Both(Reader a, Reader b) {
  if (a.kind == kNone) return b;
  if (b.kind == kNone) return a;
  // The same uid twice stays that user, keeping own_or_all if either had it; different uids, or a
  // user with anyone, widen to kAnyone. For example, user 1000 with user 1001 gives kAnyone.
  if (a.kind == kUser && b.kind == kUser && a.uid == b.uid) return Reader{kUser, a.uid, a.own_or_all || b.own_or_all};
  return Reader{kAnyone, 0, false};
}

namespace {

bool Trusted(const struct stat& dir);
bool OthersWrite(const struct stat& dir);

}  // namespace

// Judges the file and the place it sits in separately, then joins them with Both.
Reader Reader::Of(const struct stat& dir, const struct stat& st) {
  Reader file;
  // A world-writable file may hold anyone's content; a file owned by a non-root user, or writable
  // by its group, is judged as its owner's. A root-owned file writable only by its owner leaves
  // file at kNone.
  if (st.st_mode & S_IWOTH) {
    file = Reader{kAnyone, 0, false};
  } else if (st.st_uid != 0 || (st.st_mode & S_IWGRP) != 0) {
    file = Reader{kUser, st.st_uid, false};
  }
  // Whoever may change the directory's entries could have put another file
  // there; in a sticky one, only the entries' owners can.
  Reader place;
  if (OthersWrite(dir)) {
    if ((dir.st_mode & S_ISVTX) == 0) place = Reader{kAnyone, 0, false};
  } else if (!Trusted(dir)) {
    // A directory no others may write but not owned by root alone is judged as its owner's.
    place = Reader{kUser, dir.st_uid, false};
  }
  return Both(file, place);
}

namespace {

bool Trusted(const struct stat& dir) { return dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0; }
bool OthersWrite(const struct stat& dir) { return (dir.st_mode & S_IWOTH) != 0; }
// A link root made: in root's place, or owned by root (a user cannot make
// a link that root owns; a second name of one can be had, so one name only).
bool RootsLink(const struct stat& dir, const struct stat& link) {
  // For example, a root-owned link with two names, in a directory owned by a user, fails both
  // tests.
  return Trusted(dir) || (link.st_uid == 0 && link.st_nlink == 1);
}
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The reason becomes the error's message; callers compare messages such as kNotRegular against it.
Error Refused(std::string_view reason) { return Error(std::string(reason), &kRefused); }

// One component opened below dirfd, no link followed in it.
int OpenAt(int dirfd, const char* name, int flags) {
  // O_NOFOLLOW refuses a link as the name itself; O_NOFOLLOW_ANY, where defined, refuses links
  // anywhere in the lookup.
  flags |= O_NOFOLLOW | O_CLOEXEC;
#ifdef O_NOFOLLOW_ANY
  flags |= O_NOFOLLOW_ANY;
#endif
  int fd;
#if defined(__linux__) && defined(SYS_openat2)
  // Set once the kernel answers ENOSYS, so later calls skip openat2 in every thread.
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    // No link, not even a magic one under /proc, is resolved during the open.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    // Success, or any failure but ENOSYS, is final; only a missing openat2 falls back to openat,
    // where O_NOFOLLOW still refuses a link as the name.
    if (fd >= 0 || errno != ENOSYS) return fd;
    no_openat2.store(true, std::memory_order_relaxed);
  }
#endif
  // Both opens are retried while a signal interrupts them.
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string Child(const std::string& dir, std::string_view name) {
  // ".." names the parent, so the path is shortened with base::DirName rather than extended.
  if (name == "..") return base::DirName(dir);
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The path's elements ("" for the root itself is none).
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // Empty elements are dropped: "/a//b/" gives {"a", "b"}, and "/" gives none.
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const size_t end = j == std::string_view::npos ? path.size() : j;
    if (end > i) out.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The literal name an element without unescaped metacharacters stands for;
// nullopt when it is a pattern.
std::optional<std::string> Literal(std::string_view elem) {
  std::string out;
  for (size_t i = 0; i < elem.size(); ++i) {
    const char c = elem[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    if (c == '\\') {
      // A trailing backslash escapes nothing, so the element counts as a pattern; "a\*b" gives the
      // literal "a*b".
      if (++i == elem.size()) return std::nullopt;
      out += elem[i];
      continue;
    }
    out += c;
  }
  return out;
}

// Even "/" is opened through OpenAt, without following a link.
Result<Dir> OpenRoot() {
  Dir d;
  d.fd = Fd(OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY));
  if (!d.fd.valid()) return Error::FromErrno("open /", errno);
  if (::fstat(d.fd.get(), &d.st) != 0) return Error::FromErrno("stat /", errno);
  d.path = "/";
  return d;
}

// A separate descriptor for the same directory, so a walk can advance and drop its own Dir without
// closing the caller's.
Result<Dir> Dup(const Dir& d) {
  Dir out;
  out.fd = Fd(::fcntl(d.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.fd.valid()) return Error::FromErrno("open " + d.path, errno);
  out.st = d.st;
  out.path = d.path;
  return out;
}

// Opens directories and files component by component; links_ points at one counter shared by every
// nested walk a link starts, so a chain or loop of links ends with kTooManyLinks.
class Walker {
 public:
  Walker(Places* places, int* links) : places_(places), links_(links) {}

  // The directory name in d.
  Result<Dir> Enter(const Dir& d, std::string_view name, Reader reader);
  // The regular file name in d, opened.
  Result<Opened> OpenFile(const Dir& d, std::string_view name, Reader reader);
  // Walks a path (absolute, or relative to d) to a directory, or to a file.
  Result<Dir> EnterPath(const Dir& d, std::string_view path, Reader reader);
  Result<Opened> OpenPath(const Dir& d, std::string_view path, Reader reader);
  // The rules for a regular file found in p, on its lstat record.
  Status CheckFile(const struct stat& p, const struct stat& l, Reader reader) { return Check(p, l, false, reader); }

 private:
  bool CanAccess(Reader r, const struct stat& st, int want) {
    // kAnyone is judged as kNoOne, whom only the bits for others admit; callers test for kNone
    // before calling.
    if (r.kind == Reader::kAnyone) return places_->CanAccess(kNoOne, st, want);
    return places_->CanAccess(r.uid, st, want);
  }
  // The rules for entry e (dir: a directory) found in directory p.
  Status Check(const struct stat& p, const struct stat& e, bool dir, Reader reader);
  // Whom a link found in p, with lstat record l, may lead to: kNone when the
  // link is root's own in a place only root changes.
  Reader LinkReader(const struct stat& p, const struct stat& l, Reader outer);
  Result<std::string> ReadLink(const Dir& d, std::string_view name, const struct stat& l);

  Places* places_;
  int* links_;
};

// Checks in order: the reader's own access, then the link rule own_or_all sets, then what the
// directory's owner implies.
Status Walker::Check(const struct stat& p, const struct stat& e, bool dir, Reader reader) {
  const int want = dir ? X_OK : R_OK;
  const std::string_view cannot = dir ? kNotEnterable : kNotReadable;
  if (reader.kind != Reader::kNone) {
    if (!CanAccess(reader, e, want)) return Refused(cannot);
    // A link leads only to its maker's own files, or to files anyone reads.
    if (!dir && reader.own_or_all && !(reader.kind == Reader::kUser && e.st_uid == reader.uid) &&
        (e.st_mode & S_IROTH) == 0) {
      return Refused(cannot);
    }
  }
  // Entries in a directory Trusted accepts need nothing more.
  if (Trusted(p)) return OkStatus();
  if (e.st_uid == p.st_uid) {
    // Where anyone may write, a second name of the owner's file may be
    // anyone's doing.
    if (!dir && OthersWrite(p) && e.st_nlink > 1) return Refused(kHardLink);
    return OkStatus();
  }
  // From here the entry's owner differs from the directory's: a file with more than one name is
  // refused whatever the directory's mode.
  if (!dir && e.st_nlink > 1) return Refused(kHardLink);
  // The directory's owner, or anyone when others may write it, must itself be able to read or
  // enter the entry. For example, in user 1000's 0755 directory, a 0600 file of user 1001, with no
  // group shared, is refused, while 0644 passes.
  const Reader owner = OthersWrite(p) ? Reader{Reader::kAnyone, 0} : Reader{Reader::kUser, p.st_uid};
  if (!CanAccess(owner, e, want)) return Refused(cannot);
  return OkStatus();
}

Reader Walker::LinkReader(const struct stat& p, const struct stat& l, Reader outer) {
  // A link root made adds no limit, so the walk keeps its reader.
  if (RootsLink(p, l)) return outer;
  // A reader already set stays, and from now on reaches only its own files or those anyone reads.
  if (outer.kind != Reader::kNone) {
    outer.own_or_all = true;
    return outer;
  }
  // With no reader yet, a non-root link's owner becomes it: user 1000's link gives user 1000 with
  // own_or_all.
  if (l.st_uid != 0) return Reader{Reader::kUser, l.st_uid, true};
  // A root-owned link that RootsLink refuses has more than one name in a directory Trusted
  // rejects, so it is judged as whoever may write that directory.
  return OthersWrite(p) ? Reader{Reader::kAnyone, 0, true} : Reader{Reader::kUser, p.st_uid, true};
}

Result<std::string> Walker::ReadLink(const Dir& d, std::string_view name, const struct stat& l) {
  // The budget is spent before the read, so the 33rd link in one walk is refused even when
  // readable.
  if (--*links_ < 0) return Refused(kTooManyLinks);
  const std::string n(name);
  // Sized from st_size plus one so a full buffer shows truncation: st_size 10 gives 11 bytes, and
  // 10 read ends the loop; 11 read doubles to 22.
  std::string target(static_cast<size_t>(std::max<off_t>(l.st_size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(d.fd.get(), n.c_str(), target.data(), target.size());
    if (got < 0) return Error::FromErrno("readlink " + Child(d.path, name), errno);
    if (static_cast<size_t>(got) < target.size()) {
      target.resize(static_cast<size_t>(got));
      break;
    }
    if (target.size() > 65536) return Error::FromErrno("readlink " + Child(d.path, name), ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
  // An empty target names nothing to walk to.
  if (target.empty()) return Error::FromErrno("readlink " + Child(d.path, name), ENOENT);
  return target;
}

Result<Dir> Walker::Enter(const Dir& d, std::string_view name, Reader reader) {
  const std::string path = Child(d.path, name);
  const std::string n(name);
  // ".." only has to be enterable by the reader; the rules Check keeps for entries are not applied
  // to a parent.
  if (name == "..") {
    Dir out;
    out.fd = Fd(OpenAt(d.fd.get(), "..", O_RDONLY | O_DIRECTORY));
    if (!out.fd.valid()) return Error::FromErrno("open " + path, errno);
    if (::fstat(out.fd.get(), &out.st) != 0) return Error::FromErrno("stat " + path, errno);
    if (reader.kind != Reader::kNone && !CanAccess(reader, out.st, X_OK)) return Refused(kNotEnterable);
    out.path = path;
    return out;
  }
  struct stat l;
  if (::fstatat(d.fd.get(), n.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno("stat " + path, errno);
  // Links are followed to directories only when RootsLink accepts them; the target is never
  // entered otherwise.
  if (S_ISLNK(l.st_mode)) {
    // Only root's links lead on to directories.
    if (!RootsLink(d.st, l)) {
      // A link to anything else is simply not a directory.
      struct stat t;
      if (::fstatat(d.fd.get(), n.c_str(), &t, 0) == 0 && S_ISDIR(t.st_mode)) return Refused(kLinkToDirectory);
      return Error::FromErrno("open " + path, ENOTDIR);
    }
    Result<std::string> target = ReadLink(d, name, l);
    if (!target.ok()) return std::move(target).error();
    // A relative target is resolved from d, beside the link, with the same reader and budget.
    Result<Dir> out = EnterPath(d, *target, reader);
    if (out.ok()) out->path = path;  // named as the walk spelled it
    return out;
  }
  if (!S_ISDIR(l.st_mode)) return Error::FromErrno("open " + path, ENOTDIR);
  Dir out;
  out.fd = Fd(OpenAt(d.fd.get(), n.c_str(), O_RDONLY | O_DIRECTORY));
  if (!out.fd.valid()) return Error::FromErrno("open " + path, errno);
  if (::fstat(out.fd.get(), &out.st) != 0) return Error::FromErrno("stat " + path, errno);
  // Replaced between the look and the open: the next look decides.
  if (!SameFile(out.st, l)) return Error::FromErrno("open " + path, EAGAIN);
  // Checked after the open, on the record of what was opened.
  QOVI_RETURN_IF_ERROR(Check(d.st, out.st, true, reader));
  out.path = path;
  return out;
}

Result<Opened> Walker::OpenFile(const Dir& d, std::string_view name, Reader reader) {
  const std::string path = Child(d.path, name);
  const std::string n(name);
  // ".." can only be a directory.
  if (name == "..") return Error::FromErrno("open " + path, EISDIR);
  struct stat l;
  if (::fstatat(d.fd.get(), n.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno("stat " + path, errno);
  if (S_ISLNK(l.st_mode)) {
    // The reader narrows before the target is walked, so every step behind the link is judged with
    // it.
    const Reader r = LinkReader(d.st, l, reader);
    Result<std::string> target = ReadLink(d, name, l);
    if (!target.ok()) return std::move(target).error();
    Result<Opened> out = OpenPath(d, *target, r);
    // Refused on the way: the link leads where its maker could not read.
    if (!out.ok() && out.error().Is(kRefused) && r.kind != Reader::kNone && reader.kind == Reader::kNone &&
        out.error().message() != kNotRegular && out.error().message() != kTooManyLinks) {
      return Refused(kLinkNotReadable);
    }
    return out;
  }
  // Refused on the lstat record, so a FIFO or device found there is never opened.
  if (!S_ISREG(l.st_mode)) return Refused(kNotRegular);
  Opened out;
  // O_NONBLOCK: should a FIFO take the file's place, the open does not wait.
  out.fd = Fd(OpenAt(d.fd.get(), n.c_str(), O_RDONLY | O_NONBLOCK));
  if (!out.fd.valid()) return Error::FromErrno("open " + path, errno);
  if (::fstat(out.fd.get(), &out.st) != 0) return Error::FromErrno("stat " + path, errno);
  // The opened object is checked again, since the name may have changed since the lstat.
  if (!S_ISREG(out.st.st_mode)) return Refused(kNotRegular);
  if (!SameFile(out.st, l)) return Error::FromErrno("open " + path, EAGAIN);
  QOVI_RETURN_IF_ERROR(Check(d.st, out.st, false, reader));
  // Records the directory the file was opened in; behind a link, the one holding the target.
  out.dir = d.st;
  return out;
}

Result<Dir> Walker::EnterPath(const Dir& d, std::string_view path, Reader reader) {
  // An absolute target starts over at the root; a relative one starts from a copy of d.
  Result<Dir> cur = path.starts_with('/') ? OpenRoot() : Dup(d);
  if (!cur.ok()) return cur;
  // The root is not an entry of any directory, so only the reader's permission to enter it is
  // checked.
  if (path.starts_with('/') && reader.kind != Reader::kNone && !CanAccess(reader, cur->st, X_OK)) {
    return Refused(kNotEnterable);
  }
  for (const std::string& e : Elements(path)) {
    // "." stays in place; ".." goes through Enter's parent case.
    if (e == ".") continue;
    Result<Dir> next = Enter(*cur, e, reader);
    if (!next.ok()) return next;
    cur = std::move(next);
  }
  return cur;
}

Result<Opened> Walker::OpenPath(const Dir& d, std::string_view path, Reader reader) {
  std::vector<std::string> elems = Elements(path);
  // "/etc/./x" leaves {"etc", "x"}; the last element is opened as a file, the rest entered.
  std::erase(elems, std::string("."));
  // A path of only "/" or "." names a directory.
  if (elems.empty()) return Error::FromErrno("open " + std::string(path), EISDIR);
  const std::string last = elems.back();
  elems.pop_back();
  Result<Dir> cur = path.starts_with('/') ? OpenRoot() : Dup(d);
  if (!cur.ok()) return std::move(cur).error();
  if (path.starts_with('/') && reader.kind != Reader::kNone && !CanAccess(reader, cur->st, X_OK)) {
    return Refused(kNotEnterable);
  }
  for (const std::string& e : elems) {
    Result<Dir> next = Enter(*cur, e, reader);
    if (!next.ok()) return std::move(next).error();
    cur = std::move(next);
  }
  return OpenFile(*cur, last, reader);
}

// The walk of one glob pattern.
class GlobWalk {
 public:
  // One walk fills one Listing; limits_ and entries_ apply to the whole pattern, across every
  // level.
  GlobWalk(Places* places, GlobLimits limits, Reader reader, Listing* out)
      : places_(places), limits_(limits), reader_(reader), out_(out) {}

  void Level(const Dir& d, const std::vector<std::string>& elems, size_t i);

 private:
  // A final entry: listed, skipped with its reason, or passed over.
  void Final(const Dir& d, const std::string& name);
  void Descend(const Dir& d, const std::string& name, const std::vector<std::string>& elems, size_t i);
  // Any limit message stops the walk, wherever it was set.
  bool Stopped() const { return !out_->limit.empty(); }

  Places* places_;
  GlobLimits limits_;
  Reader reader_;
  Listing* out_;
  size_t entries_ = 0;
};

void GlobWalk::Final(const Dir& d, const std::string& name) {
  const std::string path = Child(d.path, name);
  struct stat l;
  // Entries gone since the listing are dropped without a reason.
  if (::fstatat(d.fd.get(), name.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(l.st_mode) && !S_ISLNK(l.st_mode)) return;  // a FIFO, a device, a directory
  // The limit trips only when one more candidate appears: with files 2, the third sets it and two
  // matches stay.
  if (out_->matches.size() >= limits_.files) {
    out_->limit = "more than " + std::to_string(limits_.files) + " files";
    return;
  }
  int links = kMaxLinks;
  Walker w(places_, &links);
  // Starts with the entry's lstat record; a link's is replaced by its target's.
  Listing::Match m{path, l};
  if (S_ISLNK(l.st_mode)) {
    // The target decides; opening it is the one sure way to learn which.
    Result<Opened> f = w.OpenFile(d, name, reader_);
    if (!f.ok()) {
      if (f.error().Is(kRefused)) out_->skipped.push_back({path, f.error().message()});
      return;
    }
    // Only refusals are reported as skipped; a link whose target is missing vanishes from the
    // listing.
    m.st = f->st;
  } else if (Status s = w.CheckFile(d.st, l, reader_); !s.ok()) {
    // Looked at, not opened: the reader opens it by path and checks again.
    out_->skipped.push_back({path, s.error().message()});
    return;
  }
  out_->matches.push_back(std::move(m));
}

void GlobWalk::Descend(const Dir& d, const std::string& name, const std::vector<std::string>& elems, size_t i) {
  int links = kMaxLinks;
  Walker w(places_, &links);
  // Errors other than refusals, such as a missing or non-directory name, drop the branch silently.
  Result<Dir> next = w.Enter(d, name, reader_);
  if (!next.ok()) {
    if (next.error().Is(kRefused)) out_->skipped.push_back({Child(d.path, name), next.error().message()});
    return;
  }
  Level(*next, elems, i + 1);
}

// Handles element i of the pattern in d, then recurses through Descend for the next.
void GlobWalk::Level(const Dir& d, const std::vector<std::string>& elems, size_t i) {
  if (Stopped()) return;
  const bool last = i + 1 == elems.size();
  // A literal element is looked up by name, without listing the directory or spending the entry
  // limit.
  if (std::optional<std::string> lit = Literal(elems[i])) {
    if (last) {
      Final(d, *lit);
    } else {
      Descend(d, *lit, elems, i);
    }
    return;
  }
  std::vector<std::string> names;
  {
    // A new descriptor for d, since fdopendir takes over the one it gets and closedir closes it; d
    // keeps its own.
    const int fd = ::openat(d.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    while (struct dirent* e = ::readdir(dir)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // Every name seen counts, matched or not, and the count continues across directories.
      if (++entries_ > limits_.entries) {
        out_->limit = "more than " + std::to_string(limits_.entries) + " directory entries";
        break;
      }
      // A pattern GlobMatch cannot judge matches nothing.
      if (base::GlobMatch(elems[i], n).value_or(false)) names.emplace_back(n);
    }
    ::closedir(dir);
  }
  if (Stopped()) return;
  // Sorted, so matches and which names a limit cuts off do not depend on readdir's order.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (Stopped()) return;
    if (last) {
      Final(d, n);
    } else {
      Descend(d, n, elems, i);
    }
  }
}

}  // namespace

// The returned reference holds only until a later call clears the cache.
const std::vector<gid_t>& Places::GroupsOf(uid_t uid) {
  auto it = groups_.find(uid);
  if (it != groups_.end()) return it->second;
  // Past 64 owners the whole cache is dropped, not one entry.
  if (groups_.size() >= kMaxCachedOwners) groups_.clear();
  std::vector<gid_t> out;
  struct passwd pw;
  struct passwd* found = nullptr;
  // A uid with no account keeps an empty group list, so only its owner and others bits count.
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
#ifdef __APPLE__
    std::vector<int> gids(64);
    int n = static_cast<int>(gids.size());
    // getgrouplist fails while the buffer is short; it is grown fourfold until past 65536 entries.
    while (::getgrouplist(pw.pw_name, static_cast<int>(pw.pw_gid), gids.data(), &n) < 0 && gids.size() < 65536) {
      gids.resize(gids.size() * 4);
      n = static_cast<int>(gids.size());
    }
    for (int i = 0; i < n && i < static_cast<int>(gids.size()); ++i) out.push_back(static_cast<gid_t>(gids[i]));
#else
    std::vector<gid_t> gids(64);
    int n = static_cast<int>(gids.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &n) < 0 && gids.size() < 65536) {
      // On failure glibc's n holds the count needed, so one resize usually suffices.
      gids.resize(std::max(static_cast<size_t>(n), gids.size() * 4));
      n = static_cast<int>(gids.size());
    }
    for (int i = 0; i < n && i < static_cast<int>(gids.size()); ++i) out.push_back(gids[i]);
#endif
  }
  return groups_.emplace(uid, std::move(out)).first->second;
}

// Follows the POSIX order: the first class that fits the uid decides, even if a later one would
// allow more. For example, the owner of a 0070 file is denied though in its group.
bool Places::CanAccess(uid_t uid, const struct stat& st, int want) {
  if (uid == 0) return true;
  // Any want other than R_OK is tested against the execute bits.
  const bool read = want == R_OK;
  if (st.st_uid == uid) return (st.st_mode & (read ? S_IRUSR : S_IXUSR)) != 0;
  const std::vector<gid_t>& groups = GroupsOf(uid);
  if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) {
    return (st.st_mode & (read ? S_IRGRP : S_IXGRP)) != 0;
  }
  return (st.st_mode & (read ? S_IROTH : S_IXOTH)) != 0;
}

Result<Opened> Places::Open(std::string_view path, Reader reader) {
  const std::string p(path);
  // Only absolute paths are opened; the walk always starts at the root.
  if (!path.starts_with('/')) return Error::FromErrno("open " + p, EINVAL);
  Result<Dir> root = OpenRoot();
  if (!root.ok()) return std::move(root).error();
  int links = kMaxLinks;
  Walker w(this, &links);
  // The path is cleaned before the walk; ".." elements left are walked as parents.
  Result<Opened> out = w.OpenPath(*root, base::CleanPath(path), reader);
  // System errors are reported under the path asked for, with their errno; refusals keep their
  // reason.
  if (!out.ok() && !out.error().Is(kRefused)) return Error::FromErrno("open " + p, out.error().sys_errno());
  return out;
}

Listing Places::Glob(std::string_view pattern, GlobLimits limits, Reader reader) {
  Listing out;
  // A relative pattern, or one GlobMatch cannot parse, yields an empty listing.
  if (!pattern.starts_with('/') || !base::GlobMatch(pattern, "").has_value()) return out;
  const std::vector<std::string> elems = Elements(pattern);
  // "/" alone has no element to match.
  if (elems.empty()) return out;
  Result<Dir> root = OpenRoot();
  if (!root.ok()) return out;
  GlobWalk walk(this, limits, reader, &out);
  if (reader.kind != Reader::kNone && !CanAccess(reader.kind == Reader::kUser ? reader.uid : kNoOne, root->st, X_OK)) {
    return out;
  }
  walk.Level(*root, elems, 0);
  // Matches from different directories end up in full path order.
  std::sort(out.matches.begin(), out.matches.end(),
            [](const Listing::Match& a, const Listing::Match& b) { return a.path < b.path; });
  return out;
}

// Backslashes each of *, ? and [ and the backslash itself, so "a*b" gives "a\*b", which Literal
// reads back as "a*b".
std::string GlobEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qovi::sys
