// The shell completion command: completion bash|zsh prints a script made
// from the command table, so that commands, their options and the values
// quork-admin knows (member statuses, roles, output forms, proxy types)
// complete as the program stands.
#include <algorithm>
#include <string>
#include <vector>

#include "admin/commands.h"

namespace quork::admin {
namespace {

// Values the CLI knows for an option's argument or a command's words.
struct Values {
  std::string_view key;  // an option ("--format") or a command ("members")
  // Separated by single blanks: bash, zsh and fish split the text themselves, and PowerShellList
  // splits it for PowerShell.
  std::string_view words;
};

// Looked up by the option's name alone, so an option offers the same values under whichever
// command it stands.
constexpr Values kOptionValues[] = {
    {"--format", "table json csv jsonl"},
    {"--role", "team:member team:guest"},
};
// The bars let this text stand unchanged as a case pattern in the bash and zsh scripts;
// InAlternatives takes it apart for fish.
constexpr std::string_view kFileOptions = "--csv|--path|--chain";
// Options whose value is free text: nothing to offer.
constexpr std::string_view kFreeOptions =
    "--port|--datafolder|--jq|--from|--to|--limit|--latest|--page-size|--locale|--userID|--teamID|--start|--end|"
    "--member|--signer|--listen";
// Commands whose words are paths (verify DIR): files are offered.
constexpr std::string_view kPathCommands = "verify";

// For bash, zsh and PowerShell a row counts only if its key equals a command's full name. The fish
// script emits a line for a row in either case.
constexpr Values kCommandWords[] = {
    {"members", "active invited archived"},
    {"error-reports", "on off"},
    {"proxy-set", "none http socks5"},
    {"team", "create repair"},
    {"completion", "bash zsh fish powershell"},
};

// An empty list gives an empty string, which CaseArms and PowerShellScript take as nothing to
// offer.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> CommandNames(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  // Appended by hand, so that help is offered as a first word next to the names from the table.
  names.push_back("help");
  return names;
}

// The case arms "name) var="...";;" of a shell case over the command.
std::string CaseArms(const std::vector<Command>& commands, std::string_view var, bool flags) {
  // With `flags` set, an arm carries the command's own options, otherwise its row of
  // kCommandWords. For members and the variable words the arm reads: members) words="active
  // invited archived" ;;
  std::string out;
  for (const auto& c : commands) {
    std::string words;
    if (flags) {
      words = Join(c.flags);
    } else {
      for (const auto& v : kCommandWords) {
        if (v.key == c.name) words = std::string(v.words);
      }
    }
    // Without an arm the variable keeps the empty value that the script gives it before the case.
    if (words.empty()) continue;
    // The words go between double quotes unescaped, so options and values must hold no double
    // quote, dollar sign, backquote or backslash.
    out += fmt::format("    {}) {}=\"{}\" ;;\n", c.name, var, words);
  }
  // Added only to the word arms: help completes command names and has no options of its own.
  if (!flags) out += fmt::format("    help) {}=\"{}\" ;;\n", var, Join(CommandNames(commands)));
  return out;
}

// Each arm returns from the shell function at once, so an option waiting for its value is served
// before the script looks for a command.
std::string BashOptionValueArms() {
  std::string out;
  for (const auto& v : kOptionValues) {
    out += fmt::format("    {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return 0 ;;\n", v.key, v.words);
  }
  return out;
}

// Fills the @NAME@ marks of a fixed script. At completion time the script checks the previous
// word, finds the command, joins a two-word form, and then offers options for a word starting with
// a dash or plain words otherwise. With "team get" typed, cmd is first team; since team-get is in
// the command list, cmd becomes team-get and the arms of that name apply. A command without words,
// such as verify, leaves the reply empty, and "-o default" then falls back to file names.
std::string BashScript(const std::vector<Command>& commands) {
  std::string script = R"(# bash completion for quork-admin; made by "quork-admin completion bash".
# Load it with: source <(quork-admin completion bash)
_quork_admin() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD-1]}"
  local globals="@GLOBALS@"
  local commands="@COMMANDS@"
  COMPREPLY=()
  case "$prev" in
