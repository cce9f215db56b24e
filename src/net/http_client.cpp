/*
 * Holds the platform-independent parts of the HTTP client: a header lookup on replies, GET and
 * POST shortcuts that build an HttpRequest and pass it to Do, and the URL-encoding helpers for
 * query strings and form bodies.
 */
#include "net/http_client.h"

#include <algorithm>
#include <cctype>

namespace orv::net {

std::string HttpResponse::Header(const std::string& name) const {
  std::string key(name);
  // Stored header names are lower case, so lowering the asked name is enough to match;
  // Header("ETag") looks up "etag".
  std::ranges::transform(key, key.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

Result<HttpResponse> HttpClient::Get(const std::string& url, std::vector<HttpHeader> headers,
                                     std::stop_token stop) const {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = std::move(headers);
  return Do(req, std::move(stop));
}

Result<HttpResponse> HttpClient::Post(const std::string& url, std::string body, std::vector<HttpHeader> headers,
                                      std::stop_token stop) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  return Do(req, std::move(stop));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // This is the worst case, three output bytes per input byte when every byte becomes %XX.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one: byte 0x2F gives "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The separator goes only between pairs, so an empty map gives an empty string. The map's own
    // ordering gives the ascending order of names.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace orv::net
