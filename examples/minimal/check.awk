# Run by the engine on a silent answer file before it reads it (awk -f check.awk FILE); a non-zero
# exit refuses the file. Every line that is not blank or a comment must be NAME=VALUE.
/^[ \t]*(#|$)/ { next }
!/^[A-Za-z_][A-Za-z0-9_]*=/ { print "check.awk: line " NR " is not NAME=VALUE"; exit 1 }
