/*
 * Supplies the POSIX wording that PrintHelp puts into its text: a sentence's end without the full
 * stop, one list line and an empty paragraph.
 */
#include "admin/help_text.h"

namespace quork::admin {

std::string_view KeyPairStoreText() {
  return "in the credential directory (entry \"Quork admin/Quork\", a file of\n"
         "  mode 0600 beside the service's key)";
}

std::string_view SystemEnvironmentText() {
  return "  QUORK_CREDENTIALS_DIR  credential directory (default ${XDG_DATA_HOME:-$HOME/.local/share}/quork-credentials)\n";
}

std::string_view SecretsFromPipesText() { return ""; }

}  // namespace quork::admin
