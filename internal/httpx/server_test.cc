#include "internal/httpx/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/httpx/httpx_testing.h"
#include "internal/httpx/mux.h"
#include "testing/temp_dir.h"

namespace korvalin::httpx {
namespace {

using fixtures::Dial;
using fixtures::LocalPort;
using fixtures::ReadResponse;
using fixtures::Socket;
using fixtures::StartServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

// GET `path` on `s`: the answer's body.
std::string Fetch(Socket& s, std::string_view path) {
  if (!s.Send(Get(path))) return "<not sent>";
  auto got = ReadResponse(s);
  return got ? got->body : "<no answer>";
}

// A server on loopback that keeps at most `max_connections` open.
std::unique_ptr<Listener> StartCapped(
    Handler handler, int max_connections,
    std::chrono::milliseconds header_time = std::chrono::seconds(5)) {
  ListenerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = std::move(handler);
  options.read_header_timeout = header_time;
  options.max_connections = max_connections;
  return StartServer(std::move(options));
}

// Headers that belong to the wire or the clock, not to the handler's answer.
Header Comparable(Header h) {
  h.Del("Date");
  h.Del("Transfer-Encoding");
  h.Del("Connection");
  return h;
}

// Multipart answers carry a random boundary; name it the same in both.
void NormalizeBoundary(Header& h, std::string& body) {
  std::string type(h.Get("Content-Type"));
  size_t at = type.find("boundary=");
  if (at == std::string::npos) return;
  std::string boundary = type.substr(at + 9);
  h.Set("Content-Type", type.substr(0, at + 9) + "B");
  for (size_t pos; (pos = body.find(boundary)) != std::string::npos;) {
    body.replace(pos, boundary.size(), 1, 'B');
  }
}

TEST(ServerTest, RecorderReplayMatchesTheSocketAnswer) {
  const std::string big(100000, 'b');
  ServeMux mux;
  mux.Handle("/text", [](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("hello " + std::string(r.Query().Get("name")));
  });
  mux.Handle("/json", [](ResponseWriter& w, Request&) { (void)WriteJSON(w, 200, R"({"a":1})"); });
  mux.Handle("/big", [&](ResponseWriter& w, Request&) { (void)w.Write(big); });
  mux.Handle("/flushed", [](ResponseWriter& w, Request&) {
    (void)w.Write("part one;");
    (void)w.Flush();
    (void)w.Write("part two");
  });
  mux.Handle("/file", [&](ResponseWriter& w, Request& r) {
    StringContent content(big);
    ServeContent(w, r, "photo.jpg", std::chrono::system_clock::from_time_t(1700000000), content);
  });
  mux.Handle("/dir/", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Handler handler = mux.AsHandler();
  auto server = StartServer(handler);
  ASSERT_NE(server, nullptr);
  Socket s = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(s.ok());

  struct Case {
    std::string_view method;
    std::string_view target;
    Pairs headers;
  };
  const Case kCases[] = {
      {"GET", "/text?name=ann", {}},
      {"GET", "/json", {}},
      {"GET", "/big", {}},
      {"HEAD", "/big", {}},
      {"GET", "/flushed", {}},
      {"GET", "/file", {{"Range", "bytes=10-19"}}},
      {"GET", "/file", {{"Range", "bytes=0-1,5-6"}}},
      {"HEAD", "/file", {}},
      {"GET", "/file", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}},
      {"GET", "/file", {{"Range", "bytes=999999-"}}},
      {"GET", "/dir", {}},
      {"GET", "/dir/x", {}},
      {"GET", "/nowhere", {}},
      {"GET", "/a/../text?name=bob", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    std::string wire = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n", c.method, c.target);
    Request replay = Request::Make(c.method, c.target);
    for (const auto& [k, v] : c.headers) {
      wire += k + ": " + v + "\r\n";
      replay.Headers().Add(k, v);
    }
    wire += "\r\n";

    ASSERT_TRUE(s.Send(wire));
    auto got = ReadResponse(s, c.method == "HEAD");
    RecordedResponse want = Record(handler, replay);

    ASSERT_TRUE(got.has_value());
    NormalizeBoundary(got->header, got->body);
    NormalizeBoundary(want.header, want.body);
    EXPECT_EQ(got->status, want.status);
    EXPECT_EQ(Comparable(got->header), Comparable(want.header));
    EXPECT_EQ(got->body, want.body);
  }
}

TEST(ServerTest, FramesBodiesByLengthOrChunks) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/big") (void)w.Write(std::string(5000, 'x'));
    if (r.Path() == "/small") (void)w.Write("tiny");
  });
  ASSERT_NE(server, nullptr);
  Socket s = Dial("127.0.0.1", server->Port());

  // Two requests in one write: answered in order on the same connection.
  ASSERT_TRUE(s.Send(Get("/big") + Get("/small")));
  auto big = ReadResponse(s);
  auto small = ReadResponse(s);

  ASSERT_TRUE(big && small);
  EXPECT_TRUE(big->chunked);
  EXPECT_EQ(big->body.size(), 5000u);
  EXPECT_FALSE(small->chunked);
  EXPECT_EQ(small->header.Get("Content-Length"), "4");
  EXPECT_EQ(small->body, "tiny");

  // HTTP/1.0 has no chunks: an unknown length ends with the connection.
  Socket old = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(old.Send("GET /big HTTP/1.0\r\n\r\n"));
  std::string raw = old.ReadAll();
  EXPECT_THAT(raw, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("chunked")));
  EXPECT_THAT(raw, ::testing::EndsWith(std::string(5000, 'x')));
}

TEST(ServerTest, ReadsChunkedRequestBodies) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    auto body = r.ReadAll();
    (void)w.Write(body ? fmt::format("{} {}", r.ContentLength(), *body) : body.error().Message());
  });
  ASSERT_NE(server, nullptr);
  Socket s = Dial("127.0.0.1", server->Port());

  ASSERT_TRUE(
      s.Send("POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto got = ReadResponse(s);

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "-1 hello world");
}

TEST(ServerTest, ContinueIsSentOnTheFirstBodyReadOnly) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") return WriteError(w, "未授权", 401);
    std::string body;
    char c;
    for (;;) {  // one byte at a time: many reads, one 100 Continue
      auto n = r.Read(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      body.push_back(c);
    }
    (void)w.Write(body);
  });
  ASSERT_NE(server, nullptr);
  const std::string kHead =
      "POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";

  Socket reader = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(reader.Send(fmt::format(fmt::runtime(kHead), "/read")));
  auto interim = ReadResponse(reader);
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(reader.Send("abcde"));
  auto final_answer = ReadResponse(reader);
  ASSERT_TRUE(final_answer.has_value());
  EXPECT_EQ(final_answer->status, 200);
  EXPECT_EQ(final_answer->body, "abcde");

  // A handler that never reads a large body: no 100, the answer comes at
  // once, and the connection closes since the client still holds its body.
  // (A small body is read before the handler starts, so its 100 comes first.)
  Socket ignorer = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(
      ignorer.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: "
                   "100-continue\r\n\r\n"));
  std::string raw = ignorer.ReadAll();
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("100 Continue")));
}

TEST(ServerTest, BodyLimitRefusesAndClosesTheConnection) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    r.LimitBody(10);
    auto body = r.ReadAll();
    if (!body) {
      int status = base::Is(body.error(), ErrBodyTooLarge) ? 413 : 400;
      return WriteError(w, body.error().Message(), status);
    }
    (void)w.Write("got " + *body);
  });
  ASSERT_NE(server, nullptr);
  auto post = [](size_t n) {
    return fmt::format("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", n,
                       std::string(n, 'z'));
  };

  Socket fits = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(fits.Send(post(10)));
  auto ok = ReadResponse(fits);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "got zzzzzzzzzz");
  ASSERT_TRUE(fits.Send(post(3)));  // the connection is still usable
  ASSERT_TRUE(ReadResponse(fits).has_value());

  Socket over = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(over.Send(post(1000000)));
  auto refused = ReadResponse(over);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "http: request body too large\n");
  EXPECT_EQ(refused->header.Get("Connection"), "close");
  EXPECT_TRUE(over.PeerClosed());
}

