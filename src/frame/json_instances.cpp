// The one compiled copy of the JSON templates listed in json_instances.h.
#include "frame/json_instances.h"

#define QUORK_JSON_DEFINE(...) template __VA_ARGS__;
QUORK_JSON_CLASSES(QUORK_JSON_DEFINE, quork::json_instances::Plain)
QUORK_JSON_CLASSES(QUORK_JSON_DEFINE, quork::json_instances::Ordered)
#undef QUORK_JSON_DEFINE
