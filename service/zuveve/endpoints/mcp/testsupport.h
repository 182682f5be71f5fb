// Test helpers of the tool providers (header-only, tests only): NAS
// sessions of the fake NAS for its fixture's users, a request context for a
// user, and the golden answer files kept beside the fake's fixtures.
#pragma once

#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zuvevetest {

// The NAS session service of a fake NAS: each known user has a fixed
// session of the fixture; an unknown user gets none.
class FakeNasSessions final : public nasservice::NASService {
 public:
  FakeNasSessions(std::string base_url, std::map<std::string, std::string> sid_of_user)
      : base_url_(std::move(base_url)), sids_(std::move(sid_of_user)) {}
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

// The tools a provider registers, by name, and the order it registered them in.
struct Registered {
  std::map<std::string, std::shared_ptr<zuvevemodels::Command>> tools;
  std::vector<std::string> order;
};
inline Registered Register(zuvevemodels::McpEndpoint& provider) {
  Registered r;
  EXPECT_EQ(provider.Register([&r](std::shared_ptr<zuvevemodels::Command> c) {
    r.order.push_back(c->Name());
    r.tools[c->Name()] = std::move(c);
  }),
            nullptr);
  return r;
}

// The request context of a tool call by `user`.
inline mcperror::ContextPtr UserContext(const std::string& user) {
  auto ctx = std::make_shared<mcperror::CallContext>();
  ctx->values[zuvevemodels::contextUsername] = user;
  return ctx;
}

// What fn raised, as "<kind>: <message>" for an MCP error (the message is
// what the client is shown), "plain: <message>" for another error (the
// client is shown "Internal error occurred"); "no error" when it returned.
inline std::string Shown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const mcperror::McpError& e) {
    return e.Code() + ": " + e.Error();
  } catch (const errors::Error& e) {
    return "plain: " + e.Message();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
  return "no error";
}

// The bytes of a golden file, without the one line feed an editor adds.
inline std::string Golden(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no golden file " + path);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace zuvevetest