TEST(ServerTest, HeaderLimitAnswers431) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    (void)w.Write(std::to_string(r.Headers().Get("X-Big").size()));
  });
  ASSERT_NE(server, nullptr);
  auto with_header = [](size_t n) { return Get("/", "X-Big: " + std::string(n, 'a') + "\r\n"); };

  Socket under = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(under.Send(with_header((1 << 20) - 1024)));
  auto fine = ReadResponse(under);
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->status, 200);

  Socket over = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(over.Send(with_header((1 << 20) + 1024)));
  EXPECT_EQ(over.ReadAll(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
}

TEST(ServerTest, MalformedRequestsGet400AndClose) {
  std::atomic<int> handled = 0;
  auto server = StartServer([&](ResponseWriter&, Request&) { ++handled; });
  ASSERT_NE(server, nullptr);
  const std::string_view kCases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
      "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET relative/path HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /bad%zzescape HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  for (std::string_view request : kCases) {
    SCOPED_TRACE(request);
    Socket s = Dial("127.0.0.1", server->Port());

    ASSERT_TRUE(s.Send(request));

    EXPECT_EQ(s.ReadAll(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
  }
  EXPECT_EQ(handled, 0);
}

TEST(ServerTest, UnsupportedTransferEncodingGets501AndCloses) {
  std::atomic<int> handled = 0;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    ++handled;
    auto body = r.ReadAll();
    (void)w.Write(body ? *body : body.error().Message());
  });
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string_view name;
    std::string_view codings;  // Transfer-Encoding header lines
    bool served;
  };
  const Case kCases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", false},
      {"identity", "Transfer-Encoding: identity\r\n", false},
      {"empty", "Transfer-Encoding: \r\n", false},
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"chunked", "Transfer-Encoding: chunked\r\n", true},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    Socket s = Dial("127.0.0.1", server->Port());

    ASSERT_TRUE(s.Send(
        fmt::format("POST /u HTTP/1.1\r\nHost: t\r\n{}\r\n5\r\nhello\r\n0\r\n\r\n", c.codings)));

    if (c.served) {
      auto got = ReadResponse(s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->body, "hello");
      EXPECT_EQ(handled, 1);
      continue;
    }
    // Nothing is routed, and the answer ends the connection.
    EXPECT_EQ(s.ReadAll(),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\nUnsupported transfer encoding");
    EXPECT_EQ(handled, 0);
  }
}

TEST(ServerTest, SilentConnectionsAreClosedWhileOthersAreServed) {
  struct Case {
    std::string_view name;
    int max_connections;
    int silent;
    std::chrono::milliseconds header_time;
  };
  // Below the cap the silent ones end when their header time runs out;
  // beyond it, each newcomer also takes the place of the oldest of them.
  const Case kCases[] = {
      {"below the cap", kDefaultMaxConnections, 400, std::chrono::milliseconds(500)},
      {"beyond the cap", 50, 300, std::chrono::milliseconds(200)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartCapped([](ResponseWriter& w, Request&) { (void)w.Write("served"); },
                              c.max_connections, c.header_time);
    ASSERT_NE(server, nullptr);
    std::vector<Socket> silent;
    for (int i = 0; i < c.silent; ++i) {
      silent.push_back(Dial("127.0.0.1", server->Port()));
      ASSERT_TRUE(silent.back().ok()) << i;
    }
    Socket partial = Dial("127.0.0.1", server->Port());
    ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: slow"));

    Socket active = Dial("127.0.0.1", server->Port());
    EXPECT_EQ(Fetch(active, "/"), "served");

    // Each silent connection ends (EOF) once its header time runs out.
    for (Socket& s : silent) EXPECT_TRUE(s.PeerClosed());
    EXPECT_TRUE(partial.PeerClosed());
    // The connection that was served stays open on keep-alive meanwhile.
    EXPECT_EQ(Fetch(active, "/"), "served");
  }
}

TEST(ServerTest, AtTheCapTheConnectionIdleTheLongestMakesRoom) {
  struct Case {
    std::string_view name;
    bool first_served;  // else it never sends a byte
  };
  const Case kCases[] = {
      {"idle after its reply", true},
      {"silent since it connected", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartCapped([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); }, 2);
    ASSERT_NE(server, nullptr);
    Socket first = Dial("127.0.0.1", server->Port());
    if (c.first_served) {
      ASSERT_EQ(Fetch(first, "/first"), "/first");
    }
    Socket second = Dial("127.0.0.1", server->Port());
    ASSERT_EQ(Fetch(second, "/second"), "/second");

    Socket third = Dial("127.0.0.1", server->Port());
    EXPECT_EQ(Fetch(third, "/third"), "/third");

    EXPECT_TRUE(first.PeerClosed());
    EXPECT_EQ(Fetch(second, "/again"), "/again");
  }
}

TEST(ServerTest, AtTheCapWithEveryConnectionBusyANewOneIsClosed) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch both_running(2);
  auto server = StartCapped(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold") {
          both_running.count_down();
          released.wait();
        }
        (void)w.Write(r.Path());
      },
      2);
  ASSERT_NE(server, nullptr);
  Socket first = Dial("127.0.0.1", server->Port());
  Socket second = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(first.Send(Get("/hold")));
  ASSERT_TRUE(second.Send(Get("/hold")));
  both_running.wait();

  Socket refused = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.ReadAll(), "");

  // Once the two are answered they are idle, and a new client gets in.
  release.set_value();
  ASSERT_TRUE(ReadResponse(first).has_value());
  ASSERT_TRUE(ReadResponse(second).has_value());
  Socket later = Dial("127.0.0.1", server->Port());
  EXPECT_EQ(Fetch(later, "/later"), "/later");
}

TEST(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slow_started;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      slow_started.set_value();
      released.wait();
    }
    (void)w.Write(r.Path());
  });
  ASSERT_NE(server, nullptr);
  Socket slow = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  slow_started.get_future().wait();

  Socket fast = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(fast.Send(Get("/fast")));
  auto fast_answer = ReadResponse(fast);
  release.set_value();
  auto slow_answer = ReadResponse(slow);

  ASSERT_TRUE(fast_answer && slow_answer);
  EXPECT_EQ(fast_answer->body, "/fast");
  EXPECT_EQ(slow_answer->body, "/slow");
}

TEST(ServerTest, ClientGoingAwayCancelsTheHandler) {
  struct Case {
    std::string_view name;
    std::string request;
  };
  const Case kCases[] = {
      {"waiting without a body", Get("/")},
      // Larger than what is read before the handler starts.
      {"in the middle of its body",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nonly part"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::promise<void> started;
    std::promise<bool> cancelled;
    auto server = StartServer([&](ResponseWriter&, Request& r) {
      started.set_value();
      if (r.Method() == "POST") (void)r.ReadAll();  // fails when the client leaves
      cancelled.set_value(r.Token().WaitFor(std::chrono::seconds(60)));
    });
    ASSERT_NE(server, nullptr);
    Socket s = Dial("127.0.0.1", server->Port());
    ASSERT_TRUE(s.Send(c.request));
    started.get_future().wait();

    s.Close();

    EXPECT_TRUE(cancelled.get_future().get());
  }
}

TEST(ServerTest, ShutdownClosesTheListenerAndCancelsTokens) {
  std::promise<void> started;
  std::promise<bool> saw_cancel;
  std::promise<void> release;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    started.set_value();
    saw_cancel.set_value(r.Token().WaitFor(std::chrono::seconds(60)));
    release.get_future().wait();
    (void)w.Write("finished");
  });
  ASSERT_NE(server, nullptr);
  int port = server->Port();
  Socket s = Dial("127.0.0.1", port);
  ASSERT_TRUE(s.Send(Get("/")));
  started.get_future().wait();
  Socket idle = Dial("127.0.0.1", port);
  ASSERT_TRUE(idle.ok());

  auto shutdown =
      std::async(std::launch::async, [&] { return server->Shutdown(std::chrono::seconds(30)); });
  ASSERT_TRUE(saw_cancel.get_future().get());

  // The handler is still running, yet nobody can connect any more.
  EXPECT_FALSE(Dial("127.0.0.1", port).ok());
  EXPECT_TRUE(idle.PeerClosed());
  release.set_value();
  auto answer = ReadResponse(s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "finished");
  EXPECT_EQ(answer->header.Get("Connection"), "close");
  EXPECT_TRUE(shutdown.get().has_value());
}

