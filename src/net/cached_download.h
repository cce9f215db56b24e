// A reference document (the item or the achievement catalog) downloaded once
// per run with a conditional GET and cached in a file, so that the last good
// copy serves whenever the download fails or the server answers "not
// modified". The cache's validators (ETag, a line feed, Last-Modified) live in
// a side file: the cache path with ".meta" appended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orv::net {

class CachedDownload {
 public:
  // Takes a document in; true when it held at least one entry. Called at most
  // twice per Fetch (the download, then the cache), never concurrently.
  using Accept = std::function<bool(std::string_view text)>;

  enum class Outcome {
    Disabled,    // no URL: nothing fetched, the cache not read either
    Downloaded,  // the download was accepted (and cached when possible)
    FromCache,   // the download failed or was not modified; the cache was accepted
    Nothing,     // neither the download nor the cache was accepted
    Cancelled,   // the stop token fired: nothing taken in, the cache not read
  };

  // Both strings are used as given. An empty url disables Fetch; an empty
  // cachePath disables the cache and its side file. A reply body over
  // maxBodyBytes counts as a failed download (0: no limit).
  CachedDownload(std::string url, std::string cachePath, std::chrono::milliseconds timeout,
                 std::size_t maxBodyBytes);

  // GETs the URL, with "If-None-Match" and "If-Modified-Since" from the side
  // file when it holds them. A 200 reply whose body accept() takes is written
  // to the cache with the reply's validators; any other outcome (transport
  // failure, timeout, 304 or another status, a body over the limit or one
  // that accept() refuses) offers the cache file to accept() instead and
  // rewrites nothing. Blocks for up to the timeout; reports nothing.
  Outcome Fetch(const Accept& accept, std::stop_token stop = {}) const;

 private:
  void writeCache(std::string_view body, const std::string& etag, const std::string& lastModified) const;

  const std::string url_;
  const std::string cachePath_;
  const std::chrono::milliseconds timeout_;
  const std::size_t maxBodyBytes_;
};

}  // namespace orv::net
