// The one compiled copy of each record's codec (see the end of records.h).
#include "backend/records.h"

#include "frame/json_instances.h"  // compiled without the precompiled header that carries it

namespace quork::backend {

#define QUORK_BACKEND_CODEC(R)                       \
  template Json ToJson<R>(const R&);                 \
  template std::string Encode<R>(const R&);          \
  template Result<R> FromJson<R>(const Json&);       \
  template Result<R> Decode<R>(std::string_view);
QUORK_BACKEND_RECORDS(QUORK_BACKEND_CODEC)
#undef QUORK_BACKEND_CODEC

}  // namespace quork::backend
