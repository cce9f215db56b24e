// A catalog document served on 127.0.0.1 for the download tests: one GET
// path with a configurable reply, answering 304 to a request whose
// If-None-Match or If-Modified-Since matches the configured validators, and
// recording the conditional headers of every request.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::testing {

class CatalogServer {
 public:
  struct Seen {
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> ifModifiedSince;
  };

  explicit CatalogServer(std::string path = "/items.txt") : path_(std::move(path)) {
    srv_.Get(path_, [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen;
      if (req.has_header("If-None-Match")) seen.ifNoneMatch = req.get_header_value("If-None-Match");
      if (req.has_header("If-Modified-Since")) seen.ifModifiedSince = req.get_header_value("If-Modified-Since");
      std::unique_lock lock(mu_);
      requests_.push_back(seen);
      released_.wait(lock, [this] { return !hold_; });
      const bool etagHit = !etag_.empty() && seen.ifNoneMatch == etag_;
      const bool dateHit = !lastModified_.empty() && seen.ifModifiedSince == lastModified_;
      if (etagHit || dateHit) {
        res.status = 304;
        return;
      }
      res.status = status_;
      if (!etag_.empty()) res.set_header("ETag", etag_);
      if (!lastModified_.empty()) res.set_header("Last-Modified", lastModified_);
      res.set_content(body_, "application/octet-stream");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~CatalogServer() {
    Release();
    srv_.stop();
    thread_.join();
  }
  CatalogServer(const CatalogServer&) = delete;
  CatalogServer& operator=(const CatalogServer&) = delete;

  void Reply(int status, std::string body, std::string etag = "", std::string lastModified = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    etag_ = std::move(etag);
    lastModified_ = std::move(lastModified);
  }
  // While held, requests are answered only once Release() is called.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }

  // A URL on which nothing listens.
  static std::string DeadURL(const std::string& path = "/items.txt") {
    CatalogServer gone(path);
    return gone.URL();
  }

 private:
  const std::string path_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;               // guarded by mu_
  std::string body_;               // guarded by mu_
  std::string etag_;               // guarded by mu_
  std::string lastModified_;       // guarded by mu_
  std::vector<Seen> requests_;     // guarded by mu_
  bool hold_ = false;              // guarded by mu_
  std::condition_variable released_;
};

}  // namespace orv::testing
