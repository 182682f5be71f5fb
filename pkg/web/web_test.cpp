/*
 * Exercises headers, query and target parsing, form and JSON bodies, routing, middleware, streams
 * and static files without opening a network connection. Routing tests fill an Engine with
 * handlers and pass a request built by Req through Engine::Serve, which waits for the chain to
 * finish and returns the Response to compare. Body and form tests skip the Engine: they construct
 * a Context with an empty chain and call its helpers directly. Larger tests are tables of inputs
 * and wanted results walked by one loop, mostly naming the failing row in the message.
 */
#include "pkg/web/web.h"

#include "tests/support/web.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace web {
namespace {

namespace fs = std::filesystem;

// The path fields stay empty, so Engine::Serve fills them from target. A Context built straight
// from the result has no decoded path, which the body and form tests do not need.
Request Req(std::string method, std::string target, std::string body = "", Headers h = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers = std::move(h);
  return r;
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("Other", "o");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  // Two values are present by now, added as "X-A" and "x-a". A Set that replaced just the first
  // match would leave "2" behind.
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"3"}));
  h.Del("OTHER");
  EXPECT_FALSE(h.Has("other"));
  EXPECT_EQ(h.Get("missing"), "");
  // Find tells an absent field from an empty one; Get returns "" for both.
  EXPECT_FALSE(h.Find("missing"));
}

