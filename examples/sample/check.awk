# Accepts a silent configuration file only when every line that is not a comment or blank is
# NAME=VALUE with a non-empty name and value. The licence answer is not checked here: awk sees only
# the file, and --accept_eula is applied after it; the sequence's licence check decides.
/^[ \t]*$/ { next }
/^#/ { next }
!/^[A-Za-z_][A-Za-z0-9_]*=./ { printf "check.awk: line %d is not NAME=VALUE: %s\n", NR, $0; bad = 1 }
END { exit bad }
