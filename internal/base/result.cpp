#include "internal/base/result.h"

#include <cctype>
#include <cstring>

namespace qovi {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Errno texts start in lower case ("no such file or directory"), as every
  // message this system defines does; one that starts with two capitals (an
  // acronym) keeps its case.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error Error::FromErrno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg), nullptr, err);
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause.code(), cause.sys_errno());
}

}  // namespace qovi
