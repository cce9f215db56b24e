// The one HTTP client every web call goes through: libcurl underneath, an
// overall timeout per client, cancellation from a stop token, request
// headers, and the status, response headers and body of the reply. TLS
// peer and host verification are always on, and a redirect never leads
// from https to plain http. Only GET and HEAD follow
// redirects: a POST is never turned into another request, so its caller
// sees the 3xx status and counts it as the failure it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::net {

// The error text of a request abandoned because its stop token fired. Other
// stoppable web work (the proof-of-work solver) fails with the same text.
inline constexpr std::string_view kCancelledError = "http: request cancelled";

struct HttpHeader {
  std::string name;
  std::string value;
};

// The reply body a request keeps when it names no limit of its own and its
// method is not GET or HEAD: posts are answered with short documents.
inline constexpr std::size_t kDefaultPostReplyLimit = 64 * 1024;
// How much of an unwanted reply body is read (and dropped) before the
// transfer is ended; the status and headers are in by then.
inline constexpr std::size_t kDiscardReadLimit = 64 * 1024;

// What the caller does with the reply body.
enum class ReplyBody : std::uint8_t {
  Keep,     // buffered in HttpResponse::body, within maxBodyBytes
  // Not used: nothing is buffered, no compressed reply is asked for, and
  // the transfer ends after kDiscardReadLimit bytes of body.
  Discard,
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Replies whose body grows past this (after decompression) are abandoned
  // with an error. 0: no limit for GET and HEAD, kDefaultPostReplyLimit for
  // any other method.
  std::size_t maxBodyBytes = 0;
  ReplyBody reply = ReplyBody::Keep;
};

struct HttpResponse {
  long status = 0;
  // Header names in lower case; a repeated header keeps the last value.
  std::map<std::string, std::string> headers;
  std::string body;

  bool Ok() const { return status >= 200 && status < 300; }
  // The value of a header (name matched case-insensitively), or empty.
  std::string Header(const std::string& name) const;
};

class HttpClient {
 public:
  // trustedCertificates: a PEM file whose certificates are trusted instead
  // of the system's (a test's own service); empty: the system's.
  explicit HttpClient(std::chrono::milliseconds timeout, std::string trustedCertificates = {});

  // Performs the request. Transport failures (connection refused, timeout,
  // TLS failure, cancellation, body over the limit) are errors; any HTTP
  // status, 3xx, 4xx and 5xx included, is a response.
  Result<HttpResponse> Do(const HttpRequest& req, std::stop_token stop = {}) const;

  Result<HttpResponse> Get(const std::string& url, std::vector<HttpHeader> headers = {},
                           std::stop_token stop = {}) const;
  Result<HttpResponse> Post(const std::string& url, std::string body, std::vector<HttpHeader> headers = {},
                            std::stop_token stop = {}) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::string trustedCertificates_;
};

// URL query escaping as in form bodies and query strings: letters, digits and
// "-_.~" stay, a space becomes "+", every other byte becomes %XX (upper case).
std::string QueryEscape(std::string_view s);

// The standard URL-encoded form of the fields, in ascending order of their
// names ("a=1&b=x+y").
std::string EncodeForm(const std::map<std::string, std::string>& fields);

}  // namespace orv::net
