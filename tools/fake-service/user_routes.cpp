// The fake web service's /user/* (activity sessions and account data). Every
// route wants a current access token ("Authorization: Bearer ..."), answers
// 401 without one, 400 for a body of the wrong shape, and records what it
// accepted for GET /debug/received, with the user it was for.
#include "common/thread_annotations.h"
#include "fake_service.h"

namespace orv::fake {
namespace {

using json = nlohmann::json;

// Every JSON reply of these routes goes through here, serialized compactly with the JSON content
// type.
void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// True only when key exists and holds an integer; a float such as 3.0 or a numeric string fails.
bool isInteger(const json& j, const char* key) { return j.contains(key) && j[key].is_number_integer(); }

// The shape each data route accepts; empty when the body is fine.
std::string shapeError(const std::string& topic, const json& body) {
  // Topics not named below (gathering, loot, party) need only an object. For trades and mails each
  // list element must be an object with an "id"; an empty list passes.
  if (!body.is_object()) return "body is not a JSON object";
  if (topic == "trades" || topic == "mails") {
    if (!body.contains(topic) || !body[topic].is_array()) return "missing list " + topic;
    for (const auto& r : body[topic]) {
      if (!r.is_object() || !r.contains("id")) return "record without id";
    }
  } else if (topic == "dungeon") {
    if (!isInteger(body, "fame") || !isInteger(body, "silver")) return "missing fame or silver";
    if (!body.contains("at") || !body["at"].is_string()) return "missing at";
  } else if (topic == "specs") {
    if (!body.contains("specs") || !body["specs"].is_array()) return "missing list specs";
    if (!body.contains("playerName") || !body["playerName"].is_string()) return "missing playerName";
  }
  return {};
}

}  // namespace

// An id of 0 makes /user/session/start answer {"ok": false, "sessionId": 0} without storing a
// session. Any other value is handed out and then incremented once per start.
void FakeService::SetNextSessionId(std::int64_t id) {
  MutexLock lk(mu_);
  nextSessionId_ = id;
}

// 0 turns the note off. Any other n adds a string of n 'n' characters to every accepted reply.
void FakeService::SetLongReplies(std::size_t characters) {
  MutexLock lk(mu_);
  longReplies_ = characters;
}

// The copy is taken under mu_, so callers get a snapshot that later requests do not change.
json FakeService::UserSessions() const {
  MutexLock lk(mu_);
  json out = json::array();
  for (const auto& [id, s] : userSessions_) out.push_back(s);
  return out;
}

void FakeService::addUserRoutes() {
  {
    MutexLock lk(mu_);
    // The counter is reset each time routes are set up, so a SetNextSessionId made before this
    // call is overwritten.
    nextSessionId_ = opts_.firstSessionId;
  }

  // The reply to accepted data: {"ok": true}, with a long note when asked for.
  auto accepted = [this](httplib::Response& res) {
    json reply = {{"ok", true}};
    MutexLock lk(mu_);
    // longReplies_ is read under mu_, and the lock stays held while the reply is written.
    if (longReplies_ > 0) reply["note"] = std::string(longReplies_, 'n');
    answer(res, 200, reply);
  };

  // Checks the token and the JSON body; on failure answers and records the
  // refusal and returns false.
  auto admit = [this](const httplib::Request& req, httplib::Response& res, std::string& user, json& body) {
    // An empty user means no valid bearer token. That gives 401 before the body is looked at, and
    // the body is then not parsed.
    user = BearerUser(req);
    std::string reason;
    int status = 400;
    if (user.empty()) {
      reason = "unauthorized";
      status = 401;
    } else {
      // Parsing runs without exceptions, so bad JSON yields a discarded value instead of throwing.
      // A valid non-object such as [] passes here, so each route checks the shape itself.
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded()) reason = "body is not JSON";
    }
    if (reason.empty()) return true;
    {
      MutexLock lk(mu_);
      rejected_.push_back({{"method", req.method}, {"path", req.path}, {"reason", reason}});
    }
    answer(res, status, {{"error", reason}});
    return false;
  };
  auto refuse = [this](const httplib::Request& req, httplib::Response& res, int status, const std::string& reason) {
    {
      MutexLock lk(mu_);
      rejected_.push_back({{"method", req.method}, {"path", req.path}, {"reason", reason}});
    }
    answer(res, status, {{"error", reason}});
  };
  // Only three headers are kept. The body is stored both raw and parsed, and "pow" is false in
  // every /user record.
  auto record = [this](const httplib::Request& req, const std::string& topic, const std::string& user, json body) {
    json headers = json::object();
    for (const char* name : {"Authorization", "User-Agent", "Content-Type"}) {
      if (req.has_header(name)) headers[name] = req.get_header_value(name);
    }
    Record({{"method", req.method},
            {"path", req.path},
            {"topic", topic},
            {"pow", false},
            {"user", user},
            {"headers", std::move(headers)},
            {"rawBody", req.body},
            {"body", std::move(body)}});
  };