@OPTION_VALUES@    @FILE_OPTIONS@) COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
    @FREE_OPTIONS@) return 0 ;;
  esac
  # The command: the first word that is no option (nor --port's value).
  local i cmd="" at=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      --port|--datafolder|--jq) ((i++)) ;;
      -*) ;;
      *) cmd="${COMP_WORDS[i]}"; at=$i; break ;;
    esac
  done
  if [[ -z "$cmd" ]]; then
    if [[ "$cur" == -* ]]; then
      COMPREPLY=($(compgen -W "$globals" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return 0
  fi
  # "team get" is "team-get": the second word of a two-word command.
  local second="" c
  for c in $commands; do
    [[ "$c" == "$cmd"-* ]] && second="$second ${c#"$cmd"-}"
  done
  if ((at + 1 < COMP_CWORD)) && [[ " $commands " == *" $cmd-${COMP_WORDS[at+1]} "* ]]; then
    cmd="$cmd-${COMP_WORDS[at+1]}"
    second=""
  fi
  local flags="" words=""
  case "$cmd" in
@FLAG_ARMS@  esac
  case "$cmd" in
@WORD_ARMS@  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$flags $globals" -- "$cur"))
  elif ((at + 1 == COMP_CWORD)); then
    COMPREPLY=($(compgen -W "$second $words" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
  return 0
}
complete -o default -F _quork_admin quork-admin
)";
  auto replace = [&](std::string_view key, const std::string& value) {
    // Replaces the first occurrence only, so a mark may stand just once in the script. A mark that
    // is not found is passed over without an error.
    if (auto at = script.find(key); at != std::string::npos) script.replace(at, key.size(), value);
  };
  replace("@GLOBALS@", Join({std::begin(kGlobalOptions), std::end(kGlobalOptions)}));
  replace("@COMMANDS@", Join(CommandNames(commands)));
  // The generated arms end with a newline, which is why this mark shares a line with the arm after
  // it. The flag and word arms rely on the same.
  replace("@OPTION_VALUES@", BashOptionValueArms());
  replace("@FILE_OPTIONS@", std::string(kFileOptions));
  replace("@FREE_OPTIONS@", std::string(kFreeOptions));
  replace("@FLAG_ARMS@", CaseArms(commands, "flags", true));
  // The variable names given to CaseArms must match those the script declares and reads, here
  // words and above flags.
  replace("@WORD_ARMS@", CaseArms(commands, "words", false));
  return script;
}

// Nothing can be escaped inside single quotes, so a quote closes the string, stands escaped on its
// own and opens the string again. The text UI's becomes 'UI'\''s'.
std::string ZshQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Takes the same steps as the bash script, with two differences: first words are shown with their
// summaries through _describe, and path commands call _files explicitly. zsh counts words from 1
// and the program name is the first, so the script's search for the command starts at 2.
std::string ZshScript(const std::vector<Command>& commands) {
  std::string described;
  // _describe separates the candidate from its description at the first colon, so a command name
  // must not contain one.
  for (const auto& c : commands) described += "    " + ZshQuote(c.name + ":" + c.summary) + "\n";
  described += "    " + ZshQuote("help:describe the commands, or one command") + "\n";
  std::string option_values;
  // The values stay unquoted, because compadd needs each as an argument of its own.
  for (const auto& v : kOptionValues) option_values += fmt::format("  {}) compadd -- {}; return ;;\n", v.key, v.words);
  std::string script = R"(#compdef quork-admin
# zsh completion for quork-admin; made by "quork-admin completion zsh".
# Install it as _quork-admin in a folder of $fpath, or load it with:
#   source <(quork-admin completion zsh); compdef _quork-admin quork-admin
_quork-admin() {
  local cur=${words[CURRENT]} prev=${words[CURRENT-1]}
  local -a globals commands described
  globals=(@GLOBALS@)
  commands=(@COMMANDS@)
  described=(
@DESCRIBED@  )
  case $prev in
@OPTION_VALUES@  @FILE_OPTIONS@) _files; return ;;
  @FREE_OPTIONS@) return ;;
  esac
  local i cmd= at=0
  for ((i = 2; i < CURRENT; i++)); do
    case ${words[i]} in
      --port|--datafolder|--jq) ((i++)) ;;
      -*) ;;
      *) cmd=${words[i]}; at=$i; break ;;
    esac
  done
  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then
      compadd -- $globals
    else
      _describe 'command' described
    fi
    return
  fi
  local -a second
  local c
  for c in $commands; do
    [[ $c == $cmd-* ]] && second+=(${c#$cmd-})
  done
  if ((at + 1 < CURRENT)) && ((${commands[(Ie)$cmd-${words[at+1]}]})); then
    cmd=$cmd-${words[at+1]}
    second=()
  fi
  local flags= values=
  case $cmd in
@FLAG_ARMS@  esac
  case $cmd in
@WORD_ARMS@  esac
  if [[ $cur == -* ]]; then
    compadd -- ${=flags} $globals
  elif [[ " @PATH_COMMANDS@ " == *" $cmd "* ]]; then
    _files
  elif ((at + 1 == CURRENT)); then
    compadd -- $second ${=values}
  else
    compadd -- ${=values}
  fi
}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _quork-admin "$@"
fi
)";
  auto replace = [&](std::string_view key, const std::string& value) {
    if (auto at = script.find(key); at != std::string::npos) script.replace(at, key.size(), value);
  };
  replace("@GLOBALS@", Join({std::begin(kGlobalOptions), std::end(kGlobalOptions)}));
  replace("@COMMANDS@", Join(CommandNames(commands)));
  replace("@DESCRIBED@", described);
  // The script searches this text for the command between blanks, so several path commands would
  // be separated by blanks, not bars.
  replace("@PATH_COMMANDS@", std::string(kPathCommands));
  replace("@OPTION_VALUES@", option_values);
  replace("@FILE_OPTIONS@", std::string(kFileOptions));
  replace("@FREE_OPTIONS@", std::string(kFreeOptions));
  replace("@FLAG_ARMS@", CaseArms(commands, "flags", true));
  // The variable is called values here, because words is zsh's own array of the command line and
  // the script reads it.
  replace("@WORD_ARMS@", CaseArms(commands, "values", false));
  return script;
}

