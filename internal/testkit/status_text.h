// A Status or Result as text for assertions: "ok", or the error's message.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace qovi::testkit {

template <class T>
std::string StatusText(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace qovi::testkit
