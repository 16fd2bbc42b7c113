# What the path audit (tools/path-audit.sh) makes and looks at in a stage (tools/sweep/lib.sh):
# who can write its folders, root's entries, the canary folder and an install folder that another
# user made again. Sourced, never run; the functions run in a stage (sweep_in_stage), as root.

# The folders table for the paths named on standard input, one a line: "PATH<tab>W<tab>S<tab>E".
# W 1 when a user other than root can write the folder (owner, group, mode bits, ACL entries as
# far as the mask lets them) or owns the link at its name; S 1 when it is sticky; E 1 when it is
# there ("0 0 0" when not). A link at the name is judged by its owner and the folder it leads to.
folders_table() {
    local paths=()
    mapfile -t paths
    [ ${#paths[@]} -gt 0 ] || return 0
    {
        stat -c $'link\t%u\t%F\t%n' -- "${paths[@]}" 2>/dev/null || true
        stat -L -c $'node\t%a\t%u\t%g\t%n' -- "${paths[@]}" 2>/dev/null || true
        getfacl -pns -- "${paths[@]}" 2>/dev/null | sed 's/^/acl\t/' || true
        printf 'want\t%s\n' "${paths[@]}"
    } | gawk -F'\t' '
        $1 == "link" { if ($3 == "symbolic link" && $2 != 0) other_link[$4] = 1; next }
        $1 == "node" { mode[$5] = strtonum("0" $2); uid[$5] = $3; gid[$5] = $4; next }
        $1 == "acl" && $2 ~ /^# file: / { file = substr($2, 9); next }
        $1 == "acl" && $2 ~ /^mask::/ { mask[file] = substr($2, 7); next }
        $1 == "acl" && $2 ~ /^(user|group):[1-9][0-9]*:.w/ { named[file] = 1; next }
        $1 == "want" {
            path = $2
            if (path in other_link) {
                print path "\t1\t0\t1"
                next
            }
            if (!(path in mode)) {
                print path "\t0\t0\t0"
                next
            }
            m = mode[path]
            w = uid[path] != 0 || and(m, 2) || (and(m, 16) && gid[path] != 0)
            if (!w && (path in named) && (!(path in mask) || mask[path] ~ /w/))
                w = 1
            print path "\t" (w ? 1 : 0) "\t" (and(m, 512) ? 1 : 0) "\t1"
        }'
}

# The folders table (folders_table) of every folder and link of the stage as it stands: STAGE,
# /opt and /tmp with what they hold.
stage_folders_table() {
    find "$STAGE" /opt /tmp -xdev \( -type d -o -type l \) -print 2>/dev/null | folders_table
}

# The entries root owns in the folders of the stage others can write (/tmp, STAGE/pub, STAGE/wd).
root_entries() {
    find /tmp "$STAGE/pub" "$STAGE/wd" -mindepth 1 -maxdepth 1 -uid 0 2>/dev/null || true
}

# Every entry below the folders $@ with its type, mode, owner, size and link text, and the
# checksum of each file: what a run must leave as it was.
tree_listing() {
    find "$@" -printf '%p\t%y\t%m\t%u\t%s\t%l\n' 2>/dev/null | sort
    find "$@" -type f -exec md5sum {} + 2>/dev/null | sort
}

# The install folder $1 of an installed root suite vanished and the user $2 made it again: its
# folder of programs (bin) and the engine's scriptlet folder (.scripts) are that user's links to
# root-only folders in $3 (mode 0700, holding root's files as the suite had them), its other
# entries copies of theirs.
remade_stage() {
    local folder=$1 other=$2 vault=$3 entry base
    [ -d "$folder" ] || { echo "remade_stage: no install folder $folder" >&2; return 1; }
    mkdir -m 0700 "$vault"
    mv "$folder" "$vault/.installed"
    mkdir -m 0755 "$folder"
    chown "$other:$other" "$folder"
    for entry in "$vault/.installed"/* "$vault/.installed"/.[!.]*; do
        [ -e "$entry" ] || continue
        base=${entry##*/}
        if [ -d "$entry" ] && { [ "$base" = bin ] || [ "$base" = .scripts ]; }; then
            mv "$entry" "$vault/$base"
            ln -s "$vault/$base" "$folder/$base"
            chown -h "$other:$other" "$folder/$base"
        else
            cp -a "$entry" "$folder/$base"
            chown -R "$other:$other" "$folder/$base"
        fi
    done
    rm -rf "$vault/.installed"
    [ -L "$folder/bin" ] || { echo "remade_stage: $folder has no bin folder" >&2; return 1; }
}
