// The archive side of the simulated backend: conversation lists, the archive
// message stream, permission tokens and share downloads.
#include <algorithm>
#include <charconv>

#include "state.h"

namespace quork::sim {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An empty text is "no bound"; anything else must be a decimal integer.
std::optional<std::optional<int64_t>> Bound(const std::string& text) {
  if (text.empty()) return std::optional<int64_t>();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::optional<int64_t>(value);
}

}  // namespace

std::string StreamLineOf(const ArchiveMessage& m, const std::string& group_id) {
  ojson result;
  result["id"] = m.id;
  result["timestamp"] = std::to_string(m.timestamp);
  result["sender"] = m.sender;
  result["recipient"] = m.recipient;
  result["body"] = m.body;
  result["controls"] = m.controls;
  result["conversation"] = group_id;
  std::string line = ojson{{"result", result}}.dump();
  line += '\n';
  return line;
}

void MakeStreamLine(const ArchiveMessage& m, const std::string& group_id) {
  if (m.stream_line.empty()) m.stream_line = StreamLineOf(m, group_id);
}

Reply State::TeamsListGroups(const Call& call) {
  FieldReader r(call.body);
  std::string team_id = r.Text("team_id");
  std::string user_id = r.Text("user_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  Team& t = *TeamById(team_id);
  if (MemberOf(t, user_id) == nullptr) return Reply::Fail(404, "member not found");
  ojson out = ojson::object();
  for (const auto& [id, g] : groups_) {
    if (g.team_id != team_id || !Contains(g.participants, user_id)) continue;
    ojson entry;
    entry["group_id"] = g.group_id;
    PutText(entry, "group_type", g.group_type);
    auto name = g.names.find(user_id);
    if (name != g.names.end()) PutText(entry, "name", name->second);
    out["groups"].push_back(entry);
  }
  AuditLocked(t, "event.teams.TeamMemberArchiveAccessedEvent", call.user_id, user_id, {});
  return Reply::Json(200, out);
}

Reply State::TeamsListMessages(const Call& call) {
  FieldReader r(call.body);
  std::string end_text = r.Text("end");
  int64_t limit = r.Int("limit");
  std::string start_text = r.Text("start");
  std::string with = r.Text("with");
  std::string conversation = r.Text("conversation");
  std::string team_id = r.Text("team_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  auto start = Bound(start_text);
  auto end = Bound(end_text);
  if (!start || !end) return Reply::Fail(400, "start and end must be decimal nanoseconds");
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  if (MemberOf(*TeamById(team_id), with) == nullptr) return Reply::Fail(404, "member not found");
  auto it = groups_.find(conversation);
  if (it == groups_.end() || it->second.team_id != team_id || !Contains(it->second.participants, with)) {
    return Reply::Fail(404, "conversation not found");
  }
  const Group& g = it->second;
  // Newest first: the export walks the list backwards to print in sending order.
  std::string body;
  int64_t sent = 0;
  for (auto m = g.messages.rbegin(); m != g.messages.rend(); ++m) {
    if (*start && m->timestamp < **start) continue;
    if (*end && m->timestamp > **end) continue;
    if (limit > 0 && sent == limit) break;
    if (m->stream_line.empty() && g.messages.size() > kCachedStreamLines) {
      body += StreamLineOf(*m, g.group_id);
    } else {
      MakeStreamLine(*m, g.group_id);
      body += m->stream_line;
    }
    ++sent;
  }
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

Reply State::TeamsPermissionToken(const Call& call) {
  FieldReader r(call.body);
  std::string member = r.Text("on_behalf_of");
  json permissions = r.Array("requested_permissions");
  std::string team_id = r.Text("team_id");
  if (!r.ok()) return Reply::Fail(400, r.error());
  bool shares_read = false;
  for (const json& p : permissions) {
    if (FieldReader(p).Text("permission") == "shares:read") shares_read = true;
  }
  if (!shares_read) return Reply::Fail(400, "no supported permission requested");
  std::string token = NewId("pt-");
  Lock lock(mu_);
  if (auto fail = RequireAdmin(team_id, call.user_id)) return *fail;
  if (MemberOf(*TeamById(team_id), member) == nullptr) return Reply::Fail(404, "member not found");
  permission_tokens_[token] =
      PermissionGrant{call.user_id, team_id, member, ClockSeconds() + settings_.permission_token_lifetime};
  ojson out;
  out["expires"] = settings_.permission_token_lifetime;
  out["token"] = token;
  return Reply::Json(200, out);
}

Reply State::SharingGetShare(const Call& call) {
  auto param = call.params.find("shareID");
  std::string share_id = param == call.params.end() ? std::string() : param->second;
  std::string permission = call.header("X-Tavernix-Extended-Permission");
  Lock lock(mu_);
  auto it = shares_.find(share_id);
  if (it == shares_.end()) return Reply::Fail(404, "share not found");
  const Share& share = it->second;
  bool allowed = Contains(share.participants, call.user_id);
  if (!allowed && !permission.empty()) {
    auto grant = permission_tokens_.find(permission);
    allowed = grant != permission_tokens_.end() && grant->second.admin_id == call.user_id &&
              ClockSeconds() < grant->second.expires_at && grant->second.team_id == share.team_id &&
              Contains(share.participants, grant->second.member_id);
  }
  if (!allowed) return Reply::Fail(403, "no permission to read this share");
  Reply reply;
  reply.content_type = "application/octet-stream";
  reply.headers = share.headers;
  if (share.generated) {
    reply.stream = share.generated;
    reply.stream_size = share.generated_size;
  } else {
    reply.body = share.content;
  }
  return reply;
}

}  // namespace quork::sim
