// The web UI: the embedded page and the bound methods served on 127.0.0.1,
// for machines without a display. The page and its files need no token;
// POST /api/<Method> needs the X-Orvane-Token header, GET /api/events (a
// Server-Sent Events stream) the token query parameter. Requests whose Host
// or Origin is not this server's loopback address are refused whatever their
// token.
//
// What another local program can send is bounded: a connection from a
// socket of another user is closed at once; the request line and headers
// (16 KiB at most) must arrive within WebUILimits::headDeadline, read by one
// front thread so that slow heads hold no worker; a body needs a
// Content-Length (no chunked bodies, 1 MiB at most) and is read only after
// Host, Origin and the token were checked. The port is never shared (no
// SO_REUSEPORT).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell_core.h"

namespace orv::shell {

class WebUIServer {
 public:
  // Binds 127.0.0.1:port (0: a free port) with a fresh random token; serves
  // nothing until Start.
  static Result<std::unique_ptr<WebUIServer>> Bind(Assets assets, const Bindings& bindings, int port,
                                                   WebUILimits limits = {});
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
  const std::string& Token() const;
  // "http://127.0.0.1:<port>/#<token>"
  std::string Address() const;
  // Event clients connected now.
  int EventClients() const;

  struct Impl;

 private:
  explicit WebUIServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 128 random bits as 32 lower-case hex digits.
Result<std::string> NewToken();

}  // namespace orv::shell