// The options of the list `alternatives` ("--csv|--path").
bool InAlternatives(std::string_view alternatives, std::string_view option) {
  // Compares one whole alternative per turn, so part of an option's name never matches. For --path
  // in "--csv|--path|--chain", the first turn compares --csv and drops six characters with the
  // bar, and the second turn matches.
  while (!alternatives.empty()) {
    size_t bar = alternatives.find('|');
    // With no bar left, substr takes the whole rest, so the last alternative is compared before
    // the loop ends.
    if (alternatives.substr(0, bar) == option) return true;
    if (bar == std::string_view::npos) break;
    alternatives.remove_prefix(bar + 1);
  }
  return false;
}

// Inside fish's single quotes a backslash escapes a quote or another backslash, so both get one
// and the string need not be closed in between as in ZshQuote.
std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// One "complete" line for option `option` (given with its dashes), under `condition`.
std::string FishOption(std::string_view option, const std::string& condition) {
  // Builds the common start of the line, then ends it by the first table that knows the option.
  // For --format without a condition the result is: complete -c quork-admin -l format -x -a 'table
  // json csv jsonl'.
  std::string line = "complete -c quork-admin";
  if (!condition.empty()) line += " -n " + FishQuote(condition);
  // fish wants the long name without dashes, so --role becomes role. The option must therefore
  // begin with two dashes.
  line += fmt::format(" -l {}", option.substr(2));
  for (const auto& v : kOptionValues) {
    // -x makes the value required and keeps file names out of the candidates.
    if (v.key == option) return line + " -x -a " + FishQuote(v.words) + "\n";
  }
  // -F is needed because the script switches file names off for the whole program with "complete
  // -f".
  if (InAlternatives(kFileOptions, option)) return line + " -r -F\n";
  if (InAlternatives(kFreeOptions, option)) return line + " -x\n";
  // An option in none of the tables is treated as a switch. A new option that takes a value has to
  // be entered in one of them, or fish will not expect the value.
  return line + "\n";
}

