// The context of one MCP request: the caller's identity entries, filled by
// the credential check and read by the tool pipeline and the tools.
#pragma once

#include <any>
#include <map>
#include <string>

namespace mcperror {

// Named values of one request (user, permissions, administrator flag,
// credential description, client address...). The key names belong to the
// code that fills them. Filled before the request is handed on, read-only
// afterwards, so it may be shared between threads.
struct CallContext {
  std::map<std::string, std::any> values;

  // The value under key when it holds a T, else nullptr.
  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

}  // namespace mcperror