TEST(ServerTest, ShutdownGivesUpOnAHandlerThatKeepsRunning) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = StartServer([&](ResponseWriter&, Request&) {
    started.set_value();
    released.wait();  // ignores its token
  });
  ASSERT_NE(server, nullptr);
  Socket s = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(s.Send(Get("/")));
  started.get_future().wait();

  auto result = server->Shutdown(std::chrono::milliseconds(50));

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), ErrShutdownTimeout));
  release.set_value();
}

TEST(ServerTest, ServeReturnsServerClosed) {
  ListenerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = [](ResponseWriter&, Request&) {};
  auto server = Listener::Listen(std::move(options));
  ASSERT_TRUE(server.has_value());
  auto serving = std::async(std::launch::async, [&] { return (*server)->Serve(); });

  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)).has_value());

  auto result = serving.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), ErrServerClosed));
}

TEST(ServerTest, ListenErrors) {
  auto first = StartServer([](ResponseWriter&, Request&) {});
  ASSERT_NE(first, nullptr);
  ListenerOptions taken;
  taken.address = fmt::format("127.0.0.1:{}", first->Port());
  taken.handler = [](ResponseWriter&, Request&) {};

  auto busy = Listener::Listen(taken);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first->Port()));

  taken.address = "127.0.0.1";
  EXPECT_FALSE(Listener::Listen(taken).has_value());
  taken.address = "nonsense:80";
  EXPECT_FALSE(Listener::Listen(taken).has_value());
}

TEST(ServerTest, PeerAddressText) {
  struct Case {
    std::string_view listen;
    std::string_view dial;
    std::string_view want_ip;  // "" = the connection must fail
  };
  const Case kCases[] = {
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
      {"[::1]:0", "::1", "[::1]"},
      {":0", "::1", "[::1]"},
      {":0", "127.0.0.1", "127.0.0.1"},  // IPv4-mapped on a dual-stack socket
      {"0.0.0.0:0", "127.0.0.1", "127.0.0.1"},
      {"0.0.0.0:0", "::1", ""},  // IPv4 only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} via {}", c.listen, c.dial));
    auto server = StartServer(
        [](ResponseWriter& w, Request& r) {
          (void)w.Write(r.RemoteAddr() + (r.TLS() ? " tls" : " plain"));
        },
        std::string(c.listen));
    ASSERT_NE(server, nullptr);

    Socket s = Dial(std::string(c.dial), server->Port());

    if (c.want_ip.empty()) {
      EXPECT_FALSE(s.ok());
      continue;
    }
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.Send(Get("/")));
    auto got = ReadResponse(s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, fmt::format("{}:{} plain", c.want_ip, LocalPort(s)));
  }
}

TEST(ServerTest, HandlerExceptionDropsOnlyItsConnection) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  ASSERT_NE(server, nullptr);

  Socket bad = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(bad.Send(Get("/throw")));
  EXPECT_EQ(bad.ReadAll(), "");

  Socket good = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(good.Send(Get("/")));
  auto got = ReadResponse(good);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "fine");
}

// ---- Large bodies, sent from the handler's own bytes ----

std::shared_ptr<const TLSConfig> TestTLS() {
  static const fixtures::CertPair pair = fixtures::MakeSelfSignedCert();
  auto tls = TLSConfig::FromPem(pair.cert_pem, pair.key_pem);
  EXPECT_TRUE(tls.has_value()) << tls.error().Message();
  return std::make_shared<TLSConfig>(std::move(*tls));
}

// Bytes without a short period, so a lost, doubled or shifted piece shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Runs `test(server, dial)` once over plain TCP and once over TLS, each on a
// server made from `options` (address and TLS set here); `dial` opens a client
// connection of the matching kind (Socket or TLSSocket).
template <typename Test>
void OverPlainAndTLS(const ListenerOptions& options, Test test) {
  ListenerOptions plain = options;
  plain.address = "127.0.0.1:0";
  plain.tls = nullptr;
  {
    SCOPED_TRACE("plain");
    auto server = StartServer(plain);
    ASSERT_NE(server, nullptr);
    test(*server, [&] { return Dial("127.0.0.1", server->Port()); });
  }
  {
    SCOPED_TRACE("tls");
    ListenerOptions tls = plain;
    tls.tls = TestTLS();
    auto server = StartServer(std::move(tls));
    ASSERT_NE(server, nullptr);
    test(*server, [&] {
      fixtures::TLSSocket s(Dial("127.0.0.1", server->Port()));
      EXPECT_TRUE(s.Handshake());
      return s;
    });
  }
}

template <typename Test>
void OverPlainAndTLS(const Handler& handler, Test test) {
  ListenerOptions options;
  options.handler = handler;
  OverPlainAndTLS(options, std::move(test));
}

TEST(ServerTest, LargeBodiesArriveByteExact) {
  // Outlives every request, as the snapshot behind a manifest does.
  static const std::string kBig = Pattern(6 << 20);
  // Sizes that cross every buffering threshold of the writer: gathered,
  // joined with what was gathered, and sent on their own after it.
  static const size_t kPieces[] = {10, 5000, 100, 70000, 3000, 20000, 1, 1 << 20};
  Handler handler = [](ResponseWriter& w, Request& r) {
    if (r.Path() == "/length") {
      w.Headers().Set("Content-Length", std::to_string(kBig.size()));
      (void)w.Write(kBig);
    } else if (r.Path() == "/chunked") {
      (void)w.Write(kBig);
    } else if (r.Path() == "/prefixed") {
      (void)w.Write("prefix;");
      (void)w.Write(kBig);
    } else if (r.Path() == "/pieces") {
      std::string_view rest = kBig;
      for (size_t i = 0; !rest.empty(); ++i) {
        size_t n = std::min(rest.size(), kPieces[i % std::size(kPieces)]);
        (void)w.Write(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    } else {
      (void)w.Write("tiny");
    }
  };
  struct Case {
    std::string path;
    bool chunked;
    std::string want_prefix;
  };
  const Case kCases[] = {
      {"/length", false, ""},
      {"/chunked", true, ""},
      {"/prefixed", true, "prefix;"},
      {"/pieces", true, ""},
  };

  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    // One connection for everything: each big answer must end exactly where
    // it says, or the next answer on it is garbage.
    auto s = dial();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.path);
      ASSERT_TRUE(s.Send(Get(c.path)));
      auto got = ReadResponse(s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->chunked, c.chunked);
      ASSERT_EQ(got->body.size(), c.want_prefix.size() + kBig.size());
      EXPECT_TRUE(got->body == c.want_prefix + kBig) << "body differs";

      ASSERT_TRUE(s.Send(Get("/small")));
      auto small = ReadResponse(s);
      ASSERT_TRUE(small.has_value());
      EXPECT_EQ(small->body, "tiny");
    }

    // HEAD: the length is told, no body follows.
    ASSERT_TRUE(s.Send(fmt::format("HEAD /length HTTP/1.1\r\nHost: t\r\n\r\n") + Get("/small")));
    auto head = ReadResponse(s, /*head=*/true);
    auto after = ReadResponse(s);
    ASSERT_TRUE(head && after);
    EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(kBig.size()));
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "tiny");
  });
}

