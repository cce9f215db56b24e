// The HTTP client on Windows: WinHTTP, keeping the rules of the Linux client.
// WinHTTP has no overall timeout, and its blocking calls take no stop token
// (closing the handle from another thread does not end them everywhere:
// Wine's do not return). So the transfer runs on a thread of its own and the
// caller waits for it, the deadline or a stop, whichever comes first; a
// transfer left behind ends by WinHTTP's own timeouts (each the client's
// timeout) and drops its result.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.h"
#include "common/thread_annotations.h"
#include "common/utf16_win.h"
#include "net/http_client.h"

namespace orv::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle = nullptr) : h(handle) {}
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// What the caller and the transfer's thread share. The caller may leave
// before the transfer ends; the transfer then sees `abandoned` and stops.
struct Job {
  std::mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  std::optional<Result<HttpResponse>> result GUARDED_BY(mu);
  std::atomic<bool> abandoned{false};
};

// The reply's headers: the last reply's raw block, one "Name: value" a line.
std::map<std::string, std::string> readHeaders(HINTERNET request) {
  std::map<std::string, std::string> out;
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return out;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return out;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = win::Narrow(raw);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    if (line.starts_with("HTTP/")) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[lower(TrimSpace(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return out;
}

// One whole transfer, on the transfer's thread.
Result<HttpResponse> transfer(const HttpRequest& req, std::chrono::milliseconds timeout, const Job& job) {
  const std::string where = "http: " + req.method + " " + req.url + ": ";
  auto systemError = [&](DWORD err) { return Fail(ErrorKind::Remote, where + win::ErrorText(err)); };

  std::wstring url = win::Widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return Fail(ErrorKind::Remote, where + "not an http(s) address");
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail(ErrorKind::Remote, where + "not an http(s) address");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // No agent of its own: the callers that must send a User-Agent name it.
  InternetHandle session(::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.h == nullptr) return systemError(::GetLastError());
  const int ms = static_cast<int>(std::min<long long>(timeout.count(), 0x7fffffff));
  ::WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  InternetHandle connection(::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (connection.h == nullptr) return systemError(::GetLastError());

  const bool readOnly = req.method == "GET" || req.method == "HEAD";
  const bool discard = req.reply == ReplyBody::Discard;
  const std::size_t maxBody = req.maxBodyBytes != 0 || readOnly ? req.maxBodyBytes : kDefaultPostReplyLimit;
  InternetHandle request(::WinHttpOpenRequest(connection.h, win::Widen(req.method).c_str(), path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (request.h == nullptr) return systemError(::GetLastError());

  // WinHTTP would repeat a POST answered with 301, 302 or 303 as a GET: only
  // GET and HEAD follow redirects, at most 10.
  if (readOnly) {
    DWORD maxRedirects = 10;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
  } else {
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
  }
  // Compressed replies are inflated on the way in: asked for only where the
  // body is kept, within its limit (systems without it get plain replies).
  if (!discard) {
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  }
  for (const auto& h : req.headers) {
    const std::wstring line = win::Widen(h.name + ": " + h.value);
    ::WinHttpAddRequestHeaders(request.h, line.c_str(), static_cast<DWORD>(line.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  }

  auto transportError = [&](DWORD err) -> Result<HttpResponse> {
    if (err == ERROR_WINHTTP_TIMEOUT) {
      return Fail(ErrorKind::Remote, where + "timed out after " + std::to_string(timeout.count()) + " ms");
    }
    return systemError(err);
  };

  const bool sendsBody = !readOnly && (req.method == "POST" || !req.body.empty());
  const DWORD bodyLen = sendsBody ? static_cast<DWORD>(req.body.size()) : 0;
  if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            bodyLen != 0 ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA, bodyLen,
                            bodyLen, 0) ||
      !::WinHttpReceiveResponse(request.h, nullptr)) {
    return transportError(::GetLastError());
  }

  HttpResponse resp;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return transportError(::GetLastError());
  }
  resp.status = static_cast<long>(status);
  resp.headers = readHeaders(request.h);

  if (req.method != "HEAD") {
    std::size_t discarded = 0;
    char buf[16384];
    for (;;) {
      DWORD n = 0;
      if (job.abandoned.load(std::memory_order_relaxed)) return Fail(ErrorKind::Cancelled, std::string(kCancelledError));
      if (!::WinHttpReadData(request.h, buf, sizeof buf, &n)) return transportError(::GetLastError());
      if (n == 0) break;
      if (discard) {
        discarded += n;
        if (discarded > kDiscardReadLimit) break;  // the status is already known
        continue;
      }
      if (maxBody != 0 && resp.body.size() + n > maxBody) {
        return Fail(ErrorKind::Remote, where + "reply body exceeds " + std::to_string(maxBody) + " bytes");
      }
      resp.body.append(buf, n);
    }
  }
  return resp;
}

}  // namespace

// WinHTTP trusts the system's certificate store only; a test's own
// certificate file is not used here. Its default redirect policy already
// refuses to go from https to http.
HttpClient::HttpClient(std::chrono::milliseconds timeout, std::string trustedCertificates)
    : timeout_(timeout), trustedCertificates_(std::move(trustedCertificates)) {}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, std::stop_token stop) const {
  if (stop.stop_requested()) return Fail(ErrorKind::Cancelled, std::string(kCancelledError));
  auto job = std::make_shared<Job>();
  std::thread([job, req, timeout = timeout_] {
    auto result = transfer(req, timeout, *job);
    std::lock_guard lock(job->mu);
    job->result = std::move(result);
    job->done = true;
    job->cv.notify_all();
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::stop_callback wake(stop, [&job] {  // registered before the lock is taken: it may run at once
    std::lock_guard inner(job->mu);
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  while (!job->done && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    job->cv.wait_until(lock, deadline);
  }
  if (job->done) return std::move(*job->result);
  job->abandoned.store(true, std::memory_order_relaxed);
  if (stop.stop_requested()) return Fail(ErrorKind::Cancelled, std::string(kCancelledError));
  return Fail(ErrorKind::Remote,
              "http: " + req.method + " " + req.url + ": timed out after " + std::to_string(timeout_.count()) + " ms");
}

}  // namespace orv::net
