# Doxygen input filter: the headers document their declarations with plain // comments, so
# that the code reads the same with or without Doxygen. This turns
#  - a run of // lines directly above a declaration into /// (its documentation), and
#  - a trailing // comment after a member or enumerator (";" or "," before it) into ///<.
# A run followed by a blank line or a preprocessor line, or a lone comment of at most three
# words ("// Properties."), is a section heading and stays as it is.
function flush(documented,    i, line) {
    for (i = 1; i <= n; i++) {
        line = run[i]
        if (documented) sub(/\/\//, "///", line)
        print line
    }
    n = 0
}
/^[ \t]*\/\/[^\/]/ || /^[ \t]*\/\/$/ { run[++n] = $0; next }
{
    if (n > 0) flush($0 !~ /^[ \t]*$/ && $0 !~ /^[ \t]*#/ && !(n == 1 && run[1] ~ /^[ \t]*\/\/ +[^ ]+( +[^ ]+)?( +[^ ]+)? *$/))
    if (match($0, /[;,][ \t]*\/\/[^\/]/)) {
        head = substr($0, 1, RSTART)
        rest = substr($0, RSTART + 1)
        sub(/\/\//, "///<", rest)
        print head rest
    } else {
        print
    }
}
END { flush(0) }
