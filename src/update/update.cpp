/*
 * Fetches and decodes the web service's version reply. Checker::Check sends a GET for the
 * program's own version and passes a 200 body to DecodeReply. When the decoded reply has no
 * "current", Check fills that field with the program's version. DecodeReply reads each known key
 * through Reader: absent or null keys keep their defaults, and only the first mistyped key is
 * reported. to_json writes the same key names back out, and DownloadAddress resolves the reply's
 * download URL against the service base.
 */
#include "update/update.h"

#include <nlohmann/json.hpp>

namespace orv::update {
namespace {

using json = nlohmann::json;

// Reads the keys of one reply, noting the first of the wrong type.
class Reader {
 public:
  // Holds a reference, so the json object must outlive the Reader; in DecodeReply both are locals
  // of the same call.
  explicit Reader(const json& obj) : obj_(obj) {}

  void Str(const char* key, std::string& out) {
    const json* v = find(key);
    if (!v) return;
    // A mistyped key leaves out unchanged and reading goes on, but the call that hit it is the one
    // whose message is kept if it is the first.
    if (!v->is_string()) return bad(key, "a string", *v);
    out = v->get<std::string>();
  }
  void Bool(const char* key, bool& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return bad(key, "a boolean", *v);
    out = v->get<bool>();
  }
  const std::string& problem() const { return problem_; }

 private:
  const json* find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void bad(const char* key, const char* want, const json& got) {
    // Only the first problem is kept; for example {"available":"yes"} gives "\"available\" must be
    // a boolean (got string)".
    if (problem_.empty()) problem_ = std::string("\"") + key + "\" must be " + want + " (got " + got.type_name() + ")";
  }

  const json& obj_;
  std::string problem_;
};

}  // namespace

void to_json(json& j, const Result& r) {
  j = json::object();
  j["latest"] = r.Latest;
  j["minSupported"] = r.MinSupported;
  j["downloadUrl"] = r.DownloadURL;
  j["available"] = r.Available;
  j["notes"] = r.Notes;
  j["current"] = r.Current;
  j["upToDate"] = r.UpToDate;
  j["updateRequired"] = r.UpdateRequired;
}

orv::Result<Result> DecodeReply(std::string_view body) {
  // Parsing with exceptions off returns a discarded value instead of throwing on malformed text.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(ErrorKind::Remote, "update: reply is not valid JSON");
  Result r;
  // A body of JSON null decodes to an all-default Result, whose ShouldNotify is false.
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(ErrorKind::Remote, std::string("update: reply must be a JSON object (got ") + j.type_name() + ")");
  Reader rd(j);
  rd.Str("latest", r.Latest);
  rd.Str("minSupported", r.MinSupported);
  rd.Str("downloadUrl", r.DownloadURL);
  rd.Bool("available", r.Available);
  rd.Str("notes", r.Notes);
  rd.Str("current", r.Current);
  rd.Bool("upToDate", r.UpToDate);
  rd.Bool("updateRequired", r.UpdateRequired);
  // All keys are still read after a problem, but the whole Result is dropped if any key was
  // mistyped.
  if (!rd.problem().empty()) return Fail(ErrorKind::Remote, "update: " + rd.problem());
  return r;
}

Checker::Checker(std::string_view baseURL, std::string version, std::chrono::milliseconds timeout)
    : baseURL_(net::webservice::StripTrailingSlash(baseURL)), version_(std::move(version)), client_(timeout) {}

orv::Result<Result> Checker::Check(std::stop_token stop) const {
  net::HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + std::string(net::webservice::kPathClientVersionQuery) + net::QueryEscape(version_);
  req.headers.push_back({"Cache-Control", "no-store"});
  req.maxBodyBytes = kMaxReplyBytes;
  auto res = client_.Do(req, stop);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    // Any status but 200 fails, including other 2xx codes; only 404 is reported as NotFound.
    return Fail(res->status == 404 ? ErrorKind::NotFound : ErrorKind::Remote, "status " + std::to_string(res->status));
  }
  auto r = DecodeReply(res->body);
  if (!r) return r;
  // Filled only after a successful decode, so a failed decode is returned untouched.
  if (r->Current.empty()) r->Current = version_;
  return r;
}

std::string DownloadAddress(std::string_view downloadURL, std::string_view authBaseURL) {
  if (downloadURL.empty()) return std::string(authBaseURL);
  // Only web addresses are opened as given; anything else (a path, or a text
  // with another scheme) is taken as a path on the service.
  if (downloadURL.starts_with("http://") || downloadURL.starts_with("https://")) return std::string(downloadURL);
  std::string_view path = downloadURL;
  while (path.starts_with('/')) path.remove_prefix(1);
  return net::webservice::StripTrailingSlash(authBaseURL) + "/" + std::string(path);
}

}  // namespace orv::update
