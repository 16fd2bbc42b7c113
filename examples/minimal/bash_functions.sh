# Shell functions of the Hello Suite. The engine runs them with bash, every property handed over as
# a variable LI_<NAME>.

# The title line of a terminal page (the engine calls it for every page that has a title).
SHOW_DIALOG_TITLE() {
    printf '%s\n' "${LI_KEST_DIALOG_TITLE}"
}

# The closing line of a run that went well.
HELLO_FINISH() {
    [ "${LI_KEST_EXIT_CODE:-0}" = 0 ] || return 0
    if [ "${LI_KEST_MODE}" = uninstall ]; then
        printf 'Hello Suite removed from %s\n' "${LI_KEST_INSTALL_DIR}"
    else
        printf 'Hello Suite %s installed into %s\n' "${LI_PRODUCT_VERSION}" "${LI_KEST_INSTALL_DIR}"
    fi
}
