// The program's recovery middleware: the outermost program step of every
// route. An exception that escapes a later step (a handler fault) is caught,
// logged at error level as
//   "[Recovery] panic recovered:\n<what>\n<stack listing>\n"
// and answered 500 with no body; the server goes on serving.
//
// The stack listing (frame/stack.h) starts at the frame that threw and goes
// outwards.
#pragma once

#include "server/router.h"

namespace quork::http {

HandlerFunc Recovery();

}  // namespace quork::http
