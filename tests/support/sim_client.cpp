/*
 * Sends control and backend requests to the simulator over HTTP and turns the answers into JSON.
 * Most control methods build a JSON body, pass it to Call and let Expect200 turn a status other
 * than 200 into a test failure and a null, which the bool methods report as false. Login makes its
 * own request, because it sends a form instead of JSON. Each request uses a fresh HTTP client, so
 * the object holds just the base URL and the CA path, and no connection carries over between
 * calls.
 */
#include "support/sim_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace quork::testing {

namespace {

// HTTP header names are case-insensitive. The sizes are compared first because this form of
// std::equal reads as many characters from b as a has. The casts are needed because std::tolower
// is undefined for negative char values.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Packs three bytes into 24 bits and reads them back as four 6-bit indices into kAlphabet: "Man"
// gives 19, 22, 5, 46, which is "TWFu".
std::string Base64(const std::string& text) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  // One byte left over: its 8 bits fill two characters and '=' pads the rest, so "M" gives 19 and
  // 16, "TQ==".
  if (i + 1 == text.size()) {
    uint32_t n = uint8_t(text[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    // Two bytes left over: 16 bits fill three characters, so "Ma" becomes "TWE=".
    uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

SimClient::SimClient(std::string base_url, std::string ca_file)
    : base_url_(std::move(base_url)), ca_file_(std::move(ca_file)) {}

// Judges no status: an HTTP error comes back like a success, and a failed connection as the
// default Answer with status 0. GET and DELETE send no body; other method names go out as POST.
SimClient::Answer SimClient::Call(const std::string& method, const std::string& path, const nlohmann::json& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) const {
  httplib::Client client(base_url_);
  if (!ca_file_.empty()) client.set_ca_cert_path(ca_file_.c_str());
  client.set_connection_timeout(10);
  // Generating a large archive (millions of messages) may take minutes.
  client.set_read_timeout(path == "/__sim/archive" ? 600 : 60);
  httplib::Headers h;
  for (const auto& [name, value] : headers) h.emplace(name, value);
  // dump() on a null value would send the text "null", so null is mapped to an empty payload here.
  std::string payload = body.is_null() ? std::string() : body.dump();
  // A placeholder that one of the three branches below replaces.
  httplib::Result res(nullptr, httplib::Error::Unknown);
  if (method == "GET") {
    res = client.Get(path, h);
  } else if (method == "DELETE") {
    res = client.Delete(path, h);
  } else {
    res = client.Post(path, h, payload, "application/json");
  }
  Answer out;
  if (!res) return out;
  out.status = res->status;
  out.text = res->body;
  // The false argument makes a parse error yield a discarded value instead of an exception. It is
  // then replaced by null, so callers need to test for null alone.
  out.body = nlohmann::json::parse(res->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  for (const auto& [name, value] : res->headers) out.headers.emplace_back(name, value);
  return out;
}

// A failed connection arrives with status 0 and so counts as a failure too. A 200 whose text is
// not JSON returns null without recording a failure.
nlohmann::json SimClient::Expect200(const Answer& answer, const std::string& what) {
  if (answer.status != 200) {
    ADD_FAILURE() << "simulator control call " << what << " answered " << answer.status << ": " << answer.text;
    return nullptr;
  }
  return answer.body;
}

nlohmann::json SimClient::Organisation(const nlohmann::json& seed) {
  return Expect200(Call("POST", "/__sim/organisation", seed), "organisation");
}

nlohmann::json SimClient::CreateUser(const std::string& username, const std::string& password,
                                     const std::string& firstname, const std::string& lastname) {
  return Expect200(Call("POST", "/__sim/users",
                        {{"username", username}, {"password", password}, {"firstname", firstname},
                         {"lastname", lastname}}),
                   "users");
}

nlohmann::json SimClient::AddMember(const nlohmann::json& seed) {
  return Expect200(Call("POST", "/__sim/members", seed), "members");
}

nlohmann::json SimClient::AddConversation(const nlohmann::json& seed) {
  return Expect200(Call("POST", "/__sim/conversations", seed), "conversations");
}

nlohmann::json SimClient::RequestKeyRestoration(const std::string& team_id, const std::string& user_id) {
  return Expect200(Call("POST", "/__sim/keyRestoration", {{"team_id", team_id}, {"user_id", user_id}}),
                   "keyRestoration");
}

nlohmann::json SimClient::GenerateArchive(const nlohmann::json& seed) {
  return Expect200(Call("POST", "/__sim/archive", seed), "archive");
}

bool SimClient::Seed(const nlohmann::json& seed) {
  return !Expect200(Call("POST", "/__sim/seed", seed), "seed").is_null();
}

nlohmann::json SimClient::State() { return Expect200(Call("GET", "/__sim/state"), "state"); }

bool SimClient::AppendAudit(const std::string& team_id, const nlohmann::json& elements) {
  return !Expect200(Call("POST", "/__sim/audit", {{"team_id", team_id}, {"elements", elements}}), "audit").is_null();
}

nlohmann::json SimClient::Requests(const std::string& path, int64_t since) {
  std::string query = "/__sim/requests?since=" + std::to_string(since);
  // Encoded so that a character such as '&' in the path cannot start another query parameter.
  if (!path.empty()) query += "&path=" + httplib::detail::encode_query_param(path);
  nlohmann::json answer = Expect200(Call("GET", query), "requests");
  // A failed call gives an empty array, so callers can iterate or count without a null check.
  return answer.is_null() ? nlohmann::json::array() : answer["requests"];
}

void SimClient::ClearRequests() { Expect200(Call("DELETE", "/__sim/requests"), "clear requests"); }

bool SimClient::AddFault(const nlohmann::json& fault) {
  return !Expect200(Call("POST", "/__sim/faults", fault), "faults").is_null();
}

void SimClient::ClearFaults() { Expect200(Call("DELETE", "/__sim/faults"), "clear faults"); }

int64_t SimClient::AdvanceClock(int64_t seconds) {
  nlohmann::json answer = Expect200(Call("POST", "/__sim/clock", {{"advance", seconds}}), "clock");
  // 0 also stands for a failed call, which Expect200 has already recorded as a test failure.
  return answer.is_null() ? 0 : answer["shift"].get<int64_t>();
}

bool SimClient::SetTokenLifetime(int64_t seconds) {
  return !Expect200(Call("POST", "/__sim/settings", {{"token_lifetime", seconds}}), "settings").is_null();
}

bool SimClient::SetPermissionTokenLifetime(int64_t seconds) {
  return !Expect200(Call("POST", "/__sim/settings", {{"permission_token_lifetime", seconds}}), "settings")
              .is_null();
}

bool SimClient::SetMaxUploadSize(int64_t bytes) {
  return !Expect200(Call("POST", "/__sim/settings", {{"max_upload_size", bytes}}), "settings").is_null();
}

// The client's credentials travel in the Basic authorization header, the user's in the form. A
// status other than 200 is a test failure and gives an empty string. A 200 without an access_token
// gives an empty string as well, but records no failure.
std::string SimClient::Login(const std::string& username, const std::string& password, const std::string& client_id,
                             const std::string& client_secret) {
  httplib::Client client(base_url_);
  if (!ca_file_.empty()) client.set_ca_cert_path(ca_file_.c_str());
  httplib::Headers h{{"Authorization", "Basic " + Base64(client_id + ":" + client_secret)}};
  httplib::Params form{{"grant_type", "password"}, {"username", username}, {"password", password}};
  auto res = client.Post("/auth/token", h, form);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "password grant for " << username << " failed: " << (res ? res->status : 0);
    return {};
  }
  nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  return body.is_object() ? body.value("access_token", "") : std::string();
}

// The first matching header wins when a name is repeated. The request must be a JSON object,
// because value() throws on other types; an object without "headers" is treated as having none.
std::string SimClient::Header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request.value("headers", nlohmann::json::array())) {
    if (pair.size() == 2 && EqualFold(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  }
  return {};
}

}  // namespace quork::testing
