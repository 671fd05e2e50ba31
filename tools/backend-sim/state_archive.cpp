// The archive side of the simulated backend: conversation lists, the archive
// message stream, permission tokens and share downloads.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "state.h"

namespace quork::sim {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An empty text is "no bound"; anything else must be a decimal integer.
std::optional<std::optional<int64_t>> Bound(const std::string& text) {
  // The outer optional says whether the text could be read, the inner one whether there is a
  // bound. An empty text gives a filled outer with an empty inner; "12x" gives nullopt.
  if (text.empty()) return std::optional<int64_t>();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "12x" reads 12 without an error and
  // only the end check rejects it. A number beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::optional<int64_t>(value);
}

}  // namespace

// GeneratedMessages cuts this line into fixed parts around the id and the timestamp, so these two
// members have to come first. With another order its constructor gives up the fast path and each
// line is built here.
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

// Fills the line through a const reference and does nothing once it is filled. After that group_id
// no longer matters, so a message has to be asked for with the same group.
void MakeStreamLine(const ArchiveMessage& m, const std::string& group_id) {
  if (m.stream_line.empty()) m.stream_line = StreamLineOf(m, group_id);
}

namespace {

// Counts a minus sign as well, so the result matches what AppendLine writes with to_string.
size_t Digits(int64_t value) { return std::to_string(value).size(); }

// Lines of a listing: `stored` (the stored messages' lines, newest first),
// then the generated messages from `newest` down to `oldest`.
class ListingStream : public ContentStream {
 public:
  // A newest below oldest means there are no generated messages, and the stream then ends after
  // the stored lines. The shared pointer keeps the messages alive while the answer is sent without
  // the lock.
  ListingStream(std::string stored, std::shared_ptr<const GeneratedMessages> generated, int64_t newest,
                int64_t oldest)
      : pending_(std::move(stored)), generated_(std::move(generated)), next_(newest), oldest_(oldest) {}

  // Copies up to max bytes and may stop in the middle of a line; pos_ remembers where to go on.
  // Fewer than max bytes, or 0, come back only when the lines are used up.
  size_t Next(char* out, size_t max) override {
    size_t n = 0;
    while (n < max) {
      // pending_ is refilled only after its last byte has been copied, so no line is lost or sent
      // twice.
      if (pos_ == pending_.size()) {
        if (next_ < oldest_) break;
        pending_.clear();
        pos_ = 0;
        // A block of lines at a time: the socket takes 256 KiB or more a call.
        while (next_ >= oldest_ && pending_.size() < (64u << 10)) generated_->AppendLine(next_--, pending_);
      }
      size_t take = std::min(max - n, pending_.size() - pos_);
      std::copy_n(pending_.data() + pos_, take, out + n);
      pos_ += take;
      n += take;
    }
    return n;
  }

 private:
  std::string pending_;
  size_t pos_ = 0;
  std::shared_ptr<const GeneratedMessages> generated_;
  int64_t next_;
  int64_t oldest_;
};

}  // namespace

// Prepares the unchanging parts of a line, so that AppendLine need not build JSON for each
// message. id_prefix_ drops the first four characters of the group id: "gid:ab" gives "ab-". It
// reads the member group_id_, which must therefore stay declared before it.
GeneratedMessages::GeneratedMessages(int64_t count, int64_t first_timestamp, std::string group_id,
                                     std::array<std::string, 2> senders, std::vector<std::string> bodies,
                                     std::string controls)
    : count_(count), first_timestamp_(first_timestamp), group_id_(std::move(group_id)),
      id_prefix_(group_id_.substr(std::min<size_t>(4, group_id_.size())) + "-"), senders_(std::move(senders)),
      bodies_(std::move(bodies)), controls_(std::move(controls)) {
  // The body of a message is picked modulo the number of bodies, so an empty list would divide by
  // zero.
  if (bodies_.empty()) bodies_.emplace_back();
  head_ = R"({"result":{"id":")";
  middle_ = R"(","timestamp":")";
  for (size_t k = 0; k < bodies_.size() && !head_.empty(); ++k) {
    // Two tails are stored for each body, one per sender, which puts body k with sender p at index
    // 2 * k + p.
    for (int64_t parity = 0; parity < 2; ++parity) {
      // The line of a message with body k and sender `parity`, as tails_ holds them.
      ArchiveMessage sample = At(parity);
      // With an empty id and the time 0 the sample line has to begin with head_, middle_ and "0".
      // What follows is the tail, starting at the quote that closes the timestamp.
      sample.body = bodies_[k];
      sample.id.clear();
      sample.timestamp = 0;
      std::string line = StreamLineOf(sample, group_id_);
      const std::string start = head_ + middle_ + "0";
      // An empty head_ marks the failure. It ends both loops and skips the comparison below.
      if (!line.starts_with(start)) {
        head_.clear();
        break;
      }
      tails_.push_back(line.substr(start.size()));
    }
  }
  // The id and the time must come out of JSON as they went in.
  for (int64_t i : {int64_t{0}, int64_t{1}, count_ - 1}) {
    // count_ - 1 is -1 for an empty set, and there is no such message to compare.
    if (head_.empty() || i < 0) break;
    std::string fast;
    AppendLine(i, fast);
    if (fast != StreamLineOf(At(i), group_id_)) head_.clear();
  }
  // AppendLine and LineSize look only at tails_, so emptying it sends both of them to
  // StreamLineOf.
  if (head_.empty()) tails_.clear();
}

