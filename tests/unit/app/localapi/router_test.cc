/*
 * Drives the router with small handlers that write their own name into the body, so the response
 * tells which pattern was chosen. The fixture registers a typical table with the page's files at
 * "/", and serve() passes one request through it. Other tests build their own routers to check
 * pattern errors, precedence and the lack of a catch-all. Handle returns an Error, which tests
 * false when the pattern was accepted.
 */
#include "app/localapi/router.h"

#include <gtest/gtest.h>

#include "app/localapi/router_files.h"

namespace orv::app {
namespace {

// Each handler answers with its own name and the captured id, so a test sees which
// pattern won.
Handler named(std::string name) {
  // The name is captured by value because the handler outlives this call. A pattern without {id}
  // leaves the part after the bar empty, as in "view|".
  return [name](const WebRequest& req, WebResponse& res) {
    res.body = name + "|" + req.Param("id");
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(router_.Handle("/", FileHandler(PageFiles())));
    ASSERT_FALSE(router_.Handle("GET /api/view", named("view")));
    ASSERT_FALSE(router_.Handle("POST /api/toggle", named("toggle")));
    ASSERT_FALSE(router_.Handle("GET /api/orders/{id}", named("order")));
    ASSERT_FALSE(router_.Handle("POST /api/orders/{id}/claim", named("claim")));
    // Registered after the {id} pattern on purpose: a router that took the first match would
    // answer "order|latest" here.
    ASSERT_FALSE(router_.Handle("GET /api/orders/latest", named("latest")));
  }
  // The path goes in still percent-encoded and the query apart from it, so splitting into segments
  // and decoding are left to the router.
  WebResponse serve(std::string method, std::string path, std::string query = "") {
    WebRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    return router_.Serve(std::move(req));
  }
  Router router_;
};

TEST_F(RouterTest, DispatchesByMethodPathAndWildcard) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: only the status matters
  } cases[] = {
      {"GET", "/api/view", 200, "view|"},
      {"POST", "/api/toggle", 200, "toggle|"},
      {"GET", "/api/orders/abc-1", 200, "order|abc-1"},
      {"GET", "/api/orders/a%2Fb%20c", 200, "order|a/b c"},  // one segment, decoded
      {"POST", "/api/orders/42/claim", 200, "claim|42"},
      {"GET", "/api/orders/latest", 200, "latest|"},  // literal beats wildcard
      // A known path with another method falls to the file handler's 404.
      {"POST", "/api/view", 404, "404 page not found\n"},
      {"GET", "/api/toggle", 404, nullptr},
      {"GET", "/api/orders/", 404, nullptr},  // a wildcard needs a non-empty segment
      {"GET", "/api/orders/1/2", 404, nullptr},
      {"GET", "/api/nothing", 404, nullptr},
      {"GET", "/api/orders/%zz", 404, nullptr},  // malformed escape
      {"GET", "/", 200, nullptr},                // the embedded index page
      {"GET", "/index.html", 200, nullptr},
      {"POST", "/", 404, nullptr},
      {"GET", "/missing.js", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    WebResponse res = serve(c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST_F(RouterTest, FileHandlerServesThePageWithItsType) {
  WebResponse res = serve("GET", "/");
  // The name is in lower case here and in mixed case two lines below; the lookup does not depend
  // on letter case.
  EXPECT_EQ(res.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<html"), std::string::npos);
  EXPECT_EQ(serve("GET", "/nope").Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RouterTest, WithoutAFileHandlerUnmatchedRequestsGet404) {
  // With no "/" pattern there is no file handler to produce the 404, so Serve has to set it by
  // itself.
  Router bare;
  ASSERT_FALSE(bare.Handle("GET /api/view", named("view")));
  WebRequest req;
  req.method = "GET";
  req.path = "/elsewhere";
  EXPECT_EQ(bare.Serve(req).status, 404);
}

TEST(RouterPatterns, MalformedAndConflictingPatternsAreRefused) {
  Router r;
  // In order: no pattern at all, no leading slash, a lower-case method, a wildcard without a name,
  // a name starting with a digit, a name used twice, an empty segment, and a wildcard that fills
  // only part of its segment.
  for (const char* bad : {"", "api/view", "get /x", "GET /a/{}/b", "GET /a/{1x}",
                          "GET /a/{id}/{id}", "GET /a//b", "GET /a/x{y}"}) {
    EXPECT_TRUE(r.Handle(bad, named("x"))) << bad;
  }
  // Two patterns conflict when they match the same requests, whatever their wildcards are called.
  // This one must be accepted first for the next line to be refused.
  ASSERT_FALSE(r.Handle("GET /a/{id}", named("x")));
  EXPECT_TRUE(r.Handle("GET /a/{other}", named("y")));  // same shape, other name
  EXPECT_FALSE(r.Handle("POST /a/{id}", named("z")));   // other method is fine
}

TEST(RouterPatterns, MethodQualifiedBeatsAnyMethodAndLongerSubtreeWins) {
  Router r;
  ASSERT_FALSE(r.Handle("/x", named("any")));
  ASSERT_FALSE(r.Handle("GET /x", named("get")));
  ASSERT_FALSE(r.Handle("/", named("root")));
  // A pattern ending in a slash covers everything below it. "/static/a/b.css" fits both this one
  // and "/", and the longer wins; "/static" without the slash lies outside it and goes to "/".
  ASSERT_FALSE(r.Handle("/static/", named("static")));
  auto body = [&](const char* method, const char* path) {
    WebRequest req;
    req.method = method;
    req.path = path;
    return r.Serve(req).body;
  };
  EXPECT_EQ(body("GET", "/x"), "get|");
  EXPECT_EQ(body("PUT", "/x"), "any|");
  EXPECT_EQ(body("GET", "/static/a/b.css"), "static|");
  EXPECT_EQ(body("GET", "/static"), "root|");
  EXPECT_EQ(body("GET", "/other"), "root|");
}

TEST(WebRequestQuery, FirstValueDecodedOrEmpty) {
  WebRequest req;
  // The first m wins, "+" becomes a space and %26 an ampersand. A bad escape or a semicolon drops
  // its pair, so "bad" and "semi" read the same as a missing name: callers can't tell a malformed
  // value from an absent one.
  req.query = "m=global&m=smart&text=a+b%26c&bad=%zz&semi=1;x=2&empty=&flag";
  EXPECT_EQ(req.Query("m"), "global");
  EXPECT_EQ(req.Query("text"), "a b&c");
  EXPECT_EQ(req.Query("bad"), "");
  EXPECT_EQ(req.Query("semi"), "");
  EXPECT_EQ(req.Query("empty"), "");
  EXPECT_EQ(req.Query("flag"), "");
  EXPECT_EQ(req.Query("missing"), "");
}

}  // namespace
}  // namespace orv::app
