#include "shell/webui.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/crypto.h"
#include "common/thread_annotations.h"
#include "shell/socket.h"

namespace orv::shell {
namespace {

constexpr std::size_t kMaxRequestBody = 1024 * 1024;
// The request line and every header together; the page's requests need a
// few hundred bytes.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Connections still sending their head (or whose peer is not known yet);
// past this the oldest is dropped.
constexpr std::size_t kMaxPendingHeads = 256;
// A connection whose peer the system's table does not name within this
// time is closed unread (a real client's appears within milliseconds; one
// that reset at once never does). Until then the table is read again at
// most this often.
constexpr auto kPeerWait = std::chrono::seconds(2);
constexpr auto kPeerRetry = std::chrono::milliseconds(10);
// Loopback peers read at once; one that cannot take a write for this long
// is gone.
constexpr int kWriteTimeoutMs = 2000;
// What is left of an answered request is read (and dropped) this long and
// this far, so that the peer sees the answer instead of a reset; on the
// front thread, so that it holds no worker. Past kMaxDraining connections
// the oldest is closed.
constexpr auto kDrainTime = std::chrono::milliseconds(250);
constexpr std::size_t kDrainBytes = kMaxRequestBody;
constexpr std::size_t kMaxDraining = 256;
// Threads for ordinary requests, beside one per open event stream.
constexpr int kRequestThreads = 8;

using SteadyTime = std::chrono::steady_clock::time_point;

using sock::Socket;

// A refusal written before any handler ran: a head that is too long or
// too slow.
std::string plainAnswer(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

int msUntil(SteadyTime t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

// One accepted connection for the HTTP library: the head that the front
// loop read first, then the socket (non-blocking; every wait is bounded).
// Whatever of the request is read here must arrive by the connection's one
// deadline, however often a byte comes.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Socket fd, std::string head, SteadyTime deadline)
      : fd_(fd), head_(std::move(head)), deadline_(deadline) {}

  bool is_readable() const override {
    return pos_ < head_.size() || sock::WaitFor(fd_, sock::kReadable, msUntil(deadline_));
  }
  bool is_writable() const override { return sock::WaitFor(fd_, sock::kWritable, kWriteTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - pos_);
      std::memcpy(ptr, head_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const std::ptrdiff_t r = sock::Recv(fd_, ptr, size);
      if (r >= 0) return static_cast<ssize_t>(r);
      const int left = msUntil(deadline_);
      if (r != sock::kWouldBlock || left == 0 || !sock::WaitFor(fd_, sock::kReadable, left)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const std::ptrdiff_t w = sock::Send(fd_, ptr + done, size - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (w != sock::kWouldBlock || !sock::WaitFor(fd_, sock::kWritable, kWriteTimeoutMs)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { sock::Address(fd_, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { sock::Address(fd_, true, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(fd_); }

 private:
  const Socket fd_;
  const std::string head_;
  const SteadyTime deadline_;
  std::size_t pos_ = 0;
};

// The HTTP library's request handling on connections that this server
// accepted and whose head it has read.
class HttpServer final : public httplib::Server {
 public:
  // The library ends its chunked responses (the event streams) once it
  // thinks its own socket closed: it is told of this server's.
  void Serving(socket_t listenFd) { svr_sock_ = listenFd; }
  void Serve(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request&) {});
  }
};

// A connection whose head is still arriving, or whose peer is not known
// yet (nothing is read from it until it is).
struct PendingHead {
  Socket fd;
  std::string head;
  SteadyTime deadline;      // for the whole request, head and body
  SteadyTime peerDeadline;  // for its peer to be known
  bool peerKnown = false;
};

// An answered connection whose rest is read and dropped until `until`.
struct Draining {
  Socket fd;
  SteadyTime until;
  std::size_t bytes = 0;
};

// Only calls carry a body: POST /api/<Method>.
const std::regex& methodPath() {
  static const std::regex re(R"(/api/[A-Za-z0-9_]+)");
  return re;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One connected event client. Its stream's thread waits on cv and writes
// what Emit queued.
struct EventClient {
  Mutex mu;
  std::condition_variable_any cv;
  std::deque<std::shared_ptr<const std::string>> queue GUARDED_BY(mu);
  std::size_t bytes GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  void close() {
    {
      MutexLock lk(mu);
      closed = true;
      queue.clear();
      bytes = 0;
    }
    cv.notify_all();
  }
};

// An event's name as it goes on its "event:" line.
std::string eventName(const std::string& event) {
  std::string name = event;
  std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
  return name;
}

std::shared_ptr<const std::string> eventMessage(const std::string& name, const nlohmann::json& payload) {
  return std::make_shared<const std::string>("event: " + name + "\ndata: " + DumpJson(payload) + "\n\n");
}

// A kept event: its name and its latest message.
struct StickyEvent {
  std::string name;
  std::shared_ptr<const std::string> msg;
};

}  // namespace

Result<std::string> NewToken() {
  std::uint8_t raw[16];
  if (!crypto::RandomBytes(raw)) return Fail(ErrorKind::IO, "shell: no random numbers for the token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t c : raw) {
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  return token;
}

Result<std::string> OneTimeCodes::Mint(std::optional<Duration> lifetime) {
  auto code = NewToken();
  if (!code) return code;
  const MonoTime now = clock_.Monotonic();
  MutexLock lk(mu_);
  std::erase_if(open_, [&](const Open& o) { return o.expires && *o.expires <= now; });
  if (open_.size() >= kMaxOpen) open_.pop_front();
  open_.push_back({*code, lifetime ? std::optional<MonoTime>(now + *lifetime) : std::nullopt});
  return code;
}

OneTimeCodes::Use OneTimeCodes::Redeem(std::string_view code) {
  const MonoTime now = clock_.Monotonic();
  MutexLock lk(mu_);
  // Every code is compared, whatever matched, so that the time taken tells
  // nothing of the codes held.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < open_.size(); ++i)
    if (equalConstantTime(open_[i].code, code) && !found) found = i;
  bool reused = false;
  for (const auto& c : spent_) reused = equalConstantTime(c, code) || reused;
  if (!found) return reused ? Use::Reused : Use::Unknown;
  const Open o = open_[*found];
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(*found));
  if (o.expires && *o.expires <= now) return Use::Expired;
  if (spent_.size() >= kMaxSpent) spent_.pop_front();
  spent_.push_back(o.code);
  return Use::Accepted;
}

struct WebUIServer::Impl {
  Impl(Assets a, const Bindings& b, WebUILimits l, std::function<void(const std::string&)> lg)
      : assets(a), bindings(b), limits(l), log(std::move(lg)), codes(limits.clock ? *limits.clock : SystemClock()) {}

  HttpServer server;
  Assets assets;
  const Bindings& bindings;
  WebUILimits limits;
  std::function<void(const std::string&)> log;
  int port = 0;
  std::string token;
  OneTimeCodes codes;
  std::string hosts[2];    // "127.0.0.1:<port>", "localhost:<port>"
  std::string origins[2];  // the same with "http://"

  mutable Mutex clientsMu;
  std::vector<std::shared_ptr<EventClient>> clients GUARDED_BY(clientsMu);
  // Kept events, least recently emitted first; each joining client gets
  // them under the same lock that Emit holds, so none is lost or doubled.
  std::vector<StickyEvent> sticky GUARDED_BY(clientsMu);
  bool closing GUARDED_BY(clientsMu) = false;  // Stop has begun, no stream opens

  // The listening socket (bound without SO_REUSEPORT, so no other process
  // can share the port) and a waker that tells the front loop to end or to
  // take back the connections the workers are done with.
  Socket listenFd = sock::kInvalid;
  sock::Waker waker;
  std::atomic<bool> ending{false};
  // The front loop's alone: connections whose head is still arriving, and
  // answered ones whose rest is dropped.
  std::vector<PendingHead> pending;
  std::vector<Draining> draining;
  SteadyTime nextPeerLook{};
  std::unique_ptr<httplib::ThreadPool> workers;

  // Connections the workers have answered, for the front loop to drain;
  // processes whose children are let in whatever their integrity level.
  Mutex handMu;
  std::vector<Socket> answered GUARDED_BY(handMu);
  std::vector<std::uint32_t> trustedParents GUARDED_BY(handMu);

  Mutex runMu;
  bool stopped GUARDED_BY(runMu) = false;
  std::thread front GUARDED_BY(runMu);

  ~Impl() { sock::Close(listenFd); }

  void say(const std::string& line) const {
    if (log) {
      log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
  }

  // The front loop: accepts, lets in only peers of this user, and reads each
  // head (bounded in size and time) on this one thread; a whole head goes to
  // a worker. Slow or oversized heads never hold a worker, nor does the rest
  // of an answered request, which is drained here.
  void frontLoop() {
    std::vector<sock::PollEntry> fds;
    for (;;) {
      SteadyTime now = std::chrono::steady_clock::now();
      std::erase_if(pending, [&](const PendingHead& p) {
        if (!p.peerKnown) {
          if (p.peerDeadline > now && p.deadline > now) return false;
          sock::Close(p.fd);  // never known: nothing is answered
          return true;
        }
        if (p.deadline > now) return false;
        sock::SendQuietly(p.fd, plainAnswer(408, "Request Timeout", "request head too slow"));
        drain(p.fd, now);
        return true;
      });
      std::erase_if(draining, [&](Draining& d) {
        if (d.until > now) return false;
        sock::Close(d.fd);
        return true;
      });
      lookAtPeers(now);

      SteadyTime wake = SteadyTime::max();
      bool unknownPeers = false;
      for (const auto& p : pending) {
        wake = std::min(wake, p.peerKnown ? p.deadline : std::min(p.deadline, p.peerDeadline));
        unknownPeers = unknownPeers || !p.peerKnown;
      }
      for (const auto& d : draining) wake = std::min(wake, d.until);
      if (unknownPeers) wake = std::min(wake, nextPeerLook);
      const int timeoutMs = wake == SteadyTime::max() ? -1 : msUntil(wake);

      fds.assign({{waker.Handle(), sock::kReadable, 0}, {listenFd, sock::kReadable, 0}});
      // Heads are read only from peers known to be this user's.
      std::vector<std::size_t> heads;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!pending[i].peerKnown) continue;
        heads.push_back(i);
        fds.push_back({pending[i].fd, sock::kReadable, 0});
      }
      for (const auto& d : draining) fds.push_back({d.fd, sock::kReadable, 0});
      if (sock::Poll(fds, timeoutMs) < 0) return;
      if (fds[0].found != 0) {
        // Clear takes back every wake so far, Stop's too when it came
        // between the poll and here: look at ending after it, or the next
        // poll waits for a wake that has been taken.
        waker.Clear();
        if (ending.load()) return;
      }
      now = std::chrono::steady_clock::now();
      // Drains first (the heads below may add to them).
      for (std::size_t i = draining.size(); i-- > 0;) {
        if (fds[2 + heads.size() + i].found == 0) continue;
        if (!drainSome(draining[i])) {
          sock::Close(draining[i].fd);
          draining.erase(draining.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      // Heads (the accepted ones below are not in fds yet).
      std::vector<PendingHead> ready;
      for (std::size_t k = heads.size(); k-- > 0;) {
        const std::size_t i = heads[k];
        if (fds[2 + k].found == 0) continue;
        switch (readHead(pending[i])) {
          case HeadState::More:
            continue;
          case HeadState::Whole:
            ready.push_back(std::move(pending[i]));
            break;
          case HeadState::Refused:
            drain(pending[i].fd, now);
            break;
          case HeadState::Closed:
            sock::Close(pending[i].fd);
            break;
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      }
      for (auto& p : ready) handOver(std::move(p));
      takeAnswered(now);
      if (fds[1].found != 0) acceptAll(now);
    }
  }

  void acceptAll(SteadyTime now) {
    for (;;) {
      const Socket fd = sock::Accept(listenFd);
      if (fd == sock::kInvalid) return;  // none waits, or out of descriptors: the rest wait in the backlog
      if (pending.size() >= kMaxPendingHeads) {
        sock::Close(pending.front().fd);
        pending.erase(pending.begin());
      }
      pending.push_back({fd, {}, now + limits.requestDeadline, now + kPeerWait, false});
      nextPeerLook = now;  // at once, at the top of the loop
    }
  }

  // Only this user's programs may talk to the page's server, and root's
  // (the system account's), which could read this program's memory anyway;
  // on Windows none below this program's integrity level. A peer the
  // system's table does not name yet is looked for again on a later turn.
  void lookAtPeers(SteadyTime now) {
    if (now < nextPeerLook) return;
    std::vector<Socket> unknown;
    for (const auto& p : pending)
      if (!p.peerKnown) unknown.push_back(p.fd);
    if (unknown.empty()) return;
    std::vector<std::uint32_t> trusted;
    {
      MutexLock lk(handMu);
      trusted = trustedParents;
    }
    const auto verdicts = sock::CheckPeers(unknown, trusted);
    std::size_t k = 0;
    for (std::size_t i = 0; i < pending.size();) {
      PendingHead& p = pending[i];
      if (p.peerKnown) {
        ++i;
        continue;
      }
      const auto v = k < verdicts.size() ? verdicts[k] : sock::PeerVerdict::Refused;
      ++k;
      if (v != sock::PeerVerdict::Refused) {
        p.peerKnown = v == sock::PeerVerdict::Allowed;
        ++i;
        continue;
      }
      sock::Close(p.fd);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    nextPeerLook = now + kPeerRetry;
  }

  enum class HeadState { More, Whole, Refused, Closed };

  HeadState readHead(PendingHead& p) {
    char buf[4096];
    for (;;) {
      const std::ptrdiff_t r = sock::Recv(p.fd, buf, sizeof buf);
      if (r == sock::kWouldBlock) return HeadState::More;
      if (r <= 0) return HeadState::Closed;
      const std::size_t from = p.head.size() < 3 ? 0 : p.head.size() - 3;
      p.head.append(buf, static_cast<std::size_t>(r));
      const std::size_t end = p.head.find("\r\n\r\n", from);
      if (end != std::string::npos && end + 4 <= kMaxRequestHead) return HeadState::Whole;
      if (p.head.size() >= kMaxRequestHead) {
        sock::SendQuietly(p.fd, plainAnswer(431, "Request Header Fields Too Large", "request head too large"));
        return HeadState::Refused;
      }
    }
  }

  void handOver(PendingHead p) {
    workers->enqueue([this, fd = p.fd, head = std::move(p.head), deadline = p.deadline]() mutable {
      {
        ConnectionStream stream(fd, std::move(head), deadline);
        server.Serve(stream);
      }
      {
        MutexLock lk(handMu);
        answered.push_back(fd);
      }
      waker.Wake();
    });
  }

  // Whatever the peer still sends of an answered request is read and
  // dropped for a moment, so that it gets the answer, not a reset.
  void drain(Socket fd, SteadyTime now) {
    sock::ShutdownWrite(fd);
    if (draining.size() >= kMaxDraining) {
      sock::Close(draining.front().fd);
      draining.erase(draining.begin());
    }
    draining.push_back({fd, now + kDrainTime, 0});
  }

  // False once the connection is done: closed by the peer, failed, or read
  // far enough.
  static bool drainSome(Draining& d) {
    char buf[16 * 1024];
    for (;;) {
      const std::ptrdiff_t r = sock::Recv(d.fd, buf, sizeof buf);
      if (r == sock::kWouldBlock) return true;
      if (r <= 0) return false;
      d.bytes += static_cast<std::size_t>(r);
      if (d.bytes >= kDrainBytes) return false;
    }
  }

  void takeAnswered(SteadyTime now) {
    std::vector<Socket> done;
    {
      MutexLock lk(handMu);
      done.swap(answered);
    }
    for (Socket fd : done) drain(fd, now);
  }

  bool sameSite(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    auto host = req.get_header_value("Host");
    if (host != hosts[0] && host != hosts[1]) return false;
    auto n = req.get_header_value_count("Origin");
    if (n == 0) return true;
    if (n > 1) return false;
    auto origin = req.get_header_value("Origin");
    return origin == origins[0] || origin == origins[1];
  }

  // Queues msg for every client (dropping those whose queue is full) and,
  // when keep names an event, keeps msg as that event's latest.
  void broadcast(std::shared_ptr<const std::string> msg, const std::string* keep) {
    std::vector<std::shared_ptr<EventClient>> dropped;
    {
      MutexLock lk(clientsMu);
      if (keep != nullptr) {
        std::erase_if(sticky, [&](const StickyEvent& e) { return e.name == *keep; });
        sticky.push_back({*keep, msg});
      }
      for (auto& c : clients) {
        bool fits;
        {
          MutexLock clk(c->mu);
          fits = c->queue.size() < limits.queueEvents && c->bytes + msg->size() <= limits.queueBytes;
          if (fits) {
            c->queue.push_back(msg);
            c->bytes += msg->size();
          }
        }
        if (fits)
          c->cv.notify_one();
        else
          dropped.push_back(c);
      }
      for (auto& c : dropped) std::erase(clients, c);
    }
    for (auto& c : dropped) c->close();
  }

  void removeClient(const std::shared_ptr<EventClient>& c) {
    c->close();
    MutexLock lk(clientsMu);
    std::erase(clients, c);
  }

  void routes() {
    server.set_default_headers({
        {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    // Runs once the head is read and before any body is: a request is
    // refused here without reading a byte of its body.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto refuse = [&](int status, const char* text) {
        res.status = status;
        res.set_header("Connection", "close");
        res.set_content(text, "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      };
      if (!sameSite(req)) return refuse(403, "forbidden");
      // Bodies come with their length only: a chunked body has no bound
      // that can be checked before reading it.
      if (req.has_header("Transfer-Encoding")) return refuse(411, "length required");
      const auto lengths = req.get_header_value_count("Content-Length");
      if (lengths == 0 && req.method == "POST") return refuse(411, "length required");
      if (lengths > 1) return refuse(400, "bad request");
      std::size_t length = 0;
      if (lengths == 1) {
        const std::string text = req.get_header_value("Content-Length");
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return refuse(400, "bad request");
        if (length > kMaxRequestBody) return refuse(413, "request body too large");
      }
      const bool keyed = equalConstantTime(req.get_header_value("X-Orvane-Token"), token);
      if (req.method == "POST" && req.path.starts_with("/api/") && !keyed) {
        return refuse(401, "missing or wrong token");
      }
      // A body is read only for a call with the key: any other request
      // that announces one is answered before a byte of it arrives, so that
      // a body sent slowly holds no worker.
      if (length > 0 && !(req.method == "POST" && keyed && std::regex_match(req.path, methodPath()))) {
        return refuse(413, "no request body is taken here");
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    // The page's one-time code for the key: valid once.
    server.Post("/session", [this](const httplib::Request& req, httplib::Response& res) {
      const auto use = codes.Redeem(req.get_header_value("X-Orvane-Code"));
      if (use == OneTimeCodes::Use::Accepted) {
        res.set_content(DumpJson(nlohmann::json{{"token", token}}), "application/json");
        return;
      }
      res.status = 403;
      const char* why = "unknown code";
      if (use == OneTimeCodes::Use::Expired) why = "this address has expired";
      if (use == OneTimeCodes::Use::Reused) {
        why = "this address was opened already";
        say("Web UI: refused an address that was opened already (each opens the page once). If you did not open "
            "it twice, another program may have opened it first: quit the program and start it again.");
      }
      res.set_content(why, "text/plain; charset=utf-8");
    });

    server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    server.Post(R"(/api/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!equalConstantTime(req.get_header_value("X-Orvane-Token"), token)) {
        res.status = 401;
        res.set_content("missing or wrong token", "text/plain; charset=utf-8");
        return;
      }
      auto out = CallBindingWithBody(bindings, req.matches[1].str(), req.body);
      res.status = out.status;
      res.set_content(out.body, out.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string_view path = req.path;
      if (path == "/") path = "/index.html";
      const Asset* a = FindAsset(assets, path.substr(1));
      if (a == nullptr) {
        res.status = 404;
        res.set_content("not found", "text/plain; charset=utf-8");
        return;
      }
      res.set_content(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size(), std::string(a->mime));
    });
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!equalConstantTime(req.get_param_value("token"), token)) {
      res.status = 401;
      res.set_content("missing or wrong token", "text/plain; charset=utf-8");
      return;
    }
    auto client = std::make_shared<EventClient>();
    {
      MutexLock lk(clientsMu);
      if (closing) {
        res.status = 503;
        res.set_content("shutting down", "text/plain; charset=utf-8");
        return;
      }
      if (static_cast<int>(clients.size()) >= limits.maxEventClients) {
        res.status = 503;
        res.set_content("too many event clients", "text/plain; charset=utf-8");
        return;
      }
      // A first comment, so that the client sees the stream open at once;
      // then the kept events, before any live one. The client is not shared
      // yet: its lock is free, and taken only for the analysis.
      MutexLock clk(client->mu);
      client->queue.push_back(std::make_shared<const std::string>(": connected\n\n"));
      for (const auto& e : sticky) {
        client->queue.push_back(e.msg);
        client->bytes += e.msg->size();
      }
      clients.push_back(client);
    }
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](std::size_t, httplib::DataSink& sink) {
          std::deque<std::shared_ptr<const std::string>> batch;
          {
            MutexLock lk(client->mu);
            client->cv.wait(lk, [&]() REQUIRES(client->mu) { return client->closed || !client->queue.empty(); });
            if (client->closed) return false;
            batch.swap(client->queue);
            client->bytes = 0;
          }
          for (const auto& m : batch) {
            if (!sink.write(m->data(), m->size())) {
              removeClient(client);
              return false;
            }
          }
          return true;
        },
        [this, client](bool) { removeClient(client); });
  }
};

WebUIServer::WebUIServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WebUIServer>> WebUIServer::Bind(Assets assets, const Bindings& bindings, int port,
                                                       WebUILimits limits,
                                                       std::function<void(const std::string&)> log) {
  auto impl = std::make_unique<Impl>(assets, bindings, limits, std::move(log));
  auto token = NewToken();
  if (!token) return std::unexpected(token.error());
  impl->token = *token;
  impl->server.set_payload_max_length(kMaxRequestBody);
  impl->routes();

  if (!impl->waker.Ok()) return Fail(ErrorKind::IO, "shell: cannot listen on 127.0.0.1");
  int bound = 0;
  auto listener = sock::ListenLoopback(port, bound);
  if (!listener) return std::unexpected(listener.error());
  impl->listenFd = *listener;
  port = bound;
  impl->port = port;
  for (int i = 0; i < 2; ++i) {
    impl->hosts[i] = std::string(i == 0 ? "127.0.0.1" : "localhost") + ":" + std::to_string(port);
    impl->origins[i] = "http://" + impl->hosts[i];
  }
  return std::unique_ptr<WebUIServer>(new WebUIServer(std::move(impl)));
}

WebUIServer::~WebUIServer() { Stop(); }

void WebUIServer::Start() {
  MutexLock lk(impl_->runMu);
  if (impl_->stopped || impl_->front.joinable()) return;
  const int threads = kRequestThreads + impl_->limits.maxEventClients;
  impl_->workers = std::make_unique<httplib::ThreadPool>(static_cast<std::size_t>(threads));
  impl_->server.Serving(static_cast<socket_t>(impl_->listenFd));
  impl_->front = std::thread([impl = impl_.get()] { impl->frontLoop(); });
}

void WebUIServer::Stop() {
  MutexLock lk(impl_->runMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::vector<std::shared_ptr<EventClient>> clients;
  {
    MutexLock clk(impl_->clientsMu);
    impl_->closing = true;
    clients.swap(impl_->clients);
  }
  impl_->server.Serving(INVALID_SOCKET);
  for (auto& c : clients) c->close();
  if (impl_->front.joinable()) {
    impl_->ending.store(true);
    impl_->waker.Wake();
    impl_->front.join();
  }
  for (auto& p : impl_->pending) sock::Close(p.fd);
  impl_->pending.clear();
  for (auto& d : impl_->draining) sock::Close(d.fd);
  impl_->draining.clear();
  // Requests in flight end (their reads and writes are bounded), then the
  // workers.
  if (impl_->workers) impl_->workers->shutdown();
  {
    MutexLock hk(impl_->handMu);
    for (Socket fd : impl_->answered) sock::Close(fd);
    impl_->answered.clear();
  }
  sock::Close(impl_->listenFd);
  impl_->listenFd = sock::kInvalid;
}

void WebUIServer::Emit(const std::string& event, const nlohmann::json& payload) {
  impl_->broadcast(eventMessage(eventName(event), payload), nullptr);
}

void WebUIServer::EmitSticky(const std::string& event, const nlohmann::json& payload) {
  const std::string name = eventName(event);
  impl_->broadcast(eventMessage(name, payload), &name);
}

void WebUIServer::ClearSticky(const std::string& event) {
  const std::string name = eventName(event);
  MutexLock lk(impl_->clientsMu);
  std::erase_if(impl_->sticky, [&](const StickyEvent& e) { return e.name == name; });
}

int WebUIServer::Port() const { return impl_->port; }
const std::string& WebUIServer::Token() const { return impl_->token; }
std::string WebUIServer::Address() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }
std::string WebUIServer::NewAddress(std::optional<Duration> lifetime) {
  auto code = impl_->codes.Mint(lifetime);
  if (!code) return {};
  return Address() + "#" + *code;
}
void WebUIServer::TrustChildrenOf(std::uint32_t pid) {
  MutexLock lk(impl_->handMu);
  impl_->trustedParents.push_back(pid);
}
void WebUIServer::ForgetChildrenOf(std::uint32_t pid) {
  MutexLock lk(impl_->handMu);
  if (auto it = std::find(impl_->trustedParents.begin(), impl_->trustedParents.end(), pid);
      it != impl_->trustedParents.end()) {
    impl_->trustedParents.erase(it);
  }
}
int WebUIServer::EventClients() const {
  MutexLock lk(impl_->clientsMu);
  return static_cast<int>(impl_->clients.size());
}

}  // namespace orv::shell