// A message follows from its index alone, so nothing is stored per message. With three bodies,
// message 7 has body 1, sender 1 and the time first_timestamp_ + 7. The index must not be
// negative.
ArchiveMessage GeneratedMessages::At(int64_t i) const {
  ArchiveMessage m;
  m.id = id_prefix_ + std::to_string(i);
  m.timestamp = first_timestamp_ + i;
  m.sender = senders_[size_t(i % 2)];
  m.recipient = group_id_;
  m.body = bodies_[size_t(i) % bodies_.size()];
  m.controls = controls_;
  return m;
}

void GeneratedMessages::AppendLine(int64_t i, std::string& out) const {
  if (tails_.empty()) {
    out += StreamLineOf(At(i), group_id_);
    return;
  }
  out += head_;
  out += id_prefix_;
  out += std::to_string(i);
  out += middle_;
  out += std::to_string(first_timestamp_ + i);
  out += tails_[(size_t(i) % bodies_.size()) * 2 + size_t(i % 2)];
}

// Must give exactly the length AppendLine writes, on both paths, because TeamsListMessages
// announces the answer's size from it before the lines exist.
size_t GeneratedMessages::LineSize(int64_t i) const {
  if (tails_.empty()) return StreamLineOf(At(i), group_id_).size();
  return head_.size() + id_prefix_.size() + Digits(i) + middle_.size() + Digits(first_timestamp_ + i) +
         tails_[(size_t(i) % bodies_.size()) * 2 + size_t(i % 2)].size();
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
  // Starts as an object so that a member without conversations gets {} and not null.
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
  // The access is recorded even if the list is empty, with the administrator as author and the
  // member as subject.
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
    // The inner optional tells whether there is a bound. Both bounds include their own value.
    if (*start && m->timestamp < **start) continue;
    if (*end && m->timestamp > **end) continue;
    // Tested after the bounds, so skipped messages don't use up the limit. A limit of 0 or less
    // means none.
    if (limit > 0 && sent == limit) break;
    // In a conversation with more than kCachedStreamLines messages the new lines are built for
    // this answer and not kept on the messages.
    if (m->stream_line.empty() && g.messages.size() > kCachedStreamLines) {
      body += StreamLineOf(*m, g.group_id);
    } else {
      MakeStreamLine(*m, g.group_id);
      body += m->stream_line;
    }
    ++sent;
  }
  Reply reply;
  if (!g.generated || g.generated->count() == 0) {
    reply.body = std::move(body);
    return reply;
  }
  // The generated messages, oldest..newest within the bounds and the limit,
  // are made as the answer is sent; only its length is counted here.
  const GeneratedMessages& made = *g.generated;
  const int64_t first = made.first_timestamp();
  int64_t newest = made.count() - 1, oldest = 0;
  // An end before the first generated message gives newest -1, below oldest, which is an empty
  // range.
  if (*end) newest = **end < first ? -1 : std::min(newest, **end - first);
  if (*start && **start > first) oldest = std::max(oldest, **start - first);
  // The stored messages have already used part of the limit. Take first 1000, count 10, end 1006
  // and start 1003, which is 3..6; with limit 5 and 2 sent, three remain and oldest becomes 4.
  // With nothing remaining, oldest becomes newest + 1.
  if (limit > 0 && limit - sent <= newest - oldest) oldest = newest - (limit - sent) + 1;
  uint64_t size = body.size();
  for (int64_t i = newest; i >= oldest; --i) size += made.LineSize(i);
  reply.stream_size = size;
  // Each call of the factory copies the stored lines into a new stream, so one stream doesn't use
  // up the lines of another.
  reply.stream = [stored = std::move(body), generated = g.generated, newest, oldest] {
    return std::make_unique<ListingStream>(stored, generated, newest, oldest);
  };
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
  // The grant ties the token to the administrator, the team and the member, all of which
  // SharingGetShare compares. It stores the moment of expiry, while the answer carries the
  // lifetime.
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
    // The token works only for the administrator who requested it, and only for shares of its team
    // in which its member takes part. The expiry second is excluded: issued at 100 with lifetime
    // 60, it is good through 159.
    allowed = grant != permission_tokens_.end() && grant->second.admin_id == call.user_id &&
              ClockSeconds() < grant->second.expires_at && grant->second.team_id == share.team_id &&
              Contains(share.participants, grant->second.member_id);
  }
  if (!allowed) return Reply::Fail(403, "no permission to read this share");
  Reply reply;
  reply.content_type = "application/octet-stream";
  reply.headers = share.headers;
  // Generated content is passed on as a factory together with its size, so it isn't built while
  // the lock is held.
  if (share.generated) {
    reply.stream = share.generated;
    reply.stream_size = share.generated_size;
  } else {
    reply.body = share.content;
  }
  return reply;
}

}  // namespace quork::sim
