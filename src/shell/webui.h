// The web UI: the embedded page and the bound methods served on 127.0.0.1,
// for machines without a display and for the Windows app window. The page
// and its files need no key; POST /api/<Method> needs the page's key in the
// X-Orvane-Token header, GET /api/events (a Server-Sent Events stream) in the
// token query parameter. Requests whose Host or Origin is not this server's
// loopback address are refused whatever their key.
//
// The key itself is never put in an address: a browser is handed a one-time
// code ("http://127.0.0.1:<port>/#<code>"), which the page exchanges once
// with POST /session (the code in the X-Orvane-Code header, no body) for the
// key. A code is valid once; codes handed to a browser on its command line
// expire soon, printed ones stay valid until they are used. A second use is
// refused and logged.
//
// What another local program can send is bounded: a connection whose peer is
// not a program of this user (on Windows: at this program's integrity level
// or above) is closed unread; the request line and headers (16 KiB at most)
// and the body must arrive within WebUILimits::requestDeadline of the
// connection's accept; heads are read by one front thread so that slow ones
// hold no worker; a body is read only for POST /api/<Method> with the key and
// needs a Content-Length (no chunked bodies, 1 MiB at most); any other request
// that announces a body is refused before a byte of it is read. The port is
// never shared (no SO_REUSEPORT).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "shell/shell_core.h"

namespace orv::shell {

// The one-time codes of a web UI: each is valid for one exchange; one minted
// with a lifetime expires after it. At most kMaxOpen unused codes are kept
// (minting another drops the oldest), and the last kMaxSpent used ones are
// remembered so that a second use can be told from an unknown code.
class OneTimeCodes {
 public:
  static constexpr std::size_t kMaxOpen = 16;
  static constexpr std::size_t kMaxSpent = 64;

  explicit OneTimeCodes(Clock& clock) : clock_(clock) {}

  // A fresh code (32 lower-case hex digits); fails without random numbers.
  Result<std::string> Mint(std::optional<Duration> lifetime);

  enum class Use {
    Accepted,  // valid, and now spent
    Unknown,   // never minted here, or dropped
    Expired,
    Reused,  // spent already
  };
  Use Redeem(std::string_view code);

 private:
  struct Open {
    std::string code;
    std::optional<MonoTime> expires;
  };

  Clock& clock_;
  Mutex mu_;
  std::deque<Open> open_ GUARDED_BY(mu_);          // oldest first
  std::deque<std::string> spent_ GUARDED_BY(mu_);  // oldest first
};

class WebUIServer {
 public:
  // Binds 127.0.0.1:port (0: a free port) with a fresh random key; serves
  // nothing until Start. `log` gets the lines the user should see (a code
  // used twice); by default they go to standard error.
  static Result<std::unique_ptr<WebUIServer>> Bind(Assets assets, const Bindings& bindings, int port,
                                                   WebUILimits limits = {},
                                                   std::function<void(const std::string&)> log = {});
  ~WebUIServer();

  void Start();
  // Ends every event stream, stops serving and waits for requests in
  // flight. Idempotent.
  void Stop();

  // Queues the event for every connected event client; never waits for
  // them. A client whose queue is full is dropped.
  void Emit(const std::string& event, const nlohmann::json& payload);
  // Emit, and keep the event's payload (replacing the one kept before): each
  // event client that connects later gets every kept event first, in the
  // order they were last emitted, then the live ones. A client connected
  // already gets it once, as a live event.
  void EmitSticky(const std::string& event, const nlohmann::json& payload);
  // Forgets the kept payload of the event; later clients no longer get it.
  void ClearSticky(const std::string& event);

  int Port() const;
  // The page's key, for this run of the server.
  const std::string& Token() const;
  // "http://127.0.0.1:<port>/"
  std::string Address() const;
  // The address with a fresh one-time code, "http://127.0.0.1:<port>/#<code>":
  // valid for one exchange, within `lifetime` when one is given. Empty when
  // no random numbers could be had.
  std::string NewAddress(std::optional<Duration> lifetime = std::nullopt);
  // Windows: the children of this process (the app window's browser, whose
  // sandboxed network process may run at a lower integrity level than this
  // program) are let in as well, until it is forgotten. Elsewhere nothing.
  void TrustChildrenOf(std::uint32_t pid);
  void ForgetChildrenOf(std::uint32_t pid);
  // Event clients connected now.
  int EventClients() const;

  struct Impl;

 private:
  explicit WebUIServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How long a code handed to a browser on its command line stays valid: long
// enough for a browser to start, short enough that the address found later
// (the browser's history, a list of processes) opens nothing.
inline constexpr Duration kBrowserCodeLifetime = std::chrono::seconds(60);

// 128 random bits as 32 lower-case hex digits.
Result<std::string> NewToken();

}  // namespace orv::shell