TEST(ServerTest, FilesArriveByteExact) {
  // A file is handed to a plain connection by the kernel (sendfile) and read
  // piece by piece by a TLS connection's thread; either way the bytes and the framing must be
  // those of any other body.
  const korvalin::fixtures::ScopedTempDir dir("httpx_files");
  static const std::string kFile = Pattern((5 << 20) + 12345);
  const std::string path = dir.File("big.bin");
  ASSERT_TRUE(base::WriteFileAtomic(path, kFile).has_value());
  const std::string small_path = dir.File("small.bin");
  ASSERT_TRUE(base::WriteFileAtomic(small_path, kFile.substr(0, 25000)).has_value());
  std::atomic<int> sent_files = 0;
  Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/unframed") {
      // No length: the file goes out chunked after what came before it.
      auto file = FileContent::Open(path);
      if (!file) return WriteError(w, file.error().Message(), 500);
      (void)w.Write("prefix;");
      if (w.CanSendFile()) {
        ++sent_files;
        (void)w.SendFile((*file)->Descriptor(), 0, (*file)->Size());
      } else {
        (void)w.Write(kFile);
      }
      return;
    }
    auto file = FileContent::Open(r.Path() == "/small" ? small_path : path);
    if (!file) return WriteError(w, file.error().Message(), 500);
    if (w.CanSendFile()) ++sent_files;
    ServeContent(w, r, "big.bin", (*file)->ModTime(), **file);
  };
  struct Case {
    std::string path;
    std::string range;
    int status;
    std::string want;  // the body, or "" for multipart
  };
  const Case kCases[] = {
      {"/file", "", 200, kFile},
      {"/small", "", 200, kFile.substr(0, 25000)},
      {"/file", "bytes=1000-4999999", 206, kFile.substr(1000, 4999000)},
      {"/file", "bytes=-70000", 206, kFile.substr(kFile.size() - 70000)},
      {"/file", "bytes=0-9,3000000-", 206, ""},
      {"/unframed", "", 200, "prefix;" + kFile},
  };

  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    sent_files = 0;
    auto s = dial();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.path + " " + c.range);
      ASSERT_TRUE(s.Send(Get(c.path, c.range.empty() ? "" : "Range: " + c.range + "\r\n")));
      auto got = ReadResponse(s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->status, c.status);
      if (!c.want.empty()) {
        ASSERT_EQ(got->body.size(), c.want.size());
        EXPECT_TRUE(got->body == c.want) << "body differs";
      } else {
        EXPECT_THAT(got->body, HasSubstr(kFile.substr(0, 10)));
        EXPECT_THAT(got->body, HasSubstr(kFile.substr(3000000)));
        EXPECT_THAT(got->body, HasSubstr("Content-Range: bytes 3000000-" +
                                         std::to_string(kFile.size() - 1) + "/"));
      }
      // The same connection goes on: each answer ended where it said.
      ASSERT_TRUE(s.Send(Get("/small", "Range: bytes=0-3\r\n")));
      auto next = ReadResponse(s);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, kFile.substr(0, 4));
    }
    // Both take files: plain connections hand them to the kernel, TLS ones
    // read them on their own thread.
    EXPECT_GT(sent_files, 0);
  });
}

// On a server with one I/O thread answering "/big" with a large file and
// "/small" with "small": a reader with a small window asks for "/big"
// (`range` when not empty) and takes nothing while another connection is
// answered three times; then it gets `want` whole with `status`.
template <typename Dial>
void StallOneWhileAnotherIsServed(Dial& dial, const std::string& range, const std::string& want,
                                  int status) {
  auto stalled = dial();
  // A window too small to hold the file: the server must wait for it.
  int window = 64 * 1024;
  ASSERT_EQ(::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  ASSERT_TRUE(stalled.Send(Get("/big", range.empty() ? "" : "Range: " + range + "\r\n")));
  pollfd ready{.fd = stalled.fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);  // its answer has begun

  auto other = dial();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(other.Send(Get("/small")));
    auto answer = ReadResponse(other);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "small");
  }

  auto got = ReadResponse(stalled);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, status);
  ASSERT_EQ(got->body.size(), want.size());
  EXPECT_TRUE(got->body == want) << "body differs";
}

TEST(ServerTest, AStalledReaderOfALargeFileHoldsUpNoOtherAndGetsEveryByte) {
  // One I/O thread for both connections: while the first client reads
  // nothing, its file waits for the socket and the thread serves the second;
  // once it reads again, the rest of its range arrives byte-exact.
  const korvalin::fixtures::ScopedTempDir dir("httpx_stalled");
  const std::string data = Pattern((8 << 20) + 4321);
  const std::string path = dir.File("big.bin");
  ASSERT_TRUE(base::WriteFileAtomic(path, data).has_value());
  ListenerOptions options;
  options.io_threads = 1;
  options.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/small") {
      (void)w.Write("small");  // a failed write fails the fetch
      return;
    }
    auto file = FileContent::Open(path);
    if (!file) return WriteError(w, file.error().Message(), 500);
    ServeContent(w, r, "big.bin", (*file)->ModTime(), **file);
  };
  OverPlainAndTLS(options, [&](Listener&, auto dial) {
    for (const std::string range : {"", "bytes=777-8000000"}) {
      SCOPED_TRACE(range);
      const std::string want = range.empty() ? data : data.substr(777, 8000000 - 777 + 1);
      StallOneWhileAnotherIsServed(dial, range, want, range.empty() ? 200 : 206);
    }
  });
}

TEST(ServerTest, AFileOutOfThePageCacheArrivesWhole) {
  // Pieces that would wait for the disk are read off the connection's
  // thread (by the handler's, over TLS); the bytes are the same.
  const korvalin::fixtures::ScopedTempDir dir("httpx_cold");
  const std::string path = dir.File("cold.bin");
  const std::string data = Pattern((3 << 20) + 777);
  ASSERT_TRUE(base::WriteFileAtomic(path, data).has_value());
  Handler handler = [&](ResponseWriter& w, Request& r) {
    auto file = FileContent::Open(path);
    if (!file) return WriteError(w, file.error().Message(), 500);
    // Written back and dropped, where the file system lets it go.
    EXPECT_EQ(::fdatasync((*file)->Descriptor()), 0);
    EXPECT_EQ(::posix_fadvise((*file)->Descriptor(), 0, 0, POSIX_FADV_DONTNEED), 0);
    ServeContent(w, r, "cold.bin", (*file)->ModTime(), **file);
  };
  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    auto s = dial();
    for (const std::string range : {"", "bytes=1000-2999999"}) {
      SCOPED_TRACE(range);
      ASSERT_TRUE(s.Send(Get("/f", range.empty() ? "" : "Range: " + range + "\r\n")));
      auto got = ReadResponse(s);
      ASSERT_TRUE(got.has_value());
      const std::string want = range.empty() ? data : data.substr(1000, 2999000);
      ASSERT_EQ(got->body.size(), want.size());
      EXPECT_TRUE(got->body == want) << "body differs";
    }
  });
}

TEST(ServerTest, AFileThatShrinksCutsTheReplyShort) {
  // The length was promised when the file was opened; a file truncated
  // meanwhile can only end the connection, never pass for the whole file.
  const korvalin::fixtures::ScopedTempDir dir("httpx_shrink");
  const std::string path = dir.File("shrinks.bin");
  const std::string data = Pattern(3 << 20);
  Handler handler = [&](ResponseWriter& w, Request& r) {
    auto file = FileContent::Open(path);
    if (!file) return WriteError(w, file.error().Message(), 500);
    EXPECT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    ServeContent(w, r, "shrinks.bin", {}, **file);
  };
  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    ASSERT_TRUE(base::WriteFileAtomic(path, data).has_value());
    auto s = dial();
    ASSERT_TRUE(s.Send(Get("/f")));
    EXPECT_FALSE(ReadResponse(s).has_value());
  });
}