// Where bash and zsh get one function, fish gets small helper functions followed by many
// independent "complete" lines, each with its own condition. The helpers must be defined in the
// script's text, since the conditions call them by name.
std::string FishScript(const std::vector<Command>& commands) {
  std::string script = R"(# fish completion for quork-admin; made by "quork-admin completion fish".
# Load it with: quork-admin completion fish | source
# (the Debian package installs it in fish's vendor_completions.d).

# The command: the first word that is no option (nor an option's value).
function __quork_admin_command
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for w in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
            case --port --datafolder --jq
                set skip 1
            case '-*'
            case '*'
                echo $w
                return 0
        end
    end
    return 1
end

function __quork_admin_needs_command
    not __quork_admin_command >/dev/null
end

# True when the command is one of the arguments.
function __quork_admin_using
    set -l cmd (__quork_admin_command); or return 1
    contains -- $cmd $argv
end

complete -c quork-admin -f
)";
  // The empty condition offers the global options before and after the command alike.
  for (std::string_view option : kGlobalOptions) script += FishOption(option, "");
  for (const auto& c : commands) {
    script += fmt::format("complete -c quork-admin -n __quork_admin_needs_command -a {} -d {}\n", FishQuote(c.name),
                          FishQuote(c.summary));
  }
  script += "complete -c quork-admin -n __quork_admin_needs_command -a help -d "
            "'describe the commands, or one command'\n";
  // "team get" is "team-get": the second words of a first word.
  std::vector<std::pair<std::string, std::string>> seconds;  // first word -> second words
  for (const auto& c : commands) {
    // Only the first dash splits the name, so team-with-members gives the first word team and the
    // second word with-members. Names without a dash have no second word.
    size_t dash = c.name.find('-');
    if (dash == std::string::npos) continue;
    const std::string first = c.name.substr(0, dash);
    auto it = std::find_if(seconds.begin(), seconds.end(), [&](const auto& p) { return p.first == first; });
    // Inserting may move the vector's elements, so the iterator is taken anew from insert.
    // Appending also keeps the first words in table order.
    if (it == seconds.end()) it = seconds.insert(seconds.end(), {first, ""});
    it->second += (it->second.empty() ? "" : " ") + c.name.substr(dash + 1);
  }
  // Fixed words are merged into the same entry, so that a first word gets one line. team already
  // has get and rename and gains create and repair, while members has no second words and gets a
  // new entry.
  for (const auto& v : kCommandWords) {
    auto it = std::find_if(seconds.begin(), seconds.end(), [&](const auto& p) { return p.first == v.key; });
    if (it != seconds.end()) {
      it->second += " " + std::string(v.words);
    } else {
      seconds.emplace_back(std::string(v.key), std::string(v.words));
    }
  }
  for (const auto& [first, words] : seconds) {
    script += fmt::format("complete -c quork-admin -n {} -a {}\n", FishQuote("__quork_admin_using " + first),
                          FishQuote(words));
  }
  // Built from the table rather than with CommandNames, so that help does not offer itself.
  std::string help_words;
  for (const auto& c : commands) help_words += (help_words.empty() ? "" : " ") + c.name;
  script += fmt::format("complete -c quork-admin -n '__quork_admin_using help' -a {}\n", FishQuote(help_words));
  for (const auto& c : commands) {
    // An option that several commands share gets one line for each of them, every time with that
    // command as the condition.
    for (const std::string& flag : c.flags) script += FishOption(flag, "__quork_admin_using " + c.name);
  }
  // Brings file names back for the path commands alone, after "complete -f" turned them off.
  script += fmt::format("complete -c quork-admin -n {} -F\n",
                        FishQuote("__quork_admin_using " + std::string(kPathCommands)));
  return script;
}

// PowerShell writes a quote inside single quotes as two quotes; a backslash has no special meaning
// there.
std::string PowerShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Turns "create repair" into @('create', 'repair'). Repeated blanks add no empty items, and an
// empty text gives @(), which is still an array.
std::string PowerShellList(std::string_view words) {
  std::string out = "@(";
  bool first = true;
  while (!words.empty()) {
    size_t blank = words.find(' ');
    std::string_view word = words.substr(0, blank);
    if (!word.empty()) {
      out += (first ? "" : ", ") + PowerShellQuote(word);
      first = false;
    }
    // The last word has no blank after it, so the loop must end here before the prefix is removed.
    if (blank == std::string_view::npos) break;
    words.remove_prefix(blank + 1);
  }
  return out + ")";
}

