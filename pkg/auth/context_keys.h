// Names of the request values that the management authentication middleware
// (Authenicate) sets on an authenticated request. Handlers and the event
// logger read them back with web::Context::GetAs<T>(key) using the types
// given here; a missing value means the request was not authenticated.
#pragma once

#include <string_view>

namespace auth {

inline constexpr std::string_view kSidKey = "sid";                      // std::string: NAS session id of the token
inline constexpr std::string_view kUsernameKey = "username";            // std::string: NAS user name
inline constexpr std::string_view kTokenKey = "token";                  // std::string: token issued for this request
inline constexpr std::string_view kIsAdminKey = "isAdmin";              // bool: the user is a NAS administrator
inline constexpr std::string_view kSessionUserIDKey = "sessionUserID";  // std::string: "system" or the NAS user id

}  // namespace auth
