# Shell functions of the Hello Suite. The engine runs them with bash, every property handed over as
# a variable LI_<NAME>.

# The title line of a terminal page (the engine calls it for every page that has a title).
SHOW_DIALOG_TITLE() {
    printf '%s\n' "${LI_KEST_DIALOG_TITLE}"
}

# The components whose removal failed, by abbreviation, separated by ", ". The removal loop notes
# every component it handles in KEST_USER_STAT_UNITS_RETCODES, one member each (double quotes
# arrive as single quotes):
#   'hello_core':{'action':'uninstall','status':'fail',...}
HELLO_NOT_REMOVED() {
    local rest=${LI_KEST_USER_STAT_UNITS_RETCODES} list=
    local pattern="'([^'{}]*)':[{]'action':'uninstall','status':'fail'"
    while [[ ${rest} =~ ${pattern} ]]; do
        rest=${rest#*"${BASH_REMATCH[0]}"}
        list+=${list:+, }${BASH_REMATCH[1]}
    done
    printf '%s' "${list}"
}

# The components selected, by abbreviation, separated by ";" (PRODUCTS_ABBR_TO_INSTALL without its
# leading ";"): what a modify offers to keep, the components installed.
HELLO_INSTALLED() {
    export LI_HELLO_INSTALLED="${LI_PRODUCTS_ABBR_TO_INSTALL#;}"
}

# The closing line: where the suite is after a run that went well and what the run did to it, and
# what a removal that failed for some components (exit code 3) left there.
HELLO_FINISH() {
    local code=${LI_KEST_EXIT_CODE:-0}
    if [ "${LI_KEST_MODE}" = uninstall ] && [ "${code}" = 3 ]; then
        printf 'Hello Suite partly removed from %s; not removed: %s (see %s)\n' "${LI_KEST_INSTALL_DIR}" \
            "$(HELLO_NOT_REMOVED)" "${LI_log_file:-the log}"
        return 0
    fi
    [ "${code}" = 0 ] || return 0
    case "${LI_KEST_MODE}" in
    uninstall)
        printf 'Hello Suite removed from %s\n' "${LI_KEST_INSTALL_DIR}"
        ;;
    modify)
        if [ "${LI_HELLO_UNCHANGED}" = yes ]; then
            printf 'Hello Suite %s in %s has the components asked for: nothing to change\n' "${LI_PRODUCT_VERSION}" \
                "${LI_KEST_INSTALL_DIR}"
        else
            printf 'Hello Suite %s in %s changed\n' "${LI_PRODUCT_VERSION}" "${LI_KEST_INSTALL_DIR}"
        fi
        ;;
    repair)
        printf 'Hello Suite %s repaired in %s\n' "${LI_PRODUCT_VERSION}" "${LI_KEST_INSTALL_DIR}"
        ;;
    *)
        printf 'Hello Suite %s installed into %s\n' "${LI_PRODUCT_VERSION}" "${LI_KEST_INSTALL_DIR}"
        ;;
    esac
}