TEST(ParseQuery, Table) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"", {}},
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"k=%41%2b%zz", {{"k", "A+%zz"}}},
      {"flag&&=v&e=", {{"", "v"}, {"e", ""}, {"flag", ""}}},
      {"t=%", {{"t", "%"}}},
      {"x%20y=a%3Db", {{"x y", "a=b"}}},
  };
  // In the rows above, "%2b" becomes a literal '+', not a blank: '+' has to be translated before
  // the escapes are decoded, or without looking at decoded text. The empty piece in "&&" adds
  // nothing, while "=v" adds a value under the empty key.
  for (const auto& c : cases) {
    Values v = ParseQuery(c.raw);
    // A multimap iterates in key order, so the wanted pairs are sorted by key and not by arrival:
    // "flag&&=v&e=" gives "", "e", "flag". Equal keys keep their insertion order, as in a=1, a=2.
    std::vector<std::pair<std::string, std::string>> got(v.begin(), v.end());
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

TEST(PathUnescape, Table) {
  EXPECT_EQ(PathUnescape("/a%20b+c"), "/a b+c");
  EXPECT_EQ(PathUnescape("%2e%2E"), "..");
  // A cut-off or non-hex escape fails the whole path here, whereas ParseQuery keeps the same text
  // literally.
  EXPECT_EQ(PathUnescape("%"), std::nullopt);
  EXPECT_EQ(PathUnescape("%4"), std::nullopt);
  EXPECT_EQ(PathUnescape("%zz"), std::nullopt);
}

TEST(ParseTarget, Forms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_path, raw_query;
  } cases[] = {
      {"/a%20b?x=1", true, "/a b", "/a%20b", "x=1"},
      {"/", true, "/", "/", ""},
      {"http://host:1/p?q", true, "/p", "/p", "q"},
      {"http://host", true, "/", "/", ""},
      {"*", true, "*", "*", ""},
      {"relative", false, "", "", ""},
      {"/bad%zz", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(ParseTarget(r), c.ok) << c.target;
    // For a refused target just the return value is compared; the path fields are not part of what
    // the test requires then.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(r.raw_query, c.raw_query) << c.target;
  }
}

// A handler that records which route answered and its parameters.
HandlerFunc Tag(std::string name) {
  // The name is captured by value because the handler stays in the route table after Tag returns.
  // Parameters are appended in the fixed order id, name, rest, so GET /users/7/files/a/b%20c
  // answers "files id=7 rest=/a/b c".
  return web::Sync([name](Context& c) {
    std::string out = name;
    for (const char* p : {"id", "name", "rest"})
      if (!c.Param(p).empty()) out += std::string(" ") + p + "=" + c.Param(p);
    c.String(200, out);
  });
}

TEST(Router, Table) {
  Engine e;
  e.GET("/", Tag("root"));
  e.GET("/users", Tag("users"));
  e.GET("/users/:id", Tag("user"));
  // Registered after "/users/:id", yet GET /users/me must reach it: the kind of segment decides,
  // not the order of registration.
  e.GET("/users/me", Tag("me"));
  e.POST("/users/:id", Tag("post-user"));
  e.GET("/users/:id/files/*rest", Tag("files"));
  e.GET("/static/*rest", Tag("static"));
  e.GET("/dir/", Tag("dir-slash"));
  e.Any("/health", Tag("health"));
  e.GET("/both", Tag("get-both"));
  // Not a duplicate of the GET route above, although Any covers GET too: registration must accept
  // both, with GET answered by the first and POST by this one.
  e.Any("/both", Tag("any-both"));
  e.NoRoute(web::Sync([](Context& c) { c.String(404, "none"); }));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/users", 200, "users"},
      {"GET", "/users/42", 200, "user id=42"},
      {"GET", "/users/me", 200, "me"},  // exact beats parameter
      {"GET", "/users/a%2Fb", 200, "user id=a/b"},
      {"POST", "/users/7", 200, "post-user id=7"},
      {"GET", "/users/7/files/a/b%20c", 200, "files id=7 rest=/a/b c"},
      {"GET", "/static/", 200, "static rest=/"},
      {"GET", "/static", 404, "none"},
      {"GET", "/dir/", 200, "dir-slash"},
      {"GET", "/dir", 404, "none"},
      {"GET", "/users/", 404, "none"},
      {"GET", "/users/1/2", 404, "none"},
      {"DELETE", "/users/1", 404, "none"},  // path exists only for other methods
      {"PUT", "/", 404, "none"},
      {"GET", "/nope?x=1", 404, "none"},
      {"GET", "/health", 200, "health"},
      {"PROPFIND", "/health", 200, "health"},  // any method, standard or not
      {"TRACE", "/health", 200, "health"},
      {"GET", "/health/x", 404, "none"},
      {"GET", "/both", 200, "get-both"},  // the route of the method itself wins
      {"POST", "/both", 200, "any-both"},
  };
  // "/users/a%2Fb" yields id=a/b, so the path is split into segments before decoding; decoding
  // first would give three segments and a 404. "/users/" is a 404 because ":id" does not match an
  // empty segment.
  for (const auto& c : cases) {
    Response r = e.Serve(Req(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, DefaultNoRouteIs404Empty) {
  Engine e;
  Response r = e.Serve(Req("GET", "/x"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

TEST(Router, DuplicateAndBadPatternsAreRefused) {
  Engine e;
  e.GET("/a", Tag("a"));
  EXPECT_THROW(e.GET("/a", Tag("a")), std::invalid_argument);
  // "*rest" takes all that remains of the path, so a segment behind it could never match.
  EXPECT_THROW(e.GET("/b/*rest/c", Tag("b")), std::invalid_argument);
  // A ':' without a name would leave a value that no Param call could ask for sensibly.
  EXPECT_THROW(e.GET("/c/:", Tag("c")), std::invalid_argument);
}

TEST(Router, MiddlewareOrderGroupsAndAbort) {
  Engine e;
  // Shared by the handlers and the test body. It needs no lock because Serve returns only once the
  // response is there, and the vector is read or cleared between calls.
  auto trace = std::make_shared<std::vector<std::string>>();
  auto mw = [trace](std::string name) -> HandlerFunc {
    // Pushing on both sides of Next makes the nesting visible. The captures live in the function
    // object and not in the coroutine frame, so the chain holding it must stay alive until the
    // coroutine ends.
    return [trace, name](Context& c) -> boost::asio::awaitable<void> {
      trace->push_back(name + ">");
      co_await c.Next();
      trace->push_back("<" + name);
    };
  };
  e.Use(mw("global"));
  e.NoRoute(web::Sync([trace](Context& c) {
    trace->push_back("noroute");
    c.Status(404);
  }));
  RouterGroup api = e.Group("/api", {mw("api")});
  // Added before v1 is made from api, so v1's routes run it too, after "api".
  api.Use(mw("api2"));
  // The prefix has no leading slash; joining must supply it, giving "/api/v1" as checked at the
  // end.
  RouterGroup v1 = api.Group("v1");
  v1.GET("/x", web::Sync([trace](Context& c) {
    trace->push_back("x");
    c.String(200, "x");
  }));
  // A Sync middleware cannot await Next; the chain goes on after it returns unless it aborted.
  // Here the abort keeps "y" out of the trace, while the outer middleware still resumes and adds
  // "<global".
  RouterGroup guarded = e.Group("/guarded", {web::Sync([trace](Context& c) {
                                  trace->push_back("guard");
                                  c.AbortWithStatusJSON(403, {{"error", "no"}});
                                })});
  guarded.GET("/y", web::Sync([trace](Context& c) { trace->push_back("y"); }));

  struct Case {
    std::string target;
    int status;
    std::vector<std::string> trace;
  } cases[] = {
      {"/api/v1/x", 200, {"global>", "api>", "api2>", "x", "<api2", "<api", "<global"}},
      {"/guarded/y", 403, {"global>", "guard", "<global"}},
      {"/api/v1/none", 404, {"global>", "noroute", "<global"}},
  };
  // "/api/v1/none" shows that group middleware belongs to matched routes: a path under the group's
  // prefix without a route runs the global middleware and the not-found handler alone.
  for (const auto& c : cases) {
    trace->clear();
    Response r = e.Serve(Req("GET", c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(*trace, c.trace) << c.target;
  }
  EXPECT_EQ(v1.BasePath(), "/api/v1");
}

TEST(Router, AbortAfterNextAndValues) {
  Engine e;
  e.Use([](Context& c) -> boost::asio::awaitable<void> {
    // The explicit std::string matters: a bare literal would be stored as const char*, and
    // GetAs<std::string> would then return nullptr.
    c.Set("user", std::string("alice"));
    co_await c.Next();
    c.Abort();  // too late to stop anything: harmless
  });
  e.GET("/v", web::Sync([](Context& c) {
    const std::string* u = c.GetAs<std::string>("user");
    // A failed ASSERT returns from this lambda alone, not from the test; the body check after
    // Serve would then fail as well.
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(c.GetAs<int>("user"), nullptr);
    EXPECT_EQ(c.Get("none"), nullptr);
    c.String(200, *u);
  }));
  Response r = e.Serve(Req("GET", "/v"));
  EXPECT_EQ(r.body, "alice");
}

TEST(Context, QueryAndJSONResponses) {
  Engine e;
  e.GET("/q", web::Sync([](Context& c) {
    EXPECT_EQ(c.Query("a"), "1 2");
    EXPECT_EQ(c.Query("missing"), std::nullopt);
    EXPECT_EQ(c.DefaultQuery("missing", "d"), "d");
    nlohmann::ordered_json j;
    j["z"] = "<&>";
    j["a"] = 50.0;
    c.JSON(201, j);
  }));
  Response r = e.Serve(Req("GET", "/q?a=1+2"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Keys keep the order of assignment, z before a, which a plain nlohmann::json would sort. The
  // double 50.0 is written as 50.
  EXPECT_EQ(r.body, R"({"z":"\u003c\u0026\u003e","a":50})");
  EXPECT_TRUE(r.written);
}

TEST(Context, BindJSON) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true}, {"[1,2]", true}, {"", false}, {"   ", false}, {"{", false}, {R"({"a":1} x)", false},
      // Nesting deeper than any request of ours is refused before it is built.
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
      {std::string(1 << 20, '['), false},
  };
  // The depth limit is inclusive: 128 nested arrays parse and 129 are refused, as kMaxBodyDepth
  // says. A body of blanks counts as empty, and text after a complete value is a syntax error.
  for (const auto& c : cases) {
    // No body_reader is set, so the body given to Req counts as present and BindJSON works without
    // running a chain.
    Context ctx(Req("POST", "/", c.body), {});
    if (c.ok) {
      EXPECT_NO_THROW(ctx.BindJSON()) << c.body;
    } else {
      EXPECT_THROW(ctx.BindJSON(), std::invalid_argument) << c.body;
    }
  }
}

TEST(Context, ClientIP) {
  struct Case {
    std::string remote, want;
  } cases[] = {{"10.0.0.1:5000", "10.0.0.1"}, {"[::1]:80", "::1"}, {"", ""}};
  // The IPv6 row rules out cutting at the first colon, which would turn "[::1]:80" into "[".
  for (const auto& c : cases) {
    Request r;
    r.conn.remote_addr = c.remote;
    Context ctx(r, {});
    EXPECT_EQ(ctx.ClientIP(), c.want);
  }
}

TEST(Context, UrlencodedForm) {
  Headers h;
  // The charset parameter must not keep the media type from being recognised.
  h.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  Context c(Req("POST", "/", "name=a+b&x=%41", h), {});
  EXPECT_EQ(c.PostForm("name"), "a b");
  EXPECT_EQ(c.PostForm("x"), "A");
  EXPECT_EQ(c.PostForm("none"), std::nullopt);
  // A text field is not a file, and a body that is not multipart gives nullopt instead of an
  // exception.
  EXPECT_EQ(c.FormFile("name"), std::nullopt);
}

// The boundary goes into the header as given, so a caller whose boundary contains a blank passes
// the quotes along with it.
Headers Multipart(const std::string& boundary = "XyZ") {
  Headers h;
  h.Add("Content-Type", "multipart/form-data; boundary=" + boundary);
  return h;
}

TEST(Context, MultipartForm) {
  // Text before the first delimiter is skipped. The line break in front of a delimiter belongs to
  // the delimiter, so "field" keeps its inner \r\n but not the last one. A line that starts with
  // "--XyZ" and runs on with other text is data.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n"
      "\r\n"
      "value with\r\nnewline\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"certificate\"; filename=\"../../etc/cert.pem\"\r\n"
      "Content-Type: application/x-pem-file\r\n"
      "\r\n"
      "-----BEGIN\r\n--XyZnot a boundary\r\n"
      "--XyZ--\r\n";
  Context c(Req("PUT", "/", body, Multipart()), {});
  EXPECT_EQ(c.PostForm("field"), "value with\r\nnewline");
  auto f = c.FormFile("certificate");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->field, "certificate");
  EXPECT_EQ(f->filename, "cert.pem");  // folders of the client's name dropped
  EXPECT_EQ(f->content_type, "application/x-pem-file");
  EXPECT_EQ(f->data, "-----BEGIN\r\n--XyZnot a boundary");
  EXPECT_EQ(c.FormFile("key"), std::nullopt);
  // A part with a filename is reachable through FormFile alone, not as a text field.
  EXPECT_EQ(c.PostForm("certificate"), std::nullopt);

  // A quoted boundary with characters that need quoting.
  std::string body2 = "--a b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--a b--";
  // This body also ends directly after the closing "--", with no final line break, and must still
  // parse.
  Context c2(Req("POST", "/", body2, Multipart("\"a b\"")), {});
  EXPECT_EQ(c2.PostForm("k"), "v");
}

TEST(Context, MalformedMultipartIsRejected) {
  // A well-formed part without delimiters. The rows using it go wrong in the delimiters or the
  // boundary parameter, so a rejection cannot come from the part itself.
  const std::string part = "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\ndata";
  struct Case {
    std::string name, content_type, body;
  } cases[] = {
      {"no closing boundary", "multipart/form-data; boundary=B", "--B\r\n" + part},
      {"no boundary at all", "multipart/form-data; boundary=B", "hello"},
      {"missing boundary param", "multipart/form-data", "--B\r\n" + part + "\r\n--B--"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "x"},
      {"unterminated header", "multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data"},
      {"header without colon", "multipart/form-data; boundary=B", "--B\r\nnonsense\r\n\r\nx\r\n--B--"},
      {"no disposition", "multipart/form-data; boundary=B", "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--"},
      {"not form-data", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--B--"},
      {"no name", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--B--"},
      {"unterminated quote", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--B--"},
      {"garbage after delimiter", "multipart/form-data; boundary=B", "--B x\r\n" + part + "\r\n--B--"},
      {"unterminated boundary quote", "multipart/form-data; boundary=\"B", "--B\r\n" + part + "\r\n--B--"},
  };
  // The 71-character boundary is one longer than multipart allows, so it is refused whatever the
  // body holds.
  for (const auto& c : cases) {
    Headers h;
    h.Add("Content-Type", c.content_type);
    Context ctx(Req("POST", "/", c.body, h), {});
    EXPECT_THROW(ctx.FormFile("f"), std::invalid_argument) << c.name;
    // The same malformed body that makes FormFile throw gives just nullopt here; a caller who must
    // tell a bad form from a missing field asks FormError.
    EXPECT_EQ(ctx.PostForm("f"), std::nullopt) << c.name;
  }
  // Not multipart at all: no file, no error.
  Context plain(Req("POST", "/", "{}"), {});
  EXPECT_EQ(plain.FormFile("f"), std::nullopt);
}

TEST(Context, StreamWithoutServerRecords) {
  Engine e;
  std::shared_ptr<StreamWriter> kept;
  e.GET("/events", web::Sync([&](Context& c) {
    kept = c.Stream(200, "text/event-stream");
    EXPECT_TRUE(kept->Send("data: 1\n\n"));
  }));
  // Serve returns although the stream is still open; the handler's end completes the reply, and
  // the stream lives on through kept and r.stream.
  Response r = e.Serve(Req("GET", "/events"));
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  int closed = 0;
  kept->OnClose([&] { ++closed; });
  kept->Close();
  kept->Close();
  EXPECT_FALSE(kept->Send("late"));
  kept->OnClose([&] { ++closed; });  // already closed: runs at once
  // One call came from the first Close and one from registering on a closed stream. Had the second
  // Close run the callbacks again, the count would be 3.
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(std::dynamic_pointer_cast<MemoryStream>(r.stream)->Data(), "data: 1\n\n");
}

TEST(StatusText, Known) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(799), "");
}

// A folder tree with html files, a secret beside it, and symlinks.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/web_static_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The served root lies one level below dir_, so "/../secret.txt" names a file that really
    // exists; a 404 then means it was refused, not that it was missing.
    root_ = dir_ / "html";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "empty");
    Write(root_ / "index.html", "<h1>home</h1>");
    Write(root_ / "app.js", "js");
    Write(root_ / "sub" / "index.html", "sub home");
    Write(root_ / "a b.txt", "spaced");
    Write(dir_ / "secret.txt", "secret");
    // The first two links lead out of the root, one to a file and one to a folder, and must not be
    // served. The third stays inside and must be.
    fs::create_symlink(dir_ / "secret.txt", root_ / "leak.txt");
    fs::create_symlink(dir_, root_ / "up");
    fs::create_symlink(root_ / "app.js", root_ / "inside.js");
  }
  // remove_all deletes symlinks without following them, so "up", which points back to dir_, causes
  // no loop.
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the content is on file before a
  // test reads it.
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  Response Get(const std::string& target, const std::string& method = "GET") {
    Engine e;
    std::string root = root_.string();
    e.Use(web::Sync([root](Context& c) {
      // The abort keeps the not-found handler from replacing the file's reply. When nothing was
      // served the chain goes on, and "fallthrough" proves that the request got past this
      // middleware.
      if (ServeStaticFile(c, root)) c.Abort();
    }));
    e.NoRoute(web::Sync([](Context& c) { c.String(404, "fallthrough"); }));
    return e.Serve(Req(method, target));
  }

  fs::path dir_, root_;
};

TEST_F(StaticFiles, Table) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, type;
  } cases[] = {
      {"GET", "/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"HEAD", "/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"GET", "/sub", 200, "sub home", "text/html; charset=utf-8"},
      {"GET", "/sub/", 200, "sub home", "text/html; charset=utf-8"},
      {"GET", "/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"GET", "/inside.js", 200, "js", "text/javascript; charset=utf-8"},
      {"POST", "/app.js", 404, "fallthrough", ""},
      {"GET", "/missing", 404, "fallthrough", ""},
      {"GET", "/empty", 404, "fallthrough", ""},  // directory without index.html: never listed
      {"GET", "/../secret.txt", 404, "fallthrough", ""},
      {"GET", "/sub/../../secret.txt", 404, "fallthrough", ""},
      {"GET", "/%2e%2e/secret.txt", 404, "fallthrough", ""},
      {"GET", "/%2E%2E%2fsecret.txt", 404, "fallthrough", ""},
      {"GET", "/..%5csecret.txt", 404, "fallthrough", ""},
      {"GET", "/leak.txt", 404, "fallthrough", ""},
      {"GET", "/up/secret.txt", 404, "fallthrough", ""},
      {"GET", "/a%00b", 404, "fallthrough", ""},
  };
  // The HEAD row expects the file's bytes in the Response just as for GET. Rows with an empty type
  // skip the header check, since their reply comes from the not-found handler.
  for (const auto& c : cases) {
    Response r = Get(c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    }
  }
}

TEST_F(StaticFiles, MissingRootServesNothing) {
  Engine e;
  e.Use(web::Sync([this](Context& c) {
    // The root itself does not exist, so even "/" has no index.html to fall back on; the Engine's
    // default handler gives the 404.
    if (ServeStaticFile(c, (dir_ / "nope").string())) c.Abort();
  }));
  EXPECT_EQ(e.Serve(Req("GET", "/")).status, 404);
}

}  // namespace
}  // namespace web
