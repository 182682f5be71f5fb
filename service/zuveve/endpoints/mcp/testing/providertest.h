// Helpers for the tests of tool providers: the fake NAS (tests/doubles), a
// request provider bound to one of its sessions and a session service of
// its users, fixture and golden files, a call context, and what a raised
// error shows a client.
// Header-only; tests only.
#pragma once

#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mcptest {

// Hands out requests on one fixed session; none when `sid` is empty.
class FixedProvider : public nasservice::NasRequestProvider {
 public:
  FixedProvider(std::string base, std::string sid) : base_(std::move(base)), sid_(std::move(sid)) {}
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string user) override {
    if (sid_.empty()) co_return std::nullopt;
    auto s = std::make_shared<nasservice::NasSession>();
    s->base_url = base_;
    s->sid = sid_;
    s->username = user;
    co_return nasservice::NasRequest(s);
  }

 private:
  std::string base_, sid_;
};

// The NAS session service of the fake NAS: each user it names has a fixed
// session the fake knows; any other user gets none.
class FakeNasSessions final : public nasservice::NASService {
 public:
  FakeNasSessions(std::string base, std::map<std::string, std::string> sessions)
      : base_(std::move(base)), sessions_(std::move(sessions)) {}
  std::string GetName() const override { return "NasService"; }
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string user) override {
    auto it = sessions_.find(user);
    if (it == sessions_.end()) co_return std::nullopt;
    co_return nasservice::NasRequest(
        std::make_shared<nasservice::NasSession>(nasservice::NasSession{base_, it->second, user, nullptr}));
  }
  void SetCallback(nasservice::HttpsServiceCertChanged) override {}
  errors::ErrorPtr Start() override { return nullptr; }
  void Stop() override {}

 private:
  std::string base_;
  std::map<std::string, std::string> sessions_;
};

// The fake NAS started, or null (and a test failure).
inline doubles::FakeNasProcess* StartFakeNas() {
  auto nas = std::make_unique<doubles::FakeNasProcess>();
  std::string err = nas->Start();
  EXPECT_EQ(err, "");
  return err.empty() ? nas.release() : nullptr;
}

// A file's text without one final line feed: a golden answer or form.
// "" (and a test failure) when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A JSON file, such as a fixture of the fake NAS (null when unreadable).
inline nlohmann::json ReadJSON(const std::string& path) {
  return nlohmann::json::parse(ReadFile(path), nullptr, /*allow_exceptions=*/false);
}

// The base of a test suite over one fake NAS, started before the suite's
// first test, and the fixture that `Suite::FixturePath()` names.
template <typename Suite>
class FakeNasSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = ReadJSON(Suite::FixturePath());
    nas_ = StartFakeNas();
  }
  static void TearDownTestSuite() {
    delete nas_;
    nas_ = nullptr;
  }
  // `state` as the fake's whole state, its record of requests emptied.
  static void LoadState(const nlohmann::json& state) {
    ASSERT_NE(nas_, nullptr);
    ASSERT_TRUE(nas_->SetState(state));
    ASSERT_TRUE(nas_->ClearRequests());
  }

  inline static doubles::FakeNasProcess* nas_ = nullptr;
  inline static nlohmann::json fixture_;
};

// A call context of the NAS user `user`.
inline mcperror::ContextPtr ContextOf(const std::string& user) {
  auto ctx = std::make_shared<mcperror::CallContext>();
  ctx->values[zuvevemodels::contextUsername] = user;
  return ctx;
}

// What a raised error shows: "<kind>: <message>", "plain: <message>" for
// an error of no MCP kind, "no error" when nothing was raised.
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

// Hands the provider's tools to `tools` (by name) and `order` (in the
// provider's order), replacing what they held.
inline void RegisterTools(zuvevemodels::McpEndpoint& provider,
                          std::map<std::string, std::shared_ptr<zuvevemodels::Command>>& tools,
                          std::vector<std::string>& order) {
  tools.clear();
  order.clear();
  errors::ErrorPtr err = provider.Register([&](std::shared_ptr<zuvevemodels::Command> c) {
    order.push_back(c->Name());
    tools[c->Name()] = c;
  });
  EXPECT_EQ(err, nullptr);
}

// The fixed texts of the internal-error builders, as Shown writes them.
inline const std::string kCommunication = "InternalError: Communication error with the NAS, try again later.";
inline const std::string kInvalid =
    "InternalError: Invalid response from the NAS, try again later or contact support if the issue persists.";
inline const std::string kInternal =
    "InternalError: Internal error, try again later or contact support if the issue persists.";

}  // namespace mcptest
