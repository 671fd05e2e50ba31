#include "teams/service.h"

namespace quork::teams {

// Placeholders until team creation, key generation, archiving and key
// restoration are in: the routes exist and answer 501.
void Service::HandleTeamCreate(http::Ctx& c) { c.Status(501); }
void Service::HandleGenerateKeys(http::Ctx& c) { c.Status(501); }
void Service::HandleTeamArchiveMember(http::Ctx& c) { c.Status(501); }
void Service::HandleRestoreDataKey(http::Ctx& c) { c.Status(501); }
void Service::HandleRejectDataKeyRestoration(http::Ctx& c) { c.Status(501); }

}  // namespace quork::teams