  srv_.Post("/user/session/start", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::string user;
    json body;
    if (!admit(req, res, user, body)) return;
    if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string() || !isInteger(body, "serverId")) {
      return refuse(req, res, 400, "missing kind or serverId");
    }
    std::int64_t id = 0;
    {
      MutexLock lk(mu_);
      id = nextSessionId_;
      // With id 0 nothing is stored, but the request is still recorded and answered 200 with ok
      // false.
      if (id != 0) {
        ++nextSessionId_;
        userSessions_[id] = {{"id", id},
                             {"user", user},
                             {"kind", body["kind"]},
                             {"serverId", body["serverId"]},
                             {"playerName", body.value("playerName", "")},
                             {"open", true},
                             {"heartbeats", 0}};
      }
    }
    record(req, "session/start", user, body);
    answer(res, 200, {{"ok", id != 0}, {"sessionId", id}});
  });

  // End and heartbeat name one session of the caller's.
  auto onSession = [=, this](const std::string& topic, bool end) {
    // The inner handler copies topic and end, so the two routes keep their own values after
    // onSession returns.
    return [=, this](const httplib::Request& req, httplib::Response& res) {
      std::string user;
      json body;
      if (!admit(req, res, user, body)) return;
      if (!body.is_object() || !isInteger(body, "sessionId")) return refuse(req, res, 400, "missing sessionId");
      const auto id = body["sessionId"].get<std::int64_t>();
      {
        MutexLock lk(mu_);
        const auto it = userSessions_.find(id);
        // An unknown id, another user's session and an already closed session all get the same
        // 404. Ending a session twice fails the second time, and so does a heartbeat after the
        // end.
        if (it == userSessions_.end() || it->second["user"] != user || !it->second["open"].get<bool>()) {
          // The refusal is recorded inline because mu_ is already held here, and refuse would lock
          // it again.
          rejected_.push_back({{"method", req.method}, {"path", req.path}, {"reason", "unknown session"}});
          answer(res, 404, {{"error", "unknown session"}});
          return;
        }
        if (end) {
          it->second["open"] = false;
        } else {
          it->second["heartbeats"] = it->second["heartbeats"].get<int>() + 1;
        }
      }
      record(req, topic, user, body);
      accepted(res);
    };
  };
  srv_.Post("/user/session/end", onSession("session/end", true));
  srv_.Post("/user/session/heartbeat", onSession("session/heartbeat", false));

  srv_.Post("/user/session/end-all", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::string user;
    json body;
    if (!admit(req, res, user, body)) return;
    if (!body.is_object()) return refuse(req, res, 400, "body is not a JSON object");
    // Without "kind", every open session of the caller closes; with it, only sessions of that kind
    // close. "closed" counts them and is 0 when none matched, still with status 200.
    const bool byKind = body.contains("kind");
    if (byKind && !body["kind"].is_string()) return refuse(req, res, 400, "kind is not text");
    int closed = 0;
    {
      MutexLock lk(mu_);
      for (auto& [id, s] : userSessions_) {
        if (s["user"] == user && s["open"].get<bool>() && (!byKind || s["kind"] == body["kind"])) {
          s["open"] = false;
          ++closed;
        }
      }
    }
    record(req, "session/end-all", user, body);
    answer(res, 200, {{"ok", true}, {"closed", closed}});
  });

  // One route is registered per topic. The captured topic points at a string literal, so it
  // outlives the handlers.
  for (const char* topic : {"trades", "mails", "dungeon", "specs", "gathering", "loot", "party"}) {
    srv_.Post(std::string("/user/") + topic, [=, this](const httplib::Request& req, httplib::Response& res) {
      std::string user;
      json body;
      if (!admit(req, res, user, body)) return;
      if (const std::string why = shapeError(topic, body); !why.empty()) return refuse(req, res, 400, why);
      record(req, topic, user, std::move(body));
      accepted(res);
    });
  }

  // Needs no token and lists the sessions of every user.
  srv_.Get("/debug/sessions", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, UserSessions());
  });
}

}  // namespace orv::fake
