/*
 * Pins down how errors get their texts and when one counts as another. The HttpError tests cover
 * the named table, the details added by its Join method, and matching by message shape or equal
 * fields. The Package tests build chains with New, Wrap and the free function Join and search them
 * with Is, where identity decides for plain errors. The last test throws an HttpError and
 * recognises it through its base class.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(HttpErrorTable, StatusesCodesAndMessages) {
  struct Case {
    // A reference, so the table checks the shared constants themselves rather than copies.
    const HttpError& err;
    int status;
    int code;
    const char* message;
  } cases[] = {
      {ErrBadParameter, 400, 400, "bad parameter"},
      {ErrUnauthenticated, 401, 401, "unauthenticated"},
      {ErrNoPermission, 403, 403, "no permission"},
      {ErrItemNotFound, 404, 404, "item not found"},
      {ErrInternalServer, 500, 50000, "internal error"},
      {ErrResourceBusy, 423, 10000, "resource is busy"},
      {ErrCredentialNameExists, 400, 10000,
       "A credential with this name already exists. Please choose a different name."},
      {ErrHttpPortInUse, 400, 10001, "HTTP port is already in use."},
      {ErrHttpsPortInUse, 400, 10002, "HTTPS port is already in use."},
      {ErrPortSettingsInvalid, 400, 10003, "Port settings are invalid."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Status(), c.status) << c.message;
    EXPECT_EQ(c.err.Code(), c.code) << c.message;
    EXPECT_EQ(c.err.Message(), c.message);
    // Checks that code which knows only std::exception sees the same text.
    EXPECT_STREQ(c.err.what(), c.message);
  }
}

TEST(HttpErrorJoin, AppendsDetailsAndKeepsStatusAndCode) {
  HttpError e = ErrInternalServer.Join("db gone");
  EXPECT_EQ(e.Status(), 500);
  EXPECT_EQ(e.Code(), 50000);
  EXPECT_EQ(e.Message(), "internal error: db gone");
  // The shared constant is never changed by Join.
  EXPECT_EQ(ErrInternalServer.Message(), "internal error");

  // Each value brings its own separator, so two details extend the message by ": a" and ": b".
  EXPECT_EQ(ErrNoPermission.Join("a", "b").Message(), "no permission: a: b");
  EXPECT_EQ(ErrBadParameter.Join("name is empty").Message(), "bad parameter: name is empty");
  EXPECT_EQ(ErrBadParameter.Join(ErrorPtr()).Message(), "bad parameter: <nil>");
  // Absent values of every pointer kind print as "<nil>" rather than being read.
  const char* no_text = nullptr;
  char* no_buffer = nullptr;
  EXPECT_EQ(ErrBadParameter.Join(nullptr).Message(), "bad parameter: <nil>");
  EXPECT_EQ(ErrBadParameter.Join(no_text, no_buffer).Message(), "bad parameter: <nil>: <nil>");
  const char* text = "named";
  EXPECT_EQ(ErrBadParameter.Join(text).Message(), "bad parameter: named");
  // An ErrorPtr adds its message, the integer goes through a stream, and the boolean becomes
  // "true" rather than "1".
  EXPECT_EQ(ErrBadParameter.Join(New("boom"), 7, true).Message(), "bad parameter: boom: 7: true");
  // Only the message of an error used as a detail is taken over; its 403 status is dropped and the
  // result keeps 400.
  EXPECT_EQ(ErrBadParameter.Join(ErrNoPermission).Message(), "bad parameter: no permission");
}

TEST(HttpErrorIs, MatchesByMessageShapeOrEquality) {
  struct Case {
    HttpError err;
    // One row binds this to a temporary HttpError. Brace initialisation of the aggregate extends
    // that temporary's life to that of the array, so the loop below may still read it.
    const HttpError& target;
    bool want;
  } cases[] = {
      {ErrUnauthenticated.Join("unknown token"), ErrUnauthenticated, true},  // "T: ..."
      {HttpError(401, 401, "unauthenticated"), ErrUnauthenticated, true},    // equal value
      {HttpError(404, 404, "item not found"), ErrUnauthenticated, false},
      {HttpError(400, 1, "x: no permission"), ErrNoPermission, true},        // "...: T"
      {HttpError(400, 1, "x: no permission: y"), ErrNoPermission, true},     // "...: T:..."
      {HttpError(400, 1, "x: no permission:y"), ErrNoPermission, true},
      {HttpError(403, 403, "no permissions"), ErrNoPermission, false},
      {HttpError(403, 403, "no permission"), HttpError(403, 403, "no permission: x"), false},
      {HttpError(403, 403, "no permission x"), ErrNoPermission, false},
      {HttpError(400, 400, "xno permission"), ErrNoPermission, false},
      // Same message, other status: the message shape decides only with a
      // separator, so equality is what would have to match here.
      {HttpError(500, 400, "bad parameter"), ErrBadParameter, false},
      // Matching looks at messages only, not at status or code.
      {HttpError(500, 1, "bad parameter: x"), ErrBadParameter, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.err, c.target), c.want) << c.err.Message() << " vs " << c.target.Message();
  }
}

TEST(HttpErrorIs, NotAnHttpErrorTargetNeverMatches) {
  // The text equals that of ErrUnauthenticated on purpose: equal wording must not join the two
  // kinds in either direction, because each comparison first casts the target to its own kind.
  ErrorPtr plain = New("unauthenticated");
  EXPECT_FALSE(ErrUnauthenticated.Join("x").Matches(*plain));
  EXPECT_FALSE(Is(ErrUnauthenticated.Join("x"), *plain));
  EXPECT_FALSE(Is(plain, ErrUnauthenticated));
}

TEST(PackageJoin, TextsAndMembers) {
  ErrorPtr a = New("a"), b = New("b"), c = New("c");
  EXPECT_EQ(Join({}), nullptr);
  EXPECT_EQ(Join({nullptr, nullptr}), nullptr);
  // Compares the text only; the result is a new error around a, not a itself.
  EXPECT_EQ(Join({a})->Message(), "a");
  EXPECT_EQ(Join({a, nullptr, b, c})->Message(), "a: b: c");
  ErrorPtr j = Join({nullptr, a, b});
  // An ASSERT, since the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(j->Unwrap().size(), 2u);
  // Compares pointers: the joined error hands back the same objects it was given, in order and
  // without the null.
  EXPECT_EQ(j->Unwrap()[0], a);
  EXPECT_EQ(j->Unwrap()[1], b);
}

TEST(PackageIs, WalksWrappedAndJoinedErrors) {
  ErrorPtr e = New("E");
  ErrorPtr other = New("E");  // same text, another error
  // The method Join returns an HttpError by value; Clone moves it into an ErrorPtr so that it can
  // be wrapped.
  ErrorPtr http = ErrNoPermission.Join("x").Clone();

  EXPECT_TRUE(Is(e, *e));
  EXPECT_FALSE(Is(e, *other));
  EXPECT_TRUE(Is(Join({e}), *e));
  EXPECT_TRUE(Is(Join({other, New("y"), e}), *e));
  EXPECT_FALSE(Is(Join({other}), *e));
  EXPECT_TRUE(Is(Wrap(Wrap(e, "inner"), "outer"), *e));
  // The walk passes "a", then the wrapper, whose text "ctx: no permission: x" does not count
  // because only HttpError matches by message. It succeeds at the HttpError inside, whose text
  // starts with "no permission: ".
  EXPECT_TRUE(Is(Join({New("a"), Wrap(http, "ctx")}), ErrNoPermission));
  EXPECT_FALSE(Is(Join({New("a"), Wrap(http, "ctx")}), ErrItemNotFound));
  EXPECT_FALSE(Is(ErrorPtr(), *e));

  // A copy of an error is still that error.
  EXPECT_TRUE(Is(e->Clone(), *e));
  // The copied wrapper still points to the same cause, so the search reaches e through it.
  EXPECT_TRUE(Is(Wrap(e, "w")->Clone(), *e));
}

TEST(PackageWrap, TextAndNil) {
  EXPECT_EQ(Wrap(nullptr, "ctx"), nullptr);
  ErrorPtr w = Wrap(New("cause"), "reading file");
  EXPECT_EQ(w->Message(), "reading file: cause");
  ASSERT_EQ(w->Unwrap().size(), 1u);
  EXPECT_EQ(w->Unwrap()[0]->Message(), "cause");
}

TEST(HttpErrorThrow, CaughtAsItsKind) {
  try {
    // Thrown by value with its full type and caught by reference to the base, so nothing is sliced
    // off and the cast below can recover the status.
    throw ErrItemNotFound.Join("cert");
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrItemNotFound));
    auto* h = dynamic_cast<const HttpError*>(&e);
    // Stops the test here on a failed cast, before h is dereferenced.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Status(), 404);
  }
}

}  // namespace
}  // namespace errors