TEST(ServerTest, ClientLeavingMidBodyFailsTheWriteOnly) {
  // Far more than the socket buffers hold, so the write is still going on
  // when the client leaves.
  static const std::string kBig = Pattern(48 << 20);
  struct Outcome {
    base::Result<void> write;
    bool cancelled = false;
  };
  std::promise<Outcome> outcome;
  Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() != "/big") return (void)w.Write("tiny");
    w.Headers().Set("Content-Length", std::to_string(kBig.size()));
    Outcome o{.write = w.Write(kBig)};
    o.cancelled = r.Token().IsCancelled();
    outcome.set_value(std::move(o));
  };

  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    outcome = {};
    auto s = dial();
    ASSERT_TRUE(s.Send(Get("/big")));
    std::string first = s.ReadSome();
    EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));

    s.Close();
    Outcome o = outcome.get_future().get();

    ASSERT_FALSE(o.write.has_value());
    EXPECT_TRUE(base::Is(o.write.error(), ErrConnectionClosed)) << o.write.error().Message();
    EXPECT_TRUE(o.cancelled);
    auto next = dial();
    ASSERT_TRUE(next.Send(Get("/small")));
    auto small = ReadResponse(next);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->body, "tiny");
  });
}

// FNV-1a of `bytes`: a body is compared by length and this, not echoed.
uint64_t Fingerprint(std::string_view bytes, uint64_t h = 1469598103934665603ull) {
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

TEST(ServerTest, RequestBodiesArriveByteExact) {
  static const std::string kSource = Pattern(3 << 20);
  // The handler reads the body one way per path and answers its length and
  // fingerprint; /full also lists the size of each read.
  Handler handler = [](ResponseWriter& w, Request& r) {
    const size_t piece = r.Path() == "/tiny" ? 7 : r.Path() == "/some" ? 64 * 1024 : 1 << 20;
    std::vector<char> buffer(piece);
    uint64_t h = Fingerprint("");
    size_t total = 0;
    std::string sizes;
    for (;;) {
      auto n = r.Path() == "/full" ? r.ReadFull(buffer) : r.Read(buffer);
      if (!n) return WriteError(w, n.error().Message(), 400);
      if (*n == 0) break;
      h = Fingerprint(std::string_view(buffer.data(), *n), h);
      total += *n;
      sizes += fmt::format(" {}", *n);
    }
    (void)w.Write(fmt::format("{} {:016x}{}", total, h, r.Path() == "/full" ? sizes : ""));
  };
  const size_t kSizes[] = {0, 1, 5000, 16384, 65535, 65536 + 7, (1 << 20) + 3, 3 << 20};
  // How the client cuts what it sends: all at once, the head apart from the
  // body (kWhole), and the body in uneven pieces (TLS records of those
  // sizes).
  constexpr size_t kWhole = SIZE_MAX;
  const size_t kCuts[] = {0, kWhole, 1000, 70000};
  const char* const kPaths[] = {"/tiny", "/some", "/full"};

  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    // One connection for all: a body read past its end would spoil the next
    // request on it.
    auto s = dial();
    for (size_t size : kSizes) {
      for (size_t cut : kCuts) {
        for (const char* path : kPaths) {
          // Seven bytes per hand-off: small bodies are enough.
          if (std::string_view(path) == "/tiny" && size > 70000) continue;
          SCOPED_TRACE(fmt::format("{} bytes to {}, cut {}", size, path, cut));
          const std::string_view body = std::string_view(kSource).substr(0, size);
          const std::string head =
              fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", path, size);
          if (cut == 0) {
            ASSERT_TRUE(s.Send(head + std::string(body)));
          } else {
            ASSERT_TRUE(s.Send(head));
            for (size_t at = 0, i = 0; at < size; ++i) {
              const size_t n = std::min(size - at, i % 2 == 0 ? cut : 3 * cut + 1);
              ASSERT_TRUE(s.Send(body.substr(at, n)));
              at += n;
            }
          }
          auto got = ReadResponse(s);
          ASSERT_TRUE(got.has_value());
          ASSERT_EQ(got->status, 200) << got->body;
          std::string want = fmt::format("{} {:016x}", size, Fingerprint(body));
          if (std::string_view(path) == "/full") {
            // Every read a whole buffer, the last one what is left.
            for (size_t left = size; left > 0; left -= std::min<size_t>(left, 1 << 20)) {
              want += fmt::format(" {}", std::min<size_t>(left, 1 << 20));
            }
          }
          EXPECT_EQ(got->body, want);
        }
      }
    }

    // Chunked bodies, and a request sent with the body before it in one go:
    // the body's end is where the next request starts.
    const std::string chunked =
        "POST /full HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n11170\r\n" +
        kSource.substr(0, 0x11170) + "\r\n0\r\n\r\n";
    const std::string fixed = "POST /some HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
    ASSERT_TRUE(s.Send(fixed + chunked + fixed));
    const std::string want_chunked =
        fmt::format("{} {:016x} {}", 5 + 0x11170,
                    Fingerprint(kSource.substr(0, 0x11170), Fingerprint("hello")), 5 + 0x11170);
    for (const std::string& want : {fmt::format("3 {:016x}", Fingerprint("abc")), want_chunked,
                                    fmt::format("3 {:016x}", Fingerprint("abc"))}) {
      auto got = ReadResponse(s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->body, want);
    }
  });
}

TEST(ServerTest, UnreadBodiesAreSkippedUpToALimit) {
  const std::string body = Pattern(300 * 1024);
  Handler handler = [](ResponseWriter& w, Request& r) {
    if (r.Path() == "/some") {
      // Reads a little, leaves the rest.
      char first[100];
      if (!r.Read(first)) return WriteError(w, "read failed", 400);
    }
    (void)w.Write("answered " + std::string(r.Path()));
  };
  auto post = [&](std::string_view path, size_t size) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", path, size) +
           body.substr(0, size);
  };

  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    // Bodies within the limit are skipped and the connection goes on, the
    // next request right behind them.
    auto s = dial();
    for (auto [path, size] :
         {std::pair{"/none", 200000}, std::pair{"/some", 150000}, std::pair{"/none", 256 * 1024}}) {
      SCOPED_TRACE(fmt::format("{} {}", path, size));
      ASSERT_TRUE(s.Send(post(path, size) + Get("/small")));
      auto skipped = ReadResponse(s);
      auto after = ReadResponse(s);
      ASSERT_TRUE(skipped && after);
      EXPECT_EQ(skipped->body, fmt::format("answered {}", path));
      EXPECT_EQ(skipped->header.Get("Connection"), "");
      EXPECT_EQ(after->body, "answered /small");
    }

    // Beyond it the reply closes the connection.
    auto over = dial();
    ASSERT_TRUE(over.Send(post("/none", 256 * 1024 + 1)));
    auto closed = ReadResponse(over);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->body, "answered /none");
    EXPECT_EQ(closed->header.Get("Connection"), "close");
  });
}

TEST(ServerTest, ClientLeavingMidUploadFailsTheRead) {
  struct Outcome {
    size_t read = 0;
    std::string error;
    bool cancelled = false;
  };
  std::promise<Outcome> outcome;
  Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() != "/upload") return (void)w.Write("tiny");
    Outcome o;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto n = r.ReadFull(buffer);
      if (!n) {
        o.error = n.error().Message();
        break;
      }
      if (*n == 0) break;
      o.read += *n;
    }
    o.cancelled = r.Token().IsCancelled();
    outcome.set_value(std::move(o));
    WriteError(w, "broken", 400);
  };
  const std::string sent = Pattern(2500000);

  OverPlainAndTLS(handler, [&](Listener&, auto dial) {
    outcome = {};
    auto s = dial();
    ASSERT_TRUE(s.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n"));
    ASSERT_TRUE(s.Send(sent));
    s.Close();
    Outcome o = outcome.get_future().get();

    // Only whole buffers were handed over; the one the client left in fails
    // rather than passing as the end of the body. (A TLS client leaves the
    // server's session tickets unread, so its close resets the connection
    // and may drop bytes that had arrived.)
    EXPECT_EQ(o.read % (1 << 20), 0u);
    if constexpr (std::is_same_v<decltype(s), Socket>) {
      EXPECT_EQ(o.read, 2u << 20);
    } else {
      EXPECT_LE(o.read, 2u << 20);
    }
    EXPECT_THAT(o.error, StartsWith("read request body: "));
    EXPECT_TRUE(o.cancelled);
    auto next = dial();
    ASSERT_TRUE(next.Send(Get("/small")));
    auto small = ReadResponse(next);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->body, "tiny");
  });
}

