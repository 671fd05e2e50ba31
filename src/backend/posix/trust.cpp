/*
 * Leaves the curl handle untouched, so its trust settings stay unchanged.
 */
#include "backend/trust.h"

namespace quork::backend {

void UseSystemTrust(CURL*) {}

}  // namespace quork::backend
