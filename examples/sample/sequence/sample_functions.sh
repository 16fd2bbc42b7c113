# Shell functions of the sample run; every property arrives as LI_<NAME>.

# "Installs" the sample suite: writes a small file into the chosen folder, naming the components
# selected (their abbreviations).
SAMPLE_INSTALL() {
    dir=${LI_SAMPLE_INSTALL_DIR}
    # A folder typed with a final "/" (TAB completion leaves one) names the same folder.
    case "$dir" in
        ?*/) dir=${dir%/} ;;
    esac
    if [ -z "$dir" ] || [ ! -d "$dir" ]; then
        printf 'Sample Suite: installation folder "%s" does not exist\n' "$dir"
        return 1
    fi
    printf 'Sample Suite %s, installation type %s, into %s\ncomponents: %s\n' "${LI_PRODUCT_VERSION}" \
        "${LI_SAMPLE_INSTALL_TYPE}" "$dir" "${LI_PRODUCTS_ABBR_TO_INSTALL}" > "$dir/sample-suite.txt" || return 1
    printf 'Sample Suite installed into %s\n' "$dir"
    # What the prerequisite step found: a silent run shows its warnings here.
    if [ -n "${LI_silent+set}" ] && [ "${LI_PREREQUISITE_SHOW_OPTIONAL_DIALOG}" = yes ]; then
        printf '%s\n' "${LI_PREREQUISITE_OPTIONAL_SUMMARY_TEXT}"
    fi
    if [ "${LI_INSTALLER_PRESENT}" = yes ]; then
        printf 'Note: another installation is running on this computer.\n'
    fi
    LI_SAMPLE_INSTALLED=yes
    export LI_SAMPLE_INSTALLED
    return 0
}
