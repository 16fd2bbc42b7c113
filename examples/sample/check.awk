# Accepts a silent configuration file only when every line that is not a comment or blank is
# NAME=VALUE with a non-empty name and value, and the licence agreement is answered.
/^[ \t]*$/ { next }
/^#/ { next }
!/^[A-Za-z_][A-Za-z0-9_]*=./ { printf "check.awk: line %d is not NAME=VALUE: %s\n", NR, $0; bad = 1 }
/^ACCEPT_EULA=/ { eula = 1 }
END {
    if (!eula) { print "check.awk: ACCEPT_EULA is missing"; bad = 1 }
    exit bad
}
