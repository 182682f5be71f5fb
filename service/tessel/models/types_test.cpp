/*
 * Checks the permission name list and the stored form of StringSlice. The list tests go from Value
 * to bytes, from those bytes back through Scan, and through Scan with input it must refuse. Lists
 * are seeded with "stale" or "keep" before a Scan, so that a success which leaves old content and
 * a failure which changes it both show.
 */
#include "service/tessel/models/types.h"

#include <gtest/gtest.h>

namespace tesselmodels {
namespace {

TEST(PermissionTypes, ExactlyTheSevenNames) {
  // The order counts too: the vectors are compared element by element.
  std::vector<std::string_view> want = {"files",   "sharedfolder", "usergroup", "scoutra",
                                        "mirrolo", "nasstatus",    "write"};
  EXPECT_EQ(std::vector<std::string_view>(AllowedPermissionTypes.begin(), AllowedPermissionTypes.end()), want);

  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"files", true}, {"write", true}, {"nasstatus", true}, {"backup", false},
      {"Files", false}, {"WRITE", false}, {"", false},       {"files ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedPermissionType(c.name), c.allowed) << c.name;
}

TEST(StringSlice, ValueIsJSONBytes) {
  struct Case {
    StringSlice in;
    const char* bytes;
  } cases[] = {
      {StringSlice{"files", "write"}, R"(["files","write"])"},
      {StringSlice(std::vector<std::string>{}), "[]"},
      {StringSlice(), "null"},
      {StringSlice{"a\"b", "<&>"}, R"(["a\"b","\u003c\u0026\u003e"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.Value().bytes, c.bytes);
}

TEST(StringSlice, RoundTrips) {
  for (const StringSlice& in : {StringSlice{"files", "write"}, StringSlice(std::vector<std::string>{}),
                                StringSlice(), StringSlice{"ü", "<x>"}}) {
    StringSlice out{"stale"};
    ASSERT_EQ(out.Scan(in.Value()), nullptr);
    EXPECT_EQ(out, in) << in.Value().bytes;
    EXPECT_EQ(out.IsAbsent(), in.IsAbsent());
  }
}

TEST(StringSlice, ScanRefusesAnythingButBytes) {
  // The last entry holds valid JSON, but as text: the column kind decides, not the content.
  ColumnValue refused[] = {nullptr, std::int64_t{1}, 2.5, ColumnText{R"(["files"])"}};
  for (const ColumnValue& v : refused) {
    StringSlice s{"keep"};
    errors::ErrorPtr err = s.Scan(v);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), "type assertion to []byte failed");
    EXPECT_EQ(s, StringSlice{"keep"});
  }
}

TEST(StringSlice, ScanReportsDecodeErrorsAndKeepsTheList) {
  // One element that is not a string fails the whole array, so the good "a" of the last case is
  // not kept either.
  for (const char* bytes : {"", "[", "not json", "{}", R"("files")", "[1]", R"(["a",null])"}) {
    StringSlice s{"keep"};
    errors::ErrorPtr err = s.Scan(ColumnBlob{bytes});
    EXPECT_NE(err, nullptr) << bytes;
    EXPECT_EQ(s, StringSlice{"keep"}) << bytes;
  }
}

}  // namespace
}  // namespace tesselmodels
