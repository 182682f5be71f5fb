// A GoogleTest suite over one fake NAS, started once for the suite from a
// fixture file that the suite names with a static FixturePath().
//
//   class MyTest : public doubles::FixtureNasSuite<MyTest> {
//    public:
//     static std::string FixturePath() { return FILES_FIXTURE; }
//   };
//   // tests use fixture_->Load(patch) and nas_->Requests() ...
#pragma once

#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>

namespace doubles {

template <typename Suite>
class FixtureNasSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new FixtureNas(Suite::FixturePath());
    ASSERT_EQ(fixture_->error(), "");
    nas_ = &fixture_->nas();
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
    nas_ = nullptr;
  }

  static inline FixtureNas* fixture_ = nullptr;
  static inline const FakeNasProcess* nas_ = nullptr;
};

}  // namespace doubles