// ---- Time limits where a client holds a resource ----

// Body and answer limits short enough for a test.
ListenerOptions Limited(Handler handler) {
  ListenerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = std::move(handler);
  options.body_idle_timeout = std::chrono::milliseconds(300);
  options.body_grace = std::chrono::milliseconds(300);
  options.body_min_rate = 1000;
  options.write_idle_timeout = std::chrono::milliseconds(300);
  return options;
}

// Clients trickling small bodies (a few bytes, then nothing) hold their
// connections only: every handler slot stays free for others.
TEST(ServerTest, TricklingSmallBodiesHoldNoHandlerSlot) {
  std::atomic<int> bodies_started = 0;
  ListenerOptions options;
  options.address = "127.0.0.1:0";
  options.max_handlers = 2;
  options.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Method() == "POST") {
      ++bodies_started;
      std::vector<char> buffer(8192);
      for (auto n = r.Read(buffer); n && *n > 0; n = r.Read(buffer)) {
      }
    }
    (void)w.Write("ok " + std::string(r.Path()));
  };
  auto server = StartServer(std::move(options));
  ASSERT_NE(server, nullptr);
  std::vector<Socket> tricklers;
  for (int i = 0; i < 8; ++i) {
    Socket s = Dial("127.0.0.1", server->Port());
    ASSERT_TRUE(s.Send(i % 2 == 0
                           ? "POST /pair HTTP/1.1\r\nHost: t\r\nContent-Length: 4000\r\n\r\n{"
                           : "POST /pair HTTP/1.1\r\nHost: t\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n10\r\n{"));
    tricklers.push_back(std::move(s));
  }

  for (int i = 0; i < 3; ++i) {
    Socket s = Dial("127.0.0.1", server->Port());
    // Bounded, so that a server that lets the tricklers hold its handlers
    // fails here rather than hanging.
    const timeval limit{.tv_sec = 20, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    EXPECT_EQ(Fetch(s, "/health"), "ok /health");
  }
  EXPECT_EQ(bodies_started.load(), 0);

  // A body that completes reaches its handler whole.
  ASSERT_TRUE(tricklers[0].Send(std::string(3999, 'x')));
  auto answer = ReadResponse(tricklers[0]);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "ok /pair");
}

// A body must keep arriving: one that stops, or trickles below the minimum
// rate once the grace time is over, fails the handler's read and closes the
// connection; one that arrives at a fair pace is read whole.
TEST(ServerTest, BodiesThatStallOrTrickleAreCutOff) {
  struct Outcome {
    size_t read = 0;
    std::string error;
  };
  std::mutex mu;
  std::map<std::string, std::promise<Outcome>> outcomes;
  for (const char* path : {"/stalled", "/trickle", "/steady"}) outcomes[path];
  auto server = StartServer(Limited([&](ResponseWriter& w, Request& r) {
    Outcome o;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      auto n = r.Read(buffer);
      if (!n) {
        o.error = n.error().Message();
        break;
      }
      if (*n == 0) break;
      o.read += *n;
    }
    {
      std::lock_guard lock(mu);
      outcomes[std::string(r.Path())].set_value(o);
    }
    (void)w.Write(std::to_string(o.read));
  }));
  ASSERT_NE(server, nullptr);
  // Larger than what is read before the handler starts.
  const std::string head = "HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n";

  Socket stalled = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(stalled.Send("POST /stalled " + head + std::string(1000, 'a')));
  auto stalled_outcome = outcomes["/stalled"].get_future();
  // Bounded, so that a server without the limits fails here instead of hanging.
  ASSERT_EQ(stalled_outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Outcome o = stalled_outcome.get();
  EXPECT_EQ(o.read, 1000u);
  EXPECT_EQ(o.error, "read request body: i/o timeout");
  EXPECT_TRUE(stalled.PeerClosed());

  // 10 bytes every 50 ms: never idle for long, but 200 bytes a second.
  Socket trickle = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(trickle.Send("POST /trickle " + head));
  auto trickled = outcomes["/trickle"].get_future();
  for (int i = 0;
       i < 200 && trickled.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++i) {
    (void)trickle.Send(std::string(10, 't'));
  }
  ASSERT_EQ(trickled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  o = trickled.get();
  EXPECT_EQ(o.error, "read request body: i/o timeout");
  EXPECT_LT(o.read, 200000u);

  // 20 KB every 50 ms: well above the minimum, read to its end.
  Socket steady = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(steady.Send("POST /steady " + head));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(steady.Send(std::string(20000, 's')));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  o = outcomes["/steady"].get_future().get();
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.read, 200000u);
  auto answer = ReadResponse(steady);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "200000");
}

// An answer must keep being read: a client that takes none of a large
// answer is disconnected, and the handler's write fails instead of waiting
// for ever.
TEST(ServerTest, AnAnswerNobodyReadsFailsTheWrite) {
  std::promise<std::string> failure;
  auto server = StartServer(Limited([&](ResponseWriter& w, Request&) {
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 512; ++i) {
      auto wrote = w.Write(chunk);
      if (!wrote) return failure.set_value(wrote.error().Message());
    }
    failure.set_value("");
  }));
  ASSERT_NE(server, nullptr);
  Socket s = Dial("127.0.0.1", server->Port());
  int small = 4096;
  ASSERT_EQ(::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(s.Send(Get("/big")));

  auto failed = failure.get_future();
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(failed.get(), "");
}

// ---- Quick handlers, on the I/O thread ----

// A quick handler's answers are the worker's own, over plain TCP and TLS,
// kept-alive and pipelined; one that declines leaves the request to a
// worker, and requests with a body never reach it.
TEST(ServerTest, QuickHandlersAnswerLikeWorkersAndDeclineToThem) {
  const std::string photo = Pattern(30000);
  const std::string path = korvalin::fixtures::MakeTempDirUntilExit("httpx") + "/photo.jpg";
  ASSERT_TRUE(base::WriteFileAtomic(path, photo).has_value());
  std::atomic<int> quick_calls = 0;
  std::atomic<int> quick_answers = 0;
  ServeMux mux;
  auto answer = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/file") {
      auto file = FileContent::Open(path);
      ASSERT_TRUE(file.has_value());
      ServeContent(w, r, "photo.jpg", (*file)->ModTime(), **file);
    } else if (r.Path() == "/flushed") {
      (void)w.Write("part one;");
      (void)w.Flush();
      (void)w.Write("part two");
    } else {
      w.Headers().Set("X-Body-Bytes", std::to_string(r.ContentLength()));
      (void)w.Write("answer to " + r.Target());
    }
  };
  for (std::string pattern : {"/file", "/flushed", "/any/"}) {
    mux.Handle(pattern, answer);
    mux.HandleQuick(pattern, [&](ResponseWriter& w, Request& r) {
      ++quick_calls;
      if (r.Query().Has("decline")) return false;
      answer(w, r);
      ++quick_answers;
      return true;
    });
  }
  mux.Handle("/slow-only", [](ResponseWriter& w, Request&) { (void)w.Write("worker"); });
  Handler handler = mux.AsHandler();

  struct Case {
    std::string_view method;
    std::string_view target;
    Pairs headers;
    bool quick;
  };
  const Case kCases[] = {
      {"GET", "/file", {}, true},
      {"HEAD", "/file", {}, true},
      {"GET", "/file", {{"Range", "bytes=100-199"}}, true},
      {"GET", "/file", {{"Range", "bytes=0-1,5-6"}}, true},
      {"GET", "/file", {{"If-Modified-Since", "Tue, 14 Nov 2100 22:13:20 GMT"}}, true},
      {"GET", "/flushed", {}, true},
      {"GET", "/any/x?decline=1", {}, false},
      {"GET", "/slow-only", {}, false},
      {"GET", "/any/../any/y", {}, false},  // a redirect first
      {"GET", "/nowhere", {}, false},
  };
  ListenerOptions options;
  options.handler = handler;
  options.quick = mux.AsQuickHandler();
  OverPlainAndTLS(options, [&](Listener&, auto dial) {
    auto run = [&](auto& s) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
        std::string wire = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n", c.method, c.target);
        Request replay = Request::Make(c.method, c.target);
        for (const auto& [k, v] : c.headers) {
          wire += k + ": " + v + "\r\n";
          replay.Headers().Add(k, v);
        }
        wire += "\r\n";
        const int answers_before = quick_answers;
        ASSERT_TRUE(s.Send(wire));
        auto got = ReadResponse(s, c.method == "HEAD");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(quick_answers - answers_before, c.quick ? 1 : 0);
        RecordedResponse want = Record(handler, replay);
        NormalizeBoundary(got->header, got->body);
        NormalizeBoundary(want.header, want.body);
        EXPECT_EQ(got->status, want.status);
        EXPECT_EQ(Comparable(got->header), Comparable(want.header));
        EXPECT_EQ(got->body, want.body);
      }
      // Pipelined: a worker's answer, then a quick one, in order.
      ASSERT_TRUE(s.Send(Get("/slow-only") + Get("/any/second")));
      auto first = ReadResponse(s);
      auto second = ReadResponse(s);
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first->body, "worker");
      EXPECT_EQ(second->body, "answer to /any/second");
      // A body goes to a worker, which may read it.
      const int quick_before = quick_calls;
      ASSERT_TRUE(s.Send("PUT /any/put HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\nabc"));
      auto put = ReadResponse(s);
      ASSERT_TRUE(put.has_value());
      EXPECT_EQ(put->header.Get("X-Body-Bytes"), "3");
      EXPECT_EQ(quick_calls, quick_before);
    };
    auto s = dial();
    run(s);
  });
}

