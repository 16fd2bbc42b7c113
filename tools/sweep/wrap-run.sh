# The wrapper of a program the fault sweep reaches (tools/sweep/wrap-programs.sh says how it is
# bound): bash wrap-run.sh WRAP NAME ARGV0 ARGS...; runs the real program WRAP/real/NAME with ARGS,
# as its invocation's turn says (WRAP/armed).
wrap=$1 name=$2 argv0=$3
shift 3
real=$wrap/real/$name
armed=$(cat "$wrap/armed" 2>/dev/null) || exec -a "$argv0" "$real" "$@"
# This invocation's number among the program's, counted under a lock (invocations may overlap).
exec 9>>"$wrap/count.lock"
flock 9
k=$(($(cat "$wrap/count.$name" 2>/dev/null || echo 0) + 1))
echo "$k" >"$wrap/count.$name"
flock -u 9
exec 9>&-
if [ "$armed" = list ]; then
    calls=$(cat "$wrap/calls")
    exec strace -qq -y -yy -o "$wrap/trace.$name.$k" -e "trace=$calls" -- "$real" "$@"
fi
read -r point_name point_k call n fault <<<"$armed"
if [ "$point_name" = "$name" ] && [ "$point_k" = "$k" ]; then
    case $fault in
    KILL | TERM | HUP | INT) inject="inject=$call:signal=SIG$fault:when=$n" ;;
    *) inject="inject=$call:error=$fault:when=$n" ;;
    esac
    exec strace -qq -y -yy -o "$wrap/point.trace" -e "trace=$call" -e "$inject" -- "$real" "$@"
fi
exec -a "$argv0" "$real" "$@"