// Writes the data as PowerShell arrays and hash tables, followed by fixed code that picks from
// them. Known values of the previous option come first, then the entry of the command found
// together with the global options, and without a command the command names with the global
// options.
std::string PowerShellScript(const std::vector<Command>& commands) {
  std::string script = R"(# PowerShell completion for quork-admin; made by "quork-admin completion powershell".
# Load it with: quork-admin completion powershell | Out-String | Invoke-Expression
# (add that line to $PROFILE to have it in every session).
Register-ArgumentCompleter -Native -CommandName 'quork-admin', 'quork-admin.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
)";
  script += "    $globals = " + PowerShellList(Join({std::begin(kGlobalOptions), std::end(kGlobalOptions)})) + "\n";
  script += "    $commands = " + PowerShellList(Join(CommandNames(commands))) + "\n";
  // Options and words share one entry per command, unlike the separate arms for bash and zsh. The
  // script offers them together and narrows them by the prefix typed.
  script += "    $flags = @{\n";
  for (const auto& c : commands) {
    std::string words = Join(c.flags);
    for (const auto& v : kCommandWords) {
      if (v.key == c.name) words += (words.empty() ? "" : " ") + std::string(v.words);
    }
    // A command without an entry yields a null at lookup, which the script's final filter drops.
    if (!words.empty()) script += fmt::format("        {} = {}\n", PowerShellQuote(c.name), PowerShellList(words));
  }
  // The doubled brace prints a single one, which closes the table opened before the loop.
  script += fmt::format("        'help' = {}\n    }}\n", PowerShellList(Join(CommandNames(commands))));
  script += "    $values = @{\n";
  for (const auto& v : kOptionValues) script += fmt::format("        {} = {}\n", PowerShellQuote(v.key), PowerShellList(v.words));
  // The word being typed is itself among the command's elements, so the script drops the last one
  // unless the cursor follows a blank. Otherwise $previous would be the unfinished word and no
  // option value would be offered.
  script += R"(    }
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $words.Count -gt 0) { $words = @($words | Select-Object -SkipLast 1) }
    $previous = if ($words.Count -gt 0) { $words[-1] } else { '' }
    $command = $words | Where-Object { $_ -notlike '-*' } | Select-Object -First 1
    if ($values.ContainsKey($previous)) {
        $candidates = $values[$previous]
    } elseif ($command) {
        $candidates = @($flags[$command]) + $globals
    } else {
        $candidates = $commands + $globals
    }
    $candidates | Where-Object { $_ -and $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";
  return script;
}

int RunCompletion(CommandContext& ctx) {
  // Relies on the entry in CompletionCommands, which asks for exactly one argument.
  const std::string& shell = ctx.args()[0];
  const std::vector<Command> commands = AllCommands();
  if (shell == "bash") {
    ctx.out() << BashScript(commands);
  } else if (shell == "zsh") {
    ctx.out() << ZshScript(commands);
  } else if (shell == "fish") {
    ctx.out() << FishScript(commands);
  } else if (shell == "powershell") {
    ctx.out() << PowerShellScript(commands);
  } else {
    return ctx.Fail(kExitUsage,
                    fmt::format("completion takes bash, zsh, fish or powershell, not \"{}\"", Printable(shell)));
  }
  return kExitOk;
}

}  // namespace

// Only refers to RunCompletion and builds no script. This matters because RunCompletion calls
// AllCommands, which calls this function again; building the text here would recurse without end.
std::vector<Command> CompletionCommands() {
  return {
      {"completion", "bash|zsh|fish|powershell", "print a shell completion script",
       "Prints a script that completes quork-admin's commands, their options and the values it knows\n"
       "(member statuses, roles, output forms, proxy types). For the current bash:\n"
       "  source <(quork-admin completion bash)\n"
       "for fish: quork-admin completion fish | source\n"
       "and for PowerShell: quork-admin completion powershell | Out-String | Invoke-Expression\n"
       "The Debian package installs the three scripts where bash (with the bash-completion package),\n"
       "zsh and fish find them.",
       1, 1, RunCompletion},
  };
}

}  // namespace quork::admin