// A connection parses each request into the memory of the one before and
// may keep its cancel source for the next: nothing of an earlier request,
// quick or a worker's, may show in a later one, and a token a quick handler
// kept is cancelled once it returned.
TEST(ServerTest, RequestsOfAConnectionSeeNothingOfTheOnesBefore) {
  struct Marker {
    int n = 0;
  };
  std::mutex mu;
  std::vector<base::CancelToken> kept;  // guarded by mu
  auto echo = [&](std::string_view who, ResponseWriter& w, Request& r) {
    std::string seen = fmt::format("{} {} {} cancelled={} marker={} |", who, r.Method(), r.Path(),
                                   r.Token().IsCancelled(), r.Context().Get<Marker>() != nullptr);
    for (std::string_view key : {"a", "b", "c"}) {
      for (const std::string& v : r.Query().Values(key)) seen += fmt::format(" {}={}", key, v);
    }
    seen += " |";
    for (const auto& [key, values] : r.Headers()) {
      for (const std::string& v : values) seen += fmt::format(" {}: {}", key, v);
    }
    r.Context().Set(Marker{1});
    (void)w.Write(seen);
  };
  ListenerOptions options;
  options.handler = [&](ResponseWriter& w, Request& r) { echo("worker", w, r); };
  options.quick = [&](ResponseWriter& w, Request& r) {
    if (r.Query().Has("decline")) return false;
    if (r.Query().Has("keep")) {
      std::lock_guard lock(mu);
      kept.push_back(r.Token());
    }
    echo("quick", w, r);
    return true;
  };
  struct Step {
    std::string request;
    std::string want;
  };
  const std::string long_value(300, 'v');
  const Step kSteps[] = {
      {"GET /first?a=1&b=2&a=3 HTTP/1.1\r\nHost: test\r\nX-Long: " + long_value +
           "\r\nX-Other: o\r\nAccept: */*\r\n\r\n",
       "quick GET /first cancelled=false marker=false | a=1 a=3 b=2 | Accept: */* Host: test "
       "X-Long: " +
           long_value + " X-Other: o"},
      {Get("/second?keep=1"), "quick GET /second cancelled=false marker=false | | Host: test"},
      {Get("/third?c=%20x"), "quick GET /third cancelled=false marker=false | c= x | Host: test"},
      {"HEAD /fourth?decline=1&b=9 HTTP/1.1\r\nHost: t\r\nX-Other: p\r\n\r\n", ""},
      {Get("/fifth?decline=1", "X-Late: l\r\n"),
       "worker GET /fifth cancelled=false marker=false | | Host: test X-Late: l"},
      {Get("/sixth"), "quick GET /sixth cancelled=false marker=false | | Host: test"},
  };
  OverPlainAndTLS(options, [&](Listener&, auto dial) {
    auto s = dial();
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.request);
      ASSERT_TRUE(s.Send(step.request));
      auto got = ReadResponse(s, step.request.starts_with("HEAD"));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->body, step.want);
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].IsCancelled());
    kept.clear();
  });
}

TEST(ServerTest, QuickRepliesReadyTogetherOnOneThreadArriveWhole) {
  // Connections of one thread whose requests are ready at the same moment
  // answer one after the other, each reply made in the memory an earlier one
  // left: none may see another's bytes. Replies of both sizes: one TLS
  // encrypts as its write starts, and one it encrypts over several turns.
  constexpr int kConnections = 12;
  constexpr size_t kSizes[] = {25600, 150000};
  const std::string data = Pattern(kSizes[1] + kConnections);
  auto body = [&](int conn, int round) {
    const size_t size = kSizes[(conn + round) % 2];
    return std::string_view(data).substr(static_cast<size_t>(conn), size);
  };
  ListenerOptions options;
  options.io_threads = 1;
  options.handler = [](ResponseWriter& w, Request&) { WriteError(w, "worker", 500); };
  options.quick = [&](ResponseWriter& w, Request& r) {
    int conn = 0;
    int round = 0;
    if (std::sscanf(r.Path().c_str(), "/%d/%d", &conn, &round) != 2) return false;
    (void)w.Write(body(conn, round));
    return true;
  };
  OverPlainAndTLS(options, [&](Listener&, auto dial) {
    std::vector<decltype(dial())> conns;
    for (int i = 0; i < kConnections; ++i) conns.push_back(dial());
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kConnections; ++i) {
        ASSERT_TRUE(conns[i].Send(Get(fmt::format("/{}/{}", i, round))));
      }
      for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(fmt::format("connection {} round {}", i, round));
        auto got = ReadResponse(conns[i]);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->status, 200);
        EXPECT_TRUE(got->body == body(i, round)) << "body of " << got->body.size() << " bytes";
      }
    }
  });
}

TEST(ServerTest, QuickFileAnswersWhateverTheirHeadAndShape) {
  // A quick handler's file is read straight into the reply it keeps, behind
  // room for the head; a head too long for that room, a file read in more
  // than one piece, a short one and an empty one must all arrive as a
  // worker would send them.
  const std::string dir = korvalin::fixtures::MakeTempDirUntilExit("httpx");
  struct Case {
    std::string name;
    size_t size;
    size_t extra_header;  // bytes of one more header line
  };
  const Case kCases[] = {
      {"photo.jpg", 30000, 0}, {"long-head.jpg", 30000, 3000}, {"two-pieces.jpg", 100000, 0},
      {"short.jpg", 700, 0},   {"tiny.jpg", 5, 2000},          {"empty.jpg", 0, 0},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + c.name, Pattern(c.size)).has_value());
  }
  auto answer = [&](ResponseWriter& w, Request& r) {
    const std::string name(r.Path().substr(1));
    for (const Case& c : kCases) {
      if (c.name != name) continue;
      if (c.extra_header > 0) w.Headers().Set("X-Padding", std::string(c.extra_header, 'p'));
      auto file = FileContent::Open(dir + "/" + name);
      ASSERT_TRUE(file.has_value());
      ServeContent(w, r, name, (*file)->ModTime(), **file);
    }
  };
  ListenerOptions options;
  options.handler = answer;
  options.quick = [&](ResponseWriter& w, Request& r) {
    answer(w, r);
    return true;
  };
  OverPlainAndTLS(options, [&](Listener&, auto dial) {
    auto run = [&](auto& s) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.Send(Get("/" + c.name)));
        auto got = ReadResponse(s);
        ASSERT_TRUE(got.has_value());
        Request replay = Request::Make("GET", "/" + c.name);
        RecordedResponse want = Record(answer, replay);
        EXPECT_EQ(got->status, want.status);
        EXPECT_EQ(Comparable(got->header), Comparable(want.header));
        EXPECT_EQ(got->body.size(), c.size);
        EXPECT_TRUE(got->body == want.body) << "body differs";
      }
    };
    auto s = dial();
    run(s);
  });
}

