// A user and group manager for tests of the shared-folder provider: fixed
// user and group lists, counted lookups, and an error for everything the
// provider does not use. Header-only; tests only.
#pragma once

#include "service/zuveve/endpoints/mcp/usergroup/usergroup.h"

#include <atomic>
#include <string>
#include <vector>

namespace sharedfolder::testing {

// The lists are fixed at construction. A test steers the answers through the public error members
// and reads the counters to see how often each list was asked for.
class StandinAccounts final : public usergroup::UserGroupManager {
 public:
  StandinAccounts(std::vector<std::string> users, std::vector<std::string> groups)
      : users_(std::move(users)), groups_(std::move(groups)) {}

  // The body of an asio awaitable starts when it is awaited, so a call that is never awaited is
  // not counted. The count goes up before the error is looked at, so failed lookups count too.
  boost::asio::awaitable<usergroup::Result<usergroup::ListUserResponse>> ListUsers(
      const mcperror::ContextPtr&) override {
    ++user_lists;
    usergroup::ListUserResponse out;
    for (const std::string& name : users_) {
      // Just the name is filled in; the other fields keep their defaults.
      usergroup::UserResponse u;
      u.Username = name;
      out.push_back(u);
    }
    // A set error comes with an empty list, never with names beside it. With no error the second
    // member is null.
    co_return usergroup::Result<usergroup::ListUserResponse>{users_err ? usergroup::ListUserResponse{} : out,
                                                             users_err};
  }
  // Works as ListUsers does, with its own counter and error, so one lookup can fail while the
  // other succeeds.
  boost::asio::awaitable<usergroup::Result<usergroup::ListGroupResponse>> ListGroups(
      const mcperror::ContextPtr&) override {
    ++group_lists;
    usergroup::ListGroupResponse out;
    for (const std::string& name : groups_) {
      usergroup::GroupResponse g;
      g.Groupname = name;
      out.push_back(g);
    }
    co_return usergroup::Result<usergroup::ListGroupResponse>{groups_err ? usergroup::ListGroupResponse{} : out,
                                                              groups_err};
  }

  std::string GetName() const override { return "McpProviderUserGroupManagerEndpoint"; }
  // Returns the error without handing a tool to the callback.
  errors::ErrorPtr Register(const zuvevemodels::AddTool&) override { return Unused(); }
  boost::asio::awaitable<errors::ErrorPtr> CreateGroup(const mcperror::ContextPtr&, usergroup::CreateGroupRequest) override {
    co_return Unused();
  }
  boost::asio::awaitable<errors::ErrorPtr> CreateUser(const mcperror::ContextPtr&, usergroup::CreateUserRequest) override {
    co_return Unused();
  }
  boost::asio::awaitable<errors::ErrorPtr> DeleteGroup(const mcperror::ContextPtr&, std::string) override {
    co_return Unused();
  }
  boost::asio::awaitable<errors::ErrorPtr> DeleteUser(const mcperror::ContextPtr&, std::string) override {
    co_return Unused();
  }
  boost::asio::awaitable<usergroup::Result<usergroup::GetGroupResponse>> GetGroup(const mcperror::ContextPtr&,
                                                                                  std::string) override {
    // An empty value with the error, in the same pair form as a real failure.
    co_return usergroup::Result<usergroup::GetGroupResponse>{{}, Unused()};
  }
  boost::asio::awaitable<usergroup::Result<usergroup::GetUserResponse>> GetUser(const mcperror::ContextPtr&,
                                                                                std::string) override {
    co_return usergroup::Result<usergroup::GetUserResponse>{{}, Unused()};
  }
  boost::asio::awaitable<errors::ErrorPtr> UpdateGroup(const mcperror::ContextPtr&, std::string,
                                                       usergroup::UpdateGroupRequest) override {
    co_return Unused();
  }

  // Answered by ListUsers / ListGroups instead of the lists when set.
  errors::ErrorPtr users_err, groups_err;
  // Atomic, so a test can read them while lookups run on another thread. The errors above are
  // plain members: set them while no lookup is running.
  std::atomic<int> user_lists{0}, group_lists{0};

 private:
  // Returned, not thrown, so a call that reaches an unsupported method shows up as an ordinary
  // failure of the operation.
  static errors::ErrorPtr Unused() { return errors::New("not part of the stand-in"); }

  std::vector<std::string> users_, groups_;
};

}  // namespace sharedfolder::testing
