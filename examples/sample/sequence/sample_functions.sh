# Shell functions of the sample run; every property arrives as LI_<NAME>.

# The components that this run installed ("install") or removed ("uninstall"), by abbreviation,
# separated by ", ", in the order the loops handled them, into the variable named by $2; with a
# third argument, those whose status was that one instead ("fail": the removals that failed). The
# loops note every component they handle in KEST_USER_STAT_UNITS_RETCODES, one member each:
#   "studio_core":{"action":"install","status":"success","retcode":"0",...}
# (the double quotes arrive here as single quotes). A component tried twice (a retry) counts once.
# Only bash's own words are used: the closing step starts no other program.
sample_components_done() {
    local rest=${LI_KEST_USER_STAT_UNITS_RETCODES} list= seen=$'\n' name
    local pattern="'([^'{}]*)':[{]'action':'$1','status':'${3:-success}'"
    while [[ ${rest} =~ ${pattern} ]]; do
        rest=${rest#*"${BASH_REMATCH[0]}"}
        name=${BASH_REMATCH[1]}
        [[ ${seen} == *$'\n'"${name}"$'\n'* ]] && continue
        seen+=${name}$'\n'
        list+=${list:+, }${name//,/, }
    done
    printf -v "$2" '%s' "${list}"
}

# Tells what the run did (SAMPLE_RESULT, set by the install step): where the suite was installed
# and which components this run installed, that nothing could be installed, that a failed
# installation was rolled back, what a modify changed (or that it changed nothing), that the suite
# was removed (or which components were removed and which could not be), that it was installed
# already (and what can be done then), or where the download-only copy lies. A silent run also
# shows the prerequisite warnings here.
SAMPLE_FINISH() {
    local done removed kept
    case "${LI_SAMPLE_RESULT}" in
    installed)
        sample_components_done install done
        if [ -z "${done}" ]; then
            printf 'No component of the Sample Suite could be installed (see %s).\n' "${LI_log_file}"
            return 0
        fi
        printf 'Sample Suite %s installed into %s (installation type %s)\n' "${LI_PRODUCT_VERSION}" \
            "${LI_KEST_INSTALL_DIR}" "${LI_SAMPLE_INSTALL_TYPE}"
        printf 'components: %s\n' "${done}"
        if [ -n "${LI_SAMPLE_SKIPPED}" ]; then
            printf 'Some components could not be installed and were left out (see the log).\n'
        fi
        ;;
    modified)
        sample_components_done install done
        sample_components_done uninstall removed
        printf 'Sample Suite %s in %s changed\n' "${LI_PRODUCT_VERSION}" "${LI_KEST_INSTALL_DIR}"
        [ -z "${done}" ] || printf 'installed: %s\n' "${done}"
        [ -z "${removed}" ] || printf 'removed: %s\n' "${removed}"
        if [ -n "${LI_SAMPLE_SKIPPED}" ]; then
            printf 'Some components could not be installed and were left out (see the log).\n'
        fi
        ;;
    "already installed")
        # A terminal run has shown it on a page already.
        [ -z "${LI_silent+set}" ] || printf '%s\n' "${LI_sample_installed_text}"
        ;;
    unchanged)
        printf 'Sample Suite %s in %s has the components asked for: nothing to change\n' "${LI_PRODUCT_VERSION}" \
            "${LI_KEST_INSTALL_DIR}"
        ;;
    "rolled back")
        printf 'The installation was stopped; the components it had installed were removed again.\n'
        ;;
    removed)
        sample_components_done uninstall removed
        sample_components_done uninstall kept fail
        if [ -z "${kept}" ]; then
            printf 'Sample Suite removed from %s\n' "${LI_KEST_INSTALL_DIR}"
        else
            if [ -n "${removed}" ]; then
                printf 'Sample Suite partly removed from %s\n' "${LI_KEST_INSTALL_DIR}"
                printf 'removed: %s\n' "${removed}"
            else
                printf 'No component of the Sample Suite could be removed from %s\n' "${LI_KEST_INSTALL_DIR}"
            fi
            printf 'not removed: %s (see %s)\n' "${kept}" "${LI_log_file}"
        fi
        ;;
    downloaded)
        printf 'Sample Suite packages downloaded: %s/%s\n' "${LI_download_target}" "${LI_download_archive_name}"
        ;;
    esac
    # What the prerequisite step found: a silent run shows its warnings here.
    if [ -n "${LI_silent+set}" ] && [ "${LI_PREREQUISITE_SHOW_OPTIONAL_DIALOG}" = yes ]; then
        printf '%s\n' "${LI_PREREQUISITE_OPTIONAL_SUMMARY_TEXT}"
    fi
    return 0
}
