// The HTTP client on Linux: libcurl.
#include <strings.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "net/http_client.h"

namespace orv::net {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// What one transfer collects; touched only by the thread running Do.
struct Transfer {
  HttpResponse resp;
  std::size_t maxBody = 0;
  bool overLimit = false;
  bool discard = false;
  std::size_t discarded = 0;  // body bytes read and dropped
  bool discardDone = false;   // the transfer was ended on purpose
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->discard) {
    t->discarded += len;
    if (t->discarded <= kDiscardReadLimit) return len;
    t->discardDone = true;
    return 0;  // ends the transfer; the status is already known
  }
  if (t->maxBody != 0 && t->resp.body.size() + len > t->maxBody) {
    t->overLimit = true;
    return 0;  // makes libcurl fail the transfer with a write error
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new reply (after a redirect or a 100 Continue)
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers[lower(TrimSpace(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::string trustedCertificates)
    : timeout_(timeout), trustedCertificates_(std::move(trustedCertificates)) {
  globalInit();
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, std::stop_token stop) const {
  const std::string where = "http: " + req.method + " " + req.url + ": ";
  if (stop.stop_requested()) return Fail(ErrorKind::Cancelled, std::string(kCancelledError));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(ErrorKind::Remote, where + "cannot create a transfer");

  curl_slist* raw = nullptr;
  for (const auto& h : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    raw = curl_slist_append(raw, line.c_str());
  }
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip for POST bodies
  std::unique_ptr<curl_slist, SlistDeleter> headerList(raw);

  const bool readOnly = req.method == "GET" || req.method == "HEAD";
  Transfer t;
  t.maxBody = req.maxBodyBytes != 0 || readOnly ? req.maxBodyBytes : kDefaultPostReplyLimit;
  t.discard = req.reply == ReplyBody::Discard;
  t.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trustedCertificates_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, trustedCertificates_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // What came over https is never fetched again in the clear: a redirect
  // from https stays on https.
  const bool secure = req.url.size() >= 8 && strncasecmp(req.url.c_str(), "https://", 8) == 0;
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // libcurl would repeat a POST answered with 301, 302 or 303 as a GET
  // without its body, and report that GET's status as the post's.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, readOnly ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Compressed replies are inflated on the way in, so a small reply can grow
  // large: asked for only where the body is kept, within its limit.
  if (!t.discard) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  // The multi interface lets a stop request wake the wait at once; the
  // progress callback catches it during an active transfer.
  curl_multi_add_handle(multi.get(), e);
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Fail(ErrorKind::Remote, where + curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Fail(ErrorKind::Remote, where + curl_multi_strerror(mc));
      }
    }
    if (!cancelled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(m, e);
  }

  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) {
    return Fail(ErrorKind::Cancelled, std::string(kCancelledError));
  }
  if (result == CURLE_WRITE_ERROR && t.overLimit) {
    return Fail(ErrorKind::Remote, where + "reply body exceeds " + std::to_string(t.maxBody) + " bytes");
  }
  if (result == CURLE_WRITE_ERROR && t.discardDone) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return Fail(ErrorKind::Remote, where + "timed out after " + std::to_string(timeout_.count()) + " ms");
  }
  if (result == CURLE_UNSUPPORTED_PROTOCOL && secure) {
    return Fail(ErrorKind::Remote, where + "refused a redirect from https to http");
  }
  if (result != CURLE_OK) {
    std::string cause = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Fail(ErrorKind::Remote, where + cause);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = status;
  return std::move(t.resp);
}

}  // namespace orv::net
