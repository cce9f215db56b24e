// The update check: asks the web service whether a newer version exists or
// whether this one is no longer supported, and works out which address the
// download button opens. The schedule (shortly after start, then daily) and
// the notice belong to the application.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "net/http_client.h"
#include "net/webservice.h"

namespace orv::update {

// A reply body larger than this is not a version reply (it is abandoned).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

// The service's reply.
struct Result {
  std::string Latest;        // "latest": the newest version
  std::string MinSupported;  // "minSupported": carried, not consulted
  std::string DownloadURL;   // "downloadUrl": absolute, or a path on the service
  bool Available = false;    // "available": a newer version exists
  std::string Notes;         // "notes": release notes for the notice
  std::string Current;       // "current": the version compared (ours when the reply has none)
  bool UpToDate = false;     // "upToDate"
  bool UpdateRequired = false;  // "updateRequired": this version is no longer supported

  // Whether the user should be told: a required update, or an available one
  // while not up to date.
  bool ShouldNotify() const { return UpdateRequired || (Available && !UpToDate); }

  bool operator==(const Result&) const = default;
};
void to_json(nlohmann::json& j, const Result& r);

// Decodes a reply body. Absent keys and nulls stay empty; a key of the wrong
// type, or a body that is not a JSON object, is an error.
orv::Result<Result> DecodeReply(std::string_view body);

class Checker {
 public:
  // baseURL loses trailing "/"; version is the program's own.
  Checker(std::string_view baseURL, std::string version,
          std::chrono::milliseconds timeout = net::webservice::kVersionCheckTimeout);

  // GET <base>/client/version?current=<version> with "Cache-Control: no-store".
  // 200: the decoded reply, Current filled with our version when empty; any
  // other status: "status <code>"; transport errors as they are. A stop
  // request abandons the request.
  orv::Result<Result> Check(std::stop_token stop = {}) const;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Version() const { return version_; }

 private:
  const std::string baseURL_;
  const std::string version_;
  const net::HttpClient client_;
};

// The address the download button opens: the reply's download URL when it is
// an http(s) address; a path on the service (authBaseURL less trailing "/",
// one "/", the path less leading "/") otherwise; authBaseURL itself when the
// reply gave none.
std::string DownloadAddress(std::string_view downloadURL, std::string_view authBaseURL);

}  // namespace orv::update
