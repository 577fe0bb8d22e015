#!/bin/sh
# Fails when a function in the given folders is longer than LIMIT lines,
# counted from the first line of its signature to its closing brace, and
# names each one. Relies on the checked-in .clang-format: a function body's
# opening brace stands alone on its line (control statements, lambdas,
# classes and namespaces keep theirs on the line they open), and the
# closing brace stands alone at the same indentation. A lone brace after a
# statement, a brace or a comment opens a plain block, not a function.
#
#   check-function-length.sh LIMIT FOLDER...
set -eu
limit=$1
shift
files=$(find "$@" \( -name '*.cpp' -o -name '*.h' \) -type f | sort)
[ -n "$files" ] || { echo "no sources in $*" >&2; exit 2; }
# shellcheck disable=SC2086
awk -v limit="$limit" '
function ends_run(line) {
    return line ~ /^[ \t]*$/ || line ~ /[;{}][ \t]*$/ || line ~ /^[ \t]*(\/\/|#)/
}
FNR == 1 { split("", open_at); split("", open_name); start = 1; previous = "" }
{
    line = $0
    if (line ~ /^ *\{$/ && !ends_run(previous)) {
        indent = line; sub(/\{$/, "", indent)
        signature = ""
        for (i = start; i < FNR; i++) signature = signature " " text[i]
        name = "?"
        if (match(signature, /(operator[^(]*|[A-Za-z_~][A-Za-z0-9_:~]*)[ ]*\(/)) {
            name = substr(signature, RSTART, RLENGTH - 1); sub(/ +$/, "", name)
        }
        open_at[indent] = start; open_name[indent] = name
    } else if (line ~ /^ *\}$/) {
        indent = line; sub(/\}$/, "", indent)
        if (indent in open_at) {
            length_ = FNR - open_at[indent] + 1
            if (length_ > limit) {
                printf "%s:%d: %s is %d lines (limit %d)\n", FILENAME, open_at[indent], open_name[indent], length_, limit
                failed = 1
            }
            delete open_at[indent]; delete open_name[indent]
        }
    }
    text[FNR] = line
    if (ends_run(line)) start = FNR + 1
    previous = line
}
END { exit failed }
' $files
