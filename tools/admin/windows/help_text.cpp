/*
 * Supplies the Windows wording for those parts of the help text that depend on the platform.
 */
#include "admin/help_text.h"

namespace quork::admin {

// Starts in the middle of a sentence that the caller begins; the later lines carry their own
// two-blank indent.
std::string_view KeyPairStoreText() {
  return "in the Windows Credential Manager (generic credential \"Quork admin/Quork\"\n"
         "  of this Windows user, beside the service's \"Quork background service/Quork\"; cmdkey /list\n"
         "  shows both)";
}

std::string_view SystemEnvironmentText() { return ""; }

std::string_view SecretsFromPipesText() {
  // The raw literal opens with a line break, so the text starts on a fresh line.
  return R"(
Secrets from a pipe (--password-stdin, --passphrase-stdin; a trailing CR LF or LF is dropped):
  cmd:         echo secret| quork-admin.exe login USER --password-stdin
               (no blank before "|": cmd would send it as part of the password), or  < file.txt
  PowerShell:  'secret' | quork-admin.exe login USER --password-stdin
               (Windows PowerShell 5.1, for letters outside ASCII, first:
               $OutputEncoding = [System.Text.UTF8Encoding]::new($false))
  PowerShell completion: quork-admin.exe completion powershell | Out-String | Invoke-Expression
)";
}

}  // namespace quork::admin
