# Shell functions shared by the vendor's tool programs. Sourced, never run.
#
# tessary-ops starts a tool program without a shell and passes the call's
# arguments as words: "--name" "value" for a text or a number, "--name"
# alone for true, nothing for false, null or a blank text. A program writes
# its result on standard output (one JSON document, JSON lines or plain text)
# and a reason on standard error; a non-zero exit status marks a failure.

# The program shares tessary-ops' standard input, which in SSH forced-command
# mode is the caller's channel: nothing below may read it.
exec </dev/null

PROG=${0##*/}

# Ends the program with status 2 and a reason, for a call it cannot serve.
die_usage() {
  printf '%s: %s\n' "$PROG" "$1" >&2
  exit 2
}

# Called as `need_value "$@"` on an option that takes a value.
need_value() {
  [ $# -ge 2 ] || die_usage "option $1 needs a value"
}

# awk functions for JSON output, to be put in front of an awk program:
#   jstr(s)  s as a JSON string, quotes included
#   jnum(s)  s when it is a plain decimal number, else null
JSON_AWK='
function jrep(s, from, to,   out, i) {
  out = ""
  while ((i = index(s, from)) > 0) {
    out = out substr(s, 1, i - 1) to
    s = substr(s, i + length(from))
  }
  return out s
}
function jstr(s,   i, c, out) {
  s = jrep(s, "\\", "\\\\")
  s = jrep(s, "\"", "\\\"")
  s = jrep(s, "\t", "\\t")
  s = jrep(s, "\r", "\\r")
  s = jrep(s, "\n", "\\n")
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c < " ") continue  # other control characters carry nothing useful
    out = out c
  }
  return "\"" out "\""
}
function jnum(s) {
  return (s ~ /^-?[0-9]+(\.[0-9]+)?$/) ? s : "null"
}
'

# Called as `need_count NAME VALUE MIN MAX`: VALUE must be a decimal integer
# from MIN to MAX, written without sign or leading zeros.
need_count() {
  case $2 in
    ''|*[!0-9]*|0?*) die_usage "$1 must be an integer from $3 to $4: $2" ;;
  esac
  # Length first, so that a huge number never reaches the shell's arithmetic.
  if [ ${#2} -gt 9 ] || [ "$2" -lt "$3" ] || [ "$2" -gt "$4" ]; then
    die_usage "$1 must be an integer from $3 to $4: $2"
  fi
}

# Called as `need_unit VALUE`: a systemd unit name (letters, digits and
# :-_.@\ only); a leading "-" could pass for an option.
need_unit() {
  case $1 in
    ''|-*|*[!A-Za-z0-9:_.@\\-]*) die_usage "invalid unit name: $1" ;;
  esac
}