TEST(ServerTest, QuickRepliesEndingInALargeFileArriveByteExact) {
  // A quick handler's large file follows its head from the connection's
  // thread, out of a descriptor the reply holds after the handler closed
  // its own. Whatever comes before it, a file out of the page cache (read by
  // a worker), a range, several ranges (read into the reply) or a HEAD: the
  // answer is the one a worker gives, and the connection goes on after it.
  const korvalin::fixtures::ScopedTempDir dir("httpx_quick_files");
  const std::string data = Pattern((5 << 20) + 12345);
  for (const char* name : {"big.bin", "cold.bin"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.File(name), data).has_value());
  }
  ASSERT_TRUE(base::WriteFileAtomic(dir.File("small.bin"), data.substr(0, 25000)).has_value());
  auto answer = [&](ResponseWriter& w, Request& r) {
    const std::string name(r.Path().substr(r.Path().rfind('/') + 1));
    auto file = FileContent::Open(dir.File(name));
    if (!file) return WriteError(w, file.error().Message(), 500);
    if (r.Path().starts_with("/unframed/")) {
      // No length: the file goes out chunked after what came before it.
      (void)w.Write("prefix;");
      if (!w.CanSendFile()) return (void)w.Write(data);
      (void)w.SendFile((*file)->Descriptor(), 0, (*file)->Size());
      return;
    }
    if (name == "cold.bin") {
      // Written back and dropped, where the file system lets it go.
      EXPECT_EQ(::fdatasync((*file)->Descriptor()), 0);
      EXPECT_EQ(::posix_fadvise((*file)->Descriptor(), 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    w.Headers().Set("ETag", "\"v1\"");
    ServeContent(w, r, name, (*file)->ModTime(), **file);
  };
  std::atomic<int> on_workers = 0;
  ListenerOptions options;
  options.handler = [&](ResponseWriter& w, Request& r) {
    ++on_workers;
    answer(w, r);
  };
  options.quick = [&](ResponseWriter& w, Request& r) {
    answer(w, r);
    return true;
  };
  struct Case {
    std::string method;
    std::string path;
    std::string header;  // one more request header line, or ""
  };
  const Case kCases[] = {
      {"GET", "/big.bin", ""},
      {"GET", "/small.bin", ""},
      {"GET", "/big.bin", "Range: bytes=1000-4999999"},
      {"GET", "/big.bin", "Range: bytes=-70000"},
      {"GET", "/big.bin", "Range: bytes=0-9,3000000-"},
      {"GET", "/big.bin", "Range: bytes=0-99999,200000-299999,-70000"},
      {"GET", "/big.bin", "If-None-Match: \"v1\""},
      {"HEAD", "/big.bin", ""},
      {"GET", "/cold.bin", ""},
      {"GET", "/cold.bin", "Range: bytes=1000-2999999"},
      {"GET", "/unframed/big.bin", ""},
  };
  OverPlainAndTLS(options, [&](Listener&, auto dial) {
    auto s = dial();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.method + " " + c.path + " " + c.header);
      ASSERT_TRUE(s.Send(fmt::format("{} {} HTTP/1.1\r\nHost: t\r\n{}\r\n", c.method, c.path,
                                     c.header.empty() ? "" : c.header + "\r\n")));
      auto got = ReadResponse(s, /*head=*/c.method == "HEAD");
      ASSERT_TRUE(got.has_value());
      Request replay = Request::Make(c.method, c.path);
      if (const size_t colon = c.header.find(':'); colon != std::string::npos) {
        replay.Headers().Set(c.header.substr(0, colon), c.header.substr(colon + 2));
      }
      RecordedResponse want = Record(answer, replay);
      NormalizeBoundary(got->header, got->body);
      NormalizeBoundary(want.header, want.body);
      EXPECT_EQ(got->status, want.status);
      if (!got->chunked) {
        EXPECT_EQ(Comparable(got->header), Comparable(want.header));
      }
      ASSERT_EQ(got->body.size(), want.body.size());
      EXPECT_TRUE(got->body == want.body) << "body differs";
      // The same connection goes on: the answer ended where it said.
      ASSERT_TRUE(s.Send(Get("/small.bin", "Range: bytes=0-3\r\n")));
      auto next = ReadResponse(s);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, data.substr(0, 4));
    }
    EXPECT_EQ(on_workers, 0);
  });
}

TEST(ServerTest, AQuickFileForAStalledReaderHoldsUpNoOtherAndIsCutShortIfItShrinks) {
  // One I/O thread: a quick reply's file waits for a reader that takes
  // nothing while the thread answers another connection, then arrives whole.
  // A file truncated after its length was promised ends the connection.
  const korvalin::fixtures::ScopedTempDir dir("httpx_quick_stalled");
  const std::string data = Pattern((8 << 20) + 4321);
  const std::string path = dir.File("big.bin");
  ASSERT_TRUE(base::WriteFileAtomic(path, data).has_value());
  ListenerOptions options;
  options.io_threads = 1;
  options.handler = [](ResponseWriter& w, Request&) { WriteError(w, "declined", 500); };
  options.quick = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/small") {
      (void)w.Write("small");  // a failed write fails the fetch
      return true;
    }
    auto file = FileContent::Open(path);
    if (!file) return false;
    if (r.Path() == "/shrinks") {
      EXPECT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    }
    ServeContent(w, r, "big.bin", (*file)->ModTime(), **file);
    return true;
  };
  OverPlainAndTLS(options, [&](Listener&, auto dial) {
    ASSERT_TRUE(base::WriteFileAtomic(path, data).has_value());
    StallOneWhileAnotherIsServed(dial, "bytes=777-8000000", data.substr(777, 8000000 - 777 + 1),
                                 206);

    auto s = dial();
    ASSERT_TRUE(s.Send(Get("/shrinks")));
    EXPECT_FALSE(ReadResponse(s).has_value());
  });
}

TEST(ServerTest, TheHeadIsWrittenAsTheHandlerSetItWithoutLineBreaksInValues) {
  Handler handler = [](ResponseWriter& w, Request& r) {
    w.Headers().Set("X-Note", "one\r\nX-Injected: yes\ntwo");
    w.Headers().Add("X-Note", "three");
    w.WriteHeader(r.Path() == "/unnamed" ? 299 : 404);
    (void)w.Write("body");
  };
  auto server = StartServer(handler);
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case kCases[] = {
      {"GET /unnamed HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 status code 299\r\n"},
      {"GET /missing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status_line);
    Socket s = Dial("127.0.0.1", server->Port());
    ASSERT_TRUE(s.Send(c.request));
    const std::string wire = s.ReadAll();
    EXPECT_THAT(wire, StartsWith(c.status_line));
    EXPECT_THAT(wire, HasSubstr("\r\nX-Note: one  X-Injected: yes two\r\nX-Note: three\r\n"));
    EXPECT_THAT(wire, Not(HasSubstr("\r\nX-Injected")));
  }
}

TEST(ServerTest, QuickHandlerExceptionDropsOnlyItsConnection) {
  ListenerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = [](ResponseWriter& w, Request&) { (void)w.Write("fine"); };
  options.quick = [](ResponseWriter&, Request& r) -> bool {
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    return false;
  };
  auto server = StartServer(std::move(options));
  ASSERT_NE(server, nullptr);

  Socket bad = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(bad.Send(Get("/throw")));
  EXPECT_EQ(bad.ReadAll(), "");

  Socket good = Dial("127.0.0.1", server->Port());
  ASSERT_TRUE(good.Send(Get("/")));
  auto got = ReadResponse(good);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "fine");
}

}  // namespace
}  // namespace korvalin::httpx
