// Fuzz target: what the backend sends, as this service decodes it. The first
// byte picks a record type of the codec (every one of them) or one of the
// three streams. A record that decodes must encode and decode to itself. A
// stream (the archive message list, the audit log, or plain JSON values) is
// fed once whole and once in pieces of sizes taken from the input, and both
// ways must give the same values and the same outcome, so incremental
// decoding is tried at every split point. The archive stream's fast reader
// of the usual element must agree with the full decoding. An input that
// begins with "GEN:" is a recipe for a large text (fuzz_input.h) that goes
// both ways, and whose nesting must meet the parser's bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backend/api_client.h"
#include "backend/codec.h"
#include "backend/json_stream.h"
#include "backend/records.h"
#include "frame/json_parse.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::records_target {

namespace {

using namespace quork;
using namespace quork::backend;
using quork::fuzz::FuzzInput;

using AllRecords = std::tuple<
    Empty, AccessToken, Address, IdentityDetails, Email, Key, KeyRing, Phone, PublicKey, QuotaInfo,
    User, AddKeysRequest, RegisterUserRequest, RegisterUserResponse, RegisterSendPinRequest,
    RegisterStatusResponse, Property, GetMetadataResponse, MetadataCollectionSet,
    SetMetadataRequest, MetadataCollectionResponse, SetMetadataResponse, CryptoKey,
    CryptoProtectedKey, CryptoKeyRing, TeamsId, TeamsTeam, TeamsMyTeamsRequest, TeamsMyTeam,
    TeamsMyTeamsResponse, TeamsUpdateTeamRequest, TeamsGetTeamMembersRequest, TeamsPendingRequest,
    TeamsProperty, UsersIdentityDetails, UsersEmail, UsersPhone, UsersPublicKey, UsersUser,
    TeamsTeamMember, TeamsGetTeamMembersResponse, TeamsInviteTeamMemberRequest,
    TeamsReinviteMemberRequest, TeamsRevokeRequest, TeamsRevokeResponse,
    TeamsAddTeamPublicKeysRequest, TeamsAddTeamPublicKeysResponse, TeamsAddProtectedKeysRequest,
    TeamsAddProtectedKeysResponse, TeamsGetProtectedKeysRequest, TeamsGetProtectedKeysResponse,
    TeamsLicenseInfo, TeamsUpdateUserNamesRequest, TeamsGroupQuery, TeamsGroup, TeamsGroupsResponse,
    TeamsPermission, TeamsPermissionTokenRequest, TeamsPermissionToken,
    TeamadminSubscriptionInfoRequest, PurchaseBillingVat, SubscriptionProduct,
    SubscriptionInfoResponse, TeamadminArchiveTeamMemberRequest, TeamadminGetKeyRestorationRequest,
    TeamsConfirmKeyRestorationRequest, TeamsRejectKeyRestorationRequest, TeamsKeyRestoration,
    CustomerCreateCustomerRequest, CustomerAddress, CustomerBillingAddress, CustomerContactPerson,
    CustomerCreditCard, CustomerMarketingInfo, CustomerCustomer>;

template <typename R>
void RoundTrip(const Json& json) {
  Result<R> record = FromJson<R>(json);
  if (!record) return;
  Result<R> again = Decode<R>(Encode(*record));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
}

template <size_t... I>
void DecodeRecord(size_t index, const Json& json, std::index_sequence<I...>) {
  ((index == I ? RoundTrip<std::tuple_element_t<I, AllRecords>>(json) : void()), ...);
}

// What a stream gave: one line per value (its decoded form or its error),
// then the outcome.
std::string ReadStream(int kind, std::string_view bytes, const std::vector<size_t>& pieces) {
  std::string seen;
  JsonValueSplitter splitter([&](std::string_view text) -> Status {
    // The archive stream reads the usual element without a JSON tree; it must
    // give what the full decoding gives.
    std::optional<Message> plain = kind == 0 ? DecodePlainArchiveElement(text) : std::nullopt;
    Result<Json> json = codec_internal::ParseJson(text);
    if (plain) {
      FUZZ_CHECK(json.has_value());
      Result<Message> full = DecodeArchiveElement(*json);
      FUZZ_CHECK(full.has_value());
      FUZZ_CHECK(full->id == plain->id && full->sender == plain->sender && full->recipient == plain->recipient &&
                 full->conversation == plain->conversation && full->timestamp == plain->timestamp &&
                 full->body == plain->body && full->controls == plain->controls);
    }
    if (!json) return std::unexpected(json.error());
    if (kind == 0) {
      Result<Message> m = DecodeArchiveElement(*json);
      if (!m) return std::unexpected(m.error());
      seen += m->id + "|" + m->sender + "|" + std::to_string(m->timestamp) + "\n";
    } else if (kind == 1) {
      Result<AuditEvent> e = DecodeAuditElement(*json);
      if (!e) return std::unexpected(e.error());
      seen += e->subject + "|" + e->kind + "|" + std::to_string(e->created) + "\n";
    } else {
      seen += codec_internal::DumpJson(*json) + "\n";
    }
    return {};
  });
  Status status;
  size_t at = 0;
  for (size_t i = 0; status && at < bytes.size(); ++i) {
    const size_t n = pieces.empty() ? bytes.size() : pieces[i % pieces.size()];
    status = splitter.Feed(bytes.substr(at, n));
    at += n;
  }
  if (status) status = splitter.Finish();
  return seen + (status ? "ok" : "error: " + status.error().text());
}

// A generated large text (fuzz_input.h): the value alone parses (and writes and parses back to
// itself) when it is complete and within the bounds of nesting and members, and fails with the
// bound's error whenever it nests deeper or holds a wider object; with what
// surrounds it, it goes through a record's decoding and through a stream fed whole and in pieces.
void Generated(FuzzInput& recipe) {
  const GeneratedJson g = GenerateJson(recipe);
  Result<Json> alone = codec_internal::ParseJson(g.value);
  if (g.depth > kMaxJsonDepth) {
    FUZZ_CHECK(!alone && alone.error().text() == "invalid JSON: nesting deeper than 128 levels");
  } else if (g.members > kMaxOrderedJsonMembers) {
    FUZZ_CHECK(!alone && alone.error().text() == "invalid JSON: an object of more than 1000 members");
  } else if (g.complete) {
    FUZZ_CHECK(alone.has_value());
    Result<Json> again = codec_internal::ParseJson(codec_internal::DumpJson(*alone));
    FUZZ_CHECK(again.has_value() && *again == *alone);
  }
  constexpr size_t kRecords = std::tuple_size_v<AllRecords>;
  if (Result<Json> json = codec_internal::ParseJson(g.text)) {
    DecodeRecord(recipe.Pick(kRecords), *json, std::make_index_sequence<kRecords>{});
  }
  const int kind = static_cast<int>(recipe.Pick(3));
  FUZZ_CHECK(ReadStream(kind, g.text, {}) == ReadStream(kind, g.text, {size_t{1} + recipe.Byte(), 4096, 1}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (std::string_view(reinterpret_cast<const char*>(data), size).starts_with(kGeneratorMark)) {
    FuzzInput recipe(data + kGeneratorMark.size(), size - kGeneratorMark.size());
    Generated(recipe);
    return 0;
  }
  FuzzInput in(data, size);
  constexpr size_t kRecords = std::tuple_size_v<AllRecords>;
  const size_t selector = in.Pick(kRecords + 3);
  if (selector < kRecords) {
    Result<Json> json = codec_internal::ParseJson(in.Rest());
    if (json) DecodeRecord(selector, *json, std::make_index_sequence<kRecords>{});
    return 0;
  }
  std::vector<size_t> pieces;
  for (size_t n = in.Pick(8); n > 0; --n) pieces.push_back(1 + in.Byte());
  const std::string_view stream = in.Rest();
  const int kind = static_cast<int>(selector - kRecords);
  FUZZ_CHECK(ReadStream(kind, stream, {}) == ReadStream(kind, stream, pieces));
  return 0;
}

}  // namespace quork::fuzz::records_target
