// Test helpers of the tool providers that talk to the fake NAS: sessions
// bound to the fake's fixed session ids, a request context, and the golden
// answers kept as files beside the fake's fixtures. Header-only; tests only.
#pragma once

#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zuvevemcp::testing {

// NAS sessions of the users the fake knows: R hands out a request bound to
// the user's fixed session id, and none for any other user.
class FakeNasSessions final : public nasservice::NASService {
 public:
  FakeNasSessions(std::string base_url, std::map<std::string, std::string> sids)
      : base_url_(std::move(base_url)), sids_(std::move(sids)) {}
  std::string GetName() const override { return "NasService"; }
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string user) override {
    auto it = sids_.find(user);
    if (it == sids_.end()) co_return std::nullopt;
    co_return nasservice::NasRequest(
        std::make_shared<nasservice::NasSession>(nasservice::NasSession{base_url_, it->second, user, nullptr}));
  }
  void SetCallback(nasservice::HttpsServiceCertChanged) override {}
  errors::ErrorPtr Start() override { return nullptr; }
  void Stop() override {}

 private:
  std::string base_url_;
  std::map<std::string, std::string> sids_;
};

// The request context of a call by `user`.
inline mcperror::ContextPtr UserContext(const std::string& user) {
  auto ctx = std::make_shared<mcperror::CallContext>();
  ctx->values[zuvevemodels::contextUsername] = user;
  return ctx;
}

// A file of tests/doubles/fakenas (the fake's fixtures and, below golden/,
// the answers expected of them), read whole.
inline std::string FakeNasFile(const std::string& name) {
  const char* src = std::getenv("TESSEL_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/tests/doubles/fakenas/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline nlohmann::json FakeNasFixture(const std::string& name) { return nlohmann::json::parse(FakeNasFile(name)); }

// The golden text golden/<name>: exactly the file, less one final line feed.
inline std::string Golden(const std::string& name) {
  std::string text = FakeNasFile("golden/" + name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace zuvevemcp::testing
