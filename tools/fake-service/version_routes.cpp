// The fake web service's /client/version: a configurable reply and status,
// every request recorded with its query value and headers.
#include "common/thread_annotations.h"
#include "fake_service.h"

namespace orv::fake {

using json = nlohmann::json;

// A null reply makes /client/version answer with the built-in default again; status is used as
// given.
void FakeService::SetVersionReply(json reply, int status) {
  MutexLock lk(mu_);
  opts_.versionReply = std::move(reply);
  opts_.versionStatus = status;
}

json FakeService::VersionChecks() const {
  MutexLock lk(mu_);
  return versionChecks_;
}

void FakeService::addVersionRoutes() {
  srv_.Get("/client/version", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string current = req.get_param_value("current");
    json headers = json::object();
    // Every request header is kept, unlike the /user records, which keep three.
    for (const auto& [name, value] : req.headers) headers[name] = value;
    json reply;
    int status = 200;
    {
      MutexLock lk(mu_);
      versionChecks_.push_back({{"current", current}, {"headers", std::move(headers)}});
      // Reply and status are copied together under mu_, so a concurrent /debug/version change
      // never mixes into one answer.
      reply = opts_.versionReply;
      status = opts_.versionStatus;
    }
    // The default echoes the caller's version as latest and minimum, so any client counts as up to
    // date. With no "current" parameter, these fields are empty strings.
    if (reply.is_null()) {
      reply = {{"latest", current},   {"minSupported", current}, {"downloadUrl", "/download"},
               {"available", false},  {"notes", ""},             {"current", current},
               {"upToDate", true},    {"updateRequired", false}};
    }
    res.status = status;
    res.set_content(reply.dump(), "application/json");
  });
  srv_.Post("/debug/version", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || (body.contains("status") && !body["status"].is_number_integer())) {
      res.status = 400;
      res.set_content(R"({"error":"want {\"reply\": ..., \"status\": n}"})", "application/json");
      return;
    }
    // A missing "reply" stores null. For example, {"status": 503} alone restores the default body
    // and makes every check answer 503.
    SetVersionReply(body.value("reply", json()), body.value("status", 200));
    res.set_content(R"({"ok":true})", "application/json");
  });
}

}  // namespace orv::fake
