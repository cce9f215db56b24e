#include "platform/webui.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <atomic>
#include <thread>
#include <vector>

#include <httplib.h>

namespace orv::platform {
namespace {

constexpr std::size_t kMaxRequestBody = 1024 * 1024;
// Loopback peers read at once; one that cannot take a write for this long
// is gone.
constexpr int kWriteTimeoutSeconds = 2;
// Threads for ordinary requests, beside one per open event stream.
constexpr int kRequestThreads = 8;

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One connected event client. Its stream's thread waits on cv and writes
// what Emit queued.
struct EventClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const std::string>> queue;  // guarded by mu
  std::size_t bytes = 0;                                  // guarded by mu
  bool closed = false;                                    // guarded by mu

  void close() {
    {
      std::lock_guard lk(mu);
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
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrorKind::IO, "shell: no random numbers for the token");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  return token;
}

struct WebUIServer::Impl {
  Impl(Assets a, const Bindings& b, WebUILimits l) : assets(a), bindings(b), limits(l) {}

  httplib::Server server;
  Assets assets;
  const Bindings& bindings;
  WebUILimits limits;
  int port = 0;
  std::string token;
  std::string hosts[2];    // "127.0.0.1:<port>", "localhost:<port>"
  std::string origins[2];  // the same with "http://"

  mutable std::mutex clientsMu;
  std::vector<std::shared_ptr<EventClient>> clients;  // guarded by clientsMu
  // Kept events, least recently emitted first; each joining client gets
  // them under the same lock that Emit holds, so none is lost or doubled.
  std::vector<StickyEvent> sticky;  // guarded by clientsMu

  std::mutex runMu;
  bool stopped = false;  // guarded by runMu
  std::thread listener;  // guarded by runMu
  std::atomic<bool> listenerDone{false};  // set when the accept loop has returned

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
      std::lock_guard lk(clientsMu);
      if (keep != nullptr) {
        std::erase_if(sticky, [&](const StickyEvent& e) { return e.name == *keep; });
        sticky.push_back({*keep, msg});
      }
      for (auto& c : clients) {
        bool fits;
        {
          std::lock_guard clk(c->mu);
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
    std::lock_guard lk(clientsMu);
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
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (sameSite(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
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
      std::lock_guard lk(clientsMu);
      if (static_cast<int>(clients.size()) >= limits.maxEventClients) {
        res.status = 503;
        res.set_content("too many event clients", "text/plain; charset=utf-8");
        return;
      }
      // A first comment, so that the client sees the stream open at once;
      // then the kept events, before any live one. The client is not shared
      // yet: its lock is not needed.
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
            std::unique_lock lk(client->mu);
            client->cv.wait(lk, [&] { return client->closed || !client->queue.empty(); });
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
                                                       WebUILimits limits) {
  auto impl = std::make_unique<Impl>(assets, bindings, limits);
  auto token = NewToken();
  if (!token) return std::unexpected(token.error());
  impl->token = *token;
  int threads = kRequestThreads + limits.maxEventClients;
  impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  impl->server.set_payload_max_length(kMaxRequestBody);
  impl->server.set_write_timeout(kWriteTimeoutSeconds, 0);
  // One request per connection: an idle kept-alive connection costs a
  // thread that polls every few milliseconds, and loopback connects are
  // cheap.
  impl->server.set_keep_alive_max_count(1);
  impl->routes();
  if (port == 0) {
    port = impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return Fail(ErrorKind::IO, "shell: cannot listen on 127.0.0.1");
  } else if (!impl->server.bind_to_port("127.0.0.1", port)) {
    return Fail(ErrorKind::IO, "shell: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  impl->port = port;
  for (int i = 0; i < 2; ++i) {
    impl->hosts[i] = std::string(i == 0 ? "127.0.0.1" : "localhost") + ":" + std::to_string(port);
    impl->origins[i] = "http://" + impl->hosts[i];
  }
  return std::unique_ptr<WebUIServer>(new WebUIServer(std::move(impl)));
}

WebUIServer::~WebUIServer() { Stop(); }

void WebUIServer::Start() {
  std::lock_guard lk(impl_->runMu);
  if (impl_->stopped || impl_->listener.joinable()) return;
  impl_->listener = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listenerDone.store(true);
  });
  // httplib's stop() does nothing until the accept loop runs; wait for the
  // loop, so that a Stop right after Start (a signal during start-up) cannot
  // leave it running for ever.
  while (!impl_->server.is_running() && !impl_->listenerDone.load()) std::this_thread::yield();
}

void WebUIServer::Stop() {
  std::lock_guard lk(impl_->runMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::vector<std::shared_ptr<EventClient>> clients;
  {
    std::lock_guard clk(impl_->clientsMu);
    clients.swap(impl_->clients);
  }
  for (auto& c : clients) c->close();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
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
  std::lock_guard lk(impl_->clientsMu);
  std::erase_if(impl_->sticky, [&](const StickyEvent& e) { return e.name == name; });
}

int WebUIServer::Port() const { return impl_->port; }
const std::string& WebUIServer::Token() const { return impl_->token; }
std::string WebUIServer::Address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#" + impl_->token;
}
int WebUIServer::EventClients() const {
  std::lock_guard lk(impl_->clientsMu);
  return static_cast<int>(impl_->clients.size());
}

}  // namespace orv::platform
